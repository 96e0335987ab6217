/*
 * Keeps a whole simulated DOS in memory: the dos_* and platform_* calls work on maps of files,
 * directories and links in one shared state object, and no real disk is touched. The calls that
 * can be made to fail start with count_call, which numbers them and looks for an injected failure.
 * Paths become map keys through normalise and resolve for the file services and through tree_key
 * for the tree calls, and handles hold such a key, looked up again on each use. A non-empty
 * argument list switches from DOS behaviour to that of a host with arguments. Each run needs reset
 * first, then the settings and injections, because reset drops them all.
 */
#include "platform/fake/fake_dos.h"

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "format/cp437.h"
#include "format/entry_name.h"
#include "platform/sim_memory.h"

namespace fake {
namespace {

Dos state;

// An open file is known by its map key, not by a pointer, so entries can be replaced or erased
// while a handle is open. Each service looks the key up again and copes with a file that has gone.
struct Handle {
  std::string path;
  FilePos position = 0;
  bool writable = false;
};
std::map<uint16_t, Handle> handles;
// Numbers start after the five handles that DOS opens for every program (0 to 4). Closing a handle
// does not give its number back; only reset starts again at 5.
uint16_t next_handle = 5;

// One planned failure. For a short write only nth and count matter, and error stays 0; otherwise
// error and reason describe the failure.
struct Injected {
  Call call;
  unsigned nth;
  uint16_t error;
  bool short_write;
  uint16_t count;
  std::string reason;
};
std::vector<Injected> injected;
// Lives from a failure to the next counted call, since count_call clears it first. A reason must
// therefore be set after counting.
std::string last_reason;
bool error_output;

DtaAddress dta;

// Counts the call and tells whether a failure was injected at it.
const Injected* count_call(Call call) {
  // Cleared even when the call will succeed, so that platform_error_reason cannot report the
  // reason of an earlier failure.
  last_reason.clear();
  // Incremented before the comparison, so the first call after reset is number 1 and an injection
  // with nth 0 never matches. If two injections name the same call and number, the one added first
  // is used.
  unsigned n = ++state.calls[call];
  for (const Injected& i : injected)
    if (i.call == call && i.nth == n) return &i;
  return nullptr;
}

bool has_drive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':';
}

// A path of the file services: once a target is open, a relative one is
// resolved from it.
std::string resolve(const char* path) {
  // With target OUT open, "a/b.txt" becomes "OUT\A\B.TXT", while "\a" and "C:a" stay outside the
  // target. The test for a relative path reads the raw text, because normalise strips the drive C:
  // and the leading backslash that tell the two apart. An empty path gives the target itself.
  const std::string p = normalise(path);
  const bool relative = path[0] != '\\' && path[0] != '/' && !has_drive(path);
  if (!state.target_open || !relative || state.target.empty()) return p;
  return p.empty() ? state.target : state.target + "\\" + p;
}

DosResult fail(uint16_t error);

// The failure injected at a call, with its reason.
DosResult injected_failure(const Injected* f) {
  // Follows count_call, which has just cleared the reason, so the text set here is the one
  // platform_error_reason finds.
  last_reason = f->reason;
  return fail(f->error);
}

// "A\B\C" gives "A\B"; a name without a backslash gives the empty string, which stands for the
// root.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The root has no entry in the directories set, so an empty parent counts as existing.
bool parent_exists(const std::string& path) {
  std::string parent = parent_of(path);
  return parent.empty() || state.directories.count(parent) > 0;
}

DosResult fail(uint16_t error) { return DosResult{error, true}; }

// Writes up to `count` bytes at the handle's position, as many as the disk
// room takes; the number written.
uint32_t put_bytes(Handle& h, const uint8_t* bytes, uint32_t count) {
  std::vector<uint8_t>& data = state.files[h.path].data;
  const uint32_t pos = static_cast<uint32_t>(h.position);  // files written stay below 4 GiB
  const uint32_t end = static_cast<uint32_t>(data.size());
  // Only growth uses disk room; overwriting is free. With 100 bytes in the file, room for 10,
  // position 95 and 20 bytes to write, the file would grow by 15, so count becomes 100 + 10 - 95 =
  // 15 and the room drops to 0.
  if (pos + count > end && pos + count - end > state.disk_room) count = end + state.disk_room - pos;
  if (pos + count > end) {
    state.disk_room -= pos + count - end;
    data.resize(pos + count);
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (count) std::memcpy(data.data() + pos, bytes, count);
  h.position = pos + count;
  return count;
}

}  // namespace

// Turns the spellings of a path into one map key without drive C: or leading backslash:
// "\\?\c:\Out\a" and "/out/a" both give "OUT\A", and "C:\" gives the empty key of the root. Other
// drives keep their letter. Only one leading backslash is removed, so a UNC path keeps its second
// one and is not mistaken for a path from the root. A trailing backslash stays.
std::string normalise(const std::string& path) {
  std::string p = path;
  // The UNC form has to be tested first, since it also begins with the shorter prefix handled
  // below.
  if (p.rfind("\\\\?\\UNC\\", 0) == 0 || p.rfind("\\\\?\\unc\\", 0) == 0) {
    p = "\\\\" + p.substr(8);
  } else if (p.rfind("\\\\?\\", 0) == 0) {
    p = p.substr(4);
  }
  for (char& c : p) {
    if (c == '/') c = '\\';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Comes after the upper-casing, so "c:" is recognised too, and before the backslash is removed,
  // which only then stands at the front.
  if (p.rfind("C:", 0) == 0) p = p.substr(2);
  if (!p.empty() && p[0] == '\\') p = p.substr(1);
  return p;
}

void reset() {
  state = Dos{};
  handles.clear();
  injected.clear();
  last_reason.clear();
  error_output = false;
  next_handle = 5;
  dta = nullptr;
  sim::reset();
  // Must follow sim::reset, because it writes the environment into the simulated memory that was
  // just set up anew.
  set_own_path("SFX.EXE");
}

Dos& dos() { return state; }

void set_command_tail(const std::string& tail) {
  sim::set_command_tail(tail.data(), static_cast<uint16_t>(tail.size()));
}

void set_own_path(const std::string& path, const std::vector<std::string>& variables) {
  // The pointers borrow from the caller's strings, which outlive the call to set_environment; a
  // null pointer ends the list.
  std::vector<const char*> vars;
  for (const std::string& v : variables) vars.push_back(v.c_str());
  vars.push_back(nullptr);
  sim::set_environment(vars.data(), path.c_str());
}

void set_free_paragraphs(uint16_t paragraphs) {
  // The program's block ends 400h paragraphs above the PSP once shrunk.
  // The environment and the PSP survive the new arena.
  uint8_t* mem = sim::memory();
  // A segment times 16 is the linear address, used here as an index into the simulated memory.
  const uint32_t env = sim::kEnvironmentSegment * 16u, psp = sim::kPspSegment * 16u;
  std::vector<uint8_t> saved_env(mem + env, mem + env + sim::kEnvironmentBytes);
  // The 256 bytes of the PSP include the command tail at offset 80h, so a tail set earlier is
  // kept.
  std::vector<uint8_t> saved_psp(mem + psp, mem + psp + 256);
  // The argument is the segment where memory ends: the PSP, the 400h paragraphs (16 KB) of the
  // program, then the free ones.
  sim::reset(static_cast<uint16_t>(sim::kPspSegment + 0x400 + paragraphs));
  // mem was fetched before the reset, so this relies on the simulated memory staying at the same
  // address.
  std::copy(saved_env.begin(), saved_env.end(), mem + env);
  std::copy(saved_psp.begin(), saved_psp.end(), mem + psp);
}

// nth counts from 1 since the last reset, separately for each kind of call. Close, FindFirst and
// SetDateTime are only counted, so an injection there has no effect; a Delete is silently skipped
// and a Key reads as the end of input.
void fail_at(Call call, unsigned nth, uint16_t error, const std::string& reason) {
  injected.push_back(Injected{call, nth, error, false, 0, reason});
}

// The write still reports success, only with fewer bytes, so the caller has to compare the count.
// It applies to dos_write_file and not to platform_write_piece.
void short_write_at(unsigned nth, uint16_t bytes_written) {
  injected.push_back(Injected{Call::Write, nth, 0, true, bytes_written, ""});
}

}  // namespace fake

using fake::Call;
using fake::state;

int16_t dos_read_key() {
  if (fake::count_call(Call::Key) || state.keys.empty()) return kKeyEndOfInput;
  // The cast through an unsigned byte keeps keys from 80h up positive in the 16-bit result.
  const uint8_t key = static_cast<uint8_t>(state.keys[0]);
  state.keys.erase(0, 1);
  return key;
}

int16_t dos_read_key_echo() {
  const int16_t key = dos_read_key();
  // The end of input is not a character and leaves no trace on the console.
  if (key != kKeyEndOfInput) state.console.push_back(static_cast<char>(key));
  return key;
}

void dos_display_char(uint8_t c) {
  (fake::error_output ? state.errors : state.console).push_back(static_cast<char>(c));
}

// Errors are kept apart only when there are arguments. Without them, as on DOS, all text lands in
// the console string in the order it was written.
void platform_error_output(bool errors) { fake::error_output = errors && !state.arguments.empty(); }

// DOS has no words of its own to add. The text stays until the next call.
const char* platform_error_reason() {
  // A copy, because the next counted call clears last_reason while the caller may still hold the
  // pointer.
  static std::string reported;
  if (state.arguments.empty() || fake::last_reason.empty()) return nullptr;
  reported = fake::last_reason;
  return reported.c_str();
}

void dos_flush_console() {}

DtaAddress dos_get_dta() { return fake::dta; }
void dos_set_dta(DtaAddress area) { fake::dta = area; }

uint8_t dos_get_version_major() { return state.version; }

DosResult dos_create_file(const char* path) {
  if (const auto* f = fake::count_call(Call::Create)) return fake::injected_failure(f);
  if (fake::has_drive(path) && std::toupper(static_cast<unsigned char>(path[0])) != 'C')
    return fake::fail(kDosErrorInvalidDrive);
  const std::string p = fake::resolve(path);
  if (p.empty() || !fake::parent_exists(p)) return fake::fail(kDosErrorPathNotFound);
  // A directory of that name, like a read-only file, refuses the create; another existing file is
  // replaced.
  if (state.directories.count(p)) return fake::fail(kDosErrorAccessDenied);
  auto it = state.files.find(p);
  if (it != state.files.end() && it->second.read_only) return fake::fail(kDosErrorAccessDenied);
  // A fresh File drops the old contents and also the old attributes, date and holes.
  state.files[p] = fake::File{};
  const uint16_t h = fake::next_handle++;
  fake::handles[h] = fake::Handle{p, 0, true};
  ++state.open_handles;
  return DosResult{h, false};
}

DosResult dos_make_directory(const char* path) {
  if (const auto* f = fake::count_call(Call::MakeDir)) return fake::injected_failure(f);
  if (fake::has_drive(path) && std::toupper(static_cast<unsigned char>(path[0])) != 'C')
    return fake::fail(kDosErrorInvalidDrive);
  const std::string p = fake::resolve(path);
  // DOS says "access denied" for a name that exists; POSIX and Windows
  // "it exists".
  if (p.empty() || state.files.count(p) || state.directories.count(p))
    return fake::fail(state.arguments.empty() ? kDosErrorAccessDenied : kDosErrorFileExists);
  // Checked after the test for an existing name, so the root, whose key is empty, is reported as
  // existing.
  if (!fake::parent_exists(p)) return fake::fail(kDosErrorPathNotFound);
  state.directories.insert(p);
  state.made.push_back(p);
  return DosResult{0, false};
}

// Fails for any name that exists, as DOS 3 does; DOS 2 has no 5Bh.
DosResult dos_create_new_file(const char* path) {
  if (const auto* f = fake::count_call(Call::CreateNew)) return fake::injected_failure(f);
  if (state.version < 3) return fake::fail(kDosErrorInvalidFunction);
  if (fake::has_drive(path) && std::toupper(static_cast<unsigned char>(path[0])) != 'C')
    return fake::fail(kDosErrorInvalidDrive);
  const std::string p = fake::resolve(path);
  if (p.empty() || !fake::parent_exists(p)) return fake::fail(kDosErrorPathNotFound);
  // Unlike dos_create_file, an existing directory gives "file exists" here, so one code covers
  // every taken name.
  if (state.files.count(p) || state.directories.count(p)) return fake::fail(kDosErrorFileExists);
  state.files[p] = fake::File{};
  const uint16_t h = fake::next_handle++;
  fake::handles[h] = fake::Handle{p, 0, true};
  ++state.open_handles;
  return DosResult{h, false};
}

// DOS's rename: the new name must not exist.
DosResult dos_rename_file(const char* from, const char* to) {
  if (const auto* f = fake::count_call(Call::Rename)) return fake::injected_failure(f);
  const std::string a = fake::resolve(from), b = fake::resolve(to);
  auto it = state.files.find(a);
  if (it == state.files.end()) return fake::fail(kDosErrorFileNotFound);
  if (!fake::parent_exists(b)) return fake::fail(kDosErrorPathNotFound);
  // Also catches a rename to the same name, which would otherwise lose the file in the erase
  // below.
  if (state.files.count(b) || state.directories.count(b)) return fake::fail(kDosErrorAccessDenied);
  // Inserting into a std::map leaves iterators valid, so the old entry can still be read through
  // it.
  state.files[b] = it->second;
  state.files.erase(a);
  // Open handles follow the file to its new key; otherwise later reads would find nothing.
  for (auto& h : fake::handles)
    if (h.second.path == a) h.second.path = b;
  return DosResult{0, false};
}

DosResult dos_open_read_only(FarText path) {
  if (const auto* f = fake::count_call(Call::Open)) return fake::injected_failure(f);
  if (fake::has_drive(path) && std::toupper(static_cast<unsigned char>(path[0])) != 'C')
    return fake::fail(kDosErrorInvalidDrive);
  // Uses normalise, not resolve: a file opened for reading is not looked for in the open target.
  const std::string p = fake::normalise(path);
  if (!state.files.count(p))
    return fake::fail(fake::parent_exists(p) ? kDosErrorFileNotFound : kDosErrorPathNotFound);
  const uint16_t h = fake::next_handle++;
  fake::handles[h] = fake::Handle{p, 0, false};
  ++state.open_handles;
  return DosResult{h, false};
}

void dos_close_file(uint16_t handle) {
  fake::count_call(Call::Close);
  // An unknown handle, or one closed twice, erases nothing and leaves the count of open handles
  // right.
  if (fake::handles.erase(handle)) --state.open_handles;
}

DosResult dos_read_file(uint16_t handle, FarBytes buffer, uint16_t count) {
  if (const auto* f = fake::count_call(Call::Read)) return fake::injected_failure(f);
  auto h = fake::handles.find(handle);
  if (h == fake::handles.end()) return fake::fail(6);
  auto file = state.files.find(h->second.path);
  // A file deleted while open reads as if at its end.
  if (file == state.files.end()) return DosResult{0, false};
  const fake::File& f = file->second;
  const std::vector<uint8_t>& data = f.data;
  const FilePos pos = h->second.position;
  uint64_t size = data.size();
  // Holes are runs of zero bytes, as position and length, that are part of the file's size but not
  // held in data. This allows very large files at little cost.
  for (const auto& hole : f.holes) size += hole.second;
  uint32_t n = pos >= size ? 0 : static_cast<uint32_t>(std::min<FilePos>(count, size - pos));
  if (pos + n > state.read_error_at) {
    // As read(2) until the bad place: the bytes before it, or the error.
    if (pos >= state.read_error_at) return fake::fail(kDosErrorReadFault);
    // With the bad place at 1000, a read of 50 bytes at 990 returns 10, and the next one, at 1000,
    // fails. The failed read does not move the position.
    n = static_cast<uint32_t>(state.read_error_at - pos);
  }
  if (f.holes.empty()) {
    if (n) std::memcpy(buffer, data.data() + pos, n);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t at = pos + i;
      uint8_t byte = 0;
      bool in_hole = false;
      // Turns a file position into an index in data by taking off the holes before it; the early
      // break needs them in ascending order. With 10 bytes held and a hole of 100 at position 4,
      // position 2 reads data[2], position 50 reads zero and position 106 reads data[6].
      for (const auto& hole : f.holes) {
        if (pos + i < hole.first) break;
        if (pos + i < hole.first + hole.second) {
          in_hole = true;
          break;
        }
        at -= hole.second;
      }
      if (!in_hole) byte = data[at];
      buffer[i] = byte;
    }
  }
  h->second.position = pos + n;
  return DosResult{static_cast<uint16_t>(n), false};
}

