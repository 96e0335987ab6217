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

// The arguments joined by single blanks, as the PSP's command tail holds them
// (126 characters at most).
uint16_t join_arguments(int argc, char** argv, char (&tail)[127]) {
  size_t length = 0;
  for (int i = 1; i < argc && length < 126; ++i) {
    if (i > 1) tail[length++] = ' ';
    for (const char* a = argv[i]; *a != '\0' && length < 126; ++a) tail[length++] = *a;
  }
  tail[length] = '\0';
  return static_cast<uint16_t>(length);
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_handles_open();
  // Under DOS a console that takes no more output and a file that may not
  // grow show up as results, not as the end of the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  sim::reset();

  char tail[127];
  const uint16_t tail_length = join_arguments(argc, argv, tail);
  sim::set_command_tail(tail, tail_length);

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
