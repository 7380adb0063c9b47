/*
 * Keeps records in order through separately allocated nodes, so one record can sit in several
 * lists at once. Append and InsertBefore allocate a node; Remove and PopFront give it back through
 * Unlink, and Clear frees the whole chain itself. Between calls, head and tail are either both
 * null or both set, and count equals the number of nodes. Duplicates are not rejected.
 */
#include "API/kvGenTL/common/DAL_BufferList.h"

#include <cstdlib>

namespace {

// The node must belong to this list, or the ends and count go wrong. It is freed here, so callers
// read what they need from it first.
void Unlink(DAL_BufferList* list, DAL_BufferNode* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    list->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    list->tail = node->prev;
  }
  --list->count;
  free(node);
}

}  // namespace

bool DAL_BufferList_Append(DAL_BufferList* list, DAL_COMMON_Buffer* buffer) {
  auto* node = static_cast<DAL_BufferNode*>(malloc(sizeof(DAL_BufferNode)));
  if (node == nullptr) return false;
  node->buffer = buffer;
  node->next = nullptr;
  node->prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  ++list->count;
  return true;
}

bool DAL_BufferList_InsertBefore(DAL_BufferList* list, const DAL_COMMON_Buffer* before,
                                 DAL_COMMON_Buffer* buffer) {
  if (before == nullptr) return DAL_BufferList_Append(list, buffer);
  // The search comes before the allocation, so an unlisted record costs nothing.
  DAL_BufferNode* at = list->head;
  while (at != nullptr && at->buffer != before) at = at->next;
  if (at == nullptr) return false;
  auto* node = static_cast<DAL_BufferNode*>(malloc(sizeof(DAL_BufferNode)));
  if (node == nullptr) return false;
  node->buffer = buffer;
  node->next = at;
  node->prev = at->prev;
  // With A, C and B going before C, A's next becomes B. The tail never changes here, because the
  // new node always has a follower.
  if (at->prev != nullptr) {
    at->prev->next = node;
  } else {
    list->head = node;
  }
  // Must follow the reads of at->prev above, or the new node would be its own predecessor.
  at->prev = node;
  ++list->count;
  return true;
}

bool DAL_BufferList_Contains(const DAL_BufferList* list,
                             const DAL_COMMON_Buffer* buffer) {
  for (const DAL_BufferNode* n = list->head; n != nullptr; n = n->next) {
    if (n->buffer == buffer) return true;
  }
  return false;
}

bool DAL_BufferList_Remove(DAL_BufferList* list,
                           const DAL_COMMON_Buffer* buffer) {
  for (DAL_BufferNode* n = list->head; n != nullptr; n = n->next) {
    if (n->buffer == buffer) {
      Unlink(list, n);
      // Returning at once matters: n is already freed, and a second node with the same record
      // stays listed.
      return true;
    }
  }
  return false;
}

DAL_COMMON_Buffer* DAL_BufferList_PopFront(DAL_BufferList* list) {
  DAL_BufferNode* node = list->head;
  if (node == nullptr) return nullptr;
  // Saved first, because Unlink frees the node.
  DAL_COMMON_Buffer* buffer = node->buffer;
  Unlink(list, node);
  return buffer;
}

void DAL_BufferList_Clear(DAL_BufferList* list) {
  DAL_BufferNode* n = list->head;
  while (n != nullptr) {
    // The link is read before its node is freed.
    DAL_BufferNode* next = n->next;
    free(n);
    n = next;
  }
  // Returns the list to its empty state, ready for reuse; the records themselves are untouched.
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}
