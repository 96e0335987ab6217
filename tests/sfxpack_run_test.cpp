// Installers: the run record sfxpack writes for --run, --run-arg and --temp
// (read back with the format's parser: flags, path, arguments, entry index,
// its place among the records), what it refuses before anything is
// written, and the line sfxpack list shows for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "format/archive_layout.h"
#include "format/run_record.h"
#include "pack/archive_builder.h"
#include "pack/pack.h"
#include "read/archive_locate.h"
#include "sfxpack_cli.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// The records of a bare archive, hopped to through its entries: each
// record's type, entry number and data.
struct Record {
  uint8_t type;
  // The entry-number field of the record's header. The end record has no such field and gets 0.
  uint16_t number;
  // What follows the eight-byte record header; empty for the end record.
  Bytes data;
};

// Entries are passed over by their 29-byte header and the packed size at offset 15. That part
// reads with at(), which throws if the end marker is missing, where [] would run past the buffer.
std::vector<Record> records_of(const Bytes& a) {
  size_t at = 0;
  while (a.at(at) == kEntryMarker && a.at(at + 1) != kMethodEnd) at += 29 + load_le32(&a[at + 15]);
  at += 2;
  std::vector<Record> out;
  while (at + 2 <= a.size()) {
    // Has to come before the length is read: the end record is two bytes long, while others have
    // eight bytes of header (FE, type, number, length), so its length would lie behind the end of
    // the archive.
    if (a[at + 1] == kRecordEnd) {  // FE 00, the last bytes
      EXPECT_EQ(at + 2, a.size());
      out.push_back({kRecordEnd, 0, {}});
      break;
    }
    const uint32_t length = load_le32(&a[at + 4]);
    out.push_back({a[at + 1], load_le16(&a[at + 2]),
                   Bytes(a.begin() + static_cast<long>(at + 8), a.begin() + static_cast<long>(at + 8 + length))});
    // The length counts the data alone: a record with 10 bytes of data takes 18.
    at += 8 + length;
  }
  return out;
}

class SfxpackRun : public ::testing::Test {
 protected:
  // With pieces of 1000 bytes big.bin takes entries 1 to 3, install.sh is 4 and d.txt is 5. The
  // link `setup` gets no entry; it is there for the test that --run refuses links.
  void SetUp() override {
    // In archive order: app/big.bin (in three pieces when they are small),
    // app/install.sh, app/sub/d.txt.
    fs::create_directories(dir.path / "app" / "sub");
    write_file(dir.path / "app" / "big.bin", random_bytes(2500, 7));
    write_file(dir.path / "app" / "install.sh", "#!/bin/sh\necho installed\n");
    write_file(dir.path / "app" / "sub" / "d.txt", "data");
    fs::create_symlink("install.sh", dir.path / "app" / "setup");
  }
  // The piece size is not part of the fixture and would carry over into later tests. TearDown also
  // runs after a failed ASSERT.
  void TearDown() override { set_piece_size_for_tests(0); }

  // Packs within this process, which is what lets set_piece_size_for_tests() take effect. Paths,
  // quiet and method are overwritten here, so setting them in `opt` does nothing.
  std::vector<Record> pack_app(PackOptions opt) {
    opt.paths = {(dir.path / "app").string()};
    opt.quiet = true;
    opt.method = PackMethod::kStored;
    pack(opt, (dir.path / "out.arc").string(), "");
    return records_of(read_file(dir.path / "out.arc"));
  }

  TempDir dir;
};