DosResult dos_write_file(uint16_t handle, FarBytes buffer, uint16_t count) {
  uint16_t n = count;
  if (const auto* f = fake::count_call(Call::Write)) {
    if (!f->short_write) return fake::injected_failure(f);
    n = std::min(count, f->count);
  }
  auto h = fake::handles.find(handle);
  if (h == fake::handles.end() || !h->second.writable) return fake::fail(kDosErrorAccessDenied);
  if (!state.files[h->second.path].holes.empty()) std::abort();  // written only where all is held
  const uint32_t pos = static_cast<uint32_t>(h->second.position);  // files written stay below 4 GiB
  // Recorded before the limits below apply, so a write that fails at write_error_at or is cut
  // short is listed too.
  state.write_positions.push_back(pos);
  if (pos + n > state.write_error_at) {
    if (pos >= state.write_error_at) return fake::fail(state.write_error);
    n = static_cast<uint16_t>(state.write_error_at - pos);
  }
  // A full disk is no error: as on DOS, the call succeeds with a smaller count.
  n = static_cast<uint16_t>(fake::put_bytes(h->second, buffer, n));
  return DosResult{n, false};
}

void dos_delete_file(const char* path) {
  if (fake::count_call(Call::Delete)) return;
  auto it = state.files.find(fake::resolve(path));
  // Read-only and missing files are passed over without a word, since the call has no result.
  if (it != state.files.end() && !it->second.read_only) state.files.erase(it);
}

