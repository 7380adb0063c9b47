// Host-CPU binning on an opened simulated camera: the size the caller sees
// and gets, the host limits and settable answers, and a factor the chain
// cannot apply because its resizer is switched off.
#include <cstdint>

#include <gtest/gtest.h>

#include "simulated_device_fixture.h"

namespace {

using simdevice::kSensorHeight;
using simdevice::kSensorWidth;
using simdevice::kWaitMs;

constexpr int32_t kSelectSensor = 0;   // KV_BIN_SELECT_SENSOR, KV_DEC_SELECT_SENSOR
constexpr int32_t kSelectHostCpu = 2;  // KV_BIN_SELECT_HOST_CPU

class HostBinning : public simdevice::SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    Mono8Output();
    ASSERT_EQ(KV_OK, SetInt("binning_selector", kSelectHostCpu));
  }
};

TEST_F(HostBinning, TwoByTwoHalvesTheImageTheCallerSeesAndGets) {
  ASSERT_EQ(KV_OK, SetInt("binning_vertical", 2));
  ASSERT_EQ(KV_OK, SetInt("binning_horizontal", 2));
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("width", &value));
  EXPECT_EQ(static_cast<int32_t>(kSensorWidth / 2), value);
  ASSERT_EQ(KV_OK, GetInt("height", &value));
  EXPECT_EQ(static_cast<int32_t>(kSensorHeight / 2), value);
  ASSERT_EQ(KV_OK, GetInt("binning_vertical", &value));
  EXPECT_EQ(2, value);
  // The camera itself still sends the whole frame.
  ASSERT_EQ(KV_OK, model().gentl_.GetReg(FGenTL_FID_Width, &value));
  EXPECT_EQ(static_cast<int32_t>(kSensorWidth), value);

  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    EXPECT_EQ(kSensorWidth / 2, image.width);
    EXPECT_EQ(kSensorHeight / 2, image.height);
    EXPECT_EQ(kSensorWidth / 2 * kSensorHeight / 2, image.image_data_size);
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(HostBinning, TheHostAcceptsPowersOfTwoFromOne) {
  EXPECT_EQ(KV_OK, SetInt("binning_vertical:settable", 8));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("binning_vertical:settable", 3));
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("binning_vertical:min", &value));
  EXPECT_EQ(1, value);
  ASSERT_EQ(KV_OK, GetInt("binning_vertical:max", &value));
  EXPECT_EQ(16, value);
  // Decimation stays with the camera.
  EXPECT_EQ(kSelectSensor, model().decimation_selector.value);
}

// A pattern is mono (1) or Bayer (2), the range :min and :max answer: any
// other value is refused and the pattern in force stays, in the model and
// in the resizer.
TEST_F(HostBinning, APatternOtherThanMonoOrBayerIsRefused) {
  int32_t min = 0, max = 0, before = 0;
  ASSERT_EQ(KV_OK, GetInt("binning_horizontal_pattern:min", &min));
  ASSERT_EQ(KV_OK, GetInt("binning_horizontal_pattern:max", &max));
  EXPECT_EQ(1, min);
  EXPECT_EQ(2, max);
  ASSERT_EQ(KV_OK, GetInt("binning_horizontal_pattern", &before));
  const double staged = StageValue(Stage(KVP_PROC_TYPE_Resizer), "BinningHorizontalPattern");
  for (const int32_t value : {0, 3, -1}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(KV_INVALID_ARG, SetInt("binning_horizontal_pattern", value));
  }
  int32_t after = 0;
  ASSERT_EQ(KV_OK, GetInt("binning_horizontal_pattern", &after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(staged, StageValue(Stage(KVP_PROC_TYPE_Resizer), "BinningHorizontalPattern"));
  ASSERT_EQ(KV_OK, SetInt("binning_horizontal_pattern", 2));
  ASSERT_EQ(KV_OK, GetInt("binning_horizontal_pattern", &after));
  EXPECT_EQ(2, after);
}

TEST_F(HostBinning, AFactorWhileTheResizerIsSwitchedOffIsTakenBackWith26) {
  // Transport data passes no image through the chain: after an acquisition
  // the resizer, off while it has nothing to reduce, has no input either.
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_FRM_TRANSPORT_DATA));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  ASSERT_EQ(KV_OK, kvStopAcquisition(handle_));
  ImageProcessor* resizer = Stage(KVP_PROC_TYPE_Resizer);
  ASSERT_NE(nullptr, resizer);
  ASSERT_EQ(0, resizer->execution_enabled);

  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("binning_vertical", 2));
  // Every stage holds the old factor again.
  EXPECT_EQ(1.0, StageValue(resizer, "BinningVertical"));
  EXPECT_EQ(1.0, StageValue(Stage(KVP_PROC_TYPE_BadPixelsCorrection), "BinningVertical"));
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("height", &value));
  EXPECT_EQ(static_cast<int32_t>(kSensorHeight), value);
  // Images keep their full size.
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(kSensorHeight, image.height);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

}  // namespace
