// The files a pack takes: files named on the command line, and the regular
// files of directories named there, walked recursively in sorted order
// (bytewise by name). Inside a walk, symbolic links are not followed and
// anything but regular files and directories is skipped with a note; a
// symbolic link named on the command line is followed. Below a directory
// named there, each name is reached from its directory's handle, never
// through a link. Every file found is opened once, so that all files that
// cannot be read are listed together.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "io/file_io.h"

struct SourceFile {
  std::string path;  // as named, or the directory's path joined with the names below it
  uint64_t size = 0;
  std::time_t mtime = 0;
  FileId id;
  bool named = false;  // named on the command line: it may be a symbolic link
};

struct InputScan {
  std::vector<SourceFile> files;
  std::vector<std::string> notes;     // what was skipped, one line each
  std::vector<std::string> problems;  // what stops the pack, one line each
};

InputScan scan_inputs(const std::vector<std::string>& paths);

// 30081023 as "30,081,023".
std::string with_commas(uint64_t n);
