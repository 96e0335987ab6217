// Trees through the real programs: the host stub and sfxpack extract
// restore a tree from item records on a real file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "format/crc32.h"
#include "pack/stub_attach.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

uint32_t crc_of(const Bytes& b) { return crc32_update(0, b.data(), static_cast<uint32_t>(b.size())); }

ItemData file_item(uint32_t index, const std::string& name, const std::string& path, const Bytes& data) {
  ItemData d(index, 0);
  d.path(path).name(name).crc32(crc_of(data));
  return d;
}

struct Tree {
  ArchiveBuilder b;
  std::vector<ItemData> dirs, files, links;
  uint32_t entries = 0;
  void file(const std::string& name, const std::string& path, const std::string& text, uint32_t mode,
            int64_t seconds, uint32_t ns) {
    const Bytes data = to_bytes(text);
    b.entry(make_entry(name, 2, data));
    files.push_back(file_item(++entries, name, path, data).mode(mode).mtime(seconds, ns));
  }
  Bytes bytes() {
    b.end_marker();
    for (auto* list : {&dirs, &files, &links})
      for (const ItemData& d : *list) item(b, d);
    b.end_record();
    return b.bytes();
  }
};

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

Tree sample_tree() {
  Tree t;
  t.dirs.push_back(ItemData(0, 1).path("app").mode(0750).mtime(-86400 * 365, 5));
  t.dirs.push_back(ItemData(0, 1).path("app/empty").mode(0700).mtime(1000, 0));
  t.dirs.push_back(ItemData(0, 1).path("app/d\xC3\xA9j\xC3\xA0"));
  t.file("RUN.SH", "RUN.SH", "#!/bin/sh\n", 0, 0, 0);
  t.files.clear();
  t.entries = 0;
  t.b = ArchiveBuilder();
  t.file("RUN.SH", "app/bin/run.sh", "#!/bin/sh\n", 04755, 1700000000, 123456789);
  t.file("SECRET", "app/secret", "s", 0600, 1700000001, 1);
  t.file("README", "app/README", "upper", 0644, 4200000000LL * 2, 999999999);  // after 2107
  t.file("README~1", "app/Readme", "lower", 0644, -1000, 0);                  // before 1970
  t.file("NOTE.TXT", "app/d\xC3\xA9j\xC3\xA0/note \xE2\x9C\x93.txt", "utf8", 0644, 1, 0);
  t.links.push_back(ItemData(0, 2).path("app/bin/sh").target("run.sh").mtime(1234, 500));
  t.links.push_back(ItemData(0, 2).path("app/out").target("../../escape"));
  return t;
}

// The tree comes back with its structure, names, modes (umask applied,
// never set-user-ID), times to the nanosecond, the empty directory and the
// inside link; the escaping link is refused and nothing lands outside.
void check_tree(const fs::path& out, mode_t mask) {
  EXPECT_EQ(read_file(out / "app/bin/run.sh"), to_bytes("#!/bin/sh\n"));
  EXPECT_EQ(read_file(out / "app/README"), to_bytes("upper"));
  EXPECT_EQ(read_file(out / "app/Readme"), to_bytes("lower"));
  EXPECT_EQ(read_file(out / "app/d\xC3\xA9j\xC3\xA0/note \xE2\x9C\x93.txt"), to_bytes("utf8"));
  EXPECT_TRUE(fs::is_directory(out / "app/empty"));
  EXPECT_EQ(stat_of(out / "app/bin/run.sh").st_mode & 07777, 0755u & ~mask);
  EXPECT_EQ(stat_of(out / "app/secret").st_mode & 07777, 0600u & ~mask);
  EXPECT_EQ(stat_of(out / "app").st_mode & 07777, 0750u & ~mask);
  EXPECT_EQ(stat_of(out / "app/empty").st_mode & 07777, 0700u & ~mask);
  const struct stat run = stat_of(out / "app/bin/run.sh");
  EXPECT_EQ(run.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(run.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(stat_of(out / "app/README").st_mtim.tv_sec, 8400000000LL);
  EXPECT_EQ(stat_of(out / "app/Readme").st_mtim.tv_sec, -1000);
  EXPECT_EQ(stat_of(out / "app").st_mtim.tv_sec, -86400 * 365);
  EXPECT_EQ(stat_of(out / "app").st_mtim.tv_nsec, 5);
  const struct stat link = stat_of(out / "app/bin/sh");
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(fs::read_symlink(out / "app/bin/sh"), "run.sh");
  EXPECT_EQ(link.st_mtim.tv_sec, 1234);
  EXPECT_EQ(link.st_mtim.tv_nsec, 500);
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "app/out")));
  EXPECT_FALSE(fs::exists(out / "RUN.SH"));
}

