// The stream: SIRM negotiation (the sizes computed and written to the
// camera), the stream-enable flag and the 64-slot frame ring fed by the
// USB3 Vision camera model over the kit's USB bus.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/soak.h"
#include "tests/usb3vision/u3v_test_common.h"
#include "tests/usb3vision/u3v_usb_harness.h"
#include "usb3vision/U3V_Streaming.h"

namespace streaming_test {

namespace {

using fakehw::U3vUsbCamera;
using u3vtest::Eventually;
using u3vtest::kOk;

constexpr uint32_t kMiB = 1024 * 1024;

// ---------------------------------------------------------------- sizes

struct SirmCase {
  const char* name;
  uint32_t exponent;
  uint64_t payload;
  uint32_t transport;
  uint32_t status;
  // Expected when status is 0: leader, transfer size, count, final 1, final 2, trailer.
  uint32_t leader, transfer, count, final1, final2, trailer;
  const char* log;
};

TEST(StreamSizes, PrepareSirmCutsThePayload) {
  const SirmCase cases[] = {
      {"5,000,000 bytes in 1 MiB transfers", 0, 5000000, kMiB, kOk, 52, kMiB, 4, 805696, 0, 52,
       nullptr},
      {"alignment exponent 3", 3, 5000000, kMiB, kOk, 56, kMiB, 4, 805696, 0, 56, nullptr},
      {"whole transfers only", 0, 4194304, kMiB, kOk, 52, kMiB, 4, 0, 0, 52, nullptr},
      {"252 transfers", 0, 265289727, kMiB, kOk, 52, kMiB, 252, kMiB - 1, 0, 52, nullptr},
      {"4 KiB alignment rounds the transfer and the rest", 12, 3000000, 1000000, kOk, 4096,
       1003520, 2, 995328, 0, 4096, nullptr},
      {"the exponent is taken modulo 32", 35, 5000000, kMiB, kOk, 56, kMiB, 4, 805696, 0, 56,
       nullptr},
      {"smallest transport size", 0, 100000, 0x8000, kOk, 52, 0x8000, 3, 1696, 0, 52, nullptr},
      {"253 transfers", 0, 265289728, kMiB, 0x4010, 0, 0, 0, 0, 0, 0,
       "U3V_Streaming::Prepare_SIRM - too many payload buffers"},
      {"no payload", 0, 0, kMiB, 0x4010, 0, 0, 0, 0, 0, 0,
       "Prepare_SIRM - Error zero SIRM_REQUIRED_PAYLOAD_SIZE"},
      {"payload above 4 GiB", 0, (uint64_t{1} << 32) + 1, kMiB, 0x4010, 0, 0, 0, 0, 0, 0,
       "Prepare_SIRM - Error SIRM_REQUIRED_PAYLOAD_SIZE too big"},
      {"transport below 32 KiB", 0, 5000000, 0x7FFF, 0x4010, 0, 0, 0, 0, 0, 0,
       "U3V_Streaming::Prepare_SIRM - too small trasnport buffer size"},
      {"transport above 4 MiB", 0, 5000000, 0x400001, 0x4010, 0, 0, 0, 0, 0, 0,
       "U3V_Streaming::Prepare_SIRM - too big trasnport buffer size"},
      {"transport compared as a signed value", 0, 5000000, 0x80000000u, 0x4010, 0, 0, 0, 0, 0, 0,
       "too small trasnport buffer size"},
      {"4 MiB alignment still fits the largest transfer", 22, 5000000, kMiB, kOk, 4 * kMiB,
       4 * kMiB, 1, 4 * kMiB, 0, 4 * kMiB, nullptr},
      {"8 MiB alignment rounds the transfer past 4 MiB", 23, 5000000, kMiB, 0x4010, 0, 0, 0, 0, 0,
       0, "U3V_Streaming::Prepare_SIRM - too big trasnport buffer size"},
      {"2 GiB alignment", 31, 5000000, kMiB, 0x4010, 0, 0, 0, 0, 0, 0,
       "U3V_Streaming::Prepare_SIRM - too big trasnport buffer size"},
  };
  for (const SirmCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_unique<U3V_Streaming>(nullptr, nullptr);
    stream->sirm.info = c.exponent << 24;
    stream->sirm.required_payload_size = c.payload;
    stream->transport_buffer_size = c.transport;
    // Values of an earlier negotiation.
    stream->sirm.payload_transfer_size = 7;
    stream->sirm.payload_transfer_count = 7;
    uint32_t status = 0;
    const std::string log = kvtest::LoggedAt(3, [&] { status = stream->Prepare_SIRM(); });
    EXPECT_EQ(c.status, status);
    const U3V_SIRM& s = stream->sirm;
    if (c.status == kOk) {
      EXPECT_EQ(c.leader, s.maximum_leader_size);
      EXPECT_EQ(c.transfer, s.payload_transfer_size);
      EXPECT_EQ(c.transfer, stream->transport_buffer_size);
      EXPECT_EQ(c.count, s.payload_transfer_count);
      EXPECT_EQ(c.final1, s.payload_ftransfer1_size);
      EXPECT_EQ(c.final2, s.payload_ftransfer2_size);
      EXPECT_EQ(c.trailer, s.maximum_trailer_size);
    } else {
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
      // A failure keeps the earlier sizes and the transport size asked for.
      EXPECT_EQ(7u, s.payload_transfer_size);
      EXPECT_EQ(7u, s.payload_transfer_count);
      EXPECT_EQ(c.transport, stream->transport_buffer_size);
    }
  }
}

TEST(StreamSizes, TheLeaderSizeIsStoredBeforeTheChecks) {
  auto stream = std::make_unique<U3V_Streaming>(nullptr, nullptr);
  stream->sirm.info = 4u << 24;
  stream->sirm.required_payload_size = 5000000;
  stream->transport_buffer_size = 16;
  kvtest::LoggedAt(4, [&] { EXPECT_EQ(0x4010u, stream->Prepare_SIRM()); });
  EXPECT_EQ(64u, stream->sirm.maximum_leader_size);
  EXPECT_EQ(0u, stream->sirm.maximum_trailer_size);
}

// ---------------------------------------------------------------- camera

class StreamTest : public u3vtest::UsbCameraHarness {
 protected:
  void SetUp() override {
    UsbCameraHarness::SetUp();
    AddBootstrapRegisters();
    stream_ = std::make_unique<U3V_Streaming>(&usb_, &registers_);
    stream_->SetEndpoint(U3vUsbCamera::kStreamIn);
  }
  void TearDown() override {
    stream_.reset();
    UsbCameraHarness::TearDown();
  }
  uint32_t Negotiate() {
    uint32_t status = stream_->Get_SIRM_Info_From_Camera();
    if (status == kOk) status = stream_->Prepare_SIRM();
    if (status == kOk) status = stream_->Set_SIRM_Info_To_Camera();
    return status;
  }
  size_t Commands() { return regs_.commands().size(); }

