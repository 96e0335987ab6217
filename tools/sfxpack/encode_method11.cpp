// Method 11 packing: LZ77 over an 8192-byte window (hash chains, lazy
// matching), one code tree for literals, match lengths and the end symbol,
// and the fixed distance code.
//
// Packed data: N (16 bits, low byte first), W (one byte), N node values of
// W bits, then the symbols; from the node values on one bit stream, each
// byte filled from bit 0 up, each field least significant bit first.
#include <algorithm>
#include <array>
#include <cstdint>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "encoders.h"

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

// Match finder settings, those of a thorough compressor.
constexpr int kMaxChain = 4096;       // candidates tried per position
constexpr int kGoodLength = 32;       // a quarter of the chain once this long
constexpr int kNiceLength = kMaxMatch;
constexpr size_t kFarForLength3 = 2048;  // a 3-byte match further back costs more than it saves

constexpr int kCostPasses = 3;    // parses of least cost after the lazy one
constexpr int kCostChain = 1024;  // candidates per position in those parses

constexpr int kHashBits = 15;
constexpr uint32_t kHashSize = 1u << kHashBits;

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

// A literal (distance 0) or a match.
struct Token {
  uint16_t symbol;
  uint16_t distance;
};

class MatchFinder {
 public:
  explicit MatchFinder(const Bytes& data) : buf_(kLeadingBlanks, kBlank) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    head_.assign(kHashSize, -1);
    prev_.assign(buf_.size(), -1);
  }

  // Makes every position before data offset `pos` (and the blanks) a candidate.
  void insert_up_to(size_t pos) {
    size_t end = std::min(kLeadingBlanks + pos, buf_.size() >= 2 ? buf_.size() - 2 : 0);
    for (; inserted_ < end; ++inserted_) {
      uint32_t h = hash(inserted_);
      prev_[inserted_] = head_[h];
      head_[h] = static_cast<int32_t>(inserted_);
    }
  }

  // The longest match at data offset `pos` (at most `limit` bytes, within
  // the distance that the output position allows); the nearest one of that
  // length. `chain` bounds the candidates tried.
  std::pair<int, size_t> longest(size_t pos, int limit, int chain) const {
    std::pair<int, size_t> found{0, 0};
    each_longer(pos, limit, chain, [&](int len, size_t d) {
      found = {len, d};
      return len >= kNiceLength;
    });
    return found;
  }

  // Every length that a nearer candidate does not reach: (length, distance)
  // pairs with growing lengths and distances, the nearest for each length.
  void improving(size_t pos, int limit, int chain, std::vector<std::pair<int, size_t>>& out) const {
    out.clear();
    each_longer(pos, limit, chain, [&](int len, size_t d) {
      out.push_back({len, d});
      return false;
    });
  }

 private:
  // Walks the candidates from the nearest on and calls found(length,
  // distance) for each match of at least kMinMatch bytes that is longer than
  // every nearer one, until it returns true or a match reaches `limit`.
  template <class Found>
  void each_longer(size_t pos, int limit, int chain, Found found) const {
    size_t p = kLeadingBlanks + pos;
    if (limit < kMinMatch || p + kMinMatch > buf_.size()) return;
    size_t reach = std::min(max_distance(pos), kWindow);
    int best = kMinMatch - 1;
    const uint8_t* cur = buf_.data() + p;
    for (int32_t c = head_[hash(p)]; c >= 0 && chain-- > 0; c = prev_[c]) {
      size_t d = p - static_cast<size_t>(c);
      if (d > reach) break;
      const uint8_t* cand = buf_.data() + c;
      if (cand[best] != cur[best] || cand[0] != cur[0] || cand[1] != cur[1]) continue;
      int len = 0;
      while (len < limit && cand[len] == cur[len]) ++len;
      if (len > best) {
        best = len;
        if (found(len, d) || len >= limit) return;
      }
    }
  }

  uint32_t hash(size_t p) const {
    uint32_t v = (uint32_t{buf_[p]} << 16) | (uint32_t{buf_[p + 1]} << 8) | buf_[p + 2];
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  Bytes buf_;
  std::vector<int32_t> head_;
  std::vector<int32_t> prev_;
  size_t inserted_ = 0;
};

// Lengths a parse may use: usable[L] is the largest allowed length <= L, or 0.
using LengthSet = std::array<uint8_t, kMaxMatch + 1>;

LengthSet all_lengths() {
  LengthSet set{};
  for (int l = kMinMatch; l <= kMaxMatch; ++l) set[l] = static_cast<uint8_t>(l);
  return set;
}

