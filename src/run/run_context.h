// RunContext: the variables that live for the whole run, shared by the walk
// (archive/), the extraction (extract/) and the driver that sets them up.
#pragma once

#include <cstdint>

#include "archive/archive_walk.h"
#include "format/exit_codes.h"
#include "platform/far_area.h"

constexpr uint16_t kTargetDirSize = 80;   // with the backslash and the NUL
constexpr uint16_t kOutputPathSize = 80;  // with the NUL

struct RunContext {
  FilePos scan_position;          // see read_entry_header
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
  uint8_t record_damage;          // a record behind the end marker is not sound
  // Installers (driver/installer.cpp).
  uint8_t extract_only;           // /X: the archive's program is not run
  uint8_t keep_temp;              // /K: its temporary directory is kept
  // The user's arguments for the program: the first argument behind "--"
  // (whole arguments), or the offset in the PSP of the tail behind "--"
  // (DOS); 0 for none.
  uint16_t run_extra;
  FilePos records_start;          // the first record behind the end marker
#ifndef SFX_DOS
  // Trees (driver/tree.cpp): the CRC-32 of a
  // file restored from item records, taken over every byte expanded while
  // `whole_crc_on` is set.
  uint8_t whole_crc_on;
  uint32_t whole_crc;
#endif
};
extern RunContext ctx;
