#include "memory_expand.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "extract/crc16.h"
#include "methods/decode_step.h"
#include "methods/expander.h"
#include "methods/lzw.h"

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

ExpandResult expand_packed(int method, const Bytes& packed, const ExpandOptions& options) {
  ExpandResult result;
  if (method == 2) {
    result.output = packed;
    result.complete = true;
    result.crc = crc16_of(result.output);
    return result;
  }
  if (method < 0 || method > 0xFF || !has_expander(static_cast<uint8_t>(method))) {
    result.error = "method " + std::to_string(method) + " is not expanded";
    return result;
  }
  const uint8_t m = static_cast<uint8_t>(method);
  std::vector<uint8_t> state(kDecoderStateSize, options.state_fill);
  size_t pos = 0;
  uint8_t width = 0;
  if (m == kMethodLzwRle) {
    if (packed.empty()) {
      result.error = "no code-width byte";
      return result;
    }
    width = packed[0];
    if (width > kLzwLargestWidth) {
      result.error = "packed with too many bits (" + std::to_string(width) + ")";
      return result;
    }
    pos = 1;
  }
  if (options.init) {
    options.init(state.data());
  } else {
    expander_init(m, state.data(), width);
  }

  std::vector<uint8_t> room_area(kMaxStepRoom + 64);
  for (;;) {
    // Read a chunk, as the decode loop reads one input buffer. It lies in a
    // block of its own size, so that a sanitizer sees any read past it.
    size_t want = options.next_chunk ? std::max<size_t>(1, options.next_chunk())
                                     : packed.size() - pos;
    want = std::min<size_t>({want, packed.size() - pos, 0xFFFF});
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[want]);
    if (want != 0) std::memcpy(chunk.get(), packed.data() + pos, want);
    size_t left = want;
    pos += want;
    uint16_t final = (want == 0 || pos == packed.size()) ? 1 : 0;
    for (;;) {
      uint16_t room = options.next_room ? options.next_room() : kMaxStepRoom;
      room = std::clamp<uint16_t>(room, 1, kMaxStepRoom);
      uint16_t given = static_cast<uint16_t>(left);
      uint16_t consumed = given;
      uint16_t produced = room;
      // Bytes behind the room are a guard: a step must not touch them.
      std::fill(room_area.begin(), room_area.end(), 0xEE);
      uint8_t done = expander_step(m, chunk.get() + (want - left), &consumed, room_area.data(),
                                   &produced, state.data(), final);
      ++result.calls;
      if (consumed > given || produced > room) {
        result.error = "step consumed or produced more than allowed";
        return result;
      }
      for (size_t i = room; i < room_area.size(); ++i) {
        if (room_area[i] != 0xEE) {
          result.error = "step wrote past its room";
          return result;
        }
      }
      result.output.insert(result.output.end(), room_area.begin(), room_area.begin() + produced);
      if (options.after_call) options.after_call({state.data(), given, consumed, room, produced, done});
      if (result.output.size() > options.output_limit) {
        result.error = "output limit exceeded";
        return result;
      }
      if (done) {
        result.complete = true;
        result.crc = crc16_of(result.output);
        return result;
      }
      if (consumed == 0 && produced == 0) {
        result.error = "step made no progress";
        return result;
      }
      left -= consumed;
      if (left == 0 && !final) break;  // read the next chunk
      if (left == 0 && final && want != 0) {
        // The last chunk is consumed: go on with calls that bring no input.
        chunk.reset(new uint8_t[0]);
        want = 0;
      }
    }
  }
}
