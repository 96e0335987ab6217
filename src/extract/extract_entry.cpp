// One entry from its header to a closed and stamped file.
#include "run/console.h"
#include "run/run_context.h"
#include "extract/extract.h"
#include "format/entry_name.h"
#include "methods/expander.h"

namespace {

// Read-only, hidden and system files are found, and directories too: a
// directory of the entry's name is never replaced.
constexpr uint16_t kSearchAttributes = 0x17;
constexpr uint16_t kSearchAreaSize = 43;

// Temporary names: "_SFX" and four hex digits, ".TMP" (8.3 on every DOS).
constexpr uint16_t kTempNameSize = 13;  // with the NUL
constexpr uint16_t kTempNameTries = 256;
constexpr uint16_t kTempPathSize = kTargetDirSize + kTempNameSize;

// Stored data needs no expander; every other method needs its own.
bool method_is_expanded(uint8_t method) { return method == kMethodStored || has_expander(method); }

// The target directory as messages name it.
const char* shown_directory = "";

// "Unsafe file name ", the name with control bytes and DEL shown as '?', " skipped."
void report_unsafe_name() {
  begin_failure();
  print_string("Unsafe file name ");
  for (uint16_t i = 0; i < kNameFieldSize && ctx.header.name[i] != 0; ++i)
    dos_display_char(shown_name_byte(static_cast<uint8_t>(ctx.header.name[i])));
  print_line(" skipped.");
  end_failure();
  raise_exit_code(kExitCheckFailed);
}

// "Could not open " and the entry's path as the user knows it.
void report_entry_not_opened(const char* reason) {
  report_not_opened(shown_directory, ctx.header.name, kExitCheckFailed, reason);
}

uint16_t text_length(const char* text) {
  uint16_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Whether anything has the name `path`, by find-first with a local disk
// transfer area; `attribute` gets the match's attribute byte.
bool name_exists(const char* path, uint8_t* attribute) {
  uint8_t search_area[kSearchAreaSize];
  search_area[kDtaAttributeOffset] = 0;
  const DtaAddress saved_dta = dos_get_dta();
  dos_set_dta(near_bytes(search_area));
  const bool exists = dos_find_first(path, kSearchAttributes);
  dos_set_dta(saved_dta);
  *attribute = search_area[kDtaAttributeOffset];
  return exists;
}

// Writes temporary name number `n` at `at`.
void temp_name(char* at, uint16_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  const char kPattern[kTempNameSize] = "_SFX0000.TMP";
  for (uint16_t i = 0; i < kTempNameSize; ++i) at[i] = kPattern[i];
  for (uint16_t i = 0; i < 4; ++i) at[7 - i] = kHex[(n >> (4 * i)) & 0xF];
}

}  // namespace

#ifndef SFX_DOS
void write_temp_name(char* at, uint16_t n) { temp_name(at, n); }
#endif

namespace {

// A name in the directory that nothing has yet, for 56h to rename to.
bool free_temp_name(char* path, uint16_t dir_length) {
  uint8_t attribute;
  for (uint16_t n = 0; n < kTempNameTries; ++n) {
    temp_name(path + dir_length, n);
    if (!name_exists(path, &attribute)) return true;
  }
  return false;
}

// A fresh file under a temporary name in the target directory, created so
// that nothing that exists is ever opened (5Bh fails on any taken name). DOS
// 2 has no 5Bh: there find-first, then 3Ch.
DosResult create_temp_file(char* path, uint16_t dir_length) {
  DosResult result{kDosErrorFileExists, true};
  for (uint16_t n = 0; n < kTempNameTries; ++n) {
    temp_name(path + dir_length, n);
    result = dos_create_new_file(path);
    if (result.failed && result.value == kDosErrorInvalidFunction) {
      uint8_t attribute;
      if (name_exists(path, &attribute)) continue;
      result = dos_create_file(path);
    }
    if (!result.failed || result.value != kDosErrorFileExists) break;
  }
  return result;
}

// Puts the sound temporary file in place of `path`. Where the system cannot
// replace a name in one step (DOS refuses to rename onto an existing name),
// the old file steps aside under a temporary name of its own, and comes back
// if the new one cannot take its place: it is never deleted before the new
// file stands under its name.
bool put_in_place(const char* temp, const char* path, uint16_t dir_length, bool exists) {
  if (!dos_rename_file(temp, path).failed) return true;
  if (!exists) return false;
  char aside[kTempPathSize];
  for (uint16_t i = 0; i < dir_length; ++i) aside[i] = path[i];
  if (!free_temp_name(aside, dir_length)) return false;
  if (dos_rename_file(path, aside).failed) return false;
  if (dos_rename_file(temp, path).failed) {
    dos_rename_file(aside, path);
    return false;
  }
  dos_delete_file(aside);
  return true;
}

}  // namespace

// The name becomes a path: the format's common rule (format/entry_name.h),
// then whatever the platform cannot take.
bool name_is_safe() {
  if (!entry_name_is_safe(ctx.header.name)) return false;
  return !platform_refuses_name(ctx.header.name);
}

void set_shown_directory(const char* dir) { shown_directory = dir; }
const char* shown_directory_text() { return shown_directory; }

// The entry is expanded into a fresh temporary file in the target directory
// and put in place only when its CRC matched; on any failure the temporary
// file goes and a file of the entry's name is left as it was.
void extract_entry(const char* target_dir) {
  const uint8_t method = ctx.header.method;
  if (!method_is_expanded(method)) {
    begin_failure();
    print_string("compression type ");
    print_u32(method);
    print_line(" not supported.");
    end_failure();
    raise_exit_code(kExitCheckFailed);
    return;
  }
  if (!name_is_safe()) {
    report_unsafe_name();
    return;
  }
  if (ctx.test_only) {  // /T: expanded and checked, nothing written
    decode_entry();
    return;
  }

  // The output path: the target directory (empty, or ending in a backslash
  // or a colon) followed by the name. One that does not fit the 80-byte
  // buffer is refused as DOS refuses a path it cannot find.
  const uint16_t dir_length = text_length(target_dir);
  const uint16_t name_length = text_length(ctx.header.name);
  if (dir_length + name_length >= kOutputPathSize) {
    report_entry_not_opened(nullptr);
    return;
  }
  char path[kOutputPathSize];
  for (uint16_t i = 0; i < dir_length; ++i) path[i] = target_dir[i];
  for (uint16_t i = 0; i <= name_length; ++i) path[dir_length + i] = ctx.header.name[i];

  uint8_t attribute;
  const bool exists = name_exists(path, &attribute);
  if (exists && (attribute & kAttributeDirectory)) {
    report_entry_not_opened(nullptr);
    return;
  }
  if (exists && ctx.never_overwrite) {
    print_path(shown_directory, ctx.header.name);
    print_line(" exists, skipped.");
    return;
  }
  if (exists && !ctx.overwrite_all) {
    print_path(shown_directory, ctx.header.name);
    print_string(" exists.  Overwrite it?");
    const uint8_t answer = ask_yes_no();
    if (answer == 0) return;
    if (answer == 2) ctx.overwrite_all = 1;
  }
  if (exists && (attribute & kAttributeReadOnly)) {
    report_entry_not_opened(nullptr);
    return;
  }

  char temp[kTempPathSize];
  for (uint16_t i = 0; i < dir_length; ++i) temp[i] = target_dir[i];
  const uint16_t handle =
      check_open_result(create_temp_file(temp, dir_length), shown_directory, ctx.header.name, kExitCheckFailed);
  if (handle == kInvalidHandle) return;
  ctx.output_handle = handle;
  const uint8_t expanded = decode_entry();
  if (expanded) dos_set_file_date_time(handle, ctx.header.time, ctx.header.date);
  dos_close_file(handle);
  if (expanded && put_in_place(temp, path, dir_length, exists)) return;
  const char* reason = platform_error_reason();
  dos_delete_file(temp);
  if (expanded) report_entry_not_opened(reason);
}

#ifndef SFX_DOS
namespace {
const char* entry_path;
}  // namespace

void print_tree_bytes(const uint8_t* p, uint16_t n) {
  uint16_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    // A UTF-8 sequence: a lead byte C2h to F4h and its continuation
    // bytes; C2h 80h..9Fh are the C1 controls.
    uint16_t len = c >= 0x20 && c < 0x7F ? 1 : c >= 0xC2 && c <= 0xF4 ? (c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4) : 0;
    if (c == 0xC2 && n - i >= 2 && p[i + 1] < 0xA0) len = 0;
    for (uint16_t k = 1; k < len; ++k)
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) len = 0;
    if (len == 0) {
      dos_display_char('?');
      ++i;
      continue;
    }
    for (uint16_t k = 0; k < len; ++k) platform_display_path_byte(p[i + k]);
    i = static_cast<uint16_t>(i + len);
  }
}

void print_tree_text(const char* text) {
  uint16_t n = 0;
  while (text[n] != 0) ++n;
  print_tree_bytes(reinterpret_cast<const uint8_t*>(text), n);
}

void set_entry_path(const char* path) { entry_path = path; }

void print_entry_name() {
  if (entry_path != nullptr) {
    print_tree_text(entry_path);
  } else {
    print_string(ctx.header.name);
  }
}
#endif
