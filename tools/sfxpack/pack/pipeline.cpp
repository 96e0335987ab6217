#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "archive_builder.h"
#include "format/archive_layout.h"
#include "format/crc16.h"
#include "format/crc32.h"
#include "io/file_io.h"
#include "pack.h"
#include "pack/encode/memory_expand.h"
#include "pack/encode/parallel.h"
#include "policy.h"
#include "progress.h"

namespace {

constexpr size_t kCopyPiece = size_t{1} << 20;  // stored files are copied in pieces this large

std::atomic<BeforeOpenHook> g_before_open{nullptr};

// A file of the plan opened as the scan found it: a walked file through no
// final link, and the same file (device and inode).
InputFile open_planned(const PlannedEntry& f) {
  if (BeforeOpenHook hook = g_before_open.load()) hook(f.source.path);
  return InputFile(f.source.path, f.source.id, f.source.named);
}

// Its size, which must still fit an entry.
uint64_t entry_size(const InputFile& in, const PlannedEntry& f) {
  if (in.size() > kMaxExpandedSize)
    throw Error(display_path(f.source.path) + " grew past the format's limit of " +
                with_commas(kMaxExpandedSize) + " bytes per entry while it was packed");
  return in.size();
}

Error out_of_memory(const PlannedEntry& f) {
  return Error("out of memory while packing " + display_path(f.source.path) + " (" +
               with_commas(f.source.size) + " bytes)");
}

struct PackedEntry {
  EntryInfo info;
  uint32_t crc32 = 0;  // of the expanded data
  std::string line;    // the progress line
};

// The format's CRC-32 makes its table at its first call, unguarded (the
// stubs run one thread). Every CRC-32 of the pack goes through here: the
// first call makes the table once, under std::call_once, and every thread
// that passes the flag sees it complete, whichever thread came first.
uint32_t crc32_continue(uint32_t crc, const uint8_t* bytes, uint32_t count) {
  static std::once_flag table_made;
  std::call_once(table_made, [] { crc32_update(0, nullptr, 0); });
  return crc32_update(crc, bytes, count);
}

uint32_t crc32_of(const Bytes& data) {
  uint32_t crc = 0;
  for (size_t at = 0; at < data.size();) {
    const uint32_t step = static_cast<uint32_t>(std::min<size_t>(data.size() - at, 1u << 30));
    crc = crc32_continue(crc, data.data() + at, step);
    at += step;
  }
  return crc;
}

// A file in pieces must keep the size the scan found, so that its pieces
// join to the whole size its item states.
void check_unchanged(const InputFile& in, const PlannedEntry& f) {
  if (in.size() != f.source.size)
    throw Error(display_path(f.source.path) + " changed size while it was packed (" +
                with_commas(f.source.size) + " bytes, now " + with_commas(in.size()) +
                "); pack it again once it is complete");
}

// The line of a file once its entry is written.
std::string entry_line(const EntryInfo& e, uint64_t packed, const PlannedEntry& f,
                       int not_smaller) {
  char row[96];
  std::snprintf(row, sizeof row, "%-12s %10u -> %10llu bytes  method %-2u  ", e.name.c_str(),
                unsigned{e.expanded_size}, static_cast<unsigned long long>(packed),
                unsigned{e.method});
  std::string line = row + display_path(f.source.path);
  if (f.pieces > 1)
    line += " (piece " + std::to_string(f.piece + 1) + " of " + std::to_string(f.pieces) + ")";
  if (not_smaller)
    line += " (stored: method " + std::to_string(not_smaller) + " does not make it smaller)";
  return line;
}

EntryInfo entry_of(const PlannedEntry& f) {
  EntryInfo e;
  e.name = f.name;
  e.date = f.stamp.date;
  e.time = f.stamp.time;
  return e;
}

// A worker's job: one file's data packed by the policy into its entry.
PackedEntry pack_file(const PackOptions& opt, const PlannedEntry& f, Bytes data,
                      CoreBudget* cores, Progress* progress) {
  PackedEntry out;
  EntryInfo& e = out.info;
  e = entry_of(f);
  e.crc = crc16_of(data);
  e.expanded_size = static_cast<uint32_t>(data.size());
  out.crc32 = crc32_of(data);
  PackedData p = pack_by_policy(opt.method, opt.level, std::move(data), e.crc, f.source.path,
                                cores, progress);
  e.method = p.method;
  e.packed = std::move(p.packed);
  out.line = entry_line(e, e.packed.size(), f, p.not_smaller);
  return out;
}

// ---- the reader ------------------------------------------------------------

// An entry of the plan, whole: the file, or its piece.
Bytes read_whole(const PlannedEntry& f) {
  InputFile in = open_planned(f);
  if (f.pieces == 1) {
    entry_size(in, f);
    return in.read_all(kMaxExpandedSize);
  }
  check_unchanged(in, f);
  Bytes data(static_cast<size_t>(f.length));
  for (size_t at = 0; at < data.size();) {
    const size_t got = in.read_at(f.offset + at, data.data() + at, data.size() - at);
    if (got == 0) throw Error(display_path(f.source.path) + " became shorter while it was packed");
    at += got;
  }
  return data;
}

// Hands out the files in order, never more than `ahead` past the last entry
// written, and reads each one whole on the thread that asks for it.
class Reader {
 public:
  Reader(const std::vector<PlannedEntry>& files, size_t ahead) : files_(files), ahead_(ahead) {}

