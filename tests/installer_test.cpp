// Installers through the fake DOS: the run record read and refused, the
// program run after a clean extraction with its arguments and the user's,
// the temporary directory made and removed, and every case that runs
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/run_record.h"
#include "platform/dos.h"
#include "support/fixtures.h"

namespace {

// Two flat entries, SETUP.COM the second, and the run record `data`.
Bytes flat_installer(const Bytes& data) {
  // Two stored entries, then the run record. The last argument of run_record_data counts entries
  // from 1, so SETUP.COM is named by 2 and README.TXT by 1; 0 names none and is refused further
  // down.
  ArchiveBuilder b;
  b.stored("README.TXT", "read me").stored("SETUP.COM", "program").end_marker();
  b.record(kRecordRun, 0, data).end_record();
  return b.bytes();
}

// TEMP is added after prepare_fake_stub because the looping tests rely on that call to start the
// fake afresh: they expect one run and one temporary directory per case, not a growing total. A
// test that needs TEMP missing calls the two fixtures itself.
uint8_t run_dos(const Bytes& archive, const std::string& tail) {
  prepare_fake_stub(archive);
  fake::dos().directories.insert("TEMP");
  return run_fake_stub(tail);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Installer, DosRunsTheEntryWithStoredArgumentsAndTheTailBehindDashes) {
  // Flags 0 and a target of OUT: the program runs from OUT and stays there, so no temporary
  // directory may be made or removed.
  const Bytes archive = flat_installer(run_record_data(0, "SETUP.COM", {"/S", "two words"}, 2));
  prepare_fake_stub(archive);
  fake::dos().run_result = 3;
  // Everything behind "-- " reaches the program as one argument, double blank and tab intact. The
  // /Q in it belongs to the program, which is why the "Running" line is still expected. The exit
  // code 3 is the program's own.
  EXPECT_EQ(run_fake_stub(" OUT -- /Q  more\targs"), 3);
  const auto& d = fake::dos();
  ASSERT_EQ(d.runs.size(), 1u);
  EXPECT_EQ(d.runs[0].root, "OUT\\");
  EXPECT_EQ(d.runs[0].program, "SETUP.COM");
  EXPECT_EQ(d.runs[0].arguments, (std::vector<std::string>{"/S", "two words", "/Q  more\targs"}));
  // The files are those recorded with the run, so this proves that extraction was finished before
  // the program started.
  EXPECT_TRUE(d.runs[0].files.count("OUT\\SETUP.COM"));
  EXPECT_TRUE(has(d.console, "Running SETUP.COM /S two words /Q  more\targs\r\n"));
  EXPECT_TRUE(d.temps_made.empty());
  EXPECT_TRUE(d.trees_removed.empty());
}

TEST(Installer, HostRunsTheTreePathWithTheArgumentsBehindDashes) {
  ArchiveBuilder b;
  b.stored("INSTALL.SH", "#!/bin/sh").end_marker();
  // The item gives entry 1 a tree path. The run record and the expected program both use that
  // path, not the flat name INSTALL.SH.
  item(b, ItemData(1, 0).path("app/install.sh").name("INSTALL.SH"));
  b.record(kRecordRun, 0, run_record_data(0, "app/install.sh", {"a b"}, 1)).end_record();
  prepare_fake_stub(b.bytes());
  fake::dos().host_rules = true;
  // Under host rules the arguments come as separate strings, the first being the stub's own name.
  // They must stay separate, down to the empty one at the end, where DOS hands on a single tail.
  fake::dos().arguments = {"SFX", "OUT", "--", "/W", "--keep", ""};
  // 255 is the largest value that fits the uint8_t result, so it shows the program's code coming
  // through whole.
  fake::dos().run_result = 255;
  EXPECT_EQ(run_fake_stub(""), 255) << fake::dos().errors;
  const auto& d = fake::dos();
  ASSERT_EQ(d.runs.size(), 1u);
  EXPECT_EQ(d.runs[0].program, "app/install.sh");
  // Behind "--" nothing is an option or a target of the stub's.
  EXPECT_EQ(d.runs[0].arguments, (std::vector<std::string>{"a b", "/W", "--keep", ""}));
  // The blank before the line end comes from the empty last argument.
  EXPECT_TRUE(has(d.console, "Running app/install.sh a b /W --keep \r\n"));
}

TEST(Installer, TemporaryDirectoryIsMadeUsedAndRemoved) {
  const Bytes archive = flat_installer(run_record_data(kRunTemporary, "SETUP.COM", {}, 2));
  struct Case {
    std::string tail;
    // `temporary` is whether a directory is made, `removed` whether it goes afterwards, `runs`
    // whether the program starts; `root` is checked only when it does.
    bool temporary, removed, runs;
    std::string root;
  } cases[] = {
      {"", true, true, true, "C:\\TEMP\\SFX00001\\"},
      {"/Q", true, true, true, "C:\\TEMP\\SFX00001\\"},
      {"/K", true, false, true, "C:\\TEMP\\SFX00001\\"},
      {"/Q /K", true, false, true, "C:\\TEMP\\SFX00001\\"},
      {"OUT", false, false, true, "OUT\\"},  // a target given: nothing temporary
      {"/X", false, false, false, ""},       // extract only: here, as without the record
      {"/L", false, false, false, ""},
      {"/T", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    fake::dos().run_result = 0;
    EXPECT_EQ(run_dos(archive, c.tail), 0) << fake::dos().console;
    const auto& d = fake::dos();
    EXPECT_EQ(d.temps_made.size(), c.temporary ? 1u : 0u);
    EXPECT_EQ(d.trees_removed.size(), c.removed ? 1u : 0u);
    ASSERT_EQ(d.runs.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_EQ(d.runs[0].root, c.root);
    }
    if (c.temporary) {
      // The root carries the drive, C:\TEMP\SFX00001\, while the fake keys its files without it.
      EXPECT_TRUE(d.runs[0].files.count("TEMP\\SFX00001\\SETUP.COM"));
      // /K must also hold if the user interrupts: the directory is marked for removal on interrupt
      // exactly when it would be removed at a normal end.
      EXPECT_EQ(d.temp_removed_on_interrupt, c.removed);
      EXPECT_EQ(d.files.count("TEMP\\SFX00001\\SETUP.COM"), c.removed ? 0u : 1u);
      // The "Kept" line shows even under /Q, as the "/Q /K" case expects, since the user has to
      // learn where the files are. Only the "Running" line is silenced.
      EXPECT_EQ(has(d.console, "Kept C:\\TEMP\\SFX00001\r\n"), !c.removed);
      EXPECT_EQ(has(d.console, "Running"), c.tail.find("/Q") == std::string::npos);
    }
    if (c.tail == "/X") {
      // With no target, /X extracts into the current directory, so the name has no prefix.
      EXPECT_EQ(fake_file_text("SETUP.COM"), "program");
    }
  }
}

TEST(Installer, NothingRunsAfterAFailureOrDamage) {
  const Bytes record = run_record_data(kRunTemporary, "SETUP.COM", {}, 2);
  // Builds one archive per kind of damage: `between` goes raw between the two entries, `behind`
  // raw after the run record, and `cut` ends the archive before the end marker and so before any
  // record.
  auto with = [&](const std::string& between, bool bad_crc, const std::string& behind, bool cut) {
    ArchiveBuilder b;
    EntryInfo readme = make_entry("README.TXT", 2, to_bytes("read me"));
    // Flipping one bit of the stored CRC makes it differ from that of the intact data.
    if (bad_crc) readme.crc ^= 1;
    b.entry(readme).raw(between).stored("SETUP.COM", "program");
    if (cut) return b.bytes();
    b.end_marker().record(kRecordRun, 0, record).raw(behind).end_record();
    return b.bytes();
  };
  struct Case {
    const char* what;
    Bytes archive;
    uint8_t exit_code;
  } cases[] = {
      {"a CRC failure", with("", true, "", false), 1},
      {"a bad header", with("junk", false, "", false), 0},
      {"a damaged record behind it", with("", false, "junk behind", false), 0},
      {"no end marker", with("", false, "", true), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t code = run_dos(c.archive, "");
    const auto& d = fake::dos();
    EXPECT_TRUE(d.runs.empty());
    if (std::string(c.what) == "no end marker") continue;  // its run record is never reached
    // Damage around the entries leaves the exit code at 0 and a failed entry makes it 1, yet both
    // keep the program from running.
    EXPECT_EQ(code, c.exit_code) << d.console;
    EXPECT_TRUE(has(d.console, "SETUP.COM not run: an entry failed or the archive is damaged.\r\n")) << d.console;
    // The temporary directory was made before the failure was known, so it has to go although
    // nothing ran.
    EXPECT_EQ(d.trees_removed.size(), 1u);
  }
}

TEST(Installer, RefusedRecordsRunNothingAndExtractAsWithout) {
  Bytes long_record = run_record_data(0, "SETUP.COM", {std::string(4100, 'a')}, 2);
  Bytes truncated = run_record_data(0, "SETUP.COM", {"x"}, 2);
  // One byte short of what the record's own contents call for.
  truncated.resize(truncated.size() - 1);
  struct Case {
    const char* why;
    std::vector<Bytes> records;
  } cases[] = {
      {"unsafe path", {run_record_data(0, "../SETUP.COM", {}, 2)}},
      {"unsafe path", {run_record_data(0, "/bin/sh", {}, 2)}},
      {"unsafe path", {run_record_data(0, "a//SETUP.COM", {}, 2)}},
      {"record truncated", {truncated}},
      {"unknown flags", {run_record_data(0x80, "SETUP.COM", {}, 2)}},
      {"damaged argument", {run_record_data(0, "SETUP.COM", {std::string("a\0b", 3)}, 2)}},
      {"no entry", {run_record_data(0, "SETUP.COM", {}, 0)}},
      {"record too long", {long_record}},
      {"a second run record", {run_record_data(0, "SETUP.COM", {}, 2), run_record_data(0, "README.TXT", {}, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ArchiveBuilder b;
    b.stored("README.TXT", "read me").stored("SETUP.COM", "program").end_marker();
    // The last case adds two records that would each be sound alone. The second is refused, and
    // the first must not run either.
    for (const auto& r : c.records) b.record(kRecordRun, 0, r);
    b.end_record();
    // A refusal costs only the run: the exit code is 1, but the entries are still extracted to
    // OUT.
    EXPECT_EQ(run_dos(b.bytes(), "OUT"), 1);
    const auto& d = fake::dos();
    EXPECT_TRUE(d.runs.empty());
    EXPECT_TRUE(has(d.console, std::string("Run record refused: ") + c.why + ".\r\n")) << d.console;
    EXPECT_EQ(fake_file_text("OUT\\SETUP.COM"), "program");
  }
}

TEST(Installer, AProgramThatCannotStartEndsWithSeven) {
  prepare_fake_stub(flat_installer(run_record_data(kRunTemporary, "SETUP.COM", {}, 2)));
  fake::dos().directories.insert("TEMP");
  // The error stands for a start that fails, unlike run_result, which is the code of a program
  // that ran. The temporary directory is removed here too.
  fake::dos().run_error = kDosErrorFileNotFound;
  EXPECT_EQ(run_fake_stub(""), 7);
  EXPECT_TRUE(has(fake::dos().console, "Could not run SETUP.COM"));
  EXPECT_EQ(fake::dos().trees_removed.size(), 1u);
}

TEST(Installer, NoTemporaryDirectoryMeansNothingExtracted) {
  prepare_fake_stub(flat_installer(run_record_data(kRunTemporary, "SETUP.COM", {}, 2)));  // no TEMP
  // The stub gives up before the first entry instead of extracting somewhere else, with the same
  // exit code 7 as for a program that cannot start.
  EXPECT_EQ(run_fake_stub(""), 7);
  EXPECT_TRUE(has(fake::dos().console, "Could not make a temporary directory"));
  EXPECT_TRUE(fake::dos().runs.empty());
  EXPECT_EQ(fake::dos().files.size(), 1u);  // the own file alone
}

TEST(InstallerDeathTest, AProgramEndedBySignalEndsTheStubSo) {
  prepare_fake_stub(flat_installer(run_record_data(0, "SETUP.COM", {}, 2)));
  fake::dos().run_result = kRunEndedBySignal + 2;
  // The stub ends its whole process here, so EXPECT_EXIT runs it in a child. Signal 2 gives 128 +
  // 2 = 130, the code shells use for it.
  EXPECT_EXIT(run_fake_stub(""), ::testing::ExitedWithCode(130), "");
}

}  // namespace
