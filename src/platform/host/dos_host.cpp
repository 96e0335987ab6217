// The DOS services of dos.h on a POSIX host.
//
// Console: standard output through a small buffer; on a terminal the bytes
// are shown as code page 437 glyphs (host_console.h). Keys: one key without
// Enter from a terminal, else one byte of standard input. Files: handles are
// file descriptors, DOS paths are mapped by host_paths.h and host errors
// become DOS error codes. Memory, the PSP and the environment block are the
// simulated ones of sim_memory.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/dos.h"
#include "platform/host/host_console.h"
#include "platform/host/host_paths.h"

namespace {

// ---- Console output ----------------------------------------------------

char out_buffer[2048];
unsigned out_used;
int stdout_is_terminal = -1;  // -1 until first asked

bool terminal_output() {
  if (stdout_is_terminal < 0) stdout_is_terminal = isatty(STDOUT_FILENO) ? 1 : 0;
  return stdout_is_terminal == 1;
}

// Writes the buffered bytes. A console that refuses them loses them, as the
// results of DOS 02h are not looked at either.
void flush_output() {
  unsigned done = 0;
  while (done < out_used) {
    ssize_t n = write(STDOUT_FILENO, out_buffer + done, out_used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<unsigned>(n);
  }
  out_used = 0;
}

// ---- Terminal keys -------------------------------------------------------

termios saved_termios;
volatile sig_atomic_t raw_mode_on;

const int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr int kRestoreSignalCount = sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]);
struct sigaction saved_actions[kRestoreSignalCount];
bool handler_installed[kRestoreSignalCount];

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

// A signal that arrives while a key is awaited: the terminal gets its modes
// back, then the signal takes its default course. A stop is followed, once
// the process goes on, by raw mode again.
extern "C" void on_signal_during_key(int sig) {
  const int saved_errno = errno;
  const bool was_raw = raw_mode_on;
  restore_terminal();
  signal(sig, SIG_DFL);
  unblock_signal(sig);
  raise(sig);
  // Only a stop comes back here.
  signal(sig, on_signal_during_key);
  if (was_raw) enter_raw_mode();
  errno = saved_errno;
}

void install_key_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal_during_key;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kRestoreSignalCount; ++i) {
    handler_installed[i] = false;
    if (sigaction(kRestoreSignals[i], nullptr, &saved_actions[i]) != 0) continue;
    if (saved_actions[i].sa_handler == SIG_IGN) continue;  // stays ignored
    handler_installed[i] = sigaction(kRestoreSignals[i], &action, nullptr) == 0;
  }
}

void remove_key_handlers() {
  for (int i = 0; i < kRestoreSignalCount; ++i) {
    if (handler_installed[i]) sigaction(kRestoreSignals[i], &saved_actions[i], nullptr);
    handler_installed[i] = false;
  }
}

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

// The host path for a DOS path; 0 or the DOS error code.
uint16_t host_path(const char* dos_path, char (&out)[host::kHostPathSize]) {
  return host::map_dos_path(dos_path, out, sizeof out);
}

// Whether the directory that should hold `path` exists.
bool parent_is_directory(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return true;  // the current directory
  char parent[host::kHostPathSize];
  size_t length = static_cast<size_t>(slash - path);
  if (length == 0) length = 1;  // the root
  std::memcpy(parent, path, length);
  parent[length] = '\0';
  struct stat st;
  return stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
}

DosResult failure(uint16_t code) { return DosResult{code, true}; }

DosResult errno_failure(const char* path) {
  const int err = errno;
  return failure(host::dos_error_from_errno(err, err == ENOENT && parent_is_directory(path)));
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

DosResult open_host(const char* dos_path, int flags, bool refuse_directory) {
  char path[host::kHostPathSize];
  if (uint16_t code = host_path(dos_path, path)) return failure(code);
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_failure(path);
  struct stat st;
  if (refuse_directory && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return failure(kDosErrorAccessDenied);
  }
  return handle_for(fd);
}

DtaAddress current_dta;

}  // namespace

// ---- Console -----------------------------------------------------------

void dos_display_char(uint8_t c) {
  if (!terminal_output()) {
    out_buffer[out_used++] = static_cast<char>(c);
    if (out_used == sizeof out_buffer) flush_output();
    return;
  }
  if (out_used + 3 > sizeof out_buffer) flush_output();
  out_used += host::terminal_bytes(c, out_buffer + out_used);
  // The progress bar draws with 219 and steps back with BS: show each step.
  if (c == 219 || c == '\b' || c == '\n') flush_output();
}

void dos_flush_console() { flush_output(); }

int16_t dos_read_key_echo() {
  flush_output();
  int key;
  if (tcgetattr(STDIN_FILENO, &saved_termios) == 0) {  // a terminal
    install_key_handlers();
    const bool raw = enter_raw_mode();
    key = read_input_byte();
    if (raw) restore_terminal();
    remove_key_handlers();
  } else {
    key = read_input_byte();
  }
  if (key < 0) return kKeyEndOfInput;
  dos_display_char(static_cast<uint8_t>(key));
  flush_output();
  return static_cast<int16_t>(key);
}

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
  return open_host(path, O_WRONLY | O_CREAT | O_TRUNC, false);
}

DosResult dos_open_read_only(FarText path) { return open_host(path, O_RDONLY, true); }

void dos_close_file(uint16_t handle) { close(handle); }

DosResult dos_read_file(uint16_t handle, FarBytes buffer, uint16_t count) {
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
  if (host_path(dos_path, path) == 0) unlink(path);
}

uint32_t dos_seek(uint16_t handle, uint8_t origin, int32_t offset) {
  // From the start the register pair is an unsigned 32-bit position, as DOS
  // reads it; from the current position it is a signed distance.
  off_t position = origin == kSeekFromStart
                       ? lseek(handle, static_cast<off_t>(static_cast<uint32_t>(offset)), SEEK_SET)
                       : lseek(handle, offset, SEEK_CUR);
  if (position < 0) position = lseek(handle, 0, SEEK_CUR);
  return static_cast<uint32_t>(position);
}

// Every file on this host is found whatever the attributes ask for; a
// directory never is. The path is taken literally.
bool dos_find_first(const char* dos_path, uint16_t /*attributes*/) {
  char path[host::kHostPathSize];
  if (host_path(dos_path, path) != 0) return false;
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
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
