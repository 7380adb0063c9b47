// The generic simulated camera opened as the simulator enumerator opens it
// and driven end to end through the GenTL-style client calls: its format
// through the port, frames from the generator in rotating buffers through
// the stream, buffer and event calls, the camera-wide init-to-defaults of
// the cross-layer and temperature layers, and the maintenance thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/TAL/TAL_Context.h"
#include "platform/kv_log.h"
#include "tests/Layers/CAL/simulated_cal_camera.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"
#include "tests/support/temp_dir.h"

namespace {

using caltest::SimulatedCalCamera;

// Buffer information ids and stream flags of the GenTL standard.
constexpr uint32_t kBufferInfoTimestamp = 3;
constexpr uint32_t kBufferInfoNewData = 4;
constexpr uint32_t kBufferInfoIsIncomplete = 7;
constexpr uint32_t kBufferInfoWidth = 10;
constexpr uint32_t kBufferInfoHeight = 11;
constexpr uint32_t kBufferInfoFrameId = 16;
constexpr uint32_t kBufferInfoPixelFormat = 20;
constexpr uint64_t kGenTLInfinite = ~0ull;
constexpr uint32_t kStopFlagsKill = 1;
// Value of the counter digits in a 12-bit frame.
constexpr uint32_t kDrawValue12 = CAM_SIMULATOR_DRAW_VALUE & 0xFFF;
constexpr uint64_t kSimulatorLinkMaximum = 2000000000ull;  // interface type 4

class CalSimulatedCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    saved_flash_ = Simul_File_GetPath();
    Simul_File_SetPath(dir_.Path("flash_content.bin"));
  }
  void TearDown() override {
    Simul_File_SetPath(saved_flash_);
    TraceLevel = saved_level_;
  }

  kvtest::TempDir dir_{"cal_simcam"};
  std::string saved_flash_;
  uint8_t saved_level_ = 0;
};

uint32_t ReadU32(fgentl_context_t* h, uint64_t address, int32_t* result = nullptr) {
  uint32_t value = 0xDEADBEEF;
  size_t size = sizeof(value);
  const int32_t r = FGTL_ReadPort(h, address, &value, &size);
  if (result != nullptr) {
    *result = r;
  } else {
    EXPECT_EQ(r, GC_ERR_SUCCESS) << std::hex << "read 0x" << address;
  }
  return value;
}

uint64_t ReadU64(fgentl_context_t* h, uint64_t address) {
  uint64_t value = 0xDEADBEEF;
  size_t size = sizeof(value);
  EXPECT_EQ(FGTL_ReadPort(h, address, &value, &size), GC_ERR_SUCCESS)
      << std::hex << "read 0x" << address;
  return value;
}

float ReadF32(fgentl_context_t* h, uint64_t address) {
  float value = -1.0f;
  size_t size = sizeof(value);
  EXPECT_EQ(FGTL_ReadPort(h, address, &value, &size), GC_ERR_SUCCESS)
      << std::hex << "read 0x" << address;
  return value;
}

template <class T>
int32_t Write(fgentl_context_t* h, uint64_t address, T value) {
  size_t size = sizeof(value);
  return FGTL_WritePort(h, address, &value, &size);
}

template <class T>
T BufferInfo(fgentl_context_t* h, BUFFER_HANDLE buffer, uint32_t command) {
  T value{};
  int32_t type = 0;
  size_t size = sizeof(value);
  EXPECT_EQ(FGTL_GetBufferInfo(h, buffer, command, &type, &value, &size), GC_ERR_SUCCESS)
      << "buffer info " << command;
  return value;
}

