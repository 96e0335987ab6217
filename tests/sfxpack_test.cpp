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

#include "archive_builder.h"
#include "archive_reader.h"
#include "dos_names.h"
#include "driver/run_context.h"
#include "memory_expand.h"
#include "platform/fake/fake_dos.h"
#include "stub_attach.h"
#include "sfxpack_cli.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// ---- 8.3 names --------------------------------------------------------------

TEST(SfxpackDosNames, MappedNames) {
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
    EXPECT_EQ(dos_name_refusal(name), "");
  }
}

TEST(SfxpackDosNames, RefusedNamesSayWhy) {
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
    if (tz) saved_ = tz;
    use("UTC0");
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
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
  EXPECT_EQ(format_dos_date_time(0x5A21, 0x6000), "2025-01-01 12:00:00");
  EXPECT_EQ(format_dos_date_time(0xFF9F, 0xBF7D), "2107-12-31 23:59:58");
}

TEST_F(SfxpackDosTime, UsesLocalTime) {
  use("EST5");  // five hours behind, no summer time
  DosDateTime d = dos_date_time(1735732800);  // 12:00 UTC
  EXPECT_EQ(d.date, 0x5A21);
  EXPECT_EQ(d.time, 7 << 11);
  d = dos_date_time(315550800 - 1);  // 1980-01-01 04:59:59 UTC is still 1979 here
  EXPECT_EQ(d.date, 0x0021);
  EXPECT_EQ(d.time, 0);
}

// ---- Attaching --------------------------------------------------------------

// A stand-in for the stub: some bytes, the tag with its block, some more.
Bytes fake_stub(uint16_t environment = 0, uint32_t offset = 0, char name_fill = 0) {
  Bytes stub = to_bytes("MZ fake stub image ");
  const size_t tag_at = stub.size();
  stub.insert(stub.end(), kStubParamsTag, kStubParamsTag + kStubParamsTagSize);
  stub.push_back(static_cast<uint8_t>(environment));
  stub.push_back(static_cast<uint8_t>(environment >> 8));
  for (int i = 0; i < 4; ++i) stub.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  stub.insert(stub.end(), 13, static_cast<uint8_t>(name_fill));
  stub.insert(stub.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(stub.size(), tag_at + 8 + 19 + 4);
  return stub;
}

TEST(SfxpackAttach, FillsOffsetAndNameAndAppendsTheArchive) {
  // The name field arrives dirty and the environment segment non-zero: the
  // name must be NUL-padded, the segment kept.
  const Bytes stub = fake_stub(0x1234, 0, 'Q');
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "hello").end_marker().bytes();
  Bytes out = attach(stub, archive, "some/dir/My-Self.Extract.exe");

  ASSERT_EQ(out.size(), stub.size() + archive.size());
  EXPECT_TRUE(std::equal(archive.begin(), archive.end(), out.begin() + stub.size()));
  StubParamsView v = find_stub_params(Bytes(out.begin(), out.begin() + stub.size()));
  EXPECT_EQ(v.tag_offset, 19u);
  EXPECT_EQ(v.params_offset, 27u);
  EXPECT_EQ(v.environment_segment, 0x1234);
  EXPECT_EQ(v.archive_offset, stub.size());
  EXPECT_EQ(v.fallback_name, "MY-SELFE.EXE");
  EXPECT_EQ(out[v.params_offset + 6 + 12], 0);  // padded to the field's end
  // Nothing outside the two fields changes.
  Bytes expected = stub;
  std::memcpy(expected.data() + 27 + 2, out.data() + 27 + 2, 4 + 13);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));

  EXPECT_EQ(find_stub_params(attach(stub, archive, "sfx.exe")).fallback_name, "SFX.EXE");
  EXPECT_EQ(find_stub_params(attach(stub, archive, "selfextractor")).fallback_name, "SELFEXTR");
  EXPECT_THROW(attach(stub, archive, "dir/+++"), std::runtime_error);
}

