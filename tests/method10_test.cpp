// Method 10: the expander against hand-built code streams (the worked
// examples, the width schedule, the two modes, the recycled dictionary, the
// run-length stage, damaged chains), its resumability on real files, and the
// encoder's round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pack/encode/encoders.h"
#include "methods/decode_step.h"
#include "pack/encode/memory_expand.h"
#include "methods/method10.h"
#include "support/bit_writer.h"
#include "support/fixtures.h"

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The expander through the decode-loop emulation: chunks of `chunk` bytes
// and a room of `room` on every call. Records the resume points the calls
// suspended at and what the record said about the mode and the dictionary
// between calls, and keeps the DecoderState block as the last call left it.
struct Stepwise {
  Bytes output;
  bool complete = false;
  std::set<uint16_t> resume_states;
  bool saw_plain_mode = false;
  bool saw_full_dictionary = false;
  std::vector<uint8_t> block;
};

Stepwise expand_stepwise(const Bytes& packed, size_t chunk, uint16_t room) {
  Stepwise r;
  ExpandOptions o;
  o.next_chunk = [chunk] { return chunk; };
  o.next_room = [room] { return room; };
  o.state_fill = 0x5A;
  o.after_call = [&r](const StepCall& call) {
    if (call.done) {
      r.block.assign(call.state, call.state + kDecoderStateSize);
      return;
    }
    const auto* s = state_as<Method10State>(call.state);
    r.resume_states.insert(s->resume_state);
    if (!s->flagged_mode) r.saw_plain_mode = true;
    if (s->top_entry == kMethod10LastEntry) r.saw_full_dictionary = true;
  };
  const ExpandResult e = expand_packed(10, packed, o);
  EXPECT_EQ(e.error, "");
  r.output = e.output;
  r.complete = e.complete;
  return r;
}

// The dictionary, its ages and the history as a call left them in the block
// (the stack and the scalar fields aside): the fast loops, which hold the
// ages in a form of their own while they run, must leave them as the careful
// path does.
Bytes tables_of(const std::vector<uint8_t>& block) {
  const size_t from = __builtin_offsetof(Method10State, prefix);
  return block.size() == kDecoderStateSize ? Bytes(block.begin() + from, block.end()) : Bytes();
}

// The stream through the decode-loop emulation, first in one chunk with
// rooms of 4096, then in chunks of 1 byte with a room of 1: both must give
// `expected`.
void expect_expands_to(const Bytes& packed, const Bytes& expected) {
  const ExpandResult whole = expand_packed(10, packed);
  EXPECT_EQ(whole.error, "");
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.output, expected);
  ExpandOptions tiny;
  tiny.next_chunk = [] { return size_t{1}; };
  tiny.next_room = [] { return uint16_t{1}; };
  const ExpandResult slow = expand_packed(10, packed, tiny);
  EXPECT_EQ(slow.error, "");
  EXPECT_TRUE(slow.complete);
  EXPECT_EQ(slow.output, expected);
}

Bytes license_text_times(int n) {
  const Bytes one = read_file("/usr/share/common-licenses/GPL-3");
  Bytes all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// Text of random words from a small vocabulary: many repeats at all
// distances, so the dictionary fills, recycles and runs in plain mode.
Bytes random_words(size_t n, uint32_t seed) {
  static const char* const words[] = {"the", "of", "archive", "entry", "code", "stub",
                                      "expand", "dictionary", "run", "\x90", "DOS", "  ",
                                      "\n", "0000", "bits", "width", "plain", "flag"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % std::size(words)];
    s += ' ';
  }
  s.resize(n);
  return bytes_of(s);
}

// --- The expander on hand-built streams ---------------------------------

