// CRC-32 of a whole file restored from item records (the zlib polynomial:
// EDB88320h reflected, initial value and final XOR FFFFFFFFh). Over the
// ASCII digits "123456789" it gives CBF43926h.
#pragma once

#include <cstdint>

// Continues `crc` (0 for the first bytes, or the result of an earlier call)
// over `count` bytes, as zlib's crc32() does.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t count);
