#include "methods/method10.h"

#include <cstring>

#include "methods/method10_internal.h"
#include "methods/rle.h"
#include "methods/run_length.h"

// How method10_expand works through a stream (the format is described in
// method10.h): read a code (in flagged mode its flag first, then its value),
// walk its string onto the stack, write the string through the run-length
// stage, then note the code in the history and make the dictionary entry it
// implies. Each step may stop when the input or the room runs out;
// `resume_state` tells the next call where to go on.
//
// On the host, while plenty of input and room are left, whole codes go
// through the fast loops instead (host/method10_fast.cpp), which take the
// same steps and hand back where one of them would stop.

// The DOS build keeps the replacement scan in one routine of its own; the
// host build puts its usual case in line and the rest out of line, where the
// loop for a full dictionary (host/method10_fast.cpp) calls the end of a
// full cycle too.
#if defined(SFX_DOS)
#define SFX_HOST_INLINE __attribute__((noinline))
#define SFX_HOST_NOINLINE static inline
#else
#define SFX_HOST_INLINE SFX_ALWAYS_INLINE
#define SFX_HOST_NOINLINE __attribute__((noinline))
#endif

using State = Method10State SFX_FAR_STATE;

namespace {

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
SFX_HOT uint16_t push_string(State* s, int16_t code, uint16_t top_entry, uint16_t* first_byte) {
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

}  // namespace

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
SFX_HOST_NOINLINE uint16_t method10_scan_ages(State* s, uint16_t from, uint16_t start) {
  const uint16_t i = age_stretch(s, from, kMethod10LastEntry);
  return i != 0 ? i : age_stretch(s, 1, start);
}

// After a full cycle that began behind start: the first entry with the
// lowest age.
SFX_HOST_NOINLINE uint16_t method10_least_used_entry(State* s, uint16_t start) {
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

namespace {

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
  const uint16_t i = method10_scan_ages(s, from, start);
  if (i == 0) return method10_least_used_entry(s, start);
  *scan_pos = i;
  return i;
}

// What follows every code but the first, once its string is written: the
// history decides the mode of the next code, then the dictionary gets the
// entry prev_code's string plus the current string's first byte.
SFX_HOT void record_code(State* s, Method10Dictionary* d, int16_t code, int16_t prev_code,
                         uint16_t first_byte) {
  note_in_history(s, code, &d->entry_code_count, &d->history_pos);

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

// The record's scalar fields as the working variables of a call begin.
SFX_ALWAYS_INLINE void load_regs(const State* s, Method10Regs* w) {
  w->in = 0;
  w->out = 0;
  w->hold = 0;
  w->bits = 0;
  w->d.code_width = s->code_width;
  w->d.width_limit = s->width_limit;
  w->d.flagged_mode = s->flagged_mode;
  w->d.top_entry = s->top_entry;
  w->d.scan_pos = s->scan_pos;
  w->d.entry_code_count = s->entry_code_count;
  w->d.history_pos = s->history_pos;
  w->first_byte = s->first_byte;
  w->prev_code = s->prev_code;
  w->code = s->code;
  w->depth = s->stack_depth;
  w->marker_seen = s->marker_seen;
  w->last_byte = static_cast<uint8_t>(s->last_byte);
}

// The working variables back into the record when a call suspends (the bit
// reader's fields are stored by the caller, which knows what they mean in
// the resume state).
SFX_ALWAYS_INLINE void store_regs(State* s, const Method10Regs* w) {
  s->code_width = w->d.code_width;
  s->width_limit = w->d.width_limit;
  s->flagged_mode = w->d.flagged_mode;
  s->top_entry = w->d.top_entry;
  s->scan_pos = w->d.scan_pos;
  s->entry_code_count = w->d.entry_code_count;
  s->history_pos = w->d.history_pos;
  s->first_byte = w->first_byte;
  s->prev_code = w->prev_code;
  s->stack_depth = w->depth;
  s->marker_seen = w->marker_seen;
  s->last_byte = w->last_byte;
}

// The bit reader as the previous call left it. Bits are taken ahead while
// input is left, so the bits of a code are there at once; when a call ends,
// whole bytes still unused are given back, and a byte with some bits used
// stays unconsumed (bit_pos tells how many). A byte is needed, and the input
// found used up, only when the bit buffer cannot supply the bits wanted
// after taking all the input there is. Returns the width of the value being
// read.
SFX_ALWAYS_INLINE uint16_t resume_bits(const State* s, Method10Regs* w, uint16_t mode, FarIn src,
                                       uint16_t have) {
  if (mode == kTakeWholeByte || mode == kTakeLastBits) {
    // A value spanning bytes: code holds the bits gathered, bits_wanted how
    // many, bit_pos how many are still wanted.
    w->hold = static_cast<uint16_t>(w->code);
    w->bits = s->bits_wanted;
    return static_cast<uint16_t>(w->bits + s->bit_pos);
  }
  const uint16_t used = s->bit_pos;
  if (used != 0 && have != 0) {
    w->hold = static_cast<BitHold>(src[0] >> used);
    w->bits = static_cast<uint16_t>(8 - used);
    w->in = 1;
  }
  return mode == kReadValue ? s->bits_wanted : 0;
}

// Tops up the bit buffer whenever it has fewer than 16 bits, more than a code
// needs (a flag and 13 bits): two bytes at once while two are left, else the
// last.
SFX_ALWAYS_INLINE void refill(Method10Regs* w, FarIn src, uint16_t have) {
  if (w->bits < 16) {
    if (have - w->in >= 2) {
      w->hold |= static_cast<BitHold>(src[w->in] | (src[w->in + 1] << 8)) << w->bits;
      w->in = static_cast<uint16_t>(w->in + 2);
      w->bits = static_cast<uint16_t>(w->bits + 16);
    } else if (w->in != have) {
      w->hold |= static_cast<BitHold>(src[w->in++]) << w->bits;
      w->bits = static_cast<uint16_t>(w->bits + 8);
    }
  }
}

// Writes the string on the stack, first byte first, through the run-length
// stage; its marker and last byte carry over from string to string, so that
// a marker may end one code's string and its count begin the next. Returns
// kBeginCode once it is all written, else the state to suspend in: kWriteString
// when the room is used up, kWriteRun when a run does not fit (its rest in
// *run_count; the marker stays set until the run is written).
SFX_ALWAYS_INLINE uint16_t write_string(State* s, Method10Regs* w, FarOut dst, uint16_t room,
                                        uint16_t* run_count) {
  if (!w->marker_seen && w->depth <= room - w->out) {
    // Room for all of it: only a marker needs the careful path below.
    while (w->depth != 0) {
      const uint8_t b = s->stack[w->depth - 1];
      if (b == kRunMarker) break;
      --w->depth;
      dst[w->out++] = b;
      w->last_byte = b;
    }
  }
  while (w->depth != 0) {
    if (w->out == room) return kWriteString;
    if (run_length_byte(s->stack[--w->depth], dst, &w->out, room, &w->marker_seen, &w->last_byte,
                        run_count)) {
      w->marker_seen = 1;
      return kWriteRun;
    }
  }
  return kBeginCode;
}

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
  Method10Regs w;
  load_regs(s, &w);
  uint16_t run_count = s->run_count;
  uint16_t entry_flag = s->entry_flag;
  uint16_t mode = s->resume_state;

  uint16_t width = resume_bits(s, &w, mode, src, have);  // bits of the value being read

  for (;;) {
#if !defined(SFX_DOS)
    // While there is plenty of input and room, whole codes go through the
    // fast loops; they leave a string that the room cannot take whole to
    // the writing below, and the codes at the end of the input and the room
    // to the careful path.
    if (mode == kBeginCode && w.out != room && have - w.in >= kFastInput) {
      const Method10FastStop stop = method10_fast_codes(s, &w, src, have, dst, room);
      if (stop == kFastEnd) {
        w.in = have;
        goto complete;
      }
      if (stop == kFastString) mode = kWriteString;
    }
#endif
    switch (mode) {
      case kWriteRun:
        // The rest of a run that did not fit comes before anything else.
        write_run(dst, &w.out, room, w.last_byte, &run_count);
        if (run_count != 0) goto suspend;
        w.marker_seen = 0;
        mode = kWriteString;
        continue;

      case kBeginCode:
      default:
        // Another code is begun only while room is left.
        if (w.out == room) {
          if (final && w.in == have && w.bits == 0) goto complete;
          mode = kBeginCode;
          goto suspend;
        }
        [[fallthrough]];

      case kReadFlag:
        // Flagged mode: flag 0 announces an 8-bit literal, flag 1 a value of
        // code_width bits.
        refill(&w, src, have);
        if (w.d.flagged_mode) {
          if (w.bits == 0) {
            if (final) goto complete;
            mode = kReadFlag;
            goto suspend;
          }
          entry_flag = static_cast<uint16_t>(w.hold & 1);
          w.hold >>= 1;
          --w.bits;
          width = entry_flag ? w.d.code_width : 8;
        } else {
          width = w.d.code_width;
        }
        [[fallthrough]];

      case kReadValue:
      case kTakeWholeByte:
      case kTakeLastBits: {
        // The value's bits come least significant first, from the unused
        // bits of the current byte up and on into the next bytes.
        if (w.bits < width) {
          refill(&w, src, have);
          if (w.bits < width) {
            // All input is taken and every bit of it gathered into the
            // value. An unfinished code at the end of the data writes nothing.
            if (final) goto complete;
            mode = w.bits == 0 ? kReadValue : (width - w.bits >= 8 ? kTakeWholeByte : kTakeLastBits);
            goto suspend;
          }
        }
        const uint16_t v = static_cast<uint16_t>(w.hold & ((1u << width) - 1));
        w.hold >>= width;
        w.bits = static_cast<uint16_t>(w.bits - width);
        if (!w.d.flagged_mode) {
          w.code = static_cast<int16_t>(v - kMethod10PlainBase);
        } else {
          w.code = entry_flag ? static_cast<int16_t>(v) : static_cast<int16_t>(-1 - v);
        }
        // The end code closes the stream; the rest of the input is ignored.
        if (w.code == 0) {
          w.in = have;
          goto complete;
        }
        w.depth = push_string(s, w.code, w.d.top_entry, &w.first_byte);
        [[fallthrough]];
      }

      case kWriteString:
        mode = write_string(s, &w, dst, room, &run_count);
        if (mode != kBeginCode) goto suspend;
        if (w.prev_code != 0) record_code(s, &w.d, w.code, w.prev_code, w.first_byte);
        w.prev_code = w.code;
        break;
    }
  }

suspend:
  if (mode == kTakeWholeByte || mode == kTakeLastBits) {
    // Every byte taken is consumed; the gathered bits wait in the record.
    s->code = static_cast<int16_t>(w.hold);
    s->bits_wanted = w.bits;
    s->bit_pos = static_cast<uint16_t>(width - w.bits);
  } else {
    // Whole bytes taken ahead go back; the unused bits left belong to the
    // last byte taken, which is then given again.
    w.in = static_cast<uint16_t>(w.in - (w.bits >> 3));
    const uint16_t left = w.bits & 7;
    if (left != 0) --w.in;
    s->bit_pos = left != 0 ? static_cast<uint16_t>(8 - left) : 0;
    s->bits_wanted = width;
    s->code = w.code;
  }
  store_regs(s, &w);
  s->run_count = run_count;
  s->entry_flag = entry_flag;
  s->resume_state = mode;
  *src_count = w.in;
  *dst_count = w.out;
  return 0;

complete:
  *src_count = w.in;
  *dst_count = w.out;
  return 1;
}
