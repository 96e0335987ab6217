// sfxpack extract: our self-extractors, bare archives and an archive behind
// a stranger's prefix, extracted by the stub's own engine: the same files,
// messages and exit codes as running the self-extractor; an old file kept
// when the new one fails, nothing written through links, unsafe names
// skipped, the stub's question, code page 437 names as UTF-8.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "pack/archive_builder.h"
#include "sfxpack_cli.h"
#include "pack/stub_attach.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// An archive of `files` (name, method, data) from our own encoders, with
// an archive comment.
Bytes archive_of(const std::vector<std::tuple<std::string, int, Bytes>>& files,
                 const std::string& comment = "") {
  ArchiveBuilder b;
  for (const auto& [name, method, data] : files) b.entry(make_entry(name, method, data));
  b.end_marker();
  if (!comment.empty()) b.comment(0, comment);
  return b.end_record().bytes();
}

class SfxpackExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    text = to_bytes(std::string(3000, 'x') + "some text that repeats, some text that repeats\n");
    binary = random_bytes(5000, 11);
    fs::create_directory(dir.path / "in");
    write_file(dir.path / "in" / "a.txt", text);
    write_file(dir.path / "in" / "b.bin", binary);
    set_mtime(dir.path / "in" / "a.txt", 1735732800);
    set_mtime(dir.path / "in" / "b.bin", 1735732800);
  }
  CliRun run(const std::vector<std::string>& args, const CliEnv& env = {}) {
    return sfxpack(dir.path, args, env);
  }
  std::vector<std::tuple<std::string, int, Bytes>> every_method() const {
    return {{"M2.BIN", 2, binary}, {"M3.TXT", 3, text}, {"M8.TXT", 8, text},
            {"M9.TXT", 9, text},   {"M10.TXT", 10, text}, {"M11.BIN", 11, binary}};
  }
  TempDir dir;
  Bytes text, binary;
};

