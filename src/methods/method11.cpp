#include "methods/method11.h"

#include <cstring>

// The fixed distance code. The codewords are those of the canonical prefix
// code for the lengths below (3 bits for H = 0, 4 for 1..3, 5 for 4..11,
// 6 for 12..23, 7 for 24..47, 8 for 48..63), each sent with its most
// significant bit first; within one length the values H in increasing order
// take the codewords in increasing order of their bit-reversed value (the
// value of the peeked byte's low bits). A codeword of length l fills
// 2^(8 - l) entries of the decode table. The tables are written out once;
// a test derives them from that rule.
const uint8_t distance_code_lengths[64] = {
    3, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

const uint8_t distance_decode_table[256] = {
    0,  4,  1, 24,  2, 12,  5, 25,  0, 13,  6, 26,  3, 14,  7, 48,
    0,  8,  1, 27,  2, 15,  9, 28,  0, 16, 10, 29,  3, 17, 11, 49,
    0,  4,  1, 30,  2, 18,  5, 31,  0, 19,  6, 32,  3, 20,  7, 50,
    0,  8,  1, 33,  2, 21,  9, 34,  0, 22, 10, 35,  3, 23, 11, 51,
    0,  4,  1, 36,  2, 12,  5, 37,  0, 13,  6, 38,  3, 14,  7, 52,
    0,  8,  1, 39,  2, 15,  9, 40,  0, 16, 10, 41,  3, 17, 11, 53,
    0,  4,  1, 42,  2, 18,  5, 43,  0, 19,  6, 44,  3, 20,  7, 54,
    0,  8,  1, 45,  2, 21,  9, 46,  0, 22, 10, 47,  3, 23, 11, 55,
    0,  4,  1, 24,  2, 12,  5, 25,  0, 13,  6, 26,  3, 14,  7, 56,
    0,  8,  1, 27,  2, 15,  9, 28,  0, 16, 10, 29,  3, 17, 11, 57,
    0,  4,  1, 30,  2, 18,  5, 31,  0, 19,  6, 32,  3, 20,  7, 58,
    0,  8,  1, 33,  2, 21,  9, 34,  0, 22, 10, 35,  3, 23, 11, 59,
    0,  4,  1, 36,  2, 12,  5, 37,  0, 13,  6, 38,  3, 14,  7, 60,
    0,  8,  1, 39,  2, 15,  9, 40,  0, 16, 10, 41,  3, 17, 11, 61,
    0,  4,  1, 42,  2, 18,  5, 43,  0, 19,  6, 44,  3, 20,  7, 62,
    0,  8,  1, 45,  2, 21,  9, 46,  0, 22, 10, 47,  3, 23, 11, 63,
};

namespace {

using State = Method11State SFX_FAR_STATE;

constexpr uint8_t kBlank = 0x20;          // the output before an entry's first byte
constexpr uint16_t kLeaf = 0x8000;        // top bit of a node entry: a leaf
constexpr uint16_t kEndSymbol = 256;
constexpr uint16_t kLastSymbol = 509;     // match of length 255
constexpr uint16_t kMatchBias = 254;      // length = symbol - 254
constexpr uint16_t kMaxWidth = 16;        // widest node value
constexpr uint16_t kTotalLimit = 0xFFFF;  // output_total saturates here
// A node entry that cannot be followed: a reference whose pair would run past
// the table's used entries, or a leaf beyond the alphabet. Kept as a leaf of
// a symbol above kLastSymbol, so that the walk never leaves the used entries
// and the symbol dispatch ends the entry when it meets it.
constexpr uint16_t kBrokenNode = 0xFFFF;

// fast_table: an entry for a code of at most kMethod11FastBits bits holds
// the code length in bits 0..7 and the symbol above it; an entry for a
// longer code holds the pair start that the walk reaches after all the
// table's bits, with kFastPair set. kFastOther marks every entry that is not
// the leaf of a literal, kFastEndLeaf the leaves that end the entry.
constexpr uint32_t kFastOther = 0x80000000u;
constexpr uint32_t kFastPair = 0x40000000u;
constexpr uint32_t kFastEndLeaf = 0x20000000u;  // the end symbol or one beyond the alphabet
constexpr uint16_t kFastMask = (1u << kMethod11FastBits) - 1;
constexpr uint8_t kDistanceBits = 8 + 7;  // the most a distance takes
// The fast loop runs while 8 bytes are left for a refill of its bit buffer.
constexpr uint16_t kFastInput = 8;
#if defined(SFX_DOS)
// A refill gives 57 bits or more, enough for a code of up to 42 bits and a
// distance (8 + 7 bits); the room takes the longest match with room over,
// and also the 256 bytes at most that a copy of it by 8-byte blocks writes.
constexpr uint16_t kFastRoom = 256;
#else
// More room than the literals that one refill can give (a match checks its
// own room).
constexpr uint16_t kFastLiterals = 4;
#endif

// The node value v of a tree with N entries, as the table keeps it: a
// reference v < N names the pair v, v + 1; v >= N is the leaf of v - N.
uint16_t node_entry(uint32_t v, uint16_t n) {
  if (v < n) return v + 1u < n ? static_cast<uint16_t>(v) : kBrokenNode;
  uint32_t symbol = v - n;
  return symbol <= kLastSymbol ? static_cast<uint16_t>(kLeaf | symbol) : kBrokenNode;
}

// Low bits of a distance: k = 7 once n reaches 8192, else the smallest k with
// n < 64 * 2^k, where n is 60 plus the bytes written before the match (not
// cut to 16 bits).
uint8_t low_bit_count(uint32_t n) {
  if (n >= kMethod11WindowSize) return 7;
  uint8_t k = 0;
  while (n >= (64u << k)) ++k;
  return k;
}

#define SFX_ALWAYS_INLINE inline __attribute__((always_inline))

// Areas that are plain byte pointers (on a host, all of them) can be moved
// with memcpy; far areas of other kinds are moved byte by byte.
template <class A, class B>
struct SameType {
  static constexpr bool value = false;
};
template <class A>
struct SameType<A, A> {
  static constexpr bool value = true;
};
template <class P>
constexpr bool near_bytes() {
  return SameType<P, uint8_t*>::value || SameType<P, const uint8_t*>::value;
}

// Eight bytes at a time: all eight are read before any is written, so a
// copy by blocks equals a forward byte copy wherever the source lies at
// least eight bytes before the destination (or in another area). Used on
// plain byte pointers only; far areas are copied byte by byte, which keeps
// the DOS code small.
template <class To, class From>
SFX_ALWAYS_INLINE void move8(To to, uint16_t t, From from, uint16_t f) {
  if constexpr (near_bytes<To>() && near_bytes<From>()) {
    uint64_t v;
    memcpy(&v, from + f, 8);
    memcpy(to + t, &v, 8);
  } else {
    uint8_t b0 = from[f], b1 = from[f + 1], b2 = from[f + 2], b3 = from[f + 3];
    uint8_t b4 = from[f + 4], b5 = from[f + 5], b6 = from[f + 6], b7 = from[f + 7];
    to[t] = b0;
    to[t + 1] = b1;
    to[t + 2] = b2;
    to[t + 3] = b3;
    to[t + 4] = b4;
    to[t + 5] = b5;
    to[t + 6] = b6;
    to[t + 7] = b7;
  }
}

// Forward copy of n bytes within or between areas (the source not after
// the destination within one area, `gap` bytes before it).
template <class To, class From>
SFX_ALWAYS_INLINE void move_forward(To to, uint16_t t, From from, uint16_t f, uint16_t n,
                                    uint16_t gap) {
  if (near_bytes<To>() && near_bytes<From>() && gap >= 8) {
    for (; n >= 8; n = static_cast<uint16_t>(n - 8), t = static_cast<uint16_t>(t + 8),
                   f = static_cast<uint16_t>(f + 8))
      move8(to, t, from, f);
  }
  for (uint16_t i = 0; i < n; ++i) to[t + i] = from[f + i];
}

// Appends the p bytes written by this call to `window`, dropping the oldest.
void slide_window(State* s, FarOut dst, uint16_t p) {
  if (p == 0) return;
#if !defined(SFX_DOS)
  // Plain byte areas: the library's block moves.
  if (p >= kMethod11WindowSize) {
    memcpy(s->window, dst + (p - kMethod11WindowSize), kMethod11WindowSize);
  } else {
    memmove(s->window, s->window + p, kMethod11WindowSize - p);
    memcpy(s->window + (kMethod11WindowSize - p), dst, p);
  }
#else
  if (p >= kMethod11WindowSize) {
    move_forward(s->window, 0, dst, static_cast<uint16_t>(p - kMethod11WindowSize),
                 kMethod11WindowSize, kMethod11WindowSize);
    return;
  }
  uint16_t keep = static_cast<uint16_t>(kMethod11WindowSize - p);
  move_forward(s->window, 0, s->window, p, keep, p);
  move_forward(s->window, keep, dst, 0, p, kMethod11WindowSize);
#endif
}

// Copies a match: `length` bytes from `distance` back in the sequence that
// `window` followed by this call's output forms. The copy runs forward, so a
// distance shorter than the length repeats the bytes it has just written.
// The caller has checked the room; returns the write position reached.
uint16_t copy_match(const State* s, FarOut dst, uint16_t out, uint16_t length,
                    uint16_t distance) {
  uint16_t from;
  if (distance > out) {
    // The source begins in window, and may run on into this call's output.
    uint16_t back = static_cast<uint16_t>(distance - out);
    uint16_t w = static_cast<uint16_t>(kMethod11WindowSize - back);
    uint16_t n = back < length ? back : length;
    move_forward(dst, out, s->window, w, n, kMethod11WindowSize);
    out = static_cast<uint16_t>(out + n);
    length = static_cast<uint16_t>(length - n);
    from = 0;
  } else {
    from = static_cast<uint16_t>(out - distance);
  }
  move_forward(dst, out, dst, from, length, distance);
  return static_cast<uint16_t>(out + length);
}

// Fills fast_table below the pair at `pair`, reached by the `depth` bits of
// `code`. Every walk stops within kMethod11FastBits bits, so a damaged tree
// (even one with a cycle) costs at most one visit per table entry.
void fill_fast_table(State* s, uint16_t pair, uint8_t depth, uint16_t code) {
  for (uint16_t b = 0; b < 2; ++b) {
    uint16_t e = s->nodes[pair + b];
    uint16_t c = static_cast<uint16_t>(code | (b << depth));
    uint8_t d = static_cast<uint8_t>(depth + 1);
    if (e & kLeaf) {
      uint16_t symbol = static_cast<uint16_t>(e & ~kLeaf);
      uint32_t v = (static_cast<uint32_t>(symbol) << 8) | d;
      if (symbol >= kEndSymbol) v |= kFastOther;
      if (symbol == kEndSymbol || symbol > kLastSymbol) v |= kFastEndLeaf;
      for (uint16_t j = 0; j < (1u << (kMethod11FastBits - d)); ++j)
        s->fast_table[c | (j << d)] = v;
    } else if (d == kMethod11FastBits) {
      s->fast_table[c] = kFastOther | kFastPair | e;
    } else {
      fill_fast_table(s, e, d, c);
    }
  }
}

#if !defined(SFX_DOS)
// ---- The fast loop of the host build (all areas are plain byte pointers).
//
// It decodes while at least 8 input bytes and more than kFastLiterals bytes
// of room are left, with a 64-bit bit buffer that one unaligned 8-byte load
// refills to 56 bits or more. That is enough for four codes of the table
// (4 x 10 bits) with a distance (8 + 7 bits) behind the last of them, so the
// input and room are checked once per refill rather than once per symbol. It
// leaves everything near the edges to the careful steps: a code it cannot
// finish for want of input, a match that does not leave room over, the end.

// The locals of method11_expand that the fast loop takes over and hands back.
struct FastRun {
  const uint8_t* src;
  uint16_t avail;
  uint16_t in;
  uint8_t* dst;
  uint16_t room;
  uint16_t out;
  uint16_t total;  // T
  uint32_t bits;   // at most 16 bits on the way in and out
  uint8_t nbits;
  uint16_t pair;    // kFastInWalk: the pair the walk goes on from
  uint16_t length;  // kFastMatchRoom: the length of the match
};

// Where the careful steps go on after the fast loop.
enum FastExit : uint8_t {
  kFastNextSymbol,  // input or room is short: decode the next symbol
  kFastInWalk,      // a long code ran into the input's end: walk on from `pair`
  kFastMatchRoom,   // a match without room over: its room check
  kFastEnd,         // the end symbol, or a symbol beyond the alphabet
};

SFX_ALWAYS_INLINE uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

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

// Kept out of line, so that its hot values stay in registers.
__attribute__((noinline)) FastExit decode_fast(const State* s, FastRun& r) {
  const uint8_t* in = r.src + r.in;
  const uint8_t* const in_last = r.src + r.avail - 8;  // the last refill position
  uint8_t* const out_first = r.dst;
  uint8_t* out = r.dst + r.out;
  uint8_t* const out_end = r.dst + r.room;
  uint8_t* const out_limit = out_end - (kFastLiterals + 1);  // room > kFastLiterals
  // From this many bytes written by the call on, matches have 7 low bits.
  const size_t all_low_bits = r.total >= 4096 ? 0 : 4096u - r.total;
  uint64_t fb = r.bits;
  uint8_t fn = r.nbits;  // bits in fb
  FastExit why = kFastNextSymbol;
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
            r.pair = pair;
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
        r.length = static_cast<uint16_t>(length);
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
        unsigned k = low_bit_count(r.total + static_cast<uint32_t>(written));
        distance = (high << k) + (static_cast<unsigned>(fb) & ((1u << k) - 1u)) + 1u;
        fb >>= k;
        fn = static_cast<uint8_t>(fn - k);
      }
      if (!spare) {
        out = out_first + copy_match(s, out_first, static_cast<uint16_t>(written),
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
  r.in = static_cast<uint16_t>(in - r.src);
  r.out = static_cast<uint16_t>(out - out_first);
  r.bits = static_cast<uint32_t>(fb) & ((1u << fn) - 1u);
  r.nbits = fn;
  return why;
}
#endif

}  // namespace

void method11_init(FarState state) {
  State* s = state_as<Method11State>(state);
  s->phase = kTakeLowByteOfN;
  s->bit_count = 0;
  s->resume_b = 0;
  s->node_count = 0;
  s->output_total = kMethod11OutputBase;
}

uint8_t method11_expand(FarIn src, uint16_t* src_count, FarOut dst, uint16_t* dst_count,
                        FarState state, uint16_t final) {
  State* s = state_as<Method11State>(state);
  const uint16_t avail = *src_count;
  const uint16_t room = *dst_count;
  const uint16_t total = s->output_total;  // T: output of the earlier calls, + 60
  uint16_t in = 0;    // bytes consumed
  uint16_t out = 0;   // bytes written
  uint8_t phase = s->phase;
  uint16_t node_count = s->node_count;
  // Symbol decoding: unused input bits, the next in bit 0; never more than
  // 16, and never a bit that did not come from the input.
  uint32_t bits = s->bit_buffer;
  uint8_t nbits = s->bit_count;
  // Reading node values: bits of the held-over bytes and the chunk.
  uint32_t acc = 0;
  uint8_t acc_bits = 0;
  uint16_t width = 0;
  uint16_t values_left = 0;
  uint16_t pair = 0;
  uint16_t length = 0;
  uint16_t high = 0;
  uint8_t k = 0;
  uint16_t entry = 0;
  uint16_t symbol = 0;

  switch (phase) {
    case kTakeLowByteOfN: goto take_low_byte_of_n;
    case kTakeHighByteOfN: goto take_high_byte_of_n;
    case kTakeWidth: goto take_width;
    case kReadNodeValues: {
      // Held-over bytes first, then the fresh chunk, as one stream.
      uint8_t held = static_cast<uint8_t>(s->resume_a & 0xFF);
      width = static_cast<uint16_t>(s->resume_a >> 8);
      values_left = s->resume_b;
      acc = static_cast<uint32_t>(s->bit_buffer) >> nbits;
      acc_bits = static_cast<uint8_t>(held * 8 - nbits);
      goto read_node_values;
    }
    case kContinueTreeWalk:
      if (room == 0) goto suspend_unchanged;
      pair = s->resume_a;
      goto walk;
    case kDecodeNextSymbol:
      if (room == 0) goto suspend_unchanged;
      goto next_symbol;
    case kCheckRoomForMatch:
      length = s->resume_a;
      goto check_room;
    case kReadDistanceHigh:
      // A match whose length came in an earlier call: the room check passes
      // for any room of 256 or more, and sends a smaller one to phase 6.
      length = s->resume_a;
      goto check_room;
    case kReadDistanceLow:
      high = s->resume_a;
      length = static_cast<uint16_t>(s->resume_b & 0xFF);
      k = static_cast<uint8_t>(s->resume_b >> 8);
      // The length was checked against an earlier call's room; every call
      // offers at least 256 bytes. A caller that offers less than the length
      // gets the entry ended rather than a write past its room.
      if (room < length) goto complete;
      goto read_distance_low;
    default:
      goto complete;
  }

  // ---- The header: N, low byte first, then W.
take_low_byte_of_n:
  if (in == avail) {
    if (final) goto complete;
    phase = kTakeLowByteOfN;
    goto suspend;
  }
  s->resume_b = src[in++];
take_high_byte_of_n:
  if (in == avail) {
    if (final) goto complete;
    phase = kTakeHighByteOfN;
    goto suspend;
  }
  node_count = static_cast<uint16_t>(s->resume_b | (src[in++] << 8));
  s->node_count = node_count;
  s->resume_b = node_count;
  // A tree needs a root pair and must fit the table.
  if (node_count < 2 || node_count > kMethod11MaxNodes) goto complete;
take_width:
  if (in == avail) {
    if (final) goto complete;
    phase = kTakeWidth;
    goto suspend;
  }
  width = src[in++];
  if (width == 0 || width > kMaxWidth) goto complete;
  values_left = node_count;
  acc = 0;
  acc_bits = 0;

  // ---- The node values, W bits each, least significant bit first.
read_node_values:
  while (values_left != 0) {
    while (acc_bits < width) {
      if (in == avail) goto node_values_short;
      acc |= static_cast<uint32_t>(src[in++]) << acc_bits;
      acc_bits = static_cast<uint8_t>(acc_bits + 8);
    }
    uint32_t v = acc & ((1u << width) - 1u);
    acc >>= width;
    acc_bits = static_cast<uint8_t>(acc_bits - width);
    s->nodes[node_count - values_left] = node_entry(v, node_count);
    --values_left;
  }
  // The tree is complete: the entry's output starts after 8192 blanks, and
  // the symbol stream at the bit after the last node value.
  for (uint16_t i = 0; i < kMethod11WindowSize; ++i) s->window[i] = kBlank;
  fill_fast_table(s, static_cast<uint16_t>(node_count - 2), 0, 0);
  bits = acc;
  nbits = acc_bits;
  if (nbits == 0 && in < avail) {
    bits = src[in++];
    nbits = 8;
  }
  if (room == 0) {
    phase = kDecodeNextSymbol;
    goto suspend;
  }
  goto next_symbol;

node_values_short:
  // Fewer than W bits left: keep the bytes that still hold unread bits (at
  // most two, since W <= 16) and the bit position in the first of them.
  if (final) goto complete;
  {
    uint8_t held = static_cast<uint8_t>((acc_bits + 7) / 8);
    uint8_t position = static_cast<uint8_t>(held * 8 - acc_bits);
    s->bit_buffer = static_cast<uint16_t>(acc << position);
    s->bit_count = position;
    s->resume_a = static_cast<uint16_t>(held | (width << 8));
    s->resume_b = values_left;
    s->phase = kReadNodeValues;
  }
  goto finish_suspend;

  // ---- Symbols. A symbol is begun only while room is left.
next_symbol:
#if !defined(SFX_DOS)
  if (avail - in >= kFastInput && room - out > kFastLiterals) {
    FastRun r;
    r.src = src;
    r.avail = avail;
    r.in = in;
    r.dst = dst;
    r.room = room;
    r.out = out;
    r.total = total;
    r.bits = bits;
    r.nbits = nbits;
    FastExit why = decode_fast(s, r);
    in = r.in;
    out = r.out;
    bits = r.bits;
    nbits = r.nbits;
    switch (why) {
      case kFastInWalk:
        pair = r.pair;
        goto walk;
      case kFastMatchRoom:
        length = r.length;
        goto check_room;
      case kFastEnd:
        goto complete;
      case kFastNextSymbol:
        goto careful_symbol;
    }
  }
#else
  if (avail - in >= kFastInput && room - out >= kFastRoom) {
    // The fast loop: the same decoding with a wide bit buffer and the table,
    // while input and room are plentiful. On leaving it gives back the whole
    // bytes it has not used (all taken by this call), so that at most 16 bits
    // stay in the bit buffer, as the careful steps below keep them.
    uint64_t fb = bits;
    uint8_t fn = nbits;
    for (;;) {
      if (avail - in < kFastInput || room - out < kFastRoom) break;
      while (fn <= 56) {
        fb |= static_cast<uint64_t>(src[in++]) << fn;
        fn = static_cast<uint8_t>(fn + 8);
      }
      uint32_t t = s->fast_table[fb & kFastMask];
      if (!(t & kFastPair)) {
        uint8_t l = static_cast<uint8_t>(t);
        fb >>= l;
        fn = static_cast<uint8_t>(fn - l);
        symbol = static_cast<uint16_t>(t >> 8);
      } else {
        // A code longer than the table: walk on bit by bit.
        fb >>= kMethod11FastBits;
        fn = static_cast<uint8_t>(fn - kMethod11FastBits);
        pair = static_cast<uint16_t>(t);
        for (;;) {
          if (fn <= kDistanceBits) goto leave_fast_in_walk;
          entry = s->nodes[pair + static_cast<uint16_t>(fb & 1u)];
          fb >>= 1;
          --fn;
          if (entry & kLeaf) break;
          pair = entry;
        }
        symbol = static_cast<uint16_t>(entry & ~kLeaf);
      }
      if (symbol < kEndSymbol) {
        dst[out++] = static_cast<uint8_t>(symbol);
        continue;
      }
      if (symbol == kEndSymbol || symbol > kLastSymbol) goto complete;
      length = static_cast<uint16_t>(symbol - kMatchBias);
      high = distance_decode_table[fb & 0xFFu];
      {
        uint8_t l = distance_code_lengths[high];
        fb >>= l;
        fn = static_cast<uint8_t>(fn - l);
      }
      {
        uint32_t n = static_cast<uint32_t>(total) + out;
        k = n >= 4096 ? 7 : low_bit_count(n);
      }
      {
        uint16_t low = static_cast<uint16_t>(fb & ((1u << k) - 1u));
        fb >>= k;
        fn = static_cast<uint8_t>(fn - k);
        uint16_t distance = static_cast<uint16_t>((high << k) + low + 1u);
        if (near_bytes<FarOut>() && distance <= out && distance >= 8) {
          // Within this call's output, at least a block back: copy by blocks,
          // the last one running up to 7 bytes past the match.
          uint16_t to = out;
          uint16_t from = static_cast<uint16_t>(out - distance);
          uint16_t end = static_cast<uint16_t>(out + length);
          do {
            move8(dst, to, dst, from);
            to = static_cast<uint16_t>(to + 8);
            from = static_cast<uint16_t>(from + 8);
          } while (to < end);
          out = end;
        } else {
          out = copy_match(s, dst, out, length, distance);
        }
      }
    }
    while (fn > 16) {
      fn = static_cast<uint8_t>(fn - 8);
      --in;
    }
    bits = static_cast<uint32_t>(fb) & ((1u << fn) - 1u);
    nbits = fn;
    goto careful_symbol;
  leave_fast_in_walk:
    while (fn > 16) {
      fn = static_cast<uint8_t>(fn - 8);
      --in;
    }
    bits = static_cast<uint32_t>(fb) & ((1u << fn) - 1u);
    nbits = fn;
    goto walk;
  }
#endif
careful_symbol:
  pair = static_cast<uint16_t>(node_count - 2);  // the root pair is the last
walk:
  // One bit per step: 0 takes the first entry of the pair, 1 the second.
  for (;;) {
    if (nbits == 0) {
      if (in == avail) {
        if (final) goto complete;  // the data ends here
        phase = kContinueTreeWalk;
        s->resume_a = pair;
        goto suspend;
      }
      if (avail - in >= 2) {
        bits = static_cast<uint32_t>(src[in]) | (static_cast<uint32_t>(src[in + 1]) << 8);
        in = static_cast<uint16_t>(in + 2);
        nbits = 16;
      } else {
        bits = src[in++];
        nbits = 8;
      }
    }
    entry = s->nodes[pair + (bits & 1u)];
    bits >>= 1;
    --nbits;
    if (entry & kLeaf) break;
    pair = entry;
  }
  symbol = static_cast<uint16_t>(entry & ~kLeaf);
  if (symbol < kEndSymbol) {
    dst[out++] = static_cast<uint8_t>(symbol);
    if (out == room) {
      phase = kDecodeNextSymbol;
      goto suspend;
    }
    goto next_symbol;
  }
  if (symbol == kEndSymbol || symbol > kLastSymbol) goto complete;
  length = static_cast<uint16_t>(symbol - kMatchBias);

  // ---- A match: its room, then its distance, then the copy.
check_room:
  // A match is copied only when it leaves room over for the next symbol.
  if (room - out <= length) {
    phase = kCheckRoomForMatch;
    s->resume_a = length;
    goto suspend;
  }
  // The high part: peek 8 bits, look H up, consume its codeword.
  if (nbits < 8) {
    if (in < avail) {
      bits |= static_cast<uint32_t>(src[in++]) << nbits;
      nbits = static_cast<uint8_t>(nbits + 8);
    } else if (!final) {
      phase = kReadDistanceHigh;
      s->resume_a = length;
      goto suspend;
    }
    // With the data at its end the missing bits read as zero. They are not
    // kept: only bits from the input stay for the next tree walk, so that
    // an entry whose end is cut off cannot go on decoding zero bits.
  }
  high = distance_decode_table[bits & 0xFFu];
  {
    uint8_t l = distance_code_lengths[high];
    if (nbits >= l) {
      bits >>= l;
      nbits = static_cast<uint8_t>(nbits - l);
    } else {
      bits = 0;
      nbits = 0;
    }
  }
  k = low_bit_count(static_cast<uint32_t>(total) + out);
read_distance_low:
  if (nbits < k) {
    if (in < avail) {
      bits |= static_cast<uint32_t>(src[in++]) << nbits;
      nbits = static_cast<uint8_t>(nbits + 8);
    } else if (!final) {
      phase = kReadDistanceLow;
      s->resume_a = high;
      s->resume_b = static_cast<uint16_t>(length | (k << 8));
      goto suspend;
    }
  }
  {
    uint16_t low = static_cast<uint16_t>(bits & ((1u << k) - 1u));
    if (nbits >= k) {
      bits >>= k;
      nbits = static_cast<uint8_t>(nbits - k);
    } else {
      bits = 0;
      nbits = 0;
    }
    // d = H * 2^k + L + 1: at most 63 * 128 + 127 + 1 = 8192.
    uint16_t distance = static_cast<uint16_t>((high << k) + low + 1u);
    out = copy_match(s, dst, out, length, distance);
  }
  if (out == room) {  // only after a match whose room was checked by an earlier call
    phase = kDecodeNextSymbol;
    goto suspend;
  }
  goto next_symbol;

suspend:
  s->bit_buffer = static_cast<uint16_t>(bits);
  s->bit_count = nbits;
  s->phase = phase;
finish_suspend:
  slide_window(s, dst, out);
suspend_unchanged:
  {
    uint32_t sum = static_cast<uint32_t>(total) + out;
    s->output_total = static_cast<uint16_t>(sum > kTotalLimit ? kTotalLimit : sum);
  }
  *src_count = in;
  *dst_count = out;
  return 0;

complete:
  {
    uint32_t sum = static_cast<uint32_t>(total) + out;
    s->output_total = static_cast<uint16_t>(sum > kTotalLimit ? kTotalLimit : sum);
  }
  *src_count = in;
  *dst_count = out;
  return 1;
}
