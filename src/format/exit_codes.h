// The exit codes of a run, the self-extractor's and those of sfxpack's
// list, test and extract (which run the same engine). A run's code is only
// ever raised: the highest of what happened.
#pragma once

#include <cstdint>

constexpr uint8_t kExitOk = 0;
constexpr uint8_t kExitCheckFailed = 1;  // an entry failed or was skipped, damage, no archive
constexpr uint8_t kExitNoMemory = 2;
constexpr uint8_t kExitDosError = 7;     // the run could not go on
