#include "inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link (not followed)";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

void stamp(const struct stat& st, uint32_t* mode, int64_t* seconds, uint32_t* nanoseconds) {
  *mode = static_cast<uint32_t>(st.st_mode) & 07777;
  *seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  *nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
}

TreeNode node_of(const std::string& path, const std::string& item_path, const struct stat& st) {
  TreeNode n;
  n.path = path;
  n.item_path = item_path;
  stamp(st, &n.mode, &n.mtime_seconds, &n.mtime_nanoseconds);
  return n;
}

// Where a walk puts what it finds, and whether it keeps a tree.
struct Walk {
  InputScan& out;
  bool tree;
};

std::string item_join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

void add_file(const std::string& path, const std::string& item_path, const struct stat& st,
              bool named, InputScan& out) {
  SourceFile f;
  f.path = path;
  f.item_path = item_path;
  stamp(st, &f.mode, &f.mtime_seconds, &f.mtime_nanoseconds);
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
void walk(int fd, const std::string& dir, const std::string& item_dir, const struct stat& dir_st,
          const Walk& w) {
  InputScan& out = w.out;
  if (w.tree) out.directories.push_back(node_of(dir, item_dir, dir_st));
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
        walk(sub, path, item_join(item_dir, name), st, w);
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
          add_file(path, item_join(item_dir, name), st, false, out);
        else
          out.problems.push_back(changed_while_packing(path));
      }
    } else if (w.tree && S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      for (;;) {
        const ssize_t n = ::readlinkat(fd, name.c_str(), target.data(), target.size());
        if (n < 0) {
          out.problems.push_back(errno == EINVAL || errno == ENOENT
                                     ? changed_while_packing(path)
                                     : "cannot read the link " + display_path(path) + ": " +
                                           errno_text());
          break;
        }
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          TreeNode link = node_of(path, item_join(item_dir, name), st);
          link.target = std::move(target);
          out.links.push_back(std::move(link));
          break;
        }
        target.resize(target.size() * 2);  // the link grew since it was looked at
      }
    } else {
      out.notes.push_back("skipped " + display_path(path) + ": " + kind_of(st.st_mode));
    }
  }
  ::close(fd);
}

// The name a path named on the command line is stored under in a tree: its
// last component, or for "." and ".." the real directory's name; empty when
// it has none (the root directory).
std::string base_name_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base == "." || base == "..") {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string r = real;
    std::free(real);
    const size_t s = r.rfind('/');
    base = s == std::string::npos ? r : r.substr(s + 1);
  }
  return base == "/" ? std::string() : base;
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

InputScan scan_inputs(const std::vector<std::string>& paths, bool tree) {
  InputScan out;
  const Walk w{out, tree};
  for (const std::string& path : paths) {
    std::string item_path;
    if (tree) {
      item_path = base_name_of(path);
      if (item_path.empty()) {
        out.problems.push_back(display_path(path) +
                               " has no name to be stored under; name what it holds instead");
        continue;
      }
    }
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
        walk(fd, path, item_path, st, w);
      } else {
        ::close(fd);
        out.problems.push_back(changed_while_packing(path));
      }
    } else if (S_ISREG(st.st_mode)) {
      try {
        InputFile probe(path, FileId{st.st_dev, st.st_ino}, true);
        add_file(path, item_path, st, true, out);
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
