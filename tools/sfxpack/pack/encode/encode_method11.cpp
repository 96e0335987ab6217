// Method 11 packing: LZ77 over an 8192-byte window, one code tree for
// literals, match lengths and the end symbol, and the fixed distance code.
//
// Packed data: N (16 bits, low byte first), W (one byte), N node values of
// W bits, then the symbols; from the node values on one bit stream, each
// byte filled from bit 0 up, each field least significant bit first.
//
// Levels trade time for size. Levels 1 to 3 parse greedily and levels 4 to 7
// lazily over hash chains (the longest chain tried; the match length below
// which the next two bytes are tried for a match that saves more; the length
// from which those tries get a quarter of the chain; the length that ends a
// search). Levels 8, 9 and 12 parse for the least cost: a lazy parse gives
// first code lengths, then each pass finds the cheapest way through the data
// under the code of the pass before, with a binary tree of the window's
// strings as match finder (the nodes visited per position; the length that
// is taken whole without trying its shorter parts).
//
// The parse is kept compact: only the matches are stored (three bytes each,
// with the count of literals before them); literals are read back from the
// data.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "encoders.h"
#include "parallel.h"

namespace {

constexpr size_t kWindow = 8192;     // distances reach at most 8192 back
constexpr size_t kOutputBase = 60;   // n of the first byte
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 255;
constexpr int kEndSymbol = 256;
constexpr int kMatchBias = 254;      // symbol = length + 254
constexpr int kAlphabet = 510;       // literals, end symbol, lengths 3..255
constexpr int kMaxSymbols = 315;     // a tree of S symbols takes 2(S-1) <= 629 entries
constexpr int kMaxCodeLength = 32;   // keeps the codes in one machine word
constexpr uint8_t kBlank = 0x20;     // the output before the first byte

// Blanks reachable before the first byte: the distance limit 64 * 2^k runs
// ahead of the output; the reach into the blanks is largest (4156 bytes)
// just as k becomes 7 at n = 4096.
constexpr size_t kLeadingBlanks = 4160;
constexpr size_t kTailPadding = 16;  // word-wide compares may read this far past the end

// The data is parsed in segments of this size, each on its own (on as many
// cores as there are) with the window before it as history; the output does
// not depend on the number of cores.
constexpr size_t kSegment = size_t{1} << 18;

// Ring of per-position links: twice the window, so that a position's slot is
// reused only long after it has left the window.
constexpr uint32_t kRingSize = 2 * kWindow;
constexpr uint32_t kRingMask = kRingSize - 1;

enum class ParseKind : uint8_t { kGreedy, kLazy, kCheapest };

struct LevelSettings {
  ParseKind parse;
  int chain;   // candidates tried per position (tree: nodes visited)
  int lazy;    // lazy: the next bytes are tried only while the match is shorter
  int good;    // lazy: from this length the next byte's try gets a quarter of the chain
  int nice;    // a match this long ends the search (cheapest: is taken whole)
  int passes;  // cheapest: parses of least cost at most
};

// Index = level; 0, 10 and 11 are not levels.
constexpr LevelSettings kLevels[13] = {
    {ParseKind::kGreedy, 0, 0, 0, 0, 0},
    {ParseKind::kGreedy, 4, 0, 4, 8, 0},
    {ParseKind::kGreedy, 8, 0, 4, 16, 0},
    {ParseKind::kGreedy, 32, 0, 4, 32, 0},
    {ParseKind::kLazy, 16, 4, 4, 16, 0},
    {ParseKind::kLazy, 32, 16, 8, 32, 0},
    {ParseKind::kLazy, 256, 96, 32, 255, 0},
    {ParseKind::kLazy, 1024, 128, 32, 255, 0},
    {ParseKind::kCheapest, 8, 0, 0, 32, 1},
    {ParseKind::kCheapest, 32, 0, 0, 96, 2},
    {ParseKind::kGreedy, 0, 0, 0, 0, 0},
    {ParseKind::kGreedy, 0, 0, 0, 0, 0},
    {ParseKind::kCheapest, 1024, 0, 0, 128, 4},
};

// The cheapest parse tries every length of a match up to this one.
constexpr int kEveryLength = 64;

// The lazy parse whose counts give the cheapest parse its first costs.
constexpr int kModelLevel = 5;

// Bytes ahead that a lazy parse looks for a better match.
constexpr int kLazyAhead = 2;

// Low bits k of a distance for a match that starts after `written` bytes of
// output: 7 once n = 60 + written reaches 8192, else the smallest k with
// n < 64 * 2^k. The largest distance is then 64 * 2^k.
int low_bit_count(size_t written) {
  size_t n = kOutputBase + written;
  if (n >= kWindow) return 7;
  int k = 0;
  while (n >= (size_t{64} << k)) ++k;
  return k;
}

size_t max_distance(size_t written) { return size_t{64} << low_bit_count(written); }

// The fixed distance code: codeword lengths by H, and the codeword of each H
// as it is sent (the value of the first `length` bits, first bit lowest).
struct DistanceCode {
  std::array<uint8_t, 64> length{};
  std::array<uint16_t, 64> value{};
};

// Canonical prefix code for the lengths (3 for H = 0, 4 for 1..3, 5 for
// 4..11, 6 for 12..23, 7 for 24..47, 8 for 48..63), each codeword sent with
// its most significant bit first; within one length H in increasing order
// takes the codewords in increasing order of their sent (bit-reversed) value.
DistanceCode make_distance_code() {
  DistanceCode code;
  int h = 0;
  auto set_lengths = [&](int count, int len) {
    for (int i = 0; i < count; ++i) code.length[h++] = static_cast<uint8_t>(len);
  };
  set_lengths(1, 3);
  set_lengths(3, 4);
  set_lengths(8, 5);
  set_lengths(12, 6);
  set_lengths(24, 7);
  set_lengths(16, 8);
  int count[9] = {};
  for (uint8_t l : code.length) ++count[l];
  int next = 0;
  h = 0;
  for (int len = 1; len <= 8; ++len) {
    next = (next + count[len - 1]) << 1;
    std::vector<uint16_t> sent;
    for (int i = 0; i < count[len]; ++i) {
      int c = next + i, r = 0;
      for (int b = 0; b < len; ++b)
        if (c & (1 << b)) r |= 1 << (len - 1 - b);
      sent.push_back(static_cast<uint16_t>(r));
    }
    std::sort(sent.begin(), sent.end());
    for (uint16_t r : sent) code.value[h++] = r;
  }
  return code;
}


// The data behind the blanks that precede it, with padding after it.
struct Window {
  explicit Window(const Bytes& data) : size(data.size()) {
    buf.reserve(kLeadingBlanks + data.size() + kTailPadding);
    buf.assign(kLeadingBlanks, kBlank);
    buf.insert(buf.end(), data.begin(), data.end());
    buf.resize(buf.size() + kTailPadding, 0);
  }
  const uint8_t* at(size_t pos) const { return buf.data() + kLeadingBlanks + pos; }
  Bytes buf;
  size_t size;  // bytes of data
};

// The first three bytes at p as one number: the key of both match finders.
uint32_t key3(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Both match finders' bucket for the 3 bytes at p.
constexpr int kHashBits = 14;
uint32_t hash3(const uint8_t* p) { return (key3(p) * 2654435761u) >> (32 - kHashBits); }

// The number of equal bytes at a and b, at most `limit`.
int match_length(const uint8_t* a, const uint8_t* b, int limit) {
  int len = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (len + 8 <= limit) {
    uint64_t x = load64(a + len) ^ load64(b + len);
    if (x != 0) return len + __builtin_ctzll(x) / 8;
    len += 8;
  }
#endif
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

struct Match {
  int len = 0;
  uint32_t dist = 0;
};

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Bits of the two hashes of the chain finder.
constexpr int kChainHashBits = 15;
constexpr int kNearHashBits = 15;

// Two hash tables: for each 3-byte hash the most recent position (the
// nearest match of three bytes), and chains of 4-byte hashes: the most
// recent position of each and, for every position of the window, the
// distance back to the one before it with the same hash (more than the
// window when there is none). Every match of four bytes or more lies on
// the 4-byte chain, so its walk meets only candidates that share at least
// those four bytes unless two hashes collide.
class ChainFinder {
 public:
  ChainFinder(const Window& w, uint32_t first)
      : base_(w.buf.data()), head_(size_t{1} << kChainHashBits, first - kNoLink),
        near_(size_t{2} << kNearHashBits, first - kNoLink), prev_(kWindow, kNoLink) {}

  // Makes buffer position p a candidate for later positions.
  void insert(uint32_t p) {
    const uint32_t v = load32(base_ + p);
    uint32_t& head = head_[hash4(v)];
    prev_[p & (kWindow - 1)] = static_cast<uint16_t>(std::min<uint32_t>(p - head, kNoLink));
    head = p;
    uint32_t* slot = &near_[2 * hash3(v)];
    slot[1] = slot[0];
    slot[0] = p;
  }

  // The longest match at buffer position p longer than `at_least` bytes (at
  // most `limit`, at most `reach` back), the nearest of its length; 0 when
  // none. Positions before p must have been inserted. Every candidate on
  // the chain counts against `chain`.
  Match longest(uint32_t p, int limit, int chain, int nice, uint32_t reach, int at_least) const {
    Match found;
    int best = std::max(at_least, kMinMatch - 1);
    if (limit <= best) return found;
    const uint8_t* cur = base_ + p;
    const uint32_t first4 = load32(cur);
    const int stop = std::min(nice, limit);
    if (best < kMinMatch) {
      // The nearest three bytes alike.
      const uint32_t* slot = &near_[2 * hash3(first4)];
      uint32_t d = p - slot[0];
      if (d > reach || ((load32(cur - d) ^ first4) & 0xFFFFFF) != 0) d = p - slot[1];
      if (d <= reach && ((load32(cur - d) ^ first4) & 0xFFFFFF) == 0) {
        int len = match_length(cur - d, cur, limit);
        best = len;
        found = {len, d};
        if (len >= stop) return found;
      }
    }
    if (limit < 4) return found;
    // The two bytes that end a longer match than the best so far.
    uint16_t tail = load16(cur + best - 1);
    uint32_t d = p - head_[hash4(first4)];
    while (d <= reach) {
      const uint8_t* cand = cur - d;
      if (load16(cand + best - 1) == tail && load32(cand) == first4) {
        int len = match_length(cand, cur, limit);
        if (len > best) {
          best = len;
          found = {len, d};
          if (len >= stop) break;
          tail = load16(cur + best - 1);
        }
      }
      if (--chain <= 0) break;
      d += prev_[(p - d) & (kWindow - 1)];
    }
    return found;
  }

 private:
  static constexpr uint32_t kNoLink = 0xFFFF;  // more than any reach
  static uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  static uint32_t hash4(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - kChainHashBits); }
  static uint32_t hash3(uint32_t v) { return ((v << 8) * 0x9E3779B1u) >> (32 - kNearHashBits); }

  const uint8_t* base_;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> near_;
  std::vector<uint16_t> prev_;
};

// A binary tree of the window's strings per 3-byte hash, newest at the root,
// each node's subtrees holding older positions, smaller strings on the left.
// Inserting a position walks from the root and meets longer and longer
// matches on the way, at growing distances: every length that a nearer
// string does not reach, with the nearest distance for it.
class TreeFinder {
 public:
  explicit TreeFinder(const Window& w)
      : base_(w.buf.data()), head_(1u << kHashBits, -1), left_(kRingSize, -1),
        right_(kRingSize, -1) {}

  // Inserts buffer position p. With `out`, stores the improving matches of
  // at most `limit` bytes within `reach` in it and returns their number. A
  // match of `nice` bytes or `limit` ends the walk; so do `depth` nodes.
  int insert(uint32_t p, int limit, int depth, int nice, uint32_t reach, Match* out) {
    uint32_t h = hash(p);
    int32_t cur = head_[h];
    head_[h] = static_cast<int32_t>(p);
    int32_t* pending_lt = &left_[p & kRingMask];
    int32_t* pending_gt = &right_[p & kRingMask];
    if (limit < kMinMatch) {
      *pending_lt = *pending_gt = -1;
      return 0;
    }
    const int stop = std::min(nice, limit);
    const uint8_t* s = base_ + p;
    int len_lt = 0, len_gt = 0;  // prefixes shared with the bounds on either side
    int best = kMinMatch - 1;
    int found = 0;
    for (;;) {
      if (cur < 0 || p - static_cast<uint32_t>(cur) > kWindow || depth-- <= 0) {
        *pending_lt = *pending_gt = -1;
        return found;
      }
      const uint8_t* c = base_ + cur;
      int len = std::min(len_lt, len_gt);
      len += match_length(c + len, s + len, limit - len);
      if (len > best) {
        best = len;
        uint32_t d = p - static_cast<uint32_t>(cur);
        if (out && d <= reach) out[found++] = {len, d};
      }
      uint32_t slot = static_cast<uint32_t>(cur) & kRingMask;
      if (len >= stop) {
        // As good as it gets: p takes cur's place with cur's subtrees.
        *pending_lt = left_[slot];
        *pending_gt = right_[slot];
        return found;
      }
      if (c[len] < s[len]) {
        *pending_lt = cur;
        pending_lt = &right_[slot];
        len_lt = len;
      } else {
        *pending_gt = cur;
        pending_gt = &left_[slot];
        len_gt = len;
      }
      cur = *(c[len] < s[len] ? pending_lt : pending_gt);
    }
  }

 private:
  uint32_t hash(uint32_t p) const { return hash3(base_ + p); }

  const uint8_t* base_;
  std::vector<int32_t> head_;
  std::vector<int32_t> left_;
  std::vector<int32_t> right_;
};

// A parse: for each match the number of literals before it (7 bits a byte,
// the last byte's top bit clear), its length - 3 and its distance - 1 (two
// bytes, low first); at the end the literals after the last match.
class Tokens {
 public:
  void literals(uint32_t count) { pending_ += count; }
  void match(int len, uint32_t dist) {
    put_count();
    bytes_.push_back(static_cast<uint8_t>(len - kMinMatch));
    bytes_.push_back(static_cast<uint8_t>(dist - 1));
    bytes_.push_back(static_cast<uint8_t>((dist - 1) >> 8));
  }
  void finish() { put_count(); }

  // Calls f(literal count, match length, distance) for each match in order
  // and f(literal count, 0, 0) for the literals at the end.
  template <class F>
  void each(F f) const {
    const uint8_t* p = bytes_.data();
    const uint8_t* end = p + bytes_.size();
    for (;;) {
      uint32_t count = 0;
      for (int shift = 0;; shift += 7) {
        count |= uint32_t{static_cast<uint8_t>(*p & 0x7F)} << shift;
        if ((*p++ & 0x80) == 0) break;
      }
      if (p == end) {
        f(count, 0, 0u);
        return;
      }
      f(count, p[0] + kMinMatch, (uint32_t{p[1]} | uint32_t{p[2]} << 8) + 1);
      p += 3;
    }
  }

 private:
  void put_count() {
    uint32_t n = pending_;
    pending_ = 0;
    while (n >= 0x80) {
      bytes_.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    bytes_.push_back(static_cast<uint8_t>(n));
  }

  Bytes bytes_;
  uint32_t pending_ = 0;
};

using Counts = std::vector<uint64_t>;  // by symbol

// A parse of the whole data: the parses of its segments in order.
using Parse = std::vector<Tokens>;

template <class F>
void each_token(const Parse& parse, F f) {
  for (const Tokens& t : parse) t.each(f);
}

Counts symbol_counts(const Parse& parse, const Window& w) {
  Counts counts(kAlphabet, 0);
  const uint8_t* data = w.at(0);
  size_t pos = 0;
  each_token(parse, [&](uint32_t literals, int len, uint32_t) {
    for (uint32_t i = 0; i < literals; ++i) ++counts[data[pos + i]];
    pos += literals;
    if (len) {
      ++counts[len + kMatchBias];
      pos += static_cast<size_t>(len);
    }
  });
  counts[kEndSymbol] = 1;
  return counts;
}

int distinct_symbols(const Counts& counts) {
  int distinct = 0;
  for (uint64_t c : counts) distinct += c ? 1 : 0;
  return distinct;
}

size_t reach_at(size_t pos) { return std::min(max_distance(pos), kWindow); }

// Lengths a parse may use: usable[L] is the largest allowed length <= L, or 0.
using LengthSet = std::array<uint8_t, kMaxMatch + 1>;

LengthSet all_lengths() {
  LengthSet set{};
  for (int l = kMinMatch; l <= kMaxMatch; ++l) set[l] = static_cast<uint8_t>(l);
  return set;
}

// Buffer position from which a segment's match finder takes in the history.
uint32_t history_start(size_t start) {
  return start == 0 ? 0 : static_cast<uint32_t>(kLeadingBlanks + start - kWindow);
}

// 16 log2(x) for x >= 1, in integers (the same on every machine): the
// whole part from the highest bit, the fraction from the next four bits.
int log2_16(uint32_t x) {
  static constexpr uint8_t kFraction[16] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14, 15};
  const int whole = 31 - __builtin_clz(x);
  const uint32_t next4 = whole >= 4 ? (x >> (whole - 4)) & 15 : (x << (4 - whole)) & 15;
  return 16 * whole + kFraction[next4];
}

// The costs, in sixteenths of a bit, that a parse in progress expects for
// literals and for a match of three bytes: from the counts of the symbols it
// has chosen so far (begun with a sixteenth of the segment's byte counts),
// brought up to date every few kilobytes.
class RunningCosts {
 public:
  RunningCosts(const uint8_t* data, size_t size) {
    // Four tables side by side, so that a run of one byte does not wait on
    // its own count from one byte to the next.
    uint32_t lanes[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
      ++lanes[0][data[i]];
      ++lanes[1][data[i + 1]];
      ++lanes[2][data[i + 2]];
      ++lanes[3][data[i + 3]];
    }
    for (; i < size; ++i) ++lanes[0][data[i]];
    for (int b = 0; b < 256; ++b) count_[b] = lanes[0][b] + lanes[1][b] + lanes[2][b] + lanes[3][b];
    uint32_t literals = 0;
    for (int b = 0; b < 256; ++b) literals += count_[b] = count_[b] / 16 + 1;
    count_[kMinMatch + kMatchBias] = literals / 16 + 1;
    for (uint32_t c : count_) total_ += c;
    update();
  }
  void literal(uint8_t b) {
    ++count_[b];
    ++total_;
  }
  void match(int len) {
    ++count_[len + kMatchBias];
    ++total_;
  }
  // At data position `pos`: the costs are updated every kRefresh bytes.
  void at(size_t pos) {
    if (pos < next_update_) return;
    update();
    next_update_ = pos + kRefresh;
  }
  int literal_cost(uint8_t b) const { return literal_[b]; }
  int three_byte_match_cost() const { return three_; }

 private:
  static constexpr size_t kRefresh = 4096;
  void update() {
    const int all = log2_16(total_);
    for (int b = 0; b < 256; ++b) literal_[b] = all - log2_16(count_[b]);
    three_ = all - log2_16(count_[kMinMatch + kMatchBias]);
  }
  uint32_t count_[kAlphabet] = {};
  uint32_t total_ = 0;
  int literal_[256] = {};
  int three_ = 0;
  size_t next_update_ = kRefresh;
};

// A match of three bytes leans this much (sixteenths of a bit) on the side
// of the match when it is weighed against its three literals (measured on
// text and programs: without it too many are dropped).
constexpr int kThreeByteAllowance = 48;

// Greedy or lazy parse of data [start, end) over hash chains, with matches
// cut to the usable lengths. With `weigh_threes`, a match of three bytes that
// would cost about as much as its bytes as literals is left out: the literals
// are sent. (The parse whose counts give the cheapest parse its first costs
// keeps them: measured on text and programs, the cheapest parse then comes
// out smaller.)
Tokens chain_parse(const Window& w, const LevelSettings& s, const DistanceCode& code,
                   const LengthSet& usable, size_t start, size_t end, bool weigh_threes) {
  Tokens tokens;
  const size_t n = end;
  const uint32_t base = kLeadingBlanks;
  uint32_t inserted = history_start(start);
  ChainFinder finder(w, inserted);
  RunningCosts costs(w.at(start), end - start);
  auto find = [&](size_t pos, int chain, int at_least) -> Match {
    for (uint32_t end = base + static_cast<uint32_t>(pos); inserted < end; ++inserted)
      finder.insert(inserted);
    int limit = static_cast<int>(std::min<size_t>(kMaxMatch, n - pos));
    Match m = finder.longest(base + static_cast<uint32_t>(pos), limit, chain, s.nice,
                             static_cast<uint32_t>(reach_at(pos)), at_least);
    m.len = usable[m.len];
    if (weigh_threes && m.len == kMinMatch) {
      costs.at(pos);
      const int k = low_bit_count(pos);
      const int match = costs.three_byte_match_cost() - kThreeByteAllowance +
                        16 * (code.length[(m.dist - 1) >> k] + k);
      const uint8_t* b = w.at(pos);
      if (match >= costs.literal_cost(b[0]) + costs.literal_cost(b[1]) + costs.literal_cost(b[2]))
        m = Match{};
    }
    return m;
  };
  auto literals = [&](size_t pos, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) costs.literal(w.at(pos)[i]);
    tokens.literals(count);
  };
  size_t pos = start;
  Match here = pos < n ? find(pos, s.chain, 0) : Match{};
  while (pos < n) {
    if (here.len == 0) {
      literals(pos, 1);
      ++pos;
      if (pos < n) here = find(pos, s.chain, 0);
      continue;
    }
    if (s.parse == ParseKind::kLazy && here.len < s.lazy) {
      // A match at one of the next bytes wins when it saves more than the
      // literals it leaves behind cost: four points a byte, less the bits of
      // its distance's high part.
      const int k = low_bit_count(pos);
      auto gain = [&](const Match& m) { return m.len * 4 - code.length[(m.dist - 1) >> k]; };
      bool moved = false;
      for (int ahead = 1; ahead <= kLazyAhead && pos + ahead < n; ++ahead) {
        // Only a match at least as long as this one (one byte ahead) or
        // longer (two ahead) can pass the test below.
        Match next = find(pos + ahead, here.len >= s.good ? s.chain / 4 : s.chain,
                          ahead == 1 ? here.len - 1 : here.len);
        if (next.len >= 4 && gain(next) > gain(here) + (ahead == 1 ? 2 : 5)) {
          literals(pos, static_cast<uint32_t>(ahead));
          pos += ahead;
          here = next;
          moved = true;
          break;
        }
      }
      if (moved) continue;
    }
    costs.match(here.len);
    tokens.match(here.len, here.dist);
    pos += static_cast<size_t>(here.len);
    if (pos < n) here = find(pos, s.chain, 0);
  }
  tokens.finish();
  return tokens;
}


// Bit costs of the symbols under the tree of `counts`; a symbol that the
// tree lacks costs a little more than its longest code.
std::vector<uint32_t> symbol_costs(const Counts& counts);

// The parse of data [start, end) of least cost under `cost` (by symbol):
// dynamic programming over the positions, every length of every improving
// match considered; a match of `nice` bytes or more is taken whole.
Tokens cheapest_parse(const Window& w, const LevelSettings& s, const std::vector<uint32_t>& cost,
                      const LengthSet& usable, const DistanceCode& code, size_t seg_start,
                      size_t seg_end) {
  const size_t n = w.size;
  const uint32_t base = kLeadingBlanks;
  Tokens tokens;
  TreeFinder finder(w);
  for (uint32_t p = history_start(seg_start); p < base + seg_start; ++p)
    finder.insert(p, static_cast<int>(std::min<size_t>(kMaxMatch, base + n - p)), s.chain, s.nice,
                  0, nullptr);

  // Distance costs by k and H.
  std::array<std::array<uint32_t, 64>, 8> distance_cost{};
  for (int k = 0; k < 8; ++k)
    for (int h = 0; h < 64; ++h) distance_cost[k][h] = code.length[h] + static_cast<uint32_t>(k);

  std::vector<uint32_t> total(seg_end - seg_start + 1);
  std::vector<uint8_t> step_len(total.size());
  std::vector<uint16_t> step_dist(total.size());
  std::vector<std::pair<uint32_t, uint32_t>> path;  // (length, distance) backwards
  Match found[kMaxMatch + 1];
  {
    const size_t start = seg_start, end = seg_end;
    const size_t size = end - start;
    std::fill(total.begin(), total.begin() + static_cast<long>(size) + 1, UINT32_MAX);
    total[0] = 0;
    size_t skip_to = start;
    for (size_t i = start; i < end; ++i) {
      const size_t j = i - start;
      const uint32_t here = total[j];
      const uint32_t lit = here + cost[w.at(0)[i]];
      if (lit < total[j + 1]) {
        total[j + 1] = lit;
        step_len[j + 1] = 0;
      }
      const uint32_t p = base + static_cast<uint32_t>(i);
      const int tree_limit = static_cast<int>(std::min<size_t>(kMaxMatch, n - i));
      if (i < skip_to) {
        finder.insert(p, tree_limit, s.chain, s.nice, 0, nullptr);
        continue;
      }
      int count = finder.insert(p, tree_limit, s.chain, s.nice,
                                static_cast<uint32_t>(reach_at(i)), found);
      if (count == 0) continue;
      const int limit = static_cast<int>(std::min<size_t>(kMaxMatch, end - i));
      const int k = low_bit_count(i);
      const auto& dcost = distance_cost[k];
      const uint32_t* length_cost = cost.data() + kMatchBias;
      auto relax = [&](int len, uint32_t d) {
        uint32_t c = here + length_cost[len] + dcost[(d - 1) >> k];
        if (c < total[j + len]) {
          total[j + len] = c;
          step_len[j + len] = static_cast<uint8_t>(len);
          step_dist[j + len] = static_cast<uint16_t>(d);
        }
      };
      int longest = std::min(found[count - 1].len, limit);
      if (longest >= s.nice && usable[longest] >= kMinMatch) {
        relax(usable[longest], found[count - 1].dist);
        skip_to = i + usable[longest];
        continue;
      }
      int from = kMinMatch;
      for (int m = 0; m < count && from <= limit; ++m) {
        const int len = std::min(found[m].len, limit);
        const uint32_t d = found[m].dist;
        const uint32_t at_distance = here + dcost[(d - 1) >> k];
        // Every length up to kEveryLength; beyond it (runs and long
        // repeats, where every position has a long match) every 8th and the
        // match's own, which keeps such data from costing quadratic time.
        for (int l = from; l <= len; l += (l < kEveryLength || l + 8 > len) ? 1 : 8) {
          const uint32_t c = at_distance + length_cost[l];
          if (c < total[j + l] && usable[l] == l) {
            total[j + l] = c;
            step_len[j + l] = static_cast<uint8_t>(l);
            step_dist[j + l] = static_cast<uint16_t>(d);
          }
        }
        from = len + 1;
      }
    }
    // The way back from the block's end, then forward into the parse.
    path.clear();
    for (size_t j = size; j > 0;) {
      int len = step_len[j];
      if (len == 0) {
        path.push_back({0, 0});
        --j;
      } else {
        path.push_back({static_cast<uint32_t>(len), step_dist[j]});
        j -= static_cast<size_t>(len);
      }
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (it->first == 0)
        tokens.literals(1);
      else
        tokens.match(static_cast<int>(it->first), it->second);
    }
  }
  tokens.finish();
  return tokens;
}

// Huffman code lengths for the counts (symbols with a count of 0 get none),
// at most kMaxCodeLength bits: counts are halved until the tree is that flat.
std::vector<int> code_lengths(std::vector<uint64_t> counts) {
  const int size = static_cast<int>(counts.size());
  for (;;) {
    struct Node {
      uint64_t weight;
      int left, right;  // -1 for a leaf
      int symbol;
    };
    std::vector<Node> nodes;
    using Item = std::pair<uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (int s = 0; s < size; ++s)
      if (counts[s]) {
        nodes.push_back({counts[s], -1, -1, s});
        queue.push({counts[s], static_cast<int>(nodes.size()) - 1});
      }
    std::vector<int> lengths(size, 0);
    if (nodes.size() == 1) {
      lengths[nodes[0].symbol] = 1;
      return lengths;
    }
    while (queue.size() > 1) {
      auto a = queue.top();
      queue.pop();
      auto b = queue.top();
      queue.pop();
      nodes.push_back({a.first + b.first, a.second, b.second, -1});
      queue.push({a.first + b.first, static_cast<int>(nodes.size()) - 1});
    }
    int deepest = 0;
    std::vector<std::pair<int, int>> stack = {{queue.top().second, 0}};
    while (!stack.empty()) {
      auto [i, depth] = stack.back();
      stack.pop_back();
      if (nodes[i].left < 0) {
        lengths[nodes[i].symbol] = depth;
        deepest = std::max(deepest, depth);
      } else {
        stack.push_back({nodes[i].left, depth + 1});
        stack.push_back({nodes[i].right, depth + 1});
      }
    }
    if (deepest <= kMaxCodeLength) return lengths;
    for (auto& c : counts)
      if (c) c = (c + 1) / 2;
  }
}


// The code tree of the lengths, as the node table and each symbol's code as
// sent (first bit lowest).
struct CodeTree {
  std::vector<uint32_t> node_values;
  std::vector<uint32_t> code;    // by symbol
  std::vector<int> code_length;  // by symbol, 0 when unused
};

CodeTree build_tree(const std::vector<int>& lengths) {
  CodeTree tree;
  tree.code.assign(kAlphabet, 0);
  tree.code_length = lengths;
  std::vector<int> symbols;
  for (int s = 0; s < kAlphabet; ++s)
    if (lengths[s]) symbols.push_back(s);
  if (symbols.size() == 1) {
    // A lone symbol (the end symbol of an empty file) still needs a root
    // pair: both of its entries are that leaf, and its code is one 0 bit.
    int s = symbols[0];
    tree.node_values = {static_cast<uint32_t>(2 + s), static_cast<uint32_t>(2 + s)};
    tree.code_length[s] = 1;
    return tree;
  }
  // Canonical codes, shortest first, then by symbol; the first bit sent is
  // the codeword's most significant one and selects at the root.
  std::sort(symbols.begin(), symbols.end(), [&](int a, int b) {
    return lengths[a] != lengths[b] ? lengths[a] < lengths[b] : a < b;
  });
  // A trie of the codewords: internal node i has children child[i][0..1],
  // a child >= 0 internal, a child < 0 the leaf of symbol ~child.
  std::vector<std::array<int, 2>> child = {{0, 0}};
  std::vector<std::array<bool, 2>> present = {{false, false}};
  uint64_t next = 0;
  int prev_len = lengths[symbols[0]];
  for (size_t i = 0; i < symbols.size(); ++i) {
    int s = symbols[i];
    int len = lengths[s];
    if (i > 0) next = (next + 1) << (len - prev_len);
    prev_len = len;
    uint32_t sent = 0;
    int node = 0;
    for (int b = len - 1; b >= 0; --b) {
      int bit = static_cast<int>((next >> b) & 1);
      sent |= static_cast<uint32_t>(bit) << (len - 1 - b);
      if (b == 0) {
        child[node][bit] = ~s;
        present[node][bit] = true;
      } else {
        if (!present[node][bit]) {
          child.push_back({0, 0});
          present.push_back({false, false});
          child[node][bit] = static_cast<int>(child.size()) - 1;
          present[node][bit] = true;
        }
        node = child[node][bit];
      }
    }
    tree.code[s] = sent;
  }
  // Pairs in post-order, so that the root pair comes last; pair p holds the
  // entries 2p (bit 0) and 2p + 1 (bit 1).
  const uint32_t n = static_cast<uint32_t>(2 * child.size());
  std::vector<int> pair_of(child.size(), -1);
  std::vector<int> order;
  std::vector<std::pair<int, bool>> stack = {{0, false}};
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    stack.pop_back();
    if (expanded) {
      pair_of[node] = static_cast<int>(order.size());
      order.push_back(node);
      continue;
    }
    stack.push_back({node, true});
    for (int bit = 1; bit >= 0; --bit)
      if (child[node][bit] >= 0) stack.push_back({child[node][bit], false});
  }
  tree.node_values.assign(n, 0);
  for (int node : order) {
    for (int bit = 0; bit < 2; ++bit) {
      int c = child[node][bit];
      tree.node_values[2 * pair_of[node] + bit] =
          c < 0 ? n + static_cast<uint32_t>(~c) : 2u * static_cast<uint32_t>(pair_of[c]);
    }
  }
  return tree;
}


