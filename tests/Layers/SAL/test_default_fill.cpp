// The default fill: every slot holds a handler, the context holds exactly
// the default settings, and the answers of a freshly built table.
#include <gtest/gtest.h>

#include <cstring>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "sal_defaults_test_support.h"

namespace {

// Classifies a whole row by its first slot alone. This holds only while public slots come first in
// the table and no feature's slots straddle SAL_TABLE_PUBLIC_SLOT_END.
bool IsPublic(const SAL_FeatureDescriptor& row) { return row.first_slot < SAL_TABLE_PUBLIC_SLOT_END; }

// Compares for equality, so it expects a single operation bit. A mask with two getter bits set
// would answer false, which is why the callers walk the bits one at a time.
bool IsGetOp(uint16_t op) {
  return op == SAL_OP_GET || op == SAL_OP_GET_MIN || op == SAL_OP_GET_MAX ||
         op == SAL_OP_GET_INC;
}

TEST(DefaultFill, NoSlotStaysEmpty) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    EXPECT_TRUE(SAL_IsHandlerSlotSet(&ctx->handlers, slot)) << SAL_GetHandlerSlotName(slot);
  }
  // The camera-register functions are not part of the table.
  EXPECT_EQ(ctx->WriteReg, nullptr);
  EXPECT_EQ(ctx->ReadReg, nullptr);
}

TEST(DefaultFill, HandWrittenDefaultsTakeTheirSlots) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());
  const SAL_Handlers& h = ctx->handlers;
  // Compares addresses because a generated handler left in one of these slots would still pass the
  // slot-is-set check above.
  EXPECT_EQ(h.I2CTransfer, &SAL_Default_Handler_I2CTransfer);
  EXPECT_EQ(h.IncrementDeviceModeID, &SAL_Default_Handler_IncrementDeviceModeID);
  EXPECT_EQ(h.UpdateSensorMode, &SAL_Default_Handler_UpdateSensorMode);
  EXPECT_EQ(h.UpdateFPGABinMode, &SAL_Default_Handler_UpdateFPGABinMode);
  EXPECT_EQ(h.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers);
  EXPECT_EQ(h.GetHeightTotal, &SAL_Default_Handler_GetHeightTotal);
  EXPECT_EQ(h.GetWidthTotal, &SAL_Default_Handler_GetWidthTotal);
  EXPECT_EQ(h.SetRecentFrame, &SAL_Default_Handler_SetRecentFrame);
  EXPECT_EQ(h.GetRecentFrame, &SAL_Default_Handler_GetRecentFrame);
  EXPECT_EQ(h.EnableSensor, &SAL_Default_Handler_EnableSensor);
  EXPECT_EQ(h.DisableSensor, &SAL_Default_Handler_DisableSensor);
  // The rest of RecentFrame stays generated.
  EXPECT_EQ(h.IsRecentFrame_Settable, &SAL_DefH_IsRecentFrame_Settable);
  EXPECT_EQ(h.GetWidth_Min, &SAL_DefH_GetWidth_Min);
  EXPECT_EQ(h.CalculateBandwidthFromLinePeriod, &SAL_DefH_CalculateBandwidthFromLinePeriod);
}

