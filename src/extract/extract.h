// Extraction of one entry: output path, overwrite question, the decode loop
// with its progress bar and CRC check.
#pragma once

#include <cstdint>

void extract_entry(const char* target_dir);
uint8_t decode_entry();
void update_progress(uint32_t done, uint32_t expected, uint16_t cells, uint16_t* drawn);
// Whether the current header's name may become a file name.
bool name_is_safe();
