// Image size, offsets, counters, extended features, the GenTL stream switch,
// the pixel-format scan and the output format settings on an opened
// simulated camera, through the public entry points and the device object.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/camera_model/model_fixture.h"
#include "tests/API/kvFAPI/simulator_count.h"

namespace {

using toptest::SetSimulatorCount;

class SimulatedCameraParams : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    ASSERT_EQ(KV_OK, SetSimulatorCount(1));
    ASSERT_EQ(KV_OK, kvOpenDevice(0, &handle_));
    ASSERT_NE(nullptr, handle_);
    device_ = &static_cast<kvFAPI_TopContext*>(handle_)->device;
    // The open leaves Mono8 in the camera; these tests start from Mono12p.
    ASSERT_EQ(KV_OK, SetInt("transport_pixel_format", 0x010C0047));
  }
  void TearDown() override {
    if (handle_ != nullptr) kvCloseDevice(handle_);
    SetSimulatorCount(0);
    TraceLevel = saved_level_;
  }
  int32_t SetInt(const char* name, int32_t value) {
    return kvSetParam(handle_, name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger;
    return kvGetParam(handle_, name, value, &size, &type);
  }
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    return value;
  }
  // A register of the camera, read past the parameter model.
  uint32_t CameraRegister(uint32_t address) {
    uint32_t value = 0xDEADBEEF;
    size_t size = sizeof(value);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(producer(), address, &value, &size));
    return value;
  }
  fgentl_context_t* producer() { return device_->model.gentl_.ctx_; }
  Cam_Simulator* simulator() { return producer()->cal_ctx->DAL_ctx.cam_simulator; }

  KVHANDLE handle_ = nullptr;
  kvFAPI_Device* device_ = nullptr;
  uint8_t saved_level_ = 2;
};

TEST_F(SimulatedCameraParams, TheModelUsesTheDevicesChain) {
  EXPECT_EQ(&device_->processors_chain_, device_->model.processors_chain);
  // The open built the chain for the default output format.
  EXPECT_NE(0u, device_->processors_chain_.GetProcessorsCount());
}

TEST_F(SimulatedCameraParams, WidthAndHeightRoundTrip) {
  ASSERT_EQ(KV_OK, SetInt("width", 640));
  ASSERT_EQ(KV_OK, SetInt("height", 480));
  EXPECT_EQ(640, IntOf("width"));
  EXPECT_EQ(480, IntOf("height"));
  EXPECT_EQ(640u, CameraRegister(FGenTL_FID_Width));
  EXPECT_EQ(480u, CameraRegister(FGenTL_FID_Height));
  EXPECT_EQ(640, device_->model.width.value);
  EXPECT_EQ(480, device_->model.height.value);
}

TEST_F(SimulatedCameraParams, OffsetGoesToTheCameraBeforeTheChain) {
  // The simulated sensor has no offset setter: its refusal is the answer,
  // and the chain is not asked.
  ASSERT_EQ(KV_OK, SetInt("width", 640));
  ImageProcessor* bad_pixels =
      modeltest::AddStage(&device_->processors_chain_, KVP_PROC_TYPE_BadPixelsCorrection);
  ASSERT_NE(nullptr, bad_pixels);
  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("offsetX", IntOf("offsetX:inc")));
  double offset = -1.0;
  ASSERT_EQ(KVPR_OK, bad_pixels->GetParamDouble("OffsetX", &offset));
  EXPECT_EQ(0.0, offset);
  EXPECT_EQ(0, device_->model.offsetX.value);
}

TEST_F(SimulatedCameraParams, ApiSkippedFramesCounterStartsAtZero) {
  ASSERT_EQ(KV_OK, SetInt("counter_selector", 1));
  EXPECT_EQ(0, IntOf("counter_value"));
  EXPECT_EQ(KV_INVALID_ARG, SetInt("counter_selector", 8));  // out of range
}

TEST_F(SimulatedCameraParams, ExtendedFeatureReads) {
  // The stored value of selector 4, as an integer and as a float.
  device_->model.ext_feature_values = 12.75f;
  ASSERT_EQ(KV_OK, SetInt("ext_feature_selector", 4));
  EXPECT_EQ(12, IntOf("ext_feature"));
  float real = 0.0f;
  uint32_t size = sizeof(real);
  uint32_t type = kvTypeFloat;
  ASSERT_EQ(KV_OK, kvGetParam(handle_, "ext_feature", &real, &size, &type));
  EXPECT_EQ(12.0f, real);
  // The simulated camera's lost-frame period.
  simulator()->SetLostFramePeriod(5);
  ASSERT_EQ(KV_OK, SetInt("ext_feature_selector", 1));
  EXPECT_EQ(5, IntOf("ext_feature"));
  // A selector without a read.
  ASSERT_EQ(KV_OK, SetInt("ext_feature_selector", 6));
  int32_t value = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED, GetInt("ext_feature", &value));
}

