// The pack pipeline: the entries of an archive written in order, in the
// layout of a parallel compressor.
//
//   reader   hands out the files in order, each read whole, at most a window
//            ahead of the writer (so that a slow entry does not leave all the
//            others waiting in memory); a file is read on the worker that
//            asks for it, so that several are read at once
//   workers  pack what the reader hands them by the packing policy
//            (policy.h), one file each at a time, and when no file is left
//            to begin give their core to the files still being packed
//   writer   writes each entry as soon as it and those before it are done,
//            on the calling thread, with the file's progress line
//
// With one job, or one file, the same parts run one after the other on the
// calling thread, and the one file being packed gets every core. A stored
// pack (method 2) is no pipeline: each file is copied straight through, in
// pieces, behind its header. The output is the same for any number of jobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dos_names.h"
#include "inputs.h"

class OutputFile;
class Progress;
struct PackOptions;

// The bytes of an entry header.
constexpr uint64_t kEntryHeaderBytes = 29;

// One entry of the plan, named and dated: a whole file, or one piece of a
// file larger than an entry holds.
struct PlannedEntry {
  SourceFile source;  // the file as the scan found it
  std::string name;   // the entry name
  DosDateTime stamp;  // the entry's date and time
  uint64_t offset = 0;  // of the piece in the file
  uint64_t length = 0;  // of the piece (the whole file when it has one piece)
  uint32_t piece = 0;   // 0 the first
  uint32_t pieces = 1;
};

// Writes the entries of `files` to `out` as `opt` asks (method, level,
// jobs); `tail` bytes are still to follow them (the end marker and the
// records), so that an archive that would pass `opt.max_output` stops at
// the entry that passes it. `crc32s` gets each entry's CRC-32. Throws Error.
void write_entries(const PackOptions& opt, const std::vector<PlannedEntry>& files, uint64_t tail,
                   Progress& progress, OutputFile& out, std::vector<uint32_t>& crc32s);

// "the DOS stub's limit of 4,294,967,295 bytes (4 GiB: ...)", for messages.
std::string archive_limit_text();
