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

extern "C" {
// The stack pointer across EXEC, which on DOS 2 and 3 returns with every
// register but CS:IP changed; addressed through CS, the one that holds.
uint32_t dos_exec_stack;
}

namespace {

constexpr uint16_t kPspEnvironment = 0x2C;
constexpr uint16_t kPspCommandTail = 0x81;
constexpr uint16_t kCommandTailEnd = 0x100;
constexpr uint16_t kEnvironmentLimit = 0x8000;
constexpr uint8_t kCarriageReturn = 0x0D;

// Paths as DOS takes them: 64 bytes of directories, a drive and a name fit
// with room to spare.
constexpr uint16_t kPathSize = 128;

// A DOS error code, 0 for none.
using DosError = uint16_t;
// 87 (57h), "invalid parameter": the command tail would be longer than
// DOS's 126 characters.
constexpr DosError kDosErrorInvalidParameter = 87;

DosResult result_of(DosError e) { return DosResult{e, e != 0}; }

// Copies the text `from` with its NUL to `to`; the end of the copy (its NUL).
char* copy_text(char* to, const char* from) {
  while ((*to = *from++) != 0) ++to;
  return to;
}

uint16_t text_length(const char* s) {
  const char* p = s;
  while (*p != 0) ++p;
  return static_cast<uint16_t>(p - s);
}

// A call on the path at DS:DX with AX and CX: 39h, 3Ah, 3Bh, 41h, 43h,
// 4Eh.
DosError path_call(uint16_t ax, const char* path, uint16_t cx = 0) {
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "c"(cx), "d"(near_offset(path)) : "memory");
  return failed ? ax : 0;
}

// The value of the variable `name` ("NAME=") in the environment block
// (PSP:2Ch, strings "NAME=value" closed by an empty one) copied into `out`
// (kPathSize bytes); false when the variable is not there or too long.
bool environment_value(const char* name, char* out) {
  const uint16_t env = peek_word(dos_psp_segment, kPspEnvironment);
  uint16_t at = 0;
  while (env != 0 && at < kEnvironmentLimit && far_peek(env, at) != 0) {
    const char* n = name;
    while (*n != 0 && far_peek(env, at) == static_cast<uint8_t>(*n)) ++n, ++at;
    if (*n == 0) {
      for (uint16_t i = 0; i < kPathSize; ++i, ++at)
        if ((out[i] = static_cast<char>(far_peek(env, at))) == 0) return true;
      return false;
    }
    while (at < kEnvironmentLimit && far_peek(env, at++) != 0) {
    }
  }
  return false;
}

// 19h: the current drive, 0 for A.
uint8_t current_drive() {
  uint16_t ax = 0x1900;
  asm volatile("int $0x21" : "+a"(ax) : : "memory");
  return static_cast<uint8_t>(ax);
}

// 0Eh: makes `drive` (0 for A) the current drive. DOS passes over a drive
// that does not exist.
void select_drive(uint8_t drive) {
  uint16_t ax = 0x0E00;
  asm volatile("int $0x21" : "+a"(ax) : "d"(static_cast<uint16_t>(drive)) : "memory");
}

// 47h: the current directory of `drive` (0 for A) as "X:\\DIR\\SUB" into
// `out` (3 + 64 bytes); DOS writes the part behind the root's backslash.
DosError drive_directory(uint8_t drive, char* out) {
  out[0] = static_cast<char>('A' + drive);
  out[1] = ':';
  out[2] = '\\';
  uint16_t ax = 0x4700;
  bool failed;
  asm volatile("int $0x21"
               : "+a"(ax), "=@ccc"(failed)
               : "d"(static_cast<uint16_t>(drive + 1)), "S"(near_offset(out + 3))
               : "memory");
  return failed ? ax : 0;
}

// Where a program runs: the extraction root becomes the current directory
// of its drive, and that drive the current drive. DOS keeps one current
// directory per drive for the whole system, so both are put back after the
// program has ended.
struct Place {
  uint8_t drive;           // the current drive before
  char directory[3 + 64];  // "X:\\..." of the root's drive before; "" when it was not changed
};

