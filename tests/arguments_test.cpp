// Where the system hands over whole arguments (POSIX, Windows) against
// DOS's command tail, run against the fake DOS: the readings of argv,
// refused options, failures apart from ordinary output with the system's
// reason, making the target (injected mkdir failures, roots never made,
// shares and \\?\ paths on Windows), /Q, the question and the usage line;
// and the archive cut short, which ends with exit code 1 on every build.
#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "driver/program.h"
#include "run/run_context.h"
#include "platform/dos.h"
#include "support/fixtures.h"

namespace {

enum class Sys { Dos, Posix, Windows };

const char* name_of(Sys s) { return s == Sys::Dos ? "DOS" : s == Sys::Posix ? "POSIX" : "Windows"; }

// Sets the fake up as `sys` with these arguments (DOS: the tail they make
// joined by blanks).
std::string arrange(Sys sys, const std::vector<std::string>& args) {
  fake::dos().host_rules = sys == Sys::Posix;
  std::string tail;
  for (const std::string& a : args) tail += (tail.empty() ? "" : " ") + a;
  if (sys != Sys::Dos) {
    fake::dos().arguments = {"SFX.EXE"};
    fake::dos().arguments.insert(fake::dos().arguments.end(), args.begin(), args.end());
    tail.clear();
  }
  return tail;
}

// Runs the stub prepared by prepare_fake_stub as `sys`.
uint8_t run_as(Sys sys, const std::vector<std::string>& args, const std::string& keys = "") {
  const std::string tail = arrange(sys, args);
  return run_fake_stub(tail, keys);
}

Bytes one_file() { return ArchiveBuilder().stored("A.TXT", "a").end_marker().bytes(); }

const std::string kCut = "Archive is truncated or damaged; extracting what is sound.\r\n";

// What each argument is: a switch, a long option, the target, or refused.
TEST(WholeArguments, EachArgumentIsOneToken) {
  struct Case {
    Sys sys;
    std::vector<std::string> args;
    const char* flags;   // w n l t q ? v
    const char* target;  // nullptr: none (an option refused is no target)
  };
  const std::string word(300, 'a');
  const Case cases[] = {
      {Sys::Posix, {"my dir"}, "", "my dir"},
      {Sys::Windows, {"C:\\Program Files\\x y"}, "", "C:\\Program Files\\x y"},
      {Sys::Posix, {"/W", "/q", "out"}, "wq", "out"},
      {Sys::Posix, {"--overwrite", "--never", "--list", "--test", "--quiet"}, "wnltq", nullptr},
      {Sys::Windows, {"-h", "--version"}, "?v", nullptr},
      {Sys::Posix, {"/srv/dest"}, "", "/srv/dest"},
      {Sys::Posix, {"/Wx"}, "", "/Wx"},  // a path on POSIX
      {Sys::Windows, {"/Wx"}, "", nullptr},
      {Sys::Posix, {"-q"}, "", nullptr},
      {Sys::Posix, {"--helpme", "-"}, "", nullptr},
      {Sys::Posix, {"/"}, "", nullptr},
      {Sys::Windows, {"/\x1F"}, "", nullptr},  // no /?
      {Sys::Posix, {"./-q"}, "", "./-q"},
      {Sys::Posix, {"/W", word, "out"}, "w", word.c_str()},
  };
  for (const Case& c : cases) {
    fake::reset();
    arrange(c.sys, c.args);
    ctx.overwrite_all = ctx.never_overwrite = ctx.list_only = ctx.test_only = ctx.quiet_run = 0;
    ctx.show_help = ctx.show_version = 0;
    const char* target = read_arguments();
    const std::string what = std::string(name_of(c.sys)) + " '" + (c.args.empty() ? "" : c.args[0]) + "'";
    const std::string flags = c.flags;
    EXPECT_EQ(ctx.overwrite_all, flags.find('w') != std::string::npos) << what;
    EXPECT_EQ(ctx.never_overwrite, flags.find('n') != std::string::npos) << what;
    EXPECT_EQ(ctx.list_only, flags.find('l') != std::string::npos) << what;
    EXPECT_EQ(ctx.test_only, flags.find('t') != std::string::npos) << what;
    EXPECT_EQ(ctx.quiet_run, flags.find('q') != std::string::npos) << what;
    EXPECT_EQ(ctx.show_help, flags.find('?') != std::string::npos) << what;
    EXPECT_EQ(ctx.show_version, flags.find('v') != std::string::npos) << what;
    EXPECT_EQ(target == nullptr ? std::string("<none>") : std::string(target),
              c.target == nullptr ? std::string("<none>") : std::string(c.target))
        << what;
  }
}

// Runs that cannot start: one line on standard error, exit code 7, nothing
// opened or made. The adversarial line of a word that DOS's tail would cut
// at 126 bytes is two targets here, not a cut one.
TEST(WholeArguments, UnknownOptionsAndSecondTargetsAreRefused) {
  struct Case {
    Sys sys;
    std::vector<std::string> args;
    std::string errors;
  };
  const Case cases[] = {
      {Sys::Posix, {"-q"}, "unknown option -q; try --help\r\n"},
      {Sys::Windows, {"--lsit", "out"}, "unknown option --lsit; try --help\r\n"},
      {Sys::Posix, {"/"}, "unknown option /; try --help\r\n"},
      {Sys::Windows, {"/y"}, "unknown option /y; try --help\r\n"},
      {Sys::Posix, {"one", "two"}, "one target directory, got 2\r\n"},
      {Sys::Windows, {"a", "b", "c"}, "one target directory, got 3\r\n"},
      {Sys::Posix, {"/W", "/Q", std::string(104, 'w'), "/home/me/proj-new"}, "one target directory, got 2\r\n"},
      {Sys::Posix, {"--help", "-x"}, "unknown option -x; try --help\r\n"},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(one_file());
    EXPECT_EQ(run_as(c.sys, c.args), 7) << c.errors;
    EXPECT_EQ(fake::dos().errors, c.errors);
    EXPECT_EQ(fake::dos().console, "");
    EXPECT_EQ(fake::dos().calls[fake::Call::Open], 0u) << c.errors;
    EXPECT_EQ(fake::dos().calls[fake::Call::MakeDir], 0u) << c.errors;
  }
  // DOS reads its tail as before: "-q" is a directory there.
  prepare_fake_stub(one_file());
  EXPECT_EQ(run_as(Sys::Dos, {"-q"}), 0);
  EXPECT_EQ(fake_file_text("-Q\\A.TXT"), "a");
}

// A target with a blank, and the entries made from the opened target by
// their names alone; messages name the path with the system's separator.
TEST(WholeArguments, TargetWithBlanksIsOneDirectory) {
  for (Sys sys : {Sys::Posix, Sys::Windows}) {
    prepare_fake_stub(one_file());
    EXPECT_EQ(run_as(sys, {"my dir"}), 0) << name_of(sys);
    EXPECT_EQ(fake::dos().console, "Created directory my dir\r\n" + expanding_line("A.TXT")) << name_of(sys);
    EXPECT_EQ(fake_file_text("MY DIR\\A.TXT"), "a") << name_of(sys);
    EXPECT_EQ(fake_file_text("DIR\\A.TXT"), "<missing>") << name_of(sys);
    EXPECT_TRUE(fake::dos().target_open);
  }
  // The question names the path as the system spells it.
  const std::pair<Sys, std::string> spelt[] = {{Sys::Posix, "my dir/A.TXT"}, {Sys::Windows, "my dir\\A.TXT"}};
  for (const auto& [sys, path] : spelt) {
    prepare_fake_stub(one_file());
    fake::dos().directories.insert("MY DIR");
    fake::dos().files["MY DIR\\A.TXT"].data = to_bytes("old");
    EXPECT_EQ(run_as(sys, {"my dir", "/N"}), 0);
    EXPECT_EQ(fake::dos().console, path + " exists, skipped.\r\n") << path;
  }
}

// Failures go to standard error with the system's reason; the progress line
// and the question stay on standard output. DOS has one console and its
// own texts.
TEST(WholeArguments, FailuresGoApartWithTheirReason) {
  EntryInfo bad = make_entry("BAD.TXT", 2, to_bytes("bad"));
  bad.crc ^= 1;
  const Bytes archive = ArchiveBuilder().entry(bad).stored("A.TXT", "a").end_marker().bytes();
  prepare_fake_stub(archive);
  fake::dos().directories.insert("RO");
  fake::fail_at(fake::Call::CreateNew, 2, kDosErrorAccessDenied, "Permission denied");
  EXPECT_EQ(run_as(Sys::Posix, {"ro"}), 1);
  const std::string bar = std::string(10, '\xB0') + std::string(10, '\b') + std::string(10, '\xDB') +
                          std::string(10, '\b');
  EXPECT_EQ(fake::dos().console, "Expanding BAD.TXT " + bar);
  EXPECT_EQ(fake::dos().errors, "CRC mismatch, file damaged.\r\nCould not open ro/A.TXT: Permission denied\r\n");

  prepare_fake_stub(archive);
  fake::dos().directories.insert("RO");
  fake::fail_at(fake::Call::CreateNew, 2, kDosErrorAccessDenied, "Permission denied");
  EXPECT_EQ(run_as(Sys::Dos, {"ro"}), 1);
  EXPECT_EQ(fake::dos().console,
            "Expanding BAD.TXT " + bar + "CRC mismatch, file damaged.\r\nCould not open ro\\A.TXT\r\n");
  EXPECT_EQ(fake::dos().errors, "");

  // The warning about a bad header and a DOS error are failures too; under
  // /Q a failure still names its entry.
  prepare_fake_stub(ArchiveBuilder().raw(Bytes(7, 0x33)).stored("A.TXT", "a").end_marker().bytes());
  fake::fail_at(fake::Call::Write, 1, 29);
  EXPECT_EQ(run_as(Sys::Windows, {"/Q"}), 7);
  EXPECT_EQ(fake::dos().console, "Skipped 7 bytes.\r\n");
  EXPECT_EQ(fake::dos().errors, "Warning!  Encountered bad archive header!\r\nA.TXT Disk Error\r\n");
}

// Making the target: only a level that exists as a directory is taken;
// every other failure ends the run with "Could not make directory", the
// system's reason and exit code 7, before anything is opened for writing.
TEST(WholeArguments, TargetThatCannotBeMadeEndsTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    unsigned nth;  // the mkdir call that fails (0: none injected)
    uint16_t error;
    const char* reason;
    std::string errors;
    std::function<void()> setup = [] {};
  };
  const Case cases[] = {
      {"EACCES under a read-only parent", {"ro/sub/MYAPP"}, 2, kDosErrorAccessDenied, "Permission denied",
       "Could not make directory ro/sub: Permission denied\r\n", [] { fake::dos().directories.insert("RO"); }},
      {"EROFS", {"ro/new"}, 2, kDosErrorAccessDenied, "Read-only file system",
       "Could not make directory ro/new: Read-only file system\r\n", [] { fake::dos().directories.insert("RO"); }},
      {"ENOTDIR", {"file/sub"}, 2, kDosErrorPathNotFound, "Not a directory",
       "Could not make directory file/sub: Not a directory\r\n", [] { fake::dos().files["FILE"]; }},
      {"a regular file as the target", {"plain"}, 0, 0, "",
       "Could not make directory plain: Not a directory\r\n", [] { fake::dos().files["PLAIN"]; }},
      {"a missing level right under the root is not made", {"/Wx"}, 0, 0, "",
       "Could not make directory /Wx: No such file or directory\r\n"},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(one_file());
    c.setup();
    if (c.nth != 0) fake::fail_at(fake::Call::MakeDir, c.nth, c.error, c.reason);
    EXPECT_EQ(run_as(Sys::Posix, c.args), 7) << c.what;
    EXPECT_EQ(fake::dos().errors, c.errors) << c.what;
    EXPECT_EQ(fake::dos().console, "") << c.what;
    EXPECT_EQ(fake::dos().calls[fake::Call::CreateNew], 0u) << c.what;
  }
  // A level that exists: fine, also where the system says "access denied"
  // for it rather than "it exists".
  prepare_fake_stub(one_file());
  fake::dos().directories.insert("TOP");
  fake::fail_at(fake::Call::MakeDir, 1, kDosErrorAccessDenied, "Access is denied");
  EXPECT_EQ(run_as(Sys::Windows, {"TOP\\NEW"}), 0);
  EXPECT_EQ(fake::dos().made, std::vector<std::string>{"TOP\\NEW"});
  EXPECT_EQ(fake_file_text("TOP\\NEW\\A.TXT"), "a");
  // A target longer than DOS's 79 characters is made and used whole.
  const std::string deep = std::string(70, 'd') + "/" + std::string(70, 'e');
  prepare_fake_stub(one_file());
  EXPECT_EQ(run_as(Sys::Posix, {deep}), 0);
  EXPECT_EQ(fake_file_text(deep + "/A.TXT"), "a");
}

