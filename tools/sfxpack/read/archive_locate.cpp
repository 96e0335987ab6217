#include "archive_locate.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "format/archive_layout.h"
#include "io/file_io.h"
#include "pack/stub_attach.h"

size_t MemorySource::read(uint64_t offset, uint8_t* out, size_t n) const {
  if (offset >= bytes_.size()) return 0;
  size_t got = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
  std::memcpy(out, bytes_.data() + offset, got);
  return got;
}

uint64_t FileSource::size() const { return file_.size(); }

size_t FileSource::read(uint64_t offset, uint8_t* out, size_t n) const {
  if (offset >= file_.size()) return 0;
  return file_.read_at(offset, out, static_cast<size_t>(std::min<uint64_t>(n, file_.size() - offset)));
}

namespace {

// The entry header as bytes (format/archive_layout.h).
constexpr size_t kHeaderSize = sizeof(EntryHeader);
constexpr size_t kMethodAt = offsetof(EntryHeader, method);
constexpr size_t kNameAt = offsetof(EntryHeader, name);
constexpr size_t kPackedAt = offsetof(EntryHeader, packed_size);

using HeaderBuffer = std::array<uint8_t, kHeaderSize>;

// The stub's soundness test, on a header buffer pre-filled as the stub
// fills it (so a header cut short by the end of the file is never sound,
// unless it is the two-byte end marker).
bool header_sound(const HeaderBuffer& h) {
  EntryHeader header;
  std::memcpy(&header, h.data(), kHeaderSize);
  return header_is_sound(header);
}

// A name that an archiver writes: 1 to 12 characters before the NUL, none a
// control character.
bool plain_name(const HeaderBuffer& h) {
  size_t n = 0;
  while (n < kNameFieldSize && h[kNameAt + n] != 0) {
    if (h[kNameAt + n] < 0x20) return false;
    ++n;
  }
  return n >= 1 && n < kNameFieldSize;
}

// The file (cut to what the stub reaches) a block at a time; the block
// keeps a header's length more than it advances by, so a header that starts
// in it is whole in it.
class Blocks {
 public:
  static constexpr size_t kBlock = 1 << 20;

  Blocks(const ArchiveSource& src) : src_(src), size_(std::min(src.size(), kReachLimit)) {
    buf_.resize(kBlock + kHeaderSize);
  }
  uint64_t size() const { return size_; }
  uint64_t base() const { return base_; }
  size_t length() const { return len_; }
  const uint8_t* data() const { return buf_.data(); }

  void load(uint64_t base) {
    base_ = base;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), size_ - base));
    len_ = src_.read(base, buf_.data(), want);
    if (len_ < want) throw std::runtime_error("the file ended early while it was read");
  }

  // The header at `at`, cleared first as the stub clears it; from the
  // block when it lies there, else read from the file.
  void header(uint64_t at, HeaderBuffer& h) const {
    EntryHeader blank;
    prefill_header(blank);
    std::memcpy(h.data(), &blank, kHeaderSize);
    if (at >= size_) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kHeaderSize, size_ - at));
    if (at >= base_ && at + n <= base_ + len_)
      std::memcpy(h.data(), buf_.data() + (at - base_), n);
    else
      src_.read(at, h.data(), n);
  }

 private:
  const ArchiveSource& src_;
  uint64_t size_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;
  size_t len_ = 0;
};

// The first 1Ah at or after `from` whose header `accept` takes.
template <class Accept>
std::optional<uint64_t> find_marker(Blocks& file, uint64_t from, Accept accept) {
  HeaderBuffer h;
  for (uint64_t base = from; base < file.size(); base += Blocks::kBlock) {
    file.load(base);
    const uint8_t* p = file.data();
    const size_t n = std::min(file.length(), Blocks::kBlock);
    for (size_t i = 0; i < n; ++i) {
      const void* m = std::memchr(p + i, kEntryMarker, n - i);
      if (m == nullptr) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(m) - p);
      file.header(base + i, h);
      if (accept(base + i, h)) return base + i;
    }
  }
  return std::nullopt;
}

bool plausible_chain(const Blocks& file, uint64_t at) {
  constexpr int kEnough = 3;
  HeaderBuffer h;
  int entries = 0;
  for (; entries < 64; ++entries) {
    file.header(at, h);
    if (!header_sound(h)) return entries >= kEnough;
    if (h[kMethodAt] == kMethodEnd) return entries >= 1;
    if (!plain_name(h)) return entries >= kEnough;
    uint64_t next = at + kHeaderSize + load_le32(&h[kPackedAt]);
    if (next == file.size()) return true;           // ends behind a whole entry
    if (next > file.size()) return entries + 1 >= 2;  // cut short inside an entry
    at = next;
  }
  return true;
}

// A bare archive: sound at its start, or the first sound header the stub's
// resynchronisation would find is an entry's, not the end marker's.
bool bare_archive(Blocks& file) {
  HeaderBuffer h;
  file.load(0);
  file.header(0, h);
  if (header_sound(h)) return true;
  HeaderBuffer found{};
  const auto at = find_marker(file, 1, [&](uint64_t, const HeaderBuffer& c) {
    found = c;
    return header_sound(c);
  });
  return at && found[kMethodAt] != kMethodEnd;
}

}  // namespace

ArchiveLocation locate_archive(const ArchiveSource& source) {
  ArchiveLocation loc;
  Blocks file(source);
  uint8_t first = 0;
  if (source.read(0, &first, 1) == 1 && first == kEntryMarker) {
    loc.found = bare_archive(file);
    return loc;
  }
  // The tag lies in the stub's image, near the start: read the first 64 MiB
  // at most, in pieces that overlap by a block's length.
  constexpr size_t kPiece = 1 << 20;
  constexpr uint64_t kSearched = uint64_t{64} << 20;
  constexpr size_t kOverlap = 64;
  Bytes piece;
  StubParamsView v;
  bool tagged = false;
  for (uint64_t at = 0; at < std::min(source.size(), kSearched) && !tagged; at += kPiece) {
    piece.resize(kPiece + kOverlap);
    piece.resize(source.read(at, piece.data(), piece.size()));
    tagged = peek_stub_params(piece, &v);
    if (piece.size() < kPiece + kOverlap) break;
  }
  if (tagged && v.archive_offset == 0) {
    loc.unattached_stub = true;
    return loc;
  }
  if (tagged) {
    if (v.archive_offset > source.size())
      throw std::runtime_error("the archive offset " + std::to_string(v.archive_offset) +
                               " lies past the end of the file (" + std::to_string(source.size()) +
                               " bytes)");
    loc.found = loc.self_extractor = true;
    loc.offset = v.archive_offset;
    return loc;
  }
  const auto at = find_marker(file, 0, [&](uint64_t q, const HeaderBuffer& h) {
    return header_sound(h) && h[kMethodAt] != kMethodEnd && plain_name(h) && plausible_chain(file, q);
  });
  if (at) {
    loc.found = loc.found_by_scan = true;
    loc.offset = *at;
  }
  return loc;
}

ArchiveLocation locate_archive(const Bytes& file) { return locate_archive(MemorySource(file)); }
