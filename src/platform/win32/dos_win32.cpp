// The DOS services of dos.h on Win32, through the wide-character calls.
//
// Console: standard output through a small buffer; on a console the bytes
// are shown as code page 437 characters (WriteConsoleW), redirected they pass
// unchanged (WriteFile, no C runtime in between). Keys: one key without Enter
// from a console, else one byte of standard input. Files: DOS handles index a
// table of Win32 handles; the core's paths become wide paths (win32_rules.h)
// and Win32 errors DOS error codes. Memory, the PSP and the environment block
// are the simulated ones of sim_memory.cpp.
//
// Ctrl+C, Ctrl+Break and a closed console window run a handler on a thread
// of their own: it takes the guard that every change of the temporary file
// is made under, keeps it to the end of the process, removes the temporary
// file (and the temporary directory of an installer's extraction, with all
// in it), gives the console its input mode back and ends the process with
// STATUS_CONTROL_C_EXIT. While a program that an archive names runs, Ctrl+C
// and Ctrl+Break are the program's alone (it shares the console and gets
// them itself); the stub waits for it.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <intrin.h>

#include "format/cp437.h"
#include "format/entry_name.h"
#include "platform/dos.h"
#include "platform/sim_memory.h"
#include "platform/win32/win32_platform.h"
#include "platform/win32/win32_rules.h"

