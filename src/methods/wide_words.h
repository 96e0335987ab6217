// Eight bytes as one little-endian number, for the host's fast loops, which
// read and write memory a word at a time (the DOS build never does).
#pragma once

#include <cstdint>
#include <cstring>

#include "methods/inline_hints.h"

SFX_ALWAYS_INLINE uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

SFX_ALWAYS_INLINE void store_le64(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, sizeof v);
}
