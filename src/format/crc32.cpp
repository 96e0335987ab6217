#include "format/crc32.h"

namespace {

// slice[0][b] is the CRC of the single byte b; slice[k][b] carries it
// through k more zero bytes, so eight bytes fold in per step (as for the
// CRC-16 in format/crc16.cpp).
struct Crc32Table {
  uint32_t slice[8][256];
};

// Made at the first call rather than stored: the stubs carry no 8 KiB
// table in their files.
Crc32Table table;
bool table_made;

void make_crc32_table() {
  Crc32Table& t = table;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t.slice[0][i] = c;
  }
  for (int s = 1; s < 8; ++s)
    for (int i = 0; i < 256; ++i) {
      const uint32_t prev = t.slice[s - 1][i];
      t.slice[s][i] = (prev >> 8) ^ t.slice[0][prev & 0xFF];
    }
  table_made = true;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t count) {
  if (!table_made) make_crc32_table();
  const auto& t = table.slice;
  uint32_t c = ~crc;
  while (count >= 8) {
    const uint32_t lo = c ^ (static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                             (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
    bytes += 8;
    count -= 8;
  }
  while (count-- > 0) c = (c >> 8) ^ t[0][(c ^ *bytes++) & 0xFF];
  return ~c;
}
