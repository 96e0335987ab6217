// sfxpack: 8.3 names and DOS time stamps, attaching to the stub, the archive
// reader (checked against the stub itself on the in-memory DOS), and the
// command line run as a program in a temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pack/archive_builder.h"
#include "read/archive_locate.h"
#include "pack/dos_names.h"
#include "driver/program.h"
#include "run/run_context.h"
#include "pack/encode/memory_expand.h"
#include "platform/fake/fake_dos.h"
#include "pack/stub_attach.h"
#include "sfxpack_cli.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// ---- 8.3 names --------------------------------------------------------------

TEST(SfxpackDosNames, MappedNames) {
  // Mapping upper-cases the name and otherwise keeps it. "12345678.123" sits exactly on both
  // length limits, and the punctuation rows list characters that must pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"readme.txt", "README.TXT"},
      {"Makefile", "MAKEFILE"},
      {"a", "A"},
      {"x.c", "X.C"},
      {"12345678.123", "12345678.123"},
      {"readme.", "README"},  // an empty extension is no extension
      {"$~!_-@'`.{}#", "$~!_-@'`.{}#"},
      {"(a)%&^.B", "(A)%&^.B"},
      {"console.txt", "CONSOLE.TXT"},  // only the device names themselves are refused
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    std::optional<std::string> got = to_dos_name(name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
    // An accepted name must have an empty refusal text, so the two functions cannot drift apart: a
    // caller may ask either one and get the same verdict.
    EXPECT_EQ(dos_name_refusal(name), "");
  }
}

TEST(SfxpackDosNames, RefusedNamesSayWhy) {
  // The second column is a fragment of the reason, not the whole message. Device names are refused
  // whatever their case and even with an extension ("Nul.txt"), and a path separator counts as a
  // bad character, so callers pass base names here.
  const std::pair<const char*, const char*> cases[] = {
      {"", "nothing before the dot"},
      {".profile", "nothing before the dot"},
      {"longfilename.txt", "more than 8"},
      {"123456789", "more than 8"},
      {"file.text", "more than 3"},
      {"a.b.c", "more than one dot"},
      {"my file.txt", "character"},
      {"a+b.txt", "character"},
      {"a*.c", "character"},
      {"sub/a.txt", "character"},
      {"a\\b", "character"},
      {"caf\xc3\xa9.txt", "character"},
      {"con", "device"},
      {"Nul.txt", "device"},
      {"LPT1.DOC", "device"},
      {"clock$", "device"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(to_dos_name(name).has_value());
    EXPECT_NE(dos_name_refusal(name).find(why), std::string::npos) << dos_name_refusal(name);
  }
}

TEST(SfxpackDosNames, NearestNameDropsAndCuts) {
  // The last dot splits off the extension, earlier dots and disallowed characters are dropped, and
  // then each part is cut. "my-self.extract.exe" becomes "my-selfextract" plus "exe", and the
  // first eight characters give MY-SELFE.EXE. Nothing is returned when no base is left, or when
  // the result would be a device name such as CON.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"sfx.exe", "SFX.EXE"},
      {"selfextractor", "SELFEXTR"},
      {"my-self.extract.exe", "MY-SELFE.EXE"},
      {"long name.toolong", "LONGNAME.TOO"},
      {"a+b.e*x", "AB.EX"},
      {"+++", std::nullopt},
      {".exe", std::nullopt},
      {"con.exe", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nearest_dos_name(name), expected);
  }
}

// ---- DOS date and time ------------------------------------------------------

class SfxpackDosTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied before use() calls setenv, which may invalidate the pointer from getenv.
    // An empty optional records that TZ was not set at all, which is different from being set to
    // an empty string.
    if (tz) saved_ = tz;
    use("UTC0");
  }
  void TearDown() override {
    // TZ belongs to the whole process, so it is put back, or removed if it was absent, to keep
    // later tests from running in this fixture's zone.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    // Changing the environment alone does not reliably reach localtime's conversion state; tzset
    // makes the C library read TZ again.
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(SfxpackDosTime, FieldsAndClamping) {
  struct Case {
    std::time_t t;
    uint16_t date, time;
  };
  // A date packs (year - 1980) << 9, month << 5 and day: 2025-01-01 is 45 << 9 | 1 << 5 | 1 =
  // 0x5A21. A time packs hour << 11, minute << 5 and seconds / 2, so 12:00:00 is 0x6000 and 59
  // seconds become 29. Times outside 1980 to 2107 move to the nearest end. The last rows need a
  // time_t wider than 32 bits.
  const Case cases[] = {
      {1735732800, 0x5A21, 0x6000},          // 2025-01-01 12:00:00
      {1735739159, 0x5A21, (13 << 11) | (45 << 5) | 29},  // 13:45:59: seconds halve down
      {315532800, 0x0021, 0x0000},           // 1980-01-01 00:00:00
      {315532799, 0x0021, 0x0000},           // 1979-12-31 23:59:59 clamps
      {0, 0x0021, 0x0000},
      {4354819198, 0xFF9F, 0xBF7D},          // 2107-12-31 23:59:58, the last one
      {4354819200, 0xFF9F, 0xBF7D},          // 2108 clamps to it
      {951782400, (20 << 9) | (2 << 5) | 29, 0},  // 2000-02-29
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    DosDateTime d = dos_date_time(c.t);
    EXPECT_EQ(d.date, c.date);
    EXPECT_EQ(d.time, c.time);
  }
}

TEST_F(SfxpackDosTime, UsesLocalTime) {
  use("EST5");  // five hours behind, no summer time
  DosDateTime d = dos_date_time(1735732800);  // 12:00 UTC
  EXPECT_EQ(d.date, 0x5A21);
  EXPECT_EQ(d.time, 7 << 11);
  // 315550800 is 1980-01-01 00:00:00 in this zone, five hours after the UTC epoch of DOS dates.
  // One second earlier is 1979 locally, so clamping must look at the local year and not the UTC
  // one.
  d = dos_date_time(315550800 - 1);  // 1980-01-01 04:59:59 UTC is still 1979 here
  EXPECT_EQ(d.date, 0x0021);
  EXPECT_EQ(d.time, 0);
}

// ---- Attaching --------------------------------------------------------------

// A stand-in for the stub: some bytes, the tag with its block, some more.
Bytes fake_stub(uint16_t environment = 0, uint32_t offset = 0, char name_fill = 0) {
  Bytes stub = to_bytes("MZ fake stub image ");
  // The text in front is 19 bytes long, so the tag starts at 19 and the block at 27. Other tests
  // use these numbers directly and must change together with this text.
  const size_t tag_at = stub.size();
  stub.insert(stub.end(), kStubParamsTag, kStubParamsTag + kStubParamsTagSize);
  // The block is little-endian and 19 bytes long: two for the environment segment, four for the
  // archive offset and 13 for the name, which is room for twelve characters of an 8.3 name with
  // its dot and a closing NUL.
  stub.push_back(static_cast<uint8_t>(environment));
  stub.push_back(static_cast<uint8_t>(environment >> 8));
  for (int i = 0; i < 4; ++i) stub.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  stub.insert(stub.end(), 13, static_cast<uint8_t>(name_fill));
  stub.insert(stub.end(), {'t', 'a', 'i', 'l'});
  // The whole image is 19 + 8 + 19 + 4 = 50 bytes. This check catches a change in the layout
  // before the tests that count on fixed offsets give confusing failures.
  EXPECT_EQ(stub.size(), tag_at + 8 + 19 + 4);
  return stub;
}

TEST(SfxpackAttach, FillsOffsetAndNameAndAppendsTheArchive) {
  // The name field arrives dirty and the environment segment non-zero: the
  // name must be NUL-padded, the segment kept.
  const Bytes stub = fake_stub(0x1234, 0, 'Q');
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "hello").end_marker().bytes();
  // Only the last path component goes into the name field; the directories must not influence it.
  Bytes out = attach(stub, archive, "some/dir/My-Self.Extract.exe");

  ASSERT_EQ(out.size(), stub.size() + archive.size());
  EXPECT_TRUE(std::equal(archive.begin(), archive.end(), out.begin() + stub.size()));
  // Only the stub's part is searched, so the block read back is the one that attach filled in,
  // whatever bytes the archive holds.
  StubParamsView v = find_stub_params(Bytes(out.begin(), out.begin() + stub.size()));
  EXPECT_EQ(v.tag_offset, 19u);
  EXPECT_EQ(v.params_offset, 27u);
  EXPECT_EQ(v.environment_segment, 0x1234);
  EXPECT_EQ(v.archive_offset, stub.size());
  EXPECT_EQ(v.fallback_name, "MY-SELFE.EXE");
  // MY-SELFE.EXE takes all twelve character places, so this byte, at 27 + 6 + 12 = 45, is the
  // single NUL behind it. It held 'Q' before, which shows that attach writes the terminator
  // itself.
  EXPECT_EQ(out[v.params_offset + 6 + 12], 0);  // padded to the field's end
  // Nothing outside the two fields changes.
  Bytes expected = stub;
  // Bytes 29 to 45, the offset and the name, are copied from the result into the original stub. If
  // the two are then equal, everything else is untouched, including the environment segment at 27
  // and the tail.
  std::memcpy(expected.data() + 27 + 2, out.data() + 27 + 2, 4 + 13);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));

  EXPECT_EQ(find_stub_params(attach(stub, archive, "sfx.exe")).fallback_name, "SFX.EXE");
  EXPECT_EQ(find_stub_params(attach(stub, archive, "selfextractor")).fallback_name, "SELFEXTR");
  // No character of "+++" can stay in a DOS name, so there is no fallback name to store and attach
  // must throw.
  EXPECT_THROW(attach(stub, archive, "dir/+++"), std::runtime_error);
}

