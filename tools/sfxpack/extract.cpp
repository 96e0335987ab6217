#include "extract.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "archive/archive_format.h"
#include "archive_reader.h"
#include "cp437.h"
#include "file_io.h"
#include "inputs.h"
#include "listing.h"
#include "platform/host/host_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitDosError = 7;

// The stub's rule on this host: a name of 1 to 12 characters before the
// field's NUL, without control characters, separators, a colon or
// wildcards, not beginning with a dot and without blanks at either end.
bool name_is_safe(const std::string& name) {
  if (name.empty() || name.size() >= kNameFieldSize) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '?' || c == '*')
      return false;
  return !host::refuses_name(name.c_str());
}

// The DOS date and time as a time in local time, as the stub sets it.
std::time_t dos_to_time(uint16_t date, uint16_t time) {
  std::tm tm{};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The stub's question; 'Y', 'N' or 'A' (yes to this and every later file).
// One key, without Enter on a terminal; at the end of the input the answer
// is No.
char ask_overwrite(const std::string& path) {
  std::cerr << path << " exists.  Overwrite it? [Y/N]:" << std::flush;
  const bool tty = ::isatty(STDIN_FILENO);
  struct termios saved {};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char answer = 'N';
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (up == 'Y' || up == 'N' || up == 'A') {
      answer = up;
      if (tty) std::cerr << c;
      break;
    }
  }
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::cerr << "\n";
  return answer;
}

class Extraction {
 public:
  Extraction(const ExtractOptions& opt, const ArchiveSource& file, const ArchiveListing& a)
      : opt_(opt), file_(file), a_(a), overwrite_(opt.overwrite) {}

  int run() {
    if (!a_.end_marker)
      std::cerr << "Archive is truncated or damaged; extracting what is sound.\n";
    if (a_.archive_comment && !opt_.quiet) show_comment(*a_.archive_comment);
    size_t next_damage = 0;
    for (const ListedEntry& e : a_.entries) {
      while (next_damage < a_.damage.size() && !a_.damage[next_damage].in_records &&
             a_.damage[next_damage].offset < e.header_offset) {
        fail(0, damage_line(a_.damage[next_damage++]));  // as the stub: no failure by itself
      }
      if (e.comment && !opt_.quiet) show_comment(*e.comment);
      entry(e);
      if (code_ >= kExitDosError) break;
    }
    if (code_ < kExitDosError)
      for (; next_damage < a_.damage.size(); ++next_damage)
        if (!a_.damage[next_damage].in_records) fail(0, damage_line(a_.damage[next_damage]));
    return code_;
  }

 private:
  void fail(int code, const std::string& line) {
    std::cout.flush();
    std::cerr << line << "\n";
    code_ = std::max(code_, code);
  }
  void say(const std::string& line) {
    if (!opt_.quiet) std::cout << line << "\n" << std::flush;
  }
  void show_comment(const std::string& text) {
    for (const std::string& line : comment_lines(text)) std::cout << line << "\n";
  }
  fs::path target(const std::string& name) const {
    return opt_.directory.empty() ? fs::path(name) : fs::path(opt_.directory) / name;
  }

  void entry(const ListedEntry& e) {
    const std::string shown = cp437_name(e.name);
    switch (e.method) {
      case 2: case 3: case 8: case 9: case 10: case 11: break;
      default:
        fail(kExitFailed, "compression type " + std::to_string(e.method) + " not supported.");
        return;
    }
    if (!name_is_safe(e.name)) {
      fail(kExitFailed, "Unsafe file name " + shown + " skipped.");
      return;
    }
    const fs::path path = target(cp437_name(e.name));
    const std::string path_text = display_path(path.string());
    // A link, FIFO or other file of the name is replaced as a name, never
    // followed or written into; a directory is never replaced.
    struct stat st {};
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      fail(kExitFailed, "Could not open " + path_text + " (a directory of the entry's name)");
      return;
    }
    if (exists) {
      if (overwrite_ == Overwrite::kNever) {
        say(path_text + " exists, skipped.");
        return;
      }
      if (overwrite_ == Overwrite::kAsk) {
        std::cout.flush();
        char answer = ask_overwrite(path_text);
        if (answer == 'N') return;
        if (answer == 'A') overwrite_ = Overwrite::kAll;
      }
    }

    std::optional<OutputFile> out;
    try {
      out.emplace(path.string());
    } catch (const Error& err) {
      fail(kExitFailed, err.what());  // as the stub: the entry is not extracted
      return;
    }
    std::string write_error;
    EntryCheck c = check_entry(file_, e, [&](const uint8_t* data, size_t n) {
      if (write_error.empty()) {
        try {
          out->write(data, n);
        } catch (const Error& err) {
          write_error = err.what();
        }
      }
    });
    if (!write_error.empty()) {
      out.reset();
      fail(kExitDosError, write_error);
      return;
    }
    if (!c.ok) {
      out.reset();  // the temporary file goes; an existing file stays as it was
      std::string status = c.status == "CRC mismatch" ? "CRC mismatch, file damaged." : c.status;
      fail(kExitFailed, shown + ": " + status + (exists ? " The existing file is kept." : ""));
      return;
    }
    out->set_mtime(dos_to_time(e.date, e.time));
    try {
      // A file that appeared meanwhile is not replaced unless replacing was agreed.
      if (!out->commit(default_file_mode(), exists, false)) {
        fail(kExitFailed, path_text + " appeared while it was extracted; it is kept.");
        return;
      }
    } catch (const Error& err) {
      fail(kExitFailed, err.what());
      return;
    }
    say(shown + ": ok");
  }

  const ExtractOptions& opt_;
  const ArchiveSource& file_;
  const ArchiveListing& a_;
  Overwrite overwrite_;
  int code_ = 0;
};

}  // namespace

int run_extract(const std::string& path, const ExtractOptions& opt) {
  std::optional<InputFile> input;
  try {
    input.emplace(path);
  } catch (const Error& e) {
    std::cerr << "sfxpack: " << e.what() << "\n";
    return kExitDosError;
  }
  FileSource file(*input);
  ArchiveListing a = read_listing(file);
  if (a.no_archive()) {
    std::cerr << "sfxpack: " << display_path(path)
              << " holds no archive of this format (no entry header found)\n";
    return kExitFailed;
  }
  if (!opt.directory.empty()) {
    std::error_code ec;
    if (!fs::is_directory(opt.directory, ec)) {
      if (fs::create_directories(opt.directory, ec); ec) {
        std::cerr << "sfxpack: cannot create the directory " << display_path(opt.directory)
                  << ": " << ec.message() << "\n";
        return kExitDosError;
      }
      if (!opt.quiet) std::cout << "Created directory " << display_path(opt.directory) << "\n";
    }
  }
  if (!opt.quiet) std::cout << location_line(path, a.location) << "\n";
  return Extraction(opt, file, a).run();
}
