// The ze acquisition worker through the zt acquisition API on the kit USB 3.0
// camera with the real ze family: the leader/payload/trailer framing of the
// kit's ze stream (both trailer words, a broken trailer, a cut payload), the
// field record of a frame (block id, flags, mode record copy, timestamp,
// payload), the lost-frame counter (block-id gaps, steps back, repeats), the
// ring with and without the overwrite policy, the start failures and the
// stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/Usb30Transport.h"
#include "USB30/ZtUsbDevice.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/comStatusThread.h"
#include "legacy/zeFamily.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/ze_camera_stream.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_ze_profile.h"
#include "tests/support/log_capture.h"

namespace ze_worker_test {

// A 12-bit source image whose values differ between neighbouring columns,
// lines and frames.
uint16_t SourceValue(uint32_t x, uint32_t y, uint32_t frame) {
  return static_cast<uint16_t>((x * 37 + y * 1013 + frame * 577 + (x * y) % 13) & 0xFFF);
}

uint32_t Load(uint32_t* counter) { return std::atomic_ref<uint32_t>(*counter).load(); }

// ---- the expected payload -------------------------------------------------------------

TEST(ZeWorkerPayload, PackedDepthsShrinkThePayloadAndRoundUpToWholeGroups) {
  struct Case {
    uint32_t width, height, bits;
    bool packed;
    uint32_t bytes;
  };
  const Case cases[] = {
      {1280, 1024, 12, false, 2621440},  // unpacked: a word a pixel whatever the depth
      {1280, 1024, 8, true, 2621440},    // no packed form of 8 bits
      {1280, 1024, 12, true, 1966080},
      {1280, 1024, 10, true, 1638400},
      {1280, 1024, 14, true, 2293760},
      {10, 1, 12, true, 24},  // 15 bytes raised to a group of 24
      {10, 1, 10, true, 20},  // 12.5 bytes raised to a group of 20
      {8, 1, 14, true, 14},   // 14 bits: no rounding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bytes, zeExpectedPayload(c.width, c.height, c.bits, c.packed))
        << c.width << "x" << c.height << " bits " << c.bits << " packed " << c.packed;
  }
}

// ---- the acquisition on the kit camera --------------------------------------------------

constexpr uint32_t kPptb = 4;  // 4096-byte transfers on the super-speed link
constexpr uint32_t kModelCode = 0x5A453031;
constexpr uint8_t kModeSlot = 5;

class ZeAcquisition : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  // Opens the ze camera with one mode of width x height and puts it in the
  // ring; with `packed` the camera sends 12-bit packed data.
  void Init(int32_t width, int32_t height, bool packed = false) {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kModelCode, true, /*color*/ 0, /*cooled*/ 1);
    kvtest::ZeTestMode mode;
    mode.cx = width;
    mode.cy = height;
    harness_->UseZeFamily(kvtest::ZeProfile({mode}));
    harness_->AddFile(kLegacyConfigFileName, std::string("[") + kLegacyConfigSection +
                                                 "]\nPPTB=" + std::to_string(kPptb) + "\n");
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(&ze_WorkerThread, camera_->camera_ftbl.WorkerThread);
    ASSERT_EQ(kPptb, *ztctx::pptb(camera_));
    // No mode-set path of the family fills the descriptor ring yet: the
    // descriptor of mode 0 is put at a ring slot of its own, as a mode set
    // leaves it, and the stream names that slot in its leaders.
    const auto* row = reinterpret_cast<const ZtModeRecord*>(
        reinterpret_cast<const uint8_t*>(camera_) + kZtModeTableOffset);
    ASSERT_EQ(width, row->dwCx);
    ASSERT_EQ(height, row->dwCy);
    TGModeDescriptor* set = tgRingDescriptor(camera_, kModeSlot);
    std::memset(static_cast<void*>(set), 0, sizeof(*set));
    set->row = *row;
    set->ring_slot = kModeSlot;
    set->mode_index = 0;
    set->width = static_cast<uint32_t>(width);
    set->height = static_cast<uint32_t>(height);
    set->effective_bits = 12;
    mode_ = kModeSlot;
    if (packed) {
      ASSERT_EQ(KV_OK, ztEnableDataPacking(handle_, 1));
    }
    const fakehw::ZeStreamFrame frame{set->width, set->height, mode_,
                                      static_cast<uint8_t>(packed ? 12 : 16), packed};
    stream_ = std::make_unique<fakehw::ZeCameraStream>(1024 * kPptb, frame, SourceValue);
  }

  fakehw::LegacyFrameSource& source() { return harness_->kit_camera()->frame_source(); }
  ZtAcquisitionState* state() { return ztAcquisitionStateOf(camera_); }
  uint32_t lost() { return Load(ztctx::lost_frame_counter(camera_)); }
  uint32_t counted() { return Load(ztctx::frame_counter(camera_)); }

  // Starts the acquisition and `frames` frames of the stream; with `gated`
  // the camera sends a frame only once the test allowed it (Allow).
  void Start(uint32_t frames, bool gated) {
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
    stream_->StreamOn(source(), frames, gated ? &allowed_ : nullptr, 0);
  }
  // The camera may send frames up to `frame`.
  void Allow(int64_t frame) { allowed_ = frame; }

  // Waits until the worker counted `frames` good frames.
  bool WaitCounted(uint32_t frames) {
    for (int i = 0; i < 1000 && counted() < frames; ++i) Sleep(5);
    return counted() >= frames;
  }

  // The block counts of every queued frame, oldest first.
  std::vector<uint32_t> Drain() {
    std::vector<uint32_t> numbers;
    ZtFieldRecord* field = nullptr;
    while (ztAcquireField(handle_, &field) == KV_OK && field != nullptr) {
      numbers.push_back(field->field_counter);
    }
    return numbers;
  }

  bool PayloadIs(const ZtFieldRecord* field, uint32_t frame) {
    const std::vector<uint8_t> payload = stream_->Payload(frame);
    return field->data_bytes == payload.size() &&
           std::memcmp(field->data, payload.data(), payload.size()) == 0;
  }

  void Close() {
    if (handle_ != nullptr) {
      ztStopAcquisition(handle_);
      source().Stop();
      ztUninitialize(handle_);
    }
    handle_ = nullptr;
    harness_.reset();
    stream_.reset();
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  uint8_t mode_ = 0;
  std::unique_ptr<fakehw::ZeCameraStream> stream_;
  std::atomic<int64_t> allowed_{0};
};

