// The kit's back-side illuminated GSENSE2020 cameras (the monochrome model
// 843, the colour model 844) opened through the public camera API: the
// product's select and its Initialize on the kit's GSENSE chip in its BSI
// form, whose training finishes only while sensor register 1 bit 3 is set.
// The camera opens at 11 bits in timing mode 0 with the 330-unit line. The
// program reaches the product only through libkvapi.so. A successful open
// runs on the real clock (it waits for the image processing threads to
// start); the failing open runs on the test thread's virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_gsense2020_bsi_open_test {
namespace {

using cmv_open_test::GetFloat;
using cmv_open_test::GetInt;
using cmv_open_test::SetFloat;
using fakehw::GsenseChip;

// FPGA registers the checks read.
constexpr uint32_t kControlReg = 64;  // bit 6 set by the open
constexpr uint32_t kExposureReg = 72;  // lines + 1
constexpr double kClockReferenceMhz = 250.0;  // the kit port's clock source code 0
constexpr uint32_t kControlBit6 = 0x40;

// The registers the sensor enable writes, in order, then the register-0
// write that waits.
const std::vector<GsenseChip::RegWrite>& EnableWrites() {
  static const std::vector<GsenseChip::RegWrite> writes = [] {
    const std::pair<uint32_t, uint16_t> rows[] = {
        {15, 0x6E02}, {14, 0xB70F}, {13, 0xF07F}, {12, 0x8A55}, {11, 0xA810}, {10, 0x0915},
        {9, 0x099F},  {8, 0x17F5},  {7, 0x89F1},  {6, 0x6215},  {5, 0x6BA0},  {4, 0x0077},
        {3, 0x77DB},  {2, 0xC9E6},  {1, 0x3B32},  {0, 0xB103}};
    std::vector<GsenseChip::RegWrite> w;
    for (const auto& [reg, value] : rows) w.push_back({reg, 0xFFFF, value, false});
    w.push_back({0, 0, 0, true});
    return w;
  }();
  return writes;
}

// A kit camera of the model with the model's supported-parameter rows; the
// chip's options are the kit's BSI defaults unless given.
template <uint32_t kModel>
class BsiKit : private cmv_open_test::ModelRows<kModel>, public cmv_open_test::PresentedCamera {
 public:
  explicit BsiKit(const fakehw::PcieKitOptions& options = {})
      : PresentedCamera(fakehw::PresentPcieKitCamera(kModel, fakehw::PcieFlashFiles{}, options)) {}

  bool ready() const { return camera() != nullptr && camera()->gsense_chip() != nullptr; }
  GsenseChip& chip() { return *camera()->gsense_chip(); }
  fakehw::ClockManagerPort* clock_port() { return camera()->clock_port(); }
};

// A kit camera opened for the life of the object.
template <uint32_t kModel>
class OpenBsi : public cmv_open_test::OpenKit<BsiKit<kModel>> {
 public:
  OpenBsi() : cmv_open_test::OpenKit<BsiKit<kModel>>(false) {}

  fakehw::ClockManagerPort* clock_port() { return this->kit().clock_port(); }
};

template <typename T>
class Gsense2020BsiOpen : public ::testing::Test {};

struct Model843 {
  using Open = OpenBsi<843>;
};
struct Model844 {
  using Open = OpenBsi<844>;
};
using Models = ::testing::Types<Model843, Model844>;
TYPED_TEST_SUITE(Gsense2020BsiOpen, Models);

// The open powers the sensor up with its 16 registers, trains it on the
// pattern 0xFFFF with register 1 bit 3 set (cleared after), programs the
// clock manager and loads the timing generator at 330 units (6.6 us); the
// image is the full 2048 x 2048 sensor.
TYPED_TEST(Gsense2020BsiOpen, OpensAtTheShortestLineOfTimingMode0) {
  typename TypeParam::Open cam;
  ASSERT_TRUE(cam.ready());
  GsenseChip& chip = cam.chip();
  EXPECT_TRUE(cmv_open_test::ContainsRun(chip.writes(), EnableWrites()));
  EXPECT_GE(chip.trainings(), 1);
  ASSERT_FALSE(chip.patterns().empty());
  EXPECT_EQ(chip.patterns().back(), 0xFFFFu);
  EXPECT_EQ(chip.Reg(1) & 0x8u, 0u);
  EXPECT_EQ(chip.tg_line_length(), 330u);
  EXPECT_FALSE(chip.tg_programming());
  EXPECT_TRUE(chip.ignored_commands().empty());
  EXPECT_NE(cam.board().Get(0, kControlReg) & kControlBit6, 0u);
  // Half the 600 MHz clock rate on the clock manager's first output.
  ASSERT_NE(cam.clock_port(), nullptr);
  EXPECT_NEAR(cam.clock_port()->OutputMhz(0, kClockReferenceMhz), 300.0, 1e-3);
  EXPECT_EQ(GetInt(cam.handle(), "width"), 2048);
  EXPECT_EQ(GetInt(cam.handle(), "height"), 2048);
}

// The exposure reaches register 72 in lines of the 6.6 us line, plus one:
// (t - 231 x 0.02) / 6.6 rounded; it reads back as lines x 6.6 + 4.62 + 0.5
// without rounding to whole microseconds.
TYPED_TEST(Gsense2020BsiOpen, ExposureReachesTheCameraInLines) {
  typename TypeParam::Open cam;
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  ASSERT_EQ(SetFloat(h, "exposure", 1000.0f), KV_OK);
  EXPECT_EQ(cam.board().Get(0, kExposureReg), 152u);
  EXPECT_NEAR(GetFloat(h, "exposure"), 151 * 6.6f + 4.62f + 0.5f, 1e-2);
}

// A sensor whose training never finishes fails the open after ten attempts,
// sensor register 1 bit 3 cleared.
TEST(Gsense2020BsiOpenFailure, TrainingThatNeverFinishesFailsTheOpen) {
  fakehw::VirtualClock clock;
  cmv_open_test::OpenGlobals globals(false);
  // The kit's own options for the model, with trainings that never end.
  fakehw::PcieModelData data;
  std::string why;
  ASSERT_TRUE(fakehw::FindPcieModelData(843, &data, &why)) << why;
  GsenseChip::Options chip = fakehw::PcieKitGsenseOptions(data);
  ASSERT_TRUE(chip.train_needs_reg1_bit3);
  chip.train_never_done = true;
  fakehw::PcieKitOptions options;
  options.gsense_chip = chip;
  BsiKit<843> kit(options);
  ASSERT_TRUE(kit.ready());
  KVHANDLE handle = nullptr;
  EXPECT_NE(kit.Open(&handle), KV_OK);
  if (handle != nullptr) kvCloseDevice(handle);
  EXPECT_EQ(kit.chip().trainings(), 10);
  EXPECT_EQ(kit.chip().Reg(1) & 0x8u, 0u);
}

}  // namespace
}  // namespace test_gsense2020_bsi_open_test
