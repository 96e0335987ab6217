// Failing disks: one multi-entry run (every method, comments, several chunks
// and output flushes per entry) repeated with a failure at each single open,
// create, read and write in turn, with short writes (a full disk) and with
// the keyboard's input ending at each question. Every outcome is checked for
// its message and exit code, and for what it leaves on the disk: a file is
// there only when its "Finished. " line was printed, and then whole.
//
// A failed seek is not reported by DOS's callers here (the stub tests no
// result of 42h); the run must still end soundly.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "run/run_context.h"
#include "support/fixtures.h"

namespace {

using fake::Call;

// Free paragraphs for a 1024-byte input buffer and a 7168-byte output buffer:
// the stored entry takes three chunks, the big one several output flushes.
constexpr uint16_t kSmallBuffers = 2516 + 900;

Bytes text_data(size_t size, unsigned seed) {
  static const char* const words[] = {"disk ", "stub ", "entry ", "archive ", "DOS ", "\r\n", "byte "};
  Bytes out;
  unsigned x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 7];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    if ((x >> 8) % 5 == 0) out.push_back(static_cast<uint8_t>(x >> 24));
  }
  out.resize(size);
  return out;
}

struct Original {
  std::string name;
  Bytes data;
  uint16_t date, time;
};

struct Fixture {
  std::vector<Original> entries;
  Bytes archive;
};

// Six entries, one per expanded method, with an archive comment, comments
// for entries 2 and 5 and a record of another type among them.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    const struct {
      const char* name;
      int method;
      size_t size;
    } specs[] = {{"A.TXT", 2, 3000}, {"B.TXT", 3, 700},  {"C.TXT", 8, 2500},
                 {"D.TXT", 9, 1800}, {"E.TXT", 10, 2200}, {"F.TXT", 11, 20000}};
    ArchiveBuilder b;
    unsigned seed = 1;
    for (const auto& s : specs) {
      EntryInfo e = make_entry(s.name, s.method, text_data(s.size, seed++));
      e.date = static_cast<uint16_t>(0x5A21 + seed);
      e.time = static_cast<uint16_t>(0x6000 + seed);
      f.entries.push_back({s.name, text_data(s.size, seed - 1), e.date, e.time});
      b.entry(e);
    }
    b.end_marker().comment(0, "Welcome").comment(2, "second").record(9, 3, to_bytes("skip me"));
    b.comment(5, "fifth").end_record();
    f.archive = b.bytes();
    return f;
  }();
  return f;
}

struct Outcome {
  uint8_t exit_code;
  std::string console;
  std::map<std::string, fake::File> files;
  std::map<Call, unsigned> calls;
  uint16_t open_handles;
};

Outcome run(const std::function<void()>& inject, const std::string& tail = "",
            const std::string& keys = "", bool existing = false) {
  prepare_fake_stub(fixture().archive);
  fake::set_free_paragraphs(kSmallBuffers);
  if (existing)
    for (const Original& o : fixture().entries) fake::dos().files[o.name].data = to_bytes("old " + o.name);
  inject();
  Outcome out;
  out.exit_code = run_fake_stub(tail, keys);
  out.console = fake::dos().console;
  out.files = fake::dos().files;
  out.files.erase("SFX.EXE");
  out.calls = fake::dos().calls;
  out.open_handles = fake::dos().open_handles;
  return out;
}

