// The packing policy: which method packs a file's data, and when the data is
// stored as it is. It knows nothing of threads, files or the archive: the
// pipeline (pipeline.h) hands it one file's data and writes what it returns.
//
// Every packed form is expanded back in memory and taken only when it gives
// the data again exactly. With one method asked for, that method's form is
// taken, unless it is not smaller than the data: then the data is stored
// (method 2). With best, every method packs the data at once (on idle cores)
// and the smallest form wins, the earlier of 2, 3, 8, 9, 10, 11 on a tie.
#pragma once

#include <cstdint>
#include <string>

#include "method.h"
#include "pack/encode/encoders.h"

class CoreBudget;
class Progress;

struct PackedData {
  uint8_t method = 2;
  Bytes packed;
  int not_smaller = 0;  // the method asked for, when the data is stored because it did not shrink
};

// `data` (whose CRC is `crc`) packed as `method` asks (`level` is method
// 11's), on the calling thread and on idle
// cores from `cores`. `progress`, when given, hears what is being tried.
// Throws Error, naming `path`, when no method asked for packs the data.
PackedData pack_by_policy(PackMethod method, int level, Bytes data, uint16_t crc,
                          const std::string& path, CoreBudget* cores, Progress* progress);
