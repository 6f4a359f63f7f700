// One run of the program's code on one hostile input; see harness.h. The
// board lives in the memory host's disk (fuzz/memory_host/memory_files.h),
// laid out afresh for every run, so nothing of one run reaches the next
// and no run waits for a real disk.
#include "fuzz/harness.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include "app/alias_run.h"
#include "app/driver.h"
#include "app/new_index.h"
#include "app/user_files.h"
#include "bbsconfig/config.h"
#include "fuzz/catch_runtime.h"
#include "fuzz/memory_host/memory_files.h"
#include "multitask/multitask.h"
#include "platform/bytes.h"
#include "platform/host.h"
#include "recfile/recfile.h"
#include "tree/tree.h"
#include "tools/board_writer.h"
#include "tools/index_compare.h"
#include "tools/record_check.h"

namespace {

const std::string kBoard = "/board/";

using Bytes = std::vector<uint8_t>;

Bytes sampleUsers;  // USER.SL2 of the sample board
Bytes fixedConfig;  // a multinode board whose waits cost nothing

void BuildTheBoards() {
  if (!sampleUsers.empty()) return;
#ifdef __GLIBC__
  // Each run allocates and frees the same few large buffers (the batch
  // buffer, the files); kept by the allocator, they cost no page faults.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
#endif
  if (!BuildUserFile(SampleBoard(), UserFileOptions(), sampleUsers).Written) std::abort();
  // Two nodes, so every lock is taken.
  ConfigFields config;
  config.NodeTotal = 2;
  config.TimerMethod = 9;
  fixedConfig = ConfigImage(config);
}

// The fuzzed CONFIG.SL2, kept inside the board directory: a DataPath that
// could name a directory elsewhere (a leading separator, a "..") is bent
// back into it, and a clock that would make the program's waits real is
// replaced by none, so a run costs no wall-clock time.
Bytes ContainedConfig(const uint8_t* data, size_t size) {
  Bytes bytes(data, data + size);
  constexpr size_t kPathAt = 155, kPathChars = 45, kTimerAt = 816;
  for (size_t i = kPathAt + 1; i < bytes.size() && i <= kPathAt + kPathChars; ++i) {
    uint8_t& c = bytes[i];
    if (c == '.' || ((c == '\\' || c == '/') && i == kPathAt + 1)) c = '_';
  }
  if (bytes.size() > kTimerAt && bytes[kTimerAt] <= 2) bytes[kTimerAt] = 9;
  return bytes;
}

// A fresh disk holding the board, its directory the current one and drive C:.
void LayOut(const FuzzBoard& board) {
  memfiles::Reset();
  memfiles::MakeDirectory(kBoard + "SUB");
  memfiles::SetEnv("DOSDRIVE_C", "/board");
  if (host::EnterDirectory("/board") != DosOk) std::abort();
  for (const FuzzFile& f : board.Files) memfiles::Put(kBoard + f.first, f.second);
}

// A board file as the run left it; null when there is none.
const Bytes* Peek(const std::string& name) { return memfiles::Peek(kBoard + name); }

void RunWhole(void* purge) {
  const char* withPurge[] = {"aliasidx", "-P", nullptr};
  const char* plain[] = {"aliasidx", nullptr};
  if (purge != nullptr) {
    RunProgram(2, withPurge);
  } else {
    RunProgram(1, plain);
  }
}

// Start-up as the driver does it, the fixed configuration, the run guard
// and the opens of both files: true when they are open.
bool OpenAsARun() {
  DetectMultitasker();
  InitRecordFiles();
  InitConfig();
  InitUserFiles();
  if (!LoadConfig()) return false;
  CloseConfig();
  // A run begins with its guard, which also drops what an earlier run of
  // this process pinned.
  BindName(UserFile, "USER.SL2");
  DosHoldRunGuard(UserFile.File.Name);
  return OpenUserFiles();
}

// A live user's alias, if it has one, entered as a node enters it.
void EnterAliasOf(const uint8_t* record) {
  if (record[StatusAt] != 0 || record[AliasAt] == 0) return;
  AliasRecord alias;
  BuildAliasRecord(record, alias);
  RecordNumber number = 0;
  AddAlias(alias, number);
}

// The alias entry on a hostile ALIAS.SL2: start-up as the driver does it,
// the fixed configuration, then every alias of the sample board through
// AddAlias under the locks of both files, as the run makes it.
void EnterSampleAliases(void*) {
  if (!OpenAsARun()) return;
  // The run refuses, before any entry, an ALIAS.SL2 whose records are not
  // the 256 bytes of its record buffers.
  if (!AliasFile.IsOpen || AliasFile.RecordSize != kUserRecordSize || !LockFile(UserFile) || !LockFile(AliasFile)) {
    CloseUserFiles();
    return;
  }
  // Nothing here may own memory: a road out jumps past this frame.
  size_t records = (sampleUsers.size() - UserDataOffset) / UserRecordSize;
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* record = sampleUsers.data() + UserDataOffset + i * UserRecordSize;
    EnterAliasOf(record);
  }
  CloseUserFiles();
}

