// The IMX811 sensor file's exposure and settings on a kit board: the line
// count in steps of 4, the three exposure forms (free-running and triggered
// rolling shutter, global reset release) with the frame length and offset
// they program, the minimum exposure, shutter mode, frame rate, black level
// in 16-bit units, gain read-back, high conversion gain, MultipleADC and the
// test pattern.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "tests/Layers/SAL/imx811_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx811_exposure_test {
namespace {

using imx4xx_test::AnswerZeroFps;
using imx811_test::Imx811Camera;
using imx811_test::Quiet;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Camera registers.
constexpr uint32_t kRegFramePeriodLimit = 61;
// Control bits shared by two setters. The exposure clears bits 1 and 4 for free-running rolling
// shutter, and clears bit 1 but sets bit 4 for the other forms. Bit 3 follows the shutter mode,
// and the exposure must leave it as it is.
constexpr uint32_t kReg64 = 64;
// Written with 2 by all three exposure forms, so the frame rate tests take an empty write list
// here as proof that the exposure was not reprogrammed.
constexpr uint32_t kReg65 = 65;
constexpr uint32_t kReg67 = 67;
constexpr uint32_t kRegCameraPattern = 52;  // the camera generator on (1) or off
constexpr uint32_t kRegGain = 68;
// Exposure as a duration in 4 ns steps, 250 to the microsecond. Free-running rolling shutter does
// not write it.
constexpr uint32_t kReg70 = 70;
// Frame length minus one, so a frame of 13188 lines reads back as 13187. The duration forms do not
// write it.
constexpr uint32_t kReg72 = 72;
// Offset S in lines, programmed by all three exposure forms.
constexpr uint32_t kReg73 = 73;

// Sensor registers.
constexpr uint32_t kGlobalReset = 0x0018;
constexpr uint32_t kShutterA = 0x906C;
constexpr uint32_t kShutterB = 0x9070;
constexpr uint32_t kBlackLow = 0x22B3;
constexpr uint32_t kBlackHigh = 0x22B4;
constexpr uint32_t kConversionGain = 0x9033;
constexpr uint32_t kTestPattern = 0x2240;
constexpr uint32_t kModeRegister = 0x0300;

// The starting state: 12 bits, full window, line period 20 us, so a line
// count n is an exposure of 20 n us; the minimal frame of modes 2 to 4 is
// 13188 lines, of mode 5 6618 and of mode 6 6696.
constexpr float kLine = 20.0f;

// The exposure whose t / L + 0.5 is x.
float ExposureFor(float x) { return (x - 0.5f) * kLine; }

// The last value written to a camera register. With no write it returns 0xDEAD, which matches none
// of the expected values, so the comparison fails readably instead of calling back() on an empty
// vector.
uint32_t LastWrite(const Imx811Camera& cam, uint32_t reg) {
  const std::vector<uint32_t> w = cam.CameraWritesTo(reg);
  return w.empty() ? 0xDEADu : w.back();
}

// The sensor mode (2 to 6) chosen through the features.
void SelectMode(Imx811Camera& cam, uint32_t mode) {
  // The values are set directly in the definition, without the setters. MultipleADC tells modes 2,
  // 3 and 4 apart (1, 2 and 4). Modes 5 and 6 both use 2x2 binning with one ADC and differ in the
  // horizontal pattern alone: 2 for mode 5, 1 for mode 6.
  SAL_CameraDefinition& d = cam.def();
  d.MultipleADC.value = mode == 3 ? 2 : mode == 4 ? 4 : 1;
  d.BinningHorizontal.value = mode >= 5 ? 2 : 1;
  d.BinningVertical.value = d.BinningHorizontal.value;
  d.BinningHorizontalPattern.value = mode == 6 ? 1 : 2;
}

// Stands in for a slot's settable check. The tests expect -10003 back unchanged, which shows that
// the setter passes on the slot's own code instead of replacing it.
int32_t Refuse(SAL_Context*, uint32_t) { return -10003; }

// ---------------------------------------------------------------------------
// Line count

TEST(Imx811Exposure, LineCountRoundsToStepsOfFourTwoAndThreeUp) {
  struct Case {
    float x;  // t / L + 0.5
    uint32_t lines;
  };
  // The fraction of x is dropped first, then the whole count is rounded to a multiple of 4. For x
  // = 41.7 the request is 824 us: 824 / 20 + 0.5 gives 41, which becomes 40 lines or 800 us.
  const Case cases[] = {
      {40.2f, 40},  // remainder 0
      {41.7f, 40},  // 41: remainder 1 rounds down
      {42.3f, 44},  // 42: remainder 2 rounds up
      {43.9f, 44},  // 43: remainder 3 rounds up
      {45.5f, 44},  // 45: remainder 1 rounds down
      {46.0f, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    Imx811Camera cam;
    cam.def().SensorShutterMode.value = 2;
    ASSERT_EQ(SAL_IMX811_SetExposureTime(cam.ctx(), ExposureFor(c.x)), GC_ERR_SUCCESS);
    // The definition keeps the exposure really programmed, not the request: a request of 836 us (x
    // = 42.3) is stored as 880 us, 44 lines.
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, c.lines * kLine);
    // Global reset release in mode 2: (n + 4 + 1 - 0.5) lines of 4 ns steps.
    EXPECT_EQ(cam.CameraReg(kReg70), static_cast<uint32_t>((c.lines + 4.5) * kLine * 250));
    // Global reset release adds the exposure to the minimal frame: 40 lines give 40 + 13188 + 2 =
    // 13230.
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.lines + 13188 + 2);
    EXPECT_FLOAT_EQ(cam.def().PreciseLinePeriod.value, kLine);
  }
}

