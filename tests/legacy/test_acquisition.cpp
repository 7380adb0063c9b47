// Acquisition with the harness's worker: start and stop protocols and the
// field queue on the virtual camera and on a kit USB 3.0 camera behind the
// USB 3.0 transport; event waits and the frame API's small members on the
// virtual camera.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "USB30/transport/Usb30Stream.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztTransportHooks.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/log_capture.h"

namespace {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::LegacyWorker;
using kvtest::WorkerMode;

// The all-ones handle value marks an empty thread slot. A context whose worker_thread or
// bus_thread holds another value still has a handle to join and close, even when the thread behind
// it has already ended, so the tests check for this value rather than for null.
HANDLE const kNoThread = reinterpret_cast<HANDLE>(~uintptr_t{0});

// The tests below expect the counters of a fresh run to begin at 1, so the oldest waiting field
// after a start answers 1 and not 0.
uint32_t SequenceOf(const ZtFieldRecord* record) {
  return record->field_counter;
}

// The worker threads run on the real clock: the waits for them are bounded
// generously, so that only a failing test reaches the bound, also on a
// loaded machine.
constexpr uint32_t kPatientMs = 30000;

// Waits (real time, at most kPatientMs) until done() holds; its last answer.
template <typename Done>
bool WaitUntil(Done done) {
  // The end is fixed once, before the first poll, so slow answers of done() use up the same
  // allowance instead of extending it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientMs);
  while (!done()) {
    // The condition is asked once more after the bound has passed: it may have come true between
    // the loop's poll and the look at the clock, and that still counts as success.
    if (std::chrono::steady_clock::now() > end) return done();
    Sleep(1);
  }
  return true;
}

// Waits (bounded) until the worker has ended `count` times.
bool WorkerEnded(int count) {
  // The worker's counter adds up over the runs of a test, so `count` is the total expected since
  // the test began, not the number of workers that end during this wait.
  return WaitUntil([count] { return LegacyWorker().ended.load() >= count; });
}

// Gives each test a fresh harness, an open handle, the context behind it and a field ring of 8.
// Derived fixtures change the camera by overriding Camera(); tests then set the LegacyWorker()
// controls or the entries of camera_ftbl before they start anything.
class Acquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    // Camera() is asked here and not in a constructor, where the call would still reach the base
    // version and the kit fixtures would get the virtual camera.
    harness_ = std::make_unique<LegacyCameraHarness>(Camera(), 0x5A4B3031);
    handle_ = harness_->Open();
    // A failed open ends the set-up here, before the handle is dereferenced. TearDown still runs
    // after that, which is one reason why it looks at handle_ first.
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    // Eight buffers hold more than the largest stream a test asks for (5 fields), so a slow reader
    // does not run the ring full. StartWhileAcquiring also reads this 8 back.
    harness_->InstallFieldRing(camera_, 8);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      // A worker that a test left waiting for its release must be let go before the close, because
      // the close waits for a worker that is still there and would otherwise hang.
      LegacyWorker().release = true;
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    // The harness goes after the handle is closed, since the close still works with the camera
    // that the harness provides.
    harness_.reset();
  }
  virtual LegacyHarnessCamera Camera() const { return LegacyHarnessCamera::kVirtual; }
  ZtAcquisitionState* state() { return ztAcquisitionStateOf(camera_); }
  bool kit() const { return harness_->kit(); }

  std::unique_ptr<LegacyCameraHarness> harness_;
  // Null when the open failed or when the test has closed the handle itself; TearDown then skips
  // its own close, so the handle is not closed twice.
  ZTDEVICEHANDLE* handle_ = nullptr;
  // Borrowed from handle_, valid as long as that handle is open. A test that closes the handle
  // early must not use camera_ or state() afterwards.
  _CAMERA* camera_ = nullptr;
};

