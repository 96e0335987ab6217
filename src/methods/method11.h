// Method 11: LZ77 with a per-entry code tree and a fixed distance code.
#pragma once

#include <cstdint>

#include "platform/far_area.h"

void method11_init(FarState state);
uint8_t method11_expand(FarIn src, uint16_t* src_count, FarOut dst,
                        uint16_t* dst_count, FarState state, uint16_t final);
