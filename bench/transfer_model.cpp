// transfer_model: the host transfers a run of aliasidx over a board must
// make, counted from the board's files and the algorithms of the run, the
// record files and the tree index, without using any of the program's code.
//
// Usage: transfer_model DIR [--purge] [--writes FILE]
//   Reads DIR/USER.SL2, walks its name tree as the name test does, builds
//   the alias tree in memory as the inserts do, and prints key=value lines:
//   the run's summary figures, the reads and writes it makes on USER.SL2
//   and ALIAS.SL2 (each one pread or pwrite), the commits, and the deepest
//   walks; the same reads again for a run whose walks are served from
//   memory (cached_*: a multinode board, where the run holds both header
//   locks for the walk). --writes FILE: the run's writes and commits on
//   ALIAS.SL2 in their order, for bench/job_floor to replay (little-endian
//   u32 offset, u32 count; count 0 is a commit). Exit code 0, or 2 when
//   USER.SL2 cannot be read.
//
// Counted per operation (r = read, w = write, each one transfer):
//   create ALIAS.SL2   w header, w header area, then the first free record:
//                      r header, w block, commit, w header
//   open both files    r header of each; then, under the locks, r header
//                      and r tree header of ALIAS.SL2 (still the new file?)
//   batches            r one per batch of up to 255 records (none for 0)
//   name test          r tree header, r one per level; an equal name:
//                      r the user (the alias is rejected)
//   insert             r tree header twice (insert and its search), r one
//                      per level; an equal alias stops here (rejected)
//   allocation         r header, r prefix, w prefix, w header; when it
//                      empties the free list: r header, w block of 16,
//                      commit, w header
//   store and link     w record; unless the tree was empty: r parent,
//                      w parent; then w tree header
//   purge (-P)         w the user's record, per rejected alias
//
// Served from memory (cached_*), only the reads change, and the writes and
// commits stay as above, in the same order: the name tree's header once,
// each name-tree record the first time a walk meets it, and nothing for an
// equal name (the name test wants no record); on ALIAS.SL2 the tree header
// and the record-file header once each (at the first insert and the first
// allocation), the prefix of the free record the create left once, and
// nothing else: every record of the alias tree is one the run wrote.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/board_writer.h"

