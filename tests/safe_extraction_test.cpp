// The real sfxstub on this host, against what can stand in the way of an
// entry: links, FIFOs and directories of its name, a failing entry over an
// old file, the umask, signals in the middle of an entry, absolute target
// directories and names that DOS takes but this host must not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pack/stub_attach.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

ProcessResult run_stub(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "",
                       mode_t mask = 022) {
  std::vector<std::string> argv = {(dir / "OUT.EXE").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir, input, mask);
}

void make_sfx(const fs::path& dir, const Bytes& archive) {
  const fs::path out = dir / "OUT.EXE";
  write_file(out, attach(read_file(SFXSTUB_PATH), archive, out.string()));
  fs::permissions(out, fs::perms::owner_all);
}

std::string text_of(const fs::path& p) {
  const Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

const std::string kQuestion = "out/A.TXT exists.  Overwrite it? [Y/N/A]:";

// What stands under the entry's name before the run, and how the run is
// told to replace it: the name is replaced (never followed), left alone on
// "no", and a directory is never touched.
TEST(SafeExtraction, WhatStandsUnderTheEntrysName) {
  enum Kind { Symlink, Dangling, HardLink, Fifo, Directory };
  struct Answer {
    std::vector<std::string> args;
    std::string keys;
    bool replace;
  };
  const Answer answers[] = {{{"/W", "out"}, "", true}, {{"out"}, "Y", true}, {{"out"}, "N", false}};
  for (Kind kind : {Symlink, Dangling, HardLink, Fifo, Directory}) {
    for (const Answer& a : answers) {
      const std::string what = "kind " + std::to_string(kind) + " keys '" + a.keys + "'";
      TempDir t;
      make_sfx(t.path, ArchiveBuilder().stored("A.TXT", "new").stored("B.TXT", "b").end_marker().bytes());
      const fs::path out = t.path / "out", name = out / "A.TXT", outside = t.path / "outside.txt";
      fs::create_directory(out);
      write_file(outside, std::string("precious"));
      switch (kind) {
        case Symlink: fs::create_symlink(outside, name); break;
        case Dangling: fs::create_symlink(t.path / "nowhere.txt", name); break;
        case HardLink: fs::create_hard_link(outside, name); break;
        case Fifo: ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); break;
        case Directory: fs::create_directory(name); break;
      }
      const ProcessResult r = run_stub(t.path, a.args, a.keys);
      ASSERT_FALSE(r.timed_out) << what;
      EXPECT_EQ(text_of(outside), "precious") << what;
      EXPECT_FALSE(fs::exists(t.path / "nowhere.txt")) << what;
      EXPECT_EQ(text_of(out / "B.TXT"), "b") << what;
      if (kind == Directory) {
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_EQ(r.out, "Could not open out/A.TXT\r\n" + expanding_line("B.TXT")) << what;
        EXPECT_TRUE(fs::is_directory(name)) << what;
        continue;
      }
      EXPECT_EQ(r.exit_code, 0) << what;
      const std::string asked = a.keys.empty() ? "" : kQuestion + a.keys + "\r\n";
      EXPECT_EQ(r.out, asked + (a.replace ? expanding_line("A.TXT") : "") + expanding_line("B.TXT")) << what;
      if (a.replace) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << what;
        EXPECT_EQ(text_of(name), "new") << what;
        EXPECT_EQ(fs::hard_link_count(name), 1u) << what;
      } else {
        EXPECT_EQ(is_link(name), kind == Symlink || kind == Dangling) << what;
        EXPECT_EQ(fs::is_fifo(fs::symlink_status(name)), kind == Fifo) << what;
      }
      EXPECT_EQ(names_in(out), (std::vector<std::string>{"A.TXT", "B.TXT"})) << what;
    }
  }
}

// An entry that fails over an old file leaves it byte for byte, with its
// date, and nothing else in the directory.
TEST(SafeExtraction, AFailedEntryKeepsTheOldFile) {
  EntryInfo bad = make_entry("A.TXT", 2, to_bytes("damaged"));
  bad.crc ^= 1;
  const EntryInfo whole = make_entry("A.TXT", 2, Bytes(5000, 'n'));
  const Bytes cut_header = entry_header(whole);
  const struct {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"CRC mismatch", ArchiveBuilder().entry(bad).end_marker().bytes()},
      {"image ends inside the entry",
       ArchiveBuilder().raw(cut_header).raw(Bytes(whole.packed.begin(), whole.packed.begin() + 3000)).bytes()},
  };
  for (const auto& c : cases) {
    TempDir t;
    make_sfx(t.path, c.archive);
    fs::create_directory(t.path / "out");
    write_file(t.path / "out" / "A.TXT", std::string("old bytes"));
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1000);
    fs::last_write_time(t.path / "out" / "A.TXT", when);
    const ProcessResult r = run_stub(t.path, {"/W", "out"});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.out.find("CRC mismatch, file damaged.\r\n"), std::string::npos) << c.what;
    EXPECT_EQ(text_of(t.path / "out" / "A.TXT"), "old bytes") << c.what;
    EXPECT_EQ(fs::last_write_time(t.path / "out" / "A.TXT"), when) << c.what;
    EXPECT_EQ(names_in(t.path / "out"), std::vector<std::string>{"A.TXT"}) << c.what;
  }
}