DosError enter_root(const char* root, Place& place) {
  place.drive = current_drive();
  place.directory[0] = 0;
  const uint16_t n = text_length(root);
  if (n >= kPathSize) return kDosErrorPathNotFound;
  uint8_t drive = place.drive;
  const char* directory = root;
  if (n >= 2 && root[1] == ':') {
    drive = static_cast<uint8_t>((root[0] | 0x20) - 'a');
    directory += 2;
  }
  // "OUT\\" is changed to as "OUT"; a root directory ("\\", "C:\\") keeps
  // its backslash.
  char path[kPathSize];
  char* end = copy_text(path, root);
  if (end - path > directory - root + 1 && end[-1] == '\\') end[-1] = 0;
  if (*directory != 0) {
    DosError e = drive_directory(drive, place.directory);
    if (e == 0) e = path_call(0x3B00, path);
    if (e != 0) {
      place.directory[0] = 0;
      return e;
    }
  }
  select_drive(drive);
  return current_drive() == drive ? 0 : kDosErrorInvalidDrive;
}

void leave_root(const Place& place) {
  if (place.directory[0] != 0) path_call(0x3B00, place.directory);
  select_drive(place.drive);
}

// The command tail of a program: a length byte, at most 126 characters and
// a carriage return; `length` above 126 when they do not fit.
constexpr uint8_t kTailLimit = 126;
struct CommandTail {
  uint8_t text[kTailLimit + 2];
  uint16_t length;
};

[[gnu::noinline]] void add_to_tail(CommandTail& tail, char c) {
  if (tail.length < kTailLimit) tail.text[1 + tail.length] = static_cast<uint8_t>(c);
  if (tail.length <= kTailLimit) ++tail.length;
}

void add_to_tail(CommandTail& tail, const char* s) {
  while (*s != 0) add_to_tail(tail, *s++);
}

// The parameter block of EXEC (4B00h).
struct ExecParameters {
  uint16_t environment;  // 0: a copy of the stub's own
  uint16_t tail_offset;
  uint16_t tail_segment;
  uint16_t fcb1_offset;  // copied to the new PSP at 5Ch
  uint16_t fcb1_segment;
  uint16_t fcb2_offset;  // and at 6Ch
  uint16_t fcb2_segment;
};
static_assert(sizeof(ExecParameters) == 14, "the EXEC parameter block is 14 bytes");

// The two FCBs that COMMAND.COM fills from a program's first two
// arguments. Zero from the start (.bss); 29h fills their first 12 bytes.
uint8_t exec_fcbs[2][16];

// 29h with AL = 1: parses a file name at DS:SI into the FCB at ES:DI,
// leading separators skipped; the offset behind the name.
uint16_t parse_file_name(uint16_t at, uint8_t* fcb) {
  uint16_t ax = 0x2901;
  uint32_t si = at;
  uint32_t di = near_offset(fcb);
  asm volatile("int $0x21" : "+a"(ax), "+S"(si), "+D"(di) : : "memory");
  return static_cast<uint16_t>(si);
}

// 4B00h: loads and runs `path` with the parameter block `block` and waits
// for it to end. DOS 2 and 3 return with every register but CS:IP changed:
// the stack pointer is kept in the code segment, and SS, DS and ES (which
// all equal CS here) are loaded again from CS.
DosError exec(const char* path, const ExecParameters* block) {
  uint16_t ax = 0x4B00;
  uint32_t bx = near_offset(block);
  uint32_t dx = near_offset(path);
  bool failed;
  asm volatile(
      "pushl %%ebp\n\t"
      "movl %%esp, %%cs:dos_exec_stack\n\t"
      "int $0x21\n\t"
      "movw %%cs, %%bp\n\t"
      "movw %%bp, %%ss\n\t"
      "movl %%cs:dos_exec_stack, %%esp\n\t"
      "movw %%bp, %%ds\n\t"
      "movw %%bp, %%es\n\t"
      "popl %%ebp\n\t"
      "cld"
      : "+a"(ax), "+b"(bx), "+d"(dx), "=@ccc"(failed)
      :
      : "ecx", "esi", "edi", "memory");
  return failed ? ax : 0;
}

