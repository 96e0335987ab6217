// StubParams: the block inside the stub's own image through which the
// attaching tool says where the archive starts. It sits in the stub's
// writable data directly behind the 8-byte tag "SFXPARMS", which stands
// exactly once in the image; the attaching tool finds the tag and fills in
// the archive offset and the fallback name.
#pragma once

#include <cstdint>

constexpr char kStubParamsTag[] = "SFXPARMS";
constexpr uint16_t kStubParamsTagSize = 8;

struct __attribute__((packed)) StubParams {
  uint16_t environment_segment;  // copied from PSP:2Ch at start
  uint32_t archive_offset;       // first entry header; 0: nothing attached
  char fallback_name[13];        // own 8.3 name, for DOS versions below 3
};
static_assert(sizeof(StubParams) == 19, "StubParams is 2 + 4 + 13 bytes");

// The tag and the block, laid out together in the image.
struct __attribute__((packed)) TaggedStubParams {
  char tag[kStubParamsTagSize];
  StubParams params;
};