// New files get 0666 less the umask; a replaced file does not keep its old
// mode (no setuid bit, no read-only mode carried over).
TEST(SafeExtraction, ModesComeFromTheUmask) {
  for (mode_t mask : {mode_t(022), mode_t(077)}) {
    TempDir t;
    make_sfx(t.path, ArchiveBuilder().stored("A.TXT", "a").stored("S.BIN", "s").stored("R.TXT", "r").end_marker().bytes());
    write_file(t.path / "S.BIN", std::string("old"));
    ASSERT_EQ(chmod((t.path / "S.BIN").c_str(), 04755), 0);
    write_file(t.path / "R.TXT", std::string("old"));
    ASSERT_EQ(chmod((t.path / "R.TXT").c_str(), 0444), 0);
    const ProcessResult r = run_stub(t.path, {"/W"}, "", mask);
    EXPECT_EQ(r.exit_code, 0) << mask;
    for (const char* name : {"A.TXT", "S.BIN", "R.TXT"}) {
      struct stat st;
      ASSERT_EQ(stat((t.path / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << name << " umask " << mask;
    }
    EXPECT_EQ(text_of(t.path / "S.BIN"), "s");
    EXPECT_EQ(text_of(t.path / "R.TXT"), "r");
  }
}

// A signal while an entry is written: the temporary file goes, the old file
// stays, and the process ends by that signal. The run is held in the middle
// of the entry by a full output pipe: the archive comment fills the pipe and
// the stub's console buffer so that the flush that blocks falls inside the
// entry's progress line.
TEST(SafeExtraction, SignalsInTheMiddleOfAnEntry) {
  constexpr size_t kConsoleBuffer = 2048, kPipe = 4096;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir t;
    // Comment, line end, "Expanding A.TXT " and the bar: the third flush
    // (byte 6144) comes among the bar's characters.
    const std::string comment(kPipe + kConsoleBuffer - 2 - 16 - 4, 'c');
    make_sfx(t.path, ArchiveBuilder().stored("A.TXT", std::string(100000, 'n')).end_marker()
                         .comment(0, comment).end_record().bytes());
    write_file(t.path / "A.TXT", std::string("old"));
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    ASSERT_GE(fcntl(out_pipe[1], F_SETPIPE_SZ, int(kPipe)), 0);
    ASSERT_EQ(fcntl(out_pipe[1], F_GETPIPE_SZ), int(kPipe));
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out_pipe[1], 1);
      close(out_pipe[0]);
      signal(sig, SIG_DFL);
      if (chdir(t.path.c_str()) != 0) _exit(126);
      const std::string self = (t.path / "OUT.EXE").string();
      execl(self.c_str(), self.c_str(), "/W", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out_pipe[1]);
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      for (const std::string& n : names_in(t.path)) seen = seen || n.rfind("_SFX", 0) == 0;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen) << sig;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out_pipe[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(text_of(t.path / "A.TXT"), "old") << sig;
    EXPECT_EQ(names_in(t.path), (std::vector<std::string>{"A.TXT", "OUT.EXE"})) << sig;
  }
}

// On this host a slash token is a switch only when it is /W alone: an
// absolute target directory is a directory, even one whose name begins
// with w.
TEST(SafeExtraction, AbsoluteTargetDirectories) {
  TempDir t;
  make_sfx(t.path, ArchiveBuilder().stored("A.TXT", "new").end_marker().bytes());
  write_file(t.path / "A.TXT", std::string("old"));
  for (const char* sub : {"dest", "www"}) {
    const fs::path target = t.path / sub;
    fs::create_directory(target);
    const ProcessResult r = run_stub(t.path, {target.string()});
    EXPECT_EQ(r.exit_code, 0) << sub;
    EXPECT_EQ(r.out, expanding_line("A.TXT")) << sub;
    EXPECT_EQ(text_of(target / "A.TXT"), "new") << sub;
  }
  EXPECT_EQ(text_of(t.path / "A.TXT"), "old");
  // A missing absolute directory is made, with the levels above it.
  const fs::path nested = t.path / "missing" / "deeper";
  ProcessResult r = run_stub(t.path, {nested.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Created directory " + nested.string() + "\r\n" + expanding_line("A.TXT"));
  EXPECT_EQ(text_of(nested / "A.TXT"), "new");
  // But never one right under the root: there the run ends.
  const std::string top = "/sfx-missing-" + std::to_string(getpid());
  for (const std::string& target : {top, top + "/below"}) {
    r = run_stub(t.path, {target});
    EXPECT_EQ(r.exit_code, 7) << target;
    EXPECT_EQ(r.out, "Could not make directory " + target + ": No such file or directory\r\n") << target;
    EXPECT_FALSE(fs::exists(top)) << target;
  }
  EXPECT_EQ(text_of(t.path / "A.TXT"), "old");
}

// Names DOS takes but that must not appear here; code page 437 names are
// created under their UTF-8 form.
TEST(SafeExtraction, HostNames) {
  TempDir t;
  ArchiveBuilder b;
  for (const char* name : {".PROFILE", " A.TXT", "A.TXT "}) b.stored(name, "x");
  b.stored("\x90T\x82.TXT", "summer");
  make_sfx(t.path, b.end_marker().bytes());
  const ProcessResult r = run_stub(t.path, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Unsafe file name .PROFILE skipped.\r\nUnsafe file name  A.TXT skipped.\r\n"
                   "Unsafe file name A.TXT  skipped.\r\n" +
                       expanding_line("\x90T\x82.TXT"));
  EXPECT_EQ(names_in(t.path), (std::vector<std::string>{"OUT.EXE", "\u00C9T\u00E9.TXT"}));
  EXPECT_EQ(text_of(t.path / "\u00C9T\u00E9.TXT"), "summer");
}

}  // namespace
