// The kit's ZV 150 GP camera (model 219, sensor type 26) opened by its
// serial number through the public C interface: the family entry builds
// the 150 GP table, and the GPE Initialize, whose mode changes the variant
// takes, leaves the camera merged; the microcontroller's leader shows it.
// The program reaches the product through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/log_capture.h"

namespace test_zv150_gp_open_test {
namespace {

using MemoryWrite = fakehw::McuPersonality::MemoryWrite;

constexpr uint32_t kModel = 219;

TEST(Zv150GpOpen, OpensThroughTheCInterfaceAndEndsInitializeMerged) {
  cmv_open_test::OpenGlobals globals(false);
  // The supported-parameter rows an installation adds for the model.
  cmv_open_test::ModelRows<kModel> rows;
  std::unique_ptr<fakehw::UsbKitCamera> kit = fakehw::PresentUsbKitCamera(kModel);
  ASSERT_NE(kit, nullptr);
  ASSERT_NE(kit->zv_mcu(), nullptr);
  kvtest::WorkingFolder folder(kit->working_files());
  fakehw::McuPersonality& mcu = *kit->zv_mcu();

  uint32_t count = 0;
  ASSERT_EQ(kvGetNumberDevices(&count), KV_OK);
  KVHANDLE h = nullptr;
  int32_t r = -1;
  const std::string log = kvtest::LoggedAt(
      KV_DL_ERROR, [&] { r = kvOpenDeviceBy(KV_OPEN_BY_SN, kit->serial().c_str(), &h); });
  ASSERT_EQ(r, KV_OK) << log;
  EXPECT_EQ(log.find("SAL_USB_ZV150_GP"), std::string::npos) << log;
  EXPECT_EQ(log.find("mode was not selected"), std::string::npos) << log;

  // The merged mode's readout bits: the control word with the merge bit,
  // no CMS bit and timing code 0, then byte 17 with bits 0-2 and 4-5
  // clear.
  const std::vector<uint8_t> leader = mcu.Leader();
  EXPECT_EQ(leader[29] & 0x80, 0x80) << "merge bit";
  EXPECT_EQ(leader[30] & 0x40, 0) << "CMS bit";
  EXPECT_EQ(leader[31] & 0x70, 0) << "timing code";
  EXPECT_EQ(leader[17] & 0x37, 0);
  // The full-size request carried the variant's absolute offsets.
  std::vector<uint16_t> x, y;
  for (const MemoryWrite& w : mcu.memory_writes()) {
    if (w.data.size() < 2) continue;
    const uint16_t value = static_cast<uint16_t>(w.data[0] | w.data[1] << 8);
    if (w.address == 0x4011) x.push_back(value);
    if (w.address == 0x4013) y.push_back(value);
  }
  ASSERT_FALSE(x.empty());
  ASSERT_FALSE(y.empty());
  EXPECT_EQ(x.back(), 32);
  EXPECT_EQ(y.back(), 16);
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
}

}  // namespace
}  // namespace test_zv150_gp_open_test