const Outcome& clean() {
  static const Outcome c = run([] {});
  return c;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A file is on the disk exactly when its entry's "Finished. " line was
// printed, and then with all its bytes, its date and its time. Output
// handles are all closed again; the two openings of the own file stay.
void expect_only_whole_files(const Outcome& o, const std::string& what) {
  for (const Original& e : fixture().entries) {
    const bool finished = o.console.find(expanding_line(e.name)) != std::string::npos;
    auto it = o.files.find(e.name);
    if (!finished) {
      EXPECT_EQ(it, o.files.end()) << what << ": " << e.name << " left behind";
      continue;
    }
    ASSERT_NE(it, o.files.end()) << what << ": " << e.name << " missing";
    EXPECT_EQ(it->second.data, e.data) << what << ": " << e.name;
    EXPECT_EQ(it->second.date, e.date) << what << ": " << e.name;
    EXPECT_EQ(it->second.time, e.time) << what << ": " << e.name;
  }
  EXPECT_EQ(o.files.size(), count_of(o.console, "Finished. \r\n")) << what;
  EXPECT_LE(o.open_handles, 2u) << what;
}

TEST(FaultInjection, CleanRunExtractsEverything) {
  const Outcome& c = clean();
  ASSERT_EQ(c.exit_code, 0);
  std::string expected = "Welcome\r\n";
  for (const Original& e : fixture().entries) {
    if (e.name == "B.TXT") expected += "second\r\n";
    if (e.name == "E.TXT") expected += "fifth\r\n";
    expected += expanding_line(e.name);
  }
  EXPECT_EQ(c.console, expected);
  expect_only_whole_files(c, "clean run");
  // The loops below must reach chunked reads and several writes per entry.
  EXPECT_GT(c.calls.at(Call::Read), 20u);
  EXPECT_GT(c.calls.at(Call::Write), 8u);
  EXPECT_EQ(c.calls.at(Call::CreateNew), 6u);
  EXPECT_EQ(c.calls.at(Call::Rename), 6u);
  EXPECT_EQ(c.calls.at(Call::Open), 2u);
}

// A failed read anywhere: exit code 7 and the table text once. Up to the
// message the run looks like the clean one; after it at most the entry that
// was under way when the failure came is still handled (after a failure in
// the first pass, the second pass still does its first entry).
TEST(FaultInjection, EveryReadFailsInTurn) {
  const unsigned reads = clean().calls.at(Call::Read);
  for (unsigned n = 1; n <= reads; ++n) {
    const std::string what = "read " + std::to_string(n);
    const uint16_t code = n % 2 ? 100 : 30;
    const std::string message = code == 100 ? "Disk read error\r\n" : "Disk Error\r\n";
    const Outcome o = run([&] { fake::fail_at(Call::Read, n, code); });
    EXPECT_EQ(o.exit_code, 7) << what;
    const size_t at = o.console.find(message);
    ASSERT_NE(at, std::string::npos) << what;
    EXPECT_EQ(count_of(o.console, message), 1u) << what;
    EXPECT_EQ(clean().console.substr(0, at), o.console.substr(0, at)) << what;
    EXPECT_LE(count_of(o.console.substr(at), "Expanding "), 1u) << what;
    expect_only_whole_files(o, what);
  }
}

// A failed or short write: the entry's file is deleted, exit code 7, and
// the run ends right there.
TEST(FaultInjection, EveryWriteFailsOrRunsOutOfDiskInTurn) {
  const unsigned writes = clean().calls.at(Call::Write);
  for (unsigned n = 1; n <= writes; ++n) {
    for (int kind = 0; kind < 2; ++kind) {
      const std::string what = "write " + std::to_string(n) + " kind " + std::to_string(kind);
      const Outcome o = run([&] {
        if (kind == 0)
          fake::fail_at(Call::Write, n, 29);
        else
          fake::short_write_at(n, 1);  // one byte written of many
      });
      const std::string message = kind == 0 ? "Disk Error\r\n" : "Disk full or write error\r\n";
      EXPECT_EQ(o.exit_code, 7) << what;
      ASSERT_GE(o.console.size(), message.size()) << what;
      const size_t at = o.console.size() - message.size();
      EXPECT_EQ(o.console.substr(at), message) << what;
      EXPECT_EQ(clean().console.substr(0, at), o.console.substr(0, at)) << what;
      expect_only_whole_files(o, what);
    }
  }
}

// A seek that fails leaves the position where it was and returns the error
// code as the position. The stub then reads from the wrong place: whatever
// it makes of that, the run ends with an exit code from the table, and a
// file is left only whole and only when its "Finished. " line was printed.
TEST(FaultInjection, EverySeekFailsInTurn) {
  const unsigned seeks = clean().calls.at(Call::Seek);
  ASSERT_GT(seeks, 10u);
  for (unsigned n = 1; n <= seeks; ++n) {
    const std::string what = "seek " + std::to_string(n);
    const Outcome o = run([&] { fake::fail_at(Call::Seek, n, 6); });
    EXPECT_TRUE(o.exit_code == 0 || o.exit_code == 1 || o.exit_code == 2 || o.exit_code == 7)
        << what << ": " << int(o.exit_code);
    EXPECT_EQ(o.calls.at(Call::CreateNew), count_of(o.console, "Expanding ")) << what;
    expect_only_whole_files(o, what);
  }
}

// Create fails: codes 1 to 5 name the file, the exit code is 1 and the run
// goes on; any other code is a DOS error and the run ends with that entry.
TEST(FaultInjection, EveryCreateFailsInTurn) {
  for (unsigned n = 1; n <= 6; ++n) {
    const Original& e = fixture().entries[n - 1];
    const std::string line = expanding_line(e.name);
    const size_t at = clean().console.find(line);

    Outcome o = run([&] { fake::fail_at(Call::CreateNew, n, 5); });
    std::string expected = clean().console;
    expected.replace(at, line.size(), "Could not open " + e.name + "\r\n");
    EXPECT_EQ(o.exit_code, 1) << n;
    EXPECT_EQ(o.console, expected) << n;
    EXPECT_EQ(o.files.size(), 5u) << n;
    expect_only_whole_files(o, "create " + std::to_string(n));

    o = run([&] { fake::fail_at(Call::CreateNew, n, 15); });
    EXPECT_EQ(o.exit_code, 7) << n;
    EXPECT_EQ(o.console, clean().console.substr(0, at) + "Invalid drive\r\n") << n;
    EXPECT_EQ(o.files.size(), n - 1) << n;
    expect_only_whole_files(o, "create " + std::to_string(n));
  }
}

// Every file exists and is replaced (/W): a failure at any create, rename
// or delete leaves each file either as it was or whole from the archive,
// never missing, and no temporary file stays; only an old file that stepped
// aside and then could not be deleted stays under its temporary name.
TEST(FaultInjection, EveryStepOfReplacingFailsInTurn) {
  const Outcome all = run([] {}, "/W", "", true);
  ASSERT_EQ(all.exit_code, 0);
  expect_only_whole_files(all, "replace all");
  for (Call call : {Call::CreateNew, Call::Rename, Call::Delete}) {
    const unsigned calls = all.calls.count(call) ? all.calls.at(call) : 0;
    ASSERT_GT(calls, 0u);
    for (unsigned n = 1; n <= calls; ++n) {
      const std::string what = "call " + std::to_string(int(call)) + " #" + std::to_string(n);
      const Outcome o = run([&] { fake::fail_at(call, n, 5); }, "/W", "", true);
      EXPECT_LE(o.exit_code, 1) << what;
      for (const Original& e : fixture().entries) {
        ASSERT_TRUE(o.files.count(e.name)) << what << ": " << e.name << " lost";
        const Bytes& got = o.files.at(e.name).data;
        EXPECT_TRUE(got == e.data || got == to_bytes("old " + e.name)) << what << ": " << e.name;
      }
      EXPECT_EQ(o.files.size(), fixture().entries.size() + (call == Call::Delete)) << what;
    }
  }
}

// Either opening of the own file fails with a DOS error (the codes that
// only name the file are in the driver's tests): nothing is extracted, and
// the second time the archive comment is already out.
TEST(FaultInjection, EachOpeningOfTheOwnFileFails) {
  const unsigned opens = clean().calls.at(Call::Open);
  for (unsigned n = 1; n <= opens; ++n) {
    const Outcome o = run([&] { fake::fail_at(Call::Open, n, 30); });
    EXPECT_EQ(o.exit_code, 7) << n;
    EXPECT_EQ(o.console, std::string(n == 1 ? "" : "Welcome\r\n") + "Disk Error\r\n") << n;
    EXPECT_TRUE(o.files.empty()) << n;
  }
}

// Every file exists and every question is answered yes, except the one at
// which the keyboard's input ends: that counts as no, the old file stays, and
// the following questions read the keys that are still there.
TEST(FaultInjection, KeyboardInputEndsAtEachQuestion) {
  const std::string keys(6, 'y');
  const Outcome all_yes = run([] {}, "", keys, true);
  ASSERT_EQ(all_yes.exit_code, 0);
  expect_only_whole_files(all_yes, "all yes");
  for (unsigned n = 1; n <= 6; ++n) {
    const Original& e = fixture().entries[n - 1];
    const Outcome o = run([&] { fake::fail_at(Call::Key, n, 0); }, "", keys, true);
    std::string expected = all_yes.console;
    const std::string asked = e.name + " exists.  Overwrite it? [Y/N]:";
    const std::string answered = asked + "y\r\n" + expanding_line(e.name);
    const size_t at = expected.find(answered);
    ASSERT_NE(at, std::string::npos) << n;
    expected.replace(at, answered.size(), asked + "\r\n");
    EXPECT_EQ(o.exit_code, 0) << n;
    EXPECT_EQ(o.console, expected) << n;
    EXPECT_EQ(fake_file_text(e.name), "old " + e.name) << n;
    for (const Original& other : fixture().entries) {
      if (other.name == e.name) continue;
      EXPECT_EQ(o.files.at(other.name).data, other.data) << n;
    }
  }
  // No keys at all: every question is a no and nothing is replaced.
  const Outcome none = run([] {}, "", "", true);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(count_of(none.console, " [Y/N]:\r\n"), 6u);
  for (const Original& e : fixture().entries) EXPECT_EQ(fake_file_text(e.name), "old " + e.name);
}

}  // namespace
