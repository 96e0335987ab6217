// What the two paths of the method-10 expander share: the careful,
// resumable loop of method10_expand (method10.cpp) and the host's fast loops
// (host/method10_fast.cpp), which method10_expand hands its working
// variables to and takes them back from.
#pragma once

#include <cstdint>

#include "methods/inline_hints.h"
#include "methods/method10.h"
#include "platform/far_area.h"
#if !defined(SFX_DOS)
#include "methods/wide_words.h"
#endif

// The dictionary's scalar fields while a call runs; they go back into the
// record only when the call suspends.
struct Method10Dictionary {
  uint8_t code_width;
  uint16_t width_limit;
  uint8_t flagged_mode;
  uint16_t top_entry;
  uint16_t scan_pos;
  int16_t entry_code_count;
  uint16_t history_pos;
};

// Input bits are held in a bit buffer, the next one in bit 0. On the host it
// is 64 bits wide, so that one refill of 8 bytes serves several codes.
#if defined(SFX_DOS)
using BitHold = uint32_t;
#else
using BitHold = uint64_t;
#endif

// The working variables of a call that both paths use. method10_expand
// keeps them here for the whole call, so that a fast loop takes them over
// and hands them back in place.
struct Method10Regs {
  uint16_t in;           // next input byte to take
  uint16_t out;          // bytes written
  BitHold hold;          // input bits taken but not yet used, the next in bit 0
  uint16_t bits;         // how many
  Method10Dictionary d;
  int16_t prev_code;
  int16_t code;
  uint16_t first_byte;
  uint16_t depth;        // bytes of the string on the stack
  uint16_t marker_seen;  // the run-length stage
  uint8_t last_byte;     // the run-length stage
};

// code_width grows when top_entry reaches this value. In flagged mode an entry
// value needs only to hold top_entry; in plain mode the 256 literals and the
// end code sit below the entries, so top_entry + 256 must fit.
SFX_HOT uint16_t width_limit_for(uint8_t code_width, uint8_t flagged_mode) {
  const uint16_t limit = static_cast<uint16_t>(1u << code_width);
  return flagged_mode ? limit : static_cast<uint16_t>(limit - kMethod10PlainBase);
}

// Every code but the first goes into the history, a ring over the last 500
// codes: 1 for an entry code (also one that named no entry yet), 0 for a
// literal; *entry_code_count counts the 1s.
SFX_ALWAYS_INLINE void note_in_history(Method10State SFX_FAR_STATE* s, int16_t code,
                                       int16_t* entry_code_count, uint16_t* history_pos) {
  const uint16_t cell = *history_pos;
  const uint8_t named_entry = code > 0 ? 1 : 0;
  *entry_code_count = static_cast<int16_t>(*entry_code_count + named_entry - s->history[cell]);
  s->history[cell] = named_entry;
  *history_pos = (cell + 1 == kMethod10HistoryCells) ? 0 : static_cast<uint16_t>(cell + 1);
}

// The replacement scan takes 1 off the ages it visits and stops at the first
// that thus reaches 0, so it goes through the ages a word at a time: a byte
// equal to 1 becomes a zero byte of w ^ 0101..h, and the lowest high bit of
// (y - 0101..h) & ~y & 8080..h marks the first zero byte of y. Ages are at
// least 1 when a scan starts, so taking 1 off never borrows.
#if defined(SFX_DOS)
// Four ages to a word; the bytes are put together one by one.
using AgeWord = uint32_t;

SFX_HOT AgeWord load_ages(Method10State SFX_FAR_STATE* s, uint16_t i) {
  return static_cast<uint32_t>(s->age[i]) | static_cast<uint32_t>(s->age[i + 1]) << 8 |
         static_cast<uint32_t>(s->age[i + 2]) << 16 | static_cast<uint32_t>(s->age[i + 3]) << 24;
}

SFX_HOT void store_ages(Method10State SFX_FAR_STATE* s, uint16_t i, AgeWord v) {
  s->age[i] = static_cast<uint8_t>(v);
  s->age[i + 1] = static_cast<uint8_t>(v >> 8);
  s->age[i + 2] = static_cast<uint8_t>(v >> 16);
  s->age[i + 3] = static_cast<uint8_t>(v >> 24);
}

SFX_HOT unsigned lowest_set_bit(AgeWord v) { return static_cast<unsigned>(__builtin_ctz(v)); }
#else
// Eight ages to a word, read and written whole (little-endian).
using AgeWord = uint64_t;

SFX_ALWAYS_INLINE AgeWord load_ages(Method10State* s, uint16_t i) { return load_le64(&s->age[i]); }
SFX_ALWAYS_INLINE void store_ages(Method10State* s, uint16_t i, AgeWord v) { store_le64(&s->age[i], v); }
SFX_ALWAYS_INLINE unsigned lowest_set_bit(AgeWord v) { return static_cast<unsigned>(__builtin_ctzll(v)); }
#endif

constexpr unsigned kAgesPerWord = sizeof(AgeWord);
constexpr AgeWord kByteOnes = static_cast<AgeWord>(0x0101010101010101ull);
constexpr AgeWord kByteHighs = static_cast<AgeWord>(0x8080808080808080ull);

// The lowest high bit of the result marks the first zero byte of y (the
// higher ones may be false).
SFX_HOT AgeWord zero_bytes(AgeWord y) { return (y - kByteOnes) & ~y & kByteHighs; }

#if !defined(SFX_DOS)
// The fast loops read each code from the 8 input bytes that begin with the
// code's first bit, so they run only while 8 bytes are left from there on.
constexpr uint16_t kFastInput = 8;

// How the fast loops ended.
enum Method10FastStop : uint8_t {
  kFastEdge,      // near the end of the input or the room: the careful path goes on
  kFastString,    // the rest of the string on the stack needs more room
  kFastEnd,       // the end code
  kFastFull,      // the dictionary has just become full (between the two loops only)
};

// The host's fast loops (host/method10_fast.cpp): codes while at least
// kFastInput bytes of input are left and the room is not used up. Returns
// kFastEdge, kFastString or kFastEnd.
Method10FastStop method10_fast_codes(Method10State* s, Method10Regs* w, const uint8_t* src,
                                     uint16_t have, uint8_t* dst, uint16_t room);

// The out-of-line parts of the replacement scan (method10.cpp): the scan
// from entry `from` on for one that began behind `start` (the pick, or 0
// after a full cycle), and the first entry with the lowest age after a full
// cycle, which the loop for a full dictionary uses too.
uint16_t method10_scan_ages(Method10State* s, uint16_t from, uint16_t start);
uint16_t method10_least_used_entry(Method10State* s, uint16_t start);
#endif
