// The archive behind the stub.
//
// From the archive offset on: zero or more entries, each a 29-byte
// EntryHeader followed by exactly `packed_size` bytes of packed data; the end
// marker 1Ah 00h; then extended records (comments and other data about the
// archive and its entries) up to the end of the file. Multi-byte fields are
// little-endian.
#pragma once

#include <cstdint>

#include "methods/decode_step.h"

constexpr uint8_t kEntryMarker = 0x1A;
constexpr uint8_t kRecordMarker = 0xFE;

// The methods that are expanded are named with the decode step
// (methods/decode_step.h).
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
  uint16_t date;                 // DOS file date
  uint16_t time;                 // DOS file time
  uint16_t crc;                  // CRC-16 of the expanded data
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

// Outcome of read_entry_header.
enum HeaderResult : uint8_t { kHeaderEnd = 0, kHeaderEntry = 1 };

// Shown where a header or a record is not sound, before the scan for the
// next sound one.
inline constexpr char kBadHeaderWarning[] = "Warning!  Encountered bad archive header!";

void clear_header();
bool validate_header();
HeaderResult read_entry_header();
uint32_t file_position(uint16_t handle);
// Moves a handle to an absolute position (the offset register pair is 32 bits).
void seek_to(uint16_t handle, uint32_t position);

// A stretch of the archive file held in the input buffer, for the scans
// that look for the next marker after damage: each candidate is tested from
// the bytes already read, with no seek and no re-read per candidate. The
// input buffer is free whenever a header or a record is read.
struct ScanWindow {
  uint16_t handle;
  uint32_t base;    // file position of the input buffer's first byte
  uint16_t length;  // bytes held from there
  uint16_t at;      // index of the byte the scan stands on
  uint8_t at_end;   // the file ends behind the bytes held
};

// Seeks the handle to `position`, where the scan begins; nothing is held.
void scan_start(ScanWindow& window, uint16_t handle, uint32_t position);
// Moves `at` to the next `marker` at or behind it that is followed by a
// byte of at most `largest_next` (the largest sound method or record type),
// or by fewer than `ahead` bytes where the file ends; the scan position is
// then the byte behind that marker, and up to `ahead` bytes behind it are
// held. False at the end of the file (the scan position then stands behind
// the last marker passed over), or after a failed read (reported).
bool scan_to_marker(ScanWindow& window, uint8_t marker, uint16_t ahead, uint8_t largest_next);
// How many of the `ahead` bytes behind the marker are held.
uint16_t scan_bytes_behind(const ScanWindow& window, uint16_t ahead);
// Copies `count` bytes behind the marker to `to`.
void scan_copy_behind(const ScanWindow& window, uint8_t* to, uint16_t count);

void first_pass();
bool next_comment_record();
void show_comment();

// Little-endian field access for code that handles records as bytes.
inline uint16_t load_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
