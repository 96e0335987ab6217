// Installers through the real host stub: a tree packed with --run (and
// --temp) runs its script after the extraction with the stored arguments
// and the user's, from the extraction root, with SFX_ARCHIVE and SFX_ROOT;
// the stub ends with the script's exit code or signal, and the temporary
// directory is gone whatever happened.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sfxpack_cli.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// The script prints its working directory, its arguments one per line in
// brackets, and the two variables; writes its pid where PIDFILE says; then
// sleeps where SLEEP says and ends with CODE.
constexpr char kScript[] =
    "#!/bin/sh\n"
    "echo \"cwd=$(pwd)\"\n"
    "for a in \"$@\"; do echo \"[$a]\"; done\n"
    "echo \"root=$SFX_ROOT\"\n"
    "echo \"archive=$SFX_ARCHIVE\"\n"
    "test -f app/data.txt && echo data-here\n"
    "[ -n \"$PIDFILE\" ] && echo $$ > \"$PIDFILE\"\n"
    "[ -n \"$SLEEP\" ] && exec sleep \"$SLEEP\"\n"
    "exit ${CODE:-0}\n";

struct Installer {
  TempDir dir;
  fs::path tmp;  // TMPDIR of the runs
  fs::path exe;
  explicit Installer(const std::vector<std::string>& run_options) {
    fs::create_directories(dir.path / "app");
    write_file(dir.path / "app/install.sh", std::string(kScript));
    ::chmod((dir.path / "app/install.sh").c_str(), 0755);
    write_file(dir.path / "app/data.txt", std::string("payload"));
    tmp = dir.path / "tmp";
    fs::create_directories(tmp);
    std::vector<std::string> args = {"sfx", "SETUP.EXE", "-q", "--stub", SFXSTUB_PATH};
    args.insert(args.end(), run_options.begin(), run_options.end());
    args.push_back("app");
    const CliRun p = sfxpack(dir.path, args);
    EXPECT_EQ(p.exit_code, 0) << p.err;
    exe = dir.path / "SETUP.EXE";
  }
  CliRun run(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) const {
    CliEnv e;
    e.program = exe.string();
    e.set = std::move(env);
    e.set.push_back({"TMPDIR", tmp.string()});
    return run_in(dir.path / "work", args, e);
  }
  bool tmp_empty() const { return fs::is_empty(tmp); }
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(InstallerE2E, TemporaryRunPassesArgumentsCodesAndRemovesTheTree) {
  Installer in({"--run", "app/install.sh", "--run-arg", "two words", "--run-arg", "", "--temp"});
  fs::create_directories(in.dir.path / "work");
  for (int code : {0, 3, 255}) {
    SCOPED_TRACE(code);
    const CliRun r = in.run({"--", "after dashes", "/W", "--keep"}, {{"CODE", std::to_string(code)}});
    EXPECT_EQ(r.exit_code, code) << r.err;
    EXPECT_TRUE(has(r.out, "Running app/install.sh two words  after dashes /W --keep\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[two words]\n[]\n[after dashes]\n[/W]\n[--keep]\n")) << r.out;
    EXPECT_TRUE(has(r.out, "data-here"));
    const std::string root = in.tmp.string() + "/sfx";
    EXPECT_TRUE(has(r.out, "cwd=" + root)) << r.out;
    EXPECT_TRUE(has(r.out, "root=" + root)) << r.out;
    EXPECT_TRUE(has(r.out, "archive=" + fs::canonical(in.exe).string() + "\n")) << r.out;
    EXPECT_TRUE(in.tmp_empty());
    EXPECT_TRUE(fs::is_empty(in.dir.path / "work"));
  }
}

TEST(InstallerE2E, KeepExtractOnlyAndATargetDirectory) {
  Installer in({"--run", "app/install.sh", "--temp"});
  fs::create_directories(in.dir.path / "work");
  // /K: the directory stays, and the stub says where.
  CliRun r = in.run({"/K"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(in.tmp_empty());
  const fs::path kept = fs::directory_iterator(in.tmp)->path();
  EXPECT_TRUE(has(r.out, "Kept " + kept.string() + "\r\n")) << r.out;
  EXPECT_EQ((fs::status(kept).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(kept / "app/install.sh"));
  fs::remove_all(kept);
  // /X: extracted here, nothing run, nothing temporary.
  r = in.run({"/X"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(has(r.out, "Running"));
  EXPECT_TRUE(fs::exists(in.dir.path / "work/app/install.sh"));
  EXPECT_TRUE(in.tmp_empty());
  // A directory given: used, run there, kept.
  r = in.run({"dest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "cwd=" + (in.dir.path / "work/dest").string() + "\n")) << r.out;
  EXPECT_TRUE(fs::exists(in.dir.path / "work/dest/app/data.txt"));
  EXPECT_TRUE(in.tmp_empty());
}

TEST(InstallerE2E, NoRunAfterACrcFailureAndTheTreeIsStillRemoved) {
  Installer in({"--run", "app/install.sh", "--temp"});
  fs::create_directories(in.dir.path / "work");
  Bytes b = read_file(in.exe);
  const std::string payload = "payload";
  auto at = std::search(b.begin(), b.end(), payload.begin(), payload.end());
  ASSERT_NE(at, b.end());
  *at = 'P';
  write_file(in.exe, b);
  const CliRun r = in.run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "app/install.sh not run: an entry failed or the archive is damaged.")) << r.err;
  EXPECT_FALSE(has(r.out, "Running"));
  EXPECT_TRUE(in.tmp_empty());
}

// A signal for the program: sent to it, it ends it, and the stub removes
// the tree and ends as it did; sent to the stub, the program gets it first.
TEST(InstallerE2E, SignalsReachTheProgramAndTheTreeIsRemoved) {
  Installer in({"--run", "app/install.sh", "--temp"});
  fs::create_directories(in.dir.path / "work");
  for (bool to_stub : {false, true}) {
    SCOPED_TRACE(to_stub);
    const fs::path pidfile = in.dir.path / "pid";
    fs::remove(pidfile);
    CliRun r;
    std::thread runner([&] { r = in.run({}, {{"PIDFILE", pidfile.string()}, {"SLEEP", "30"}}); });
    std::string pid;
    for (int i = 0; i < 2000 && pid.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fs::exists(pidfile)) pid = slurp(pidfile);
    }
    ASSERT_FALSE(pid.empty());
    const pid_t script = static_cast<pid_t>(std::stol(pid));
    if (to_stub) {
      // The stub is the script's parent.
      const std::string stat = slurp("/proc/" + std::to_string(script) + "/stat");
      const size_t close = stat.rfind(')');
      const pid_t stub = static_cast<pid_t>(std::stol(stat.substr(close + 4)));
      kill(stub, SIGTERM);
    } else {
      kill(script, SIGINT);
    }
    runner.join();
    EXPECT_EQ(r.signal, to_stub ? SIGTERM : SIGINT) << r.out << r.err;
    EXPECT_TRUE(in.tmp_empty());
  }
}

// Ctrl-C while the files come out: what was written goes with the
// temporary directory, and nothing runs.
TEST(InstallerE2E, AnInterruptDuringTheExtractionLeavesNothingAndRunsNothing) {
  TempDir dir;
  fs::create_directories(dir.path / "app");
  write_file(dir.path / "app/big.bin", random_bytes(96u << 20, 7));
  write_file(dir.path / "app/install.sh", std::string("#!/bin/sh\necho ran > \"$PIDFILE\"\n"));
  ::chmod((dir.path / "app/install.sh").c_str(), 0755);
  CliRun p = sfxpack(dir.path, {"sfx", "S.EXE", "-q", "--method", "2", "--stub", SFXSTUB_PATH, "--run",
                                "app/install.sh", "--temp", "app"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  const fs::path tmp = dir.path / "tmp", ran = dir.path / "ran";
  fs::create_directories(tmp);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("PIDFILE", ran.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string exe = (dir.path / "S.EXE").string();
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once the first file is on its way into the temporary directory.
  bool started = false;
  for (int i = 0; i < 20000 && !started; ++i) {
    for (const auto& d : fs::directory_iterator(tmp))
      if (fs::exists(d.path() / "app") && !fs::is_empty(d.path() / "app")) started = true;
    if (!started) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(started);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(fs::exists(ran));
}

TEST(InstallerE2E, AProgramThatIsNoProgramFailsWithSeven) {
  TempDir dir;
  fs::create_directories(dir.path / "app");
  write_file(dir.path / "app/run.sh", std::string("#!/bin/sh\nexit 0\n"));
  ::chmod((dir.path / "app/run.sh").c_str(), 0644);  // no execute bit
  CliRun p = sfxpack(dir.path, {"sfx", "S.EXE", "-q", "--stub", SFXSTUB_PATH, "--run", "app/run.sh", "app"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  CliEnv e;
  e.program = (dir.path / "S.EXE").string();
  fs::create_directories(dir.path / "w");
  const CliRun r = run_in(dir.path / "w", {}, e);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_TRUE(has(r.err, "Could not run app/run.sh: Permission denied")) << r.err;
}

}  // namespace
