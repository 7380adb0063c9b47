// Third-generation get names served by the acquisition and frame API:
// "acquisition_status", "image_black_level", "available_bandwidth",
// "buffers_queue_size", the acquisition buffer size and the transport's
// buffer size, packet size and buffer commit count, on a fake USB 3.0
// camera.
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
    usb_camera_ = scope_.Add(kSerial, fake_usb::Scope::kKnownModel);
    usb_camera_->packet_size = kPacketSize;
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

  // Value, minimum, maximum and step of a name; -1 where a part failed.
  struct Range {
    int32_t value, minimum, maximum, step;
    bool operator==(const Range&) const = default;
  };
  Range RangeOf(const std::string& name) {
    Range out{-1, -1, -1, -1};
    int32_t* parts[] = {&out.value, &out.minimum, &out.maximum, &out.step};
    const char* modifiers[] = {"", ":min", ":max", ":inc"};
    for (int i = 0; i < 4; ++i) {
      int32_t v = 0;
      if (Get((name + modifiers[i]).c_str(), &v) == KV_OK) *parts[i] = v;
    }
    return out;
  }
  // The state's family and the context's, as the open sets both.
  void SetFamily(uint32_t family) {
    state_->Family = family;
    handle_->camera->model_family = family;
  }

  static constexpr uint32_t kPacketSize = 1024;
  fake_usb::Scope scope_;
  fake_usb::Camera* usb_camera_ = nullptr;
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

// The acquisition buffer: fixed on the zy family; on the za, zk and ze
// families at least what the committed transport buffers, the transport
// memory (48234496 bytes) and three frames and three transfers hold, at most
// 2048 transfers.
TEST_F(Kv3AcquisitionGet, AcquisitionBufferSizeByFamilyFrameAndCommitCount) {
  struct Case {
    const char* what;
    uint32_t family;
    uint32_t width, height;  // the image (the ze family uses the mode's)
    uint8_t output_bits;
    uint32_t transfer_size;
    uint32_t commit;
    Range expected;
  };
  state_->ModeDescriptor[0] = 4096;
  state_->ModeDescriptor[1] = 3072;
  state_->AcqBufferSize = 53248000;
  const Case cases[] = {
      {"zy fixed", 3, 640, 480, 8, 65536, 46, {53248000, 32768000, 1073741824, 4096}},
      {"zk small frame: the transport memory", 5, 640, 480, 8, 65536, 46,
       {53248000, 48234496, 134217728, 65536}},
      {"za as zk", 2, 640, 480, 8, 65536, 46, {53248000, 48234496, 134217728, 65536}},
      // 4096 x 3072 x 2 bytes fill 384 transfers: 1155 transfers.
      {"zk large 16-bit frame", 5, 4096, 3072, 12, 65536, 46,
       {53248000, 75694080, 134217728, 65536}},
      {"zk 8-bit large frame", 5, 4096, 3072, 8, 65536, 46,
       {53248000, 48234496, 134217728, 65536}},
      // 1000 committed transfers of 64 KiB.
      {"zk many committed", 5, 640, 480, 8, 65536, 1000, {53248000, 65536000, 134217728, 65536}},
      // The ze family counts the 4096 x 3072 mode, not the 64 x 64 image.
      {"ze mode size", 6, 64, 64, 12, 65536, 46, {53248000, 75694080, 134217728, 65536}},
      // 2048 transfers of 4 MiB do not fit a 32-bit value.
      {"zk huge transfers", 5, 640, 480, 8, 4194304, 3,
       {53248000, 48234496, 2147483647, 4194304}},
      {"zk no transfer size", 5, 640, 480, 8, 0, 46, {53248000, 48234496, 48234496, 0}},
  };
  for (const Case& c : cases) {
    SetFamily(c.family);
    state_->Width = c.width;
    state_->Height = c.height;
    state_->OutputBitDepth = c.output_bits;
    state_->TransferSize = c.transfer_size;
    ztTransportBufferCommitCount(handle_->camera) = c.commit;
    EXPECT_EQ(c.expected, RangeOf("acq_buffer_size")) << c.what;
  }
  for (uint32_t family : {0u, 1u}) {
    SetFamily(family);
    int32_t v = 0;
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("acq_buffer_size", &v)) << family;
  }
}