namespace {

// Longest wide path, with its NUL, that the file services build: what a
// path with the \\?\ prefix may hold.
constexpr size_t kWidePathSize = 32768;
using WidePath = wchar_t[kWidePathSize];

// ---- Console output ----------------------------------------------------
//
// Ordinary output goes to standard output, failures and warnings to
// standard error (platform_error_output), through the one buffer, which is
// written out before the stream changes.

HANDLE std_out = INVALID_HANDLE_VALUE;
HANDLE std_err = INVALID_HANDLE_VALUE;
HANDLE std_in = INVALID_HANDLE_VALUE;
bool stdout_is_console, stderr_is_console;
HANDLE console_out = INVALID_HANDLE_VALUE;  // the stream being written
bool output_is_console;
bool errors_selected;
bool stdout_line_open;  // standard output's last line has no line end yet

char out_bytes[2048];
wchar_t out_chars[1024];
unsigned out_used;

// Writes what is held back. A console that refuses it loses it, as the
// results of DOS 02h are not looked at either.
void flush_output() {
  DWORD n = 0;
  if (output_is_console) {
    if (!errors_selected && out_used > 0) stdout_line_open = out_chars[out_used - 1] != L'\n';
    if (out_used > 0) WriteConsoleW(console_out, out_chars, out_used, &n, nullptr);
    out_used = 0;
    return;
  }
  if (!errors_selected && out_used > 0) stdout_line_open = out_bytes[out_used - 1] != '\n';
  unsigned done = 0;
  while (done < out_used) {
    if (!WriteFile(console_out, out_bytes + done, out_used - done, &n, nullptr) || n == 0) break;
    done += n;
  }
  out_used = 0;
}

// Whether standard output and standard error are one (both the console,
// or one file): there the lines of both interleave as they are. Two pipes
// cannot be told apart; they count as one.
bool one_console() {
  if (stdout_is_console || stderr_is_console) return stdout_is_console && stderr_is_console;
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!GetFileInformationByHandle(std_out, &a) || !GetFileInformationByHandle(std_err, &b)) return true;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// ---- The guard, the temporary file and the console's input mode ---------

CRITICAL_SECTION guard;

// The file 5Bh created that nobody has renamed or deleted yet, and its
// handle while it is open.
WidePath temp_path;
bool temp_path_set;
HANDLE temp_handle = INVALID_HANDLE_VALUE;

DWORD saved_input_mode;
bool input_mode_changed;
volatile LONG interrupted;

// The directory of platform_make_temp_directory as made, and the code page
// 437 text the core got for it: a path of the core that is that text, or a
// leading part of it, stands for the same part of the wide path (a user
// name outside the code page would not come back from the text alone).
// Whether an interrupt removes it, under the guard.
constexpr size_t kTempDirSize = MAX_PATH + 16;
wchar_t temp_dir[kTempDirSize];
char temp_dir_text[kTempDirSize];
bool temp_dir_removed_on_interrupt;

// Removes the temporary directory and all in it; under the guard.
uint16_t remove_temp_dir();
uint16_t remove_name(const wchar_t* path, DWORD attributes);

// The exit code of the program run last, all 32 bits of it, and the code
// the core got for it (0x100 before any: no exit code of the core's).
DWORD program_exit_code;
uint16_t program_exit_value = 0x100;

void restore_input_mode() {
  if (input_mode_changed) {
    SetConsoleMode(std_in, saved_input_mode);
    input_mode_changed = false;
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
    return FALSE;
  InterlockedExchange(&interrupted, 1);
  EnterCriticalSection(&guard);  // never left: the process ends
  restore_input_mode();
  if (temp_path_set) {
    // An open file goes when its last handle closes, at the process end.
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (temp_handle == INVALID_HANDLE_VALUE ||
        !SetFileInformationByHandle(temp_handle, FileDispositionInfo, &dispose, sizeof dispose))
      remove_name(temp_path, 0);
    temp_path_set = false;
  }
  if (temp_dir_removed_on_interrupt) remove_temp_dir();
  // The code Windows' own handler ends a program with on Ctrl+C (Wine's
  // ends it with 0, which would read as success).
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// ---- Handles -----------------------------------------------------------

// DOS hands out 5 and up (0 to 4 are the standard devices).
constexpr uint16_t kFirstHandle = 5;
constexpr unsigned kHandleSlots = 15;
HANDLE slots[kHandleSlots];

DosResult failure(uint16_t code) { return DosResult{code, true}; }

DosResult handle_for(HANDLE h) {
  for (unsigned i = 0; i < kHandleSlots; ++i) {
    if (slots[i] == nullptr) {
      slots[i] = h;
      return DosResult{static_cast<uint16_t>(kFirstHandle + i), false};
    }
  }
  CloseHandle(h);
  return failure(kDosErrorTooManyOpenFiles);
}

HANDLE handle_of(uint16_t handle) {
  const unsigned i = static_cast<unsigned>(handle) - kFirstHandle;
  return i < kHandleSlots && slots[i] != nullptr ? slots[i] : INVALID_HANDLE_VALUE;
}

// ---- Paths and errors ----------------------------------------------------

win32::Arguments arguments;

// The program's own path as opened (with the long-path prefix where it
// needs one) and as the core knows it.
WidePath own_path;
char own_text[128];

// The target directory once platform_open_target has opened it: its full
// path in the \\?\ form with a closing backslash, and the handle that
// keeps it from being renamed or removed while the run goes on.
WidePath target_base;
size_t target_base_length;
HANDLE target_handle = INVALID_HANDLE_VALUE;
// The wide length of the tree directory checked last (the tree services),
// forgotten when another target is opened.
size_t tree_parent_checked = static_cast<size_t>(-1);  // wide length of the parent walked last


// The full path of `typed` in the \\?\ form (\\?\UNC\ for a share) in
// `out`, so that no length limit of the old calls applies to it or to the
// names below it: its length, or 0 (GetLastError tells why). `out` is the
// only buffer it writes (the console handler calls it too).
size_t long_form(const wchar_t* typed, WidePath& out) {
  constexpr size_t kPrefixRoom = 8;  // \\?\UNC\ in front of a share's \\ less its first two
  wchar_t* const full = out + kPrefixRoom;
  const size_t length = GetFullPathNameW(typed, kWidePathSize - kPrefixRoom, full, nullptr);
  if (length == 0 || length >= kWidePathSize - 16) return 0;
  const bool prefixed = full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'?' || full[2] == L'.') && full[3] == L'\\';
  const bool unc = !prefixed && full[0] == L'\\' && full[1] == L'\\';
  const wchar_t* prefix = prefixed ? L"" : unc ? L"\\\\?\\UNC" : L"\\\\?\\";
  const size_t o = std::wcslen(prefix);
  const size_t skip = unc ? 1 : 0;  // the share's first backslash
  std::memmove(out + o, full + skip, (length - skip + 1) * sizeof(wchar_t));
  std::memcpy(out, prefix, o * sizeof(wchar_t));
  return o + length - skip;
}

// Removes the name `path` itself, which has the attributes `attributes`,
// through a handle of the name (a junction or a link is removed as the
// link, never followed): a read-only name is made a normal one, then
// marked for deletion. Without the directory attribute only a file (or a
// link to one) is removed, as DeleteFileW removes one. 0, or the failure's
// DOS code.
uint16_t remove_name(const wchar_t* path, DWORD attributes) {
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  const HANDLE h = CreateFileW(path, DELETE | (read_only ? FILE_WRITE_ATTRIBUTES : 0),
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT |
                                   ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_FLAG_BACKUP_SEMANTICS : 0),
                               nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::dos_error_from_win32(GetLastError());
  if (read_only) {
    FILE_BASIC_INFO basic{};  // times of 0 are left as they are
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO dispose{TRUE};
  const bool gone = SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  return gone ? 0 : win32::dos_error_from_win32(error);
}

bool is_relative(const char* path) {
  const bool drive = path[0] != 0 && path[1] == ':';
  return !drive && path[0] != '\\' && path[0] != '/';
}

// A path of the core: relative to the target once it is open (an entry
// name, code page 437), else as wide_path reads it.
uint16_t wide_path_of(const char* path, WidePath& out) {
  if (target_handle == INVALID_HANDLE_VALUE || !is_relative(path)) {
    if (temp_dir_text[0] != 0) {
      const uint16_t temp =
          win32::typed_part(temp_dir_text, temp_dir, path, static_cast<uint32_t>(std::strlen(path)), out, kWidePathSize);
      if (temp != 1) return temp;
    }
    return win32::wide_path(arguments, path, out, kWidePathSize);
  }
  size_t o = target_base_length;
  std::memcpy(out, target_base, o * sizeof(wchar_t));
  for (const char* p = path; *p != 0; ++p) {
    if (o + 1 >= kWidePathSize) return kDosErrorPathNotFound;
    out[o++] = win32::utf16_from_cp437(static_cast<uint8_t>(*p));
  }
  out[o] = 0;
  return 0;
}

// A drive letter whose drive does not exist: Windows says "path not found",
// DOS "invalid drive".
bool missing_drive(const wchar_t* path) {
  const wchar_t c = path[0];
  if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) || path[1] != L':') return false;
  const wchar_t root[] = {c, L':', L'\\', 0};
  return GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR;
}

// The DOS error code for the last failed call on `path`.
DosResult last_failure(const wchar_t* path) {
  uint16_t code = win32::dos_error_from_win32(GetLastError());
  if ((code == kDosErrorFileNotFound || code == kDosErrorPathNotFound) && missing_drive(path))
    code = kDosErrorInvalidDrive;
  return failure(code);
}

bool same_path(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b) == 0; }

DtaAddress current_dta;

}  // namespace

