// Window maxima and increments, and the counter test pattern's frame height.
#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_DefinitionRules.h"

namespace {

// A window of width x height inside a width_max x height_max output area.
SAL_CameraDefinition Window(uint32_t width_max, uint32_t height_max, uint32_t width,
                            uint32_t height) {
  // The first four entries of each brace list are value, minimum, maximum and increment. Both
  // offsets start with a maximum of 0, so a nonzero OffsetY.max in a later check must have been
  // stored by the call under test.
  SAL_CameraDefinition def{};
  def.WidthMax = {width_max, width_max, width_max, 8, 1};
  def.HeightMax = {height_max, height_max, height_max, 2, 1};
  def.Width = {width, 8, width_max, 8, 1};
  def.Height = {height, 2, height_max, 2, 1};
  def.OffsetX = {0, 0, 0, 8, 1};
  def.OffsetY = {0, 0, 0, 2, 1};
  def.BinningHorizontal.value = 1;
  def.DecimationHorizontal.value = 1;
  return def;
}

SAL_IncrementInputs Inputs(uint32_t interface_type, uint32_t storage_bits) {
  // Zero initialisation leaves frame_buffer_type at 0, the case without a frame buffer rule. The
  // sensor increments of 8 and 2 act as floors: at 1024 x 1024 a single line would already be
  // aligned, yet the height increment comes out as 2.
  SAL_IncrementInputs in{};
  in.interface_type = interface_type;
  in.sensor_type = 1;
  in.storage_bits = storage_bits;
  in.align_width = true;
  in.sensor_width_inc = 8;
  in.sensor_width_min = 8;
  in.sensor_height_inc = 2;
  in.sensor_height_min = 2;
  return in;
}

}  // namespace

TEST(DefinitionWindow, RoundDown) {
  // 1028 is 128 x 8 + 4, so the remainder of 4 is dropped. An exact multiple stays as it is, and a
  // value below the increment falls to 0.
  EXPECT_EQ(SAL_RoundDown(1028, 8), 1024u);
  EXPECT_EQ(SAL_RoundDown(1024, 8), 1024u);
  EXPECT_EQ(SAL_RoundDown(7, 8), 0u);
  EXPECT_EQ(SAL_RoundDown(1000, 0), 0u);  // an increment of 0 gives 0
}

TEST(DefinitionWindow, MaximaKeepTheWindowInside) {
  SAL_CameraDefinition def = Window(2048, 1536, 1024, 1000);
  SAL_WindowMaxima m = SAL_ComputeWindowMaxima(def, nullptr);
  // An offset may grow into what the window leaves free: r(2048 - 1024, 8) = 1024 across and
  // r(1536 - 1000, 2) = 536 down. Width and height are bounded the other way round, by the area
  // less the current offset, which is 0 here.
  EXPECT_EQ(m.offset_x_max, 1024u);
  EXPECT_EQ(m.offset_y_max, 536u);
  EXPECT_EQ(m.width_max, 2048u);
  EXPECT_EQ(m.height_max, 1536u);

  def.Width.value = 1020;  // r(1028, 8)
  EXPECT_EQ(SAL_ComputeWindowMaxima(def, nullptr).offset_x_max, 1024u);

  def.OffsetX.value = 100;
  def.OffsetY.value = 35;
  m = SAL_ComputeWindowMaxima(def, nullptr);
  EXPECT_EQ(m.width_max, 1944u);   // r(1948, 8)
  EXPECT_EQ(m.height_max, 1500u);  // r(1501, 2)

  // The width is still 1020 and leaves 1028 columns free, so the 0 comes from the increment alone.
  def.OffsetX.inc = 0;
  EXPECT_EQ(SAL_ComputeWindowMaxima(def, nullptr).offset_x_max, 0u);

  // A window wider than the area leaves no room rather than wrapping.
  def.Width.value = 4096;
  EXPECT_EQ(SAL_ComputeWindowMaxima(def, nullptr).offset_x_max, 0u);

  // Applying stores the computed maxima in the definition. Width.max depends on the offset of 100
  // and not on the current width of 4096, just as OffsetY.max depends on the height of 1000 and
  // not on the offset of 35.
  SAL_ApplyWindowMaxima(def, nullptr);
  EXPECT_EQ(def.Width.max, 1944u);
  EXPECT_EQ(def.OffsetY.max, 536u);
}

