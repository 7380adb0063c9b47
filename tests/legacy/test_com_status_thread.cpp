// The camera status thread on the kit's USB 3.0 camera: start and stop, the
// poll period and the first poll, the polls' handle and order, the end when
// the camera is unplugged, the exits during start-up, the stop racing the
// unplugged camera in both orders, and the start and stop through hardware
// initialisation and the last close.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbDeviceAccess.h"
#include "legacy/comStatusThread.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztHardwareInit.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/log_capture.h"

namespace com_status_thread_test {
namespace {

using Clock = std::chrono::steady_clock;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;

constexpr uint32_t kZk1 = 0x5A4B3031;  // "ZK01"
constexpr uint32_t kZf1 = 0x5A463031;  // "ZF01"

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls `done` every millisecond for at most `limit_ms`; answers its last value.
bool WaitUntil(const std::function<bool()>& done, int limit_ms = 3000) {
  const Clock::time_point start = Clock::now();
  while (!done()) {
    if (MsSince(start) > limit_ms) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- what the poll slots saw ----

struct Poll {
  char slot;  // 'S' PollStatus, 'C' PollCooler
  ZTDEVICEHANDLE* handle;
  _CAMERA* camera;
  Clock::time_point at;
};

std::mutex g_poll_lock;
std::vector<Poll> g_polls;

void RecordPoll(char slot, ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  std::lock_guard<std::mutex> guard(g_poll_lock);
  g_polls.push_back(Poll{slot, handle, camera, Clock::now()});
}
int32_t StatusPoll(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  RecordPoll('S', handle, camera);
  return KV_OK;
}
int32_t CoolerPoll(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  RecordPoll('C', handle, camera);
  return KV_OK;
}
std::vector<Poll> Polls() {
  std::lock_guard<std::mutex> guard(g_poll_lock);
  return g_polls;
}
size_t PollCount() { return Polls().size(); }
void ClearPolls() {
  std::lock_guard<std::mutex> guard(g_poll_lock);
  g_polls.clear();
}

// ---- the seam's side ----

struct SeamRecord {
  std::atomic<int> ends{0};
  std::atomic<uint32_t> end_code{0xFFFFFFFFu};
  std::atomic<int64_t> end_at{0};  // Clock ticks
  std::atomic<bool> stop_entered{false};
  std::atomic<bool> gone_entered{false};
  std::atomic<bool> wait_timed_out{false};
};
SeamRecord g_seam;

HANDLE ThreadField(_CAMERA* camera) {
  return std::atomic_ref<HANDLE>(ztAcquisitionStateOf(camera)->status_thread).load();
}
HANDLE EventField(_CAMERA* camera) {
  return std::atomic_ref<HANDLE>(ztAcquisitionStateOf(camera)->wake_event).load();
}
uint32_t RunFlag(_CAMERA* camera) { return ztLoadFlag(camera->status_thread_running); }
uint32_t OpenCount(_CAMERA* camera) {
  return std::atomic_ref<uint32_t>(camera->open_count).load();
}

void NoteEnd(uint32_t, uint32_t code) {
  g_seam.end_code = code;
  g_seam.end_at = Clock::now().time_since_epoch().count();
  g_seam.ends += 1;
}
void WaitInSeam(const std::function<bool()>& done) {
  if (!WaitUntil(done)) g_seam.wait_timed_out = true;
}
// The start waits until the thread has ended: it never records it in time.
void HoldStartUntilTheThreadEnds(_CAMERA*) {
  WaitInSeam([] { return g_seam.ends.load() > 0; });
}
_CAMERA* NoContext(ZTDEVICEHANDLE*) { return nullptr; }
// Stop first: the thread, having found the device gone, lets the stop take
// the field before it tries.
void GoneWaitsForTheStop(_CAMERA* camera) {
  g_seam.gone_entered = true;
  WaitInSeam([camera] { return ThreadField(camera) == nullptr; });
}
// Device gone first: the stop has begun, the thread takes the field, then
// the stop tries.
void GoneWaitsForTheStopToBegin(_CAMERA*) {
  WaitInSeam([] { return g_seam.stop_entered.load(); });
}
void StopWaitsForTheThread(_CAMERA* camera) {
  g_seam.stop_entered = true;
  WaitInSeam([camera] { return ThreadField(camera) == nullptr; });
}

// Installs a seam for one test (thread_end always noted) and clears the
// records; removes it again.
class SeamScope {
 public:
  explicit SeamScope(ComStatusThreadTestSeam seam = {}) : seam_(seam) {
    g_seam.ends = 0;
    g_seam.end_code = 0xFFFFFFFFu;
    g_seam.end_at = 0;
    g_seam.stop_entered = false;
    g_seam.gone_entered = false;
    g_seam.wait_timed_out = false;
    seam_.thread_end = NoteEnd;
    previous_ = com_SetStatusThreadTestSeam(&seam_);
  }
  ~SeamScope() {
    com_SetStatusThreadTestSeam(previous_);
    EXPECT_FALSE(g_seam.wait_timed_out.load()) << "a seam call waited in vain";
  }
  SeamScope(const SeamScope&) = delete;
  SeamScope& operator=(const SeamScope&) = delete;

 private:
  ComStatusThreadTestSeam seam_;
  const ComStatusThreadTestSeam* previous_ = nullptr;
};

// The kit camera, opened once, with the poll slots and family a test gives;
// the status thread is driven directly through its control.
class KitCamera {
 public:
  KitCamera() {
    handle_ = harness_.Open();
    if (handle_ == nullptr) return;
    camera_ = handle_->camera;
    base_open_count_ = OpenCount(camera_);
  }
  ~KitCamera() {
    if (handle_ == nullptr) return;
    com_CameraStatusThreadControl(handle_, camera_, 0);
    ztUninitialize(handle_);
  }
  KitCamera(const KitCamera&) = delete;
  KitCamera& operator=(const KitCamera&) = delete;

  bool open() const { return handle_ != nullptr; }
  ZTDEVICEHANDLE* handle() const { return handle_; }
  _CAMERA* camera() const { return camera_; }
  void Family(uint32_t family, bool status, bool cooler) {
    camera_->model_family = family;
    camera_->camera_ftbl.PollStatus = status ? StatusPoll : nullptr;
    camera_->camera_ftbl.PollCooler = cooler ? CoolerPoll : nullptr;
  }
  int32_t Start() { return com_CameraStatusThreadControl(handle_, camera_, 1); }
  int32_t Stop() { return com_CameraStatusThreadControl(handle_, camera_, 0); }
  void Unplug() { harness_.usb_bus()->Remove(harness_.kit_camera()->device()); }
  int LiveUsbHandles() { return harness_.usb_bus()->counts().live_handles; }
  // Only the test's handle is left: no thread, no event, no run flag, no
  // second handle to the camera (library handles, users of the shared USB
  // device handle, USB handles of the bus), no context use.
  void ExpectNothingLeft(const std::string& what) {
    EXPECT_EQ(nullptr, ThreadField(camera_)) << what;
    EXPECT_EQ(nullptr, EventField(camera_)) << what;
    EXPECT_EQ(0u, RunFlag(camera_)) << what;
    EXPECT_EQ(1, ztGetProcessHandleCount(handle_)) << what;
    EXPECT_EQ(1, UsbUsageCount()) << what;
    EXPECT_EQ(1, LiveUsbHandles()) << what;
    EXPECT_EQ(base_open_count_, OpenCount(camera_)) << what;
  }

 private:
  LegacyCameraHarness harness_{LegacyHarnessCamera::kKitUsb3, kZk1};
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  uint32_t base_open_count_ = 0;
};

class StatusThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearPolls();
    ASSERT_TRUE(kit_.open());
    handle_ = kit_.handle();
    camera_ = kit_.camera();
  }
  void Family(uint32_t family, bool status, bool cooler) { kit_.Family(family, status, cooler); }
  int32_t Start() { return kit_.Start(); }
  int32_t Stop() { return kit_.Stop(); }
  void Unplug() { kit_.Unplug(); }
  int LiveUsbHandles() { return kit_.LiveUsbHandles(); }
  void ExpectNothingLeft(const std::string& what) { kit_.ExpectNothingLeft(what); }

  KitCamera kit_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// ---- start and stop ----

TEST_F(StatusThread, SecondStartAnswersZeroAndKeepsTheOneThread) {
  Family(5, true, false);
  ASSERT_EQ(KV_OK, Start());
  const HANDLE thread = ThreadField(camera_);
  ASSERT_NE(nullptr, thread);
  EXPECT_NE(nullptr, EventField(camera_));
  EXPECT_EQ(1u, RunFlag(camera_));
  EXPECT_EQ(2, ztGetProcessHandleCount(handle_)) << "the thread holds a handle of its own";
  EXPECT_EQ(2, UsbUsageCount());

  EXPECT_EQ(KV_OK, Start());
  EXPECT_EQ(thread, ThreadField(camera_)) << "the second start replaced the thread";
  EXPECT_EQ(2, ztGetProcessHandleCount(handle_)) << "a second thread opened the camera";
  EXPECT_EQ(2, UsbUsageCount());

  EXPECT_EQ(KV_OK, Stop());
  ExpectNothingLeft("after the stop");
  const size_t polls = PollCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(polls, PollCount()) << "polls went on after the stop";
}

TEST_F(StatusThread, StopWithoutThreadAnswersZero) {
  EXPECT_EQ(KV_OK, Stop());
  ExpectNothingLeft("never started");
  Family(5, true, false);
  ASSERT_EQ(KV_OK, Start());
  EXPECT_EQ(KV_OK, Stop());
  EXPECT_EQ(KV_OK, Stop()) << "stopped twice";
  ExpectNothingLeft("stopped twice");
}

// ---- polls ----

// The event starts signalled, so the first poll comes at once; then the ze
// family (6) polls once a second and every other family ten times a second.
TEST_F(StatusThread, FirstPollAtOnceThenOnePerPeriodOfTheFamily) {
  struct Case {
    uint32_t family;
    size_t min_polls;  // in the window, the first one included
    size_t max_polls;
  };
  // Polls of the first 350 ms after the first one: at 0, 100, 200 and 300
  // ms with the short period.
  constexpr auto kWindow = std::chrono::milliseconds(350);
  for (const Case& c : {Case{5, 3, 5}, Case{6, 1, 1}, Case{1, 3, 5}}) {
    SCOPED_TRACE("family " + std::to_string(c.family));
    ClearPolls();
    Family(c.family, true, false);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(KV_OK, Start());
    ASSERT_TRUE(WaitUntil([] { return PollCount() > 0; }, 1000));
    std::this_thread::sleep_until(Polls()[0].at + kWindow);
    const std::vector<Poll> polls = Polls();
    EXPECT_EQ(KV_OK, Stop());
    EXPECT_LT(polls[0].at - start, std::chrono::milliseconds(500)) << "the first poll waited";
    size_t in_window = 0;
    for (const Poll& p : polls) in_window += p.at - polls[0].at <= kWindow ? 1 : 0;
    EXPECT_GE(in_window, c.min_polls);
    EXPECT_LE(in_window, c.max_polls);
    for (size_t i = 1; i < polls.size(); ++i) {
      EXPECT_GE(polls[i].at - polls[i - 1].at, std::chrono::milliseconds(90)) << "poll " << i;
    }
  }
}

// A signal of the wake event (the acquisition start gives one) cuts the
// period short.
TEST_F(StatusThread, WakeSignalBringsTheNextPollAtOnce) {
  Family(6, true, false);
  ASSERT_EQ(KV_OK, Start());
  ASSERT_TRUE(WaitUntil([] { return PollCount() == 1; }, 1000));
  const Clock::time_point woken = Clock::now();
  com_WakeStatusThread(camera_);
  ASSERT_TRUE(WaitUntil([] { return PollCount() >= 2; }, 1000));
  EXPECT_LT(Polls()[1].at - woken, std::chrono::milliseconds(300));
  EXPECT_EQ(KV_OK, Stop());
}

// The polls run on the thread's own handle to the same camera, PollStatus
// before PollCooler in every round.
TEST_F(StatusThread, PollsUseTheThreadsOwnHandleStatusBeforeCooler) {
  Family(5, true, true);
  ASSERT_EQ(KV_OK, Start());
  ASSERT_TRUE(WaitUntil([] { return PollCount() >= 6; }, 1500));
  EXPECT_EQ(KV_OK, Stop());
  const std::vector<Poll> polls = Polls();
  ASSERT_GE(polls.size(), 6u);
  std::string order;
  for (const Poll& p : polls) order += p.slot;
  for (size_t i = 0; i + 1 < order.size(); i += 2) {
    EXPECT_EQ("SC", order.substr(i, 2)) << order;
  }
  for (const Poll& p : polls) {
    EXPECT_NE(handle_, p.handle) << "polled on the caller's handle";
    EXPECT_EQ(polls[0].handle, p.handle);
    EXPECT_EQ(camera_, p.camera);
  }
}

// The seam's end-of-poll call follows each round, after both slots, on the
// polled camera.
void AfterPoll(_CAMERA* camera) { RecordPoll('E', nullptr, camera); }

TEST_F(StatusThread, TheSeamHearsTheEndOfEachPollAfterBothSlots) {
  ComStatusThreadTestSeam hooks{};
  hooks.after_poll = AfterPoll;
  SeamScope seam(hooks);
  Family(5, true, true);
  ASSERT_EQ(KV_OK, Start());
  ASSERT_TRUE(WaitUntil([] { return PollCount() >= 9; }, 1500));
  EXPECT_EQ(KV_OK, Stop());
  const std::vector<Poll> polls = Polls();
  std::string order;
  for (const Poll& p : polls) order += p.slot;
  ASSERT_GE(order.size(), 9u);
  for (size_t i = 0; i + 2 < order.size(); i += 3) {
    EXPECT_EQ("SCE", order.substr(i, 3)) << order;
  }
  for (const Poll& p : polls) EXPECT_EQ(camera_, p.camera);
}

// ---- the camera leaves the bus ----

// A family with neither poll slot still runs the loop: the unplugged camera
// ends it within one period, it closes all it had, and a later stop has
// nothing to do.
TEST_F(StatusThread, UnpluggedCameraEndsTheThreadWithinOnePeriod) {
  SeamScope seam;
  Family(5, false, false);
  ASSERT_EQ(KV_OK, Start());
  ASSERT_NE(nullptr, ThreadField(camera_));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Clock::time_point unplugged = Clock::now();
  Unplug();
  ASSERT_TRUE(WaitUntil([] { return g_seam.ends.load() == 1; }, 2000));
  const Clock::time_point ended{Clock::duration(g_seam.end_at.load())};
  EXPECT_LT(ended - unplugged, std::chrono::milliseconds(100 + 120));
  EXPECT_EQ(0u, g_seam.end_code.load());
  ExpectNothingLeft("after the unplug");

  const Clock::time_point stop = Clock::now();
  EXPECT_EQ(KV_OK, Stop());
  EXPECT_LT(MsSince(stop), 50) << "the stop waited for a thread";
  EXPECT_EQ(1, g_seam.ends.load());
}

// Wake signals from another thread (the acquisition start gives them) go on
// while the thread closes its event on the unplugged camera: none of them
// meets a closed event (a sanitizer report), and the thread still ends.
TEST_F(StatusThread, WakeSignalsDuringTheUnplugNeverMeetAClosedEvent) {
  SeamScope seam;
  Family(5, true, false);
  ASSERT_EQ(KV_OK, Start());
  std::atomic<bool> done{false};
  std::atomic<int> wakes{0};
  std::thread waker([&] {
    while (!done.load()) {
      com_WakeStatusThread(camera_);
      wakes += 1;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return wakes.load() > 100; }, 1000));
  Unplug();
  const bool ended = WaitUntil([] { return g_seam.ends.load() == 1; }, 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done = true;
  waker.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(0u, g_seam.end_code.load());
  ExpectNothingLeft("after the unplug");
}

// ---- exits during the start-up ----

// However the thread ends before it runs, the start answers its exit code
// and nothing of it stays: no handle to the camera, no context use, no
// thread or event.
TEST_F(StatusThread, ThreadEndingDuringStartUpLeavesNothing) {
  enum class Cause { kNoContext, kNeverRecorded, kUnpluggedBeforeStart };
  struct Case {
    const char* what;
    Cause cause;
  };
  Family(5, true, false);
  for (const Case& c : {Case{"context not available", Cause::kNoContext},
                        Case{"thread handle never recorded", Cause::kNeverRecorded},
                        Case{"camera gone before the start", Cause::kUnpluggedBeforeStart}}) {
    SCOPED_TRACE(c.what);
    ComStatusThreadTestSeam hooks{};
    int32_t expected = 0;
    switch (c.cause) {
      case Cause::kNoContext:
        hooks.acquire_context = NoContext;
        expected = KV_ERRORCAMCONTEXT;
        break;
      case Cause::kNeverRecorded:
        hooks.after_create = HoldStartUntilTheThreadEnds;
        expected = KV_RESOURCE_OR_FUNCTION_LOCKED;
        break;
      case Cause::kUnpluggedBeforeStart: {
        Unplug();
        // The thread's open by id answers what any open of the camera does now.
        ZTDEVICEHANDLE* probe = nullptr;
        expected = ztOpenDeviceById("", LegacyCameraHarness::kKitSerial, &probe);
        ASSERT_NE(KV_OK, expected);
        break;
      }
    }
    SeamScope seam(hooks);
    int32_t result = -1;
    const Clock::time_point start = Clock::now();
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = Start(); });
    EXPECT_EQ(expected, result);
    EXPECT_EQ(1, g_seam.ends.load());
    EXPECT_EQ(static_cast<uint32_t>(expected), g_seam.end_code.load());
    ExpectNothingLeft(c.what);
    const bool logged =
        log.find("CameraStatusThread  - error on start waiting for hCameraStatusThread\n") !=
        std::string::npos;
    EXPECT_EQ(c.cause == Cause::kNeverRecorded, logged) << log;
    if (c.cause == Cause::kNeverRecorded) {
      EXPECT_GE(MsSince(start), 999) << "the thread gave up before 999 waits of 1 ms";
    }
    EXPECT_EQ(KV_OK, Stop());
  }
}

// ---- the stop meets the unplugged camera ----

// Whichever of the two takes the thread field first owns the thread handle
// and the wake event; the other touches neither. Each is closed once (a
// second close or a use after the close is a sanitizer report, a missing one
// a leak) and the stop answers 0 either way.
TEST(StatusThreadRace, StopRacingTheUnpluggedCameraClosesEverythingOnce) {
  struct Case {
    const char* what;
    bool stop_first;
  };
  for (const Case& c : {Case{"the stop takes the thread", true},
                        Case{"the thread takes itself", false}}) {
    SCOPED_TRACE(c.what);
    ClearPolls();
    KitCamera kit;
    ASSERT_TRUE(kit.open());
    kit.Family(5, true, false);
    ComStatusThreadTestSeam hooks{};
    if (c.stop_first) {
      hooks.device_gone = GoneWaitsForTheStop;
    } else {
      hooks.device_gone = GoneWaitsForTheStopToBegin;
      hooks.before_stop = StopWaitsForTheThread;
    }
    SeamScope seam(hooks);
    ASSERT_EQ(KV_OK, kit.Start());
    const HANDLE thread = ThreadField(kit.camera());
    ASSERT_NE(nullptr, thread);
    kit.Unplug();
    if (c.stop_first) {
      ASSERT_TRUE(WaitUntil([] { return g_seam.gone_entered.load(); }, 2000));
      EXPECT_EQ(thread, ThreadField(kit.camera())) << "the thread took the field first";
    }
    EXPECT_EQ(KV_OK, kit.Stop());
    if (c.stop_first) {
      EXPECT_EQ(1, g_seam.ends.load()) << "the stop did not wait for the thread";
    } else {
      EXPECT_TRUE(g_seam.stop_entered.load());
      ASSERT_TRUE(WaitUntil([] { return g_seam.ends.load() == 1; }, 2000));
    }
    EXPECT_EQ(0u, g_seam.end_code.load());
    kit.ExpectNothingLeft(c.what);
  }
}

// ---- through hardware initialisation and the close ----

TEST(StatusThreadProduct, InitialisationStartsItAndTheLastCloseStopsIt) {
  SeamScope seam;
  ClearPolls();
  LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb3, kZf1);
  harness.SetModelRows({{{kZf1, 0, 0}, "ZF01.TM", 102, zf_InitFtbl, 1, kZtModelChoiceNone}});
  harness.AddFile("ZF01.TM", "-Name=kit\r\n");
  harness.family().PollStatus = StatusPoll;
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  EXPECT_EQ(KV_OK, ztInitializeHardware(handle));
  EXPECT_TRUE(com_HasStatusThread(camera));
  EXPECT_EQ(1u, RunFlag(camera));
  EXPECT_EQ(2, ztGetProcessHandleCount(handle));
  EXPECT_EQ(2, UsbUsageCount());
  EXPECT_TRUE(WaitUntil([] { return PollCount() >= 2; }, 1000));

  EXPECT_EQ(KV_OK, ztUninitialize(handle));
  EXPECT_EQ(1, g_seam.ends.load()) << "the close did not wait for the thread";
  EXPECT_EQ(0u, g_seam.end_code.load());
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_EQ(0, harness.usb_bus()->counts().live_handles);
  const size_t polls = PollCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(polls, PollCount());
}

}  // namespace
}  // namespace com_status_thread_test
