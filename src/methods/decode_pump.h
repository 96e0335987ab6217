// The decode pump: the one routine that drives a method's decode step over
// a chunk of packed data. It takes method 8's width byte, keeps the step's
// contract (decode_step.h), runs the CRC-16 over what comes out, and hands
// every call's output to a sink. The stub's decode loop, sfxpack's check of
// what it packed and the fuzz targets are its callers: each reads its own
// chunks and offers its own rooms, through its own sink. The sink is a
// template parameter, so that the stub's loop is one function with no
// indirect call (and no std::function in the DOS build).
//
// A sink provides
//
//   static constexpr bool kChecksContract;
//       true: the pump checks every call against the step's contract and
//       hands a broken one to broken(); false: the step is trusted (the
//       stub's own expanders in the stub), and the checks cost nothing.
//   bool room(PumpRoom& room);
//       Before each step call: where its output goes (at most kMaxStepRoom
//       bytes). False stops the pump (a write that failed).
//   bool took(const PumpCall& call, uint32_t total);
//       After each call: the sink keeps or writes its output; `total` is
//       all the entry has produced so far. False stops the pump (a failed
//       write, a limit reached). Stored data (method 2) has no step: a whole chunk is its own
//       output, in the place it was read to; room() is not asked, and the
//       call's room is 0.
//   void broken(PumpBreak what);   (only with kChecksContract)
#pragma once

#include <cstdint>

#include "format/archive_layout.h"
#include "format/crc16.h"
#include "methods/decode_step.h"
#include "methods/expander.h"
#include "methods/lzw.h"
#include "platform/far_area.h"

// Where one step call puts its output: `at` for the step, `seen` the same
// bytes for the CRC (on DOS the two are different kinds of far pointer).
struct PumpRoom {
  FarOut at;
  FarIn seen;
  uint16_t size;
};

// One call as the pump made it, for the sink.
struct PumpCall {
  FarIn output;       // the call's output (`produced` bytes)
  uint16_t given;     // input bytes presented
  uint16_t consumed;
  uint16_t room;      // 0 for stored data
  uint16_t produced;
  uint8_t done;       // the step's result
};

// What the pump keeps across the chunks of one entry.
struct PumpTally {
  uint16_t crc = 0;        // CRC-16 of everything produced so far
  uint32_t produced = 0;   // bytes produced so far
};

enum PumpResult : uint8_t {
  kPumpChunkUsed = 0,  // read the next chunk
  kPumpComplete,       // the entry's data is complete; its CRC is in the tally
  kPumpStopped,        // the sink stopped it, or the contract was broken
};

enum PumpBreak : uint8_t {
  kBreakConsumedTooMuch,   // more input consumed than given
  kBreakProducedTooMuch,   // more output than the room
  kBreakNoProgress,        // neither consumed nor produced, and not complete
};

// Method 8's data begins with its largest code width, at most 13 (no code
// is wider); the expander takes it from the caller, and the packed data
// left behind it is the step's. An entry with no data byte has no width:
// its data cannot be sound.
[[gnu::always_inline]] inline bool code_width_is_sound(uint8_t width) { return width <= kLzwLargestWidth; }

enum PumpWidth : uint8_t { kWidthSound = 0, kWidthMissing, kWidthTooLarge };
// The width from `first`, the entry's first data byte (nullptr: it has
// none), for callers that hold the data in memory.
inline PumpWidth pump_width(const uint8_t* first, uint8_t* width) {
  if (first == nullptr) return kWidthMissing;
  *width = *first;
  return code_width_is_sound(*width) ? kWidthSound : kWidthTooLarge;
}

// Drives `method`'s step over `count` bytes at `chunk` (prepared with
// expander_init, and method 8's width byte taken off). `final` is 1 when
// the chunk is the entry's last. Returns kPumpChunkUsed once the chunk is
// used up (and the step has not completed): the caller reads the next one,
// and after the last one calls again with no input (count 0, final 1), once
// for every call the step needs to complete.
template <class Sink>
[[gnu::always_inline]] inline PumpResult pump_chunk(uint8_t method, FarState state, FarBytes chunk,
                                                    uint16_t count, uint16_t final, PumpTally& tally,
                                                    Sink& sink) {
  uint16_t offset = 0;
  uint16_t left = count;
  for (;;) {
    PumpCall call;
    if (method == kMethodStored) {
      call = PumpCall{chunk, left, left, 0, left, static_cast<uint8_t>(final)};
      left = 0;
    } else {
      PumpRoom room;
      if (!sink.room(room)) return kPumpStopped;
      uint16_t consumed = left;
      uint16_t produced = room.size;
      const uint8_t done = expander_step(method, chunk + offset, &consumed, room.at, &produced, state, final);
      if constexpr (Sink::kChecksContract) {
        if (consumed > left) {
          sink.broken(kBreakConsumedTooMuch);
          return kPumpStopped;
        }
        if (produced > room.size) {
          sink.broken(kBreakProducedTooMuch);
          return kPumpStopped;
        }
      }
      call = PumpCall{room.seen, left, consumed, room.size, produced, done};
      offset = static_cast<uint16_t>(offset + consumed);
      left = static_cast<uint16_t>(left - consumed);
    }
    tally.crc = crc16_update(tally.crc, call.produced, call.output);
    tally.produced += call.produced;
    if (!sink.took(call, tally.produced)) return kPumpStopped;
    if (call.done) return kPumpComplete;
    if constexpr (Sink::kChecksContract) {
      if (call.consumed == 0 && call.produced == 0) {
        sink.broken(kBreakNoProgress);
        return kPumpStopped;
      }
    }
    if (left == 0) return kPumpChunkUsed;
  }
}
