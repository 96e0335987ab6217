// Method 3: expansion speed through direct calls (64 KB chunks, 4096-byte
// rooms, as the stub's decode loop gives them), against a plain copy of the
// expanded data in the same 4096-byte steps as the speed to approach.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pack/encode/encoders.h"
#include "methods/decode_step.h"
#include "methods/expander.h"

namespace {

constexpr size_t kChunk = 65024;  // the largest input buffer of the stub
constexpr size_t kSize = 4u << 20;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// About 4 MB of each kind: text (the licences, which hold almost no 90h
// byte), executables (some runs, 90h bytes now and then), pseudo-random bytes
// (a 90h byte every 256 bytes on average) and short and long runs, 90h among
// them.
Bytes text_data() {
  Bytes out;
  const char* files[] = {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GPL-2",
                         "/usr/share/common-licenses/LGPL-2.1", "/usr/share/common-licenses/Apache-2.0"};
  for (size_t i = 0; out.size() < kSize; ++i) {
    Bytes f = read_file(files[i % 4]);
    if (f.empty()) f = Bytes(5000, 'x');
    out.insert(out.end(), f.begin(), f.end());
  }
  out.resize(kSize);
  return out;
}

Bytes binary_data() {
  Bytes out;
  for (const char* path : {"/bin/ls", "/bin/bash", "/usr/bin/gdb", "/usr/bin/cmake"}) {
    Bytes f = read_file(path);
    out.insert(out.end(), f.begin(), f.end());
    if (out.size() > kSize) break;
  }
  out.resize(std::min(out.size(), kSize));
  return out;
}

Bytes random_data() {
  std::mt19937 rng(3);
  Bytes out(kSize);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes runs_data() {
  std::mt19937 rng(2);
  Bytes out;
  while (out.size() < kSize) {
    const uint8_t b = static_cast<uint8_t>(rng() % 16 == 0 ? 0x90 : rng() % 8);
    out.insert(out.end(), rng() % 4 == 0 ? 5 + rng() % 300 : 1 + rng() % 3, b);
  }
  return out;
}

struct Sample {
  const char* name;
  Bytes data;
  Bytes packed;
};

std::vector<Sample>& samples() {
  static std::vector<Sample> s = [] {
    std::vector<Sample> v;
    v.push_back({"text", text_data(), {}});
    v.push_back({"binary", binary_data(), {}});
    v.push_back({"random", random_data(), {}});
    v.push_back({"runs", runs_data(), {}});
    for (Sample& x : v) x.packed = encode_rle(x.data);
    return v;
  }();
  return s;
}

// The stub's decode loop reduced to the calls: 64 KB chunks, the rest of a
// chunk presented again, 4096 bytes of room per call, and a last call with
// no input while a run is pending. Returns the bytes produced; `first`
// receives the first bytes of the output for the check.
size_t expand(const Bytes& stream, FarOut room, Bytes* first) {
  expander_init(kMethodRunLength, nullptr, 0);
  size_t pos = 0;
  size_t produced_total = 0;
  for (;;) {
    const size_t chunk = std::min(kChunk, stream.size() - pos);
    const uint16_t final = pos + chunk == stream.size() ? 1 : 0;
    size_t at = 0;
    for (;;) {
      uint16_t count = static_cast<uint16_t>(chunk - at);
      uint16_t produced = kMaxStepRoom;
      const uint8_t done =
          expander_step(kMethodRunLength, stream.data() + pos + at, &count, room, &produced, nullptr, final);
      benchmark::DoNotOptimize(room[0]);
      if (first && first->size() < 2 * kMaxStepRoom) first->insert(first->end(), room, room + produced);
      produced_total += produced;
      if (done) return produced_total;
      at += count;
      if (at == chunk && !final) break;
    }
    pos += chunk;
  }
}

void BM_Expand(benchmark::State& st, int sample) {
  const Sample& s = samples()[sample];
  std::vector<uint8_t> room(kMaxStepRoom);
  Bytes first;
  if (expand(s.packed, room.data(), &first) != s.data.size() ||
      !std::equal(first.begin(), first.end(), s.data.begin())) {
    st.SkipWithError("expansion differs");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(expand(s.packed, room.data(), nullptr));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.data.size()));
  st.counters["packed_%"] =
      100.0 * static_cast<double>(s.packed.size()) / static_cast<double>(s.data.size());
}

// The floor: the expanded data copied into the room 4096 bytes at a time.
void BM_Copy(benchmark::State& st, int sample) {
  const Sample& s = samples()[sample];
  std::vector<uint8_t> room(kMaxStepRoom);
  for (auto _ : st) {
    for (size_t at = 0; at < s.data.size(); at += kMaxStepRoom) {
      std::memcpy(room.data(), s.data.data() + at, std::min<size_t>(kMaxStepRoom, s.data.size() - at));
      benchmark::DoNotOptimize(room[0]);
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.data.size()));
}

void register_all() {
  const char* names[] = {"text", "binary", "random", "runs"};
  for (int i = 0; i < 4; ++i) {
    benchmark::RegisterBenchmark((std::string("Expand3/") + names[i]).c_str(), BM_Expand, i)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Copy/") + names[i]).c_str(), BM_Copy, i)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
