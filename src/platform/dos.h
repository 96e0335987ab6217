// The DOS services the stub relies on: one plain function per service of the
// DOS function interrupt (INT 21h), plus the program segment prefix and the
// environment block. The core reaches the system only through this header.
//
// Implementations: host/ maps the services to POSIX for the real program;
// win32/ to the Win32 API for the Windows program; fake/ is an in-memory DOS
// for the tests; dos/ calls INT 21h in the 16-bit DOS build (SFX_DOS).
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
  kDosErrorGeneral = 31,      // a failure with no code of its own: "Disk Error"
  kDosErrorFileExists = 80,   // 5Bh: the name is taken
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

// 08h: reads one key without echo; the key's code 0..255, or
// kKeyEndOfInput when the input has ended.
int16_t dos_read_key();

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

// 39h: makes a directory. Fails with 5 (access denied) when the name exists
// (a POSIX host says 80, file exists) and with 3 when the directory above it
// does not.
DosResult dos_make_directory(const char* path);

// 3Ch: creates (or truncates) a file with normal attributes; a handle.
DosResult dos_create_file(const char* path);

// 5Bh (DOS 3.0 and later): creates a new file with normal attributes; a
// handle. Fails with 80 (file exists) when anything already has that name (a
// file, a directory, a link, a device node); never opens or truncates it.
// DOS 2 has no such call and fails it with 1 (invalid function).
DosResult dos_create_new_file(const char* path);

// 56h: renames `from` to `to` in the same directory. DOS refuses a `to` that
// exists (5, access denied). Where the system can put a file in place of an
// existing name in one step (POSIX rename, MoveFileEx), it does so: the name
// `to` is replaced, never what a link of that name points at. A directory
// `to` is never replaced.
DosResult dos_rename_file(const char* from, const char* to);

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

// A position in a file and a signed distance to move by. DOS's file pointer
// is 32 bits (CX:DX in, DX:AX out); the host and Windows keep 64 bits, so a
// file there may be of any size.
#ifdef SFX_DOS
using FilePos = uint32_t;
using FileDistance = int32_t;
#else
using FilePos = uint64_t;
using FileDistance = int64_t;
#endif

// 42h: moves the file pointer to a position from the start (`offset` read
// as unsigned) or by a signed distance from the current position; the new
// position (DX:AX).
FilePos dos_seek(uint16_t handle, uint8_t origin, FileDistance offset);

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

// 4Eh with CX = attributes: true when a file matches `path`. The DTA gets
// the match; the core reads only its attribute byte. With the directory bit
// in `attributes`, directories match too. On a host, anything that has the
// name counts (a link, dangling or not, a FIFO, a socket, a device node).
bool dos_find_first(const char* path, uint16_t attributes);

// The DTA after a find-first: the attribute byte of the match.
constexpr uint16_t kDtaAttributeOffset = 0x15;
enum : uint8_t {
  kAttributeReadOnly = 0x01,
  kAttributeHidden = 0x02,
  kAttributeSystem = 0x04,
  kAttributeDirectory = 0x10,
};

// 57h with AL = 1: sets a file's DOS date and time. The result is not used.
void dos_set_file_date_time(uint16_t handle, uint16_t time, uint16_t date);

// What a platform adds to DOS's rules (no DOS function behind these).
//
// True when an 8.3 entry name is not safe to create on this system although
// DOS would take it: on POSIX a name that begins with a dot or has leading or
// trailing blanks; on Windows device names and names ending in a dot or a
// blank. DOS itself refuses nothing more.
bool platform_refuses_name(const char* name);
// True where a command-line token that begins with a slash may be an
// absolute path (POSIX), so that only the program's own switches are read
// as switches. On DOS and Windows a slash always starts a switch.
bool platform_slash_starts_path();
// Where the system hands a program its command line as whole arguments
// (POSIX argv, Windows' reading of its command line), the program follows
// the conventions of that system's other tools rather than DOS's: each
// argument is one token whatever it holds, failures go to standard error,
// the question shows every key it takes. DOS has only the command tail.
#ifdef SFX_DOS
constexpr bool platform_has_arguments() { return false; }
#else
bool platform_has_arguments();
#endif
// The number of arguments behind the program's name (0 on DOS).
uint16_t platform_argument_count();
// Argument `index` as NUL-terminated text (file names in code page 437 on
// Windows); 0 is the name the program was run under. "" on DOS.
const char* platform_argument(uint16_t index);

// The console output that follows, up to the next call, is a failure or a
// warning (`errors` set) or ordinary output. Where the system keeps the two
// apart (standard error beside standard output) they go to their own
// streams; DOS has one console and nothing changes.
void platform_error_output(bool errors);