TEST(Method10Expand, WorkedExamplesByteForByte) {
  const struct {
    Bytes packed;
    std::string expected;
  } cases[] = {
      {{0x01}, ""},                                      // the end code
      {{0x82, 0x02}, "A"},                               // a literal, the end code
      {{0x82, 0x08, 0x1D}, "ABAB"},                      // two literals, entry 1
      {{0x82, 0x08, 0xDD, 0x07}, "ABABBAABB"},           // entries 1, 2 and 3
      {{0x82, 0x40, 0x2A, 0x08}, "AAAAA"},               // 41h, 90h, 5: a run
      {{0x82, 0x02, 0xFF, 0x00, 0x13}, "A"},             // bytes after the end code
  };
  for (const auto& c : cases) {
    // One call with all the input: the end code consumes the rest of it.
    ExpandOptions o;
    std::vector<uint16_t> consumed;
    o.after_call = [&consumed](const StepCall& call) { consumed.push_back(call.consumed); };
    EXPECT_EQ(expand_packed(10, c.packed, o).output, bytes_of(c.expected));
    EXPECT_EQ(consumed, std::vector<uint16_t>{static_cast<uint16_t>(c.packed.size())});
    expect_expands_to(c.packed, bytes_of(c.expected));
  }
  // The hand-built streams of the other tests write these examples the same way.
  EXPECT_EQ(FlaggedCodes().literal('A').literal('B').entry(1).end(), (Bytes{0x82, 0x08, 0x1D}));
  // An empty final call completes at once and writes nothing.
  const ExpandResult empty = expand_packed(10, {});
  EXPECT_TRUE(empty.complete);
  EXPECT_EQ(empty.calls, 1u);
  EXPECT_EQ(empty.output, Bytes{});
}

TEST(Method10Expand, InitSetsOnlyItsFields) {
  std::vector<uint8_t> block(kDecoderStateSize, 0xA5);
  method10_init(block.data());
  const auto* s = state_as<Method10State>(block.data());
  EXPECT_EQ(s->code_width, 1);
  EXPECT_EQ(s->width_limit, 2);
  EXPECT_EQ(s->flagged_mode, 1);
  EXPECT_EQ(s->top_entry, 0);
  EXPECT_EQ(s->prev_code, 0);
  EXPECT_EQ(s->scan_pos, 1);
  EXPECT_EQ(s->stack_depth, 0);
  EXPECT_EQ(s->entry_code_count, 0);
  EXPECT_EQ(s->history_pos, 0);
  EXPECT_EQ(s->marker_seen, 0);
  EXPECT_EQ(s->bit_pos, 0);
  EXPECT_EQ(s->resume_state, kBeginCode);
  EXPECT_TRUE(std::all_of(s->history, s->history + kMethod10HistoryCells,
                          [](uint8_t h) { return h == 0; }));
  // Everything else keeps what the block held.
  for (uint16_t v : {s->first_byte, static_cast<uint16_t>(s->code), s->run_count, s->last_byte,
                     s->entry_flag, s->bits_wanted}) {
    EXPECT_EQ(v, 0xA5A5);
  }
  EXPECT_TRUE(std::all_of(block.begin() + offsetof(Method10State, stack),
                          block.begin() + offsetof(Method10State, history),
                          [](uint8_t b) { return b == 0xA5; }));
}

TEST(Method10Expand, FlaggedWidthIsTheBitLengthOfKMinus2) {
  // Codes 1 and 2 make "AB" entry 1; after that literals and entry codes
  // alternate (never 375 entry codes in 500), with entry codes also at codes
  // 3 and 4097, the last 12-bit one, so that code 4098 is the first to be
  // read with 13 bits. A wrong width anywhere puts every later code off.
  FlaggedCodes c;
  Bytes expected;
  c.literal('A');
  c.literal('B');
  expected = bytes_of("AB");
  for (unsigned k = 3; k <= 4200; ++k) {
    if (k % 2 == 0 || k == 3 || k == 4097) {
      c.entry(1);
      expected.push_back('A');
      expected.push_back('B');
    } else {
      const uint8_t b = static_cast<uint8_t>('a' + k % 26);
      c.literal(b);
      expected.push_back(b);
    }
  }
  EXPECT_EQ(FlaggedCodes::width_of(4097), 12u);
  EXPECT_EQ(FlaggedCodes::width_of(4098), 13u);
  expect_expands_to(c.end(), expected);
}

