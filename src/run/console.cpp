#include "run/console.h"

#include "archive/archive_walk.h"
#include "run/run_context.h"

namespace {

// ErrorTextTable: a code byte followed by its NUL-terminated text; the entry
// with code 0 ends the table and its text is the default.
constexpr char kErrorTextTable[] =
    "\x0F" "Invalid drive\0"
    "\x64" "Disk read error\0"
    "\x65" "Disk full or write error\0"
    "\x00" "Disk Error";

}  // namespace

namespace {
const char* line_prefix;
}  // namespace

void set_line_prefix(const char* prefix) { line_prefix = prefix; }

void print_string(FarText text) {
  if (line_prefix != nullptr) {
    const char* prefix = line_prefix;
    line_prefix = nullptr;
    print_string(prefix);
    dos_display_char(' ');
  }
  for (uint16_t i = 0; text[i] != 0; ++i) dos_display_char(static_cast<uint8_t>(text[i]));
}

void begin_failure() { platform_error_output(true); }
void end_failure() { platform_error_output(false); }

// The warning about a bad header is the one line of the archive reader that
// is a warning; it goes with the failures.
void print_line(FarText text) {
#ifdef SFX_DOS
  const bool warning = false;  // DOS has one console
#else
  const bool warning = text == kBadHeaderWarning;
#endif
  if (warning) begin_failure();
  print_string(text);
  print_string(kLineEnd);
  if (warning) end_failure();
}

static bool is_path_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

void print_path(const char* dir, FarText name) {
  if (dir != nullptr && dir[0] != 0) {
    print_string(dir);
    uint16_t n = 0;
    while (dir[n + 1] != 0) ++n;
    if (!is_path_separator(dir[n])) dos_display_char(static_cast<uint8_t>(platform_path_separator()));
  }
  print_string(name);
}

// Digits are produced least significant first by repeated division by 10,
// then reversed in place. No sign, no fill, no leading zero.
void u32_to_decimal(uint32_t value, char* text) {
  uint16_t n = 0;
  do {
    text[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  text[n] = 0;
  for (uint16_t i = 0, j = static_cast<uint16_t>(n - 1); i < j; ++i, --j) {
    char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
}

// The scratch area holds all ten digits of the largest 32-bit value.
void print_u32(uint32_t value) {
  char scratch[11];
  u32_to_decimal(value, scratch);
  print_string(scratch);
}

void raise_exit_code(uint8_t code) {
  if (ctx.exit_code < code) ctx.exit_code = code;
}

void report_dos_error(uint16_t error_code) {
  ctx.exit_code = kExitDosError;
  const uint8_t code = static_cast<uint8_t>(error_code);
  const char* entry = kErrorTextTable;
  for (;;) {
    const uint8_t entry_code = static_cast<uint8_t>(entry[0]);
    if (entry_code == code || entry_code == 0) {
      begin_failure();
      print_line(entry + 1);
      end_failure();
      return;
    }
    entry += 1;
    while (*entry != 0) ++entry;
    entry += 1;
  }
}

void report_out_of_memory() {
  begin_failure();
  print_line("Insufficient Memory");
  end_failure();
  raise_exit_code(kExitNoMemory);
}

void report_not_opened(const char* dir, FarText name, uint8_t exit_code, const char* reason) {
  begin_failure();
  print_string("Could not open ");
  print_path(dir, name);
  if (reason != nullptr) {
    print_string(": ");
    print_string(reason);
  }
  print_string(kLineEnd);
  end_failure();
  raise_exit_code(exit_code);
}

// Codes 1 to 5 (invalid function, file not found, path not found, too many
// open files, access denied) and 80 (file exists) name the file and raise
// the exit code to `exit_code`; any other code is a DOS error.
uint16_t check_open_result(DosResult result, const char* dir, FarText name, uint8_t exit_code) {
  if (!result.failed) return result.value;
  if (result.value < 6 || result.value == kDosErrorFileExists) {
    report_not_opened(dir, name, exit_code, platform_error_reason());
  } else {
    report_dos_error(result.value);
  }
  return kInvalidHandle;
}

// The program's own file: without it the run cannot go on.
uint16_t open_read_only(FarText path) {
  return check_open_result(dos_open_read_only(path), nullptr, path, kExitDosError);
}

// Keys other than Y, y, N, n, A and a are echoed and ignored; A is yes to
// this question and to every later one (2). When the input has ended no
// answer can come: that counts as No.
//
// DOS echoes every key it reads (01h), as the Part has it. Where whole
// arguments are the rule the question names all three keys and reads them
// without echo (08h); only the key taken is shown.
uint8_t ask_yes_no() {
  const bool own_echo = platform_has_arguments();
  print_string(own_echo ? " [Y/N/A]:" : " [Y/N]:");
  uint8_t answer = 0;
  int16_t key;
  for (;;) {
    key = own_echo ? dos_read_key() : dos_read_key_echo();
    if (key == kKeyEndOfInput) break;
    if (key == 'Y' || key == 'y') {
      answer = 1;
      break;
    }
    if (key == 'A' || key == 'a') {
      answer = 2;
      break;
    }
    if (key == 'N' || key == 'n') break;
  }
  if (own_echo && key != kKeyEndOfInput) dos_display_char(static_cast<uint8_t>(key));
  print_string(kLineEnd);
  return answer;
}