TEST(SfxpackAttach, RefusesBadStubs) {
  const Bytes archive = ArchiveBuilder().end_marker().bytes();
  Bytes twice = fake_stub();
  Bytes again = fake_stub();
  twice.insert(twice.end(), again.begin(), again.end());
  Bytes cut = fake_stub();
  cut.resize(19 + 8 + 18);  // ends inside the block
  const std::pair<const char*, Bytes> cases[] = {
      {"no parameter block", to_bytes("MZ no tag here, just bytes")},
      {"more than once", twice},
      {"ends inside", cut},
      {"already has an archive", fake_stub(0, 77)},
  };
  for (const auto& [why, stub] : cases) {
    SCOPED_TRACE(why);
    try {
      attach(stub, archive, "out.exe");
      ADD_FAILURE() << "attached";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

TEST(SfxpackAttach, ListingFindsTheArchiveBehindTheStub) {
  const Bytes archive = ArchiveBuilder().stored("A.TXT", "hello").end_marker().bytes();
  const Bytes stub = fake_stub();
  ArchiveListing sfx = read_listing(attach(stub, archive, "x.exe"));
  EXPECT_TRUE(sfx.location.self_extractor);
  EXPECT_EQ(sfx.location.offset, stub.size());
  ASSERT_EQ(sfx.entries.size(), 1u);
  EXPECT_EQ(sfx.entries[0].name, "A.TXT");
  EXPECT_TRUE(sfx.damage.empty());

  // An unattached stub, or an archive that holds a stub as an entry, is read
  // from offset 0.
  EXPECT_FALSE(read_listing(stub).location.self_extractor);
  EXPECT_TRUE(read_listing(stub).location.unattached_stub);
  Bytes stored_sfx = ArchiveBuilder()
                         .entry(make_entry("X.EXE", 2, attach(stub, archive, "x.exe")))
                         .end_marker()
                         .bytes();
  ArchiveListing nested = read_listing(stored_sfx);
  EXPECT_FALSE(nested.location.self_extractor);
  ASSERT_EQ(nested.entries.size(), 1u);
  EXPECT_EQ(nested.entries[0].name, "X.EXE");

  Bytes bad = attach(stub, archive, "x.exe");
  bad.resize(stub.size() - 1);  // offset now past the end
  EXPECT_THROW(read_listing(bad), std::runtime_error);
}

// ---- Reading archives -------------------------------------------------------

Bytes garbage(size_t n, uint8_t seed = 3) {
  Bytes g(n);
  for (size_t i = 0; i < n; ++i) {
    g[i] = static_cast<uint8_t>((seed + i * 41) % 253);
    if (g[i] == 0x1A || g[i] == 0xFE) g[i] = 0x20;
  }
  return g;
}

EntryInfo named(const std::string& name) { return make_entry(name, 2, to_bytes(name + " data")); }

TEST(SfxpackReader, EntriesCommentsAndOtherRecords) {
  const Bytes a = ArchiveBuilder()
                      .entry(named("A.TXT"))
                      .entry(named("B.TXT"))
                      .entry(named("C.TXT"))
                      .end_marker()
                      .comment(0, "whole")
                      .record(7, 1, to_bytes("skipped by its length \xFE\x01"))
                      .comment(2, "second")
                      .comment(9, "no such entry")
                      .end_record()
                      .bytes();
  ArchiveListing l = read_archive(a, 0);
  ASSERT_EQ(l.entries.size(), 3u);
  EXPECT_EQ(l.entries[1].name, "B.TXT");
  EXPECT_EQ(l.entries[1].header_offset, l.entries[0].data_offset + l.entries[0].packed_size);
  EXPECT_EQ(l.entries[2].packed_present, l.entries[2].packed_size);
  EXPECT_TRUE(l.end_marker);
  EXPECT_TRUE(l.damage.empty());
  EXPECT_EQ(l.archive_comment, "whole");
  EXPECT_FALSE(l.entries[0].comment.has_value());
  EXPECT_EQ(l.entries[1].comment, "second");
  EXPECT_EQ(l.other_records, 1u);
  ASSERT_EQ(l.comments.size(), 3u);
  EXPECT_FALSE(l.comments[2].shown);

  // Out of order: the record for entry 1 behind the one for entry 2 is
  // never shown, and hides the one for entry 3 behind it.
  const Bytes b = ArchiveBuilder()
                      .entry(named("A.TXT"))
                      .entry(named("B.TXT"))
                      .entry(named("C.TXT"))
                      .end_marker()
                      .comment(2, "two")
                      .comment(1, "one")
                      .comment(3, "three")
                      .bytes();
  l = read_archive(b, 0);
  EXPECT_FALSE(l.entries[0].comment.has_value());
  EXPECT_EQ(l.entries[1].comment, "two");
  EXPECT_FALSE(l.entries[2].comment.has_value());
  ASSERT_EQ(l.comments.size(), 3u);
  EXPECT_FALSE(l.comments[1].shown);
  EXPECT_FALSE(l.comments[2].shown);
}

struct DamageCase {
  const char* what;
  Bytes archive;
  std::vector<std::string> names;
  std::vector<std::pair<uint64_t, uint64_t>> skipped;  // offset, length
  bool end_marker;
};

TEST(SfxpackReader, DamageAndResynchronisation) {
  const Bytes a = entry_header(named("A.TXT"));
  const size_t a_size = a.size() + named("A.TXT").packed.size();
  Bytes fake_marker = garbage(60);
  fake_marker[5] = 0x1A;  // followed by no sound header
  EntryInfo method12 = named("X.TXT");
  method12.method = 12;
  EntryInfo method4 = named("M.TXT");
  method4.method = 4;
  EntryInfo too_big = named("X.TXT");
  too_big.expanded_size = 0x01CB0000;
  Bytes cut = ArchiveBuilder().entry(named("A.TXT")).entry(named("B.TXT")).bytes();
  cut.resize(a_size + 20);

  const std::vector<DamageCase> cases = {
      {"garbage before the first entry",
       ArchiveBuilder().raw(garbage(100)).entry(named("A.TXT")).end_marker().bytes(),
       {"A.TXT"}, {{0, 100}}, true},
      {"garbage between entries, with a stray marker in it",
       ArchiveBuilder().entry(named("A.TXT")).raw(fake_marker).entry(named("B.TXT")).end_marker().bytes(),
       {"A.TXT", "B.TXT"}, {{a_size, 60}}, true},
      {"method 12 and a too large size are unsound; method 4 is sound",
       ArchiveBuilder().entry(method12).entry(too_big).entry(method4).end_marker().bytes(),
       {"M.TXT"}, {{0, 2 * a_size}}, true},
      {"resynchronised onto the end marker",
       ArchiveBuilder().entry(named("A.TXT")).raw(garbage(9)).end_marker().bytes(),
       {"A.TXT"}, {{a_size, 9}}, true},
      {"a header cut short by the end of the file", cut, {"A.TXT"}, {}, false},
      {"no end marker", ArchiveBuilder().entry(named("A.TXT")).bytes(), {"A.TXT"}, {}, false},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveListing l = read_archive(c.archive, 0);
    std::vector<std::string> names;
    for (const ListedEntry& e : l.entries) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    for (const DamagedStretch& d : l.damage)
      if (d.resynchronised) skipped.emplace_back(d.offset, d.length);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(l.end_marker, c.end_marker);
  }

  // The file ending inside a header: the rest is damage that leads nowhere,
  // and the search for records, which starts inside it, finds nothing either.
  ArchiveListing l = read_archive(cut, 0);
  ASSERT_EQ(l.damage.size(), 2u);
  EXPECT_FALSE(l.damage[0].resynchronised);
  EXPECT_FALSE(l.damage[0].in_records);
  EXPECT_EQ(l.damage[0].offset, a_size);
  EXPECT_EQ(l.damage[0].length, 20u);
  EXPECT_EQ(l.records_offset, a_size + 2);
  EXPECT_TRUE(l.damage[1].in_records);
  EXPECT_EQ(l.damage[1].length, 18u);

  // Packed data that runs past the end of the file.
  Bytes short_data = ArchiveBuilder().entry(named("A.TXT")).bytes();
  short_data.resize(short_data.size() - 3);
  l = read_archive(short_data, 0);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].packed_present + 3, l.entries[0].packed_size);
}

TEST(SfxpackReader, DamagedRecords) {
  // A byte that is no record marker: the scan passes over an FEh of another
  // type and takes the comment behind it.
  Bytes junk = garbage(30);
  junk[4] = 0xFE;
  junk[5] = 0x07;
  const Bytes a = ArchiveBuilder()
                      .entry(named("A.TXT"))
                      .end_marker()
                      .raw(junk)
                      .comment(1, "found again")
                      .end_record()
                      .bytes();
  ArchiveListing l = read_archive(a, 0);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].comment, "found again");
  ASSERT_EQ(l.damage.size(), 1u);
  EXPECT_TRUE(l.damage[0].in_records);
  EXPECT_TRUE(l.damage[0].resynchronised);
  EXPECT_EQ(l.damage[0].offset, l.records_offset);
  EXPECT_EQ(l.damage[0].length, 30u);
}

