// What the processor offers beyond the x86-64 baseline, for the host's fast
// loops and the CRC: asked once with CPUID and kept. (The compiler's own
// query brings in a start-up routine and tables of some 4 KiB.) It asks
// the processor, not the system; the DOS build has none of it.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
constexpr uint8_t kCpuBmi2 = 1;
constexpr uint8_t kCpuPclmul = 2;
// VPCLMULQDQ on 256-bit registers, with AVX2 and the system saving them.
constexpr uint8_t kCpuVpclmul = 4;

struct CpuidResult {
  uint32_t a, b, c, d;
};

inline CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidResult r;
  __asm__("cpuid" : "=a"(r.a), "=b"(r.b), "=c"(r.c), "=d"(r.d) : "a"(leaf), "c"(subleaf));
  return r;
}

// The features above as bits; bit 7 is set once they are known.
inline uint8_t host_cpu_features() {
  static uint8_t known = 0;  // constant-initialised: no constructor
  uint8_t f = __atomic_load_n(&known, __ATOMIC_RELAXED);
  if (f == 0) {
    f = 0x80;
    const uint32_t top = cpuid(0, 0).a;
    const CpuidResult one = cpuid(1, 0);
    if (one.c & (1u << 1)) f |= kCpuPclmul;
    if (top >= 7) {
      const CpuidResult seven = cpuid(7, 0);
      if (seven.b & (1u << 8)) f |= kCpuBmi2;
      // AVX2 and VPCLMULQDQ, and XSAVE enabled by the system with the SSE
      // and AVX state in XCR0.
      if ((seven.b & (1u << 5)) && (seven.c & (1u << 10)) && (one.c & (1u << 27)) &&
          (one.c & (1u << 28))) {
        uint32_t lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 6u) == 6u) f |= kCpuVpclmul;
      }
    }
    __atomic_store_n(&known, f, __ATOMIC_RELAXED);
  }
  return f;
}
#endif
