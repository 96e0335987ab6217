// CRC-16: width 16, polynomial 8005h reflected (A001h), initial value 0, no
// final XOR. Over the ASCII digits "123456789" it gives BB3Dh.
#include <cstring>

#include "format/crc16.h"
#include "platform/cpu_features.h"

namespace {

// Slices of the table-driven CRC: slice[0][b] is the CRC of the single byte
// b; slice[k][b] is that value carried through k more zero bytes. With them
// eight bytes are folded in per step: the CRC of a block is the XOR of the
// contributions of its bytes, each looked up by its distance from the end.
// The first slice is a constant of the program; the other seven are worked
// out from it on first use (3.5 KB less in the file). The 16-bit build has
// only the first slice, for size.
struct Crc16Table {
  uint16_t slice[1][256];
};

constexpr Crc16Table make_crc16_table() {
  Crc16Table t{};
  for (uint16_t i = 0; i < 256; ++i) {
    uint16_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t.slice[0][i] = c;
  }
  return t;
}

// Built by the compiler; a constant of the program.
constexpr Crc16Table kCrc16Table = make_crc16_table();

#if !defined(SFX_DOS)
// Slices 1 to 7, slice_more[k - 1] being slice k; zero-filled until built.
typedef uint16_t Slice[256];
Slice slice_more[7];
// 0: not built; 1: being built by one caller; 2: built. Only the caller that
// moves it from 0 to 1 writes the slices, and it publishes them with 2, so
// callers on other threads (the packer's) never read a slice half-built:
// until they see 2 they take the byte loop, which gives the same CRC.
uint8_t slices_state = 0;

// The extra slices when they are built (building them if no one is), else
// null; built once, off the path of every later call.
__attribute__((cold, noinline)) const Slice* build_extra_slices() {
  uint8_t state = 0;
  if (!__atomic_compare_exchange_n(&slices_state, &state, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return state == 2 ? slice_more : nullptr;
  const uint16_t* prev_slice = kCrc16Table.slice[0];
  for (int s = 0; s < 7; ++s) {
    for (int i = 0; i < 256; ++i) {
      const uint16_t prev = prev_slice[i];
      slice_more[s][i] = static_cast<uint16_t>((prev >> 8) ^ kCrc16Table.slice[0][prev & 0xFF]);
    }
    prev_slice = slice_more[s];
  }
  __atomic_store_n(&slices_state, 2, __ATOMIC_RELEASE);
  return slice_more;
}

inline const Slice* extra_slices() {
  return __atomic_load_n(&slices_state, __ATOMIC_ACQUIRE) == 2 ? slice_more : build_extra_slices();
}
#endif

#if !defined(SFX_DOS) && defined(__x86_64__)
#define SFX_CRC16_CLMUL 1

// Folding with carry-less multiplication, for processors that have it.
//
// Read as a polynomial over GF(2), the data has the first bit of its first
// byte (bit 0: the CRC is reflected) as its highest coefficient, and the
// CRC from 0 is the reflected remainder of data * x^16 mod P, where
// P = x^16 + x^15 + x^2 + 1. Any shorter polynomial congruent to the data
// mod P has the same CRC, since leading zero bytes change nothing. So
// the data is folded into 128-bit accumulators: with A = L * x^64 + H the
// accumulator (L its first eight bytes, H the last eight) and B the next 16
// bytes, A * x^128 + B is congruent to L * (x^192 mod P) + H * (x^128 mod P)
// + B, two products of 64 by 16 bits that again fit 128 bits. The table
// then finishes the 16 bytes that are left, and the tail.
//
// In the reflected layout bit k of a 64-bit word is the coefficient of
// x^(63-k); the product of two such words comes out one place short of the
// 128-bit layout (bit k is x^(126-k)), so every constant is x^(n-1) mod P
// in place of x^n mod P.
typedef long long Vec128 __attribute__((vector_size(16)));

// x^n mod P, bit d the coefficient of x^d.
constexpr uint16_t x_power_mod_p(int n) {
  uint32_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x18005;
  }
  return static_cast<uint16_t>(r);
}

// A remainder in the reflected 64-bit layout: x^d goes to bit 63 - d.
constexpr long long reflected64(uint16_t r) {
  uint64_t out = 0;
  for (int d = 0; d < 16; ++d)
    if (r & (1u << d)) out |= 1ull << (63 - d);
  return static_cast<long long>(out);
}

// The multipliers that move an accumulator D bits on: x^(D+64) for its
// first half, x^D for its second, each one short as above.
constexpr Vec128 fold_constants(int distance) {
  return Vec128{reflected64(x_power_mod_p(distance + 63)), reflected64(x_power_mod_p(distance - 1))};
}

__attribute__((target("pclmul"))) inline Vec128 fold(Vec128 a, Vec128 k) {
  return __builtin_ia32_pclmulqdq128(a, k, 0x00) ^ __builtin_ia32_pclmulqdq128(a, k, 0x11);
}

inline Vec128 load128(const uint8_t* p) {
  Vec128 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Folds count bytes (at least 64) down to 16 that have the same CRC from 0,
// with the incoming CRC already merged into the first two bytes; returns
// how many bytes it used (a multiple of 16).
__attribute__((target("pclmul"))) uint16_t fold_blocks(uint16_t crc, uint16_t count, const uint8_t* p,
                                                      uint8_t out[16]) {
  constexpr Vec128 k512 = fold_constants(512);
  constexpr Vec128 k128 = fold_constants(128);
  // Four accumulators side by side, each 64 bytes on per step.
  Vec128 a0 = load128(p) ^ Vec128{crc, 0};
  Vec128 a1 = load128(p + 16);
  Vec128 a2 = load128(p + 32);
  Vec128 a3 = load128(p + 48);
  uint16_t i = 64;
  for (; count - i >= 64; i = static_cast<uint16_t>(i + 64)) {
    a0 = fold(a0, k512) ^ load128(p + i);
    a1 = fold(a1, k512) ^ load128(p + i + 16);
    a2 = fold(a2, k512) ^ load128(p + i + 32);
    a3 = fold(a3, k512) ^ load128(p + i + 48);
  }
  Vec128 a = fold(fold(fold(a0, k128) ^ a1, k128) ^ a2, k128) ^ a3;
  for (; count - i >= 16; i = static_cast<uint16_t>(i + 16)) a = fold(a, k128) ^ load128(p + i);
  std::memcpy(out, &a, 16);
  return i;
}

// The same with two 256-bit accumulators, each two of the four above, for
// processors that multiply both halves of one at once.
typedef long long Vec256 __attribute__((vector_size(32)));

#if defined(__clang__)
#define SFX_CLMUL256 __builtin_ia32_pclmulqdq256
#else
#define SFX_CLMUL256 __builtin_ia32_vpclmulqdq_v4di
#endif

__attribute__((target("avx2,vpclmulqdq,pclmul"))) inline Vec256 fold_wide(Vec256 a, Vec256 k) {
  return SFX_CLMUL256(a, k, 0x00) ^ SFX_CLMUL256(a, k, 0x11);
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) inline Vec256 load256(const uint8_t* p) {
  Vec256 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) uint16_t fold_blocks_wide(uint16_t crc, uint16_t count,
                                                                     const uint8_t* p,
                                                                     uint8_t out[16]) {
  constexpr Vec128 k512 = fold_constants(512);
  constexpr Vec128 k128 = fold_constants(128);
  const Vec256 k{k512[0], k512[1], k512[0], k512[1]};
  Vec256 a01 = load256(p) ^ Vec256{crc, 0, 0, 0};
  Vec256 a23 = load256(p + 32);
  uint16_t i = 64;
  for (; count - i >= 64; i = static_cast<uint16_t>(i + 64)) {
    a01 = fold_wide(a01, k) ^ load256(p + i);
    a23 = fold_wide(a23, k) ^ load256(p + i + 32);
  }
  Vec128 a[4];
  std::memcpy(&a[0], &a01, 32);
  std::memcpy(&a[2], &a23, 32);
  Vec128 r = fold(fold(fold(a[0], k128) ^ a[1], k128) ^ a[2], k128) ^ a[3];
  for (; count - i >= 16; i = static_cast<uint16_t>(i + 16)) r = fold(r, k128) ^ load128(p + i);
  std::memcpy(out, &r, 16);
  return i;
}

inline bool has_clmul() { return (host_cpu_features() & kCpuPclmul) != 0; }
inline bool has_wide_clmul() { return (host_cpu_features() & kCpuVpclmul) != 0; }
#endif

}  // namespace

uint16_t crc16_update(uint16_t crc, uint16_t count, FarIn bytes) {
  uint16_t i = 0;
#if defined(SFX_CRC16_CLMUL)
  if (count >= 64 && has_clmul()) {
    uint8_t folded[16];
    i = has_wide_clmul() ? fold_blocks_wide(crc, count, bytes, folded)
                         : fold_blocks(crc, count, bytes, folded);
    crc = 0;
    for (uint8_t b : folded) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table.slice[0][(crc ^ b) & 0xFF]);
  }
#endif
#if !defined(SFX_DOS)
  if (count - i >= 8) {
    if (const Slice* const m = extra_slices()) {
      const uint16_t* const t0 = kCrc16Table.slice[0];
      for (; count - i >= 8; i = static_cast<uint16_t>(i + 8)) {
        const uint16_t x = static_cast<uint16_t>(crc ^ (bytes[i] | (bytes[i + 1] << 8)));
        crc = static_cast<uint16_t>(m[6][x & 0xFF] ^ m[5][x >> 8] ^ m[4][bytes[i + 2]] ^ m[3][bytes[i + 3]] ^
                                    m[2][bytes[i + 4]] ^ m[1][bytes[i + 5]] ^ m[0][bytes[i + 6]] ^
                                    t0[bytes[i + 7]]);
      }
    }
  }
#endif
  for (; i < count; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table.slice[0][(crc ^ bytes[i]) & 0xFF]);
  return crc;
}