TEST_F(SfxpackRun, TheRecordHoldsTheProgramItsArgumentsAndItsEntry) {
  // `index` counts entries from 1. In the tree, install.sh is 4, behind the three pieces of
  // big.bin; in the flat archive it is 2, because big.bin stays one entry there despite the small
  // piece size.
  const struct {
    bool flat;
    const char* run;
    std::vector<std::string> args;
    bool temporary;
    const char* stored;
    uint32_t index;
  } cases[] = {
      {false, "app/install.sh", {"--prefix=/opt", "two words", ""}, true, "app/install.sh", 4},
      {false, "app/big.bin", {}, false, "app/big.bin", 1},  // a file in pieces: its first entry
      {false, "app/sub/d.txt", {"x"}, false, "app/sub/d.txt", 5},
      {true, "install.sh", {"-y"}, true, "INSTALL.SH", 2},  // the entry name, in any case
      {true, "D.TXT", {}, false, "D.TXT", 3},
  };
  set_piece_size_for_tests(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    PackOptions opt;
    opt.flat = c.flat;
    opt.run = c.run;
    opt.run_args = c.args;
    opt.run_temporary = c.temporary;
    // Both kinds of comment are added so that there are records the run record has to come behind.
    opt.comment = "archive";
    opt.entry_comments = {c.flat ? "D.TXT=last" : "app/sub/d.txt=last"};
    const std::vector<Record> records = pack_app(opt);
    // Behind every comment and item, alone, its entry number 0.
    ASSERT_GE(records.size(), 2u);
    // The last but one, with only the end record after it; the size check above keeps the index
    // from wrapping.
    const Record& run = records[records.size() - 2];
    EXPECT_EQ(records.back().type, kRecordEnd);
    ASSERT_EQ(run.type, kRecordRun);
    EXPECT_EQ(run.number, 0);
    int runs = 0;
    // Adds 1 for each match, as the comparison is done before the +=.
    for (const Record& r : records) runs += r.type == kRecordRun;
    EXPECT_EQ(runs, 1);

    RunRecord r;
    // The parsed record points into run.data, so `records` has to live as long as `r` is used.
    ASSERT_EQ(parse_run_record(run.data.data(), static_cast<uint32_t>(run.data.size()), &r), kRunSound);
    EXPECT_EQ(r.flags, c.temporary ? kRunTemporary : 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.program), r.program_length), c.stored);
    uint32_t at;
    EXPECT_EQ(run_arguments(r, &at), c.args);
    EXPECT_EQ(r.entry_index, c.index);
    // `at` is where the arguments end, counted from r.arguments. Adding their own offset and the
    // four bytes of the entry index must give the whole size.
    EXPECT_EQ(static_cast<size_t>(r.arguments - run.data.data()) + at + 4, run.data.size());  // no bytes behind
  }
  // Without --run, no run record.
  for (const Record& r : pack_app(PackOptions{})) EXPECT_NE(r.type, kRecordRun);
}

TEST_F(SfxpackRun, WhatCannotRunIsRefusedBeforeAnythingIsWritten) {
  // As long as a whole record may be, so it cannot fit: with the 14 bytes of app/install.sh and 11
  // bytes of other fields it makes the 4,121 in the message.
  const std::string long_arg(4096, 'x');
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--run", "app/nope.sh"}, "sfxpack: --run app/nope.sh is not among the packed files; give a packed file's path in the archive"},
      {{"--run", "app/sub"}, "sfxpack: --run app/sub is a directory; give the packed file to run"},
      {{"--run", "app/setup"}, "sfxpack: --run app/setup is a symbolic link; give the packed file it points to"},
      {{"--run", "./app/install.sh"}, "sfxpack: --run ./app/install.sh is not a name in the archive; give its path in the archive, app/install.sh"},
      {{"--flat", "--run", "./app/install.sh"}, "sfxpack: --run ./app/install.sh is not a name in the archive; give its entry name, INSTALL.SH"},
      {{"--flat", "--run", "app/install.sh"}, "sfxpack: --run app/install.sh is not among the packed files; give a packed file's entry name"},
      {{"--run-arg", "x"}, "sfxpack: --run-arg goes with --run PROGRAM, the packed file to run"},
      {{"--temp"}, "sfxpack: --temp goes with --run PROGRAM, the packed file to run"},
      {{"--run", "app/install.sh", "--run-arg", long_arg},
       "sfxpack: --run app/install.sh: its record would be 4,121 bytes, and readers take at most 4,096"},
  };
  // Taken once, before the first case: no case may change the directory, so one listing serves
  // them all.
  const std::vector<std::string> before = dir_names(dir.path);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sfx", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Given as ./app on purpose: files are stored under app/, so a --run path that copies the
    // spelling of the argument is not a path in the archive.
    args.push_back("./app");
    const CliRun r = sfxpack(dir.path, args);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.exit_code, 2);
    // rfind() from position 0 can match only at the start, so this asks whether the message begins
    // with the line.
    EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
    // The first line break must be the last character. Empty output would pass here, npos being on
    // both sides, but fails the check above.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_EQ(dir_names(dir.path), before);                   // no output, no temporary file
  }
}