// The start and stop protocols and the field queue on both cameras.
class AcquisitionOnCamera : public Acquisition,
                            public ::testing::WithParamInterface<LegacyHarnessCamera> {
 protected:
  LegacyHarnessCamera Camera() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(
    BothCameras, AcquisitionOnCamera,
    ::testing::Values(LegacyHarnessCamera::kVirtual, LegacyHarnessCamera::kKitUsb3),
    [](const ::testing::TestParamInfo<LegacyHarnessCamera>& info) {
      // The name becomes part of the test's name in place of a bare index. googletest accepts
      // letters, digits and underscores here, so no spaces or dashes.
      return std::string(info.param == LegacyHarnessCamera::kVirtual ? "Virtual" : "KitUsb3");
    });

// Takes one run from start to stop: the worker queues five fields, the test takes them one by one,
// then empties, stops and asks again, so that the three different answers (a field, no image,
// stopped) are seen on the same handle.
TEST_P(AcquisitionOnCamera, StartDeliversFieldsInOrderAndStopEndsTheWorker) {
  // The worker's field count and the kit camera's transfers are both set before the start, so the
  // worker finds its whole task when it begins to run.
  LegacyWorker().fields = 5;
  harness_->SendTransfers(5);
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  EXPECT_EQ(1u, ztIsAcquisition(handle_));
  EXPECT_EQ(handle_, camera_->acquisition_handle);
  if (kit()) {
    EXPECT_TRUE(harness_->kit_camera()->streaming()) << "the worker started the camera's stream";
  }
  // Counters 1 to 5 in this order show both that nothing was lost and that the queue hands out the
  // oldest field first.
  for (uint32_t expected = 1; expected <= 5; ++expected) {
    ASSERT_EQ(KV_OK, ztWaitForField(handle_, kPatientMs)) << expected;
    // The library answers with the same address on each turn, so a caller that wants to keep a
    // field has to copy it before the next acquire overwrites it.
    ZtFieldRecord* field = nullptr;
    ASSERT_EQ(KV_OK, ztAcquireField(handle_, &field)) << expected;
    ASSERT_NE(nullptr, field);
    EXPECT_EQ(expected, SequenceOf(field));
    EXPECT_EQ(&state()->current_field, field) << "a copy in the context is handed out";
  }
  // Empty queue: 9, a null output and a reset field-ready event.
  ZtFieldRecord* field = reinterpret_cast<ZtFieldRecord*>(1);
  // The output goes in as a non-null value, so the null found afterwards must have been written by
  // the call and was not merely left there.
  EXPECT_EQ(KV_NO_IMAGE, ztAcquireField(handle_, &field));
  EXPECT_EQ(nullptr, field);
  EXPECT_EQ(KV_NO_IMAGE, ztIsFieldReady(handle_));
  // A wait of 0 ms only looks at the event. Had the last acquire left the event set, this would
  // answer KV_OK with an empty queue behind it.
  EXPECT_EQ(KV_TIMEOUT, ztWaitForField(handle_, 0));

  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
  // Read without WaitUntil on purpose: the stop joins the worker, so its end must already be
  // counted when the call returns.
  EXPECT_EQ(1, LegacyWorker().ended.load());
  EXPECT_EQ(0u, ztIsAcquisition(handle_));
  EXPECT_EQ(kNoThread, camera_->worker_thread);
  EXPECT_EQ(nullptr, camera_->acquisition_handle);
  if (kit()) {
    EXPECT_FALSE(harness_->kit_camera()->streaming()) << "the worker stopped the stream";
    EXPECT_EQ(nullptr, handle_->device->transfer_slots) << "the transfer pool was freed";
    EXPECT_EQ(0u, harness_->kit_camera()->frame_source().dropped());
  }
  // Without acquisition the field functions answer 45.
  EXPECT_EQ(KV_ACQUISITION_STOPED, ztIsFieldReady(handle_));
  EXPECT_EQ(KV_ACQUISITION_STOPED, ztWaitForField(handle_, 0));
  EXPECT_EQ(KV_ACQUISITION_STOPED, ztAcquireField(handle_, &field));
}

TEST_P(AcquisitionOnCamera, QueueResetDropsWaitingFields) {
  LegacyWorker().fields = 4;
  harness_->SendTransfers(4);
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  // The reset has to come after the last of the four fields, for one that arrived later would make
  // the queue ready again. The result of the wait is not looked at because the next line checks
  // the same count and reports it.
  WaitUntil([this] { return kvtest::LegacyQueuedFields(camera_) >= 4; });
  ASSERT_EQ(4u, kvtest::LegacyQueuedFields(camera_));
  ZtFieldRecord* field = nullptr;
  ASSERT_EQ(KV_OK, ztAcquireField(handle_, &field));
  EXPECT_EQ(1u, SequenceOf(field));
  // One of four fields has been taken and three wait, so the queue is ready before the reset; the
  // change to KV_NO_IMAGE below is therefore the reset's doing.
  EXPECT_EQ(KV_OK, ztIsFieldReady(handle_));
  EXPECT_EQ(KV_OK, ztResetFieldBuffersQueue(handle_));
  EXPECT_EQ(KV_NO_IMAGE, ztIsFieldReady(handle_));
  EXPECT_EQ(KV_TIMEOUT, ztWaitForField(handle_, 0)) << "the event was reset";
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
}

TEST_P(AcquisitionOnCamera, StartWhileAcquiringAnswers41AndLeavesTheWorker) {
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  // The handle is kept for comparison: an unchanged handle together with a start count of 1 shows
  // that the refused start neither replaced the worker nor ran a second one.
  HANDLE worker = camera_->worker_thread;
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, ztStartAcquisition(handle_));
  EXPECT_EQ(worker, camera_->worker_thread);
  EXPECT_EQ(1, LegacyWorker().started.load());
  EXPECT_EQ(1u, ztIsAcquisition(handle_));
  // A measurement cannot start beside it, nor can the field ring change.
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, ztStartBusSpeed(handle_));
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, ztSetNumberFieldBuffers(handle_, 3));
  uint32_t count = 0;
  EXPECT_EQ(KV_OK, ztGetNumberFieldBuffers(handle_, &count));
  // Still the 8 of the set-up: the refused request for 3 buffers must leave the count alone,
  // because the running worker fills that ring.
  EXPECT_EQ(8u, count);
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
}

TEST_P(AcquisitionOnCamera, FinishedUnclosedWorkerIsJoinedByTheNextStart) {
  // This worker ends once it is released, with no stop call involved, which leaves a finished
  // thread whose handle nobody has closed.
  LegacyWorker().mode = WorkerMode::kEndsByItself;
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  LegacyWorker().release = true;
  ASSERT_TRUE(WorkerEnded(1));
  // The running flag and the thread handle tell different things: after a self-ended worker the
  // flag is already 0 while the handle is still kept. A start must look at both.
  EXPECT_EQ(0u, ztIsAcquisition(handle_));
  EXPECT_NE(kNoThread, camera_->worker_thread) << "the ended worker's handle stays";
  // The mode is changed after the first worker has ended, so it applies to the second one alone.
  LegacyWorker().mode = WorkerMode::kStream;
  EXPECT_EQ(KV_OK, ztStartAcquisition(handle_));
  EXPECT_EQ(2, LegacyWorker().started.load());
  EXPECT_EQ(1u, ztIsAcquisition(handle_));
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
  // Two starts and two ends: the first worker was joined by the second start, the second by the
  // stop, and neither is left behind.
  EXPECT_EQ(2, LegacyWorker().ended.load());
}

TEST_P(AcquisitionOnCamera, WorkersThatDoNotStartAnswerWithoutHanging) {
  struct Case {
    WorkerMode mode;
    int32_t result;
  };
  // A worker that reports a status has it passed on by the start (77 here); one that ends without
  // reporting gets KV_NOT_INITIALIZED. The second turn also has to join the worker that failed in
  // the first.
  for (const Case& c : {Case{WorkerMode::kFailsToStart, 77},
                        Case{WorkerMode::kEndsSilently, KV_NOT_INITIALIZED}}) {
    LegacyWorker().mode = c.mode;
    // The counter runs on through the loop, so each turn compares with its own beginning: 0 to 1
    // in the first, 1 to 2 in the second.
    const int ended = LegacyWorker().ended.load();
    EXPECT_EQ(c.result, ztStartAcquisition(handle_));
    EXPECT_EQ(0u, ztIsAcquisition(handle_));
    EXPECT_EQ(ended + 1, LegacyWorker().ended.load());
    EXPECT_EQ(0u, camera_->open_count) << "the context was released";
  }
  // The next start joins the failed worker and runs a new one.
  LegacyWorker().mode = WorkerMode::kStream;
  EXPECT_EQ(KV_OK, ztStartAcquisition(handle_));
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
  // A family without worker cannot acquire.
  camera_->camera_ftbl.WorkerThread = nullptr;
  EXPECT_EQ(KV_NOT_INITIALIZED, ztStartAcquisition(handle_));
}

