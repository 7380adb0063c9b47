// The 56-slot table, the fills and the bridge accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Layers/CHF/CHF_common.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/CHF/CHF_units_access.h"
#include "chf_fake_camera.h"
#include "platform/kv_log.h"

namespace {

using chf_test::FakeCamera;

// Slots are numbered from 1 to 56, and reserved ones have names too. Numbers on either side, 0 and
// 57, answer an empty string and not a null pointer.
TEST(ChfTable, SlotsAreInTheFixedOrder) {
  const std::pair<uint32_t, const char*> expected[] = {
      {1, "SetDeviceLinkThroughputLimitMode"},   {12, "GetDeviceLinkThroughput"},
      {13, "SetDeviceUnitSelector"},             {14, "reserved_14"},
      {31, "SetDeviceUnitRegister"},             {37, "GetDeviceUnitRegister_Inc"},
      {44, "SetTransportDataTarget"},            {50, "EventParameterUpdated"},
      {51, "EventParameterUpdatedSpecific"},     {52, "SetPrintCameraStatus"},
      {55, "Initialize"},                        {56, "DeviceInitToDefaults"},
  };
  for (const auto& [slot, name] : expected) EXPECT_STREQ(CHF_Handlers_SlotName(slot), name);
  EXPECT_STREQ(CHF_Handlers_SlotName(0), "");
  EXPECT_STREQ(CHF_Handlers_SlotName(57), "");
}

// The search answers the lowest empty common slot: 1 for a blank table, and 0, which is no slot
// number, once none is empty.
TEST(ChfTable, CommonFillLeavesNoCommonSlotEmpty) {
  CHF_Context ctx{};
  EXPECT_EQ(CHF_FirstEmptyCommonSlot(&ctx.handlers), 1u);
  CHF_Common_Fill_Handlers(&ctx);
  EXPECT_EQ(CHF_FirstEmptyCommonSlot(&ctx.handlers), 0u);

  // Slots that no common fill sets stay empty, so the bridge answers them
  // with "not implemented".
  for (uint32_t slot : {14u, 15u, 18u, 19u, 32u, 33u, 39u, 42u, 45u, 46u, 51u, 52u, 53u, 54u}) {
    EXPECT_FALSE(CHF_Handlers_IsSet(&ctx.handlers, slot)) << slot;
    // Being left empty is not enough: the slot must also be classed as not common, or the search
    // for empty common slots would report it.
    EXPECT_FALSE(CHF_Handlers_IsCommonSlot(slot)) << slot;
  }
  uint32_t set = 0;
  for (uint32_t slot = 1; slot <= CHF_HANDLER_COUNT; ++slot) {
    set += CHF_Handlers_IsSet(&ctx.handlers, slot) ? 1 : 0;
  }
  // The 56 slots less the 14 listed above. A slot newly filled or dropped by the common fill
  // changes this count.
  EXPECT_EQ(set, 42u);
}

TEST(ChfTable, UnitsAccessFillSetsOnlyItsSlots) {
  CHF_Context ctx{};
  CHF_UnitsAccess_Fill_Handlers(&ctx);
  for (uint32_t slot = 1; slot <= CHF_HANDLER_COUNT; ++slot) {
    // These 25 slots are compared in both directions, so the test fails for a missing unit handler
    // and also for a handler set outside the group.
    const bool units = slot == 13 || slot == 16 || slot == 17 || (slot >= 20 && slot <= 31) ||
                       (slot >= 34 && slot <= 38) || slot == 40 || slot == 41 || slot == 43 ||
                       slot == 44 || slot == 47;
    EXPECT_EQ(CHF_Handlers_IsSet(&ctx.handlers, slot), units) << CHF_Handlers_SlotName(slot);
  }
}

TEST(ChfTable, EmptyCommonSlotIsFound) {
  CHF_Context ctx{};
  CHF_Common_Fill_Handlers(&ctx);
  ctx.handlers.GetImageAbsoluteOffsetY = nullptr;
  // Only slot 49 was cleared, so the search must pass all the common slots before it. A null table
  // answers 0 just as a full one does, so 0 alone does not prove that there is a table.
  EXPECT_EQ(CHF_FirstEmptyCommonSlot(&ctx.handlers), 49u);
  EXPECT_EQ(CHF_FirstEmptyCommonSlot(nullptr), 0u);
}

// ---- bridge accessors ----

TEST(ChfBridge, PassesFourBytesThroughTheBridge) {
  // Constructing the camera also installs the bridge access, without which the calls below would
  // not reach its fake functions.
  FakeCamera cam;
  cam.def().Width.value = 640;
  uint32_t width = 0;
  ASSERT_EQ(CHF2FGenTL_GetParamInt(&cam.chf, CHF_FID_Width, &width), GC_ERR_SUCCESS);
  EXPECT_EQ(width, 640u);
  ASSERT_EQ(CHF2FGenTL_SetParamFloat(&cam.chf, CHF_FID_DeviceClockFrequency, 48e6f),
            GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam.def().DeviceClockFrequency.value, 48e6f);
  ASSERT_EQ(CHF2FGenTL_SetParamInt(&cam.chf, 0x200300, 7), GC_ERR_SUCCESS);
  // Each accessor makes exactly one bridge call: the width read, the clock write and the integer
  // write. Index 2 is therefore the last write, to an address the fake only records.
  ASSERT_EQ(cam.bridge_calls.size(), 3u);
  EXPECT_TRUE(cam.bridge_calls[2].write);
  EXPECT_EQ(cam.bridge_calls[2].address, 0x200300u);
  EXPECT_EQ(cam.bridge_calls[2].bits, 7u);
}

TEST(ChfBridge, FailuresArePassedOnAndLogged) {
  FakeCamera cam;
  cam.bridge_result = GC_ERR_INVALID_ADDRESS;
  const uint8_t saved = TraceLevel;
  // TraceLevel is global, so it is saved and put back before the checks. The whole captured text
  // is compared, so one additional line of output would fail the test.
  TraceLevel = KV_DL_FATAL;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CHF2FGenTL_SetParamInt(&cam.chf, 0x123, 1), GC_ERR_INVALID_ADDRESS);
  const std::string log = ::testing::internal::GetCapturedStderr();
  TraceLevel = saved;
  EXPECT_EQ(log,
            "kvAPI: kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/CHF/CHF_common "
            "CHF2FGenTL_SetParamInt/Line:0\n");
}

