// The real sfxstub program: self-extractors made from archives built here,
// run in a temporary directory with redirected standard input and output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "pack/stub_attach.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Writes OUT.EXE (the real stub with `archive` attached) into `dir`.
fs::path make_sfx(const fs::path& dir, const Bytes& archive) {
  const fs::path out = dir / "OUT.EXE";
  write_file(out, attach(read_file(SFXSTUB_PATH), archive, out.string()));
  fs::permissions(out, fs::perms::owner_all);
  return out;
}

ProcessResult run_sfx(const fs::path& dir, const std::vector<std::string>& args = {},
                      const std::string& input = "") {
  std::vector<std::string> argv = {(dir / "OUT.EXE").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir, input);
}

std::string text_of(const fs::path& p) {
  Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

TEST(StubEndToEnd, ExtractsFilesWithTheirDatesAndComments) {
  TempDir t;
  EntryInfo a = make_entry("A.TXT", 2, to_bytes("alpha\n"));
  a.date = (45 << 9) | (6 << 5) | 15;  // 2025-06-15
  a.time = (13 << 11) | (45 << 5) | 15;  // 13:45:30
  Bytes big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  EntryInfo b = make_entry("BIG.BIN", 2, big);
  const Bytes archive =
      ArchiveBuilder().entry(a).entry(b).end_marker().comment(0, "Welcome").comment(2, "Big one").end_record().bytes();
  make_sfx(t.path, archive);

  const ProcessResult r = run_sfx(t.path);
  EXPECT_EQ(r.exit_code, 0);
  const std::string bar = std::string(10, '\xB0') + std::string(10, '\b');
  EXPECT_EQ(r.out.substr(0, 9 + expanding_line("A.TXT").size()), "Welcome\r\n" + expanding_line("A.TXT"));
  // The big entry's bar fills in several steps; the line still ends the same way.
  const std::string tail = std::string(10, '\b') + "Finished. \r\n";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_NE(r.out.find("Big one\r\nExpanding BIG.BIN " + bar + "\xDB"), std::string::npos);
  EXPECT_EQ(text_of(t.path / "A.TXT"), "alpha\n");
  EXPECT_EQ(read_file(t.path / "BIG.BIN"), big);

  struct stat st;
  ASSERT_EQ(stat((t.path / "A.TXT").c_str(), &st), 0);
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  EXPECT_EQ(tm.tm_year, 125);
  EXPECT_EQ(tm.tm_mon, 5);
  EXPECT_EQ(tm.tm_mday, 15);
  EXPECT_EQ(tm.tm_hour, 13);
  EXPECT_EQ(tm.tm_min, 45);
  EXPECT_EQ(tm.tm_sec, 30);
}

struct RunCase {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  int exit_code;
  std::string console;
  std::string a_content;  // A.TXT afterwards, in the current directory
};

TEST(StubEndToEnd, OverwriteAnswersAndTargetDirectory) {
  const std::string q = "A.TXT exists.  Overwrite it? [Y/N/A]:";
  const RunCase cases[] = {
      {"yes from stdin, the ignored key not echoed", {}, "xy", 0, q + "y\r\n" + expanding_line("A.TXT"), "new"},
      {"no from stdin", {}, "n", 0, q + "n\r\n", "old"},
      {"end of input answers no", {}, "", 0, q + "\r\n", "old"},
      {"/W", {"/W"}, "", 0, expanding_line("A.TXT"), "new"},
      {"/w after the directory", {"sub", "/w"}, "", 0, expanding_line("A.TXT"), "old"},
  };
  for (const RunCase& c : cases) {
    TempDir t;
    make_sfx(t.path, ArchiveBuilder().stored("A.TXT", "new").end_marker().bytes());
    write_file(t.path / "A.TXT", std::string("old"));
    fs::create_directory(t.path / "sub");
    write_file(t.path / "sub" / "A.TXT", std::string("old"));
    const ProcessResult r = run_sfx(t.path, c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out, c.console) << c.what;
    EXPECT_EQ(text_of(t.path / "A.TXT"), c.a_content) << c.what;
    if (c.args.size() == 2) {
      EXPECT_EQ(text_of(t.path / "sub" / "A.TXT"), "new") << c.what;
    }
  }
}

TEST(StubEndToEnd, DamageUnsupportedAndUnsafeEntries) {
  TempDir t;
  EntryInfo m5 = make_entry("OLD.ARC", 2, to_bytes("zz"));
  m5.method = 5;
  EntryInfo evil = make_entry("X", 2, to_bytes("evil"));
  Bytes garbage(100, 0x33);
  ArchiveBuilder builder;
  builder.stored("A.TXT", "a").raw(garbage).entry(m5).entry(evil).stored("B.TXT", "b").end_marker();
  Bytes archive = builder.bytes();
  // Rename X to ..\EVIL via the name field of its header.
  const std::string evil_name = "..\\EVIL";
  const size_t evil_at = 29 + 1 + 100 + 29 + 2 + 2;
  std::copy(evil_name.begin(), evil_name.end(), archive.begin() + static_cast<long>(evil_at));
  make_sfx(t.path, archive);
  fs::create_directory(t.path / "out");

  const ProcessResult r = run_sfx(t.path, {"out"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, expanding_line("A.TXT") + "Warning!  Encountered bad archive header!\r\nSkipped 100 bytes.\r\n" +
                       "compression type 5 not supported.\r\nUnsafe file name ..\\EVIL skipped.\r\n" +
                       expanding_line("B.TXT"));
  EXPECT_EQ(text_of(t.path / "out" / "A.TXT"), "a");
  EXPECT_EQ(text_of(t.path / "out" / "B.TXT"), "b");
  EXPECT_FALSE(fs::exists(t.path / "out" / "OLD.ARC"));
  EXPECT_FALSE(fs::exists(t.path / "EVIL"));
  EXPECT_FALSE(fs::exists(t.path / "..\\EVIL"));
}

TEST(StubEndToEnd, CrcFailureAndHostErrors) {
  TempDir t;
  EntryInfo bad = make_entry("BAD.TXT", 2, to_bytes("bad"));
  bad.crc ^= 0x8000;
  make_sfx(t.path, ArchiveBuilder().entry(bad).stored("A.TXT", "a").end_marker().bytes());
  // The target "directory" is a file: the run cannot go on.
  write_file(t.path / "missing", std::string("a file"));
  ProcessResult r = run_sfx(t.path, {"missing"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "Could not make directory missing: Not a directory\r\n");
  fs::remove(t.path / "missing");
  // A drive names nothing on this host.
  r = run_sfx(t.path, {"D:"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "Invalid drive\r\n");
  // The CRC mismatch leaves no file.
  r = run_sfx(t.path);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("CRC mismatch, file damaged.\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.path / "BAD.TXT"));
  EXPECT_EQ(text_of(t.path / "A.TXT"), "a");
}

TEST(StubEndToEnd, BareStubSaysNothingIsAttached) {
  TempDir t;
  const fs::path stub = t.path / "OUT.EXE";
  fs::copy_file(SFXSTUB_PATH, stub);
  const ProcessResult r = run_sfx(t.path);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "No archive attached.\r\n");
  // The tag stands exactly once in the image, so the attach step can find it.
  EXPECT_NO_THROW(find_stub_params(read_file(SFXSTUB_PATH)));
}

TEST(StubEndToEnd, EmptyMethodEightHugeRecordLengthsAndWildcardNames) {
  // An empty method-8 entry has no width byte; the entry behind it is intact.
  {
    TempDir t;
    EntryInfo empty = make_entry("E.TXT", 2, {});
    empty.method = 8;
    make_sfx(t.path, ArchiveBuilder().entry(empty).stored("B.TXT", "b").end_marker().bytes());
    const ProcessResult r = run_sfx(t.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Expanding E.TXT " + std::string(10, '\xB0') + std::string(10, '\b') +
                         "CRC mismatch, file damaged.\r\n" + expanding_line("B.TXT"));
    EXPECT_FALSE(fs::exists(t.path / "E.TXT"));
    EXPECT_EQ(text_of(t.path / "B.TXT"), "b");
  }
  // Records of another type whose lengths would seek backwards when signed.
  for (uint32_t length : {0x80000000u, 0xFFFFFFF0u}) {
    TempDir t;
    Bytes archive = ArchiveBuilder().stored("A.TXT", "a").end_marker().record(4, 0, {}).comment(1, "c").bytes();
    const size_t at = archive.size() - 8 - 1 - 4;
    for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<uint8_t>(length >> (8 * i));
    make_sfx(t.path, archive);
    const ProcessResult r = run_sfx(t.path);
    EXPECT_EQ(r.exit_code, 0) << length;
    EXPECT_EQ(r.out, expanding_line("A.TXT")) << length;
  }
  // Wildcard characters make a name unsafe: no question, nothing replaced.
  {
    TempDir t;
    auto named = [](const char* name) {
      EntryInfo e = make_entry("X", 2, to_bytes("evil"));
      e.name = name;
      return e;
    };
    make_sfx(t.path, ArchiveBuilder().entry(named("*.*")).entry(named("A?.TXT")).end_marker().bytes());
    write_file(t.path / "AB.TXT", std::string("keep"));
    const ProcessResult r = run_sfx(t.path, {}, "yy");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Unsafe file name *.* skipped.\r\nUnsafe file name A?.TXT skipped.\r\n");
    EXPECT_EQ(text_of(t.path / "AB.TXT"), "keep");
    EXPECT_FALSE(fs::exists(t.path / "*.*"));
    EXPECT_FALSE(fs::exists(t.path / "A?.TXT"));
  }
}

}  // namespace

// A long damaged stretch, full of markers that start no sound header (some
// only in their last byte), is scanned through the host's read-ahead: the
// count is exact, and the entries, records and comments behind it come out
// as they do without the damage.
TEST(StubEndToEnd, LongDamageScannedThroughTheReadAhead) {
  TempDir t;
  Bytes garbage = random_bytes(150000, 21);
  for (uint8_t& b : garbage)
    if (b == 0x1A) b = 0x1B;
  for (size_t i = 0; i + 29 < garbage.size(); i += 97) {
    garbage[i] = 0x1A;
    if (i % 5 == 0) {
      // Sound up to the expanded size, which is too large.
      EntryInfo near = make_entry("NEAR.TXT", 2, {});
      near.expanded_size = 0xFFFFFFFF;
      Bytes h = entry_header(near);
      for (uint8_t& b : h)
        if (b == 0x1A) b = 0x1B;
      h[0] = 0x1A;
      std::copy(h.begin(), h.end(), garbage.begin() + static_cast<long>(i));
    } else {
      garbage[i + 1] = 0xFF;
    }
  }
  Bytes text = random_bytes(70000, 4);
  ArchiveBuilder builder;
  builder.stored("A.TXT", "a")
      .raw(garbage)
      .entry(make_entry("B.BIN", 11, text))
      .stored("C.TXT", "c")
      .end_marker()
      .comment(0, "archive")
      .comment(2, "second")
      .comment(3, "third")
      .end_record();
  make_sfx(t.path, builder.bytes());
  fs::create_directory(t.path / "out");

  const ProcessResult r = run_sfx(t.path, {"out"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "archive\r\n" + expanding_line("A.TXT") +
                       "Warning!  Encountered bad archive header!\r\nSkipped " +
                       std::to_string(garbage.size()) + " bytes.\r\nsecond\r\n" +
                       expanding_line("B.BIN") + "third\r\n" + expanding_line("C.TXT"));
  EXPECT_EQ(read_file(t.path / "out" / "B.BIN"), text);
  EXPECT_EQ(text_of(t.path / "out" / "C.TXT"), "c");
}
