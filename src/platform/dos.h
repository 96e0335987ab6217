// The DOS services the stub relies on: one plain function per service of the
// DOS function interrupt (INT 21h), plus the program segment prefix and the
// environment block. The core reaches the system only through this header.
//
// Implementations: host/ maps the services to POSIX for the real program;
// fake/ is an in-memory DOS for the tests; dos/ calls INT 21h in the 16-bit
// DOS build (SFX_DOS).
#pragma once

#include <cstdint>

#include "platform/far_area.h"

// Outcome of a call that reports failure through the carry flag: on success
// `value` is AX (a handle, a byte count, a segment); on failure `failed` is
// set and `value` is DOS's error code.
struct DosResult {
  uint16_t value;
  bool failed;
};

// DOS error codes the core names.
enum : uint16_t {
  kDosErrorInvalidFunction = 1,
  kDosErrorFileNotFound = 2,
  kDosErrorPathNotFound = 3,
  kDosErrorTooManyOpenFiles = 4,
  kDosErrorAccessDenied = 5,
  kDosErrorInvalidDrive = 15,
  kDosErrorReadFault = 100,   // "Disk read error"
  kDosErrorWriteFault = 101,  // a short write: "Disk full or write error"
};

// Seek origins of 42h.
enum : uint8_t { kSeekFromStart = 0, kSeekFromCurrent = 1 };

// Returned by dos_read_key_echo when standard input has ended and no key
// will ever come.
constexpr int16_t kKeyEndOfInput = -1;

// 01h: reads one key and echoes it; the key's code 0..255, or
// kKeyEndOfInput when the input has ended.
int16_t dos_read_key_echo();

// 02h: writes one character to standard output.
void dos_display_char(uint8_t c);

// Flushes console output that the platform may hold back (before a key is
// read and at exit on the host; nothing on DOS).
void dos_flush_console();

// 2Fh / 1Ah: the disk transfer area, used by find-first (on DOS a
// segment:offset address).
#ifdef SFX_DOS
using DtaAddress = FarBytes;
#else
using DtaAddress = void*;
#endif
DtaAddress dos_get_dta();             // 2Fh
void dos_set_dta(DtaAddress area);    // 1Ah

// 30h: the major version number (AL).
uint8_t dos_get_version_major();

// 3Ch: creates (or truncates) a file with normal attributes; a handle.
DosResult dos_create_file(const char* path);

// 3Dh with AL = 0: opens a file read-only; a handle.
DosResult dos_open_read_only(FarText path);

// 3Eh: closes a handle. The result is not used.
void dos_close_file(uint16_t handle);

// 3Fh: reads up to `count` bytes; the number read (0 at end of file).
DosResult dos_read_file(uint16_t handle, FarBytes buffer, uint16_t count);

// 40h: writes `count` bytes; the number written.
DosResult dos_write_file(uint16_t handle, FarBytes buffer, uint16_t count);

// 41h: deletes a file. The result is not used.
void dos_delete_file(const char* path);

// 42h: moves the file pointer by a signed 32-bit offset from the start or
// from the current position; the new position (DX:AX).
uint32_t dos_seek(uint16_t handle, uint8_t origin, int32_t offset);

// 48h: allocates `paragraphs` 16-byte paragraphs. On success `segment` is the
// block; on failure `largest` is the largest free block in paragraphs.
struct DosAllocation {
  bool failed;
  uint16_t segment;
  uint16_t largest;
};
DosAllocation dos_allocate(uint16_t paragraphs);

// 4Ah: resizes the block that begins with the program segment prefix. The
// result is not used.
void dos_resize_program_block(uint16_t paragraphs);

// 4Ch: ends the process with an exit code.
[[noreturn]] void dos_exit(uint8_t exit_code);

// 4Eh with CX = attributes: true when a file matches `path` (the DTA gets
// the match; its contents are not used).
bool dos_find_first(const char* path, uint16_t attributes);

// 57h with AL = 1: sets a file's DOS date and time. The result is not used.
void dos_set_file_date_time(uint16_t handle, uint16_t time, uint16_t date);

// The program segment prefix and conventional memory.
uint16_t psp_segment();
uint8_t peek_byte(uint16_t segment, uint16_t offset);
uint16_t peek_word(uint16_t segment, uint16_t offset);
