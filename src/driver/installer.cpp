// Installers; see installer.h.
#include "driver/installer.h"

#include <cstring>

#include "archive/archive_walk.h"
#include "extract/extract.h"
#include "format/run_record.h"
#include "platform/dos.h"
#include "run/console.h"
#include "run/run_context.h"
#ifndef SFX_DOS
#include "driver/tree.h"
#endif

namespace {

enum : uint8_t { kRunRefusedSecond = kRunBadEntry + 1, kRunRefusedLong };

uint8_t run_data[kRunRecordLimit];
RunRecord run;
bool have_run;       // a sound run record, and nothing refused
char entry_name[kNameFieldSize];  // the program's entry name, once met
bool in_tree;        // that entry went to its item's path

#ifdef SFX_DOS
constexpr uint16_t kTempPathSize = 68;
#else
constexpr uint16_t kTempPathSize = 4096;
#endif
char temp_path[kTempPathSize];
bool temporary;  // the extraction goes into temp_path
uint16_t temp_length;

// Once the record is read: its program's path and its arguments, each
// ended by a NUL, one after another, as platform_run_program takes them
// (written over the record's data, which each field is longer than).
const char* const program_path = reinterpret_cast<const char*>(run_data);

// The reasons, one after another, each ended by its zero, in the order of
// RunParse from kRunTruncated on, then the two of this reader.
constexpr char kRefusals[] =
    "record truncated\0unknown flags\0unsafe path\0damaged argument\0no entry\0a second run record\0"
    "record too long";

void refuse(uint8_t why) {
  have_run = false;
  begin_failure();
  print_string("Run record refused: ");
  const char* text = kRefusals;
  for (uint8_t k = kRunTruncated; k < why; ++k) text += std::strlen(text) + 1;
  print_string(text);
  print_line(".");
  end_failure();
  raise_exit_code(kExitCheckFailed);
}

// Reads the run record whose header is `header`; the handle stands on its
// data.
void take_record(uint16_t handle, const ExtRecordHeader& header, bool second) {
  if (second) return refuse(kRunRefusedSecond);
  if (header.length > kRunRecordLimit) return refuse(kRunRefusedLong);
  const uint16_t n = static_cast<uint16_t>(header.length);
  const DosResult r = dos_read_file(handle, near_bytes(run_data), n);
  if (r.failed) return report_dos_error(r.value);
  const RunParse parse = parse_run_record(run_data, r.value, &run);
  if (parse != kRunSound) return refuse(parse);
  have_run = true;
  uint8_t* to = run_data;
  std::memmove(to, run.program, run.program_length);
  to += run.program_length;
  *to++ = 0;
  uint32_t at = 0;
  for (uint16_t i = 0; i < run.argument_count; ++i) {
    uint16_t length;
    const uint8_t* p = next_run_argument(run, &at, &length);
    std::memmove(to, p, length);
    to += length;
    *to++ = 0;
  }
}

// A path or an argument from the archive (UTF-8, `utf8`), or text of the
// system's and an entry name (shown as they are).
void show(const char* text, bool utf8) {
#ifndef SFX_DOS
  if (utf8) return print_tree_text(text);
#endif
  (void)utf8;
  print_string(text);
}

// The user's own arguments behind "--", each after a blank.
void print_run_extra() {
  if (platform_has_arguments()) {
    for (uint16_t i = ctx.run_extra; i != 0 && i <= platform_argument_count(); ++i) {
      print_string(" ");
      print_string(platform_argument(i));
    }
    return;
  }
  if (ctx.run_extra == 0) return;
  const uint16_t psp = psp_segment();
  print_string(" ");
  for (uint16_t at = ctx.run_extra; peek_byte(psp, at) != 0x0D; ++at) dos_display_char(peek_byte(psp, at));
}

// A failure line: `words`, the path, and the system's reason where it
// gives one.
void report_failed(const char* words, const char* path, bool utf8) {
  const char* reason = platform_error_reason();
  begin_failure();
  print_string(words);
  show(path, utf8);
  if (reason != nullptr) {
    print_string(": ");
    print_string(reason);
  }
  print_string(kLineEnd);
  end_failure();
}

void remove_temporary() {
  if (platform_remove_tree(temp_path).failed) report_failed("Could not remove ", temp_path, false);
}

// What the user asked for lets a program run.
bool runs() { return have_run && !ctx.list_only && !ctx.test_only && !ctx.extract_only; }

}  // namespace

