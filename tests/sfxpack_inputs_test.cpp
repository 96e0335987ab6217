// Inputs that must not hurt: an output that is one of the inputs, FIFOs and
// devices where files are expected, missing files, unreadable files, a file
// swapped for another after the walk, files that hold no archive, sizes past
// the format's limits, files past 4 GiB, memory and file size that run out,
// and signals in the middle of a pack.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pack/archive_builder.h"
#include "io/file_io.h"
#include "pack/pack.h"
#include "sfxpack_cli.h"
#include "pack/stub_attach.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Runs the packer in a temporary directory and judges it from outside: by its exit code, its exact
// error text and the files left behind. SetUp lays out small inputs, a stub and an archive; run()
// starts the tool there and expect_refused() checks the usual refusal. Large inputs are sparse
// files with headers written at chosen offsets, so that sizes past 4 GiB cost next to no disk. The
// signal test forks its own child because it has to act while the packing goes on. The swap test
// calls pack() in-process, because its hook has to change the tree between the walk and the
// opening of a file.
class SfxpackInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.path / "a.txt", "first file\n");
    write_file(dir.path / "KEEP.TXT", "keep me\n");
    // A copy, because several tests name the stub as the output too, and a failure there must not
    // damage the built stub.
    write_file(dir.path / "stub.bin", read_file(SFXSTUB_PATH));
    // A fatal failure in SetUp keeps the test body from running, so no test works on a missing
    // a.arc.
    ASSERT_EQ(run({"create", "a.arc", "-q", "a.txt"}).exit_code, 0);
  }
  CliRun run(const std::vector<std::string>& args, const CliEnv& env = {}) {
    return sfxpack(dir.path, args, env);
  }
  // Refused with exit 2 and lines that all start "sfxpack: ", one of them
  // holding `why`.
  void expect_refused(const CliRun& r, const std::string& why) {
    // Exit 2 is a refusal or a failed pack; a readable file that holds no archive gives 1 instead,
    // so that case does not go through here.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(all_error_lines(r.err)) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  TempDir dir;
};

// Each row pairs a command line with the text its refusal must hold. The same file is reached by
// equal names, by different spellings of one path, by a symbolic link, by a hard link and by a
// walk into a directory, so comparing path strings alone would not pass.
TEST_F(SfxpackInputs, AnOutputThatIsAnInputIsRefused) {
  fs::create_directory(dir.path / "tree");
  // Lies inside the directory that the last row packs, so the clash shows only once the walk has
  // found OUT.EXE; the command line itself names just "tree".
  write_file(dir.path / "tree" / "OUT.EXE", "an old self-extractor");
  write_file(dir.path / "tree" / "b.txt", "b");
  fs::create_symlink("KEEP.TXT", dir.path / "LINK.ARC");
  // A second name for the same inode: no link to resolve and no similar path, so only the file's
  // identity shows that HARD.TXT and KEEP.TXT are one.
  fs::create_hard_link(dir.path / "KEEP.TXT", dir.path / "HARD.TXT");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"create", "KEEP.TXT", "KEEP.TXT"}, "KEEP.TXT is the same file as the input KEEP.TXT"},
      {{"create", "LINK.ARC", "a.txt", "KEEP.TXT"}, "the same file as the input KEEP.TXT"},
      {{"create", "KEEP.TXT", "--comment-file", "KEEP.TXT", "a.txt"},
       "the same file as the comment file"},
      {{"create", "new.arc", "--names-file", "a.txt", "a.txt"}, "a.txt is the same file as the input"},
      // The names file: the output by name (neither exists yet) or by
      // inode, the stub, the comment file.
      {{"create", "nf.arc", "--names-file", "nf.arc", "a.txt"},
       "nf.arc is the same file as the output nf.arc; write the names file elsewhere"},
      {{"create", "tree/../nf.arc", "--names-file", "./nf.arc", "a.txt"},
       "./nf.arc is the same file as the output tree/../nf.arc"},
      {{"create", "KEEP.TXT", "--names-file", "HARD.TXT", "a.txt"},
       "HARD.TXT is the same file as the output KEEP.TXT"},
      {{"sfx", "nf.exe", "--stub", "stub.bin", "--names-file", "stub.bin", "a.txt"},
       "stub.bin is the same file as the stub stub.bin; write the names file elsewhere"},
      {{"create", "nf.arc", "--comment-file", "KEEP.TXT", "--names-file", "KEEP.TXT", "a.txt"},
       "KEEP.TXT is the same file as the comment file"},
      {{"attach", "stub.bin", "a.arc", "stub.bin"}, "the same file as the stub"},
      {{"attach", "stub.bin", "a.arc", "a.arc"}, "the same file as the archive"},
      {{"sfx", "stub.bin", "--stub", "stub.bin", "a.txt"}, "the same file as the stub"},
      {{"sfx", "tree/OUT.EXE", "--stub", "stub.bin", "tree"}, "the same file as the input"},
  };
  for (const auto& [args, why] : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // Taken anew for each row, so that a file left behind by one failing row is not reported again
    // by the rows after it.
    const std::vector<std::string> before = dir_names(dir.path);
    const Bytes keep = read_file(dir.path / "KEEP.TXT"), stub = read_file(dir.path / "stub.bin"),
                arc = read_file(dir.path / "a.arc");
    expect_refused(run(args), why);
    // An unchanged listing means that neither a new output such as nf.arc nor a temporary file is
    // left; the comparisons below show that no input was truncated before the refusal.
    EXPECT_EQ(dir_names(dir.path), before);
    EXPECT_EQ(read_file(dir.path / "KEEP.TXT"), keep);
    EXPECT_EQ(read_file(dir.path / "stub.bin"), stub);
    EXPECT_EQ(read_file(dir.path / "a.arc"), arc);
  }
  EXPECT_EQ(slurp(dir.path / "tree" / "OUT.EXE"), "an old self-extractor");
}

