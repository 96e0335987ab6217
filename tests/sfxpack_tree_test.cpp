// sfxpack on real directory trees: short names for names that do not fit
// 8.3 or clash, every refused name listed at once, the walk's order and what
// it skips, progress lines, and output that is the same on every machine.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pack/dos_names.h"
#include "sfxpack_cli.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// ---- Entry names ------------------------------------------------------------

TEST(SfxpackShortNames, NamesInTheFamiliarStyle) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"thin-white-stripe.jpg", "thin-white-stuff.jpg", "readme.txt"},
       {"THIN-W~1.JPG", "THIN-W~2.JPG", "README.TXT"}},
      // Files of one name all get numbers, in list order.
      {{"README", "Makefile", "README", "readme"}, {"README~1", "MAKEFILE", "README~2", "README~3"}},
      // A name that fits and is unique is never taken by a number.
      {{"README", "README", "README~1"}, {"README~2", "README~3", "README~1"}},
      // Dots in front, blanks, characters DOS does not allow; nothing left.
      {{".profile", "my file.tar.gz", "a+b=c.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt", "+++"},
       {"PROFIL~1", "MYFILE~1.GZ", "ABC~1.TXT", "FILE~1.TXT", "FILE~1"}},
      // Device names and extensions too long.
      {{"con.txt", "prn", "data.json"}, {"CON~1.TXT", "PRN~1", "DATA~1.JSO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files[0]);
    EntryNaming n = name_entries(c.files, true);
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(n.names, c.names);
    EXPECT_EQ(name_entries(c.files, true).names, n.names);  // deterministic
  }

  // Past ~9 the base gives up characters to the number.
  std::vector<std::string> many(12, "longfilename.txt");
  EntryNaming n = name_entries(many, true);
  EXPECT_EQ(n.names[8], "LONGFI~9.TXT");
  EXPECT_EQ(n.names[9], "LONGF~10.TXT");
  EXPECT_EQ(n.names[11], "LONGF~12.TXT");
}

TEST(SfxpackShortNames, WithoutShortNamesEveryProblemIsFound) {
  EntryNaming n =
      name_entries({"a.txt", "long-name.txt", "A.TXT", "b.c.d", "ok.doc", "a.txt"}, false);
  EXPECT_FALSE(n.ok());
  EXPECT_EQ(n.refused, (std::vector<size_t>{1, 3}));
  ASSERT_EQ(n.clashes.size(), 1u);
  EXPECT_EQ(n.clashes[0], (std::vector<size_t>{0, 2, 5}));
  EXPECT_EQ(n.names[4], "OK.DOC");
  EXPECT_EQ(n.names[0], "");
}

// ---- Trees on the command line ----------------------------------------------

class SfxpackTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path / "docs";
    fs::create_directories(root / "sub" / "deeper");
    put("README", "top readme\n");
    put("thin-white-stripe.jpg", std::string(5000, 'j'));
    put("notes.txt", "notes\n");
    put("sub/README", "sub readme\n");
    put("sub/b.txt", "b\n");
    put("sub/deeper/README", "deeper readme\n");
    put("sub/configure.ac", "AC_INIT\n");
  }
  void put(const std::string& rel, const std::string& text) { write_file(root / rel, text); }
  CliRun run(const std::vector<std::string>& args, const CliEnv& env = {}) {
    return sfxpack(dir.path, args, env);
  }
  TempDir dir;
  fs::path root;
};

