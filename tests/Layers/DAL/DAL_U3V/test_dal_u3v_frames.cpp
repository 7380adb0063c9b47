// Frames of a USB3 Vision camera through the device-access layer: the
// stream layout negotiated at announce, frames completed in the client's
// event wait with their payload in the caller's memory, incomplete frames,
// the stream information, the discard-all flush, and the stream put right
// after a dropped transfer, a stall and an unplug.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "tests/Layers/DAL/DAL_U3V/u3v_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using u3vcam::DescriptionBuilder;

constexpr uint32_t kInfoIncomplete = 7;
constexpr uint32_t kInfoFrameId = 16;
// Stream information: whether the stream grabs.
constexpr uint32_t kInfoIsGrabbing = 8;
constexpr uint32_t kTransfer = 32768;
// Three payload transfers and a final transfer of 1696 bytes.
constexpr uint32_t kPayload = 100000;
constexpr uint32_t kBuffers = 3;
constexpr uint32_t kStatusStalled = 0x200;

std::string Description() {
  return DescriptionBuilder()
      .Integer("PayloadSize", FGenTL_FID_PayloadSize)
      .Integer("DeviceStatus", FGenTL_FID_DeviceStatus)
      .Command("AcquisitionStart", FGenTL_FID_AcquisitionStart)
      .Command("AcquisitionStop", FGenTL_FID_AcquisitionStop)
      .Command("AcquisitionAbort", FGenTL_FID_AcquisitionAbort)
      .Command("DeviceInitToDefaults", FGenTL_FID_DeviceInitToDefaults)
      .Text();
}

class U3vFrames : public u3vcam::U3vCameraTest {
 protected:
  void OpenCamera(uint64_t payload = kPayload) {
    producer_ = true;
    camera_->SetRequiredPayload(payload);
    ASSERT_EQ(0, Open(Description())) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    ASSERT_NE(nullptr, h_);
    ASSERT_EQ(0, dal_->handlers.SetAcquisitionTransportBufferSize(dal_, kTransfer));
  }

  // Announces and queues the buffers, registers the new-buffer event and
  // starts the stream and the camera's acquisition.
  void StartStreaming(size_t size = kPayload) {
    for (uint32_t i = 0; i < kBuffers; ++i) {
      memory_.push_back(std::vector<uint8_t>(size, 0xEE));
      BUFFER_HANDLE b = nullptr;
      ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory_.back().data(), size, nullptr, &b));
      buffers_.push_back(b);
      ASSERT_EQ(0, FGTL_QueueBuffer(h_, b));
    }
    ASSERT_EQ(0, FGTL_RegisterEvent(h_, EVENT_NEW_BUFFER, &event_));
    ASSERT_EQ(0, FGTL_DSStartAcquisition(h_, 0, ~0ull));
    ASSERT_EQ(0, WritePort(FGenTL_FID_AcquisitionStart, 1));
  }

  int32_t WritePort(uint32_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }

  // The next frame through the client's event wait; null on failure, with
  // the code in *code.
  BUFFER_HANDLE NextFrame(int32_t* code, uint64_t timeout_ms = 3000) {
    Cam_Simulator_Delivery delivery{};
    size_t size = sizeof(delivery);
    *code = FGTL_EventGetData(event_, &delivery, &size, timeout_ms);
    return *code == 0 ? delivery.buffer : nullptr;
  }

  template <typename T>
  T BufferInfo(BUFFER_HANDLE b, uint32_t id) {
    T value{};
    int32_t type = 0;
    size_t size = sizeof(T);
    EXPECT_EQ(0, FGTL_GetBufferInfo(h_, b, id, &type, &value, &size)) << id;
    return value;
  }
  template <typename T>
  T StreamInfo(uint32_t id) {
    T value{};
    int32_t type = 0;
    size_t size = sizeof(T);
    EXPECT_EQ(0, FGTL_DSGetInfo(h_, id, &type, &value, &size)) << id;
    return value;
  }

  // Bytes of the frame's payload that differ from the camera's pattern for
  // the block id.
  size_t PatternErrors(BUFFER_HANDLE b, uint64_t block_id, size_t bytes) {
    const auto* data = static_cast<const uint8_t*>(static_cast<ACQ_BUFFER_USB*>(b)->common.memory);
    size_t wrong = 0;
    for (size_t k = 0; k < bytes; ++k) {
      wrong += data[k] != fakehw::U3vUsbCamera::PatternByte(block_id, k);
    }
    return wrong;
  }

  // Takes count frames, each whole, complete and in order from first_block;
  // queues each buffer again.
  void ExpectGoodFrames(uint32_t count, uint64_t first_block) {
    for (uint32_t n = 0; n < count; ++n) {
      int32_t code = 0;
      BUFFER_HANDLE b = NextFrame(&code);
      ASSERT_NE(nullptr, b) << "frame " << n << " code " << code;
      EXPECT_EQ(first_block + n, BufferInfo<uint64_t>(b, kInfoFrameId)) << n;
      EXPECT_EQ(0, BufferInfo<uint8_t>(b, kInfoIncomplete)) << n;
      EXPECT_EQ(0u, PatternErrors(b, first_block + n, kPayload)) << n;
      ASSERT_EQ(0, FGTL_QueueBuffer(h_, b));
    }
  }

  // The stop of the camera API, then the revoke of every buffer.
  void StopAndRevoke() {
    WritePort(FGenTL_FID_AcquisitionStop, 1);
    FGTL_DSStopAcquisition(h_, 1);
    EXPECT_EQ(0, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD));
    for (BUFFER_HANDLE b : buffers_) EXPECT_EQ(0, FGTL_RevokeBuffer(h_, b, nullptr, nullptr));
    buffers_.clear();
    FGTL_UnregisterEvent(h_, EVENT_NEW_BUFFER);
  }

  void TearDown() override {
    if (!buffers_.empty()) StopAndRevoke();
    u3vcam::U3vCameraTest::TearDown();
  }

  size_t StreamPending() { return bus_.pending_on(camera_->usb(), fakehw::U3vUsbCamera::kStreamIn); }

  fgentl_context_t* h_ = nullptr;
  EVENT_HANDLE event_ = nullptr;
  std::vector<std::vector<uint8_t>> memory_;
  std::vector<BUFFER_HANDLE> buffers_;
};

