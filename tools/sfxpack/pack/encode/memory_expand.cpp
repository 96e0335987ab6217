#include "memory_expand.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "format/crc16.h"
#include "methods/decode_pump.h"
#include "methods/decode_step.h"
#include "methods/expander.h"

uint16_t crc16_of(const Bytes& data) {
  uint16_t crc = 0;
  size_t done = 0;
  while (done < data.size()) {
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(data.size() - done, 0x8000));
    crc = crc16_update(crc, n, data.data() + done);
    done += n;
  }
  return crc;
}

namespace {

// The check's end of the decode pump: every call gets the same room area,
// filled with a guard byte first, so that a write past the room is seen;
// the output is collected or goes to the caller's sink; the caller's hook
// sees every call.
struct CollectingSink {
  static constexpr bool kChecksContract = true;
  const ExpandOptions& options;
  ExpandResult& result;
  uint8_t* state;
  std::vector<uint8_t> area = std::vector<uint8_t>(kMaxStepRoom + 64);

  bool room(PumpRoom& room) {
    uint16_t size = options.next_room ? options.next_room() : kMaxStepRoom;
    size = std::clamp<uint16_t>(size, 1, kMaxStepRoom);
    // Bytes behind the room are a guard: a step must not touch them.
    std::fill(area.begin(), area.end(), 0xEE);
    room.at = area.data();
    room.seen = area.data();
    room.size = size;
    return true;
  }

  bool took(const PumpCall& call, uint32_t) {
    if (call.room != 0) {
      ++result.calls;
      for (size_t i = call.room; i < area.size(); ++i) {
        if (area[i] != 0xEE) {
          result.error = "step wrote past its room";
          return false;
        }
      }
    }
    if (options.sink)
      options.sink(call.output, call.produced);
    else
      result.output.insert(result.output.end(), call.output, call.output + call.produced);
    result.produced += call.produced;
    if (call.room != 0 && options.after_call)
      options.after_call({state, call.given, call.consumed, call.room, call.produced, call.done});
    if (call.room != 0 && result.produced > options.output_limit) {
      result.error = "output limit exceeded";
      return false;
    }
    return true;
  }

  void broken(PumpBreak what) {
    if (what != kBreakNoProgress) ++result.calls;  // took() did not see the call
    result.error = what == kBreakNoProgress ? "step made no progress"
                                            : "step consumed or produced more than allowed";
  }
};

}  // namespace

ExpandResult expand_packed(int method, const Bytes& packed, const ExpandOptions& options) {
  ExpandResult result;
  if (method < 0 || method > 0xFF ||
      (method != kMethodStored && !has_expander(static_cast<uint8_t>(method)))) {
    result.error = "method " + std::to_string(method) + " is not expanded";
    return result;
  }
  const uint8_t m = static_cast<uint8_t>(method);
  std::vector<uint8_t> state(kDecoderStateSize, options.state_fill);
  size_t pos = 0;
  uint8_t width = 0;
  if (m == kMethodLzwRle) {
    switch (pump_width(packed.empty() ? nullptr : packed.data(), &width)) {
      case kWidthMissing:
        result.error = "no code-width byte";
        return result;
      case kWidthTooLarge:
        result.error = "packed with too many bits (" + std::to_string(width) + ")";
        return result;
      case kWidthSound:
        break;
    }
    pos = 1;
  }
  if (options.init) {
    options.init(state.data());
  } else {
    expander_init(m, state.data(), width);
  }

  CollectingSink sink{options, result, state.data()};
  PumpTally tally;
  // Stored data has no step: it is taken in one chunk.
  const bool whole = m == kMethodStored || !options.next_chunk;
  bool last_read = false;
  for (;;) {
    // Read a chunk, as the decode loop reads one input buffer. It lies in a
    // block of its own size, so that a sanitizer sees any read past it;
    // after the last one, calls bring no input.
    size_t want = last_read ? 0 : whole ? packed.size() - pos : std::max<size_t>(1, options.next_chunk());
    want = std::min<size_t>({want, packed.size() - pos, 0xFFFF});
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[want]);
    if (want != 0) std::memcpy(chunk.get(), packed.data() + pos, want);
    pos += want;
    const uint16_t final = (want == 0 || pos == packed.size()) ? 1 : 0;
    last_read = final;
    const PumpResult r = pump_chunk(m, state.data(), chunk.get(), static_cast<uint16_t>(want), final, tally, sink);
    if (r == kPumpStopped) return result;
    if (r == kPumpComplete) {
      result.complete = true;
      result.crc = tally.crc;
      return result;
    }
  }
}
