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
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "methods/method11.h"
#include "methods/method11_internal.h"
#include "methods/wide_words.h"

namespace {

using State = Method11State;

// Tops the bit buffer up to 56..63 bits with the bytes at `in` (8 of them
// readable). The bits above the count are the start of the next byte, and a
// later refill puts the same bits there again.
SFX_ALWAYS_INLINE void refill(uint64_t& fb, uint8_t& fn, const uint8_t*& in) {
  fb |= load_le64(in) << fn;
  in += (63u - fn) >> 3;
  fn |= 56;
}

// One literal whose code the table holds; false (with its entry in `t`)
// for anything else.
SFX_ALWAYS_INLINE bool take_literal(const State* s, uint64_t& fb, uint8_t& fn, uint8_t*& out,
                                    uint32_t& t) {
  t = s->fast_table[fb & kFastMask];
  if (t & kFastOther) return false;
  fb >>= t & 0xFFu;
  fn = static_cast<uint8_t>(fn - t);  // the code length is the entry's low byte
  *out++ = static_cast<uint8_t>(t >> 8);
  return true;
}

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

}  // namespace

// Kept out of line from the careful steps, so that its hot values stay in
// registers.
Method11FastExit method11_decode_fast(const State* s, FarIn src, uint16_t avail, FarOut dst,
                                      uint16_t room, uint16_t total, Method11Regs* w) {
  const uint8_t* in = src + w->in;
  const uint8_t* const in_last = src + avail - 8;  // the last refill position
  uint8_t* const out_first = dst;
  uint8_t* out = dst + w->out;
  uint8_t* const out_end = dst + room;
  uint8_t* const out_limit = out_end - (kFastRoomOver + 1);  // room > kFastRoomOver
  // From this many bytes written by the call on, matches have 7 low bits.
  const size_t all_low_bits = total >= 4096 ? 0 : 4096u - total;
  uint64_t fb = w->bits;
  uint8_t fn = w->nbits;  // bits in fb
  Method11FastExit why = kFastNextSymbol;
  uint32_t t;

  while (in <= in_last && out <= out_limit) {
    refill(fb, fn, in);
    // Up to four literals from one refill; anything else ends the group.
    if (!take_literal(s, fb, fn, out, t)) goto other;
    if (!take_literal(s, fb, fn, out, t)) goto other;
    if (!take_literal(s, fb, fn, out, t)) goto other;
    if (!take_literal(s, fb, fn, out, t)) goto other;
    continue;
  other:
    unsigned symbol;
    if (!(t & (kFastPair | kFastEndLeaf))) {
      // A match whose code the table holds.
      fb >>= t & 0xFFu;
      fn = static_cast<uint8_t>(fn - t);
      symbol = (t >> 8) & 0xFFFFu;
    } else if (t & kFastEndLeaf) {
      why = kFastEnd;
      goto leave;
    } else {
      // A code longer than the table: walk on bit by bit, keeping enough
      // bits for a distance behind it.
      fb >>= kMethod11FastBits;
      fn = static_cast<uint8_t>(fn - kMethod11FastBits);
      uint16_t pair = static_cast<uint16_t>(t);
      for (;;) {
        if (fn <= kDistanceBits) {
          if (in > in_last) {
            w->pair = pair;
            why = kFastInWalk;
            goto leave;
          }
          refill(fb, fn, in);
        }
        uint16_t e = s->nodes[pair + static_cast<uint16_t>(fb & 1u)];
        fb >>= 1;
        --fn;
        if (e & kLeaf) {
          symbol = e & ~kLeaf;
          break;
        }
        pair = e;
      }
      if (symbol < kEndSymbol) {
        *out++ = static_cast<uint8_t>(symbol);
        continue;
      }
      if (symbol == kEndSymbol || symbol > kLastSymbol) {
        why = kFastEnd;
        goto leave;
      }
    }
    {
      // A match: at least 15 bits are left for its distance.
      unsigned length = symbol - kMatchBias;
      size_t room_left = static_cast<size_t>(out_end - out);
      bool spare = room_left >= length + 16;  // room for a copy by blocks
      if (!spare && room_left <= length) {
        w->length = static_cast<uint16_t>(length);
        why = kFastMatchRoom;
        goto leave;
      }
      unsigned high = distance_decode_table[fb & 0xFFu];
      unsigned l = distance_code_lengths[high];
      fb >>= l;
      fn = static_cast<uint8_t>(fn - l);
      size_t written = static_cast<size_t>(out - out_first);
      unsigned distance;
      if (written >= all_low_bits) {
        distance = (high << 7) + (static_cast<unsigned>(fb) & 127u) + 1u;
        fb >>= 7;
        fn = static_cast<uint8_t>(fn - 7);
      } else {
        unsigned k = low_bit_count(total + static_cast<uint32_t>(written));
        distance = (high << k) + (static_cast<unsigned>(fb) & ((1u << k) - 1u)) + 1u;
        fb >>= k;
        fn = static_cast<uint8_t>(fn - k);
      }
      if (!spare) {
        out = out_first + method11_copy_match(s, out_first, static_cast<uint16_t>(written),
                                     static_cast<uint16_t>(length), static_cast<uint16_t>(distance));
      } else {
        if (distance <= written) {
          copy_near(out, distance, length);
        } else {
          copy_from_window(s, out, distance - static_cast<unsigned>(written),
                           static_cast<unsigned>(written), length);
        }
        out += length;
      }
    }
  }
leave:
  // Give back the whole bytes not used, so that at most 16 bits stay in the
  // bit buffer, as the careful steps keep them. They were all taken by this
  // call: the bit buffer held at most 16 bits when the loop began.
  while (fn > 16) {
    fn = static_cast<uint8_t>(fn - 8);
    --in;
  }
  w->in = static_cast<uint16_t>(in - src);
  w->out = static_cast<uint16_t>(out - out_first);
  w->bits = static_cast<uint32_t>(fb) & ((1u << fn) - 1u);
  w->nbits = fn;
  return why;
}