FilePos dos_seek(uint16_t handle, uint8_t origin, FileDistance offset) {
  const fake::Injected* fail = fake::count_call(Call::Seek);
  auto h = fake::handles.find(handle);
  if (h == fake::handles.end()) return 0;
  // A failed seek leaves the position; AX holds the error code, DX zero.
  if (fail) return fail->error;
  // Positions wrap as the file pointer's do (32 bits on DOS).
  if (origin == kSeekFromStart)
    h->second.position = static_cast<FilePos>(offset);
  else
    h->second.position += static_cast<FilePos>(offset);
  // The position is not held to the file's size; a read beyond the end then returns 0 bytes.
  return h->second.position;
}

// Must not return, so reaching it aborts the process; the exit code is not kept.
[[noreturn]] void dos_exit(uint8_t) { std::abort(); }

bool dos_find_first(const char* path, uint16_t attributes) {
  fake::count_call(Call::FindFirst);
  if (fake::has_drive(path) && std::toupper(static_cast<unsigned char>(path[0])) != 'C')
    return false;
  // The name is matched exactly, without wildcards.
  const std::string p = fake::resolve(path);
  uint8_t found;
  auto it = state.files.find(p);
  if (it != state.files.end()) {
    // Hidden files and directories are found only when the caller asks for them; a read-only file
    // is found either way and shows it in its attribute.
    if (it->second.hidden && !(attributes & kAttributeHidden)) return false;
    found = static_cast<uint8_t>((it->second.read_only ? kAttributeReadOnly : 0) |
                                 (it->second.hidden ? kAttributeHidden : 0));
  } else if (state.directories.count(p) && (attributes & kAttributeDirectory)) {
    found = kAttributeDirectory;
  } else {
    return false;
  }
  // Only the attribute byte of the DTA is filled in; the other fields keep what they held.
  if (fake::dta != nullptr) static_cast<uint8_t*>(fake::dta)[kDtaAttributeOffset] = found;
  return true;
}