// Windows: a share's root (server and share) is never made, nor the volume
// of a \\?\ path; the levels behind them are.
TEST(WholeArguments, WindowsSharesAndLongFormsMakeOnlyTheirDirectories) {
  struct Case {
    const char* target;
    std::vector<std::string> made;
    const char* file;
  };
  const Case cases[] = {
      {"\\\\server\\share\\new\\dir", {"\\SERVER\\SHARE\\NEW", "\\SERVER\\SHARE\\NEW\\DIR"},
       "\\\\SERVER\\SHARE\\NEW\\DIR\\A.TXT"},
      {"\\\\server\\share", {}, "\\\\SERVER\\SHARE\\A.TXT"},
      {"\\\\?\\UNC\\server\\share\\x", {"\\SERVER\\SHARE\\X"}, "\\\\SERVER\\SHARE\\X\\A.TXT"},
      {"\\\\?\\C:\\new\\sub", {"NEW", "NEW\\SUB"}, "NEW\\SUB\\A.TXT"},
      {"\\\\?\\C:\\", {}, "A.TXT"},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(one_file());
    fake::dos().directories.insert("\\SERVER\\SHARE");
    EXPECT_EQ(run_as(Sys::Windows, {"/Q", c.target}), 0) << c.target << fake::dos().errors;
    EXPECT_EQ(fake::dos().made, c.made) << c.target;
    EXPECT_EQ(fake_file_text(c.file), "a") << c.target;
    EXPECT_EQ(fake::dos().console, "") << c.target;
  }
}

