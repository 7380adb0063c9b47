// Reading a camera's handler table slot by slot: the address a slot holds,
// a row naming the handler a slot should hold, and the check that a table
// holds its rows' handlers and, in every other slot, what a reference table
// holds there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Layers/SAL/B/SAL_Handlers.h"

namespace slot_table_test {

// The slot's content as an address.
inline const void* SlotAt(const SAL_Handlers& h, uint32_t slot) {
  const void* address = nullptr;
  std::memcpy(&address, reinterpret_cast<const char*>(&h) + slot * sizeof(SAL_CommandFn),
              sizeof(address));
  return address;
}

// A slot and the handler it should hold.
struct SlotRow {
  const char* name;
  uint32_t slot;
  const void* handler;
};
#define SLOT_ROW(member, handler)                  \
  slot_table_test::SlotRow {                       \
    #member, SAL_SLOT_##member, reinterpret_cast<const void*>(&handler) \
  }

// `table` holds each row's handler in the row's slot and, in every slot no
// row names, what `reference` holds there; `label` names the table in the
// failures. A slot named by two rows fails too.
inline void ExpectRowsOverReference(const SAL_Handlers& table, const SAL_Handlers& reference,
                                    const std::vector<SlotRow>& rows, uint32_t label) {
  std::vector<bool> named(SAL_SLOT_COUNT, false);
  for (const SlotRow& row : rows) {
    EXPECT_FALSE(named[row.slot]) << row.name << " listed twice";
    named[row.slot] = true;
    EXPECT_EQ(SlotAt(table, row.slot), row.handler) << label << " " << row.name;
  }
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    if (named[slot]) continue;
    EXPECT_EQ(SlotAt(table, slot), SlotAt(reference, slot))
        << label << " " << SAL_HandlerSlotNames[slot];
  }
}

}  // namespace slot_table_test
