#include "run_find.h"

#include <cstring>

#include "archive_locate.h"
#include "format/archive_layout.h"
#include "format/run_record.h"
#include "io/file_io.h"

namespace {

// Where the records begin: behind the end marker, reached by hopping over
// sound entries; 0 when a header on the way is not sound.
uint64_t records_start(const ArchiveSource& file, uint64_t at) {
  for (;;) {
    EntryHeader h;
    prefill_header(h);
    file.read(at, reinterpret_cast<uint8_t*>(&h), sizeof h);
    if (!header_is_sound(h)) return 0;
    if (h.method == kMethodEnd) return at + 2;
    at += sizeof h + h.packed_size;
  }
}

std::string shown(const std::string& text) {
  const std::string s = display_path(text);
  if (!s.empty() && s.find_first_of(" \"") == std::string::npos) return s;
  std::string out(1, '"');
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

FoundRun find_run_record(const ArchiveSource& file, uint64_t offset) {
  FoundRun run;
  uint64_t at = records_start(file, offset);
  if (at == 0) return run;
  bool second = false;
  for (;;) {
    ExtRecordHeader r;
    if (file.read(at, reinterpret_cast<uint8_t*>(&r), sizeof r) < sizeof r) break;
    if (r.marker != kRecordMarker || r.type == kRecordEnd) break;
    at += sizeof r;
    if (r.type == kRecordRun) {
      if (second) return FoundRun{};  // a second one: refused
      second = true;
      if (r.length > kRunRecordLimit) return run;
      std::vector<uint8_t> data(r.length);
      const uint32_t got = static_cast<uint32_t>(file.read(at, data.data(), data.size()));
      RunRecord parsed;
      if (parse_run_record(data.data(), got, &parsed) != kRunSound) return run;
      run.found = true;
      run.flags = parsed.flags;
      run.program.assign(reinterpret_cast<const char*>(parsed.program), parsed.program_length);
      run.entry_index = parsed.entry_index;
      uint32_t next = 0;
      for (uint16_t i = 0; i < parsed.argument_count; ++i) {
        uint16_t length;
        const uint8_t* bytes = next_run_argument(parsed, &next, &length);
        run.arguments.emplace_back(reinterpret_cast<const char*>(bytes), length);
      }
    }
    at += r.length;
  }
  return run;
}

std::string run_line(const FoundRun& run) {
  std::string line = "Runs: ";
  line.append(shown(run.program));
  for (const std::string& a : run.arguments) line.append(1, ' ').append(shown(a));
  if (run.flags & kRunTemporary) line += " (in a temporary directory, removed afterwards)";
  return line;
}
