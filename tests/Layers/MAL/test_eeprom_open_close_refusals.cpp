// Steps of the microcontroller's EEPROM access whose refusal was once lost:
// the open and the close that frame every EEPROM access.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_eeprom_open_close_refusals_test {
namespace {

// A PCIe camera of the kit with the microcontroller on its mailbox registers.
class EepromCamera : public ::testing::Test {
 protected:
  EepromCamera() : cam_(&model_) {
    mcu_.Install(&cam_.board(), {});
    cam_.ctx()->resource_lock = CreateMutex(nullptr, 0, nullptr);
  }
  ~EepromCamera() override {
    (void)CloseHandle(cam_.ctx()->resource_lock);
    cam_.ctx()->resource_lock = nullptr;
  }

  fakehw::VirtualClock clock_;
  fakehw::PcieDriverModel model_;
  pcietest::PcieCamera cam_;
  fakehw::McuPersonality mcu_;
};

// 16 bytes are one chunk: the open is request 0, the chunk 1, the close 2.
TEST_F(EepromCamera, RefusedOpenOrCloseFailsTheAccess) {
  const struct {
    const char* name;
    bool write;
    uint32_t refused;       // index of the refused request
    size_t requests;        // requests the access sends in all
  } kCases[] = {
      {"write, open refused: nothing is written", true, 0, 1},
      {"write, close refused", true, 2, 3},
      {"read, open refused: nothing is read", false, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(16);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    const std::vector<uint8_t> before = mcu_.eeprom();
    mcu_.ClearRequests();
    int32_t rc = GC_ERR_SUCCESS;
    kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      mcu_.RefuseRequest(c.refused);
      rc = c.write ? SL_WriteEEPROM(cam_.ctx(), 0x20, data.data(), data.size())
                   : SL_ReadEEPROM(cam_.ctx(), 0x20, data.data(), data.size());
    });
    EXPECT_NE(rc, GC_ERR_SUCCESS);
    EXPECT_EQ(mcu_.requests().size(), c.requests);
    if (c.refused == 0) EXPECT_EQ(mcu_.eeprom(), before) << "the memory is untouched";
  }
}

}  // namespace
}  // namespace test_eeprom_open_close_refusals_test
