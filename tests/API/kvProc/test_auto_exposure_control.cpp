// The auto exposure and gain stage: the control law (worked examples and a
// plain reference of the priority split and the limits), the sampling step
// and the sampled mean, the measuring region it writes back, and the closed
// loop with a simulated linear camera.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_AEAG.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace auto_exposure_control_test {

namespace {

using kvtest::MarginImage;
using kvtest::Margins;

using namespace kvtest::pixel_formats;
constexpr uint32_t kMono24In32 = 0x80000018;  // 24 data bits in 32-bit words
// Stands for "no mean": the law gets it when there was nothing to measure. Comparisons with it are
// false, so tests of a mean must use std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the control law ----

AeagLawInput Law(double mean, double priority, double exposure = 1000, double gain = 0) {
  // Base input for the law tests. With a usable maximum of 4095 and a level of 40 % the target
  // mean is 0.4 x 4095 = 1638, so the expected values follow from r = 1638 / mean. The limits are
  // 0 to 200000 for the exposure and 0 to 10 for the gain; a test that needs others changes the
  // returned struct.
  AeagLawInput in{};
  in.mean = static_cast<float>(mean);
  in.usable_max = 4095;
  in.level = 40;
  in.exposure = exposure;
  in.gain = gain;
  in.def_gain = 0;
  in.priority = priority;
  in.exposure_min = 0;
  in.exposure_max = 200000;
  in.gain_min = 0;
  in.gain_max = 10;
  return in;
}

TEST(AutoExposureLaw, TargetMeanChangesNothing) {
  // A mean of 1638 gives r = 1, inside the dead band, so the result must not depend on the
  // priority. The gain starts at 3, not at its minimum, so that a reset would show.
  for (double p : {0.0, 0.5, 0.8, 1.0}) {
    const AeagLawResult r = DIRI_AEAG_ControlLaw(Law(1638, p, 1000, 3));
    EXPECT_EQ(r.exposure, 1000) << p;
    EXPECT_EQ(r.gain, 3) << p;
  }
}

TEST(AutoExposureLaw, HalfTheTargetDoublesExposureOrAddsSixDecibels) {
  // 819 is half of 1638, so r = 2. With priority 1 the exposure takes the whole factor, 1000 to
  // 2000. With priority 0 the gain takes it as 20 x log10(2), about 6.02 dB, and the exposure
  // stays.
  const AeagLawResult exposure_only = DIRI_AEAG_ControlLaw(Law(819, 1));
  EXPECT_EQ(exposure_only.exposure, 2000);
  EXPECT_EQ(exposure_only.gain, 0);
  const AeagLawResult gain_only = DIRI_AEAG_ControlLaw(Law(819, 0));
  EXPECT_EQ(gain_only.exposure, 1000);
  EXPECT_NEAR(gain_only.gain, 20 * std::log10(2.0), 1e-9);
  EXPECT_NEAR(gain_only.gain, 6.02, 0.005);
  // The gain offset cancels out of the gain law.
  AeagLawInput with_offset = Law(819, 0, 1000, 1.5);
  // The offset is added to the gain before the conversion to a power and subtracted from the
  // result: 1.5 + 4 + 6.02 - 4 = 7.52, the same as with an offset of 0.
  with_offset.def_gain = 4;
  EXPECT_NEAR(DIRI_AEAG_ControlLaw(with_offset).gain, 1.5 + 20 * std::log10(2.0), 1e-9);
}

TEST(AutoExposureLaw, DarkMeanCountsAsOne) {
  // Zero, a fraction and a negative value take the same path. A mean can be negative because the
  // black level is subtracted from it, and without the floor of 1 the ratio would divide by zero
  // or change sign.
  for (double mean : {0.0, 0.25, -3.0}) {
    AeagLawInput in = Law(mean, 1, 100);
    in.exposure_max = 1000000;
    // r = 40 x 4095 / 100 = 1638.
    EXPECT_EQ(DIRI_AEAG_ControlLaw(in).exposure, 163800) << mean;
  }
}

TEST(AutoExposureLaw, NearSaturationDropsTheGainFirst) {
  // 95 % of 4095: the gain falls to GainMin, then the exposure takes r.
  AeagLawInput in = Law(0.95 * 4095, 1, 1000, 5);
  in.gain_min = 1;
  // 0.95 x 4095 lies above the 90 % threshold of 3685.5, so the gain goes from 5 to 1 although
  // priority 1 otherwise leaves it alone. The exposure is scaled by r alone, 1000 x 40 / 95 = 421
  // after rounding down; the drop in gain is not made up for.
  const AeagLawResult r = DIRI_AEAG_ControlLaw(in);
  EXPECT_EQ(r.gain, 1);
  EXPECT_EQ(r.exposure, std::floor(1000 * (40.0 / 95.0)));
  // Below 90 % the gain stays.
  in.mean = static_cast<float>(0.85 * 4095);
  EXPECT_EQ(DIRI_AEAG_ControlLaw(in).gain, 5);
}

TEST(AutoExposureLaw, UpperExposureLimitWinsOverTheLowerOne) {
  // The mean is on target, so the law proper leaves 500 and only the limits act. A minimum of
  // 300000 above the maximum of 200000 must give 200000, which fixes the order: lower limit first,
  // upper limit last.
  AeagLawInput in = Law(1638, 1, 500);
  in.exposure_min = 300000;
  EXPECT_EQ(DIRI_AEAG_ControlLaw(in).exposure, 200000);
  in.exposure_min = 700;
  EXPECT_EQ(DIRI_AEAG_ControlLaw(in).exposure, 700);
}

TEST(AutoExposureLaw, NoMeanKeepsTheValuesWithinTheLimits) {
  // Without a mean there is no ratio, but the limits and the rounding still apply: 500000 becomes
  // 200000, gain 12 becomes 10, 750.9 becomes 750 and gain -2 becomes 0.
  AeagLawInput in = Law(kNaN, 0.5, 500000, 12);
  AeagLawResult r = DIRI_AEAG_ControlLaw(in);
  EXPECT_EQ(r.exposure, 200000);
  EXPECT_EQ(r.gain, 10);
  in = Law(kNaN, 0.5, 750.9, -2);
  r = DIRI_AEAG_ControlLaw(in);
  EXPECT_EQ(r.exposure, 750);
  EXPECT_EQ(r.gain, 0);
}

// The law as written: dead band, near saturation, the three priority rules
// and the limits in order.
AeagLawResult LawReference(const AeagLawInput& in) {
  // Pass finite means only. A NaN is not replaced by 1 here; it would make r NaN, miss the dead
  // band and run into the priority rules, where the tested law keeps the old values.
  double m = in.mean < 1 ? 1 : in.mean;
  double e = std::floor(std::max(0.0, in.exposure));
  double g = in.gain;
  const double d = in.def_gain, p = in.priority, A = in.usable_max;
  const double r = in.level * A / (100 * m);
  // Both bounds are exclusive: a ratio of exactly 0.9 or 1.1 is already corrected. Inside the band
  // only the rounding of the exposure and the limits below have an effect.
  if (!(r > 0.9 && r < 1.1)) {
    // This has to come before F is computed, so that the gain rules start from the lowered gain.
    // The ratio r is not recomputed for the drop.
    if (m >= 0.9 * A) g = in.gain_min;
    const double F = std::pow(10, (g + d) / 10);
    if (p == 1) {
      e = std::floor(e * F * r / F);
    } else if (p == 0) {
      g = 10 * std::log10(r * r * F) - d;
    } else {
      // The exposure's share of the correction is a power of r, and r / a is left for the gain.
      // With p = 0.5 the exponent is about 0.5: for r = 4, a is about 2, so an exposure of 1000
      // becomes 2000 and a gain of 1 rises by about 6.02 to 7.02.
      const double a = std::pow(10, std::pow(std::sin(1.57135 * p), 2) * std::log10(r));
      const double e1 = std::floor(e * a);
      const double g1 = 10 * std::log10((r / a) * (r / a) * F) - d;
      // When the exposure's share does not fit, the exposure is pinned to its maximum and the gain
      // is worked out from the whole r, not from r / a. With mean 200, exposure 150000 and gain 1,
      // r = 8.19 and the gain becomes 1 + 20 x log10(8.19), about 19.27.
      if (e1 > in.exposure_max) {
        g = g1 > in.gain_max ? in.gain_max : 10 * std::log10(F * r * r) - d;
        e = in.exposure_max;
      } else if (g1 > in.gain_max) {
        // The gain's share does not fit, so the gain is pinned and the exposure takes the whole r
        // instead of its share. With mean 100, exposure 1000 and a gain limit of 10, r = 16.38 and
        // the exposure ends near 16380. It may now pass its own maximum, which the limits below
        // catch.
        e = std::floor(e * r);
        g = in.gain_max;
      } else {
        e = e1;
        g = g1;
      }
    }
  }
  // The order matters when a minimum lies above its maximum: the maximum is applied again after
  // the minimum, for the exposure as for the gain, and so has the last word.
  e = std::min<double>(e, in.exposure_max);
  e = std::max<double>(e, in.exposure_min);
  if (e >= in.exposure_max) e = in.exposure_max;
  if (g > in.gain_max) g = in.gain_max;
  g = std::max(g, in.gain_min);
  g = std::min(g, in.gain_max);
  return {e, g};
}

struct LawCase {
  // Becomes the last part of the test's name, so it must be unique within the table and use only
  // letters, digits and underscores, as GoogleTest requires.
  const char* label;
  double mean, priority, exposure, gain;
  uint32_t exposure_max;
  double gain_max;
};

class AutoExposureLawTable : public ::testing::TestWithParam<LawCase> {};

TEST_P(AutoExposureLawTable, MatchesTheLawAsWritten) {
  const LawCase& c = GetParam();
  AeagLawInput in = Law(c.mean, c.priority, c.exposure, c.gain);
  in.exposure_max = c.exposure_max;
  in.gain_max = c.gain_max;
  // Minimums other than 0 make the lower limits visible: the case GainOnlyBelowLimit works out a
  // gain of about -4.6 and has to end at 0.5.
  in.exposure_min = 20;
  in.gain_min = 0.5;
  const AeagLawResult want = LawReference(in);
  const AeagLawResult got = DIRI_AEAG_ControlLaw(in);
  // Exposures are whole numbers; the reference rounds e x F x r / F as
  // e x r, which may differ by the last unit.
  EXPECT_NEAR(got.exposure, want.exposure, 1.0);
  // The tolerance of 1 above would let a fraction through, so whole numbers are checked
  // separately.
  EXPECT_EQ(got.exposure, std::floor(got.exposure));
  EXPECT_NEAR(got.gain, want.gain, 1e-9);
  EXPECT_GE(got.exposure, 20);
  EXPECT_LE(got.exposure, c.exposure_max);
  EXPECT_GE(got.gain, 0.5);
  EXPECT_LE(got.gain, c.gain_max);
}

// The cases are picked by branch of the law. The two edge cases lie just outside the dead band: a
// mean of 1638 / 1.1 - 1 gives r of about 1.1007, and 1638 / 0.9 + 1 gives about 0.8995.
// SplitNearSaturation, at 4000, lowers the gain before the split.
INSTANTIATE_TEST_SUITE_P(
    Branches, AutoExposureLawTable,
    ::testing::Values(LawCase{"SplitWithinLimits", 409.5, 0.5, 1000, 1, 200000, 10},
                      LawCase{"SplitDarker", 100, 0.3, 2000, 0.5, 200000, 20},
                      LawCase{"SplitBrighter", 3000, 0.7, 5000, 4, 200000, 10},
                      LawCase{"SplitExposureOverLimitGainFits", 200, 0.9, 150000, 1, 200000, 30},
                      LawCase{"SplitExposureOverLimitGainOver", 20, 0.5, 150000, 8, 200000, 10},
                      LawCase{"SplitGainOverLimit", 100, 0.2, 1000, 9, 200000, 10},
                      LawCase{"SplitNearSaturation", 4000, 0.5, 10000, 6, 200000, 10},
                      LawCase{"ExposureOnlyOverLimit", 10, 1, 50000, 2, 200000, 10},
                      LawCase{"GainOnlyOverLimit", 10, 0, 1000, 2, 200000, 10},
                      LawCase{"GainOnlyBelowLimit", 3500, 0, 1000, 2, 200000, 10},
                      LawCase{"EdgeOfDeadBandLow", 1638 / 1.1 - 1, 0.5, 1000, 1, 200000, 10},
                      LawCase{"EdgeOfDeadBandHigh", 1638 / 0.9 + 1, 0.5, 1000, 1, 200000, 10}),
    [](const ::testing::TestParamInfo<LawCase>& info) { return std::string(info.param.label); });

// ---- the sampling step ----

TEST(AutoExposureSampling, StepIsTheSmallestOddOneWithinTheBound) {
  // The bound is largest sample x (count / step) <= 2^32, with an integer division. For 65535 and
  // 1000000 samples a step of 15 leaves 66666 samples, about 4.37e9 and too many; 17 leaves 58823,
  // about 3.85e9, which fits.
  EXPECT_EQ(DIRI_AEAG_SamplingStep(4095, 2448u * 2048u, 7), 7u);
  EXPECT_EQ(DIRI_AEAG_SamplingStep(65535, 1000000, 7), 17u);
  EXPECT_EQ(DIRI_AEAG_SamplingStep(65535, 1800000, 5), 29u);
  EXPECT_EQ(DIRI_AEAG_SamplingStep(0, 1000000, 5), 5u);
  // A comparison with NaN is false, so the bound never asks for a larger step and the first one is
  // returned, as for a maximum of 0.
  EXPECT_EQ(DIRI_AEAG_SamplingStep(kNaN, 1000000, 7), 7u);
  // 2^32 - 1 per sample: at most one sample fits.
  EXPECT_EQ(DIRI_AEAG_SamplingStep(4294967295.0, 1000, 5), 501u);
  // Even one sample of 2^33 exceeds the bound, so the step must grow until 1000 / step is 0; the
  // first odd step that does this is 1001.
  EXPECT_EQ(DIRI_AEAG_SamplingStep(4294967296.0 * 2, 1000, 5), 1001u);
  std::mt19937_64 rng(5);
  // Checks the property itself, not fixed answers: the step is odd, meets the bound, and the odd
  // step before it does not. The constant seed repeats the same 2000 inputs in every run, and the
  // first step alternates between 5 and 7.
  for (int i = 0; i < 2000; ++i) {
    const double a = static_cast<double>(rng() % 70000);
    const uint64_t n = rng() % 5000000;
    const uint64_t first = i % 2 == 0 ? 5 : 7;
    const uint64_t k = DIRI_AEAG_SamplingStep(a, n, first);
    ASSERT_EQ(k % 2, 1u);
    ASSERT_GE(k, first);
    ASSERT_LE(a * static_cast<double>(n / k), 4294967296.0) << a << " " << n;
    // At the first step there is no smaller candidate to disprove. Above it, step - 2 is still at
    // least the first step, because both are odd.
    if (k > first) {
      ASSERT_GT(a * static_cast<double>(n / (k - 2)), 4294967296.0) << a << " " << n;
    }
  }
}

// ---- the stage ----

std::unique_ptr<ImageProcessor> MakeAeagStage(uint32_t workers = 0) {
  return kvtest::MakeStage(KVP_PROC_TYPE_AEAG, workers);
}

double Param(const ImageProcessor& stage, const char* name) {
  // The value -1 is returned if the read fails. The failure is recorded without ending the test,
  // so the caller's own comparison still runs.
  double v = -1;
  EXPECT_EQ(stage.GetParamDouble(name, &v), KVPR_OK) << name;
  return v;
}

struct Logged {
  int32_t result = -1;
  // The mean stays NaN and the exposure -1 when no trace line could be parsed. A parsed line that
  // prints nan gives a NaN mean as well, but it also fills in the exposure.
  double mean = kNaN;
  int exposure = -1;
  std::string log;
};

// One image through the stage, in place; the mean and exposure of its trace
// line.
Logged RunImage(ImageProcessor& stage, ImageBuffer& image, uint32_t black = 0) {
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image);
  // Written on each run, so a black level from an earlier image does not carry over to the next
  // call on the same stage.
  EXPECT_EQ(stage.SetParamDouble("ImageBlackLevel", black), KVPR_OK);
  Logged out;
  out.log = kvtest::LoggedAt(1, [&] { out.result = stage.ProcessImage(); });
  const size_t at = out.log.find("DIRI_AEAG mean ");
  if (at != std::string::npos) {
    char text[32] = {};
    // The width 31 leaves room for the terminating zero in the 32 bytes. Both fields must parse
    // before the mean is taken over.
    if (std::sscanf(out.log.c_str() + at, "DIRI_AEAG mean %31s exp %d", text, &out.exposure) == 2) {
      out.mean = std::strtod(text, nullptr);
    }
  }
  return out;
}

