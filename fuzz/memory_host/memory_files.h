// A host of the file and path contract (platform/host.h: Paths, Files,
// What stands in a file's way, the environment) whose disk is memory: the
// platform piece FILES memory of aliasidx_platform, for the fuzz targets
// and their replay test, which run the whole program many thousand times
// a second in one process. Nothing reaches a real file, nothing is synced,
// and Reset leaves nothing of one run for the next.
//
// Host paths are POSIX-shaped ("/board/USER.SL2", relative ones from the
// current directory), DOS names are resolved as the POSIX host resolves
// them (DOSDRIVE_X from this host's own environment, components matched
// ignoring ASCII case), and every answer is the DOS code the POSIX host
// gives in the same case. Region locks are kept between the opens of this
// one process as the POSIX host's open file description locks are: a lock
// between processes is the host's, and its tests run on real files.
//
// The disk holds 64 MiB: a write or an extension past that is a full
// disk's answer, so that a hostile header asking for a record 2 GiB out
// costs the fuzzer no memory (a real disk would keep such a file sparse).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace memfiles {

constexpr uint64_t kDiskBytes = 64u << 20;

// An empty disk with only its root "/", no handle open, no variable set,
// "/" the current directory: what the next run starts from. A file of the
// disk before has an identity no file after it shares.
void Reset();
// The directory and every one above it (host path).
void MakeDirectory(const std::string& path);
// The file at path (its directory made before), made or given these bytes.
void Put(const std::string& path, const std::vector<uint8_t>& bytes);
void Put(const std::string& path, const uint8_t* data, size_t size);
// The bytes of the file at path; false when no file is there.
bool Get(const std::string& path, std::vector<uint8_t>& bytes);
// The same without a copy: null when no file is there; good until the
// disk next changes.
const std::vector<uint8_t>* Peek(const std::string& path);
// Sets a variable of the environment the program sees (host::GetEnv).
void SetEnv(const std::string& name, const std::string& value);
// What the end of a process does to its files: every handle closed, so
// every lock dropped and every scratch file gone. The files stay.
void CloseAll();
// Handles open now (for a harness that checks a run left none behind).
size_t OpenHandles();
// Called after every read of a named file that moved bytes, with the
// file's host path, the offset and the bytes moved: the moment another
// node acts between two of the run's reads. Not called again for the
// reads the callback itself makes. Reset clears it.
using ReadCallback = std::function<void(const std::string& path, uint64_t offset, uint64_t moved)>;
void AfterRead(ReadCallback callback);

}  // namespace memfiles