// /Q prints nothing but failures and questions where whole arguments are
// the rule; DOS keeps its line about the directory it made.
TEST(WholeArguments, QuietMeansQuiet) {
  for (Sys sys : {Sys::Posix, Sys::Windows, Sys::Dos}) {
    prepare_fake_stub(ArchiveBuilder().stored("A.TXT", "a").end_marker().comment(0, "Hello").bytes());
    EXPECT_EQ(run_as(sys, {"/Q", "NEW"}), 0) << name_of(sys);
    EXPECT_EQ(fake::dos().console, sys == Sys::Dos ? "Created directory NEW\r\n" : "") << name_of(sys);
    EXPECT_EQ(fake_file_text("NEW\\A.TXT"), "a") << name_of(sys);
  }
}

// The question names every key it takes and echoes only the one taken; DOS
// asks as the Part has it and echoes every key it reads.
TEST(WholeArguments, QuestionShowsItsKeysAndTheKeyTaken) {
  struct Case {
    Sys sys;
    const char* keys;
    std::string console;
  };
  const Case cases[] = {
      {Sys::Posix, "xa", "A.TXT exists.  Overwrite it? [Y/N/A]:a\r\n" + expanding_line("A.TXT")},
      {Sys::Windows, "?n", "A.TXT exists.  Overwrite it? [Y/N/A]:n\r\n"},
      {Sys::Posix, "q", "A.TXT exists.  Overwrite it? [Y/N/A]:\r\n"},  // the input ends: no
      {Sys::Dos, "xa", "A.TXT exists.  Overwrite it? [Y/N]:xa\r\n" + expanding_line("A.TXT")},
  };
  for (const Case& c : cases) {
    prepare_fake_stub(one_file());
    fake::dos().files["A.TXT"].data = to_bytes("old");
    EXPECT_EQ(run_as(c.sys, {}, c.keys), 0) << c.keys;
    EXPECT_EQ(fake::dos().console, c.console) << c.keys;
  }
}

