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

#include "archive/archive_format.h"
#include "archive_builder.h"
#include "dos_names.h"
#include "pack/encode/encoders.h"
#include "extract/crc16.h"
#include "format/crc32.h"
#include "io/file_io.h"
#include "inputs.h"
#include "items.h"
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
  ExpandOptions options;
  options.output_limit = data.size() + 4096;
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
  else if (r.output.size() != data.size() || r.crc != crc || r.output != data)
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

// One entry to write: a whole file, or one piece of a file larger than an
// entry holds.
struct Planned {
  SourceFile source;
  std::string name;  // the entry name
  uint64_t offset = 0;   // of the piece in the file
  uint64_t length = 0;   // of the piece (the whole file when it has one piece)
  uint32_t piece = 0;    // 0 the first
  uint32_t pieces = 1;
};

std::atomic<BeforeOpenHook> g_before_open{nullptr};
std::atomic<uint32_t> g_piece_size{0};

uint32_t piece_size() {
  const uint32_t size = g_piece_size.load();
  return size == 0 ? kMaxExpandedSize : size;
}

uint32_t crc32_of(const Bytes& data) {
  uint32_t crc = 0;
  for (size_t at = 0; at < data.size();) {
    const uint32_t step = static_cast<uint32_t>(std::min<size_t>(data.size() - at, 1u << 30));
    crc = crc32_update(crc, data.data() + at, step);
    at += step;
  }
  return crc;
}

void before_open(const Planned& f) {
  if (BeforeOpenHook hook = g_before_open.load()) hook(f.source.path);
}