void installer_read_record() {
  have_run = false;
  temporary = false;
  entry_name[0] = 0;
  in_tree = false;
  const uint16_t handle = ctx.record_handle;
  const FilePos saved = file_position(handle);
  FilePos at = ctx.records_start;
  bool found = false;
  for (;;) {
    seek_to(handle, at);
    ExtRecordHeader header;
    const DosResult got = dos_read_file(handle, near_bytes(&header), sizeof header);
    if (got.failed) {
      report_dos_error(got.value);
      break;
    }
    if (got.value < sizeof header) break;
    if (header.marker != kRecordMarker) {
      ctx.record_damage = 1;
      break;
    }
    if (header.type == kRecordEnd) break;
    const FilePos data = at + sizeof header;
    at = data + header.length;
    if (at < data) break;
    if (header.type != kRecordRun) continue;
    take_record(handle, header, found);
    found = true;
  }
  seek_to(handle, saved);
}

const char* installer_target(bool target_given) {
  if (target_given || !runs() || (run.flags & kRunTemporary) == 0) return "";
  const DosResult made = platform_make_temp_directory(temp_path, kTempPathSize - 2, !ctx.keep_temp);
  if (made.failed) {
    report_failed("Could not make a temporary directory", "", false);
    ctx.exit_code = kExitDosError;
    return nullptr;
  }
  temporary = true;
  // DOS's reading joins the target and a name with nothing between them.
  // Its path alone is taken back for the removal and the message.
  temp_length = static_cast<uint16_t>(std::strlen(temp_path));
  if (!platform_has_arguments()) {
    temp_path[temp_length] = '\\';
    temp_path[temp_length + 1] = 0;
  }
  return temp_path;
}

void installer_entry(uint32_t index) {
  if (!have_run || index != run.entry_index) return;
  std::memcpy(entry_name, ctx.header.name, kNameFieldSize);
#ifndef SFX_DOS
  in_tree = tree_active();
#endif
}

void installer_finish(const char* target_dir, FarText own_path) {
  if (!runs()) return;
  // A tree restored puts the program at its path; a flat extraction puts
  // its entry under the entry's name.
  const char* program = in_tree ? program_path : entry_name;
  const char* arguments = program_path + run.program_length + 1;
  DosResult r = {0, true};
  if (ctx.exit_code != kExitOk || ctx.header_damage || ctx.record_damage || ctx.archive_cut_short ||
      entry_name[0] == 0) {
    begin_failure();
    show(program, in_tree);
    print_line(" not run: an entry failed or the archive is damaged.");
    end_failure();
  } else {
    if (!ctx.quiet_run) {
      print_string("Running ");
      show(program, in_tree);
      const char* a = arguments;
      for (uint16_t i = 0; i < run.argument_count; ++i, a += std::strlen(a) + 1) {
        print_string(" ");
        show(a, true);
      }
      print_run_extra();
      print_string(kLineEnd);
    }
    dos_flush_console();
    // The work areas go back to the system: the program may need them.
    dos_free(ctx.input_segment);
    dos_free(ctx.output_segment);
    dos_free(ctx.state_segment);
    r = platform_run_program(target_dir, program, arguments, run.argument_count, ctx.run_extra, own_path);
    if (r.failed) {
      report_failed("Could not run ", program, in_tree);
      ctx.exit_code = kExitDosError;
    } else {
      ctx.exit_code = static_cast<uint8_t>(r.value);
    }
  }
  if (temporary) {
    temp_path[temp_length] = 0;
    if (!ctx.keep_temp) {
      remove_temporary();
    } else {
      // Asked for, and nothing else says where: under /Q too.
      print_string("Kept ");
      show(temp_path, false);
      print_string(kLineEnd);
    }
  }
  if (!r.failed && r.value >= kRunEndedBySignal) platform_end_by_signal(static_cast<uint8_t>(r.value));
}

#if !defined(SFX_DOS) && !defined(_WIN32)
bool installer_record(uint8_t* flags, const char** program, const char** arguments, uint16_t* count) {
  if (!have_run) return false;
  *flags = run.flags;
  *program = program_path;
  *arguments = program_path + run.program_length + 1;
  *count = run.argument_count;
  return true;
}
#endif
