#include "methods/rle.h"

#include <cstring>

#include "methods/run_length.h"

// Program data, zero at start: no marker, no run, last_byte 0.
RleState rle_state;

void rle_init() {
  rle_state.marker_seen = 0;
  rle_state.run_count = 0;
}

namespace {

#if !defined(SFX_DOS)
// Copies the plain bytes at src[*in] on, up to the next marker, the end of
// the input or the end of the room, whichever comes first, in one stretch;
// the marker itself is left to the caller. Returns the bytes
// copied.
inline uint16_t copy_plain(FarIn src, uint16_t* in, uint16_t have, FarOut dst,
                           uint16_t* out, uint16_t room) {
  const uint16_t in_left = static_cast<uint16_t>(have - *in);
  const uint16_t room_left = static_cast<uint16_t>(room - *out);
  const uint16_t limit = in_left < room_left ? in_left : room_left;
  const uint8_t* from = src + *in;
  uint8_t* to = dst + *out;
  uint16_t n = 0;
#if defined(__SSE2__)
  // The stretch is looked at 16 bytes at a time, each group copied whole
  // (within the room) and compared with 16 markers at once; the mask of
  // equal bytes gives the first marker. (Most stretches are short, and a
  // library search and copy per stretch costs more than it saves.)
  typedef char Group __attribute__((vector_size(16)));
  const Group markers = Group{} + static_cast<char>(kRunMarker);
  while (limit - n >= 16) {
    Group g;
    std::memcpy(&g, from + n, 16);
    std::memcpy(to + n, &g, 16);
    const unsigned hits = static_cast<unsigned>(__builtin_ia32_pmovmskb128(g == markers));
    if (hits != 0) {
      n = static_cast<uint16_t>(n + __builtin_ctz(hits));
      goto done;
    }
    n = static_cast<uint16_t>(n + 16);
  }
#endif
  {
    // What is left (fewer than 16 bytes, or all of it without SSE2): the
    // library's search and copy.
    const void* marker = std::memchr(from + n, kRunMarker, limit - n);
    const uint16_t end = marker != nullptr
                             ? static_cast<uint16_t>(static_cast<const uint8_t*>(marker) - from)
                             : limit;
    std::memcpy(to + n, from + n, end - n);
    n = end;
  }
done:
  *in = static_cast<uint16_t>(*in + n);
  *out = static_cast<uint16_t>(*out + n);
  return n;
}

// A run of 90h bytes is stored as a row of 90h 00h pairs. Writes one 90h for
// each whole pair at src[*in] on, four pairs at a time while they last, as
// far as the input and the room go.
inline void copy_marker_pairs(FarIn src, uint16_t* in, uint16_t have, FarOut dst,
                              uint16_t* out, uint16_t room) {
  static const uint8_t kFourPairs[8] = {kRunMarker, 0, kRunMarker, 0, kRunMarker, 0, kRunMarker, 0};
  static const uint8_t kFourMarkers[4] = {kRunMarker, kRunMarker, kRunMarker, kRunMarker};
  uint16_t i = *in;
  uint16_t o = *out;
  while (have - i >= 8 && room - o >= 4 && std::memcmp(src + i, kFourPairs, 8) == 0) {
    std::memcpy(dst + o, kFourMarkers, 4);
    i = static_cast<uint16_t>(i + 8);
    o = static_cast<uint16_t>(o + 4);
  }
  while (have - i >= 2 && o < room && src[i] == kRunMarker && src[i + 1] == 0) {
    dst[o++] = kRunMarker;
    i = static_cast<uint16_t>(i + 2);
  }
  *in = i;
  *out = o;
}

// Expands, with no marker pending and no run pending, until the input or the
// room is used up or a marker is the last input byte (its count is in the
// next chunk): stretches of plain bytes in one copy, each marker taken
// together with its count. The byte-wise loop takes the same bytes the same
// way, only one by one.
inline void expand_stretches(FarIn src, uint16_t* in_pos, uint16_t have, FarOut dst,
                             uint16_t* out_pos, uint16_t room, uint8_t* last_byte,
                             uint16_t* run_count) {
  uint16_t in = *in_pos;
  uint16_t out = *out_pos;
  uint8_t last = *last_byte;
  uint16_t run = 0;
  while (in < have && out < room) {
    if (copy_plain(src, &in, have, dst, &out, room) != 0) last = dst[out - 1];
    // Stopped at the end of the input or of the room, or at a marker: one
    // whose count is in the next chunk is left to the byte-wise loop.
    if (have - in < 2 || out == room) break;
    const uint8_t count = src[in + 1];
    in = static_cast<uint16_t>(in + 2);
    if (count == 0) {
      dst[out++] = kRunMarker;
      copy_marker_pairs(src, &in, have, dst, &out, room);
    } else {
      run = static_cast<uint16_t>(count - 1);
      write_run(dst, &out, room, last, &run);
    }
  }
  *in_pos = in;
  *out_pos = out;
  *last_byte = last;
  *run_count = run;
}
#endif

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

  // A run left over from the previous call comes before any further input.
  if (run_count != 0) write_run(dst, &out, room, last_byte, &run_count);

  while (out < room && in < have) {
#if !defined(SFX_DOS)
    if (!marker_seen) {
      expand_stretches(src, &in, have, dst, &out, room, &last_byte, &run_count);
      // What is left for the byte-wise step: at most a marker as the last
      // input byte.
      if (out == room || in == have) break;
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