// ---------------------------------------------------------------- layout

TEST_F(U3vFrames, LayoutOfTheFirstAnnounceCutsTheBuffer) {
  OpenCamera(5000000);
  ASSERT_EQ(0, dal_->handlers.SetAcquisitionTransportBufferSize(dal_, 1048576));
  std::vector<uint8_t> small(4999999);
  BUFFER_HANDLE b = nullptr;
  EXPECT_EQ(-1016, FGTL_AnnounceBuffer(h_, small.data(), small.size(), nullptr, &b));
  EXPECT_EQ(nullptr, b);

  std::vector<uint8_t> memory(5000000);
  ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory.data(), memory.size(), nullptr, &b));
  auto* record = static_cast<ACQ_BUFFER_USB*>(b);
  ASSERT_EQ(7u, record->sub_transfer_count);
  struct Expect {
    uint32_t kind;
    uint32_t size;
    const uint8_t* data;
  };
  const Expect expected[] = {
      {USB_ST_LEADER, dal_->maximum_leader_size, record->leader},
      {USB_ST_PAYLOAD, 1048576, memory.data()},
      {USB_ST_PAYLOAD, 1048576, memory.data() + 1048576},
      {USB_ST_PAYLOAD, 1048576, memory.data() + 2 * 1048576},
      {USB_ST_PAYLOAD, 1048576, memory.data() + 3 * 1048576},
      {USB_ST_FINAL1, 805696, memory.data() + 4 * 1048576},
      {USB_ST_TRAILER, dal_->maximum_trailer_size, record->trailer},
  };
  for (uint32_t i = 0; i < 7; ++i) {
    const USB_SubTransfer& s = record->sub_transfers[i];
    EXPECT_EQ(expected[i].kind, s.kind) << i;
    EXPECT_EQ(expected[i].size, s.size) << i;
    EXPECT_EQ(expected[i].data, s.data) << i;
    EXPECT_NE(nullptr, s.event) << i;
    EXPECT_NE(nullptr, s.transfer) << i;
  }
  EXPECT_GE(dal_->maximum_leader_size, 52u);
  EXPECT_GE(dal_->maximum_trailer_size, 32u);
  // The camera holds the layout that was negotiated.
  EXPECT_EQ(4u, camera_->Sirm(fakehw::U3vUsbCamera::kSirmTransferCount));
  EXPECT_EQ(1048576u, camera_->Sirm(fakehw::U3vUsbCamera::kSirmTransferSize));
  EXPECT_EQ(805696u, camera_->Sirm(fakehw::U3vUsbCamera::kSirmFinal1Size));
  EXPECT_EQ(0, FGTL_RevokeBuffer(h_, b, nullptr, nullptr));
}

