// The AR1820HS camera's image geometry, pixel path, gain steps and look-up
// table on the kit's AR1820HS USB camera: binning and decimation in the
// sensor's read mode with the ranges they give, the region check's order,
// the mirrored window, subsampling fields without a geometry row, the gain
// tables' data and the step a gain takes, the output format code, pedestal
// and payload, the two test pattern generators, and the look-up table
// through register 47 and its shadow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR1820HS.h"
#include "Layers/SAL/B/SAL_AR1820HS_Image.h"
#include "Layers/SAL/B/SAL_AR1820HS_Lines.h"
#include "Layers/SAL/B/SAL_AR1820HS_Timing.h"
#include "Layers/SAL/B/SAL_General.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/support/fake_hw/ar1820hs_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace sal_ar1820hs_image_test {

namespace {

using fakehw::Ar1820hsPersonality;
using SensorWrites = std::vector<std::pair<uint16_t, uint16_t>>;

constexpr uint8_t kSensor = Ar1820hsPersonality::kSensor;
constexpr uint16_t kReadMode = 0x3040;

// 0x3040 with the row and column odd increments (binning and mirror bits
// clear).
constexpr uint16_t ReadMode(uint16_t row_increment, uint16_t column_increment) {
  // The shift binds tighter than the or, so the row increment fills bits 0 to 5 and the column
  // increment starts at bit 6: ReadMode(1, 1) is 0x41 and ReadMode(7, 1) is 0x47. Neither argument
  // is masked, so a row increment above 63 would run into the column field. The operands promote
  // to int, hence the cast back.
  return static_cast<uint16_t>(row_increment | column_increment << 6);
}

// Holds a camera whose handlers are filled but whose Initialize has not run. SetUp supplies the
// stored values the handlers rely on, so a test can call one handler and look at exactly the
// registers and ranges it changed.
class Ar1820hsImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GC_ERR_SUCCESS, dal()->handlers.Initialize(dal()));
    SAL_AR1820HS_Fill_Handlers(sal());
    sal()->DAL_context = cam_.ctx();
    SAL_CameraDefinition& d = def();
    // Selector 0 is the one the binning and decimation handlers work with; with 1 they refuse, as
    // the selector test shows. The factors of 1 match the read mode written below, so the stored
    // values and the sensor start in agreement.
    d.BinningSelector.value = 0;
    d.DecimationSelector.value = 0;
    d.BinningHorizontal.value = 1;
    d.BinningVertical.value = 1;
    d.DecimationHorizontal.value = 1;
    d.DecimationVertical.value = 1;
    d.DecimationHorizontal.max = 2;  // as Initialize leaves it
    d.GainSelector.value = 0;
    // No subsampling: the full sensor.
    camera().SetI2c(kSensor, kReadMode, ReadMode(1, 1));
    // Must come after the read mode is written, because the width, height and offset ranges are
    // worked out from that register: increments 1 and 1 give 4896 by 3680. The gain ranges then
    // follow from the stored horizontal binning, here 1.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_UpdateSensorMode(sal()));
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_UpdateGainRanges(sal()));
    // Drops the writes made by the set-up itself, so a test that expects an empty log or an exact
    // list sees just its own calls.
    camera().ClearLogs();
  }
  void TearDown() override {
    // The look-up table shadow is a C allocation held by a raw pointer in the context, so the
    // fixture releases it. Freeing null does nothing, which covers the tests that never make a
    // shadow; clearing the struct keeps the freed pointer from being used again.
    std::free(sal()->spec_contexts.spec_context1.ptr);
    sal()->spec_contexts.spec_context1 = {};
  }
  SAL_Context* sal() { return cam_.sal(); }
  DAL_Context* dal() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.sal()->definition; }
  Ar1820hsPersonality& camera() { return cam_.camera(); }
  // The last value written to a sensor register, or -1.
  int32_t LastSensorWrite(uint16_t reg) {
    // The result is wider than a register, so -1 cannot be mistaken for a written value, not even
    // 0xFFFF. The loop runs to the end of the log because a handler may write the same register
    // more than once and the final value counts.
    int32_t last = -1;
    for (const auto& [r, v] : camera().sensor_writes()) {
      if (r == reg) last = v;
    }
    return last;
  }
  std::vector<uint16_t> SensorWritesTo(uint16_t reg) {
    std::vector<uint16_t> values;
    for (const auto& [r, v] : camera().sensor_writes()) {
      if (r == reg) values.push_back(v);
    }
    return values;
  }

  // Declared before the camera so that it is constructed first and destroyed last: the virtual
  // clock is in place for the camera's whole life.
  fakehw::VirtualClock clock_;
  fakehw::Ar1820hsUsbCamera cam_;
};

// ---------------------------------------------------------------------------
// Geometry.

