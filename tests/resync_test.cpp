// Resynchronisation over long runs of marker bytes: the scans test their
// candidates from the input buffer, across its refills, and must count,
// report and stop exactly where a byte-by-byte scan does.
#include <gtest/gtest.h>

#include <random>

#include "run/run_context.h"
#include "pack/stub_attach.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

const std::string kWarning = "Warning!  Encountered bad archive header!\r\n";
const std::string kCut = "Archive is truncated or damaged; extracting what is sound.\r\n";

std::string skipped(size_t n) { return kWarning + "Skipped " + std::to_string(n) + " bytes.\r\n"; }

EntryInfo named(const std::string& name) { return make_entry(name, 2, to_bytes(name)); }

Bytes run_of(uint8_t byte, size_t n) { return Bytes(n, byte); }

// Free paragraphs that leave a 1024-byte input buffer behind the state block:
// the scans then refill it many times.
constexpr uint16_t kSmallBuffers = 2516 + 900;

struct ScanCase {
  std::string what;
  Bytes archive;
  std::string console;
  uint8_t exit_code;
};

void run_cases(const std::vector<ScanCase>& cases) {
  for (bool small : {false, true}) {
    for (const ScanCase& c : cases) {
      const std::string what = c.what + (small ? " (1024-byte buffer)" : "");
      prepare_fake_stub(c.archive);
      if (small) fake::set_free_paragraphs(kSmallBuffers);
      EXPECT_EQ(run_fake_stub(), c.exit_code) << what;
      if (small) {
        EXPECT_EQ(ctx.input_size, 1024) << what;
      }
      EXPECT_EQ(fake::dos().console, c.console) << what;
    }
  }
}

// A run of n bytes 1Ah between two entries: every 1Ah is a candidate whose
// method (1Ah) is not sound, up to the next entry's marker; the count runs
// from the byte behind the first 1Ah, where the scan starts, to the byte
// behind that marker. The lengths put the sound marker on and around the
// refills of the small buffer.
TEST(Resynchronisation, RunsOfEntryMarkersBetweenEntries) {
  const std::string a = expanding_line("A.TXT"), b = expanding_line("B.TXT");
  std::vector<ScanCase> cases;
  for (size_t n : {1, 2, 27, 28, 29, 30, 1000, 1023, 1024, 1025, 1052, 1053, 2047, 2048, 2049, 5000, 70000}) {
    cases.push_back({"1Ah x " + std::to_string(n),
                     ArchiveBuilder().entry(named("A.TXT")).raw(run_of(0x1A, n)).entry(named("B.TXT")).end_marker().bytes(),
                     a + skipped(n) + b, 0});
  }
  run_cases(cases);
}

// Candidates with a sound method whose sizes are not sound, a sound header
// that only the end of the file cuts short, the end marker as the header
// found, and a run to the end of the file.
TEST(Resynchronisation, CandidatesNearTheEndAndAcrossRefills) {
  const std::string a = expanding_line("A.TXT"), b = expanding_line("B.TXT");
  EntryInfo bad = named("X.TXT");
  bad.expanded_size = 0x01CB0000;  // unsound: its own marker is passed over
  const Bytes bad_header = entry_header(bad);
  const Bytes b_whole = ArchiveBuilder().entry(named("B.TXT")).bytes();
  const Bytes b_cut(b_whole.begin(), b_whole.begin() + 28);

  std::vector<ScanCase> cases = {
      {"unsound headers of sound methods inside a run",
       [&] {
         ArchiveBuilder x;
         x.entry(named("A.TXT")).raw(run_of(0x1A, 1000)).raw(bad_header).raw(run_of(0x1A, 10)).raw(bad_header);
         return x.raw(run_of(0x1A, 3)).entry(named("B.TXT")).end_marker().bytes();
       }(),
       a + skipped(1000 + 29 + 10 + 29 + 3) + b, 0},
      {"the end marker found behind a run",
       ArchiveBuilder().entry(named("A.TXT")).raw(run_of(0x1A, 1500)).end_marker().bytes(), a + skipped(1500), 0},
      {"the end marker as the last two bytes of the file",
       ArchiveBuilder().entry(named("A.TXT")).raw(run_of(0x1A, 1021)).end_marker().bytes(), a + skipped(1021), 0},
      // The file ends before a whole header: nothing found, no count, and
      // exit code 1 for the cut. The search for records starts one byte
      // behind the last 1Ah.
      {"a run to the end of the file",
       ArchiveBuilder().entry(named("A.TXT")).raw(run_of(0x1A, 3000)).bytes(), kCut + a + kWarning, 1},
      {"a header one byte short at the end of the file",
       // The record search starts behind its marker, inside its name.
       ArchiveBuilder().entry(named("A.TXT")).raw(run_of(0x1A, 1000)).raw(b_cut).bytes(),
       kWarning + kCut + a + kWarning, 1},
      {"a record found one byte behind the last 1Ah of a run that ends the walk",
       ArchiveBuilder().entry(named("A.TXT")).raw(run_of(0x1A, 2000)).raw("x").comment(0, "hi").bytes(),
       "hi\r\n" + kCut + a + kWarning, 1},
  };
  run_cases(cases);
}

