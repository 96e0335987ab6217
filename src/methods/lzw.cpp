#include "methods/lzw.h"

// Placeholder until the expander lands: completes at once.
void lzw_init(FarState, uint16_t, uint8_t) {}

uint8_t lzw_expand(FarIn, uint16_t*, FarOut, uint16_t* dst_count, FarState, uint16_t) {
  *dst_count = 0;
  return 1;
}
