// Far work areas in the 16-bit DOS build (included by platform/far_area.h).
//
// The program runs in one 64 KB segment (CS = DS = ES = SS = the PSP), and the
// compiler relies on DS, ES and SS staying equal. The three work areas are
// DOS memory blocks of their own and are reached like this:
//
//   FarState  the DecoderState block: a pointer in the FS address space.
//             as_state loads FS with the block's segment, once per entry.
//   FarOut    the output of a decode step: a pointer in the GS address
//             space; as_out loads GS with the output buffer's segment.
//   FarIn     a segment and an offset; each byte is read through ES, which
//             is loaded and restored within one instruction sequence.
//   FarBytes  the same for areas handed to DOS (read, write, DTA) and for
//             the comment text that is written into the input buffer.
//   FarText   NUL-terminated text: a near string (segment DS) or text in
//             another segment (the own path behind the environment).
//
// Nothing else in the program touches FS or GS, and DOS leaves them alone,
// so they stay bound between the calls that use them. Offsets are 16 bits
// and wrap within their segment; the areas are at most 65024 bytes long and
// always addressed from offset 0.
#pragma once

#include <cstdint>

#define SFX_FAR_STATE __attribute__((address_space(257)))  // FS
#define SFX_FAR_OUT __attribute__((address_space(256)))    // GS

// The data segment, which is also the PSP's segment in this tiny model.
inline uint16_t data_segment() {
  uint16_t s;
  asm("movw %%ds, %0" : "=r"(s));
  return s;
}

inline uint16_t near_offset(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

// One byte of any segment. The offset goes into the address register
// zero-extended: -m16 code addresses through 32-bit registers.
inline uint8_t far_peek(uint16_t segment, uint16_t offset) {
  uint8_t v;
  asm volatile("pushw %%es\n\tmovw %w[s], %%es\n\tmovb %%es:(%[o]), %[v]\n\tpopw %%es"
               : [v] "=q"(v)
               : [s] "r"(segment), [o] "r"(static_cast<uint32_t>(offset))
               : "memory");
  return v;
}

inline void far_poke(uint16_t segment, uint16_t offset, uint8_t v) {
  asm volatile("pushw %%es\n\tmovw %w[s], %%es\n\tmovb %[v], %%es:(%[o])\n\tpopw %%es"
               :
               : [v] "q"(v), [s] "r"(segment), [o] "r"(static_cast<uint32_t>(offset))
               : "memory");
}

struct FarIn {
  uint16_t offset;
  uint16_t segment;
  uint8_t operator[](uint16_t i) const {
    return far_peek(segment, static_cast<uint16_t>(offset + i));
  }
};

// A byte of a FarBytes area, readable and writable.
struct FarByteRef {
  uint16_t offset;
  uint16_t segment;
  operator uint8_t() const { return far_peek(segment, offset); }
  FarByteRef& operator=(uint8_t v) {
    far_poke(segment, offset, v);
    return *this;
  }
};

struct FarBytes {
  uint16_t offset;
  uint16_t segment;
  FarByteRef operator[](uint16_t i) const {
    return FarByteRef{static_cast<uint16_t>(offset + i), segment};
  }
  FarBytes operator+(uint16_t n) const {
    return FarBytes{static_cast<uint16_t>(offset + n), segment};
  }
  operator FarIn() const { return FarIn{offset, segment}; }
};

struct FarText {
  uint16_t offset;
  uint16_t segment;
  FarText(uint16_t off, uint16_t seg) : offset(off), segment(seg) {}
  // A near string lies in the data segment.
  FarText(const char* near_text) : offset(near_offset(near_text)), segment(data_segment()) {}
  char operator[](uint16_t i) const {
    return static_cast<char>(far_peek(segment, static_cast<uint16_t>(offset + i)));
  }
};

using FarOut = uint8_t SFX_FAR_OUT*;
using FarState = uint8_t SFX_FAR_STATE*;

template <class T>
inline T SFX_FAR_STATE* state_as(FarState state) {
  return reinterpret_cast<T SFX_FAR_STATE*>(state);
}

inline FarBytes far_block(uint16_t segment) { return FarBytes{0, segment}; }
inline FarBytes near_bytes(void* area) { return FarBytes{near_offset(area), data_segment()}; }

inline FarState as_state(FarBytes block) {
  asm volatile("movw %w0, %%fs" : : "r"(block.segment) : "memory");
  return reinterpret_cast<FarState>(static_cast<uintptr_t>(block.offset));
}

inline FarOut as_out(FarBytes area) {
  asm volatile("movw %w0, %%gs" : : "r"(area.segment) : "memory");
  return reinterpret_cast<FarOut>(static_cast<uintptr_t>(area.offset));
}

inline FarText as_text(FarBytes area) { return FarText(area.offset, area.segment); }
