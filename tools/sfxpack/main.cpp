// sfxpack: builds archives for the stub, attaches them to it, lists and
// tests them.
//
//   sfxpack create ARCHIVE [options] FILE...
//   sfxpack attach STUB ARCHIVE OUT
//   sfxpack sfx OUT [options] FILE...
//   sfxpack list FILE
//   sfxpack test FILE
//
// Every error is one line on stderr starting "sfxpack: " and exit code 2;
// an output file is written under a temporary name in its own directory and
// renamed into place only when it is complete.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive_builder.h"
#include "archive_reader.h"
#include "dos_names.h"
#include "encoders.h"
#include "memory_expand.h"
#include "pack_entries.h"
#include "stub_attach.h"

namespace fs = std::filesystem;

namespace {

// Scripts depend on these values, and kExitCodes spells them out for the help text, so the two
// must change together.
constexpr int kExitOk = 0;
constexpr int kExitCheckFailed = 1;
constexpr int kExitError = 2;

const char kExitCodes[] =
    "Exit codes: 0 success; 1 an entry failed its check (test, list --check) or the\n"
    "archive is damaged (test); 2 a usage error, an unreadable input, a refused\n"
    "file or name, or an output that could not be written.";

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the global errno, so it has to be called before any other call, such as close or unlink,
// that may overwrite it.
std::string errno_text() { return std::strerror(errno); }

// ---- Files ------------------------------------------------------------------

Bytes read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program this process might execute.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("cannot open " + path + ": " + errno_text());
  struct stat st {};
  // Checks the opened descriptor and not the path, so the answer is about the very file that is
  // read below. A failing fstat ends in the same message as a directory or a device.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(path + " is not a regular file");
  }
  // Grows with what read() delivers and does not rely on st_size, so a file that changes length
  // during the read still ends at its real end.
  Bytes data;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close(), which may change errno.
      std::string why = errno_text();
      ::close(fd);
      throw Error("cannot read " + path + ": " + why);
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  ::close(fd);
  return data;
}

// The umask can only be read by setting it, so it is 0 between the two calls. Call this before any
// thread that creates files is running. A umask of 022 gives 0644.
mode_t default_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes `data` to `path` through a temporary file in the same directory,
// renamed over `path` once it is complete; on any failure the temporary file
// is removed and `path` is left as it was.
void write_file_atomically(const std::string& path, const Bytes& data, mode_t mode) {
  fs::path target(path);
  // A path such as "out/" has an empty last part and would leave nothing to rename to.
  if (target.filename().empty()) throw Error("no file name in output path " + path);
  fs::path dir = target.parent_path();
  // The temporary file has to be in the target's own directory, as rename() cannot cross file
  // systems. "out/a.exe" gives "out/.a.exe.sfxpack-XXXXXX", and a bare "a.exe" gives
  // "./.a.exe.sfxpack-XXXXXX".
  std::string pattern =
      (dir.empty() ? fs::path(".") : dir).string() + "/." + target.filename().string() +
      ".sfxpack-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  // mkstemp replaces the Xs in place, so it needs a writable, NUL-terminated buffer; temp holds
  // the real name from then on.
  temp.push_back('\0');
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw Error("cannot write " + path + ": " + errno_text());
  // Cleans up and never returns, so the calls below need no further handling. The reason is saved
  // first because close and unlink may overwrite errno. Valid only while fd is open.
  auto fail = [&](const std::string& what) {
    std::string why = errno_text();
    ::close(fd);
    ::unlink(temp.data());
    throw Error(what + " " + path + ": " + why);
  };
  size_t done = 0;
  while (done < data.size()) {
    // write() may take fewer bytes than offered, so the loop goes on from `done`. Empty data skips
    // the loop and yields an empty file.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as a failure too; otherwise the loop could spin without progress.
    if (n <= 0) fail("cannot write");
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, so the wanted mode must be set here. Unlike a mode
  // given to open(), it is not reduced by the umask.
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
  // The data is flushed before the rename, so that a crash does not leave the target's name on a
  // file whose contents never reached the disk.
  if (::fsync(fd) != 0) fail("cannot write");
  // A delayed write error can show up as late as close(). `fail` is not used from here on, because
  // it would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string why = errno_text();
    ::unlink(temp.data());
    throw Error("cannot write " + path + ": " + why);
  }
  // Replaces an existing target in one step: other processes see either the old file or the
  // complete new one.
  if (::rename(temp.data(), path.c_str()) != 0) {
    std::string why = errno_text();
    ::unlink(temp.data());
    throw Error("cannot write " + path + ": " + why);
  }
}