TEST_F(CalSimulatedCamera, OpenBuildsACompleteContextOfTheSimulatedModel) {
  SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  CAL_Context* cal = cam.cal();
  EXPECT_EQ(cal->api_magic, CAL_API_MAGIC);
  EXPECT_EQ(CAL_CheckContext(cal), GC_ERR_SUCCESS);
  EXPECT_EQ(cal->DAL_ctx.attributes.model_id, 142u);
  EXPECT_EQ(DAL_GetAttrSensorType(&cal->DAL_ctx), 6u);
  EXPECT_EQ(DAL_GetAttrInterfaceType(&cal->DAL_ctx), 4u);
  EXPECT_EQ(cal->DAL_ctx.os_driver_handle, cal);
  EXPECT_EQ(cam.simulator()->owner, cal);
  EXPECT_EQ(cam.start_result(), GC_ERR_SUCCESS);
  // Every slot of the temperature table and every slot of the cross-layer
  // table that the common set serves holds a function.
  EXPECT_EQ(TAL_FirstEmptySlot(&cal->TAL_ctx.handlers), TAL_HANDLER_COUNT);
  EXPECT_EQ(CHF_FirstEmptyCommonSlot(&cal->CHF_ctx.handlers), 0u);
  // The partitions context reads the simulated flash through FAL_ctx.
  EXPECT_NE(cal->FAL_ctx_partitions.Read_Buffer, nullptr);
  EXPECT_EQ(cal->FAL_ctx_partitions._low.Flash_Read, cal->FAL_ctx._low.Flash_Read);
  EXPECT_EQ(cam.Close(), GC_ERR_SUCCESS);
}

TEST_F(CalSimulatedCamera, PortReportsTheSimulatedFormat) {
  SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  fgentl_context_t* h = cam.handle();
  EXPECT_EQ(ReadU32(h, FGenTL_FID_Width), 1024u);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_Height), 512u);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_PixelFormat), 0x010C0047u);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_PayloadSize), 786432u);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_PayloadSize_Max), 786432u);
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_ExposureTime), 1000000.0f);

  // A smaller Mono8 window changes the payload, not its maximum.
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_Width, 640), GC_ERR_SUCCESS);
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_Height, 480), GC_ERR_SUCCESS);
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_PixelFormat, simtest::kMono8), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_PayloadSize), 307200u);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_PayloadSize_Max), 524288u);
  // A value of the wrong size never reaches the sensor.
  uint16_t narrow = 8;
  size_t size = sizeof(narrow);
  EXPECT_EQ(FGTL_WritePort(h, FGenTL_FID_Width, &narrow, &size), GC_ERR_INVALID_BUFFER);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_Width), 640u);
}