// Keeps as many match lengths as the tree has room for beside the literals
// and the end symbol: the shortest ones always, so that what is left of a
// long match can still be matched, then one by one the length that makes
// the parse's matches cost least when a match of a length not kept is sent
// as the longest kept length and the rest of it (a match taken as 14 bits,
// a literal as 6).
LengthSet limit_lengths(const std::vector<uint64_t>& counts) {
  constexpr int kShortKept = 10;
  constexpr int piece_bits = 14;
  constexpr int lit_bits = 6;
  int literals = 0;
  for (int s = 0; s < 256; ++s) literals += counts[s] ? 1 : 0;
  int budget = kMaxSymbols - 1 - literals - (kShortKept - kMinMatch + 1);
  std::array<bool, kMaxMatch + 1> keep{};
  for (int l = kMinMatch; l <= kShortKept; ++l) keep[l] = true;
  std::vector<int> wanted;
  for (int l = kShortKept + 1; l <= kMaxMatch; ++l)
    if (counts[l + kMatchBias]) wanted.push_back(l);
  if (static_cast<int>(wanted.size()) <= budget) {
    for (int l : wanted) keep[l] = true;
  } else {
    // f[L]: the bits that a match of length L takes under the kept lengths;
    // last[L]: the longest kept length up to L; below[L]: the bits of all
    // matches shorter than L.
    std::array<uint64_t, kMaxMatch + 2> f{}, below{}, trial{};
    std::array<int, kMaxMatch + 1> last{};
    auto rebuild = [&] {
      int kept = 0;
      for (int l = 1; l <= kMaxMatch; ++l) {
        if (keep[l]) kept = l;
        last[l] = kept;
        f[l] = l < kMinMatch ? static_cast<uint64_t>(l * lit_bits)
                             : static_cast<uint64_t>(piece_bits) + (l > kept ? f[l - kept] : 0);
        below[l + 1] = below[l] + (l >= kMinMatch ? counts[l + kMatchBias] * f[l] : 0);
      }
    };
    rebuild();
    for (int round = 0; round < budget; ++round) {
      uint64_t best_cost = UINT64_MAX;
      int best = -1;
      for (int l : wanted) {
        if (keep[l]) continue;
        // The total with l kept as well: lengths below l are unchanged.
        uint64_t total = below[l];
        for (int m = l; m <= kMaxMatch && total < best_cost; ++m) {
          const int kept = std::max(last[m], l);
          trial[m] = piece_bits + (m > kept ? (m - kept >= l ? trial[m - kept] : f[m - kept]) : 0);
          total += counts[m + kMatchBias] * trial[m];
        }
        if (total < best_cost) {
          best_cost = total;
          best = l;
        }
      }
      if (best < 0) break;
      keep[best] = true;
      rebuild();
    }
  }
  LengthSet set{};
  uint8_t last = 0;
  for (int l = 0; l <= kMaxMatch; ++l) {
    if (keep[l]) last = static_cast<uint8_t>(l);
    set[l] = last;
  }
  return set;
}



