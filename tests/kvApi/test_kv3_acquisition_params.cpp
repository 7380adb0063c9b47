// Third-generation get names served by the acquisition and frame API:
// "acquisition_status", "image_black_level", "available_bandwidth" and
// "buffers_queue_size", on a fake USB 3.0 camera.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "platform/kv_log.h"
#include "tests/legacy/fake_usb_camera.h"

namespace {

constexpr uint32_t kSerial = 0x00AC0115;

void* RunUntilStopped(void* argument) {
  _CAMERA* camera = static_cast<ZTDEVICEHANDLE*>(argument)->camera;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  ztStoreFlag(state->running, 1);
  while (ztLoadFlag(state->running) != 0) Sleep(1);
  return nullptr;
}

class Kv3AcquisitionGet : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.Add(kSerial, fake_usb::Scope::kKnownModel);
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle_));
    state_ = kv3API_GetState(handle_);
    ASSERT_NE(nullptr, state_);
    acquisition_ = ztAcquisitionStateOf(handle_->camera);
  }
  void TearDown() override {
    if (acquisition_ != nullptr && ztLoadFlag(acquisition_->running) != 0) ztStopAcquisition(handle_);
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  }
  // The integer answer, or the code on failure.
  int32_t Get(const char* name, int32_t* out) {
    uint8_t bytes[16] = {};
    uint32_t size = sizeof(bytes);
    uint32_t type = 0;
    const int32_t result = kv3API_GetParam(handle_, name, bytes, &size, &type);
    std::memcpy(out, bytes, 4);
    return result;
  }
  int32_t Value(const char* name) {
    int32_t v = -12345;
    EXPECT_EQ(KV_OK, Get(name, &v)) << name;
    return v;
  }
  void StartAcquiring() {
    handle_->camera->camera_ftbl.WorkerThread = RunUntilStopped;
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  }

  fake_usb::Scope scope_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  kv3API_State* state_ = nullptr;
  ZtAcquisitionState* acquisition_ = nullptr;
};

TEST_F(Kv3AcquisitionGet, AcquisitionStatusFollowsTheWorker) {
  EXPECT_EQ(0, Value("acquisition_status"));
  EXPECT_EQ(1, Value("acquisition_status:max"));
  StartAcquiring();
  EXPECT_EQ(1, Value("acquisition_status"));
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
  EXPECT_EQ(0, Value("acquisition_status"));
}

TEST_F(Kv3AcquisitionGet, ImageBlackLevelIsTheCurrentOne) {
  acquisition_->black_level = 42;
  EXPECT_EQ(42, Value("image_black_level"));
  EXPECT_EQ(0, Value("image_black_level:min"));
  EXPECT_EQ(100, Value("image_black_level:max"));
}

TEST_F(Kv3AcquisitionGet, AvailableBandwidthMeasuresKeepsAndFallsBack) {
  state_->BandwidthMax = 3600;
  state_->BandwidthAvailable = 777;
  // A family that does not measure: the bus-speed setting, kept in the state.
  state_->Family = 0;
  handle_->camera->model_family = 0;
  ASSERT_EQ(KV_OK, ztSetBusSpeed(handle_, 1234));
  EXPECT_EQ(3600, Value("available_bandwidth:max"));
  EXPECT_EQ(0, Value("available_bandwidth:min"));
  EXPECT_EQ(1234, Value("available_bandwidth"));
  EXPECT_EQ(1234u, state_->BandwidthAvailable);
  // A measuring family without a measurement thread: its code.
  handle_->camera->model_family = 5;
  int32_t v = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED, Get("available_bandwidth", &v));
  // While acquiring the measurement cannot start: the kept figure.
  StartAcquiring();
  EXPECT_EQ(1234, Value("available_bandwidth"));
}

TEST_F(Kv3AcquisitionGet, BuffersQueueSizeLimitByFamily) {
  struct Case {
    uint32_t family;
    uint8_t output_bits;
    uint32_t transfer_size;
    int32_t maximum;
  };
  state_->Width = 640;
  state_->Height = 480;
  state_->ModeDescriptor[0] = 1280;
  state_->ModeDescriptor[1] = 1024;
  state_->AcqBufferSize = 53248000;
  state_->FieldBufferCount = 4;
  for (const Case& c : {
           Case{0, 8, 65536, 128}, Case{1, 8, 65536, 128}, Case{3, 12, 0, 128},
           // 640 x 480 bytes fill 4 transfers: 5 per frame, 53248000 / 327680.
           Case{5, 8, 65536, 162}, Case{2, 8, 65536, 162},
           // Two bytes per pixel from 9 bits on: 10 transfers per frame.
           Case{5, 12, 65536, 81},
           // The ze family counts the mode size: 21 transfers per frame.
           Case{6, 8, 65536, 38},
           Case{5, 8, 0, 0},
       }) {
    state_->Family = c.family;
    state_->OutputBitDepth = c.output_bits;
    state_->TransferSize = c.transfer_size;
    EXPECT_EQ(c.maximum, Value("buffers_queue_size:max")) << c.family << " " << int(c.output_bits);
    EXPECT_EQ(3, Value("buffers_queue_size:min"));
    EXPECT_EQ(4, Value("buffers_queue_size"));
  }
}

}  // namespace
