// The run-length rule in its careful form, one byte at a time: method 3 and
// the run-length stages behind the codes of methods 8 and 10 use it, each
// with its own three variables (rle.cpp, lzw.cpp, method10.cpp; their fast
// paths have forms of their own). The rule itself is described in rle.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "methods/inline_hints.h"
#include "methods/rle.h"
#include "platform/far_area.h"

// Writes copies of `byte` from dst[*out] on while *run and the room last;
// what does not fit stays in *run for the next call.
SFX_HOT void write_run(FarOut dst, uint16_t* out, uint16_t room, uint8_t byte, uint16_t* run) {
  uint16_t n = *run;
  const uint16_t space = static_cast<uint16_t>(room - *out);
  if (n > space) n = space;
  uint16_t o = *out;
#if !defined(SFX_DOS)
  // When the room allows, a short run as one fixed 32-byte fill and a longer
  // one in whole 16-byte groups (wide stores, no call, no loop to mispredict
  // for the short ones); the bytes past the run are rewritten by what
  // follows.
  if (n <= 32 && space >= 32) {
    std::memset(dst + o, byte, 32);
  } else if (space - n >= 15) {
    const uint64_t copies = byte * uint64_t{0x0101010101010101u};
    for (uint16_t i = 0; i < n; i = static_cast<uint16_t>(i + 16)) {
      std::memcpy(dst + o + i, &copies, 8);
      std::memcpy(dst + o + i + 8, &copies, 8);
    }
  } else
#endif
  {
    for (uint16_t i = 0; i < n; ++i) dst[o + i] = byte;
  }
  *out = static_cast<uint16_t>(o + n);
  *run = static_cast<uint16_t>(*run - n);
}

// What the byte `b` stands for, given the stage's state: a plain byte is
// written and becomes *last_byte; a marker sets *marker_seen; the byte after
// a marker is its count and clears it (90h 00h writes one 90h; 90h N writes
// N - 1 copies of *last_byte). Writes from dst[*out] on, within the room;
// returns 1 when a run did not fit, its rest left in *run_count, else 0.
SFX_ALWAYS_INLINE uint8_t run_length_byte(uint8_t b, FarOut dst, uint16_t* out, uint16_t room,
                                          uint16_t* marker_seen, uint8_t* last_byte,
                                          uint16_t* run_count) {
  if (*marker_seen) {
    *marker_seen = 0;
    if (b == 0) {
      dst[(*out)++] = kRunMarker;  // 90h 00h: one 90h byte
      return 0;
    }
    *run_count = static_cast<uint16_t>(b - 1);
    write_run(dst, out, room, *last_byte, run_count);
    return *run_count != 0 ? 1 : 0;
  }
  if (b == kRunMarker) {
    *marker_seen = 1;
  } else {
    *last_byte = b;
    dst[(*out)++] = b;
  }
  return 0;
}
