// Methods 8 and 9: LZW expansion with a growing code width (method 8 with a
// run-length stage behind it).
//
// The code stream:
//   - Codes 0..255 stand for that byte, 256 is the clear code, codes from 257
//     up name table entries. Each code after the first adds one entry: the
//     previous code's string followed by the first byte of this code's
//     string. (The first code after a clear makes entry 256, which is never
//     read because 256 always means clear.)
//   - Codes are packed least significant bit first: bit k of a group is bit
//     k mod 8 of the group's byte k div 8, and a code's lowest bit comes
//     first.
//   - Codes come in groups that begin on a byte boundary: while the width is
//     w bits a group is w bytes long and holds 8 codes. A clear code and a
//     change of width end a group early; the rest of its bytes is skipped.
//     The last group of a stream may be shorter and holds as many whole codes
//     as fit in it; fewer than 2 bytes hold none.
//   - The width starts at 9 and grows by one once the next entry would not
//     fit in the current width: after 256 codes to 10, after 512 more to 11,
//     1024 more to 12, 2048 more to 13, never past the entry's maximum width
//     (method 8's first data byte, 0..13; 13 for method 9). Widths 0 to 8
//     allow no entries at all and keep every code 9 bits wide; width 9 still
//     grows to 10 bits but adds no entry beyond 511.
//   - Method 8 passes the expanded bytes through the run-length rule of
//     method 3 (methods/rle.h), whose state carries from code to code.
#pragma once

#include <cstdint>

#include "methods/decode_step.h"
#include "platform/far_area.h"

constexpr uint16_t kLzwClearCode = 256;
constexpr uint16_t kLzwFirstWidth = 9;      // bits of the codes after a clear
constexpr uint16_t kLzwLargestWidth = 13;   // no code is ever wider
constexpr uint16_t kLzwTableSize = 8192;    // 1 << kLzwLargestWidth entries
constexpr uint16_t kLzwStackSize = 8192;    // longest string that is written
constexpr uint16_t kLzwGroupMax = 13;       // bytes of a group of 13-bit codes

// `read_pos` when the current group lies in `carry`, not in the input.
constexpr uint16_t kLzwInCarry = 0xFFFF;

// Where the next call of lzw_expand resumes. The values are the numbers the
// format's description uses.
enum LzwResume : uint16_t {
  kLzwProcessPendingClear = 0,  // fresh entry: start the table afresh
  kLzwWriteRestOfStack = 1,     // the room ran out while writing a string
  kLzwFinishRun = 2,            // the room ran out inside a run (method 8)
  kLzwCompleteCarriedGroup = 3, // the input ended inside a group of codes
  kLzwProcessPendingCode = 4,   // the room ran out right after a code was read
};

// The expander's record, at the first byte of the DecoderState block. Input
// positions are offsets from the first byte that the next call is given (the
// unconsumed rest of the input presented again), never pointers.
struct LzwState {
  uint16_t stack_depth;  // bytes held on `stack`
  uint16_t first_byte;   // first byte of the string decoded last
  uint16_t code;         // the code read and not yet processed
  uint16_t prev_code;    // the code processed before it
  uint16_t last_byte;    // run-length stage: the byte that a run repeats
  uint8_t run_length;    // 1: method 8's run-length stage applies
  uint8_t reserved;      // keeps the 16-bit fields on even offsets
  uint16_t run_count;    // copies of last_byte still to be written
  uint16_t marker_seen;  // 1 after a run marker until its count is handled
  uint16_t code_width;   // bits of the next code
  uint16_t max_code;     // largest code of this width (table_limit at the top)
  uint16_t table_limit;  // 1 << max_width: entries are added below it
  int16_t bit_limit;     // codes are taken while bit_pos is below it
  int16_t bit_pos;       // bit offset of the next code in the current group
  uint16_t next_free;    // the code the next table entry receives
  uint16_t group_len;    // bytes of the current group from the current input
  uint16_t read_pos;     // offset of the current group's first byte, or kLzwInCarry
  uint16_t next_group;   // offset at which the next group begins
  uint16_t resume_state; // LzwResume
  uint16_t prefix[kLzwTableSize];  // code of an entry's string less its last byte
  uint8_t suffix[kLzwTableSize];   // last byte of an entry's string
  uint8_t stack[kLzwStackSize];    // the string being written: pushed last byte
                                   // first from the end down, so that it reads
                                   // first byte first from stack[8192 - depth]
  uint8_t carry[kLzwGroupMax];     // a group that the end of a chunk cut short
  uint8_t reserved2;
  uint16_t carry_len;    // bytes held in carry
  uint16_t max_width;    // the maximum width given to lzw_init
};
static_assert(sizeof(LzwState) <= kDecoderStateSize,
              "LzwState must fit in the DecoderState block");

// Prepares an entry in the DecoderState block: `max_width` 0..13 (method 8:
// its first data byte; method 9: 13), `run_length` 1 for method 8.
void lzw_init(FarState state, uint16_t max_width, uint8_t run_length);

// The decode step of methods 8 and 9 (see methods/decode_step.h). Input that
// a call did not consume must be presented again, unchanged, by the next call.
uint8_t lzw_expand(FarIn src, uint16_t* src_count, FarOut dst,
                   uint16_t* dst_count, FarState state, uint16_t final);
