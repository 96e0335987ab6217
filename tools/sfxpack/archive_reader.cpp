#include "archive_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "archive/archive_format.h"
#include "memory_expand.h"
#include "stub_attach.h"

namespace {

constexpr size_t kHeaderSize = sizeof(EntryHeader);
constexpr size_t kRecordHeaderSize = sizeof(ExtRecordHeader);

// The header buffer as the stub fills it: cleared to marker 0, method FFh
// and FFh in the other bytes, then as many bytes as the file still holds.
// `from` is where the read starts, `skip` bytes of the buffer are already set
// (the marker found by a scan).
using HeaderBuffer = std::array<uint8_t, kHeaderSize>;

void fill_header(const Bytes& file, uint64_t from, HeaderBuffer& h, size_t skip) {
  for (size_t i = skip; i < kHeaderSize; ++i) h[i] = i == 0 ? 0x00 : 0xFF;
  if (from >= file.size()) return;
  size_t n = std::min<uint64_t>(kHeaderSize - skip, file.size() - from);
  std::memcpy(h.data() + skip, file.data() + from, n);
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

ListedEntry entry_from(const Bytes& file, const HeaderBuffer& h, uint64_t at) {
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
uint64_t walk_entries(const Bytes& file, uint64_t pos, ArchiveListing& out) {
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

RecordHeader record_at(const Bytes& file, uint64_t at) {
  RecordHeader r;
  r.type = file[at + 1];
  r.entry_number = load_le16(&file[at + 2]);
  r.length = load_le32(&file[at + 4]);
  return r;
}

// A record found by a scan through damage is taken when it is an end record
// or a comment; an FEh followed by any other type is passed over and the
// scan goes on from the byte behind it.
bool accept_found_record(const RecordHeader& r) {
  return r.type == kRecordEnd || r.type == kRecordComment;
}

void walk_records(const Bytes& file, uint64_t pos, ArchiveListing& out) {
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
      uint64_t end = std::min<uint64_t>(data + r.length, file.size());
      c.text.assign(file.begin() + static_cast<ptrdiff_t>(data),
                    file.begin() + static_cast<ptrdiff_t>(end));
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

}  // namespace

ArchiveLocation locate_archive(const Bytes& file) {
  ArchiveLocation loc;
  if (!file.empty() && file[0] == kEntryMarker) return loc;
  StubParamsView v;
  if (!peek_stub_params(file, &v)) return loc;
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

ArchiveListing read_archive(const Bytes& file, uint64_t archive_offset) {
  ArchiveListing out;
  out.location.offset = archive_offset;
  uint64_t scan = walk_entries(file, archive_offset, out);
  out.records_offset = scan + 1;
  walk_records(file, out.records_offset, out);
  assign_comments(out);
  return out;
}

ArchiveListing read_listing(const Bytes& file) {
  ArchiveLocation loc = locate_archive(file);
  ArchiveListing out = read_archive(file, loc.offset);
  out.location = loc;
  return out;
}

Bytes packed_data(const Bytes& file, const ListedEntry& entry) {
  auto from = file.begin() + static_cast<ptrdiff_t>(entry.data_offset);
  return Bytes(from, from + static_cast<ptrdiff_t>(entry.packed_present));
}

EntryCheck check_entry(const Bytes& file, const ListedEntry& entry) {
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
  ExpandOptions options;
  // Damaged data may expand without end; anything past the stated size
  // (plus one step's room) is already wrong.
  options.output_limit = size_t{entry.expanded_size} + 4096;
  ExpandResult r;
  try {
    r = expand_packed(entry.method, packed_data(file, entry), options);
  } catch (const std::exception& e) {
    c.status = std::string("expansion failed: ") + e.what();
    return c;
  }
  if (!r.error.empty()) {
    c.status = "expansion failed: " + r.error;
  } else if (!r.complete) {
    c.status = "expansion did not complete";
  } else if (r.crc != entry.crc) {
    c.status = "CRC mismatch";
  } else if (r.output.size() != entry.expanded_size) {
    c.status = "expanded size " + std::to_string(r.output.size()) + ", header says " +
               std::to_string(entry.expanded_size);
  } else {
    c.ok = true;
    c.status = "ok";
  }
  return c;
}
