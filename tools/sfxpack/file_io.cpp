/*
 * Reads regular files by offset and writes new ones so that the target name is given only to a
 * complete file. An OutputFile collects its bytes in a temporary file next to the target; commit
 * renames that file into place, while discard, which the destructor also runs, deletes it. The
 * temporary name is shared with a signal handler through g_temp_path and g_temp_live, so an
 * interrupt removes the file too. The order is construct, write, set_mtime if wanted, then commit
 * once; a write or commit that throws has already discarded the file.
 */
#include "file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <vector>

namespace fs = std::filesystem;

std::string errno_text() { return std::strerror(errno); }

// Device and inode together tell whether two paths lead to the same file. stat follows links, so a
// link yields the identity of what it points to; on failure *id keeps its old value.
bool file_id(const std::string& path, FileId* id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

namespace {

std::string open_failure(const std::string& path) {
  if (errno == ENOENT) return path + ": no such file";
  return "cannot open " + path + ": " + errno_text();
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check below can
  // turn it down; O_NOCTTY keeps a terminal from becoming the controlling one.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw Error(open_failure(path));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // close may change errno, so the text is taken first. The descriptor is closed by hand because
    // no destructor runs for an object whose constructor throws.
    std::string why = errno_text();
    ::close(fd_);
    throw Error("cannot open " + path + ": " + why);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw Error(path + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file"));
  }
  // Regular files never block; reads go on in the usual mode.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<uint64_t>(st.st_size);
  id_.dev = st.st_dev;
  id_.ino = st.st_ino;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Short reads are continued, so a result below n means that the file ended there. pread leaves the
// file position alone.
size_t InputFile::read_at(uint64_t offset, uint8_t* out, size_t n) const {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error("cannot read " + path_ + ": " + errno_text());
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Bytes InputFile::read_all(uint64_t limit) const {
  // Checked before the buffer is allocated, so limit also bounds the memory. size_ dates from the
  // open; bytes appended later are not read.
  if (size_ > limit) throw Error(path_ + " is too large (" + std::to_string(size_) + " bytes)");
  Bytes data(static_cast<size_t>(size_));
  size_t got = read_at(0, data.data(), data.size());
  data.resize(got);  // the file shrank while it was read
  return data;
}

Bytes read_regular_file(const std::string& path, uint64_t limit) {
  return InputFile(path).read_all(limit);
}

mode_t default_file_mode() {
  // umask tells the old mask only by setting a new one, so it is put back at once. A mask of 022
  // gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// ---- Temporary outputs and interrupts -----------------------------------------

namespace {

// The one temporary file that may exist at a time, for the signal handler:
// a fixed buffer, so that the handler needs nothing but unlink.
char g_temp_path[4096];
volatile sig_atomic_t g_temp_live = 0;

// sig is blocked while its handler runs, so the raised signal takes effect on return, now with the
// default action, and the parent sees a process ended by that signal.
extern "C" void remove_temp_and_die(int sig) {
  if (g_temp_live) ::unlink(g_temp_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = remove_temp_and_die;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    // A signal the caller ignores (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

// Blocks the three signals while the temporary file's name is set or cleared.
struct SignalsBlocked {
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &old);
  }
  ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
  sigset_t old;
};

}  // namespace

OutputFile::OutputFile(const std::string& target) : target_(target) {
  fs::path t(target);
  if (t.filename().empty()) throw Error("no file name in output path " + target);
  fs::path dir = t.parent_path();
  // out/a.txt gives out/.a.txt.sfxpack-XXXXXX. Sharing the target's directory keeps the later
  // rename within one file system.
  std::string pattern = (dir.empty() ? fs::path(".") : dir).string() + "/." +
                        t.filename().string() + ".sfxpack-XXXXXX";
  if (pattern.size() >= sizeof g_temp_path) throw Error("output path too long: " + target);
  install_handlers();
  // A fresh name, created exclusively and never through a link.
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Held from before the file exists until the handler knows its name; a signal in between would
  // leave the file behind.
  SignalsBlocked blocked;
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = pattern;
    for (size_t i = name.size() - 6; i < name.size(); ++i) name[i] = kLetters[random() % 62];
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // Only a name already taken leads to another try, up to 102 in all (attempts 0 to 101).
      temp_ = name;
    } else if (errno != EEXIST || attempt > 100) {
      throw Error("cannot write " + target + ": " + errno_text());
    }
  }
  std::memcpy(g_temp_path, temp_.c_str(), temp_.size() + 1);
  g_temp_live = 1;
}

OutputFile::~OutputFile() { discard(); }

// An empty temp_ means there is nothing left to remove, so a second call, or the destructor after
// a commit, does nothing.
void OutputFile::discard() {
  if (temp_.empty()) return;
  SignalsBlocked blocked;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  temp_.clear();
  g_temp_live = 0;
}

void OutputFile::write(const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::string why = w < 0 ? errno_text() : "no room";
      discard();
      throw Error("cannot write " + target_ + ": " + why);
    }
    done += static_cast<size_t>(w);
  }
  written_ += n;
}

void OutputFile::set_mtime(std::time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::futimens(fd_, times);
}

bool OutputFile::commit(mode_t mode, bool replace, bool sync) {
  // Does not return: it saves the errno text before discard can change it, then throws.
  auto fail = [&](const char* what) {
    std::string why = errno_text();
    discard();
    throw Error(std::string(what) + " " + target_ + ": " + why);
  };
  if (::fchmod(fd_, mode) != 0) fail("cannot set the mode of");
  if (sync && ::fsync(fd_) != 0) fail("cannot write");
  int fd = fd_;
  // Cleared before the close, so that a discard after a failed close does not close the descriptor
  // again.
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot write");
  SignalsBlocked blocked;
  if (replace) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot write");
  } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
             0) {
    if (errno == EEXIST) {
      discard();
      return false;
    }
    if (errno != EINVAL && errno != ENOSYS) fail("cannot write");
    // A file system without the call: a new link fails as well when the
    // name exists.
    if (::link(temp_.c_str(), target_.c_str()) != 0) {
      if (errno == EEXIST) {
        discard();
        return false;
      }
      fail("cannot write");
    }
    ::unlink(temp_.c_str());
  }
  temp_.clear();
  g_temp_live = 0;
  return true;
}

void write_file_atomically(const std::string& path, const Bytes& data, mode_t mode) {
  OutputFile out(path);
  out.write(data);
  out.commit(mode);
}
