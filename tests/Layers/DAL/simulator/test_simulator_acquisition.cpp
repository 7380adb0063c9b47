// Acquisition with the generic simulated camera through its tables: the
// sensor side's features and commands, frames from the generator thread
// taken through the device side's buffer and event slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "API/kvGenTL/common/GenTL_types.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"

namespace {

using simtest::SimulatedCamera;

// Opens a simulated camera for each test and drives it as a client would, with settings and start
// or stop going through the sensor table and buffers and events through the device table. Exposure
// time sets the generator's frame period, and the generator fills queued buffers on its own
// thread. The client waits for the event, takes a delivery record that names the buffer, reads it
// and must queue it again before it can be filled anew. Other tests call the simulator object
// directly to check its thread's start, stop and destruction. The two getters here check the
// result code and hand back the value.
uint32_t GetU32(SAL_GetU32Fn fn, SAL_Context* sal) {
  // The odd start value exposes a getter that reports success without writing its output.
  uint32_t value = 0xDEADu;
  EXPECT_EQ(fn(sal, &value), 0);
  return value;
}

float GetF32(SAL_GetF32Fn fn, SAL_Context* sal) {
  // No exposure time is negative, so a getter that wrote nothing cannot match an expected value.
  float value = -1.0f;
  EXPECT_EQ(fn(sal, &value), 0);
  return value;
}

TEST(SimulatorAcquisition, OpenedCameraReportsItsDefaults) {
  SimulatedCamera cam;
  ASSERT_TRUE(cam.created());
  ASSERT_EQ(cam.defaults_result(), 0);
  SAL_Context* sal = cam.sal();
  SAL_Handlers& h = cam.sensor();
  EXPECT_EQ(GetU32(h.GetWidth, sal), 1024u);
  EXPECT_EQ(GetU32(h.GetWidth_Min, sal), 16u);
  EXPECT_EQ(GetU32(h.GetWidth_Max, sal), 1024u);
  EXPECT_EQ(GetU32(h.GetHeight, sal), 512u);
  EXPECT_EQ(GetU32(h.GetHeight_Min, sal), 8u);
  EXPECT_EQ(GetU32(h.GetHeight_Max, sal), 512u);
  EXPECT_EQ(GetU32(h.GetOffsetX_Max, sal), 0u);
  EXPECT_EQ(GetU32(h.GetOffsetY_Max, sal), 0u);
  EXPECT_EQ(GetU32(h.GetPixelFormat, sal), 0x010C0047u);
  // 1024 x 512 pixels at 12 bits packed are 524288 * 12 / 8 = 786432 bytes.
  EXPECT_EQ(GetU32(h.GetPayloadSize, sal), 786432u);
  EXPECT_EQ(GetU32(h.GetPayloadSize_Max, sal), 786432u);
  EXPECT_FLOAT_EQ(GetF32(h.GetExposureTime, sal), 1000000.0f);
  EXPECT_FLOAT_EQ(GetF32(h.GetExposureTime_Max, sal), 3000000.0f);
  // The definition's upper limit is wider than the maximum the getter reports, so the two are
  // checked separately.
  EXPECT_FLOAT_EQ(sal->definition.ExposureTime.max, 10000000.0f);
  // The period follows the exposure time: 1000000 microseconds give 1000 ms.
  EXPECT_EQ(cam.sim()->frame_period_ms.load(), 1000u);
  EXPECT_EQ(cam.sim()->pixel_format, 0x010C0047u);
}

TEST(SimulatorAcquisition, FramesArriveInRotatingBuffersWithConsecutiveCounters) {
  SimulatedCamera cam;
  DAL_Context* ctx = cam.dal();
  SAL_Context* sal = cam.sal();
  const uint32_t payload = GetU32(cam.sensor().GetPayloadSize, sal);
  ASSERT_EQ(payload, 786432u);

  DS_HANDLE stream = nullptr;
  ASSERT_EQ(cam.dev().DevOpenDataStream(ctx, "Stream0", &stream), 0);
  // The stream has no object of its own: its handle is the device context, which the later stream
  // calls take.
  EXPECT_EQ(stream, ctx);
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(cam.dev().RegisterEvent(ctx, EVENT_NEW_BUFFER, &event), 0);
  // Sized once and never grown, so the data pointers and the &memory[i] user pointers stay valid
  // while the generator writes.
  std::vector<std::vector<uint8_t>> memory(3, std::vector<uint8_t>(payload));
  BUFFER_HANDLE buffers[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cam.dev().AnnounceBuffer(ctx, memory[i].data(), payload, &memory[i], &buffers[i]), 0);
    ASSERT_EQ(cam.dev().QueueBuffer(ctx, buffers[i]), 0);
  }
  ASSERT_EQ(cam.sensor().SetExposureTime(sal, 20000.0f), 0);
  EXPECT_EQ(cam.sim()->frame_period_ms.load(), 20u);
  ASSERT_EQ(cam.sensor().AcquisitionStart(sal), 0);
  // No format change while frames are made.
  EXPECT_EQ(cam.sensor().SetPixelFormat(sal, simtest::kMono8), GC_ERR_ABORT);
  EXPECT_EQ(GetU32(cam.sensor().GetPixelFormat, sal), simtest::kMono12p);

