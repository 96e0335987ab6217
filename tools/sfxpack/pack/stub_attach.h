// Attaching an archive to a copy of the stub.
//
// The stub's image holds the tag "SFXPARMS" exactly once, directly followed
// by its StubParams block: the environment segment (2 bytes, left as it is),
// the archive offset (32-bit little-endian, 0 in a stub with nothing
// attached) and the fallback file name (13 bytes, NUL-padded), the name the
// stub opens itself under on DOS versions below 3. The archive goes directly
// behind the stub's image, so its offset is the stub's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pack/encode/encoders.h"

struct StubParamsView {
  size_t tag_offset = 0;     // where "SFXPARMS" starts
  size_t params_offset = 0;  // the StubParams block, right behind the tag
  uint16_t environment_segment = 0;
  uint32_t archive_offset = 0;
  std::string fallback_name;  // up to the first NUL of the field
};

// Finds the tag and reads the block behind it. Throws std::runtime_error
// when the tag is missing, stands more than once, or the image ends inside
// the block.
StubParamsView find_stub_params(const Bytes& image);

// The first tag in `image` followed by a whole block, if any; unlike
// find_stub_params it does not mind further tags (an attached archive may
// hold a stub of its own).
bool peek_stub_params(const Bytes& image, StubParamsView* view);

// The fallback name attach() stores for an output path: the upper-case 8.3
// form of its base name, or the nearest 8.3 name (see nearest_dos_name).
// Throws std::runtime_error when neither exists.
std::string fallback_name_for(const std::string& out_path);

// A copy of `stub` with its StubParams filled in (archive offset = the
// stub's length, fallback name from `out_path`): the self-extractor's first
// bytes, with the archive to follow directly. Throws like attach().
Bytes prepare_stub(const Bytes& stub, const std::string& out_path);

// A copy of `stub` with its StubParams filled in (archive offset = the
// stub's length, fallback name from `out_path`), followed by `archive`.
// Throws std::runtime_error for a stub without exactly one tag, a stub that
// already has an archive attached (non-zero offset), or one too large for a
// 32-bit offset.
Bytes attach(const Bytes& stub, const Bytes& archive, const std::string& out_path);
