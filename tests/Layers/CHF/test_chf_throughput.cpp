// Link throughput limit: sensor classes, minimum, maximum, setting the
// limit with the mode off and on, and the after-write event.
#include <gtest/gtest.h>

#include <string>

#include "Layers/CHF/CHF_sensor_common.h"
#include "chf_fake_camera.h"
#include "platform/kv_log.h"

namespace {

using chf_test::FakeCamera;

TEST(ChfSensorClass, TypesSortIntoTheirClasses) {
  struct Row {
    uint32_t type;
    CHF_SensorClass cls;
  };
  const Row rows[] = {
      {0, CHF_SensorClass::Unsupported},       {3, CHF_SensorClass::Unsupported},
      {4, CHF_SensorClass::LinePeriod},        {5, CHF_SensorClass::LinePeriod},
      {6, CHF_SensorClass::ClockFrequency},    {9, CHF_SensorClass::ClockFrequency},
      {10, CHF_SensorClass::Unsupported},      {16, CHF_SensorClass::BandwidthBased},
      {37, CHF_SensorClass::BandwidthBased},   {38, CHF_SensorClass::BandwidthBased},
      {32, CHF_SensorClass::OwnLinePeriodCalc}, {59, CHF_SensorClass::OwnLinePeriodCalc},
      {60, CHF_SensorClass::OwnLinePeriodCalc}, {61, CHF_SensorClass::OwnCalculators},
      {35, CHF_SensorClass::Unsupported},      {44, CHF_SensorClass::Unsupported},
      {62, CHF_SensorClass::Unsupported},      {69, CHF_SensorClass::LinePeriod},
      {74, CHF_SensorClass::LinePeriod},       {75, CHF_SensorClass::Unsupported},
  };
  for (const Row& r : rows) EXPECT_EQ(CHF_ClassifySensor(r.type), r.cls) << r.type;
}

TEST(ChfThroughputMax, FollowsTheInterfaceType) {
  struct Row {
    uint32_t interface_type;
    uint32_t model;
    GC_ERROR result;
    uint64_t maximum;
  };
  const Row rows[] = {
      {1, 100, 0, 2000000000ull}, {2, 100, 0, 8000000000ull}, {3, 100, 0, 1000000000ull},
      {4, 100, 0, 2000000000ull}, {5, 100, 0, 396000000ull},  {6, 100, 0, 2000000000ull},
      {7, 100, 0, 1000000000ull}, {8, 100, 0, 4000000000ull}, {9, 100, 0, 8000000000ull},
      {7, 914, 0, 2000000000ull}, {7, 1799, 0, 2000000000ull},
      {0, 100, GC_ERR_ERROR, 0},  {10, 100, GC_ERR_ERROR, 0},
  };
  for (const Row& r : rows) {
    FakeCamera cam;
    cam.SetTypes(45, r.interface_type, r.model);
    uint64_t maximum = 0;
    EXPECT_EQ(CHF_GetDeviceLinkThroughputLimit_Max(&cam.chf, &maximum), r.result)
        << r.interface_type;
    EXPECT_EQ(maximum, r.maximum) << r.interface_type << " model " << r.model;
  }
}

// Minimum per sensor class. Every camera has a 1000 x 1000 Mono8 window
// (1,000,000 bytes a frame).
TEST(ChfThroughputMin, PerSensorClass) {
  struct Row {
    const char* what;
    uint32_t sensor_type;
    GC_ERROR result;
    uint64_t minimum;
  };
  const Row rows[] = {
      // 10 frames/s at the longest line period (100 us x 1000 lines), plus 10 MB/s.
      {"line period", 5, 0, 20000000},
      {"own line-period calculator", 59, 0, 20000000},
      // 100 frames/s at the lowest clock, plus 10 MB/s.
      {"clock frequency", 8, 0, 110000000},
      // the lowest frame rate (10/s), plus 10 MB/s.
      {"bandwidth based", 16, 0, 20000000},
      // the sensor's calculator at the longest line period, no margin.
      {"own calculators", 61, 0, 10000000},
      {"unsupported", 35, GC_ERR_ERROR, 0},
  };
  for (const Row& r : rows) {
    FakeCamera cam;
    cam.SetTypes(r.sensor_type, 1);
    cam.SetLinePeriodTiming();
    // Type 8: 16 channels (2064/16 = 129 clocks a line), 8 bits: 100 frames/s
    // at 103.2 MHz.
    cam.def().SensorOutputChannelCount.value = 16;
    cam.def().SensorBitDepth.value = 8;
    cam.def().DeviceClockFrequency.min = 103.2e6f;
    cam.def().AcquisitionFrameRate.min = 10.0f;
    cam.def().MaxTheoreticalFrameRate.value = 7.0f;
    uint64_t minimum = 0;
    EXPECT_EQ(CHF_GetDeviceLinkThroughputLimit_Min(&cam.chf, &minimum), r.result) << r.what;
    EXPECT_EQ(minimum, r.minimum) << r.what;
    // The minimum keeps the maximum theoretical frame rate.
    EXPECT_EQ(cam.def().MaxTheoreticalFrameRate.value, 7.0f) << r.what;
  }
}

TEST(ChfThroughput, CurrentThroughputFollowsTheTimingAndUpdatesTheMaxFrameRate) {
  FakeCamera cam;
  cam.SetLinePeriodTiming();  // 20 us x 1000 lines: 50 frames/s
  float t = 0;
  ASSERT_EQ(CHF_GetDeviceLinkThroughput(&cam.chf, &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 50000000.0f);
  EXPECT_FLOAT_EQ(cam.def().MaxTheoreticalFrameRate.value, 50.0f);

  // Bandwidth-based sensors use their frame-rate limit when it is set.
  cam.SetTypes(16, 1);
  cam.def().AcquisitionFrameRateLimitBandwidthBased.value = 25.0f;
  ASSERT_EQ(CHF_GetDeviceLinkThroughput(&cam.chf, &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 25000000.0f);

  cam.SetTypes(61, 1);
  ASSERT_EQ(CHF_GetDeviceLinkThroughput(&cam.chf, &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 50000000.0f);  // the sensor's calculator: 1e9 / 20 us

  cam.SetTypes(36, 1);
  EXPECT_EQ(CHF_GetDeviceLinkThroughput(&cam.chf, &t), GC_ERR_ERROR);
}

TEST(ChfThroughput, TypeFourDoublesTheLinesOutsideShutterModeOne) {
  FakeCamera cam;
  cam.SetTypes(4, 1);
  cam.SetLinePeriodTiming();
  cam.def().SensorShutterMode.value = 0;
  float t = 0;
  ASSERT_EQ(CHF_GetDeviceLinkThroughput(&cam.chf, &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 25000000.0f);
  EXPECT_EQ(cam.def().TransportValuesPerPixel.value, 2u);
  cam.def().SensorShutterMode.value = 1;
  ASSERT_EQ(CHF_GetDeviceLinkThroughput(&cam.chf, &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 50000000.0f);
  EXPECT_EQ(cam.def().TransportValuesPerPixel.value, 1u);
}

// ---- setting the limit ----

class ChfLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam_.SetTypes(5, 1);
    cam_.SetLinePeriodTiming();  // 100 frames/s (1e8 bytes/s) at the 10 us minimum
  }
  FakeCamera cam_;
};

TEST_F(ChfLimitTest, ModeOffStoresTheLimitWithoutTouchingTheSensor) {
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 500000000), GC_ERR_SUCCESS);
  uint64_t limit = 0;
  ASSERT_EQ(CHF_GetDeviceLinkThroughputLimit(&cam_.chf, &limit), GC_ERR_SUCCESS);
  EXPECT_EQ(limit, 500000000u);
  EXPECT_TRUE(cam_.line_periods_set.empty());

  // Switching the mode on re-applies the stored limit: 1e8 / 5e8 x 10 us is
  // below the minimum, so the minimum line period is set.
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimitMode(&cam_.chf, 3), GC_ERR_SUCCESS);
  uint32_t mode = 0;
  ASSERT_EQ(CHF_GetDeviceLinkThroughputLimitMode(&cam_.chf, &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);  // only bit 0 counts
  ASSERT_EQ(cam_.line_periods_set.size(), 1u);
  EXPECT_FLOAT_EQ(cam_.line_periods_set[0], 10.0f);
}

TEST_F(ChfLimitTest, ModeOnSetsTheLinePeriodThatCarriesTheLimit) {
  cam_.chf.link_throughput_limit_mode = 1;
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 50000000), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.line_periods_set.size(), 1u);
  EXPECT_FLOAT_EQ(cam_.line_periods_set[0], 20.0f);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 50000000u);
  EXPECT_FLOAT_EQ(cam_.def().ImageSizeBytes.value, 1000000.0f);
}

