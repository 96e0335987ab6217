// Method 10: adaptive LZW with an aging dictionary and two code modes,
// followed by a run-length stage.
//
// Packed data: one bit stream with no header, each byte taken from bit 0 up,
// a value of n bits with its least significant bit first, codes packed
// back to back. Every code is handled as a signed 16-bit internal code:
//   0             the end code, which closes the stream;
//   1 .. 7935     the dictionary entry with that index;
//   -1 .. -256    the literal byte b, held as -1 - b.
// Two code modes:
//   flagged mode  a flag bit, then after flag 0 an 8-bit literal byte, after
//                 flag 1 a value v of code_width bits (0: end code, else the
//                 entry v);
//   plain mode    a value v of code_width bits whose internal code is v - 256
//                 (v below 256 is the byte 255 - v, 256 the end code).
// A stream starts in flagged mode with code_width 1. After each code but the
// first the expander records in a 500-cell history whether the code was an
// entry code, switches to plain mode while 375 or more of those cells say so
// (and back below that), and makes a dictionary entry: the previous code's
// string plus the first byte of the current one. Entries are made in index
// order until 7935 exists; from then on each entry made overwrites one that an
// aging scan picks. code_width grows by one whenever top_entry reaches
// width_limit, never shrinks and never passes 13.
//
// The decoded bytes then pass a run-length stage: 90h 00h stands for one
// 90h byte, 90h N (N = 1..255) for N - 1 more copies of the last plain byte.
// A marker and its count may come from the strings of different codes.
#pragma once

#include <cstdint>

#include "methods/decode_step.h"
#include "platform/far_area.h"

// Where the next call resumes. The values are the numbers the packed-data
// description gives the seven resume points.
enum Method10Resume : uint16_t {
  kBeginCode = 0,        // begin the next code
  kReadFlag = 1,         // flagged mode: read the flag bit, then the value
  kReadValue = 2,        // read the value from its first bit
  kWriteString = 3,      // write the rest of the string on the stack
  kWriteRun = 4,         // write the rest of a run, then the rest of the string
  kTakeWholeByte = 5,    // 8 or more bits of the value still wanted
  kTakeLastBits = 6,     // 1 to 7 bits of the value still wanted
};

// Table slots: index 0 is never used, entries are 1..7935. The longest string
// (a chain through all 7935 entries and the literal at its end) is 7936 bytes,
// exactly the size of the stack.
constexpr uint16_t kMethod10Slots = 7936;
constexpr uint16_t kMethod10LastEntry = 7935;
constexpr uint8_t kMethod10MaxWidth = 13;
// The history covers the last 500 codes; plain mode while 375 or more of them
// were entry codes.
constexpr uint16_t kMethod10HistoryCells = 500;
constexpr int16_t kMethod10PlainThreshold = 375;
// Aging: an entry just made starts at 2, an entry a decoded string passes through is
// set to 4, each visit of the replacement scan takes 1 off.
constexpr uint8_t kMethod10AgeNew = 2;
constexpr uint8_t kMethod10AgeUsed = 4;
// In plain mode the values 0..255 are literals and 256 the end code, so the
// entries start at value 257.
constexpr uint16_t kMethod10PlainBase = 256;

// The expander's record. It fills the DecoderState block exactly; the fields
// lie in this order with no padding (the same in the 16-bit build).
struct __attribute__((packed)) Method10State {
  uint8_t code_width;         // bits of a value (after flag 1 in flagged mode)
  uint16_t width_limit;       // top_entry at which code_width grows
  uint8_t flagged_mode;       // 1 flagged, 0 plain
  uint16_t top_entry;         // highest index made so far, 0..7935
  uint16_t first_byte;        // -1 - (the internal code ending the last chain)
  int16_t prev_code;          // the code before the current one; 0 at first
  int16_t code;               // bits gathered so far, then the internal code
  uint16_t scan_pos;          // where the last replacement scan stopped
  uint16_t stack_depth;       // bytes held on stack
  int16_t entry_code_count;   // history cells holding 1
  uint16_t history_pos;       // the history cell written next, 0..499
  uint16_t marker_seen;       // 1 after a marker until its run is written
  uint16_t run_count;         // copies of last_byte still to be written
  uint16_t last_byte;         // the last plain byte written
  uint16_t bit_pos;           // bits used of the current byte; within a
                              // value spanning bytes, its bits still wanted
  uint16_t entry_flag;        // flagged mode: the flag bit of the code
  uint16_t bits_wanted;       // the value's width; within a value spanning
                              // bytes, its bits gathered so far
  uint16_t resume_state;      // a Method10Resume
  uint8_t stack[kMethod10Slots];    // the string, pushed last byte first
  int16_t prefix[kMethod10Slots];   // the entry's string without its last byte
  uint8_t suffix[kMethod10Slots];   // the entry's last byte
  uint8_t age[kMethod10Slots];      // aging counter
  uint8_t history[kMethod10HistoryCells];  // 1 entry code, 0 literal
};
static_assert(sizeof(Method10State) == kDecoderStateSize,
              "Method10State fills the DecoderState block exactly");
static_assert(__builtin_offsetof(Method10State, width_limit) == 1 &&
                  __builtin_offsetof(Method10State, top_entry) == 4 &&
                  __builtin_offsetof(Method10State, resume_state) == 32 &&
                  __builtin_offsetof(Method10State, stack) == 34 &&
                  __builtin_offsetof(Method10State, prefix) == 7970 &&
                  __builtin_offsetof(Method10State, suffix) == 23842 &&
                  __builtin_offsetof(Method10State, age) == 31778 &&
                  __builtin_offsetof(Method10State, history) == 39714,
              "Method10State fields lie back to back in table order");

// Sets what an entry's expansion relies on: the scalar fields the expansion
// starts from and the 500 history cells. The tables stack, prefix, suffix and
// age, and the fields first_byte, code, run_count, last_byte, entry_flag and
// bits_wanted, keep whatever the block held.
void method10_init(FarState state);

// The decode step of method 10 (see methods/decode_step.h). Between calls it
// keeps only the count of bits already used from the first unconsumed input
// byte, never a position in the caller's buffer: a byte of which only some
// bits were used is not counted as consumed and must be presented again.
uint8_t method10_expand(FarIn src, uint16_t* src_count, FarOut dst,
                        uint16_t* dst_count, FarState state, uint16_t final);