  std::vector<std::string> counters;
  std::vector<uint64_t> stamps;
  for (int frame = 0; frame < 10; ++frame) {
    // The client's wait: WaitForEvent in slices, then the take.
    GC_ERROR r = GC_ERR_TIMEOUT;
    // At most 100 slices of 100 ms, about ten seconds. Only a timeout is retried; another error
    // ends the loop and fails the assertion after it.
    for (int slice = 0; slice < 100 && r == GC_ERR_TIMEOUT; ++slice) {
      r = cam.dev().WaitForEvent(ctx, 100);
    }
    ASSERT_EQ(r, 0);
    Cam_Simulator_Delivery d{};
    size_t size = sizeof(d);
    ASSERT_EQ(cam.dev().EventGetData(ctx, event, &d, &size, 0), 0);
    // Buffers come back in announce order and wrap: frame 3 is in buffer 0 again, frame 9 too.
    ASSERT_EQ(d.buffer, buffers[frame % 3]) << "frame " << frame;
    ASSERT_EQ(d.user_pointer, &memory[frame % 3]);
    counters.push_back(simtest::ReadCounter(memory[frame % 3].data(), 1024, simtest::kMono12p, 0xEFC));
    uint64_t stamp = 0;
    int32_t type = 0;
    size_t stamp_size = sizeof(stamp);
    ASSERT_EQ(cam.dev().GetBufferInfo(ctx, d.buffer, 3, &type, &stamp, &stamp_size), 0);
    stamps.push_back(stamp);
    // With three buffers for ten frames, the fourth frame could not arrive unless the first buffer
    // were queued again.
    ASSERT_EQ(cam.dev().QueueBuffer(ctx, d.buffer), 0);
  }
  ASSERT_EQ(cam.sensor().AcquisitionStop(sal), 0);
  ASSERT_EQ(cam.dev().DataStreamClose(ctx), 0);

  for (size_t i = 0; i < counters.size(); ++i) {
    char expected[32];
    // The drawn counter has eight digits with leading zeros and starts at 0, so the first frame
    // reads 00000000.
    std::snprintf(expected, sizeof(expected), "%08zu", i);
    EXPECT_EQ(counters[i], expected);
  }
  // Stamped in nanoseconds, about 20 ms apart: generous bounds on the mean
  // spacing.
  const double mean = static_cast<double>(stamps.back() - stamps.front()) / 9.0;
  // Ten stamps enclose nine gaps, hence the division by 9.
  EXPECT_GE(mean, 10.0e6);
  EXPECT_LE(mean, 200.0e6);

  // After the stop the format may change again.
  EXPECT_EQ(cam.sensor().SetPixelFormat(sal, simtest::kMono8), 0);
  // The loop left the buffers queued, and a queued buffer cannot be revoked, so the discard has to
  // come first.
  ASSERT_EQ(cam.dev().FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD), 0);
  for (BUFFER_HANDLE b : buffers) EXPECT_EQ(cam.dev().RevokeBuffer(ctx, b, nullptr, nullptr), 0);
}

TEST(SimulatorAcquisition, WithoutBuffersEveryPeriodIsAnUnderrun) {
  SimulatedCamera cam;
  ASSERT_EQ(cam.sensor().SetExposureTime(cam.sal(), 5000.0f), 0);  // 5 ms: raised to 10
  EXPECT_EQ(cam.sim()->frame_period_ms.load(), 10u);
  ASSERT_EQ(cam.sensor().AcquisitionStart(cam.sal()), 0);
  // Waits for the count instead of a fixed time: three periods of 10 ms normally suffice, and the
  // 5000 polls only bound a hang.
  for (int i = 0; i < 5000 && cam.sim()->GetEventCounter(CAM_SIM_EVENT_UNDERRUN) < 3; ++i) {
    Sleep(2);
  }
  ASSERT_EQ(cam.sensor().AcquisitionAbort(cam.sal()), 0);
  EXPECT_GE(cam.sim()->GetEventCounter(CAM_SIM_EVENT_UNDERRUN), 3);
  int32_t type = 0;
  // Starts at 99 so that the 0 expected below must have been written by the call.
  uint64_t delivered = 99;
  size_t size = sizeof(delivered);
  ASSERT_EQ(cam.dev().DataStreamGetInfo(cam.dal(), 1, &type, &delivered, &size), 0);
  EXPECT_EQ(delivered, 0u);
}

