// The frame-time model, the bandwidth ceiling and the frame-period limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_FrameTiming.h"

namespace {

// Free run with a sensor timing that reads out 2000 lines of 10 us (20 ms).
SAL_CameraDefinition FreeRun(float exposure_us, float precise_fot_us) {
  SAL_CameraDefinition def{};
  def.AcquisitionTimingMode.value = SAL_TIMING_FREE_RUN;
  def.Width.value = 1000;
  def.Height.value = 1000;
  def.MaxTheoreticalFrameRate.value = 100.0f;
  def.ImageSizeBytes.value = 1000000.0f;
  def.LinesPerFrame.value = 2000;
  def.PreciseLinePeriod.value = 10.0f;
  def.ExposureTime.value = exposure_us;
  def.PreciseFOT.value = precise_fot_us;
  return def;
}

}  // namespace

TEST(FrameTiming, FramePeriodLimitRegister) {
  struct Case {
    float rate;
    uint32_t value;
  };
  const Case cases[] = {
      {30.0f, 8333333u},         {0.1f, 2499999962u}, {0.05f, 2499999962u},
      {0.0f, 2499999962u},       {-5.0f, 2499999962u}, {1000000.0f, 250u},
      {std::numeric_limits<float>::quiet_NaN(), 2499999962u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SAL_FramePeriodLimitRegisterValue(c.rate), c.value) << c.rate;
  }
}

TEST(FrameTiming, BandwidthCeilingDecision) {
  // Ceiling 30 in the frame-rate limit mode: a request of 100 programs 30.
  SAL_FrameRateProgram p = SAL_ChooseFrameRateProgram(SAL_TIMING_FRAME_RATE_LIMIT, 100.0f, 30.0f);
  EXPECT_FALSE(p.lift_limit);
  EXPECT_TRUE(p.limited_by_ceiling);
  EXPECT_FLOAT_EQ(p.rate, 30.0f);
  EXPECT_EQ(SAL_FramePeriodLimitRegisterValue(p.rate), 8333333u);

  p = SAL_ChooseFrameRateProgram(SAL_TIMING_FRAME_RATE_LIMIT, 20.0f, 30.0f);
  EXPECT_FALSE(p.limited_by_ceiling);
  EXPECT_FLOAT_EQ(p.rate, 20.0f);
  p = SAL_ChooseFrameRateProgram(SAL_TIMING_FRAME_RATE, 100.0f, 0.0f);
  EXPECT_FALSE(p.lift_limit);
  EXPECT_FLOAT_EQ(p.rate, 100.0f);

  p = SAL_ChooseFrameRateProgram(SAL_TIMING_FREE_RUN, 100.0f, 30.0f);
  EXPECT_FALSE(p.lift_limit);
  EXPECT_FLOAT_EQ(p.rate, 30.0f);
  p = SAL_ChooseFrameRateProgram(SAL_TIMING_FREE_RUN, 100.0f, 0.0f);
  EXPECT_TRUE(p.lift_limit);
}

TEST(FrameTiming, FrameRateModeEstimate) {
  SAL_CameraDefinition def{};
  def.AcquisitionTimingMode.value = SAL_TIMING_FRAME_RATE_LIMIT;
  def.AcquisitionFrameRate.value = 1000000.0f;
  def.MaxTheoreticalFrameRate.value = 50.0f;
  def.PreciseLinePeriod.value = 10.0f;
  EXPECT_FLOAT_EQ(SAL_EstimateFrameRate(def, 8, 0), 50.0f);
  EXPECT_EQ(def.LinesPerFrame.value, 2000u);
  EXPECT_FLOAT_EQ(def.CalculatedFrameTime.value, 20.0f);
  EXPECT_FLOAT_EQ(def.CalculatedReadOutTime.value, 20.0f);
  EXPECT_FLOAT_EQ(def.CalculatedLinePeriod.value, 10.0f);
  EXPECT_FLOAT_EQ(def.ImageSizeBytes.value, 0.0f);  // not computed in this mode

  // A request below the sensor's rate is answered as it is.
  def.AcquisitionFrameRate.value = 20.0f;
  EXPECT_FLOAT_EQ(SAL_EstimateFrameRate(def, 8, 0), 20.0f);
  // Time-of-flight phases not in one buffer multiply the rate.
  def.TofPhasesCount.value = 2;
  EXPECT_FLOAT_EQ(SAL_EstimateFrameRate(def, 8, 0), 40.0f);

  // Without a sensor rate the request is answered and nothing stored.
  SAL_CameraDefinition bare{};
  bare.AcquisitionTimingMode.value = SAL_TIMING_FRAME_RATE;
  bare.AcquisitionFrameRate.value = 25.0f;
  EXPECT_FLOAT_EQ(SAL_EstimateFrameRate(bare, 8, 0), 25.0f);
  EXPECT_EQ(bare.LinesPerFrame.value, 0u);
  EXPECT_FLOAT_EQ(bare.CalculatedFrameTime.value, 0.0f);
}