TEST(AutoExposureStage, InitializeSetsTheStartingValues) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_AEAG), KVPR_OK);
  // Two values set before Initialize show the difference: defGain survives it, while the region
  // width of 17 is put back to 0. Parameters other than defGain in the table below therefore have
  // to be set after Initialize to last.
  ASSERT_EQ(stage.SetParamDouble("defGain", 2.5), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble("AEAG_roi_width", 17), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  const struct {
    const char* name;
    double value;
  } want[] = {{"ExposureTime", 1000},   {"ExposureTimeMin", 0},
              {"AE_max_limit", 200000}, {"Gain", 0},
              {"GainMin", 0},           {"AG_max_limit", 10},
              {"AEAGLevel", 40},        {"Exposure_priority", 0.8},
              {"AEAG_roi_offset_x", 0}, {"AEAG_roi_offset_y", 0},
              {"AEAG_roi_width", 0},    {"AEAG_roi_height", 0},
              {"defGain", 2.5}};
  for (const auto& w : want) EXPECT_EQ(Param(stage, w.name), w.value) << w.name;
}

TEST(AutoExposureStage, EveryFormatPairIsAccepted) {
  auto stage = MakeAeagStage();
  for (uint32_t in : {kMono8, kMono16, 0x02180014u, 0x12345678u}) {
    for (uint32_t out : {kMono8, 0x010C0047u, 0x12345678u}) {
      EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), in, out), KVPR_OK);
    }
    // A marker value: the stage accepts the format but must not write an output format, and it
    // must also accept a null pointer in its place.
    uint32_t output = 0xCAFE;
    EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), in, &output), KVPR_OK);
    EXPECT_EQ(output, 0xCAFEu);
    EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), in, nullptr), KVPR_OK);
  }
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 7), 1u);
}

