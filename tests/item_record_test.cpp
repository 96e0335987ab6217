// Item records: the parser's verdict on sound, damaged and hostile records,
// the path rules, the link-target walk, and the CRC-32 of joined files.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "format/crc32.h"
#include "format/item_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an item record's data: the fixed part, then fields.
struct Item {
  Bytes b;
  // The fixed part is 5 bytes: the entry index, lowest byte first, then the kind. Index 70000
  // (11170h) becomes 70 11 01 00.
  Item(uint32_t index, uint8_t kind) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(index >> (8 * i)));
    b.push_back(kind);
  }
  // A field is its tag, a 16-bit length with the low byte first, and the value, so 3 bytes more
  // than the value. Nothing is checked, which lets the tests build repeated, short and unknown
  // fields.
  Item& field(uint8_t tag, const Bytes& value) {
    b.push_back(tag);
    b.push_back(static_cast<uint8_t>(value.size()));
    b.push_back(static_cast<uint8_t>(value.size() >> 8));
    b.insert(b.end(), value.begin(), value.end());
    return *this;
  }
  Item& text(uint8_t tag, const std::string& s) { return field(tag, Bytes(s.begin(), s.end())); }
  // The entry header's name field: the name and NULs to 13 bytes.
  Item& name(const std::string& s) {
    // resize pads with NULs and would also cut a longer name, so the field is 13 bytes whatever
    // the name.
    Bytes field13(s.begin(), s.end());
    field13.resize(kItemEntryNameSize, 0);
    return field(kTagEntryName, field13);
  }
  Item& u32(uint8_t tag, uint32_t v) {
    Bytes x;
    for (int i = 0; i < 4; ++i) x.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return field(tag, x);
  }
  Item& mtime(int64_t s, uint32_t ns) {
    Bytes x;
    // The cast to unsigned comes before the shift so that times before 1970 go out in two's
    // complement: -86400 becomes 80 AE FE FF FF FF FF FF.
    for (int i = 0; i < 8; ++i) x.push_back(static_cast<uint8_t>(static_cast<uint64_t>(s) >> (8 * i)));
    for (int i = 0; i < 4; ++i) x.push_back(static_cast<uint8_t>(ns >> (8 * i)));
    return field(kTagMtime, x);
  }
};

// The record's path, link target and entry name are pointers, not strings. A caller that passes
// `out` must keep the Item alive while it reads them; a temporary Item will do only where the
// verdict alone counts.
ItemParse parse(const Item& it, ItemRecord* out = nullptr) {
  ItemRecord r;
  const ItemParse p = parse_item_record(it.b.data(), static_cast<uint32_t>(it.b.size()), &r);
  if (out != nullptr) *out = r;
  return p;
}

