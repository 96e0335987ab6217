// Reading an archive the way the stub reads it, for `sfxpack list` and
// `sfxpack test`.
//
// The walk follows the stub step by step, so that what is listed is what the
// stub would extract and show:
//  - Entry headers are read 29 bytes at a time into a buffer cleared to
//    marker 0, method FFh and FFh elsewhere, so a header cut short by the end
//    of the file is never sound. A sound header has marker 1Ah, a method of
//    at most 11 (0 is the end marker and needs nothing more), a packed size
//    below 2^31 and an expanded size of at most 01CAFFFFh.
//  - Where no sound header stands, the bytes are scanned one by one for a 1Ah
//    that starts a sound header; the stretch in between is damage.
//  - The extended records are searched from one byte behind the end marker
//    (or behind the last place the walk scanned, when it never reached the
//    marker). FEh 00h ends them, FEh 01h is a comment, other types are
//    skipped by their length; a record that does not start with FEh is
//    damage, and the scan for the next FEh accepts only an end record or a
//    comment.
//  - The stub shows comments in one sweep: slot 0 (the archive) before the
//    entries, slot k after the k-th entry header. A comment record is shown
//    only when it is the next comment record and its number is the current
//    slot, so a record out of order, or a second one for a slot, is never
//    shown and hides every comment behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoders.h"
#include "stream_expand.h"

class InputFile;

// The bytes of an archive or a self-extractor, read by offset. The reader
// keeps a window of at most 1 MiB of them at a time, so a file of any size
// is listed and tested in bounded memory.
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
  uint64_t offset = 0;          // file offset of the first entry header
  bool self_extractor = false;  // found through the stub's parameter block
  bool unattached_stub = false;  // a parameter block with offset 0: a bare stub
  bool found_by_scan = false;   // no parameter block: the first plausible chain of headers
};

// Where the archive in `file` starts. A file that starts with an entry
// marker is a bare archive. A self-extractor of ours has the tag SFXPARMS
// (looked for in the first 64 MiB) with the archive offset behind it. Any
// other file, a self-extractor made by another program of this format
// among them, is scanned from the start for the first sound entry header
// (the walk's own test) that begins a plausible chain: headers one behind
// the other, each with a plain name, up to the end marker or the end of the
// file, or a run of three or more before the chain breaks. Without one the
// archive is taken to start at offset 0. Throws std::runtime_error when a
// stated offset lies past the end of the file.
ArchiveLocation locate_archive(const ArchiveSource& file);

struct ListedEntry {
  uint64_t header_offset = 0;  // file offset of the header's 1Ah
  uint64_t data_offset = 0;    // first packed byte
  std::string name;            // up to the field's first NUL
  uint8_t method = 0;
  uint32_t packed_size = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  uint16_t crc = 0;
  uint32_t expanded_size = 0;
  uint64_t packed_present = 0;  // packed bytes inside the file (less when cut short)
  std::optional<std::string> comment;  // the comment the stub shows before it
};

struct DamagedStretch {
  uint64_t offset = 0;   // file offset of the first skipped byte
  uint64_t length = 0;   // bytes skipped
  bool resynchronised = true;  // false: the file ended before anything sound
  bool in_records = false;     // among the extended records
};

struct CommentRecord {
  uint64_t offset = 0;  // file offset of the record's FEh
  uint16_t entry_number = 0;
  uint32_t length = 0;  // as stated; the text may be cut by the file's end
  std::string text;
  bool shown = false;
};

struct ArchiveListing {
  ArchiveLocation location;
  std::vector<ListedEntry> entries;
  std::optional<std::string> archive_comment;
  std::vector<DamagedStretch> damage;    // in file order, entries first
  std::vector<CommentRecord> comments;   // every comment record, in file order
  size_t other_records = 0;              // records of other types, skipped
  bool end_marker = false;   // the walk ended at the end marker
  uint64_t walk_end = 0;     // where the walk of the entries stopped
  uint64_t records_offset = 0;  // where the search for records began
  uint64_t file_size = 0;
  // The file is larger than 4 GiB and the walk ran into the limit: entries
  // or the end marker lie where the stub cannot reach them.
  bool past_reach = false;
  // Nothing of an archive was found: no entry and no end marker.
  bool no_archive() const { return entries.empty() && !end_marker; }
};

// Comment texts are kept up to this many bytes each.
constexpr size_t kCommentKeep = 1 << 20;

// Walks the archive that starts at `archive_offset` in `file`.
ArchiveListing read_archive(const ArchiveSource& file, uint64_t archive_offset);
ArchiveListing read_archive(const Bytes& file, uint64_t archive_offset);

// locate_archive, then read_archive.
ArchiveListing read_listing(const ArchiveSource& file);
ArchiveListing read_listing(const Bytes& file);

// The outcome of expanding one entry in memory and checking it.
struct EntryCheck {
  bool ok = false;
  std::string status;  // "ok", "CRC mismatch", "method 4 not supported", ...
};

// Expands the entry through the stub's expanders and compares the CRC and
// the expanded size with its header; the expanded bytes go to `sink`, if
// one is given.
EntryCheck check_entry(const ArchiveSource& file, const ListedEntry& entry,
                       const ByteSink& sink = {});
EntryCheck check_entry(const Bytes& file, const ListedEntry& entry);
