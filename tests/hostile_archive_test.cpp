// Hostile archives through the whole stub: each a small fixture with the
// exact console bytes, the exit code and the files it must leave. Damage the
// archive and extraction tests already cover (garbage between entries,
// method 12, a packed size of 2^31, expanded sizes at the limit, a file cut
// in a header, comments out of order or past the end of the file, the
// unsafe-name classes) is not repeated here.
#include <gtest/gtest.h>

#include <functional>

#include "archive/archive_walk.h"
#include "driver/program.h"
#include "run/run_context.h"
#include "support/bit_writer.h"
#include "support/fixtures.h"

namespace {

const std::string kWarning = "Warning!  Encountered bad archive header!\r\n";
const std::string kBar = std::string(10, '\xB0') + std::string(10, '\b');
const std::string kMismatch = "CRC mismatch, file damaged.\r\n";
// The first pass found no end marker.
const std::string kCut = "Archive is truncated or damaged; extracting what is sound.\r\n";

std::string skipped(unsigned n) { return kWarning + "Skipped " + std::to_string(n) + " bytes.\r\n"; }

// The line of an entry whose expansion draws no cell before it ends.
std::string no_cells(const std::string& name, const std::string& end) {
  return "Expanding " + name + " " + kBar + end;
}

// LZW codes of 9 bits, fewer than the 8 of a group.
Bytes lzw9(std::initializer_list<uint16_t> codes) {
  BitWriter b;
  for (uint16_t c : codes) b.put(c, 9);
  return b.bytes();
}

// Method 11: node count, width, node values, then the symbol bits.
Bytes tree(uint16_t n, int width, std::initializer_list<uint32_t> values, const Bytes& symbols) {
  BitWriter b;
  b.put(n, 16).put(static_cast<uint32_t>(width), 8);
  for (uint32_t v : values) b.put(v, width);
  for (uint8_t s : symbols) b.put(s, 8);
  return b.bytes();
}

// An entry whose packed data is damaged: its CRC is that of the text it
// should have held, and its expanded size so large that no cell is drawn.
EntryInfo damaged(int method, const Bytes& packed) {
  EntryInfo e = make_entry("BAD.BIN", 2, to_bytes("intended"));
  e.method = static_cast<uint8_t>(method);
  e.packed = packed;
  e.expanded_size = kMaxExpandedSize;
  return e;
}

Bytes with_field(Bytes header, size_t at, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), header.begin() + static_cast<long>(at));
  return header;
}

Bytes cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

struct Hostile {
  std::string what;
  Bytes archive;
  std::string console;
  uint8_t exit_code;
  std::map<std::string, std::string> files;  // everything the run leaves besides SFX.EXE
  std::function<void()> setup = [] {};
};

void expect_outcome(const Hostile& c) {
  prepare_fake_stub(c.archive);
  c.setup();
  EXPECT_EQ(run_fake_stub(), c.exit_code) << c.what;
  EXPECT_EQ(fake::dos().console, c.console) << c.what;
  std::map<std::string, std::string> files;
  for (const auto& [path, file] : fake::dos().files)
    if (path != "SFX.EXE") files[path] = std::string(file.data.begin(), file.data.end());
  EXPECT_EQ(files, c.files) << c.what;
  EXPECT_LE(fake::dos().open_handles, 2u) << c.what;
}

const std::string kOk = expanding_line("OK.TXT");
Bytes ok_entry() { return ArchiveBuilder().stored("OK.TXT", "fine").bytes(); }

TEST(HostileArchive, UnsoundHeaders) {
  const Bytes good = entry_header(make_entry("X.TXT", 2, to_bytes("x")));
  auto bad = [&](size_t at, const Bytes& field) {
    return ArchiveBuilder().raw(with_field(good, at, field)).raw("x").raw(ok_entry()).end_marker().bytes();
  };
  const std::vector<Hostile> cases = {
      {"no marker where the first header stands", bad(0, {0x1B}), skipped(30) + kOk, 0, {{"OK.TXT", "fine"}}},
      {"method 255", bad(1, {0xFF}), skipped(30) + kOk, 0, {{"OK.TXT", "fine"}}},
      {"packed size FFFFFFFFh", bad(15, {0xFF, 0xFF, 0xFF, 0xFF}), skipped(30) + kOk, 0, {{"OK.TXT", "fine"}}},
      {"expanded size FFFFFFFFh", bad(25, {0xFF, 0xFF, 0xFF, 0xFF}), skipped(30) + kOk, 0, {{"OK.TXT", "fine"}}},
      // The record search behind it warns first, then the second pass.
      {"an archive of garbage alone", to_bytes("no archive here, just words"), kWarning + kCut + kWarning, 1, {}},
      {"an empty archive", {}, kCut + kWarning, 1, {}},
  };
  for (const Hostile& c : cases) expect_outcome(c);
}