// The system's own words for why the file service that failed last failed
// ("Permission denied"), or nullptr where the system has none to add (DOS,
// whose messages are the program's own).
const char* platform_error_reason();

// Opens the target directory once, as typed (a link in the typed path is
// followed), and makes it the base of every relative path that the file
// services get from then on (make directory, create, rename, delete, find
// first): such paths are resolved from that handle, never through a link,
// so nothing that changes during the run redirects them. "" is the current
// directory. Fails like 3Dh (3: not found or not a directory, 5: access
// denied); DOS has no handle for a directory and fails with 1 (invalid
// function): there the core puts the directory in front of every name.
DosResult platform_open_target(const char* path);

// The separator that messages put between a directory and a name: a
// backslash on DOS and Windows, a slash on POSIX.
char platform_path_separator();

// Shows one byte of an entry name in the listing, a byte from 20h to 7Eh or
// from 80h up: DOS shows the byte itself; a POSIX host and Windows show its
// code page 437 character, as UTF-8 where the output is not a terminal or a
// console (on one, as dos_display_char shows it).
void platform_display_name_char(uint8_t c);

// Stored and expanded data in large pieces: on a POSIX host (and in the
// fake DOS of the tests). The DOS build has none and takes all data
// through its buffers; so does the Windows program (SFX_NO_PIECES), which
// leaves these paths out.
#if !defined(SFX_DOS) && !defined(SFX_NO_PIECES)
#define SFX_PIECES 1
#endif

#if defined(SFX_PIECES)
// Stored and expanded data in whole pieces (no DOS function).
//
// Where the system's file cache works in pages larger than the stub's
// buffers, writes that begin and end between its pages cost far more than
// the bytes. A platform that knows this lends the decode loop a buffer, in
// which it gathers an entry's data (stored data read there, expanded data
// written there by the steps) and writes them in pieces of kOutputPiece
// bytes at file offsets that are multiples of it, instead of a buffer's
// worth at a time. One that does not lends none, and the loop reads and
// writes through its own buffers.

// The pieces, and the buffer: one piece and room past its end for one
// decode step (4096 bytes).
constexpr uint32_t kOutputPiece = 0x20000;
constexpr uint32_t kPieceBuffer = kOutputPiece + 0x1000;

// The lent buffer, kPieceBuffer bytes, or nullptr where the platform lends
// none.
FarOut platform_piece_buffer();

struct PieceWrite {
  uint32_t written;  // bytes written: fewer when the disk is full or a write failed
  uint16_t error;    // DOS's error code of the write that failed; 0 for none, or a full disk
};

// Writes `count` bytes at the current position of `to`, in as many writes
// as it takes, and moves the position on by the bytes written.
PieceWrite platform_write_piece(uint16_t to, FarIn bytes, uint32_t count);
#endif

// ---- Installers ----------------------------------------------------------
//
// The program an archive's run record names, run after an extraction in
// which everything succeeded, and the temporary directory such an
// extraction may go into.

// 49h: frees a block of dos_allocate (the work areas, before a program is
// run). The result is not used.
void dos_free(uint16_t segment);

// 4Bh with AL = 0, then 4Dh: runs `program` and waits for it. `program` is
// a path from the extraction root `root` (the target as the core uses it:
// "" for the current directory; where platform_open_target holds the
// target's handle, the platform runs from that handle and `root` only
// names it), components separated by '/', or on DOS an 8.3 name. The
// program's working directory is the root. Its arguments: the `count`
// stored arguments in `arguments` (each NUL-terminated, one after another),
// then the program's own arguments from `extra`: on the host and Windows
// the index of the first platform_argument to pass on (0, or one above
// platform_argument_count: none); on DOS the offset in the PSP of the
// first byte of the command tail behind a "--" token (0: none), up to its
// carriage return.
//
// The host runs it directly (execve, no shell: a script by its #! line)
// with SFX_ARCHIVE (`own_path` made absolute) and SFX_ROOT (the root,
// absolute) added to the environment; Windows with CreateProcessW (a .cmd
// or .bat through cmd.exe /c), the same two variables added; DOS with EXEC
// (a .BAT through COMSPEC /C). While it runs, the interrupt keys and the
// signals that end the stub go to the program first: the stub waits for
// it. On success `value` is the program's exit code (0..255), or
// kRunEndedBySignal + the signal's number where a signal ended it (POSIX);
// on failure `failed` is set and `value` is DOS's error code (2 not found,
// 5 access denied, 8 not enough memory, 11 not a program).
constexpr uint16_t kRunEndedBySignal = 0x100;
DosResult platform_run_program(const char* root, const char* program, const char* arguments, uint16_t count,
                               uint16_t extra, FarText own_path);

