#include "encoders.h"

// Placeholder: replaced by the LZW encoder.
Bytes encode_lzw_stream(const Bytes&, int, bool) { return {}; }
Bytes encode_method8(const Bytes&) { return {13}; }
Bytes encode_method9(const Bytes&) { return {}; }
