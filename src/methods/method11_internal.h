// What the paths of the method-11 expander share: the careful, resumable
// steps of method11_expand (method11.cpp) and the fast loop it hands its
// working variables to while input and room are plentiful (method11_fast.h,
// built for the host in host/method11_fast.cpp and for DOS in method11.cpp).
#pragma once

#include <cstdint>

#include "methods/inline_hints.h"
#include "methods/method11.h"
#include "platform/far_area.h"

constexpr uint16_t kLeaf = 0x8000;        // top bit of a node entry: a leaf
constexpr uint16_t kEndSymbol = 256;
constexpr uint16_t kLastSymbol = 509;     // match of length 255
constexpr uint16_t kMatchBias = 254;      // length = symbol - 254

// fast_table: an entry for a code of at most kMethod11FastBits bits holds
// the code length in bits 0..7 and the symbol above it; an entry for a
// longer code holds the pair start that the walk reaches after all the
// table's bits, with kFastPair set. kFastOther marks every entry that is not
// the leaf of a literal, kFastEndLeaf the leaves that end the entry.
constexpr uint32_t kFastOther = 0x80000000u;
constexpr uint32_t kFastPair = 0x40000000u;
constexpr uint32_t kFastEndLeaf = 0x20000000u;  // the end symbol or one beyond the alphabet
constexpr uint16_t kFastMask = (1u << kMethod11FastBits) - 1;
constexpr uint8_t kDistanceBits = 8 + 7;  // the most a distance takes

// The fast loop runs while this much input is left for the refills of its
// bit buffer (the DOS build's one refill of 8 bytes; the host's two in one
// step), and while more than this much room is left: on the host more than
// the literals that one step can give (three table entries of up to two
// literals each; a match checks its own room); in the DOS build the longest
// match with room over, and the 256 bytes at most that a copy of it by
// 8-byte blocks writes.
#if defined(SFX_DOS)
constexpr uint16_t kFastInput = 8;
constexpr uint16_t kFastRoomOver = 255;
#else
constexpr uint16_t kFastInput = 16;
constexpr uint16_t kFastRoomOver = 6;
#endif

// Low bits of a distance: k = 7 once n reaches 8192, else the smallest k with
// n < 64 * 2^k, where n is 60 plus the bytes written before the match (not
// cut to 16 bits).
SFX_HOT uint8_t low_bit_count(uint32_t n) {
  if (n >= kMethod11WindowSize) return 7;
  uint8_t k = 0;
  while (n >= (64u << k)) ++k;
  return k;
}

// Copies a match: `length` bytes from `distance` back in the sequence that
// `window` followed by this call's output forms. The copy runs forward, so a
// distance shorter than the length repeats the bytes it has just written.
// The caller has checked the room; returns the write position reached.
uint16_t method11_copy_match(const Method11State SFX_FAR_STATE* s, FarOut dst, uint16_t out,
                             uint16_t length, uint16_t distance);

// The working variables of a call that the careful steps and the fast loop
// share. method11_expand keeps them here for the whole call, so that the
// fast loop takes them over and hands them back in place.
struct Method11Regs {
  uint16_t in;      // bytes consumed
  uint16_t out;     // bytes written
  // Unused input bits, the next in bit 0; never more than 16 between steps,
  // and never a bit that did not come from the input.
  uint32_t bits;
  uint8_t nbits;
  uint16_t pair;    // kFastInWalk: the pair the walk goes on from
  uint16_t length;  // kFastMatchRoom: the length of the match
};

// Where the careful steps go on after the fast loop.
enum Method11FastExit : uint8_t {
  kFastNextSymbol,  // input or room is short: decode the next symbol
  kFastInWalk,      // a long code ran into the end of what the loop may read: walk on from `pair`
  kFastMatchRoom,   // a match without room over: its room check
  kFastEnd,         // the end symbol, or a symbol beyond the alphabet
};

// The fast loop: entered where a symbol begins, while at least kFastInput
// bytes of input and more than kFastRoomOver bytes of room are left; `total`
// is the record's output_total as the call began. One loop body
// (method11_fast.h) serves both builds: the host's is built in
// host/method11_fast.cpp, the DOS build's in method11.cpp.
#if !defined(SFX_DOS)
// The host's tables for its fast loop, from `nodes` (host/method11_fast.cpp).
void method11_build_host_tables(Method11State* s);
// Drops the oldest p bytes (1 or more) of `window` and appends the p bytes
// at `out` (all of window when p is 8192 or more): the suspension's update.
void method11_slide_window(Method11State* s, const uint8_t* out, uint16_t p);
Method11FastExit method11_decode_fast(Method11State* s, FarIn src, uint16_t avail,
                                      FarOut dst, uint16_t room, uint16_t total,
                                      Method11Regs* w);
#endif
