// Start-up, command line, memory plan, error reporting and the main loop,
// run against the fake DOS.
#include <gtest/gtest.h>

#include <cstring>

#include "run/console.h"
#include "driver/program.h"
#include "run/run_context.h"
#include "pack/encode/memory_expand.h"
#include "platform/sim_memory.h"
#include "support/fixtures.h"

namespace {

struct TailCase {
  const char* tail;
  const char* target;
  bool overwrite_all;
};

TEST(DriverCommandTail, ParsesSwitchesAndDirectoriesAsTyped) {
  const TailCase cases[] = {
      {"", "", false},
      {"   ", "", false},
      {"/W", "", true},
      {"/w", "", true},
      {"/Wxyz", "", true},
      {"out /W", "out\\", true},
      {"/W out", "out\\", true},
      {"/x out", "out\\", false},
      {"/", "", false},
      {"A:", "A:", false},
      {"dir\\", "dir\\", false},
      {"one two", "two\\", false},
      {"one/x", "one/x\\", false},
      {"/ W", "W\\", false},                // the slash token ends at the blank
      {"/W\tdir", "", true},                // a tab does not end a switch token
      {"dir\t/W", "dir\\", true},           // but it ends a directory token
      {"out /Q", "out\\", false},           // a switch after a directory keeps it
      {"/www/site", "", true},              // DOS: /w and the rest of the token
  };
  for (const TailCase& c : cases) {
    fake::reset();
    fake::set_command_tail(c.tail);
    ctx.overwrite_all = 0;
    char target[kTargetDirSize];
    std::memset(target, 'x', sizeof target);
    parse_command_tail(psp_segment(), target);
    EXPECT_STREQ(target, c.target) << "tail '" << c.tail << "'";
    EXPECT_EQ(ctx.overwrite_all, c.overwrite_all ? 1 : 0) << "tail '" << c.tail << "'";
  }
}

TEST(DriverCommandTail, DirectoryTokenLongerThan78IsRefused) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "a").end_marker().bytes();
  EXPECT_EQ(run_fake(archive, std::string(79, 'd')), 7);
  EXPECT_EQ(fake::dos().console, "Directory name too long\r\n");
  EXPECT_EQ(fake::dos().calls[fake::Call::Open], 0u);

  // 78 characters fit (A.TXT does not fit behind them), and a later token
  // replaces a too long one.
  prepare_fake_stub(archive);
  fake::dos().directories.insert(fake::normalise(std::string(78, 'd')));
  EXPECT_EQ(run_fake_stub(std::string(78, 'd')), 1);
  EXPECT_EQ(fake::dos().console, "Could not open " + std::string(78, 'd') + "\\A.TXT\r\n");
  EXPECT_EQ(run_fake(archive, std::string(90, 'd') + " " + "ok", ""), 0);
  EXPECT_EQ(fake::dos().console, "Created directory ok\r\n" + expanding_line("A.TXT"));
}

TEST(DriverMemoryPlan, BuffersFollowTheLargestFreeBlock) {
  const Bytes archive = ArchiveBuilder().end_marker().bytes();
  // Ample memory: both buffers at their largest.
  run_fake(archive);
  EXPECT_EQ(ctx.input_size, 65024);
  EXPECT_EQ(ctx.output_size, 65024);

  // The state block takes 2514 paragraphs (and one for its arena header);
  // L paragraphs are left for the buffers.
  struct Case {
    uint16_t left;  // largest free block after the state block
    uint16_t input, output;
  } cases[] = {
      // input: 900 / 2 - 375 = 75 -> 64; output: 900 - 65 - 1 - 375 = 459 -> 448
      {900, 1024, 7168},
      // input: 950 / 2 - 375 = 100 -> 96; output: 950 - 97 - 1 - 375 = 477 -> 448
      {950, 1536, 7168},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(archive);
    fake::set_free_paragraphs(static_cast<uint16_t>(2514 + 1 + 1 + c.left));
    EXPECT_EQ(run_fake_stub(), 0);
    EXPECT_EQ(ctx.input_size, c.input);
    EXPECT_EQ(ctx.output_size, c.output);
  }
}

TEST(DriverMemoryPlan, ShortageStopsBeforeAnythingIsOpened) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "a").end_marker().bytes();
  // free paragraphs after the state block -> what fails
  const uint16_t cases[] = {
      0,                 // not even the state block
      2514 + 2 + 700,    // input buffer: 350 - 375 < 0
      2514 + 2 + 880,    // input 64 paragraphs, output (880-65-375)=440 -> fits
      2514 + 2 + 878 - 60,  // input 409-375=34 -> 32 < 64
  };
  const bool fails[] = {true, true, false, true};
  for (size_t i = 0; i < 4; ++i) {
    prepare_fake_stub(archive);
    fake::set_free_paragraphs(cases[i]);
    const uint8_t rc = run_fake_stub();
    if (fails[i]) {
      EXPECT_EQ(rc, 2) << i;
      EXPECT_EQ(fake::dos().console, "Insufficient Memory\r\n") << i;
      EXPECT_EQ(fake::dos().calls[fake::Call::Open], 0u) << i;
    } else {
      EXPECT_EQ(rc, 0) << i;
    }
  }
}

