// Trees from item records through the fake DOS: directories, files at
// their paths, pieces joined, modes and times, links, and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/crc32.h"
#include "support/fixtures.h"

namespace {

// The POSIX host's rules on the fake: whole arguments, the target "OUT".
uint8_t run_tree(const Bytes& archive, const std::vector<std::string>& args = {"OUT"},
                 const std::string& keys = "") {
  prepare_fake_stub(archive);
  fake::dos().host_rules = true;
  fake::dos().arguments = {"SFX.EXE"};
  fake::dos().arguments.insert(fake::dos().arguments.end(), args.begin(), args.end());
  return run_fake_stub("", keys);
}

const fake::File* tree_file(const std::string& path) {
  const auto& files = fake::dos().files;
  auto it = files.find(fake::tree_key(path));
  return it == files.end() ? nullptr : &it->second;
}

std::string tree_text(const std::string& path) {
  const fake::File* f = tree_file(path);
  return f == nullptr ? "<missing>" : std::string(f->data.begin(), f->data.end());
}

bool tree_dir(const std::string& path) { return fake::dos().directories.count(fake::tree_key(path)) > 0; }

uint32_t crc_of(const std::string& s) {
  return crc32_update(0, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// A file item for entry `index` of 8.3 name `name` with the CRC-32 of `text`.
ItemData file_item(uint32_t index, const std::string& name, const std::string& path, const std::string& text) {
  ItemData d(index, 0);
  d.path(path).name(name).crc32(crc_of(text));
  return d;
}

TEST(Tree, DirectoriesFilesModesTimesAndLinks) {
  ArchiveBuilder b;
  b.stored("A.TXT", "hello").stored("B.TXT", "world").end_marker();
  item(b, ItemData(0, 1).path("top").mode(0750).mtime(-5, 7));
  item(b, ItemData(0, 1).path("top/empty"));
  item(b, file_item(1, "A.TXT", "top/a long name.txt", "hello").mode(04755).mtime(4102444800LL * 2, 123456789));
  item(b, file_item(2, "B.TXT", "top/sub/b.txt", "world"));
  item(b, ItemData(0, 2).path("top/l").target("a long name.txt").mtime(1, 2));
  b.end_record();
  EXPECT_EQ(run_tree(b.bytes()), 0) << fake::dos().errors << fake::dos().console;
  EXPECT_EQ(tree_text("top/a long name.txt"), "hello");
  EXPECT_EQ(tree_text("top/sub/b.txt"), "world");
  EXPECT_TRUE(tree_dir("top/empty"));
  EXPECT_TRUE(tree_dir("top/sub"));
  const fake::File* a = tree_file("top/a long name.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->has_mode);
  EXPECT_EQ(a->mode, 0755u & ~022u);  // never set-user-ID
  EXPECT_EQ(a->mtime_seconds, 4102444800LL * 2);
  EXPECT_EQ(a->mtime_nanoseconds, 123456789u);
  EXPECT_FALSE(tree_file("top/sub/b.txt")->has_mode);  // 0666 less the umask, as created
  EXPECT_EQ(fake::dos().links[fake::tree_key("top/l")], "a long name.txt");
  const auto& attrs = fake::dos().directory_attributes;
  EXPECT_EQ(attrs.at(fake::tree_key("top")).mode, 0750u);
  EXPECT_EQ(attrs.at(fake::tree_key("top")).mtime_seconds, -5);
  EXPECT_EQ(attrs.at(fake::tree_key("top/l")).mtime_nanoseconds, 2u);
  EXPECT_EQ(fake::dos().files.count("OUT\\A.TXT"), 0u);  // nothing flat
  EXPECT_NE(fake::dos().console.find("Expanding top/a long name.txt "), std::string::npos);
}

}  // namespace
