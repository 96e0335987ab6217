// Whole trees from item records; see tree.h and docs/FORMAT.md ("Items").
#ifndef SFX_DOS

#include "driver/tree.h"

#include <cstring>

#include "archive/archive_walk.h"
#include "driver/program.h"
#include "extract/extract.h"
#include "run/console.h"
#include "run/run_context.h"
#include "format/crc32.h"
#include "format/item_record.h"
#include "platform/dos.h"

namespace {

// One item record's data; a longer record (unknown tags can make one any
// length) is refused.
constexpr uint32_t kItemDataSize = 16384;
// A tree path with a temporary name in its directory and the NUL.
constexpr uint16_t kTreePathSize = kItemPathLimit + 16;

// Why an item is refused, beyond the parser's verdicts.
enum : uint8_t { kItemTooLong = 100 };

struct Held {
  uint8_t data[kItemDataSize];
  ItemRecord item;
  uint8_t parse;       // ItemParse, or kItemTooLong
  uint8_t kind;        // the kind byte as stored (FFh when cut before it)
  uint32_t index;      // the entry index as stored (0 when cut before it)
  FilePos position;    // file position of the record header
};

// ---- State of the run -------------------------------------------------

uint16_t item_handle = kInvalidHandle;
FilePos handle_at;         // where item_handle stands
FilePos records_start;     // the first record behind the end marker
FilePos cursor;            // the next record to read
FilePos directories_end;   // the first record behind the directory items
FilePos links_start;       // the first link item (0: none read yet)
bool active;
bool have_next;            // `next` holds the next entry item
bool items_done;           // the stream has no more records
bool in_links;             // `next` is the first link item
uint32_t last_index;       // the entry index of the item read last

Held next;   // the current item
Held other;  // the record read again for a second look

char path[kTreePathSize];   // the current item's path
#ifndef _WIN32
char temp[kTreePathSize];   // a temporary name beside it
#endif
char parent_known[kTreePathSize];  // the directory last found or made
#ifndef _WIN32
char scratch[2 * kItemPathLimit + 2];  // the walk of a link's target
#endif

// A file being restored: the fields of its kind-0 item, while its data and
// pieces are joined into a temporary file.
struct OpenFile {
  bool open;
  bool skipped;        // refused or declined: its pieces are passed over
  bool writes;         // a temporary file takes the data
  bool exists;         // a file of that name stood there
  uint16_t handle;
  uint64_t expected;   // the whole size (pieces), or the one entry's size
  uint64_t done;
  ItemRecord item;     // its fields (the byte ranges are not used)
  uint16_t dos_time, dos_date;
  char path[kTreePathSize];
  char temp[kTreePathSize];
} file;

// A second item for one path: the paths met so far as bits of a filter;
// only where the filter knows a path already are the records read again.
constexpr uint32_t kSeenBits = 1u << 20;
uint8_t seen[kSeenBits / 8];

uint64_t path_hash(const uint8_t* p, uint16_t n) {
  uint64_t h = 14695981039346656037ull;
  for (uint16_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Sets the path's bits; true when all were set already.
bool seen_before(const uint8_t* p, uint16_t n) {
  const uint64_t h = path_hash(p, n);
  bool all = true;
  for (int k = 0; k < 3; ++k) {
    const uint32_t bit = static_cast<uint32_t>(h >> (21 * k)) & (kSeenBits - 1);
    const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
    if ((seen[bit >> 3] & mask) == 0) all = false;
    seen[bit >> 3] = static_cast<uint8_t>(seen[bit >> 3] | mask);
  }
  return all;
}

// ---- Reading the records ----------------------------------------------

bool read_at(FilePos position, void* to, uint16_t count, uint16_t* got) {
  if (position != handle_at) seek_to(item_handle, position);
  const DosResult r = dos_read_file(item_handle, near_bytes(to), count);
  if (r.failed) {
    handle_at = ~FilePos{0};
    *got = 0;
    return false;
  }
  handle_at = position + r.value;
  *got = r.value;
  return true;
}

// Reads the item record at or behind `*position` into `h` and moves
// `*position` behind it; records of other types are passed over. False at
// the end of the records (an end record, a header cut short or one that is
// not FEh: damage ends the item stream, as the comments' scan accepts no
// item record).
bool read_item(FilePos* position, Held& h) {
  for (;;) {
    ExtRecordHeader header;
    uint16_t got;
    const FilePos at = *position;
    if (!read_at(at, &header, sizeof header, &got) || got < sizeof header) return false;
    if (header.marker != kRecordMarker || header.type == kRecordEnd) return false;
    const FilePos data = at + sizeof header;
    const FilePos behind = data + header.length;
    if (behind < data) return false;
    *position = behind;
    if (header.type != kRecordItem) continue;
    h.position = at;
    const uint16_t want = header.length > kItemDataSize ? 5 : static_cast<uint16_t>(header.length);
    if (!read_at(data, h.data, want, &got)) got = 0;
    h.kind = got >= 5 ? h.data[4] : 0xFF;
    h.index = got >= 4 ? load_le32(h.data) : 0;
    std::memset(&h.item, 0, sizeof h.item);
    if (header.length > kItemDataSize) {
      h.parse = kItemTooLong;
    } else if (got < header.length) {
      h.parse = kItemTruncated;
    } else {
      h.parse = parse_item_record(h.data, header.length, &h.item);
    }
    return true;
  }
}

bool same_bytes(const void* a, const void* b, uint16_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  while (n > 0 && *x == *y) ++x, ++y, --n;
  return n == 0;
}

void copy_path(char* to, const uint8_t* from, uint16_t n) {
  std::memcpy(to, from, n);
  to[n] = 0;
}

// ---- Messages ---------------------------------------------------------

// The target directory as typed, the separator, the path.
void print_shown_path(const char* p) {
  print_path(shown_directory_text(), "");  // the directory and a separator
  print_tree_text(p);
}

// "Item PATH refused: WHY." (or "Item of entry K" where the record gives
// no path; K is 0 for an item with no entry); exit code 1.
void refuse(const Held& h, const char* why) {
  begin_failure();
  print_string("Item ");
  if (h.item.path_length > 0) {
    print_tree_bytes(h.item.path, h.item.path_length);
  } else {
    print_string("of entry ");
    print_number(h.index);
  }
  print_string(" refused: ");
  print_string(why);
  print_line(".");
  end_failure();
  raise_exit_code(kExitCheckFailed);
}

// Where the item's own name is taken by something of another kind.
constexpr char kNameTaken[] = "something else has its name";

const char* parse_reason(uint8_t parse) {
  switch (parse) {
    case kItemTruncated: return "record truncated";
    case kItemBadKind: return "unknown kind";
    case kItemBadField: return "damaged field";
    case kItemMissingField: return "a field is missing";
    case kItemBadPath: return "unsafe path";
    default: return "record too long";
  }
}

// The refusal for a failure of a tree service on the way to `p`.
const char* service_reason(uint16_t code) {
  switch (code) {
    case kTreeErrorThroughLink: return "its path goes through a link";
    case kTreeErrorNotDirectory: return "it is below a non-directory";
    case kTreeErrorBadName: return "a name this system refuses";
    default: return "could not be made";
  }
}

// "Could not open ", the shown path, the system's reason; exit code 1.
void report_not_made(const char* p) {
  const char* reason = platform_error_reason();
  begin_failure();
  print_string("Could not open ");
  print_shown_path(p);
  if (reason != nullptr) {
    print_string(": ");
    print_string(reason);
  }
  print_string(kLineEnd);
  end_failure();
  raise_exit_code(kExitCheckFailed);
}

// ---- Paths on the disk ------------------------------------------------

// A second item for one path: where the filter knows the path, the
// records before `h` are read again (of `kinds`, one bit per kind).
// Whether an item of `kinds` (one bit per kind) with the path `p` (n
// bytes) stands in the records from `from` up to `before`.
bool path_in_records(FilePos from, FilePos before, uint8_t kinds, const void* p, uint16_t n) {
  while (from < before && read_item(&from, other)) {
    if (other.position >= before) break;
    if (other.parse != kItemSound || ((kinds >> other.item.kind) & 1) == 0) continue;
    if (other.item.path_length == n && same_bytes(other.item.path, p, n)) return true;
  }
  return false;
}

bool second_item(const Held& h, uint8_t kinds) {
  return seen_before(h.item.path, h.item.path_length) &&
         path_in_records(records_start, h.position, kinds, h.item.path, h.item.path_length);
}

// Makes the missing directories of `p` (a NUL-terminated tree path) up to
// its first `length` bytes: every directory above its last component, or
// with its whole length `p` itself too. 0, or why not (a kTreeError code,
// or the failing service's code).
uint16_t make_directories(char* p, uint16_t length) {
  if (length == 0) return 0;  // the target directory itself
  if (same_bytes(parent_known, p, length) && parent_known[length] == 0) return 0;
  for (uint16_t i = 0; i <= length; ++i) {
    if (i < length && p[i] != '/') continue;
    const char saved = p[i];
    p[i] = 0;
    // Made where nothing has the name; what has it is looked at.
    DosResult r = platform_tree_make_directory(p);
    if (r.failed && r.value == kDosErrorFileExists) {
      r = platform_tree_find(p);
    } else if (!r.failed) {
      r.value = kTreeDirectory;
    }
    p[i] = saved;
    if (r.failed) return r.value;
    if (r.value == kTreeLink) return kTreeErrorThroughLink;
    if (r.value != kTreeDirectory) return kTreeErrorNotDirectory;
  }
  std::memcpy(parent_known, p, length);
  parent_known[length] = 0;
  return 0;
}

uint16_t make_parents(char* p) {
  uint16_t end = static_cast<uint16_t>(std::strlen(p));
  while (end > 0 && p[end - 1] != '/') --end;
  return make_directories(p, end > 0 ? static_cast<uint16_t>(end - 1) : 0);
}

// The temporary name "_SFXnnnn.TMP" beside `p`, in `t`.
void temp_beside(const char* p, char* t, uint16_t n) {
  uint16_t dir = static_cast<uint16_t>(std::strlen(p));
  while (dir > 0 && p[dir - 1] != '/') --dir;
  std::memcpy(t, p, dir);
  write_temp_name(t + dir, n);
}

// A fresh temporary file beside `p`; its name in `t`.
DosResult create_temp_beside(const char* p, char* t) {
  DosResult r{kDosErrorFileExists, true};
  for (uint16_t n = 0; n < 256; ++n) {
    temp_beside(p, t, n);
    r = platform_tree_create_new(t);
    if (!r.failed || r.value != kDosErrorFileExists) break;
  }
  return r;
}

// The question for a name that exists, as for flat entries: true when it
// may be replaced.
bool may_replace(const char* p) {
  if (ctx.never_overwrite) {
    print_shown_path(p);
    print_line(" exists, skipped.");
    return false;
  }
  if (!ctx.overwrite_all) {
    print_shown_path(p);
    print_string(" exists.  Overwrite it?");
    const uint8_t answer = ask_yes_no();
    if (answer == 0) return false;
    if (answer == 2) ctx.overwrite_all = 1;
  }
  return true;
}

bool writes() { return !ctx.list_only && !ctx.test_only; }

// ---- The listing --------------------------------------------------------

void print_blanks(uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) dos_display_char(' ');
}



void print_mode(bool has_mode, uint32_t mode) {
  if (!has_mode) {
    print_string("   -");
    return;
  }
  for (int shift = 9; shift >= 0; shift -= 3) dos_display_char(static_cast<uint8_t>('0' + ((mode >> shift) & 7)));
}

// One line: the kind, the mode, the size (of a joined file the whole;
// none for an item without an entry), then the name.
void list_line(bool entry, uint64_t size, const char* kind, bool has_mode, uint32_t mode) {
  print_string(kind);
  print_mode(has_mode, mode);
  if (entry) {
    list_print_right(size, 12);
  } else {
    print_string("           -");
  }
  print_blanks(2);
}

// ---- Directories ------------------------------------------------------

void directory_item(Held& h) {
  if (h.parse != kItemSound) {
    refuse(h, parse_reason(h.parse));
    return;
  }
  const ItemRecord& it = h.item;
  if (ctx.list_only) {
    list_line(false, 0, "dir  ", it.has_mode, it.mode);
    print_tree_bytes(it.path, it.path_length);
    print_string(kLineEnd);
  }
  if (second_item(h, 1u << kItemDirectory)) {
    refuse(h, "a second item for one path");
    return;
  }
  if (!writes()) return;
  copy_path(path, it.path, it.path_length);
  const uint16_t why = make_directories(path, it.path_length);
  if (why == 0) return;
  // The name that is taken may be the directory's own.
  const DosResult r = platform_tree_find(path);
  const bool own = !r.failed && r.value != kTreeNothing;
  refuse(h, own ? kNameTaken : service_reason(why));
}

// The modes and times of a directory item, once everything in it is in
// place (the directory pass again, the filter again from empty, so that the
// same items count as seconds as before).
void directory_attributes(Held& h) {
  if (h.parse != kItemSound || second_item(h, 1u << kItemDirectory)) return;
  const ItemRecord& it = h.item;
  copy_path(path, it.path, it.path_length);
  const DosResult found = platform_tree_find(path);
  if (found.failed || found.value != kTreeDirectory) return;
  if (it.has_mode) platform_tree_set_mode(kInvalidTreeHandle, path, it.mode);
  if (it.has_mtime) platform_tree_set_time(kInvalidTreeHandle, path, it.mtime_seconds, it.mtime_nanoseconds);
}

// The directory items from the first record on: made, or with
// `attributes` given their modes and times.
void walk_directories(bool attributes) {
  cursor = records_start;
  for (;;) {
    const FilePos before = cursor;
    if (!read_item(&cursor, next)) {
      items_done = true;
      break;
    }
    if (next.kind != kItemDirectory || (attributes && next.position >= directories_end)) {
      cursor = before;  // the entry phase reads it again
      break;
    }
    if (attributes) {
      directory_attributes(next);
    } else {
      directory_item(next);
      directories_end = cursor;
    }
  }
}

// ---- Files ------------------------------------------------------------

// Ends the file being restored: in place when whole and sound, else the
// temporary file goes and what stood at the path stays.
void close_file(bool sound) {
  if (!file.open) return;
  file.open = false;
  if (file.skipped) return;
  ctx.whole_crc_on = 0;
  const bool whole = file.done == file.expected;
  const ItemRecord& it = file.item;
  const bool crc_ok = !it.has_crc32 || ctx.whole_crc == it.crc32;
  if (sound && (!whole || !crc_ok)) {
    begin_failure();
    print_tree_text(file.path);
    print_line(whole ? ": CRC-32 mismatch, file damaged." : ": pieces missing, not restored.");
    end_failure();
    raise_exit_code(kExitCheckFailed);
    sound = false;
  }
  if (!file.writes) return;
  if (sound) {
    if (it.has_mode) platform_tree_set_mode(file.handle, nullptr, it.mode);
    if (it.has_mtime) {
      platform_tree_set_time(file.handle, nullptr, it.mtime_seconds, it.mtime_nanoseconds);
    } else {
      dos_set_file_date_time(file.handle, file.dos_time, file.dos_date);
    }
  }
  dos_close_file(file.handle);
  ctx.output_handle = kInvalidHandle;
  if (sound && !platform_tree_rename(file.temp, file.path).failed) return;
  if (sound) report_not_made(file.path);
  platform_tree_delete(file.temp);
}

// Expands the current entry into the open file (or only checks it); false
// when it did not expand soundly.
bool expand_into_file() {
  ctx.output_handle = file.writes ? file.handle : kInvalidHandle;
  set_entry_path(file.path);
  const uint8_t sound = decode_entry();
  set_entry_path(nullptr);
  file.done += ctx.header.expanded_size;
  return sound != 0;
}

// After an entry of the open file: it stays open while pieces are to come;
// once one failed, the rest are passed over.
void after_expansion(bool sound) {
  const bool more = file.done < file.expected;
  if (sound && more) return;
  close_file(sound);
  if (more) {
    file.open = true;
    file.skipped = true;
  }
}

// Makes the missing parents of a file's or a link's `path` and looks at what
// stands there: `exists` when a file or a link does. False, with the item
// refused, when that fails or a directory takes the name.
bool place_for(Held& h, char* path, bool* exists) {
  if (const uint16_t why = make_parents(path)) {
    refuse(h, service_reason(why));
    return false;
  }
  const DosResult found = platform_tree_find(path);
  if (found.failed) {
    refuse(h, service_reason(found.value));
    return false;
  }
  if (found.value == kTreeDirectory) {
    refuse(h, kNameTaken);
    return false;
  }
  *exists = found.value != kTreeNothing;
  return true;
}

// A kind-0 item and its entry.
void file_item(Held& h) {
  const ItemRecord& it = h.item;
  const uint64_t size = it.has_whole_size ? it.whole_size : ctx.header.expanded_size;
  if (ctx.list_only) {
    list_line(true, size, "file ", it.has_mode, it.mode);
    print_tree_bytes(it.path, it.path_length);
    print_string(kLineEnd);
  }
  std::memset(&file, 0, sizeof file);
  copy_path(file.path, it.path, it.path_length);
  file.expected = size;
  file.done = ctx.header.expanded_size;  // until it is expanded
  file.item = it;
  file.dos_time = ctx.header.time;
  file.dos_date = ctx.header.date;
  // A file passed over takes its pieces with it; the list shows them under
  // the file's path.
  file.open = it.has_whole_size && file.done < file.expected;
  file.skipped = true;
  if (second_item(h, (1u << kItemDirectory) | (1u << kItemFile))) {
    refuse(h, "a second item for one path");
    return;
  }
  if (ctx.list_only) return;
  if (writes()) {
    bool exists = false;
    if (!place_for(h, file.path, &exists)) return;
    file.exists = exists;
    if (file.exists && !may_replace(file.path)) return;
    const DosResult created = create_temp_beside(file.path, file.temp);
    if (created.failed) {
      report_not_made(file.path);
      return;
    }
    file.handle = created.value;
    file.writes = true;
  }
  file.skipped = false;
  file.done = 0;
  file.open = true;
  ctx.whole_crc_on = 1;
  ctx.whole_crc = 0;
  after_expansion(expand_into_file());
}

// A kind-3 item and its entry: the next piece of the open file.
void piece_item(Held& h) {
  if (!file.open) {
    refuse(h, "a piece without its file");
    return;
  }
  if (ctx.list_only) {
    list_line(true, ctx.header.expanded_size, "part ", false, 0);
    print_tree_text(file.path);
    print_string(kLineEnd);
  }
  if (file.skipped) {
    file.done += ctx.header.expanded_size;
    if (file.done >= file.expected) file.open = false;
    return;
  }
  after_expansion(expand_into_file());
}

// A file whose pieces stop before it is whole (the list has nothing to end).
void break_file() {
  if (file.skipped) {
    file.open = false;
    return;
  }
  close_file(true);
}

// ---- Links ------------------------------------------------------------

#ifndef _WIN32
// Whether the tree path `p` (n bytes) is a link: one of the archive's link
// items, or one on the disk (what cannot be looked at counts as one).
bool is_link(const char* p, uint16_t n) {
  if (path_in_records(links_start, 0xFFFFFFFFu, 1u << kItemSymlink, p, n)) return true;
  if (!writes()) return false;
  char probe[kTreePathSize];
  copy_path(probe, reinterpret_cast<const uint8_t*>(p), n);
  const DosResult r = platform_tree_find(probe);
  return r.failed || r.value == kTreeLink;
}
#endif

constexpr char kTargetLeaves[] = "unsafe link target";

void link_item(Held& h) {
  if (h.parse != kItemSound) {
    const bool target = h.parse == kItemBadPath && item_path_is_safe(h.item.path, h.item.path_length);
    refuse(h, target ? kTargetLeaves : parse_reason(h.parse));
    return;
  }
  const ItemRecord& it = h.item;
  if (ctx.list_only) {
    list_line(false, 0, "link ", false, 0);
    print_tree_bytes(it.path, it.path_length);
    print_string(" -> ");
    print_tree_bytes(it.link_target, it.link_target_length);
    print_string(kLineEnd);
  }
  if (second_item(h, 7)) {
    refuse(h, "a second item for one path");
    return;
  }
  if (!writes()) return;
#ifdef _WIN32
  // Windows makes no links: the note alone.
  if (!ctx.quiet_run) {
    print_tree_bytes(it.path, it.path_length);
    print_line(": link not made on this system.");
  }
#else
  // `h` is `next`; the walk reads into `other`.
  if (!link_target_is_safe<LinkQuery>(it.path, it.path_length, it.link_target, it.link_target_length, scratch,
                                      &is_link)) {
    refuse(h, kTargetLeaves);
    return;
  }
  copy_path(path, it.path, it.path_length);
  char target[kItemPathLimit + 1];
  copy_path(target, it.link_target, it.link_target_length);
  bool exists = false;
  if (!place_for(h, path, &exists)) return;
  if (exists && !may_replace(path)) return;
  // Made under a temporary name and put in place in one step where a name
  // stands; made at once where none does.
  DosResult r{kDosErrorFileExists, true};
  for (uint16_t n = 0; n < 256 && r.failed && r.value == kDosErrorFileExists; ++n) {
    temp_beside(path, temp, n);
    r = platform_tree_make_link(exists ? temp : path, target);
  }
  if (r.failed && r.value == kDosErrorInvalidFunction) {
    if (!ctx.quiet_run) {
      print_tree_text(path);
      print_line(": link not made on this system.");
    }
    return;
  }
  if (!r.failed && exists && platform_tree_rename(temp, path).failed) {
    platform_tree_delete(temp);
    r.failed = true;
  }
  if (r.failed) {
    report_not_made(path);
    return;
  }
  if (it.has_mtime) platform_tree_set_time(kInvalidTreeHandle, path, it.mtime_seconds, it.mtime_nanoseconds);
#endif
}

// ---- The entry stream ---------------------------------------------------

// Reads the next item of the entry phase into `next`; false when there is
// none (the stream ended, or the link items began).
bool next_entry_item() {
  while (!items_done && !in_links) {
    if (!read_item(&cursor, next)) {
      items_done = true;
      return false;
    }
    if (next.kind == kItemSymlink) {
      in_links = true;
      links_start = next.position;
      return false;
    }
    // Any item that names an entry is that entry's, whatever its kind: a
    // refused one takes its entry's data with it.
    if (next.kind == kItemDirectory || next.index == 0) {
      refuse(next, next.kind == kItemDirectory ? "out of order" : parse_reason(next.parse));
      continue;
    }
    if (next.index <= last_index) {
      refuse(next, "out of order");
      continue;
    }
    last_index = next.index;
    return true;
  }
  return false;
}

// The items whose entries never came; the items behind them up to the
// links.
// (0: every one left).
void drop_items_before(uint32_t index) {
  while (have_next && next.index - 1 < index - 1) {
    refuse(next, "its entry is missing");
    have_next = next_entry_item();
  }
}

}  // namespace


void tree_open(FarText own_path) {
  active = false;
  have_next = items_done = in_links = false;
  links_start = 0;
  last_index = 0;
  file.open = false;
  parent_known[0] = 0;
  ctx.whole_crc_on = 0;
  // Where the command line is DOS's alone the program is DOS's own, which
  // skips item records (the DOS build has no tree code at all).
  if (!platform_has_arguments()) return;
  // A run that ended early (exit code 2 or 7) left its opening behind.
  if (item_handle != kInvalidHandle) dos_close_file(item_handle);
  item_handle = kInvalidHandle;
  const DosResult r = dos_open_read_only(own_path);
  if (r.failed) return;
  item_handle = r.value;
  handle_at = ~FilePos{0};
  records_start = ctx.records_start;
  FilePos at = records_start;
  if (!read_item(&at, next)) {
    dos_close_file(item_handle);
    item_handle = kInvalidHandle;
    return;
  }
  active = true;
  std::memset(seen, 0, sizeof seen);
}

bool tree_active() { return active; }

void tree_list_heading() {
  print_line("Kind Mode        Size  Path");
}

void tree_directories() {
  if (!active) return;
  directories_end = records_start;
  walk_directories(false);
  have_next = next_entry_item();
}

// An entry without its item in the list of an archive with items.
bool list_flat() {
  if (!ctx.list_only) return false;
  list_line(true, ctx.header.expanded_size, "file ", false, 0);
  list_print_name(ctx.header.name);
  print_string(kLineEnd);
  return true;
}

bool tree_entry(uint32_t index) {
  if (!active) return false;
  drop_items_before(index);
  const bool mine = have_next && next.index == index;
  const bool sound = mine && next.parse == kItemSound;
  const bool same = sound && same_bytes(next.item.entry_name, ctx.header.name, kNameFieldSize);
  // Anything but the next piece ends the file being restored.
  if (file.open && !(same && next.item.kind == kItemPiece)) break_file();
  if (!mine) return list_flat();  // no item: flat
  have_next = false;
  bool handled = true;
  if (!sound) {
    refuse(next, parse_reason(next.parse));
  } else if (!same) {
    begin_failure();
    print_string("Warning!  ");
    list_print_name(ctx.header.name);
    print_line(" does not match its item; flat.");
    end_failure();
    raise_exit_code(kExitCheckFailed);
    handled = list_flat();
  } else if (next.item.kind == kItemPiece) {
    piece_item(next);
  } else {
    file_item(next);
  }
  have_next = next_entry_item();
  return handled;
}

void tree_finish() {
  if (!active) return;
  if (file.open) break_file();
  drop_items_before(0xFFFFFFFFu);
  drop_items_before(0);
  // The link items, then nothing but link items.
  if (in_links) {
    cursor = links_start;
    while (read_item(&cursor, next)) {
      if (next.kind != kItemSymlink) {
        refuse(next, "out of order");
        continue;
      }
      link_item(next);
    }
  }
  if (writes()) {
    std::memset(seen, 0, sizeof seen);
    walk_directories(true);
  }
  dos_close_file(item_handle);
  item_handle = kInvalidHandle;
  active = false;
}

#endif
