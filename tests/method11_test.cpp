// Method 11: the expander through direct calls and the in-memory decode
// loop, and the encoder through round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pack/archive_builder.h"
#include "pack/encode/encoders.h"
#include "pack/encode/memory_expand.h"
#include "methods/method11.h"
#include "support/bit_writer.h"
#include "support/fixtures.h"

namespace {

// The distance codewords as the format lists them: the value of the low
// `length` bits of the peeked byte, for H = 0..63.
const int kListedLengths[64] = {3, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6,
                                6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7,
                                7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
const int kListedCodewords[64] = {
    0,  2,  4,  12, 1,  6,  10, 14, 17, 22, 26,  30,  5,   9,   13,  21,
    25, 29, 37, 41, 45, 53, 57, 61, 3,  7,  11,  19,  23,  27,  35,  39,
    43, 51, 55, 59, 67, 71, 75, 83, 87, 91, 99,  103, 107, 115, 119, 123,
    15, 31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207, 223, 239, 255};

// k for n = 60 + bytes written, as the format's table lists it.
int listed_k(size_t n) {
  const size_t upper[] = {64, 128, 256, 512, 1024, 2048, 4096};
  for (int k = 0; k < 7; ++k)
    if (n < upper[k]) return k;
  return 7;
}

// A hand-made entry: a symbol stream, written over a balanced code tree of
// the symbols it uses, and the output it must give (kept by a plain model
// of the format: 8192 blanks, then every byte written).
class Entry {
 public:
  // `width`: a node width wider than needed; `extra`: symbols the tree holds
  // beside those the stream uses.
  explicit Entry(int width = 0, std::vector<int> extra = {})
      : min_width_(width), extra_(std::move(extra)) {
    history_.assign(8192, ' ');
  }

  void literal(uint8_t b) {
    symbol(b);
    history_.push_back(b);
  }
  // A match with an explicit number of low bits k.
  void match(int length, int distance, int k) {
    symbol(length + 254);
    int d = distance - 1;
    int high = d >> k;
    ASSERT_LT(high, 64);
    raw_bits(kListedCodewords[high], kListedLengths[high]);
    raw_bits(d & ((1 << k) - 1), k);
    for (int i = 0; i < length; ++i) history_.push_back(history_[history_.size() - distance]);
  }
  // A match with k from the output written so far.
  void match(int length, int distance) { match(length, distance, listed_k(60 + written())); }
  void end() { symbol(256); }
  void symbol(int s) { ops_.push_back({s, 0, 0}); }
  void raw_bits(uint32_t v, int count) { ops_.push_back({-1, v, count}); }

  // A tree as deep as it can be: one leaf per level.
  void comb() { comb_ = true; }
  size_t written() const { return history_.size() - 8192; }
  Bytes expected() const { return Bytes(history_.begin() + 8192, history_.end()); }
  size_t total_bits() const { return write().bit_count(); }
  size_t node_count() const { return tree().values.size(); }
  Bytes packed() const { return write().bytes(); }

 private:
  struct Op {
    int symbol;  // -1: raw bits
    uint32_t value;
    int count;
  };
  struct Tree {
    std::vector<int> leaves;
    std::vector<std::vector<int>> codes;  // by leaf, the bits from the root on
    int depth = 1;
    std::vector<uint32_t> values;
    int width = 1;
  };

  Tree tree() const {
    Tree t;
    std::vector<int> used = extra_;
    for (const Op& op : ops_)
      if (op.symbol >= 0) used.push_back(op.symbol);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    if (used.empty()) used.push_back(256);
    if (comb_) {
      // Leaf j at depth j + 1 (code: j ones, then a zero), the last two at
      // the bottom pair.
      if (used.size() == 1) used.push_back(used[0]);
      const uint32_t pairs = static_cast<uint32_t>(used.size() - 1);
      const uint32_t n = 2 * pairs;
      t.leaves = used;
      t.values.assign(n, 0);
      for (uint32_t level = 0; level < pairs; ++level) {
        uint32_t at = 2 * (pairs - 1 - level);  // post-order: the root pair last
        t.values[at] = n + static_cast<uint32_t>(used[level]);
        t.values[at + 1] = level + 1 < pairs ? at - 2 : n + static_cast<uint32_t>(used[level + 1]);
      }
      for (size_t j = 0; j < used.size(); ++j) {
        std::vector<int> code(std::min(j, used.size() - 2), 1);
        if (j + 1 < used.size()) code.push_back(0);
        else code.push_back(1);
        t.codes.push_back(code);
      }
      uint32_t largest = *std::max_element(t.values.begin(), t.values.end());
      while ((largest >> t.width) != 0) ++t.width;
      t.width = std::max(t.width, min_width_);
      return t;
    }
    size_t leaves = 2;
    while (leaves < used.size()) {
      leaves *= 2;
      ++t.depth;
    }
    t.leaves = used;
    while (t.leaves.size() < leaves) t.leaves.push_back(used.back());
    uint32_t n = static_cast<uint32_t>(2 * (leaves - 1));
    t.values.assign(n, 0);
    uint32_t next_pair = 0;
    build(t, 0, leaves, next_pair);
    for (size_t leaf = 0; leaf < leaves; ++leaf) {
      std::vector<int> code;
      for (int b = t.depth - 1; b >= 0; --b) code.push_back(static_cast<int>((leaf >> b) & 1));
      t.codes.push_back(code);
    }
    uint32_t largest = *std::max_element(t.values.begin(), t.values.end());
    while ((largest >> t.width) != 0) ++t.width;
    t.width = std::max(t.width, min_width_);
    return t;
  }

  // Pairs in post-order (the root pair last); returns the entry value.
  static uint32_t build(Tree& t, size_t first, size_t count, uint32_t& next_pair) {
    if (count == 1) return static_cast<uint32_t>(t.values.size() + t.leaves[first]);
    uint32_t zero = build(t, first, count / 2, next_pair);
    uint32_t one = build(t, first + count / 2, count / 2, next_pair);
    uint32_t pair = 2 * next_pair++;
    t.values[pair] = zero;
    t.values[pair + 1] = one;
    return pair;
  }

  BitWriter write() const {
    Tree t = tree();
    BitWriter w;
    w.put(static_cast<uint32_t>(t.values.size()), 16);
    w.put(t.width, 8);
    for (uint32_t v : t.values) w.put(v, t.width);
    // The symbol stream follows the last node value without alignment.
    for (const Op& op : ops_) {
      if (op.symbol < 0) {
        w.put(op.value, op.count);
        continue;
      }
      size_t leaf = std::find(t.leaves.begin(), t.leaves.end(), op.symbol) - t.leaves.begin();
      for (int bit : t.codes[leaf]) w.put(static_cast<uint32_t>(bit), 1);
    }
    return w;
  }

  bool comb_ = false;
  int min_width_;
  std::vector<int> extra_;
  std::vector<Op> ops_;
  Bytes history_;
};

ExpandResult expand(const Bytes& packed, size_t chunk, uint16_t room, uint8_t fill = 0xA5) {
  ExpandOptions options;
  if (chunk) options.next_chunk = [chunk] { return chunk; };
  options.next_room = [room] { return room; };
  options.state_fill = fill;
  options.output_limit = 16u << 20;
  return expand_packed(11, packed, options);
}

ExpandResult expand_randomly(const Bytes& packed, uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  ExpandOptions options;
  options.next_chunk = [rng] { return std::uniform_int_distribution<size_t>(1, 3000)(*rng); };
  options.next_room = [rng] {
    return static_cast<uint16_t>(std::uniform_int_distribution<int>(256, 4096)(*rng));
  };
  options.state_fill = static_cast<uint8_t>(seed);
  options.output_limit = 16u << 20;
  // The output through a sink, as the packer's check takes it.
  auto out = std::make_shared<Bytes>();
  options.sink = [out](const uint8_t* p, size_t n) { out->insert(out->end(), p, p + n); };
  ExpandResult r = expand_packed(11, packed, options);
  EXPECT_TRUE(r.output.empty()) << "a sink takes the output";
  EXPECT_EQ(r.produced, out->size());
  r.output = std::move(*out);
  return r;
}

// The same output for one chunk with 4096 bytes of room, for one byte per
// call with 256 bytes of room, and for random chunks and rooms.
void expect_expands_to(const Bytes& packed, const Bytes& expected, int random_runs = 3) {
  ExpandResult whole = expand(packed, 0, 4096);
  ASSERT_EQ(whole.error, "");
  ASSERT_TRUE(whole.complete);
  ASSERT_EQ(whole.output, expected);
  ASSERT_EQ(whole.crc, crc16_of(expected));
  ExpandResult bytewise = expand(packed, 1, 256, 0x00);
  ASSERT_EQ(bytewise.error, "");
  ASSERT_TRUE(bytewise.complete);
  ASSERT_EQ(bytewise.output, expected) << "one byte per call, 256 bytes of room";
  for (int seed = 1; seed <= random_runs; ++seed) {
    ExpandResult r = expand_randomly(packed, static_cast<uint32_t>(seed));
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.output, expected) << "random chunks and rooms, seed " << seed;
    ASSERT_EQ(r.crc, whole.crc) << "random chunks and rooms, seed " << seed;
  }
}

// Direct calls on one DecoderState block, for looking at the phases.
struct Stepper {
  std::vector<uint8_t> block = std::vector<uint8_t>(kDecoderStateSize, 0x5A);
  Bytes output;
  uint16_t consumed = 0;
  Stepper() { method11_init(block.data()); }
  const Method11State& state() const {
    return *reinterpret_cast<const Method11State*>(block.data());
  }
  uint8_t step(const uint8_t* src, uint16_t count, uint16_t room, uint16_t final) {
    std::vector<uint8_t> dst(room + 16, 0xEE);
    uint16_t produced = room;
    consumed = count;
    uint8_t done = method11_expand(src, &consumed, dst.data(), &produced, block.data(), final);
    EXPECT_LE(consumed, count);
    EXPECT_LE(produced, room);
    EXPECT_TRUE(std::all_of(dst.begin() + room, dst.end(), [](uint8_t b) { return b == 0xEE; }));
    output.insert(output.end(), dst.begin(), dst.begin() + produced);
    return done;
  }
};

// The first `limit` bytes of a file.
Bytes read_start(const std::string& path, size_t limit) {
  Bytes data = read_file(path);
  if (data.size() > limit) data.resize(limit);
  return data;
}

}  // namespace

