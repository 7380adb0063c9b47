// The software automatic exposure, gain and white balance of a legacy zk
// camera of the kit through the camera API's public entry points: the
// camera's frame entries show a lit scene whose brightness follows the
// exposure and gain the camera was given (tests/support/legacy_frame_family.h),
// and the images come through kvGetImage on both delivery paths.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "kvApi/kv3State.h"
#include "legacy/ztGlobalParams.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kv3_kit_camera.h"
#include "tests/support/legacy_frame_family.h"
#include "tests/support/legacy_recording_family.h"

namespace test_kv3_aeag_kit_test {
namespace {

using kvtest::FrameFamily;
using kvtest::RecordingFamily;

constexpr uint32_t kZkCode = 0x4B4F4B31;  // "KOK1"
constexpr uint32_t kWidth = 128;
constexpr uint32_t kHeight = 64;
constexpr uint32_t kPatientMs = 5000;
constexpr uint32_t kRingRecords = 64;
constexpr uint32_t kImages = 12;
constexpr float kGainMaximum = 24;
constexpr uint32_t kRggb = 1;  // the colour filter RGGB
// Descriptor flags of a mode delivered as an 8-bit mosaic on the legacy path.
constexpr uint32_t kFlagsMosaic8 = (1u << 3) | (1u << 4);

class Kv3AeAgKit : public ::testing::Test {
 protected:
  // Opens the camera; process_chain: whether its images take the
  // processing path (put back when the camera goes).
  void OpenCamera(uint32_t color, int32_t process_chain) {
    camera_ = std::make_unique<kvtest::Kv3KitCamera>(
        kZkCode, kvtest::Kv3KitImageModes(kWidth, kHeight),
        kvtest::Kv3KitOptions{.color = color, .images = true});
    RecordingFamily().gain_maximum = kGainMaximum;  // read at the open
    kv3API_NewProcessChainEnable = process_chain;
    handle_ = kvtest::Kv3KitCamera::Open();
    ASSERT_NE(nullptr, handle_);
    camera_->PrepareImages(handle_, kRingRecords);
    FrameFamily().width = kWidth;
    FrameFamily().height = kHeight;
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, kvCloseDevice(handle_));
    }
    camera_.reset();
  }
  kv3API_State* state() { return kv3API_GetState(static_cast<ZTDEVICEHANDLE*>(handle_)); }

  std::unique_ptr<kvtest::Kv3KitCamera> camera_;
  KVHANDLE handle_ = nullptr;
};

// The mean of a frame's samples (8 or 16 bits).
double MeanOf(const void* data, size_t samples, uint32_t bytes) {
  double sum = 0;
  for (size_t i = 0; i < samples; ++i) {
    if (bytes == 1) {
      sum += static_cast<const uint8_t*>(data)[i];
    } else {
      uint16_t word = 0;
      std::memcpy(&word, static_cast<const uint8_t*>(data) + 2 * i, 2);
      sum += word;
    }
  }
  return sum / static_cast<double>(samples);
}

// --- Automatic exposure and gain -------------------------------------------

