// Pixel-format mirroring and the binning and decimation mode search.
#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_DefinitionRules.h"

// Checks how pixel formats change when the image is mirrored and how a binning or decimation
// request becomes a row of a mode table. Mirroring is tested from the colour filter up through
// single codes to the list lookup that builds on them. The search tests pass a mode in force plus
// one change and expect a row index. The last test applies such rows to a context, first for the
// sensor and then for the logic, so its second half starts from the state the first half left.
TEST(DefinitionMirroring, ColorFilterTable) {
  struct Case {
    uint32_t filter, x, y, both;
  };
  // The both column equals x followed by y: RGGB becomes GRBG under x, and GRBG becomes BGGR under
  // y. Each mirroring also undoes itself, as the GRBG row leads back to RGGB under x.
  const Case cases[] = {
      {SAL_PCF_NONE, SAL_PCF_NONE, SAL_PCF_NONE, SAL_PCF_NONE},
      {SAL_PCF_RGGB, SAL_PCF_GRBG, SAL_PCF_GBRG, SAL_PCF_BGGR},
      {SAL_PCF_BGGR, SAL_PCF_GBRG, SAL_PCF_GRBG, SAL_PCF_RGGB},
      {SAL_PCF_GRBG, SAL_PCF_RGGB, SAL_PCF_BGGR, SAL_PCF_GBRG},
      {SAL_PCF_GBRG, SAL_PCF_BGGR, SAL_PCF_RGGB, SAL_PCF_GRBG},
      {SAL_PCF_FILTER7, SAL_PCF_FILTER7, SAL_PCF_FILTER7, SAL_PCF_FILTER7},
      {SAL_PCF_FILTER8, SAL_PCF_FILTER8, SAL_PCF_FILTER8, SAL_PCF_FILTER8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SAL_MirrorColorFilter(c.filter, false, false), c.filter);
    EXPECT_EQ(SAL_MirrorColorFilter(c.filter, true, false), c.x) << c.filter;
    EXPECT_EQ(SAL_MirrorColorFilter(c.filter, false, true), c.y) << c.filter;
    EXPECT_EQ(SAL_MirrorColorFilter(c.filter, true, true), c.both) << c.filter;
  }
}

// Mirroring may change only the Bayer phase; sample size and packing stay, so BayerRG12p becomes
// BayerGR12p and not BayerGR12. Formats without a phase come back unchanged and still count as a
// success. False is kept for codes the function does not know.
TEST(DefinitionMirroring, PfncCodes) {
  uint32_t out = 0;
  ASSERT_TRUE(SAL_MirrorPfncCode(SAL_PFNC_BayerBG8, true, false, &out));
  EXPECT_EQ(out, SAL_PFNC_BayerGB8);
  ASSERT_TRUE(SAL_MirrorPfncCode(SAL_PFNC_BayerBG8, false, true, &out));
  EXPECT_EQ(out, SAL_PFNC_BayerGR8);
  ASSERT_TRUE(SAL_MirrorPfncCode(SAL_PFNC_BayerBG8, true, true, &out));
  EXPECT_EQ(out, SAL_PFNC_BayerRG8);
  ASSERT_TRUE(SAL_MirrorPfncCode(SAL_PFNC_BayerRG12p, true, false, &out));
  EXPECT_EQ(out, SAL_PFNC_BayerGR12p);
  ASSERT_TRUE(SAL_MirrorPfncCode(SAL_PFNC_BayerGR14, false, true, &out));
  EXPECT_EQ(out, SAL_PFNC_BayerBG14);
  ASSERT_TRUE(SAL_MirrorPfncCode(SAL_PFNC_Mono12p, true, true, &out));
  EXPECT_EQ(out, SAL_PFNC_Mono12p);
  ASSERT_TRUE(SAL_MirrorPfncCode(SAL_PFNC_BGR8, true, false, &out));
  EXPECT_EQ(out, SAL_PFNC_BGR8);
  EXPECT_FALSE(SAL_MirrorPfncCode(0x01234567, true, false, &out));
  // Every listed PFNC code has a mirrored form.
  for (uint32_t code : SAL_ListedPfncCodes) {
    EXPECT_TRUE(SAL_MirrorPfncCode(code, true, true, &out)) << std::hex << code;
  }
}