// The stub itself, run on the in-memory DOS, is the judge of what the reader
// must find: the entries it expands, the counts of bytes it skips, and the
// comments it shows.
TEST(SfxpackReader, AgreesWithTheStub) {
  Bytes junk = garbage(40);
  junk[7] = 0x1A;
  junk[20] = 0xFE;
  junk[21] = 0x05;
  const std::vector<Bytes> archives = {
      ArchiveBuilder().entry(named("A.TXT")).raw(garbage(100)).entry(named("B.TXT"))
          .end_marker().comment(0, "archive").comment(2, "for b").bytes(),
      ArchiveBuilder().raw(junk).entry(named("A.TXT")).raw(junk).entry(named("B.TXT"))
          .raw(junk).end_marker().raw(junk).comment(1, "for a").raw(junk).comment(2, "for b")
          .end_record().bytes(),
      ArchiveBuilder().entry(named("A.TXT")).entry(named("B.TXT")).end_marker()
          .comment(2, "two").comment(1, "one").bytes(),
      ArchiveBuilder().entry(named("A.TXT")).record(3, 0, garbage(12)).entry(named("B.TXT"))
          .end_marker().record(9, 1, to_bytes("other")).comment(1, "one").bytes(),
  };
  const std::regex skipped_re("Skipped ([0-9]+) bytes\\.");
  const std::regex expanding_re("Expanding ([A-Z.]+) ");
  for (size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(i);
    run_fake(archives[i]);
    const std::string console = fake::dos().console;

    ArchiveListing l = read_archive(archives[i], 0);
    std::vector<std::string> names, stub_names;
    for (const ListedEntry& e : l.entries) names.push_back(e.name);
    for (std::sregex_iterator m(console.begin(), console.end(), expanding_re), end; m != end; ++m)
      stub_names.push_back((*m)[1]);
    EXPECT_EQ(names, stub_names);

    std::vector<uint64_t> counts, stub_counts;
    for (const DamagedStretch& d : l.damage)
      if (d.resynchronised) counts.push_back(d.length);
    for (std::sregex_iterator m(console.begin(), console.end(), skipped_re), end; m != end; ++m)
      stub_counts.push_back(std::stoull((*m)[1]));
    std::sort(counts.begin(), counts.end());
    std::sort(stub_counts.begin(), stub_counts.end());
    EXPECT_EQ(counts, stub_counts);

    // Every comment the reader says is shown appears, and no other.
    for (const CommentRecord& c : l.comments)
      EXPECT_EQ(console.find(c.text + "\r\n") != std::string::npos, c.shown) << c.text;
  }
}

