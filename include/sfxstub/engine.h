// The stub's engine for another program on this host: the walk of the entry
// headers with its resynchronisation, the extended records and comments,
// the extraction of each entry and the decode loop, with the stub's own
// messages, question and exit codes. sfxpack's list, test and extract run
// through it, so that they read, show and write exactly what the stub
// does.
//
// The engine writes to standard output and reads keys from standard input
// as the stub does; it keeps global state, so one run goes at a time.
#pragma once

#include <cstdint>

// What to do with a file of an entry's name that already exists.
enum : uint8_t {
  kEngineAsk = 0,            // "NAME exists.  Overwrite it? [Y/N]:"
  kEngineOverwriteAll = 1,   // as /W
  kEngineNeverOverwrite = 2  // as /N
};

// The archive's program to run (its run record), as a run found it: only a
// sound record that is the archive's only one. The texts stay valid until
// the next run.
struct EngineRunRecord {
  bool found = false;
  bool temporary = false;           // extracted into a temporary directory, removed afterwards
  const char* program = nullptr;    // its path (UTF-8)
  const char* arguments = nullptr;  // `argument_count` texts, each NUL-terminated, one after another
  uint16_t argument_count = 0;
};

struct EngineOptions {
  uint32_t archive_offset = 0;  // file offset of the first entry header
  // The file that holds the archive, in DOS form (a backslash is a
  // separator; a drive prefix names nothing on this host).
  const char* path = "";
  // The target directory as typed, without a trailing separator needed;
  // "" is the current directory. Made when missing, as the stub makes it.
  const char* directory = "";
  uint8_t overwrite = kEngineAsk;
  bool quiet = false;  // as /Q
  bool list = false;   // as /L: nothing is written
  bool test = false;   // as /T: expanded and checked, nothing written
  // Where given, filled in with the archive's run record. The engine never
  // runs the program (as the stub's /X).
  EngineRunRecord* run_record = nullptr;
};

// Runs the engine once over the archive; the exit code (0 all well, 1 an
// entry not extracted or damaged, 2 not enough memory, 7 the run could not
// go on). The console output is flushed when it returns.
uint8_t sfx_run_engine(const EngineOptions& options);