TEST(SfxpackAttach, RefusesBadStubs) {
  const Bytes archive = ArchiveBuilder().end_marker().bytes();
  Bytes twice = fake_stub();
  Bytes again = fake_stub();
  twice.insert(twice.end(), again.begin(), again.end());
  Bytes cut = fake_stub();
  // A full block would end at byte 46; this cut leaves 45, so the tag is found but the last name
  // byte is absent.
  cut.resize(19 + 8 + 18);  // ends inside the block
  // The last row has a non-zero archive offset. That field alone marks a stub as used, even though
  // nothing follows this one.
  const std::pair<const char*, Bytes> cases[] = {
      {"no parameter block", to_bytes("MZ no tag here, just bytes")},
      {"more than once", twice},
      {"ends inside", cut},
      {"already has an archive", fake_stub(0, 77)},
  };
  for (const auto& [why, stub] : cases) {
    SCOPED_TRACE(why);
    // The exception is caught by hand because its text matters: each bad stub must be refused for
    // its own reason, not merely refused.
    try {
      attach(stub, archive, "out.exe");
      ADD_FAILURE() << "attached";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

TEST(SfxpackLocate, WhereTheArchiveStarts) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "hello").end_marker().bytes();
  const Bytes stub = fake_stub();
  ArchiveLocation sfx = locate_archive(attach(stub, archive, "x.exe"));
  EXPECT_TRUE(sfx.found);
  EXPECT_TRUE(sfx.self_extractor);
  EXPECT_EQ(sfx.offset, stub.size());

  // An unattached stub holds no archive; an archive that holds a stub as an
  // entry is a bare archive.
  EXPECT_FALSE(locate_archive(stub).found);
  EXPECT_TRUE(locate_archive(stub).unattached_stub);
  Bytes stored_sfx = ArchiveBuilder()
                         .entry(make_entry("X.EXE", 2, attach(stub, archive, "x.exe")))
                         .end_marker()
                         .bytes();
  // The file begins with an entry header, and that decides the matter: the filled-in parameter
  // block inside the stored entry must not turn the outer file into a self-extractor.
  ArchiveLocation nested = locate_archive(stored_sfx);
  EXPECT_TRUE(nested.found);
  EXPECT_FALSE(nested.self_extractor);
  EXPECT_EQ(nested.offset, 0u);

  Bytes bad = attach(stub, archive, "x.exe");
  // This leaves 49 bytes while the stored offset is 50. The parameter block ends at 46 and is
  // still whole, so the error comes from the offset and not from a cut block.
  bad.resize(stub.size() - 1);  // offset now past the end
  EXPECT_THROW(locate_archive(bad), std::runtime_error);

  // Without a parameter block: a bare archive, or the first plausible chain
  // of headers behind something else's bytes. The scan reads blocks, so a
  // chain that starts past the first block's end is found as well.
  Bytes junk(100, 'j');
  junk[50] = 0x1A;  // a marker that starts no sound header
  // The extra 7 bytes keep the chain from starting on a round 1 MiB boundary, so the scan cannot
  // find it merely by looking at the start of a block.
  Bytes far_junk((1 << 20) + 7, 'x');
  const Bytes chain =
      ArchiveBuilder().stored("A.TXT", "a").stored("B.TXT", "b").end_marker().bytes();
  // The file opens with a marker and an unsound header, then 100 bytes of junk, and the first
  // sound header is at 102. The expected offset is still 0: a leading marker with a sound chain
  // behind it makes this a damaged bare archive, not an archive behind foreign bytes.
  Bytes damaged_bare = ArchiveBuilder().raw(Bytes{0x1A, 0x0C}).raw(junk).bytes();
  damaged_bare.insert(damaged_bare.end(), chain.begin(), chain.end());
  struct Case {
    const char* what;
    Bytes file;
    bool found;
    uint64_t offset;
  };
  // An end marker counts as an archive only when it opens the file. Behind other bytes it proves
  // nothing, because two such bytes turn up easily in unrelated data; the last two rows end with
  // one and must not be found.
  const Case cases[] = {
      {"an archive of the end marker alone", Bytes{0x1A, 0x00}, true, 0},
      {"something else's bytes in front", ArchiveBuilder().raw(junk).raw(chain).bytes(), true, 100},
      {"past the first block", ArchiveBuilder().raw(far_junk).raw(chain).bytes(), true,
       far_junk.size()},
      {"a bare archive damaged at its start", damaged_bare, true, 0},
      {"a marker, then nothing sound before an end marker",
       ArchiveBuilder().raw(Bytes{0x1A, 0x0C}).raw(junk).end_marker().bytes(), false, 0},
      {"no header at all (a zip file)", ArchiveBuilder().raw(Bytes{'P', 'K', 3, 4}).raw(junk)
                                             .end_marker().bytes(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ArchiveLocation loc = locate_archive(c.file);
    EXPECT_EQ(loc.found, c.found);
    // The offset has no meaning when nothing was found, so the zeros in those rows are not
    // compared.
    if (c.found) {
      EXPECT_EQ(loc.offset, c.offset);
    }
  }
}

// ---- The command line -------------------------------------------------------

class SfxpackCli : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.path / "a.txt", "first file\r\n");
    Bytes binary(3000);
    // Adding i >> 5 shifts the pattern as it goes: byte 0 is 0 but byte 256 is 8, so the data does
    // not simply repeat every 256 bytes.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
    write_file(dir.path / "Data.bin", binary);
    // Fixed modification times make the archive's bytes predictable, which the exact comparisons
    // below need.
    set_mtime(dir.path / "a.txt", 1735732800);     // 2025-01-01 12:00:00
    set_mtime(dir.path / "Data.bin", 100000000);   // 1973: before 1980
  }
  CliRun run(const std::vector<std::string>& args) { return sfxpack(dir.path, args); }
  // An error: exit 2, lines on stderr that each start "sfxpack: " (one per
  // reason), nothing new in the directory.
  void expect_refused(const std::vector<std::string>& args, const std::string& why) {
    // Only the names in the directory are compared, so a stray temporary file is noticed but an
    // overwritten existing file is not. Tests that care about contents must check them separately.
    std::vector<std::string> before = dir_names(dir.path);
    CliRun r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(all_error_lines(r.err)) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_EQ(dir_names(dir.path), before);
  }
  // GoogleTest builds a new fixture object for each test, so each one starts with its own
  // directory and the two files from SetUp.
  TempDir dir;
};

