#include "methods/lzw.h"

#include <cstddef>
#include <cstring>

#include "methods/rle.h"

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
// to a fast loop (fast_codes below): whole groups split with wide loads,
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

// The stack is filled from its top end down, so that the string stands in
// memory first byte first, from stack[top] to the end of the stack; the
// record's stack_depth is kLzwStackSize - top.
constexpr uint16_t kStackEnd = kLzwStackSize;

// The largest code of a width: at the maximum width the table's limit, so
// that the width never grows past it.
inline uint16_t largest_code(uint16_t width, uint16_t max_width, uint16_t table_limit) {
  return width == max_width ? table_limit : static_cast<uint16_t>((1u << width) - 1);
}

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

// Writes copies of `byte` while `*run` and the room last; what does not fit
// stays in `*run`. Returns the output count it reached.
inline uint16_t write_run(FarOut dst, uint16_t out, uint16_t room, uint8_t byte, uint16_t* run) {
  uint16_t n = static_cast<uint16_t>(room - out);
  if (n > *run) n = *run;
  for (uint16_t i = 0; i < n; ++i) dst[out + i] = byte;
  *run = static_cast<uint16_t>(*run - n);
  return static_cast<uint16_t>(out + n);
}

#if !defined(SFX_DOS)
// ---------------------------------------------------------------------------
// The host's fast loop (methods 8 and 9). It runs whole codes while the
// input holds whole groups and the room takes whole strings, with the same
// steps as the resumable loop below, and hands over to it at one of its
// labels when anything else comes up: the room or the input running short, a
// string (or a run) that does not fit, an invalid code, a loop among damaged
// entries.

// Eight little-endian bytes as a number.
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Splits a whole group of W-bit codes (W bytes) into its 8 codes with two
// loads that stay inside the group: its first 8 bytes (bits 0 to 63) and its
// last 8 (bits 8W - 64 to 8W - 1). For W from 9 to 13 every code lies wholly
// in one of the two.
template <unsigned W>
inline void unpack_whole(const uint8_t* g, uint16_t* codes) {
  const uint64_t a = load_le64(g);
  const uint64_t b = load_le64(g + W - 8);
  constexpr uint64_t kMask = (1u << W) - 1;
  constexpr unsigned kBStart = 8 * (W - 8);
#pragma GCC unroll 8
  for (unsigned k = 0; k < 8; ++k) {
    codes[k] = static_cast<uint16_t>(
        ((k + 1) * W <= 64 ? a >> (k * W) : b >> (k * W - kBStart)) & kMask);
  }
}

[[gnu::always_inline]] inline void unpack_whole(const uint8_t* g, uint16_t width, uint16_t* codes) {
  switch (width) {
    case 9: unpack_whole<9>(g, codes); break;
    case 10: unpack_whole<10>(g, codes); break;
    case 11: unpack_whole<11>(g, codes); break;
    case 12: unpack_whole<12>(g, codes); break;
    default: unpack_whole<13>(g, codes); break;
  }
}

// The locals of lzw_expand that the fast loop takes over and hands back.
struct FastRegs {
  uint16_t out;
  uint16_t top;
  uint16_t first_byte;
  uint16_t code;
  uint16_t prev_code;
  uint16_t code_width;
  uint16_t max_code;
  uint16_t next_free;
  uint16_t group_len;
  uint16_t read_pos;
  uint16_t next_group;
  uint16_t count;
  uint16_t taken;
  uint16_t marker_seen;  // method 8
  uint16_t last_byte;    // method 8
  uint16_t codes[9];     // room for the end mark behind a whole group
};

// The end mark of a group's codes in FastRegs: above every code.
constexpr uint16_t kGroupEnd = 0xFFFF;

// Where lzw_expand goes on after the fast loop.
enum FastExit : uint8_t {
  kFastReadCode,     // the next code is to be read (from the current group or the next)
  kFastProcessCode,  // `code` was read and is to be processed
  kFastWriteString,  // the string stands on the stack from `top` on, its entry made
};

// The run markers among the eight bytes in `w`: bit 7 of each byte is set
// exactly where the byte is one (no carry crosses from byte to byte).
inline uint64_t marker_flags(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  const uint64_t v = w ^ (0x0101010101010101u * kRunMarker);
  return ~(((v & kLow7) + kLow7) | v | kLow7);
}

// Method 8's run-length rule over the string from pos->from to `end`, byte
// by byte, runs written in blocks of 8, while the room takes each byte's
// output so; pos->from stops at the first byte whose output does not fit.
struct RunLengthPos {
  uint8_t* o;
  const uint8_t* from;
  unsigned marker_seen;
  uint8_t last_byte;
};

