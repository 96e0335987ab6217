#include "methods/rle.h"

// Program data, zero at start: no marker, no run, last_byte 0.
RleState rle_state;

void rle_init() {
  rle_state.marker_seen = 0;
  rle_state.run_count = 0;
}

namespace {

// Writes copies of `byte` while `*run` and the room last; what does not fit
// stays in `*run` for the next call.
inline void write_run(FarOut dst, uint16_t* out, uint16_t room, uint8_t byte,
                      uint16_t* run) {
  uint16_t n = *run;
  const uint16_t space = static_cast<uint16_t>(room - *out);
  if (n > space) n = space;
  uint16_t o = *out;
  for (uint16_t i = 0; i < n; ++i) dst[o + i] = byte;
  *out = static_cast<uint16_t>(o + n);
  *run = static_cast<uint16_t>(*run - n);
}

}  // namespace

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

  // A run left over from the previous call comes before any new input.
  if (run_count != 0) write_run(dst, &out, room, last_byte, &run_count);

  while (out < room && in < have) {
    const uint8_t b = src[in++];
    if (marker_seen) {
      // The byte after a marker is its count.
      marker_seen = 0;
      if (b == 0) {
        dst[out++] = kRunMarker;
      } else {
        run_count = static_cast<uint16_t>(b - 1);
        write_run(dst, &out, room, last_byte, &run_count);
      }
    } else if (b == kRunMarker) {
      marker_seen = 1;
    } else {
      last_byte = b;
      dst[out++] = b;
    }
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