TEST(FrameTiming, FreeRunFrameTimeFormulas) {
  struct Case {
    float exposure_us, fot_us, frame_time_ms;
  };
  const Case cases[] = {
      {5000.0f, 1000.0f, 21.0f},   // overhead after the longer of read-out and exposure
      {5000.0f, -1000.0f, 20.0f},  // overhead overlaps the read-out
      {25000.0f, 1000.0f, 26.0f},
      {25000.0f, -1000.0f, 26.0f},
      {5000.0f, 0.0f, 20.0f},
  };
  for (const Case& c : cases) {
    SAL_CameraDefinition def = FreeRun(c.exposure_us, c.fot_us);
    const float rate = SAL_EstimateFrameRate(def, 8, 0);
    EXPECT_NEAR(rate, 1000.0f / c.frame_time_ms, 1e-3) << c.exposure_us << "/" << c.fot_us;
    EXPECT_FLOAT_EQ(def.CalculatedFrameTime.value, c.frame_time_ms);
    EXPECT_FLOAT_EQ(def.CalculatedReadOutTime.value, 20.0f);
    EXPECT_FLOAT_EQ(def.CalculatedLinePeriod.value, 10.0f);
  }
  SAL_CameraDefinition def = FreeRun(5000.0f, 1000.0f);
  EXPECT_NEAR(SAL_EstimateFrameRate(def, 8, 0), 47.619f, 1e-3);
}

TEST(FrameTiming, FreeRunDerivesMissingValues) {
  SAL_CameraDefinition def = FreeRun(0.0f, 0.0f);
  def.ImageSizeBytes.value = 0.0f;   // computed: 1000 x 1000 x 12 / 8
  def.LinesPerFrame.value = 0;       // m x Height lines
  def.PreciseLinePeriod.value = 0;   // from the throughput
  def.TransportValuesPerPixel.value = 0;  // counts as 1
  const float rate = SAL_EstimateFrameRate(def, 12, 0);
  EXPECT_FLOAT_EQ(def.ImageSizeBytes.value, 1500000.0f);
  // Throughput 100 fps x 1.5 MB: the line period is 10 us, 1000 lines.
  EXPECT_FLOAT_EQ(def.CalculatedLinePeriod.value, 10.0f);
  EXPECT_FLOAT_EQ(def.CalculatedReadOutTime.value, 10.0f);
  EXPECT_NEAR(rate, 100.0f, 1e-3);
}

TEST(FrameTiming, LinkLimitScalesTheSensorRate) {
  SAL_CameraDefinition def = FreeRun(0.0f, 0.0f);
  def.LinesPerFrame.value = 0;
  def.PreciseLinePeriod.value = 0;
  // 100 fps x 1 MB is above a 50 MB/s link: the sensor rate scales to 50.
  const float rate = SAL_EstimateFrameRate(def, 8, 50000000);
  EXPECT_FLOAT_EQ(def.MaxTheoreticalFrameRate.value, 50.0f);
  EXPECT_NEAR(rate, 50.0f, 1e-3);
  EXPECT_FLOAT_EQ(def.CalculatedLinePeriod.value, 20.0f);

  // The sensor timing alone would give 50 fps; a 25 MB/s link caps the
  // answer but not the stored frame time.
  SAL_CameraDefinition capped = FreeRun(0.0f, 0.0f);
  capped.MaxTheoreticalFrameRate.value = 10.0f;
  EXPECT_NEAR(SAL_EstimateFrameRate(capped, 8, 25000000), 25.0f, 1e-3);
  EXPECT_FLOAT_EQ(capped.CalculatedFrameTime.value, 20.0f);
}

