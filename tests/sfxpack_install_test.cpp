// The installed layout and how sfxpack finds its stubs: an install into a
// fresh prefix that packs and runs a self-extractor (also after the tree has
// been moved), the order of the places looked at, --target and --version.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sfxpack_cli.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Runs an installed or copied sfxpack and checks which stub it picks. The first test installs the
// build into a prefix, moves it, then packs and runs a self-extractor. The lookup tests build a
// small tree around a copy of the tool and add stubs place by place, each with its own padding, so
// that the archive offset tells which one was used. SFXSTUB_DIR is unset at the start of both,
// since a value inherited from the caller would decide the lookup.
TEST(SfxpackInstall, PacksAndRunsFromAFreshPrefix) {
  TempDir dir;
  const fs::path prefix = dir.path / "prefix";
  CliEnv cmake;
  // run_in starts whatever program names, so the same helper that runs sfxpack runs cmake here.
  cmake.program = CMAKE_COMMAND_PATH;
  CliRun i = run_in(dir.path, {"--install", SFX_BINARY_DIR, "--prefix", prefix.string()}, cmake);
  ASSERT_EQ(i.exit_code, 0) << i.out << i.err;
  for (const char* f : {"bin/sfxpack", "lib/sfxstub/sfxstub", "share/man/man1/sfxpack.1",
                        "share/man/man1/sfxstub.1"})
    EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
  EXPECT_FALSE(fs::exists(prefix / "bin" / "sfxstub"));  // not on PATH: it is not run by itself
  // The DOS stub is optional: it must be installed exactly when the build directory holds one.
  EXPECT_EQ(fs::exists(prefix / "share/sfxstub/sfxstub.exe"),
            fs::exists(fs::path(SFX_BINARY_DIR) / "sfxstub.exe"));

  // Moved elsewhere, the tree still finds its stub.
  const fs::path moved = dir.path / "elsewhere";
  // A stub path fixed at build or install time would now point nowhere, so the lookup has to start
  // from where the program lies.
  fs::rename(prefix, moved);
  fs::create_directory(dir.path / "files");
  write_file(dir.path / "files" / "hello.txt", "hello from an installed sfxpack\n");
  CliEnv env;
  env.program = (moved / "bin" / "sfxpack").string();
  env.unset.push_back("SFXSTUB_DIR");
  CliRun v = run_in(dir.path, {"--version"}, env);
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_NE(v.out.find("linux: " + (moved / "lib/sfxstub/sfxstub").string()), std::string::npos)
      << v.out;
  CliRun p = run_in(dir.path, {"sfx", "HELLO.EXE", "-q", "files"}, env);
  ASSERT_EQ(p.exit_code, 0) << p.err;
  fs::create_directory(dir.path / "out");
  // The self-extractor runs by itself, with "out" as its destination; the packed directory name
  // "files" reappears below it.
  ProcessResult x = run_process({(dir.path / "HELLO.EXE").string(), "out"}, dir.path);
  EXPECT_EQ(x.exit_code, 0) << x.out;
  EXPECT_EQ(slurp(dir.path / "out" / "files" / "hello.txt"), "hello from an installed sfxpack\n");
}

class SfxpackStubLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "tree" / "bin");
    fs::create_directories(dir.path / "tree" / "lib" / "sfxstub");
    fs::create_directories(dir.path / "tree" / "share" / "sfxstub");
    fs::create_directories(dir.path / "env");
    // A copy, so that the directories next to the program hold only what a test puts there; the
    // built sfxpack might find a stub in its own surroundings.
    fs::copy_file(SFXPACK_PATH, dir.path / "tree" / "bin" / "sfxpack");
    fs::permissions(dir.path / "tree" / "bin" / "sfxpack", fs::perms::owner_all);
    write_file(dir.path / "a.txt", "a\n");
    env.program = (dir.path / "tree" / "bin" / "sfxpack").string();
    env.unset.push_back("SFXSTUB_DIR");
  }
  // A working stub, told apart from the others by `padding` bytes behind it
  // (the archive offset shows them).
  void put_stub(const fs::path& where, size_t padding) {
    // Stubs for the other targets get the same contents, so the tests select by file name and not
    // by what the file holds.
    Bytes stub = read_file(SFXSTUB_PATH);
    stub.insert(stub.end(), padding, 0);
    write_file(where, stub);
  }
  // The archive offset of a self-extractor packed with `args`, or the error.
  std::string packed_offset(const std::vector<std::string>& extra = {}) {
    // Packs with the stub that the lookup picks, reads the archive offset from the listing and
    // subtracts the bare stub's size, which leaves the padding: "400" for a stub with 400 bytes
    // added. Errors come back as text, so a failed comparison shows them.
    std::vector<std::string> args = {"sfx", "X.EXE", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("a.txt");
    CliRun r = run_in(dir.path, args, env);
    if (r.exit_code != 0) return r.err;
    CliRun l = sfxpack(dir.path, {"list", "X.EXE"});
    std::smatch m;
    if (!std::regex_search(l.out, m, std::regex("archive at offset ([0-9]+)"))) return l.out;
    return std::to_string(std::stoull(m[1]) - fs::file_size(SFXSTUB_PATH));
  }
  TempDir dir;
  CliEnv env;
};

TEST_F(SfxpackStubLookup, PlacesInOrder) {
  CliRun none = run_in(dir.path, {"sfx", "X.EXE", "a.txt"}, env);
  EXPECT_EQ(none.exit_code, 2);
  const std::string t = (dir.path / "tree").string();
  EXPECT_EQ(none.err, "sfxpack: no linux stub (sfxstub) found; tried SFXSTUB_DIR (not set), " +
                          t + "/bin/sfxstub, " + t + "/lib/sfxstub/sfxstub, " + t +
                          "/share/sfxstub/sfxstub; name one with --stub PATH\n");

  // Stubs are added from the last place to the first and none is removed. Each new result, 400,
  // 300, 200, 100 and then 50, therefore shows that the newer place wins over all those filled
  // before it.
  put_stub(dir.path / "tree" / "share" / "sfxstub" / "sfxstub", 400);
  EXPECT_EQ(packed_offset(), "400");
  put_stub(dir.path / "tree" / "lib" / "sfxstub" / "sfxstub", 300);
  EXPECT_EQ(packed_offset(), "300");
  put_stub(dir.path / "tree" / "bin" / "sfxstub", 200);
  EXPECT_EQ(packed_offset(), "200");
  put_stub(dir.path / "env" / "sfxstub", 100);
  env.set.push_back({"SFXSTUB_DIR", (dir.path / "env").string()});
  EXPECT_EQ(packed_offset(), "100");
  put_stub(dir.path / "mine", 50);
  EXPECT_EQ(packed_offset({"--stub", "mine"}), "50");

  // Each kind by its own file name.
  EXPECT_NE(packed_offset({"--target", "dos"}).find("no dos stub (sfxstub.exe) found"),
            std::string::npos);
  // SFXSTUB_DIR is still set but holds no sfxstub.exe, so the search must go on past it to share.
  put_stub(dir.path / "tree" / "share" / "sfxstub" / "sfxstub.exe", 600);
  EXPECT_EQ(packed_offset({"--target", "dos"}), "600");
  put_stub(dir.path / "env" / "sfxstub-win.exe", 700);
  EXPECT_EQ(packed_offset({"--target", "windows"}), "700");

  CliRun v = run_in(dir.path, {"--version"}, env);
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_TRUE(std::regex_search(v.out, std::regex("^sfxpack [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << v.out;
  // --version reports the result of the same lookup for each kind: linux and windows from
  // SFXSTUB_DIR, dos from share.
  EXPECT_NE(v.out.find("linux: " + (dir.path / "env" / "sfxstub").string()), std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("dos: " + t + "/share/sfxstub/sfxstub.exe"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("windows: " + (dir.path / "env" / "sfxstub-win.exe").string()),
            std::string::npos);
}

}  // namespace