TEST_F(Ar1820hsImage, HorizontalBinningAndDecimationSetTheColumnIncrementAndTheWidthRange) {
  // The increment is twice the product of binning and decimation, less one: 1 gives 1, 2 gives 3
  // and 4 gives 7. The width range is 4896 divided by the same product, so 2 by 2 leaves 1224. The
  // full height ends at row 16 + 3680 - 1 = 3695, and at 3697 in the last case.
  struct Case {
    uint32_t binning, decimation;
    uint16_t column_increment;  // 0x3040 bits 6-8
    bool column_binning;        // bit 11
    uint32_t width_max, width_inc;
    uint16_t y_end;  // full height; H = 4 adds 2 rows
  };
  const Case cases[] = {
      {1, 1, 1, false, 4896, 16, 16 + 3678 + 1},
      {2, 1, 3, true, 2448, 8, 16 + 3678 + 1},
      {1, 2, 3, false, 2448, 8, 16 + 3678 + 1},
      {2, 2, 7, true, 1224, 8, 16 + 3678 + 1 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "binning " << c.binning << " decimation " << c.decimation);
    // Each case starts from binning 1, so the previous case's binning does not multiply into the
    // new decimation. Going from the second case to the third, the factor runs 2, 1, 2; without
    // this step it would pass through 4.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetBinningHorizontal(sal(), 1));
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetDecimationHorizontal(sal(), c.decimation));
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetBinningHorizontal(sal(), c.binning));
    const uint16_t mode = camera().I2c(kSensor, kReadMode);
    EXPECT_EQ((mode >> 6) & 7, c.column_increment);
    // This bit is what tells binning 2 from decimation 2: both have column increment 3 and a width
    // of 2448, but the bit is set just for binning.
    EXPECT_EQ((mode >> 11) & 1, c.column_binning ? 1 : 0);
    EXPECT_EQ(def().Width.max, c.width_max);
    EXPECT_EQ(def().WidthMax.value, c.width_max);
    // The current width follows the maximum in both directions. It shrinks to 2448 in the second
    // case and must be 2448 again in the third, after the full 4896 in between.
    EXPECT_EQ(def().Width.value, c.width_max);
    EXPECT_EQ(def().Width.inc, c.width_inc);
    EXPECT_EQ(def().OffsetX.inc, c.width_inc);
    EXPECT_EQ(camera().I2c(kSensor, SAL_AR1820HS_SREG_Y_END), c.y_end);
    EXPECT_EQ(camera().I2c(kSensor, SAL_AR1820HS_SREG_OUTPUT_WIDTH), c.width_max);
  }
  // Decimation 3 is refused before anything is written (the settable
  // check left out: the handler's own refusal).
  sal()->handlers.IsDecimationHorizontal_Settable = nullptr;
  camera().ClearLogs();
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetDecimationHorizontal(sal(), 3));
  EXPECT_TRUE(camera().sensor_writes().empty());
}

TEST_F(Ar1820hsImage, VerticalBinningLimitsTheVerticalDecimationAndIgnoresIt) {
  // Stored without touching the sensor, to show that vertical binning does not multiply it in. If
  // it did, binning 2 would give row increment 7 instead of 3, and binning 1 would give 3 instead
  // of 1.
  def().DecimationVertical.value = 2;
  const struct {
    uint32_t binning;
    uint16_t row_increment;
    uint32_t decimation_max, height_max;
  } cases[] = {{2, 3, 2, 1840}, {1, 1, 1, 3680}};
  // Binning 2 comes first so that the second pass has to undo it: the decimation limit drops from
  // 2 to 1, the height limit returns from 1840 to 3680, and bit 13 is cleared again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binning);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetBinningVertical(sal(), c.binning));
    const uint16_t mode = camera().I2c(kSensor, kReadMode);
    EXPECT_EQ(mode & 0x3F, c.row_increment);
    EXPECT_EQ((mode >> 13) & 1, c.binning != 1 ? 1 : 0);
    EXPECT_EQ(def().DecimationVertical.max, c.decimation_max);
    EXPECT_EQ(def().Height.max, c.height_max);
    EXPECT_EQ(def().BinningVertical.value, c.binning);
  }
  // With the settable slot empty, the refusal of 3 has to come from the setter's own check of the
  // factor.
  sal()->handlers.IsDecimationVertical_Settable = nullptr;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetDecimationVertical(sal(), 3));
}