// Opening a FIFO for reading normally waits until a writer opens it, and none ever does here.
// /dev/zero opens at once but has no end, so a reader looking for one would never stop. Both have
// to be refused by file type, before any read.
TEST_F(SfxpackInputs, FifosAndDevicesNeverBlock) {
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0644), 0);
  CliEnv env;
  // Bounds a hang: a run that blocks is reported through timed_out in expect_refused instead of
  // stalling the whole test program.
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
    // Both possible output names are checked after every case, whichever command it ran.
    EXPECT_FALSE(fs::exists(dir.path / "x.arc"));
    EXPECT_FALSE(fs::exists(dir.path / "x.exe"));
  }
}

TEST_F(SfxpackInputs, MissingFilesAndFilesWithoutAnArchive) {
  // An existing file stands between two missing ones, so the run has to go on past the first error
  // to report the second.
  CliRun r = run({"sfx", "X.EXE", "--stub", "stub.bin", "nosuchfile", "a.txt", "gone/too"});
  // One search string spans both lines, so they must be adjacent and in command-line order.
  expect_refused(r, "sfxpack: nosuchfile: no such file\nsfxpack: gone/too: no such file\n");
  expect_refused(run({"list", "nosuch.arc"}), "nosuch.arc: no such file");
  expect_refused(run({"test", "nosuch.arc"}), "nosuch.arc: no such file");

  // A zip-like file and a text file: no entry header anywhere.
  Bytes zip = {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0};
  Bytes more = random_bytes(3000, 7);
  // 0x1A is the byte that opens an entry or the end marker. Among 3000 random bytes about 12 would
  // have that value, and one of them might be followed by something that passes for a header, so
  // they are all changed to 0x1B.
  for (uint8_t& b : more)
    if (b == 0x1A) b = 0x1B;
  zip.insert(zip.end(), more.begin(), more.end());
  write_file(dir.path / "docs.zip", zip);
  for (const char* cmd : {"list", "test"}) {
    for (const char* file : {"docs.zip", "KEEP.TXT"}) {
      SCOPED_TRACE(std::string(cmd) + " " + file);
      CliRun l = run({cmd, file});
      // The file was read and found to be no archive, which is exit 1 and not the 2 of a missing
      // or refused file.
      EXPECT_EQ(l.exit_code, 1);
      EXPECT_EQ(l.err, std::string("sfxpack: ") + file +
                           " holds no archive of this format (no entry header found)\n");
    }
  }
  // An archive of nothing but the end marker is an archive.
  write_file(dir.path / "empty.arc", Bytes{0x1A, 0x00});
  // Two bytes are enough: the search must accept an end marker with no entry before it, and report
  // zero entries with success.
  CliRun l = run({"list", "empty.arc"});
  EXPECT_EQ(l.exit_code, 0) << l.err;
  EXPECT_NE(l.out.find("0 entries"), std::string::npos);
}

