// Every slot of the model's getter and setter tables has its handler: none
// is left at what the defaults fill puts there.
#include <cstddef>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"

namespace {

// Filling a local table with the defaults gives a second pointer to compare with. A slot that
// still holds its default is not null, so the null check alone would pass it. EXPECT instead of
// ASSERT lets one run report each bad slot, with its index in the message.
TEST(ModelTables, EveryGetterSlotHasAHandler) {
  KvModelGetterTable defaults{};
  KvModelGetters_Fill_Defaults(&defaults);
  const KvModelGetterTable& table = KvModelGetters();
  for (size_t slot = 0; slot < KV_GETTER_SLOT_COUNT; ++slot) {
    EXPECT_NE(nullptr, table.getters[slot]) << slot;
    EXPECT_NE(defaults.getters[slot], table.getters[slot]) << "getter slot " << slot;
  }
}

// The three arrays have their own counts, so each needs its own loop; a shared bound would skip
// slots or read past the end.
TEST(ModelTables, EverySetterCheckAndTextSetterSlotHasAHandler) {
  KvModelSetterTable defaults{};
  KvModelSetters_Fill_Defaults(&defaults);
  const KvModelSetterTable& table = KvModelSetters();
  for (size_t slot = 0; slot < KV_SETTER_SLOT_COUNT; ++slot) {
    EXPECT_NE(nullptr, table.setters[slot]) << slot;
    EXPECT_NE(defaults.setters[slot], table.setters[slot]) << "setter slot " << slot;
  }
  for (size_t slot = 0; slot < KV_SETTABLE_CHECK_COUNT; ++slot) {
    EXPECT_NE(nullptr, table.settable_checks[slot]) << slot;
    EXPECT_NE(defaults.settable_checks[slot], table.settable_checks[slot]) << "check slot " << slot;
  }
  for (size_t slot = 0; slot < kKvSetStringCount; ++slot) {
    EXPECT_NE(nullptr, table.string_setters[slot]) << slot;
    EXPECT_NE(defaults.string_setters[slot], table.string_setters[slot]) << "text slot " << slot;
  }
  // These two handlers are single members outside the arrays, so no loop reaches them. They are
  // tested for null and not compared with the defaults.
  EXPECT_NE(nullptr, table.ext_feature_float);
  EXPECT_NE(nullptr, table.ext_feature_float_settable);
}

}  // namespace
