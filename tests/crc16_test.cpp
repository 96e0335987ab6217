#include <gtest/gtest.h>

#include <vector>

#include "format/crc16.h"

TEST(Crc16, CatalogueCheckValueAndEmptyRange) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16_update(0, 9, digits), 0xBB3D);
  // Continuing over a split range gives the same value; a count of 0 changes nothing.
  uint16_t crc = crc16_update(0, 4, digits);
  crc = crc16_update(crc, 0, digits);
  EXPECT_EQ(crc16_update(crc, 5, digits + 4), 0xBB3D);
}

TEST(Crc16, BlockStepsAgreeWithTheBytewiseRule) {
  // The 8-byte steps and the tail loop against a plain bit-by-bit CRC, for
  // every length around the step size and every split.
  uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i * 97 + 13);
  auto bitwise = [&](int n) {
    uint16_t c = 0;
    for (int i = 0; i < n; ++i) {
      c ^= data[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
  };
  for (int n = 0; n <= 300; n += (n < 40 ? 1 : 37)) {
    EXPECT_EQ(crc16_update(0, static_cast<uint16_t>(n), data), bitwise(n)) << n;
    for (int split = 0; split <= n; split += 3)
      EXPECT_EQ(crc16_update(crc16_update(0, static_cast<uint16_t>(split), data),
                             static_cast<uint16_t>(n - split), data + split),
                bitwise(n))
          << n << "/" << split;
  }
}

TEST(Crc16, LongRangesAtEveryAlignmentAgreeWithTheBytewiseRule) {
  // Ranges long enough for the folding path: every length from 48 to 200
  // (its 64-byte and 16-byte steps and the tail), the largest count, each
  // from several start offsets and with a CRC carried in.
  static uint8_t data[65535 + 8];
  uint32_t x = 12345;
  for (uint8_t& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  auto bytewise = [](uint16_t c, const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
  };
  std::vector<uint32_t> lengths;
  for (uint32_t n = 48; n <= 200; ++n) lengths.push_back(n);
  for (uint32_t n : {1000u, 4096u, 4111u, 65472u, 65535u}) lengths.push_back(n);
  for (uint32_t n : lengths)
    for (int offset : {0, 1, 7}) {
      const uint16_t carried = static_cast<uint16_t>(n * 40503u);
      EXPECT_EQ(crc16_update(carried, static_cast<uint16_t>(n), data + offset), bytewise(carried, data + offset, n))
          << n << " at " << offset;
    }
}
