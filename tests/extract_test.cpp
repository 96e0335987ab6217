// One entry's extraction: names, the overwrite question, create failures,
// the decode loop with its progress bar, CRC check and write failures; run
// against the fake DOS.
#include <gtest/gtest.h>

#include "run/run_context.h"
#include "extract/extract.h"
#include "pack/encode/memory_expand.h"
#include "support/fixtures.h"

namespace {

const std::string kBar = std::string(10, '\xB0') + std::string(10, '\b');
std::string cells(size_t n) { return std::string(n, '\xDB'); }
std::string back(size_t n) { return std::string(n, '\b'); }

EntryInfo stored(const std::string& name, const std::string& text) {
  return make_entry(name, 2, to_bytes(text));
}

TEST(ExtractEntry, StoredFileKeepsBytesDateAndTime) {
  EntryInfo e = stored("README.TXT", "hello, world\r\n");
  e.date = 0x3C2A;
  e.time = 0x7BDF;
  EXPECT_EQ(run_fake(ArchiveBuilder().entry(e).end_marker().bytes()), 0);
  EXPECT_EQ(fake::dos().console, expanding_line("README.TXT"));
  const fake::File& f = fake::dos().files.at("README.TXT");
  EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "hello, world\r\n");
  EXPECT_EQ(f.date, 0x3C2A);
  EXPECT_EQ(f.time, 0x7BDF);
}

TEST(ExtractEntry, IntoTargetDirectory) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "a").end_marker().bytes();
  prepare_fake_stub(archive);
  fake::dos().directories.insert("OUT");
  EXPECT_EQ(run_fake_stub("OUT"), 0);
  EXPECT_EQ(fake_file_text("OUT\\A.TXT"), "a");
  EXPECT_EQ(fake_file_text("A.TXT"), "<missing>");
}

TEST(ExtractEntry, UnsafeNamesAreSkipped) {
  struct Case {
    Bytes name;  // the 13-byte field
    std::string shown;
  };
  auto field = [](const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.resize(13, 0);
    return b;
  };
  const Case cases[] = {
      {field(""), ""},
      {field("."), "."},
      {field(".."), ".."},
      {field("..\\EVIL.TXT"), "..\\EVIL.TXT"},
      {field("A/B"), "A/B"},
      {field("C:EVIL"), "C:EVIL"},
      {field("BAD\x01.TXT"), "BAD?.TXT"},
      {field("A\x7F" "B.TXT"), "A?B.TXT"},  // DEL, as the control bytes
      {field("*.*"), "*.*"},
      {field("A?.TXT"), "A?.TXT"},
      {Bytes(13, 'N'), std::string(13, 'N')},
  };
  for (const Case& c : cases) {
    Bytes archive = ArchiveBuilder().stored("X", "x").stored("GOOD.TXT", "g").end_marker().bytes();
    std::copy(c.name.begin(), c.name.end(), archive.begin() + 2);
    prepare_fake_stub(archive);
    fake::dos().files["A1.TXT"].data = to_bytes("keep");
    EXPECT_EQ(run_fake_stub(), 1) << c.shown;
    EXPECT_EQ(fake::dos().console, "Unsafe file name " + c.shown + " skipped.\r\n" + expanding_line("GOOD.TXT"))
        << c.shown;
    EXPECT_EQ(fake::dos().files.size(), 3u) << c.shown;  // SFX.EXE, A1.TXT, GOOD.TXT
    EXPECT_EQ(fake_file_text("A1.TXT"), "keep");
  }
}

struct QuestionCase {
  const char* what;
  std::string tail;
  std::string keys;
  std::string console;
  std::string content;
};

TEST(ExtractEntry, OverwriteQuestion) {
  const std::string q = "A.TXT exists.  Overwrite it? [Y/N]:";
  const QuestionCase cases[] = {
      {"yes", "", "y", q + "y\r\n" + expanding_line("A.TXT"), "new"},
      {"no", "", "N", q + "N\r\n", "old"},
      {"stray keys are echoed and ignored", "", "x1 Y", q + "x1 Y\r\n" + expanding_line("A.TXT"), "new"},
      {"the end of input answers no", "", "q", q + "q\r\n", "old"},
      {"/W replaces without asking", "/W", "", expanding_line("A.TXT"), "new"},
  };
  for (const QuestionCase& c : cases) {
    prepare_fake_stub(ArchiveBuilder().stored("A.TXT", "new").end_marker().bytes());
    fake::dos().files["A.TXT"].data = to_bytes("old");
    EXPECT_EQ(run_fake_stub(c.tail, c.keys), 0) << c.what;
    EXPECT_EQ(fake::dos().console, c.console) << c.what;
    EXPECT_EQ(fake_file_text("A.TXT"), c.content) << c.what;
  }
}

