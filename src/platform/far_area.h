// Far work areas.
//
// The stub keeps three large work areas outside its own 64 KB data segment:
// the DecoderState block, the input buffer and the output buffer, each a DOS
// memory block addressed from its first byte. The core reaches them only
// through the types below, so that the same expander text serves both builds:
//
//   FarState  the DecoderState block (typed access through state_as<T>)
//   FarOut    a writable byte area (the output buffer)
//   FarIn     a read-only byte area (the input buffer)
//   FarBytes  any byte area handed to a DOS read or write
//   FarText   NUL-terminated text anywhere in memory (the own path)
//
// On a POSIX host conventional memory is simulated by one static array and
// all of them are plain pointers into it (or into ordinary near memory). The
// DOS build (SFX_DOS) takes its own variant, platform/dos/far_area_dos.h:
// FarState and FarOut become pointers in the FS and GS address spaces,
// FarIn, FarBytes and FarText small segment:offset byte accessors.
//
// An area becomes the DecoderState block or the output of a decode step
// only through as_state and as_out (on DOS these bind FS and GS), and text
// inside a far area only through as_text.
//
// Rules for code that uses them: index with 16-bit offsets from the start of
// an area (src[i], dst[i]); never store a pointer inside a record that lives
// in the DecoderState block (store offsets); set far records field by field,
// never by whole-struct assignment.
#pragma once

#include <cstdint>

#ifdef SFX_DOS
#include "platform/dos/far_area_dos.h"
#else

#define SFX_FAR_STATE
#define SFX_FAR_OUT

using FarIn = const uint8_t*;
using FarOut = uint8_t SFX_FAR_OUT*;
using FarState = uint8_t SFX_FAR_STATE*;
using FarBytes = uint8_t*;
using FarText = const char*;  // NUL-terminated text anywhere in memory

// The DecoderState block seen as one method's record (the record starts at
// the block's first byte).
template <class T>
inline T SFX_FAR_STATE* state_as(FarState state) {
  return reinterpret_cast<T SFX_FAR_STATE*>(state);
}

// Byte 0 of a memory block that DOS 48h returned, and a near area as a far one.
FarBytes far_block(uint16_t segment);
inline FarBytes near_bytes(void* area) { return static_cast<FarBytes>(area); }

// A block as the DecoderState block, an area as the output of a decode step,
// and the NUL-terminated text that an area holds.
inline FarState as_state(FarBytes block) { return block; }
inline FarOut as_out(FarBytes area) { return area; }
inline FarText as_text(FarBytes area) { return reinterpret_cast<FarText>(area); }

#endif