// ---- Building an archive ----------------------------------------------------

struct CreateOptions {
  // Text and not a number, since "best" is a valid choice beside the method numbers.
  std::string method = "2";
  int level = kMethod11DefaultLevel;
  std::optional<std::string> comment;
  std::string comment_file;
  // Still in the raw NAME=TEXT form; build_archive splits them once the entry names are known.
  std::vector<std::string> entry_comments;
  // The order given here fixes the entry numbers, which start at 1.
  std::vector<std::string> files;
  // 0 means that --jobs was not given; the option itself accepts only 1 to 1024.
  int jobs = 0;
};

// Comments are shown on a DOS console: line feeds become CR LF, and line
// ends at the very end are dropped (the stub ends every comment with one).
std::string dos_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a bare line feed gets a CR, so text that already has CR LF is not doubled.
    // "a\nb\r\nc\n" becomes "a\r\nb\r\nc\r\n", and the loop after this one then drops the final CR
    // LF. Text made of line ends alone becomes empty.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct InputFile {
  std::string path;
  std::string dos_name;
  DosDateTime stamp;
};

// Collects what is needed to name and date an entry and refuses unsuitable files, without reading
// their contents; the path alone goes on to pack_entries.
InputFile read_input(const std::string& path) {
  InputFile f;
  f.path = path;
  // Only the last part of the path counts, so "docs/read.me" is stored without its directory.
  std::string base = fs::path(path).filename().string();
  auto name = to_dos_name(base);
  if (!name)
    throw Error("cannot store " + path + " under a DOS name: " + dos_name_refusal(base));
  f.dos_name = *name;
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file is accepted, with the size and time
  // of the file it points to.
  if (::stat(path.c_str(), &st) != 0) throw Error("cannot open " + path + ": " + errno_text());
  if (!S_ISREG(st.st_mode)) throw Error(path + " is not a regular file");
  // Checked after the file type, since st_size is a content length only for a regular file here.
  if (static_cast<uint64_t>(st.st_size) > kMaxExpandedSize)
    throw Error(path + " is too large: an entry holds at most " +
                std::to_string(kMaxExpandedSize) + " bytes");
  f.stamp = dos_date_time(st.st_mtime);
  return f;
}

// Changes a to z only, whatever the locale; bytes of multi-byte characters stay as they are.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The entry number (from 1) that an --entry-comment NAME refers to: its 8.3
// name in any case, the file name as given, or the file's base name.
uint16_t entry_for_comment(const std::vector<InputFile>& inputs, const std::string& name) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    const InputFile& f = inputs[i];
    // Only the 8.3 comparison ignores case; the path and the base name must match exactly. For
    // "docs/read.me", the names "Read.Me", "docs/read.me" and "read.me" all match, but
    // "Docs/read.me" does not.
    if (upper_ascii(name) == f.dos_name || name == f.path ||
        name == fs::path(f.path).filename().string())
      return static_cast<uint16_t>(i + 1);
  }
  throw Error("--entry-comment " + name + ": no such file among the entries");
}