[[gnu::noinline]] void run_length_bytes(RunLengthPos* pos, const uint8_t* o_end,
                                        const uint8_t* end) {
  uint8_t* o = pos->o;
  const uint8_t* from = pos->from;
  unsigned marker_seen = pos->marker_seen;
  uint8_t last_byte = pos->last_byte;
  for (; from != end; ++from) {
    const uint8_t b = *from;
    if (marker_seen) {
      if (b == 0) {
        if (o == o_end) break;
        *o++ = kRunMarker;  // 90h 00h: one 90h byte
      } else {
        const unsigned n = b - 1u;  // more copies of the last plain byte
        if (static_cast<unsigned>(o_end - o) < n + 7) break;
        const uint64_t w = 0x0101010101010101u * last_byte;
        for (unsigned i = 0; i < n; i += 8) std::memcpy(o + i, &w, 8);
        o += n;
      }
      marker_seen = 0;
    } else if (b == kRunMarker) {
      marker_seen = 1;
    } else {
      if (o == o_end) break;
      last_byte = b;
      *o++ = b;
    }
  }
  pos->o = o;
  pos->from = from;
  pos->marker_seen = marker_seen;
  pos->last_byte = last_byte;
}

// Codes from the current group and whole groups of the input while the room
// is not used up and each string fits with 7 bytes to spare (strings are
// copied in blocks of 8). Strings are walked onto the stack as in the
// resumable loop and copied from there, a single byte straight into the room.
// The hot values live in registers; what changes once per group or per width
// (the group position, the width) stays in *r. With kRunLength (method 8) a
// string without a run marker, while no marker is pending, is copied the
// same way; any other goes through the run-length rule byte by byte here,
// runs written in blocks of 8, and the resumable loop takes over from the
// byte whose output the room cannot take so.
template <bool kRunLength>
[[gnu::noinline]] FastExit fast_codes(FarState state, FarIn src, uint16_t have, FarOut dst,
                                      uint16_t room, uint16_t table_limit, uint16_t max_width,
                                      FastRegs* r) {
  auto* st = state_as<LzwState>(state);
  uint8_t* o = dst + r->out;
  uint8_t* const o_end = dst + room;
  size_t first_byte = r->first_byte;
  size_t prev_code = r->prev_code;
  size_t next_free = r->next_free;
  // Below this an entry is added without a look at the width or the table's
  // limit: the smaller of the two, so that neither is passed.
  size_t add_limit = r->max_code < table_limit ? r->max_code : table_limit;
  // The group's codes end with kGroupEnd, which a clear or a change of
  // width moves up to the next code.
  uint16_t* cp = r->codes + r->taken;
  r->codes[r->count] = kGroupEnd;
  r->codes[8] = kGroupEnd;
  unsigned marker_seen = kRunLength ? r->marker_seen : 0;
  // Method 8: r->last_byte holds for the output up to plain_end; what lies
  // beyond is plain bytes, so that the last of them is read back from the
  // output only when a run needs it.
  const uint8_t* plain_end = o;
  FastExit exit;
  for (;;) {
    if (o == o_end) {
      exit = kFastReadCode;
      break;
    }
    size_t c = *cp++;
    size_t this_code = c;
    size_t top = kLzwStackSize;
    if (c < 256) {
      // A byte value (always in the table): straight into the room.
      first_byte = c;
      if (!kRunLength || (c != kRunMarker && !marker_seen)) {
        *o++ = static_cast<uint8_t>(c);
      } else {
        st->stack[--top] = static_cast<uint8_t>(c);
      }
    } else {
      if (c == kLzwClearCode) {
        // The table starts afresh and the rest of the group is skipped.
        for (unsigned b = 0; b < 256; ++b) st->prefix[b] = 0;
        next_free = 256;
        *cp = kGroupEnd;
        r->code_width = kLzwFirstWidth;
        r->max_code = 511;
        add_limit = 511 < table_limit ? 511 : table_limit;
        continue;
      }
      if (c >= next_free) {
        if (c == kGroupEnd) {
          // The next group begins where the last one ended, if the input
          // holds all of it.
          --cp;
          const uint16_t at = r->next_group;
          const uint16_t width = r->code_width;
          if (have < at || have - at < width) {
            exit = kFastReadCode;
            break;
          }
          r->read_pos = at;
          r->group_len = width;
          r->next_group = static_cast<uint16_t>(at + width);
          unpack_whole(src + at, width, r->codes);
          cp = r->codes;
          continue;
        }
        if (prev_code >= next_free) {  // invalid: the resumable loop ends the entry
          r->code = static_cast<uint16_t>(c);
          exit = kFastProcessCode;
          break;
        }
        // Not yet in the table: the previous string and its first byte.
        st->stack[--top] = static_cast<uint8_t>(first_byte);
        this_code = next_free;
        c = prev_code;
      }
      // The first steps of the walk without a branch: four bytes are always
      // pushed and three entries followed. A byte value's own entry leads
      // to 0 and stands for itself, so that the steps past the string's
      // first byte only write below it; the string's length follows from
      // how many of the codes met were entries. (Whether a string ends
      // within four bytes comes and goes with the data, so that a branch on
      // it would often be mispredicted.)
      {
        const size_t c1 = st->prefix[c];
        st->stack[top - 1] = st->suffix[c];
        const size_t c2 = st->prefix[c1];
        st->stack[top - 2] = st->suffix[c1];
        const size_t c3 = st->prefix[c2];
        st->stack[top - 3] = st->suffix[c2];
        st->stack[top - 4] = st->suffix[c3];
        if (c3 < 256) {
          top -= 1 + (c >= 256) + (c1 >= 256) + (c2 >= 256);
          c = st->stack[top];
          goto walked;
        }
        top -= 4;
        c = st->prefix[c3];
      }
      // The rest of a long string, two entries a round with one look at the
      // stack's end (a round pushes two bytes and the first byte follows).
      while (c >= 256) {
        if (top < 3) {
          // Only a loop among damaged entries gets here: the resumable loop
          // walks the code again and ends the entry.
          r->code = cp[-1];
          exit = kFastProcessCode;
          goto done;
        }
        st->stack[--top] = st->suffix[c];
        c = st->prefix[c];
        if (c < 256) break;
        st->stack[--top] = st->suffix[c];
        c = st->prefix[c];
      }
      st->stack[--top] = static_cast<uint8_t>(c);
    walked:
      first_byte = c;
    }
    if (next_free < add_limit) {
      st->prefix[next_free] = static_cast<uint16_t>(prev_code);
      st->suffix[next_free] = static_cast<uint8_t>(first_byte);
      ++next_free;
    } else if (next_free < table_limit) {
      // The entry that makes the width grow (or, at the largest width, one
      // of the last entries below the table's limit).
      st->prefix[next_free] = static_cast<uint16_t>(prev_code);
      st->suffix[next_free] = static_cast<uint8_t>(first_byte);
      ++next_free;
      if (next_free > r->max_code) {
        *cp = kGroupEnd;
        const uint16_t width = static_cast<uint16_t>(r->code_width + 1);
        r->code_width = width;
        r->max_code = largest_code(width, max_width, table_limit);
      }
      add_limit = r->max_code < table_limit ? r->max_code : table_limit;
    }
    prev_code = this_code;
    if (top != kLzwStackSize) {
      const size_t len = kLzwStackSize - top;
      if (static_cast<size_t>(o_end - o) < len + 7) {
        // No room for the blocks: the resumable loop writes what fits.
        r->top = static_cast<uint16_t>(top);
        exit = kFastWriteString;
        break;
      }
      const uint8_t* const from = st->stack + top;
      if (!kRunLength) {
        std::memcpy(o, from, 8);
        for (size_t i = 8; i < len; i += 8) std::memcpy(o + i, from + i, 8);
        o += len;
        continue;
      }
      if (!marker_seen) {
        // Copied in blocks as for method 9, looking for markers on the way;
        // of the last block only the bytes up to the string's end count.
        uint64_t markers = 0;
        size_t i = 0;
        for (; i + 8 < len; i += 8) {
          std::memcpy(o + i, from + i, 8);
          markers |= marker_flags(load_le64(from + i));
        }
        const uint64_t w = load_le64(from + i);
        std::memcpy(o + i, &w, 8);
        markers |= marker_flags(w) << (8 * (i + 8 - len));
        if (markers == 0) {
          o += len;
          continue;
        }
      }
      RunLengthPos pos{o, from, marker_seen,
                       o != plain_end ? o[-1] : static_cast<uint8_t>(r->last_byte)};
      run_length_bytes(&pos, o_end, st->stack + kLzwStackSize);
      o = pos.o;
      marker_seen = pos.marker_seen;
      r->last_byte = pos.last_byte;
      plain_end = o;
      if (pos.from != st->stack + kLzwStackSize) {
        r->top = static_cast<uint16_t>(pos.from - st->stack);
        exit = kFastWriteString;
        break;
      }
    }
  }
done:
  r->out = static_cast<uint16_t>(o - dst);
  r->first_byte = static_cast<uint16_t>(first_byte);
  r->prev_code = static_cast<uint16_t>(prev_code);
  r->next_free = static_cast<uint16_t>(next_free);
  r->taken = static_cast<uint16_t>(cp - r->codes);
  uint16_t count = r->taken;
  while (r->codes[count] != kGroupEnd) ++count;
  r->count = count;
  if (kRunLength) {
    r->marker_seen = static_cast<uint16_t>(marker_seen);
    if (o != plain_end) r->last_byte = o[-1];
  }
  return exit;
}
#endif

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
  uint16_t top = static_cast<uint16_t>(kStackEnd - st->stack_depth);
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
  uint16_t next_free = st->next_free;
  uint16_t group_len = st->group_len;
  uint16_t read_pos = st->read_pos;
  uint16_t next_group = st->next_group;
  uint16_t mode = st->resume_state;

  // The current group, split into its codes once when it begins: codes[0]
  // to codes[count - 1], of which the first `taken` have been read. In the
  // record's terms bit_pos is taken * code_width, and bit_pos < bit_limit
  // exactly while taken < count; a clear or a width change ends the group
  // early by setting count = taken (bit_limit 0).
  uint16_t codes[8];
  uint16_t count = 0;
  uint16_t taken = 0;
  uint16_t consumed = 0;

  // Where this call resumes. A group that was begun is presented again and
  // split once more.
  if (mode != kLzwProcessPendingClear && mode != kLzwCompleteCarriedGroup &&
      st->bit_pos < st->bit_limit) {
    if (read_pos == kLzwInCarry) {
      count = unpack_group(st->carry, 0, st->carry_len, code_width, codes, 0);
    } else {
      count = unpack_group(src, read_pos, group_len <= have ? group_len : have, code_width, codes,
                           static_cast<uint16_t>(have - read_pos));
    }
    taken = static_cast<uint16_t>(st->bit_pos / code_width);
  }
  switch (mode) {
    case kLzwProcessPendingClear:
      next_group = 0;
      read_pos = 0;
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
  if (code == kLzwClearCode) {
    // Clear: the table starts afresh and the rest of the group is skipped;
    // the previous code stays for entry 256.
    for (uint16_t b = 0; b < 256; ++b) st->prefix[b] = 0;
    next_free = 256;
    count = taken;
    code_width = kLzwFirstWidth;
    max_code = 511;
    goto read_code;
  }
  {
    // A code not yet in the table can only be the entry that this very code
    // creates: the previous string followed by its own first byte, which is
    // the previous string's first byte. A code above next_free is taken as
    // next_free, also as the next entry's prefix, so that no entry ever
    // leads to one that this stream has not made.
    uint16_t this_code = code;
    uint16_t c = code;
    top = kStackEnd;
    if (c >= next_free) {
      st->stack[--top] = static_cast<uint8_t>(first_byte);
      c = prev_code;
      this_code = next_free;
      if (c >= next_free) goto complete;  // invalid code
    }
    top = push_string(st, c, top);
    if (top == 0) goto complete;  // a loop among damaged entries
    c = st->stack[top];
    first_byte = c;

    // The entry this code implies: the previous string plus this string's
    // first byte. The width grows once the next entry's code does not fit;
    // the rest of the group is then skipped.
    if (next_free < table_limit) {
      st->prefix[next_free] = prev_code;
      st->suffix[next_free] = static_cast<uint8_t>(c);
      ++next_free;
      if (next_free > max_code) {
        count = taken;
        ++code_width;
        max_code = largest_code(code_width, max_width, table_limit);
      }
    }
    prev_code = this_code;
  }

write_string:
  if (!run_length) {
    out = copy_string(state, &top, dst, out, room);
  } else {
    // Method 8: the run-length rule of method 3, its state carried from
    // string to string.
    while (top != kStackEnd && out < room) {
      const uint8_t b = st->stack[top++];
      if (marker_seen) {
        marker_seen = 0;
        if (b == 0) {
          dst[out++] = kRunMarker;  // 90h 00h: one 90h byte
        } else {
          run_count = static_cast<uint16_t>(b - 1);
          out = write_run(dst, out, room, last_byte, &run_count);
          if (run_count != 0) {
            mode = kLzwFinishRun;
            goto suspend;
          }
        }
      } else if (b == kRunMarker) {
        marker_seen = 1;
      } else {
        last_byte = b;
        dst[out++] = b;
      }
    }
  }
  if (top != kStackEnd) {
    mode = kLzwWriteRestOfStack;
    goto suspend;
  }

read_code:
#if !defined(SFX_DOS)
  if (out < room) {
    FastRegs r;
    r.out = out;
    r.first_byte = first_byte;
    r.prev_code = prev_code;
    r.code_width = code_width;
    r.max_code = max_code;
    r.next_free = next_free;
    r.group_len = group_len;
    r.read_pos = read_pos;
    r.next_group = next_group;
    r.count = count;
    r.taken = taken;
    r.marker_seen = marker_seen;
    r.last_byte = last_byte;
    std::memcpy(r.codes, codes, sizeof codes);
    const FastExit e =
        run_length ? fast_codes<true>(state, src, have, dst, room, table_limit, max_width, &r)
                   : fast_codes<false>(state, src, have, dst, room, table_limit, max_width, &r);
    marker_seen = r.marker_seen;
    last_byte = static_cast<uint8_t>(r.last_byte);
    out = r.out;
    first_byte = r.first_byte;
    prev_code = r.prev_code;
    code_width = r.code_width;
    max_code = r.max_code;
    next_free = r.next_free;
    group_len = r.group_len;
    read_pos = r.read_pos;
    next_group = r.next_group;
    count = r.count;
    taken = r.taken;
    std::memcpy(codes, r.codes, sizeof codes);
    if (e == kFastProcessCode) {
      code = r.code;
      goto process_code;
    }
    if (e == kFastWriteString) {
      top = r.top;
      goto write_string;
    }
  }
#endif
  if (taken == count) {
    // The next group begins where the last one ended.
    const uint16_t left = have > next_group ? static_cast<uint16_t>(have - next_group) : 0;
    uint16_t len = code_width;
    if (left < code_width) {
      if (!final) {
        // The chunk ends inside the group: keep its bytes for the next call,
        // which brings the rest.
        for (uint16_t i = 0; i < left; ++i) st->carry[i] = src[next_group + i];
        st->carry_len = left;
        mode = kLzwCompleteCarriedGroup;
        goto suspend;
      }
      // The stream's last group is short; fewer than 2 bytes hold no code.
      if (left < 2) goto complete;
      len = left;
    }
    read_pos = next_group;
    next_group = static_cast<uint16_t>(next_group + len);
    group_len = len;
    count = unpack_group(src, read_pos, len, code_width, codes, left);
    taken = 0;
  }

take_code:
  code = codes[taken++];
  if (out == room) {
    mode = kLzwProcessPendingCode;
    goto suspend;
  }
  goto process_code;

finish_run:
  out = write_run(dst, out, room, last_byte, &run_count);
  if (run_count != 0) goto suspend;
  goto write_string;

complete_carried_group: {
  // The group that the previous chunk cut short takes its missing bytes
  // from the start of this input.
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
    if (!final) goto suspend;   // still short: wait for more
    if (len < 2) goto complete; // the short last group holds no code
  }
  count = unpack_group(st->carry, 0, len, code_width, codes, 0);
  taken = 0;
  goto take_code;
}