std::vector<uint32_t> symbol_costs(const Counts& counts) {
  std::vector<int> lengths = code_lengths(counts);
  int longest = *std::max_element(lengths.begin(), lengths.end());
  std::vector<uint32_t> cost(kAlphabet);
  for (int s = 0; s < kAlphabet; ++s)
    cost[s] = static_cast<uint32_t>(lengths[s] ? lengths[s] : longest + 2);
  return cost;
}

// The same parse with only usable lengths: a match of another length becomes
// the longest usable one and the rest of it, at the same distance, or
// literals where no usable length fits.
Tokens with_lengths(const Tokens& tokens, const LengthSet& usable) {
  Tokens out;
  tokens.each([&](uint32_t literals, int len, uint32_t dist) {
    out.literals(literals);
    while (len >= kMinMatch && usable[len] >= kMinMatch) {
      out.match(usable[len], dist);
      len -= usable[len];
    }
    if (len > 0) out.literals(static_cast<uint32_t>(len));
  });
  out.finish();
  return out;
}

// Brings a parse within the symbols a tree can hold; `usable` is narrowed to
// the lengths kept.
void fit_tree(Parse& parse, Counts& counts, LengthSet& usable, const Window& w) {
  while (distinct_symbols(counts) > kMaxSymbols) {
    LengthSet keep = limit_lengths(counts);
    for (int l = 0; l <= kMaxMatch; ++l) usable[l] = std::min(usable[l], keep[l]);
    for (Tokens& t : parse) t = with_lengths(t, usable);
    counts = symbol_counts(parse, w);
  }
}