// LZ77 parse with lazy matching: a match is taken only when the match at the
// next byte is not longer.
std::vector<Token> parse(const Bytes& data, const LengthSet& usable) {
  std::vector<Token> tokens;
  MatchFinder finder(data);
  const size_t n = data.size();
  auto find = [&](size_t pos, int chain) -> std::pair<int, size_t> {
    finder.insert_up_to(pos);
    int limit = static_cast<int>(std::min<size_t>(kMaxMatch, n - pos));
    auto [len, dist] = finder.longest(pos, limit, chain);
    len = usable[len];
    if (len < kMinMatch || (len == kMinMatch && dist > kFarForLength3)) return {0, 0};
    return {len, dist};
  };
  size_t pos = 0;
  std::pair<int, size_t> here = pos < n ? find(0, kMaxChain) : std::pair<int, size_t>{0, 0};
  while (pos < n) {
    if (here.first == 0) {
      tokens.push_back({data[pos], 0});
      ++pos;
      if (pos < n) here = find(pos, kMaxChain);
      continue;
    }
    if (here.first < kNiceLength && pos + 1 < n) {
      auto next = find(pos + 1, here.first >= kGoodLength ? kMaxChain / 4 : kMaxChain);
      if (next.first > here.first) {
        tokens.push_back({data[pos], 0});
        ++pos;
        here = next;
        continue;
      }
    }
    tokens.push_back({static_cast<uint16_t>(here.first + kMatchBias),
                      static_cast<uint16_t>(here.second)});
    pos += static_cast<size_t>(here.first);
    if (pos < n) here = find(pos, kMaxChain);
  }
  return tokens;
}

// Bit costs of the symbols under a tree built from `counts`; a symbol that
// the tree lacks costs a little more than its longest code.
struct Costs {
  std::vector<uint32_t> symbol;
};

// The parse of least cost under `costs` (dynamic programming over the
// positions, every length of every improving match considered); a match of
// kTakeWhole bytes or more is taken whole, to keep long runs fast.
std::vector<Token> cheapest_parse(const Bytes& data, const LengthSet& usable, const Costs& costs,
                                  const DistanceCode& code) {
  constexpr int kTakeWhole = 128;
  const size_t n = data.size();
  std::vector<uint32_t> cost(n + 1, UINT32_MAX);
  std::vector<uint8_t> step_len(n + 1, 0);    // 0: a literal reached it
  std::vector<uint16_t> step_dist(n + 1, 0);
  cost[0] = 0;
  MatchFinder finder(data);
  std::vector<std::pair<int, size_t>> found;
  size_t skip_to = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t here = cost[i];
    uint32_t lit = here + costs.symbol[data[i]];
    if (lit < cost[i + 1]) {
      cost[i + 1] = lit;
      step_len[i + 1] = 0;
    }
    if (i < skip_to) continue;
    finder.insert_up_to(i);
    int limit = static_cast<int>(std::min<size_t>(kMaxMatch, n - i));
    finder.improving(i, limit, kCostChain, found);
    if (found.empty()) continue;
    int k = low_bit_count(i);
    auto distance_cost = [&](size_t d) {
      uint32_t high = static_cast<uint32_t>((d - 1) >> k);
      return static_cast<uint32_t>(code.length[high]) + static_cast<uint32_t>(k);
    };
    auto relax = [&](int len, size_t d) {
      uint32_t c = here + costs.symbol[len + kMatchBias] + distance_cost(d);
      if (c < cost[i + len]) {
        cost[i + len] = c;
        step_len[i + len] = static_cast<uint8_t>(len);
        step_dist[i + len] = static_cast<uint16_t>(d);
      }
    };
    int longest = found.back().first;
    if (usable[longest] >= kTakeWhole) {
      relax(usable[longest], found.back().second);
      skip_to = i + usable[longest];
      continue;
    }
    int from = kMinMatch;
    for (auto [len, d] : found) {
      for (int l = from; l <= len; ++l)
        if (usable[l] == l) relax(l, d);
      from = len + 1;
    }
  }
  std::vector<Token> tokens;
  for (size_t i = n; i > 0;) {
    int len = step_len[i];
    if (len == 0) {
      tokens.push_back({data[i - 1], 0});
      --i;
    } else {
      tokens.push_back({static_cast<uint16_t>(len + kMatchBias), step_dist[i]});
      i -= static_cast<size_t>(len);
    }
  }
  std::reverse(tokens.begin(), tokens.end());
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

