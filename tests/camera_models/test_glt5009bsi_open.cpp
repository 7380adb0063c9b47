// The kit's GLT5009BSI camera (model 1344) opened through the public camera
// API: the product's select and its Initialize on the 8-bit sensor chip
// behind camera registers 64 and 65 (power-up, the register table, the
// start bits), with and without sensor initialisation, and an interface
// that never becomes idle. The program reaches the product only through
// libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/glt_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_glt5009bsi_open_test {
namespace {

using fakehw::GltChip;
using Writes = std::vector<GltChip::RegWrite>;

constexpr uint32_t kModel = 1344;
constexpr uint32_t kConfigReg = 81;

// The shipped 10-bit rows, then 382 stopped and started and 0 enabled
// (382 holds 0x40 on the chip).
const Writes kStartUp = {{0, 1}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {382, 0x40}, {382, 0x41}, {0, 1}};

fakehw::PcieKitOptions KitOptions(const GltChip::Options& chip) {
  fakehw::PcieKitOptions options;
  options.glt_chip = chip;
  return options;
}

// The kit's camera of model 1344 with the chip given and the model's
// supported-parameter rows.
class GltKit : private cmv_open_test::ModelRows<kModel>, public cmv_open_test::PresentedCamera {
 public:
  explicit GltKit(const GltChip::Options& chip)
      : PresentedCamera(
            fakehw::PresentPcieKitCamera(kModel, fakehw::PcieFlashFiles{}, KitOptions(chip))) {}

  bool ready() const { return camera() != nullptr && camera()->glt_chip() != nullptr; }
  GltChip& chip() { return *camera()->glt_chip(); }
};

GltChip::Options ChipWith382() {
  GltChip::Options options;
  options.registers = {{382, 0x40}};
  return options;
}

// The open powers the sensor up between the configuration words 0 and 1,
// loads the table's 10-bit rows and starts the sensor; the chip executes
// every command.
TEST(Glt5009BsiOpen, OpensWithTheSensorLoadedAndStarted) {
  cmv_open_test::OpenGlobals globals(false);
  GltKit kit(ChipWith382());
  ASSERT_TRUE(kit.ready());
  KVHANDLE h = nullptr;
  ASSERT_EQ(kit.Open(&h), KV_OK);
  EXPECT_EQ(kit.chip().writes(), kStartUp);
  EXPECT_EQ(kit.chip().Reg(382) & 1u, 1u);
  EXPECT_EQ(kit.chip().Reg(0) & 1u, 1u);
  EXPECT_TRUE(kit.chip().ignored_words().empty());
  EXPECT_EQ(kit.board().WritesTo(0, kConfigReg), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
}

// Initialize does not look at the sensor-initialisation switch: with it
// off the sensor is loaded and started all the same.
TEST(Glt5009BsiOpen, WithInitDisabledTheSensorIsStartedAllTheSame) {
  cmv_open_test::OpenGlobals globals(true);
  GltKit kit(ChipWith382());
  ASSERT_TRUE(kit.ready());
  KVHANDLE h = nullptr;
  ASSERT_EQ(kit.Open(&h), KV_OK);
  EXPECT_EQ(kit.chip().writes(), kStartUp);
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
}

// An interface that never reads idle: the first table row waits until the
// open's 10000 ms operation timer has passed, and the failed Initialize
// fails the open. The test thread's clock is virtual (the open's Initialize
// runs on it; the wait yields a millisecond between its reads).
TEST(Glt5009BsiOpen, StuckInterfaceFailsTheOpenWhenTheOpenTimerExpires) {
  cmv_open_test::OpenGlobals globals(false);
  GltChip::Options options;
  options.stuck_busy = true;
  GltKit kit(options);
  ASSERT_TRUE(kit.ready());
  fakehw::VirtualClock clock;
  KVHANDLE h = nullptr;
  int32_t result = KV_OK;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = kit.Open(&h); });
  EXPECT_EQ(result, KV_NOT_INITIALIZED);
  EXPECT_EQ(h, nullptr);
  // The wait ended by the open's timer: more than 10000 ms after it was
  // armed, not the 5000 ms of a wait's own window.
  const std::string form = "kvFGenTL Error Timeout after ";
  const size_t at = log.find(form);
  ASSERT_NE(at, std::string::npos) << log;
  const int elapsed = std::stoi(log.substr(at + form.size()));
  EXPECT_GT(elapsed, 10000);
  EXPECT_LT(elapsed, 10100);
  EXPECT_NE(log.find("ms in fn:SAL_GLT5009BSI_SetSensorRegister\n", at), std::string::npos) << log;
  EXPECT_TRUE(kit.chip().command_words().empty());
  if (h != nullptr) kvCloseDevice(h);
}

}  // namespace
}  // namespace test_glt5009bsi_open_test
