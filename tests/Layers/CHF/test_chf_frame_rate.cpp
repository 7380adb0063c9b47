// Precise frame rate, clock-frequency frame rates and absolute offsets.
#include <gtest/gtest.h>

#include "Layers/CHF/CHF_sensor_common.h"
#include "chf_fake_camera.h"

namespace {

using chf_test::FakeCamera;

// Free-run timing: 100 lines of 9 us (0.9 ms read-out), 1000-byte frames,
// a theoretical 1000 frames/s.
class ChfPreciseFrameRateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL_CameraDefinition& d = cam_.def();
    d.Width.value = 100;
    d.Height.value = 100;
    d.PixelFormat.value = SAL_PFNC_Mono8;
    d.AcquisitionTimingMode.value = 0;
    d.MaxTheoreticalFrameRate.value = 1000.0f;
    d.ImageSizeBytes.value = 1000.0f;
    d.PreciseLinePeriod.value = 9.0f;
  }
  float Rate() {
    float rate = -1;
    EXPECT_EQ(CHF_GetPreciseFrameRateFromMaxFPS(&cam_.chf, &rate), GC_ERR_SUCCESS);
    return rate;
  }
  FakeCamera cam_;
};

TEST_F(ChfPreciseFrameRateTest, WorkedExamples) {
  struct Row {
    float fot_us;
    float exposure_us;
    float frame_time_ms;
  };
  const Row rows[] = {
      {-200.0f, 1000.0f, 1.2f},  // max(0.9, 0.2 + 1.0): overhead adds to the exposure
      {200.0f, 1000.0f, 1.2f},   // max(0.9, 1.0) + 0.2
      {200.0f, 500.0f, 1.1f},    // max(0.9, 0.5) + 0.2
      {-200.0f, 500.0f, 0.9f},   // max(0.9, 0.2 + 0.5): read-out bound
      {0.0f, 0.0f, 0.9f},
  };
  for (const Row& r : rows) {
    cam_.def().PreciseFOT.value = r.fot_us;
    cam_.def().ExposureTime.value = r.exposure_us;
    EXPECT_NEAR(Rate(), 1000.0f / r.frame_time_ms, 0.01f) << r.fot_us << " " << r.exposure_us;
    EXPECT_NEAR(cam_.def().CalculatedFrameTime.value, r.frame_time_ms, 1e-5f);
    EXPECT_NEAR(cam_.def().CalculatedReadOutTime.value, 0.9f, 1e-5f);
    EXPECT_NEAR(cam_.def().CalculatedLinePeriod.value, 9.0f, 1e-5f);
  }
}

TEST_F(ChfPreciseFrameRateTest, HighFrameRateCorrection) {
  cam_.def().PreciseFOT.value = -200.0f;
  cam_.def().ExposureTime.value = 1000.0f;
  cam_.def().CamCalcHighFpsCorrectionRatio.value = 0.5f;
  // Boundary 0: no correction.
  EXPECT_NEAR(Rate(), 833.333f, 0.01f);
  // Boundary above the rate: the ratio is blended towards 1,
  // 0.5 x 833.33/2000 + (1 - 833.33/2000) = 0.791667.
  cam_.def().CamCalcHighFpsCorrectionBoundary.value = 2000.0f;
  const float k = 0.5f * (833.3333f / 2000.0f) + (1.0f - 833.3333f / 2000.0f);
  EXPECT_NEAR(Rate(), 833.333f * k, 0.05f);
  EXPECT_NEAR(cam_.def().CalculatedFrameTime.value, 1.2f / k, 1e-4f);
  // Boundary below the rate: the ratio itself.
  cam_.def().CamCalcHighFpsCorrectionBoundary.value = 500.0f;
  EXPECT_NEAR(Rate(), 833.333f * 0.5f, 0.05f);
}

TEST_F(ChfPreciseFrameRateTest, TheLinkLimitScalesTheRate) {
  cam_.def().PreciseFOT.value = -200.0f;
  cam_.def().ExposureTime.value = 1000.0f;
  cam_.chf.link_throughput_limit = 500000;  // half of 1000 frames x 1000 bytes
  EXPECT_NEAR(Rate(), 500.0f, 0.01f);
  EXPECT_FLOAT_EQ(cam_.def().MaxTheoreticalFrameRate.value, 500.0f);
}

