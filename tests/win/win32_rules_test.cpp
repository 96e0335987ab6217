// The rules of the Windows services that need no Windows: the command line,
// code page 437, paths, names, error codes and dates (src/platform/win32/).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/host/host_paths.h"
#include "format/entry_name.h"
#include "platform/win32/win32_rules.h"

namespace {

using std::u16string;

u16string after_program_name(const char16_t* line) { return win32::skip_program_name(line); }

TEST(Win32CommandLine, TailFollowsTheProgramNameByTheWindowsRule) {
  struct Case {
    const char16_t* line;
    const char16_t* tail;
  };
  const Case cases[] = {
      {u"\"Z:\\tmp\\a b\\OUT.EXE\" /W \"a b\" c\\\"d", u" /W \"a b\" c\\\"d"},
      {u"\"Z:\\OUT.EXE\"/W", u"/W"},  // the quote ends the name
      {u"OUT.EXE /W x", u" /W x"},
      {u"OUT.EXE\tx", u"\tx"},
      {u"C:\\a\"b\\OUT.EXE x", u" x"},  // a quote inside an unquoted name
      {u"\"unterminated x", u""},
      {u"OUT.EXE", u""},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(after_program_name(c.line), c.tail);
}

// One Arguments record is large (a command line may hold 32767
// characters): the tests share one.
win32::Arguments& args_of(const char16_t* line) {
  static win32::Arguments* args = new win32::Arguments;
  win32::read_arguments(line, *args);
  return *args;
}

std::vector<std::string> arguments(const char16_t* line) {
  const win32::Arguments& a = args_of(line);
  std::vector<std::string> out;
  for (uint16_t i = 0; i < a.count; ++i) out.push_back(a.bytes_of(i));
  return out;
}

// The C runtime's reading of a command line: quotes group, backslashes
// count only before a quote, every argument whole whatever its length.
TEST(Win32CommandLine, ArgumentsAreReadWholeByTheRuntimesRule) {
  struct Case {
    const char16_t* line;
    std::vector<std::string> args;
  };
  const std::string long_word(20000, 'w');
  const std::u16string long_line = u"X.EXE /W " + std::u16string(20000, u'w') + u" \"C:\\my dir\"";
  const Case cases[] = {
      {u"\"Z:\\tmp\\a b\\OUT.EXE\" /W \"my dir\" x", {"Z:\\tmp\\a b\\OUT.EXE", "/W", "my dir", "x"}},
      {u"OUT.EXE   a\tb  ", {"OUT.EXE", "a", "b"}},
      {u"OUT.EXE C:\\dir\\ \"C:\\a b\\\\\"", {"OUT.EXE", "C:\\dir\\", "C:\\a b\\"}},
      {u"OUT.EXE a\\\"b \"c\"\"d\" e\"f g\"", {"OUT.EXE", "a\"b", "c\"d", "ef g"}},
      {u"OUT.EXE \"\"", {"OUT.EXE", ""}},
      {u"OUT.EXE \\\\server\\share\\dir", {"OUT.EXE", "\\\\server\\share\\dir"}},
      {u"OUT.EXE \u00e9\u65e5\U0001F600x", {"OUT.EXE", "\x82??x"}},
      {u"OUT.EXE", {"OUT.EXE"}},
      {long_line.c_str(), {"X.EXE", "/W", long_word, "C:\\my dir"}},
  };
  for (const Case& c : cases) EXPECT_EQ(arguments(c.line), c.args);
}

// A command line of the arguments as platform_run_program builds it.
uint32_t command_line(const std::vector<u16string>& args, bool batch, char16_t* out, uint32_t size) {
  uint32_t at = win32::append_argument(out, 0, size, u"X.EXE", batch);
  for (const u16string& a : args) {
    if (at != win32::kNoRoom) out[at++] = u' ';
    at = win32::append_argument(out, at, size, a.c_str(), batch);
  }
  return at;
}

// Every argument comes back whole from the runtime's reading of the line:
// blanks, tabs, quotes, backslashes before quotes and at the end, empty
// ones; then random mixes of exactly those characters.
TEST(Win32CommandLine, ArgumentsOfAProgramComeBackWhole) {
  std::vector<std::vector<u16string>> lists = {
      {u"plain", u"a b", u"a\tb", u"", u"\"", u"a\\\"b", u"C:\\my dir\\", u"\\\\server\\share\\"},
      {u"x\"\"y", u"\\", u"\\\"", u"ends\\\\", u"%PATH%", u"line\nfeed", u"\v", u"\u65e5\U0001F600"},
      {u"C:\\dir\\x", u"a\\\\b", u"-- /W"},
  };
  std::mt19937 random(7);
  const char16_t alphabet[] = u"a \t\"\\";
  for (int n = 0; n < 300; ++n) {
    std::vector<u16string> list;
    for (int k = random() % 4; k >= 0; --k) {
      u16string a;
      for (int m = random() % 7; m > 0; --m) a += alphabet[random() % 5];
      list.push_back(a);
    }
    lists.push_back(list);
  }
  static char16_t line[win32::Arguments::kLimit];
  for (const auto& list : lists) {
    ASSERT_NE(command_line(list, false, line, win32::Arguments::kLimit), win32::kNoRoom);
    const win32::Arguments& back = args_of(line);
    ASSERT_EQ(back.count, list.size() + 1) << std::string(line, line + std::char_traits<char16_t>::length(line));
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(u16string(back.wide_of(uint16_t(i + 1))), list[i]);
  }
}

// For a batch file the line is cmd.exe's: anything but letters, digits and
// a few marks is quoted, a quote doubled, a '%' expands to nothing more
// than itself, a line end cannot be passed.
TEST(Win32CommandLine, ArgumentsOfABatchFileAreQuotedForCmd) {
  struct Case {
    const char16_t* arg;
    const char16_t* written;  // nullptr: refused
  };
  const Case cases[] = {
      {u"abc-1.2_x@y:z/w?*", u"abc-1.2_x@y:z/w?*"},
      {u"C:\\dir\\x", u"C:\\dir\\x"},
      {u"a b", u"\"a b\""},
      {u"", u"\"\""},
      {u"a&b|c<d>e^f(g)h!i,j;k=l", u"\"a&b|c<d>e^f(g)h!i,j;k=l\""},
      {u"say \"hi\"", u"\"say \"\"hi\"\"\""},
      {u"a\\\"b", u"\"a\\\\\"\"b\""},
      {u"100%", u"\"100%%cd:~,%\""},
      {u"%PATH%", u"\"%%cd:~,%PATH%%cd:~,%\""},
      {u"C:\\dir\\", u"\"C:\\dir\\\\\""},
      {u"\u00e9\u65e5", u"\u00e9\u65e5"},
      {u"a\rb", nullptr},
      {u"a\nb", nullptr},
  };
  for (const Case& c : cases) {
    char16_t out[64];
    const uint32_t at = win32::append_argument(out, 0, 64, c.arg, true);
    if (c.written == nullptr) {
      EXPECT_EQ(at, win32::kNoRoom);
    } else {
      ASSERT_NE(at, win32::kNoRoom);
      EXPECT_EQ(u16string(out, at), c.written);
      EXPECT_EQ(out[at], 0);
    }
  }
}

// An argument that does not fit leaves kNoRoom, and so does every one after
// it; a long one that fits is written whole.
TEST(Win32CommandLine, ALineThatDoesNotFitIsRefused) {
  static char16_t line[win32::Arguments::kLimit];
  const u16string word(30000, u'w');
  EXPECT_NE(command_line({word}, false, line, win32::Arguments::kLimit), win32::kNoRoom);
  EXPECT_EQ(u16string(args_of(line).wide_of(1)), word);
  EXPECT_EQ(command_line({word, word}, false, line, win32::Arguments::kLimit), win32::kNoRoom);
  EXPECT_EQ(win32::append_argument(line, win32::kNoRoom, 100, u"a", false), win32::kNoRoom);
  char16_t small[16];
  EXPECT_EQ(win32::append_argument(small, 0, 16, u"abcdef", false), 6u);
  EXPECT_EQ(win32::append_argument(small, 0, 16, u"abcdefghijk", false), win32::kNoRoom);
}

TEST(Win32CommandLine, CodePageRoundTripsEveryHighByte) {
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    EXPECT_EQ(win32::cp437_from_utf16(win32::utf16_from_cp437(byte)), byte) << b;
  }
  EXPECT_EQ(win32::utf16_from_cp437(0x90), u'\u00c9');
  EXPECT_EQ(win32::cp437_from_utf16(u'\u20ac'), '?');  // the euro sign is not in the code page
}

TEST(Win32Console, BytesShowAsCodePageGlyphsAndOnlyLayoutControlsPass) {
  EXPECT_EQ(win32::console_glyph(176), u'\u2591');  // the bar's light shade
  EXPECT_EQ(win32::console_glyph(219), u'\u2588');  // and full block
  EXPECT_EQ(win32::console_glyph(0x1B), u'\u2190');  // no ESC reaches the console
  EXPECT_EQ(win32::console_glyph(0x7F), u'\u2302');
  for (uint8_t c : {0x07, 0x08, 0x09, 0x0A, 0x0D}) EXPECT_EQ(win32::console_glyph(c), c);
  for (int b = 0; b < 256; ++b) {
    const char16_t g = win32::console_glyph(static_cast<uint8_t>(b));
    const bool control = g < 0x20 || (g >= 0x7F && g < 0xA0);
    EXPECT_TRUE(!control || cp437::passes_to_terminal(static_cast<uint8_t>(b))) << b;
  }
}

u16string wide(const char16_t* line, const char* path, size_t size = 260) {
  char16_t out[260];
  if (win32::wide_path(args_of(line), path, out, size) != 0) return u"<too long>";
  return out;
}

TEST(Win32Paths, ArgumentsKeepTheTypedCharactersAndNamesAreCodePage437) {
  const char16_t* line = u"X.EXE /W \u65e5\u672c\\x";
  // The target directory and the levels of it as they are made.
  EXPECT_EQ(wide(line, "??\\x"), u"\u65e5\u672c\\x");
  EXPECT_EQ(wide(line, "??"), u"\u65e5\u672c");
  // Any other path is code page 437.
  EXPECT_EQ(wide(line, "??\\xy"), u"??\\xy");
  EXPECT_EQ(wide(line, "A\x90.TXT"), u"A\u00c9.TXT");
  const char16_t* pair = u"X.EXE \U0001F600\\d";
  EXPECT_EQ(wide(pair, "?\\d"), u"\U0001F600\\d");
  EXPECT_EQ(wide(pair, "?"), u"\U0001F600");
  EXPECT_EQ(wide(u"X.EXE \u00e9t\u00e9", "\x82t\x82", 3), u"<too long>");
}

TEST(Win32Paths, OwnPathTextIsCodePage437CutTo127) {
  char text[128];
  win32::own_path_text(u"Z:\\a\u00e9\u65e5\U0001F600\\S.EXE", text);
  EXPECT_EQ(std::string(text), "Z:\\a\x82??\\S.EXE");
  const u16string long_path = u"Z:\\" + u16string(200, u'd') + u"\\S.EXE";
  win32::own_path_text(long_path.c_str(), text);
  EXPECT_EQ(std::string(text), "Z:\\" + std::string(124, 'd'));
}

TEST(Win32Names, DeviceNamesAndNamesWindowsWouldChangeAreRefused) {
  const char* refused[] = {"CON",     "con.txt", "NUL",      "Aux.DAT",  "PRN.",     "COM1",
                           "com9.X",  "LPT1",    "LPT9.TXT", "CON .TXT", "COM\xFD.A", "CONIN$",
                           "CONOUT$", "A.",      "A ",       "A.TXT ",   "A<B",      "A>B",
                           "A\"B",    "A|B"};
  for (const char* name : refused) EXPECT_TRUE(windows_refuses_name(name)) << name;
  const char* taken[] = {"CONS",  "CON1.TXT", "COM0",    "COM10", "LPT",     "NULL.TXT",
                         "A.TXT", "X.CON",    "CONIN$.X", " A.TXT", "\x90.TXT", "AUXI"};
  for (const char* name : taken) EXPECT_FALSE(windows_refuses_name(name)) << name;
}

TEST(Win32Errors, CodesAboveDosOwnAreMappedBeforeTheCoreSeesThem) {
  struct Case {
    uint32_t win32;
    uint16_t dos;
  };
  const Case cases[] = {
      {2, 2},     {3, 3},     {5, 5},     {32, 32},  {80, 80},     {88, 88},
      {123, 3},   {161, 3},   {206, 3},   {267, 3},  {1921, 3},    {183, 80},
      {1314, 5},  {1920, 5},  {112, 31},  {357, 31}, {0xFFFF, 31}, {0x10065, 31},
  };
  for (const Case& c : cases) EXPECT_EQ(win32::dos_error_from_win32(c.win32), c.dos) << c.win32;
  EXPECT_TRUE(win32::is_disk_full(112));
  EXPECT_TRUE(win32::is_disk_full(39));
}

// A program that cannot be started: what is no program for this system is
// 11, no memory 8, the rest as any file call.
TEST(Win32Errors, FailuresToStartAProgramAreDosCodes) {
  struct Case {
    uint32_t win32;
    uint16_t dos;
  };
  const Case cases[] = {{2, 2}, {3, 3}, {5, 5}, {8, 8}, {14, 8}, {1455, 8}, {193, 11},
                        {191, 11}, {216, 11}, {129, 11}, {267, 3}, {206, 3}, {32, 32}, {1260, 31}};
  for (const Case& c : cases) EXPECT_EQ(win32::dos_error_from_run(c.win32), c.dos) << c.win32;
}

uint16_t dos_date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
uint16_t dos_time(int hour, int minute, int two_seconds) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | two_seconds);
}

