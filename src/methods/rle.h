// Method 3: run-length expansion.
//
// Packed data, read byte by byte:
//   a byte other than 90h      stands for itself and becomes the byte that a
//                              later run repeats;
//   90h 00h                    stands for one 90h byte and leaves the byte a
//                              later run repeats unchanged;
//   90h N (N = 1..255)         stands for N - 1 more copies of the last plain
//                              byte, so that its run is N long in all.
// A marker that is the last byte of the data is dropped.
//
// The same rule, with its own copy of the three variables, is the run-length
// stage behind the LZW codes of method 8 (methods/lzw.h).
#pragma once

#include <cstdint>

#include "platform/far_area.h"

// The byte 90h is the run marker: 90h 00h stands for one 90h byte; 90h N
// (N = 1..255) for N - 1 more copies of the last plain byte.
constexpr uint8_t kRunMarker = 0x90;

// Method 3 keeps its state in the program's data for the whole run.
struct RleState {
  uint16_t marker_seen;  // 1 after a marker until its count has been read
  uint16_t last_byte;    // the last plain byte written: what a run repeats
  uint16_t run_count;    // copies of last_byte still to be written
};
static_assert(sizeof(RleState) == 6, "RleState is three 16-bit variables");
extern RleState rle_state;

// Starts a method-3 entry: no marker pending, no run pending. last_byte keeps
// its value, so a run before the entry's first plain byte (damaged data)
// repeats whatever the previous entry left there (0 in a fresh program).
void rle_init();

// The decode step of method 3 (see methods/decode_step.h), without a state
// argument. It keeps no position in the input between calls: the unconsumed
// rest may be presented anywhere. A run that did not fit in the room is
// finished first by the next call, also by one that brings no input.
uint8_t rle_expand(FarIn src, uint16_t* src_count, FarOut dst,
                   uint16_t* dst_count, uint16_t final);