TEST_F(SfxpackCli, CreateWritesExactlyTheArchive) {
  // The entry comments are given in the reverse order of the files and in another case, to show
  // that they are matched by name and then written in entry order.
  CliRun r = run({"create", "out.arc", "--flat", "-q", "--method", "2", "--comment", "Hello\nworld\n", "--entry-comment",
               "data.bin=Binary", "--entry-comment", "a.txt=First", "a.txt", "Data.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Only the second entry's stamp is overridden below, so the comparison relies on make_entry's
  // default stamp being the time SetUp gave a.txt.
  EntryInfo a = make_entry("A.TXT", 2, read_file(dir.path / "a.txt"));
  EntryInfo d = make_entry("DATA.BIN", 2, read_file(dir.path / "Data.bin"));
  d.date = 0x0021;  // clamped to 1980-01-01 00:00:00
  d.time = 0;
  // Comment 0 belongs to the archive and the others to the entries, counted from 1. Line ends
  // become CR LF and the final one is dropped, so "Hello\nworld\n" is stored as "Hello\r\nworld".
  const Bytes expected = ArchiveBuilder()
                             .entry(a)
                             .entry(d)
                             .end_marker()
                             .comment(0, "Hello\r\nworld")
                             .comment(1, "First")
                             .comment(2, "Binary")
                             .end_record()
                             .bytes();
  EXPECT_EQ(read_file(dir.path / "out.arc"), expected);
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "out.arc").c_str(), &st), 0);
  // A bare archive has no execute bits, in contrast to the 0755 that attach gives its output.
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(SfxpackCli, ListAndTestRoundTrip) {
  write_file(dir.path / "note.txt", "Archive note\nsecond line\n");
  // With items the listing shows each item's kind, mode, size and path; flat,
  // the entries as every reader sees them.
  struct Case {
    bool flat;
    std::string listed, tested;
  };
  const Case cases[] = {
      {false,
       "Kind Mode        Size  Path\n"
       "About a\n"
       "file 0644          12  a.txt\n"
       "file 0644        3000  Data.bin\n",
       "Testing a.txt OK        \n"
       "Testing Data.bin OK        \n"},
      {true,
       "Name               Size    Packed Method  Date       Time\n"
       "About a\n"
       "A.TXT                12        12      2  2025-01-01 12:00:00\n"
       "DATA.BIN           3000      3000      2  1980-01-01 00:00:00\n",
       "Testing A.TXT OK        \n"
       "Testing DATA.BIN OK        \n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flat ? "flat" : "items");
    // Both rounds write the same out.arc, so the second also shows that a successful create
    // replaces an existing archive.
    std::vector<std::string> args = {"create", "out.arc", "--method", "2", "--comment-file", "note.txt",
                                      "--entry-comment", "A.TXT=About a", "a.txt", "Data.bin"};
    if (k.flat) args.push_back("--flat");
    ASSERT_EQ(run(args).exit_code, 0);
    // The stub's own listing and test, behind where the archive was found.
    CliRun l = run({"list", "out.arc"});
    ASSERT_EQ(l.exit_code, 0) << l.err;
    EXPECT_EQ(plain(l.out), "out.arc: archive\nArchive note\nsecond line\n" + k.listed + "2 entries\n");
    EXPECT_EQ(l.err, "");

    CliRun t = run({"test", "out.arc"});
    EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
    EXPECT_EQ(plain(t.out), "Archive note\nsecond line\nAbout a\n" + k.tested);
    CliRun c = run({"list", "--check", "out.arc"});
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_EQ(plain(c.out).find("OK"), std::string::npos);  // --check: failures alone
  }
}

// The order of the lines of `text`, each found behind the one before.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  // Moving the search position past each match means that repeated or swapped lines cannot satisfy
  // the check twice.
  size_t at = 0;
  for (const std::string& s : lines) {
    size_t found = text.find(s, at);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_NE(found, std::string::npos) << s << "\n" << text;
    at = found + s.size();
  }
}

