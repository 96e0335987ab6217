// Method 3 packing, also the first stage of method 8.
//
// A run of a byte b, n long, is written as b itself, then as many markers
// 90h N as it takes (each adds N - 1 more copies, N up to 255), then the
// one or two copies too few to pay for a marker as plain bytes. A data
// byte 90h is written as 90h 00h. A run of 90h bytes cannot use a count:
// a count after 90h 00h repeats the plain byte before that pair, so such a
// run is written as repeated pairs.
#include <cstddef>

#include "encoders.h"

#include "methods/rle.h"

namespace {

constexpr size_t kMaxCount = 255;  // the largest count after a marker

}  // namespace

Bytes encode_rle(const Bytes& data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 8 + 16);
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t b = data[i];
    size_t n = 1;
    while (i + n < data.size() && data[i + n] == b) ++n;
    i += n;
    if (b == kRunMarker) {
      for (size_t k = 0; k < n; ++k) {
        out.push_back(kRunMarker);
        out.push_back(0);
      }
      continue;
    }
    out.push_back(b);
    size_t more = n - 1;  // copies behind the plain byte
    // A marker costs two bytes: worth it from three copies on.
    while (more >= 3) {
      const size_t add = more < kMaxCount - 1 ? more : kMaxCount - 1;
      out.push_back(kRunMarker);
      out.push_back(static_cast<uint8_t>(add + 1));
      more -= add;
    }
    for (; more != 0; --more) out.push_back(b);
  }
  return out;
}