TEST_F(ChfLimitTest, ALimitBeyondTheLongestLinePeriodIsRefusedAndKeepsTheOldOne) {
  cam_.chf.link_throughput_limit_mode = 1;
  cam_.chf.link_throughput_limit = 400000000;
  // 1e8 / 5e6 x 10 us = 200 us, above the 100 us maximum.
  EXPECT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 5000000), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 400000000u);
  EXPECT_TRUE(cam_.line_periods_set.empty());
  // A limit of 0 cannot be carried either.
  EXPECT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 0), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 400000000u);
}

TEST_F(ChfLimitTest, AFailingSensorKeepsTheOldLimit) {
  cam_.chf.link_throughput_limit_mode = 1;
  cam_.chf.link_throughput_limit = 400000000;
  cam_.line_period_result = GC_ERR_ACCESS_DENIED;
  EXPECT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 50000000), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 400000000u);
}

TEST_F(ChfLimitTest, CX3BridgeCamerasAreCappedWithAWarning) {
  cam_.SetTypes(5, 5, 100, 3);
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_TRACE;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 400000000), GC_ERR_SUCCESS);
  const std::string log = ::testing::internal::GetCapturedStderr();
  TraceLevel = saved;
  EXPECT_EQ(cam_.chf.link_throughput_limit, 298800000u);
  EXPECT_NE(log.find("Bandwidth limit is limmitted to 298800000 due to USB 3.0 CX3"),
            std::string::npos);
}