// Uniform 12-bit images: the worked examples through the stage.
TEST(AutoExposureStage, WorkedExamples) {
  struct Case {
    const char* label;
    uint16_t value;
    double priority, gain_min, start_gain;
    double want_exposure, want_gain;
  };
  // The exposure starts at 1000, the value Initialize sets. In DarkCountsAsOne r = 1638 asks for
  // 1638000, which the limit cuts to 200000. In NearSaturationGainMinFirst 3890 is above 3685.5,
  // so the gain falls from 6 to 1.5 and the exposure becomes 421.
  const Case cases[] = {
      {"AtTarget", 1638, 0.8, 0, 2, 1000, 2},
      {"HalfTargetExposure", 819, 1, 0, 0, 2000, 0},
      {"HalfTargetGain", 819, 0, 0, 0, 1000, 20 * std::log10(2.0)},
      {"DarkCountsAsOne", 0, 1, 0, 0, 200000, 0},
      {"NearSaturationGainMinFirst", 3890, 1, 1.5, 6, std::floor(1000 * 1638.0 / 3890.0), 1.5},
  };
  for (const Case& c : cases) {
    MarginImage image(kMono12, 64, 48);
    for (size_t i = 0; i < 64 * 48; ++i) image.Set<uint16_t>(i, c.value);
    // The exposure in the trace line comes from the image's own value, not from the ExposureTime
    // parameter; 1234 differs from the parameter's 1000, so the two cannot be confused.
    image.buffer.secondary.value = 1234;
    // The stage runs in place on this memory, yet it only measures. The copy proves that no byte
    // changes, neither pixels nor anything else in the memory.
    const std::vector<uint8_t> before = image.memory();
    auto stage = MakeAeagStage();
    ASSERT_EQ(stage->SetParamDouble("Exposure_priority", c.priority), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("GainMin", c.gain_min), KVPR_OK);
    ASSERT_EQ(stage->SetParamDouble("Gain", c.start_gain), KVPR_OK);
    const Logged run = RunImage(*stage, image.buffer);
    ASSERT_EQ(run.result, KVPR_OK) << c.label;
    EXPECT_NEAR(run.mean, c.value, 1e-6) << c.label;
    EXPECT_EQ(run.exposure, 1234) << c.label;
    EXPECT_EQ(Param(*stage, "ExposureTime"), c.want_exposure) << c.label;
    EXPECT_NEAR(Param(*stage, "Gain"), c.want_gain, 1e-9) << c.label;
    EXPECT_EQ(image.memory(), before) << c.label;
  }
}