TEST_F(SfxpackTree, RefusedNamesAreListedAllAtOnce) {
  CliRun r = run({"sfx", "DOCS.EXE", "--stub", SFXSTUB_PATH, "--flat", "docs"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(all_error_lines(r.err)) << r.err;
  for (const char* s :
       {"docs/thin-white-stripe.jpg: not a DOS 8.3 name (more than 8 characters before the dot)",
        "docs/sub/configure.ac: not a DOS 8.3 name",
        "README: one entry name for 3 files: docs/README docs/sub/README docs/sub/deeper/README",
        "5 files have no entry name of their own", "--short-names"})
    EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  EXPECT_FALSE(fs::exists(dir.path / "DOCS.EXE"));
}

TEST_F(SfxpackTree, ShortNamesRoundTripThroughTheStub) {
  CliRun r = run({"sfx", "DOCS.EXE", "--stub", SFXSTUB_PATH, "--flat", "--short-names", "--names-file",
                  "names.txt", "--method", "9", "docs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The walk's order: sorted by name at each level, directories where they sort.
  const std::string names = slurp(dir.path / "names.txt");
  EXPECT_EQ(names,
            "README~1\tdocs/README\n"
            "NOTES.TXT\tdocs/notes.txt\n"
            "README~2\tdocs/sub/README\n"
            "B.TXT\tdocs/sub/b.txt\n"
            "CONFIG~1.AC\tdocs/sub/configure.ac\n"
            "README~3\tdocs/sub/deeper/README\n"
            "THIN-W~1.JPG\tdocs/thin-white-stripe.jpg\n");
  // One progress line per file, with its entry name and path.
  EXPECT_NE(r.err.find("[1/7] README~1 "), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\\[7/7\\] THIN-W~1\\.JPG +5000 -> +[0-9]+ bytes  "
                                                  "method 9 +docs/thin-white-stripe\\.jpg\n")))
      << r.err;

  fs::create_directory(dir.path / "out");
  ProcessResult x = run_process({(dir.path / "DOCS.EXE").string(), "out"}, dir.path);
  ASSERT_EQ(x.exit_code, 0) << x.out;
  std::istringstream lines(names);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    size_t tab = line.find('\t');
    EXPECT_EQ(read_file(dir.path / "out" / line.substr(0, tab)),
              read_file(dir.path / line.substr(tab + 1)))
        << line;
  }
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(dir_names(dir.path / "out").size(), 7u);
}

// The names file read back: ENTRY, one TAB, the path in its escaped form
// (\\, \t, \n, \xHH), one line each. Anything else is a parse failure.
std::vector<std::pair<std::string, std::string>> parse_names_file(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(line.find('\t', tab + 1), std::string::npos) << line;
    std::string path;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      EXPECT_FALSE(c < 0x20 || c == 0x7F) << "a raw control byte in " << line;
      if (c != '\\') {
        path += line[i];
        continue;
      }
      const char e = i + 1 < line.size() ? line[++i] : '?';
      if (e == '\\') {
        path += '\\';
      } else if (e == 't') {
        path += '\t';
      } else if (e == 'n') {
        path += '\n';
      } else if (e == 'x' && i + 2 < line.size()) {
        path += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        ADD_FAILURE() << "unknown escape in " << line;
      }
    }
    out.emplace_back(line.substr(0, tab), path);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return out;
}

