// Simulated USB3 cameras: listed by bits 8 to 11 of the simulator count,
// refused at open for want of a serial number, and, on a listed simulated
// device whose serial number the test sets to a known group's, the
// simulated branch of the open with the register file and device memory of
// the simulated camera reached through the opened context's device table.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/CHF/CHF_USB.h"
#include "Layers/DAL/simulator/DAL_Simulator_USB3.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_USB.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace eal_usb_simulator_test {

namespace {

// Legacy serial numbers of the product rows (serial & 0xF00FF).
const ZTPRODUCTINFO kProducts[] = {
    {0x10080, "", 1580, "CX3-1580", 59, 0, 1, "", 0},
    {0x10048, "", 2048, "ZW-2048", 70, 0, 1, "", 0},
    {0x10021, "", 219, "ZV-219", 26, 0, 1, "", 0},
    {0x10025, "", 257, "ZA-257", 31, 0, 1, "", 0},
    {0x10066, "", 1566, "CX3-1566", 32, 0, 1, "", 0},
    {0x10091, "", 1591, "CX3-1591", 61, 0, 1, "", 0},
};
const ZtProductTables kTables = {kProducts, std::size(kProducts), nullptr, 0};

constexpr uint32_t kUnset = 0xA5A5A5A5u;

class Usb3Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    previous_tables_ = ztSetProductTables(&kTables);
    simulators_before_ = Cam_Simulator_USB3_LiveCount();
  }
  void TearDown() override {
    if (ctx_ != nullptr) {
      EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx_));
    }
    EXPECT_EQ(simulators_before_, Cam_Simulator_USB3_LiveCount());
    ztSetProductTables(previous_tables_);
    TraceLevel = saved_level_;
  }

  // Lists one simulated camera and opens it with the serial number given.
  int32_t OpenSimulated(const char* serial) {
    usb_.SetNumberOfSimulators(0x100);
    EXPECT_EQ(0, usb_.Enumerate());
    EAL_Device* device = usb_.GetEnumeratedDevice(0);
    if (device == nullptr) return -1;
    if (serial != nullptr) device->SetFeature(EAL_FEATURE_SERIAL_NUMBER, serial);
    return usb_.OpenDeviceHandler(device, reinterpret_cast<void**>(&ctx_));
  }
  DAL_Context* dal() { return &ctx_->DAL_ctx; }
  Cam_Simulator_USB3* sim() { return static_cast<Cam_Simulator_USB3*>(dal()->cam_simulator); }

  // The open runs on this clock: the simulated ZW IMX811 camera's
  // Initialize waits out its operation timer for the frame buffer (the
  // simulator is a plain register file), in virtual time.
  fakehw::VirtualClock clock_;
  EAL_IF_USB usb_;
  CAL_Context* ctx_ = nullptr;
  uint8_t saved_level_ = 0;
  const ZtProductTables* previous_tables_ = nullptr;
  int32_t simulators_before_ = 0;
};

// The sensor maxima of a model's own definition.
uint32_t WidthMaxOf(uint32_t model_id) {
  auto sal = std::make_unique<SAL_Context>();
  SAL_DefinitionFillForModel(model_id)(sal.get());
  return sal->definition.WidthMax.max;
}
uint32_t HeightMaxOf(uint32_t model_id) {
  auto sal = std::make_unique<SAL_Context>();
  SAL_DefinitionFillForModel(model_id)(sal.get());
  return sal->definition.HeightMax.max;
}

std::string Feature(EAL_Device* device, uint32_t id) {
  char text[4096] = {};
  device->GetFeature(id, text, sizeof(text));
  return text;
}

// ---- listing ----

