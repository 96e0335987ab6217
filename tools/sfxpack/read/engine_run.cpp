// list, test and extract: sfxpack finds the archive in the file, then hands
// the file, the offset and the run's options to the stub's engine, which
// does the rest as the stub does it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include "archive_locate.h"
#include "extract.h"
#include "io/file_io.h"
#include "pack/inputs.h"
#include "listing.h"
#include "run_line.h"
#include "sfxstub/engine.h"

namespace {

// The file opened a second time for the engine, which opens it by name:
// /proc/self/fd/N names this very file whatever its own name holds
// (backslashes, a colon, any length), and nothing can swap it meanwhile.
class EngineFile {
 public:
  explicit EngineFile(const InputFile& input) {
    fd_ = ::open(input.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_dev != input.id().dev ||
        st.st_ino != input.id().ino)
      throw Error(display_path(input.path()) + " changed while it was read");
    name_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~EngineFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  EngineFile(const EngineFile&) = delete;
  EngineFile& operator=(const EngineFile&) = delete;
  const char* name() const { return name_.c_str(); }

 private:
  int fd_ = -1;
  std::string name_;
};

// Where the archive lies, or one line and nothing when there is none.
std::optional<ArchiveLocation> find_archive(const InputFile& input) {
  const ArchiveLocation loc = locate_archive(FileSource(input));
  if (loc.found) return loc;
  std::cout.flush();
  std::cerr << "sfxpack: " << display_path(input.path()) << " holds no archive of this format ("
            << (loc.unattached_stub ? "a stub with nothing attached" : "no entry header found")
            << ")\n";
  return std::nullopt;
}

std::string location_line(const std::string& path, const ArchiveLocation& loc) {
  const std::string p = display_path(path);
  if (loc.self_extractor) return p + ": self-extractor, archive at offset " + std::to_string(loc.offset);
  if (loc.offset > 0)
    return p + ": archive at offset " + std::to_string(loc.offset) + ", behind " +
           std::to_string(loc.offset) + " bytes that are not part of it";
  return p + ": archive";
}

int run_engine(const InputFile& input, const ArchiveLocation& loc, EngineOptions options) {
  EngineFile file(input);
  options.archive_offset = static_cast<uint32_t>(loc.offset);
  options.path = file.name();
  std::cout.flush();
  return sfx_run_engine(options);
}

}  // namespace

int run_list(const std::string& path, bool check) {
  InputFile input(path);
  const auto loc = find_archive(input);
  if (!loc) return kExitCheckFailed;
  std::cout << location_line(path, *loc) << "\n";
  EngineOptions options;
  options.list = true;
  EngineRunRecord run;
  options.run_record = &run;
  int code = run_engine(input, *loc, options);
  if (run.found) std::cout << run_line(run) << "\n";
  options.run_record = nullptr;
  if (check) {  // then the failures alone, each naming its entry
    options.list = false;
    options.test = true;
    options.quiet = true;
    code = std::max(code, run_engine(input, *loc, options));
  }
  return code;
}

int run_test(const std::string& path) {
  InputFile input(path);
  const auto loc = find_archive(input);
  if (!loc) return kExitCheckFailed;
  EngineOptions options;
  options.test = true;
  return run_engine(input, *loc, options);
}

int run_extract(const std::string& path, const ExtractOptions& opt) {
  std::optional<InputFile> input;
  try {
    input.emplace(path);
  } catch (const Error& e) {
    std::cerr << "sfxpack: " << e.what() << "\n";
    return kExitDosError;  // as the stub that cannot open its own file
  }
  const auto loc = find_archive(*input);
  if (!loc) return kExitCheckFailed;
  EngineOptions options;
  options.directory = opt.directory.c_str();
  options.overwrite = opt.overwrite == Overwrite::kAll     ? kEngineOverwriteAll
                      : opt.overwrite == Overwrite::kNever ? kEngineNeverOverwrite
                                                           : kEngineAsk;
  options.quiet = opt.quiet;
  return run_engine(*input, *loc, options);
}
