// Whole trees from item records (extended record type 2, docs/FORMAT.md):
// directories, files at their paths, files joined from pieces, modes,
// times and symbolic links. The host and Windows builds only: the DOS
// build skips the records, as any older reader does, and extracts flat.
//
// The records are read as they stand behind the end marker, through an
// opening of the archive file of their own, in the order the format gives
// them: directory items first (made before any entry), then one item per
// entry in ascending entry index (read as the entries come), then link
// items (made after the last entry). Nothing is held but the current item
// and, while a file's pieces are joined, that file's fields; where a second
// look is needed (a second item for one path, the links of the archive,
// the directories' modes and times at the end) the records are read again.
#pragma once

#include <cstdint>

#ifndef SFX_DOS

#include "platform/far_area.h"

// Opens the records once more and finds whether the archive has any item
// record; without one every other tree_* call does nothing and the run is
// as for an archive of flat entries.
void tree_open(FarText own_path);
bool tree_active();
// The directory items: made (with their missing parents), listed under /L.
void tree_directories();
// The entry just read (the `index`-th, counting from 1): true when its item
// took it (extracted at its path, joined to its file, listed, tested, or
// refused); false when it goes flat as today.
bool tree_entry(uint32_t index);
// After the last entry: an unfinished file, the link items, then the
// directories' modes and times.
void tree_finish();
// The /L heading of an archive with items.
void tree_list_heading();

#endif