// A black level at or above full scale leaves no usable range to steer
// towards: the values stay where they were instead of being driven to a
// limit by a usable maximum of 0 or one wrapped around 32 bits.
TEST(AutoExposureStage, ABlackLevelAtOrAboveFullScaleKeepsExposureAndGain) {
  // Full scale minus black is 0 when they are equal and wraps in 32 bits beyond that. The largest
  // black level is the trap: 4095 - 0xFFFFFFFF wraps to 4096, which looks like an ordinary usable
  // maximum.
  const struct {
    const char* label;
    uint32_t format;
    uint16_t value;
    uint32_t black;
  } cases[] = {
      {"Mono12AtFullScale", kMono12, 4095, 4095},
      {"Mono12JustAbove", kMono12, 4095, 4096},
      {"Mono12FarAbove", kMono12, 1000, 70000},
      {"Mono12LargestBlack", kMono12, 0, 0xFFFFFFFFu},
      {"Mono8AtFullScale", kMono8, 255, 255},
      {"Mono8Above", kMono8, 10, 300},
  };
  for (const auto& c : cases) {
    for (double priority : {0.0, 0.8, 1.0}) {
      SCOPED_TRACE(std::string(c.label) + " priority " + std::to_string(priority));
      MarginImage image(c.format, 64, 48);
      for (size_t i = 0; i < 64 * 48; ++i) {
        if (c.format == kMono8) {
          image.Set<uint8_t>(i, static_cast<uint8_t>(c.value));
        } else {
          image.Set<uint16_t>(i, c.value);
        }
      }
      auto stage = MakeAeagStage();
      ASSERT_EQ(stage->SetParamDouble("Exposure_priority", priority), KVPR_OK);
      // Both values differ from the starting 1000 and 0 and lie inside the limits, so finding them
      // unchanged rules out a reset as well as a clamp.
      ASSERT_EQ(stage->SetParamDouble("ExposureTime", 5000), KVPR_OK);
      ASSERT_EQ(stage->SetParamDouble("Gain", 3), KVPR_OK);
      const Logged run = RunImage(*stage, image.buffer, c.black);
      ASSERT_EQ(run.result, KVPR_OK);
      EXPECT_EQ(Param(*stage, "ExposureTime"), 5000);
      EXPECT_EQ(Param(*stage, "Gain"), 3);
    }
  }
  // Just below full scale there is a range of 1, and the law steers: a
  // sample at that one level above black is 100 % of it, above the 40 %
  // target, so the exposure shrinks.
  MarginImage image(kMono12, 64, 48);
  // The mean is 4095 - 4094 = 1 and the usable maximum is also 1, so r = 40 x 1 / (100 x 1) = 0.4
  // and the exposure should drop to about 2000.
  for (size_t i = 0; i < 64 * 48; ++i) image.Set<uint16_t>(i, 4095);
  auto stage = MakeAeagStage();
  ASSERT_EQ(stage->SetParamDouble("Exposure_priority", 1.0), KVPR_OK);
  ASSERT_EQ(stage->SetParamDouble("ExposureTime", 5000), KVPR_OK);
  ASSERT_EQ(RunImage(*stage, image.buffer, 4094).result, KVPR_OK);
  EXPECT_LT(Param(*stage, "ExposureTime"), 5000);
}

