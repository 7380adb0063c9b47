// The kit's CX3 IMX675, IMX568 and IMX556 cameras: every bridge request is
// answered and kept in order with its bytes, the bridge's firmware version
// and feature flags are what the camera's start reads, and the sensor chip
// behind the I2C requests keeps its registers, standby, master operation
// and streaming, logs what was written under its register hold and refuses
// the n-th write of a register. The kit's USB cameras of the eight models
// open through the USB enumerator with the chip in place (the IMX556 ones
// with the VCSEL board beside it). A CX3 camera sends its sensor's image:
// the model's size and format with the sensor's embedded lines, the format
// following the sensor registers the host sets (IMX675 output bit depth,
// IMX556 readout mode); the image bytes are the personality's pattern.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "platform/kv_log.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_kit_mipi_imx_test {
namespace {

using fakehw::Cx3Camera;
using fakehw::Cx3Personality;
using fakehw::MipiImxChip;
using Bytes = std::vector<uint8_t>;
using Write = MipiImxChip::Write;

constexpr uint16_t kSensorValue = 0x3402;  // device 0x34, 16-bit register addresses

// The sensor's I2C path of the bridge, with the sensor's writes going out
// (an open with sensor initialisation disabled stops them).
void SetSensorPath(DAL_Context* ctx, uint8_t device = 0x34) {
  ctx->sensor_init_disabled = 0;
  ctx->cx3_sensor_device_address = device;
  ctx->cx3_sensor_format = 2;
  ctx->cx3_sensor_data_width = 1;
  ctx->cx3_sensor_byte_swap = 0;
}

GC_ERROR Bridge(DAL_Context* ctx, uint16_t request, Bytes data) {
  return ctx->handlers.WriteData(ctx, DAL_UNIT_CPU, request, data.data(),
                                 static_cast<uint32_t>(data.size()));
}
GC_ERROR Sensor(DAL_Context* ctx, uint16_t reg, uint32_t value) {
  return ctx->handlers.SetReg(ctx, DAL_UNIT_SENSOR_I2C, reg, value);
}

// A log entry reduced to what a test compares.
struct Entry {
  uint16_t request;
  uint16_t value;
  uint16_t index;
  Bytes data;
  bool refused;
  bool operator==(const Entry& o) const {
    return request == o.request && value == o.value && index == o.index && data == o.data &&
           refused == o.refused;
  }
};
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  out << e.request << " v" << e.value << " i" << e.index << " {";
  for (uint8_t b : e.data) out << " " << static_cast<int>(b);
  return out << " }" << (e.refused ? " refused" : "");
}
std::vector<Entry> Entries(const std::vector<Cx3Personality::Request>& log) {
  std::vector<Entry> out;
  for (const auto& r : log) out.push_back({r.request, r.value, r.index, r.data, r.refused});
  return out;
}

// ---- the bridge's requests ----

TEST(KitMipiImxBridge, EveryRequestIsAnsweredAndLoggedInOrderWithItsBytes) {
  Cx3Camera cam(fakehw::kSensorTypeImx675, 1580);
  DAL_Context* ctx = cam.ctx();
  SetSensorPath(ctx);
  cam.bridge().SetValue(192, 401);
  cam.bridge().ClearLog();
  // A start-up the way the sensor files talk to the bridge: one-byte
  // parameters, two sensor writes, a u32 time, a timing pair, a metadata
  // pin word and the firmware version read.
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 83, {0}));
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 80, {21}));
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 81, {1}));
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 82, {0}));
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 83, {1}));
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3028, 0x1C5));  // the low byte only
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x30A6, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 88, {0x20, 0x4E, 0, 0}));  // 20000
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 106, {2, 0, 0, 0}));
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 107, {1, 0, 0, 0}));
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 140, {18, 0, 0, 0}));
  uint32_t version = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, DAL_UNIT_CPU, 192, &version));
  EXPECT_EQ(401u, version);

  const std::vector<Entry> expected = {
      {83, 0, 0, {0}, false},          {80, 0, 0, {21}, false},
      {81, 0, 0, {1}, false},          {82, 0, 0, {0}, false},
      {83, 0, 0, {1}, false},          {180, kSensorValue, 0x3028, {0xC5}, false},
      {180, kSensorValue, 0x30A6, {0}, false},
      {88, 0, 0, {0x20, 0x4E, 0, 0}, false},
      {106, 0, 0, {2, 0, 0, 0}, false}, {107, 0, 0, {1, 0, 0, 0}, false},
      {140, 0, 0, {18, 0, 0, 0}, false}, {192, 0, 0, {}, false}};
  const std::vector<Cx3Personality::Request> log = cam.bridge().Log();
  EXPECT_EQ(expected, Entries(log));
  ASSERT_EQ(expected.size(), log.size());
  EXPECT_EQ(20000u, log[7].Word());
  EXPECT_TRUE(log.back().read);
  // The last value of each parameter request stays with the bridge.
  EXPECT_EQ(1u, cam.bridge().Value(83));
  EXPECT_EQ(20000u, cam.bridge().Value(88));
  EXPECT_EQ((std::vector<Bytes>{{2, 0, 0, 0}}), cam.bridge().WritesOf(106));
}

