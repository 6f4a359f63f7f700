// Binary search tree threaded through the records of a record file.
// TreeHeader, 12 bytes at file offset 12 (start of the header area):
//   12 Root (32-bit signed, 0 = empty)  16 Spare (kept as read)
//   20 NodeCount (32-bit)
// Links in every record in the tree: LessLink at byte 1, GreaterLink at
// byte 5 (32-bit signed record numbers, 0 = none). Unbalanced, no delete.
#pragma once
#include <cstdint>
#include "recfile/recfile.h"

constexpr int32_t kTreeHeaderOffset = 12;
constexpr uint16_t kTreeHeaderSize = 12;
constexpr uint32_t kTreeRoot = 0;
constexpr uint32_t kTreeSpare = 4;
constexpr uint32_t kTreeNodeCount = 8;
constexpr uint32_t kLessLink = 1;
constexpr uint32_t kGreaterLink = 5;

struct TreeHeader {
  RecordNumber Root = 0;
  uint8_t Spare[4] = {};
  uint32_t NodeCount = 0;
};

enum CompareResult : uint8_t { Less = 0, Equal = 1, Greater = 2 };

// Key record first, node record second; must give only 0, 1 or 2.
using TreeCompare = CompareResult (*)(const uint8_t* key, const uint8_t* node);

// The 12 bytes at offset 12 through the retried transfers; no lock taken.
void ReadTreeHeader(RecordFile& f, TreeHeader& h);
void WriteTreeHeader(RecordFile& f, const TreeHeader& h);
// Walks from Root to the record equal to the key, or to the record under
// which the key belongs. Gives Last (the match, or the last record
// compared; 0 for an empty tree), Parent (the match's parent; without a
// match, Last) and Outcome (Equal, or the side of Last the key belongs
// on; Less for an empty tree). On a match the stored record (RecordSize
// bytes) is copied over the key buffer. Takes no lock: a caller that needs
// a tree that cannot change holds f's lock. Links that form a cycle,
// leave the 2 GiB a record offset reaches or are negative end the program
// with the TREE report (exit 2); a link past the end of the file gives the
// READ report (exit 2).
void TreeSearch(RecordFile& f, uint8_t* key, TreeCompare compare, RecordNumber& last,
                RecordNumber& parent, CompareResult& outcome);
// Stores the record at Number (or at a newly allocated record when Number
// is 0) and hangs it under the last record compared, under f's nested
// lock, taken and given back here. Write order: the new record whole, then
// the parent's link, then the TreeHeader with NodeCount raised, so no link
// ever names an unwritten record. Gives Inserted, the record's number; 0
// when an equal key is in the tree (nothing written; the stored record is
// left in the buffer) or the lock was refused (its LOCK line printed).
void TreeInsert(RecordFile& f, uint8_t* record, TreeCompare compare, RecordNumber number,
                RecordNumber& inserted);
// A link may name record n of f only when n is 1 or more and the record
// ends within the 2 GiB a 32-bit offset reaches.
bool LinkCanNameRecord(const RecordFile& f, RecordNumber n);
// The reports of a tree that cannot be followed, each ending the program
// with exit code 2: links that form a cycle or leave what a record offset
// reaches (TREE), and a link to record n, which the file does not hold
// whole (the READ report of the short read a walk would meet there).
[[noreturn]] void ReportDamagedTree(const RecordFile& f);
[[noreturn]] void ReportRecordNotWhole(const RecordFile& f, RecordNumber n);
// TreeSearch without Parent, leaving the key buffer as it was: the name
// test, which only asks whether a user holds the name.
void TreeLocate(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& last,
                CompareResult& outcome);