class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  // `count` bits of `value` (at most 32, no bits above them), the lowest first.
  void put(uint32_t value, int count) {
    acc_ |= uint64_t{value} << fill_;
    fill_ += count;
    if (fill_ >= 32) {
      uint8_t b[4] = {static_cast<uint8_t>(acc_), static_cast<uint8_t>(acc_ >> 8),
                      static_cast<uint8_t>(acc_ >> 16), static_cast<uint8_t>(acc_ >> 24)};
      out_.insert(out_.end(), b, b + 4);
      acc_ >>= 32;
      fill_ -= 32;
    }
  }
  void flush() {
    for (; fill_ > 0; fill_ -= 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
    }
    acc_ = 0;
    fill_ = 0;
  }

 private:
  Bytes& out_;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

// The packed data of a parse: N, W, the node table, the symbols.
Bytes write_entry(const Parse& parse, const Counts& counts, const Window& w,
                  const DistanceCode& distance_code) {
  CodeTree tree = build_tree(code_lengths(counts));
  const uint32_t n = static_cast<uint32_t>(tree.node_values.size());
  uint32_t largest = *std::max_element(tree.node_values.begin(), tree.node_values.end());
  int width = 1;
  while ((largest >> width) != 0) ++width;

  uint64_t bits = 0;
  for (int s = 0; s < kAlphabet; ++s) bits += counts[s] * static_cast<uint64_t>(tree.code_length[s]);
  Bytes out;
  out.reserve(3 + (n * width + bits) / 8 + (counts.size() ? w.size / 4 : 0) + 16);
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(width));
  BitWriter put(out);
  for (uint32_t v : tree.node_values) put.put(v, width);

  const uint8_t* data = w.at(0);
  size_t written = 0;
  each_token(parse, [&](uint32_t literals, int len, uint32_t dist) {
    for (uint32_t i = 0; i < literals; ++i) {
      uint8_t b = data[written + i];
      put.put(tree.code[b], tree.code_length[b]);
    }
    written += literals;
    if (len == 0) return;
    const int symbol = len + kMatchBias;
    put.put(tree.code[symbol], tree.code_length[symbol]);
    int k = low_bit_count(written);
    uint32_t d = dist - 1u;
    uint32_t high = d >> k;
    if (high > 63) throw std::logic_error("method 11: distance beyond the k rule");
    put.put(distance_code.value[high], distance_code.length[high]);
    put.put(d & ((1u << k) - 1u), k);
    written += static_cast<size_t>(len);
  });
  put.put(tree.code[kEndSymbol], tree.code_length[kEndSymbol]);
  put.flush();
  return out;
}

