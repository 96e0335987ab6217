// CRC-16: width 16, polynomial 8005h reflected (A001h), initial value 0, no
// final XOR. Over the ASCII digits "123456789" it gives BB3Dh.
#include "extract/decode_step.h"

namespace {

struct Crc16Table {
  uint16_t entry[256];
};

// T[i] is the CRC of the single byte i, shifted through the reflected
// polynomial eight times. Built by the compiler; a constant of the program.
constexpr Crc16Table make_crc16_table() {
  Crc16Table t{};
  for (uint16_t i = 0; i < 256; ++i) {
    uint16_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t.entry[i] = c;
  }
  return t;
}

constexpr Crc16Table kCrc16Table = make_crc16_table();

}  // namespace

uint16_t crc16_update(uint16_t crc, uint16_t count, FarIn bytes) {
  for (uint16_t i = 0; i < count; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table.entry[(crc ^ bytes[i]) & 0xFF]);
  return crc;
}