bool platform_refuses_name(const char* name) {
  return state.host_rules && posix_refuses_name(name);
}

bool platform_slash_starts_path() { return state.host_rules; }

bool platform_has_arguments() { return !state.arguments.empty(); }

uint16_t platform_argument_count() {
  // Entry 0 is left out of the count: three entries give 2, with valid indexes 1 and 2.
  return state.arguments.empty() ? 0 : static_cast<uint16_t>(state.arguments.size() - 1);
}

const char* platform_argument(uint16_t index) {
  return index < state.arguments.size() ? state.arguments[index].c_str() : "";
}

char platform_path_separator() { return state.host_rules ? '/' : '\\'; }

// A directory that exists (or the current one); a file of that name is not
// a directory (3, as ENOTDIR maps).
DosResult platform_open_target(const char* path) {
  if (const auto* f = fake::count_call(Call::OpenTarget)) return fake::injected_failure(f);
  if (state.arguments.empty()) return fake::fail(kDosErrorInvalidFunction);
  const std::string p = fake::normalise(path);
  // An empty key is the root or current directory, which is not in the set and always opens.
  if (!p.empty() && !state.directories.count(p)) {
    fake::last_reason = state.files.count(p) ? "Not a directory" : "No such file or directory";
    return fake::fail(kDosErrorPathNotFound);
  }
  // From here on resolve places relative paths below the target.
  state.target_open = true;
  state.target = p;
  return DosResult{0, false};
}