TEST_F(U3vFrames, LayoutIsNegotiatedAgainOnlyWhenThePayloadSizeChanged) {
  OpenCamera(kPayload);
  const uint64_t sirm = regs_.sirm_offset();
  auto sirm_writes = [&](size_t mark) {
    int n = 0;
    for (const auto& c : Since(mark)) {
      n += c.command_id == kWriteMem && c.address >= sirm && c.address < sirm + 0x30;
    }
    return n;
  };
  std::vector<std::vector<uint8_t>> memory(3, std::vector<uint8_t>(200000));
  BUFFER_HANDLE b[3] = {};
  size_t mark = Mark();
  ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory[0].data(), kPayload, nullptr, &b[0]));
  EXPECT_GT(sirm_writes(mark), 0);
  mark = Mark();
  ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory[1].data(), kPayload, nullptr, &b[1]));
  EXPECT_EQ(0, sirm_writes(mark)) << "same payload size: no renegotiation";

  camera_->SetRequiredPayload(150000);
  mark = Mark();
  BUFFER_HANDLE refused = nullptr;
  EXPECT_EQ(-1016, FGTL_AnnounceBuffer(h_, memory[2].data(), kPayload, nullptr, &refused));
  EXPECT_GT(sirm_writes(mark), 0);
  EXPECT_EQ(150000u, dal_->required_payload_size);
  EXPECT_EQ(4u, camera_->Sirm(fakehw::U3vUsbCamera::kSirmTransferCount));
  ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory[2].data(), 150000, nullptr, &b[2]));
  EXPECT_EQ(7u, static_cast<ACQ_BUFFER_USB*>(b[2])->sub_transfer_count);
  EXPECT_EQ(6u, static_cast<ACQ_BUFFER_USB*>(b[0])->sub_transfer_count);
  for (BUFFER_HANDLE x : b) EXPECT_EQ(0, FGTL_RevokeBuffer(h_, x, nullptr, nullptr));
}

// A renegotiation whose layout write the camera refuses leaves the layout
// record at what the camera still holds, so that the next announce
// negotiates again instead of cutting buffers the camera does not fill so.
TEST_F(U3vFrames, ARefusedRenegotiationIsRepeatedByTheNextAnnounce) {
  OpenCamera(kPayload);
  const uint64_t sirm = regs_.sirm_offset();
  std::vector<std::vector<uint8_t>> memory(3, std::vector<uint8_t>(200000));
  BUFFER_HANDLE b[3] = {};
  ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory[0].data(), kPayload, nullptr, &b[0]));
  camera_->SetRequiredPayload(150000);
  size_t mark = Mark();
  ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory[1].data(), 150000, nullptr, &b[1]));
  // The commands of a renegotiation before its first layout write.
  size_t before_write = 0;
  const auto commands = Since(mark);
  while (before_write < commands.size() &&
         !(commands[before_write].command_id == kWriteMem &&
           commands[before_write].address >= sirm && commands[before_write].address < sirm + 0x30)) {
    ++before_write;
  }
  ASSERT_LT(before_write, commands.size());

  camera_->SetRequiredPayload(kPayload);
  for (size_t i = 0; i < before_write; ++i) regs_.PlanNext(fakehw::U3vDevice::AnswerPlan{});
  fakehw::U3vDevice::AnswerPlan refused;
  refused.status = 0x8003;
  regs_.PlanNext(refused);
  BUFFER_HANDLE failed = nullptr;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_NE(0, FGTL_AnnounceBuffer(h_, memory[2].data(), kPayload, nullptr, &failed));
  });
  EXPECT_EQ(nullptr, failed);
  EXPECT_EQ(150000u, dal_->required_payload_size);

  mark = Mark();
  ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory[2].data(), kPayload, nullptr, &b[2]));
  EXPECT_EQ(kPayload, dal_->required_payload_size);
  // 100000 bytes: three transfers of 32768 and a final transfer of 1696.
  EXPECT_EQ(3u, camera_->Sirm(fakehw::U3vUsbCamera::kSirmTransferCount));
  EXPECT_EQ(1696u, camera_->Sirm(fakehw::U3vUsbCamera::kSirmFinal1Size));
  EXPECT_EQ(6u, static_cast<ACQ_BUFFER_USB*>(b[2])->sub_transfer_count);
  for (BUFFER_HANDLE x : b) EXPECT_EQ(0, FGTL_RevokeBuffer(h_, x, nullptr, nullptr));
}

