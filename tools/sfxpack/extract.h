// `sfxpack extract`: expands a bare archive or any self-extractor of this
// format without running it, found as list and test find it.
//
// Extraction is safe against what the archive holds, as the stub's own: an
// entry name that is not a plain file name is skipped; every entry is
// expanded into a fresh, exclusively created temporary file in the target
// directory (never through a link), and only once its CRC matched is that
// file renamed to the entry's name, so a file that fails keeps an existing
// one as it was. A link, FIFO or other file of the entry's name is replaced
// as a name, never followed or written into; a directory is never replaced.
// New files get mode 0666 less the umask and the entry's date and time;
// names are turned from code page 437 into UTF-8.
#pragma once

#include <string>

enum class Overwrite { kAsk, kAll, kNever };

struct ExtractOptions {
  std::string directory;  // empty: the current directory; created when missing
  Overwrite overwrite = Overwrite::kAsk;
  bool quiet = false;     // only failures and questions
};

// The exit code, as the stub's: 0 all well; 1 an entry was not extracted
// or failed its check (a CRC mismatch, a damaged, unsafe or unsupported
// entry, an output that could not be created or put in place), or the file
// holds no archive; 7 the run could not go on (the file cannot be opened, a
// failed read or write, a full disk, a directory that cannot be made).
int run_extract(const std::string& path, const ExtractOptions& opt);
