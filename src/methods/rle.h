// Method 3: run-length expansion.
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
extern RleState rle_state;

void rle_init();
uint8_t rle_expand(FarIn src, uint16_t* src_count, FarOut dst,
                   uint16_t* dst_count, uint16_t final);