// ---- the sampled mean ----

// Every k-th sample of the region's lines (or of the whole image as one run
// when the region is the whole image), k the smallest odd step from 5 (7)
// keeping A x samples / k within 2^32.
double ReferenceMean(const MarginImage& image, uint32_t bytes, bool is_float, uint32_t rx,
                     uint32_t ry, uint32_t w, uint32_t h, double a, uint32_t black) {
  const ImageBufferDimensions& d = image.buffer.dimensions;
  const uint64_t pitch = d.TotalWidth;
  // The region's offsets count from the active area, so the left margins are added to reach a
  // column of the whole image; the top margins do the same for rows.
  const uint64_t x0 =
      d.Area0Left + d.Area1Left + d.Area2Left + d.Area3Left + d.Area4Left + d.Area5Left + rx;
  const uint64_t y0 =
      d.Area0Top + d.Area1Top + d.Area2Top + d.Area3Top + d.Area4Top + d.Area5Top + ry;
  auto sample = [&](uint64_t index) -> double {
    if (is_float) return image.At<float>(index);
    if (bytes == 1) return image.At<uint8_t>(index);
    if (bytes == 2) return image.At<uint16_t>(index);
    return image.At<uint32_t>(index);
  };
  // Steps of 2 keep k odd. The loop ends at the latest when k exceeds n, because n / k is then 0.
  auto step_from = [&](uint64_t k, uint64_t n) {
    while (a * static_cast<double>(n / k) > 4294967296.0) k += 2;
    return k;
  };
  double sum = 0;
  uint64_t count = 0;
  // Compared with the total size, margins included. A region that covers the whole active area of
  // an image with margins therefore still goes line by line, with steps from 5.
  if (w == pitch && h == static_cast<uint64_t>(d.TotalHeight)) {
    const uint64_t n = uint64_t{w} * h;
    const uint64_t k = step_from(7, n);
    // Rounding down leaves out the tail: 64 x 48 = 3072 samples at step 7 give 438, the last one
    // at index 3059.
    count = n / k;
    for (uint64_t i = 0; i < count; ++i) sum += sample(i * k);
  } else {
    // The step is derived from the region's total size, but each line starts again at its first
    // column, so the samples must be counted. A 41 x 23 region at step 5 takes 9 per line, 207 in
    // all, where 943 / 5 would give 188.
    const uint64_t k = step_from(5, uint64_t{w} * h);
    for (uint64_t r = 0; r < h; ++r) {
      for (uint64_t c = 0; c < w; c += k) {
        sum += sample((y0 + r) * pitch + x0 + c);
        ++count;
      }
    }
  }
  // The black level comes off the finished mean in floating point, so the result may be negative
  // instead of wrapping. A region without samples has no mean and gives NaN.
  return count == 0 ? kNaN : sum / static_cast<double>(count) - black;
}

