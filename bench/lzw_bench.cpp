// Methods 8 and 9: expansion speed through direct calls (64 KB chunks,
// 4096-byte rooms, as the stub's decode loop gives them), packed sizes
// against `compress -b13`, and `compress -d` on the same data as the speed
// to beat.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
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
constexpr const char* kCompress = "/usr/bin/compress";

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// About 4 MB of each kind: text (the licences, repeated with changes so
// that the table keeps filling), an executable, and low-entropy binary
// data with runs (method 8's run-length stage at work).
Bytes text_data() {
  Bytes out;
  const char* files[] = {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GPL-2",
                         "/usr/share/common-licenses/LGPL-2.1", "/usr/share/common-licenses/Apache-2.0"};
  std::mt19937 rng(1);
  while (out.size() < (4u << 20)) {
    Bytes f = read_file(files[rng() % 4]);
    if (f.empty()) f = Bytes(5000, 'x');
    for (size_t i = 0; i < f.size(); i += 1 + rng() % 200) f[i] = static_cast<uint8_t>('a' + rng() % 26);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Bytes binary_data() {
  Bytes out;
  for (const char* path : {"/bin/ls", "/bin/bash", "/usr/bin/gdb", "/usr/bin/cmake"}) {
    Bytes f = read_file(path);
    out.insert(out.end(), f.begin(), f.end());
    if (out.size() > (4u << 20)) break;
  }
  out.resize(std::min<size_t>(out.size(), 4u << 20));
  return out;
}

Bytes runs_data() {
  std::mt19937 rng(2);
  Bytes out;
  while (out.size() < (4u << 20)) {
    const uint8_t b = static_cast<uint8_t>(rng() % 16 == 0 ? 0x90 : rng() % 8);
    out.insert(out.end(), rng() % 4 == 0 ? 5 + rng() % 300 : 1 + rng() % 3, b);
  }
  return out;
}

struct Sample {
  const char* name;
  Bytes data;
  Bytes m9;  // encode_method9
  Bytes m8;  // encode_method8 (width byte first)
  Bytes z;   // compress -b13 -c, with its header
};

// Runs `compress` with `args`, input from `in`, output to `out` (a path or
// /dev/null). Returns its exit code.
int run_compress(const std::string& args, const std::string& in, const std::string& out) {
  const std::string cmd = std::string(kCompress) + " " + args + " < " + in + " > " + out;
  return std::system(cmd.c_str());
}

std::string temp_file(const Bytes& bytes) {
  char name[] = "/tmp/lzw_bench_XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) {
    if (write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
    close(fd);
  }
  return name;
}

std::vector<Sample>& samples() {
  static std::vector<Sample> s = [] {
    std::vector<Sample> v;
    v.push_back({"text", text_data(), {}, {}, {}});
    v.push_back({"binary", binary_data(), {}, {}, {}});
    v.push_back({"runs", runs_data(), {}, {}, {}});
    for (Sample& x : v) {
      x.m9 = encode_method9(x.data);
      x.m8 = encode_method8(x.data);
      if (access(kCompress, X_OK) == 0) {
        const std::string in = temp_file(x.data);
        const std::string out = in + ".Z";
        run_compress("-b13 -c", in, out);
        x.z = read_file(out);
        unlink(in.c_str());
        unlink(out.c_str());
      }
    }
    return v;
  }();
  return s;
}

// The stub's decode loop reduced to the calls: 64 KB chunks, the rest of a
// chunk presented again, 4096 bytes of room per call.
size_t expand(const Bytes& stream, uint8_t method, uint8_t width, FarState state, FarOut room) {
  expander_init(method, state, width);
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
          expander_step(method, stream.data() + pos + at, &count, room, &produced, state, final);
      benchmark::DoNotOptimize(room[0]);
      produced_total += produced;
      if (done) return produced_total;
      at += count;
      if (at == chunk && !final) break;
    }
    pos += chunk;
  }
}

void BM_Expand(benchmark::State& st, int sample, int method) {
  const Sample& s = samples()[sample];
  std::vector<uint8_t> block(kDecoderStateSize);
  std::vector<uint8_t> room(kMaxStepRoom);
  const Bytes stream = method == 9 ? s.m9 : Bytes(s.m8.begin() + 1, s.m8.end());
  const uint8_t width = method == 9 ? 13 : s.m8[0];
  size_t out = 0;
  for (auto _ : st) out = expand(stream, static_cast<uint8_t>(method), width, block.data(), room.data());
  if (out != s.data.size()) st.SkipWithError("expansion differs in size");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.data.size()));
  st.counters["packed_%"] = 100.0 * static_cast<double>(method == 9 ? s.m9.size() : s.m8.size()) /
                            static_cast<double>(s.data.size());
  if (!s.z.empty()) {
    st.counters["vs_compress_%"] =
        100.0 * static_cast<double>(method == 9 ? s.m9.size() + 3 : s.m8.size() + 3) /
        static_cast<double>(s.z.size());
  }
  if (method == 8) st.counters["width"] = s.m8[0];
}

// `compress -d` on the same data, output to /dev/null: its speed, process
// start included (a few milliseconds against about 4 MB of output).
void BM_CompressD(benchmark::State& st, int sample) {
  const Sample& s = samples()[sample];
  if (s.z.empty()) {
    st.SkipWithError("no /usr/bin/compress");
    return;
  }
  const std::string in = temp_file(s.z);
  for (auto _ : st) {
    if (run_compress("-d -c", in, "/dev/null") != 0) st.SkipWithError("compress -d failed");
  }
  unlink(in.c_str());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.data.size()));
  st.counters["packed_%"] = 100.0 * static_cast<double>(s.z.size()) / static_cast<double>(s.data.size());
}

void BM_Encode9(benchmark::State& st, int sample) {
  const Sample& s = samples()[sample];
  for (auto _ : st) benchmark::DoNotOptimize(encode_method9(s.data));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.data.size()));
}

void register_all() {
  const char* names[] = {"text", "binary", "runs"};
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark((std::string("Expand9/") + names[i]).c_str(), BM_Expand, i, 9)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Expand8/") + names[i]).c_str(), BM_Expand, i, 8)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("CompressD/") + names[i]).c_str(), BM_CompressD, i)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Encode9/") + names[i]).c_str(), BM_Encode9, i)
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
