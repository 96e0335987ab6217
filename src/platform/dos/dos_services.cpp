// The DOS services of dos.h in the 16-bit DOS build: each one an INT 21h
// call. The compiler assumes DS = ES = SS throughout, so every call that
// needs DS or ES pointing elsewhere (a buffer in a work area, the PSP's
// block) loads and restores the register inside the same asm statement.
// Offsets and counts are 16 bits. The calls rely on DOS (and whatever is
// hooked into INT 21h) leaving alone the registers it returns nothing in,
// the high halves of the 32-bit registers and FS and GS included.
#include <cstring>

#include "platform/dos.h"
#include "platform/program_entry.h"

extern "C" {
// Set by the start-up code before anything else runs.
uint16_t dos_psp_segment;
[[noreturn]] void dos_start();
// From the linker script: the paragraphs from the PSP to the top of the
// stack, the least the program's block may hold.
extern char __program_paragraphs[];
}

namespace {

// Handle 0: standard input.
constexpr uint16_t kStdin = 0;
// IOCTL 4400h: bit 7 of the device word is set for a character device, bit
// 2 for the NUL device.
constexpr uint16_t kIsCharacterDevice = 0x80;
constexpr uint16_t kIsNulDevice = 0x04;

// 4400h on a handle; 0 when the call fails.
uint16_t device_information(uint16_t handle) {
  uint16_t ax = 0x4400;
  uint16_t dx;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=d"(dx), "=@ccc"(failed) : "b"(handle) : "memory");
  return failed ? 0 : dx;
}

// 4406h: AL = FFh while a file handle has data left, 00h at its end.
bool input_has_ended(uint16_t handle) {
  uint16_t ax = 0x4406;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle) : "memory");
  return !failed && (ax & 0xFF) == 0;
}

DosResult handle_result(uint16_t ax, bool failed) { return DosResult{ax, failed}; }

}  // namespace

// The entry from the start-up code.
void dos_start() { program_entry(); }

namespace {

// 01h (with echo) and 08h (without) read from standard input. When that is
// a file which has ended, or the NUL device, no key will ever come, and DOS
// does not say so (it returns junk or waits for ever), so the end is found
// with IOCTL first.
int16_t read_key(uint16_t ax) {
  const uint16_t info = device_information(kStdin);
  if (info & kIsCharacterDevice) {
    if (info & kIsNulDevice) return kKeyEndOfInput;
  } else if (input_has_ended(kStdin)) {
    return kKeyEndOfInput;
  }
  asm volatile("int $0x21" : "+a"(ax) : : "memory");
  return static_cast<int16_t>(ax & 0xFF);
}

}  // namespace

int16_t dos_read_key_echo() { return read_key(0x0100); }

int16_t dos_read_key() { return read_key(0x0800); }

void dos_display_char(uint8_t c) {
  uint16_t ax = 0x0200;
  asm volatile("int $0x21" : "+a"(ax) : "d"(static_cast<uint16_t>(c)) : "memory");
}

void dos_flush_console() {}

DtaAddress dos_get_dta() {
  uint16_t ax = 0x2F00;
  uint16_t bx;
  uint16_t es;
  asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %w[es]\n\tpopw %%es"
               : "+a"(ax), "=b"(bx), [es] "=r"(es)
               :
               : "memory");
  return FarBytes{bx, es};
}

void dos_set_dta(DtaAddress area) {
  uint16_t ax = 0x1A00;
  asm volatile("pushw %%ds\n\tmovw %w[s], %%ds\n\tint $0x21\n\tpopw %%ds"
               : "+a"(ax)
               : "d"(area.offset), [s] "S"(area.segment)
               : "memory");
}

uint8_t dos_get_version_major() {
  uint16_t ax = 0x3000;
  asm volatile("int $0x21" : "+a"(ax) : : "bx", "cx", "memory");
  return static_cast<uint8_t>(ax & 0xFF);
}

namespace {

// 3Ch and 5Bh: CX = 0 (normal attributes), DS:DX the path; AX the handle.
DosResult create(uint16_t ax, const char* path) {
  bool failed;
  asm volatile("int $0x21"
               : "+a"(ax), "=@ccc"(failed)
               : "c"(static_cast<uint16_t>(0)), "d"(near_offset(path))
               : "memory");
  return handle_result(ax, failed);
}

}  // namespace

