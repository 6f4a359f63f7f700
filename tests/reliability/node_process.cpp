// Another node of a multinode board, for the stress test: built on the
// program's own record-file, tree and user-file layers and the host
// platform, it adds users to USER.SL2 and aliases to ALIAS.SL2 the way a
// node of the board does (header lock, allocation from the free list, the
// record, the tree links, the header, unlock), with short random pauses,
// and reads both files between its locks. Every record it committed goes
// to its log, so the test can check that none was lost.
//
//   node_process node=N seed=S log=FILE stop=FILE [ops=N] [timer=T]
//                [pause=MS] [hold=MS] [seconds=S] [err=FILE]
//
// pause: the longest random pause between operations; hold: the longest
// time a slow node keeps a lock after its update (0: it lets go at once).
// Runs in the board's directory. It ends by itself between two operations
// when the stop file appears, after `ops` operations or after `seconds`.
//
// Log lines (one per event, flushed at once; t is the monotonic clock in
// ns, read while the file's lock was held, so the lines of all nodes can
// be put in the order in which the lock was granted):
//   user t record name|alias        a user written and in the name tree
//   alias t record alias|name       an alias entered (record 0: the tree
//                                   already held it, for this user)
//   lost record name                an earlier user of this node not found
//   refused USER.SL2|ALIAS.SL2      a lock stayed refused (46 attempts)
//   skipped ALIAS.SL2 size          ALIAS.SL2 not a whole index under the lock
//   clash alias|name                the alias tree held the alias for another
//   end ops=N users=N aliases=N reads=N refused=N skipped=N lost=N
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/user_files.h"
#include "multitask/multitask.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "recfile/recfile.h"
#include "tree/tree.h"

namespace {

constexpr uint8_t kSharedOpenMode = 0x42;
constexpr int32_t kAliasDataOffset = 268;
constexpr int32_t kWholeAliasIndex = kAliasDataOffset + kUserRecordSize;

struct Committed {
  RecordNumber Record = 0;
  std::string Name, Alias;
};

struct Figures {
  long Ops = 0, Users = 0, Aliases = 0, Reads = 0, Refused = 0, Skipped = 0, Lost = 0;
};

FILE* Log = nullptr;
Figures Counts;
std::mt19937_64 Random;
int HoldMs = 0;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A slow node: its update is done, but it lets go of the lock later.
void Linger() {
  if (HoldMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Random() % (HoldMs + 1)));
}

void LogLine(const std::string& line) {
  std::fputs(line.c_str(), Log);
  std::fputc('\n', Log);
  std::fflush(Log);
}

void PutField(uint8_t* record, uint32_t field, const std::string& text) {
  size_t n = text.size() > kFieldCapacity ? kFieldCapacity : text.size();
  record[field] = static_cast<uint8_t>(n);
  std::memcpy(record + field + 1, text.data(), n);
}

std::string Field(const uint8_t* record, uint32_t field) {
  PString text = FieldText(record, field);
  return std::string(text.Chars, text.Length);
}

PString AsPString(const std::string& text) {
  PString p;
  PAssign(p, text.data(), text.size());
  return p;
}

// Under ALIAS.SL2's lock: the file is a whole index (a create of another
// node may have cut it to nothing and not yet written it again).
bool AliasIndexWhole() {
  int32_t size = 0;
  if (DosFileSize(AliasFile.File, size) != 0 || size < kWholeAliasIndex) return false;
  RecordFileHeader header;
  ReadHeader(AliasFile, header);
  return header.RecordSize == kUserRecordSize && header.DataOffset == kAliasDataOffset;
}

// A new user, in one hold of USER.SL2's lock: a record from the free list,
// the user written there and hung into the name tree.
bool AddUser(const std::string& name, const std::string& alias, int node, long op, Committed& done) {
  if (!LockFile(UserFile)) {
    ++Counts.Refused;
    LogLine("refused USER.SL2");
    return false;
  }
  RecordNumber record = AllocateRecord(UserFile);
  UserRecord user;
  user.Bytes[kUserStatus] = kStatusInUse;
  PutField(user.Bytes, kUserName, name);
  if (!alias.empty()) PutField(user.Bytes, kUserAlias, alias);
  // The board's own bytes of the record, so the test can tell whose it is.
  user.Bytes[9] = static_cast<uint8_t>(node);
  for (uint32_t i = kUserAlias + kFieldSize; i < kUserRecordSize; ++i)
    user.Bytes[i] = static_cast<uint8_t>(op + i);
  RecordNumber inserted = 0;
  TreeInsert(UserFile, user.Bytes, CompareName, record, inserted);
  int64_t at = NowNs();
  Linger();
  UnlockFile(UserFile);
  if (inserted != record) {
    LogLine("failed user " + std::to_string(record) + " " + name);
    return false;
  }
  ++Counts.Users;
  done.Record = record;
  done.Name = name;
  done.Alias = alias;
  LogLine("user " + std::to_string(at) + " " + std::to_string(record) + " " + name + "|" + alias);
  return true;
}