TEST(Method10Expand, PlainModeFrom375Of500AndBackWithoutNarrowing) {
  // Codes 1, 2: the literals A, B (entry 1 = "AB"). Codes 3..376 name entry 1
  // and code 377 the entry 500, which does not exist yet (0xFF, but still an
  // entry code): after code 377, 375 of the 376 history cells hold 1, so code
  // 378 is read in plain mode, and the width grows from 9 to 10 at the entry
  // code 377 makes (top_entry 376 has reached 2^9 - 256). In plain mode a
  // literal b is the value 255 - b and entry 1 is 257. Code 504 overwrites the
  // cell of code 3 with a literal: 374, so code 505 is flagged again, still 10
  // bits wide although 503 entries would fit in 9.
  FlaggedCodes c;
  Bytes expected = bytes_of("AB");
  c.literal('A');
  c.literal('B');
  for (unsigned k = 3; k <= 376; ++k) {
    c.entry(1);
    expected.push_back('A');
    expected.push_back('B');
  }
  c.entry(500);  // code 377 names no entry yet: 0xFF, yet it counts as an entry code
  expected.push_back(0xFF);
  for (unsigned k = 378; k <= 504; ++k) {
    c.count_code();
    if (k == 380) {
      c.bits()->put(257, 10);
      expected.push_back('A');
      expected.push_back('B');
    } else {
      const uint8_t b = static_cast<uint8_t>(k % 3 == 0 ? 'A' : 'c' + k % 20);
      c.bits()->put(255 - b, 10);
      expected.push_back(b);
    }
  }
  c.bits()->put(1, 1);  // code 505: entry 1 in flagged mode, 10 bits
  c.bits()->put(1, 10);
  c.bits()->put(0, 1);  // code 506: the literal A
  c.bits()->put('A', 8);
  c.bits()->put(1, 1);  // the end code, 10 bits
  c.bits()->put(0, 10);
  expected.push_back('A');
  expected.push_back('B');
  expected.push_back('A');
  expect_expands_to(c.bits()->bytes(), expected);
}

TEST(Method10Expand, ReplacementScanAfterTheDictionaryFills) {
  // Codes 1..7936 are literals except codes 10 and 11, which name entries 2
  // and 3 and so give them age 4; every other entry keeps its age 2. Code 7936
  // makes entry 7935. The entry code 7937 makes comes from a full cycle: the
  // first entry from 2 on with the lowest age, entry 4; every age drops by 1.
  // The scans after it stop at the first age that reaches 0: 5, 6, 7, 8.
  FlaggedCodes c;
  Bytes expected;
  auto literal_of = [](unsigned k) { return static_cast<uint8_t>('A' + k % 26); };
  for (unsigned k = 1; k <= 7936; ++k) {
    if (k == 10 || k == 11) {
      c.entry(static_cast<uint16_t>(k - 8));  // entry j is literals j and j + 1
      expected.push_back(literal_of(k - 8));
      expected.push_back(literal_of(k - 7));
    } else {
      const uint8_t b = k == 7936 ? 'Y' : literal_of(k);
      c.literal(b);
      expected.push_back(b);
    }
  }
  c.literal('X');  // 7937: entry 4 becomes "YX"
  c.entry(4);      // 7938: entry 5 becomes "XY"
  c.entry(5);      // 7939: entry 6 becomes "YXX"
  c.entry(6);      // 7940: entry 7 becomes "XYY"
  c.entry(7);      // 7941: entry 8 becomes "YXXX"
  for (const char* s : {"X", "YX", "XY", "YXX", "XYY"}) {
    for (const char* p = s; *p; ++p) expected.push_back(static_cast<uint8_t>(*p));
  }
  const Bytes packed = c.end();
  expect_expands_to(packed, expected);

  // The ages the scans leave: the full cycle took 1 off all of them.
  Stepwise r = expand_stepwise(packed, packed.size(), 4096);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.output, expected);
  const auto* s = state_as<Method10State>(r.block.data());
  const uint8_t early[] = {0, 1, 2, 2, 4, 4, 4, 4, 2};
  for (uint16_t i = 1; i <= 8; ++i) EXPECT_EQ(s->age[i], early[i]) << "entry " << i;
  for (uint16_t i = 9; i <= kMethod10LastEntry; ++i) ASSERT_EQ(s->age[i], 1) << "entry " << i;
}

