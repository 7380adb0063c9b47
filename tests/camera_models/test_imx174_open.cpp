// The kit's IMX174 cameras reached through the product's own paths: the four
// PCIe models built in the kit's CAL harness from their device-table rows
// and reset through FGTL's DeviceInitToDefaults (the row's select, then
// Initialize on the chip behind register 66 and the clock manager), waits on
// a port that never finishes, the USB model 1982 opened by the USB
// enumerator, and model 149 opened by its serial number through the public
// C interface with an exposure change. The program reaches the product
// through libkvapi.so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/SAL/B/SAL_Common_DeviceInitToDefaults.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX174_Handlers.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/camera_models/model_select_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_imx174_open_test {
namespace {

// The camera's control word and the sensor's standby register.
constexpr uint32_t kControl = 64;
constexpr uint32_t kSensorPort = 66;
constexpr uint32_t kStandby = 0x200;
// The clock manager's data and command registers.
constexpr uint32_t kClockData = 16;
constexpr uint32_t kClockControl = 17;

// One write of Initialize as the camera sees it: a camera register, a
// sensor register (a write word on the sensor port), or a run of writes to
// the clock manager's port.
struct Step {
  enum Kind { kCamera, kSensor, kClock } kind;
  uint32_t address;
  uint32_t value;
  bool operator==(const Step& o) const {
    return kind == o.kind && address == o.address && value == o.value;
  }
};
std::ostream& operator<<(std::ostream& out, const Step& s) {
  switch (s.kind) {
    case Step::kCamera:
      return out << "camera " << s.address << " := 0x" << std::hex << s.value << std::dec;
    case Step::kSensor:
      return out << "sensor 0x" << std::hex << s.address << " := 0x" << s.value << std::dec;
    case Step::kClock: return out << "clock manager";
  }
  return out;
}
Step Camera(uint32_t address, uint32_t value) { return {Step::kCamera, address, value}; }
Step Sensor(uint32_t address, uint32_t value) { return {Step::kSensor, address, value}; }
Step Clock() { return {Step::kClock, 0, 0}; }
using Steps = std::vector<Step>;

// The writes of a register board's unit, in order, that the IMX174 handlers
// make: the control word and registers 67 to 77, the sensor writes decoded
// from the port's write words (standard dialect: address x 256 + value; a
// read word has bit 15 of the address set), and each run of clock-manager
// writes as one step.
Steps InitializeSteps(const fakehw::Board& board, uint32_t unit) {
  Steps steps;
  for (const fakehw::Board::Write& w : board.write_log()) {
    if (w.unit != unit) continue;
    if (w.address == kSensorPort) {
      const uint32_t address = w.value >> 8;
      if ((address & 0x8000) == 0) steps.push_back(Sensor(address, w.value & 0xFF));
    } else if (w.address == kClockData || w.address == kClockControl) {
      if (steps.empty() || !(steps.back() == Clock())) steps.push_back(Clock());
    } else if (w.address == kControl || (w.address >= 67 && w.address <= 77)) {
      steps.push_back(Camera(w.address, w.value));
    }
  }
  return steps;
}

// The sensor's power-up program, in its order.
const Steps kPowerUpProgram = {
    Sensor(0x205, 0x00), Sensor(0x214, 0x01), Sensor(0x215, 0x00), Sensor(0x216, 0x03),
    Sensor(0x217, 0xE6), Sensor(0x218, 0x04), Sensor(0x21A, 0x38), Sensor(0x21B, 0x07),
    Sensor(0x21C, 0x11), Sensor(0x21F, 0x00), Sensor(0x221, 0x02), Sensor(0x228, 0x30),
    Sensor(0x22F, 0x0F), Sensor(0x232, 0x21), Sensor(0x276, 0x01), Sensor(0x27A, 0x0A),
    Sensor(0x27B, 0x00), Sensor(0x277, 0x00), Sensor(0x278, 0x00), Sensor(0x27E, 0x09),
    Sensor(0x282, 0x0A), Sensor(0x283, 0x00), Sensor(0x27F, 0x00), Sensor(0x280, 0x00),
    Sensor(0x292, 0x10), Sensor(0x293, 0x00), Sensor(0x294, 0x10), Sensor(0x295, 0x00),
    Sensor(0x29A, 0x0A), Sensor(0x29B, 0x00), Sensor(0x2A0, 0xA4), Sensor(0x2A5, 0x08),
    Sensor(0x2A9, 0x0C), Sensor(0x2BC, 0x10), Sensor(0x2BE, 0x45), Sensor(0x2BF, 0x20),
    Sensor(0x2C0, 0x02), Sensor(0x2C2, 0xA0), Sensor(0x2C6, 0x03), Sensor(0x2D2, 0x0F),
    Sensor(0x2D7, 0x00), Sensor(0x404, 0x00), Sensor(0x405, 0x00), Sensor(0x412, 0x20),
    Sensor(0x413, 0x20), Sensor(0x41A, 0x08), Sensor(0x425, 0x34), Sensor(0x426, 0xF3),
    Sensor(0x458, 0xF0), Sensor(0x459, 0x00), Sensor(0x567, 0x04), Sensor(0x568, 0x11),
    Sensor(0x56C, 0x05), Sensor(0x573, 0x0C), Sensor(0x575, 0x0F), Sensor(0x58F, 0x7C),
    Sensor(0x7B7, 0x04), Sensor(0x7C5, 0x85), Sensor(0x7D5, 0x5A), Sensor(0x825, 0x10),
    Sensor(0x82B, 0xE0), Sensor(0x82C, 0x0A), Sensor(0x830, 0xAF), Sensor(0x831, 0x10),
    Sensor(0x300, 0x02), Sensor(0x200, 0x00),
};

void Append(Steps* to, const Steps& steps) { to->insert(to->end(), steps.begin(), steps.end()); }

// The sensor enabled: the nine receiver words (the control word 0xD2 last),
// the control word with bit 4 and then bit 0, the power-up register, the
// program, the receiver reset pulse (bit 5 low, then high).
Steps EnableSteps() {
  Steps steps = {Camera(70, 0xFFFF000B), Camera(74, 1254),       Camera(75, 1848),
                 Camera(67, 0xFFF0),     Camera(68, 0xAB008000), Camera(69, 0xB6009D00),
                 Camera(71, 10),         Camera(72, 10),         Camera(kControl, 0xD2),
                 Camera(kControl, 0xD2), Camera(kControl, 0xD3), Sensor(0x22E, 0)};
  Append(&steps, kPowerUpProgram);
  Append(&steps, {Camera(kControl, 0xD3), Camera(kControl, 0xF3)});
  return steps;
}

// Initialize's input-clock switch on a camera whose control word was 0:
// standby, enable and receiver bits cleared, the clock manager programmed,
// the sensor enabled again, the 75 MHz input-clock code.
Steps ClockSwitchSteps() {
  Steps steps = {Sensor(kStandby, 1), Camera(kControl, 0), Clock()};
  Append(&steps, EnableSteps());
  Append(&steps, {Sensor(0x293, 0), Sensor(0x295, 0)});
  return steps;
}

// True when `part` appears in `all` in order (not necessarily adjacent).
bool InOrder(const Steps& all, const Steps& part) {
  size_t at = 0;
  for (const Step& s : all) {
    if (at < part.size() && s == part[at]) ++at;
  }
  return at == part.size();
}

// The first n steps, and the steps from index `from` on.
Steps Head(const Steps& steps, size_t n) {
  const auto end = static_cast<std::ptrdiff_t>(std::min(n, steps.size()));
  return Steps(steps.begin(), steps.begin() + end);
}
Steps Tail(const Steps& steps, size_t from) {
  if (from >= steps.size()) return {};
  return Steps(steps.begin() + static_cast<std::ptrdiff_t>(from), steps.end());
}

// ---------------------------------------------------------------------------
// The PCIe models in the CAL harness.

struct Model {
  uint32_t model_id;
  bool monochrome;
};
const Model kPcieModels[] = {{149, true}, {148, false}, {189, true}, {188, false}};

// The kit's camera of a model opened in the CAL harness, with the sensor
// chip behind register 66 and the clock manager's port.
class HarnessCamera : public pcie_harness_test::HarnessCamera {
 public:
  explicit HarnessCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : pcie_harness_test::HarnessCamera(
            model_id, [](fakehw::PcieKitCamera& kit) { return kit.sensor_chip() != nullptr; },
            options) {}

