// The DOS services of dos.h on a POSIX host.
//
// Console: standard output through a small buffer; on a terminal the bytes
// are shown as code page 437 glyphs (format/cp437.h). Keys: one key without
// Enter from a terminal, else one byte of standard input. Files: handles are
// file descriptors, DOS paths are mapped by host_paths.h and host errors
// become DOS error codes. Memory, the PSP and the environment block are the
// simulated ones of sim_memory.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/dos.h"
#include "platform/host/host_arguments.h"
#include "format/cp437.h"
#include "format/entry_name.h"
#include "platform/host/host_paths.h"

extern char** environ;

namespace {

// ---- Console output ----------------------------------------------------
//
// Ordinary output goes to standard output, failures and warnings to
// standard error (platform_error_output), each through the one buffer,
// which is written out before the stream changes, so that the two keep
// their order where they meet.

char out_buffer[2048];
unsigned out_used;
int console_fd = STDOUT_FILENO;
int is_terminal[3] = {-1, -1, -1};  // -1 until first asked
// Whether standard output's last line has no line end yet.
bool stdout_line_open;

bool terminal_output() {
  int& known = is_terminal[console_fd];
  if (known < 0) known = isatty(console_fd) ? 1 : 0;
  return known == 1;
}

// Writes the buffered bytes. A console that refuses them loses them, as the
// results of DOS 02h are not looked at either.
void flush_output() {
  if (console_fd == STDOUT_FILENO && out_used > 0) stdout_line_open = out_buffer[out_used - 1] != '\n';
  unsigned done = 0;
  while (done < out_used) {
    ssize_t n = write(console_fd, out_buffer + done, out_used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<unsigned>(n);
  }
  out_used = 0;
}

// Whether standard output and standard error are one file (a terminal, or
// 2>&1), where the lines of both interleave as they are.
bool one_console() {
  struct stat out, err;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return true;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// ---- Terminal keys and signals ------------------------------------------

termios saved_termios;
volatile sig_atomic_t raw_mode_on;

// The target directory, once platform_open_target has opened it: every
// relative path of the file services is resolved from it.
int target_fd = AT_FDCWD;

// The directory of a tree path walked last (see platform_tree_find), kept
// open for the next path in it; forgotten when another target is opened.
constexpr size_t kTreePathSize = 4096 + 16;
char parent_cached[kTreePathSize];
size_t parent_cached_length = static_cast<size_t>(-1);
int parent_cached_fd = -1;


// The file 5Bh created and nobody has renamed or deleted yet (its path
// from target_fd): a signal that ends the process removes it, so that no
// half-written file stays behind.
char temp_path[host::kHostPathSize];
volatile sig_atomic_t temp_path_set;

// A temporary directory of platform_make_temp_directory that a signal
// removes with everything in it (absolute).
char temp_tree[PATH_MAX];
volatile sig_atomic_t temp_tree_set;
int remove_tree_at(const char* path);

// The signals whose default action ends the process (SIGPIPE and SIGXFSZ
// are ignored by the start-up), and the stop from the terminal.
const uint8_t kHandledSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGTSTP};
constexpr int kHandledSignalCount = sizeof(kHandledSignals) / sizeof(kHandledSignals[0]);
bool handlers_installed;

void restore_terminal() {
  if (raw_mode_on) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    raw_mode_on = 0;
  }
}

// Single keys without Enter and without the terminal's echo (DOS echoes the
// key itself). Enter arrives as CR, as from a PC keyboard; Ctrl+C still
// interrupts.
bool enter_raw_mode() {
  termios raw = saved_termios;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  raw_mode_on = 1;
  return true;
}

void unblock_signal(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Async-signal-safe: the temporary file goes, the terminal gets its modes
// back, then the signal takes its default course. Only a stop comes back
// here; raw mode returns with the process.
extern "C" void on_signal(int sig) {
  const int saved_errno = errno;
  const bool was_raw = raw_mode_on;
  if (sig != SIGTSTP && temp_path_set) {
    unlinkat(target_fd, temp_path, 0);
    temp_path_set = 0;
  }
  if (sig != SIGTSTP && temp_tree_set) {
    remove_tree_at(temp_tree);
    temp_tree_set = 0;
  }
  restore_terminal();
  signal(sig, SIG_DFL);
  unblock_signal(sig);
  raise(sig);
  signal(sig, on_signal);
  if (was_raw) enter_raw_mode();
  errno = saved_errno;
}

// Once, before the first key or the first temporary file; a signal that was
// ignored when the program started stays ignored.
void install_signal_handlers() {
  if (handlers_installed) return;
  handlers_installed = true;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kHandledSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  for (int sig : kHandledSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

// Blocks the handled signals while the temporary file's record and the
// file itself change together.
struct SignalsHeld {
  sigset_t saved;
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHandledSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};

// One byte of standard input; -1 at its end (or when it fails).
int read_input_byte() {
  unsigned char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// ---- Files -------------------------------------------------------------

// The host path for a DOS path; 0 or the DOS error code. The paths of
// the output files end in an entry name, whose high bytes are code page 437.
uint16_t host_path(const char* dos_path, char (&out)[host::kHostPathSize]) {
  return host::map_dos_path(dos_path, out, sizeof out);
}
uint16_t output_path(const char* dos_path, char (&out)[host::kHostPathSize]) {
  return host::map_dos_path(dos_path, out, sizeof out, true);
}

// Whether the directory that should hold `path` (from `dir`) exists.
bool parent_is_directory(int dir, const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return true;  // `dir` itself
  char parent[host::kHostPathSize];
  size_t length = static_cast<size_t>(slash - path);
  if (length == 0) length = 1;  // the root
  std::memcpy(parent, path, length);
  parent[length] = '\0';
  struct stat st;
  return fstatat(dir, parent, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The error number behind the last failure, for platform_error_reason; 0
// when the failure was DOS's own (a drive, a path too long for DOS).
int last_errno;

DosResult failure(uint16_t code) {
  last_errno = 0;
  return DosResult{code, true};
}

DosResult errno_failure(int dir, const char* path) {
  const int err = errno;
  const DosResult r = failure(host::dos_error_from_errno(err, err == ENOENT && parent_is_directory(dir, path)));
  last_errno = err;
  return r;
}

// A handle for an open descriptor. FFFFh stands for a failed open in the
// core, so a descriptor that high is not handed out.
DosResult handle_for(int fd) {
  if (fd > 0xFFFE) {
    close(fd);
    return failure(kDosErrorTooManyOpenFiles);
  }
  return DosResult{static_cast<uint16_t>(fd), false};
}

DosResult open_host(int dir, const char* dos_path, int flags, bool refuse_directory) {
  char path[host::kHostPathSize];
  if (uint16_t code = host_path(dos_path, path)) return failure(code);
  int fd;
  do {
    fd = openat(dir, path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_failure(dir, path);
  struct stat st;
  if (refuse_directory && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    const DosResult r = failure(kDosErrorAccessDenied);
    last_errno = EISDIR;
    return r;
  }
  return handle_for(fd);
}

DtaAddress current_dta;

// ---- Read-ahead of the files opened for reading --------------------------
//
// The core reads the archive's headers, records and resynchronisation scan
// a few bytes at a time. Such small reads are served from a buffer filled
// ahead of them: the first fill after a seek is small and each further one
// doubles, up to the buffer's size, so that a scan that seeks back often
// reads little twice. Every seek, and every larger read, first hands on or
// drops what is buffered and puts the descriptor back at the position the
// core has reached, so the core sees DOS's file positions unchanged. A seek
// to a position inside what is buffered, and the question where the reader
// stands, are answered from the buffer without a system call: the walk
// asks both for every entry and every record.

constexpr uint16_t kLargestBufferedRead = 1024;
constexpr uint32_t kReadAheadSize = 65536;
constexpr uint32_t kFirstFill = 512;
constexpr int kReadAheadSlots = 4;

struct ReadAhead {
  int handle;  // 0: the slot is free (descriptor 0 is never a file of ours)
  uint32_t next;
  uint32_t end;
  uint32_t fill;
  off_t kernel;  // the descriptor's position; -1 not known
  uint8_t data[kReadAheadSize];
};

ReadAhead read_ahead[kReadAheadSlots];

ReadAhead* read_ahead_of(uint16_t handle) {
  for (ReadAhead& a : read_ahead)
    if (a.handle == handle) return &a;
  return nullptr;
}

void start_read_ahead(uint16_t handle) {
  for (ReadAhead& a : read_ahead)
    if (a.handle == 0) {
      a.handle = handle;
      a.next = a.end = 0;
      a.fill = kFirstFill;
      a.kernel = -1;
      return;
    }
}

// Puts the descriptor back where the reader stands and forgets the buffer.
void drop_read_ahead(ReadAhead* a) {
  if (a->next < a->end) a->kernel = lseek(a->handle, -static_cast<off_t>(a->end - a->next), SEEK_CUR);
  a->next = a->end = 0;
  a->fill = kFirstFill;
}

// read(2) until `count` bytes, the end of the file or an error.
DosResult read_direct(uint16_t handle, FarBytes buffer, uint16_t count) {
  uint16_t done = 0;
  while (done < count) {
    ssize_t n = read(handle, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done > 0) break;
      return failure(host::dos_error_from_errno(errno, true));
    }
    if (n == 0) break;
    done = static_cast<uint16_t>(done + n);
  }
  return DosResult{done, false};
}

DosResult read_ahead_read(ReadAhead* a, FarBytes buffer, uint16_t count) {
  uint16_t done = 0;
  for (;;) {
    uint32_t take = a->end - a->next;
    if (take > static_cast<uint32_t>(count - done)) take = static_cast<uint32_t>(count - done);
    std::memcpy(buffer + done, a->data + a->next, take);
    a->next += take;
    done = static_cast<uint16_t>(done + take);
    if (done == count) return DosResult{done, false};
    if (count > kLargestBufferedRead) {
      // The rest straight from the file; the buffer is empty now.
      const DosResult r = read_direct(static_cast<uint16_t>(a->handle), buffer + done,
                                      static_cast<uint16_t>(count - done));
      a->next = a->end = 0;
      if (r.failed) a->kernel = -1;  // (it may have moved)
      else if (a->kernel >= 0) a->kernel += r.value;
      if (r.failed) return done > 0 ? DosResult{done, false} : r;
      return DosResult{static_cast<uint16_t>(done + r.value), false};
    }
    ssize_t n;
    do {
      n = read(a->handle, a->data, a->fill);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      a->kernel = -1;
      if (done > 0) return DosResult{done, false};
      return failure(host::dos_error_from_errno(errno, true));
    }
    if (n == 0) return DosResult{done, false};
    if (a->kernel >= 0) a->kernel += n;
    a->next = 0;
    a->end = static_cast<uint32_t>(n);
    if (a->fill < kReadAheadSize) a->fill *= 2;
  }
}

}  // namespace

// ---- Console -----------------------------------------------------------

void dos_display_char(uint8_t c) {
  if (!terminal_output()) {
    out_buffer[out_used++] = static_cast<char>(c);
    if (out_used == sizeof out_buffer) flush_output();
    return;
  }
  if (out_used + 3 > sizeof out_buffer) flush_output();
  out_used += cp437::terminal_bytes(c, out_buffer + out_used);
  // The progress bar draws with 219 and steps back with BS: show each step.
  if (c == 219 || c == '\b' || c == '\n') flush_output();
}

void dos_flush_console() { flush_output(); }

int16_t dos_read_key() {
  flush_output();
  int key;
  if (tcgetattr(STDIN_FILENO, &saved_termios) == 0) {  // a terminal
    install_signal_handlers();
    const bool raw = enter_raw_mode();
    key = read_input_byte();
    if (raw) restore_terminal();
  } else {
    key = read_input_byte();
  }
  return key < 0 ? kKeyEndOfInput : static_cast<int16_t>(key);
}

int16_t dos_read_key_echo() {
  const int16_t key = dos_read_key();
  if (key == kKeyEndOfInput) return key;
  dos_display_char(static_cast<uint8_t>(key));
  flush_output();
  return key;
}

// A failure that interrupts a line of standard output (a progress line)
// ends that line first where the two streams are apart, so that each reads
// as whole lines.
void platform_error_output(bool errors) {
  const int fd = errors ? STDERR_FILENO : STDOUT_FILENO;
  if (fd == console_fd) return;
  flush_output();
  if (errors && stdout_line_open && !one_console()) {
    static const char kEnd[] = "\r\n";
    ssize_t n;
    do {
      n = write(STDOUT_FILENO, kEnd, 2);
    } while (n < 0 && errno == EINTR);
    stdout_line_open = false;
  }
  console_fd = fd;
}

const char* platform_error_reason() { return last_errno != 0 ? std::strerror(last_errno) : nullptr; }

// ---- Process -----------------------------------------------------------

uint8_t dos_get_version_major() { return 5; }

void dos_exit(uint8_t exit_code) {
  flush_output();
  restore_terminal();
  _exit(exit_code);
}

// The DTA starts at PSP:80h, as DOS sets it up for a new program.
DtaAddress dos_get_dta() {
  return current_dta != nullptr ? current_dta : far_block(psp_segment()) + 0x80;
}

void dos_set_dta(DtaAddress area) { current_dta = area; }

// ---- Files -------------------------------------------------------------

DosResult dos_create_file(const char* path) {
  return open_host(target_fd, path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, false);
}

// The directory's name is the host's own bytes, as typed.
DosResult dos_make_directory(const char* dos_path) {
  char path[host::kHostPathSize];
  if (uint16_t code = host_path(dos_path, path)) return failure(code);
  if (mkdirat(target_fd, path, 0777) != 0) return errno_failure(target_fd, path);
  return DosResult{0, false};
}

// O_DIRECTORY: a file, a dangling link or nothing of that name fails here.
// The descriptor stays open to the end of the process.
DosResult platform_open_target(const char* dos_path) {
  char path[host::kHostPathSize];
  if (uint16_t code = host_path(dos_path[0] != 0 ? dos_path : ".", path)) return failure(code);
  int fd;
  do {
    fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_failure(AT_FDCWD, path);
  target_fd = fd;
  if (parent_cached_fd >= 0) close(parent_cached_fd);
  parent_cached_fd = -1;
  parent_cached_length = static_cast<size_t>(-1);
  return DosResult{0, false};
}

// O_EXCL with O_CREAT never opens what exists, a link included; the mode is
// 0666 less the umask, as for any new file.
DosResult dos_create_new_file(const char* dos_path) {
  char path[host::kHostPathSize];
  if (uint16_t code = output_path(dos_path, path)) return failure(code);
  install_signal_handlers();
  SignalsHeld held;
  int fd;
  do {
    fd = openat(target_fd, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_failure(target_fd, path);
  const DosResult result = handle_for(fd);
  if (result.failed) {
    unlinkat(target_fd, path, 0);
  } else {
    std::memcpy(temp_path, path, sizeof temp_path);
    temp_path_set = 1;
  }
  return result;
}

// rename(2) replaces the name `to` in one step, whatever it is (a file, a
// link, a FIFO), and never follows it; a directory refuses (EISDIR).
DosResult dos_rename_file(const char* dos_from, const char* dos_to) {
  char from[host::kHostPathSize], to[host::kHostPathSize];
  if (uint16_t code = output_path(dos_from, from)) return failure(code);
  if (uint16_t code = output_path(dos_to, to)) return failure(code);
  SignalsHeld held;
  if (renameat(target_fd, from, target_fd, to) != 0) return errno_failure(target_fd, to);
  if (temp_path_set && std::strcmp(temp_path, from) == 0) temp_path_set = 0;
  return DosResult{0, false};
}

// The program's own file: never relative to the target.
DosResult dos_open_read_only(FarText path) {
  const DosResult r = open_host(AT_FDCWD, path, O_RDONLY, true);
  if (!r.failed) start_read_ahead(r.value);
  return r;
}

void dos_close_file(uint16_t handle) {
  if (ReadAhead* a = read_ahead_of(handle)) a->handle = 0;
  close(handle);
}

DosResult dos_read_file(uint16_t handle, FarBytes buffer, uint16_t count) {
  if (ReadAhead* a = read_ahead_of(handle)) return read_ahead_read(a, buffer, count);
  return read_direct(handle, buffer, count);
}

// A full disk is no error to DOS: it writes what fits and reports the count,
// which the caller finds short.
DosResult dos_write_file(uint16_t handle, FarBytes buffer, uint16_t count) {
  uint16_t done = 0;
  while (done < count) {
    ssize_t n = write(handle, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done > 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;
      return failure(host::dos_error_from_errno(errno, true));
    }
    if (n == 0) break;
    done = static_cast<uint16_t>(done + n);
  }
  return DosResult{done, false};
}

void dos_delete_file(const char* dos_path) {
  char path[host::kHostPathSize];
  if (output_path(dos_path, path) != 0) return;
  SignalsHeld held;
  unlinkat(target_fd, path, 0);
  if (temp_path_set && std::strcmp(temp_path, path) == 0) temp_path_set = 0;
}

static_assert(sizeof(off_t) == 8, "file positions are 64 bits");

FilePos dos_seek(uint16_t handle, uint8_t origin, FileDistance offset) {
  ReadAhead* a = read_ahead_of(handle);
  if (a != nullptr) {
    if (a->kernel < 0) a->kernel = lseek(handle, 0, SEEK_CUR);
    // What is buffered starts at `first` and ends where the descriptor stands.
    const FilePos first = static_cast<FilePos>(a->kernel - static_cast<off_t>(a->end));
    if (origin == kSeekFromCurrent && offset == 0) return first + a->next;  // what is buffered stays
    if (origin != kSeekFromCurrent && a->kernel >= 0 && static_cast<FilePos>(offset) >= first &&
        static_cast<FilePos>(offset) <= static_cast<FilePos>(a->kernel)) {
      a->next = static_cast<uint32_t>(static_cast<FilePos>(offset) - first);
      return static_cast<FilePos>(offset);
    }
    drop_read_ahead(a);
  }
  // From the start the offset is an unsigned position; one past what off_t
  // holds fails, and the pointer stays where it was.
  off_t position = -1;
  if (origin == kSeekFromCurrent)
    position = lseek(handle, static_cast<off_t>(offset), SEEK_CUR);
  else if (static_cast<FilePos>(offset) <= static_cast<FilePos>(INT64_MAX))
    position = lseek(handle, static_cast<off_t>(offset), SEEK_SET);
  if (position < 0) position = lseek(handle, 0, SEEK_CUR);
  if (a != nullptr) a->kernel = position;
  return static_cast<FilePos>(position);
}

// Whatever has the name is found, whatever the attributes ask for: a file,
// a link (dangling or not; lstat, never stat), a FIFO, a socket, a device
// node. A directory only when the attributes ask for directories. Nothing
// here is read-only, hidden or system in DOS's sense.
bool dos_find_first(const char* dos_path, uint16_t attributes) {
  char path[host::kHostPathSize];
  if (output_path(dos_path, path) != 0) return false;
  struct stat st;
  if (fstatat(target_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool directory = S_ISDIR(st.st_mode);
  if (directory && !(attributes & kAttributeDirectory)) return false;
  static_cast<uint8_t*>(dos_get_dta())[kDtaAttributeOffset] = directory ? kAttributeDirectory : 0;
  return true;
}

bool platform_refuses_name(const char* name) { return posix_refuses_name(name); }

bool platform_slash_starts_path() { return true; }

char platform_path_separator() { return '/'; }

// ---- Arguments ---------------------------------------------------------

namespace {
int argument_count;
char** arguments;
}  // namespace

void host::set_arguments(int argc, char** argv) {
  argument_count = argc;
  arguments = argv;
}

bool platform_has_arguments() { return true; }

uint16_t platform_argument_count() {
  return argument_count > 1 ? static_cast<uint16_t>(argument_count > 0xFFFF ? 0xFFFF : argument_count - 1) : 0;
}

const char* platform_argument(uint16_t index) {
  return index < argument_count && arguments[index] != nullptr ? arguments[index] : "";
}

// A terminal shows every byte as its code page 437 glyph already; elsewhere
// the glyph goes out as UTF-8, as the rest of the system writes text.
void platform_display_name_char(uint8_t c) {
  if (c < 0x80 || terminal_output()) {
    dos_display_char(c);
    return;
  }
  cp437::put_name_utf8(c, dos_display_char);
}

void dos_set_file_date_time(uint16_t handle, uint16_t time, uint16_t date) {
  std::tm local = host::dos_date_time_to_tm(time, date);
  const std::time_t when = std::mktime(&local);
  if (when == static_cast<std::time_t>(-1)) return;
  timespec times[2];
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  futimens(handle, times);
}

// ---- Stored and expanded data in large pieces -----------------------------
//
// The page cache of file systems such as ext4 holds a file in folios of up
// to 64 KiB and more; writes of whole aligned pieces fill them directly,
// where the stub's 65024-byte writes split them. On ext4 a 12 MB copy
// through 65024-byte reads and writes took 1.36 times cat, in 64 KiB
// pieces 1.10 and in 128 KiB ones 1.06. The decode loop gathers an entry's
// data in a buffer of kPieceBuffer bytes (in the program's data, its pages
// touched only by entries large enough to fill pieces) and writes it from
// there in 128 KiB pieces at multiples of 128 KiB. (The kernel's own copy
// for stored data, copy_file_range with the CRC taken from a mapping of the
// own file, measured slower than reading the bytes once and writing them
// once.)

namespace {

alignas(4096) uint8_t piece_buffer[kPieceBuffer];

}  // namespace

FarOut platform_piece_buffer() { return piece_buffer; }

// A full disk is no error to DOS: what fits is written.
PieceWrite platform_write_piece(uint16_t to, FarIn bytes, uint32_t count) {
  PieceWrite w{0, 0};
  while (w.written < count) {
    const ssize_t n = write(to, bytes + w.written, count - w.written);
    if (n > 0) {
      w.written += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    w.error = n < 0 && !(errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
                  ? host::dos_error_from_errno(errno, true)
                  : 0;
    break;
  }
  return w;
}

// ---- Trees -------------------------------------------------------------
//
// Every tree path is walked from target_fd one directory at a time, each
// opened with O_NOFOLLOW | O_DIRECTORY: a link on the way fails the walk,
// and nothing is ever reached through one. The directory that holds the
// last path's last component stays open for the next path in it.

namespace {


// The DOS-style code for why a walk stopped at `name` in `dir`.
DosResult walk_failure(int dir, const char* name) {
  const int err = errno;
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    last_errno = 0;
    return DosResult{S_ISLNK(st.st_mode) ? kTreeErrorThroughLink : kTreeErrorNotDirectory, true};
  }
  const DosResult r = failure(host::dos_error_from_errno(err, false));
  last_errno = err;
  return r;
}

// Opens the directory that holds `path`'s last component; `*base` then
// points at that component in `path`. The descriptor belongs to the cache
// (or is target_fd): the caller never closes it.
DosResult tree_parent(const char* path, const char** base, int* fd) {
  const char* slash = std::strrchr(path, '/');
  *base = slash != nullptr ? slash + 1 : path;
  const size_t length = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
  if (length == 0) {
    *fd = target_fd;
    return DosResult{0, false};
  }
  if (length >= kTreePathSize) return failure(kDosErrorPathNotFound);
  size_t same = 0;
  if (length == parent_cached_length)
    while (same < length && parent_cached[same] == path[same]) ++same;
  if (length == parent_cached_length && same == length) {
    *fd = parent_cached_fd;
    return DosResult{0, false};
  }
  char walk[kTreePathSize];
  std::memcpy(walk, path, length);
  walk[length] = 0;
  int dir = target_fd;
  size_t start = 0;
  while (start < length) {
    size_t end = start;
    while (end < length && walk[end] != '/') ++end;
    walk[end] = 0;
    int next;
    do {
      next = openat(dir, walk + start, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    if (next < 0) {
      const DosResult r = walk_failure(dir, walk + start);
      if (dir != target_fd) close(dir);
      return r;
    }
    if (dir != target_fd) close(dir);
    dir = next;
    start = end + 1;
  }
  if (parent_cached_fd >= 0) close(parent_cached_fd);
  parent_cached_fd = dir;
  std::memcpy(parent_cached, path, length);
  parent_cached_length = length;
  *fd = dir;
  return DosResult{0, false};
}

mode_t process_umask() {
  static mode_t mask = static_cast<mode_t>(-1);
  if (mask == static_cast<mode_t>(-1)) {
    mask = umask(0);
    umask(mask);
  }
  return mask;
}

// The temporary file of a tree is kept by its tree path from target_fd
// (walked safely once; the signal handler removes it by that path).
void forget_tree_temp(const char* path) {
  if (temp_path_set && std::strcmp(temp_path, path) == 0) temp_path_set = 0;
}

}  // namespace

DosResult platform_tree_find(const char* path) {
  const char* base;
  int dir;
  const DosResult p = tree_parent(path, &base, &dir);
  if (p.failed) return p;
  struct stat st;
  if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return DosResult{kTreeNothing, false};
    return errno_failure(dir, base);
  }
  if (S_ISDIR(st.st_mode)) return DosResult{kTreeDirectory, false};
  if (S_ISLNK(st.st_mode)) return DosResult{kTreeLink, false};
  return DosResult{kTreeFile, false};
}

DosResult platform_tree_make_directory(const char* path) {
  const char* base;
  int dir;
  const DosResult p = tree_parent(path, &base, &dir);
  if (p.failed) return p;
  if (mkdirat(dir, base, 0777) != 0) return errno_failure(dir, base);
  return DosResult{0, false};
}

DosResult platform_tree_create_new(const char* path) {
  const char* base;
  int dir;
  const DosResult p = tree_parent(path, &base, &dir);
  if (p.failed) return p;
  install_signal_handlers();
  SignalsHeld held;
  int fd;
  do {
    fd = openat(dir, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_failure(dir, base);
  const DosResult result = handle_for(fd);
  if (result.failed) {
    unlinkat(dir, base, 0);
    return result;
  }
  const size_t n = std::strlen(path);
  if (n < sizeof temp_path) {
    std::memcpy(temp_path, path, n + 1);
    temp_path_set = 1;
  }
  return result;
}

DosResult platform_tree_rename(const char* from, const char* to) {
  const char* base_to;
  int dir;
  const DosResult p = tree_parent(to, &base_to, &dir);
  if (p.failed) return p;
  const char* slash = std::strrchr(from, '/');
  const char* base_from = slash != nullptr ? slash + 1 : from;
  SignalsHeld held;
  if (renameat(dir, base_from, dir, base_to) != 0) return errno_failure(dir, base_to);
  forget_tree_temp(from);
  return DosResult{0, false};
}

void platform_tree_delete(const char* path) {
  const char* base;
  int dir;
  if (tree_parent(path, &base, &dir).failed) return;
  SignalsHeld held;
  unlinkat(dir, base, 0);
  forget_tree_temp(path);
}

DosResult platform_tree_make_link(const char* path, const char* target) {
  const char* base;
  int dir;
  const DosResult p = tree_parent(path, &base, &dir);
  if (p.failed) return p;
  if (symlinkat(target, dir, base) != 0) return errno_failure(dir, base);
  return DosResult{0, false};
}

// A directory's mode through a descriptor of its own, opened without
// following a link.
DosResult platform_tree_set_mode(uint16_t handle, const char* path, uint32_t mode) {
  const mode_t bits = static_cast<mode_t>(mode & 0777) & ~process_umask();
  int fd = handle;
  if (handle == kInvalidTreeHandle) {
    const char* base;
    int dir;
    const DosResult p = tree_parent(path, &base, &dir);
    if (p.failed) return p;
    fd = openat(dir, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_failure(dir, base);
  }
  const int r = fchmod(fd, bits);
  if (handle == kInvalidTreeHandle) close(fd);
  if (r != 0) return errno_failure(AT_FDCWD, ".");
  return DosResult{0, false};
}

DosResult platform_tree_set_time(uint16_t handle, const char* path, int64_t seconds, uint32_t nanoseconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = static_cast<long>(nanoseconds);
  times[1] = times[0];
  if (handle != kInvalidTreeHandle) {
    if (futimens(handle, times) != 0) return errno_failure(AT_FDCWD, ".");
    return DosResult{0, false};
  }
  const char* base;
  int dir;
  const DosResult p = tree_parent(path, &base, &dir);
  if (p.failed) return p;
  if (utimensat(dir, base, times, AT_SYMLINK_NOFOLLOW) != 0) return errno_failure(dir, base);
  return DosResult{0, false};
}

// The bytes of a UTF-8 path go out as they are, on a terminal too.
void platform_display_path_byte(uint8_t c) {
  if (out_used + 1 > sizeof out_buffer) flush_output();
  out_buffer[out_used++] = static_cast<char>(c);
}

// ---- Installers ----------------------------------------------------------

// Memory of the simulated arena (sim_memory.cpp) is not given back: a
// program run later is a process of its own.

namespace {

// The program while it runs (platform_run_program), for the signals that
// are passed on to it.
volatile pid_t run_child;

// A signal that another process sent to the stub goes on to the program;
// one from the terminal reached the program already (it runs in the
// stub's process group). The stub itself waits.
extern "C" void pass_signal_on(int sig, siginfo_t* info, void*) {
  if (info->si_code <= 0 && run_child > 0) kill(run_child, sig);
}

// The stored arguments, the user's and the program's name, for execve.
constexpr size_t kRunArguments = 4096;
const char* run_argv[kRunArguments + 2];

char root_path[PATH_MAX];
char archive_path[PATH_MAX];

// Removes everything in the open directory `dir`, never following a link
// (only async-signal-safe calls: a signal handler removes a temporary tree
// with it). Returns the errno of the first thing not removed, or 0.
int remove_contents(int dir) {
  fchmod(dir, 0700);  // a directory the program made read-only
  int first = 0;
  for (bool progress = true; progress;) {
    progress = false;
    alignas(8) char buffer[1024];
    lseek(dir, 0, SEEK_SET);
    const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const char* record = buffer + at;
      uint16_t length;
      std::memcpy(&length, record + 16, sizeof length);
      at += length;
      const unsigned char type = static_cast<unsigned char>(record[18]);
      const char* name = record + 19;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st;
      const bool directory = type == DT_DIR || (type == DT_UNKNOWN && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                                 S_ISDIR(st.st_mode));
      if (directory) {
        const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          const int err = remove_contents(sub);
          if (first == 0) first = err;
          close(sub);
        }
      }
      if (unlinkat(dir, name, directory ? AT_REMOVEDIR : 0) == 0) {
        progress = true;
      } else if (first == 0) {
        first = errno;
      }
    }
  }
  return first;
}

int remove_tree_at(const char* path) {
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errno;
  int err = remove_contents(dir);
  close(dir);
  if (unlinkat(AT_FDCWD, path, AT_REMOVEDIR) != 0 && err == 0) err = errno;
  return err;
}

DosResult run_failure(int err) {
  last_errno = err;
  const uint16_t code = err == ENOEXEC ? 11 : err == ENOMEM || err == E2BIG ? 8 : host::dos_error_from_errno(err, true);
  return DosResult{code, true};
}

}  // namespace

DosResult platform_run_program(const char* root, const char* program, const char* arguments, uint16_t count,
                               uint16_t extra, FarText own_path) {
  (void)root;  // the target's handle names it
  if (target_fd != AT_FDCWD && fchdir(target_fd) != 0) return run_failure(errno);
  if (realpath(".", root_path) == nullptr || realpath(own_path, archive_path) == nullptr) return run_failure(errno);
  size_t argc = 0;
  run_argv[argc++] = program;
  for (uint16_t i = 0; i < count; ++i, arguments += std::strlen(arguments) + 1) run_argv[argc++] = arguments;
  for (uint16_t i = extra; i != 0 && i <= platform_argument_count(); ++i) {
    if (argc == kRunArguments + 1) return run_failure(E2BIG);
    run_argv[argc++] = platform_argument(i);
  }
  run_argv[argc] = nullptr;
  if (setenv("SFX_ARCHIVE", archive_path, 1) != 0 || setenv("SFX_ROOT", root_path, 1) != 0)
    return run_failure(ENOMEM);
  flush_output();
  restore_terminal();
  SignalsHeld held;
  // vfork: the child borrows the stub's memory until execve, and leaves
  // the reason of a failed execve there.
  static volatile int exec_errno;
  exec_errno = 0;
  const pid_t pid = vfork();
  if (pid < 0) return run_failure(errno);
  if (pid == 0) {
    // The program starts with the signals as a program started by the
    // user's shell: none ignored that the stub ignores, none handled,
    // none blocked.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    for (int sig : kHandledSignals)
      if (signal(sig, SIG_DFL) == SIG_IGN) signal(sig, SIG_IGN);
    sigprocmask(SIG_SETMASK, &held.saved, nullptr);
    execve(program, const_cast<char* const*>(run_argv), environ);
    exec_errno = errno;
    _exit(127);
  }
  // While it runs the stub waits; what the signals would end goes on once
  // the program has ended, with the removal of its temporary directory.
  run_child = pid;
  struct sigaction pass {};
  pass.sa_sigaction = pass_signal_on;
  pass.sa_flags = SA_SIGINFO | SA_RESTART;
  for (int sig : kHandledSignals) {
    struct sigaction old {};
    if (sig != SIGTSTP && sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &pass, nullptr);
  }
  sigprocmask(SIG_SETMASK, &held.saved, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run_child = 0;
  if (exec_errno != 0) return run_failure(exec_errno);
  if (WIFSIGNALED(status)) return DosResult{static_cast<uint16_t>(kRunEndedBySignal + WTERMSIG(status)), false};
  return DosResult{static_cast<uint16_t>(WEXITSTATUS(status)), false};
}

void platform_end_by_signal(uint8_t sig) {
  flush_output();
  restore_terminal();
  signal(sig, SIG_DFL);
  unblock_signal(sig);
  raise(sig);
  _exit(128 + sig);
}

DosResult platform_make_temp_directory(char* path, uint16_t size, bool removed_on_interrupt) {
  const char* base = "/tmp";
  static const char kVariable[] = "TMPDIR=";
  for (char** e = environ; *e != nullptr; ++e) {
    unsigned k = 0;
    while (k < 7 && (*e)[k] == kVariable[k]) ++k;
    if (k == 7 && (*e)[7] != 0) base = *e + 7;
  }
  // Absolute, whatever TMPDIR says.
  if (realpath(base, temp_tree) == nullptr) return run_failure(errno);
  size_t n = std::strlen(temp_tree);
  static const char kName[] = "/sfxXXXXXX";
  if (n + sizeof kName > sizeof temp_tree || n + sizeof kName > size) return run_failure(ENAMETOOLONG);
  if (n == 1) n = 0;  // the root
  std::memcpy(temp_tree + n, kName, sizeof kName);
  install_signal_handlers();
  SignalsHeld held;
  if (mkdtemp(temp_tree) == nullptr) return run_failure(errno);
  std::memcpy(path, temp_tree, std::strlen(temp_tree) + 1);
  temp_tree_set = removed_on_interrupt;
  return DosResult{0, false};
}

DosResult platform_remove_tree(const char* path) {
  SignalsHeld held;
  const int err = remove_tree_at(path);
  temp_tree_set = 0;
  if (err != 0) return run_failure(err);
  return DosResult{0, false};
}
