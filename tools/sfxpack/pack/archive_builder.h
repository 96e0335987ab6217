// Building archives byte by byte: entry headers with their packed data, the
// end marker, extended records, and raw bytes for damaged fixtures. Used by
// `sfxpack create` and by the tests.
#pragma once

#include <cstdint>
#include <string>

#include "pack/encode/encoders.h"

struct EntryInfo {
  std::string name;        // up to 12 characters; the field holds 13 bytes
  uint8_t method = 2;
  Bytes packed;
  uint16_t date = 0x5A21;  // 2025-01-01
  uint16_t time = 0x6000;  // 12:00:00
  uint16_t crc = 0;
  uint32_t expanded_size = 0;
};

// The 29-byte header of an entry (the name is cut to 13 bytes, NUL-padded).
Bytes entry_header(const EntryInfo& entry);

// An entry of `data` packed with `method` (2, 3, 8, 9, 10, 11), CRC and
// sizes filled in.
EntryInfo make_entry(const std::string& name, int method, const Bytes& data);

class ArchiveBuilder {
 public:
  ArchiveBuilder& entry(const EntryInfo& entry);
  ArchiveBuilder& stored(const std::string& name, const std::string& text);
  ArchiveBuilder& raw(const Bytes& bytes);
  ArchiveBuilder& raw(const std::string& bytes);
  ArchiveBuilder& end_marker();
  // An extended record: FEh, type, entry number, length, data.
  ArchiveBuilder& record(uint8_t type, uint16_t entry_number, const Bytes& data);
  ArchiveBuilder& comment(uint16_t entry_number, const std::string& text);
  // The end record: FEh 00h alone, or the full 8-byte header.
  ArchiveBuilder& end_record(bool full = false);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
