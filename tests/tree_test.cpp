// Trees from item records through the fake DOS: directories, files at
// their paths, pieces joined, modes and times, links, and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/crc32.h"
#include "support/fixtures.h"

namespace {

// The POSIX host's rules on the fake: whole arguments, the target "OUT".
uint8_t run_tree(const Bytes& archive, const std::vector<std::string>& args = {"OUT"},
                 const std::string& keys = "") {
  prepare_fake_stub(archive);
  fake::dos().host_rules = true;
  fake::dos().arguments = {"SFX.EXE"};
  fake::dos().arguments.insert(fake::dos().arguments.end(), args.begin(), args.end());
  return run_fake_stub("", keys);
}

const fake::File* tree_file(const std::string& path) {
  const auto& files = fake::dos().files;
  auto it = files.find(fake::tree_key(path));
  return it == files.end() ? nullptr : &it->second;
}

std::string tree_text(const std::string& path) {
  const fake::File* f = tree_file(path);
  return f == nullptr ? "<missing>" : std::string(f->data.begin(), f->data.end());
}

bool tree_dir(const std::string& path) { return fake::dos().directories.count(fake::tree_key(path)) > 0; }

uint32_t crc_of(const std::string& s) {
  return crc32_update(0, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// A file item for entry `index` of 8.3 name `name` with the CRC-32 of `text`.
ItemData file_item(uint32_t index, const std::string& name, const std::string& path, const std::string& text) {
  ItemData d(index, 0);
  d.path(path).name(name).crc32(crc_of(text));
  return d;
}

TEST(Tree, DirectoriesFilesModesTimesAndLinks) {
  ArchiveBuilder b;
  b.stored("A.TXT", "hello").stored("B.TXT", "world").end_marker();
  item(b, ItemData(0, 1).path("top").mode(0750).mtime(-5, 7));
  item(b, ItemData(0, 1).path("top/empty"));
  item(b, file_item(1, "A.TXT", "top/a long name.txt", "hello").mode(04755).mtime(4102444800LL * 2, 123456789));
  item(b, file_item(2, "B.TXT", "top/sub/b.txt", "world"));
  item(b, ItemData(0, 2).path("top/l").target("a long name.txt").mtime(1, 2));
  b.end_record();
  EXPECT_EQ(run_tree(b.bytes()), 0) << fake::dos().errors << fake::dos().console;
  EXPECT_EQ(tree_text("top/a long name.txt"), "hello");
  EXPECT_EQ(tree_text("top/sub/b.txt"), "world");
  EXPECT_TRUE(tree_dir("top/empty"));
  EXPECT_TRUE(tree_dir("top/sub"));
  const fake::File* a = tree_file("top/a long name.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->has_mode);
  EXPECT_EQ(a->mode, 0755u & ~022u);  // never set-user-ID
  EXPECT_EQ(a->mtime_seconds, 4102444800LL * 2);
  EXPECT_EQ(a->mtime_nanoseconds, 123456789u);
  EXPECT_FALSE(tree_file("top/sub/b.txt")->has_mode);  // 0666 less the umask, as created
  EXPECT_EQ(fake::dos().links[fake::tree_key("top/l")], "a long name.txt");
  const auto& attrs = fake::dos().directory_attributes;
  EXPECT_EQ(attrs.at(fake::tree_key("top")).mode, 0750u);
  EXPECT_EQ(attrs.at(fake::tree_key("top")).mtime_seconds, -5);
  EXPECT_EQ(attrs.at(fake::tree_key("top/l")).mtime_nanoseconds, 2u);
  EXPECT_EQ(fake::dos().files.count("OUT\\A.TXT"), 0u);  // nothing flat
  EXPECT_NE(fake::dos().console.find("Expanding top/a long name.txt "), std::string::npos);
}

// The fake's key of a tree path under the target OUT, before a run opens it.
std::string key(const std::string& path) {
  std::string k = "OUT\\" + path;
  for (char& c : k)
    if (c == '/') c = '\\';
  return k;
}

// Every refusal: one line naming the item, exit code 1, the other items
// going on (GOOD.TXT at ok/good.txt), the refused item's data written
// nowhere (neither at its path nor flat).
TEST(Tree, RefusalsNameTheItemAndTheRestGoesOn) {
  struct Case {
    const char* what;
    std::vector<ItemData> items;  // behind the directory "ok" and before GOOD.TXT's item
    const char* line;
    const char* nowhere;  // a tree path that must not exist afterwards
  };
  auto bad = [](const std::string& path) { return file_item(1, "BAD.TXT", path, "bad"); };
  ItemData nul_path = bad("x");
  nul_path.b.back() = 0;  // the path field is followed by the others: patch below
  std::vector<Case> cases = {
      {"absolute", {bad("/abs")}, "Item /abs refused: unsafe path.", "abs"},
      {"dot-dot", {bad("ok/../../up")}, "Item ok/../../up refused: unsafe path.", "up"},
      {"empty component", {bad("ok//e")}, "Item ok//e refused: unsafe path.", "ok/e"},
      {"NUL", {ItemData(1, 0).path(std::string("n\0ul", 4)).name("BAD.TXT")}, "Item n?ul refused: unsafe path.",
       "n"},
      {"second item", {ItemData(0, 1).path("ok/twice"), bad("ok/twice")},
       "Item ok/twice refused: a second item for one path.", "ok/twice/BAD.TXT"},
      {"below a file", {bad("ok/good.txt/x")}, "", "ok/good.txt/x"},
      {"below a non-directory", {ItemData(0, 1).path("plain/g"), bad("plain/x")},
       "Item plain/g refused: it is below a non-directory.", "plain/x"},
      {"through a link", {bad("lnk/x")}, "Item lnk/x refused: its path goes through a link.", "lnk/x"},
      {"truncated", {ItemData(1, 0).path("ok/t").name("BAD.TXT").field(9, Bytes(3, 0))}, "", "ok/t"},
      {"unknown kind", {ItemData(1, 7).path("ok/k").name("BAD.TXT")}, "Item of entry 1 refused: unknown kind.", "ok/k"},
      {"piece without file", {ItemData(1, 3).name("BAD.TXT")}, "Item of entry 1 refused: a piece without its file.",
       "BAD.TXT"},
      {"escaping link", {ItemData(0, 2).path("ok/l").target("../../x")},
       "Item ok/l refused: unsafe link target.", "ok/l"},
      {"through an archive link", {ItemData(0, 2).path("y").target("."), ItemData(0, 2).path("up").target("y/..")},
       "Item up refused: unsafe link target.", "up"},
      {"second link", {ItemData(0, 2).path("ok/d").target("good.txt"), ItemData(0, 2).path("ok/d").target("x")},
       "Item ok/d refused: a second item for one path.", "ok/BAD.TXT"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveBuilder b;
    b.stored("BAD.TXT", "bad").stored("GOOD.TXT", "good").end_marker();
    item(b, ItemData(0, 1).path("ok"));
    std::vector<ItemData> links;
    for (const ItemData& d : c.items) {
      if (d.b[4] == 1) item(b, d);
    }
    for (const ItemData& d : c.items) {
      if (d.b[4] == 2) links.push_back(d);
      else if (d.b[4] != 1) item(b, d);
    }
    if (std::string(c.what) == "below a file") {
      // GOOD.TXT's file comes first here: entry 1's item stands below it.
      b = ArchiveBuilder();
      b.stored("GOOD.TXT", "good").stored("BAD.TXT", "bad").end_marker();
      item(b, ItemData(0, 1).path("ok"));
      item(b, file_item(1, "GOOD.TXT", "ok/good.txt", "good"));
      item(b, file_item(2, "BAD.TXT", "ok/good.txt/x", "bad"));
      c.line = "Item ok/good.txt/x refused: it is below a non-directory.";
    } else {
      item(b, file_item(2, "GOOD.TXT", "ok/good.txt", "good"));
    }
    if (std::string(c.what) == "truncated") {
      // The record claims one byte more than its fields hold.
      ItemData t = c.items[0];
      b = ArchiveBuilder();
      b.stored("BAD.TXT", "bad").stored("GOOD.TXT", "good").end_marker();
      item(b, ItemData(0, 1).path("ok"));
      Bytes data = t.b;
      data.resize(data.size() - 1);
      b.record(2, 1, data);
      item(b, file_item(2, "GOOD.TXT", "ok/good.txt", "good"));
      c.line = "Item ok/t refused: record truncated.";
    }
    for (const ItemData& d : links) item(b, d);
    b.end_record();
    prepare_fake_stub(b.bytes());
    fake::dos().host_rules = true;
    fake::dos().arguments = {"SFX.EXE", "OUT"};
    fake::dos().directories.insert("OUT");
    fake::dos().links["OUT\\lnk"] = "/etc";
    fake::dos().files["OUT\\plain"] = fake::File{};
    EXPECT_EQ(run_fake_stub(), 1);
    EXPECT_NE(fake::dos().errors.find(std::string(c.line) + "\r\n"), std::string::npos) << fake::dos().errors;
    EXPECT_EQ(tree_text("ok/good.txt"), "good") << fake::dos().errors;
    EXPECT_EQ(fake::dos().files.count(key(c.nowhere)), 0u);
    bool data_item = false;
    for (const ItemData& d : c.items) data_item = data_item || (d.b[4] != 1 && d.b[4] != 2);
    if (data_item) {
      EXPECT_EQ(fake::dos().files.count("OUT\\BAD.TXT"), 0u);
    }
    for (const auto& f : fake::dos().files) EXPECT_EQ(f.first.find("_SFX"), std::string::npos) << f.first;
  }
}

// Pieces are joined into one file, put in place only when every piece and
// the whole CRC-32 check out; otherwise the old file stays as it was.
TEST(Tree, PiecesJoinedOrTheOldFileStays) {
  const std::string p1 = "first piece, ", p2 = "second piece, ", p3 = "last";
  const std::string whole = p1 + p2 + p3;
  struct Case {
    const char* what;
    uint32_t crc;
    uint64_t size;
    bool damage_second;
    bool drop_third;  // the third entry carries no piece item
    const char* result;
    const char* line;
  };
  const Case cases[] = {
      {"sound", crc_of(whole), whole.size(), false, false, nullptr, nullptr},
      {"bad piece", crc_of(whole), whole.size(), true, false, "old", "CRC mismatch, file damaged."},
      {"bad CRC-32", crc_of(whole) ^ 1, whole.size(), false, false, "old", "big.bin: CRC-32 mismatch, file damaged."},
      {"a piece missing", crc_of(whole), whole.size(), false, true, "old",
       "big.bin: pieces missing, not restored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryInfo second = make_entry("P2", 2, to_bytes(p2));
    if (c.damage_second) second.packed[0] ^= 0x20;
    ArchiveBuilder b;
    b.stored("P1", p1).entry(second).stored("P3", p3).end_marker();
    item(b, ItemData(0, 1).path("d"));
    item(b, ItemData(1, 0).path("d/big.bin").name("P1").whole_size(c.size).crc32(c.crc).mode(0600));
    item(b, ItemData(2, 3).name("P2"));
    if (!c.drop_third) item(b, ItemData(3, 3).name("P3"));
    b.end_record();
    prepare_fake_stub(b.bytes());
    fake::dos().host_rules = true;
    fake::dos().arguments = {"SFX.EXE", "/W", "OUT"};
    fake::dos().directories.insert("OUT");
    fake::dos().directories.insert("OUT\\d");
    fake::File old;
    old.data = to_bytes("old");
    fake::dos().files["OUT\\d\\big.bin"] = old;
    EXPECT_EQ(run_fake_stub(), c.result == nullptr ? 0 : 1) << fake::dos().errors;
    EXPECT_EQ(tree_text("d/big.bin"), c.result == nullptr ? whole : std::string(c.result));
    if (c.line != nullptr) {
      EXPECT_NE(fake::dos().errors.find(c.line), std::string::npos) << fake::dos().errors;
    }
    if (c.result == nullptr) {
      EXPECT_EQ(tree_file("d/big.bin")->mode, 0600u);
    }
    if (c.drop_third) {
      EXPECT_EQ(fake_file_text("OUT\\P3"), p3);  // flat, as an entry without an item
    }
    for (const auto& f : fake::dos().files) EXPECT_EQ(f.first.find("_SFX"), std::string::npos) << f.first;
  }
}

// A header name that is not the item's tag 7 (the count shifted): flat,
// one warning, exit 1. Unknown tags are passed over; items in the wrong
// order are refused.
TEST(Tree, ShiftedCountsUnknownTagsAndOrder) {
  {
    ArchiveBuilder b;
    b.stored("A.TXT", "a").stored("B.TXT", "b").end_marker();
    item(b, file_item(1, "A.TXT", "x/a.txt", "a").field(200, {1, 2, 3}));
    item(b, file_item(2, "OTHER.TXT", "x/b.txt", "b"));
    b.end_record();
    EXPECT_EQ(run_tree(b.bytes()), 1);
    EXPECT_EQ(tree_text("x/a.txt"), "a");
    EXPECT_EQ(fake_file_text("OUT\\B.TXT"), "b");
    EXPECT_EQ(tree_file("x/b.txt"), nullptr);
    EXPECT_EQ(fake::dos().errors, "Warning!  B.TXT does not match its item; flat.\r\n");
  }
  {
    ArchiveBuilder b;
    b.stored("A.TXT", "a").stored("B.TXT", "b").stored("C.TXT", "c").end_marker();
    item(b, file_item(2, "B.TXT", "b.txt", "b"));
    item(b, file_item(1, "A.TXT", "a.txt", "a"));
    item(b, ItemData(0, 1).path("late"));
    item(b, file_item(3, "C.TXT", "c.txt", "c"));
    b.end_record();
    EXPECT_EQ(run_tree(b.bytes()), 1);
    EXPECT_EQ(fake::dos().errors,
              "Item a.txt refused: out of order.\r\nItem late refused: out of order.\r\n");
    EXPECT_EQ(fake_file_text("OUT\\A.TXT"), "a");  // no item of its own left: flat
    EXPECT_EQ(tree_text("b.txt"), "b");
    EXPECT_EQ(tree_text("c.txt"), "c");
    EXPECT_FALSE(tree_dir("late"));
  }
}

// An existing file at an item's path is the question, /W and /N as for
// flat entries; a directory there is never replaced.
TEST(Tree, ExistingFilesAreAskedAbout) {
  ArchiveBuilder b;
  b.stored("A.TXT", "new").end_marker();
  item(b, file_item(1, "A.TXT", "d/a.txt", "new"));
  b.end_record();
  for (const auto& [args, keys, expect] :
       std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
           {{"OUT"}, "n", "old"}, {{"OUT"}, "y", "new"}, {{"/N", "OUT"}, "", "old"}, {{"/W", "OUT"}, "", "new"}}) {
    prepare_fake_stub(b.bytes());
    fake::dos().host_rules = true;
    fake::dos().arguments = {"SFX.EXE"};
    fake::dos().arguments.insert(fake::dos().arguments.end(), args.begin(), args.end());
    fake::dos().directories.insert("OUT");
    fake::dos().directories.insert("OUT\\d");
    fake::File old;
    old.data = to_bytes("old");
    fake::dos().files["OUT\\d\\a.txt"] = old;
    EXPECT_EQ(run_fake_stub("", keys), 0);
    EXPECT_EQ(tree_text("d/a.txt"), expect) << keys;
  }
  prepare_fake_stub(b.bytes());
  fake::dos().host_rules = true;
  fake::dos().arguments = {"SFX.EXE", "/W", "OUT"};
  fake::dos().directories.insert("OUT");
  fake::dos().directories.insert("OUT\\d");
  fake::dos().directories.insert("OUT\\d\\a.txt");
  EXPECT_EQ(run_fake_stub(), 1);
  EXPECT_EQ(fake::dos().errors, "Item d/a.txt refused: something else has its name.\r\n");
}

// /L shows paths, joined sizes, kinds and modes; /T checks the CRC-32 of
// joined files; the DOS command line skips the records and goes flat.
TEST(Tree, ListTestAndDos) {
  ArchiveBuilder b;
  b.stored("P1", "abc").stored("P2", "de").stored("F.TXT", "f").end_marker();
  item(b, ItemData(0, 1).path("dir").mode(0755).mtime(0, 0));
  item(b, ItemData(1, 0).path("dir/caf\xC3\xA9\x1B[2J").name("P1").whole_size(5).crc32(crc_of("abcde")).mode(0644));
  item(b, ItemData(2, 3).name("P2"));
  item(b, ItemData(0, 2).path("dir/l").target("x"));
  b.end_record();
  EXPECT_EQ(run_tree(b.bytes(), {"/L"}), 0);
  EXPECT_EQ(fake::dos().console,
            "Kind Mode        Size  Path\r\n"
            "dir  0755           -  dir\r\n"
            "file 0644           5  dir/caf\xC3\xA9?[2J\r\n"
            "part    -           2  dir/caf\xC3\xA9?[2J\r\n"
            "file    -           1  F.TXT\r\n"
            "link    -           -  dir/l -> x\r\n"
            "3 entries\r\n");
  EXPECT_EQ(run_tree(b.bytes(), {"/T"}), 0) << fake::dos().errors;
  ArchiveBuilder bad;
  bad.stored("P1", "abc").stored("P2", "de").end_marker();
  item(bad, ItemData(1, 0).path("f").name("P1").whole_size(5).crc32(crc_of("abcdf")));
  item(bad, ItemData(2, 3).name("P2"));
  bad.end_record();
  EXPECT_EQ(run_tree(bad.bytes(), {"/T"}), 1);
  EXPECT_NE(fake::dos().errors.find("f: CRC-32 mismatch, file damaged."), std::string::npos);
  // DOS: flat, no warning.
  EXPECT_EQ(run_fake(b.bytes(), "OUT"), 0);
  EXPECT_EQ(fake_file_text("OUT\\P1"), "abc");
  EXPECT_EQ(fake_file_text("OUT\\F.TXT"), "f");
  EXPECT_EQ(fake::dos().console.find("Warning"), std::string::npos);
}

}  // namespace

namespace {

// Entries are counted in 32 bits: past 65,535 entries the count goes on,
// and the comment slots never come round to 0 again (a comment out of order
// stays unshown). An item for entry 65,537 finds its entry.
TEST(Tree, EntriesCountedIn32Bits) {
  ArchiveBuilder b;
  for (uint32_t i = 0; i < 65537; ++i) b.entry(make_entry("E.TXT", 2, {}));
  b.end_marker();
  b.comment(1, "one");
  b.comment(0, "zero");
  item(b, ItemData(65537, 0).path("last").name("E.TXT").crc32(0));
  b.end_record();
  EXPECT_EQ(run_tree(b.bytes(), {"/L"}), 0) << fake::dos().errors;
  const std::string& out = fake::dos().console;
  EXPECT_NE(out.find("one\r\n"), std::string::npos);
  EXPECT_EQ(out.find("zero"), std::string::npos);
  EXPECT_NE(out.find("  last\r\n"), std::string::npos);
  EXPECT_NE(out.find("65537 entries\r\n"), std::string::npos);
}

}  // namespace
