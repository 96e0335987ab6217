// DOS file dates and times, as entry headers hold them: the date has the
// years since 1980 in bits 15..9, the month in 8..5 and the day in 4..0; the
// time the hours in bits 15..11, the minutes in 10..5 and two-second units
// in 4..0. Fields are taken as stored (month 0, hour 31...): what a platform
// makes of such a stamp is its own affair.
#pragma once

#include <cstdint>

inline uint16_t dos_year(uint16_t date) { return static_cast<uint16_t>(1980u + (date >> 9)); }
inline uint16_t dos_month(uint16_t date) { return (date >> 5) & 0x0F; }
inline uint16_t dos_day(uint16_t date) { return date & 0x1F; }
inline uint16_t dos_hour(uint16_t time) { return time >> 11; }
inline uint16_t dos_minute(uint16_t time) { return (time >> 5) & 0x3F; }
inline uint16_t dos_second(uint16_t time) { return static_cast<uint16_t>((time & 0x1F) * 2); }

struct DosStamp {
  uint16_t date = 0;
  uint16_t time = 0;
};

// The stamp of a calendar time (month and day from 1). Times before
// 1980-01-01 become 1980-01-01 00:00:00, times after 2107-12-31 23:59:58
// (the last the 7-bit year holds) become that; a leap second (60) still
// fits the 5-bit field as 30.
inline DosStamp dos_stamp(int32_t year, uint16_t month, uint16_t day, uint16_t hour,
                          uint16_t minute, uint16_t second) {
  DosStamp out;
  if (year < 1980) {
    out.date = (1 << 5) | 1;
    return out;
  }
  if (year > 2107) {
    out.date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    out.time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return out;
  }
  out.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  out.time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  return out;
}
