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
// Failures and warnings between these two calls go where the system keeps
// them (standard error on POSIX and Windows; DOS's one console).
void begin_failure();
void end_failure();
// A directory (nullptr or "" for none) and a name in it, with the
// platform's separator between them unless the directory ends in one.
void print_path(const char* dir, FarText name);
// "Could not open ", the path, ": " and the system's reason where it gives
// one; the exit code raised to `exit_code`.
void report_not_opened(const char* dir, FarText name, uint8_t exit_code, const char* reason = nullptr);
uint16_t check_open_result(DosResult result, const char* dir, FarText name, uint8_t exit_code);
uint16_t open_read_only(FarText path);
// 1 yes, 0 no, 2 yes to this and every later question.
uint8_t ask_yes_no();

constexpr char kLineEnd[] = "\r\n";