TEST_P(AcquisitionOnCamera, StopTimeOutKeepsTheWorkerAndTheCloseWaitsForIt) {
  // The call takes no handle, so the waits apply to the whole process. They are shortened here to
  // make the time-out come quickly, and the last line of the test puts 10000 and 31 back for the
  // tests that follow.
  ztSetAcquisitionStopWaits(10, 2);
  LegacyWorker().mode = WorkerMode::kIgnoresStop;
  // The trace level is set before the worker starts and restored after it
  // ended: it is never changed while the worker reads it.
  const uint8_t saved_level = TraceLevel;
  TraceLevel = KV_DL_FATAL;
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  ::testing::internal::CaptureStderr();
  // The answer is kept and judged later so that the capture spans nothing but the stop.
  const int32_t stop = ztStopAcquisition(handle_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(KV_TIMEOUT, stop);
  EXPECT_NE(std::string::npos, log.find("ztStopAcquisition Error: timeout\n"));
  EXPECT_NE(kNoThread, camera_->worker_thread) << "the running worker's handle stays";
  EXPECT_EQ(0, LegacyWorker().ended.load());
  // A start meanwhile finds the worker still there and waits its turn: not
  // tried here (it would wait for the worker). The close waits for it: the
  // worker writes into the context after it is released.
  LegacyWorker().release = true;
  // The close has to outlast the worker, which still writes into the context after its release. If
  // the close freed the context first, that write would land in freed memory.
  EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  // Tells TearDown that the handle is already closed.
  handle_ = nullptr;
  // This flag and the counter below belong to the worker's controls and not to the context, so
  // they can still be read after the close.
  EXPECT_TRUE(LegacyWorker().touched_context_late.load());
  EXPECT_EQ(1, LegacyWorker().ended.load());
  TraceLevel = saved_level;
  ztSetAcquisitionStopWaits(10000, 31);
}

TEST_P(AcquisitionOnCamera, AStartAfterAStopTimeOutWaitsForTheOldWorker) {
  ztSetAcquisitionStopWaits(10, 2);
  LegacyWorker().mode = WorkerMode::kIgnoresStop;
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  ASSERT_EQ(KV_TIMEOUT, ztStopAcquisition(handle_));
  ASSERT_NE(kNoThread, camera_->worker_thread);
  // After the time-out the context counts as not acquiring although the old thread still runs. The
  // kept thread handle is what tells the next start that the context is not free yet.
  EXPECT_EQ(0u, ztIsAcquisition(handle_));
  // The old worker ends a moment after its release; the start waits for it
  // before it clears the context and runs a new one.
  LegacyWorker().release = true;
  // The ordinary waits are back before the new run, so neither its start nor its stop works with
  // the shortened ones.
  ztSetAcquisitionStopWaits(10000, 31);
  EXPECT_EQ(KV_OK, ztStartAcquisition(handle_));
  EXPECT_TRUE(LegacyWorker().touched_context_late.load()) << "the old worker had finished";
  // At least one end is certain here, that of the old worker. The exact total of 2 is checked
  // after the stop, when the second worker has been joined as well.
  EXPECT_GE(LegacyWorker().ended.load(), 1);
  EXPECT_EQ(2, LegacyWorker().started.load());
  EXPECT_EQ(1u, ztIsAcquisition(handle_));
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_)) << "the new run's stop reports no old time-out";
  EXPECT_EQ(2, LegacyWorker().ended.load());
  EXPECT_EQ(kNoThread, camera_->worker_thread);
}

TEST_P(AcquisitionOnCamera, PacketSizeIsTheTransportsWord) {
  uint32_t packet = 0;
  ASSERT_EQ(KV_OK, ztGetPacketSize(handle_, &packet));
  // The kit camera is on a SuperSpeed link: 1024-byte packets.
  EXPECT_EQ(kit() ? 1024u : kZtVirtualChunkSize, packet);
  EXPECT_EQ(KV_INVALID_ARG, ztGetPacketSize(handle_, nullptr));
  // The null output was tried with a good handle and the bad handle is tried with a good output,
  // so each check has to answer by itself.
  EXPECT_EQ(KV_INVALID_HANDLE, ztGetPacketSize(kZtInvalidHandle, &packet));
}

// The transport keeps as many transfers committed as the context's commit
// count while the worker streams.
class KitAcquisition : public Acquisition {
 protected:
  LegacyHarnessCamera Camera() const override { return LegacyHarnessCamera::kKitUsb3; }
};

TEST_F(KitAcquisition, TheTransportCommitsTheContextsCommitCount) {
  fakehw::UsbDevice* device = harness_->kit_camera()->device();
  // Two different counts in one test: a transport with a fixed number of transfers could match one
  // of them but not both.
  for (uint32_t commit : {3u, 7u}) {
    // The accessor gives a reference into the context. The count is written between runs, while no
    // worker is there to read it.
    ztTransportBufferCommitCount(camera_) = commit;
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_)) << commit;
    // Read directly after the start, so the transfers must be committed before the start returns.
    // The test sends no data, so none of them completes and the number stands still.
    EXPECT_EQ(commit, harness_->usb_bus()->pending_on(device, kUsb30StreamEndpoint));
    EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
    // A stop must leave nothing pending, since a transfer completed later would write into a pool
    // that is no longer there.
    EXPECT_EQ(0u, harness_->usb_bus()->pending_on(device, kUsb30StreamEndpoint));
  }
}

int32_t g_field_info_calls = 0;
// Leaves its arguments alone and counts the calls, which is enough to tell whether the wait got as
// far as asking for the field's information.
int32_t CountingFieldInfo(ZTDEVICEHANDLE*, _CAMERA*, ZtFieldInfo*) {
  ++g_field_info_calls;
  return 0;
}

TEST_F(Acquisition, WaitForFieldExCopiesTheRecordUnderTheQueueMutex) {
  LegacyWorker().fields = 2;
  camera_->camera_ftbl.GetFieldInfo = CountingFieldInfo;
  g_field_info_calls = 0;
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  // Both fields must be queued before the mutex is taken: the event is then set, and the time-out
  // below can come from the mutex alone.
  WaitUntil([this] { return kvtest::LegacyQueuedFields(camera_) >= 2; });
  // Plain bytes serve as the output record, because the entry set above does not write to it.
  uint8_t info[64] = {};
  auto* field_info = reinterpret_cast<ZtFieldInfo*>(info);
  // Another thread holds the queue: the copy waits 200 ms and gives up.
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  // One thread both takes and releases the mutex, since a Windows mutex belongs to the thread that
  // acquired it and another thread's release would fail.
  std::thread holder([&] {
    WaitForSingleObject(ztFieldQueueMutex(camera_), INFINITE);
    held = true;
    while (!done.load()) Sleep(1);
    ReleaseMutex(ztFieldQueueMutex(camera_));
  });
  while (!held.load()) Sleep(1);
  // Cleared to a counter that the worker does not send (its first is 1), so a 0 afterwards shows
  // that no record was copied.
  state()->current_field.field_counter = 0;
  // Checked with EXPECT and not ASSERT: a return from the test at this point would destroy the
  // holder thread while it is still joinable, which ends the whole process.
  EXPECT_EQ(KV_TIMEOUT, ztWaitForFieldEx(handle_, 1000, field_info));
  EXPECT_EQ(0u, SequenceOf(&state()->current_field)) << "nothing read beside the worker";
  EXPECT_EQ(0, g_field_info_calls);
  done = true;
  holder.join();
  EXPECT_EQ(KV_OK, ztWaitForFieldEx(handle_, 1000, field_info));
  EXPECT_EQ(1u, SequenceOf(&state()->current_field));
  EXPECT_EQ(1, g_field_info_calls);
  // The record is copied without being taken out of the queue, so the field that the index points
  // at is still there for the next acquire.
  EXPECT_EQ(0u, state()->read_index) << "the read index does not move";
  camera_->camera_ftbl.GetFieldInfo = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztWaitForFieldEx(handle_, 1000, field_info));
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
}

