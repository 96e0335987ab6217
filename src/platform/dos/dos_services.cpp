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

// A call on the path at DS:DX with AX and CX: 39h, 3Ah, 3Bh, 41h, 43h,
// 4Eh.
DosError path_call(uint16_t ax, const char* path, uint16_t cx = 0) {
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "c"(cx), "d"(near_offset(path)) : "memory");
  return failed ? ax : 0;
}

// The value of the variable `name` ("NAME=", `length` bytes) in the
// environment block (PSP:2Ch: strings "NAME=value", closed by an empty
// one) copied into `out` (kPathSize bytes, cut there); false when the
// block has no such variable.
bool environment_value(const char* name, uint16_t length, char* out) {
  const uint16_t env = peek_word(dos_psp_segment, kPspEnvironment);
  if (env == 0) return false;
  // ES = the block: each string compared with `name` (CMPSB), skipped to
  // its NUL (SCASB); at a match the value copied with DS = the block.
  bool found;
  uint32_t si = near_offset(name);
  uint32_t di = near_offset(out);
  uint32_t cx = length;
  asm volatile(
      "pushw %%es\n\t"
      "movw %w[env], %%es\n\t"
      "movw %%si, %%bx\n\t"
      "movw %%cx, %%dx\n\t"
      "pushw %%di\n\t"
      "xorw %%di, %%di\n"
      "1:\n\t"
      "cmpb $0, %%es:(%%di)\n\t"
      "je 3f\n\t"                  // the empty string: not found (ZF clear below)
      "movw %%bx, %%si\n\t"
      "movw %%dx, %%cx\n\t"
      "repe cmpsb\n\t"
      "je 4f\n\t"
      "decw %%di\n\t"
      "xorb %%al, %%al\n\t"
      "movw $0xFFFF, %%cx\n\t"
      "repne scasb\n\t"
      "jmp 1b\n"
      "3:\n\t"
      "popw %%di\n\t"
      "orb $1, %%al\n\t"           // ZF clear: not found
      "jmp 6f\n"
      "4:\n\t"                     // ES:DI the value: copied to DS:DI saved
      "movw %%di, %%si\n\t"
      "popw %%di\n\t"
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "pushw %%ds\n\t"
      "popw %%es\n\t"
      "popw %%ds\n\t"
      "movw %[room], %%cx\n"
      "5:\n\t"
      "lodsb\n\t"
      "stosb\n\t"
      "testb %%al, %%al\n\t"
      "loopnz 5b\n\t"
      "movb $0, %%es:-1(%%di)\n\t"  // cut at the room's end
      "popw %%ds\n\t"
      "xorb %%al, %%al\n"           // ZF set: found
      "6:\n\t"
      "popw %%es"
      : "+S"(si), "+D"(di), "+c"(cx), "=@ccz"(found)
      : [env] "r"(env), [room] "i"(kPathSize)
      : "eax", "ebx", "edx", "memory");
  return found;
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

// The command tail of a program: a length byte, at most 126 characters and
// a carriage return.
constexpr uint8_t kTailLimit = 126;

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

// DTA of a find-first: the attribute byte and the name (ASCIIZ, 13 bytes).
constexpr uint16_t kDtaSize = 43;
constexpr uint16_t kDtaNameOffset = 0x1E;
// Each level of a tree adds a backslash and a name of one byte or more.
constexpr uint16_t kTreeDepth = kPathSize / 2;

// The services' own memory, in .bss (which costs the file nothing): the
// three use it one at a time.
union {
  struct {
    char path[kPathSize];   // the program, from the root
    char root[kPathSize];   // the root as 3Bh takes it
    char shell[kPathSize];  // the command interpreter for a .BAT
    uint8_t tail[1 + kTailLimit + 1 + kPathSize];  // room to find out that it does not fit
    uint8_t fcbs[2][16];    // zero: 29h fills their first 12 bytes
    ExecParameters block;
    uint8_t drive;            // the current drive before
    char directory[3 + 64];   // the root drive's current directory before ("" unchanged)
  } run;
  struct {
    char base[kPathSize];
  } temp;
  struct {
    char path[kPathSize];
    uint8_t dta[kDtaSize];
    uint16_t passed_over[kTreeDepth];
  } tree;
} scratch;

// Where a program runs: the extraction root becomes the current directory
// of its drive, and that drive the current drive. DOS keeps one current
// directory per drive for the whole system, so both are put back after the
// program has ended.
DosError enter_root(const char* root) {
  auto& run = scratch.run;
  run.drive = current_drive();
  run.directory[0] = 0;
  if (root[0] == 0) return 0;
  uint8_t drive = run.drive;
  const char* directory = root;
  if (root[1] == ':') {
    drive = static_cast<uint8_t>((root[0] | 0x20) - 'a');
    directory += 2;
  }
  if (*directory != 0) {
    // "OUT\\" is entered as "OUT"; a root directory ("\\", "C:\\") keeps
    // its backslash.
    char* end = copy_text(run.root, root);
    if (end - run.root > directory - root + 1 && end[-1] == '\\') end[-1] = 0;
    DosError e = drive_directory(drive, run.directory);
    if (e == 0) e = path_call(0x3B00, run.root);
    if (e != 0) {
      run.directory[0] = 0;
      return e;
    }
  }
  select_drive(drive);
  return current_drive() == drive ? 0 : kDosErrorInvalidDrive;
}

void leave_root() {
  auto& run = scratch.run;
  if (run.directory[0] != 0) path_call(0x3B00, run.directory);
  select_drive(run.drive);
}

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

// Appends a blank and the text at `segment`:`from` (up to a NUL or a
// carriage return) to the command tail at `to`; the new end. The tail's
// buffer has room to find out that the tail is too long.
uint8_t* add_to_tail(uint8_t* to, uint16_t segment, uint16_t from) {
  uint8_t* const limit = scratch.run.tail + sizeof scratch.run.tail - 1;
  uint8_t c = ' ';
  do {
    if (to == limit) break;
    *to++ = c;
  } while ((c = far_peek(segment, from++)) != 0 && c != kCarriageReturn);
  return to;
}

uint8_t* add_to_tail(uint8_t* to, const char* text) { return add_to_tail(to, data_segment(), near_offset(text)); }

}  // namespace

