// The Luxima LUX cameras of the kit (a model of each sensor: 201 LUX13HS,
// 230 LUX160, 228 LUX19HS, 155 LUX330) opened through the public camera API
// on the kit's PCIe driver model: the product's select and Initialize on
// the kit's LUX chip (the sensor brought up, the frame buffer started,
// register 87 written) or on the LUX330's I2C bus (the eight power rails),
// and with sensor initialisation disabled. The program reaches the product
// only through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lux_chip.h"

namespace test_lux_open_test {
namespace {

using fakehw::Lux330Bus;
using fakehw::LuxChip;

// The model's supported-parameter rows, copied from the simulated camera's.
class Rows {
 public:
  explicit Rows(uint32_t model) { rows_.CopyBuiltInModel(cmv_open_test::kSimulatedModel, model); }

 private:
  kvtest::SupportedParamRows rows_;
};

// A LUX kit camera with its model's rows, presented for the life of the
// object: the LUX chip or, for the LUX330, the I2C bus.
class LuxKit : private Rows, public cmv_open_test::PresentedCamera {
 public:
  explicit LuxKit(uint32_t model)
      : Rows(model),
        PresentedCamera(fakehw::PresentPcieKitCamera(model, fakehw::PcieFlashFiles{})) {}

  LuxChip* chip() { return camera()->lux_chip(); }
  Lux330Bus* bus() { return camera()->lux330_bus(); }
  bool ready() const {
    return camera() != nullptr &&
           (camera()->lux_chip() != nullptr || camera()->lux330_bus() != nullptr);
  }
};

struct Model {
  uint32_t id;
  bool lux330;
  uint32_t final_value;  // register 87 (not on the LUX330)
};

void PrintTo(const Model& m, std::ostream* os) { *os << m.id; }

class LuxOpen : public testing::TestWithParam<Model> {};

// The camera opens with the sensor brought up: on the LUX chip the
// configuration word, the interface's final word, the frame buffer's
// enable word and register 87; on the LUX330 the eight rails between the
// control words 1 and 7.
TEST_P(LuxOpen, TheCameraOpensWithItsSensorBroughtUp) {
  const Model& m = GetParam();
  cmv_open_test::OpenKit<LuxKit> cam(false, m.id);
  ASSERT_TRUE(cam.ready());
  LuxKit& kit = cam.kit();
  if (m.lux330) {
    ASSERT_NE(kit.bus(), nullptr);
    EXPECT_EQ(kit.bus()->rail_writes().size(), 8u);
    EXPECT_TRUE(kit.bus()->ignored_words().empty());
    ASSERT_FALSE(kit.bus()->control_words().empty());
    EXPECT_EQ(kit.bus()->control_words().back(), 7u);
    return;
  }
  ASSERT_NE(kit.chip(), nullptr);
  const LuxChip& chip = *kit.chip();
  EXPECT_FALSE(chip.config_words().empty());
  ASSERT_FALSE(chip.interface_words().empty());
  EXPECT_EQ(chip.interface_words().back() & 0x7Fu, 0x33u);
  ASSERT_FALSE(chip.frame_buffer_words().empty());
  EXPECT_EQ(chip.frame_buffer_words().front() & 1u, 1u);
  EXPECT_EQ(chip.reg87_words(), std::vector<uint32_t>{m.final_value});
  EXPECT_GT(chip.program_writes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachSensor, LuxOpen,
                         testing::Values(Model{201, false, 35}, Model{230, false, 17},
                                         Model{228, false, 47}, Model{155, true, 0}),
                         [](const testing::TestParamInfo<Model>& info) {
                           return "Model" + std::to_string(info.param.id);
                         });

// The LUX330's rails in detail: the DAC set up before each rail, the codes
// in the power-up order.
TEST(LuxOpenDetails, TheLux330RailsTakeTheirCodesInOrder) {
  cmv_open_test::OpenKit<LuxKit> cam(false, 154u);
  ASSERT_TRUE(cam.ready());
  const Lux330Bus& bus = *cam.kit().bus();
  const std::vector<Lux330Bus::RailWrite> expected = {
      {7, 491}, {1, 1146}, {0, 3439}, {6, 2457}, {3, 3931}, {2, 491}, {5, 1310}, {4, 2129}};
  EXPECT_EQ(bus.rail_writes(), expected);
  EXPECT_EQ(bus.dac_setups(), 8);
  EXPECT_EQ(bus.control_words(), (std::vector<uint32_t>{1, 7}));
}

// With sensor initialisation disabled the LUX13HS opens without a word to
// the sensor, its interface or its frame buffer, and still writes register
// 87.
TEST(LuxOpenDetails, WithInitDisabledTheLux13HsStillWritesRegister87) {
  cmv_open_test::OpenKit<LuxKit> cam(true, 909u);
  ASSERT_TRUE(cam.ready());
  const LuxChip& chip = *cam.kit().chip();
  EXPECT_TRUE(chip.config_words().empty());
  EXPECT_TRUE(chip.interface_words().empty());
  EXPECT_TRUE(chip.frame_buffer_words().empty());
  EXPECT_EQ(chip.reg87_words(), std::vector<uint32_t>{35});
}

}  // namespace
}  // namespace test_lux_open_test
