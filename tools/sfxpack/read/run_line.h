// The line `sfxpack list` shows for an archive's run record, which the
// engine's listing finds (and reports itself when it refuses one) but does
// not show.
#pragma once

#include <string>

#include "sfxstub/engine.h"

// For a record the engine found:
//   Runs: app/install.sh ARG "arg with blank" (in a temporary directory, removed afterwards)
// Paths and arguments in the escaped form of display_path; one that is
// empty or holds a blank or a double quote is put in double quotes, with
// \" for a quote inside.
std::string run_line(const EngineRunRecord& run);
