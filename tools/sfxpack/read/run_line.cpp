#include "run_line.h"

#include <cstring>

#include "io/file_io.h"

namespace {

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

std::string run_line(const EngineRunRecord& run) {
  std::string line = "Runs: ";
  line.append(shown(run.program));
  const char* a = run.arguments;
  for (uint16_t i = 0; i < run.argument_count; ++i, a += std::strlen(a) + 1) line.append(1, ' ').append(shown(a));
  if (run.temporary) line += " (in a temporary directory, removed afterwards)";
  return line;
}
