// The generated handler table: struct, slot enumeration, slot names and row
// descriptors agree with each other and with the fixed slot numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Layers/SAL/B/SAL_Handlers.h"

namespace {

// Slot names rebuilt from the row descriptors, independently of the
// generated name list.
std::vector<std::string> NamesFromDescriptors() {
  struct Op {
    uint16_t bit;
    const char* prefix;
    const char* suffix;
  };
  // Entry order is slot order within a row. Width starts at 162 and yields SetWidth at 162,
  // IsWidth_Settable at 163 and so on up to GetWidth_Inc at 168. Commands and internal rows have
  // neither prefix nor suffix, so their slot name is the row name itself.
  const Op ops[] = {
      {SAL_OP_SET, "Set", ""},         {SAL_OP_IS_SETTABLE, "Is", "_Settable"},
      {SAL_OP_GET_CAPAB, "Get", "_Capab"}, {SAL_OP_GET, "Get", ""},
      {SAL_OP_GET_MIN, "Get", "_Min"}, {SAL_OP_GET_MAX, "Get", "_Max"},
      {SAL_OP_GET_INC, "Get", "_Inc"}, {SAL_OP_COMMAND, "", ""},
      {SAL_OP_INTERNAL, "", ""},
  };
  std::vector<std::string> names;
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    // The names gathered so far equal the slots used so far, so each row must start where the
    // previous one ended, without gap or overlap. EXPECT is needed here because ASSERT works only
    // in functions returning void.
    EXPECT_EQ(row.first_slot, names.size()) << row.name;
    for (const Op& op : ops) {
      if (row.operations & op.bit) {
        names.push_back(std::string(op.prefix) + row.name + op.suffix);
      }
    }
  }
  return names;
}

// Collects the slot that operation op occupies in each row that has it and satisfies pick. The
// slot is the row's first slot plus the number of operation bits set below op, so op must be a
// single bit. PayloadSize starts at 608 and has get, min and max below its increment, which gives
// 611.
std::set<uint32_t> SlotsWhere(uint16_t op, bool (*pick)(const SAL_FeatureDescriptor&)) {
  std::set<uint32_t> slots;
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    // Rows lacking the operation must be skipped, since the count below would otherwise land on a
    // slot belonging to something else.
    if (!(row.operations & op) || !pick(row)) continue;
    uint32_t slot = row.first_slot;
    for (uint16_t bit = 1; bit < op; bit = static_cast<uint16_t>(bit << 1)) {
      if (row.operations & bit) ++slot;
    }
    slots.insert(slot);
  }
  return slots;
}

}  // namespace

// One entry per member of the generated struct, in declaration order.
struct SlotRecord {
  const char* member;
  size_t offset;
  uint32_t enumerator;
  uint32_t table_slot;
};