// As the host and Windows write to a file: UTF-8 of code page 437; as DOS:
// the byte.
void platform_display_name_char(uint8_t c) {
  if (c < 0x80 || !(state.host_rules || !state.arguments.empty())) {
    dos_display_char(c);
    return;
  }
  // The UTF-8 bytes go out through dos_display_char and so follow the choice between errors and
  // console as well.
  cp437::put_name_utf8(c, dos_display_char);
}

void dos_set_file_date_time(uint16_t handle, uint16_t time, uint16_t date) {
  fake::count_call(Call::SetDateTime);
  auto h = fake::handles.find(handle);
  if (h == fake::handles.end()) return;
  fake::File& f = state.files[h->second.path];
  f.time = time;
  f.date = date;
}

// The piece buffer and its writes, as the host has them (when
// writes_in_pieces is set). An injected failure fails a write at its first
// byte.
FarOut platform_piece_buffer() {
  // One buffer serves all calls, so a new piece overwrites the last. The null pointer tells the
  // caller that there are no piece writes.
  static std::vector<uint8_t> buffer(kPieceBuffer);
  return state.writes_in_pieces ? buffer.data() : nullptr;
}

PieceWrite platform_write_piece(uint16_t to, FarIn bytes, uint32_t count) {
  const fake::Injected* fail = fake::count_call(Call::WritePiece);
  auto h = fake::handles.find(to);
  if (fail || h == fake::handles.end() || !h->second.writable)
    return PieceWrite{0, fail ? fail->error : static_cast<uint16_t>(kDosErrorAccessDenied)};
  const uint32_t pos = static_cast<uint32_t>(h->second.position);  // files written stay below 4 GiB
  const bool fails = pos + count > state.write_error_at;
  // With write_error_at 1000, a piece of 300 bytes at 900 is cut to 100; one that starts at or
  // after 1000 writes nothing.
  if (fails) count = pos >= state.write_error_at ? 0 : state.write_error_at - pos;
  const uint32_t written = fake::put_bytes(h->second, bytes, count);
  // Bytes and an error can come back together, as 100 and the error in that case. If the disk
  // fills up before the bad place, written is below count and the error stays 0.
  return PieceWrite{written, fails && written == count ? state.write_error : static_cast<uint16_t>(0)};
}