// The index the board's own insert road builds from the USER.SL2 laid
// out, over the empty index of the create: every live user's alias in
// record order, its name test a search of the name tree on the file,
// entered by an insert into the alias tree on the file, record by record,
// as the board's programs enter one alias.
void EnterUserAliasesOneByOne(void*) {
  if (!OpenAsARun()) return;
  if (!LockFile(UserFile) || !LockFile(AliasFile)) {
    CloseUserFiles();
    return;
  }
  int32_t records = RecordCount(UserFile);
  uint8_t record[kUserRecordSize];
  for (int32_t n = 1; n <= records; ++n) {
    ReadRecord(UserFile, n, record);
    EnterAliasOf(record);
  }
  CloseUserFiles();
}

// The empty index of the create, as the file holds it.
Bytes EmptyIndexFile() {
  IndexBytes empty = EmptyIndexBytes();
  Bytes bytes(static_cast<size_t>(empty.Size));
  empty.Fill(empty.Context, 0, bytes.data(), static_cast<uint16_t>(bytes.size()));
  return bytes;
}

// One run to its end, then the end of its process: every handle it left
// (a second handle in the middle of a size repair, CONFIG.SL2 during its
// read) closed, so every lock it held is gone.
ProgramEnd RunBody(void (*body)(void*), bool purge) {
  int flag = 1;
  ProgramEnd end = CatchProgramEnd(body, purge ? &flag : nullptr);
  memfiles::CloseAll();
  ConfigFileOpen = false;
  return end;
}

// Names and aliases are printed as stored, control bytes included, so
// only the end of the output is a rule: every road ends its last line.
bool EndsItsLine(const std::string& output) {
  return output.empty() || (output.size() >= 2 && output.compare(output.size() - 2, 2, "\r\n") == 0);
}

std::string LastLine(const std::string& output) {
  std::string text = output;
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  size_t start = text.rfind("\r\n");
  return start == std::string::npos ? text : text.substr(start + 2);
}

std::string Sound(const std::string& name, uint32_t keyAt) {
  const Bytes* bytes = Peek(name);
  // A configuration's DataPath may name the board in SUB instead.
  if (bytes == nullptr) bytes = Peek("SUB/" + name);
  if (bytes == nullptr) return name + " missing";
  // Sound, and not left half way through an insert either.
  RecordCheck check = CheckRecordFile(*bytes, bytes->size(), keyAt);
  if (check.Settled()) return "";
  return name + " unsound: " + (check.Lines.empty() ? std::string() : check.Lines.front());
}

// After a summary, ALIAS.SL2 holds exactly what a run over the USER.SL2
// beside it enters. Asked only of a sound USER.SL2: the run searches a
// damaged name tree by its own walk, which the comparison does not copy.
std::string WholeIndex() {
  for (std::string dir : {"", "SUB/"}) {
    const Bytes* aliasFile = Peek(dir + "ALIAS.SL2");
    if (aliasFile == nullptr) continue;
    const Bytes* userFile = Peek(dir + "USER.SL2");
    if (userFile == nullptr) return dir + "USER.SL2 missing beside its index";
    const Bytes& alias = *aliasFile;
    const Bytes& user = *userFile;
    RecordCheck userCheck = CheckRecordFile(user, user.size(), kCheckNameKey);
    RecordCheck aliasCheck = CheckRecordFile(alias, alias.size(), kCheckAliasKey);
    if (!userCheck.Sound() || !userCheck.RecordsRead || !aliasCheck.RecordsRead || user.size() < 4 ||
        GetWord(user.data(), 2) != UserRecordSize)
      return "";
    IndexComparison c = CompareIndex(user, userCheck, alias, aliasCheck);
    if (c.Whole()) return "";
    return dir + "ALIAS.SL2 not whole: " + (c.Lines.empty() ? std::string() : c.Lines.front());
  }
  return "ALIAS.SL2 missing";
}

// Whole files compared eight bytes at a time, without memcmp: the
// fuzzer's memcmp hook records every compare the process makes, and a
// comparison of whole files would cost it a tenth of the run.
bool SameBytes(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The first index below n where a and b differ (n when none): eight bytes
// at a time, without the fuzzer's memcmp hook, as SameBytes.
size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The next index after i below n where a and b differ.
size_t NextDifference(const uint8_t* a, const uint8_t* b, size_t i, size_t n) {
  return i + 1 + FirstDifference(a + i + 1, b + i + 1, n - i - 1);
}

// Bytes of USER.SL2 that may differ after a run: the alias length byte of
// a record, and only to 0 (a purge).
std::string UserChangedOnlyByPurges(const Bytes& before, const std::string& name) {
  const Bytes* afterFile = Peek(name);
  if (afterFile == nullptr) return name + " gone";
  const Bytes& after = *afterFile;
  if (after.size() != before.size()) return name + " changed size";
  if (SameBytes(after, before)) return "";
  int32_t dataOffset = before.size() >= 12 ? GetInt32(before.data(), 4) : 0;
  const size_t n = after.size();
  for (size_t i = FirstDifference(after.data(), before.data(), n); i < n;
       i = NextDifference(after.data(), before.data(), i, n)) {
    int64_t inRecord = static_cast<int64_t>(i) - dataOffset;
    if (inRecord < 0 || inRecord % UserRecordSize != AliasAt || after[i] != 0)
      return name + " changed at byte " + std::to_string(i);
  }
  return "";
}

// A count line of the summary: digits (a minus sign allowed), then the text.
bool CountLine(const std::string& line, const char* text) {
  size_t digits = 0;
  if (digits < line.size() && line[digits] == '-') ++digits;
  size_t first = digits;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > first && line.compare(digits, std::string::npos, text) == 0;
}

// The run printed its summary: its output ends with it (an empty line, the
// users processed, the aliases found, and the duplicates when there were
// any). Names and aliases are printed as stored, line ends and all, so a
// user named "3 users processed" is no summary: only the end counts.
bool Summarised(const ProgramEnd& end) {
  const std::string& out = end.Output;
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) return false;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t cut = out.find("\r\n", at);
    lines.push_back(out.substr(at, cut - at));
    at = cut + 2;
  }
  size_t n = lines.size();
  size_t last = n >= 1 && CountLine(lines[n - 1], " duplicate aliases!") ? n - 2 : n - 1;
  return n >= 3 && last >= 2 && last < n && CountLine(lines[last], " aliases found") &&
         CountLine(lines[last - 1], " users processed") && lines[last - 2].empty();
}
bool Built(const ProgramEnd& end) { return !end.RuntimeStopped && end.ExitCode == 0; }

