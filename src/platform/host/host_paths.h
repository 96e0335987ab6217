// The pure part of the host's file services: DOS paths as host paths, host
// error numbers as DOS error codes, and DOS dates and times as local time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "format/cp437.h"
#include "format/dos_time.h"
#include "platform/dos.h"

namespace host {

// Longest host path, with its NUL, that the file services hand to the host.
constexpr size_t kHostPathSize = 4096;  // PATH_MAX on Linux

// True when `path` begins with a drive: a letter and a colon.
inline bool has_drive_prefix(const char* path) {
  const char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

// Turns a DOS path into a host path in `out` (`size` bytes): backslashes
// become slashes. A drive names nothing on this host; returns 0, or the DOS
// error code to report (15 for a drive, 3 for a path too long for `out`).
//
// With `entry_name` set, the path is a target directory (the host's own
// bytes, as typed) followed by an entry name after its last backslash, whose
// bytes of 80h and above are code page 437: that part is written as UTF-8.
inline uint16_t map_dos_path(const char* path, char* out, size_t size, bool entry_name = false) {
  if (has_drive_prefix(path)) return 15;
  const char* name = entry_name ? std::strrchr(path, '\\') : nullptr;
  name = entry_name ? (name != nullptr ? name + 1 : path) : nullptr;
  size_t o = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    const uint8_t c = static_cast<uint8_t>(*p);
    char bytes[3];
    unsigned n = 1;
    bytes[0] = c == '\\' ? '/' : static_cast<char>(c);
    if (name != nullptr && p >= name && c >= 0x80) n = cp437::name_utf8_bytes(c, bytes);
    if (o + n >= size) return 3;
    for (unsigned i = 0; i < n; ++i) out[o++] = bytes[i];
  }
  out[o] = '\0';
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
    case ENAMETOOLONG:
      return 3;
    case EEXIST:
      return 80;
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

// A DOS file time and date (format/dos_time.h) as the fields of a local
// time for mktime, which also settles out-of-range fields (month 0, day 0,
// 31 hours...) into a real time.
inline std::tm dos_date_time_to_tm(uint16_t time, uint16_t date) {
  std::tm t{};
  t.tm_sec = dos_second(time);
  t.tm_min = dos_minute(time);
  t.tm_hour = dos_hour(time);
  t.tm_mday = dos_day(date);
  t.tm_mon = dos_month(date) - 1;
  t.tm_year = dos_year(date) - 1900;
  t.tm_isdst = -1;
  return t;
}

}  // namespace host
