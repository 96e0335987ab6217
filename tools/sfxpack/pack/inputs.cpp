#include "inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void add_file(const std::string& path, const struct stat& st, bool named, InputScan& out) {
  SourceFile f;
  f.path = path;
  f.size = static_cast<uint64_t>(st.st_size);
  f.mtime = st.st_mtime;
  f.id.dev = st.st_dev;
  f.id.ino = st.st_ino;
  f.named = named;
  out.files.push_back(std::move(f));
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool same_file(int fd, const struct stat& st) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// The directory `fd` (owned) found at `dir`. Everything below it is reached
// from its handle, one name at a time and never through a link, and every
// file is opened once, so that all files that cannot be read are named (the
// scan goes on past each).
void walk(int fd, const std::string& dir, InputScan& out) {
  std::vector<std::string> names;
  {
    const int list_fd = ::dup(fd);
    DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (d == nullptr) {
      out.problems.push_back("cannot read the directory " + display_path(dir) + ": " +
                             errno_text());
      if (list_fd >= 0) ::close(list_fd);
      ::close(fd);
      return;
    }
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    const int read_error = errno;
    ::closedir(d);
    if (read_error != 0) {
      errno = read_error;
      out.problems.push_back("cannot read the directory " + display_path(dir) + ": " +
                             errno_text());
      ::close(fd);
      return;
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = join(dir, name);
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.problems.push_back("cannot read " + display_path(path) + ": " + errno_text());
    } else if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 && errno == ELOOP) {
        out.problems.push_back(changed_while_packing(path));
      } else if (sub < 0) {
        out.problems.push_back("cannot read the directory " + display_path(path) + ": " +
                               errno_text());
      } else if (!same_file(sub, st)) {
        ::close(sub);
        out.problems.push_back(changed_while_packing(path));
      } else {
        walk(sub, path, out);
      }
    } else if (S_ISREG(st.st_mode)) {
      const int file = ::openat(fd, name.c_str(),
                                O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (file < 0 && (errno == ELOOP || errno == ENOENT)) {
        out.problems.push_back(changed_while_packing(path));
      } else if (file < 0) {
        out.problems.push_back("cannot open " + display_path(path) + ": " + errno_text());
      } else {
        const bool same = same_file(file, st);
        ::close(file);
        if (same)
          add_file(path, st, false, out);
        else
          out.problems.push_back(changed_while_packing(path));
      }
    } else {
      out.notes.push_back("skipped " + display_path(path) + ": " + kind_of(st.st_mode));
    }
  }
  ::close(fd);
}

}  // namespace

std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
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
      // A directory named here may be a link; below it, nothing is followed.
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        out.problems.push_back("cannot read the directory " + display_path(path) + ": " +
                               errno_text());
      } else if (same_file(fd, st)) {
        walk(fd, path, out);
      } else {
        ::close(fd);
        out.problems.push_back(changed_while_packing(path));
      }
    } else if (S_ISREG(st.st_mode)) {
      try {
        InputFile probe(path, FileId{st.st_dev, st.st_ino}, true);
        add_file(path, st, true, out);
      } catch (const Error& e) {
        out.problems.push_back(e.what());
      }
    } else {
      out.problems.push_back(display_path(path) + " is " + kind_of(st.st_mode) +
                             ", not a regular file or a directory");
    }
  }
  return out;
}