// The entry number (from 1) that an --entry-comment NAME refers to: its 8.3
// name in any case, the file name as given, or the file's base name.
uint16_t entry_for_comment(const std::vector<Planned>& files, const std::string& name) {
  for (size_t i = 0; i < files.size(); ++i) {
    const Planned& f = files[i];
    if (upper_ascii(name) == f.name || name == f.source.path ||
        name == fs::path(f.source.path).filename().string() ||
        (!f.source.item_path.empty() && name == f.source.item_path)) {
      if (i >= 0xFFFF)
        throw Error("--entry-comment " + name + ": it is entry " + std::to_string(i + 1) +
                    ", and comments can be given only to the first 65535 entries");
      return static_cast<uint16_t>(i + 1);
    }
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
  // An item's time, never later than the clamp.
  void limit(int64_t* seconds, uint32_t* nanoseconds) const {
    if (clamp && (*seconds > *clamp || (*seconds == *clamp && *nanoseconds > 0))) {
      *seconds = *clamp;
      *nanoseconds = 0;
    }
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
  for (size_t i = 0; i < scan.files.size(); ++i) {
    Planned p;
    p.source = scan.files[i];
    p.name = naming.names[i];
    p.length = p.source.size;
    out.push_back(std::move(p));
  }
  return out;
}

// The entries of a tree: each file in one entry, or in pieces of
// piece_size() bytes; unique 8.3 names for all of them. Every item path is
// checked: at most kItemPathLimit bytes, and one item per path.
std::vector<Planned> plan_tree(const InputScan& scan, std::vector<std::string>& problems) {
  std::map<std::string, std::vector<std::string>> by_path;  // item path -> paths on the disk
  for (const TreeNode& d : scan.directories) by_path[d.item_path].push_back(d.path);
  for (const SourceFile& f : scan.files) by_path[f.item_path].push_back(f.path);
  for (const TreeNode& l : scan.links) by_path[l.item_path].push_back(l.path);
  for (const auto& [item_path, paths] : by_path) {
    if (item_path.size() > kItemPathLimit)
      problems.push_back(display_path(paths[0]) + ": its path in the archive is " +
                         with_commas(item_path.size()) + " bytes long, and an item holds at most " +
                         with_commas(kItemPathLimit) + "; pack a directory further down");
    if (paths.size() > 1) {
      std::string line = display_path(item_path) + ": one path in the archive for " +
                         std::to_string(paths.size()) + " inputs:";
      for (const std::string& p : paths) line.append(" ").append(display_path(p));
      problems.push_back(line + "; name them in different directories");
    }
  }
  const uint64_t size = piece_size();
  std::vector<Planned> out;
  std::vector<std::string> bases;
  for (const SourceFile& f : scan.files) {
    const std::string base = fs::path(f.path).filename().string();
    const uint32_t pieces = f.size == 0 ? 1 : static_cast<uint32_t>((f.size + size - 1) / size);
    for (uint32_t k = 0; k < pieces; ++k) {
      Planned p;
      p.source = f;
      p.offset = k * size;
      p.length = std::min<uint64_t>(size, f.size - p.offset);
      p.piece = k;
      p.pieces = pieces;
      out.push_back(std::move(p));
      bases.push_back(base);
    }
  }
  EntryNaming naming = name_entries(bases, true);
  for (size_t i = 0; i < out.size(); ++i) out[i].name = naming.names[i];
  return out;
}

struct PackedEntry {
  EntryInfo info;
  uint32_t crc32 = 0;  // of the expanded data
  std::string line;    // the progress line
};

// A piece of a file read as the scan found it: a file in pieces must keep
// its size, so that its pieces join to the whole size its item states.
Bytes read_piece(const Planned& f, const InputFile& in) {
  if (in.size() != f.source.size)
    throw Error(display_path(f.source.path) + " changed size while it was packed (" +
                with_commas(f.source.size) + " bytes, now " + with_commas(in.size()) +
                "); pack it again once it is complete");
  Bytes data(static_cast<size_t>(f.length));
  for (size_t at = 0; at < data.size();) {
    const size_t got = in.read_at(f.offset + at, data.data() + at, data.size() - at);
    if (got == 0) throw Error(display_path(f.source.path) + " became shorter while it was packed");
    at += got;
  }
  return data;
}

// The line of a file once its entry is written.
std::string entry_line(const EntryInfo& e, uint64_t packed, const Planned& f, int not_smaller) {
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
  Bytes data;
  if (f.pieces > 1) {
    data = read_piece(f, in);
  } else {
    if (in.size() > kMaxExpandedSize)
      throw Error(display_path(f.source.path) + " grew past the format's limit of " +
                  with_commas(kMaxExpandedSize) + " bytes per entry while it was packed");
    data = in.read_all(kMaxExpandedSize);
  }
  PackedEntry out;
  EntryInfo& e = out.info;
  e = entry_of(f, dates);
  e.crc = crc16_of(data);
  out.crc32 = crc32_of(data);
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
// gets its CRC once the last piece is through. `crc32` gets the CRC-32 of
// the entry's data.
std::string copy_stored(const Planned& f, const DatePolicy& dates, OutputFile& out,
                        uint32_t* crc32) {
  // The file as the scan found it: a walked file through no final link, and
  // the same file (device and inode).
  before_open(f);
  InputFile in(f.source.path, f.source.id, f.source.named);
  uint64_t start = 0, length = in.size();
  if (f.pieces > 1) {
    if (in.size() != f.source.size)
      throw Error(display_path(f.source.path) + " changed size while it was packed (" +
                  with_commas(f.source.size) + " bytes, now " + with_commas(in.size()) +
                  "); pack it again once it is complete");
    start = f.offset;
    length = f.length;
  } else if (in.size() > kMaxExpandedSize) {
    throw Error(display_path(f.source.path) + " grew past the format's limit of " +
                with_commas(kMaxExpandedSize) + " bytes per entry while it was packed");
  }
  EntryInfo e = entry_of(f, dates);
  e.method = kMethodStored;
  e.expanded_size = static_cast<uint32_t>(length);
  const uint64_t header_at = out.size();
  Bytes header = entry_header(e);
  put_packed_size(header, e.expanded_size);
  out.write(header);
  Bytes piece(static_cast<size_t>(std::min<uint64_t>(kCopyPiece, std::max<uint64_t>(length, 1))));
  uint16_t crc = 0;
  uint32_t whole = 0;
  for (uint64_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - at));
    const size_t got = in.read_at(start + at, piece.data(), want);
    if (got == 0)
      throw Error(display_path(f.source.path) + " became shorter while it was packed");
    crc = crc16_update_bytes(crc, piece.data(), got);
    whole = crc32_update(whole, piece.data(), static_cast<uint32_t>(got));
    out.write(piece.data(), got);
    at += got;
  }
  *crc32 = whole;
  e.crc = crc;
  header = entry_header(e);
  put_packed_size(header, e.expanded_size);
  out.patch(header_at, header);
  return entry_line(e, e.expanded_size, f, 0);
}

// The end marker and the extended records: the archive comment, the
// directory items, each entry's comment and item in entry order, the link
// items, the end record. Without `items` the comments alone. `crc32s` holds
// each entry's CRC-32 (zeros give a tail of the same size).
Bytes build_tail(const std::map<uint16_t, std::string>& comments, bool items,
                 const InputScan& scan, const std::vector<Planned>& files,
                 const std::vector<uint32_t>& crc32s, const DatePolicy& dates) {
  ArchiveBuilder b;
  b.end_marker();
  auto comment = comments.begin();
  // Comments in ascending entry order: the stub shows them in one sweep.
  const auto comments_to = [&](uint64_t number) {
    for (; comment != comments.end() && comment->first <= number; ++comment)
      b.comment(comment->first, comment->second);
  };
  comments_to(0);
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  const auto node_item = [&](const TreeNode& n, uint8_t kind) {
    ItemRecord r{};
    r.kind = kind;
    r.path = bytes(n.item_path);
    r.path_length = static_cast<uint16_t>(n.item_path.size());
    if (kind == kItemDirectory) {
      r.has_mode = 1;
      r.mode = n.mode;
    } else {
      r.link_target = bytes(n.target);
      r.link_target_length = static_cast<uint16_t>(n.target.size());
    }
    r.has_mtime = 1;
    r.mtime_seconds = n.mtime_seconds;
    r.mtime_nanoseconds = n.mtime_nanoseconds;
    dates.limit(&r.mtime_seconds, &r.mtime_nanoseconds);
    b.record(kRecordItem, 0, item_record_bytes(r));
  };
  if (items)
    for (const TreeNode& d : scan.directories) node_item(d, kItemDirectory);
  for (size_t i = 0; i < files.size(); ++i) {
    comments_to(i + 1);
    if (!items) continue;
    const Planned& f = files[i];
    uint8_t name[kItemEntryNameSize] = {};
    std::memcpy(name, f.name.data(), std::min<size_t>(f.name.size(), kItemEntryNameSize - 1));
    ItemRecord r{};
    r.entry_index = static_cast<uint32_t>(i + 1);
    r.has_entry_name = 1;
    r.entry_name = name;
    if (f.piece == 0) {
      r.kind = kItemFile;
      r.path = bytes(f.source.item_path);
      r.path_length = static_cast<uint16_t>(f.source.item_path.size());
      r.has_mode = 1;
      r.mode = f.source.mode;
      r.has_mtime = 1;
      r.mtime_seconds = f.source.mtime_seconds;
      r.mtime_nanoseconds = f.source.mtime_nanoseconds;
      dates.limit(&r.mtime_seconds, &r.mtime_nanoseconds);
      if (f.pieces > 1) {
        r.has_whole_size = 1;
        r.whole_size = f.source.size;
      }
      r.has_crc32 = 1;
      r.crc32 = crc32s[i];
      for (uint32_t k = 1; k < f.pieces; ++k)
        r.crc32 = crc32_combine(r.crc32, crc32s[i + k], files[i + k].length);
    } else {
      r.kind = kItemPiece;
    }
    b.record(kRecordItem, static_cast<uint16_t>(r.entry_index), item_record_bytes(r));
  }
  if (items)
    for (const TreeNode& l : scan.links) node_item(l, kItemSymlink);
  b.end_record();
  return b.bytes();
}

std::string limit_text() {
  return "the DOS stub's limit of " + with_commas(kMaxArchiveFile) +
         " bytes (4 GiB: its offsets and sizes are 32 bits)";
}

void check_room(const OutputFile& out, uint64_t entry, uint64_t tail, uint64_t limit,
                const Planned& f) {
  if (out.size() + kHeaderBytes + entry + tail > limit)
    throw Error("the output passes " + limit_text() + " at " + display_path(f.source.path) +
                "; nothing was written; pack the files into two or more self-extractors for DOS");
}

// The entries in order, each written as soon as it and those before it are
// done. Files are packed on `opt.jobs` threads at once (all cores when 0), a
// large file also on the cores that have no file left to begin; a stored
// pack copies each file straight through. The output is the same for any
// number of jobs.
// `crc32s` gets each entry's CRC-32.
void write_entries(const PackOptions& opt, const std::vector<Planned>& files,
                   const DatePolicy& dates, uint64_t tail, Progress& progress, OutputFile& out,
                   std::vector<uint32_t>& crc32s) {
  crc32s.assign(files.size(), 0);
  const size_t count = files.size();
  const int jobs = opt.jobs > 0 ? opt.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  auto out_of_memory = [&](const Planned& f) {
    return Error("out of memory while packing " + display_path(f.source.path) + " (" +
                 with_commas(f.source.size) + " bytes)");
  };
  auto write_packed = [&](size_t i, const Planned& f, PackedEntry& e) {
    check_room(out, e.info.packed.size(), tail, opt.max_output, f);
    crc32s[i] = e.crc32;
    out.write(entry_header(e.info));
    out.write(e.info.packed);
    progress.end_file(e.line);
  };
  if (opt.method == "2" || jobs == 1 || count == 1) {
    // One file after the other on this thread (a single file still gets
    // every core).
    CoreBudget cores(jobs - 1);
    for (size_t i = 0; i < count; ++i) {
      const Planned& f = files[i];
      progress.begin_file(f.name, f.length);
      if (opt.method == "2") {
        check_room(out, f.length, tail, opt.max_output, f);
        progress.end_file(copy_stored(f, dates, out, &crc32s[i]));
        continue;
      }
      PackedEntry e;
      try {
        e = pack_one(opt, f, dates, &cores, &progress);
      } catch (const std::bad_alloc&) {
        throw out_of_memory(f);
      }
      write_packed(i, f, e);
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
      progress.begin_file(files[i].name, files[i].length);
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
      write_packed(i, files[i], e);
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

void set_piece_size_for_tests(uint32_t size) { g_piece_size.store(size); }

void pack(const PackOptions& opt, const std::string& out_path, const std::string& stub_path) {
  DatePolicy dates = date_policy(opt.utc);
  const bool items = !opt.flat;
  InputScan scan = scan_inputs(opt.paths, items);
  if (items) keep_links_inside(scan);
  std::vector<std::string> problems = scan.problems;
  if (scan.files.empty() && scan.directories.empty() && problems.empty())
    problems.push_back("nothing to pack: no regular files in the paths given");
  std::vector<Planned> files =
      items ? plan_tree(scan, problems) : plan_entries(opt, scan, problems);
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
  // The records' size is known before the entries are packed; their CRC-32
  // fields are filled in once they are.
  std::vector<uint32_t> crc32s(files.size(), 0);
  const uint64_t tail_size = build_tail(comments, items, scan, files, crc32s, dates).size();
  uint64_t total_input = 0;
  for (const Planned& f : files) total_input += f.length;
  if (opt.method == "2") {
    uint64_t size = head.size() + tail_size + total_input + kHeaderBytes * files.size();
    if (size > opt.max_output)
      throw Error("the output would be " + with_commas(size) + " bytes, past " + limit_text() +
                  "; pack the files into two or more self-extractors for DOS");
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
  write_entries(opt, files, dates, tail_size, progress, out, crc32s);
  out.write(build_tail(comments, items, scan, files, crc32s, dates));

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
