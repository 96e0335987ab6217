// The engine's entry: one run of the driver over an archive whose file and
// offset the caller names, with the run's options handed in instead of read
// from the command tail and the parameter block.
#include <cstring>

#include "format/run_record.h"

#include "run/console.h"
#include "driver/installer.h"
#include "driver/program.h"
#include "run/run_context.h"
#include "platform/dos.h"
#include "platform/engine_entry.h"

namespace {

constexpr uint16_t kProgramBlockParagraphs = 0x400;

// The target directory as the command tail gives it: the name as typed,
// with a backslash behind it unless it ends in a backslash or a colon; ""
// stays "". False when it does not fit the buffer.
bool target_directory(const char* typed, char* target_dir) {
  const size_t length = std::strlen(typed);
  if (length > kTargetDirSize - 2) return false;
  std::memcpy(target_dir, typed, length);
  size_t end = length;
  if (length > 0 && typed[length - 1] != '\\' && typed[length - 1] != ':') target_dir[end++] = '\\';
  target_dir[end] = 0;
  return true;
}

void close_handles() {
  if (ctx.record_handle != kInvalidHandle) dos_close_file(ctx.record_handle);
  if (ctx.archive_handle != kInvalidHandle && ctx.archive_handle != ctx.record_handle)
    dos_close_file(ctx.archive_handle);
}

}  // namespace

uint8_t engine_entry(const EngineOptions& options) {
  std::memset(&ctx, 0, sizeof ctx);
  ctx.archive_handle = ctx.record_handle = ctx.output_handle = kInvalidHandle;
  ctx.overwrite_all = options.overwrite == kEngineOverwriteAll;
  ctx.never_overwrite = options.overwrite == kEngineNeverOverwrite;
  ctx.quiet_run = options.quiet;
  ctx.list_only = options.list;
  ctx.test_only = options.test;
  ctx.extract_only = 1;  // an archive's program is the self-extractor's to run
  ctx.exit_code = kExitOk;
  set_line_prefix(nullptr);
  dos_resize_program_block(kProgramBlockParagraphs);
  // Where the system hands over whole arguments the directory is used as
  // typed, as the stub's own argument is; DOS joins it with a backslash.
  const char* target = options.directory;
  char target_dir[kTargetDirSize];
  if (!platform_has_arguments()) {
    if (!target_directory(options.directory, target_dir)) {
      print_line("Directory name too long");
      return kExitDosError;
    }
    target = target_dir;
  }
  run_archive_at(options.archive_offset, options.path, target);
  if (options.run_record != nullptr) {
    EngineRunRecord& r = *options.run_record;
    uint8_t flags = 0;
    r.found = installer_record(&flags, &r.program, &r.arguments, &r.argument_count);
    r.temporary = (flags & kRunTemporary) != 0;
  }
  close_handles();
  return ctx.exit_code;
}