// Packs the files into `out` behind what it holds already.
void build_archive(const CreateOptions& opt, OutputFile& out, std::ostream& log) {
  // Entry numbers are 16 bits wide, with 0 taken by the archive comment, so 65535 is the highest
  // count that can be numbered. This must stay ahead of the calls to entry_for_comment.
  if (opt.files.size() > 0xFFFF) throw Error("too many files for one archive");
  std::vector<InputFile> inputs;
  std::map<std::string, std::string> taken;  // 8.3 name -> file
  for (const std::string& path : opt.files) {
    InputFile f = read_input(path);
    // emplace leaves an earlier holder of the name in place, so `it` points to the first file for
    // the message. "a/x.txt" and "b/X.TXT" collide on X.TXT, and so does one file named twice.
    auto [it, fresh] = taken.emplace(f.dos_name, path);
    if (!fresh)
      throw Error(path + " and " + it->second + " both map to the DOS name " + f.dos_name);
    // The last use of `f`: the message above still needs its dos_name, so the move has to come
    // after the check.
    inputs.push_back(std::move(f));
  }

  // Number 0 is the archive's own comment. The map is sorted by number, which gives the ascending
  // order the records need below, whatever order the options came in.
  std::map<uint16_t, std::string> comments;  // entry number -> text
  if (opt.comment) comments[0] = dos_text(*opt.comment);
  // The command line does not allow --comment and --comment-file together, so this never replaces
  // a comment in practice.
  if (!opt.comment_file.empty()) {
    Bytes text = read_file(opt.comment_file);
    comments[0] = dos_text(std::string(text.begin(), text.end()));
  }
  for (const std::string& assignment : opt.entry_comments) {
    // Splits at the first '=', so the text may contain more of them: "READ.ME=a=b" gives the name
    // "READ.ME" and the text "a=b". An empty name is refused, an empty text is not.
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0)
      throw Error("--entry-comment " + assignment + ": expected NAME=TEXT");
    uint16_t number = entry_for_comment(inputs, assignment.substr(0, eq));
    // Two spellings of one name, such as "read.me" and "READ.ME", lead to the same number and are
    // caught here. The number is never 0, so it cannot clash with the archive comment, and number
    // - 1 is a valid index.
    if (!comments.emplace(number, dos_text(assignment.substr(eq + 1))).second)
      throw Error("--entry-comment: two comments for " + inputs[number - 1].dos_name);
  }

  // Names, sizes and comments have all been checked by now, so a mistake in the options costs no
  // packing time.
  std::vector<PackRequest> requests;
  for (const InputFile& f : inputs)
    requests.push_back({f.path, f.dos_name, f.stamp.date, f.stamp.time});
  PackOptions pack{opt.method, opt.level, opt.jobs};
  // The entries go to `out` during this call. The callback prints one line per report, and
  // std::endl flushes it so that progress shows during a long run.
  pack_entries(requests, pack, out, [&](const PackedReport& r) {
    log << r.name << ": method " << r.method;
    if (r.not_smaller) log << " (stored: method " << r.not_smaller << " does not make it smaller)";
    log << ", " << r.size << " -> " << r.packed << " bytes" << std::endl;
  });
  // This builder holds only the tail, as the entries are already in `out`. The order is fixed: end
  // marker, then comments, then the closing record.
  ArchiveBuilder archive;
  archive.end_marker();
  // Comments in ascending entry order: the stub shows them in one sweep.
  for (const auto& [number, text] : comments) archive.comment(number, text);
  archive.end_record();
  out.write(archive.bytes());
}

// ---- Listing and testing ----------------------------------------------------