TEST(Method11Tables, DistanceCodeFollowsTheCanonicalRuleAndTheListedCodewords) {
  // Canonical code for the lengths, codewords sent most significant bit
  // first; within a length H takes them in increasing bit-reversed order.
  int count[9] = {};
  for (int l : kListedLengths) ++count[l];
  int next = 0, h = 0;
  int derived[64];
  int first_left_aligned[9] = {};
  for (int len = 1; len <= 8; ++len) {
    next = (next + count[len - 1]) << 1;
    first_left_aligned[len] = (next << (8 - len)) & 0xFF;
    std::vector<int> sent;
    for (int i = 0; i < count[len]; ++i) {
      int c = next + i, r = 0;
      for (int b = 0; b < len; ++b) r |= ((c >> b) & 1) << (len - 1 - b);
      sent.push_back(r);
    }
    std::sort(sent.begin(), sent.end());
    for (int r : sent) derived[h++] = r;
  }
  ASSERT_EQ(h, 64);
  // The first codeword of each length, left-aligned in a byte.
  const int listed_first[9] = {0, 0, 0, 0x00, 0x20, 0x50, 0x90, 0xC0, 0xF0};
  for (int len = 3; len <= 8; ++len) EXPECT_EQ(first_left_aligned[len], listed_first[len]);
  for (int H = 0; H < 64; ++H) {
    EXPECT_EQ(derived[H], kListedCodewords[H]) << "H = " << H;
    EXPECT_EQ(distance_code_lengths[H], kListedLengths[H]) << "H = " << H;
  }
  for (int p = 0; p < 256; ++p) {
    int H = distance_decode_table[p];
    int l = kListedLengths[H];
    EXPECT_EQ(p & ((1 << l) - 1), kListedCodewords[H]) << "P = " << p;
  }
  // Every codeword of length l fills 2^(8 - l) entries.
  for (int H = 0; H < 64; ++H)
    EXPECT_EQ(std::count(distance_decode_table, distance_decode_table + 256, H),
              1 << (8 - kListedLengths[H]));
}

