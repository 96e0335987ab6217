// Run records: the parser's verdict on sound, cut and hostile records, and
// the encoder's bytes read back by the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/run_record.h"
#include "support/fixtures.h"

namespace {

RunParse parse(const Bytes& b, RunRecord* out = nullptr) {
  RunRecord r;
  const RunParse p = parse_run_record(b.data(), static_cast<uint32_t>(b.size()), &r);
  if (out != nullptr) *out = r;
  return p;
}

std::vector<std::string> arguments_of(const RunRecord& r) {
  uint32_t end;
  std::vector<std::string> out = run_arguments(r, &end);
  EXPECT_EQ(end, r.arguments_length);
  return out;
}

const std::vector<std::string> kArgs = {"--prefix=/opt", "two words", ""};

TEST(RunRecord, SoundRecordsGiveTheirFieldsAndIgnoreTrailingBytes) {
  for (const bool trailing : {false, true}) {
    Bytes b = run_record_data(kRunTemporary, "app/install.sh", kArgs, 70000);
    if (trailing) b.insert(b.end(), {0xAA, 0x00, 0xFF});  // a later field
    RunRecord r;
    ASSERT_EQ(parse(b, &r), kRunSound) << trailing;
    EXPECT_EQ(r.flags, kRunTemporary);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.program), r.program_length), "app/install.sh");
    EXPECT_EQ(arguments_of(r), kArgs);
    EXPECT_EQ(r.entry_index, 70000u);
  }
  RunRecord r;
  ASSERT_EQ(parse(run_record_data(0, "SETUP.BAT", {}, 1), &r), kRunSound);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.argument_count, 0);
  EXPECT_EQ(r.entry_index, 1u);
}

TEST(RunRecord, EveryCutIsTruncated) {
  // Cut inside the flags, the path's length, the path, the count, each
  // argument's length and bytes, and the index.
  const Bytes whole = run_record_data(kRunTemporary, "app/x", kArgs, 3);
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(parse(Bytes(whole.begin(), whole.begin() + static_cast<long>(n))), kRunTruncated) << n;
  // Lengths that run far past the data.
  Bytes long_path{0, 0xFF, 0xFF, 'a'};
  EXPECT_EQ(parse(long_path), kRunTruncated);
  Bytes many = run_record_data(0, "a", {}, 0x7F7F7F7F);
  many[4] = many[5] = 0xFF;  // 65535 arguments: the index's bytes, then nothing
  EXPECT_EQ(parse(many), kRunTruncated);
}

TEST(RunRecord, HostileRecordsAreRefused) {
  const struct {
    const char* what;
    Bytes data;
    RunParse verdict;
  } cases[] = {
      {"flag bit 1", run_record_data(0x02, "a", {}, 1), kRunBadFlags},
      {"flag bit 7 with bit 0", run_record_data(0x81, "a", {}, 1), kRunBadFlags},
      {"absolute path", run_record_data(0, "/bin/sh", {}, 1), kRunBadPath},
      {"climbing path", run_record_data(0, "app/../../x", {}, 1), kRunBadPath},
      {"dot-dot alone", run_record_data(0, "..", {}, 1), kRunBadPath},
      {"dot component", run_record_data(0, "./x", {}, 1), kRunBadPath},
      {"empty component", run_record_data(0, "app//x", {}, 1), kRunBadPath},
      {"trailing separator", run_record_data(0, "app/", {}, 1), kRunBadPath},
      {"empty path", run_record_data(0, "", {}, 1), kRunBadPath},
      {"NUL in the path", run_record_data(0, std::string("a\0b", 3), {}, 1), kRunBadPath},
      {"NUL in an argument", run_record_data(0, "a", {"ok", std::string("x\0y", 3)}, 1), kRunBadArgument},
      {"argument of one NUL", run_record_data(0, "a", {std::string(1, '\0')}, 1), kRunBadArgument},
      {"entry index 0", run_record_data(0, "a", {}, 0), kRunBadEntry},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.data), c.verdict) << c.what;
}

TEST(RunRecord, TheEncoderWritesWhatTheParserReads) {
  std::vector<const uint8_t*> args;
  std::vector<uint16_t> lengths;
  for (const std::string& a : kArgs) {
    args.push_back(reinterpret_cast<const uint8_t*>(a.data()));
    lengths.push_back(static_cast<uint16_t>(a.size()));
  }
  const std::string path = "app/install.sh";
  const Bytes expected = run_record_data(kRunTemporary, path, kArgs, 4);
  Bytes out(expected.size() + 10, 0xEE);
  const auto write = [&](uint32_t room) {
    return write_run_record(kRunTemporary, reinterpret_cast<const uint8_t*>(path.data()),
                            static_cast<uint16_t>(path.size()), args.data(), lengths.data(),
                            static_cast<uint16_t>(args.size()), 4, out.data(), room);
  };
  const uint32_t size = static_cast<uint32_t>(expected.size());
  EXPECT_EQ(write(size - 1), 0u);  // one byte short: nothing
  ASSERT_EQ(write(size), size);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), expected);
  EXPECT_EQ(out[size], 0xEE);  // nothing behind it
  RunRecord r;
  ASSERT_EQ(parse_run_record(out.data(), size, &r), kRunSound);
  EXPECT_EQ(arguments_of(r), kArgs);
  EXPECT_EQ(r.entry_index, 4u);
}

}  // namespace