DosResult dos_create_file(const char* path) { return create(0x3C00, path); }

DosResult dos_make_directory(const char* path) {
  uint16_t ax = 0x3900;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "d"(near_offset(path)) : "memory");
  return handle_result(ax, failed);
}

DosResult dos_create_new_file(const char* path) { return create(0x5B00, path); }

// DS:DX the old name, ES:DI the new one (ES = DS here).
DosResult dos_rename_file(const char* from, const char* to) {
  uint16_t ax = 0x5600;
  bool failed;
  asm volatile("int $0x21"
               : "+a"(ax), "=@ccc"(failed)
               : "d"(near_offset(from)), "D"(near_offset(to))
               : "memory");
  return handle_result(ax, failed);
}

DosResult dos_open_read_only(FarText path) {
  uint16_t ax = 0x3D00;
  bool failed;
  asm volatile("pushw %%ds\n\tmovw %w[s], %%ds\n\tint $0x21\n\tpopw %%ds"
               : "+a"(ax), "=@ccc"(failed)
               : "d"(path.offset), [s] "S"(path.segment)
               : "memory");
  return handle_result(ax, failed);
}

void dos_close_file(uint16_t handle) {
  uint16_t ax = 0x3E00;
  asm volatile("int $0x21" : "+a"(ax) : "b"(handle) : "memory");
}

namespace {

// 3Fh read and 40h write: BX handle, CX count, DS:DX the buffer; AX the
// bytes moved or the error code.
DosResult transfer(uint16_t ax, uint16_t handle, FarBytes buffer, uint16_t count) {
  bool failed;
  asm volatile("pushw %%ds\n\tmovw %w[s], %%ds\n\tint $0x21\n\tpopw %%ds"
               : "+a"(ax), "=@ccc"(failed)
               : "b"(handle), "c"(count), "d"(buffer.offset), [s] "S"(buffer.segment)
               : "memory");
  return handle_result(ax, failed);
}

}  // namespace

DosResult dos_read_file(uint16_t handle, FarBytes buffer, uint16_t count) {
  return transfer(0x3F00, handle, buffer, count);
}

DosResult dos_write_file(uint16_t handle, FarBytes buffer, uint16_t count) {
  return transfer(0x4000, handle, buffer, count);
}

void dos_delete_file(const char* path) {
  uint16_t ax = 0x4100;
  asm volatile("int $0x21" : "+a"(ax) : "d"(near_offset(path)) : "memory");
}

// CX:DX is the offset; DX:AX the new position.
FilePos dos_seek(uint16_t handle, uint8_t origin, FileDistance offset) {
  const uint32_t u = static_cast<uint32_t>(offset);
  uint16_t ax = static_cast<uint16_t>(0x4200 | origin);
  uint16_t dx = static_cast<uint16_t>(u);
  asm volatile("int $0x21"
               : "+a"(ax), "+d"(dx)
               : "b"(handle), "c"(static_cast<uint16_t>(u >> 16))
               : "memory");
  return static_cast<uint32_t>(dx) << 16 | ax;
}

DosAllocation dos_allocate(uint16_t paragraphs) {
  uint16_t ax = 0x4800;
  uint16_t bx = paragraphs;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(failed) : : "memory");
  if (failed) return DosAllocation{true, 0, bx};
  return DosAllocation{false, ax, 0};
}

// The block never shrinks below the program's own code, data, bss and stack:
// the memory behind it goes to the work areas, and a stack left there would
// be overwritten by them.
void dos_resize_program_block(uint16_t paragraphs) {
  const uint16_t least = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(__program_paragraphs));
  if (paragraphs < least) paragraphs = least;
  uint16_t ax = 0x4A00;
  uint16_t bx = paragraphs;
  asm volatile("pushw %%es\n\tmovw %w[s], %%es\n\tint $0x21\n\tpopw %%es"
               : "+a"(ax), "+b"(bx)
               : [s] "r"(dos_psp_segment)
               : "memory");
}

void dos_exit(uint8_t exit_code) {
  const uint16_t ax = static_cast<uint16_t>(0x4C00 | exit_code);
  asm volatile("int $0x21" : : "a"(ax) : "memory");
  __builtin_unreachable();
}

