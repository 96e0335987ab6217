// The whole stub against the in-memory DOS, with the fuzz input as the
// archive behind it.
//
// Input: byte 0 options, byte 1 the answers to the overwrite question (bit i
// for the i-th question: Y or N, then the keyboard's input ends), the rest the
// archive.
//   bit 0   /W on the command line
//   bit 1   the target directory OUT (which exists)
//   bits 2-3 free memory: ample, small buffers, medium, too little
//   bit 4   files of the names of the first two sound headers exist already
//   bit 5   DOS 2: the own file is opened by its fallback name
//   bit 6   whole arguments with the POSIX host's rules: item records are
//           read and trees restored (the other bits keep their meaning)
// The disk fills at the 300th write, which bounds what an archive can make.
//
// After the run: the exit code is one of 0, 1, 2 and 7; every file the run
// left lies directly in the target directory under a plain name; each is
// either a file that was there before and is untouched, or matches the CRC,
// date and time of a sound header of that name in the archive; no output
// file is still open. With trees (bit 6): every file, directory and link
// lies below the target directory, no component is empty, "." or "..", no
// temporary file is left, and no output file is still open.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_walk.h"
#include "driver/program.h"
#include "run/run_context.h"
#include "format/crc16.h"
#include "methods/rle.h"
#include "platform/dos.h"
#include "platform/fake/fake_dos.h"

namespace {

constexpr uint32_t kImageSize = 64;
const char kOld[] = "old contents";

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "stub run broken: %s %s\n", what, detail.c_str());
  std::abort();
}

struct Header {
  std::string name;  // normalised as the fake keeps paths
  uint16_t crc, date, time;
};

bool plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (static_cast<uint8_t>(c) < 0x20 || std::strchr("\\/:*?", c) != nullptr) return false;
  return true;
}

// Every place in the archive where a sound header of an expanded method
// stands, as the stub's soundness test sees it.
std::vector<Header> sound_headers(const uint8_t* a, size_t n) {
  std::vector<Header> out;
  for (size_t i = 0; i + sizeof(EntryHeader) <= n; ++i) {
    EntryHeader h;
    std::memcpy(&h, a + i, sizeof h);
    if (h.marker != kEntryMarker || h.method > kHighestMethod || h.method == kMethodEnd) continue;
    if (h.packed_size >= 0x80000000u || (h.expanded_size >> 16) > (kMaxExpandedSize >> 16)) continue;
    size_t len = 0;
    while (len < kNameFieldSize && h.name[len] != 0) ++len;
    if (len == 0 || len == kNameFieldSize) continue;
    // Only plain names can become files (the stub refuses the others), and
    // the fake's spelling of a path would drop a drive or a leading separator.
    const std::string raw(h.name, len);
    if (!plain_name(raw)) continue;
    out.push_back({fake::normalise(raw), h.crc, h.date, h.time});
  }
  return out;
}