// ---------------------------------------------------------------- frames

TEST_F(U3vFrames, HundredFramesArriveInOrderThroughTheClient) {
  OpenCamera();
  StartStreaming();
  ASSERT_TRUE(camera_->SendFrames(100));
  ExpectGoodFrames(100, 0);
  EXPECT_EQ(100u, StreamInfo<uint64_t>(1));
  EXPECT_EQ(0u, StreamInfo<uint32_t>(1002));
  EXPECT_EQ(kBuffers, StreamInfo<size_t>(3));
  EXPECT_EQ(kBuffers, StreamInfo<uint32_t>(1003));
  EXPECT_EQ(1u, StreamInfo<size_t>(13)) << "alignment exponent 0";
  EXPECT_EQ(1, StreamInfo<uint8_t>(8));
  EXPECT_EQ(100000000u, StreamInfo<uint32_t>(1001));
  int32_t type = 0;
  uint32_t value = 0;
  size_t size = sizeof(value);
  EXPECT_EQ(-1003, FGTL_DSGetInfo(h_, 5, &type, &value, &size));
}

// The event wait on the image worker, the queue on the caller's thread: the
// commit state they share stays consistent (run under ThreadSanitizer too).
TEST_F(U3vFrames, QueueAndWaitOnDifferentThreads) {
  OpenCamera();
  StartStreaming();
  constexpr uint32_t kFrames = 40;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<BUFFER_HANDLE> taken;
  std::vector<uint64_t> ids;
  std::vector<size_t> errors;
  int32_t worker_code = 0;
  std::thread worker([&] {
    for (uint32_t n = 0; n < kFrames; ++n) {
      int32_t code = 0;
      BUFFER_HANDLE b = NextFrame(&code);
      // With every buffer out of the input queue the wait answers at once
      // (-1014); the caller has not queued one again yet.
      for (int tries = 0; b == nullptr && code == -1014 && tries < 5000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        b = NextFrame(&code);
      }
      if (b == nullptr) {
        std::lock_guard<std::mutex> guard(lock);
        worker_code = code;
        taken.push_back(nullptr);
        ready.notify_all();
        return;
      }
      const uint64_t id = BufferInfo<uint64_t>(b, kInfoFrameId);
      const size_t wrong = PatternErrors(b, id, kPayload);
      std::lock_guard<std::mutex> guard(lock);
      ids.push_back(id);
      errors.push_back(wrong);
      taken.push_back(b);
      ready.notify_all();
    }
  });
  ASSERT_TRUE(camera_->SendFrames(kFrames));
  for (uint32_t n = 0; n < kFrames; ++n) {
    std::unique_lock<std::mutex> guard(lock);
    ready.wait(guard, [&] { return !taken.empty(); });
    BUFFER_HANDLE b = taken.front();
    taken.pop_front();
    guard.unlock();
    if (b == nullptr) break;
    EXPECT_EQ(0, FGTL_QueueBuffer(h_, b));
  }
  worker.join();
  EXPECT_EQ(0, worker_code);
  ASSERT_EQ(kFrames, ids.size());
  for (uint32_t n = 0; n < kFrames; ++n) {
    EXPECT_EQ(n, ids[n]);
    EXPECT_EQ(0u, errors[n]) << n;
  }
  EXPECT_EQ(kFrames, StreamInfo<uint64_t>(1));
}