// The definition after the fill: the 27 internal flags and the four
// binning and decimation values, nothing else.
TEST(DefaultFill, WritesOnlyTheDefaultSettings) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());

  SAL_CameraDefinition expected;
  // Zeroes the padding bytes as well, because the final memcmp compares the raw bytes of the whole
  // definition.
  std::memset(&expected, 0, sizeof(expected));
  for (const char* name :
       {"AcquisitionFrameRateLimitBandwidthBased", "FOT", "PreciseFOT", "PreciseLinePeriod",
        "LinesPerFrame", "CamCalcHighFpsCorrectionBoundary", "CamCalcHighFpsCorrectionRatio",
        "CalculatedLinePeriod", "CalculatedReadOutTime", "CalculatedFrameTime",
        "MaxTheoreticalFrameRate", "ImageSizeBytes", "TransportValuesPerPixel",
        "HeaderBlackLevelOffset", "TemperatureImageSensorDieRaw", "TemperatureImageSensorDie",
        "OutputMode", "TestImage", "UserHeaderAddr", "UserHeaderDat", "UserNVMemAddr",
        "UserNVMemDat"}) {
    const SAL_FeatureDescriptor* row = SAL_FindFeature(name);
    // Stops the test on an unknown name, since the pointer subtraction below needs a row that lies
    // inside the table.
    ASSERT_NE(row, nullptr) << name;
    // The row's index in SAL_FeatureDescriptors also indexes SAL_DefinitionBlockOffsets, so the
    // two arrays must keep the same order: the row at index 5 takes its byte offset from entry 5.
    // The cast is used only to reach the available member, whatever the real type of the block.
    auto* block = reinterpret_cast<SAL_FeatureRangeU32*>(
        reinterpret_cast<unsigned char*>(&expected) +
        SAL_DefinitionBlockOffsets[row - SAL_FeatureDescriptors]);
    block->available = 1;
  }
  // These five flags are set through their members and complete the 22 looked up by name, 27 in
  // all.
  expected.Initialize.available = 1;
  expected.DeviceInitToDefaults.available = 1;
  expected.EnableSensor.available = 1;
  expected.DisableSensor.available = 1;
  expected.ResetSensor.available = 1;
  // Only the value is expected here; available stays 0, so the getters for these four still refuse
  // after a fill.
  expected.BinningHorizontal.value = 1;
  expected.BinningVertical.value = 1;
  expected.DecimationHorizontal.value = 1;
  expected.DecimationVertical.value = 1;
  EXPECT_EQ(std::memcmp(&expected, &ctx->definition, sizeof(expected)), 0);
}

TEST(DefaultFill, LeavesLinksAndWorkingStateAlone) {
  auto ctx = sal_test::MakeZeroContext();
  // A made-up address that is only compared, so the fill must neither follow it nor replace it.
  auto* dal = reinterpret_cast<DAL_Context*>(0x1000);
  ctx->DAL_context = dal;
  // The context starts out zeroed, so these values are nonzero to make a fill that clears them
  // show up.
  ctx->device_mode_id = 41;
  ctx->acquisition_running = 1;
  ctx->sensor_mode_index = 3;
  SAL_Default_Fill_Handlers(ctx.get());
  EXPECT_EQ(ctx->DAL_context, dal);
  EXPECT_EQ(ctx->device_mode_id, 41u);
  EXPECT_EQ(ctx->acquisition_running, 1);
  EXPECT_EQ(ctx->sensor_mode_index, 3u);
}

TEST(DefaultFill, FillingTwiceEqualsFillingOnce) {
  auto once = sal_test::MakeZeroContext();
  auto twice = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(once.get());
  SAL_Default_Fill_Handlers(twice.get());
  SAL_Default_Fill_Handlers(twice.get());
  // Covers the whole context, handlers and definition alike, so a second fill must not toggle or
  // accumulate anything.
  EXPECT_EQ(std::memcmp(once.get(), twice.get(), sizeof(SAL_Context)), 0);
}

TEST(DefaultFill, NullContextIsIgnored) {
  sal_test::LogCapture log(KV_DL_FATAL);
  SAL_Default_Fill_Handlers(nullptr);
  SAL_DefH_Fill_Handlers(nullptr);
  SAL_DefH_Fill_Internal_Handlers(nullptr);
  // Only the message of SAL_Default_Fill_Handlers is looked for; the other two calls just have to
  // return. The text is matched literally, including the function name and the line number 0.
  EXPECT_NE(log.Take().find("ctx is zero in:../Layers/SAL/B/SAL_Default_Handlers "
                            "SAL_Default_Fill_Handlers/Line:0"),
            std::string::npos);
}