// Runs of FEh behind the end marker: every FEh is a record candidate of type
// FEh, which is passed over; a candidate with fewer than 7 bytes behind it
// ends the records.
TEST(Resynchronisation, RunsOfRecordMarkers) {
  const std::string a = expanding_line("A.TXT");
  auto one = [] { return ArchiveBuilder().entry(named("A.TXT")).end_marker(); };
  std::vector<ScanCase> cases;
  for (size_t n : {1, 6, 7, 8, 1016, 1017, 1023, 1024, 1025, 3000}) {
    cases.push_back({"j, FEh x " + std::to_string(n) + ", a comment",
                     one().raw("j").raw(run_of(0xFE, n)).comment(1, "c").end_record().bytes(),
                     skipped(n + 1) + "c\r\n" + a, 0});
  }
  cases.push_back({"a run of FEh to the end of the file", one().raw("j").raw(run_of(0xFE, 2500)).bytes(),
                   kWarning + a, 0});
  cases.push_back({"an end record found by the scan", one().raw("j").raw(run_of(0xFE, 1030)).end_record(true).bytes(),
                   skipped(1031) + a, 0});
  cases.push_back({"an end record too short to be read by the scan",
                   one().raw("j").raw(run_of(0xFE, 1030)).end_record().bytes(), kWarning + a, 0});
  cases.push_back({"a comment record one byte short",
                   one().raw("j").raw(run_of(0xFE, 1030)).raw(Bytes{0xFE, 1, 1, 0, 0, 0, 0}).bytes(), kWarning + a, 0});
  run_cases(cases);
}

// A read that fails during a scan ends it with the table text and exit code
// 7; whatever read it is, the run reports it once and begins no entry after
// it (after a failure in the first pass the second pass still does its
// first entry, as after any failed read there).
TEST(Resynchronisation, AFailedReadDuringAScanEndsTheRun) {
  const Bytes archive =
      ArchiveBuilder().entry(named("A.TXT")).raw(run_of(0x1A, 5000)).entry(named("B.TXT")).end_marker().bytes();
  prepare_fake_stub(archive);
  fake::set_free_paragraphs(kSmallBuffers);
  run_fake_stub();
  const unsigned reads = fake::dos().calls[fake::Call::Read];
  for (unsigned n = 1; n <= reads; ++n) {
    prepare_fake_stub(archive);
    fake::set_free_paragraphs(kSmallBuffers);
    fake::fail_at(fake::Call::Read, n, 30);
    EXPECT_EQ(run_fake_stub(), 7) << n;
    const std::string& out = fake::dos().console;
    const size_t at = out.find("Disk Error\r\n");
    ASSERT_NE(at, std::string::npos) << n;
    EXPECT_EQ(out.find("Disk Error\r\n", at + 1), std::string::npos) << n;
    // B is never begun after the message (a failure in B's own reads comes
    // after its line).
    EXPECT_EQ(out.find("Expanding B.TXT", at), std::string::npos) << n;
    if (out.find("Expanding B.TXT") == std::string::npos) {
      EXPECT_EQ(fake::dos().files.count("B.TXT"), 0u) << n;
    }
  }
}

// Random stretches of 1Ah, FEh, near-sound headers and noise between
// entries, listed (/L) and compared with a byte-by-byte model of the entry
// scan: the same warnings, the same counts, the same entries. The noise
// holds no 01h, so that no comment of an entry turns up among the records
// and the second pass prints nothing of the record search.
struct EntryScanModel {
  const Bytes& file;
  std::vector<std::string> lines;