// An own code carries its phase in bits 8 to 11. From 0x8041010A with phase 1, mirroring in x
// gives phase 2, in y phase 3 and in both phase 4, while the other bits stay as they are. The
// filter is passed separately because it decides whether the phase may be touched at all.
TEST(DefinitionMirroring, OwnCodes) {
  EXPECT_EQ(SAL_MirrorOwnCode(0x8041010A, SAL_PCF_BGGR, true, false), 0x8041020Au);
  EXPECT_EQ(SAL_MirrorOwnCode(0x8041010A, SAL_PCF_BGGR, false, false), 0x8041010Au);
  EXPECT_EQ(SAL_MirrorOwnCode(0x8041010A, SAL_PCF_BGGR, true, true), 0x8041040Au);
  EXPECT_EQ(SAL_MirrorOwnCode(0x8041010A, SAL_PCF_BGGR, false, true), 0x8041030Au);
  // Monochrome and the further filter arrays leave own codes alone.
  EXPECT_EQ(SAL_MirrorOwnCode(0x8037000C, SAL_PCF_NONE, true, true), 0x8037000Cu);
  EXPECT_EQ(SAL_MirrorOwnCode(0x8000050A, SAL_PCF_FILTER7, true, false), 0x8000050Au);
  uint32_t out = 0;
  // The common entry point takes both kinds of code. The two calls here must give the same results
  // as the direct calls for own and PFNC codes.
  ASSERT_TRUE(SAL_MirrorPixelFormat(0x8041010A, SAL_PCF_BGGR, true, false, &out));
  EXPECT_EQ(out, 0x8041020Au);
  ASSERT_TRUE(SAL_MirrorPixelFormat(SAL_PFNC_BayerBG8, SAL_PCF_BGGR, true, false, &out));
  EXPECT_EQ(out, SAL_PFNC_BayerGB8);
}

TEST(DefinitionMirroring, ListedFormatsUnderMirroring) {
  // The list holds codes for the unmirrored image. The feature's value is the second entry and the
  // own code the third, so a lookup that stopped at the first entry would fail.
  static const uint32_t kList[] = {SAL_PFNC_BayerBG10, SAL_PFNC_BayerBG8, 0x8041010A};
  SAL_FeatureEnum pf{};
  pf.value = SAL_PFNC_BayerBG8;
  pf.list = kList;
  pf.count = 3;
  pf.available = 1;
  struct Case {
    bool x, y;
    uint32_t request;
    bool accepted;
  };
  // A request is compared with the mirrored form of the entries. Under x the listed BayerBG8
  // appears as BayerGB8, so BayerGB8 is accepted and BayerBG8 itself is refused, although it
  // stands in the list.
  const Case cases[] = {
      {false, false, SAL_PFNC_BayerBG8, true},
      {false, false, SAL_PFNC_BayerGB8, false},
      {true, false, SAL_PFNC_BayerGB8, true},
      {true, false, SAL_PFNC_BayerBG8, false},
      {false, true, SAL_PFNC_BayerGR8, true},
      {true, true, SAL_PFNC_BayerRG8, true},
      {true, true, SAL_PFNC_BayerRG10, true},
      {true, false, 0x8041020A, true},
      {true, false, 0x8041010A, false},
      {false, false, 0x8041010A, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SAL_IsPixelFormatListed(pf, SAL_PCF_BGGR, c.x, c.y, c.request), c.accepted)
        << std::hex << c.request << " x" << c.x << " y" << c.y;
  }
  // Monochrome: own codes are accepted unchanged under any mirroring.
  static const uint32_t kMono[] = {SAL_PFNC_Mono8, 0x8037000C};
  // Only list and count are replaced. The value is still BayerBG8, which the new list lacks, so
  // acceptance has to come from the list.
  pf.list = kMono;
  pf.count = 2;
  EXPECT_TRUE(SAL_IsPixelFormatListed(pf, SAL_PCF_NONE, true, true, 0x8037000C));
  EXPECT_TRUE(SAL_IsPixelFormatListed(pf, SAL_PCF_NONE, true, false, SAL_PFNC_Mono8));
  // The count is still 2 here, so the null list must be noticed before any entry is read.
  pf.list = nullptr;
  EXPECT_FALSE(SAL_IsPixelFormatListed(pf, SAL_PCF_NONE, false, false, SAL_PFNC_Mono8));
}

