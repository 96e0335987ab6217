// The engine on a POSIX host, for a program other than the stub (sfxpack):
// every run starts on a fresh simulated conventional memory, as a new
// process of the stub would, and its console output is flushed at the end.
#include <csignal>

#include "platform/dos.h"
#include "platform/engine_entry.h"
#include "platform/sim_memory.h"

uint8_t sfx_run_engine(const EngineOptions& options) {
  // As in the stub: a console that takes no more output and a file that may
  // not grow are failed writes, not the end of the process.
  struct sigaction ignore {}, old_pipe {}, old_size {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGXFSZ, &ignore, &old_size);
  sim::reset();
  const uint8_t exit_code = engine_entry(options);
  dos_flush_console();
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGXFSZ, &old_size, nullptr);
  return exit_code;
}