TEST(SfxpackReader, CheckEntry) {
  EntryInfo good = named("A.TXT");
  EntryInfo bad_crc = named("B.TXT");
  bad_crc.crc ^= 1;
  EntryInfo bad_size = named("C.TXT");
  bad_size.expanded_size += 1;
  EntryInfo method4 = named("D.TXT");
  method4.method = 4;
  Bytes a = ArchiveBuilder().entry(good).entry(bad_crc).entry(bad_size).entry(method4).entry(good).bytes();
  a.resize(a.size() - 2);  // the last entry loses two packed bytes
  ArchiveListing l = read_archive(a, 0);
  ASSERT_EQ(l.entries.size(), 5u);
  const std::pair<bool, const char*> expected[] = {
      {true, "ok"},
      {false, "CRC mismatch"},
      {false, "expanded size"},
      {false, "method 4 not supported"},
      {false, "cut short"},
  };
  for (size_t i = 0; i < l.entries.size(); ++i) {
    SCOPED_TRACE(i);
    EntryCheck c = check_entry(a, l.entries[i]);
    EXPECT_EQ(c.ok, expected[i].first);
    EXPECT_NE(c.status.find(expected[i].second), std::string::npos) << c.status;
  }
}

// ---- The command line -------------------------------------------------------

class SfxpackCli : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.path / "a.txt", "first file\r\n");
    Bytes binary(3000);
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
    write_file(dir.path / "Data.bin", binary);
    set_mtime(dir.path / "a.txt", 1735732800);     // 2025-01-01 12:00:00
    set_mtime(dir.path / "Data.bin", 100000000);   // 1973: before 1980
  }
  CliRun run(const std::vector<std::string>& args) { return sfxpack(dir.path, args); }
  // An error: exit 2, lines on stderr that each start "sfxpack: " (one per
  // reason), nothing new in the directory.
  void expect_refused(const std::vector<std::string>& args, const std::string& why) {
    std::vector<std::string> before = dir_names(dir.path);
    CliRun r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(all_error_lines(r.err)) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_EQ(dir_names(dir.path), before);
  }
  TempDir dir;
};

