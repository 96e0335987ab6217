// Entry headers: the soundness test, reading, and the resynchronisation that
// scans for the next sound header after damage.
#include <cstring>

#include "archive/archive_format.h"
#include "driver/console.h"
#include "driver/run_context.h"

namespace {

HeaderResult header_result() {
  return ctx.header.method == kMethodEnd ? kHeaderEnd : kHeaderEntry;
}

}  // namespace

uint32_t file_position(uint16_t handle) { return dos_seek(handle, kSeekFromCurrent, 0); }

void seek_to(uint16_t handle, uint32_t position) {
  dos_seek(handle, kSeekFromStart, static_cast<int32_t>(position));
}

// Marker 0, method FFh, FFh in every other byte: a read that stops early
// leaves a header that can never pass the soundness test (unless it is the
// two-byte end marker).
void clear_header() {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&ctx.header);
  std::memset(bytes, 0xFF, sizeof(EntryHeader));
  bytes[0] = 0;
}

bool validate_header() {
  const EntryHeader& h = ctx.header;
  if (h.marker != kEntryMarker) return false;
  if (h.method > kHighestMethod) return false;
  if (h.method == kMethodEnd) return true;
  if (h.packed_size >= 0x80000000u) return false;
  return (h.expanded_size >> 16) <= (kMaxExpandedSize >> 16);
}

// Reads the header at the archive handle's position. When it is not sound,
// scans forward byte by byte from the byte behind its first byte for a
// marker 1Ah that starts a sound header, and reports how far it went.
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
  seek_to(handle, start);
  for (;;) {
    uint8_t byte = 0;
    r = dos_read_file(handle, near_bytes(&byte), 1);
    if (r.failed) {
      report_dos_error(r.value);
      return kHeaderEnd;
    }
    if (r.value == 0) return kHeaderEnd;
    if (byte != kEntryMarker) continue;

    ctx.scan_position = file_position(handle);
    clear_header();
    ctx.header.marker = kEntryMarker;
    r = dos_read_file(handle, near_bytes(&ctx.header) + 1, sizeof(EntryHeader) - 1);
    if (r.failed) {
      report_dos_error(r.value);
      return kHeaderEnd;
    }
    if (!validate_header()) {
      seek_to(handle, ctx.scan_position);
      continue;
    }
    if (!ctx.quiet) {
      print_string("Skipped ");
      print_u32(ctx.scan_position - start);
      print_line(" bytes.");
    }
    return header_result();
  }
}
