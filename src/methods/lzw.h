// Methods 8 and 9: LZW expansion with a growing code width (method 8 with a
// run-length stage behind it).
#pragma once

#include <cstdint>

#include "platform/far_area.h"

void lzw_init(FarState state, uint16_t max_width, uint8_t run_length);
uint8_t lzw_expand(FarIn src, uint16_t* src_count, FarOut dst,
                   uint16_t* dst_count, FarState state, uint16_t final);
