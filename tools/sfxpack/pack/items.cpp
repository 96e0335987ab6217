#include "items.h"

#include <set>

Bytes item_record_bytes(const ItemRecord& item) {
  Bytes out(item_record_size(item));
  const uint32_t n = write_item_record(item, out.data(), static_cast<uint32_t>(out.size()));
  out.resize(n);
  return out;
}

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// a * b modulo the CRC polynomial, bit 31 standing for x^0 (reflected).
uint32_t multiply(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return p;
}

// x^(8 * length) modulo the polynomial: squares of x^8 picked by the bits of
// length.
uint32_t x_to_the_bytes(uint64_t length) {
  uint32_t power = 1u << 23;  // x^8
  uint32_t p = 1u << 31;      // x^0
  while (length != 0) {
    if (length & 1) p = multiply(power, p);
    power = multiply(power, power);
    length >>= 1;
  }
  return p;
}

}  // namespace

uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t length2) {
  return multiply(x_to_the_bytes(length2), crc1) ^ crc2;
}

void keep_links_inside(InputScan& scan) {
  // A link's path inside its tree: its item path without the tree's name.
  const auto inside = [](const std::string& item_path) {
    const size_t slash = item_path.find('/');
    return slash == std::string::npos ? std::string() : item_path.substr(slash + 1);
  };
  const auto root = [](const std::string& item_path) { return item_path.substr(0, item_path.find('/')); };
  std::set<std::string> links;  // item paths
  for (const TreeNode& l : scan.links) links.insert(l.item_path);
  std::vector<TreeNode> kept;
  for (TreeNode& l : scan.links) {
    const std::string tree = root(l.item_path), path = inside(l.item_path);
    const auto is_link = [&](const char* p, uint16_t n) {
      return links.count(tree + "/" + std::string(p, n)) != 0;
    };
    std::string why;
    if (path.size() > kItemPathLimit) {
      // Its path is refused with the other paths that are too long.
    } else if (l.target.empty() || l.target.size() > kItemPathLimit) {
      why = "its target is not 1 to " + std::to_string(kItemPathLimit) + " bytes long";
    } else {
      std::string scratch(path.size() + l.target.size() + 1, '\0');
      if (!link_target_is_safe(reinterpret_cast<const uint8_t*>(path.data()),
                               static_cast<uint16_t>(path.size()),
                               reinterpret_cast<const uint8_t*>(l.target.data()),
                               static_cast<uint16_t>(l.target.size()), scratch.data(), is_link))
        why = "a symbolic link to " + display_path(l.target) +
              ", which leaves the tree or passes through another link";
    }
    if (why.empty())
      kept.push_back(std::move(l));
    else
      scan.notes.push_back("skipped " + display_path(l.path) + ": " + why);
  }
  scan.links = std::move(kept);
}
