// The USB enumerator on the kit's USB device model: which devices are
// listed and with what identity and paths, that a camera whose serial
// number cannot be read is left alone, the model groups at open (ZW MIPI
// cameras with and without the lens layer, a CX3 camera on a flash with a
// partition descriptor, the CX3 models on the bridge's back end, a model of
// no group), the exclusive open, that a
// failing open leaves no libusb handle, event thread or mutex behind, and
// the opening of a listed camera through the public C interface.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/MAL/MAL_USB.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_USB.h"
#include "Layers/USL/USL_Context.h"
#include "USB30/UsbBackend.h"
#include "USB30/UsbDeviceAccess.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/usb_spi_flash.h"
#include "tests/support/fake_hw/zw_personality.h"
#include "tests/support/log_capture.h"

namespace eal_usb_test {

namespace {

using fakehw::UsbCommandResponder;

constexpr uint8_t kSerialIndex = 3;
constexpr uint8_t kUserIdIndex = 11;

// Products: legacy codes are serial & 0xF00FF; "ABCDE" and "ZZ%s%" are
// enhanced serial-number prefixes known by the alternatives.
const ZTPRODUCTINFO kProducts[] = {
    {0x10048, "", 2048, "ZW-2048", 70, 0, 1, "", 0},
    {0x10040, "", 2040, "ZW-2040", 74, 0, 0, "", 0},
    {0x10014, "", 914, "Q-914", 40, 0, 0, "", 0},
    {0x10080, "", 1580, "CX3-1580", 59, 0, 1, "", 0},
    {0x10081, "", 1566, "CX3-1566", 32, 0, 1, "", 0},
    {0x10082, "", 1589, "CX3-1589", 60, 0, 1, "", 0},
    {0x10083, "", 1591, "CX3-1591", 61, 0, 1, "", 0},
    {0, "ABCDE", 2048, "ZW-2048E", 70, 0, 1, "", 0},
};
const ZTALTPRODUCTINFO kAlternatives[] = {
    {"ABCDE", "ALT-2048", 2048, 0, ""},
    {"ZZ%s%", "ALT-FMT", 914, 0, ""},
};
const ZtProductTables kTables = {kProducts, std::size(kProducts), kAlternatives,
                                 std::size(kAlternatives)};

// The partition descriptor of a USB camera's flash (see the memory layer).
std::vector<uint8_t> PartitionDescriptor() {
  std::vector<uint8_t> d(MAL_USB_DESCRIPTOR_SIZE, 0xEE);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(d.data() + at, &v, 4); };
  put(4, MAL_USB_DESCRIPTOR_SIZE);
  put(16, 0x50000);
  put(20, 0x30000);
  put(32, 0x80000);
  put(36, 0x1000);
  put(40, 0x100000);
  put(44, 0x180000);
  put(48, 0x300000);
  put(52, 0x80000);
  put(56, 0x280000);
  put(60, 0x10000);
  return d;
}

// One camera of the kit: the USB device with its strings, the command
// responder, the firmware flash behind its SPI relay and, for the ZW MIPI
// cameras, the ZW personality.
struct KitCamera {
  KitCamera(fakehw::UsbBus* bus, uint8_t address, uint16_t product, const std::string& serial,
            std::vector<uint8_t> ports = {1}, bool zw = true)
      : chip(0x400000, 0x1000), relay(&chip) {
    device = bus->Add(1, address, kEalUsbVendorId, product, std::move(ports));
    device->descriptor.iSerialNumber = kSerialIndex;
    device->strings[kSerialIndex] = serial;
    device->strings[kUserIdIndex] = "user-" + serial;
    device->instant_in_timeouts = true;
    responder = std::make_unique<UsbCommandResponder>(device);
    fakehw::AttachSpiFlash(responder.get(), &relay);
    if (zw) personality.Attach(responder.get());
    // The IMX811 and IMX927 models keep their FPGA registers on the kit's
    // USB board of their sensor, whose frame buffer answers the open's
    // enable at once.
    if (zw && serial == kImx811Serial) {
      imx811 = fakehw::InstallImx811BoardParts(
          board, fakehw::ZwPersonality::kBoardUnit, fakehw::Imx811Board::kUsb,
          fakehw::Imx811DefaultBoardOptions(fakehw::Imx811Board::kUsb));
      personality.UseBoard(&board);
    }
    if (zw && serial == kImx927Serial) {
      imx927 = fakehw::InstallImx927BoardParts(
          board, fakehw::ZwPersonality::kBoardUnit, fakehw::Imx927Board::kUsb,
          fakehw::Imx927DefaultBoardOptions(fakehw::Imx927Board::kUsb));
      personality.UseBoard(&board);
    }
  }
  static constexpr const char* kImx811Serial = "00010048";
  static constexpr const char* kImx927Serial = "00010040";
  // The CX3 bridge's requests (the sensor's I2C registers among them).
  fakehw::Cx3Personality& AttachCx3(fakehw::UsbBus* bus) {
    cx3 = std::make_unique<fakehw::Cx3Personality>(bus, device);
    cx3->Attach(responder.get());
    return *cx3;
  }
  void PlaceDescriptor() {
    const std::vector<uint8_t> d = PartitionDescriptor();
    chip.Put(MAL_USB_DESCRIPTOR_ADDRESS, d.data(), d.size());
  }
  fakehw::UsbDevice* device = nullptr;
  std::unique_ptr<UsbCommandResponder> responder;
  kvtest::NorFlash chip;
  fakehw::UsbSpiFlash relay;
  fakehw::ZwPersonality personality;
  fakehw::Board board;
  std::optional<fakehw::Imx811BoardParts> imx811;
  std::optional<fakehw::Imx927BoardParts> imx927;
  std::unique_ptr<fakehw::Cx3Personality> cx3;
};

// Mutexes made and closed by the open, and user-set loads.
int g_mutexes_made = 0;
int g_mutexes_closed = 0;
int g_default_loads = 0;
HANDLE CountedMutex() {
  ++g_mutexes_made;
  return CreateMutex(nullptr, FALSE, nullptr);
}
BOOL CountedClose(HANDLE h) {
  ++g_mutexes_closed;
  return CloseHandle(h);
}
GC_ERROR RefusedDefaultLoad(USL_Context*) {
  ++g_default_loads;
  return GC_ERR_ERROR;
}
// The user-set layer with a known content version and a load that counts
// itself and fails.
GC_ERROR RecordingUslFill(USL_Context* ctx) {
  const GC_ERROR r = USL_Fill_Handlers(ctx);
  std::strcpy(ctx->content_version, "FS-7");
  ctx->handlers.DeviceInitToDefaults = RefusedDefaultLoad;
  return r;
}

// The sensor geometry and name a model's own definition gives, to compare
// with what the open built for that model.
struct Geometry {
  uint32_t width_max;
  uint32_t height_max;
  std::string name;
  bool operator==(const Geometry& o) const {
    return width_max == o.width_max && height_max == o.height_max && name == o.name;
  }
};
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width_max << "x" << g.height_max << " '" << g.name << "'";
}
Geometry GeometryOf(const SAL_CameraDefinition& d) {
  return {d.WidthMax.max, d.HeightMax.max, d.DeviceModelName.text};
}
Geometry DefinedGeometry(uint32_t model_id) {
  auto sal = std::make_unique<SAL_Context>();
  SAL_DefinitionFillForModel(model_id)(sal.get());
  return GeometryOf(sal->definition);
}

class UsbEnumeratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    previous_tables_ = ztSetProductTables(&kTables);
    g_mutexes_made = g_mutexes_closed = g_default_loads = 0;
    ops_.create_mutex = CountedMutex;
    ops_.close_mutex = CountedClose;
    ops_.usl_fill = RecordingUslFill;
    EAL_IF_USB_SetOps(&ops_);
    usb_.SetSensorInitializationDisable(true);
  }
  void TearDown() override {
    EAL_IF_USB_SetOps(nullptr);
    ztSetProductTables(previous_tables_);
    TraceLevel = saved_level_;
  }

  std::string Feature(uint32_t index, uint32_t id) {
    char text[4096] = {};
    EAL_Device* device = usb_.GetEnumeratedDevice(index);
    if (device != nullptr) device->GetFeature(id, text, sizeof(text));
    return text;
  }
  int32_t Open(uint32_t index, CAL_Context** ctx) {
    *ctx = nullptr;
    return usb_.OpenDeviceHandler(usb_.GetEnumeratedDevice(index), reinterpret_cast<void**>(ctx));
  }
  // Nothing of an open stays once it failed or was closed.
  void ExpectNothingLeft(const char* what) {
    EXPECT_EQ(0, bus_.counts().live_handles) << what;
    EXPECT_EQ(0, UsbUsageCount()) << what;
    EXPECT_FALSE(UsbEventThreadRunning()) << what;
    EXPECT_EQ(g_mutexes_made, g_mutexes_closed) << what;
  }

  fakehw::UsbBus bus_;
  EAL_IF_USB usb_;
  EAL_USBOps ops_{};
  uint8_t saved_level_ = 0;
  const ZtProductTables* previous_tables_ = nullptr;
};