TEST(DefinitionWindow, SelectedRegionHeightBoundsOffsetY) {
  SAL_Context ctx;
  SAL_ClearContext(&ctx);
  ctx.definition = Window(2048, 1536, 1024, 1000);
  ctx.regions[3].height = 100;
  ctx.definition.RegionSelector.value = 3;
  EXPECT_EQ(SAL_SelectedRegion(ctx), nullptr);  // RegionSelector not available
  EXPECT_EQ(SAL_ComputeWindowMaxima(ctx.definition, SAL_SelectedRegion(ctx)).offset_y_max,
            536u);
  ctx.definition.RegionSelector.available = 1;
  ASSERT_EQ(SAL_SelectedRegion(ctx), &ctx.regions[3]);
  // The larger increment makes the rounding visible: 1536 - 100 = 1436 is a multiple of 2 but
  // rounds down to 1432 in steps of 8. The region's 100 lines now stand in for the window's 1000.
  ctx.definition.OffsetY.inc = 8;
  EXPECT_EQ(SAL_ComputeWindowMaxima(ctx.definition, SAL_SelectedRegion(ctx)).offset_y_max,
            1432u);  // r(1536 - 100, 8)
  // Availability is not enough; the selector's value must also name a region, and 16 does not.
  ctx.definition.RegionSelector.value = 16;
  EXPECT_EQ(SAL_SelectedRegion(ctx), nullptr);
}

TEST(DefinitionWindow, TransferAlignment) {
  struct Case {
    uint32_t interface_type, sensor_type, bin_h, dec_h;
    int32_t rc;
    uint32_t alignment;
  };
  // Interface types 0 and 10 are refused, just outside the accepted 1 to 9. Type 8 drops from 32
  // to 8 for sensors 46 and 69. Binning or decimation by 2 halves the 8 to 4 for 6/52 and 7/68,
  // but 3/55 keeps 8 even when binned.
  const Case cases[] = {
      {2, 1, 1, 1, 0, 32},   {9, 1, 1, 1, 0, 32},   {8, 1, 1, 1, 0, 32},
      {8, 46, 1, 1, 0, 8},   {8, 69, 1, 1, 0, 8},   {1, 1, 1, 1, 0, 8},
      {6, 52, 1, 1, 0, 8},   {6, 52, 2, 1, 0, 4},   {7, 68, 1, 2, 0, 4},
      {3, 55, 2, 1, 0, 8},   {0, 1, 1, 1, GC_ERR_INVALID_VALUE, 0},
      {10, 1, 1, 1, GC_ERR_INVALID_VALUE, 0},
  };
  for (const Case& c : cases) {
    uint32_t a = 0;
    EXPECT_EQ(SAL_TransferAlignment(c.interface_type, c.sensor_type, c.bin_h, c.dec_h, &a), c.rc)
        << c.interface_type << "/" << c.sensor_type;
    // The alignment is compared for accepted inputs alone, so the test sets no rule for the output
    // after a refusal.
    if (c.rc == 0) {
      EXPECT_EQ(a, c.alignment) << c.interface_type << "/" << c.sensor_type;
    }
  }
}

