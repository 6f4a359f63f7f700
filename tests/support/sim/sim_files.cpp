// The simulated DOS file services: the host's answers unless a script
// says otherwise, and a record of every call (see sim_files.h).
#include "tests/support/sim/sim_files.h"

#include <map>
#include <utility>

#include "platform/file_services.h"

namespace simfiles {
namespace {

// A test that loops for ever must not also eat all memory: the record
// stops growing here.
constexpr size_t kMaxCalls = 1 << 20;

struct Step {
  std::function<bool(const Call&)> When;
  std::function<void()> What;
};

struct State {
  std::vector<Script> Scripts;
  std::vector<Call> Record;
  std::map<int32_t, std::string> HandleNames;
  std::vector<Step> Steps;
  bool InStep = false;
  bool Journalling = false;
  std::vector<Change> Changes;
};

State& S() {
  static State state;
  return state;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EndsWith(const std::string& name, const std::string& end) {
  if (end.size() > name.size()) return false;
  size_t from = name.size() - end.size();
  for (size_t i = 0; i < end.size(); ++i) {
    if (Upper(name[from + i]) != Upper(end[i])) return false;
  }
  return true;
}

std::string HandleName(int32_t handle) {
  auto it = S().HandleNames.find(handle);
  return it == S().HandleNames.end() ? std::string() : it->second;
}

uint32_t ByteOffset(const DosFile& f) { return f.Position * f.RecSize; }

// The first script entry for this call with uses left, used up by one;
// an entry still skipping lets this call through.
const Script* Match(Kind what, const std::string& name) {
  for (Script& s : S().Scripts) {
    if (s.What != what || s.Times == 0 || !EndsWith(name, s.NameEnd)) continue;
    if (s.Skip > 0) {
      --s.Skip;
      continue;
    }
    if (s.Times > 0) --s.Times;
    return &s;
  }
  return nullptr;
}

void Log(Change::Op what, const std::string& name, uint32_t offset, const uint8_t* bytes = nullptr, size_t n = 0) {
  if (!S().Journalling) return;
  Change c;
  c.What = what;
  c.Name = name;
  c.Offset = offset;
  if (bytes != nullptr) c.Bytes.assign(bytes, bytes + n);
  S().Changes.push_back(std::move(c));
}

// A write through the host: what it moved goes to the journal.
DosCode HostWrite(DosFile& f, const void* buffer, uint16_t count) {
  uint32_t offset = ByteOffset(f);
  uint32_t before = f.Position;
  DosCode code = files::BlockWrite(f, buffer, count);
  size_t moved = static_cast<size_t>(f.Position - before) * f.RecSize;
  if (moved > 0) Log(Change::Write, f.Name, offset, static_cast<const uint8_t*>(buffer), moved);
  return code;
}

// The first step whose moment this call is; taken off the list before it
// runs, so it runs once and its own calls start nothing.
void RunSteps(const Call& c) {
  if (S().InStep) return;
  for (size_t i = 0; i < S().Steps.size(); ++i) {
    if (!S().Steps[i].When(c)) continue;
    std::function<void()> step = S().Steps[i].What;
    S().Steps.erase(S().Steps.begin() + static_cast<std::ptrdiff_t>(i));
    S().InStep = true;
    step();
    S().InStep = false;
    return;
  }
}

DosCode Note(Kind what, const std::string& name, int32_t handle, uint32_t offset, uint32_t count,
              uint16_t answer, bool scripted) {
  Call c;
  c.What = what;
  c.Name = name;
  c.Handle = handle;
  c.Offset = offset;
  c.Count = count;
  c.Answer = answer;
  c.Scripted = scripted;
  if (S().Record.size() < kMaxCalls) S().Record.push_back(c);
  RunSteps(c);
  return answer;
}

// A scripted transfer first moves what the script lets through the host,
// then gives the script's answer (unless the host failed on its own).
uint16_t Transfer(Kind what, DosFile& f, void* buffer, uint16_t count) {
  std::string name = f.Name;
  uint32_t offset = ByteOffset(f);
  uint32_t bytes = static_cast<uint32_t>(count) * f.RecSize;
  const Script* s = f.Open ? Match(what, name) : nullptr;
  if (s == nullptr) {
    DosCode code = what == Kind::Read ? files::BlockRead(f, buffer, count) : HostWrite(f, buffer, count);
    return Note(what, name, f.Handle, offset, bytes, code, false);
  }
  uint16_t answer = s->Answer;
  if (s->Moved > 0) {
    uint16_t part = s->Moved < count ? static_cast<uint16_t>(s->Moved) : count;
    DosCode code = what == Kind::Read ? files::BlockRead(f, buffer, part) : HostWrite(f, buffer, part);
    if (code != DosOk) answer = code;
  }
  return Note(what, name, f.Handle, offset, bytes, answer, true);
}

}  // namespace

// The names of handles still open stay: they describe the host's files,
// not the test's script.
void Reset() {
  S().Scripts.clear();
  S().Record.clear();
  S().Steps.clear();
  S().Journalling = false;
  S().Changes.clear();
}

void KeepJournal() { S().Journalling = true; }
const std::vector<Change>& Journal() { return S().Changes; }

void After(std::function<bool(const Call&)> when, std::function<void()> what) {
  S().Steps.push_back({std::move(when), std::move(what)});
}

void Add(const Script& s) { S().Scripts.push_back(s); }

void AnswerLocks(const std::string& nameEnd, DosCode code, int times) {
  Add({Kind::Lock, nameEnd, code, times, 0});
}
void AnswerUnlocks(const std::string& nameEnd, DosCode code, int times) {
  Add({Kind::Unlock, nameEnd, code, times, 0});
}
void AnswerReads(const std::string& nameEnd, DosCode code, int times) {
  Add({Kind::Read, nameEnd, code, times, 0});
}
void AnswerWrites(const std::string& nameEnd, DosCode code, int times) {
  Add({Kind::Write, nameEnd, code, times, 0});
}
void ShortReads(const std::string& nameEnd, uint32_t records, int times) {
  Add({Kind::Read, nameEnd, DosReadShort, times, records});
}
void ShortWrites(const std::string& nameEnd, uint32_t records, int times) {
  Add({Kind::Write, nameEnd, DosWriteShort, times, records});
}
void AnswerSize(const std::string& nameEnd, uint32_t records, int times) {
  Add({Kind::Size, nameEnd, DosOk, times, records});
}

const std::vector<Call>& Calls() { return S().Record; }
void ClearCalls() { S().Record.clear(); }

std::vector<Call> CallsOf(Kind what, const std::string& nameEnd) {
  std::vector<Call> found;
  for (const Call& c : S().Record) {
    if (c.What == what && EndsWith(c.Name, nameEnd)) found.push_back(c);
  }
  return found;
}

size_t CountCalls(Kind what, const std::string& nameEnd) { return CallsOf(what, nameEnd).size(); }

const char* KindName(Kind what) {
  switch (what) {
    case Kind::Open: return "open";
    case Kind::Create: return "create";
    case Kind::Close: return "close";
    case Kind::Read: return "read";
    case Kind::Write: return "write";
    case Kind::Size: return "size";
    case Kind::Lock: return "lock";
    case Kind::Unlock: return "unlock";
    case Kind::Commit: return "commit";
    case Kind::Duplicate: return "duplicate";
    case Kind::CloseHandle: return "close handle";
    case Kind::Truncate: return "truncate";
  }
  return "?";
}

}  // namespace simfiles

using simfiles::Change;
using simfiles::Kind;
using simfiles::HandleName;
using simfiles::Match;
using simfiles::Note;
using simfiles::S;

// Opens and creates keep the handle's name, so that the handle services
// can be scripted and recorded by file name.
// replace: the create of a file to be replaced (DosOpenToReplace), which
// cuts nothing that was there; with an open, a dry run's look at that
// file (DosOpenToReplaceReadOnly), recorded as the open it is.
static uint16_t OpenOrCreate(Kind what, DosFile& f, uint16_t recSize, bool replace = false, DosFile* kept = nullptr,
                             KeptOld* outcome = nullptr) {
  std::string name = f.Name;
  if (const simfiles::Script* s = Match(what, name)) return Note(what, name, -1, 0, 0, s->Answer, true);
  bool existed = false;
  if (what == Kind::Create && S().Journalling) {
    DosSearchRec found;
    PString path;
    PAssign(path, f.Name);
    existed = files::FindFirst(path, kAttrReadOnly | kAttrArchive, found) == DosOk;
  }
  KeptOld ignored = KeptOld::NotCopied;
  DosCode code = what == Kind::Open ? (replace ? files::OpenToReplaceReadOnly(f, recSize) : files::Reset(f, recSize))
                 : replace          ? files::OpenToReplace(f, recSize, kept, outcome != nullptr ? *outcome : ignored)
                                    : files::Rewrite(f, recSize);
  if (code == DosOk) S().HandleNames[f.Handle] = name;
  if (code == DosOk && what == Kind::Create && (!replace || !existed))
    simfiles::Log(existed ? Change::Cut : Change::Create, name, 0);
  return Note(what, name, code == DosOk ? f.Handle : -1, 0, 0, code, false);
}

DosCode DosReset(DosFile& f, uint16_t recSize) { return OpenOrCreate(Kind::Open, f, recSize); }
DosCode DosRewrite(DosFile& f, uint16_t recSize) { return OpenOrCreate(Kind::Create, f, recSize); }
DosCode DosOpenToReplace(DosFile& f, uint16_t recSize, DosFile* kept, KeptOld& outcome) {
  return OpenOrCreate(Kind::Create, f, recSize, true, kept, &outcome);
}

DosCode DosOpenToReplaceReadOnly(DosFile& f, uint16_t recSize) { return OpenOrCreate(Kind::Open, f, recSize, true); }

// Recorded, scripted and journalled as a cut to 0 (Truncate).
DosCode DosCutToReplace(DosFile& f) {
  std::string name = f.Name;
  if (const simfiles::Script* s = f.Open ? Match(Kind::Truncate, name) : nullptr)
    return Note(Kind::Truncate, name, f.Handle, 0, 0, s->Answer, true);
  DosCode code = files::CutToReplace(f);
  if (code == DosOk) simfiles::Log(Change::Cut, name, 0);
  return Note(Kind::Truncate, name, f.Handle, 0, 0, code, false);
}

// A scripted close still closes on the host, so no descriptor is lost.
DosCode DosClose(DosFile& f) {
  std::string name = f.Name;
  int32_t handle = f.Handle;
  const simfiles::Script* s = f.Open ? Match(Kind::Close, name) : nullptr;
  DosCode code = files::Close(f);
  S().HandleNames.erase(handle);  // the descriptor is gone whatever close said
  return Note(Kind::Close, name, handle, 0, 0, s != nullptr ? s->Answer : code, s != nullptr);
}

DosCode DosTruncate(DosFile& f) {
  std::string name = f.Name;
  uint32_t at = simfiles::ByteOffset(f);
  if (const simfiles::Script* s = f.Open ? Match(Kind::Truncate, name) : nullptr)
    return Note(Kind::Truncate, name, f.Handle, at, 0, s->Answer, true);
  DosCode code = files::Truncate(f);
  if (code == DosOk) simfiles::Log(Change::Cut, name, at);
  return Note(Kind::Truncate, name, f.Handle, at, 0, code, false);
}

DosCode DosBlockRead(DosFile& f, void* buffer, uint16_t count) {
  return simfiles::Transfer(Kind::Read, f, buffer, count);
}

DosCode DosBlockWrite(DosFile& f, const void* buffer, uint16_t count) {
  // The host write only reads from the buffer.
  return simfiles::Transfer(Kind::Write, f, const_cast<void*>(buffer), count);
}

DosCode DosFileSize(DosFile& f, int32_t& records) {
  std::string name = f.Name;
  const simfiles::Script* s = f.Open ? Match(Kind::Size, name) : nullptr;
  if (s != nullptr) {
    if (s->Answer == DosOk) records = static_cast<int32_t>(s->Moved);
    return Note(Kind::Size, name, f.Handle, 0, s->Answer == DosOk ? s->Moved : 0, s->Answer, true);
  }
  DosCode code = files::FileSize(f, records);
  return Note(Kind::Size, name, f.Handle, 0, code == DosOk ? static_cast<uint32_t>(records) : 0, code, false);
}

DosCode DosLockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length) {
  Kind what = subFunction == 0 ? Kind::Lock : Kind::Unlock;
  std::string name = HandleName(handle);
  if (const simfiles::Script* s = Match(what, name)) return Note(what, name, handle, offset, length, s->Answer, true);
  return Note(what, name, handle, offset, length, files::LockRegion(handle, subFunction, offset, length), false);
}

