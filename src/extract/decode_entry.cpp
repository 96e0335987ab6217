// The decode loop: chunks of packed data read from the archive into the
// input buffer and driven through the method's decode step by the decode
// pump (methods/decode_pump.h), which also keeps the CRC; the progress bar,
// and the output buffer written whenever it is nearly full.
#include <cstring>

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
    print_number(*width);
    print_line(")");
    end_failure();
    raise_exit_code(kExitCheckFailed);
    return 0;
  }
  ctx.header.packed_size -= 1;
  return 1;
}

#if defined(SFX_PIECES)
// Stored and expanded data where the platform lends its buffer
// (platform_piece_buffer): chunks of stored data are read into it and the
// decode steps write into it, and each piece of kOutputPiece bytes goes to
// the file as soon as it is complete, at an offset that is a multiple of
// the piece. The buffer holds the piece being filled from its start; a
// step's bytes past the piece's end (its last step reaches past it) move
// to the start once the piece is written, and a read of stored data ends
// at the piece's end.
//
// Everything else runs as through the buffers: the same rooms, the same
// points where the output buffer would be written (its flushes), the CRC
// of each step's bytes where they stand. What moves is the moment a failed
// write becomes known, and the console still shows what the loop through
// the buffers shows: the bar stands at most at the bytes known to be in
// the file, and is brought to that loop's position before the run ends.
// On a failed write that is where it stood when that loop's write failed:
// for expanded data the end of the output buffer whose flush would have
// failed, reported at once when that flush has passed, else at that flush
// or, for the last buffer, after the CRC; for stored data, which that loop
// writes a chunk at a time as it reads it, the start of the chunk, at once
// (its chunks are whole input buffers from the entry's start).

// Gathering pays for buffers of this size and more (the output buffer, or
// for stored data the input buffer). Since a flush comes at least
// kSmallestStagedBuffer - kFlushThreshold bytes after the one before, and
// less than a piece and one step's room is held back from the file, no
// more than kMostFlushed flushed buffers then wait for their bytes.
constexpr uint16_t kSmallestStagedBuffer = 32768;
constexpr uint32_t kMostFlushed = (kOutputPiece + kMaxStepRoom) / (kSmallestStagedBuffer - kFlushThreshold) + 1;

struct Staging {
  FarOut buffer;        // nullptr: the loop goes through its own buffers
  uint32_t base;        // the entry's offset of the buffer's first byte
  uint32_t produced;    // bytes of the entry produced so far
  uint32_t written;     // bytes of the entry in the file
  uint32_t open_start;  // where the output buffer being filled begins
  // The output buffers flushed so far whose bytes are not all in the file
  // yet, in order (see kMostFlushed): one after the other from
  // flushed_start on, each up to its end.
  uint32_t flushed_start;
  uint32_t flushed_end[kMostFlushed];
  uint8_t flushed;
  bool stored;
  uint32_t failed_at;     // where a write stopped (kNotFailed: none did) ...
  uint16_t failed_error;  // ... with this error (0: the disk was full)
};

constexpr uint32_t kNotFailed = 0xFFFFFFFFu;

void stage_begin(Staging* s, uint8_t method) {
  *s = Staging{};
  s->failed_at = kNotFailed;
  s->stored = method == kMethodStored;
  if (ctx.test_only) return;  // /T writes nothing
  if ((s->stored ? ctx.input_size : ctx.output_size) < kSmallestStagedBuffer) return;
  s->buffer = platform_piece_buffer();
}

// Where the entry's next byte goes in the buffer.
FarOut stage_next(const Staging* s) { return s->buffer + (s->produced - s->base); }

