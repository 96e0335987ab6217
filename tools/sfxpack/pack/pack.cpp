#include "pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "archive_builder.h"
#include "dos_names.h"
#include "pack/encode/encoders.h"
#include "format/archive_layout.h"
#include "format/crc16.h"
#include "io/file_io.h"
#include "inputs.h"
#include "pack/encode/memory_expand.h"
#include "pack/encode/parallel.h"
#include "progress.h"
#include "stub_attach.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderBytes = 29;
constexpr uint64_t kMaxCommentFile = 1 << 20;
constexpr uint64_t kMaxStubFile = 64 << 20;
const int kBestCandidates[] = {2, 3, 8, 9, 10, 11};
constexpr size_t kCopyPiece = size_t{1} << 20;  // stored files are copied in pieces this large

uint16_t crc16_update_bytes(uint16_t crc, const uint8_t* data, size_t n) {
  for (size_t at = 0; at < n;) {
    const uint16_t step = static_cast<uint16_t>(std::min<size_t>(n - at, 0xFFFF));
    crc = crc16_update(crc, step, data + at);
    at += step;
  }
  return crc;
}

// The packed size field of an entry header (offset 15, 32 bits).
void put_packed_size(Bytes& header, uint32_t size) {
  for (int i = 0; i < 4; ++i) header[15 + i] = static_cast<uint8_t>(size >> (8 * i));
}