// Another thread (the camera API's image worker polls the flag while it
// waits for a frame) sees the stream stop: the grabbing flag of the stream
// information goes from true to false with the stop.
TEST_F(U3vFrames, AnotherThreadSeesTheStreamStop) {
  OpenCamera();
  StartStreaming();
  std::atomic<bool> saw_grabbing{false}, saw_stopped{false}, done{false};
  std::thread watcher([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } mark{done};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
      const bool grabbing = StreamInfo<uint8_t>(kInfoIsGrabbing) != 0;
      if (grabbing) saw_grabbing.store(true);
      if (!grabbing && saw_grabbing.load()) {
        saw_stopped.store(true);
        return;
      }
    }
  });
  while (!saw_grabbing.load() && !done.load()) std::this_thread::yield();
  EXPECT_TRUE(saw_grabbing.load());
  EXPECT_EQ(0, WritePort(FGenTL_FID_AcquisitionStop, 1));
  EXPECT_EQ(0, FGTL_DSStopAcquisition(h_, 1));
  watcher.join();
  EXPECT_TRUE(saw_stopped.load());
}

// The camera's leader is 52 bytes: the trace names only the fields that lie
// inside it (reading past it is a heap overflow under AddressSanitizer).
TEST_F(U3vFrames, LeaderTraceReadsOnlyTheReceivedBytes) {
  OpenCamera();
  StartStreaming();
  ASSERT_EQ(52u, dal_->maximum_leader_size);
  ASSERT_TRUE(camera_->SendFrames(1));
  int32_t code = -1;
  BUFFER_HANDLE b = nullptr;
  const std::string log = kvtest::LoggedAt(1, [&] { b = NextFrame(&code); });
  ASSERT_NE(nullptr, b) << code;
  EXPECT_NE(std::string::npos, log.find("Data_Input_Poll_Task Leader found Bid 00000000")) << log;
  EXPECT_NE(std::string::npos, log.find("Leader pix format:x01080001")) << log;
  EXPECT_EQ(std::string::npos, log.find("Leader exp")) << log;
  EXPECT_NE(std::string::npos, log.find("Trailer found status 0000")) << log;
}

// The buffer information reads words of the back end's block layout beyond
// a USB3 Vision camera's 52-byte leader: they read 0 and stay inside the
// buffer's own storage (AddressSanitizer watches the reads).
TEST_F(U3vFrames, InformationPastAShortLeaderReadsZero) {
  OpenCamera();
  StartStreaming();
  ASSERT_EQ(52u, dal_->maximum_leader_size);
  ASSERT_TRUE(camera_->SendFrames(1));
  int32_t code = -1;
  BUFFER_HANDLE b = NextFrame(&code);
  ASSERT_NE(nullptr, b) << code;
  for (uint32_t id : {1001u, 1002u, 1006u, 1030u, 1031u, 1032u, 1033u, 1034u, 1036u}) {
    EXPECT_EQ(0u, BufferInfo<uint32_t>(b, id)) << id;
  }
  ASSERT_EQ(0, FGTL_QueueBuffer(h_, b));
}

TEST_F(U3vFrames, TrailerStatusMarksAFrameIncompleteAndLost) {
  OpenCamera();
  StartStreaming();
  struct Case {
    uint16_t status;
    bool incomplete;
  };
  const Case cases[] = {{0xA100, true}, {0xA101, true}, {0x0000, false}, {0xA102, false}};
  uint64_t block = 0;
  uint32_t lost = 0;
  for (const Case& c : cases) {
    fakehw::U3vUsbCamera::FramePlan plan;
    plan.trailer_status = c.status;
    ASSERT_TRUE(camera_->SendFrames(1, plan));
    int32_t code = 0;
    BUFFER_HANDLE b = NextFrame(&code);
    ASSERT_NE(nullptr, b) << std::hex << c.status << " code " << std::dec << code;
    EXPECT_EQ(block, BufferInfo<uint64_t>(b, kInfoFrameId));
    EXPECT_EQ(c.incomplete ? 1 : 0, BufferInfo<uint8_t>(b, kInfoIncomplete)) << std::hex << c.status;
    EXPECT_EQ(0u, PatternErrors(b, block, kPayload)) << "the received payload is kept";
    lost += c.incomplete;
    EXPECT_EQ(lost, StreamInfo<uint32_t>(1002));
    ASSERT_EQ(0, FGTL_QueueBuffer(h_, b));
    ++block;
  }
  EXPECT_EQ(4u, StreamInfo<uint64_t>(1));
}