// Writes the entry's bytes up to `end` that are not in the file yet (all
// in the buffer). A write that stops short keeps its place and its error.
void stage_write(Staging* s, uint32_t end) {
  if (s->failed_at == kNotFailed && s->written < end) {
    const uint32_t count = end - s->written;
    const PieceWrite w = platform_write_piece(ctx.output_handle, s->buffer + (s->written - s->base), count);
    s->written += w.written;
    if (w.written < count) {
      s->failed_at = s->written;
      s->failed_error = w.error;
    }
  }
  // Buffers now wholly in the file are done with.
  while (s->flushed != 0 && s->flushed_end[0] <= s->written) {
    s->flushed_start = s->flushed_end[0];
    --s->flushed;
    std::memmove(s->flushed_end, s->flushed_end + 1, s->flushed * sizeof s->flushed_end[0]);
  }
}

// A failed write that the loop through the buffers would have reported by
// now: the error it would have reported (a write that stopped after the
// first byte of that loop's write is a short one, error 101; one that
// wrote none of it fails with its own error, or is short when the disk was
// full), with the bar where it stood then. 0 when there is none.
uint16_t stage_failure(const Staging* s, uint16_t* cells) {
  uint32_t start = s->flushed_start;
  uint32_t bar = 0;
  if (s->stored) {
    if (s->failed_at == kNotFailed) return 0;
    start = s->failed_at - s->failed_at % ctx.input_size;
    bar = start;
  } else {
    for (uint8_t i = 0;; start = s->flushed_end[i++]) {
      if (i == s->flushed) return 0;
      bar = s->flushed_end[i];
      if (s->failed_at < bar) break;
    }
  }
  update_progress(bar, ctx.header.expanded_size, kBarCells, cells);
  return s->failed_at > start || s->failed_error == 0 ? static_cast<uint16_t>(kDosErrorWriteFault)
                                                      : s->failed_error;
}

// The output buffer's flush: its bytes [open_start, produced) join the
// flushed ones. Returns the error that flush reports, else 0.
uint16_t stage_flush(Staging* s, uint16_t* cells) {
  if (s->flushed == kMostFlushed) return kDosErrorWriteFault;  // not reached (kSmallestStagedBuffer)
  if (s->produced > s->written) {
    if (s->flushed == 0) s->flushed_start = s->open_start;
    s->flushed_end[s->flushed++] = s->produced;
  }
  s->open_start = s->produced;
  return stage_failure(s, cells);
}

// After a step (or a chunk of stored data) that brought the entry to
// `total` bytes with the `count` it put into the buffer: a piece that is
// complete is written, and what lies past it moves to the buffer's start.
// Returns the error of a failed write that is to be reported now, else 0.
uint16_t stage_step(Staging* s, uint32_t total, uint16_t count, uint16_t* cells) {
  // A whole file's CRC-32 runs over the bytes as write_output would take
  // them: all of them, in order, before any is in the file.
  if (ctx.whole_crc_on) ctx.whole_crc = crc32_update(ctx.whole_crc, stage_next(s), count);
  s->produced = total;
  if (s->stored) s->open_start = total;  // written as it is read
  if (total - s->base >= kOutputPiece) {
    stage_write(s, s->base + kOutputPiece);
    std::memmove(s->buffer, s->buffer + kOutputPiece, total - s->base - kOutputPiece);
    s->base += kOutputPiece;
    if (const uint16_t error = stage_failure(s, cells)) return error;
  }
  update_progress(s->written, ctx.header.expanded_size, kBarCells, cells);
  return 0;
}

// Before the run ends (the entry complete, or a read failed): what the
// loop through the buffers has written by then goes to the file, and with
// `all` the rest too. Returns the error of a failed write that loop would
// have reported, else 0; the bar then stands at all bytes produced.
uint16_t stage_settle(Staging* s, bool all, uint16_t* cells) {
  stage_write(s, s->open_start);
  if (const uint16_t error = stage_failure(s, cells)) return error;
  if (all) stage_write(s, s->produced);
  update_progress(s->produced, ctx.header.expanded_size, kBarCells, cells);
  return 0;
}

// The current entry's.
Staging entry_staging;
#endif