// The macro expands once per slot, so a member's spelling, offset, enumerator and listed number
// all come from the same entry and can be compared by index.
const SlotRecord kSlotRecords[] = {
#define SLOT_RECORD(member, type, slot) \
  {#member, offsetof(SAL_Handlers, member), SAL_SLOT_##member, slot},
    SAL_HANDLER_SLOTS(SLOT_RECORD)
#undef SLOT_RECORD
};

TEST(SalHandlerTable, AllSlotsAgreeAcrossStructEnumAndNames) {
  const std::vector<std::string> rebuilt = NamesFromDescriptors();
  // Both sizes are asserted first because the loop indexes these two arrays up to 695.
  ASSERT_EQ(rebuilt.size(), 696u);
  ASSERT_EQ(sizeof(kSlotRecords) / sizeof(kSlotRecords[0]), 696u);
  for (uint32_t i = 0; i < 696; ++i) {
    const SlotRecord& r = kSlotRecords[i];
    // Slot i must lie exactly i pointers into the struct, which rules out padding and lets a slot
    // number stand for a position. With 8-byte pointers, SetWidth at slot 162 sits at byte 1296.
    EXPECT_EQ(r.offset, i * sizeof(void (*)())) << r.member;
    EXPECT_EQ(r.enumerator, i) << r.member;
    EXPECT_EQ(r.table_slot, i) << r.member;
    EXPECT_STREQ(SAL_HandlerSlotNames[i], r.member);
    EXPECT_EQ(rebuilt[i], r.member);
  }
  EXPECT_EQ(std::set<std::string>(rebuilt.begin(), rebuilt.end()).size(), 696u);
}

TEST(SalHandlerTable, SlotNumbersOfTheFixedOrder) {
  struct Case {
    const char* name;
    uint32_t slot;
  };
  // These literals tie names to absolute numbers. The comparisons in the previous test could all
  // still agree if a slot were inserted and another removed, but every slot between the two would
  // have shifted.
  const Case cases[] = {
      {"GetDeviceModelName", 0},  {"SetDeviceUserID", 3},       {"GetDeviceUserID", 4},
      {"DeviceReset", 9},         {"GetTimeStamp_Inc", 14},     {"SetWidth", 162},
      {"IsWidth_Settable", 163},  {"GetWidth_Capab", 164},      {"GetWidth", 165},
      {"GetWidth_Min", 166},      {"GetWidth_Max", 167},        {"GetWidth_Inc", 168},
      {"GetHeightTotal", 386},    {"GetWidthTotal", 387},       {"SetRecentFrame", 514},
      {"GetPayloadSize", 608},    {"SetAcquisitionFrameRateLimitBandwidthBased", 621},
      {"I2CTransfer", 675},       {"IncrementDeviceModeID", 676}, {"FillSalHandlers", 685},
      {"CalculateBandwidthFromLinePeriod", 695},
  };
  for (const Case& c : cases) {
    ASSERT_LT(c.slot, 696u);
    EXPECT_STREQ(SAL_GetHandlerSlotName(c.slot), c.name) << c.slot;
  }
  // 696 is one past the last slot, and the lookup answers null for it.
  EXPECT_EQ(SAL_GetHandlerSlotName(696), nullptr);
}

TEST(SalHandlerTable, RowCounts) {
  int features = 0, commands = 0, internal = 0, default_available = 0;
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    // Any kind other than command or internal counts as a feature, so a newly added kind would
    // raise that total.
    if (row.kind == SAL_KIND_COMMAND) ++commands;
    else if (row.kind == SAL_KIND_INTERNAL) ++internal;
    else ++features;
    if (row.flags & SAL_FLAG_DEFAULT_AVAILABLE) {
      ++default_available;
      // Rows flagged as available by default may only start at slot 621 or later, and internal
      // rows may not carry the flag.
      EXPECT_GE(row.first_slot, 621) << row.name;
      EXPECT_NE(row.kind, SAL_KIND_INTERNAL) << row.name;
    }
    // A row without operations would own no slot and share its first slot number with the row
    // after it.
    EXPECT_EQ(row.operations != 0, true);
  }
  EXPECT_EQ(features, 161);
  EXPECT_EQ(commands, 11);
  EXPECT_EQ(internal, 21);
  EXPECT_EQ(default_available, 22 + 5);
  // 620 and 621 straddle a row boundary: ImageArea ends at the first and the next row begins at
  // the second.
  EXPECT_STREQ(SAL_FindSlotOwner(621)->name, "AcquisitionFrameRateLimitBandwidthBased");
  EXPECT_STREQ(SAL_FindSlotOwner(620)->name, "ImageArea");
}

TEST(SalHandlerTable, CommandSlots) {
  // Eleven slots, matching the eleven command rows counted in RowCounts.
  const std::set<uint32_t> expected = {9, 392, 393, 412, 449, 575, 650, 651, 652, 653, 654};
  EXPECT_EQ(SlotsWhere(SAL_OP_COMMAND, [](const SAL_FeatureDescriptor&) { return true; }),
            expected);
}

TEST(SalHandlerTable, CapabilitySlotsOfPublicFloatFeatures) {
  // The feature bridge leaves exactly these capability slots unaddressed.
  const std::set<uint32_t> expected = {30,  95,  115, 121, 327, 331, 337, 347,
                                       367, 373, 400, 423, 496, 502, 586};
  EXPECT_EQ(SlotsWhere(SAL_OP_GET_CAPAB,
                       [](const SAL_FeatureDescriptor& r) {
                         // The bound keeps rows starting at 621 or above out of the comparison,
                         // whatever their value type.
                         return r.type == SAL_VALUE_F32 && r.first_slot < 621;
                       }),
            expected);
}

