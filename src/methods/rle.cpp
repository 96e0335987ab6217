#include "methods/rle.h"

#include "methods/rle_fast.h"
#include "methods/run_length.h"

// Program data, zero at start: no marker, no run, last_byte 0.
RleState rle_state;

void rle_init() {
  rle_state.marker_seen = 0;
  rle_state.run_count = 0;
}

uint8_t rle_expand(FarIn src, uint16_t* src_count, FarOut dst,
                   uint16_t* dst_count, uint16_t final) {
  // Load the state into locals; it is stored back only when the call
  // suspends.
  uint16_t marker_seen = rle_state.marker_seen;
  uint8_t last_byte = static_cast<uint8_t>(rle_state.last_byte);
  uint16_t run_count = rle_state.run_count;

  const uint16_t have = *src_count;
  const uint16_t room = *dst_count;
  uint16_t in = 0;
  uint16_t out = 0;

  // A run left over from the previous call comes before any further input.
  if (run_count != 0) write_run(dst, &out, room, last_byte, &run_count);
#if !defined(SFX_DOS)
  bool fast = true;
#endif

  while (out < room && in < have) {
#if !defined(SFX_DOS)
    // Far from the edges the host's fast loop takes whole stretches
    // (host/rle_fast.cpp). It stops near the end of the input or the room,
    // where the careful steps below take the rest of the call, or hands
    // back a run longer than it writes, which write_run writes here before
    // the fast loop goes on.
    if (fast && !marker_seen && run_count == 0 && have - in >= kRleFastInput &&
        room - out >= kRleFastRoom) {
      RleRegs r{in, out, last_byte, 0};
      rle_fast_expand(src, have, dst, room, &r);
      in = r.in;
      out = r.out;
      last_byte = r.last_byte;
      run_count = r.run_count;
      fast = run_count != 0;
      if (run_count != 0) {
        write_run(dst, &out, room, last_byte, &run_count);
        if (run_count != 0) break;  // the room is full
      }
      continue;
    }
#endif
    run_length_byte(src[in++], dst, &out, room, &marker_seen, &last_byte, &run_count);
  }

  *src_count = in;
  *dst_count = out;
  // A marker still waiting for its count at the end of the data is dropped.
  if (in == have && final && run_count == 0) return 1;

  rle_state.marker_seen = marker_seen;
  rle_state.last_byte = last_byte;
  rle_state.run_count = run_count;
  return 0;
}
