// The sensor-layer camera functions of legacy USB 3.0 cameras (LED,
// timestamp reset, triggers, GPIO, look-up table, extension hooks) against
// the recording sensor table, and their place in the camera function table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy/w5api.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSalBridgeFtbl.h"
#include "legacy/ztSalBridgeGpio.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_sensor.h"

namespace sal_bridge_ftbl_test {

using kvtest::RecordingSensor;
using kvtest::RecordingSensorType;
using Calls = std::vector<std::string>;

// A zk model code and the model row that serves it.
constexpr uint32_t kSalZkCode = 0x5A4B3031;  // "ZK01"
std::vector<ZtModelRow> ZkRows() {
  return {{{kSalZkCode, 0, 0}, "zk_CHIP.TM", 127, zk_InitFtbl, 5, kZtModelChoiceNone}};
}

// A camera context and handle set up as the USB 3.0 open leaves them, with
// the recording sensor table in the context.
class SalBridgeFtbl : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<_CAMERA>();
    std::memset(camera_.get(), 0, sizeof(_CAMERA));
    handle_ = std::make_unique<ZTDEVICEHANDLE>();
    handle_->camera = camera_.get();
    UseType(5);
    RecordingSensor().Reset();
    RecordingSensorType::Fill(&camera_->sal_handlers);
  }
  void TearDown() override { RecordingSensor().Reset(); }

  void UseType(uint32_t type) {
    handle_->sensor = SAL_w5API_Sensor{handle_.get(), camera_.get(), type};
  }
  // Empties one slot of the table.
  void Empty(const char* name) {
    RecordingSensor().empty.insert(name);
    RecordingSensorType::Fill(&camera_->sal_handlers);
  }
  void Answer(const char* name, int32_t answer) { RecordingSensor().answers[name] = answer; }
  Calls TakeCalls() {
    Calls calls = RecordingSensor().calls;
    RecordingSensor().calls.clear();
    return calls;
  }

  ZTDEVICEHANDLE* h() { return handle_.get(); }
  _CAMERA* cam() { return camera_.get(); }

  std::unique_ptr<_CAMERA> camera_;
  std::unique_ptr<ZTDEVICEHANDLE> handle_;
};

std::string P(const char* slot, std::initializer_list<uint32_t> args) {
  std::string text = slot;
  for (uint32_t a : args) text += " " + std::to_string(a);
  return text;
}

// ---- GPIO ------------------------------------------------------------------

