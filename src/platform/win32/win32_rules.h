// The pure part of the Windows services: the command line as whole
// arguments, code page 437 and UTF-16, DOS paths as wide paths, Win32 error
// codes as DOS error codes, and DOS dates and times as local calendar
// fields (the names Windows must not be handed are the format's,
// format/entry_name.h). Nothing here calls the system, so the rules
// are tested on any host; dos_win32.cpp applies them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/cp437.h"
#include "format/dos_time.h"
#include "platform/dos.h"

namespace win32 {

// The system's UTF-16 code unit: wchar_t on Windows, char16_t where the
// rules are tested.
#ifdef _WIN32
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif

// ---- Code page 437 -------------------------------------------------------

// The format's tables (format/cp437.h) in the system's code units.
inline WideChar utf16_from_cp437(uint8_t c) { return static_cast<WideChar>(cp437::name_glyph(c)); }
inline WideChar console_glyph(uint8_t c) { return static_cast<WideChar>(cp437::console_glyph(c)); }
constexpr uint8_t kNoCp437Byte = cp437::kNoByte;
inline uint8_t cp437_from_utf16(WideChar c) { return cp437::byte_of(static_cast<uint16_t>(c)); }

inline bool is_high_surrogate(WideChar c) { return c >= 0xD800 && c < 0xDC00; }
inline bool is_low_surrogate(WideChar c) { return c >= 0xDC00 && c < 0xE000; }

// ---- The command line ----------------------------------------------------

// The command line past the program's name, by the rule Windows itself
// applies to it: a name that begins with a quote runs to the next quote,
// any other to the first blank or tab.
inline const WideChar* skip_program_name(const WideChar* line) {
  if (*line == '"') {
    ++line;
    while (*line != 0 && *line != '"') ++line;
    if (*line == '"') ++line;
    return line;
  }
  while (*line != 0 && *line != ' ' && *line != '\t') ++line;
  return line;
}

// The arguments behind the program's name, each one whole, split by the
// rule of the C runtime (and of CommandLineToArgvW): blanks and tabs
// outside quotes separate arguments; a quote begins or ends a quoted
// stretch and is not kept; 2n backslashes before a quote are n
// backslashes, 2n + 1 are n and a quote that is kept; "" inside quotes is
// one kept quote; other backslashes are kept as they are. Each argument is
// kept in the characters typed and in code page 437 for the core (a
// character the code page lacks, or a pair of surrogates, is '?').
// A command line holds at most 32767 characters, so everything fits.
struct Arguments {
  static constexpr uint32_t kLimit = 32768;
  WideChar wide[kLimit + 1];
  char bytes[kLimit + 1];
  uint32_t wide_start[kLimit / 2 + 2];
  uint32_t byte_start[kLimit / 2 + 2];
  uint16_t count;  // [0] is the program's name
  const WideChar* wide_of(uint16_t i) const { return wide + wide_start[i]; }
  const char* bytes_of(uint16_t i) const { return bytes + byte_start[i]; }
};

// The code page 437 form of a NUL-terminated wide text, from `w` and `b`
// on; returns the next free byte.
inline uint32_t cp437_text(const WideChar* w, char* b, uint32_t at) {
  for (uint32_t i = 0; w[i] != 0; ++i) {
    const bool pair = is_high_surrogate(w[i]) && is_low_surrogate(w[i + 1]);
    b[at++] = static_cast<char>(pair ? kNoCp437Byte : cp437_from_utf16(w[i]));
    if (pair) ++i;
  }
  b[at++] = 0;
  return at;
}

inline void read_arguments(const WideChar* line, Arguments& out) {
  uint32_t w = 0;
  uint16_t n = 0;
  const uint32_t room = Arguments::kLimit - 1;
  // The program's name.
  out.wide_start[n++] = w;
  const WideChar* end = skip_program_name(line);
  for (const WideChar* p = line; p < end && w < room; ++p)
    if (*p != '"') out.wide[w++] = *p;
  out.wide[w++] = 0;
  const WideChar* p = end;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == 0 || w >= room || n > Arguments::kLimit / 2) break;
    out.wide_start[n++] = w;
    bool quoted = false;
    for (;;) {
      uint32_t backslashes = 0;
      while (*p == '\\') ++backslashes, ++p;
      if (*p == '"') {
        for (uint32_t k = 0; k < backslashes / 2 && w < room; ++k) out.wide[w++] = '\\';
        if (backslashes % 2 == 1) {
          if (w < room) out.wide[w++] = '"';
          ++p;
        } else if (quoted && p[1] == '"') {
          if (w < room) out.wide[w++] = '"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
        continue;
      }
      for (uint32_t k = 0; k < backslashes && w < room; ++k) out.wide[w++] = '\\';
      if (*p == 0 || (!quoted && (*p == ' ' || *p == '\t'))) break;
      if (w < room) out.wide[w++] = *p;
      ++p;
    }
    out.wide[w++] = 0;
  }
  out.count = n;
  uint32_t b = 0;
  for (uint16_t i = 0; i < n; ++i) {
    out.byte_start[i] = b;
    b = cp437_text(out.wide_of(i), out.bytes, b);
  }
}

