// The self-extractor's own switches beyond /W (/? /L /T /N /Q, and -h,
// --help, --version on a POSIX host), the A key at the question, a target
// directory that is made, and an archive that ends before its end marker;
// run against the fake DOS.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/program.h"
#include "run/run_context.h"
#include "platform/dos.h"
#include "platform/sim_memory.h"
#include "support/fixtures.h"

namespace {

// The empty progress bar: ten shaded cells, then backspaces to its start, so that what is printed
// next covers it.
const std::string kBar = std::string(10, '\xB0') + std::string(10, '\b');
const std::string kCut = "Archive is truncated or damaged; extracting what is sound.\r\n";

// "OK" is padded to ten characters to cover the whole bar.
std::string tested_line(const std::string& name) {
  return "Testing " + name + " " + kBar + std::string(10, '\xDB') + std::string(10, '\b') + "OK        \r\n";
}

// Has entries and comments to show, so that a help run that went on to the archive would leave
// traces in the console or the files.
Bytes two_files() {
  return ArchiveBuilder().stored("A.TXT", "alpha").stored("B.TXT", "beta").end_marker().comment(0, "Hello")
      .comment(2, "about B").end_record().bytes();
}

// The one taken off is SFX.EXE, so this needs prepare_fake_stub first.
size_t files_besides_stub() { return fake::dos().files.size() - 1; }

struct SwitchCase {
  const char* tail;
  // n l t q ? v
  const char* flags;
  // The expected directory with its closing backslash, or an empty string when the tail names
  // none.
  const char* target;
};

// Which tokens of DOS's command tail are switches: the letter behind the
// slash decides, and only a printable one counts. (Where whole arguments
// are the rule, arguments_test.cpp has the readings.)
TEST(StubSwitches, TailsSetTheirFlags) {
  // Only the first letter behind the slash counts, so /Lxyz is /L. A slash with a control byte is
  // neither a switch nor a directory, and the word after it is still read as the target. Words
  // with hyphens are directory names here.
  const SwitchCase cases[] = {
      {"/L", "l", ""},           {"/l /q", "lq", ""},
      {"/T out", "t", "out\\"},  {"/n", "n", ""},
      {"/?", "?", ""},           {"/Lxyz", "l", ""},
      {"-h", "", "-h\\"},        {"--help", "", "--help\\"},
      {"--version", "", "--version\\"},
      {"/\x1F", "", ""},         {"/\x1Fx out", "", "out\\"},
  };
  for (const SwitchCase& c : cases) {
    fake::reset();
    fake::set_command_tail(c.tail);
    // The parser is called directly, without the program's start-up, so the flags are cleared by
    // hand to keep one row's switches out of the next.
    ctx.never_overwrite = ctx.list_only = ctx.test_only = ctx.quiet_run = ctx.show_help = ctx.show_version = 0;
    // Left unset on purpose of the check below: for a tail without a directory the parser itself
    // must write the empty string.
    char target[kTargetDirSize];
    parse_command_tail(psp_segment(), target);
    const std::string flags = c.flags;
    const std::string what = std::string("'") + c.tail + "'";
    // Compared with a bool, so a set flag must be exactly 1, not just nonzero.
    EXPECT_EQ(ctx.never_overwrite, flags.find('n') != std::string::npos) << what;
    EXPECT_EQ(ctx.list_only, flags.find('l') != std::string::npos) << what;
    EXPECT_EQ(ctx.test_only, flags.find('t') != std::string::npos) << what;
    EXPECT_EQ(ctx.quiet_run, flags.find('q') != std::string::npos) << what;
    EXPECT_EQ(ctx.show_help, flags.find('?') != std::string::npos) << what;
    // No row lists 'v', so the flag must stay 0 throughout, even for --version.
    EXPECT_EQ(ctx.show_version, flags.find('v') != std::string::npos) << what;
    EXPECT_STREQ(target, c.target) << what;
  }
}

TEST(StubSwitches, HelpOpensNothing) {
  prepare_fake_stub(two_files());
  EXPECT_EQ(run_fake_stub("/?"), 0);
  // No open at all, not even of the stub's own file to reach the archive.
  EXPECT_EQ(fake::dos().calls[fake::Call::Open], 0u);
  // rfind with position 0 can match only at the start, so this checks how the console begins
  // without fixing the rest of the help text.
  EXPECT_EQ(fake::dos().console.rfind("Usage: SFX [/W | /N] [/L | /T | /X] [/Q] [/K] [DIRECTORY] [-- ARGS]\r\n", 0), 0u);
  EXPECT_NE(fake::dos().console.find(" A yes to this and every later file."), std::string::npos);
  EXPECT_EQ(files_besides_stub(), 0u);
}

TEST(StubSwitches, ListShowsEveryEntryAndWritesNothing) {
  EntryInfo a = make_entry("A.TXT", 2, to_bytes("alpha"));
  // DOS packs the years since 1980, the month and the day: 45, 6 and 15 are 2025-06-15.
  a.date = (45 << 9) | (6 << 5) | 15;
  // DOS counts seconds in twos, so 15 is shown as 30 and the time as 13:45:30.
  a.time = (13 << 11) | (45 << 5) | 15;
  const EntryInfo b = make_entry("POEM.TXT", 11, Bytes(3000, 'p'));
  const Bytes archive = ArchiveBuilder().entry(a).entry(b).end_marker().comment(0, "Hello").end_record().bytes();
  prepare_fake_stub(archive);
  EXPECT_EQ(run_fake_stub("/L NOWHERE"), 0);
  // The packed size depends on the encoder, so the expected line is built from it, right-aligned
  // in ten columns: a two-digit size gets eight spaces.
  const std::string packed = std::to_string(b.packed.size());
  EXPECT_EQ(fake::dos().console,
            "Hello\r\n"
            "Name               Size    Packed Method  Date       Time\r\n"
            "A.TXT                 5         5      2  2025-06-15 13:45:30\r\n"
            "POEM.TXT           3000" + std::string(10 - packed.size(), ' ') + packed +
                "     11  2025-01-01 12:00:00\r\n"
                "2 entries\r\n");
  EXPECT_EQ(files_besides_stub(), 0u);
  // The directory on the command line is accepted but not made when listing.
  EXPECT_EQ(fake::dos().calls[fake::Call::MakeDir], 0u);
  // A bad header on the way: 1.
  prepare_fake_stub(ArchiveBuilder().stored("A.TXT", "a").raw(Bytes(7, 0x33)).stored("B.TXT", "b").end_marker().bytes());
  // The seven stray bytes stand between two sound entries: the list goes on to B.TXT and counts
  // both, yet the exit code tells of the damage.
  EXPECT_EQ(run_fake_stub("/L"), 1);
  EXPECT_NE(fake::dos().console.find("Skipped 7 bytes.\r\n"), std::string::npos);
  EXPECT_NE(fake::dos().console.find("2 entries\r\n"), std::string::npos);
}

TEST(StubSwitches, TestChecksEveryEntryAndWritesNothing) {
  EntryInfo bad = make_entry("BAD.TXT", 2, to_bytes("bad"));
  // One flipped bit in the stored CRC leaves the data itself intact, so the bar fills completely
  // before the mismatch is reported.
  bad.crc ^= 1;
  prepare_fake_stub(ArchiveBuilder().stored("A.TXT", "alpha").entry(bad).end_marker().bytes());
  // An older file of the same name shows that testing neither replaces it nor asks about it.
  fake::dos().files["A.TXT"].data = to_bytes("old");
  EXPECT_EQ(run_fake_stub("/T"), 1);
  EXPECT_EQ(fake::dos().console, tested_line("A.TXT") + "Testing BAD.TXT " + kBar + std::string(10, '\xDB') +
                                     std::string(10, '\b') + "CRC mismatch, file damaged.\r\n");
  EXPECT_EQ(fake_file_text("A.TXT"), "old");
  // The one file is the A.TXT placed above.
  EXPECT_EQ(files_besides_stub(), 1u);
  EXPECT_EQ(fake::dos().calls[fake::Call::Write], 0u);
  // A sound archive tests clean; one that ends early fails on that alone.
  prepare_fake_stub(ArchiveBuilder().stored("A.TXT", "alpha").end_marker().bytes());
  EXPECT_EQ(run_fake_stub("/t"), 0);
  EXPECT_EQ(fake::dos().console, tested_line("A.TXT"));
  const Bytes whole = ArchiveBuilder().stored("A.TXT", "alpha").stored("B.TXT", "beta").bytes();
  // There is no end marker and the last two bytes are gone, so the archive stops within B.TXT's
  // entry.
  prepare_fake_stub(Bytes(whole.begin(), whole.end() - 2));
  EXPECT_EQ(run_fake_stub("/T"), 1);
  // The warning comes before the first entry is tested. Only the start of the output is compared,
  // which leaves the wording for B.TXT open.
  EXPECT_EQ(fake::dos().console.rfind(kCut + tested_line("A.TXT"), 0), 0u);
}

TEST(StubSwitches, NeverOverwriteQuietAndTheAKey) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "new a").stored("B.TXT", "new b").stored("C.TXT", "c")
                            .end_marker().comment(0, "Hello").end_record().bytes();
  // A.TXT and B.TXT exist as "old" before each run and a and b are their expected contents after
  // it; C.TXT is new, so every row must write it.
  struct Case {
    const char* what;
    std::string tail, keys, console;
    const char *a, *b;
    uint8_t exit_code;
  };
  const std::string qa = "A.TXT exists.  Overwrite it? [Y/N]:", qb = "B.TXT exists.  Overwrite it? [Y/N]:";
  // The single key "a" has to serve both existing files, with no question for B.TXT. "nY" shows
  // that answers work in either case and are echoed as typed, and that /Q hides the comment and
  // progress lines but still asks.
  const Case cases[] = {
      {"/N skips existing files", "/N", "", "Hello\r\nA.TXT exists, skipped.\r\nB.TXT exists, skipped.\r\n" +
                                                  expanding_line("C.TXT"), "old", "old", 0},
      {"/N wins over /W", "/W /N", "", "Hello\r\nA.TXT exists, skipped.\r\nB.TXT exists, skipped.\r\n" +
                                           expanding_line("C.TXT"), "old", "old", 0},
      {"A answers every later question", "", "a", "Hello\r\n" + qa + "a\r\n" + expanding_line("A.TXT") +
                                                      expanding_line("B.TXT") + expanding_line("C.TXT"),
       "new a", "new b", 0},
      {"/Q shows only the question", "/Q", "nY", qa + "n\r\n" + qb + "Y\r\n", "old", "new b", 0},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(archive);
    fake::dos().files["A.TXT"].data = to_bytes("old");
    fake::dos().files["B.TXT"].data = to_bytes("old");
    EXPECT_EQ(run_fake_stub(c.tail, c.keys), c.exit_code) << c.what;
    EXPECT_EQ(fake::dos().console, c.console) << c.what;
    EXPECT_EQ(fake_file_text("A.TXT"), c.a) << c.what;
    EXPECT_EQ(fake_file_text("B.TXT"), c.b) << c.what;
    EXPECT_EQ(fake_file_text("C.TXT"), "c") << c.what;
  }
  // Under /Q a failure is one line that names the entry.
  EntryInfo bad = make_entry("BAD.TXT", 2, to_bytes("bad"));
  bad.crc ^= 1;
  // The sound entry behind the damaged one adds nothing to the console under /Q.
  prepare_fake_stub(ArchiveBuilder().entry(bad).stored("OK.TXT", "ok").end_marker().bytes());
  EXPECT_EQ(run_fake_stub("/Q"), 1);
  EXPECT_EQ(fake::dos().console, "BAD.TXT CRC mismatch, file damaged.\r\n");
  prepare_fake_stub(ArchiveBuilder().stored("OK.TXT", "ok").end_marker().bytes());
  fake::fail_at(fake::Call::Write, 1, 29);
  // A disk error gives 7, where a damaged entry gives 1.
  EXPECT_EQ(run_fake_stub("/Q"), 7);
  EXPECT_EQ(fake::dos().console, "OK.TXT Disk Error\r\n");
}

