// The stub's walk over the archive: reading entry headers, the scan for
// the next marker after damage, the first pass and the extended records.
// The layouts and the rules they follow are the format's
// (format/archive_layout.h).
#pragma once

#include <cstdint>

#include "format/archive_layout.h"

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