TEST_F(SfxpackExtract, SelfExtractorsBareArchivesAndStrangersPrefixes) {
  ASSERT_EQ(run({"sfx", "OURS.EXE", "--stub", SFXSTUB_PATH, "-q", "--flat", "in"}).exit_code, 0);
  write_file(dir.path / "bare.arc", archive_of(every_method(), "bare comment"));
  // A stranger's self-extractor: some program of a few KB, then the archive,
  // and no parameter block.
  Bytes stranger = random_bytes(6000, 3);
  const Bytes archive = archive_of(every_method());
  stranger.insert(stranger.end(), archive.begin(), archive.end());
  write_file(dir.path / "STRANGE.EXE", stranger);

  struct Case {
    const char* file;
    const char* where;
    std::vector<std::pair<std::string, Bytes>> files;
  };
  const Case cases[] = {
      {"OURS.EXE", "self-extractor, archive at offset", {{"A.TXT", text}, {"B.BIN", binary}}},
      {"bare.arc", "bare.arc: archive\n", {}},
      {"STRANGE.EXE", "STRANGE.EXE: archive at offset 6000, behind 6000 bytes", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::pair<std::string, Bytes>> expected = c.files;
    if (expected.empty())
      for (const auto& [name, method, data] : every_method()) expected.push_back({name, data});
    const std::string out = std::string("out-") + c.file + "/deeper";
    CliRun r = run({"extract", c.file, "-d", out});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Created directory " + out + "\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(dir_names(dir.path / out).size(), expected.size());
    for (const auto& [name, data] : expected) {
      EXPECT_EQ(read_file(dir.path / out / name), data) << name;
      EXPECT_NE(plain(r.out).find("Expanding " + name + " Finished. \n"), std::string::npos)
          << r.out;
      struct stat st {};
      ASSERT_EQ(stat((dir.path / out / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask 022
      EXPECT_EQ(st.st_mtime, 1735732800);   // the entries' 2025-01-01 12:00:00 (TZ UTC0)
    }
    // list and test find the archive the same way.
    EXPECT_NE(run({"list", c.file}).out.find(c.where), std::string::npos);
    CliRun t = run({"test", c.file});
    EXPECT_EQ(t.exit_code, 0) << t.out;
  }
  EXPECT_NE(run({"extract", "bare.arc", "-d", "again"}).out.find("bare comment\r\n"),
            std::string::npos);
}

TEST_F(SfxpackExtract, AFailedEntryKeepsTheOldFileAndNothingGoesThroughLinks) {
  EntryInfo bad = make_entry("A.TXT", 11, text);
  bad.crc ^= 0x0101;
  EntryInfo method5 = make_entry("OLD.TXT", 2, to_bytes("old method"));
  method5.method = 5;
  ArchiveBuilder b;
  b.entry(bad).entry(make_entry("LINK.TXT", 2, to_bytes("a file, not the link's target")))
      .entry(make_entry("PIPE.TXT", 2, to_bytes("a file, not into the pipe")))
      .entry(make_entry("SUB", 2, to_bytes("a directory stays")))
      .entry(make_entry("../UP.TXT", 2, to_bytes("up")))
      .entry(make_entry(".", 2, to_bytes("dot")))
      .entry(make_entry(".HIDDEN", 2, to_bytes("hidden")))
      .entry(method5)
      .entry(make_entry("GOOD.TXT", 9, text))
      .end_marker();
  write_file(dir.path / "mixed.arc", b.bytes());
  fs::create_directories(dir.path / "out" / "SUB");
  write_file(dir.path / "out" / "A.TXT", "the old file\n");
  write_file(dir.path / "outside.txt", "outside\n");
  fs::create_symlink("../outside.txt", dir.path / "out" / "LINK.TXT");
  ASSERT_EQ(mkfifo((dir.path / "out" / "PIPE.TXT").c_str(), 0644), 0);

  CliEnv env;
  env.timeout_s = 20;
  CliRun r = run({"extract", "mixed.arc", "-d", "out", "-o"}, env);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  // Failures on standard error, as the stub writes them.
  EXPECT_NE(plain(r.out).find("Expanding A.TXT \n"), std::string::npos) << r.out;
  const std::string errors = plain(r.err);
  for (const char* line : {"CRC mismatch, file damaged.\n", "Could not open out/SUB",
                           "Unsafe file name ../UP.TXT skipped.\n", "Unsafe file name . skipped.\n",
                           "Unsafe file name .HIDDEN skipped.\n",
                           "compression type 5 not supported.\n"})
    EXPECT_NE(errors.find(line), std::string::npos) << line << errors;
  EXPECT_EQ(slurp(dir.path / "out" / "A.TXT"), "the old file\n");
  // The link and the FIFO were replaced as names; what they led to is untouched.
  EXPECT_EQ(slurp(dir.path / "outside.txt"), "outside\n");
  EXPECT_FALSE(fs::is_symlink(dir.path / "out" / "LINK.TXT"));
  EXPECT_EQ(slurp(dir.path / "out" / "LINK.TXT"), "a file, not the link's target");
  EXPECT_EQ(slurp(dir.path / "out" / "PIPE.TXT"), "a file, not into the pipe");
  EXPECT_TRUE(fs::is_directory(dir.path / "out" / "SUB"));
  EXPECT_FALSE(fs::exists(dir.path / "UP.TXT"));
  EXPECT_EQ(read_file(dir.path / "out" / "GOOD.TXT"), text);
  EXPECT_EQ(dir_names(dir.path / "out"),
            (std::vector<std::string>{"A.TXT", "GOOD.TXT", "LINK.TXT", "PIPE.TXT", "SUB"}));
}

TEST_F(SfxpackExtract, ExistingFilesAsTheStubAsks) {
  write_file(dir.path / "three.arc", archive_of({{"A.TXT", 2, to_bytes("new a")},
                                                 {"B.TXT", 2, to_bytes("new b")},
                                                 {"C.TXT", 2, to_bytes("new c")}}));
  auto reset = [&] {
    fs::remove_all(dir.path / "out");
    fs::create_directory(dir.path / "out");
    for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) write_file(dir.path / "out" / n, "old");
  };
  struct Case {
    std::vector<std::string> flags;
    std::string input;
    std::string a, b, c;
  };
  const Case cases[] = {
      {{}, "", "old", "old", "old"},               // the input has ended: No
      {{}, "xYn", "new a", "old", "old"},          // other keys are passed over
      {{}, "nA", "old", "new b", "new c"},         // A: this one and every later one
      {{"-o"}, "", "new a", "new b", "new c"},
      {{"-n"}, "yyy", "old", "old", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + (c.flags.empty() ? "" : c.flags[0]));
    reset();
    std::vector<std::string> args = {"extract", "three.arc", "-d", "out"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CliEnv env;
    env.input = c.input;
    CliRun r = run(args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp(dir.path / "out" / "A.TXT"), c.a);
    EXPECT_EQ(slurp(dir.path / "out" / "B.TXT"), c.b);
    EXPECT_EQ(slurp(dir.path / "out" / "C.TXT"), c.c);
    if (c.flags.empty()) {
      EXPECT_NE(r.out.find("out/A.TXT exists.  Overwrite it? [Y/N/A]:"), std::string::npos) << r.out;
    }
    if (!c.flags.empty() && c.flags[0] == "-n") {
      EXPECT_NE(r.out.find("out/B.TXT exists, skipped.\r\n"), std::string::npos) << r.out;
    }
  }
}

TEST_F(SfxpackExtract, NamesCommentsAndFailures) {
  // Code page 437: 82h is e with an acute accent, 1Bh (ESC) shows as an arrow.
  write_file(dir.path / "cp.arc",
             archive_of({{"CAF\x82.TXT", 2, to_bytes("coffee")}}, "Hello \x1b[31mred\x1b[0m"));
  CliRun r = run({"extract", "cp.arc", "-d", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(dir.path / "out" / "CAF\xc3\xa9.TXT"), "coffee");
  // Redirected, the comment's bytes pass as the stub passes them (on a
  // terminal they are shown as code page 437 glyphs).
  EXPECT_NE(r.out.find("Hello \x1b[31mred\x1b[0m\r\n"), std::string::npos) << r.out;
  // -q: nothing but failures.
  fs::create_directory(dir.path / "quiet");
  r = run({"extract", "cp.arc", "-d", "quiet", "-q"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");

  // Cut short: said before anything is written; the whole entries come out.
  Bytes cut = archive_of({{"A.TXT", 2, to_bytes("whole")}, {"B.TXT", 2, binary}});
  cut.resize(cut.size() - 1000);
  write_file(dir.path / "cut.arc", cut);
  r = run({"extract", "cut.arc", "-d", "cut"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(plain(r.err).rfind("Archive is truncated or damaged; extracting what is sound.\n", 0), 0u)
      << r.out << r.err;
  EXPECT_EQ(slurp(dir.path / "cut" / "A.TXT"), "whole");
  EXPECT_FALSE(fs::exists(dir.path / "cut" / "B.TXT"));

  // A target that cannot be created, a missing file, a file without an archive.
  r = run({"extract", "cp.arc", "-d", "in/a.txt/sub"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_NE((r.out + r.err).find("Could not make directory in/a.txt/sub"), std::string::npos)
      << r.out << r.err;
  r = run({"extract", "nosuch.arc"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, "sfxpack: nosuch.arc: no such file\n");
  r = run({"extract", "in/a.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("holds no archive"), std::string::npos);
  EXPECT_EQ(run({"extract", "cp.arc", "-o", "-n"}).exit_code, 2);
}

// Everything under `root`: each file's bytes and modification time.
std::map<std::string, std::pair<Bytes, std::time_t>> tree_of(const fs::path& root) {
  std::map<std::string, std::pair<Bytes, std::time_t>> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
    files[fs::relative(e.path(), root).string()] = {
        S_ISREG(st.st_mode) ? read_file(e.path()) : Bytes{}, st.st_mtime};
  }
  return files;
}

// Running the self-extractor X.EXE with a target directory and a switch,
// and `sfxpack extract X.EXE -d` with the same directory and the matching
// flag, over one table of archives: the same files, the same console bytes
// on both streams, the same exit code.
TEST_F(SfxpackExtract, TheSameAsRunningTheSelfExtractor) {
  const Bytes stub = read_file(SFXSTUB_PATH);
  Bytes junk(100, 'j');
  junk[50] = 0x1A;  // a marker that starts no sound header
  EntryInfo bad_crc = make_entry("BAD.TXT", 11, text);
  bad_crc.crc ^= 0x0101;
  EntryInfo method5 = make_entry("OLD.TXT", 2, to_bytes("old method"));
  method5.method = 5;
  // A stored entry whose header says 11 bytes while its data holds 6, with
  // the right CRC: the CRC decides, the size only drives the bar.
  EntryInfo wrong_size = make_entry("SIZE.TXT", 2, to_bytes("sixsix"));
  wrong_size.expanded_size = 11;
  EntryInfo wrong_method11 = make_entry("BIGGER.TXT", 11, text);
  wrong_method11.expanded_size = 7;
  Bytes cut = archive_of(every_method());
  cut.resize(cut.size() - 2500);

  ArchiveBuilder hostile;
  for (const char* name : {"../UP.TXT", ".", "..", ".HIDDEN", "A\x7F" "B.TXT", "C:EVIL", "*.TXT",
                           "BAD\x01.TXT", " LEAD.TXT"})
    hostile.entry(make_entry(name, 2, to_bytes("hostile")));
  hostile.entry(make_entry("GOOD.TXT", 3, text)).end_marker();

  struct Case {
    const char* what;
    Bytes archive;
  };
  const Case archives[] = {
      {"sound", ArchiveBuilder()
                    .entry(make_entry("M2.BIN", 2, binary))
                    .entry(make_entry("M8.TXT", 8, text))
                    .entry(make_entry("M10.TXT", 10, text))
                    .entry(make_entry("M11.BIN", 11, binary))
                    .end_marker()
                    .comment(0, "archive comment")
                    .comment(2, "for M8")
                    .end_record()
                    .bytes()},
      {"damaged", ArchiveBuilder()
                      .entry(make_entry("M2.BIN", 2, binary))
                      .raw(junk)
                      .entry(bad_crc)
                      .entry(method5)
                      .entry(make_entry("B.TXT", 9, text))
                      .end_marker()
                      .raw(junk)
                      .comment(4, "found behind damage")
                      .bytes()},
      {"cut short", cut},
      {"hostile names", hostile.bytes()},
      {"sizes in the header that differ from the data",
       ArchiveBuilder().entry(wrong_size).entry(wrong_method11).end_marker().bytes()},
  };
  // The stub's switch and sfxpack's flag; an old M2.BIN waits in the target.
  const std::pair<std::string, std::string> switches[] = {
      {"", ""}, {"/Q", "-q"}, {"/N", "-n"}, {"/W", "-o"}};
  int n = 0;
  for (const Case& c : archives) {
    for (const auto& [stub_switch, flag] : switches) {
      SCOPED_TRACE(std::string(c.what) + " " + stub_switch);
      const fs::path a = dir.path / ("stub" + std::to_string(n));
      const fs::path b = dir.path / ("pack" + std::to_string(n++));
      for (const fs::path& where : {a, b}) {
        fs::create_directories(where / "out");
        write_file(where / "out" / "M2.BIN", "old");
        set_mtime(where / "out" / "M2.BIN", 1000000000);
      }
      write_file(a / "X.EXE", attach(stub, c.archive, "X.EXE"));
      fs::permissions(a / "X.EXE", fs::perms::owner_all);
      CliEnv as_stub;
      as_stub.program = (a / "X.EXE").string();
      as_stub.input = "y";  // one yes, then the input has ended
      std::vector<std::string> stub_args = {"out"};
      if (!stub_switch.empty()) stub_args.push_back(stub_switch);
      const CliRun ran = run_in(a, stub_args, as_stub);

      CliEnv as_pack;
      as_pack.input = "y";
      std::vector<std::string> pack_args = {"extract", "../" + a.filename().string() + "/X.EXE",
                                            "-d", "out"};
      if (!flag.empty()) pack_args.push_back(flag);
      const CliRun extracted = run_in(b, pack_args, as_pack);

      EXPECT_EQ(extracted.exit_code, ran.exit_code);
      EXPECT_EQ(extracted.out, ran.out);
      EXPECT_EQ(extracted.err, ran.err);
      EXPECT_EQ(tree_of(b / "out"), tree_of(a / "out"));
      EXPECT_FALSE(tree_of(a / "out").empty());
      EXPECT_FALSE(fs::exists(dir.path / "UP.TXT"));
    }
  }
  // What the table holds, seen once: DEL is refused like a control byte, and
  // the entries whose header sizes are wrong are extracted with their data.
  const CliRun r = run({"extract", "stub12/X.EXE", "-d", "names"});
  EXPECT_NE(plain(r.out + r.err).find("Unsafe file name A?B.TXT skipped.\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(slurp(dir.path / "stub16" / "out" / "SIZE.TXT"), "sixsix");
  EXPECT_EQ(read_file(dir.path / "stub16" / "out" / "BIGGER.TXT"), text);
}

// A file of many empty entries is walked, not collected: memory stays a
// few MiB whatever the number of entries.
TEST_F(SfxpackExtract, ListAndTestWalkWithoutCollecting) {
  EntryInfo empty = make_entry("E", 2, Bytes{});
  const Bytes header = entry_header(empty);
  constexpr size_t kEntries = 200000;  // 5.8 MB of headers, more than 16 bits count
  Bytes file;
  file.reserve(kEntries * header.size() + 2);
  for (size_t i = 0; i < kEntries; ++i) file.insert(file.end(), header.begin(), header.end());
  file.push_back(0x1A);
  file.push_back(0x00);
  write_file(dir.path / "many.arc", file);
  for (const char* cmd : {"list", "test"}) {
    SCOPED_TRACE(cmd);
    CliRun r = run({cmd, "many.arc"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory is no measure of ours
    EXPECT_LT(r.max_rss_kb, 16 * 1024);
#endif
  }
  EXPECT_NE(run({"list", "many.arc"}).out.find("200000 entries\r\n"), std::string::npos);
}

}  // namespace
