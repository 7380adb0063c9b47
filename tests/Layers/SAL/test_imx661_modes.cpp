// The IMX661 readout modes on a kit board: the mode read-back, the register
// program with its allowed modes per bit depth, the mode choice and what
// follows it, the XHS/XVS values, line period, exposure, height and
// vertical offset, the flips with the four SLVS-EC croppers, and the layout
// code of the pixel formats.
//
// The bit-depth slot is a recording slot in the mode-change tests, so that
// they show the mode change's own writes and trainings.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "tests/Layers/SAL/imx661_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx661_modes_test {
namespace {

using imx661_test::Imx661Camera;
using imx661_test::Quiet;

// Camera registers.
constexpr uint32_t kReg65 = 65;
// Registers 70 and 71 carry one exposure between them: 70 takes the frame length minus E, and 71
// takes E + 1. With a frame of 5004 lines and E = 33 they hold 4971 and 34.
constexpr uint32_t kReg70 = 70;
constexpr uint32_t kReg71 = 71;
// Register 75 has two writers. The XHS/XVS update puts the mode's XHS there, and the line period
// setter puts the full count there, which is at least twice that XHS: 572 against 1144 for mode 1
// at 14 bits.
constexpr uint32_t kReg75 = 75;
constexpr uint32_t kReg78 = 78;
// Bit 0 follows ReverseX and bit 1 follows ReverseY, so both flips together give 3.
constexpr uint32_t kReg87 = 87;
constexpr uint32_t kReg94 = 94;
constexpr uint32_t kReg121 = 121;

// Sensor registers.
constexpr uint32_t kMode = imx661_test::kSensorMode;
constexpr uint32_t kFlip = imx661_test::kSensorFlip;
constexpr uint32_t kOffsetA = imx661_test::kSensorOffsetA;
constexpr uint32_t kOffsetB = imx661_test::kSensorOffsetB;

// One step of the line period in microseconds, 1/75 us. A register count n stands for n x kUnit,
// so 730 is 9.733334 us and 1144 is 15.253334 us.
constexpr float kUnit = 0.013333334f;

// The bit depths the mode change passes to the bit-depth slot.
std::vector<uint32_t>& DepthsSet() {
  // RecordDepth is installed as a bare function with no object to record into, so the list is one
  // static for the whole process. Two ModeCamera objects alive together would share it.
  static std::vector<uint32_t> depths;
  return depths;
}
int32_t RecordDepth(SAL_Context* ctx, uint32_t depth) {
  DepthsSet().push_back(depth);
  // The depth is stored as well as recorded, so code that reads SensorBitDepth after the slot has
  // run finds the new value. No register is written and no training runs here.
  ctx->definition.SensorBitDepth.value = depth;
  return GC_ERR_SUCCESS;
}

// A camera whose bit-depth slot records instead of reprogramming.
class ModeCamera : public Imx661Camera {
 public:
  ModeCamera() {
    // The base class is fully constructed by now, so the swap affects the calls made after it. The
    // list is emptied because an earlier test in the same process may have left depths in it.
    slots().SetSensorBitDepth = &RecordDepth;
    DepthsSet().clear();
  }
};

// The sensor's mode register and offsets as a mode's program leaves them.
void PutSensorInMode(Imx661Camera& cam, uint8_t code, uint8_t a, uint8_t b) {
  // The code holds the mode in its low four bits and the depth above them: 0x00 for 14 bits, 0x20
  // for 12, 0x40 for 10. This helper leaves the definition alone, so a test has to set
  // SensorBitDepth to the matching depth itself.
  cam.chip().SetReg(kMode, code);
  cam.chip().SetReg(kOffsetA, a);
  cam.chip().SetReg(kOffsetB, b);
}

// ---- mode read-back ----

TEST(Imx661ModeReadBack, MapsTheSensorsModeCodes) {
  struct Case {
    uint8_t reg;  // sensor register 0x0107, bit-depth bits included
    int32_t code;
    uint32_t mode;
  };
  // The low four bits decide: 0, 4, 8, 7, 5 and 6 are modes 1 to 6 in that order. The rows mix the
  // depth bits to show that they are masked off. The last three rows end in 1, 3 and F, which
  // belong to no mode.
  const Case cases[] = {
      {0x20, GC_ERR_SUCCESS, 1}, {0x24, GC_ERR_SUCCESS, 2}, {0x48, GC_ERR_SUCCESS, 3},
      {0x27, GC_ERR_SUCCESS, 4}, {0x45, GC_ERR_SUCCESS, 5}, {0x06, GC_ERR_SUCCESS, 6},
      {0x21, GC_ERR_NOT_IMPLEMENTED, 0}, {0x03, GC_ERR_NOT_IMPLEMENTED, 0},
      {0x3F, GC_ERR_NOT_IMPLEMENTED, 0},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reg));
    Imx661Camera cam;
    cam.chip().SetReg(kMode, c.reg);
    uint32_t mode = 0;
    EXPECT_EQ(SAL_IMX661_GetSelectedSensorMode(cam.ctx(), &mode), c.code);
    // The output is compared on success alone, so the test does not fix what a refused code leaves
    // in it.
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_EQ(mode, c.mode);
    }
  }
}