TEST_F(SfxpackRun, ListShowsTheProgramAndItsArguments) {
  // The --temp behind --run-arg becomes an argument of the program; the later one, standing alone,
  // is the option.
  CliRun r = sfxpack(dir.path, {"sfx", "out", "-q", "--run", "app/install.sh", "--run-arg", "-y",
                                "--run-arg", "--temp",  // a value, however it looks
                                "--run-arg", "two words", "--run-arg", "", "--run-arg", "say \"hi\"",
                                "--run-arg", "tab\there", "--temp", "app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = sfxpack(dir.path, {"list", "out"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Arguments that are empty or hold blanks or quotes are shown in quotes, with inner quotes
  // escaped. The tab becomes a backslash and a t, and that alone brings no quotes.
  const std::string last = "Runs: app/install.sh -y --temp \"two words\" \"\" \"say \\\"hi\\\"\" tab\\there "
                           "(in a temporary directory, removed afterwards)\n";
  // Keeps the subtraction in the next line from wrapping when the output is too short.
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
  // The three files only: neither the link nor the run record counts as an entry.
  EXPECT_NE(r.out.find("3 entries"), std::string::npos) << r.out;

  r = sfxpack(dir.path, {"create", "flat.arc", "-q", "--flat", "--run", "install.sh", "app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = sfxpack(dir.path, {"list", "flat.arc"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The line break right behind the name shows that neither arguments nor the note on a temporary
  // directory follow. The name was given in lower case and is listed as the entry has it.
  EXPECT_NE(r.out.find("\r\nRuns: INSTALL.SH\n"), std::string::npos) << r.out;
}

// Run records as list meets them through the engine: sound, refused,
// twice, behind damage.
TEST(SfxpackRunFind, ListShowsOnlyARecordTheStubTakes) {
  // Flags 0, the path, no arguments, entry 1.
  const auto sound = [](const std::string& path) { return run_record_data(0, path, {}, 1); };
  Bytes index0 = sound("A.TXT");
  // The last four bytes are the entry index, low byte first: 01 00 00 00 becomes 0, which names no
  // entry.
  index0[index0.size() - 4] = 0;
  Bytes cut = ArchiveBuilder().stored("A.TXT", "a").end_marker().record(kRecordRun, 0, sound("A.TXT")).bytes();
  // The record's header still gives the full length, two bytes more than the file has.
  cut.resize(cut.size() - 2);  // the record's data cut short by the file's end
  // Where `shown` is "", the whole list output must have no Runs line. Of two run records neither
  // is shown, not even the first. The 4,097 bytes are one more than a record may have.
  const struct {
    const char* what;
    Bytes archive;
    const char* shown;  // the Runs line, or "" for none
  } cases[] = {
      {"sound, among other records",
       ArchiveBuilder().stored("A.TXT", "a").stored("B.TXT", "b").end_marker().comment(0, "hi")
           .record(9, 0, Bytes(5, 0)).record(kRecordRun, 0, sound("B.TXT")).comment(2, "b").end_record().bytes(),
       "Runs: B.TXT"},
      {"no end record behind it",
       ArchiveBuilder().stored("A.TXT", "a").end_marker().record(kRecordRun, 0, sound("A.TXT")).bytes(),
       "Runs: A.TXT"},
      {"none", ArchiveBuilder().stored("A.TXT", "a").end_marker().comment(0, "hi").end_record(true).bytes(), ""},
      {"entry index 0", ArchiveBuilder().stored("A.TXT", "a").end_marker().record(kRecordRun, 0, index0).bytes(), ""},
      {"cut short", cut, ""},
      {"over 4,096 bytes",
       ArchiveBuilder().stored("A.TXT", "a").end_marker().record(kRecordRun, 0, Bytes(4097, 'a')).bytes(), ""},
      {"a second one",
       ArchiveBuilder().stored("A.TXT", "a").end_marker().record(kRecordRun, 0, sound("A.TXT"))
           .record(kRecordRun, 0, sound("A.TXT")).end_record().bytes(),
       ""},
      {"behind a damaged record",
       ArchiveBuilder().stored("A.TXT", "a").end_marker().raw("xx").record(kRecordRun, 0, sound("A.TXT")).bytes(), ""},
      // Found past the damage, as the stub finds it (which then runs nothing).
      {"behind a damaged entry header",
       ArchiveBuilder().stored("A.TXT", "a").raw("junk").stored("B.TXT", "b").end_marker()
           .record(kRecordRun, 0, sound("A.TXT")).bytes(),
       "Runs: A.TXT"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.path / "c.arc", c.archive);
    const CliRun r = sfxpack(dir.path, {"list", "c.arc"});
    const size_t at = r.out.find("Runs: ");
    // Takes the text from "Runs: " up to the line break, or "" if there is none, so anything extra
    // on the line fails as well.
    EXPECT_EQ(at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at), c.shown) << r.out;
  }

  // The engine's refusal, once, exit code 1, no Runs line.
  write_file(dir.path / "bad.arc",
             ArchiveBuilder().stored("A.TXT", "a").end_marker().record(kRecordRun, 0, index0).bytes());
  const CliRun r = sfxpack(dir.path, {"list", "bad.arc"});
  // 1, for an archive that was listed but has something wrong in it; the refused command lines
  // above give 2.
  EXPECT_EQ(r.exit_code, 1);
  // Compared as a whole, so a second copy of the message or any other warning fails the test.
  EXPECT_EQ(plain(r.err), "Run record refused: no entry.\n");
  EXPECT_EQ(r.out.find("Runs:"), std::string::npos) << r.out;
}

}  // namespace
