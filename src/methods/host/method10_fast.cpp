// The host's fast loops of method 10.
//
// Entered from method10_expand where a new code begins (resume state
// kBeginCode), while the room has space left and at least kFastInput (8)
// bytes of input are left from the byte that holds the next bit. They take
// over the call's working variables (Method10Regs, method10_internal.h) as
// they stand: the input position with the bits taken ahead of it, the bytes
// written, the dictionary's scalar fields, the previous code and the
// run-length stage.
//
// They assume what the careful loop keeps between codes: the string of the
// last code is written (the stack is empty), and the record's tables, ages
// and history are up to date.
//
// They read each code from the 8 input bytes that begin with its first bit,
// and take whole codes one after the other with the same steps as the
// careful loop (read the code, write its string through the run-length
// stage, note it in the history, make its entry), while the code's bytes lie
// in the input and the room is not used up. There are two: one while the
// dictionary grows and one once it is full (the width is then 13, every
// entry comes from the replacement scan, and a code is begun only while 8
// bytes of room are left); the first hands over to the second when the
// dictionary fills. While the second runs, the age table holds for each
// entry the lap of the replacement scan in which its age runs out (Clock
// below); it holds the ages again whenever the loop returns. They return:
//   kFastEdge    near the end of the input or of the room: the next code
//                is for the careful loop to begin;
//   kFastString  a string the room cannot take whole (or a run that does
//                not fit): what is left of it stands on the stack (w->depth
//                bytes), its code not yet noted; the careful loop writes it
//                from resume state kWriteString;
//   kFastEnd     the end code: the entry is complete.
// In every case they hand back Method10Regs as the careful loop would have
// left it at that point: the input position and bit buffer (whole bytes,
// and the bits left of the last one taken), the output, the dictionary's
// fields (mode, width, limit, top entry, scan position, history), the codes
// and the run-length stage.
#include <cstdint>
#include <cstring>

#include "methods/method10.h"
#include "methods/method10_internal.h"
#include "methods/rle.h"
#include "methods/wide_words.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using State = Method10State;

// Writes the string on the stack, first byte first, to out, eight bytes at a
// time, up to the first run marker: a marker is left on the stack for the
// run-length stage. The last word may write up to 7 bytes beyond the string,
// so out must have room for depth + 7 bytes. Returns the bytes written.
SFX_ALWAYS_INLINE uint16_t copy_plain_string(State* s, uint16_t depth, uint8_t* out) {
  // The stack lies behind the scalar fields, so the word that ends a string
  // shorter than 8 bytes reads only bytes of the record; those are written
  // beyond the string and count for nothing.
  const uint8_t* top = reinterpret_cast<const uint8_t*>(s) + __builtin_offsetof(Method10State, stack) + depth;
  constexpr uint64_t kMarkers = 0x9090909090909090ull;
  uint16_t left = depth;
  for (;;) {
    // The stack holds the string backwards: eight bytes reversed are eight
    // bytes of the string in order.
    const uint64_t w = __builtin_bswap64(load_le64(top - 8));
    store_le64(out, w);
    const uint64_t markers = zero_bytes(w ^ kMarkers);
    uint16_t n = left < 8 ? left : 8;
    if (markers) {
      const uint16_t k = static_cast<uint16_t>(lowest_set_bit(markers) >> 3);
      if (k < n) return static_cast<uint16_t>(depth - left + k);
    }
    left = static_cast<uint16_t>(left - n);
    if (left == 0) return depth;
    top -= 8;
    out += 8;
  }
}

// A fast loop ends at bit `pos` of the input: back to whole bytes taken and
// the bits left of the last one, as the bit reader holds them.
inline void finish_fast_bits(Method10Regs* work, FarIn src, uint32_t pos, uint16_t out) {
  work->in = static_cast<uint16_t>(pos >> 3);
  work->out = out;
  if ((pos & 7) != 0) {
    work->hold = static_cast<BitHold>(src[work->in] >> (pos & 7));
    work->bits = static_cast<uint16_t>(8 - (pos & 7));
    ++work->in;
  } else {
    work->hold = 0;
    work->bits = 0;
  }
}