TEST(Imx661ModeReadBack, UnsupportedCodeIsReportedInHex) {
  Imx661Camera cam;
  cam.chip().SetReg(kMode, 0x2B);
  uint32_t mode = 0;
  const std::string log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(SAL_IMX661_GetSelectedSensorMode(cam.ctx(), &mode), GC_ERR_NOT_IMPLEMENTED);
  });
  // 0x2B is reported as b, so the message shows the code after the depth bits are masked off, not
  // the raw register.
  EXPECT_NE(log.find("SAL_IMX661_GetSelectedSensorMode IMX661 ERROR: unsupported mode:xb"),
            std::string::npos)
      << log;
}

TEST(Imx661ModeReadBack, WithoutSensorAccessTheFullModeIsAnsweredUnread) {
  Imx661Camera cam;
  // 0x26 would read back as mode 6. The answer 1 and the unchanged port read count together show
  // that this register was not consulted.
  cam.chip().SetReg(kMode, 0x26);
  cam.ctx()->sensor_init_disabled = 1;
  const int reads = cam.chip().port_reads();
  uint32_t mode = 0;
  EXPECT_EQ(SAL_IMX661_GetSelectedSensorMode(cam.ctx(), &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(cam.chip().port_reads(), reads);
}

TEST(Imx661ModeReadBack, NullOutputIsRefused) {
  Quiet quiet;
  Imx661Camera cam;
  EXPECT_EQ(SAL_IMX661_GetSelectedSensorMode(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX661_GetSensorModeRegister(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// A failure of the mode-register read names the IMX661 file, the handler and
// the line of the failed check, and passes its code through: a missing
// context at its guard, a sensor port that never answers at the read.
TEST(Imx661ModeReadBack, FailuresQuoteTheFilesLines) {
  const std::string where =
      "in:../Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers SAL_IMX661_GetSensorModeRegister/Line:";
  // 7 is a marker. It must still be there after the timeout below, which shows that a failed read
  // leaves the caller's output untouched.
  uint32_t value = 7;
  int32_t r = GC_ERR_SUCCESS;
  std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX661_GetSensorModeRegister(nullptr, &value); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("ctx is zero " + where + "3312"), std::string::npos) << log;

  imx661_test::Options options;
  options.chip.stuck_busy = true;
  Imx661Camera cam(options);
  cam.board().SetAccessCost(1);
  log = kvtest::LoggedAt(4, [&] { r = SAL_IMX661_GetSensorModeRegister(cam.ctx(), &value); });
  EXPECT_EQ(r, GC_ERR_TIMEOUT);
  EXPECT_EQ(value, 7u);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS " + where + "3322"), std::string::npos) << log;
}

// ---- register program ----

TEST(Imx661InitRegisters, ModesOutsideTheDepthsRangeAreRefusedWithoutWriting) {
  struct Case {
    uint32_t mode;
    uint32_t depth;
    int32_t code;
  };
  // The allowed modes depend on the depth: at 14 bits mode 2 passes while 3 and 6 fail, and at 10
  // bits mode 6 passes while 2 fails. Mode 7 does not exist, and 11 and 16 are not supported
  // depths. Mode 0 passes because it asks for the common rows.
  const Case cases[] = {
      {3, 14, GC_ERR_ERROR}, {6, 14, GC_ERR_ERROR}, {2, 10, GC_ERR_ERROR},
      {7, 12, GC_ERR_ERROR}, {1, 11, GC_ERR_ERROR}, {1, 16, GC_ERR_ERROR},
      {2, 14, GC_ERR_SUCCESS}, {2, 12, GC_ERR_SUCCESS}, {6, 10, GC_ERR_SUCCESS},
      {0, 10, GC_ERR_SUCCESS},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.depth << " bits");
    Imx661Camera cam;
    cam.ClearLogs();
    EXPECT_EQ(SAL_IMX661_InitRegisters(cam.ctx(), c.mode, c.depth), c.code);
    // One comparison checks both directions: a refused call wrote nothing, and an accepted call
    // wrote something.
    EXPECT_EQ(cam.SensorWrites().empty(), c.code != GC_ERR_SUCCESS);
  }
}

TEST(Imx661InitRegisters, ModePartWritesItsElevenRegistersInOrderInTheDepthsColumn) {
  Imx661Camera cam;
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX661_InitRegisters(cam.ctx(), 6, 10), GC_ERR_SUCCESS);
  // The first row joins the low digit of mode 6 with 0x40 for 10 bits. XHS follows low byte first
  // in 0x0111 and 0x0112, 0x014E = 334, and XVS is in 0x010E and 0x010F, 0x0A64 = 2660. Comparing
  // the whole vector fixes the order and rules out extra writes.
  const std::vector<fakehw::SensorChip::WriteRecord> expected = {
      {0x0107, 0x46}, {0x0108, 0x31}, {0x010E, 0x64}, {0x010F, 0x0A},
      {0x0111, 0x4E}, {0x0112, 0x01}, {0x0113, 0x2C}, {0x0114, 0x70},
      {0x0115, 0x44}, {0x011E, 0x70}, {0x1312, 0xE0}};
  EXPECT_EQ(cam.SensorWrites(), expected);
}

TEST(Imx661InitRegisters, CommonPartWritesOnlyTheCommonRows) {
  Imx661Camera cam;
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX661_InitRegisters(cam.ctx(), 0, 14), GC_ERR_SUCCESS);
  const auto writes = cam.SensorWrites();
  // This has to be an ASSERT, since front() and back() below are undefined on an empty vector.
  ASSERT_EQ(writes.size(), 71u);
  EXPECT_EQ(writes.front(), (fakehw::SensorChip::WriteRecord{0x0106, 0x31}));
  EXPECT_EQ(writes.back(), (fakehw::SensorChip::WriteRecord{0x1FE4, 0x12}));
  EXPECT_TRUE(cam.SensorWritesTo(kMode).empty());
}

TEST(Imx661InitRegisters, AnotherSensorTypeIsRefused) {
  Quiet quiet;
  Imx661Camera cam;
  DAL_CameraAttributes attrs{};
  attrs.model_id = 1;
  attrs.sensor_type = 70;
  attrs.digital_lines_type = 1;
  attrs.interface_type = imx661_test::kX4G3;
  // The attributes are replaced after the camera has been set up, so the refusal must come from a
  // check made during the call itself. The logs are cleared afterwards so that set-up writes do
  // not count.
  ASSERT_EQ(DAL_SetAttributes(cam.cam().dal(), &attrs), 1);
  cam.ClearLogs();
  EXPECT_EQ(SAL_IMX661_InitRegisters(cam.ctx(), 1, 12), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

// ---- XHS and XVS ----

TEST(Imx661XhsXvs, ModeAndDepthGiveTheCameraAndSensorLengths) {
  struct Case {
    uint32_t mode;
    uint32_t depth;
    uint32_t xhs;
    uint32_t xvs;
  };
  // A lower depth shortens XHS and can lengthen XVS: mode 1 goes from 572 and 5004 at 14 bits to
  // 365 and 5088 at 10. Mode 0 is accepted here and still writes both lengths, as zeros.
  const Case cases[] = {
      {1, 14, 572, 5004}, {1, 10, 365, 5088}, {2, 14, 1143, 2508},
      {5, 10, 334, 2660}, {6, 12, 373, 2640}, {0, 12, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.depth << " bits");
    Imx661Camera cam;
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX661_Update_XHS_XVS(cam.ctx(), c.mode, c.depth), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraWritesTo(kReg75), std::vector<uint32_t>{c.xhs});
    EXPECT_EQ(cam.CameraWritesTo(kReg78), std::vector<uint32_t>{c.xvs});
    EXPECT_NE(cam.CameraReg(kReg65) & 2u, 0u);
    // Each length is split low byte first: 5004 = 0x138C goes out as 0x8C and then 0x13. XHS is
    // sent before XVS, and 0x0110 is expected as 0 at the end.
    const std::vector<fakehw::SensorChip::WriteRecord> expected = {
        {0x0111, static_cast<uint8_t>(c.xhs & 0xFF)},
        {0x0112, static_cast<uint8_t>(c.xhs >> 8)},
        {0x010E, static_cast<uint8_t>(c.xvs & 0xFF)},
        {0x010F, static_cast<uint8_t>(c.xvs >> 8)},
        {0x0110, 0}};
    EXPECT_EQ(cam.SensorWrites(), expected);
  }
}

TEST(Imx661XhsXvs, UnsupportedDepthWritesNothing) {
  Quiet quiet;
  Imx661Camera cam;
  cam.ClearLogs();
  EXPECT_EQ(SAL_IMX661_Update_XHS_XVS(cam.ctx(), 1, 11), GC_ERR_ERROR);
  EXPECT_EQ(cam.CameraWriteCount(), 0u);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

// ---- mode choice and the mode change ----

struct Choice {
  uint32_t binning;     // both directions
  uint32_t decimation;  // both directions
  // 2 is the Bayer pattern and 1 the mono one. The binning mode, 0 for sum and 1 for average, then
  // splits mono binning into two sensor modes.
  uint32_t binning_pattern;
  uint32_t decimation_pattern;
  uint32_t binning_mode;
  uint8_t mode_register;  // 0x0107 written at 12 bits
  uint32_t width_max;     // ImageArea 0
  uint32_t height_max;
};

TEST(Imx661UpdateSensorMode, ChoosesTheModeBinningFirst) {
  // At 12 bits the register is 0x20 plus the mode's low digit, so 0x25 is mode 5 and 0x28 is mode
  // 3. The fifth row asks for both reductions and gets 0x25, although its decimation alone would
  // give 0x28. The reduced sizes cannot be derived by halving: 4764 is half of 9528, but half of
  // 13408 is 6704, not 6720.
  const Choice cases[] = {
      {1, 1, 1, 1, 1, 0x20, 13408, 9528},
      {2, 1, 2, 1, 1, 0x24, 6720, 4764},   // Bayer binning
      {2, 1, 1, 1, 0, 0x25, 6720, 4764},   // mono, sum
      {2, 1, 1, 1, 1, 0x26, 6720, 4764},   // mono, average
      {2, 2, 1, 2, 0, 0x25, 6720, 4764},   // binning wins over decimation
      {1, 2, 1, 2, 1, 0x28, 6720, 4764},   // Bayer decimation
      {1, 2, 2, 1, 1, 0x27, 6720, 4764},   // mono decimation
  };
  for (const Choice& c : cases) {
    SCOPED_TRACE(testing::Message() << "binning " << c.binning << " decimation " << c.decimation
                                    << " patterns " << c.binning_pattern << "/"
                                    << c.decimation_pattern << " mode " << c.binning_mode);
    ModeCamera cam;
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = d.BinningVertical.value = c.binning;
    d.DecimationHorizontal.value = d.DecimationVertical.value = c.decimation;
    d.BinningHorizontalPattern.value = c.binning_pattern;
    d.DecimationHorizontalPattern.value = c.decimation_pattern;
    d.BinningHorizontalMode.value = c.binning_mode;
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    // The one-element vector also demands that the mode register is written exactly once per
    // update.
    EXPECT_EQ(cam.SensorWritesTo(kMode), std::vector<uint8_t>{c.mode_register});
    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    // The current size moves to the new maximum as well, so a mode change leaves the window at
    // full size.
    EXPECT_EQ(d.Width.value, c.width_max);
    EXPECT_EQ(d.Height.value, c.height_max);
    // Mode 1 uses the full line length of 6984, and the binned and decimated modes use half of it,
    // 3492.
    EXPECT_EQ(cam.ctx()->slvs_ec_line_length, c.mode_register == 0x20 ? 6984u : 3492u);
  }
}

TEST(Imx661UpdateSensorMode, MonoAverageBinningAt14BitsIsClampedTo12) {
  ModeCamera cam;
  SAL_CameraDefinition& d = cam.def();
  // Mode 6, which the settings below select, is refused at 14 bits by the register program, so the
  // depth has to come down before that program runs.
  d.SensorBitDepth.value = 14;
  d.BinningHorizontal.value = d.BinningVertical.value = 2;
  d.BinningHorizontalPattern.value = 1;
  d.BinningHorizontalMode.value = 1;
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);
  EXPECT_EQ(d.SensorBitDepth.min, 10u);
  EXPECT_EQ(d.SensorBitDepth.max, 12u);
  // The slot is called once and with the clamped depth. An entry of 14 would mean that the clamp
  // came too late.
  EXPECT_EQ(DepthsSet(), std::vector<uint32_t>{12});
  EXPECT_EQ(cam.SensorWritesTo(kMode), std::vector<uint8_t>{0x26});
  // XHS and XVS of the mode come first; the line period follows.
  ASSERT_FALSE(cam.CameraWritesTo(kReg75).empty());
  // front() picks the mode's XHS out of the writes to this register. The line period that comes
  // after it is at least 2 x 373 = 746 units, so the last write would not show XHS.
  EXPECT_EQ(cam.CameraWritesTo(kReg75).front(), 373u);
  ASSERT_FALSE(cam.CameraWritesTo(kReg78).empty());
  EXPECT_EQ(cam.CameraWritesTo(kReg78).front(), 2640u);
  EXPECT_EQ(d.WidthMax.value, 6720u);
  EXPECT_EQ(d.HeightMax.value, 4764u);
}

TEST(Imx661UpdateSensorMode, ImageAreaOneGivesTheMaskedSize) {
  ModeCamera cam;
  SAL_CameraDefinition& d = cam.def();
  d.ImageArea.value = 1;
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(d.WidthMax.value, 13952u);
  EXPECT_EQ(d.HeightMax.value, 9688u);
  d.BinningHorizontal.value = d.BinningVertical.value = 2;
  d.BinningHorizontalPattern.value = 2;
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  // 6976 is half of 13952, but the height is 4836 and not 9688 / 2 = 4844, so the masked sizes of
  // the reduced modes have to be kept as values of their own.
  EXPECT_EQ(d.WidthMax.value, 6976u);
  EXPECT_EQ(d.HeightMax.value, 4836u);
}

TEST(Imx661UpdateSensorMode, InvalidBinningModeOrImageAreaIsRefusedBeforeAnyWrite) {
  Quiet quiet;
  {
    ModeCamera cam;
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = d.BinningVertical.value = 2;
    // 2 is neither sum (0) nor average (1). The check has to come before the first write, or a
    // refused call would leave the sensor and the camera part way between two modes.
    d.BinningHorizontalMode.value = 2;
    cam.ClearLogs();
    EXPECT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_EQ(cam.CameraWriteCount(), 0u);
  }
  {
    ModeCamera cam;
    cam.def().ImageArea.value = 2;
    cam.ClearLogs();
    EXPECT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_EQ(cam.CameraWriteCount(), 0u);
  }
}

TEST(Imx661UpdateSensorMode, RetrainsOnlyWhenTheModeNumberChanges) {
  ModeCamera cam;
  SAL_CameraDefinition& d = cam.def();
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);  // stays in mode 1
  EXPECT_EQ(cam.Trainings(), 0);
  // The patterns and the binning mode keep their defaults, which lead to mode 6. The training
  // count is not reset between the calls, so the second 1 below means that the repeated update
  // added none.
  d.BinningHorizontal.value = d.BinningVertical.value = 2;
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);  // mode 6
  EXPECT_EQ(cam.Trainings(), 1);
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);  // mode 6 again
  EXPECT_EQ(cam.Trainings(), 1);
}

