// The real host stub and its command line, its two output streams and its
// target directory: arguments with blanks, refused options, failures on
// standard error with the system's reason, targets that cannot be made,
// and a target directory that is swapped for a link while the run waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "pack/stub_attach.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

void make_sfx(const fs::path& dir, const Bytes& archive) {
  const fs::path out = dir / "X.EXE";
  write_file(out, attach(read_file(SFXSTUB_PATH), archive, out.string()));
  fs::permissions(out, fs::perms::owner_all);
}

ProcessResult run_x(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {(dir / "X.EXE").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir, input, 022, true);
}

std::string text_of(const fs::path& p) {
  const Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

const std::string kBar = std::string(10, '\xB0') + std::string(10, '\b') + std::string(10, '\xDB') +
                         std::string(10, '\b');

TEST(HostCommandLine, ArgumentsStayWholeAndOnlyOurOptionsAreOptions) {
  TempDir t;
  make_sfx(t.path, ArchiveBuilder().stored("A.TXT", "a").end_marker().bytes());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  const std::string word(104, 'w');
  const Case cases[] = {
      {{"my dir"}, 0, "Created directory my dir\r\n" + expanding_line("A.TXT"), ""},
      {{"-q"}, 7, "", "unknown option -q; try --help\r\n"},
      {{"--list", "--quiet", "-x"}, 7, "", "unknown option -x; try --help\r\n"},
      {{"/"}, 7, "", "unknown option /; try --help\r\n"},
      {{"one", "two"}, 7, "", "one target directory, got 2\r\n"},
      // DOS's tail would have cut this at 126 bytes and extracted into "."
      {{"/W", "/Q", word, (t.path / "proj-new").string()}, 7, "", "one target directory, got 2\r\n"},
      {{"./-q", "--quiet"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run_x(t.path, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_EQ(text_of(t.path / "my dir" / "A.TXT"), "a");
  EXPECT_EQ(text_of(t.path / "-q" / "A.TXT"), "a");
  for (const char* never : {"dir", "one", "two", "proj-new", "A.TXT"}) EXPECT_FALSE(fs::exists(t.path / never)) << never;
  // The usage line names the program as run.
  const ProcessResult help = run_x(t.path, {"-h"});
  EXPECT_EQ(help.out.rfind("Usage: X.EXE [/W | /N] [/L | /T | /X] [/Q] [/K] [DIRECTORY] [-- ARGS]\r\n", 0), 0u);
}

// Failures and warnings on standard error, each line whole there; the
// progress line on standard output ends before the failure interrupts it.
TEST(HostCommandLine, FailuresGoToStandardErrorWithTheirReason) {
  TempDir t;
  EntryInfo bad = make_entry("BAD.TXT", 2, to_bytes("bad"));
  bad.crc ^= 1;
  make_sfx(t.path, ArchiveBuilder().entry(bad).raw(Bytes(5, 0x33)).stored("A.TXT", "a").end_marker().bytes());
  ProcessResult r = run_x(t.path, {"out"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Created directory out\r\nExpanding BAD.TXT " + kBar + "\r\nSkipped 5 bytes.\r\n" +
                       expanding_line("A.TXT"));
  EXPECT_EQ(r.err, "CRC mismatch, file damaged.\r\nWarning!  Encountered bad archive header!\r\n");
  // Targets that cannot be made: the system's reason, exit code 7.
  write_file(t.path / "plain", std::string("a file"));
  fs::create_symlink(t.path / "nowhere", t.path / "dangling");
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "Could not make directory plain: Not a directory\r\n"},
      {"plain/sub", "Could not make directory plain/sub: Not a directory\r\n"},
      {"dangling", "Could not make directory dangling: No such file or directory\r\n"},
  };
  for (const auto& [target, err] : cases) {
    r = run_x(t.path, {"/W", target});
    EXPECT_EQ(r.exit_code, 7) << target;
    EXPECT_EQ(r.out, "") << target;
    EXPECT_EQ(r.err, err) << target;
  }
  EXPECT_FALSE(fs::exists(t.path / "nowhere"));
  // A cut archive: the line on standard error and exit code 1, also when
  // everything that is there came out well (the walk then meets the end of
  // the file where the next header should be).
  make_sfx(t.path, ArchiveBuilder().stored("A.TXT", "a").bytes());
  r = run_x(t.path, {"/W", "cut"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Archive is truncated or damaged; extracting what is sound.\r\n"
            "Warning!  Encountered bad archive header!\r\n");
  EXPECT_EQ(text_of(t.path / "cut" / "A.TXT"), "a");
}

// The run waits at the question while the target directory is moved away
// and a link to another directory takes its name: the entries still go
// into the directory that was opened, nothing is written through the link
// and no temporary file is left anywhere.
TEST(HostTargetDirectory, SwappedForALinkDuringTheRunIsNotFollowed) {
  TempDir t;
  make_sfx(t.path, ArchiveBuilder().stored("A.TXT", "new a").stored("B.TXT", "b").end_marker().bytes());
  fs::create_directory(t.path / "dest");
  fs::create_directory(t.path / "elsewhere");
  write_file(t.path / "dest" / "A.TXT", std::string("old a"));

  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  const std::string exe = (t.path / "X.EXE").string();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);
    close(out_pipe[0]);
    if (chdir(t.path.c_str()) != 0) _exit(126);
    execl(exe.c_str(), exe.c_str(), "dest", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.find("Overwrite it?") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(out.find("Overwrite it?"), std::string::npos) << out;
  fs::rename(t.path / "dest", t.path / "moved");
  fs::create_directory_symlink(t.path / "elsewhere", t.path / "dest");
  ASSERT_EQ(write(in_pipe[1], "y", 1), 1);
  close(in_pipe[1]);
  char buf[256];
  while (read(out_pipe[0], buf, sizeof buf) > 0) {
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text_of(t.path / "moved" / "A.TXT"), "new a");
  EXPECT_EQ(text_of(t.path / "moved" / "B.TXT"), "b");
  EXPECT_TRUE(fs::is_empty(t.path / "elsewhere"));
  for (const auto& e : fs::recursive_directory_iterator(t.path))
    EXPECT_EQ(e.path().filename().string().rfind("_SFX", 0), std::string::npos) << e.path();
}

// A target as long as the system allows, far past DOS's 79 characters.
TEST(HostTargetDirectory, LongPathsAreMadeAndUsed) {
  TempDir t;
  make_sfx(t.path, ArchiveBuilder().stored("A.TXT", "a").end_marker().bytes());
  std::string deep = "d";
  for (int i = 0; i < 12; ++i) deep += "/" + std::string(60, static_cast<char>('a' + i));
  const ProcessResult r = run_x(t.path, {"/Q", deep});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(text_of(t.path / deep / "A.TXT"), "a");
}

}  // namespace