TEST_F(Ar1820hsImage, TheBinningAndDecimationSelectorsBindTheirSettersAndGetters) {
  def().BinningSelector.value = 1;
  def().DecimationSelector.value = 1;
  uint32_t v = 0;
  const struct {
    const char* message;
    // Lambdas without captures convert to a plain function pointer, so getters for different
    // features can share one table and one loop.
    int32_t (*call)(SAL_Context*, uint32_t*);
  } getters[] = {
      {"SAL_AR1820HS_GetBinningHorizontal Error: Invalid binning selector\n",
       [](SAL_Context* c, uint32_t* o) { return SAL_AR1820HS_GetBinningHorizontal(c, o); }},
      {"SAL_AR1820HS_GetDecimationVerticalPattern Error: Invalid decimation selector\n",
       [](SAL_Context* c, uint32_t* o) { return SAL_AR1820HS_GetDecimationVerticalPattern(c, o); }},
  };
  for (const auto& g : getters) {
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = g.call(sal(), &v); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(g.message), std::string::npos) << log;
  }
  int32_t r = 0;
  std::string log = kvtest::LoggedAt(
      KV_DL_DETAIL, [&] { r = SAL_AR1820HS_SetBinningHorizontalPattern(sal(), 0); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  // The expected text for the two setters starts with SAL_ and lacks the AR1820HS part that the
  // getters' messages carry. The search is for the exact text, so a change to either wording shows
  // up here.
  EXPECT_NE(log.find("SAL_SetBinningHorizontalPattern Error: Invalid binning selector\n"),
            std::string::npos)
      << log;
  camera().ClearLogs();
  // Decimation 1 is a valid factor, so the refusal can be due to the selector alone. The log was
  // cleared just before, which lets the later check prove that nothing reached the sensor.
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_AR1820HS_SetDecimationVertical(sal(), 1); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("SAL_SetDecimationVertical Error: Invalid decimation selector\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(camera().sensor_writes().empty());
  def().BinningSelector.value = 0;
  // The read mode still has no binning, so an answer of 2 shows that the getter reports the stored
  // value and does not work it out from the sensor's register.
  def().BinningHorizontal.value = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetBinningHorizontal(sal(), &v));
  EXPECT_EQ(v, 2u);
}

// For each direction the check tests the size's step, the offset's step, the size's range and the
// offset's range, and it finishes horizontal before it looks at vertical. Most rows therefore
// carry a second mistake that comes later in that order: 4912 by 3681 breaks the width range and
// the height step, and the width is the one reported.
TEST_F(Ar1820hsImage, TheRegionCheckRefusesInItsOrder) {
  // The full sensor: Width 16..4896 step 16, Height 4..3680 step 4, offsets
  // 0..0 at full size.
  ASSERT_EQ(def().Width.inc, 16u);
  ASSERT_EQ(def().Height.inc, 4u);
  struct Case {
    uint32_t w, h, x, y;
    const char* message;
  };
  const Case cases[] = {
      // Not a multiple and out of range at once: the step comes first.
      {1000, 3680, 99999, 0, "width is not divisible by width increment (w:1000,inc:16)"},
      {4880, 3680, 8, 0, "offset_x is not divisible by offset_x increment (w:8,inc:16)"},
      {4912, 3681, 0, 0, "width out of range 4912 (256,4896)"},
      {4880, 3681, 32, 0, "offset_x out of range 32 (0,0)"},
      {4896, 3681, 0, 1, "height is not divisible by height increment (h:3681,inc:4)"},
      {4896, 3676, 0, 2, "offset_y is not divisible by offset_y increment (offset_y:2,inc:4)"},
      {4896, 3684, 0, 8, "height out of range 3684 (4,3680)"},
      {4896, 3676, 0, 8, "offset_y out of range 8 (0,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { r = SAL_AR1820HS_IsROIValid(sal(), c.w, c.h, c.x, c.y); });
    EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
    EXPECT_NE(log.find(std::string("SAL_AR1820HS_IsROIValid error: ") + c.message),
              std::string::npos)
        << log;
    // The first and the last match being at the same position means the text occurs once, so the
    // check stopped at its first complaint and did not list the others.
    EXPECT_EQ(log.find("IsROIValid error"), log.rfind("IsROIValid error")) << "one message";
  }
  // The width slot checks the candidate with the current others.
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = sal()->handlers.IsWidth_Settable(sal(), 1000); });
  EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
  EXPECT_NE(log.find("width is not divisible"), std::string::npos) << log;
  // The whole sensor at offset 0 still passes, so the refusals above come from their candidate
  // values and have not disturbed the stored ranges.
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_IsROIValid(sal(), 4896, 3680, 0, 0));
}

// A width of 4000 leaves 4896 - 4000 = 896 spare columns. Unmirrored, the window is columns 16 to
// 4015 and offset 96 moves its start to 112. Mirrored, offset 0 means the far edge, so the window
// is 912 to 4911, and offset 96 moves its start back to 16 + 896 - 96 = 816.
TEST_F(Ar1820hsImage, TheWindowCountsFromTheFarEdgeWhileMirrored) {
  struct Case {
    bool mirrored;
    uint16_t x_start, x_end;     // after the width 4000 at offset 0
    uint16_t x_start_at_offset;  // then offset 96
  };
  // The active area starts at column 16; the full width ends at 16 + 4894 + 1.
  const Case cases[] = {
      {false, 16, 16 + 3998 + 1, 16 + 96},
      {true, 16 + 896, 16 + 4894 + 1, 16 + 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mirrored);
    // The first pass ends at width 4000 and offset 96, while the second expects its window to be
    // counted from offset 0. Rebuilding the geometry from the read mode returns to the full image
    // first.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_UpdateSensorMode(sal()));
    // The mirror has to be set before the width, because the window registers checked below are
    // computed for the direction in force when the width is written.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetReverseX(sal(), c.mirrored ? 1 : 0));
    EXPECT_EQ((camera().I2c(kSensor, kReadMode) >> 14) & 1, c.mirrored ? 1 : 0);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetWidth(sal(), 4000));
    EXPECT_EQ(camera().I2c(kSensor, SAL_AR1820HS_SREG_X_START), c.x_start);
    EXPECT_EQ(camera().I2c(kSensor, SAL_AR1820HS_SREG_X_END), c.x_end);
    EXPECT_EQ(camera().I2c(kSensor, SAL_AR1820HS_SREG_OUTPUT_WIDTH), 4000);
    EXPECT_EQ(def().Width.value, 4000u);
    EXPECT_EQ(def().OffsetX.max, 896u);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetOffsetX(sal(), 96));
    EXPECT_EQ(camera().I2c(kSensor, SAL_AR1820HS_SREG_X_START), c.x_start_at_offset);
    EXPECT_EQ(def().OffsetX.value, 96u);
  }
  // A refused width leaves the window and the value as they were.
  camera().ClearLogs();
  // 4001 is not a multiple of the step 16, so the check fails before the window is written. Both
  // the sensor and the stored width must stay at the last accepted state.
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_AR1820HS_SetWidth(sal(), 4001));
  EXPECT_TRUE(camera().sensor_writes().empty());
  EXPECT_EQ(def().Width.value, 4000u);
}