TEST(KitMipiImxBridge, ARefusedParameterRequestIsLoggedAndChangesNothing) {
  Cx3Camera cam(fakehw::kSensorTypeImx568, 1589);
  DAL_Context* ctx = cam.ctx();
  cam.bridge().FailRequest(107, 2);
  ASSERT_EQ(GC_ERR_SUCCESS, Bridge(ctx, 107, {0, 0, 0, 0}));
  EXPECT_NE(GC_ERR_SUCCESS, Bridge(ctx, 107, {1, 0, 0, 0}));
  EXPECT_EQ(0u, cam.bridge().Value(107));
  const std::vector<Cx3Personality::Request> log = cam.bridge().Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ((Entry{107, 0, 0, {1, 0, 0, 0}, true}), Entries({log.back()}).front());
}

// What SAL_MIPI_CX3_InitializeCommon makes of the bridge's firmware: the
// version, bit 0 above 309, request 85's word above 326 and the DMA
// buffer reads when bit 2 is set.
TEST(KitMipiImxBridge, FirmwareVersionAndFlagsAreWhatTheCamerasStartReads) {
  struct Case {
    fakehw::Cx3BridgeOptions firmware;
    uint32_t flags;
    bool reads_flags;
    bool reads_dma;
  };
  fakehw::Cx3BridgeOptions with_dma = fakehw::Cx3Firmware(400, true);
  with_dma.dma_buffer_size = 0x4000;
  with_dma.metadata_length = 40;
  const Case cases[] = {
      {fakehw::Cx3Firmware(309), 0, false, false},
      {fakehw::Cx3Firmware(310), CX3_FLAG_VERSION_ABOVE_309, false, false},
      {fakehw::Cx3Firmware(400), CX3_FLAG_VERSION_ABOVE_309, true, false},
      {with_dma, CX3_FLAG_VERSION_ABOVE_309 | CX3_FLAG_DMA_BUFFER_MODE, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware.firmware_version);
    Cx3Camera cam(fakehw::kSensorTypeImx675);
    cam.bridge().SetFirmware(c.firmware);
    auto sal = std::make_unique<SAL_Context>();
    sal->DAL_context = cam.ctx();
    cam.bridge().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_InitializeCommon(sal.get()));
    EXPECT_EQ(c.flags, cam.ctx()->cx3_feature_flags);
    std::vector<uint16_t> reads;
    for (const auto& r : cam.bridge().Log()) reads.push_back(r.request);
    std::vector<uint16_t> expected = {192};
    if (c.reads_flags) expected.push_back(85);
    if (c.reads_dma) expected.insert(expected.end(), {135, 136});
    EXPECT_EQ(expected, reads);
    if (c.reads_dma) {
      EXPECT_EQ(0x4000u, cam.ctx()->cx3_stream_dmabuff_size);
      EXPECT_EQ(40u, cam.ctx()->metadata_length);
    }
  }
}

// ---- the sensor chip ----

struct ChipCase {
  uint32_t sensor_type;
  uint16_t master;  // 0: none
  uint16_t hold;
  uint8_t device = 0x34;
  uint16_t standby = 0x3000;
  uint16_t streaming = 0;  // 0: none
};
std::ostream& operator<<(std::ostream& out, const ChipCase& c) { return out << c.sensor_type; }

