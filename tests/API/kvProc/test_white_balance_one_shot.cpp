// The white-balance stage measured once: the region it settles on, the
// Bayer quads it reads by pattern and origin, the gains of a region, the
// end of the one-shot measurement (cleared request, disabled stage), the
// size checks, and the gains reaching the demosaic stage through the chain.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "API/kvProc/processing/processors/DIRI_AWB.h"
#include "tests/API/kvProc/bad_input_harness.h"
#include "tests/API/kvProc/white_balance_test_support.h"
#include "tests/support/log_capture.h"

namespace white_balance_one_shot_test {

namespace {

using namespace wb_test;
using kvtest::Margins;

// Marks a coordinate that a step does not write. The tables hold no negative coordinate, so -1
// cannot be mistaken for a value to set, while 0 stays usable as a real input (an empty width, for
// example).
constexpr double kUnset = -1;

// ---- the one-shot region ----

struct RegionStep {
  int32_t width, height;  // active size of the image
  // A value left at kUnset keeps whatever the stage holds from the step before, which is how a
  // case tells a region written by the caller from one the stage wrote back itself.
  double set[4];          // x, y, width, height set before; kUnset leaves one
  uint32_t want[4];       // x, y, width, height afterwards
};

// The steps run in order on one stage, so a later step starts from the region and image size the
// earlier one left. A case about a size change therefore needs at least two steps.
struct RegionCase {
  const char* label;
  std::vector<RegionStep> steps;
};

// The order x, y, width, height is shared with RegionStep::set and RegionStep::want: the test
// pairs the three by index, so reordering one without the others would check the wrong parameter.
const char* const kRegionNames[4] = {"WB_roi_offset_x", "WB_roi_offset_y", "WB_roi_width",
                                     "WB_roi_height"};

class WhiteBalanceRegion : public ::testing::TestWithParam<RegionCase> {};

// Preparation alone settles the region; the image needs no samples.
TEST_P(WhiteBalanceRegion, SettlesAndWritesBack) {
  auto stage = MakeAwbStage();
  // A new stage must start from an all-zero region. The first step of a kNone case relies on it: a
  // width and height of 0 count as no region, which makes the stage settle one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Param(*stage, kRegionNames[i]), 0.0);
  int step_index = 0;
  for (const RegionStep& step : GetParam().steps) {
    // The image lives for one step only, while the stage lives through all of them. The buffers
    // are therefore detached at the end of the step, before the image is destroyed; otherwise the
    // stage would keep pointers to a dead object.
    ImageBuffer image;
    ASSERT_EQ(image.SetFormat(kBayerRG12), KVPR_OK);
    ASSERT_EQ(image.SetDimensionsSimple(step.width, step.height, 0), KVPR_OK);
    stage->SetInputBuffer(&image);
    stage->SetOutputBuffer(&image);
    for (int i = 0; i < 4; ++i) {
      if (step.set[i] != kUnset) {
        ASSERT_EQ(stage->SetParamDouble(kRegionNames[i], step.set[i]), KVPR_OK);
      }
    }
    ASSERT_EQ(stage->PrepareProcessing(), KVPR_OK);
    // The parameters must show the region actually used, not the one asked for. With 4000 x 3000
    // and nothing set, the four zeros read back as 1750, 1312, 500, 374.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Param(*stage, kRegionNames[i]), step.want[i])
          << "step " << step_index << " " << kRegionNames[i];
    }
    // The same region is checked a second time in the stage's private environment, so the
    // parameters a caller reads and the copy held there cannot drift apart unnoticed.
    const auto* env = static_cast<const AwbEnvironment*>(stage->private_data);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->active_width, static_cast<uint32_t>(step.width));
    EXPECT_EQ(env->active_height, static_cast<uint32_t>(step.height));
    EXPECT_EQ(env->roi_x, step.want[0]);
    EXPECT_EQ(env->roi_y, step.want[1]);
    EXPECT_EQ(env->roi_width, step.want[2]);
    EXPECT_EQ(env->roi_height, step.want[3]);
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);
    ++step_index;
  }
}

// A step that sets nothing: the stage has to decide from its stored region and the new image size
// alone.
constexpr double kNone[4] = {kUnset, kUnset, kUnset, kUnset};

