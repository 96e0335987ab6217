// What sfxpack writes for a tree, read back with the item parser: paths,
// kinds, modes, times to the nanosecond, empty directories, links inside
// the tree (and the one that leaves it, skipped), files in pieces, the
// record order, and entry names that match their items.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/crc32.h"
#include "format/item_record.h"
#include "pack/encode/memory_expand.h"
#include "pack/pack.h"
#include "sfxpack_cli.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

uint32_t le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A bare archive taken apart: its entries expanded, its item records parsed
// (in record order), every other record's type.
struct ReadBack {
  struct Entry {
    std::string name_field;  // the header's 13 bytes
    Bytes data;
  };
  std::vector<Entry> entries;
  std::deque<Bytes> record_data;  // what the ItemRecords point into
  std::vector<ItemRecord> items;
  std::vector<uint16_t> item_numbers;  // the record headers' entry-number fields
  std::vector<uint8_t> types;          // every record's type, in order
};

ReadBack read_back(const Bytes& a) {
  ReadBack out;
  size_t at = 0;
  while (at + 2 <= a.size() && a[at] == 0x1A && a[at + 1] != 0) {
    const int method = a[at + 1];
    const uint32_t packed = le32(a, at + 15);
    ReadBack::Entry e;
    e.name_field.assign(reinterpret_cast<const char*>(&a[at + 2]), 13);
    Bytes data(a.begin() + static_cast<long>(at + 29), a.begin() + static_cast<long>(at + 29 + packed));
    ExpandResult r = expand_packed(method, data);
    EXPECT_TRUE(r.complete && r.error.empty()) << e.name_field;
    EXPECT_EQ(r.crc, static_cast<uint16_t>(a[at + 23] | (a[at + 24] << 8))) << e.name_field;
    e.data = std::move(r.output);
    out.entries.push_back(std::move(e));
    at += 29 + packed;
  }
  EXPECT_EQ(a[at], 0x1A);
  at += 2;
  while (at + 8 <= a.size()) {
    EXPECT_EQ(a[at], 0xFE);
    const uint8_t type = a[at + 1];
    const uint32_t length = le32(a, at + 4);
    out.types.push_back(type);
    if (type == kRecordItem) {
      out.record_data.emplace_back(a.begin() + static_cast<long>(at + 8),
                                   a.begin() + static_cast<long>(at + 8 + length));
      const Bytes& d = out.record_data.back();
      ItemRecord item;
      EXPECT_EQ(parse_item_record(d.data(), length, &item), kItemSound);
      out.items.push_back(item);
      out.item_numbers.push_back(static_cast<uint16_t>(a[at + 2] | (a[at + 3] << 8)));
    }
    at += 8 + length;
  }
  EXPECT_EQ(Bytes(a.begin() + static_cast<long>(at), a.end()), (Bytes{0xFE, 0x00}));
  return out;
}

std::string str(const uint8_t* p, uint16_t n) { return p == nullptr ? "" : std::string(reinterpret_cast<const char*>(p), n); }