TEST(ExtractEntry, CreateFailures) {
  const Bytes archive =
      ArchiveBuilder().stored("A.TXT", "a").stored("B.TXT", "b").end_marker().bytes();
  // A read-only file is asked about, then refused as DOS refuses to replace it.
  prepare_fake_stub(archive);
  fake::dos().files["A.TXT"].read_only = true;
  fake::dos().files["A.TXT"].data = to_bytes("old");
  EXPECT_EQ(run_fake_stub("", "y"), 1);
  EXPECT_EQ(fake::dos().console, "A.TXT exists.  Overwrite it? [Y/N]:y\r\nCould not open A.TXT\r\n" +
                                     expanding_line("B.TXT"));
  EXPECT_EQ(fake_file_text("A.TXT"), "old");
  // A directory of the entry's name is never replaced, nor asked about.
  prepare_fake_stub(archive);
  fake::dos().directories.insert("A.TXT");
  EXPECT_EQ(run_fake_stub("/W"), 1);
  EXPECT_EQ(fake::dos().console, "Could not open A.TXT\r\n" + expanding_line("B.TXT"));
  EXPECT_TRUE(fake::dos().directories.count("A.TXT"));
  // A target "directory" that is a file: every entry fails.
  prepare_fake_stub(archive);
  fake::dos().files["NONE"].data = to_bytes("file");
  EXPECT_EQ(run_fake_stub("NONE"), 1);
  EXPECT_EQ(fake::dos().console, "Could not open NONE\\A.TXT\r\nCould not open NONE\\B.TXT\r\n");
  // Another code is a DOS error and ends the run after the entry.
  prepare_fake_stub(archive);
  fake::fail_at(fake::Call::CreateNew, 1, 29);
  EXPECT_EQ(run_fake_stub(), 7);
  EXPECT_EQ(fake::dos().console, "Disk Error\r\n");
  // A path longer than 79 characters cannot be built.
  prepare_fake_stub(archive);
  // 74 characters, a backslash and A.TXT need 81 bytes; 73 fit.
  const std::string dir(74, 'd');
  fake::dos().directories.insert(fake::normalise(dir));
  EXPECT_EQ(run_fake_stub(dir), 1);
  EXPECT_EQ(fake::dos().console, "Could not open " + dir + "\\A.TXT\r\nCould not open " + dir + "\\B.TXT\r\n");
  prepare_fake_stub(archive);
  fake::dos().directories.insert(fake::normalise(dir.substr(1)));
  EXPECT_EQ(run_fake_stub(dir.substr(1)), 0);
  EXPECT_EQ(fake_file_text(dir.substr(1) + "\\A.TXT"), "a");
  // The longest target directory still takes a temporary name.
  prepare_fake_stub(archive);
  const std::string longest(78, 'e');
  fake::dos().directories.insert(fake::normalise(longest));
  EXPECT_EQ(run_fake_stub(longest), 1);
  EXPECT_EQ(fake::dos().console, "Could not open " + longest + "\\A.TXT\r\nCould not open " + longest +
                                     "\\B.TXT\r\n");
  EXPECT_EQ(fake::dos().files.size(), 1u);
}

// Whatever goes wrong with an entry, a file of its name stays as it was and
// no temporary file is left.
TEST(ExtractEntry, FailuresKeepTheOldFile) {
  EntryInfo bad = stored("A.TXT", "data");
  bad.crc ^= 1;
  const EntryInfo cut = stored("A.TXT", "a longer text than the file holds");
  const Bytes cut_data(cut.packed.begin(), cut.packed.begin() + 5);
  struct Case {
    const char* what;
    Bytes archive;
    std::string console;
  };
  const std::string q = "A.TXT exists.  Overwrite it? [Y/N]:Y\r\nExpanding A.TXT " + kBar;
  const Case cases[] = {
      {"CRC mismatch", ArchiveBuilder().entry(bad).stored("B.TXT", "b").end_marker().bytes(),
       q + cells(10) + back(10) + "CRC mismatch, file damaged.\r\n" + expanding_line("B.TXT")},
      {"image ends inside the entry", ArchiveBuilder().raw(entry_header(cut)).raw(cut_data).bytes(),
       "Archive is truncated or damaged; extracting what is sound.\r\n" + q + cells(1) + back(1) +
           "CRC mismatch, file damaged.\r\nWarning!  Encountered bad archive header!\r\n"},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(c.archive);
    fake::dos().files["A.TXT"].data = to_bytes("old");
    fake::dos().files["A.TXT"].date = 0x1234;
    EXPECT_EQ(run_fake_stub("", "Y"), 1) << c.what;
    EXPECT_EQ(fake::dos().console, c.console) << c.what;
    EXPECT_EQ(fake_file_text("A.TXT"), "old") << c.what;
    EXPECT_EQ(fake::dos().files.at("A.TXT").date, 0x1234) << c.what;
    for (const auto& [path, file] : fake::dos().files)
      EXPECT_TRUE(path == "SFX.EXE" || path == "A.TXT" || path == "B.TXT") << c.what << ": " << path;
  }
}

