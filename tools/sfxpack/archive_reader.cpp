#include "archive_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "archive/archive_format.h"
#include "file_io.h"
#include "stub_attach.h"

size_t MemorySource::read(uint64_t offset, uint8_t* out, size_t n) const {
  if (offset >= bytes_.size()) return 0;
  size_t got = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
  std::memcpy(out, bytes_.data() + offset, got);
  return got;
}

uint64_t FileSource::size() const { return file_.size(); }

size_t FileSource::read(uint64_t offset, uint8_t* out, size_t n) const {
  if (offset >= file_.size()) return 0;
  return file_.read_at(offset, out, static_cast<size_t>(std::min<uint64_t>(n, file_.size() - offset)));
}

namespace {

// A window of the source, refilled where the walk goes; `size` is the
// source's size cut to `limit`.
class Window {
 public:
  Window(const ArchiveSource& src, uint64_t limit)
      : src_(src), size_(std::min(src.size(), limit)), buf_(kWindowSize) {}
  uint64_t size() const { return size_; }
  uint8_t operator[](uint64_t at) {
    if (at < start_ || at >= start_ + len_) fill(at);
    return buf_[static_cast<size_t>(at - start_)];
  }
  // Up to `n` bytes at `at`, cut by the end.
  size_t copy(uint64_t at, uint8_t* out, size_t n) {
    if (at >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - at));
    for (size_t i = 0; i < n; ++i) out[i] = (*this)[at + i];
    return n;
  }