TEST(Method11Expand, LowBitsFollowTheOutputWritten) {
  // Before each match, enough literals (and long d = 1 matches) to bring n
  // to the value named; the match uses the k that the table gives, with low
  // bits whose misreading would shift the rest of the stream.
  struct Case {
    size_t n;
    int k;
  };
  const Case cases[] = {{60, 0}, {63, 0}, {64, 1}, {127, 1}, {128, 2},
                        {4095, 6}, {4096, 7}, {8192, 7}, {65535, 7}, {70000, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    Entry e;
    while (60 + e.written() + 255 + 3 <= c.n) e.match(255, 2);
    while (60 + e.written() < c.n) e.literal(static_cast<uint8_t>("abc"[e.written() % 3]));
    ASSERT_EQ(60 + e.written(), c.n);
    ASSERT_EQ(listed_k(c.n), c.k);
    int reach = std::min(64 << c.k, 8192);
    e.match(6, reach, c.k);  // the farthest distance this k allows: H = 63, L all ones
    e.match(3, 2);           // then k as it comes, and symbols that show a shifted stream
    e.literal('x');
    e.end();
    expect_expands_to(e.packed(), e.expected(), 1);
  }
}

TEST(Method11Expand, MatchesCopyBlanksOverlapsAndTheWindow) {
  {
    // The first match reaches 64 back, 62 bytes before the entry's first
    // byte: blanks, then the two letters, then its own output.
    Entry e;
    e.literal('a');
    e.literal('b');
    e.match(70, 64, 0);
    e.end();
    Bytes expected = e.expected();
    ASSERT_EQ(expected.size(), 72u);
    EXPECT_EQ(std::string(expected.begin(), expected.end()),
              "ab" + std::string(62, ' ') + "ab" + std::string(6, ' '));
    expect_expands_to(e.packed(), expected);
  }
  {
    // d = 1 repeats one byte, d = 2 alternates two.
    Entry e;
    e.literal('a');
    e.match(10, 1);
    e.literal('b');
    e.literal('c');
    e.match(5, 2);
    e.end();
    Bytes expected = e.expected();
    EXPECT_EQ(std::string(expected.begin(), expected.end()), "aaaaaaaaaaabcbcbcb");
    expect_expands_to(e.packed(), expected);
  }
  {
    // With 300 bytes of room, the second call starts 300 bytes in; 50 bytes
    // later its match begins 100 bytes back, in window, and runs on into the
    // call's own output.
    Entry e;
    for (int i = 0; i < 350; ++i) e.literal(static_cast<uint8_t>("abcx"[(i * 7 + i / 5) % 4]));
    e.match(200, 100);
    e.literal('x');
    e.end();
    ExpandResult r = expand(e.packed(), 0, 300);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.output, e.expected());
    expect_expands_to(e.packed(), e.expected());
  }
}

