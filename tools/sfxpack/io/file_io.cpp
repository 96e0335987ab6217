/*
 * Opens regular files for reading, optionally checking that they are still the ones seen earlier,
 * and writes outputs through temporary files that take the target's name only when complete. Each
 * OutputFile holds one slot of g_temps from construction until commit or discard, and the signal
 * handler unlinks the file of every live slot before the process ends. Slots are handed out under
 * a mutex and signals are blocked while a file comes or goes. Bytes go in through write and patch,
 * then set_mtime, then one commit; a failure in writing or committing discards the file before it
 * throws. display_path makes names printable for messages.
 */
#include "file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <vector>

namespace fs = std::filesystem;

std::string errno_text() { return std::strerror(errno); }

// stat follows links, so a link yields the identity of its target. *id is left alone on failure.
bool file_id(const std::string& path, FileId* id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

namespace {

// The length of the valid UTF-8 sequence of two to four bytes at `at`, or 0.
size_t utf8_length(const std::string& s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  // C0 and C1 could begin only overlong forms and F5 to FF only values past U+10FFFF, so they end
  // in the return 0 below, as does a continuation byte without a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid. The check also keeps the reads
  // below within s.
  if (s.size() - at < n) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  // Only the second byte has bounds that depend on the lead; later ones need just the top bits 10.
  for (size_t i = 2; i < n; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  return n;
}

void append_hex(std::string& out, unsigned char c) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

std::string open_failure(const std::string& path) {
  if (errno == ENOENT) return display_path(path) + ": no such file";
  return "cannot open " + display_path(path) + ": " + errno_text();
}

}  // namespace

// Makes a path fit for one line of a message: control characters and bytes that are not valid
// UTF-8 become escapes, other characters pass unchanged. The backslash is doubled, so a real one
// cannot be mistaken for the start of an escape.
std::string display_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t n = utf8_length(path, i); n == 0) {
      // Just this byte is escaped and the scan resumes at the next one, so a valid character after
      // a stray byte still shows as itself.
      append_hex(out, c);
    } else {
      // U+0080..U+009F (C2 80..C2 9F) are control characters too.
      const bool control = c == 0xC2 && static_cast<unsigned char>(path[i + 1]) < 0xA0;
      // n is at least 2 here. A control character such as C2 85 is escaped byte by byte, as
      // \xC2\x85.
      for (size_t k = 0; k < n; ++k) {
        if (control)
          append_hex(out, static_cast<unsigned char>(path[i + k]));
        else
          out += path[i + k];
      }
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

std::string changed_while_packing(const std::string& path) {
  return display_path(path) +
         " changed while packing (it is no longer the file found when the files were "
         "listed); nothing was written";
}

InputFile::InputFile(const std::string& path) : path_(path) { open(nullptr, true); }

InputFile::InputFile(const std::string& path, const FileId& expected, bool follow_link)
    : path_(path) {
  open(&expected, follow_link);
}

// With expected set, the path must still lead to the same device and inode, or the error says that
// the file changed. Without it, any regular file will do. The checks use fstat on the open
// descriptor, so they hold for the very file that is read later, whatever happens to the name.
void InputFile::open(const FileId* expected, bool follow_link) {
  const auto changed = [&] { return Error(changed_while_packing(path_)); };
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open before its type is checked.
  fd_ = ::open(path_.c_str(),
               O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW));
  if (fd_ < 0) {
    // ELOOP is what O_NOFOLLOW gives when a link now stands at the path, and ENOENT means the file
    // is gone; both count as a change since it was listed.
    if (expected != nullptr && (errno == ELOOP || errno == ENOENT)) throw changed();
    throw Error(open_failure(path_));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Taken before close can change errno. Each failure here closes fd_ itself, since the
    // destructor does not run when a constructor throws.
    std::string why = errno_text();
    ::close(fd_);
    throw Error("cannot open " + display_path(path_) + ": " + why);
  }
  if (expected != nullptr &&
      (!S_ISREG(st.st_mode) || st.st_dev != expected->dev || st.st_ino != expected->ino)) {
    ::close(fd_);
    throw changed();
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw Error(display_path(path_) +
                (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file"));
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

// Returns fewer than n bytes only when the file ends first; interrupted and short reads are
// continued. pread does not move the file position.
size_t InputFile::read_at(uint64_t offset, uint8_t* out, size_t n) const {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error("cannot read " + display_path(path_) + ": " + errno_text());
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Bytes InputFile::read_all(uint64_t limit) const {
  // The limit is tested before the allocation, so it bounds memory as well. Growth after the open
  // is not read, since size_ was taken then.
  if (size_ > limit)
    throw Error(display_path(path_) + " is too large (" + std::to_string(size_) + " bytes)");
  Bytes data(static_cast<size_t>(size_));
  size_t got = read_at(0, data.data(), data.size());
  data.resize(got);  // the file shrank while it was read
  return data;
}

Bytes read_regular_file(const std::string& path, uint64_t limit) {
  return InputFile(path).read_all(limit);
}

mode_t default_file_mode() {
  // The old mask is returned only by setting a new one, so 0 is set for a moment and the old mask
  // put back. A mask of 027 gives 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// ---- Temporary outputs and signals ------------------------------------------

namespace {

// The temporary files that exist, for the signal handler: fixed buffers, so
// that the handler needs nothing but unlink. A slot's name is written while
// it is not live and left alone while it is.
constexpr int kTempSlots = 8;
constexpr size_t kTempPathMax = 4096;
struct TempSlot {
  char path[kTempPathMax];
  // Set to 1 only once path is complete and back to 0 before the slot is given back, so the
  // handler does not read a half-written name.
  std::atomic<int> live;
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
TempSlot g_temps[kTempSlots];
std::mutex g_temps_mutex;  // taking and giving back a slot

// The signals whose default action ends the process. SIGXFSZ is ignored
// instead: a write past a file-size limit then fails with EFBIG.
const int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGUSR1,
                              SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL};

extern "C" void remove_temps_and_die(int sig) {
  // Takes no lock: the interrupted thread might hold g_temps_mutex, and waiting for it here would
  // hang. The atomic flags are enough.
  for (TempSlot& t : g_temps)
    if (t.live.load()) ::unlink(t.path);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  // The signal is blocked while its handler runs; unblocking it lets the raise end the process at
  // once by the default action, so the parent sees the true signal. The _exit is reached only if
  // that did not end it.
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGXFSZ, SIG_IGN);
    for (int sig : kEndingSignals) {
      struct sigaction sa {};
      sa.sa_handler = remove_temps_and_die;
      sigemptyset(&sa.sa_mask);
      // Blocks the other ending signals during the handler, so that a second one does not
      // interrupt the clean-up on this thread.
      for (int other : kEndingSignals) sigaddset(&sa.sa_mask, other);
      struct sigaction old {};
      // A signal the caller ignores (nohup) stays ignored.
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

// Blocks the signals on this thread while a temporary file comes or goes.
struct SignalsBlocked {
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  // Puts back the mask found at construction and does not simply unblock, so the discard inside
  // commit leaves the signals blocked for the outer scope.
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  sigset_t old;
};

bool g_taken[kTempSlots];  // under g_temps_mutex

// A slot not in use, now taken (not yet live); -1 when all are taken.
int take_slot() {
  std::lock_guard<std::mutex> lock(g_temps_mutex);
  for (int i = 0; i < kTempSlots; ++i)
    if (!g_taken[i]) {
      g_taken[i] = true;
      return i;
    }
  return -1;
}

}  // namespace

OutputFile::OutputFile(const std::string& target) : target_(target) {
  fs::path t(target);
  if (t.filename().empty()) throw Error("no file name in output path " + target);
  fs::path dir = t.parent_path();
  // For a target a.txt this is ./.a.txt.sfxpack-XXXXXX. The file lies in the target's directory
  // because a rename cannot cross file systems.
  std::string pattern = (dir.empty() ? fs::path(".") : dir).string() + "/." +
                        t.filename().string() + ".sfxpack-XXXXXX";
  // Leaves room for the NUL in a slot's buffer: 4095 characters still fit.
  if (pattern.size() >= kTempPathMax) throw Error("output path too long: " + target);
  install_handlers();
  // A fresh name, created exclusively and never through a link.
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  SignalsBlocked blocked;
  // At most eight outputs can be open at once; a ninth fails here, before any file is created.
  slot_ = take_slot();
  if (slot_ < 0) throw Error("cannot write " + target + ": too many outputs at once");
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = pattern;
    // Replaces the six X at the end, each with one of 62 letters and digits. A collision shows as
    // EEXIST and draws a new name.
    for (size_t i = name.size() - 6; i < name.size(); ++i) name[i] = kLetters[random() % 62];
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = name;
    } else if (errno != EEXIST || attempt > 100) {
      // Saved first because release_slot may change errno. The slot must be given back here, as
      // the destructor will not run after this throw.
      std::string why = errno_text();
      release_slot();
      throw Error("cannot write " + target + ": " + why);
    }
  }
  // The name with its NUL is in place before live is set; the other order would let the handler
  // unlink an incomplete path.
  std::memcpy(g_temps[slot_].path, temp_.c_str(), temp_.size() + 1);
  g_temps[slot_].live.store(1);
}

OutputFile::~OutputFile() { discard(); }

// The handler forgets the temporary file (it is gone or has been renamed).
void OutputFile::release_slot() {
  if (slot_ < 0) return;
  // live is cleared before the slot becomes free; otherwise another thread could take it and write
  // a new name while the handler still trusts the old one.
  g_temps[slot_].live.store(0);
  std::lock_guard<std::mutex> lock(g_temps_mutex);
  g_taken[slot_] = false;
  slot_ = -1;
}

// Does nothing once temp_ is empty, so it may follow a commit or an earlier discard. The slot goes
// last, after the unlink, so the handler knows the name as long as the file exists.
void OutputFile::discard() {
  if (temp_.empty()) return;
  SignalsBlocked blocked;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  temp_.clear();
  release_slot();
}

// Writes all `n` bytes, at `offset` or (when it is negative) at the end.
void OutputFile::write_all(const uint8_t* data, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    // write goes on from the file position and pwrite does not move it, so appending continues at
    // the end after a patch. After a short pwrite of 4 bytes at offset 10 the rest goes to 14.
    ssize_t w = offset < 0 ? ::write(fd_, data + done, n - done)
                           : ::pwrite(fd_, data + done, n - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::string why = w < 0 ? errno_text() : "no room";
      discard();
      throw Error("cannot write " + target_ + ": " + why);
    }
    done += static_cast<size_t>(w);
  }
}

void OutputFile::write(const uint8_t* data, size_t n) {
  write_all(data, n, -1);
  written_ += n;
}

// Overwrites bytes already written, for values known only later. written_ is not changed, so it
// counts appended bytes only.
void OutputFile::patch(uint64_t offset, const Bytes& data) {
  write_all(data.data(), data.size(), static_cast<off_t>(offset));
}

// Sets access and modification time alike. It belongs after the last write, which would set a new
// time, and before commit, which closes fd_.
void OutputFile::set_mtime(std::time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::futimens(fd_, times);
}

// Gives the file its mode and moves it to the target's name. Returns false, with the temporary
// file removed, only when replace is false and the name exists; other failures throw.
bool OutputFile::commit(mode_t mode, bool replace, bool sync) {
  auto fail = [&](const char* what) {
    std::string why = errno_text();
    discard();
    throw Error(std::string(what) + " " + target_ + ": " + why);
  };
  if (::fchmod(fd_, mode) != 0) fail("cannot set the mode of");
  if (sync && ::fsync(fd_) != 0) fail("cannot write");
  int fd = fd_;
  // Cleared first, so that discard does not close the number again if close reports a late write
  // error.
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
    // Only a missing or unsupported call leads to the link below; other errors are final.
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
  // The temporary name is gone, so clearing temp_ turns the destructor's discard into a no-op that
  // cannot touch the finished file.
  temp_.clear();
  release_slot();
  return true;
}

void write_file_atomically(const std::string& path, const Bytes& data, mode_t mode) {
  // If write or commit throws, the temporary file is already removed and the target has not been
  // replaced.
  OutputFile out(path);
  out.write(data);
  out.commit(mode);
}