// The new user's alias, in one hold of ALIAS.SL2's lock.
void AddAliasOf(const Committed& user) {
  if (!AliasFile.IsOpen) return;
  if (!LockFile(AliasFile)) {
    ++Counts.Refused;
    LogLine("refused ALIAS.SL2");
    return;
  }
  if (!AliasIndexWhole()) {
    UnlockFile(AliasFile);
    ++Counts.Skipped;
    LogLine("skipped ALIAS.SL2 size");
    return;
  }
  AliasRecord record;
  PutField(record.Bytes, kUserName, user.Name);
  PutField(record.Bytes, kUserAlias, user.Alias);
  RecordNumber inserted = 0;
  TreeInsert(AliasFile, record.Bytes, CompareAlias, 0, inserted);
  int64_t at = NowNs();
  Linger();
  UnlockFile(AliasFile);
  // Not entered: the buffer holds the stored record with that alias.
  std::string holder = Field(record.Bytes, kUserName);
  if (inserted == 0 && holder != user.Name) {
    LogLine("clash " + user.Alias + "|" + holder);
    return;
  }
  ++Counts.Aliases;
  LogLine("alias " + std::to_string(at) + " " + std::to_string(inserted) + " " + user.Alias + "|" + user.Name);
}

// Reads between locks: the header (under the lock, as every header read
// is), then an earlier user of this node through the name tree, which
// takes no lock; and an alias search under ALIAS.SL2's lock.
void ReadFiles(const std::vector<Committed>& mine) {
  std::mt19937_64& rng = Random;
  ++Counts.Reads;
  RecordFileHeader header;
  ReadHeader(UserFile, header);
  if (!mine.empty()) {
    const Committed& pick = mine[rng() % mine.size()];
    UserRecord found;
    RecordNumber number = 0;
    FindUserByName(AsPString(pick.Name), found, number);
    if (number != pick.Record || Field(found.Bytes, kUserAlias) != pick.Alias) {
      ++Counts.Lost;
      LogLine("lost " + std::to_string(pick.Record) + " " + pick.Name);
    }
  }
  if (!AliasFile.IsOpen || mine.empty() || !LockFile(AliasFile)) return;
  if (AliasIndexWhole()) {
    AliasRecord key;
    PutField(key.Bytes, kUserAlias, mine[rng() % mine.size()].Alias);
    RecordNumber last = 0, parent = 0;
    CompareResult outcome = Less;
    TreeSearch(AliasFile, key.Bytes, CompareAlias, last, parent, outcome);
  }
  UnlockFile(AliasFile);
}

std::string Argument(const std::map<std::string, std::string>& args, const char* key, const char* otherwise) {
  auto it = args.find(key);
  return it == args.end() ? otherwise : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq != std::string::npos) args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  const int node = std::atoi(Argument(args, "node", "1").c_str());
  const uint64_t seed = std::strtoull(Argument(args, "seed", "1").c_str(), nullptr, 10);
  const long maxOps = std::atol(Argument(args, "ops", "100000").c_str());
  const int pauseMs = std::atoi(Argument(args, "pause", "40").c_str());
  HoldMs = std::atoi(Argument(args, "hold", "0").c_str());
  const double seconds = std::atof(Argument(args, "seconds", "60").c_str());
  const std::string stop = Argument(args, "stop", "");
  const std::string err = Argument(args, "err", "");
  if (!err.empty()) {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, 2);
  }
  Log = std::fopen(Argument(args, "log", "/dev/stdout").c_str(), "w");
  if (Log == nullptr) return 3;

  // Start-up as a node of a multinode board: shared opens, real locks,
  // waits by the clock the caller names (the tick counter by default).
  DetectMultitasker();
  InitRecordFiles();
  InitUserFiles();
  FileMode = kSharedOpenMode;
  MultinodeMode = true;
  TimerMethod = static_cast<uint8_t>(std::atoi(Argument(args, "timer", "2").c_str()));

  AssignFile(UserFile.File, "USER.SL2");
  if (!OpenRecordFile(UserFile)) {
    LogLine("no USER.SL2");
    return 3;
  }
  AssignFile(AliasFile.File, "ALIAS.SL2");
  if (!OpenRecordFile(AliasFile)) LogLine("no ALIAS.SL2");

  Random.seed(seed * 1000003u + static_cast<uint64_t>(node));
  std::mt19937_64& rng = Random;
  std::vector<Committed> mine;
  const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
  for (long op = 1; op <= maxOps; ++op) {
    if (!stop.empty() && access(stop.c_str(), F_OK) == 0) break;
    if (NowNs() > deadline) break;
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (pauseMs + 1)));
    ++Counts.Ops;
    if (rng() % 10 < 7) {
      std::string name = "~N" + std::to_string(node) + " Op " + std::to_string(op);
      std::string alias = rng() % 4 == 0 ? "" : "~n" + std::to_string(node) + "a" + std::to_string(op);
      Committed user;
      if (!AddUser(name, alias, node, op, user)) continue;
      mine.push_back(user);
      if (!alias.empty()) AddAliasOf(user);
    } else {
      ReadFiles(mine);
    }
  }
  CloseUserFiles();
  LogLine("end ops=" + std::to_string(Counts.Ops) + " users=" + std::to_string(Counts.Users) +
          " aliases=" + std::to_string(Counts.Aliases) + " reads=" + std::to_string(Counts.Reads) +
          " refused=" + std::to_string(Counts.Refused) + " skipped=" + std::to_string(Counts.Skipped) +
          " lost=" + std::to_string(Counts.Lost));
  std::fclose(Log);
  Terminate(0);
}