std::string printable_name(const std::string& name) {
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and turn
  // into '?'. Each byte gives exactly one byte, so the name's length is kept.
  for (unsigned char c : name) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

// Comment text for a terminal: CR dropped, other control characters shown as '?'.
std::vector<std::string> comment_lines(const std::string& text) {
  // The single empty line at the start means that even an empty comment yields one line. "a\r\nb"
  // followed by a BEL byte gives "a" and "b?".
  std::vector<std::string> lines(1);
  for (unsigned char c : text) {
    if (c == '\r') continue;
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back() += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
  }
  return lines;
}

std::string damage_line(const DamagedStretch& d) {
  std::ostringstream s;
  // A resynchronised stretch is one after which the walk found its footing again, so it has a
  // definite end; the other kind runs to the end of the file.
  if (d.resynchronised)
    s << "damaged: " << d.length << " bytes skipped at offset " << d.offset
      << (d.in_records ? " (extended records)" : "");
  else
    s << "damaged: " << d.length << " bytes at offset " << d.offset
      << " up to the end of the file hold no sound "
      << (d.in_records ? "record" : "header");
  return s.str();
}

std::vector<std::string> notes(const ArchiveListing& a, const Bytes& file) {
  std::vector<std::string> out;
  // A cut entry has fewer bytes present than its header states; with 1000 stated and 940 present,
  // the note says 60.
  for (const ListedEntry& e : a.entries)
    if (e.packed_present < e.packed_size)
      out.push_back("damaged: the packed data of " + printable_name(e.name) + " is cut short by " +
                    std::to_string(e.packed_size - e.packed_present) + " bytes");
  if (!a.end_marker)
    out.push_back("damaged: no end marker; the walk of the entries stops at offset " +
                  std::to_string(std::min<uint64_t>(a.walk_end, file.size())));
  return out;
}

void print_archive_comment(const ArchiveListing& a, std::ostream& out) {
  if (!a.archive_comment) return;
  out << "Archive comment:\n";
  for (const std::string& line : comment_lines(*a.archive_comment)) out << "  " << line << "\n";
}

int run_list(const std::string& path, bool check) {
  // The whole file is held in memory, and both the listing and check_entry work on this one copy.
  Bytes file = read_file(path);
  ArchiveListing a = read_listing(file);
  std::ostream& out = std::cout;
  if (a.location.self_extractor)
    out << path << ": self-extractor, archive at offset " << a.location.offset << "\n";
  else
    out << path << ": archive\n";
  if (a.location.unattached_stub)
    out << "note: a stub with no archive attached; read as a bare archive from offset 0\n";
  print_archive_comment(a, out);

  char row[160];
  std::snprintf(row, sizeof row, "%-12s %6s %10s %10s  %-19s  %s", "Name", "Method", "Packed",
                "Expanded", "Date and time", check ? "CRC   Check" : "CRC");
  out << row << "\n";

  // Entries and the damage between them, in file order.
  size_t next_damage = 0;
  // Prints header damage up to `before` and remembers how far it got in next_damage, so no stretch
  // is printed twice. Damage within the extended records stops it; that is left for the loop after
  // the entries.
  auto flush_damage = [&](uint64_t before) {
    while (next_damage < a.damage.size() && !a.damage[next_damage].in_records &&
           a.damage[next_damage].offset < before)
      out << damage_line(a.damage[next_damage++]) << "\n";
  };
  int failed = 0;
  // Sums of 32-bit sizes are kept in 64 bits so that they cannot wrap.
  uint64_t packed_total = 0, expanded_total = 0;
  for (const ListedEntry& e : a.entries) {
    flush_damage(e.header_offset);
    std::string status;
    if (check) {
      EntryCheck c = check_entry(file, e);
      if (!c.ok) ++failed;
      status = "  " + c.status;
    }
    std::snprintf(row, sizeof row, "%-12s %6u %10u %10u  %s  %04X", printable_name(e.name).c_str(),
                  unsigned{e.method}, e.packed_size, e.expanded_size,
                  format_dos_date_time(e.date, e.time).c_str(), unsigned{e.crc});
    out << row << status << "\n";
    if (e.comment) {
      std::vector<std::string> lines = comment_lines(*e.comment);
      // Further lines of a comment are indented by 13 spaces, the width of "    comment: ", so
      // that the text lines up.
      for (size_t i = 0; i < lines.size(); ++i)
        out << (i == 0 ? "    comment: " : "             ") << lines[i] << "\n";
    }
    packed_total += e.packed_size;
    expanded_total += e.expanded_size;
  }
  // No entry is left to wait for, so header damage at any offset may be printed, up to the first
  // stretch in the records.
  flush_damage(UINT64_MAX);
  for (; next_damage < a.damage.size(); ++next_damage)
    out << damage_line(a.damage[next_damage]) << "\n";
  for (const std::string& n : notes(a, file)) out << n << "\n";
  // Only records that the stub would not display are mentioned. With 3 entries, a record for entry
  // 5 is "no such entry"; one for entry 2, or for the archive (number 0), is "out of order".
  for (const CommentRecord& c : a.comments) {
    if (c.shown) continue;
    out << "note: the comment record at offset " << c.offset << " for "
        << (c.entry_number == 0 ? std::string("the archive")
                                : "entry " + std::to_string(c.entry_number))
        << " is never shown ("
        << (c.entry_number > a.entries.size() ? "no such entry" : "out of order") << ")\n";
  }
  if (a.other_records > 0)
    out << "note: " << a.other_records << " extended record(s) of other types skipped\n";
  out << a.entries.size() << (a.entries.size() == 1 ? " entry, " : " entries, ") << packed_total
      << " bytes packed, " << expanded_total << " bytes expanded\n";
  // Without --check nothing is expanded and the result is 0, even when damage was printed.
  if (check && failed > 0) return kExitCheckFailed;
  return kExitOk;
}

int run_test(const std::string& path) {
  Bytes file = read_file(path);
  ArchiveListing a = read_listing(file);
  std::ostream& out = std::cout;
  int failed = 0;
  size_t next_damage = 0;
  for (const ListedEntry& e : a.entries) {
    while (next_damage < a.damage.size() && !a.damage[next_damage].in_records &&
           a.damage[next_damage].offset < e.header_offset)
      out << damage_line(a.damage[next_damage++]) << "\n";
    EntryCheck c = check_entry(file, e);
    if (!c.ok) ++failed;
    out << printable_name(e.name) << ": " << c.status << "\n";
  }
  // Covers structural damage, which can exist although each entry expands correctly; either kind
  // of trouble leads to exit code 1.
  bool damaged = !a.damage.empty() || !a.end_marker;
  for (; next_damage < a.damage.size(); ++next_damage)
    out << damage_line(a.damage[next_damage]) << "\n";
  if (!a.end_marker)
    out << "damaged: no end marker; the walk of the entries stops at offset "
        << std::min<uint64_t>(a.walk_end, file.size()) << "\n";
  if (failed > 0)
    out << failed << " of " << a.entries.size() << " entries failed\n";
  else
    out << a.entries.size() << (a.entries.size() == 1 ? " entry" : " entries") << " ok"
        << (damaged ? ", but the archive is damaged" : "") << "\n";
  return failed > 0 || damaged ? kExitCheckFailed : kExitOk;
}

// ---- Attaching --------------------------------------------------------------

std::string stub_beside_self() {
  std::error_code ec;
  // /proc/self/exe leads to the real executable, so when sfxpack is started through a symbolic
  // link, the stub is looked for beside the program and not beside the link. The error_code form
  // reports a failure here instead of throwing, so that the message can point to --stub.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot find the sfxstub beside sfxpack (/proc/self/exe: " + ec.message() +
                      "); name it with --stub");
  return (self.parent_path() / "sfxstub").string();
}