TEST(TreeEndToEnd, HostStubAndSfxpackRestoreTheTree) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    TempDir t;
    Tree tree = sample_tree();
    const Bytes archive = tree.bytes();
    const fs::path sfx = t.path / "OUT.EXE";
    write_file(sfx, attach(read_file(SFXSTUB_PATH), archive, sfx.string()));
    fs::permissions(sfx, fs::perms::owner_all);
    ProcessResult r = run_process({sfx.string(), "out"}, t.path, "", mask, true);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Item app/out refused: unsafe link target."), std::string::npos)
        << r.err;
    check_tree(t.path / "out", mask);
    EXPECT_FALSE(fs::exists(t.path / "escape"));

    write_file(t.path / "tree.arc", archive);
    r = run_process({SFXPACK_PATH, "extract", "tree.arc", "-d", "again"}, t.path, "", mask, true);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    check_tree(t.path / "again", mask);

    r = run_process({sfx.string(), "/L"}, t.path, "", mask, true);
    EXPECT_EQ(r.exit_code, 1) << r.err;  // the escaping link is refused in the list too
    EXPECT_NE(r.out.find("file 4755          10  app/bin/run.sh\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("link    -           -  app/bin/sh -> run.sh\r\n"), std::string::npos) << r.out;
  }
}

// Nothing is written through a link that stands in the target: a path
// through it is refused, and the place it points at stays untouched.
TEST(TreeEndToEnd, LinksInTheTargetAreNeverFollowed) {
  TempDir t;
  fs::create_directories(t.path / "out");
  fs::create_directories(t.path / "elsewhere");
  fs::create_directory_symlink(t.path / "elsewhere", t.path / "out/evil");
  Tree tree;
  tree.dirs.push_back(ItemData(0, 1).path("evil/made"));
  tree.file("A", "evil/a", "a", 0644, 0, 0);
  tree.file("B", "fine/b", "b", 0644, 0, 0);
  const fs::path sfx = t.path / "OUT.EXE";
  write_file(sfx, attach(read_file(SFXSTUB_PATH), tree.bytes(), sfx.string()));
  fs::permissions(sfx, fs::perms::owner_all);
  ProcessResult r = run_process({sfx.string(), "/W", "out"}, t.path, "", 022, true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Item evil/made refused: its path goes through a link.\r\n"
            "Item evil/a refused: its path goes through a link.\r\n");
  EXPECT_TRUE(fs::is_empty(t.path / "elsewhere"));
  EXPECT_EQ(read_file(t.path / "out/fine/b"), to_bytes("b"));
}

// A file of 70 MB is three entries joined into one.
TEST(TreeEndToEnd, SeventyMegabytesFromThreePieces) {
  TempDir t;
  const Bytes whole = random_bytes(70000000, 7);
  constexpr size_t kPiece = 30081023;
  ArchiveBuilder b;
  const char* names[] = {"BIG.BIN", "BIG~1.BIN", "BIG~2.BIN"};
  for (size_t i = 0, at = 0; at < whole.size(); ++i, at += kPiece) {
    const size_t n = std::min(kPiece, whole.size() - at);
    b.entry(make_entry(names[i], 2, Bytes(whole.begin() + at, whole.begin() + at + n)));
  }
  b.end_marker();
  item(b, ItemData(1, 0).path("data/big.bin").name(names[0]).whole_size(whole.size()).crc32(crc_of(whole)));
  item(b, ItemData(2, 3).name(names[1]));
  item(b, ItemData(3, 3).name(names[2]));
  b.end_record();
  write_file(t.path / "big.arc", b.bytes());
  ProcessResult r = run_process({SFXPACK_PATH, "extract", "big.arc", "-d", "out"}, t.path, "", 022, true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_file(t.path / "out/data/big.bin") == whole);
}

}  // namespace
