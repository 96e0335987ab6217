// The run's shared state: StubParams, the block inside the stub's own image
// through which the attaching tool says where the archive starts, and
// RunContext, the variables that live for the whole run.
#pragma once

#include <cstdint>

#include "archive/archive_format.h"
#include "platform/far_area.h"

// StubParams sits in the stub's writable data directly behind the 8-byte tag
// "SFXPARMS", which stands exactly once in the image. The attaching tool
// finds the tag and fills in the archive offset and the fallback name.
constexpr char kStubParamsTag[] = "SFXPARMS";
constexpr uint16_t kStubParamsTagSize = 8;

struct __attribute__((packed)) StubParams {
  uint16_t environment_segment;  // copied from PSP:2Ch at start
  uint32_t archive_offset;       // first entry header; 0: nothing attached
  char fallback_name[13];        // own 8.3 name, for DOS versions below 3
};
static_assert(sizeof(StubParams) == 19, "StubParams is 2 + 4 + 13 bytes");

// The tag and the block, laid out together in the image.
struct __attribute__((packed)) TaggedStubParams {
  char tag[kStubParamsTagSize];
  StubParams params;
};
extern volatile TaggedStubParams stub_params;

constexpr uint16_t kTargetDirSize = 80;   // with the backslash and the NUL
constexpr uint16_t kOutputPathSize = 80;  // with the NUL

struct RunContext {
  uint32_t scan_position;         // see read_entry_header
  uint16_t archive_handle;        // headers and packed data
  uint16_t record_handle;         // stays on the extended records
#ifdef SFX_DOS
  uint16_t entry_counter;         // next comment slot; 0 is the archive
#else
  uint32_t entry_counter;         // as on DOS, but never wrapping to slot 0
#endif
  uint16_t input_segment;         // input buffer: packed chunks, comment text
  uint16_t input_size;            // 1024..65024, a multiple of 512
  uint16_t output_handle;         // the file being extracted
  uint16_t output_segment;        // output buffer
  uint16_t output_size;           // 1024..65024, a multiple of 512
  uint16_t state_segment;         // the DecoderState block
  EntryHeader header;             // the current entry header
  ExtRecordHeader record;         // the current extended-record header
  uint8_t exit_code;              // only ever raised
  uint8_t quiet;                  // 1 during the first pass
  // Set when next_comment_record last found a comment record (type 1); only
  // then does the current record hold a comment to show.
  uint8_t record_is_comment;
  uint8_t overwrite_all;          // the /W switch, or A at the question
  // The program's own switches beyond /W.
  uint8_t never_overwrite;        // /N: existing files are skipped
  uint8_t list_only;              // /L: the entries are listed, nothing written
  uint8_t test_only;              // /T: expanded and checked, nothing written
  uint8_t quiet_run;              // /Q: only failures and questions
  uint8_t show_help;              // /? (and -h, --help on a POSIX host)
  uint8_t show_version;           // --version on a POSIX host
  uint8_t header_damage;          // a bad header was met in the entry walk
  uint8_t archive_cut_short;      // the first pass found no end marker
#ifndef SFX_DOS
  // Trees (extract/tree.cpp): where the records begin, and the CRC-32 of
  // a file restored from item records, taken over every byte expanded
  // while `whole_crc_on` is set.
  uint32_t records_start;
  uint8_t whole_crc_on;
  uint32_t whole_crc;
#endif
};
extern RunContext ctx;

// Exit codes.
constexpr uint8_t kExitOk = 0;
constexpr uint8_t kExitCheckFailed = 1;
constexpr uint8_t kExitNoMemory = 2;
constexpr uint8_t kExitDosError = 7;

// Everything program_entry (platform/program_entry.h) does but end the process; the exit code.
uint8_t program_main();
void parse_command_tail(uint16_t psp, char* target_dir);
// The whole arguments, where the system hands them over (platform_has_arguments);
// the target directory as typed, or nullptr.
const char* read_arguments();
void run_archive(const char* target_dir);
// run_archive for an archive at `archive_offset` in the file `own_path`
// (the engine's entry, driver/engine.cpp, names both).
void run_archive_at(uint32_t archive_offset, FarText own_path, const char* target_dir);
uint16_t allocate_work_buffer(uint16_t divisor, uint16_t* segment);
FarText find_own_path();
uint16_t decoder_state_size();
// The entry list of /L (listing.cpp).
void list_heading();
void list_entry();
void list_count(uint32_t entries);