TEST(Imx811Exposure, LimitedToTheMaximumWithAWarningAndRaisedToTheMinimum) {
  Imx811Camera cam;
  cam.def().SensorShutterMode.value = 2;
  // Both limits in this test are multiples of four lines (2000 us is 100 lines, 320 us is 16), so
  // rounding the count does not move the limited value and the comparisons can be exact.
  cam.def().ExposureTime.max = 2000.0f;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(2, [&] { r = SAL_IMX811_SetExposureTime(cam.ctx(), 5000.0f); });
  EXPECT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_IMX811_SetExposureTime Warning: ExposureTime 5000.000000 us was "
                     "limited by max 2000.000000 us"),
            std::string::npos)
      << log;
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 2000.0f);

  // The same camera goes on with its maximum of 2000 us still set, so the 10 us request can be
  // changed by the lower limit alone.
  cam.def().ExposureTime.min = 320.0f;
  ASSERT_EQ(SAL_IMX811_SetExposureTime(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 320.0f);
}

// A request that is not a number is raised to the minimum like any short
// one, instead of reaching the line count as an undefined conversion.
TEST(Imx811Exposure, ANotANumberRequestTakesTheMinimum) {
  Imx811Camera cam;
  cam.def().SensorShutterMode.value = 2;
  cam.def().ExposureTime.min = 320.0f;
  // Comparisons such as t < min are false for a NaN, so a plain lower bound check would let it
  // through. This case pins the order of the limit check that catches it.
  ASSERT_EQ(SAL_IMX811_SetExposureTime(cam.ctx(), std::numeric_limits<float>::quiet_NaN()),
            GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 320.0f);
}