// ---- Trees: the walk of the host, on the maps ---------------------------

std::string fake::tree_key(const std::string& path) {
  // Tree paths keep their case, unlike those through normalise: with target OUT, "Dir/a" becomes
  // "OUT\Dir\a". The target is prefixed whenever it is not empty, without asking whether one is
  // open.
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return state.target.empty() ? p : state.target + "\\" + p;
}

namespace {

// The parent of a tree path, walked: 0 or the failure's code.
uint16_t tree_walk(const std::string& path) {
  // Checks each directory on the way but not the last name: for "a/b/c" it looks at "a" and "a/b".
  // A link on the way is refused, not followed, and a path without a slash passes at once.
  size_t at = 0;
  for (;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string::npos) return 0;
    const std::string key = fake::tree_key(path.substr(0, slash));
    if (state.links.count(key)) return kTreeErrorThroughLink;
    if (state.files.count(key)) return kTreeErrorNotDirectory;
    if (!state.directories.count(key)) return kDosErrorPathNotFound;
    at = slash + 1;
  }
}

fake::File* tree_file_of(uint16_t handle) {
  auto h = fake::handles.find(handle);
  if (h == fake::handles.end()) return nullptr;
  auto f = state.files.find(h->second.path);
  return f == state.files.end() ? nullptr : &f->second;
}

}  // namespace

