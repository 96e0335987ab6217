// The packer's method 11 levels and its parallel packing: every level's
// output expands back exactly through the core's expander, whatever the
// division into chunks; the output does not depend on the number of cores.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "encoders.h"
#include "memory_expand.h"
#include "parallel.h"
#include "support/fixtures.h"

namespace {

const int kLevels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, kMethod11HighestLevel};

struct Sample {
  std::string name;
  Bytes data;
};

Bytes text_of(size_t size) {
  Bytes text = read_file("/usr/share/common-licenses/GPL-3");
  if (text.empty()) {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of a text\n";
    text = to_bytes(s);
  }
  Bytes out;
  while (out.size() < size) out.insert(out.end(), text.begin(), text.end());
  out.resize(size);
  return out;
}

// Every byte value as a literal and matches of every length from 3 to 255:
// more symbols than a tree can hold.
Bytes every_length() {
  Bytes out = random_bytes(4096, 5);
  std::mt19937 rng(9);
  for (int round = 0; round < 3; ++round)
    for (int len = 3; len <= 255; ++len) {
      size_t from = out.size() - 1 - rng() % 3000;
      for (int i = 0; i < len; ++i) out.push_back(out[from + static_cast<size_t>(i)]);
      Bytes noise = random_bytes(2, static_cast<uint32_t>(len * 3 + round));
      out.insert(out.end(), noise.begin(), noise.end());
    }
  return out;
}

// Text and programs past several parse segments (of 256 KiB), with a long
// run across a segment boundary.
Bytes large_mixed() {
  Bytes out = text_of(300000);
  out.insert(out.end(), 70000, 'x');
  Bytes bin = read_file("/bin/ls");
  bin.resize(std::min<size_t>(bin.size(), 200000));
  out.insert(out.end(), bin.begin(), bin.end());
  Bytes more = text_of(250000);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::vector<Sample> samples() {
  std::vector<Sample> s;
  s.push_back({"empty", {}});
  s.push_back({"one byte", {'a'}});
  s.push_back({"blanks", Bytes(5000, ' ')});
  s.push_back({"run", Bytes(100000, 0)});
  s.push_back({"random", random_bytes(20000, 3)});
  s.push_back({"text", text_of(40000)});
  s.push_back({"every length", every_length()});
  for (size_t period : {8191u, 8192u, 8193u}) {
    Bytes unit = random_bytes(period, static_cast<uint32_t>(period));
    Bytes data;
    for (int i = 0; i < 3; ++i) data.insert(data.end(), unit.begin(), unit.end());
    s.push_back({"period " + std::to_string(period), data});
  }
  return s;
}

void expect_round_trip(const Bytes& packed, const Bytes& data, bool bytewise) {
  ExpandResult whole = expand_packed(11, packed);
  ASSERT_EQ(whole.error, "");
  ASSERT_TRUE(whole.complete);
  ASSERT_EQ(whole.output, data);
  if (!bytewise) return;
  ExpandOptions small;
  small.next_chunk = [] { return size_t{1}; };
  small.next_room = [] { return uint16_t{256}; };
  ExpandResult r = expand_packed(11, packed, small);
  ASSERT_TRUE(r.complete);
  ASSERT_EQ(r.output, data) << "one byte per call, 256 bytes of room";
}

}  // namespace

TEST(Method11Levels, EveryLevelExpandsBackExactly) {
  for (const Sample& sample : samples()) {
    for (int level : kLevels) {
      SCOPED_TRACE(sample.name + ", level " + std::to_string(level));
      Bytes packed = encode_method11(sample.data, level);
      expect_round_trip(packed, sample.data, sample.data.size() <= 40000);
    }
  }
}

TEST(Method11Levels, HigherLevelsPackSmallerAndTheTreeStaysWithinItsTable) {
  const Bytes text = text_of(200000);
  size_t fastest = encode_method11(text, 1).size();
  size_t standard = encode_method11(text, kMethod11DefaultLevel).size();
  size_t highest = encode_method11(text, kMethod11HighestLevel).size();
  EXPECT_LT(standard, fastest);
  EXPECT_LT(highest, standard);
  // More symbols than a tree holds: the node count stays within 629.
  for (int level : {1, 6, 9, kMethod11HighestLevel}) {
    Bytes packed = encode_method11(every_length(), level);
    unsigned nodes = packed[0] | packed[1] << 8;
    EXPECT_LE(nodes, 629u) << "level " << level;
    EXPECT_GT(nodes, 500u) << "level " << level << ": the tree is full";
  }
}

TEST(Method11Levels, OutputDoesNotDependOnTheCores) {
  const Bytes data = large_mixed();
  for (int level : {1, 6, 9, kMethod11HighestLevel}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Bytes alone = encode_method11(data, level);
    CoreBudget cores(7);
    Bytes shared = encode_method11(data, level, &cores);
    EXPECT_EQ(shared, alone);
    EXPECT_EQ(cores.take(100), 7) << "every helper gave its core back";
    expect_round_trip(alone, data, false);
  }
}

TEST(Method11Levels, LevelsThatDoNotExistAreRefused) {
  for (int level : {0, 10, 11, 13, -1}) {
    EXPECT_FALSE(method11_level_valid(level));
    EXPECT_THROW(encode_method11(Bytes{1, 2, 3}, level), std::invalid_argument);
  }
}