// ---- enumeration ----

TEST_F(UsbEnumeratorTest, ListsTheMakersUsb3ProductsOnly) {
  struct Case {
    uint16_t vendor;
    uint16_t product;
    bool listed;
  };
  const Case cases[] = {{kEalUsbVendorId, 0x3001, false}, {kEalUsbVendorId, 0x3002, true},
                        {kEalUsbVendorId, 0x3003, true},  {kEalUsbVendorId, 0x3004, true},
                        {kEalUsbVendorId, 0x3021, true},  {kEalUsbVendorId, 0x3005, false},
                        {0x04B4, 0x3002, false}};
  uint8_t address = 10;
  for (const Case& c : cases) {
    fakehw::UsbDevice* d = bus_.Add(1, address, c.vendor, c.product);
    d->descriptor.iSerialNumber = kSerialIndex;
    d->strings[kSerialIndex] = "000100" + std::to_string(address);
    ++address;
  }
  ASSERT_EQ(0, usb_.Enumerate());
  std::vector<std::string> listed;
  for (uint32_t i = 0; i < usb_.GetNumberOfEnumeratedDevices(); ++i) {
    listed.push_back(Feature(i, EAL_FEATURE_INSTANCE_PATH));
  }
  std::vector<std::string> expected;
  address = 10;
  for (const Case& c : cases) {
    char path[32];
    std::snprintf(path, sizeof(path), "/dev/bus/usb/001/%03d", address++);
    if (c.listed) expected.push_back(path);
  }
  EXPECT_EQ(expected, listed);
  EXPECT_EQ(0, bus_.counts().live_handles);
  EXPECT_EQ(bus_.counts().inits, bus_.counts().exits);
}