TEST_F(Kv3AeAgKit, SuccessiveImagesBringTheMeanToTheLevel) {
  enum class Path { kProcessing, kMosaic, kBitmap };
  struct Case {
    const char* name;
    Path path;
    float priority;
    uint32_t data_bits;
  } cases[] = {
      {"processing, exposure only", Path::kProcessing, 1.0f, 8},
      {"processing, exposure and gain", Path::kProcessing, 0.8f, 8},
      {"legacy mosaic", Path::kMosaic, 0.8f, 8},
      {"legacy bitmap, split lines", Path::kBitmap, 0.8f, 12},
  };
  constexpr int32_t kLevel = 40;  // percent of full scale
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(OpenCamera(0, c.path == Path::kProcessing ? 1 : 0));
    if (c.path == Path::kMosaic) RecordingFamily().descriptors[0].flags = kFlagsMosaic8;
    FrameFamily().data_bits = c.data_bits;
    FrameFamily().scene_per_us = 0.02;  // dark at 1000 us: 20 of 255
    ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "exposure", 1000));
    ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "ae_max_limit", 500000));
    ASSERT_EQ(KV_OK, kvSetParamFloat(handle_, "exp_priority", c.priority));
    ASSERT_EQ(kGainMaximum, state()->GainMax);
    ASSERT_EQ(KV_OK, kvSetParamFloat(handle_, "ag_max_limit", kGainMaximum));
    ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "aeag_level", kLevel));
    ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "aeag", 1));
    ASSERT_EQ(KV_OK, camera_->Start(handle_, kImages));
    const double full = std::ldexp(1.0, static_cast<int>(c.data_bits)) - 1;
    const double target = kLevel / 100.0 * full;
    double mean = 0;
    for (uint32_t n = 0; n < kImages; ++n) {
      KV_IMG img{};
      img.size = sizeof(KV_IMG);
      ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img)) << n;
      // The processing path and the mosaic deliver the scene itself; the
      // bitmap's frame is the one the family assembled.
      const void* data = c.path == Path::kBitmap ? FrameFamily().frame.data() : img.image_data;
      mean = MeanOf(data, size_t{kWidth} * kHeight, c.data_bits > 8 ? 2 : 1);
      if (n == 0) {
        EXPECT_LT(mean, 0.5 * target) << "the scene starts dark";
      }
    }
    EXPECT_NEAR(target, mean, 0.1 * target);
    EXPECT_GT(state()->Exposure, 1000u);
    EXPECT_LE(state()->Exposure, 500000u);
    if (c.priority == 1.0f) {
      EXPECT_TRUE(RecordingFamily().gain_sets.empty()) << "only the exposure moves";
    } else {
      EXPECT_FALSE(RecordingFamily().gain_sets.empty()) << "a share goes to the gain";
      EXPECT_GT(state()->Gain, 0.0f);
    }
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
    EXPECT_EQ(KV_OK, kvCloseDevice(handle_));
    handle_ = nullptr;
    camera_.reset();
  }
}

// --- Automatic white balance ------------------------------------------------

TEST_F(Kv3AeAgKit, AutomaticWhiteBalanceFactorsConvergeToTheInverseCast) {
  // A grey scene seen with a red cast and a blue loss: the factors that
  // undo it, normalised to the smallest.
  constexpr double kCast[3] = {1.25, 1.0, 0.8};
  const double expected[3] = {1.0, 1.25, 1.25 / 0.8};
  struct Case {
    const char* name;
    int32_t process_chain;
    uint32_t data_bits;
    uint32_t images;
  } cases[] = {
      // One run at most every 500 ms on the processing path (the clock of
      // the calling thread advances 600 ms per image).
      {"processing", 1, 8, 12},
      // One run on every frame whose counter is 2 modulo 4.
      {"legacy bitmap", 0, 12, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(OpenCamera(1, c.process_chain));
    RecordingFamily().current.base.color_filter = kRggb;
    FrameFamily().color_filter = kRggb;
    FrameFamily().data_bits = c.data_bits;
    FrameFamily().bytes_per_pixel = 3;
    FrameFamily().scene_per_us = 0.1;  // mid grey at the open's exposure
    std::memcpy(FrameFamily().cast, kCast, sizeof(kCast));
    ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "exposure", 1000));
    ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "imgdataformat", KV_RGB24));
    ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "auto_wb", 1));
    ASSERT_EQ(KV_OK, camera_->Start(handle_, c.images));
    fakehw::VirtualClock clock(1000);
    KV_IMG img{};
    for (uint32_t n = 0; n < c.images; ++n) {
      img = KV_IMG{};
      img.size = sizeof(KV_IMG);
      ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img)) << n;
      clock.Advance(600);
    }
    // The factors as "wb_kr", "wb_kg" and "wb_kb" report them, and as the
    // processing path's image records carry them.
    const char* const names[3] = {"wb_kr", "wb_kg", "wb_kb"};
    for (int i = 0; i < 3; ++i) {
      float factor = 0;
      ASSERT_EQ(KV_OK, kvGetParamFloat(handle_, names[i], &factor));
      EXPECT_NEAR(expected[i], factor, 0.01 * expected[i]) << names[i];
    }
    if (c.process_chain == 1) {
      EXPECT_NEAR(expected[0], img.wb_red, 0.01 * expected[0]);
      EXPECT_NEAR(expected[1], img.wb_green, 0.01 * expected[1]);
      EXPECT_NEAR(expected[2], img.wb_blue, 0.01 * expected[2]);
    }
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
    EXPECT_EQ(KV_OK, kvCloseDevice(handle_));
    handle_ = nullptr;
    camera_.reset();
  }
}

}  // namespace
}  // namespace test_kv3_aeag_kit_test