// A freshly built table: public features are absent, the internal ones
// present with every word 0.
TEST(DefaultFill, FreshTableAnswersEveryGetterAndCheck) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());
  sal_test::LogCapture quiet(KV_DL_DISABLED);
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    // Skipping this kind does not skip every non-public row: the else branches below handle the
    // rows of other kinds past the public slots.
    if (row.kind == SAL_KIND_COMMAND || row.kind == SAL_KIND_INTERNAL) continue;
    SCOPED_TRACE(row.name);
    // Walks the operation bits 1, 2, 4 and so on, up to SAL_OP_GET_INC, which must therefore be
    // the highest getter bit. It must not be the top bit of uint16_t either, or the shift would
    // wrap op to 0 and the loop would not end.
    for (uint16_t op = 1; op <= SAL_OP_GET_INC; op = static_cast<uint16_t>(op << 1)) {
      if (!(row.operations & op) || !IsGetOp(op)) continue;
      const auto r = sal_test::CallGetter(*ctx, row, sal_test::SlotOf(row, op));
      if (std::strcmp(row.name, "RecentFrame") == 0) {
        EXPECT_EQ(r.code, GC_ERR_SUCCESS);
        EXPECT_EQ(r.value, 1.0);
      } else if (IsPublic(row)) {
        EXPECT_EQ(r.code, GC_ERR_NOT_AVAILABLE) << "op " << op;
        // A refusing getter must also leave the caller's output variable as it was.
        EXPECT_TRUE(r.output_untouched) << "op " << op;
      } else {
        EXPECT_EQ(r.code, GC_ERR_SUCCESS) << "op " << op;
        EXPECT_EQ(r.value, 0.0) << "op " << op;
      }
    }
    if (row.operations & SAL_OP_IS_SETTABLE) {
      if (IsPublic(row)) {
        EXPECT_EQ(sal_test::CallSettable(*ctx, row, 0), KVGC_ERR_PARAM_NOT_SETTABLE);
      } else {
        EXPECT_EQ(sal_test::CallSettable(*ctx, row, 0), GC_ERR_SUCCESS);
        // With all range words 0 the only accepted value is 0, so 1 passes the availability check
        // and then fails as out of range.
        EXPECT_EQ(sal_test::CallSettable(*ctx, row, 1), GC_ERR_INVALID_VALUE);
      }
    }
  }
  // The binning and decimation values show once a definition makes the
  // features available.
  ctx->definition.BinningHorizontal.available = 1;
  // Starts at 0 so that the 1 expected below can only come from the handler.
  uint32_t out = 0;
  EXPECT_EQ(ctx->handlers.GetBinningHorizontal(ctx.get(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 1u);
}

// With a record that is all zero, every definition getter answers "not
// available" and every settable check refuses.
TEST(DefaultFill, ZeroRecordRefusesEveryGetterAndCheck) {
  auto ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());
  // Wiped after the fill, so the handlers stay in place while even the internal features lose
  // their available flag.
  std::memset(&ctx->definition, 0, sizeof(ctx->definition));
  sal_test::LogCapture quiet(KV_DL_DISABLED);
  size_t getters = 0, checks = 0;
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    if (row.kind == SAL_KIND_COMMAND || row.kind == SAL_KIND_INTERNAL) continue;
    if (std::strcmp(row.name, "RecentFrame") == 0) continue;  // no definition behind it
    SCOPED_TRACE(row.name);
    for (uint16_t op = 1; op <= SAL_OP_GET_INC; op = static_cast<uint16_t>(op << 1)) {
      if (!(row.operations & op) || !IsGetOp(op)) continue;
      const auto r = sal_test::CallGetter(*ctx, row, sal_test::SlotOf(row, op));
      EXPECT_EQ(r.code, GC_ERR_NOT_AVAILABLE) << "op " << op;
      EXPECT_TRUE(r.output_untouched) << "op " << op;
      ++getters;
    }
    if (row.operations & SAL_OP_IS_SETTABLE) {
      // Zero would fit an all-zero range and 4294967295 is the largest uint32_t. The same refusal
      // for all three shows that availability is decided before the range: on a fresh table, 1
      // gives GC_ERR_INVALID_VALUE for an internal feature.
      for (double v : {0.0, 1.0, 4294967295.0}) {
        EXPECT_EQ(sal_test::CallSettable(*ctx, row, v), KVGC_ERR_PARAM_NOT_SETTABLE);
      }
      // Counts once per feature, not once per value tried.
      ++checks;
    }
  }
  // Guards against a loop that passes because it skipped its rows. The count of checks below is
  // exact, so adding or removing a settable feature means updating it.
  EXPECT_GT(getters, 300u);
  EXPECT_EQ(checks, 116u);  // every settable check but RecentFrame's
}

}  // namespace