TEST_F(UsbEnumeratorTest, IdentityAndPathsOfAListedCamera) {
  KitCamera with_ports(&bus_, 7, 0x3002, "00010048", {2, 3});
  KitCamera without_ports(&bus_, 9, 0x3021, "00010040", {});
  ASSERT_EQ(0, usb_.Enumerate());
  ASSERT_EQ(2u, usb_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ("/dev/bus/usb/001/007", Feature(0, EAL_FEATURE_INSTANCE_PATH));
  EXPECT_EQ("usb@1:2.3", Feature(0, EAL_FEATURE_LOCATION_PATH));
  EXPECT_EQ("0", Feature(0, EAL_FEATURE_INTERFACE_INDEX));
  EXPECT_EQ("00010048", Feature(0, EAL_FEATURE_SERIAL_NUMBER));
  EXPECT_EQ("ZW-2048", Feature(0, EAL_FEATURE_NAME));
  EXPECT_EQ("user-00010048", Feature(0, EAL_FEATURE_USER_ID));
  EXPECT_EQ("USB3", Feature(0, EAL_FEATURE_TYPE));
  EXPECT_EQ("USB3", Feature(0, EAL_FEATURE_INTERFACE));
  EXPECT_EQ("0", Feature(0, EAL_FEATURE_DRIVER_VERSION));
  // No port numbers: the instance path.
  EXPECT_EQ("/dev/bus/usb/001/009", Feature(1, EAL_FEATURE_LOCATION_PATH));
  EXPECT_EQ("1", Feature(1, EAL_FEATURE_INTERFACE_INDEX));
  EXPECT_EQ(0, bus_.counts().live_handles);
}

TEST_F(UsbEnumeratorTest, SerialNumberFromTheEnhancedSerialOrTheLegacyOne) {
  struct Case {
    const char* text;
    const char* serial;
    const char* name;
  };
  const Case cases[] = {
      {"ABCDE0001", "ABCDE0001", "ALT-2048"},
      {"00010048", "00010048", "ZW-2048"},
      // Neither lookup knows it: the legacy serial number as "%08X", and
      // no name.
      {"12345678-X", "12345678", ""},
  };
  std::vector<std::unique_ptr<KitCamera>> cameras;
  uint8_t address = 20;
  for (const Case& c : cases) cameras.push_back(std::make_unique<KitCamera>(&bus_, address++, 0x3002, c.text));
  ASSERT_EQ(0, usb_.Enumerate());
  ASSERT_EQ(std::size(cases), usb_.GetNumberOfEnumeratedDevices());
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].serial, Feature(i, EAL_FEATURE_SERIAL_NUMBER));
    EXPECT_EQ(cases[i].name, Feature(i, EAL_FEATURE_NAME));
  }
}

// It may be another process's camera: left out, and not reset.
TEST_F(UsbEnumeratorTest, CameraWithoutReadableSerialIsSkippedWithoutReset) {
  KitCamera silent(&bus_, 5, 0x3002, "00010048");
  silent.device->strings.erase(kSerialIndex);
  KitCamera fine(&bus_, 6, 0x3003, "00010040");
  ASSERT_EQ(0, usb_.Enumerate());
  ASSERT_EQ(1u, usb_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ("00010040", Feature(0, EAL_FEATURE_SERIAL_NUMBER));
  EXPECT_EQ(0, silent.device->resets);
  EXPECT_EQ(0, silent.device->live_handles);
}

TEST_F(UsbEnumeratorTest, SimulatorCountListsSimulatedCamerasInsteadOfTheBus) {
  KitCamera camera(&bus_, 5, 0x3002, "00010048");
  usb_.SetNumberOfSimulators(0x100);
  ASSERT_EQ(0, usb_.Enumerate());
  ASSERT_EQ(1u, usb_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ("USB3Sim", Feature(0, EAL_FEATURE_TYPE));
  EXPECT_EQ(0, bus_.counts().opens);
}

// ---- open by model group ----

TEST_F(UsbEnumeratorTest, Model2048OpensWithTheZwSetupAndWithoutLensOrUserSetLoad) {
  KitCamera camera(&bus_, 5, 0x3002, "00010048");
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, Open(0, &ctx));
  ASSERT_NE(nullptr, ctx);
  const DAL_CameraAttributes& a = ctx->DAL_ctx.attributes;
  EXPECT_EQ(2048u, a.model_id);
  EXPECT_EQ(70u, a.sensor_type);
  EXPECT_EQ(6u, a.interface_type);
  EXPECT_EQ(4u, a.controller_type);
  // The IMX811 select built model 2048's definition, and the ZW group's
  // default temperature set stays.
  EXPECT_EQ(DefinedGeometry(2048), GeometryOf(ctx->SAL_ctx.definition));
  EXPECT_EQ(&TAL_Default_Initialize, ctx->TAL_ctx.handlers.Initialize);
  // The DAL Initialize ran on the camera: its CPU init register.
  EXPECT_EQ(1u, camera.personality.Get(DAL_UNIT_CPU, 18));
  EXPECT_EQ(nullptr, ctx->LAL_ctx.handlers.SetLensMode);
  EXPECT_EQ(10000u, ctx->operation_timer.timeout);
  // Feature 17 is the content version, with no user-set default load.
  EXPECT_EQ("FS-7", Feature(0, EAL_FEATURE_FACTORY_SET_VERSION));
  EXPECT_EQ(0, g_default_loads);
  // Under disabled sensor initialisation the open writes 1 to register
  // 0x1001 of unit 2 through the cross-layer unit handlers: the sensor layer
  // skips its init and the stream its reset.
  EXPECT_EQ(1, ctx->SAL_ctx.sensor_init_disabled);
  EXPECT_EQ(1, ctx->DAL_ctx.stream_reset_disabled);
  EXPECT_EQ(1, ctx->DAL_ctx.stream_open);
  EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("after the close");
}

TEST_F(UsbEnumeratorTest, Model2040AddsTheLensLayer) {
  KitCamera camera(&bus_, 5, 0x3004, "00010040");
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, Open(0, &ctx));
  EXPECT_EQ(74u, ctx->DAL_ctx.attributes.sensor_type);
  EXPECT_EQ(DefinedGeometry(2040), GeometryOf(ctx->SAL_ctx.definition));
  EXPECT_NE(nullptr, ctx->LAL_ctx.handlers.SetLensMode);
  EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("after the close");
}