TEST_F(SimulatedCameraParams, StreamSwitchMarksTheProducer) {
  EXPECT_EQ(0, device_->model.IsGenTLLowLevelStreamingEnabled());
  ASSERT_EQ(KV_OK, SetInt("gentl_stream_en", 1));
  EXPECT_EQ(1, producer()->low_level_streaming);
  EXPECT_EQ(1, device_->model.IsGenTLLowLevelStreamingEnabled());
  EXPECT_EQ(1, IntOf("gentl_stream_en"));
  ASSERT_EQ(KV_OK, SetInt("gentl_stream_en", 0));
  EXPECT_EQ(0, producer()->low_level_streaming);
}

TEST_F(SimulatedCameraParams, PixelFormatScanTakesTheFormatsTheSimulatorAccepts) {
  KvApiToGentlParamModel& model = device_->model;
  model.output_bit_depth = {8, 0, 0, 2};
  ASSERT_EQ(KV_OK, model.UpdateKvApiParamByPixelFormatSettable());
  EXPECT_EQ(0, model.output_bit_depth.minimum);  // rescan off: unchanged

  // The simulated camera offers Mono8, Mono10, Mono12, Mono12p and
  // BayerBG12p; the last two are packed from the low bit.
  model.rescan_pixel_formats = 1;
  ASSERT_EQ(KV_OK, model.UpdateKvApiParamByPixelFormatSettable());
  EXPECT_EQ(8, model.output_bit_depth.minimum);
  EXPECT_EQ(12, model.output_bit_depth.maximum);
  EXPECT_EQ(1, model.output_bit_packing.maximum);
  EXPECT_EQ(1, model.output_bit_packing_type.value);
  EXPECT_EQ(1, model.output_bit_packing_type.minimum);
  EXPECT_EQ(1, model.output_bit_packing_type.maximum);
  // Probing set nothing: the camera keeps its format.
  EXPECT_EQ(0x010C0047u, CameraRegister(FGenTL_FID_PixelFormat));
}

// The simulated camera offers Mono8, Mono10, Mono12, Mono12p and BayerBG12p
// and starts in Mono12p.
constexpr uint32_t kSimMono8 = 0x01080001;
constexpr uint32_t kSimMono12 = 0x01100005;
constexpr uint32_t kSimMono12p = 0x010C0047;
constexpr int32_t kTransportData = 7;

TEST_F(SimulatedCameraParams, OutputDepthSwitchesTheCamerasPixelFormat) {
  // Transport data: the chain has nothing to build for any format.
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", kTransportData));
  const struct {
    const char* name;
    int32_t value;
    uint32_t format;
    int32_t packed;
  } steps[] = {
      {"output_bit_depth", 8, kSimMono8, 0},
      {"output_bit_depth", 12, kSimMono12, 0},
      {"output_bit_packing_type", 1, kSimMono12, 0},
      {"output_bit_packing", 1, kSimMono12p, 1},
      {"output_bit_depth", 12, kSimMono12p, 1},
      {"output_bit_depth", 8, kSimMono8, 0},  // no packed 8-bit format: unpacked
      {"output_bit_depth", 12, kSimMono12, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.name) + " " + std::to_string(step.value));
    ASSERT_EQ(KV_OK, SetInt(step.name, step.value));
    EXPECT_EQ(step.format, CameraRegister(FGenTL_FID_PixelFormat));
    EXPECT_EQ(step.format, device_->model.transport_pixel_format.value);
    EXPECT_EQ(static_cast<int32_t>(step.format), IntOf("transport_pixel_format"));
    EXPECT_EQ(step.format == kSimMono8 ? 8 : 12, IntOf("output_bit_depth"));
    EXPECT_EQ(step.packed, IntOf("output_bit_packing"));
  }
}

TEST_F(SimulatedCameraParams, OutputDepthSettableLeavesThePixelFormat) {
  const struct {
    int32_t depth;
    int32_t result;
  } queries[] = {
      {8, KV_OK},                    // Mono8
      {10, KV_OK},                   // Mono10
      {14, KV_PARAM_NOT_SETTABLE},   // no 14-bit format
      {20, KV_PARAM_NOT_SETTABLE},   // beyond the range
  };
  for (const auto& query : queries) {
    EXPECT_EQ(query.result, SetInt("output_bit_depth:settable", query.depth)) << query.depth;
    EXPECT_EQ(kSimMono12p, CameraRegister(FGenTL_FID_PixelFormat)) << query.depth;
    EXPECT_EQ(kSimMono12p, device_->model.transport_pixel_format.value) << query.depth;
  }
}

