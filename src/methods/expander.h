// Which expander serves which packing method: the one place that maps a
// method number to its initialisation and its decode step (decode_step.h).
// The decode loop, sfxpack's in-memory expansion, the fuzz targets and the
// benchmarks all go through it. The two mappings are in line, so that the
// decode loop calls the expanders directly.
#pragma once

#include <cstdint>

#include "methods/decode_step.h"
#include "methods/lzw.h"
#include "methods/method10.h"
#include "methods/method11.h"
#include "methods/rle.h"
#include "platform/far_area.h"

// Whether `method` has an expander.
bool has_expander(uint8_t method);

// Prepares the expander of `method` for an entry. `width` is method 8's
// code width, its first data byte (0..13, checked by the caller); the other
// methods take none. A method without an expander prepares nothing.
[[gnu::always_inline]] inline void expander_init(uint8_t method, FarState state, uint8_t width) {
  switch (method) {
    case kMethodRunLength: rle_init(); break;
    case kMethodLzwRle: lzw_init(state, width, 1); break;
    case kMethodLzw: lzw_init(state, kLzwLargestWidth, 0); break;
    case kMethodAdaptiveLzw: method10_init(state); break;
    case kMethodLz77: method11_init(state); break;
    default: break;
  }
}

// The decode step of `method` (3, 8, 9, 10 or 11; any other number is taken
// as 11). Method 3 keeps its state in the program's data and ignores `state`.
[[gnu::always_inline]] inline uint8_t expander_step(uint8_t method, FarIn src,
                                                   uint16_t* src_count, FarOut dst,
                                                   uint16_t* dst_count, FarState state,
                                                   uint16_t final) {
  switch (method) {
    case kMethodRunLength: return rle_expand(src, src_count, dst, dst_count, final);
    case kMethodLzwRle:
    case kMethodLzw: return lzw_expand(src, src_count, dst, dst_count, state, final);
    case kMethodAdaptiveLzw: return method10_expand(src, src_count, dst, dst_count, state, final);
    default: return method11_expand(src, src_count, dst, dst_count, state, final);
  }
}