TEST_F(SfxpackTree, NamesFileHoldsEveryPathInOneForm) {
  // A directory whose name would forge a line of its own, and names with
  // every byte that needs an escape; valid UTF-8 stays as it is.
  const std::string forged = "nl\nEVIL.TXT\t";
  fs::remove_all(root);
  const std::vector<std::string> files = {
      "docs/" + forged + "/etc/N.TXT",  "docs/back\\slash.txt", "docs/bad\xff\xfe.txt",
      "docs/esc\x1b[31m.txt",           "docs/caf\xc3\xa9.txt",  "docs/c1\xc2\x9b" "2J.txt",
      "docs/literal\\x41.txt",          "docs/cr\r.txt",        "docs/long\xe2\x82.txt"};
  for (const std::string& f : files) {
    fs::create_directories((dir.path / f).parent_path());
    write_file(dir.path / f, f);
  }
  CliRun r = run({"create", "a.arc", "--flat", "--short-names", "--names-file", "names.txt", "docs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = slurp(dir.path / "names.txt");
  EXPECT_NE(text.find("N.TXT\tdocs/nl\\nEVIL.TXT\\t/etc/N.TXT\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tdocs/caf\xc3\xa9.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tdocs/bad\\xFF\\xFE.txt\n"), std::string::npos) << text;
  const auto entries = parse_names_file(text);
  ASSERT_EQ(entries.size(), files.size()) << text;

  // Every path read back is one of the files, and its entry holds that file.
  std::vector<std::string> paths;
  fs::create_directory(dir.path / "out");
  ASSERT_EQ(run({"extract", "a.arc", "-q", "-d", "out"}).exit_code, 0);
  for (const auto& [entry, path] : entries) {
    paths.push_back(path);
    EXPECT_EQ(read_file(dir.path / "out" / entry), read_file(dir.path / path)) << path;
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> sorted = files;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(paths, sorted);

  // The progress lines show each path in the same form: one line per file,
  // no control byte, no byte that is not UTF-8.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(files.size()));
  for (const auto& [entry, path] : entries) {
    const size_t at = text.find(entry + "\t");
    const std::string shown = text.substr(at + entry.size() + 1,
                                          text.find('\n', at) - at - entry.size() - 1);
    const size_t in_err = r.err.find("  " + shown);
    ASSERT_NE(in_err, std::string::npos) << shown << "\n" << r.err;
    const char after = r.err[in_err + 2 + shown.size()];
    EXPECT_TRUE(after == ' ' || after == '\n') << shown << "\n" << r.err;
  }
  for (char c : r.err) {
    const unsigned char u = static_cast<unsigned char>(c);
    EXPECT_FALSE((u < 0x20 && u != '\n') || u == 0x7F || u == 0xFF || u == 0xFE) << r.err;
  }
}

TEST_F(SfxpackTree, WalkSkipsLinksAndSpecialFiles) {
  fs::create_symlink("notes.txt", root / "link.txt");
  fs::create_directory_symlink("sub", root / "linkdir");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);
  CliRun r = run({"create", "a.arc", "--flat", "--short-names", "--method", "2", "docs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("note: skipped docs/link.txt: a symbolic link (not followed)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("note: skipped docs/linkdir: a symbolic link"), std::string::npos);
  EXPECT_NE(r.err.find("note: skipped docs/pipe: a FIFO\n"), std::string::npos);
  CliRun l = run({"list", "a.arc"});
  EXPECT_NE(l.out.find("7 entries"), std::string::npos) << l.out;

  // Quiet: nothing on stderr at all; a link named on the command line is followed.
  r = run({"create", "b.arc", "-q", "--flat", "--method", "2", "docs/link.txt"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(run({"list", "b.arc"}).out.find("LINK.TXT "), std::string::npos);
}

// ---- Reproducible output ----------------------------------------------------

TEST_F(SfxpackTree, SameBytesInEveryTimeZone) {
  for (const auto& e : fs::recursive_directory_iterator(root)) set_mtime(e.path(), 1735732800);
  set_mtime(root / "notes.txt", 1900000000);  // 2030: later than the epoch below
  // The output's base name is stored too (the stub's own name on old DOS):
  // the same name in three directories.
  for (const char* d : {"a", "b", "local"}) fs::create_directory(dir.path / d);
  auto pack = [&](const std::string& out, const char* tz, bool epoch, bool flat = false) {
    CliEnv env;
    env.set.push_back({"TZ", tz});
    if (epoch) env.set.push_back({"SOURCE_DATE_EPOCH", "1800000000"});  // 2027-01-15 08:00:00
    std::vector<std::string> args = {"sfx", out, "--stub", SFXSTUB_PATH, "-q", "docs"};
    if (flat) args.insert(args.end() - 1, {"--flat", "--short-names"});
    CliRun r = run(args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  pack("a/DOCS.EXE", "America/Los_Angeles", true);
  pack("b/DOCS.EXE", "Asia/Tokyo", true);
  pack("local/DOCS.EXE", "Asia/Tokyo", false);
  EXPECT_EQ(read_file(dir.path / "a/DOCS.EXE"), read_file(dir.path / "b/DOCS.EXE"));
  EXPECT_NE(read_file(dir.path / "a/DOCS.EXE"), read_file(dir.path / "local/DOCS.EXE"));

  // The entries' dates, as a flat listing shows them.
  pack("a/FLAT.EXE", "America/Los_Angeles", true, true);
  CliRun l = run({"list", "a/FLAT.EXE"});
  EXPECT_TRUE(std::regex_search(l.out, std::regex("NOTES\\.TXT .* 2027-01-15 08:00:00\r\n")))
      << l.out;
  EXPECT_TRUE(std::regex_search(l.out, std::regex("README~1 .* 2025-01-01 12:00:00\r\n"))) << l.out;

  // --utc alone gives the same dates in any zone (nothing clamped here).
  CliEnv tokyo, la;
  tokyo.set.push_back({"TZ", "Asia/Tokyo"});
  la.set.push_back({"TZ", "America/Los_Angeles"});
  ASSERT_EQ(run({"create", "t.arc", "--utc", "-q", "--method", "2", "docs/sub/b.txt"}, tokyo)
                .exit_code, 0);
  ASSERT_EQ(run({"create", "l.arc", "--utc", "-q", "--method", "2", "docs/sub/b.txt"}, la)
                .exit_code, 0);
  EXPECT_EQ(read_file(dir.path / "t.arc"), read_file(dir.path / "l.arc"));

  CliEnv bad;
  bad.set.push_back({"SOURCE_DATE_EPOCH", "yesterday"});
  CliRun r = run({"create", "x.arc", "docs/sub/b.txt"}, bad);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir.path / "x.arc"));
}

}  // namespace
