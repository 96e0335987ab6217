// The host's fast loop of method 11.
//
// Entered from method11_expand where a symbol begins (its label
// next_symbol), while at least 8 bytes of input and more than kFastRoomOver
// (4) bytes of room are left. It takes over the call's working variables
// (Method11Regs, method11_internal.h): the input position, the bytes
// written, and the bit buffer of at most 16 bits.
//
// It assumes: the code tree is complete and host_table and host_distances
// built from it (method11_build_host_tables, called when the tree has been
// read); `window` holds the 8192 bytes before this call's output; `total`
// is 60 plus the bytes written by earlier calls (held at 65535); the host
// reads unaligned 8- and 16-byte words, and the output area has no bytes
// that another reader looks at beyond the ones reported as written (the
// loop writes up to 31 bytes past a match's end where the room allows it).
//
// It decodes with a 64-bit bit buffer that one unaligned 8-byte load
// refills to 56 bits or more: enough for three codes of the table
// (3 x 12 bits), or for two with a match behind them (12 bits for its
// length, 8 + 7 for its distance). So the input and the room are checked
// once per refill rather than once per symbol. Codes longer than the table
// go on bit by bit in `nodes`. Once the entry's output has reached 4096
// bytes after its first 60 (every call after its first) a distance always
// has 7 low bits, and one lookup gives its high part's length and value.
// It returns, leaving everything near the edges to the careful steps:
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
// The DOS build has its own loop (method11_fast.h), small and careful.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "methods/method11.h"
#include "methods/method11_internal.h"
#include "methods/wide_words.h"

