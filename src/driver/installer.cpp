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

enum : uint8_t { kRunRefusedSecond = 100, kRunRefusedLong = 101 };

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

// The program's path or name and its stored arguments, each ended by a
// NUL, as platform_run_program takes them.
char command[kRunRecordLimit + kNameFieldSize];

const char* refusal(uint8_t why) {
  switch (why) {
    case kRunTruncated: return "record truncated";
    case kRunBadFlags: return "unknown flags";
    case kRunBadPath: return "unsafe path";
    case kRunBadArgument: return "damaged argument";
    case kRunBadEntry: return "no entry";
    case kRunRefusedSecond: return "a second run record";
    default: return "record too long";
  }
}

void refuse(uint8_t why) {
  have_run = false;
  begin_failure();
  print_string("Run record refused: ");
  print_string(refusal(why));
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
}

// Text of the program's line: UTF-8 where trees are restored.
void show(const char* text) {
#ifdef SFX_DOS
  print_string(text);
#else
  print_tree_text(text);
#endif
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

void remove_temporary() {
  const DosResult r = platform_remove_tree(temp_path);
  if (!r.failed) return;
  const char* reason = platform_error_reason();
  begin_failure();
  print_string("Could not remove ");
  show(temp_path);
  if (reason != nullptr) {
    print_string(": ");
    print_string(reason);
  }
  print_string(kLineEnd);
  end_failure();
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
    const DosResult r = dos_read_file(handle, near_bytes(&header), sizeof header);
    if (r.failed || r.value < sizeof header) break;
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
    begin_failure();
    print_string("Could not make a temporary directory");
    const char* reason = platform_error_reason();
    if (reason != nullptr) {
      print_string(": ");
      print_string(reason);
    }
    print_string(kLineEnd);
    end_failure();
    ctx.exit_code = kExitDosError;
    return nullptr;
  }
  temporary = true;
#ifdef SFX_DOS
  // DOS joins the target and a name with nothing between them.
  const uint16_t n = static_cast<uint16_t>(std::strlen(temp_path));
  temp_path[n] = '\\';
  temp_path[n + 1] = 0;
#endif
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
  uint16_t n;
#ifndef SFX_DOS
  if (in_tree) {
    n = run.program_length;
    std::memcpy(command, run.program, n);
  } else
#endif
  {
    n = static_cast<uint16_t>(std::strlen(entry_name));
    std::memcpy(command, entry_name, n);
  }
  command[n++] = 0;
  const char* arguments = command + n;
  uint32_t at = 0;
  for (uint16_t i = 0; i < run.argument_count; ++i) {
    uint16_t length;
    const uint8_t* p = next_run_argument(run, &at, &length);
    std::memcpy(command + n, p, length);
    n = static_cast<uint16_t>(n + length);
    command[n++] = 0;
  }
  const bool clean = ctx.exit_code == kExitOk && !ctx.header_damage && !ctx.record_damage &&
                     !ctx.archive_cut_short && entry_name[0] != 0;
  if (!clean) {
    begin_failure();
    show(command);
    print_line(" not run: an entry failed or the archive is damaged.");
    end_failure();
  } else {
    if (!ctx.quiet_run) {
      print_string("Running ");
      show(command);
      const char* a = arguments;
      for (uint16_t i = 0; i < run.argument_count; ++i) {
        print_string(" ");
        show(a);
        a += std::strlen(a) + 1;
      }
      print_run_extra();
      print_string(kLineEnd);
    }
    dos_flush_console();
    // The work areas go back to the system: the program may need them.
    dos_free(ctx.input_segment);
    dos_free(ctx.output_segment);
    dos_free(ctx.state_segment);
    const DosResult r =
        platform_run_program(target_dir, command, arguments, run.argument_count, ctx.run_extra, own_path);
    if (r.failed) {
      begin_failure();
      print_string("Could not run ");
      show(command);
      const char* reason = platform_error_reason();
      if (reason != nullptr) {
        print_string(": ");
        print_string(reason);
      }
      print_string(kLineEnd);
      end_failure();
      ctx.exit_code = kExitDosError;
    } else {
      ctx.exit_code = static_cast<uint8_t>(r.value);
    }
    if (temporary) {
      if (ctx.keep_temp) {
        if (!ctx.quiet_run) {
          print_string("Kept ");
          show(temp_path);
          print_string(kLineEnd);
        }
      } else {
        remove_temporary();
      }
    }
    if (!r.failed && r.value >= kRunEndedBySignal) platform_end_by_signal(static_cast<uint8_t>(r.value));
    return;
  }
  if (temporary && !ctx.keep_temp) remove_temporary();
}