TEST_F(U3vFrames, DiscardAllFlushLeavesNothingInFlightAndStreamsAgain) {
  OpenCamera();
  StartStreaming();
  ASSERT_TRUE(camera_->SendFrames(1));
  ExpectGoodFrames(1, 0);
  ASSERT_GT(StreamPending(), 0u);
  ASSERT_EQ(0, WritePort(FGenTL_FID_AcquisitionStop, 1));
  ASSERT_EQ(0, FGTL_DSStopAcquisition(h_, 1));
  ASSERT_EQ(0, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD));
  EXPECT_EQ(0u, StreamPending());
  EXPECT_EQ(0u, dal_->committed_bytes);
  EXPECT_EQ(0u, dal_->committed_count);
  EXPECT_EQ(nullptr, dal_->resume_buffer);
  for (BUFFER_HANDLE b : buffers_) {
    for (uint32_t i = 0; i < static_cast<ACQ_BUFFER_USB*>(b)->sub_transfer_count; ++i) {
      EXPECT_EQ(0u, static_cast<ACQ_BUFFER_USB*>(b)->sub_transfers[i].pending.load());
    }
  }

  for (BUFFER_HANDLE b : buffers_) ASSERT_EQ(0, FGTL_QueueBuffer(h_, b));
  ASSERT_EQ(0, FGTL_DSStartAcquisition(h_, 0, ~0ull));
  ASSERT_EQ(0, WritePort(FGenTL_FID_AcquisitionStart, 1));
  ASSERT_TRUE(camera_->SendFrames(5));
  ExpectGoodFrames(5, 1);
}

// ---------------------------------------------------------------- faults

TEST_F(U3vFrames, StreamResynchronisesAfterADroppedOrTruncatedTransfer) {
  OpenCamera();
  StartStreaming();
  ASSERT_TRUE(camera_->SendFrames(2));
  ExpectGoodFrames(2, 0);

  // A dropped payload transfer shifts the trailer into a payload place.
  fakehw::U3vUsbCamera::FramePlan drop;
  drop.drop_transfer = 1;
  ASSERT_TRUE(camera_->SendFrames(1, drop));
  int32_t code = 0;
  EXPECT_EQ(nullptr, NextFrame(&code));
  EXPECT_EQ(-1013, code);
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1002)) << "the broken frame counts lost";
  EXPECT_EQ(kBuffers, static_cast<uint32_t>(dal_->device_ctx->input_queue.count))
      << "the broken frame's buffer is queued again";
  ASSERT_TRUE(camera_->SendFrames(6));
  ExpectGoodFrames(6, 3);

  // A truncated transfer keeps the framing: the frame arrives short, with
  // the bytes it got; its trailer's status (0) calls it complete, so it is
  // neither flagged incomplete nor counted lost.
  fakehw::U3vUsbCamera::FramePlan truncate;
  truncate.truncate_transfer = 0;
  ASSERT_TRUE(camera_->SendFrames(1, truncate));
  BUFFER_HANDLE b = NextFrame(&code);
  ASSERT_NE(nullptr, b) << code;
  EXPECT_EQ(9u, BufferInfo<uint64_t>(b, kInfoFrameId));
  EXPECT_EQ(kPayload - kTransfer / 2, static_cast<ACQ_BUFFER_USB*>(b)->received_payload);
  EXPECT_EQ(0, BufferInfo<uint8_t>(b, kInfoIncomplete));
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1002)) << "only the broken frame counts lost";
  EXPECT_EQ(0u, PatternErrors(b, 9, kTransfer / 2)) << "the bytes the short transfer brought";
  ASSERT_EQ(0, FGTL_QueueBuffer(h_, b));
  ASSERT_TRUE(camera_->SendFrames(3));
  ExpectGoodFrames(3, 10);
}