TEST_F(SfxpackCli, DamagedArchives) {
  Bytes junk(100, 'j');
  junk[50] = 0x1A;  // a marker that starts no sound header
  EntryInfo bad_crc = make_entry("BAD.TXT", 2, to_bytes("bad"));
  // One flipped bit in the recorded checksum leaves the data and the header's structure sound, so
  // only a reader that unpacks the entry can notice.
  bad_crc.crc ^= 0x8000;
  EntryInfo method5 = make_entry("OLD.TXT", 2, to_bytes("old"));
  // The method is changed after the entry was built. The header stays well formed, so the entry is
  // listed, but its data cannot be unpacked.
  method5.method = 5;
  const Bytes damaged = ArchiveBuilder()
                            .stored("A.TXT", "aaa")
                            .raw(junk)
                            .entry(bad_crc)
                            .entry(method5)
                            .stored("B.TXT", "bbb")
                            .end_marker()
                            .bytes();
  write_file(dir.path / "damaged.arc", damaged);
  // The warning on standard error, the count of skipped bytes on standard
  // output, as the stub writes them.
  const std::string warning = "Warning!  Encountered bad archive header!\n";
  const std::string skipped = "Skipped 100 bytes.\n";

  CliRun l = run({"list", "damaged.arc"});
  // Listing does not unpack, so the bad checksum goes unnoticed here; the exit code 1 comes from
  // the skipped junk. All four entries behind and before it are still shown.
  EXPECT_EQ(l.exit_code, 1) << l.err;
  expect_in_order(plain(l.out), {"A.TXT ", skipped, "BAD.TXT ", "OLD.TXT ", "B.TXT ", "4 entries"});
  EXPECT_EQ(plain(l.err), warning);

  CliRun t = run({"test", "damaged.arc"});
  EXPECT_EQ(t.exit_code, 1);
  // BAD.TXT has its line but no OK, and OLD.TXT has no line at all, since an unsupported method is
  // reported on standard error alone. Reading goes on to B.TXT after both.
  EXPECT_EQ(plain(t.out), "Testing A.TXT OK        \n" + skipped + "Testing BAD.TXT \nTesting B.TXT OK        \n");
  EXPECT_EQ(plain(t.err), warning + "CRC mismatch, file damaged.\ncompression type 5 not supported.\n");
  CliRun c = run({"list", "--check", "damaged.arc"});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_NE(plain(c.err).find("BAD.TXT CRC mismatch, file damaged.\n"), std::string::npos) << c.err;

  // Damage alone fails the test, even when every entry found is sound.
  write_file(dir.path / "skipped.arc", ArchiveBuilder()
                                           .stored("A.TXT", "aaa")
                                           .raw(junk)
                                           .stored("B.TXT", "bbb")
                                           .end_marker()
                                           .bytes());
  t = run({"test", "skipped.arc"});
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(plain(t.out), "Testing A.TXT OK        \n" + skipped + "Testing B.TXT OK        \n");
  EXPECT_EQ(plain(t.err), warning);

  // Bytes in front of a bare archive are something else's: the archive
  // starts at its first plausible chain of headers.
  write_file(dir.path / "behind.arc",
             ArchiveBuilder().raw(junk).stored("A.TXT", "aaa").end_marker().bytes());
  // The same 100 junk bytes that gave exit code 1 between two entries are no damage in front of
  // the first: the test succeeds and reports nothing skipped.
  t = run({"test", "behind.arc"});
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_EQ(plain(t.out), "Testing A.TXT OK        \n");
  l = run({"list", "behind.arc"});
  EXPECT_NE(l.out.find("behind.arc: archive at offset 100, behind 100 bytes that are not part of "
                       "it\n"),
            std::string::npos)
      << l.out;
}