// Comments are shown on a DOS console: line feeds become CR LF, and line
// ends at the very end are dropped (the stub ends every comment with one).
std::string dos_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Packs `data` with `method` and expands it back; the packed data when it
// expands to exactly `data`, else nothing, with the reason in `why`.
std::optional<Bytes> pack_verified(int method, int level, const Bytes& data, uint16_t crc,
                                   CoreBudget* cores, std::string* why) {
  Bytes packed;
  try {
    packed = encode_method(method, data, level, cores);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    *why = std::string("the packer failed: ") + e.what();
    return std::nullopt;
  }
  if (packed.size() >= 0x80000000u) {
    *why = "the packed data is too large";
    return std::nullopt;
  }
  // Each piece of the expansion is compared with the file as it comes, so
  // that the expansion needs no copy of the file.
  bool same = true;
  size_t compared = 0;
  ExpandOptions options;
  options.output_limit = data.size() + 4096;
  options.sink = [&](const uint8_t* p, size_t n) {
    if (n == 0) return;  // (p may then be null)
    if (same && (n > data.size() - compared || std::memcmp(p, data.data() + compared, n) != 0))
      same = false;
    compared += n;
  };
  ExpandResult r;
  try {
    // Method 3's expander keeps its state in the program's data, as the
    // stub's does: one expansion at a time.
    static std::mutex run_length_state;
    std::unique_lock<std::mutex> one_at_a_time(run_length_state, std::defer_lock);
    if (method == kMethodRunLength) one_at_a_time.lock();
    r = expand_packed(method, packed, options);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (!r.error.empty())
    *why = r.error;
  else if (!r.complete)
    *why = "the expansion did not complete";
  else if (!same || r.produced != data.size() || r.crc != crc)
    *why = "it does not expand back to the file";
  else
    return packed;
  return std::nullopt;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct Planned {
  SourceFile source;
  std::string name;  // the entry name
};

std::atomic<BeforeOpenHook> g_before_open{nullptr};

void before_open(const Planned& f) {
  if (BeforeOpenHook hook = g_before_open.load()) hook(f.source.path);
}

// The entry number (from 1) that an --entry-comment NAME refers to: its 8.3
// name in any case, the file name as given, or the file's base name.
uint16_t entry_for_comment(const std::vector<Planned>& files, const std::string& name) {
  for (size_t i = 0; i < files.size(); ++i) {
    const Planned& f = files[i];
    if (upper_ascii(name) == f.name || name == f.source.path ||
        name == fs::path(f.source.path).filename().string())
      return static_cast<uint16_t>(i + 1);
  }
  throw Error("--entry-comment " + name + ": no such file among the entries");
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The dates entries get: the files' modification times, in local time or
// UTC; with SOURCE_DATE_EPOCH set, in UTC and never later than it.
struct DatePolicy {
  bool utc = false;
  std::optional<std::time_t> clamp;
  DosDateTime stamp(std::time_t mtime) const {
    if (clamp && mtime > *clamp) mtime = *clamp;
    return dos_date_time(mtime, utc);
  }
};

DatePolicy date_policy(bool utc) {
  DatePolicy p;
  p.utc = utc;
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr || *epoch == '\0') return p;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(epoch, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0)
    throw Error("SOURCE_DATE_EPOCH must be a number of seconds since 1970-01-01 (it is '" +
                std::string(epoch) + "')");
  p.clamp = static_cast<std::time_t>(v);
  p.utc = true;
  return p;
}

// Every reason the inputs cannot be packed, or the plan.
std::vector<Planned> plan_entries(const PackOptions& opt, const InputScan& scan,
                                  std::vector<std::string>& problems) {
  for (const SourceFile& f : scan.files)
    if (f.size > kMaxExpandedSize)
      problems.push_back(display_path(f.path) + " is too large for one entry: " +
                         with_commas(f.size) + " bytes, and the format holds at most " +
                         with_commas(kMaxExpandedSize) +
                         " bytes per entry; split it first (split -b 28M FILE FILE.) and pack "
                         "the pieces");
  if (scan.files.size() > 0xFFFF)
    problems.push_back("too many files: " + std::to_string(scan.files.size()) +
                       ", and an archive numbers at most 65535 entries");
  std::vector<std::string> bases;
  for (const SourceFile& f : scan.files) bases.push_back(fs::path(f.path).filename().string());
  EntryNaming naming = name_entries(bases, opt.short_names);
  for (size_t i : naming.refused)
    problems.push_back(display_path(scan.files[i].path) + ": not a DOS 8.3 name (" +
                       dos_name_refusal(bases[i]) + ")");
  for (const std::vector<size_t>& group : naming.clashes) {
    std::string line = naming.names[group[0]].empty()
                           ? *to_dos_name(bases[group[0]])
                           : naming.names[group[0]];
    line += ": one entry name for " + std::to_string(group.size()) + " files:";
    for (size_t i : group) line.append(" ").append(display_path(scan.files[i].path));
    problems.push_back(line);
  }
  if (!naming.ok()) {
    size_t count = naming.refused.size();
    for (const auto& g : naming.clashes) count += g.size();
    problems.push_back(std::to_string(count) +
                       (count == 1 ? " file has no entry name of its own"
                                   : " files have no entry name of their own") +
                       " (entries hold plain 8.3 names, no "
                       "directories); give --short-names to store such files under short "
                       "names like THIN-W~1.JPG (each is shown; --names-file F writes the list), "
                       "or rename them");
  }
  std::vector<Planned> out;
  for (size_t i = 0; i < scan.files.size(); ++i) out.push_back({scan.files[i], naming.names[i]});
  return out;
}

struct PackedEntry {
  EntryInfo info;
  std::string line;  // the progress line
};

// The line of a file once its entry is written.
std::string entry_line(const EntryInfo& e, uint64_t packed, const Planned& f, int not_smaller) {
  char row[96];
  std::snprintf(row, sizeof row, "%-12s %10u -> %10llu bytes  method %-2u  ", e.name.c_str(),
                unsigned{e.expanded_size}, static_cast<unsigned long long>(packed),
                unsigned{e.method});
  std::string line = row + display_path(f.source.path);
  if (not_smaller)
    line += " (stored: method " + std::to_string(not_smaller) + " does not make it smaller)";
  return line;
}

EntryInfo entry_of(const Planned& f, const DatePolicy& dates) {
  EntryInfo e;
  e.name = f.name;
  DosDateTime stamp = dates.stamp(f.source.mtime);
  e.date = stamp.date;
  e.time = stamp.time;
  return e;
}

// One file packed as asked (on the calling thread and on idle cores from
// `cores`); an entry whose packed form is not smaller than the file is
// stored. `progress`, when given, hears what is being tried.
PackedEntry pack_one(const PackOptions& opt, const Planned& f, const DatePolicy& dates,
                     CoreBudget* cores, Progress* progress) {
  // The file as the scan found it: a walked file through no final link, and
  // the same file (device and inode).
  before_open(f);
  InputFile in(f.source.path, f.source.id, f.source.named);
  if (in.size() > kMaxExpandedSize)
    throw Error(display_path(f.source.path) + " grew past the format's limit of " +
                with_commas(kMaxExpandedSize) + " bytes per entry while it was packed");
  Bytes data = in.read_all(kMaxExpandedSize);
  PackedEntry out;
  EntryInfo& e = out.info;
  e = entry_of(f, dates);
  e.crc = crc16_of(data);
  e.expanded_size = static_cast<uint32_t>(data.size());
  int not_smaller = 0;
  if (opt.method == "best") {
    // Every candidate at once; the smallest wins, the earlier one on a tie.
    if (progress) progress->stage("trying every method");
    std::mutex mutex;
    int best = -1;
    std::string stored_why;
    parallel_for(std::size(kBestCandidates), cores, [&](size_t i) {
      const int m = kBestCandidates[i];
      std::string why;
      std::optional<Bytes> packed =
          m == kMethodStored ? std::optional<Bytes>(data)
                             : pack_verified(m, opt.level, data, e.crc, cores, &why);
      std::lock_guard<std::mutex> lock(mutex);
      if (!packed) {
        if (m == kMethodStored) stored_why = why;
        return;  // this method is out of the running for this file
      }
      if (best < 0 || packed->size() < e.packed.size() ||
          (packed->size() == e.packed.size() && static_cast<int>(i) < best)) {
        best = static_cast<int>(i);
        e.method = static_cast<uint8_t>(m);
        e.packed = std::move(*packed);
      }
    });
    if (best < 0) throw Error("cannot pack " + display_path(f.source.path) + ": " + stored_why);
  } else {
    const int m = std::stoi(opt.method);
    if (progress) progress->stage("packing with method " + opt.method);
    std::string why;
    std::optional<Bytes> packed =
        m == kMethodStored ? std::optional<Bytes>(data)
                           : pack_verified(m, opt.level, data, e.crc, cores, &why);
    if (!packed)
      throw Error("method " + opt.method + " cannot pack " + display_path(f.source.path) + ": " +
                  why);
    if (packed->size() < data.size() || m == kMethodStored) {
      e.method = static_cast<uint8_t>(m);
      e.packed = std::move(*packed);
    } else {
      not_smaller = m;
      e.method = kMethodStored;
      e.packed = std::move(data);
    }
  }
  out.line = entry_line(e, e.packed.size(), f, not_smaller);
  return out;
}

// A stored entry copied from its file in pieces: the header goes first and
// gets its CRC once the last piece is through.
std::string copy_stored(const Planned& f, const DatePolicy& dates, OutputFile& out) {
  // The file as the scan found it: a walked file through no final link, and
  // the same file (device and inode).
  before_open(f);
  InputFile in(f.source.path, f.source.id, f.source.named);
  if (in.size() > kMaxExpandedSize)
    throw Error(display_path(f.source.path) + " grew past the format's limit of " +
                with_commas(kMaxExpandedSize) + " bytes per entry while it was packed");
  EntryInfo e = entry_of(f, dates);
  e.method = kMethodStored;
  e.expanded_size = static_cast<uint32_t>(in.size());
  const uint64_t header_at = out.size();
  Bytes header = entry_header(e);
  put_packed_size(header, e.expanded_size);
  out.write(header);
  Bytes piece(static_cast<size_t>(std::min<uint64_t>(kCopyPiece, std::max<uint64_t>(in.size(), 1))));
  uint16_t crc = 0;
  for (uint64_t at = 0; at < in.size();) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), in.size() - at));
    const size_t got = in.read_at(at, piece.data(), want);
    if (got == 0)
      throw Error(display_path(f.source.path) + " became shorter while it was packed");
    crc = crc16_update_bytes(crc, piece.data(), got);
    out.write(piece.data(), got);
    at += got;
  }
  e.crc = crc;
  header = entry_header(e);
  put_packed_size(header, e.expanded_size);
  out.patch(header_at, header);
  return entry_line(e, e.expanded_size, f, 0);
}