TEST_F(Acquisition, EdgeCasesOfTheSmallMembers) {
  // Event waits: only 0 and 1 are events.
  for (int32_t event : {2, -1, 100}) {
    EXPECT_EQ(KV_INVALID_ARG, ztWaitForEvent(handle_, event, 0)) << event;
  }
  EXPECT_EQ(KV_TIMEOUT, ztWaitForEvent(handle_, 0, 0));
  EXPECT_EQ(0u, camera_->open_count);

  // Bitmap format: above 2 refused, negatives stored as given.
  struct Format {
    int32_t format;
    int32_t result;
  };
  // The order matters for the check after the loop: 3 is refused, 2 is stored and -1 comes last,
  // so -1 is what the state must hold.
  for (const Format& f : {Format{3, KV_INVALID_ARG}, Format{2, KV_OK}, Format{-1, KV_OK}}) {
    EXPECT_EQ(f.result, ztSetBitmapFormat(handle_, f.format)) << f.format;
  }
  EXPECT_EQ(-1, state()->bitmap_format);

  // Packets-lost check.
  ZtFrameRecord frame{};
  struct Buffer {
    ZtFrameRecord* frame;
    uint32_t lost;
    int32_t result;
  };
  // A missing frame counts as not OK, a frame with 0 lost packets answers 1 and one with 3 lost
  // packets answers 0. These are yes-or-no answers, not KV codes.
  for (const Buffer& b : {Buffer{nullptr, 0, 0}, Buffer{&frame, 0, 1}, Buffer{&frame, 3, 0}}) {
    frame.packets_lost = b.lost;
    state()->current_frame = b.frame;
    EXPECT_EQ(b.result, ztIsBufferOK(handle_)) << b.lost;
  }
  // The frame is a local of this test, so the context must not keep its address for the close in
  // TearDown.
  state()->current_frame = nullptr;

  // Bus speed on the families that do not measure: the setting and 0.
  ASSERT_EQ(KV_OK, ztSetBusSpeed(handle_, 4321));
  // For these families the tune runs no thread and ignores the duration of 1000. The second output
  // starts at 99, so its 0 shows that the call wrote it.
  for (uint32_t family : {0u, 1u, 3u}) {
    camera_->model_family = family;
    uint32_t value = 0;
    uint32_t second = 99;
    EXPECT_EQ(KV_OK, ztTuneBusSpeed(handle_, &value, &second, 1000)) << family;
    EXPECT_EQ(4321u, value);
    EXPECT_EQ(0u, second);
  }
  // A measuring family without a bus-speed thread: 12.
  camera_->model_family = 5;
  uint32_t value = 0;
  uint32_t second = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztTuneBusSpeed(handle_, &value, &second, 1));

  // Freeing a bitmap.
  EXPECT_EQ(KV_INVALID_ARG, ztFreeBitmap(handle_, nullptr));
  void* bitmap = malloc(16);
  // Works with the invalid handle too: the bitmap comes from malloc and no context is needed to
  // free it. The caller's pointer is set to null.
  EXPECT_EQ(KV_OK, ztFreeBitmap(kZtInvalidHandle, &bitmap));
  EXPECT_EQ(nullptr, bitmap);
  // The pointer is null after the first call, so this frees nothing and still answers KV_OK. It is
  // the missing address of a pointer that is refused above.
  EXPECT_EQ(KV_OK, ztFreeBitmap(handle_, &bitmap));

  // Contrast values are clamped.
  EXPECT_EQ(KV_OK, ztSetupCE(handle_, 20000, 5));
  EXPECT_EQ(16383u, state()->contrast[0]);
  EXPECT_EQ(5u, state()->contrast[1]);
}

