// Finding the stub a self-extractor is built on.
//
// Each kind of stub has its own file name: `sfxstub` for Linux, `sfxstub.exe`
// for DOS, `sfxstub-win.exe` for Windows. A stub of a kind is looked for in
// this order: the path given with --stub; the directory named by the
// environment variable SFXSTUB_DIR; the directory sfxpack itself lies in (the
// build tree; for Windows then ../build-win/sfxstub.exe, the cross build's
// tree beside it); and, relative to that directory, ../lib/sfxstub and
// ../share/sfxstub (an installed tree, wherever it was installed).
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class StubKind { kLinux, kDos, kWindows };

// "linux", "dos", "windows".
const char* stub_kind_name(StubKind kind);
// "sfxstub", "sfxstub.exe", "sfxstub-win.exe".
const char* stub_file_name(StubKind kind);

// The places looked at for `kind`, in order (without --stub).
std::vector<std::string> stub_candidates(StubKind kind);

// The first candidate that is a regular file, if any.
std::optional<std::string> find_stub(StubKind kind);

// `explicit_path` when it is not empty, else find_stub; throws Error with one
// line naming the places tried and --stub when no stub is found.
std::string locate_stub(StubKind kind, const std::string& explicit_path);
