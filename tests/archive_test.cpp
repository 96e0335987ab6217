// Entry headers, resynchronisation, extended records and comments, run
// against the fake DOS.
#include <gtest/gtest.h>

#include "run/run_context.h"
#include "support/fixtures.h"

namespace {

// Expected both for a bad entry header and for a bad record marker behind the end marker; the
// tests add the "Skipped n bytes." line themselves, since it is missing when the search finds
// nothing to go on with.
const std::string kWarning = "Warning!  Encountered bad archive header!\r\n";

// The bytes are the same in every run, so a failing case can be repeated.
Bytes garbage(size_t n, uint8_t seed = 7) {
  Bytes g(n);
  for (size_t i = 0; i < n; ++i) g[i] = static_cast<uint8_t>((seed + i * 37) % 251);
  // Keeps the marker byte 0x1A out, so that only a case that plants one has it. With seed 7, index
  // 48 gives (7 + 1776) % 251 = 26 = 0x1A, which becomes 0x55.
  for (uint8_t& b : g)
    if (b == 0x1A || b == 0xFE) b = 0x55;
  return g;
}

struct WalkCase {
  const char* what;
  Bytes archive;
  std::string console;
  uint8_t exit_code;
  // Compared as the full set: a file left by an entry that should have been skipped fails the case
  // too.
  std::vector<std::string> files;  // extracted, each holding its own name as text
};

// The content equals the name, so a test can check what was extracted knowing the name alone.
EntryInfo named(const std::string& name) { return make_entry(name, 2, to_bytes(name)); }

// Damage that the walk gets past leaves the exit code at 0. A sound entry that is refused, or an
// archive without its end, gives 1.
TEST(ArchiveWalk, HeadersDamageAndResynchronisation) {
  EntryInfo method12 = named("X.TXT");
  // Makes the header itself unsound: the walk warns and searches on, skipping 29 header bytes and
  // the 5 data bytes, 34 in all. Method 5 below is refused instead, without a warning.
  method12.method = 12;
  EntryInfo huge_packed = named("X.TXT");
  Bytes huge_packed_header = entry_header(huge_packed);
  // Top byte of the little-endian packed size, turning 5 into 0x80000005. The header is altered
  // after it was built, so its case appends header and data as raw bytes.
  huge_packed_header[18] = 0x80;  // packed size 2^31 + 5
  EntryInfo too_big = named("X.TXT");
  // The lowest expanded size that is refused; `largest` is one below it.
  too_big.expanded_size = 0x01CB0000;
  EntryInfo largest = named("B.TXT");
  // The data is still 5 bytes, far less than a tenth of this size, so the expected progress line
  // has no filled blocks.
  largest.expanded_size = 0x01CAFFFF;  // still sound
  EntryInfo method5 = named("X.TXT");
  method5.method = 5;

  Bytes fake_marker = garbage(40);
  // The search has to reject this candidate and go on to byte 40; stopping here would report 10
  // skipped bytes.
  fake_marker[10] = 0x1A;  // followed by bytes that are no sound header

  const Bytes cut_header = entry_header(named("B.TXT"));
  const std::string skipped100 = kWarning + "Skipped 100 bytes.\r\n";
  std::vector<WalkCase> cases = {
      {"end marker alone", ArchiveBuilder().end_marker().bytes(), "", 0, {}},
      {"garbage before an entry",
       ArchiveBuilder().entry(named("A.TXT")).raw(garbage(100)).entry(named("B.TXT")).end_marker().bytes(),
       expanding_line("A.TXT") + skipped100 + expanding_line("B.TXT"), 0, {"A.TXT", "B.TXT"}},
      {"a marker in the garbage that starts no sound header",
       ArchiveBuilder().raw(fake_marker).entry(named("B.TXT")).end_marker().bytes(),
       kWarning + "Skipped 40 bytes.\r\n" + expanding_line("B.TXT"), 0, {"B.TXT"}},
      {"resynchronised onto the end marker",
       ArchiveBuilder().entry(named("A.TXT")).raw(garbage(5)).end_marker().bytes(),
       expanding_line("A.TXT") + kWarning + "Skipped 5 bytes.\r\n", 0, {"A.TXT"}},
      {"method 12", ArchiveBuilder().entry(method12).entry(named("B.TXT")).end_marker().bytes(),
       kWarning + "Skipped 34 bytes.\r\n" + expanding_line("B.TXT"), 0, {"B.TXT"}},
      {"packed size of 2^31",
       ArchiveBuilder().raw(huge_packed_header).raw("X.TXT").entry(named("B.TXT")).end_marker().bytes(),
       kWarning + "Skipped 34 bytes.\r\n" + expanding_line("B.TXT"), 0, {"B.TXT"}},
      {"expanded size of 30081024", ArchiveBuilder().entry(too_big).entry(named("B.TXT")).end_marker().bytes(),
       kWarning + "Skipped 34 bytes.\r\n" + expanding_line("B.TXT"), 0, {"B.TXT"}},
      {"expanded size of 30081023 is sound", ArchiveBuilder().entry(largest).end_marker().bytes(),
       "Expanding B.TXT " + std::string(10, '\xB0') + std::string(10, '\b') + "Finished. \r\n",
       0, {"B.TXT"}},
      {"method 5 is sound and refused",
       ArchiveBuilder().entry(method5).entry(named("B.TXT")).end_marker().bytes(),
       "compression type 5 not supported.\r\n" + expanding_line("B.TXT"), 1, {"B.TXT"}},
      {"file ends mid-header",
       ArchiveBuilder().entry(named("A.TXT")).raw(Bytes(cut_header.begin(), cut_header.begin() + 20)).bytes(),
       // The record search starts inside the damaged header: it warns too.
       kWarning + "Archive is truncated or damaged; extracting what is sound.\r\n" + expanding_line("A.TXT") +
           kWarning,
       1, {"A.TXT"}},
  };
  for (const WalkCase& c : cases) {
    EXPECT_EQ(run_fake(c.archive), c.exit_code) << c.what;
    EXPECT_EQ(fake::dos().console, c.console) << c.what;
    size_t files = 0;
    // The program's own file is on the fake disk as well and is left out of the count.
    for (const auto& [path, file] : fake::dos().files) files += path != "SFX.EXE";
    EXPECT_EQ(files, c.files.size()) << c.what;
    for (const std::string& f : c.files) EXPECT_EQ(fake_file_text(f), f) << c.what;
  }
}

// There is no exit code here because missing, misplaced or damaged comments must all leave it at
// 0.
struct CommentCase {
  const char* what;
  Bytes archive;
  std::string console;
};

// Records are taken in file order, and one that is not due yet holds up those behind it. With
// comments for entries 2 and 1 in that order, the first waits until entry 2, and by then entry 1
// has passed. A second comment for entry 1 blocks the one for entry 2 in the same way.
TEST(ArchiveComments, OrderPortionsAndEndRecords) {
  const std::string a = expanding_line("A.TXT"), b = expanding_line("B.TXT");
  // Returns a fresh builder on each call, still open, so that each case can append its own records
  // behind the end marker.
  auto two = [] { return ArchiveBuilder().entry(named("A.TXT")).entry(named("B.TXT")).end_marker(); };
  std::vector<CommentCase> cases = {
      {"no records", two().bytes(), a + b},
      {"archive comment first, entry comments before their entries",
       two().comment(0, "Archive\r\nnotes").comment(1, "first").comment(2, "second").end_record().bytes(),
       "Archive\r\nnotes\r\nfirst\r\n" + a + "second\r\n" + b},
      {"a comment for entry 2 only", two().comment(2, "two").end_record().bytes(), a + "two\r\n" + b},
      {"other records are skipped by their length",
       two().record(7, 0, to_bytes("xxxxxxxx")).comment(1, "one").record(9, 1, {}).end_record(true).bytes(),
       "one\r\n" + a + b},
      {"the two-byte end record shows nothing", two().end_record().bytes(), a + b},
      {"the full end record shows nothing", two().end_record(true).bytes(), a + b},
      {"a record of another type last shows nothing", two().record(5, 0, to_bytes("zz")).bytes(), a + b},
      {"an empty comment is an empty line", two().comment(1, "").end_record().bytes(), "\r\n" + a + b},
      {"a NUL hides the rest of its portion", two().comment(0, std::string("ab\0cd", 5)).bytes(), "ab\r\n" + a + b},
      {"a second comment for one entry hides the rest",
       two().comment(1, "one").comment(1, "again").comment(2, "two").bytes(), "one\r\n" + a + b},
      {"a comment out of order hides the rest",
       two().comment(2, "two").comment(1, "one").bytes(), a + "two\r\n" + b},
      {"a comment longer than the file is shown to its end",
       [&] {
         Bytes x = two().comment(0, "cut").bytes();
         // The length is the last field of the record header, low byte first. With three text
         // bytes behind it, this index is its low byte, and only those three bytes are left to
         // read.
         x[x.size() - 7] = 0x40;  // length 0x40 + 3: far past the end
         return x;
       }(),
       "cut\r\n" + a + b},
      {"a bad record marker warns once and the scan finds the next record",
       two().raw("junk").comment(1, "found").bytes(), kWarning + "Skipped 4 bytes.\r\nfound\r\n" + a + b},
      {"a bad record marker with no record behind it", two().raw("junk, no record").bytes(), kWarning + a + b},
      {"a marker with another type is passed over by the scan",
       two().raw("j").record(3, 0, to_bytes("q")).comment(1, "c").bytes(),
       kWarning + "Skipped 10 bytes.\r\nc\r\n" + a + b},
  };
  for (const CommentCase& c : cases) {
    EXPECT_EQ(run_fake(c.archive), 0) << c.what;
    EXPECT_EQ(fake::dos().console, c.console) << c.what;
  }
}

TEST(ArchiveComments, LongCommentsComeInPortionsOfTheInputBuffer) {
  // With 900 paragraphs left after the state block the input buffer is 1024
  // bytes: a comment is read 1023 bytes at a time.
  std::string text(2046 + 1, 'c');
  // Changing letters make a portion shown from the wrong offset visible, which a single repeated
  // letter would not.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  text[5] = '\0';         // hides bytes 6..1022
  text[1023 + 7] = '\0';  // hides bytes 1031..2045
  prepare_fake_stub(ArchiveBuilder().end_marker().comment(0, text).bytes());
  fake::set_free_paragraphs(2516 + 900);
  EXPECT_EQ(run_fake_stub(), 0);
  // The offsets expected below hold only for this buffer size, so the test stops here if it
  // differs.
  ASSERT_EQ(ctx.input_size, 1024);
  // The portions start at 0, 1023 and 2046 and show 5, 7 and 1 characters. The line end comes
  // once, after the last portion.
  EXPECT_EQ(fake::dos().console, text.substr(0, 5) + text.substr(1023, 7) + text.substr(2046) + "\r\n");

  // Exactly as long as the input buffer: two portions, the second of one byte.
  std::string exact(1024, 'x');
  // The last byte of the first portion: the NUL hides only itself, and the byte at 1023 must still
  // appear.
  exact[1022] = '\0';
  prepare_fake_stub(ArchiveBuilder().end_marker().comment(0, exact).bytes());
  fake::set_free_paragraphs(2516 + 900);
  EXPECT_EQ(run_fake_stub(), 0);
  EXPECT_EQ(fake::dos().console, std::string(1022, 'x') + "x\r\n");
}

TEST(ArchiveComments, ReadFailureStopsTheDisplayWithoutLineEnd) {
  prepare_fake_stub(ArchiveBuilder().stored("A.TXT", "a").end_marker().comment(0, "hello").bytes());
  // Reads: first pass header, end marker, record header, then the comment text.
  fake::fail_at(fake::Call::Read, 4, 30);
  EXPECT_EQ(run_fake_stub(), 7);
  // The entry is still extracted after the failure. A line end added by the comment display would
  // show as an empty line between the two.
  EXPECT_EQ(fake::dos().console, "Disk Error\r\n" + expanding_line("A.TXT"));
}

// Taken as signed, 0xFFFFFFF0 is -16, and a relative move by it would land before the record's own
// 8-byte header and read the same bytes again.
TEST(ArchiveRecords, HugeLengthsNeverMoveBackwards) {
  // A record of another type whose length reads as negative when signed.
  for (uint32_t length : {0x80000000u, 0xFFFFFFF0u}) {
    Bytes archive = ArchiveBuilder().stored("A.TXT", "a").end_marker().record(4, 0, {}).comment(1, "c").bytes();
    // Steps back over the last record (8 header bytes and 1 of text) and then over the length
    // field that ends the empty record before it.
    const size_t length_at = archive.size() - 8 - 1 - 4;
    for (int i = 0; i < 4; ++i) archive[length_at + i] = static_cast<uint8_t>(length >> (8 * i));
    EXPECT_EQ(run_fake(archive), 0) << length;
    // The comment behind the huge record is out of reach and stays hidden, without a warning.
    EXPECT_EQ(fake::dos().console, expanding_line("A.TXT")) << length;
    // The bound on reads shows that the records are not gone through repeatedly, which the console
    // text alone would not reveal.
    EXPECT_LT(fake::dos().calls[fake::Call::Read], 20u);
  }
}

}  // namespace