// A lens that refuses its switch-off at close.
int g_lens_switch_offs = 0;
GC_ERROR RefusedLensMode(LAL_Context*, uint32_t mode) {
  if (mode == 0) ++g_lens_switch_offs;
  return GC_ERR_IO;
}

TEST_F(UsbEnumeratorTest, ACloseWhoseLensSwitchOffFailsStillGivesEverythingBack) {
  KitCamera camera(&bus_, 5, 0x3004, "00010040");
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, Open(0, &ctx));
  ctx->LAL_ctx.initialized = 1;
  ctx->LAL_ctx.handlers.SetLensMode = RefusedLensMode;
  g_lens_switch_offs = 0;
  // The failure is the answer, and the close went on to its end: the
  // libusb handle, the event thread and both mutexes are given back.
  EXPECT_EQ(GC_ERR_IO, usb_.CloseDeviceHandler(ctx));
  EXPECT_EQ(1, g_lens_switch_offs);
  ExpectNothingLeft("after the close");
  // The camera opens again instead of answering 57.
  ASSERT_EQ(GC_ERR_SUCCESS, Open(0, &ctx));
  EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("after the second close");
}

TEST_F(UsbEnumeratorTest, Model1580RoutesToTheCx3FillsOnAFlashWithADescriptor) {
  KitCamera camera(&bus_, 5, 0x3002, "00010080", {1}, false);
  camera.PlaceDescriptor();
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, Open(0, &ctx));
  ASSERT_NE(nullptr, ctx);
  const DAL_CameraAttributes& a = ctx->DAL_ctx.attributes;
  EXPECT_EQ(59u, a.sensor_type);
  EXPECT_EQ(3u, a.controller_type);
  EXPECT_EQ(5u, a.interface_type);
  // The IMX675 select built model 1580's definition; the CX3 temperature
  // set alone, without a die or VCSEL reading.
  EXPECT_EQ(DefinedGeometry(1580), GeometryOf(ctx->SAL_ctx.definition));
  EXPECT_EQ(&TAL_USB_ZA_CX3_Common_GetDeviceTemperature,
            ctx->TAL_ctx.handlers.GetDeviceTemperature);
  EXPECT_EQ(&TAL_USB_ZA_CX3_Common_Initialize, ctx->TAL_ctx.handlers.Initialize);
  EXPECT_NE(nullptr, ctx->SCM_ctx.handlers.UpdatedParameterEvent);
  // Procedure B: the descriptor's geometry and the partitions in place.
  EXPECT_EQ(&ctx->FAL_ctx_partitions, ctx->FAL_ctx.partitions_ctx);
  EXPECT_EQ(&ctx->FAL_ctx_ffs, ctx->FAL_ctx.ffs_ctx);
  EXPECT_EQ(&ctx->FAL_ctx_partitions, ctx->FAL_ctx.cpu1_ctx);
  EXPECT_NE(0u, ctx->MAL_ctx_fw_flash.memory_info.sector_size_bytes);
  // The user-set defaults were loaded once (and failed: no feature 17).
  EXPECT_EQ(1, g_default_loads);
  EXPECT_EQ("", Feature(0, EAL_FEATURE_FACTORY_SET_VERSION));
  EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("after the close");
}