// Taking the values by array reference lets a case pass either kNone or a braced list. One array
// cannot initialise another, so they are copied element by element.
RegionStep Step(int32_t w, int32_t h, const double (&set)[4], std::array<uint32_t, 4> want) {
  RegionStep s{w, h, {set[0], set[1], set[2], set[3]}, {want[0], want[1], want[2], want[3]}};
  return s;
}

// The expected numbers follow one rule per direction: the size is an eighth and the offset seven
// sixteenths of the image, both rounded down to even. For a height of 1000 that is 125, so 124,
// and 437, so 436. Centring the rounded 124 would give 438 instead, so the offset must not be
// derived from the rounded size. Width and height are judged separately, which is why some cases
// change one pair and keep the other.
INSTANTIATE_TEST_SUITE_P(
    Rule, WhiteBalanceRegion,
    ::testing::Values(
        RegionCase{"CentredEighthOf4000x3000", {Step(4000, 3000, kNone, {1750, 1312, 500, 374})}},
        RegionCase{"CallerRegionKept", {Step(4000, 3000, {100, 200, 50, 60}, {100, 200, 50, 60})}},
        RegionCase{"SettledRegionFollowsTheSize",
                   {Step(4000, 3000, kNone, {1750, 1312, 500, 374}),
                    Step(2000, 1000, kNone, {874, 436, 250, 124}),
                    Step(2000, 1000, kNone, {874, 436, 250, 124})}},
        // The region in force when the size changes counts as settled.
        RegionCase{"RegionInForceIsRecentredWhenTheSizeChanges",
                   {Step(4000, 3000, {100, 200, 50, 60}, {100, 200, 50, 60}),
                    Step(2000, 1000, kNone, {874, 436, 250, 124})}},
        RegionCase{"RegionInForceStaysWhileTheSizeStays",
                   {Step(4000, 3000, {100, 200, 50, 60}, {100, 200, 50, 60}),
                    Step(4000, 3000, kNone, {100, 200, 50, 60})}},
        RegionCase{"OnlyTheChangedDirectionIsRecentred",
                   {Step(4000, 3000, {100, 200, 50, 60}, {100, 200, 50, 60}),
                    Step(4000, 1000, kNone, {100, 436, 50, 124})}},
        RegionCase{"CallerRegionThatNoLongerFitsIsReset",
                   {Step(4000, 3000, {3000, 2000, 500, 600}, {3000, 2000, 500, 600}),
                    Step(2000, 1000, kNone, {874, 436, 250, 124})}},
        RegionCase{"CallerRegionSetAfterSettlingIsKept",
                   {Step(4000, 3000, kNone, {1750, 1312, 500, 374}),
                    Step(2000, 1000, {10, 20, 30, 40}, {10, 20, 30, 40})}},
        // 4294967295 + 2 wraps to 1 in 32 bits, which would pass as fitting.
        RegionCase{"HugeOffsetDoesNotWrapPastTheCheck",
                   {Step(4000, 3000, {4294967295.0, 4294967295.0, 2, 2}, {1750, 1312, 500, 374})}},
        RegionCase{"EmptyWidthResetsOnlyThatDirection",
                   {Step(4000, 3000, {100, 200, 0, 60}, {1750, 200, 500, 60})}},
        RegionCase{"RegionEndingAtTheEdgeFits",
                   {Step(640, 480, {600, 400, 40, 80}, {600, 400, 40, 80})}}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.label); });

// ---- quads by pattern and origin ----

struct QuadCase {
  uint32_t format;
  int32_t left, top;      // margins before the active area
  uint32_t roi_x, roi_y;  // 0, 0: the settled region
};

class WhiteBalanceQuads : public ::testing::TestWithParam<QuadCase> {};

