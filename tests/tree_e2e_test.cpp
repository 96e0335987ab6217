// Trees through the real programs on a real file system: a tree packed with
// no options comes back as it was through the host stub and through
// `sfxpack extract` (nested directories, UTF-8 names, names differing only
// in case, modes under two umasks, times to the nanosecond before 1970 and
// after 2107, an empty directory, the link inside the tree, a 70 MB file in
// pieces); what the packer never writes (an escaping link, items without
// modes, a link planted in the target) is met by hand-made archives.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "format/crc32.h"
#include "pack/stub_attach.h"
#include "sfxpack_cli.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

uint32_t crc_of(const Bytes& b) { return crc32_update(0, b.data(), static_cast<uint32_t>(b.size())); }

// No time is checked (the item gives none).
constexpr int64_t kAnyTime = INT64_MIN;

struct Thing {
  char kind;  // 'f' file, 'd' directory, 'l' link
  mode_t mode;
  int64_t seconds;
  long nanoseconds;
  std::string data;  // a file's bytes, a link's target
};

void set_time(const fs::path& p, int64_t seconds, long nanoseconds) {
  const struct timespec t[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Makes `things` below `root` (paths relative to it), files and links
// before the times of the directories that hold them.
void make_tree(const fs::path& root, const std::map<std::string, Thing>& things) {
  for (const auto& [path, t] : things) {
    if (t.kind == 'd') fs::create_directories(root / path);
  }
  for (const auto& [path, t] : things) {
    if (t.kind == 'f') {
      write_file(root / path, t.data);
      ASSERT_EQ(::chmod((root / path).c_str(), t.mode), 0);
    } else if (t.kind == 'l') {
      fs::create_symlink(t.data, root / path);
    }
    if (t.kind != 'd') set_time(root / path, t.seconds, t.nanoseconds);
  }
  // Deepest first: setting a directory's time touches nothing above it.
  for (auto it = things.rbegin(); it != things.rend(); ++it) {
    if (it->second.kind != 'd') continue;
    ASSERT_EQ(::chmod((root / it->first).c_str(), it->second.mode), 0);
    set_time(root / it->first, it->second.seconds, it->second.nanoseconds);
  }
}

// Compares what came out below `out` with `things` as a reader with umask
// `mask` makes them, and nothing else there.
void expect_tree(const fs::path& out, const std::map<std::string, Thing>& things, mode_t mask) {
  size_t found = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    EXPECT_EQ(things.count(fs::relative(e.path(), out).string()), 1u) << e.path();
    ++found;
  }
  EXPECT_EQ(found, things.size());
  for (const auto& [path, t] : things) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::lstat((out / path).c_str(), &st), 0);
    if (t.seconds != kAnyTime) {
      EXPECT_EQ(st.st_mtim.tv_sec, t.seconds);
      EXPECT_EQ(st.st_mtim.tv_nsec, t.nanoseconds);
    }
    if (t.kind == 'l') {
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(fs::read_symlink(out / path).string(), t.data);
      continue;
    }
    EXPECT_EQ(S_ISDIR(st.st_mode), t.kind == 'd');
    EXPECT_EQ(st.st_mode & 07777, t.mode & 0777 & ~mask);  // never set-user-ID
    if (t.kind == 'f') {
      const Bytes got = read_file(out / path);
      EXPECT_TRUE(std::string(got.begin(), got.end()) == t.data) << got.size() << " bytes";
    }
  }
}

// `archive` behind the host stub, as OUT.EXE in `dir`.
fs::path host_sfx(const fs::path& dir, const Bytes& archive) {
  const fs::path sfx = dir / "OUT.EXE";
  write_file(sfx, attach(read_file(SFXSTUB_PATH), archive, sfx.string()));
  fs::permissions(sfx, fs::perms::owner_all);
  return sfx;
}

class TreeRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    things = {
        {"tree", {'d', 0755, -86400 * 365, 5, ""}},
        {"tree/bin", {'d', 0750, 1700000001, 2, ""}},
        {"tree/bin/run.sh", {'f', 0755, 1600000000, 123456789, "#!/bin/sh\necho hi\n"}},
        {"tree/secret", {'f', 0600, 1600000001, 999999999, "s3cret"}},
        {"tree/suid", {'f', 04755, 1600000002, 5, "set-user-ID"}},
        {"tree/Case.txt", {'f', 0644, 1600000003, 0, "upper"}},
        {"tree/case.TXT", {'f', 0644, 1600000004, 0, "lower"}},
        {"tree/sub", {'d', 0755, 1700000003, 0, ""}},
        {"tree/sub/deeper", {'d', 0755, 1700000004, 700, ""}},
        {"tree/sub/deeper/\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "de-\xe5\x90\x8d.txt", {'f', 0644, 1600000005, 0, "unicode"}},
        {"tree/d\xC3\xA9j\xC3\xA0", {'d', 0755, 1700000005, 0, ""}},
        {"tree/d\xC3\xA9j\xC3\xA0/note \xE2\x9C\x93.txt", {'f', 0644, 1, 0, "utf8"}},
        {"tree/old.txt", {'f', 0644, -86400 * 365, 250000000, "1969"}},
        {"tree/future.txt", {'f', 0644, 7258118400, 500, "2200"}},
        {"tree/empty", {'d', 0700, 1700000002, 999999999, ""}},
        {"tree/link-in", {'l', 0, 1500000000, 42, "bin/run.sh"}},
    };
    make_tree(dir.path, things);
    // The escaping link is skipped by the pack; it is not in `things`.
    fs::create_symlink("../../..", dir.path / "tree" / "sub" / "link-out");
    set_time(dir.path / "tree" / "sub", 1700000003, 0);
  }
  TempDir dir;
  std::map<std::string, Thing> things;
};

TEST_F(TreeRoundTrip, ThroughTheHostStubAndSfxpackExtract) {
  CliRun p = sfxpack(dir.path, {"sfx", "TREE.EXE", "--stub", SFXSTUB_PATH, "tree"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_NE(p.err.find("note: skipped tree/sub/link-out: a symbolic link to ../../.."), std::string::npos)
      << p.err;
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string stub_out = "stub" + std::to_string(mask), tool_out = "tool" + std::to_string(mask);
    ProcessResult x = run_process({(dir.path / "TREE.EXE").string(), stub_out}, dir.path, "", mask);
    EXPECT_EQ(x.exit_code, 0) << x.out;
    expect_tree(dir.path / stub_out, things, mask);
    CliEnv env;
    env.umask = mask;
    CliRun e = sfxpack(dir.path, {"extract", "TREE.EXE", "-q", "-d", tool_out}, env);
    EXPECT_EQ(e.exit_code, 0) << e.out << e.err;
    expect_tree(dir.path / tool_out, things, mask);
  }
  // The stub's list: kind, mode as stored, size, path.
  ProcessResult l = run_process({(dir.path / "TREE.EXE").string(), "/L"}, dir.path, "", 022, true);
  EXPECT_EQ(l.exit_code, 0) << l.err;
  for (const char* line : {"dir  0750           -  tree/bin\r\n", "file 4755          11  tree/suid\r\n",
                           "link    -           -  tree/link-in -> bin/run.sh\r\n"})
    EXPECT_NE(l.out.find(line), std::string::npos) << line << l.out;
}

TEST_F(TreeRoundTrip, A70MegabyteFileInPieces) {
  const Bytes big = random_bytes(70u << 20, 11);
  fs::create_directory(dir.path / "data");
  write_file(dir.path / "data" / "big.bin", big);
  CliRun p = sfxpack(dir.path, {"sfx", "BIG.EXE", "--stub", SFXSTUB_PATH, "--method", "2", "data"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  // Pieces of the largest entry, the rest in the last.
  for (const char* piece : {" 30081023 -> ", " 30081023 -> ", " 13238274 -> "})
    EXPECT_NE(p.err.find(piece), std::string::npos) << piece << p.err;
  EXPECT_NE(p.err.find("data/big.bin (piece 3 of 3)"), std::string::npos) << p.err;
  CliRun l = sfxpack(dir.path, {"list", "BIG.EXE"});
  EXPECT_NE(l.out.find(" 73400320 "), std::string::npos) << l.out;  // the joined size
  EXPECT_NE(l.out.find("3 entries"), std::string::npos) << l.out;
  ProcessResult x = run_process({(dir.path / "BIG.EXE").string(), "out"}, dir.path);
  EXPECT_EQ(x.exit_code, 0) << x.out;
  EXPECT_TRUE(read_file(dir.path / "out" / "data" / "big.bin") == big);
  CliRun e = sfxpack(dir.path, {"extract", "BIG.EXE", "-q", "-d", "out2"});
  EXPECT_EQ(e.exit_code, 0) << e.out << e.err;
  EXPECT_TRUE(read_file(dir.path / "out2" / "data" / "big.bin") == big);
}

// What the packer never writes: a link that leaves the target is refused
// (with exit code 1, in the list too) and nothing lands outside; items
// without a mode get 0666 and 0777 less the umask; the entry the file item
// names is not written flat.
TEST(TreeEndToEnd, AnEscapingLinkAndItemsWithoutModes) {
  TempDir t;
  const Bytes data = to_bytes("#!/bin/sh\n");
  ArchiveBuilder b;
  b.entry(make_entry("RUN.SH", 2, data));
  b.end_marker();
  item(b, ItemData(0, 1).path("app"));
  item(b, ItemData(1, 0).path("app/run.sh").name("RUN.SH").crc32(crc_of(data)).mtime(1700000000, 7));
  item(b, ItemData(0, 2).path("app/sh").target("run.sh").mtime(1234, 500));
  item(b, ItemData(0, 2).path("app/out").target("../../escape"));
  b.end_record();
  const Bytes archive = b.bytes();
  const std::map<std::string, Thing> expected = {
      {"app", {'d', 0777, kAnyTime, 0, ""}},
      {"app/run.sh", {'f', 0666, 1700000000, 7, "#!/bin/sh\n"}},
      {"app/sh", {'l', 0, 1234, 500, "run.sh"}},
  };
  const fs::path sfx = host_sfx(t.path, archive);
  ProcessResult r = run_process({sfx.string(), "out"}, t.path, "", 022, true);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Item app/out refused: unsafe link target."), std::string::npos) << r.err;
  expect_tree(t.path / "out", expected, 022);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "escape")));

  write_file(t.path / "tree.arc", archive);
  r = run_process({SFXPACK_PATH, "extract", "tree.arc", "-d", "again"}, t.path, "", 022, true);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  expect_tree(t.path / "again", expected, 022);

  r = run_process({sfx.string(), "/L"}, t.path, "", 022, true);
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the escaping link is refused in the list too
  EXPECT_NE(r.out.find("link    -           -  app/sh -> run.sh\r\n"), std::string::npos) << r.out;
}