TEST(DriverOwnPath, FoundBehindTheEnvironmentOrByFallbackName) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "hello").end_marker().bytes();
  // DOS 3 and later: the path behind the variables, in another directory.
  prepare_fake_stub(archive);
  fake::dos().directories.insert("BIN");
  fake::dos().files["BIN\\SELF.EXE"] = fake::dos().files["SFX.EXE"];
  fake::dos().files.erase("SFX.EXE");
  fake::set_own_path("C:\\BIN\\SELF.EXE", {"PATH=C:\\DOS", "COMSPEC=C:\\COMMAND.COM"});
  EXPECT_EQ(run_fake_stub(), 0);
  EXPECT_EQ(fake_file_text("A.TXT"), "hello");

  // DOS 2: the fallback name in the current directory, which is not there.
  fake::dos().version = 2;
  fake::dos().files.erase("A.TXT");
  EXPECT_EQ(run_fake_stub(), 7);
  EXPECT_EQ(fake::dos().console.substr(fake::dos().console.size() - 24), "Could not open SFX.EXE\r\n");
}

TEST(DriverArchive, NothingAttachedIsRefused) {
  prepare_fake_stub(ArchiveBuilder().end_marker().bytes());
  stub_params.params.archive_offset = 0;
  EXPECT_EQ(run_fake_stub(), 7);
  EXPECT_EQ(fake::dos().console, "No archive attached.\r\n");
}

TEST(DriverErrors, TableTextsAndExitCodes) {
  struct Case {
    uint16_t code;
    const char* text;
  } cases[] = {{15, "Invalid drive\r\n"}, {100, "Disk read error\r\n"},
               {101, "Disk full or write error\r\n"}, {6, "Disk Error\r\n"},
               {29, "Disk Error\r\n"}, {15 + 256, "Invalid drive\r\n"}};
  for (const Case& c : cases) {
    fake::reset();
    ctx.exit_code = 0;
    report_dos_error(c.code);
    EXPECT_EQ(fake::dos().console, c.text) << c.code;
    EXPECT_EQ(ctx.exit_code, 7);
  }
  // Lower codes never lower the exit code.
  report_out_of_memory();
  raise_exit_code(1);
  EXPECT_EQ(ctx.exit_code, 7);

  char text[12];
  const std::pair<uint32_t, const char*> numbers[] = {
      {0, "0"}, {7, "7"}, {100, "100"}, {4294967295u, "4294967295"}};
  for (const auto& [value, digits] : numbers) {
    u32_to_decimal(value, text);
    EXPECT_STREQ(text, digits);
  }
}

TEST(DriverErrors, OwnFileThatCannotBeOpened) {
  const Bytes archive = ArchiveBuilder().end_marker().bytes();
  // Codes 1 to 5 name the file; without it the run cannot go on.
  prepare_fake_stub(archive);
  fake::fail_at(fake::Call::Open, 1, 4);
  EXPECT_EQ(run_fake_stub(), 7);
  EXPECT_EQ(fake::dos().console, "Could not open SFX.EXE\r\n");
  // Other codes are DOS errors.
  prepare_fake_stub(archive);
  fake::fail_at(fake::Call::Open, 1, 15);
  EXPECT_EQ(run_fake_stub(), 7);
  EXPECT_EQ(fake::dos().console, "Invalid drive\r\n");
  // The second opening fails after the archive comment was shown.
  prepare_fake_stub(ArchiveBuilder().end_marker().comment(0, "Hi").end_record().bytes());
  fake::fail_at(fake::Call::Open, 2, 2);
  EXPECT_EQ(run_fake_stub(), 7);
  EXPECT_EQ(fake::dos().console, "Hi\r\nCould not open SFX.EXE\r\n");
}

TEST(DriverMainLoop, DosErrorInFirstPassEndsAfterTheFirstEntry) {
  const Bytes archive =
      ArchiveBuilder().stored("A.TXT", "a").stored("B.TXT", "b").end_marker().bytes();
  prepare_fake_stub(archive);
  fake::fail_at(fake::Call::Read, 2, 30);  // the first pass's second header read
  EXPECT_EQ(run_fake_stub(), 7);
  // The records are then searched for inside the entries, with the same rules.
  EXPECT_EQ(fake::dos().console, "Disk Error\r\nWarning!  Encountered bad archive header!\r\n" +
                                     expanding_line("A.TXT"));
  EXPECT_EQ(fake_file_text("A.TXT"), "a");
  EXPECT_EQ(fake_file_text("B.TXT"), "<missing>");
}

}  // namespace
