/*
 * Expands one packed entry held wholly in memory by driving stepwise decoders as a streaming
 * reader would, with chunked input and limited output room. The method number picks an initialiser
 * and then the step that is called in a loop until it reports the end, each call's output being
 * appended to the result. Decoder state lives in a buffer made for the call, except that method 3
 * is given none. Failures detected here come back as text in the result's error, and the CRC is
 * set only on completion.
 */
#include "memory_expand.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "extract/decode_step.h"
#include "methods/lzw.h"
#include "methods/method10.h"
#include "methods/method11.h"
#include "methods/rle.h"

// The update takes a 16-bit count, so the data goes in pieces of at most 0x8000 bytes with the CRC
// carried along: 70000 bytes go as 32768, 32768 and 4464. Empty data gives 0.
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

// The default branch may stand for method 11 because expand_packed has already turned away other
// numbers.
uint8_t call_step(int method, FarIn src, uint16_t* src_count, FarOut dst,
                  uint16_t* dst_count, FarState state, uint16_t final) {
  switch (method) {
    case 3: return rle_expand(src, src_count, dst, dst_count, final);
    case 8:
    case 9: return lzw_expand(src, src_count, dst, dst_count, state, final);
    case 10: return method10_expand(src, src_count, dst, dst_count, state, final);
    default: return method11_expand(src, src_count, dst, dst_count, state, final);
  }
}

}  // namespace

ExpandResult expand_packed(int method, const Bytes& packed, const ExpandOptions& options) {
  ExpandResult result;
  if (method == 2) {
    result.output = packed;
    result.complete = true;
    result.crc = crc16_of(result.output);
    return result;
  }
  std::vector<uint8_t> state(kDecoderStateSize, options.state_fill);
  size_t pos = 0;
  switch (method) {
    case 3: rle_init(); break;
    case 8:
      if (packed.empty()) {
        result.error = "no code-width byte";
        return result;
      }
      if (packed[0] > 13) {
        result.error = "packed with too many bits (" + std::to_string(packed[0]) + ")";
        return result;
      }
      lzw_init(state.data(), packed[0], 1);
      // The width byte belongs to the entry, not to the code stream, so decoding starts after it.
      pos = 1;
      break;
    case 9: lzw_init(state.data(), 13, 0); break;
    case 10: method10_init(state.data()); break;
    case 11: method11_init(state.data()); break;
    default:
      result.error = "method " + std::to_string(method) + " is not expanded";
      return result;
  }

  std::vector<uint8_t> room_area(kMaxStepRoom + 64);
  for (;;) {
    // Read a chunk, as the decode loop reads one input buffer.
    size_t want = options.next_chunk ? std::max<size_t>(1, options.next_chunk())
                                     : packed.size() - pos;
    // Counts passed to a step are 16 bits wide, hence the cap: 100000 remaining bytes are read as
    // 65535 and then 34465.
    want = std::min<size_t>({want, packed.size() - pos, 0xFFFF});
    size_t chunk_start = pos;
    size_t left = want;
    pos += want;
    // The flag goes up with the chunk that reaches the end, not after it, and at once when there
    // is no input at all.
    uint16_t final = (want == 0 || pos == packed.size()) ? 1 : 0;
    for (;;) {
      uint16_t room = options.next_room ? options.next_room() : kMaxStepRoom;
      room = std::clamp<uint16_t>(room, 1, kMaxStepRoom);
      uint16_t given = static_cast<uint16_t>(left);
      uint16_t consumed = given;
      uint16_t produced = room;
      // Bytes behind the room are a guard: a step must not touch them.
      std::fill(room_area.begin(), room_area.end(), 0xEE);
      uint8_t done = call_step(method, packed.data() + chunk_start + (want - left), &consumed,
                               room_area.data(), &produced, state.data(), final);
      ++result.calls;
      // This must precede the append below, which trusts produced as a length within the buffer.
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
      // Tested after appending, so the output can pass the limit by at most one step's room.
      if (result.output.size() > options.output_limit) {
        result.error = "output limit exceeded";
        return result;
      }
      if (done) {
        result.complete = true;
        result.crc = crc16_of(result.output);
        return result;
      }
      // Consuming without producing, or the reverse, is normal; neither one means the same call
      // would repeat forever.
      if (consumed == 0 && produced == 0) {
        result.error = "step made no progress";
        return result;
      }
      left -= consumed;
      if (left == 0 && !final) break;  // read the next chunk
      // A decoder may still hold output that did not fit the room, so it is called with zero bytes
      // until it reports the end.
      if (left == 0 && final && want != 0) {
        // The last chunk is consumed: go on with calls that bring no input.
        chunk_start = pos;
        want = 0;
      }
    }
  }
}
