// Extended features on an opened simulated camera: the lost-frame period,
// the acquisition buffer alignment, the resizer's crop with its forced
// chain rebuild, the oversampling maximum of a camera without oversampling
// and an unsupported selector.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulated_device_fixture.h"

namespace {

using simdevice::kWaitMs;

constexpr char kLostFrameWarning[] = "GetImage Warning: lost frame skipped\n";

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

class ExtendedFeatures : public simdevice::SimulatedDevice {
 protected:
  int32_t SetFeature(int32_t selector, int32_t value) {
    const int32_t result = SetInt("ext_feature_selector", selector);
    if (result != KV_OK) return result;
    return SetInt("ext_feature", value);
  }
};

TEST_F(ExtendedFeatures, ALostFramePeriodOf4DropsEveryFourthFrame) {
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_FRM_TRANSPORT_DATA));
  ASSERT_EQ(KV_OK, SetFeature(1, 4));
  EXPECT_EQ(4u, simulator()->GetLostFramePeriod());
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("ext_feature", &value));
  EXPECT_EQ(4, value);

  // Warnings shown from before the image worker exists to after it ended
  // (the worker reads the trace level).
  TraceLevel = KV_DL_WARNING;
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  std::vector<uint32_t> numbers;
  ::testing::internal::CaptureStderr();
  KV_IMG image = Record();
  for (int i = 0; i < 12; ++i) {
    if (kvGetImage(handle_, kWaitMs, &image) != KV_OK) break;
    numbers.push_back(image.frame_number);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  TraceLevel = KV_DL_DISABLED;
  ASSERT_EQ(12u, numbers.size());
  // Every fourth frame number is lost in the camera. A reader that falls
  // behind (a loaded machine) may also see the camera API give frames away
  // to keep its queue short; those are counted apart and never carry the
  // lost-frame warning.
  const uint32_t given_away = std::atomic_ref<uint32_t>(model().gentl_.skipped_frames).load();
  size_t lost = 0;
  size_t other = 0;
  for (size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_GT(numbers[i], numbers[i - 1]);
    for (uint32_t gap = numbers[i - 1] + 1; gap < numbers[i]; ++gap) {
      if (gap % 4 == 3) {
        ++lost;
      } else {
        ++other;
      }
    }
  }
  EXPECT_LE(other, given_away);
  EXPECT_GE(lost, 2u);
  for (uint32_t number : numbers) EXPECT_NE(3u, number % 4) << number;
  // Each lost frame passed the reader with a warning, unless it was given
  // away before the reader saw it.
  const size_t warnings = CountOf(log, kLostFrameWarning);
  EXPECT_LE(warnings, lost) << log;
  EXPECT_GE(warnings + given_away, lost) << log;
  if (given_away == 0) {
    EXPECT_EQ(0u, other);
    EXPECT_EQ(lost, warnings) << log;
  }
}

TEST_F(ExtendedFeatures, TheBufferAlignmentRoundsTheNextAcquisitionsBuffers) {
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_FRM_TRANSPORT_DATA));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  const uint32_t unaligned = device().buffer_payload_size_;
  ASSERT_EQ(KV_OK, kvStopAcquisition(handle_));

  EXPECT_EQ(KV_INVALID_ARG, SetFeature(21, 4095));
  EXPECT_EQ(0u, model().GetBufferSizeAlignment());
  constexpr uint32_t kAlignment = 5000;
  ASSERT_NE(0u, unaligned % kAlignment);
  ASSERT_EQ(KV_OK, SetFeature(21, kAlignment));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  const uint32_t aligned = device().buffer_payload_size_;
  KV_IMG image = Record();
  EXPECT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  ASSERT_EQ(KV_OK, kvStopAcquisition(handle_));
  EXPECT_EQ(0u, aligned % kAlignment);
  EXPECT_GT(aligned, unaligned);
  EXPECT_LT(aligned, unaligned + kAlignment);
}

TEST_F(ExtendedFeatures, TheResizerCropRebuildsTheChainEvenWhenNothingElseChanged) {
  Mono8Output();
  ImageProcessor* resizer = Stage(KVP_PROC_TYPE_Resizer);
  ASSERT_NE(nullptr, resizer);
  uint32_t sensor_height = 0;
  ASSERT_EQ(KV_OK, model().gentl_.GetReg(FGenTL_FID_SensorHeight, &sensor_height));
  const std::string height_text = "H=" + std::to_string(sensor_height) + "\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ForgetBadPixelCommand();
    ASSERT_EQ(KV_OK, SetFeature(22, 2));
    EXPECT_EQ(2.0, StageValue(resizer, "ProcessOutputCropMSB"));
    // A rebuild hands the bad-pixel stage its geometry, the height last.
    EXPECT_EQ(height_text, BadPixelCommand());
  }
  // Without the selector the same unchanged output rebuilds nothing.
  ForgetBadPixelCommand();
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_MONO8));
  EXPECT_EQ("", BadPixelCommand());
}

TEST_F(ExtendedFeatures, OversamplingMaximumIs0OnACameraWithoutOversampling) {
  ASSERT_EQ(KV_OK, SetInt("ext_feature_selector", 7));
  int32_t value = -1;
  ASSERT_EQ(KV_OK, GetInt("ext_feature:max", &value));
  EXPECT_EQ(0, value);
  EXPECT_EQ(0, model().ext_feature.maximum);
}

TEST_F(ExtendedFeatures, AnUnsupportedSelectorAnswers12AndStillCachesTheValue) {
  EXPECT_EQ(KV_NOT_SUPPORTED, SetFeature(6, 33));
  EXPECT_EQ(33, model().ext_feature.value);
  EXPECT_EQ(KV_NOT_SUPPORTED, SetFeature(13, 34));
  EXPECT_EQ(34, model().ext_feature.value);
}

}  // namespace