// Exit codes of the program's roads: an index built (0), a refusal that
// built nothing (1), a fatal report (2), or a run-time stop's code.
std::string CheckRoad(const ProgramEnd& end) {
  if (!EndsItsLine(end.Output)) return "output does not end with CR LF";
  if (end.RuntimeStopped) return "";
  if (end.ExitCode != 0 && end.ExitCode != 1 && end.ExitCode != 2) return "exit code " + std::to_string(end.ExitCode);
  return "";
}

// The rules of one whole run, against the USER.SL2 files it began with.
std::string CheckWholeRun(const ProgramEnd& end, const std::vector<FuzzFile>& usersBefore) {
  std::string v = CheckRoad(end);
  for (const FuzzFile& f : usersBefore)
    if (v.empty()) v = UserChangedOnlyByPurges(f.second, f.first);
  if (v.empty() && Summarised(end)) {
    // A run that got as far as its summary built a whole, sound index.
    if (end.RuntimeStopped || end.ExitCode != 0) v = "summary, then exit code " + std::to_string(end.ExitCode);
    if (v.empty()) v = Sound("ALIAS.SL2", kCheckAliasKey);
    if (v.empty()) v = WholeIndex();
  }
  return v;
}

std::vector<FuzzFile> UserFiles() {
  std::vector<FuzzFile> files;
  for (const char* name : {"USER.SL2", "SUB/USER.SL2"}) {
    if (const Bytes* bytes = Peek(name)) files.emplace_back(name, *bytes);
  }
  return files;
}

std::vector<FuzzFile> RecordFiles() {
  std::vector<FuzzFile> files;
  for (const char* name : {"USER.SL2", "ALIAS.SL2", "SUB/USER.SL2", "SUB/ALIAS.SL2"}) {
    if (const Bytes* bytes = Peek(name)) files.emplace_back(name, *bytes);
  }
  return files;
}

// The next run on the files a stopped run left: the index built, or the
// same stop again. Nothing a stopped run leaves may keep the board from
// ever being indexed, nor turn one stop into another.
std::string CheckNextRun(const ProgramEnd& first, bool purge) {
  std::vector<FuzzFile> users = UserFiles();
  ProgramEnd next = RunBody(RunWhole, purge);
  std::string v = CheckWholeRun(next, users);
  if (!v.empty()) return "the next run: " + v;
  if (Built(next) && Summarised(next)) return "";
  if (next.RuntimeStopped == first.RuntimeStopped && next.ExitCode == first.ExitCode &&
      LastLine(next.Output) == LastLine(first.Output))
    return "";
  return "the next run ended otherwise: exit " + std::to_string(next.ExitCode) + ", \"" + LastLine(next.Output) +
         "\" after \"" + LastLine(first.Output) + "\"";
}

// ---- Another node at work between the run's reads (nodes) ----------------

// 257 users: the run reads them in two batches, the second of two
// records, so a node's change before the second read is read by the run.
// Only the sample board's thirteen users have an alias (three of them in
// the last records), which keeps a run cheap enough for a campaign.
Bytes nodeBoardUsers;
Bytes singleNodeConfig; // the board's one node takes no locks
std::vector<std::string> nodeNames;    // names of the board
std::vector<std::string> nodeAliases;  // and the aliases it holds

void BuildTheNodeBoard() {
  if (!nodeBoardUsers.empty()) return;
  std::vector<BoardUser> users = GenerateBoard(257, 23);
  for (BoardUser& u : users) u.Alias.clear();
  std::vector<BoardUser> sample = SampleBoard();
  const size_t kAt[] = {0, 25, 50, 75, 100, 125, 150, 175, 200, 225, 254, 255, 256};
  for (size_t i = 0; i < sample.size() && i < std::size(kAt); ++i) users[kAt[i]] = sample[i];
  if (!BuildUserFile(users, UserFileOptions(), nodeBoardUsers).Written) std::abort();
  for (const BoardUser& u : users) {
    nodeNames.push_back(u.Name);
    if (!u.Alias.empty()) nodeAliases.push_back(u.Alias);
  }
  ConfigFields config;
  config.NodeTotal = 1;
  config.TimerMethod = 9;
  singleNodeConfig = ConfigImage(config);
}

