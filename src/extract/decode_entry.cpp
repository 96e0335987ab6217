// The decode loop: chunks of packed data read from the archive into the
// input buffer and driven through the method's decode step by the decode
// pump (methods/decode_pump.h), which also keeps the CRC; the progress bar,
// and the output buffer written whenever it is nearly full.
#include "run/console.h"
#include "run/run_context.h"
#include "extract/extract.h"
#include "methods/decode_pump.h"
#include "methods/decode_step.h"
#include "methods/expander.h"
#ifndef SFX_DOS
#include "format/crc32.h"
#endif

namespace {

constexpr uint16_t kBarCells = 10;
constexpr uint8_t kEmptyCell = 176;  // light shade
constexpr uint8_t kFullCell = 219;   // full block
constexpr uint8_t kBackspace = 8;

// The bar's characters; nothing under /Q.
void repeat_char(uint8_t c, uint16_t count) {
  if (ctx.quiet_run) return;
  for (uint16_t i = 0; i < count; ++i) dos_display_char(c);
}

// Writes `fill` bytes from the start of `area`; a short write is error 101.
// Returns 0 on success, else the DOS error code. The fill is 0 afterwards.
uint16_t write_output(FarBytes area, uint16_t* fill) {
  const uint16_t count = *fill;
  *fill = 0;
#ifndef SFX_DOS
  if (ctx.whole_crc_on) ctx.whole_crc = crc32_update(ctx.whole_crc, area, count);
#endif
  if (count == 0 || ctx.test_only) return 0;  // /T writes nothing
  const DosResult r = dos_write_file(ctx.output_handle, area, count);
  if (r.failed) return r.value;
  return r.value < count ? kDosErrorWriteFault : 0;
}

// An entry whose data does not check out: the message and the exit code.
// Returns 0, decode_entry's result.
uint8_t report_crc_mismatch() {
  begin_failure();
  print_line("CRC mismatch, file damaged.");
  end_failure();
  raise_exit_code(kExitCheckFailed);
  return 0;
}

// Method 8's data begins with the largest code width (decode_pump.h).
// Returns 1 with it in *width, 0 after reporting why not.
uint8_t read_code_width(uint8_t* width) {
  // An entry without packed data has no width byte; the byte behind it
  // belongs to whatever follows.
  if (ctx.header.packed_size == 0) return report_crc_mismatch();
  const DosResult r = dos_read_file(ctx.archive_handle, near_bytes(width), 1);
  if (r.failed) {
    report_dos_error(r.value);
    return 0;
  }
  if (r.value == 0) return report_crc_mismatch();
  if (!code_width_is_sound(*width)) {
    begin_failure();
    print_string("Packed with too many bits (");
    print_u32(*width);
    print_line(")");
    end_failure();
    raise_exit_code(kExitCheckFailed);
    return 0;
  }
  ctx.header.packed_size -= 1;
  return 1;
}

// The stub's end of the decode pump: the output buffer, written whenever
// kFlushThreshold bytes of room or fewer are left, stored data written
// straight from the input buffer, and the progress bar.
struct BufferSink {
  static constexpr bool kChecksContract = false;
  FarBytes output;
  FarBytes input;
  uint16_t fill;
  uint16_t error;
  uint16_t cells;

  [[gnu::always_inline]] bool room(PumpRoom& room) {
    uint16_t size = static_cast<uint16_t>(ctx.output_size - fill);
    if (size <= kFlushThreshold) {
      error = write_output(output, &fill);
      if (error != 0) return false;
      size = ctx.output_size;
    }
    if (size > kMaxStepRoom) size = kMaxStepRoom;
    room.at = as_out(output + fill);
    room.seen = output + fill;
    room.size = size;
    return true;
  }

  [[gnu::always_inline]] bool took(const PumpCall& call, uint32_t total) {
    if (call.room == 0) {  // stored
      fill = call.produced;
      error = write_output(input, &fill);
      if (error != 0) return false;
    } else {
      fill = static_cast<uint16_t>(fill + call.produced);
    }
    update_progress(total, ctx.header.expanded_size, kBarCells, &cells);
    return true;
  }
};

}  // namespace

// The loop itself, behind the entry's name; 1 when the CRC matched.
static uint8_t decode_and_check();

// The bar measures bytes done against bytes expected, both shifted down
// together until they fit 16 bits; it fills from left to right and never
// empties.
void update_progress(uint32_t done, uint32_t expected, uint16_t cells, uint16_t* drawn) {
  while ((done >> 16) != 0 || (expected >> 16) != 0) {
    done >>= 1;
    expected >>= 1;
  }
  uint32_t count = cells;
  if (expected != 0) {
    count = done * cells / expected;
    if (count > cells) count = cells;
  }
  if (count > *drawn) {
    repeat_char(kFullCell, static_cast<uint16_t>(count - *drawn));
    *drawn = static_cast<uint16_t>(count);
  }
}

uint8_t decode_entry() {
  if (ctx.quiet_run) {
    set_line_prefix(ctx.header.name);
  } else {
    print_string(ctx.test_only ? "Testing " : "Expanding ");
#ifdef SFX_DOS
    print_string(ctx.header.name);
#else
    print_entry_name();
#endif
    dos_display_char(' ');
  }
  const uint8_t sound = decode_and_check();
  set_line_prefix(nullptr);
  return sound;
}

static uint8_t decode_and_check() {
  const uint8_t method = ctx.header.method;
  repeat_char(kEmptyCell, kBarCells);
  repeat_char(kBackspace, kBarCells);

  const FarState state = as_state(far_block(ctx.state_segment));
  const FarBytes input = far_block(ctx.input_segment);
  uint8_t width = 0;
  if (method == kMethodLzwRle && !read_code_width(&width)) return 0;
  expander_init(method, state, width);
  const uint32_t packed_size = ctx.header.packed_size;

  BufferSink sink{far_block(ctx.output_segment), input, 0, 0, 0};
  PumpTally tally;
  uint32_t bytes_read = 0;
  for (;;) {
    // Read a chunk: a whole buffer, never past the entry's packed data.
    uint16_t count = ctx.input_size;
    if (packed_size - bytes_read < count) count = static_cast<uint16_t>(packed_size - bytes_read);
    const DosResult r = dos_read_file(ctx.archive_handle, input, count);
    if (r.failed) {
      report_dos_error(r.value);
      return 0;
    }
    bytes_read += r.value;
    const uint16_t final = (r.value == 0 || bytes_read == packed_size) ? 1 : 0;
    const PumpResult result = pump_chunk(method, state, input, r.value, final, tally, sink);
    if (result == kPumpChunkUsed) continue;
    if (result == kPumpComplete) {
      repeat_char(kBackspace, sink.cells);
      if (tally.crc != ctx.header.crc) return report_crc_mismatch();
      sink.error = write_output(sink.output, &sink.fill);
      if (sink.error == 0) {
        if (!ctx.quiet_run) print_line(ctx.test_only ? "OK        " : "Finished. ");
        return 1;
      }
    }
    report_dos_error(sink.error);
    return 0;
  }
}
