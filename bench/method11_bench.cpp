// Method 11: packed size against gzip -9 on the same files, and extraction
// speed of method11_expand called as the stub's decode loop calls it (64 KB
// input chunks, at most 4096 bytes of room, the output buffer written out
// once 500 bytes of room or fewer are left).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pack/encode/encoders.h"
#include "format/crc16.h"
#include "methods/decode_step.h"
#include "pack/encode/memory_expand.h"
#include "methods/expander.h"

namespace {

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A few MB of text: the licence texts on the machine (each once, without
// the links between them), in name order, over and over.
const Bytes& text_corpus() {
  static const Bytes corpus = [] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator("/usr/share/common-licenses", ec))
      if (f.is_regular_file() && !f.is_symlink()) names.push_back(f.path().string());
    std::sort(names.begin(), names.end());
    Bytes one;
    for (const auto& n : names) {
      Bytes b = read_file(n);
      one.insert(one.end(), b.begin(), b.end());
    }
    if (one.empty()) {
      std::string s;
      for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
      one.assign(s.begin(), s.end());
    }
    Bytes all;
    while (all.size() < (4u << 20)) all.insert(all.end(), one.begin(), one.end());
    return all;
  }();
  return corpus;
}

const Bytes& binary_file() {
  static const Bytes data = read_file("/bin/ls");
  return data;
}

// 1 MB of seeded pseudo-random bytes: nothing but literals, each with a code
// of about 8 bits.
const Bytes& random_bytes() {
  static const Bytes data = [] {
    Bytes b(1u << 20);
    uint32_t x = 7;
    for (auto& v : b) {
      x = x * 1103515245u + 12345u;
      v = static_cast<uint8_t>(x >> 23);
    }
    return b;
  }();
  return data;
}

// 1 MB of runs of 1 to 600 equal bytes from a few values: long matches at
// distance 1, with a literal or two between them.
const Bytes& runs() {
  static const Bytes data = [] {
    const uint8_t values[] = {0x00, 0xFF, 0x20, 0x90, 0x41};
    Bytes b;
    uint32_t x = 11;
    while (b.size() < (1u << 20)) {
      x = x * 1103515245u + 12345u;
      b.insert(b.end(), 1 + (x >> 16) % 600, values[(x >> 8) % 5]);
    }
    b.resize(1u << 20);
    return b;
  }();
  return data;
}

// Expands `packed` the way the stub's decode loop does; returns the bytes
// produced and their CRC (so that nothing is optimised away).
size_t expand_like_the_stub(const Bytes& packed, std::vector<uint8_t>& state,
                            std::vector<uint8_t>& out_buffer, uint16_t& crc, bool with_crc) {
  constexpr size_t kChunk = 65024;
  expander_init(kMethodLz77, state.data(), 0);
  size_t pos = 0, produced_total = 0;
  size_t fill = 0;
  crc = 0;
  for (;;) {
    size_t want = std::min(kChunk, packed.size() - pos);
    const uint8_t* chunk = packed.data() + pos;
    pos += want;
    uint16_t final = (want == 0 || pos == packed.size()) ? 1 : 0;
    size_t left = want;
    for (;;) {
      size_t room = out_buffer.size() - fill;
      if (room <= kFlushThreshold) {
        fill = 0;
        room = out_buffer.size();
      }
      uint16_t r = static_cast<uint16_t>(std::min<size_t>(room, kMaxStepRoom));
      uint16_t consumed = static_cast<uint16_t>(left);
      uint16_t produced = r;
      uint8_t done = expander_step(kMethodLz77, chunk + (want - left), &consumed,
                                   out_buffer.data() + fill, &produced, state.data(), final);
      if (with_crc) crc = crc16_update(crc, produced, out_buffer.data() + fill);
      fill += produced;
      produced_total += produced;
      if (done) return produced_total;
      left -= consumed;
      if (left == 0 && !final) break;
      if (left == 0 && want != 0) {
        chunk = packed.data() + pos;
        want = 0;
      }
    }
  }
}

