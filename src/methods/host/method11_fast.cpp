// The host's fast loop of method 11.
//
// Entered from method11_expand where a symbol begins (its label
// next_symbol), while at least kFastInput (16) bytes of input and more than
// kFastRoomOver (6) bytes of room are left. It takes over the call's
// working variables (Method11Regs, method11_internal.h): the input
// position, the bytes written, and the bit buffer of at most 16 bits.
//
// It assumes: the code tree is complete and host_table built from it
// (method11_build_host_tables, called when the tree has been read);
// `window` holds the 8192 bytes before this call's output; `total` is 60
// plus the bytes written by earlier calls (held at 65535); the host reads
// unaligned 8-byte words, and the output area has no bytes that another
// reader looks at beyond the ones reported as written (the loop writes up
// to 32 bytes past a match where the room allows it). Copies from window
// read up to 31 bytes beyond its end, within the record (`nodes` follows
// it), for bytes that later steps write over.
//
// The 64-bit bit buffer is refilled without a branch by one unaligned
// 8-byte load to 56 bits or more. One table lookup of 12 bits gives up to
// two literals, a match length, or a literal or two and a match length
// behind them. Entries of literals alone go a few at a time by a short
// path; an entry with a match does the same work whatever literals it has
// before it: both literal bytes are stored and the write position moves by
// their count. The next entry is looked up as soon as a match's distance is
// taken, before the refill and the copy, so that the lookups follow each
// other without waiting for either. The distance's high part and its low
// bits come from one lookup of 8 bits in host_distances, built for the
// number k of low bits (7 once the entry's output has reached 4096 bytes
// after its first 60): the loop stops short of the output position where k
// grows, and the table is built again for the new k when it comes back. A
// match is copied by 16-byte blocks, 32 bytes first: every source 16 bytes
// back or more in this call's output, or wholly in window, takes this way.
// Codes longer than the table go on bit by bit in `nodes`.
//
// It returns, leaving everything near the edges to the careful steps:
//   kFastNextSymbol  too little input or room is left, or k is about to
//                    grow: the careful steps decode the next symbol;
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
// The DOS build has its own loop (method11_fast.h), small and careful.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/cpu_features.h"
#include "methods/method11.h"
#include "methods/method11_internal.h"
#include "methods/wide_words.h"