TEST(Imx811Exposure, MinimumIsSixteenLinesRollingAndFourOtherwise) {
  struct Case {
    uint32_t shutter;
    float minimum;
  };
  // With 20 us lines the minimum is 320 us for rolling shutter and 80 us for global reset release.
  // The getter also stores its answer as the feature's min, so both places are checked.
  for (const Case c : {Case{1, 16 * kLine}, Case{2, 4 * kLine}}) {
    SCOPED_TRACE(c.shutter);
    Imx811Camera cam;
    cam.def().SensorShutterMode.value = c.shutter;
    float minimum = 0.0f;
    ASSERT_EQ(SAL_IMX811_GetExposureTime_Min(cam.ctx(), &minimum), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(minimum, c.minimum);
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.min, c.minimum);
  }
  Quiet quiet;
  Imx811Camera cam;
  // A null output pointer is refused both with a valid context and together with a null one.
  EXPECT_EQ(SAL_IMX811_GetExposureTime_Min(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX811_GetExposureTime_Min(nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Rolling shutter, free run

TEST(Imx811Exposure, RollingFreeRunFrameLengthAndOffset) {
  // The frame V is the larger of the mode's minimal frame, less the lines missing from the height,
  // and n + 16. The offset S is V - n, rounded up to a multiple of 4, or of 2 in mode 5.
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t height_less;  // lines below the full height
    uint32_t lines;
    uint32_t frame;   // V
    uint32_t offset;  // S
  };
  // Traced for the fourth row: 13188 - 2 = 13186 lines, less 40 is 13146, rounded up to 13148. In
  // mode 5, 6618 - 40 = 6578 is even but no multiple of 4, so it would change if the step were 4.
  const Case cases[] = {
      {"frame grows to n + 16", 2, 0, 13180, 13196, 16},
      {"exactly V - 16 keeps V", 2, 0, 13172, 13188, 16},
      {"short exposure: offset V - n", 2, 0, 40, 13188, 13148},
      {"offset rounded up to 4", 2, 2, 40, 13186, 13148},
      {"binned Bayer: offset in steps of 2", 5, 0, 40, 6618, 6578},
      {"binned mono: steps of 4", 6, 2, 40, 6694, 6656},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811Camera cam;
    SelectMode(cam, c.mode);
    cam.def().Height.value -= c.height_less;
    // Bit 8 belongs to neither the cleared nor the set bits, so its survival shows that the
    // register is read, changed and written back instead of being overwritten.
    cam.SetCameraReg(kReg64, 0x12 | 0x100);
    ASSERT_EQ(SAL_IMX811_SetExposureTime(cam.ctx(), c.lines * kLine), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kReg72), c.frame - 1);
    EXPECT_EQ(cam.CameraReg(kReg73), c.offset);
    EXPECT_EQ(LastWrite(cam, kReg64), 0x100u);  // bits 1 and 4 cleared
    // Comparing the whole write list also fixes the number of writes: one to this register and one
    // to the next.
    EXPECT_EQ(cam.CameraWritesTo(kReg67), std::vector<uint32_t>{0});
    EXPECT_EQ(cam.CameraWritesTo(kReg65), std::vector<uint32_t>{2});
    EXPECT_TRUE(cam.CameraWritesTo(kReg70).empty());
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, c.lines * kLine);
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.frame);
  }
}

TEST(Imx811Exposure, FrameRateLimitRaisesTheFrameOneLineBeyondTheRate) {
  // 2.5 fps at 20 us lines is exactly 20000 lines: the limit is one more.
  struct Case {
    const char* name;
    uint32_t timing_mode;
    bool zero_rate;
    uint32_t lines;
    uint32_t frame;
    uint32_t offset;
  };
  // At 2.5 fps a frame lasts 400000 us, or 20000 lines, so the limit is 20001 and the offset 20001
  // - 40 = 19961 goes up to 19964. With 20000 lines of exposure, n + 16 = 20016 exceeds that limit
  // and wins, leaving an offset of 16.
  const Case cases[] = {
      {"limit mode: offset 19961 rounded up", 2, false, 40, 20001, 19964},
      {"exposure beyond the limit", 2, false, 20000, 20016, 16},
      {"a rate of 0 sets no limit", 2, true, 40, 13188, 13148},
      {"free run ignores the rate", 0, false, 40, 13188, 13148},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811Camera cam;
    cam.def().AcquisitionTimingMode.value = c.timing_mode;
    cam.def().AcquisitionFrameRate.value = 2.5f;
    // The rate is replaced at the slot while the stored value stays at 2.5, so this row passes
    // only if the exposure asks the slot. An answer of 0 must be caught before a frame period is
    // derived from it.
    if (c.zero_rate) cam.slots().GetAcquisitionFrameRate = &AnswerZeroFps;
    ASSERT_EQ(SAL_IMX811_SetExposureTime(cam.ctx(), c.lines * kLine), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kReg72), c.frame - 1);
    EXPECT_EQ(cam.CameraReg(kReg73), c.offset);
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.frame);
  }
}

