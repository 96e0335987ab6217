// Encoders for every packing method the stub expands. Each returns the
// entry's packed data exactly as it stands behind the entry header.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

class CoreBudget;

// Method 3: run-length packing with the marker 90h.
Bytes encode_rle(const Bytes& data);

// Methods 8 and 9: an LZW code stream with at most `max_width` bits per code
// (9..13); `run_length` runs the run-length stage first (method 8). The
// stream has no width byte.
Bytes encode_lzw_stream(const Bytes& data, int max_width, bool run_length);

// Method 8: the width byte followed by the stream, with the width that gives
// the smallest result. Method 9: the stream with width 13.
Bytes encode_method8(const Bytes& data);
Bytes encode_method9(const Bytes& data);

// Method 10: adaptive LZW with its run-length stage, ended by the end code.
Bytes encode_method10(const Bytes& data);

// Method 11: the node table of the code tree, then the LZ77 symbol stream.
// Levels 1 to 9 and 12 trade time for size (the table is in
// encode_method11.cpp); a level that does not exist is refused with
// std::invalid_argument.
constexpr int kMethod11DefaultLevel = 6;
constexpr int kMethod11HighestLevel = 12;
bool method11_level_valid(int level);
// The levels for --help: what each does, with its speed and size.
extern const char kMethod11Levels[];
// The parse runs on the calling thread and on idle cores from `cores`; the
// output is the same however many there are.
Bytes encode_method11(const Bytes& data, int level = kMethod11DefaultLevel,
                      CoreBudget* cores = nullptr);

// The packed data of `data` under `method` (2, 3, 8, 9, 10 or 11); `level`
// is method 11's.
Bytes encode_method(int method, const Bytes& data, int level = kMethod11DefaultLevel,
                    CoreBudget* cores = nullptr);
