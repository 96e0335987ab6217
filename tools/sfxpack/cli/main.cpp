// sfxpack: builds archives for the stub, attaches them to it, lists and
// tests them.
//
//   sfxpack sfx OUT [options] [--run PROGRAM [--run-arg ARG]... [--temp]] PATH...
//   sfxpack create ARCHIVE [options] [--run PROGRAM [--run-arg ARG]... [--temp]] PATH...
//   sfxpack attach STUB ARCHIVE OUT
//   sfxpack list FILE
//   sfxpack test FILE
//   sfxpack extract FILE [-d DIR] [-o | -n] [-q]
//
// Every error goes to stderr as lines starting "sfxpack: " (one per reason),
// exit code 2; an output file is written under a temporary name in its own
// directory and renamed into place only when it is complete, and a signal
// that ends the process removes every such temporary file first.

#include <CLI/CLI.hpp>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "read/extract.h"
#include "io/file_io.h"
#include "read/listing.h"
#include "pack/pack.h"
#include "pack/stub_attach.h"
#include "pack/stub_locate.h"

#ifndef SFX_VERSION
// Used when the build defines no SFX_VERSION of its own. A build that does must define it as a
// quoted string, because version_text adds it to a std::string.
#define SFX_VERSION "unknown"
#endif

namespace {

// The footer of the program's own help and of the subcommands other than extract, which follows
// the stub's codes and has its own table in kExtractExitCodes. A change in what run, run_list or
// run_test returns has to be carried over here by hand.
const char kExitCodes[] =
    "Exit codes: 0 success; 1 an entry failed its check (test, list --check), a\n"
    "damaged header was met or the archive is cut short (list, test), a run record\n"
    "is refused (list), or the file holds no archive; 2 a usage error, an\n"
    "unreadable input, a refused file or name, not enough memory, or an output that\n"
    "could not be written; 7 a failed read (list, test).";

// The numbers are the method bytes stored in the entry headers, the same ones check_entry takes.
// "Below" in the text points at kMethod11Levels, so a footer has to put that text behind this one,
// as those of sfx and create do.
const char kMethodTable[] =
    "Methods (speed packing on one core; size of a documentation tree and of a\n"
    "program binary, against the files themselves):\n"
    "  method  suits                          speed      size (docs / binary)\n"
    "   2      data that is already packed    disk speed 100% / 100%\n"
    "   3      long runs of one byte          ~100 MB/s   87% /  98%\n"
    "   8      LZW with a run-length stage    ~15 MB/s    69% /  60%\n"
    "   9      LZW                            ~40 MB/s    69% /  60%\n"
    "  10      adaptive LZW                   ~25 MB/s    56% /  53%\n"
    "  11      LZ77 with a code tree          ~23 MB/s    53% /  43%  (the default)\n"
    "  (gzip -6 for comparison: ~22 MB/s, 48% / 42%.) Method 11 is the strongest; its\n"
    "  --level trades speed for size (below), and a large file is packed on several\n"
    "  cores. best tries every method on every file at once and keeps the smallest.\n"
    "  An entry that does not shrink is stored (method 2), whatever the method.";

// Two limits here come from the format's fields. 30,081,023 is 01CAFFFFh, the largest expanded
// size a sound entry header may state. 65,535 is the highest number that fits a comment record's
// 16-bit entry number, where 0 stands for the archive and k for the k-th entry. A change of either
// field's limit has to be repeated in this text.
const char kCreateFooter[] =
    "PATHs are files and directories; a directory is walked recursively in sorted\n"
    "order (FIFOs, devices and sockets are skipped with a note). By default trees\n"
    "are stored: a directory named here is stored under its own base name\n"
    "(/usr/share/doc/git gives git/...), a file under its base name, several side\n"
    "by side (two of one base name are refused). Every file, directory and link\n"
    "gets an item record with its path (UTF-8), mode, time to the nanosecond and\n"
    "a file's CRC-32; empty directories are kept. A symbolic link inside a tree\n"
    "is stored as a link when its target, read from the link's directory, stays\n"
    "inside the tree and passes through no other link of it; otherwise it is\n"
    "skipped with a note. A link named here is followed. A file larger than one\n"
    "entry holds (30,081,023 bytes) is stored in pieces of that size, joined and\n"
    "checked as one file by the readers.\n"
    "The host and Windows stubs and sfxpack extract restore the tree; the DOS stub\n"
    "and older readers skip the items and extract the entries flat, so every\n"
    "entry gets a unique 8.3 name: the upper-case 8.3 form of its base name\n"
    "(at most 8 characters, a dot and at most 3 more; letters, digits and\n"
    "!#$%&'()-@^_`{}~; no device name such as CON) when it fits and no other file\n"
    "has it, else a short name: the base cut to six characters and ~1, ~2, ... in\n"
    "the order of the walk, the extension cut to three (thin-white-stripe.jpg\n"
    "gives THIN-W~1.JPG; two files named README give README~1 and README~2; the\n"
    "pieces of big.iso BIG~1.ISO, BIG~2.ISO, ...).\n"
    "--flat stores entries alone, no item records: links inside a tree are\n"
    "skipped, a file larger than one entry is refused (split it first, e.g.\n"
    "split -b 28M), and names that do not fit 8.3 and names two files would share\n"
    "are refused, all of them listed at once, unless --short-names gives them\n"
    "short names as above.\n"
    "Every file's line on stderr shows its entry name; --names-file F writes\n"
    "ENTRY<TAB>path lines for all of them. Paths in those lines and in messages\n"
    "are escaped: \\\\ for a backslash, \\t, \\n, and \\xHH for other control bytes\n"
    "and bytes that are not valid UTF-8.\n"
    "Every file is opened once while the paths are read, so all unreadable files\n"
    "are listed at once; a walked file that is not the same file (device, inode)\n"
    "when it is packed, or has become a link, is refused (changed while packing).\n"
    "For DOS an archive or self-extractor holds at most 4 GiB (the DOS stub keeps\n"
    "32-bit file positions); for the others it may be of any size. Only the first\n"
    "65,535 entries can have a comment.\n"
    "Entry dates are the file's modification time in local time, or in UTC with\n"
    "--utc (before 1980 counts as 1980-01-01 00:00:00); item times are exact.\n"
    "With SOURCE_DATE_EPOCH set, times later than it become it and UTC is used,\n"
    "so the same files give the same bytes on every machine. Comment line feeds\n"
    "are stored as CR LF, and line ends at the end of a comment are dropped.\n"
    "Progress goes to stderr: on a terminal a live line for files that take a\n"
    "while, otherwise one line per file as it is done; -q for none.";

// What the readers do with a tree, as README, sfxstub(1) and sfxpack(1) say.
const char kTreeFooter[] =
    "Trees: the host and Windows stubs and sfxpack extract make the directories\n"
    "(missing parents too, empty ones kept), put each file at its path (joined\n"
    "from its pieces and checked against its CRC-32; one that fails is not put in\n"
    "place and an existing file stays as it was), then make the links. Modes are\n"
    "mode & 0777 & ~umask (never set-user-ID, set-group-ID or sticky), times go\n"
    "to the nanosecond (100 ns on Windows), directories' modes and times last.\n"
    "Refused, one line each (Item PATH refused: WHY.), exit code 1, the item's\n"
    "data written nowhere, the other items going on:\n"
    "  an absolute path, an empty, . or .. component, or a NUL;\n"
    "  a second item for one path;\n"
    "  a file below a non-directory;\n"
    "  a path through a symbolic link;\n"
    "  a link whose target leaves the target directory or passes another link;\n"
    "  a name taken on the disk by something of another kind;\n"
    "  a damaged, truncated or too long item record, one out of order, a piece\n"
    "  without its file, an item whose entry is missing.\n"
    "An entry whose 8.3 name is not its item's is extracted flat, with a warning.\n"
    "On Windows links are skipped with a note, modes are left to Windows, a\n"
    "reparse point below the target counts as a link, and names Windows cannot\n"
    "hold are refused. The DOS stub skips the items and extracts every entry flat\n"
    "under its 8.3 name, without a warning. list shows each item's kind, mode,\n"
    "size and path; test checks the joined files' CRC-32 too.";

// Stands before kTreeFooter and kExtractExitCodes in the help of extract. The options named in
// brackets pair sfxpack's spelling with the stub's, so a new extract option with a stub
// counterpart belongs here too.
const char kExtractFooter[] =
    "The archive is found through the stub's parameter block in a self-extractor of\n"
    "ours; in any other file, by the first sound entry header that begins a\n"
    "plausible chain of headers, so self-extractors made by other programs of this\n"
    "format open too (list and test find archives the same way). Then the stub's\n"
    "own engine extracts it: the same files, messages and exit codes as running the\n"
    "self-extractor with DIR (-o is /W, -n is /N, -q is /Q). Each entry is\n"
    "expanded into a fresh temporary file in the target directory and renamed to\n"
    "its name only once its CRC matched (a signal that ends the run removes it); an\n"
    "entry that fails leaves an existing file as it was. Names that are not plain\n"
    "file names are skipped; a link, FIFO or other file of an entry's name is\n"
    "replaced as a name, never followed or written into, and a directory is never\n"
    "replaced. Names are turned from code page 437 into UTF-8; flat entries get mode\n"
    "0666 less the umask and the entry's date and time. Without -o or -n an existing\n"
    "file is asked about as the stub asks: NAME exists.  Overwrite it? [Y/N/A]:\n"
    "(Y yes, N no, A yes to all; at the end of the input the answer is No).\n"
    "Failures and warnings go to standard error, as the stub writes them.";

// Kept apart from kExitCodes because the meanings differ: here 7 also covers failed writes, a full
// disk and a directory that cannot be made, while for list and test it means a failed read alone.
const char kExtractExitCodes[] =
    "Exit codes, as the stub's: 0 all well; 1 an entry was not extracted or failed\n"
    "its check (a CRC mismatch, a damaged, unsafe or unsupported entry, an output\n"
    "that could not be created or put in place), or the file holds no archive; 2 a\n"
    "usage error or not enough memory; 7 the run could not go on (the file cannot\n"
    "be opened, a failed read or write, a full disk, a directory that cannot be\n"
    "made).";

// What an installer does, as README, sfxstub(1) and sfxpack(1) say.
const char kRunFooter[] =
    "Installers: --run PROGRAM stores a run record. Once the self-extractor has\n"
    "extracted everything with no failure and no sign of damage, it runs PROGRAM\n"
    "with the --run-arg values, then the arguments it was given behind --, in the\n"
    "extraction root, and ends with the program's exit code (under /L, /T and /X\n"
    "it runs nothing, and sfxpack extract never runs it). PROGRAM must be a packed\n"
    "file, named as the archive holds it: its path in the archive (app/install.sh\n"
    "for install.sh below the argument app; a file named here is stored under its\n"
    "base name), or with --flat its entry name in any case. Refused, nothing\n"
    "written: a directory, a link, a path as given here where the archive knows\n"
    "the file by another name (the line names the one to give), a name not\n"
    "packed, a record over 4,096 bytes (9, the program's path, 2 and the bytes of\n"
    "each argument), --run-arg or --temp without --run. The DOS stub, and any stub\n"
    "reading an archive without items, runs the file's entry (its first, for a\n"
    "file in pieces) under its 8.3 name. --temp: the extraction goes into a new\n"
    "temporary directory, which is removed with everything in it once the program\n"
    "ends, whatever its outcome (/K keeps it); a target directory given to the\n"
    "self-extractor means no temporary directory. The record stands behind the\n"
    "comments and items. list shows it behind the listing: Runs: PROGRAM ARGS, with\n"
    "(in a temporary directory, removed afterwards) under --temp, an argument that\n"
    "is empty or holds a blank or a quote in quotes (\\\" inside). A record readers\n"
    "refuse runs nothing and gets no Runs line: list says Run record refused: WHY.\n"
    "on stderr, as the stub does, and ends with exit code 1.";

// The example step by step: the last dot splits my-self.extract.exe into "my-self.extract" and
// "exe"; the inner dot is dropped, which leaves MY-SELFEXTRACT, and the cut to 8 gives MY-SELFE.
// Shown by sfx and attach, the two commands that call fallback_name_for.
const char kFallbackFooter[] =
    "The stub keeps its own file name for DOS versions below 3: the upper-case 8.3\n"
    "form of OUT's base name, or, when that does not fit, the part before the last\n"
    "dot and the part after it with characters DOS does not allow dropped, cut to 8\n"
    "and 3 characters (my-self.extract.exe gives MY-SELFE.EXE).";

// Part of the help of sfx alone: create needs no stub, and attach takes the stub's path as its
// first argument instead of searching for one.
const char kStubFooter[] =
    "The stub is --stub PATH, or the stub of the --target kind (sfxstub for linux,\n"
    "sfxstub.exe for dos, sfxstub-win.exe for windows) found in $SFXSTUB_DIR, beside\n"
    "sfxpack (for windows then also ../build-win/sfxstub.exe), or in ../lib/sfxstub\n"
    "or ../share/sfxstub next to sfxpack's directory.";

// Declares the options that sfx and create share. The parser keeps references into `opt` and
// writes through them only when app.parse runs, so the caller's PackOptions must outlive the
// parse; run holds both of its objects until it returns. Defaults shown in the help are read from
// `opt` here, so a different default has to be set before this call.
void add_pack_options(CLI::App* cmd, PackOptions& opt) {
  // Parsed by a callback so that an unknown name can list the valid ones. The ValidationError is a
  // CLI::ParseError, so the handler around app.parse prints it and ends with kExitError. An empty
  // value is shown as '' because the message would otherwise name nothing.
  cmd->add_option_function<std::string>(
         "--method",
         [&opt](const std::string& text) {
           const std::optional<PackMethod> method = parse_pack_method(text);
           if (!method)
             throw CLI::ValidationError("--method " + (text.empty() ? "''" : text) +
                                        ": no such method; give " + pack_method_choices());
           // Reached only with a valid name; without --method the callback does not run and the
           // method already in `opt` stays.
           opt.method = *method;
         },
         "Packing method: " + pack_method_choices() + " (see the table below)")
      ->type_name("METHOD")
      ->default_str(pack_method_name(opt.method));
  // A set and not a range, because the levels have a gap: 9 passes and 10 is refused while the
  // command line is parsed.
  cmd->add_option("--level", opt.level,
                  "Method 11's effort: 1 fastest .. 9, and 12 for the smallest output (see the "
                  "levels below)")
      ->check(CLI::IsMember({1, 2, 3, 4, 5, 6, 7, 8, 9, kMethod11HighestLevel}))
      ->capture_default_str();
  // The range is applied to a value the user gives, not to the default, so the initial value of
  // opt.jobs need not lie within 1 to 1024.
  cmd->add_option("-j,--jobs", opt.jobs,
                  "Files packed at once, and cores a large file may share (default: every "
                  "core); the output is the same for any N")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  // The pointer is kept so that --comment-file can be declared to exclude this option.
  auto* comment =
      cmd->add_option("--comment", opt.comment, "Archive comment TEXT")->type_name("TEXT");
  // The exclusion works in both directions: giving the two options together is a parse error,
  // whichever comes first.
  cmd->add_option("--comment-file", opt.comment_file, "Archive comment from file F")
      ->type_name("F")
      ->excludes(comment);
  // Without allow_extra_args(false) a list option goes on taking the words behind its value. In
  // --entry-comment A.TXT=hello docs, the word docs would then become a second comment instead of
  // a PATH.
  cmd->add_option("--entry-comment", opt.entry_comments,
                  "NAME=TEXT: comment of the entry NAME (its entry name in any case, or the "
                  "file name as given); may be repeated")
      ->type_name("NAME=TEXT")
      ->allow_extra_args(false);
  cmd->add_flag("--flat", opt.flat,
                "Entries alone, no item records: the tree is stored flat under 8.3 names, "
                "as old readers see it");
  // Not tied to --flat in the parser, so giving it alone is no usage error.
  cmd->add_flag("--short-names", opt.short_names,
                "With --flat: store files whose names do not fit 8.3, or clash, under short "
                "names (THIN-W~1.JPG); without --flat entry names are always made so");
  cmd->add_option("--names-file", opt.names_file,
                  "Write ENTRY<TAB>path, one line per entry, to F (the path escaped as below)")
      ->type_name("F");
  // The parser does not tie --run-arg and --temp to this option, so pack can be handed either of
  // them without a program.
  cmd->add_option("--run", opt.run,
                  "An installer: after extracting, the self-extractor runs PROGRAM, a packed "
                  "file given by its path in the archive (app/install.sh for install.sh below "
                  "the argument app), or with --flat by its entry name (see Installers below)")
      ->type_name("PROGRAM");
  // Takes exactly one word each time, even one that looks like an option, and keeps the order
  // given: --run-arg -y --run-arg fast docs stores "-y" and "fast" and leaves docs as a PATH.
  cmd->add_option("--run-arg", opt.run_args,
                  "An argument stored for PROGRAM, the next word as it is (-y too); may be "
                  "repeated")
      ->type_name("ARG")
      ->allow_extra_args(false);
  cmd->add_flag("--temp", opt.run_temporary,
                "With --run: extract into a new temporary directory, run PROGRAM there and "
                "remove the directory afterwards");
  cmd->add_flag("-q,--quiet", opt.quiet, "No progress and no notes; errors only");
  cmd->add_flag("--utc", opt.utc, "Entry dates in UTC rather than local time");
  // Positional words are handed out in the order of registration, and this one takes any number of
  // them. OUT or ARCHIVE must therefore be registered before add_pack_options is called: in sfx
  // setup.run a b the first word is then the output, and a and b end up in opt.paths.
  cmd->add_option("PATH", opt.paths, "Files and directories to store, in this order")
      ->required();
}

// Handed to the parser as a function, not as a finished text, so the search for the stubs is made
// only when --version is given.
std::string version_text() {
  std::string text = std::string("sfxpack ") + SFX_VERSION + "\nstubs:";
  for (StubKind k : {StubKind::kLinux, StubKind::kDos, StubKind::kWindows}) {
    auto found = find_stub(k);
    // A stub that is not found is reported in its line and is no error, so --version also works
    // where only some of the stubs are installed.
    text += std::string("\n  ") + stub_kind_name(k) + ": " + (found ? *found : "not found");
  }
  return text;
}

// A DOS program: an MZ image without a PE header behind it. Only the DOS
// stub keeps its file positions in 32 bits.
bool is_dos_program(const Bytes& image) {
  // The four offset bytes read below end at 3Fh, so an image needs at least 40h bytes. The same
  // test keeps image.size() - 4 from wrapping below zero.
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
  // The offset of the PE header, stored low byte first: 80 00 00 00 gives 128. Each byte is
  // widened before its shift so that the top one cannot run into the sign bit of an int.
  const uint32_t pe = static_cast<uint32_t>(image[0x3C]) | (static_cast<uint32_t>(image[0x3D]) << 8) |
                      (static_cast<uint32_t>(image[0x3E]) << 16) | (static_cast<uint32_t>(image[0x3F]) << 24);
  // The bound is a subtraction on the image's side because pe + 4 could wrap in 32 bits: FFFFFFFEh
  // + 4 is 2 and would pass. In a 64-byte image the last offset that may be read is 60. An offset
  // beyond the bound counts as no PE header, so such an image is taken for a DOS program.
  return !(pe <= image.size() - 4 && image[pe] == 'P' && image[pe + 1] == 'E' && image[pe + 2] == 0 &&
           image[pe + 3] == 0);
}

// An error's lines, each as "sfxpack: LINE".
void report(const std::string& what) {
  // Pushes out what was already listed on standard output, so that the error lines come behind it
  // when both streams go to the same place.
  std::cout.flush();
  size_t start = 0;
  for (;;) {
    size_t end = what.find('\n', start);
    // For the last line `end` is npos; the length is then larger than what is left, and substr
    // cuts it to the rest of the text. "a\nb" gives two prefixed lines, and an empty text still
    // gives one.
    std::cerr << "sfxpack: " << what.substr(start, end - start) << "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Declares the whole command line, parses it, then carries out the one subcommand that was given.
// The parser writes into the locals declared beside each subcommand, so they have to stay in scope
// until the parse is over. Usage errors are printed and returned here; later failures leave as
// exceptions for main to report, and the result is the process's exit code.
int run(int argc, char** argv) {
  CLI::App app{"sfxpack: builds, attaches, lists and tests archives for the sfxstub "
               "self-extractor."};
  app.footer(kExitCodes);
  // Exactly one subcommand is required. The chain of branches after the parse relies on this: an
  // App converts to true when it was parsed, so one branch is taken.
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text, "Show the version and the stubs found, and exit");

  PackOptions sfx_opt;
  // sfx_target must have its value before the option is declared, because capture_default_str
  // copies it into the help at that moment.
  std::string sfx_out, sfx_stub, sfx_target = "linux";
  auto* sfx = app.add_subcommand("sfx", "Pack files and directories into a self-extractor");
  sfx->add_option("OUT", sfx_out, "The self-extractor to write (mode 0755)")->required();
  sfx->add_option("--stub", sfx_stub, "The stub to use (default: found as below)")
      ->type_name("PATH");
  // The check matters to the branch that picks the StubKind: it compares with dos and windows only
  // and takes anything else as linux.
  sfx->add_option("--target", sfx_target, "The kind of stub: linux, dos or windows")
      ->type_name("KIND")
      ->check(CLI::IsMember({"linux", "dos", "windows"}))
      ->capture_default_str();
  add_pack_options(sfx, sfx_opt);
  // The pieces refer to each other as "below" and "above", so their order matters. The first is
  // turned into a std::string because two character arrays cannot be added.
  sfx->footer(std::string(kMethodTable) + "\n\n" + kMethod11Levels + "\n" + kCreateFooter + "\n\n" + kTreeFooter +
              "\n\n" + kRunFooter + "\n\n" + kStubFooter +
              "\n\n" + kFallbackFooter + "\n\n" + kExitCodes);

  PackOptions create_opt;
  std::string archive_path;
  auto* create = app.add_subcommand("create", "Pack files and directories into a bare archive");
  create->add_option("ARCHIVE", archive_path, "Archive to write")->required();
  add_pack_options(create, create_opt);
  // The footer of sfx without the texts on finding a stub and on the stub's own name, since a bare
  // archive has neither.
  create->footer(std::string(kMethodTable) + "\n\n" + kMethod11Levels + "\n" + kCreateFooter + "\n\n" + kTreeFooter +
                 "\n\n" + kRunFooter + "\n\n" + kExitCodes);

  std::string stub_path, attach_archive, out_path;
  auto* attach_cmd = app.add_subcommand("attach", "Attach an archive to a copy of the stub");
  attach_cmd->add_option("STUB", stub_path, "The stub (sfxstub) with nothing attached")
      ->required();
  attach_cmd->add_option("ARCHIVE", attach_archive, "The archive to attach")->required();
  attach_cmd->add_option("OUT", out_path, "The self-extractor to write (mode 0755)")->required();
  attach_cmd->footer(std::string(kFallbackFooter) + "\n\n" + kExitCodes);

  std::string list_path;
  bool list_check = false;
  auto* list = app.add_subcommand(
      "list", "List an archive or a self-extractor as the stub's /L lists it, and an installer's program");
  list->add_option("FILE", list_path, "Archive or self-extractor")->required();
  list->add_flag("--check", list_check, "Also expand every entry and check its CRC; the failures, each named");
  list->footer(kExitCodes);

  std::string test_path;
  auto* test = app.add_subcommand("test", "Expand every entry and check its CRC, as the stub's /T");
  test->add_option("FILE", test_path, "Archive or self-extractor")->required();
  test->footer(
      "The stub's own lines: Testing NAME with the progress bar, then OK or what\n"
      "failed. The CRC decides; the expanded size in a header only drives the bar.\n"
      "Exit code 1 when an entry fails, a damaged header was met or the archive is\n"
      "cut short.\n\n" +
      std::string(kExitCodes));

  ExtractOptions extract_opt;
  std::string extract_path;
  // Two flags that are folded into one Overwrite value after the parse. They exclude each other,
  // so at most one is set, and with neither the user is asked about each existing file.
  bool extract_all = false, extract_never = false;
  auto* extract = app.add_subcommand(
      "extract", "Extract a bare archive or any self-extractor of this format without running it");
  extract->add_option("FILE", extract_path, "Archive or self-extractor")->required();
  extract->add_option("-d,--directory", extract_opt.directory,
                      "Extract into DIR (created when missing; default: the current directory)")
      ->type_name("DIR");
  auto* all = extract->add_flag("-o,--overwrite", extract_all, "Replace existing files without asking");
  extract->add_flag("-n,--no-overwrite", extract_never, "Never replace an existing file")
      ->excludes(all);
  extract->add_flag("-q,--quiet", extract_opt.quiet, "Only failures and questions");
  extract->footer(std::string(kExtractFooter) + "\n\n" + kTreeFooter + "\n\n" + kExtractExitCodes);

  // Catches a mistyped command before the parser does, so that the message can name the commands
  // there are: sfxpack pak x stops here, while sfxpack --help has a leading dash and goes on to
  // the parser.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    // The filter that accepts everything is needed: get_subcommands without one returns the
    // subcommands already parsed, and before app.parse there are none.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
      known = known || sub->check_name(argv[1]);
    if (!known) {
      std::cerr << "sfxpack: unknown command '" << argv[1]
                << "' (sfx, create, attach, list, test, extract; see --help)\n";
      return kExitError;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive as exceptions, with exit code 0; app.exit prints their text
    // and returns that code. Other codes are usage errors and get the program's own prefix and
    // exit code.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "sfxpack: " << e.what() << " (see --help)\n";
    return kExitError;
  }

  // Errors from here on are reported by main, one line each.
  if (*sfx) {
    StubKind kind = sfx_target == "dos"       ? StubKind::kDos
                    : sfx_target == "windows" ? StubKind::kWindows
                                              : StubKind::kLinux;
    std::string stub = locate_stub(kind, sfx_stub);
    fallback_name_for(sfx_out);  // checked before the files are packed
    // Has to be set before pack runs. For the other targets max_output keeps its initial value,
    // since only the DOS stub is bound to 32-bit file positions.
    if (kind == StubKind::kDos) sfx_opt.max_output = kMaxArchiveFile;
    pack(sfx_opt, sfx_out, stub);
  } else if (*create) {
    pack(create_opt, archive_path, "");
  } else if (*attach_cmd) {
    // Comes before either input is read and before OUT is opened, because the archive is still
    // being read while OUT is written.
    refuse_same_file(out_path, {{stub_path, "the stub"}, {attach_archive, "the archive"}});
    // The stub is held in memory as a whole, since it is inspected and then prepared under OUT's
    // name; the archive may be far larger and is copied in pieces.
    Bytes stub = read_stub(stub_path);
    // Called for its check alone, the result is not used. It stands before the output is opened,
    // as do opening the archive and the size test, so a failure in any of them leaves no output
    // begun.
    fallback_name_for(out_path);
    InputFile archive(attach_archive);
    // The limit holds for stub and archive together, since the stub's file positions count from
    // the start of the self-extractor. With a DOS stub of 40,000 bytes the archive may have
    // 4,294,927,295 bytes, and one more is refused. The kind is read from the image itself because
    // attach has no --target.
    if (is_dos_program(stub) && stub.size() + archive.size() > kMaxArchiveFile)
      throw Error("the self-extractor would be " + std::to_string(stub.size() + archive.size()) +
                  " bytes, past the DOS stub's limit of 4,294,967,295 bytes (4 GiB: its "
                  "offsets and sizes are 32 bits)");
    OutputFile out(out_path);
    // The stub goes first and the archive follows directly behind it.
    out.write(prepare_stub(stub, out_path));
    Bytes chunk(1 << 20);
    // The position moves on by what read_at returned, not by the size of the chunk, so a short
    // read leaves no gap. An archive of 2,621,440 bytes goes over as two pieces of 1,048,576 and
    // one of 524,288.
    for (uint64_t at = 0; at < archive.size();) {
      size_t n = archive.read_at(at, chunk.data(), chunk.size());
      if (n == 0) break;
      out.write(chunk.data(), n);
      at += n;
    }
    // Must stay the last step: OUT gets its name here, and an exception before this line means
    // that no incomplete self-extractor appears under it.
    out.commit(0755);
  } else if (*list) {
    // list, test and extract return their own exit codes, which can be nonzero without an
    // exception, so the value is passed on unchanged.
    return run_list(list_path, list_check);
  } else if (*test) {
    return run_test(test_path);
  } else if (*extract) {
    extract_opt.overwrite = extract_all     ? Overwrite::kAll
                            : extract_never ? Overwrite::kNever
                                            : Overwrite::kAsk;
    return run_extract(extract_path, extract_opt);
  }
  // Reached by sfx, create and attach, which signal failure by throwing; coming this far means
  // success.
  return kExitOk;
}

}  // namespace

// The last stop for errors: whatever run throws as a std::exception becomes prefixed lines on
// standard error and kExitError. bad_alloc is derived from std::exception, so its handler has to
// come first, or the library's own wording would be printed for it.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    report("out of memory");
    return kExitError;
  } catch (const std::exception& e) {
    // A message may hold several reasons separated by line feeds; report gives each its own
    // prefixed line.
    report(e.what());
    return kExitError;
  }
}
