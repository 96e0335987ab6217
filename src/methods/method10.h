// Method 10: adaptive LZW with an aging dictionary and two code modes,
// followed by a run-length stage.
#pragma once

#include <cstdint>

#include "platform/far_area.h"

void method10_init(FarState state);
uint8_t method10_expand(FarIn src, uint16_t* src_count, FarOut dst,
                        uint16_t* dst_count, FarState state, uint16_t final);
