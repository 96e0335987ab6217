// The byte routines that the compiler calls for near data (struct copies,
// zeroed locals) and that <cstring> declares. Near data lies in the one
// segment where DS = ES, so the string instructions apply directly.
#include <cstring>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
  void* d = dst;
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  if (d <= s || d >= s + n) return memcpy(dst, src, n);
  // Overlapping with the destination behind the source: copy backwards.
  d += n - 1;
  s += n - 1;
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  void* d = dst;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(a);
  const unsigned char* q = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return p[i] - q[i];
  }
  return 0;
}

size_t strlen(const char* s) {
  const char* p = s;
  while (*p != 0) ++p;
  return static_cast<size_t>(p - s);
}

}  // extern "C"

// 64-bit shifts, which the compiler calls rather than inlining them when it
// optimises for size. Written on the 32-bit halves, so that they do not call
// themselves.
namespace {

union Halves {
  unsigned long long whole;
  struct {
    unsigned int low;
    unsigned int high;
  } part;
};

}  // namespace

extern "C" {

unsigned long long __ashldi3(unsigned long long value, int shift) {
  Halves v;
  v.whole = value;
  if (shift >= 32) {
    v.part.high = v.part.low << (shift - 32);
    v.part.low = 0;
  } else if (shift != 0) {
    v.part.high = (v.part.high << shift) | (v.part.low >> (32 - shift));
    v.part.low <<= shift;
  }
  return v.whole;
}

unsigned long long __lshrdi3(unsigned long long value, int shift) {
  Halves v;
  v.whole = value;
  if (shift >= 32) {
    v.part.low = v.part.high >> (shift - 32);
    v.part.high = 0;
  } else if (shift != 0) {
    v.part.low = (v.part.low >> shift) | (v.part.high << (32 - shift));
    v.part.high >>= shift;
  }
  return v.whole;
}

}  // extern "C"