std::string shown(const win32::CalendarTime& t) {
  char s[64];
  std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", int(t.year), t.month, t.day, t.hour,
                t.minute, t.second);
  return s;
}

TEST(Win32Times, DosFieldsCarryOverAsTheHostCarriesThem) {
  struct Case {
    uint16_t time, date;
    const char* when;
  };
  const Case cases[] = {
      {dos_time(12, 30, 5), dos_date(2024, 7, 15), "2024-07-15 12:30:10"},
      {dos_time(0, 0, 0), dos_date(2024, 2, 29), "2024-02-29 00:00:00"},
      {dos_time(0, 0, 0), dos_date(1980, 0, 1), "1979-12-01 00:00:00"},  // month 0
      {dos_time(0, 0, 0), dos_date(2000, 3, 0), "2000-02-29 00:00:00"},  // day 0
      {dos_time(31, 63, 31), dos_date(2107, 12, 31), "2108-01-01 08:04:02"},
      {dos_time(0, 0, 0), dos_date(2001, 15, 31), "2002-03-31 00:00:00"},  // month 15
  };
  for (const Case& c : cases) EXPECT_EQ(shown(win32::dos_calendar_time(c.time, c.date)), c.when);

  // Every field pattern against the host's own rule (mktime's carrying, here
  // in UTC so that no change of offset comes in).
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    const uint16_t time = static_cast<uint16_t>(random());
    const uint16_t date = static_cast<uint16_t>(random());
    std::tm tm = host::dos_date_time_to_tm(time, date);
    tm.tm_isdst = 0;
    const std::time_t when = timegm(&tm);
    std::tm carried;
    gmtime_r(&when, &carried);
    win32::CalendarTime want{carried.tm_year + 1900,
                             static_cast<uint16_t>(carried.tm_mon + 1),
                             static_cast<uint16_t>(carried.tm_mday),
                             static_cast<uint16_t>(carried.tm_hour),
                             static_cast<uint16_t>(carried.tm_min),
                             static_cast<uint16_t>(carried.tm_sec)};
    ASSERT_EQ(shown(win32::dos_calendar_time(time, date)), shown(want)) << time << " " << date;
  }
}

}  // namespace