  std::unique_ptr<U3V_Streaming> stream_;
};

TEST_F(StreamTest, NegotiationWritesTheSizesToTheCamera) {
  camera_->SetRequiredPayload(5000000);
  camera_->SetSirmInfo(3u << 24);
  ASSERT_EQ(kOk, Negotiate());
  EXPECT_EQ(56u, camera_->Sirm(U3vUsbCamera::kSirmLeaderSize));
  EXPECT_EQ(kMiB, camera_->Sirm(U3vUsbCamera::kSirmTransferSize));
  EXPECT_EQ(4u, camera_->Sirm(U3vUsbCamera::kSirmTransferCount));
  EXPECT_EQ(805696u, camera_->Sirm(U3vUsbCamera::kSirmFinal1Size));
  EXPECT_EQ(0u, camera_->Sirm(U3vUsbCamera::kSirmFinal2Size));
  EXPECT_EQ(56u, camera_->Sirm(U3vUsbCamera::kSirmTrailerSize));

  // A refused write ends the sequence with the camera's status.
  camera_->SetRequiredPayload(4194304);
  regs_.PlanNext({});  // SIRM info
  regs_.PlanNext({});  // required payload
  regs_.PlanNext({});  // leader
  regs_.PlanNext({});  // transfer size
  fakehw::U3vDevice::AnswerPlan refuse;
  refuse.status = 0x8003;
  regs_.PlanNext(refuse);  // transfer count
  regs_.WriteU32(regs_.sirm_offset() + U3vUsbCamera::kSirmFinal1Size, 0x5555);
  const size_t before = Commands();
  const std::string log = kvtest::LoggedAt(3, [&] { EXPECT_EQ(0x8003u, Negotiate()); });
  EXPECT_EQ(before + 5, Commands()) << "nothing is written after the refusal";
  EXPECT_EQ(0x5555u, camera_->Sirm(U3vUsbCamera::kSirmFinal1Size));
  EXPECT_NE(std::string::npos,
            log.find("genapi->SetValue32(U3V_SIRM_PAYLOAD_TRANSFER_COUNT, "
                     "sirm.payload_transfer_count)"))
      << log;
}

TEST_F(StreamTest, StreamEnableFlag) {
  ASSERT_EQ(kOk, stream_->SetFlag(FLAG_STREAM_ENABLE, true));
  EXPECT_TRUE(camera_->streaming());
  EXPECT_TRUE(stream_->IsStreamEnabled());
  // The camera is not asked again.
  regs_.WriteU32(regs_.sirm_offset() + U3vUsbCamera::kSirmControl, 0);
  EXPECT_TRUE(stream_->IsStreamEnabled());

  const size_t before = Commands();
  const std::string log =
      kvtest::LoggedAt(3, [&] { EXPECT_EQ(0x4010u, stream_->SetFlag(1, true)); });
  EXPECT_EQ(before, Commands()) << "an unknown flag writes nothing";
  EXPECT_NE(std::string::npos, log.find("U3V_Streaming::SetFlag - unhandled flag"));

  // A refused write still changes the cached flag.
  fakehw::U3vDevice::AnswerPlan refuse;
  refuse.status = 0x8FFF;
  regs_.PlanNext(refuse);
  kvtest::LoggedAt(4, [&] { EXPECT_EQ(0x8FFFu, stream_->SetFlag(FLAG_STREAM_ENABLE, false)); });
  EXPECT_FALSE(stream_->IsStreamEnabled());
}

// The image worker asks IsStreamEnabled on its own thread while the caller
// switches streaming on and off: each answer is one the caller set, and the
// last switch is what the worker sees once the caller is done.
TEST_F(StreamTest, StreamEnableFlagReadOnAnotherThreadWhileSwitched) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread worker([&] {
    while (!done.load()) {
      (void)stream_->IsStreamEnabled();
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(kOk, stream_->SetFlag(FLAG_STREAM_ENABLE, i % 2 == 0));
  }
  EXPECT_EQ(kOk, stream_->SetFlag(FLAG_STREAM_ENABLE, true));
  done.store(true);
  worker.join();
  EXPECT_TRUE(stream_->IsStreamEnabled());
  EXPECT_TRUE(camera_->streaming());
}

// ---------------------------------------------------------------- ring

// What the frame callback saw: each frame's payload checked against the
// camera's pattern for the leader's block id.
struct Frames {
  std::mutex lock;
  std::vector<uint64_t> block_ids;
  std::vector<uint32_t> payload_bytes;
  std::vector<uint16_t> statuses;
  int pattern_mismatches = 0;
  std::atomic<int> count{0};

  static void Callback(U3V_FrameRecord* frame, void* data) {
    auto* self = static_cast<Frames*>(data);
    uint64_t block = 0;
    std::memcpy(&block, frame->leader + 8, 8);
    uint16_t status = 0;
    std::memcpy(&status, frame->trailer + 16, 2);
    int mismatches = 0;
    for (uint32_t i = 0; i < frame->payload_bytes; ++i) {
      if (frame->payload[i] != U3vUsbCamera::PatternByte(block, i)) ++mismatches;
    }
    std::lock_guard<std::mutex> guard(self->lock);
    self->block_ids.push_back(block);
    self->payload_bytes.push_back(frame->payload_bytes);
    self->statuses.push_back(status);
    self->pattern_mismatches += mismatches;
    self->count.fetch_add(1);
  }
};

struct Errors {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> code{0xFFFFFFFF};
  static void Callback(uint32_t code, void* data) {
    auto* self = static_cast<Errors*>(data);
    self->code.store(code);
    self->calls.fetch_add(1);
  }
};

class RingTest : public StreamTest {
 protected:
  // 3 transfers of 32 KiB and a final transfer of 1,696 bytes.
  static constexpr uint64_t kPayload = 100000;

  void SetUp() override {
    StreamTest::SetUp();
    camera_->SetRequiredPayload(kPayload);
    stream_->transport_buffer_size = 0x8000;
    stream_->frame_callback = Frames::Callback;
    stream_->frame_callback_data = &frames_;
  }
  void StartStream() {
    ASSERT_EQ(kOk, stream_->Start());
    ASSERT_TRUE(camera_->streaming());
    stream_->error_callback = Errors::Callback;
    stream_->error_callback_data = &errors_;
  }

  Frames frames_;
  Errors errors_;
};

TEST_F(RingTest, ReceivesFramesAroundTheRing) {
  StartStream();
  EXPECT_EQ(64u, stream_->frames_in_flight);
  EXPECT_EQ(6u, stream_->transfers_per_frame);
  // More frames than slots: every slot is queued again on the way.
  constexpr int kFrames = 150;
  ASSERT_TRUE(camera_->SendFrames(kFrames));
  ASSERT_TRUE(Eventually([&] { return frames_.count.load() == kFrames; }))
      << frames_.count.load() << " frames";
  EXPECT_EQ(uint64_t{kFrames}, stream_->good_frames.load());
  EXPECT_EQ(0u, stream_->lost_frames.load());
  EXPECT_EQ(0, errors_.calls.load());
  std::lock_guard<std::mutex> guard(frames_.lock);
  EXPECT_EQ(0, frames_.pattern_mismatches);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(uint64_t(i), frames_.block_ids[i]);
    EXPECT_EQ(kPayload, frames_.payload_bytes[i]);
  }
  // Leader 52 + payload + trailer 32 per frame.
  EXPECT_EQ(uint64_t{kFrames} * (52 + kPayload + 32), stream_->total_bytes.load());
}

TEST_F(RingTest, BlockIdGapsAndIncompleteFrames) {
  StartStream();
  ASSERT_TRUE(camera_->SendFrames(1));  // block 0
  U3vUsbCamera::FramePlan jump;
  jump.block_id_step = 3;
  ASSERT_TRUE(camera_->SendFrames(1, jump));  // block 3: blocks 1 and 2 lost
  for (uint16_t status : {0xA100, 0xA101}) {
    U3vUsbCamera::FramePlan incomplete;
    incomplete.trailer_status = status;
    ASSERT_TRUE(camera_->SendFrames(1, incomplete));
  }
  ASSERT_TRUE(camera_->SendFrames(1));  // block 6
  ASSERT_TRUE(Eventually([&] { return frames_.count.load() == 5; }));
  EXPECT_EQ(2u, stream_->lost_frames.load()) << "a jump of 3 loses 2 frames";
  EXPECT_EQ(3u, stream_->good_frames.load());
  std::lock_guard<std::mutex> guard(frames_.lock);
  EXPECT_EQ((std::vector<uint64_t>{0, 3, 4, 5, 6}), frames_.block_ids);
  EXPECT_EQ((std::vector<uint16_t>{0, 0, 0xA100, 0xA101, 0}), frames_.statuses);
  EXPECT_EQ(0, frames_.pattern_mismatches);
}

// A frame whose first payload transfer came short is handed to the frame
// callback with the bytes received and its trailer's status; it counts as
// a good frame only when that status is 0 (the camera's trailer alone says
// whether it cut the frame), and the frames after it come whole.
TEST_F(RingTest, AShortTransferCountsOnlyItsBytes) {
  StartStream();
  const uint16_t statuses[] = {0x0000, 0xA100, 0xA101};
  for (uint16_t status : statuses) {
    U3vUsbCamera::FramePlan shorter;
    shorter.first_payload_delta = -1000;
    shorter.trailer_status = status;
    ASSERT_TRUE(camera_->SendFrames(1, shorter));
  }
  ASSERT_TRUE(camera_->SendFrames(1));
  ASSERT_TRUE(Eventually([&] { return frames_.count.load() == 4; }));
  EXPECT_EQ(2u, stream_->good_frames.load()) << "the short frame of status 0 and the whole one";
  EXPECT_EQ(0u, stream_->lost_frames.load());
  EXPECT_EQ(0, errors_.calls.load());
  std::lock_guard<std::mutex> guard(frames_.lock);
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3}), frames_.block_ids);
  EXPECT_EQ((std::vector<uint16_t>{0x0000, 0xA100, 0xA101, 0x0000}), frames_.statuses);
  EXPECT_EQ((std::vector<uint32_t>{kPayload - 1000, kPayload - 1000, kPayload - 1000, kPayload}),
            frames_.payload_bytes);
}