// Up to this many entries of a chain are walked into a register; the string
// is then at most 8 bytes long, with its first byte in the low byte.
constexpr uint16_t kShortChain = 7;

// Where a chain ends at the 16 bits x (zero-extended): -1 - x for a literal
// (or the end code), 0xFFFF for an index that names no entry, as
// push_string reads them.
SFX_ALWAYS_INLINE uint16_t chain_first_byte(uint32_t x) {
  return static_cast<int16_t>(x) > 0 ? 0xFFFF : static_cast<uint16_t>(~x);
}

// Walks the string of the code whose 16 bits are `code`, as push_string
// does, from the prefix and suffix of its entry as read before (they count
// only where the code names an entry); mark(x) records that the walk passes
// entry x. A string of up to 8 bytes is returned in *word, first byte in the
// low byte, and the stack is not used; a longer one is left on the stack,
// last byte first, and *word is 0. Returns the string's length. A literal
// (or a code that names no entry) is the one byte it stands for.
template <typename Mark>
SFX_ALWAYS_INLINE uint16_t walk_string_from(State* s, uint32_t code, uint32_t code_prefix,
                                            uint8_t code_suffix, uint16_t top_entry, Mark mark,
                                            uint16_t* first_byte, uint64_t* word) {
  // x holds the code's 16 bits zero-extended: an entry's index as it is, a
  // literal or the end of a damaged chain far above top_entry. The prefix
  // loaded is then the next index as it stands, with no sign to extend on
  // the way from one entry to the next.
  uint32_t x = code;
  uint64_t w = 0;
  uint16_t depth = 0;
  if (x - 1 >= top_entry) goto chain_end;
  mark(x);
  w = code_suffix;
  x = code_prefix;
  depth = 1;
#pragma GCC unroll 6
  for (; depth != kShortChain; ++depth) {
    if (x - 1 >= top_entry) goto chain_end;
    mark(x);
    w = w << 8 | s->suffix[x];
    x = static_cast<uint16_t>(s->prefix[x]);
  }
  if (x - 1 < top_entry) {
    // A long chain: the bytes so far go onto the stack, the first of them
    // at the bottom, and the walk goes on there.
    uint8_t* stack = reinterpret_cast<uint8_t*>(s) + __builtin_offsetof(Method10State, stack);
    store_le64(stack, __builtin_bswap64(w << 8));
    do {
      mark(x);
      stack[depth++] = s->suffix[x];
      x = static_cast<uint16_t>(s->prefix[x]);
    } while (x - 1 < top_entry && depth != kMethod10LastEntry);
    const uint16_t first = chain_first_byte(x);
    stack[depth++] = static_cast<uint8_t>(first);
    *first_byte = first;
    *word = 0;
    return depth;
  }
chain_end:
  const uint16_t first = chain_first_byte(x);
  *first_byte = first;
  *word = w << 8 | static_cast<uint8_t>(first);
  return static_cast<uint16_t>(depth + 1);
}

// The prefix (zero-extended) and suffix of entry c, read for the 16 bits c of
// a code before it is known to name an entry: as bytes of the record at c's
// low 13 bits, which for a literal lie beyond the tables' entries (but within
// the record) and mean nothing.
constexpr uint32_t kSlotBits = 0x1FFF;
static_assert(__builtin_offsetof(Method10State, prefix) + 2 * (kSlotBits + 1) <= sizeof(Method10State) &&
                  __builtin_offsetof(Method10State, suffix) + kSlotBits + 1 <= sizeof(Method10State),
              "every 13-bit slot lies within the record");