// Red 1000, green 2000, blue 500 (50, 100, 25 on 8 bits) gives
// 2, 1, 4 only when each sample is read as its own channel; the margins hold
// full-scale samples that must not be read.
TEST_P(WhiteBalanceQuads, EveryChannelIsReadFromItsPlace) {
  const QuadCase& c = GetParam();
  const uint32_t bits = DataBits(c.format);
  // 2000 does not fit in 8 bits, so the colour is divided by 20. The ratios between the channels,
  // and with them the expected gains, stay the same.
  const double scale = bits == 8 ? 1.0 / 20 : 1.0;
  // The margins before the active area shift its corner within the Bayer pattern, so the same
  // format starts on a different colour as left and top change. One full-scale margin sample taken
  // into a mean would push the gains far outside 1e-9.
  RawScene raw(c.format, 128, 96, Margins{c.left, 2, c.top, 1},
               Flat({1000 * scale, 2000 * scale, 500 * scale}), (1u << bits) - 1u, 3);
  // Kept to show that measuring only reads: the whole memory, margins included, must be identical
  // afterwards.
  const std::vector<uint8_t> before = raw.image.memory();
  auto stage = MakeAwbStage();
  // The region has an odd width and height, so it does not divide into whole quads. It fits well
  // inside 128 x 96, so the stage keeps it. In the cases with 0, 0 nothing is set and the region
  // settles at 56, 42 with size 16 x 12.
  if (c.roi_x != 0 || c.roi_y != 0) {
    ASSERT_EQ(stage->SetParamDouble("WB_roi_offset_x", c.roi_x), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("WB_roi_offset_y", c.roi_y), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("WB_roi_width", 33), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("WB_roi_height", 21), KVPR_OK);
  }
  // Without this request the stage would measure continuously and move the gains only halfway to
  // the target, so 2, 1, 4 would not be reached after one image.
  ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
  ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
  ExpectGainsNear(Gains(*stage), {2, 1, 4}, 1e-9);
  EXPECT_EQ(raw.image.memory(), before);
}