TEST_F(CalSimulatedCamera, TwoOpensAreIndependentCameras) {
  SimulatedCalCamera first;
  SimulatedCalCamera second;
  ASSERT_EQ(first.Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(second.Open(), GC_ERR_SUCCESS);
  EXPECT_NE(first.cal(), second.cal());
  EXPECT_NE(first.simulator(), second.simulator());
  EXPECT_EQ(Write<uint32_t>(first.handle(), FGenTL_FID_Width, 320), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadU32(first.handle(), FGenTL_FID_Width), 320u);
  EXPECT_EQ(ReadU32(second.handle(), FGenTL_FID_Width), 1024u);
  EXPECT_EQ(first.Close(), GC_ERR_SUCCESS);
  // The second camera still works after the first one is gone.
  EXPECT_EQ(ReadU32(second.handle(), FGenTL_FID_Height), 512u);
}

// One delivered frame as the client sees it.
struct Frame {
  BUFFER_HANDLE buffer = nullptr;
  void* user_pointer = nullptr;
  std::string counter;
  uint64_t frame_id = 0;
  uint64_t timestamp = 0;
};

TEST_F(CalSimulatedCamera, FramesArriveThroughTheClientInRotatingBuffers) {
  SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  fgentl_context_t* h = cam.handle();
  const uint32_t payload = ReadU32(h, FGenTL_FID_PayloadSize);
  ASSERT_EQ(payload, 786432u);

  constexpr int kBuffers = 3;
  constexpr int kFrames = 10;
  std::vector<std::vector<uint8_t>> memory(kBuffers, std::vector<uint8_t>(payload));
  BUFFER_HANDLE buffers[kBuffers] = {};
  for (int i = 0; i < kBuffers; ++i) {
    ASSERT_EQ(FGTL_AnnounceBuffer(h, memory[i].data(), payload, &memory[i], &buffers[i]),
              GC_ERR_SUCCESS);
    ASSERT_EQ(FGTL_QueueBuffer(h, buffers[i]), GC_ERR_SUCCESS);
  }
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(FGTL_RegisterEvent(h, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
  ASSERT_EQ(Write<float>(h, FGenTL_FID_ExposureTime, 20000.0f), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_ExposureTime), 20000.0f);

  ASSERT_EQ(FGTL_DSStartAcquisition(h, 0, kGenTLInfinite), GC_ERR_SUCCESS);
  ASSERT_EQ(Write<uint32_t>(h, FGenTL_FID_AcquisitionStart, 0), GC_ERR_SUCCESS);
  // The format is locked while frames are made.
  EXPECT_NE(Write<uint32_t>(h, FGenTL_FID_PixelFormat, simtest::kMono8), GC_ERR_SUCCESS);

  std::vector<Frame> frames;
  for (int n = 0; n < kFrames; ++n) {
    Cam_Simulator_Delivery delivery{};
    size_t size = sizeof(delivery);
    ASSERT_EQ(FGTL_EventGetData(event, &delivery, &size, 5000), GC_ERR_SUCCESS) << "frame " << n;
    ASSERT_EQ(size, sizeof(delivery));
    Frame f;
    f.buffer = delivery.buffer;
    f.user_pointer = delivery.user_pointer;
    auto* mem = static_cast<std::vector<uint8_t>*>(delivery.user_pointer);
    ASSERT_TRUE(mem == &memory[0] || mem == &memory[1] || mem == &memory[2]);
    f.counter = simtest::ReadCounter(mem->data(), 1024, simtest::kMono12p, kDrawValue12);
    f.frame_id = BufferInfo<uint64_t>(h, delivery.buffer, kBufferInfoFrameId);
    f.timestamp = BufferInfo<uint64_t>(h, delivery.buffer, kBufferInfoTimestamp);
    EXPECT_EQ(BufferInfo<size_t>(h, delivery.buffer, kBufferInfoWidth), 1024u);
    EXPECT_EQ(BufferInfo<size_t>(h, delivery.buffer, kBufferInfoHeight), 512u);
    EXPECT_EQ(BufferInfo<uint64_t>(h, delivery.buffer, kBufferInfoPixelFormat), simtest::kMono12p);
    frames.push_back(f);
    ASSERT_EQ(FGTL_QueueBuffer(h, delivery.buffer), GC_ERR_SUCCESS);
  }
  const int64_t underruns = cam.simulator()->GetEventCounter(CAM_SIM_EVENT_UNDERRUN);

  // The stop as the acquisition code does it.
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_AcquisitionStop, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(FGTL_DSStopAcquisition(h, kStopFlagsKill), GC_ERR_SUCCESS);
  EXPECT_EQ(FGTL_FlushQueue(h, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
  for (int i = 0; i < kBuffers; ++i) {
    void* data = nullptr;
    void* user = nullptr;
    EXPECT_EQ(FGTL_RevokeBuffer(h, buffers[i], &data, &user), GC_ERR_SUCCESS);
    EXPECT_EQ(data, memory[i].data());
    EXPECT_EQ(user, &memory[i]);
  }
  for (int drained = 0; drained < 1000; ++drained) {
    Cam_Simulator_Delivery left{};
    size_t size = sizeof(left);
    if (FGTL_EventGetData(event, &left, &size, 1) != GC_ERR_SUCCESS) break;
  }
  EXPECT_EQ(FGTL_UnregisterEvent(h, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  // The handle of an unregistered event is refused.
  size_t size = 0;
  EXPECT_EQ(FGTL_EventGetData(event, nullptr, &size, 0), GC_ERR_INVALID_HANDLE);

  // Buffers are used in turn, and each frame's drawn counter is its frame id.
  for (int n = 0; n < kFrames; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    EXPECT_EQ(frames[n].buffer, buffers[n % kBuffers]);
    EXPECT_EQ(frames[n].user_pointer, &memory[n % kBuffers]);
    char expected[16];
    std::snprintf(expected, sizeof(expected), "%08llu",
                  static_cast<unsigned long long>(frames[n].frame_id));
    EXPECT_EQ(frames[n].counter, expected);
    if (n > 0) {
      EXPECT_GT(frames[n].frame_id, frames[n - 1].frame_id);
    }
  }
  // Without a frame lost for want of a buffer, the counters run 0, 1, 2...
  if (underruns == 0) {
    for (int n = 0; n < kFrames; ++n) EXPECT_EQ(frames[n].frame_id, static_cast<uint64_t>(n));
  }
  // Nanoseconds, about 20 ms apart; only generous bounds on the mean spacing.
  const double mean =
      static_cast<double>(frames.back().timestamp - frames.front().timestamp) / (kFrames - 1);
  EXPECT_GE(mean, 10.0e6);
  EXPECT_LE(mean, 200.0e6);

  // After the stop the format may change again.
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_PixelFormat, simtest::kMono8), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_PayloadSize), 524288u);
}

TEST_F(CalSimulatedCamera, LostFramePeriodPostsEveryFifthFrameIncomplete) {
  SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  fgentl_context_t* h = cam.handle();
  const uint32_t payload = ReadU32(h, FGenTL_FID_PayloadSize);
  constexpr int kBuffers = 3;
  constexpr int kFrames = 15;
  std::vector<std::vector<uint8_t>> memory(kBuffers, std::vector<uint8_t>(payload));
  BUFFER_HANDLE buffers[kBuffers] = {};
  for (int i = 0; i < kBuffers; ++i) {
    ASSERT_EQ(FGTL_AnnounceBuffer(h, memory[i].data(), payload, nullptr, &buffers[i]),
              GC_ERR_SUCCESS);
    ASSERT_EQ(FGTL_QueueBuffer(h, buffers[i]), GC_ERR_SUCCESS);
  }
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(FGTL_RegisterEvent(h, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
  ASSERT_EQ(Write<float>(h, FGenTL_FID_ExposureTime, 10000.0f), GC_ERR_SUCCESS);
  cam.simulator()->SetLostFramePeriod(5);

  ASSERT_EQ(FGTL_DSStartAcquisition(h, 0, kGenTLInfinite), GC_ERR_SUCCESS);
  ASSERT_EQ(Write<uint32_t>(h, FGenTL_FID_AcquisitionStart, 0), GC_ERR_SUCCESS);
  std::vector<uint64_t> incomplete_ids;
  for (int n = 0; n < kFrames; ++n) {
    Cam_Simulator_Delivery delivery{};
    size_t size = sizeof(delivery);
    ASSERT_EQ(FGTL_EventGetData(event, &delivery, &size, 5000), GC_ERR_SUCCESS) << "frame " << n;
    const uint64_t frame_id = BufferInfo<uint64_t>(h, delivery.buffer, kBufferInfoFrameId);
    // Frames come in order; only delivered frames count towards the period.
    EXPECT_EQ(frame_id, static_cast<uint64_t>(n));
    if (BufferInfo<uint8_t>(h, delivery.buffer, kBufferInfoIsIncomplete) != 0) {
      incomplete_ids.push_back(frame_id);
      EXPECT_EQ(BufferInfo<uint8_t>(h, delivery.buffer, kBufferInfoNewData), 0u);
    }
    ASSERT_EQ(FGTL_QueueBuffer(h, delivery.buffer), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_AcquisitionStop, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(FGTL_DSStopAcquisition(h, kStopFlagsKill), GC_ERR_SUCCESS);
  EXPECT_EQ(FGTL_FlushQueue(h, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
  for (BUFFER_HANDLE buffer : buffers) {
    EXPECT_EQ(FGTL_RevokeBuffer(h, buffer, nullptr, nullptr), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(FGTL_UnregisterEvent(h, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  EXPECT_EQ(incomplete_ids, (std::vector<uint64_t>{4, 9, 14}));
}

TEST_F(CalSimulatedCamera, KilledEventEndsTheWaitOfTheClient) {
  SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  fgentl_context_t* h = cam.handle();
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(FGTL_RegisterEvent(h, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
  // No acquisition: a short wait times out.
  Cam_Simulator_Delivery delivery{};
  size_t size = sizeof(delivery);
  EXPECT_EQ(FGTL_EventGetData(event, &delivery, &size, 0), GC_ERR_TIMEOUT);
  EXPECT_EQ(FGTL_EventKill(event), GC_ERR_SUCCESS);
  size = sizeof(delivery);
  EXPECT_EQ(FGTL_EventGetData(event, &delivery, &size, 5000), KVGC_ERR_EVENT_KILLED);
  EXPECT_EQ(FGTL_UnregisterEvent(h, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
}

TEST_F(CalSimulatedCamera, InitToDefaultsRestoresCrossLayerAndTemperatureDefaults) {
  SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  fgentl_context_t* h = cam.handle();
  CAL_Context* cal = cam.cal();

  // The temperature layer's start values on a model without temperature
  // configuration.
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_DeviceTemperatureControlTarget_Min), -40.0f);
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_DeviceTemperatureControlTarget_Max), 100.0f);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceTemperatureControlMode), 0u);

  // Move the cross-layer values away from their defaults through the port.
  const uint64_t maximum = ReadU64(h, FGenTL_FID_DeviceLinkThroughputLimit_Max);
  EXPECT_EQ(maximum, kSimulatorLinkMaximum);
  // (The limit first: the simulated sensor, which has no clock to slow
  // down, refuses a limit with the mode on, and so switching the mode on is
  // refused too and leaves it off; it is put on in the context here.)
  EXPECT_EQ(Write<uint64_t>(h, FGenTL_FID_DeviceLinkThroughputLimit, maximum / 2),
            GC_ERR_SUCCESS);
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_DeviceLinkThroughputLimitMode, 1),
            GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceLinkThroughputLimitMode), 0u);
  cal->CHF_ctx.link_throughput_limit_mode = 1;
  EXPECT_EQ(Write<uint64_t>(h, FGenTL_FID_DeviceLinkThroughputLimit, maximum / 4),
            GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_DeviceUnitSelector, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(Write<uint32_t>(h, FGenTL_FID_DeviceUnitRegisterSelector, 3), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceLinkThroughputLimitMode), 1u);
  EXPECT_EQ(ReadU64(h, FGenTL_FID_DeviceLinkThroughputLimit), maximum / 2);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceUnitSelector), 2u);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceUnitRegisterSelector), 3u);
  cal->TAL_ctx.control_mode = 2;

  // The camera-wide command stops at the simulated sensor layer, which has
  // no init-to-defaults of its own: the later layers keep their values.
  EXPECT_EQ(FGTL_WritePort(h, FGenTL_FID_DeviceInitToDefaults, nullptr, nullptr),
            GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceUnitSelector), 2u);

  // The two layers' own init-to-defaults, as the camera-wide one calls
  // them, under the transaction lock.
  ASSERT_EQ(CAL_LockTransaction(cal, "test"), GC_ERR_SUCCESS);
  const GC_ERROR tal = cal->TAL_ctx.handlers.DeviceInitToDefaults(&cal->TAL_ctx);
  const GC_ERROR chf = cal->CHF_ctx.handlers.DeviceInitToDefaults(&cal->CHF_ctx);
  ASSERT_EQ(CAL_UnLockTransaction(cal, "test"), GC_ERR_SUCCESS);
  EXPECT_EQ(tal, GC_ERR_SUCCESS);
  EXPECT_EQ(chf, GC_ERR_SUCCESS);

  // Mode off, limit at its maximum, unit 1 and register 8.
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceLinkThroughputLimitMode), 0u);
  EXPECT_EQ(ReadU64(h, FGenTL_FID_DeviceLinkThroughputLimit), maximum);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceUnitSelector), 1u);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceUnitRegisterSelector), 8u);
  EXPECT_EQ(cal->CHF_ctx.link_throughput_limit_mode, 0u);
  EXPECT_EQ(cal->CHF_ctx.link_throughput_limit, kSimulatorLinkMaximum);
  // The default temperature set's init-to-defaults keeps what it holds.
  EXPECT_EQ(ReadU32(h, FGenTL_FID_DeviceTemperatureControlMode), 2u);
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_DeviceTemperatureControlTarget_Min), -40.0f);
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_DeviceTemperatureControlTarget_Max), 100.0f);

  // Neither table has a gap, and the check still passes.
  EXPECT_EQ(CHF_FirstEmptyCommonSlot(&cal->CHF_ctx.handlers), 0u);
  EXPECT_EQ(TAL_FirstEmptySlot(&cal->TAL_ctx.handlers), TAL_HANDLER_COUNT);
  EXPECT_EQ(CAL_CheckContext(cal), GC_ERR_SUCCESS);
}