 private:
  static constexpr size_t kWindowSize = 1 << 20;
  void fill(uint64_t at) {
    start_ = at;
    len_ = src_.read(at, buf_.data(), static_cast<size_t>(std::min<uint64_t>(kWindowSize, size_ - at)));
    if (len_ == 0) throw std::runtime_error("the file ended early while it was read");
  }
  const ArchiveSource& src_;
  uint64_t size_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

constexpr size_t kHeaderSize = sizeof(EntryHeader);
constexpr size_t kRecordHeaderSize = sizeof(ExtRecordHeader);

// The header buffer as the stub fills it: cleared to marker 0, method FFh
// and FFh in the other bytes, then as many bytes as the file still holds.
// `from` is where the read starts, `skip` bytes of the buffer are already set
// (the marker found by a scan).
using HeaderBuffer = std::array<uint8_t, kHeaderSize>;

void fill_header(Window& file, uint64_t from, HeaderBuffer& h, size_t skip) {
  for (size_t i = skip; i < kHeaderSize; ++i) h[i] = i == 0 ? 0x00 : 0xFF;
  file.copy(from, h.data() + skip, kHeaderSize - skip);
}

// Field offsets of EntryHeader.
constexpr size_t kMethodAt = 1;
constexpr size_t kNameAt = 2;
constexpr size_t kPackedAt = 15;
constexpr size_t kDateAt = 19;
constexpr size_t kTimeAt = 21;
constexpr size_t kCrcAt = 23;
constexpr size_t kExpandedAt = 25;

bool header_sound(const HeaderBuffer& h) {
  if (h[0] != kEntryMarker) return false;
  if (h[kMethodAt] > kHighestMethod) return false;
  if (h[kMethodAt] == kMethodEnd) return true;
  if (load_le32(&h[kPackedAt]) >= 0x80000000u) return false;
  return (load_le32(&h[kExpandedAt]) >> 16) <= (kMaxExpandedSize >> 16);
}

ListedEntry entry_from(Window& file, const HeaderBuffer& h, uint64_t at) {
  ListedEntry e;
  e.header_offset = at;
  e.data_offset = at + kHeaderSize;
  const char* name = reinterpret_cast<const char*>(&h[kNameAt]);
  e.name.assign(name, strnlen(name, kNameFieldSize));
  e.method = h[kMethodAt];
  e.packed_size = load_le32(&h[kPackedAt]);
  e.date = load_le16(&h[kDateAt]);
  e.time = load_le16(&h[kTimeAt]);
  e.crc = load_le16(&h[kCrcAt]);
  e.expanded_size = load_le32(&h[kExpandedAt]);
  uint64_t end = std::min<uint64_t>(e.data_offset + e.packed_size, file.size());
  e.packed_present = end > e.data_offset ? end - e.data_offset : 0;
  return e;
}

// Walks the entry headers from `pos` to the end marker or the end of the
// file. Returns the scan position the stub is left with: one byte behind the
// start of the last header read, or behind the last 1Ah a scan tried.
uint64_t walk_entries(Window& file, uint64_t pos, ArchiveListing& out) {
  HeaderBuffer h;
  for (;;) {
    uint64_t scan = pos + 1;
    fill_header(file, pos, h, 0);
    uint64_t found = pos;
    if (!header_sound(h)) {
      // Resynchronise: the next 1Ah, from the byte behind the bad header's
      // first byte, that starts a sound header.
      bool resynced = false;
      for (uint64_t q = pos + 1; q < file.size(); ++q) {
        if (file[q] != kEntryMarker) continue;
        scan = q + 1;
        h[0] = kEntryMarker;
        fill_header(file, q + 1, h, 1);
        if (header_sound(h)) {
          resynced = true;
          found = q;
          break;
        }
      }
      if (!resynced) {
        if (pos < file.size()) out.damage.push_back({pos, file.size() - pos, false, false});
        out.walk_end = pos;
        return scan;
      }
      out.damage.push_back({pos, found - pos, true, false});
    }
    if (h[kMethodAt] == kMethodEnd) {
      out.end_marker = true;
      out.walk_end = found;
      return scan;
    }
    out.entries.push_back(entry_from(file, h, found));
    pos = found + kHeaderSize + out.entries.back().packed_size;
  }
}

struct RecordHeader {
  uint8_t type = 0;
  uint16_t entry_number = 0;
  uint32_t length = 0;
};

RecordHeader record_at(Window& file, uint64_t at) {
  uint8_t h[kRecordHeaderSize];
  file.copy(at, h, sizeof h);
  RecordHeader r;
  r.type = h[1];
  r.entry_number = load_le16(&h[2]);
  r.length = load_le32(&h[4]);
  return r;
}

// A record found by a scan through damage is taken when it is an end record
// or a comment; an FEh followed by any other type is passed over and the
// scan goes on from the byte behind it.
bool accept_found_record(const RecordHeader& r) {
  return r.type == kRecordEnd || r.type == kRecordComment;
}

void walk_records(Window& file, uint64_t pos, ArchiveListing& out) {
  for (;;) {
    if (pos > file.size() || file.size() - pos < kRecordHeaderSize) return;
    uint64_t at = pos;
    if (file[pos] != kRecordMarker) {
      uint64_t q = pos + 1;
      for (;; ++q) {
        if (q >= file.size() || file.size() - q < kRecordHeaderSize) {
          // The file ends before a record that can be taken.
          out.damage.push_back({pos, file.size() - pos, false, true});
          return;
        }
        if (file[q] == kRecordMarker && accept_found_record(record_at(file, q))) break;
      }
      out.damage.push_back({pos, q - pos, true, true});
      at = q;
    }
    RecordHeader r = record_at(file, at);
    if (r.type == kRecordEnd) return;
    uint64_t data = at + kRecordHeaderSize;
    if (r.type == kRecordComment) {
      CommentRecord c;
      c.offset = at;
      c.entry_number = r.entry_number;
      c.length = r.length;
      uint64_t end = std::min<uint64_t>(data + std::min<uint64_t>(r.length, kCommentKeep),
                                        file.size());
      if (end > data) {
        c.text.resize(static_cast<size_t>(end - data));
        file.copy(data, reinterpret_cast<uint8_t*>(c.text.data()), c.text.size());
      }
      out.comments.push_back(std::move(c));
    } else {
      ++out.other_records;
    }
    pos = data + r.length;
  }
}

// The stub's sweep over the comment slots: slot 0 for the archive, slot k
// after the k-th entry header; the current record is shown when its number
// is the slot, and only then does the reader move to the next record.
void assign_comments(ArchiveListing& out) {
  size_t next = 0;
  for (size_t slot = 0; slot <= out.entries.size() && next < out.comments.size(); ++slot) {
    CommentRecord& c = out.comments[next];
    if (c.entry_number != slot) continue;
    c.shown = true;
    ++next;
    if (slot == 0)
      out.archive_comment = c.text;
    else
      out.entries[slot - 1].comment = c.text;
  }
}

// The header at `at` read straight from the source (no window), cleared
// as the stub clears it.
void header_at(const ArchiveSource& file, uint64_t at, HeaderBuffer& h) {
  for (size_t i = 0; i < kHeaderSize; ++i) h[i] = i == 0 ? 0x00 : 0xFF;
  file.read(at, h.data(), kHeaderSize);
}

// A name that an archiver writes: 1 to 12 characters before the NUL, none a
// control character.
bool plain_name(const HeaderBuffer& h) {
  size_t n = 0;
  while (n < kNameFieldSize && h[kNameAt + n] != 0) {
    if (h[kNameAt + n] < 0x20) return false;
    ++n;
  }
  return n >= 1 && n < kNameFieldSize;
}

bool plausible_chain(const ArchiveSource& file, uint64_t at) {
  constexpr int kEnough = 3;
  const uint64_t size = std::min(file.size(), kReachLimit);
  HeaderBuffer h;
  int entries = 0;
  for (; entries < 64; ++entries) {
    header_at(file, at, h);
    if (!header_sound(h)) return entries >= kEnough;
    if (h[kMethodAt] == kMethodEnd) return entries >= 1;
    if (!plain_name(h)) return entries >= kEnough;
    uint64_t next = at + kHeaderSize + load_le32(&h[kPackedAt]);
    if (next == size) return true;                 // ends behind a whole entry
    if (next > size) return entries + 1 >= 2;       // cut short inside an entry
    at = next;
  }
  return true;
}

// The first offset from which a plausible chain of headers starts.
std::optional<uint64_t> scan_for_archive(const ArchiveSource& source) {
  Window file(source, kReachLimit);
  HeaderBuffer h;
  for (uint64_t q = 0; q < file.size(); ++q) {
    if (file[q] != kEntryMarker) continue;
    fill_header(file, q, h, 0);
    if (header_sound(h) && h[kMethodAt] != kMethodEnd && plausible_chain(source, q)) return q;
  }
  return std::nullopt;
}

}  // namespace

