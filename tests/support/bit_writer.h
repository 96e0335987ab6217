// Hand-made packed data for the expander tests, written from the format's
// rules and independent of the encoders.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "pack/encode/encoders.h"

// Bits least significant first, bytes in order: how methods 10 and 11 read
// their streams, and LZW within a group of codes. The bits of a last byte
// that is not full are 0.
class BitWriter {
 public:
  BitWriter& put(uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i, ++count_) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(1u << (count_ % 8));
    }
    return *this;
  }
  size_t bit_count() const { return count_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t count_ = 0;
};

// Method 10 in flagged mode: a literal is flag 0 and 8 bits; an entry value
// after flag 1 has, for the k-th code of the stream, the bit length of k - 2
// (1 for the first three codes).
class FlaggedCodes {
 public:
  static unsigned width_of(unsigned k) { return k < 3 ? 1 : std::bit_width(k - 2); }
  FlaggedCodes& literal(uint8_t b) {
    ++k_;
    bits_.put(0, 1).put(b, 8);
    return *this;
  }
  FlaggedCodes& entry(uint16_t value) {
    ++k_;
    bits_.put(1, 1).put(value, width_of(k_));
    return *this;
  }
  // The end code (flag 1, value 0), and the stream's bytes.
  Bytes end() {
    entry(0);
    return bits_.bytes();
  }
  unsigned codes() const { return k_; }
  // For codes written by hand (plain mode): each one is counted first.
  void count_code() { ++k_; }
  BitWriter* bits() { return &bits_; }

 private:
  BitWriter bits_;
  unsigned k_ = 0;
};
