// An in-memory DOS for the tests: files and directories, a scripted
// keyboard, a set amount of free memory, a chosen DOS version and own path,
// failures injected at a chosen call, and the console captured as bytes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fake {

struct File {
  std::vector<uint8_t> data;
  // Stretches of zeros that `data` does not hold, as a sparse file's holes:
  // {position in the file, length}, in ascending order. The file is `data`
  // with each hole put in at its position; a read sees the zeros, so a test
  // can place bytes past 4 GiB. Files with holes are only read.
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  uint16_t date = 0;
  uint16_t time = 0;
  bool read_only = false;
  bool hidden = false;
  // Set by the tree services: the permission bits as set (umask applied)
  // and the modification time.
  bool has_mode = false;
  uint32_t mode = 0;
  bool has_mtime = false;
  int64_t mtime_seconds = 0;
  uint32_t mtime_nanoseconds = 0;
};

// The services whose calls are counted, and at which a failure can be
// injected.
enum class Call {
  Open, Create, CreateNew, Rename, MakeDir, Read, Write, Seek, Close, Delete, FindFirst, SetDateTime, Key,
  OpenTarget, TreeCreate, TreeRename, WritePiece
};

struct Dos {
  // Paths are kept as DOS spells them after normalising: upper case,
  // backslashes. A path with a drive prefix other than "C:" is invalid.
  std::map<std::string, File> files;
  std::set<std::string> directories;
  std::string keys;            // answered in order; afterwards end of input
  uint8_t version = 5;
  std::string console;         // every byte written through 02h (and echoes)
  std::map<Call, unsigned> calls;
  uint16_t open_handles = 0;
  // The platform's own rules: off, this is plain DOS; on, the POSIX host's
  // (dot names and blanks refused, a slash token may be an absolute path).
  bool host_rules = false;
  // Off, as on DOS: stored and expanded data go through the buffers. On:
  // the platform lends its buffer and writes them in whole pieces
  // (platform_piece_buffer, platform_write_piece), as the host does.
  bool writes_in_pieces = false;
  // Bytes that writes and copies may still add to files before the disk is
  // full; a write past it writes what fits.
  uint32_t disk_room = 0xFFFFFFFFu;
  // A write that reaches this offset of a file writes the bytes before it
  // and fails there with `write_error` (on DOS a write that wrote some bytes
  // is a short one; one that wrote none fails).
  uint32_t write_error_at = 0xFFFFFFFFu;
  uint16_t write_error = 0;
  // A read that reaches this offset of a file reads the bytes before it
  // and the next one fails there (error 100), as a bad sector would.
  uint64_t read_error_at = UINT64_MAX;
  // The file position at which each 40h write began.
  std::vector<uint32_t> write_positions;
  // Whole arguments, as POSIX and Windows hand them over: [0] is the name
  // the program was run under. Empty: DOS, which has only the command tail.
  // With them, failures go to `errors` instead of `console`.
  std::vector<std::string> arguments;
  std::string errors;
  // Every directory 39h made, in order, as normalised.
  std::vector<std::string> made;
  // The target directory that platform_open_target opened (normalised; ""
  // the current directory), the base of every relative path from then on.
  bool target_open = false;
  std::string target;
  // Trees: the tree services keep paths as the items spell them (case
  // kept, '/' as '\\') below the normalised target, in `files` and
  // `directories` as the flat services do; links apart, with their
  // targets, and directories' modes and times. Without `links_made` the
  // links are skipped, as Windows skips them.
  std::map<std::string, std::string> links;
  std::map<std::string, File> directory_attributes;
  bool links_made = true;
  uint32_t umask = 022;
  // Installers. Each program run: the root and program as passed, the
  // arguments it got (stored, then the user's), and the files there were
  // when it ran. It returns `run_result` (an exit code, or
  // kRunEndedBySignal + a signal), or fails with `run_error` when that is
  // set. Temporary directories are made under `temp_base` (normalised) as
  // SFX00001, SFX00002...; every one made and every tree removed is noted.
  struct Run {
    std::string root, program;
    std::vector<std::string> arguments;
    std::set<std::string> files;
  };
  std::vector<Run> runs;
  uint16_t run_result = 0;
  uint16_t run_error = 0;
  unsigned frees = 0;
  std::string temp_base = "TEMP";
  std::vector<std::string> temps_made;
  bool temp_removed_on_interrupt = false;
  std::vector<std::string> trees_removed;
  // platform_end_by_signal ends the test's process with 128 + the signal.
};

// Starts afresh: no files, DOS 5, ample memory, empty console and tail.
void reset();
Dos& dos();

// The command tail as typed after the program's name.
void set_command_tail(const std::string& tail);
// The own path placed behind the environment strings.
void set_own_path(const std::string& path, const std::vector<std::string>& variables = {});
// Free paragraphs left once the program has shrunk its block.
void set_free_paragraphs(uint16_t paragraphs);

// The `nth` call (counting from 1) of `call` fails with `error`. With
// `short_count` set, a write of that call instead writes only that many bytes.
// `reason` is the system's words for it (platform_error_reason).
void fail_at(Call call, unsigned nth, uint16_t error, const std::string& reason = "");
void short_write_at(unsigned nth, uint16_t bytes_written);

// Upper case, backslashes, without "C:" and the leading backslash; the long
// forms "\\?\" and "\\?\UNC\" read as the paths they stand for.
std::string normalise(const std::string& path);

// The key under which the tree services keep the tree path `path`.
std::string tree_key(const std::string& path);

}  // namespace fake