class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  // `count` bits of `value` (at most 32), the lowest first.
  void put(uint64_t value, int count) {
    acc_ |= (value & ((uint64_t{1} << count) - 1)) << fill_;
    fill_ += count;
    while (fill_ >= 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  void flush() {
    if (fill_ > 0) out_.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    fill_ = 0;
  }

 private:
  Bytes& out_;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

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

std::vector<uint64_t> symbol_counts(const std::vector<Token>& tokens) {
  std::vector<uint64_t> counts(kAlphabet, 0);
  for (const Token& t : tokens) ++counts[t.symbol];
  counts[kEndSymbol] = 1;
  return counts;
}

// Keeps the match lengths that cover the most bytes, as many as the tree
// has room for beside the literals and the end symbol.
LengthSet limit_lengths(const std::vector<uint64_t>& counts) {
  int literals = 0;
  for (int s = 0; s < 256; ++s) literals += counts[s] ? 1 : 0;
  int budget = kMaxSymbols - 1 - literals;
  std::vector<std::pair<uint64_t, int>> used;
  for (int l = kMinMatch; l <= kMaxMatch; ++l)
    if (counts[l + kMatchBias]) used.push_back({counts[l + kMatchBias] * l, l});
  std::sort(used.begin(), used.end(), std::greater<>());
  if (static_cast<int>(used.size()) > budget) used.resize(budget);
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

}  // namespace

namespace {

int distinct_symbols(const std::vector<uint64_t>& counts) {
  int distinct = 0;
  for (uint64_t c : counts) distinct += c ? 1 : 0;
  return distinct;
}

Costs costs_of(const std::vector<uint64_t>& counts) {
  std::vector<int> lengths = code_lengths(counts);
  int longest = *std::max_element(lengths.begin(), lengths.end());
  Costs c;
  c.symbol.resize(kAlphabet);
  for (int s = 0; s < kAlphabet; ++s)
    c.symbol[s] = static_cast<uint32_t>(lengths[s] ? lengths[s] : longest + 2);
  return c;
}

// The packed data of a parse: N, W, the node table, the symbols.
Bytes write_entry(const std::vector<Token>& tokens, const std::vector<uint64_t>& counts,
                  const DistanceCode& distance_code) {
  CodeTree tree = build_tree(code_lengths(counts));
  const uint32_t n = static_cast<uint32_t>(tree.node_values.size());
  uint32_t largest = *std::max_element(tree.node_values.begin(), tree.node_values.end());
  int width = 1;
  while ((largest >> width) != 0) ++width;

  Bytes out;
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(width));
  BitWriter bits(out);
  for (uint32_t v : tree.node_values) bits.put(v, width);

  size_t written = 0;
  for (const Token& t : tokens) {
    bits.put(tree.code[t.symbol], tree.code_length[t.symbol]);
    if (t.distance == 0) {
      ++written;
      continue;
    }
    int k = low_bit_count(written);
    uint32_t d = t.distance - 1u;
    uint32_t high = d >> k;
    if (high > 63) throw std::logic_error("method 11: distance beyond the k rule");
    bits.put(distance_code.value[high], distance_code.length[high]);
    bits.put(d & ((1u << k) - 1u), k);
    written += static_cast<size_t>(t.symbol - kMatchBias);
  }
  bits.put(tree.code[kEndSymbol], tree.code_length[kEndSymbol]);
  bits.flush();
  return out;
}

}  // namespace

Bytes encode_method11(const Bytes& data) {
  static const DistanceCode distance_code = make_distance_code();

  // A parse with lazy matching first; when it needs more symbols than a
  // tree can hold, the lengths it may use are limited and it parses again.
  LengthSet usable = all_lengths();
  std::vector<Token> tokens;
  std::vector<uint64_t> counts;
  for (;;) {
    tokens = parse(data, usable);
    counts = symbol_counts(tokens);
    if (distinct_symbols(counts) <= kMaxSymbols) break;
    usable = limit_lengths(counts);
  }
  Bytes best = write_entry(tokens, counts, distance_code);

  // Then parses of least cost under the tree of the parse before, as long
  // as they give a smaller entry.
  for (int pass = 0; pass < kCostPasses; ++pass) {
    Costs costs = costs_of(counts);
    std::vector<Token> next = cheapest_parse(data, usable, costs, distance_code);
    std::vector<uint64_t> next_counts = symbol_counts(next);
    while (distinct_symbols(next_counts) > kMaxSymbols) {
      usable = limit_lengths(next_counts);
      next = cheapest_parse(data, usable, costs, distance_code);
      next_counts = symbol_counts(next);
    }
    Bytes packed = write_entry(next, next_counts, distance_code);
    if (packed.size() >= best.size()) break;
    best = std::move(packed);
    counts = std::move(next_counts);
  }
  return best;
}