// A frame whose payload transfer came short keeps its framing and is posted
// with the bytes received (its filled size): flagged incomplete and counted
// lost when its trailer's status says the camera cut it (0xA100, 0xA101),
// complete otherwise, as the camera's trailer alone decides.
TEST_F(U3vFrames, AShortTransferIsIncompleteOnlyByItsTrailerStatus) {
  constexpr uint32_t kInfoNewData = 4;
  constexpr uint32_t kInfoSizeFilled = 9;
  OpenCamera();
  StartStreaming();
  struct Case {
    uint16_t status;
    bool incomplete;
  };
  const Case cases[] = {{0x0000, false}, {0xA100, true}, {0xA101, true}};
  uint64_t block = 0;
  uint32_t lost = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fakehw::U3vUsbCamera::FramePlan truncate;
    truncate.truncate_transfer = 1;
    truncate.trailer_status = c.status;
    ASSERT_TRUE(camera_->SendFrames(1, truncate));
    int32_t code = 0;
    BUFFER_HANDLE b = NextFrame(&code);
    ASSERT_NE(nullptr, b) << code;
    EXPECT_EQ(block, BufferInfo<uint64_t>(b, kInfoFrameId));
    EXPECT_EQ(kPayload - kTransfer / 2, static_cast<ACQ_BUFFER_USB*>(b)->received_payload);
    EXPECT_EQ(kPayload - kTransfer / 2, BufferInfo<size_t>(b, kInfoSizeFilled));
    EXPECT_EQ(1, BufferInfo<uint8_t>(b, kInfoNewData));
    EXPECT_EQ(c.incomplete ? 1 : 0, BufferInfo<uint8_t>(b, kInfoIncomplete));
    // The transfers before the short one hold the frame's own bytes.
    EXPECT_EQ(0u, PatternErrors(b, block, kTransfer + kTransfer / 2));
    lost += c.incomplete;
    EXPECT_EQ(lost, StreamInfo<uint32_t>(1002));
    ASSERT_EQ(0, FGTL_QueueBuffer(h_, b));
    ++block;
  }
  EXPECT_EQ(3u, StreamInfo<uint64_t>(1));
  ASSERT_TRUE(camera_->SendFrames(2));
  ExpectGoodFrames(2, block);
}

// A trailer too short to hold its status word says nothing of the frame's
// completeness: the frame is refused and counted lost (the trailer block
// still holds an earlier frame's status), and the stream goes on.
TEST_F(U3vFrames, ATrailerTooShortForItsStatusIsRefused) {
  OpenCamera();
  StartStreaming();
  // Every buffer's trailer block holds the status of an incomplete frame.
  fakehw::U3vUsbCamera::FramePlan incomplete;
  incomplete.trailer_status = 0xA100;
  ASSERT_TRUE(camera_->SendFrames(kBuffers, incomplete));
  for (uint32_t i = 0; i < kBuffers; ++i) {
    int32_t code = 0;
    BUFFER_HANDLE b = NextFrame(&code);
    ASSERT_NE(nullptr, b) << code;
    EXPECT_EQ(1, BufferInfo<uint8_t>(b, kInfoIncomplete));
    ASSERT_EQ(0, FGTL_QueueBuffer(h_, b));
  }
  uint64_t block = kBuffers;
  uint32_t lost = kBuffers;
  for (int32_t bytes : {16, 17}) {
    SCOPED_TRACE(bytes);
    fakehw::U3vUsbCamera::FramePlan cut;
    cut.trailer_bytes = bytes;
    ASSERT_TRUE(camera_->SendFrames(1, cut));
    int32_t code = 0;
    EXPECT_EQ(nullptr, NextFrame(&code));
    EXPECT_EQ(-1013, code);
    ++lost;
    EXPECT_EQ(lost, StreamInfo<uint32_t>(1002));
    ++block;
    ASSERT_TRUE(camera_->SendFrames(2));
    ExpectGoodFrames(2, block);
    block += 2;
  }
}

TEST_F(U3vFrames, StreamRestartsAtTheNextFrameAfterALostTrailer) {
  OpenCamera();
  StartStreaming();
  ASSERT_TRUE(camera_->SendFrames(2));
  ExpectGoodFrames(2, 0);

  // Block 2 ends without its trailer: block 3's leader arrives where the
  // trailer should be and the rest of block 3 meets the next buffer's
  // leader; the stream starts over at the camera's next frame.
  fakehw::U3vUsbCamera::FramePlan lost;
  lost.drop_trailer = true;
  ASSERT_TRUE(camera_->SendFrames(1, lost));
  ASSERT_TRUE(camera_->SendFrames(1));
  int32_t code = 0;
  EXPECT_EQ(nullptr, NextFrame(&code, 300));
  EXPECT_NE(0, code);
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1002)) << "the cut frame counts lost once";
  EXPECT_TRUE(camera_->streaming());
  ASSERT_TRUE(camera_->SendFrames(5));
  ExpectGoodFrames(5, 4);
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1002));
}