// Frames arrive whole through the zt API, their trailer inside the last
// payload transfer or in a transfer of its own, "U3VT" or the alternate
// word; the field record carries the block id, the flags, the mode record,
// the timestamp / 1000 and the payload; the stop frees the ring.
TEST_F(ZeAcquisition, FramesArriveWholeWithTheirLeaderValues) {
  struct Case {
    int32_t width, height;
    bool packed;
    const char* what;
  };
  const Case cases[] = {
      {96, 20, false, "3840 bytes: the trailer inside the payload transfer"},
      {128, 32, false, "8192 bytes: the trailer in a transfer of its own"},
      {128, 32, true, "12 bits packed, 6144 bytes: the trailer inside the second transfer"},
      {89, 23, false, "4094 bytes: the trailer split over two transfers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Init(c.width, c.height, c.packed));
    ASSERT_EQ(c.packed ? 6144u : uint32_t(c.width * c.height * 2), stream_->payload_bytes());
    const uint8_t flags[] = {0x00, 0x40, 0x80, 0x40, 0x00};
    for (uint32_t f = 0; f < 5; ++f) stream_->SetFlags(f, flags[f]);
    stream_->SetTrailer(1, kZeTrailerAlternate);
    stream_->SetTrailer(3, kZeTrailerAlternate);
    stream_->SetBlockCount(0, 0x1234567890ull);  // past 32 bits
    Allow(0);
    ASSERT_NO_FATAL_FAILURE(Start(5, true));
    const TGModeDescriptor* set = tgRingDescriptor(camera_, mode_);
    for (uint32_t f = 0; f < 5; ++f) {
      SCOPED_TRACE(f);
      ZtFieldRecord* field = kvtest::NextLegacyField(handle_, 3000);
      ASSERT_NE(nullptr, field);
      EXPECT_EQ(static_cast<uint32_t>(0x1234567890ull + f), field->field_counter);
      EXPECT_EQ(flags[f], field->format);
      EXPECT_EQ(stream_->TimestampOf(f) / 1000, field->timestamp_us);
      EXPECT_EQ(0, std::memcmp(&set->row, &field->descriptor.row, sizeof(set->row)));
      EXPECT_EQ(set->mode_index, field->descriptor.mode_index);
      EXPECT_EQ(c.packed ? 1u : 0u, field->descriptor.packed_data);
      EXPECT_EQ(uint32_t(c.width), field->image_width);
      EXPECT_EQ(uint32_t(c.height), field->image_height);
      EXPECT_TRUE(PayloadIs(field, f));
      Allow(f + 1);
    }
    EXPECT_EQ(5u, counted());
    EXPECT_EQ(0u, lost());
    EXPECT_EQ(kZeTransferHeaderSize, *ztctx::packet_header_size(camera_));
    ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
    EXPECT_EQ(0u, ztLoadFlag(state()->running));
    EXPECT_EQ(nullptr, state()->field_records);
    EXPECT_EQ(0u, *ztctx::worker_exit_status(camera_));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztFieldReadyEvent(camera_), 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztNewModeEvent(camera_), 0));
    Close();
  }
}