uint16_t crc_of(const std::vector<uint8_t>& data) {
  uint16_t crc = 0;
  for (size_t done = 0; done < data.size();) {
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(data.size() - done, 0x8000));
    crc = crc16_update(crc, n, data.data() + done);
    done += n;
  }
  return crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const uint8_t answers = data[1];
  const uint8_t* archive = data + 2;
  const size_t archive_size = size - 2;

  fake::reset();
  fake::File own;
  own.data.assign(kImageSize, 'Z');
  own.data[0] = 'M';
  own.data.insert(own.data.end(), archive, archive + archive_size);
  fake::dos().files["SFX.EXE"] = own;
  stub_params.params.archive_offset = kImageSize;
  const char name[13] = "SFX.EXE";
  for (int i = 0; i < 13; ++i) stub_params.params.fallback_name[i] = name[i];

  const std::string dir = (options & 2) ? "OUT\\" : "";
  if (!dir.empty()) fake::dos().directories.insert("OUT");
  static const uint16_t memory[] = {0, 2516 + 900, 2516 + 2000, 2516 + 700};
  if (const uint16_t m = memory[(options >> 2) & 3]) fake::set_free_paragraphs(m);
  if (options & 32) fake::dos().version = 2;

  const std::vector<Header> headers = sound_headers(archive, archive_size);
  std::vector<std::string> existing;
  if (options & 16) {
    for (const Header& h : headers) {
      const std::string path = dir + h.name;
      if (fake::dos().files.count(path)) continue;
      if (fake::dos().directories.count(path)) continue;
      fake::dos().files[path].data.assign(kOld, kOld + sizeof kOld - 1);
      existing.push_back(path);
      if (existing.size() == 2) break;
    }
  }
  std::string keys;
  for (int i = 0; i < 8; ++i) keys.push_back((answers >> i) & 1 ? 'Y' : 'n');
  fake::dos().keys = keys;
  fake::fail_at(fake::Call::Write, 300, kDosErrorWriteFault);

  const bool tree = (options & 64) != 0;
  std::string tail = (options & 1) ? "/W" : "";
  if (!dir.empty()) tail += " OUT";
  if (tree) {
    fake::dos().host_rules = true;
    fake::dos().arguments = {"SFX.EXE"};
    if (options & 1) fake::dos().arguments.push_back("/W");
    if (!dir.empty()) fake::dos().arguments.push_back("OUT");
    tail.clear();
  }
  fake::set_command_tail(tail);
  std::memset(&ctx, 0x5A, sizeof ctx);
  rle_state = RleState{0, 0, 0};  // as in a freshly loaded program

  const uint8_t exit_code = program_main();
  if (exit_code != 0 && exit_code != 1 && exit_code != 2 && exit_code != 7)
    fail("exit code", std::to_string(exit_code));

  if (tree) {
    std::string spelled(reinterpret_cast<const char*>(archive), archive_size);
    for (char& c : spelled) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto inside = [&](const std::string& path) {
      if (path.compare(0, dir.size(), dir) != 0) fail("a name outside the target directory", path);
      size_t start = dir.size();
      for (;;) {
        const size_t end = path.find('\\', start);
        const std::string c = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (c.empty() || c == "." || c == "..") fail("a name outside the target directory", path);
        // A temporary name ("_SFXnnnn.TMP") that the archive itself does
        // not spell anywhere.
        if (c.size() == 12 && c.compare(0, 4, "_SFX") == 0 && c.compare(8, 4, ".TMP") == 0 &&
            spelled.find(c) == std::string::npos)
          fail("a temporary file left", path);
        if (end == std::string::npos) break;
        start = end + 1;
      }
    };
    for (const auto& [path, file] : fake::dos().files)
      if (path != "SFX.EXE") inside(path);
    for (const std::string& d : fake::dos().directories)
      if (d != "OUT") inside(d);
    for (const auto& [path, target] : fake::dos().links) inside(path);
    if (fake::dos().open_handles > 2) fail("an output file left open");
    return 0;
  }
  for (const auto& [path, file] : fake::dos().files) {
    if (path == "SFX.EXE") continue;
    if (path.compare(0, dir.size(), dir) != 0) fail("file outside the target directory", path);
    const std::string leaf = path.substr(dir.size());
    if (leaf.empty() || leaf.find('\\') != std::string::npos || leaf == "." || leaf == "..")
      fail("file outside the target directory", path);
    bool was_there = false;
    for (const std::string& e : existing) was_there |= e == path;
    if (was_there && file.data == std::vector<uint8_t>(kOld, kOld + sizeof kOld - 1)) continue;
    const uint16_t crc = crc_of(file.data);
    bool matched = false;
    for (const Header& h : headers)
      matched |= h.name == leaf && h.crc == crc && h.date == file.date && h.time == file.time;
    if (!matched) fail("a file left behind that matches no header's CRC", path);
  }
  if (fake::dos().open_handles > 2) fail("an output file left open");
  return 0;
}