// ---- Paths ---------------------------------------------------------------

// The wide units that the first `bytes` code page 437 bytes of `w` stand
// for (a pair of surrogates is one byte).
inline uint32_t wide_units(const WideChar* w, uint32_t bytes) {
  uint32_t i = 0;
  for (uint32_t k = 0; k < bytes && w[i] != 0; ++k)
    i += is_high_surrogate(w[i]) && is_low_surrogate(w[i + 1]) ? 2 : 1;
  return i;
}

// When `path` (`length` bytes) is the code page 437 form `bytes` of the wide
// text `wide`, or a leading part of it, that part of `wide` in `out` (`size`
// units with the NUL): 0, or 3 (path not found) when `out` is too small.
// 1 when `path` is no such part.
inline uint16_t typed_part(const char* bytes, const WideChar* wide, const char* path, uint32_t length,
                           WideChar* out, size_t size) {
  uint32_t same = 0;
  while (same < length && bytes[same] == path[same]) ++same;
  if (same != length) return 1;
  const uint32_t units = wide_units(wide, length);
  if (units + 1 > size) return 3;
  for (uint32_t k = 0; k < units; ++k) out[k] = wide[k];
  out[units] = 0;
  return 0;
}

// A path of the core as a wide path in `out` (`size` units with the NUL).
// A path that is an argument, or a leading part of one (the levels of a
// target directory as they are made), is given in the characters the user
// typed; any other is code page 437 (an entry name). Returns 0, or 3 (path
// not found) when `out` is too small.
inline uint16_t wide_path(const Arguments& args, const char* path, WideChar* out, size_t size) {
  uint32_t length = 0;
  while (path[length] != 0) ++length;
  for (uint16_t a = 1; a < args.count; ++a) {
    const uint16_t typed = typed_part(args.bytes_of(a), args.wide_of(a), path, length, out, size);
    if (typed != 1) return typed;
  }
  if (length + 1 > size) return 3;
  for (uint32_t i = 0; i < length; ++i) out[i] = utf16_from_cp437(static_cast<uint8_t>(path[i]));
  out[length] = 0;
  return 0;
}

// The program's own path as the core gets it: code page 437, cut to the
// 127 characters the environment block keeps (`out` holds 128).
inline void own_path_text(const WideChar* path, char (&out)[128]) {
  uint16_t n = 0;
  for (uint32_t i = 0; path[i] != 0 && n < 127; ++i) {
    const bool pair = is_high_surrogate(path[i]) && is_low_surrogate(path[i + 1]);
    out[n++] = static_cast<char>(pair ? kNoCp437Byte : cp437_from_utf16(path[i]));
    if (pair) ++i;
  }
  out[n] = 0;
}

// ---- Command lines of programs that are run -------------------------------

// What append_argument returns once the command line has no room left (or
// an argument cannot be passed at all).
constexpr uint32_t kNoRoom = 0xFFFFFFFF;

