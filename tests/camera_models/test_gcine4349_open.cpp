// The GCINE4349 cameras of the kit (models 1867, 1868) opened through the
// public camera API on the kit's PCIe driver model: the product's select,
// its Initialize on the GMAX chip in its GCINE dialect behind the camera's
// sensor interface (the sensor powered, clocked, programmed with the
// enable rows, its PLL locked, trained and running), and with sensor
// initialisation disabled (the sensor left alone). The program reaches the
// product only through libkvapi.so.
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

namespace test_gcine4349_open_test {
namespace {

using cmv_open_test::GetInt;
using cmv_open_test::SetInt;
using fakehw::GmaxChip;

// The first two rows of every block of the mode table, applied by the
// enable only.
constexpr uint32_t kEnableRow = 27;
constexpr uint32_t kEnableRowValue = 39728;
constexpr uint32_t kExposureModeRegister = 23;
constexpr uint32_t kPowerStageRegister = 76;
constexpr uint32_t kReadoutTimingRegister = 72;
constexpr uint32_t kSingleAdcTimingWord = 67785;
// The logic's crop and its line count (the height - 1).
constexpr uint32_t kCrop = 42;
constexpr uint32_t kLines = 70;

// A kit camera with the GMAX chip in the GCINE dialect, presented for the
// life of the object.
class GcineKit : public cmv_open_test::PresentedCamera {
 public:
  explicit GcineKit(uint32_t model) : PresentedCamera(cmv_open_test::KitCameraOfModel(model)) {}

  GmaxChip& chip() { return *camera()->gmax_chip(); }
  bool ready() const { return camera() != nullptr && camera()->gmax_chip() != nullptr; }
};

// A model's supported-parameter rows, then its kit camera.
template <uint32_t kModelId>
class GcineKitWithRows : private cmv_open_test::ModelRows<kModelId>, public GcineKit {
 public:
  GcineKitWithRows() : GcineKit(kModelId) {}
};

// Each model opens with its rows: the sensor stopped, powered, switched on
// and programmed with the enable rows, trained and left running (enable and
// run) in the single-ADC readout; the exposure mode reaches the camera
// logic.
template <uint32_t kModelId>
void ExpectOpensAndRuns() {
  SCOPED_TRACE(kModelId);
  cmv_open_test::OpenKit<GcineKitWithRows<kModelId>> cam(false);
  ASSERT_TRUE(cam.ready());
  GmaxChip& chip = cam.chip();
  const std::vector<uint32_t> words = chip.config_words();
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_GE(chip.trainings(), 1);
  const GmaxChip::Config running = GmaxChip::Config::Of(words.back());
  EXPECT_EQ(running.enable, 1u);
  EXPECT_EQ(running.run, 1u);
  EXPECT_EQ(running.trained, 0u);
  EXPECT_EQ(running.bit_depth_code, 4u);
  // The models open in the single-ADC readout: 32 output channels and its
  // readout timing word.
  EXPECT_EQ(running.channel_mode, 1u);
  EXPECT_EQ(cam.board().Get(0, kReadoutTimingRegister), kSingleAdcTimingWord);
  EXPECT_EQ(chip.ValuesWrittenTo(kEnableRow), std::vector<uint32_t>{kEnableRowValue});
  EXPECT_FALSE(cam.board().WritesTo(0, kPowerStageRegister).empty());
  EXPECT_FALSE(cam.board().WritesTo(0, kExposureModeRegister).empty());
}

TEST(Gcine4349Open, BothModelsOpenWithTheSensorRunning) {
  ExpectOpensAndRuns<1867>();
  ExpectOpensAndRuns<1868>();
}

// With sensor initialisation disabled the open succeeds without a word to
// the sensor or its configuration.
TEST(Gcine4349Open, WithInitDisabledTheSensorIsLeftAlone) {
  cmv_open_test::OpenKit<GcineKitWithRows<1867>> cam(true);
  ASSERT_TRUE(cam.ready());
  GmaxChip& chip = cam.chip();
  EXPECT_TRUE(chip.writes().empty());
  EXPECT_TRUE(chip.config_words().empty());
  EXPECT_EQ(chip.trainings(), 0);
  EXPECT_TRUE(cam.board().WritesTo(0, kPowerStageRegister).empty());
}

// A narrower window set through the API, then the dual-ADC readout, stream
// frames as the camera makes them: the logic's height (register 70 + 1),
// the crop the product doubles for two samples a pixel, the packing of the
// dual format; no request refused, and the images as wide as set.
TEST(Gcine4349Open, TheDualAdcReadoutStreamsFramesOfTheDoubledCrop) {
  cmv_open_test::OpenKit<GcineKitWithRows<1868>> cam(false);
  ASSERT_TRUE(cam.ready());
  KVHANDLE h = cam.handle();
  ASSERT_EQ(SetInt(h, "width", 1024), KV_OK);
  EXPECT_EQ(cam.board().Get(0, kCrop), (1024u / 8u) << 16);
  ASSERT_EQ(SetInt(h, "dual_adc_mode", 2), KV_OK);
  EXPECT_EQ(cam.board().Get(0, kCrop), (2048u / 8u) << 16);
  const int32_t height = GetInt(h, "height");
  EXPECT_EQ(cam.board().Get(0, kLines) + 1, static_cast<uint32_t>(height));
  fakehw::PcieKitCamera& kit = *cam.kit().camera();
  const uint64_t frame = kit.camera().frame_shape().bytes;
  ASSERT_NE(frame, 0u);

  ASSERT_NO_FATAL_FAILURE(
      cmv_open_test::ExpectImages(h, 3, 1024, static_cast<uint32_t>(height)));
  const std::vector<uint64_t> frames = kit.frame_bytes();
  ASSERT_GE(frames.size(), 3u);
  for (uint64_t bytes : frames) EXPECT_EQ(bytes, frame);
  EXPECT_TRUE(kit.faults().empty()) << kit.faults().front();
}

// A height set through the API is the image's: the logic counts its lines
// (register 70 + 1), the frames and images are that high, and a retraining
// (the dual-ADC change borrows the height for its alignment frame) gives it
// back; no request refused.
TEST(Gcine4349Open, AHeightSetThroughTheApiIsTheImagesAndOutlivesARetraining) {
  cmv_open_test::OpenKit<GcineKitWithRows<1868>> cam(false);
  ASSERT_TRUE(cam.ready());
  KVHANDLE h = cam.handle();
  ASSERT_EQ(SetInt(h, "width", 1024), KV_OK);
  ASSERT_EQ(SetInt(h, "height", 512), KV_OK);
  EXPECT_EQ(GetInt(h, "height"), 512);
  EXPECT_EQ(cam.board().Get(0, kLines), 511u);
  const int trainings = cam.chip().trainings();
  ASSERT_EQ(SetInt(h, "dual_adc_mode", 2), KV_OK);
  EXPECT_GT(cam.chip().trainings(), trainings) << "the dual-ADC change retrains";
  EXPECT_EQ(cam.board().Get(0, kLines), 511u) << "the retraining gave the height back";
  EXPECT_EQ(GetInt(h, "height"), 512);

  ASSERT_NO_FATAL_FAILURE(cmv_open_test::ExpectImages(h, 3, 1024, 512));
  fakehw::PcieKitCamera& kit = *cam.kit().camera();
  EXPECT_TRUE(kit.faults().empty()) << kit.faults().front();
}

}  // namespace
}  // namespace test_gcine4349_open_test
