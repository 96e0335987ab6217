// The entry list of /L: one line per entry with its name, sizes, method and
// DOS date and time, the count at the end.
#include "archive/archive_walk.h"
#include "run/console.h"
#include "driver/program.h"
#include "run/run_context.h"
#include "format/dos_time.h"
#include "format/entry_name.h"

namespace {

constexpr uint16_t kNameColumn = 13;

void print_blanks(uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) dos_display_char(' ');
}

// The value right-aligned in `width` columns.
void print_right(uint32_t value, uint16_t width) {
  char digits[12];
  u32_to_decimal(value, digits);
  uint16_t length = 0;
  while (digits[length] != 0) ++length;
  if (length < width) print_blanks(static_cast<uint16_t>(width - length));
  print_string(digits);
}

// Two digits, with a leading zero; `separator` before them.
void print_two(char separator, uint16_t value) {
  dos_display_char(static_cast<uint8_t>(separator));
  dos_display_char(static_cast<uint8_t>('0' + value / 10 % 10));
  dos_display_char(static_cast<uint8_t>('0' + value % 10));
}

// The entry's name as the list shows it; the number of columns it takes.
// Bytes below 20h and 7Fh show as '?', and so does a name without its NUL
// in the field, as a whole: no byte of the archive reaches the console as a
// control character, and nothing is read from the field behind the name.
uint16_t print_name(const char* name) {
  const uint16_t length = entry_name_length(name);
  if (length == kNameFieldSize) {
    dos_display_char('?');
    return 1;
  }
  for (uint16_t i = 0; i < length; ++i) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    if (is_control_byte(c)) {
      dos_display_char('?');
    } else {
      platform_display_name_char(c);
    }
  }
  return length;
}

}  // namespace

void list_heading() {
  print_line("Name               Size    Packed Method  Date       Time");
}

#ifndef SFX_DOS
uint16_t list_print_name(const char* name) { return print_name(name); }
void list_print_right(uint32_t value, uint16_t width) { print_right(value, width); }
#endif

// The packed size, the method, the date and time as stored
// (format/dos_time.h).
static inline __attribute__((always_inline)) void list_entry_tail() {
  const EntryHeader& h = ctx.header;
  print_right(h.packed_size, 10);
  print_right(h.method, 7);
  print_blanks(2);
  print_u32(dos_year(h.date));
  print_two('-', dos_month(h.date));
  print_two('-', dos_day(h.date));
  print_two(' ', dos_hour(h.time));
  print_two(':', dos_minute(h.time));
  print_two(':', dos_second(h.time));
}

void list_entry() {
  const EntryHeader& h = ctx.header;
  const uint16_t length = print_name(h.name);
  print_blanks(static_cast<uint16_t>(kNameColumn - length));
  print_right(h.expanded_size, 10);
  list_entry_tail();
  print_string(kLineEnd);
}

void list_count(uint32_t entries) {
  print_u32(entries);
  print_line(entries == 1 ? " entry" : " entries");
}