SFX_ALWAYS_INLINE uint32_t prefix_of(const State* s, uint32_t c) {
  const uint8_t* const table = reinterpret_cast<const uint8_t*>(s) + __builtin_offsetof(Method10State, prefix);
  uint16_t v;
  std::memcpy(&v, table + static_cast<size_t>(c & kSlotBits) * 2, sizeof v);
  return v;
}
SFX_ALWAYS_INLINE uint8_t suffix_of(const State* s, uint32_t c) {
  const uint8_t* const table = reinterpret_cast<const uint8_t*>(s) + __builtin_offsetof(Method10State, suffix);
  return table[static_cast<size_t>(c & kSlotBits)];
}

// The same for `code` alone.
template <typename Mark>
SFX_ALWAYS_INLINE uint16_t walk_string(State* s, int16_t code, uint16_t top_entry, Mark mark,
                                       uint16_t* first_byte, uint64_t* word) {
  const uint32_t c = static_cast<uint16_t>(code);
  return walk_string_from(s, c, prefix_of(s, c), suffix_of(s, c),
                          top_entry, mark, first_byte, word);
}

// The ages while the loop for a full dictionary runs. The replacement scan
// goes round the entries lap after lap and takes 1 off every age it visits,
// so an age says in which lap the scan brings the entry to 0, unless a walk
// passes it first. That lap (counted modulo 256) is what the table holds
// meanwhile: the scan then looks for the first entry due in the current lap
// and writes nothing on its way. An entry of age a after the hand (the entry
// the last scan stopped at, scan_pos) is due in lap + a - 1, one up to the
// hand in lap + a. Once the dictionary is full every age is 1 to 4 (an
// entry is made with 2 before it can be visited, and the scan leaves 0 only
// on the entry it picks, which then gets 2), so the laps held lie within 4
// of the current one.
struct Clock {
  uint16_t hand;  // scan_pos
  uint8_t lap;
};

// Adds k (modulo 256) to the ages of entries lo..hi, 64 and then 16 at a
// time.
void add_to_ages(State* s, uint16_t lo, uint16_t hi, uint8_t k) {
  using Block = uint8_t __attribute__((vector_size(16)));
  using Wide = uint8_t __attribute__((vector_size(64)));
  if (k == 0 || lo > hi) return;
  uint8_t* p = &s->age[lo];
  uint8_t* const end = &s->age[hi] + 1;
  for (uint16_t n = static_cast<uint16_t>((hi + 1 - lo) / 64); n != 0; --n, p += 64) {
    Wide v;
    std::memcpy(&v, p, sizeof v);
    v += k;
    std::memcpy(p, &v, sizeof v);
  }
  for (; end - p >= 16; p += 16) {
    Block v;
    std::memcpy(&v, p, sizeof v);
    v += k;
    std::memcpy(p, &v, sizeof v);
  }
  for (; p != end; ++p) *p = static_cast<uint8_t>(*p + k);
}

// From ages to laps and back. The current lap to begin with is 1 or 0,
// whichever leaves the ages of more entries as they are: with lap 1 those
// after the hand, with lap 0 those up to it. Returns the clock.
Clock ages_to_laps(State* s, uint16_t hand) {
  if (hand < kMethod10LastEntry / 2) {
    add_to_ages(s, 1, hand, 1);
    return Clock{hand, 1};
  }
  add_to_ages(s, static_cast<uint16_t>(hand + 1), kMethod10LastEntry, 0xFF);
  return Clock{hand, 0};
}

void laps_to_ages(State* s, Clock clock) {
  add_to_ages(s, 1, clock.hand, static_cast<uint8_t>(0 - clock.lap));
  add_to_ages(s, static_cast<uint16_t>(clock.hand + 1), kMethod10LastEntry,
              static_cast<uint8_t>(1 - clock.lap));
}

// A walk passes entry x: age 4.
SFX_ALWAYS_INLINE void mark_used(State* s, uint32_t x, const Clock& clock) {
  s->age[x] = static_cast<uint8_t>(clock.lap + kMethod10AgeUsed - (x > clock.hand ? 1 : 0));
}

