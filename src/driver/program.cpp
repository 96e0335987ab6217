// Start-up, command line, memory plan and the main loop over the entries.
#include <cstring>

#include "archive/archive_format.h"
#include "driver/console.h"
#include "driver/run_context.h"
#include "extract/extract.h"
#include "methods/decode_step.h"
#include "platform/program_entry.h"

#ifndef SFX_VERSION
#define SFX_VERSION ""
#endif

// The parameter block in the image. Volatile and in writable data, so that
// the compiler neither folds its zeros nor places the tag twice; the tag is
// spelled out here and nowhere else in the program.
volatile TaggedStubParams stub_params = {{'S', 'F', 'X', 'P', 'A', 'R', 'M', 'S'}, {0, 0, {0}}};

RunContext ctx;

namespace {

constexpr uint16_t kPspEnvironment = 0x2C;
constexpr uint16_t kPspCommandTail = 0x81;
constexpr uint16_t kProgramBlockParagraphs = 0x400;
constexpr uint8_t kCarriageReturn = 0x0D;

constexpr uint16_t kLargestRequest = 0xFFFF;
constexpr uint16_t kReserveParagraphs = 375;  // 6000 bytes stay free
constexpr uint16_t kMinBufferParagraphs = 64;
constexpr uint16_t kMaxBufferParagraphs = 4064;  // 65024 bytes

constexpr uint16_t kEnvironmentLimit = 0x8000;

// The longest directory token that fits the target-directory buffer with a
// backslash and the terminator.
constexpr uint16_t kMaxDirectoryToken = kTargetDirSize - 2;

uint8_t directory_too_long;

char fallback_name[14];

}  // namespace

uint16_t decoder_state_size() { return kDecoderStateSize; }