std::string limit_text() {
  return "the format's limit of " + with_commas(kMaxArchiveFile) +
         " bytes (4 GiB: offsets and sizes are 32 bits)";
}

void check_room(const OutputFile& out, uint64_t entry, uint64_t tail, const Planned& f) {
  if (out.size() + kHeaderBytes + entry + tail > kMaxArchiveFile)
    throw Error("the output passes " + limit_text() + " at " + display_path(f.source.path) +
                "; nothing was written; pack the files into two or more self-extractors");
}

// The entries in order, each written as soon as it and those before it are
// done. Files are packed on `opt.jobs` threads at once (all cores when 0), a
// large file also on the cores that have no file left to begin; a stored
// pack copies each file straight through. The output is the same for any
// number of jobs.
void write_entries(const PackOptions& opt, const std::vector<Planned>& files,
                   const DatePolicy& dates, uint64_t tail, Progress& progress, OutputFile& out) {
  const size_t count = files.size();
  const int jobs = opt.jobs > 0 ? opt.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  auto out_of_memory = [&](const Planned& f) {
    return Error("out of memory while packing " + display_path(f.source.path) + " (" +
                 with_commas(f.source.size) + " bytes)");
  };
  auto write_packed = [&](const Planned& f, PackedEntry& e) {
    check_room(out, e.info.packed.size(), tail, f);
    out.write(entry_header(e.info));
    out.write(e.info.packed);
    progress.end_file(e.line);
  };
  if (opt.method == "2" || jobs == 1 || count == 1) {
    // One file after the other on this thread (a single file still gets
    // every core).
    CoreBudget cores(jobs - 1);
    for (const Planned& f : files) {
      progress.begin_file(f.name, f.source.size);
      if (opt.method == "2") {
        check_room(out, f.source.size, tail, f);
        progress.end_file(copy_stored(f, dates, out));
        continue;
      }
      PackedEntry e;
      try {
        e = pack_one(opt, f, dates, &cores, &progress);
      } catch (const std::bad_alloc&) {
        throw out_of_memory(f);
      }
      write_packed(f, e);
    }
    return;
  }

  // Workers begin entries at most this far ahead of the one being written,
  // so that a slow entry does not leave all the others waiting in memory.
  const size_t ahead = static_cast<size_t>(std::max(4 * jobs, 64));
  const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(jobs), count));
  CoreBudget cores(jobs - workers);
  std::mutex mutex;
  std::condition_variable ready;  // the writer waits for its entry
  std::condition_variable room;   // workers wait for the writer to catch up
  std::vector<std::optional<PackedEntry>> done(count);
  std::vector<std::exception_ptr> failed(count);
  size_t next = 0, written = 0, wanted = 0;
  int waiting = 0;
  bool stop = false;
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        room.wait(lock, [&] { return stop || next >= count || next < written + ahead; });
        --waiting;
        if (stop || next >= count) break;
        i = next++;
      }
      std::optional<PackedEntry> e;
      std::exception_ptr error;
      try {
        e = pack_one(opt, files[i], dates, &cores, nullptr);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      done[i] = std::move(e);
      failed[i] = error;
      if (i == wanted) ready.notify_one();
    }
    cores.give(1);  // nothing left to begin: this core helps the files still being packed
  };
  std::vector<std::thread> threads;
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    room.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  };
  try {
    for (int w = 0; w < workers; ++w) threads.emplace_back(work);
    for (size_t i = 0; i < count; ++i) {
      progress.begin_file(files[i].name, files[i].source.size);
      PackedEntry e;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wanted = i;
        ready.wait(lock, [&] { return done[i].has_value() || failed[i]; });
        if (failed[i]) {
          try {
            std::rethrow_exception(failed[i]);
          } catch (const std::bad_alloc&) {
            throw out_of_memory(files[i]);
          }
        }
        e = std::move(*done[i]);
        done[i].reset();
      }
      write_packed(files[i], e);
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mutex);
        written = i + 1;
        wake = waiting > 0;
      }
      if (wake) room.notify_one();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace

Bytes read_stub(const std::string& path) {
  Bytes stub = read_regular_file(path, kMaxStubFile);
  try {
    StubParamsView v = find_stub_params(stub);
    if (v.archive_offset != 0)
      throw Error("the stub already has an archive attached (offset " +
                  std::to_string(v.archive_offset) + ")");
  } catch (const std::runtime_error& e) {
    throw Error(path + ": " + e.what());
  }
  return stub;
}

void refuse_same_file(const std::string& out_path,
                      const std::vector<std::pair<std::string, std::string>>& inputs,
                      const std::string& out_what) {
  // Two files that exist are compared by device and inode; two paths that
  // do not exist yet by name, their directories resolved as far as they
  // exist (one that exists and one that does not are never the same).
  const auto resolved = [](const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    fs::path p = fs::weakly_canonical(absolute, ec);
    return ec ? absolute : p;
  };
  FileId out;
  const bool out_exists = file_id(out_path, &out);
  for (const auto& [path, what] : inputs) {
    FileId in;
    const bool in_exists = file_id(path, &in);
    const bool same = out_exists && in_exists    ? in == out
                      : !out_exists && !in_exists ? resolved(path) == resolved(out_path)
                                                  : false;
    if (same)
      throw Error(display_path(out_path) + " is the same file as " + what + " " +
                  display_path(path) + "; write " + out_what + " elsewhere");
  }
}