TEST_F(Ar1820hsImage, AnIncrementFieldOfZeroGivesAnEmptyRangeWithoutAFault) {
  // Factor 0 takes row 0 of the geometry and divides by 0 into 0.
  camera().SetI2c(kSensor, kReadMode, ReadMode(1, 0));
  // The return value is left unchecked here, as the test is about the ranges. An increment of 0
  // gives factor (0 + 1) / 2 = 0 in whole numbers, and the width limit becomes 0 while the height
  // keeps its 3680.
  SAL_AR1820HS_UpdateSensorMode(sal());
  EXPECT_EQ(def().Width.max, 0u);
  EXPECT_EQ(def().Height.max, 3680u);
  camera().SetI2c(kSensor, kReadMode, ReadMode(0, 1));
  // Now the row field is 0 and the column field is 1 again. The width limit comes back to 4896, so
  // a factor of 0 leaves nothing behind and the two directions are worked out separately.
  SAL_AR1820HS_UpdateSensorMode(sal());
  EXPECT_EQ(def().Height.max, 0u);
  EXPECT_EQ(def().Width.max, 4896u);
}

TEST_F(Ar1820hsImage, AFactorWithoutAGeometryRowIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    uint16_t row_increment;
    int32_t expected;
  };
  // Row increments 7 and 9 give the factors 4 and 5; 63 gives 32.
  const Case cases[] = {{7, GC_ERR_SUCCESS}, {9, GC_ERR_INVALID_VALUE}, {63, GC_ERR_INVALID_VALUE}};
  // The accepted factor 4 runs first and sets the height limit to 920; the two refused factors
  // must then leave that 920 alone. 63 is the largest value the six-bit row field can hold, so 32
  // is the largest factor a lookup by factor can meet.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row_increment);
    camera().SetI2c(kSensor, kReadMode, ReadMode(c.row_increment, 1));
    camera().ClearLogs();
    const uint32_t height_before = def().Height.max;
    EXPECT_EQ(SAL_AR1820HS_UpdateSensorMode(sal()), c.expected);
    // The outputs start at -1, which is not a possible position here, so a refused call that wrote
    // its output anyway would be noticed.
    int32_t x = -1, y = -1;
    EXPECT_EQ(SAL_AR1820HS_GetAbsoluteOffsets(sal(), &x, &y), c.expected);
    if (c.expected == GC_ERR_SUCCESS) {
      EXPECT_EQ(def().Height.max, 3680u / 4);
      // At offset 0 the absolute position is the active area's first column and row, 16 and 16.
      // Subsampling by 4 changes the height limit but not where the window begins.
      EXPECT_EQ(x, 16);
      EXPECT_EQ(y, 16);
      continue;
    }
    // The height passed is the one already stored and the offset is 0, so neither is wrong in
    // itself. The refusal must come from the factor having no geometry row.
    EXPECT_EQ(SAL_AR1820HS_SetHeight(sal(), def().Height.value), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(SAL_AR1820HS_SetOffsetY(sal(), 0), GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(camera().sensor_writes().empty());
    EXPECT_EQ(def().Height.max, height_before);
    EXPECT_EQ(x, -1);
  }
}