namespace {

using State = Method11State;

// host_table, for each value of the next 12 bits:
//   bits 0..3    the bits the entry consumes (1..12); 0 marks an entry
//                that is neither literals nor a match;
//   bits 6..7    its literals' count, 0 to 2;
//   bits 8..23   the literals, the first in bits 8..15;
//   bits 24..31  its match length (3..255) after the literals, 0 for none.
// An entry marked 0 has kHostOther as its length and holds in bits 8..23
// the pair that a code longer than the table goes on from after all its 12
// bits, or kHostEnd for the end symbol and the leaves beyond the alphabet.
// So an entry below kHostMatch holds literals alone.
constexpr uint32_t kHostBitsMask = 15;
constexpr uint32_t kHostOther = 1u << 24;
constexpr uint32_t kHostMatch = 1u << 24;
constexpr uint32_t kHostEnd = 0xFFFFu;
constexpr uint32_t kHostMask = (1u << kMethod11HostBits) - 1;
constexpr uint32_t kDistanceBits = 8 + 7;  // the most a distance takes
// host_distances (built by build_distances), for each value of the next 8
// bits: the bits the distance takes (its high part's codeword length l,
// and k) in bits 0..3, l in bits 8..13, H * 2^k + 1 from bit 16.

// A match whose copy by words may write this much beyond its end is copied
// exactly when less room than this is left after it.
constexpr size_t kCopySpare = 32;

SFX_ALWAYS_INLINE uint32_t literal_count(uint32_t e) { return static_cast<uint8_t>(e) >> 6; }

// Fills host_table below the pair at `pair`, reached by the `depth` bits of
// `code`, with entries of one symbol. Every walk stops within
// kMethod11HostBits bits, so a damaged tree (even one with a cycle) costs
// at most one visit per table entry.
void fill_host_table(State* s, uint16_t pair, uint32_t depth, uint32_t code) {
  for (uint32_t b = 0; b < 2; ++b) {
    const uint16_t e = s->nodes[pair + b];
    const uint32_t c = code | (b << depth);
    const uint32_t d = depth + 1;
    if (e & kLeaf) {
      const uint32_t symbol = e & ~kLeaf;
      uint32_t v;
      if (symbol < kEndSymbol) {
        v = (1u << 6) | (symbol << 8) | d;
      } else if (symbol == kEndSymbol || symbol > kLastSymbol) {
        v = kHostOther | (kHostEnd << 8);
      } else {
        v = ((symbol - kMatchBias) << 24) | d;
      }
      for (uint32_t j = 0; j < (1u << (kMethod11HostBits - d)); ++j) s->host_table[c | (j << d)] = v;
    } else if (d == kMethod11HostBits) {
      s->host_table[c] = kHostOther | (static_cast<uint32_t>(e) << 8);
    } else {
      fill_host_table(s, e, d, c);
    }
  }
}

// host_distances for k low bits.
void build_distances(State* s, uint32_t k) {
  for (uint32_t p = 0; p < 256; ++p) {
    const uint32_t high = distance_decode_table[p];
    const uint32_t l = distance_code_lengths[high];
    s->host_distances[p] = (((high << k) + 1) << 16) | (l << 8) | (l + k);
  }
  s->host_low_bits = static_cast<uint8_t>(k);
}

// 16 bytes, all read before any is written: the same as a forward byte copy
// wherever the source lies at least 16 bytes back (or in another area).
SFX_ALWAYS_INLINE void move16(uint8_t* to, const uint8_t* from) {
  uint8_t v[16];
  memcpy(v, from, 16);
  memcpy(to, v, 16);
}

// 16 bytes as two blocks of 8, each read before it is written: the same as
// a forward byte copy wherever the source lies at least 8 bytes back.
SFX_ALWAYS_INLINE void move8x2(uint8_t* to, const uint8_t* from) {
  uint64_t v;
  memcpy(&v, from, 8);
  memcpy(to, &v, 8);
  memcpy(&v, from + 8, 8);
  memcpy(to + 8, &v, 8);
}

// Copies a match whose source lies within this call's output less than 16
// bytes back, with room for 15 bytes beyond it, by blocks. A source less
// than 8 bytes back repeats with the distance as its period; after 8 bytes
// copied one at a time, a source a whole number of periods back and at
// least 8 bytes away gives the same bytes by blocks.
[[gnu::noinline]] void copy_near(uint8_t* to, unsigned distance, unsigned length) {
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
    move8x2(to, from);
    to += 16;
    from += 16;
  } while (to < end);
}

// Copies a match whose source begins `back` bytes before the end of window
// (`written` bytes of this call's output lie between) and that the block
// copy does not take, with room for 15 bytes beyond it. By blocks as far as
// they stay inside window; a source that runs on into this call's output
// goes on there.
[[gnu::noinline]] void copy_from_window(const State* s, uint8_t* to, unsigned back,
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
  if (n < length) {
    const unsigned distance = back + written;
    if (distance < 16) {
      copy_near(to, distance, length - n);
    } else {
      uint8_t* const stop = to + (length - n);
      const uint8_t* f = to - distance;
      do {
        move16(to, f);
        to += 16;
        f += 16;
      } while (to < stop);
    }
  }
}

// A distance: its high part H (one lookup of the next 8 bits, then its
// codeword's length consumed) and its k low bits, k from the bytes written
// before the match (the call's `written` after `total`).
SFX_ALWAYS_INLINE unsigned take_distance(uint64_t& fb, uint32_t& fn, uint16_t total,
                                         size_t written) {
  const unsigned high = distance_decode_table[fb & 0xFFu];
  const unsigned l = distance_code_lengths[high];
  fb >>= l;
  fn -= l;
  const unsigned k = low_bit_count(total + static_cast<uint32_t>(written));
  const unsigned distance = (high << k) + (static_cast<unsigned>(fb) & ((1u << k) - 1u)) + 1u;
  fb >>= k;
  fn -= k;
  return distance;
}

