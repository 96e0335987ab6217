#include "methods/method11.h"

#include <cstring>

#include "methods/method11_internal.h"
#if defined(SFX_DOS)
#include "methods/method11_fast.h"
#endif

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
constexpr uint16_t kMaxWidth = 16;        // widest node value
constexpr uint16_t kTotalLimit = 0xFFFF;  // output_total saturates here
// A node entry that cannot be followed: a reference whose pair would run past
// the table's used entries, or a leaf beyond the alphabet. Kept as a leaf of
// a symbol above kLastSymbol, so that the walk never leaves the used entries
// and the symbol dispatch ends the entry when it meets it.
constexpr uint16_t kBrokenNode = 0xFFFF;

// The node value v of a tree with N entries, as the table keeps it: a
// reference v < N names the pair v, v + 1; v >= N is the leaf of v - N.
uint16_t node_entry(uint32_t v, uint16_t n) {
  if (v < n) return v + 1u < n ? static_cast<uint16_t>(v) : kBrokenNode;
  uint32_t symbol = v - n;
  return symbol <= kLastSymbol ? static_cast<uint16_t>(kLeaf | symbol) : kBrokenNode;
}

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
  // Plain byte areas: by blocks (host/method11_fast.cpp).
  method11_slide_window(s, dst, p);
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

#if defined(SFX_DOS)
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
#endif

}  // namespace