  fakehw::SensorChip& chip() { return *kit().sensor_chip(); }
  fakehw::ClockManagerPort& clock_port() { return *kit().clock_port(); }
};

class Imx174PcieModel : public ::testing::TestWithParam<Model> {};

// The row names the model's own select, which builds the IMX174 handler
// table over the common and PCIe common ones, keeps its own address for the
// rebuild and writes the model's definition.
TEST_P(Imx174PcieModel, TheRowsSelectBuildsTheImx174Table) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  EXPECT_TRUE(model_select_test::IsModelSelect(camera.row().FillSalHandlers));
  EXPECT_EQ(camera.row().attributes.sensor_type, 12u);
  const SAL_Handlers& h = camera.sal().handlers;
  EXPECT_EQ(h.FillSalHandlers, camera.row().FillSalHandlers);
  EXPECT_EQ(h.Initialize, &SAL_IMX174_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX174_EnableSensor);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX174_SetExposureTime);
  EXPECT_EQ(h.SetSensorOutputChannelCount, &SAL_IMX174_SetSensorOutputChannelCount);
  EXPECT_EQ(h.SetTriggerMode, &SAL_IMX174_SetTriggerMode);
  // The IMX174 fill runs after the common fill: the frame rate is the IMX
  // common setter's, not the common one's.
  EXPECT_EQ(h.SetAcquisitionFrameRate, &SAL_IMX_Common_SetAcquisitionFrameRate);
  EXPECT_EQ(h.SetSensorRegister, &SAL_IMX_Common_SetSensorRegister);
  EXPECT_EQ(h.GetDeviceConnectionStatus, &SAL_PCIe_Common_GetDeviceConnectionStatus);
  EXPECT_EQ(h.DeviceInitToDefaults, &SAL_Common_DeviceInitToDefaults);
  EXPECT_EQ(camera.sal().definition.PixelColorFilter.value == 1, m.monochrome);
}