ArchiveLocation locate_archive(const ArchiveSource& file) {
  ArchiveLocation loc;
  uint8_t first = 0;
  if (file.read(0, &first, 1) == 1 && first == kEntryMarker) return loc;
  // The tag lies in the stub's image, near the start: read the first 64 MiB
  // at most, in pieces that overlap by a block's length.
  constexpr size_t kPiece = 1 << 20;
  constexpr uint64_t kSearched = uint64_t{64} << 20;
  constexpr size_t kOverlap = 64;
  Bytes piece;
  StubParamsView v;
  bool found = false;
  for (uint64_t at = 0; at < std::min(file.size(), kSearched) && !found; at += kPiece) {
    piece.resize(kPiece + kOverlap);
    piece.resize(file.read(at, piece.data(), piece.size()));
    found = peek_stub_params(piece, &v);
    if (piece.size() < kPiece + kOverlap) break;
  }
  if (!found) {
    if (auto at = scan_for_archive(file)) {
      loc.offset = *at;
      loc.found_by_scan = *at > 0;
    }
    return loc;
  }
  if (v.archive_offset == 0) {
    loc.unattached_stub = true;
    return loc;
  }
  if (v.archive_offset > file.size())
    throw std::runtime_error("the archive offset " + std::to_string(v.archive_offset) +
                             " lies past the end of the file (" + std::to_string(file.size()) +
                             " bytes)");
  loc.offset = v.archive_offset;
  loc.self_extractor = true;
  return loc;
}

ArchiveListing read_archive(const ArchiveSource& source, uint64_t archive_offset) {
  ArchiveListing out;
  out.location.offset = archive_offset;
  out.file_size = source.size();
  Window file(source, kReachLimit);
  uint64_t scan = walk_entries(file, archive_offset, out);
  out.records_offset = scan + 1;
  walk_records(file, out.records_offset, out);
  assign_comments(out);
  if (source.size() > kReachLimit) {
    bool cut = !out.end_marker;
    for (const ListedEntry& e : out.entries) cut = cut || e.packed_present < e.packed_size;
    out.past_reach = cut;
  }
  return out;
}

ArchiveListing read_archive(const Bytes& file, uint64_t archive_offset) {
  return read_archive(MemorySource(file), archive_offset);
}

ArchiveListing read_listing(const ArchiveSource& file) {
  ArchiveLocation loc = locate_archive(file);
  ArchiveListing out = read_archive(file, loc.offset);
  out.location = loc;
  return out;
}

ArchiveListing read_listing(const Bytes& file) { return read_listing(MemorySource(file)); }

EntryCheck check_entry(const ArchiveSource& file, const ListedEntry& entry, const ByteSink& sink) {
  EntryCheck c;
  switch (entry.method) {
    case 2: case 3: case 8: case 9: case 10: case 11: break;
    default:
      c.status = "method " + std::to_string(entry.method) + " not supported";
      return c;
  }
  if (entry.packed_present < entry.packed_size) {
    c.status = "packed data cut short by the end of the file (" +
               std::to_string(entry.packed_size - entry.packed_present) + " bytes missing)";
    return c;
  }
  if (entry.method == kMethodStored && entry.packed_size != entry.expanded_size) {
    c.status = "expanded size " + std::to_string(entry.packed_size) + ", header says " +
               std::to_string(entry.expanded_size);
    return c;
  }
  uint64_t at = entry.data_offset;
  PackedReader read = [&](uint8_t* out, size_t n) {
    size_t got = file.read(at, out, n);
    at += got;
    return got;
  };
  // Damaged data may expand without end; anything past the stated size
  // (plus one step's room) is already wrong.
  StreamResult r = expand_stream(entry.method, entry.packed_size, read,
                                 uint64_t{entry.expanded_size} + 4096, sink);
  if (!r.error.empty()) {
    c.status = "expansion failed: " + r.error;
  } else if (!r.complete) {
    c.status = "expansion did not complete";
  } else if (r.crc != entry.crc) {
    c.status = "CRC mismatch";
  } else if (r.produced != entry.expanded_size) {
    c.status = "expanded size " + std::to_string(r.produced) + ", header says " +
               std::to_string(entry.expanded_size);
  } else {
    c.ok = true;
    c.status = "ok";
  }
  return c;
}

EntryCheck check_entry(const Bytes& file, const ListedEntry& entry) {
  return check_entry(MemorySource(file), entry);
}