// The frame of the small members: the handle check first (the owner's
// members refuse a viewer's handle), then the argument check, then the
// context, which every path gives back.
TEST_F(Acquisition, SmallMembersCheckTheHandleThenTheArgumentsAndGiveTheContextBack) {
  // Static because the lambdas in the table must convert to plain function pointers, which a
  // lambda with captures cannot do.
  static uint32_t u[2];
  static float means[4];
  static ZtAveragingParams averaging;
  static ZtFilterRecord filter;
  static ZtFieldRecord field;
  static uint32_t buffers;
  // The present count is handed back to ztSetNumberFieldBuffers below, so the call runs its normal
  // path and leaves the ring's size as it was.
  buffers = state()->field_buffer_count;
  constexpr int32_t H = KV_INVALID_HANDLE;
  constexpr int32_t C = KV_ERRORCAMCONTEXT;
  constexpr int32_t A = KV_INVALID_ARG;
  struct Member {
    const char* name;
    int32_t (*call)(ZTDEVICEHANDLE*);
    int32_t invalid;  // on the -1 handle
    bool owner_only;  // a viewer's handle answers 38
    // The call with an argument refused (null when there is none) and its
    // answer on the -1 handle.
    int32_t (*refused)(ZTDEVICEHANDLE*);
    // Shows which check comes first. The owner's members answer KV_INVALID_HANDLE to a bad handle
    // with a bad argument, so they look at the handle first; the members open to viewers answer
    // KV_INVALID_ARG, so they look at the argument first.
    int32_t refused_invalid;
  };
  // The rows follow one pattern: owner_only goes with H on the invalid handle, and members open to
  // viewers go with C. A new member needs a row that states its kind, and a refused call if it has
  // an argument to check.
  const Member members[] = {
      {"ztIsAcquisition",
       [](ZTDEVICEHANDLE* h) { return static_cast<int32_t>(ztIsAcquisition(h)); }, C, false,
       nullptr, 0},
      {"ztStopBusSpeed", [](ZTDEVICEHANDLE* h) { return ztStopBusSpeed(h); }, H, true, nullptr, 0},
      {"ztGetAvailableBusSpeed",
       [](ZTDEVICEHANDLE* h) { return ztGetAvailableBusSpeed(h, &u[0], &u[1]); }, C, false,
       [](ZTDEVICEHANDLE* h) { return ztGetAvailableBusSpeed(h, &u[0], nullptr); }, A},
      {"ztGetBusSpeed", [](ZTDEVICEHANDLE* h) { return ztGetBusSpeed(h, &u[0]); }, C, false,
       [](ZTDEVICEHANDLE* h) { return ztGetBusSpeed(h, nullptr); }, A},
      {"ztSetBusSpeed", [](ZTDEVICEHANDLE* h) { return ztSetBusSpeed(h, 1); }, H, true, nullptr, 0},
      {"ztIsFieldReady", [](ZTDEVICEHANDLE* h) { return ztIsFieldReady(h); }, H, true, nullptr, 0},
      {"ztResetFieldBuffersQueue", [](ZTDEVICEHANDLE* h) { return ztResetFieldBuffersQueue(h); },
       H, true, nullptr, 0},
      {"ztSetNumberFieldBuffers",
       [](ZTDEVICEHANDLE* h) { return ztSetNumberFieldBuffers(h, buffers); }, H, true, nullptr, 0},
      {"ztGetNumberFieldBuffers",
       [](ZTDEVICEHANDLE* h) { return ztGetNumberFieldBuffers(h, &u[0]); }, H, true,
       [](ZTDEVICEHANDLE* h) { return ztGetNumberFieldBuffers(h, nullptr); }, H},
      {"ztGetBlackLevel", [](ZTDEVICEHANDLE* h) { return ztGetBlackLevel(h, &u[0]); }, H, true,
       [](ZTDEVICEHANDLE* h) { return ztGetBlackLevel(h, nullptr); }, H},
      {"ztAverageFrame", [](ZTDEVICEHANDLE* h) { return ztAverageFrame(h, &averaging); }, H, true,
       [](ZTDEVICEHANDLE* h) { return ztAverageFrame(h, nullptr); }, H},
      {"ztSetupFilter", [](ZTDEVICEHANDLE* h) { return ztSetupFilter(h, &filter); }, H, true,
       [](ZTDEVICEHANDLE* h) { return ztSetupFilter(h, nullptr); }, H},
      {"ztGetFilter", [](ZTDEVICEHANDLE* h) { return ztGetFilter(h, &filter); }, C, false,
       [](ZTDEVICEHANDLE* h) { return ztGetFilter(h, nullptr); }, A},
      {"ztApplyDefaultColorCorrectionMatrix",
       [](ZTDEVICEHANDLE* h) { return ztApplyDefaultColorCorrectionMatrix(h); }, H, true, nullptr,
       0},
      {"ztApplyDefaultWhiteBalance",
       [](ZTDEVICEHANDLE* h) { return ztApplyDefaultWhiteBalance(h); }, H, true, nullptr, 0},
      {"ztSetupCE", [](ZTDEVICEHANDLE* h) { return ztSetupCE(h, 1, 2); }, H, true, nullptr, 0},
      {"ztSetBitmapFormat", [](ZTDEVICEHANDLE* h) { return ztSetBitmapFormat(h, 1); }, H, true,
       [](ZTDEVICEHANDLE* h) { return ztSetBitmapFormat(h, 3); }, H},
      {"ztEnableDataPacking", [](ZTDEVICEHANDLE* h) { return ztEnableDataPacking(h, 0); }, H, true,
       nullptr, 0},
      {"ztRetrieveFrameType", [](ZTDEVICEHANDLE* h) { return ztRetrieveFrameType(h, &u[0]); }, C,
       false, [](ZTDEVICEHANDLE* h) { return ztRetrieveFrameType(h, nullptr); }, A},
      {"ztIsBufferOK", [](ZTDEVICEHANDLE* h) { return ztIsBufferOK(h); }, H, true, nullptr, 0},
      {"ztGetMeans", [](ZTDEVICEHANDLE* h) { return ztGetMeans(h, 0, 0, 2, 2, means); }, H, true,
       [](ZTDEVICEHANDLE* h) { return ztGetMeans(h, 0, 0, 2, 2, nullptr); }, H},
      {"ztProcess", [](ZTDEVICEHANDLE* h) { return ztProcess(h, &field, nullptr); }, H, true,
       [](ZTDEVICEHANDLE* h) { return ztProcess(h, nullptr, nullptr); }, H},
  };
  // A handle of another process on the same context.
  ZTDEVICEHANDLE viewer = *handle_;
  viewer.privilege = kZtPrivilegeViewer;
  for (const Member& m : members) {
    EXPECT_EQ(m.invalid, m.call(kZtInvalidHandle)) << m.name;
    const int32_t as_viewer = m.call(&viewer);
    if (m.owner_only) {
      EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, as_viewer) << m.name;
    } else {
      EXPECT_NE(KV_NOT_ENOUGH_PRIVILEGES, as_viewer) << m.name;
    }
    // The answer is not judged, because it depends on the state (ztIsFieldReady answers
    // KV_ACQUISITION_STOPED here, for example). The call is made for the open count checked after
    // the loop.
    m.call(handle_);
    if (m.refused != nullptr) {
      EXPECT_EQ(A, m.refused(handle_)) << m.name;
      EXPECT_EQ(m.refused_invalid, m.refused(kZtInvalidHandle)) << m.name;
    }
  }
  EXPECT_EQ(0u, camera_->open_count) << "every path gives the context back";
}

// The members that read or write one word of the acquisition state reach
// that word.
TEST_F(Acquisition, WordMembersReachTheirOwnStateWord) {
  // Kept because the loop below writes other numbers into this word; the end of the test puts it
  // back so that the context closes with the count its ring was installed with.
  const uint32_t buffers = state()->field_buffer_count;
  struct Word {
    const char* name;
    // A pointer to member lets one loop set and read a different word of the state for each row.
    uint32_t ZtAcquisitionState::*word;
    int32_t (*read)(ZTDEVICEHANDLE*, uint32_t*);  // null when written only
    int32_t (*write)(ZTDEVICEHANDLE*, uint32_t);  // null when read only
  };
  const Word words[] = {
      {"bus speed", &ZtAcquisitionState::bus_speed_setting, ztGetBusSpeed, ztSetBusSpeed},
      {"field buffers", &ZtAcquisitionState::field_buffer_count, ztGetNumberFieldBuffers,
       ztSetNumberFieldBuffers},
      {"black level", &ZtAcquisitionState::black_level, ztGetBlackLevel, nullptr},
      {"frame type", &ZtAcquisitionState::frame_type, ztRetrieveFrameType, nullptr},
      {"data packing", &ZtAcquisitionState::data_packing, nullptr, ztEnableDataPacking},
  };
  // Raised before each use, so no number occurs twice: the bus speed is read as 257 and written as
  // 258, the field buffers get 259 and 260, and so on to 263 for the data packing. A member that
  // reached a neighbour's word would show the wrong number.
  uint32_t value = 0x100;
  for (const Word& w : words) {
    if (w.read != nullptr) {
      state()->*w.word = ++value;
      uint32_t read = 0;
      EXPECT_EQ(KV_OK, w.read(handle_, &read)) << w.name;
      EXPECT_EQ(value, read) << w.name;
    }
    if (w.write != nullptr) {
      EXPECT_EQ(KV_OK, w.write(handle_, ++value)) << w.name;
      EXPECT_EQ(value, state()->*w.word) << w.name;
    }
  }
  uint32_t first = 0;
  uint32_t second = 0;
  // Two different figures, so outputs given in the wrong order would be noticed.
  state()->bus_measured[0] = 11;
  state()->bus_measured[1] = 22;
  EXPECT_EQ(KV_OK, ztGetAvailableBusSpeed(handle_, &first, &second));
  EXPECT_EQ(11u, first);
  EXPECT_EQ(22u, second);
  // A running acquisition keeps its buffer count.
  ztStoreFlag(state()->running, 1);
  // The running flag alone is set, with no worker behind it, which shows that the refusal goes by
  // the flag. It is cleared again below before the count is put back.
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, ztSetNumberFieldBuffers(handle_, 3));
  ztStoreFlag(state()->running, 0);
  EXPECT_EQ(KV_OK, ztSetNumberFieldBuffers(handle_, buffers));
  EXPECT_EQ(0u, camera_->open_count);
}