// DeviceInitToDefaults through FGTL: the select again, then Initialize's
// writes in order (the input-clock switch with the sensor disabled around
// the clock manager, the second enable) and the re-applied features, which
// leave the line period at the minimum of the stored bit depth, channel
// count and clock.
TEST_P(Imx174PcieModel, DeviceInitToDefaultsRunsInitializeInOrder) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  camera.board().ClearLog();
  camera.chip().ClearWrites();
  // Slots changed since the open come back from the select.
  camera.sal().handlers.Initialize = nullptr;
  ASSERT_EQ(camera.DeviceInitToDefaults(), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.sal().handlers.Initialize, &SAL_IMX174_Initialize);

  const Steps steps = InitializeSteps(camera.board(), sal_common_pcie::kBoardUnit);
  Steps expected = ClockSwitchSteps();
  Append(&expected, EnableSteps());
  ASSERT_EQ(Head(steps, expected.size()), expected);
  // Outputs 0 and 1 at 75 and 200 MHz from the 250 MHz reference.
  EXPECT_NEAR(camera.clock_port().OutputMhz(0, 250.0), 75.0, 0.5);
  EXPECT_NEAR(camera.clock_port().OutputMhz(1, 250.0), 200.0, 0.5);

  // The re-application: bit depth, channel count and clock code in that
  // order, then an exposure update, each in its sensor register.
  const SAL_CameraDefinition& d = camera.sal().definition;
  const uint32_t depth = d.SensorBitDepth.value;
  const uint32_t channels = d.SensorOutputChannelCount.value;
  ASSERT_TRUE(depth == 10 || depth == 12) << depth;
  const uint32_t channel_code = channels == 8 ? 0 : channels == 4 ? 1 : 2;
  EXPECT_FLOAT_EQ(d.DeviceClockFrequency.value, 594000000.0f);
  EXPECT_FLOAT_EQ(d.DeviceClockFrequency.min, 148000000.0f);
  const Steps reapplied = Tail(steps, expected.size());
  EXPECT_TRUE(InOrder(reapplied, {Sensor(kStandby, 1), Sensor(0x214, depth == 12 ? 1 : 0),
                                  Sensor(kStandby, 0), Sensor(kStandby, 1),
                                  Sensor(0x205, channel_code * 16), Sensor(kStandby, 0),
                                  Sensor(kStandby, 1), Sensor(0x221, 0), Sensor(kStandby, 0),
                                  Sensor(0x20C, 1)}));
  const uint32_t base = depth == 12 ? 462 : 360;
  EXPECT_EQ(camera.board().Get(sal_common_pcie::kBoardUnit, 75), base << channel_code);
  EXPECT_FALSE(camera.chip().InStandby());
  // Sensor enabled, receiver out of reset, exposure mode 1 (bit 6 and
  // register 23 bits 1-3).
  const uint32_t control = camera.board().Get(sal_common_pcie::kBoardUnit, kControl);
  EXPECT_EQ(control & 0x61u, 0x61u);
  EXPECT_EQ(camera.board().Get(sal_common_pcie::kBoardUnit, 23) & 0xEu, 2u);
  EXPECT_EQ(camera.sal().sensor_mode_count, m.monochrome ? 4u : 1u);
}

