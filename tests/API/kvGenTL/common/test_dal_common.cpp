/*
 * Tests the common layer for buffer events and queues that sits between its callers and a back
 * end. Buffers are announced, put in an input or output queue, posted as events, taken through the
 * event handle and at last revoked; the tests follow them through the lists of the device record
 * dev_. Calls go through the context ctx_, whose Low_ handlers are optional hooks into the back
 * end. Fake hooks return a result set by the test, which shows what the layer undoes or keeps when
 * a back end step fails. The shared hook state and the trace level are reset around each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/API/kvGenTL/common/dal_common_fixture.h"
#include "platform/kv_log.h"

namespace {

// ---- hooks of a fake back end, answering what the test sets ----

GC_ERROR g_hook_result = GC_ERR_SUCCESS;
// The hooks are plain functions with no argument for test data, so they report through these
// globals; SetUp resets them so that counts start at zero in each test.
int g_hook_calls = 0;
DAL_COMMON_Buffer* g_hook_buffer = nullptr;

// Stands in for hooks that take only the context: the discard step of a flush and the time-out
// check.
GC_ERROR HookNoArgs(DAL_Context*) {
  ++g_hook_calls;
  return g_hook_result;
}
// Serves registration and unregistration alike, so one counter covers both.
GC_ERROR HookId(DAL_Context*, uint32_t) {
  ++g_hook_calls;
  return g_hook_result;
}
// Used for the revoke hook; keeps the buffer pointer so that a test can check which buffer was
// passed.
GC_ERROR HookBuffer(DAL_Context*, DAL_COMMON_Buffer* b) {
  ++g_hook_calls;
  g_hook_buffer = b;
  return g_hook_result;
}
// Used for the post hook. The kind is not recorded, only the buffer.
GC_ERROR HookKindBuffer(DAL_Context*, uint32_t, DAL_COMMON_Buffer* b) {
  ++g_hook_calls;
  g_hook_buffer = b;
  return g_hook_result;
}

// Adds the hook globals and the trace level to the base fixture's state. The base is set up first
// and torn down last, so its device and context exist during the whole of this class's own steps.
class DalCommonTest : public DalCommonFixture {
 protected:
  void SetUp() override {
    DalCommonFixture::SetUp();
    g_hook_result = GC_ERR_SUCCESS;
    g_hook_calls = 0;
    g_hook_buffer = nullptr;
    saved_level_ = TraceLevel;
  }
  void TearDown() override {
    TraceLevel = saved_level_;
    DalCommonFixture::TearDown();
  }

  // Runs f with fatal messages shown and returns what was logged.
  template <typename F>
  std::string Logged(F f) {
    // Raised only while f runs, so that refusals provoked elsewhere are not logged at this level.
    TraceLevel = KV_DL_FATAL;
    ::testing::internal::CaptureStderr();
    f();
    std::string log = ::testing::internal::GetCapturedStderr();
    TraceLevel = saved_level_;
    return log;
  }

  uint8_t saved_level_ = 0;
};

// ---- filling ----

TEST_F(DalCommonTest, FillStoresTheElevenCommonHandlers) {
  // Zeroed memory makes each handler start as null, so a slot that is not null afterwards was set
  // by the fill call.
  DAL_Context* c = static_cast<DAL_Context*>(calloc(1, sizeof(DAL_Context)));
  DAL_COMMON_Fill_Handlers(c);
  // The table is 72 pointers in slot order.
  void* raw[DAL_HANDLER_COUNT];
  // Proves that the table is exactly DAL_HANDLER_COUNT pointers without padding, which the copy
  // into raw relies on.
  static_assert(sizeof(raw) == sizeof(c->handlers));
  std::memcpy(raw, &c->handlers, sizeof(raw));
  // Slot numbers are part of the table's layout: moving, adding or removing a member before one of
  // these shifts it and fails the loop below.
  const uint32_t expected[] = {14, 16, 17, 23, 25, 26, 27, 28, 29, 30, 31};
  for (uint32_t slot = 0; slot < DAL_HANDLER_COUNT; ++slot) {
    const bool want = std::find(std::begin(expected), std::end(expected),
                                slot) != std::end(expected);
    EXPECT_EQ(raw[slot] != nullptr, want) << "slot " << slot;
  }
  // The loop only shows that the right slots are filled. Comparing by name also catches two
  // handlers that were swapped.
  const DAL_Handlers& h = c->handlers;
  EXPECT_EQ(h.FlushQueue, &DAL_COMMON_FlushQueue);
  EXPECT_EQ(h.RevokeBuffer, &DAL_COMMON_RevokeBuffer);
  EXPECT_EQ(h.GetBufferID, &COMMON_GetBufferID);
  EXPECT_EQ(h.CheckTimeout, &DAL_COMMON_CheckTimeout);
  EXPECT_EQ(h.RegisterEvent, &COMMON_RegisterEvent);
  EXPECT_EQ(h.UnRegisterEvent, &COMMON_UnRegisterEvent);
  EXPECT_EQ(h.EventGetInfo, &COMMON_EventGetInfo);
  EXPECT_EQ(h.EventFlush, &COMMON_EventFlush);
  EXPECT_EQ(h.EventKill, &COMMON_EventKill);
  EXPECT_EQ(h.EventGetData, &COMMON_EventGetData);
  EXPECT_EQ(h.EventGetDataInfo, &COMMON_EventGetDataInfo);
  free(c);
}

// ---- registration ----

TEST_F(DalCommonTest, RegisterHandsOutTheEventRecord) {
  EVENT_HANDLE ev = Register();
  // The handle is the address of the record inside the device, not a separate allocation. That is
  // why other tests can use the address directly.
  EXPECT_EQ(ev, &dev_.kvEventNewBuffer);
  EXPECT_EQ(dev_.kvEventNewBuffer.IsRegistered, 1);
  EXPECT_EQ(dev_.kvEventNewBuffer.type, 1u);
  // The info commands 3 and 4 report these two limits, 16 and 4.
  EXPECT_EQ(dev_.kvEventNewBuffer.size_max, 16u);
  EXPECT_EQ(dev_.kvEventNewBuffer.info_data_size_max, 4u);
}

TEST_F(DalCommonTest, RegisterTwiceIsRefusedAndUnregisterTwiceIsHarmless) {
  Register();
  EVENT_HANDLE ev = nullptr;
  // The refusal concerns the record already in use; the first registration stays valid and is
  // undone below.
  const std::string log = Logged([&] {
    EXPECT_EQ(COMMON_RegisterEvent(ctx_, EVENT_NEW_BUFFER, &ev),
              GC_ERR_RESOURCE_IN_USE);
  });
  EXPECT_NE(log.find("COMMON_RegisterEvent ERROR: comm_dev.kvEventNewBuffer "
                     "IsRegistered == 1\n"),
            std::string::npos);
  EXPECT_EQ(COMMON_UnRegisterEvent(ctx_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  // Unregistering what is not registered succeeds, so cleanup code need not track the state.
  EXPECT_EQ(COMMON_UnRegisterEvent(ctx_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  EXPECT_EQ(dev_.kvEventNewBuffer.IsRegistered, 0);
}

TEST_F(DalCommonTest, UnknownEventIdsAreRefused) {
  EVENT_HANDLE ev = nullptr;
  // The two calls answer an unknown id differently: not implemented when registering, invalid id
  // when unregistering.
  EXPECT_EQ(COMMON_RegisterEvent(ctx_, 2, &ev), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(ev, nullptr);
  EXPECT_EQ(COMMON_UnRegisterEvent(ctx_, 2), GC_ERR_INVALID_ID);
  EXPECT_EQ(COMMON_RegisterEvent(ctx_, EVENT_NEW_BUFFER, nullptr),
            GC_ERR_INVALID_PARAMETER);
}

TEST_F(DalCommonTest, MissingContextOrDeviceRecordIsRefused) {
  EVENT_HANDLE ev = nullptr;
  EXPECT_EQ(COMMON_RegisterEvent(nullptr, 1, &ev), GC_ERR_INVALID_PARAMETER);
  // A context without its device record must be refused by registration and by the flush alike.
  ctx_->device_ctx = nullptr;
  EXPECT_EQ(COMMON_RegisterEvent(ctx_, 1, &ev), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(DAL_COMMON_FlushQueue(ctx_, 1), GC_ERR_INVALID_PARAMETER);
  // Put back before the base fixture's TearDown runs.
  ctx_->device_ctx = &dev_;
}

TEST_F(DalCommonTest, BackEndRegistrationHooksAreCalledAndAFailedRegistrationIsTakenBack) {
  ctx_->handlers.Low_RegisterEvent = HookId;
  ctx_->handlers.Low_UnRegisterEvent = HookId;
  // The hook fails while the layer is registering, so the call has to hand on that error and leave
  // the record free again.
  g_hook_result = GC_ERR_IO;
  EVENT_HANDLE ev = nullptr;
  EXPECT_EQ(COMMON_RegisterEvent(ctx_, EVENT_NEW_BUFFER, &ev), GC_ERR_IO);
  EXPECT_EQ(g_hook_calls, 1);
  // The failed registration is taken back: the retry registers.
  EXPECT_EQ(dev_.kvEventNewBuffer.IsRegistered, 0);
  g_hook_result = GC_ERR_SUCCESS;
  EXPECT_EQ(COMMON_RegisterEvent(ctx_, EVENT_NEW_BUFFER, &ev), GC_ERR_SUCCESS);
  EXPECT_EQ(g_hook_calls, 2);
  EXPECT_EQ(dev_.kvEventNewBuffer.IsRegistered, 1);
  // Unregistration is not symmetric: when the hook fails the error is returned, but the record
  // still ends up unregistered.
  g_hook_result = GC_ERR_IO;
  EXPECT_EQ(COMMON_UnRegisterEvent(ctx_, EVENT_NEW_BUFFER), GC_ERR_IO);
  EXPECT_EQ(g_hook_calls, 3);
  EXPECT_EQ(dev_.kvEventNewBuffer.IsRegistered, 0);
}

TEST_F(DalCommonTest, ReRegistrationStartsWithAnEmptyQueueAndNoSignal) {
  EVENT_HANDLE ev = Register();
  TestBuffer* a = Announce();
  // This buffer is left untaken on purpose. Without clearing, the next registration would deliver
  // an event from the previous one.
  ASSERT_EQ(Post(a), GC_ERR_SUCCESS);
  ASSERT_EQ(COMMON_UnRegisterEvent(ctx_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  EXPECT_EQ(Register(), ev);
  EXPECT_EQ(InfoValue(ev, EVENT_NUM_IN_QUEUE), 0u);
  EXPECT_EQ(InfoValue(ev, EVENT_NUM_FIRED), 0u);
  // A zero wait would succeed at once if either the old buffer or the old signal had survived.
  EXPECT_EQ(Take(ev, 0), GC_ERR_TIMEOUT);
}

// ---- event information ----

struct InfoCase {
  int32_t cmd;
  int32_t type;
  size_t size;
  // The type and size columns matter too, as a caller sizes its variable by them: 4 bytes for
  // INT32, 8 for SIZET and UINT64.
  uint64_t value;  // after two posts and a kill
};

class DalCommonInfoTest : public DalCommonTest,
                          public ::testing::WithParamInterface<InfoCase> {};

TEST_P(DalCommonInfoTest, AnswersValueAndType) {
  const InfoCase& c = GetParam();
  EVENT_HANDLE ev = Register();
  ASSERT_EQ(Post(Announce()), GC_ERR_SUCCESS);
  ASSERT_EQ(Post(Announce()), GC_ERR_SUCCESS);
  // Commands 1 and 2 still answer 2 after this, so a kill counts neither as a queued buffer nor as
  // a fired event. It shows up in command 1001 instead.
  ASSERT_EQ(COMMON_EventKill(ctx_, ev), GC_ERR_SUCCESS);
  // Zeroed because a 4-byte answer fills only part of it, and the whole 64 bits are compared.
  uint64_t value = 0;
  int32_t type = 0;
  size_t size = sizeof(value);
  ASSERT_EQ(COMMON_EventGetInfo(ctx_, ev, c.cmd, &type, &value, &size),
            GC_ERR_SUCCESS);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DalCommonInfoTest,
    ::testing::Values(InfoCase{0, INFO_DATATYPE_INT32, 4, 1},
                      InfoCase{1, INFO_DATATYPE_SIZET, 8, 2},
                      InfoCase{2, INFO_DATATYPE_UINT64, 8, 2},
                      InfoCase{3, INFO_DATATYPE_SIZET, 8, 16},
                      InfoCase{4, INFO_DATATYPE_SIZET, 8, 4},
                      InfoCase{1001, INFO_DATATYPE_INT32, 4, 1}));

TEST_F(DalCommonTest, InfoRefusals) {
  uint64_t value = 0;
  int32_t type = 0;
  size_t size = sizeof(value);
  // Taken straight from the device record, since no registration has handed out a handle yet.
  EVENT_HANDLE ev = &dev_.kvEventNewBuffer;
  // Never registered: the record has no event type yet.
  EXPECT_EQ(COMMON_EventGetInfo(ctx_, ev, 0, &type, &value, &size),
            GC_ERR_INVALID_PARAMETER);
  Register();
  EXPECT_EQ(COMMON_EventGetInfo(ctx_, ev, 0, &type, nullptr, &size),
            GC_ERR_INVALID_BUFFER);
  EXPECT_EQ(COMMON_EventGetInfo(ctx_, ev, 5, &type, &value, &size),
            GC_ERR_INVALID_VALUE);
  // A pointer that is not the device's own event record must be recognised as foreign.
  int other = 0;
  EXPECT_EQ(COMMON_EventGetInfo(ctx_, &other, 0, &type, &value, &size),
            GC_ERR_INVALID_PARAMETER);
  // After unregistering, the answer is "not initialized" instead of "invalid parameter" as before
  // the first registration. The same state also stops flush, kill and take.
  ASSERT_EQ(COMMON_UnRegisterEvent(ctx_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  EXPECT_EQ(COMMON_EventGetInfo(ctx_, ev, 0, &type, &value, &size),
            GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(COMMON_EventFlush(ctx_, ev), GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(COMMON_EventKill(ctx_, ev), GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(Take(ev, 0), GC_ERR_NOT_INITIALIZED);
}

TEST_F(DalCommonTest, DataInfoIsNotImplemented) {
  EVENT_HANDLE ev = Register();
  // The event is registered, so the answer comes from the call itself and not from a missing
  // registration.
  EXPECT_EQ(COMMON_EventGetDataInfo(ctx_, ev, nullptr, 0, 0, nullptr, nullptr,
                                    nullptr),
            GC_ERR_NOT_IMPLEMENTED);
}

// ---- posting and taking ----

struct PostCase {
  uint32_t kind;
  // Treated as a flag: any value other than 0 counts as data, as the row with 5 shows.
  int32_t has_data;
  uint8_t new_data;
  uint8_t incomplete;
};

class DalCommonPostTest : public DalCommonTest,
                          public ::testing::WithParamInterface<PostCase> {};

TEST_P(DalCommonPostTest, KindSetsTheBufferFlags) {
  const PostCase& c = GetParam();
  Register();
  TestBuffer* b = Announce();
  b->common.new_data = 7;  // marks "left alone"
  b->common.incomplete = 7;
  EXPECT_EQ(Post(b, c.kind, c.has_data), GC_ERR_SUCCESS);
  EXPECT_EQ(b->common.new_data, c.new_data);
  EXPECT_EQ(b->common.incomplete, c.incomplete);
}

// Kind 1 sets new_data to 1 and incomplete to 0, even with has_data 0. Kind 2 sets incomplete to 1
// and takes new_data from has_data, so 0 gives 0 and 5 gives 1. Kind 3 changes neither flag, so
// both keep the 7, and the post still succeeds.
INSTANTIATE_TEST_SUITE_P(Kinds, DalCommonPostTest,
                         ::testing::Values(PostCase{1, 0, 1, 0},
                                           PostCase{2, 0, 0, 1},
                                           PostCase{2, 5, 1, 1},
                                           PostCase{3, 1, 7, 7}));

TEST_F(DalCommonTest, PostWithoutRegistrationPostsNothing) {
  TestBuffer* b = Announce();
  // Success here does not mean delivery: with no registered event the buffer is not queued at all.
  EXPECT_EQ(Post(b), GC_ERR_SUCCESS);
  EXPECT_EQ(dev_.output_queue.count, 0);
  // A null buffer, by contrast, is an error even while no event is registered.
  EXPECT_EQ(DAL_COMMON_Device_NewBufferEventComes(ctx_, 1, nullptr, 1),
            GC_ERR_INVALID_PARAMETER);
}

TEST_F(DalCommonTest, EveryPostedBufferIsTakenOnceInPostOrder) {
  EVENT_HANDLE ev = Register();
  TestBuffer* b[3] = {Announce(), Announce(), Announce()};
  for (TestBuffer* x : b) ASSERT_EQ(Post(x), GC_ERR_SUCCESS);
  // Counts posts, not signals: three posts give 3 although the event can only be set or clear.
  EXPECT_EQ(InfoValue(ev, EVENT_NUM_FIRED), 3u);
  // One signal stands for all three posts; each take still finds the next.
  for (TestBuffer* x : b) {
    void* taken = nullptr;
    void* user = nullptr;
    ASSERT_EQ(Take(ev, 0, &taken, &user), GC_ERR_SUCCESS);
    EXPECT_EQ(taken, x);
    // A take returns two things, the buffer handle and the user pointer that belongs to it.
    EXPECT_EQ(user, x->common.user_pointer);
  }
  EXPECT_EQ(Take(ev, 0), GC_ERR_TIMEOUT);
  EXPECT_EQ(InfoValue(ev, EVENT_NUM_IN_QUEUE), 0u);
}

TEST_F(DalCommonTest, EventStaysSetWhileTakenBuffersRemain) {
  EVENT_HANDLE ev = Register();
  Post(Announce());
  Post(Announce());
  // The event does not count, so this take may use up the signal of both posts. It must leave the
  // event set as long as the output queue is not empty.
  ASSERT_EQ(Take(ev, 0), GC_ERR_SUCCESS);
  // One buffer remains, so an unlimited wait must not block.
  HANDLE event = dev_.kvEventNewBuffer.event;
  // A zero wait only polls, so a failure is reported here instead of hanging the test in the
  // unlimited wait below.
  ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  SetEvent(event);  // give back the signal the check consumed
  ASSERT_EQ(Take(ev, INFINITE), GC_ERR_SUCCESS);
  // Nothing remains: the event is clear.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(DalCommonTest, TakeWithoutOutputBufferDropsTheHead) {
  EVENT_HANDLE ev = Register();
  TestBuffer* a = Announce();
  TestBuffer* b = Announce();
  Post(a);
  Post(b);
  // With no output the call still consumes one event: the head, a, is gone and the next take finds
  // b.
  EXPECT_EQ(COMMON_EventGetData(ctx_, ev, nullptr, nullptr, 0), GC_ERR_SUCCESS);
  void* taken = nullptr;
  ASSERT_EQ(Take(ev, 0, &taken), GC_ERR_SUCCESS);
  EXPECT_EQ(taken, b);
}

TEST_F(DalCommonTest, TooSmallOutputLosesNothing) {
  EVENT_HANDLE ev = Register();
  TestBuffer* a = Announce();
  Post(a);
  // One byte short of the 16 that a new-buffer event needs.
  char small[15];
  size_t size = sizeof(small);
  const std::string log = Logged([&] {
    EXPECT_EQ(COMMON_EventGetData(ctx_, ev, small, &size, 0),
              GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("EventGetData small piSize\n"), std::string::npos);
  // The size is left as the caller gave it, and the buffer keeps its place in the queue for a take
  // with enough room.
  EXPECT_EQ(size, sizeof(small));
  void* taken = nullptr;
  ASSERT_EQ(Take(ev, 0, &taken), GC_ERR_SUCCESS);
  EXPECT_EQ(taken, a);
  // An output pointer without its size is refused before anything happens.
  EXPECT_EQ(COMMON_EventGetData(ctx_, ev, small, nullptr, 0),
            GC_ERR_INVALID_PARAMETER);
}

TEST_F(DalCommonTest, TakeFromEmptyQueueTimesOut) {
  EVENT_HANDLE ev = Register();
  EXPECT_EQ(Take(ev, 0), GC_ERR_TIMEOUT);
  // A non-zero wait goes through real blocking, which the zero wait before it may not.
  EXPECT_EQ(Take(ev, 20), GC_ERR_TIMEOUT);
}

TEST_F(DalCommonTest, KillWinsOverQueuedBuffersOnce) {
  EVENT_HANDLE ev = Register();
  TestBuffer* a = Announce();
  Post(a);
  ASSERT_EQ(COMMON_EventKill(ctx_, ev), GC_ERR_SUCCESS);
  // Reading the state does not use the kill up; the aborted take does, so the flag reads 0 after
  // it.
  EXPECT_EQ(InfoValue(ev, EVENT_INFO_KILLED), 1u);
  EXPECT_EQ(Take(ev, 0), GC_ERR_ABORT);
  EXPECT_EQ(InfoValue(ev, EVENT_INFO_KILLED), 0u);
  void* taken = nullptr;
  // The buffer posted before the kill was only passed over, not dropped.
  ASSERT_EQ(Take(ev, 0, &taken), GC_ERR_SUCCESS);
  EXPECT_EQ(taken, a);
}

TEST_F(DalCommonTest, KillWithEmptyQueueAbortsAWaitWithTimeout) {
  EVENT_HANDLE ev = Register();
  ASSERT_EQ(COMMON_EventKill(ctx_, ev), GC_ERR_SUCCESS);
  EXPECT_EQ(Take(ev, 0), GC_ERR_ABORT);
  // One kill ends one take. The second finds neither a kill nor a buffer and times out.
  EXPECT_EQ(Take(ev, 0), GC_ERR_TIMEOUT);
}

TEST_F(DalCommonTest, EventFlushDropsPostedBuffersButKeepsThemAnnounced) {
  EVENT_HANDLE ev = Register();
  Post(Announce());
  Post(Announce());
  ASSERT_EQ(COMMON_EventFlush(ctx_, ev), GC_ERR_SUCCESS);
  EXPECT_EQ(Take(ev, 0), GC_ERR_TIMEOUT);
  // Only the output queue is emptied. The buffers stay known to the device and need not be
  // announced again.
  EXPECT_EQ(dev_.announced.count, 2);
}

TEST_F(DalCommonTest, BackEndPostHookRunsFirstAndItsFailureKeepsTheBuffer) {
  EVENT_HANDLE ev = Register();
  ctx_->handlers.Low_Device_NewBufferEventComes = HookKindBuffer;
  TestBuffer* a = Announce();
  // The post must return the hook's own code unchanged and must not queue the buffer.
  g_hook_result = KVGC_ERR_DRIVER_WAIT;
  EXPECT_EQ(Post(a), KVGC_ERR_DRIVER_WAIT);
  EXPECT_EQ(g_hook_buffer, &a->common);
  // Nothing was queued by the failed post, so posting the same buffer again below cannot deliver
  // it twice.
  EXPECT_EQ(Take(ev, 0), GC_ERR_TIMEOUT);
  g_hook_result = GC_ERR_SUCCESS;
  EXPECT_EQ(Post(a), GC_ERR_SUCCESS);
  EXPECT_EQ(Take(ev, 0), GC_ERR_SUCCESS);
}

TEST_F(DalCommonTest, HandleOfAnotherRecordIsRefused) {
  Register();
  // Its event record has the right type but sits in another device, so checking the handle for
  // null would not be enough.
  DAL_COMMON_Device other{};
  EXPECT_EQ(COMMON_EventGetData(ctx_, &other.kvEventNewBuffer, nullptr,
                                nullptr, 0),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(COMMON_EventKill(ctx_, nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---- queue operations ----

TEST_F(DalCommonTest, FlushInputToOutputMovesOnlyBuffersTheDeviceReleased) {
  EVENT_HANDLE ev = Register();
  TestBuffer* a = Announce();
  TestBuffer* b = Announce();
  TestBuffer* c = Announce();
  // Marks b as owned by the device. It has to stay in the input queue, while a and c, with queued
  // at 0, move in their old order.
  b->common.queued = 1;
  for (TestBuffer* x : {a, b, c}) {
    DAL_COMMON_Device_InputQueueAppend(&dev_, &x->common);
  }
  ASSERT_EQ(DAL_COMMON_FlushQueue(ctx_, ACQ_QUEUE_INPUT_TO_OUTPUT),
            GC_ERR_SUCCESS);
  EXPECT_EQ(ListOf(dev_.input_queue),
            std::vector<DAL_COMMON_Buffer*>({&b->common}));
  EXPECT_EQ(ListOf(dev_.output_queue),
            std::vector<DAL_COMMON_Buffer*>({&a->common, &c->common}));
  // Moved buffers must also raise the event, as a post does; otherwise these zero waits would time
  // out.
  void* taken = nullptr;
  ASSERT_EQ(Take(ev, 0, &taken), GC_ERR_SUCCESS);
  EXPECT_EQ(taken, a);
  ASSERT_EQ(Take(ev, 0, &taken), GC_ERR_SUCCESS);
  EXPECT_EQ(taken, c);
}

TEST_F(DalCommonTest, FlushOutputDiscardLeavesTheTakerWaiting) {
  EVENT_HANDLE ev = Register();
  Post(Announce());
  Post(Announce());
  ASSERT_EQ(DAL_COMMON_FlushQueue(ctx_, ACQ_QUEUE_OUTPUT_DISCARD),
            GC_ERR_SUCCESS);
  EXPECT_EQ(dev_.output_queue.count, 0);
  // The posts had set the event. A signal left over from them must not end the wait with anything
  // but a time-out.
  EXPECT_EQ(Take(ev, 30), GC_ERR_TIMEOUT);
}

TEST_F(DalCommonTest, FlushAllToInputRequeuesWhatTheDeviceDoesNotOwn) {
  // The event must be registered, or the post below would queue nothing and the output queue would
  // start out empty.
  Register();
  TestBuffer* posted = Announce();     // posted, not taken
  TestBuffer* owned = Announce();      // the device owns it
  TestBuffer* in_queue = Announce();   // already queued
  TestBuffer* idle = Announce();       // taken earlier
  Post(posted);
  owned->common.queued = 1;
  DAL_COMMON_Device_InputQueueAppend(&dev_, &owned->common);
  DAL_COMMON_Device_InputQueueAppend(&dev_, &in_queue->common);

  ASSERT_EQ(DAL_COMMON_FlushQueue(ctx_, ACQ_QUEUE_ALL_TO_INPUT),
            GC_ERR_SUCCESS);
  // Only the two buffers that are neither owned by the device nor already in the input queue go to
  // the back end, in the order they were announced.
  EXPECT_EQ(queue_calls_,
            std::vector<DAL_COMMON_Buffer*>({&posted->common, &idle->common}));
  EXPECT_EQ(dev_.output_queue.count, 0);
  // Buffers that were already in the queue keep their places, and the requeued ones are appended
  // behind them.
  EXPECT_EQ(ListOf(dev_.input_queue),
            std::vector<DAL_COMMON_Buffer*>({&owned->common, &in_queue->common,
                                             &posted->common, &idle->common}));
}

TEST_F(DalCommonTest, FlushAllToInputStopsAtTheFirstQueueFailure) {
  Announce();
  Announce();
  queue_result_ = GC_ERR_INVALID_BUFFER;
  EXPECT_EQ(DAL_COMMON_FlushQueue(ctx_, ACQ_QUEUE_ALL_TO_INPUT),
            GC_ERR_INVALID_BUFFER);
  // Two buffers qualify, but the second is not tried after the first is refused.
  EXPECT_EQ(queue_calls_.size(), 1u);
}

// A buffer the back end refuses to queue stays where it was: a posted one
// is still posted, in its place, and can be taken; the buffers after it are
// left as they were.
struct FlushRefusalCase {
  const char* what;
  size_t accepted;          // QueueBuffer calls answered with success before the refusal
  std::vector<int> input;   // announced positions in the input queue after the flush
  std::vector<int> output;  // ... and in the output queue
};

// GoogleTest finds this by its name and signature and prints the case by its label instead of as
// raw bytes.
void PrintTo(const FlushRefusalCase& c, std::ostream* os) { *os << c.what << " refused"; }

class DalCommonFlushRefusalTest : public DalCommonTest,
                                  public ::testing::WithParamInterface<FlushRefusalCase> {};

TEST_P(DalCommonFlushRefusalTest, RefusedBufferStaysPostedInItsPlace) {
  const FlushRefusalCase& c = GetParam();
  EVENT_HANDLE ev = Register();
  TestBuffer* b[3] = {Announce(), Announce(), Announce()};
  for (TestBuffer* x : b) ASSERT_EQ(Post(x), GC_ERR_SUCCESS);
  queue_result_ = GC_ERR_INVALID_BUFFER;
  // The back end accepts this many calls first and answers the rest with queue_result_, which
  // places the refusal at a chosen buffer.
  queue_accepted_first_ = c.accepted;
  EXPECT_EQ(DAL_COMMON_FlushQueue(ctx_, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_INVALID_BUFFER);
  // The accepted calls plus the refused one; a higher count would mean that the flush went on
  // after the failure.
  EXPECT_EQ(queue_calls_.size(), c.accepted + 1);
  std::vector<DAL_COMMON_Buffer*> input;
  std::vector<DAL_COMMON_Buffer*> output;
  for (int i : c.input) input.push_back(&b[i]->common);
  for (int i : c.output) output.push_back(&b[i]->common);
  EXPECT_EQ(ListOf(dev_.input_queue), input);
  EXPECT_EQ(ListOf(dev_.output_queue), output);
  // Every posted buffer is still taken, oldest first.
  for (DAL_COMMON_Buffer* expected : output) {
    void* taken = nullptr;
    ASSERT_EQ(Take(ev, 0, &taken), GC_ERR_SUCCESS);
    EXPECT_EQ(taken, expected);
  }
  // Shows that the accepted buffers really left the output queue and that no signal or entry
  // remains once the others are taken.
  EXPECT_EQ(Take(ev, 0), GC_ERR_TIMEOUT);
}

// With one accepted, buffer 0 moves to the input queue, buffer 1 is refused, and 1 and 2 stay
// posted in that order. The label also serves as the test name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, DalCommonFlushRefusalTest,
    ::testing::Values(FlushRefusalCase{"first", 0, {}, {0, 1, 2}},
                      FlushRefusalCase{"second", 1, {0}, {1, 2}},
                      FlushRefusalCase{"third", 2, {0, 1}, {2}}),
    [](const ::testing::TestParamInfo<FlushRefusalCase>& info) { return info.param.what; });

TEST_F(DalCommonTest, FlushAllDiscardEmptiesBothQueuesAndClearsOwnership) {
  EVENT_HANDLE ev = Register();
  ctx_->handlers.Low_FlushQueue_AcqQueueAllDiscard = HookNoArgs;
  TestBuffer* a = Announce();
  TestBuffer* b = Announce();
  a->common.queued = 1;
  DAL_COMMON_Device_InputQueueAppend(&dev_, &a->common);
  Post(b);

  // The back end step comes before any change to the lists, so its failure leaves both queues at
  // one buffer and the flush can be repeated.
  g_hook_result = GC_ERR_IO;
  EXPECT_EQ(DAL_COMMON_FlushQueue(ctx_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_IO);
  EXPECT_EQ(dev_.input_queue.count, 1) << "a failed back end step changes nothing";
  EXPECT_EQ(dev_.output_queue.count, 1);

  g_hook_result = GC_ERR_SUCCESS;
  ASSERT_EQ(DAL_COMMON_FlushQueue(ctx_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
  EXPECT_EQ(g_hook_calls, 2);
  EXPECT_EQ(dev_.input_queue.count, 0);
  EXPECT_EQ(dev_.output_queue.count, 0);
  // The flag was 1. If it stayed set, a later flush to the input queue would pass this buffer over
  // as owned by the device.
  EXPECT_EQ(a->common.queued, 0);
  // Discarding empties the queues only; both buffers remain announced.
  EXPECT_EQ(dev_.announced.count, 2);
  EXPECT_EQ(Take(ev, 0), GC_ERR_TIMEOUT);
}

TEST_F(DalCommonTest, UnqueuedToInputAndUnknownOperationsAreNotImplemented) {
  for (uint32_t op : {3u, 5u, 0xFFFFFFFFu}) {
    const std::string log = Logged([&] {
      EXPECT_EQ(DAL_COMMON_FlushQueue(ctx_, op), GC_ERR_NOT_IMPLEMENTED);
    });
    // The pattern ends before the operation number, so it fits each value of the loop.
    EXPECT_NE(log.find("DAL_COMMON_FlushQueue - ERROR: Operation not "
                       "implemented iOperation:"),
              std::string::npos);
  }
}

// ---- revoke ----

TEST_F(DalCommonTest, RevokeRefusesBuffersThatAreNotFree) {
  TestBuffer* in = Announce();
  TestBuffer* out = Announce();
  // Needed before the post: without a registered event, out would not reach the output queue and
  // its case would not be refused.
  Register();
  DAL_COMMON_Device_InputQueueAppend(&dev_, &in->common);
  Post(out);
  // A real object that was never announced, so it must be refused because the device's list does
  // not hold it.
  TestBuffer stranger{};

  struct Case {
    void* handle;
    const char* message;
  } cases[] = {
      {&stranger, "DAL_COMMON_RevokeBuffer - ERROR: Buffer not found\n"},
      {nullptr, "DAL_COMMON_RevokeBuffer - ERROR: Buffer not found\n"},
      {in, "DAL_COMMON_RevokeBuffer - ERROR: Buffer is still input queued\n"},
      {out, "DAL_COMMON_RevokeBuffer - ERROR: Buffer is still output queued\n"},
  };
  for (const Case& c : cases) {
    void* memory = nullptr;
    // All four cases return the same code; only the message tells the reasons apart.
    const std::string log = Logged([&] {
      EXPECT_EQ(DAL_COMMON_RevokeBuffer(ctx_, c.handle, &memory, nullptr),
                GC_ERR_INVALID_BUFFER);
    });
    EXPECT_NE(log.find(c.message), std::string::npos) << c.message;
    // The output is written on success only, so a refused caller does not get memory that is still
    // in use.
    EXPECT_EQ(memory, nullptr);
  }
  // None of the refusals removed a buffer.
  EXPECT_EQ(dev_.announced.count, 2);
}

TEST_F(DalCommonTest, RevokeHandsOutPointersAndRenumbersTheRest) {
  TestBuffer* a = Announce();
  TestBuffer* b = Announce();
  TestBuffer* c = Announce();
  ASSERT_EQ(b->common.index, 1u);
  ASSERT_EQ(c->common.index, 2u);
  void* memory = nullptr;
  void* user = nullptr;
  // Read beforehand because a successful revoke frees the buffer, after which a must not be
  // dereferenced.
  void* const a_memory = a->common.memory;
  void* const a_user = a->common.user_pointer;
  Disown(a);  // freed by the revoke
  ASSERT_EQ(DAL_COMMON_RevokeBuffer(ctx_, a, &memory, &user), GC_ERR_SUCCESS);
  EXPECT_EQ(memory, a_memory);
  EXPECT_EQ(user, a_user);
  // The indices stay equal to the positions in the announced list: removing position 0 moves b
  // from 1 to 0 and c from 2 to 1.
  EXPECT_EQ(b->common.index, 0u);
  EXPECT_EQ(c->common.index, 1u);
  EXPECT_EQ(ListOf(dev_.announced),
            std::vector<DAL_COMMON_Buffer*>({&b->common, &c->common}));
  // Revoking the last one touches no index; the outputs are optional.
  Disown(c);
  ASSERT_EQ(DAL_COMMON_RevokeBuffer(ctx_, c, nullptr, nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(b->common.index, 0u);
}

TEST_F(DalCommonTest, RevokeHookFailureKeepsTheBufferAnnounced) {
  ctx_->handlers.Low_RevokeBuffer = HookBuffer;
  TestBuffer* a = Announce();
  TestBuffer* b = Announce();
  g_hook_result = GC_ERR_IO;
  // The hook runs before the buffer leaves the list, so its failure changes neither the count nor
  // the indices.
  EXPECT_EQ(DAL_COMMON_RevokeBuffer(ctx_, a, nullptr, nullptr), GC_ERR_IO);
  EXPECT_EQ(g_hook_buffer, &a->common);
  EXPECT_EQ(dev_.announced.count, 2);
  EXPECT_EQ(b->common.index, 1u);
  g_hook_result = GC_ERR_SUCCESS;
  // Only now, since the refused revoke left the buffer with the fixture. Giving it up earlier
  // would leave it without an owner had the test stopped there.
  Disown(a);
  EXPECT_EQ(DAL_COMMON_RevokeBuffer(ctx_, a, nullptr, nullptr), GC_ERR_SUCCESS);
  EXPECT_EQ(b->common.index, 0u);
}

// ---- buffer by index, time-out hook ----

TEST_F(DalCommonTest, GetBufferIdFindsOnlyQueuedBuffers) {
  TestBuffer* a = Announce();
  TestBuffer* b = Announce();
  // Only b is queued, at the head of the input queue, yet it is found under 1. The lookup
  // therefore goes by the buffer's own index, not by its place in the queue.
  DAL_COMMON_Device_InputQueueAppend(&dev_, &b->common);
  BUFFER_HANDLE h = nullptr;
  EXPECT_EQ(COMMON_GetBufferID(ctx_, 1, &h), GC_ERR_SUCCESS);
  EXPECT_EQ(h, b);
  // Cleared so that the next check shows a failed lookup leaves the output alone.
  h = nullptr;
  EXPECT_EQ(COMMON_GetBufferID(ctx_, a->common.index, &h), GC_ERR_INVALID_ID);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(COMMON_GetBufferID(ctx_, 1, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(COMMON_GetBufferID(nullptr, 1, &h), GC_ERR_INVALID_PARAMETER);
}

TEST_F(DalCommonTest, CheckTimeoutCallsTheBackEndWhenItHasOne) {
  // The hook is optional: without one there is nothing to check and the call succeeds. With one,
  // its result is passed on unchanged.
  EXPECT_EQ(DAL_COMMON_CheckTimeout(ctx_), GC_ERR_SUCCESS);
  ctx_->handlers.Low_CheckTimeout = HookNoArgs;
  g_hook_result = GC_ERR_TIMEOUT;
  EXPECT_EQ(DAL_COMMON_CheckTimeout(ctx_), GC_ERR_TIMEOUT);
  EXPECT_EQ(g_hook_calls, 1);
}

}  // namespace