  // The next file to pack, once the window has room for it; nothing when
  // every file has been handed out or the pipeline stops.
  std::optional<size_t> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    room_.wait(lock, [&] { return stop_ || next_ >= files_.size() || next_ < written_ + ahead_; });
    --waiting_;
    if (stop_ || next_ >= files_.size()) return std::nullopt;
    return next_++;
  }

  // File `i`, whole.
  Bytes read(size_t i) const { return read_whole(files_[i]); }

  // The writer is through the first `count` entries: the window moves on.
  void written(size_t count) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = count;
      wake = waiting_ > 0;
    }
    if (wake) room_.notify_one();
  }

  // No file is handed out any more.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
  }

 private:
  const std::vector<PlannedEntry>& files_;
  const size_t ahead_;
  std::mutex mutex_;
  std::condition_variable room_;  // workers wait for the writer to catch up
  size_t next_ = 0;
  size_t written_ = 0;
  int waiting_ = 0;
  bool stop_ = false;
};

// ---- the workers -----------------------------------------------------------

// The entries the workers finish, in any order, until the writer takes them
// in order.
class Finished {
 public:
  explicit Finished(size_t count) : done_(count), failed_(count) {}

  // Entry `i` from `pack()`, or what it throws.
  template <typename Pack>
  void record(size_t i, Pack&& pack) {
    std::optional<PackedEntry> e;
    std::exception_ptr error;
    try {
      e = pack();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_[i] = std::move(e);
    failed_[i] = error;
    if (i == wanted_) ready_.notify_one();
  }

  // Entry `i` once it is finished; what its packing threw, thrown again.
  PackedEntry take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = i;
    ready_.wait(lock, [&] { return done_[i].has_value() || failed_[i]; });
    if (failed_[i]) std::rethrow_exception(failed_[i]);
    PackedEntry e = std::move(*done_[i]);
    done_[i].reset();
    return e;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;  // the writer waits for its entry
  std::vector<std::optional<PackedEntry>> done_;
  std::vector<std::exception_ptr> failed_;
  size_t wanted_ = 0;
};

// The worker threads, each running `work`; when they go, the reader stops
// handing out files and every one of them is joined.
class Workers {
 public:
  explicit Workers(Reader& reader) : reader_(reader) {}
  ~Workers() {
    reader_.stop();
    for (std::thread& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void start(int count, const std::function<void()>& work) {
    for (int w = 0; w < count; ++w) threads_.emplace_back(work);
  }

 private:
  Reader& reader_;
  std::vector<std::thread> threads_;
};

// ---- the writer ------------------------------------------------------------

// The entries in order behind what `out` holds, each checked against the
// format's limit with the tail still to come, each with its progress line.
class Writer {
 public:
  Writer(OutputFile& out, uint64_t tail, uint64_t limit, Progress& progress)
      : out_(out), tail_(tail), limit_(limit), progress_(progress) {}

  // The live line names the file whose entry comes next.
  void begin(const PlannedEntry& f) { progress_.begin_file(f.name, f.length); }

  // Returns the entry's CRC-32.
  uint32_t write(const PlannedEntry& f, const PackedEntry& e) {
    check_room(e.info.packed.size(), f);
    out_.write(entry_header(e.info));
    out_.write(e.info.packed);
    progress_.end_file(e.line);
    return e.crc32;
  }

  // A stored entry copied from its file in pieces: the header goes first and
  // gets its CRC once the last piece is through. Returns its CRC-32.
  uint32_t copy_stored(const PlannedEntry& f) {
    check_room(f.length, f);
    InputFile in = open_planned(f);
    EntryInfo e = entry_of(f);
    e.method = kMethodStored;
    uint64_t start = 0, length;
    if (f.pieces == 1) {
      length = entry_size(in, f);
    } else {
      check_unchanged(in, f);
      start = f.offset;
      length = f.length;
    }
    e.expanded_size = static_cast<uint32_t>(length);
    const uint64_t header_at = out_.size();
    Bytes header = entry_header(e);
    put_packed_size(header, e.expanded_size);
    out_.write(header);
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(kCopyPiece, std::max<uint64_t>(length, 1))));
    uint16_t crc = 0;
    uint32_t whole = 0;
    for (uint64_t at = 0; at < length;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - at));
      const size_t got = in.read_at(start + at, piece.data(), want);
      if (got == 0)
        throw Error(display_path(f.source.path) + " became shorter while it was packed");
      crc = crc16_update_bytes(crc, piece.data(), got);
      whole = crc32_continue(whole, piece.data(), static_cast<uint32_t>(got));
      out_.write(piece.data(), got);
      at += got;
    }
    e.crc = crc;
    header = entry_header(e);
    put_packed_size(header, e.expanded_size);
    out_.patch(header_at, header);
    progress_.end_file(entry_line(e, e.expanded_size, f, 0));
    return whole;
  }

 private:
  void check_room(uint64_t entry, const PlannedEntry& f) const {
    if (out_.size() + kEntryHeaderBytes + entry + tail_ > limit_)
      throw Error("the output passes " + archive_limit_text() + " at " +
                  display_path(f.source.path) +
                  "; nothing was written; pack the files into two or more self-extractors for DOS");
  }

  static uint16_t crc16_update_bytes(uint16_t crc, const uint8_t* data, size_t n) {
    for (size_t at = 0; at < n;) {
      const uint16_t step = static_cast<uint16_t>(std::min<size_t>(n - at, 0xFFFF));
      crc = crc16_update(crc, step, data + at);
      at += step;
    }
    return crc;
  }

  // The packed size field of an entry header (offset 15, 32 bits).
  static void put_packed_size(Bytes& header, uint32_t size) {
    for (int i = 0; i < 4; ++i) header[15 + i] = static_cast<uint8_t>(size >> (8 * i));
  }

  OutputFile& out_;
  const uint64_t tail_;
  const uint64_t limit_;
  Progress& progress_;
};