// The worker's frames go on through the zt frame API: the frame update
// places the source's lines, the timestamp is the leader's, and the
// processing through the family's Process slot gives the source image.
TEST_F(ZeAcquisition, QueuedFramesUpdateStampAndProcessThroughTheZtApi) {
  ASSERT_NO_FATAL_FAILURE(Init(96, 20));
  Allow(0);
  ASSERT_NO_FATAL_FAILURE(Start(3, true));
  for (uint32_t f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    ZtFieldRecord* field = kvtest::NextLegacyField(handle_, 3000);
    ASSERT_NE(nullptr, field);
    const std::vector<uint16_t> want = stream_->Pixels(f);

    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field));
    const ZtFrameRecord* frame = state()->current_frame;
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(96u, frame->width);
    ASSERT_EQ(20u, frame->height);
    int bad = 0;
    for (uint32_t y = 0; y < 20; ++y) {
      for (uint32_t x = 0; x < 96; ++x) {
        bad += frame->data[size_t{y} * frame->line_pitch / 2 + x] != want[size_t{y} * 96 + x];
      }
    }
    EXPECT_EQ(0, bad) << "updated lines";
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    ASSERT_EQ(KV_OK, ztGetTimestamp(handle_, &seconds, &microseconds));
    EXPECT_EQ(stream_->TimestampOf(f) / 1000, uint64_t{seconds} * 1000000 + microseconds);

    ZtProcessRequest request{};
    request.flags = kZtProcessNoFinish;
    ASSERT_EQ(KV_OK, ztProcess(handle_, field, &request));
    const auto* image = static_cast<const uint16_t*>(request.second_data);
    ASSERT_NE(nullptr, image);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), image)) << "processed frame";
    Allow(f + 1);
  }
}

// A broken trailer or a cut payload loses that frame only: the framing
// starts again at the next leader and the frames after it arrive whole.
TEST_F(ZeAcquisition, BrokenTrailerAndCutPayloadLoseOneFrameEach) {
  ASSERT_NO_FATAL_FAILURE(Init(128, 32));
  stream_->SetTrailer(1, 0x54563356);  // one bit off "U3VT"
  stream_->CutFrame(3, 5000);          // the next leader comes in the middle of the payload
  stream_->CutFrame(5, 8192);          // the whole payload, but no trailer
  Allow(0);
  ASSERT_NO_FATAL_FAILURE(Start(8, true));
  const auto broken = [](uint32_t f) { return f == 1 || f == 3 || f == 5; };
  for (uint32_t f = 0; f < 8; ++f) {
    if (broken(f)) continue;
    SCOPED_TRACE(f);
    ZtFieldRecord* field = kvtest::NextLegacyField(handle_, 3000);
    ASSERT_NE(nullptr, field);
    EXPECT_EQ(f + 1, field->field_counter);
    EXPECT_TRUE(PayloadIs(field, f));
    const uint32_t lost_so_far = (f > 1 ? 1 : 0) + (f > 3 ? 1 : 0) + (f > 5 ? 1 : 0);
    EXPECT_EQ(lost_so_far, lost());
    Allow(broken(f + 1) ? f + 2 : f + 1);
  }
  EXPECT_EQ(5u, counted());
  EXPECT_EQ(3u, lost());
}

// The lost-frame counter follows the block counts: a gap adds the ids
// skipped (id - last - 1), a step back adds id, a repeated id adds one and
// its frame is not queued.
TEST_F(ZeAcquisition, BlockIdGapsStepsBackAndRepeatsCountLostFrames) {
  ASSERT_NO_FATAL_FAILURE(Init(64, 16));
  struct Step {
    int64_t set_count;  // -1: the count runs on
    bool queued;
    uint32_t lost;      // the counter once the frame was walked
  };
  const Step steps[] = {
      {-1, true, 0},   // 1
      {-1, true, 0},   // 2
      {7, true, 4},    // 2 -> 7: 3, 4, 5 and 6 lost
      {-1, true, 4},   // 8
      {8, false, 5},   // 8 again: one
      {-1, true, 5},   // 9
      {3, true, 8},    // 9 -> 3: 3
      {-1, true, 8},   // 4
      {6, true, 9},    // 4 -> 6: 5 lost
  };
  const uint32_t n = sizeof(steps) / sizeof(steps[0]);
  for (uint32_t f = 0; f < n; ++f) {
    if (steps[f].set_count < 0) continue;
    stream_->SetBlockCount(f, static_cast<uint64_t>(steps[f].set_count));
  }
  Allow(0);
  ASSERT_NO_FATAL_FAILURE(Start(n, true));
  for (uint32_t f = 0; f < n; ++f) {
    SCOPED_TRACE(f);
    if (!steps[f].queued) continue;
    ZtFieldRecord* field = kvtest::NextLegacyField(handle_, 3000);
    ASSERT_NE(nullptr, field);
    EXPECT_EQ(static_cast<uint32_t>(stream_->BlockCountOf(f)), field->field_counter);
    EXPECT_EQ(steps[f].lost, lost());
    Allow(f + 1 < n && !steps[f + 1].queued ? f + 2 : f + 1);
  }
  EXPECT_EQ(n, counted() + 1);
}

