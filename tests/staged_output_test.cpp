// Expanded data gathered in the platform's buffer and written in whole
// pieces (platform_piece_buffer, platform_write_piece) against the same
// archive written from the output buffer: for every case both runs must
// print the same console and error bytes, leave the same files and end with
// the same exit code. Cases: every method, sizes around the piece and the
// output buffer, output buffers of several sizes, a full disk and a failing
// write at every interesting byte (inside a buffer, at a buffer's first
// byte, in the last buffer), damaged data, data cut short and /T.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "run/run_context.h"
#include "platform/dos.h"
#include "support/fixtures.h"

namespace {

struct Outcome {
  uint8_t exit_code;
  std::string console;
  std::string errors;
  std::map<std::string, fake::File> files;
  uint16_t output_size;
  unsigned piece_writes;
};

struct Layout {
  Bytes archive;
  uint16_t free_paragraphs = 0;  // 0: ample memory, 65024-byte buffers
  uint32_t disk_room = 0xFFFFFFFFu;
  uint32_t write_error_at = 0xFFFFFFFFu;
  uint16_t write_error = 0;
  uint16_t first_write_error = 0;  // the first write fails with it
  unsigned failing_read = 0;       // this read fails (0: none)
  std::string tail = "";
};

// Free paragraphs for an output buffer of 7168 bytes, and for two that
// take the pieces with several flushes to a piece.
constexpr uint16_t kSmallBuffers = 2516 + 900;
constexpr uint16_t kMidBuffers[] = {2516 + 5400, 2516 + 7000};

Outcome run(const Layout& s, bool in_pieces) {
  prepare_fake_stub(s.archive);
  if (s.free_paragraphs) fake::set_free_paragraphs(s.free_paragraphs);
  fake::dos().writes_in_pieces = in_pieces;
  fake::dos().disk_room = s.disk_room;
  fake::dos().write_error_at = s.write_error_at;
  fake::dos().write_error = s.write_error;
  if (s.first_write_error) fake::fail_at(in_pieces ? fake::Call::WritePiece : fake::Call::Write, 1, s.first_write_error);
  if (s.failing_read) fake::fail_at(fake::Call::Read, s.failing_read, kDosErrorReadFault);
  Outcome o;
  o.exit_code = run_fake_stub(s.tail);
  o.console = fake::dos().console;
  o.errors = fake::dos().errors;
  o.files = fake::dos().files;
  o.files.erase("SFX.EXE");
  o.output_size = ctx.output_size;
  o.piece_writes = fake::dos().calls[fake::Call::WritePiece];
  return o;
}

// Both ways; returns the run in pieces.
Outcome expect_same_both_ways(const Layout& s, const std::string& what) {
  const Outcome plain = run(s, false);
  const Outcome pieces = run(s, true);
  EXPECT_EQ(pieces.exit_code, plain.exit_code) << what;
  EXPECT_EQ(pieces.console, plain.console) << what;
  EXPECT_EQ(pieces.errors, plain.errors) << what;
  EXPECT_EQ(pieces.files.size(), plain.files.size()) << what;
  for (const auto& [name, file] : plain.files) {
    auto it = pieces.files.find(name);
    if (it == pieces.files.end()) {
      ADD_FAILURE() << what << ": " << name << " missing";
      continue;
    }
    EXPECT_EQ(it->second.data, file.data) << what << ": " << name;
    EXPECT_EQ(it->second.date, file.date) << what << ": " << name;
    EXPECT_EQ(it->second.time, file.time) << what << ": " << name;
  }
  return pieces;
}

// Data with something for every method to do: text-like stretches, runs,
// 90h bytes and noise.
Bytes mixed_data(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const uint32_t pick = rng() % 4;
    const size_t n = 1 + rng() % 300;
    if (pick == 0) out.insert(out.end(), n, static_cast<uint8_t>(rng() % 3 == 0 ? 0x90 : rng()));
    if (pick == 1)
      for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>("the quick brown fox "[rng() % 20]));
    if (pick >= 2)
      for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng()));
  }
  out.resize(size);
  return out;
}

// An entry of `size` bytes by `method`, then a short one that must be
// found and written behind it.
Bytes two_entries(int method, size_t size, uint32_t seed) {
  return ArchiveBuilder()
      .entry(make_entry("BIG.BIN", method, mixed_data(size, seed)))
      .entry(make_entry("NEXT.TXT", 3, to_bytes("next entry, found behind the first\r\n")))
      .end_marker()
      .bytes();
}

TEST(StagedOutput, EveryMethodAndSizeMatchesTheOutputBuffer) {
  const size_t sizes[] = {0,      1,      4095,   65023,  65024,  65025,          kOutputPiece - 1,
                          kOutputPiece,   kOutputPiece + 1, 2 * kOutputPiece, 2 * kOutputPiece + 4097,
                          5 * 65024 + 17, 700001};
  uint32_t seed = 1;
  for (int method : {3, 8, 9, 10, 11})
    for (size_t size : sizes) {
      if (method != 3 && size % 3 != 0 && size > 70000) continue;  // a few large ones per method
      Layout s;
      s.archive = two_entries(method, size, seed++);
      const std::string what = "method " + std::to_string(method) + ", size " + std::to_string(size);
      const Outcome o = expect_same_both_ways(s, what);
      EXPECT_EQ(o.exit_code, 0) << what;
      EXPECT_EQ(o.files.at("BIG.BIN").data, mixed_data(size, seed - 1)) << what;
      EXPECT_GE(o.piece_writes, size / kOutputPiece) << what << ": written in pieces";
      s.tail = "/T";
      expect_same_both_ways(s, what + ", /T");
    }
}