// With sensor initialisation disabled Initialize still switches the input
// clock (and so runs the power-up program) but writes no sensor register
// after it and re-applies nothing: the exposure mode, the binning table and
// the frame rate only.
TEST_P(Imx174PcieModel, WithInitDisabledOnlyTheClockSwitchReachesTheSensor) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  camera.sal().sensor_init_disabled = 1;
  camera.board().ClearLog();
  ASSERT_EQ(camera.DeviceInitToDefaults(), GC_ERR_SUCCESS);
  const Steps steps = InitializeSteps(camera.board(), sal_common_pcie::kBoardUnit);
  const Steps expected = ClockSwitchSteps();
  ASSERT_EQ(Head(steps, expected.size()), expected);
  for (const Step& s : Tail(steps, expected.size())) {
    EXPECT_EQ(s.kind, Step::kCamera) << s;
    EXPECT_EQ(s.address, kControl) << s;
  }
  EXPECT_EQ(camera.board().Get(sal_common_pcie::kBoardUnit, kControl) & 0x40u, 0x40u);
  EXPECT_EQ(camera.board().Get(sal_common_pcie::kBoardUnit, 23) & 0xEu, 2u);
  EXPECT_EQ(camera.sal().sensor_mode_count, m.monochrome ? 4u : 1u);
  EXPECT_FALSE(camera.chip().InStandby());
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx174PcieModel, ::testing::ValuesIn(kPcieModels),
                         pcie_harness_test::ModelName<Model>);

// A port that never finishes: the wait ends when the operation timer that
// FGTL armed for the write expires (5000 virtual ms), and its code reaches
// the caller of FGTL_WritePort.
TEST(Imx174PcieStuckPort, DeviceInitToDefaultsTimesOutAfterTheOperationTimer) {
  for (const pcie_harness_test::StuckPort& c :
       pcie_harness_test::StuckClockAndSensorPorts(fakehw::Imx174ChipOptions())) {
    SCOPED_TRACE(c.what);
    HarnessCamera camera(149, c.options);
    ASSERT_TRUE(camera.ready());
    const pcie_harness_test::TimedReset reset =
        pcie_harness_test::ResetOnVirtualTime(camera, c.access_cost);
    EXPECT_EQ(reset.result, GC_ERR_TIMEOUT);
    EXPECT_GE(reset.elapsed_ms, 5000u);
    EXPECT_LT(reset.elapsed_ms, 5100u);
    // Nothing after the failed step: the sensor was never enabled.
    EXPECT_TRUE(camera.board().WritesTo(sal_common_pcie::kBoardUnit, 70).empty());
  }
}

// ---------------------------------------------------------------------------
// The USB model 1982 through the USB enumerator.