// The pick of the scan; it gets the age of a fresh entry and becomes the
// hand.
SFX_ALWAYS_INLINE uint16_t take_pick(State* s, Clock* clock, uint16_t pick) {
  s->age[pick] = static_cast<uint8_t>(clock->lap + kMethod10AgeNew);
  clock->hand = pick;
  return pick;
}

// Where a scan ended: the pick, and the clock after it.
struct ScanEnd {
  Clock clock;
  uint16_t pick;
};

SFX_ALWAYS_INLINE ScanEnd picked(State* s, Clock clock, uint16_t pick) {
  take_pick(s, &clock, pick);
  return {clock, pick};
}

// The replacement scan from entry from + 1 on, where the table ends within
// a scan step (or after a lap): the rest of the lap, the next lap up to the
// hand, and after a full cycle without an entry due (every age has then
// lost 1) the first entry with the lowest age, which the careful path picks
// from the ages. Out of line and by value, so that the loop keeps its clock
// in registers.
__attribute__((noinline)) ScanEnd scan_to_lap_end(State* s, Clock clock, uint16_t from) {
  const uint16_t start = clock.hand;
  for (uint16_t i = static_cast<uint16_t>(from + 1); i <= kMethod10LastEntry; ++i) {
    if (s->age[i] == clock.lap) return picked(s, clock, i);
  }
  ++clock.lap;
  for (uint16_t i = 1; i <= start; ++i) {
    if (s->age[i] == clock.lap) return picked(s, clock, i);
  }
  laps_to_ages(s, clock);
  const uint16_t pick = method10_least_used_entry(s, start);
  s->age[pick] = kMethod10AgeNew;
  return {ages_to_laps(s, start), pick};
}

// The replacement scan on laps: the first entry after the hand that is due
// in the current lap, 16 entries at a time while they lie within the table
// (8 where the host has no 16-byte compare). `due` holds the current lap in
// every byte. Returns the entry that the one being made overwrites, its age
// already that of a fresh entry.
#if defined(__SSE2__)
using DueLap = __m128i;
constexpr uint16_t kScanStep = 16;
SFX_ALWAYS_INLINE DueLap due_lap(uint8_t lap) { return _mm_set1_epi8(static_cast<char>(lap)); }
// Bit i set: entry from + i is due.
SFX_ALWAYS_INLINE uint32_t due_entries(State* s, uint16_t from, DueLap due) {
  const __m128i ages = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s->age[from]));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(ages, due)));
}
SFX_ALWAYS_INLINE unsigned first_due(uint32_t hits) { return static_cast<unsigned>(__builtin_ctz(hits)); }
#else
using DueLap = AgeWord;
constexpr uint16_t kScanStep = kAgesPerWord;
SFX_ALWAYS_INLINE DueLap due_lap(uint8_t lap) { return kByteOnes * lap; }
// The lowest high bit marks the first entry due (from + its byte).
SFX_ALWAYS_INLINE AgeWord due_entries(State* s, uint16_t from, DueLap due) {
  return zero_bytes(load_ages(s, from) ^ due);
}
SFX_ALWAYS_INLINE unsigned first_due(AgeWord hits) { return lowest_set_bit(hits) >> 3; }
#endif

SFX_ALWAYS_INLINE uint16_t lap_scan(State* s, Clock* clock, DueLap* due) {
  uint16_t h = clock->hand;
  while (__builtin_expect(h + kScanStep <= kMethod10LastEntry, 1)) {
    const auto hits = due_entries(s, static_cast<uint16_t>(h + 1), *due);
    if (__builtin_expect(hits != 0, 1)) {
      return take_pick(s, clock, static_cast<uint16_t>(h + 1 + first_due(hits)));
    }
    h = static_cast<uint16_t>(h + kScanStep);
  }
  const ScanEnd end = scan_to_lap_end(s, *clock, h);
  *clock = end.clock;
  *due = due_lap(end.clock.lap);
  return end.pick;
}

