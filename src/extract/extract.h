// Extraction of one entry: output path, overwrite question, the decode loop
// with its progress bar and CRC check.
#pragma once

#include <cstdint>

// `target_dir` is put in front of each entry's name for the file services:
// the target directory as DOS takes it, or "" once the platform resolves
// names from the target's handle.
void extract_entry(const char* target_dir);
// The directory that messages name an entry in (the target as typed).
void set_shown_directory(const char* dir);
const char* shown_directory_text();
uint8_t decode_entry();
void update_progress(uint32_t done, uint32_t expected, uint16_t cells, uint16_t* drawn);
// Whether the current header's name may become a file name.
bool name_is_safe();
