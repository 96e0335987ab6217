// The stub's own entry, which the driver defines: the platform's start-up
// code hands over to it once it has set up what DOS sets up for a program
// (the PSP, the environment, the memory arena). It ends the process.
#pragma once

[[noreturn]] void program_entry();
