// The GenTL-style client calls: handle checks, the locks each call holds
// while it works, event registration and the sliced event wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Common.h"
#include "platform/kv_log.h"

namespace {

// What the fake device-access slots saw and answer.
struct FakeDevice {
  // The context whose two mutexes Probe tries. SetUp must fill it in before any probing slot runs.
  CAL_Context* cal = nullptr;
  // Ordered log of slot calls, compared as a whole by the tests. RegisterEvent, WaitForEvent and
  // CheckTimeout keep their own counters or lists instead, so they never show up here.
  std::vector<std::string> calls;
  // Both flags are overwritten by each probing slot, so they describe the latest such call and
  // must be checked before the next one.
  bool transaction_held = false;  // seen from another thread during the call
  bool buffering_held = false;
  std::deque<int32_t> wait_answers;  // WaitForEvent, then default_wait_answer forever
  int32_t default_wait_answer = GC_ERR_TIMEOUT;
  std::vector<uint32_t> wait_steps;
  uint32_t wait_sleep_ms = 0;       // each WaitForEvent lasts this long
  // Copied out as four raw bytes by EventGetInfo, so its size has to stay at 32 bits.
  int32_t killed = 0;
  int32_t register_answer = 0;
  int32_t get_data_answer = 0;
  int check_timeouts = 0;
  int scm_polls = 0;
  int registrations = 0;
  int open_registrations = 0;  // registered and not yet unregistered
  bool null_event = false;     // RegisterEvent answers success with no handle
};

// The slots are plain functions that receive no pointer to the fixture, so they find their state
// through this global. It is valid only between SetUp and TearDown.
FakeDevice* g_dev = nullptr;

// Tries both mutexes without waiting. This has to run on a thread of its own: a mutex can be taken
// again by the thread that already owns it, so a probe on the calling thread would report a held
// lock as free.
void* Probe(void*) {
  // A wait of 0 on a mutex held by another thread times out.
  g_dev->transaction_held = WaitForSingleObject(g_dev->cal->mutex_cal_transaction, 0) != 0;
  // A successful wait has taken the mutex, so it is given back at once to leave the lock state as
  // it was found.
  if (!g_dev->transaction_held) ReleaseMutex(g_dev->cal->mutex_cal_transaction);
  g_dev->buffering_held = WaitForSingleObject(g_dev->cal->mutex_cal_buffering, 0) != 0;
  if (!g_dev->buffering_held) ReleaseMutex(g_dev->cal->mutex_cal_buffering);
  return nullptr;
}

// Waits for the probe to finish before returning, so the flags are written while the slot, and the
// client call around it, are still in progress.
void ProbeLocks() {
  HANDLE thread = CreateThread(nullptr, 0, Probe, nullptr, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// Hands out a recognisable fake handle, which lets the test see that the client passes the slot's
// handle back to its caller.
GC_ERROR Announce(DAL_Context*, void*, size_t, void*, BUFFER_HANDLE* out) {
  g_dev->calls.push_back("AnnounceBuffer");
  ProbeLocks();
  *out = reinterpret_cast<BUFFER_HANDLE>(0x1234);
  return GC_ERR_SUCCESS;
}
GC_ERROR AnnounceState(DAL_Context*, uint32_t state) {
  g_dev->calls.push_back("SetAnnounceState " + std::to_string(state));
  return GC_ERR_SUCCESS;
}
GC_ERROR Queue(DAL_Context*, BUFFER_HANDLE) {
  g_dev->calls.push_back("QueueBuffer");
  ProbeLocks();
  return GC_ERR_SUCCESS;
}
GC_ERROR BufferInfo(DAL_Context*, BUFFER_HANDLE, uint32_t, int32_t*, void*, size_t*) {
  g_dev->calls.push_back("GetBufferInfo");
  ProbeLocks();
  return GC_ERR_SUCCESS;
}
// Fails on purpose: the test then sees that the slot's error code reaches the caller.
GC_ERROR StartAcquisition(DAL_Context*, uint32_t, uint64_t count) {
  g_dev->calls.push_back("Start " + std::to_string(count));
  ProbeLocks();
  return GC_ERR_IO;
}
// Writes a handle even when it is set to fail, so a test can tell whether the client lets that
// handle through on an error.
GC_ERROR RegisterEvent(DAL_Context*, uint32_t, EVENT_HANDLE* event) {
  ++g_dev->registrations;
  *event = g_dev->null_event ? nullptr : reinterpret_cast<EVENT_HANDLE>(0x77);
  // Only a successful answer counts as open, to be balanced by UnRegisterEvent. A count of zero
  // afterwards means nothing was left behind on the device side.
  if (g_dev->register_answer == GC_ERR_SUCCESS) ++g_dev->open_registrations;
  return g_dev->register_answer;
}
GC_ERROR UnRegisterEvent(DAL_Context*, uint32_t id) {
  g_dev->calls.push_back("UnRegisterEvent " + std::to_string(id));
  --g_dev->open_registrations;
  return GC_ERR_SUCCESS;
}
GC_ERROR EventGetInfo(DAL_Context*, EVENT_HANDLE, int32_t cmd, int32_t*, void* buffer,
                      size_t*) {
  // Only the killed query is answered. Other commands report success and leave the buffer
  // untouched.
  if (cmd == FGENTL_EVENT_INFO_KILLED) std::memcpy(buffer, &g_dev->killed, 4);
  return GC_ERR_SUCCESS;
}
GC_ERROR WaitForEvent(DAL_Context*, uint32_t timeout_ms) {
  // Recorded before the sleep and before an answer is chosen, so every wait leaves its requested
  // step here, whatever its outcome.
  g_dev->wait_steps.push_back(timeout_ms);
  if (g_dev->wait_sleep_ms) Sleep(g_dev->wait_sleep_ms);
  if (g_dev->wait_answers.empty()) return g_dev->default_wait_answer;
  const int32_t answer = g_dev->wait_answers.front();
  g_dev->wait_answers.pop_front();
  return answer;
}
GC_ERROR CheckTimeout(DAL_Context*) {
  ++g_dev->check_timeouts;
  return GC_ERR_SUCCESS;
}
// The suffix tells whether the client passed the device's own handle, 0x77, rather than its event
// context. An immediate fetch with the right handle is logged as "EventGetData 0 event".
GC_ERROR EventGetData(DAL_Context*, EVENT_HANDLE event, void*, size_t*, uint32_t timeout_ms) {
  g_dev->calls.push_back("EventGetData " + std::to_string(timeout_ms) +
                         (event == reinterpret_cast<EVENT_HANDLE>(0x77) ? " event" : " ?"));
  return g_dev->get_data_answer;
}
int32_t ScmPoll(SCM_Context*, uint32_t) {
  ++g_dev->scm_polls;
  return GC_ERR_SUCCESS;
}

class GenTLClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trace level is global to the process, so it is saved here and put back in TearDown for
    // the tests that follow.
    saved_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    g_dev = &dev_;
    dev_.cal = cal_.get();
    CAL_InitContext(cal_.get());
    cal_->mutex_cal_transaction = CreateMutex(nullptr, 0, nullptr);
    cal_->mutex_cal_buffering = CreateMutex(nullptr, 0, nullptr);
    // SetAnnounceState and the SCM poll are not installed here. The tests that need them add them,
    // so the other tests run without these optional slots.
    DAL_Handlers& h = cal_->DAL_ctx.handlers;
    h.AnnounceBuffer = Announce;
    h.QueueBuffer = Queue;
    h.GetBufferInfo = BufferInfo;
    h.DataStreamStartAcquisition = StartAcquisition;
    h.RegisterEvent = RegisterEvent;
    h.UnRegisterEvent = UnRegisterEvent;
    h.EventGetInfo = EventGetInfo;
    h.WaitForEvent = WaitForEvent;
    h.CheckTimeout = CheckTimeout;
    h.EventGetData = EventGetData;
    handle_->magic = FGENTL_CONTEXT_MAGIC;
    handle_->cal_ctx = cal_.get();
  }
  void TearDown() override {
    // Shut down while g_dev is still set, so that a slot called during the shutdown would still
    // find its state.
    CAL_Shutdown(cal_.get());
    g_dev = nullptr;
    TraceLevel = saved_;
  }

  // Registers for new buffers and returns the handle as the event context it really is, so tests
  // can look at its owner, magic and registered fields.
  gentl_event_context_t* Register() {
    EVENT_HANDLE event = nullptr;
    EXPECT_EQ(FGTL_RegisterEvent(handle_.get(), EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    return static_cast<gentl_event_context_t*>(event);
  }

  std::unique_ptr<CAL_Context> cal_ = std::make_unique<CAL_Context>();
  std::unique_ptr<fgentl_context_t> handle_ = std::make_unique<fgentl_context_t>();
  FakeDevice dev_;
  uint8_t saved_ = 0;
};

// Null handles and handles with a wrong magic get different codes: the first is an invalid
// parameter, the second an invalid handle.
TEST_F(GenTLClient, HandleChecks) {
  uint32_t value = 0;
  size_t size = 4;
  EXPECT_EQ(FGTL_WritePort(nullptr, 0x200210, &value, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FGTL_QueueBuffer(nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
  handle_->magic = 1;
  EXPECT_EQ(FGTL_WritePort(handle_.get(), 0x200210, &value, &size), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(FGTL_ReadPort(handle_.get(), 0x200210, &value, &size), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(FGTL_QueueBuffer(handle_.get(), nullptr), GC_ERR_INVALID_HANDLE);
  EVENT_HANDLE event = nullptr;
  EXPECT_EQ(FGTL_RegisterEvent(handle_.get(), 1, &event), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(FGTL_UnregisterEvent(handle_.get(), 1), GC_ERR_INVALID_HANDLE);
  // The refusals must come before any device work, so neither the log nor the registration count
  // may have moved.
  EXPECT_TRUE(dev_.calls.empty());
  EXPECT_EQ(dev_.registrations, 0);
  // The port reaches the bridge once the handle is valid.
  handle_->magic = FGENTL_CONTEXT_MAGIC;
  // SensorWidth has no write register, so an invalid address, instead of an invalid handle, shows
  // that the call got past the handle check.
  EXPECT_EQ(FGTL_WritePort(handle_.get(), 0x200170, &value, &size), GC_ERR_INVALID_ADDRESS);
}

// The expected locking: announcing holds both locks, queueing only the buffering lock, buffer info
// neither, and starting acquisition only the transaction lock. The probing slots take the reading
// in the middle of each call.
TEST_F(GenTLClient, EachCallHoldsItsLocksWhileItWorks) {
  BUFFER_HANDLE buffer = nullptr;
  EXPECT_EQ(FGTL_AnnounceBuffer(handle_.get(), nullptr, 16, nullptr, &buffer), GC_ERR_SUCCESS);
  EXPECT_EQ(buffer, reinterpret_cast<BUFFER_HANDLE>(0x1234));
  EXPECT_TRUE(dev_.transaction_held);
  EXPECT_TRUE(dev_.buffering_held);

  EXPECT_EQ(FGTL_QueueBuffer(handle_.get(), buffer), GC_ERR_SUCCESS);
  EXPECT_FALSE(dev_.transaction_held);
  EXPECT_TRUE(dev_.buffering_held);

  EXPECT_EQ(FGTL_GetBufferInfo(handle_.get(), buffer, 0, nullptr, nullptr, nullptr),
            GC_ERR_SUCCESS);
  EXPECT_FALSE(dev_.transaction_held);
  EXPECT_FALSE(dev_.buffering_held);

  EXPECT_EQ(FGTL_DSStartAcquisition(handle_.get(), 0, 5), GC_ERR_IO);
  EXPECT_TRUE(dev_.transaction_held);
  EXPECT_FALSE(dev_.buffering_held);

  // Everything was released again.
  EXPECT_EQ(WaitForSingleObject(cal_->mutex_cal_transaction, 0), 0u);
  ReleaseMutex(cal_->mutex_cal_transaction);
  EXPECT_EQ(WaitForSingleObject(cal_->mutex_cal_buffering, 0), 0u);
  ReleaseMutex(cal_->mutex_cal_buffering);
}

// Takes and releases the lock on the same thread, as mutex ownership requires, and keeps it for
// 300 ms in between.
void* HoldTransaction(void* argument) {
  auto* cal = static_cast<CAL_Context*>(argument);
  CAL_LockTransaction(cal, "holder");
  Sleep(300);
  CAL_UnLockTransaction(cal, "holder");
  return nullptr;
}

TEST_F(GenTLClient, QueueBufferDoesNotWaitBehindATransaction) {
  HANDLE holder = CreateThread(nullptr, 0, HoldTransaction, cal_.get(), 0, nullptr);
  // Gives the holder time to take the lock. About 250 ms of its hold then remain for the queue
  // call to run in.
  Sleep(50);
  EXPECT_EQ(FGTL_QueueBuffer(handle_.get(), nullptr), GC_ERR_SUCCESS);
  EXPECT_TRUE(dev_.transaction_held);  // still held by the other thread
  // Joined before the test ends, since the holder still uses the context that TearDown shuts down.
  WaitForSingleObject(holder, INFINITE);
  CloseHandle(holder);
}

// Runs the same call without and with the optional slot. Without it only the announcement is
// logged; with it, state 0 is set before and state 1 after.
TEST_F(GenTLClient, AnnounceSetsTheAnnounceStateAroundItWhenTheBackEndHasIt) {
  BUFFER_HANDLE buffer = nullptr;
  FGTL_AnnounceBuffer(handle_.get(), nullptr, 16, nullptr, &buffer);
  EXPECT_EQ(dev_.calls, std::vector<std::string>{"AnnounceBuffer"});
  dev_.calls.clear();
  cal_->DAL_ctx.handlers.SetAnnounceState = AnnounceState;
  FGTL_AnnounceBuffer(handle_.get(), nullptr, 16, nullptr, &buffer);
  EXPECT_EQ(dev_.calls, (std::vector<std::string>{"SetAnnounceState 0", "AnnounceBuffer",
                                                  "SetAnnounceState 1"}));
}

TEST_F(GenTLClient, EightRegistrationsAtMostAndUnregistering) {
  std::vector<gentl_event_context_t*> events;
  for (int i = 0; i < 8; ++i) events.push_back(Register());
  EVENT_HANDLE ninth = nullptr;
  // Snapshot taken after eight successful registrations. The ninth must leave it unchanged.
  const int registered = dev_.registrations;
  EXPECT_EQ(FGTL_RegisterEvent(handle_.get(), EVENT_NEW_BUFFER, &ninth), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(ninth, nullptr);
  // Refused before the device registers: nothing is left registered there
  // without an entry to unregister it.
  EXPECT_EQ(dev_.registrations, registered);
  for (gentl_event_context_t* e : events) {
    EXPECT_EQ(e->owner, handle_.get());
    EXPECT_EQ(e->magic, GENTL_EVENT_CONTEXT_MAGIC);
  }

  EXPECT_EQ(FGTL_UnregisterEvent(handle_.get(), 42), GC_ERR_INVALID_HANDLE);
  EXPECT_TRUE(dev_.calls.empty());  // no device slot for an unknown id
  // Unregistering goes by event id, and all eight entries share this one; the first entry is the
  // one checked below.
  EXPECT_EQ(FGTL_UnregisterEvent(handle_.get(), EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  // The context can still be read after unregistering because the entries live inside the client
  // handle. Only its registered mark is cleared.
  EXPECT_EQ(events[0]->registered, 0);
  EXPECT_EQ(FGTL_EventFlush(events[0]), GC_ERR_INVALID_HANDLE);  // not registered any more
  EXPECT_EQ(FGTL_EventGetData(events[0], nullptr, nullptr, 0), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(FGTL_EventGetData(nullptr, nullptr, nullptr, 0), GC_ERR_INVALID_PARAMETER);
}

// The slot writes 0x77 and then reports an error. The caller's handle must stay null all the same,
// and the first entry must stay unused.
TEST_F(GenTLClient, AFailedDeviceRegistrationLeavesNoEntry) {
  dev_.register_answer = GC_ERR_ERROR;
  EVENT_HANDLE event = nullptr;
  EXPECT_EQ(FGTL_RegisterEvent(handle_.get(), EVENT_NEW_BUFFER, &event), GC_ERR_ERROR);
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(handle_->events[0].registered, 0);
}

// A back end that answers success without a handle has registered all the
// same: the registration is taken back there, since no entry could ever
// unregister it, and a later registration starts from nothing.
TEST_F(GenTLClient, ADeviceRegistrationWithoutAHandleIsTakenBack) {
  dev_.null_event = true;
  EVENT_HANDLE event = nullptr;
  EXPECT_EQ(FGTL_RegisterEvent(handle_.get(), EVENT_NEW_BUFFER, &event), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(handle_->events[0].registered, 0);
  // The registration is undone by id, as there is no handle to name it by. The open count goes
  // from 1 back to 0.
  EXPECT_EQ(dev_.calls, std::vector<std::string>({"UnRegisterEvent 1"}));
  EXPECT_EQ(dev_.open_registrations, 0);

  dev_.null_event = false;
  gentl_event_context_t* registered = Register();
  ASSERT_NE(registered, nullptr);
  // The failed attempt must not use up an entry, so the next registration gets the first one
  // again.
  EXPECT_EQ(registered, &handle_->events[0]);
  EXPECT_EQ(dev_.open_registrations, 1);
}

// An event is only as good as what it hangs from: its own magic stays intact here, while first the
// CAL context and then the owning handle are spoiled.
TEST_F(GenTLClient, EventCheckRefusesABrokenOwner) {
  gentl_event_context_t* event = Register();
  cal_->api_magic = 0;
  EXPECT_EQ(FGTL_EventGetInfo(event, 0, nullptr, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
  // Restored first, so that the second refusal can only come from the handle's magic.
  cal_->api_magic = CAL_API_MAGIC;
  handle_->magic = 0;
  EXPECT_EQ(FGTL_EventKill(event), GC_ERR_INVALID_HANDLE);
}

// ---- the sliced wait ----

struct WaitCase {
  const char* what;
  uint64_t timeout;
  // Played back one per wait, in order. An empty list makes every wait answer "not initialized"
  // instead.
  std::vector<int32_t> answers;
  int32_t expected;
  // Whether the client went on to fetch the event data, which it should do only after a successful
  // wait.
  bool data_taken;
  int check_timeouts;
};

// Shows how wait answers steer the loop. No data, timeout and not initialized lead to another wait
// while time is left, success fetches the data, and another error such as GC_ERR_IO ends the call
// at once.
TEST_F(GenTLClient, EventGetDataSlicesItsWait) {
  const WaitCase cases[] = {
      {"no time at all", 0, {GC_ERR_TIMEOUT}, GC_ERR_TIMEOUT, false, 1},
      {"data at once", 1000, {GC_ERR_SUCCESS}, 55, true, 0},
      {"no data, then data", 1000, {GC_ERR_NO_DATA, GC_ERR_TIMEOUT, GC_ERR_SUCCESS}, 55, true, 0},
      {"not ready until the end", 30, {}, GC_ERR_TIMEOUT, false, 0},
      {"other failure", 1000, {GC_ERR_IO}, GC_ERR_IO, false, 0},
  };
  gentl_event_context_t* event = Register();
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.what);
    dev_.calls.clear();
    dev_.wait_steps.clear();
    dev_.check_timeouts = 0;
    dev_.wait_answers.assign(c.answers.begin(), c.answers.end());
    // An empty script stands for a back end that is never ready.
    dev_.default_wait_answer = c.answers.empty() ? GC_ERR_NOT_INITIALIZED : GC_ERR_TIMEOUT;
    // A value that no wait answers with, so getting 55 back proves that the result came from the
    // data fetch.
    dev_.get_data_answer = 55;
    EXPECT_EQ(FGTL_EventGetData(event, nullptr, nullptr, c.timeout), c.expected);
    const std::vector<std::string> taken = {"EventGetData 0 event"};
    EXPECT_EQ(dev_.calls, c.data_taken ? taken : std::vector<std::string>{});
    // Using up the time is not enough to trigger the timeout check: the never-ready case also
    // returns a timeout but expects no check, while the case whose wait itself timed out expects
    // one.
    EXPECT_EQ(dev_.check_timeouts, c.check_timeouts);
    ASSERT_FALSE(dev_.wait_steps.empty());
    // The first step is the smaller of the timeout and 100 ms: 0 stays 0, 30 stays 30, and 1000
    // becomes 100.
    EXPECT_EQ(dev_.wait_steps[0], std::min<uint64_t>(c.timeout, 100));
  }
}

TEST_F(GenTLClient, EventGetDataWaitsInStepsUntilTheTimeIsUsedUp) {
  gentl_event_context_t* event = Register();
  dev_.wait_sleep_ms = 100;  // every wait lasts its step, then times out
  // The unsigned difference taken below stays correct even if the tick counter wraps during the
  // wait.
  const DWORD start = GetTickCount();
  EXPECT_EQ(FGTL_EventGetData(event, nullptr, nullptr, 250), GC_ERR_TIMEOUT);
  EXPECT_GE(GetTickCount() - start, 250u);
  // Three waits of 100 ms would cover 250 ms, but sleeps can overrun, so only two are required.
  EXPECT_GE(dev_.wait_steps.size(), 2u);
  // The last step is not trimmed to the time left: after 200 ms the next wait still asks for 100,
  // not 50.
  for (uint32_t step : dev_.wait_steps) EXPECT_EQ(step, 100u);
  EXPECT_EQ(dev_.check_timeouts, 1);
}

// With the killed flag set, the 5000 ms timeout is never used. The client fetches with a timeout
// of 0 and passes on the slot's abort code.
TEST_F(GenTLClient, AKilledEventIsTakenWithoutWaiting) {
  gentl_event_context_t* event = Register();
  dev_.killed = 1;
  dev_.get_data_answer = GC_ERR_ABORT;
  EXPECT_EQ(FGTL_EventGetData(event, nullptr, nullptr, 5000), GC_ERR_ABORT);
  EXPECT_TRUE(dev_.wait_steps.empty());
  EXPECT_EQ(dev_.calls, std::vector<std::string>{"EventGetData 0 event"});
}

TEST_F(GenTLClient, CorrectionNotificationRunsOnceTheSecondHasPassed) {
  gentl_event_context_t* event = Register();
  cal_->SCM_ctx.handlers.NotificationPoll = ScmPoll;
  // One success per call, so each of the three calls returns after its first wait and the clock
  // plays no part.
  dev_.wait_answers = {GC_ERR_SUCCESS, GC_ERR_SUCCESS, GC_ERR_SUCCESS};
  FGTL_EventGetData(event, nullptr, nullptr, 100);  // arms the timer
  EXPECT_EQ(dev_.scm_polls, 0);
  EXPECT_TRUE(TimeoutTimer_IsArmed(&handle_->scm_notify_timer));
  // Moves the timer's start two periods into the past instead of sleeping, which makes the next
  // call see it as expired.
  handle_->scm_notify_timer.start -= 2 * FGENTL_SCM_NOTIFY_PERIOD_MS;  // a second went by
  FGTL_EventGetData(event, nullptr, nullptr, 100);
  EXPECT_EQ(dev_.scm_polls, 1);
  // The poll has restarted the period, so a call straight after it must leave the count at 1.
  FGTL_EventGetData(event, nullptr, nullptr, 100);  // re-armed: not yet again
  EXPECT_EQ(dev_.scm_polls, 1);
}

}  // namespace