// Whether one of the bytes of w is a run marker. Bytes of w beyond a short
// string are 0, never a marker.
SFX_ALWAYS_INLINE bool has_marker(uint64_t w) {
  return zero_bytes(w ^ 0x9090909090909090ull) != 0;
}

// The string on the stack through the run-length stage, first byte first,
// as the careful path writes it, but only while what a byte stands for fits
// whole: a run that does not is left with its count on the stack, and so is
// everything once the room is used up. Returns the bytes left on the stack.
SFX_ALWAYS_INLINE uint16_t run_length_string(State* s, uint16_t depth, uint8_t** out,
                                             uint8_t* out_end, uint16_t* marker_seen,
                                             uint8_t* last_byte) {
  uint8_t* op = *out;
  while (depth != 0 && op != out_end) {
    const uint8_t b = s->stack[depth - 1];
    uint8_t count;
    if (*marker_seen) {
      count = b;
      --depth;
    } else if (b != kRunMarker) {
      *op++ = b;
      *last_byte = b;
      --depth;
      continue;
    } else if (depth >= 2) {
      // A marker and its count, both on the stack.
      count = s->stack[depth - 2];
      depth = static_cast<uint16_t>(depth - 2);
    } else {
      *marker_seen = 1;
      --depth;
      continue;
    }
    if (count == 0) {
      *op++ = kRunMarker;
    } else {
      const uint16_t run = static_cast<uint16_t>(count - 1);
      if (out_end - op < run) {
        // The count stays on the stack, its marker seen.
        *marker_seen = 1;
        ++depth;
        break;
      }
      if (out_end - op >= run + 7) {
        // Eight copies at a time; the last word may reach up to 7 bytes
        // beyond the run, within the room.
        const uint64_t copies = *last_byte * 0x0101010101010101ull;
        for (uint16_t i = 0; i < run; i = static_cast<uint16_t>(i + 8)) store_le64(op + i, copies);
      } else {
        std::memset(op, *last_byte, run);
      }
      op += run;
    }
    *marker_seen = 0;
  }
  *out = op;
  return depth;
}

// The run-length stage's fields in the fast loops, with the string a slow
// write leaves on the stack. They matter only to strings that meet a marker;
// in the loop for a full dictionary they stay in memory.
struct RunStage {
  uint16_t marker_seen;
  uint8_t last_byte;   // exact at plain_from; plain bytes follow up to op
  uint8_t* plain_from;
  uint16_t depth;      // bytes of the string on the stack
};

// A string that is not written as one word: the stack copied in words up to
// a marker while the room allows, the rest through the run-length stage.
// Returns where the output goes on; run->depth keeps what the room could not
// take whole.
SFX_ALWAYS_INLINE uint8_t* write_string(State* s, uint8_t* op, uint8_t* op_end, RunStage* run) {
  uint16_t depth = run->depth;
  if (!run->marker_seen && op_end - op >= depth + 7) {
    const uint16_t written = copy_plain_string(s, depth, op);
    op += written;
    depth = static_cast<uint16_t>(depth - written);
    if (depth == 0) {
      run->depth = 0;
      return op;
    }
  }
  if (op != run->plain_from) run->last_byte = op[-1];
  run->depth = run_length_string(s, depth, &op, op_end, &run->marker_seen, &run->last_byte);
  run->plain_from = op;
  return op;
}

// The same, out of line: the loop for a full dictionary keeps its registers
// for the common case.
__attribute__((noinline)) uint8_t* write_slowly(State* s, uint8_t* op, uint8_t* op_end,
                                                RunStage* run) {
  return write_string(s, op, op_end, run);
}

// The fields of the call that both loops take over; they go back into
// Method10Regs as the careful loop would have left them.
struct LoopRegs {
  uint32_t pos;  // the next code starts at bit pos of the input
  uint32_t pos_last;
  uint8_t* op;
  int16_t entry_code_count;
  uint16_t history_pos;
  int16_t prev_code;
  int16_t code;
  uint16_t first_byte;
};