namespace {

void print_usage() {
  print_line("Usage: SFX [/W | /N] [/L | /T] [/Q] [DIRECTORY]");
  print_line("Extracts the attached archive into DIRECTORY (made if missing) or here.");
  print_line("  /W  replace existing files without asking");
  print_line("  /N  never replace existing files");
  print_line("  /L  list the entries; write nothing");
  print_line("  /T  test every entry's CRC; write nothing");
  print_line("  /Q  quiet: show only failures and questions");
  print_line("At \"Overwrite it?\" Y is yes, N no, A yes to this and every later file.");
  print_line("Exit code: 0 all well, 1 an entry not extracted or damaged,");
  print_line("2 not enough memory, 7 the run could not go on.");
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Makes the target directory and the directories above it that are missing
// (39h one level at a time; a level that exists fails with 5 or 80, which is
// fine). A directory right under the root of a POSIX host is never made:
// such a token is more likely a mistyped switch (/Wx), and its entries then
// fail one by one. One line when something was made; one line and exit code
// 7 when the directory cannot be made.
bool make_target_directory(const char* target_dir) {
  char path[kTargetDirSize];
  uint16_t length = 0;
  while (target_dir[length] != 0) ++length;
  const bool host_root = platform_slash_starts_path() && target_dir[0] == '/';
  bool made = false;
  uint16_t separators = 0;
  for (uint16_t i = 0; i < length; ++i) {
    path[i] = target_dir[i];
    if (!is_separator(target_dir[i])) continue;
    ++separators;
    if (i == 0 || path[i - 1] == ':' || is_separator(path[i - 1])) continue;
    if (host_root && separators == 2) continue;
    path[i] = 0;
    const DosResult r = dos_make_directory(path);
    // Below a missing directory under the host's root: nothing is made.
    if (r.failed && host_root && (r.value == kDosErrorPathNotFound || r.value == kDosErrorFileNotFound))
      return true;
    if (r.failed && r.value != kDosErrorAccessDenied && r.value != kDosErrorFileExists) {
      print_string("Could not make directory ");
      print_line(path);
      ctx.exit_code = kExitDosError;
      return false;
    }
    made = made || !r.failed;
    path[i] = target_dir[i];
  }
  if (made) {
    path[length - 1] = 0;
    print_string("Created directory ");
    print_line(path);
  }
  return true;
}

}  // namespace

// A switch: the letter behind the slash, in either case.
bool is_switch_letter(uint8_t c) {
  c = static_cast<uint8_t>(c | 0x20);
  return c == 'w' || c == 'n' || c == 'l' || c == 't' || c == 'q' || c == '?';
}

void set_switch(uint8_t c) {
  switch (c | 0x20) {
    case 'w': ctx.overwrite_all = 1; break;
    case 'n': ctx.never_overwrite = 1; break;
    case 'l': ctx.list_only = 1; break;
    case 't': ctx.test_only = 1; break;
    case 'q': ctx.quiet_run = 1; break;
    case '?': ctx.show_help = 1; break;
    default: break;
  }
}

// Whether the token at `pos` is exactly `text`.
bool token_is(uint16_t psp, uint16_t pos, const char* text) {
  for (; *text != 0; ++text, ++pos)
    if (peek_byte(psp, pos) != static_cast<uint8_t>(*text)) return false;
  return peek_byte(psp, pos) <= 0x20;
}

// "-h", "--help" and "--version", where users expect them; the length of
// such a token, or 0.
uint16_t long_option(uint16_t psp, uint16_t pos) {
  if (token_is(psp, pos, "-h")) {
    ctx.show_help = 1;
    return 2;
  }
  if (token_is(psp, pos, "--help")) {
    ctx.show_help = 1;
    return 6;
  }
  if (token_is(psp, pos, "--version")) {
    ctx.show_version = 1;
    return 9;
  }
  return 0;
}

// On a POSIX host a slash may start an absolute path: a slash token is a
// switch only when it is one of the program's own, alone ("/W", "/q").
// Returns the length of such a token, or 0.
uint16_t host_switch(uint16_t psp, uint16_t pos) {
  const uint8_t letter = peek_byte(psp, static_cast<uint16_t>(pos + 1));
  if (!is_switch_letter(letter) || peek_byte(psp, static_cast<uint16_t>(pos + 2)) > 0x20) return 0;
  set_switch(letter);
  return 2;
}

// The command tail runs from PSP:81h to the first carriage return. A slash
// starts a switch (its first letter counts: /W or /w sets overwrite-all, /N
// never-overwrite, /L list, /T test, /Q quiet, /? help; the rest of the
// token up to a blank or carriage return is skipped); any other character
// above 20h starts a directory token, which replaces an earlier one and gets
// a backslash unless it ends in a backslash or a colon.
void parse_command_tail(uint16_t psp, char* target_dir) {
  const bool host = platform_slash_starts_path();
  const bool long_options = platform_has_long_options();
  uint16_t pos = kPspCommandTail;
  uint16_t write = 0;
  directory_too_long = 0;
  for (;;) {
    uint8_t c = peek_byte(psp, pos);
    if (c == kCarriageReturn) break;
    if (c <= 0x20) {
      ++pos;
      continue;
    }
    uint16_t option = 0;
    if (c == '-' && long_options) option = long_option(psp, pos);
    if (c == '/' && host) option = host_switch(psp, pos);
    if (option != 0) {
      pos = static_cast<uint16_t>(pos + option);
      continue;
    }
    if (c == '/' && !host) {
      c = peek_byte(psp, ++pos);
      set_switch(c);
      while (c != ' ' && c != kCarriageReturn) c = peek_byte(psp, ++pos);
      continue;
    }
    write = 0;
    directory_too_long = 0;
    uint16_t length = 0;
    char last = 0;
    while (c > 0x20) {
      if (length < kMaxDirectoryToken) target_dir[write++] = static_cast<char>(c);
      ++length;
      last = static_cast<char>(c);
      c = peek_byte(psp, ++pos);
    }
    if (length > kMaxDirectoryToken) {
      directory_too_long = 1;
      write = 0;
    } else if (last != '\\' && last != ':') {
      target_dir[write++] = '\\';
    }
  }
  target_dir[write] = 0;
}

// The input buffer takes at most half of the largest free block less the
// reserve, the output buffer what is left less the reserve; both are cut to
// a multiple of 512 bytes, at least 1024 and at most 65024.
uint16_t allocate_work_buffer(uint16_t divisor, uint16_t* segment) {
  const DosAllocation query = dos_allocate(kLargestRequest);
  uint16_t n = static_cast<uint16_t>(query.largest / divisor);
  if (n >= kReserveParagraphs) {
    n = static_cast<uint16_t>((n - kReserveParagraphs) & ~0x1Fu);
    if (n >= kMinBufferParagraphs) {
      if (n > kMaxBufferParagraphs) n = kMaxBufferParagraphs;
      *segment = dos_allocate(n).segment;
      return static_cast<uint16_t>(n * 16);
    }
  }
  report_out_of_memory();
  return 0;
}

// From DOS 3 on, the program's path follows the environment strings: behind
// the empty string that closes them and a 16-bit count. Earlier versions
// open the fallback name from StubParams in the current directory.
FarText find_own_path() {
  if (dos_get_version_major() >= 3) {
    const uint16_t env = stub_params.params.environment_segment;
    for (uint16_t i = 0; i + 1 < kEnvironmentLimit; ++i) {
      if (peek_byte(env, i) == 0 && peek_byte(env, static_cast<uint16_t>(i + 1)) == 0)
        return as_text(far_block(env) + i + 4);
    }
  }
  for (uint16_t i = 0; i < 13; ++i) fallback_name[i] = stub_params.params.fallback_name[i];
  fallback_name[13] = 0;
  return fallback_name;
}

void run_archive(const char* target_dir) {
  const uint32_t archive_offset = stub_params.params.archive_offset;
  if (archive_offset == 0) {
    print_line("No archive attached.");
    ctx.exit_code = kExitDosError;
    return;
  }
  run_archive_at(archive_offset, find_own_path(), target_dir);
}

// Inlined into run_archive where the compiler takes the hint without an
// inline definition (clang, which builds the DOS program): the stub carries
// no call for what is one step, and the engine's entry calls the
// out-of-line copy.
#if defined(__clang__)
__attribute__((always_inline))
#endif
void run_archive_at(uint32_t archive_offset, FarText own_path, const char* target_dir) {
  // The memory plan: the DecoderState block, then the two buffers.
  const DosAllocation state = dos_allocate(static_cast<uint16_t>((decoder_state_size() + 15) / 16));
  if (state.failed) {
    report_out_of_memory();
    return;
  }
  ctx.state_segment = state.segment;
  ctx.input_size = allocate_work_buffer(2, &ctx.input_segment);
  if (ctx.input_size == 0) return;
  ctx.output_size = allocate_work_buffer(1, &ctx.output_segment);
  if (ctx.output_size == 0) return;

  // First pass through the first opening, which then stays on the records.
  uint16_t handle = open_read_only(own_path);
  if (handle == kInvalidHandle) return;
  ctx.archive_handle = handle;
  seek_to(handle, archive_offset);
  first_pass();

  if (ctx.archive_cut_short) {
    print_line("Archive is truncated or damaged; extracting what is sound.");
    if (ctx.test_only || ctx.list_only) raise_exit_code(kExitCheckFailed);
  }
  const bool writes = !ctx.list_only && !ctx.test_only;
  if (writes && !make_target_directory(target_dir)) return;

  // Second pass: the entries, through a second opening.
  handle = open_read_only(own_path);
  if (handle == kInvalidHandle) return;
  ctx.archive_handle = handle;
  ctx.header_damage = 0;
  if (ctx.list_only) list_heading();
  uint32_t entries = 0;  // more than 65535 entries fit in a file
  uint32_t position = archive_offset;
  for (;;) {
    seek_to(handle, position);
    if (read_entry_header() == kHeaderEnd) break;
    show_comment();
    // The next header lies behind this entry's packed data, whatever the
    // expansion reads of it.
    const uint32_t data_start = file_position(handle);
    position = data_start + ctx.header.packed_size;
    if (position < data_start) break;  // past any file DOS can hold
    ++entries;
    if (ctx.list_only) {
      list_entry();
    } else {
      extract_entry(target_dir);
      if (ctx.exit_code >= kExitNoMemory) return;
    }
  }
  if (ctx.list_only) {
    list_count(entries);
  }
  // What /L lists and /T checks is all there is only when no header was bad.
  if ((ctx.list_only || ctx.test_only) && ctx.header_damage) raise_exit_code(kExitCheckFailed);
}

uint8_t program_main() {
  const uint16_t psp = psp_segment();
  stub_params.params.environment_segment = peek_word(psp, kPspEnvironment);
  ctx.overwrite_all = ctx.never_overwrite = ctx.list_only = ctx.test_only = 0;
  ctx.quiet_run = ctx.show_help = ctx.show_version = ctx.archive_cut_short = 0;
  char target_dir[kTargetDirSize];
  parse_command_tail(psp, target_dir);
  dos_resize_program_block(kProgramBlockParagraphs);
  ctx.exit_code = kExitOk;
  if (ctx.show_help) {
    print_usage();
  } else if (ctx.show_version) {
    print_line("sfxstub " SFX_VERSION);
  } else if (directory_too_long) {
    print_line("Directory name too long");
    ctx.exit_code = kExitDosError;
  } else {
    run_archive(target_dir);
  }
  return ctx.exit_code;
}

void program_entry() { dos_exit(program_main()); }