// The file ends inside a header, at each kind of place. The record search
// starts two bytes into the cut header and warns as well (during the first
// pass, so before the entries) when it finds 8 bytes there.
TEST(HostileArchive, FileEndsMidHeaderOrMidRecord) {
  const Bytes header = entry_header(make_entry("X.TXT", 2, to_bytes("x")));
  std::vector<Hostile> cases;
  for (size_t n : {1, 2, 16, 18, 19, 28}) {
    cases.push_back({"cut after " + std::to_string(n) + " header bytes",
                     ArchiveBuilder().raw(ok_entry()).raw(cut(header, n)).bytes(),
                     (n >= 10 ? kWarning : "") + kCut + kOk + kWarning, 1,
                     {{"OK.TXT", "fine"}}});
  }
  const Bytes records = ArchiveBuilder().raw(ok_entry()).end_marker().comment(1, "about").bytes();
  // A record header of 5 bytes ends the records without a word.
  cases.push_back({"cut in a record header", cut(records, records.size() - 5 - 3), kOk, 0, {{"OK.TXT", "fine"}}});
  for (const Hostile& c : cases) expect_outcome(c);
}

TEST(HostileArchive, SizesAndOffsetsPastTheEndOfTheFile) {
  // Packed sizes that run past the end: the data ends early, the CRC decides,
  // and the next header lies behind the end of the file.
  EntryInfo stored_long = make_entry("S.TXT", 2, to_bytes("short"));
  stored_long.expanded_size = 1000;
  Bytes stored_archive = ArchiveBuilder().entry(stored_long).end_marker().bytes();
  stored_archive[15] = 0xE8;  // packed size 1000: the end marker is read as data
  stored_archive[16] = 0x03;
  EntryInfo m11 = make_entry("M.TXT", 11, to_bytes("method eleven, method eleven"));
  Bytes m11_archive = ArchiveBuilder().entry(m11).end_marker().bytes();
  m11_archive[18] = 0x7F;  // packed size 7F0000xxh: the stream still ends at its end symbol
  const std::vector<Hostile> cases = {
      {"stored data cut short", stored_archive, kCut + no_cells("S.TXT", kMismatch) + kWarning, 1, {}},
      {"a sound stream with a packed size far past the end", m11_archive,
       kCut + expanding_line("M.TXT") + kWarning, 1, {{"M.TXT", "method eleven, method eleven"}}},
      {"archive offset past the end of the file", ok_entry(), kCut + kWarning, 1, {},
       [] { stub_params.params.archive_offset = 100000; }},
  };
  for (const Hostile& c : cases) expect_outcome(c);
}

// 30081023 bytes announced, one byte of packed data: the bar stays empty,
// nothing is written beyond what the byte expands to, and only the entries
// whose byte expands to the announced CRC's data stay.
TEST(HostileArchive, HugeExpandedSizeWithOneByteOfData) {
  for (int method : {2, 3, 8, 9, 10, 11}) {
    EntryInfo e = make_entry("ONE.BIN", 2, to_bytes("x"));
    e.method = static_cast<uint8_t>(method);
    e.packed = method == 8 ? Bytes{13} : Bytes{'x'};
    e.expanded_size = kMaxExpandedSize;
    const bool expands = method == 2 || method == 3;
    Hostile c{"method " + std::to_string(method), ArchiveBuilder().entry(e).raw(ok_entry()).end_marker().bytes(),
              no_cells("ONE.BIN", expands ? "Finished. \r\n" : kMismatch) + kOk, static_cast<uint8_t>(expands ? 0 : 1),
              {{"OK.TXT", "fine"}}};
    if (expands) c.files["ONE.BIN"] = "x";
    expect_outcome(c);
  }
}