TEST(Method10Expand, RunLengthStageAcrossStringsAndCalls) {
  struct Case {
    const char* what;
    std::vector<int> codes;  // >= 0 a literal byte, < 0 the entry -code
    Bytes expected;
  };
  auto repeat = [](int n, char b) { return Bytes(static_cast<size_t>(n), static_cast<uint8_t>(b)); };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"90h 00h is one 90h, a later run repeats the byte before it",
       {'A', 0x90, 0, 0x90, 3},
       {'A', 0x90, 'A', 'A'}},
      {"a count of 1 adds nothing", {'A', 0x90, 1, 'B'}, bytes_of("AB")},
      {"a count of 255 adds 254", {'A', 0x90, 255}, repeat(255, 'A')},
      {"a run longer than the room goes on in the next calls", {'Q', 0x90, 255, 'B', 0x90, 200},
       join({repeat(255, 'Q'), repeat(200, 'B')})},
      // Entry 1 is "A" 90h, entry 3 is 04h "A": the marker ends the string of
      // code 4 and its count begins the string of code 5.
      {"a marker ending one string takes its count from the next",
       {'A', 0x90, 4, -1, -3},
       repeat(9, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlaggedCodes s;
    for (int code : c.codes) {
      if (code >= 0) {
        s.literal(static_cast<uint8_t>(code));
      } else {
        s.entry(static_cast<uint16_t>(-code));
      }
    }
    const Bytes packed = s.end();
    expect_expands_to(packed, c.expected);
    // With a room of 100 a run is cut and finished by the next call.
    ExpandOptions rooms;
    rooms.next_room = [] { return uint16_t{100}; };
    EXPECT_EQ(expand_packed(10, packed, rooms).output, c.expected);
  }
}

TEST(Method10Expand, RoomUsedUpByAStringStillRecordsTheCode) {
  // "ABAB" with a room of 2: the string of code 2 fills the room, entry 1 is
  // made in the same call, and the next call (room 4) begins a new code.
  const Bytes packed = {0x82, 0x08, 0x1D};
  ExpandOptions o;
  size_t calls = 0;
  o.next_room = [&calls] { return static_cast<uint16_t>(calls == 0 ? 2 : 4); };
  o.after_call = [&calls](const StepCall& call) {
    if (calls++ != 0) return;
    const auto* s = state_as<Method10State>(call.state);
    EXPECT_EQ(call.done, 0);
    EXPECT_EQ(call.produced, 2);
    EXPECT_EQ(call.consumed, 2);  // the third byte holds the next code's first bit
    EXPECT_EQ(s->resume_state, kBeginCode);
    EXPECT_EQ(s->top_entry, 1);
    EXPECT_EQ(s->bit_pos, 2);
  };
  const ExpandResult r = expand_packed(10, packed, o);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.calls, 2u);
  EXPECT_EQ(r.output, bytes_of("ABAB"));
}

TEST(Method10Expand, CodeAboveTopEntryIsTheByteFF) {
  // Code 2 names entry 1 before it exists: 0xFF, and entry 1 becomes
  // "A" 0xFF.
  FlaggedCodes c;
  c.literal('A');
  c.entry(1);
  c.entry(1);
  expect_expands_to(c.end(), {'A', 0xFF, 'A', 0xFF});
}

