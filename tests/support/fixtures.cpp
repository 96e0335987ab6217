/*
 * Support for two ways of running the stub and for building its input. In the first, an archive is
 * placed behind a 64-byte image in the fake DOS's files and program_main is called in this
 * process; in the second, a real program is forked and its output collected through a pipe. The
 * remaining helpers lay out item and run records byte by byte, low byte first, and read or write
 * whole files. prepare_fake_stub resets the fake, while run_fake_stub does not, so files,
 * directories and failures a test needs are set between the two calls.
 */
#include "support/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "driver/program.h"
#include "format/run_record.h"
#include "run/run_context.h"

void prepare_fake_stub(const Bytes& archive) {
  fake::reset();
  fake::File own;
  // The image is 'M' and then 63 'Z', so it opens with the MZ of a DOS executable, and the
  // archive's first byte lands at offset 64, the value given as archive_offset.
  own.data.assign(kFakeImageSize, 'Z');
  own.data[0] = 'M';
  own.data.insert(own.data.end(), archive.begin(), archive.end());
  fake::dos().files["SFX.EXE"] = own;
  stub_params.params.archive_offset = kFakeImageSize;
  // The seven characters leave six zero bytes in the array, and copying all 13 clears whatever an
  // earlier name left behind.
  const char name[13] = "SFX.EXE";
  for (int i = 0; i < 13; ++i) stub_params.params.fallback_name[i] = name[i];
}

uint8_t run_fake_stub(const std::string& tail, const std::string& keys) {
  std::memset(&ctx, 0x5A, sizeof ctx);  // the run must set what it uses
  fake::set_command_tail(tail);
  fake::dos().keys = keys;
  return program_main();
}

uint8_t run_fake(const Bytes& archive, const std::string& tail, const std::string& keys) {
  prepare_fake_stub(archive);
  return run_fake_stub(tail, keys);
}

std::string expanding_line(const std::string& name) {
  // Ten backspaces take the cursor back to the bar's start each time, so the full blocks cover the
  // shaded ones, and "Finished. ", also ten characters wide, covers the blocks.
  std::string s = "Expanding " + name + " " + std::string(10, '\xB0') + std::string(10, '\b') +
                  std::string(10, '\xDB') + std::string(10, '\b') + "Finished. \r\n";
  return s;
}

std::string fake_file_text(const std::string& path) {
  const auto& files = fake::dos().files;
  auto it = files.find(fake::normalise(path));
  // A marker instead of an empty string, so that a missing file and an empty one compare
  // differently.
  if (it == files.end()) return "<missing>";
  return std::string(it->second.data.begin(), it->second.data.end());
}

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / ("sfxtest-" + std::to_string(rd()) + "-" +
                                                   std::to_string(getpid()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing a filesystem error out of the
  // destructor; a directory that cannot be removed is left.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::string& input, mode_t mask, bool split_stderr) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2];
  // Without pipes the caller gets the default result: exit code -1, no signal and no timeout.
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return result;
  // A file instead of a second pipe: the loop below drains stdout alone, and a child that fills an
  // unread stderr pipe would block.
  std::FILE* err_file = split_stderr ? std::tmpfile() : nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_file != nullptr ? fileno(err_file) : out_pipe[1], 2);
    // While the child held this write end itself, it would never see the end of its standard
    // input.
    close(in_pipe[1]);
    close(out_pipe[0]);
    umask(mask);
    // An ignored signal stays ignored across exec, so the default is restored for programs that
    // are to be ended by SIGINT.
    signal(SIGINT, SIG_DFL);
    // Exit codes 126 and 127 tell a failed chdir from a failed exec. _exit skips the exit handlers
    // and stdio buffers copied from the test process.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path, and a relative one is resolved after
    // the chdir to cwd.
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // read reports end of file once no write end is open, and the parent's own copy would count as
  // one.
  close(out_pipe[1]);
  // Small inputs only: the pipe buffer holds them without blocking.
  if (!input.empty()) {
    ssize_t w = write(in_pipe[1], input.data(), input.size());
    (void)w;
  }
  close(in_pipe[1]);
  // A run that hangs is killed after a minute, so that it fails the test
  // instead of blocking the suite.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (bool ended = false;;) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    // The loop ends at end of file, after waiting for the child, or after the child's exit and one
    // more drain. The second way matters when a process the child started still holds the pipe
    // open.
    if (ended || n == 0) {
      if (!ended) waitpid(pid, &status, 0);
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;  // one more read for what is left in the pipe
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      // This reaps the child and fills status, so a timed-out run normally also reports SIGKILL as
      // its signal and -1 as its exit code.
      waitpid(pid, &status, 0);
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    // Wakes early on output, and otherwise after 10 ms, to look at the child and the deadline
    // again.
    poll(&p, 1, 10);
  }
  close(out_pipe[0]);
  if (err_file != nullptr) {
    // The child wrote through a duplicate of this descriptor, which shares its file offset, so
    // reading would otherwise begin behind the output.
    std::rewind(err_file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_file)) > 0) result.err.append(buf, n);
    std::fclose(err_file);
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

Bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  // Each byte is the low 8 bits of one 32-bit draw; the standard fixes mt19937's sequence, so a
  // seed gives the same bytes on every platform.
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as empty, without an error.
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

ItemData::ItemData(uint32_t index, uint8_t kind) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(index >> (8 * i)));
  b.push_back(kind);
}

ItemData& ItemData::field(uint8_t tag, const Bytes& value) {
  b.push_back(tag);
  // The length has 16 bits, low byte first: 300 bytes give 2C 01. A value must stay below 65536
  // bytes for the length to match it.
  b.push_back(static_cast<uint8_t>(value.size()));
  b.push_back(static_cast<uint8_t>(value.size() >> 8));
  b.insert(b.end(), value.begin(), value.end());
  return *this;
}

ItemData& ItemData::text(uint8_t tag, const std::string& s) { return field(tag, Bytes(s.begin(), s.end())); }

ItemData& ItemData::u32(uint8_t tag, uint32_t v) {
  Bytes x;
  for (int i = 0; i < 4; ++i) x.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return field(tag, x);
}

ItemData& ItemData::whole_size(uint64_t v) {
  Bytes x;
  for (int i = 0; i < 8; ++i) x.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return field(5, x);
}

ItemData& ItemData::mtime(int64_t seconds, uint32_t nanoseconds) {
  Bytes x;
  // Negative seconds, for times before 1970, are stored in two's complement: -1 becomes eight FF
  // bytes. With the nanoseconds the value is 12 bytes.
  for (int i = 0; i < 8; ++i) x.push_back(static_cast<uint8_t>(static_cast<uint64_t>(seconds) >> (8 * i)));
  for (int i = 0; i < 4; ++i) x.push_back(static_cast<uint8_t>(nanoseconds >> (8 * i)));
  return field(3, x);
}

ItemData& ItemData::name(const std::string& s) {
  Bytes field13(s.begin(), s.end());
  // Shorter names are padded with NULs; one of 13 or more characters is cut to 13 and has no NUL.
  field13.resize(13, 0);
  return field(7, field13);
}

ArchiveBuilder& item(ArchiveBuilder& b, const ItemData& data) {
  // The low half of the index is read back from the data the constructor began with: index 65537
  // gives entry number 1, while the data keeps all four bytes.
  const uint32_t index = static_cast<uint32_t>(data.b[0]) | (static_cast<uint32_t>(data.b[1]) << 8);
  return b.record(2, static_cast<uint16_t>(index), data.b);
}

Bytes run_record_data(uint8_t flags, const std::string& program, const std::vector<std::string>& args,
                      uint32_t index) {
  Bytes b;
  b.reserve(1 + 2 + program.size() + 2 + 4 + 2 * args.size());
  b.push_back(flags);
  const auto put16 = [&](size_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(program.size());
  for (char c : program) b.push_back(static_cast<uint8_t>(c));
  put16(args.size());
  for (const std::string& a : args) {
    put16(a.size());
    for (char c : a) b.push_back(static_cast<uint8_t>(c));
  }
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(index >> (8 * i)));
  return b;
}

std::vector<std::string> run_arguments(const RunRecord& run, uint32_t* end) {
  std::vector<std::string> out;
  uint32_t at = 0;
  for (uint16_t i = 0; i < run.argument_count; ++i) {
    uint16_t n;
    // The offset is carried from call to call, starting at 0; a record without arguments therefore
    // gives an end of 0.
    const uint8_t* p = next_run_argument(run, &at, &n);
    out.emplace_back(reinterpret_cast<const char*>(p), n);
  }
  if (end != nullptr) *end = at;
  return out;
}