DosCode DosCommit(int32_t handle) {
  std::string name = HandleName(handle);
  if (const simfiles::Script* s = Match(Kind::Commit, name)) return Note(Kind::Commit, name, handle, 0, 0, s->Answer, true);
  DosCode code = files::Commit(handle);
  if (code == DosOk) simfiles::Log(Change::Commit, name, 0);
  return Note(Kind::Commit, name, handle, 0, 0, code, false);
}

DosCode DosDuplicateHandle(int32_t handle, int32_t& copy) {
  std::string name = HandleName(handle);
  if (const simfiles::Script* s = Match(Kind::Duplicate, name)) {
    return Note(Kind::Duplicate, name, handle, 0, 0, s->Answer, true);
  }
  DosCode code = files::DuplicateHandle(handle, copy);
  if (code == DosOk) S().HandleNames[copy] = name;
  return Note(Kind::Duplicate, name, handle, 0, 0, code, false);
}

DosCode DosCloseHandle(int32_t handle) {
  std::string name = HandleName(handle);
  const simfiles::Script* s = Match(Kind::CloseHandle, name);
  DosCode code = files::CloseHandle(handle);
  S().HandleNames.erase(handle);
  return Note(Kind::CloseHandle, name, handle, 0, 0, s != nullptr ? s->Answer : code, s != nullptr);
}
