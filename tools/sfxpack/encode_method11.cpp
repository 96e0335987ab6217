#include "encoders.h"

// Placeholder: replaced by the method 11 encoder.
Bytes encode_method11(const Bytes&) { return {}; }
