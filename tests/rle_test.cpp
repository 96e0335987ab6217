// Method 3: the run-length expander and encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "methods/rle.h"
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

// The decode step as the format describes it, one byte at a time, with its
// own copy of the three variables: what rle_expand must do on every call,
// whichever of its paths (the careful loop, the host's fast loop) runs.
struct RleModel {
  uint16_t marker_seen = 0;
  uint8_t last_byte = 0;
  uint16_t run_count = 0;

  uint8_t step(const uint8_t* src, uint16_t* src_count, uint8_t* dst, uint16_t* dst_count, bool final) {
    const uint16_t have = *src_count, room = *dst_count;
    uint16_t in = 0, out = 0;
    auto write_run = [&] {
      while (run_count != 0 && out < room) {
        dst[out++] = last_byte;
        --run_count;
      }
    };
    write_run();
    while (out < room && in < have) {
      const uint8_t b = src[in++];
      if (marker_seen) {
        marker_seen = 0;
        if (b == 0) {
          dst[out++] = 0x90;
        } else {
          run_count = static_cast<uint16_t>(b - 1);
          write_run();
        }
      } else if (b == 0x90) {
        marker_seen = 1;
      } else {
        last_byte = b;
        dst[out++] = b;
      }
    }
    *src_count = in;
    *dst_count = out;
    return in == have && final && run_count == 0;
  }
};

// Drives rle_expand and the model with the same chunks and rooms, as the
// decode loop presents them, and compares every call: result, bytes taken,
// bytes written and their values, and the state kept between calls.
void expect_same_as_model(const Bytes& packed, std::mt19937& rng, size_t max_chunk, uint16_t max_room,
                          const std::string& what) {
  rle_init();
  rle_state.last_byte = 'L';
  RleModel model;
  model.last_byte = 'L';
  size_t next = 0;  // the next unread byte of the stream
  Bytes chunk;
  size_t at = 0;  // the unconsumed rest of the chunk starts here
  std::vector<uint8_t> got(4096 + 64), want(4096 + 64);
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 10000000) << what;
    if (at == chunk.size()) {
      const size_t n = std::min(packed.size() - next, 1 + rng() % max_chunk);
      chunk.assign(packed.begin() + next, packed.begin() + next + n);
      next += n;
      at = 0;
    }
    const bool final = next == packed.size();
    const uint16_t room = static_cast<uint16_t>(1 + rng() % max_room);
    uint16_t got_in = static_cast<uint16_t>(chunk.size() - at), want_in = got_in;
    uint16_t got_out = room, want_out = room;
    std::fill(got.begin(), got.end(), 0xEE);
    const uint8_t got_done = rle_expand(chunk.data() + at, &got_in, got.data(), &got_out, final);
    const uint8_t want_done = model.step(chunk.data() + at, &want_in, want.data(), &want_out, final);
    ASSERT_EQ(got_done, want_done) << what << ", call " << calls;
    ASSERT_EQ(got_in, want_in) << what << ", call " << calls;
    ASSERT_EQ(got_out, want_out) << what << ", call " << calls;
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + got_out, want.begin())) << what << ", call " << calls;
    for (size_t i = room; i < got.size(); ++i) ASSERT_EQ(got[i], 0xEE) << what << ": written past the room";
    if (got_done) return;
    ASSERT_EQ(rle_state.marker_seen, model.marker_seen) << what << ", call " << calls;
    ASSERT_EQ(rle_state.last_byte, model.last_byte) << what << ", call " << calls;
    ASSERT_EQ(rle_state.run_count, model.run_count) << what << ", call " << calls;
    at += got_in;
  }
}

TEST(RleExpand, EveryCallMatchesTheFormatWhateverTheChunksAndRooms) {
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, Bytes>> streams;
  std::ifstream f("/usr/share/common-licenses/GPL-3", std::ios::binary);
  Bytes text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (text.empty()) text = Bytes(40000, 'x');
  streams.emplace_back("text", encode_rle(text));
  Bytes runs;
  while (runs.size() < 200000) {
    const uint8_t b = rng() % 3 == 0 ? 0x90 : static_cast<uint8_t>(rng() % 4);
    runs.insert(runs.end(), 1 + rng() % (rng() % 2 ? 40 : 2000), b);
  }
  streams.emplace_back("runs", encode_rle(runs));
  // Packed streams no encoder writes: any byte sequence is method-3 data.
  Bytes noise(100000);
  for (uint8_t& b : noise) b = rng() % 4 == 0 ? 0x90 : static_cast<uint8_t>(rng());
  streams.emplace_back("markers and counts at random", noise);
  Bytes counts;
  for (int i = 0; i < 3000; ++i) {
    const uint8_t pick = static_cast<uint8_t>(rng() % 6);
    if (pick == 0) counts.insert(counts.end(), {0x90, 0xFF});  // the longest run
    if (pick == 1) counts.insert(counts.end(), {0x90, 0x00, 0x90, 0x00});
    if (pick == 2) counts.insert(counts.end(), {0x90, static_cast<uint8_t>(30 + rng() % 5)});
    if (pick >= 3) counts.insert(counts.end(), 1 + rng() % 40, static_cast<uint8_t>('a' + rng() % 26));
  }
  streams.emplace_back("long runs, short runs and 90h pairs", counts);
  // What the host's fast loop takes apart in its 64-byte windows: stretches
  // of every length up to past a window, counts around its 32-byte fill
  // (32 to 35), counts that are themselves 90h, markers in a row, and rows
  // of 90h 00h pairs of every length, ending in a run or in plain bytes.
  Bytes edges;
  for (int i = 0; i < 6000; ++i) {
    const uint8_t pick = static_cast<uint8_t>(rng() % 7);
    if (pick == 0) edges.insert(edges.end(), rng() % 70, static_cast<uint8_t>('A' + rng() % 3));
    if (pick == 1) edges.insert(edges.end(), {0x90, static_cast<uint8_t>(32 + rng() % 4)});
    if (pick == 2) edges.insert(edges.end(), {0x90, 0x90});
    if (pick == 3) edges.insert(edges.end(), {0x90, 0x90, 0x90, static_cast<uint8_t>(rng() % 3)});
    if (pick == 4)
      for (uint32_t k = 1 + rng() % 40; k != 0; --k) edges.insert(edges.end(), {0x90, 0x00});
    if (pick == 5) edges.insert(edges.end(), {0x90, static_cast<uint8_t>(rng())});
    if (pick == 6) edges.push_back(static_cast<uint8_t>(rng()));
  }
  streams.emplace_back("window edges: stretches, fills, 90h counts, rows of pairs", edges);
  for (const auto& [name, packed] : streams)
    for (const auto& [max_chunk, max_room] :
         {std::pair<size_t, uint16_t>{65024, 4096}, {5000, 4096}, {40, 80}, {3, 4096}, {65024, 60}}) {
      expect_same_as_model(packed, rng, max_chunk, max_room,
                           name + ", chunks up to " + std::to_string(max_chunk) + ", rooms up to " +
                               std::to_string(max_room));
      if (HasFatalFailure()) return;
    }
}

}  // namespace
