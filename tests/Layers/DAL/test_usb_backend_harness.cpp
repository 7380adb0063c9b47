// A camera of the maker's own USB 3 family on the kit's USB model, opened
// through the legacy transport's device table (whose event thread runs every
// completion) and built in the kit's CAL harness, driven through the
// GenTL-style client calls: a paced stream, faults in the stream, removal
// in the middle of it, and waiting, queueing and commands on three threads.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "USB30/UsbDeviceAccess.h"
#include "tests/Layers/DAL/usb_client_harness.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/log_capture.h"

namespace usb_backend_harness_test {

namespace {

// Model 800 is not a simulated model; sensor type 30, digital-lines type 3,
// interface type 2.
constexpr DAL_CameraAttributes kUsbAttributes = {800, 30, 3, 2, 0, 0};
constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 9;
constexpr uint32_t kPayload = 64 * 1024;
constexpr uint32_t kTransfer = 16 * 1024;
constexpr uint32_t kWidth = 256;

class UsbCameraHarness : public usbtest::UsbClientHarness<kPayload> {
 protected:
  void SetUp() override {
    device_ = bus_.Add(kBus, kAddress, 0x3A5C, 0x3001, {4});
    device_->descriptor.iSerialNumber = 3;
    device_->strings[3] = "20261212";
    responder_ = std::make_unique<fakehw::UsbCommandResponder>(device_);
    source_ = std::make_unique<fakehw::UsbFrameSource>(&bus_, device_);
    source_->Configure(kPayload, kTransfer, kWidth, kPayload / kWidth, 0x01080001u);
  }

  // The USB enumerator's part and the family Initialize's first steps.
  void Build() {
    fakehw::CalSetup setup =
        UsbSetup(kUsbAttributes, DAL_USB_Fill_Handlers, static_cast<uint16_t>(kBus << 8 | kAddress));
    setup.before_check = [this](CAL_Context* cal) -> int32_t {
      DAL_Context& dal = cal->DAL_ctx;
      AttachDeviceRecord(dal);
      record_.command_out_endpoint = 0x02;
      record_.command_in_endpoint = 0x82;
      record_.streaming_in_endpoint = 0x81;
      dal.payload_size = kPayload;
      dal.configured_transfer_size = kTransfer;
      return USB_Initialize(&dal);
    };
    OpenWithStream(setup);
  }

  template <typename T>
  T StreamInfo(uint32_t id) {
    T value{};
    int32_t type = 0;
    size_t size = sizeof(T);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_DSGetInfo(h_, id, &type, &value, &size)) << id;
    return value;
  }
  size_t PatternErrors(BUFFER_HANDLE b, uint64_t block_id) {
    const auto* data = static_cast<const uint8_t*>(BufferInfo<void*>(b, 0));
    size_t wrong = 0;
    for (size_t k = 0; k < kPayload; ++k) {
      wrong += data[k] != fakehw::UsbFrameSource::PatternByte(block_id, k);
    }
    return wrong;
  }
  ACQ_BUFFER_USB* HeadOfInputQueue() {
    DAL_COMMON_Device_Lock(dal_->device_ctx);
    DAL_BufferNode* n = dal_->device_ctx->input_queue.head;
    DAL_COMMON_Device_Unlock(dal_->device_ctx);
    return n == nullptr ? nullptr : reinterpret_cast<ACQ_BUFFER_USB*>(n->buffer);
  }
};

TEST_F(UsbCameraHarness, FivehundredPacedFramesArriveInOrder) {
  Build();
  AnnounceAndQueue(8);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  // The camera holds up to 64 frames (320 ms) while the host has no
  // transfers, as a camera's frame memory does; a busy test machine may
  // hold this thread up longer than the 40 ms the 8 buffers cover.
  source_->SetFrameMemory(64);
  source_->Start(5, 500);  // 200 frames a second

  uint64_t expected = 1;
  size_t damaged = 0;
  for (int i = 0; i < 500; ++i) {
    int32_t r = 0;
    BUFFER_HANDLE b = Next(2000, &r);
    ASSERT_EQ(GC_ERR_SUCCESS, r) << "frame " << i;
    ASSERT_EQ(expected, BufferInfo<uint64_t>(b, 16)) << "frame " << i;
    ++expected;
    EXPECT_EQ(0, BufferInfo<uint8_t>(b, 7)) << "complete";
    if (i % 50 == 0) damaged += PatternErrors(b, i + 1);
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  source_->Join();
  EXPECT_EQ(0u, damaged);
  EXPECT_EQ(500u, source_->sent());
  EXPECT_EQ(0u, source_->dropped()) << "the camera always had transfers";
  EXPECT_EQ(500u, StreamInfo<uint64_t>(1)) << "NUM_DELIVERED";
  EXPECT_EQ(0u, StreamInfo<uint32_t>(1002)) << "incomplete";
  EXPECT_EQ(0u, StreamInfo<uint64_t>(2)) << "NUM_UNDERRUN";
  // Every completion ran on the transport's event thread.
  EXPECT_EQ(1u, bus_.event_threads().size());
  EXPECT_EQ(0u, bus_.event_threads().count(std::this_thread::get_id()));

  // The close: all 48 submitted transfers are cancelled and freed.
  ASSERT_EQ(48u, bus_.pending_transfers());
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStopAcquisition(h_, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD));
  EXPECT_EQ(0u, bus_.pending_transfers());
  for (BUFFER_HANDLE b : buffers_) ASSERT_EQ(GC_ERR_SUCCESS, FGTL_RevokeBuffer(h_, b, nullptr, nullptr));
  buffers_.clear();
  EXPECT_EQ(0u, USB_KeptTransferCount());
  EXPECT_EQ(0, bus_.counts().live_transfers);
}

TEST_F(UsbCameraHarness, ShortFrameIsIncompleteAndABadLeaderStopsTheStream) {
  Build();
  AnnounceAndQueue(4);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  source_->InjectNext(fakehw::UsbFrameSource::Fault::kShortPayload);
  ASSERT_TRUE(source_->SendFrame());
  BUFFER_HANDLE b = Next(2000);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1, BufferInfo<uint8_t>(b, 7));
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1002));
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));

  ASSERT_TRUE(source_->SendFrame());
  b = Next(2000);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, BufferInfo<uint8_t>(b, 7));
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));

  ACQ_BUFFER_USB* head = HeadOfInputQueue();
  source_->InjectNext(fakehw::UsbFrameSource::Fault::kBadLeader);
  ASSERT_TRUE(source_->SendFrame());
  int32_t r = 0;
  EXPECT_EQ(nullptr, Next(300, &r));
  EXPECT_EQ(GC_ERR_TIMEOUT, r);
  EXPECT_EQ(head, HeadOfInputQueue());
  EXPECT_EQ(0u, head->completion_cursor) << "the cursor stays on the leader";
  EXPECT_EQ(2u, StreamInfo<uint64_t>(1));
}

