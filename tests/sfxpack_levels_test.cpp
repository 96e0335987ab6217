// The packer's method 11 levels and its parallel packing: every level's
// output expands back exactly through the core's expander, whatever the
// division into chunks; the output does not depend on the number of cores;
// an entry that would not shrink is stored.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <cstring>

#include "archive/archive_walk.h"
#include "pack/archive_builder.h"
#include "pack/encode/encoders.h"
#include "pack/encode/memory_expand.h"
#include "pack/encode/parallel.h"
#include "platform/fake/fake_dos.h"
#include "support/fixtures.h"

namespace {

// The entries of a sound archive, as the packer writes it: each header and
// where its packed data lies.
struct PackedEntry {
  EntryHeader header;
  // Cut at the first NUL, or at kNameFieldSize bytes when the field is full and has none.
  std::string name;
  // An offset from the start of the archive, so it means something only together with the Bytes
  // that entries_of() was given.
  size_t data_offset;
};

// Hops from header to header by packed_size, starting at offset 0. The walk ends at the end
// marker, at a byte that is no entry marker, or when less than a header is left. An early end is
// not reported: the list is just shorter, which is why callers first compare its size with the
// number of files.
std::vector<PackedEntry> entries_of(const Bytes& archive) {
  std::vector<PackedEntry> out;
  size_t at = 0;
  while (at + sizeof(EntryHeader) <= archive.size() && archive[at] == kEntryMarker &&
         archive[at + 1] != kMethodEnd) {
    PackedEntry e;
    // Copied instead of cast in place, since packed data of any length puts the next header at any
    // alignment.
    std::memcpy(&e.header, archive.data() + at, sizeof e.header);
    e.name = std::string(e.header.name, strnlen(e.header.name, kNameFieldSize));
    e.data_offset = at + sizeof(EntryHeader);
    at = e.data_offset + e.header.packed_size;
    out.push_back(e);
  }
  return out;
}

// Listed one by one because the levels are no plain range: 10 and 11 are refused
// (LevelsThatDoNotExistAreRefused).
const int kLevels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, kMethod11HighestLevel};

struct Sample {
  std::string name;
  Bytes data;
};

// Returns exactly `size` bytes, repeating the source text as often as needed and cutting the last
// copy. If the licence cannot be had, numbered lines stand in: i * 7919 % 1000 gives 0, 919, 838
// and so on, and goes through all 1000 values before it repeats, so the text is compressible but
// not trivial.
Bytes text_of(size_t size) {
  Bytes text = read_file("/usr/share/common-licenses/GPL-3");
  if (text.empty()) {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of a text\n";
    text = to_bytes(s);
  }
  Bytes out;
  while (out.size() < size) out.insert(out.end(), text.begin(), text.end());
  out.resize(size);
  return out;
}

// Every byte value as a literal and matches of every length from 3 to 255:
// more symbols than a tree can hold.
Bytes every_length() {
  Bytes out = random_bytes(4096, 5);
  std::mt19937 rng(9);
  for (int round = 0; round < 3; ++round)
    for (int len = 3; len <= 255; ++len) {
      // Starts 1 to 3000 bytes back from the end. With 4096 bytes there from the outset, the index
      // is never below 1096, so the subtraction cannot wrap.
      size_t from = out.size() - 1 - rng() % 3000;
      // Byte by byte and by index: when the distance is shorter than len, the copy must read bytes
      // it has just appended, and push_back may move the buffer.
      for (int i = 0; i < len; ++i) out.push_back(out[from + static_cast<size_t>(i)]);
      // Two fresh bytes break the match off, so that it tends to end at len instead of running
      // into the next copy. The seeds run from 9 to 767 without a repeat.
      Bytes noise = random_bytes(2, static_cast<uint32_t>(len * 3 + round));
      out.insert(out.end(), noise.begin(), noise.end());
    }
  return out;
}