// Each CX3 model opens (sensor initialisation off) on the bridge's own back
// end, whose Initialize the sensor layer's start runs once the sensor's I2C
// path is set: a sensor register write (unit 6) reaches the sensor as an
// I2C request 180 with the device in the value's high byte and the register
// as index.
struct Cx3Case {
  const char* serial;
  uint32_t model;
  uint8_t i2c_address;
  std::vector<uint8_t> bytes;  // of value 0x1234 on the wire
};
std::ostream& operator<<(std::ostream& out, const Cx3Case& c) { return out << c.model; }

class Cx3ModelOpen : public UsbEnumeratorTest, public ::testing::WithParamInterface<Cx3Case> {};

TEST_P(Cx3ModelOpen, RunsOnTheBridgesBackEnd) {
  const Cx3Case& c = GetParam();
  constexpr uint32_t kRegister = 0x3000;
  KitCamera camera(&bus_, 5, 0x3002, c.serial, {1}, false);
  camera.PlaceDescriptor();
  fakehw::Cx3Personality& bridge = camera.AttachCx3(&bus_);
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, Open(0, &ctx));
  DAL_Context* dal = &ctx->DAL_ctx;
  EXPECT_EQ(c.model, dal->attributes.model_id);
  EXPECT_EQ(&DAL_USB_ZA_CX3_SetReg, dal->handlers.SetReg);
  EXPECT_EQ(&DAL_USB_ZA_CX3_Initialize, dal->handlers.Initialize);
  // The back end's Initialize read the bus speed.
  const std::vector<UsbCommandResponder::Command> before = camera.responder->commands();
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& command) {
    return command.request == CX3_REQUEST_USB_SPEED;
  }));
  // Sensor initialisation on again (unit 2, register 4097, value 0): while
  // it is off no camera write goes out.
  CHF_Context* chf = &ctx->CHF_ctx;
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, 2));
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 4097));
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegister(chf, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, dal->handlers.SetReg(dal, DAL_UNIT_SENSOR_I2C, kRegister, 0x1234));
  EXPECT_EQ(c.bytes, bridge.I2c(c.i2c_address, kRegister));
  const std::vector<UsbCommandResponder::Command> after = camera.responder->commands();
  ASSERT_EQ(before.size() + 1, after.size());
  EXPECT_EQ(CX3_REQUEST_I2C_WRITE, after.back().request);
  EXPECT_EQ(c.i2c_address * 256u + 2u, after.back().value);
  EXPECT_EQ(kRegister, after.back().index);
  EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("after the close");
}

INSTANTIATE_TEST_SUITE_P(Models, Cx3ModelOpen,
                         ::testing::Values(Cx3Case{"00010080", 1580, 52, {0x34}},
                                           Cx3Case{"00010082", 1589, 52, {0x34}},
                                           Cx3Case{"00010083", 1591, 174, {0x34}},
                                           // 16-bit registers, bytes swapped.
                                           Cx3Case{"00010081", 1566, 108, {0x12, 0x34}}));