TEST_F(Usb3Simulator, OnlyBits8To11ListSimulatedUsb3Cameras) {
  struct Case {
    int32_t count;
    uint32_t listed;
  };
  const Case cases[] = {{0x100, 1}, {0x300, 3}, {0x0FF, 0}, {0x1000, 0}, {0x123, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    usb_.SetNumberOfSimulators(c.count);
    ASSERT_EQ(0, usb_.Enumerate());
    ASSERT_EQ(c.listed, usb_.GetNumberOfEnumeratedDevices());
  }
  usb_.SetNumberOfSimulators(0x100);
  ASSERT_EQ(0, usb_.Enumerate());
  EAL_Device* d = usb_.GetEnumeratedDevice(0);
  EXPECT_EQ("USB3Sim", Feature(d, EAL_FEATURE_TYPE));
  EXPECT_EQ("USB3", Feature(d, EAL_FEATURE_INTERFACE));
  EXPECT_EQ("Usb3CameraSimulator", Feature(d, EAL_FEATURE_NAME));
  EXPECT_EQ("Camera_Simulator_Path", Feature(d, EAL_FEATURE_INSTANCE_PATH));
  EXPECT_EQ("Camera_Simulator_Path", Feature(d, EAL_FEATURE_LOCATION_PATH));
  EXPECT_EQ("", Feature(d, EAL_FEATURE_SERIAL_NUMBER));
  EXPECT_TRUE(EAL_IF_USB::IsSimulator(d));
}

// As listed the simulated camera has no serial number: no group, refused,
// and nothing it made stays.
TEST_F(Usb3Simulator, ListedAsIsItIsRefusedForWantOfAGroup) {
  testing::internal::CaptureStdout();
  const int32_t r = OpenSimulated(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(GC_ERR_INVALID_ID, r);
  EXPECT_EQ(nullptr, ctx_);
  EXPECT_NE(std::string::npos,
            out.find("EAL_IF_USB Critical Error: Camera model was not recognized from "
                     "SN:00000000 . Streaming functions might not work. *******\n"))
      << out;
  EXPECT_EQ(simulators_before_, Cam_Simulator_USB3_LiveCount());
}

// ---- the simulated branch of the open ----

TEST_F(Usb3Simulator, Model1580RoutesToTheImx675FillsAndTheCx3TemperatureFillAlone) {
  ASSERT_EQ(GC_ERR_SUCCESS, OpenSimulated("00010080"));
  ASSERT_NE(nullptr, ctx_);
  EXPECT_EQ(CAL_API_MAGIC, ctx_->api_magic);
  const DAL_CameraAttributes& a = dal()->attributes;
  EXPECT_EQ(1580u, a.model_id);
  EXPECT_EQ(59u, a.sensor_type);
  EXPECT_EQ(2u, a.digital_lines_type);
  EXPECT_EQ(5u, a.interface_type);
  EXPECT_EQ(3u, a.controller_type);
  // The IMX675 select built model 1580's definition.
  EXPECT_EQ(WidthMaxOf(1580), ctx_->SAL_ctx.definition.WidthMax.max);
  EXPECT_EQ(HeightMaxOf(1580), ctx_->SAL_ctx.definition.HeightMax.max);
  // The CX3 temperature set reads the board temperature from register 0 of
  // unit 8 of the simulated camera.
  ASSERT_EQ(GC_ERR_SUCCESS, dal()->handlers.SetReg(dal(), TAL_USB_BOARD_TEMPERATURE_UNIT, 0,
                                                   0x190 << 4));
  TAL_Context* tal = &ctx_->TAL_ctx;
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureSelector(tal, TAL_SELECTOR_SENSOR_BOARD));
  float celsius = 0.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperature(tal, &celsius));
  EXPECT_FLOAT_EQ(25.0f, celsius);
  // The IMX correction handler, and the simulator's device table.
  EXPECT_NE(nullptr, ctx_->SCM_ctx.handlers.UpdatedParameterEvent);
  EXPECT_EQ(&Simulator_USB3_SetReg, dal()->handlers.SetReg);
  EXPECT_EQ(1u, DAL_IsSimulatorReady(dal()));
  // Stream open; the factory set version is not written for a simulator.
  EXPECT_EQ(1, dal()->stream_open);
  EXPECT_EQ("", Feature(usb_.GetEnumeratedDevice(0), EAL_FEATURE_FACTORY_SET_VERSION));
}

