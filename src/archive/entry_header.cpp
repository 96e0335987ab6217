// Entry headers: the soundness test, reading, and the resynchronisation that
// scans for the next sound header after damage.
#include "archive/archive_walk.h"
#include "run/console.h"
#include "run/run_context.h"

namespace {

HeaderResult header_result() {
  return ctx.header.method == kMethodEnd ? kHeaderEnd : kHeaderEntry;
}

}  // namespace

uint32_t file_position(uint16_t handle) { return dos_seek(handle, kSeekFromCurrent, 0); }

void seek_to(uint16_t handle, uint32_t position) {
  dos_seek(handle, kSeekFromStart, static_cast<int32_t>(position));
}

// The current header pre-filled and tested by the format's rules.
void clear_header() { prefill_header(ctx.header); }

bool validate_header() { return header_is_sound(ctx.header); }

void scan_start(ScanWindow& window, uint16_t handle, uint32_t position) {
  seek_to(handle, position);
  window.handle = handle;
  window.base = position;
  window.length = 0;
  window.at = 0;
  window.at_end = 0;
}

bool scan_to_marker(ScanWindow& window, uint8_t marker, uint16_t ahead, uint8_t largest_next) {
  const FarBytes buffer = far_block(ctx.input_segment);
  for (;;) {
    uint16_t at = window.at;
    const uint16_t length = window.length;
    for (;; ++at) {
      while (at < length && buffer[at] != marker) ++at;
      if (at == length) break;
      ctx.scan_position = window.base + at + 1;
      if (length - at <= ahead) break;  // not all of it held
      if (buffer[static_cast<uint16_t>(at + 1)] <= largest_next) {
        window.at = at;
        return true;
      }
    }
    window.at = at;
    if (window.at_end) return at < length;
    // Keep the marker and what is behind it (or nothing), and read on
    // behind the bytes kept.
    const uint16_t kept = static_cast<uint16_t>(length - at);
    for (uint16_t i = 0; i < kept; ++i) buffer[i] = static_cast<uint8_t>(buffer[static_cast<uint16_t>(at + i)]);
    window.base += at;
    window.at = 0;
    window.length = kept;
    const DosResult r = dos_read_file(window.handle, buffer + kept, static_cast<uint16_t>(ctx.input_size - kept));
    if (r.failed) {
      report_dos_error(r.value);
      return false;
    }
    if (r.value == 0) window.at_end = 1;
    window.length = static_cast<uint16_t>(kept + r.value);
  }
}

uint16_t scan_bytes_behind(const ScanWindow& window, uint16_t ahead) {
  const uint16_t held = static_cast<uint16_t>(window.length - window.at - 1);
  return held < ahead ? held : ahead;
}

void scan_copy_behind(const ScanWindow& window, uint8_t* to, uint16_t count) {
  const FarBytes buffer = far_block(ctx.input_segment);
  for (uint16_t i = 0; i < count; ++i) to[i] = buffer[static_cast<uint16_t>(window.at + 1 + i)];
}

// Reads the header at the archive handle's position. When it is not sound,
// scans forward from the byte behind its first byte for a marker 1Ah that
// starts a sound header, and reports how far it went. The handle then stands
// behind the header found (or at the end of the file).
HeaderResult read_entry_header() {
  const uint16_t handle = ctx.archive_handle;
  ctx.scan_position = file_position(handle) + 1;
  clear_header();
  DosResult r = dos_read_file(handle, near_bytes(&ctx.header), sizeof(EntryHeader));
  if (r.failed) {
    report_dos_error(r.value);
    return kHeaderEnd;
  }
  if (validate_header()) return header_result();

  if (!ctx.quiet) {
    print_line(kBadHeaderWarning);
    ctx.header_damage = 1;
  }
  const uint32_t start = ctx.scan_position;
  constexpr uint16_t kBehindMarker = sizeof(EntryHeader) - 1;
  ScanWindow window;
  scan_start(window, handle, start);
  for (; scan_to_marker(window, kEntryMarker, kBehindMarker, kLargestMethodAfterDamage); ++window.at) {
    // A header cut short by the end of the file keeps FFh in what is
    // missing, as after a short read.
    const uint16_t behind = scan_bytes_behind(window, kBehindMarker);
    clear_header();
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&ctx.header);
    bytes[0] = kEntryMarker;
    scan_copy_behind(window, bytes + 1, behind);
    if (!validate_header()) continue;
    seek_to(handle, ctx.scan_position + behind);
    if (!ctx.quiet) {
      print_string("Skipped ");
      print_u32(ctx.scan_position - start);
      print_line(" bytes.");
    }
    return header_result();
  }
  return kHeaderEnd;
}
