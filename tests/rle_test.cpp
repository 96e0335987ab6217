// Method 3: the run-length expander and encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pack/encode/encoders.h"
#include "pack/encode/memory_expand.h"

namespace {

Bytes B(std::initializer_list<uint8_t> l) { return Bytes(l); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The calls the decode-loop emulation makes, each with its result, its
// counts and what it wrote, for chunks of the given sizes and a room of
// `room` on every call.
struct Call {
  uint8_t done;
  uint16_t given;
  uint16_t consumed;
  Bytes out;
};

std::vector<Call> calls_of(const Bytes& packed, std::vector<size_t> chunks, uint16_t room) {
  std::vector<Call> calls;
  ExpandOptions o;
  o.next_chunk = [chunks, i = size_t{0}]() mutable { return chunks[std::min(i++, chunks.size() - 1)]; };
  o.next_room = [room] { return room; };
  std::vector<uint16_t> produced;
  o.after_call = [&](const StepCall& c) {
    calls.push_back({c.done, c.given, c.consumed, {}});
    produced.push_back(c.produced);
  };
  const ExpandResult r = expand_packed(3, packed, o);
  EXPECT_EQ(r.error, "");
  size_t at = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    calls[i].out.assign(r.output.begin() + at, r.output.begin() + at + produced[i]);
    at += produced[i];
  }
  return calls;
}

TEST(RleExpand, FormatCases) {
  struct Case {
    const char* what;
    Bytes packed;
    Bytes expect;
  };
  const Case cases[] = {
      {"empty entry", {}, {}},
      {"plain bytes", B({'a', 'b', 'c'}), B({'a', 'b', 'c'})},
      {"90 00 is one 90h; a later count repeats the byte before the pair",
       B({'A', 0x90, 0x00, 0x90, 0x03}), B({'A', 0x90, 'A', 'A'})},
      {"a count of 1 adds nothing", B({'A', 0x90, 0x01, 'B'}), B({'A', 'B'})},
      {"a count of 255 adds 254 copies", B({'Q', 0x90, 0xFF}), Bytes(255, 'Q')},
      {"a count repeats the last plain byte, not the count", B({'A', 0x90, 0x03, 0x90, 0x02}),
       B({'A', 'A', 'A', 'A'})},
      {"a marker as the entry's last byte is dropped", B({'A', 'B', 0x90}), B({'A', 'B'})},
  };
  for (const Case& c : cases) {
    // Whole, and in 1-byte chunks with room 1 (markers and counts in
    // different calls, runs written across calls).
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      ExpandOptions o;
      if (chunk) {
        o.next_chunk = [] { return size_t{1}; };
        o.next_room = [] { return uint16_t{1}; };
      }
      const ExpandResult r = expand_packed(3, c.packed, o);
      EXPECT_TRUE(r.complete) << c.what;
      EXPECT_TRUE(r.error.empty()) << c.what << ": " << r.error;
      EXPECT_EQ(r.output, c.expect) << c.what << (chunk ? " (1-byte chunks)" : "");
    }
  }
  EXPECT_EQ(expand_packed(3, {}).calls, 1u) << "an empty entry completes in its first call";
}

TEST(RleExpand, RunLongerThanTheRoomIsFinishedFirst) {
  // The run of 254 copies does not fit in 100 bytes: the call takes all
  // input, fills the room and asks to be called again; the next call writes
  // the rest of the run first, also when it brings new input, and a call with
  // no input and the final flag finishes the run and completes.
  const Bytes r100(100, 'R');
  const struct {
    const char* what;
    Bytes packed;
    std::vector<size_t> chunks;
    std::vector<Call> expect;
  } cases[] = {
      {"calls with no input", B({'R', 0x90, 0xFF}), {3},
       {{0, 3, 3, r100}, {0, 0, 0, r100}, {1, 0, 0, Bytes(55, 'R')}}},
      {"a next chunk", B({'R', 0x90, 0xFF, 'x'}), {3, 1},
       {{0, 3, 3, r100}, {0, 1, 0, r100}, {1, 1, 1, Bytes(55, 'R') + B({'x'})}}},
  };
  for (const auto& c : cases) {
    const std::vector<Call> calls = calls_of(c.packed, c.chunks, 100);
    ASSERT_EQ(calls.size(), c.expect.size()) << c.what;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].done, c.expect[i].done) << c.what << ", call " << i;
      EXPECT_EQ(calls[i].given, c.expect[i].given) << c.what << ", call " << i;
      EXPECT_EQ(calls[i].consumed, c.expect[i].consumed) << c.what << ", call " << i;
      EXPECT_EQ(calls[i].out, c.expect[i].out) << c.what << ", call " << i;
    }
  }
}

