// The kit's GSENSE2020 cameras (the monochrome models 200 and 928, the
// colour model 199) opened through the public camera API: the product's select and its
// Initialize on the 16-bit sensor chip behind the camera's sensor access
// interface (the shutter-mode switch, timing generator, training), leaving
// the camera in rolling shutter mode at 12 bits with the shortest line. The
// program reaches the product only through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace test_gsense2020_open_test {
namespace {

using cmv_open_test::GetFloat;
using cmv_open_test::GetInt;
using cmv_open_test::SetFloat;
using cmv_open_test::SetInt;
using fakehw::GsenseChip;

// FPGA registers the checks read.
constexpr uint32_t kControlReg = 64;     // bit 2 global shutter
constexpr uint32_t kExposureReg = 72;    // lines + 1
constexpr uint32_t kGlobalBit = 0x4;
constexpr uint32_t kCropReg = 42;        // end << 16 | start
constexpr uint32_t kCropTotalReg = 43;

// The rolling column of the sensor register table, in the order written.
const std::vector<GsenseChip::RegWrite>& RollingTable() {
  static const std::vector<GsenseChip::RegWrite> writes = [] {
    const std::pair<uint32_t, uint16_t> rows[] = {
        {15, 0x7CC7}, {14, 0x1DDC}, {13, 0x26F8}, {12, 0x0F12}, {11, 0xF655}, {10, 0xA0F4},
        {9, 0x80FC},  {8, 0x0363},  {7, 0x663A},  {6, 0x4E30},  {5, 0x4000},  {4, 0x000E},
        {3, 0x0070},  {2, 0x0538},  {1, 0x001C},  {0, 0x5F70}};
    std::vector<GsenseChip::RegWrite> w;
    for (const auto& [reg, value] : rows) w.push_back({reg, 0xFFFF, value, false});
    w.push_back({2, 0x80, 0x80, true});
    return w;
  }();
  return writes;
}

// A kit camera with a GSENSE2020 chip and the model's supported-parameter
// rows.
template <uint32_t kModel>
class GsenseKit : private cmv_open_test::ModelRows<kModel>, public cmv_open_test::PresentedCamera {
 public:
  GsenseKit() : PresentedCamera(fakehw::PresentPcieKitCamera(kModel, fakehw::PcieFlashFiles{})) {}

  bool ready() const { return camera() != nullptr && camera()->gsense_chip() != nullptr; }
  GsenseChip& chip() { return *camera()->gsense_chip(); }
};

// A kit camera opened for the life of the object (sensor initialisation as
// asked).
template <uint32_t kModel>
using OpenGsense = cmv_open_test::OpenKit<GsenseKit<kModel>>;

template <typename T>
class Gsense2020Open : public ::testing::Test {};

struct Model200 {
  using Open = OpenGsense<200>;
};
struct Model928 {
  using Open = OpenGsense<928>;
};
struct Model199 {
  using Open = OpenGsense<199>;
};
// The monochrome models and the colour model, whose sensor modes carry the
// Bayer pattern.
using Models = ::testing::Types<Model200, Model928, Model199>;
TYPED_TEST_SUITE(Gsense2020Open, Models);

// The open runs the shutter-mode switch into rolling mode: the rolling
// sensor registers, the timing generator at 534 units (10.68 us at 600
// MHz), the rolling training pattern and a finished training; the image is
// the full 2048 x 2048 sensor.
TYPED_TEST(Gsense2020Open, OpensInRollingModeAtTheShortestLine) {
  typename TypeParam::Open cam(false);
  ASSERT_TRUE(cam.ready());
  GsenseChip& chip = cam.chip();
  EXPECT_TRUE(cmv_open_test::ContainsRun(chip.writes(), RollingTable()));
  EXPECT_EQ(chip.tg_line_length(), 534u);
  EXPECT_FALSE(chip.tg_programming());
  EXPECT_GE(chip.trainings(), 1);
  ASSERT_FALSE(chip.patterns().empty());
  EXPECT_EQ(chip.patterns().back(), 0x22222222u);
  EXPECT_TRUE(chip.ignored_commands().empty());
  EXPECT_EQ(cam.board().Get(0, kControlReg) & kGlobalBit, 0u);
  EXPECT_EQ(GetInt(cam.handle(), "width"), 2048);
  EXPECT_EQ(GetInt(cam.handle(), "height"), 2048);
}

// The exposure reaches register 72 in lines of the 10.68 us line, plus one:
// (t - 385 x 0.02) / 10.68 rounded.
TYPED_TEST(Gsense2020Open, ExposureReachesTheCameraInLines) {
  typename TypeParam::Open cam(false);
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  struct Case {
    float us;
    uint32_t lines;
  };
  for (const Case& c : {Case{1000.0f, 93}, Case{10688.0f, 1000}}) {
    SCOPED_TRACE(c.us);
    ASSERT_EQ(SetFloat(h, "exposure", c.us), KV_OK);
    EXPECT_EQ(cam.board().Get(0, kExposureReg), c.lines + 1);
  }
  EXPECT_NEAR(GetFloat(h, "exposure"), 10688.0f, 1.0f);
}

// Width and horizontal offset reach the camera logic's cropper in units of 4
// pixels (here 104..904 of 2048: 26..226 of 512); horizontal binning 2
// halves the image width.
TEST(Gsense2020OpenWindow, CropperAndBinningThroughTheApi) {
  OpenGsense<200> cam(false);
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  ASSERT_EQ(SetInt(h, "width", 800), KV_OK);
  ASSERT_EQ(SetInt(h, "offsetX", 104), KV_OK);
  EXPECT_EQ(cam.board().Get(0, kCropReg), (226u << 16) | 26u);
  EXPECT_EQ(cam.board().Get(0, kCropTotalReg), 512u);
  EXPECT_EQ(GetInt(h, "width"), 800);
  EXPECT_EQ(GetInt(h, "offsetX"), 104);

  ASSERT_EQ(SetInt(h, "binning_horizontal", 2), KV_OK);
  EXPECT_EQ(GetInt(h, "width"), 1024);
  EXPECT_EQ(GetInt(h, "offsetX"), 0);
  EXPECT_EQ(cam.board().Get(0, kCropReg), 256u << 16);
  EXPECT_EQ(cam.board().Get(0, kCropTotalReg), 256u);
  EXPECT_NE(cam.chip().Reg(6) & 0x80u, 0u);
}

}  // namespace
}  // namespace test_gsense2020_open_test