void set_before_open_hook(BeforeOpenHook hook) { g_before_open.store(hook); }

void pack(const PackOptions& opt, const std::string& out_path, const std::string& stub_path) {
  DatePolicy dates = date_policy(opt.utc);
  InputScan scan = scan_inputs(opt.paths);
  std::vector<std::string> problems = scan.problems;
  if (scan.files.empty() && problems.empty())
    problems.push_back("nothing to pack: no regular files in the paths given");
  std::vector<Planned> files = plan_entries(opt, scan, problems);
  if (!problems.empty()) throw Error(join_lines(problems));

  std::map<uint16_t, std::string> comments;  // entry number -> text
  if (opt.comment) comments[0] = dos_text(*opt.comment);
  if (!opt.comment_file.empty()) {
    Bytes text = read_regular_file(opt.comment_file, kMaxCommentFile);
    comments[0] = dos_text(std::string(text.begin(), text.end()));
  }
  for (const std::string& assignment : opt.entry_comments) {
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0)
      throw Error("--entry-comment " + assignment + ": expected NAME=TEXT");
    uint16_t number = entry_for_comment(files, assignment.substr(0, eq));
    if (!comments.emplace(number, dos_text(assignment.substr(eq + 1))).second)
      throw Error("--entry-comment: two comments for " + files[number - 1].name);
  }

  // Nothing the pack reads may be what it writes.
  std::vector<std::pair<std::string, std::string>> read_paths;
  for (const Planned& f : files) read_paths.emplace_back(f.source.path, "the input");
  if (!opt.comment_file.empty()) read_paths.emplace_back(opt.comment_file, "the comment file");
  if (!stub_path.empty()) read_paths.emplace_back(stub_path, "the stub");
  refuse_same_file(out_path, read_paths);
  if (!opt.names_file.empty()) {
    read_paths.emplace_back(out_path, "the output");
    refuse_same_file(opt.names_file, read_paths, "the names file");
  }

  Bytes head;
  if (!stub_path.empty()) {
    head = prepare_stub(read_stub(stub_path), out_path);
  }
  Bytes tail;  // the end marker and the records
  {
    ArchiveBuilder b;
    b.end_marker();
    // Comments in ascending entry order: the stub shows them in one sweep.
    for (const auto& [number, text] : comments) b.comment(number, text);
    b.end_record();
    tail = b.bytes();
  }
  uint64_t total_input = 0;
  for (const Planned& f : files) total_input += f.source.size;
  if (opt.method == "2") {
    uint64_t size = head.size() + tail.size() + total_input + kHeaderBytes * files.size();
    if (size > kMaxArchiveFile)
      throw Error("the output would be " + with_commas(size) + " bytes, past " + limit_text() +
                  "; pack the files into two or more self-extractors");
  }

  // Both outputs exist as temporary files from the start, before any other
  // thread does: a signal removes both, and a names file that cannot be
  // written stops the run before the packing.
  OutputFile out(out_path);
  std::optional<OutputFile> names;
  if (!opt.names_file.empty()) names.emplace(opt.names_file);
  Progress progress(opt.quiet, files.size(), total_input);
  for (const std::string& n : scan.notes) progress.note("note: " + n);
  out.write(head);
  write_entries(opt, files, dates, tail.size(), progress, out);
  out.write(tail);

  if (names) {
    // One line per entry; the path in the escaped form of display_path, so
    // that no file name can break a line or a field.
    std::string text;
    for (const Planned& f : files) text += f.name + "\t" + display_path(f.source.path) + "\n";
    names->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    names->commit(default_file_mode());
  }
  out.commit(stub_path.empty() ? default_file_mode() : 0755);
}