suspend:
  // The current group stays unconsumed (states 1, 2 and 4), so its offsets
  // move to the start of the rest of the input that the next call is given;
  // in state 3 all input is consumed.
  consumed = mode == kLzwCompleteCarriedGroup ? have : static_cast<uint16_t>(next_group - group_len);
  st->stack_depth = static_cast<uint16_t>(kStackEnd - top);
  st->first_byte = first_byte;
  st->code = code;
  st->prev_code = prev_code;
  st->last_byte = last_byte;
  st->run_count = run_count;
  st->marker_seen = marker_seen;
  st->code_width = code_width;
  st->max_code = max_code;
  st->bit_pos = static_cast<int16_t>(taken * code_width);
  st->bit_limit = taken < count ? group_bit_limit(read_pos == kLzwInCarry ? st->carry_len : group_len,
                                                  code_width)
                                : 0;
  st->next_free = next_free;
  st->group_len = group_len;
  st->read_pos = read_pos == kLzwInCarry ? kLzwInCarry : static_cast<uint16_t>(read_pos - consumed);
  st->next_group = static_cast<uint16_t>(next_group - consumed);
  st->resume_state = mode;
  *src_count = consumed;
  *dst_count = out;
  return 0;

complete:
  // The entry is over: nothing is stored back, and all input counts as
  // consumed.
  *dst_count = out;
  return 1;
}
