// One expander under the decode loop's calling pattern (step_harness.h),
// built once per expander with SFX_FUZZ_METHOD set to 3, 8 (methods 8 and 9),
// 10 or 11.
//
// Input: byte 0 flags, byte 1 the stale byte of the DecoderState block,
// bytes 2..3 the length L (low byte first) of the data that follows; the
// bytes behind the data choose chunk sizes and rooms.
//   flags bit 0 clear: the data is packed data, expanded as it is; the step
//                      contract must hold whatever it holds.
//   flags bit 0 set:   the data is an original; its encoding (with bytes of
//                      the original appended behind the end code of methods
//                      10 and 11 when bit 2 is set) must expand to exactly it.
//   LZW: bit 1 set is method 8 (run-length stage), clear method 9; bits 3..6
//   give method 8's width (0..13 as packed data, 9..13 for the encoder).
//   Method 11: bits 3..6 pick the encoder's level (1 to 9 and the highest,
//   in turn).
#include <cstddef>
#include <cstdint>

#include "pack/encode/encoders.h"
#include "step_harness.h"

#ifndef SFX_FUZZ_METHOD
#error "SFX_FUZZ_METHOD names the expander"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  const uint8_t stale = data[1];
  size_t length = static_cast<size_t>(data[2] | (data[3] << 8));
  if (length > size - 4) length = size - 4;
  const uint8_t* body = data + 4;
  fuzz::Schedule schedule(body + length, size - 4 - length);
  const bool differential = flags & 1;

  fuzz::Expander e{SFX_FUZZ_METHOD, 13, 1};
  if (SFX_FUZZ_METHOD == 8) {
    const bool method8 = flags & 2;
    e.method = method8 ? 8 : 9;
    const unsigned w = (flags >> 3) & 15;
    e.max_width = method8 ? static_cast<uint8_t>(differential ? 9 + w % 5 : w % 14) : 13;
  }
  if (SFX_FUZZ_METHOD == 11) e.min_room = 256;  // a decoded match is copied without a second look

  if (!differential) {
    fuzz::run_steps(e, body, length, schedule, stale, 0);
    return 0;
  }

  const Bytes original(body, body + length);
  Bytes packed;
  switch (SFX_FUZZ_METHOD) {
    case 3: packed = encode_rle(original); break;
    case 8: packed = encode_lzw_stream(original, e.max_width, e.method == 8); break;
    case 10: packed = encode_method10(original); break;
    default: {
      static const int kLevels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, kMethod11HighestLevel};
      packed = encode_method11(original, kLevels[((flags >> 3) & 15) % 10]);
      break;
    }
  }
  if ((SFX_FUZZ_METHOD == 10 || SFX_FUZZ_METHOD == 11) && (flags & 4))
    packed.insert(packed.end(), original.begin(), original.begin() + std::min<size_t>(length, 16));
  const fuzz::StepRun run =
      fuzz::run_steps(e, packed.data(), packed.size(), schedule, stale, original.size() + 1);
  if (run.output != original) fuzz::fail("the expansion differs from the original");
  return 0;
}