// A failure at any step of creating, renaming and deleting: the old file is
// there, either as it was or replaced whole, and no temporary file stays.
TEST(ExtractEntry, InjectedFailuresAtEveryStepOfTheReplacement) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "new").end_marker().bytes();
  struct Case {
    fake::Call call;
    unsigned nth;
    const char* content;
    uint8_t exit_code;
  };
  // DOS renames only onto a free name: the first rename is refused, the old
  // file steps aside (2), the new one takes its name (3), the old one goes.
  const Case cases[] = {
      {fake::Call::CreateNew, 1, "old", 1},
      {fake::Call::Rename, 2, "old", 1},
      {fake::Call::Rename, 3, "old", 1},
      {fake::Call::Write, 1, "old", 7},
      {fake::Call::SetDateTime, 1, "new", 0},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(archive);
    fake::dos().files["A.TXT"].data = to_bytes("old");
    fake::fail_at(c.call, c.nth, 5);
    EXPECT_EQ(run_fake_stub("/W"), c.exit_code) << int(c.call) << " " << c.nth;
    EXPECT_EQ(fake_file_text("A.TXT"), c.content) << int(c.call) << " " << c.nth;
    EXPECT_EQ(fake::dos().files.size(), 2u) << int(c.call) << " " << c.nth;
    EXPECT_EQ(fake::dos().open_handles, 2u) << int(c.call) << " " << c.nth;  // the archive's
  }
  // A new file: one rename puts it in place.
  prepare_fake_stub(archive);
  EXPECT_EQ(run_fake_stub(), 0);
  EXPECT_EQ(fake::dos().calls[fake::Call::Rename], 1u);
  EXPECT_EQ(fake_file_text("A.TXT"), "new");
  EXPECT_EQ(fake::dos().files.size(), 2u);
}

// Names already taken by other files are passed over; DOS 2 has no 5Bh and
// creates after find-first found nothing.
TEST(ExtractEntry, TemporaryNames) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "new").end_marker().bytes();
  for (uint8_t version : {2, 5}) {
    prepare_fake_stub(archive);
    fake::dos().version = version;
    fake::dos().files["_SFX0000.TMP"].data = to_bytes("someone's");
    fake::dos().files["A.TXT"].data = to_bytes("old");
    fake::dos().files["_SFX0001.TMP"].data = to_bytes("else");
    EXPECT_EQ(run_fake_stub("/W"), 0) << int(version);
    EXPECT_EQ(fake_file_text("A.TXT"), "new") << int(version);
    EXPECT_EQ(fake_file_text("_SFX0000.TMP"), "someone's") << int(version);
    EXPECT_EQ(fake_file_text("_SFX0001.TMP"), "else") << int(version);
    EXPECT_EQ(fake::dos().files.size(), 4u) << int(version);
  }
}

TEST(ExtractEntry, UnsupportedMethodCreatesNothing) {
  for (uint8_t method : {1, 4, 5, 6, 7}) {
    EntryInfo e = stored("A.TXT", "a");
    e.method = method;
    EXPECT_EQ(run_fake(ArchiveBuilder().entry(e).stored("B.TXT", "b").end_marker().bytes()), 1);
    EXPECT_EQ(fake::dos().console, "compression type " + std::to_string(method) + " not supported.\r\n" +
                                       expanding_line("B.TXT"));
    EXPECT_EQ(fake_file_text("A.TXT"), "<missing>");
  }
}

