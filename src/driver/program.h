// The driver: the program's start, its switches and arguments, the work
// buffers, and the run over the archive that the walk and the extraction
// carry out; the list of /L.
#pragma once

#include <cstdint>

#include "format/stub_params.h"
#include "platform/far_area.h"

// The stub's own StubParams (format/stub_params.h), filled in by the
// attaching tool.
extern volatile TaggedStubParams stub_params;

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
#ifndef SFX_DOS
// The 8.3 name as the list shows it; the columns it takes.
uint16_t list_print_name(const char* name);
// A number right-aligned in `width` columns, as the list shows sizes.
void list_print_right(uint32_t value, uint16_t width);
#endif
void list_count(uint32_t entries);
