// Installers: the archive's run record (extended record type 3,
// docs/FORMAT.md "Run"), the program it names run after an extraction in
// which everything succeeded, and the temporary directory the extraction
// may go into, removed after the program ends.
#pragma once

#include <cstdint>

#include "platform/far_area.h"

// After the first pass: walks the records once for the run record, and
// notes damage met among them. A refused record, or a second one, is
// reported (exit code 1) and the run goes on as for an archive without one.
void installer_read_record();
// Where the extraction goes when the user gave no target directory and a
// program is to run in a temporary directory: the new directory (made
// here), or "" for the usual place. nullptr when the directory could not be
// made (reported, exit code 7).
const char* installer_target(bool target_given);
// The `index`-th entry header (counting from 1) has just been read.
void installer_entry(uint32_t index);
// After the extraction: runs the program when everything succeeded, then
// removes the temporary directory; the exit code becomes the program's.
// Does not return when a signal ended the program.
void installer_finish(const char* target_dir, FarText own_path);

#if !defined(SFX_DOS) && !defined(_WIN32)
// For the engine's callers, after a run: the sound run record it read (the
// only one), its flags, the program's path and the `*count` stored
// arguments, each NUL-terminated, one after another; false for none.
bool installer_record(uint8_t* flags, const char** program, const char** arguments, uint16_t* count);
#endif
