// The run record of an installer (docs/FORMAT.md, section 3.4): the packed
// file that a reader runs after an extraction in which everything
// succeeded, the arguments stored for it, and whether the extraction goes
// into a temporary directory that is removed afterwards.
//
// The program is named as the archive holds it: by its item path in a tree
// (app/install.sh for the file install.sh below the argument app), by its
// entry name under --flat (in any case; the record stores it as the entry
// has it). It must be a packed regular file, not a directory or a link; the
// record holds its entry index (its first entry when it is in pieces).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pack/encode/encoders.h"
#include "pipeline.h"

struct PackOptions;

// The run record's data for `opt.run`, or nothing without --run. Every
// reason it cannot be stored (--run-arg or --temp without --run, a
// program that is not a packed file, a record longer than a reader takes)
// is added to `problems`, one line each, and nothing is returned.
std::optional<Bytes> plan_run_record(const PackOptions& opt, const InputScan& scan,
                                     const std::vector<PlannedEntry>& files,
                                     std::vector<std::string>& problems);
