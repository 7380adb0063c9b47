// The event queue shared between a posting back end and taking callers on
// other threads. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/os_layer.h"
#include "tests/API/kvGenTL/common/dal_common_fixture.h"

namespace {

// The exchange test moves 1000 frames through 4 buffers, so each buffer has to go round about 250
// times and a fault in requeueing has many chances to show.
constexpr uint32_t kFrames = 1000;
constexpr uint32_t kBuffers = 4;
// Generous bound for a thread that should end promptly.
constexpr DWORD kJoinMs = 20000;

class DalCommonThreadTest : public DalCommonFixture {
 public:
  // The routine receives the fixture itself and must cast its argument back to
  // DalCommonThreadTest. ASSERT cannot be used in a function that returns a value, so callers have
  // to assert on the handle.
  HANDLE Start(LPTHREAD_START_ROUTINE routine) {
    HANDLE t = CreateThread(nullptr, 0, routine, this, 0, nullptr);
    EXPECT_NE(t, nullptr);
    return t;
  }

  // After a time-out the handle stays open, because the thread still runs and still uses the
  // fixture; the caller has to treat false as a failed test.
  static bool Join(HANDLE t) {
    const bool ended = WaitForSingleObject(t, kJoinMs) == WAIT_OBJECT_0;
    if (ended) CloseHandle(t);
    return ended;
  }