// kSteady: k is 7, as in every call after an entry's first.
template <bool kSteady>
SFX_ALWAYS_INLINE Method11FastExit fast_loop(State* s, FarIn src, uint16_t avail, FarOut dst,
                                             uint16_t room, uint16_t total, Method11Regs* w) {
  const uint8_t* in = src + w->in;
  // The last position from which a step's two refills may read.
  const uint8_t* const in_last = src + (avail - kFastInput);
  uint8_t* const out_first = dst;
  uint8_t* out = dst + w->out;
  uint8_t* const out_end = dst + room;
  // k for the matches from here on, and the room the loop runs in: every
  // step begins with more than kFastRoomOver bytes of room, and its match
  // (behind at most 6 literals) lies before the position where k grows.
  const uint32_t n = static_cast<uint32_t>(total) + w->out;
  const uint32_t k = low_bit_count(n);
  size_t limit = room - (kFastRoomOver + 1u);
  if (k < 7) {
    const uint32_t left = (64u << k) - n;  // bytes until k grows
    if (left < 7u) return kFastNextSymbol;
    if (w->out + (left - 7u) < limit) limit = w->out + (left - 7u);
  }
  if (w->out > limit) return kFastNextSymbol;
  uint8_t* const out_limit = dst + limit;
  if (s->host_low_bits != k) build_distances(s, k);
  const uint32_t low_mask = kSteady ? 127u : (1u << k) - 1u;
  // A match that ends after this is copied exactly.
  uint8_t* const copy_limit = out_end - kCopySpare;
  // Addresses: the output's start, the window's end, and the step from a
  // source before the call's first byte to where window holds it.
  const uintptr_t first = reinterpret_cast<uintptr_t>(out_first);
  const uintptr_t window_end = reinterpret_cast<uintptr_t>(s->window + kMethod11WindowSize);
  const uintptr_t window_gap = window_end - first;
  uint64_t fb = w->bits;
  // The count of bits in fb is the low 6 bits of fn: what an entry
  // subtracts beside its bits (its literals' count in bits 6 and 7, and
  // what lies above) only changes the bits above, which are never read.
  uint32_t fn = w->nbits;
  Method11FastExit why = kFastNextSymbol;
  uint32_t e;

  // Tops fb up to 56..63 bits from `in` (8 bytes readable there). The bits
  // above the count are the start of the next byte, and a later refill puts
  // the same bits there again.
#define M11_REFILL()                        \
  do {                                      \
    fb |= load_le64(in) << (fn & 63);       \
    in += (~fn & 63) >> 3;                  \
    fn |= 56;                               \
  } while (0)

  // An entry of literals alone: both bytes stored, the position moved by
  // their count, their bits consumed, and the next entry looked up.
#define M11_LITERALS()                                   \
  do {                                                   \
    const uint16_t both = static_cast<uint16_t>(e >> 8); \
    memcpy(out, &both, 2);                               \
    out += literal_count(e);                             \
    fb >>= e & 63;                                       \
    fn -= e;                                             \
    e = s->host_table[fb & kHostMask];                    \
  } while (0)

  if (in > in_last) goto leave;
refill_and_look_up:
  M11_REFILL();
  e = s->host_table[fb & kHostMask];
  goto step;
  for (;;) {
    // in <= in_last and out <= out_limit; e is the entry of fb's low bits,
    // of which 12 or more are valid.
    M11_REFILL();
  step:
    // 56 bits or more in fb.
    if (e < kHostMatch) {
      M11_LITERALS();  // 44 bits or more left
      if (e < kHostMatch) {
        M11_LITERALS();  // 32 or more
        M11_REFILL();    // the step's second refill
        if (e < kHostMatch) {
          M11_LITERALS();
          goto next_step;
        }
      }
    }
    // 44 bits or more in fb: enough for a match's 12 + 15 and the next
    // lookup.
    if (__builtin_expect((e & kHostBitsMask) == 0, 0)) {
      if (((e >> 8) & 0xFFFFu) == kHostEnd) {
        why = kFastEnd;
        goto leave;
      }
      // A code longer than the table: walk on bit by bit, keeping enough
      // bits for a distance behind it.
      fb >>= kMethod11HostBits;
      fn -= kMethod11HostBits;
      uint16_t pair = static_cast<uint16_t>(e >> 8);
      uint16_t node;
      for (;;) {
        if ((fn & 63) <= kDistanceBits) {
          if (in > in_last) {
            w->pair = pair;
            why = kFastInWalk;
            goto leave;
          }
          M11_REFILL();
        }
        node = s->nodes[pair + static_cast<uint16_t>(fb & 1u)];
        fb >>= 1;
        --fn;
        if (node & kLeaf) break;
        pair = node;
      }
      const unsigned symbol = node & ~kLeaf;
      if (symbol < kEndSymbol) {
        *out++ = static_cast<uint8_t>(symbol);
      } else if (symbol == kEndSymbol || symbol > kLastSymbol) {
        why = kFastEnd;
        goto leave;
      } else {
        const unsigned length = symbol - kMatchBias;
        if (out + length >= out_end) {
          w->length = static_cast<uint16_t>(length);
          why = kFastMatchRoom;
          goto leave;
        }
        const size_t written = static_cast<size_t>(out - out_first);
        const unsigned distance = take_distance(fb, fn, total, written);
        out = out_first + method11_copy_match(s, out_first, static_cast<uint16_t>(written),
                                              static_cast<uint16_t>(length),
                                              static_cast<uint16_t>(distance));
      }
      if (in > in_last || out > out_limit) goto leave;
      goto refill_and_look_up;
    }
    {
      // A match, behind the literals of its entry.
      const uint16_t both = static_cast<uint16_t>(e >> 8);
      memcpy(out, &both, 2);
      out += literal_count(e);
      const uint64_t fb1 = fb >> (e & 63);
      const uint32_t fn1 = fn - e;
      const unsigned length = e >> 24;
      const uint32_t d = s->host_distances[fb1 & 0xFFu];
      const size_t distance =
          (d >> 16) + (static_cast<uint32_t>(fb1 >> ((d >> 8) & 63)) & low_mask);
      fb = fb1 >> (d & 63);
      fn = fn1 - d;
      e = s->host_table[fb & kHostMask];
      if (__builtin_expect(out + length > copy_limit, 0)) {
        // Near the room's end: copied exactly, or left to the careful room
        // check when it would leave no room over.
        if (out + length >= out_end) {
          fb = fb1;
          fn = fn1;
          w->length = static_cast<uint16_t>(length);
          why = kFastMatchRoom;
          goto leave;
        }
        out = out_first + method11_copy_match(s, out_first, static_cast<uint16_t>(out - out_first),
                                              static_cast<uint16_t>(length),
                                              static_cast<uint16_t>(distance));
        goto next_step;
      }
      // The source, in this call's output or (before its first byte) in
      // window, chosen without a branch. Blocks take it where it lies 16
      // bytes back or more, and, in window, where the match's bytes all lie
      // inside it.
      const uintptr_t at = reinterpret_cast<uintptr_t>(out);
      uintptr_t from = at - distance;
      const uintptr_t in_window = 0u - static_cast<uintptr_t>(from < first);
      from += window_gap & in_window;
      const uintptr_t last_from = (((window_end - length) ^ (at - 16)) & in_window) ^ (at - 16);
      if (__builtin_expect(from <= last_from, 1)) {
        const uint8_t* f = reinterpret_cast<const uint8_t*>(from);
        move16(out, f);
        move16(out + 16, f + 16);
        if (__builtin_expect(length > 32, 0)) {
          for (unsigned i = 32; i < length; i += 16) move16(out + i, f + i);
        }
      } else if (!in_window) {
        copy_near(out, static_cast<unsigned>(distance), length);
      } else {
        const unsigned written = static_cast<unsigned>(out - out_first);
        copy_from_window(s, out, static_cast<unsigned>(distance) - written, written, length);
      }
      out += length;
    }
  next_step:
    if (__builtin_expect(in > in_last || out > out_limit, 0)) break;
  }
leave:
#undef M11_REFILL
#undef M11_LITERALS
  // Give back the whole bytes not used, so that at most 16 bits stay in the
  // bit buffer, as the careful steps keep them. They were all taken by this
  // call: the bit buffer held at most 16 bits when the loop began.
  fn &= 63;
  while (fn > 16) {
    fn -= 8;
    --in;
  }
  w->in = static_cast<uint16_t>(in - src);
  w->out = static_cast<uint16_t>(out - out_first);
  w->bits = static_cast<uint32_t>(fb) & ((1u << fn) - 1u);
  w->nbits = static_cast<uint8_t>(fn);
  return why;
}

}  // namespace