// Ends the process as the signal `signal` ends it (after a program that
// platform_run_program ran was ended so). Only a POSIX host returns
// kRunEndedBySignal; elsewhere this exits with 128 + `signal`.
[[noreturn]] void platform_end_by_signal(uint8_t signal);

// Makes a new, empty, private directory for an extraction that is removed
// afterwards (POSIX: mkdtemp under TMPDIR or /tmp, mode 0700; Windows:
// under GetTempPathW; DOS: a fresh name under TEMP or the current
// directory) and writes its path, absolute where the system has such
// paths, into `path` (`size` bytes, NUL-terminated). With
// `removed_on_interrupt` set, an interrupt or a signal that ends the stub
// before platform_remove_tree removes the whole directory with the file
// being written. Fails with DOS's error code.
DosResult platform_make_temp_directory(char* path, uint16_t size, bool removed_on_interrupt);

// Removes the directory `path` (as platform_make_temp_directory made it)
// and everything below it. A link is removed, never followed: nothing
// outside the tree is touched. Directories in the tree that the program
// made read-only are made writable to empty them. Fails with DOS's error
// code of the first thing that could not be removed; removes all it can.
DosResult platform_remove_tree(const char* path);

// The program segment prefix and conventional memory.
uint16_t psp_segment();
uint8_t peek_byte(uint16_t segment, uint16_t offset);
uint16_t peek_word(uint16_t segment, uint16_t offset);

#ifndef SFX_DOS
// ---- Trees --------------------------------------------------------------
//
// The services that restore a tree from item records (extract/tree.cpp).
// The DOS build has none of them: it skips item records and extracts flat.
// No DOS function stands behind these; they are the platform's own.
//
// A tree path is an item's path as checked by item_path_is_safe: UTF-8
// bytes (any byte but '/' and NUL reaches the system as it is),
// components separated by '/', NUL-terminated. It is resolved from the
// target directory of platform_open_target one component at a time, never
// through a link: POSIX opens each directory with O_NOFOLLOW from the one
// above it; Windows refuses a component that is a reparse point (a
// junction or a link) and a name it cannot hold.

// What a tree path names (platform_tree_find).
enum : uint8_t { kTreeNothing = 0, kTreeFile = 1, kTreeDirectory = 2, kTreeLink = 3 };

// Failures of the tree services beyond DOS's codes (the core reads the low
// byte of a code, so they stay below 100h).
enum : uint16_t {
  kTreeErrorThroughLink = 0xE1,  // a directory on the way is a link (a reparse point)
  kTreeErrorNotDirectory = 0xE2, // a component on the way is no directory
  kTreeErrorBadName = 0xE3,      // a component the system cannot hold (Windows)
};

// What `path` names itself (a link is not followed): one of kTree* as the
// value. Fails with 3 when a directory on the way is missing and with the
// codes above.
DosResult platform_tree_find(const char* path);

// Makes the directory `path`, whose parent exists; mode 0777 less the
// umask. Fails with 80 when the name exists, 3 when the parent is missing.
DosResult platform_tree_make_directory(const char* path);

// Creates the new file `path` exclusively (nothing that exists is opened,
// a link included); a handle. Removed if a signal ends the process before
// platform_tree_rename or platform_tree_delete take it.
DosResult platform_tree_create_new(const char* path);

// Puts the file `from` in place of `to`, both in one directory, in one step:
// the name `to` is replaced (never what a link of that name points at); a
// directory `to` is refused (5).
DosResult platform_tree_rename(const char* from, const char* to);

// Removes the file (or link) `path`. The result is not used.
void platform_tree_delete(const char* path);

// Makes the symbolic link `path` with the target bytes `target`. Fails with
// 1 (invalid function) where links are not made (Windows).
DosResult platform_tree_make_link(const char* path, const char* target);

// Sets the permission bits `mode & 0777 & ~umask` (never set-user-ID,
// set-group-ID or sticky) of the open file `handle`, or, with
// kInvalidTreeHandle, of the directory `path`. Nothing where the system has
// no such bits (Windows).
constexpr uint16_t kInvalidTreeHandle = 0xFFFF;
DosResult platform_tree_set_mode(uint16_t handle, const char* path, uint32_t mode);

// Sets the modification time (Unix seconds and nanoseconds; 100 ns steps on
// Windows) of the open file `handle`, or, with kInvalidTreeHandle, of
// `path` itself (a directory, or a link, which is not followed). The access
// time is set to the same.
DosResult platform_tree_set_time(uint16_t handle, const char* path, int64_t seconds, uint32_t nanoseconds);

// Shows one byte of a tree path (UTF-8) on the console as it is: where
// dos_display_char shows code page 437, the bytes of a UTF-8 sequence go out
// together. The core has already replaced control characters.
void platform_display_path_byte(uint8_t c);
#endif
