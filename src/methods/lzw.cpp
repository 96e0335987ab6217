#include "methods/lzw.h"

#include <cstddef>
#include <cstring>

#include "methods/lzw_internal.h"
#include "methods/rle.h"
#include "methods/run_length.h"

// How lzw_expand works through a stream (the format is described in lzw.h):
//
//   process a code    clear the table, or walk the code's entries onto the
//                     stack and add the entry that the code implies;
//   write the string  pop it off the stack, through the run-length rule for
//                     method 8;
//   read a code       from the current group, beginning another group when the
//                     current one has no whole code left.
//
// Each of these may stop when the room or the input runs out; `resume_state`
// tells the next call where to go on. Input positions (read_pos, next_group)
// are offsets from the start of this call's input. A call that stops leaves
// the current group unconsumed, so the next call finds it again at offset 0
// and its offsets are stored relative to that; a group that the end of a
// chunk cuts short is kept in `carry` and all input is consumed.
//
// On the host, the reading of a code hands the codes that cannot end a call
// to a fast loop (host/lzw_fast.cpp): whole groups split with wide loads,
// strings written in blocks of 8 bytes where the room has 7 to spare. It
// takes exactly the steps described here and returns at the point where one
// of them would stop, so that every call ends as it would without it.
//
// Damaged data cannot make the expander read outside its tables: every
// entry from 257 up was made after the last clear with a prefix below its
// own number (a code above next_free counts as next_free), so a walk only
// meets smaller numbers and ends on a byte value. (Entry 256 keeps the code
// from before the clear as its prefix, but only a walk that starts on it can
// reach it, and that happens only when that prefix is a byte value.) A walk
// that filled the stack would end the expansion anyway.