// ---- Start-up ----------------------------------------------------------

void win32::start_services() {
  InitializeCriticalSection(&guard);
  std_out = GetStdHandle(STD_OUTPUT_HANDLE);
  std_err = GetStdHandle(STD_ERROR_HANDLE);
  std_in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  stdout_is_console = GetConsoleMode(std_out, &mode) != 0;
  stderr_is_console = GetConsoleMode(std_err, &mode) != 0;
  console_out = std_out;
  output_is_console = stdout_is_console;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void win32::set_command_line(const WideChar* line) { read_arguments(line, arguments); }

bool platform_has_arguments() { return true; }

uint16_t platform_argument_count() { return arguments.count > 0 ? arguments.count - 1 : 0; }

const char* platform_argument(uint16_t index) { return index < arguments.count ? arguments.bytes_of(index) : ""; }

// Past MAX_PATH a path is only opened in the \\?\ form (long_form).
void win32::set_own_path(const WideChar* path) {
  own_path_text(path, own_text);
  sim::set_environment(nullptr, own_text);
  if (std::wcslen(path) < MAX_PATH - 12 || long_form(path, own_path) == 0) std::wcscpy(own_path, path);
}

// ---- Console -----------------------------------------------------------

void dos_display_char(uint8_t c) {
  if (!output_is_console) {
    out_bytes[out_used++] = static_cast<char>(c);
    if (out_used == sizeof out_bytes) flush_output();
    return;
  }
  out_chars[out_used++] = win32::console_glyph(c);
  // The progress bar draws with 219 and steps back with BS: show each step.
  if (out_used == sizeof out_chars / sizeof out_chars[0] || c == 219 || c == '\b' || c == '\n')
    flush_output();
}

void dos_flush_console() { flush_output(); }

// A failure that interrupts a line of standard output (a progress line)
// ends that line first where the two streams are apart.
void platform_error_output(bool errors) {
  if (errors == errors_selected) return;
  flush_output();
  if (errors && stdout_line_open && !one_console()) {
    DWORD n;
    if (stdout_is_console) {
      WriteConsoleW(std_out, L"\r\n", 2, &n, nullptr);
    } else {
      WriteFile(std_out, "\r\n", 2, &n, nullptr);
    }
    stdout_line_open = false;
  }
  errors_selected = errors;
  console_out = errors ? std_err : std_out;
  output_is_console = errors ? stderr_is_console : stdout_is_console;
}

// The messages stay DOS's own.
const char* platform_error_reason() { return nullptr; }

char platform_path_separator() { return '\\'; }

namespace {

// One key from the console, without Enter and without the console's echo
// (DOS echoes the key itself); Ctrl+C still interrupts. -1 when the console
// gives no more.
int read_console_key(DWORD mode) {
  EnterCriticalSection(&guard);
  saved_input_mode = mode;
  input_mode_changed =
      SetConsoleMode(std_in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) != 0;
  LeaveCriticalSection(&guard);
  int key = -1;
  wchar_t c;
  DWORD n = 0;
  for (;;) {
    const BOOL read = ReadConsoleW(std_in, &c, 1, &n, nullptr);
    // The handler is ending the process: the process's own handle
    // signals only then.
    if (interrupted) WaitForSingleObject(GetCurrentProcess(), INFINITE);
    if (!read) break;
    if (n == 1) {
      key = win32::is_high_surrogate(c) || win32::is_low_surrogate(c) ? win32::kNoCp437Byte
                                                                     : win32::cp437_from_utf16(c);
      break;
    }
  }
  EnterCriticalSection(&guard);
  restore_input_mode();
  LeaveCriticalSection(&guard);
  return key;
}

// One byte of standard input; -1 at its end (or when it fails).
int read_input_byte() {
  unsigned char c;
  DWORD n = 0;
  if (!ReadFile(std_in, &c, 1, &n, nullptr) || n != 1) return -1;
  return c;
}

}  // namespace

int16_t dos_read_key() {
  flush_output();
  DWORD mode;
  const int key = GetConsoleMode(std_in, &mode) ? read_console_key(mode) : read_input_byte();
  return key < 0 ? kKeyEndOfInput : static_cast<int16_t>(key);
}

int16_t dos_read_key_echo() {
  const int16_t key = dos_read_key();
  if (key == kKeyEndOfInput) return key;
  dos_display_char(static_cast<uint8_t>(key));
  flush_output();
  return key;
}

// ---- Process -----------------------------------------------------------

uint8_t dos_get_version_major() { return 5; }

// The code of a program that platform_run_program ran, when the core ends
// with the code it got for it: all 32 bits of it (the core's codes are 8).
void dos_exit(uint8_t exit_code) {
  flush_output();
  EnterCriticalSection(&guard);
  restore_input_mode();
  LeaveCriticalSection(&guard);
  ExitProcess(exit_code == program_exit_value ? program_exit_code : exit_code);
}

// The DTA starts at PSP:80h, as DOS sets it up for a new program.
DtaAddress dos_get_dta() {
  return current_dta != nullptr ? current_dta : far_block(psp_segment()) + 0x80;
}

void dos_set_dta(DtaAddress area) { current_dta = area; }

// ---- Files -------------------------------------------------------------

namespace {

DosResult create_wide(const wchar_t* path, DWORD disposition, bool temporary) {
  EnterCriticalSection(&guard);
  // DELETE access, so that an interrupted run can remove the file while it
  // is open. A link of the name is never followed.
  const HANDLE h = CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DosResult result = h == INVALID_HANDLE_VALUE ? last_failure(path) : handle_for(h);
  if (!result.failed && temporary) {
    std::memcpy(temp_path, path, sizeof temp_path);
    temp_path_set = true;
    temp_handle = h;
  } else if (result.failed && temporary && h != INVALID_HANDLE_VALUE) {
    remove_name(path, 0);  // created, but no handle left for it
  }
  LeaveCriticalSection(&guard);
  return result;
}

DosResult create(const char* dos_path, DWORD disposition, bool temporary) {
  static WidePath path;
  if (uint16_t code = wide_path_of(dos_path, path)) return failure(code);
  return create_wide(path, disposition, temporary);
}

// MoveFileExW as 56h's host form uses it (see dos_rename_file).
DosResult rename_wide(const wchar_t* from, const wchar_t* to) {
  const DWORD existing = GetFileAttributesW(to);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY))
    return failure(kDosErrorAccessDenied);
  EnterCriticalSection(&guard);
  const bool moved = MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
  const DosResult result = moved ? DosResult{0, false} : last_failure(to);
  if (moved && temp_path_set && same_path(temp_path, from)) temp_path_set = false;
  LeaveCriticalSection(&guard);
  return result;
}