class KitMipiImxChip : public ::testing::TestWithParam<ChipCase> {
 protected:
  KitMipiImxChip() : cam_(GetParam().sensor_type) { SetSensorPath(cam_.ctx(), GetParam().device); }
  uint32_t Read(uint16_t reg) {
    uint32_t value = 0;
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.ctx()->handlers.GetReg(cam_.ctx(), DAL_UNIT_SENSOR_I2C, reg,
                                                          &value));
    return value;
  }
  Cx3Camera cam_;
};

TEST_P(KitMipiImxChip, StandbyMasterOperationAndStreamingFollowTheirRegisters) {
  const ChipCase& c = GetParam();
  MipiImxChip& chip = *cam_.chip();
  DAL_Context* ctx = cam_.ctx();
  EXPECT_EQ(c.device, chip.options().device);
  // Powers up in standby with its own timing stopped, not streaming.
  EXPECT_TRUE(chip.InStandby());
  EXPECT_FALSE(chip.MasterRunning());
  EXPECT_FALSE(chip.Streaming());
  EXPECT_EQ(1u, Read(c.standby));
  if (c.master != 0) {
    EXPECT_EQ(1u, Read(c.master));
  }
  if (c.streaming != 0) {
    EXPECT_EQ(0u, Read(c.streaming));
  }
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.standby, 0));
  if (c.master != 0) {
    ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.master, 0));
  }
  if (c.streaming != 0) {
    ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.streaming, 1));
  }
  EXPECT_FALSE(chip.InStandby());
  EXPECT_EQ(c.master != 0, chip.MasterRunning());
  EXPECT_EQ(c.streaming != 0, chip.Streaming());
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.standby, 1));
  EXPECT_TRUE(chip.InStandby());
  EXPECT_EQ(c.master != 0, chip.MasterRunning());
  if (c.streaming != 0) {
    ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.streaming, 0));
    EXPECT_FALSE(chip.Streaming());
  }
  // Any other register reads back what was written.
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3022, 0x5A));
  EXPECT_EQ(0x5Au, Read(0x3022));
  EXPECT_EQ(0x5A, chip.Reg(0x3022));
}

TEST_P(KitMipiImxChip, WritesUnderTheHoldAreGroupedUntilItIsReleased) {
  const ChipCase& c = GetParam();
  MipiImxChip& chip = *cam_.chip();
  DAL_Context* ctx = cam_.ctx();
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3028, 1));  // outside any hold
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.hold, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3028, 2));
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3029, 3));
  EXPECT_TRUE(chip.Held());
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.hold, 0));
  EXPECT_FALSE(chip.Held());
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.hold, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3050, 4));
  EXPECT_EQ((std::vector<std::vector<Write>>{{{0x3028, 2, true}, {0x3029, 3, true}},
                                             {{0x3050, 4, true}}}),
            chip.HeldGroups());
  EXPECT_TRUE(chip.Held());  // the second hold is still open
  EXPECT_EQ((std::vector<Write>{{0x3028, 1, false}, {0x3028, 2, true}}), chip.WritesOf(0x3028));
}

TEST_P(KitMipiImxChip, TheNthWriteOfARegisterIsRefusedAndTheHoldCanStillBeReleased) {
  const ChipCase& c = GetParam();
  MipiImxChip& chip = *cam_.chip();
  DAL_Context* ctx = cam_.ctx();
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3051, 7));
  chip.FailWrite(0x3051, 2);
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.hold, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3051, 8));  // first from the set-up
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.hold, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.hold, 1));
  EXPECT_NE(GC_ERR_SUCCESS, Sensor(ctx, 0x3051, 9));  // second: refused
  EXPECT_EQ(8, chip.Reg(0x3051));
  EXPECT_TRUE(chip.Held());
  // A caller that releases the hold after the failure leaves the chip free.
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, c.hold, 0));
  EXPECT_FALSE(chip.Held());
  EXPECT_EQ((std::vector<std::vector<Write>>{{{0x3051, 8, true}}, {}}), chip.HeldGroups());
  const std::vector<Cx3Personality::Request> log = cam_.bridge().Log();
  ASSERT_GE(log.size(), 2u);
  const auto sensor_value = static_cast<uint16_t>(c.device << 8 | 2);
  EXPECT_EQ((Entry{180, sensor_value, 0x3051, {9}, true}), Entries({log[log.size() - 2]}).front());
  // The third write of the register is taken again.
  ASSERT_EQ(GC_ERR_SUCCESS, Sensor(ctx, 0x3051, 10));
  EXPECT_EQ(10, chip.Reg(0x3051));
}

