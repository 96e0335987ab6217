// The engine on a POSIX host, for a program other than the stub (sfxpack):
// every run starts on a fresh simulated conventional memory, as a new
// process of the stub would, and its console output is flushed at the end.
#include "platform/dos.h"
#include "platform/engine_entry.h"
#include "platform/sim_memory.h"

uint8_t sfx_run_engine(const EngineOptions& options) {
  sim::reset();
  const uint8_t exit_code = engine_entry(options);
  dos_flush_console();
  return exit_code;
}
