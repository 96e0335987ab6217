// `sfxpack extract`: expands a bare archive or any self-extractor of this
// format without running it, found as list and test find it.
//
// Extraction is safe against what the archive holds: an entry name that is
// not a plain file name is skipped; every entry is expanded into a fresh,
// exclusively created temporary file in the target directory, and only once
// its CRC matched is that file renamed to the entry's name (a file that
// fails keeps an existing one as it was). Nothing is written through an
// existing name: a link, FIFO or directory of the entry's name is left alone
// and the entry skipped. New files get mode 0666 less the umask and the
// entry's date and time; names are turned from code page 437 into UTF-8.
#pragma once

#include <string>

enum class Overwrite { kAsk, kAll, kNever };

struct ExtractOptions {
  std::string directory;  // empty: the current directory; created when missing
  Overwrite overwrite = Overwrite::kAsk;
  bool quiet = false;     // only failures and questions
};

// The exit code, as the stub's: 0 all well; 1 an entry failed its check,
// was unsafe or could not be put in place, or the file holds no archive;
// 7 a file could not be read, written or created (the run stops there).
int run_extract(const std::string& path, const ExtractOptions& opt);