TEST(DefinitionWindow, PackingFactorsAndMultipliers) {
  // The factors match the smallest pixel count that fills whole bytes: 12 x 2 = 24 bits, 10 x 4 =
  // 40, 30 x 4 = 120, 11 x 8 = 88. A result of 0 marks an unsupported depth, as for 13.
  EXPECT_EQ(SAL_PackingFactor(8), 1u);
  EXPECT_EQ(SAL_PackingFactor(64), 1u);
  EXPECT_EQ(SAL_PackingFactor(12), 2u);
  EXPECT_EQ(SAL_PackingFactor(10), 4u);
  EXPECT_EQ(SAL_PackingFactor(30), 4u);
  EXPECT_EQ(SAL_PackingFactor(11), 8u);
  EXPECT_EQ(SAL_PackingFactor(13), 0u);

  uint32_t i = 0;
  // The answer is the smallest i for which a x i is a multiple of b: 8 x 4 = 32. The third
  // argument is an inclusive limit, so 4 succeeds below and 3 fails.
  EXPECT_EQ(SAL_FindMultiplier(8, 32, 100, &i), 0);
  EXPECT_EQ(i, 4u);
  EXPECT_EQ(SAL_FindMultiplier(0, 32, 100, &i), 0);
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(SAL_FindMultiplier(7, 0, 100, &i), 0);  // b of 0 counts as 1
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(SAL_FindMultiplier(8, 32, 0, &i), GC_ERR_INVALID_VALUE);  // only i = 1 tried
  EXPECT_EQ(SAL_FindMultiplier(8, 32, 3, &i), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(SAL_FindMultiplier(8, 32, 4, &i), 0);
  EXPECT_EQ(SAL_FindMultiplier(8, 32, 4, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST(DefinitionWindow, IncrementsFromPackingAndAlignment) {
  struct Case {
    uint32_t interface_type, storage_bits, width, height;
    bool align_width;
    uint32_t frame_buffer;
    uint32_t w_inc, h_inc;
  };
  // Here c is the alignment a times the packing factor: 32 x 2 = 64 at 12 bits, 32 x 4 = 128 at
  // 10. The height increment is the smallest h that makes width x h a multiple of c: 40 x 8 = 5 x
  // 64 and 104 x 16 = 13 x 128. With 256-bit units 4 lines are enough, since 32000 / 256 = 125.
  const Case cases[] = {
      // a 32, Mono8: c 32. 1000 mod 32 = 8, so 4 lines keep the frame whole.
      {2, 8, 1000, 1000, true, 0, 32, 4},
      {2, 8, 1000, 1000, false, 0, 8, 4},   // sensor increments carry the alignment
      {2, 8, 1024, 1024, true, 0, 32, 2},   // sensor row granularity 2
      {1, 8, 1024, 1024, true, 0, 8, 2},    // a 8
      {2, 12, 1000, 1000, true, 0, 32, 8},  // c 64: 1000 mod 64 = 40
      {2, 10, 1000, 1000, true, 0, 32, 16}, // c 128: 1000 mod 128 = 104
      // Frame buffer of 512-bit units: 1000 x 4 x 8 bits needs 2.
      {2, 8, 1000, 1000, true, SAL_FRAME_BUFFER_ALIGN_512, 32, 8},
      {2, 8, 1000, 1000, true, SAL_FRAME_BUFFER_ALIGN_256, 32, 4},
  };
  for (const Case& c : cases) {
    SAL_CameraDefinition def = Window(2048, 2048, c.width, c.height);
    SAL_IncrementInputs in = Inputs(c.interface_type, c.storage_bits);
    in.align_width = c.align_width;
    in.frame_buffer_type = c.frame_buffer;
    SAL_Increments out{};
    ASSERT_EQ(SAL_ComputeWindowIncrements(def, in, &out), 0) << c.storage_bits;
    EXPECT_EQ(out.width_inc, c.w_inc) << c.interface_type << "/" << c.storage_bits;
    EXPECT_EQ(out.height_inc, c.h_inc) << c.interface_type << "/" << c.storage_bits;
    // A minimum is the larger of the new increment and the sensor's own minimum, so the smallest
    // window is itself a valid step.
    EXPECT_EQ(out.width_min, std::max(c.w_inc, 8u));
    EXPECT_EQ(out.height_min, std::max(c.h_inc, 2u));
  }
}

TEST(DefinitionWindow, ApplyingIncrementsRecomputesTheMaxima) {
  SAL_CameraDefinition def = Window(2048, 1536, 1000, 1000);
  SAL_IncrementInputs in = Inputs(2, 8);
  in.sensor_height_min = 16;
  // The sensor's minimum height of 16 wins over the increment of 4. Both maxima stay because the
  // area already divides evenly: 2048 = 64 x 32 and 1536 = 384 x 4.
  ASSERT_EQ(SAL_ApplyWindowIncrements(def, in, nullptr), 0);
  EXPECT_EQ(def.Width.inc, 32u);
  EXPECT_EQ(def.Height.inc, 4u);
  EXPECT_EQ(def.Height.min, 16u);
  EXPECT_EQ(def.Width.max, 2048u);
  EXPECT_EQ(def.Height.max, 1536u);
}

TEST(DefinitionWindow, IncrementFailuresChangeNothing) {
  SAL_CameraDefinition def = Window(2048, 1536, 1000, 1000);
  const SAL_CameraDefinition before = def;
  // Interface type 0 has no transfer alignment and 13 bits has no packing factor, so each call
  // fails at a different step before anything is stored.
  EXPECT_EQ(SAL_ApplyWindowIncrements(def, Inputs(0, 8), nullptr), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(SAL_ApplyWindowIncrements(def, Inputs(2, 13), nullptr), GC_ERR_INVALID_VALUE);
  // No line count up to Height's max of 2 makes 1000 x h a multiple of 32.
  def.Height.max = 2;
  EXPECT_EQ(SAL_ApplyWindowIncrements(def, Inputs(2, 8), nullptr), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(def.Width.inc, before.Width.inc);
  EXPECT_EQ(def.Height.inc, before.Height.inc);
  EXPECT_EQ(def.Width.min, before.Width.min);
}

TEST(DefinitionWindow, CounterPatternHeightFactor) {
  // The factor is the smallest that lifts width x height above 20000000: 1000000 x 20 only reaches
  // it, so 21 is needed, while 12368896 x 2 is enough. A frame already at the figure gets 0,
  // meaning no change.
  EXPECT_EQ(SAL_CounterPatternHeightFactor(1000, 1000), 21u);
  EXPECT_EQ(SAL_CounterPatternHeightFactor(4112, 3008), 2u);
  EXPECT_EQ(SAL_CounterPatternHeightFactor(4000, 5000), 0u);  // 20000000: unchanged
  EXPECT_EQ(SAL_CounterPatternHeightFactor(0, 3008), 1u);
  EXPECT_EQ(SAL_CounterPatternHeightFactor(70000, 70000), 0u);  // no 32-bit overflow
}

TEST(DefinitionWindow, CounterPatternRaisesAndRestoresHeight) {
  SAL_CameraDefinition def = Window(4112, 3008, 4112, 3008);
  SAL_ApplyTestPatternFrameHeight(def, SAL_TEST_PATTERN_LOGIC_COUNTER, nullptr);
  // The raise goes into HeightMax.value and, with offset 0, into Height.max. HeightMax.max keeps
  // 3008, the height both return to when the pattern is switched off.
  EXPECT_EQ(def.HeightMax.value, 6016u);
  EXPECT_EQ(def.Height.max, 6016u);
  EXPECT_EQ(def.HeightMax.max, 3008u);

  def.OffsetY.value = 0;
  SAL_ApplyTestPatternFrameHeight(def, SAL_TEST_PATTERN_OFF, nullptr);
  EXPECT_EQ(def.HeightMax.value, 3008u);
  EXPECT_EQ(def.Height.max, 3008u);

  SAL_CameraDefinition small = Window(1000, 1000, 1000, 1000);
  SAL_ApplyTestPatternFrameHeight(small, SAL_TEST_PATTERN_LOGIC_COUNTER, nullptr);
  EXPECT_EQ(small.HeightMax.value, 21000u);

  SAL_CameraDefinition large = Window(5000, 4000, 5000, 4000);
  SAL_ApplyTestPatternFrameHeight(large, SAL_TEST_PATTERN_LOGIC_COUNTER, nullptr);
  // 5000 x 4000 is exactly 20000000, so the factor is 0. It must be read as no change and not
  // multiplied in, which would leave a height of 0.
  EXPECT_EQ(large.HeightMax.value, 4000u);
  EXPECT_EQ(large.Height.max, 4000u);

  SAL_ApplyTestPatternFrameHeight(large, SAL_TEST_PATTERN_GREY_RAMP_ACROSS, nullptr);
  EXPECT_EQ(large.HeightMax.value, 4000u);
}