// A simulated device with a ZW MIPI serial number gets the group's
// attributes and sensor fill but keeps the simulator's device table.
TEST_F(Usb3Simulator, ZwModelKeepsTheSimulatorsDeviceTable) {
  ASSERT_EQ(GC_ERR_SUCCESS, OpenSimulated("00010048"));
  EXPECT_EQ(4u, dal()->attributes.controller_type);
  EXPECT_EQ(6u, dal()->attributes.interface_type);
  EXPECT_EQ(70u, dal()->attributes.sensor_type);
  EXPECT_EQ(&Simulator_USB3_GetReg, dal()->handlers.GetReg);
  EXPECT_EQ(WidthMaxOf(2048), ctx_->SAL_ctx.definition.WidthMax.max);
  EXPECT_EQ(HeightMaxOf(2048), ctx_->SAL_ctx.definition.HeightMax.max);
  EXPECT_EQ(&TAL_Default_Initialize, ctx_->TAL_ctx.handlers.Initialize);
}

// Each model group gets its own temperature set, and within the CX3 group
// the AR2020CS die and the time-of-flight VCSEL readings replace the board
// reading.
TEST_F(Usb3Simulator, EachGroupGetsItsTemperatureSet) {
  struct Case {
    const char* serial;
    TAL_CommandFn initialize;
    TAL_GetF32Fn temperature;
  };
  const Case cases[] = {
      {"00010021", TAL_USB_ZV_GP_Initialize, TAL_USB_ZV_GP_GetDeviceTemperature},
      {"00010025", TAL_USB_ZA_AR1820HS_Initialize, TAL_USB_ZA_AR1820HS_GetDeviceTemperature},
      {"00010080", TAL_USB_ZA_CX3_Common_Initialize, TAL_USB_ZA_CX3_Common_GetDeviceTemperature},
      {"00010066", TAL_USB_ZA_CX3_Common_Initialize, TAL_USB_ZA_AR2020CS_GetDeviceTemperature},
      {"00010091", TAL_USB_ZA_CX3_Common_Initialize, TAL_USB_ZA_CX3_TOF_GetDeviceTemperature},
      {"00010048", TAL_Default_Initialize, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    ASSERT_EQ(GC_ERR_SUCCESS, OpenSimulated(c.serial));
    EXPECT_EQ(c.initialize, ctx_->TAL_ctx.handlers.Initialize);
    if (c.temperature != nullptr) {
      EXPECT_EQ(c.temperature, ctx_->TAL_ctx.handlers.GetDeviceTemperature);
    }
    EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx_));
    ctx_ = nullptr;
  }
}

// The ZV and AR1820HS cameras keep the USB cross-layer unit handlers: a
// camera register written through unit 1 reaches the camera logic's
// registers, and the microcontroller unit exists on a ZV camera only.
TEST_F(Usb3Simulator, ZvAndAr1820hsCamerasReachTheirRegistersThroughTheUsbUnits) {
  struct Case {
    const char* serial;
    bool microcontroller;
  };
  const Case cases[] = {{"00010021", true}, {"00010025", false}};
  uint32_t value = 0x5A00;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    ASSERT_EQ(GC_ERR_SUCCESS, OpenSimulated(c.serial));
    CHF_Context* chf = &ctx_->CHF_ctx;
    const CHF_Handlers& h = chf->handlers;
    ASSERT_NE(nullptr, h.SetDeviceUnitSelector);
    ASSERT_NE(nullptr, h.SetDeviceUnitRegisterSelector);
    ASSERT_NE(nullptr, h.SetDeviceUnitRegister);
    ++value;
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetDeviceUnitSelector(chf, CHF_USB_UNIT_CAMERA_REGISTERS));
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetDeviceUnitRegisterSelector(chf, 0x40));
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetDeviceUnitRegister(chf, value));
    uint32_t held = kUnset;
    ASSERT_EQ(GC_ERR_SUCCESS, dal()->handlers.GetReg(dal(), DAL_UNIT_CAMERA_REG, 0x40, &held));
    EXPECT_EQ(value, held);
    EXPECT_EQ(c.microcontroller,
              h.SetDeviceUnitSelector(chf, CHF_USB_UNIT_MCU) == GC_ERR_SUCCESS);
    EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx_));
    ctx_ = nullptr;
  }
}

// ---- registers and memory of the simulated camera, on the opened context ----

class Usb3SimulatorTables : public Usb3Simulator {
 protected:
  void SetUp() override {
    Usb3Simulator::SetUp();
    ASSERT_EQ(GC_ERR_SUCCESS, OpenSimulated("00010080"));
  }
  GC_ERROR Set(uint32_t unit, uint32_t reg, uint32_t v) {
    return dal()->handlers.SetReg(dal(), unit, reg, v);
  }
  uint32_t Get(uint32_t unit, uint32_t reg) {
    uint32_t v = kUnset;
    EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.GetReg(dal(), unit, reg, &v));
    return v;
  }
};

