// The tree that the board's unbalanced insert builds, worked out in
// memory from the order of the inserts, without a walk: for the whole
// index built at once and written in one piece (app/new_index.cpp),
// exactly as one TreeInsert after another into an empty tree leaves the
// links on disk.
#pragma once
#include <cstdint>

#include "recfile/recfile.h"

// `count` distinct keys were inserted in turn into an empty tree, the
// i-th (from 0) stored at record i + 1; `sorted` lists them (by i) in
// ascending key order. Gives each one's LessLink and GreaterLink (record
// numbers, 0 for none) as the inserts leave them; the root is record 1.
// A key's parent is whichever of its neighbours in key order, among the
// keys inserted before it, was inserted last: the tree is the one whose
// in-order is the key order and in which every record was inserted after
// its parent (a treap keyed on the insert order), built here in one pass
// over `sorted` with a stack of `count` entries the caller lends.
void LinksOfInsertOrder(const int32_t* sorted, int32_t count, RecordNumber* less, RecordNumber* greater,
                        int32_t* stack);