// A bus-speed thread of a measuring family: reports two figures, runs until
// its flag is cleared.
std::atomic<uint32_t> g_bus_measured{0};
// Stores its figures before it raises bus_running, so that whoever waits for the flag finds them
// in place. It then holds on until the library clears the flag, which is how the measurement is
// ended.
void* MeasuringBusThread(void* argument) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(argument);
  ZtAcquisitionState* state = ztAcquisitionStateOf(handle->camera);
  state->bus_measured[0] = g_bus_measured.load();
  state->bus_measured[1] = 17;
  ztStoreFlag(state->bus_running, 1);
  while (ztLoadFlag(state->bus_running) != 0) Sleep(1);
  return nullptr;
}
// Leaves a status and ends without raising bus_running, so the start has to learn of the failure
// from bus_start_status.
void* FailingBusThread(void* argument) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(argument);
  ZtAcquisitionState* state = ztAcquisitionStateOf(handle->camera);
  ztStoreFlag(state->bus_start_status, 33);
  return nullptr;
}
// Ends with neither flag nor status, so the end of the thread itself is the one sign a start can
// go by; without noticing it the start would wait on.
void* SilentBusThread(void*) { return nullptr; }
int g_resets = 0;
int32_t CountingReset(ZtH, ZtCam) {
  ++g_resets;
  return 0;
}

TEST_F(Acquisition, BusSpeedIsMeasuredForTheDurationOnTheCallersClock) {
  camera_->camera_ftbl.BusSpeedThread = MeasuringBusThread;
  camera_->camera_ftbl.ResetCamera = CountingReset;
  struct Case {
    uint32_t family;
    uint32_t measured;
    int resets;  // a camera that measured nothing is reset
  };
  // Family 5 measures 0 and is reset once, yet the call still answers KV_OK. The other two report
  // a figure and are not reset.
  for (const Case& c : {Case{2, 350, 0}, Case{5, 0, 1}, Case{6, 4000, 0}}) {
    camera_->model_family = c.family;
    g_bus_measured = c.measured;
    g_resets = 0;
    // A new clock for each case begins at 1000. With a duration of 250 it must stand at 1250 or
    // later when the call returns, and the upper bound of 1300 leaves less than 50 ms for the rest
    // of the call.
    fakehw::VirtualClock clock(1000);
    // Both outputs start at 99, so a measured 0 can be told from an output that was not written.
    uint32_t value = 99;
    uint32_t second = 99;
    EXPECT_EQ(KV_OK, ztTuneBusSpeed(handle_, &value, &second, 250)) << c.family;
    EXPECT_EQ(c.measured, value);
    EXPECT_EQ(17u, second);
    EXPECT_EQ(c.resets, g_resets);
    EXPECT_GE(clock.Now(), 1250u) << "the measurement lasted its duration";
    EXPECT_LT(clock.Now(), 1300u);
    EXPECT_EQ(kNoThread, state()->bus_thread) << "the thread was joined and closed";
    EXPECT_EQ(0u, state()->bus_running);
  }
  // A thread that cannot start answers its status, one that ends without a
  // word 60; neither is left behind.
  struct Failure {
    void* (*thread)(void*);
    int32_t result;
  };
  for (const Failure& f :
       {Failure{FailingBusThread, 33}, Failure{SilentBusThread, KV_NOT_INITIALIZED}}) {
    camera_->camera_ftbl.BusSpeedThread = f.thread;
    uint32_t value = 0;
    uint32_t second = 0;
    EXPECT_EQ(f.result, ztTuneBusSpeed(handle_, &value, &second, 10));
    EXPECT_EQ(kNoThread, state()->bus_thread);
  }
  EXPECT_EQ(0u, camera_->open_count);
}

// A bus-speed thread that ends its measurement by itself once released (as
// a family's thread does when the stream fails): it clears its own flag.
std::atomic<bool> g_bus_release{false};
std::atomic<int> g_bus_started{0};
std::atomic<int> g_bus_ended{0};
// Clears the flag before it counts its end, so a cleared flag does not yet mean that the thread is
// over. A caller that needs the thread gone has to join it.
void* SelfEndingBusThread(void* argument) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(argument);
  ZtAcquisitionState* state = ztAcquisitionStateOf(handle->camera);
  g_bus_started += 1;
  ztStoreFlag(state->bus_running, 1);
  while (!g_bus_release.load()) Sleep(1);
  ztStoreFlag(state->bus_running, 0);
  g_bus_ended += 1;
  return nullptr;
}

bool BusFlagCleared(ZtAcquisitionState* state) {
  return WaitUntil([state] { return ztLoadFlag(state->bus_running) == 0; });
}

TEST_F(Acquisition, BusSpeedThreadsAreNeverStartedTwiceNorDropped) {
  camera_->camera_ftbl.BusSpeedThread = SelfEndingBusThread;
  g_bus_started = 0;
  g_bus_ended = 0;
  // Must be false before the start, or the thread would pass its loop at once and the second start
  // below would find no measurement running.
  g_bus_release = false;
  ASSERT_EQ(KV_OK, ztStartBusSpeed(handle_));
  HANDLE first = state()->bus_thread;
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, ztStartBusSpeed(handle_)) << "a measurement runs";
  EXPECT_EQ(first, state()->bus_thread);
  EXPECT_EQ(1, g_bus_started.load());
  // Ended by itself: the stop still joins and closes it.
  g_bus_release = true;
  ASSERT_TRUE(BusFlagCleared(state()));
  EXPECT_EQ(KV_OK, ztStopBusSpeed(handle_));
  EXPECT_EQ(kNoThread, state()->bus_thread);
  // Needs no wait: the count is raised after the flag is cleared, so it is certain to be 1 only
  // because the stop joined the thread.
  EXPECT_EQ(1, g_bus_ended.load());
  // Ended by itself before the next start: that start joins it first.
  g_bus_release = false;
  ASSERT_EQ(KV_OK, ztStartBusSpeed(handle_));
  g_bus_release = true;
  ASSERT_TRUE(BusFlagCleared(state()));
  // The second thread has already left its release loop, as its cleared flag shows, so taking the
  // release back holds the third thread and not the second.
  g_bus_release = false;
  ASSERT_EQ(KV_OK, ztStartBusSpeed(handle_));
  EXPECT_EQ(2, g_bus_ended.load()) << "the earlier thread had ended";
  EXPECT_EQ(3, g_bus_started.load());
  g_bus_release = true;
  EXPECT_EQ(KV_OK, ztStopBusSpeed(handle_));
  EXPECT_EQ(kNoThread, state()->bus_thread);
  // Three starts and three ends: the first thread was joined by a stop, the second by the start
  // after it and the third by this last stop.
  EXPECT_EQ(3, g_bus_ended.load());
}