TEST_F(Ar1820hsImage, TheAbsoluteOffsetsNameAMissingOutput) {
  int32_t v = 0;
  const struct {
    int32_t* x;
    int32_t* y;
    const char* name;
  } cases[] = {{nullptr, &v, "offset_x is zero"}, {&v, nullptr, "offset_y is zero"}};
  for (const auto& c : cases) {
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { r = SAL_AR1820HS_GetAbsoluteOffsets(sal(), c.x, c.y); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(c.name), std::string::npos) << log;
  }
  EXPECT_EQ(SAL_AR1820HS_GetAbsoluteOffsets(nullptr, &v, &v), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Gain.

// 8.0 + 0.375 k to two places, halves rounded up.
double EighthsStep(int k) {
  // Working in whole thousandths makes the rounding exact and independent of how a double stores
  // the value. For k = 1, 8375 + 5 is 8380, which gives 838 and then 8.38; for k = 2 the result is
  // 8.75, with nothing to round.
  const int thousandths = 8000 + 375 * k;
  return ((thousandths + 5) / 10) / 100.0;
}

TEST(Ar1820hsGainTables, HoldTheirStepsAndTheirGainCodeRuns) {
  ASSERT_EQ(std::size(AR1820HS_GainTable), 75u);
  ASSERT_EQ(std::size(AR1820HS_GainTableBin2), 102u);
  const AR1820HS_GainStep* t1 = AR1820HS_GainTable;
  const AR1820HS_GainStep* t2 = AR1820HS_GainTableBin2;
  EXPECT_EQ(t1[0].gain, 1.0);
  EXPECT_EQ(t1[53].gain, 8.0);
  // The regular steps stop at k = 20, which is 15.5 in row 73. A further step would give 15.88,
  // but the last row holds 16.0 and is checked on its own.
  for (int k = 1; k <= 20; ++k) EXPECT_DOUBLE_EQ(t1[53 + k].gain, EighthsStep(k)) << k;
  EXPECT_EQ(t1[74].gain, 16.0);
  EXPECT_EQ(t1[0].values[0], 0x2001u);
  EXPECT_EQ(t1[74].values[0], 0x4004u);
  // The second table: 1.6, 1.78, 1.88 with 0x2061, 0x2071, then 0x2079 +
  // 0x80 k for 47 rows; rows 40 to 43 go back and forth; from its row 49 on
  // the first table's codes from row 22, and from row 50 its gains from 23.
  EXPECT_EQ(t2[0].gain, 1.6);
  EXPECT_EQ(t2[0].values[0], 0x2061u);
  EXPECT_EQ(t2[1].values[0], 0x2071u);
  // Covers rows 2 to 48, with codes from 0x2079 up to 0x2079 + 0x80 * 46 = 0x3779. The regular run
  // ends where the rows shared with the first table begin.
  for (uint32_t k = 0; k <= 46; ++k) EXPECT_EQ(t2[2 + k].values[0], 0x2079u + 0x80 * k) << k;
  const double back_and_forth[] = {2.99, 3.02, 2.99, 3.02};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t2[40 + i].gain, back_and_forth[i]);
  // The 53 shared rows line up at both ends: row 49 with row 22, and row 101 with row 74. The gain
  // is compared from the second of them on, since row 49 has its own gain of 3.2 that is checked
  // below.
  for (int i = 0; i < 53; ++i) {
    EXPECT_EQ(t2[49 + i].values[0], t1[22 + i].values[0]) << i;
    if (i > 0) EXPECT_EQ(t2[49 + i].gain, t1[22 + i].gain) << i;
  }
  EXPECT_EQ(t2[49].gain, 3.2);
  // Every other row ascends.
  for (size_t i = 1; i < 75; ++i) EXPECT_GT(t1[i].gain, t1[i - 1].gain) << i;
  for (size_t i = 1; i < 102; ++i) {
    // Only the comparisons inside the group of rows 40 to 43 are skipped. Row 40 must still be
    // above row 39, and row 44 above row 43, so the group fits between its neighbours.
    if (i < 41 || i > 43) EXPECT_GT(t2[i].gain, t2[i - 1].gain) << i;
  }
}

// The step is chosen downwards, not by the nearest gain: 7.99 takes 7.88 although 8.0 is closer,
// and 15.9 takes 15.5. A step's own gain must select that step even after the trip through
// decibels.
TEST_F(Ar1820hsImage, AGainTakesTheStepAtOrBelowItAndTheLastAtTheTop) {
  struct Case {
    double linear;
    uint16_t code;  // 0x305E
    double step;
  };
  const Case cases[] = {
      {1.10, 0x2011, 1.07},                        // between 1.07 and 1.14
      {1.07, 0x2011, 1.07},                        // a step's own gain
      {7.99, 0x21FB, 7.88}, {16.0, 0x4004, 16.0},  // the last step
      {15.9, 0x3E04, 15.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linear);
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetGain(sal(), SAL_LinearToDecibel(c.linear)));
    EXPECT_EQ(LastSensorWrite(SAL_AR1820HS_SREG_ANALOG_GAIN), c.code);
    // The stored gain is the step actually applied, not the request: asking for 1.10 leaves 1.07
    // in decibels. A reader of the feature sees what the sensor is doing.
    EXPECT_FLOAT_EQ(def().Gain.value, SAL_LinearToDecibel(static_cast<float>(c.step)));
    // The eleven registers, whole, in the table's order.
    const SensorWrites writes = camera().sensor_writes();
    ASSERT_EQ(writes.size(), AR1820HS_GAIN_REGISTER_COUNT);
    for (size_t i = 0; i < writes.size(); ++i)
      EXPECT_EQ(writes[i].first, AR1820HS_GainRegisters[i]);
  }
  // Re-applying the stored gain keeps every step of both tables.
  for (uint32_t binning : {1u, 2u}) {
    // The table is picked from the stored horizontal binning, so setting the value directly is
    // enough to walk both tables without writing to the sensor.
    def().BinningHorizontal.value = binning;
    size_t rows = 0;
    const AR1820HS_GainStep* table = SAL_AR1820HS_GainTableFor(sal(), &rows);
    for (size_t i = 0; i < rows; ++i) {
      const double linear =
          SAL_DecibelToLinear(SAL_LinearToDecibel(static_cast<float>(table[i].gain)));
      // A gain that has been to decibels and back as a float can come out a hair below its step.
      // The row lookup has to absorb that, or re-applying a stored gain would slip down one step
      // at a time.
      const size_t row = SAL_AR1820HS_GainRow(table, rows, linear);
      // Gains are compared rather than row numbers, because the second table holds 2.99 and 3.02
      // twice. Looking up 2.99 may end in either of its rows and still be right.
      EXPECT_EQ(table[row].gain, table[i].gain) << "binning " << binning << " row " << i;
    }
  }
  EXPECT_EQ(SAL_AR1820HS_GainRow(AR1820HS_GainTableBin2, 102, 1.0), 0u) << "below the first";
}