TEST_F(SfxpackCli, RefusalsLeaveNoOutput) {
  fs::create_directory(dir.path / "sub");
  write_file(dir.path / "sub" / "A.TXT", "same name");
  write_file(dir.path / "longfilename.txt", "x");
  write_file(dir.path / "two.dots.txt", "x");
  write_file(dir.path / "out.arc", "old archive");
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0644), 0);
  // A file one byte beyond the largest expanded size (sparse, so cheap).
  {
    int fd = ::open((dir.path / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length to 0x01CB0000, or 30081024 bytes, without writing data, so the
    // largest size accepted is 30081023.
    ASSERT_EQ(ftruncate(fd, 0x01CB0000), 0);
    ::close(fd);
  }
  // Names clash after mapping, not as typed: with --flat both a.txt and sub/A.TXT become A.TXT,
  // and without it sub/../a.txt comes down to a.txt. Entry comments ignore case in the same way,
  // so a.txt=x and A.TXT=y are two comments for one entry, while the method word "Best" must be
  // lower case.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"create", "new.arc", "--flat", "a.txt", "sub/A.TXT"}, "A.TXT: one entry name for 2 files: a.txt sub/A.TXT"},
      {{"create", "new.arc", "--flat", "a.txt", "longfilename.txt"}, "more than 8 characters"},
      {{"create", "new.arc", "--flat", "two.dots.txt"}, "more than one dot"},
      {{"create", "new.arc", "a.txt", "sub/../a.txt"}, "a.txt: one path in the archive for 2 inputs: a.txt sub/../a.txt"},
      {{"create", "new.arc", "/"}, "/ has no name to be stored under"},
      {{"create", "new.arc", "missing.txt"}, "missing.txt"},
      {{"create", "new.arc", "fifo"}, "a FIFO, not a regular file"},
      {{"create", "new.arc", "--flat", "huge.bin"}, "too large"},
      {{"create", "new.arc", "--method", "12", "a.txt"},
       "sfxpack: --method 12: no such method; give 2, 3, 8, 9, 10, 11 or best (see --help)\n"},
      {{"create", "new.arc", "--method", "Best", "a.txt"}, "--method Best: no such method"},
      {{"create", "new.arc", "--comment", "x", "--comment-file", "a.txt", "a.txt"}, "excludes"},
      {{"create", "new.arc", "--comment-file", "missing.txt", "a.txt"}, "missing.txt"},
      {{"create", "new.arc", "--entry-comment", "b.txt=x", "a.txt"}, "b.txt"},
      {{"create", "new.arc", "--entry-comment", "a.txt", "a.txt"}, "NAME=TEXT"},
      {{"create", "new.arc", "--entry-comment", "a.txt=x", "--entry-comment", "A.TXT=y", "a.txt"},
       "two comments"},
      {{"create", "new.arc"}, "PATH"},
      {{"create", "no/such/dir/new.arc", "a.txt"}, "cannot write"},
      // A failing create leaves an existing archive as it was.
      {{"create", "out.arc", "missing.txt"}, "missing.txt"},
      {{"list", "missing.arc"}, "missing.arc"},
      {{"test", "missing.arc"}, "missing.arc"},
      {{"frobnicate"}, "frobnicate"},
      {{}, "subcommand"},
  };
  for (const auto& [args, why] : cases) {
    // The empty command line is one of the cases, so args[0] may be read only after the check for
    // emptiness.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + (args.size() > 1 ? args.back() : ""));
    expect_refused(args, why);
  }
  // expect_refused compares names alone, so this is the check that the failed create did not touch
  // the old file's contents.
  EXPECT_EQ(slurp(dir.path / "out.arc"), "old archive");
}

