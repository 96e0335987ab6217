/*
 * Tells methods with an expander from numbers expander_step takes as 11.
 */
#include "methods/expander.h"

bool has_expander(uint8_t method) {
  return method == kMethodRunLength || method == kMethodLzwRle || method == kMethodLzw ||
         method == kMethodAdaptiveLzw || method == kMethodLz77;
}