const LevelSettings& settings_of(int level) {
  if (!method11_level_valid(level))
    throw std::invalid_argument("method 11 has no level " + std::to_string(level));
  return kLevels[level];
}

}  // namespace

const char kMethod11Levels[] =
    "Method 11 levels (--level, 6 when not given). Packing the bench corpus (8 MiB\n"
    "of documentation text and 8 MiB of programs), checked by expansion, on one\n"
    "core and on all 15 cores of the machine measured; the output is the same:\n"
    "  level  parse                              MiB/s 1 core  all cores  size\n"
    "    1    greedy, chains of 4                    45       125    36.25%\n"
    "    2    greedy, chains of 8                    44       111    35.67%\n"
    "    3    greedy, chains of 32                   42       127    35.27%\n"
    "    4    lazy, chains of 16                     41       119    35.14%\n"
    "    5    lazy, chains of 32                     33       122    34.53%\n"
    "    6    lazy, chains of 256                    23        91    34.31%\n"
    "    7    lazy, chains of 1024                   16        69    34.29%\n"
    "    8    least cost, 1 pass                    9.6        55    34.08%\n"
    "    9    least cost, 2 passes                  4.5        30    33.70%\n"
    "   12    least cost, 4 passes, deep search     2.7        19    33.68%\n"
    "(gzip -6 and -9 on the same data: 22 and 7.7 MiB/s, 30.9% and 30.7%, with a\n"
    "32 KiB window; method 11 has 8 KiB.)\n";