// The usage line names the program as it was run.
TEST(WholeArguments, UsageNamesTheProgramAsRun) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\me\\Downloads\\SETUP.EXE", "Usage: SETUP.EXE [/W | /N] [/L | /T | /X] [/Q] [/K] [DIRECTORY] [-- ARGS]\r\n"},
      {"/home/me/tool.sfx", "Usage: tool.sfx [/W | /N] [/L | /T | /X] [/Q] [/K] [DIRECTORY] [-- ARGS]\r\n"},
      {"", "Usage: SFX [/W | /N] [/L | /T | /X] [/Q] [/K] [DIRECTORY] [-- ARGS]\r\n"},
  };
  for (const auto& [argv0, line] : cases) {
    prepare_fake_stub(one_file());
    fake::dos().arguments = {argv0, "--help"};
    EXPECT_EQ(run_fake_stub(), 0);
    EXPECT_EQ(fake::dos().console.substr(0, std::string(line).size()), line);
    EXPECT_NE(fake::dos().console.find("--overwrite"), std::string::npos);
  }
  prepare_fake_stub(one_file());
  EXPECT_EQ(run_as(Sys::Dos, {"/?"}), 0);
  EXPECT_EQ(fake::dos().console.find("--overwrite"), std::string::npos);
}

// An archive cut where a download may end (at an entry's end, anywhere in
// a header, inside the data, nothing at all) is never a success: exit code
// 1 in every mode and on every build, with the line before any entry.
TEST(CutArchive, EndsWithExitCodeOneInEveryMode) {
  const Bytes first = ArchiveBuilder().stored("A.TXT", "alpha").bytes();
  const Bytes second = ArchiveBuilder().stored("B.TXT", "beta").bytes();
  std::vector<std::pair<std::string, Bytes>> cuts = {{"at an entry's end", first}, {"nothing attached", {}}};
  for (size_t n = 1; n < 29; ++n) {
    Bytes b = first;
    b.insert(b.end(), second.begin(), second.begin() + static_cast<long>(n));
    cuts.push_back({"after " + std::to_string(n) + " header bytes", b});
  }
  Bytes in_data = first;
  in_data.insert(in_data.end(), second.begin(), second.end() - 2);
  cuts.push_back({"inside the data", in_data});
  const std::vector<std::string> modes[] = {{}, {"/W"}, {"/T"}, {"/L"}, {"/Q"}};
  for (const auto& [what, archive] : cuts) {
    for (const std::vector<std::string>& mode : modes) {
      for (Sys sys : {Sys::Dos, Sys::Posix}) {
        prepare_fake_stub(archive);
        const std::string how = what + " " + (mode.empty() ? "" : mode[0]) + " " + name_of(sys);
        EXPECT_EQ(run_as(sys, mode), 1) << how;
        // (Only the warning about the cut header may stand before it.)
        const std::string& shown = sys == Sys::Dos ? fake::dos().console : fake::dos().errors;
        const size_t at = shown.find(kCut);
        EXPECT_TRUE(at == 0 || (at != std::string::npos && shown.rfind("Warning!", 0) == 0)) << how << ": " << shown;
        if (sys == Sys::Dos) {
          EXPECT_EQ(shown.find("Expanding"), shown.find("Expanding", at)) << how;
        }
      }
    }
  }
  // A whole archive says nothing of the kind.
  prepare_fake_stub(ArchiveBuilder().raw(first).end_marker().bytes());
  EXPECT_EQ(run_as(Sys::Posix, {"/T"}), 0);
  EXPECT_EQ(fake::dos().errors, "");
}

}  // namespace
