// Entry names: the rules by which a name from an entry header may become a
// file name, and how a name is shown. An entry name is a plain file name in
// the target directory; every platform refuses what breaks the common rule,
// and each platform adds the names its own system must not be handed (as
// pure functions, applied by its services through platform_refuses_name).
// Pure: no DOS calls, no state.
#pragma once

#include <cstdint>

#include "format/archive_layout.h"

// The bytes of a name before its NUL; kNameFieldSize when the field holds
// no NUL.
[[gnu::always_inline]] inline uint16_t entry_name_length(const char* field) {
  uint16_t length = 0;
  while (length < kNameFieldSize && field[length] != 0) ++length;
  return length;
}

// Control bytes and DEL (7Fh): never part of a name, and never shown.
[[gnu::always_inline]] inline bool is_control_byte(uint8_t c) { return c < 0x20 || c == 0x7F; }

// A byte of a name as lists and messages show it: a control byte as '?'.
[[gnu::always_inline]] inline uint8_t shown_name_byte(uint8_t c) { return is_control_byte(c) ? '?' : c; }

// The common rule: the name in the 13-byte field `field` is a plain file
// name in the current or target directory. Empty names, names without
// their NUL in the field, separators, drive colons, wildcards, control
// bytes and DEL, and the directory names "." and ".." are refused.
[[gnu::always_inline]] inline bool entry_name_is_safe(const char* field) {
  const uint16_t length = entry_name_length(field);
  if (length == 0 || length == kNameFieldSize) return false;
  for (uint16_t i = 0; i < length; ++i) {
    const uint8_t c = static_cast<uint8_t>(field[i]);
    if (is_control_byte(c) || c == '\\' || c == '/' || c == ':' || c == '?' || c == '*') return false;
  }
  if (field[0] == '.' && (length == 1 || (length == 2 && field[1] == '.'))) return false;
  return true;
}

// ---- What each platform adds ---------------------------------------------

// A POSIX host: names that DOS takes but that must not appear from an
// archive here: a name that begins with a dot (hidden, and never an 8.3
// name) and one with blanks at either end.
inline bool posix_refuses_name(const char* name) {
  uint16_t n = 0;
  while (name[n] != 0) ++n;
  return n == 0 || name[0] == '.' || name[0] == ' ' || name[n - 1] == ' ';
}

namespace entry_name_detail {

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when the `length` bytes at `text` are `word`, letters in any case.
inline bool same_word(const char* text, uint16_t length, const char* word) {
  uint16_t i = 0;
  for (; word[i] != 0; ++i)
    if (i >= length || upper(text[i]) != word[i]) return false;
  return i == length;
}

}  // namespace entry_name_detail

// Windows: names that DOS takes but Windows must not be handed: a device
// name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and the superscript-two
// forms, with or without an extension, blanks before the dot included; the
// console's CONIN$ and CONOUT$) opens the device; a name that ends in a dot
// or a blank is created without them; the characters < > " | have no place
// in a Windows name.
inline bool windows_refuses_name(const char* name) {
  using entry_name_detail::same_word;
  uint16_t n = 0;
  for (; name[n] != 0; ++n) {
    const char c = name[n];
    if (c == '<' || c == '>' || c == '"' || c == '|') return true;
  }
  if (n == 0 || name[n - 1] == '.' || name[n - 1] == ' ') return true;
  if (same_word(name, n, "CONIN$") || same_word(name, n, "CONOUT$")) return true;
  uint16_t base = 0;
  while (base < n && name[base] != '.') ++base;
  while (base > 0 && name[base - 1] == ' ') --base;
  if (same_word(name, base, "CON") || same_word(name, base, "PRN") ||
      same_word(name, base, "AUX") || same_word(name, base, "NUL"))
    return true;
  const uint8_t digit = base == 4 ? static_cast<uint8_t>(name[3]) : 0;
  const bool port_digit = (digit >= '1' && digit <= '9') || digit == 0xFD;  // 0xFD: superscript two
  return port_digit && (same_word(name, 3, "COM") || same_word(name, 3, "LPT"));
}
