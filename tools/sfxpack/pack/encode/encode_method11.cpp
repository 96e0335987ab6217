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

// Hash chains: the most recent position of each 3-byte hash and, for every
// position, the one before it with the same hash.
class ChainFinder {
 public:
  explicit ChainFinder(const Window& w) : base_(w.buf.data()), head_(1u << kHashBits, -1),
                                          prev_(kRingSize, -1) {}

  // Makes buffer position p a candidate for later positions.
  void insert(uint32_t p) {
    uint32_t h = hash(p);
    prev_[p & kRingMask] = head_[h];
    head_[h] = static_cast<int32_t>(p);
  }

  // The longest match at buffer position p longer than `at_least` bytes (at
  // most `limit`, at most `reach` back), the nearest of its length; 0 when
  // none. Positions before p must have been inserted.
  Match longest(uint32_t p, int limit, int chain, int nice, uint32_t reach, int at_least) const {
    Match found;
    int best = std::max(at_least, kMinMatch - 1);
    if (limit <= best) return found;
    const uint8_t* cur = base_ + p;
    for (int32_t c = head_[hash(p)]; c >= 0 && chain-- > 0; c = prev_[c & kRingMask]) {
      uint32_t d = p - static_cast<uint32_t>(c);
      if (d > reach) break;
      const uint8_t* cand = base_ + c;
      if (cand[best] != cur[best] || std::memcmp(cand, cur, 3) != 0) continue;
      int len = match_length(cand, cur, limit);
      if (len > best) {
        best = len;
        found = {len, d};
        if (len >= nice || len >= limit) break;
      }
    }
    return found;
  }

 private:
  uint32_t hash(uint32_t p) const { return hash3(base_ + p); }

  const uint8_t* base_;
  std::vector<int32_t> head_;
  std::vector<int32_t> prev_;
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

// Greedy or lazy parse of data [start, end) over hash chains, with matches
// cut to the usable lengths.
Tokens chain_parse(const Window& w, const LevelSettings& s, const DistanceCode& code,
                   const LengthSet& usable, size_t start, size_t end) {
  Tokens tokens;
  ChainFinder finder(w);
  const size_t n = end;
  const uint32_t base = kLeadingBlanks;
  uint32_t inserted = history_start(start);
  auto find = [&](size_t pos, int chain, int at_least) -> Match {
    for (uint32_t end = base + static_cast<uint32_t>(pos); inserted < end; ++inserted)
      finder.insert(inserted);
    int limit = static_cast<int>(std::min<size_t>(kMaxMatch, n - pos));
    Match m = finder.longest(base + static_cast<uint32_t>(pos), limit, chain, s.nice,
                             static_cast<uint32_t>(reach_at(pos)), at_least);
    m.len = usable[m.len];
    return m;
  };
  size_t pos = start;
  Match here = pos < n ? find(pos, s.chain, 0) : Match{};
  while (pos < n) {
    if (here.len == 0) {
      tokens.literals(1);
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
        Match next = find(pos + ahead, here.len >= s.good ? s.chain / 4 : s.chain, 0);
        if (next.len >= 4 && gain(next) > gain(here) + (ahead == 1 ? 2 : 5)) {
          tokens.literals(static_cast<uint32_t>(ahead));
          pos += ahead;
          here = next;
          moved = true;
          break;
        }
      }
      if (moved) continue;
    }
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


// Keeps the match lengths that cover the most bytes, as many as the tree
// has room for beside the literals and the end symbol; the shortest ones
// always, so that what is left of a long match can still be matched.
LengthSet limit_lengths(const std::vector<uint64_t>& counts) {
  constexpr int kShortKept = 10;
  int literals = 0;
  for (int s = 0; s < 256; ++s) literals += counts[s] ? 1 : 0;
  int budget = kMaxSymbols - 1 - literals - (kShortKept - kMinMatch + 1);
  std::vector<std::pair<uint64_t, int>> used;
  for (int l = kShortKept + 1; l <= kMaxMatch; ++l)
    if (counts[l + kMatchBias]) used.push_back({counts[l + kMatchBias] * l, l});
  std::sort(used.begin(), used.end(), std::greater<>());
  if (static_cast<int>(used.size()) > budget) used.resize(budget);
  for (int l = kMinMatch; l <= kShortKept; ++l) used.push_back({0, l});
  LengthSet set{};
  std::vector<bool> keep(kMaxMatch + 1, false);
  for (auto& u : used) keep[u.second] = true;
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
    "    1    greedy, chains of 4                    41       129    36.93%\n"
    "    2    greedy, chains of 8                    38       127    36.07%\n"
    "    3    greedy, chains of 32                   33       125    35.39%\n"
    "    4    lazy, chains of 16                     33       120    35.30%\n"
    "    5    lazy, chains of 32                     21       104    34.67%\n"
    "    6    lazy, chains of 256                    13        68    34.34%\n"
    "    7    lazy, chains of 1024                  8.0        49    34.30%\n"
    "    8    least cost, 1 pass                    7.9        55    34.08%\n"
    "    9    least cost, 2 passes                  3.9        24    33.71%\n"
    "   12    least cost, 4 passes, deep search     2.1        18    33.69%\n"
    "(gzip -6 and -9 on the same data: 24 and 8.3 MiB/s, 30.9% and 30.7%, with a\n"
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

  LengthSet usable = all_lengths();
  Parse parse(segments);
  const LevelSettings& first = s.parse == ParseKind::kCheapest ? kLevels[kModelLevel] : s;
  auto chain_parses = [&] {
    parallel_for(segments, cores, [&](size_t i) {
      parse[i] = chain_parse(w, first, distance_code, usable, i * kSegment, segment_end(i));
    });
  };
  chain_parses();
  Counts counts = symbol_counts(parse, w);
  if (distinct_symbols(counts) > kMaxSymbols) {
    // More symbols than a tree holds: parse again with the lengths that
    // cover the most bytes.
    usable = limit_lengths(counts);
    chain_parses();
    counts = symbol_counts(parse, w);
  }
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