// Reads the stub and checks that an archive can be attached to it.
Bytes read_stub(const std::string& stub_path) {
  Bytes stub = read_file(stub_path);
  try {
    StubParamsView v = find_stub_params(stub);
    // An offset other than 0 marks a stub that already carries an archive. This Error is itself a
    // runtime_error, so the handler below catches it too and puts the stub's path in front, as it
    // does for errors from find_stub_params.
    if (v.archive_offset != 0)
      throw Error("the stub already has an archive attached (offset " +
                  std::to_string(v.archive_offset) + ")");
  } catch (const std::runtime_error& e) {
    throw Error(stub_path + ": " + e.what());
  }
  return stub;
}

// attach builds the complete file in memory before anything is written, so a failure there leaves
// `out` untouched. The output path is passed along because the stub stores a file name derived
// from it.
void run_attach(const Bytes& stub, const Bytes& archive, const std::string& out) {
  write_file_atomically(out, attach(stub, archive, out), 0755);
}

// ---- Command line -----------------------------------------------------------

const char kLevelHelp[] =
    "Method 11's effort: 1 fastest .. 9, and 12 for the smallest output (see below)";

// The options are bound to `opt` by reference and filled in during parsing, so `opt` must outlive
// the parse. Both create and sfx call this, each with its own CreateOptions.
void add_create_options(CLI::App* cmd, CreateOptions& opt) {
  cmd->add_option("--method", opt.method,
                  "Packing method: 2 stored, 3 run-length, 8, 9, 10, 11, or best (the smallest "
                  "of these that expands back exactly, per file)")
      ->check(CLI::IsMember({"2", "3", "8", "9", "10", "11", "best"}))
      ->capture_default_str();
  // Levels 1 to 9 and the highest one are the only valid values; anything between them is refused.
  cmd->add_option("--level", opt.level, kLevelHelp)
      ->check(CLI::IsMember({1, 2, 3, 4, 5, 6, 7, 8, 9, kMethod11HighestLevel}))
      ->capture_default_str();
  cmd->add_option("-j,--jobs", opt.jobs,
                  "Files packed at once, and cores a large file may share (default: every "
                  "core); the output is the same for any N")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  auto* comment =
      cmd->add_option("--comment", opt.comment, "Archive comment TEXT")->type_name("TEXT");
  cmd->add_option("--comment-file", opt.comment_file, "Archive comment from file F")
      ->type_name("F")
      ->excludes(comment);
  // Without allow_extra_args(false) a vector option takes every value that follows, and the FILE
  // arguments after it would be read as comments. Each --entry-comment takes exactly one.
  cmd->add_option("--entry-comment", opt.entry_comments,
                  "NAME=TEXT: comment of the entry NAME (its 8.3 name in any case, or the "
                  "file name as given); may be repeated")
      ->type_name("NAME=TEXT")
      ->allow_extra_args(false);
  cmd->add_option("FILE", opt.files, "Files to store, in this order")->required();
}