TEST_F(U3vFrames, StallWithStatusBit9IsRecoveredByTheTimeoutCheck) {
  OpenCamera();
  StartStreaming();
  ASSERT_TRUE(camera_->SendFrames(1));
  ExpectGoodFrames(1, 0);

  camera_->StallStream(FGenTL_FID_DeviceStatus);
  regs_.WriteU32(FGenTL_FID_AcquisitionAbort, 0);
  regs_.WriteU32(FGenTL_FID_AcquisitionStart, 0);
  int32_t code = 0;
  EXPECT_EQ(nullptr, NextFrame(&code, 300));
  EXPECT_EQ(-1011, code);
  // The client's time-out ran the check: abort, restart, start again.
  EXPECT_EQ(1u, regs_.ReadU32(FGenTL_FID_AcquisitionAbort));
  EXPECT_EQ(1u, regs_.ReadU32(FGenTL_FID_AcquisitionStart));
  EXPECT_EQ(0u, regs_.ReadU32(FGenTL_FID_DeviceStatus) & kStatusStalled);
  EXPECT_TRUE(camera_->streaming());
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1002));
  EXPECT_GT(StreamPending(), 0u) << "every queued buffer was submitted again";

  ASSERT_TRUE(camera_->SendFrames(4));
  ExpectGoodFrames(4, 1);
}

TEST_F(U3vFrames, TimeoutCheckLeavesAStreamWithoutTheStallBitAlone) {
  OpenCamera();
  StartStreaming();
  regs_.WriteU32(FGenTL_FID_AcquisitionAbort, 0);
  int32_t code = 0;
  EXPECT_EQ(nullptr, NextFrame(&code, 150));
  EXPECT_EQ(-1011, code);
  EXPECT_EQ(0u, regs_.ReadU32(FGenTL_FID_AcquisitionAbort));
  EXPECT_EQ(0u, StreamInfo<uint32_t>(1002));
  ASSERT_TRUE(camera_->SendFrames(2));
  ExpectGoodFrames(2, 0);
}

TEST_F(U3vFrames, UnplugMidStreamEndsWaitsAndStopsCleanly) {
  OpenCamera();
  const int live_before = bus_.counts().live_transfers;
  StartStreaming();
  ASSERT_TRUE(camera_->SendFrames(2));
  ExpectGoodFrames(2, 0);
  ASSERT_GT(bus_.counts().live_transfers, live_before);

  bus_.Remove(camera_->usb());
  int32_t code = 0;
  EXPECT_EQ(nullptr, NextFrame(&code, 200));
  EXPECT_EQ(-1011, code);
  EXPECT_EQ(nullptr, NextFrame(&code, 200));
  EXPECT_EQ(-1011, code);

  StopAndRevoke();
  EXPECT_EQ(0u, bus_.pending_transfers());
  EXPECT_EQ(live_before, bus_.counts().live_transfers) << "every libusb transfer freed";
  EXPECT_EQ(0u, USB_KeptTransferCount());
}

// ---------------------------------------------------------------- information

TEST_F(U3vFrames, StreamInformationRefusesMissingPointers) {
  OpenCamera();
  int32_t type = 0;
  uint64_t value = 0;
  size_t size = sizeof(value);
  EXPECT_EQ(-1009, U3V_DataStreamGetInfo(nullptr, 1, &type, &value, &size));
  EXPECT_EQ(-1009, U3V_DataStreamGetInfo(dal_, 1, nullptr, &value, &size));
  EXPECT_EQ(-1009, U3V_DataStreamGetInfo(dal_, 1, &type, &value, nullptr));
  ASSERT_EQ(0, U3V_DataStreamGetInfo(dal_, 1, &type, &value, &size));
  EXPECT_EQ(8, type);
  uint8_t flag = 7;
  size = sizeof(flag);
  ASSERT_EQ(0, U3V_DataStreamGetInfo(dal_, 9, &type, &flag, &size));
  EXPECT_EQ(11, type);
  EXPECT_EQ(0, flag);
}

}  // namespace
