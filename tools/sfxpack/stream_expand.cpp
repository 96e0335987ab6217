#include "stream_expand.h"

#include <algorithm>
#include <vector>

#include "extract/crc16.h"
#include "methods/decode_step.h"
#include "methods/expander.h"
#include "methods/lzw.h"

namespace {

constexpr size_t kChunk = 65024;  // the stub's largest input buffer

}  // namespace

StreamResult expand_stream(int method, uint64_t packed_size, const PackedReader& read,
                           uint64_t output_limit, const ByteSink& sink) {
  StreamResult r;
  std::vector<uint8_t> in(kChunk);
  auto emit = [&](const uint8_t* p, size_t n) {
    if (n == 0) return;
    for (size_t done = 0; done < n;) {
      uint16_t part = static_cast<uint16_t>(std::min<size_t>(n - done, 0x8000));
      r.crc = crc16_update(r.crc, part, p + done);
      done += part;
    }
    r.produced += n;
    if (sink) sink(p, n);
  };
  uint64_t left = packed_size;
  auto next_chunk = [&]() -> size_t {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    size_t got = want == 0 ? 0 : read(in.data(), want);
    left = got < want ? 0 : left - got;  // the data ends early: the last chunk
    r.consumed += got;
    return got;
  };

  if (method == 2) {
    for (;;) {
      size_t n = next_chunk();
      if (n == 0) break;
      if (r.produced + n > output_limit) {
        r.error = "output limit exceeded";
        return r;
      }
      emit(in.data(), n);
    }
    r.complete = true;
    return r;
  }

  if (method < 0 || method > 0xFF || !has_expander(static_cast<uint8_t>(method))) {
    r.error = "method " + std::to_string(method) + " is not expanded";
    return r;
  }
  const uint8_t m = static_cast<uint8_t>(method);
  std::vector<uint8_t> state(kDecoderStateSize, 0xA5);
  uint8_t width = 0;
  if (m == kMethodLzwRle) {
    size_t got = left == 0 ? 0 : read(&width, 1);
    if (got == 0) {
      r.error = "no code-width byte";
      return r;
    }
    --left;
    ++r.consumed;
    if (width > kLzwLargestWidth) {
      r.error = "packed with too many bits (" + std::to_string(width) + ")";
      return r;
    }
  }
  expander_init(m, state.data(), width);

  std::vector<uint8_t> out(kMaxStepRoom);
  for (;;) {
    size_t have = next_chunk();
    uint16_t final = left == 0 ? 1 : 0;
    size_t at = 0;
    for (;;) {
      uint16_t given = static_cast<uint16_t>(have - at);
      uint16_t consumed = given;
      uint16_t produced = kMaxStepRoom;
      uint8_t done = expander_step(m, in.data() + at, &consumed, out.data(), &produced,
                                   state.data(), final);
      if (consumed > given || produced > kMaxStepRoom) {
        r.error = "step consumed or produced more than allowed";
        return r;
      }
      if (r.produced + produced > output_limit) {
        r.error = "output limit exceeded";
        return r;
      }
      emit(out.data(), produced);
      if (done) {
        r.complete = true;
        return r;
      }
      if (consumed == 0 && produced == 0) {
        r.error = "step made no progress";
        return r;
      }
      at += consumed;
      if (at == have && !final) break;  // read the next chunk
    }
  }
}