TEST(Imx661UpdateSensorMode, WithoutSensorAccessTheModeChangeDoesNotTrain) {
  ModeCamera cam;
  SAL_CameraDefinition& d = cam.def();
  cam.ctx()->sensor_init_disabled = 1;
  // This is the same change from mode 1 to mode 6 that trains once in the test above, so the zero
  // here is due to the disabled access and not to an unchanged mode.
  d.BinningHorizontal.value = d.BinningVertical.value = 2;
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Trainings(), 0);
}

TEST(Imx661UpdateSensorMode, TheNewModesLayoutCodeReachesThePixelFormat) {
  ModeCamera cam;
  SAL_CameraDefinition& d = cam.def();
  d.BinningHorizontal.value = d.BinningVertical.value = 2;
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  // The full layout belongs to mode 1 and the reduced one to the binned and decimated modes. Both
  // directions are checked, since a format left over from the previous mode would not be settable
  // in the new one.
  EXPECT_EQ(d.PixelFormat.value, imx661_test::kReduced12);
  d.BinningHorizontal.value = d.BinningVertical.value = 1;
  ASSERT_EQ(SAL_IMX661_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(d.PixelFormat.value, imx661_test::kFull12);
}

// ---- line period ----

TEST(Imx661LinePeriod, IsAtLeastTwiceTheModesXhsAndCountsWholeUnits) {
  struct Case {
    uint8_t mode_register;
    uint32_t depth;
    float requested;
    uint32_t n;
    uint8_t xhs_low;
    uint8_t xhs_high;
  };
  // 5 us is 375 units, below 2 x 365 = 730, so 730 is used. The sensor bytes hold the mode's XHS
  // and not the period: 0x016D = 365 is the same for 730 and for 1500 units. The other rows give
  // 0x023C = 572, 0x02E9 = 745 and 0x014E = 334, each half of its n.
  const Case cases[] = {
      {0x40, 10, 5.0f, 730, 0x6D, 0x01},     // below the minimum of mode 1
      {0x40, 10, 20.01f, 1500, 0x6D, 0x01},  // 1500.75 units: truncated
      {0x00, 14, 1.0f, 1144, 0x3C, 0x02},
      {0x24, 12, 1.0f, 1490, 0xE9, 0x02},    // mode 2
      {0x45, 10, 1.0f, 668, 0x4E, 0x01},     // mode 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode register " << static_cast<int>(c.mode_register)
                                    << " request " << c.requested);
    Imx661Camera cam;
    cam.def().SensorBitDepth.value = c.depth;
    cam.chip().SetReg(kMode, c.mode_register);
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX661_SetSensorLinePeriod(cam.ctx(), c.requested), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraWritesTo(kReg75), std::vector<uint32_t>{c.n});
    EXPECT_EQ(cam.SensorWritesTo(0x0111), std::vector<uint8_t>{c.xhs_low});
    EXPECT_EQ(cam.SensorWritesTo(0x0112), std::vector<uint8_t>{c.xhs_high});
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, static_cast<float>(c.n) * kUnit);
    EXPECT_FLOAT_EQ(cam.def().PreciseLinePeriod.value, static_cast<float>(c.n) * kUnit);
  }
}