struct MeanCase {
  const char* label;
  uint32_t format;
  int32_t width, height;
  Margins margins;
  uint32_t roi[4];  // x, y, width, height; all 0: the active area
  uint32_t black;
  double saturation;  // float formats
};

class AutoExposureMean : public ::testing::TestWithParam<MeanCase> {};

TEST_P(AutoExposureMean, IsTheSampledMeanOfTheRegion) {
  const MeanCase& c = GetParam();
  pixel_format_info_t info{};
  ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(c.format, &info), KVPR_OK);
  const bool is_float = info.is_float != 0;
  // Size of the word that holds one sample, not of its data bits: 12 bits sit in 2 bytes, 24 bits
  // in 4.
  const uint32_t bytes = info.data_bits <= 8 ? 1 : info.data_bits <= 16 ? 2 : 4;
  MarginImage image(c.format, c.width, c.height, c.margins, 1);
  image.buffer.saturation = c.saturation;
  const size_t n = image.image_size() / bytes;
  std::mt19937 rng(c.width * 31 + c.height);
  for (size_t i = 0; i < n; ++i) {
    // Samples at multiples of small steps differ from the rest, so that a
    // wrong step shows.
    const uint32_t v =
        rng() % (1u << std::min<uint32_t>(info.data_bits, 24)) / (i % 5 == 0 ? 1 : 3);
    if (is_float) {
      // Multiples of 0.5 from 0 to 2047.5 are exact in a float, so the stored samples add no
      // rounding error to the comparison.
      image.Set<float>(i, static_cast<float>(v % 4096) * 0.5f);
    } else if (bytes == 1) {
      image.Set<uint8_t>(i, static_cast<uint8_t>(v));
    } else if (bytes == 2) {
      image.Set<uint16_t>(i, static_cast<uint16_t>(v));
    } else {
      image.Set<uint32_t>(i, v);
    }
  }
  auto stage = MakeAeagStage();
  const char* names[4] = {"AEAG_roi_offset_x", "AEAG_roi_offset_y", "AEAG_roi_width",
                          "AEAG_roi_height"};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(stage->SetParamDouble(names[i], c.roi[i]), KVPR_OK);
  const Logged run = RunImage(*stage, image.buffer, c.black);
  ASSERT_EQ(run.result, KVPR_OK);
  // The expected region after the run: four zeros stand for the active area, and the stage must
  // write the real size back into its parameters.
  uint32_t roi[4] = {c.roi[0], c.roi[1], c.roi[2], c.roi[3]};
  if (roi[0] == 0 && roi[1] == 0 && roi[2] == 0 && roi[3] == 0) {
    roi[2] = static_cast<uint32_t>(c.width);
    roi[3] = static_cast<uint32_t>(c.height);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Param(*stage, names[i]), roi[i]) << names[i];
  // Largest sample used for the step. For integers it is full scale less the black level, for
  // example 4095 - 200 = 3895; for floats it is the image's saturation as given. The 64-bit shift
  // keeps the expression defined for 32 data bits.
  const double a = is_float
                       ? c.saturation
                       : static_cast<double>(static_cast<uint32_t>(
                             static_cast<uint32_t>(uint64_t{1} << info.data_bits) - 1u - c.black));
  const double want =
      ReferenceMean(image, bytes, is_float, roi[0], roi[1], roi[2], roi[3], a, c.black);
  EXPECT_NEAR(run.mean, want, std::fabs(want) * 1e-6 + 1e-3) << run.log;
}