// A code is read from the 8 bytes around its first bit, which must lie
// within the input. The run-length stage's fields come apart, as their
// address goes to write_slowly.
SFX_ALWAYS_INLINE LoopRegs take_regs(const Method10Regs* work, uint16_t have, uint8_t* dst,
                                     RunStage* run) {
  LoopRegs r;
  r.pos = static_cast<uint32_t>(work->in) * 8u - work->bits;
  r.pos_last = static_cast<uint32_t>(have - kFastInput) * 8u + 7u;
  r.op = dst + work->out;
  r.entry_code_count = work->d.entry_code_count;
  r.history_pos = work->d.history_pos;
  r.prev_code = work->prev_code;
  r.code = work->code;
  r.first_byte = work->first_byte;
  run->marker_seen = work->marker_seen;
  run->last_byte = work->last_byte;
  run->plain_from = r.op;
  run->depth = 0;
  return r;
}

SFX_ALWAYS_INLINE void give_regs(Method10Regs* work, const LoopRegs& r, const RunStage& run,
                                 FarIn src, uint8_t* dst) {
  finish_fast_bits(work, src, r.pos, static_cast<uint16_t>(r.op - dst));
  work->d.flagged_mode = r.entry_code_count < kMethod10PlainThreshold ? 1 : 0;
  work->d.entry_code_count = r.entry_code_count;
  work->d.history_pos = r.history_pos;
  work->prev_code = r.prev_code;
  work->code = r.code;
  work->first_byte = r.first_byte;
  work->depth = run.depth;
  work->marker_seen = run.marker_seen;
  work->last_byte = r.op != run.plain_from ? r.op[-1] : run.last_byte;
}

// Reads the code at bit *pos: flagged mode while fewer than 375 of the
// history's codes named entries. In flagged mode flag 0 announces an 8-bit
// literal, flag 1 a value of code_width bits (0 the end code); in plain mode
// the code is the value less 256. At least 57 bits lie from *pos on, more
// than a code takes (a flag and 13 bits).
SFX_ALWAYS_INLINE int16_t read_code(const uint8_t* src, uint32_t* pos, uint16_t code_width,
                                    int16_t entry_code_count) {
  const uint64_t hold = load_le64(src + (*pos >> 3)) >> (*pos & 7);
  const uint16_t mask = static_cast<uint16_t>((1u << code_width) - 1);
  if (entry_code_count < kMethod10PlainThreshold) {
    if ((hold & 1) == 0) {
      *pos += 9;
      return static_cast<int16_t>(-1 - static_cast<int16_t>((hold >> 1) & 0xFF));
    }
    *pos += code_width + 1u;
    return static_cast<int16_t>((hold >> 1) & mask);
  }
  *pos += code_width;
  return static_cast<int16_t>(static_cast<int16_t>(hold & mask) - kMethod10PlainBase);
}

// The code at bit pos as read_code reads it with code_width 13, for the code
// read ahead: its 16 bits zero-extended, with no branch on the flag in
// flagged mode (read_code takes that branch again when the code's turn
// comes).
SFX_ALWAYS_INLINE uint32_t peek_wide_code(const uint8_t* src, uint32_t pos, int16_t entry_code_count) {
  const uint64_t hold = load_le64(src + (pos >> 3)) >> (pos & 7);
  if (entry_code_count < kMethod10PlainThreshold) {
    const uint32_t entry = static_cast<uint32_t>(hold >> 1) & 0x1FFF;
    const uint32_t literal = 0xFFFF ^ (static_cast<uint32_t>(hold >> 1) & 0xFF);
    return (hold & 1) ? entry : literal;
  }
  return ((static_cast<uint32_t>(hold) & 0x1FFF) - kMethod10PlainBase) & 0xFFFF;
}

