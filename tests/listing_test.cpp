// The names in the list of /L: control bytes never reach the console, a
// name without its NUL is never read past its field, and bytes from 80h are
// the bytes on DOS and UTF-8 of code page 437 on the host and Windows.
#include <gtest/gtest.h>

#include "pack/stub_attach.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char* what;
  std::string name;  // the name field, cut to 13 bytes and NUL-padded
  std::string dos;   // as DOS lists it
  std::string host;  // as the host and Windows list it into a file
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"plain", "PLAIN.TXT", "PLAIN.TXT", "PLAIN.TXT"},
      {"carriage return", "EVIL\rGOOD.TX", "EVIL?GOOD.TX", "EVIL?GOOD.TX"},
      {"backspace", "AB\b\bXY.TXT", "AB??XY.TXT", "AB??XY.TXT"},
      {"bell", "BEL\a.TXT", "BEL?.TXT", "BEL?.TXT"},
      {"escape sequence", "\x1b[2J\x1b]0;X", "?[2J?]0;X", "?[2J?]0;X"},
      {"line feed, tab and 01h", "A\nB\tC\x01.D", "A?B?C?.D", "A?B?C?.D"},
      {"delete", "DEL\x7f.TXT", "DEL?.TXT", "DEL?.TXT"},
      {"13 bytes without a NUL", "ABCDEFGHIJKLM", "?", "?"},
      {"13 bytes of escapes without a NUL", std::string(13, '\x1b'), "?", "?"},
      {"code page 437", "\x90TE.TXT", "\x90TE.TXT", "\xC3\x89TE.TXT"},
      {"code page 437 glyphs of three bytes", "\xE1\xFE\xFF\xB0.\x9B", "\xE1\xFE\xFF\xB0.\x9B",
       "\xC3\x9F\xE2\x96\xA0\xC2\xA0\xE2\x96\x91.\xC2\xA2"},
  };
  return cases;
}

Bytes names_archive() {
  ArchiveBuilder x;
  for (const NameCase& c : name_cases()) x.entry(make_entry(c.name, 2, to_bytes("x")));
  return x.end_marker().bytes();
}

// Each list line: the name, blanks to column 13 (counted in bytes of the
// name field), then the sizes, method, date and time.
std::string expected_list(bool host) {
  std::string out = "Name               Size    Packed Method  Date       Time\r\n";
  for (const NameCase& c : name_cases()) {
    const size_t columns = c.dos.size();
    out += (host ? c.host : c.dos) + std::string(13 - columns, ' ') +
           "         1         1      2  2025-01-01 12:00:00\r\n";
  }
  return out + std::to_string(name_cases().size()) + " entries\r\n";
}

TEST(ListNames, ControlBytesAndMissingTerminatorsShowAsQuestionMarks) {
  enum Platform { kDos, kHost, kWindows };
  for (Platform p : {kDos, kHost, kWindows}) {
    prepare_fake_stub(names_archive());
    fake::dos().host_rules = p == kHost;
    // Windows hands over whole arguments.
    if (p == kWindows) fake::dos().arguments = {"X.EXE", "/L"};
    EXPECT_EQ(run_fake_stub("/L"), 0) << p;
    EXPECT_EQ(fake::dos().console, expected_list(p != kDos)) << p;
  }
}

// The real program with its output in a file: UTF-8, no control byte from
// a name.
TEST(ListNames, TheHostProgramListsIntoAFileAsUtf8) {
  TempDir t;
  const fs::path out = t.path / "OUT.EXE";
  write_file(out, attach(read_file(SFXSTUB_PATH), names_archive(), out.string()));
  fs::permissions(out, fs::perms::owner_all);
  const ProcessResult r = run_process({out.string(), "/L"}, t.path);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, expected_list(true));
}

}  // namespace