// Text and programs past several parse segments (of 256 KiB), with a long
// run across a segment boundary.
Bytes large_mixed() {
  Bytes out = text_of(300000);
  out.insert(out.end(), 70000, 'x');
  Bytes bin = read_file("/bin/ls");
  // Only ever shortens, so no zero padding gets in. What the program holds differs between
  // machines, so tests may compare outputs with each other but not with fixed bytes. The texts and
  // the run alone make 620,000 bytes, more than two segments of 262,144.
  bin.resize(std::min<size_t>(bin.size(), 200000));
  out.insert(out.end(), bin.begin(), bin.end());
  Bytes more = text_of(250000);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::vector<Sample> samples() {
  std::vector<Sample> s;
  s.push_back({"empty", {}});
  s.push_back({"one byte", {'a'}});
  s.push_back({"blanks", Bytes(5000, ' ')});
  s.push_back({"run", Bytes(100000, 0)});
  s.push_back({"random", random_bytes(20000, 3)});
  s.push_back({"text", text_of(40000)});
  s.push_back({"every length", every_length()});
  // The unit is random, so the one long match lies exactly a period back: the distances tried are
  // one below, at and one above 8192.
  for (size_t period : {8191u, 8192u, 8193u}) {
    Bytes unit = random_bytes(period, static_cast<uint32_t>(period));
    Bytes data;
    for (int i = 0; i < 3; ++i) data.insert(data.end(), unit.begin(), unit.end());
    s.push_back({"period " + std::to_string(period), data});
  }
  return s;
}

// The ASSERTs leave only this helper, not the calling test, which goes on to its next level or
// sample. `bytewise` adds a second pass with the smallest input chunks, so that codes and matches
// are split between calls and the expander has to carry its state across them.
void expect_round_trip(const Bytes& packed, const Bytes& data, bool bytewise) {
  ExpandResult whole = expand_packed(11, packed);
  ASSERT_EQ(whole.error, "");
  ASSERT_TRUE(whole.complete);
  ASSERT_EQ(whole.output, data);
  if (!bytewise) return;
  ExpandOptions small;
  small.next_chunk = [] { return size_t{1}; };
  small.next_room = [] { return uint16_t{256}; };
  ExpandResult r = expand_packed(11, packed, small);
  ASSERT_TRUE(r.complete);
  ASSERT_EQ(r.output, data) << "one byte per call, 256 bytes of room";
}

}  // namespace

TEST(Method11Levels, EveryLevelExpandsBackExactly) {
  for (const Sample& sample : samples()) {
    for (int level : kLevels) {
      SCOPED_TRACE(sample.name + ", level " + std::to_string(level));
      Bytes packed = encode_method11(sample.data, level);
      // The slow bytewise pass is for samples up to 40,000 bytes. The periodic ones (at most
      // 24,579) get it; the 100,000-byte run and "every length" (103,525) do not.
      expect_round_trip(packed, sample.data, sample.data.size() <= 40000);
    }
  }
}

TEST(Method11Levels, HigherLevelsPackSmallerAndTheTreeStaysWithinItsTable) {
  const Bytes text = text_of(200000);
  size_t fastest = encode_method11(text, 1).size();
  size_t standard = encode_method11(text, kMethod11DefaultLevel).size();
  size_t highest = encode_method11(text, kMethod11HighestLevel).size();
  EXPECT_LT(standard, fastest);
  EXPECT_LT(highest, standard);
  // More symbols than a tree holds: the node count stays within 629.
  for (int level : {1, 6, 9, kMethod11HighestLevel}) {
    Bytes packed = encode_method11(every_length(), level);
    // Packed data begins with the node count, low byte first: 75 02 (hex) is 0x275, or 629. The
    // shift binds tighter than the |.
    unsigned nodes = packed[0] | packed[1] << 8;
    EXPECT_LE(nodes, 629u) << "level " << level;
    // Without a lower bound the check above would also pass for a sample that never comes near the
    // limit.
    EXPECT_GT(nodes, 500u) << "level " << level << ": the tree is full";
  }
}

TEST(Method11Levels, OutputDoesNotDependOnTheCores) {
  const Bytes data = large_mixed();
  for (int level : {1, 6, 9, kMethod11HighestLevel}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Bytes alone = encode_method11(data, level);
    // A new budget for each level, because the take() below empties it. Asking for 100 gets
    // whatever is left, so an answer of 7 means no helper still holds a core.
    CoreBudget cores(7);
    Bytes shared = encode_method11(data, level, &cores);
    EXPECT_EQ(shared, alone);
    EXPECT_EQ(cores.take(100), 7) << "every helper gave its core back";
    expect_round_trip(alone, data, false);
  }
}