INSTANTIATE_TEST_SUITE_P(Sensors, KitMipiImxChip,
                         ::testing::Values(ChipCase{fakehw::kSensorTypeImx675, 0x3002, 0x3001},
                                           ChipCase{fakehw::kSensorTypeImx568, 0x3010, 0x3034},
                                           ChipCase{fakehw::kSensorTypeImx556, 0, 0x0102, 0xAE,
                                                    0x1000, 0x1001}));

// ---- the USB cameras ----

struct ModelCase {
  uint32_t model;
  uint16_t master;
};
std::ostream& operator<<(std::ostream& out, const ModelCase& c) { return out << c.model; }

class KitMipiImxUsbCamera : public ::testing::TestWithParam<ModelCase> {};

// The kit camera listed and opened by the USB enumerator (sensor
// initialisation off) on virtual time, closed again at the end; dal() is
// null when it was not listed or its open failed.
class EnumeratorOpen {
 public:
  explicit EnumeratorOpen(const fakehw::UsbKitCamera& kit) : folder_(kit.working_files()) {
    usb_.SetSensorInitializationDisable(true);
    if (usb_.Enumerate() != 0) return;
    for (uint32_t i = 0; i < usb_.GetNumberOfEnumeratedDevices(); ++i) {
      char serial[256] = {};
      EAL_Device* listed = usb_.GetEnumeratedDevice(i);
      if (listed->GetFeature(EAL_FEATURE_SERIAL_NUMBER, serial, sizeof(serial)) == 0 &&
          kit.serial() == serial) {
        if (usb_.OpenDeviceHandler(listed, reinterpret_cast<void**>(&ctx_)) != GC_ERR_SUCCESS) {
          ctx_ = nullptr;
        }
        return;
      }
    }
  }
  ~EnumeratorOpen() {
    if (ctx_ != nullptr) {
      EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx_));
    }
  }
  EnumeratorOpen(const EnumeratorOpen&) = delete;
  EnumeratorOpen& operator=(const EnumeratorOpen&) = delete;
  DAL_Context* dal() { return ctx_ != nullptr ? &ctx_->DAL_ctx : nullptr; }

 private:
  kvtest::WorkingFolder folder_;
  fakehw::VirtualClock clock_;
  KvLogQuietScope quiet_;
  EAL_IF_USB usb_;
  CAL_Context* ctx_ = nullptr;
};

// Listed and opened by the USB enumerator (sensor initialisation off): the
// bridge's back end comes up on the camera, and a sensor register write
// reaches the chip through the bridge.
TEST_P(KitMipiImxUsbCamera, OpensThroughTheEnumeratorWithTheChipBehindTheBridge) {
  const ModelCase& c = GetParam();
  fakehw::UsbKitOptions options;
  options.cx3_bridge = fakehw::Cx3Firmware(400, true);
  std::unique_ptr<fakehw::UsbKitCamera> kit = fakehw::PresentUsbKitCamera(c.model, options);
  ASSERT_NE(nullptr, kit);
  ASSERT_NE(nullptr, kit->cx3());
  ASSERT_NE(nullptr, kit->mipi_imx_chip());
  EXPECT_EQ(c.master, kit->mipi_imx_chip()->options().master_register);
  EXPECT_EQ(400u, kit->cx3()->Value(192));
  EXPECT_EQ(5u, kit->cx3()->Value(85));

  EnumeratorOpen open(*kit);
  DAL_Context* dal = open.dal();
  ASSERT_NE(nullptr, dal);
  EXPECT_EQ(c.model, dal->attributes.model_id);
  SetSensorPath(dal);
  kit->cx3()->ClearLog();
  EXPECT_EQ(GC_ERR_SUCCESS, Sensor(dal, c.master, 0));
  EXPECT_TRUE(kit->mipi_imx_chip()->MasterRunning());
  EXPECT_EQ((std::vector<Entry>{{180, kSensorValue, c.master, {0}, false}}),
            Entries(kit->cx3()->Log()));
}