DosResult platform_tree_find(const char* path) {
  if (uint16_t code = tree_walk(path)) return fake::fail(code);
  const std::string key = fake::tree_key(path);
  if (state.links.count(key)) return DosResult{kTreeLink, false};
  if (state.directories.count(key)) return DosResult{kTreeDirectory, false};
  if (state.files.count(key)) return DosResult{kTreeFile, false};
  // A missing last name is a successful answer, while a missing parent is a failure from
  // tree_walk.
  return DosResult{kTreeNothing, false};
}

DosResult platform_tree_make_directory(const char* path) {
  // Shares its counter with dos_make_directory, so nth runs across both.
  if (const auto* f = fake::count_call(Call::MakeDir)) return fake::injected_failure(f);
  if (uint16_t code = tree_walk(path)) return fake::fail(code);
  const std::string key = fake::tree_key(path);
  if (state.links.count(key) || state.directories.count(key) || state.files.count(key))
    return fake::fail(kDosErrorFileExists);
  state.directories.insert(key);
  state.made.push_back(key);
  return DosResult{0, false};
}

DosResult platform_tree_create_new(const char* path) {
  if (const auto* f = fake::count_call(Call::TreeCreate)) return fake::injected_failure(f);
  if (uint16_t code = tree_walk(path)) return fake::fail(code);
  const std::string key = fake::tree_key(path);
  if (state.links.count(key) || state.directories.count(key) || state.files.count(key))
    return fake::fail(kDosErrorFileExists);
  state.files[key] = fake::File{};
  const uint16_t h = fake::next_handle++;
  fake::handles[h] = fake::Handle{key, 0, true};
  ++state.open_handles;
  return DosResult{h, false};
}

DosResult platform_tree_rename(const char* from, const char* to) {
  if (const auto* f = fake::count_call(Call::TreeRename)) return fake::injected_failure(f);
  if (uint16_t code = tree_walk(to)) return fake::fail(code);
  const std::string a = fake::tree_key(from), b = fake::tree_key(to);
  // A directory in the way refuses the rename, while a file or link of the new name is replaced.
  if (state.directories.count(b)) return fake::fail(kDosErrorAccessDenied);
  if (state.files.count(a)) {
    // A name may stand in only one of the maps, so the other kind is removed before the entry
    // moves.
    state.links.erase(b);
    state.files[b] = state.files[a];
    state.files.erase(a);
  } else if (state.links.count(a)) {
    state.files.erase(b);
    state.links[b] = state.links[a];
    state.links.erase(a);
  } else {
    return fake::fail(kDosErrorFileNotFound);
  }
  return DosResult{0, false};
}

void platform_tree_delete(const char* path) {
  // A path that leads through a link deletes nothing, so the walk protects what lies behind it.
  // Directories are left alone.
  if (tree_walk(path) != 0) return;
  const std::string key = fake::tree_key(path);
  state.files.erase(key);
  state.links.erase(key);
}

DosResult platform_tree_make_link(const char* path, const char* target) {
  if (!state.links_made) return fake::fail(kDosErrorInvalidFunction);
  if (uint16_t code = tree_walk(path)) return fake::fail(code);
  const std::string key = fake::tree_key(path);
  if (state.links.count(key) || state.directories.count(key) || state.files.count(key))
    return fake::fail(kDosErrorFileExists);
  // The link's text is stored as given; whether its target exists is not checked.
  state.links[key] = target;
  return DosResult{0, false};
}

DosResult platform_tree_set_mode(uint16_t handle, const char* path, uint32_t mode) {
  fake::File* f = nullptr;
  // A valid handle decides alone and the path is ignored; without one, the path must name a
  // directory.
  if (handle != kInvalidTreeHandle) {
    f = tree_file_of(handle);
  } else if (tree_walk(path) == 0 && state.directories.count(fake::tree_key(path))) {
    f = &state.directory_attributes[fake::tree_key(path)];
  }
  if (f == nullptr) return fake::fail(kDosErrorFileNotFound);
  f->has_mode = true;
  // Only the nine permission bits count, less those in the umask: 04775 with a umask of 022 gives
  // 0755.
  f->mode = mode & 0777 & ~state.umask;
  return DosResult{0, false};
}