TEST(DecodeLoop, StoredEntriesAcrossChunks) {
  // 900 paragraphs after the state block: a 1024-byte input buffer.
  for (size_t size : {0, 1, 1023, 1024, 2048, 5000}) {
    std::string text(size, 'q');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7);
    prepare_fake_stub(ArchiveBuilder().stored("A.BIN", text).end_marker().bytes());
    fake::set_free_paragraphs(2516 + 900);
    EXPECT_EQ(run_fake_stub(), 0) << size;
    EXPECT_EQ(fake_file_text("A.BIN"), text) << size;
    // Header reads of both passes, the end marker twice, the record search,
    // the search for a run record, and one read per chunk: an entry that fills whole buffers makes no
    // extra empty read.
    const unsigned chunks = size == 0 ? 1 : static_cast<unsigned>((size + 1023) / 1024);
    EXPECT_EQ(fake::dos().calls[fake::Call::Read], 6 + chunks) << size;
  }
}

TEST(DecodeLoop, MethodEightWidthByte) {
  EntryInfo wide = make_entry("W.TXT", 2, to_bytes("x"));
  wide.method = 8;
  wide.packed = {14, 0, 0};
  EntryInfo empty = make_entry("E.TXT", 2, {});
  empty.method = 8;  // no packed data: no width byte either
  const Bytes archive = ArchiveBuilder().entry(wide).entry(empty).stored("B.TXT", "b").end_marker().bytes();
  EXPECT_EQ(run_fake(archive), 1);
  EXPECT_EQ(fake::dos().console, "Expanding W.TXT " + kBar + "Packed with too many bits (14)\r\n" +
                                     "Expanding E.TXT " + kBar + "CRC mismatch, file damaged.\r\n" +
                                     expanding_line("B.TXT"));
  EXPECT_EQ(fake_file_text("W.TXT"), "<missing>");
  EXPECT_EQ(fake_file_text("E.TXT"), "<missing>");
  EXPECT_EQ(fake_file_text("B.TXT"), "b");
}

TEST(DecodeLoop, ReadAndWriteFailuresLeaveNoFile) {
  const std::string big(3000, 'z');
  const Bytes archive = ArchiveBuilder().stored("A.TXT", big).stored("B.TXT", "b").end_marker().bytes();
  struct Case {
    const char* what;
    fake::Call call;
    unsigned nth;
    uint16_t error;
    bool short_write;
    std::string message;
  } cases[] = {
      {"chunk read fails", fake::Call::Read, 6, 30, false, "Disk Error\r\n"},
      {"write fails", fake::Call::Write, 1, 29, false, "Disk Error\r\n"},
      {"short write", fake::Call::Write, 2, 0, true, "Disk full or write error\r\n"},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(archive);
    fake::set_free_paragraphs(2516 + 900);
    if (c.short_write)
      fake::short_write_at(c.nth, 10);
    else
      fake::fail_at(c.call, c.nth, c.error);
    EXPECT_EQ(run_fake_stub(), 7) << c.what;
    const std::string& out = fake::dos().console;
    EXPECT_EQ(out.substr(out.size() - c.message.size()), c.message) << c.what;
    EXPECT_EQ(fake_file_text("A.TXT"), "<missing>") << c.what;
    EXPECT_EQ(fake_file_text("B.TXT"), "<missing>") << c.what;  // the run ended
  }
}

TEST(ProgressBar, FillsInProportionAndNeverEmpties) {
  struct Step {
    uint32_t done, expected;
    uint16_t drawn_after;
    size_t printed;
  };
  const std::vector<std::vector<Step>> runs = {
      {{0, 0, 10, 10}},                                   // empty entry: all at once
      {{1, 10, 1, 1}, {5, 10, 5, 4}, {10, 10, 10, 5}, {25, 10, 10, 0}},  // more than expected
      // both shifted by 7 bits: 23437 * 10 / 46875 rounds down to 4
      {{3000000, 6000000, 4, 4}, {6000000, 6000000, 10, 6}},
      {{0x10000, 0x20000, 5, 5}, {0x1FFFF, 0x20000, 9, 4}},
      {{70000, 100, 10, 10}},                                           // expected shifts to 0
  };
  for (const auto& run : runs) {
    fake::reset();
    uint16_t drawn = 0;
    size_t before = 0;
    for (const Step& s : run) {
      update_progress(s.done, s.expected, 10, &drawn);
      EXPECT_EQ(drawn, s.drawn_after) << s.done << "/" << s.expected;
      EXPECT_EQ(fake::dos().console.size() - before, s.printed) << s.done << "/" << s.expected;
      before = fake::dos().console.size();
    }
    EXPECT_EQ(fake::dos().console, cells(before));
  }
}

}  // namespace
