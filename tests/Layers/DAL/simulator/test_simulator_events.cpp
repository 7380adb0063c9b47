// Event slots of the simulated camera: registration, delivery, waiting with
// the caller's time-out, kill and flush.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "API/kvGenTL/common/GenTL_types.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"

namespace {

using simtest::SimulatedCamera;

// Exercises one event slot from registration to removal, with a fresh simulated camera for each
// test. Set-up registers the new-buffer event and announces two buffers, each with its own user
// pointer. Deliver queues a buffer and has a frame made on the calling thread; Take and EventInfo
// then read the slot back through the device functions. Tests that need a blocked caller start a
// second thread, and some of them watch the slot's waiter count, read under its lock, before they
// act.
class SimulatorEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cam.dev().RegisterEvent(ctx, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(cam.dev().AllocAndAnnounceBuffer(ctx, 64, &users[i], &buffers[i]), 0);
    }
    // At one byte per pixel, 8 x 8 is 64 bytes, exactly the size of the announced buffers.
    cam.sim()->SetImageSize(8, 8);
  }
  // Queues the buffer and lets the generator make one frame into it.
  void Deliver(int i) {
    // Queued first, so that the frame has a buffer to go into. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(cam.dev().QueueBuffer(ctx, buffers[i]), 0);
    ASSERT_EQ(cam.sim()->GenerateNewImage(), 0);
  }
  uint32_t EventInfo(int32_t id) {
    // Preset to a value no test expects, so an answer that was never written cannot pass for 0, 1,
    // 2 or 16.
    uint32_t value = 0xFFFFFFFF;
    int32_t type = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(cam.dev().EventGetInfo(ctx, event, id, &type, &value, &size), GC_ERR_SUCCESS);
    return value;
  }
  // Polls until n threads are inside a wait on the slot.
  void AwaitWaiters(uint32_t n) {
    // At 1 ms or more per round this gives up after some 20 seconds. The lock is held only for the
    // read, so that threads can still enter the wait.
    for (int i = 0; i < 20000; ++i) {
      cam.sim()->events[0].Lock();
      const uint32_t waiters = cam.sim()->events[0].waiters;
      cam.sim()->events[0].Unlock();
      if (waiters == n) return;
      Sleep(1);
    }
    FAIL() << "waiters never reached " << n;
  }
  // The default of 16 bytes is the whole delivery (EVENT_SIZE_MAX below). The size is a by-value
  // copy, so whatever the call writes back to it is dropped.
  GC_ERROR Take(Cam_Simulator_Delivery* out, uint32_t timeout_ms, size_t size = 16) {
    return cam.dev().EventGetData(ctx, event, out, &size, timeout_ms);
  }

  // Must stay above ctx, whose initialiser calls cam.dal(); members are initialised in the order
  // of declaration.
  SimulatedCamera cam;
  DAL_Context* ctx = cam.dal();
  EVENT_HANDLE event = nullptr;
  BUFFER_HANDLE buffers[2] = {};
  // Only the addresses are used, as user pointers that tell the two buffers apart.
  int users[2] = {};
};