namespace {

// A group of `len` bytes yields codes while all their bits lie in it: while
// bit_pos is below this.
inline int16_t group_bit_limit(uint16_t len, uint16_t width) {
  return static_cast<int16_t>(8 * len - width + 1);
}

// Splits a group of `len` bytes at bytes[from] into its codes of `width`
// bits, lowest bit first; returns how many whole codes it holds (8 in a
// whole group, fewer in a short last one). `available` is how many bytes
// the area holds from `from` on.
template <class ByteArea>
inline uint16_t unpack_group(ByteArea bytes, uint16_t from, uint16_t len, uint16_t width,
                             uint16_t* codes, uint16_t available) {
  const uint32_t mask = (1u << width) - 1;
  if (len == width && available > len) {
    // A whole group with a byte behind it: each code from three bytes.
    uint16_t p = 0;
    for (uint16_t k = 0; k < 8; ++k) {
      const uint16_t at = static_cast<uint16_t>(from + (p >> 3));
      const uint32_t v = static_cast<uint32_t>(bytes[at]) |
                         static_cast<uint32_t>(bytes[at + 1]) << 8 |
                         static_cast<uint32_t>(bytes[at + 2]) << 16;
      codes[k] = static_cast<uint16_t>((v >> (p & 7)) & mask);
      p = static_cast<uint16_t>(p + width);
    }
    return 8;
  }
  uint32_t acc = 0;
  uint16_t bits = 0;
  uint16_t n = 0;
  const uint16_t end = static_cast<uint16_t>(from + len);
  while (n < 8) {
    while (bits < width) {
      if (from == end) return n;
      acc |= static_cast<uint32_t>(bytes[from++]) << bits;
      bits = static_cast<uint16_t>(bits + 8);
    }
    codes[n++] = static_cast<uint16_t>(acc & mask);
    acc >>= width;
    bits = static_cast<uint16_t>(bits - width);
  }
  return n;
}

// Pushes the string of code `c` onto the stack below stack[top], last byte
// first, by walking its entries back to its first byte; the string then
// stands first byte first from the returned top on. Returns 0 when the
// stack is full before a byte value is reached: only a loop among damaged
// entries does that. (Kept apart so that the walk has registers to itself.)
[[gnu::noinline]] uint16_t push_string(LzwState SFX_FAR_STATE* st, uint16_t c, uint16_t top) {
  while (c >= 256) {
    if (top <= 1) return 0;
    st->stack[--top] = st->suffix[c];
    c = st->prefix[c];
  }
  st->stack[--top] = static_cast<uint8_t>(c);
  return top;
}

// Eight bytes from from[from_at..] to to[to_at..], written out with no
// loop: a fixed count the branch predictor need not learn.
template <class To, class From>
inline void copy8(To to, uint16_t to_at, From from, uint16_t from_at) {
  to[to_at + 0] = from[from_at + 0];
  to[to_at + 1] = from[from_at + 1];
  to[to_at + 2] = from[from_at + 2];
  to[to_at + 3] = from[from_at + 3];
  to[to_at + 4] = from[from_at + 4];
  to[to_at + 5] = from[from_at + 5];
  to[to_at + 6] = from[from_at + 6];
  to[to_at + 7] = from[from_at + 7];
}

// Writes the string at stack[*top] to the end of the stack while room is
// left. A long string with room for 7 bytes more goes in whole blocks of 8
// bytes: the bytes behind it are written too, inside the room, and are
// overwritten by what follows or not counted as produced; the bytes read
// behind the stack lie in the record's carry area, inside the block.
inline uint16_t copy_string(FarState state, uint16_t* top, FarOut dst, uint16_t out,
                            uint16_t room) {
  constexpr uint16_t kStackAt = offsetof(LzwState, stack);
  static_assert(offsetof(LzwState, stack) + kLzwStackSize + 8 <= sizeof(LzwState),
                "8-byte blocks copied from the stack stay within the record");
  const uint16_t t = *top;
  const uint16_t len = static_cast<uint16_t>(kStackEnd - t);
  const uint16_t space = static_cast<uint16_t>(room - out);
  if (len >= 16 && space >= len + 7) {
    for (uint16_t i = 0; i < len; i = static_cast<uint16_t>(i + 8)) {
      copy8(dst, static_cast<uint16_t>(out + i), state, static_cast<uint16_t>(kStackAt + t + i));
    }
    *top = kStackEnd;
    return static_cast<uint16_t>(out + len);
  }
  const uint16_t n = space < len ? space : len;
  for (uint16_t i = 0; i < n; ++i) dst[out + i] = state[kStackAt + t + i];
  *top = static_cast<uint16_t>(t + n);
  return static_cast<uint16_t>(out + n);
}

using State = LzwState SFX_FAR_STATE;

// The record's fields as the working variables of a call begin.
SFX_ALWAYS_INLINE void load_regs(const State* st, LzwRegs* w) {
  w->out = 0;
  w->top = static_cast<uint16_t>(kStackEnd - st->stack_depth);
  w->first_byte = st->first_byte;
  w->code = st->code;
  w->prev_code = st->prev_code;
  w->last_byte = static_cast<uint8_t>(st->last_byte);
  w->marker_seen = st->marker_seen;
  w->code_width = st->code_width;
  w->max_code = st->max_code;
  w->next_free = st->next_free;
  w->group_len = st->group_len;
  w->read_pos = st->read_pos;
  w->next_group = st->next_group;
  w->count = 0;
  w->taken = 0;
}

// The working variables back into the record when a call suspends, the
// current group's offsets moved to the start of the rest of the input that
// the next call is given (the call consumed `consumed` bytes).
SFX_ALWAYS_INLINE void store_regs(State* st, const LzwRegs* w, uint16_t consumed) {
  st->stack_depth = static_cast<uint16_t>(kStackEnd - w->top);
  st->first_byte = w->first_byte;
  st->code = w->code;
  st->prev_code = w->prev_code;
  st->last_byte = w->last_byte;
  st->marker_seen = w->marker_seen;
  st->code_width = w->code_width;
  st->max_code = w->max_code;
  st->bit_pos = static_cast<int16_t>(w->taken * w->code_width);
  st->bit_limit =
      w->taken < w->count
          ? group_bit_limit(w->read_pos == kLzwInCarry ? st->carry_len : w->group_len, w->code_width)
          : 0;
  st->next_free = w->next_free;
  st->group_len = w->group_len;
  st->read_pos = w->read_pos == kLzwInCarry ? kLzwInCarry : static_cast<uint16_t>(w->read_pos - consumed);
  st->next_group = static_cast<uint16_t>(w->next_group - consumed);
}

// A call that resumes inside a group finds it again (in carry or at the
// start of its input) and splits it once more.
SFX_ALWAYS_INLINE void resume_group(const State* st, LzwRegs* w, FarIn src, uint16_t have) {
  if (st->bit_pos >= st->bit_limit) return;
  if (w->read_pos == kLzwInCarry) {
    w->count = unpack_group(st->carry, 0, st->carry_len, w->code_width, w->codes, 0);
  } else {
    w->count = unpack_group(src, w->read_pos, w->group_len <= have ? w->group_len : have,
                            w->code_width, w->codes, static_cast<uint16_t>(have - w->read_pos));
  }
  w->taken = static_cast<uint16_t>(st->bit_pos / w->code_width);
}

// What processing a code leads to.
enum CodeOutcome : uint8_t {
  kCodeString,   // its string stands on the stack
  kCodeCleared,  // the clear code: the next code is read
  kCodeEnds,     // an invalid code or a loop among damaged entries ends the entry
};

// Processes w->code: a clear starts the table afresh; any other code has
// its string walked onto the stack and makes the entry it implies.
SFX_ALWAYS_INLINE CodeOutcome process_code(State* st, LzwRegs* w, uint16_t table_limit,
                                           uint16_t max_width) {
  if (w->code == kLzwClearCode) {
    // Clear: the table starts afresh and the rest of the group is skipped;
    // the previous code stays for entry 256.
    for (uint16_t b = 0; b < 256; ++b) st->prefix[b] = 0;
    w->next_free = 256;
    w->count = w->taken;
    w->code_width = kLzwFirstWidth;
    w->max_code = 511;
    return kCodeCleared;
  }
  // A code not yet in the table can only be the entry that this very code
  // creates: the previous string followed by its own first byte, which is
  // the previous string's first byte. A code above next_free is taken as
  // next_free, also as the next entry's prefix, so that no entry ever leads
  // to one that this stream has not made.
  uint16_t this_code = w->code;
  uint16_t c = w->code;
  uint16_t top = kStackEnd;
  if (c >= w->next_free) {
    st->stack[--top] = static_cast<uint8_t>(w->first_byte);
    c = w->prev_code;
    this_code = w->next_free;
    if (c >= w->next_free) return kCodeEnds;  // invalid code
  }
  top = push_string(st, c, top);
  if (top == 0) return kCodeEnds;  // a loop among damaged entries
  w->top = top;
  c = st->stack[top];
  w->first_byte = c;

  // The entry this code implies: the previous string plus this string's
  // first byte. The width grows once the next entry's code does not fit;
  // the rest of the group is then skipped.
  if (w->next_free < table_limit) {
    st->prefix[w->next_free] = w->prev_code;
    st->suffix[w->next_free] = static_cast<uint8_t>(c);
    ++w->next_free;
    if (w->next_free > w->max_code) {
      w->count = w->taken;
      ++w->code_width;
      w->max_code = largest_code(w->code_width, max_width, table_limit);
    }
  }
  w->prev_code = this_code;
  return kCodeString;
}

// Writes the string on the stack while room is left; method 8 through the
// run-length rule, its state carried from string to string. Returns 1 when
// a run did not fit in the room (its rest in *run_count).
SFX_ALWAYS_INLINE uint8_t write_string(FarState state, State* st, LzwRegs* w, FarOut dst,
                                       uint16_t room, uint8_t run_length, uint16_t* run_count) {
  if (!run_length) {
    w->out = copy_string(state, &w->top, dst, w->out, room);
    return 0;
  }
  while (w->top != kStackEnd && w->out < room) {
    if (run_length_byte(st->stack[w->top++], dst, &w->out, room, &w->marker_seen, &w->last_byte,
                        run_count))
      return 1;
  }
  return 0;
}

// How the beginning of a group went.
enum GroupOutcome : uint8_t {
  kGroupBegun,    // its codes are ready
  kGroupCarried,  // the input ended inside it: its bytes wait in carry
  kGroupNone,     // the stream has ended: no code is left
};

// Begins the group that starts where the last one ended.
SFX_ALWAYS_INLINE GroupOutcome begin_group(State* st, LzwRegs* w, FarIn src, uint16_t have,
                                           uint16_t final) {
  const uint16_t left = have > w->next_group ? static_cast<uint16_t>(have - w->next_group) : 0;
  uint16_t len = w->code_width;
  if (left < w->code_width) {
    if (!final) {
      // The chunk ends inside the group: keep its bytes for the next call,
      // which brings the rest.
      for (uint16_t i = 0; i < left; ++i) st->carry[i] = src[w->next_group + i];
      st->carry_len = left;
      return kGroupCarried;
    }
    // The stream's last group is short; fewer than 2 bytes hold no code.
    if (left < 2) return kGroupNone;
    len = left;
  }
  w->read_pos = w->next_group;
  w->next_group = static_cast<uint16_t>(w->next_group + len);
  w->group_len = len;
  w->count = unpack_group(src, w->read_pos, len, w->code_width, w->codes, left);
  w->taken = 0;
  return kGroupBegun;
}

// The group that the previous chunk cut short takes its missing bytes from
// the start of this input.
SFX_ALWAYS_INLINE GroupOutcome complete_carried_group(State* st, LzwRegs* w, FarIn src,
                                                      uint16_t have, uint16_t final) {
  const uint16_t carried = st->carry_len;
  const uint16_t missing = static_cast<uint16_t>(w->code_width - carried);
  const uint16_t take = have < missing ? have : missing;
  for (uint16_t i = 0; i < take; ++i) st->carry[carried + i] = src[i];
  const uint16_t len = static_cast<uint16_t>(carried + take);
  st->carry_len = len;
  w->group_len = take;
  w->next_group = take;
  w->read_pos = kLzwInCarry;
  if (take < missing) {
    if (!final) return kGroupCarried;  // still short: wait for more
    if (len < 2) return kGroupNone;    // the short last group holds no code
  }
  w->count = unpack_group(st->carry, 0, len, w->code_width, w->codes, 0);
  w->taken = 0;
  return kGroupBegun;
}

}  // namespace

