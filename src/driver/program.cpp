// Start-up, command line, memory plan and the main loop over the entries.
#include <cstring>

#include "archive/archive_walk.h"
#include "run/console.h"
#include "driver/program.h"
#include "run/run_context.h"
#include "extract/extract.h"
#include "driver/installer.h"
#ifndef SFX_DOS
#include "driver/tree.h"
#endif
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

// The name in the usage line: where whole arguments are the rule, the one
// the program was run under (its base name), else "SFX".
void print_program_name() {
  const char* name = platform_has_arguments() ? platform_argument(0) : "";
  for (const char* p = name; *p != 0; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
  print_string(name[0] != 0 ? name : "SFX");
}

void print_usage() {
  print_string("Usage: ");
  print_program_name();
  print_line(" [/W | /N] [/L | /T | /X] [/Q] [/K] [DIRECTORY] [-- ARGS]");
  print_line("Extracts the attached archive into DIRECTORY (made if missing) or here,");
  print_line("then runs the program the archive names, if any, with ARGS.");
  if (platform_has_arguments()) {
    print_line("  /W, --overwrite  replace existing files without asking");
    print_line("  /N, --never      never replace existing files");
    print_line("  /L, --list       list the entries; write nothing");
    print_line("  /T, --test       test every entry's CRC; write nothing");
    print_line("  /Q, --quiet      quiet: show only failures and questions");
    print_line("  /X, --extract-only  extract only: run no program");
    print_line("  /K, --keep       keep the program's temporary directory");
    print_line("  /?, -h, --help   this text; --version the version");
    print_line("Any other argument that begins with - is refused (reach such a directory as ./-x).");
  } else {
    print_line("  /W  replace existing files without asking");
    print_line("  /N  never replace existing files");
    print_line("  /L  list the entries; write nothing");
    print_line("  /T  test every entry's CRC; write nothing");
    print_line("  /Q  quiet: show only failures and questions");
    print_line("  /X  extract only: run no program");
    print_line("  /K  keep the program's temporary directory");
  }
  print_line("At \"Overwrite it?\" Y is yes, N no, A yes to this and every later file.");
  print_line("Exit code: 0 all well, 1 an entry not extracted or damaged,");
  print_line("2 not enough memory, 7 the run could not go on; after a program, its own.");
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The longest target directory whose levels are made one by one: DOS's
// buffer, or what a POSIX or Windows path may hold.
#ifdef SFX_DOS
constexpr uint16_t kLevelPathSize = kTargetDirSize;
#else
constexpr uint16_t kLevelPathSize = 4096;
#endif
char level_path[kLevelPathSize];

// The part in front of a target that names a root and is never made: a
// drive ("C:", "C:\\"), and where Windows reads the path, a share
// ("\\\\server\\share\\") and the long forms ("\\\\?\\C:\\",
// "\\\\?\\UNC\\server\\share\\"). Its length, up to and with the
// separator behind it.
uint16_t root_length(const char* t, uint16_t length) {
  const bool windows = platform_has_arguments() && !platform_slash_starts_path();
  uint16_t at = 0;
  if (windows && length >= 4 && t[0] == '\\' && t[1] == '\\' && (t[2] == '?' || t[2] == '.') && t[3] == '\\') {
    at = 4;
    const bool unc = length >= at + 4 && (t[at] == 'U' || t[at] == 'u') && (t[at + 1] == 'N' || t[at + 1] == 'n') &&
                     (t[at + 2] == 'C' || t[at + 2] == 'c') && t[at + 3] == '\\';
    if (!unc) {
      while (at < length && !is_separator(t[at])) ++at;  // the volume: "C:" or a volume name
      return at < length ? static_cast<uint16_t>(at + 1) : at;
    }
    at = static_cast<uint16_t>(at + 4);
  } else if (windows && length >= 2 && is_separator(t[0]) && is_separator(t[1])) {
    at = 2;
  } else {
    if (length >= 2 && t[1] == ':') at = 2;
    return at < length && is_separator(t[at]) ? static_cast<uint16_t>(at + 1) : at;
  }
  // A share: the server and the share's name, never made.
  for (uint16_t parts = 0; parts < 2 && at < length; ++parts) {
    while (at < length && !is_separator(t[at])) ++at;
    if (at < length) ++at;
  }
  return at;
}

// "Could not make directory ", the level and the system's reason; exit 7.
bool report_not_made(const char* level, const char* reason) {
  begin_failure();
  print_string("Could not make directory ");
  print_string(level);
  if (reason != nullptr) {
    print_string(": ");
    print_string(reason);
  }
  print_string(kLineEnd);
  end_failure();
  ctx.exit_code = kExitDosError;
  return false;
}

// Whether `path` names a directory (4Eh with the directory bit).
bool is_directory(const char* path) {
  uint8_t search_area[43];
  search_area[kDtaAttributeOffset] = 0;
  const DtaAddress saved_dta = dos_get_dta();
  dos_set_dta(near_bytes(search_area));
  const bool found = dos_find_first(path, kAttributeDirectory | 0x07);
  dos_set_dta(saved_dta);
  return found && (search_area[kDtaAttributeOffset] & kAttributeDirectory) != 0;
}

// Makes the target directory and the directories above it that are missing
// (39h one level at a time), as mkdir -p does. A directory right under the
// root of a POSIX host is never made: such a token is more likely a
// mistyped switch (/Wx). One line when something was made (not under /Q
// where whole arguments are the rule); one line and exit code 7 when a
// level cannot be made. On DOS a level that exists fails with 5, as does
// one DOS refuses to make, and both are taken as there; elsewhere only a
// level that exists as a directory is.
bool make_target_directory(const char* target_dir) {
  const bool whole_arguments = platform_has_arguments();
  char* path = level_path;
  uint16_t length = 0;
  while (target_dir[length] != 0) ++length;
  if (length >= kLevelPathSize) return report_not_made(target_dir, nullptr);
  const bool host_root = platform_slash_starts_path() && target_dir[0] == '/';
  const uint16_t root = whole_arguments ? root_length(target_dir, length) : 0;
  bool made = false;
  uint16_t separators = 0;
  for (uint16_t i = 0; i <= length; ++i) {
    path[i] = target_dir[i];
    const bool at_end = i == length;
    if (!at_end && !is_separator(target_dir[i])) continue;
    if (at_end && (!whole_arguments || i == 0 || is_separator(path[i - 1]))) break;
    if (!at_end) ++separators;
    if (i < root) continue;
    if (i == 0 || path[i - 1] == ':' || is_separator(path[i - 1])) continue;
    if (host_root && separators == 2 && !at_end) continue;
    if (host_root && separators == 1 && at_end) continue;
    path[i] = 0;
    const DosResult r = dos_make_directory(path);
    if (r.failed) {
      if (!whole_arguments) {
        if (r.value != kDosErrorAccessDenied && r.value != kDosErrorFileExists) return report_not_made(path, nullptr);
      } else if (r.value == kDosErrorInvalidDrive) {
        report_dos_error(r.value);
        return false;
      } else if (r.value != kDosErrorFileExists) {
        // Some systems refuse to make a directory that exists (Windows, for
        // one it protects) with "access denied". A name that exists but is
        // no directory (80) is left to the level below it, or the opening
        // of the target, which fails and says so.
        const char* reason = platform_error_reason();
        if (!is_directory(path)) return report_not_made(path, reason);
      }
    }
    made = made || !r.failed;
    path[i] = target_dir[i];
  }
  if (made && !(whole_arguments && ctx.quiet_run)) {
    uint16_t end = length;
    if (end > 0 && is_separator(target_dir[end - 1])) --end;
    path[end] = 0;
    print_string("Created directory ");
    print_line(path);
  }
  return true;
}

}  // namespace

// A switch: the letter behind the slash, in either case. Only these
// printable characters count (1Fh is no '?').
bool is_switch_letter(uint8_t c) {
  switch (c) {
    case 'W': case 'w': case 'N': case 'n': case 'L': case 'l':
    case 'T': case 't': case 'Q': case 'q': case '?':
    case 'X': case 'x': case 'K': case 'k':
      return true;
    default:
      return false;
  }
}

void set_switch(uint8_t c) {
  if (!is_switch_letter(c)) return;
  switch (c | 0x20) {
    case 'w': ctx.overwrite_all = 1; break;
    case 'n': ctx.never_overwrite = 1; break;
    case 'l': ctx.list_only = 1; break;
    case 't': ctx.test_only = 1; break;
    case 'q': ctx.quiet_run = 1; break;
    case '?': ctx.show_help = 1; break;
    case 'x': ctx.extract_only = 1; break;
    case 'k': ctx.keep_temp = 1; break;
    default: break;
  }
}

// The command tail runs from PSP:81h to the first carriage return. A slash
// starts a switch (its first letter counts: /W or /w sets overwrite-all, /N
// never-overwrite, /L list, /T test, /Q quiet, /? help; the rest of the
// token up to a blank or carriage return is skipped); any other character
// above 20h starts a directory token, which replaces an earlier one and gets
// a backslash unless it ends in a backslash or a colon. A token "--" ends
// the reading: the rest of the tail is the archive's program's.
// This is DOS's reading; where the system hands over whole arguments,
// read_arguments takes them instead.
void parse_command_tail(uint16_t psp, char* target_dir) {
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
    if (c == '/') {
      c = peek_byte(psp, ++pos);
      set_switch(c);
      while (c != ' ' && c != kCarriageReturn) c = peek_byte(psp, ++pos);
      continue;
    }
    if (c == '-' && peek_byte(psp, static_cast<uint16_t>(pos + 1)) == '-' &&
        peek_byte(psp, static_cast<uint16_t>(pos + 2)) <= 0x20) {
      pos = static_cast<uint16_t>(pos + 2);
      while (peek_byte(psp, pos) == ' ' || peek_byte(psp, pos) == '\t') ++pos;
      if (peek_byte(psp, pos) != kCarriageReturn) ctx.run_extra = pos;
      break;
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

namespace {

// Where whole arguments are the rule: the target directory as typed
// (nullptr: none), how many were given, and the first argument that looks
// like an option but is none of the program's.
const char* target_argument;
uint16_t target_count;
const char* unknown_option;

// The long forms, each the same as one switch letter ('v': --version): the
// words one after another, each ended by its zero, and their letters in the
// same order. (No table of pointers: one would need a relocation per word.)
constexpr char kLongWords[] =
    "-h\0--help\0--version\0--overwrite\0--never\0--list\0--test\0--quiet\0--extract-only\0--keep";
constexpr char kLongLetters[] = "??vwnltqxk";

bool same_text(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// One of the program's switches ("/W" alone, a letter in either case) or
// long options; sets it and returns true.
bool take_option(const char* a) {
  if (a[0] == '/' && is_switch_letter(static_cast<uint8_t>(a[1])) && a[2] == 0) {
    set_switch(static_cast<uint8_t>(a[1]));
    return true;
  }
  const char* word = kLongWords;
  for (const char letter : kLongLetters) {
    if (letter == 0) break;
    if (same_text(a, word)) {
      if (letter == 'v') {
        ctx.show_version = 1;
      } else {
        set_switch(static_cast<uint8_t>(letter));
      }
      return true;
    }
    while (*word++ != 0) {
    }
  }
  return false;
}

}  // namespace

// Each argument is one token. Any other argument that begins with '-' is
// refused, and so is one that begins with '/' where a slash does not start
// a path (Windows) or that is a slash alone; every other argument is a
// target directory, of which there may be one. The arguments behind "--"
// are the archive's program's. Returns the first target (nullptr: none).
const char* read_arguments() {
  target_argument = nullptr;
  target_count = 0;
  unknown_option = nullptr;
  const uint16_t count = platform_argument_count();
  for (uint16_t i = 1; i <= count; ++i) {
    const char* a = platform_argument(i);
    if (same_text(a, "--")) {
      ctx.run_extra = static_cast<uint16_t>(i + 1);
      break;
    }
    if (take_option(a)) continue;
    if (a[0] == '-' || (a[0] == '/' && (!platform_slash_starts_path() || a[1] == 0))) {
      if (unknown_option == nullptr) unknown_option = a;
      continue;
    }
    ++target_count;
    if (target_argument == nullptr) target_argument = a;
  }
  return target_argument;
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
    begin_failure();
    print_line("No archive attached.");
    end_failure();
    ctx.exit_code = kExitDosError;
    return;
  }
  run_archive_at(archive_offset, find_own_path(), target_dir);
}

namespace {
void extract_archive(uint32_t archive_offset, FarText own_path, const char* target_dir);
}  // namespace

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

  // An archive cut short is never a success, whatever is sound of it.
  if (ctx.archive_cut_short) {
    begin_failure();
    print_line("Archive is truncated or damaged; extracting what is sound.");
    end_failure();
    raise_exit_code(kExitCheckFailed);
  }
  installer_read_record();
  const char* target = installer_target(target_dir[0] != 0);
  if (target == nullptr) return;
  if (target[0] == 0) target = target_dir;
  extract_archive(archive_offset, own_path, target);
  installer_finish(target, own_path);
}

namespace {

// The second pass: the entries into `target_dir`, listed or tested.
void extract_archive(uint32_t archive_offset, FarText own_path, const char* target_dir) {
  const bool writes = !ctx.list_only && !ctx.test_only;
  if (writes && !make_target_directory(target_dir)) return;
  // Where the system has a handle for it, the target is opened once and
  // the entries are made from that handle by their names alone.
  const char* entry_dir = target_dir;
  if (writes && platform_has_arguments()) {
    const DosResult opened = platform_open_target(target_dir);
    if (opened.failed) {
      const char* reason = platform_error_reason();
      if (opened.value == kDosErrorInvalidDrive) {
        report_dos_error(opened.value);
        return;
      }
      if (target_dir[0] == 0) {
        report_not_opened(nullptr, ".", kExitDosError, reason);
        return;
      }
      report_not_made(target_dir, reason);
      return;
    }
    entry_dir = "";
  }
  set_shown_directory(target_dir);

  // Second pass: the entries, through a second opening.
  const uint16_t handle = open_read_only(own_path);
  if (handle == kInvalidHandle) return;
  ctx.archive_handle = handle;
  ctx.header_damage = 0;
#ifdef SFX_DOS
  if (ctx.list_only) list_heading();
#else
  tree_open(own_path);
  if (ctx.list_only) {
    if (tree_active()) {
      tree_list_heading();
    } else {
      list_heading();
    }
  }
  tree_directories();
#endif
  uint32_t entries = 0;  // more than 65535 entries fit in a file
  FilePos position = archive_offset;
  for (;;) {
    seek_to(handle, position);
    if (read_entry_header() == kHeaderEnd) break;
    show_comment();
    // The next header lies behind this entry's packed data, whatever the
    // expansion reads of it.
    const FilePos data_start = file_position(handle);
    position = data_start + ctx.header.packed_size;
#ifdef SFX_DOS
    if (position < data_start) break;  // past any file DOS can hold
#endif
    ++entries;
    installer_entry(entries);
#ifndef SFX_DOS
    if (tree_entry(entries)) {
      if (ctx.exit_code >= kExitNoMemory) return;
      continue;
    }
#endif
    if (ctx.list_only) {
      list_entry();
    } else {
      extract_entry(entry_dir);
      if (ctx.exit_code >= kExitNoMemory) return;
    }
  }
#ifndef SFX_DOS
  tree_finish();
#endif
  if (ctx.list_only) {
    list_count(entries);
  }
  // What /L lists and /T checks is all there is only when no header was bad.
  if ((ctx.list_only || ctx.test_only) && ctx.header_damage) raise_exit_code(kExitCheckFailed);
}

}  // namespace

uint8_t program_main() {
  const uint16_t psp = psp_segment();
  stub_params.params.environment_segment = peek_word(psp, kPspEnvironment);
  ctx.overwrite_all = ctx.never_overwrite = ctx.list_only = ctx.test_only = 0;
  ctx.quiet_run = ctx.show_help = ctx.show_version = ctx.archive_cut_short = 0;
  ctx.extract_only = ctx.keep_temp = ctx.record_damage = 0;
  ctx.run_extra = 0;
  char target_dir[kTargetDirSize];
  const char* target = target_dir;
  directory_too_long = 0;
  if (platform_has_arguments()) {
    read_arguments();
    target = target_argument != nullptr ? target_argument : "";
  } else {
    parse_command_tail(psp, target_dir);
  }
  dos_resize_program_block(kProgramBlockParagraphs);
  ctx.exit_code = kExitOk;
  if (platform_has_arguments() && (unknown_option != nullptr || target_count > 1)) {
    begin_failure();
    if (unknown_option != nullptr) {
      print_string("unknown option ");
      print_string(unknown_option);
      print_line("; try --help");
    } else {
      print_string("one target directory, got ");
      print_number(target_count);
      print_string(kLineEnd);
    }
    end_failure();
    ctx.exit_code = kExitDosError;
  } else if (ctx.show_help) {
    print_usage();
  } else if (ctx.show_version) {
    print_line("sfxstub " SFX_VERSION);
  } else if (directory_too_long) {
    begin_failure();
    print_line("Directory name too long");
    end_failure();
    ctx.exit_code = kExitDosError;
  } else {
    run_archive(target);
  }
  return ctx.exit_code;
}

void program_entry() { dos_exit(program_main()); }