void delete_wide(const wchar_t* path) {
  EnterCriticalSection(&guard);
  remove_name(path, 0);
  if (temp_path_set && same_path(temp_path, path)) temp_path_set = false;
  LeaveCriticalSection(&guard);
}

}  // namespace

// A name that exists gives ERROR_ALREADY_EXISTS, which becomes 80.
DosResult dos_make_directory(const char* dos_path) {
  static WidePath path;
  if (uint16_t code = wide_path_of(dos_path, path)) return failure(code);
  if (!CreateDirectoryW(path, nullptr)) return last_failure(path);
  return DosResult{0, false};
}

// The full path in the \\?\ form (long_form); the handle is opened without
// FILE_SHARE_DELETE, so that the directory can be neither renamed nor
// removed (nor replaced by a link) while the run goes on.
DosResult platform_open_target(const char* dos_path) {
  static WidePath typed;
  if (uint16_t code = wide_path_of(dos_path[0] != 0 ? dos_path : ".", typed)) return failure(code);
  size_t o = long_form(typed, target_base);
  if (o == 0) return last_failure(typed);
  const HANDLE h = CreateFileW(target_base, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure(typed);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return failure(kDosErrorPathNotFound);
  }
  if (o > 0 && target_base[o - 1] != L'\\') target_base[o++] = L'\\';
  target_base[o] = 0;
  target_base_length = o;
  target_handle = h;
  tree_parent_checked = static_cast<size_t>(-1);
  return DosResult{0, false};
}

DosResult dos_create_file(const char* path) { return create(path, CREATE_ALWAYS, false); }

// CREATE_NEW fails on any name that is taken, a link or a directory included.
DosResult dos_create_new_file(const char* path) { return create(path, CREATE_NEW, true); }

// MoveFileExW replaces the name `to` in one step and never follows it: a
// link of that name is replaced, not what it points at. A directory `to` is
// refused here rather than left to the file system.
DosResult dos_rename_file(const char* dos_from, const char* dos_to) {
  static WidePath from, to;
  if (uint16_t code = wide_path_of(dos_from, from)) return failure(code);
  if (uint16_t code = wide_path_of(dos_to, to)) return failure(code);
  return rename_wide(from, to);
}

// The core opens one file read-only: its own, by the own-path string of the
// environment block, which stands for the full path kept at start-up.
DosResult dos_open_read_only(FarText dos_path) {
  static WidePath mapped;
  const wchar_t* path = own_path;
  if (std::strcmp(dos_path, own_text) != 0) {
    if (uint16_t code = wide_path_of(dos_path, mapped)) return failure(code);
    path = mapped;
  }
  const HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure(path);
  return handle_for(h);
}

void dos_close_file(uint16_t handle) {
  const HANDLE h = handle_of(handle);
  if (h == INVALID_HANDLE_VALUE) return;
  EnterCriticalSection(&guard);
  if (h == temp_handle) temp_handle = INVALID_HANDLE_VALUE;
  CloseHandle(h);
  slots[handle - kFirstHandle] = nullptr;
  LeaveCriticalSection(&guard);
}

namespace {

// Moves up to `count` bytes, as many calls as it takes. The count comes
// back short at the end of the file (a broken pipe reads as one too), on a
// full disk (no error to DOS: it writes what fits, and the caller finds the
// count short) and when a call fails after some bytes went.
DosResult transfer(uint16_t handle, FarBytes buffer, uint16_t count, bool writing) {
  const HANDLE h = handle_of(handle);
  uint16_t done = 0;
  while (done < count) {
    DWORD n = 0;
    const BOOL moved = writing ? WriteFile(h, buffer + done, count - done, &n, nullptr)
                               : ReadFile(h, buffer + done, count - done, &n, nullptr);
    if (!moved) {
      const DWORD error = GetLastError();
      const bool ends = writing ? win32::is_disk_full(error)
                                : error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE;
      if (done > 0 || ends) break;
      return failure(win32::dos_error_from_win32(error));
    }
    if (n == 0) break;
    done = static_cast<uint16_t>(done + n);
  }
  return DosResult{done, false};
}

}  // namespace

DosResult dos_read_file(uint16_t handle, FarBytes buffer, uint16_t count) {
  return transfer(handle, buffer, count, false);
}

DosResult dos_write_file(uint16_t handle, FarBytes buffer, uint16_t count) {
  return transfer(handle, buffer, count, true);
}

