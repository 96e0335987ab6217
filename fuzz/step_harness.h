// The stub's decode pump (methods/decode_pump.h), as the expander fuzz
// targets drive it: packed data in chunks of sizes drawn from the fuzz
// input, each chunk in one heap block of exactly its size, every call given
// a fresh heap block of exactly its room, the DecoderState block filled
// with stale bytes before the init.
// AddressSanitizer then catches any read past the bytes given or any write
// past the room; the pump checks the rest of the step contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "methods/decode_pump.h"
#include "methods/decode_step.h"
#include "methods/expander.h"
#include "methods/rle.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::abort();
}

// Bytes of the fuzz input that choose chunk sizes and rooms, one byte per
// choice; once they run out, whole chunks and full rooms.
class Schedule {
 public:
  Schedule(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }

  // 1..192 bytes, or multiples of 1 KB up to the largest input buffer
  // (65024 bytes: a count must fit 16 bits).
  size_t chunk() {
    constexpr size_t kLargestChunk = 65024;
    if (empty()) return kLargestChunk;
    const uint8_t c = data_[at_++];
    if (c < 192) return c + 1u;
    const size_t kb = (c - 191u) * size_t{1024};
    return kb < kLargestChunk ? kb : kLargestChunk;
  }

  // At least `min_room`, at most 4096: small steps above the minimum, or
  // spread over the whole range.
  uint16_t room(uint16_t min_room) {
    if (empty()) return kMaxStepRoom;
    const uint8_t r = data_[at_++];
    if (r < 128) return static_cast<uint16_t>(min_room + r);
    return static_cast<uint16_t>(min_room + (r - 128u) * (kMaxStepRoom - min_room) / 127u);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Expander {
  uint8_t method;      // 3, 8 (width byte handled by the caller), 9, 10, 11
  uint8_t max_width;   // method 8 only: its width byte
  uint16_t min_room;   // the smallest room the expander accepts
};

struct StepRun {
  std::vector<uint8_t> output;  // kept up to `keep` bytes
  size_t produced = 0;
  size_t calls = 0;
};

// Bytes an expander may produce without consuming any input: the longest
// string of LZW or method 10 (8192 bytes) through a run-length stage (one
// byte can stand for 254 more), for every code of one group of 13 bytes.
constexpr size_t kMaxOutputWithoutInput = size_t{8} * 8192 * 255 + 4096;
// Past this much output the run stops: every byte of it came with input
// consumed, so the expansion is only long, not stuck.
constexpr size_t kOutputBudget = size_t{256} << 20;

// The harness's end of the decode pump: a fresh heap block of exactly its
// room for every call, the output kept up to `keep` bytes, and the checks
// the pump cannot make, on how much comes out while no input is taken.
struct FreshRoomSink {
  static constexpr bool kChecksContract = true;
  const Expander& e;
  Schedule& schedule;
  StepRun& run;
  size_t keep;
  std::unique_ptr<uint8_t[]> out;
  size_t without_input = 0;

  bool room(PumpRoom& room) {
    room.size = schedule.room(e.min_room);
    out.reset(new uint8_t[room.size]);
    room.at = out.get();
    room.seen = out.get();
    return true;
  }

  bool took(const PumpCall& call, uint32_t) {
    ++run.calls;
    if (run.output.size() < keep)
      run.output.insert(run.output.end(), call.output,
                        call.output + std::min<size_t>(call.produced, keep - run.output.size()));
    run.produced += call.produced;
    if (call.done) return true;
    // (A call with neither is the pump's to refuse.)
    if (call.consumed == 0 && call.produced == 0) return true;
    without_input = call.consumed ? 0 : without_input + call.produced;
    if (without_input > kMaxOutputWithoutInput) fail("output without end while no input is taken");
    return run.produced <= kOutputBudget;
  }

  void broken(PumpBreak what) {
    fail(what == kBreakConsumedTooMuch   ? "consumed more than it was given"
         : what == kBreakProducedTooMuch ? "produced more than the room"
                                         : "no progress");
  }
};

// Expands `size` bytes at `packed` with chunks and rooms from `schedule`.
inline StepRun run_steps(const Expander& e, const uint8_t* packed, size_t size, Schedule& schedule,
                         uint8_t stale, size_t keep) {
  StepRun run;
  std::unique_ptr<uint8_t[]> state(new uint8_t[kDecoderStateSize]);
  uint32_t x = stale * 0x01000193u + 1;
  for (size_t i = 0; i < kDecoderStateSize; ++i) {
    x = x * 1664525u + 1013904223u;
    state[i] = stale < 128 ? stale : static_cast<uint8_t>(x >> 24);
  }
  rle_state.last_byte = stale;  // method 3: whatever an earlier entry left
  expander_init(e.method, state.get(), e.max_width);

  FreshRoomSink sink{e, schedule, run, keep, nullptr};
  PumpTally tally;
  size_t pos = 0;
  bool last_read = false;
  for (;;) {
    // Each chunk in a block of exactly its size; after the last one, calls
    // with no input and final set.
    size_t want = last_read ? 0 : schedule.chunk();
    if (want > size - pos) want = size - pos;
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[want]);
    if (want) std::memcpy(chunk.get(), packed + pos, want);
    pos += want;
    const uint16_t final = (want == 0 || pos == size) ? 1 : 0;
    last_read = final;
    const PumpResult r =
        pump_chunk(e.method, state.get(), chunk.get(), static_cast<uint16_t>(want), final, tally, sink);
    if (r != kPumpChunkUsed) return run;
  }
}

}  // namespace fuzz
