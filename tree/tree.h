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
// TreeSearch without Parent, leaving the key buffer as it was: the name
// test, which only asks whether a user holds the name.
void TreeLocate(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& last,
                CompareResult& outcome);

// While the caller holds f's header lock across many walks, no node that
// keeps the board's protocol can change f: from BeginTreeCache to
// EndTreeCache each record of f's tree is read from the file once, at the
// point of a walk where the file's walk first meets it (so waits, the
// resynchronisation and the READ and TREE reports come where they come
// without the cache), and later visits, the TreeHeader included, are
// served from memory; TreeLocate and TreeInsert find where their walk
// leaves the records read through an ordered index of their keys, so a
// chain costs what a balanced tree costs. Writes go to the file exactly as
// without it. Kept per record: its links, its key, and for a record an
// insert wrote, the rest of it as written (so it can be written back whole
// as a parent). Memory the host cannot give is the run-time's memory stop
// (run-time error 203).
// keyAt: where the key lies in each record, a length byte and up to
// keyCapacity (at most 31) characters; the compares given to the walks
// must look at nothing else, reading a length above the capacity as the
// capacity. Only the tree operations may change f's tree meanwhile. The
// record-file header and the free records appended meanwhile, which the
// inserts' allocations read, are kept too (BeginHeaderCache).
// Nothing is cached unless f is open with its lock held; the cache ends
// by itself when it finds the lock given back, and when anything does not
// fit a sound tree (the walks then go over the file as without it).
//
// trust says what keeps other programs out. HeaderLock: the header lock
// of a multinode board, held across the walks. CheckEachWalk: nothing (a
// single-node board, whose one node takes no locks and may insert at any
// moment); then each walk first reads the TreeHeader from the file, and a
// walk that ends beside a key reads the record it ends at again: a header
// or that record found changed makes the cache forget what it read. The
// record-file header and every record an insert writes back are read from
// the file, as without the cache. Correct as long as the other program
// changes the tree only as the board's insert does (new records at empty
// links, the TreeHeader written last, no key changed in place).
enum class TreeCacheTrust : uint8_t { HeaderLock, CheckEachWalk };
void BeginTreeCache(RecordFile& f, uint32_t keyAt, uint8_t keyCapacity,
                    TreeCacheTrust trust = TreeCacheTrust::HeaderLock);
void EndTreeCache(RecordFile& f);
// True from BeginTreeCache until the cache has ended (the tests ask; no
// walk needs to).
bool TreeCacheActive(const RecordFile& f);
