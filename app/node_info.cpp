// Text fields of a hardware path entry.
#include "app/node_info.h"

#include <cstring>

void CopyNodeText(char* field, unsigned size, const char* text) {
  if (field == nullptr || size == 0) return;
  if (text == nullptr) {
    field[0] = '\0';
    return;
  }
  size_t length = strnlen(text, size - 1);
  memmove(field, text, length);
  field[length] = '\0';
}
