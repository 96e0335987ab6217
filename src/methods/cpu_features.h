// What the processor offers beyond the x86-64 baseline, for the host's fast
// loops and the CRC: asked once with CPUID and kept. (The compiler's own
// query brings in a start-up routine and tables of some 4 KiB.)
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>

constexpr uint8_t kCpuBmi2 = 1;
constexpr uint8_t kCpuPclmul = 2;

// The features above as bits; bit 7 is set once they are known.
inline uint8_t host_cpu_features() {
  static uint8_t known = 0;  // constant-initialised: no constructor
  uint8_t f = __atomic_load_n(&known, __ATOMIC_RELAXED);
  if (f == 0) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    f = 0x80;
    if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL)) f |= kCpuPclmul;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_BMI2)) f |= kCpuBmi2;
    __atomic_store_n(&known, f, __ATOMIC_RELAXED);
  }
  return f;
}
#endif