TEST(Method10Expand, DamagedChainsStayInsideTheTables) {
  // Code 10 names 12 before it exists (0xFF), so entry 10, made by code 11,
  // has the prefix 12: code 12 walks entry 10 to a prefix that names no entry
  // and ends there as 0xFF. Code 13 makes entry 12 with the prefix 10: a loop.
  // Code 14 walks it until one more entry would overflow the stack.
  FlaggedCodes c;
  Bytes expected;
  for (unsigned k = 1; k <= 9; ++k) {
    c.literal(static_cast<uint8_t>('a' + k - 1));
    expected.push_back(static_cast<uint8_t>('a' + k - 1));
  }
  c.entry(12);
  c.literal('x');
  c.entry(10);
  c.literal('y');
  c.entry(10);
  for (uint8_t b : std::initializer_list<uint8_t>{0xFF, 'x', 0xFF, 'x', 'y', 0xFF}) expected.push_back(b);
  for (unsigned i = 0; i < kMethod10LastEntry; ++i) expected.push_back(i % 2 ? 'y' : 'x');
  expect_expands_to(c.end(), expected);
}

TEST(Method10Expand, GarbageAlwaysEndsWithinBounds) {
  // Any bits expand to something; with the final flag the expansion ends.
  std::mt19937 rng(10);
  for (int round = 0; round < 300; ++round) {
    const Bytes packed = random_bytes(1 + rng() % 3000, static_cast<uint32_t>(round));
    ExpandOptions o;
    o.next_chunk = [&rng] { return size_t{1 + rng() % 700}; };
    o.next_room = [&rng] { return static_cast<uint16_t>(1 + rng() % 4096); };
    o.output_limit = 64u << 20;
    o.state_fill = static_cast<uint8_t>(round);
    const ExpandResult r = expand_packed(10, packed, o);
    ASSERT_EQ(r.error, "") << "round " << round;
    ASSERT_TRUE(r.complete);
  }
}

