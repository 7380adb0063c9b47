// A PCIe camera of the driver model built in the kit's CAL harness the way
// the PCIe enumerator builds one, and driven through the GenTL-style client
// calls: camera registers through the device-unit features, a paced stream,
// removal in the middle of it, and queueing and waiting on two threads.
#include <fcntl.h>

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
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/thread_count.h"

namespace {

// Model 700 is not a simulated model; sensor type 30, digital-lines type 3,
// interface type 1.
constexpr DAL_CameraAttributes kPcieAttributes = {700, 30, 3, 1, 0, 0};
// The total is 16484 bytes, deliberately not a multiple of the page size, so the pattern check
// also covers a partial page at the end.
constexpr size_t kFrameBytes = 4 * 4096 + 100;  // the last page only partly used

// Fixture that builds a whole camera over the driver model and drives it through the FGTL_ calls.
// Build is called by each test instead of SetUp, because the removal test must count descriptors,
// mappings and threads beforehand. The node is opened first and its descriptor handed to the
// harness; the way down runs in reverse. memory_ owns the announced bytes and buffers_ the handles
// still to be revoked.
class PcieCameraHarness : public ::testing::Test {
 protected:
  // The enumerator's part: the node opened, the context built over it.
  void Build() {
    camera_ = model_.AddCamera(0x2301);
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    fakehw::CalSetup setup;
    setup.attributes = kPcieAttributes;
    setup.fill_sal = SAL_Default_Fill_Handlers;
    setup.fill_dal = DAL_PCIe_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    // The descriptor travels inside the pointer-sized driver handle. The harness does not close
    // it; Close does.
    setup.driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    setup.device_record_size = sizeof(DAL_PCIe_Device);
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      CHF_Common_Fill_Handlers(&cal->CHF_ctx);
      return GC_ERR_SUCCESS;
    };
    // The stream is closed before the device is released, since closing it still works on the
    // device record.
    setup.at_release = [](CAL_Context* cal, bool) {
      cal->DAL_ctx.handlers.DataStreamClose(&cal->DAL_ctx);
      PCIe_ReleaseDevice(&cal->DAL_ctx);
    };
    ASSERT_EQ(GC_ERR_SUCCESS, harness_.Open(setup)) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    dal_ = &harness_.cal()->DAL_ctx;
  }
  void Close() {
    // The harness goes first because its release step still uses the descriptor. Setting fd_ to -1
    // lets TearDown call Close again after a test that has already closed.
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
    fd_ = -1;
  }
  void TearDown() override {
    // The pacer stops first so that no frame arrives in a buffer being revoked. Revoking comes
    // before Close, while the handle is still valid, and memory_ is freed only afterwards with the
    // fixture.
    model_.StopPacer();
    for (auto& b : buffers_) FGTL_RevokeBuffer(h_, b, nullptr, nullptr);
    Close();
  }