void dos_delete_file(const char* dos_path) {
  static WidePath path;
  if (wide_path_of(dos_path, path) != 0) return;
  delete_wide(path);
}

FilePos dos_seek(uint16_t handle, uint8_t origin, FileDistance offset) {
  // From the start the offset is an unsigned position (one past 2^63 is
  // negative here and fails, leaving the pointer); from the current
  // position it is a signed distance.
  const HANDLE h = handle_of(handle);
  LARGE_INTEGER distance, position;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, distance, &position, origin == kSeekFromStart ? FILE_BEGIN : FILE_CURRENT)) {
    distance.QuadPart = 0;
    if (!SetFilePointerEx(h, distance, &position, FILE_CURRENT)) position.QuadPart = 0;
  }
  return static_cast<FilePos>(position.QuadPart);
}

// The attributes of the name itself, a link (a reparse point) not followed:
// a link counts as existing whatever it points at. Read-only files and those
// DOS cannot hide (plain files) always match; hidden and system files and
// directories only when `attributes` asks for them. The DTA gets the
// attribute byte, whose bits are Windows' own.
bool dos_find_first(const char* dos_path, uint16_t attributes) {
  static WidePath path;
  if (wide_path_of(dos_path, path) != 0) return false;
  const DWORD found = GetFileAttributesW(path);
  if (found == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD special = found & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY);
  if ((special & ~static_cast<DWORD>(attributes)) != 0) return false;
  static_cast<uint8_t*>(dos_get_dta())[kDtaAttributeOffset] = static_cast<uint8_t>(found & 0x37);
  return true;
}

// The DOS date and time are local time on the day they name: the offset in
// force then, not today's.
void dos_set_file_date_time(uint16_t handle, uint16_t time, uint16_t date) {
  const win32::CalendarTime t = win32::dos_calendar_time(time, date);
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(t.year);
  local.wMonth = t.month;
  local.wDay = t.day;
  local.wHour = t.hour;
  local.wMinute = t.minute;
  local.wSecond = t.second;
  SYSTEMTIME utc;
  FILETIME written;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &written))
    return;
  SetFileTime(handle_of(handle), nullptr, nullptr, &written);
}

bool platform_refuses_name(const char* name) { return windows_refuses_name(name); }

bool platform_slash_starts_path() { return false; }

// A console shows every byte as its code page 437 character already;
// redirected, the character goes out as UTF-8.
void platform_display_name_char(uint8_t c) {
  if (c < 0x80 || output_is_console) {
    dos_display_char(c);
    return;
  }
  cp437::put_name_utf8(c, dos_display_char);
}

// ---- Trees -------------------------------------------------------------
//
// A tree path becomes the target's \\?\ path and the path's components
// (UTF-8 to UTF-16, '/' to '\\'). Each directory on the way is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a reparse point (a
// junction or a link): nothing is reached through one. The directory
// checked last is remembered, so that the files of one directory walk it
// once. Windows makes no links here, and has no permission bits to set.

namespace {

WidePath tree_wide, tree_wide_other;
WidePath tree_parent_path;

// Whether the component `c` (n bytes) is one Windows cannot hold as a
// name of its own: a separator or stream colon, a wildcard, a control
// character, and what windows_refuses_name refuses of entry names.
bool refused_component(const char* c, size_t n) {
  char name[256];
  if (n >= sizeof name) return false;  // the system's length limit decides
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<uint8_t>(c[i]);
    if (b < 0x20 || b == ':' || b == '\\' || b == '*' || b == '?') return true;
    name[i] = c[i];
  }
  name[n] = 0;
  return windows_refuses_name(name);
}

// The wide path of a tree path in `out`: the target's \\?\ path, then
// the path as UTF-16 with '\\' for '/'; 0 or the failure's code. The
// offset of the last component's separator goes to `*parent_end` (the
// target's own length where there is none).
uint16_t tree_wide_path(const char* path, WidePath& out, size_t* parent_end) {
  if (target_handle == INVALID_HANDLE_VALUE) return kDosErrorPathNotFound;
  for (const char *start = path, *p = path;; ++p) {
    if (*p != '/' && *p != 0) continue;
    if (refused_component(start, static_cast<size_t>(p - start))) return kTreeErrorBadName;
    if (*p == 0) break;
    start = p + 1;
  }
  std::memcpy(out, target_base, target_base_length * sizeof(wchar_t));
  const size_t o = target_base_length;
  const int w = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out + o,
                                    static_cast<int>(kWidePathSize - o));
  if (w <= 0) return GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? uint16_t{kTreeErrorBadName} : uint16_t{kDosErrorPathNotFound};
  *parent_end = o;
  for (size_t i = o; out[i] != 0; ++i)
    if (out[i] == L'/') out[*parent_end = i] = L'\\';
  return 0;
}