// ---- the pipeline, put together ----------------------------------------------

// Method 2: each file copied straight through.
void copy_in_turn(const std::vector<PlannedEntry>& files, Writer& writer,
                  std::vector<uint32_t>& crc32s) {
  for (size_t i = 0; i < files.size(); ++i) {
    writer.begin(files[i]);
    crc32s[i] = writer.copy_stored(files[i]);
  }
}

// One file after the other on this thread; a single file still gets every
// core.
void pack_in_turn(const PackOptions& opt, const std::vector<PlannedEntry>& files, int jobs,
                  Writer& writer, Progress& progress, std::vector<uint32_t>& crc32s) {
  CoreBudget cores(jobs - 1);
  for (size_t i = 0; i < files.size(); ++i) {
    writer.begin(files[i]);
    PackedEntry e;
    try {
      e = pack_file(opt, files[i], read_whole(files[i]), &cores, &progress);
    } catch (const std::bad_alloc&) {
      throw out_of_memory(files[i]);
    }
    crc32s[i] = writer.write(files[i], e);
  }
}

// Files packed on `jobs` workers at once, a large file also on the cores of
// workers that have no file left to begin; entries written in order here.
void pack_in_parallel(const PackOptions& opt, const std::vector<PlannedEntry>& files, int jobs,
                      Writer& writer, std::vector<uint32_t>& crc32s) {
  const size_t count = files.size();
  const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(jobs), count));
  Reader reader(files, static_cast<size_t>(std::max(4 * jobs, 64)));
  Finished finished(count);
  CoreBudget cores(jobs - workers);
  Workers threads(reader);
  threads.start(workers, [&] {
    while (std::optional<size_t> i = reader.next())
      finished.record(*i, [&] { return pack_file(opt, files[*i], reader.read(*i), &cores, nullptr); });
    cores.give(1);  // nothing left to begin: this core helps the files still being packed
  });
  for (size_t i = 0; i < count; ++i) {
    writer.begin(files[i]);
    PackedEntry e;
    try {
      e = finished.take(i);
    } catch (const std::bad_alloc&) {
      throw out_of_memory(files[i]);
    }
    crc32s[i] = writer.write(files[i], e);
    reader.written(i + 1);
  }
}

}  // namespace

std::string archive_limit_text() {
  return "the DOS stub's limit of " + with_commas(kMaxArchiveFile) +
         " bytes (4 GiB: its offsets and sizes are 32 bits)";
}

void set_before_open_hook(BeforeOpenHook hook) { g_before_open.store(hook); }

void write_entries(const PackOptions& opt, const std::vector<PlannedEntry>& files, uint64_t tail,
                   Progress& progress, OutputFile& out, std::vector<uint32_t>& crc32s) {
  crc32s.assign(files.size(), 0);
  const int jobs = opt.jobs > 0 ? opt.jobs
                                : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  Writer writer(out, tail, opt.max_output, progress);
  if (opt.method == PackMethod::kStored)
    copy_in_turn(files, writer, crc32s);
  else if (jobs == 1 || files.size() == 1)
    pack_in_turn(opt, files, jobs, writer, progress, crc32s);
  else
    pack_in_parallel(opt, files, jobs, writer, crc32s);
}