TEST_F(SfxpackCli, CreateWritesExactlyTheArchive) {
  CliRun r = run({"create", "out.arc", "-q", "--method", "2", "--comment", "Hello\nworld\n", "--entry-comment",
               "data.bin=Binary", "--entry-comment", "a.txt=First", "a.txt", "Data.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  EntryInfo a = make_entry("A.TXT", 2, read_file(dir.path / "a.txt"));
  EntryInfo d = make_entry("DATA.BIN", 2, read_file(dir.path / "Data.bin"));
  d.date = 0x0021;  // clamped to 1980-01-01 00:00:00
  d.time = 0;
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
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(SfxpackCli, ListAndTestRoundTrip) {
  write_file(dir.path / "note.txt", "Archive note\nsecond line\n");
  ASSERT_EQ(run({"create", "out.arc", "--method", "2", "--comment-file", "note.txt", "--entry-comment",
                 "A.TXT=About a", "a.txt", "Data.bin"})
                .exit_code,
            0);
  CliRun l = run({"list", "out.arc"});
  ASSERT_EQ(l.exit_code, 0) << l.err;
  const std::string a_crc = [&] {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", crc16_of(read_file(dir.path / "a.txt")));
    return std::string(hex);
  }();
  EXPECT_NE(l.out.find("Archive comment:\n  Archive note\n  second line\n"), std::string::npos)
      << l.out;
  EXPECT_TRUE(std::regex_search(
      l.out, std::regex("A\\.TXT +2 +12 +12  2025-01-01 12:00:00  " + a_crc + "\n"
                        "    comment: About a\n")))
      << l.out;
  EXPECT_TRUE(std::regex_search(l.out, std::regex("DATA\\.BIN +2 +3000 +3000  1980-01-01 00:00:00")))
      << l.out;
  EXPECT_EQ(l.out.find("damaged"), std::string::npos);

  CliRun t = run({"test", "out.arc"});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("A.TXT: ok\nDATA.BIN: ok\n"), std::string::npos) << t.out;
  EXPECT_EQ(run({"list", "--check", "out.arc"}).exit_code, 0);
}

TEST_F(SfxpackCli, DamagedArchives) {
  Bytes junk(100, 'j');
  junk[50] = 0x1A;  // a marker that starts no sound header
  EntryInfo bad_crc = make_entry("BAD.TXT", 2, to_bytes("bad"));
  bad_crc.crc ^= 0x8000;
  EntryInfo method5 = make_entry("OLD.TXT", 2, to_bytes("old"));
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
  const size_t junk_at = 29 + 3;

  CliRun l = run({"list", "damaged.arc"});
  EXPECT_EQ(l.exit_code, 0) << l.err;
  const std::string damage = "damaged: 100 bytes skipped at offset " + std::to_string(junk_at);
  std::vector<std::string> order = {"A.TXT", damage, "BAD.TXT", "OLD.TXT", "B.TXT"};
  size_t at = 0;
  for (const std::string& s : order) {
    size_t found = l.out.find(s, at);
    ASSERT_NE(found, std::string::npos) << s << "\n" << l.out;
    at = found + s.size();
  }

  CliRun t = run({"test", "damaged.arc"});
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(t.out.find("A.TXT: ok\n" + damage + "\nBAD.TXT: CRC mismatch\n"
                       "OLD.TXT: method 5 not supported\nB.TXT: ok\n"),
            std::string::npos)
      << t.out;
  EXPECT_EQ(run({"list", "--check", "damaged.arc"}).exit_code, 1);

  // Damage alone fails the test, even when every entry found is sound.
  write_file(dir.path / "skipped.arc", ArchiveBuilder()
                                           .stored("A.TXT", "aaa")
                                           .raw(junk)
                                           .stored("B.TXT", "bbb")
                                           .end_marker()
                                           .bytes());
  t = run({"test", "skipped.arc"});
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(t.out.find("A.TXT: ok\ndamaged: 100 bytes skipped at offset 32\nB.TXT: ok\n"),
            std::string::npos)
      << t.out;

  // Bytes in front of a bare archive are something else's: the archive
  // starts at its first plausible chain of headers.
  write_file(dir.path / "behind.arc",
             ArchiveBuilder().raw(junk).stored("A.TXT", "aaa").end_marker().bytes());
  t = run({"test", "behind.arc"});
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_EQ(t.out, "A.TXT: ok\n1 entry ok\n");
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
    ASSERT_EQ(ftruncate(fd, 0x01CB0000), 0);
    ::close(fd);
  }
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"create", "new.arc", "a.txt", "sub/A.TXT"}, "A.TXT: one entry name for 2 files: a.txt sub/A.TXT"},
      {{"create", "new.arc", "a.txt", "longfilename.txt"}, "more than 8 characters"},
      {{"create", "new.arc", "two.dots.txt"}, "more than one dot"},
      {{"create", "new.arc", "missing.txt"}, "missing.txt"},
      {{"create", "new.arc", "fifo"}, "a FIFO, not a regular file"},
      {{"create", "new.arc", "huge.bin"}, "too large"},
      {{"create", "new.arc", "--method", "12", "a.txt"}, "--method"},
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
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + (args.size() > 1 ? args.back() : ""));
    expect_refused(args, why);
  }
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
  EXPECT_EQ(sfx, attach(fake_stub(), read_file(dir.path / "out.arc"), "Self-Extract.exe"));
  EXPECT_EQ(find_stub_params(Bytes(sfx.begin(), sfx.begin() + 50)).fallback_name, "SELF-EXT.EXE");
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "Self-Extract.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  CliRun l = run({"list", "Self-Extract.exe"});
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_NE(l.out.find("self-extractor, archive at offset " + std::to_string(fake_stub().size())),
            std::string::npos)
      << l.out;
  EXPECT_NE(l.out.find("A.TXT "), std::string::npos);
  EXPECT_EQ(run({"test", "Self-Extract.exe"}).exit_code, 0);

  // One step, and the same bytes.
  r = run({"sfx", "one.exe", "--method", "2", "--stub", "stub.bin", "a.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir.path / "one.exe"),
            attach(fake_stub(), read_file(dir.path / "out.arc"), "one.exe"));

  write_file(dir.path / "twice.bin", attach(fake_stub(), fake_stub(), "x"));
  expect_refused({"attach", "Self-Extract.exe", "out.arc", "again.exe"}, "already has an archive");
  expect_refused({"attach", "twice.bin", "out.arc", "again.exe"}, "more than once");
  expect_refused({"attach", "a.txt", "out.arc", "again.exe"}, "no parameter block");
  expect_refused({"attach", "stub.bin", "missing.arc", "again.exe"}, "missing.arc");
  expect_refused({"attach", "stub.bin", "out.arc", "+++"}, "DOS file name");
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
  EXPECT_NE(run({"create", "--help"}).out.find("8.3"), std::string::npos);
  EXPECT_NE(run({"attach", "--help"}).out.find("MY-SELFE.EXE"), std::string::npos);
}

}  // namespace