TEST_F(CalSimulatedCamera, CheckRefusesTheSimulatedContextWithATemperatureGap) {
  SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  CAL_Context* cal = cam.cal();
  ASSERT_EQ(CAL_LockTransaction(cal, "test"), GC_ERR_SUCCESS);  // keep the poll away
  const TAL_PollFn saved_poll = cal->TAL_ctx.handlers.DeviceTemperatureControlPoll;
  cal->TAL_ctx.handlers.DeviceTemperatureControlPoll = nullptr;
  EXPECT_EQ(TAL_FirstEmptySlot(&cal->TAL_ctx.handlers), TAL_HANDLER_COUNT - 1);
  EXPECT_EQ(CAL_CheckContext(cal), GC_ERR_INVALID_PARAMETER);
  cal->TAL_ctx.handlers.DeviceTemperatureControlPoll = saved_poll;
  EXPECT_EQ(CAL_CheckContext(cal), GC_ERR_SUCCESS);
  ASSERT_EQ(CAL_UnLockTransaction(cal, "test"), GC_ERR_SUCCESS);

  // A cross-layer slot of the common set that went missing is named.
  const CHF_EventFn saved_event = cal->CHF_ctx.handlers.EventParameterUpdated;
  cal->CHF_ctx.handlers.EventParameterUpdated = nullptr;
  EXPECT_EQ(CHF_FirstEmptyCommonSlot(&cal->CHF_ctx.handlers), 50u);
  cal->CHF_ctx.handlers.EventParameterUpdated = saved_event;
}