// The attributes of `path` itself (a reparse point is not followed), or
// INVALID_FILE_ATTRIBUTES.
DWORD own_attributes(const wchar_t* path) {
  const HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return known ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// Walks the directories of `out` up to `parent_end` below the target.
uint16_t walk_parents(WidePath& out, size_t parent_end) {
  if (parent_end <= target_base_length) return 0;
  if (parent_end == tree_parent_checked && std::wmemcmp(out, tree_parent_path, parent_end) == 0) return 0;
  for (size_t i = target_base_length; i <= parent_end; ++i) {
    if (i < parent_end && out[i] != L'\\') continue;
    const wchar_t saved = out[i];
    out[i] = 0;
    const DWORD a = own_attributes(out);
    out[i] = saved;
    if (a == INVALID_FILE_ATTRIBUTES) return kDosErrorPathNotFound;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return kTreeErrorThroughLink;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return kTreeErrorNotDirectory;
  }
  std::wmemcpy(tree_parent_path, out, parent_end);
  tree_parent_checked = parent_end;
  return 0;
}

uint16_t tree_resolve(const char* path, WidePath& out) {
  size_t parent_end;
  if (uint16_t code = tree_wide_path(path, out, &parent_end)) return code;
  return walk_parents(out, parent_end);
}

// Unix seconds and nanoseconds as a FILETIME (100 ns since 1601); false
// before 1601.
bool file_time_of(int64_t seconds, uint32_t nanoseconds, FILETIME* ft) {
  constexpr int64_t kFrom1601 = 11644473600LL;
  if (seconds < -kFrom1601 || seconds > (0x7FFFFFFFFFFFFFFFLL / 10000000) - kFrom1601) return false;
  const uint64_t ticks = static_cast<uint64_t>(seconds + kFrom1601) * 10000000u + nanoseconds / 100;
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// The bytes of one UTF-8 character for the console.
uint8_t utf8_pending[4];
unsigned utf8_have, utf8_need;

}  // namespace

DosResult platform_tree_find(const char* path) {
  if (uint16_t code = tree_resolve(path, tree_wide)) return failure(code);
  const DWORD a = own_attributes(tree_wide);
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return DosResult{kTreeNothing, false};
    return failure(win32::dos_error_from_win32(e));
  }
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return DosResult{kTreeLink, false};
  if (a & FILE_ATTRIBUTE_DIRECTORY) return DosResult{kTreeDirectory, false};
  return DosResult{kTreeFile, false};
}

DosResult platform_tree_make_directory(const char* path) {
  if (uint16_t code = tree_resolve(path, tree_wide)) return failure(code);
  if (!CreateDirectoryW(tree_wide, nullptr)) return last_failure(tree_wide);
  return DosResult{0, false};
}

DosResult platform_tree_create_new(const char* path) {
  if (uint16_t code = tree_resolve(path, tree_wide)) return failure(code);
  return create_wide(tree_wide, CREATE_NEW, true);
}

DosResult platform_tree_rename(const char* from, const char* to) {
  if (uint16_t code = tree_resolve(to, tree_wide)) return failure(code);
  size_t parent_end;
  if (uint16_t code = tree_wide_path(from, tree_wide_other, &parent_end)) return failure(code);
  return rename_wide(tree_wide_other, tree_wide);
}

void platform_tree_delete(const char* path) {
  if (tree_resolve(path, tree_wide) != 0) return;
  delete_wide(tree_wide);
}

DosResult platform_tree_make_link(const char*, const char*) { return failure(kDosErrorInvalidFunction); }

DosResult platform_tree_set_mode(uint16_t, const char*, uint32_t) { return DosResult{0, false}; }

DosResult platform_tree_set_time(uint16_t handle, const char* path, int64_t seconds, uint32_t nanoseconds) {
  FILETIME ft;
  if (!file_time_of(seconds, nanoseconds, &ft)) return failure(kDosErrorInvalidFunction);
  if (handle != kInvalidTreeHandle) {
    if (!SetFileTime(handle_of(handle), nullptr, &ft, &ft)) return failure(kDosErrorAccessDenied);
    return DosResult{0, false};
  }
  if (uint16_t code = tree_resolve(path, tree_wide)) return failure(code);
  const HANDLE h = CreateFileW(tree_wide, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure(tree_wide);
  const bool set = SetFileTime(h, nullptr, &ft, &ft) != 0;
  CloseHandle(h);
  return set ? DosResult{0, false} : failure(kDosErrorAccessDenied);
}

// Redirected, the bytes go out as they are (UTF-8); on the console each
// character is written as UTF-16 once its bytes are together.
void platform_display_path_byte(uint8_t c) {
  if (!output_is_console) {
    out_bytes[out_used++] = static_cast<char>(c);
    if (out_used == sizeof out_bytes) flush_output();
    return;
  }
  if (utf8_have == 0) utf8_need = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  utf8_pending[utf8_have++] = c;
  if (utf8_have < utf8_need) return;
  wchar_t w[2];
  const int n = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(utf8_pending),
                                    static_cast<int>(utf8_have), w, 2);
  utf8_have = 0;
  if (out_used + 2 > sizeof out_chars / sizeof out_chars[0]) flush_output();
  for (int i = 0; i < n; ++i) out_chars[out_used++] = w[i];
}

// ---- Installers ----------------------------------------------------------