bool dos_find_first(const char* path, uint16_t attributes) {
  uint16_t ax = 0x4E00;
  bool failed;
  asm volatile("int $0x21"
               : "+a"(ax), "=@ccc"(failed)
               : "c"(attributes), "d"(near_offset(path))
               : "memory");
  return !failed;
}

void dos_set_file_date_time(uint16_t handle, uint16_t time, uint16_t date) {
  uint16_t ax = 0x5701;
  asm volatile("int $0x21" : "+a"(ax) : "b"(handle), "c"(time), "d"(date) : "memory");
}

bool platform_refuses_name(const char*) { return false; }

bool platform_slash_starts_path() { return false; }

// DOS has the command tail alone, one console and messages of its own.
uint16_t platform_argument_count() { return 0; }

const char* platform_argument(uint16_t) { return ""; }

void platform_error_output(bool) {}

const char* platform_error_reason() { return nullptr; }

DosResult platform_open_target(const char*) { return DosResult{kDosErrorInvalidFunction, true}; }

char platform_path_separator() { return '\\'; }

void platform_display_name_char(uint8_t c) { dos_display_char(c); }

uint16_t psp_segment() { return dos_psp_segment; }

uint8_t peek_byte(uint16_t segment, uint16_t offset) { return far_peek(segment, offset); }

uint16_t peek_word(uint16_t segment, uint16_t offset) {
  return static_cast<uint16_t>(far_peek(segment, offset) |
                               far_peek(segment, static_cast<uint16_t>(offset + 1)) << 8);
}

// ---- Installers -----------------------------------------------------------

// ES = the block.
void dos_free(uint16_t segment) {
  uint16_t ax = 0x4900;
  asm volatile("pushw %%es\n\tmovw %w[s], %%es\n\tint $0x21\n\tpopw %%es"
               : "+a"(ax)
               : [s] "r"(segment)
               : "memory");
}

// DOS has no signals; the code a shell gives a process that one ended.
void platform_end_by_signal(uint8_t signal) { dos_exit(static_cast<uint8_t>(128 + signal)); }

// The other three are written in 16-bit assembly (installer.S), where they
// take a third of the room: the DOS error code with bit 16 set on failure,
// else the value.
extern "C" {
uint32_t dos_run_program(const char* root, const char* program, const char* arguments, uint32_t count,
                         uint32_t extra);
uint32_t dos_make_temp_directory(char* path, uint32_t size);
uint32_t dos_remove_tree(const char* path);
}

namespace {

DosResult result_of(uint32_t r) { return DosResult{static_cast<uint16_t>(r), (r >> 16) != 0}; }

}  // namespace

// 4Bh with AL = 0, then 4Dh (with 19h, 0Eh, 47h and 3Bh to run it in the
// root, 29h for its FCBs). A .BAT runs through COMSPEC (else
// C:\COMMAND.COM) with " /C NAME.BAT" in front of the arguments. The tail
// is the stored arguments and then the rest of the stub's own tail, each
// behind a blank; over 126 characters it fails with 87 (invalid
// parameter). A name that is no .COM, .EXE or .BAT fails with 11 (invalid
// format), as COMMAND.COM runs nothing else. `own_path` is not passed on:
// DOS has no such convention. AH of 4Dh (ended by Ctrl-C or a critical
// error) is not looked at.
DosResult platform_run_program(const char* root, const char* program, const char* arguments, uint16_t count,
                               uint16_t extra, FarText) {
  return result_of(dos_run_program(root, program, arguments, count, extra));
}

// 39h (with 2Ch for the name's digits, 19h and 47h for the current
// directory): SFXnnnnn under TEMP or TMP, else in the current directory, as
// a path from the drive's root. DOS has no owners and no modes, and the
// stub no Ctrl-C handler: an interrupt leaves the directory behind.
DosResult platform_make_temp_directory(char* path, uint16_t size, bool) {
  return result_of(dos_make_temp_directory(path, size));
}

// 4Eh, 4Fh, 43h, 41h and 3Ah, with the DTA set (1Ah) and put back (2Fh).
DosResult platform_remove_tree(const char* path) { return result_of(dos_remove_tree(path)); }
