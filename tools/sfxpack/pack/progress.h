// Progress of a long pack on standard error.
//
// On a terminal every file gets one line; while a file takes longer than
// about a second that line is redrawn a few times a second with the bytes
// done so far and the percentage of the whole run. When standard error is
// not a terminal, each file's line is written and flushed as the file is
// done. Quiet: nothing but errors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class Progress {
 public:
  Progress(bool quiet, size_t files, uint64_t bytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A file starts: `label` names it on the live line.
  void begin_file(const std::string& label, uint64_t size);
  // What is being done to the current file ("packing with method 11").
  void stage(const std::string& what);
  // The current file is done: its line.
  void end_file(const std::string& line);
  // A line of its own (a note), between files.
  void note(const std::string& line);
  // Clears the live line (before an error is printed).
  void clear();

 private:
  void tick();
  void draw_locked();
  void erase_locked();
  std::string counter() const;

  bool quiet_;
  bool terminal_;
  size_t files_;
  uint64_t bytes_;
  size_t file_index_ = 0;
  uint64_t done_bytes_ = 0;
  uint64_t file_size_ = 0;
  std::string label_;
  std::string stage_;
  std::chrono::steady_clock::time_point file_start_;
  bool drawn_ = false;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
};
