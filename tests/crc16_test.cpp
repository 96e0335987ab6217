#include <gtest/gtest.h>

#include "extract/decode_step.h"

TEST(Crc16, CatalogueCheckValueAndEmptyRange) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16_update(0, 9, digits), 0xBB3D);
  // Continuing over a split range gives the same value; a count of 0 changes nothing.
  uint16_t crc = crc16_update(0, 4, digits);
  crc = crc16_update(crc, 0, digits);
  EXPECT_EQ(crc16_update(crc, 5, digits + 4), 0xBB3D);
}