  GC_ERROR OpenStream() {
    DS_HANDLE stream = nullptr;
    return dal_->handlers.DevOpenDataStream(dal_, "Stream0", &stream);
  }
  int32_t Write(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  uint32_t Read(uint64_t address) {
    uint32_t value = 0;
    size_t size = sizeof(value);
    // A failed read marks the test as failed and returns 0, whereas Write hands its code back to
    // the caller.
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, address, &value, &size)) << std::hex << address;
    return value;
  }
  // Announces and queues count buffers of the test's own memory.
  void AnnounceAndQueue(int count) {
    for (int i = 0; i < count; ++i) {
      // The announced memory must outlive its buffer handle, so it is kept in the fixture and not
      // in this loop.
      memory_.push_back(std::make_unique<pcietest::PcieMemory>(kFrameBytes));
      BUFFER_HANDLE b = nullptr;
      ASSERT_EQ(GC_ERR_SUCCESS,
                FGTL_AnnounceBuffer(h_, memory_.back()->data, kFrameBytes, nullptr, &b));
      // Recorded before queueing, so TearDown revokes the buffer even if the queue call fails.
      buffers_.push_back(b);
      ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
    }
  }
  template <typename T>
  T BufferInfo(BUFFER_HANDLE b, uint32_t id) {
    // Starts as zero, so a refused query returns a defined value besides failing the test.
    T value{};
    int32_t type = 0;
    size_t size = sizeof(T);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_GetBufferInfo(h_, b, id, &type, &value, &size)) << id;
    return value;
  }
  uint64_t StreamInfo64(uint32_t id) {
    uint64_t value = 0;
    int32_t type = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_DSGetInfo(h_, id, &type, &value, &size)) << id;
    return value;
  }
  // The next delivered buffer, or null with the result in *result.
  BUFFER_HANDLE Next(EVENT_HANDLE event, uint64_t timeout_ms, int32_t* result = nullptr) {
    uint8_t data[16] = {};
    size_t size = sizeof(data);
    const int32_t r = FGTL_EventGetData(event, data, &size, timeout_ms);
    // Written on success as well as on failure, so a caller can tell a time-out from a lost driver
    // when the returned buffer is null.
    if (result != nullptr) *result = r;
    if (r != GC_ERR_SUCCESS) return nullptr;
    BUFFER_HANDLE b = nullptr;
    // The event data begins with the buffer handle; it is copied out because the byte array need
    // not be aligned for a pointer.
    std::memcpy(&b, data, sizeof(b));
    return b;
  }
  // Bytes of the buffer that differ from the model's pattern for its frame.
  size_t PatternErrors(BUFFER_HANDLE b, uint64_t frame) {
    // Info id 0 gives the start address of the buffer. The tests also use id 16 for the frame
    // number and id 7 for the incomplete mark.
    const auto* data = static_cast<const uint8_t*>(BufferInfo<void*>(b, 0));
    size_t wrong = 0;
    for (size_t k = 0; k < kFrameBytes; ++k) wrong += data[k] != fakehw::PciePatternByte(frame, k);
    return wrong;
  }

  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  int fd_ = -1;
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  DAL_Context* dal_ = nullptr;
  std::vector<std::unique_ptr<pcietest::PcieMemory>> memory_;
  std::vector<BUFFER_HANDLE> buffers_;
};

TEST_F(PcieCameraHarness, StreamOpensAndCameraRegistersReachTheBoard) {
  Build();
  ASSERT_EQ(GC_ERR_SUCCESS, OpenStream());
  // Opening the stream must leave its marks on both sides: the open flag, capabilities and lock in
  // the context, and the interrupt set up in the driver model.
  EXPECT_EQ(1, dal_->stream_open);
  EXPECT_TRUE(camera_->interrupt_initialised);
  EXPECT_EQ(15u, dal_->capabilities);
  EXPECT_NE(nullptr, dal_->resource_lock);

  // Access takes three steps: select the unit, select the register, then read or write the value.
  // Both selections persist, so the later access to register 201 changes only the register.
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitSelector, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 200));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 0xCAFE));
  EXPECT_EQ(0xCAFEu, camera_->board.Get(0, 200));
  camera_->board.Set(0, 201, 0x12345678);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 201));
  EXPECT_EQ(0x12345678u, Read(FGenTL_FID_DeviceUnitRegister));

  // The cross-layer switches land in the device-access context.
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitSelector, 2));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 4118));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 5));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 4120));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 42));
  // The pairing is crossed: register 4118 sets value b and 4120 sets value a.
  EXPECT_EQ(5u, dal_->buffer_info_value_b);
  EXPECT_EQ(42u, dal_->buffer_info_value_a);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 4097));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 1));
  EXPECT_EQ(1, dal_->stream_reset_disabled);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitSelector, 3));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 4113));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 2048));
  EXPECT_EQ(2048u, dal_->maximum_trailer_size);
}

