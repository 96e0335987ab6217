// Method 10: packed size against `compress -b13` and `gzip -9`, and expansion
// speed through direct calls of the decode step (64 KB chunks, rooms of 4096
// bytes, as the stub's decode loop makes them), with `compress -d` and
// `gzip -d` on the same data as peers (their times include starting the
// process, about a millisecond).
//
// Counters: packed = method 10 bytes, compress13 / gzip9 = the tools' bytes,
// ratio = method 10 bytes per input byte.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pack/encode/encoders.h"
#include "methods/decode_step.h"
#include "methods/expander.h"

namespace {

Bytes read_all(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct DataSet {
  std::string name;
  Bytes data;
  Bytes packed;       // method 10
  std::string path;   // the data in a file, for the tools
  size_t compress13 = 0;
  size_t gzip9 = 0;
};

DataSet make_set(const std::string& name, Bytes data) {
  DataSet s;
  s.name = name;
  s.data = std::move(data);
  s.packed = encode_method10(s.data);
  s.path = "/tmp/method10_bench_" + std::to_string(getpid()) + "_" + name;
  write_all(s.path, s.data);
  std::system(("compress -b13 -c < " + s.path + " > " + s.path + ".Z").c_str());
  std::system(("gzip -9 -c < " + s.path + " > " + s.path + ".gz").c_str());
  s.compress13 = static_cast<size_t>(std::filesystem::file_size(s.path + ".Z"));
  s.gzip9 = static_cast<size_t>(std::filesystem::file_size(s.path + ".gz"));
  return s;
}

std::vector<DataSet>& data_sets() {
  static std::vector<DataSet> sets = [] {
    std::vector<DataSet> v;
    Bytes text;
    const Bytes gpl = read_all("/usr/share/common-licenses/GPL-3");
    for (int i = 0; i < 32; ++i) text.insert(text.end(), gpl.begin(), gpl.end());
    v.push_back(make_set("text", text));
    Bytes binary = read_all("/bin/bash");
    const Bytes ls = read_all("/bin/ls");
    binary.insert(binary.end(), ls.begin(), ls.end());
    v.push_back(make_set("binary", binary));
    std::mt19937 rng(1);
    Bytes random(1 << 20);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    v.push_back(make_set("random", random));
    // Runs of 1 to 2000 bytes from a few values (the run marker among them)
    // with short stretches of random bytes between them: the run-length
    // stage at work.
    Bytes runs;
    static const uint8_t values[] = {0x00, 0xFF, 0x20, 0x90, 0x41, 0x0A, 0x55};
    std::exponential_distribution<double> length(1.0 / 300);
    while (runs.size() < (4u << 20)) {
      if (rng() % 4 == 0) {
        for (unsigned n = 1 + rng() % 40; n != 0; --n) runs.push_back(static_cast<uint8_t>(rng()));
      } else {
        const size_t n = std::min<size_t>(2000, static_cast<size_t>(length(rng)) + 1);
        runs.insert(runs.end(), n, values[rng() % std::size(values)]);
      }
    }
    v.push_back(make_set("runs", runs));
    return v;
  }();
  return sets;
}

// The decode step driven like the stub's decode loop, without the CRC and
// the file writes.
size_t expand(const Bytes& packed, uint8_t* block, uint8_t* room_area) {
  expander_init(kMethodAdaptiveLzw, block, 0);
  size_t pos = 0;
  size_t produced_total = 0;
  for (;;) {
    const size_t chunk = std::min<size_t>(65024, packed.size() - pos);
    const uint16_t final = pos + chunk == packed.size() ? 1 : 0;
    size_t left = chunk;
    for (;;) {
      uint16_t consumed = static_cast<uint16_t>(left);
      uint16_t produced = kMaxStepRoom;
      const uint8_t done = expander_step(kMethodAdaptiveLzw, packed.data() + pos + (chunk - left),
                                         &consumed, room_area, &produced, block, final);
      produced_total += produced;
      left -= consumed;
      if (done) return produced_total;
      if (left == 0 && !final) break;
    }
    pos += chunk;
  }
}

void BM_Method10Expand(benchmark::State& state) {
  const DataSet& set = data_sets()[static_cast<size_t>(state.range(0))];
  state.SetLabel(set.name);
  std::vector<uint8_t> block(kDecoderStateSize);
  std::vector<uint8_t> room(kMaxStepRoom);
  for (auto _ : state) {
    const size_t n = expand(set.packed, block.data(), room.data());
    if (n != set.data.size()) state.SkipWithError("expanded size differs");
    benchmark::DoNotOptimize(room.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.data.size()));
  state.counters["packed"] = static_cast<double>(set.packed.size());
  state.counters["compress13"] = static_cast<double>(set.compress13);
  state.counters["gzip9"] = static_cast<double>(set.gzip9);
  state.counters["ratio"] = static_cast<double>(set.packed.size()) / set.data.size();
}
BENCHMARK(BM_Method10Expand)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Method10Encode(benchmark::State& state) {
  const DataSet& set = data_sets()[static_cast<size_t>(state.range(0))];
  state.SetLabel(set.name);
  for (auto _ : state) benchmark::DoNotOptimize(encode_method10(set.data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.data.size()));
}
BENCHMARK(BM_Method10Encode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A peer's expansion of the same data, timed as a whole process.
void tool_expand(benchmark::State& state, const char* command, const char* suffix) {
  const DataSet& set = data_sets()[static_cast<size_t>(state.range(0))];
  state.SetLabel(set.name);
  const std::string line = std::string(command) + " < " + set.path + suffix + " > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(line.c_str()) != 0) state.SkipWithError("the tool failed");
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.data.size()));
}

void BM_CompressD(benchmark::State& state) { tool_expand(state, "exec compress -d -c", ".Z"); }
BENCHMARK(BM_CompressD)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GzipD(benchmark::State& state) { tool_expand(state, "exec gzip -d -c", ".gz"); }
BENCHMARK(BM_GzipD)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Removes the data files the tools read.
struct Cleanup {
  ~Cleanup() {
    for (const DataSet& s : data_sets()) {
      std::remove(s.path.c_str());
      std::remove((s.path + ".Z").c_str());
      std::remove((s.path + ".gz").c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Cleanup cleanup;
  data_sets();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