  EVENT_HANDLE ev_ = nullptr;
  // Ends the producer when the taker's loop gives up early; otherwise it would keep polling an
  // input queue that nobody refills.
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> producer_stalls_{0};
};

// The back end's wait function: takes a buffer the device filled from the
// input queue and posts it; waits for the taker to queue buffers again.
void* Produce(void* arg) {
  auto* t = static_cast<DalCommonThreadTest*>(arg);
  for (uint32_t frame = 0; frame < kFrames && !t->stop_;) {
    DAL_COMMON_Buffer* b = DAL_COMMON_Device_InputQueueTakeFirst(&t->dev_);
    if (b == nullptr) {
      ++t->producer_stalls_;
      // Yields so that the taker can requeue a buffer. The frame number is not advanced on this
      // path, so a stall leaves no gap in the sequence.
      Sleep(0);
      continue;
    }
    // The number must be written before the post, since from then on the taker may already be
    // reading the buffer. The cast works back from the queued common part to its TestBuffer.
    reinterpret_cast<TestBuffer*>(b)->frame = frame;
    if (DAL_COMMON_Device_NewBufferEventComes(t->ctx_, 1, b, 1) !=
        GC_ERR_SUCCESS) {
      return reinterpret_cast<void*>(1);
    }
    ++frame;
  }
  return nullptr;
}

// Buffers circulate from the input queue through the producer and the event queue to the taker,
// and back. With one producer and one taker the frame numbers must arrive exactly as 0, 1, 2 and
// so on.
TEST_F(DalCommonThreadTest, ProducerAndTakerExchangeEveryBufferOnce) {
  ev_ = Register();
  for (uint32_t i = 0; i < kBuffers; ++i) {
    ASSERT_EQ(DAL_COMMON_Device_InputQueueAppend(&dev_, &Announce()->common),
              GC_ERR_SUCCESS);
  }
  HANDLE producer = Start(Produce);
  ASSERT_NE(producer, nullptr);

  // Takes with short time-outs; a time-out just means "not yet".
  const uint32_t timeouts[] = {0, 1, 5};
  uint32_t expected = 0;
  uint32_t timeouts_seen = 0;
  uint32_t round = 0;
  const DWORD start = GetTickCount();
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
  // gives 32 ms.
  while (expected < kFrames && GetTickCount() - start < 60000) {
    void* data[2] = {};
    // Set anew in each round, as the call gets a pointer to it and may change it.
    size_t size = sizeof(data);
    const GC_ERROR r = COMMON_EventGetData(ctx_, ev_, data, &size,
                                           timeouts[round++ % 3]);
    if (r == GC_ERR_TIMEOUT) {
      ++timeouts_seen;
      continue;
    }
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    auto* b = static_cast<TestBuffer*>(data[0]);
    ASSERT_EQ(b->frame, expected) << "a frame was lost, repeated or reordered";
    EXPECT_EQ(data[1], b->common.user_pointer);
    ++expected;
    // This comes last because the producer may take the buffer at once and overwrite its frame;
    // the checks above need the old contents.
    ASSERT_EQ(DAL_COMMON_Device_InputQueueAppend(&dev_, &b->common),
              GC_ERR_SUCCESS);
  }
  // Must precede the join. If the loop ended on its 60 s limit, the producer would otherwise still
  // wait for frames to post.
  stop_ = true;
  ASSERT_TRUE(Join(producer));
  EXPECT_EQ(expected, kFrames);
  // The fired count is a running total of posts, so emptying the queue must not lower it.
  EXPECT_EQ(InfoValue(ev_, EVENT_NUM_FIRED), kFrames);
  EXPECT_EQ(InfoValue(ev_, EVENT_NUM_IN_QUEUE), 0u);
  EXPECT_EQ(Take(ev_, 0), GC_ERR_TIMEOUT);
  RecordProperty("taker_timeouts", static_cast<int>(timeouts_seen));
}

// Two takers share one producer of distinct buffers.
struct TakerState {
  DalCommonThreadTest* test;
  // Filled by its own taker without a lock and read by the test only after the join. Just the
  // total is shared between running threads, hence the atomic.
  std::vector<uint32_t> frames;
  std::atomic<uint32_t>* taken_total;
};

void* TakeUntilAllTaken(void* arg) {
  auto* s = static_cast<TakerState*>(arg);
  const DWORD start = GetTickCount();
  while (s->taken_total->load() < kFrames && GetTickCount() - start < 60000) {
    void* data[2] = {};
    size_t size = sizeof(data);
    // The short 2 ms wait brings a taker back to the loop test soon after the other one has taken
    // the last frame.
    const GC_ERROR r = COMMON_EventGetData(s->test->ctx_, s->test->ev_, data,
                                           &size, 2);
    if (r == GC_ERR_SUCCESS) {
      s->frames.push_back(static_cast<TestBuffer*>(data[0])->frame);
      ++*s->taken_total;
    } else if (r != GC_ERR_TIMEOUT) {
      return reinterpret_cast<void*>(1);
    }
  }
  return nullptr;
}

// Every frame has its own buffer, numbered before the takers start and posted once. Nothing is
// requeued, so a frame seen twice can only come from the queue.
TEST_F(DalCommonThreadTest, TwoTakersShareThePostsWithoutDuplicates) {
  ev_ = Register();
  std::vector<TestBuffer*> buffers;
  for (uint32_t i = 0; i < kFrames; ++i) {
    buffers.push_back(Announce());
    buffers.back()->frame = i;
  }
  std::atomic<uint32_t> total{0};
  TakerState a{this, {}, &total};
  TakerState b{this, {}, &total};
  HANDLE ta = CreateThread(nullptr, 0, TakeUntilAllTaken, &a, 0, nullptr);
  HANDLE tb = CreateThread(nullptr, 0, TakeUntilAllTaken, &b, 0, nullptr);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  for (TestBuffer* x : buffers) {
    ASSERT_EQ(Post(x), GC_ERR_SUCCESS);
    if (x->frame % 64 == 0) Sleep(0);
  }
  // Both joins must come before the vectors are read; the takers write to them, and to this
  // function's locals, until they end.
  ASSERT_TRUE(Join(ta));
  ASSERT_TRUE(Join(tb));

  std::vector<int> seen(kFrames, 0);
  for (const TakerState* s : {&a, &b}) {
    // Each taker sees its share in post order.
    for (size_t i = 1; i < s->frames.size(); ++i) {
      EXPECT_LT(s->frames[i - 1], s->frames[i]);
    }
    for (uint32_t f : s->frames) ++seen[f];
  }
  for (uint32_t f = 0; f < kFrames; ++f) {
    // A count of 0 means a lost frame, 2 one handed to both takers or twice to the same one.
    EXPECT_EQ(seen[f], 1) << "frame " << f;
  }
}

// A taker that waits long for data and records what the wait answered.
void* WaitLong(void* arg) {
  auto* t = static_cast<DalCommonThreadTest*>(arg);
  void* data[2] = {};
  size_t size = sizeof(data);
  // The 60 s wait is longer than kJoinMs, so a taker that is not woken fails the join instead of
  // ending through its own time-out.
  const GC_ERROR r = COMMON_EventGetData(t->ctx_, t->ev_, data, &size, 60000);
  return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

TEST_F(DalCommonThreadTest, KillWakesABlockedTakerAtOnce) {
  ev_ = Register();
  // Starts at a value other than GC_ERR_ABORT, so a thread that stored nothing cannot pass the
  // check.
  std::atomic<intptr_t> result{1};
  struct Arg {
    DalCommonThreadTest* t;
    std::atomic<intptr_t>* result;
  } arg{this, &result};
  HANDLE waiter = CreateThread(
      nullptr, 0,
      [](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        a->result->store(reinterpret_cast<intptr_t>(WaitLong(a->t)));
        return nullptr;
      },
      &arg, 0, nullptr);
  ASSERT_NE(waiter, nullptr);
  Sleep(100);  // let it block in its 60 s wait
  ASSERT_EQ(COMMON_EventKill(ctx_, ev_), GC_ERR_SUCCESS);
  ASSERT_TRUE(Join(waiter)) << "the kill did not end the wait";
  EXPECT_EQ(result.load(), GC_ERR_ABORT);
  // The kill was consumed by the woken taker.
  EXPECT_EQ(InfoValue(ev_, EVENT_INFO_KILLED), 0u);
  EXPECT_EQ(Take(ev_, 0), GC_ERR_TIMEOUT);
}

TEST_F(DalCommonThreadTest, UnregisterWakesBlockedTakersAndKeepsTheQueueUsable) {
  ev_ = Register();
  std::atomic<intptr_t> results[2] = {1, 1};
  struct Arg {
    DalCommonThreadTest* t;
    std::atomic<intptr_t>* result;
  } args[2] = {{this, &results[0]}, {this, &results[1]}};
  HANDLE waiters[2];
  for (int i = 0; i < 2; ++i) {
    waiters[i] = CreateThread(
        nullptr, 0,
        [](void* p) -> void* {
          auto* a = static_cast<Arg*>(p);
          a->result->store(reinterpret_cast<intptr_t>(WaitLong(a->t)));
          return nullptr;
        },
        &args[i], 0, nullptr);
    ASSERT_NE(waiters[i], nullptr);
  }
  Sleep(100);
  // One call has to end both waits, and each taker must get GC_ERR_ABORT, not a time-out.
  ASSERT_EQ(COMMON_UnRegisterEvent(ctx_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Join(waiters[i])) << "taker " << i << " still blocked";
    EXPECT_EQ(results[i].load(), GC_ERR_ABORT);
  }
  // Registering again gives a working queue on the same record.
  EXPECT_EQ(Register(), ev_);
  TestBuffer* b = Announce();
  ASSERT_EQ(Post(b), GC_ERR_SUCCESS);
  void* taken = nullptr;
  ASSERT_EQ(Take(ev_, 0, &taken), GC_ERR_SUCCESS);
  EXPECT_EQ(taken, b);
}

void* PostLater(void* arg) {
  auto* t = static_cast<DalCommonThreadTest*>(arg);
  // Gives the main thread time to enter its wait, so that the post meets a blocked taker and not
  // just a filled queue.
  Sleep(50);
  DAL_COMMON_Buffer* b = t->dev_.announced.head->buffer;
  return reinterpret_cast<void*>(static_cast<intptr_t>(
      DAL_COMMON_Device_NewBufferEventComes(t->ctx_, 1, b, 1)));
}

TEST_F(DalCommonThreadTest, PostFromAnotherThreadWakesAnUnlimitedWait) {
  ev_ = Register();
  // Announced before the thread starts, because PostLater finds its buffer at the head of the
  // announced list.
  TestBuffer* b = Announce();
  HANDLE poster = Start(PostLater);
  ASSERT_NE(poster, nullptr);
  void* taken = nullptr;
  // No time-out can cover for a lost wake here: the call returns only if the post reaches the
  // waiting thread.
  ASSERT_EQ(Take(ev_, INFINITE, &taken), GC_ERR_SUCCESS);
  EXPECT_EQ(taken, b);
  ASSERT_TRUE(Join(poster));
}

}  // namespace