TEST_F(Ar1820hsImage, HorizontalBinningTwoSwitchesTheTableAndRaisesTheStoredGain) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetGain(sal(), 0.0f));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetBinningHorizontal(sal(), 2));
  // The limits are the second table's ends in decibels: 20 log10(1.6) is 4.08 and 20 log10(16) is
  // 24.08. The gain of 0 dB set before is now below the range, so it is raised to the minimum.
  EXPECT_NEAR(def().Gain.min, 4.08, 0.01);
  EXPECT_NEAR(def().Gain.max, 24.08, 0.01);
  EXPECT_FLOAT_EQ(def().Gain.value, def().Gain.min);
  // Re-applied: the second table's first step.
  EXPECT_EQ(LastSensorWrite(SAL_AR1820HS_SREG_ANALOG_GAIN), 0x2061);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetBinningHorizontal(sal(), 1));
  EXPECT_FLOAT_EQ(def().Gain.min, 0.0f);
  // The stored gain stays within the new range and keeps its step.
  EXPECT_EQ(LastSensorWrite(SAL_AR1820HS_SREG_ANALOG_GAIN), 0x2061);
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_AR1820HS_SetGainSelector(sal(), 1); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("SAL_AR1820HS_SetGainSelector ERROR: unsupported gain selector\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Pixel format and payload.

TEST_F(Ar1820hsImage, ThePixelFormatGivesTheOutputCodeAndThePedestal) {
  // PFNC codes.
  constexpr uint32_t kMono8 = 0x01080001, kBayerGR8 = 0x01080008, kMono10 = 0x01100003,
                     kMono12 = 0x01100005, kMono10p = 0x010A0046, kMono12p = 0x010C0047,
                     kMono16 = 0x01100007;
  // The pedestal is the sensor's 12-bit value shifted down to the format's depth: 168 stays 168 at
  // 12 bits, becomes 42 at 10 bits and 10 at 8 bits, where 10.5 loses its half. The 16-bit format
  // takes it unshifted. The code is 64 bits wide so that -1 lies outside the register's values.
  struct Case {
    uint32_t format;
    int64_t code;       // register 44; -1: not written
    uint32_t pedestal;  // 0x301E = 168 at 12 bits
  };
  const Case cases[] = {
      {kMono8, 0, 10},    {kBayerGR8, 0, 10},  {kMono10, 3, 42},   {kMono12, 2, 168},
      {kMono10p, 12, 42}, {kMono12p, 13, 168}, {kMono16, -1, 168},
  };
  camera().SetI2c(kSensor, SAL_AR1820HS_SREG_DATA_PEDESTAL, 168);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format);
    // Put back to 5 for each case, since the previous case left bit 31 set. Changing the format
    // must set that bit again and keep the low bits, giving 0x80000005.
    camera().SetFpga(SAL_AR1820HS_REG_DEVICE_MODE_ID, 5);
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetPixelFormat(sal(), c.format));
    const std::vector<uint32_t> codes = camera().FpgaWritesTo(SAL_AR1820HS_REG_OUTPUT_FORMAT);
    if (c.code < 0) {
      EXPECT_TRUE(codes.empty());
    } else {
      EXPECT_EQ(codes, std::vector<uint32_t>{static_cast<uint32_t>(c.code)});
    }
    EXPECT_EQ(camera().Fpga(SAL_AR1820HS_REG_PEDESTAL), c.pedestal);
    EXPECT_EQ(camera().Fpga(SAL_AR1820HS_REG_DEVICE_MODE_ID), 0x80000005u);
    EXPECT_EQ(def().PixelFormat.value, c.format);
  }
}

