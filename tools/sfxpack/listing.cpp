/*
 * Prints what an archive holds and whether its entries expand soundly, for people at a terminal.
 * Both commands open the file as an InputFile, wrap it in a FileSource and let read_listing walk
 * it once; the ArchiveListing that comes back is the one record from which entries, damage and
 * comments are printed. Only check_entry goes back to the FileSource after that, so input and file
 * must live until the last entry is done. Names and comment text pass through the cp437 helpers
 * and paths through display_path before they are printed. Results go to stdout and the no-archive
 * message to stderr, and the return value is the process's exit code.
 */
#include "listing.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "cp437.h"
#include "dos_names.h"
#include "file_io.h"
#include "inputs.h"

namespace {


// The stub reaches only the first 4 GiB of its file.
std::string reach_line(const ArchiveListing& a) {
  // Starts at the place where the walk stopped and moves down to the header of the earliest entry
  // whose packed data is not wholly present. With walk_end 5000 and a cut entry whose header is at
  // 4200, the line names 4200.
  uint64_t from = a.walk_end;
  for (const ListedEntry& e : a.entries)
    if (e.packed_present < e.packed_size) from = std::min(from, e.header_offset);
  return "damaged: the file is " + std::to_string(a.file_size) +
         " bytes, and entries from offset " + std::to_string(from) +
         " on cannot be reached (offsets are 32 bits: the stub reads only the first 4 GiB)";
}

// Flushes stdout first, so that text still buffered there comes out ahead of the message on
// stderr.
int no_archive(const std::string& path) {
  std::cout.flush();
  std::cerr << "sfxpack: " << display_path(path)
            << " holds no archive of this format (no entry header found)\n";
  return kExitCheckFailed;
}

std::string printable_name(const std::string& name) { return cp437_name(name); }

}  // namespace

std::vector<std::string> comment_lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char c : cp437_text(text)) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  return lines;
}

std::string location_line(const std::string& path, const ArchiveLocation& loc) {
  std::string p = display_path(path);
  // A self-extractor is tested first, since its archive also starts behind other bytes; those are
  // the stub and are not reported as foreign.
  if (loc.self_extractor) return p + ": self-extractor, archive at offset " + std::to_string(loc.offset);
  if (loc.offset > 0)
    return p + ": archive at offset " + std::to_string(loc.offset) + ", behind " +
           std::to_string(loc.offset) + " bytes that are not part of it";
  return p + ": archive";
}

std::string damage_line(const DamagedStretch& d) {
  std::ostringstream s;
  if (d.resynchronised)
    s << "damaged: " << d.length << " bytes skipped at offset " << d.offset
      << (d.in_records ? " (extended records)" : "");
  else
    s << "damaged: " << d.length << " bytes at offset " << d.offset
      << " up to the end of the file hold no sound "
      << (d.in_records ? "record" : "header");
  return s.str();
}

namespace {

std::vector<std::string> notes(const ArchiveListing& a) {
  std::vector<std::string> out;
  for (const ListedEntry& e : a.entries)
    if (e.packed_present < e.packed_size)
      out.push_back("damaged: the packed data of " + printable_name(e.name) + " is cut short by " +
                    std::to_string(e.packed_size - e.packed_present) + " bytes");
  // walk_end may lie past the end of the file, for example when a header promises more data than
  // there is, so the offset shown is held to the file size.
  if (!a.end_marker)
    out.push_back("damaged: no end marker; the walk of the entries stops at offset " +
                  std::to_string(std::min<uint64_t>(a.walk_end, a.file_size)));
  if (a.past_reach) out.push_back(reach_line(a));
  return out;
}

void print_archive_comment(const ArchiveListing& a, std::ostream& out) {
  if (!a.archive_comment) return;
  out << "Archive comment:\n";
  for (const std::string& line : comment_lines(*a.archive_comment)) out << "  " << line << "\n";
}

}  // namespace

