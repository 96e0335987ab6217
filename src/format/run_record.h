// The run record (extended record type 3): the program an installer runs
// after its extraction, its stored arguments and whether the extraction
// goes into a temporary directory that is removed afterwards.
// docs/FORMAT.md ("Run") describes the record; this is its parser and its
// encoder. Pure functions: no DOS calls, no state.
#pragma once

#include <cstdint>

constexpr uint8_t kRecordRun = 3;

// Flag bits. A reader refuses a record with a bit it does not know.
enum : uint8_t {
  kRunTemporary = 0x01,  // extract into a new temporary directory, removed afterwards
  kRunKnownFlags = kRunTemporary,
};

// The longest run record a reader here takes; a longer one is refused
// unread.
constexpr uint32_t kRunRecordLimit = 4096;

// A run record as parsed. Byte ranges point into the record data given to
// parse_run_record; they are not NUL-terminated.
struct RunRecord {
  uint8_t flags;
  const uint8_t* program;  // a path from the extraction root (item path rules)
  uint16_t program_length;
  uint16_t argument_count;
  // The arguments as stored: argument_count times a u16 length and that
  // many bytes; no argument holds a NUL.
  const uint8_t* arguments;
  uint32_t arguments_length;
  // The program's entry (k >= 1: the k-th entry header), which a reader
  // that extracts flat runs under its entry name.
  uint32_t entry_index;
};

enum RunParse : uint8_t {
  kRunSound = 0,
  kRunTruncated,    // a field runs past the record's data
  kRunBadFlags,     // a flag bit this reader does not know
  kRunBadPath,      // the program's path breaks the item path rules
  kRunBadArgument,  // an argument holds a NUL
  kRunBadEntry,     // the entry index is 0
};

// Parses and checks one run record's data (the bytes behind its 8-byte
// header). Bytes behind the entry index are ignored (room for later
// fields).
RunParse parse_run_record(const uint8_t* data, uint32_t length, RunRecord* run);

// Moves to the next stored argument: its bytes and length, and `*at`
// behind it. Only for a record that parse_run_record found sound.
const uint8_t* next_run_argument(const RunRecord& run, uint32_t* at, uint16_t* length);

// Writes the record's data into `out`, `room` bytes long: the flags, the
// program's path, the `count` arguments (`arguments[i]`, `lengths[i]`
// bytes each), the entry index. Returns the bytes written, or 0 when they
// do not fit `room`. Checks nothing else: parse_run_record judges.
uint32_t write_run_record(uint8_t flags, const uint8_t* program, uint16_t program_length,
                          const uint8_t* const* arguments, const uint16_t* lengths, uint16_t count,
                          uint32_t entry_index, uint8_t* out, uint32_t room);