INSTANTIATE_TEST_SUITE_P(Models, KitMipiImxUsbCamera,
                         ::testing::Values(ModelCase{1579, 0x3002}, ModelCase{1580, 0x3002},
                                           ModelCase{1589, 0x3010}, ModelCase{1590, 0x3010},
                                           ModelCase{1984, 0x3010}));

// The IMX556 time-of-flight models: the chip at device 0xAE with its
// streaming register and register hold, the VCSEL board at 0x90 beside it
// (silent on the last model, presented so).
struct TofCase {
  uint32_t model;
  bool board_answers;
};
std::ostream& operator<<(std::ostream& out, const TofCase& c) { return out << c.model; }

class KitImx556UsbCamera : public ::testing::TestWithParam<TofCase> {};

TEST_P(KitImx556UsbCamera, OpensWithTheChipAndTheVcselBoardBehindTheBridge) {
  const TofCase& c = GetParam();
  fakehw::UsbKitOptions options;
  options.vcsel_board_answers = c.board_answers;
  std::unique_ptr<fakehw::UsbKitCamera> kit = fakehw::PresentUsbKitCamera(c.model, options);
  ASSERT_NE(nullptr, kit);
  ASSERT_NE(nullptr, kit->cx3());
  MipiImxChip* chip = kit->mipi_imx_chip();
  ASSERT_NE(nullptr, chip);
  EXPECT_EQ(0xAE, chip->options().device);
  EXPECT_EQ(0x0102, chip->options().hold_register);
  EXPECT_FALSE(chip->Streaming());

  EnumeratorOpen open(*kit);
  DAL_Context* dal = open.dal();
  ASSERT_NE(nullptr, dal);
  EXPECT_EQ(c.model, dal->attributes.model_id);
  EXPECT_EQ(fakehw::kSensorTypeImx556, dal->attributes.sensor_type);
  SetSensorPath(dal, 0xAE);
  kit->cx3()->ClearLog();
  EXPECT_EQ(GC_ERR_SUCCESS, Sensor(dal, 0x1001, 1));
  EXPECT_TRUE(chip->Streaming());
  const Bytes voltage = {0x06, 0x90};
  const GC_ERROR vcsel = USB_SendCommand(dal, 180, 0x9001, 0x21, voltage.data(), 2, nullptr, 0,
                                         nullptr);
  EXPECT_EQ(c.board_answers, vcsel == GC_ERR_SUCCESS);
  EXPECT_EQ((std::vector<Entry>{{180, 0xAE02, 0x1001, {1}, false},
                                {180, 0x9001, 0x21, voltage, !c.board_answers}}),
            Entries(kit->cx3()->Log()));
  EXPECT_EQ(c.board_answers ? std::optional<uint32_t>(105) : std::nullopt,
            kit->cx3()->VcselCode());
}

INSTANTIATE_TEST_SUITE_P(Models, KitImx556UsbCamera,
                         ::testing::Values(TofCase{1591, true}, TofCase{1659, true},
                                           TofCase{1859, false}));

// ---- the image a CX3 camera sends ----

struct ImageCase {
  uint32_t model;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t header_bytes;
  uint32_t image_bytes;
  uint32_t footer_bytes;
};
std::ostream& operator<<(std::ostream& out, const ImageCase& c) { return out << c.model; }

class KitCx3PowerUpImage : public ::testing::TestWithParam<ImageCase> {};