void method11_build_host_tables(State* s) {
  fill_host_table(s, static_cast<uint16_t>(s->node_count - 2), 0, 0);
  // Entries of more than one symbol: where the bits after a literal's code
  // begin an entry of one literal, or of a match with at most one literal
  // before it, whose codes all end within the table's bits, one entry gives
  // the literal and that entry's symbols. The entry for those bits lies at
  // a smaller index (or at 0 for the entry at 0, which reads itself before
  // it changes), so going up the table finds it already joined.
  for (uint32_t i = 0; i < (1u << kMethod11HostBits); ++i) {
    const uint32_t first = s->host_table[i];
    const uint32_t l1 = first & kHostBitsMask;
    if (l1 == 0 || literal_count(first) != 1 || first >= kHostMatch) continue;
    const uint32_t next = s->host_table[i >> l1];
    const uint32_t l2 = next & kHostBitsMask;
    if (l2 == 0 || literal_count(next) > 1 || l1 + l2 > kMethod11HostBits) continue;
    s->host_table[i] = ((literal_count(next) + 1) << 6) | (first & 0xFF00u) |
                       ((next & 0xFF00u) << 8) | (next & 0xFF000000u) | (l1 + l2);
  }
  s->host_low_bits = 0xFF;
}

namespace {

// 32 bytes, all read before any is written.
SFX_ALWAYS_INLINE void move32(uint8_t* to, const uint8_t* from) {
  uint8_t v[32];
  memcpy(v, from, 32);
  memcpy(to, v, 32);
}

// A forward move of n bytes (32 or more) to `to` from `from`, where the
// source lies after the destination or in another area, by blocks of 32:
// each block is read before it is written, and the writes stay behind the
// reads that follow. The last block ends at the last byte and overlaps the
// one before it; it reads only bytes not yet written where the source lies
// 32 bytes or more ahead (or in another area).
SFX_ALWAYS_INLINE void move_blocks(uint8_t* to, const uint8_t* from, size_t n) {
  size_t i = 0;
  for (; i + 64 < n; i += 64) {
    move32(to + i, from + i);
    move32(to + i + 32, from + i + 32);
  }
  for (; i + 32 < n; i += 32) move32(to + i, from + i);
  move32(to + n - 32, from + n - 32);
}

}  // namespace