TEST_F(SfxpackInputs, SizesPastTheFormatsLimits) {
  // One byte past what an entry holds; exactly the limit is packed.
  sparse_file(dir.path / "big.bin", 30081024);
  CliRun r = run({"create", "x.arc", "--flat", "big.bin", "a.txt"});
  expect_refused(r, "big.bin is too large for one entry: 30,081,024 bytes, and the format holds "
                    "at most 30,081,023 bytes per entry; split it first (split -b 28M");
  EXPECT_FALSE(fs::exists(dir.path / "x.arc"));
  // One byte less than big.bin, so the two runs pin the limit from both sides. Method 2 stores the
  // data, so the run does not depend on how a compressor copes with 30 MB of zeros.
  sparse_file(dir.path / "max.bin", 30081023);
  r = run({"create", "max.arc", "-q", "--method", "2", "max.bin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // 154 files of 28 MiB: past 4 GiB, refused before anything is read.
  std::vector<std::string> args = {"sfx", "HUGE.EXE", "--target", "dos", "--stub", "stub.bin", "--method", "2"};
  fs::create_directory(dir.path / "parts");
  // Each file has 29,360,128 bytes, below the 30,081,023 allowed per entry, so only the sum can be
  // refused: 154 * 29,360,128 = 4,521,459,712, past 4,294,967,295. With 146 files the sum would be
  // 4,286,578,688 and still fit.
  for (int i = 0; i < 154; ++i) {
    std::string name = "parts/P" + std::to_string(1000 + i) + ".BIN";
    sparse_file(dir.path / name, 28u << 20);
  }
  args.push_back("parts");
  r = run(args);
  expect_refused(r, "past the DOS stub's limit of 4,294,967,295 bytes (4 GiB");
  EXPECT_FALSE(fs::exists(dir.path / "HUGE.EXE"));
  // A refusal before the packing must not leave a temporary output behind either.
  for (const std::string& n : dir_names(dir.path)) EXPECT_EQ(n.find("sfxpack-"), std::string::npos);
}

// Headers written into a sparse file at their offsets.
void put_header(int fd, uint64_t at, const EntryInfo& e, uint32_t packed_size) {
  // Bytes 15 to 18 of the header are the packed size, low byte first; they are overwritten so that
  // a header can announce data that is never written. A size of 28 MiB, 0x01C00000, becomes 00 00
  // C0 01.
  Bytes h = entry_header(e);
  for (int i = 0; i < 4; ++i) h[15 + i] = static_cast<uint8_t>(packed_size >> (8 * i));
  // Writing at an offset past the end leaves a hole that reads as zeros. A failed ASSERT returns
  // only from this helper; the calling test is marked as failed but carries on.
  ASSERT_EQ(pwrite(fd, h.data(), h.size(), static_cast<off_t>(at)), static_cast<ssize_t>(h.size()));
}

#if defined(__SANITIZE_ADDRESS__)
// Known at compile time but used at run time: it doubles the memory bound of the streaming test
// and skips the test that limits the address space.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_F(SfxpackInputs, ListAndTestStreamAndReachPast4GiB) {
  // Eight stored entries of 28 MiB of zeros (CRC 0), then the end marker:
  // 224 MiB that take no room.
  const uint32_t size = 28u << 20;
  EntryInfo zeros;
  // Stored, so the packed size in the header equals the expanded size and the hole itself serves
  // as the entry's data.
  zeros.method = 2;
  zeros.crc = 0;
  zeros.expanded_size = size;
  {
    int fd = ::open((dir.path / "zeros.arc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    uint64_t at = 0;
    // Each step passes one 29-byte header and its data. After eight steps the offset is 8 * (29 +
    // 29,360,128) = 234,881,256, where the end marker goes.
    for (int i = 0; i < 8; ++i, at += 29 + size) {
      zeros.name = "Z" + std::to_string(i) + ".BIN";
      put_header(fd, at, zeros, size);
    }
    const uint8_t end[2] = {0x1A, 0};
    // This write also gives the file its full length; without it the last entry would have a
    // header but no data behind it.
    ASSERT_EQ(pwrite(fd, end, 2, static_cast<off_t>(at)), 2);
    ::close(fd);
  }
  CliRun t = run({"test", "zeros.arc"});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  size_t oks = 0;
  // Counts the entries that passed. The search restarts one byte after each hit, or it would find
  // the same one for ever.
  for (size_t at = 0; (at = t.out.find("OK        \r\n", at)) != std::string::npos; ++at) ++oks;
  EXPECT_EQ(oks, 8u) << t.out;
  // A window, not the file (224 MiB); the sanitizer's own memory comes on top.
  const long bound = (kAddressSanitizer ? 64 : 32) * 1024;
  EXPECT_LT(t.max_rss_kb, bound);
  CliRun l = run({"list", "--check", "zeros.arc"});
  EXPECT_EQ(l.exit_code, 0) << l.out;
  EXPECT_LT(l.max_rss_kb, bound);

  // Past 4 GiB: two entries of 2 GiB each (of a method that is not
  // expanded, so nothing is read), then a stored entry that lies past 2^32,
  // the end marker and the end record: the walk's 64-bit positions reach
  // them, and the entry behind 4 GiB is listed, checked and extracted.
  const Bytes far_data = to_bytes("far away\n");
  {
    int fd = ::open((dir.path / "far.arc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EntryInfo e;
    e.method = 5;
    e.expanded_size = 10;
    // 2,147,483,632, still below the largest signed 32-bit value, so each entry's size is fine by
    // itself and only the positions grow past 32 bits.
    const uint32_t packed = 0x7FFFFFF0;
    uint64_t at = 0;
    for (const char* name : {"A.BIN", "B.BIN"}) {
      e.name = name;
      put_header(fd, at, e, packed);
      // 29 + packed is 2,147,483,661 and fits in 32 bits; the sum goes into a 64-bit offset. After
      // two entries it is 4,294,967,322, that is 2^32 + 26. A position cut to 32 bits would be 26
      // and land inside the first header.
      at += 29 + packed;
    }
    // Unlike the two before it, this entry is complete: its header comes from the real data, which
    // follows it, so it can be checked and extracted.
    const EntryInfo c = make_entry("C.TXT", 2, far_data);
    put_header(fd, at, c, static_cast<uint32_t>(far_data.size()));
    at += 29;
    ASSERT_EQ(pwrite(fd, far_data.data(), far_data.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(far_data.size()));
    at += far_data.size();
    // Guards the test itself: if the sizes above are made smaller, it fails here instead of
    // passing without reaching 4 GiB.
    ASSERT_GT(at, uint64_t{1} << 32);
    const uint8_t end[4] = {0x1A, 0, 0xFE, 0};  // the end marker, the end record
    ASSERT_EQ(pwrite(fd, end, 4, static_cast<off_t>(at)), 4);
    ::close(fd);
  }
  CliRun fl = run({"list", "far.arc"});
  // A note or a "truncated" message would mean that the walk lost its place or did not recognise
  // the four closing bytes.
  EXPECT_EQ(fl.out.find("note:"), std::string::npos) << fl.out;
  EXPECT_EQ(fl.exit_code, 0) << fl.out << fl.err;
  EXPECT_NE(fl.out.find("\nC.TXT                 9         9      2  "), std::string::npos) << fl.out;
  EXPECT_NE(fl.out.find("\n3 entries"), std::string::npos) << fl.out;
  EXPECT_EQ(fl.err.find("truncated"), std::string::npos) << fl.err;
  CliRun ft = run({"test", "far.arc"});
  EXPECT_EQ(ft.err.find("truncated"), std::string::npos) << ft.err;
  EXPECT_NE(ft.out.find("Testing C.TXT "), std::string::npos) << ft.out;
  EXPECT_NE(ft.out.find("OK        \r\n"), std::string::npos) << ft.out;
  CliRun x = run({"extract", "far.arc", "-q", "-d", "far"});
  // Only C.TXT is checked, not the exit code, because A.BIN and B.BIN use a method that is not
  // expanded.
  EXPECT_EQ(slurp(dir.path / "far" / "C.TXT"), "far away\n") << x.out << x.err;
}

TEST_F(SfxpackInputs, MemoryThatRunsOutIsOneLine) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more than the limit";
  write_file(dir.path / "r.bin", random_bytes(20 << 20, 5));
  CliEnv env;
  env.address_space = 80u << 20;  // less than a few copies of the file
  CliRun r = run({"create", "r.arc", "r.bin"}, env);
  EXPECT_EQ(r.exit_code, 2);
  // The whole of stderr is compared, so a second line, or a message from an uncaught exception,
  // fails the test. 20 << 20 is the 20,971,520 in the text.
  EXPECT_EQ(r.err, "sfxpack: out of memory while packing r.bin (20,971,520 bytes)\n");
  EXPECT_FALSE(fs::exists(dir.path / "r.arc"));
  for (const std::string& n : dir_names(dir.path)) EXPECT_EQ(n.find("sfxpack-"), std::string::npos);
}

// Matches anywhere in the name, since a temporary file carries its output's name first, as in
// ".r.arc.sfxpack-".
bool has_temporary(const fs::path& dir) {
  for (const std::string& n : dir_names(dir))
    if (n.find(".sfxpack-") != std::string::npos) return true;
  return false;
}

TEST_F(SfxpackInputs, EverySignalThatEndsTheRunRemovesItsTemporaryFiles) {
  // The archive's and the names file's temporary files both exist from the
  // start of the packing; each signal removes both and ends the process by
  // the same signal.
  write_file(dir.path / "r.bin", random_bytes(8 << 20, 9));
  // The default action of each of these ends a process. SIGKILL is absent because it cannot be
  // caught, so no program could clean up after it.
  const int signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGUSR1,
                         SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL};
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // _exit ends the forked copy without running the exit handlers or flushing the buffers it
      // shares with the test program.
      if (chdir(dir.path.c_str()) != 0) _exit(126);
      struct rlimit no_core = {0, 0};
      // SIGQUIT and SIGXCPU dump core by default; a limit of 0 keeps core files from being
      // written.
      setrlimit(RLIMIT_CORE, &no_core);
      // An ignored signal stays ignored across exec. If the test was started under nohup, for
      // example, SIGHUP would have no effect on the packer without this.
      for (int s : signals) signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      // The signal mask survives exec as well; a blocked signal would stay pending and the run
      // would finish normally.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execl(SFXPACK_PATH, SFXPACK_PATH, "create", "r.arc", "--level", "12", "-j", "2",
            "--names-file", "names.txt", "r.bin", static_cast<char*>(nullptr));
      // Reached only if exec fails. The child then exits without a signal, which the WIFSIGNALED
      // check below reports.
      _exit(127);
    }
    // True once both temporary files are there, each recognised by its output's name at the very
    // start of the file name.
    auto both_exist = [&] {
      bool arc = false, names = false;
      for (const std::string& n : dir_names(dir.path)) {
        arc = arc || n.find(".r.arc.sfxpack-") == 0;
        names = names || n.find(".names.txt.sfxpack-") == 0;
      }
      return arc && names;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every millisecond, so that the signal arrives early in the packing; the deadline ends
    // the wait if the child never creates the files.
    while (!both_exist() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(both_exist());
    kill(pid, sig);
    int status = 0;
    // Waits until the child is gone, so the checks below see the final state of the directory and
    // the next round starts with no packer running.
    waitpid(pid, &status, 0);
    // The process has to die by the signal itself; cleaning up and then exiting with a code of its
    // own would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(has_temporary(dir.path));
    EXPECT_FALSE(fs::exists(dir.path / "r.arc"));
    EXPECT_FALSE(fs::exists(dir.path / "names.txt"));
  }
}

// Writing past the limit raises SIGXFSZ, which ends a process by default; only when it does not
// does the write fail with "File too large". The exact message therefore shows that the run
// survived the signal and reported the error.
TEST_F(SfxpackInputs, AFileSizeLimitIsAWriteError) {
  write_file(dir.path / "r.bin", random_bytes(4 << 20, 3));
  CliEnv env;
  env.file_size = 1 << 20;
  // Once stored and once compressed. Random data does not shrink, so either way the 4 MiB input
  // goes past the 1 MiB limit.
  for (const char* method : {"2", "11"}) {
    SCOPED_TRACE(method);
    CliRun r = run({"create", "r.arc", "-q", "--method", method, "--level", "1", "r.bin"}, env);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "sfxpack: cannot write r.arc: File too large\n");
    EXPECT_FALSE(fs::exists(dir.path / "r.arc"));
    EXPECT_FALSE(has_temporary(dir.path));
  }
  // Extraction: the run stops (exit 7) with the stub's line, and nothing is
  // left.
  ASSERT_EQ(run({"create", "big.arc", "-q", "--method", "2", "r.bin"}).exit_code, 0);
  // The archive was made without the limit, so here it is the 4 MiB output file that runs into it.
  CliRun x = run({"extract", "big.arc", "-q", "-d", "out"}, env);
  EXPECT_EQ(x.exit_code, 7) << x.err;
  EXPECT_EQ(x.err, "R.BIN Disk full or write error\r\n");  // under -q, the entry's 8.3 name
  // The directory was created, but the partly written file must be gone.
  EXPECT_EQ(dir_names(dir.path / "out"), std::vector<std::string>{});
}

TEST_F(SfxpackInputs, EveryUnreadableFileIsNamed) {
  // Mode bits do not stop root: as root, sfxpack runs as nobody.
  CliEnv env;
  if (geteuid() == 0) env.uid = env.gid = 65534;
  // The packer may run as another user, who needs to search this directory and create the output
  // in it.
  fs::permissions(dir.path, fs::perms::all);
  for (const char* d : {"tree", "tree/sub", "tree/shut"}) fs::create_directory(dir.path / d);
  for (const char* f : {"tree/A.TXT", "tree/sub/B.TXT", "tree/sub/C.TXT", "tree/shut/D.TXT",
                        "E.TXT"})
    write_file(dir.path / f, std::string(f) + "\n");
  // A control run before any mode is changed: it shows that this user can read the tree, so the
  // later failures come from the modes alone. It also finds out whether the user can run the tool
  // at all.
  CliRun ok = run({"create", "ok.arc", "-q", "tree", "E.TXT"}, env);
  // 125: the user could not be switched; 127: that user cannot run sfxpack
  // where it was built.
  if (ok.exit_code == 125 || ok.exit_code == 127)
    GTEST_SKIP() << "cannot run sfxpack as an unprivileged user";
  ASSERT_EQ(ok.exit_code, 0) << ok.err;

  const char* shut[] = {"tree/sub/B.TXT", "tree/shut", "E.TXT"};
  for (const char* p : shut) fs::permissions(dir.path / p, fs::perms::none);
  const std::vector<std::string> before = dir_names(dir.path);
  CliRun r = run({"create", "x.arc", "tree", "E.TXT"}, env);
  // Restored before the checks, so the temporary tree can be removed whatever their outcome.
  for (const char* p : shut) fs::permissions(dir.path / p, fs::perms::owner_all);
  // The unreadable directory comes first because the walk meets it before any file is opened.
  // D.TXT is not named, since its directory cannot be listed.
  EXPECT_EQ(r.err,
            "sfxpack: cannot read the directory tree/shut: Permission denied\n"
            "sfxpack: cannot open tree/sub/B.TXT: Permission denied\n"
            "sfxpack: cannot open E.TXT: Permission denied\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(dir_names(dir.path), before);
}

// ---- A file swapped for another between the walk and the packing ----------

std::atomic<bool> g_swapped;
// The change for the current round, set before the hook is installed and called from it.
std::function<void()> g_swap;

// Runs just before a file is opened and makes the change when the path ends in B.TXT. The exchange
// lets exactly one call do it, even if several of the packing jobs get here at once.
void swap_before_b(const std::string& path) {
  // The order of the conditions matters: the length test keeps size() - 5 from wrapping on a short
  // path, and the flag is touched only after the name matches, so opening A.TXT does not use up
  // the one swap.
  if (path.size() >= 5 && path.compare(path.size() - 5, 5, "B.TXT") == 0 && !g_swapped.exchange(true))
    g_swap();
}

TEST(SfxpackSwap, AFileThatIsNoLongerTheOneWalkedIsRefused) {
  TempDir dir;
  const fs::path tree = dir.path / "tree", sub = tree / "sub", outside = dir.path / "outside";
  struct Case {
    const char* what;
    bool name_the_file;  // B.TXT on the command line, not found by the walk
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"B.TXT becomes a link out of the tree", false,
       [&] {
         fs::remove(sub / "B.TXT");
         fs::create_symlink(outside / "B.TXT", sub / "B.TXT");
       }},
      {"B.TXT becomes another file", false,
       [&] {
         // Writing a new file and renaming it over B.TXT gives the name another inode; writing
         // into B.TXT directly would leave it the same file.
         write_file(sub / "new", "other\n");
         fs::rename(sub / "new", sub / "B.TXT");
       }},
      {"its directory becomes a link out of the tree", false,
       [&] {
         // B.TXT itself is not touched: the path tree/sub/B.TXT now leads through the link to
         // outside/B.TXT, so checking only the last component for a link would miss it.
         fs::rename(sub, tree / "old");
         fs::create_directory_symlink(outside, sub);
       }},
      {"a file named on the command line becomes a link", true,
       [&] {
         fs::remove(sub / "B.TXT");
         fs::create_symlink(outside / "B.TXT", sub / "B.TXT");
       }},
  };
  for (const Case& c : cases) {
    for (const char* method : {"2", "11"}) {
      SCOPED_TRACE(std::string(c.what) + ", method " + method);
      // The previous round's swap has altered the tree, so it is rebuilt; remove_all deletes a
      // symbolic link without following it.
      fs::remove_all(tree);
      fs::remove_all(outside);
      fs::create_directories(sub);
      fs::create_directories(outside);
      write_file(tree / "A.TXT", "a\n");
      write_file(sub / "B.TXT", "b\n");
      write_file(sub / "C.TXT", "c\n");
      write_file(outside / "B.TXT", "SECRET\n");
      PackOptions opt;
      opt.method = *parse_pack_method(method);
      opt.jobs = 3;
      opt.quiet = true;
      opt.paths = c.name_the_file ? std::vector<std::string>{(tree / "A.TXT").string(),
                                                             (sub / "B.TXT").string()}
                                  : std::vector<std::string>{tree.string()};
      const std::string out = (dir.path / "x.arc").string();
      g_swap = c.swap;
      // Cleared before the hook is installed, or the flag left by the last round would suppress
      // this swap.
      g_swapped = false;
      set_before_open_hook(swap_before_b);
      std::string error;
      try {
        pack(opt, out, "");
      } catch (const Error& e) {
        error = e.what();
      }
      // Placed after the catch so that it runs whether pack() returned or threw an Error; the
      // plain pack at the end must not meet the hook.
      set_before_open_hook(nullptr);
      // Without this, a hook that was never called would look like a fault in the refusal. If
      // pack() succeeds, error stays empty and the comparison below fails.
      EXPECT_TRUE(g_swapped);
      EXPECT_EQ(error, display_path((sub / "B.TXT").string()) +
                           " changed while packing (it is no longer the file found when the "
                           "files were listed); nothing was written");
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(has_temporary(dir.path));
    }
  }
  // Unchanged, the same pack goes through.
  fs::remove_all(tree);
  fs::create_directories(sub);
  write_file(sub / "B.TXT", "b\n");
  PackOptions opt;
  opt.quiet = true;
  opt.paths = {tree.string()};
  pack(opt, (dir.path / "x.arc").string(), "");
  EXPECT_TRUE(fs::exists(dir.path / "x.arc"));
}

}  // namespace