TEST_F(SfxpackCli, EveryMethodIsAcceptedAndBestRoundTrips) {
  // Methods whose packer cannot yet reproduce the file are refused with a
  // clear error; whatever is written must test clean.
  for (const char* m : {"2", "3", "8", "9", "10", "11", "best"}) {
    SCOPED_TRACE(m);
    const std::string name = std::string("m") + m + ".arc";
    CliRun r = run({"create", name, "--method", m, "a.txt", "Data.bin"});
    if (r.exit_code == 0) {
      CliRun t = run({"test", name});
      EXPECT_EQ(t.exit_code, 0) << t.out;
    } else {
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err.find("cannot pack"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir.path / name));
    }
    // Storing works for whatever bytes a file holds, so method 2 may not use the refusal branch,
    // and neither may best, which has to settle on a method that works.
    if (std::string(m) == "2" || std::string(m) == "best") {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
  // best never loses to storing.
  EXPECT_LE(fs::file_size(dir.path / "mbest.arc"), fs::file_size(dir.path / "m2.arc"));
}

TEST_F(SfxpackCli, AttachAndSfx) {
  write_file(dir.path / "stub.bin", fake_stub());
  ASSERT_EQ(run({"create", "out.arc", "--method", "2", "a.txt"}).exit_code, 0);

  CliRun r = run({"attach", "stub.bin", "out.arc", "Self-Extract.exe"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Bytes sfx = read_file(dir.path / "Self-Extract.exe");
  // The command must give the same bytes as the library call, with the output's base name as the
  // third argument.
  EXPECT_EQ(sfx, attach(fake_stub(), read_file(dir.path / "out.arc"), "Self-Extract.exe"));
  // 50 is the size of the fake stub, so only the stub's part is searched. Self-Extract is cut to
  // eight characters, SELF-EXT.
  EXPECT_EQ(find_stub_params(Bytes(sfx.begin(), sfx.begin() + 50)).fallback_name, "SELF-EXT.EXE");
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "Self-Extract.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  CliRun l = run({"list", "Self-Extract.exe"});
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_NE(l.out.find("self-extractor, archive at offset " + std::to_string(fake_stub().size())),
            std::string::npos)
      << l.out;
  EXPECT_NE(l.out.find("  a.txt\r\n"), std::string::npos) << l.out;
  EXPECT_EQ(run({"test", "Self-Extract.exe"}).exit_code, 0);

  // One step, and the same bytes.
  r = run({"sfx", "one.exe", "--method", "2", "--stub", "stub.bin", "a.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The archive part equals out.arc because the input and method are the same, but the stub part
  // is filled in for one.exe. Comparing with Self-Extract.exe would fail on the name field.
  EXPECT_EQ(read_file(dir.path / "one.exe"),
            attach(fake_stub(), read_file(dir.path / "out.arc"), "one.exe"));

  // Attaching a stub to a stub yields a file with two tags. Its first block also has an offset
  // filled in, yet the expected message is "more than once", so duplicates have to be detected
  // before a used stub.
  write_file(dir.path / "twice.bin", attach(fake_stub(), fake_stub(), "x"));
  expect_refused({"attach", "Self-Extract.exe", "out.arc", "again.exe"}, "already has an archive");
  expect_refused({"attach", "twice.bin", "out.arc", "again.exe"}, "more than once");
  expect_refused({"attach", "a.txt", "out.arc", "again.exe"}, "no parameter block");
  expect_refused({"attach", "stub.bin", "missing.arc", "again.exe"}, "missing.arc");
  expect_refused({"attach", "stub.bin", "out.arc", "+++"}, "DOS file name");
  // sfx applies the same stub checks as attach, and again.exe must not be left behind, which
  // expect_refused verifies through the directory's names.
  expect_refused({"sfx", "again.exe", "--stub", "Self-Extract.exe", "a.txt"}, "already has");
  expect_refused({"sfx", "again.exe", "--stub", "stub.bin", "bad name.txt"}, "bad name.txt");
}

TEST_F(SfxpackCli, HelpNamesTheRules) {
  for (const char* cmd : {"create", "attach", "sfx", "list", "test"}) {
    SCOPED_TRACE(cmd);
    CliRun r = run({cmd, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Exit codes"), std::string::npos) << r.out;
  }
  // The help has to explain how names are shortened, and MY-SELFE.EXE is the result the attach
  // test above expects for My-Self.Extract.exe. If the shortening rule changes, the help text and
  // both tests change together.
  EXPECT_NE(run({"create", "--help"}).out.find("8.3"), std::string::npos);
  EXPECT_NE(run({"attach", "--help"}).out.find("MY-SELFE.EXE"), std::string::npos);
}

}  // namespace
