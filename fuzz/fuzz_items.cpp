// The item-record and run-record parsers on arbitrary record data: they
// must never read past the length they are given, and whatever they call
// sound must keep the path rules that extraction and the run rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "format/item_record.h"
#include "format/run_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  RunRecord run;
  if (parse_run_record(data, static_cast<uint32_t>(size), &run) == kRunSound) {
    if (!item_path_is_safe(run.program, run.program_length) || run.entry_index == 0) abort();
    uint32_t at = 0;
    for (uint16_t i = 0; i < run.argument_count; ++i) {
      uint16_t n;
      const uint8_t* a = next_run_argument(run, &at, &n);
      for (uint16_t k = 0; k < n; ++k)
        if (a[k] == 0) abort();
    }
    if (at != run.arguments_length) abort();
  }
  ItemRecord item;
  if (parse_item_record(data, static_cast<uint32_t>(size), &item) != kItemSound) return 0;
  if (item.kind > kItemPiece) abort();
  if (item.kind != kItemPiece && !item_path_is_safe(item.path, item.path_length)) abort();
  if (item.kind == kItemSymlink) {
    // Read as a path from the link's directory, the target stays inside.
    int depth = 0;
    for (uint16_t i = 0; i < item.path_length; ++i) depth += item.path[i] == '/';
    uint16_t start = 0;
    for (uint16_t i = 0; i <= item.link_target_length; ++i) {
      if (i < item.link_target_length && item.link_target[i] != '/') continue;
      const uint16_t n = static_cast<uint16_t>(i - start);
      if (n == 2 && item.link_target[start] == '.' && item.link_target[start + 1] == '.') {
        if (--depth < 0) abort();
      } else if (n != 0 && !(n == 1 && item.link_target[start] == '.')) {
        ++depth;
      }
      start = static_cast<uint16_t>(i + 1);
    }
  }
  return 0;
}
