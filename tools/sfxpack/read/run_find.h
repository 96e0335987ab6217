// The run record of an archive, for `sfxpack list`. The listing itself is
// the stub's engine's, which also reports a run record it refuses; this
// finds the program of a sound one, which the listing does not show, with
// as little reading as a reader can do: from the archive's offset it hops
// from entry header to entry header by their packed sizes to the end
// marker, then walks the extended records behind it as the stub does,
// taking the run record (docs/FORMAT.md, section 3.4) and passing over the
// others by their lengths. A header that is not sound ends the search (the
// engine's listing reports the damage, and a damaged archive runs
// nothing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ArchiveSource;

struct FoundRun {
  // A sound run record, the only one: not when it is refused or a second
  // one stands behind it, as the stub then runs nothing.
  bool found = false;
  uint8_t flags = 0;
  std::string program;
  std::vector<std::string> arguments;
  uint32_t entry_index = 0;
};

// The run record of the archive at `offset` in `file`.
FoundRun find_run_record(const ArchiveSource& file, uint64_t offset);

// The line `sfxpack list` shows for it:
//   Runs: app/install.sh ARG "arg with blank" (in a temporary directory, removed afterwards)
// Paths and arguments in the escaped form of display_path; one that is
// empty or holds a blank or a double quote is put in double quotes, with
// \" for a quote inside.
std::string run_line(const FoundRun& run);