TEST(Method11Expand, CodesLongerThanTheFastTableDecodeAlike) {
  // One leaf per level: literal j has a code of j + 1 bits, the end symbol
  // 41 and the matches 42 to 47 bits, around what a wide bit buffer holds
  // beside a distance.
  Entry e(0, {256});
  e.comb();
  std::mt19937 rng(3);
  const int lengths[] = {3, 8, 30, 100, 200, 255};
  for (int i = 0; i < 6000; ++i) {
    if (rng() % 4 == 0) {
      int reach = std::min(64 << listed_k(60 + e.written()), 8192);
      e.match(lengths[rng() % 6], 1 + static_cast<int>(rng() % reach));
    } else {
      e.literal(static_cast<uint8_t>(i < 40 ? i : rng() % 40));
    }
  }
  e.end();
  ASSERT_EQ(e.node_count(), 2u * 46);
  expect_expands_to(e.packed(), e.expected());
}

TEST(Method11Expand, SeveralSymbolsInOneTableEntryDecodeAlike) {
  // Five symbols, codes of 3 bits: two literals and a match (9 bits) fit
  // one lookup of the host's table. Literals and matches in random order,
  // from the entry's first bytes (where k grows, with matches right after
  // each step of n) on past 8192, at distances from 1 to the farthest k
  // allows (short overlaps, sources in window that run on into a call's own
  // output), with every schedule of chunks and rooms alike.
  Entry e;
  std::mt19937 rng(17);
  const int lengths[] = {3, 4, 40, 255};
  while (e.written() < 20000) {
    const uint32_t r = rng() % 8;
    if (r < 4) {
      e.literal(static_cast<uint8_t>(r < 2 ? 'p' : 'q'));
      continue;
    }
    const int reach = std::min(64 << listed_k(60 + e.written()), 8192);
    const int near = 1 + static_cast<int>(rng() % 20);
    const int distance = r == 4 ? std::min(near, reach) : 1 + static_cast<int>(rng() % reach);
    e.match(lengths[rng() % (e.written() < 4096 ? 2 : 4)], distance);
  }
  e.end();
  const Bytes packed = e.packed();
  expect_expands_to(packed, e.expected(), 4);
  for (int room : {256, 300, 511, 1000, 4093}) {
    ExpandResult r = expand(packed, 0, static_cast<uint16_t>(room));
    ASSERT_EQ(r.error, "") << "room " << room;
    ASSERT_EQ(r.output, e.expected()) << "room " << room;
  }
}