std::string str(const uint8_t* p, uint16_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(ItemRecord, SoundItemsGiveTheirFields) {
  ItemRecord r;
  Item file(3, kItemFile);
  // A time one day before 1970 together with the largest nanoseconds accepted.
  file.text(kTagPath, "app/bin/run.sh").u32(kTagMode, 0755).mtime(-86400, 999999999).name("RUN.SH");
  file.field(200, {1, 2, 3});  // a tag of a later version is skipped
  // Placed behind the unknown tag on purpose: it is found only if the parser steps over that field
  // by its length.
  file.u32(kTagCrc32, 0xCBF43926u);
  ASSERT_EQ(parse(file, &r), kItemSound);
  EXPECT_EQ(r.entry_index, 3u);
  EXPECT_EQ(str(r.path, r.path_length), "app/bin/run.sh");
  EXPECT_EQ(r.mode, 0755u);
  EXPECT_EQ(r.mtime_seconds, -86400);
  EXPECT_EQ(r.mtime_nanoseconds, 999999999u);
  EXPECT_EQ(str(r.entry_name, kItemEntryNameSize), std::string("RUN.SH\0\0\0\0\0\0\0", 13));
  EXPECT_TRUE(r.has_crc32);
  EXPECT_EQ(r.crc32, 0xCBF43926u);

  Item link(0, kItemSymlink);
  // Read from app/lib, the target climbs one level and lands on app/lib2/libx.so.1, inside the
  // tree. Unlike a path, a target may hold "." and ".." components.
  link.text(kTagPath, "app/lib/libx.so").text(kTagLinkTarget, "../lib2/./libx.so.1");
  ASSERT_EQ(parse(link, &r), kItemSound);
  EXPECT_EQ(str(r.link_target, r.link_target_length), "../lib2/./libx.so.1");

  Item piece(4, kItemPiece);
  // A piece needs only its entry name; it carries no path.
  piece.name("BIG~2");
  EXPECT_EQ(parse(piece), kItemSound);
  EXPECT_EQ(parse(Item(0, kItemDirectory).text(kTagPath, "empty").u32(kTagMode, 0700)), kItemSound);
}

TEST(ItemRecord, DamagedAndHostileItemsAreRefused) {
  struct Case {
    const char* what;
    Item item;
    ItemParse expected;
  };
  // A sound file item but for the path under test, so a refusal can only come from that path. The
  // return type is a plain Item, so the chained temporary is copied before it dies.
  const auto file = [](const std::string& path) {
    return Item(1, kItemFile).text(kTagPath, path).name("A");
  };
  // Each item breaks one rule, and the verdict says which. The limits lie right beside accepted
  // values: a path of 4096 bytes is refused while 4095 pass, and 1000000000 nanoseconds while
  // 999999999 pass. The index has to suit the kind: a file needs an entry, so 0 is refused, and a
  // directory has none, so 2 is refused. The link a/l to ../../x starts in a, reaches the top with
  // the first ".." and leaves the tree with the second.
  std::vector<Case> cases = {
      {"absolute path", file("/etc/passwd"), kItemBadPath},
      {"dot-dot", file("a/../../x"), kItemBadPath},
      {"dot component", file("a/./x"), kItemBadPath},
      {"empty component", file("a//x"), kItemBadPath},
      {"trailing slash", file("a/"), kItemBadPath},
      {"NUL in path", file(std::string("a\0b", 3)), kItemBadPath},
      {"path too long", file(std::string(4096, 'x')), kItemBadPath},
      {"empty path", file(""), kItemBadPath},
      {"no path", Item(1, kItemFile).name("A"), kItemMissingField},
      {"no entry name", Item(1, kItemFile).text(kTagPath, "a"), kItemMissingField},
      {"link without target", Item(0, kItemSymlink).text(kTagPath, "l"), kItemMissingField},
      {"link leaving the tree", Item(0, kItemSymlink).text(kTagPath, "a/l").text(kTagLinkTarget, "../../x"),
       kItemBadPath},
      {"absolute link", Item(0, kItemSymlink).text(kTagPath, "l").text(kTagLinkTarget, "/etc"), kItemBadPath},
      {"kind 4", Item(1, 4), kItemBadKind},
      {"directory with an entry", Item(2, kItemDirectory).text(kTagPath, "d"), kItemBadKind},
      {"file without an entry", Item(0, kItemFile).text(kTagPath, "f").name("F"), kItemBadKind},
      {"mode on a link", Item(0, kItemSymlink).text(kTagPath, "l").text(kTagLinkTarget, "x").u32(kTagMode, 0777),
       kItemBadField},
      {"path twice", file("a").text(kTagPath, "b"), kItemBadField},
      {"short mode", file("a").field(kTagMode, {1, 2}), kItemBadField},
      {"entry name without its padding", Item(1, kItemFile).text(kTagPath, "a").text(kTagEntryName, "A"),
       kItemBadField},
      {"nanoseconds past a second", file("a").mtime(0, 1000000000u), kItemBadField},
      {"fixed part cut", Item(1, kItemFile), kItemMissingField},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.item), c.expected) << c.what;

  // A record cut inside a field is truncated; cut between fields it lacks
  // what follows (sound only once the required fields are in). The parser
  // never reads past the length it is given (the sanitizer build checks).
  Item sound = file("dir/name.txt").u32(kTagMode, 0644).mtime(1, 2);
  // The ends of the fixed part and of the first three fields, each 3 bytes of tag and length plus
  // its value: 5, then 20 after the 12-byte path, 36 after the name and 43 after the mode. The end
  // of the mtime, 58, is the whole record, which the loop does not reach. A change to the fields
  // of `sound` must be followed here.
  const std::set<size_t> boundaries = {5, 5 + 3 + 12, 5 + 3 + 12 + 3 + 13, 5 + 3 + 12 + 3 + 13 + 3 + 4};
  for (size_t n = 0; n < sound.b.size(); ++n) {
    ItemRecord r;
    // A copy of exactly n bytes, so that a read past n leaves the allocation, where the sanitizer
    // can see it; in the full buffer it would go unnoticed.
    std::vector<uint8_t> cut(sound.b.begin(), sound.b.begin() + static_cast<long>(n));
    const ItemParse p = parse_item_record(cut.data(), static_cast<uint32_t>(n), &r);
    // From 36 on, path and name are both in, so cuts at 36 and 43 are sound. Cuts at 5 and 20 lack
    // a required field, and all others, 0 to 4 included, fall inside something.
    if (n >= 5 + 3 + 12 + 3 + 13 && boundaries.count(n) != 0) {
      EXPECT_EQ(p, kItemSound) << n;
    } else if (boundaries.count(n) != 0) {
      EXPECT_EQ(p, kItemMissingField) << n;
    } else {
      EXPECT_EQ(p, kItemTruncated) << n;
    }
  }
}

