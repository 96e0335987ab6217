// The process entry on Windows: sets up what DOS would have set up when
// loading the program (the PSP with the command tail, the environment block
// with the program's path, a fresh conventional-memory arena) and hands over
// to the stub's own entry. The program has no C runtime start-up: this is
// the process's first code (the linker's entry point), and nothing of the
// runtime but a few memory and string routines of the system's msvcrt.dll
// is used.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/program_entry.h"
#include "platform/sim_memory.h"
#include "platform/win32/win32_platform.h"

namespace {

// The longest path Windows hands out for a module, with its NUL.
constexpr DWORD kModulePathSize = 32768;
wchar_t module_path[kModulePathSize];

}  // namespace

extern "C" [[noreturn]] void stub_start() {
  // A self-extractor is run from folders full of other files (a Downloads
  // folder): no DLL is ever loaded from its own directory or the current one.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  win32::start_services();
  sim::reset();
  win32::set_command_line(GetCommandLineW());
  const DWORD length = GetModuleFileNameW(nullptr, module_path, kModulePathSize);
  if (length == 0 || length >= kModulePathSize) module_path[0] = 0;
  win32::set_own_path(module_path);
  program_entry();
}