// With sensor initialisation on, an open whose sensor start fails after the
// bridge's back end came up (the AR2020CS model 1566, its first sensor
// write refused) takes that back end's state (its register cache) down
// with the rest.
TEST_F(UsbEnumeratorTest, Cx3OpenStoppedAfterTheBackEndsInitializeLeavesNothing) {
  usb_.SetSensorInitializationDisable(false);
  KitCamera camera(&bus_, 5, 0x3002, "00010081", {1}, false);
  camera.PlaceDescriptor();
  camera.AttachCx3(&bus_).FailRequest(CX3_REQUEST_I2C_WRITE);
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* ctx = nullptr;
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, Open(0, &ctx));
  EXPECT_EQ(nullptr, ctx);
  const std::vector<UsbCommandResponder::Command> commands = camera.responder->commands();
  EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const auto& command) {
    return command.request == CX3_REQUEST_USB_SPEED;
  }));
  ExpectNothingLeft("after the failed open");
}

TEST_F(UsbEnumeratorTest, ModelOfNoGroupPrintsTheCriticalTextAndFails) {
  KitCamera camera(&bus_, 5, 0x3002, "00010014");
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* ctx = nullptr;
  testing::internal::CaptureStdout();
  const int32_t r = Open(0, &ctx);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(GC_ERR_INVALID_ID, r);
  EXPECT_EQ(nullptr, ctx);
  EXPECT_EQ(
      "EAL_IF_USB Critical Error: Camera model was not recognized from SN:00000000 00010014. "
      "Streaming functions might not work. *******\n",
      out);
  ExpectNothingLeft("after the refused open");
}

// The device's serial number goes into the text as data, never as a format.
TEST_F(UsbEnumeratorTest, SerialNumberWithFormatCharactersIsPrintedAsItIs) {
  KitCamera camera(&bus_, 5, 0x3002, "ZZ%s%n%x");
  ASSERT_EQ(0, usb_.Enumerate());
  ASSERT_EQ("ZZ%s%n%x", Feature(0, EAL_FEATURE_SERIAL_NUMBER));
  CAL_Context* ctx = nullptr;
  std::string out;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    testing::internal::CaptureStdout();
    r = Open(0, &ctx);
    out = testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ(GC_ERR_INVALID_ID, r);
  const std::string text =
      "EAL_IF_USB Critical Error: Camera model was not recognized from SN:00000000 ZZ%s%n%x. "
      "Streaming functions might not work. *******\n";
  EXPECT_EQ(text, out);
  EXPECT_NE(std::string::npos, log.find(text)) << log;
  ExpectNothingLeft("after the refused open");
}

TEST_F(UsbEnumeratorTest, SecondOpenOfAnOpenCameraGives57) {
  KitCamera camera(&bus_, 5, 0x3002, "00010048");
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* first = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, Open(0, &first));
  const int made = g_mutexes_made;
  const int handles = bus_.counts().live_handles;
  CAL_Context* second = nullptr;
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, Open(0, &second));
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(made, g_mutexes_made);
  EXPECT_EQ(handles, bus_.counts().live_handles);
  EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(first));
  ExpectNothingLeft("after the close");
}

TEST_F(UsbEnumeratorTest, FailingDalInitializeLeavesNothingBehind) {
  KitCamera camera(&bus_, 5, 0x3002, "00010048", {1}, false);
  camera.responder->SetHandler(18, [](const UsbCommandResponder::Command&) {
    return UsbCommandResponder::Failed();
  });
  ASSERT_EQ(0, usb_.Enumerate());
  CAL_Context* ctx = nullptr;
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, Open(0, &ctx));
  EXPECT_EQ(nullptr, ctx);
  ExpectNothingLeft("after the failed open");
  EXPECT_GT(g_mutexes_made, 0);
}

TEST_F(UsbEnumeratorTest, ArgumentAndMagicChecks) {
  KitCamera camera(&bus_, 5, 0x3002, "00010048");
  ASSERT_EQ(0, usb_.Enumerate());
  EAL_Device* device = usb_.GetEnumeratedDevice(0);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, usb_.OpenDeviceHandler(device, nullptr));
  EXPECT_EQ(GC_ERR_INVALID_HANDLE,
            usb_.OpenDeviceHandler(device, reinterpret_cast<void**>(UINTPTR_MAX)));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, usb_.CloseDeviceHandler(nullptr));
  EXPECT_EQ(GC_ERR_INVALID_HANDLE, usb_.CloseDeviceHandler(reinterpret_cast<void*>(UINTPTR_MAX)));
  auto zero = std::make_unique<CAL_Context>();
  EXPECT_EQ(KV_INVALID_HANDLE, usb_.CloseDeviceHandler(zero.get()));
  // A path that names no USB device: invalid handle, nothing left.
  device->SetFeature(EAL_FEATURE_INSTANCE_PATH, "/dev/nowhere");
  CAL_Context* ctx = nullptr;
  EXPECT_EQ(KV_INVALID_HANDLE, Open(0, &ctx));
  ExpectNothingLeft("after the refused open");
}

