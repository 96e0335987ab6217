/*
 * Packs a list of files into archive entries and writes them in request order to a temporary file
 * that takes its final name only on commit. Worker threads take the next index, read and pack that
 * file whole, and leave the result or the exception in the entry's slot; the calling thread waits
 * for the slots in turn and does all the writing. One mutex guards the slots and counters, and one
 * condition variable signals both finished entries and room for new ones. Method "2" starts no
 * workers and copies each file straight through on the calling thread.
 */
#include "pack_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "archive/archive_format.h"
#include "archive_builder.h"
#include "memory_expand.h"
#include "extract/decode_step.h"
#include "parallel.h"

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

const int kBestCandidates[] = {2, 3, 8, 9, 10, 11};

// Pieces in which stored entries are copied.
constexpr size_t kCopyPiece = size_t{1} << 20;

// Owns the descriptor of one regular file. The constructor closes it itself before throwing the
// "not a regular file" error, because no destructor runs for an object that was not fully built.
class InputFile {
 public:
  explicit InputFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + errno_text());
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw std::runtime_error(path + " is not a regular file");
    }
    size_ = static_cast<uint64_t>(st.st_size);
    check_size(size_);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  uint64_t size() const { return size_; }

  // Up to `size` bytes; 0 at the end.
  size_t read(uint8_t* data, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw std::runtime_error("cannot read " + path_ + ": " + errno_text());
    }
  }

  Bytes read_all() {
    Bytes data(static_cast<size_t>(size_));
    size_t got = 0;
    for (;;) {
      // The size found at opening is only a first guess, as the file may change meanwhile. A full
      // buffer grows before each read, so that a result of 0 can only mean the end: 3000 bytes
      // fill the buffer, it grows by 1 MiB, the next read gives 0, and the resize below trims it
      // to 3000.
      if (got == data.size()) data.resize(got + kCopyPiece);
      size_t n = read(data.data() + got, data.size() - got);
      if (n == 0) break;
      got += n;
      check_size(got);
    }
    data.resize(got);
    return data;
  }

  // Called with the size found at opening, to refuse a large file early, and again with the
  // running count, in case the file grows while it is read.
  void check_size(uint64_t size) const {
    if (size > kMaxExpandedSize)
      throw std::runtime_error(path_ + " is too large: an entry holds at most " +
                               std::to_string(kMaxExpandedSize) + " bytes");
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Packs `data` with `method` and expands it back; the packed data when it
// expands to exactly `data`, else nothing, with the reason in `why`.
std::optional<Bytes> pack_verified(int method, int level, const Bytes& data, uint16_t crc,
                                   CoreBudget* cores, std::string* why) {
  Bytes packed;
  // A failing encoder only rules out its method here; pack_file decides whether that ends the run.
  try {
    packed = encode_method(method, data, level, cores);
  } catch (const std::exception& e) {
    *why = std::string("the packer failed: ") + e.what();
    return std::nullopt;
  }
  if (packed.size() >= 0x80000000u) {
    *why = "the packed data is too large";
    return std::nullopt;
  }
  ExpandOptions options;
  options.output_limit = data.size() + 4096;
  ExpandResult r;
  try {
    r = expand_packed(method, packed, options);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  // The first test that fails supplies the reason, so an error from the expander is reported ahead
  // of a general mismatch.
  if (!r.error.empty())
    *why = r.error;
  else if (!r.complete)
    *why = "the expansion did not complete";
  else if (r.output.size() != data.size() || r.crc != crc || r.output != data)
    *why = "it does not expand back to the file";
  else
    return packed;
  return std::nullopt;
}

struct Packed {
  int method = 2;
  int not_smaller = 0;
  Bytes bytes;  // the packed data (the file itself when stored)
  uint16_t crc = 0;
  uint64_t size = 0;
};

// One file packed as `options` say; an entry that does not shrink is stored.
Packed pack_file(const PackRequest& request, const PackOptions& options, CoreBudget* cores) {
  Bytes data = InputFile(request.path).read_all();
  Packed p;
  p.crc = crc16_of(data);
  p.size = data.size();
  std::string why;
  if (options.method == "best") {
    // Every candidate at once; the smallest wins, the earlier one on a tie.
    std::mutex mutex;
    int best = -1;
    std::string stored_why;
    const size_t count = std::size(kBestCandidates);
    // Candidates finish in any order, so a tie is settled by index and not by arrival: if methods
    // 8 and 10 both give 500 bytes, 8 wins even when 10 is done first. Stored data is itself a
    // candidate, so the result is never larger than the file.
    parallel_for(count, cores, [&](size_t i) {
      int m = kBestCandidates[i];
      std::string reason;
      std::optional<Bytes> packed =
          m == kMethodStored ? std::optional<Bytes>(data)
                             : pack_verified(m, options.level, data, p.crc, cores, &reason);
      // Guards the best result so far; the packing above runs outside the lock and only reads the
      // data and its CRC.
      std::lock_guard<std::mutex> lock(mutex);
      if (!packed) {
        if (m == kMethodStored) stored_why = reason;
        return;  // this method is out of the running for this file
      }
      if (best < 0 || packed->size() < p.bytes.size() ||
          (packed->size() == p.bytes.size() && static_cast<int>(i) < best)) {
        best = static_cast<int>(i);
        p.method = m;
        p.bytes = std::move(*packed);
      }
    });
    if (best < 0) throw std::runtime_error("cannot pack " + request.path + ": " + stored_why);
    return p;
  }
  int m = std::stoi(options.method);
  if (m != kMethodStored) {
    std::optional<Bytes> packed = pack_verified(m, options.level, data, p.crc, cores, &why);
    if (!packed)
      throw std::runtime_error("method " + options.method + " cannot pack " + request.path + ": " +
                               why);
    // Equal size counts as no gain: 1000 bytes packed to 1000 are stored, and not_smaller keeps
    // the method that was tried for the report.
    if (packed->size() < data.size()) {
      p.method = m;
      p.bytes = std::move(*packed);
      return p;
    }
    p.not_smaller = m;
  }
  p.method = kMethodStored;
  p.bytes = std::move(data);
  return p;
}

EntryInfo header_of(const PackRequest& r, int method, uint16_t crc, uint64_t size) {
  EntryInfo e;
  e.name = r.name;
  e.method = static_cast<uint8_t>(method);
  e.date = r.date;
  e.time = r.time;
  e.crc = crc;
  // The narrowing relies on the callers having passed the size through check_size.
  e.expanded_size = static_cast<uint32_t>(size);
  return e;
}

// A stored entry copied in pieces: the header first, patched with the CRC
// and the sizes once the file has been read to its end.
PackedReport copy_stored(const PackRequest& request, OutputFile& out) {
  InputFile in(request.path);
  const uint64_t header_at = out.size();
  EntryInfo e = header_of(request, kMethodStored, 0, 0);
  out.write(entry_header(e));
  // At most 1 MiB, less for a small file, and at least 1 byte: a read into an empty buffer returns
  // 0, which would pass for the end of a file that reports size 0 but has content.
  Bytes piece(static_cast<size_t>(std::min<uint64_t>(kCopyPiece, std::max<uint64_t>(in.size(), 1))));
  uint64_t total = 0;
  uint16_t crc = 0;
  for (;;) {
    size_t n = in.read(piece.data(), piece.size());
    if (n == 0) break;
    total += n;
    in.check_size(total);
    for (size_t at = 0; at < n;) {
      // The CRC routine takes a 16-bit length, so a full piece of 1,048,576 bytes goes through in
      // 16 steps of 65,535 and one of 16.
      size_t step = std::min<size_t>(n - at, 0xFFFF);
      crc = crc16_update(crc, static_cast<uint16_t>(step), piece.data() + at);
      at += step;
    }
    out.write(piece.data(), n);
  }
  e = header_of(request, kMethodStored, crc, total);
  Bytes header = entry_header(e);
  uint32_t packed = static_cast<uint32_t>(total);
  // The data never passed through e.packed, so the packed size is put in by hand, low byte first:
  // 70,000 (0x11170) becomes 70 11 01 00.
  for (int i = 0; i < 4; ++i) header[15 + i] = static_cast<uint8_t>(packed >> (8 * i));
  out.patch(header_at, header);
  return {request.name, kMethodStored, total, total, 0};
}

}  // namespace

int available_cores() {
  unsigned n = std::thread::hardware_concurrency();
  // The library may return 0 when it cannot tell the number of cores.
  return n == 0 ? 1 : static_cast<int>(n);
}

void pack_entries(const std::vector<PackRequest>& requests, const PackOptions& options,
                  OutputFile& out, const std::function<void(const PackedReport&)>& done) {
  const size_t count = requests.size();
  const int jobs = options.jobs > 0 ? options.jobs : available_cores();
  const bool copy = options.method == "2";  // stored entries go straight from file to output
  const size_t packed_count = copy ? 0 : count;
  const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(jobs), packed_count));
  // Entries are begun at most this far ahead of the one being written, so
  // that a slow entry does not leave all the others waiting in memory.
  const size_t ahead = static_cast<size_t>(2 * jobs);

  // Cores without a worker are left for use inside the encoders: 8 jobs and 3 files give 3 workers
  // and 5 spare cores, 8 jobs and 20 files none until workers run out of files. A run without
  // workers still counts the calling thread as one.
  CoreBudget cores(jobs - std::max(workers, 1));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Packed>> slots(count);
  std::vector<std::exception_ptr> errors(count);
  size_t next = 0;     // the next entry a worker begins
  size_t written = 0;  // entries written
  bool stop = false;

  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // With 4 jobs the window is 8: entries 0 to 7 may begin at once, and entry 8 waits until
        // entry 0 is written.
        changed.wait(lock, [&] { return stop || next >= count || next < written + ahead; });
        if (stop || next >= count) break;
        i = next++;
      }
      std::optional<Packed> p;
      std::exception_ptr error;
      // An exception that left the thread function would end the program, so it is kept for the
      // calling thread, which rethrows it at that entry's turn. The earliest failing entry is thus
      // the one reported.
      try {
        p = pack_file(requests[i], options, &cores);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      slots[i] = std::move(p);
      errors[i] = error;
      changed.notify_all();
    }
    // Nothing left to begin: this core helps the entries still being packed.
    cores.give(1);
  };
  std::vector<std::thread> threads;
  // Has to run on every way out: destroying a thread that was not joined ends the program, and the
  // workers use this function's locals by reference. Workers look at `stop` only between files, so
  // a failure still waits for the files being packed.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  };
  try {
    for (int w = 0; w < workers; ++w) threads.emplace_back(work);
    for (size_t i = 0; i < count; ++i) {
      if (copy) {
        done(copy_stored(requests[i], out));
        // Needs no lock, as no worker exists in this mode.
        written = i + 1;
        continue;
      }
      Packed p;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return slots[i].has_value() || errors[i]; });
        if (errors[i]) std::rethrow_exception(errors[i]);
        // Moved out under the lock, so that the slow writing below happens without it and workers
        // can go on storing results.
        p = std::move(*slots[i]);
        slots[i].reset();
      }
      EntryInfo e = header_of(requests[i], p.method, p.crc, p.size);
      e.packed = std::move(p.bytes);
      out.write(entry_header(e));
      out.write(e.packed);
      done({requests[i].name, p.method, p.size, e.packed.size(), p.not_smaller});
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Moves the window on by one entry; the notification after it wakes workers waiting for
        // room.
        written = i + 1;
      }
      changed.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// ---- OutputFile ---------------------------------------------------------------