void set_time(const fs::path& p, int64_t seconds, long nanoseconds) {
  const struct timespec t[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct Expected {
  uint8_t kind;
  uint32_t mode;  // ~0u: not checked (links have none)
  int64_t seconds;
  long nanoseconds;
};

// A tree with every kind of thing an item holds, packed in-process so that
// the piece size can be small.
class SfxpackItems : public ::testing::Test {
 protected:
  void SetUp() override {
    t = dir.path / "tree";
    const std::string utf8 = "sub/deeper/\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "de-\xe5\x90\x8d\xe5\x89\x8d.txt";
    files = {{"bin/run.sh", "#!/bin/sh\necho hi\n"},
             {"secret", "s3cret"},
             {"suid", "set-user-ID"},
             {"Case.txt", "upper"},
             {"case.TXT", "lower"},
             {utf8, "unicode"},
             {"old.txt", "1969"},
             {"future.txt", "2200"},
             {"big.bin", std::string(2500, 'x')}};
    Bytes big = random_bytes(2500, 3);
    files["big.bin"] = std::string(big.begin(), big.end());
    for (const auto& [path, text] : files) {
      fs::create_directories((t / path).parent_path());
      write_file(t / path, text);
    }
    fs::create_directory(t / "empty");
    fs::create_symlink("bin/run.sh", t / "link-in");
    fs::create_symlink("../../..", t / "sub" / "link-out");
    expected = {{"tree", {kItemDirectory, 0755, 1700000000, 5}},
                {"tree/bin", {kItemDirectory, 0755, 1700000001, 0}},
                {"tree/empty", {kItemDirectory, 0700, 1700000002, 999999999}},
                {"tree/sub", {kItemDirectory, 0755, 1700000003, 0}},
                {"tree/sub/deeper", {kItemDirectory, 0755, 1700000004, 0}},
                {"tree/bin/run.sh", {kItemFile, 0755, 1600000000, 123456789}},
                {"tree/secret", {kItemFile, 0600, 1600000001, 1}},
                {"tree/suid", {kItemFile, 04755, 1600000002, 0}},
                {"tree/Case.txt", {kItemFile, 0644, 1600000003, 0}},
                {"tree/case.TXT", {kItemFile, 0644, 1600000004, 0}},
                {"tree/" + utf8, {kItemFile, 0644, 1600000005, 0}},
                {"tree/old.txt", {kItemFile, 0644, -86400 * 365, 250000000}},     // 1969
                {"tree/future.txt", {kItemFile, 0644, 7258118400, 500}},          // 2200
                {"tree/big.bin", {kItemFile, 0644, 1600000006, 0}},
                {"tree/link-in", {kItemSymlink, ~0u, 1500000000, 42}}};
    // Files first, directories last: making what is inside touches them.
    for (const auto& [path, e] : expected) {
      if (e.kind == kItemFile) chmod((dir.path / path).c_str(), e.mode);
      if (e.kind != kItemDirectory) set_time(dir.path / path, e.seconds, e.nanoseconds);
    }
    for (const auto& [path, e] : expected)
      if (e.kind == kItemDirectory) {
        chmod((dir.path / path).c_str(), e.mode);
        set_time(dir.path / path, e.seconds, e.nanoseconds);
      }
  }
  void TearDown() override { set_piece_size_for_tests(0); }

  // Packs the tree with `options` (quiet off: the notes are captured).
  ReadBack pack_tree(PackOptions opt, std::string* err = nullptr) {
    opt.paths = {t.string()};
    testing::internal::CaptureStderr();
    pack(opt, (dir.path / "out.arc").string(), "");
    const std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    return read_back(read_file(dir.path / "out.arc"));
  }

  TempDir dir;
  fs::path t;
  std::map<std::string, std::string> files;  // below the tree
  std::map<std::string, Expected> expected;  // by item path
};

TEST_F(SfxpackItems, TheTreeComesBackFromItsRecords) {
  set_piece_size_for_tests(1000);
  std::string err;
  const ReadBack r = pack_tree(PackOptions{}, &err);
  EXPECT_NE(err.find("note: skipped " + (t / "sub/link-out").string() +
                     ": a symbolic link to ../../.., which leaves the tree"),
            std::string::npos)
      << err;

  // The order: directories, then one item per entry in entry order, then links.
  std::vector<uint8_t> kinds;
  for (const ItemRecord& i : r.items) kinds.push_back(i.kind);
  // Sorted bytewise: Case.txt, big.bin (three pieces), bin/run.sh, case.TXT,
  // future.txt, old.txt, secret, sub/deeper/..., suid.
  std::vector<uint8_t> want(5, kItemDirectory);
  for (uint8_t k : {kItemFile, kItemFile, kItemPiece, kItemPiece}) want.push_back(k);
  for (int i = 0; i < 7; ++i) want.push_back(kItemFile);
  want.push_back(kItemSymlink);
  EXPECT_EQ(kinds, want);
  ASSERT_EQ(r.entries.size(), 8u + 3u);  // big.bin in three pieces

  std::set<std::string> names, seen;
  std::string joined;  // the pieces of the file being joined
  const ItemRecord* first = nullptr;
  for (size_t k = 0; k < r.items.size(); ++k) {
    const ItemRecord& i = r.items[k];
    if (i.kind == kItemFile || i.kind == kItemPiece) {
      // Entry items: ascending, one per entry, the entry's own name.
      const size_t e = k - 5;
      EXPECT_EQ(i.entry_index, e + 1);
      EXPECT_EQ(r.item_numbers[k], e + 1);
      EXPECT_EQ(str(i.entry_name, kItemEntryNameSize), r.entries[e].name_field);
      EXPECT_TRUE(names.insert(r.entries[e].name_field).second) << "two entries named " << r.entries[e].name_field;
      if (i.kind == kItemFile) {
        first = &i;
        joined.clear();
      }
      ASSERT_NE(first, nullptr);
      joined += std::string(r.entries[e].data.begin(), r.entries[e].data.end());
      const bool last = k + 1 == r.items.size() || r.items[k + 1].kind != kItemPiece;
      if (last) {
        const std::string path = str(first->path, first->path_length);
        ASSERT_EQ(files.count(path.substr(5)), 1u) << path;
        EXPECT_EQ(joined, files[path.substr(5)]) << path;
        EXPECT_EQ(first->has_whole_size, path == "tree/big.bin") << path;
        if (first->has_whole_size) {
          EXPECT_EQ(first->whole_size, 2500u);
        }
        ASSERT_TRUE(first->has_crc32);
        EXPECT_EQ(first->crc32, crc32_update(0, reinterpret_cast<const uint8_t*>(joined.data()),
                                             static_cast<uint32_t>(joined.size())))
            << path;
      }
    }
    if (i.kind == kItemPiece) continue;
    const std::string path = str(i.path, i.path_length);
    seen.insert(path);
    ASSERT_EQ(expected.count(path), 1u) << path;
    const Expected& e = expected[path];
    SCOPED_TRACE(path);
    EXPECT_EQ(i.kind, e.kind);
    EXPECT_EQ(i.has_mode, e.mode != ~0u);
    if (i.has_mode) {
      EXPECT_EQ(i.mode, e.mode);
    }
    ASSERT_TRUE(i.has_mtime);
    EXPECT_EQ(i.mtime_seconds, e.seconds);
    EXPECT_EQ(i.mtime_nanoseconds, static_cast<uint32_t>(e.nanoseconds));
    if (i.kind == kItemSymlink) {
      EXPECT_EQ(str(i.link_target, i.link_target_length), "bin/run.sh");
    }
  }
  for (const auto& [path, e] : expected) EXPECT_EQ(seen.count(path), 1u) << path;
  // The pieces: 1000, 1000 and 500 bytes, each in an entry of its own.
  EXPECT_EQ(r.entries[1].data.size(), 1000u);
  EXPECT_EQ(r.entries[2].data.size(), 1000u);
  EXPECT_EQ(r.entries[3].data.size(), 500u);
}

TEST_F(SfxpackItems, FlatWritesNoItemsAndTheSameEntries) {
  PackOptions opt;
  opt.method = PackMethod::kStored;
  const ReadBack tree = pack_tree(opt);
  opt.flat = true;
  opt.short_names = true;
  const ReadBack flat = pack_tree(opt);
  EXPECT_TRUE(flat.items.empty());
  for (uint8_t type : flat.types) EXPECT_NE(type, kRecordItem);
  // The same entries, named alike (the links are not entries).
  ASSERT_EQ(flat.entries.size(), tree.entries.size());
  for (size_t i = 0; i < flat.entries.size(); ++i) {
    EXPECT_EQ(flat.entries[i].name_field, tree.entries[i].name_field);
    EXPECT_EQ(flat.entries[i].data, tree.entries[i].data);
  }
}

TEST_F(SfxpackItems, TimesStayExactAndNoLaterThanSourceDateEpoch) {
  // Later times become the epoch, to the second; earlier ones stay exact.
  ::setenv("SOURCE_DATE_EPOCH", "1650000000", 1);
  const ReadBack r = pack_tree(PackOptions{});
  ::unsetenv("SOURCE_DATE_EPOCH");
  for (const ItemRecord& i : r.items) {
    if (i.kind == kItemPiece) continue;
    const std::string path = str(i.path, i.path_length);
    const Expected& e = expected[path];
    SCOPED_TRACE(path);
    if (e.seconds >= 1650000000) {
      EXPECT_EQ(i.mtime_seconds, 1650000000);
      EXPECT_EQ(i.mtime_nanoseconds, 0u);
    } else {
      EXPECT_EQ(i.mtime_seconds, e.seconds);
      EXPECT_EQ(i.mtime_nanoseconds, static_cast<uint32_t>(e.nanoseconds));
    }
  }
}

TEST(SfxpackItemNames, ArgumentsSideBySideUnderTheirBaseNames) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "docs");
  fs::create_directories(dir.path / "b");
  write_file(dir.path / "a" / "docs" / "README", "1");
  write_file(dir.path / "b" / "README", "2");
  write_file(dir.path / "b" / "notes.txt", "3");
  // Two arguments of one base name: refused, both named.
  CliRun r = sfxpack(dir.path / "b", {"create", "../x.arc", "-q", "notes.txt", "../b/notes.txt"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("notes.txt: one path in the archive for 2 inputs: notes.txt ../b/notes.txt"),
            std::string::npos)
      << r.err;
  // "." is stored under its real name, a trailing slash is no name.
  r = sfxpack(dir.path / "b", {"create", "../x.arc", "-q", "../a/docs/", ".", "../a/docs/README"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ReadBack back = read_back(read_file(dir.path / "x.arc"));
  std::vector<std::string> paths;
  for (const ItemRecord& i : back.items) paths.push_back(str(i.path, i.path_length));
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "b", "docs/README", "b/README", "b/notes.txt", "README"}));
  // Three files of one name get unique numbered entry names.
  std::vector<std::string> names;
  for (const auto& e : back.entries) names.push_back(e.name_field.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"README~1", "README~2", "NOTES.TXT", "README~3"}));
}

}  // namespace
