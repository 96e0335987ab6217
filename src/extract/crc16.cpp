// CRC-16: width 16, polynomial 8005h reflected (A001h), initial value 0, no
// final XOR. Over the ASCII digits "123456789" it gives BB3Dh.
#include "extract/decode_step.h"

namespace {

// Slices of the table-driven CRC: slice[0][b] is the CRC of the single byte
// b; slice[k][b] is that value carried through k more zero bytes. With them
// eight bytes are folded in per step: the CRC of a block is the XOR of the
// contributions of its bytes, each looked up by its distance from the end.
// The 16-bit build keeps only the first slice, for size.
#if defined(SFX_DOS)
constexpr int kSlices = 1;
#else
constexpr int kSlices = 8;
#endif

struct Crc16Table {
  uint16_t slice[kSlices][256];
};

constexpr Crc16Table make_crc16_table() {
  Crc16Table t{};
  for (uint16_t i = 0; i < 256; ++i) {
    uint16_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t.slice[0][i] = c;
  }
  for (int s = 1; s < kSlices; ++s)
    for (int i = 0; i < 256; ++i) {
      const uint16_t prev = t.slice[s - 1][i];
      t.slice[s][i] = static_cast<uint16_t>((prev >> 8) ^ t.slice[0][prev & 0xFF]);
    }
  return t;
}

// Built by the compiler; a constant of the program.
constexpr Crc16Table kCrc16Table = make_crc16_table();

}  // namespace

uint16_t crc16_update(uint16_t crc, uint16_t count, FarIn bytes) {
  uint16_t i = 0;
#if !defined(SFX_DOS)
  const auto& t = kCrc16Table.slice;
  for (; count - i >= 8; i = static_cast<uint16_t>(i + 8)) {
    const uint16_t x = static_cast<uint16_t>(crc ^ (bytes[i] | (bytes[i + 1] << 8)));
    crc = static_cast<uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][bytes[i + 2]] ^ t[4][bytes[i + 3]] ^
                                t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^
                                t[0][bytes[i + 7]]);
  }
#endif
  for (; i < count; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table.slice[0][(crc ^ bytes[i]) & 0xFF]);
  return crc;
}