TEST_F(SimulatedCameraParams, TransportDataChangesNeitherCameraNorChain) {
  // The output depth the open leaves for a camera in Mono12p.
  device_->model.output_bit_depth.value = 12;
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", kTransportData));
  EXPECT_EQ(kTransportData, IntOf("imgdataformat"));
  EXPECT_EQ(kSimMono12p, CameraRegister(FGenTL_FID_PixelFormat));
  // The open built the chain for the default output format.
  EXPECT_NE(0u, device_->processors_chain_.GetProcessorsCount());
  EXPECT_EQ(12, IntOf("image_data_bit_depth"));
  EXPECT_EQ(12, IntOf("image_data_bit_depth:min"));
  EXPECT_EQ(12, IntOf("image_data_bit_depth:max"));
  EXPECT_EQ(IntOf("output_bit_depth"), IntOf("image_data_bit_depth"));
  EXPECT_EQ(0, IntOf("iscolor"));
  EXPECT_EQ(0, IntOf("cfa"));
}

TEST(ProcessingOnlyDevice, MultiSlopeModeIsStillAskedOfTheCamera) {
  void* handle = nullptr;
  ASSERT_EQ(KV_OK, OpenProcessing(&handle));
  kvFAPI_Device& device = static_cast<kvFAPI_TopContext*>(handle)->device;
  EXPECT_EQ(&device.processors_chain_, device.model.processors_chain);
  int32_t mode = -1;
  const int32_t result = device.model.GetHDR(&mode);
  EXPECT_NE(KV_OK, result);
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_INVALID_PARAMETER), result);
  // The device frees the stages of its chain.
  ASSERT_NE(nullptr, modeltest::AddStage(&device.processors_chain_, KVP_PROC_TYPE_Demosaic));
  ASSERT_EQ(KV_OK, CloseProcessing(handle));
}

// ---- a device object over the fake producer ----

TEST(DeviceOverFakeProducer, OffsetReachesTheCameraThenNeedsTheBadPixelStage) {
  FakeFeaturePort port;
  port.Set<int32_t>(modeltest::kConnectionStatus, 1);
  kvFAPI_TopContext* top = kvFAPI_AllocateTopContext();
  ASSERT_NE(nullptr, top);
  kvFAPI_Device& device = top->device;
  device.model.online = 1;
  const uint8_t saved_level = TraceLevel;
  TraceLevel = KV_DL_DISABLED;
  auto set = [&](const char* name, int32_t value) {
    uint32_t size = sizeof(value);
    return device.SetParam(name, &value, &size, kvTypeInteger);
  };
  auto get = [&](const char* name, int32_t* value) {
    uint32_t size = sizeof(*value);
    return device.GetParam(name, value, &size, kvTypeInteger);
  };
  auto camera_offset = [&] {
    int32_t value = -1;
    uint64_t size = sizeof(value);
    EXPECT_EQ(KV_OK, device.gentl_->GetReg(FGenTL_FID_OffsetX, &value, &size));
    return value;
  };

  // No bad-pixel stage: 60, yet the camera already has the offset.
  EXPECT_EQ(KV_NOT_INITIALIZED, set("offsetX", 16));
  EXPECT_EQ(16, camera_offset());
  EXPECT_EQ(0, device.model.offsetX.value);

  // Once the chain has the stage, the offset round-trips.
  ImageProcessor* bad_pixels =
      modeltest::AddStage(&device.processors_chain_, KVP_PROC_TYPE_BadPixelsCorrection);
  ASSERT_NE(nullptr, bad_pixels);
  ASSERT_EQ(KV_OK, set("offsetX", 24));
  int32_t value = -1;
  ASSERT_EQ(KV_OK, get("offsetX", &value));
  EXPECT_EQ(24, value);
  EXPECT_EQ(24, camera_offset());
  EXPECT_EQ(24, device.model.offsetX.value);
  double offset = -1.0;
  ASSERT_EQ(KVPR_OK, bad_pixels->GetParamDouble("OffsetX", &offset));
  EXPECT_EQ(24.0, offset);

  TraceLevel = saved_level;
  kvFAPI_FreeTopContext(top);
}

}  // namespace