TEST(StagedOutput, OutputBuffersOfEverySizeMatch) {
  // Small buffers are written as they are; from 32 KiB on several flushes
  // may fall within one piece.
  bool mid_seen = false;
  for (uint16_t paragraphs : {kSmallBuffers, kMidBuffers[0], kMidBuffers[1]})
    for (size_t size : {size_t{100000}, size_t{kOutputPiece * 4 + 333}}) {
      Layout s;
      s.archive = two_entries(3, size, static_cast<uint32_t>(size + paragraphs));
      s.free_paragraphs = paragraphs;
      const Outcome o = expect_same_both_ways(s, "paragraphs " + std::to_string(paragraphs) + ", size " +
                                                     std::to_string(size));
      mid_seen |= o.output_size >= 32768 && o.output_size < 65024;
      for (uint32_t room : {uint32_t{40000}, uint32_t{kOutputPiece}, uint32_t{kOutputPiece + 30001}}) {
        s.disk_room = room;
        expect_same_both_ways(s, "paragraphs " + std::to_string(paragraphs) + ", size " + std::to_string(size) +
                                     ", disk room " + std::to_string(room));
      }
    }
  EXPECT_TRUE(mid_seen) << "no output buffer between 32 KiB and the largest";
}

// The places where the output buffer's writes begin and end, for an entry of
// `size` bytes through 65024-byte buffers, and the bytes around them and
// around the pieces.
std::vector<uint32_t> interesting_bytes(uint32_t size) {
  std::vector<uint32_t> at = {0, 1, 2, 499, 500, 501};
  for (uint32_t b = 65024 - 600; b < size; b += 64524)
    for (uint32_t d : {0u, 1u, 200u, 500u, 600u, 601u}) at.push_back(b + d);
  for (uint32_t p = kOutputPiece; p < size; p += kOutputPiece)
    for (int d : {-1, 0, 1}) at.push_back(static_cast<uint32_t>(static_cast<int>(p) + d));
  for (uint32_t d : {1u, 100u, 4096u}) at.push_back(size - d);
  return at;
}

TEST(StagedOutput, FullDiskAndFailedWritesMatchTheOutputBuffer) {
  const uint32_t size = 3 * kOutputPiece + 30000;
  const Bytes archive = two_entries(3, size, 7);
  for (uint32_t at : interesting_bytes(size)) {
    Layout s;
    s.archive = archive;
    s.disk_room = at;
    expect_same_both_ways(s, "disk room " + std::to_string(at));
    s.disk_room = 0xFFFFFFFFu;
    s.write_error_at = at;
    s.write_error = kDosErrorAccessDenied;
    expect_same_both_ways(s, "write error at " + std::to_string(at));
    if (HasFailure()) return;
  }
  // At the exact first byte of each of the output buffer's writes (after
  // the first): the write fails with its own error there, short past it.
  prepare_fake_stub(archive);
  run_fake_stub();
  const std::vector<uint32_t> starts = fake::dos().write_positions;
  ASSERT_GE(starts.size(), 5u);
  for (uint32_t start : starts) {
    if (start == 0) continue;
    for (uint32_t d : {0u, 1u}) {
      Layout s;
      s.archive = archive;
      s.write_error_at = start + d;
      s.write_error = kDosErrorAccessDenied;
      expect_same_both_ways(s, "write error at a buffer's first byte, " + std::to_string(start) + " + " +
                                   std::to_string(d));
    }
  }
  Layout first;
  first.archive = archive;
  first.first_write_error = kDosErrorAccessDenied;
  expect_same_both_ways(first, "a failing first write");
}

TEST(StagedOutput, FailedReadsMatchTheOutputBuffer) {
  // A read that fails part way: the bar stands where the loop through the
  // output buffer has it, and a write of that loop that would have failed
  // before (the disk full in a flushed buffer) is reported instead.
  const Bytes archive = two_entries(3, 9 * 65024, 12);
  for (unsigned nth = 1; nth <= 14; ++nth)
    for (uint32_t room : {0xFFFFFFFFu, uint32_t{65024 + 100}, uint32_t{3 * 65024}}) {
      Layout s;
      s.archive = archive;
      s.disk_room = room;
      s.failing_read = nth;
      expect_same_both_ways(s, "read " + std::to_string(nth) + " fails, disk room " + std::to_string(room));
    }
}

TEST(StagedOutput, DamagedCutAndRandomLayoutsMatchTheOutputBuffer) {
  std::mt19937 rng(31);
  for (int round = 0; round < 16; ++round) {
    const int method = std::vector<int>{3, 8, 9, 10, 11}[rng() % 5];
    const size_t size = rng() % (6 * kOutputPiece);
    EntryInfo e = make_entry("R.BIN", method, mixed_data(size, rng()));
    if (round % 3 == 0 && !e.packed.empty()) e.packed[rng() % e.packed.size()] ^= 0x21;
    Bytes archive = ArchiveBuilder().entry(e).stored("B.TXT", "b").end_marker().bytes();
    if (round % 5 == 2) archive.resize(archive.size() - rng() % (e.packed.size() + 1));  // cut short
    Layout s;
    s.archive = archive;
    if (round % 4 == 1) s.disk_room = static_cast<uint32_t>(rng() % (size + 1));
    if (round % 4 == 3) {
      s.write_error_at = static_cast<uint32_t>(rng() % (size + 1));
      s.write_error = kDosErrorAccessDenied;
    }
    expect_same_both_ways(s, "round " + std::to_string(round) + ", method " + std::to_string(method) +
                                 ", size " + std::to_string(size));
  }
}

}  // namespace
