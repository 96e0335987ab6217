// The fast loop of method 11: one loop body, built twice. The host build
// (host/method11_fast.cpp) and the DOS build (method11.cpp) each give it a
// Build that says how the bit buffer is refilled, how many literals one
// refill serves, and whether matches are copied by blocks; the rest (the
// fast table, the long codes, the distances, the exits) is this text in
// both. The contract it keeps is written at the top of
// host/method11_fast.cpp.
//
// A Build provides:
//   Pos                 the input position: a pointer into the input, or an
//                       offset from src;
//   at(src, offset)     the position of an offset, offset(src, pos) back;
//   refill(fb, fn, src, pos)  tops the bit buffer fb (fn bits) up to more
//                       than 56 bits from pos on, 8 bytes of which are there;
//   kLiterals           literals taken per refill, 1 or 4;
//   kWalkRefills        a long code refills within the walk while input
//                       allows, rather than leaving the walk to the careful
//                       steps;
//   kBlockCopies        matches are copied by blocks where the room has 16
//                       bytes to spare, with copy(...) for them; a match
//                       without room over goes to the careful room check.
//                       Without it the room the loop runs in takes every
//                       match whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "methods/inline_hints.h"
#include "methods/method11.h"
#include "methods/method11_internal.h"
#include "platform/far_area.h"

// One literal whose code the table holds; false (with its entry in `t`)
// for anything else.
SFX_ALWAYS_INLINE bool take_literal(const Method11State SFX_FAR_STATE* s, uint64_t& fb,
                                    uint8_t& fn, FarOut& out, uint32_t& t) {
  t = s->fast_table[fb & kFastMask];
  if (t & kFastOther) return false;
  fb >>= t & 0xFFu;
  fn = static_cast<uint8_t>(fn - t);  // the code length is the entry's low byte
  *out++ = static_cast<uint8_t>(t >> 8);
  return true;
}

template <class Build>
SFX_ALWAYS_INLINE Method11FastExit method11_fast_loop(const Method11State SFX_FAR_STATE* s,
                                                      FarIn src, uint16_t avail, FarOut dst,
                                                      uint16_t room, uint16_t total,
                                                      Method11Regs* w) {
  using Pos = typename Build::Pos;
  Pos in = Build::at(src, w->in);
  const Pos in_last = Build::at(src, static_cast<uint16_t>(avail - kFastInput));  // the last refill
  const FarOut out_first = dst;
  FarOut out = dst + w->out;
  const FarOut out_end = dst + room;
  const FarOut out_limit = out_end - (kFastRoomOver + 1);  // room > kFastRoomOver
  // From this many bytes written by the call on, matches have 7 low bits.
  const size_t all_low_bits = total >= 4096 ? 0 : 4096u - total;
  uint64_t fb = w->bits;
  uint8_t fn = w->nbits;  // bits in fb
  Method11FastExit why = kFastNextSymbol;
  uint32_t t;

  while (in <= in_last && out <= out_limit) {
    Build::refill(fb, fn, src, in);
    // Up to kLiterals literals from one refill; anything else ends the group.
    if (!take_literal(s, fb, fn, out, t)) goto other;
    if (Build::kLiterals > 1) {
      if (!take_literal(s, fb, fn, out, t)) goto other;
      if (!take_literal(s, fb, fn, out, t)) goto other;
      if (!take_literal(s, fb, fn, out, t)) goto other;
    }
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
          if (!Build::kWalkRefills || in > in_last) {
            w->pair = pair;
            why = kFastInWalk;
            goto leave;
          }
          Build::refill(fb, fn, src, in);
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
      bool spare = Build::kBlockCopies && room_left >= length + 16;  // room for a copy by blocks
      if (Build::kBlockCopies && !spare && room_left <= length) {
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
                                              static_cast<uint16_t>(length),
                                              static_cast<uint16_t>(distance));
      } else {
        if constexpr (Build::kBlockCopies) {
          Build::copy(s, out, distance, static_cast<unsigned>(written), length);
          out += length;
        }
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
  w->in = Build::offset(src, in);
  w->out = static_cast<uint16_t>(out - out_first);
  w->bits = static_cast<uint32_t>(fb) & ((1u << fn) - 1u);
  w->nbits = fn;
  return why;
}