// An operation: the moment, the kind, then five operands. On a multinode
// board the node acts after the run's read number 1 + the moment byte of
// USER.SL2 or ALIAS.SL2: the locks keep its inserts out of the run, and
// its record edits out of the run's purges. On a single-node board
// nothing keeps it out; it acts after a batch read of USER.SL2, the first
// or a later one (the moment byte's lowest bit): the run's reads of the
// whole file before any alias is tested, and its reads again of a file
// the node changed.
constexpr size_t kNodeOpBytes = 7;
constexpr size_t kNodeOpsMax = 32;
constexpr int kNodeBatches = 2;
constexpr int kNodeRetries = 46;  // moments a refused operation is tried again

enum NodeKind : uint8_t { AddUser, AddUserNoAlias, EditByte, SetAlias, LockRegion, kNodeKinds };

struct NodeOp {
  int Moment = 1;
  bool Done = false;
  NodeKind Kind = AddUser;
  uint8_t A = 0, B = 0, C = 0, D = 0, E = 0;
};

struct NodeLock {
  host::Handle Handle = 0;
  int Until = 0;  // given back at this moment
};

// What the node did, for the judge.
struct NodeWork {
  bool Multinode = false;
  std::vector<NodeOp> Ops;
  int Moments = 0;  // the moments so far
  int Changes = 0;
  std::vector<NodeLock> Locks;
  Bytes Expected;  // USER.SL2 as the node left it, bar the run's purges
  std::vector<bool> Touched;  // records (from 0) whose name or alias the node set
  std::vector<std::pair<std::string, std::string>> Entered;  // the node's (alias, name)
  std::vector<std::pair<std::string, std::string>> EverHeld;  // (alias, name) of any record at any moment
  size_t IndexSize = 0;      // ALIAS.SL2's bytes at the last moment
  bool Walking = false;      // the run's first batch read is done
  bool EmptiedDuringWalk = false;
};
Bytes userBefore;  // USER.SL2 before the node's operation at hand
NodeWork* nodeWork = nullptr;

// A field's text, its length byte clamped to 25 and to the record.
std::string FieldOf(const uint8_t* record, uint32_t at) {
  uint8_t n = std::min<uint8_t>(record[at], 25);
  return std::string(reinterpret_cast<const char*>(record + at + 1), n);
}

// Texts that meet the board's: a fixed few (case variants of each other),
// the names and the aliases of its users, so equal names, an alias equal
// to a name and a held alias come often.
std::string PickText(uint8_t how, uint8_t which) {
  static const char* const kTexts[] = {"Zara Node", "zara node", "Yuri Node", "Nodealias", "NODEALIAS",
                                       "Q", "TheQuickBrownFoxJumpsOverX", ""};
  switch (how % 4) {
    case 0: return kTexts[which % 8];
    case 1: return nodeNames[(which * 3u) % nodeNames.size()];
    case 2: return nodeAliases[which % nodeAliases.size()];
    default: return nodeNames[(which * 7u + 1) % nodeNames.size()].substr(0, 1 + which % 25);
  }
}

std::vector<NodeOp> DecodeNodeOps(const uint8_t* data, size_t size, bool multinode) {
  std::vector<NodeOp> ops;
  for (size_t at = 1; at + kNodeOpBytes <= size && ops.size() < kNodeOpsMax; at += kNodeOpBytes) {
    NodeOp op;
    op.Moment = 1 + (multinode ? data[at] : data[at] % kNodeBatches);
    op.Kind = static_cast<NodeKind>(data[at + 1] % kNodeKinds);
    op.A = data[at + 2], op.B = data[at + 3], op.C = data[at + 4], op.D = data[at + 5], op.E = data[at + 6];
    ops.push_back(op);
  }
  return ops;
}

bool NodeLocksHeld() { return !nodeWork->Locks.empty(); }

// The node's own open of a board file, no lock taken.
bool NodeOpen(const std::string& name, host::Handle& h) {
  return host::Open((kBoard + name).c_str(), host::Access::ReadWrite, false, false, h) == DosOk;
}

// Whole records of the file now, 0 when it is not there.
int32_t RecordsOf(const std::string& name) {
  const Bytes* bytes = Peek(name);
  if (bytes == nullptr || bytes->size() < static_cast<size_t>(UserDataOffset)) return 0;
  return static_cast<int32_t>((bytes->size() - UserDataOffset) / UserRecordSize);
}

int32_t PickRecord(uint8_t a, uint8_t b, int32_t records) {
  return records <= 0 ? 0 : 1 + static_cast<int32_t>((a * 256u + b) % static_cast<uint32_t>(records));
}

// On a multinode board the node takes both files' header locks before an
// insert, as the board's programs do; the run holds them from its first
// read to its end, so the node tries again and gives up, changing
// nothing. A board without an index yet has no lock of it to take.
bool HeaderLocksFree() {
  bool free = true;
  for (const char* name : {"USER.SL2", "ALIAS.SL2"}) {
    host::Handle h = 0;
    if (Peek(name) == nullptr) continue;
    if (!NodeOpen(name, h)) return false;
    if (host::Lock(h, true, 0, HeaderSize) == DosOk) {
      host::Lock(h, false, 0, HeaderSize);
    } else {
      free = false;
    }
    host::Close(h);
  }
  return free;
}

void NoteHeld(const uint8_t* record) {
  if (record[StatusAt] == 0 && record[AliasAt] != 0)
    nodeWork->EverHeld.emplace_back(FieldOf(record, AliasAt), FieldOf(record, NameAt));
}

