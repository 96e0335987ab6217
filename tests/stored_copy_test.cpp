// Stored data gathered in the platform's buffer and written in whole pieces
// (platform_piece_buffer, platform_write_piece) against the same archive
// taken through the stub's buffers: for every case
// both runs must print the same console bytes, leave the same files and end
// with the same exit code. Cases: sizes around the input buffer and the
// piece, packed sizes that run past the end of the file, a full disk at
// every interesting byte, a failing write, a damaged CRC and test mode,
// each with the largest buffers and with 1024-byte ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "platform/dos.h"
#include "support/fixtures.h"

namespace {

struct Outcome {
  uint8_t exit_code;
  std::string console;
  std::map<std::string, fake::File> files;
};

// Free paragraphs for a 1024-byte input buffer (and a 7168-byte output one).
constexpr uint16_t kSmallBuffers = 2516 + 900;

struct Layout {
  Bytes archive;
  uint16_t free_paragraphs = 0;  // 0: ample memory, 65024-byte buffers
  uint32_t disk_room = 0xFFFFFFFFu;
  std::string tail = "";
  uint16_t write_error = 0;  // the first write fails with it
  uint32_t read_error_at = 0xFFFFFFFFu;  // reads of the archive fail from this offset on
};

Outcome run(const Layout& s, bool in_pieces) {
  prepare_fake_stub(s.archive);
  if (s.free_paragraphs) fake::set_free_paragraphs(s.free_paragraphs);
  fake::dos().writes_in_pieces = in_pieces;
  fake::dos().disk_room = s.disk_room;
  fake::dos().read_error_at = s.read_error_at;
  if (s.write_error) fake::fail_at(in_pieces ? fake::Call::WritePiece : fake::Call::Write, 1, s.write_error);
  Outcome o;
  o.exit_code = run_fake_stub(s.tail);
  o.console = fake::dos().console;
  o.files = fake::dos().files;
  o.files.erase("SFX.EXE");
  return o;
}

void expect_same_both_ways(const Layout& s, const std::string& what) {
  const Outcome plain = run(s, false);
  const Outcome copied = run(s, true);
  EXPECT_EQ(copied.exit_code, plain.exit_code) << what;
  EXPECT_EQ(copied.console, plain.console) << what;
  ASSERT_EQ(copied.files.size(), plain.files.size()) << what;
  for (const auto& [name, file] : plain.files) {
    auto it = copied.files.find(name);
    ASSERT_NE(it, copied.files.end()) << what << ": " << name;
    EXPECT_EQ(it->second.data, file.data) << what << ": " << name;
    EXPECT_EQ(it->second.date, file.date) << what << ": " << name;
    EXPECT_EQ(it->second.time, file.time) << what << ": " << name;
  }
}

// A stored entry of `size` bytes, then a short method-3 entry that must be
// found behind it.
Bytes two_entries(size_t size, uint32_t seed) {
  return ArchiveBuilder()
      .entry(make_entry("BIG.BIN", 2, random_bytes(size, seed)))
      .entry(make_entry("NEXT.TXT", 3, to_bytes("next entry, found behind the stored one\r\n")))
      .end_marker()
      .bytes();
}

TEST(StoredCopy, SizesAroundTheBufferAndThePieceMatchTheBufferedLoop) {
  const size_t sizes[] = {0,          1,          1023,           1024,           1025,
                          65023,      65024,      65025,          kOutputPiece - 1, kOutputPiece,
                          kOutputPiece + 1, 3 * kOutputPiece + 4097, 12 * 65024};
  uint32_t seed = 1;
  for (size_t size : sizes)
    for (uint16_t paragraphs : {uint16_t{0}, kSmallBuffers}) {
      Layout s;
      s.archive = two_entries(size, seed++);
      s.free_paragraphs = paragraphs;
      const std::string what = "size " + std::to_string(size) + ", paragraphs " + std::to_string(paragraphs);
      expect_same_both_ways(s, what);
      s.tail = "/T";
      expect_same_both_ways(s, what + ", /T");
    }
  // And the pieces really are what the run used: the file is whole, written
  // as one piece and the rest, and the entry behind it in one write.
  Layout s;
  s.archive = two_entries(kOutputPiece + 5, 99);
  const Outcome o = run(s, true);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.files.at("BIG.BIN").data, random_bytes(kOutputPiece + 5, 99));
  EXPECT_EQ(fake::dos().calls[fake::Call::WritePiece], 3u);
  EXPECT_EQ(fake::dos().calls[fake::Call::Write], 0u);
}

