// The decode step: the one calling contract of every expander, and the
// DecoderState block the expanders of methods 8 to 11 keep their state in.
//
// A decode step is called as
//
//   uint8_t xxx_expand(FarIn src, uint16_t* src_count,
//                      FarOut dst, uint16_t* dst_count,
//                      FarState state,          // not for method 3
//                      uint16_t final);
//
//   src        the first unconsumed byte of the current chunk
//   src_count  in: bytes available at src; out: bytes consumed
//   dst        the first free byte of the output buffer
//   dst_count  in: room at dst (501..4096 from the decode loop); out: bytes
//              produced, taken as the first dst_count bytes from dst on
//   state      the DecoderState block, from its first byte
//   final      1 when the current chunk is the entry's last, else 0
//
// Result 1: the entry's data is complete; 0: call again.
//
// The decode loop guarantees: chunks come in stream order; input a call did
// not consume is presented again by the next call at the same address; the
// next chunk is read only after the whole current one has been consumed;
// src_count is 0 only when final is 1.
//
// A step guarantees: it writes no more than the room, consumes no more than
// it was given, consumes or produces something on every call that does not
// complete, and completes when called with final set and no input left.
#pragma once

#include <cstdint>

#include "format/archive_layout.h"  // the method numbers
#include "platform/far_area.h"

// Size of the DecoderState block: allocated once for the whole run as
// (40214 + 15) / 16 = 2514 paragraphs and never cleared. Each method's
// initialisation sets what that method relies on.
constexpr uint16_t kDecoderStateSize = 40214;

// The room the decode loop offers a step: at most 4096 bytes per call, and
// the output buffer is written out once 500 bytes of room or fewer are left.
constexpr uint16_t kMaxStepRoom = 4096;
constexpr uint16_t kFlushThreshold = 500;