// Copies a match: `length` bytes from `distance` back in the sequence that
// `window` followed by this call's output forms (method11_internal.h).
uint16_t method11_copy_match(const State* s, FarOut dst, uint16_t out, uint16_t length,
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

#if defined(SFX_DOS)
// How the DOS build builds the fast loop of method11_fast.h: the bit buffer
// refilled a byte at a time to more than 56 bits, one literal per refill,
// and matches copied by method11_copy_match, in a room of 256 bytes or more
// that takes every match whole. A long code with too few bits left for a
// distance behind it goes on in the careful walk.
struct DosBuild {
  using Pos = uint16_t;
  static constexpr unsigned kLiterals = 1;
  static constexpr bool kWalkRefills = false;
  static constexpr bool kBlockCopies = false;
  static Pos at(FarIn, uint16_t offset) { return offset; }
  static uint16_t offset(FarIn, Pos in) { return in; }
  static void refill(uint64_t& fb, uint8_t& fn, FarIn src, Pos& in) {
    while (fn <= 56) {
      fb |= static_cast<uint64_t>(src[in++]) << fn;
      fn = static_cast<uint8_t>(fn + 8);
    }
  }
};

static Method11FastExit method11_decode_fast(const State* s, FarIn src, uint16_t avail,
                                             FarOut dst, uint16_t room, uint16_t total,
                                             Method11Regs* w) {
  return method11_fast_loop<DosBuild>(s, src, avail, dst, room, total, w);
}
#endif

namespace {

// How reading the code tree went.
enum TreeOutcome : uint8_t {
  kTreeRead,    // the tree is complete, the symbol stream begins
  kTreeWait,    // the input ran out: the record says where to go on
  kTreeBroken,  // no tree can be read: the entry ends
};

// Phases 0 to 3: the node count N, low byte first, then the width W, then
// the N node values of W bits each, least significant bit first. Resumes at
// `phase`; on kTreeRead the first bits of the symbol stream are in w.
SFX_ALWAYS_INLINE TreeOutcome read_tree(State* s, Method11Regs* w, uint8_t phase, FarIn src,
                                        uint16_t avail, uint16_t final) {
  uint16_t node_count = s->node_count;
  uint32_t acc = 0;
  uint8_t acc_bits = 0;
  uint16_t width = 0;
  uint16_t values_left = 0;
  switch (phase) {
    case kTakeLowByteOfN: goto take_low_byte_of_n;
    case kTakeHighByteOfN: goto take_high_byte_of_n;
    case kTakeWidth: goto take_width;
    default: {
      // Held-over bytes first, then the fresh chunk, as one stream.
      const uint8_t held = static_cast<uint8_t>(s->resume_a & 0xFF);
      width = static_cast<uint16_t>(s->resume_a >> 8);
      values_left = s->resume_b;
      acc = static_cast<uint32_t>(s->bit_buffer) >> w->nbits;
      acc_bits = static_cast<uint8_t>(held * 8 - w->nbits);
      goto read_node_values;
    }
  }

take_low_byte_of_n:
  if (w->in == avail) {
    if (final) return kTreeBroken;
    s->phase = kTakeLowByteOfN;
    return kTreeWait;
  }
  s->resume_b = src[w->in++];
take_high_byte_of_n:
  if (w->in == avail) {
    if (final) return kTreeBroken;
    s->phase = kTakeHighByteOfN;
    return kTreeWait;
  }
  node_count = static_cast<uint16_t>(s->resume_b | (src[w->in++] << 8));
  s->node_count = node_count;
  s->resume_b = node_count;
  // A tree needs a root pair and must fit the table.
  if (node_count < 2 || node_count > kMethod11MaxNodes) return kTreeBroken;
take_width:
  if (w->in == avail) {
    if (final) return kTreeBroken;
    s->phase = kTakeWidth;
    return kTreeWait;
  }
  width = src[w->in++];
  if (width == 0 || width > kMaxWidth) return kTreeBroken;
  values_left = node_count;

read_node_values:
  while (values_left != 0) {
    while (acc_bits < width) {
      if (w->in == avail) {
        // Fewer than W bits left: keep the bytes that still hold unread
        // bits (at most two, since W <= 16) and the bit position in the
        // first of them.
        if (final) return kTreeBroken;
        const uint8_t held = static_cast<uint8_t>((acc_bits + 7) / 8);
        const uint8_t position = static_cast<uint8_t>(held * 8 - acc_bits);
        s->bit_buffer = static_cast<uint16_t>(acc << position);
        s->bit_count = position;
        s->resume_a = static_cast<uint16_t>(held | (width << 8));
        s->resume_b = values_left;
        s->phase = kReadNodeValues;
        return kTreeWait;
      }
      acc |= static_cast<uint32_t>(src[w->in++]) << acc_bits;
      acc_bits = static_cast<uint8_t>(acc_bits + 8);
    }
    const uint32_t v = acc & ((1u << width) - 1u);
    acc >>= width;
    acc_bits = static_cast<uint8_t>(acc_bits - width);
    s->nodes[node_count - values_left] = node_entry(v, node_count);
    --values_left;
  }
  // The tree is complete: the entry's output starts after 8192 blanks, and
  // the symbol stream at the bit after the last node value.
  for (uint16_t i = 0; i < kMethod11WindowSize; ++i) s->window[i] = kBlank;
#if defined(SFX_DOS)
  fill_fast_table(s, static_cast<uint16_t>(node_count - 2), 0, 0);
#else
  method11_build_host_tables(s);
#endif
  w->bits = acc;
  w->nbits = acc_bits;
  if (w->nbits == 0 && w->in < avail) {
    w->bits = src[w->in++];
    w->nbits = 8;
  }
  return kTreeRead;
}

// Makes sure that `count` bits (at most 8) of a distance are held, taking a
// byte from the input when needed. With the data at its end the missing
// bits read as zero (they are not kept: see drop_bits). Returns 0 when the
// input ran out in a call that is not final, else 1.
SFX_ALWAYS_INLINE uint8_t hold_distance_bits(Method11Regs* w, uint8_t count, FarIn src,
                                             uint16_t avail, uint16_t final) {
  if (w->nbits < count) {
    if (w->in < avail) {
      w->bits |= static_cast<uint32_t>(src[w->in++]) << w->nbits;
      w->nbits = static_cast<uint8_t>(w->nbits + 8);
    } else if (!final) {
      return 0;
    }
  }
  return 1;
}

// Consumes `count` bits, or all that are held when they are fewer: only
// bits from the input stay for the next tree walk, so that an entry whose
// end is cut off cannot go on decoding zero bits.
SFX_ALWAYS_INLINE void drop_bits(Method11Regs* w, uint8_t count) {
  if (w->nbits >= count) {
    w->bits >>= count;
    w->nbits = static_cast<uint8_t>(w->nbits - count);
  } else {
    w->bits = 0;
    w->nbits = 0;
  }
}

// output_total after a call that wrote `out` bytes: held at 65535.
SFX_ALWAYS_INLINE uint16_t output_total_after(uint16_t total, uint16_t out) {
  const uint32_t sum = static_cast<uint32_t>(total) + out;
  return static_cast<uint16_t>(sum > kTotalLimit ? kTotalLimit : sum);
}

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
  uint8_t phase = s->phase;
  uint16_t node_count = s->node_count;
  Method11Regs w;
  w.in = 0;
  w.out = 0;
  w.bits = s->bit_buffer;
  w.nbits = s->bit_count;
  uint16_t length = 0;
  uint16_t high = 0;
  uint8_t k = 0;

  switch (phase) {
    case kTakeLowByteOfN:
    case kTakeHighByteOfN:
    case kTakeWidth:
    case kReadNodeValues:
      switch (read_tree(s, &w, phase, src, avail, final)) {
        case kTreeWait: goto suspend_unchanged;
        case kTreeBroken: goto complete;
        case kTreeRead: break;
      }
      node_count = s->node_count;
      if (room == 0) {
        phase = kDecodeNextSymbol;
        goto suspend;
      }
      goto next_symbol;
    case kContinueTreeWalk:
      if (room == 0) goto suspend_unchanged;
      w.pair = s->resume_a;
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

  // ---- Symbols. A symbol is begun only while room is left; while input and
  // room are plentiful the fast loop decodes them.
next_symbol:
  if (avail - w.in >= kFastInput && room - w.out > kFastRoomOver) {
    switch (method11_decode_fast(s, src, avail, dst, room, total, &w)) {
      case kFastInWalk: goto walk;
      case kFastMatchRoom:
        length = w.length;
        goto check_room;
      case kFastEnd: goto complete;
      case kFastNextSymbol: break;
    }
  }
  w.pair = static_cast<uint16_t>(node_count - 2);  // the root pair is the last
walk: {
  // One bit per step: 0 takes the first entry of the pair, 1 the second.
  uint16_t entry;
  for (;;) {
    if (w.nbits == 0) {
      if (w.in == avail) {
        if (final) goto complete;  // the data ends here
        phase = kContinueTreeWalk;
        s->resume_a = w.pair;
        goto suspend;
      }
      if (avail - w.in >= 2) {
        w.bits = static_cast<uint32_t>(src[w.in]) | (static_cast<uint32_t>(src[w.in + 1]) << 8);
        w.in = static_cast<uint16_t>(w.in + 2);
        w.nbits = 16;
      } else {
        w.bits = src[w.in++];
        w.nbits = 8;
      }
    }
    entry = s->nodes[w.pair + (w.bits & 1u)];
    w.bits >>= 1;
    --w.nbits;
    if (entry & kLeaf) break;
    w.pair = entry;
  }
  const uint16_t symbol = static_cast<uint16_t>(entry & ~kLeaf);
  if (symbol < kEndSymbol) {
    dst[w.out++] = static_cast<uint8_t>(symbol);
    if (w.out == room) {
      phase = kDecodeNextSymbol;
      goto suspend;
    }
    goto next_symbol;
  }
  if (symbol == kEndSymbol || symbol > kLastSymbol) goto complete;
  length = static_cast<uint16_t>(symbol - kMatchBias);
}

  // ---- A match: its room, then its distance, then the copy.
check_room:
  // A match is copied only when it leaves room over for the next symbol.
  if (room - w.out <= length) {
    phase = kCheckRoomForMatch;
    s->resume_a = length;
    goto suspend;
  }
  // The high part: peek 8 bits, look H up, consume its codeword.
  if (!hold_distance_bits(&w, 8, src, avail, final)) {
    phase = kReadDistanceHigh;
    s->resume_a = length;
    goto suspend;
  }
  high = distance_decode_table[w.bits & 0xFFu];
  drop_bits(&w, distance_code_lengths[high]);
  k = low_bit_count(static_cast<uint32_t>(total) + w.out);
read_distance_low:
  if (!hold_distance_bits(&w, k, src, avail, final)) {
    phase = kReadDistanceLow;
    s->resume_a = high;
    s->resume_b = static_cast<uint16_t>(length | (k << 8));
    goto suspend;
  }
  {
    const uint16_t low = static_cast<uint16_t>(w.bits & ((1u << k) - 1u));
    drop_bits(&w, k);
    // d = H * 2^k + L + 1: at most 63 * 128 + 127 + 1 = 8192.
    const uint16_t distance = static_cast<uint16_t>((high << k) + low + 1u);
    w.out = method11_copy_match(s, dst, w.out, length, distance);
  }
  if (w.out == room) {  // only after a match whose room was checked by an earlier call
    phase = kDecodeNextSymbol;
    goto suspend;
  }
  goto next_symbol;

suspend:
  s->bit_buffer = static_cast<uint16_t>(w.bits);
  s->bit_count = w.nbits;
  s->phase = phase;
  slide_window(s, dst, w.out);
suspend_unchanged:
  s->output_total = output_total_after(total, w.out);
  *src_count = w.in;
  *dst_count = w.out;
  return 0;

complete:
  s->output_total = output_total_after(total, w.out);
  *src_count = w.in;
  *dst_count = w.out;
  return 1;
}
