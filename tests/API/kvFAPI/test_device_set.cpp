// Parameter writes through the public entry point on an opened simulated
// camera: the value reaches the camera and reads back, settable queries,
// refused value types, and the device-level set on a processing-only
// device.
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "kvApi/kv3SupportedParams.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/simulator_count.h"

namespace device_set_test {
namespace {

using toptest::SetSimulatorCount;

// Writes parameters to an opened simulated camera and checks them at both ends: through the public
// read, and in the simulator or the registers behind it. This helper and the line test reach those
// internals by casting the public handle to its top context and following the model's GenTL
// context down to the camera layers. For the digital lines, the tests replace sensor handler slots
// with functions that keep their values in one global register set. The last test needs no camera
// and calls the device object's SetParam directly.
Cam_Simulator* SimulatorOf(KVHANDLE handle) {
  auto* top = static_cast<kvFAPI_TopContext*>(handle);
  return top->device.model.gentl_.ctx_->cal_ctx->DAL_ctx.cam_simulator;
}

class SimulatedCameraSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // TraceLevel is shared by the whole process, so the old value is kept here and put back in
    // TearDown.
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    // The simulator count has to be set before the open, because device index 0 refers to the
    // simulated camera it provides.
    ASSERT_EQ(KV_OK, SetSimulatorCount(1));
    ASSERT_EQ(KV_OK, kvOpenDevice(0, &handle_));
    ASSERT_NE(nullptr, handle_);
  }
  void TearDown() override {
    // The handle is closed while the simulator still counts as present; only then does the count
    // go back to 0 for the next test.
    if (handle_ != nullptr) kvCloseDevice(handle_);
    SetSimulatorCount(0);
    TraceLevel = saved_level_;
  }
  int32_t SetFloat(const char* name, float value) {
    return kvSetParam(handle_, name, &value, sizeof(value), kvTypeFloat);
  }
  // The payload is a 4-byte integer whatever type is named, which lets a test send the same bytes
  // under a type that should be refused.
  int32_t SetInt(const char* name, int32_t value, uint32_t type = kvTypeInteger) {
    return kvSetParam(handle_, name, &value, sizeof(value), type);
  }
  float GetFloat(const char* name) {
    float value = -1.0f;
    uint32_t size = sizeof(value);
    uint32_t type = kvTypeFloat;
    // EXPECT is used because a fatal assertion cannot return from a function with a result. After
    // a failed read the caller gets the -1 set above, unless the call has changed it.
    EXPECT_EQ(KV_OK, kvGetParam(handle_, name, &value, &size, &type)) << name;
    return value;
  }
  int32_t GetInt(const char* name) {
    int32_t value = -1;
    uint32_t size = sizeof(value);
    uint32_t type = kvTypeInteger;
    EXPECT_EQ(KV_OK, kvGetParam(handle_, name, &value, &size, &type)) << name;
    return value;
  }

  KVHANDLE handle_ = nullptr;
  uint8_t saved_level_ = 2;
};

TEST_F(SimulatedCameraSet, ExposureReachesTheSimulatorAndReadsBack) {
  Cam_Simulator* simulator = SimulatorOf(handle_);
  ASSERT_NE(nullptr, simulator);
  ASSERT_EQ(KV_OK, SetFloat("exposure", 20000.0f));
  EXPECT_EQ(20000.0f, GetFloat("exposure"));
  // The simulator's frame period is the exposure divided by 1000: 20000 gives 20, and 50000 below
  // gives 50.
  EXPECT_EQ(20u, simulator->frame_period_ms.load());
  // An integer value sets the float parameter too.
  ASSERT_EQ(KV_OK, SetInt("exposure", 50000));
  EXPECT_EQ(50000.0f, GetFloat("exposure"));
  EXPECT_EQ(50u, simulator->frame_period_ms.load());
}

TEST_F(SimulatedCameraSet, SettableQueriesFollowTheirRulesAndSetNothing) {
  ASSERT_EQ(KV_OK, SetFloat("exposure", 20000.0f));
  // Always settable, nothing asked and nothing set.
  EXPECT_EQ(KV_OK, SetFloat("exposure:settable", 7.0f));
  EXPECT_EQ(KV_OK, SetFloat("gain:settable", 7.0f));
  EXPECT_EQ(KV_OK, SetInt("lens_focus_move:settable", 1));
  EXPECT_EQ(KV_OK, SetInt("device_reset:settable", 1));
  // The queries above carried 7, so an exposure still at 20000 shows that the suffix kept the
  // value from being written.
  EXPECT_EQ(20000.0f, GetFloat("exposure"));
  // The supported-parameter table of the camera's model id.
  const uint32_t model_id = static_cast<uint32_t>(GetInt("device_model_id"));
  const int32_t width = GetInt("width");
  // The expected code is taken from the table itself, so this check holds for whatever model id
  // the simulator reports. It compares the two paths and does not fix which answer is right.
  EXPECT_EQ(kv3API_IsParamSupported(model_id, "width", 64), SetInt("width:settable", 64));
  EXPECT_EQ(kv3API_IsParamSupported(model_id, "timestamp", 0),
            SetInt("timestamp:settable", 12345));
  EXPECT_EQ(width, GetInt("width"));
}

