// Simulated conventional memory for builds that do not run on DOS: one
// megabyte addressed by segment and offset, with the environment block, the
// program segment prefix and a memory arena that answers 48h and 4Ah the way
// DOS does. Shared by the host platform and the fake of the tests; it
// implements far_block, psp_segment, peek_byte, peek_word, dos_allocate and
// dos_resize_program_block of dos.h.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint32_t kMemoryBytes = 0x100000;
constexpr uint16_t kEnvironmentSegment = 0x0100;  // up to 32 KB of environment
constexpr uint16_t kEnvironmentBytes = 0x8000;
constexpr uint16_t kPspSegment = 0x0900;
constexpr uint16_t kConventionalTop = 0xA000;     // 640 KB

uint8_t* memory();

// Starts afresh: no blocks allocated, the program's block reaching up to
// `top_segment` (as DOS loads an .EXE with all free memory), an empty
// environment and an empty command tail.
void reset(uint16_t top_segment = kConventionalTop);

// The command tail at PSP:81h, ended by a carriage return (80h holds its
// length, up to 126 characters).
void set_command_tail(const char* tail, uint16_t length);

// The environment block as DOS 3 builds it: "NAME=value" strings, an empty
// string, a 16-bit count of 1 and the program's path. Variables that do not
// fit are left out; the path always fits (cut to 127 characters).
void set_environment(const char* const* variables, const char* program_path);

// The highest paragraph the arena may hand out.
uint16_t top_segment();

}  // namespace sim
