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
// dictionary grows and one once it is full (the width is then 13 and every
// entry comes from the replacement scan), the same loop built twice; the
// first hands over to the second when the dictionary fills. They return:
//   kFastEdge    near the end of the input or with the room used up: the
//                next code is for the careful loop to begin;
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
  uint16_t index = method10_scan_ages(s, first, start);
  uint16_t scan_pos = index;
  if (index == 0) {
    index = method10_least_used_entry(s, start);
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

// One loop body for both loops: kFull is the loop once the dictionary is
// full. The hot values live in registers. A string without run markers goes
// to the output in words; one with markers, or with a marker pending from
// the string before, goes through run_length_string (out of line in the
// loop for a full dictionary). What the room cannot take whole is left on
// the stack for the careful path (kFastString). The loop while the
// dictionary grows stops once it is full (kFastFull).
//
// Three fields are kept implicitly: flagged mode is on while fewer than 375
// of the history's codes named entries; width_limit always follows from
// code_width and the mode (every change of either sets it); last_byte is
// the byte before op unless op is where the run-length stage last left it.
// In the loop for a full dictionary code_width is 13 (the dictionary fills
// only once code_width is 13, and it then stays), and the next 8 ages of
// the replacement scan wait in a register (AgeWindow).
template <bool kFull>
__attribute__((noinline)) Method10FastStop code_loop(State* s, Method10Regs* work,
                                                     const uint8_t* src, uint16_t have,
                                                     uint8_t* dst, uint16_t room) {
  // The next code starts at bit pos of the input; a code is read from the
  // 8 bytes around it, which must lie within the input.
  uint32_t pos = static_cast<uint32_t>(work->in) * 8u - work->bits;
  const uint32_t pos_last = static_cast<uint32_t>(have - kFastInput) * 8u + 7u;
  uint8_t* op = dst + work->out;
  uint8_t* const op_end = dst + room;
  uint16_t code_width = kFull ? kMethod10MaxWidth : work->d.code_width;
  uint16_t width_limit = kFull ? 0 : work->d.width_limit;  // the full loop leaves it in work
  uint16_t top_entry = kFull ? kMethod10LastEntry : work->d.top_entry;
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
  AgeWindow window;  // the loop for a full dictionary only
  if (kFull) {
    window.first = static_cast<uint16_t>(work->d.scan_pos + 1);
    window.ages = load_ages(s, window.first);
  }
  Method10FastStop stop = kFastEdge;

  while (op != op_end) {
    if (pos > pos_last) break;
    // At least 57 bits from pos on, more than a code takes (a flag and 13
    // bits).
    const uint64_t hold = load_le64(src + (pos >> 3)) >> (pos & 7);
    const uint16_t mask = static_cast<uint16_t>((1u << code_width) - 1);
    if (entry_code_count < kMethod10PlainThreshold) {
      // Flagged mode. Flag 0: an 8-bit literal; flag 1: a value of
      // code_width bits, 0 the end code.
      if ((hold & 1) == 0) {
        code = static_cast<int16_t>(-1 - static_cast<int16_t>((hold >> 1) & 0xFF));
        pos += 9;
      } else {
        code = static_cast<int16_t>((hold >> 1) & mask);
        pos += code_width + 1u;
      }
    } else {
      // Plain mode: the value less 256.
      code = static_cast<int16_t>(static_cast<int16_t>(hold & mask) - kMethod10PlainBase);
      pos += code_width;
    }
    bool slow = false;
    if (code < 0) {
      // A literal: the byte itself, unless the run-length stage has a part
      // in it.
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
      const uint16_t n = walk_string<kFull>(s, code, top_entry, &window, &first_byte, &w);
      if (__builtin_expect(n <= 8 && !run.marker_seen && op_end - op >= 8 && !has_marker(w), 1)) {
        // A short string: one word, of which the bytes beyond the string
        // fall within the room and count for nothing.
        store_le64(op, w);
        op += n;
      } else {
        // On the stack after all, last byte first.
        if (n <= 8) store_le64(s->stack, __builtin_bswap64(w << (64 - 8 * n)));
        run.depth = n;
        slow = true;
      }
    }
    if (__builtin_expect(slow, 0)) {
      op = kFull ? write_slowly(s, op, op_end, &run) : write_string(s, op, op_end, &run);
      if (run.depth != 0) {
        stop = kFastString;
        break;
      }
    }
    if (kFull || prev_code != 0) {
      // The history of entry codes decides the mode of the next code; then
      // the entry made.
      const uint8_t flagged = entry_code_count < kMethod10PlainThreshold ? 1 : 0;
      note_in_history(s, code, &entry_code_count, &history_pos);
      uint16_t index;
      if (kFull) {
        index = window_scan(s, &window);
      } else {
        const uint8_t now_flagged = entry_code_count < kMethod10PlainThreshold ? 1 : 0;
        if (now_flagged != flagged) {
          width_limit = width_limit_for(static_cast<uint8_t>(code_width), now_flagged);
        }
        index = ++top_entry;
        if (top_entry >= width_limit) {
          ++code_width;
          width_limit = width_limit_for(static_cast<uint8_t>(code_width), now_flagged);
        }
      }
      s->prefix[index] = prev_code;
      s->suffix[index] = static_cast<uint8_t>(first_byte);
      if (!kFull) {
        s->age[index] = kMethod10AgeNew;
        if (top_entry == kMethod10LastEntry) {
          prev_code = code;
          stop = kFastFull;
          break;
        }
      }
    }
    prev_code = code;
  }
  finish_fast_bits(work, src, pos, static_cast<uint16_t>(op - dst));
  const uint8_t flagged = entry_code_count < kMethod10PlainThreshold ? 1 : 0;
  if (kFull) {
    if (flagged != entry_flagged) work->d.width_limit = width_limit_for(kMethod10MaxWidth, flagged);
    work->d.scan_pos = static_cast<uint16_t>(window.first - 1);
  } else {
    work->d.code_width = static_cast<uint8_t>(code_width);
    work->d.width_limit = width_limit;
    work->d.top_entry = top_entry;
  }
  work->d.flagged_mode = flagged;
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

}  // namespace

Method10FastStop method10_fast_codes(Method10State* s, Method10Regs* w, const uint8_t* src,
                                     uint16_t have, uint8_t* dst, uint16_t room) {
  Method10FastStop stop = w->d.top_entry == kMethod10LastEntry
                              ? code_loop<true>(s, w, src, have, dst, room)
                              : code_loop<false>(s, w, src, have, dst, room);
  if (stop == kFastFull) stop = code_loop<true>(s, w, src, have, dst, room);
  return stop;
}