// The program runs in the root with its stored arguments and then the rest
// of the stub's own command tail behind "--", each behind a blank, as
// COMMAND.COM passes what follows a program's name. A .BAT runs through the
// command interpreter (COMSPEC, or C:\COMMAND.COM where the environment
// names none) with the tail " /C NAME.BAT ARGS". `own_path` is not passed
// on: DOS has no such convention.
DosResult platform_run_program(const char* root, const char* program, const char* arguments, uint16_t count,
                               uint16_t extra, FarText) {
  auto& run = scratch.run;
  if (strlen(program) >= kPathSize) return result_of(kDosErrorPathNotFound);
  char* const end = copy_text(run.path, program);
  for (char* p = run.path; p != end; ++p)
    if (*p == '/') *p = '\\';

  uint8_t* at = run.tail + 1;
  const char* file = run.path;
  // ".BAT" in any case: the four bytes as one word, lower case.
  uint32_t last;
  memcpy(&last, end - 4, 4);
  if (end - run.path >= 4 && (last | 0x20202020) == 0x7461622E) {
    if (!environment_value("COMSPEC=", 8, run.shell)) copy_text(run.shell, "C:\\COMMAND.COM");
    file = run.shell;
    at = add_to_tail(add_to_tail(at, "/C"), run.path);
  }
  for (; count != 0; --count) {
    at = add_to_tail(at, arguments);
    arguments += strlen(arguments) + 1;
  }
  if (extra != 0) at = add_to_tail(at, dos_psp_segment, extra);
  const uint16_t length = static_cast<uint16_t>(at - run.tail - 1);
  if (length > kTailLimit) return result_of(kDosErrorInvalidParameter);
  run.tail[0] = static_cast<uint8_t>(length);
  *at = kCarriageReturn;

  memset(run.fcbs, 0, sizeof run.fcbs);
  parse_file_name(parse_file_name(near_offset(run.tail + 1), run.fcbs[0]), run.fcbs[1]);
  const uint16_t ds = data_segment();
  run.block = ExecParameters{0, near_offset(run.tail), ds, near_offset(run.fcbs[0]), ds, near_offset(run.fcbs[1]), ds};

  DosError e = enter_root(root);
  if (e == 0) e = exec(file, &run.block);
  leave_root();
  if (e != 0) return result_of(e);
  return DosResult{static_cast<uint8_t>(child_return_code()), false};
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
  char* const base = scratch.temp.base;
  if (!environment_value("TEMP=", 5, base) && !environment_value("TMP=", 4, base) &&
      drive_directory(current_drive(), base) != 0)
    base[0] = 0;
  char* end = base + strlen(base);
  if (end != base && end[-1] != '\\' && end[-1] != ':') *end++ = '\\';
  if (end + 8 >= base + size) return result_of(kDosErrorPathNotFound);
  end = copy_text(end, "SFX00000");
  uint32_t number = hundredths_of_the_hour();
  DosError e;
  uint16_t tries = kTempNameTries;
  do {
    uint32_t digits = number++;
    for (char* p = end - 1; p != end - 6; --p, digits /= 10) *p = static_cast<char>('0' + digits % 10);
    e = path_call(0x3900, base);
  } while (e == kDosErrorAccessDenied && --tries != 0);
  copy_text(path, base);
  return result_of(e);
}

