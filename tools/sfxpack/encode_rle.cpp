#include "encoders.h"

// Placeholder: replaced by the run-length encoder.
Bytes encode_rle(const Bytes&) { return {}; }
