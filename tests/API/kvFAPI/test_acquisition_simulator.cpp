// Acquisition through the public entry points on an opened simulated
// camera: start and stop, the image worker publishing the simulator's
// frames into the device's ring, the drop policy without a consumer, lost
// frames, and a close while acquiring. Nobody takes images here: the ring
// is looked at under its own lock, as image retrieval would.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/mapped_memory.h"
#include "tests/API/kvFAPI/simulator_count.h"
#include "tests/support/thread_count.h"

namespace acquisition_simulator_test {
namespace {

using toptest::IsMapped;
using toptest::SetSimulatorCount;

constexpr int32_t kTransportDataFormat = 7;
// Exposure of 10 ms: the simulator makes a frame every 10 ms.
constexpr int32_t kShortExposureUs = 10000;
constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 64;
// The simulator announces at most this many buffers.
constexpr uint32_t kSimulatorBuffers = 32;
constexpr int32_t kCounterApiSkippedFrames = 1;

// What the ring shows from its tail to its head, taken under its lock.
struct RingView {
  struct Entry {
    uint32_t state;
    uint64_t frame_id;
  };
  std::vector<Entry> full;  // oldest first
  uint32_t skipped = 0;
};

class SimulatorAcquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    threads_before_ = kvtest::ProgramThreadCount();
    ASSERT_EQ(KV_OK, SetSimulatorCount(1));
    ASSERT_EQ(KV_OK, kvOpenDevice(0, &handle_));
    ASSERT_NE(nullptr, handle_);
    device_ = &static_cast<kvFAPI_TopContext*>(handle_)->device;
    ASSERT_EQ(KV_OK, SetInt("imgdataformat", kTransportDataFormat));
    ASSERT_EQ(KV_OK, SetInt("width", kWidth));
    ASSERT_EQ(KV_OK, SetInt("height", kHeight));
    const float exposure = kShortExposureUs;
    ASSERT_EQ(KV_OK, kvSetParam(handle_, "exposure", &exposure, sizeof(exposure), kvTypeFloat));
  }
  void TearDown() override {
    if (handle_ != nullptr) kvCloseDevice(handle_);
    SetSimulatorCount(0);
    TraceLevel = saved_level_;
  }
  int32_t SetInt(const char* name, int32_t value) {
    return kvSetParam(handle_, name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    uint32_t size = sizeof(value);
    uint32_t type = kvTypeInteger;
    EXPECT_EQ(KV_OK, kvGetParam(handle_, name, &value, &size, &type)) << name;
    return value;
  }
  Cam_Simulator* simulator() {
    return device_->model.gentl_.ctx_->cal_ctx->DAL_ctx.cam_simulator;
  }
  // Waits until the simulator has made at least this many frames.
  bool WaitForFrames(uint32_t frames) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (simulator()->GetSequenceNumber() < frames) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  RingView View() {
    ImageBuffersChain& ring = device_->buffers_chain_;
    RingView view;
    ring.Lock();
    const uint32_t total = ring.GetTotalBuffersCount();
    const uint32_t full = ring.GetFullCount();
    ImageBuffer* tail = nullptr;
    uint32_t index = total;
    if (full != 0 && ring.GetTail(&tail) == KVPR_OK) {
      for (uint32_t i = 0; i < total; ++i) {
        ImageBuffer* candidate = nullptr;
        ring.GetBufferByIndex(i, &candidate);
        if (candidate == tail) index = i;
      }
    }
    for (uint32_t n = 0; n < full && index < total; ++n) {
      ImageBuffer* buffer = nullptr;
      ring.GetBufferByIndex((index + n) % total, &buffer);
      view.full.push_back({buffer->state, static_cast<uint64_t>(buffer->secondary.reserved_value)});
    }
    view.skipped = std::atomic_ref<uint32_t>(device_->gentl_->skipped_frames).load();
    ring.Unlock();
    return view;
  }

  KVHANDLE handle_ = nullptr;
  kvFAPI_Device* device_ = nullptr;
  int threads_before_ = 0;
  uint8_t saved_level_ = 2;
};

TEST_F(SimulatorAcquisition, StartAndStopFollowTheAcquisitionState) {
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  EXPECT_EQ(1, device_->model.acquisition_running);
  EXPECT_EQ(kSimulatorBuffers, device_->buffers_chain_.GetTotalBuffersCount());
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, kvStartAcquisition(handle_));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  EXPECT_EQ(0, device_->model.acquisition_running);
  EXPECT_EQ(0u, device_->buffers_chain_.GetTotalBuffersCount());
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
    ASSERT_TRUE(WaitForFrames(2));
    ASSERT_EQ(KV_OK, kvStopAcquisition(handle_));
    EXPECT_EQ(nullptr, device_->worker_->thread);
    EXPECT_EQ(0u, simulator()->GetAnnouncedCount());
  }
}

