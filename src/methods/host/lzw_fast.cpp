// The host's fast loop of methods 8 and 9.
//
// Entered from lzw_expand where the next code is to be read (its label
// read_code), while the room has space left. It takes over the call's
// working variables (LzwRegs, lzw_internal.h) as they stand and runs the
// same steps as the careful loop (process a code, write its string, read
// the next code), but on whole codes only, so that it never has to stop in
// the middle of one.
//
// It assumes: the input holds `have` bytes from `src` and the current group
// lies in it (or in carry, whose codes are already split); the room is
// `room` bytes from `dst`; the string of the last code is written out (top
// is the end of the stack); the table and its limits are as lzw_expand keeps
// them.
//
// It goes on while the input holds the next whole group and the room takes
// each string whole with 7 bytes to spare (strings are copied in blocks of
// 8), and returns where one of the careful steps would stop or has more to
// do:
//   kFastReadCode     the room is used up, or the next group is not wholly
//                     in the input: the careful loop reads the next code;
//   kFastProcessCode  an invalid code or a loop among damaged entries: r->code
//                     holds the code, which the careful loop processes again
//                     and so ends the entry;
//   kFastWriteString  a string (or, for method 8, a run) does not fit: it
//                     stands on the stack from r->top on, its entry made, and
//                     the careful loop writes what fits.
// In every case it hands back all of LzwRegs as the careful loop would have
// left it at that point: out, first_byte, prev_code, next_free, the width,
// the group (codes, count, taken, positions), and for method 8 marker_seen
// and last_byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "methods/lzw.h"
#include "methods/lzw_internal.h"
#include "methods/rle.h"
#include "methods/wide_words.h"

namespace {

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

// The end mark of a group's codes in LzwRegs: above every code.
constexpr uint16_t kGroupEnd = 0xFFFF;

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

}  // namespace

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
[[gnu::noinline]] LzwFastExit lzw_fast_codes(FarState state, FarIn src, uint16_t have, FarOut dst,
                                             uint16_t room, uint16_t table_limit,
                                             uint16_t max_width, LzwRegs* r) {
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
  LzwFastExit exit;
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

template LzwFastExit lzw_fast_codes<false>(FarState, FarIn, uint16_t, FarOut, uint16_t, uint16_t,
                                           uint16_t, LzwRegs*);
template LzwFastExit lzw_fast_codes<true>(FarState, FarIn, uint16_t, FarOut, uint16_t, uint16_t,
                                          uint16_t, LzwRegs*);