OutputFile::OutputFile(const std::string& path, mode_t mode) : path_(path), mode_(mode) {
  fs::path target(path);
  if (target.filename().empty()) throw std::runtime_error("no file name in output path " + path);
  fs::path dir = target.parent_path();
  // Placed in the target's own directory, so that the rename in commit stays within one file
  // system: "out/app" is written as "out/.app.sfxpack-" and six characters chosen by mkstemp,
  // which changes the buffer in place.
  std::string pattern = (dir.empty() ? fs::path(".") : dir).string() + "/." +
                        target.filename().string() + ".sfxpack-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  fd_ = ::mkstemp(temp.data());
  if (fd_ < 0) throw std::runtime_error("cannot write " + path + ": " + errno_text());
  temp_ = temp.data();
}

OutputFile::~OutputFile() {
  // A descriptor still open means that commit was not reached, so the partial file is removed.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void OutputFile::fail(const std::string& what) {
  // Read first, since close and unlink may overwrite errno.
  std::string why = errno_text();
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  throw std::runtime_error(what + " " + path_ + ": " + why);
}

void OutputFile::write(const uint8_t* data, size_t size) {
  if (fd_ < 0) throw std::runtime_error("cannot write " + path_ + ": the file is closed");
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    // A write may take only part of the data; the loop goes on behind it, and size_ grows only
    // when all of it is out.
    done += static_cast<size_t>(n);
  }
  size_ += size;
}

void OutputFile::patch(uint64_t offset, const Bytes& data) {
  for (size_t done = 0; done < data.size();) {
    // pwrite leaves the file position alone, so later writes still go to the end. size_ is not
    // changed either, so the patch must lie within bytes already written.
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    done += static_cast<size_t>(n);
  }
}

void OutputFile::commit() {
  // mkstemp creates the file for its owner only, so the wanted mode is set before the file gets
  // its name.
  if (::fchmod(fd_, mode_) != 0) fail("cannot set the mode of");
  // Flushed before the rename, so that a crash does not leave the final name on incomplete data.
  if (::fsync(fd_) != 0) fail("cannot write");
  int fd = fd_;
  // Given up before the close, so that the destructor neither closes it again nor unlinks, and a
  // later write throws.
  fd_ = -1;
  if (::close(fd) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
    std::string why = errno_text();
    ::unlink(temp_.c_str());
    throw std::runtime_error("cannot write " + path_ + ": " + why);
  }
}
