// The run record's parser and encoder; see run_record.h.
#include "format/run_record.h"

#include "format/archive_layout.h"
#include "format/item_record.h"

namespace {

// Low byte first, one byte at a time, so `p` may be unaligned: 0x1234 is stored as 34 12.
void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Walks the layout first and judges flags, path and entry index last, so a short record with an
// unknown flag gives kRunTruncated. Fields are filled in on the way: after a failure `run` may be
// partly set.
RunParse parse_run_record(const uint8_t* data, uint32_t length, RunRecord* run) {
  // flags, the path's length; the path; the count; the arguments; the index.
  if (length < 3) return kRunTruncated;
  run->flags = data[0];
  run->program_length = load_le16(data + 1);
  run->program = data + 3;
  uint32_t at = 3u + run->program_length;
  // Covers the path's bytes and the count behind them in one check.
  if (length < at + 2) return kRunTruncated;
  run->argument_count = load_le16(data + at);
  at += 2;
  run->arguments = data + at;
  for (uint16_t i = 0; i < run->argument_count; ++i) {
    if (length < at + 2) return kRunTruncated;
    const uint16_t n = load_le16(data + at);
    at += 2;
    if (length < at + n) return kRunTruncated;
    for (uint16_t k = 0; k < n; ++k)
      if (data[at + k] == 0) return kRunBadArgument;
    at += n;
  }
  // Length prefixes included: arguments of 1 and 2 bytes make 3 + 4 = 7.
  run->arguments_length = static_cast<uint32_t>(data + at - run->arguments);
  if (length < at + 4) return kRunTruncated;
  run->entry_index = load_le32(data + at);
  if ((run->flags & ~kRunKnownFlags) != 0) return kRunBadFlags;
  if (!item_path_is_safe(run->program, run->program_length)) return kRunBadPath;
  if (run->entry_index == 0) return kRunBadEntry;
  return kRunSound;
}

// Start with `*at` 0 and call at most argument_count times; no bound is checked here.
const uint8_t* next_run_argument(const RunRecord& run, uint32_t* at, uint16_t* length) {
  const uint8_t* p = run.arguments + *at;
  *length = load_le16(p);
  *at += 2u + *length;
  return p + 2;
}

uint32_t write_run_record(uint8_t flags, const uint8_t* program, uint16_t program_length,
                          const uint8_t* const* arguments, const uint16_t* lengths, uint16_t count,
                          uint32_t entry_index, uint8_t* out, uint32_t room) {
  // A 5-byte path and one 2-byte argument take 14 + 4 = 18 bytes.
  uint32_t size = 1u + 2u + program_length + 2u + 4u;
  for (uint16_t i = 0; i < count; ++i) size += 2u + lengths[i];
  // Tested before the first store, so a refusal leaves `out` untouched.
  if (size > room) return 0;
  uint8_t* p = out;
  *p++ = flags;
  store_le16(p, program_length);
  p += 2;
  for (uint16_t k = 0; k < program_length; ++k) *p++ = program[k];
  store_le16(p, count);
  p += 2;
  for (uint16_t i = 0; i < count; ++i) {
    store_le16(p, lengths[i]);
    p += 2;
    for (uint16_t k = 0; k < lengths[i]; ++k) *p++ = arguments[i][k];
  }
  for (int k = 0; k < 4; ++k) *p++ = static_cast<uint8_t>(entry_index >> (8 * k));
  return size;
}