// What the node changed in USER.SL2 goes into what the file must hold at
// the end; a record whose name or alias changed is the node's. `before`
// held the file's bytes from `from` on, and the file `oldSize` bytes,
// before the change.
void NoteUserChanges(const uint8_t* before, size_t beforeSize, size_t from, size_t oldSize) {
  const Bytes* file = Peek("USER.SL2");
  if (file == nullptr) return;
  const Bytes& after = *file;
  Bytes& expected = nodeWork->Expected;
  if (after.size() > expected.size()) expected.resize(after.size(), 0);
  size_t end = std::min(after.size(), from + beforeSize);
  bool changed = false;
  size_t noted = SIZE_MAX;  // the record last noted as held
  auto note = [&](size_t i) {
    expected[i] = after[i];
    changed = true;
    if (i < static_cast<size_t>(UserDataOffset)) return;
    size_t record = (i - UserDataOffset) / UserRecordSize;
    uint32_t inRecord = static_cast<uint32_t>((i - UserDataOffset) % UserRecordSize);
    if (record >= nodeWork->Touched.size()) nodeWork->Touched.resize(record + 1, false);
    if (inRecord == StatusAt || (inRecord >= NameAt && inRecord < AliasAt + KeyFieldSize)) {
      nodeWork->Touched[record] = true;
      if (record != noted && (record + 1) * UserRecordSize + UserDataOffset <= after.size())
        NoteHeld(after.data() + UserDataOffset + record * UserRecordSize);
      noted = record;
    }
  };
  const uint8_t* now = after.data() + from;
  size_t length = end > from ? end - from : 0;
  for (size_t k = FirstDifference(now, before, length); k < length; k = NextDifference(now, before, k, length))
    note(from + k);
  // What the node appended.
  for (size_t i = std::max(end, oldSize); i < after.size(); ++i) note(i);
  if (changed) ++nodeWork->Changes;
}

// The node's insert of a user, then of the alias, by the tree layer.
void NodeInsertsUser(const std::string& name, const std::string& alias) {
  UserRecord record;
  record.Bytes[kUserName] = static_cast<uint8_t>(std::min<size_t>(name.size(), 25));
  std::memcpy(record.Bytes + kUserName + 1, name.data(), record.Bytes[kUserName]);
  record.Bytes[kUserAlias] = static_cast<uint8_t>(std::min<size_t>(alias.size(), 25));
  std::memcpy(record.Bytes + kUserAlias + 1, alias.data(), record.Bytes[kUserAlias]);
  AliasRecord entry;
  BuildAliasRecord(record.Bytes, entry);

  RecordFile users = ClosedRecordFile;
  AssignFile(users.File, "USER.SL2");
  if (!OpenRecordFile(users)) return;
  RecordNumber at = 0;
  TreeInsert(users, record.Bytes, CompareName, 0, at);
  CloseRecordFile(users);
  if (at == 0 || alias.empty()) return;

  RecordFile aliases = ClosedRecordFile;
  AssignFile(aliases.File, "ALIAS.SL2");
  if (!OpenRecordFile(aliases)) return;
  TreeInsert(aliases, entry.Bytes, CompareAlias, 0, at);
  CloseRecordFile(aliases);
  if (at != 0)
    nodeWork->Entered.emplace_back(FieldOf(entry.Bytes, kUserAlias), FieldOf(entry.Bytes, kUserName));
}

// The board's node adding a user and entering the alias the way the
// board's programs do (tests/app/run_races_sim_test.cpp, NodeAddsUser):
// the tree layer on handles of its own. A name already in the tree adds
// nothing; an alias already in the index is not entered.
// False while the header locks are held: the node tries again later.
bool NodeAddsUser(const std::string& name, const std::string& alias) {
  if (name.empty() || NodeLocksHeld()) return true;
  if (nodeWork->Multinode && !HeaderLocksFree()) return false;
  const Bytes* file = Peek("USER.SL2");
  if (file == nullptr) return true;
  userBefore.assign(file->begin(), file->end());
  NodeInsertsUser(name, alias);
  NoteUserChanges(userBefore.data(), userBefore.size(), 0, userBefore.size());
  return true;
}

// A node's user changing their own record: the bytes written under the
// record's region lock on a multinode board, none on a single-node one.
// False while the lock is refused.
bool NodeWritesRecord(int32_t number, uint32_t at, const uint8_t* bytes, uint32_t length) {
  if (number <= 0) return true;
  host::Handle h = 0;
  if (!NodeOpen("USER.SL2", h)) return true;
  uint64_t place = UserDataOffset + static_cast<uint64_t>(number - 1) * UserRecordSize;
  bool locked = !nodeWork->Multinode || host::Lock(h, true, place, UserRecordSize) == DosOk;
  uint64_t moved = 0;
  const Bytes* file = Peek("USER.SL2");
  if (locked && file != nullptr && length <= KeyFieldSize && place + at + length <= file->size() &&
      !host::TransferRefused(h, true, place + at, length)) {
    uint8_t old[KeyFieldSize];
    size_t oldSize = file->size();
    std::memcpy(old, file->data() + place + at, length);
    host::MoveOnce(h, const_cast<uint8_t*>(bytes), place + at, length, true, moved);
    NoteUserChanges(old, length, place + at, oldSize);
  }
  if (locked && nodeWork->Multinode) host::Lock(h, false, place, UserRecordSize);
  host::Close(h);
  return locked;
}