TEST_F(Acquisition, DefaultColourAndWhiteBalanceFillTheFilterRecord) {
  // The numbers 1 to 9 are all different, so a transposed or shifted copy into the filter record
  // shows up in the comparison below.
  for (int i = 0; i < 9; ++i) state()->default_color_matrix[i] = i + 1;
  state()->default_white_balance[0] = 1.5;
  state()->default_white_balance[1] = 1.0;
  state()->default_white_balance[2] = 2.25;
  ZtFilterRecord filter;
  // A byte pattern other than zero, so members that the two defaults should leave alone can be
  // told from members that were cleared.
  std::memset(&filter, 0x7F, sizeof(filter));
  // The record has to be set before the defaults are applied: this call stores the whole of it and
  // would overwrite a matrix or white balance applied earlier.
  ASSERT_EQ(KV_OK, ztSetupFilter(handle_, &filter));
  ASSERT_EQ(KV_OK, ztApplyDefaultColorCorrectionMatrix(handle_));
  ASSERT_EQ(KV_OK, ztApplyDefaultWhiteBalance(handle_));
  ZtFilterRecord out{};
  ASSERT_EQ(KV_OK, ztGetFilter(handle_, &out));
  // The 3x3 matrix is laid into a 4x4 one row by row, with a 0 at the end of each row and a last
  // row of 0, 0, 0, 1. The 5, at row 1 and column 1, lands at index 4 * 1 + 1 = 5, and the 9 at
  // index 10.
  const double expected[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1.0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(expected[i], out.color_matrix[i]) << i;
  EXPECT_EQ(1.5, out.white_balance[0]);
  EXPECT_EQ(2.25, out.white_balance[2]);
  // The members around the two defaults stay as the caller set them.
  EXPECT_EQ(filter.output_format, out.output_format);
  // Compares the bytes from sharpness to the end of the record in one go, so members added behind
  // it are covered too. The check relies on the matrix and the white balance lying before
  // sharpness.
  EXPECT_EQ(0, std::memcmp(&filter.sharpness, &out.sharpness,
                           sizeof(ZtFilterRecord) - offsetof(ZtFilterRecord, sharpness)));
}

// Needs no fixture, as no camera is open. The format 3 and the event -1 would be refused as
// arguments on a good handle, so KV_INVALID_HANDLE shows that the handle is looked at earlier.
TEST(AcquisitionHandle, HandleChecksComeFirst) {
  EXPECT_EQ(KV_INVALID_HANDLE, ztStartAcquisition(kZtInvalidHandle));
  EXPECT_EQ(KV_INVALID_HANDLE, ztStopAcquisition(kZtInvalidHandle));
  EXPECT_EQ(KV_INVALID_HANDLE, ztSetBitmapFormat(kZtInvalidHandle, 3));
  EXPECT_EQ(KV_INVALID_HANDLE, ztWaitForEvent(kZtInvalidHandle, -1, 0));
}

}  // namespace

namespace {

ZtFrameRecord g_frame{};
int32_t g_update_answer = 0;
int32_t g_bpc_calls = 0;
// Hands out g_frame whatever it answers, so the tests can see what the library does with a frame
// whose update reported an error.
int32_t UpdateInto(ZtCam, ZtFrameRecord** frame, ZtFieldRecord*) {
  *frame = &g_frame;
  return g_update_answer;
}
int32_t CountingBpc(ZtH, BADPIXELSTATISTICS*) {
  ++g_bpc_calls;
  return 0;
}

TEST_F(Acquisition, FrameUpdateStoresTheBlackLevelAndCorrects) {
  ZtFieldRecord field{};
  EXPECT_EQ(KV_ACQUISITION_STOPED, ztUpdateFrame(handle_, &field));
  // No acquisition runs here either, yet the answer is KV_INVALID_ARG: the argument is checked
  // before the acquisition.
  EXPECT_EQ(KV_INVALID_ARG, ztUpdateFrame(handle_, nullptr));
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  // No update entry and no automatic correction: 12.
  EXPECT_EQ(KV_NOT_SUPPORTED, ztUpdateFrame(handle_, &field));
  camera_->camera_ftbl.UpdateFrame = UpdateInto;
  camera_->camera_ftbl.CorrectBadPixels = CountingBpc;
  g_frame.black_level = 12.7;
  g_bpc_calls = 0;
  struct Case {
    uint32_t auto_bpc;
    int32_t update_answer;
    int32_t result;
    int32_t bpc_calls;
  };
  // The correction's answer replaces the update's when it runs.
  for (const Case& c : {Case{0, KV_OK, KV_OK, 0}, Case{0, 44, 44, 0}, Case{1, 44, KV_OK, 1}}) {
    state()->auto_bad_pixel_correction = c.auto_bpc;
    g_update_answer = c.update_answer;
    g_bpc_calls = 0;
    // Cleared on each turn so that the 12 below must come from this update: 12.7 loses its
    // fraction, and the level is stored even when the update answers 44.
    state()->black_level = 0;
    EXPECT_EQ(c.result, ztUpdateFrame(handle_, &field)) << c.auto_bpc << " " << c.update_answer;
    EXPECT_EQ(c.bpc_calls, g_bpc_calls);
    uint32_t level = 0;
    EXPECT_EQ(KV_OK, ztGetBlackLevel(handle_, &level));
    EXPECT_EQ(12u, level);
  }
  EXPECT_EQ(&g_frame, state()->current_frame);
  // The Bayer and shading forms use their own entries (empty here: 12).
  const ZtShadingRecord shading{nullptr, nullptr};
  EXPECT_EQ(KV_NOT_SUPPORTED, ztUpdateBayerFrame(handle_, &field));
  // A missing shading record is refused as an argument, while a record whose two pointers are null
  // passes that check and gets as far as the empty entry.
  EXPECT_EQ(KV_INVALID_ARG, ztUpdateFrameShading(handle_, &field, nullptr));
  EXPECT_EQ(KV_NOT_SUPPORTED, ztUpdateFrameShading(handle_, &field, &shading));
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
}

// The frame's black level (a real number the family computes) is kept as
// an unsigned word: below 0 it is 0, beyond the word's range its largest
// value, never a wrapped one.
TEST_F(Acquisition, FrameBlackLevelsOutsideTheWordAreHeldAtItsEnds) {
  ZtFieldRecord field{};
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  camera_->camera_ftbl.UpdateFrame = UpdateInto;
  g_update_answer = KV_OK;
  state()->auto_bad_pixel_correction = 0;
  // In C++ the conversion of a double outside the range of the unsigned type is undefined, so the
  // limits must be applied before the cast. 4294967294.5 still fits and loses its fraction;
  // 4294967296.0 is 2 to the power 32, one beyond the largest word, and NaN counts as 0.
  const struct {
    double level;
    uint32_t kept;
  } cases[] = {{-5.0, 0u},
               {-0.5, 0u},
               {std::numeric_limits<double>::quiet_NaN(), 0u},
               {4294967294.5, 4294967294u},
               {4294967296.0, UINT32_MAX},
               {1.0e12, UINT32_MAX}};
  for (const auto& c : cases) {
    g_frame.black_level = c.level;
    // 7 is none of the expected results, so a level that was not stored at all would fail the
    // check.
    state()->black_level = 7;
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, &field)) << c.level;
    uint32_t level = 7;
    EXPECT_EQ(KV_OK, ztGetBlackLevel(handle_, &level));
    EXPECT_EQ(c.kept, level) << c.level;
  }
  // The frame is shared by the tests of this file, so the last extreme level is not left in it.
  g_frame.black_level = 0;
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
}