// The stub's end of the decode pump: the output buffer, written whenever
// kFlushThreshold bytes of room or fewer are left, stored data written
// straight from the input buffer, and the progress bar. On a host that
// lends its buffer the output goes to the ring there instead (Staging),
// with the same rooms and the same flush points.
struct BufferSink {
  static constexpr bool kChecksContract = false;
  FarBytes output;
  FarBytes input;
  uint16_t fill;
  uint16_t error;
  uint16_t cells;
#if defined(SFX_PIECES)
  Staging* staging;
#endif

  [[gnu::always_inline]] bool room(PumpRoom& room) {
    uint16_t size = static_cast<uint16_t>(ctx.output_size - fill);
    if (size <= kFlushThreshold) {
#if defined(SFX_PIECES)
      if (staging->buffer != nullptr) {
        error = stage_flush(staging, &cells);
        fill = 0;
      } else
#endif
        error = write_output(output, &fill);
      if (error != 0) return false;
      size = ctx.output_size;
    }
    if (size > kMaxStepRoom) size = kMaxStepRoom;
    room.at = as_out(output + fill);
    room.seen = output + fill;
#if defined(SFX_PIECES)
    if (staging->buffer != nullptr) {
      room.at = stage_next(staging);
      room.seen = room.at;
    }
#endif
    room.size = size;
    return true;
  }

  [[gnu::always_inline]] bool took(const PumpCall& call, uint32_t total) {
#if defined(SFX_PIECES)
    if (staging->buffer != nullptr) {
      fill = static_cast<uint16_t>(fill + call.produced);
      error = stage_step(staging, total, call.produced, &cells);
      return error == 0;
    }
#endif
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

#if defined(SFX_PIECES)
  BufferSink sink{far_block(ctx.output_segment), input, 0, 0, 0, &entry_staging};
#else
  BufferSink sink{far_block(ctx.output_segment), input, 0, 0, 0};
#endif
  PumpTally tally;
  uint32_t bytes_read = 0;
#if defined(SFX_PIECES)
  Staging* const staging = &entry_staging;
  stage_begin(staging, method);
  const bool staged = staging->buffer != nullptr;
#endif
  for (;;) {
    // Read a chunk: a whole buffer, never past the entry's packed data.
    uint16_t count = ctx.input_size;
    if (packed_size - bytes_read < count) count = static_cast<uint16_t>(packed_size - bytes_read);
    FarBytes chunk = input;
#if defined(SFX_PIECES)
    // Stored data are read where they are gathered, up to the piece's end.
    if (staged && method == kMethodStored) {
      chunk = stage_next(staging);
      const uint32_t space = kOutputPiece - (staging->produced - staging->base);
      if (count > space) count = static_cast<uint16_t>(space);
    }
#endif
    const DosResult r = dos_read_file(ctx.archive_handle, chunk, count);
    if (r.failed) {
#if defined(SFX_PIECES)
      // That loop has written its flushed buffers by now.
      if (staged && (sink.error = stage_settle(staging, false, &sink.cells)) != 0) {
        report_dos_error(sink.error);
        return 0;
      }
#endif
      report_dos_error(r.value);
      return 0;
    }
    bytes_read += r.value;
    const uint16_t final = (r.value == 0 || bytes_read == packed_size) ? 1 : 0;
    const PumpResult result = pump_chunk(method, state, chunk, r.value, final, tally, sink);
    if (result == kPumpChunkUsed) continue;
    if (result == kPumpComplete) {
#if defined(SFX_PIECES)
      if (staged) sink.error = stage_settle(staging, true, &sink.cells);
      if (sink.error == 0)
#endif
      {
        repeat_char(kBackspace, sink.cells);
        if (tally.crc != ctx.header.crc) return report_crc_mismatch();
#if defined(SFX_PIECES)
        // The last buffer's flush, whose bytes are in the file already
        // unless their write failed.
        if (staged) {
          sink.error = stage_flush(staging, &sink.cells);
        } else
#endif
          sink.error = write_output(sink.output, &sink.fill);
        if (sink.error == 0) {
          if (!ctx.quiet_run) print_line(ctx.test_only ? "OK        " : "Finished. ");
          return 1;
        }
      }
    }
    report_dos_error(sink.error);
    return 0;
  }
}