// The library's memmove and memcpy turn to the processor's string move from
// about 4 KiB on, which takes twenty times as long on some processors where
// the source and the destination are not equally aligned (as they mostly
// are not here: a call writes up to 4096 bytes, less what a match left
// over); so the suspension's moves go by blocks.
void method11_slide_window(State* s, const uint8_t* out, uint16_t p) {
  uint8_t* const w = s->window;
  if (p >= kMethod11WindowSize) {
    move_blocks(w, out + (p - kMethod11WindowSize), kMethod11WindowSize);
    return;
  }
  const size_t keep = kMethod11WindowSize - p;
  if (p < 32 || keep < 32) {
    memmove(w, w + p, keep);
    memcpy(w + keep, out, p);
    return;
  }
  move_blocks(w, w + p, keep);
  move_blocks(w + keep, out, p);
}

namespace {

// The loop for any x86-64 (or another host), and on x86-64 once more for
// processors with BMI2, whose shifts by a register count take many of the
// loop's instructions away; both for k = 7.
// An entry's first 4096 bytes (after its 60), where k grows, take the loop
// built for any k, on any processor.
[[gnu::noinline]] Method11FastExit decode_growing(State* s, FarIn src, uint16_t avail, FarOut dst,
                                                  uint16_t room, uint16_t total, Method11Regs* w) {
  return fast_loop<false>(s, src, avail, dst, room, total, w);
}

[[gnu::noinline]] Method11FastExit decode_plain(State* s, FarIn src, uint16_t avail, FarOut dst,
                                                uint16_t room, uint16_t total, Method11Regs* w) {
  return fast_loop<true>(s, src, avail, dst, room, total, w);
}

#if defined(__x86_64__)
#define SFX_M11_BMI2 1
[[gnu::target("bmi2"), gnu::noinline]] Method11FastExit decode_bmi2(State* s, FarIn src,
                                                                    uint16_t avail, FarOut dst,
                                                                    uint16_t room, uint16_t total,
                                                                    Method11Regs* w) {
  return fast_loop<true>(s, src, avail, dst, room, total, w);
}
#endif

}  // namespace

// Kept out of line from the careful steps, so that its hot values stay in
// registers.
Method11FastExit method11_decode_fast(State* s, FarIn src, uint16_t avail, FarOut dst,
                                      uint16_t room, uint16_t total, Method11Regs* w) {
  if (total < 4096) return decode_growing(s, src, avail, dst, room, total, w);
#if defined(SFX_M11_BMI2)
  if (host_cpu_features() & kCpuBmi2) return decode_bmi2(s, src, avail, dst, room, total, w);
#endif
  return decode_plain(s, src, avail, dst, room, total, w);
}
