// The CRC of the expanded data.
#pragma once

#include <cstdint>

#include "platform/far_area.h"

// CRC-16 (reflected polynomial A001h, initial value 0, no final XOR) of
// `count` bytes, continuing from `crc`.
uint16_t crc16_update(uint16_t crc, uint16_t count, FarIn bytes);
