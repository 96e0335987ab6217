#include "methods/rle.h"

// Placeholder until the expander lands: completes at once.
RleState rle_state;

void rle_init() {}

uint8_t rle_expand(FarIn, uint16_t*, FarOut, uint16_t* dst_count, uint16_t) {
  *dst_count = 0;
  return 1;
}
