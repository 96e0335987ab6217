/*
 * Turns the paths a user names into a list of regular files, expanding directories recursively.
 * scan_inputs sorts each path by its type and hands directories to walk and files to add_file,
 * which all fill the same InputScan. What could not be read goes to problems, what was passed over
 * inside a directory goes to notes, and neither stops the scan.
 */
#include "inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link (not followed)";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// A file that cannot be opened (no permission, gone) is a problem of its
// own; the scan goes on, so that every such file is named.
void add_file(const std::string& path, const struct stat& st, bool named, InputScan& out) {
  SourceFile f;
  f.path = path;
  f.size = static_cast<uint64_t>(st.st_size);
  f.mtime = st.st_mtime;
  // Device and inode are kept, so that a later open can tell whether the path still leads to the
  // file seen here.
  f.id.dev = st.st_dev;
  f.id.ino = st.st_ino;
  f.named = named;
  try {
    // Opened only to see that it can be; the descriptor closes at the end of the try block. A link
    // is followed only for a path the user named.
    InputFile probe(f.path, f.id, f.named);
  } catch (const Error& e) {
    out.problems.push_back(e.what());
    return;
  }
  out.files.push_back(std::move(f));
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void walk(const std::string& dir, InputScan& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    out.problems.push_back("cannot read the directory " + display_path(dir) + ": " + errno_text());
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Following these two would make the walk loop or climb out of the tree; other names with a
    // leading dot are kept.
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the result the same for the same tree. The
  // directory is already closed, so recursion holds no descriptor per level.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = join(dir, name);
    struct stat st {};
    // lstat, unlike the stat in scan_inputs, reports a link as a link, so links inside a directory
    // are noted and not followed, and cannot lead the walk in circles.
    if (::lstat(path.c_str(), &st) != 0) {
      out.problems.push_back("cannot read " + display_path(path) + ": " + errno_text());
    } else if (S_ISDIR(st.st_mode)) {
      walk(path, out);
    } else if (S_ISREG(st.st_mode)) {
      add_file(path, st, false, out);
    } else {
      out.notes.push_back("skipped " + display_path(path) + ": " + kind_of(st.st_mode));
    }
  }
}

}  // namespace

std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left are a multiple of three: 1234567 gets one
    // at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

InputScan scan_inputs(const std::vector<std::string>& paths) {
  InputScan out;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT)
        out.problems.push_back(display_path(path) + ": no such file");
      else
        out.problems.push_back("cannot open " + display_path(path) + ": " + errno_text());
    } else if (S_ISDIR(st.st_mode)) {
      walk(path, out);
    } else if (S_ISREG(st.st_mode)) {
      add_file(path, st, true, out);
    } else {
      out.problems.push_back(display_path(path) + " is " + kind_of(st.st_mode) +
                             ", not a regular file or a directory");
    }
  }
  return out;
}