// The loop while the dictionary grows. The hot values live in registers. A
// string without run markers goes to the output in words; one with markers,
// or with a marker pending from the string before, goes through
// run_length_string. What the room cannot take whole is left on the stack
// for the careful path (kFastString). The loop stops once the dictionary is
// full (kFastFull).
//
// Two fields are kept implicitly: flagged mode is on while fewer than 375
// of the history's codes named entries; width_limit always follows from
// code_width and the mode (every change of either sets it).
__attribute__((noinline)) Method10FastStop growing_loop(State* s, Method10Regs* work,
                                                        const uint8_t* src, uint16_t have,
                                                        uint8_t* dst, uint16_t room) {
  RunStage run;
  LoopRegs r = take_regs(work, have, dst, &run);
  uint8_t* const op_end = dst + room;
  uint16_t code_width = work->d.code_width;
  uint16_t width_limit = work->d.width_limit;
  uint16_t top_entry = work->d.top_entry;
  Method10FastStop stop = kFastEdge;
  const auto mark = [s](uint32_t x) { s->age[x] = kMethod10AgeUsed; };

  while (r.op != op_end && r.pos <= r.pos_last) {
    const int16_t code = read_code(src, &r.pos, code_width, r.entry_code_count);
    if (__builtin_expect(code == 0, 0)) {
      stop = kFastEnd;
      break;
    }
    r.code = code;
    uint64_t w;
    const uint16_t n = walk_string(s, code, top_entry, mark, &r.first_byte, &w);
    if (__builtin_expect(n <= 8 && !run.marker_seen && op_end - r.op >= 8 && !has_marker(w), 1)) {
      // A short string: one word, of which the bytes beyond the string
      // fall within the room and count for nothing.
      store_le64(r.op, w);
      r.op += n;
    } else {
      // On the stack after all, last byte first.
      if (n <= 8) store_le64(s->stack, __builtin_bswap64(w << (64 - 8 * n)));
      run.depth = n;
      r.op = write_string(s, r.op, op_end, &run);
      if (run.depth != 0) {
        stop = kFastString;
        break;
      }
    }
    if (r.prev_code != 0) {
      // The history of entry codes decides the mode of the next code; then
      // the entry made.
      const uint8_t flagged = r.entry_code_count < kMethod10PlainThreshold ? 1 : 0;
      note_in_history(s, code, &r.entry_code_count, &r.history_pos);
      const uint8_t now_flagged = r.entry_code_count < kMethod10PlainThreshold ? 1 : 0;
      if (now_flagged != flagged) {
        width_limit = width_limit_for(static_cast<uint8_t>(code_width), now_flagged);
      }
      const uint16_t index = ++top_entry;
      if (top_entry >= width_limit) {
        ++code_width;
        width_limit = width_limit_for(static_cast<uint8_t>(code_width), now_flagged);
      }
      s->prefix[index] = r.prev_code;
      s->suffix[index] = static_cast<uint8_t>(r.first_byte);
      s->age[index] = kMethod10AgeNew;
      if (top_entry == kMethod10LastEntry) {
        r.prev_code = code;
        stop = kFastFull;
        break;
      }
    }
    r.prev_code = code;
  }
  give_regs(work, r, run, src, dst);
  work->d.code_width = static_cast<uint8_t>(code_width);
  work->d.width_limit = width_limit;
  work->d.top_entry = top_entry;
  return stop;
}