TEST_F(Usb3SimulatorTables, RegistersReadBackPerUnitAndUnsetOnesReadZero) {
  ASSERT_EQ(GC_ERR_SUCCESS, Set(4, 0x1234, 7));
  ASSERT_EQ(GC_ERR_SUCCESS, Set(5, 0x1234, 9));
  std::string log;
  uint32_t unwritten = kUnset;
  uint32_t beyond = kUnset;
  log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(GC_ERR_SUCCESS, Set(4, 0x10000, 5));
    EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.GetReg(dal(), 4, 0x1235, &unwritten));
    EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.GetReg(dal(), 4, 0x10000, &beyond));
  });
  EXPECT_NE(std::string::npos,
            log.find("Cam_Simulator_USB3::RegPush WARNING : simulated sensor register does not "
                     "exist at addr:x10000\n"));
  EXPECT_NE(std::string::npos,
            log.find("Cam_Simulator_USB3::RegPop WARNING : simulated sensor register does not "
                     "exist at addr:x1235 or it has undefined value\n"));
  // Never written, or beyond the file: 0, not what the caller's variable held.
  EXPECT_EQ(0u, unwritten);
  EXPECT_EQ(0u, beyond);

  struct Case {
    uint32_t unit;
    uint32_t reg;
    uint32_t expected;
  };
  const Case cases[] = {{4, 0x1234, 7}, {5, 0x1234, 9}, {260, 0x1234, 7},
                        {261, 0x1234, 9}, {6, 0x1234, 0}, {4, 0xFFFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unit << "/" << c.reg);
    EXPECT_EQ(c.expected, Get(c.unit, c.reg));
  }
}

TEST_F(Usb3SimulatorTables, ArraysGrowOnTheFirstAccessOfTheirUnitOnly) {
  EXPECT_EQ(1u, sim()->registers[7].size());
  EXPECT_EQ(1u, sim()->memory[7].size());
  Get(7, 1);
  EXPECT_EQ(SIM_USB3_ADDRESS_COUNT, sim()->registers[7].size());
  EXPECT_EQ(SIM_USB3_ADDRESS_COUNT, sim()->register_defined[7].size());
  EXPECT_EQ(1u, sim()->memory[7].size());
  EXPECT_EQ(1u, sim()->registers[8].size());
}

TEST_F(Usb3SimulatorTables, DeviceMemoryReadsBackAndUnwrittenBytesReadZero) {
  DAL_Handlers& h = dal()->handlers;
  const uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(GC_ERR_SUCCESS, h.WriteData(dal(), 9, 100, four, 4));
  ASSERT_EQ(GC_ERR_SUCCESS, h.WriteData(dal(), 9, 201, four, 4));
  uint8_t sixteen[16];
  std::memset(sixteen, 0xEE, sizeof(sixteen));
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(GC_ERR_SUCCESS, h.WriteData(dal(), 9, 0xFFF8, sixteen, 16));
  });
  EXPECT_NE(std::string::npos,
            log.find("Cam_Simulator_USB3::DataWrite WARNING : simulated device memory space does "
                     "not exist at addr:xfff8\n"));

  struct Case {
    uint32_t address;
    uint32_t length;
    std::vector<uint8_t> expected;
    bool warns;
  };
  const Case cases[] = {
      {100, 8, {1, 2, 3, 4, 0, 0, 0, 0}, false},
      {102, 2, {3, 4}, false},
      // First byte never written: no copy, even though later bytes were.
      {200, 4, {0, 0, 0, 0}, true},
      // The refused write left nothing behind.
      {0xFFF8, 8, {0, 0, 0, 0, 0, 0, 0, 0}, true},
      // Past the end.
      {0xFFFE, 4, {0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<uint8_t> got(c.length, 0xEE);
    log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      EXPECT_EQ(GC_ERR_SUCCESS, h.ReadData(dal(), 9, c.address, got.data(), c.length));
    });
    EXPECT_EQ(c.expected, got);
    EXPECT_EQ(c.warns, log.find("Cam_Simulator_USB3::DataRead WARNING") != std::string::npos)
        << log;
  }
  // Unit 265 is unit 9.
  uint8_t again[4] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, h.ReadData(dal(), 265, 100, again, 4));
  EXPECT_EQ(0, std::memcmp(again, four, 4));
}

