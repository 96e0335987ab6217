/*
 * Turns host file names into valid upper-case 8.3 names, and times into DOS date and time words.
 * One checker, map_name, decides whether a name fits and yields either the mapped name or a
 * reason; to_dos_name and dos_name_refusal both ask it, so they cannot disagree. name_entries
 * handles a whole list: it first separates unique fitting names from refused and clashing ones,
 * then, when asked, numbers the latter two groups around the names already taken.
 */
#include "dos_names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "format/dos_time.h"

namespace {

constexpr size_t kMaxBase = 8;
constexpr size_t kMaxExtension = 3;

// Characters DOS takes in a file name besides letters and digits.
constexpr char kNamePunctuation[] = "!#$%&'()-@^_`{}~";

// Plain ASCII ranges keep the result independent of the locale and leave bytes above 7Fh
// untouched.
char dos_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool allowed_in_name(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so without the first test a NUL byte would pass as
  // allowed.
  return c != '\0' && std::strchr(kNamePunctuation, c) != nullptr;
}

// Compares exactly, so `base` must already be upper-case and without its extension.
bool is_device_name(const std::string& base) {
  static const std::array<const char*, 12> kDevices = {
      "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4",
      "LPT1", "LPT2", "LPT3", "CLOCK$"};
  for (const char* d : kDevices)
    if (base == d) return true;
  return false;
}

// Maps `name`; on refusal returns nothing and sets `why`.
std::optional<std::string> map_name(const std::string& name, std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<std::string> {
    *why = reason;
    return std::nullopt;
  };
  size_t dot = name.find('.');
  if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos)
    return refuse("more than one dot");
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  // Catches both an empty name and one like ".profile".
  if (base.empty()) return refuse("nothing before the dot");
  if (base.size() > kMaxBase) return refuse("more than 8 characters before the dot");
  if (ext.size() > kMaxExtension) return refuse("more than 3 characters after the dot");
  for (char c : base + ext)
    if (!allowed_in_name(c)) return refuse("a character DOS does not allow in file names");
  base = dos_upper_case(base);
  if (is_device_name(base)) return refuse("a DOS device name");
  return ext.empty() ? base : base + "." + dos_upper_case(ext);
}

// Dropped characters do not count against `limit`: "a b+c" with limit 3 gives "ABC".
std::string keep_allowed(const std::string& s, size_t limit) {
  std::string out;
  for (char c : s)
    if (allowed_in_name(c) && out.size() < limit) out += dos_upper(c);
  return out;
}

}  // namespace

std::string dos_upper_case(std::string s) {
  for (char& c : s) c = dos_upper(c);
  return s;
}

std::optional<std::string> to_dos_name(const std::string& name) {
  std::string why;
  return map_name(name, &why);
}

std::string dos_name_refusal(const std::string& name) {
  std::string why;
  return map_name(name, &why) ? std::string() : why;
}

std::optional<std::string> nearest_dos_name(const std::string& name) {
  if (auto exact = to_dos_name(name)) return exact;
  // Splits at the last dot; earlier dots are then dropped as not allowed, so "a.b.txt" gives
  // AB.TXT.
  size_t dot = name.rfind('.');
  std::string base = keep_allowed(name.substr(0, dot), kMaxBase);
  std::string ext =
      dot == std::string::npos ? std::string() : keep_allowed(name.substr(dot + 1), kMaxExtension);
  if (base.empty() || is_device_name(base)) return std::nullopt;
  return ext.empty() ? base : base + "." + ext;
}

namespace {

// The short name with number `n` for `name`.
std::string short_name(const std::string& name, unsigned n) {
  // Leading dots would otherwise leave an empty base: ".bashrc" becomes BASHRC~1.
  size_t start = name.find_first_not_of('.');
  std::string rest = start == std::string::npos ? std::string() : name.substr(start);
  size_t dot = rest.rfind('.');
  std::string base = keep_allowed(rest.substr(0, dot), kMaxBase);
  std::string ext =
      dot == std::string::npos ? std::string() : keep_allowed(rest.substr(dot + 1), kMaxExtension);
  if (base.empty()) base = "FILE";
  std::string tail = std::to_string(n);
  tail.insert(tail.begin(), '~');
  // Base and tail together stay within 8: ~1 leaves six characters, ~10 five, ~100 four.
  base = base.substr(0, std::min<size_t>(6, kMaxBase - tail.size())) + tail;
  return ext.empty() ? base : base + "." + ext;
}

}  // namespace

EntryNaming name_entries(const std::vector<std::string>& base_names, bool short_names) {
  EntryNaming out;
  out.names.resize(base_names.size());
  std::map<std::string, std::vector<size_t>> by_name;
  for (size_t i = 0; i < base_names.size(); ++i) {
    if (auto exact = to_dos_name(base_names[i]))
      by_name[*exact].push_back(i);
    else
      out.refused.push_back(i);
  }
  std::set<std::string> taken;
  std::vector<size_t> renamed = out.refused;
  for (const auto& [name, files] : by_name) {
    if (files.size() == 1) {
      out.names[files[0]] = name;
      taken.insert(name);
    } else {
      out.clashes.push_back(files);
      renamed.insert(renamed.end(), files.begin(), files.end());
    }
  }
  // by_name yields clashes in name order; sorting puts them in order of their first file.
  std::sort(out.clashes.begin(), out.clashes.end());
  if (!short_names) return out;
  // Refused and clashing files were appended separately; numbers must follow list order.
  std::sort(renamed.begin(), renamed.end());
  std::map<std::string, unsigned> next;  // short name with ~1 -> next number to try
  for (size_t i : renamed) {
    // Names that shorten alike share one counter, which starts at 0, so the first number tried is
    // 1.
    unsigned& n = next[short_name(base_names[i], 1)];
    std::string name;
    do name = short_name(base_names[i], ++n);
    while (taken.count(name));
    // The counter alone is not enough: a fitting file may already be called THIN-W~1.JPG, and
    // bases that differ only in the sixth character meet at ~10.
    taken.insert(name);
    out.names[i] = name;
  }
  // Every file now has a name, so ok() must report true.
  out.refused.clear();
  out.clashes.clear();
  return out;
}

DosDateTime dos_date_time(std::time_t t, bool utc) {
  std::tm tm{};
  if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return {};
  // tm_year counts from 1900 and tm_mon from 0; the year is passed without narrowing.
  const DosStamp s = dos_stamp(tm.tm_year + 1900, static_cast<uint16_t>(tm.tm_mon + 1),
                               static_cast<uint16_t>(tm.tm_mday), static_cast<uint16_t>(tm.tm_hour),
                               static_cast<uint16_t>(tm.tm_min), static_cast<uint16_t>(tm.tm_sec));
  DosDateTime out;
  out.date = s.date;
  out.time = s.time;
  return out;
}