// Gives ten cases for each of the nine formats, 90 in all: eight combinations of margins with the
// settled region and two with a region set by the caller.
std::vector<QuadCase> QuadCases() {
  std::vector<QuadCase> cases;
  for (uint32_t format : {kBayerRG8, kBayerGB8, kBayerBG8, kBayerGR8, kBayerRG12, kBayerGB12,
                          kBayerBG12, kBayerGR12, kBayerRG11}) {
    // Only the parity of a margin changes the colour at the corner. Going up to 3 also checks that
    // a margin of 2 or 3 behaves like 0 or 1.
    for (int32_t left : {0, 1, 2, 3}) {
      for (int32_t top : {0, 1}) cases.push_back({format, left, top, 0, 0});
    }
    cases.push_back({format, 1, 0, 3, 1});
    // Here the line parity cancels, 1 + 5 = 6, and the column offset 6 is even by itself, so the
    // region starts on the same colour as the full image memory.
    cases.push_back({format, 0, 1, 6, 5});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PatternsAndOrigins, WhiteBalanceQuads, ::testing::ValuesIn(QuadCases()),
                         [](const ::testing::TestParamInfo<QuadCase>& info) {
                           // GoogleTest needs a unique name made of letters, digits and
                           // underscores for each case. All five fields go into it because cases
                           // of one format differ only in margins and offsets.
                           const QuadCase& c = info.param;
                           char name[64];
                           std::snprintf(name, sizeof(name), "F%08X_L%d_T%d_R%u_%u", c.format,
                                         c.left, c.top, c.roi_x, c.roi_y);
                           return std::string(name);
                         });

// ---- gains of a region ----

struct GainCase {
  const char* label;
  uint32_t format;
  Rgb colour;
  uint32_t black;
  // Red, green and blue gains after normalising, so the smallest of the three is 1.
  std::array<double, 3> want;
};

class WhiteBalanceOneShotGains : public ::testing::TestWithParam<GainCase> {};

TEST_P(WhiteBalanceOneShotGains, FromTheRegionMeans) {
  const GainCase& c = GetParam();
  RawScene raw(c.format, 256, 128, Margins{}, Flat(c.colour));
  auto stage = MakeAwbStage();
  // A one-shot measurement replaces the gains instead of averaging with them. Starting at 7 makes
  // a mix visible: a red target of 2 would end at 4.5.
  SetGains(*stage, 7, 7, 7);
  ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
  ASSERT_EQ(Measure(*stage, raw.image.buffer, c.black), KVPR_OK);
  ExpectGainsNear(Gains(*stage), c.want, 1e-9);
}

// The colour is flat, so the region means equal it wherever the region lies. For 1000, 2000, 500
// the mean of the three is 1166.67, the raw gains are 1.167, 0.583 and 2.333, and dividing by the
// smallest gives 2, 1, 4.
INSTANTIATE_TEST_SUITE_P(
    Examples, WhiteBalanceOneShotGains,
    ::testing::Values(
        GainCase{"GreyGivesOnes", kBayerRG12, {1500, 1500, 1500}, 0, {1, 1, 1}},
        GainCase{"RedGreenBlue1000_2000_500", kBayerRG12, {1000, 2000, 500}, 0, {2, 1, 4}},
        GainCase{"BlackLevelSubtracted", kBayerGR12, {1100, 2100, 600}, 100, {2, 1, 4}},
        GainCase{"RedMeanZeroGivesOnes", kBayerBG12, {0, 2000, 500}, 0, {1, 1, 1}},
        GainCase{"RedAtBlackGivesOnes", kBayerBG12, {100, 2000, 500}, 100, {1, 1, 1}},
        // A red mean below black would wrap to a huge value without the clamp.
        GainCase{"RedBelowBlackGivesOnes", kBayerGB12, {50, 2000, 500}, 100, {1, 1, 1}},
        // M = 670: red 67 is cut to 20, green and blue 0.67; divided by 0.67.
        GainCase{
            "GainCutTo20BeforeNormalising", kBayerRG12, {10, 1000, 1000}, 0, {20 / 0.67, 1, 1}},
        GainCase{"Bits8", kBayerGB8, {50, 100, 25}, 0, {2, 1, 4}},
        GainCase{"Bits16", kBayerRG16, {40000, 20000, 10000}, 0, {1, 2, 4}}),
    [](const ::testing::TestParamInfo<GainCase>& info) { return std::string(info.param.label); });

TEST(WhiteBalanceOneShotGains, TargetGainsFunctionCutsAndNormalises) {
  double g[3];
  DIRI_AWB_TargetGains(1000, 2000, 500, g);
  EXPECT_NEAR(g[0], 2, 1e-12);
  EXPECT_NEAR(g[1], 1, 1e-12);
  EXPECT_NEAR(g[2], 4, 1e-12);
  // Both small components are cut to 20: they end equal, green is the
  // smallest gain.
  DIRI_AWB_TargetGains(1, 3000, 1, g);
  // The mean is 3002 / 3 = 1000.67. Red and blue would need a gain of 1000.67 and are cut to 20,
  // green gets 0.3336, and 20 / 0.3336 is about 59.96.
  EXPECT_NEAR(g[0], 20 / (1000.6666666666666 / 3000), 1e-9);
  EXPECT_NEAR(g[1], 1, 1e-12);
  EXPECT_NEAR(g[2], g[0], 1e-12);
  DIRI_AWB_TargetGains(1000, 0, 500, g);
  // A component of 0 has no finite gain, so all three channels fall back to exactly 1. This is
  // compared without tolerance because no arithmetic should be involved.
  EXPECT_EQ(g[0], 1);
  EXPECT_EQ(g[1], 1);
  EXPECT_EQ(g[2], 1);
}

// A grey scene with texture, its red attenuated to a half and its blue to
// a quarter, gives 2, 1, 4 within 1 % from 10 bits on. The region means are
// whole numbers: on 8 bits a blue mean near 22 is only good to 1 in 22.
struct AttenuatedCase {
  uint32_t format;
  uint32_t black;
  Margins margins;
  double tolerance;
};

class WhiteBalanceAttenuatedGrey : public ::testing::TestWithParam<AttenuatedCase> {};

// The grey stays between 0.05 and 0.65 of full scale, so no channel reaches 0 or is clipped,
// either of which would spoil the ratios. The values are captured by copy because the returned
// scene outlives this call.
Scene AttenuatedGrey(uint32_t bits, uint32_t black) {
  const double full = static_cast<double>((1u << bits) - 1u);
  return [full, black](int32_t x, int32_t y) {
    const double grey = full * (0.35 + 0.2 * std::sin(x / 9.0) * std::cos(y / 7.0) +
                                0.1 * std::sin((x + y) / 23.0));
    // Black is added after the attenuation, as an offset common to the three channels. With grey
    // 1000 and black 100 the samples are 600, 1100, 350; only after subtracting 100 do they return
    // to 500, 1000, 250 and the gains 2, 1, 4.
    return Rgb{black + 0.5 * grey, black + grey, black + 0.25 * grey};
  };
}

TEST_P(WhiteBalanceAttenuatedGrey, GivesTwoOneFour) {
  const AttenuatedCase& c = GetParam();
  const uint32_t bits = DataBits(c.format);
  RawScene raw(c.format, 1024, 768, c.margins, AttenuatedGrey(bits, c.black), 7);
  auto stage = MakeAwbStage();
  ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
  ASSERT_EQ(Measure(*stage, raw.image.buffer, c.black), KVPR_OK);
  ExpectGainsNear(Gains(*stage), {2, 1, 4}, c.tolerance);
}

// The wider tolerance for 8 bits comes from the blue mean: 255 x 0.35 / 4 is about 22, so an error
// of one whole number is already about 4.5 %.
INSTANTIATE_TEST_SUITE_P(Formats, WhiteBalanceAttenuatedGrey,
                         ::testing::Values(AttenuatedCase{kBayerRG12, 0, {}, 0.01},
                                           AttenuatedCase{kBayerGB10, 0, {1, 0, 1, 0}, 0.01},
                                           AttenuatedCase{kBayerBG14, 64, {3, 1, 2, 2}, 0.01},
                                           AttenuatedCase{kBayerGR16, 256, {0, 0, 1, 0}, 0.01},
                                           AttenuatedCase{kBayerRG11, 32, {2, 2, 0, 0}, 0.01},
                                           AttenuatedCase{kBayerGB8, 0, {1, 0, 1, 0}, 0.05}));

// Sums over a large 16-bit region pass 2^32: 134,400 quads of red 60000.
TEST(WhiteBalanceOneShotGains, LargeSixteenBitRegionSumsDoNotWrap) {
  // The red sum is 134,400 x 60000 = 8.06e9. Kept in 32 bits it would wrap to about 3.77e9 and
  // give a red mean near 28043, and so plainly different gains.
  RawScene raw(kBayerRG16, 256, 2100, Margins{}, Flat({60000, 30000, 15000}));
  auto stage = MakeAwbStage();
  ASSERT_EQ(stage->SetParamDouble("WB_roi_width", 256), KVPR_OK);
  ASSERT_EQ(stage->SetParamDouble("WB_roi_height", 2100), KVPR_OK);
  ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
  ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
  // Shows that the full-image region was kept. Had the stage reset it to the settled 32 x 262, the
  // sums would stay far below 2^32 and the gains would come out right without testing the wrap.
  EXPECT_EQ(Param(*stage, "WB_roi_offset_x"), 0);
  EXPECT_EQ(Param(*stage, "WB_roi_height"), 2100);
  ExpectGainsNear(Gains(*stage), {1, 2, 4}, 1e-9);
}

// An odd region ending at the image's last column and line: quads that
// would reach past the image are not read.
TEST(WhiteBalanceOneShotGains, OddRegionAtTheImageEdgeReadsNothingOutside) {
  for (uint32_t format : {kBayerGR12, kBayerRG8}) {
    const double scale = DataBits(format) == 8 ? 1.0 / 20 : 1.0;
    RawScene raw(format, 37, 23, Margins{}, Flat({1000 * scale, 2000 * scale, 500 * scale}));
    auto stage = MakeAwbStage();
    ASSERT_EQ(stage->SetParamDouble("WB_roi_offset_x", 30), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("WB_roi_offset_y", 20), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("WB_roi_width", 7), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("WB_roi_height", 3), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
    ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
    ExpectGainsNear(Gains(*stage), {2, 1, 4}, 1e-9);
  }
}

// The bad-input shapes (empty, one pixel, odd sizes, padding, several
// frames) measured once, with the settled region and with one reaching the
// last column and line: a code each time, nothing read outside the image.
TEST(WhiteBalanceOneShotGains, OddShapesGiveACodeAndReadOnlyTheImage) {
  for (const kvtest::BadInputShape& shape : kvtest::BadInputShapes()) {
    for (uint32_t format : {kBayerRG8, kBayerGB12}) {
      for (bool to_the_edge : {false, true}) {
        kvtest::AttachedImage image(format, shape.width, shape.height, shape.padding, 3,
                                    shape.frames);
        image.FillPattern();
        auto stage = MakeAwbStage();
        // An empty shape is left with the zero region, since its last column or line would be at
        // -1, which is no valid offset.
        if (to_the_edge && shape.width > 0 && shape.height > 0) {
          ASSERT_EQ(stage->SetParamDouble("WB_roi_offset_x", shape.width - 1), KVPR_OK);
          ASSERT_EQ(stage->SetParamDouble("WB_roi_offset_y", shape.height - 1), KVPR_OK);
          // One pixel in the last corner is the smallest region that still fits. No whole quad can
          // start there without leaving the image.
          ASSERT_EQ(stage->SetParamDouble("WB_roi_width", 1), KVPR_OK);
          ASSERT_EQ(stage->SetParamDouble("WB_roi_height", 1), KVPR_OK);
        }
        ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
        int32_t result = KVPR_OK;
        kvtest::LoggedAt(100, [&] { result = Measure(*stage, image.buffer); });
        // Which code is right depends on the shape, so any defined result passes. Only a
        // successful measurement has its gains checked.
        EXPECT_TRUE(kvtest::IsKvprResult(result)) << shape.label << ": " << result;
        if (result == KVPR_OK) {
          const std::array<double, 3> gains = Gains(*stage);
          // Normalising makes the smallest gain 1. The cut at 20 and a largest component of at
          // most three times the mean keep the others at 60 or less, so 400 is a loose limit. The
          // comparison also fails for NaN, infinity and the 0 a new stage starts with.
          for (double g : gains) EXPECT_TRUE(g >= 1 && g <= 400) << shape.label << ": " << g;
        }
      }
    }
  }
}

// ---- the end of a one-shot measurement ----

TEST(WhiteBalanceOneShotEnd, ClearsTheRequestAndDisablesTheStage) {
  RawScene raw(kBayerRG12, 128, 64, Margins{}, Flat({1500, 1500, 1500}));
  auto stage = MakeAwbStage();
  ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
  ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
  ExpectGainsNear(Gains(*stage), {1, 1, 1}, 1e-12);
  EXPECT_EQ(Param(*stage, "WhiteBalanceManual"), 0);
  EXPECT_EQ(stage->execution_enabled, 0);
  // One request covers one image: a further call is turned away with its own code rather than
  // measuring again.
  EXPECT_EQ(stage->ProcessImage(), KVPR_PROCESSOR_EXECUTION_DISABLED);
}

// With workers the measurement runs once, on the calling thread; disabling
// the stage then stops its idle workers. Enabled again, it measures
// continuously.
TEST(WhiteBalanceOneShotEnd, StageWithWorkersMeasuresOnceAndStopsThem) {
  RawScene raw(kBayerRG12, 256, 128, Margins{}, Flat({1000, 2000, 500}));
  auto stage = MakeAwbStage(3);
  // The value is 1 for a stage made with 3 workers, so this is a started flag and not a thread
  // count.
  ASSERT_EQ(stage->workers_started, 1);
  ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
  ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
  ExpectGainsNear(Gains(*stage), {2, 1, 4}, 1e-9);
  EXPECT_EQ(stage->workers_started, 0);
  EXPECT_EQ(stage->execution_enabled, 0);

  ASSERT_EQ(stage->SetExecutionEnabled(true), KVPR_OK);
  // The one-shot result already equals the target, and a continuous step from there would change
  // nothing. Going back to 1, 1, 1 makes the half step visible.
  SetGains(*stage, 1, 1, 1);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  // Continuous: halfway from 1, 1, 1 towards 2, 1, 4.
  ExpectGainsNear(Gains(*stage), {1.5, 1, 2.5}, 1e-9);
  EXPECT_EQ(stage->execution_enabled, 1);
}

// ---- size checks ----

TEST(WhiteBalanceSizes, TotalSizeOver32768IsRefusedWithGainsUnchanged) {
  struct Size {
    int32_t w, h;
    int32_t code;
  };
  // The limit is inclusive and applies to each direction by itself: 32768 passes, 32769 is refused
  // as width or as height even when the other side is 2.
  for (const Size& s : {Size{32769, 2, KVPR_INVALID_REQUIREMENTS},
                        Size{2, 32769, KVPR_INVALID_REQUIREMENTS}, Size{32768, 2, KVPR_OK}}) {
    kvtest::MarginImage image(kBayerRG8, s.w, s.h);
    auto stage = MakeAwbStage();
    // These gains differ both from the 0 of a new stage and from the 1, 1, 1 fallback, so either
    // being written on the refused path would show.
    SetGains(*stage, 1.5, 1, 2);
    ASSERT_EQ(stage->SetParamDouble("WhiteBalanceManual", 1), KVPR_OK);
    int32_t result = KVPR_OK;
    const std::string log = kvtest::LoggedAt(4, [&] { result = Measure(*stage, image.buffer); });
    EXPECT_EQ(result, s.code) << s.w << "x" << s.h;
    if (s.code != KVPR_OK) {
      EXPECT_NE(log.find("ProcessPartition: image resolution out of range\n"), std::string::npos)
          << log;
      ExpectGainsNear(Gains(*stage), {1.5, 1, 2}, 0);
      // A refused image does not use up the request. It stays set and the stage stays enabled, so
      // the measurement is still pending for a later image.
      EXPECT_EQ(Param(*stage, "WhiteBalanceManual"), 1);
      EXPECT_EQ(stage->execution_enabled, 1);
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

struct EnableCase {
  double enabled;
  double width_full, height_full;
  int32_t code;
};

TEST(WhiteBalanceSizes, EnablingWhiteBalanceChecksTheFullSize) {
  // One oversized direction is enough for a refusal, 32768 is still accepted, and switching white
  // balance off is accepted whatever the size.
  const EnableCase cases[] = {
      {1, 40000, 100, KVPR_INVALID_ARG},
      {1, 100, 32769, KVPR_INVALID_ARG},
      {1, 32768, 32768, KVPR_OK},
      {0, 40000, 40000, KVPR_OK},
  };
  for (const EnableCase& c : cases) {
    auto stage = MakeAwbStage();
    // The full size has to be stored first, because the check runs when the enable parameter is
    // set and reads the size held at that moment.
    ASSERT_EQ(stage->SetParamDouble("ImageWidthFull", c.width_full), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("ImageHeightFull", c.height_full), KVPR_OK);
    int32_t result = KVPR_OK;
    const std::string log = kvtest::LoggedAt(
        4, [&] { result = stage->SetParamDouble("DebayerWhiteBalanceEnabled", c.enabled); });
    EXPECT_EQ(result, c.code) << c.width_full << "x" << c.height_full;
    // Compares two conditions, so the message must appear on a refusal and must be absent when the
    // value is accepted.
    EXPECT_EQ(log.find("DIRI_AWB: Image dimensions are over the capabilities of AWB processor\n") !=
                  std::string::npos,
              c.code != KVPR_OK)
        << log;
    // The refused value stays stored.
    EXPECT_EQ(Param(*stage, "DebayerWhiteBalanceEnabled"), c.enabled);
  }
}

// ---- slots ----

TEST(WhiteBalanceSlots, ThirtySixBayerPairsEachToItself) {
  auto stage = MakeAwbStage();
  const uint32_t bayer[] = {0x0108000A, 0x01080009, 0x0108000B, 0x01080008, 0x80000209, 0x80000409,
                            0x80000109, 0x80000309, 0x0110000E, 0x0110000D, 0x0110000F, 0x0110000C,
                            0x8000020B, 0x8000040B, 0x8000010B, 0x8000030B, 0x01100012, 0x01100011,
                            0x01100013, 0x01100010, 0x8000020D, 0x8000040D, 0x8000010D, 0x8000030D,
                            0x0110010B, 0x0110010A, 0x0110010C, 0x01100109, 0x8000020F, 0x8000040F,
                            0x8000010F, 0x8000030F, 0x01100030, 0x0110002F, 0x01100031, 0x0110002E};
  kvtest::LoggedAt(100, [&] {
    for (uint32_t f : bayer) {
      // Starts at 0, which is not in the list, so the comparison below proves that the stage wrote
      // the output format.
      uint32_t out = 0;
      EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), f, &out), KVPR_OK) << f;
      EXPECT_EQ(out, f);
      EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), f, f), KVPR_OK);
    }
    // Both formats are supported on their own, yet the pair is refused: input and output format
    // must be the same.
    EXPECT_NE(stage->slots.IsCapableProcessingFormats(stage.get(), 0x01080009, 0x0108000A),
              KVPR_OK);
    EXPECT_NE(stage->slots.IsInputFormatSupported(stage.get(), 0x01080001, nullptr), KVPR_OK);
    EXPECT_NE(stage->slots.IsInputFormatSupported(stage.get(), 0x010C0059, nullptr), KVPR_OK);
  });
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 0), 1u);
}