TEST(Method11Expand, LongMatchesNearTheEndOfEveryRoomStayInside) {
  // Matches of 255 at distance 300; every room from 256 to 560 meets them
  // at every distance from its end (the decode loop checks the bytes
  // behind the room).
  Bytes block = random_bytes(300, 9);
  Bytes data;
  for (int i = 0; i < 40; ++i) data.insert(data.end(), block.begin(), block.end());
  Bytes packed = encode_method11(data);
  for (int room = 256; room <= 560; ++room) {
    ExpandResult r = expand(packed, 0, static_cast<uint16_t>(room));
    ASSERT_EQ(r.error, "") << "room " << room;
    ASSERT_EQ(r.output, data) << "room " << room;
  }
}

TEST(Method11Expand, ShortMatchesWhereACallBeginsAndEndsCopyAlike) {
  // Matches of every distance up to 20 and of lengths around the block
  // sizes of a copy, a few literals apart: with each room from 256 to 320,
  // calls begin with some of them (the source in window, running on into
  // the call's own output after a literal or two) and end with others (less
  // room left than a copy by blocks would write).
  Entry e;
  for (int i = 0; i < 256; ++i) e.literal(static_cast<uint8_t>('a' + (i * 7 + i / 26) % 26));
  for (int d = 1; d <= 20; ++d)
    for (int length : {3, 9, 17, 40}) {
      for (int i = 0; i <= d % 3; ++i) e.literal(static_cast<uint8_t>('A' + (d * 5 + length + i) % 26));
      e.match(length, d);
    }
  for (int i = 0; i < 40; ++i) e.literal('z');
  e.end();
  const Bytes packed = e.packed();
  for (int room = 256; room <= 320; ++room) {
    ExpandResult r = expand(packed, 0, static_cast<uint16_t>(room));
    ASSERT_EQ(r.error, "") << "room " << room;
    ASSERT_TRUE(r.complete) << "room " << room;
    ASSERT_EQ(r.output, e.expected()) << "room " << room;
  }
  expect_expands_to(packed, e.expected());
}

TEST(Method11Expand, RoomChecksSuspendBeforeAMatchAndAfterTheLastLiteral) {
  Entry e;
  e.literal('a');
  e.match(10, 1);
  e.literal('b');
  e.literal('c');
  e.end();
  Bytes packed = e.packed();
  const uint16_t n = static_cast<uint16_t>(packed.size());
  {
    // Room 11: the literal leaves 10 = the length: suspend before the match.
    Stepper s;
    EXPECT_EQ(s.step(packed.data(), n, 11, 1), 0);
    EXPECT_EQ(s.output.size(), 1u);
    EXPECT_EQ(s.state().phase, kCheckRoomForMatch);
    EXPECT_EQ(s.state().resume_a, 10);
    uint16_t used = s.consumed;
    EXPECT_EQ(s.step(packed.data() + used, static_cast<uint16_t>(n - used), 11, 1), 0);
    EXPECT_EQ(s.output.size(), 12u);  // the match first, then 'b' into the last byte
    EXPECT_EQ(s.state().phase, kDecodeNextSymbol);
    used = static_cast<uint16_t>(used + s.consumed);
    EXPECT_EQ(s.step(packed.data() + used, static_cast<uint16_t>(n - used), 11, 1), 1);
    EXPECT_EQ(s.output, e.expected());
  }
  {
    // Room 12: length + 1 left after the literal lets the match through;
    // 'b' goes into the last byte and the next call starts with 'c'.
    Stepper s;
    EXPECT_EQ(s.step(packed.data(), n, 12, 1), 0);
    EXPECT_EQ(s.output.size(), 12u);
    EXPECT_EQ(s.state().phase, kDecodeNextSymbol);
    uint16_t used = s.consumed;
    EXPECT_EQ(s.step(packed.data() + used, static_cast<uint16_t>(n - used), 12, 1), 1);
    EXPECT_EQ(s.output, e.expected());
  }
}