TEST(ItemRecord, LinkTargetsPassThroughNoOtherLink) {
  // The archive's links: y -> . and sub/z -> ..
  const std::set<std::string> links = {"y", "sub/z"};
  // The callback gets a pointer and a length, so the string is made from both rather than up to a
  // NUL.
  const auto is_link = [&](const char* p, uint16_t n) { return links.count(std::string(p, n)) != 0; };
  struct Case {
    const char* link;
    const char* target;
    bool safe;
  };
  // The depth counts from the directory that holds the link. For a/b/l that is 2, so two ".."
  // reach the top and a third leaves the tree; for l it is 0, so a single ".." is already too
  // much. A link may be the target's last component but not one on the way: sub/z is refused in
  // sub/z/x and accepted in sub/./z.
  const Case cases[] = {
      {"up", "y/..", false},         // y is a link: the system would climb from where it points
      {"up", "y", true},             // naming a link as the last component is fine
      {"a/b/l", "../../c", true},    // back to the top, not above it
      {"a/b/l", "../../../c", false},
      {"l", "sub/z/x", false},
      {"l", "sub/./z", true},
      {"l", "sub//w/", true},
      {"l", "..", false},
      {"d/l", "..", true},
  };
  char scratch[64];
  for (const Case& c : cases) {
    const std::string l = c.link, t = c.target;
    EXPECT_EQ(link_target_is_safe(reinterpret_cast<const uint8_t*>(l.data()), static_cast<uint16_t>(l.size()),
                                  reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint16_t>(t.size()),
                                  scratch, is_link),
              c.safe)
        << c.link << " -> " << c.target;
  }
}