TEST(SalHandlerTable, IncrementSlotsThatWriteNothing) {
  // Width's increment slot, 168, is absent because its row does not carry the flag, while 611
  // belongs to PayloadSize.
  const std::set<uint32_t> expected = {14,  64,  88,  105, 112, 128, 135, 153,
                                       186, 193, 200, 207, 266, 433, 444, 467,
                                       474, 481, 488, 559, 566, 600, 607, 611};
  EXPECT_EQ(SlotsWhere(SAL_OP_GET_INC,
                       [](const SAL_FeatureDescriptor& r) {
                         return (r.flags & SAL_FLAG_INC_NOT_WRITTEN) != 0;
                       }),
            expected);
}

TEST(SalHandlerTable, SlotTypesFollowValueTypes) {
  // These checks run at compile time, so a slot with the wrong signature breaks the build rather
  // than a test run. decltype reads the member's declared type without needing an object.
  static_assert(std::is_same_v<decltype(SAL_Handlers::SetDeviceUserID), SAL_SetTextFn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::GetDeviceModelName), SAL_GetTextFn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::GetTimeStamp_Max), SAL_GetU64Fn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::SetExposureTime), SAL_SetF32Fn>);
  static_assert(
      std::is_same_v<decltype(SAL_Handlers::IsExposureTime_Settable), SAL_IsSettableF32Fn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::GetExposureTime_Min), SAL_GetF32Fn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::GetProbeValue), SAL_GetF32Fn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::GetLinesPerFrame), SAL_GetU32Fn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::SetPixelFormat), SAL_SetU32Fn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::GetWidth_Capab), SAL_GetCapabFn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::AcquisitionStart), SAL_CommandFn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::FillSalHandlers), SAL_FillFn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::GetSensorRegister), SAL_U32PU32Fn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::SetSensorRegister), SAL_U32U32Fn>);
  static_assert(std::is_same_v<decltype(SAL_Handlers::CalculateLinePeriodFromBandwidth),
                               SAL_LinePeriodFromBandwidthFn>);
  SUCCEED();
}

namespace {
// The stubs only supply non-null addresses, and the test never calls them. They are assigned
// without a cast, so their signatures must fit the slots.
int32_t SetWidthStub(SAL_Context*, uint32_t) { return 0; }
void FillStub(SAL_Context*) {}
}  // namespace

TEST(SalHandlerTable, SlotPresenceByNumber) {
  SAL_Handlers handlers;
  // A local struct starts with indeterminate contents, so it is zeroed before every slot is
  // expected to read as unset.
  std::memset(&handlers, 0, sizeof(handlers));
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    ASSERT_FALSE(SAL_IsHandlerSlotSet(&handlers, slot)) << slot;
  }
  handlers.SetWidth = SetWidthStub;
  handlers.FillSalHandlers = FillStub;
  std::vector<uint32_t> set_slots;
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    if (SAL_IsHandlerSlotSet(&handlers, slot)) set_slots.push_back(slot);
  }
  // The slots were filled by member name but are found by number, which shows that both ways of
  // addressing reach the same pointer.
  EXPECT_EQ(set_slots, (std::vector<uint32_t>{162, 685}));
  // A slot past the end and a null table both count as not set.
  EXPECT_FALSE(SAL_IsHandlerSlotSet(&handlers, 696));
  EXPECT_FALSE(SAL_IsHandlerSlotSet(nullptr, 162));
}

TEST(SalHandlerTable, LookupsBySlotAndName) {
  // 166 is GetWidth_Min, in the middle of the row starting at 162, so the lookup must match a
  // row's whole range and not just its first slot.
  EXPECT_STREQ(SAL_FindSlotOwner(166)->name, "Width");
  EXPECT_STREQ(SAL_FindSlotOwner(0)->name, "DeviceModelName");
  EXPECT_STREQ(SAL_FindSlotOwner(675)->name, "I2CTransfer");
  EXPECT_STREQ(SAL_FindSlotOwner(695)->name, "CalculateBandwidthFromLinePeriod");
  EXPECT_EQ(SAL_FindSlotOwner(696), nullptr);

  const SAL_FeatureDescriptor* payload = SAL_FindFeature("PayloadSize");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->first_slot, 608);
  // Exact equality also rules out a setter or capability slot, so this row spans 608 to 611.
  EXPECT_EQ(payload->operations, SAL_OP_GET | SAL_OP_GET_MIN | SAL_OP_GET_MAX | SAL_OP_GET_INC);
  // An unknown name and a null name both give null.
  EXPECT_EQ(SAL_FindFeature("NoSuchFeature"), nullptr);
  EXPECT_EQ(SAL_FindFeature(nullptr), nullptr);
}
