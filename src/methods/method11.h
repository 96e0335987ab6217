// Method 11: LZ77 with a per-entry code tree and a fixed distance code.
//
// Packed data: the node count N (16 bits, low byte first), the width W of a
// node value (one byte), N node values of W bits each, then the symbol
// stream; from the node values on the data is one bit stream, each byte
// taken from bit 0 up, a multi-bit field with its least significant bit
// first. The node values form a code tree (the root is the last pair) over
// one alphabet of literals 0..255, the end symbol 256 and match lengths
// 257..509 (length = symbol - 254). Each match length is followed by its
// distance: a high part H in a fixed 64-codeword prefix code and k plain low
// bits, where k grows from 0 to 7 with the output written so far.
#pragma once

#include <cstdint>

#include "methods/decode_step.h"
#include "platform/far_area.h"

// Where the next call resumes; the values are the phase numbers that the
// packed-data description uses.
enum Method11Phase : uint8_t {
  kTakeLowByteOfN = 0,
  kTakeHighByteOfN = 1,
  kTakeWidth = 2,
  kReadNodeValues = 3,
  kContinueTreeWalk = 4,
  kDecodeNextSymbol = 5,
  kCheckRoomForMatch = 6,
  kReadDistanceHigh = 7,
  kReadDistanceLow = 8,
};

constexpr uint16_t kMethod11WindowSize = 8192;  // distances reach 8192 back
constexpr uint16_t kMethod11MaxNodes = 629;     // room of the node table
constexpr uint16_t kMethod11OutputBase = 60;    // output_total of a fresh entry
// The fast decoding table resolves this many bits of a symbol code at once:
// the DOS build's (method11_fast.h), and the host's (host/method11_fast.cpp).
constexpr uint16_t kMethod11FastBits = 10;
constexpr uint16_t kMethod11HostBits = 12;

// The expander's record, at the first byte of the DecoderState block.
struct Method11State {
  // The 8192 bytes of output before the first byte of the current call,
  // oldest first; blanks (0x20) before the entry's first byte.
  uint8_t window[kMethod11WindowSize];
  // The code tree: an entry below 0x8000 starts the next pair, an entry with
  // the top bit set is the leaf of symbol (entry - 0x8000).
  uint16_t nodes[kMethod11MaxNodes];
  uint16_t node_count;    // N
  uint16_t output_total;  // 60 + bytes written by earlier calls, held at 65535
  // Phases 4..8: unused input bits, the next in bit 0. Phase 3: the held-over
  // input bytes, the first in the low byte.
  uint16_t bit_buffer;
  uint16_t resume_a;
  uint8_t phase;          // a Method11Phase
  // Phases 4..8: valid bits in bit_buffer. Phase 3: the bit position within
  // the first held-over byte at which the next node value begins.
  uint8_t bit_count;
  uint16_t resume_b;
#if defined(SFX_DOS)
  // Built from `nodes` by the call that finishes reading the code tree, for
  // each value of the next kMethod11FastBits bits (the next one in bit 0):
  // the symbol they begin with and its code length, or the pair start the
  // walk reaches after all of them (the layout is in method11_internal.h).
  uint32_t fast_table[1u << kMethod11FastBits];
#else
  // The host's tables, built by method11_build_host_tables when the code
  // tree is complete (the layouts are in host/method11_fast.cpp): for each
  // value of the next kMethod11HostBits bits, the symbol they begin with
  // and its code length, or the pair the walk reaches after all of them;
  // and for each value of the next 8 bits, a distance of host_low_bits
  // low bits (0xFF: none built yet for this entry).
  uint32_t host_table[1u << kMethod11HostBits];
  uint32_t host_distances[256];
  uint8_t host_low_bits;
#endif
};
static_assert(sizeof(Method11State) <= kDecoderStateSize,
              "Method11State must fit in the DecoderState block");

// The fixed distance code: the codeword length of each high part H, and for
// each byte P of peeked bits (the next bit in bit 0) the H whose codeword P
// begins with.
extern const uint8_t distance_code_lengths[64];
extern const uint8_t distance_decode_table[256];

void method11_init(FarState state);
uint8_t method11_expand(FarIn src, uint16_t* src_count, FarOut dst,
                        uint16_t* dst_count, FarState state, uint16_t final);