// Size and format of the model's sensor (the colour models their sensor's
// Bayer or colour grouped format, whatever the enumerator presets), and the
// frame's embedded data: two AR2020CS lines, 21 IMX675 lines and 65 IMX568
// lines ahead of the image, two IMX556 lines after it.
TEST_P(KitCx3PowerUpImage, IsTheModelsSensorImageWithItsEmbeddedLines) {
  const ImageCase& c = GetParam();
  std::unique_ptr<fakehw::UsbKitCamera> kit = fakehw::PresentUsbKitCamera(c.model);
  ASSERT_NE(nullptr, kit);
  ASSERT_NE(nullptr, kit->cx3());
  EXPECT_EQ(c.width, kit->width());
  EXPECT_EQ(c.height, kit->height());
  EXPECT_EQ(c.format, kit->sensor_pixel_format());
  const fakehw::Cx3SensorImage image = kit->cx3()->ImageNow();
  const Cx3Personality::Layout layout = Cx3Personality::LayoutOf(61, image);
  EXPECT_EQ(c.header_bytes, layout.header_bytes);
  EXPECT_EQ(c.image_bytes, layout.image_bytes);
  EXPECT_EQ(c.footer_bytes, layout.footer_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Models, KitCx3PowerUpImage,
    ::testing::Values(ImageCase{1566, 5112, 3840, 0x0108000A, 2 * 5112, 5112 * 3840, 0},
                      ImageCase{1567, 5112, 3840, 0x01080001, 2 * 5112, 5112 * 3840, 0},
                      ImageCase{1579, 2592, 1960, 0x8400000A, 21 * 3240, 1960 * 3240, 0},
                      ImageCase{1580, 2592, 1960, 0x8400040A, 21 * 3240, 1960 * 3240, 0},
                      ImageCase{1589, 2472, 2064, 0x0108000B, 65 * 2472, 2064 * 2472, 0},
                      ImageCase{1984, 2472, 2064, 0x01080001, 65 * 2472, 2064 * 2472, 0},
                      ImageCase{1591, 640, 480, 0x84A20F0C, 0, 480 * 960, 2 * 960}));

struct RegisterCase {
  uint32_t model;
  uint16_t reg;
  uint8_t value;
  uint32_t format;
  uint32_t storage_bits;
};
std::ostream& operator<<(std::ostream& out, const RegisterCase& c) {
  return out << c.model << " reg " << c.reg << " = " << static_cast<int>(c.value);
}

class KitCx3ImageNow : public ::testing::TestWithParam<RegisterCase> {};

// The host's write of the register through the bridge decides the format of
// what the sensor sends from then on.
TEST_P(KitCx3ImageNow, FollowsTheSensorRegisterTheHostWrites) {
  const RegisterCase& c = GetParam();
  std::unique_ptr<fakehw::UsbKitCamera> kit = fakehw::PresentUsbKitCamera(c.model);
  ASSERT_NE(nullptr, kit);
  ASSERT_NE(nullptr, kit->mipi_imx_chip());
  const uint32_t defined = kit->pixel_format();
  ASSERT_TRUE(kit->mipi_imx_chip()->OnWrite(c.reg, c.value));
  EXPECT_EQ(c.format, kit->sensor_pixel_format());
  EXPECT_EQ(c.storage_bits, kit->cx3()->ImageNow().storage_bits);
  // What the camera is checked against is the model's, not the host's.
  EXPECT_EQ(defined, kit->pixel_format());
}

INSTANTIATE_TEST_SUITE_P(
    Registers, KitCx3ImageNow,
    ::testing::Values(RegisterCase{1579, 0x3023, 1, 0x8400000C, 12},
                      RegisterCase{1580, 0x3023, 1, 0x8400040C, 12},
                      RegisterCase{1579, 0x3023, 0, 0x8400000A, 10},
                      RegisterCase{1591, 0x0828, 4, 0x84AB0F0C, 24},
                      RegisterCase{1591, 0x0828, 2, 0x84A20F0C, 12},
                      RegisterCase{1591, 0x0828, 3, 0x84A30F0C, 12},
                      RegisterCase{1591, 0x0828, 0, 0x84A05F0C, 12},
                      RegisterCase{1591, 0x0828, 1, 0x84A10F0C, 12}));

// Every image byte of a frame is ImageByte of its frame and position, over
// several pattern blocks and one cut short, for frames on both sides of the
// pattern's wrap.
TEST(KitCx3Frame, ImageBytesAreThePatternBehindTheHeader) {
  Cx3Personality bridge(nullptr, nullptr);
  Cx3Personality::Layout layout;
  layout.sensor_type = fakehw::kSensorTypeImx568;
  layout.header_bytes = 7;
  layout.image_bytes = 3 * 512 + 100;
  bridge.Configure(layout);
  for (uint64_t frame : {1u, 20u, 300u}) {
    const Bytes bytes = bridge.BuildFrame(frame, 0);
    ASSERT_EQ(layout.header_bytes + layout.image_bytes, bytes.size());
    for (size_t k = 0; k < layout.image_bytes; ++k) {
      ASSERT_EQ(Cx3Personality::ImageByte(frame, k), bytes[layout.header_bytes + k])
          << "frame " << frame << " byte " << k;
    }
  }
}

}  // namespace
}  // namespace test_kit_mipi_imx_test