TEST_F(PcieCameraHarness, FivehundredPacedFramesArriveInOrder) {
  Build();
  ASSERT_EQ(GC_ERR_SUCCESS, OpenStream());
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_RegisterEvent(h_, 1, &event));
  // 32 buffers give the consumer 160 ms of slack at this rate, so a busy
  // machine (sanitizers, parallel tests) still requeues in time.
  AnnounceAndQueue(32);
  // Started with all 32 buffers queued and before the pacer runs, so the first frame already finds
  // a buffer.
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  model_.StartPacer(0, 5);  // 200 frames a second

  uint64_t expected = 0;
  size_t damaged = 0;
  for (int i = 0; i < 500; ++i) {
    int32_t r = 0;
    BUFFER_HANDLE b = Next(event, 2000, &r);
    ASSERT_EQ(GC_ERR_SUCCESS, r) << "frame " << i;
    const uint64_t frame = BufferInfo<uint64_t>(b, 16);
    // The first delivered frame sets the base; from then on each number must be one higher, so a
    // lost, repeated or swapped frame fails at once.
    if (i == 0) expected = frame;
    ASSERT_EQ(expected, frame) << "frame " << i;
    ++expected;
    EXPECT_EQ(0, BufferInfo<uint8_t>(b, 7)) << "complete";
    damaged += PatternErrors(b, frame);
    // The buffer of the last frame is kept back, as nothing will wait for another one.
    if (i < 499) ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  model_.StopPacer();
  EXPECT_EQ(0u, damaged);
  EXPECT_EQ(0u, StreamInfo64(2)) << "NUM_UNDERRUN";
  // A lower bound, because the pacer can deliver more frames between the last wait and its stop.
  EXPECT_GE(StreamInfo64(1), 500u) << "NUM_DELIVERED";
  for (const auto& rec : model_.dma_records()) ASSERT_TRUE(rec.ok) << rec.fault;

  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStopAcquisition(h_, 0));
  // The flush takes the buffers out of the queues before they are revoked; after the revokes the
  // driver must hold no locked region.
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD));
  for (auto& b : buffers_) ASSERT_EQ(GC_ERR_SUCCESS, FGTL_RevokeBuffer(h_, b, nullptr, nullptr));
  // Emptied so that TearDown does not revoke the same handles a second time.
  buffers_.clear();
  EXPECT_TRUE(model_.locked_regions().empty());
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_UnregisterEvent(h_, 1));
}

TEST_F(PcieCameraHarness, RemovalMidStreamEndsTheWaitAndCloseLeavesNothing) {
  // All three counts are taken before Build and compared after Close, so anything the camera
  // leaves open, mapped or running shows as a difference.
  const size_t fds = pcietest::OpenFdCount();
  const pcietest::DontForkMappings maps = pcietest::CountDontForkMappings();
  const int threads = kvtest::ProgramThreadCount();
  {
    Build();
    ASSERT_EQ(GC_ERR_SUCCESS, OpenStream());
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_RegisterEvent(h_, 1, &event));
    AnnounceAndQueue(4);
    model_.StartPacer(0, 5);
    for (int i = 0; i < 10; ++i) {
      BUFFER_HANDLE b = Next(event, 2000);
      ASSERT_NE(nullptr, b) << i;
      ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
    }
    // Shows that the mapping count reacts to announced buffers; without this the equality at the
    // end would prove little.
    EXPECT_GT(pcietest::CountDontForkMappings().bytes, maps.bytes);

    model_.Remove(0);
    // Long time-outs: only the driver's hang-up can end the waits early. A
    // frame posted just before the removal may still be taken, and the
    // notifications written just before it still read (their registers
    // then fail); after that the hang-up itself ends the wait.
    int32_t r = GC_ERR_SUCCESS;
    int taken = 0;
    while (Next(event, 5000, &r) != nullptr && taken < 8) ++taken;
    // Four buffers were queued and none goes back after the removal, so at most four frames can
    // still come out.
    EXPECT_LE(taken, 4);
    // Each stale notification answers GC_ERR_IO. The loop passes over up to eight of them and
    // stops at the first other result, which must be the driver's hang-up.
    for (int stale = 0; r == GC_ERR_IO && stale < 8; ++stale) Next(event, 5000, &r);
    EXPECT_EQ(KVGC_ERR_DRIVER_WAIT, r);
    model_.StopPacer();

    // The client's close: every step answers, whatever the camera does.
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_DSStopAcquisition(h_, 0));
    EXPECT_NE(GC_ERR_SUCCESS, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD)) << "camera gone";
    EXPECT_EQ(GC_ERR_IO, FGTL_UnregisterEvent(h_, 1)) << "unregistered; the camera's flush failed";
    // Close runs the harness release step, which calls DataStreamClose again, so closing an
    // already closed stream has to be accepted.
    EXPECT_EQ(GC_ERR_SUCCESS, dal_->handlers.DataStreamClose(dal_));
    EXPECT_EQ(0, dal_->stream_open);
    buffers_.clear();  // released with the device
    Close();
    // Freed only after Close, because the device holds the buffers until it is released.
    memory_.clear();
  }
  EXPECT_EQ(fds, pcietest::OpenFdCount());
  EXPECT_EQ(maps, pcietest::CountDontForkMappings());
  EXPECT_EQ(threads, kvtest::ProgramThreadCount());
}