TEST_F(ChfLimitTest, OwnLinePeriodCalculatorsUseTheSensorsConversion) {
  cam_.SetTypes(59, 1);
  cam_.chf.link_throughput_limit_mode = 1;
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 20000000), GC_ERR_SUCCESS);  // 50 us
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 400000000), GC_ERR_SUCCESS);  // 2.5 us
  EXPECT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 5000000), GC_ERR_INVALID_VALUE);
  ASSERT_EQ(cam_.line_periods_set.size(), 2u);
  EXPECT_FLOAT_EQ(cam_.line_periods_set[0], 50.0f);
  EXPECT_FLOAT_EQ(cam_.line_periods_set[1], 10.0f);  // raised to the minimum
  EXPECT_EQ(cam_.chf.link_throughput_limit, 400000000u);
}

TEST_F(ChfLimitTest, TypeSixtyOneRaisesASmallLimitToItsMinimum) {
  cam_.SetTypes(61, 1);
  cam_.chf.link_throughput_limit_mode = 1;
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 1000), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 10000000u);  // 1e9 / 100 us
  ASSERT_EQ(cam_.line_periods_set.size(), 1u);
  EXPECT_FLOAT_EQ(cam_.line_periods_set[0], 100.0f);

  // Mode off gives the sensor its shortest line period back.
  cam_.chf.link_throughput_limit_mode = 0;
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 1000), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 1000u);
  EXPECT_FLOAT_EQ(cam_.line_periods_set.back(), 10.0f);
}

TEST_F(ChfLimitTest, BandwidthBasedSensorsGetAFrameRateLimit) {
  cam_.SetTypes(16, 1);
  cam_.chf.link_throughput_limit_mode = 1;
  // 100 frames/s carry 1e8 bytes/s at the shortest line period.
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 25000000), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.bandwidth_limits_set.size(), 1u);
  EXPECT_FLOAT_EQ(cam_.bandwidth_limits_set[0], 25.0f);
  ASSERT_EQ(cam_.line_periods_set.size(), 1u);
  EXPECT_FLOAT_EQ(cam_.line_periods_set[0], 10.0f);

  cam_.chf.link_throughput_limit_mode = 0;
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 25000000), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam_.bandwidth_limits_set.back(), 0.0f);
}

