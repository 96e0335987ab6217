// Console output, the yes/no question, and the reporting of failures with
// the exit code the process ends with. All text goes to DOS 02h one
// character at a time, so that it follows redirection.
#pragma once

#include <cstdint>

#include "platform/dos.h"

constexpr uint16_t kInvalidHandle = 0xFFFF;

void print_string(FarText text);
// The next text printed (if any) is preceded by `prefix` and a blank: under
// /Q an entry's failure is the only line it gets, and it names the entry.
// nullptr drops a prefix that was not used.
void set_line_prefix(const char* prefix);
void print_line(FarText text);
void u32_to_decimal(uint32_t value, char* text);
void print_u32(uint32_t value);
void report_dos_error(uint16_t error_code);
void report_out_of_memory();
// Raises the exit code to `code` when it is lower.
void raise_exit_code(uint8_t code);
// "Could not open " and the name; the exit code raised to `exit_code`.
void report_not_opened(FarText name, uint8_t exit_code);
uint16_t check_open_result(DosResult result, FarText name, uint8_t exit_code);
uint16_t open_read_only(FarText path);
// 1 yes, 0 no, 2 yes to this and every later question.
uint8_t ask_yes_no();

constexpr char kLineEnd[] = "\r\n";