// 4Dh: how the program that EXEC ran ended: AL its exit code, AH 0 for an
// ordinary end, 1 for Ctrl-C, 2 for a critical error, 3 for staying
// resident.
uint16_t child_return_code() {
  uint16_t ax = 0x4D00;
  asm volatile("int $0x21" : "+a"(ax) : : "memory");
  return ax;
}

bool is_batch_file(const char* end) {
  return (end[-4] == '.' && (end[-3] | 0x20) == 'b' && (end[-2] | 0x20) == 'a' && (end[-1] | 0x20) == 't');
}

}  // namespace

// The program runs in the root with its stored arguments and then the bytes
// of the stub's own command tail behind "--", each stored argument behind a
// blank, as COMMAND.COM passes what follows a program's name. A .BAT runs
// through the command interpreter (COMSPEC, or C:\COMMAND.COM where the
// environment names none) with the tail " /C NAME.BAT ARGS". `own_path` is
// not passed on: DOS has no such convention.
DosResult platform_run_program(const char* root, const char* program, const char* arguments, uint16_t count,
                               uint16_t extra, FarText) {
  // Room for "X.BAT" in front of the name, so that a short one reads as no
  // .BAT.
  char path[5 + kPathSize];
  char* const name = path + 5;
  path[0] = 0;
  if (text_length(program) >= kPathSize) return result_of(kDosErrorPathNotFound);
  char* const end = copy_text(name, program);
  for (char* p = name; p != end; ++p)
    if (*p == '/') *p = '\\';

  CommandTail tail;
  tail.length = 0;
  const char* run = name;
  char shell[kPathSize];
  if (is_batch_file(end)) {
    if (!environment_value("COMSPEC=", shell)) copy_text(shell, "C:\\COMMAND.COM");
    run = shell;
    add_to_tail(tail, " /C ");
    add_to_tail(tail, name);
  }
  for (; count != 0; --count) {
    add_to_tail(tail, ' ');
    add_to_tail(tail, arguments);
    arguments += text_length(arguments) + 1;
  }
  for (uint16_t at = extra; extra != 0 && at < kCommandTailEnd - kPspCommandTail; ++at) {
    const uint8_t c = far_peek(dos_psp_segment, static_cast<uint16_t>(kPspCommandTail + at));
    if (c == kCarriageReturn) break;
    add_to_tail(tail, static_cast<char>(c));
  }
  if (tail.length > kTailLimit) return result_of(kDosErrorInvalidParameter);
  tail.text[0] = static_cast<uint8_t>(tail.length);
  tail.text[1 + tail.length] = kCarriageReturn;

  parse_file_name(parse_file_name(near_offset(tail.text + 1), exec_fcbs[0]), exec_fcbs[1]);
  const uint16_t ds = data_segment();
  const ExecParameters block = {0, near_offset(tail.text), ds, near_offset(exec_fcbs[0]), ds,
                                near_offset(exec_fcbs[1]), ds};

  Place place;
  DosError e = enter_root(root, place);
  if (e == 0) e = exec(run, &block);
  leave_root(place);
  if (e != 0) return result_of(e);
  return DosResult{static_cast<uint16_t>(child_return_code() & 0xFF), false};
}

namespace {

// 2Ch: the time of day in hundredths of a second from the full hour (CL
// minutes, DH seconds, DL hundredths).
uint32_t hundredths_of_the_hour() {
  uint16_t ax = 0x2C00;
  uint16_t cx;
  uint16_t dx;
  asm volatile("int $0x21" : "+a"(ax), "=c"(cx), "=d"(dx) : : "memory");
  return ((cx & 0xFF) * 60u + (dx >> 8)) * 100u + (dx & 0xFF);
}

constexpr uint16_t kTempNameTries = 32;

}  // namespace