TEST_F(Ar1820hsImage, ThePayloadIsTheImageRoundedUpToWholeKilobytes) {
  struct Case {
    uint32_t width, height, format;
    uint32_t bytes, payload;
  };
  const Case cases[] = {
      {4896, 3680, 0x01080001, 18017280, 18017280},  // Mono8
      {4896, 3680, 0x01100005, 36034560, 36034560},  // Mono12, two bytes
      {256, 4, 0x010C0047, 1536, 2048},              // Mono12p, 12 bits
      {272, 5, 0x01080001, 1360, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The sizes go straight into the stored values, past the region check, so that a height of 5,
    // which is not a multiple of 4, can be used to get a small uneven payload.
    def().Width.value = c.width;
    def().Height.value = c.height;
    def().OffsetX.value = 32;
    def().OffsetY.value = 8;
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetPixelFormat(sal(), c.format));
    // Two sizes are kept: the device-access context gets the exact byte count, while the feature
    // shows it rounded up to 1024. 256 * 4 pixels at 12 bits are 1536 bytes and show as 2048; the
    // full 8-bit image is exactly 17595 * 1024 and stays as it is.
    EXPECT_EQ(dal()->payload_size, c.bytes);
    EXPECT_EQ(def().PayloadSize.value, c.payload);
    EXPECT_EQ(def().PayloadSize.min, c.payload);
    EXPECT_EQ(def().PayloadSize.max, c.payload);
    EXPECT_EQ(def().PayloadSize.inc, 0u);
    // Header words 7 to 12: format, width, height, offsets, 0.
    EXPECT_EQ(camera().FpgaWritesTo(SAL_AR1820HS_REG_USER_HEADER_ADDR),
              (std::vector<uint32_t>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(camera().FpgaWritesTo(SAL_AR1820HS_REG_USER_HEADER_DATA),
              (std::vector<uint32_t>{c.format, c.width, c.height, 32, 8, 0}));
  }
}

// ---------------------------------------------------------------------------
// Test patterns.

TEST_F(Ar1820hsImage, TheLogicPatternRunsOnlyWhileTheSensorPatternIsOff) {
  constexpr uint32_t kControl = SAL_AR1820HS_REG_PATTERN_CONTROL;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTestPatternGeneratorSelector(sal(), 0));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTestPattern(sal(), 9));
  EXPECT_EQ(camera().I2c(kSensor, SAL_AR1820HS_SREG_TEST_PATTERN) & 7, 2);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTestPatternGeneratorSelector(sal(), 1));
  // Changing the generator brings in that generator's own last pattern, so the sensor's 9 does not
  // carry over to the logic. Switching back further down must find the 9 again.
  EXPECT_EQ(def().TestPattern.value, 0u) << "the logic's last pattern";
  camera().ClearLogs();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTestPattern(sal(), 3));
  EXPECT_EQ(camera().Fpga(SAL_AR1820HS_REG_PATTERN_SIZE), 4896u | 3680u << 16);
  EXPECT_EQ(camera().Fpga(SAL_AR1820HS_REG_PATTERN_54), 40u);
  EXPECT_EQ(camera().Fpga(SAL_AR1820HS_REG_PATTERN_55), 20u);
  // The logic's pattern 3 is chosen and its size programmed although it may not run yet. The
  // choice waits in bits 1 and 2 while bit 0, the switch, stays clear.
  EXPECT_EQ((camera().Fpga(kControl) >> 1) & 3, 3u);
  // Bit 0 was never set while the sensor's pattern runs.
  for (uint32_t word : camera().FpgaWritesTo(kControl)) EXPECT_EQ(word & 1, 0u);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTestPatternGeneratorSelector(sal(), 0));
  EXPECT_EQ(def().TestPattern.value, 9u);
  // Turning the sensor's pattern off is what releases the waiting logic pattern: bit 0 comes on
  // through a call made with the sensor generator selected.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTestPattern(sal(), 0));
  EXPECT_EQ(camera().Fpga(kControl) & 1, 1u);
  EXPECT_EQ(camera().I2c(kSensor, SAL_AR1820HS_SREG_TEST_PATTERN) & 7, 0);
}

TEST_F(Ar1820hsImage, TestPatternRefusals) {
  struct Case {
    const char* what;
    uint32_t selector, pattern;
    bool running;
    int32_t expected;
    const char* message;
  };
  const Case cases[] = {
      {"sensor ramp", 0, 3, false, GC_ERR_NOT_IMPLEMENTED,
       "SAL_AR1820HS_SetTestPattern - ERROR: unsupported test pattern 3\n"},
      {"logic colour bar", 1, 9, false, GC_ERR_NOT_IMPLEMENTED,
       "SAL_AR1820HS_SetTestPattern - ERROR: unsupported test pattern 9\n"},
      {"selector 2", 2, 0, false, GC_ERR_NOT_IMPLEMENTED,
       "SAL_AR1820HS_SetTestPattern - ERROR: invalid selector\n"},
      {"acquiring", 0, 0, true, GC_ERR_ACCESS_DENIED,
       "SAL_AR1820HS_SetTestPattern ERROR: acquisition is running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored directly because the selector's setter refuses 2, as the last line of the test shows;
    // the pattern handler's own selector check could not be reached otherwise. Patterns 3 and 9
    // are each refused by one generator although the other accepts them.
    def().TestPatternGeneratorSelector.value = c.selector;
    sal()->acquisition_running = c.running ? 1 : 0;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_AR1820HS_SetTestPattern(sal(), c.pattern); });
    EXPECT_EQ(r, c.expected);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  sal()->acquisition_running = 0;
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_AR1820HS_SetTestPatternGeneratorSelector(sal(), 2));
}

// ---------------------------------------------------------------------------
// Look-up table.

class Ar1820hsLut : public Ar1820hsImage {
 protected:
  void SetUp() override {
    Ar1820hsImage::SetUp();
    // A shadow of 8 entries for an index range of 16.
    SAL_SpecContext& shadow = sal()->spec_contexts.spec_context1;
    // The size counts bytes, two for each entry. Eight entries for sixteen valid indices keep the
    // two limits apart: 8 to 15 pass the range check but have no storage behind them. The zeroed C
    // allocation gives entries a known start and matches the free in the base class's TearDown.
    shadow.size = 8 * 2;
    shadow.ptr = std::calloc(8, 2);
    def().LUTIndex.min = 0;
    def().LUTIndex.max = 15;
    def().LUTValue.min = 0;
    def().LUTValue.max = 4095;
    def().LUTEnable.value = 0;
  }
  uint16_t Shadow(uint32_t i) {
    // No bounds check: the index must be below 8, the number of entries allocated in SetUp.
    return static_cast<uint16_t*>(sal()->spec_contexts.spec_context1.ptr)[i];
  }
  // The table on at index 5, the camera's log cleared.
  void EnabledAtIndex5() {
    // These helpers return void because the ASSERT macros can only be used in functions that do.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Set_LUT_Enable(sal(), 1));
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Set_LUT_Index(sal(), 5));
    camera().ClearLogs();
  }
  // Value 0xABC at index 5 goes through register 47 with the table off
  // meanwhile, and into the shadow.
  void ExpectValueABCWrittenAtIndex5() {
    // Expects the table on, index 5 selected and an empty log. The word written is 0x80050ABC: bit
    // 31 set, the index from bit 16 up, and the value in the low bits. The exact list also proves
    // that the table goes off before the write and on after it.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Set_LUT_Value(sal(), 0xABC));
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {48, 0}, {47, 0x80000000u | 5u << 16 | 0xABC}, {48, 1}};
    EXPECT_EQ(camera().fpga_writes(), expected);
    EXPECT_EQ(Shadow(5), 0xABC);
  }
};