namespace {

constexpr uint16_t kTreeSearchAttributes = kAttributeHidden | kAttributeSystem | kAttributeDirectory;

// 4Fh on the DTA set: 0 when a name matched.
DosError find_next() {
  uint16_t ax = 0x4F00;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : : "memory");
  return failed ? ax : 0;
}

}  // namespace

// The tree is emptied with one DTA and no recursion: each directory is
// searched from its start again after every removal, passing over the
// entries that could not be removed (their count per level), so what is
// left of a directory is always those entries. Every entry loses its
// attributes first (43h: read-only, hidden, system), then a file is deleted
// (41h), a directory entered, and an emptied directory removed (3Ah).
DosResult platform_remove_tree(const char* top) {
  auto& tree = scratch.tree;
  char* const path = tree.path;
  if (strlen(top) >= kPathSize) return result_of(kDosErrorPathNotFound);
  char* end = copy_text(path, top);
  if (end - path > 1 && end[-1] == '\\' && end[-2] != ':') *--end = 0;

  const DtaAddress saved_dta = dos_get_dta();
  dos_set_dta(near_bytes(tree.dta));
  const char* const name = reinterpret_cast<const char*>(tree.dta + kDtaNameOffset);
  DosError first = 0;
  uint16_t depth = 0;
  tree.passed_over[0] = 0;
  for (;;) {
    DosError e = kDosErrorPathNotFound;
    if (end + 5 <= path + kPathSize) {
      copy_text(end, "\\*.*");
      e = path_call(0x4E00, path, kTreeSearchAttributes);
      for (uint16_t left = tree.passed_over[depth]; e == 0; e = find_next()) {
        if (name[0] == '.') continue;  // "." and ".."
        if (left-- == 0) break;
      }
    }
    *end = 0;
    if (e == 0) {
      // The next entry.
      e = kDosErrorPathNotFound;
      if (end + 1 + strlen(name) < path + kPathSize) {
        *end = '\\';
        char* const below = copy_text(end + 1, name);
        path_call(0x4301, path);
        if ((tree.dta[kDtaAttributeOffset] & kAttributeDirectory) != 0 && depth + 1 < kTreeDepth) {
          end = below;
          tree.passed_over[++depth] = 0;
          continue;
        }
        e = path_call(0x4100, path);
        *end = 0;
      }
      if (e != 0) ++tree.passed_over[depth];
    } else {
      // All that is left in the directory could not be removed.
      e = path_call(0x3A00, path);
      if (depth-- == 0) {
        if (first == 0) first = e;
        break;
      }
      while (*--end != '\\') {
      }
      *end = 0;
      if (e != 0) ++tree.passed_over[depth];
    }
    if (first == 0) first = e;
  }
  dos_set_dta(saved_dta);
  return result_of(first);
}
