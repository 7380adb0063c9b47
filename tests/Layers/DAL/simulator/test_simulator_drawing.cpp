// The generator draws a frame outside the buffer table's lock: while a frame
// is being drawn (the generator holds the draw lock), buffer information
// and queueing answer at once, and revoking or flushing waits until the
// frame is finished, so that no buffer goes away under the pen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include "API/kvGenTL/common/GenTL_types.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"

namespace test_simulator_drawing_test {
namespace {

using simtest::SimulatedCamera;

constexpr auto kPatience = std::chrono::seconds(5);
constexpr auto kShortWhile = std::chrono::milliseconds(100);
constexpr uint32_t kInfoSize = 1;  // BUFFER_INFO_SIZE

class SimulatorDrawing : public ::testing::Test {
 protected:
  SimulatedCamera cam;
  DAL_Context* ctx = cam.dal();
  std::vector<uint8_t> memory = std::vector<uint8_t>(4096);

  BUFFER_HANDLE Announce() {
    BUFFER_HANDLE h = nullptr;
    EXPECT_EQ(GC_ERR_SUCCESS, cam.dev().AnnounceBuffer(ctx, memory.data(), memory.size(),
                                                       nullptr, &h));
    return h;
  }
  // As the generator does for the whole of a frame's drawing.
  void BeginDrawing() { ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(cam.sim()->draw_lock, 0)); }
  void EndDrawing() { ReleaseMutex(cam.sim()->draw_lock); }
};

TEST_F(SimulatorDrawing, BufferInformationAndQueueingDoNotWaitForAFrameBeingDrawn) {
  BUFFER_HANDLE h = Announce();
  BeginDrawing();
  auto reader = std::async(std::launch::async, [&] {
    int32_t type = 0;
    uint64_t size = 0;
    size_t length = sizeof(size);
    const GC_ERROR info = cam.dev().GetBufferInfo(ctx, h, kInfoSize, &type, &size, &length);
    const GC_ERROR queued = cam.dev().QueueBuffer(ctx, h);
    return std::vector<uint64_t>{static_cast<uint64_t>(info), size, static_cast<uint64_t>(queued)};
  });
  const bool answered = reader.wait_for(kPatience) == std::future_status::ready;
  EndDrawing();
  ASSERT_TRUE(answered) << "the buffer table waited for the drawing";
  const std::vector<uint64_t> got = reader.get();
  EXPECT_EQ(static_cast<uint64_t>(GC_ERR_SUCCESS), got[0]);
  EXPECT_EQ(memory.size(), got[1]);
  EXPECT_EQ(static_cast<uint64_t>(GC_ERR_SUCCESS), got[2]);
  EXPECT_EQ(1, cam.sim()->buffers[0].queued);
}

TEST_F(SimulatorDrawing, RevokingAndFlushingWaitUntilTheFrameIsDrawn) {
  struct Case {
    const char* what;
    bool revoke;  // else flush the queue
  };
  const Case cases[] = {{"revoke", true}, {"flush", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BUFFER_HANDLE h = Announce();
    BeginDrawing();
    auto call = std::async(std::launch::async, [&] {
      return c.revoke ? cam.dev().RevokeBuffer(ctx, h, nullptr, nullptr)
                      : cam.dev().FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD);
    });
    const bool early = call.wait_for(kShortWhile) == std::future_status::ready;
    EndDrawing();
    EXPECT_FALSE(early) << "it did not wait for the frame";
    ASSERT_EQ(std::future_status::ready, call.wait_for(kPatience));
    EXPECT_EQ(GC_ERR_SUCCESS, call.get());
    if (cam.sim()->buffers[0].announced != 0) {
      ASSERT_EQ(GC_ERR_SUCCESS, cam.dev().RevokeBuffer(ctx, h, nullptr, nullptr));
    }
  }
}

}  // namespace
}  // namespace test_simulator_drawing_test
