// USER.SL2 read whole into memory under the run's locks: every record's
// Status, tree links and name, and the alias of every user who has one,
// in record order; the name tree followed from its Root before any alias
// is tested; the name test answered from memory.
#pragma once
#include <cstdint>

#include "recfile/recfile.h"
#include "tree/tree.h"

struct UserScan {
  int32_t Records = 0;     // read, from record 1
  int32_t NotUsers = 0;    // of them, records whose Status is not 0
  RecordNumber Root = 0;   // of the name tree
  // Per record n at n - 1: its Status, its name field (a length byte read
  // as at most 25, then the characters) at NameAt in Names, its links.
  uint8_t* Status = nullptr;
  uint32_t* NameAt = nullptr;
  uint8_t* Names = nullptr;
  RecordNumber* Links = nullptr;  // LessLink at 2(n-1), GreaterLink at 2(n-1)+1; null once not needed
  // Users (Status 0) with an alias, in record order: the record, and the
  // alias field at AliasAt in Aliases.
  int32_t Aliased = 0;
  RecordNumber* AliasUser = nullptr;
  uint32_t* AliasAt = nullptr;
  uint8_t* Aliases = nullptr;
  // The name tree is a search tree in the board's order (each record
  // reached once, names strictly ascending in key order): the name test is
  // then a lookup in NameSet (record numbers by a hash of the name, 0
  // empty; Mask + 1 slots). Otherwise the test walks the tree in memory.
  bool Ordered = false;
  RecordNumber* NameSet = nullptr;
  uint32_t Mask = 0;
  // Not strict: a link named a record beyond the ones read (on a
  // single-node board, a node's insert under way as the file was read);
  // the tree was not followed further and answers no name test.
  bool TreeUnsure = false;
};

// Reads `records` records of USER.SL2 (open; its header lock held by the
// caller on a multinode board) in the run's batches of up to 255 from
// its DataOffset into `batch` (room for 255 records), then follows its
// name tree from Root to every record it reaches. A batch read that
// fails ends the program with its READ report; a link (Root included)
// that names a record beyond the ones read, the READ report of the short
// read it would give (what a file cut short after its tree was built
// looks like); a negative link, one beyond 2 GiB, or a cycle, the TREE
// report: all before the run has tested an alias or changed a file. Not
// `strict`, a link beyond the records read sets TreeUnsure instead of the
// report. Memory the host cannot give is the run-time's memory stop (203).
// `progress`, when given, hears after each batch how many of the records
// are read.
void ScanUserFile(RecordFile& f, int32_t records, uint8_t* batch, UserScan& scan, bool strict = true,
                  void (*progress)(int32_t read, int32_t records) = nullptr);
void FreeUserScan(UserScan& scan);

// The name test: true when a walk of the name tree from Root for `name`
// (a name field: length byte, up to 25 characters) ends at an equal name,
// as the walk of FindUserByName over the file ends.
bool NameTreeHolds(const UserScan& scan, const uint8_t* name);

// The board's order of two fields (length byte, then up to 25 characters,
// a length above 25 read as 25), CompareName's and CompareAlias's.
CompareResult CompareFields(const uint8_t* a, const uint8_t* b);
// A hash of a field, the same for two fields that compare Equal.
uint32_t HashField(const uint8_t* field);
// The field's bytes in memory: its length byte (at most 25), then that
// many characters.
inline uint32_t FieldBytes(const uint8_t* field) { return 1u + (field[0] > 25 ? 25u : field[0]); }
