#include "installer.h"

#include "dos_names.h"
#include "format/run_record.h"
#include "io/file_io.h"
#include "pack.h"

namespace {

// The line for a PROGRAM that names no packed file, with what to give
// instead.
std::string not_packed(const std::string& program, bool items, const InputScan& scan,
                       const std::vector<PlannedEntry>& files) {
  const std::string head = "--run " + (program.empty() ? std::string("''") : display_path(program));
  if (items) {
    for (const TreeNode& d : scan.directories)
      if (d.item_path == program) return head + " is a directory; give the packed file to run";
    for (const TreeNode& l : scan.links)
      if (l.item_path == program)
        return head + " is a symbolic link; give the packed file it points to";
  }
  // The file's path as given on the command line: the archive knows it by
  // another name.
  for (const PlannedEntry& f : files)
    if (f.piece == 0 && f.source.path == program)
      return head + " is not a name in the archive; give " +
             (items ? "its path in the archive, " + display_path(f.source.item_path)
                    : "its entry name, " + f.name);
  return head + " is not among the packed files; give " +
         (items ? std::string("a packed file's path in the archive (app/install.sh for "
                              "install.sh below the argument app), as sfxpack list shows it")
                : std::string("a packed file's entry name, as the progress lines and "
                              "--names-file show it"));
}

}  // namespace

std::optional<Bytes> plan_run_record(const PackOptions& opt, const InputScan& scan,
                                     const std::vector<PlannedEntry>& files,
                                     std::vector<std::string>& problems) {
  if (!opt.run) {
    if (!opt.run_args.empty() || opt.run_temporary)
      problems.push_back(std::string(opt.run_args.empty() ? "--temp" : "--run-arg") +
                         " goes with --run PROGRAM, the packed file to run");
    return std::nullopt;
  }
  const std::string& program = *opt.run;
  const bool items = !opt.flat;
  std::string stored;
  uint32_t index = 0;
  for (size_t i = 0; i < files.size() && index == 0; ++i) {
    const PlannedEntry& f = files[i];
    if (f.piece != 0) continue;
    if (items ? f.source.item_path == program : dos_upper_case(program) == f.name) {
      index = static_cast<uint32_t>(i + 1);
      stored = items ? f.source.item_path : f.name;
    }
  }
  if (index == 0) {
    problems.push_back(not_packed(program, items, scan, files));
    return std::nullopt;
  }

  uint64_t size = 1 + 2 + stored.size() + 2 + 4;
  for (const std::string& a : opt.run_args) size += 2 + a.size();
  if (size > kRunRecordLimit) {
    problems.push_back("--run " + display_path(program) + ": its record would be " +
                       with_commas(size) + " bytes, and readers take at most " +
                       with_commas(kRunRecordLimit) + "; give fewer or shorter --run-arg values");
    return std::nullopt;
  }
  std::vector<const uint8_t*> arguments;
  std::vector<uint16_t> lengths;
  for (const std::string& a : opt.run_args) {
    arguments.push_back(reinterpret_cast<const uint8_t*>(a.data()));
    lengths.push_back(static_cast<uint16_t>(a.size()));
  }
  Bytes data(static_cast<size_t>(size));
  write_run_record(opt.run_temporary ? kRunTemporary : 0,
                   reinterpret_cast<const uint8_t*>(stored.data()),
                   static_cast<uint16_t>(stored.size()), arguments.data(), lengths.data(),
                   static_cast<uint16_t>(arguments.size()), index, data.data(),
                   static_cast<uint32_t>(data.size()));
  // The readers' own judgement. What is left for it to refuse is a NUL in
  // an argument, which no command line holds.
  RunRecord check;
  const RunParse verdict = parse_run_record(data.data(), static_cast<uint32_t>(data.size()), &check);
  if (verdict != kRunSound) {
    problems.push_back("--run " + display_path(program) +
                       (verdict == kRunBadArgument ? ": an argument holds a NUL byte, which readers refuse"
                                                   : ": readers would refuse its record"));
    return std::nullopt;
  }
  return data;
}
