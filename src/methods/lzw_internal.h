// What the two paths of the LZW expander share (methods 8 and 9): the
// careful, resumable loop of lzw_expand (lzw.cpp) and the host's fast loop
// (host/lzw_fast.cpp), which lzw_expand hands its working variables to and
// takes them back from.
#pragma once

#include <cstdint>

#include "methods/inline_hints.h"
#include "methods/lzw.h"
#include "platform/far_area.h"

// The stack is filled from its top end down, so that the string stands in
// memory first byte first, from stack[top] to the end of the stack; the
// record's stack_depth is kLzwStackSize - top.
constexpr uint16_t kStackEnd = kLzwStackSize;

// The largest code of a width: at the maximum width the table's limit, so
// that the width never grows past it.
SFX_HOT uint16_t largest_code(uint16_t width, uint16_t max_width, uint16_t table_limit) {
  return width == max_width ? table_limit : static_cast<uint16_t>((1u << width) - 1);
}

// The working variables of a call that both loops use. lzw_expand keeps them
// here for the whole call, so that the fast loop takes them over and hands
// them back in place. Input positions are offsets into this call's input.
struct LzwRegs {
  uint16_t out;          // bytes written by this call
  uint16_t top;          // the string on the stack: stack[top] to its end
  uint16_t first_byte;   // first byte of the string decoded last
  uint16_t code;         // the code read and not yet processed
  uint16_t prev_code;    // the code processed before it
  uint16_t code_width;
  uint16_t max_code;
  uint16_t next_free;
  uint16_t group_len;    // bytes of the current group from this input
  uint16_t read_pos;     // where the current group begins, or kLzwInCarry
  uint16_t next_group;   // where the next group begins
  // The current group, split into its codes once when it begins: codes[0]
  // to codes[count - 1], of which the first `taken` have been read. In the
  // record's terms bit_pos is taken * code_width, and bit_pos < bit_limit
  // exactly while taken < count; a clear or a width change ends the group
  // early by setting count = taken (bit_limit 0).
  uint16_t count;
  uint16_t taken;
  uint16_t marker_seen;  // method 8's run-length stage
  uint8_t last_byte;     // method 8's run-length stage
  uint16_t codes[9];     // room for the fast loop's end mark behind a whole group
};

#if !defined(SFX_DOS)
// Where lzw_expand goes on after the fast loop.
enum LzwFastExit : uint8_t {
  kFastReadCode,     // the next code is to be read (from the current group or the next)
  kFastProcessCode,  // `code` was read and is to be processed
  kFastWriteString,  // the string stands on the stack from `top` on, its entry made
};

// The host's fast loop (host/lzw_fast.cpp), with kRunLength for method 8.
template <bool kRunLength>
LzwFastExit lzw_fast_codes(FarState state, FarIn src, uint16_t have, FarOut dst, uint16_t room,
                           uint16_t table_limit, uint16_t max_width, LzwRegs* r);
#endif
