// Running sfxpack (or any program) as a user would, for the sfxpack tests:
// in a directory, with its own environment and limits, stdout and stderr
// apart, killed when it runs too long.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fixtures.h"

struct CliRun {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  long max_rss_kb = 0;
  std::string out;
  std::string err;
};

struct CliEnv {
  std::vector<std::pair<std::string, std::string>> set;  // NAME, VALUE
  std::vector<std::string> unset;  // before `set`
  rlim_t address_space = RLIM_INFINITY;
  rlim_t file_size = RLIM_INFINITY;  // bytes (ulimit -f)
  int uid = -1;  // run as this user and group (when >= 0); exit code 125 if that fails
  int gid = -1;
  int timeout_s = 120;
  std::string program = SFXPACK_PATH;
  std::string input;  // standard input (else /dev/null)
  mode_t umask = 022;
};

// The stub's console text as lines to compare: without its carriage
// returns and without the progress bar (the shade and block cells and the
// backspaces over them).
inline std::string plain(const std::string& console) {
  std::string out;
  for (char c : console)
    if (c != '\r' && c != '\b' && c != '\xB0' && c != '\xDB') out += c;
  return out;
}

inline std::string slurp(const std::filesystem::path& p) {
  Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

// Runs `env.program` with `args` in `dir` (TZ=UTC0 unless `env` sets it).
inline CliRun run_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const CliEnv& env = {}) {
  TempDir io;
  const std::filesystem::path out = io.path / "stdout", err = io.path / "stderr",
                              in = io.path / "stdin";
  write_file(in, env.input);
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open(in.c_str(), O_RDONLY);
    ::umask(env.umask);
    if (o < 0 || e < 0 || n < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    setenv("TZ", "UTC0", 1);
    for (const std::string& name : env.unset) unsetenv(name.c_str());
    for (const auto& [name, value] : env.set) setenv(name.c_str(), value.c_str(), 1);
    if (env.address_space != RLIM_INFINITY) {
      struct rlimit lim = {env.address_space, env.address_space};
      setrlimit(RLIMIT_AS, &lim);
    }
    if (env.file_size != RLIM_INFINITY) {
      struct rlimit lim = {env.file_size, env.file_size};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (env.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(env.gid)) != 0 ||
                         setuid(static_cast<uid_t>(env.uid)) != 0))
      _exit(125);
    std::vector<char*> argv{const_cast<char*>(env.program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  CliRun r;
  int status = 0;
  struct rusage usage {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(env.timeout_s);
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.max_rss_kb = usage.ru_maxrss;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

inline CliRun sfxpack(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const CliEnv& env = {}) {
  return run_in(dir, args, env);
}

inline void set_mtime(const std::filesystem::path& p, std::time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(p.c_str(), tv), 0);
}

inline std::vector<std::string> dir_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file of `size` bytes that takes no room (a hole), for size limits.
inline void sparse_file(const std::filesystem::path& p, uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Every line of `text` starts "sfxpack: ".
inline bool all_error_lines(const std::string& text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (start < text.size()) {
    if (text.compare(start, 9, "sfxpack: ") != 0) return false;
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}
