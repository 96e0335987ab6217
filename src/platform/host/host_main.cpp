// The process entry on a POSIX host: sets up what DOS would have set up when
// loading the program (the PSP with the command tail, the environment block
// with the program's path, a fresh conventional-memory arena) and hands over
// to the stub's own entry.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/host/host_arguments.h"
#include "platform/program_entry.h"
#include "platform/sim_memory.h"

extern char** environ;

namespace {

// The longest path the environment block carries for the program.
constexpr size_t kOwnPathLimit = 127;

// Standard input, output and error stay open, so that no file the stub opens
// later becomes one of them.
void keep_standard_handles_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = open("/dev/null", O_RDWR);
      if (opened > 2) close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_handles_open();
  // Under DOS a console that takes no more output and a file that may not
  // grow show up as results, not as the end of the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  sim::reset();

  // Each argument is handed over whole; the PSP's tail stays empty.
  host::set_arguments(argc, argv);

  // The program's absolute path; the link itself where that path would not
  // fit the block or would not read back as the same path.
  static char resolved[PATH_MAX];
  const char* own_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (realpath("/proc/self/exe", resolved) != nullptr) {
    own_path = resolved;
    if (std::strlen(resolved) > kOwnPathLimit || std::strchr(resolved, '\\') != nullptr) {
      own_path = "/proc/self/exe";
    }
  }
  sim::set_environment(environ, own_path);

  program_entry();
}
