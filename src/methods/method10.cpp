#include "methods/method10.h"

#include <cstring>

#include "methods/rle.h"

#define SFX_ALWAYS_INLINE inline __attribute__((always_inline))
// Small routines of the code loops: always in line on the host, at the
// compiler's choice in the DOS build, which is built for size.
#if defined(SFX_DOS)
#define SFX_HOT inline
#else
#define SFX_HOT SFX_ALWAYS_INLINE
#endif
// The DOS build keeps the replacement scan in one routine of its own; the
// host build puts its usual case in line and the rest out of line.
#if defined(SFX_DOS)
#define SFX_HOST_INLINE __attribute__((noinline))
#define SFX_HOST_NOINLINE inline
#else
#define SFX_HOST_INLINE SFX_ALWAYS_INLINE
#define SFX_HOST_NOINLINE __attribute__((noinline))
#endif

namespace {

using State = Method10State SFX_FAR_STATE;

// The dictionary's scalar fields while a call runs; they go back into the
// record only when the call suspends.
struct Dictionary {
  uint8_t code_width;
  uint16_t width_limit;
  uint8_t flagged_mode;
  uint16_t top_entry;
  uint16_t scan_pos;
  int16_t entry_code_count;
  uint16_t history_pos;
};

inline void load_dictionary(State* s, Dictionary* d) {
  d->code_width = s->code_width;
  d->width_limit = s->width_limit;
  d->flagged_mode = s->flagged_mode;
  d->top_entry = s->top_entry;
  d->scan_pos = s->scan_pos;
  d->entry_code_count = s->entry_code_count;
  d->history_pos = s->history_pos;
}

inline void store_dictionary(State* s, const Dictionary* d) {
  s->code_width = d->code_width;
  s->width_limit = d->width_limit;
  s->flagged_mode = d->flagged_mode;
  s->top_entry = d->top_entry;
  s->scan_pos = d->scan_pos;
  s->entry_code_count = d->entry_code_count;
  s->history_pos = d->history_pos;
}

// code_width grows when top_entry reaches this value. In flagged mode an entry
// value needs only to hold top_entry; in plain mode the 256 literals and the
// end code sit below the entries, so top_entry + 256 must fit.
inline uint16_t width_limit_for(uint8_t code_width, uint8_t flagged_mode) {
  const uint16_t limit = static_cast<uint16_t>(1u << code_width);
  return flagged_mode ? limit : static_cast<uint16_t>(limit - kMethod10PlainBase);
}

// Pushes the string of `code` onto the stack, last byte first, and returns its
// length; *first_byte gets -1 - (the internal code that ends the chain), whose
// low byte is the string's first byte. An entry's string is the string of its
// prefix followed by its suffix; every entry the walk passes, the code's own
// first, is marked as used (age 4). A code that names no entry yet decodes to
// the single byte 0xFF.
//
// Sound data chains only to entries already made, and at most through all
// 7935 of them. A damaged chain (a prefix above top_entry, or a loop made by a
// recycled entry) is ended as if it had reached that 0xFF, where it leaves the
// entries made or where one more entry would overflow the stack.
SFX_HOT uint16_t push_string(State* s, int16_t code, uint16_t top_entry,
                                       uint16_t* first_byte) {
  int16_t x = code;
  uint16_t depth = 0;
  // x names an entry while it lies in 1..top_entry.
  while (static_cast<uint16_t>(x - 1) < top_entry && depth != kMethod10LastEntry) {
    s->age[x] = kMethod10AgeUsed;
    s->stack[depth++] = s->suffix[x];
    x = s->prefix[x];
  }
  if (x > 0) x = 0;
  const uint16_t first = static_cast<uint16_t>(-1 - x);
  s->stack[depth++] = static_cast<uint8_t>(first);
  *first_byte = first;
  return depth;
}

// The replacement scan takes 1 off the ages it visits and stops at the first
// that thus reaches 0, so it goes through the ages a word at a time: a byte
// equal to 1 becomes a zero byte of w ^ 0101..h, and the lowest high bit of
// (y - 0101..h) & ~y & 8080..h marks the first zero byte of y. Ages are at
// least 1 when a scan starts, so taking 1 off never borrows.
#if defined(SFX_DOS)
// Four ages to a word; the bytes are put together one by one.
using AgeWord = uint32_t;

SFX_HOT AgeWord load_ages(State* s, uint16_t i) {
  return static_cast<uint32_t>(s->age[i]) | static_cast<uint32_t>(s->age[i + 1]) << 8 |
         static_cast<uint32_t>(s->age[i + 2]) << 16 | static_cast<uint32_t>(s->age[i + 3]) << 24;
}

SFX_HOT void store_ages(State* s, uint16_t i, AgeWord v) {
  s->age[i] = static_cast<uint8_t>(v);
  s->age[i + 1] = static_cast<uint8_t>(v >> 8);
  s->age[i + 2] = static_cast<uint8_t>(v >> 16);
  s->age[i + 3] = static_cast<uint8_t>(v >> 24);
}

SFX_HOT unsigned lowest_set_bit(AgeWord v) { return static_cast<unsigned>(__builtin_ctz(v)); }
#else
// Eight ages to a word, read and written whole (little-endian).
using AgeWord = uint64_t;

SFX_ALWAYS_INLINE uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

SFX_ALWAYS_INLINE void store_le64(uint8_t* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

SFX_ALWAYS_INLINE AgeWord load_ages(State* s, uint16_t i) { return load_le64(&s->age[i]); }
SFX_ALWAYS_INLINE void store_ages(State* s, uint16_t i, AgeWord v) { store_le64(&s->age[i], v); }
SFX_ALWAYS_INLINE unsigned lowest_set_bit(AgeWord v) { return static_cast<unsigned>(__builtin_ctzll(v)); }
#endif

constexpr unsigned kAgesPerWord = sizeof(AgeWord);
constexpr AgeWord kByteOnes = static_cast<AgeWord>(0x0101010101010101ull);
constexpr AgeWord kByteHighs = static_cast<AgeWord>(0x8080808080808080ull);

// The lowest high bit of the result marks the first zero byte of y (the
// higher ones may be false).
SFX_HOT AgeWord zero_bytes(AgeWord y) { return (y - kByteOnes) & ~y & kByteHighs; }

// One stretch of the replacement scan: visits the ages of entries lo..hi in
// order, taking 1 off each, and stops at the first that thus reaches 0.
// Returns that entry, or 0 when none did.
SFX_HOT uint16_t age_stretch(State* s, uint16_t lo, uint16_t hi) {
  uint16_t i = lo;
  while (i + (kAgesPerWord - 1) <= hi) {
    const AgeWord w = load_ages(s, i);
    const AgeWord ones = zero_bytes(w ^ kByteOnes);
    if (ones) {
      // Take 1 off the ages up to and with the first 1.
      const unsigned k = lowest_set_bit(ones) >> 3;
      store_ages(s, i, w - (kByteOnes >> (8 * (kAgesPerWord - 1 - k))));
      return static_cast<uint16_t>(i + k);
    }
    store_ages(s, i, w - kByteOnes);
    i = static_cast<uint16_t>(i + kAgesPerWord);
  }
  for (; i <= hi; ++i) {
    const uint8_t age = s->age[i];
    s->age[i] = static_cast<uint8_t>(age - 1);
    if (age == 1) return i;
  }
  return 0;
}

// The replacement scan once the dictionary is full. It walks on from where
// it last stopped (after 7935 comes 1), taking 1 off each age it visits, and
// stops at the first entry whose age thus reaches 0 or after a full cycle of
// 7935 visits. The pick, which the entry being made overwrites, is the first visited
// entry with the lowest age: the one that reached 0, as every entry visited
// before it had a higher age, or after a full cycle the earliest of the least
// used. Ages are never 0 when a scan starts (an entry just made gets 2, and the scan
// leaves 0 only on its pick), so after a full cycle the least used are still
// those with the lowest age.
//
// The scan from entry `from` on, for one that began behind start: returns
// where it stops (the pick), or 0 after a full cycle, which ends where it
// began.
SFX_HOST_NOINLINE uint16_t scan_ages(State* s, uint16_t from, uint16_t start) {
  const uint16_t i = age_stretch(s, from, kMethod10LastEntry);
  return i != 0 ? i : age_stretch(s, 1, start);
}

// After a full cycle that began behind start: the first entry with the
// lowest age.
SFX_HOST_NOINLINE uint16_t least_used_entry(State* s, uint16_t start) {
  uint16_t candidate = start;
  uint8_t lowest = 255;
  for (uint16_t i = static_cast<uint16_t>(start + 1); i <= kMethod10LastEntry; ++i) {
    if (s->age[i] < lowest) {
      candidate = i;
      lowest = s->age[i];
    }
  }
  for (uint16_t i = 1; i <= start; ++i) {
    if (s->age[i] < lowest) {
      candidate = i;
      lowest = s->age[i];
    }
  }
  return candidate;
}

// The entry that the next one made overwrites; *scan_pos moves to where the scan
// stopped. On the host the first word of ages is tried in line, as the scan
// mostly stops within a few entries.
SFX_HOST_INLINE uint16_t replacement_scan(State* s, uint16_t* scan_pos) {
  const uint16_t start = *scan_pos;
  uint16_t from = static_cast<uint16_t>(start + 1);
#if !defined(SFX_DOS)
  if (start + kAgesPerWord <= kMethod10LastEntry) {
    const AgeWord w = load_ages(s, from);
    const AgeWord ones = zero_bytes(w ^ kByteOnes);
    if (ones) {
      const unsigned k = lowest_set_bit(ones) >> 3;
      store_ages(s, from, w - (kByteOnes >> (8 * (kAgesPerWord - 1 - k))));
      *scan_pos = static_cast<uint16_t>(from + k);
      return *scan_pos;
    }
    store_ages(s, from, w - kByteOnes);
    from = static_cast<uint16_t>(from + kAgesPerWord);
  }
#endif
  const uint16_t i = scan_ages(s, from, start);
  if (i == 0) return least_used_entry(s, start);
  *scan_pos = i;
  return i;
}

// What follows every code but the first, once its string is written: the
// history decides the mode of the next code, then the dictionary gets the
// entry prev_code's string plus the current string's first byte.
SFX_HOT void record_code(State* s, Dictionary* d, int16_t code, int16_t prev_code,
                                   uint16_t first_byte) {
  // The history is a ring over the last 500 codes: 1 for an entry code (also
  // one that named no entry yet), 0 for a literal.
  const uint16_t cell = d->history_pos;
  const uint8_t named_entry = code > 0 ? 1 : 0;
  d->entry_code_count =
      static_cast<int16_t>(d->entry_code_count + named_entry - s->history[cell]);
  s->history[cell] = named_entry;
  d->history_pos = (cell + 1 == kMethod10HistoryCells) ? 0 : static_cast<uint16_t>(cell + 1);

  // Plain mode while 375 or more of those codes named entries. A change of
  // mode moves the limit but keeps the width.
  const uint8_t flagged = d->entry_code_count < kMethod10PlainThreshold ? 1 : 0;
  if (flagged != d->flagged_mode) {
    d->flagged_mode = flagged;
    d->width_limit = width_limit_for(d->code_width, flagged);
  }

  // Entries are made in index order; the width grows by one step at most per
  // entry. Once 7935 exists the scan picks an entry to overwrite.
  uint16_t index;
  if (d->top_entry < kMethod10LastEntry) {
    index = ++d->top_entry;
    if (d->top_entry >= d->width_limit) {
      ++d->code_width;
      d->width_limit = width_limit_for(d->code_width, d->flagged_mode);
    }
  } else {
    index = replacement_scan(s, &d->scan_pos);
  }
  s->prefix[index] = prev_code;
  s->suffix[index] = static_cast<uint8_t>(first_byte);
  s->age[index] = kMethod10AgeNew;
}

// Input bits are held in a bit buffer, the next one in bit 0. On the host it
// is 64 bits wide, so that one refill of 8 bytes serves several codes.
#if defined(SFX_DOS)
using BitHold = uint32_t;
#else
using BitHold = uint64_t;

// The fast loop reads each code from the 8 input bytes that begin with the
// code's first bit, so it runs only while 8 bytes are left from there on.
constexpr uint16_t kFastInput = 8;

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

// What the fast loop shares with the careful path: the working variables
// that a whole code changes.
struct FastWork {
  uint16_t in;
  uint16_t out;
  BitHold hold;
  uint16_t bits;
  Dictionary d;
  int16_t prev_code;
  int16_t code;
  uint16_t first_byte;
  uint16_t depth;
  uint16_t marker_seen;
  uint8_t last_byte;
};

// A fast loop ends at bit `pos` of the input: back to whole bytes taken and
// the bits left of the last one, as the bit reader holds them.
inline void finish_fast_bits(FastWork* work, FarIn src, uint32_t pos, uint16_t out) {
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

// How the fast loop ended.
enum FastStop : uint8_t {
  kFastEdge,      // near the end of the input or the room: the careful path goes on
  kFastString,    // the rest of the string on the stack needs more room
  kFastEnd,       // the end code
  kFastFull,      // the dictionary has just become full
};

// Up to this many entries of a chain are walked into a register; the string
// is then at most 8 bytes long, with its first byte in the low byte.
constexpr uint16_t kShortChain = 7;

// The ages of the 8 entries after scan_pos while the dictionary is full,
// kept in a register by the fast loop (entry scan_pos + 1 in the low byte).
// The replacement scan mostly stops among them, so each scan would otherwise
// read back a word that overlaps the one the scan before it has just
// written, and such a read waits until that write has reached the cache.
// The table stays exact; the window is a copy of 8 of its bytes, which the
// walks keep up to date.
struct AgeWindow {
  uint16_t first;  // the entry in the low byte
  AgeWord ages;
};

// An entry a walk passes gets age 4, in the table and, if there, in the
// window.
template <bool kFull>
SFX_ALWAYS_INLINE void mark_used(State* s, int16_t x, AgeWindow* window) {
  s->age[x] = kMethod10AgeUsed;
  if (kFull) {
    const uint16_t j = static_cast<uint16_t>(x - window->first);
    const AgeWord byte = j < kAgesPerWord ? static_cast<AgeWord>(0xFF) << (8 * (j & 7)) : 0;
    window->ages = (window->ages & ~byte) | (byte & (kByteOnes * kMethod10AgeUsed));
  }
}

// Walks the string of `code` (a positive code), as push_string does. A
// string of up to 8 bytes is returned in *word, first byte in the low byte,
// and the stack is not used; a longer one is left on the stack, last byte
// first, and *word is 0. Returns the string's length.
template <bool kFull>
SFX_ALWAYS_INLINE uint16_t walk_string(State* s, int16_t code, uint16_t top_entry,
                                       AgeWindow* window, uint16_t* first_byte, uint64_t* word) {
  int16_t x = code;
  uint64_t w = 0;
  uint16_t depth = 0;
  if (static_cast<uint16_t>(x - 1) < top_entry) {
    do {
      mark_used<kFull>(s, x, window);
      w = w << 8 | s->suffix[x];
      x = s->prefix[x];
      ++depth;
    } while (static_cast<uint16_t>(x - 1) < top_entry && depth != kShortChain);
    if (static_cast<uint16_t>(x - 1) < top_entry) {
      // A long chain: the bytes so far go onto the stack, the first of them
      // at the bottom, and the walk goes on there.
      uint8_t* stack = reinterpret_cast<uint8_t*>(s) + __builtin_offsetof(Method10State, stack);
      store_le64(stack, __builtin_bswap64(w << 8));
      do {
        mark_used<kFull>(s, x, window);
        stack[depth++] = s->suffix[x];
        x = s->prefix[x];
      } while (static_cast<uint16_t>(x - 1) < top_entry && depth != kMethod10LastEntry);
      if (x > 0) x = 0;
      const uint16_t first = static_cast<uint16_t>(-1 - x);
      stack[depth++] = static_cast<uint8_t>(first);
      *first_byte = first;
      *word = 0;
      return depth;
    }
  }
  if (x > 0) x = 0;
  const uint16_t first = static_cast<uint16_t>(-1 - x);
  *first_byte = first;
  *word = w << 8 | static_cast<uint8_t>(first);
  return static_cast<uint16_t>(depth + 1);
}

// The replacement scan of the loop for a full dictionary: as
// replacement_scan, with scan_pos one before the window's first entry. While
// the window and the 8 entries after it lie within the table, the scan goes
// through the window and then on 8 entries at a time, each word read from
// beyond what it has written. Returns the entry that the one being made overwrites, its
// age already that of a fresh entry.
SFX_ALWAYS_INLINE uint16_t window_scan(State* s, AgeWindow* window) {
  const uint16_t start = static_cast<uint16_t>(window->first - 1);
  uint16_t first = window->first;
  AgeWord w = window->ages;
  while (__builtin_expect(first + 2 * kAgesPerWord - 1 <= kMethod10LastEntry, 1)) {
    // Once the dictionary is full every age is 1 to 4 (an entry is made
    // with 2 before it can be visited, and the scan leaves 0 only on the
    // entry it picks), so w less 2 in every byte has its high bit set
    // exactly in the bytes that held 1 (and maybe above, by the borrow).
    const AgeWord ones = (w - 2 * kByteOnes) & kByteHighs;
    if (__builtin_expect(ones != 0, 1)) {
      // Take 1 off the ages up to and with the first 1, which becomes the
      // fresh entry's 2; the window moves on past it and takes in as many
      // entries from the table. t is the high bit of the first 1.
      const unsigned t = lowest_set_bit(ones);
      const AgeWord visited = (ones ^ (ones - 1)) & kByteOnes;
      const AgeWord aged = w - visited + ((ones & (0 - ones)) >> 6);
      store_ages(s, first, aged);
      window->ages = ((aged >> t) >> 1) |
                     load_ages(s, static_cast<uint16_t>(first + kAgesPerWord)) << (63 - t);
      const uint16_t index = static_cast<uint16_t>(first + (t >> 3));
      window->first = static_cast<uint16_t>(index + 1);
      return index;
    }
    // None of the 8 had age 1: each loses 1, and the next 8 follow.
    store_ages(s, first, w - kByteOnes);
    first = static_cast<uint16_t>(first + kAgesPerWord);
    w = load_ages(s, first);
  }
  // Near the end of the table: the rest of the scan in the table, up to a
  // full cycle from where it began.
  uint16_t index = scan_ages(s, first, start);
  uint16_t scan_pos = index;
  if (index == 0) {
    index = least_used_entry(s, start);
    scan_pos = start;
  }
  s->age[index] = kMethod10AgeNew;
  window->first = static_cast<uint16_t>(scan_pos + 1);
  window->ages = load_ages(s, window->first);
  return index;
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
    if (*marker_seen) {
      if (b == 0) {
        *op++ = kRunMarker;
      } else {
        const uint16_t run = static_cast<uint16_t>(b - 1);
        if (out_end - op < run) break;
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
    } else if (b == kRunMarker) {
      *marker_seen = 1;
    } else {
      *op++ = b;
      *last_byte = b;
    }
    --depth;
  }
  *out = op;
  return depth;
}

// The fast loop: whole codes one after the other while the bit buffer can be
// refilled 8 bytes at a time. A string without run markers goes to the
// output in words; one with markers, or with a marker pending from the
// string before, goes through run_length_string. What the room cannot take
// whole is left on the stack for the careful path (kFastString). It runs
// while the dictionary grows, and stops once it is full (kFastFull).
//
// Three fields are kept implicitly: flagged mode is on while fewer than 375
// of the history's codes named entries; width_limit always follows from
// code_width and the mode (every change of either sets it); last_byte is
// the byte before op unless op is where the run-length stage last left it.
__attribute__((noinline)) uint8_t fast_codes(State* s, FastWork* work, const uint8_t* src,
                                             uint16_t have, uint8_t* dst, uint16_t room) {
  // The next code starts at bit pos of the input; a code is read from the
  // 8 bytes around it, which must lie within the input.
  uint32_t pos = static_cast<uint32_t>(work->in) * 8u - work->bits;
  const uint32_t pos_last = static_cast<uint32_t>(have - kFastInput) * 8u + 7u;
  uint8_t* op = dst + work->out;
  uint8_t* const op_end = dst + room;
  uint16_t code_width = work->d.code_width;
  uint16_t width_limit = work->d.width_limit;
  uint16_t top_entry = work->d.top_entry;
  int16_t entry_code_count = work->d.entry_code_count;
  uint16_t history_pos = work->d.history_pos;
  int16_t prev_code = work->prev_code;
  int16_t code = work->code;
  uint16_t first_byte = work->first_byte;
  uint16_t marker_seen = work->marker_seen;
  uint8_t last_byte = work->last_byte;
  uint8_t* plain_from = op;  // last_byte is exact here; plain bytes follow
  uint16_t depth = 0;
  uint8_t stop = kFastEdge;
  AgeWindow window;  // not used while the dictionary grows

  while (op != op_end) {
    if (pos > pos_last) break;
    // At least 57 bits from pos on, more than a code takes (a flag and 13
    // bits).
    const uint64_t hold = load_le64(src + (pos >> 3)) >> (pos & 7);
    const uint16_t mask = static_cast<uint16_t>((1u << code_width) - 1);
    uint16_t v;
    if (entry_code_count < kMethod10PlainThreshold) {
      // Flagged mode. Flag 0: an 8-bit literal; flag 1: a value of
      // code_width bits, 0 the end code.
      if ((hold & 1) == 0) {
        v = static_cast<uint16_t>((hold >> 1) & 0xFF);
        pos += 9;
        code = static_cast<int16_t>(-1 - v);
      } else {
        v = static_cast<uint16_t>((hold >> 1) & mask);
        pos += code_width + 1u;
        code = static_cast<int16_t>(v);
      }
    } else {
      // Plain mode: the value less 256.
      v = static_cast<uint16_t>(hold & mask);
      pos += code_width;
      code = static_cast<int16_t>(v - kMethod10PlainBase);
    }
    if (code < 0) {
      // A literal: the byte itself, unless the run-length stage has a part
      // in it.
      const uint8_t b = static_cast<uint8_t>(~code);
      first_byte = b;
      if (b != kRunMarker && !marker_seen) {
        *op++ = b;
        goto string_written;
      }
      s->stack[0] = b;
      depth = 1;
    } else {
      if (code == 0) {
        stop = kFastEnd;
        break;
      }
      uint64_t w;
      const uint16_t n = walk_string<false>(s, code, top_entry, &window, &first_byte, &w);
      if (n <= 8 && !marker_seen && op_end - op >= 8 && !has_marker(w)) {
        // A short string: one word, of which the bytes beyond the string
        // fall within the room and count for nothing.
        store_le64(op, w);
        op += n;
        goto string_written;
      } else {
        if (n <= 8) {
          // On the stack after all, last byte first.
          store_le64(s->stack, __builtin_bswap64(w << (64 - 8 * n)));
        }
        depth = n;
        if (!marker_seen && op_end - op >= depth + 7) {
          const uint16_t written = copy_plain_string(s, depth, op);
          op += written;
          depth = static_cast<uint16_t>(depth - written);
          if (depth == 0) goto string_written;
        }
      }
    }
    // From a run marker on, or with too little room for words.
    if (op != plain_from) last_byte = op[-1];
    depth = run_length_string(s, depth, &op, op_end, &marker_seen, &last_byte);
    plain_from = op;
    if (depth != 0) {
      stop = kFastString;
      break;
    }
  string_written:
    if (prev_code != 0) {
      // The history of entry codes decides the mode of the next code.
      const uint8_t named_entry = code > 0 ? 1 : 0;
      const uint8_t flagged = entry_code_count < kMethod10PlainThreshold ? 1 : 0;
      entry_code_count = static_cast<int16_t>(entry_code_count + named_entry -
                                              s->history[history_pos]);
      s->history[history_pos] = named_entry;
      history_pos = history_pos + 1 == kMethod10HistoryCells ? 0
                                                             : static_cast<uint16_t>(history_pos + 1);
      const uint8_t now_flagged = entry_code_count < kMethod10PlainThreshold ? 1 : 0;
      if (now_flagged != flagged) width_limit = width_limit_for(static_cast<uint8_t>(code_width), now_flagged);
      const uint16_t index = ++top_entry;
      if (top_entry >= width_limit) {
        ++code_width;
        width_limit = width_limit_for(static_cast<uint8_t>(code_width), now_flagged);
      }
      s->prefix[index] = prev_code;
      s->suffix[index] = static_cast<uint8_t>(first_byte);
      s->age[index] = kMethod10AgeNew;
      if (top_entry == kMethod10LastEntry) {
        prev_code = code;
        stop = kFastFull;
        break;
      }
    }
    prev_code = code;
  }
  finish_fast_bits(work, src, pos, static_cast<uint16_t>(op - dst));
  work->d.flagged_mode = entry_code_count < kMethod10PlainThreshold ? 1 : 0;
  work->d.code_width = static_cast<uint8_t>(code_width);
  work->d.width_limit = width_limit;
  work->d.top_entry = top_entry;
  work->d.entry_code_count = entry_code_count;
  work->d.history_pos = history_pos;
  work->prev_code = prev_code;
  work->code = code;
  work->first_byte = first_byte;
  work->depth = depth;
  work->marker_seen = marker_seen;
  work->last_byte = op != plain_from ? op[-1] : last_byte;
  return stop;
}

// The run-length stage's fields in the loop for a full dictionary, with the
// string a slow write leaves on the stack. They matter only to strings that
// meet a marker, so they stay in memory.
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
__attribute__((noinline)) uint8_t* write_slowly(State* s, uint8_t* op, uint8_t* op_end,
                                                RunStage* run) {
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

// The fast loop once the dictionary is full: as fast_codes, with the width
// at 13 (the dictionary fills only once code_width is 13, and it then stays)
// and every entry made from the replacement scan, whose next 8 ages wait in a
// register. Strings that are not written as one word go out of line.
__attribute__((noinline)) uint8_t full_codes(State* s, FastWork* work, const uint8_t* src,
                                             uint16_t have, uint8_t* dst, uint16_t room) {
  constexpr uint16_t kMask = (1u << kMethod10MaxWidth) - 1;
  uint32_t pos = static_cast<uint32_t>(work->in) * 8u - work->bits;
  const uint32_t pos_last = static_cast<uint32_t>(have - kFastInput) * 8u + 7u;
  uint8_t* op = dst + work->out;
  uint8_t* const op_end = dst + room;
  const uint8_t entry_flagged = work->d.flagged_mode;
  int16_t entry_code_count = work->d.entry_code_count;
  uint16_t history_pos = work->d.history_pos;
  int16_t prev_code = work->prev_code;
  int16_t code = work->code;
  uint16_t first_byte = work->first_byte;
  RunStage run;
  run.marker_seen = work->marker_seen;
  run.last_byte = work->last_byte;
  run.plain_from = op;
  run.depth = 0;
  AgeWindow window;
  window.first = static_cast<uint16_t>(work->d.scan_pos + 1);
  window.ages = load_ages(s, window.first);
  uint8_t stop = kFastEdge;

  while (op != op_end) {
    if (pos > pos_last) break;
    const uint64_t hold = load_le64(src + (pos >> 3)) >> (pos & 7);
    if (entry_code_count < kMethod10PlainThreshold) {
      if ((hold & 1) == 0) {
        code = static_cast<int16_t>(-1 - static_cast<int16_t>((hold >> 1) & 0xFF));
        pos += 9;
      } else {
        code = static_cast<int16_t>((hold >> 1) & kMask);
        pos += kMethod10MaxWidth + 1;
      }
    } else {
      code = static_cast<int16_t>(static_cast<int16_t>(hold & kMask) - kMethod10PlainBase);
      pos += kMethod10MaxWidth;
    }
    bool slow = false;
    if (code < 0) {
      const uint8_t b = static_cast<uint8_t>(~code);
      first_byte = b;
      if (__builtin_expect(b == kRunMarker || run.marker_seen, 0)) {
        s->stack[0] = b;
        run.depth = 1;
        slow = true;
      } else {
        *op++ = b;
      }
    } else {
      if (__builtin_expect(code == 0, 0)) {
        stop = kFastEnd;
        break;
      }
      uint64_t w;
      const uint16_t n = walk_string<true>(s, code, kMethod10LastEntry, &window, &first_byte, &w);
      if (__builtin_expect(n <= 8 && !run.marker_seen && op_end - op >= 8 && !has_marker(w), 1)) {
        store_le64(op, w);
        op += n;
      } else {
        if (n <= 8) store_le64(s->stack, __builtin_bswap64(w << (64 - 8 * n)));
        run.depth = n;
        slow = true;
      }
    }
    if (__builtin_expect(slow, 0)) {
      op = write_slowly(s, op, op_end, &run);
      if (run.depth != 0) {
        stop = kFastString;
        break;
      }
    }
    // The history, then the entry made.
    const uint8_t named_entry = code > 0 ? 1 : 0;
    entry_code_count = static_cast<int16_t>(entry_code_count + named_entry - s->history[history_pos]);
    s->history[history_pos] = named_entry;
    history_pos = history_pos + 1 == kMethod10HistoryCells ? 0 : static_cast<uint16_t>(history_pos + 1);
    const uint16_t index = window_scan(s, &window);
    s->prefix[index] = prev_code;
    s->suffix[index] = static_cast<uint8_t>(first_byte);
    prev_code = code;
  }
  finish_fast_bits(work, src, pos, static_cast<uint16_t>(op - dst));
  const uint8_t flagged = entry_code_count < kMethod10PlainThreshold ? 1 : 0;
  if (flagged != entry_flagged) {
    work->d.width_limit = width_limit_for(kMethod10MaxWidth, flagged);
  }
  work->d.flagged_mode = flagged;
  work->d.scan_pos = static_cast<uint16_t>(window.first - 1);
  work->d.entry_code_count = entry_code_count;
  work->d.history_pos = history_pos;
  work->prev_code = prev_code;
  work->code = code;
  work->first_byte = first_byte;
  work->depth = run.depth;
  work->marker_seen = run.marker_seen;
  work->last_byte = op != run.plain_from ? op[-1] : run.last_byte;
  return stop;
}
#endif

}  // namespace

void method10_init(FarState state) {
  State* s = state_as<Method10State>(state);
  s->code_width = 1;
  s->width_limit = 2;
  s->flagged_mode = 1;
  s->top_entry = 0;
  s->prev_code = 0;
  s->scan_pos = 1;
  s->stack_depth = 0;
  s->entry_code_count = 0;
  s->history_pos = 0;
  s->marker_seen = 0;
  s->bit_pos = 0;
  s->resume_state = kBeginCode;
  for (uint16_t i = 0; i < kMethod10HistoryCells; ++i) s->history[i] = 0;
}

uint8_t method10_expand(FarIn src, uint16_t* src_count, FarOut dst, uint16_t* dst_count,
                        FarState state, uint16_t final) {
  State* s = state_as<Method10State>(state);
  const uint16_t have = *src_count;
  const uint16_t room = *dst_count;
  uint16_t in = 0;   // next input byte to take
  uint16_t out = 0;  // bytes written

  // Working copies of the scalar fields.
  Dictionary d;
  load_dictionary(s, &d);
  uint16_t first_byte = s->first_byte;
  int16_t prev_code = s->prev_code;
  int16_t code = s->code;
  uint16_t depth = s->stack_depth;
  uint16_t marker_seen = s->marker_seen;
  uint16_t run_count = s->run_count;
  uint8_t last_byte = static_cast<uint8_t>(s->last_byte);
  uint16_t entry_flag = s->entry_flag;
  uint16_t mode = s->resume_state;

  // Input bits taken but not yet used, the next one in bit 0, and how many.
  // Bytes are taken ahead while input is left, so the bits of a code are
  // there at once; when a call ends, whole bytes still unused are given back,
  // and a byte with some bits used stays unconsumed (bit_pos tells how many).
  // A byte is needed, and the input found used up, only when hold cannot
  // supply the bits wanted after taking all the input there is.
  BitHold hold = 0;
  uint16_t bits = 0;
  uint16_t width = 0;  // bits of the value being read
  if (mode == kTakeWholeByte || mode == kTakeLastBits) {
    // A value spanning bytes: code holds the bits gathered, bits_wanted how
    // many, bit_pos how many are still wanted.
    hold = static_cast<uint16_t>(code);
    bits = s->bits_wanted;
    width = static_cast<uint16_t>(bits + s->bit_pos);
  } else {
    if (mode == kReadValue) width = s->bits_wanted;
    const uint16_t used = s->bit_pos;
    if (used != 0 && have != 0) {
      hold = static_cast<BitHold>(src[0] >> used);
      bits = static_cast<uint16_t>(8 - used);
      in = 1;
    }
  }

// Tops up hold whenever it has fewer than 16 bits, more than a code needs
// (a flag and 13 bits): two bytes at once while two are left, else the last.
#define REFILL()                                                                     \
  do {                                                                               \
    if (bits < 16) {                                                                 \
      if (have - in >= 2) {                                                          \
        hold |= static_cast<BitHold>(src[in] | (src[in + 1] << 8)) << bits;          \
        in = static_cast<uint16_t>(in + 2);                                          \
        bits = static_cast<uint16_t>(bits + 16);                                     \
      } else if (in != have) {                                                       \
        hold |= static_cast<BitHold>(src[in++]) << bits;                             \
        bits = static_cast<uint16_t>(bits + 8);                                      \
      }                                                                              \
    }                                                                                \
  } while (0)

  for (;;) {
#if !defined(SFX_DOS)
    // While there is plenty of input and room, whole codes go through the
    // fast loop; it leaves a string that meets a run marker, or that the
    // room cannot take whole, to the writing below, and the codes at the
    // end of the input and the room to the careful path.
    if (mode == kBeginCode && out != room && have - in >= kFastInput) {
      FastWork w;
      w.in = in;
      w.out = out;
      w.hold = hold;
      w.bits = bits;
      w.d = d;
      w.prev_code = prev_code;
      w.code = code;
      w.first_byte = first_byte;
      w.marker_seen = marker_seen;
      w.last_byte = last_byte;
      uint8_t stop = d.top_entry == kMethod10LastEntry
                         ? full_codes(s, &w, src, have, dst, room)
                         : fast_codes(s, &w, src, have, dst, room);
      if (stop == kFastFull) stop = full_codes(s, &w, src, have, dst, room);
      in = w.in;
      out = w.out;
      hold = w.hold;
      bits = w.bits;
      d = w.d;
      prev_code = w.prev_code;
      code = w.code;
      first_byte = w.first_byte;
      marker_seen = w.marker_seen;
      last_byte = w.last_byte;
      if (stop == kFastEnd) {
        in = have;
        goto complete;
      }
      if (stop == kFastString) {
        depth = w.depth;
        mode = kWriteString;
      }
    }
#endif
    switch (mode) {
      case kWriteRun: {
        // The rest of a run that did not fit comes before anything else.
        uint16_t n = static_cast<uint16_t>(room - out);
        if (n > run_count) n = run_count;
        for (uint16_t i = 0; i < n; ++i) dst[out + i] = last_byte;
        out = static_cast<uint16_t>(out + n);
        run_count = static_cast<uint16_t>(run_count - n);
        if (run_count != 0) goto suspend;
        marker_seen = 0;
        mode = kWriteString;
        continue;
      }

      case kBeginCode:
      default:
        // Another code is begun only while room is left.
        if (out == room) {
          if (final && in == have && bits == 0) goto complete;
          mode = kBeginCode;
          goto suspend;
        }
        [[fallthrough]];

      case kReadFlag:
        // Flagged mode: flag 0 announces an 8-bit literal, flag 1 a value of
        // code_width bits.
        REFILL();
        if (d.flagged_mode) {
          if (bits == 0) {
            if (final) goto complete;
            mode = kReadFlag;
            goto suspend;
          }
          entry_flag = static_cast<uint16_t>(hold & 1);
          hold >>= 1;
          --bits;
          width = entry_flag ? d.code_width : 8;
        } else {
          width = d.code_width;
        }
        [[fallthrough]];

      case kReadValue:
      case kTakeWholeByte:
      case kTakeLastBits: {
        // The value's bits come least significant first, from the unused
        // bits of the current byte up and on into the next bytes.
        if (bits < width) {
          REFILL();
          if (bits < width) {
            // All input is taken and every bit of it gathered into the
            // value. An unfinished code at the end of the data writes nothing.
            if (final) goto complete;
            mode = bits == 0 ? kReadValue : (width - bits >= 8 ? kTakeWholeByte : kTakeLastBits);
            goto suspend;
          }
        }
        const uint16_t v = static_cast<uint16_t>(hold & ((1u << width) - 1));
        hold >>= width;
        bits = static_cast<uint16_t>(bits - width);
        if (!d.flagged_mode) {
          code = static_cast<int16_t>(v - kMethod10PlainBase);
        } else {
          code = entry_flag ? static_cast<int16_t>(v) : static_cast<int16_t>(-1 - v);
        }
        // The end code closes the stream; the rest of the input is ignored.
        if (code == 0) {
          in = have;
          goto complete;
        }
        depth = push_string(s, code, d.top_entry, &first_byte);
        [[fallthrough]];
      }

      case kWriteString:
        // The string leaves the stack first byte first, through the
        // run-length stage. Its marker and last byte carry over from string
        // to string: a marker may end one code's string and its count begin
        // the next.
        if (!marker_seen && depth <= room - out) {
          // Room for all of it: only a marker needs the careful path below.
          while (depth != 0) {
            const uint8_t b = s->stack[depth - 1];
            if (b == kRunMarker) break;
            --depth;
            dst[out++] = b;
            last_byte = b;
          }
        }
        while (depth != 0) {
          if (out == room) {
            mode = kWriteString;
            goto suspend;
          }
          const uint8_t b = s->stack[--depth];
          if (marker_seen) {
            if (b == 0) {
              // 90h 00h is one 90h; the byte a run repeats stays as it was.
              dst[out++] = kRunMarker;
              marker_seen = 0;
            } else {
              // 90h N: N - 1 more copies of the last plain byte.
              run_count = static_cast<uint16_t>(b - 1);
              uint16_t n = static_cast<uint16_t>(room - out);
              if (n > run_count) n = run_count;
              for (uint16_t i = 0; i < n; ++i) dst[out + i] = last_byte;
              out = static_cast<uint16_t>(out + n);
              run_count = static_cast<uint16_t>(run_count - n);
              if (run_count != 0) {
                mode = kWriteRun;
                goto suspend;
              }
              marker_seen = 0;
            }
          } else if (b == kRunMarker) {
            marker_seen = 1;
          } else {
            dst[out++] = b;
            last_byte = b;
          }
        }
        if (prev_code != 0) record_code(s, &d, code, prev_code, first_byte);
        prev_code = code;
        mode = kBeginCode;
        break;
    }
  }

suspend:
  if (mode == kTakeWholeByte || mode == kTakeLastBits) {
    // Every byte taken is consumed; the gathered bits wait in the record.
    s->code = static_cast<int16_t>(hold);
    s->bits_wanted = bits;
    s->bit_pos = static_cast<uint16_t>(width - bits);
  } else {
    // Whole bytes taken ahead go back; the unused bits left belong to the
    // last byte taken, which is then given again.
    in = static_cast<uint16_t>(in - (bits >> 3));
    bits &= 7;
    if (bits != 0) --in;
    s->bit_pos = bits != 0 ? static_cast<uint16_t>(8 - bits) : 0;
    s->bits_wanted = width;
    s->code = code;
  }
  store_dictionary(s, &d);
  s->first_byte = first_byte;
  s->prev_code = prev_code;
  s->stack_depth = depth;
  s->marker_seen = marker_seen;
  s->run_count = run_count;
  s->last_byte = last_byte;
  s->entry_flag = entry_flag;
  s->resume_state = mode;
  *src_count = in;
  *dst_count = out;
  return 0;

complete:
  *src_count = in;
  *dst_count = out;
  return 1;
#undef REFILL
}