DosResult platform_tree_set_time(uint16_t handle, const char* path, int64_t seconds, uint32_t nanoseconds) {
  fake::File* f = nullptr;
  if (handle != kInvalidTreeHandle) {
    f = tree_file_of(handle);
  } else if (tree_walk(path) == 0) {
    const std::string key = fake::tree_key(path);
    // Links are accepted here as well as directories, and their times are kept in the same map.
    if (state.directories.count(key) || state.links.count(key)) f = &state.directory_attributes[key];
  }
  if (f == nullptr) return fake::fail(kDosErrorFileNotFound);
  f->has_mtime = true;
  f->mtime_seconds = seconds;
  f->mtime_nanoseconds = nanoseconds;
  return DosResult{0, false};
}

void platform_display_path_byte(uint8_t c) { dos_display_char(c); }

// ---- Installers ----------------------------------------------------------

DosResult platform_run_program(const char* root, const char* program, const char* arguments, uint16_t count,
                               uint16_t extra, FarText own_path) {
  (void)own_path;
  fake::Dos::Run run;
  run.root = root;
  run.program = program;
  // The arguments lie one after another, each ended by a NUL, and the loop steps over that NUL to
  // the next. count must match, as nothing else marks the end.
  for (uint16_t i = 0; i < count; ++i, arguments += std::strlen(arguments) + 1) run.arguments.push_back(arguments);
  if (!state.arguments.empty()) {
    // With an argument list, extra is the index of the first argument to pass on; 0 means none.
    for (uint16_t i = extra; i != 0 && i < state.arguments.size(); ++i) run.arguments.push_back(state.arguments[i]);
  } else if (extra != 0) {
    std::string tail;
    // On DOS, extra is instead an offset in the PSP, from which the rest of the command tail up to
    // its carriage return becomes one single argument.
    for (uint16_t at = extra; peek_byte(psp_segment(), at) != 0x0D; ++at)
      tail += static_cast<char>(peek_byte(psp_segment(), at));
    run.arguments.push_back(tail);
  }
  for (const auto& f : state.files) run.files.insert(f.first);
  // Recorded before the error is looked at, with the names of the files present at this moment, so
  // a failed start can be examined too.
  state.runs.push_back(run);
  if (state.run_error != 0) return fake::fail(state.run_error);
  return DosResult{state.run_result, false};
}

void platform_end_by_signal(uint8_t signal) {
  // Uses the exit code with which shells report a signal, such as 130 for signal 2. _Exit runs no
  // destructors or exit handlers.
  std::_Exit(128 + signal);
}

DosResult platform_make_temp_directory(char* path, uint16_t size, bool removed_on_interrupt) {
  char name[16];
  std::snprintf(name, sizeof name, "SFX%05u", static_cast<unsigned>(state.temps_made.size() + 1));
  const std::string dir = state.temp_base.empty() ? name : state.temp_base + "\\" + name;
  const std::string shown = "C:\\" + dir;
  if (!state.temp_base.empty() && !state.directories.count(state.temp_base)) return fake::fail(kDosErrorPathNotFound);
  // The size has to include the closing NUL: "C:\SFX00001" has 11 characters and needs 12 bytes.
  // Checked before anything is recorded, so a refusal leaves no directory behind.
  if (shown.size() + 1 > size) return fake::fail(kDosErrorPathNotFound);
  state.directories.insert(dir);
  state.temps_made.push_back(dir);
  state.temp_removed_on_interrupt = removed_on_interrupt;
  std::memcpy(path, shown.c_str(), shown.size() + 1);
  return DosResult{0, false};
}

DosResult platform_remove_tree(const char* path) {
  const std::string dir = fake::normalise(path);
  state.trees_removed.push_back(dir);
  // The backslash keeps the match to what lies inside: removing "SFX1" must not take "SFX10" with
  // it. The directory itself is matched separately below.
  const std::string prefix = dir + "\\";
  // erase returns the next iterator, so the loop header must not advance it as well.
  for (auto it = state.files.begin(); it != state.files.end();)
    it = it->first.compare(0, prefix.size(), prefix) == 0 ? state.files.erase(it) : std::next(it);
  for (auto it = state.directories.begin(); it != state.directories.end();)
    it = *it == dir || it->compare(0, prefix.size(), prefix) == 0 ? state.directories.erase(it) : std::next(it);
  return DosResult{0, false};
}
