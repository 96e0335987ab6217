// Packing the entries of an archive: each file read when its turn comes,
// packed on its own core (a large one on several), checked by expansion, and
// written to the output in the given order as soon as it and the entries
// before it are done. A stored entry is copied from its file to the output
// in pieces, its header patched once its CRC is known.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encoders.h"

// A file written under a temporary name in the directory of `path` (created
// exclusively) and renamed to `path` by commit(); removed if never committed.
class OutputFile {
 public:
  OutputFile(const std::string& path, mode_t mode);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const uint8_t* data, size_t size);
  void write(const Bytes& data) { write(data.data(), data.size()); }
  // Overwrites bytes already written.
  void patch(uint64_t offset, const Bytes& data);
  uint64_t size() const { return size_; }
  // Sets the mode, flushes to disk and renames over `path`.
  void commit();

 private:
  [[noreturn]] void fail(const std::string& what);
  std::string path_;
  std::string temp_;
  mode_t mode_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct PackRequest {
  std::string path;  // the file, read when it is packed
  std::string name;  // the entry's name
  uint16_t date = 0;
  uint16_t time = 0;
};

struct PackOptions {
  std::string method = "2";  // "2", "3", "8", "9", "10", "11" or "best"
  int level = kMethod11DefaultLevel;
  int jobs = 0;  // files packed at once, and cores shared by a large one; 0: every core
};

struct PackedReport {
  std::string name;
  int method = 2;
  uint64_t size = 0;
  uint64_t packed = 0;
  // The method asked for (not "best") whose packed form was not smaller: the
  // entry is stored instead.
  int not_smaller = 0;
};

// Writes one entry per request to `out`, in order; `done` is called for
// each, in order, once it is written. Throws std::runtime_error with a
// one-line reason (naming the file) for an unreadable file or a method that
// cannot pack it; no later entry is written then.
void pack_entries(const std::vector<PackRequest>& requests, const PackOptions& options,
                  OutputFile& out, const std::function<void(const PackedReport&)>& done);

// The number of cores, at least 1.
int available_cores();