TEST(RleExpand, MarkerAtTheEndOfAChunk) {
  // Its count is the first byte of the next chunk.
  std::vector<Call> calls = calls_of(B({'M', 0x90, 0x04, 'n'}), {2}, 4096);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].done, 0);
  EXPECT_EQ(calls[0].consumed, 2);
  EXPECT_EQ(calls[0].out, B({'M'}));
  EXPECT_EQ(calls[1].done, 1);
  EXPECT_EQ(calls[1].out, B({'M', 'M', 'M', 'n'}));
  // And a 90h 00h pair split the same way is one 90h byte.
  calls = calls_of(B({0x90, 0x00}), {1}, 4096);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].out, Bytes{});
  EXPECT_EQ(calls[1].out, B({0x90}));
}

TEST(RleEncode, Layout) {
  struct Case {
    const char* what;
    Bytes data;
    Bytes packed;
  };
  const Case cases[] = {
      {"short runs stay plain", B({'a', 'a', 'b', 'b', 'b'}), B({'a', 'a', 'b', 'b', 'b'})},
      {"four and more use a count", Bytes(4, 'c'), B({'c', 0x90, 0x04})},
      {"a 90h byte is 90h 00h", B({'x', 0x90, 'y'}), B({'x', 0x90, 0x00, 'y'})},
      {"a run of 90h is repeated pairs", Bytes(3, 0x90), B({0x90, 0, 0x90, 0, 0x90, 0})},
      {"a run behind a 90h starts with its own byte", B({'A', 0x90, 'A', 'A', 'A', 'A'}),
       B({'A', 0x90, 0x00, 'A', 0x90, 0x04})},
      {"runs past 255 go on with more counts", Bytes(300, 'B'), B({'B', 0x90, 0xFF, 0x90, 46})},
      {"exactly 255", Bytes(255, 'C'), B({'C', 0x90, 0xFF})},
      {"256: a plain copy is cheaper than a count", Bytes(256, 'D'), B({'D', 0x90, 0xFF, 'D'})},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_rle(c.data), c.packed) << c.what;
}

TEST(RleRoundTrip, AnyDivisionOfInputAndOutput) {
  std::mt19937 rng(5);
  std::vector<Bytes> inputs;
  std::ifstream f("/usr/share/common-licenses/GPL-3", std::ios::binary);
  inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  Bytes runs;
  while (runs.size() < 100000) {
    const uint8_t b = rng() % 3 == 0 ? 0x90 : static_cast<uint8_t>(rng() % 4);
    runs.insert(runs.end(), 1 + rng() % (rng() % 2 ? 3 : 700), b);
  }
  inputs.push_back(runs);
  for (const Bytes& data : inputs) {
    const Bytes packed = encode_rle(data);
    EXPECT_EQ(expand_packed(3, packed).output, data);
    for (int round = 0; round < 4; ++round) {
      ExpandOptions o;
      o.next_chunk = [&] { return size_t{1 + rng() % (round < 2 ? 4 : 5000)}; };
      o.next_room = [&] { return static_cast<uint16_t>(1 + rng() % (round % 2 ? 4096 : 8)); };
      const ExpandResult r = expand_packed(3, packed, o);
      EXPECT_TRUE(r.error.empty()) << r.error;
      EXPECT_EQ(r.output, data) << "round " << round;
    }
  }
}

}  // namespace