std::atomic<int> g_polls{0};
std::atomic<uint32_t> g_last_poll_ms{0};

GC_ERROR CountingPoll(TAL_Context*, uint32_t now_ms) {
  g_last_poll_ms.store(now_ms);
  g_polls.fetch_add(1);
  return GC_ERR_SUCCESS;
}

TEST_F(CalSimulatedCamera, MaintenanceThreadPollsTheOpenCameraAndStopsAtClose) {
  SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  CAL_Context* cal = cam.cal();
  fgentl_context_t* h = cam.handle();
  ASSERT_NE(cal->maintenance_thread, nullptr);

  // Swap in a counting poll under the lock the thread polls under.
  g_polls.store(0);
  ASSERT_EQ(CAL_LockTransaction(cal, "test"), GC_ERR_SUCCESS);
  cal->TAL_ctx.handlers.DeviceTemperatureControlPoll = CountingPoll;
  ASSERT_EQ(CAL_UnLockTransaction(cal, "test"), GC_ERR_SUCCESS);

  // Port traffic meanwhile, on the same lock.
  for (int i = 0; i < 200 && g_polls.load() < 2; ++i) {
    EXPECT_EQ(ReadU32(h, FGenTL_FID_Width), 1024u);
    Sleep(25);
  }
  EXPECT_GE(g_polls.load(), 2);
  EXPECT_NE(g_last_poll_ms.load(), 0u);

  EXPECT_EQ(cam.Close(), GC_ERR_SUCCESS);
  const int after_close = g_polls.load();
  Sleep(30);
  EXPECT_EQ(g_polls.load(), after_close);
}

}  // namespace
