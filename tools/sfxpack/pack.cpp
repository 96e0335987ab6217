/*
 * Builds an archive from a set of input paths, optionally behind an executable stub. pack() first
 * settles what can be refused early: it scans the paths, plans entry names, resolves comments and
 * compares the output with the files it reads, and only then opens the output. Each file is then
 * read whole, packed, and expanded back through expand_packed before its header and data are
 * written. The output is laid out as stub, entries, then tail, and the tail is built beforehand so
 * that its size counts in the limit checks. Failures are thrown as Error, with planning problems
 * gathered into one message.
 */
#include "pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>

#include "archive/archive_format.h"
#include "archive_builder.h"
#include "dos_names.h"
#include "encoders.h"
#include "file_io.h"
#include "inputs.h"
#include "memory_expand.h"
#include "progress.h"
#include "stub_attach.h"

namespace fs = std::filesystem;

namespace {

// Must equal what entry_header emits: 2 lead bytes, 13 for the name, two 32-bit sizes and three
// 16-bit fields, 2 + 13 + 8 + 6 = 29. The size checks in pack() depend on it.
constexpr size_t kHeaderBytes = 29;
constexpr uint64_t kMaxCommentFile = 1 << 20;
constexpr uint64_t kMaxStubFile = 64 << 20;
// Order matters: pack_one keeps the earlier method on a tie, so plain storage wins unless another
// method is strictly smaller.
const int kBestCandidates[] = {2, 3, 8, 9, 10, 11};

// Comments are shown on a DOS console: line feeds become CR LF, and line
// ends at the very end are dropped (the stub ends every comment with one).
std::string dos_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A line feed that already follows a CR gets no second one: "a\nb\r\n" becomes "a\r\nb" once
    // the end is trimmed.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Packs `data` with `method` and expands it back; the packed data when it
// expands to exactly `data`, else nothing, with the reason in `why`.
std::optional<Bytes> pack_verified(int method, const Bytes& data, uint16_t crc,
                                   std::string* why) {
  Bytes packed;
  try {
    packed = encode_method(method, data);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the method, so it passes through to pack(), which
    // names the file. Caught as an ordinary failure, it would silently drop a candidate in "best"
    // mode.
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
  // A faulty expansion that runs on is stopped soon after the true size instead of growing without
  // bound.
  options.output_limit = data.size() + 4096;
  ExpandResult r;
  try {
    r = expand_packed(method, packed, options);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  // The tests run from the most specific reason to the least. Size and CRC come before the byte
  // comparison because they are cheap, but the full comparison is what decides.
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

// Changes only a to z, independent of locale, so bytes outside ASCII keep their value.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// One file and the name it will be stored under. Its position in the plan plus one is its entry
// number, so the vector must not be reordered once comments are resolved.
struct Planned {
  SourceFile source;
  std::string name;  // the entry name
};

// The entry number (from 1) that an --entry-comment NAME refers to: its 8.3
// name in any case, the file name as given, or the file's base name.
uint16_t entry_for_comment(const std::vector<Planned>& files, const std::string& name) {
  // The first match in plan order wins: given a/x.txt and b/x.txt, plain "x.txt" means the first,
  // and the second needs its path. The cast below cannot overflow because plan_entries reports
  // more than 65535 files as a problem.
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
  // An empty variable counts as unset.
  if (epoch == nullptr || *epoch == '\0') return p;
  // strtoll reports overflow only through errno, which it does not clear on success, so a stale
  // value would look like a failure. The end pointer catches trailing text such as "12x".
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
  // Entry numbers are 16 bits and 0 is taken by the archive's own comment, which leaves 1 to
  // 65535.
  if (scan.files.size() > 0xFFFF)
    problems.push_back("too many files: " + std::to_string(scan.files.size()) +
                       ", and an archive numbers at most 65535 entries");
  // Kept parallel to scan.files, so an index reported by the naming step is valid in both.
  std::vector<std::string> bases;
  for (const SourceFile& f : scan.files) bases.push_back(fs::path(f.path).filename().string());
  EntryNaming naming = name_entries(bases, opt.short_names);
  for (size_t i : naming.refused)
    problems.push_back(display_path(scan.files[i].path) + ": not a DOS 8.3 name (" +
                       dos_name_refusal(bases[i]) + ")");
  for (const std::vector<size_t>& group : naming.clashes) {
    // When no name was assigned, the clashing one is derived again from the base name. The
    // dereference relies on clash groups holding only names that to_dos_name accepts.
    std::string line = naming.names[group[0]].empty()
                           ? *to_dos_name(bases[group[0]])
                           : naming.names[group[0]];
    line += ": one entry name for " + std::to_string(group.size()) + " files:";
    for (size_t i : group) line.append(" ").append(display_path(scan.files[i].path));
    problems.push_back(line);
  }
  if (!naming.ok()) {
    // Counts files, not groups: one refused name and one clash of three make 4.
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
  // The plan is returned even when problems were added, and some names may then be empty, so the
  // caller must check problems before using it.
  std::vector<Planned> out;
  for (size_t i = 0; i < scan.files.size(); ++i) out.push_back({scan.files[i], naming.names[i]});
  return out;
}

struct PackedEntry {
  EntryInfo info;
  std::string line;  // the progress line
};

// Size and CRC are taken from the bytes actually read, not from the scan, so the header agrees
// with the data even if the file changed in between. The date still comes from the scan.
PackedEntry pack_one(const PackOptions& opt, const Planned& f, const DatePolicy& dates,
                     Progress& progress) {
  InputFile in(f.source.path);
  // The planning check used the size seen by the scan; the file may have grown since.
  if (in.size() > kMaxExpandedSize)
    throw Error(display_path(f.source.path) + " grew past the format's limit of " +
                with_commas(kMaxExpandedSize) + " bytes per entry while it was packed");
  Bytes data = in.read_all(kMaxExpandedSize);
  PackedEntry out;
  EntryInfo& e = out.info;
  e.name = f.name;
  DosDateTime stamp = dates.stamp(f.source.mtime);
  e.date = stamp.date;
  e.time = stamp.time;
  e.crc = crc16_of(data);
  e.expanded_size = static_cast<uint32_t>(data.size());
  std::string why;
  if (opt.method == "best") {
    bool have = false;
    std::string stored_why;
    for (int m : kBestCandidates) {
      progress.stage("trying method " + std::to_string(m));
      auto packed = pack_verified(m, data, e.crc, &why);
      if (!packed) {
        // The shared reason is overwritten by each later failure, so the one for plain storage is
        // saved for the message used when no method works.
        if (m == kMethodStored) stored_why = why;
        continue;  // this method is out of the running for this file
      }
      // Strictly smaller is required: with sizes 1000, 1000 and 700 for methods 2, 3 and 8, method
      // 3 changes nothing and 8 replaces 2.
      if (!have || packed->size() < e.packed.size()) {
        have = true;
        e.method = static_cast<uint8_t>(m);
        e.packed = std::move(*packed);
      }
    }
    if (!have) throw Error("cannot pack " + display_path(f.source.path) + ": " + stored_why);
  } else {
    // Anything but "best" must be a number by now, since stoi throws on other text.
    int m = std::stoi(opt.method);
    progress.stage("packing with method " + opt.method);
    auto packed = pack_verified(m, data, e.crc, &why);
    if (!packed)
      throw Error("method " + opt.method + " cannot pack " + display_path(f.source.path) + ": " +
                  why);
    e.method = static_cast<uint8_t>(m);
    e.packed = std::move(*packed);
  }
  char row[96];
  std::snprintf(row, sizeof row, "%-12s %10zu -> %10zu bytes  method %-2u  ", e.name.c_str(),
                data.size(), e.packed.size(), unsigned{e.method});
  // The path has no length bound, so it is appended outside the fixed row buffer.
  out.line = row + display_path(f.source.path);
  return out;
}

std::string limit_text() {
  return "the format's limit of " + with_commas(kMaxArchiveFile) +
         " bytes (4 GiB: offsets and sizes are 32 bits)";
}

}  // namespace

Bytes read_stub(const std::string& path) {
  Bytes stub = read_regular_file(path, kMaxStubFile);
  try {
    StubParamsView v = find_stub_params(stub);
    // Offset 0 marks a stub with nothing attached; any other value means it already carries an
    // archive.
    if (v.archive_offset != 0)
      throw Error("the stub already has an archive attached (offset " +
                  std::to_string(v.archive_offset) + ")");
  } catch (const std::runtime_error& e) {
    throw Error(path + ": " + e.what());
  }
  return stub;
}

// Compares file identities rather than path text, so one file spelled in two ways is still caught.
// An output without an identity, such as one not yet created, has nothing to collide with, and
// inputs without one are skipped.
void refuse_same_file(const std::string& out_path,
                      const std::vector<std::pair<std::string, std::string>>& inputs) {
  FileId out;
  if (!file_id(out_path, &out)) return;
  for (const auto& [path, what] : inputs) {
    FileId in;
    if (file_id(path, &in) && in == out)
      throw Error(display_path(out_path) + " is the same file as " + what + " " +
                  display_path(path) + "; write the output elsewhere");
  }
}

void pack(const PackOptions& opt, const std::string& out_path, const std::string& stub_path) {
  DatePolicy dates = date_policy(opt.utc);
  InputScan scan = scan_inputs(opt.paths);
  std::vector<std::string> problems = scan.problems;
  if (scan.files.empty() && problems.empty())
    problems.push_back("nothing to pack: no regular files in the paths given");
  std::vector<Planned> files = plan_entries(opt, scan, problems);
  // Has to come before the plan is used, because a plan with problems may hold empty names.
  if (!problems.empty()) throw Error(join_lines(problems));

  std::map<uint16_t, std::string> comments;  // entry number -> text
  if (opt.comment) comments[0] = dos_text(*opt.comment);
  // Given both ways, the comment file replaces the comment text.
  if (!opt.comment_file.empty()) {
    Bytes text = read_regular_file(opt.comment_file, kMaxCommentFile);
    comments[0] = dos_text(std::string(text.begin(), text.end()));
  }
  for (const std::string& assignment : opt.entry_comments) {
    // Only the first equals sign splits, so the text may contain more: "A.TXT=x=1" gives the name
    // "A.TXT" and the text "x=1".
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0)
      throw Error("--entry-comment " + assignment + ": expected NAME=TEXT");
    uint16_t number = entry_for_comment(files, assignment.substr(0, eq));
    // Keyed by entry number, so a repeat is found even when the two names are spelled differently,
    // as with "a.txt" and "A.TXT".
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
    // The output joins the list only after its own check, where it would have matched itself.
    read_paths.emplace_back(out_path, "the output");
    refuse_same_file(opt.names_file, read_paths);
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
  // Stored data keeps its size, so the total is known before any packing: two files of 1000 bytes
  // together add 1000 + 2 * 29 = 1058. Other methods are checked entry by entry in the loop.
  if (opt.method == "2") {
    uint64_t size = head.size() + tail.size() + total_input + kHeaderBytes * files.size();
    if (size > kMaxArchiveFile)
      throw Error("the output would be " + with_commas(size) + " bytes, past " + limit_text() +
                  "; pack the files into two or more self-extractors");
  }

  Progress progress(opt.quiet, files.size(), total_input);
  for (const std::string& n : scan.notes) progress.note("note: " + n);
  OutputFile out(out_path);
  out.write(head);
  for (const Planned& f : files) {
    progress.begin_file(f.name, f.source.size);
    PackedEntry e;
    try {
      e = pack_one(opt, f, dates, progress);
    } catch (const std::bad_alloc&) {
      throw Error("out of memory while packing " + display_path(f.source.path) + " (" +
                  with_commas(f.source.size) + " bytes)");
    }
    // Checked before writing, with the tail included, so there is still room to close the archive
    // after any accepted entry.
    if (out.size() + kHeaderBytes + e.info.packed.size() + tail.size() > kMaxArchiveFile)
      throw Error("the output passes " + limit_text() + " at " + display_path(f.source.path) +
                  "; nothing was written; pack the files into two or more self-extractors");
    out.write(entry_header(e.info));
    out.write(e.info.packed);
    progress.end_file(e.line);
  }
  out.write(tail);

  std::optional<OutputFile> names;
  if (!opt.names_file.empty()) {
    names.emplace(opt.names_file);
    std::string text;
    for (const Planned& f : files) text += f.name + "\t" + f.source.path + "\n";
    names->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Committed ahead of the output, so a failure with the list throws before the output's own
    // commit is reached.
    names->commit(default_file_mode());
  }
  // With a stub the result is a program, so it gets execute permission.
  out.commit(stub_path.empty() ? default_file_mode() : 0755);
}