TEST(StoredCopy, PackedSizePastTheEndOfTheFileMatchesTheBufferedLoop) {
  // The entry claims more data than the file holds: the copy ends at the
  // end of the file, the CRC fails and nothing is left behind.
  for (size_t cut : {size_t{1}, size_t{1000}, size_t{65024}, size_t{kOutputPiece}, size_t{kOutputPiece + 7}})
    for (uint16_t paragraphs : {uint16_t{0}, kSmallBuffers}) {
      EntryInfo e = make_entry("CUT.BIN", 2, random_bytes(kOutputPiece + 70000, 5));
      Bytes archive = ArchiveBuilder().entry(e).bytes();
      archive.resize(archive.size() - cut);
      Layout s;
      s.archive = archive;
      s.free_paragraphs = paragraphs;
      expect_same_both_ways(s, "cut " + std::to_string(cut) + ", paragraphs " + std::to_string(paragraphs));
    }
}

TEST(StoredCopy, FullDiskAndFailedWritesMatchTheBufferedLoop) {
  const size_t size = 2 * kOutputPiece + 30000;
  const uint32_t rooms[] = {0,     1,     1023,  1024,           1025,           65023,
                            65024, 65025, 130048, kOutputPiece - 1, kOutputPiece,   kOutputPiece + 1,
                            2 * kOutputPiece + 100, static_cast<uint32_t>(size - 1)};
  for (uint32_t room : rooms)
    for (uint16_t paragraphs : {uint16_t{0}, kSmallBuffers}) {
      Layout s;
      s.archive = two_entries(size, 7);
      s.free_paragraphs = paragraphs;
      s.disk_room = room;
      expect_same_both_ways(s, "room " + std::to_string(room) + ", paragraphs " + std::to_string(paragraphs));
    }
  // A cell of the bar begins between the last whole chunk and the end of
  // the first piece, and the disk fills in the chunk after: the bar must
  // stop where the buffered loop's stops, short of that cell.
  Layout straddle;
  straddle.archive = two_entries(870000, 9);
  straddle.disk_room = kOutputPiece + 100;
  expect_same_both_ways(straddle, "the disk full in the chunk that crosses a piece");
  Layout s;
  s.archive = two_entries(size, 8);
  s.write_error = kDosErrorAccessDenied;
  expect_same_both_ways(s, "a failing first write");
}

TEST(StoredCopy, ReadErrorsMatchTheBufferedLoop) {
  // The pieces read up to a piece's end, the buffers a whole chunk at a
  // time: a bad place in the archive shows the same wherever it lies, with
  // the disk full before it or not.
  const size_t size = 3 * kOutputPiece + 30000;
  const Bytes archive = two_entries(size, 13);
  // Where the entry's data begin in the program's file.
  prepare_fake_stub(archive);
  const Bytes& exe = fake::dos().files.at("SFX.EXE").data;
  const Bytes first = random_bytes(size, 13);
  const auto found = std::search(exe.begin(), exe.end(), first.begin(), first.begin() + 64);
  ASSERT_NE(found, exe.end());
  const uint32_t data = static_cast<uint32_t>(found - exe.begin());
  std::vector<uint32_t> places = {data, data + 1, data + 65023, data + 65024, data + 65025};
  for (uint32_t p = kOutputPiece; p < size; p += kOutputPiece)
    for (int d : {-1, 0, 1, 1000}) places.push_back(static_cast<uint32_t>(data + p + d));
  for (uint32_t at : places)
    for (uint32_t room : {0xFFFFFFFFu, uint32_t{70000}}) {
      Layout s;
      s.archive = archive;
      s.read_error_at = at;
      s.disk_room = room;
      expect_same_both_ways(s, "read error at " + std::to_string(at) + ", disk room " + std::to_string(room));
      EXPECT_NE(run(s, true).exit_code, 0) << "read error at " << at;
    }
}

TEST(StoredCopy, DamagedDataAndRandomLayoutsMatchTheBufferedLoop) {
  std::mt19937 rng(25);
  for (int round = 0; round < 12; ++round) {
    const size_t size = rng() % (3 * kOutputPiece);
    EntryInfo e = make_entry("R.BIN", 2, random_bytes(size, rng()));
    if (round % 3 == 0 && size > 0) e.packed[rng() % size] ^= 0x40;  // the CRC no longer matches
    Layout s;
    s.archive = ArchiveBuilder().entry(e).stored("B.TXT", "b").end_marker().bytes();
    s.free_paragraphs = static_cast<uint16_t>(kSmallBuffers + rng() % 8000);
    if (round % 4 == 1) s.disk_room = static_cast<uint32_t>(rng() % (size + 1));
    expect_same_both_ways(s, "round " + std::to_string(round));
  }
}

}  // namespace