TEST(Method11Levels, LevelsThatDoNotExistAreRefused) {
  for (int level : {0, 10, 11, 13, -1}) {
    EXPECT_FALSE(method11_level_valid(level));
    // The encoder itself must throw, not fall back to a level nearby; the predicate and the
    // encoder have to agree.
    EXPECT_THROW(encode_method11(Bytes{1, 2, 3}, level), std::invalid_argument);
  }
}

// ---- sfxpack create: parallel packing, entries that do not shrink ---------

namespace {

namespace fs = std::filesystem;

struct PackRun {
  int exit_code = -1;
  // Messages are looked for here too: the notes on stored entries and the name of a file that
  // could not be read.
  std::string out;
};

// Runs the real program with `dir` as its working directory, so file names and out.arc can be
// given relative to it.
PackRun sfxpack(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), SFXPACK_PATH);
  ProcessResult r = run_process(args, dir);
  return {r.exit_code, r.out};
}

class SfxpackPacking : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes around the parse segments, a file that does not shrink, an
    // empty one, many small ones.
    write_file(dir.path / "big.txt", text_of(700000));
    write_file(dir.path / "mixed.bin", large_mixed());
    write_file(dir.path / "noise.bin", random_bytes(50000, 11));
    write_file(dir.path / "empty", Bytes{});
    files = {"big.txt", "mixed.bin", "noise.bin", "empty"};
    for (int i = 0; i < 12; ++i) {
      std::string name = "s" + std::to_string(i) + ".txt";
      write_file(dir.path / name, text_of(static_cast<size_t>(2000 + i * 900)));
      files.push_back(name);
    }
  }
  // Packs `files` in their present order and hands back the archive's bytes. The exit code is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  Bytes create(const std::vector<std::string>& options, PackRun* run = nullptr) {
    std::vector<std::string> args = {"create", "out.arc"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), files.begin(), files.end());
    PackRun r = sfxpack(dir.path, args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    if (run) *run = r;
    Bytes archive = read_file(dir.path / "out.arc");
    // Removed so that the next run starts without an output, and a run that writes none cannot
    // pass with the archive of the one before.
    fs::remove(dir.path / "out.arc");
    return archive;
  }
  TempDir dir;
  // Both the arguments for the packer and the expected order of the entries. Tests change or
  // replace it before they call create().
  std::vector<std::string> files;
};

}  // namespace

TEST_F(SfxpackPacking, OutputIsTheSameForAnyNumberOfJobs) {
  // A stored pack, a fast and a slow method, and best: the pipeline is the
  // same for every method (each level's encoder alone against the cores:
  // Method11Levels above).
  for (const std::string method : {"11", "best", "2", "3"}) {
    SCOPED_TRACE("method " + method);
    // One job gives the reference; the other job counts, and the default without -j, must match it
    // byte for byte.
    Bytes one = create({"--method", method, "-j", "1"});
    EXPECT_EQ(create({"--method", method, "-j", "3"}), one);
    EXPECT_EQ(create({"--method", method, "-j", "8"}), one);
    EXPECT_EQ(create({"--method", method}), one);
    // Entries in the order given, each as the encoder gives it alone.
    const std::vector<PackedEntry> a = entries_of(one);
    ASSERT_EQ(a.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const EntryHeader& e = a[i].header;
      Bytes data = read_file(dir.path / files[i]);
      EXPECT_EQ(e.expanded_size, data.size());
      EXPECT_EQ(e.crc, crc16_of(data)) << files[i];
      const Bytes packed(one.begin() + static_cast<long>(a[i].data_offset),
                         one.begin() + static_cast<long>(a[i].data_offset + e.packed_size));
      // The header's method is asked as well, because noise.bin and the empty file are stored even
      // when 11 is requested, and their data is then not the encoder's output.
      if (method == "11" && e.method == 11) {
        EXPECT_EQ(packed, encode_method11(data)) << files[i];
      }
      if (method == "2") {
        EXPECT_EQ(packed, data) << files[i];
      }
    }
  }
}