// Packed data of every malformed kind: each entry fails its CRC, leaves no
// file, and the entry behind it is extracted.
TEST(HostileArchive, MalformedStreams) {
  const Bytes ones(24, 0xFF), zeros(24, 0x00), a_then_damage(24, 0x02);
  FlaggedCodes loop;  // method 10: a prefix chain that closes on itself
  for (char c = 'a'; c <= 'i'; ++c) loop.literal(static_cast<uint8_t>(c));
  loop.entry(12).literal('x').entry(10).literal('y').entry(10);
  FlaggedCodes above_top;
  above_top.literal('A').entry(1).entry(1).entry(3);  // the first and the last name no entry yet
  const struct {
    const char* what;
    int method;
    Bytes packed;
  } streams[] = {
      {"method 11: no node", 11, tree(0, 9, {}, zeros)},
      {"method 11: one node", 11, tree(1, 9, {1 + 'a'}, zeros)},
      {"method 11: 630 nodes", 11, tree(630, 11, {}, Bytes(900, 0x5A))},
      {"method 11: 65535 nodes", 11, tree(65535, 16, {}, ones)},
      {"method 11: width 0", 11, tree(2, 0, {}, zeros)},
      {"method 11: width 17", 11, tree(2, 17, {2 + 'a', 2 + 'a'}, zeros)},
      {"method 11: width 255", 11, tree(2, 255, {}, ones)},
      {"method 11: a reference to the last entry", 11, tree(2, 9, {2 + 'a', 1}, a_then_damage)},
      {"method 11: a symbol above 509", 11, tree(2, 10, {2 + 'a', 2 + 510}, a_then_damage)},
      {"method 11: a cycle", 11, tree(4, 10, {4 + 'a', 0, 4 + 'a', 0}, ones)},
      {"method 11: a match before any output reaches past the start", 11,
       tree(2, 10, {2 + 'a', 2 + 509}, ones)},
      {"method 11: cut after the low byte of N", 11, {0x05}},
      {"method 10: a prefix loop", 10, loop.end()},
      {"method 10: codes above the top entry", 10, above_top.end()},
      {"method 10: no end code", 10, Bytes(40, 0xA5)},
      {"method 9: the first code above 255", 9, lzw9({300, 'a', 'b'})},
      {"method 9: codes above the next free one", 9, lzw9({'a', 'b', 1000, 5000, 8191})},
      {"method 9: clear codes only", 9, lzw9({256, 256, 256})},
      {"method 8: width 0 with codes above 255", 8, [] {
         Bytes p{0};
         const Bytes s = lzw9({'A', 300, 'B', 511, 257});
         p.insert(p.end(), s.begin(), s.end());
         return p;
       }()},
      {"method 8: a run before any byte", 8, [] {
         Bytes p{9};
         const Bytes s = lzw9({0x90, 200, 0x90, 255});
         p.insert(p.end(), s.begin(), s.end());
         return p;
       }()},
      {"method 3: a run before any byte", 3, {0x90, 0xFF, 0x90, 0xFF, 0x90}},
  };
  for (const auto& s : streams) {
    // Behind an entry of the same method, so that its tables are stale.
    const Bytes intact = to_bytes("stale tables from an intact entry before it, intact entry");
    const EntryInfo before = make_entry("GOOD.BIN", s.method, intact);
    expect_outcome({s.what, ArchiveBuilder().entry(before).entry(damaged(s.method, s.packed)).raw(ok_entry()).end_marker().bytes(),
                    expanding_line("GOOD.BIN") + no_cells("BAD.BIN", kMismatch) + kOk, 1,
                    {{"GOOD.BIN", std::string(intact.begin(), intact.end())}, {"OK.TXT", "fine"}}});
  }
}

// Names the extraction tests do not try: an absolute path, another drive,
// a trailing separator, a tab; and the longest name the field holds.
TEST(HostileArchive, NamesAndLongPaths) {
  std::vector<Hostile> cases;
  for (const char* name : {"\\ROOT.TXT", "D:EVIL.TXT", "DIR\\", "A\tB.TXT", ".\\A.TXT"}) {
    std::string shown = name;
    for (char& ch : shown)
      if (ch == '\t') ch = '?';
    EntryInfo e = make_entry("X", 2, to_bytes("evil"));
    e.name = name;
    cases.push_back({std::string("unsafe ") + shown, ArchiveBuilder().entry(e).raw(ok_entry()).end_marker().bytes(),
                     "Unsafe file name " + shown + " skipped.\r\n" + kOk, 1, {{"OK.TXT", "fine"}}});
  }
  EntryInfo longest = make_entry("ABCDEFGH.TXT", 2, to_bytes("12 characters"));
  cases.push_back({"a name of 12 characters", ArchiveBuilder().entry(longest).end_marker().bytes(),
                   expanding_line("ABCDEFGH.TXT"), 0, {{"ABCDEFGH.TXT", "12 characters"}}});
  for (const Hostile& c : cases) expect_outcome(c);

  // The longest name in the longest directory that still fits the 80-byte
  // path, and one character more.
  for (size_t dir_length : {66, 67}) {
    const std::string dir(dir_length, 'd');
    prepare_fake_stub(ArchiveBuilder().entry(longest).end_marker().bytes());
    fake::dos().directories.insert(fake::normalise(dir));
    EXPECT_EQ(run_fake_stub(dir), dir_length == 66 ? 0 : 1);
    const std::string path = dir + "\\ABCDEFGH.TXT";
    EXPECT_EQ(fake::dos().console, dir_length == 66 ? expanding_line("ABCDEFGH.TXT") : "Could not open " + path + "\r\n");
    EXPECT_EQ(fake_file_text(path), dir_length == 66 ? "12 characters" : "<missing>");
  }
}

}  // namespace
