// Images through the public entry points from an opened simulated camera
// delivering transport data: the counter the simulator draws into every
// frame against the record's frame number under both buffer policies,
// time-outs against the frame period, a stop or a close while a reader
// waits or acquires, a slow reader of the safe policy, exposure labels
// after a change and the simulator's lost frames.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/simulated_device_fixture.h"
#include "tests/API/kvFAPI/simulator_count.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"

namespace image_simulator_test {
namespace {

using simdevice::Digits;
using simdevice::kDrawnValue12;
using simdevice::kShortExposureUs;
using simdevice::kWaitMs;
using simdevice::Record;
using toptest::SetSimulatorCount;

constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 64;
// An exposure in µs that gives one frame a second.
constexpr float kSlowExposureUs = 1000000.0f;

std::string CounterOf(const KV_IMG& image) {
  return simtest::ReadCounter(static_cast<const uint8_t*>(image.image_data), image.width,
                              simtest::kMono12p, kDrawnValue12);
}

class SimulatorImages : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    ASSERT_EQ(KV_OK, SetSimulatorCount(1));
    ASSERT_EQ(KV_OK, kvOpenDevice(0, &handle_));
    ASSERT_NE(nullptr, handle_);
    // The open leaves Mono8 in the camera; these images are Mono12p.
    ASSERT_EQ(KV_OK, SetInt("transport_pixel_format", static_cast<int32_t>(simtest::kMono12p)));
    ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_FRM_TRANSPORT_DATA));
    ASSERT_EQ(KV_OK, SetInt("width", kWidth));
    ASSERT_EQ(KV_OK, SetInt("height", kHeight));
    ASSERT_EQ(KV_OK, SetExposure(kShortExposureUs));
  }
  void TearDown() override {
    if (handle_ != nullptr) kvCloseDevice(handle_);
    SetSimulatorCount(0);
    TraceLevel = saved_level_;
  }
  int32_t SetInt(const char* name, int32_t value) {
    return kvSetParam(handle_, name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t SetExposure(float value) {
    return kvSetParam(handle_, "exposure", &value, sizeof(value), kvTypeFloat);
  }
  Cam_Simulator* simulator() {
    auto* top = static_cast<kvFAPI_TopContext*>(handle_);
    return top->device.model.gentl_.ctx_->cal_ctx->DAL_ctx.cam_simulator;
  }

  KVHANDLE handle_ = nullptr;
  uint8_t saved_level_ = 2;
};

// ---- pixels, frame numbers and policies ---------------------------------

class BothPolicies : public SimulatorImages,
                     public ::testing::WithParamInterface<int32_t> {};

TEST_P(BothPolicies, EveryImageCarriesItsOwnFrameAndNoneIsLostOrRepeated) {
  ASSERT_EQ(KV_OK, SetInt("buffer_policy", GetParam()));
  // A queue deep enough for the whole run: a reader held up by a busy
  // machine must not make the worker drop frames.
  ASSERT_EQ(KV_OK, SetInt("buffers_queue_size", 64));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  constexpr uint32_t kImages = 30;
  KV_IMG image = Record();
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < kImages; ++i) {
    SCOPED_TRACE(i);
    // The safe policy's block is passed back every time after the first.
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    ASSERT_NE(nullptr, image.image_data);
    EXPECT_EQ(static_cast<uint32_t>(kWidth * kHeight * 3 / 2), image.image_data_size);
    EXPECT_EQ(static_cast<uint32_t>(kWidth), image.width);
    EXPECT_EQ(Digits(image.frame_number), CounterOf(image));
    EXPECT_EQ(i + 1, image.acquisition_frame_number);
    numbers.push_back(image.frame_number);
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Policies, BothPolicies, ::testing::Values(KV_BP_UNSAFE, KV_BP_SAFE));

TEST_F(SimulatorImages, ASlowSafeReaderWithAShortQueueNeverGetsAMixedImage) {
  ASSERT_EQ(KV_OK, SetInt("buffer_policy", KV_BP_SAFE));
  ASSERT_EQ(KV_OK, SetInt("buffers_queue_size", 2));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record(36);
  uint32_t previous = 0;
  for (uint32_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    EXPECT_EQ(Digits(image.frame_number), CounterOf(image));
    if (i != 0) {
      EXPECT_GT(image.frame_number, previous);
    }
    previous = image.frame_number;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(SimulatorImages, TheSimulatorsLostFramesAreNeverDelivered) {
  constexpr uint32_t kLostPeriod = 3;
  simulator()->SetLostFramePeriod(kLostPeriod);
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record(36);
  for (uint32_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    EXPECT_NE(kLostPeriod - 1, image.frame_number % kLostPeriod);
    EXPECT_EQ(Digits(image.frame_number), CounterOf(image));
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

// ---- time-outs, stop and close ------------------------------------------

TEST_F(SimulatorImages, TimeOutsAgainstASlowCamera) {
  KV_IMG image = Record();
  EXPECT_EQ(KV_ACQUISITION_STOPED, kvGetImage(handle_, 100, &image));
  ASSERT_EQ(KV_OK, SetExposure(kSlowExposureUs));
  // Warnings shown from before the worker thread exists to after it ended.
  TraceLevel = KV_DL_WARNING;
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));

  // A poll finds nothing and says nothing.
  const auto begin = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  const int32_t result = kvGetImage(handle_, 0, &image);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(KV_TIMEOUT, result);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(std::string::npos, log.find("GetImage Warning")) << log;

  // 200 ms against a 1 s period.
  EXPECT_EQ(KV_TIMEOUT, kvGetImage(handle_, 200, &image));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  TraceLevel = KV_DL_DISABLED;
}

TEST_F(SimulatorImages, AStopWakesAReaderWaitingForEver) {
  ASSERT_EQ(KV_OK, SetExposure(kSlowExposureUs));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG first = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &first));

  std::atomic<int32_t> answer{-1};
  std::atomic<bool> waiting{false};
  std::thread reader([&] {
    KV_IMG image = Record();
    waiting.store(true);
    answer.store(kvGetImage(handle_, INFINITE, &image));
  });
  while (!waiting.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(KV_ACQUISITION_STOPED, answer.load());
  // The device acquires again afterwards.
  ASSERT_EQ(KV_OK, SetExposure(kShortExposureUs));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG again = Record(204);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &again));
  EXPECT_EQ(1u, again.acquisition_frame_number);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(SimulatorImages, ACloseWhileAcquiringWithSafeBlocksIsClean) {
  ASSERT_EQ(KV_OK, SetInt("buffer_policy", KV_BP_SAFE));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record();
  image.image_data = nullptr;
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  KV_IMG other = Record();
  other.image_data = nullptr;
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &other));
  EXPECT_NE(image.image_data, other.image_data);
  EXPECT_EQ(KV_OK, kvCloseDevice(handle_));
  handle_ = nullptr;
}

// ---- exposure labels -------------------------------------------------------

TEST_F(SimulatorImages, AfterAnExposureChangeEveryImageReportsTheExposureItWasTakenWith) {
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record(200);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(static_cast<uint32_t>(kShortExposureUs), image.exposure_us);

  constexpr float kLonger = 20000.0f;
  ASSERT_EQ(KV_OK, SetExposure(kLonger));
  // The device knows the mode id that now labels new frames.
  auto* top = static_cast<kvFAPI_TopContext*>(handle_);
  EXPECT_EQ(simulator()->device_mode_id.load(), top->device.last_mode_id);
  // Frames already made keep the old label; once the new one shows, it
  // stays.
  bool changed = false;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    if (changed) {
      EXPECT_EQ(static_cast<uint32_t>(kLonger), image.exposure_us);
    } else if (image.exposure_us != static_cast<uint32_t>(kShortExposureUs)) {
      EXPECT_EQ(static_cast<uint32_t>(kLonger), image.exposure_us);
      changed = true;
    }
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

}  // namespace
}  // namespace image_simulator_test