TEST(Method11Expand, AnyDivisionOfTheHeaderAndTheNodeValuesReadsTheSame) {
  // Node values across byte boundaries at every bit position; with W = 13
  // and 15 a chunk can end with two bytes held over.
  for (int width : {9, 13, 15}) {
    SCOPED_TRACE("W = " + std::to_string(width));
    Entry e(width);
    for (int i = 0; i < 40; ++i) e.literal(static_cast<uint8_t>("abcx"[i % 4]));
    e.match(20, 7);
    e.end();
    Bytes packed = e.packed();
    bool held[3] = {};
    for (size_t cut = 1; cut < packed.size(); ++cut) {
      Stepper s;
      EXPECT_EQ(s.step(packed.data(), static_cast<uint16_t>(cut), 4096, 0), 0);
      EXPECT_EQ(s.consumed, cut) << "a step that cannot go on consumes the chunk";
      uint8_t phase = s.state().phase;
      if (cut == 1) {
        EXPECT_EQ(phase, kTakeHighByteOfN);
      }
      if (cut == 2) {
        EXPECT_EQ(phase, kTakeWidth);
      }
      if (phase == kReadNodeValues) {
        uint8_t count = s.state().resume_a & 0xFF;
        ASSERT_LE(count, 2);
        held[count] = true;
        EXPECT_EQ(s.state().resume_a >> 8, width);
      }
      EXPECT_EQ(s.step(packed.data() + cut, static_cast<uint16_t>(packed.size() - cut), 4096, 1), 1);
      EXPECT_EQ(s.output, e.expected()) << "cut at " << cut;
    }
    EXPECT_TRUE(held[1]);
    if (width >= 13) {
      EXPECT_TRUE(held[2]);
    }
    expect_expands_to(packed, e.expected());
  }
}

TEST(Method11Expand, NodeValuesEndingAtAChunkEndStartTheSymbolsEmpty) {
  // Four 12-bit values end on a byte boundary: a chunk that ends there
  // leaves the walk with no bits, and the next chunk carries the symbols.
  Entry e(12);
  e.literal('a');
  e.literal('a');
  e.end();
  Bytes packed = e.packed();
  ASSERT_EQ(packed.size(), 3u + 3 + 1);  // N = 2: 24 bits of node values
  Stepper s;
  EXPECT_EQ(s.step(packed.data(), 6, 4096, 0), 0);
  EXPECT_EQ(s.state().phase, kContinueTreeWalk);
  EXPECT_EQ(s.state().bit_count, 0);
  EXPECT_EQ(s.step(packed.data() + 6, 1, 4096, 1), 1);
  EXPECT_EQ(std::string(s.output.begin(), s.output.end()), "aa");
}

TEST(Method11Expand, MissingDistanceBitsAtTheEndReadAsZero) {
  // The stream ends inside a match: its 3-bit H codeword (0) is among the
  // last bits and the low bits are missing altogether.
  Entry e(0, {'c', 260});  // 3-bit codes; no end symbol: the data just stops
  e.literal('a');
  e.literal('b');
  for (int i = 0; i < 58; ++i) e.literal('a');  // n = 120: k = 1
  e.symbol(261);
  e.raw_bits(0, 3);  // H = 0, the last 3 bits of the data; the low bit is cut off
  ASSERT_EQ(e.total_bits() % 8, 0u) << "the codeword must end the last byte";
  Bytes packed = e.packed();
  Bytes expected = e.expected();
  expected.insert(expected.end(), 7, 'a');  // d = 1 with L read as 0
  ExpandResult r = expand(packed, 0, 4096);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.output, expected);

  // Without the final flag the step waits for the rest.
  Stepper s;
  EXPECT_EQ(s.step(packed.data(), static_cast<uint16_t>(packed.size()), 4096, 0), 0);
  EXPECT_EQ(s.state().phase, kReadDistanceHigh);
  EXPECT_EQ(s.step(packed.data(), 0, 4096, 1), 1);
  EXPECT_EQ(s.output, expected);
}