TEST_F(ChfLimitTest, ClockFrequencySensorsGetTheirClockThroughTheBridge) {
  cam_.SetTypes(8, 2);
  cam_.def().SensorOutputChannelCount.value = 16;
  cam_.def().SensorBitDepth.value = 8;
  cam_.def().DeviceClockFrequency.min = 103.2e6f;   // 100 frames/s: 1e8 bytes/s
  cam_.def().DeviceClockFrequency.max = 412.8e6f;   // 400 frames/s: 4e8 bytes/s
  cam_.chf.link_throughput_limit_mode = 1;

  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 200000000), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.bridge_calls.size(), 1u);
  EXPECT_EQ(cam_.bridge_calls[0].address, CHF_FID_DeviceClockFrequency);
  EXPECT_FLOAT_EQ(cam_.def().DeviceClockFrequency.value, 206.4e6f);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 200000000u);

  // Above the maximum: the maximum clock.
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 800000000), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam_.def().DeviceClockFrequency.value, 412.8e6f);

  // Below the minimum: refused, nothing written.
  EXPECT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 50000000), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam_.bridge_calls.size(), 2u);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 800000000u);
}

TEST_F(ChfLimitTest, UnsupportedSensorsAreRefusedWithModeOn) {
  cam_.SetTypes(35, 1);
  cam_.chf.link_throughput_limit_mode = 1;
  EXPECT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 50000000), GC_ERR_ERROR);
  // Mode off stores the value for any sensor.
  cam_.chf.link_throughput_limit_mode = 0;
  EXPECT_EQ(CHF_SetDeviceLinkThroughputLimit(&cam_.chf, 50000000), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 50000000u);
}