TEST(ChfBridge, MissingContextOrOutputIsRefused) {
  uint32_t v = 0;
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_FATAL;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CHF2FGenTL_GetParamInt(nullptr, 1, &v), GC_ERR_INVALID_PARAMETER);
  const std::string log = ::testing::internal::GetCapturedStderr();
  TraceLevel = saved;
  EXPECT_EQ(log,
            "kvAPI: kvFGenTL Fatal error: ctx is zero in:../Layers/CHF/CHF_common "
            "CHF2FGenTL_GetParamInt/Line:0\n");

  // Here the context is properly linked, so the null output is the only reason left for the
  // refusal.
  FakeCamera cam;
  EXPECT_EQ(CHF2FGenTL_GetParamInt(&cam.chf, 1, nullptr), GC_ERR_INVALID_PARAMETER);
  CHF_Context unlinked{};
  EXPECT_EQ(CHF2FGenTL_SetParamFloat(&unlinked, 1, 1.0f), GC_ERR_INVALID_PARAMETER);
}

TEST(ChfBridge, WithoutCalAccessTheStandInAnswersNotImplemented) {
  // A FakeCamera must not be created in this test, because its constructor would install the
  // access again.
  CHF_SetCalAccess(nullptr);
  CHF_Context ctx{};
  // The address of this int only makes cal_ctx non-null. The answer then comes from the absent
  // access table and not from a missing link, which would give GC_ERR_INVALID_PARAMETER as in the
  // test above.
  int dummy_cal = 0;
  ctx.cal_ctx = reinterpret_cast<CAL_Context*>(&dummy_cal);
  uint32_t v = 0;
  EXPECT_EQ(CHF2FGenTL_GetParamInt(&ctx, CHF_FID_Width, &v), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(CHF_SensorContextOf(&ctx), nullptr);
  EXPECT_EQ(CHF_DeviceContextOf(&ctx), nullptr);
  // Handlers that need the sensor layer refuse.
  uint64_t max = 0;
  EXPECT_EQ(CHF_GetDeviceLinkThroughputLimit_Max(&ctx, &max), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
