/*
 * Keeps a status display on standard error from two threads. The packing side reports files,
 * stages and finished lines, while on a terminal a ticker thread wakes about every 250 ms and
 * redraws one live line for a file that has run a second or more. Both sides work under one mutex,
 * and an empty label tells the ticker that no file is in progress. Finished lines and notes erase
 * the live line first.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "inputs.h"

namespace {

constexpr auto kQuietTime = std::chrono::seconds(1);   // a file shorter than this shows no live line
constexpr auto kRedraw = std::chrono::milliseconds(250);

size_t terminal_width() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

void put(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Progress::Progress(bool quiet, size_t files, uint64_t bytes)
    : quiet_(quiet), terminal_(!quiet && ::isatty(STDERR_FILENO)), files_(files), bytes_(bytes) {
  if (terminal_) ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that the ticker, which tests it after each wait, cannot draw again
    // once the line is erased.
    stop_ = true;
    erase_locked();
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

std::string Progress::counter() const {
  std::string total = std::to_string(files_);
  std::string n = std::to_string(file_index_);
  std::string out = "[";
  // Pads the number to the width of the total: file 7 of 120 gives "[  7/120]". The min keeps the
  // subtraction from wrapping below zero.
  out.append(total.size() - std::min(total.size(), n.size()), ' ');
  return out.append(n).append("/").append(total).append("]");
}

void Progress::begin_file(const std::string& label, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++file_index_;
  label_ = label;
  file_size_ = size;
  stage_.clear();
  file_start_ = std::chrono::steady_clock::now();
}

void Progress::stage(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = what;
  if (drawn_) draw_locked();
}

void Progress::end_file(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted only here, so the percentage stands still while a file is being packed.
  done_bytes_ += file_size_;
  file_size_ = 0;
  label_.clear();
  if (quiet_) return;
  erase_locked();
  put(counter() + " " + line + "\n");
}

void Progress::note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quiet_) return;
  erase_locked();
  put(line + "\n");
}

void Progress::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_locked();
}

void Progress::erase_locked() {
  if (!drawn_) return;
  put("\r\033[K");
  drawn_ = false;
}

void Progress::draw_locked() {
  if (label_.empty()) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               file_start_)
                  .count();
  unsigned percent = bytes_ == 0 ? 100 : static_cast<unsigned>(done_bytes_ * 100 / bytes_);
  std::string line = counter() + " " + std::to_string(percent) + "% of " +
                     with_commas(bytes_) + " bytes done; " + label_ + " (" +
                     with_commas(file_size_) + " bytes)" +
                     (stage_.empty() ? "" : ": " + stage_) + ", " + std::to_string(secs) + " s";
  // One column stays free: text in the last one could wrap, and the carriage return would then
  // miss the line's start.
  size_t width = terminal_width() - 1;
  if (line.size() > width) line.resize(width);
  put("\r" + line + "\033[K");
  drawn_ = true;
}

void Progress::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, kRedraw);
    if (stop_) break;
    if (!label_.empty() && std::chrono::steady_clock::now() - file_start_ >= kQuietTime)
      draw_locked();
  }
}