TEST_F(ChfPreciseFrameRateTest, WithoutAnyThroughputTheAnswerIsZero) {
  cam_.def().MaxTheoreticalFrameRate.value = 0.0f;
  EXPECT_EQ(Rate(), 0.0f);
  EXPECT_EQ(cam_.def().CalculatedFrameTime.value, 0.0f);
}

TEST_F(ChfPreciseFrameRateTest, FrameRateModeTakesTheLowerOfRequestAndMaximum) {
  SAL_CameraDefinition& d = cam_.def();
  d.AcquisitionTimingMode.value = 2;
  d.AcquisitionFrameRate.value = 50.0f;
  d.MaxTheoreticalFrameRate.value = 100.0f;
  d.PreciseLinePeriod.value = 10.0f;
  EXPECT_FLOAT_EQ(Rate(), 50.0f);
  EXPECT_FLOAT_EQ(d.CalculatedFrameTime.value, 10.0f);
  EXPECT_EQ(d.LinesPerFrame.value, 1000u);
  EXPECT_FLOAT_EQ(d.CalculatedReadOutTime.value, 10.0f);

  d.AcquisitionFrameRate.value = 500.0f;
  EXPECT_FLOAT_EQ(Rate(), 100.0f);
  // Time-of-flight phases multiply the request.
  d.AcquisitionFrameRate.value = 30.0f;
  d.TofPhasesCount.value = 4;
  EXPECT_FLOAT_EQ(Rate(), 100.0f);
  d.TofMultiplePhasesInBuffer.value = 1;
  EXPECT_FLOAT_EQ(Rate(), 30.0f);
}

// ---- clock-frequency sensors ----

TEST(ChfClockFrequency, FrameRateAndOverheadPerType) {
  struct Row {
    uint32_t type;
    float frequency;
    float fps;
    float fot_us;
  };
  // 1000 lines. Type 6: 16 channels, register 82 = 80:
  //   t = f/12; F = t / (1000 x 641 / 2); FOT = (10 + 6400 + 1282) / t.
  // Type 7: 10 bits, register 85 = 1, register 82 = 512 (a = 2):
  //   k = 10 x 2 / f; F = 1 / (1000 x k x 0.5); FOT = 4 x k.
  // Types 8, 9: 16 channels (129 clocks a line, q = 2), 8 bits,
  //   register 73 = 127: t = f/8; F = t / 129000; FOT = 129 x 129 / t.
  const Row rows[] = {
      {6, 384.6e6f, 384.6e6f / 12.0f / 320500.0f, 7692.0f / (384.6e6f / 12.0f) * 1e6f},
      {7, 200e6f, 20000.0f, 0.4f},
      {8, 103.2e6f, 100.0f, 1290.0f},
      {9, 103.2e6f, 100.0f, 1290.0f},
  };
  for (const Row& r : rows) {
    FakeCamera cam;
    cam.SetTypes(r.type, 2);
    cam.def().Height.value = 1000;
    cam.def().SensorOutputChannelCount.value = 16;
    cam.def().SensorBitDepth.value = r.type == 7 ? 10 : 8;
    cam.sensor_registers[82] = r.type == 6 ? 80 : 512;
    cam.sensor_registers[85] = 1;
    cam.sensor_registers[73] = 127;
    float fps = 0;
    ASSERT_EQ(CHF_CalculateFramerate_From_Frequency(&cam.chf, r.frequency, &fps), GC_ERR_SUCCESS)
        << r.type;
    EXPECT_NEAR(fps, r.fps, r.fps * 1e-5f) << r.type;
    EXPECT_NEAR(cam.def().PreciseFOT.value, r.fot_us, r.fot_us * 1e-5f) << r.type;
  }
  FakeCamera other;
  other.SetTypes(5, 1);
  float fps = 0;
  EXPECT_EQ(CHF_CalculateFramerate_From_Frequency(&other.chf, 1e8f, &fps), GC_ERR_ERROR);
}