namespace {

using State = Method11State;

// host_table: an entry holds the bits it consumes in bits 0..7 (the code
// length, the lengths of both codes of a literal pair, or kMethod11HostBits
// where the walk goes on); the literal byte or the match length (3..255) in
// bits 8..15, or the pair the walk goes on from in bits 8..17; a second
// literal in bits 16..23. kHostLiteral marks a literal, kHostSecond a
// second one after it (so that bits 30..31 hold the literals' count plus
// one), kHostOther anything that is neither a literal nor a match, with
// kHostEnd for the end symbol and the leaves beyond the alphabet.
constexpr uint32_t kHostLiteral = 0x80000000u;
constexpr uint32_t kHostSecond = 0x40000000u;
constexpr uint32_t kHostOther = 0x20000000u;
constexpr uint32_t kHostEnd = 0x10000000u;
constexpr uint32_t kHostMask = (1u << kMethod11HostBits) - 1;
constexpr uint32_t kDistanceBits = 8 + 7;  // the most a distance takes
// A match copied by 16-byte blocks may write this much beyond its end
// (rounded up); with less room it is copied exactly.
constexpr size_t kCopySpare = 32;

// Fills host_table below the pair at `pair`, reached by the `depth` bits of
// `code`. Every walk stops within kMethod11HostBits bits, so a damaged tree
// (even one with a cycle) costs at most one visit per table entry.
void fill_host_table(State* s, uint16_t pair, uint32_t depth, uint32_t code) {
  for (uint32_t b = 0; b < 2; ++b) {
    const uint16_t e = s->nodes[pair + b];
    const uint32_t c = code | (b << depth);
    const uint32_t d = depth + 1;
    if (e & kLeaf) {
      const uint32_t symbol = e & ~kLeaf;
      uint32_t v;
      if (symbol < kEndSymbol) {
        v = kHostLiteral | (symbol << 8) | d;
      } else if (symbol == kEndSymbol || symbol > kLastSymbol) {
        v = kHostOther | kHostEnd | d;
      } else {
        v = ((symbol - kMatchBias) << 8) | d;
      }
      for (uint32_t j = 0; j < (1u << (kMethod11HostBits - d)); ++j) s->host_table[c | (j << d)] = v;
    } else if (d == kMethod11HostBits) {
      s->host_table[c] = kHostOther | (static_cast<uint32_t>(e) << 8) | kMethod11HostBits;
    } else {
      fill_host_table(s, e, d, c);
    }
  }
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
SFX_ALWAYS_INLINE unsigned take_distance(const State*, uint64_t& fb, uint32_t& fn, uint16_t total,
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

// The loop. kSteady: every distance has 7 low bits (total >= 4096).
template <bool kSteady>
SFX_ALWAYS_INLINE Method11FastExit fast_loop(const State* s, FarIn src, uint16_t avail, FarOut dst,
                                             uint16_t room, uint16_t total, Method11Regs* w) {
  const uint8_t* in = src + w->in;
  const uint8_t* const in_last = src + (avail - kFastInput);  // the last refill
  uint8_t* const out_first = dst;
  uint8_t* out = dst + w->out;
  uint8_t* const out_end = dst + room;
  uint8_t* const out_limit = out_end - (kFastRoomOver + 1);  // room > kFastRoomOver
  const uint32_t* const table = s->host_table;
  // A match that ends after this is copied exactly.
  uint8_t* const copy_limit = out_end - kCopySpare;
  // Addresses: the output's start, the window's end, and the step from a
  // source before the call's first byte to where window holds it.
  const uintptr_t first = reinterpret_cast<uintptr_t>(out_first);
  const uintptr_t window_end = reinterpret_cast<uintptr_t>(s->window + kMethod11WindowSize);
  const uintptr_t window_gap = window_end - first;
  uint64_t fb = w->bits;
  // The bits in fb are the low byte: an entry's low byte is subtracted
  // with the entry, and what borrows into the bits above is never read.
  uint32_t fn = w->nbits;
  Method11FastExit why = kFastNextSymbol;

  // Tops fb up to 56..63 bits from `in` (8 bytes readable there). The bits
  // above the count are the start of the next byte, and a later refill puts
  // the same bits there again.
#define M11_REFILL()                        \
  do {                                      \
    fb |= load_le64(in) << (fn & 63);       \
    in += (~fn & 63) >> 3;                  \
    fn |= 56;                               \
  } while (0)

  // The literals of an entry: both bytes are written, the second counted
  // only when the entry holds it.
#define M11_LITERALS(e)                                   \
  do {                                                    \
    fb >>= (e) & 63;                                      \
    fn -= (e);                                            \
    const uint16_t both = static_cast<uint16_t>((e) >> 8); \
    memcpy(out, &both, 2);                                \
    out += ((e) >> 30) - 1;                               \
  } while (0)

  while (in <= in_last && out <= out_limit) {
    M11_REFILL();
    // Up to three entries of one or two literals from one refill; the
    // first that is not one leaves the group with at least 32 bits for its
    // match.
    uint32_t e = table[fb & kHostMask];
    if (e & kHostLiteral) {
      M11_LITERALS(e);
      e = table[fb & kHostMask];
      if (e & kHostLiteral) {
        M11_LITERALS(e);
        e = table[fb & kHostMask];
        if (e & kHostLiteral) {
          M11_LITERALS(e);
          continue;
        }
      }
    }
    unsigned length;
    if (__builtin_expect(!(e & kHostOther), 1)) {
      fb >>= e & 63;
      fn -= e;
      length = (e >> 8) & 0xFFu;
    } else if (e & kHostEnd) {
      why = kFastEnd;
      goto leave;
    } else {
      // A code longer than the table: walk on bit by bit, keeping enough
      // bits for a distance behind it.
      fb >>= kMethod11HostBits;
      fn -= kMethod11HostBits;
      uint16_t pair = static_cast<uint16_t>(e >> 8);
      uint16_t node;
      for (;;) {
        if ((fn & 0xFF) <= kDistanceBits) {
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
        continue;
      }
      if (symbol == kEndSymbol || symbol > kLastSymbol) {
        why = kFastEnd;
        goto leave;
      }
      length = symbol - kMatchBias;
    }
    {
      // A match: at least 15 bits are left for its distance.
      if (__builtin_expect(out + length > copy_limit, 0)) {
        // Near the room's end: copied exactly, or left to the careful room
        // check when it would leave no room over.
        if (out + length >= out_end) {
          w->length = static_cast<uint16_t>(length);
          why = kFastMatchRoom;
          goto leave;
        }
        const size_t written = static_cast<size_t>(out - out_first);
        const unsigned distance = take_distance(s, fb, fn, total, written);
        out = out_first + method11_copy_match(s, out_first, static_cast<uint16_t>(written),
                                              static_cast<uint16_t>(length),
                                              static_cast<uint16_t>(distance));
        continue;
      }
      size_t distance;
      if (kSteady) {
        // One lookup: the high part's codeword length l (bits 0..7) and
        // H * 128 + 1 (from bit 8); the 7 low bits follow the codeword.
        const uint32_t d = s->host_distances[fb & 0xFFu];
        const uint64_t rest = fb >> (d & 63);
        distance = (d >> 8) + (static_cast<uint32_t>(rest) & 127u);
        fb = rest >> 7;
        fn -= d;
        fn -= 7;
      } else {
        distance = take_distance(s, fb, fn, total, static_cast<size_t>(out - out_first));
      }
      // The source, in this call's output or (before its first byte) in
      // window. Blocks of 16 take it where it lies 16 bytes back or more,
      // and, in window, where every block read stays inside it.
      uintptr_t from = reinterpret_cast<uintptr_t>(out) - distance;
      const bool in_window = from < first;
      from += in_window ? window_gap : 0;
      const uintptr_t last_from =
          in_window ? window_end - kCopySpare - length : reinterpret_cast<uintptr_t>(out) - 16;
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
  }
leave:
#undef M11_REFILL
#undef M11_LITERALS
  // Give back the whole bytes not used, so that at most 16 bits stay in the
  // bit buffer, as the careful steps keep them. They were all taken by this
  // call: the bit buffer held at most 16 bits when the loop began.
  fn &= 0xFF;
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
  // Literal pairs: where the bits after a literal's code begin another
  // literal whose code ends within the table's bits, one entry gives both.
  // The entry for those bits lies at a smaller index, so going down the
  // table reads it before it may itself become a pair.
  for (uint32_t i = (1u << kMethod11HostBits); i-- != 0;) {
    const uint32_t first = s->host_table[i];
    if (!(first & kHostLiteral)) continue;
    const uint32_t l1 = first & 0xFFu;
    const uint32_t next = s->host_table[i >> l1];
    const uint32_t l2 = next & 0xFFu;
    if ((next & kHostLiteral) && !(next & kHostSecond) && l1 + l2 <= kMethod11HostBits)
      s->host_table[i] = kHostLiteral | kHostSecond | (((next >> 8) & 0xFFu) << 16) |
                         (first & 0xFF00u) | (l1 + l2);
  }
  for (uint32_t p = 0; p < 256; ++p) {
    const uint32_t high = distance_decode_table[p];
    const uint32_t l = distance_code_lengths[high];
    s->host_distances[p] = ((high * 128 + 1) << 8) | l;
  }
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
  for (size_t i = 0; i + 32 < n; i += 32) move32(to + i, from + i);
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
// processors with BMI2, whose shifts by a register count and bit-field
// instructions take about a fifth of the loop's instructions away.
Method11FastExit decode_plain(const State* s, FarIn src, uint16_t avail, FarOut dst, uint16_t room,
                              uint16_t total, Method11Regs* w) {
  if (total >= 4096) return fast_loop<true>(s, src, avail, dst, room, total, w);
  return fast_loop<false>(s, src, avail, dst, room, total, w);
}

#if defined(__x86_64__)
#define SFX_M11_BMI2 1
[[gnu::target("bmi2")]] Method11FastExit decode_bmi2(const State* s, FarIn src, uint16_t avail,
                                                     FarOut dst, uint16_t room, uint16_t total,
                                                     Method11Regs* w) {
  if (total >= 4096) return fast_loop<true>(s, src, avail, dst, room, total, w);
  return fast_loop<false>(s, src, avail, dst, room, total, w);
}
#endif

}  // namespace

// Kept out of line from the careful steps, so that its hot values stay in
// registers.
Method11FastExit method11_decode_fast(const State* s, FarIn src, uint16_t avail, FarOut dst,
                                      uint16_t room, uint16_t total, Method11Regs* w) {
#if defined(SFX_M11_BMI2)
  if (__builtin_cpu_supports("bmi2")) return decode_bmi2(s, src, avail, dst, room, total, w);
#endif
  return decode_plain(s, src, avail, dst, room, total, w);
}
