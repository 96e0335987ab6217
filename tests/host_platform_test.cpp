#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "format/cp437.h"
#include "platform/host/host_paths.h"

namespace {

std::string shown(uint8_t c) {
  char out[3];
  return std::string(out, cp437::terminal_bytes(c, out));
}

TEST(HostPlatformConsole, TerminalShowsCodePageGlyphs) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  const Case cases[] = {
      {176, "\u2591"}, {219, "\u2588"},  // the bar: light shade, full block
      {0x07, "\a"},    {0x08, "\b"},    {0x09, "\t"}, {0x0A, "\n"}, {0x0D, "\r"},
      {0x1B, "\u2190"}, {0x01, "\u263A"}, {0x0C, "\u2640"}, {0x1F, "\u25BC"},
      {0x00, " "},     {0x7F, "\u2302"}, {'A', "A"},   {'~', "~"},
      {0x80, "\u00C7"}, {0x9B, "\u00A2"}, {0x9E, "\u20A7"}, {0xE1, "\u00DF"},
      {0xB3, "\u2502"}, {0xFF, "\u00A0"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.byte), c.utf8) << "byte " << int(c.byte);
}

// Whatever an archive comment holds, the terminal receives well-formed UTF-8
// in which the only control characters are BEL, BS, TAB, LF and CR: no ESC,
// no DEL, no C1 control, so no escape sequence can be formed.
TEST(HostPlatformConsole, NoOtherControlReachesTheTerminal) {
  for (int b = 0; b < 256; ++b) {
    const std::string s = shown(static_cast<uint8_t>(b));
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    uint32_t cp;
    if (s.size() == 1) {
      ASSERT_LT(u[0], 0x80) << b;
      cp = u[0];
    } else if (s.size() == 2) {
      ASSERT_EQ(u[0] & 0xE0, 0xC0) << b;
      ASSERT_EQ(u[1] & 0xC0, 0x80) << b;
      cp = ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu);
      ASSERT_GE(cp, 0x80u) << b;  // shortest form
    } else {
      ASSERT_EQ(s.size(), 3u) << b;
      ASSERT_EQ(u[0] & 0xF0, 0xE0) << b;
      ASSERT_EQ(u[1] & 0xC0, 0x80) << b;
      ASSERT_EQ(u[2] & 0xC0, 0x80) << b;
      cp = ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
      ASSERT_GE(cp, 0x800u) << b;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    const bool allowed = cp == 0x07 || cp == 0x08 || cp == 0x09 || cp == 0x0A || cp == 0x0D;
    EXPECT_TRUE(!control || (allowed && cp == static_cast<uint32_t>(b))) << "byte " << b;
    EXPECT_FALSE(cp >= 0xD800 && cp < 0xE000) << "byte " << b;
  }
}

TEST(HostPlatformPaths, DosPathsBecomeHostPaths) {
  struct Case {
    const char* dos;
    uint16_t error;
    const char* host;
  };
  const Case cases[] = {
      {"OUT\\SUB\\FILE.TXT", 0, "OUT/SUB/FILE.TXT"},
      {"\\ROOT.DAT", 0, "/ROOT.DAT"},
      {"/usr/local/bin/stub", 0, "/usr/local/bin/stub"},
      {"NAME.EXT", 0, "NAME.EXT"},
      {"", 0, ""},
      {"DIR\\C:X", 0, "DIR/C:X"},  // a colon further in is no drive
      {"1:X", 0, "1:X"},
      {"C:\\OUT\\FILE.TXT", 15, nullptr},
      {"a:", 15, nullptr},
      {"z:NAME", 15, nullptr},
  };
  for (const Case& c : cases) {
    char out[host::kHostPathSize];
    EXPECT_EQ(host::map_dos_path(c.dos, out, sizeof out), c.error) << c.dos;
    if (c.host != nullptr) {
      EXPECT_STREQ(out, c.host) << c.dos;
    }
  }
}

TEST(HostPlatformPaths, PathLongerThanTheBufferIsNotFound) {
  char out[8];
  EXPECT_EQ(host::map_dos_path("ABC\\DEF", out, sizeof out), 0);
  EXPECT_STREQ(out, "ABC/DEF");
  EXPECT_EQ(host::map_dos_path("ABC\\DEFG", out, sizeof out), 3);
}

TEST(HostPlatformErrors, HostErrorsBecomeDosCodes) {
  struct Case {
    int err;
    bool parent_is_directory;
    uint16_t code;
  };
  const Case cases[] = {
      {ENOENT, true, 2},   {ENOENT, false, 3}, {ENOTDIR, true, 3},
      {EMFILE, true, 4},   {ENFILE, true, 4},  {EACCES, true, 5},
      {EPERM, true, 5},    {EROFS, true, 5},   {EISDIR, true, 5},
      {ETXTBSY, true, 5},  {EIO, true, 31},    {EEXIST, true, 80},
      {ENOSPC, true, 31},  {ELOOP, false, 31},  {ENAMETOOLONG, true, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::dos_error_from_errno(c.err, c.parent_is_directory), c.code)
        << std::strerror(c.err) << " parent " << c.parent_is_directory;
  }
}

TEST(HostPlatformDates, DosDateAndTimeAsLocalTimeFields) {
  // 2024-02-29 23:41:58
  const uint16_t time = (23 << 11) | (41 << 5) | 29;
  const uint16_t date = (44 << 9) | (2 << 5) | 29;
  const std::tm t = host::dos_date_time_to_tm(time, date);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 23);
  EXPECT_EQ(t.tm_min, 41);
  EXPECT_EQ(t.tm_sec, 58);
  EXPECT_EQ(t.tm_isdst, -1);  // local time decides summer time

  const std::tm top = host::dos_date_time_to_tm(0xFFFF, 0xFFFF);
  EXPECT_EQ(top.tm_year, 80 + 127);
  EXPECT_EQ(top.tm_mon, 14);
  EXPECT_EQ(top.tm_mday, 31);
  EXPECT_EQ(top.tm_hour, 31);
  EXPECT_EQ(top.tm_min, 63);
  EXPECT_EQ(top.tm_sec, 62);
}

// Month 0 and day 0 are no date, but they settle into one instead of failing.
TEST(HostPlatformDates, InvalidDosDateSettlesThroughMktime) {
  std::tm t = host::dos_date_time_to_tm(0, 0);
  ASSERT_NE(std::mktime(&t), static_cast<std::time_t>(-1));
  EXPECT_EQ(t.tm_year, 79);  // day 0 of month 0 of 1980: 30 November 1979
  EXPECT_EQ(t.tm_mon, 10);
  EXPECT_EQ(t.tm_mday, 30);
}

}  // namespace
