// The first pass over the archive, the extended records behind its end
// marker, and the display of comments.
#include "archive/archive_walk.h"
#include "run/console.h"
#include "run/run_context.h"

namespace {

// Handles a record whose header is in ctx.record: the end record ends the
// records, a comment is found; a record of another type is skipped by its
// length. Lengths are unsigned: a skip only ever moves forward, and one that
// would pass the largest position the file pointer holds (on DOS, 4 GiB)
// ends the records. Returns 1
// for found, 0 for end, 2 to read the next record.
uint8_t handle_record(uint16_t handle) {
  if (ctx.record.type == kRecordEnd) return 0;
  if (ctx.record.type == kRecordComment) {
    ctx.record_is_comment = 1;
    return 1;
  }
  const FilePos here = file_position(handle);
  const FilePos next = here + ctx.record.length;
  if (next < here) return 0;
  seek_to(handle, next);
  return 2;
}

// Scans from `start` for a marker FEh whose record is accepted after damage
// (format/archive_layout.h): one of type 0 or 1, all of its header held. Returns the outcome of handle_record, or 0 at the end of the file
// or on a failed read.
uint8_t resynchronise_records(uint16_t handle) {
  const FilePos start = ctx.scan_position;
  constexpr uint16_t kBehindMarker = sizeof(ExtRecordHeader) - 1;
  ScanWindow window;
  scan_start(window, handle, start);
  // Types above 1 are passed over by the scan itself.
  if (!scan_to_marker(window, kRecordMarker, kBehindMarker, kLargestRecordTypeAfterDamage)) return 0;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&ctx.record);
  const uint16_t behind = scan_bytes_behind(window, kBehindMarker);
  scan_copy_behind(window, bytes + 1, behind);
  if (behind < kBehindMarker) return 0;
  bytes[0] = kRecordMarker;
  seek_to(handle, ctx.scan_position + kBehindMarker);
  print_string("Skipped ");
  print_number(ctx.scan_position - start);
  print_line(" bytes.");
  return handle_record(handle);
}

}  // namespace

// Walks the entry headers quietly to the end marker, leaves the first opening
// on the extended records and shows the archive comment.
void first_pass() {
  ctx.quiet = 1;
  while (read_entry_header() == kHeaderEntry) {
    const FilePos next = ctx.scan_position + 28 + ctx.header.packed_size;
    if (next < ctx.scan_position) break;
    seek_to(ctx.archive_handle, next);
  }
  // The walk ends at the end marker, unless the file ended first.
  ctx.archive_cut_short = ctx.exit_code < kExitDosError &&
                          !(ctx.header.marker == kEntryMarker && ctx.header.method == kMethodEnd);
  ctx.quiet = 0;
  ctx.record_handle = ctx.archive_handle;
  seek_to(ctx.record_handle, ctx.scan_position + 1);
  ctx.records_start = ctx.scan_position + 1;
  ctx.entry_counter = 0;
  next_comment_record();
  show_comment();
}

// Finds the next comment record; the handle then stands on its text.
bool next_comment_record() {
  const uint16_t handle = ctx.record_handle;
  ctx.record_is_comment = 0;
  for (;;) {
    ctx.scan_position = file_position(handle) + 1;
    ctx.record.entry_number = 0xFFFF;
    const DosResult r = dos_read_file(handle, near_bytes(&ctx.record), sizeof(ExtRecordHeader));
    if (r.failed) {
      report_dos_error(r.value);
      return false;
    }
    if (r.value < sizeof(ExtRecordHeader)) return false;
    uint8_t outcome;
    if (ctx.record.marker == kRecordMarker) {
      outcome = handle_record(handle);
    } else {
      print_line(kBadHeaderWarning);
      ctx.record_damage = 1;
      outcome = resynchronise_records(handle);
    }
    if (outcome != 2) return outcome == 1;
  }
}

// Shows the current comment when it belongs to the slot the counter names,
// in portions of at most one byte less than the input buffer, then moves on
// to the next comment record. Every call advances the counter.
void show_comment() {
  const auto slot = ctx.entry_counter++;  // 32 bits beyond DOS: no slot comes round again
  if (!ctx.record_is_comment || slot != ctx.record.entry_number) return;
  FarBytes text = far_block(ctx.input_segment);
  while (ctx.record.length != 0) {
    uint16_t n = static_cast<uint16_t>(ctx.input_size - 1);
    if (ctx.record.length < n) n = static_cast<uint16_t>(ctx.record.length);
    const DosResult r = dos_read_file(ctx.record_handle, text, n);
    if (r.failed) {
      report_dos_error(r.value);
      ctx.record_is_comment = 0;
      return;
    }
    if (r.value == 0) break;
    text[r.value] = 0;
    ctx.record.length -= r.value;
    if (!ctx.quiet_run) print_string(as_text(text));
  }
  if (!ctx.quiet_run) print_string(kLineEnd);
  next_comment_record();
}