// The transport buffer in packets of the camera's packet size P: zf 5..100,
// za 64..1024, zk and ze 64..4096 while the committed buffers fit the
// transport memory.
TEST_F(Kv3AcquisitionGet, TransportBufferSizeInPacketsByFamily) {
  struct Case {
    const char* what;
    uint32_t family;
    uint32_t commit;
    Range expected;
  };
  state_->TransferSize = 20480;
  const Case cases[] = {
      {"zf", 1, 46, {20480, 5120, 102400, 1024}},
      {"za", 2, 46, {20480, 65536, 1048576, 1024}},
      // 46 buffers of 4 MiB exceed the transport memory: 48234496 / 46.
      {"zk 46 committed", 5, 46, {20480, 65536, 1048576, 1024}},
      {"zk 8 committed", 5, 8, {20480, 65536, 4194304, 1024}},
      {"ze none committed", 6, 0, {20480, 65536, 4194304, 1024}},
  };
  for (const Case& c : cases) {
    SetFamily(c.family);
    ztTransportBufferCommitCount(handle_->camera) = c.commit;
    EXPECT_EQ(c.expected, RangeOf("acq_transport_buffer_size")) << c.what;
  }
  int32_t v = 0;
  for (uint32_t family : {0u, 3u}) {
    SetFamily(family);
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("acq_transport_buffer_size", &v)) << family;
  }
  // A camera that does not tell its packet size: the read's code.
  usb_camera_->packet_size = 0;
  SetFamily(1);
  EXPECT_EQ(KV_NOT_SUPPORTED, Get("acq_transport_buffer_size", &v));
}

TEST_F(Kv3AcquisitionGet, TransportPacketSizeIsTheCamerasOnTheZfFamilyWithinItsTable) {
  SetFamily(1);
  EXPECT_EQ((Range{1024, 1312, 5776, 1}), RangeOf("acq_transport_packet_size"));
  for (uint32_t family : {0u, 2u, 3u, 5u, 6u}) {
    SetFamily(family);
    EXPECT_EQ((Range{1024, 1024, 1024, 1}), RangeOf("acq_transport_packet_size")) << family;
  }
  usb_camera_->packet_size = 4816;
  EXPECT_EQ(4816, Value("acq_transport_packet_size"));
  usb_camera_->packet_size = 0;
  int32_t v = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED, Get("acq_transport_packet_size", &v));
}

// The commit count is fixed except on the zk and ze families, where it is
// the context's and may go up to what the transport memory holds.
TEST_F(Kv3AcquisitionGet, TransportBufferCommitByFamily) {
  struct Case {
    uint32_t family;
    uint32_t transfer_size;
    Range expected;
  };
  ztTransportBufferCommitCount(handle_->camera) = 46;
  for (const Case& c : {Case{0, 65536, {10, 10, 10, 0}}, Case{1, 65536, {10, 10, 10, 0}},
                        Case{2, 65536, {46, 46, 46, 0}}, Case{3, 65536, {1, 1, 1, 0}},
                        Case{5, 65536, {46, 3, 736, 1}}, Case{6, 1048576, {46, 3, 46, 1}},
                        Case{6, 0, {46, 3, 0, 1}}}) {
    SetFamily(c.family);
    state_->TransferSize = c.transfer_size;
    EXPECT_EQ(c.expected, RangeOf("acq_transport_buffer_commit")) << c.family;
  }
  SetFamily(4);
  int32_t v = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("acq_transport_buffer_commit", &v));
  SetFamily(5);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO, Get("acq_transport_buffer_commit:other", &v));
}

}  // namespace
