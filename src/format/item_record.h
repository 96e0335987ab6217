// Item records (extended record type 2): one per file, directory, symbolic
// link or continuation piece of a tree. docs/FORMAT.md describes the record;
// this is its parser and the path rules every reader that restores trees
// applies before anything is made. Pure functions: no DOS calls, no state.
#pragma once

#include <cstdint>

constexpr uint8_t kRecordItem = 2;

enum ItemKind : uint8_t {
  kItemFile = 0,
  kItemDirectory = 1,
  kItemSymlink = 2,
  kItemPiece = 3,  // a later piece of a file larger than one entry holds
};

// Field tags; a tag not listed here is skipped by its length.
enum ItemTag : uint8_t {
  kTagPath = 1,
  kTagMode = 2,
  kTagMtime = 3,
  kTagLinkTarget = 4,
  kTagWholeSize = 5,
  kTagCrc32 = 6,
  kTagEntryName = 7,
};

constexpr uint16_t kItemPathLimit = 4095;  // bytes of a path or a link target
// The entry-name field holds the entry header's 13-byte name field as
// stored, NUL padding included: a reader compares the two byte for byte.
constexpr uint16_t kItemEntryNameSize = 13;

// An item as parsed. Byte ranges point into the record data given to
// parse_item_record; they are not NUL-terminated.
struct ItemRecord {
  uint32_t entry_index;  // k >= 1: the k-th entry header; 0: no data entry
  uint8_t kind;
  uint8_t has_mode, has_mtime, has_whole_size, has_crc32;
  uint32_t mode;             // permission bits, low 12 bits of st_mode
  int64_t mtime_seconds;     // Unix time
  uint32_t mtime_nanoseconds;
  uint64_t whole_size;
  uint32_t crc32;
  const uint8_t* path;
  uint16_t path_length;  // 0: no path field
  const uint8_t* link_target;
  uint16_t link_target_length;  // 0: no link-target field
  const uint8_t* entry_name;  // kItemEntryNameSize bytes
  uint8_t has_entry_name;
};

enum ItemParse : uint8_t {
  kItemSound = 0,
  kItemTruncated,     // a field runs past the record's data
  kItemBadKind,       // a kind above 3, or an entry index that does not fit it
  kItemBadField,      // a known field of the wrong width, twice, or on a kind it does not belong to
  kItemMissingField,  // a required field is absent
  kItemBadPath,       // the path or the link target breaks the path rules
};

// Parses and checks one item record's data (the bytes behind its 8-byte
// header). On kItemSound every field the kind requires is present and the
// path (and a link's target) passed item_path_is_safe and
// link_target_is_inside.
ItemParse parse_item_record(const uint8_t* data, uint32_t length, ItemRecord* item);

// Writes `item` as an item record's data (the bytes behind its 8-byte
// header) into `out`, `room` bytes long: the entry index, the kind, then the
// fields it has in ascending tag order (a path or a link target of length 0,
// or a has_ flag of 0, leaves its field out). Returns the bytes written, or 0
// when they do not fit `room` or a path or link target is longer than
// kItemPathLimit. The encoder checks nothing else: it writes what the caller
// decided, which parse_item_record then judges.
uint32_t write_item_record(const ItemRecord& item, uint8_t* out, uint32_t room);

// The bytes write_item_record writes for `item`.
uint32_t item_record_size(const ItemRecord& item);

// A path of an item: relative, components separated by '/', none empty, "."
// or "..", no NUL, 1 to kItemPathLimit bytes.
bool item_path_is_safe(const uint8_t* path, uint16_t length);

// A link's target, read lexically from the directory that holds the link
// (`link_path` is the link's own item path). It must be relative, hold no
// NUL, never climb above the target directory, and pass through no other
// link: every component that the system looks up as a directory on the way
// (each one followed by another, ".." included) must not be a link, though
// the last one may name one. `is_link(path, length)` answers for a path
// from the target directory whether it is a link (of the archive, or found
// on the disk). `scratch` takes the resolved path as it is walked: at least
// link_length + target_length + 1 bytes. Empty components and "." are taken
// as the system takes them. Readers pass a LinkQuery, so that one copy of
// the walk serves the parser and them.
using LinkQuery = bool (*)(const char* path, uint16_t length);
template <class IsLink>
bool link_target_is_safe(const uint8_t* link_path, uint16_t link_length, const uint8_t* target,
                         uint16_t target_length, char* scratch, IsLink is_link) {
  if (target_length == 0 || target[0] == '/') return false;
  // The walk starts in the link's directory: its path without the last
  // component.
  uint16_t length = link_length;
  while (length > 0 && link_path[length - 1] != '/') --length;
  if (length > 0) --length;  // drop the separator
  for (uint16_t i = 0; i < length; ++i) scratch[i] = static_cast<char>(link_path[i]);
  uint16_t start = 0;
  while (start <= target_length) {
    uint16_t end = start;
    while (end < target_length && target[end] != '/') {
      if (target[end] == 0) return false;
      ++end;
    }
    const bool last = end >= target_length;
    const uint16_t n = static_cast<uint16_t>(end - start);
    const uint8_t* c = target + start;
    if (n == 2 && c[0] == '.' && c[1] == '.') {
      if (length == 0) return false;  // above the target directory
      while (length > 0 && scratch[length - 1] != '/') --length;
      if (length > 0) --length;
    } else if (n != 0 && !(n == 1 && c[0] == '.')) {
      if (length > 0) scratch[length++] = '/';
      for (uint16_t i = 0; i < n; ++i) scratch[length++] = static_cast<char>(c[i]);
      if (!last && is_link(scratch, length)) return false;
    }
    start = static_cast<uint16_t>(end + 1);
  }
  return true;
}