// The loop once the dictionary is full: the same steps, with code_width 13
// (the dictionary fills only once code_width is 13, and it then stays) and
// every entry from the replacement scan, which runs on laps (Clock) while
// the loop runs. The loop begins a code only while 8 bytes of room are
// left, so that a short string always goes out as one word; the run-length
// stage's fields stay in memory, for strings that meet a marker only.
__attribute__((noinline)) Method10FastStop full_loop(State* s, Method10Regs* work,
                                                     const uint8_t* src, uint16_t have,
                                                     uint8_t* dst, uint16_t room) {
  if (room - work->out < 8) return kFastEdge;  // not worth the change to laps
  RunStage run;
  LoopRegs r = take_regs(work, have, dst, &run);
  uint8_t* const op_end = dst + room;
  uint8_t* const op_last = op_end - 8;
  const uint8_t entry_flagged = work->d.flagged_mode;
  Clock clock = ages_to_laps(s, work->d.scan_pos);
  DueLap due = due_lap(clock.lap);
  Method10FastStop stop = kFastEdge;
  const auto mark = [s, &clock](uint32_t x) { mark_used(s, x, clock); };

  // The next code is read ahead (where 8 bytes are left from its first
  // bit), and its entry's prefix and suffix with it, so that those loads are
  // under way before the walk of the code in hand, whose end the processor
  // mostly guesses wrong. The loop reads the code again, in the mode that
  // the code before it left, and takes what was read ahead if it is the
  // same code; the entry made in between is the one change to the tables
  // that can make it stale.
  uint32_t ahead = 0x10000;  // no code
  uint32_t ahead_prefix = 0;
  uint8_t ahead_suffix = 0;
  while (r.op <= op_last && r.pos <= r.pos_last) {
    const int16_t code = read_code(src, &r.pos, kMethod10MaxWidth, r.entry_code_count);
    if (__builtin_expect(code == 0, 0)) {
      stop = kFastEnd;
      break;
    }
    r.code = code;
    const uint32_t c = static_cast<uint16_t>(code);
    uint32_t c_prefix = ahead_prefix;
    uint8_t c_suffix = ahead_suffix;
    if (__builtin_expect(c != ahead, 0)) {
      c_prefix = prefix_of(s, c);
      c_suffix = suffix_of(s, c);
    }
    ahead = 0x10000;
    if (r.pos <= r.pos_last) {
      ahead = peek_wide_code(src, r.pos, r.entry_code_count);
      ahead_prefix = prefix_of(s, ahead);
      ahead_suffix = suffix_of(s, ahead);
    }
    uint64_t w;
    const uint16_t n =
        walk_string_from(s, c, c_prefix, c_suffix, kMethod10LastEntry, mark, &r.first_byte, &w);
    if (__builtin_expect(n <= 8 && !run.marker_seen && !has_marker(w), 1)) {
      store_le64(r.op, w);
      r.op += n;
    } else {
      if (n <= 8) store_le64(s->stack, __builtin_bswap64(w << (64 - 8 * n)));
      run.depth = n;
      r.op = write_slowly(s, r.op, op_end, &run);
      if (run.depth != 0) {
        stop = kFastString;
        break;
      }
    }
    note_in_history(s, code, &r.entry_code_count, &r.history_pos);
    const uint16_t index = lap_scan(s, &clock, &due);
    s->prefix[index] = r.prev_code;
    s->suffix[index] = static_cast<uint8_t>(r.first_byte);
    if (ahead == index) {
      ahead_prefix = static_cast<uint16_t>(r.prev_code);
      ahead_suffix = static_cast<uint8_t>(r.first_byte);
    }
    r.prev_code = code;
  }
  laps_to_ages(s, clock);
  give_regs(work, r, run, src, dst);
  if (work->d.flagged_mode != entry_flagged) {
    work->d.width_limit = width_limit_for(kMethod10MaxWidth, work->d.flagged_mode);
  }
  work->d.scan_pos = clock.hand;
  return stop;
}

}  // namespace

Method10FastStop method10_fast_codes(Method10State* s, Method10Regs* w, const uint8_t* src,
                                     uint16_t have, uint8_t* dst, uint16_t room) {
  Method10FastStop stop = w->d.top_entry == kMethod10LastEntry
                              ? full_loop(s, w, src, have, dst, room)
                              : growing_loop(s, w, src, have, dst, room);
  if (stop == kFastFull) stop = full_loop(s, w, src, have, dst, room);
  return stop;
}