TEST(StubSwitches, AMissingTargetDirectoryIsMade) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "a").end_marker().bytes();
  // Nested, as mkdir -p; levels that exist are left alone.
  prepare_fake_stub(archive);
  // Only the top level exists, so MID and LOW have to be made. The fake's names carry no drive,
  // which is why C:\TOP here and TOP in the lookup below are the same place.
  fake::dos().directories.insert("TOP");
  EXPECT_EQ(run_fake_stub("C:\\TOP\\MID\\LOW"), 0);
  // One line with the whole path, not one for each level made.
  EXPECT_EQ(fake::dos().console, "Created directory C:\\TOP\\MID\\LOW\r\n" + expanding_line("A.TXT"));
  EXPECT_EQ(fake_file_text("TOP\\MID\\LOW\\A.TXT"), "a");
  // One that exists: no line.
  prepare_fake_stub(archive);
  for (const char* d : {"TOP", "TOP\\MID", "TOP\\MID\\LOW"}) fake::dos().directories.insert(d);
  // The same directory without a drive and with a closing backslash, which must not lead to a
  // further level.
  EXPECT_EQ(run_fake_stub("TOP\\MID\\LOW\\"), 0);
  EXPECT_EQ(fake::dos().console.find("Created"), std::string::npos);
  // One that cannot be made: one line and 7, nothing extracted.
  prepare_fake_stub(archive);
  fake::fail_at(fake::Call::MakeDir, 2, 3);
  EXPECT_EQ(run_fake_stub("ONE\\TWO"), 7);
  EXPECT_EQ(fake::dos().console, "Could not make directory ONE\\TWO\r\n");
  // Looks in the current directory: after the failure the stub must not extract there instead.
  EXPECT_EQ(fake_file_text("A.TXT"), "<missing>");
}

}  // namespace
