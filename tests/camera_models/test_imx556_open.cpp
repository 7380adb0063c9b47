// The kit's IMX556 time-of-flight cameras (1591, 1659, 1859) opened by the
// USB enumerator on the kit's CX3 camera with the sensor chip behind the
// bridge's I2C requests and the VCSEL illumination board beside it, sensor
// initialisation on: the IMX556 entry builds the handler table and
// Initialize stops the stream, wakes the sensor, writes the register
// program and leaves the camera in readout mode 0 with the modulation
// registers of its frequency, four phases at their angles and exposures and
// the illumination drive at 0 mV. A board that does not answer costs a
// warning, not the open.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/SAL/B/SAL_IMX556_Handlers.h"
#include "tests/Layers/SAL/imx556_test_support.h"
#include "tests/camera_models/cx3_open_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/log_capture.h"

namespace test_imx556_open_test {
namespace {

using cx3_open_test::Cx3UsbCamera;
using fakehw::Cx3Personality;
using fakehw::MipiImxChip;
using pcie_harness_test::FindWord;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSensorType = 61;
constexpr uint32_t kDetailModel = 1591;

// The board's drive code 0 (two bytes, code x 16 big-endian) and its
// configuration word.
const Bytes kDriveOff = {0x00, 0x00};
const Bytes kBoardConfiguration = {0x01, 0xE7};

// The sensor's wake-up before the program: streaming off, then the start
// register set (the program clears it again).
const std::vector<std::string> kWake = {"W(0x1001,0x0)", "W(0x1000,0x1)"};

std::vector<Bytes> BoardWrites(Cx3Personality& bridge, uint16_t reg) {
  return bridge.I2cWrites(Cx3Personality::kVcselDevice, reg);
}

// The 32-bit integration count of phase p, most significant byte first.
uint32_t IntegrationCount(const MipiImxChip& chip, uint32_t p) {
  const auto first = static_cast<uint16_t>(0x2120 + 4 * (p - 1));
  uint32_t count = 0;
  for (uint16_t k = 0; k < 4; ++k) count = count << 8 | chip.Reg(first + k);
  return count;
}

// ---------------------------------------------------------------------------
// The open

class Imx556Open : public ::testing::TestWithParam<uint32_t> {};

// The entry's handler table over the time-of-flight definition; Initialize
// wakes the sensor and writes the 334 program registers as one unbroken
// run, then the free-run trigger registers; the board gets drive code 0,
// its configuration word and drive code 0 again; the sensor is left out of
// standby, not streaming, with no hold set.
TEST_P(Imx556Open, InitializeProgramsTheSensorAndTheBoard) {
  const uint32_t model = GetParam();
  Cx3UsbCamera camera(model);
  ASSERT_TRUE(camera.ready());
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  SAL_Context* ctx = camera.sal();
  ASSERT_NE(ctx, nullptr);

  const DAL_CameraAttributes& a = camera.cal()->DAL_ctx.attributes;
  EXPECT_EQ(a.model_id, model);
  EXPECT_EQ(a.sensor_type, kSensorType);
  const SAL_Handlers& h = ctx->handlers;
  EXPECT_EQ(h.Initialize, &SAL_IMX556_Initialize);
  EXPECT_EQ(h.SetTofPhasesCount, &SAL_IMX556_SetTofPhasesCount);
  EXPECT_EQ(h.SetTofVCSELVoltageMV, &SAL_IMX556_SetTofVCSELVoltageMV);
  EXPECT_EQ(h.AcquisitionAbort, &SAL_IMX556_AcquisitionStop);

  const std::vector<std::string> trace = camera.Trace();
  std::vector<std::string> program = kWake;
  for (const mipi_imx_test::RegisterWrite& w : imx556_test::ExpandedProgram()) {
    program.push_back(cx3_open_test::WriteWord(w.address, w.value));
  }
  ASSERT_EQ(program.size(), kWake.size() + 334u);
  program.push_back("W(0x2020,0x1)");
  program.push_back("W(0x2100,0x8)");
  const size_t wake = FindWord(trace, kWake.front());
  ASSERT_LT(wake, trace.size()) << "the sensor was not woken";
  EXPECT_TRUE(cx3_open_test::StretchAt(trace, wake, program));

  Cx3Personality& bridge = camera.bridge();
  EXPECT_EQ(BoardWrites(bridge, Cx3Personality::kVcselVoltageRegister),
            (std::vector<Bytes>{kDriveOff, kDriveOff}));
  EXPECT_EQ(BoardWrites(bridge, Cx3Personality::kVcselConfigurationRegister),
            std::vector<Bytes>{kBoardConfiguration});

  EXPECT_FALSE(camera.chip().InStandby());
  EXPECT_FALSE(camera.chip().Streaming());
  EXPECT_FALSE(camera.chip().Held());
}

INSTANTIATE_TEST_SUITE_P(Models, Imx556Open, ::testing::Values(1591u, 1659u, 1859u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Model" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------
// What Initialize leaves (one model)

// One open serves every test of the suite: they only look.
class Imx556OpenState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Cx3UsbCamera(kDetailModel);
    opened_ = shared_->ready() && shared_->Open() == GC_ERR_SUCCESS;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(opened_) << "the open failed";
    ctx_ = camera_.sal();
    ASSERT_NE(ctx_, nullptr);
  }
  static inline Cx3UsbCamera* shared_ = nullptr;
  static inline bool opened_ = false;
  Cx3UsbCamera& camera_ = *shared_;
  SAL_Context* ctx_ = nullptr;
};

// Readout mode 0 (A only), whatever the definition's default: register
// 0x0828 holds its code 2, the pixel format is the A-only format with one
// transported value a pixel.
TEST_F(Imx556OpenState, TheCameraStartsInReadoutModeZero) {
  const MipiImxChip& chip = camera_.chip();
  EXPECT_EQ(chip.Reg(0x0828), 2);
  ASSERT_FALSE(chip.WritesOf(0x0828).empty());
  EXPECT_EQ(ctx_->definition.TofReadoutMode.value, 0u);
  EXPECT_EQ(ctx_->definition.PixelFormat.value, 0x84A20F0Cu);
  EXPECT_EQ(ctx_->definition.TransportValuesPerPixel.value, 1u);
}

// All four modulation registers of 100 MHz (A 100, B 2, C 0, D 0) are
// written under one hold, nothing else in it, although C and D keep their
// power-up value 0.
TEST_F(Imx556OpenState, AllFourModulationRegistersAreWrittenUnderOneHold) {
  const std::vector<MipiImxChip::Write> modulation = {
      {0x1049, 100, true}, {0x104B, 2, true}, {0x21BE, 0, true}, {0x21BF, 0, true}};
  const std::vector<std::vector<MipiImxChip::Write>> groups = camera_.chip().HeldGroups();
  size_t found = 0;
  for (const auto& group : groups) {
    if (!group.empty() && group.front().reg == 0x1049) {
      EXPECT_EQ(group, modulation);
      ++found;
    }
  }
  EXPECT_EQ(found, 1u) << "the modulation group is written once";
  EXPECT_FLOAT_EQ(ctx_->definition.TofModulationFrequency.value, 100.0f);
}

// Four phases: the count in 0x21E8 and in request 114, the angles 0, 90,
// 180 and 270 as codes 0, 2, 4, 6 (phases 1-2 in 0x21B4, 3-4 in 0x21B5,
// the even phase in the high nibble); the selector left at the last phase.
// The exposures: the chip's integration registers power up at 0 and the
// readout-mode step reads them back before the phases are set, so the
// phase exposure starts from 0 us and every phase ends at the 100 MHz
// minimum count 30. At the shortest line period (HMAX 1249, AlphaLines 5)
// that count reads back as (5 x 1249 + 30 - 6246) / 120 us.
TEST_F(Imx556OpenState, FourPhasesWithTheirAnglesAndExposures) {
  const MipiImxChip& chip = camera_.chip();
  EXPECT_EQ(chip.Reg(0x21E8), 4);
  EXPECT_EQ(chip.Reg(0x21B4), 0x20);
  EXPECT_EQ(chip.Reg(0x21B5), 0x64);
  EXPECT_EQ(ctx_->definition.TofPhasesCount.value, 4u);
  EXPECT_EQ(ctx_->definition.TofPhaseSelector.value, 4u);
  EXPECT_EQ(camera_.cal()->DAL_ctx.frame_value_1050, 4u);
  std::optional<uint32_t> count;
  for (const Cx3Personality::Request& r : camera_.bridge().Log()) {
    if (r.request == 114 && !r.refused) count = r.Word();
  }
  EXPECT_EQ(count, 4u);

  EXPECT_EQ((chip.Reg(0x0800) & 0x3Fu) << 8 | chip.Reg(0x0801), 1249u);
  for (uint32_t p = 1; p <= 4; ++p) EXPECT_EQ(IntegrationCount(chip, p), 30u) << "phase " << p;
  EXPECT_FLOAT_EQ(ctx_->definition.TofPhaseExposureTime.value, 29 * 0.008333334f);
  float exposure = 0;
  ASSERT_EQ(SAL_IMX556_GetTofPhaseExposureTime(ctx_, &exposure), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(exposure, 29 * 0.008333334f);
}

// The illumination: drive code 0, the configuration word, drive code 0
// again, in that order on the bus; the stored voltage is 0 mV.
TEST_F(Imx556OpenState, TheIlluminationDriveIsLeftAtZero) {
  std::vector<std::pair<uint16_t, Bytes>> board;
  for (const Cx3Personality::Request& r : camera_.bridge().Log()) {
    if (r.request == 180 && r.value == 0x9001) board.emplace_back(r.index, r.data);
  }
  EXPECT_EQ(board, (std::vector<std::pair<uint16_t, Bytes>>{
                       {0x21, kDriveOff}, {0xD1, kBoardConfiguration}, {0x21, kDriveOff}}));
  EXPECT_EQ(camera_.bridge().VcselCode(), 0u);
  EXPECT_EQ(ctx_->definition.TofVCSELVoltageMV.value, 0u);
}

// ---------------------------------------------------------------------------
// A silent illumination board

// Every board transfer is refused: Initialize logs its warning and goes
// on (the second drive write comes after it), the open completes, nothing
// reached the board and the stored voltage is 0 mV.
TEST(Imx556OpenWithoutBoard, TheOpenCompletesWithTheWarning) {
  fakehw::UsbKitOptions options;
  options.vcsel_board_answers = false;
  Cx3UsbCamera camera(kDetailModel, options);
  ASSERT_TRUE(camera.ready());
  int32_t result = GC_ERR_ERROR;
  const std::string log = kvtest::LoggedAt(2, [&] { result = camera.Open(false); });
  ASSERT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_IMX556_Initialize Warining: The VCSEL board is not communicate "
                     "properly\n"),
            std::string::npos)
      << log;
  size_t refused = 0;
  for (const Cx3Personality::Request& r : camera.bridge().Log()) {
    if (r.request == 180 && r.value == 0x9001) {
      EXPECT_TRUE(r.refused);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 3u);
  EXPECT_EQ(camera.bridge().VcselCode(), std::nullopt);
  EXPECT_EQ(camera.sal()->definition.TofVCSELVoltageMV.value, 0u);
}

}  // namespace
}  // namespace test_imx556_open_test