TEST_F(SfxpackPacking, ManyMoreFilesThanJobsComeOutInOrder) {
  // Far more files than are begun ahead of the one being written (64 at the
  // least), and than there are jobs: workers wait for the writer to catch up.
  files.clear();
  for (int i = 0; i < 300; ++i) {
    std::string name = "M";  // (built up: GCC 12 warns falsely on "M" + ... + ".TXT")
    name += std::to_string(i);
    name += ".TXT";
    // Sizes go up and down between 50 and 3,049 bytes (i = 81 gives 3,047, i = 82 gives 84), so
    // jobs finish out of order. The names are already in upper case and short enough to compare
    // with the stored ones unchanged.
    write_file(dir.path / name, text_of(static_cast<size_t>(50 + i * 37 % 3000)));
    files.push_back(name);
  }
  for (const char* method : {"3", "11"}) {
    SCOPED_TRACE(std::string("method ") + method);
    Bytes one = create({"--method", method, "-j", "1"});
    EXPECT_EQ(create({"--method", method, "-j", "2"}), one);
    EXPECT_EQ(create({"--method", method, "-j", "8"}), one);
    const std::vector<PackedEntry> a = entries_of(one);
    ASSERT_EQ(a.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(a[i].name, files[i]);
  }
}

TEST_F(SfxpackPacking, AnEntryThatDoesNotShrinkIsStored) {
  for (const std::string method : {"11", "8", "10"}) {
    SCOPED_TRACE("method " + method);
    PackRun r;
    Bytes archive = create({"--method", method, "--level", "1"}, &r);
    const std::vector<PackedEntry> a = entries_of(archive);
    ASSERT_EQ(a.size(), files.size());
    for (const PackedEntry& p : a) {
      const EntryHeader& e = p.header;
      // The header holds names in upper case, while the packer's note below uses the name as
      // given.
      if (p.name == "NOISE.BIN" || p.name == "EMPTY") {
        EXPECT_EQ(e.method, 2) << p.name;
        EXPECT_EQ(e.packed_size, e.expanded_size) << p.name;
        const std::string file = p.name == "EMPTY" ? "empty" : "noise.bin";
        EXPECT_NE(r.out.find("method 2   " + file + " (stored: method " + method +
                             " does not make it smaller)"),
                  std::string::npos)
            << r.out;
      } else {
        EXPECT_EQ(e.method, std::stoi(method)) << p.name;
        EXPECT_LT(e.packed_size, e.expanded_size) << p.name;
      }
    }
    // The stub's own check of every entry: nothing but successes.
    EXPECT_EQ(run_fake(archive, "/T /Q"), 0) << fake::dos().console;
    EXPECT_EQ(fake::dos().console, "");
  }
}

TEST_F(SfxpackPacking, AFileThatCannotBeReadLeavesNoOutput) {
  for (const std::string method : {"11", "2"}) {
    // Third in line, behind two large files, so the failure comes when there is other work to do.
    // create() is no use here, as it expects success.
    files.insert(files.begin() + 2, "missing.txt");
    PackRun r = sfxpack(dir.path, [&] {
      std::vector<std::string> args = {"create", "out.arc", "--method", method};
      args.insert(args.end(), files.begin(), files.end());
      return args;
    }());
    // Taken out before the directory is searched: `files` is then exactly what may be there, and
    // an out.arc or a temporary file fails the test.
    files.erase(files.begin() + 2);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("missing.txt"), std::string::npos) << r.out;
    for (const auto& e : fs::directory_iterator(dir.path))
      EXPECT_TRUE(std::find(files.begin(), files.end(), e.path().filename()) != files.end())
          << "left behind: " << e.path().filename();
  }
}

TEST_F(SfxpackPacking, EveryLevelExpandsInTheStub) {
  files = {"big.txt", "mixed.bin", "s3.txt", "noise.bin"};
  for (int level : kLevels) {
    SCOPED_TRACE("level " + std::to_string(level));
    // A directory for each level, so a file expanded by an earlier level cannot hide one that this
    // level failed to write.
    const fs::path out = dir.path / ("out" + std::to_string(level));
    fs::create_directory(out);
    std::vector<std::string> args = {"sfx", "OUT.EXE", "--stub", SFXSTUB_PATH, "--method", "11",
                                     "--level", std::to_string(level)};
    args.insert(args.end(), files.begin(), files.end());
    PackRun packed = sfxpack(dir.path, args);
    ASSERT_EQ(packed.exit_code, 0) << packed.out;
    ProcessResult r = run_process({(dir.path / "OUT.EXE").string(), "/W", out.filename().string()},
                                  dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const std::string& f : files) EXPECT_EQ(read_file(out / f), read_file(dir.path / f)) << f;
  }
}