namespace {

constexpr int32_t kBatchRecords = 255;
constexpr int32_t kGrowthBlock = 16;
// Walks longer than this make one size query (a guard against cyclic links).
constexpr int64_t kVisitsBeforeSizeCheck = 1024;

struct Counts {
  int64_t UserReads = 0, UserWrites = 0, AliasReads = 0, AliasWrites = 0, Commits = 0, Extensions = 0;
  int64_t CachedUserReads = 0, CachedAliasReads = 0, NameRecordsRead = 0;
  int64_t LongWalks = 0;  // walks past kVisitsBeforeSizeCheck records
  int64_t DeepestNameWalk = 0, DeepestAliasWalk = 0;
};

// The alias tree as the inserts leave it, in memory.
struct AliasTree {
  std::vector<std::string> Keys{""};  // Keys[0] unused: record numbers start at 1
  std::vector<int32_t> Less{0}, Greater{0};
  int32_t Root = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: transfer_model DIR [--purge]\n");
    return 2;
  }
  std::string dir = argv[1];
  bool purge = false;
  std::FILE* writeLog = nullptr;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--purge") {
      purge = true;
    } else if (arg == "--writes" && i + 1 < argc) {
      writeLog = std::fopen(argv[++i], "wb");
      if (writeLog == nullptr) {
        std::fprintf(stderr, "transfer_model: cannot write %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: transfer_model DIR [--purge] [--writes FILE]\n");
      return 2;
    }
  }
  // One write (or, count 0, a commit) on ALIAS.SL2 for the replay.
  auto note = [&](int64_t offset, uint32_t count) {
    if (writeLog == nullptr) return;
    uint8_t b[8];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i));
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(count >> (8 * i));
    std::fwrite(b, 1, 8, writeLog);
  };
  auto place = [](int32_t record) { return int64_t(268) + int64_t(record - 1) * 256; };
  RecordFileImage users = ReadRecordFileImage(dir + "/USER.SL2");
  if (!users.Readable || users.RecordSize != UserRecordSize) {
    std::fprintf(stderr, "transfer_model: cannot read %s/USER.SL2 as 256-byte records\n", dir.c_str());
    return 2;
  }
  const int64_t recordCount = static_cast<int64_t>(users.Records.size());
  Counts c;

  // Creating ALIAS.SL2 with one free record.
  c.AliasWrites += 2;
  c.AliasReads += 1;
  c.AliasWrites += 2;
  c.Commits += 1;
  note(0, 12);
  note(12, 256);
  note(268, 256);
  note(0, 0);
  note(0, 12);
  int32_t freeRecords = 1, aliasRecords = 1;
  // Opening both files, then the check under the locks that ALIAS.SL2 is
  // still the empty file the create left.
  c.UserReads += 1;
  c.AliasReads += 1;
  c.AliasReads += 2;
  // The batches.
  c.UserReads += (recordCount + kBatchRecords - 1) / kBatchRecords;
  c.CachedUserReads = c.UserReads;
  c.CachedAliasReads = c.AliasReads;
  // Served from memory: what was read once, and each name-tree record met.
  bool nameHeaderRead = false, aliasHeaderRead = false, fileHeaderRead = false;
  std::vector<bool> nameRecordRead(static_cast<size_t>(recordCount) + 1, false);

  int64_t processed = recordCount, withAlias = 0, entered = 0, nameRejected = 0, aliasRejected = 0;
  AliasTree tree;
  for (const std::vector<uint8_t>& record : users.Records) {
    if (record[StatusAt] != 0) {
      --processed;
      continue;
    }
    if (record[AliasAt] == 0) continue;
    ++withAlias;
    const std::string alias = RecordAlias(record);

    // Name test: a walk of USER.SL2's name tree.
    c.UserReads += 1;
    if (!nameHeaderRead) ++c.CachedUserReads;
    nameHeaderRead = true;
    int64_t levels = 0;
    bool nameFound = false;
    for (int32_t at = users.Root; at != 0;) {
      if (at < 1 || at > recordCount) {
        std::fprintf(stderr, "transfer_model: name tree link %d leaves the file\n", at);
        return 2;
      }
      ++levels;
      if (!nameRecordRead[static_cast<size_t>(at)]) {
        nameRecordRead[static_cast<size_t>(at)] = true;
        ++c.CachedUserReads;
        ++c.NameRecordsRead;
      }
      const std::vector<uint8_t>& node = users.Records[static_cast<size_t>(at - 1)];
      int cmp = CompareText(alias, RecordName(node));
      if (cmp == 0) {
        nameFound = true;
        break;
      }
      at = cmp < 0 ? RecordLessLink(node) : RecordGreaterLink(node);
    }
    c.UserReads += levels;
    if (levels > kVisitsBeforeSizeCheck) ++c.LongWalks;
    if (levels > c.DeepestNameWalk) c.DeepestNameWalk = levels;
    if (nameFound) {
      c.UserReads += 1;
      ++nameRejected;
      if (purge) c.UserWrites += 1;
      continue;
    }

    // Insert: two tree header reads, then a walk of the alias tree.
    c.AliasReads += 2;
    if (!aliasHeaderRead) ++c.CachedAliasReads;
    aliasHeaderRead = true;
    levels = 0;
    int32_t last = 0;
    int cmp = 0;
    for (int32_t at = tree.Root; at != 0;) {
      ++levels;
      last = at;
      cmp = CompareText(alias, tree.Keys[static_cast<size_t>(at)]);
      if (cmp == 0) break;
      at = cmp < 0 ? tree.Less[static_cast<size_t>(at)] : tree.Greater[static_cast<size_t>(at)];
    }
    c.AliasReads += levels;
    if (levels > kVisitsBeforeSizeCheck) ++c.LongWalks;
    if (levels > c.DeepestAliasWalk) c.DeepestAliasWalk = levels;
    if (last != 0 && cmp == 0) {
      ++aliasRejected;
      if (purge) c.UserWrites += 1;
      continue;
    }

    // Allocation, then the record and its link. Records are handed out in
    // ascending order: 1, then each block of 16 appended behind the last.
    int32_t number = static_cast<int32_t>(tree.Keys.size());
    c.AliasReads += 2;
    c.AliasWrites += 2;
    if (!fileHeaderRead) c.CachedAliasReads += 2;  // the header, and record 1's prefix
    fileHeaderRead = true;
    note(place(number), 6);
    note(0, 12);
    if (--freeRecords == 0) {
      c.AliasReads += 1;
      c.AliasWrites += 2;
      c.Commits += 1;
      c.Extensions += 1;
      note(place(aliasRecords + 1), kGrowthBlock * 256);
      note(0, 0);
      note(0, 12);
      aliasRecords += kGrowthBlock;
      freeRecords = kGrowthBlock;
    }
    c.AliasWrites += 1;
    note(place(number), 256);
    tree.Keys.push_back(alias);
    tree.Less.push_back(0);
    tree.Greater.push_back(0);
    if (last != 0) {
      c.AliasReads += 1;
      c.AliasWrites += 1;
      note(place(last), 256);
      (cmp < 0 ? tree.Less : tree.Greater)[static_cast<size_t>(last)] = number;
    } else {
      tree.Root = number;
    }
    c.AliasWrites += 1;
    note(12, 12);
    ++entered;
  }

  int64_t reads = c.UserReads + c.AliasReads, writes = c.UserWrites + c.AliasWrites;
  std::printf("records=%lld\nusers_processed=%lld\naliases=%lld\nentered=%lld\n", static_cast<long long>(recordCount),
              static_cast<long long>(processed), static_cast<long long>(withAlias), static_cast<long long>(entered));
  std::printf("rejected_name=%lld\nrejected_alias=%lld\n", static_cast<long long>(nameRejected),
              static_cast<long long>(aliasRejected));
  std::printf("user_reads=%lld\nuser_writes=%lld\nalias_reads=%lld\nalias_writes=%lld\n",
              static_cast<long long>(c.UserReads), static_cast<long long>(c.UserWrites),
              static_cast<long long>(c.AliasReads), static_cast<long long>(c.AliasWrites));
  std::printf("reads=%lld\nwrites=%lld\ntransfers=%lld\ncommits=%lld\nextensions=%lld\n", static_cast<long long>(reads),
              static_cast<long long>(writes), static_cast<long long>(reads + writes),
              static_cast<long long>(c.Commits), static_cast<long long>(c.Extensions));
  std::printf("long_walks=%lld\ndeepest_name_walk=%lld\ndeepest_alias_walk=%lld\n", static_cast<long long>(c.LongWalks),
              static_cast<long long>(c.DeepestNameWalk), static_cast<long long>(c.DeepestAliasWalk));
  int64_t cachedReads = c.CachedUserReads + c.CachedAliasReads;
  std::printf("cached_user_reads=%lld\ncached_alias_reads=%lld\ncached_reads=%lld\ncached_transfers=%lld\n",
              static_cast<long long>(c.CachedUserReads), static_cast<long long>(c.CachedAliasReads),
              static_cast<long long>(cachedReads), static_cast<long long>(cachedReads + writes));
  std::printf("name_records_read=%lld\nalias_file_bytes=%lld\n", static_cast<long long>(c.NameRecordsRead),
              static_cast<long long>(place(aliasRecords + 1)));
  if (writeLog != nullptr) std::fclose(writeLog);
  return 0;
}