namespace {

// The tree being removed: one path, extended and cut back level by level,
// and for each level the end of its path and its search handle (a level
// takes at least two units of the path, so these hold every level).
WidePath remove_path;
constexpr size_t kRemoveLevels = kWidePathSize / 2;
HANDLE remove_search[kRemoveLevels];
uint16_t remove_end[kRemoveLevels];

// Removes remove_path (`length` units, the \\?\ form) and all below it:
// each directory is listed (FindFirstFileExW), its files and reparse points
// removed as names, its directories entered, then it goes itself. 0, or the
// DOS code of the first failure; all else that can go goes.
uint16_t remove_tree_wide(size_t length) {
  uint16_t first = 0;
  const DWORD top = GetFileAttributesW(remove_path);
  if (top == INVALID_FILE_ATTRIBUTES) return win32::dos_error_from_win32(GetLastError());
  if ((top & FILE_ATTRIBUTE_REPARSE_POINT) || !(top & FILE_ATTRIBUTE_DIRECTORY)) return remove_name(remove_path, top);
  size_t level = 0;
  remove_end[0] = static_cast<uint16_t>(length);
  bool listing = false;  // whether remove_search[level] is the level's search
  for (;;) {
    WIN32_FIND_DATAW found;
    const size_t end = remove_end[level];
    uint16_t code = 0;
    bool more;
    if (!listing) {
      std::wcscpy(remove_path + end, L"\\*");
      remove_search[level] = FindFirstFileExW(remove_path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
      more = remove_search[level] != INVALID_HANDLE_VALUE;
      if (!more) code = win32::dos_error_from_win32(GetLastError());
      listing = true;
    } else {
      more = FindNextFileW(remove_search[level], &found) != 0;
    }
    if (!more) {
      // The level is listed: it goes, and its parent's listing goes on.
      if (code == 0) FindClose(remove_search[level]);
      remove_path[end] = 0;
      const DWORD a = GetFileAttributesW(remove_path);
      const uint16_t removed = remove_name(remove_path, a == INVALID_FILE_ATTRIBUTES ? 0 : a);
      if (first == 0) first = code != 0 ? code : removed;
      if (level == 0) return first;
      --level;
      continue;
    }
    const wchar_t* name = found.cFileName;
    if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
    const size_t name_end = end + 1 + std::wcslen(name);
    const DWORD a = found.dwFileAttributes;
    if (name_end + 3 > kWidePathSize) {
      code = kDosErrorPathNotFound;
    } else {
      remove_path[end] = L'\\';
      std::wcscpy(remove_path + end + 1, name);
      if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        remove_end[++level] = static_cast<uint16_t>(name_end);
        listing = false;
        continue;
      }
      code = remove_name(remove_path, a);
    }
    if (first == 0) first = code;
  }
}

uint16_t remove_temp_dir() {
  temp_dir_removed_on_interrupt = false;
  // The file being written when an interrupt came goes with its handle (it
  // is marked for deletion) or with the tree; the target's handle, kept
  // since the extraction, would keep the directory itself from going.
  if (temp_handle != INVALID_HANDLE_VALUE) CloseHandle(temp_handle);
  temp_handle = INVALID_HANDLE_VALUE;
  if (target_handle != INVALID_HANDLE_VALUE) CloseHandle(target_handle);
  target_handle = INVALID_HANDLE_VALUE;
  const size_t length = long_form(temp_dir, remove_path);
  if (length == 0) return win32::dos_error_from_win32(GetLastError());
  return remove_tree_wide(length);
}

}  // namespace

// "sfx" and eight hex digits (from the time stamp counter) under
// GetTempPathW, which gives a full path with its closing backslash, made by
// CreateDirectoryW, which fails on any name that exists: a fresh name is
// tried then. The directory gets the permissions of the one it is in (the
// user's own temporary directory). The core gets the path in code page
// 437; the wide path stays here (temp_dir).
DosResult platform_make_temp_directory(char* path, uint16_t size, bool removed_on_interrupt) {
  const DWORD length = GetTempPathW(kTempDirSize - 12, temp_dir);
  if (length == 0 || length >= kTempDirSize - 12) return failure(kDosErrorPathNotFound);
  for (int attempt = 0;; ++attempt) {
    uint32_t seed = static_cast<uint32_t>(__rdtsc());
    std::wcscpy(temp_dir + length, L"sfx");
    for (size_t i = length + 10; i >= length + 3; --i, seed >>= 4) temp_dir[i] = L"0123456789abcdef"[seed & 15];
    if (CreateDirectoryW(temp_dir, nullptr)) break;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS || attempt == 99) return failure(win32::dos_error_from_win32(error));
  }
  const uint32_t text_end = win32::cp437_text(temp_dir, temp_dir_text, 0);
  if (text_end > size) {
    remove_name(temp_dir, FILE_ATTRIBUTE_DIRECTORY);
    temp_dir_text[0] = 0;
    return failure(kDosErrorPathNotFound);
  }
  std::memcpy(path, temp_dir_text, text_end);
  EnterCriticalSection(&guard);
  temp_dir_removed_on_interrupt = removed_on_interrupt;
  LeaveCriticalSection(&guard);
  return DosResult{0, false};
}

// The directory that platform_make_temp_directory made (any other `path`
// is removed as well, from its \\?\ form), under the guard, so that an
// interrupt in the middle waits for it to end.
DosResult platform_remove_tree(const char* dos_path) {
  static WidePath typed;
  if (uint16_t code = wide_path_of(dos_path, typed)) return failure(code);
  EnterCriticalSection(&guard);
  uint16_t code;
  if (same_path(typed, temp_dir)) {
    code = remove_temp_dir();
  } else {
    const size_t length = long_form(typed, remove_path);
    code = length == 0 ? win32::dos_error_from_win32(GetLastError()) : remove_tree_wide(length);
  }
  LeaveCriticalSection(&guard);
  return code != 0 ? failure(code) : DosResult{0, false};
}