TEST(WhiteBalanceSlots, InitializeZeroesTheRegionOnly) {
  // Set up step by step here so that the region and gains already hold nonzero values when
  // Initialize runs. That shows which of them it clears.
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_AWB), KVPR_OK);
  for (const char* name : kRegionNames) ASSERT_EQ(stage.SetParamDouble(name, 9), KVPR_OK);
  SetGains(stage, 3, 3, 3);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  for (const char* name : kRegionNames) EXPECT_EQ(Param(stage, name), 0) << name;
  ExpectGainsNear(Gains(stage), {3, 3, 3}, 0);
  EXPECT_NE(stage.private_data, nullptr);
}

// ---- through the chain ----

// The chain hands the measured gains to the demosaic stage: an attenuated
// grey comes out grey, and the disabled white-balance stage is skipped on
// later images.
TEST(WhiteBalanceChain, DemosaicStageReceivesTheGains) {
  // With gains 2, 1, 4 these samples all become 1600, so a grey output can only come from the
  // right gain reaching the right channel.
  RawScene raw(kBayerRG12, 128, 64, Margins{}, Flat({800, 1600, 400}));
  ImageProcessorsChain chain;
  auto* white_balance = new ImageProcessor;
  ASSERT_EQ(white_balance->SetProcessorType(KVP_PROC_TYPE_AWB), KVPR_OK);
  ASSERT_EQ(white_balance->SetThreadsCount(0), KVPR_OK);
  ASSERT_EQ(white_balance->Initialize(), KVPR_OK);
  ASSERT_EQ(white_balance->SetInPlaceProcessing(true), KVPR_OK);
  // White balance is added ahead of the demosaic stage, so the gains measured on an image can
  // already be applied to that same image.
  ASSERT_EQ(chain.AddProcessor(white_balance), KVPR_OK);
  auto* demosaic = new ImageProcessor;
  ASSERT_EQ(demosaic->SetProcessorType(KVP_PROC_TYPE_Demosaic), KVPR_OK);
  ASSERT_EQ(demosaic->SetThreadsCount(2), KVPR_OK);
  ASSERT_EQ(demosaic->Initialize(), KVPR_OK);
  ASSERT_EQ(demosaic->SetParamDouble("GammaCorrectionIntensity", 1.0), KVPR_OK);
  ASSERT_EQ(demosaic->SetParamDouble("GammaCorrectionColor", 0.8), KVPR_OK);
  ASSERT_EQ(demosaic->SetParamDouble("SharpeningStrength", 1.0), KVPR_OK);
  ASSERT_EQ(demosaic->SetParamDouble("ProcessOutputPixelFormat", kRGB8), KVPR_OK);
  ASSERT_EQ(chain.AddProcessor(demosaic), KVPR_OK);

  ASSERT_EQ(chain.SetProcessorParam("WhiteBalanceManual", KVP_PROC_TYPE_AWB, 1), KVPR_OK);
  // The first image is measured. On the second the white-balance stage is disabled, and the
  // demosaic stage must still work with the gains found before.
  for (int image = 0; image < 2; ++image) {
    ASSERT_EQ(chain.Process(&raw.image.buffer, nullptr), KVPR_OK) << image;
    for (const char* name :
         {"WhiteBalanceGainRed", "WhiteBalanceGainGreen", "WhiteBalanceGainBlue"}) {
      double measured = 0, used = 0;
      ASSERT_EQ(chain.GetProcessorParam(name, KVP_PROC_TYPE_AWB, &measured), KVPR_OK);
      ASSERT_EQ(chain.GetProcessorParam(name, KVP_PROC_TYPE_Demosaic, &used), KVPR_OK);
      // Compared exactly: the gains are handed over as they are, with no rounding on the way.
      EXPECT_EQ(measured, used) << name;
    }
    EXPECT_EQ(white_balance->execution_enabled, 0);
    const ImageBuffer* out = demosaic->GetOutputBuffer();
    ASSERT_NE(out, nullptr);
    const uint8_t* rgb = out->data + out->data_offset;
    // Away from the borders every pixel is grey within a few codes.
    for (int y = 8; y < 56; ++y) {
      for (int x = 8; x < 120; ++x) {
        // Three bytes per pixel and lines of 128 pixels with no padding between them, so a line
        // takes 384 bytes.
        const uint8_t* px = rgb + (static_cast<size_t>(y) * 128 + x) * 3;
        EXPECT_NEAR(px[0], px[1], 3) << x << "," << y;
        EXPECT_NEAR(px[2], px[1], 3) << x << "," << y;
        // Black pixels would also pass the two grey checks, so the green level has to show that
        // there is a real picture.
        ASSERT_GT(px[1], 50);
      }
    }
  }
  ExpectGainsNear(Gains(*white_balance), {2, 1, 4}, 1e-9);
}

}  // namespace

}  // namespace white_balance_one_shot_test
