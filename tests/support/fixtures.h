// Shared test support: running the stub against the fake DOS, and running
// the real programs in a temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pack/archive_builder.h"
#include "platform/fake/fake_dos.h"

// Bytes that stand in for the stub's own image in front of the archive.
constexpr uint32_t kFakeImageSize = 64;

// Starts the fake DOS afresh with the own file SFX.EXE holding a stand-in
// image followed by `archive`, and StubParams pointing at the archive.
void prepare_fake_stub(const Bytes& archive);

// Runs the stub's start-up and main loop against the fake DOS (prepared
// with prepare_fake_stub); the exit code.
uint8_t run_fake_stub(const std::string& tail = "", const std::string& keys = "");

// prepare_fake_stub and run_fake_stub in one step.
uint8_t run_fake(const Bytes& archive, const std::string& tail = "", const std::string& keys = "");

// The bytes the stub prints for one entry that expands well.
std::string expanding_line(const std::string& name);

std::string fake_file_text(const std::string& path);

// A fresh temporary directory, removed by the destructor.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;  // killed after a minute
  std::string out;
  std::string err;  // with split_stderr
};

// Runs `argv` in `cwd` with `input` on standard input and `mask` as its
// umask; stdout captured, stderr appended to it (or, with `split_stderr`,
// captured apart in `err`, through a file of its own).
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::string& input = "", mode_t mask = 022, bool split_stderr = false);

// `size` pseudo-random bytes, the same for the same seed (mt19937).
Bytes random_bytes(size_t size, uint32_t seed);

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& data);
void write_file(const std::filesystem::path& path, const std::string& text);

// An item record's data (extended record type 2): the entry index, the
// kind, then fields (tag, u16 length, value) as the tests choose them.
struct ItemData {
  Bytes b;
  ItemData(uint32_t index, uint8_t kind);
  ItemData& field(uint8_t tag, const Bytes& value);
  ItemData& text(uint8_t tag, const std::string& s);
  ItemData& path(const std::string& s) { return text(1, s); }
  ItemData& target(const std::string& s) { return text(4, s); }
  ItemData& u32(uint8_t tag, uint32_t v);
  ItemData& mode(uint32_t v) { return u32(2, v); }
  ItemData& crc32(uint32_t v) { return u32(6, v); }
  ItemData& whole_size(uint64_t v);
  ItemData& mtime(int64_t seconds, uint32_t nanoseconds);
  // The entry header's 13-byte name field: the name, NUL-padded.
  ItemData& name(const std::string& s);
};

// Appends the item record (its entry-number field the index's low 16 bits).
ArchiveBuilder& item(ArchiveBuilder& b, const ItemData& data);

// A run record's data (extended record type 3), laid out by hand: the
// flags, the program's path, the arguments, the entry index.
Bytes run_record_data(uint8_t flags, const std::string& program, const std::vector<std::string>& args,
                      uint32_t index);

// The stored arguments of a parsed run record; `end` (when given) gets the
// offset behind the last one.
struct RunRecord;
std::vector<std::string> run_arguments(const RunRecord& run, uint32_t* end = nullptr);