// The directory SFXnnnnn, its five digits from the clock, under TEMP (or
// TMP) or else the current directory, as a path from the root of its drive
// ("C:\\TEMP\\SFX01234"). 39h fails with 5 when the name exists: the next
// number is tried, a bounded number of times. DOS has no owners and no
// modes, and the stub no Ctrl-C handler: an interrupt leaves the directory.
DosResult platform_make_temp_directory(char* path, uint16_t size, bool) {
  char base[kPathSize];
  if (!environment_value("TEMP=", base) && !environment_value("TMP=", base) &&
      drive_directory(current_drive(), base) != 0)
    base[0] = 0;
  char* end = base + text_length(base);
  if (end != base && end[-1] != '\\' && end[-1] != ':') *end++ = '\\';
  end = copy_text(end, "SFX00000");
  if (end - base >= size) return result_of(kDosErrorPathNotFound);
  uint32_t number = hundredths_of_the_hour();
  DosError e = 0;
  for (uint16_t tries = 0; tries < kTempNameTries; ++tries, ++number) {
    uint32_t digits = number;
    for (char* p = end - 1; p != end - 6; --p, digits /= 10) *p = static_cast<char>('0' + digits % 10);
    e = path_call(0x3900, base);
    if (e != kDosErrorAccessDenied) break;
  }
  copy_text(path, base);
  return result_of(e);
}

namespace {

// DTA of a find-first: the attribute byte and the name (ASCIIZ, 13 bytes).
constexpr uint16_t kDtaSize = 43;
constexpr uint16_t kDtaNameOffset = 0x1E;
constexpr uint16_t kTreeSearchAttributes = kAttributeHidden | kAttributeSystem | kAttributeDirectory;
// Each level adds a backslash and a name of one byte or more.
constexpr uint16_t kTreeDepth = kPathSize / 2;

// 4Fh on the DTA set: true when a name matched.
bool find_next() {
  uint16_t ax = 0x4F00;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : : "memory");
  return !failed;
}

}  // namespace

// The tree is emptied with one DTA and no recursion: each directory is
// searched from its start again after every removal, passing over the
// entries that could not be removed (their count per level), so what is
// left of a directory is always those entries. Every entry loses its
// attributes first (43h: read-only, hidden, system), then a file is deleted
// (41h), a directory entered, and an emptied directory removed (3Ah).
DosResult platform_remove_tree(const char* top) {
  char path[kPathSize];
  if (text_length(top) >= kPathSize) return result_of(kDosErrorPathNotFound);
  char* end = copy_text(path, top);
  if (end - path > 1 && end[-1] == '\\' && end[-2] != ':') *--end = 0;

  uint8_t dta[kDtaSize];
  uint16_t passed_over[kTreeDepth];
  const DtaAddress saved_dta = dos_get_dta();
  dos_set_dta(near_bytes(dta));
  const char* const name = reinterpret_cast<const char*>(dta + kDtaNameOffset);
  DosError first = 0;
  uint16_t depth = 0;
  passed_over[0] = 0;
  for (;;) {
    DosError e = kDosErrorPathNotFound;
    if (end + 5 <= path + kPathSize) {
      copy_text(end, "\\*.*");
      e = path_call(0x4E00, path, kTreeSearchAttributes);
      for (uint16_t left = passed_over[depth]; e == 0; e = find_next() ? 0 : 1) {
        if (name[0] == '.') continue;  // "." and ".."
        if (left == 0) break;
        --left;
      }
    }
    *end = 0;
    if (e == 0) {
      // The next entry.
      if (end + 1 + text_length(name) < path + kPathSize) {
        *end = '\\';
        char* const below = copy_text(end + 1, name);
        path_call(0x4301, path);
        if ((dta[kDtaAttributeOffset] & kAttributeDirectory) != 0 && depth + 1 < kTreeDepth) {
          end = below;
          passed_over[++depth] = 0;
          continue;
        }
        e = path_call(0x4100, path);
        *end = 0;
      } else {
        e = kDosErrorPathNotFound;
      }
      if (e != 0) ++passed_over[depth];
    } else {
      // All that is left in the directory could not be removed.
      e = path_call(0x3A00, path);
      if (depth == 0) {
        if (first == 0) first = e;
        break;
      }
      while (*--end != '\\') {
      }
      *end = 0;
      if (e != 0) ++passed_over[--depth];
      else --depth;
    }
    if (first == 0) first = e;
  }
  dos_set_dta(saved_dta);
  return result_of(first);
}
