// What the Windows start-up hands to the services of dos_win32.cpp before
// the core runs.
#pragma once

#include "platform/win32/win32_rules.h"

namespace win32 {

// The standard handles, the console and the handler of Ctrl+C, Ctrl+Break
// and a closed console window.
void start_services();

// The command line, read as whole arguments: handed to the core in code
// page 437, and kept in the user's own characters for the paths the core
// builds from them.
void set_command_line(const WideChar* line);

// The program's own full path: kept for the open of the core's own-path
// string, which the environment block gets in code page 437.
void set_own_path(const WideChar* path);

}  // namespace win32
