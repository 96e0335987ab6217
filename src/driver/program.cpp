// Start-up, command line, memory plan and the main loop over the entries.
#include <cstring>

#include "archive/archive_format.h"
#include "driver/console.h"
#include "driver/run_context.h"
#include "extract/extract.h"
#include "methods/decode_step.h"
#include "platform/program_entry.h"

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

// The command tail runs from PSP:81h to the first carriage return. A slash
// starts a switch (/W or /w sets overwrite-all; the rest of the token up to a
// blank or carriage return is skipped); any other character above 20h starts
// a directory token, which replaces an earlier one and gets a backslash
// unless it ends in a backslash or a colon.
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
      if (c == 'W' || c == 'w') ctx.overwrite_all = 1;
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

  const FarText own_path = find_own_path();

  // First pass through the first opening, which then stays on the records.
  uint16_t handle = open_read_only(own_path);
  if (handle == kInvalidHandle) return;
  ctx.archive_handle = handle;
  seek_to(handle, archive_offset);
  first_pass();

  // Second pass: the entries, through a second opening.
  handle = open_read_only(own_path);
  if (handle == kInvalidHandle) return;
  ctx.archive_handle = handle;
  uint32_t position = archive_offset;
  for (;;) {
    seek_to(handle, position);
    if (read_entry_header() == kHeaderEnd) return;
    show_comment();
    // The next header lies behind this entry's packed data, whatever the
    // expansion reads of it.
    const uint32_t data_start = file_position(handle);
    position = data_start + ctx.header.packed_size;
    if (position < data_start) return;  // past any file DOS can hold
    extract_entry(target_dir);
    if (ctx.exit_code >= kExitNoMemory) return;
  }
}

uint8_t program_main() {
  const uint16_t psp = psp_segment();
  stub_params.params.environment_segment = peek_word(psp, kPspEnvironment);
  ctx.overwrite_all = 0;
  char target_dir[kTargetDirSize];
  parse_command_tail(psp, target_dir);
  dos_resize_program_block(kProgramBlockParagraphs);
  ctx.exit_code = kExitOk;
  if (directory_too_long) {
    print_line("Directory name too long");
    ctx.exit_code = kExitDosError;
  } else {
    run_archive(target_dir);
  }
  return ctx.exit_code;
}

void program_entry() { dos_exit(program_main()); }