// These rules are enforced by to_dos_name, dos_date_time and dos_text, so the text has to change
// along with them.
const char kCreateFooter[] =
    "Entries are named by the upper-case 8.3 form of each file's base name; a name\n"
    "that does not fit 8.3 (at most 8 characters, a dot and at most 3 more, letters,\n"
    "digits and !#$%&'()-@^_`{}~ only, no device name such as CON), or two files with\n"
    "the same 8.3 name, is refused. Date and time are the file's modification time\n"
    "in local time (before 1980 counts as 1980-01-01 00:00:00). Comment line feeds\n"
    "are stored as CR LF, and line ends at the end of a comment are dropped.";

const char kFallbackFooter[] =
    "The stub keeps its own file name for DOS versions below 3: the upper-case 8.3\n"
    "form of OUT's base name, or, when that does not fit, the part before the last\n"
    "dot and the part after it with characters DOS does not allow dropped, cut to 8\n"
    "and 3 characters (my-self.extract.exe gives MY-SELFE.EXE).";

// Sets up the command line, parses it and hands over to one command. The variables bound to
// options are locals here and stay alive until that command is done.
int run(int argc, char** argv) {
  CLI::App app{"sfxpack: builds, attaches, lists and tests archives for the sfxstub "
               "self-extractor."};
  app.footer(kExitCodes);
  app.require_subcommand(1);

  CreateOptions create_opt;
  std::string archive_path;
  auto* create = app.add_subcommand("create", "Build an archive from files");
  create->add_option("ARCHIVE", archive_path, "Archive to write")->required();
  add_create_options(create, create_opt);
  create->footer(std::string(kCreateFooter) + "\n\n" + kMethod11Levels + "\n" + kExitCodes);

  std::string stub_path, attach_archive, out_path;
  auto* attach_cmd = app.add_subcommand("attach", "Attach an archive to a copy of the stub");
  attach_cmd->add_option("STUB", stub_path, "The stub (sfxstub) with nothing attached")
      ->required();
  attach_cmd->add_option("ARCHIVE", attach_archive, "The archive to attach")->required();
  attach_cmd->add_option("OUT", out_path, "The self-extractor to write (mode 0755)")->required();
  attach_cmd->footer(std::string(kFallbackFooter) + "\n\n" + kExitCodes);

  CreateOptions sfx_opt;
  std::string sfx_out, sfx_stub;
  auto* sfx = app.add_subcommand("sfx", "Build an archive and attach it to the stub in one step");
  sfx->add_option("OUT", sfx_out, "The self-extractor to write (mode 0755)")->required();
  sfx->add_option("--stub", sfx_stub, "The stub to use (default: sfxstub beside sfxpack)")
      ->type_name("PATH");
  add_create_options(sfx, sfx_opt);
  sfx->footer(std::string(kCreateFooter) + "\n\n" + kMethod11Levels + "\n" + kFallbackFooter +
              "\n\n" + kExitCodes);

  std::string list_path;
  bool list_check = false;
  auto* list = app.add_subcommand(
      "list", "List an archive or a self-extractor as the stub reads it, with damaged stretches");
  list->add_option("FILE", list_path, "Archive or self-extractor")->required();
  list->add_flag("--check", list_check, "Also expand every entry in memory and check its CRC");
  list->footer(kExitCodes);

  std::string test_path;
  auto* test = app.add_subcommand(
      "test", "Expand every entry in memory and check its CRC and size");
  test->add_option("FILE", test_path, "Archive or self-extractor")->required();
  test->footer(
      "One line per entry: NAME: ok, NAME: CRC mismatch, NAME: method N not supported, ...\n"
      "Exit code 1 when an entry fails or the archive holds damaged stretches.\n\n" +
      std::string(kExitCodes));

  // Runs before the parser so that a mistyped command gets one line listing the valid ones. A
  // first argument that starts with '-', such as --help, is left to the parser.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    // The filter that accepts everything is needed because get_subcommands() without one returns
    // only those already parsed, and none are at this point.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
      known = known || sub->check_name(argv[1]);
    if (!known) {
      std::cerr << "sfxpack: unknown command '" << argv[1]
                << "' (create, attach, sfx, list, test; see --help)\n";
      return kExitError;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help by throwing too, with exit code 0; app.exit then prints the help. Real
    // mistakes are mapped to exit code 2 instead of the library's own codes.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "sfxpack: " << e.what() << " (see --help)\n";
    return kExitError;
  }

  try {
    // A subcommand converts to true when it was given on the command line, and
    // require_subcommand(1) makes sure that exactly one was.
    if (*create) {
      OutputFile out(archive_path, default_file_mode());
      build_archive(create_opt, out, std::cout);
      // Reached only when build_archive has returned normally; an exception skips it and goes to
      // the handler below.
      out.commit();
    } else if (*attach_cmd) {
      Bytes stub = read_stub(stub_path);
      // The result is not used: the call is there to check the output name before the archive is
      // read.
      fallback_name_for(out_path);
      run_attach(stub, read_file(attach_archive), out_path);
    } else if (*sfx) {
      // The stub and the name are checked before the files are packed.
      Bytes stub = read_stub(sfx_stub.empty() ? stub_beside_self() : sfx_stub);
      fallback_name_for(sfx_out);
      OutputFile out(sfx_out, 0755);
      // The stub goes in first, attached to an empty archive; build_archive then writes the
      // entries right behind it into the same output. No separate archive file is needed.
      out.write(attach(stub, {}, sfx_out));
      build_archive(sfx_opt, out, std::cout);
      out.commit();
    } else if (*list) {
      // Listing and testing choose between 0 and 1 themselves; an exception from them still ends
      // in 2.
      return run_list(list_path, list_check);
    } else if (*test) {
      return run_test(test_path);
    }
  } catch (const std::exception& e) {
    // Flushed first so that the progress or listing lines already printed come out before the
    // error.
    std::cout.flush();
    std::cerr << "sfxpack: " << e.what() << "\n";
    return kExitError;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Catches what is thrown outside the handlers in run, for example while the options are being
  // set up, so that this too ends in one line and exit code 2.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "sfxpack: " << e.what() << "\n";
    return kExitError;
  }
}