// ---------------------------------------------------------------------------
// Exposure by duration

TEST(Imx811Exposure, DurationFormsOffsetsByShutterAndMode) {
  struct Case {
    const char* name;
    uint32_t shutter;
    uint32_t trigger_mode;
    uint32_t mode;
    uint32_t offset;  // S
    uint32_t lines_per_frame;
  };
  constexpr uint32_t n = 40;
  // Triggered rolling keeps the mode's minimal frame, while global reset release adds n + 2 lines
  // to it. The offset is 16 for both rolling rows; for global reset release it depends on the
  // mode, and triggering makes no difference to it.
  const Case cases[] = {
      {"triggered rolling", 1, 1, 2, 16, 13188},
      {"triggered rolling, binned mono", 1, 1, 6, 16, 6696},
      {"global reset release, mode 2", 2, 0, 2, 4, n + 13188 + 2},
      {"global reset release, mode 4", 2, 0, 4, 4, n + 13188 + 2},
      {"global reset release, binned Bayer", 2, 0, 5, 2, n + 6618 + 2},
      {"global reset release, binned mono", 2, 0, 6, 8, n + 6696 + 2},
      {"global reset release, triggered", 2, 1, 6, 8, n + 6696 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811Camera cam;
    SelectMode(cam, c.mode);
    cam.def().SensorShutterMode.value = c.shutter;
    ASSERT_EQ(SAL_Common_SetTriggerMode(cam.ctx(), c.trigger_mode), GC_ERR_SUCCESS);
    cam.SetCameraReg(kReg64, 0x2 | 0x8);
    // The setup above may write registers itself. Clearing the logs here leaves just the
    // exposure's own writes, which the exact list comparisons below rely on.
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX811_SetExposureTime(cam.ctx(), n * kLine), GC_ERR_SUCCESS);
    // (n + S + 1 - 0.5) lines in 4 ns steps.
    EXPECT_EQ(cam.CameraReg(kReg70),
              static_cast<uint32_t>((n + c.offset + 0.5) * kLine * 250));
    EXPECT_EQ(cam.CameraReg(kReg73), c.offset);
    EXPECT_EQ(LastWrite(cam, kReg64), 0x18u);  // bit 4 set, bit 1 cleared, bit 3 kept
    EXPECT_EQ(cam.CameraWritesTo(kReg67), std::vector<uint32_t>{0});
    EXPECT_EQ(cam.CameraWritesTo(kReg65), std::vector<uint32_t>{2});
    EXPECT_TRUE(cam.CameraWritesTo(kReg72).empty());
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, n * kLine);
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.lines_per_frame);
  }
}

TEST(Imx811Exposure, FailedControlReadWritesNothingElse) {
  Quiet quiet;
  Imx811Camera cam;
  // The control register has to be read before the first write. If the read came later, a failure
  // would leave the camera with part of a new exposure programmed.
  cam.board().FailNext(sal_common_test::kUnit, kReg64, fakehw::Board::Access::kRead);
  EXPECT_NE(SAL_IMX811_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  for (const uint32_t reg : {kReg64, kReg65, kReg67, kReg70, kReg72, kReg73}) {
    EXPECT_TRUE(cam.CameraWritesTo(reg).empty()) << reg;
  }
  // By the rounding rule 1000 us is 50 lines, which goes up to 52, so a completed call would have
  // stored 1040 us.
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 1000.0f);
}

// ---------------------------------------------------------------------------
// Shutter mode