void lzw_init(FarState state, uint16_t max_width, uint8_t run_length) {
  auto* st = state_as<LzwState>(state);
  st->bit_pos = 0;
  st->marker_seen = 0;
  st->table_limit = static_cast<uint16_t>(1u << max_width);
  st->code_width = kLzwFirstWidth;
  st->max_width = max_width;
  st->run_length = run_length;
  st->max_code = 511;
  for (uint16_t b = 0; b < 256; ++b) {
    st->prefix[b] = 0;
    st->suffix[b] = static_cast<uint8_t>(b);
  }
  st->stack_depth = 0;
  st->resume_state = kLzwProcessPendingClear;
  st->code = kLzwClearCode;  // the pending clear starts the table afresh
  st->group_len = 0;
  // Only damaged data reads these before setting them (a first code above
  // 255, a run before the first plain byte); give them fixed values so such
  // data expands the same whatever the block held before. With no previous
  // code a first code above 255 is invalid.
  st->prev_code = 0xFFFF;
  st->first_byte = 0;
  st->last_byte = 0;
  st->run_count = 0;
}

uint8_t lzw_expand(FarIn src, uint16_t* src_count, FarOut dst,
                   uint16_t* dst_count, FarState state, uint16_t final) {
  State* st = state_as<LzwState>(state);
  const uint16_t have = *src_count;
  const uint16_t room = *dst_count;
  const uint8_t run_length = st->run_length;
  const uint16_t table_limit = st->table_limit;
  const uint16_t max_width = st->max_width;
  uint16_t run_count = st->run_count;
  uint16_t mode = st->resume_state;
  LzwRegs w;
  load_regs(st, &w);

  // Where this call resumes. A group that was begun is presented again and
  // split once more.
  if (mode != kLzwProcessPendingClear && mode != kLzwCompleteCarriedGroup)
    resume_group(st, &w, src, have);
  switch (mode) {
    case kLzwProcessPendingClear:
      w.next_group = 0;
      w.read_pos = 0;
      goto process_code;
    case kLzwProcessPendingCode:
      goto process_code;
    case kLzwWriteRestOfStack:
      goto write_string;
    case kLzwFinishRun:
      goto finish_run;
    case kLzwCompleteCarriedGroup:
      goto complete_carried_group;
    default:
      goto complete;  // not a state this routine leaves behind
  }

process_code:
  switch (process_code(st, &w, table_limit, max_width)) {
    case kCodeEnds: goto complete;
    case kCodeCleared: goto read_code;
    case kCodeString: break;
  }

write_string:
  if (write_string(state, st, &w, dst, room, run_length, &run_count)) {
    mode = kLzwFinishRun;
    goto suspend;
  }
  if (w.top != kStackEnd) {
    mode = kLzwWriteRestOfStack;
    goto suspend;
  }

read_code:
#if !defined(SFX_DOS)
  // The fast loop takes over the working variables and hands them back
  // where one of the steps here would stop.
  if (w.out < room) {
    const LzwFastExit e =
        run_length ? lzw_fast_codes<true>(state, src, have, dst, room, table_limit, max_width, &w)
                   : lzw_fast_codes<false>(state, src, have, dst, room, table_limit, max_width, &w);
    if (e == kFastProcessCode) goto process_code;
    if (e == kFastWriteString) goto write_string;
  }
#endif
  if (w.taken == w.count) {
    switch (begin_group(st, &w, src, have, final)) {
      case kGroupCarried:
        mode = kLzwCompleteCarriedGroup;
        goto suspend;
      case kGroupNone: goto complete;
      case kGroupBegun: break;
    }
  }

take_code:
  w.code = w.codes[w.taken++];
  if (w.out == room) {
    mode = kLzwProcessPendingCode;
    goto suspend;
  }
  goto process_code;

finish_run:
  write_run(dst, &w.out, room, w.last_byte, &run_count);
  if (run_count != 0) goto suspend;
  goto write_string;

complete_carried_group:
  switch (complete_carried_group(st, &w, src, have, final)) {
    case kGroupCarried: goto suspend;
    case kGroupNone: goto complete;
    case kGroupBegun: goto take_code;
  }

suspend: {
  // The current group stays unconsumed (states 1, 2 and 4); in state 3 all
  // input is consumed.
  const uint16_t consumed =
      mode == kLzwCompleteCarriedGroup ? have : static_cast<uint16_t>(w.next_group - w.group_len);
  store_regs(st, &w, consumed);
  st->run_count = run_count;
  st->resume_state = mode;
  *src_count = consumed;
  *dst_count = w.out;
  return 0;
}

complete:
  // The entry is over: nothing is stored back, and all input counts as
  // consumed.
  *dst_count = w.out;
  return 1;
}
