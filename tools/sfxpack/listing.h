// `sfxpack list` and `sfxpack test`: what an archive or a self-extractor
// holds as the stub reads it, with the damaged stretches in between, and
// the check of every entry by expanding it. Both read the file through a
// window of bounded size.
#pragma once

#include <string>
#include <vector>

#include "archive_reader.h"

constexpr int kExitOk = 0;
constexpr int kExitCheckFailed = 1;
constexpr int kExitError = 2;

// The exit code: 0, or 1 when `check` found a failing entry, the file holds
// no archive, or entries lie past what the stub can reach.
int run_list(const std::string& path, bool check);

// 1 when an entry fails, the archive is damaged or holds no archive.
int run_test(const std::string& path);

// Shared with `sfxpack extract`.
// The first line of a listing: what FILE is and where its archive starts.
std::string location_line(const std::string& path, const ArchiveLocation& loc);
// A comment as lines for the terminal (see cp437_text).
std::vector<std::string> comment_lines(const std::string& text);
// "damaged: N bytes skipped at offset X", ...
std::string damage_line(const DamagedStretch& d);
