// Inputs that must not hurt: an output that is one of the inputs, FIFOs and
// devices where files are expected, missing files, files that hold no
// archive, sizes past the format's limits, files past 4 GiB, memory that runs
// out, and an interrupt in the middle of a pack.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "sfxpack_cli.h"
#include "stub_attach.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

class SfxpackInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.path / "a.txt", "first file\n");
    write_file(dir.path / "KEEP.TXT", "keep me\n");
    write_file(dir.path / "stub.bin", read_file(SFXSTUB_PATH));
    ASSERT_EQ(run({"create", "a.arc", "-q", "a.txt"}).exit_code, 0);
  }
  CliRun run(const std::vector<std::string>& args, const CliEnv& env = {}) {
    return sfxpack(dir.path, args, env);
  }
  // Refused with exit 2 and lines that all start "sfxpack: ", one of them
  // holding `why`.
  void expect_refused(const CliRun& r, const std::string& why) {
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(all_error_lines(r.err)) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  TempDir dir;
};

TEST_F(SfxpackInputs, AnOutputThatIsAnInputIsRefused) {
  fs::create_directory(dir.path / "tree");
  write_file(dir.path / "tree" / "OUT.EXE", "an old self-extractor");
  write_file(dir.path / "tree" / "b.txt", "b");
  fs::create_symlink("KEEP.TXT", dir.path / "LINK.ARC");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"create", "KEEP.TXT", "KEEP.TXT"}, "KEEP.TXT is the same file as the input KEEP.TXT"},
      {{"create", "LINK.ARC", "a.txt", "KEEP.TXT"}, "the same file as the input KEEP.TXT"},
      {{"create", "KEEP.TXT", "--comment-file", "KEEP.TXT", "a.txt"},
       "the same file as the comment file"},
      {{"create", "new.arc", "--names-file", "a.txt", "a.txt"}, "a.txt is the same file as the input"},
      {{"attach", "stub.bin", "a.arc", "stub.bin"}, "the same file as the stub"},
      {{"attach", "stub.bin", "a.arc", "a.arc"}, "the same file as the archive"},
      {{"sfx", "stub.bin", "--stub", "stub.bin", "a.txt"}, "the same file as the stub"},
      {{"sfx", "tree/OUT.EXE", "--stub", "stub.bin", "tree"}, "the same file as the input"},
  };
  for (const auto& [args, why] : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const std::vector<std::string> before = dir_names(dir.path);
    const Bytes keep = read_file(dir.path / "KEEP.TXT"), stub = read_file(dir.path / "stub.bin"),
                arc = read_file(dir.path / "a.arc");
    expect_refused(run(args), why);
    EXPECT_EQ(dir_names(dir.path), before);
    EXPECT_EQ(read_file(dir.path / "KEEP.TXT"), keep);
    EXPECT_EQ(read_file(dir.path / "stub.bin"), stub);
    EXPECT_EQ(read_file(dir.path / "a.arc"), arc);
  }
  EXPECT_EQ(slurp(dir.path / "tree" / "OUT.EXE"), "an old self-extractor");
}

TEST_F(SfxpackInputs, FifosAndDevicesNeverBlock) {
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0644), 0);
  CliEnv env;
  env.timeout_s = 10;
  const std::vector<std::string> cases[] = {
      {"create", "x.arc", "--comment-file", "fifo", "a.txt"},
      {"sfx", "x.exe", "--stub", "fifo", "a.txt"},
      {"attach", "stub.bin", "fifo", "x.exe"},
      {"create", "x.arc", "fifo"},
      {"list", "fifo"},
      {"test", "fifo"},
      {"list", "/dev/zero"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    expect_refused(run(args, env), "not a regular file");
    EXPECT_FALSE(fs::exists(dir.path / "x.arc"));
    EXPECT_FALSE(fs::exists(dir.path / "x.exe"));
  }
}

TEST_F(SfxpackInputs, MissingFilesAndFilesWithoutAnArchive) {
  CliRun r = run({"sfx", "X.EXE", "--stub", "stub.bin", "nosuchfile", "a.txt", "gone/too"});
  expect_refused(r, "sfxpack: nosuchfile: no such file\nsfxpack: gone/too: no such file\n");
  expect_refused(run({"list", "nosuch.arc"}), "nosuch.arc: no such file");
  expect_refused(run({"test", "nosuch.arc"}), "nosuch.arc: no such file");

  // A zip-like file and a text file: no entry header anywhere.
  Bytes zip = {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0};
  Bytes more = random_bytes(3000, 7);
  for (uint8_t& b : more)
    if (b == 0x1A) b = 0x1B;
  zip.insert(zip.end(), more.begin(), more.end());
  write_file(dir.path / "docs.zip", zip);
  for (const char* cmd : {"list", "test"}) {
    for (const char* file : {"docs.zip", "KEEP.TXT"}) {
      SCOPED_TRACE(std::string(cmd) + " " + file);
      CliRun l = run({cmd, file});
      EXPECT_EQ(l.exit_code, 1);
      EXPECT_EQ(l.err, std::string("sfxpack: ") + file +
                           " holds no archive of this format (no entry header found)\n");
    }
  }
  // An archive of nothing but the end marker is an archive.
  write_file(dir.path / "empty.arc", Bytes{0x1A, 0x00});
  CliRun l = run({"list", "empty.arc"});
  EXPECT_EQ(l.exit_code, 0) << l.err;
  EXPECT_NE(l.out.find("0 entries"), std::string::npos);
}

