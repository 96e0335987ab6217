// The pure part of the host's file services: DOS paths as host paths, host
// error numbers as DOS error codes, and DOS dates and times as local time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace host {

// A failure that DOS would report with a code that has no message of its
// own: the console shows "Disk Error".
constexpr uint16_t kDosErrorGeneral = 31;

// Longest host path, with its NUL, that the file services hand to the host.
constexpr size_t kHostPathSize = 1024;

// True when `path` begins with a drive: a letter and a colon.
inline bool has_drive_prefix(const char* path) {
  const char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

// Turns a DOS path into a host path in `out` (`size` bytes): backslashes
// become slashes. A drive names nothing on this host; returns 0, or the DOS
// error code to report (15 for a drive, 3 for a path too long for `out`).
inline uint16_t map_dos_path(const char* path, char* out, size_t size) {
  if (has_drive_prefix(path)) return 15;
  size_t i = 0;
  for (; path[i] != '\0'; ++i) {
    if (i + 1 >= size) return 3;
    out[i] = path[i] == '\\' ? '/' : path[i];
  }
  out[i] = '\0';
  return 0;
}

// The DOS error code for a failed host call. `parent_is_directory` tells,
// for a missing file, whether the directory it should be in exists: DOS
// says "file not found" then, and "path not found" otherwise.
inline uint16_t dos_error_from_errno(int err, bool parent_is_directory) {
  switch (err) {
    case ENOENT:
      return parent_is_directory ? 2 : 3;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return 5;
    default:
      return kDosErrorGeneral;
  }
}

// A DOS file time (hours in bits 15..11, minutes in 10..5, two-second units
// in 4..0) and date (years since 1980 in bits 15..9, month in 8..5, day in
// 4..0) as the fields of a local time for mktime, which also settles out-of-
// range fields (month 0, day 0, 31 hours...) into a real time.
inline std::tm dos_date_time_to_tm(uint16_t time, uint16_t date) {
  std::tm t{};
  t.tm_sec = (time & 0x1F) * 2;
  t.tm_min = (time >> 5) & 0x3F;
  t.tm_hour = time >> 11;
  t.tm_mday = date & 0x1F;
  t.tm_mon = ((date >> 5) & 0x0F) - 1;
  t.tm_year = 80 + (date >> 9);
  t.tm_isdst = -1;
  return t;
}

}  // namespace host