// Switching the limit on with a stored limit the sensor cannot carry is
// answered with the failure, and the mode stays off: the timing is not
// limited. Once the cause is gone the same switch takes effect.
TEST(ChfLimitMode, SwitchingOnAnswersAReapplicationThatFailedAndStaysOff) {
  struct Case {
    const char* name;
    uint32_t sensor_type;
    uint64_t stored_limit;
    GC_ERROR sensor_answer;
    GC_ERROR result;
  };
  const Case cases[] = {
      // 1e8 / 5e6 x 10 us = 200 us, beyond the 100 us maximum.
      {"limit beyond the longest line period", 5, 5000000, GC_ERR_SUCCESS, GC_ERR_INVALID_VALUE},
      {"sensor refuses the line period", 5, 50000000, GC_ERR_ACCESS_DENIED, GC_ERR_ACCESS_DENIED},
      {"limit of 0", 5, 0, GC_ERR_SUCCESS, GC_ERR_INVALID_VALUE},
      {"unsupported sensor", 35, 50000000, GC_ERR_SUCCESS, GC_ERR_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam;
    cam.SetTypes(c.sensor_type, 1);
    cam.SetLinePeriodTiming();
    cam.chf.link_throughput_limit = c.stored_limit;
    cam.line_period_result = c.sensor_answer;
    {
      KvLogQuietScope quiet;
      EXPECT_EQ(CHF_SetDeviceLinkThroughputLimitMode(&cam.chf, 1), c.result);
    }
    uint32_t mode = 7;
    ASSERT_EQ(CHF_GetDeviceLinkThroughputLimitMode(&cam.chf, &mode), GC_ERR_SUCCESS);
    EXPECT_EQ(mode, 0u) << "the timing is not limited";
    EXPECT_EQ(cam.chf.link_throughput_limit, c.stored_limit);
  }

  // The retry once the sensor takes the line period.
  FakeCamera cam;
  cam.SetTypes(5, 1);
  cam.SetLinePeriodTiming();
  cam.chf.link_throughput_limit = 50000000;
  cam.line_period_result = GC_ERR_ACCESS_DENIED;
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(CHF_SetDeviceLinkThroughputLimitMode(&cam.chf, 1), GC_ERR_ACCESS_DENIED);
  }
  EXPECT_EQ(cam.chf.link_throughput_limit_mode, 0u);
  cam.line_period_result = GC_ERR_SUCCESS;
  cam.line_periods_set.clear();
  ASSERT_EQ(CHF_SetDeviceLinkThroughputLimitMode(&cam.chf, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.chf.link_throughput_limit_mode, 1u);
  ASSERT_EQ(cam.line_periods_set.size(), 1u);
  EXPECT_FLOAT_EQ(cam.line_periods_set[0], 20.0f);
}

// Switching the limit off is always taken: the defaults switch it off on
// any camera, and the stored limit is kept for a later switch-on.
TEST(ChfLimitMode, SwitchingOffIsTakenWhateverTheSensorAnswers) {
  struct Case {
    const char* name;
    uint32_t sensor_type;
    GC_ERROR sensor_answer;
  };
  const Case cases[] = {
      {"own calculators refuse the shortest line period", 61, GC_ERR_ACCESS_DENIED},
      {"unsupported sensor", 35, GC_ERR_SUCCESS},
      {"line-period sensor", 5, GC_ERR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam;
    cam.SetTypes(c.sensor_type, 1);
    cam.SetLinePeriodTiming();
    cam.chf.link_throughput_limit_mode = 1;
    cam.chf.link_throughput_limit = 50000000;
    cam.line_period_result = c.sensor_answer;
    KvLogQuietScope quiet;
    EXPECT_EQ(CHF_SetDeviceLinkThroughputLimitMode(&cam.chf, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chf.link_throughput_limit_mode, 0u);
    EXPECT_EQ(cam.chf.link_throughput_limit, 50000000u);
  }
}

// ---- after-write event ----

TEST_F(ChfLimitTest, WindowWritesReapplyTheStoredLimit) {
  CHF_Common_Fill_Handlers(&cam_.chf);
  cam_.chf.link_throughput_limit_mode = 1;
  cam_.chf.link_throughput_limit = 50000000;
  for (uint32_t address : {CHF_FID_Width, CHF_FID_Height, CHF_FID_PixelFormat,
                           CHF_FID_BinningVertical, CHF_FID_DecimationHorizontal,
                           CHF_FID_SensorBitDepth, CHF_FID_ParallelADC, CHF_FID_DualADCMode,
                           CHF_FID_TofReadoutMode, CHF_FID_TofPhasesCount}) {
    cam_.line_periods_set.clear();
    EXPECT_EQ(cam_.chf.handlers.EventParameterUpdated(&cam_.chf, address), GC_ERR_SUCCESS);
    EXPECT_EQ(cam_.line_periods_set.size(), 1u) << std::hex << address;
  }
  // A failed re-application is answered (the bridge ignores it).
  cam_.line_period_result = GC_ERR_ACCESS_DENIED;
  EXPECT_EQ(cam_.chf.handlers.EventParameterUpdated(&cam_.chf, CHF_FID_Width),
            GC_ERR_ACCESS_DENIED);
}

GC_ERROR SpecificEvent(CHF_Context* ctx, uint32_t address) {
  ctx->unit_register_selector = address;  // leaves a trace for the test
  return GC_ERR_BUSY;
}

TEST_F(ChfLimitTest, OtherWritesGoToTheSpecificEventWhenThereIsOne) {
  CHF_Common_Fill_Handlers(&cam_.chf);
  EXPECT_EQ(cam_.chf.handlers.EventParameterUpdated(&cam_.chf, 0x200300), GC_ERR_SUCCESS);
  cam_.chf.handlers.EventParameterUpdatedSpecific = SpecificEvent;
  EXPECT_EQ(cam_.chf.handlers.EventParameterUpdated(&cam_.chf, 0x200300), GC_ERR_BUSY);
  EXPECT_EQ(cam_.chf.unit_register_selector, 0x200300u);
  EXPECT_TRUE(cam_.line_periods_set.empty());
}

}  // namespace