// The enumerator opens the camera with its select: the IMX174 handlers over
// the PCIe common ones, the USB common fill's five slots last and no ZW probe
// slot; Initialize programs the chip behind register 66 of the ZW camera's
// register board; the close takes it all apart.
TEST(Imx174UsbModel, EnumeratorOpensModel1982WithItsSelect) {
  std::unique_ptr<fakehw::UsbKitCamera> kit = fakehw::PresentUsbKitCamera(1982);
  ASSERT_NE(kit, nullptr);
  ASSERT_NE(kit->board(), nullptr);
  ASSERT_NE(kit->sensor_chip(), nullptr);
  kvtest::WorkingFolder folder(kit->working_files());
  EAL_IF_USB usb;
  usb.SetSensorInitializationDisable(false);
  ASSERT_EQ(usb.Enumerate(), 0);
  EAL_Device* device = nullptr;
  for (uint32_t i = 0; i < usb.GetNumberOfEnumeratedDevices(); ++i) {
    char serial[256] = {};
    EAL_Device* listed = usb.GetEnumeratedDevice(i);
    if (listed == nullptr) continue;
    if (listed->GetFeature(EAL_FEATURE_SERIAL_NUMBER, serial, sizeof(serial)) == 0 &&
        kit->serial() == serial) {
      device = listed;
    }
  }
  ASSERT_NE(device, nullptr) << kit->serial() << " not listed";
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(usb.OpenDeviceHandler(device, reinterpret_cast<void**>(&ctx)), GC_ERR_SUCCESS);
  ASSERT_NE(ctx, nullptr);

  EXPECT_EQ(ctx->DAL_ctx.attributes.model_id, 1982u);
  EXPECT_EQ(ctx->DAL_ctx.attributes.sensor_type, 12u);
  const SAL_Handlers& h = ctx->SAL_ctx.handlers;
  EXPECT_EQ(h.FillSalHandlers, &SAL_IMX174_USB_Fill_Handlers);
  EXPECT_EQ(h.Initialize, &SAL_IMX174_Initialize);
  EXPECT_EQ(h.SetSensorBitDepth, &SAL_IMX174_SetSensorBitDepth);
  EXPECT_EQ(h.SetAcquisitionFrameRate, &SAL_IMX_Common_SetAcquisitionFrameRate);
  EXPECT_EQ(h.GetDeviceConnectionStatus, &SAL_USB_GetDeviceConnectionStatus);
  EXPECT_EQ(h.GetDeviceModeID, &SAL_USB_GetDeviceModeID);
  EXPECT_EQ(h.IncrementDeviceModeID, &SAL_USB_IncrementDeviceModeID);
  EXPECT_EQ(h.GetAcquisitionStatus, &SAL_USB_GetAcquisitionStatus);
  EXPECT_EQ(h.SetAcquisitionStatusSelector, &SAL_USB_SetAcquisitionStatusSelector);
  EXPECT_EQ(h.GetDeviceSerialNumber, &SAL_Common_GetDeviceSerialNumber);
  // No fill of the select writes the probe slot: the default handler stays.
  auto defaults = std::make_unique<SAL_Context>();
  SAL_Default_Fill_Handlers(defaults.get());
  EXPECT_EQ(h.GetProbeValue, defaults->handlers.GetProbeValue);
  EXPECT_NE(h.GetProbeValue, &SAL_arch_ZW_GetProbeValue);

  // Initialize on the chip: the clock switch (the power-up program) and the
  // second enable, each with its program, and the sensor left running.
  std::vector<fakehw::SensorChip::WriteRecord> expected = {{kStandby, 1}, {0x22E, 0}};
  const auto add_program = [&expected] {
    for (const Step& s : kPowerUpProgram) {
      expected.push_back({s.address, static_cast<uint8_t>(s.value)});
    }
  };
  add_program();
  expected.push_back({0x293, 0});
  expected.push_back({0x295, 0});
  expected.push_back({0x22E, 0});
  add_program();
  const std::vector<fakehw::SensorChip::WriteRecord> writes = kit->sensor_chip()->writes();
  ASSERT_GE(writes.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), writes.begin()));
  EXPECT_FALSE(kit->sensor_chip()->InStandby());
  // The input clock programmed: outputs 0 and 1 at 75 and 200 MHz.
  EXPECT_NEAR(kit->clock_port()->OutputMhz(0, 250.0), 75.0, 0.5);
  EXPECT_NEAR(kit->clock_port()->OutputMhz(1, 250.0), 200.0, 0.5);

  EXPECT_EQ(usb.CloseDeviceHandler(ctx), GC_ERR_SUCCESS);
}

// ---------------------------------------------------------------------------
// Model 149 through the public C interface.

class Imx174Kit : private cmv_open_test::ModelRows<149>, public cmv_open_test::PresentedCamera {
 public:
  Imx174Kit() : PresentedCamera(fakehw::PresentPcieKitCamera(149, fakehw::PcieFlashFiles{})) {}
  bool ready() const { return camera() != nullptr && camera()->sensor_chip() != nullptr; }
};

// An exposure of 10000 us: the exposure lines from the programmed line
// period (register 75 in counts of 1/75 us), register 76 one more, register
// 77 the frame's remaining lines (at least 13), and the read-back the
// quantised exposure.
TEST(Imx174PublicApi, Model149OpenedBySerialTakesAnExposure) {
  cmv_open_test::OpenGlobals globals(false);
  Imx174Kit kit;
  ASSERT_TRUE(kit.ready());
  uint32_t count = 0;
  ASSERT_EQ(kvGetNumberDevices(&count), KV_OK);
  KVHANDLE h = nullptr;
  ASSERT_EQ(kvOpenDeviceBy(KV_OPEN_BY_SN, kit.camera()->serial().c_str(), &h), KV_OK);
  ASSERT_EQ(cmv_open_test::SetFloat(h, "exposure", 10000.0f), KV_OK);

  const uint32_t hmax = kit.board().Get(0, 75);
  ASSERT_NE(hmax, 0u);
  const float p = static_cast<float>(hmax * (1.0 / 75.0));
  const auto n = static_cast<uint32_t>((10000.0f - 13.73) / p + 0.5);
  const uint32_t height = static_cast<uint32_t>(cmv_open_test::GetInt(h, "height"));
  const uint32_t lines = std::max(height + 38, n + 10);
  EXPECT_EQ(kit.board().Get(0, 76), n + 1);
  EXPECT_EQ(kit.board().Get(0, 77), std::max(lines - n, 13u));
  EXPECT_NEAR(cmv_open_test::GetFloat(h, "exposure"),
              std::fma(static_cast<float>(n), p, 13.73f) + 0.5f, 1e-3);
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
}

}  // namespace
}  // namespace test_imx174_open_test