// False while the region is locked already (by the run).
bool NodeLocksRecord(const NodeOp& op) {
  const char* name = op.D & 1 ? "ALIAS.SL2" : "USER.SL2";
  int32_t number = PickRecord(op.A, op.B, RecordsOf(name));
  host::Handle h = 0;
  if (number == 0 || !NodeOpen(name, h)) return true;
  uint64_t place = UserDataOffset + static_cast<uint64_t>(number - 1) * UserRecordSize;
  if (host::Lock(h, true, place, UserRecordSize) != DosOk) {
    host::Close(h);
    return false;
  }
  nodeWork->Locks.push_back(NodeLock{h, nodeWork->Moments + 1 + op.C % (nodeWork->Multinode ? 64 : kNodeBatches)});
  return true;
}

// One operation; false when a lock of the run's kept it out for now.
bool DoNodeOp(const NodeOp& op) {
  switch (op.Kind) {
    case AddUser: return NodeAddsUser(PickText(op.A, op.B), PickText(op.C, op.D));
    case AddUserNoAlias: return NodeAddsUser(PickText(op.A, op.B), "");
    case EditByte: {
      // Bytes 9..16 and 69..255: neither the links nor a key field, and not
      // the Status, which a user in the name tree keeps at 0.
      uint32_t pick = op.C % (8 + (UserRecordSize - UnusedFrom));
      uint32_t at = pick < 8 ? LinksEnd + pick : UnusedFrom + (pick - 8);
      return NodeWritesRecord(PickRecord(op.A, op.B, RecordsOf("USER.SL2")), at, &op.D, 1);
    }
    case SetAlias: {
      uint8_t field[KeyFieldSize] = {};
      std::string text = op.C % 4 == 0 ? std::string() : PickText(op.D, op.E);
      field[0] = static_cast<uint8_t>(std::min<size_t>(text.size(), FieldChars));
      std::memcpy(field + 1, text.data(), field[0]);
      return NodeWritesRecord(PickRecord(op.A, op.B, RecordsOf("USER.SL2")), AliasAt, field, KeyFieldSize);
    }
    case LockRegion: return NodeLocksRecord(op);
    case kNodeKinds: break;
  }
  return true;
}

size_t IndexBytes() {
  const Bytes* index = Peek("ALIAS.SL2");
  return index == nullptr ? 0 : index->size();
}

const std::string kUserPath = kBoard + "USER.SL2", kAliasPath = kBoard + "ALIAS.SL2";

// ALIAS.SL2 only shrinks by an emptying or a put-back: one after the
// run's first batch read, in a run that then prints its summary, would
// have lost what was entered before it.
void NoteIndexEmptied(bool batchRead) {
  size_t size = IndexBytes();
  if (size < nodeWork->IndexSize && nodeWork->Walking) nodeWork->EmptiedDuringWalk = true;
  nodeWork->IndexSize = size;
  if (batchRead) nodeWork->Walking = true;
}

