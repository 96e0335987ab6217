// Files as sfxpack opens, reads and writes them.
//
// Inputs are opened without blocking (a FIFO or a device named by mistake
// never stalls the run), checked to be regular files, and only then read.
// A file found by walking a directory is opened without following a link
// and must still be the file the walk saw (device and inode).
// Outputs are written to a fresh temporary file beside the target, which is
// renamed over the target only once it is complete. Every temporary file
// open at the time is removed when a signal that ends the process arrives
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL), and the process then ends by that
// signal; SIGXFSZ is ignored, so that a file-size limit is a failed write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

#include "pack/encode/encoders.h"

// A failure the user can act on: reported as one line, exit code 2.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errno_text();

// `path` in one printable, unambiguous form, for messages, progress lines
// and the names file: a backslash as \\, TAB as \t, newline as \n, and
// as \xHH every other control byte (below 0x20, 0x7F, and the UTF-8 forms
// of U+0080..U+009F) and every byte that is not part of valid UTF-8.
// Valid UTF-8 otherwise stays as it is.
std::string display_path(const std::string& path);

// A file's identity (device and inode).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The one line for a file that is not the one found when the files were
// listed: "PATH changed while packing ...".
std::string changed_while_packing(const std::string& path);

// The identity of `path` (following links), or nothing when it does not exist.
bool file_id(const std::string& path, FileId* id);

// An open regular file, read by offset.
class InputFile {
 public:
  // Opens `path` without blocking and checks that it is a regular file;
  // throws Error ("PATH: no such file", "PATH is not a regular file", ...).
  explicit InputFile(const std::string& path);
  // Opens the file a walk found at `path` as `expected`: a final symbolic
  // link is followed only when `follow_link`, and anything but that same
  // regular file is refused ("PATH changed while packing ...").
  InputFile(const std::string& path, const FileId& expected, bool follow_link);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  uint64_t size() const { return size_; }
  FileId id() const { return id_; }
  const std::string& path() const { return path_; }
  // Reads up to `n` bytes at `offset`; fewer only at the end of the file.
  size_t read_at(uint64_t offset, uint8_t* out, size_t n) const;
  // The whole file; throws Error when it is larger than `limit`.
  Bytes read_all(uint64_t limit = UINT64_MAX) const;

 private:
  void open(const FileId* expected, bool follow_link);
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  FileId id_;
};

// The whole of a regular file (InputFile, then read_all).
Bytes read_regular_file(const std::string& path, uint64_t limit = UINT64_MAX);

// The mode a new file gets: 0666 less the umask.
mode_t default_file_mode();

// An output under construction: a temporary file in the target's directory.
// commit() gives it its mode and renames it over the target; the destructor
// removes it when it was not committed. Several may be open at once (an
// archive and its names file); a signal removes them all.
class OutputFile {
 public:
  explicit OutputFile(const std::string& target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const uint8_t* data, size_t n);
  void write(const Bytes& data) { write(data.data(), data.size()); }
  uint64_t size() const { return written_; }
  // Overwrites bytes already written (a header once its entry is known).
  void patch(uint64_t offset, const Bytes& data);
  // The modification time the file gets.
  void set_mtime(std::time_t t);
  // Puts the file in place. With `replace` false an existing target is
  // kept: the temporary file is removed and the result is false. `sync`
  // flushes the data to the disk first.
  bool commit(mode_t mode, bool replace = true, bool sync = true);

 private:
  void discard();
  void release_slot();
  void write_all(const uint8_t* data, size_t n, off_t offset);
  std::string target_;
  std::string temp_;
  int slot_ = -1;  // where the signal handler finds temp_
  int fd_ = -1;
  uint64_t written_ = 0;
};

// Writes `data` to `path` through an OutputFile.
void write_file_atomically(const std::string& path, const Bytes& data, mode_t mode);