namespace {

WidePath run_line;  // the program's command line
WidePath run_program, run_root, run_argument;
wchar_t run_shell[MAX_PATH + 16];  // cmd.exe, for a batch file

// While the program runs, Ctrl+C and Ctrl+Break are its own: the stub
// outlives them and waits. The rest (a closed console) goes on to
// on_console_event.
BOOL WINAPI while_running(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// `path` (a \\?\ form, in a buffer of its own) as programs and batch files
// take a path: without the prefix (\\?\UNC\ back to \\) where the rest is
// shorter than MAX_PATH, else as it is; the closing backslash of a
// directory dropped but for a drive's root.
const wchar_t* plain_form(wchar_t* path) {
  size_t n = std::wcslen(path);
  if (path[n - 1] == L'\\' && path[n - 2] != L':') path[--n] = 0;
  if (n >= MAX_PATH + 4 || std::wcsncmp(path, L"\\\\?\\", 4) != 0) return path;
  if (path[5] == L':') return path + 4;
  if (std::wcsncmp(path + 4, L"UNC\\", 4) != 0) return path;
  path[6] = L'\\';
  return path + 6;
}

// True when the path's name ends in ".cmd" or ".bat", in any case.
bool is_batch_file(const char* path) {
  const size_t n = std::strlen(path);
  uint32_t end = 0;
  if (n >= 5) std::memcpy(&end, path + n - 4, 4);
  end |= 0x20202020;  // '.' has that bit already
  return end == ('.' | 'c' << 8 | 'm' << 16 | 'd' << 24) || end == ('.' | 'b' << 8 | 'a' << 16 | 't' << 24);
}

}  // namespace

// The program is a tree path from the target (no reparse point on the way,
// as the tree services resolve it); a flat entry's name that is no UTF-8 is
// code page 437, as the entry was made. Its command line: the program's
// path, then the arguments quoted by the C runtime's rule (append_argument);
// a batch file runs as "cmd.exe /e:on /v:off /d /s /c "SCRIPT ARGS"" (the
// cmd.exe of GetSystemDirectoryW, never one of the current directory or
// the archive's) with the arguments quoted for cmd.exe (/d: no AutoRun
// command of the registry changes the directory first, /v:off: no '!' is
// expanded, /e:on for the '%' of append_argument). The stored arguments are
// UTF-8, the user's come as they were typed. An argument list that cannot
// be passed (longer than a command line holds, a line end for a batch file)
// fails with 87 (invalid parameter). SFX_ARCHIVE is the program's own full
// path, as GetModuleFileNameW gave it (`own` is the core's text for it).
//
// The exit code goes to the core up to 255, a larger one as 255 (so that
// none reads as success); dos_exit ends the stub with the program's whole
// code when the core ends with that one.
DosResult platform_run_program(const char* root, const char* program, const char* stored, uint16_t count,
                               uint16_t extra, FarText) {
  flush_output();
  if (target_handle == INVALID_HANDLE_VALUE) {
    const DosResult opened = platform_open_target(root);
    if (opened.failed) return opened;
  }
  uint16_t code = tree_resolve(program, tree_wide);
  if (code == kTreeErrorBadName && std::strchr(program, '/') == nullptr &&
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, program, -1, nullptr, 0) == 0)
    code = wide_path_of(program, tree_wide);
  if (code == kTreeErrorThroughLink) code = kDosErrorAccessDenied;
  if (code > kTreeErrorThroughLink) code = kDosErrorPathNotFound;
  if (code != 0) return failure(code);
  std::wcscpy(run_program, tree_wide);
  std::wcscpy(run_root, target_base);
  const wchar_t* path = plain_form(run_program);
  const wchar_t* directory = plain_form(run_root);

  const bool batch = is_batch_file(program);
  const wchar_t* application = path;
  uint32_t at = 0;
  if (batch) {
    const UINT n = GetSystemDirectoryW(run_shell, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return failure(kDosErrorFileNotFound);
    std::wcscpy(run_shell + n, L"\\cmd.exe");
    application = run_shell;
    std::wcscpy(run_line, L"cmd.exe /e:on /v:off /d /s /c \"");
    at = static_cast<uint32_t>(std::wcslen(run_line));
  }
  // One unit is kept for the quote that closes a batch file's line.
  constexpr uint32_t kLineRoom = kWidePathSize - 1;
  at = win32::append_argument(run_line, at, kLineRoom, path, batch);
  auto add = [&at, batch](const wchar_t* argument) {
    if (at + 1 >= kLineRoom) at = win32::kNoRoom;
    if (at == win32::kNoRoom) return;
    run_line[at++] = L' ';
    at = win32::append_argument(run_line, at, kLineRoom, argument, batch);
  };
  for (; count > 0; --count, stored += std::strlen(stored) + 1) {
    if (MultiByteToWideChar(CP_UTF8, 0, stored, -1, run_argument, kWidePathSize) <= 0) run_argument[0] = 0;
    add(run_argument);
  }
  for (uint16_t i = extra; i > 0 && i < arguments.count; ++i) add(arguments.wide_of(i));
  if (at == win32::kNoRoom) return failure(87);
  if (batch) {
    run_line[at++] = L'"';
    run_line[at] = 0;
  }
  SetEnvironmentVariableW(L"SFX_ARCHIVE", own_path);
  SetEnvironmentVariableW(L"SFX_ROOT", directory);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  SetConsoleCtrlHandler(while_running, TRUE);
  // The standard handles are inherited (a redirection among them); the
  // stub's own handles are not inheritable.
  if (!CreateProcessW(application, run_line, nullptr, nullptr, TRUE, 0, nullptr, directory, &startup, &process)) {
    const DWORD error = GetLastError();
    SetConsoleCtrlHandler(while_running, FALSE);
    return failure(win32::dos_error_from_run(error));
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 255;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  SetConsoleCtrlHandler(while_running, FALSE);
  program_exit_code = exit_code;
  program_exit_value = static_cast<uint16_t>(exit_code > 255 ? 255 : exit_code);
  return DosResult{program_exit_value, false};
}

// Never reached on Windows: no program ends by a signal here.
void platform_end_by_signal(uint8_t signal) {
  flush_output();
  ExitProcess(128u + signal);
}
