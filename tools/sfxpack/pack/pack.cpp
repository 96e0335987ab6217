#include "pack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "archive_builder.h"
#include "dos_names.h"
#include "format/archive_layout.h"
#include "format/item_record.h"
#include "format/run_record.h"
#include "inputs.h"
#include "installer.h"
#include "io/file_io.h"
#include "items.h"
#include "pipeline.h"
#include "progress.h"
#include "stub_attach.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxCommentFile = 1 << 20;
constexpr uint64_t kMaxStubFile = 64 << 20;

std::atomic<uint32_t> g_piece_size{0};

uint32_t piece_size() {
  const uint32_t size = g_piece_size.load();
  return size == 0 ? kMaxExpandedSize : size;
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

// The entry number (from 1) that an --entry-comment NAME refers to: its 8.3
// name in any case, the file name as given, or the file's base name.
uint16_t entry_for_comment(const std::vector<PlannedEntry>& files, const std::string& name) {
  for (size_t i = 0; i < files.size(); ++i) {
    const PlannedEntry& f = files[i];
    if (dos_upper_case(name) == f.name || name == f.source.path ||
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
std::vector<PlannedEntry> plan_entries(const PackOptions& opt, const InputScan& scan,
                                       const DatePolicy& dates, std::vector<std::string>& problems) {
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
  std::vector<PlannedEntry> out;
  for (size_t i = 0; i < scan.files.size(); ++i) {
    PlannedEntry p;
    p.source = scan.files[i];
    p.name = naming.names[i];
    p.stamp = dates.stamp(scan.files[i].mtime);
    p.length = p.source.size;
    out.push_back(std::move(p));
  }
  return out;
}

// The entries of a tree: each file in one entry, or in pieces of
// piece_size() bytes; unique 8.3 names for all of them. Every item path is
// checked: at most kItemPathLimit bytes, and one item per path.
std::vector<PlannedEntry> plan_tree(const InputScan& scan, const DatePolicy& dates,
                                    std::vector<std::string>& problems) {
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
  std::vector<PlannedEntry> out;
  std::vector<std::string> bases;
  for (const SourceFile& f : scan.files) {
    const std::string base = fs::path(f.path).filename().string();
    const uint32_t pieces = f.size == 0 ? 1 : static_cast<uint32_t>((f.size + size - 1) / size);
    for (uint32_t k = 0; k < pieces; ++k) {
      PlannedEntry p;
      p.source = f;
      p.stamp = dates.stamp(f.mtime);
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

// The end marker and the extended records: the archive comment, the
// directory items, each entry's comment and item in entry order, the link
// items, the run record when there is one, the end record. Without `items`
// the comments alone (and the run record). `crc32s` holds each entry's
// CRC-32 (zeros give a tail of the same size).
Bytes build_tail(const std::map<uint16_t, std::string>& comments, bool items,
                 const InputScan& scan, const std::vector<PlannedEntry>& files,
                 const std::vector<uint32_t>& crc32s, const DatePolicy& dates,
                 const std::optional<Bytes>& run) {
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
    const PlannedEntry& f = files[i];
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
  // Behind every comment: it is no comment, so their order stays as it is.
  if (run) b.record(kRecordRun, 0, *run);
  b.end_record();
  return b.bytes();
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

void pack(const PackOptions& opt, const std::string& out_path, const std::string& stub_path) {
  DatePolicy dates = date_policy(opt.utc);
  const bool items = !opt.flat;
  InputScan scan = scan_inputs(opt.paths, items);
  if (items) keep_links_inside(scan);
  std::vector<std::string> problems = scan.problems;
  if (scan.files.empty() && scan.directories.empty() && problems.empty())
    problems.push_back("nothing to pack: no regular files in the paths given");
  std::vector<PlannedEntry> files =
      items ? plan_tree(scan, dates, problems) : plan_entries(opt, scan, dates, problems);
  const std::optional<Bytes> run = plan_run_record(opt, scan, files, problems);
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
  for (const PlannedEntry& f : files) read_paths.emplace_back(f.source.path, "the input");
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
  const uint64_t tail_size = build_tail(comments, items, scan, files, crc32s, dates, run).size();
  uint64_t total_input = 0;
  for (const PlannedEntry& f : files) total_input += f.length;
  if (opt.method == PackMethod::kStored) {
    uint64_t size = head.size() + tail_size + total_input + kEntryHeaderBytes * files.size();
    if (size > opt.max_output)
      throw Error("the output would be " + with_commas(size) + " bytes, past " + archive_limit_text() +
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
  write_entries(opt, files, tail_size, progress, out, crc32s);
  out.write(build_tail(comments, items, scan, files, crc32s, dates, run));

  if (names) {
    // One line per entry; the path in the escaped form of display_path, so
    // that no file name can break a line or a field.
    std::string text;
    for (const PlannedEntry& f : files) text += f.name + "\t" + display_path(f.source.path) + "\n";
    names->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    names->commit(default_file_mode());
  }
  out.commit(stub_path.empty() ? default_file_mode() : 0755);
}

void set_piece_size_for_tests(uint32_t size) { g_piece_size.store(size); }