// Frames nobody takes: without the overwrite policy a full ring pushes the
// read index on and loses the oldest frame; with it only the newest frame
// stays and the others count lost.
TEST_F(ZeAcquisition, FullRingKeepsTheNewestFramesByThePolicy) {
  struct Case {
    uint32_t policy;
    uint32_t frames;
    uint32_t lost;
    std::vector<uint32_t> queued;  // block counts
  };
  const std::vector<Case> cases = {
      {0, 3, 0, {1, 2, 3}},
      {0, 4, 1, {2, 3, 4}},
      {0, 6, 3, {4, 5, 6}},
      {1, 4, 3, {4}},
      {1, 6, 5, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", " << c.frames << " frames");
    ASSERT_NO_FATAL_FAILURE(Init(64, 16));
    ASSERT_EQ(kZeRingSize, *ztctx::ring_size(camera_));
    *ztctx::ring_overwrite_policy(camera_) = c.policy;
    ASSERT_NO_FATAL_FAILURE(Start(c.frames, false));
    ASSERT_TRUE(WaitCounted(c.frames));
    EXPECT_EQ(c.lost, lost());
    EXPECT_EQ(c.queued, Drain());
    Close();
  }
}

// The overwrite policy switched on while the ring is full: the ring gives up
// all but the newest frame at once (ring size - 1 lost).
TEST_F(ZeAcquisition, OverwritePolicyOnAFullRingKeepsOnlyTheNewestFrame) {
  ASSERT_NO_FATAL_FAILURE(Init(64, 16));
  Allow(3);
  ASSERT_NO_FATAL_FAILURE(Start(5, true));
  ASSERT_TRUE(WaitCounted(4));
  EXPECT_EQ(1u, lost()) << "the fourth frame pushed the read index";
  HANDLE ring = ztFieldQueueMutex(camera_);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ring, 1000));
  *ztctx::ring_overwrite_policy(camera_) = 1;
  ReleaseMutex(ring);
  Allow(4);
  ASSERT_TRUE(WaitCounted(5));
  EXPECT_EQ(1u + (kZeRingSize - 1), lost());
  EXPECT_EQ(std::vector<uint32_t>{5}, Drain());
}

// The start failures: no context, the thread handle never stored, and the
// streaming start's code kept as the start status.
TEST_F(ZeAcquisition, StartFailuresAnswerTheirCodes) {
  ZTDEVICEHANDLE blank{};
  EXPECT_EQ(KV_ERRORCAMCONTEXT,
            static_cast<int32_t>(reinterpret_cast<uintptr_t>(ze_WorkerThread(&blank))));

  ASSERT_NO_FATAL_FAILURE(Init(64, 16));
  HANDLE const no_thread = reinterpret_cast<HANDLE>(~uintptr_t{0});
  ASSERT_EQ(no_thread, camera_->worker_thread);
  void* answer = nullptr;
  // The trace level changes only while no camera thread reads it.
  ASSERT_EQ(KV_OK, com_CameraStatusThreadControl(handle_, camera_, 0));
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { answer = ze_WorkerThread(handle_); });
  ASSERT_EQ(KV_OK, com_CameraStatusThreadControl(handle_, camera_, 1));
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED,
            static_cast<int32_t>(reinterpret_cast<uintptr_t>(answer)));
  EXPECT_NE(std::string::npos,
            log.find("zk_WorkerThread  - error on start waiting for hWorkerThread"))
      << log;
  EXPECT_EQ(0u, ztLoadFlag(state()->running));

  void** start = &handle_->device->device_functions[kUsb30DevStartVideoStreamPlace];
  void* const kept = *start;
  *start = nullptr;  // the device cannot start its stream: the transport answers 12
  EXPECT_EQ(12, ztStartAcquisition(handle_));
  EXPECT_EQ(12u, ztLoadFlag(state()->start_status));
  EXPECT_EQ(0u, ztLoadFlag(state()->running));
  ztStopAcquisition(handle_);
  *start = kept;
  EXPECT_EQ(KV_OK, ztStartAcquisition(handle_)) << "the next start works";
}

}  // namespace ze_worker_test