TEST(Imx811Shutter, SensorSettingsAndControlBitsPerMode) {
  struct Case {
    uint32_t mode;
    Writes sensor;
    uint32_t control;  // from 0x108
  };
  // The sensor writes are compared as an ordered list, so both values and sequence count. In the
  // control register mode 1 clears bit 3 and mode 2 keeps it, while bit 8 stays set for both.
  const Case cases[] = {
      {1, {{kGlobalReset, 0}, {kShutterA, 0x40}, {kShutterB, 2}}, 0x100},
      {2, {{kGlobalReset, 1}, {kShutterA, 0}, {kShutterB, 0}}, 0x108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Imx811Camera cam;
    // Starts from a mode that is neither of the two under test, so the stored value has to change
    // in each case.
    cam.def().SensorShutterMode.value = 0;
    cam.SetCameraReg(kReg64, 0x108);
    ASSERT_EQ(SAL_IMX811_SetSensorShutterMode(cam.ctx(), c.mode), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWrites(), c.sensor);
    EXPECT_EQ(cam.CameraWritesTo(kReg64), std::vector<uint32_t>{c.control});
    EXPECT_EQ(cam.def().SensorShutterMode.value, c.mode);
  }
}

TEST(Imx811Shutter, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    uint32_t mode;
    bool acquiring;
    SAL_IsSettableU32Fn settable;  // replaces the table's check
    int32_t code;
  };
  // The table's check accepts the modes of the feature's list (0 to 2).
  const SAL_IsSettableU32Fn kTableCheck = Imx811Camera().slots().IsSensorShutterMode_Settable;
  // The table's check lets mode 0 pass, so the setter itself must refuse it. The second row
  // empties the slot: the setter has to cope with a null check and still reject mode 3.
  const Case cases[] = {
      {"global shutter", 0, false, kTableCheck, GC_ERR_INVALID_VALUE},
      {"unknown mode without a settable check", 3, false, nullptr, GC_ERR_INVALID_VALUE},
      {"acquiring", 2, true, kTableCheck, GC_ERR_ACCESS_DENIED},
      {"not settable", 2, false, &Refuse, -10003},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811Camera cam;
    cam.ctx()->acquisition_running = c.acquiring ? 1 : 0;
    cam.slots().IsSensorShutterMode_Settable = c.settable;
    EXPECT_EQ(SAL_IMX811_SetSensorShutterMode(cam.ctx(), c.mode), c.code);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.CameraWritesTo(kReg64).empty());
    EXPECT_EQ(cam.def().SensorShutterMode.value, 1u);
  }
  EXPECT_EQ(SAL_IMX811_SetSensorShutterMode(nullptr, 1), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Frame rate

TEST(Imx811FrameRate, RollingFreeRunActsThroughTheExposure) {
  Imx811Camera cam;
  cam.def().AcquisitionTimingMode.value = 2;
  cam.def().ExposureTime.value = 40 * kLine;
  // A stale limit that the setter must clear to 0, because in this form the frame length carries
  // the rate.
  cam.SetCameraReg(kRegFramePeriodLimit, 1234);
  ASSERT_EQ(SAL_IMX811_SetAcquisitionFrameRate(cam.ctx(), 2.5f), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam.def().AcquisitionFrameRate.value, 2.5f);
  // The frame is 20001 lines, one beyond the 20000 of 2.5 fps, and the register holds one less.
  EXPECT_EQ(cam.CameraReg(kReg72), 20000u);
  EXPECT_EQ(cam.CameraWritesTo(kRegFramePeriodLimit), std::vector<uint32_t>{0});

  // Without sensor access the exposure is not reprogrammed.
  cam.ClearLogs();
  // The new rate is still stored and the camera's own limit still cleared; the exposure registers
  // alone stay untouched.
  cam.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_IMX811_SetAcquisitionFrameRate(cam.ctx(), 5.0f), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam.def().AcquisitionFrameRate.value, 5.0f);
  EXPECT_TRUE(cam.CameraWritesTo(kReg65).empty());
  EXPECT_TRUE(cam.CameraWritesTo(kReg72).empty());
  EXPECT_EQ(cam.CameraWritesTo(kRegFramePeriodLimit), std::vector<uint32_t>{0});
}

