// The host's fast loop of method 11.
//
// Entered from method11_expand where a symbol begins (its label
// next_symbol), while at least 8 bytes of input and more than kFastRoomOver
// (4) bytes of room are left. It takes over the call's working variables
// (Method11Regs, method11_internal.h): the input position, the bytes
// written, and the bit buffer of at most 16 bits.
//
// It assumes: the code tree is complete and fast_table built from it;
// `window` holds the 8192 bytes before this call's output; `total` is 60
// plus the bytes written by earlier calls (held at 65535).
//
// It decodes with a 64-bit bit buffer that one unaligned 8-byte load refills
// to 56 bits or more. That is enough for four codes of the table (4 x 10
// bits) with a distance (8 + 7 bits) behind the last of them, so the input
// and room are checked once per refill rather than once per symbol. It
// returns, leaving everything near the edges to the careful steps:
//   kFastNextSymbol  fewer than 8 bytes of input or too little room are
//                    left: the careful steps decode the next symbol;
//   kFastInWalk      a code longer than the table ran into the input's end:
//                    the careful walk goes on from w->pair;
//   kFastMatchRoom   a match (of w->length) without room over: the careful
//                    room check takes it;
//   kFastEnd         the end symbol or a symbol beyond the alphabet.
// In every case it gives back the whole bytes it has not used (all taken by
// this call), so that at most 16 bits stay in the bit buffer, as the careful
// steps keep them, and hands back w with the input position, the bytes
// written and the bit buffer.
//
// The loop's body is method11_fast.h, which the DOS build builds too, with
// a refill a byte at a time, one literal per refill and no block copies; this
// file gives it the host's ways (HostBuild).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "methods/method11.h"
#include "methods/method11_fast.h"
#include "methods/method11_internal.h"
#include "methods/wide_words.h"

namespace {

using State = Method11State;

// 16 bytes as two blocks of 8, each read before it is written: the same as
// a forward byte copy wherever the source lies at least 8 bytes back (or in
// another area).
SFX_ALWAYS_INLINE void move16(uint8_t* to, const uint8_t* from) {
  uint64_t v;
  memcpy(&v, from, 8);
  memcpy(to, &v, 8);
  memcpy(&v, from + 8, 8);
  memcpy(to + 8, &v, 8);
}

// Copies a match whose source lies within this call's output, with room
// for 15 bytes beyond it, by blocks. A source less than 8 bytes back
// repeats with the distance as its period; after 8 bytes copied one at a
// time, a source a whole number of periods back and at least 8 bytes away
// gives the same bytes by blocks.
SFX_ALWAYS_INLINE void copy_near(uint8_t* to, unsigned distance, unsigned length) {
  // The smallest multiple of d that is 8 or more, for d = 1..7.
  static constexpr uint8_t kPeriodFor8[8] = {0, 8, 8, 9, 8, 10, 12, 14};
  uint8_t* const end = to + length;
  const uint8_t* from = to - distance;
  if (distance < 8) {
    for (unsigned i = 0; i < 8; ++i) to[i] = from[i];
    to += 8;
    from = to - kPeriodFor8[distance];
    if (to >= end) return;
  }
  do {
    move16(to, from);
    to += 16;
    from += 16;
  } while (to < end);
}

// Copies a match whose source begins `back` bytes before the end of window
// (`written` bytes of this call's output lie between), with room for 15
// bytes beyond it. By blocks as far as they stay inside window; a source
// that runs on into this call's output goes on there.
SFX_ALWAYS_INLINE void copy_from_window(const State* s, uint8_t* to, unsigned back,
                                        unsigned written, unsigned length) {
  const uint8_t* from = s->window + (kMethod11WindowSize - back);
  if (back >= length + 15) {
    uint8_t* const end = to + length;
    do {
      move16(to, from);
      to += 16;
      from += 16;
    } while (to < end);
    return;
  }
  unsigned n = back < length ? back : length;
  uint8_t* const end = to + n;
  for (unsigned blocks = n / 8; blocks != 0; --blocks) {
    uint64_t v;
    memcpy(&v, from, 8);
    memcpy(to, &v, 8);
    to += 8;
    from += 8;
  }
  while (to < end) *to++ = *from++;
  if (n < length) copy_near(to, back + written, length - n);
}

// How the host builds the loop of method11_fast.h: the bit buffer refilled
// by one unaligned 8-byte load to 56 bits or more, enough for four codes of
// the table (4 x 10 bits) with a distance (8 + 7 bits) behind the last, and
// matches copied by blocks.
struct HostBuild {
  using Pos = const uint8_t*;
  static constexpr unsigned kLiterals = 4;
  static constexpr bool kWalkRefills = true;
  static constexpr bool kBlockCopies = true;
  static Pos at(FarIn src, uint16_t offset) { return src + offset; }
  static uint16_t offset(FarIn src, Pos in) { return static_cast<uint16_t>(in - src); }
  // Tops the bit buffer up to 56..63 bits with the bytes at `in` (8 of them
  // readable). The bits above the count are the start of the next byte, and
  // a later refill puts the same bits there again.
  SFX_ALWAYS_INLINE static void refill(uint64_t& fb, uint8_t& fn, FarIn, Pos& in) {
    fb |= load_le64(in) << fn;
    in += (63u - fn) >> 3;
    fn |= 56;
  }
  // A match with 15 bytes of room to spare, within this call's output or
  // from the window.
  SFX_ALWAYS_INLINE static void copy(const State* s, uint8_t* out, unsigned distance,
                                     unsigned written, unsigned length) {
    if (distance <= written) {
      copy_near(out, distance, length);
    } else {
      copy_from_window(s, out, distance - written, written, length);
    }
  }
};

}  // namespace

// Kept out of line from the careful steps, so that its hot values stay in
// registers.
Method11FastExit method11_decode_fast(const State* s, FarIn src, uint16_t avail, FarOut dst,
                                      uint16_t room, uint16_t total, Method11Regs* w) {
  return method11_fast_loop<HostBuild>(s, src, avail, dst, room, total, w);
}