TEST_F(PcieCameraHarness, QueueingAndWaitingOnTwoThreads) {
  Build();
  ASSERT_EQ(GC_ERR_SUCCESS, OpenStream());
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_RegisterEvent(h_, 1, &event));
  AnnounceAndQueue(6);
  model_.StartPacer(0, 2);

  constexpr int kFrames = 200;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<BUFFER_HANDLE> delivered;
  bool waiter_done = false;
  int32_t wait_result = GC_ERR_SUCCESS;
  // Only this thread waits for events; the main thread queries and requeues. The two calls
  // therefore overlap on one camera, with the deque as the only hand-over between them.
  std::thread waiter([&] {
    for (int i = 0; i < kFrames; ++i) {
      int32_t r = 0;
      BUFFER_HANDLE b = Next(event, 3000, &r);
      if (b == nullptr) {
        // The failing code is kept for the main thread, which reads it after the join and so needs
        // no lock.
        wait_result = r;
        break;
      }
      std::lock_guard<std::mutex> hold(lock);
      delivered.push_back(b);
      ready.notify_one();
    }
    std::lock_guard<std::mutex> hold(lock);
    // Set on both ways out of the loop, normal or early; without it the main thread would sleep on
    // an empty deque for ever.
    waiter_done = true;
    ready.notify_one();
  });

  uint64_t last_frame = 0;
  int received = 0;
  int32_t queue_result = GC_ERR_SUCCESS;
  for (;;) {
    BUFFER_HANDLE b = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock);
      ready.wait(hold, [&] { return !delivered.empty() || waiter_done; });
      // Tests the deque and not waiter_done, so buffers handed over just before the waiter ended
      // are still handled.
      if (delivered.empty()) break;
      b = delivered.front();
      delivered.pop_front();
    }
    const uint64_t frame = BufferInfo<uint64_t>(b, 16);
    // Only rising numbers are required, not consecutive ones: six buffers at one frame every 2 ms
    // give about 12 ms of slack, so a frame may be missed on a busy machine.
    EXPECT_GT(frame, last_frame);
    last_frame = frame;
    ++received;
    const int32_t r = FGTL_QueueBuffer(h_, b);
    // A failure is noted but the loop goes on, so the waiter is still drained and joined before
    // the result is checked.
    if (r != GC_ERR_SUCCESS) queue_result = r;
  }
  waiter.join();
  model_.StopPacer();
  EXPECT_EQ(GC_ERR_SUCCESS, wait_result);
  EXPECT_EQ(GC_ERR_SUCCESS, queue_result);
  EXPECT_EQ(kFrames, received);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD));
}

}  // namespace