namespace {

// Takes the numbers in the order the table rows use: vertical factor, horizontal factor and
// pattern, for binning first and then for decimation.
SAL_BinDecMode Mode(uint32_t bv, uint32_t bh, uint32_t bp, uint32_t dv, uint32_t dh,
                    uint32_t dp) {
  return {bv, bh, bp, dv, dh, dp};
}

}  // namespace

TEST(DefinitionModeSearch, Passes) {
  static const BinDecEntry kTable[] = {
      {1, 1, 1, 1, 1, 1},
      {2, 2, 1, 1, 1, 1},
      {1, 1, 2, 2, 2, 2},
      {4, 4, 1, 2, 1, 1},
  };
  struct Case {
    SAL_BinDecMode in_force;
    uint32_t change, value;
    int32_t rc;
    uint32_t index;
  };
  const SAL_BinDecMode unit = Mode(1, 1, 1, 1, 1, 1);
  // For horizontal binning 4, pass 2 wants 4 x 4 binning with decimation 1 x 1. Row 3 has
  // decimation 2 x 1, so it is found only in pass 3. Asking for binning pattern 2 fails from the
  // unit mode, because no row pairs it with decimation pattern 1; with decimation pattern 2 in
  // force, row 2 fits.
  const Case cases[] = {
      // Pass 1: the exact mode.
      {unit, SAL_CHANGE_BINNING_VERTICAL, 1, 0, 0},
      // Pass 2: the vertical factor follows a new horizontal factor.
      {unit, SAL_CHANGE_BINNING_HORIZONTAL, 2, 0, 1},
      {unit, SAL_CHANGE_BINNING_VERTICAL, 2, 0, 1},
      // No entry holds horizontal binning 3.
      {unit, SAL_CHANGE_BINNING_HORIZONTAL, 3, GC_ERR_INVALID_PARAMETER, 0},
      // Pass 3: only the factor and the patterns; row 3 has decimation 2 x 1.
      {unit, SAL_CHANGE_BINNING_HORIZONTAL, 4, 0, 3},
      // A new binning pattern: pass 3 keeps only the patterns.
      {unit, SAL_CHANGE_BINNING_PATTERN, 2, GC_ERR_INVALID_PARAMETER, 0},
      {Mode(1, 1, 1, 1, 1, 2), SAL_CHANGE_BINNING_PATTERN, 2, 0, 2},
      // A wanted pattern of 0 matches any pattern from pass 2 on.
      {Mode(1, 1, 0, 2, 2, 0), SAL_CHANGE_DECIMATION_VERTICAL, 2, 0, 2},
      // A change code beyond 5 looks for the mode in force.
      {Mode(2, 2, 1, 1, 1, 1), 9, 123, 0, 1},
  };
  for (const Case& c : cases) {
    // The start value 77 is no valid row, so a success that leaves the index unwritten is noticed.
    // After a failure the index is not compared.
    uint32_t index = 77;
    EXPECT_EQ(SAL_FindBinDecEntry(kTable, 4, c.in_force, c.change, c.value, &index), c.rc)
        << c.change << "=" << c.value;
    if (c.rc == 0) {
      EXPECT_EQ(index, c.index) << c.change << "=" << c.value;
    }
  }
  uint32_t index = 0;
  EXPECT_EQ(SAL_FindBinDecEntry(nullptr, 4, unit, 0, 1, &index), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_FindBinDecEntry(kTable, 0, unit, 0, 1, &index), GC_ERR_INVALID_PARAMETER);
}