TEST_F(SimulatedCameraSet, EnumBooleanAndCommandTypesAreRefused) {
  // The exposure is read first because this test sets none itself; the refused writes are compared
  // with whatever the open left.
  const float before = GetFloat("exposure");
  for (uint32_t type : {3u, 4u, 5u}) {
    EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetInt("exposure", 1000, type)) << type;
    EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetInt("gain_selector", 1, type)) << type;
    // The type is checked for settable queries as well, even though the same query with a float
    // type is always answered with success.
    EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetInt("exposure:settable", 1, type)) << type;
  }
  EXPECT_EQ(before, GetFloat("exposure"));
}

TEST_F(SimulatedCameraSet, ReadOnlyAndUnknownNamesAreRefused) {
  EXPECT_EQ(KV_READ_ONLY_PARAM, SetInt("device_model_id", 0));
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("no_such_parameter", 1));
  // Two bytes are too few for a float, and the size is refused although the type fits the
  // parameter.
  int16_t small = 1;
  EXPECT_EQ(KV_WRONG_PARAM_SIZE,
            kvSetParam(handle_, "exposure", &small, sizeof(small), kvTypeFloat));
}

// ---- digital lines ----

// Line and trigger registers behind the opened simulator's sensor handler
// slots (the simulator's own sensor layer serves none of them): line
// features per selected line, trigger features per selected trigger.
struct LineRegisters {
  uint32_t line_selector = 0;
  uint32_t trigger_selector = 0;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> values;  // (feature, index)
};
// The handlers below ignore their context argument, so the registers they share have to live
// outside any test object.
LineRegisters g_lines;

// PerLine picks which selector indexes the register. With line selector 1, a LineSource write
// lands under {LineSource, 1}; a trigger feature uses the trigger selector in the same way.
template <uint32_t Feature, bool PerLine>
int32_t SetLineRegister(SAL_Context*, uint32_t value) {
  g_lines.values[{Feature, PerLine ? g_lines.line_selector : g_lines.trigger_selector}] = value;
  return 0;
}
// Reading a register that was never written gives 0, since the map's operator[] inserts a zero
// entry for a missing key.
template <uint32_t Feature, bool PerLine>
int32_t GetLineRegister(SAL_Context*, uint32_t* value) {
  *value = g_lines.values[{Feature, PerLine ? g_lines.line_selector : g_lines.trigger_selector}];
  return 0;
}
int32_t SetLineSelectorRegister(SAL_Context*, uint32_t value) {
  g_lines.line_selector = value;
  return 0;
}
int32_t GetLineSelectorRegister(SAL_Context*, uint32_t* value) {
  *value = g_lines.line_selector;
  return 0;
}
int32_t SetTriggerSelectorRegister(SAL_Context*, uint32_t value) {
  g_lines.trigger_selector = value;
  return 0;
}
int32_t GetTriggerSelectorRegister(SAL_Context*, uint32_t* value) {
  *value = g_lines.trigger_selector;
  return 0;
}

void InstallLineRegisters(SAL_Handlers* h) {
  // Starting from an empty set keeps register values and selectors of an earlier installation out
  // of this one.
  g_lines = LineRegisters{};
  h->SetLineSelector = SetLineSelectorRegister;
  h->GetLineSelector = GetLineSelectorRegister;
  h->SetLineMode = SetLineRegister<FGenTL_FID_LineMode, true>;
  h->GetLineMode = GetLineRegister<FGenTL_FID_LineMode, true>;
  h->SetLineInverter = SetLineRegister<FGenTL_FID_LineInverter, true>;
  h->GetLineInverter = GetLineRegister<FGenTL_FID_LineInverter, true>;
  h->SetLineSource = SetLineRegister<FGenTL_FID_LineSource, true>;
  h->GetLineSource = GetLineRegister<FGenTL_FID_LineSource, true>;
  h->SetTriggerSelector = SetTriggerSelectorRegister;
  h->GetTriggerSelector = GetTriggerSelectorRegister;
  // Trigger features pass false, so they are stored per selected trigger and do not depend on the
  // line selector.
  h->SetTriggerMode = SetLineRegister<FGenTL_FID_TriggerMode, false>;
  h->GetTriggerMode = GetLineRegister<FGenTL_FID_TriggerMode, false>;
  h->SetTriggerSource = SetLineRegister<FGenTL_FID_TriggerSource, false>;
  h->GetTriggerSource = GetLineRegister<FGenTL_FID_TriggerSource, false>;
  h->SetTriggerActivation = SetLineRegister<FGenTL_FID_TriggerActivation, false>;
  h->GetTriggerActivation = GetLineRegister<FGenTL_FID_TriggerActivation, false>;
}

