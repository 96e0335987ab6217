/*
 * Finds the parameter block in a stub's image and writes the archive's offset and a fallback name
 * into a copy of it. attach builds on prepare_stub, which has find_stub_params check the image
 * before anything is filled in; peek_stub_params is the lenient reader, which reports failure by
 * its result instead of throwing. The caller's stub stays unmodified.
 */
#include "stub_attach.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "dos_names.h"
#include "format/archive_layout.h"
#include "format/stub_params.h"

namespace {

constexpr size_t kParamsSize = sizeof(StubParams);
constexpr size_t kEnvironmentAt = 0;
constexpr size_t kOffsetAt = 2;
constexpr size_t kNameAt = 6;
constexpr size_t kNameSize = sizeof(StubParams::fallback_name);
// Fails the build if padding or an added field changes the layout, since the block is read and
// written by the fixed offsets above.
static_assert(kNameAt + kNameSize == kParamsSize, "StubParams field layout");

// Offsets of every tag occurrence, up to `limit` of them.
std::vector<size_t> find_tags(const Bytes& image, size_t limit) {
  std::vector<size_t> found;
  const uint8_t* tag = reinterpret_cast<const uint8_t*>(kStubParamsTag);
  auto it = image.begin();
  while (found.size() < limit) {
    it = std::search(it, image.end(), tag, tag + kStubParamsTagSize);
    if (it == image.end()) break;
    found.push_back(static_cast<size_t>(it - image.begin()));
    // Steps one byte on, not a whole tag, so that no later start is skipped.
    ++it;
  }
  return found;
}

StubParamsView read_view(const Bytes& image, size_t tag_offset) {
  StubParamsView v;
  v.tag_offset = tag_offset;
  v.params_offset = tag_offset + kStubParamsTagSize;
  const uint8_t* p = image.data() + v.params_offset;
  v.environment_segment = load_le16(p + kEnvironmentAt);
  v.archive_offset = load_le32(p + kOffsetAt);
  const char* name = reinterpret_cast<const char*>(p + kNameAt);
  // A name that fills the field without a NUL stops at the field's end.
  v.fallback_name.assign(name, strnlen(name, kNameSize));
  return v;
}

bool block_fits(const Bytes& image, size_t tag_offset) {
  return image.size() - tag_offset >= kStubParamsTagSize + kParamsSize;
}

}  // namespace

StubParamsView find_stub_params(const Bytes& image) {
  // Two are enough to tell a single tag from a repeated one.
  std::vector<size_t> tags = find_tags(image, 2);
  if (tags.empty()) throw std::runtime_error("no parameter block (tag SFXPARMS) in the stub");
  if (tags.size() > 1)
    throw std::runtime_error("the tag SFXPARMS stands more than once in the stub");
  if (!block_fits(image, tags[0]))
    throw std::runtime_error("the stub ends inside its parameter block");
  return read_view(image, tags[0]);
}

bool peek_stub_params(const Bytes& image, StubParamsView* view) {
  std::vector<size_t> tags = find_tags(image, 1);
  if (tags.empty() || !block_fits(image, tags[0])) return false;
  *view = read_view(image, tags[0]);
  return true;
}

std::string fallback_name_for(const std::string& out_path) {
  std::string base = std::filesystem::path(out_path).filename().string();
  if (auto name = nearest_dos_name(base)) return *name;
  throw std::runtime_error("cannot form a DOS file name from '" + base + "'");
}

Bytes prepare_stub(const Bytes& stub, const std::string& out_path) {
  StubParamsView v = find_stub_params(stub);
  // A second archive would get the length of stub and first archive together as its offset, and
  // nothing would point to the first any more.
  if (v.archive_offset != 0)
    throw std::runtime_error("the stub already has an archive attached (offset " +
                             std::to_string(v.archive_offset) + ")");
  if (stub.size() > UINT32_MAX) throw std::runtime_error("the stub is too large");
  std::string name = fallback_name_for(out_path);

  Bytes out = stub;
  uint8_t* p = out.data() + v.params_offset;
  // The environment segment stays as it is: the stub fills it at start.
  uint32_t offset = static_cast<uint32_t>(stub.size());
  // Low byte first: a stub of 0x00012345 bytes stores 45 23 01 00.
  for (int i = 0; i < 4; ++i) p[kOffsetAt + i] = static_cast<uint8_t>(offset >> (8 * i));
  // Clears the whole field, so that a short name leaves no rest of an older one and ends in a NUL.
  std::memset(p + kNameAt, 0, kNameSize);
  std::memcpy(p + kNameAt, name.data(), name.size());  // 12 characters at most
  return out;
}

Bytes attach(const Bytes& stub, const Bytes& archive, const std::string& out_path) {
  Bytes out = prepare_stub(stub, out_path);
  out.insert(out.end(), archive.begin(), archive.end());
  return out;
}