// Whether cmd.exe may see the character `c` of a batch file's argument
// outside quotes: letters, digits, a few marks and anything beyond ASCII.
inline bool plain_for_batch(WideChar c) {
  if (c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  for (const char* p = "#$*+-./:?@\\_"; *p != 0; ++p)
    if (c == static_cast<WideChar>(*p)) return true;
  return false;
}

// Appends the argument `arg` to the command line `out` (`size` units with
// its NUL) from `at` on, written so that the C runtime's reading (the rule
// of read_arguments, and of CommandLineToArgvW) gives it back whole: in
// quotes when it is empty or holds a blank, a tab, a line feed, a vertical
// tab or a quote; inside them 2n backslashes stand for n before a quote,
// 2n + 1 and a quote for n and a kept quote. For a batch file (`batch`) the
// line is cmd.exe's: every character but plain_for_batch's, and a closing
// backslash, put it in quotes, inside which a quote is doubled and each
// '%' becomes "%%cd:~,%" (an empty piece of %CD% follows the '%', so that
// no %NAME% is expanded); a carriage return or a line feed cannot be passed
// (cmd.exe would end the command there). Returns the next free unit and
// keeps `out` NUL-terminated; kNoRoom when it does not fit (the last units
// of `out` are kept for the longest step) or cannot be passed, and from
// then on.
inline uint32_t append_argument(WideChar* out, uint32_t at, uint32_t size, const WideChar* arg, bool batch) {
  if (at >= size || size - at < 12) return kNoRoom;
  bool quote = arg[0] == 0;
  uint32_t n = 0;
  for (; arg[n] != 0; ++n) {
    const WideChar c = arg[n];
    if (batch && (c == '\r' || c == '\n')) return kNoRoom;
    if (batch ? !plain_for_batch(c) : c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"') quote = true;
  }
  if (batch && n > 0 && arg[n - 1] == '\\') quote = true;
  uint32_t o = at;
  if (quote) out[o++] = '"';
  uint32_t backslashes = 0;
  for (const WideChar* p = arg;; ++p) {
    // Room for the longest step: a '%' (8 units), or the backslashes
    // doubled and a quote (here or at the end), and the NUL.
    if (o + backslashes + 10 > size) return kNoRoom;
    const WideChar c = *p;
    if (c == 0) break;
    if (c == '"') {
      for (; backslashes > 0; --backslashes) out[o++] = '\\';
      out[o++] = batch ? '"' : '\\';
    }
    if (c == '%' && batch)
      for (const char* q = "%%cd:~,"; *q != 0; ++q) out[o++] = static_cast<WideChar>(*q);
    backslashes = c == '\\' ? backslashes + 1 : 0;
    out[o++] = c;
  }
  if (quote) {
    for (; backslashes > 0; --backslashes) out[o++] = '\\';
    out[o++] = '"';
  }
  out[o] = 0;
  return o;
}

// ---- Error codes ---------------------------------------------------------

// Win32 error codes 1 to 88 are DOS's own. The core reads only the low byte
// of a code, so every higher one is mapped: names the system cannot take to
// "path not found", a name that is taken to "file exists", refusals to
// "access denied", anything else to the general failure.
inline uint16_t dos_error_from_win32(uint32_t error) {
  if (error >= 1 && error <= 88) return static_cast<uint16_t>(error);
  switch (error) {
    case 123:   // ERROR_INVALID_NAME
    case 161:   // ERROR_BAD_PATHNAME
    case 206:   // ERROR_FILENAME_EXCED_RANGE
    case 267:   // ERROR_DIRECTORY
    case 1921:  // ERROR_CANT_RESOLVE_FILENAME (a loop of links)
      return 3;
    case 183:  // ERROR_ALREADY_EXISTS
      return 80;
    case 1314:  // ERROR_PRIVILEGE_NOT_HELD
    case 1920:  // ERROR_CANT_ACCESS_FILE
      return 5;
    default:
      return kDosErrorGeneral;
  }
}

// The DOS error code for a program that could not be started: 2 not found,
// 3 path not found, 5 access denied, 8 not enough memory, 11 no program
// (an invalid format: a file that is no program for this system).
inline uint16_t dos_error_from_run(uint32_t error) {
  switch (error) {
    case 14:    // ERROR_OUTOFMEMORY
    case 1455:  // ERROR_COMMITMENT_LIMIT
      return 8;
    case 129:  // ERROR_CHILD_NOT_COMPLETE (a program for Win32s)
    case 191:  // ERROR_INVALID_EXE_SIGNATURE
    case 192:  // ERROR_EXE_MARKED_INVALID
    case 193:  // ERROR_BAD_EXE_FORMAT
    case 216:  // ERROR_EXE_MACHINE_TYPE_MISMATCH
      return 11;
    default:
      return dos_error_from_win32(error);
  }
}

// A full disk is no error to DOS: a write reports the bytes that fit.
inline bool is_disk_full(uint32_t error) {
  return error == 39 || error == 112;  // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL
}

// ---- Dates and times -----------------------------------------------------

struct CalendarTime {
  int32_t year;
  uint16_t month, day, hour, minute, second;  // month and day from 1
};

// Days from 1970-01-01 of a date in the proleptic Gregorian calendar.
inline int32_t days_from_civil(int32_t y, int32_t m, int32_t d) {
  y -= m <= 2;
  const int32_t era = (y >= 0 ? y : y - 399) / 400;
  const int32_t yoe = y - era * 400;
  const int32_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline void civil_from_days(int32_t z, int32_t* y, uint16_t* m, uint16_t* d) {
  z += 719468;
  const int32_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int32_t doe = z - era * 146097;
  const int32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int32_t mp = (5 * doy + 2) / 153;
  *d = static_cast<uint16_t>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<uint16_t>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// A DOS file time and date (format/dos_time.h) as local calendar fields.
// Fields out of range carry over as the host build's mktime carries them:
// month 0 is December of the year before, day 0 the last day of the month
// before, hour 24 and up the next day.
inline CalendarTime dos_calendar_time(uint16_t time, uint16_t date) {
  int32_t year = dos_year(date);
  int32_t month = dos_month(date) - 1;  // from 0, may be -1 or above 11
  year += month < 0 ? -1 : month / 12;
  month = month < 0 ? 11 : month % 12;
  const int64_t seconds = static_cast<int64_t>(days_from_civil(year, month + 1, 1) +
                                               static_cast<int32_t>(dos_day(date)) - 1) *
                              86400 +
                          dos_hour(time) * 3600 + dos_minute(time) * 60 + dos_second(time);
  CalendarTime t;
  const int32_t days = static_cast<int32_t>(seconds / 86400);  // never negative from 1979 on
  civil_from_days(days, &t.year, &t.month, &t.day);
  const int32_t rest = static_cast<int32_t>(seconds % 86400);
  t.hour = static_cast<uint16_t>(rest / 3600);
  t.minute = static_cast<uint16_t>(rest / 60 % 60);
  t.second = static_cast<uint16_t>(rest % 60);
  return t;
}

}  // namespace win32
