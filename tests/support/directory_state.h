// What a run that must change no file is held to (POSIX build only).
#pragma once
#include <string>

// Every entry of `dir` and of the directories in it, one line each in name
// order: its name, kind, mode, size, modification and change times to the
// nanosecond, and a regular file's bytes (a hash) or a link's target. Two
// states that agree saw no entry made, removed, written, cut, renamed,
// given another mode or owner, or linked; reads and locks change none of
// it.
std::string DirectoryState(const std::string& dir);