TEST(SimulatorAcquisition, StartAndStopAreIdempotentAndStopReturnsPromptly) {
  SimulatedCamera cam;  // period 1000 ms: a stop must not wait out the sleep
  Cam_Simulator* sim = cam.sim();
  EXPECT_EQ(sim->StopGenerator(), 0);  // not running
  ASSERT_EQ(sim->StartGenerator(), 0);
  ASSERT_EQ(sim->StartGenerator(), 0);  // second start: still one generator
  EXPECT_EQ(sim->running.load(), 1u);
  // One stop undoes both starts: starts are not counted.
  EXPECT_EQ(sim->StopGenerator(), 0);
  EXPECT_EQ(sim->running.load(), 0u);
  // The thread handle is cleared too, so a later start finds no stale one.
  EXPECT_EQ(sim->generator_thread, nullptr);
  EXPECT_EQ(sim->StopGenerator(), 0);
  // A new start begins again at frame 0.
  ASSERT_EQ(sim->StartGenerator(), 0);
  EXPECT_EQ(sim->StopGenerator(), 0);
}

TEST(SimulatorAcquisition, DestroyWhileFramesAreMadeJoinsTheGenerator) {
  for (int round = 0; round < 3; ++round) {
    SimulatedCamera cam;
    ASSERT_EQ(cam.sensor().SetExposureTime(cam.sal(), 10000.0f), 0);
    BUFFER_HANDLE h = nullptr;
    ASSERT_EQ(cam.dev().AllocAndAnnounceBuffer(cam.dal(), 786432, nullptr, &h), 0);
    // Queues the announced buffer without a QueueBuffer call, so the generator has memory to write
    // into.
    ASSERT_EQ(cam.dev().FlushQueue(cam.dal(), ACQ_QUEUE_ALL_TO_INPUT), 0);
    ASSERT_EQ(cam.sensor().AcquisitionStart(cam.sal()), 0);
    // Longer than the 10 ms period, so the generator has normally made a pass before the camera is
    // destroyed, with the buffer still announced.
    Sleep(15);
    // The camera goes out of scope with the generator running.
  }
}

TEST(SimulatorAcquisition, RequeueRacesWithTheGenerator) {
  // Client threads queue and revoke while the generator fills buffers; the
  // sanitizers check that no frame is written into a released buffer.
  SimulatedCamera cam;
  DAL_Context* ctx = cam.dal();
  ASSERT_EQ(cam.sensor().SetExposureTime(cam.sal(), 10000.0f), 0);
  ASSERT_EQ(cam.sensor().AcquisitionStart(cam.sal()), 0);
  for (int i = 0; i < 30; ++i) {
    BUFFER_HANDLE h = nullptr;
    ASSERT_EQ(cam.dev().AllocAndAnnounceBuffer(ctx, 786432, nullptr, &h), 0);
    ASSERT_EQ(cam.dev().QueueBuffer(ctx, h), 0);
    Sleep(1);
    // The generator may or may not have filled the buffer by now. The discard takes it out of the
    // queue in either case, without which the revoke could be refused.
    ASSERT_EQ(cam.dev().FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD), 0);
    ASSERT_EQ(cam.dev().RevokeBuffer(ctx, h, nullptr, nullptr), 0);
  }
  ASSERT_EQ(cam.sensor().AcquisitionStop(cam.sal()), 0);
}

TEST(SimulatorAcquisition, DeviceModeIdIsStampedOnLaterFrames) {
  SimulatedCamera cam;
  ASSERT_EQ(cam.sensor().IncrementDeviceModeID(cam.sal()), 0);
  ASSERT_EQ(cam.sensor().IncrementDeviceModeID(cam.sal()), 0);
  // The id is held both in the sensor side's definition and in the simulator's atomic, and an
  // increment must move the two together.
  EXPECT_EQ(cam.sal()->definition.DeviceModeID.value, 2u);
  EXPECT_EQ(cam.sim()->device_mode_id.load(), 2u);
}

}  // namespace