TEST(Method10Expand, DamageAfterTheDictionaryFillsExpandsAlikeInEveryCallPattern) {
  // Once the dictionary is full, calls with plenty of input and room take
  // their own way through the codes; calls given one byte at a time never
  // do. Damaged streams (bits flipped after the dictionary has filled, and
  // long garbage there, whose codes name entries above 7935, chain to them
  // and loop) must expand the same either way.
  std::mt19937 rng(7935);
  std::vector<Bytes> streams;
  for (const Bytes& data : {random_words(150000, 3), random_bytes(90000, 4)}) {
    const Bytes packed = encode_method10(data);
    for (int round = 0; round < 3; ++round) {
      Bytes damaged = packed;
      for (int flip = 0; flip < 4; ++flip) {
        damaged[damaged.size() / 2 + rng() % (damaged.size() / 2)] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      streams.push_back(damaged);
    }
  }
  for (uint32_t seed = 5; seed < 8; ++seed) {
    Bytes garbage = encode_method10(random_words(60000, seed));
    garbage.resize(garbage.size() * 2 / 3);
    const Bytes tail = random_bytes(40000, seed);
    garbage.insert(garbage.end(), tail.begin(), tail.end());
    streams.push_back(garbage);
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    const Stepwise whole = expand_stepwise(streams[i], streams[i].size(), 4096);
    const Stepwise bytewise = expand_stepwise(streams[i], 1, 4096);
    ASSERT_TRUE(whole.complete);
    ASSERT_TRUE(bytewise.complete);
    EXPECT_TRUE(whole.saw_full_dictionary);
    EXPECT_TRUE(whole.output == bytewise.output);
    EXPECT_FALSE(tables_of(whole.block).empty());
    EXPECT_TRUE(tables_of(whole.block) == tables_of(bytewise.block));
  }
}

// --- Resumability on real files -----------------------------------------

struct Sample {
  const char* name;
  Bytes data;
};

std::vector<Sample> samples() {
  return {{"GPL-3 x4", license_text_times(4)},
          {"/bin/ls", read_file("/bin/ls")},
          {"random", random_bytes(80000, 1)}};
}

TEST(Method10Expand, ChunksOf1To7WithRoom1MatchOneChunk) {
  std::set<uint16_t> states;
  bool plain = false;
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    ASSERT_GT(sample.data.size(), 50000u);
    const Bytes packed = encode_method10(sample.data);
    const Stepwise whole = expand_stepwise(packed, packed.size(), 4096);
    ASSERT_TRUE(whole.complete);
    ASSERT_TRUE(whole.output == sample.data);
    EXPECT_TRUE(whole.saw_full_dictionary);
    for (size_t chunk = 1; chunk <= 7; ++chunk) {
      const Stepwise r = expand_stepwise(packed, chunk, 1);
      ASSERT_TRUE(r.complete);
      ASSERT_TRUE(r.output == sample.data) << "chunks of " << chunk;
      states.insert(r.resume_states.begin(), r.resume_states.end());
      plain = plain || r.saw_plain_mode;
    }
  }
  EXPECT_TRUE(plain);
  EXPECT_EQ(states, (std::set<uint16_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(Method10Expand, RandomChunkingsMatch) {
  std::mt19937 rng(2024);
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    const Bytes packed = encode_method10(sample.data);
    for (int round = 0; round < 4; ++round) {
      ExpandOptions o;
      o.next_chunk = [&rng] { return size_t{1 + rng() % 5000}; };
      o.next_room = [&rng] { return static_cast<uint16_t>(1 + rng() % 4096); };
      const ExpandResult r = expand_packed(10, packed, o);
      ASSERT_EQ(r.error, "");
      ASSERT_TRUE(r.output == sample.data) << "round " << round;
    }
  }
}

// --- The encoder ----------------------------------------------------------

TEST(Method10Encode, WritesTheWorkedExamples) {
  EXPECT_EQ(encode_method10({}), (Bytes{0x01}));
  EXPECT_EQ(encode_method10(bytes_of("A")), (Bytes{0x82, 0x02}));
  EXPECT_EQ(encode_method10(bytes_of("ABAB")), (Bytes{0x82, 0x08, 0x1D}));
  EXPECT_EQ(encode_method10(bytes_of("ABABBAABB")), (Bytes{0x82, 0x08, 0xDD, 0x07}));
  EXPECT_EQ(encode_method10(bytes_of("AAAAA")), (Bytes{0x82, 0x40, 0x2A, 0x08}));
}

TEST(Method10Encode, RoundTrips) {
  Bytes all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<uint8_t>(i));
  Bytes runs;
  for (int len : {1, 2, 3, 4, 5, 254, 255, 256, 510, 1000}) {
    runs.insert(runs.end(), static_cast<size_t>(len), static_cast<uint8_t>('a' + len % 7));
    runs.insert(runs.end(), static_cast<size_t>(len % 9), 0x90);
  }
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one 90h", {0x90}},
      {"90h runs", Bytes(700, 0x90)},
      {"0 then runs", {0, 0, 0, 0, 0, 0x90, 0x90, 0, 0}},
      {"all byte values", all_bytes},
      {"runs of every length", runs},
      {"one long run", Bytes(100000, 'z')},
      {"words", random_words(400000, 7)},
      {"random", random_bytes(30000, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packed = encode_method10(c.data);
    ExpandOptions o;
    std::mt19937 rng(5);
    o.next_chunk = [&rng] { return size_t{1 + rng() % 3000}; };
    o.next_room = [&rng] { return static_cast<uint16_t>(1 + rng() % 4096); };
    ExpandResult r = expand_packed(10, packed, o);
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.output == c.data);
    // The stream closes with its end code: bytes behind it change nothing.
    packed.insert(packed.end(), {0xFF, 0x13, 0x90});
    ASSERT_TRUE(expand_packed(10, packed).output == c.data);
  }
}

TEST(Method10Encode, CompressesText) {
  const Bytes text = license_text_times(4);
  const Bytes packed = encode_method10(text);
  EXPECT_LT(packed.size() * 100, text.size() * 45) << packed.size() << " of " << text.size();
}

}  // namespace
