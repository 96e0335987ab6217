// The item record's parser and path rules (docs/FORMAT.md, "Item records").
#include "format/item_record.h"

#include <cstring>

namespace {

// Turns item records between their byte form and an ItemRecord: a five-byte head, then tagged
// fields with a 16-bit length each, numbers lowest byte first. Writing measures the record first,
// so nothing goes to the buffer unless the whole record fits. Parsing walks the fields once,
// noting which tags it has seen, and checks required fields and paths only after the walk, since
// fields may come in any order. Parsed byte strings are not copied: they point into the caller's
// data, which must outlive the item.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift; a top byte of 80h or more shifted as an int would reach
  // the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

constexpr uint32_t kFixedPart = 5;  // entry index (u32) and kind (u8)
constexpr uint32_t kFieldHead = 3;  // tag (u8) and length (u16)

// Which kinds a known tag belongs to, one bit per kind.
constexpr uint8_t kind_bit(uint8_t kind) { return static_cast<uint8_t>(1u << kind); }
constexpr uint8_t kFileBit = kind_bit(kItemFile), kDirBit = kind_bit(kItemDirectory),
                  kLinkBit = kind_bit(kItemSymlink), kPieceBit = kind_bit(kItemPiece);

// The mask serves two checks in the parser: 0 means an unknown tag, to be skipped, while a mask
// without the record's kind makes the field an error. A mode on a link is therefore refused, not
// ignored.
uint8_t kinds_of(uint8_t tag) {
  switch (tag) {
    case kTagPath: return kFileBit | kDirBit | kLinkBit;
    case kTagMode: return kFileBit | kDirBit;
    case kTagMtime: return kFileBit | kDirBit | kLinkBit;
    case kTagLinkTarget: return kLinkBit;
    case kTagWholeSize: return kFileBit;
    case kTagCrc32: return kFileBit;
    case kTagEntryName: return kFileBit | kPieceBit;
    default: return 0;
  }
}

// The width a fixed-size field must have; 0 for a byte string.
uint16_t width_of(uint8_t tag) {
  switch (tag) {
    case kTagMode: return 4;
    case kTagMtime: return 12;
    case kTagWholeSize: return 8;
    case kTagCrc32: return 4;
    case kTagEntryName: return kItemEntryNameSize;
    default: return 0;
  }
}

// A link's target may name another link as its last component, so the
// parser itself checks only that it stays inside; the reader asks about the
// archive's other links. Through a function pointer, as the reader asks
// (one copy of the walk serves both).
bool no_links(const char*, uint16_t) { return false; }

}  // namespace

namespace {

// Writes the low `bytes` bytes of v, lowest first: 1234h in two bytes becomes 34h, 12h.
void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends one field at `at` (the room was checked by the caller).
uint32_t put_field(uint8_t* out, uint32_t at, uint8_t tag, const uint8_t* value, uint16_t n) {
  out[at] = tag;
  put_le(out + at + 1, n, 2);
  if (n != 0) std::memcpy(out + at + kFieldHead, value, n);
  return at + kFieldHead + n;
}

}  // namespace

// Must count a field under the same conditions as write_item_record, which checks its room by this
// sum alone. A path of 3 bytes and a mode give 5 + (3 + 3) + (3 + 4) = 18.
uint32_t item_record_size(const ItemRecord& item) {
  uint32_t n = kFixedPart;
  if (item.path_length != 0) n += kFieldHead + item.path_length;
  if (item.has_mode) n += kFieldHead + 4;
  if (item.has_mtime) n += kFieldHead + 12;
  if (item.link_target_length != 0) n += kFieldHead + item.link_target_length;
  if (item.has_whole_size) n += kFieldHead + 8;
  if (item.has_crc32) n += kFieldHead + 4;
  if (item.has_entry_name) n += kFieldHead + kItemEntryNameSize;
  return n;
}

// Returns the bytes written, or 0 when a string is too long or the room too small; a written
// record has at least 5 bytes, so 0 is unambiguous.
uint32_t write_item_record(const ItemRecord& item, uint8_t* out, uint32_t room) {
  if (item.path_length > kItemPathLimit || item.link_target_length > kItemPathLimit) return 0;
  const uint32_t size = item_record_size(item);
  if (size > room) return 0;
  put_le(out, item.entry_index, 4);
  out[4] = item.kind;
  uint32_t at = kFixedPart;
  uint8_t v[12];
  if (item.path_length != 0) at = put_field(out, at, kTagPath, item.path, item.path_length);
  if (item.has_mode) {
    put_le(v, item.mode, 4);
    at = put_field(out, at, kTagMode, v, 4);
  }
  if (item.has_mtime) {
    // The signed seconds go out as their two's complement bits, so times before 1970 survive; the
    // parser casts them back.
    put_le(v, static_cast<uint64_t>(item.mtime_seconds), 8);
    put_le(v + 8, item.mtime_nanoseconds, 4);
    at = put_field(out, at, kTagMtime, v, 12);
  }
  if (item.link_target_length != 0)
    at = put_field(out, at, kTagLinkTarget, item.link_target, item.link_target_length);
  if (item.has_whole_size) {
    put_le(v, item.whole_size, 8);
    at = put_field(out, at, kTagWholeSize, v, 8);
  }
  if (item.has_crc32) {
    put_le(v, item.crc32, 4);
    at = put_field(out, at, kTagCrc32, v, 4);
  }
  if (item.has_entry_name) at = put_field(out, at, kTagEntryName, item.entry_name, kItemEntryNameSize);
  return at;
}