// The moment after one of the run's reads of USER.SL2 and ALIAS.SL2 (its
// header reads, its two batch reads, every record its walks and purges
// read; only the batch reads on a single-node board): the node's locks
// whose time is up are given back, then the operations of this moment
// are done.
void AfterTheRunsRead(const std::string& path, uint64_t, uint64_t moved) {
  if (path != kUserPath && path != kAliasPath) return;
  // Whole records, at least two: not a single record's read for a walk or a purge.
  bool batch = path == kUserPath && moved % UserRecordSize == 0 && moved >= 2u * UserRecordSize;
  NoteIndexEmptied(batch);
  if (!nodeWork->Multinode && !batch) return;
  int moment = ++nodeWork->Moments;
  std::vector<NodeLock>& locks = nodeWork->Locks;
  for (size_t i = 0; i < locks.size();) {
    if (locks[i].Until > moment) {
      ++i;
      continue;
    }
    host::Close(locks[i].Handle);
    locks.erase(locks.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // An operation a lock kept out is tried again at the next moments, as
  // the board's programs retry, and given up after as many as they make.
  for (NodeOp& op : nodeWork->Ops) {
    if (op.Done || op.Moment > moment) continue;
    op.Done = DoNodeOp(op) || moment - op.Moment >= kNodeRetries;
  }
  nodeWork->IndexSize = IndexBytes();
}

// After a summary, the index against the final USER.SL2 and what the node
// did: the run's rule holds for the records the node left alone, the node's
// entries are kept, and nothing is entered that no user ever held.
std::string NodesIndexKept() {
  const Bytes* userFile = Peek("USER.SL2");
  const Bytes* aliasFile = Peek("ALIAS.SL2");
  if (userFile == nullptr || aliasFile == nullptr) return "USER.SL2 or ALIAS.SL2 missing";
  if (nodeWork->EmptiedDuringWalk) return "ALIAS.SL2 emptied after the run's first batch read";
  const Bytes& user = *userFile;
  const Bytes& alias = *aliasFile;
  RecordCheck userCheck = CheckRecordFile(user, user.size(), kCheckNameKey);
  RecordCheck aliasCheck = CheckRecordFile(alias, alias.size(), kCheckAliasKey);
  if (!userCheck.RecordsRead || !aliasCheck.RecordsRead) return "a record file unreadable";
  // Both files as the run and the node write them: records from byte 268.
  auto recordAt = [](const Bytes& file, int32_t n) {
    return file.data() + UserDataOffset + static_cast<size_t>(n - 1) * UserRecordSize;
  };
  std::vector<std::pair<std::string, std::string>> index;
  for (int32_t n : aliasCheck.TreeRecords) {
    const uint8_t* r = recordAt(alias, n);
    index.emplace_back(FieldOf(r, AliasAt), FieldOf(r, NameAt));
  }
  std::sort(index.begin(), index.end());
  auto indexHolds = [&](const std::string& a) {
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(a, std::string()));
    return it != index.end() && it->first == a;
  };
  for (const auto& e : nodeWork->Entered)
    if (!std::binary_search(index.begin(), index.end(), e))
      return "the node's entry \"" + e.first + "\" lost";
  std::vector<std::pair<std::string, std::string>> held = nodeWork->EverHeld;
  held.insert(held.end(), nodeWork->Entered.begin(), nodeWork->Entered.end());
  std::sort(held.begin(), held.end());
  for (const auto& e : index)
    if (!std::binary_search(held.begin(), held.end(), e))
      return "entry \"" + e.first + "\" of \"" + e.second + "\" that no user held";
  // The aliases of the records the node left alone, then those of them
  // no user's name holds (one pass over the name tree, not a sort of it).
  int32_t records = static_cast<int32_t>((user.size() - UserDataOffset) / UserRecordSize);
  std::vector<std::pair<std::string, int32_t>> aliases;
  for (int32_t n = 1; n <= records; ++n) {
    if (static_cast<size_t>(n - 1) < nodeWork->Touched.size() && nodeWork->Touched[n - 1]) continue;
    const uint8_t* r = recordAt(user, n);
    if (r[StatusAt] == 0 && r[AliasAt] != 0) aliases.emplace_back(FieldOf(r, AliasAt), n);
  }
  std::sort(aliases.begin(), aliases.end());
  std::vector<bool> isName(aliases.size(), false);
  for (int32_t n : userCheck.TreeRecords) {
    std::string name = FieldOf(recordAt(user, n), NameAt);
    auto it = std::lower_bound(aliases.begin(), aliases.end(), std::make_pair(name, INT32_MIN));
    for (; it != aliases.end() && it->first == name; ++it) isName[static_cast<size_t>(it - aliases.begin())] = true;
  }
  for (size_t i = 0; i < aliases.size(); ++i)
    if (!isName[i] && !indexHolds(aliases[i].first))
      return "alias \"" + aliases[i].first + "\" of record " + std::to_string(aliases[i].second) + " not entered";
  return "";
}

FuzzOutcome RunNodes(const FuzzBoard& board, const uint8_t* data, size_t size, bool purge) {
  NodeWork work;
  work.Multinode = size > 0 && (data[0] & 1) != 0;
  work.Ops = DecodeNodeOps(data, size, work.Multinode);
  work.Expected = nodeBoardUsers;
  nodeWork = &work;
  for (size_t at = UserDataOffset; at + UserRecordSize <= nodeBoardUsers.size(); at += UserRecordSize)
    NoteHeld(nodeBoardUsers.data() + at);
  LayOut(board);
  memfiles::AfterRead(AfterTheRunsRead);
  ProgramEnd end = RunBody(RunWhole, purge);
  memfiles::AfterRead(nullptr);
  // RunBody's end of the process closed the node's handles as well.
  work.Locks.clear();

  FuzzOutcome outcome;
  std::string& v = outcome.Violation;
  v = CheckRoad(end);
  if (v.empty()) v = UserChangedOnlyByPurges(work.Expected, "USER.SL2");
  if (v.empty()) v = Sound("USER.SL2", kCheckNameKey);
  if (v.empty() && Summarised(end)) {
    if (end.RuntimeStopped || end.ExitCode != 0)
      v = "summary, then exit code " + std::to_string(end.ExitCode);
    if (v.empty()) v = Sound("ALIAS.SL2", kCheckAliasKey);
    // Untouched by the node, the run is held to the exact index.
    if (v.empty()) v = work.Changes == 0 ? WholeIndex() : NodesIndexKept();
  }
  outcome.Files = RecordFiles();
  if (v.empty() && !Built(end)) v = CheckNextRun(end, purge);
  outcome.ExitCode = end.ExitCode;
  outcome.RuntimeStopped = end.RuntimeStopped;
  outcome.Output = end.Output;
  outcome.NodeChanges = work.Changes;
  nodeWork = nullptr;
  return outcome;
}

// The run's ALIAS.SL2 against the insert road's on the same board, byte
// for byte; the run's count of aliases found against the entries made.
std::string SameAsOneByOne(const FuzzBoard& board, const ProgramEnd& run) {
  const Bytes* built = Peek("ALIAS.SL2");
  if (built == nullptr) return "ALIAS.SL2 missing";
  Bytes runs = *built;
  LayOut(board);
  memfiles::Put(kBoard + "ALIAS.SL2", EmptyIndexFile());
  ProgramEnd road = RunBody(EnterUserAliasesOneByOne, false);
  if (road.RuntimeStopped || road.ExitCode != 0)
    return "the aliases entered one by one stopped: exit " + std::to_string(road.ExitCode) + ", \"" +
           LastLine(road.Output) + "\"";
  const Bytes* entered = Peek("ALIAS.SL2");
  if (entered == nullptr) return "ALIAS.SL2 missing after the entry one by one";
  if (!SameBytes(runs, *entered)) {
    size_t at = FirstDifference(runs.data(), entered->data(), std::min(runs.size(), entered->size()));
    return "ALIAS.SL2 differs from the aliases entered one by one at byte " + std::to_string(at) + " (" +
           std::to_string(runs.size()) + " bytes, " + std::to_string(entered->size()) + " one by one)";
  }
  // The summary's count: NodeCount of the tree the road built.
  uint32_t nodes = entered->size() >= 24 ? GetLong(entered->data(), kTreeHeaderOffset + kTreeNodeCount) : 0;
  std::string found = std::to_string(nodes) + " aliases found\r\n";
  if (run.Output.find("\r\n" + found) == std::string::npos) return "the summary does not say " + found;
  return "";
}

}  // namespace

