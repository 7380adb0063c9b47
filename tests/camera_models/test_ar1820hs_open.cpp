// The kit's AR1820HS USB camera (model 257) opened by its serial number
// through the public C interface: Initialize runs to its end (the identity
// look-up table through register 47, the sensor and camera registers its
// steps leave), and a sensor write that fails in the init lists ends it
// there and fails the open. The program reaches the product through
// libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/DAL/DAL_Context.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/log_capture.h"

namespace test_ar1820hs_open_test {
namespace {

using fakehw::Ar1820hsPersonality;

constexpr uint32_t kModel = 257;
constexpr uint8_t kSensor = Ar1820hsPersonality::kSensor;

// The look-up table's last index of the model, as its definition gives it.
uint32_t LastLutIndex() {
  auto cal = std::make_unique<CAL_Context>();
  const DAL_CameraAttributes attributes = {kModel, 31, 3, 5, 0, 0};
  DAL_SetAttributes(&cal->DAL_ctx, &attributes);
  CAL_InitContext(cal.get());
  SAL_AR1820HS_Fill_Handlers(&cal->SAL_ctx);
  return cal->SAL_ctx.definition.LUTIndex.max;
}

// The model on the kit's USB bus with its personality at hand.
class Ar1820hsOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_ = fakehw::PresentUsbKitCamera(kModel);
    ASSERT_NE(kit_, nullptr);
    ASSERT_NE(kit_->ar1820hs(), nullptr);
    folder_ = std::make_unique<kvtest::WorkingFolder>(kit_->working_files());
  }
  Ar1820hsPersonality& camera() { return *kit_->ar1820hs(); }
  // kvOpenDeviceBy with the serial number; what the product logged meanwhile
  // into log.
  int32_t Open(KVHANDLE* h, std::string* log) {
    uint32_t count = 0;
    if (kvGetNumberDevices(&count) != KV_OK) return -1;
    int32_t r = 0;
    *log = kvtest::LoggedAt(KV_DL_DETAIL,
                            [&] { r = kvOpenDeviceBy(KV_OPEN_BY_SN, kit_->serial().c_str(), h); });
    return r;
  }

  cmv_open_test::OpenGlobals globals_{false};
  // The supported-parameter rows an installation adds for the model.
  cmv_open_test::ModelRows<kModel> rows_;
  std::unique_ptr<fakehw::UsbKitCamera> kit_;
  std::unique_ptr<kvtest::WorkingFolder> folder_;
};

TEST_F(Ar1820hsOpen, InitializeRunsAllItsStepsAndTheOpenSucceeds) {
  std::string log;
  KVHANDLE h = nullptr;
  ASSERT_EQ(Open(&h, &log), KV_OK) << log;
  EXPECT_NE(log.find("SAL_AR1820HS_Initialize finished\n"), std::string::npos);
  EXPECT_EQ(log.find("in:../Layers/SAL/B/SAL_AR1820HS"), std::string::npos) << log;
  // Steps 8 and 9: every entry of the table, each its own index.
  const std::vector<uint32_t> lut = camera().FpgaWritesTo(47);
  ASSERT_EQ(lut.size(), LastLutIndex() + 1u);
  for (uint32_t i = 0; i < lut.size(); ++i) {
    ASSERT_EQ(lut[i], 0x80000000u | i << 16 | i) << "entry " << i;
  }
  // What the steps leave in the camera.
  struct Sensor {
    uint16_t reg, value;
  };
  const Sensor sensor[] = {
      {0x3042, 0x0004},  // the first init list's first row
      {0x30D2, 0x000C},  // the second list's
      {0x3D00, 0x0465},  // the third list's
      {0x0308, 12},      // step 17
      {0x3120, 0x0000}, {0x3154, 0x0A60}, {0x3172, 0x4286}, {0x31BE, 0x2007},
      {0x3EDA, 0x2162}, {0x3F0A, 0x0303}, {0x3F0C, 0x0B05}, {0x3F18, 0x0704},
      {0x3F1E, 0x0032}, {0x3F3A, 0x0031},  // the register patch, last
  };
  for (const Sensor& s : sensor) {
    EXPECT_EQ(camera().I2c(kSensor, s.reg), s.value) << std::hex << "sensor 0x" << s.reg;
  }
  // Step 21: no binning, no decimation (the mirror bits as they were).
  EXPECT_EQ(camera().I2c(kSensor, 0x3040) & 0x3FFF, 0x0041);
  EXPECT_EQ(camera().I2c(kSensor, 0x0112) & 0x0F0F, 0x0C0C);  // step 17: 12 bits out
  EXPECT_EQ(camera().I2c(kSensor, 0x3070) & 7, 0);            // no sensor pattern
  EXPECT_EQ((camera().I2c(kSensor, 0x3EDE) >> 14) & 1, 1);    // step 23
  EXPECT_EQ(camera().I2c(kSensor, 0x30B4) & 1, 1);
  struct Fpga {
    uint32_t reg, mask, value;
  };
  const Fpga fpga[] = {
      {64, 0x7, 0x5},     // the sensor out of reset and enabled
      {48, 0x1, 0x0},     // step 10: the look-up table off
      {66, 1u << 12, 0},  // step 16
      {52, 0x1, 0x0},     // step 15: no pattern from the logic
  };
  for (const Fpga& f : fpga) {
    EXPECT_EQ(camera().Fpga(f.reg) & f.mask, f.value) << "register " << f.reg;
  }
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
}

TEST_F(Ar1820hsOpen, ASensorWriteFailingInTheInitListsEndsInitializeAndFailsTheOpen) {
  // The first list's first row differs from the sensor and its write fails.
  camera().SetI2c(kSensor, 0x3042, 0);
  camera().FailSensorWritesTo(0x3042, true);
  std::string log;
  KVHANDLE h = nullptr;
  EXPECT_NE(Open(&h, &log), KV_OK);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_AR1820HS "
                     "SAL_AR1820HS_Initialize"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SAL_AR1820HS_Initialize finished"), std::string::npos);
  // Steps 1 to 18 ran; nothing of the lists, nor any later step, was
  // written to the sensor.
  std::vector<uint16_t> written;
  for (const auto& [reg, value] : camera().sensor_writes()) written.push_back(reg);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), 0x3070) << "step 17's last field";
  for (uint16_t later : {0x30D2, 0x3D00, 0x3F3A, 0x3040, 0x3EDE, 0x3120}) {
    for (uint16_t reg : written) EXPECT_NE(reg, later) << std::hex << reg;
  }
  EXPECT_EQ(camera().I2c(kSensor, 0x3042), 0);
}

}  // namespace
}  // namespace test_ar1820hs_open_test