// The simulator's lines as the open would enter them: input 1 on GenTL
// line 0, output 1 on line 1.
TEST_F(SimulatedCameraSet, LineAndTriggerSetsReachTheCameraAndReadBack) {
  KvApiToGentlParamModel& model = static_cast<kvFAPI_TopContext*>(handle_)->device.model;
  // The slots are replaced after the open in SetUp, because the handler table is reached through
  // the opened handle.
  InstallLineRegisters(&model.gentl_.ctx_->cal_ctx->SAL_ctx.handlers);
  model.digital_lines.AddLine(kGenTlLineInput, 1, 0);
  model.digital_lines.AddLine(kGenTlLineOutput, 1, 1);
  const auto line = [](uint32_t feature, uint32_t index) {
    return g_lines.values[{feature, index}];
  };

  ASSERT_EQ(KV_OK, SetInt("gpo_mode", 5));  // exposure active, inverted
  EXPECT_EQ(1u, g_lines.line_selector);
  EXPECT_EQ(4u, line(FGenTL_FID_LineSource, 1));
  EXPECT_EQ(1u, line(FGenTL_FID_LineInverter, 1));
  EXPECT_EQ(1u, line(FGenTL_FID_LineMode, 1));
  EXPECT_EQ(5, GetInt("gpo_mode"));

  // The input's mode register is preset to 1. Without this it would read 0 even if the set never
  // wrote it, and the check for 0 below would prove nothing.
  g_lines.values[{FGenTL_FID_LineMode, 0}] = 1;
  ASSERT_EQ(KV_OK, SetInt("gpi_mode", 1));
  EXPECT_EQ(0u, g_lines.line_selector);
  EXPECT_EQ(0u, line(FGenTL_FID_LineMode, 0));
  EXPECT_EQ(1, GetInt("gpi_mode"));

  ASSERT_EQ(KV_OK, SetInt("trigger_source", 2));  // falling edge on input 1
  EXPECT_EQ(0u, g_lines.trigger_selector);
  // The index here is the trigger selector, not a line: source 2 is stored for trigger 0 as source
  // 1, activation 1 and mode 1.
  EXPECT_EQ(1u, line(FGenTL_FID_TriggerSource, 0));
  EXPECT_EQ(1u, line(FGenTL_FID_TriggerActivation, 0));
  EXPECT_EQ(1u, line(FGenTL_FID_TriggerMode, 0));
  EXPECT_EQ(2, GetInt("trigger_source"));
  ASSERT_EQ(KV_OK, SetInt("trigger_source", 0));
  // Source 0 is checked by the trigger mode going back to 0; the public read then answers 0 as
  // well.
  EXPECT_EQ(0u, line(FGenTL_FID_TriggerMode, 0));
  EXPECT_EQ(0, GetInt("trigger_source"));
  // The output kept its configuration while the input was set up.
  EXPECT_EQ(1u, line(FGenTL_FID_LineMode, 1));
}

// ---- the device object on a processing-only device ----

TEST(DeviceSet, AProcessingOnlyDeviceStoresWithoutACamera) {
  void* handle = nullptr;
  ASSERT_EQ(KV_OK, OpenProcessing(&handle));
  kvFAPI_Device& device = static_cast<kvFAPI_TopContext*>(handle)->device;
  float exposure = 1234.0f;
  uint32_t size = sizeof(exposure);
  EXPECT_EQ(KV_OK, device.SetParam("exposure", &exposure, &size, kvTypeFloat));
  EXPECT_EQ(1234.0f, device.model.exposure.value);
  // Read-only parameters accept values offline.
  int32_t sign = device.model.image_data_sign.maximum;
  // SetParam takes the count by pointer, so it is set afresh for the new value before the call.
  size = sizeof(sign);
  EXPECT_EQ(KV_OK, device.SetParam("image_data_sign", &sign, &size, kvTypeInteger));
  EXPECT_EQ(sign, device.model.image_data_sign.value);
  // A gone camera sets the device's flag, which stays.
  device.model.isexist.value = 0;
  EXPECT_EQ(KV_INVALID_HANDLE, device.SetParam("exposure", &exposure, &size, kvTypeFloat));
  EXPECT_EQ(1, device.invalid_handle);
  device.model.isexist.value = 1;
  // Restoring isexist does not bring the device back, because the flag set by the refused write
  // still decides the answer.
  EXPECT_EQ(KV_INVALID_HANDLE, device.SetParam("exposure", &exposure, &size, kvTypeFloat));
  // Closing still succeeds with the invalid-handle flag set, so a device in this state can be
  // released normally.
  ASSERT_EQ(KV_OK, CloseProcessing(handle));
}

}  // namespace
}  // namespace device_set_test
