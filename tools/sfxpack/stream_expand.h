// Expansion of one entry's packed data as a stream, through the core's
// decode steps, with the stub's calling pattern: the packed data in chunks
// of at most 65024 bytes, output rooms of at most 4096 bytes, the unconsumed
// rest of a chunk presented again, calls with the final flag and no input
// until the step completes. Memory stays the same whatever the entry's size;
// the expanded bytes go to a sink as they come (`sfxpack test` drops them,
// `sfxpack extract` writes them to a file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Reads up to `n` more packed bytes into `out`; fewer only at the end.
using PackedReader = std::function<size_t(uint8_t* out, size_t n)>;
// Takes the next `n` expanded bytes.
using ByteSink = std::function<void(const uint8_t* data, size_t n)>;

struct StreamResult {
  bool complete = false;  // the step reported completion
  uint16_t crc = 0;       // CRC-16 of the expanded bytes
  uint64_t produced = 0;  // expanded bytes
  uint64_t consumed = 0;  // packed bytes read
  std::string error;      // a refused width byte, a step without progress, ...
};

// Expands `packed_size` bytes of `method` (2, 3, 8, 9, 10 or 11) read from
// `read`. Stops with an error once the output passes `output_limit`.
StreamResult expand_stream(int method, uint64_t packed_size, const PackedReader& read,
                           uint64_t output_limit, const ByteSink& sink);
