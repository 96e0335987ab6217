// What the two paths of the method-3 expander share: the careful loop of
// rle_expand (rle.cpp) and the host's fast loop (host/rle_fast.cpp), which
// rle_expand hands its working variables to. The DOS build has no fast loop.
#pragma once

#include <cstdint>

#include "platform/far_area.h"

#if !defined(SFX_DOS)
// rle_expand's working variables while the fast loop runs: positions in the
// input and the room, the byte a run repeats, and the copies of it that the
// room could not take (left to the careful loop).
struct RleRegs {
  uint16_t in;
  uint16_t out;
  uint8_t last_byte;
  uint16_t run_count;
};

// The fast loop needs this much input and room ahead of it (see
// host/rle_fast.cpp): a window of 64 bytes with what it reads behind it,
// and room for the window's bytes. rle_expand enters it only then.
constexpr uint16_t kRleFastInput = 96;
constexpr uint16_t kRleFastRoom = 64;

void rle_fast_expand(FarIn src, uint16_t have, FarOut dst, uint16_t room, RleRegs* r);
#endif
