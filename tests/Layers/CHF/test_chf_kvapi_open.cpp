// The kit's USB cameras of the maker's own protocol opened through the
// public camera API with sensor initialisation disabled, the way kvADM
// opens every camera: the open reaches neither the sensor nor the camera's
// microcontroller with a write (ZV: the microcontroller's memory and
// bandwidth commands; AR1820HS: the sensor's I2C registers; CX3: the
// sensor's I2C registers behind the bridge). The program reaches the
// product through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/log_capture.h"

namespace test_chf_kvapi_open_test {
namespace {

// The simulated camera, whose built-in supported-parameter rows hold every
// name an open uses.
constexpr uint32_t kSimulatedModel = 142;
// Requests that write the camera.
constexpr uint8_t kMcuMemoryWrite = 0xEA;
constexpr uint8_t kMcuBandwidth = 0xFE;
constexpr uint16_t kCx3I2cWrite = 180;

// The camera writes the kit recorded, one word each.
std::vector<std::string> CameraWrites(fakehw::UsbKitCamera& kit) {
  std::vector<std::string> writes;
  if (fakehw::McuPersonality* mcu = kit.zv_mcu(); mcu != nullptr) {
    for (const std::vector<uint8_t>& frame : mcu->requests()) {
      if (!frame.empty() && (frame[0] == kMcuMemoryWrite || frame[0] == kMcuBandwidth)) {
        writes.push_back("microcontroller command " + std::to_string(frame[0]));
      }
    }
  }
  if (fakehw::Ar1820hsPersonality* ar = kit.ar1820hs(); ar != nullptr) {
    for (const auto& [reg, value] : ar->sensor_writes()) {
      writes.push_back("sensor register " + std::to_string(reg));
    }
  }
  if (fakehw::Cx3Personality* cx3 = kit.cx3(); cx3 != nullptr) {
    for (const fakehw::Cx3Personality::Request& r : cx3->Log()) {
      if (r.request == kCx3I2cWrite) writes.push_back("I2C register " + std::to_string(r.index));
    }
  }
  return writes;
}

class SensorInitDisabledOpen : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    kvtest::SetGlobal("auto_bandwidth_calculation", 0);
    kvtest::SetGlobal("cam_simulators_count", 0);
    kvtest::SetGlobal("cam_sensor_init_disabled", 1);
    rows_.CopyBuiltInModel(kSimulatedModel, GetParam());
  }
  void TearDown() override {
    kvtest::SetGlobal("cam_sensor_init_disabled", 0);
    kvtest::SetGlobal("auto_bandwidth_calculation", 1);
  }
  kvtest::SupportedParamRows rows_;
};

TEST_P(SensorInitDisabledOpen, WritesNeitherTheSensorNorTheMicrocontroller) {
  std::unique_ptr<fakehw::UsbKitCamera> kit = fakehw::PresentUsbKitCamera(GetParam());
  ASSERT_NE(kit, nullptr);
  kvtest::WorkingFolder folder(kit->working_files());
  uint32_t count = 0;
  ASSERT_EQ(kvGetNumberDevices(&count), KV_OK);
  KVHANDLE h = nullptr;
  int32_t r = KV_OK;
  const std::string log = kvtest::LoggedAt(
      KV_DL_ERROR, [&] { r = kvOpenDeviceBy(KV_OPEN_BY_SN, kit->serial().c_str(), &h); });
  ASSERT_EQ(r, KV_OK) << log;
  EXPECT_EQ(CameraWrites(*kit), std::vector<std::string>{});
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
  EXPECT_EQ(CameraWrites(*kit), std::vector<std::string>{}) << "at the close";
}

// A ZV camera of sensor type 39, the AR1820HS camera, a CX3 camera.
INSTANTIATE_TEST_SUITE_P(Models, SensorInitDisabledOpen, ::testing::Values(888u, 257u, 1580u));

}  // namespace
}  // namespace test_chf_kvapi_open_test