TEST(FrameTiming, NoThroughputAnswersZero) {
  SAL_CameraDefinition def = FreeRun(5000.0f, 0.0f);
  def.MaxTheoreticalFrameRate.value = 0.0f;
  def.CalculatedFrameTime.value = 7.0f;
  EXPECT_FLOAT_EQ(SAL_EstimateFrameRate(def, 8, 0), 0.0f);
  EXPECT_FLOAT_EQ(def.CalculatedFrameTime.value, 7.0f);
  // With no height and no line period nothing divides by zero.
  SAL_CameraDefinition empty{};
  empty.MaxTheoreticalFrameRate.value = 10.0f;
  empty.ImageSizeBytes.value = 100.0f;
  EXPECT_FLOAT_EQ(SAL_EstimateFrameRate(empty, 8, 0), 0.0f);
}

TEST(FrameTiming, HighFrameRateCorrection) {
  EXPECT_FLOAT_EQ(SAL_HighFpsCorrectionFactor(5000.0f, 10000.0f, 0.75f), 0.875f);
  EXPECT_FLOAT_EQ(SAL_HighFpsCorrectionFactor(10000.0f, 10000.0f, 0.75f), 0.75f);
  EXPECT_FLOAT_EQ(SAL_HighFpsCorrectionFactor(20000.0f, 10000.0f, 0.75f), 0.75f);
  EXPECT_NEAR(SAL_HighFpsCorrectionFactor(0.001f, 10000.0f, 0.75f), 1.0f, 1e-6);

  // An uncorrected 5000 fps (0.2 ms frames) runs 0.875 faster.
  SAL_CameraDefinition def = FreeRun(0.0f, 0.0f);
  def.LinesPerFrame.value = 20;
  def.CamCalcHighFpsCorrectionBoundary.value = 10000.0f;
  def.CamCalcHighFpsCorrectionRatio.value = 0.75f;
  const float rate = SAL_EstimateFrameRate(def, 8, 0);
  EXPECT_NEAR(def.CalculatedFrameTime.value, 0.2f / 0.875f, 1e-6);
  EXPECT_NEAR(def.CalculatedLinePeriod.value, 10.0f / 0.875f, 1e-4);
  EXPECT_NEAR(rate, 5000.0f * 0.875f, 0.01f);
}

TEST(FrameTiming, LimitedFrameRate) {
  SAL_CameraDefinition def{};
  def.MaxTheoreticalFrameRate.value = 100.0f;
  def.ImageSizeBytes.value = 1000000.0f;
  EXPECT_FLOAT_EQ(SAL_LimitedFrameRate(def, 0), 100.0f);
  EXPECT_FLOAT_EQ(SAL_LimitedFrameRate(def, 50000000), 50.0f);
  EXPECT_FLOAT_EQ(SAL_LimitedFrameRate(def, 200000000), 100.0f);
  def.AcquisitionFrameRate.max = 30.0f;
  EXPECT_FLOAT_EQ(SAL_LimitedFrameRate(def, 0), 30.0f);
  def.AcquisitionFrameRate.max = 0.0f;
  def.ImageSizeBytes.value = 0.0f;  // nothing computed yet: the sensor rate
  EXPECT_FLOAT_EQ(SAL_LimitedFrameRate(def, 50000000), 100.0f);
  EXPECT_FLOAT_EQ(SAL_ImageSizeBytes(4096, 3000, 12), 18432000.0f);
}
