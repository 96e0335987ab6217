// Expansion of one entry's packed data in memory, through the core's decode
// pump (methods/decode_pump.h), the routine the stub's decode loop runs:
// chunks of packed data in stream order, the unconsumed rest of a chunk
// presented again before the next chunk is read, calls with no input and
// the final flag until the step completes; the step's contract is checked
// on every call. Used by the check after packing and by the tests, which
// vary the chunk and room sizes and look at the state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "encoders.h"

// One decode-step call as the expansion made it, for ExpandOptions::after_call.
struct StepCall {
  uint8_t* state;     // the DecoderState block as the call left it
  uint16_t given;     // input bytes presented
  uint16_t consumed;
  uint16_t room;
  uint16_t produced;
  uint8_t done;       // the step's result
};

struct ExpandOptions {
  // Size of the next input chunk to read (cut to what is left); the default
  // reads everything in one chunk.
  std::function<size_t()> next_chunk;
  // Output room offered to the next call (at least 1, at most 4096); the
  // default offers 4096.
  std::function<uint16_t()> next_room;
  // Expansion stops with an error once a step's output grows past this.
  size_t output_limit = 512u << 20;
  // Byte the DecoderState block is filled with before the method's init
  // (the block is never cleared between entries).
  uint8_t state_fill = 0xA5;
  // Prepares the DecoderState block in place of the method's own
  // initialisation (method 8's width byte is still taken off the data): for
  // settings no method number gives, such as LZW of another maximum width
  // without the run-length stage.
  std::function<void(uint8_t* state)> init;
  // Called after every call that kept the step's contract, before the
  // expansion goes on; it may look at the state or change it.
  std::function<void(const StepCall&)> after_call;
  // Takes the expanded bytes as they come, in place of ExpandResult::output
  // (which then stays empty).
  std::function<void(const uint8_t* data, size_t n)> sink;
};

struct ExpandResult {
  bool complete = false;   // the step reported completion
  Bytes output;            // empty with a sink
  size_t produced = 0;     // expanded bytes
  uint16_t crc = 0;        // CRC-16 of the output
  size_t calls = 0;        // decode-step calls made
  std::string error;       // a broken step contract or a refused width byte
};

// `method` is 2, 3, 8, 9, 10 or 11; for method 8 `packed` begins with the
// width byte.
ExpandResult expand_packed(int method, const Bytes& packed,
                           const ExpandOptions& options = {});

// CRC-16 of a byte vector.
uint16_t crc16_of(const Bytes& data);