int run_list(const std::string& path, bool check) {
  InputFile input(path);
  FileSource file(input);
  ArchiveListing a = read_listing(file);
  if (a.no_archive()) return no_archive(path);
  std::ostream& out = std::cout;
  out << location_line(path, a.location) << "\n";
  if (a.location.unattached_stub)
    out << "note: a stub with no archive attached; read as a bare archive from offset 0\n";
  print_archive_comment(a, out);

  char row[160];
  std::snprintf(row, sizeof row, "%-12s %6s %10s %10s  %-19s  %s", "Name", "Method", "Packed",
                "Expanded", "Date and time", check ? "CRC   Check" : "CRC");
  out << row << "\n";

  // Entries and the damage between them, in file order.
  size_t next_damage = 0;
  // Prints the header damage that lies before offset `before` and leaves next_damage at the first
  // stretch not yet printed. It stops at a stretch inside the extended records, which belongs
  // after the entries. With damage at 100 and 900 and an entry at 500, only the first is printed
  // ahead of that entry.
  auto flush_damage = [&](uint64_t before) {
    while (next_damage < a.damage.size() && !a.damage[next_damage].in_records &&
           a.damage[next_damage].offset < before)
      out << damage_line(a.damage[next_damage++]) << "\n";
  };
  int failed = 0;
  // 64 bits wide, because the sum of many 32-bit entry sizes can exceed 32 bits.
  uint64_t packed_total = 0, expanded_total = 0;
  for (const ListedEntry& e : a.entries) {
    flush_damage(e.header_offset);
    std::string status;
    if (check) {
      EntryCheck c = check_entry(file, e);
      if (!c.ok) ++failed;
      status = "  " + c.status;
    }
    // The first column is 12 wide, enough for 8 characters, a dot and 3 more. snprintf cuts a
    // longer row at the buffer's size instead of writing past it.
    std::snprintf(row, sizeof row, "%-12s %6u %10u %10u  %s  %04X", printable_name(e.name).c_str(),
                  unsigned{e.method}, e.packed_size, e.expanded_size,
                  format_dos_date_time(e.date, e.time).c_str(), unsigned{e.crc});
    out << row << status << "\n";
    if (e.comment) {
      std::vector<std::string> lines = comment_lines(*e.comment);
      for (size_t i = 0; i < lines.size(); ++i)
        out << (i == 0 ? "    comment: " : "             ") << lines[i] << "\n";
    }
    packed_total += e.packed_size;
    expanded_total += e.expanded_size;
  }
  flush_damage(UINT64_MAX);
  // What remains starts with the first stretch in the extended records, if there is one;
  // flush_damage never goes past it.
  for (; next_damage < a.damage.size(); ++next_damage)
    out << damage_line(a.damage[next_damage]) << "\n";
  for (const std::string& n : notes(a)) out << n << "\n";
  for (const CommentRecord& c : a.comments) {
    if (c.shown) continue;
    out << "note: the comment record at offset " << c.offset << " for "
        << (c.entry_number == 0 ? std::string("the archive")
                                : "entry " + std::to_string(c.entry_number))
        << " is never shown ("
        << (c.entry_number > a.entries.size() ? "no such entry" : "out of order") << ")\n";
  }
  if (a.other_records > 0)
    out << "note: " << a.other_records << " extended record(s) of other types skipped\n";
  out << a.entries.size() << (a.entries.size() == 1 ? " entry, " : " entries, ") << packed_total
      << " bytes packed, " << expanded_total << " bytes expanded\n";
  // Damaged stretches alone leave the exit code at 0 here; run_test is the command that turns them
  // into a failure.
  if ((check && failed > 0) || a.past_reach) return kExitCheckFailed;
  return kExitOk;
}

int run_test(const std::string& path) {
  InputFile input(path);
  FileSource file(input);
  ArchiveListing a = read_listing(file);
  if (a.no_archive()) return no_archive(path);
  std::ostream& out = std::cout;
  int failed = 0;
  size_t next_damage = 0;
  for (const ListedEntry& e : a.entries) {
    while (next_damage < a.damage.size() && !a.damage[next_damage].in_records &&
           a.damage[next_damage].offset < e.header_offset)
      out << damage_line(a.damage[next_damage++]) << "\n";
    EntryCheck c = check_entry(file, e);
    if (!c.ok) ++failed;
    out << printable_name(e.name) << ": " << c.status << "\n";
  }
  // Kept apart from `failed`, so that a file whose entries all expand can still end in "ok, but
  // the archive is damaged" and exit code 1.
  bool damaged = !a.damage.empty() || !a.end_marker || a.past_reach;
  for (; next_damage < a.damage.size(); ++next_damage)
    out << damage_line(a.damage[next_damage]) << "\n";
  if (!a.end_marker)
    out << "damaged: no end marker; the walk of the entries stops at offset "
        << std::min<uint64_t>(a.walk_end, a.file_size) << "\n";
  if (a.past_reach) out << reach_line(a) << "\n";
  if (failed > 0)
    out << failed << " of " << a.entries.size() << " entries failed\n";
  else
    out << a.entries.size() << (a.entries.size() == 1 ? " entry" : " entries") << " ok"
        << (damaged ? ", but the archive is damaged" : "") << "\n";
  return failed > 0 || damaged ? kExitCheckFailed : kExitOk;
}