TEST(Method11Expand, ACutOffStreamOfZeroBitsComesToAnEnd) {
  // Pair 0 holds the match of length 255 (bit 0) and the end symbol; the
  // root pair holds pair 0 (bit 0) and 'a'. After "aa" every zero bit
  // decodes long d = 1 matches. Zero bits supplied for missing distance bits
  // must not go on feeding the walk once the real ones are used up.
  const Bytes packed = {0x04, 0x00, 0x0a, 0x01, 0x12, 0x04, 0x40, 0x19, 0x03,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The model: 134 zero bits after "aa"; a match takes 2 bits of walk, then
  // 3 of H and k of L as far as they go.
  size_t written = 2;
  int left = 6 + 16 * 8;
  while (left >= 2) {
    left -= 2;
    left -= std::min(left, 3 + listed_k(60 + written));
    written += 255;
  }
  Bytes expected(written, 'a');
  expect_expands_to(packed, expected);
}

TEST(Method11Expand, InputEndingEarlyCompletesTheEntry) {
  Entry e;
  for (int i = 0; i < 20; ++i) e.literal(static_cast<uint8_t>("abc"[i % 3]));
  e.end();
  Bytes packed = e.packed();
  const size_t tree_bits = 24 + packed[2] * e.node_count();
  for (size_t cut = 0; cut < packed.size(); ++cut) {
    Bytes part(packed.begin(), packed.begin() + cut);
    ExpandResult r = expand(part, 0, 4096);
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.complete) << "cut at " << cut;
    Bytes expected = e.expected();
    // Within the header and the tree nothing is written; later a prefix.
    if (cut * 8 < tree_bits) {
      EXPECT_TRUE(r.output.empty()) << "cut at " << cut;
    } else {
      ASSERT_LE(r.output.size(), expected.size());
      EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), expected.begin()));
    }
  }
}

TEST(Method11Expand, DamagedDataEndsTheEntryWithWhatWasWritten) {
  auto packed_with = [](std::vector<uint32_t> values, uint16_t n, int width, const Bytes& stream) {
    BitWriter w;
    w.put(n, 16);
    w.put(width, 8);
    for (uint32_t v : values) w.put(v, width);
    for (uint8_t b : stream) w.put(b, 8);
    return w.bytes();
  };
  const Bytes ones(64, 0xFF);
  const Bytes zeros(64, 0x00);
  struct Case {
    const char* what;
    Bytes packed;
    std::string output;
  };
  // A root pair of 'a' (bit 0) and the damaged entry (bit 1): "01" patterns
  // write "a" then meet the damage.
  const Bytes a_then_damage(64, 0x02);  // bits 0,1,0,0,...: 'a', then the damaged path
  const std::vector<Case> cases = {
      {"N of 1", packed_with({1 + 'a'}, 1, 9, zeros), ""},
      {"N of 0", packed_with({}, 0, 9, zeros), ""},
      {"N of 630", packed_with(std::vector<uint32_t>(630, 630 + 'a'), 630, 11, zeros), ""},
      {"W of 0", packed_with({}, 2, 0, zeros), ""},
      {"W of 17", packed_with({2 + 'a', 2 + 'a'}, 2, 17, zeros), ""},
      {"a reference to the last entry", packed_with({2 + 'a', 1}, 2, 9, a_then_damage), "a"},
      {"a symbol above 509", packed_with({2 + 'a', 2 + 510}, 2, 10, a_then_damage), "a"},
      {"the largest node value", packed_with({2 + 'a', 0xFFFF}, 2, 16, a_then_damage), "a"},
      // Pair 0 = ('a', pair 0): bit 0 is 'a', ones walk round the cycle.
      {"a cycle", packed_with({4 + 'a', 0, 4 + 'a', 0}, 4, 10, ones), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
      ExpandResult r = expand(c.packed, chunk, 4096);
      ASSERT_EQ(r.error, "");
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(std::string(r.output.begin(), r.output.end()), c.output);
    }
  }
  // The same tree with zero bits decodes 'a' until the input ends.
  ExpandResult r = expand(packed_with({4 + 'a', 0, 4 + 'a', 0}, 4, 10, zeros), 3, 4096);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.output.size(), 64u * 8);
}

// ---- The encoder.