TEST_F(UsbCameraHarness, RemovalMidStreamEndsWaitsAndCloseLeavesNothing) {
  const int32_t opens_before = UsbUsageCount();
  Build();
  EXPECT_TRUE(UsbEventThreadRunning());
  AnnounceAndQueue(4);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  source_->Start(5, 1000);
  for (int i = 0; i < 10; ++i) {
    BUFFER_HANDLE b = Next(2000);
    ASSERT_NE(nullptr, b) << i;
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  bus_.Remove(device_);
  // At most the frames completed before the removal still come; then the
  // wait ends with its time-out.
  int32_t r = GC_ERR_SUCCESS;
  int taken = 0;
  while (Next(500, &r) != nullptr && taken < 8) ++taken;
  EXPECT_LE(taken, 4);
  EXPECT_EQ(GC_ERR_TIMEOUT, r);
  source_->Stop();

  EXPECT_EQ(GC_ERR_IO, dal_->handlers.SendCommand(dal_, 208, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_DSStopAcquisition(h_, 0));
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD));
  for (BUFFER_HANDLE b : buffers_) {
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_RevokeBuffer(h_, b, nullptr, nullptr));
  }
  buffers_.clear();
  EXPECT_EQ(0u, bus_.pending_transfers());
  EXPECT_EQ(0, bus_.counts().live_transfers) << "every libusb transfer freed";
  EXPECT_EQ(0u, USB_KeptTransferCount());
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_UnregisterEvent(h_, 1));
  EXPECT_EQ(GC_ERR_SUCCESS, dal_->handlers.DataStreamClose(dal_));
  h_ = nullptr;
  harness_.Close();
  EXPECT_EQ(opens_before, UsbUsageCount());
  EXPECT_FALSE(UsbEventThreadRunning()) << "the event thread ends after the last close";
}

// A worker thread waits for frames, the test's thread queues them again and
// a third thread exchanges commands with the camera all along.
TEST_F(UsbCameraHarness, WaitingQueueingAndCommandsOnThreeThreads) {
  Build();
  responder_->SetAnswer(87, {1, 0, 0, 0});
  dal_->handlers.ReadData = [](DAL_Context* ctx, uint32_t, uint32_t address, void* data,
                               uint32_t length) {
    return USB_SendRequest(ctx, static_cast<uint16_t>(address), nullptr, 0, data, length,
                           nullptr);
  };
  AnnounceAndQueue(6);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  constexpr int kFrames = 200;
  source_->SetFrameMemory(64);
  source_->Start(5, kFrames);

  std::mutex lock;
  std::condition_variable cv;
  std::deque<BUFFER_HANDLE> filled;
  std::atomic<bool> worker_done{false};
  std::thread worker([&] {
    // Until the camera has sent everything and no frame came for a while.
    int quiet = 0;
    while (quiet < 3) {
      BUFFER_HANDLE b = Next(300);
      if (b == nullptr) {
        if (source_->sent() + source_->dropped() == kFrames) ++quiet;
        continue;
      }
      quiet = 0;
      std::lock_guard<std::mutex> guard(lock);
      filled.push_back(b);
      cv.notify_one();
    }
    worker_done = true;
    cv.notify_one();
  });
  std::atomic<bool> stop{false};
  std::atomic<int> commands{0}, command_errors{0};
  std::thread talker([&] {
    while (!stop.load()) {
      uint32_t value = 0;
      int32_t type = 0;
      size_t size = sizeof(value);
      if (FGTL_DSGetInfo(h_, 1005, &type, &value, &size) != GC_ERR_SUCCESS || value != 1) {
        ++command_errors;
      }
      ++commands;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  uint64_t last = 0;
  uint64_t received = 0;
  for (;;) {
    BUFFER_HANDLE b = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock);
      cv.wait(hold, [&] { return !filled.empty() || worker_done.load(); });
      if (filled.empty()) break;
      b = filled.front();
      filled.pop_front();
    }
    const uint64_t id = BufferInfo<uint64_t>(b, 16);
    EXPECT_GT(id, last);
    last = id;
    ++received;
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  worker.join();
  stop = true;
  talker.join();
  source_->Join();
  EXPECT_EQ(0, command_errors.load());
  EXPECT_GT(commands.load(), 0);
  EXPECT_GT(received, static_cast<uint64_t>(kFrames) / 2);
  EXPECT_EQ(source_->sent(), received) << "every frame the camera sent was delivered";
  EXPECT_EQ(received, StreamInfo<uint64_t>(1));
}

}  // namespace

}  // namespace usb_backend_harness_test