TEST_F(RingTest, AFramingErrorStopsTheEngineThroughTheErrorCallback) {
  struct Case {
    const char* name;
    U3vUsbCamera::FramePlan plan;
  };
  U3vUsbCamera::FramePlan bad_leader;
  bad_leader.bad_leader_magic = true;
  U3vUsbCamera::FramePlan bad_trailer;
  bad_trailer.bad_trailer_magic = true;
  for (const Case& c : {Case{"bad leader", bad_leader}, Case{"bad trailer", bad_trailer}}) {
    SCOPED_TRACE(c.name);
    const int before = errors_.calls.load();
    StartStream();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(camera_->SendFrames(1, c.plan));
    const bool called = Eventually([&] { return errors_.calls.load() == before + 1; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(called);
    EXPECT_EQ(0u, errors_.code.load());
    EXPECT_EQ(1, stream_->stop_request.load());
    EXPECT_NE(std::string::npos, out.find("!!!Data_Input_Poll_Task Unrecogniged data rx"));
    // The thread ends by itself; Stop frees the ring.
    ASSERT_EQ(kOk, stream_->Stop());
    EXPECT_EQ(nullptr, stream_->ring);
    EXPECT_EQ(0u, bus_.pending_transfers());
  }
  EXPECT_EQ(0, frames_.count.load());
  EXPECT_EQ(0u, stream_->good_frames.load());
}

TEST_F(RingTest, FramesInFlightFollowTheFrameSize) {
  const struct {
    uint64_t payload;
    uint32_t transport;
    uint32_t in_flight;
  } cases[] = {
      // Large frames: the bytes in flight, not the slots, set the count (a
      // frame of 4 MiB keeps the ring of 64 frames at 256 MiB).
      {4 * kMiB, kMiB, 11},
      // Small frames: every slot is in flight.
      {512 * 1024, 0x8000, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    camera_->SetRequiredPayload(c.payload);
    stream_->transport_buffer_size = c.transport;
    ASSERT_EQ(kOk, stream_->Start());
    EXPECT_EQ(c.in_flight, stream_->frames_in_flight);
    // Only the slots in flight are queued.
    EXPECT_EQ(size_t{c.in_flight} * stream_->transfers_per_frame, bus_.pending_transfers());
    ASSERT_EQ(kOk, stream_->Stop());
    EXPECT_EQ(0u, bus_.pending_transfers());
  }
}

TEST_F(RingTest, ARingOf2GiBOrMoreIsRefused) {
  // 8 transfers of 4 MiB: a frame just above 32 MiB, a ring above 2 GiB.
  camera_->SetRequiredPayload(32 * kMiB);
  stream_->transport_buffer_size = 4 * kMiB;
  uint32_t status = 0;
  const std::string log = kvtest::LoggedAt(3, [&] { status = stream_->Start(); });
  EXPECT_EQ(0x4010u, status);
  EXPECT_NE(std::string::npos,
            log.find("U3V_Streaming::AllocAndCommitBuffers Error allocating buffer"))
      << log;
  EXPECT_NE(std::string::npos, log.find("\"Open()\"")) << log;
  EXPECT_EQ(nullptr, stream_->ring);
  EXPECT_EQ(0u, bus_.pending_transfers());
  EXPECT_EQ(0, stream_->started);
}

TEST_F(RingTest, CloseWaitsForTheThreadEvenPastItsTimedWaits) {
  // A frame callback that outlasts Close's 20 timed waits: each is a
  // 100 ms wait on the thread followed by a 10 ms pause, and the pause runs
  // on the closing thread's virtual clock. The callback holds on until
  // Close has begun its last pause (from then on Close can only wait for
  // the thread without a bound), so only the thread waits pass in real
  // time and no machine load can make Close end its waits first.
  struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<fakehw::VirtualClock*> closing{nullptr};
    uint64_t pauses_before = 0;
    std::atomic<bool> left{false};
    static void Callback(U3V_FrameRecord*, void* data) {
      auto* self = static_cast<Slow*>(data);
      self->entered.store(true);
      // Bounded, so a test that fails before Close never hangs here.
      for (int i = 0; i < 6000 && self->closing.load() == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      fakehw::VirtualClock* clock = self->closing.load();
      for (int i = 0; clock != nullptr && i < 6000 &&
                      clock->sleep_calls() - self->pauses_before < U3V_STREAM_CLOSE_WAITS;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      self->left.store(true);
    }
  } slow;
  stream_->frame_callback = Slow::Callback;
  stream_->frame_callback_data = &slow;
  StartStream();
  ASSERT_TRUE(camera_->SendFrames(1));
  ASSERT_TRUE(Eventually([&] { return slow.entered.load(); }));
  uint32_t status = 0;
  fakehw::VirtualClock clock;
  const std::string log = kvtest::LoggedAt(2, [&] {
    slow.pauses_before = clock.sleep_calls();
    slow.closing.store(&clock);
    status = stream_->Close();
  });
  EXPECT_EQ(kOk, status);
  EXPECT_TRUE(slow.left.load()) << "the ring was freed under a running thread";
  EXPECT_NE(std::string::npos,
            log.find("U3V_Streaming::Close - timeout on wait for StreamingThread closed"));
  EXPECT_EQ(nullptr, stream_->ring);
}

TEST_F(RingTest, StartStopCycles) {
  // Short form: 6 cycles, three of each kind of stop (after delivered
  // frames, while the ring waits for data); the soak runs 100.
  const uint64_t cycles = kvtest::SoakCount(6, 100);
  uint64_t delivered = 0;
  for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
    ASSERT_EQ(kOk, stream_->Start()) << "cycle " << cycle;
    ASSERT_TRUE(camera_->streaming());
    // Every other cycle stops while the ring waits for data.
    if (cycle % 2 == 0) {
      ASSERT_TRUE(camera_->SendFrames(2));
      delivered += 2;
      ASSERT_TRUE(Eventually([&] { return stream_->good_frames.load() == delivered; }))
          << "cycle " << cycle;
    }
    ASSERT_EQ(kOk, stream_->Stop()) << "cycle " << cycle;
    ASSERT_FALSE(camera_->streaming());
    ASSERT_EQ(nullptr, stream_->ring);
    ASSERT_EQ(0u, bus_.pending_transfers()) << "cycle " << cycle;
  }
  EXPECT_EQ(uint64_t(frames_.count.load()), delivered);
  EXPECT_EQ(0u, stream_->lost_frames.load());
  std::lock_guard<std::mutex> guard(frames_.lock);
  EXPECT_EQ(0, frames_.pattern_mismatches);
}

TEST_F(RingTest, OpenNeedsAnEndpoint) {
  stream_->SetEndpoint(0);
  const std::string log = kvtest::LoggedAt(3, [&] { EXPECT_EQ(0x4010u, stream_->Open()); });
  EXPECT_NE(std::string::npos, log.find("U3V_Streaming::Open - Streaming endpoint is not defined"));
}

}  // namespace

}  // namespace streaming_test