// The request is not bounded by the maximum here; a count beyond 32 bits
// saturates the line-length register instead of wrapping.
TEST(Imx661LinePeriod, ARequestBeyondThirtyTwoBitsOfUnitsSaturates) {
  for (const float requested : {1.0e12f, std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(requested);
    Imx661Camera cam;
    cam.def().SensorBitDepth.value = 10;
    PutSensorInMode(cam, 0x40, 0x2C, 0x70);
    cam.ClearLogs();
    Quiet quiet;
    (void)SAL_IMX661_SetSensorLinePeriod(cam.ctx(), requested);
    // 1.0e12 us is about 7.5e13 units, far beyond 4294967295. A wrapped count would be an
    // arbitrary shorter line.
    EXPECT_EQ(cam.CameraWritesTo(kReg75), std::vector<uint32_t>{0xFFFFFFFFu});
    // The saturated count times kUnit is about 5.73e7 us, so this loose bound shows that the
    // stored period follows the register. The return code is deliberately left unchecked.
    EXPECT_GT(cam.def().SensorLinePeriod.value, 5.0e7f);
  }
}

TEST(Imx661LinePeriod, TenBitsInModeOneHasTheMinimumOf9_733334Us) {
  Imx661Camera cam;
  cam.def().SensorBitDepth.value = 10;
  PutSensorInMode(cam, 0x40, 0x2C, 0x70);
  // The setter stores the lower bound in min and raises the 5 us request to it, so both fields end
  // at 730 units.
  ASSERT_EQ(SAL_IMX661_SetSensorLinePeriod(cam.ctx(), 5.0f), GC_ERR_SUCCESS);
  EXPECT_NEAR(cam.def().SensorLinePeriod.min, 9.733334f, 1e-5f);
  EXPECT_NEAR(cam.def().SensorLinePeriod.value, 9.733334f, 1e-5f);
}

TEST(Imx661LinePeriod, TheExposureFollowsTheNewPeriod) {
  Imx661Camera cam;
  cam.def().SensorBitDepth.value = 14;
  PutSensorInMode(cam, 0x00, 0x1C, 0x44);
  cam.def().ExposureTime.value = 1000.0f;
  ASSERT_EQ(SAL_IMX661_SetSensorLinePeriod(cam.ctx(), 1.0f), GC_ERR_SUCCESS);
  // Minimum (A + 5) x L + 6.95 with the new period, and the exposure
  // registers rewritten with it.
  EXPECT_NEAR(cam.def().ExposureTime.min, 33 * 1144 * kUnit + 6.95f, 1e-3f);
  // 0x1C is 28, so the minimum is 33 lines of 15.253334 us plus 6.95, about 510.31 us. The stored
  // 1000 us is above it and is converted anew with the new period, which gives E = 33 and a
  // register value of 34.
  EXPECT_EQ(cam.CameraWritesTo(kReg71), std::vector<uint32_t>{34});
}

TEST(Imx661LinePeriod, UnsupportedDepthIsRefusedBeforeAnyWrite) {
  Quiet quiet;
  Imx661Camera cam;
  cam.def().SensorBitDepth.value = 11;
  cam.ClearLogs();
  EXPECT_EQ(SAL_IMX661_SetSensorLinePeriod(cam.ctx(), 20.0f), GC_ERR_ERROR);
  EXPECT_EQ(cam.CameraWriteCount(), 0u);
}

// ---- exposure ----

// Mode 1 at 14 bits (A 0x1C, B 0x44) with the mode's shortest line.
class Exposure14Bits : public ::testing::Test {
 protected:
  Exposure14Bits() {
    cam.def().SensorBitDepth.value = 14;
    PutSensorInMode(cam, 0x00, 0x1C, 0x44);
    // These are the 1144 units of this mode's minimum. The value is stored directly because the
    // line period setter would also rewrite the exposure registers that these tests watch.
    cam.def().SensorLinePeriod.value = 15.253334f;
    cam.ClearLogs();
  }
  Imx661Camera cam;
};

TEST_F(Exposure14Bits, ThousandMicrosecondsGiveTheFrameOfTheMode) {
  // E = trunc(((1000 - 6.95) + 1.5253334) / 15.253334 - 32) = trunc(33.2) = 33. The frame needs
  // 105 + 33 = 138 lines at least, so the mode's 5004 stay, and SHS is 5004 - 33 = 4971.
  ASSERT_EQ(SAL_IMX661_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.CameraWritesTo(kReg70), std::vector<uint32_t>{4971});  // SHS
  EXPECT_EQ(cam.CameraWritesTo(kReg71), std::vector<uint32_t>{34});    // E + 1
  EXPECT_EQ(cam.CameraWritesTo(kReg78), std::vector<uint32_t>{5004});  // VMAX
  const std::vector<fakehw::SensorChip::WriteRecord> vmax = {
      {0x010E, 0x8C}, {0x010F, 0x13}, {0x0110, 0x00}};
  // The sensor receives the frame length and nothing else. SHS and the line count go to camera
  // registers.
  EXPECT_EQ(cam.SensorWrites(), vmax);
  EXPECT_EQ(cam.def().LinesPerFrame.value, 5004u);
  // The stored exposure is what the whole lines give, (33 + 32) x 15.253334 + 6.95 = 998.42 us,
  // and not the requested 1000.
  EXPECT_NEAR(cam.def().ExposureTime.value, 998.42f, 0.01f);
  EXPECT_NE(cam.CameraReg(kReg65) & 2u, 0u);
}

TEST_F(Exposure14Bits, ExposureLongerThanTheFrameStretchesIt) {
  // E = trunc(((100000 - 6.95) + 1.5253334) / 15.253334 - 32) = 6523; the
  // frame becomes C + E = 105 + 6523 lines and SHS stays at C.
  ASSERT_EQ(SAL_IMX661_SetExposureTime(cam.ctx(), 100000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.CameraWritesTo(kReg71), std::vector<uint32_t>{6524});
  EXPECT_EQ(cam.CameraWritesTo(kReg78), std::vector<uint32_t>{6628});
  EXPECT_EQ(cam.CameraWritesTo(kReg70), std::vector<uint32_t>{105});
  EXPECT_EQ(cam.def().LinesPerFrame.value, 6628u);
}

TEST_F(Exposure14Bits, RequestsOutsideTheRangeAreLimited) {
  struct Case {
    float requested;
    float max;
    uint32_t lines_plus_one;
  };
  // The minimum (28 + 5) x L + 6.95 gives E = 1; a maximum of 1000 us gives
  // the 33 lines of 1000 us.
  const Case cases[] = {{1.0f, 1.0e7f, 2}, {5000.0f, 1000.0f, 34}};
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Both rows use the same camera, so without this the second row would also see the first row's
    // write.
    cam.ClearLogs();
    cam.def().ExposureTime.max = c.max;
    // Raised to the minimum, the 1 us request is exactly 33 lines before the 32 are taken off. The
    // tenth of a line added before truncation, 1.5253334, makes it 33.1, so that float rounding
    // cannot turn E = 1 into 0.
    ASSERT_EQ(SAL_IMX661_SetExposureTime(cam.ctx(), c.requested), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraWritesTo(kReg71), std::vector<uint32_t>{c.lines_plus_one});
  }
  EXPECT_NEAR(cam.def().ExposureTime.min, 33 * 15.253334f + 6.95f, 1e-3f);
}

TEST_F(Exposure14Bits, LimitsAreAnsweredAndTheMinimumStored) {
  float min = 0.0f;
  float max = 0.0f;
  // An arbitrary value that must come back unchanged: the maximum is answered from the stored
  // field, while the minimum is computed from the mode and the line period and then stored.
  cam.def().ExposureTime.max = 12345.0f;
  ASSERT_EQ(SAL_IMX661_GetExposureTime_Min(cam.ctx(), &min), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX661_GetExposureTime_Max(cam.ctx(), &max), GC_ERR_SUCCESS);
  EXPECT_NEAR(min, 33 * 15.253334f + 6.95f, 1e-3f);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.min, min);
  EXPECT_FLOAT_EQ(max, 12345.0f);
  Quiet quiet;
  EXPECT_EQ(SAL_IMX661_GetExposureTime_Min(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX661_GetExposureTime_Max(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---- height and vertical offset ----

TEST(Imx661Window, OnlyTheCurrentHeightAndOffsetZeroAreAccepted) {
  struct Case {
    bool height;  // SetHeight, else SetOffsetY
    uint32_t value;
    int32_t code;
  };
  // The height is tied to the mode, so in mode 1 even 4764, the height of the reduced modes, is
  // refused. A refused value must leave the stored fields and the camera registers as they were.
  const Case cases[] = {
      {true, 9528, GC_ERR_SUCCESS}, {true, 9526, GC_ERR_INVALID_VALUE},
      {true, 4764, GC_ERR_INVALID_VALUE}, {false, 0, GC_ERR_SUCCESS},
      {false, 1, GC_ERR_INVALID_VALUE}, {false, 2, GC_ERR_INVALID_VALUE},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.height ? "height " : "offset ") << c.value);
    Imx661Camera cam;
    cam.ClearLogs();
    const int32_t r = c.height ? SAL_IMX661_SetHeight(cam.ctx(), c.value)
                               : SAL_IMX661_SetOffsetY(cam.ctx(), c.value);
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(cam.def().Height.value, 9528u);
    EXPECT_EQ(cam.def().OffsetY.value, 0u);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_EQ(cam.CameraWriteCount(), 0u);
    }
  }
}

TEST(Imx661Window, RefusedWhileAcquiring) {
  Quiet quiet;
  Imx661Camera cam;
  cam.ctx()->acquisition_running = 1;
  // 9528 and 0 are accepted while the camera is idle, so these refusals come from the running
  // acquisition and not from the values.
  EXPECT_EQ(SAL_IMX661_SetHeight(cam.ctx(), 9528), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(SAL_IMX661_SetOffsetY(cam.ctx(), 0), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(SAL_IMX661_SetReverseX(cam.ctx(), 1), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(SAL_IMX661_SetReverseY(cam.ctx(), 1), GC_ERR_ACCESS_DENIED);
}

TEST(Imx661Window, ImageAreaChangeUpdatesTheModeAndTheSameValueDoesNothing) {
  ModeCamera cam;
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX661_SetImageArea(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.CameraWriteCount(), 0u);
  ASSERT_EQ(SAL_IMX661_SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().WidthMax.value, 13952u);
  EXPECT_EQ(cam.def().HeightMax.value, 9688u);
}

// A failed mode update keeps the old area stored: the retry of the same
// area runs the update instead of answering with nothing done.
TEST(Imx661Window, RetryAfterAFailedModeUpdateRunsTheUpdate) {
  ModeCamera cam;
  // The fault hits the next write to the mode register and is then used up, so the first update
  // fails and the retry meets a working sensor.
  cam.chip().FailNextWrite(kMode);
  {
    Quiet quiet;
    EXPECT_NE(SAL_IMX661_SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(cam.def().ImageArea.value, 0u);

  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX661_SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ImageArea.value, 1u);
  EXPECT_EQ(cam.def().WidthMax.value, 13952u);
  EXPECT_EQ(cam.def().HeightMax.value, 9688u);
  // The sizes could be left over from the failed attempt. A mode write logged after the clear is
  // the proof that the update ran again.
  EXPECT_FALSE(cam.SensorWritesTo(kMode).empty()) << "the mode's rows are written";
}

// ---- flips and croppers ----

// The eight writes (94, 121) of the four croppers, in order.
std::vector<uint32_t> CropperWords(const Imx661Camera& cam) {
  const std::vector<uint32_t> setup = cam.CameraWritesTo(kReg94);
  const std::vector<uint32_t> lines = cam.CameraWritesTo(kReg121);
  std::vector<uint32_t> words;
  for (size_t i = 0; i < setup.size() && i < lines.size(); ++i) {
    words.push_back(setup[i]);
    words.push_back(lines[i]);
  }
  return words;
}

TEST(Imx661Croppers, ReverseXMovesShiftAndLaneToCroppersTwoAndFour) {
  // Mode 1, active pixels: A 4, B 17 (shift 0x41000, lane 1), C 419, D = E
  // = 80, 9528 lines.
  const std::vector<uint32_t> unmirrored = {
      0xB50411A3, 0x0061129C, 0xB50001A3, 0x0022129C,
      0xB50411A3, 0x0063129C, 0xB50001A3, 0x0024129C};
  // 0xB50411A3 and 0xB50001A3 differ by the shift 0x41000, and their low digits 0x1A3 are 419. In
  // the second word 0x00400000 is the lane, the digit before the line field counts the croppers 1
  // to 4, and 0x129C = 4764 is half of 9528. Mirroring moves shift and lane, while the cropper
  // numbers keep their order.
  const std::vector<uint32_t> mirrored = {
      0xB50001A3, 0x0021129C, 0xB50411A3, 0x0062129C,
      0xB50001A3, 0x0023129C, 0xB50411A3, 0x0064129C};
  Imx661Camera cam;
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX661_SetSLVS_EC_Cropper(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(CropperWords(cam), unmirrored);
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX661_SetReverseX(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(CropperWords(cam), mirrored);
}

TEST(Imx661Croppers, MaskedAreaAndFpgaBinningChangeTheWords) {
  // Mode 1, active and masked pixels: A 4, B 0, C 436, D = E = 0, 9688
  // lines; vertical FPGA binning 2 doubles the line field.
  Imx661Camera cam;
  cam.def().ImageArea.value = 1;
  cam.ctx()->fpga_binning_vertical = 2;
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX661_SetSLVS_EC_Cropper(cam.ctx()), GC_ERR_SUCCESS);
  // 0x1B4 is 436, and with D and E at 0 the top byte is 0xB0 instead of 0xB5. The line field is
  // 9688 / 2 = 4844, doubled by the binning to 0x25D8 = 9688. With B at 0 no word has the lane
  // bit.
  const std::vector<uint32_t> expected = {
      0xB00401B4, 0x002125D8, 0xB00001B4, 0x002225D8,
      0xB00401B4, 0x002325D8, 0xB00001B4, 0x002425D8};
  EXPECT_EQ(CropperWords(cam), expected);
}

TEST(Imx661Croppers, ImageAreaWithoutARowIsRefused) {
  Quiet quiet;
  Imx661Camera cam;
  cam.def().ImageArea.value = 2;
  cam.ClearLogs();
  EXPECT_EQ(SAL_IMX661_SetSLVS_EC_Cropper(cam.ctx()), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.CameraWritesTo(kReg94).empty());
  EXPECT_TRUE(cam.CameraWritesTo(kReg121).empty());
}

TEST(Imx661Flips, RegisterAndSensorBitsFollowBothAxes) {
  struct Case {
    uint8_t mode_register;
    bool x_axis;
    uint32_t other;  // the other axis's stored value
    uint32_t reg87;
    uint8_t sensor_flip;  // 0x0108 read as 0x3D: bits 2 and 3 rewritten
  };
  // In register 0x0108 bit 2 follows ReverseX and bit 3 follows ReverseY, and the remaining bits
  // of 0x3D must survive. ReverseY alone gives 0x39 in mode 2 but 0x31 in mode 1, where bit 3
  // stays clear. Register 87 carries the vertical flip in both modes.
  const Case cases[] = {
      {0x20, true, 0, 1, 0x35},  {0x20, true, 1, 3, 0x35},
      {0x20, false, 0, 2, 0x31},  // mode 1 reads out without the vertical flip
      {0x24, false, 0, 2, 0x39},  {0x24, false, 1, 3, 0x3D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode register " << static_cast<int>(c.mode_register)
                                    << (c.x_axis ? " X" : " Y") << " other " << c.other);
    Imx661Camera cam;
    cam.chip().SetReg(kMode, c.mode_register);
    cam.chip().SetReg(kFlip, 0x3D);
    // The other axis is stored directly, without its setter, so the expected values can be reached
    // only if the setter under test combines its own axis with the stored one.
    if (c.x_axis) {
      cam.def().ReverseY.value = c.other;
    } else {
      cam.def().ReverseX.value = c.other;
    }
    cam.ClearLogs();
    const int32_t r = c.x_axis ? SAL_IMX661_SetReverseX(cam.ctx(), 1)
                               : SAL_IMX661_SetReverseY(cam.ctx(), 1);
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraWritesTo(kReg87), std::vector<uint32_t>{c.reg87});
    EXPECT_EQ(cam.SensorWritesTo(kFlip), std::vector<uint8_t>{c.sensor_flip});
    EXPECT_EQ((c.x_axis ? cam.def().ReverseX : cam.def().ReverseY).value, 1u);
  }
}

// ---- pixel-format layout ----

TEST(Imx661PixelFormat, LayoutCodeMustMatchTheModeFamily) {
  struct Case {
    uint8_t mode_register;
    uint32_t format;
    int32_t code;
  };
  // Bits 16 to 23 of the format are its layout code. A full format in a reduced mode, or the
  // reverse, is known but not settable, whereas the codes 0x08 and 0x38 in the rows below are
  // refused as invalid parameters.
  const Case cases[] = {
      {0x20, imx661_test::kFull12, GC_ERR_SUCCESS},
      {0x20, imx661_test::kReduced12, KVGC_ERR_PARAM_NOT_SETTABLE},
      {0x24, imx661_test::kFull12, KVGC_ERR_PARAM_NOT_SETTABLE},
      {0x24, imx661_test::kReduced12, GC_ERR_SUCCESS},
      {0x26, imx661_test::kFull10, KVGC_ERR_PARAM_NOT_SETTABLE},
      {0x48, imx661_test::kReduced10, GC_ERR_SUCCESS},
      {0x20, 0x01080001, GC_ERR_INVALID_PARAMETER},  // Mono8: layout 0x08
      {0x24, 0x8038000C, GC_ERR_INVALID_PARAMETER},
      // The common rule still decides: a 0x37 format not in the list.
      {0x20, 0x80370010, KVGC_ERR_PARAM_NOT_SETTABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "mode register 0x"
                                    << static_cast<int>(c.mode_register) << " format 0x"
                                    << c.format);
    Imx661Camera cam;
    cam.chip().SetReg(kMode, c.mode_register);
    EXPECT_EQ(SAL_IMX661_IsPixelFormat_Settable(cam.ctx(), c.format), c.code);
  }
}

}  // namespace
}  // namespace test_imx661_modes_test
