// DOS file names and time stamps for archive entries.
//
// An entry's name is what the stub creates on a DOS disk, so it must be a
// valid upper-case 8.3 name: one to eight characters, optionally a dot and one
// to three more, each a letter, a digit or one of ! # $ % & ' ( ) - @ ^ _ ` { } ~.
// Device names (CON, PRN, AUX, NUL, COM1-COM4, LPT1-LPT3, CLOCK$) are refused
// too: DOS opens the device for them whatever the extension, so the entry's
// data would never reach a file.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// `s` with the letters a-z upper-cased and every other byte as it is, as
// DOS upper-cases names.
std::string dos_upper_case(std::string s);

// The upper-case 8.3 form of a file name (no directory part), or nothing when
// the name cannot be stored as it is: more than 8 characters before the dot,
// more than 3 after it, more than one dot, an empty base, a character DOS
// does not allow in names, or a device name. A trailing dot with nothing
// behind it is dropped ("readme." is README).
std::optional<std::string> to_dos_name(const std::string& name);

// Why to_dos_name refuses `name` ("more than 8 characters before the dot",
// ...), or an empty string when it maps.
std::string dos_name_refusal(const std::string& name);

// The 8.3 name that comes closest to `name`, for places that must have some
// name: the exact form when `name` maps; otherwise the part before the last
// dot and the part after it, each with the characters DOS does not allow
// dropped, upper-cased and cut to 8 and 3 characters. Nothing when no
// character of the base survives or the base is a device name.
std::optional<std::string> nearest_dos_name(const std::string& name);

// Entry names for a list of files (their base names, in the order they are
// stored). A name that fits 8.3 keeps its upper-case form. Without
// `short_names` a name that does not fit is refused, and so is every name
// that two or more files would share. With `short_names` each of those gets a
// short name in the familiar style instead: the part before the last dot
// (leading dots left out) and the part after it, with the characters DOS does
// not allow dropped, upper-cased, the first cut to six characters and
// followed by ~1, ~2, ... (fewer characters for a longer number), the second
// cut to three (thin-white-stripe.jpg gives THIN-W~1.JPG). Numbers are given
// in list order, the lowest one whose name no other entry has; names that fit
// and are unique are never taken.
struct EntryNaming {
  std::vector<std::string> names;            // per file; empty when refused
  std::vector<size_t> refused;               // files whose names do not fit 8.3
  std::vector<std::vector<size_t>> clashes;  // files that would share one name
  bool ok() const { return refused.empty() && clashes.empty(); }
};
EntryNaming name_entries(const std::vector<std::string>& base_names, bool short_names);

struct DosDateTime {
  uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
  uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2
};

// The DOS date and time of `t` in local time, or in UTC when `utc` is set.
// Times before 1980-01-01 become 1980-01-01 00:00:00, times after
// 2107-12-31 23:59:58 (the last the 7-bit year holds) become that.
DosDateTime dos_date_time(std::time_t t, bool utc = false);
