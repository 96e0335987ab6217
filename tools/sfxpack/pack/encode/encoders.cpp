#include "encoders.h"

#include <stdexcept>
#include <string>

Bytes encode_method(int method, const Bytes& data, int level, CoreBudget* cores) {
  switch (method) {
    case 2: return data;
    case 3: return encode_rle(data);
    case 8: return encode_method8(data);
    case 9: return encode_method9(data);
    case 10: return encode_method10(data);
    case 11: return encode_method11(data, level, cores);
  }
  throw std::invalid_argument("no encoder for method " + std::to_string(method));
}
