// Doubly linked list of buffer-record pointers with its element count.
// A zeroed list is a valid empty list. The list does not own the records.
// Callers serialise access (the device record's queue lock).
#pragma once

#include <cstdint>

struct DAL_COMMON_Buffer;

struct DAL_BufferNode {
  DAL_COMMON_Buffer* buffer;
  DAL_BufferNode* prev;
  DAL_BufferNode* next;
};

struct DAL_BufferList {
  DAL_BufferNode* head;
  DAL_BufferNode* tail;
  int32_t count;
};

// Appends at the tail; false when no node could be allocated.
[[nodiscard]] bool DAL_BufferList_Append(DAL_BufferList* list, DAL_COMMON_Buffer* buffer);
// Inserts in front of the first node holding `before`, or at the tail when
// before is null; false when before is not listed or no node could be
// allocated (the list is unchanged then).
[[nodiscard]] bool DAL_BufferList_InsertBefore(DAL_BufferList* list, const DAL_COMMON_Buffer* before,
                                 DAL_COMMON_Buffer* buffer);
[[nodiscard]] bool DAL_BufferList_Contains(const DAL_BufferList* list,
                             const DAL_COMMON_Buffer* buffer);
// Unlinks the first node holding the buffer; false when it is not listed.
[[nodiscard]] bool DAL_BufferList_Remove(DAL_BufferList* list,
                           const DAL_COMMON_Buffer* buffer);
// Unlinks the head; null for an empty list.
DAL_COMMON_Buffer* DAL_BufferList_PopFront(DAL_BufferList* list);
// Unlinks every node.
void DAL_BufferList_Clear(DAL_BufferList* list);