// The sizes are chosen to force different steps. Mono24InWords needs 117: 30000 / 117 = 256
// samples of 16777215 stay within 2^32, while 115 would leave 260. Mono8MarginsWholeActive covers
// the active area but still goes line by line.
INSTANTIATE_TEST_SUITE_P(
    Regions, AutoExposureMean,
    ::testing::Values(
        MeanCase{"WholeMono12StepSeven", kMono12, 64, 48, {}, {0, 0, 0, 0}, 0, 0},
        MeanCase{"WholeMono16StepSeventeen", kMono16, 1000, 1000, {}, {0, 0, 0, 0}, 0, 0},
        MeanCase{
            "Mono16RegionStepTwentyNine", kMono16, 2000, 1200, {}, {100, 100, 1800, 1000}, 0, 0},
        MeanCase{"Mono8MarginsWholeActive", kMono8, 61, 37, {3, 2, 1, 4}, {0, 0, 0, 0}, 0, 0},
        MeanCase{"Mono12MarginsRegion", kMono12, 90, 70, {5, 0, 3, 2}, {7, 9, 41, 23}, 16, 0},
        MeanCase{"Mono12BlackLevel", kMono12, 64, 48, {}, {0, 0, 0, 0}, 200, 0},
        MeanCase{"Mono24InWords", kMono24In32, 300, 200, {}, {10, 10, 200, 150}, 0, 0},
        MeanCase{"FloatWhole", kMonoFloat, 80, 60, {}, {0, 0, 0, 0}, 0, 4095.0},
        MeanCase{"FloatRegion", kMonoFloat, 80, 60, {2, 2, 2, 2}, {3, 4, 50, 40}, 10, 4095.0}),
    [](const ::testing::TestParamInfo<MeanCase>& info) { return std::string(info.param.label); });

TEST(AutoExposureMean, EmptyRegionKeepsTheValuesWithinTheLimits) {
  MarginImage image(kMono12, 40, 30);
  auto stage = MakeAeagStage();
  // Height 0 with the others set: an empty region.
  ASSERT_EQ(stage->SetParamDouble("AEAG_roi_offset_x", 1), KVPR_OK);
  // The offset and width are not 0, so the region does not count as "all zero" and is not replaced
  // by the active area. With no samples the law only applies the limits: 250000 is cut to 200000
  // and gain 3 stays.
  ASSERT_EQ(stage->SetParamDouble("AEAG_roi_width", 10), KVPR_OK);
  ASSERT_EQ(stage->SetParamDouble("ExposureTime", 250000), KVPR_OK);
  ASSERT_EQ(stage->SetParamDouble("Gain", 3), KVPR_OK);
  const Logged run = RunImage(*stage, image.buffer);
  ASSERT_EQ(run.result, KVPR_OK);
  EXPECT_TRUE(std::isnan(run.mean)) << run.log;
  EXPECT_EQ(Param(*stage, "ExposureTime"), 200000);
  EXPECT_EQ(Param(*stage, "Gain"), 3);
}

// ---- the measuring region ----

struct RegionCase {
  const char* label;
  // Doubles, because that is what SetParamDouble takes; they hold every 32-bit value exactly,
  // including the huge offsets.
  double set[4];  // x, y, width, height
  uint32_t want[4];
};

class AutoExposureRegion : public ::testing::TestWithParam<RegionCase> {};

// A 100 x 60 active area inside margins; the region the stage used is
// written back, and only samples inside the image are read.
TEST_P(AutoExposureRegion, FitsTheActiveAreaAndIsWrittenBack) {
  const RegionCase& c = GetParam();
  MarginImage image(kMono12, 100, 60, Margins{2, 1, 3, 0});
  auto stage = MakeAeagStage();
  const char* names[4] = {"AEAG_roi_offset_x", "AEAG_roi_offset_y", "AEAG_roi_width",
                          "AEAG_roi_height"};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(stage->SetParamDouble(names[i], c.set[i]), KVPR_OK);
  ASSERT_EQ(RunImage(*stage, image.buffer).result, KVPR_OK);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Param(*stage, names[i]), c.want[i]) << names[i];
}

// The axes are judged separately. If offset + size exceeds the active area, that axis falls back
// to offset 0 and the full size: 60 + 50 = 110 > 100 gives 0 and 100, with the vertical values
// kept. A sum equal to the area, 50 + 50, still fits.
INSTANTIATE_TEST_SUITE_P(
    Rule, AutoExposureRegion,
    ::testing::Values(
        RegionCase{"AllZeroIsTheActiveArea", {0, 0, 0, 0}, {0, 0, 100, 60}},
        RegionCase{"FittingRegionKept", {10, 5, 50, 40}, {10, 5, 50, 40}},
        RegionCase{"WiderThanTheAreaIsTheWholeWidth", {0, 5, 101, 40}, {0, 5, 100, 40}},
        RegionCase{"OffsetPlusWidthOverIsTheWholeWidth", {60, 5, 50, 40}, {0, 5, 100, 40}},
        RegionCase{"TallerThanTheAreaIsTheWholeHeight", {10, 0, 50, 61}, {10, 0, 50, 60}},
        RegionCase{"EndingAtTheEdgeKept", {50, 20, 50, 40}, {50, 20, 50, 40}},
        // 32-bit sums would wrap to 4 and 2 and pass the check.
        RegionCase{"HugeOffsetsDoNotWrap", {4294967290.0, 4294967295.0, 10, 3}, {0, 0, 100, 60}}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.label); });

