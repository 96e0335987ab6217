/*
 * Picks the file a stub is read from by building a list of paths and taking the first that is a
 * regular file. stub_candidates makes the list from the environment and the running program's own
 * directory, and its order is the priority. locate_stub puts an explicit path ahead of the list
 * and, when the search fails, builds the list again to word the error.
 */
#include "stub_locate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "io/file_io.h"

namespace fs = std::filesystem;

const char* stub_kind_name(StubKind kind) {
  switch (kind) {
    case StubKind::kDos: return "dos";
    case StubKind::kWindows: return "windows";
    default: return "linux";
  }
}

const char* stub_file_name(StubKind kind) {
  switch (kind) {
    case StubKind::kDos: return "sfxstub.exe";
    case StubKind::kWindows: return "sfxstub-win.exe";
    default: return "sfxstub";
  }
}

std::vector<std::string> stub_candidates(StubKind kind) {
  const std::string file = stub_file_name(kind);
  std::vector<std::string> out;
  if (const char* dir = std::getenv("SFXSTUB_DIR"); dir != nullptr && *dir != '\0')
    out.push_back((fs::path(dir) / file).string());
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Without the link the program's directory is unknown, and only SFXSTUB_DIR can supply a
  // candidate.
  if (!ec) {
    fs::path here = self.parent_path();
    out.push_back((here / file).string());
    // The Windows stub's cross build has a tree of its own beside this one.
    if (kind == StubKind::kWindows)
      out.push_back((here.parent_path() / "build-win" / "sfxstub.exe").string());
    out.push_back((here.parent_path() / "lib" / "sfxstub" / file).string());
    out.push_back((here.parent_path() / "share" / "sfxstub" / file).string());
  }
  return out;
}

std::optional<std::string> find_stub(StubKind kind) {
  for (const std::string& p : stub_candidates(kind)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}

std::string locate_stub(StubKind kind, const std::string& explicit_path) {
  // Taken as given, with no check that the file exists.
  if (!explicit_path.empty()) return explicit_path;
  if (auto found = find_stub(kind)) return *found;
  const char* env = std::getenv("SFXSTUB_DIR");
  // An unset or empty variable adds no candidate, so the message mentions it here; otherwise the
  // text starts empty and the first path gets no comma.
  std::string tried = env == nullptr || *env == '\0' ? "SFXSTUB_DIR (not set)" : "";
  for (const std::string& p : stub_candidates(kind)) tried += (tried.empty() ? "" : ", ") + p;
  throw Error(std::string("no ") + stub_kind_name(kind) + " stub (" + stub_file_name(kind) +
              ") found; tried " + tried + "; name one with --stub PATH");
}
