#include "platform/sim_memory.h"

#include <cstring>

#include "platform/dos.h"

namespace sim {
namespace {

uint8_t conventional[kMemoryBytes];

// Paragraph at which the program's own block ends, the next free paragraph
// of the arena, and the top of the arena.
uint16_t program_block_end;
uint16_t next_free;
uint16_t arena_top;

uint8_t* at(uint16_t segment, uint16_t offset) {
  return conventional + ((static_cast<uint32_t>(segment) * 16 + offset) % kMemoryBytes);
}

}  // namespace

uint8_t* memory() { return conventional; }

uint16_t top_segment() { return arena_top; }

void reset(uint16_t top) {
  arena_top = top;
  program_block_end = top;
  next_free = top;
  std::memset(at(kEnvironmentSegment, 0), 0, kEnvironmentBytes);
  std::memset(at(kPspSegment, 0), 0, 256);
  // PSP: INT 20h at 0, the environment segment at 2Ch, an empty tail.
  *at(kPspSegment, 0) = 0xCD;
  *at(kPspSegment, 1) = 0x20;
  *at(kPspSegment, 0x2C) = kEnvironmentSegment & 0xFF;
  *at(kPspSegment, 0x2D) = kEnvironmentSegment >> 8;
  *at(kPspSegment, 0x81) = '\r';
}

void set_command_tail(const char* tail, uint16_t length) {
  if (length > 126) length = 126;
  *at(kPspSegment, 0x80) = static_cast<uint8_t>(length);
  std::memcpy(at(kPspSegment, 0x81), tail, length);
  *at(kPspSegment, static_cast<uint16_t>(0x81 + length)) = '\r';
}

void set_environment(const char* const* variables, const char* program_path) {
  uint8_t* env = at(kEnvironmentSegment, 0);
  size_t path_len = std::strlen(program_path);
  if (path_len > 127) path_len = 127;
  // Room for the closing empty string, the count and the path with its NUL.
  const size_t reserve = 1 + 2 + path_len + 1;
  size_t pos = 0;
  for (const char* const* v = variables; v && *v; ++v) {
    size_t n = std::strlen(*v) + 1;
    if (n == 1 || pos + n + reserve > kEnvironmentBytes) continue;
    std::memcpy(env + pos, *v, n);
    pos += n;
  }
  // An empty environment still holds one empty string before the count.
  if (pos == 0) env[pos++] = 0;
  env[pos++] = 0;
  env[pos++] = 1;
  env[pos++] = 0;
  std::memcpy(env + pos, program_path, path_len);
  env[pos + path_len] = 0;
}

}  // namespace sim

FarBytes far_block(uint16_t segment) { return sim::at(segment, 0); }

uint16_t psp_segment() { return sim::kPspSegment; }

uint8_t peek_byte(uint16_t segment, uint16_t offset) { return *sim::at(segment, offset); }

uint16_t peek_word(uint16_t segment, uint16_t offset) {
  return static_cast<uint16_t>(peek_byte(segment, offset) |
                               (peek_byte(segment, static_cast<uint16_t>(offset + 1)) << 8));
}

// 48h. Every block is preceded by a one-paragraph arena header, as in DOS;
// the largest free block is what lies between the last block and the top.
DosAllocation dos_allocate(uint16_t paragraphs) {
  using namespace sim;
  uint32_t free_paras = arena_top > next_free ? arena_top - next_free : 0;
  uint16_t largest = free_paras > 0 ? static_cast<uint16_t>(free_paras - 1) : 0;
  if (paragraphs > largest) return DosAllocation{true, 0, largest};
  uint16_t segment = static_cast<uint16_t>(next_free + 1);
  next_free = static_cast<uint16_t>(segment + paragraphs);
  return DosAllocation{false, segment, 0};
}

// 49h. The arena gives nothing back before it is reset: a program run
// after the extraction is a process of its own.
void dos_free(uint16_t) {}

// 4Ah on the program's own block: shrinking it frees the memory behind it.
void dos_resize_program_block(uint16_t paragraphs) {
  using namespace sim;
  uint32_t end = static_cast<uint32_t>(kPspSegment) + paragraphs;
  if (end > arena_top) end = arena_top;
  if (next_free == program_block_end) next_free = static_cast<uint16_t>(end);
  program_block_end = static_cast<uint16_t>(end);
}