TEST(ItemRecord, WrittenRecordsParseBackFieldForField) {
  // 2000 + 1 + 2094 bytes, the longest path that a record may carry.
  const std::string long_path = std::string(2000, 'd') + "/" + std::string(2094, 'f');  // 4095 bytes
  const uint8_t name[kItemEntryNameSize] = {'B', 'I', 'G', '~', '1', 0, 0, 0, 0, 0, 0, 0, 0};
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  struct Case {
    const char* what;
    ItemRecord item;
  };
  std::vector<Case> cases;
  cases.reserve(8);  // the pointers add returns stay valid
  // The item keeps pointers into the strings it is given, so they are taken by address from
  // variables that outlive the cases. Whatever the caller does not set afterwards stays zero, with
  // its has_ flag off.
  const auto add = [&](const char* what, uint32_t index, uint8_t kind, const std::string* path,
                       const std::string* target) {
    ItemRecord r{};
    r.entry_index = index;
    r.kind = kind;
    if (path != nullptr) {
      r.path = bytes(*path);
      r.path_length = static_cast<uint16_t>(path->size());
    }
    if (target != nullptr) {
      r.link_target = bytes(*target);
      r.link_target_length = static_cast<uint16_t>(target->size());
    }
    cases.push_back({what, r});
    return &cases.back().item;
  };
  const std::string file_path = "app/bin/\xc3\xa9t\xc3\xa9.sh", dir_path = "app/empty", link_path = "app/lib/cur",
                    target = "../bin/./x";
  // Values that a narrower or unsigned field would spoil: an index above 16 bits, a mode with a
  // bit above the nine permission bits, a time before 1970 and a size above 32 bits.
  ItemRecord* r = add("file with every field", 70000, kItemFile, &file_path, nullptr);
  r->has_mode = 1, r->mode = 04755;
  r->has_mtime = 1, r->mtime_seconds = -2208988800LL, r->mtime_nanoseconds = 999999999;
  r->has_whole_size = 1, r->whole_size = 0x123456789ULL;
  r->has_crc32 = 1, r->crc32 = 0xCBF43926u;
  r->has_entry_name = 1, r->entry_name = name;
  r = add("file, no mode or time", 1, kItemFile, &file_path, nullptr);
  r->has_crc32 = 1, r->has_entry_name = 1, r->entry_name = name;
  r = add("directory", 0, kItemDirectory, &dir_path, nullptr);
  // These seconds lie past the unsigned 32-bit range, which ends at 4294967295.
  r->has_mode = 1, r->mode = 0700, r->has_mtime = 1, r->mtime_seconds = 4354819200LL;
  r = add("link", 0, kItemSymlink, &link_path, &target);
  r->has_mtime = 1, r->mtime_nanoseconds = 1;
  r = add("piece", 0xFFFFFFFFu, kItemPiece, nullptr, nullptr);
  r->has_entry_name = 1, r->entry_name = name;
  add("longest path", 0, kItemDirectory, &long_path, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ItemRecord& in = c.item;
    const uint32_t size = item_record_size(in);
    // One byte more than the record needs, filled with AAh, to catch a write past the end.
    std::vector<uint8_t> out(size + 1, 0xAA);
    EXPECT_EQ(write_item_record(in, out.data(), size - 1), 0u);  // one byte short
    // The result is the size of the record, not the room offered, which is one byte larger.
    ASSERT_EQ(write_item_record(in, out.data(), size + 1), size);
    EXPECT_EQ(out[size], 0xAA);  // nothing past it
    ItemRecord back;
    ASSERT_EQ(parse_item_record(out.data(), size, &back), kItemSound);
    EXPECT_EQ(back.entry_index, in.entry_index);
    EXPECT_EQ(back.kind, in.kind);
    EXPECT_EQ(str(back.path, back.path_length), in.path_length ? str(in.path, in.path_length) : "");
    EXPECT_EQ(str(back.link_target, back.link_target_length),
              in.link_target_length ? str(in.link_target, in.link_target_length) : "");
    EXPECT_EQ(back.has_mode, in.has_mode);
    EXPECT_EQ(back.mode, in.mode);
    EXPECT_EQ(back.has_mtime, in.has_mtime);
    EXPECT_EQ(back.mtime_seconds, in.mtime_seconds);
    EXPECT_EQ(back.mtime_nanoseconds, in.mtime_nanoseconds);
    EXPECT_EQ(back.has_whole_size, in.has_whole_size);
    EXPECT_EQ(back.whole_size, in.whole_size);
    EXPECT_EQ(back.has_crc32, in.has_crc32);
    EXPECT_EQ(back.crc32, in.crc32);
    ASSERT_EQ(back.has_entry_name, in.has_entry_name);
    if (in.has_entry_name) {
      // The two names lie in different buffers, so the 13 bytes are compared and not the pointers.
      EXPECT_EQ(std::memcmp(back.entry_name, name, kItemEntryNameSize), 0);
    }
  }

  // A path longer than a record may carry is not written.
  const std::string too_long(4096, 'x');
  ItemRecord big{};
  big.kind = kItemDirectory;
  big.path = bytes(too_long);
  big.path_length = 4096;
  // Twice the path's length, so that the 0 can only come from the path limit and not from lack of
  // room.
  std::vector<uint8_t> room(8192);
  EXPECT_EQ(write_item_record(big, room.data(), static_cast<uint32_t>(room.size())), 0u);
}

TEST(ItemRecord, Crc32OfJoinedPiecesIsTheWholeFilesCrc) {
  const char* digits = "123456789";
  // CBF43926h is the well-known check value of CRC-32 for these nine digits. It pins down the
  // variant, which comparing the function with itself below could not do.
  EXPECT_EQ(crc32_update(0, reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
  std::vector<uint8_t> data(100003);
  // Scattered but repeatable bytes, so that a piece skipped or taken twice should change the CRC.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const uint32_t whole = crc32_update(0, data.data(), static_cast<uint32_t>(data.size()));
  // An empty first piece, cuts on both sides of 8 bytes, one past what 16 bits can count, and one
  // that leaves a single byte for the second piece.
  for (uint32_t cut : {0u, 1u, 7u, 8u, 9u, 65536u, 100002u}) {
    uint32_t c = crc32_update(0, data.data(), cut);
    // The finished CRC of the first piece goes back in as the start value for the second. This is
    // how a file split into pieces gets one CRC without being joined in memory.
    c = crc32_update(c, data.data() + cut, static_cast<uint32_t>(data.size() - cut));
    EXPECT_EQ(c, whole) << cut;
  }
}

}  // namespace
