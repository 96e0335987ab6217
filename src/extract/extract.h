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
#ifndef SFX_DOS
// Temporary name number `n` ("_SFXnnnn.TMP" and its NUL) at `at`.
void write_temp_name(char* at, uint16_t n);
// Shows a tree path (or a link's target) safely: valid UTF-8 as it is,
// control characters (C0, DEL, C1) and bytes that are no UTF-8 as '?'.
void print_tree_bytes(const uint8_t* p, uint16_t n);
void print_tree_text(const char* text);
// The tree path the entry being expanded goes to (nullptr: its 8.3 name),
// which "Expanding" names; print_entry_name shows the one or the other.
void set_entry_path(const char* path);
void print_entry_name();
#endif
uint8_t decode_entry();
void update_progress(uint32_t done, uint32_t expected, uint16_t cells, uint16_t* drawn);
// Whether the current header's name may become a file name.
bool name_is_safe();