// ---- the real libusb ----

TEST(UsbEnumeratorLibusb, RealLibusbListsNothingAndReturnsZero) {
  ASSERT_EQ(LibusbBackend(), GetUsbBackend());
  EAL_IF_USB usb;
  EXPECT_EQ(0, usb.Enumerate());
  EXPECT_EQ(0u, usb.GetNumberOfEnumeratedDevices());
}

// ---- the public C interface ----

int32_t SetGlobal(const char* name, int32_t value) {
  return kvSetParam(nullptr, name, &value, sizeof(value), kvTypeInteger);
}
int32_t GetGlobal(const char* name) {
  int32_t value = 0;
  uint32_t size = sizeof(value);
  uint32_t type = kvTypeInteger;
  kvGetParam(nullptr, name, &value, &size, &type);
  return value;
}

class UsbPublic : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    previous_tables_ = ztSetProductTables(&kTables);
    saved_count_ = GetGlobal("cam_simulators_count");
    saved_init_disabled_ = GetGlobal("cam_sensor_init_disabled");
  }
  void TearDown() override {
    SetGlobal("cam_simulators_count", saved_count_);
    SetGlobal("cam_sensor_init_disabled", saved_init_disabled_);
    ztSetProductTables(previous_tables_);
    TraceLevel = saved_level_;
  }
  std::vector<std::string> Types() {
    uint32_t count = 0;
    EXPECT_EQ(KV_OK, kvGetNumberDevices(&count));
    std::vector<std::string> types;
    for (uint32_t i = 0; i < count; ++i) {
      char type[128] = {};
      EXPECT_EQ(KV_OK, kvGetDeviceInfoString(i, "device_type", type, sizeof(type)));
      types.push_back(type);
    }
    return types;
  }
  fakehw::UsbBus bus_;
  uint8_t saved_level_ = 0;
  const ZtProductTables* previous_tables_ = nullptr;
  int32_t saved_count_ = 0;
  int32_t saved_init_disabled_ = 0;
};

TEST_F(UsbPublic, ListedCameraOpensBySerialNumberAndCloses) {
  KitCamera camera(&bus_, 5, 0x3002, "00010048");
  ASSERT_EQ(KV_OK, SetGlobal("cam_sensor_init_disabled", 1));
  ASSERT_EQ(KV_OK, SetGlobal("cam_simulators_count", 0));
  const std::vector<std::string> types = Types();
  ASSERT_EQ(1, std::count(types.begin(), types.end(), "USB3"));
  KVHANDLE handle = nullptr;
  ASSERT_EQ(KV_OK, kvOpenDeviceBy(KV_OPEN_BY_SN, "00010048", &handle));
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(1, camera.device->live_handles);
  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
  EXPECT_EQ(0, bus_.counts().live_handles);
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_FALSE(UsbEventThreadRunning());
}

TEST_F(UsbPublic, SimulatorCountListsOneUsb3SimulatorAndNoCamera) {
  KitCamera camera(&bus_, 5, 0x3002, "00010048");
  ASSERT_EQ(KV_OK, SetGlobal("cam_simulators_count", 0x100));
  const std::vector<std::string> types = Types();
  EXPECT_EQ(1, std::count(types.begin(), types.end(), "USB3Sim"));
  EXPECT_EQ(0, std::count(types.begin(), types.end(), "USB3"));
}

}  // namespace

}  // namespace eal_usb_test
