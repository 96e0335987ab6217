#include "encoders.h"

// Placeholder: replaced by the method 10 encoder.
Bytes encode_method10(const Bytes&) { return {0x01}; }