const char* FuzzInputName(FuzzInput which) {
  switch (which) {
    case FuzzInput::Config: return "config";
    case FuzzInput::User: return "user";
    case FuzzInput::Alias: return "alias";
    case FuzzInput::Build: return "build";
    case FuzzInput::Nodes: return "nodes";
  }
  return "?";
}

bool FuzzInputFromName(const std::string& name, FuzzInput& which) {
  for (FuzzInput w :
       {FuzzInput::Config, FuzzInput::User, FuzzInput::Alias, FuzzInput::Build, FuzzInput::Nodes}) {
    if (name == FuzzInputName(w)) {
      which = w;
      return true;
    }
  }
  return false;
}

FuzzBoard FuzzBoardFor(FuzzInput which, const uint8_t* data, size_t size) {
  BuildTheBoards();
  FuzzBoard board;
  switch (which) {
    case FuzzInput::Config:
      board.Files = {{"CONFIG.SL2", ContainedConfig(data, size)}, {"USER.SL2", sampleUsers}, {"SUB/USER.SL2", sampleUsers}};
      break;
    case FuzzInput::User:
    case FuzzInput::Build:
      board.Files = {{"CONFIG.SL2", fixedConfig}, {"USER.SL2", Bytes(data, data + size)}};
      board.Arguments = {"-P"};
      break;
    case FuzzInput::Alias:
      board.Files = {{"CONFIG.SL2", fixedConfig}, {"USER.SL2", sampleUsers}, {"ALIAS.SL2", Bytes(data, data + size)}};
      break;
    case FuzzInput::Nodes:
      // The first byte: bit 0 a multinode board, bit 1 a run without -P.
      BuildTheNodeBoard();
      board.Files = {{"CONFIG.SL2", size > 0 && (data[0] & 1) ? fixedConfig : singleNodeConfig},
                     {"USER.SL2", nodeBoardUsers}};
      if (size == 0 || (data[0] & 2) == 0) board.Arguments = {"-P"};
      break;
  }
  return board;
}

FuzzOutcome RunFuzzInput(FuzzInput which, const uint8_t* data, size_t size) {
  FuzzBoard board = FuzzBoardFor(which, data, size);
  bool purge = !board.Arguments.empty();
  if (which == FuzzInput::Nodes) return RunNodes(board, data, size, purge);
  LayOut(board);
  FuzzOutcome outcome;
  ProgramEnd end;
  if (which == FuzzInput::Alias) {
    std::string soundBefore = Sound("ALIAS.SL2", kCheckAliasKey);
    end = RunBody(EnterSampleAliases, false);
    outcome.Violation = CheckRoad(end);
    if (outcome.Violation.empty()) outcome.Violation = UserChangedOnlyByPurges(sampleUsers, "USER.SL2");
    // Entering aliases into a sound index must leave it sound.
    if (outcome.Violation.empty() && soundBefore.empty() && Built(end))
      outcome.Violation = Sound("ALIAS.SL2", kCheckAliasKey);
    outcome.Files = RecordFiles();
    // Whatever index another node left, the program's own run rebuilds it.
    if (outcome.Violation.empty() && !Built(end)) {
      ProgramEnd next = RunBody(RunWhole, false);
      outcome.Violation = CheckWholeRun(next, {{"USER.SL2", sampleUsers}});
      if (outcome.Violation.empty() && !(Built(next) && Summarised(next)))
        outcome.Violation = "the run after the entry: exit " + std::to_string(next.ExitCode) + ", \"" +
                            LastLine(next.Output) + "\"";
      if (!outcome.Violation.empty()) outcome.Violation = "after the entry stopped: " + outcome.Violation;
    }
  } else {
    std::vector<FuzzFile> users = UserFiles();
    end = RunBody(RunWhole, purge);
    outcome.Violation = CheckWholeRun(end, users);
    outcome.Files = RecordFiles();
    if (which == FuzzInput::Build && outcome.Violation.empty() && Built(end) && Summarised(end))
      outcome.Violation = SameAsOneByOne(board, end);
    if (outcome.Violation.empty() && !Built(end)) outcome.Violation = CheckNextRun(end, purge);
  }
  outcome.ExitCode = end.ExitCode;
  outcome.RuntimeStopped = end.RuntimeStopped;
  outcome.Output = end.Output;
  return outcome;
}