TEST_F(Usb3SimulatorTables, WithoutItsSimulatorTheTableRefusesAndTouchesNothing) {
  ASSERT_EQ(GC_ERR_SUCCESS, Set(4, 1, 11));
  Cam_Simulator* held = dal()->cam_simulator;
  held->descendant_flag = 0;
  uint32_t v = kUnset;
  uint8_t byte = 0xEE;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, dal()->handlers.SetReg(dal(), 4, 1, 12));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, dal()->handlers.GetReg(dal(), 4, 1, &v));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, dal()->handlers.WriteData(dal(), 4, 1, &byte, 1));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, dal()->handlers.ReadData(dal(), 4, 1, &byte, 1));
  EXPECT_EQ(kUnset, v);
  EXPECT_EQ(0xEE, byte);
  held->descendant_flag = 1;
  EXPECT_EQ(11u, Get(4, 1));
}

TEST_F(Usb3SimulatorTables, StreamInformationAnswers) {
  struct Case {
    uint32_t id;
    int32_t type;
    uint64_t value;
    size_t size;
  };
  const Case cases[] = {
      {1, INFO_DATATYPE_UINT64, 0, 8},       {2, INFO_DATATYPE_UINT64, 0, 8},
      {3, INFO_DATATYPE_SIZET, 100000, 8},   {9, INFO_DATATYPE_BOOL8, 0, 1},
      {13, INFO_DATATYPE_SIZET, 4096, 8},    {1001, INFO_DATATYPE_UINT32, 100000, 4},
      {1002, INFO_DATATYPE_UINT32, 0, 4},    {1003, INFO_DATATYPE_UINT32, 500, 4},
      {1004, INFO_DATATYPE_UINT32, 1, 4},    {1007, INFO_DATATYPE_UINT32, 0, 4},
  };
  // Announcing changes nothing of id 3.
  BUFFER_HANDLE buffer = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, dal()->handlers.AllocAndAnnounceBuffer(dal(), 64, nullptr, &buffer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    uint64_t value = 0xFFFFFFFFFFFFFFFFull;
    int32_t type = -1;
    size_t size = sizeof(value);
    ASSERT_EQ(GC_ERR_SUCCESS, dal()->handlers.DataStreamGetInfo(dal(), c.id, &type, &value, &size));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.size, size);
    uint64_t masked = value;
    if (c.size < 8) masked &= (uint64_t{1} << (8 * c.size)) - 1;
    EXPECT_EQ(c.value, masked);
  }
  int32_t type = 0;
  size_t size = 8;
  uint64_t value = 0;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, dal()->handlers.DataStreamGetInfo(dal(), 4, &type, &value, &size));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            dal()->handlers.DataStreamGetInfo(dal(), 3, nullptr, &value, &size));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            dal()->handlers.DataStreamGetInfo(dal(), 3, &type, &value, nullptr));
  EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.RevokeBuffer(dal(), buffer, nullptr, nullptr));
}

TEST_F(Usb3SimulatorTables, SecondStreamOpenLeavesTheHandleAloneAndEverySlotIsSet) {
  DS_HANDLE stream = reinterpret_cast<DS_HANDLE>(0x1234);
  EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.DevOpenDataStream(dal(), "SensorData", &stream));
  EXPECT_EQ(reinterpret_cast<DS_HANDLE>(0x1234), stream);
  // Initialize reports a SuperSpeed link; the connection follows the simulator.
  EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.Initialize(dal()));
  EXPECT_EQ(3, dal()->cx3_usb_speed);
  int32_t status = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.GetDeviceConnectionStatus(dal(), &status));
  EXPECT_EQ(1, status);
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, dal()->handlers.Low_FlushQueue_AcqQueueAllDiscard(dal()));
  const void* const* slots = reinterpret_cast<const void* const*>(&dal()->handlers);
  for (uint32_t i = 0; i < DAL_HANDLER_REQUIRED_COUNT; ++i) EXPECT_NE(nullptr, slots[i]) << i;
}

}  // namespace

}  // namespace eal_usb_simulator_test
