// The engine's entry, which the driver defines (driver/engine.cpp): the
// host platform hands over to it once it has set up a fresh simulated DOS
// for the run (platform/host/host_engine.cpp), as host_main.cpp does for the
// stub's program_entry.
#pragma once

#include <cstdint>

#include "sfxstub/engine.h"

uint8_t engine_entry(const EngineOptions& options);