// Nothing is written through a link that stands in the target: a path
// through it is refused, and the place it points at stays untouched.
TEST(TreeEndToEnd, LinksInTheTargetAreNeverFollowed) {
  TempDir t;
  fs::create_directories(t.path / "out");
  fs::create_directories(t.path / "elsewhere");
  fs::create_directory_symlink(t.path / "elsewhere", t.path / "out/evil");
  ArchiveBuilder b;
  b.entry(make_entry("A", 2, to_bytes("a")));
  b.entry(make_entry("B", 2, to_bytes("b")));
  b.end_marker();
  item(b, ItemData(0, 1).path("evil/made"));
  item(b, ItemData(1, 0).path("evil/a").name("A").crc32(crc_of(to_bytes("a"))));
  item(b, ItemData(2, 0).path("fine/b").name("B").crc32(crc_of(to_bytes("b"))));
  b.end_record();
  const fs::path sfx = host_sfx(t.path, b.bytes());
  ProcessResult r = run_process({sfx.string(), "/W", "out"}, t.path, "", 022, true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Item evil/made refused: its path goes through a link.\r\n"
            "Item evil/a refused: its path goes through a link.\r\n");
  EXPECT_TRUE(fs::is_empty(t.path / "elsewhere"));
  EXPECT_EQ(read_file(t.path / "out/fine/b"), to_bytes("b"));
}

// Past 4 GiB: made and extracted once, only when asked (SFX_TEST_HUGE=1;
// it writes about 9 GiB to the temporary directory and takes a while).
TEST(TreeRoundTripHuge, AnArchivePast4GiB) {
  const char* asked = std::getenv("SFX_TEST_HUGE");
  if (asked == nullptr || std::string(asked) != "1") GTEST_SKIP() << "set SFX_TEST_HUGE=1 to run it";
  TempDir dir;
  fs::create_directory(dir.path / "huge");
  const uint64_t size = (uint64_t{4} << 30) + 12345;
  {
    // A sparse file with data at both ends and in the middle.
    const int fd = ::open((dir.path / "huge" / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (uint64_t at : {uint64_t{0}, uint64_t{1} << 31, size - 4096}) {
      const Bytes b = random_bytes(4096, static_cast<uint32_t>(at >> 20));
      ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), 4096);
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  CliEnv env;
  env.timeout_s = 1800;
  CliRun p = sfxpack(dir.path, {"sfx", "HUGE.EXE", "--stub", SFXSTUB_PATH, "-q", "--method", "2", "huge"}, env);
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_GT(fs::file_size(dir.path / "HUGE.EXE"), size);
  CliRun e = sfxpack(dir.path, {"extract", "HUGE.EXE", "-q", "-d", "out"}, env);
  EXPECT_EQ(e.exit_code, 0) << e.out << e.err;
  CliRun c = run_in(dir.path, {"huge/disk.img", "out/huge/disk.img"}, [] {
    CliEnv c;
    c.program = "/usr/bin/cmp";
    c.timeout_s = 1800;
    return c;
  }());
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
}

}  // namespace
