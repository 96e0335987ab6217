/*
 * Turns archive parts into bytes: entry headers and data, the end marker, and the records after
 * it. ArchiveBuilder appends to a single buffer and returns itself so that calls chain. It does
 * not check order, so the caller must add entries, end marker, records and end record in that
 * sequence, as pack() does for its tail.
 */
#include "archive_builder.h"

#include "pack/encode/memory_expand.h"

namespace {

// Low byte first whatever the host's order: 0x1234 is written as 34 12.
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

Bytes entry_header(const EntryInfo& entry) {
  Bytes out;
  out.push_back(0x1A);
  out.push_back(entry.method);
  // The name field is always 13 bytes: shorter names are padded with zeros and longer ones cut. A
  // full 8.3 name has 12 characters, which leaves one terminating zero.
  for (size_t i = 0; i < 13; ++i)
    out.push_back(i < entry.name.size() ? static_cast<uint8_t>(entry.name[i]) : 0);
  put32(out, static_cast<uint32_t>(entry.packed.size()));
  put16(out, entry.date);
  put16(out, entry.time);
  put16(out, entry.crc);
  put32(out, entry.expanded_size);
  return out;
}

// Does not expand the result back as pack_verified does, and leaves date and time as EntryInfo
// initialises them.
EntryInfo make_entry(const std::string& name, int method, const Bytes& data) {
  EntryInfo e;
  e.name = name;
  e.method = static_cast<uint8_t>(method);
  e.packed = encode_method(method, data);
  e.crc = crc16_of(data);
  e.expanded_size = static_cast<uint32_t>(data.size());
  return e;
}

ArchiveBuilder& ArchiveBuilder::entry(const EntryInfo& entry) {
  Bytes h = entry_header(entry);
  // The header states the packed size; a test may want a different one.
  bytes_.insert(bytes_.end(), h.begin(), h.end());
  bytes_.insert(bytes_.end(), entry.packed.begin(), entry.packed.end());
  return *this;
}

ArchiveBuilder& ArchiveBuilder::stored(const std::string& name, const std::string& text) {
  return entry(make_entry(name, 2, to_bytes(text)));
}

ArchiveBuilder& ArchiveBuilder::raw(const Bytes& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

ArchiveBuilder& ArchiveBuilder::raw(const std::string& bytes) { return raw(to_bytes(bytes)); }

ArchiveBuilder& ArchiveBuilder::end_marker() { return raw(Bytes{0x1A, 0x00}); }

ArchiveBuilder& ArchiveBuilder::record(uint8_t type, uint16_t entry_number, const Bytes& data) {
  bytes_.push_back(0xFE);
  bytes_.push_back(type);
  put16(bytes_, entry_number);
  put32(bytes_, static_cast<uint32_t>(data.size()));
  return raw(data);
}

ArchiveBuilder& ArchiveBuilder::comment(uint16_t entry_number, const std::string& text) {
  return record(1, entry_number, to_bytes(text));
}

ArchiveBuilder& ArchiveBuilder::end_record(bool full) {
  // The full form is a complete record header with type, number and length all zero; the short
  // form stops after the type byte.
  if (full) return raw(Bytes{0xFE, 0, 0, 0, 0, 0, 0, 0});
  return raw(Bytes{0xFE, 0x00});
}
