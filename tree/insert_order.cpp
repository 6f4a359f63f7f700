// The links an order of inserts gives the board's tree (insert_order.h).
#include "tree/insert_order.h"

// The stack holds the right edge of the tree built so far, from the root
// (inserted first) to its deepest record. The next key in key order is
// greater than every key on it: the records on it inserted after this key
// become its less side (the topmost of them its LessLink), and it becomes
// the greater side of the deepest record inserted before it.
void LinksOfInsertOrder(const int32_t* sorted, int32_t count, RecordNumber* less, RecordNumber* greater,
                        int32_t* stack) {
  for (int32_t i = 0; i < count; ++i) less[i] = greater[i] = 0;
  int32_t depth = 0;
  for (int32_t p = 0; p < count; ++p) {
    int32_t key = sorted[p];
    int32_t below = -1;
    while (depth > 0 && stack[depth - 1] > key) below = stack[--depth];
    if (below >= 0) less[key] = below + 1;
    if (depth > 0) greater[stack[depth - 1]] = key + 1;
    stack[depth++] = key;
  }
}
