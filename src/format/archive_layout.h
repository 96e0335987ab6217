// The archive behind the stub: its layouts, limits and the rules a reader
// applies to a header before it trusts it. Pure: no DOS calls, no state.
//
// From the archive offset on: zero or more entries, each a 29-byte
// EntryHeader followed by exactly `packed_size` bytes of packed data; the end
// marker 1Ah 00h; then extended records (comments and other data about the
// archive and its entries) up to the end of the file. Multi-byte fields are
// little-endian.
#pragma once

#include <cstdint>
#include <cstring>

constexpr uint8_t kEntryMarker = 0x1A;
constexpr uint8_t kRecordMarker = 0xFE;

// The packing methods (the method byte of an entry header): stored data is
// written as it is read; every other method has a decode step, and
// methods/expander.h says which.
enum PackingMethod : uint8_t {
  kMethodStored = 2,
  kMethodRunLength = 3,
  kMethodLzwRle = 8,
  kMethodLzw = 9,
  kMethodAdaptiveLzw = 10,
  kMethodLz77 = 11,
};
constexpr uint8_t kMethodEnd = 0;
constexpr uint8_t kHighestMethod = 11;  // above: the header is not sound

constexpr uint16_t kNameFieldSize = 13;  // 8.3 name and its NUL

// The largest sound expanded size: upper 16 bits at most 1CAh.
constexpr uint32_t kMaxExpandedSize = 0x01CAFFFF;

struct __attribute__((packed)) EntryHeader {
  uint8_t marker;                // 1Ah
  uint8_t method;                // 0 = end of archive
  char name[kNameFieldSize];     // NUL-terminated within the field
  uint32_t packed_size;          // packed bytes behind the header
  uint16_t date;                 // DOS file date (format/dos_time.h)
  uint16_t time;                 // DOS file time
  uint16_t crc;                  // CRC-16 of the expanded data (format/crc16.h)
  uint32_t expanded_size;        // size of the expanded data
};
static_assert(sizeof(EntryHeader) == 29, "EntryHeader is 29 bytes");

// Extended record types.
constexpr uint8_t kRecordEnd = 0;
constexpr uint8_t kRecordComment = 1;

struct __attribute__((packed)) ExtRecordHeader {
  uint8_t marker;         // FEh
  uint8_t type;           // 0 end, 1 comment, others skipped
  uint16_t entry_number;  // 0 = the archive, k = the k-th entry
  uint32_t length;        // data bytes behind the header
};
static_assert(sizeof(ExtRecordHeader) == 8, "ExtRecordHeader is 8 bytes");

// ---- Soundness -----------------------------------------------------------

// (The small rules are always inlined: the stub has one caller of each, and
// the 16-bit build would otherwise keep a copy and a call.)

// Marker 0, method FFh, FFh in every other byte: a read that stops early
// leaves a header that can never pass the soundness test (unless it is the
// two-byte end marker).
[[gnu::always_inline]] inline void prefill_header(EntryHeader& header) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&header);
  std::memset(bytes, 0xFF, sizeof(EntryHeader));
  bytes[0] = 0;
}

// A header a reader takes: the marker, a method of at most 11, and for an
// entry a packed size below 2 GiB and an expanded size of at most
// kMaxExpandedSize's upper half. The end marker needs only its two bytes.
[[gnu::always_inline]] inline bool header_is_sound(const EntryHeader& h) {
  if (h.marker != kEntryMarker) return false;
  if (h.method > kHighestMethod) return false;
  if (h.method == kMethodEnd) return true;
  if (h.packed_size >= 0x80000000u) return false;
  return (h.expanded_size >> 16) <= (kMaxExpandedSize >> 16);
}

// After damage a reader scans for the next marker. A marker followed by a
// byte above these is passed over by the scan itself: an entry header found
// so must then be sound as any other; of the records only the end record
// and a comment are taken, with all 8 bytes of the header in the file (a
// record of another type is found only where the record before it points,
// never by the scan).
constexpr uint8_t kLargestMethodAfterDamage = kHighestMethod;
constexpr uint8_t kLargestRecordTypeAfterDamage = kRecordComment;

// ---- Field access --------------------------------------------------------

// Little-endian field access for code that handles records as bytes.
inline uint16_t load_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