TEST(Imx811FrameRate, OtherShuttersUseTheCameraFramePeriod) {
  struct Case {
    const char* name;
    uint32_t shutter;
    uint32_t trigger_mode;
  };
  for (const Case c : {Case{"triggered rolling", 1, 1}, Case{"global reset release", 2, 0}}) {
    SCOPED_TRACE(c.name);
    Imx811Camera cam;
    cam.def().AcquisitionTimingMode.value = 2;
    cam.def().SensorShutterMode.value = c.shutter;
    ASSERT_EQ(SAL_Common_SetTriggerMode(cam.ctx(), c.trigger_mode), GC_ERR_SUCCESS);
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX811_SetAcquisitionFrameRate(cam.ctx(), 2.5f), GC_ERR_SUCCESS);
    // 2.5 fps: 0.4 s in 4 ns ticks.
    EXPECT_EQ(cam.CameraWritesTo(kRegFramePeriodLimit), std::vector<uint32_t>{100000000});
    // No write here means that the rate went into the camera's period limit without the exposure
    // being programmed again.
    EXPECT_TRUE(cam.CameraWritesTo(kReg65).empty());
    EXPECT_FLOAT_EQ(cam.def().AcquisitionFrameRate.value, 2.5f);
  }
}

// ---------------------------------------------------------------------------
// Black level

TEST(Imx811BlackLevel, SixteenBitUnitsWithOnesBelow) {
  struct Case {
    uint32_t bit_depth;
    uint32_t value;
    int32_t code;
    uint32_t word;
  };
  // The value is shifted up to 16 bits and the freed low bits are filled with ones. At 12 bits,
  // 255 becomes 0x0FF0 + 0xF = 0x0FFF; at 10 bits, 63 becomes 0x0FC0 + 0x3F, the same word. At 16
  // bits nothing is shifted. A result beyond 16 bits is refused.
  const Case cases[] = {
      {12, 4095, GC_ERR_SUCCESS, 0xFFFF},
      {12, 4096, GC_ERR_INVALID_PARAMETER, 0},  // 0x1000F
      {12, 255, GC_ERR_SUCCESS, 0x0FFF},
      {10, 63, GC_ERR_SUCCESS, 0x0FFF},
      {14, 1, GC_ERR_SUCCESS, 0x0007},
      {16, 0x1234, GC_ERR_SUCCESS, 0x1234},
      {16, 0x10000, GC_ERR_INVALID_PARAMETER, 0},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bit_depth << " bits, " << c.value);
    Imx811Camera cam;
    cam.def().SensorBitDepth.value = c.bit_depth;
    // A marker that must survive a refused value.
    cam.def().SensorBlackLevelOffsetRaw.value = 7;
    EXPECT_EQ(SAL_IMX811_SetBlackLevelOffset(cam.ctx(), c.value), c.code);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_TRUE(cam.SensorWrites().empty());
      EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, 7u);
      continue;
    }
    // The low byte goes out first, then the high byte: 0x0FFF is written as 0xFF and 0x0F.
    EXPECT_EQ(cam.SensorWrites(), (Writes{{kBlackLow, c.word & 0xFF}, {kBlackHigh, c.word >> 8}}));
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, c.value);
    uint32_t back = 0;
    ASSERT_EQ(SAL_IMX811_GetBlackLevelOffset(cam.ctx(), &back), GC_ERR_SUCCESS);
    EXPECT_EQ(back, c.value);
  }
}

