// Methods 8 and 9 packing: LZW codes of a growing width, in groups.
//
// The encoder keeps a copy of the expander's own bookkeeping (next_free,
// code_width, max_code, table_limit) and follows it code by code, so that
// every code is written at the width the expander will read it with and
// every group ends where the expander ends it:
//   - a group of width w holds 8 codes in w bytes, lowest bit first;
//   - a clear code, and a code whose entry makes the width grow, end their
//     group early: the group is padded to its w bytes;
//   - the last group is cut to the bytes its codes need, so the expander
//     takes exactly those codes from it.
// The expander adds one entry per code it reads, the first after a clear
// being the unused entry 256; the entry it adds on reading code j + 1 is the
// string of code j plus the next byte, numbered 256 + j. The encoder adds
// that same string under that number as soon as it writes code j.
//
// Once the table is full the encoder watches the ratio of input to output
// and writes a clear code when the ratio falls, so that the table can adapt
// to data whose nature changes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "encoders.h"
#include "methods/lzw.h"

namespace {

// Input bytes between two looks at the ratio once the table is full.
constexpr size_t kRatioCheckGap = 10000;

// Collects codes into groups exactly as the expander reads them.
class GroupWriter {
 public:
  explicit GroupWriter(Bytes& out) : out_(out) {}

  void put(uint32_t code, int width) {
    if (count_ != 0 && (closed_ || count_ == 8)) commit(group_width_);
    if (count_ == 0) {
      group_width_ = width;
      nbits_ = 0;
      closed_ = false;
      for (uint8_t& b : group_) b = 0;
    }
    // Lowest bit first: the code's bit 0 goes to bit nbits_ of the group.
    const uint32_t v = code << (nbits_ % 8);
    const int at = nbits_ / 8;
    group_[at] |= static_cast<uint8_t>(v);
    group_[at + 1] |= static_cast<uint8_t>(v >> 8);
    group_[at + 2] |= static_cast<uint8_t>(v >> 16);
    nbits_ += width;
    ++count_;
  }

  // The expander skips the rest of the group after this code.
  void close_group() { closed_ = true; }

  // The last group holds only the bytes its codes need.
  void finish() {
    if (count_ != 0) commit((nbits_ + 7) / 8);
  }

 private:
  void commit(int bytes) {
    out_.insert(out_.end(), group_, group_ + bytes);
    count_ = 0;
  }

  Bytes& out_;
  uint8_t group_[kLzwGroupMax + 2] = {};  // two spare bytes for the last code
  int group_width_ = 0;
  int nbits_ = 0;
  int count_ = 0;
  bool closed_ = false;
};

// The expander's width bookkeeping, advanced by every code it reads.
struct WidthTracker {
  uint32_t table_limit;
  int max_width;
  uint32_t next_free = 256;
  int width = kLzwFirstWidth;
  uint32_t max_code = 511;

  explicit WidthTracker(int max_w) : table_limit(1u << max_w), max_width(max_w) {}

  void clear() {
    next_free = 256;
    width = kLzwFirstWidth;
    max_code = 511;
  }
  // After a code other than clear. Returns true when the width grows (and
  // with it the group ends).
  bool code_read() {
    if (next_free >= table_limit) return false;
    ++next_free;
    if (next_free <= max_code) return false;
    ++width;
    max_code = width == max_width ? table_limit : (1u << width) - 1;
    return true;
  }
  bool table_full() const { return next_free >= table_limit; }
};

// The strings of the current table: child[(code << 8) | byte] is the code of
// that string plus byte, valid while its stamp equals the table's
// generation. A clear only moves to the next generation.
class StringTable {
 public:
  StringTable() : slots_(size_t{kLzwTableSize} * 256, 0) {}
  void clear() {
    if (++generation_ == 0x10000) {  // the stamps would wrap: start over
      std::fill(slots_.begin(), slots_.end(), 0);
      generation_ = 1;
    }
  }
  // The code of (prefix, byte), or -1.
  int find(uint32_t prefix, uint8_t byte) const {
    const uint32_t slot = slots_[(prefix << 8) | byte];
    return (slot >> 16) == generation_ ? static_cast<int>(slot & 0xFFFF) : -1;
  }
  void add(uint32_t prefix, uint8_t byte, uint32_t code) {
    slots_[(prefix << 8) | byte] = (generation_ << 16) | code;
  }

 private:
  std::vector<uint32_t> slots_;
  uint32_t generation_ = 1;
};

Bytes lzw_codes(const Bytes& data, int max_width, bool clear_when_ratio_falls) {
  Bytes out;
  if (data.empty()) return out;
  GroupWriter writer(out);
  WidthTracker widths(max_width);
  StringTable table;

  // Writes one code at the expander's width and follows its bookkeeping.
  // Returns the number the expander gives the entry it adds on the next
  // code, or 0 when it adds none.
  auto emit = [&](uint32_t code) -> uint32_t {
    writer.put(code, widths.width);
    if (widths.code_read()) writer.close_group();
    return widths.table_full() ? 0 : widths.next_free;
  };

  size_t next_check = 0;
  double best_ratio = 0;

  uint32_t w = data[0];
  for (size_t i = 1; i < data.size(); ++i) {
    const uint8_t c = data[i];
    const int found = table.find(w, c);
    if (found >= 0) {
      w = static_cast<uint32_t>(found);
      continue;
    }
    const uint32_t entry = emit(w);
    if (entry != 0) table.add(w, c, entry);
    w = c;

    if (clear_when_ratio_falls && widths.table_full() && i >= next_check) {
      next_check = i + kRatioCheckGap;
      const double ratio = static_cast<double>(i) / static_cast<double>(out.size() + 1);
      if (ratio > best_ratio) {
        best_ratio = ratio;
      } else {
        // The table no longer fits the data: start afresh.
        best_ratio = 0;
        writer.put(kLzwClearCode, widths.width);
        writer.close_group();
        widths.clear();
        table.clear();
      }
    }
  }
  emit(w);
  writer.finish();
  return out;
}

}  // namespace

Bytes encode_lzw_stream(const Bytes& data, int max_width, bool run_length) {
  return lzw_codes(run_length ? encode_rle(data) : data, max_width, true);
}

Bytes encode_method8(const Bytes& data) {
  // Widths 0 to 8 all mean "no table": every byte a 9-bit code. That can beat
  // any table on data that does not repeat.
  const Bytes packed = encode_rle(data);
  Bytes best = lzw_codes(packed, 13, true);
  int best_width = 13;
  for (int width = 12; width >= 8; --width) {
    Bytes candidate = lzw_codes(packed, width, true);
    if (candidate.size() < best.size()) {
      best = std::move(candidate);
      best_width = width;
    }
  }
  Bytes out;
  out.reserve(best.size() + 1);
  out.push_back(static_cast<uint8_t>(best_width));
  out.insert(out.end(), best.begin(), best.end());
  return out;
}

Bytes encode_method9(const Bytes& data) { return lzw_codes(data, 13, true); }
