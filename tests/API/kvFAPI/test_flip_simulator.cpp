// Flips on an opened simulated camera, which has no reverse feature but
// lets one be set: the image flip stage mirrors the image (mirrored back,
// it shows the frame counter the simulator drew), and the bad-pixel stage's
// mirror flag follows.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulated_device_fixture.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"

namespace {

using simdevice::kWaitMs;

// The value the simulator's counter is drawn with, in Mono8 output.
constexpr uint32_t kDrawnValue8 = 0xEF;
constexpr char kUpdateCurrentBpls[] = "update_current_bpls\n";

// The image's counter after mirroring it back as asked.
std::string CounterMirroredBack(const KV_IMG& image, bool mirror_x, bool mirror_y) {
  const auto* pixels = static_cast<const uint8_t*>(image.image_data);
  std::vector<uint8_t> back(static_cast<size_t>(image.width) * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint32_t from_y = mirror_y ? image.height - 1 - y : y;
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint32_t from_x = mirror_x ? image.width - 1 - x : x;
      back[static_cast<size_t>(y) * image.width + x] =
          pixels[static_cast<size_t>(from_y) * image.width + from_x];
    }
  }
  return simtest::ReadCounter(back.data(), image.width, simtest::kMono8, kDrawnValue8);
}

class FlipImages : public simdevice::SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    Mono8Output();
  }
  // Takes images and checks that each, mirrored back, shows its counter
  // while the image as delivered does not.
  void ExpectMirroredImages(bool mirror_x, bool mirror_y) {
    ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
    KV_IMG image = Record();
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
      EXPECT_EQ(Digits(image.frame_number), CounterMirroredBack(image, mirror_x, mirror_y));
      EXPECT_EQ("", CounterMirroredBack(image, false, false));
    }
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  }
};

TEST_F(FlipImages, UnflippedImagesShowTheirCounter) {
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(Digits(image.frame_number), CounterMirroredBack(image, false, false));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(FlipImages, AHorizontalFlipTheCameraCannotDoIsDoneByTheFlipStage) {
  EXPECT_EQ(KV_OK, SetInt("horizontal_flip:settable", 1));
  ASSERT_EQ(KV_OK, SetInt("horizontal_flip", 1));
  EXPECT_EQ(1.0, StageValue(Stage(KVP_PROC_TYPE_ImageFlip), "ReverseXinApi"));
  // The chain rebuild the host flip forces already hands the bad-pixel stage
  // its mirror flag (the stage then re-derives its lists itself).
  EXPECT_EQ(1.0, StageValue(Stage(KVP_PROC_TYPE_BadPixelsCorrection), "ReverseX"));
  EXPECT_EQ(1, model().horizontal_flip.value);
  ExpectMirroredImages(true, false);
}

// A flip is 0 or 1 (its :min and :max): any other value is refused before
// the camera, the flip stage or the bad-pixel stage sees it.
TEST_F(FlipImages, AFlipOtherThanZeroOrOneIsRefusedAndChangesNothing) {
  for (const int32_t value : {2, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(KV_INVALID_ARG, SetInt("horizontal_flip", value));
    EXPECT_EQ(KV_INVALID_ARG, SetInt("vertical_flip", value));
  }
  EXPECT_EQ(0, model().horizontal_flip.value);
  EXPECT_EQ(0, model().vertical_flip.value);
  EXPECT_EQ(0.0, StageValue(Stage(KVP_PROC_TYPE_ImageFlip), "ReverseXinApi"));
  EXPECT_EQ(0.0, StageValue(Stage(KVP_PROC_TYPE_ImageFlip), "ReverseYinApi"));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(Digits(image.frame_number), CounterMirroredBack(image, false, false));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(FlipImages, BothFlipsTogether) {
  ASSERT_EQ(KV_OK, SetInt("vertical_flip", 1));
  EXPECT_EQ(1.0, StageValue(Stage(KVP_PROC_TYPE_BadPixelsCorrection), "ReverseY"));
  ASSERT_EQ(KV_OK, SetInt("horizontal_flip", 1));
  EXPECT_EQ(1.0, StageValue(Stage(KVP_PROC_TYPE_ImageFlip), "ReverseYinApi"));
  EXPECT_EQ(1.0, StageValue(Stage(KVP_PROC_TYPE_ImageFlip), "ReverseXinApi"));
  ExpectMirroredImages(true, true);
  // Back to unflipped images.
  ASSERT_EQ(KV_OK, SetInt("vertical_flip", 0));
  ASSERT_EQ(KV_OK, SetInt("horizontal_flip", 0));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(Digits(image.frame_number), CounterMirroredBack(image, false, false));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

// A host flip of one axis keeps the bad-pixel stage's mirror flag of the
// other through the chain rebuild it forces, and a repeated host flip sends
// the stage nothing: the flip getters answer the flip the image gets.
TEST_F(FlipImages, ARebuildKeepsTheBadPixelStageMirroredForAHostFlip) {
  ASSERT_EQ(KV_OK, SetInt("vertical_flip", 1));
  ASSERT_EQ(KV_OK, SetInt("horizontal_flip", 1));
  EXPECT_EQ(1.0, StageValue(Stage(KVP_PROC_TYPE_BadPixelsCorrection), "ReverseY"));
  int32_t flipped = 0;
  ASSERT_EQ(KV_OK, GetInt("vertical_flip", &flipped));
  EXPECT_EQ(1, flipped);
  ForgetBadPixelCommand();
  ASSERT_EQ(KV_OK, SetInt("horizontal_flip", 1));
  EXPECT_NE(kUpdateCurrentBpls, BadPixelCommand());
}

}  // namespace
