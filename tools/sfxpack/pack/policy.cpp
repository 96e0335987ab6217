#include "policy.h"

#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

#include "format/archive_layout.h"
#include "io/file_io.h"
#include "pack/encode/memory_expand.h"
#include "pack/encode/parallel.h"
#include "progress.h"

namespace {

// Packs `data` with `method` and expands it back; the packed data when it
// expands to exactly `data`, else nothing, with the reason in `why`.
std::optional<Bytes> pack_verified(int method, int level, const Bytes& data, uint16_t crc,
                                   CoreBudget* cores, std::string* why) {
  Bytes packed;
  try {
    packed = encode_method(method, data, level, cores);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    *why = std::string("the packer failed: ") + e.what();
    return std::nullopt;
  }
  if (packed.size() >= 0x80000000u) {
    *why = "the packed data is too large";
    return std::nullopt;
  }
  // Each piece of the expansion is compared with the file as it comes, so
  // that the expansion needs no copy of the file.
  bool same = true;
  size_t compared = 0;
  ExpandOptions options;
  options.output_limit = data.size() + 4096;
  options.sink = [&](const uint8_t* p, size_t n) {
    if (n == 0) return;  // (p may then be null)
    if (same && (n > data.size() - compared || std::memcmp(p, data.data() + compared, n) != 0))
      same = false;
    compared += n;
  };
  ExpandResult r;
  try {
    // Method 3's expander keeps its state in the program's data, as the
    // stub's does: one expansion at a time.
    static std::mutex run_length_state;
    std::unique_lock<std::mutex> one_at_a_time(run_length_state, std::defer_lock);
    if (method == kMethodRunLength) one_at_a_time.lock();
    r = expand_packed(method, packed, options);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (!r.error.empty())
    *why = r.error;
  else if (!r.complete)
    *why = "the expansion did not complete";
  else if (!same || r.produced != data.size() || r.crc != crc)
    *why = "it does not expand back to the file";
  else
    return packed;
  return std::nullopt;
}

// The data itself for method 2, else its verified packed form.
std::optional<Bytes> candidate(int method, int level, const Bytes& data, uint16_t crc,
                               CoreBudget* cores, std::string* why) {
  if (method == kMethodStored) return data;
  return pack_verified(method, level, data, crc, cores, why);
}

// Every candidate at once; the smallest wins, the earlier one on a tie.
PackedData pack_best(int level, const Bytes& data, uint16_t crc, const std::string& path,
                     CoreBudget* cores) {
  std::mutex mutex;
  PackedData best;
  int best_index = -1;
  std::string stored_why;
  parallel_for(std::size(kEveryMethod), cores, [&](size_t i) {
    const int m = method_number(kEveryMethod[i]);
    std::string why;
    std::optional<Bytes> packed = candidate(m, level, data, crc, cores, &why);
    std::lock_guard<std::mutex> lock(mutex);
    if (!packed) {
      if (m == kMethodStored) stored_why = why;
      return;  // this method is out of the running for this file
    }
    if (best_index < 0 || packed->size() < best.packed.size() ||
        (packed->size() == best.packed.size() && static_cast<int>(i) < best_index)) {
      best_index = static_cast<int>(i);
      best.method = static_cast<uint8_t>(m);
      best.packed = std::move(*packed);
    }
  });
  if (best_index < 0) throw Error("cannot pack " + display_path(path) + ": " + stored_why);
  return best;
}

}  // namespace

PackedData pack_by_policy(PackMethod method, int level, Bytes data, uint16_t crc,
                          const std::string& path, CoreBudget* cores, Progress* progress) {
  if (method == PackMethod::kBest) {
    if (progress) progress->stage("trying every method");
    return pack_best(level, data, crc, path, cores);
  }
  const int m = method_number(method);
  if (progress) progress->stage("packing with method " + pack_method_name(method));
  std::string why;
  std::optional<Bytes> packed = candidate(m, level, data, crc, cores, &why);
  if (!packed)
    throw Error("method " + pack_method_name(method) + " cannot pack " + display_path(path) + ": " + why);
  PackedData out;
  if (packed->size() < data.size() || m == kMethodStored) {
    out.method = static_cast<uint8_t>(m);
    out.packed = std::move(*packed);
  } else {
    // Not smaller: stored, whatever the method.
    out.not_smaller = m;
    out.method = kMethodStored;
    out.packed = std::move(data);
  }
  return out;
}
