// The HYDRA3D time-of-flight cameras of the kit (models 1846, 1847, 1848)
// opened through the public camera API on the kit's PCIe driver model: the
// product's select, its Initialize on the HYDRA3D chip behind the camera's
// sensor interface (the sensor started, trained and running, its frames
// grouped by ten, the VCSEL supply driven), and with sensor initialisation
// disabled (the sensor left alone). The program reaches the product only
// through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/hydra_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/log_capture.h"

namespace test_hydra3dp_open_test {
namespace {

using fakehw::HydraChip;

// A kit camera with the HYDRA3D chip, presented for the life of the object.
class HydraKit : public cmv_open_test::PresentedCamera {
 public:
  explicit HydraKit(uint32_t model) : PresentedCamera(cmv_open_test::KitCameraOfModel(model)) {}

  HydraChip& chip() { return *camera()->hydra_chip(); }
  bool ready() const { return camera() != nullptr && camera()->hydra_chip() != nullptr; }
};

// A model's supported-parameter rows as an installation has them: the
// simulated camera's, and the three-channel raw output that the model's
// group opens with (its three samples per pixel leave the chain only so).
template <uint32_t kModelId>
class HydraRows {
 public:
  HydraRows() {
    rows_.CopyBuiltInModel(cmv_open_test::kSimulatedModel, kModelId);
    rows_.Add(kModelId, "imgdataformat", kEnumerationKind, kRaw8x3);
  }

 private:
  static constexpr uint32_t kEnumerationKind = 3;
  static constexpr int32_t kRaw8x3 = 17;
  kvtest::SupportedParamRows rows_;
};

// A model's supported-parameter rows, then its kit camera.
template <uint32_t kModelId>
class HydraKitWithRows : private HydraRows<kModelId>, public HydraKit {
 public:
  HydraKitWithRows() : HydraKit(kModelId) {}
};

// Each model opens through the public open, which runs the product's select
// and Initialize: the sensor powered, brought up, trained and set running
// (the control words off, on, training, run in a row), the link command and
// the first table row at the sensor, the line period of 4 us (390 counts)
// and the model's VCSEL supply of 2000 mV on DAC select 4 (code 2 x 256 /
// 4.84 = 105).
template <uint32_t kModelId>
void ExpectTheOpenStartsTheSensor() {
  SCOPED_TRACE(kModelId);
  cmv_open_test::OpenGlobals globals(false);
  HydraKitWithRows<kModelId> kit;
  ASSERT_TRUE(kit.ready());
  KVHANDLE h = nullptr;
  int32_t opened = KV_OK;
  kvtest::LoggedAt(4, [&] { opened = kit.Open(&h); });
  ASSERT_EQ(opened, KV_OK);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
  HydraChip& chip = kit.chip();
  const std::vector<uint32_t> control = kit.board().WritesTo(0, HydraChip::kControl);
  EXPECT_TRUE(cmv_open_test::ContainsRun(
      control, std::vector<uint32_t>{HydraChip::kOff, HydraChip::kOn, HydraChip::kStartTraining,
                                     HydraChip::kRun}))
      << ::testing::PrintToString(control);
  EXPECT_EQ(chip.trainings(), 1);
  ASSERT_FALSE(chip.commands().empty());
  EXPECT_EQ(chip.commands().front(), HydraChip::kLinkCommand);
  EXPECT_EQ(chip.ValuesWrittenTo(624), std::vector<uint32_t>{4096});
  ASSERT_FALSE(chip.ValuesWrittenTo(33).empty());
  EXPECT_EQ(chip.ValuesWrittenTo(33).back(), 390u);
  const std::vector<uint32_t> supply = kit.board().WritesTo(0, 76);
  ASSERT_FALSE(supply.empty());
  EXPECT_EQ(supply.back(), 105u << 4 | 0x10000u | 4u << 24);
}

TEST(Hydra3dpOpen, EveryModelsOpenStartsTheSensor) {
  ExpectTheOpenStartsTheSensor<1846>();
  ExpectTheOpenStartsTheSensor<1847>();
  ExpectTheOpenStartsTheSensor<1848>();
}

// With sensor initialisation disabled the open succeeds through the public
// interface without a word to the sensor or its control register.
TEST(Hydra3dpOpen, WithInitDisabledTheSensorIsLeftAlone) {
  cmv_open_test::OpenKit<HydraKitWithRows<1846>> cam(true);
  ASSERT_TRUE(cam.ready());
  EXPECT_TRUE(cam.chip().writes().empty());
  EXPECT_TRUE(cam.chip().commands().empty());
  EXPECT_EQ(cam.chip().trainings(), 0);
  EXPECT_TRUE(cam.board().WritesTo(0, HydraChip::kControl).empty());
}

}  // namespace
}  // namespace test_hydra3dp_open_test