TEST(DefinitionModeSearch, ApplyingSensorAndLogicModes) {
  // The second row has different decimation factors, 1 vertical and 4 horizontal, so swapping the
  // two directions would show.
  static const BinDecEntry kSensor[] = {{1, 1, 1, 1, 1, 1}, {2, 2, 2, 1, 4, 2}};
  SAL_Context ctx;
  SAL_ClearContext(&ctx);
  // Both selectors start away from 0, because applying a sensor mode must set them back to 0 and
  // that would not show from a cleared record.
  ctx.definition.BinningSelector.value = 1;
  ctx.definition.DecimationSelector.value = 1;
  EXPECT_EQ(SAL_ApplySensorMode(ctx, 0), GC_ERR_INVALID_PARAMETER);  // no table yet
  ctx.sensor_mode_table = kSensor;
  ctx.sensor_mode_count = 2;
  // The table has two rows, so index 2 is the first one past its end.
  EXPECT_EQ(SAL_ApplySensorMode(ctx, 2), GC_ERR_INVALID_PARAMETER);
  ASSERT_EQ(SAL_ApplySensorMode(ctx, 1), 0);
  const SAL_CameraDefinition& def = ctx.definition;
  EXPECT_EQ(ctx.sensor_mode_index, 1u);
  EXPECT_EQ(def.BinningHorizontal.value, 2u);
  EXPECT_EQ(def.BinningVertical.value, 2u);
  // A row has one binning pattern, while the record has one for each direction. The 2 must reach
  // both.
  EXPECT_EQ(def.BinningHorizontalPattern.value, 2u);
  EXPECT_EQ(def.BinningVerticalPattern.value, 2u);
  EXPECT_EQ(def.DecimationHorizontal.value, 4u);
  EXPECT_EQ(def.DecimationVertical.value, 1u);
  EXPECT_EQ(def.DecimationVerticalPattern.value, 2u);
  EXPECT_EQ(def.BinningSelector.value, 0u);
  EXPECT_EQ(def.DecimationSelector.value, 0u);
  const SAL_BinDecMode sensor = SAL_SensorModeInForce(def);
  EXPECT_EQ(sensor.decimation_horizontal, 4u);

  static const BinDecEntry kLogic[] = {{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}};
  ctx.fpga_bin_mode_table = kLogic;
  ctx.fpga_bin_mode_count = 2;
  // Set again, because the sensor mode has just reset it. Applying a logic mode must leave this
  // selector at 1.
  ctx.definition.BinningSelector.value = 1;
  ASSERT_EQ(SAL_ApplyLogicMode(ctx, 1), 0);
  EXPECT_EQ(ctx.fpga_bin_mode_index, 1u);
  // The logic mode is kept in fields of the context instead of the definition record, and here too
  // one pattern of the row is copied to each direction.
  EXPECT_EQ(ctx.fpga_binning_horizontal_pattern, 2u);
  EXPECT_EQ(ctx.fpga_decimation_vertical_pattern, 2u);
  EXPECT_EQ(ctx.definition.BinningSelector.value, 1u);  // the record is left alone
  EXPECT_EQ(ctx.definition.BinningHorizontal.value, 2u);
  // Reads the applied mode back into the form the search takes, so a later request can start from
  // it.
  const SAL_BinDecMode logic = SAL_LogicModeInForce(ctx);
  EXPECT_EQ(logic.binning_vertical, 2u);
  EXPECT_EQ(logic.decimation_pattern, 2u);
}