TEST_F(Ar1820hsLut, TheIndexIsKeptOnlyWhereTheShadowReachesIt) {
  // Planted in the shadow so that selecting index 7 has something to load: the value feature must
  // become 321 together with the index.
  static_cast<uint16_t*>(sal()->spec_contexts.spec_context1.ptr)[7] = 321;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Set_LUT_Index(sal(), 7));
  EXPECT_EQ(def().LUTIndex.value, 7u);
  EXPECT_EQ(def().LUTValue.value, 321u);
  struct Case {
    uint32_t index;
    const char* message;
  };
  const Case cases[] = {
      {8, "SAL_AR1820HS_Set_LUT_Index Error: index out of allocated memory\n"},
      {16, "SAL_AR1820HS_Set_LUT_Index Error: Invalid range\n"},
  };
  for (const Case& c : cases) {
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_AR1820HS_Set_LUT_Index(sal(), c.index); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // Index and value still describe one entry.
    EXPECT_EQ(def().LUTIndex.value, 7u);
    EXPECT_EQ(def().LUTValue.value, 321u);
  }
}

TEST_F(Ar1820hsLut, AValueGoesThroughRegister47WithTheTableOffMeanwhile) {
  EnabledAtIndex5();
  EXPECT_EQ(camera().Fpga(SAL_AR1820HS_REG_LUT_ENABLE), 1u);
  ExpectValueABCWrittenAtIndex5();
  // Refusals write nothing.
  camera().ClearLogs();
  // 4096 is one above the largest value and 2 is neither off nor on. The two calls made while
  // acquiring use values that are valid, so they can be refused for the running acquisition alone.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_Set_LUT_Value(sal(), 4096));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_Set_LUT_Enable(sal(), 2));
  sal()->acquisition_running = 1;
  EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_AR1820HS_Set_LUT_Value(sal(), 1));
  EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_AR1820HS_Set_LUT_Enable(sal(), 0));
  sal()->acquisition_running = 0;
  EXPECT_TRUE(camera().fpga_writes().empty());
  EXPECT_EQ(def().LUTEnable.value, 1u);
}

// The value written is the one the getter answers, as after an index
// change; a write the camera refuses leaves the entry's value in force.
TEST_F(Ar1820hsLut, TheGetterAnswersTheValueWrittenAtTheIndexInForce) {
  // Has to be planted before the index is selected, since the selection is what copies the entry
  // into the value the getter answers.
  static_cast<uint16_t*>(sal()->spec_contexts.spec_context1.ptr)[5] = 162;
  EnabledAtIndex5();
  SAL_Handlers& slots = sal()->handlers;
  // The getter is called through its slot because the camera's own rows hold just the setters for
  // the table. The camera's setter therefore has to keep up to date whatever the slot's handler
  // reads.
  ASSERT_NE(slots.GetLUTValue, nullptr);
  uint32_t read = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, slots.GetLUTValue(sal(), &read));
  EXPECT_EQ(read, 162u);

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Set_LUT_Value(sal(), 3767));
  ASSERT_EQ(GC_ERR_SUCCESS, slots.GetLUTValue(sal(), &read));
  EXPECT_EQ(read, 3767u);
  EXPECT_EQ(Shadow(5), 3767);

  // Makes the next write to register 47 fail. The entry already holds 3767, so a getter answering
  // 12 afterwards would mean the value was stored before the camera had accepted it.
  camera().FailFpgaWrite(SAL_AR1820HS_REG_LUT_WRITE);
  int32_t r = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_AR1820HS_Set_LUT_Value(sal(), 12); });
  EXPECT_NE(r, GC_ERR_SUCCESS);
  ASSERT_EQ(GC_ERR_SUCCESS, slots.GetLUTValue(sal(), &read));
  EXPECT_EQ(read, 3767u);
}

// A value the camera refuses ends the write with its code and switches the
// table on again; the shadow keeps the old entry and the retry writes it.
TEST_F(Ar1820hsLut, ARefusedValueSwitchesTheTableOnAgain) {
  EnabledAtIndex5();
  camera().FailFpgaWrite(SAL_AR1820HS_REG_LUT_WRITE);
  int32_t r = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_AR1820HS_Set_LUT_Value(sal(), 0xABC); });
  EXPECT_NE(r, GC_ERR_SUCCESS);
  // The table was switched off ahead of the refused write, so the failing path also has to switch
  // it on again; returning at once would leave images without the table.
  EXPECT_EQ(camera().Fpga(SAL_AR1820HS_REG_LUT_ENABLE) & 1u, 1u);
  EXPECT_EQ(Shadow(5), 0);

  camera().ClearLogs();
  // The same value at the same index must now give the full sequence of three writes. The earlier
  // failure leaves no state that would make the handler skip the value as already written.
  ExpectValueABCWrittenAtIndex5();
}

}  // namespace

}  // namespace sal_ar1820hs_image_test