int32_t Answer7(ZtH, ZtCam) { return 7; }
int32_t RetrieveFrame7(ZtH, ZtCam, ZTGETFRAME*) { return 7; }
int32_t Plane7(ZtH, ZtCam, ZTGETFRAMEEX*, uint32_t) { return 7; }
// Writes through the pointer as well as answering, so the test can see that the caller's own
// address reaches the entry.
int32_t Pixel7(ZtH, ZtCam, uint32_t, uint32_t, uint16_t* value) {
  *value = 7;
  return 7;
}
// Answers 9 where the other entries answer 7, so a call that landed in a neighbouring entry would
// not pass for this one.
int32_t Means9(ZtCam, uint32_t, uint32_t, uint32_t, uint32_t, float*) { return 9; }

TEST_F(Acquisition, DelegatingMembersCheckTheirArgumentsAndAnswerTheEntry) {
  // These casts supply addresses that are not null and nothing more; the entries set below do not
  // look at what is behind them.
  auto* frame_request = reinterpret_cast<ZTGETFRAME*>(&g_frame);
  auto* frame_ex = reinterpret_cast<ZTGETFRAMEEX*>(&g_frame);
  uint16_t pixel = 0;
  float means[4] = {};
  struct Case {
    const char* name;
    int32_t (*call)(ZTDEVICEHANDLE*);
    int32_t empty;   // with the entry empty
    int32_t filled;  // with the entry set
  };
  static ZTGETFRAME* s_frame;
  static ZTGETFRAMEEX* s_frame_ex;
  static uint16_t* s_pixel;
  static float* s_means;
  s_frame = frame_request;
  s_frame_ex = frame_ex;
  s_pixel = &pixel;
  s_means = means;
  // The first round needs each entry empty. This one is emptied by hand, while the others are
  // expected to be empty already after the set-up.
  camera_->camera_ftbl.IsFrameComplete = nullptr;
  // Rows with the same answer in both columns are settled before the entry is looked at: null
  // outputs and plane 4 are refused either way, whereas plane 3 still reaches the entry. The
  // answers for empty entries are taken from the library's own table, so they are not repeated
  // here as numbers.
  const Case cases[] = {
      {"IsFrameComplete", [](ZTDEVICEHANDLE* h) { return ztIsFrameComplete(h); },
       ztFtblEmptyAnswer(kFtbl_IsFrameComplete)->code, 7},
      {"RetrieveFrame", [](ZTDEVICEHANDLE* h) { return ztRetrieveFrame(h, s_frame); },
       ztFtblEmptyAnswer(kFtbl_RetrieveFrame)->code, 7},
      {"RetrieveFrame null", [](ZTDEVICEHANDLE* h) { return ztRetrieveFrame(h, nullptr); },
       KV_INVALID_ARG, KV_INVALID_ARG},
      {"RetrieveFramePlaneEx 3",
       [](ZTDEVICEHANDLE* h) { return ztRetrieveFramePlaneEx(h, s_frame_ex, 3); },
       ztFtblEmptyAnswer(kFtbl_RetrieveFramePlaneEx)->code, 7},
      {"RetrieveFramePlaneEx 4",
       [](ZTDEVICEHANDLE* h) { return ztRetrieveFramePlaneEx(h, s_frame_ex, 4); },
       KV_INVALID_ARG, KV_INVALID_ARG},
      {"GetRawPixel", [](ZTDEVICEHANDLE* h) { return ztGetRawPixel(h, 1, 2, s_pixel); },
       ztFtblEmptyAnswer(kFtbl_GetRawPixel)->code, 7},
      {"GetRawPixel null", [](ZTDEVICEHANDLE* h) { return ztGetRawPixel(h, 1, 2, nullptr); },
       KV_INVALID_ARG, KV_INVALID_ARG},
      {"GetMeans", [](ZTDEVICEHANDLE* h) { return ztGetMeans(h, 0, 0, 4, 4, s_means); },
       ztFtblEmptyAnswer(kFtbl_GetMeans)->code, 9},
      {"GetMeans null", [](ZTDEVICEHANDLE* h) { return ztGetMeans(h, 0, 0, 4, 4, nullptr); },
       KV_INVALID_ARG, KV_INVALID_ARG},
      {"InitCMS", [](ZTDEVICEHANDLE* h) { return ztInitCMS(h, nullptr, nullptr); }, KV_OK, KV_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(c.empty, c.call(handle_)) << c.name;
  camera_->camera_ftbl.IsFrameComplete = Answer7;
  camera_->camera_ftbl.RetrieveFrame = RetrieveFrame7;
  camera_->camera_ftbl.RetrieveFramePlaneEx = Plane7;
  camera_->camera_ftbl.GetRawPixel = Pixel7;
  camera_->camera_ftbl.GetMeans = Means9;
  for (const Case& c : cases) EXPECT_EQ(c.filled, c.call(handle_)) << c.name;
  EXPECT_EQ(7u, pixel);
  EXPECT_EQ(0u, camera_->open_count);
  EXPECT_EQ(KV_INVALID_HANDLE, ztRetrieveFrame(kZtInvalidHandle, frame_request));
}

}  // namespace
