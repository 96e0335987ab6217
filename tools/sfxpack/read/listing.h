// `sfxpack list` and `sfxpack test`: what an archive or a self-extractor
// holds, as the stub's own engine walks it (its /L and /T), behind one line
// that says where the archive was found. The engine walks the file and
// keeps nothing per entry, so a file of any size is read in a few MiB.
#pragma once

#include <string>

#include "format/exit_codes.h"

// sfxpack's own failure: a command that could not be carried out (its
// words, a file it cannot read or write).
constexpr int kExitError = 2;

// The exit code: the engine's /L (1 when a damaged header was met or the
// archive is cut short), with `check` also its /T (1 when an entry fails);
// 1 when the file holds no archive.
int run_list(const std::string& path, bool check);

// The engine's /T: 1 when an entry fails, a damaged header was met, the
// archive is cut short or the file holds no archive.
int run_test(const std::string& path);