// The stage with workers computes once on the calling thread.
TEST(AutoExposureStage, WorkersGiveTheSameResult) {
  // Each image is half as bright as the target, so one application of the law doubles the
  // exposure: 1000, 2000, 4000. If the law ran once per worker, the first image would already go
  // past 2000.
  MarginImage image(kMono12, 64, 48);
  for (size_t i = 0; i < 64 * 48; ++i) image.Set<uint16_t>(i, 819);
  auto stage = MakeAeagStage(4);
  ASSERT_EQ(stage->SetParamDouble("Exposure_priority", 1), KVPR_OK);
  ASSERT_EQ(RunImage(*stage, image.buffer).result, KVPR_OK);
  EXPECT_EQ(Param(*stage, "ExposureTime"), 2000);
  ASSERT_EQ(RunImage(*stage, image.buffer).result, KVPR_OK);
  EXPECT_EQ(Param(*stage, "ExposureTime"), 4000);
}

// ---- closed loop ----

// A linear camera: each sample is k x exposure x 10^(gain / 20) times a
// texture around 1, plus the black level, clipped at full scale.
struct LoopCase {
  const char* label;
  double priority;
  // Sample value above black per unit of exposure at gain 0, the simulated camera's sensitivity
  // times the scene's brightness.
  double k;
  double start_exposure, start_gain;
};

class AutoExposureClosedLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(AutoExposureClosedLoop, ReachesTheDeadBandWithinTenImagesInsideTheLimits) {
  const LoopCase& c = GetParam();
  constexpr uint32_t kBlack = 64;
  constexpr double kFull = 4095;
  // The stage subtracts the black level from both the mean and full scale, so the target here is
  // 0.4 x 4031, about 1612 above black.
  constexpr double kUsable = kFull - kBlack;
  auto stage = MakeAeagStage();
  ASSERT_EQ(stage->SetParamDouble("Exposure_priority", c.priority), KVPR_OK);
  ASSERT_EQ(stage->SetParamDouble("ExposureTimeMin", 10), KVPR_OK);
  ASSERT_EQ(stage->SetParamDouble("ExposureTime", c.start_exposure), KVPR_OK);
  ASSERT_EQ(stage->SetParamDouble("Gain", c.start_gain), KVPR_OK);
  double exposure = c.start_exposure, gain = c.start_gain;
  int reached = -1;
  // Each round takes an image with the current settings, lets the stage correct them and feeds
  // them into the next. A clipped image shows only r = 0.4, so ExposureOnlySaturated needs several
  // rounds: about 1000, 400, 160, 64 and then 32.
  for (int n = 0; n < 10 && reached < 0; ++n) {
    MarginImage image(kMono12, 160, 120, Margins{4, 4, 2, 2});
    const ImageBufferDimensions& d = image.buffer.dimensions;
    // Gain counts in decibels of amplitude, the same scale as the law's 20 x log10(r). With
    // another scale the loop would over- or undershoot whenever the gain takes part.
    const double signal = c.k * exposure * std::pow(10.0, gain / 20.0);
    for (int32_t y = 0; y < d.TotalHeight; ++y) {
      for (int32_t x = 0; x < d.TotalWidth; ++x) {
        const double texture = 1.0 + 0.15 * std::sin(x / 6.0) * std::cos(y / 4.0);
        // Clipping comes after the black level is added, as full scale limits the whole sample. It
        // also keeps the value in range for the conversion to 16 bits.
        const double v = std::fmin(kFull, std::round(kBlack + signal * texture));
        image.Set<uint16_t>(static_cast<size_t>(y) * d.TotalWidth + x, static_cast<uint16_t>(v));
      }
    }
    const Logged run = RunImage(*stage, image.buffer, kBlack);
    ASSERT_EQ(run.result, KVPR_OK);
    // Repeats the stage's ratio from the mean it logged, which already has the black level
    // removed, so the loop stops by the same dead band the law uses.
    const double r = 40 * kUsable / (100 * std::max(run.mean, 1.0));
    const double new_exposure = Param(*stage, "ExposureTime");
    const double new_gain = Param(*stage, "Gain");
    EXPECT_GE(new_exposure, 10);
    EXPECT_LE(new_exposure, 200000);
    EXPECT_GE(new_gain, 0);
    EXPECT_LE(new_gain, 10);
    if (r > 0.9 && r < 1.1) {
      reached = n;
      // Inside the dead band the stage keeps what the image was taken with.
      EXPECT_EQ(new_exposure, exposure);
      EXPECT_EQ(new_gain, gain);
    }
    // Taken over only after the comparison above, which needs the settings this image was made
    // with.
    exposure = new_exposure;
    gain = new_gain;
  }
  EXPECT_GE(reached, 0) << c.label << ": exposure " << exposure << " gain " << gain;
}

INSTANTIATE_TEST_SUITE_P(Priorities, AutoExposureClosedLoop,
                         ::testing::Values(LoopCase{"ExposureOnlyDark", 1, 0.01, 1000, 0},
                                           LoopCase{"ExposureOnlySaturated", 1, 50, 1000, 0},
                                           LoopCase{"GainOnlyDark", 0, 0.6, 1000, 0},
                                           LoopCase{"GainOnlySaturated", 0, 1.5, 1000, 10},
                                           LoopCase{"SplitDark", 0.5, 0.05, 1000, 0},
                                           LoopCase{"SplitSaturated", 0.5, 5, 1000, 4},
                                           LoopCase{"SplitFromHighGain", 0.5, 0.2, 500, 9}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace

}  // namespace auto_exposure_control_test