TEST_F(SimulatorAcquisition, FramesArePublishedInRingOrderAndTheRingNeverOverflows) {
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  // The queue size the start clamped to the buffers it allocated.
  const int32_t queue = device_->model.buffers_queue_size.value;
  ASSERT_EQ(3, queue);  // the open's queue size
  ASSERT_TRUE(WaitForFrames(3 * kSimulatorBuffers));
  const RingView view = View();
  ASSERT_FALSE(view.full.empty());
  EXPECT_LE(view.full.size(), static_cast<size_t>(queue));
  for (size_t i = 0; i < view.full.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ImageBuffer::kStateFilled, view.full[i].state);
    EXPECT_EQ(view.full.front().frame_id + i, view.full[i].frame_id);
  }
  // Every frame published and never taken was dropped and counted once:
  // the oldest waiting frame's number is the count of those dropped.
  EXPECT_EQ(view.full.front().frame_id, view.skipped);
  EXPECT_GT(view.skipped, 0u);
  ASSERT_EQ(KV_OK, kvStopAcquisition(handle_));

  ASSERT_EQ(KV_OK, SetInt("counter_selector", kCounterApiSkippedFrames));
  EXPECT_LE(view.skipped, static_cast<uint32_t>(IntOf("counter_value")));
}

TEST_F(SimulatorAcquisition, RecentFrameKeepsOnlyTheNewest) {
  ASSERT_EQ(KV_OK, SetInt("recent_frame", 1));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  ASSERT_TRUE(WaitForFrames(10));
  const RingView view = View();
  ASSERT_EQ(1u, view.full.size());
  EXPECT_EQ(view.full.front().frame_id, view.skipped);
  ASSERT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(SimulatorAcquisition, LostFramesArePublishedAsNotFull) {
  // Every third frame the simulator makes is lost; six images may wait.
  constexpr uint32_t kLostPeriod = 3;
  ASSERT_EQ(KV_OK, SetInt("buffers_queue_size", 6));
  simulator()->SetLostFramePeriod(kLostPeriod);
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  ASSERT_TRUE(WaitForFrames(4 * kSimulatorBuffers));
  const RingView view = View();
  ASSERT_EQ(KV_OK, kvStopAcquisition(handle_));

  ASSERT_GE(view.full.size(), 4u);
  // A lost buffer carries no frame information: the frame numbers of the
  // window follow from its first full buffer.
  size_t first_full = view.full.size();
  for (size_t i = 0; i < view.full.size() && first_full == view.full.size(); ++i) {
    if (view.full[i].state == ImageBuffer::kStateFilled) first_full = i;
  }
  ASSERT_LT(first_full, view.full.size());
  const uint64_t base = view.full[first_full].frame_id - first_full;
  size_t lost = 0;
  for (size_t i = 0; i < view.full.size(); ++i) {
    SCOPED_TRACE(i);
    const uint64_t frame = base + i;
    const bool is_lost = frame % kLostPeriod == kLostPeriod - 1;
    EXPECT_EQ(is_lost ? ImageBuffer::kStateFree : ImageBuffer::kStateFilled, view.full[i].state);
    if (is_lost) {
      ++lost;
    } else {
      EXPECT_EQ(frame, view.full[i].frame_id);
    }
  }
  EXPECT_GE(lost, 1u);
  EXPECT_EQ(base, view.skipped);
}

TEST_F(SimulatorAcquisition, AFailedStartFreesItsBuffersForTheNextStart) {
  // An image data format that no chain can deliver: the start fails after
  // its buffers were queued to the camera.
  device_->model.imgdataformat.value = 19;
  ASSERT_EQ(KV_PROC_OUTPUT_FORMAT_UNSUPPORTED, kvStartAcquisition(handle_));
  EXPECT_EQ(0u, device_->buffers_chain_.GetTotalBuffersCount());
  EXPECT_EQ(0u, simulator()->GetAnnouncedCount());
  EXPECT_EQ(0, device_->model.acquisition_running);

  ASSERT_EQ(KV_OK, SetInt("imgdataformat", kTransportDataFormat));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  ASSERT_TRUE(WaitForFrames(2));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(SimulatorAcquisition, CloseWhileAcquiringLeavesNoThreadAndNoMapping) {
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  ASSERT_TRUE(WaitForFrames(5));
  ImageBuffer* first = nullptr;
  ASSERT_EQ(KVPR_OK, device_->buffers_chain_.GetBufferByIndex(0, &first));
  const void* block = first->data;
  ASSERT_TRUE(IsMapped(block));
  EXPECT_EQ(KV_OK, kvCloseDevice(handle_));
  handle_ = nullptr;
  EXPECT_EQ(threads_before_, kvtest::ProgramThreadCount());
  EXPECT_FALSE(IsMapped(block));
}

}  // namespace
}  // namespace acquisition_simulator_test
