// Packing files into an archive, bare or behind a stub: `sfxpack create` and
// `sfxpack sfx`.
//
// By default a pack stores trees: every file, directory and symbolic link
// gets an item record (docs/FORMAT.md, section 3.3) with its path, mode and
// time, a file larger than one entry holds is split into pieces, and the
// entries get unique 8.3 names for readers that extract flat. `flat` writes
// entries alone, as readers without items see them.
//
// The inputs are scanned and named first, and every reason that stops the
// pack (a missing file, a name that does not fit (flat), two files of one
// name, a file too large for an entry (flat), a --run program that is not
// a packed file, an output that is one of the inputs) is reported at once,
// before anything is read. The output is then written
// entry by entry to a temporary file beside it and renamed into place when
// it is complete.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "method.h"
#include "pack/encode/encoders.h"
#include "stub_locate.h"

struct PackOptions {
  PackMethod method = PackMethod::kLz77;
  int level = kMethod11DefaultLevel;  // method 11's
  int jobs = 0;                       // files packed at once (and cores shared); 0: every core
  std::optional<std::string> comment;
  std::string comment_file;
  std::vector<std::string> entry_comments;
  std::vector<std::string> paths;
  bool short_names = false;
  std::string names_file;
  bool quiet = false;
  bool utc = false;
  bool flat = false;  // entries only: no item records, 8.3 names required or short_names
  uint64_t max_output = UINT64_MAX;  // kMaxArchiveFile for a DOS self-extractor
  // An installer (pack/installer.h): the packed file to run after the
  // extraction, its stored arguments, and whether it runs in a temporary
  // directory that is removed afterwards.
  std::optional<std::string> run;
  std::vector<std::string> run_args;
  bool run_temporary = false;
};

// The largest file the DOS stub reads: it keeps offsets and sizes in 32 bits.
constexpr uint64_t kMaxArchiveFile = 0xFFFFFFFFu;

// For tests: the size of a file's pieces (0 restores kMaxExpandedSize, the
// largest entry).
void set_piece_size_for_tests(uint32_t size);

// Packs `opt.paths` into `out_path`, behind the stub at `stub_path` when it
// is not empty. Throws Error; the text may hold several lines, one per
// reason.
void pack(const PackOptions& opt, const std::string& out_path, const std::string& stub_path);

// The stub at `path`, checked: one parameter block, nothing attached yet.
Bytes read_stub(const std::string& path);

// Refuses, before anything is written, an output that is the same file as
// one of `inputs` (described by `what`, e.g. "the stub"): the same path, or
// the same device and inode when both exist. `out_what` names the output in
// the message ("the output", "the names file").
void refuse_same_file(const std::string& out_path,
                      const std::vector<std::pair<std::string, std::string>>& inputs,
                      const std::string& out_what = "the output");

// For tests: called with a file's path just before the pack opens it to
// read it (on the thread that packs it); nullptr for none.
using BeforeOpenHook = void (*)(const std::string& path);
void set_before_open_hook(BeforeOpenHook hook);