bool item_path_is_safe(const uint8_t* path, uint16_t length) {
  if (length == 0 || length > kItemPathLimit) return false;
  uint16_t start = 0;
  // The loop runs one step past the end so that the last component is checked like the others. For
  // "a/" the step at i = 2 finds start = 2, an empty component, and refuses the path; "a/../b"
  // fails at i = 4 with n = 2.
  for (uint16_t i = 0; i <= length; ++i) {
    if (i < length && path[i] == 0) return false;
    if (i < length && path[i] != '/') continue;
    const uint16_t n = static_cast<uint16_t>(i - start);
    if (n == 0) return false;  // an empty component, or a leading '/'
    if (path[start] == '.' && (n == 1 || (n == 2 && path[start + 1] == '.'))) return false;
    start = static_cast<uint16_t>(i + 1);
  }
  return true;
}

ItemParse parse_item_record(const uint8_t* data, uint32_t length, ItemRecord* item) {
  // Clears the presence flags and lengths, so a field that is absent reads as zero or null. After
  // an error the item may be partly filled.
  std::memset(item, 0, sizeof(*item));
  if (length < kFixedPart) return kItemTruncated;
  item->entry_index = le32(data);
  item->kind = data[4];
  if (item->kind > kItemPiece) return kItemBadKind;
  // Files and pieces carry data; directories and links do not.
  const bool has_data = item->kind == kItemFile || item->kind == kItemPiece;
  // Entry index 0 stands for no data: a file or piece must have a nonzero index, a directory or
  // link must have 0.
  if (has_data != (item->entry_index != 0)) return kItemBadKind;

  uint8_t seen = 0;  // one bit per known tag
  uint32_t at = kFixedPart;
  while (at < length) {
    // `at` never passes `length`, so the subtraction cannot wrap, whereas at + n could for a
    // length near the 32-bit limit.
    if (length - at < kFieldHead) return kItemTruncated;
    const uint8_t tag = data[at];
    const uint16_t n = le16(data + at + 1);
    at += kFieldHead;
    if (length - at < n) return kItemTruncated;
    const uint8_t* value = data + at;
    at += n;
    const uint8_t kinds = kinds_of(tag);
    if (kinds == 0) continue;  // a tag of a later version
    // `seen` has eight bits, so a known tag must be numbered below 8; a higher one would give bit
    // 0 and its repeats would go unnoticed.
    const uint8_t bit = static_cast<uint8_t>(1u << tag);
    if ((kinds & kind_bit(item->kind)) == 0 || (seen & bit) != 0) return kItemBadField;
    // Checked before the switch, whose fixed-width reads rely on it: the time alone takes 12 bytes
    // from `value`.
    if (width_of(tag) != 0 && n != width_of(tag)) return kItemBadField;
    seen = static_cast<uint8_t>(seen | bit);
    switch (tag) {
      case kTagPath:
        item->path = value;
        item->path_length = n;
        break;
      case kTagMode:
        item->has_mode = 1;
        item->mode = le32(value);
        break;
      case kTagMtime:
        item->has_mtime = 1;
        item->mtime_seconds = static_cast<int64_t>(le64(value));
        item->mtime_nanoseconds = le32(value + 8);
        if (item->mtime_nanoseconds >= 1000000000u) return kItemBadField;
        break;
      case kTagLinkTarget:
        item->link_target = value;
        item->link_target_length = n;
        break;
      case kTagWholeSize:
        item->has_whole_size = 1;
        item->whole_size = le64(value);
        break;
      case kTagCrc32:
        item->has_crc32 = 1;
        item->crc32 = le32(value);
        break;
      case kTagEntryName:
        item->has_entry_name = 1;
        item->entry_name = value;
        break;
      default: break;
    }
  }

  const bool needs_path = item->kind != kItemPiece;
  // Asks whether the tag was seen, not whether the length is nonzero: a path field of length 0
  // passes here and is refused below as a bad path.
  if (needs_path && (seen & (1u << kTagPath)) == 0) return kItemMissingField;
  if (has_data && !item->has_entry_name) return kItemMissingField;
  if (item->kind == kItemSymlink && (seen & (1u << kTagLinkTarget)) == 0) return kItemMissingField;
  if (needs_path && !item_path_is_safe(item->path, item->path_length)) return kItemBadPath;
  if (item->kind == kItemSymlink) {
    // The limit must hold before the call below, as the scratch buffer is sized for two strings of
    // at most kItemPathLimit bytes plus two.
    if (item->link_target_length == 0 || item->link_target_length > kItemPathLimit) return kItemBadPath;
    char scratch[2 * kItemPathLimit + 2];
    if (!link_target_is_safe(item->path, item->path_length, item->link_target, item->link_target_length,
                             scratch, &no_links))
      return kItemBadPath;
  }
  return kItemSound;
}