// With `with_crc` the loop also runs the CRC over the output, as the stub
// does; without it the figure is the expander's alone.
void bench_expand(benchmark::State& st, const Bytes& data, bool with_crc) {
  Bytes packed = encode_method11(data);
  std::vector<uint8_t> state(kDecoderStateSize);
  std::vector<uint8_t> out_buffer(65024);
  uint16_t crc = 0;
  const uint16_t want = crc16_of(data);
  for (auto _ : st) {
    size_t n = expand_like_the_stub(packed, state, out_buffer, crc, with_crc);
    benchmark::DoNotOptimize(n);
    if (n != data.size() || (with_crc && crc != want)) {
      st.SkipWithError("expansion differs from the original");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
  st.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(data.size());
}

void BM_Method11ExpandText(benchmark::State& st) { bench_expand(st, text_corpus(), false); }
void BM_Method11ExpandBinary(benchmark::State& st) { bench_expand(st, binary_file(), false); }
void BM_Method11ExpandRandom(benchmark::State& st) { bench_expand(st, random_bytes(), false); }
void BM_Method11ExpandRuns(benchmark::State& st) { bench_expand(st, runs(), false); }
void BM_Method11ExpandTextWithCrc(benchmark::State& st) { bench_expand(st, text_corpus(), true); }

void BM_Method11Encode(benchmark::State& st) {
  const Bytes& data = text_corpus();
  Bytes slice(data.begin(), data.begin() + std::min<size_t>(data.size(), 1u << 20));
  for (auto _ : st) benchmark::DoNotOptimize(encode_method11(slice));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * slice.size()));
}

BENCHMARK(BM_Method11ExpandText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Method11ExpandBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Method11ExpandRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Method11ExpandRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Method11ExpandTextWithCrc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Method11Encode)->Unit(benchmark::kMillisecond)->Iterations(2);

// Size of gzip -9 output, and the time of gzip -d on it (best of five), by
// running gzip on a temporary copy.
struct GzipFigures {
  long size = -1;
  double decompress_mb_s = 0;
};

GzipFigures gzip_figures(const Bytes& data) {
  GzipFigures g;
  std::string base = "/tmp/m11bench_" + std::to_string(::getpid());
  {
    std::ofstream f(base, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = "gzip -9 -n -c " + base + " > " + base + ".gz 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) {
    g.size = static_cast<long>(std::filesystem::file_size(base + ".gz"));
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::string d = "gzip -d -c " + base + ".gz > /dev/null";
      if (std::system(d.c_str()) != 0) break;
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (best < 1e9) g.decompress_mb_s = static_cast<double>(data.size()) / best / 1e6;
  }
  std::remove(base.c_str());
  std::remove((base + ".gz").c_str());
  return g;
}

void print_sizes() {
  struct Named {
    const char* name;
    Bytes data;
  };
  std::vector<Named> files = {{"GPL-3", read_file("/usr/share/common-licenses/GPL-3")},
                              {"/bin/ls", binary_file()},
                              {"random (1 MB)", random_bytes()},
                              {"runs (1 MB)", runs()},
                              {"text corpus (4 MB)", text_corpus()}};
  std::printf("%-20s %10s %10s %10s %8s %14s\n", "file", "size", "method 11", "gzip -9", "11/gz",
              "gzip -d MB/s");
  for (const Named& f : files) {
    if (f.data.empty()) continue;
    Bytes packed = encode_method11(f.data);
    ExpandResult check = expand_packed(11, packed);
    GzipFigures g = gzip_figures(f.data);
    std::printf("%-20s %10zu %10zu %10ld %8.3f %14.1f%s\n", f.name, f.data.size(), packed.size(),
                g.size, g.size > 0 ? static_cast<double>(packed.size()) / g.size : 0.0,
                g.decompress_mb_s, check.output == f.data ? "" : "  (ROUND TRIP FAILED)");
  }
  std::printf("(gzip -d timed as a whole process, start-up included)\n\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  print_sizes();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