  uint8_t at(size_t i) const { return i < file.size() ? file[i] : 0xFF; }
  uint32_t le32(size_t i) const {
    return at(i) | at(i + 1) << 8 | at(i + 2) << 16 | static_cast<uint32_t>(at(i + 3)) << 24;
  }
  bool sound(size_t p) const {
    if (at(p) != 0x1A || at(p + 1) > 11) return false;
    if (at(p + 1) == 0) return true;
    return le32(p + 15) < 0x80000000u && (le32(p + 25) >> 16) <= 0x1CA;
  }
  // The sound header from p on, or -1 when the file ends first.
  long find(size_t p) {
    if (sound(p)) return static_cast<long>(p);
    lines.push_back("Warning!  Encountered bad archive header!");
    for (size_t q = p + 1; q < file.size(); ++q) {
      if (file[q] != 0x1A || !sound(q)) continue;
      lines.push_back("Skipped " + std::to_string(q - p) + " bytes.");
      return static_cast<long>(q);
    }
    return -1;
  }
  // As the list shows a name on DOS, without the blanks behind it.
  static std::string shown_name(const uint8_t* name) {
    std::string s;
    size_t n = 0;
    while (n < 13 && name[n] != 0) ++n;
    if (n == 13) return "?";
    for (size_t i = 0; i < n; ++i) s += name[i] < 0x20 || name[i] == 0x7F ? '?' : static_cast<char>(name[i]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  void walk(size_t p) {
    long h;
    while ((h = find(p)) >= 0 && file[h + 1] != 0) {
      lines.push_back(shown_name(&file[h + 2]));
      p = static_cast<size_t>(h) + 29 + le32(h + 15);
    }
  }
};

TEST(Resynchronisation, RandomDamageMatchesAByteByByteScan) {
  std::mt19937 rng(20);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto junk = [&] {
    Bytes j;
    const uint32_t target = pick(4) == 0 ? 1000 + pick(3000) : pick(60);
    while (j.size() < target) {
      const uint32_t k = pick(10);
      if (k < 3) {
        j.insert(j.end(), 1 + pick(1500), 0x1A);
      } else if (k < 5) {
        j.insert(j.end(), 1 + pick(1500), 0xFE);
      } else if (k < 7) {
        EntryInfo e = named("N.TXT");
        e.method = static_cast<uint8_t>(2 + pick(10));
        e.expanded_size = pick(2) ? 0x01CB0000 : 7;
        Bytes h = entry_header(e);
        if (e.expanded_size == 7) h[18] = 0x80;  // packed size 2^31 or more
        j.insert(j.end(), h.begin(), h.begin() + 1 + pick(29));
      } else {
        for (uint32_t i = pick(100); i > 0; --i) j.push_back(static_cast<uint8_t>(2 + pick(254)));
      }
    }
    j.resize(target);
    return j;
  };
  for (int round = 0; round < 300; ++round) {
    ArchiveBuilder x;
    for (uint32_t i = pick(4); i > 0; --i) {
      std::string name = "F";  // (built up: GCC 12 warns falsely on "F" + ... + ".TXT")
      name += std::to_string(i);
      name += ".TXT";
      x.entry(named(name));
      if (pick(3) != 0) x.raw(junk());
    }
    if (pick(5) != 0) x.end_marker();
    if (pick(2)) x.raw(junk());
    prepare_fake_stub(x.bytes());
    if (pick(2)) fake::set_free_paragraphs(kSmallBuffers);
    EntryScanModel model{fake::dos().files["SFX.EXE"].data, {}};
    model.walk(kFakeImageSize);
    run_fake_stub("/L");

    // The second pass: from the heading to the count, names and messages.
    const std::string& out = fake::dos().console;
    const std::string heading = "Name               Size    Packed Method  Date       Time\r\n";
    size_t i = out.find(heading);
    ASSERT_NE(i, std::string::npos) << round;
    std::vector<std::string> lines;
    for (i += heading.size(); i < out.size();) {
      const size_t end = out.find("\r\n", i);
      ASSERT_NE(end, std::string::npos) << round;
      const std::string line = out.substr(i, end - i);
      i = end + 2;
      if (line.find(" entr") != std::string::npos && i == out.size()) break;
      const bool message = line.rfind("Warning!", 0) == 0 || line.rfind("Skipped ", 0) == 0;
      std::string name = line.substr(0, 13);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      lines.push_back(message ? line : name);
    }
    EXPECT_EQ(lines, model.lines) << "round " << round;
  }
}

// The real program: an entry, 20 MB of 1Ah, an entry, listed and
// extracted. A scan that seeks and re-reads at every 1Ah takes minutes
// here (and the run is stopped after one).
TEST(ResynchronisationEndToEnd, TwentyMegabytesOfEntryMarkers) {
  TempDir t;
  constexpr size_t kRun = 20000000;
  const Bytes archive = ArchiveBuilder()
                            .entry(make_entry("A.TXT", 2, to_bytes("alpha\n")))
                            .raw(run_of(0x1A, kRun))
                            .entry(make_entry("B.TXT", 11, Bytes(3000, 'b')))
                            .end_marker()
                            .bytes();
  const fs::path out = t.path / "OUT.EXE";
  write_file(out, attach(read_file(SFXSTUB_PATH), archive, out.string()));
  fs::permissions(out, fs::perms::owner_all);

  ProcessResult r = run_process({out.string(), "/L"}, t.path);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find("Skipped 20000000 bytes.\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("2 entries\r\n"), std::string::npos);

  r = run_process({out.string()}, t.path);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Skipped 20000000 bytes.\r\n"), std::string::npos);
  EXPECT_EQ(read_file(t.path / "A.TXT"), to_bytes("alpha\n"));
  EXPECT_EQ(read_file(t.path / "B.TXT"), Bytes(3000, 'b'));
}

}  // namespace