namespace {

struct TreeHeader {
  uint16_t n;
  int width;
  std::vector<uint32_t> values;
};

TreeHeader read_tree(const Bytes& packed) {
  TreeHeader t;
  t.n = static_cast<uint16_t>(packed[0] | (packed[1] << 8));
  t.width = packed[2];
  size_t bit = 24;
  for (uint16_t i = 0; i < t.n; ++i) {
    uint32_t v = 0;
    for (int b = 0; b < t.width; ++b, ++bit) v |= uint32_t{(packed[bit / 8] >> (bit % 8)) & 1u} << b;
    t.values.push_back(v);
  }
  return t;
}

// Lengths 3..255 each repeated in a random stream of all 256 byte values:
// more symbols than a tree can hold.
Bytes many_lengths() {
  Bytes data = random_bytes(4096, 11);
  std::mt19937 rng(5);
  for (int round = 0; round < 3; ++round)
    for (int len = 3; len <= 255; ++len) {
      size_t from = data.size() - std::uniform_int_distribution<size_t>(len + 1, 4000)(rng);
      for (int i = 0; i < len; ++i) data.push_back(data[from + i]);
      Bytes noise = random_bytes(4, static_cast<uint32_t>(len * 3 + round));
      data.insert(data.end(), noise.begin(), noise.end());
    }
  return data;
}

struct Sample {
  std::string name;
  Bytes data;
};

std::vector<Sample> samples() {
  std::vector<Sample> s;
  s.push_back({"empty", {}});
  s.push_back({"one byte", {'q'}});
  s.push_back({"blanks then text", to_bytes(std::string(100, ' ') + "hello  hello  hello")});
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  s.push_back({"every byte value", all});
  s.push_back({"long run", Bytes(100000, 'z')});
  Bytes periods;  // matches at every short distance, overlapping their output
  for (int p = 1; p <= 24; ++p) {
    Bytes unit = random_bytes(static_cast<size_t>(p), static_cast<uint32_t>(100 + p));
    for (int i = 0; i < 700; ++i) periods.push_back(unit[static_cast<size_t>(i % p)]);
  }
  s.push_back({"short periods", periods});
  s.push_back({"random", random_bytes(30000, 7)});
  Bytes periodic;
  for (int i = 0; i < 40000; ++i) periodic.push_back(static_cast<uint8_t>((i % 8191) * 31));
  s.push_back({"period just inside the window", periodic});
  s.push_back({"many lengths", many_lengths()});
  Bytes gpl = read_file("/usr/share/common-licenses/GPL-3");
  if (!gpl.empty()) s.push_back({"GPL-3", gpl});
  Bytes ls = read_start("/bin/ls", 96 * 1024);
  if (!ls.empty()) s.push_back({"/bin/ls", ls});
  return s;
}

}  // namespace

TEST(Method11Encode, RoundTripsWithACompleteTreeInTheTable) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    Bytes packed = encode_method11(sample.data);
    ASSERT_GE(packed.size(), 3u);
    TreeHeader t = read_tree(packed);
    EXPECT_GE(t.n, 2);
    EXPECT_LE(t.n, kMethod11MaxNodes);
    // W is the smallest width that holds the largest value.
    uint32_t largest = *std::max_element(t.values.begin(), t.values.end());
    EXPECT_LT(largest, 1u << t.width);
    EXPECT_GE(largest, 1u << (t.width - 1));
    // Every leaf is a symbol of the alphabet, every reference a pair.
    for (uint32_t v : t.values) {
      if (v < t.n) {
        EXPECT_LT(v + 1, t.n);
      } else {
        EXPECT_LE(v - t.n, 509u);
      }
    }
    EXPECT_TRUE(std::count(t.values.begin(), t.values.end(), t.n + 256u) >= 1)
        << "the end symbol is in the tree";
    expect_expands_to(packed, sample.data, 2);
  }
}

TEST(Method11Encode, CompressesWithMatchesAndLimitsTheTree) {
  Bytes text = read_file("/usr/share/common-licenses/GPL-3");
  if (text.empty()) {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i % 97) + " of some text\n";
    text = to_bytes(s);
  }
  EXPECT_LT(encode_method11(text).size(), text.size() * 45 / 100);
  EXPECT_LT(encode_method11(Bytes(100000, 'z')).size(), 1200u);
  // Random data costs about a byte per byte plus the tree.
  Bytes noise = random_bytes(30000, 7);
  EXPECT_LT(encode_method11(noise).size(), noise.size() + 800);
  // More distinct lengths than the tree can hold: the tree is full but no
  // larger, and the result still much smaller than the input.
  Bytes many = many_lengths();
  Bytes packed = encode_method11(many);
  TreeHeader t = read_tree(packed);
  EXPECT_LE(t.n, 628);
  EXPECT_GT(t.n, 500);
  EXPECT_LT(packed.size(), many.size() * 3 / 4);
  // An empty file: the end symbol's root pair and nothing else.
  Bytes empty = encode_method11({});
  t = read_tree(empty);
  EXPECT_EQ(t.n, 2);
  EXPECT_EQ(t.values, (std::vector<uint32_t>{258, 258}));
}
