// One entry from its header to a closed and stamped file.
#include "archive/archive_format.h"
#include "driver/console.h"
#include "driver/run_context.h"
#include "extract/extract.h"

namespace {

constexpr uint16_t kSearchAttributes = 7;  // read-only, hidden and system too
constexpr uint16_t kSearchAreaSize = 43;

bool method_is_expanded(uint8_t method) {
  return method == kMethodStored || method == kMethodRunLength || method == kMethodLzwRle ||
         method == kMethodLzw || method == kMethodAdaptiveLzw || method == kMethodLz77;
}

// "Unsafe file name ", the name with control bytes shown as '?', " skipped."
void report_unsafe_name() {
  print_string("Unsafe file name ");
  for (uint16_t i = 0; i < kNameFieldSize && ctx.header.name[i] != 0; ++i) {
    const uint8_t c = static_cast<uint8_t>(ctx.header.name[i]);
    dos_display_char(c < 0x20 ? '?' : c);
  }
  print_line(" skipped.");
  raise_exit_code(kExitCheckFailed);
}

uint16_t text_length(const char* text) {
  uint16_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

// The name becomes a path: it must be a plain file name in the current or
// target directory. Empty names, names without their NUL in the field,
// separators, drive colons, wildcards, control bytes and the directory
// names "." and ".." are refused.
bool name_is_safe() {
  const char* name = ctx.header.name;
  uint16_t length = 0;
  while (length < kNameFieldSize && name[length] != 0) ++length;
  if (length == 0 || length == kNameFieldSize) return false;
  for (uint16_t i = 0; i < length; ++i) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '?' || c == '*') return false;
  }
  if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return false;
  return true;
}

void extract_entry(const char* target_dir) {
  const uint8_t method = ctx.header.method;
  if (!method_is_expanded(method)) {
    print_string("compression type ");
    print_u32(method);
    print_line(" not supported.");
    return;
  }
  if (!name_is_safe()) {
    report_unsafe_name();
    return;
  }

  // The output path: the target directory (empty, or ending in a backslash
  // or a colon) followed by the name. One that does not fit the 80-byte
  // buffer is refused as DOS refuses a path it cannot find.
  const uint16_t dir_length = text_length(target_dir);
  const uint16_t name_length = text_length(ctx.header.name);
  if (dir_length + name_length >= kOutputPathSize) {
    print_string("Could not open ");
    print_string(target_dir);
    print_line(ctx.header.name);
    return;
  }
  char path[kOutputPathSize];
  for (uint16_t i = 0; i < dir_length; ++i) path[i] = target_dir[i];
  for (uint16_t i = 0; i <= name_length; ++i) path[dir_length + i] = ctx.header.name[i];

  // The existence test runs with a local disk transfer area.
  uint8_t search_area[kSearchAreaSize];
  const DtaAddress saved_dta = dos_get_dta();
  dos_set_dta(near_bytes(search_area));
  const bool exists = dos_find_first(path, kSearchAttributes);
  dos_set_dta(saved_dta);

  if (exists && !ctx.overwrite_all) {
    print_string(path);
    print_string(" exists.  Overwrite it?");
    if (!ask_yes_no()) return;
  }

  const uint16_t handle = create_file(path);
  if (handle == kInvalidHandle) return;
  ctx.output_handle = handle;
  const uint8_t expanded = decode_entry();
  dos_set_file_date_time(handle, ctx.header.time, ctx.header.date);
  dos_close_file(handle);
  if (!expanded) dos_delete_file(path);
}
