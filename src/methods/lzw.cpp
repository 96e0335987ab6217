#include "methods/lzw.h"

#include "methods/rle.h"

// How lzw_expand works through a stream (the format is described in lzw.h):
//
//   process a code    clear the table, or walk the code's entries onto the
//                     stack and add the entry that the code implies;
//   write the string  pop it off the stack, through the run-length rule for
//                     method 8;
//   read a code       from the current group, beginning a new group when the
//                     current one has no whole code left.
//
// Each of these may stop when the room or the input runs out; `resume_state`
// tells the next call where to go on. Input positions count from the start
// of this call's input. A call that stops leaves the current group
// unconsumed, so the next call finds it again at offset 0; a group that the
// end of a chunk cuts short is kept in `carry` and all input is consumed.

namespace {

// Internal step of the loop: read the next code. Never stored as a resume
// point (the codes 0..4 are).
constexpr uint16_t kReadNextCode = 5;

// The stack is filled from its top end down, so that the string stands in
// memory first byte first: its first byte is stack[kLzwStackSize - depth].
constexpr uint16_t top_of(uint16_t depth) {
  return static_cast<uint16_t>(kLzwStackSize - depth);
}

// The largest code of a width: at the maximum width the table's limit, so
// that the width never grows past it.
inline uint16_t largest_code(uint16_t width, uint16_t max_width, uint16_t table_limit) {
  return width == max_width ? table_limit : static_cast<uint16_t>((1u << width) - 1);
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
  auto* st = state_as<LzwState>(state);
  const uint16_t have = *src_count;
  const uint16_t room = *dst_count;
  uint16_t out = 0;

  // Load the state into locals; they go back only when the call suspends.
  uint16_t depth = st->stack_depth;
  uint16_t first_byte = st->first_byte;
  uint16_t code = st->code;
  uint16_t prev_code = st->prev_code;
  uint8_t last_byte = static_cast<uint8_t>(st->last_byte);
  const uint8_t run_length = st->run_length;
  uint16_t run_count = st->run_count;
  uint16_t marker_seen = st->marker_seen;
  uint16_t code_width = st->code_width;
  uint16_t max_code = st->max_code;
  const uint16_t table_limit = st->table_limit;
  const uint16_t max_width = st->max_width;
  int16_t bit_limit = st->bit_limit;
  int16_t bit_pos = st->bit_pos;
  uint16_t next_free = st->next_free;
  uint16_t group_len = st->group_len;
  uint16_t read_pos = st->read_pos;
  uint16_t next_group = st->next_group;
  uint16_t mode = st->resume_state;

  // The current group, copied out of the input or out of carry, with zero
  // bytes behind it so that a code can always be taken from three bytes.
  uint8_t group[kLzwGroupMax + 3];

  auto copy_group = [&](uint16_t len) {
    if (read_pos == kLzwInCarry) {
      for (uint16_t i = 0; i < len; ++i) group[i] = st->carry[i];
    } else {
      for (uint16_t i = 0; i < len; ++i) group[i] = src[read_pos + i];
    }
    for (uint16_t i = len; i < sizeof group; ++i) group[i] = 0;
  };
  // A group of `len` bytes yields codes while all their bits lie in it.
  auto begin_group = [&](uint16_t len) {
    copy_group(len);
    bit_pos = 0;
    bit_limit = static_cast<int16_t>(8 * len - code_width + 1);
  };

  // Suspension: store the locals back. The current group stays unconsumed
  // (states 1, 2 and 4), so its offsets move to the start of the rest of the
  // input that the next call is given; in state 3 all input is consumed.
  auto suspend = [&](uint16_t resume) -> uint8_t {
    const uint16_t consumed =
        resume == kLzwCompleteCarriedGroup ? have : static_cast<uint16_t>(next_group - group_len);
    st->stack_depth = depth;
    st->first_byte = first_byte;
    st->code = code;
    st->prev_code = prev_code;
    st->last_byte = last_byte;
    st->run_count = run_count;
    st->marker_seen = marker_seen;
    st->code_width = code_width;
    st->max_code = max_code;
    st->bit_limit = bit_limit;
    st->bit_pos = bit_pos;
    st->next_free = next_free;
    st->group_len = group_len;
    st->read_pos = read_pos == kLzwInCarry ? kLzwInCarry : static_cast<uint16_t>(read_pos - consumed);
    st->next_group = static_cast<uint16_t>(next_group - consumed);
    st->resume_state = resume;
    *src_count = consumed;
    *dst_count = out;
    return 0;
  };

  // Completion: the entry is over, nothing is stored back, and all input
  // counts as consumed.
  auto complete = [&]() -> uint8_t {
    *dst_count = out;
    return 1;
  };

  switch (mode) {
    case kLzwProcessPendingClear:
      next_group = 0;
      read_pos = 0;
      mode = kLzwProcessPendingCode;
      break;
    case kLzwProcessPendingCode:
    case kLzwWriteRestOfStack:
    case kLzwFinishRun:
      // The current group is presented again: copy it out once more. A
      // caller that broke the contract and gave fewer bytes gets zeros.
      if (bit_pos < bit_limit) {
        uint16_t len = group_len;
        if (read_pos == kLzwInCarry) {
          len = st->carry_len;
        } else if (len > have) {
          len = have;
        }
        copy_group(len);
      }
      break;
    case kLzwCompleteCarriedGroup:
      break;
    default:
      return complete();  // not a state this routine leaves behind
  }

  for (;;) {
    switch (mode) {
      case kLzwProcessPendingCode: {
        if (code == kLzwClearCode) {
          // Clear: the table starts afresh and the rest of the group is
          // skipped; the previous code stays for entry 256.
          for (uint16_t b = 0; b < 256; ++b) st->prefix[b] = 0;
          next_free = 256;
          bit_limit = 0;
          code_width = kLzwFirstWidth;
          max_code = 511;
          mode = kReadNextCode;
          break;
        }
        // A code not yet in the table can only be the entry that this very
        // code creates: the previous string followed by its own first byte,
        // which is the previous string's first byte. A code above next_free
        // is taken as next_free, also as the next entry's prefix, so that no
        // entry ever leads to one that this stream has not made.
        uint16_t this_code = code;
        uint16_t c = code;
        if (c >= next_free) {
          depth = 1;
          st->stack[top_of(1)] = static_cast<uint8_t>(first_byte);
          c = prev_code;
          this_code = next_free;
          if (c >= next_free) return complete();  // invalid code
        }
        // Walk the entries back to the string's first byte. A loop among
        // damaged entries ends at the end of the stack, as an invalid code.
        while (c >= 256) {
          if (depth >= kLzwStackSize - 1) return complete();
          ++depth;
          st->stack[top_of(depth)] = st->suffix[c];
          c = st->prefix[c];
        }
        first_byte = c;
        ++depth;
        st->stack[top_of(depth)] = static_cast<uint8_t>(c);

        // The entry this code implies: the previous string plus this
        // string's first byte. The width grows once the next entry's code
        // does not fit; the rest of the group is then skipped.
        if (next_free < table_limit) {
          st->prefix[next_free] = prev_code;
          st->suffix[next_free] = static_cast<uint8_t>(first_byte);
          ++next_free;
          if (next_free > max_code) {
            bit_limit = 0;
            ++code_width;
            max_code = largest_code(code_width, max_width, table_limit);
          }
        }
        prev_code = this_code;
        mode = kLzwWriteRestOfStack;
      }
        [[fallthrough]];

      case kLzwWriteRestOfStack:
        if (!run_length) {
          uint16_t n = static_cast<uint16_t>(room - out);
          if (n > depth) n = depth;
          const uint16_t from = top_of(depth);
          for (uint16_t i = 0; i < n; ++i) dst[out + i] = st->stack[from + i];
          out = static_cast<uint16_t>(out + n);
          depth = static_cast<uint16_t>(depth - n);
        } else {
          // Method 8: the run-length rule of method 3, its state carried
          // from string to string.
          while (depth != 0 && out < room) {
            const uint8_t b = st->stack[top_of(depth)];
            --depth;
            if (marker_seen) {
              marker_seen = 0;
              if (b == 0) {
                dst[out++] = kRunMarker;  // 90h 00h: one 90h byte
              } else {
                run_count = static_cast<uint16_t>(b - 1);
                uint16_t n = static_cast<uint16_t>(room - out);
                if (n > run_count) n = run_count;
                for (uint16_t i = 0; i < n; ++i) dst[out + i] = last_byte;
                out = static_cast<uint16_t>(out + n);
                run_count = static_cast<uint16_t>(run_count - n);
                if (run_count != 0) return suspend(kLzwFinishRun);
              }
            } else if (b == kRunMarker) {
              marker_seen = 1;
            } else {
              last_byte = b;
              dst[out++] = b;
            }
          }
        }
        if (depth != 0) return suspend(kLzwWriteRestOfStack);
        mode = kReadNextCode;
        [[fallthrough]];

      case kReadNextCode:
        if (bit_pos >= bit_limit) {
          // A new group begins where the last one ended.
          const uint16_t left = have > next_group ? static_cast<uint16_t>(have - next_group) : 0;
          uint16_t len = code_width;
          if (left < code_width) {
            if (!final) {
              // The chunk ends inside the group: keep its bytes for the
              // next call, which brings the rest.
              for (uint16_t i = 0; i < left; ++i) st->carry[i] = src[next_group + i];
              st->carry_len = left;
              return suspend(kLzwCompleteCarriedGroup);
            }
            // The stream's last group is short; fewer than 2 bytes hold no
            // code.
            if (left < 2) return complete();
            len = left;
          }
          read_pos = next_group;
          next_group = static_cast<uint16_t>(next_group + len);
          group_len = len;
          begin_group(len);
        }
        {
          // Take the code: code_width bits from bit_pos on, lowest bit first.
          const uint16_t at = static_cast<uint16_t>(bit_pos) >> 3;
          const uint32_t bits = static_cast<uint32_t>(group[at]) |
                                static_cast<uint32_t>(group[at + 1]) << 8 |
                                static_cast<uint32_t>(group[at + 2]) << 16;
          code = static_cast<uint16_t>((bits >> (bit_pos & 7)) & ((1u << code_width) - 1));
          bit_pos = static_cast<int16_t>(bit_pos + code_width);
        }
        if (out == room) return suspend(kLzwProcessPendingCode);
        mode = kLzwProcessPendingCode;
        break;

      case kLzwFinishRun: {
        uint16_t n = static_cast<uint16_t>(room - out);
        if (n > run_count) n = run_count;
        for (uint16_t i = 0; i < n; ++i) dst[out + i] = last_byte;
        out = static_cast<uint16_t>(out + n);
        run_count = static_cast<uint16_t>(run_count - n);
        if (run_count != 0) return suspend(kLzwFinishRun);
        mode = kLzwWriteRestOfStack;
        break;
      }

      case kLzwCompleteCarriedGroup: {
        // The group that the previous chunk cut short takes its missing
        // bytes from the start of this input.
        const uint16_t carried = st->carry_len;
        const uint16_t missing = static_cast<uint16_t>(code_width - carried);
        const uint16_t take = have < missing ? have : missing;
        for (uint16_t i = 0; i < take; ++i) st->carry[carried + i] = src[i];
        const uint16_t len = static_cast<uint16_t>(carried + take);
        st->carry_len = len;
        group_len = take;
        next_group = take;
        read_pos = kLzwInCarry;
        if (take < missing) {
          if (!final) return suspend(kLzwCompleteCarriedGroup);
          if (len < 2) return complete();  // the short last group holds no code
        }
        begin_group(len);
        mode = kReadNextCode;
        break;
      }
    }
  }
}