TEST(Imx811BlackLevel, GetterReadsTheSensorNotTheStoredValue) {
  struct Case {
    uint32_t bit_depth;
    uint32_t value;
  };
  // All three depths read the same sensor word, 0x125F. Shifting it down by 16 minus the depth
  // drops the filled bits: by 4 gives 0x125, by 6 gives 0x49, and by 0 leaves it whole. The stored
  // 99 must not show up in any answer.
  for (const Case c : {Case{12, 0x125}, Case{10, 0x49}, Case{16, 0x125F}}) {
    SCOPED_TRACE(c.bit_depth);
    Imx811Camera cam;
    cam.def().SensorBitDepth.value = c.bit_depth;
    cam.def().SensorBlackLevelOffsetRaw.value = 99;
    cam.SetSensorReg(kBlackLow, 0x5F);
    cam.SetSensorReg(kBlackHigh, 0x12);
    uint32_t value = 0;
    ASSERT_EQ(SAL_IMX811_GetBlackLevelOffset(cam.ctx(), &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.value);
  }
  Imx811Camera cam;
  std::string log;
  int32_t r = 0;
  log = kvtest::LoggedAt(4, [&] { r = SAL_IMX811_GetBlackLevelOffset(cam.ctx(), nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("offset is zero in:../Layers/SAL/B/SAL_IMX811_Handlers "
                     "SAL_IMX811_GetBlackLevelOffset"),
            std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------
// Gain, conversion gain, ADCs

TEST(Imx811Gain, AnalogSelectorsAnswerTheProgrammedGainNotRegister68) {
  for (const uint32_t selector : {0u, 1u}) {
    SCOPED_TRACE(selector);
    Imx811Camera cam;
    cam.def().GainSelector.value = selector;
    // The answer has to come from this context field; the register below is given a conflicting
    // code so that reading it would be noticed.
    cam.ctx()->analog_gain_db = 12.5f;
    cam.SetCameraReg(kRegGain, 0x800);  // another code than 12.5 dB
    float gain = 0.0f;
    ASSERT_EQ(SAL_IMX811_GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(gain, 12.5f);
    EXPECT_FLOAT_EQ(cam.def().Gain.value, 12.5f);
  }
}

TEST(Imx811Gain, DigitalSelectorReadsTheDigitalGainOtherSelectorsRefused) {
  Imx811Camera cam;
  ASSERT_EQ(SAL_Common_Set_Digital_Gain_Offset(cam.ctx(), 0, 12, 6.0f), GC_ERR_SUCCESS);
  cam.def().GainSelector.value = 2;
  cam.ctx()->analog_gain_db = 12.5f;
  float gain = 0.0f;
  ASSERT_EQ(SAL_IMX811_GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
  // The analog gain of 12.5 lies far outside the tolerance, so answering from the wrong source
  // fails here.
  EXPECT_NEAR(gain, 6.0f, 0.05f);
  EXPECT_FLOAT_EQ(cam.def().Gain.value, gain);

  Quiet quiet;
  for (const uint32_t selector : {3u, 7u, 8u}) {
    SCOPED_TRACE(selector);
    cam.def().GainSelector.value = selector;
    // Reset in each round, so that a refused selector which still stored a gain would be seen.
    cam.def().Gain.value = 1.0f;
    EXPECT_EQ(SAL_IMX811_GetGain(cam.ctx(), &gain), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_FLOAT_EQ(cam.def().Gain.value, 1.0f);
  }
  EXPECT_EQ(SAL_IMX811_GetGain(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST(Imx811Gain, HighConversionGainSwitchesSensorRegister) {
  struct Case {
    uint32_t value;
    uint32_t written;
  };
  for (const Case c : {Case{1, 0x10}, Case{0, 0}}) {
    SCOPED_TRACE(c.value);
    Imx811Camera cam;
    // Puts the value 1 within the feature's range and marks the feature as available before the
    // setter is called.
    cam.def().HighConversionGain.max = 1;
    cam.def().HighConversionGain.available = 1;
    ASSERT_EQ(SAL_IMX811_SetHighConversionGain(cam.ctx(), c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWrites(), (Writes{{kConversionGain, c.written}}));
    EXPECT_EQ(cam.def().HighConversionGain.value, c.value);
  }
  Quiet quiet;
  Imx811Camera cam;
  cam.slots().IsHighConversionGain_Settable = &Refuse;
  EXPECT_EQ(SAL_IMX811_SetHighConversionGain(cam.ctx(), 1), -10003);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_EQ(cam.def().HighConversionGain.value, 0u);
}

TEST(Imx811MultipleAdc, StoresNarrowsBinningAndChangesTheMode) {
  Imx811Camera cam;
  // Opened to 2 first, so that the narrowing to 1 by four ADCs is visible. Going back to one ADC
  // must restore 2, and the mode register returns from 2 to 0.
  cam.def().BinningHorizontal.max = 2;
  ASSERT_EQ(SAL_IMX811_SetMultipleADC(cam.ctx(), 4), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().MultipleADC.value, 4u);
  EXPECT_EQ(cam.def().BinningHorizontal.max, 1u);
  EXPECT_EQ(cam.def().BinningVertical.max, 1u);
  EXPECT_EQ(cam.SensorWritesTo(kModeRegister), std::vector<uint8_t>{2});

  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX811_SetMultipleADC(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().BinningHorizontal.max, 2u);
  EXPECT_EQ(cam.SensorWritesTo(kModeRegister), std::vector<uint8_t>{0});
}

TEST(Imx811MultipleAdc, ModeUpdateRefusalIsReported) {
  Quiet quiet;
  Imx811Camera cam;
  // No slot is replaced here, unlike in the second half. The result code and the untouched mode
  // register are checked for this value, but not what MultipleADC holds afterwards.
  EXPECT_EQ(SAL_IMX811_SetMultipleADC(cam.ctx(), 3), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.SensorWritesTo(kModeRegister).empty());

  Imx811Camera refused;
  refused.slots().IsMultipleADC_Settable = &Refuse;
  EXPECT_EQ(SAL_IMX811_SetMultipleADC(refused.ctx(), 2), -10003);
  EXPECT_EQ(refused.def().MultipleADC.value, 1u);
  EXPECT_TRUE(refused.SensorWrites().empty());
}

// ---------------------------------------------------------------------------
// Test pattern

TEST(Imx811TestPattern, SensorGeneratorTakesOnlyOffAndTheRamp) {
  struct Case {
    uint32_t pattern;
    int32_t code;
    Writes sensor;
  };
  // The feature's number is not the register's: pattern 3 is written to the sensor as 1. A refused
  // pattern must leave both the feature value and the context's copy at the 9 set below.
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, {{kTestPattern, 0}}},
      {3, GC_ERR_SUCCESS, {{kTestPattern, 1}}},
      {1, GC_ERR_NOT_IMPLEMENTED, {}},
      {11, GC_ERR_NOT_IMPLEMENTED, {}},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Imx811Camera cam;
    cam.def().TestPattern.value = 9;
    cam.ctx()->sensor_test_pattern = 9;
    EXPECT_EQ(SAL_IMX811_SetTestPattern(cam.ctx(), c.pattern), c.code);
    EXPECT_EQ(cam.SensorWrites(), c.sensor);
    const uint32_t stored = c.code == GC_ERR_SUCCESS ? c.pattern : 9;
    EXPECT_EQ(cam.def().TestPattern.value, stored);
    EXPECT_EQ(cam.ctx()->sensor_test_pattern, stored);
  }
}

TEST(Imx811TestPattern, CameraGeneratorLeavesTheSensorAloneAndAcquisitionRefuses) {
  Imx811Camera cam;
  cam.def().TestPatternGeneratorSelector.value = 1;
  ASSERT_EQ(SAL_IMX811_SetTestPattern(cam.ctx(), 11), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_EQ(cam.CameraWritesTo(kRegCameraPattern), std::vector<uint32_t>{1});
  EXPECT_EQ(cam.def().TestPattern.value, 11u);
  // The context field follows the sensor's generator only, so it stays 0 although the feature now
  // holds 11.
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 0u);

  Quiet quiet;
  // The sensor's ramp is not one of the camera generator's patterns.
  EXPECT_EQ(SAL_IMX811_SetTestPattern(cam.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_EQ(cam.def().TestPattern.value, 11u);

  Imx811Camera acquiring;
  acquiring.ctx()->acquisition_running = 1;
  // Pattern 3 is one the sensor accepts when idle, as the test above shows, so the refusal comes
  // from the running acquisition and not from the value.
  EXPECT_EQ(SAL_IMX811_SetTestPattern(acquiring.ctx(), 3), GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(acquiring.SensorWrites().empty());
  EXPECT_EQ(acquiring.def().TestPattern.value, 0u);
}

}  // namespace
}  // namespace test_imx811_exposure_test