TEST_F(SfxpackInputs, SizesPastTheFormatsLimits) {
  // One byte past what an entry holds; exactly the limit is packed.
  sparse_file(dir.path / "big.bin", 30081024);
  CliRun r = run({"create", "x.arc", "big.bin", "a.txt"});
  expect_refused(r, "big.bin is too large for one entry: 30,081,024 bytes, and the format holds "
                    "at most 30,081,023 bytes per entry; split it first (split -b 28M");
  EXPECT_FALSE(fs::exists(dir.path / "x.arc"));
  sparse_file(dir.path / "max.bin", 30081023);
  r = run({"create", "max.arc", "-q", "--method", "2", "max.bin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // 154 files of 28 MiB: past 4 GiB, refused before anything is read.
  std::vector<std::string> args = {"sfx", "HUGE.EXE", "--stub", "stub.bin", "--method", "2"};
  fs::create_directory(dir.path / "parts");
  for (int i = 0; i < 154; ++i) {
    std::string name = "parts/P" + std::to_string(1000 + i) + ".BIN";
    sparse_file(dir.path / name, 28u << 20);
  }
  args.push_back("parts");
  r = run(args);
  expect_refused(r, "past the format's limit of 4,294,967,295 bytes (4 GiB");
  EXPECT_FALSE(fs::exists(dir.path / "HUGE.EXE"));
  for (const std::string& n : dir_names(dir.path)) EXPECT_EQ(n.find("sfxpack-"), std::string::npos);
}

// Headers written into a sparse file at their offsets.
void put_header(int fd, uint64_t at, const EntryInfo& e, uint32_t packed_size) {
  Bytes h = entry_header(e);
  for (int i = 0; i < 4; ++i) h[15 + i] = static_cast<uint8_t>(packed_size >> (8 * i));
  ASSERT_EQ(pwrite(fd, h.data(), h.size(), static_cast<off_t>(at)), static_cast<ssize_t>(h.size()));
}

TEST_F(SfxpackInputs, ListAndTestStreamAndSeeWhatTheStubCannotReach) {
  // Eight stored entries of 28 MiB of zeros (CRC 0), then the end marker:
  // 224 MiB that take no room.
  const uint32_t size = 28u << 20;
  EntryInfo zeros;
  zeros.method = 2;
  zeros.crc = 0;
  zeros.expanded_size = size;
  {
    int fd = ::open((dir.path / "zeros.arc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    uint64_t at = 0;
    for (int i = 0; i < 8; ++i, at += 29 + size) {
      zeros.name = "Z" + std::to_string(i) + ".BIN";
      put_header(fd, at, zeros, size);
    }
    const uint8_t end[2] = {0x1A, 0};
    ASSERT_EQ(pwrite(fd, end, 2, static_cast<off_t>(at)), 2);
    ::close(fd);
  }
  CliRun t = run({"test", "zeros.arc"});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  size_t oks = 0;
  for (size_t at = 0; (at = t.out.find("OK        \r\n", at)) != std::string::npos; ++at) ++oks;
  EXPECT_EQ(oks, 8u) << t.out;
  EXPECT_LT(t.max_rss_kb, 32 * 1024);  // a window, not the file
  CliRun l = run({"list", "--check", "zeros.arc"});
  EXPECT_EQ(l.exit_code, 0) << l.out;
  EXPECT_LT(l.max_rss_kb, 32 * 1024);

  // Past 4 GiB: three entries of 2 GiB each (of a method that is not
  // expanded, so nothing is read); the second one's data crosses 2^32, and
  // the walk of 32-bit positions stops there, as the stub's does.
  {
    int fd = ::open((dir.path / "far.arc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EntryInfo e;
    e.method = 5;
    e.expanded_size = 10;
    const uint32_t packed = 0x7FFFFFF0;
    uint64_t at = 0;
    for (const char* name : {"A.BIN", "B.BIN", "C.BIN"}) {
      e.name = name;
      put_header(fd, at, e, packed);
      at += 29 + packed;
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(at + 2)), 0);
    // The search for records starts behind the last header the walk read
    // (B's): an end record there ends it, rather than a scan through GiBs.
    const uint8_t end_record[2] = {0xFE, 0};
    ASSERT_EQ(pwrite(fd, end_record, 2, static_cast<off_t>(29 + packed + 29)), 2);
    ::close(fd);
  }
  for (const char* cmd : {"list", "test"}) {
    SCOPED_TRACE(cmd);
    CliRun r = run({cmd, "far.arc"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("note: far.arc is 6442450985 bytes, and the stub reaches only its first "
                         "4 GiB (offsets are 32 bits)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Archive is truncated or damaged; extracting what is sound.\r\n"),
              std::string::npos)
        << r.out;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_F(SfxpackInputs, MemoryThatRunsOutIsOneLine) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more than the limit";
  write_file(dir.path / "r.bin", random_bytes(20 << 20, 5));
  CliEnv env;
  env.address_space = 80u << 20;  // less than a few copies of the file
  CliRun r = run({"create", "r.arc", "r.bin"}, env);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "sfxpack: out of memory while packing r.bin (20,971,520 bytes)\n");
  EXPECT_FALSE(fs::exists(dir.path / "r.arc"));
  for (const std::string& n : dir_names(dir.path)) EXPECT_EQ(n.find("sfxpack-"), std::string::npos);
}

TEST_F(SfxpackInputs, InterruptRemovesTheTemporaryFile) {
  write_file(dir.path / "r.bin", random_bytes(8 << 20, 9));
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    signal(SIGINT, SIG_DFL);
    execl(SFXPACK_PATH, SFXPACK_PATH, "create", "r.arc", "--method", "11", "r.bin",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  auto temp_exists = [&] {
    for (const std::string& n : dir_names(dir.path))
      if (n.find(".r.arc.sfxpack-") == 0) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!temp_exists() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(temp_exists());
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_FALSE(temp_exists());
  EXPECT_FALSE(fs::exists(dir.path / "r.arc"));
}

}  // namespace