bool method11_level_valid(int level) {
  return (level >= 1 && level <= 9) || level == kMethod11HighestLevel;
}

Bytes encode_method11(const Bytes& data, int level, CoreBudget* cores) {
  static const DistanceCode distance_code = make_distance_code();
  const LevelSettings& s = settings_of(level);
  const Window w(data);
  const size_t segments = std::max<size_t>(1, (w.size + kSegment - 1) / kSegment);
  auto segment_end = [&](size_t i) { return std::min(w.size, (i + 1) * kSegment); };

  // One parse with every length; when it needs more symbols than a tree
  // holds, fit_tree keeps the lengths that serve it best and splits the
  // matches of the others.
  LengthSet usable = all_lengths();
  Parse parse(segments);
  const bool model = s.parse == ParseKind::kCheapest;
  const LevelSettings& first = model ? kLevels[kModelLevel] : s;
  parallel_for(segments, cores, [&](size_t i) {
    parse[i] = chain_parse(w, first, distance_code, usable, i * kSegment, segment_end(i), !model);
  });
  Counts counts = symbol_counts(parse, w);
  fit_tree(parse, counts, usable, w);
  Bytes best = write_entry(parse, counts, w, distance_code);

  // Parses of least cost under the code of the parse before, as long as
  // they give a smaller entry.
  for (int pass = 0; pass < s.passes; ++pass) {
    const std::vector<uint32_t> cost = symbol_costs(counts);
    Parse next(segments);
    parallel_for(segments, cores, [&](size_t i) {
      next[i] = cheapest_parse(w, s, cost, usable, distance_code, i * kSegment, segment_end(i));
    });
    Counts next_counts = symbol_counts(next, w);
    fit_tree(next, next_counts, usable, w);
    Bytes packed = write_entry(next, next_counts, w, distance_code);
    if (packed.size() >= best.size()) break;
    best = std::move(packed);
    counts = std::move(next_counts);
  }
  return best;
}
