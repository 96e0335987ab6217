// The files a pack takes: files named on the command line, and the regular
// files of directories named there, walked recursively in sorted order
// (bytewise by name). Inside a walk, symbolic links are not followed and
// anything but regular files, directories and (for a tree) symbolic links
// is skipped with a note; a symbolic link named on the command line is
// followed.
//
// For a tree (the default pack) every file, directory and symbolic link
// found also gets its item path: a named file or directory its base name
// (the real name for "." and ".."), what lies below a directory that name
// joined with the names below it by '/'. Flat (--flat), directories and
// links are not kept and a link in a walk is skipped with a note. Below a directory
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
  // For a tree:
  std::string item_path;  // relative, components joined by '/'
  uint32_t mode = 0;      // the low 12 bits of st_mode
  int64_t mtime_seconds = 0;
  uint32_t mtime_nanoseconds = 0;
};

// A directory or a symbolic link of a tree (no data of its own).
struct TreeNode {
  std::string path;       // on the disk
  std::string item_path;  // in the archive
  uint32_t mode = 0;
  int64_t mtime_seconds = 0;
  uint32_t mtime_nanoseconds = 0;
  std::string target;  // a link's target as read
};

struct InputScan {
  std::vector<SourceFile> files;
  std::vector<TreeNode> directories;  // for a tree: parents before what they hold
  std::vector<TreeNode> links;        // for a tree: in walk order
  std::vector<std::string> notes;     // what was skipped, one line each
  std::vector<std::string> problems;  // what stops the pack, one line each
};

InputScan scan_inputs(const std::vector<std::string>& paths, bool tree = false);

// 30081023 as "30,081,023".
std::string with_commas(uint64_t n);
