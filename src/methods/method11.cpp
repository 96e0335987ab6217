#include "methods/method11.h"

// Placeholder until the expander lands: completes at once.
void method11_init(FarState) {}

uint8_t method11_expand(FarIn, uint16_t*, FarOut, uint16_t* dst_count, FarState, uint16_t) {
  *dst_count = 0;
  return 1;
}