// Every mode on a line that starts as a level output (mode 0): 0 and 1 only
// set the level; 2 is refused; 4 and 8 are input modes; the others become the
// output mode with their source code and inversion.
TEST_F(SalBridgeFtbl, GpioModesFromALevelOutputCallTheirEntries) {
  struct Case {
    uint32_t mode;
    int32_t result;
    // Calls for port p; "#" stands for the port.
    std::vector<std::pair<const char*, std::vector<uint32_t>>> calls;
  };
  const std::vector<Case> cases = {
      {0, KV_OK, {{"SetGPOLevel", {0}}}},
      {1, KV_OK, {{"SetGPOLevel", {1}}}},
      {2, KV_INVALID_ARG, {}},
      {3, KV_OK, {{"SetGPOSource", {3}}, {"SetGPOInvert", {0}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {4, KV_OK, {{"SetGPOLevel", {0}}, {"SetGPOSource", {1}}, {"SetGPOInvert", {0}}, {"SetGPIMode", {1}}, {"ApplyTriggerMode", {}}}},
      {5, KV_OK, {{"SetGPOSource", {3}}, {"SetGPOInvert", {1}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {6, KV_OK, {{"SetGPOSource", {2}}, {"SetGPOInvert", {0}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {7, KV_OK, {{"SetGPOSource", {2}}, {"SetGPOInvert", {1}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {8, KV_OK, {{"SetGPOLevel", {0}}, {"SetGPOSource", {1}}, {"SetGPOInvert", {0}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {9, KV_OK, {{"SetGPOSource", {4}}, {"SetGPOInvert", {0}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {10, KV_OK, {{"SetGPOSource", {4}}, {"SetGPOInvert", {1}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {11, KV_OK, {{"SetGPOSource", {5}}, {"SetGPOInvert", {0}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {12, KV_OK, {{"SetGPOSource", {5}}, {"SetGPOInvert", {1}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {13, KV_OK, {{"SetGPOSource", {7}}, {"SetGPOInvert", {0}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
      {14, KV_OK, {{"SetGPOSource", {7}}, {"SetGPOInvert", {1}}, {"SetGPIMode", {0}}, {"ApplyTriggerMode", {}}}},
  };
  for (uint32_t line : {1u, 2u}) {
    for (const Case& c : cases) {
      std::memset(ztSalGpioStateOf(cam()), 0, sizeof(ZtSalGpioState));
      TakeCalls();
      EXPECT_EQ(c.result, SAL_w5API_DevSetGPIO(h(), cam(), line, c.mode))
          << "line " << line << " mode " << c.mode;
      Calls expected;
      for (const auto& [slot, args] : c.calls) {
        std::string text = std::string(slot);
        if (std::string(slot) != "ApplyTriggerMode") text += " " + std::to_string(line - 1);
        for (uint32_t a : args) text += " " + std::to_string(a);
        expected.push_back(text);
      }
      EXPECT_EQ(expected, TakeCalls()) << "line " << line << " mode " << c.mode;
    }
  }
}

// Modes 0 and 1 take the short way only from a level output; from another
// output mode they are applied in full. The input mode stays with the line
// while its output mode changes.
TEST_F(SalBridgeFtbl, GpioLevelAfterAnotherOutputModeAppliesTheLine) {
  ASSERT_EQ(KV_OK, SAL_w5API_DevSetGPIO(h(), cam(), 2, 4));  // input mode 4
  ASSERT_EQ(KV_OK, SAL_w5API_DevSetGPIO(h(), cam(), 2, 13));
  TakeCalls();
  EXPECT_EQ(KV_OK, SAL_w5API_DevSetGPIO(h(), cam(), 2, 1));
  EXPECT_EQ((Calls{"SetGPOLevel 1 1", "SetGPOSource 1 1", "SetGPOInvert 1 0", "SetGPIMode 1 1",
                   "ApplyTriggerMode"}),
            TakeCalls());
  // Now a level output: the level alone.
  EXPECT_EQ(KV_OK, SAL_w5API_DevSetGPIO(h(), cam(), 2, 0));
  EXPECT_EQ((Calls{"SetGPOLevel 1 0"}), TakeCalls());
  const ZtSalGpioState* state = ztSalGpioStateOf(cam());
  EXPECT_EQ(0u, state->output_mode[1]);
  EXPECT_EQ(4u, state->input_mode[1]);
  EXPECT_EQ(0u, state->output_mode[0]);
  EXPECT_EQ(0u, state->input_mode[0]);
}

TEST_F(SalBridgeFtbl, GpioRefusesLinesAndModesOutsideItsRange) {
  for (auto [line, mode] : {std::pair{0u, 3u}, std::pair{3u, 3u}, std::pair{1u, 15u},
                            std::pair{2u, 2u}, std::pair{0xFFFFFFFFu, 0u}}) {
    EXPECT_EQ(KV_INVALID_ARG, SAL_w5API_DevSetGPIO(h(), cam(), line, mode))
        << line << " " << mode;
  }
  EXPECT_EQ(Calls{}, TakeCalls());
  EXPECT_EQ(KV_INVALID_ARG, DeviceSal_UpdateGpio(h(), cam(), 2));
  EXPECT_EQ(Calls{}, TakeCalls());
}

// An empty GPO entry gives 1 before any call; a failing step gives 49 and
// ends the sequence.
TEST_F(SalBridgeFtbl, GpioEmptyEntriesAndFailures) {
  for (const char* slot : {"SetGPOLevel", "SetGPOSource", "SetGPOInvert"}) {
    SetUp();
    Empty(slot);
    EXPECT_EQ(1, SAL_w5API_DevSetGPIO(h(), cam(), 1, 9)) << slot;
    EXPECT_EQ(Calls{}, TakeCalls()) << slot;
  }
  SetUp();
  Empty("SetGPOLevel");
  EXPECT_EQ(1, SAL_w5API_DevSetGPIO(h(), cam(), 1, 1));

  SetUp();
  Answer("SetGPOInvert", SAL_RET_WRITE_ERROR);
  EXPECT_EQ(KV_DEVICE_NOT_READY, SAL_w5API_DevSetGPIO(h(), cam(), 1, 7));
  EXPECT_EQ((Calls{"SetGPOSource 0 2", "SetGPOInvert 0 1"}), TakeCalls());

  // A refused level is not the line's: the update that follows programs
  // the level the line kept.
  SetUp();
  Answer("SetGPOLevel", SAL_RET_INVALID_ARG);
  EXPECT_EQ(KV_DEVICE_NOT_READY, SAL_w5API_DevSetGPIO(h(), cam(), 1, 1));
  EXPECT_EQ(KV_DEVICE_NOT_READY, SAL_w5API_DevSetGPIO(h(), cam(), 1, 8));
  EXPECT_EQ((Calls{"SetGPOLevel 0 1", "SetGPOLevel 0 0"}), TakeCalls());

  SetUp();
  Answer("ApplyTriggerMode", SAL_RET_NOT_READY);
  EXPECT_EQ(KV_DEVICE_NOT_READY, SAL_w5API_DevSetGPIO(h(), cam(), 1, 3));
}

// The update of one port from its stored modes, as the mode application
// calls it.
TEST_F(SalBridgeFtbl, GpioUpdateAppliesTheStoredModesOfThePort) {
  ZtSalGpioState* state = ztSalGpioStateOf(cam());
  state->output_mode[0] = 12;
  state->input_mode[0] = 4;
  state->output_mode[1] = 1;
  EXPECT_EQ(KV_OK, DeviceSal_UpdateGpio(h(), cam(), 0));
  EXPECT_EQ(KV_OK, DeviceSal_UpdateGpio(h(), cam(), 1));
  EXPECT_EQ((Calls{"SetGPOSource 0 5", "SetGPOInvert 0 1", "SetGPIMode 0 1", "ApplyTriggerMode",
                   "SetGPOLevel 1 1", "SetGPOSource 1 1", "SetGPOInvert 1 0", "SetGPIMode 1 0",
                   "ApplyTriggerMode"}),
            TakeCalls());
  // Without the GPI mode and commit entries the GPO steps still run.
  Empty("SetGPIMode");
  Empty("ApplyTriggerMode");
  EXPECT_EQ(KV_OK, DeviceSal_UpdateGpio(h(), cam(), 0));
  EXPECT_EQ((Calls{"SetGPOSource 0 5", "SetGPOInvert 0 1"}), TakeCalls());
}

TEST_F(SalBridgeFtbl, GetGpioGivesTheStoredModesAndTheInputLevel) {
  ASSERT_EQ(KV_OK, SAL_w5API_DevSetGPIO(h(), cam(), 1, 10));
  ASSERT_EQ(KV_OK, SAL_w5API_DevSetGPIO(h(), cam(), 1, 8));
  TakeCalls();
  Answer("GetGPILevel", 1);
  uint32_t mode = 0, level = 0;
  EXPECT_EQ(KV_OK, SAL_w5API_DevGetGPIO(h(), cam(), 1, &mode, &level));
  EXPECT_EQ(10u | (8u << 16), mode);
  EXPECT_EQ(1u, level);
  EXPECT_EQ((Calls{"GetGPILevel 0"}), TakeCalls());
  // Line 2 only on the CCD type.
  EXPECT_EQ(KV_INVALID_ARG, SAL_w5API_DevGetGPIO(h(), cam(), 2, &mode, &level));
  UseType(7);
  EXPECT_EQ(KV_OK, SAL_w5API_DevGetGPIO(h(), cam(), 2, &mode, &level));
  EXPECT_EQ((Calls{"GetGPILevel 1"}), TakeCalls());
  EXPECT_EQ(KV_INVALID_ARG, SAL_w5API_DevGetGPIO(h(), cam(), 0xFFFFFFFFu, &mode, &level));
  EXPECT_EQ(KV_INVALID_ARG, SAL_w5API_DevGetGPIO(h(), cam(), 3, &mode, &level));
  Empty("GetGPILevel");
  EXPECT_EQ(1, SAL_w5API_DevGetGPIO(h(), cam(), 1, &mode, &level));
}

// ---- LED -------------------------------------------------------------------

TEST_F(SalBridgeFtbl, LedModesMapPerLed) {
  struct Case {
    uint32_t led, mode;
    int32_t sal_mode;  // -1: refused with 11
  };
  const Case cases[] = {
      {1, 4, 2}, {1, 5, 3}, {1, 6, 4}, {1, 7, 0}, {1, 8, 1}, {1, 9, 5},
      {2, 4, 2}, {2, 5, 3}, {2, 6, 4}, {2, 7, 0}, {2, 8, 1}, {2, 9, 5},
      {3, 7, 0}, {3, 8, 1},
      {1, 3, -1}, {1, 10, -1}, {1, 0, -1}, {3, 4, -1}, {3, 9, -1}, {0, 7, -1}, {4, 7, -1},
  };
  for (const Case& c : cases) {
    const int32_t result = SAL_w5API_DevSetLED(h(), cam(), static_cast<uint8_t>(c.led), c.mode);
    if (c.sal_mode < 0) {
      EXPECT_EQ(KV_INVALID_ARG, result) << c.led << " " << c.mode;
      EXPECT_EQ(Calls{}, TakeCalls()) << c.led << " " << c.mode;
    } else {
      EXPECT_EQ(KV_OK, result) << c.led << " " << c.mode;
      EXPECT_EQ((Calls{P("SetLED", {c.led, static_cast<uint32_t>(c.sal_mode)})}), TakeCalls());
    }
  }
}

TEST_F(SalBridgeFtbl, LedFailureIsNotReadyAndAnEmptyEntryIsOne) {
  Answer("SetLED", SAL_RET_INVALID_ARG);
  EXPECT_EQ(KV_DEVICE_NOT_READY, SAL_w5API_DevSetLED(h(), cam(), 1, 4));
  Empty("SetLED");
  EXPECT_EQ(1, SAL_w5API_DevSetLED(h(), cam(), 1, 4));
  // The arguments are checked first.
  EXPECT_EQ(KV_INVALID_ARG, SAL_w5API_DevSetLED(h(), cam(), 3, 4));
}

// ---- timestamp reset ---------------------------------------------------------

TEST_F(SalBridgeFtbl, TimestampResetChecksItsArgumentsAndPassesThemOn) {
  struct Case {
    uint32_t type, mode, source, arm, gpi;
    const char* call;  // null: refused with 11, nothing called
  };
  const Case cases[] = {
      {5, 0, 1, 0, 1, "SetTimestampReset 0 0 0 1"},
      {5, 6, 0, 1, 1, "SetTimestampReset 6 1 0 0"},
      {5, 3, 2, 1, 1, "SetTimestampReset 3 1 0 0"},
      {7, 2, 1, 1, 2, "SetTimestampReset 2 1 1 1"},
      {7, 2, 1, 1, 1, "SetTimestampReset 2 1 0 1"},
      {5, 2, 1, 1, 2, nullptr},
      {0, 2, 1, 1, 2, nullptr},
      {5, 0, 1, 0, 0, nullptr},
      {7, 0, 1, 0, 3, nullptr},
      {5, 7, 1, 0, 1, nullptr},
      {5, 0, 1, 2, 1, nullptr},
  };
  for (const Case& c : cases) {
    UseType(c.type);
    const int32_t result = SAL_w5API_DevSetTS_RST(h(), cam(), c.mode, c.source, c.arm, c.gpi);
    const std::string what = P("type/mode/source/arm/gpi", {c.type, c.mode, c.source, c.arm, c.gpi});
    if (c.call == nullptr) {
      EXPECT_EQ(KV_INVALID_ARG, result) << what;
      EXPECT_EQ(Calls{}, TakeCalls()) << what;
    } else {
      EXPECT_EQ(KV_OK, result) << what;
      EXPECT_EQ(Calls{c.call}, TakeCalls()) << what;
    }
  }
}

TEST_F(SalBridgeFtbl, TimestampResetResultIsMappedAndAnEmptyEntryIsOne) {
  for (auto [answer, code] : {std::pair{SAL_RET_IO_ERROR, KV_IO_WRONG},
                              std::pair{SAL_RET_NOT_SUPPORTED, KV_NOT_IMPLEMENTED},
                              std::pair{SAL_RET_INVALID_ARG, KV_INVALID_ARG}}) {
    Answer("SetTimestampReset", answer);
    EXPECT_EQ(code, SAL_w5API_DevSetTS_RST(h(), cam(), 1, 1, 0, 1)) << answer;
  }
  Empty("SetTimestampReset");
  EXPECT_EQ(1, SAL_w5API_DevSetTS_RST(h(), cam(), 1, 1, 0, 1));
}

// ---- triggers ----------------------------------------------------------------

TEST_F(SalBridgeFtbl, TriggersGoThroughTheSoftwareTriggerEntry) {
  EXPECT_EQ(KV_OK, SAL_w5API_DevPingTrigger(h(), cam()));
  EXPECT_EQ(KV_OK, SAL_w5API_DevSetSWTriggerValue(h(), cam(), 0));
  EXPECT_EQ(KV_OK, SAL_w5API_DevSetSWTriggerValue(h(), cam(), 0x100));
  EXPECT_EQ((Calls{"SetSoftwareTrigger 1", "SetSoftwareTrigger 0", "SetSoftwareTrigger 1"}),
            TakeCalls());
  Answer("SetSoftwareTrigger", SAL_RET_WRITE_ERROR);
  EXPECT_EQ(KV_DEVICE_NOT_READY, SAL_w5API_DevPingTrigger(h(), cam()));
  EXPECT_EQ(KV_DEVICE_NOT_READY, SAL_w5API_DevSetSWTriggerValue(h(), cam(), 1));
  Empty("SetSoftwareTrigger");
  EXPECT_EQ(1, SAL_w5API_DevPingTrigger(h(), cam()));
  EXPECT_EQ(1, SAL_w5API_DevSetSWTriggerValue(h(), cam(), 1));
}

// ---- look-up table and extension hooks ---------------------------------------

// The optional entries: two 16-bit values passed on, the result mapped, 26
// when the entry is empty.
TEST_F(SalBridgeFtbl, LutAndExtensionHooksPassOnMapAndAnswer26WhenEmpty) {
  using Call = int32_t (*)(ZTDEVICEHANDLE*, _CAMERA*);
  struct Case {
    const char* slot;
    Call call;
    const char* recorded;
  };
  const Case cases[] = {
      {"SetLUTValue",
       [](ZTDEVICEHANDLE* hd, _CAMERA* c) { return SAL_w5API_DevSetLUTpoint(hd, c, 4095, 65535); },
       "SetLUTValue 4095 65535"},
      {"EnableLUT", [](ZTDEVICEHANDLE* hd, _CAMERA* c) { return SAL_w5API_DevSetLUTenable(hd, c, 1); },
       "EnableLUT 1"},
      {"SetDebounceTime",
       [](ZTDEVICEHANDLE* hd, _CAMERA* c) { return SAL_w5API_DevExtentionHook1(hd, c, 0x10019, 1); },
       "SetDebounceTime 25 1"},
      {"SetDebounceEnable",
       [](ZTDEVICEHANDLE* hd, _CAMERA* c) { return SAL_w5API_DevExtentionHook2(hd, c, 1, 0x20003); },
       "SetDebounceEnable 1 3"},
      {"SetDebouncePolarity",
       [](ZTDEVICEHANDLE* hd, _CAMERA* c) { return SAL_w5API_DevExtentionHook3(hd, c, 0, 2); },
       "SetDebouncePolarity 0 2"},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(KV_OK, c.call(h(), cam())) << c.slot;
    EXPECT_EQ(Calls{c.recorded}, TakeCalls()) << c.slot;
    for (auto [answer, code] : {std::pair{SAL_RET_WRITE_ERROR, int32_t{KV_WRITEREG}},
                                std::pair{SAL_RET_NOT_READY, int32_t{KV_DEVICE_NOT_READY}},
                                std::pair{SAL_RET_BINNING_NOT_SUPPORTED, int32_t{1000}}}) {
      Answer(c.slot, answer);
      EXPECT_EQ(code, c.call(h(), cam())) << c.slot << " " << answer;
    }
    Empty(c.slot);
    EXPECT_EQ(KV_NOT_IMPLEMENTED, c.call(h(), cam())) << c.slot;
  }
}

// ---- the entry set in the camera function table --------------------------------

struct BridgeSlot {
  uint32_t pos;
  ZtAnyEntry entry;
  bool ze;  // the ze initialiser writes it too
};

std::vector<BridgeSlot> BridgeSlots() {
  auto e = [](auto fn) { return reinterpret_cast<ZtAnyEntry>(fn); };
  return {
      {kFtbl_SetLED, e(SAL_w5API_DevSetLED), true},
      {kFtbl_SetTS_RST, e(SAL_w5API_DevSetTS_RST), true},
      {kFtbl_PingTrigger, e(SAL_w5API_DevPingTrigger), true},
      {kFtbl_SetSWTriggerValue, e(SAL_w5API_DevSetSWTriggerValue), true},
      {kFtbl_SetGPIO, e(SAL_w5API_DevSetGPIO), true},
      {kFtbl_GetGPIO, e(SAL_w5API_DevGetGPIO), true},
      {kFtbl_SetLUTpoint, e(SAL_w5API_DevSetLUTpoint), false},
      {kFtbl_SetLUTenable, e(SAL_w5API_DevSetLUTenable), false},
      {kFtbl_ExtentionHook1, e(SAL_w5API_DevExtentionHook1), true},
      {kFtbl_ExtentionHook2, e(SAL_w5API_DevExtentionHook2), true},
      {kFtbl_ExtentionHook3, e(SAL_w5API_DevExtentionHook3), true},
  };
}

// With no set installed in its place, the zk and ze initialisers write the
// library's own bridge entries when the sensor-layer flag is set, and not
// without it.
TEST_F(SalBridgeFtbl, InitialisersWriteTheBridgeEntriesWithTheFlag) {
  const CameraFtbl* previous = ztSetFamilyEntrySet(kEntrySetSalBridge, nullptr);
  for (uint32_t flag : {0u, 1u}) {
    for (bool ze : {false, true}) {
      std::memset(&cam()->camera_ftbl, 0, sizeof(CameraFtbl));
      cam()->sal_initialised = flag;
      ASSERT_EQ(KV_OK, ze ? ze_InitFtbl(h(), cam()) : zk_InitFtbl(h(), cam()));
      for (const BridgeSlot& slot : BridgeSlots()) {
        const bool expected = flag != 0 && (!ze || slot.ze);
        EXPECT_EQ(expected, ztFtblGetEntry(&cam()->camera_ftbl, slot.pos) == slot.entry)
            << (ze ? "ze " : "zk ") << ztFtblEmptyAnswer(slot.pos)->name << " flag " << flag;
      }
    }
  }
  // Every other entry of the set is empty.
  uint32_t filled = 0;
  for (uint32_t pos = 0; pos < kCameraFtblSlots; ++pos) {
    if (ztFtblGetEntry(ztSalBridgeEntrySet(), pos) != nullptr) ++filled;
  }
  EXPECT_EQ(BridgeSlots().size(), filled);
  ztSetFamilyEntrySet(kEntrySetSalBridge, previous);
}

// The kit USB 3.0 camera opened through the enumeration with the recording
// sensor type as its SAL type: the open sets the sensor-layer flag, the
// hardware initialisation gives the function table the bridge entries, and
// the public calls reach the sensor table with the camera's type (GPI 2 on
// the CCD type).
TEST(SalBridgeFtblKitCamera, PublicCallsReachTheSensorTable) {
  kvtest::LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb3, kSalZkCode);
  harness.SetModelRows(ZkRows());
  harness.AddFile("zk_CHIP.TM", "-Name=kit\r\n");
  kvtest::KitSalTypeRow type_row(kSalZkCode, 7);
  RecordingSensorType recording(7);
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  EXPECT_EQ(1u, camera->sal_initialised);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  EXPECT_EQ(5u, camera->model_family);
  for (const BridgeSlot& slot : BridgeSlots()) {
    EXPECT_EQ(slot.entry, ztFtblGetEntry(&camera->camera_ftbl, slot.pos))
        << ztFtblEmptyAnswer(slot.pos)->name;
  }
  RecordingSensor().calls.clear();
  EXPECT_EQ(KV_OK, ztSetLED(handle, 2, 9));
  EXPECT_EQ(KV_OK, ztSetGPIO(handle, 1, 11));
  EXPECT_EQ(KV_OK, ztSetTS_RST(handle, 0, 1, 0, 2));
  EXPECT_EQ(KV_INVALID_ARG, ztSetTS_RST(handle, 0, 1, 0, 3));
  EXPECT_EQ((Calls{"SetLED 2 5", "SetGPOSource 0 5", "SetGPOInvert 0 0", "SetGPIMode 0 0",
                   "ApplyTriggerMode", "SetTimestampReset 0 0 1 1"}),
            RecordingSensor().calls);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace sal_bridge_ftbl_test
