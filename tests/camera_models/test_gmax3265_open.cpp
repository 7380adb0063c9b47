// The GMAX3265 cameras of the kit opened through the public camera API on
// the kit's PCIe driver model, one model of each power-up variant (858 and
// 1987): the product's select, its Initialize on the GMAX chip behind the
// camera's sensor interface (the sensor powered, started, trained and
// running with its one region), the first rail and register 236 of model
// 1987, and the open with sensor initialisation disabled. The program
// reaches the product only through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace test_gmax3265_open_test {
namespace {

using cmv_open_test::GetInt;
using cmv_open_test::SetInt;
using fakehw::GmaxChip;

constexpr uint32_t kRegister236 = 236;
constexpr uint32_t kLinesRegister = 70;
constexpr uint32_t kSensorSetupRegister = 77;

// A model's supported-parameter rows, then its kit camera with the GMAX chip,
// presented for the life of the object.
template <uint32_t kModelId>
class Gmax3265Kit : private cmv_open_test::ModelRows<kModelId>,
                    public cmv_open_test::PresentedCamera {
 public:
  Gmax3265Kit() : PresentedCamera(cmv_open_test::KitCameraOfModel(kModelId)) {}

  GmaxChip& chip() { return *camera()->gmax_chip(); }
  fakehw::PowerStageDac& power() { return *camera()->power_dac(); }
  bool ready() const {
    return camera() != nullptr && camera()->gmax_chip() != nullptr &&
           camera()->power_dac() != nullptr;
  }
};

// The model opens: the sensor stopped first, powered (ten power-stage steps,
// the first rail's word differing between the 1.5 V and 1.7 V models),
// trained and left running with the channels of its bit depth, one region of
// the whole height (camera register 70 = height + 14), and register 236 as
// the model sets it. Answers the first rail's word for the comparison.
template <uint32_t kModelId>
uint32_t ExpectOpensAndRuns(uint32_t register_236) {
  SCOPED_TRACE(kModelId);
  cmv_open_test::OpenKit<Gmax3265Kit<kModelId>> cam(false);
  if (!cam.ready()) {
    ADD_FAILURE() << "not opened";
    return 0;
  }
  GmaxChip& chip = cam.chip();
  EXPECT_EQ(chip.config_words().front(), 0u);
  EXPECT_GE(chip.trainings(), 1);
  EXPECT_TRUE(chip.running());
  EXPECT_EQ(chip.Reg(kRegister236), register_236);
  // The open leaves the sensor at the bit depth the API asks for: 10 bits
  // (56 channels) are the re-clocked sensor of a bit-depth change, with
  // camera register 77 set for it; 12 bits (28 channels) Initialize's own.
  const int32_t depth = GetInt(cam.handle(), "sensor_bit_depth");
  EXPECT_EQ(GetInt(cam.handle(), "sensor_output_channel_count"), depth == 12 ? 28 : 56);
  const GmaxChip::Config running = GmaxChip::Config::Of(chip.config_words().back());
  EXPECT_EQ(running.bit_depth_code, depth == 12 ? 2u : 1u);
  EXPECT_EQ(running.channel_mode, depth == 12 ? 1u : 0u);
  if (depth == 10) {
    EXPECT_EQ(cam.board().Get(0, kSensorSetupRegister), 124u);
    EXPECT_NEAR(cam.kit().camera()->clock_port()->OutputMhz(0, 250.0), 50.0, 0.01);
  }
  const int32_t height = GetInt(cam.handle(), "height");
  EXPECT_EQ(cam.board().Get(0, kLinesRegister), static_cast<uint32_t>(height) + 14);
  EXPECT_EQ(chip.Wide(21), static_cast<uint32_t>(height));  // region slot 0
  const std::vector<uint32_t> power = cam.kit().power().words();
  EXPECT_EQ(power.size(), 10u);
  return power.size() > 1 ? power[1] : 0;
}

// One model of each power-up variant (859 and 1988 share the selects and
// variants of 858 and 1987; the unit tests build their tables): only the
// first rail's word differs.
TEST(Gmax3265Open, BothPowerVariantsOpenWithTheSensorRunning) {
  const uint32_t rail_858 = ExpectOpensAndRuns<858>(160);
  const uint32_t rail_1987 = ExpectOpensAndRuns<1987>(208);
  EXPECT_NE(rail_858, rail_1987);
}

// With sensor initialisation disabled the open succeeds without a word to
// the sensor's configuration or its power, and without register 236 (the
// one sensor write is Initialize's last step, the gain of 0 dB); a
// bit-depth change then stores the depth and leaves the sensor alone too.
TEST(Gmax3265Open, WithInitDisabledTheSensorIsLeftAlone) {
  cmv_open_test::OpenKit<Gmax3265Kit<1987>> cam(true);
  ASSERT_TRUE(cam.ready());
  GmaxChip& chip = cam.chip();
  EXPECT_EQ(chip.writes(), (std::vector<GmaxChip::RegWrite>{{181, 1}}));
  EXPECT_TRUE(chip.config_words().empty());
  EXPECT_TRUE(cam.kit().power().words().empty());
  chip.ClearLog();
  EXPECT_EQ(SetInt(cam.handle(), "sensor_bit_depth", 10), KV_OK);
  EXPECT_EQ(GetInt(cam.handle(), "sensor_bit_depth"), 10);
  EXPECT_TRUE(chip.writes().empty());
  EXPECT_TRUE(chip.config_words().empty());
  EXPECT_EQ(chip.trainings(), 0);
}

// Two stacked regions set through the API stream frames of their lines: the
// sensor's slots hold the two heights packed from slot 0, the logic's line
// count agrees, and each frame the camera sends is the kit's frame of those
// slots through the crop and packing, with no request refused; the images
// are as high as the two regions.
TEST(Gmax3265Open, TwoRegionsStreamFramesOfTheirLines) {
  cmv_open_test::OpenKit<Gmax3265Kit<859>> cam(false);
  ASSERT_TRUE(cam.ready());
  KVHANDLE h = cam.handle();
  ASSERT_EQ(SetInt(h, "height", 100), KV_OK);
  ASSERT_EQ(SetInt(h, "region_selector", 1), KV_OK);
  ASSERT_EQ(SetInt(h, "offsetY", 200), KV_OK);
  ASSERT_EQ(SetInt(h, "height", 300), KV_OK);
  ASSERT_EQ(SetInt(h, "region_mode", 1), KV_OK);
  GmaxChip& chip = cam.chip();
  EXPECT_EQ(chip.Wide(21), 100u);
  EXPECT_EQ(chip.Wide(25), 300u);
  EXPECT_EQ(cam.board().Get(0, kLinesRegister), 414u);
  fakehw::PcieKitCamera& kit = *cam.kit().camera();
  const uint64_t frame = kit.camera().frame_shape().bytes;
  ASSERT_NE(frame, 0u);

  ASSERT_NO_FATAL_FAILURE(cmv_open_test::ExpectImages(h, 3, 0, 400));
  const std::vector<uint64_t> frames = kit.frame_bytes();
  ASSERT_GE(frames.size(), 3u);
  for (uint64_t bytes : frames) EXPECT_EQ(bytes, frame);
  EXPECT_TRUE(kit.faults().empty()) << kit.faults().front();
}

}  // namespace
}  // namespace test_gmax3265_open_test
