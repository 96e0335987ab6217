// Methods 8 and 9: the LZW expander, its encoder, and Debian's ncompress as an
// outside oracle for the code layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pack/encode/encoders.h"
#include "pack/encode/memory_expand.h"
#include "methods/decode_step.h"
#include "methods/lzw.h"
#include "support/bit_writer.h"
#include "support/fixtures.h"

namespace {

// ---------------------------------------------------------------------------
// Sample data: real files read at test time, and generated data.

// Words from a small vocabulary: compresses well and fills the table.
Bytes text_like(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ", "archive ", "entry ", "code ", "width ", "group ",
                                       "table ", "string ", "stub\r\n", "of ", "and ", "byte "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const char* w = kWords[rng() % 12];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(size);
  return out;
}

// Runs of all lengths, many of 90h, mixed with noise: exercises the
// run-length stage of method 8.
Bytes runs_and_markers(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const uint32_t kind = rng() % 4;
    const uint8_t b = kind == 0 ? 0x90 : static_cast<uint8_t>(rng());
    const size_t n = kind == 3 ? 1 + rng() % 600 : 1 + rng() % 4;
    out.insert(out.end(), n, b);
  }
  out.resize(size);
  return out;
}

struct Sample {
  std::string name;
  Bytes data;
};

std::vector<Sample> samples() {
  std::vector<Sample> s;
  for (const char* path : {"/usr/share/common-licenses/GPL-3", "/bin/ls"}) {
    Bytes d = read_file(path);
    if (!d.empty()) s.push_back({path, std::move(d)});
  }
  s.push_back({"text", text_like(150000, 1)});
  s.push_back({"runs", runs_and_markers(60000, 2)});
  s.push_back({"random", random_bytes(20000, 3)});
  s.push_back({"one byte", {'x'}});
  s.push_back({"same byte", Bytes(70000, 'a')});
  return s;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes with_width(uint8_t width, const Bytes& stream) {
  Bytes out;
  out.reserve(stream.size() + 1);
  out.push_back(width);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// ---------------------------------------------------------------------------
// A code writer for hand-made streams, written from the format's rules and
// independent of the encoder: codes go into groups of 8, lowest bit first.

class TestStream {
 public:
  TestStream& code(uint32_t value, int width) {
    if (count_ == 8) end_group();
    if (count_ == 0) width_ = width;
    EXPECT_EQ(width, width_) << "a width change must end the group first";
    group_.put(value, static_cast<unsigned>(width));
    ++count_;
    return *this;
  }
  // Ends the group early, as a clear code or a width change does: the rest
  // of its bytes is padding, here set bits so that a reader that does not
  // skip them goes wrong.
  TestStream& end_group() {
    if (count_ == 0) return *this;
    while (group_.bit_count() < static_cast<size_t>(width_) * 8) group_.put(1, 1);
    out_.insert(out_.end(), group_.bytes().begin(), group_.bytes().end());
    group_ = BitWriter();
    count_ = 0;
    return *this;
  }
  // The stream, its last group cut to the bytes its codes need.
  Bytes bytes() const {
    Bytes all = out_;
    all.insert(all.end(), group_.bytes().begin(), group_.bytes().end());
    return all;
  }

 private:
  Bytes out_;
  BitWriter group_;  // the current group
  int width_ = 9;
  int count_ = 0;
};

// A stream of literal codes (each byte its own code) with the width schedule
// of the format: 9 bits for the first 256 codes, then 10, 11, 12, 13 after
// 256, 512, 1024 and 2048 more, never past `max_width` (but 9 grows to 10),
// and a group ending at each change.
Bytes literal_stream(const Bytes& data, int max_width) {
  TestStream s;
  int width = 9;
  long next_free = 256;   // entry 256 comes first, made by the first code
  long max_code = 511;    // 9 bits, whatever the maximum width
  const long limit = 1L << max_width;
  for (uint8_t b : data) {
    s.code(b, width);
    if (next_free < limit && ++next_free > max_code) {
      s.end_group();
      ++width;
      max_code = width == max_width ? limit : (1L << width) - 1;
    }
  }
  return s.bytes();
}

// ---------------------------------------------------------------------------
// The decode-loop emulation with the chunk and room sizes drawn from two
// functions, LZW prepared with any maximum width and run-length flag, and
// the resume states recorded after every call that suspends.

// Overwrites the stack below the caller, where the next step's frame will
// lie: a step that kept something in its locals from one call to the next
// then reads rubbish.
[[gnu::noinline]] void scribble_stack() {
  volatile uint8_t junk[512];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = static_cast<uint8_t>(0x5A + i);
}

struct Recorded {
  Bytes output;
  bool complete = false;
  std::set<uint16_t> states;  // resume states left behind by suspending calls
  uint16_t first_state = 0xFFFF;
};

template <class Chunk, class Room>
Recorded expand_recording(const Bytes& stream, uint16_t max_width, uint8_t run_length,
                          Chunk next_chunk, Room next_room, uint8_t fill = 0xA5) {
  Recorded r;
  ExpandOptions o;
  o.next_chunk = next_chunk;
  o.next_room = next_room;
  o.state_fill = fill;
  o.init = [&](uint8_t* state) {
    lzw_init(state, max_width, run_length);
    r.first_state = state_as<LzwState>(state)->resume_state;
  };
  o.after_call = [&r](const StepCall& call) {
    if (!call.done) r.states.insert(state_as<LzwState>(call.state)->resume_state);
    scribble_stack();
  };
  // Method 9's step is lzw_expand, whatever the init made of the block.
  const ExpandResult e = expand_packed(9, stream, o);
  EXPECT_EQ(e.error, "");
  r.output = e.output;
  r.complete = e.complete;
  return r;
}

Recorded expand_all(const Bytes& stream, uint16_t max_width, uint8_t run_length,
                    uint16_t room = kMaxStepRoom) {
  return expand_recording(
      stream, max_width, run_length, [] { return size_t{0xFFFF}; }, [room] { return room; });
}

// ---------------------------------------------------------------------------
// The outside oracle: Debian's ncompress, as a black-box program.

constexpr const char* kCompress = "/usr/bin/compress";

bool have_compress() { return access(kCompress, X_OK) == 0; }

// Runs `compress` with `args` on `input` and returns its standard output.
Bytes run_compress(const std::string& args, const Bytes& input) {
  char in_name[] = "/tmp/lzw_test_in_XXXXXX";
  const int fd = mkstemp(in_name);
  EXPECT_GE(fd, 0);
  if (!input.empty()) {
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  close(fd);
  const std::string cmd = std::string(kCompress) + " " + args + " < " + in_name;
  FILE* p = popen(cmd.c_str(), "r");
  Bytes out;
  std::array<uint8_t, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
  pclose(p);
  unlink(in_name);
  return out;
}

// `compress -bN -c` without its header: 1F 9D, then 80h + N.
Bytes compress_stream(const Bytes& data, int bits) {
  Bytes z = run_compress("-b" + std::to_string(bits) + " -c", data);
  if (z.size() < 3 || z[0] != 0x1F || z[1] != 0x9D || z[2] != 0x80 + bits) {
    ADD_FAILURE() << "unexpected compress header";
    return {};
  }
  return Bytes(z.begin() + 3, z.end());
}

Bytes uncompress_stream(const Bytes& stream, int bits) {
  Bytes z{0x1F, 0x9D, static_cast<uint8_t>(0x80 + bits)};
  z.insert(z.end(), stream.begin(), stream.end());
  return run_compress("-d -c", z);
}

// ---------------------------------------------------------------------------

TEST(LzwExpand, EmptyAndTinyStreamsCompleteAtOnce) {
  for (int method : {8, 9}) {
    // Nothing, or a single byte (fewer than 2 bytes hold no code).
    for (const Bytes& stream : {Bytes{}, Bytes{0x41}}) {
      const Bytes packed = method == 8 ? with_width(13, stream) : stream;
      const ExpandResult r = expand_packed(method, packed);
      EXPECT_TRUE(r.complete) << method;
      EXPECT_TRUE(r.output.empty()) << method;
      EXPECT_EQ(r.calls, 1u) << method;
    }
  }
}

// The 257th, 769th, 1793rd and 3841st codes are the first of 10, 11, 12 and
// 13 bits; the maximum width stops the growth (9 still grows to 10).
TEST(LzwExpand, WidthScheduleOfLiteralCodes) {
  const Bytes data = text_like(9000, 7);
  for (int max_width : {0, 5, 8, 9, 10, 11, 12, 13}) {
    const Bytes stream = literal_stream(data, max_width);
    const Recorded r = expand_all(stream, max_width, 0);
    EXPECT_TRUE(r.complete) << max_width;
    EXPECT_EQ(r.output, data) << "max width " << max_width;
  }
  // The first code of each width, read on its own: with one code fewer or
  // more at the old width the stream would misparse.
  for (size_t n : {256, 257, 768, 769, 1792, 1793, 3840, 3841, 3849}) {
    const Bytes d(data.begin(), data.begin() + n);
    EXPECT_EQ(expand_all(literal_stream(d, 13), 13, 0).output, d) << n;
  }
}

TEST(LzwExpand, CodeEqualToNextFreeRepeatsThePreviousString) {
  // 'a', then 257 = "aa" (not yet made when read), then 258 = "aaa".
  const Bytes stream = TestStream().code('a', 9).code(257, 9).code(258, 9).code('b', 9).bytes();
  EXPECT_EQ(expand_all(stream, 13, 0).output, to_bytes("aaaaaab"));
  // Through the encoder: long runs of one byte use this case all the time.
  const Bytes same(70000, 'a');
  EXPECT_EQ(expand_packed(9, encode_method9(same)).output, same);
}

TEST(LzwExpand, ClearCodeSkipsTheRestOfItsGroup) {
  // A clear as the third code of a 9-bit group: the padding behind it (set
  // bits) is skipped; the next group starts a fresh table at 9 bits.
  // After the clear, 257 is not yet made when read: it is "c" + "c".
  const Bytes s1 = TestStream().code('a', 9).code('b', 9).code(256, 9).end_group()
                       .code('c', 9).code(257, 9).bytes();
  EXPECT_EQ(expand_all(s1, 13, 0).output, to_bytes("abccc"));

  // A clear at 10 bits (after 256 codes): its 10-byte group ends, and the next
  // group is 9 bytes of 9-bit codes.
  const Bytes lit = text_like(300, 11);
  TestStream s2;
  for (size_t i = 0; i < 256; ++i) s2.code(lit[i], 9);
  s2.end_group();
  for (size_t i = 256; i < 260; ++i) s2.code(lit[i], 10);
  s2.code(256, 10).end_group();
  for (size_t i = 260; i < 300; ++i) s2.code(lit[i], 9);
  EXPECT_EQ(expand_all(s2.bytes(), 13, 0).output, lit);
}

TEST(LzwExpand, FullTableKeepsWidthAndEntriesUntilAClear) {
  // Width byte 9: 256 codes fill entries 256..511, the width becomes 10 and
  // stays; codes add nothing. Entry 300 stays "lit[43] lit[44]".
  const Bytes lit = text_like(2000, 5);
  TestStream s;
  for (size_t i = 0; i < 256; ++i) s.code(lit[i], 9);
  s.end_group();
  Bytes expect(lit.begin(), lit.begin() + 256);
  for (size_t i = 256; i < 1800; ++i) s.code(lit[i], 10);
  expect.insert(expect.end(), lit.begin() + 256, lit.begin() + 1800);
  s.code(300, 10).code(511, 10);
  expect.insert(expect.end(), {lit[43], lit[44], lit[254], lit[255]});
  s.code(256, 10).end_group().code('z', 9).code(257, 9);  // fresh table: 257 = "zz"
  expect.insert(expect.end(), {'z', 'z', 'z'});
  EXPECT_EQ(expand_all(s.bytes(), 9, 0).output, expect);
}

// Invalid codes end the expansion with what was written; a code above
// next_free acts as next_free (also as the next entry's prefix, so that no
// entry leads to one this stream has not made).
TEST(LzwExpand, InvalidAndOutOfRangeCodes) {
  struct Case {
    const char* what;
    Bytes stream;
    uint16_t max_width;
    const char* expect;
  };
  const Case cases[] = {
      {"first code above 255 after the pending clear",
       TestStream().code(300, 9).code('a', 9).bytes(), 13, ""},
      {"code above next_free right after a clear repeats the code before it",
       TestStream().code('a', 9).code(256, 9).end_group().code(257, 9).bytes(), 13, "aaa"},
      {"code above next_free acts as next_free",
       TestStream().code('a', 9).code('b', 9).code(400, 9).code(259, 9).code('c', 9).bytes(), 13,
       "abbbbbbc"},
      {"widths below 9 add no entries",
       TestStream().code('A', 9).code('B', 9).code(300, 9).code('C', 9).code(257, 9).bytes(), 5,
       "ABBBCCC"},
  };
  for (const Case& c : cases) {
    for (uint8_t fill : {0x00, 0xA5, 0xFF}) {
      const Recorded r = expand_recording(
          c.stream, c.max_width, 0, [] { return size_t{1}; }, [] { return uint16_t{1}; }, fill);
      EXPECT_TRUE(r.complete) << c.what;
      EXPECT_EQ(r.output, to_bytes(c.expect)) << c.what << " fill " << int(fill);
    }
  }
}

TEST(LzwExpand, PrefixLoopEndsAtTheEndOfTheStack) {
  // Entries 257 = "ab" and 258 = "bc"; the stream then asks for 257. Between
  // the calls the table is damaged into a loop 257 -> 258 -> 257.
  const Bytes stream = TestStream().code('a', 9).code('b', 9).code('c', 9).code(257, 9).bytes();
  ExpandOptions o;
  std::vector<uint16_t> produced;
  o.state_fill = 0;
  o.next_room = [&produced] { return static_cast<uint16_t>(produced.empty() ? 3 : 8); };
  o.after_call = [&produced](const StepCall& call) {
    produced.push_back(call.produced);
    if (produced.size() != 1) return;
    auto* st = state_as<LzwState>(call.state);
    ASSERT_EQ(st->resume_state, kLzwProcessPendingCode);
    st->prefix[257] = 258;
    st->prefix[258] = 257;
  };
  const ExpandResult r = expand_packed(9, stream, o);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(produced, (std::vector<uint16_t>{3, 0}));
  EXPECT_EQ(r.output, to_bytes("abc"));
}

TEST(LzwExpand, ByteBehindTheLastGroup) {
  // A whole last group (8 codes in 9 bytes): a byte behind it is ignored.
  const Bytes eight = to_bytes("abcdefgh");
  Bytes whole = literal_stream(eight, 13);
  ASSERT_EQ(whole.size(), 9u);
  whole.push_back(0x5A);
  // A short last group (3 codes, 27 bits in 4 bytes): one byte more makes 40
  // bits, room for a fourth code made of bits 27..35.
  Bytes short_group = literal_stream(to_bytes("abc"), 13);
  ASSERT_EQ(short_group.size(), 4u);
  const uint32_t z = 'Z';
  short_group[3] = static_cast<uint8_t>((short_group[3] & 0x07) | (z << 3));
  short_group.push_back(static_cast<uint8_t>(z >> 5));
  for (size_t chunk : {1, 2, 3, 64}) {
    for (int method : {8, 9}) {
      ExpandOptions o;
      o.next_chunk = [chunk] { return chunk; };
      o.next_room = [] { return uint16_t{1}; };
      const Bytes p1 = method == 8 ? with_width(13, whole) : whole;
      const Bytes p2 = method == 8 ? with_width(13, short_group) : short_group;
      EXPECT_EQ(expand_packed(method, p1, o).output, eight) << chunk;
      EXPECT_EQ(expand_packed(method, p2, o).output, to_bytes("abcZ")) << chunk;
    }
  }
}

// Method 8's run-length stage, fed by literal codes so that markers and
// counts belong to the strings of different codes.
TEST(LzwExpand, RunLengthStage) {
  struct Case {
    const char* what;
    Bytes rle;
    Bytes expect;
  };
  auto B = [](std::initializer_list<uint8_t> l) { return Bytes(l); };
  Bytes run255(255, 'q');
  Bytes long_run = B({'r'});
  for (int i = 0; i < 40; ++i) long_run.insert(long_run.end(), {0x90, 0xFF});
  const Case cases[] = {
      {"90 00 is one 90h and keeps the byte a run repeats", B({'A', 0x90, 0, 0x90, 4}),
       B({'A', 0x90, 'A', 'A', 'A'})},
      {"a count of 1 writes nothing more", B({'A', 0x90, 1, 'B'}), B({'A', 'B'})},
      {"a count of 255 adds 254 copies", B({'q', 0x90, 255}), run255},
      {"a run longer than the room continues", long_run, Bytes(1 + 40 * 254, 'r')},
      {"a marker as the last byte writes nothing", B({'A', 'B', 0x90}), B({'A', 'B'})},
  };
  for (const Case& c : cases) {
    const Bytes stream = literal_stream(c.rle, 13);
    for (uint16_t room : {1, 7, 4096}) {
      const Recorded r = expand_recording(
          stream, 13, 1, [] { return size_t{3}; }, [room] { return room; });
      EXPECT_TRUE(r.complete) << c.what;
      EXPECT_EQ(r.output, c.expect) << c.what << " room " << room;
    }
    // Through the encoder, where a marker and its count often share a string.
    EXPECT_EQ(expand_packed(8, with_width(13, encode_lzw_stream(c.expect, 13, true))).output,
              c.expect)
        << c.what;
  }
}

// Method 8 with whole strings written at once: a pattern repeated until
// its strings are long puts run markers (from runs and from 90h bytes) at
// every offset of a string, in its first and its last 8 bytes, and between
// the strings of two codes; rooms of the decode loop's sizes end calls
// inside strings and runs.
TEST(LzwExpand, RunMarkersAtEveryOffsetOfLongStrings) {
  std::mt19937 rng(5);
  for (int lead = 0; lead < 20; ++lead) {
    Bytes pattern;
    for (int i = 0; i < lead; ++i) pattern.push_back(static_cast<uint8_t>('a' + i));
    pattern.insert(pattern.end(), 6 + lead % 5, 'z');  // a run: marker and count
    pattern.push_back(0x90);                           // 90h: marker and 0
    pattern.push_back(static_cast<uint8_t>('A' + lead));
    Bytes data;
    while (data.size() < 6000) data.insert(data.end(), pattern.begin(), pattern.end());
    const Bytes stream = encode_lzw_stream(data, 13, true);
    EXPECT_EQ(expand_all(stream, 13, 1).output, data) << "lead " << lead;
    const Recorded r = expand_recording(
        stream, 13, 1, [&] { return size_t{1 + rng() % 2000}; },
        [&] { return static_cast<uint16_t>(501 + rng() % 3596); });
    EXPECT_EQ(r.output, data) << "lead " << lead << ", rooms of the decode loop";
  }
}

// Damaged data: streams with bytes changed, and plain noise, at every
// maximum width and with any cutting, end the expansion without breaking the
// step's contract, whatever the block held before.
TEST(LzwExpand, DamagedStreamsEndSafely) {
  std::mt19937 rng(7);
  const Bytes text = text_like(20000, 8);
  const Bytes good = encode_lzw_stream(text, 13, false);
  for (int round = 0; round < 300; ++round) {
    Bytes stream = round % 3 == 0 ? random_bytes(1 + rng() % 3000, rng()) : good;
    if (round % 3 != 0) {
      stream.resize(rng() % stream.size());
      for (int k = 0; k < 1 + round % 7; ++k) {
        if (!stream.empty()) stream[rng() % stream.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
    }
    const int method = round % 2 ? 9 : 8;
    const uint8_t width = static_cast<uint8_t>(rng() % 14);
    ExpandOptions o;
    o.next_chunk = [&] { return size_t{1 + rng() % 700}; };
    o.next_room = [&] { return static_cast<uint16_t>(1 + rng() % 4096); };
    o.state_fill = static_cast<uint8_t>(rng());
    o.output_limit = 64u << 20;
    const ExpandResult r = expand_packed(method, method == 8 ? with_width(width, stream) : stream, o);
    EXPECT_TRUE(r.error.empty()) << "round " << round << ": " << r.error;
    EXPECT_TRUE(r.complete) << "round " << round;
  }
}

// Resumability: the same stream in one chunk with room 4096, in 1-byte chunks
// with room 1, and in random chunkings, gives the same bytes; together the
// runs leave every resume state behind.
TEST(LzwExpand, AnyDivisionOfInputAndOutput) {
  std::set<uint16_t> seen;
  std::mt19937 rng(99);
  for (const Sample& s : samples()) {
    const Bytes data(s.data.begin(), s.data.begin() + std::min<size_t>(s.data.size(), 40000));
    for (int method : {8, 9}) {
      const Bytes stream = encode_lzw_stream(data, 13, method == 8);
      const uint8_t rl = method == 8 ? 1 : 0;
      const Recorded whole = expand_all(stream, 13, rl);
      ASSERT_TRUE(whole.complete) << s.name;
      ASSERT_EQ(whole.output, data) << s.name << " method " << method;
      EXPECT_EQ(whole.first_state, kLzwProcessPendingClear);
      seen.insert(whole.states.begin(), whole.states.end());

      const Recorded tiny = expand_recording(
          stream, 13, rl, [] { return size_t{1}; }, [] { return uint16_t{1}; });
      EXPECT_EQ(tiny.output, data) << s.name << " method " << method << " 1-byte chunks, room 1";
      seen.insert(tiny.states.begin(), tiny.states.end());

      for (int round = 0; round < 3; ++round) {
        const Recorded r = expand_recording(
            stream, 13, rl, [&] { return size_t{1 + rng() % (round == 0 ? 20 : 3000)}; },
            [&] { return static_cast<uint16_t>(round == 2 ? 501 + rng() % 3596 : 1 + rng() % 40); });
        EXPECT_EQ(r.output, data) << s.name << " method " << method << " round " << round;
        seen.insert(r.states.begin(), r.states.end());
      }
    }
  }
  EXPECT_EQ(seen, (std::set<uint16_t>{kLzwWriteRestOfStack, kLzwFinishRun,
                                      kLzwCompleteCarriedGroup, kLzwProcessPendingCode}));
}

// ---------------------------------------------------------------------------
// The encoder.

TEST(LzwEncode, RoundTripsAtEveryWidth) {
  for (const Sample& s : samples()) {
    for (int width = 0; width <= 13; ++width) {
      if (width < 8 && s.data.size() > 30000) continue;  // 0..7 act as 8
      for (uint8_t rl : {0, 1}) {
        const Recorded r = expand_all(encode_lzw_stream(s.data, width, rl), width, rl);
        EXPECT_TRUE(r.complete) << s.name;
        EXPECT_EQ(r.output, s.data) << s.name << " width " << width << " run length " << int(rl);
      }
    }
    EXPECT_EQ(expand_packed(9, encode_method9(s.data)).output, s.data) << s.name;
  }
}

TEST(LzwEncode, Method8PicksTheSmallestWidth) {
  for (const Sample& s : samples()) {
    const Bytes m8 = encode_method8(s.data);
    ASSERT_FALSE(m8.empty());
    const int chosen = m8[0];
    EXPECT_EQ(expand_packed(8, m8).output, s.data) << s.name;
    for (int width = 8; width <= 13; ++width) {
      const size_t size = encode_lzw_stream(s.data, width, true).size() + 1;
      EXPECT_LE(m8.size(), size) << s.name << " width " << width;
      if (width > chosen) {
        EXPECT_LT(m8.size(), size) << s.name << ": ties go to the wider";
      }
    }
  }
  EXPECT_EQ(encode_method8({}), Bytes{13});
  EXPECT_EQ(encode_method8(text_like(100000, 4))[0], 13);
}

TEST(LzwEncode, ClearCodesWhenTheRatioFalls) {
  // Text over one alphabet until the table is long full, then text over
  // another: the first table is no use for the second part, and a stream
  // that keeps it codes that part a byte at a time, 13 bits each. A clear
  // lets the second part build its own table.
  Bytes data = text_like(200000, 1);
  Bytes other = text_like(200000, 2);
  for (uint8_t& b : other) b = static_cast<uint8_t>(b + 128);
  data.insert(data.end(), other.begin(), other.end());
  const Bytes stream = encode_method9(data);
  EXPECT_EQ(expand_packed(9, stream).output, data);
  const size_t first_part = encode_method9(Bytes(data.begin(), data.begin() + 200000)).size();
  EXPECT_LT(stream.size(), first_part * 25 / 10) << "the second part packs about as well";
}

// ---------------------------------------------------------------------------
// The oracle, both ways.

TEST(LzwOracle, CompressStreamsExpandExactly) {
  if (!have_compress()) GTEST_SKIP() << "no " << kCompress;
  for (const Sample& s : samples()) {
    const Bytes m9 = compress_stream(s.data, 13);
    const ExpandResult r9 = expand_packed(9, m9);
    EXPECT_TRUE(r9.complete) << s.name;
    EXPECT_EQ(r9.output, s.data) << s.name << " method 9";
    ExpandOptions tiny;
    tiny.next_chunk = [] { return size_t{1}; };
    tiny.next_room = [] { return uint16_t{1}; };
    if (s.data.size() <= 40000) {
      EXPECT_EQ(expand_packed(9, m9, tiny).output, s.data) << s.name;
    }

    const Bytes rle = encode_rle(s.data);
    for (int bits = 10; bits <= 13; ++bits) {
      const ExpandResult r8 = expand_packed(8, with_width(bits, compress_stream(rle, bits)));
      EXPECT_EQ(r8.output, s.data) << s.name << " method 8 width " << bits;
    }
  }
}

// compress -b9 keeps 9-bit codes after the 256th code, where the format
// widens to 10; its streams of at most 256 codes agree with the format.
TEST(LzwOracle, CompressWidth9StreamsUpTo256Codes) {
  if (!have_compress()) GTEST_SKIP() << "no " << kCompress;
  const Bytes text = text_like(180, 3);  // no more than 180 codes
  const Bytes rle = encode_rle(text);
  EXPECT_EQ(expand_packed(8, with_width(9, compress_stream(rle, 9))).output, text);
}

TEST(LzwOracle, CompressAcceptsOurStreams) {
  if (!have_compress()) GTEST_SKIP() << "no " << kCompress;
  for (const Sample& s : samples()) {
    EXPECT_EQ(uncompress_stream(encode_method9(s.data), 13), s.data) << s.name;
    const Bytes rle = encode_rle(s.data);
    for (int bits = 9; bits <= 13; ++bits) {
      EXPECT_EQ(uncompress_stream(encode_lzw_stream(s.data, bits, true), bits), rle)
          << s.name << " width " << bits;
    }
  }
}

}  // namespace