TEST_F(SimulatorEvents, RegistrationRules) {
  EVENT_HANDLE again = nullptr;
  EXPECT_EQ(cam.dev().RegisterEvent(ctx, EVENT_NEW_BUFFER, &again), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(event, &cam.sim()->events[0]);
  EXPECT_EQ(cam.dev().UnRegisterEvent(ctx, 7), GC_ERR_NOT_AVAILABLE);
  ASSERT_EQ(cam.dev().UnRegisterEvent(ctx, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.dev().RegisterEvent(ctx, EVENT_NEW_BUFFER, &again), GC_ERR_SUCCESS);
  // Ten slots in all.
  for (uint32_t id = 100; id < 109; ++id) {
    EVENT_HANDLE h = nullptr;
    ASSERT_EQ(cam.dev().RegisterEvent(ctx, id, &h), GC_ERR_SUCCESS) << id;
  }
  EVENT_HANDLE eleventh = nullptr;
  // The new-buffer event holds one slot and ids 100 to 108 hold nine, 1 + 9 = 10, so this id finds
  // none free.
  EXPECT_EQ(cam.dev().RegisterEvent(ctx, 200, &eleventh), GC_ERR_NOT_AVAILABLE);
}

TEST_F(SimulatorEvents, DeliveryCarriesBufferAndUserPointerInOrder) {
  Deliver(0);
  Deliver(1);
  EXPECT_EQ(EventInfo(EVENT_NUM_IN_QUEUE), 2u);
  EXPECT_EQ(EventInfo(EVENT_NUM_FIRED), 2u);
  EXPECT_EQ(EventInfo(EVENT_SIZE_MAX), 16u);
  EXPECT_EQ(EventInfo(EVENT_EVENT_TYPE), 1u);
  for (int i = 0; i < 2; ++i) {
    Cam_Simulator_Delivery d{};
    ASSERT_EQ(Take(&d, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(d.buffer, buffers[i]);
    EXPECT_EQ(d.user_pointer, &users[i]);
  }
  EXPECT_EQ(EventInfo(EVENT_NUM_IN_QUEUE), 0u);
  Cam_Simulator_Delivery d{};
  // With a time-out of 0 an empty queue is reported at once.
  EXPECT_EQ(Take(&d, 0), GC_ERR_TIMEOUT);
}

TEST_F(SimulatorEvents, TooSmallOutputKeepsTheDelivery) {
  Deliver(0);
  Cam_Simulator_Delivery d{};
  // 15 is one byte short of the 16 a delivery needs.
  EXPECT_EQ(Take(&d, 0, 15), GC_ERR_NO_DATA);
  EXPECT_EQ(EventInfo(EVENT_NUM_IN_QUEUE), 1u);
  // With a second delivery behind it, the take below would return buffers[1] if the refused take
  // had dropped the first.
  Deliver(1);
  ASSERT_EQ(Take(&d, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(d.buffer, buffers[0]);
}

TEST_F(SimulatorEvents, InformationRefusals) {
  uint32_t value = 0;
  int32_t type = 0;
  size_t size = sizeof(value);
  EXPECT_EQ(cam.dev().EventGetInfo(ctx, event, EVENT_INFO_DATA_SIZE_MAX, &type, &value, &size),
            GC_ERR_NOT_AVAILABLE);
  // An id the slot does not know gets a different code from the known but unavailable one above.
  EXPECT_EQ(cam.dev().EventGetInfo(ctx, event, 55, &type, &value, &size),
            GC_ERR_INVALID_PARAMETER);
  int foreign = 0;
  EXPECT_EQ(cam.dev().EventGetInfo(ctx, &foreign, 0, &type, &value, &size), GC_ERR_INVALID_ID);
  Cam_Simulator_Delivery d{};
  size_t dsize = sizeof(d);
  EXPECT_EQ(cam.dev().EventGetData(ctx, &foreign, &d, &dsize, 0), GC_ERR_INVALID_ID);
  // This handle does point into the slot table, so it gets past the handle check that the foreign
  // pointer fails.
  EXPECT_EQ(cam.dev().EventGetData(ctx, &cam.sim()->events[5], &d, &dsize, 0),
            GC_ERR_INVALID_PARAMETER);  // not registered
  EXPECT_EQ(cam.dev().EventGetDataInfo(ctx, event, nullptr, 0, 0, &type, &value, &size),
            GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(SimulatorEvents, WaitHonoursTheCallersTimeOut) {
  const DWORD start = GetTickCount();
  EXPECT_EQ(cam.dev().WaitForEvent(ctx, 150), GC_ERR_TIMEOUT);
  const DWORD waited = GetTickCount() - start;
  // The bound lies below the requested 150 ms because GetTickCount advances in coarse steps.
  EXPECT_GE(waited, 100u);  // it did wait, not return at once
  // A delivery ends the wait, and the take that follows gets it.
  Deliver(0);
  EXPECT_EQ(cam.dev().WaitForEvent(ctx, 5000), GC_ERR_SUCCESS);
  Cam_Simulator_Delivery d{};
  EXPECT_EQ(Take(&d, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(d.buffer, buffers[0]);
}

TEST_F(SimulatorEvents, DeliveryFromAnotherThreadWakesAWaiter) {
  std::atomic<GC_ERROR> waited{1};
  std::thread waiter([&] { waited = cam.dev().WaitForEvent(ctx, 20000); });
  // Gives the thread time to block. If it comes late, the pending delivery still ends its wait, so
  // the result does not hang on timing.
  Sleep(50);
  Deliver(0);
  waiter.join();
  EXPECT_EQ(waited.load(), GC_ERR_SUCCESS);
  Cam_Simulator_Delivery d{};
  EXPECT_EQ(Take(&d, 0), GC_ERR_SUCCESS);
}

TEST_F(SimulatorEvents, KillEndsEveryWaiter) {
  std::vector<std::thread> threads;
  std::atomic<int> killed{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      Cam_Simulator_Delivery d{};
      size_t size = sizeof(d);
      if (cam.dev().EventGetData(ctx, event, &d, &size, 20000) == KVGC_ERR_EVENT_KILLED) ++killed;
    });
  }
  // A thread that came after the kill was used up could sit out its 20 seconds, and the count
  // would stay at 1.
  AwaitWaiters(2);  // both are inside the wait before the kill
  ASSERT_EQ(cam.dev().EventKill(ctx, event), GC_ERR_SUCCESS);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(killed.load(), 2);
  // The kill is used up: the next take waits normally.
  Cam_Simulator_Delivery d{};
  EXPECT_EQ(Take(&d, 0), GC_ERR_TIMEOUT);
}

TEST_F(SimulatorEvents, KillBetweenWaitsEndsTheNextWait) {
  ASSERT_EQ(cam.dev().EventKill(ctx, event), GC_ERR_SUCCESS);
  // With no waiter to end, the kill stays pending in the slot. WaitForEvent leaves it there; the
  // take reports it and clears it to 0.
  EXPECT_EQ(EventInfo(EVENT_INFO_KILLED), 1u);
  // The client's wait returns at once and its take reports the kill.
  EXPECT_EQ(cam.dev().WaitForEvent(ctx, 20000), GC_ERR_SUCCESS);
  Cam_Simulator_Delivery d{};
  EXPECT_EQ(Take(&d, 20000), KVGC_ERR_EVENT_KILLED);
  EXPECT_EQ(EventInfo(EVENT_INFO_KILLED), 0u);
}

TEST_F(SimulatorEvents, KillWakesAThreadInWaitForEvent) {
  std::atomic<GC_ERROR> waited{1};
  std::thread waiter([&] { waited = cam.dev().WaitForEvent(ctx, 20000); });
  Sleep(50);
  ASSERT_EQ(cam.dev().EventKill(ctx, event), GC_ERR_SUCCESS);
  waiter.join();
  // WaitForEvent answers success for a kill as it does for a delivery; only the take tells them
  // apart.
  EXPECT_EQ(waited.load(), GC_ERR_SUCCESS);
  Cam_Simulator_Delivery d{};
  EXPECT_EQ(Take(&d, 0), KVGC_ERR_EVENT_KILLED);
}

TEST_F(SimulatorEvents, FlushDropsTheWakeUpButKeepsDeliveries) {
  Deliver(0);
  ASSERT_EQ(cam.dev().EventFlush(ctx, event), GC_ERR_SUCCESS);
  Cam_Simulator_Delivery d{};
  // The delivery is still queued, but without its wake-up the take times out.
  EXPECT_EQ(Take(&d, 0), GC_ERR_TIMEOUT);
  EXPECT_EQ(EventInfo(EVENT_NUM_IN_QUEUE), 1u);
  Deliver(1);
  ASSERT_EQ(Take(&d, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(d.buffer, buffers[0]);
  // One new delivery makes both reachable: this second take needs no further frame.
  ASSERT_EQ(Take(&d, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(d.buffer, buffers[1]);
}

TEST_F(SimulatorEvents, UnregisterEndsAWaiter) {
  std::atomic<GC_ERROR> result{1};
  std::thread waiter([&] {
    Cam_Simulator_Delivery d{};
    size_t size = sizeof(d);
    result = cam.dev().EventGetData(ctx, event, &d, &size, 20000);
  });
  // Without this the thread might call only after the removal and be refused instead of killed.
  AwaitWaiters(1);
  ASSERT_EQ(cam.dev().UnRegisterEvent(ctx, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  waiter.join();
  EXPECT_EQ(result.load(), KVGC_ERR_EVENT_KILLED);
}

TEST_F(SimulatorEvents, FramesWithoutAnEventAreCountedOnly) {
  ASSERT_EQ(cam.dev().UnRegisterEvent(ctx, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  Deliver(0);
  EXPECT_EQ(cam.sim()->GetEventCounter(CAM_SIM_EVENT_NEW_BUFFER), 1);
  // The error code comes back in place of a count, so a caller must tell the two apart.
  EXPECT_EQ(cam.sim()->GetEventCounter(9), GC_ERR_ABORT);
  cam.sim()->TriggerEventOccours(9);  // ignored
  EXPECT_EQ(cam.sim()->GetEventCounter(CAM_SIM_EVENT_UNDERRUN), 0);
}

}  // namespace
