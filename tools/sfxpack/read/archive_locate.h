// Where the archive lies in a file that `sfxpack list`, `test` and
// `extract` are given. The stub knows its archive's offset from its
// parameter block; sfxpack also opens bare archives and self-extractors made
// by other programs of this format, which have no such block, by scanning
// for a sound chain of entry headers. Everything else (the walk, the
// records, the expansion) is the stub's own engine (sfxstub/engine.h).
#pragma once

#include <cstdint>
#include <string>

#include "pack/encode/encoders.h"

class InputFile;

// The bytes of an archive or a self-extractor, read by offset.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual uint64_t size() const = 0;
  // Up to `n` bytes at `offset`; fewer only at the end.
  virtual size_t read(uint64_t offset, uint8_t* out, size_t n) const = 0;
};

class MemorySource : public ArchiveSource {
 public:
  explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  size_t read(uint64_t offset, uint8_t* out, size_t n) const override;

 private:
  const Bytes& bytes_;
};

class FileSource : public ArchiveSource {
 public:
  explicit FileSource(const InputFile& file) : file_(file) {}
  uint64_t size() const override;
  size_t read(uint64_t offset, uint8_t* out, size_t n) const override;

 private:
  const InputFile& file_;
};

// The stub keeps file positions in 32 bits: nothing at or past this offset
// can be reached.
constexpr uint64_t kReachLimit = uint64_t{1} << 32;

struct ArchiveLocation {
  bool found = false;           // the file holds an archive of this format
  uint64_t offset = 0;          // file offset of the first entry header
  bool self_extractor = false;  // found through the stub's parameter block
  bool unattached_stub = false;  // a parameter block with offset 0: a bare stub
  bool found_by_scan = false;   // no parameter block: the first plausible chain of headers
};

// Where the archive in `file` starts:
//  - A file that begins with an entry marker (1Ah) is a bare archive, read
//    from offset 0, unless no entry header is found in it before an end
//    marker: a sound header at offset 0 (an end marker alone is an empty
//    archive), or else the first sound header a scan finds must be an
//    entry's.
//  - A self-extractor of ours has the tag SFXPARMS (looked for in the first
//    64 MiB) with the archive offset behind it; with offset 0 it is a stub
//    with nothing attached, and holds no archive.
//  - In any other file, a self-extractor made by another program of this
//    format among them, the archive starts at the first sound entry header
//    that begins a plausible chain: headers one behind the other, each with
//    a plain name, up to the end marker or the end of the file, or a run of
//    three or more before the chain breaks. Without one the file holds no
//    archive.
// The file is scanned a block at a time, not a read per byte. Throws
// std::runtime_error when a stated offset lies past the end of the file.
ArchiveLocation locate_archive(const ArchiveSource& file);
ArchiveLocation locate_archive(const Bytes& file);
