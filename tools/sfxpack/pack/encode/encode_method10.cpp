// Method 10 encoder: the run-length stage, then a greedy LZW parse against an
// exact model of the expander's dictionary (methods/method10.h).
//
// The expander makes its entry only after it has decoded a code: the previous
// code's string plus the current string's first byte. So when the encoder
// chooses code k it may use only the entries made up to code k - 1; there is
// no "entry being defined" case. The model tracks everything that decides the
// bits of later codes and the entries they may use: the width and its limit,
// the mode and its history, the ages and the replacement scan.
//
// Lookup: `child` maps (prefix code, byte) to an entry index. An entry's
// string, as the expander decodes it, is its prefix's string plus its suffix,
// so a walk down `child` from a literal always yields the bytes the expander
// will write for the code reached, also after entries on the way were
// recycled. When an entry is overwritten only its own key changes; its
// children keep theirs and now stand for longer or other strings, exactly as
// they do in the expander. The expander can make the same (prefix, byte) pair
// twice; the lookup keeps the first, and forgets the pair when that one is
// overwritten.
#include <stdexcept>
#include <vector>

#include "encoders.h"
#include "methods/method10.h"
#include "methods/rle.h"

namespace {


// Bits least significant first, bytes in order; the last byte is padded with
// zero bits.
class BitWriter {
 public:
  void put(uint32_t value, unsigned width) {
    acc_ |= value << count_;
    count_ += width;
    while (count_ >= 8) {
      bytes_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  Bytes finish() {
    if (count_ != 0) bytes_.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    count_ = 0;
    return std::move(bytes_);
  }

 private:
  uint32_t acc_ = 0;
  unsigned count_ = 0;
  Bytes bytes_;
};

class Method10Model {
 public:
  Method10Model()
      : prefix_(kMethod10Slots, 0),
        suffix_(kMethod10Slots, 0),
        age_(kMethod10Slots, 0),
        history_(kMethod10HistoryCells, 0),
        child_(size_t{8192} * 256, 0) {}

  // The entry for `code`'s string followed by `byte`, if the expander has one.
  uint16_t child(int16_t code, uint8_t byte) const { return child_[key(code, byte)]; }

  // Writes `code` (an entry, a literal -1 - b, or 0 for the end code) in the
  // mode and width the expander will read it with.
  void write(BitWriter* w, int16_t code) const {
    if (flagged_) {
      if (code < 0) {
        w->put(0, 1);
        w->put(static_cast<uint32_t>(-1 - code), 8);
      } else {
        check_fits(static_cast<uint32_t>(code));
        w->put(1, 1);
        w->put(static_cast<uint32_t>(code), width_);
      }
    } else {
      const uint32_t v = static_cast<uint32_t>(code + kMethod10PlainBase);
      check_fits(v);
      w->put(v, width_);
    }
  }

  // Everything the expander does after writing `code`'s string, whose first
  // byte is `first`.
  void after_code(int16_t code, uint8_t first) {
    for (int16_t x = code; x > 0; x = prefix_[x]) age_[x] = kMethod10AgeUsed;
    if (prev_code_ != 0) {
      record_history(code);
      make_entry(first);
    }
    prev_code_ = code;
  }

 private:
  static size_t key(int16_t code, uint8_t byte) {
    return static_cast<size_t>(code + 256) * 256 + byte;
  }

  void check_fits(uint32_t value) const {
    if (value >> width_) throw std::logic_error("method 10 encoder: code does not fit its width");
  }

  uint16_t limit_for(unsigned width, bool flagged) const {
    const unsigned limit = 1u << width;
    return static_cast<uint16_t>(flagged ? limit : limit - kMethod10PlainBase);
  }

  void record_history(int16_t code) {
    if (history_[history_pos_]) --entry_codes_;
    history_[history_pos_] = code > 0;
    if (code > 0) ++entry_codes_;
    history_pos_ = (history_pos_ + 1) % kMethod10HistoryCells;
    const bool flagged = entry_codes_ < kMethod10PlainThreshold;
    if (flagged != flagged_) {
      flagged_ = flagged;
      limit_ = limit_for(width_, flagged_);
    }
  }

  void make_entry(uint8_t first) {
    uint16_t index;
    if (top_ < kMethod10LastEntry) {
      index = ++top_;
      if (top_ >= limit_) limit_ = limit_for(++width_, flagged_);
    } else {
      index = replacement_scan();
      const size_t old = key(prefix_[index], suffix_[index]);
      if (child_[old] == index) child_[old] = 0;
    }
    prefix_[index] = prev_code_;
    suffix_[index] = first;
    age_[index] = kMethod10AgeNew;
    const size_t fresh = key(prev_code_, first);
    if (child_[fresh] == 0) child_[fresh] = index;
  }

  uint16_t replacement_scan() {
    uint16_t i = scan_pos_;
    uint16_t candidate = scan_pos_;
    unsigned lowest = 257;
    uint8_t age;
    do {
      i = i == kMethod10LastEntry ? 1 : i + 1;
      age = age_[i];
      if (age < lowest) {
        candidate = i;
        lowest = age;
      }
      age_[i] = static_cast<uint8_t>(age - 1);
    } while (age != 1 && i != scan_pos_);
    scan_pos_ = i;
    return candidate;
  }

  std::vector<int16_t> prefix_;
  std::vector<uint8_t> suffix_;
  std::vector<uint8_t> age_;
  std::vector<uint8_t> history_;
  std::vector<uint16_t> child_;
  unsigned width_ = 1;
  uint16_t limit_ = 2;
  bool flagged_ = true;
  uint16_t top_ = 0;
  uint16_t scan_pos_ = 1;
  int entry_codes_ = 0;
  unsigned history_pos_ = 0;
  int16_t prev_code_ = 0;
};

}  // namespace

Bytes encode_method10(const Bytes& data) {
  const Bytes packed = encode_rle(data);
  Method10Model model;
  BitWriter w;
  size_t pos = 0;
  while (pos < packed.size()) {
    // The longest string the expander already has an entry for.
    const uint8_t first = packed[pos];
    int16_t code = static_cast<int16_t>(-1 - first);
    size_t len = 1;
    while (pos + len < packed.size()) {
      const uint16_t next = model.child(code, packed[pos + len]);
      if (next == 0) break;
      code = static_cast<int16_t>(next);
      ++len;
    }
    model.write(&w, code);
    model.after_code(code, first);
    pos += len;
  }
  model.write(&w, 0);
  return w.finish();
}
