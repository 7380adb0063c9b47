// The GSPRINT45xx cameras of the kit (a model of each sensor type: 1873 of
// type 57, 1556 of type 58, 1874 of type 73) opened through the public
// camera API on the kit's PCIe driver model: the product's select, its
// Initialize on the GMAX chip in its GSPRINT dialect (the sensor variant,
// powered, clocked, loaded, trained and running), with sensor
// initialisation disabled (nothing started), and a link that never locks.
// The program reaches the product only through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_gsprint4521_open_test {
namespace {

using cmv_open_test::GetInt;
using cmv_open_test::OpenGlobals;
using fakehw::GmaxChip;

// Camera and sensor registers the open leaves behind.
constexpr uint32_t kVariantRegister = 71;
constexpr uint32_t kLogicRegister = 1;
constexpr uint32_t kClockRegister = 116;
constexpr uint32_t kSetupRegister = 9;
constexpr uint32_t kBinModeRegister = 52;

// The kit's camera of a GSPRINT45xx model; never_locks: its link never
// locks.
std::unique_ptr<fakehw::PcieKitCamera> GsprintCamera(uint32_t model, bool never_locks) {
  return cmv_open_test::KitCameraOfModel(model, [never_locks](const fakehw::PcieModelData& data) {
    fakehw::PcieKitOptions options;
    if (never_locks) {
      GmaxChip::Options chip = fakehw::PcieKitGmaxOptions(data);
      chip.lock_on_attempt = 0;
      options.gmax_chip = chip;
    }
    return options;
  });
}

class GsprintKit : public cmv_open_test::PresentedCamera {
 public:
  explicit GsprintKit(uint32_t model, bool never_locks = false)
      : PresentedCamera(GsprintCamera(model, never_locks)) {}

  GmaxChip& chip() { return *camera()->gmax_chip(); }
  bool ready() const { return camera() != nullptr && camera()->gmax_chip() != nullptr; }
};

template <uint32_t kModelId>
class GsprintKitWithRows : private cmv_open_test::ModelRows<kModelId>, public GsprintKit {
 public:
  GsprintKitWithRows() : GsprintKit(kModelId) {}
};

// What each sensor type leaves: FPGA 71 and sensor register 52.
struct TypeExpectations {
  uint32_t variant;
  uint32_t bin_mode;
};

// The model opens with its rows: the sensor held in reset first, then
// powered, clocked, loaded and trained, left running without the trained
// bit at the model's bit depth, with clock and logic on. A successful open
// runs on the real clock (the product waits for its own threads).
template <uint32_t kModelId>
void ExpectOpensAndRuns(const TypeExpectations& e) {
  SCOPED_TRACE(kModelId);
  cmv_open_test::OpenKit<GsprintKitWithRows<kModelId>> cam(false);
  ASSERT_TRUE(cam.ready());
  GmaxChip& chip = cam.chip();
  ASSERT_FALSE(chip.config_words().empty());
  EXPECT_EQ(chip.config_words().front(), 0u);
  EXPECT_GE(chip.trainings(), 1);
  EXPECT_GE(chip.align_frames(), 1);
  const GmaxChip::Config last = GmaxChip::Config::Of(chip.config_words().back());
  EXPECT_EQ(last.enable, 1u);
  EXPECT_EQ(last.run, 1u);
  EXPECT_EQ(last.trained, 0u);
  const int32_t depth = GetInt(cam.handle(), "sensor_bit_depth");
  EXPECT_EQ(last.bit_depth_code, depth == 12 ? 2u : depth == 10 ? 1u : 0u);
  EXPECT_EQ(cam.board().Get(0, kVariantRegister), e.variant);
  EXPECT_EQ(chip.Reg(kBinModeRegister), e.bin_mode);
  EXPECT_EQ(chip.Reg(kSetupRegister), 2u);
  EXPECT_EQ(chip.Reg(kLogicRegister), 1u);
  EXPECT_EQ(chip.Reg(kClockRegister), 3u);
  EXPECT_TRUE(chip.ignored_words().empty());
}

TEST(Gsprint4521Open, AModelOfEachSensorTypeOpensWithTheSensorRunning) {
  ExpectOpensAndRuns<1873>({1, 4});
  ExpectOpensAndRuns<1556>({2, 2});
  ExpectOpensAndRuns<1874>({3, 4});
}

// With sensor initialisation disabled the open succeeds without powering,
// configuring or training the sensor.
TEST(Gsprint4521Open, WithInitDisabledTheSensorIsNotStarted) {
  cmv_open_test::OpenKit<GsprintKitWithRows<1556>> cam(true);
  ASSERT_TRUE(cam.ready());
  EXPECT_TRUE(cam.chip().config_words().empty());
  EXPECT_EQ(cam.chip().trainings(), 0);
  EXPECT_EQ(cam.board().Get(0, kVariantRegister), 2u);
}

// A link that never locks fails Initialize after 39 training attempts: the
// open gives no handle. The open ends before the product starts its
// threads, so its waits run on a virtual clock.
TEST(Gsprint4521Open, ALinkThatNeverLocksFailsTheOpen) {
  OpenGlobals globals(false);
  cmv_open_test::ModelRows<1873> rows;
  GsprintKit kit(1873, true);
  ASSERT_TRUE(kit.ready());
  fakehw::VirtualClock clock;
  KVHANDLE h = nullptr;
  int32_t result = KV_OK;
  const std::string log = kvtest::LoggedAt(3, [&] { result = kit.Open(&h); });
  EXPECT_EQ(result, KV_NOT_INITIALIZED);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(kit.chip().trainings(), 39);
  EXPECT_NE(log.find("SAL_GSPRINT4521_Train ERROR: Channels not trained correctly\n"),
            std::string::npos)
      << log;
  if (h != nullptr) kvCloseDevice(h);
}

}  // namespace
}  // namespace test_gsprint4521_open_test