// A sensor register the camera does not give is the answer: no rate or
// overhead is made from a register read as 0, and the stored overhead stays.
TEST(ChfClockFrequency, AFailedRegisterReadIsTheAnswer) {
  for (const uint32_t type : {6u, 7u, 8u, 9u}) {
    FakeCamera cam;
    cam.SetTypes(type, 2);
    cam.def().Height.value = 1000;
    cam.def().SensorOutputChannelCount.value = 16;
    cam.def().SensorBitDepth.value = 8;
    cam.def().PreciseFOT.value = 12.5f;
    cam.sensor_register_read_result = GC_ERR_IO;
    float fps = -1.0f;
    EXPECT_EQ(CHF_CalculateFramerate_From_Frequency(&cam.chf, 1e8f, &fps), GC_ERR_IO) << type;
    EXPECT_EQ(fps, -1.0f) << type;
    EXPECT_EQ(cam.def().PreciseFOT.value, 12.5f) << type;
  }
}

// ---- absolute offsets ----

TEST(ChfAbsoluteOffsets, PerSensorType) {
  struct Row {
    uint32_t type;
    uint32_t image_area;
    uint32_t x;
    uint32_t y;
  };
  // Offsets 10 and 20, binning 2 and decimation 3 in both directions: 60 and
  // 120; the sensor files' own offsets are 7 and 8.
  const Row rows[] = {
      {5, 0, 60, 120},  {12, 0, 60, 131}, {50, 0, 60, 131}, {35, 0, 32, 0},
      {36, 1, 0, 0},    {44, 0, 80, 0},   {44, 1, 0, 0},    {40, 0, 7, 8},
      {70, 0, 7, 8},
  };
  for (const Row& r : rows) {
    FakeCamera cam;
    cam.SetTypes(r.type, 8);
    cam.offset_x = 10;
    cam.offset_y = 20;
    cam.binning_h = cam.binning_v = 2;
    cam.decimation_h = cam.decimation_v = 3;
    cam.sal->absolute_offset_x = 7;
    cam.sal->absolute_offset_y = 8;
    cam.def().ImageArea.value = r.image_area;
    uint32_t x = 0, y = 0;
    ASSERT_EQ(CHF_GetImageAbsoluteOffsetX(&cam.chf, &x), GC_ERR_SUCCESS);
    ASSERT_EQ(CHF_GetImageAbsoluteOffsetY(&cam.chf, &y), GC_ERR_SUCCESS);
    EXPECT_EQ(x, r.x) << r.type;
    EXPECT_EQ(y, r.y) << r.type;
  }
}

// An offset computed from the sensor's offset, binning and decimation
// answers a read that fails and leaves the caller's value; the types whose
// offset is fixed or kept by the sensor file read none of them.
TEST(ChfAbsoluteOffsets, AFailedGeometryReadIsTheAnswerWhereItIsUsed) {
  struct Row {
    uint32_t type;
    GC_ERROR x;
    GC_ERROR y;
  };
  const Row rows[] = {
      {5, GC_ERR_IO, GC_ERR_IO},           {12, GC_ERR_IO, GC_ERR_IO},
      {35, GC_ERR_SUCCESS, GC_ERR_SUCCESS}, {44, GC_ERR_SUCCESS, GC_ERR_SUCCESS},
      {40, GC_ERR_SUCCESS, GC_ERR_SUCCESS},
  };
  for (const Row& r : rows) {
    FakeCamera cam;
    cam.SetTypes(r.type, 8);
    cam.geometry_read_result = GC_ERR_IO;
    uint32_t x = 99, y = 99;
    EXPECT_EQ(CHF_GetImageAbsoluteOffsetX(&cam.chf, &x), r.x) << r.type;
    EXPECT_EQ(CHF_GetImageAbsoluteOffsetY(&cam.chf, &y), r.y) << r.type;
    if (r.x != GC_ERR_SUCCESS) EXPECT_EQ(x, 99u) << r.type;
    if (r.y != GC_ERR_SUCCESS) EXPECT_EQ(y, 99u) << r.type;
  }
}

TEST(ChfAbsoluteOffsets, MissingOutputIsRefused) {
  FakeCamera cam;
  EXPECT_EQ(CHF_GetImageAbsoluteOffsetX(&cam.chf, nullptr), GC_ERR_INVALID_PARAMETER);
  cam.link_cal = false;
  uint32_t y = 0;
  EXPECT_EQ(CHF_GetImageAbsoluteOffsetY(&cam.chf, &y), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
