// `sfxpack extract`: expands a bare archive or any self-extractor of this
// format without running it, found as list and test find it
// (archive_locate.h), through the stub's own engine (sfxstub/engine.h): the
// same files, messages, question and exit codes as running the
// self-extractor with the same target directory and switches.
#pragma once

#include <string>

enum class Overwrite { kAsk, kAll, kNever };

struct ExtractOptions {
  std::string directory;  // empty: the current directory; made when missing
  Overwrite overwrite = Overwrite::kAsk;
  bool quiet = false;     // only failures and questions
};

// The exit code, the stub's: 0 all well; 1 an entry was not extracted or
// failed its check, or the file holds no archive; 2 not enough memory; 7
// the run could not go on (the file cannot be opened, a failed read or
// write, a full disk, a directory that cannot be made).
int run_extract(const std::string& path, const ExtractOptions& opt);
