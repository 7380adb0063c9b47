// The AR1820HS camera's clocks, frame and line length, frame rate, exposure,
// trigger set-ups and acquisition control on the kit's USB camera: the
// registers the handlers leave in the camera and the order they write them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR1820HS.h"
#include "Layers/SAL/B/SAL_AR1820HS_Timing.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/ar1820hs_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace sal_ar1820hs_timing_test {

namespace {

using fakehw::Ar1820hsPersonality;
using SensorWrites = std::vector<std::pair<uint16_t, uint16_t>>;
using FpgaWrites = std::vector<std::pair<uint32_t, uint32_t>>;

// Runs the AR1820HS handlers against a simulated USB camera and checks what they leave behind:
// sensor registers, FPGA registers, the values kept in the camera definition, the return code and
// the log text. A typical test presets registers through camera() and inputs through def(), clears
// the write logs, calls a handler through h() or an SAL_AR1820HS_ function directly, then compares
// the logged writes with an ordered list. Table-driven tests share one camera and one context
// across their cases, so whatever a case depends on has to be set again inside the loop. Most
// expected numbers follow from three values: 104 camera ticks per microsecond, a 260 MHz pixel
// clock and a line length of 5120.
constexpr uint8_t kSensor = Ar1820hsPersonality::kSensor;
// Ticks per microsecond of the camera clock: the expected words below work out with 104, for
// example 104000000 / 10 fps = 10400000 ticks. The trigger tests also place it in the top byte of
// FPGA register 66.
constexpr uint32_t kK = Ar1820hsPersonality::kClockFactor;

// The camera as the kit starts it (power-up values of the sensor).
constexpr uint32_t kLineLength = 5120;   // 0x300C
// With no trigger or with a rolling shutter this value plays no part in the integration rows; the
// global reset release integrates over it plus 34 lines, 3718 rows.
constexpr uint32_t kOutputHeight = 3684; // 0x034E
// Upper limit of the line length. A target of 0 fps, which asks for an endless line, ends up here.
constexpr uint32_t kLmax = 32760;        // 0x1146
// Bits 3, 4 and 6 are set. Since bit 3 is already on, kReset | 0x8 below is the same 0x58, and
// kReset & ~0x8 is 0x50.
constexpr uint32_t kReset = 0x0058;      // 0x301A
constexpr uint32_t kLongExposure = 0x8000;  // 0x3180
// With bit 6 clear the pixel clock comes out at 260 MHz; with it set the divider is halved and the
// clock is 520 MHz.
constexpr uint32_t kClockSelectSlow = 0x1802;  // 0x3064 bit 6 clear
constexpr uint32_t kClockSelectFast = 0x1842;  // bit 6 set

// Both texts are searched for verbatim in the captured log, so they have to match what the code
// under test prints, character for character, spelling included.
const char kTooShort[] = "SAL_AR1820HS_CalculateAndSetSensorPLL line_lenght_pck is too short\n";
const char kTooLong[] = "SAL_AR1820HS_CalculateAndSetSensorPLL line_lenght_pck is too long\n";

// Gives each test a fresh camera, clock and context, with the real handlers filled in and feature
// ranges wide enough for the test values. Tests reach the state through the short accessors: ctx()
// for the context, def() for its feature values, h() for the handler slots and camera() for the
// simulated registers and their logs.
class Ar1820hsTiming : public ::testing::Test {
 protected:
  // The order matters: the device layer is initialised first, the default handlers are filled in
  // next, and the AR1820HS ones go on last so that they replace the defaults they override.
  // Swapping the two fill calls would let the defaults overwrite the camera's own handlers.
  void SetUp() override {
    // The back end's own start: its command and stream endpoints.
    DAL_Context* dal = ctx()->DAL_context;
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so no test runs
    // on a camera that did not start.
    ASSERT_EQ(GC_ERR_SUCCESS, dal->handlers.Initialize(dal));
    SAL_Default_Fill_Handlers(ctx());
    SAL_AR1820HS_Own_Fill_Handlers(ctx());
    SAL_CameraDefinition& d = ctx()->definition;
    d.AcquisitionFrameRate.available = 1;
    d.AcquisitionFrameRate.min = 0.0f;
    d.AcquisitionFrameRate.max = 1000.0f;
    d.TriggerDelay.available = 1;
    d.TriggerDelay.min = -1000.0f;
    d.TriggerDelay.max = 1000000.0f;
    d.ExposureTime.value = 1000.0f;
    d.SensorShutterMode.value = 1;
    // Drops what the start-up itself logged, so a test that compares a whole log sees just the
    // accesses of its own calls.
    camera().ClearLogs();
  }

  SAL_Context* ctx() { return cam_.sal(); }
  SAL_CameraDefinition& def() { return cam_.sal()->definition; }
  SAL_Handlers& h() { return cam_.sal()->handlers; }
  Ar1820hsPersonality& camera() { return cam_.camera(); }
  // Gives the value the register holds now, whoever put it there. To prove that a handler wrote a
  // register, use LastSensorWrite, which looks at the write log instead.
  uint16_t Sensor(uint16_t reg) { return camera().I2c(kSensor, reg); }

  // The last value written to a sensor register (0xFFFFFFFF: none).
  uint32_t LastSensorWrite(uint16_t reg) {
    // Sensor values are 16 bits wide, so this 32-bit marker can't be mistaken for a written value,
    // not even 0xFFFF.
    uint32_t last = 0xFFFFFFFFu;
    for (const auto& [r, v] : camera().sensor_writes()) {
      // No early exit: a later write to the same register replaces an earlier one, which leaves
      // the most recent value.
      if (r == reg) last = v;
    }
    return last;
  }
  std::vector<uint16_t> SensorWritesTo(uint16_t reg) {
    std::vector<uint16_t> values;
    for (const auto& [r, v] : camera().sensor_writes()) {
      if (r == reg) values.push_back(v);
    }
    return values;
  }

  // Both the sensor layer's and the device access layer's skip flags, as the
  // feature layer sets them.
  void DisableSensorInit() {
    ctx()->sensor_init_disabled = 1;
    ctx()->DAL_context->sensor_init_disabled = 1;
  }

  // Declared ahead of the camera because C++ constructs members in declaration order and destroys
  // them in reverse: the virtual clock exists before the camera is built and until after it is
  // gone.
  fakehw::VirtualClock clock_;
  fakehw::Ar1820hsUsbCamera cam_;
};

// Copies the first n entries of a write log, for tests that know how a sequence starts but leave
// its tail open.
template <typename Log>
Log Head(const Log& log, size_t n) {
  // Clamping n to the log's size keeps the end iterator valid. A log that is too short comes back
  // shorter and then fails the caller's comparison instead of being read past its end.
  return Log(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(n, log.size())));
}

// ---------------------------------------------------------------------------
// Clocks

TEST_F(Ar1820hsTiming, ClockTreeIsWrittenAndTheClocksComeFromWhatReadsBack) {
  // The two inputs are registers the code reads, the rest is what it must derive. For 0x1802 and
  // 0x0111: vt = 10400000 / (20 << 1) = 260000 kHz, op = 2600000 / 48 = 54166 kHz with the
  // fraction dropped, shortest exposure 5120 / 260 = 19 us and longest 5120 * 65535 / 260 =
  // 1290535 us.
  struct Case {
    uint16_t clock_select;  // 0x3064
    uint16_t op_select;     // 0x3016 (bits 8-10 enter the output clock)
    uint32_t vt;
    uint32_t op;
    float exposure_min;
    float exposure_max;
  };
  // vt = 100 * 104000 / ((4 * 1 * 5) << (1 - B)) kHz; op = 100 * 26000 /
  // (12 * R * 4 * 1) kHz; min = L / MHz, max = L * 65535 / MHz.
  const Case cases[] = {
      {kClockSelectSlow, 0x0111, 260000000, 54166000, 19.0f, 1290535.0f},
      {kClockSelectFast, 0x0111, 520000000, 54166000, 9.0f, 645267.0f},
      {kClockSelectSlow, 0x0211, 260000000, 27083000, 19.0f, 1290535.0f},
      // R = 0: the division by 0 gives an output clock of 0.
      {kClockSelectSlow, 0x0011, 260000000, 0, 19.0f, 1290535.0f},
  };
  // The rows change one input at a time: bit 6 of 0x3064 doubles vt and halves both exposure
  // limits, while bits 8-10 of 0x3016 divide op alone (1 gives 54166 kHz, 2 gives 27083 kHz).
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.clock_select << " " << c.op_select);
    camera().SetI2c(kSensor, 0x3064, c.clock_select);
    camera().SetI2c(kSensor, 0x3016, c.op_select);
    // Cleared for each case, because the tree below is compared with the whole log and the writes
    // of the previous case would otherwise be counted too.
    camera().ClearLogs();
    uint32_t vt = 0;
    uint32_t op = 0;
    std::string log;
    log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      // Inside a lambda a failed ASSERT leaves the lambda and not the test, so the checks after it
      // still run and report the clocks as well.
      ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Calculate_VT_OP_PIXEL_CLOCK(ctx(), &vt, &op));
    });
    EXPECT_EQ(c.vt, vt);
    EXPECT_EQ(c.op, op);
    // Exact comparison of floats works here because the limits are whole numbers below 2^24, which
    // a float holds without rounding.
    EXPECT_EQ(c.exposure_min, def().ExposureTime.min);
    EXPECT_EQ(c.exposure_max, def().ExposureTime.max);
    // Both pixel clocks, 260 MHz and 520 MHz, have to stay under the limit that triggers this
    // message.
    EXPECT_EQ(log.find("vt_pixel_clock is too high"), std::string::npos) << log;
    // The fixed tree replaces the power-up one, in its order.
    const SensorWrites tree = {{0x0306, 100}, {0x0304, 4}, {0x0302, 1},
                               {0x0300, 5},   {0x030A, 1}, {0x0308, 12}};
    // The list is the same for the four cases: the select registers change what is computed from
    // the tree, not the tree. Comparing the entire log also rules out extra sensor writes.
    EXPECT_EQ(tree, camera().sensor_writes());
  }
}

// With trigger mode 1, the rolling shutter from SetUp and vertical binning 2, the shortest
// exposure is scaled by the vertical decimation: 19 * 6 = 114 us for 1, 19 * 8 = 152 us for 2, and
// no scaling for 3.
TEST_F(Ar1820hsTiming, TriggeredRollingWithVerticalBinningRaisesTheShortestExposure) {
  struct Case {
    uint32_t decimation;
    float min;
  };
  // Base 5120 / 260 = 19.
  const Case cases[] = {{1, 19.0f * 6}, {2, 19.0f * 8}, {3, 19.0f}};
  def().TriggerMode.value = 1;
  def().BinningVertical.value = 2;
  for (const Case& c : cases) {
    def().DecimationVertical.value = c.decimation;
    // Null is accepted for both clock outputs; the exposure range is updated all the same. Each
    // call starts again from the base of 19 us, so the factors of successive calls don't multiply
    // up.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Calculate_VT_OP_PIXEL_CLOCK(ctx(), nullptr, nullptr));
    EXPECT_EQ(c.min, def().ExposureTime.min) << c.decimation;
  }
}

// The three calculations answer success without touching the hardware when sensor initialisation
// is switched off. Callers can't tell this from the return code, and their output variables keep
// what they held, so those need a sensible value beforehand.
TEST_F(Ar1820hsTiming, WithSensorInitDisabledTheCalculationsLeaveTheSensorAlone) {
  DisableSensorInit();
  // Odd starting values, so that a stray write of 0 or of a computed clock would show.
  uint32_t vt = 7;
  uint32_t op = 8;
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Calculate_VT_OP_PIXEL_CLOCK(ctx(), &vt, &op));
  EXPECT_EQ(7u, vt);
  EXPECT_EQ(8u, op);
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_CalculateAndSetSensorFrameLengthLines(ctx()));
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_CalculateAndSetSensorPLL(ctx(), 10.0f));
  EXPECT_TRUE(camera().sensor_writes().empty());
  EXPECT_TRUE(camera().fpga_writes().empty());
}

// ---------------------------------------------------------------------------
// Frame and line length

TEST_F(Ar1820hsTiming, FrameLengthFollowsTheRowWindowAndItsIncrement) {
  // The low six bits of the read mode are the row increment: 0x0041 gives 1 and 0x0043 gives 3.
  // The increment picks the blanking as well as the row count, so the frame lengths are 3684 + 61
  // = 3745 and 1842 + 49 = 1891.
  struct Case {
    uint16_t read_mode;  // 0x3040: bits 0-5 row increment
    uint16_t blanking;
    uint16_t frame_length;
  };
  // Rows 0..3683: 3684 rows, halved with an increment of 3.
  const Case cases[] = {{0x0041, 61, 3684 + 61}, {0x0043, 49, 3684 / 2 + 49}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_mode);
    camera().SetI2c(kSensor, 0x3040, c.read_mode);
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_CalculateAndSetSensorFrameLengthLines(ctx()));
    // The blanking is written between clearing and setting 0x301A bit 3.
    const SensorWrites expected = {{0x301A, kReset & ~0x8u},
                                   {0x114A, c.blanking},
                                   {0x301A, kReset | 0x8u},
                                   {0x0340, c.frame_length}};
    // Order is part of the check: 0x50 into 0x301A, the blanking, 0x58 into 0x301A, and the frame
    // length last.
    EXPECT_EQ(expected, camera().sensor_writes());
  }
}

// A refused blanking write ends the frame length step with its code and
// sets 0x301A bit 3 again; the retry writes the blanking and the length.
TEST_F(Ar1820hsTiming, ARefusedBlankingWriteSetsBit3Again) {
  camera().SetI2c(kSensor, 0x3040, 0x0041);
  camera().ClearLogs();
  // From here the simulated sensor refuses this one register, which stops the sequence while bit 3
  // of 0x301A is clear, the state the handler must not leave behind.
  camera().FailSensorWritesTo(0x114A, true);
  int32_t r = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(KV_DL_DETAIL,
                         [&] { r = SAL_AR1820HS_CalculateAndSetSensorFrameLengthLines(ctx()); });
  camera().FailSensorWritesTo(0x114A, false);
  EXPECT_NE(GC_ERR_SUCCESS, r);
  EXPECT_EQ(kReset | 0x8u, camera().I2c(kSensor, 0x301A));
  // The refused write does not appear in the log, and there is no write to 0x0340 either: the
  // frame length isn't set when its blanking could not be.
  EXPECT_EQ((SensorWrites{{0x301A, kReset & ~0x8u}, {0x301A, kReset | 0x8u}}),
            camera().sensor_writes());

  camera().ClearLogs();
  // The retry has to produce the full four-write sequence, which shows that the failed attempt
  // left nothing that shortens or changes the next one.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_CalculateAndSetSensorFrameLengthLines(ctx()));
  EXPECT_EQ((SensorWrites{{0x301A, kReset & ~0x8u},
                          {0x114A, 61},
                          {0x301A, kReset | 0x8u},
                          {0x0340, 3684 + 61}}),
            camera().sensor_writes());
}

// The line length is the pixel clock divided by lines per second, plus 1, and is then held between
// a lower and an upper bound. At 10 fps: 260000000 / (3745 * 10) = 6942, plus 1 is 6943. At 1000
// fps the same formula gives about 70, far below the lower bounds, so the largest of those
// decides.
TEST_F(Ar1820hsTiming, LineLengthForATargetFrameRate) {
  struct Case {
    const char* name;
    float fps;
    uint16_t clock_select;
    uint16_t last_column;  // 0x3008
    uint16_t width;        // 0x034C
    uint32_t line_length;
    const char* message;  // nullptr: neither line-length message
  };
  // The lower bounds in play are the column window plus 208 (4912 + 208 = 5120), the fixed floor
  // of 4632, the output width bound (6288 at the fast clock) and the data-rate bound (2554240 /
  // 405 = 6306, plus 1 is 6307). Each of the 1000 fps rows is built so that a different one wins.
  const Case cases[] = {
      // 260e6 / (3745 lines * 10 fps) + 1.
      {"reachable", 10.0f, kClockSelectSlow, 4911, 4912, 6943, nullptr},
      // The row window gives 4912 + 208 columns.
      {"too fast: window minimum", 1000.0f, kClockSelectSlow, 4911, 4912, 5120, kTooShort},
      // A narrow window and output give less than the floor.
      {"too fast: floor", 1000.0f, kClockSelectSlow, 999, 1000, 4632, kTooShort},
      // 0 fps wants an unbounded line.
      {"zero: largest line", 0.0f, kClockSelectSlow, 4911, 4912, kLmax, kTooLong},
      // At 520 MHz the output minimum (2620 * 2.4 = 6288) still passes
      // 405 MB/s with 4912 8-bit pixels a line: 4912 * 520e6 / 405e6 + 1.
      {"data-rate bound", 1000.0f, kClockSelectFast, 4911, 4912, 6307, kTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera().SetI2c(kSensor, 0x3064, c.clock_select);
    camera().SetI2c(kSensor, 0x3008, c.last_column);
    camera().SetI2c(kSensor, 0x034C, c.width);
    // The previous case left its own result in this register, so the power-up length is put back
    // before each calculation.
    camera().SetI2c(kSensor, 0x300C, static_cast<uint16_t>(kLineLength));
    camera().ClearLogs();
    // Starts as a value other than success, so the assertion below can't pass on the initial
    // value.
    int32_t result = 1;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { result = SAL_AR1820HS_CalculateAndSetSensorPLL(ctx(), c.fps); });
    ASSERT_EQ(GC_ERR_SUCCESS, result) << log;
    EXPECT_EQ(c.line_length, Sensor(0x300C));
    // For the reachable rate the search uses just the part both messages share, which rules out
    // either of them with one check.
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("line_lenght_pck"), std::string::npos) << log;
    }
    // The exposure is re-applied for the new line time: integration rows
    // = 1000 us * MHz / line length, written after the line length.
    const SensorWrites writes = camera().sensor_writes();
    size_t line_at = writes.size();
    size_t rows_at = writes.size();
    for (size_t i = 0; i < writes.size(); ++i) {
      // If a register is written more than once, the last position is kept, so the final line
      // length is compared with the final row count.
      if (writes[i].first == 0x300C) line_at = i;
      if (writes[i].first == 0x3012) rows_at = i;
    }
    // The rows are computed from the line length, so they have to follow it; written earlier they
    // would still describe the old line time and the exposure would change with the frame rate.
    ASSERT_LT(line_at, rows_at);
    const uint32_t mhz = c.clock_select == kClockSelectFast ? 520 : 260;
    // Integer division as in the handler: 260000 / 6943 = 37 rows for the 10 fps case, 520000 /
    // 6307 = 82 for the fast clock.
    EXPECT_EQ(1000 * mhz / c.line_length, writes[rows_at].second);
  }
}

// ---------------------------------------------------------------------------
// Frame rate and timing mode

TEST_F(Ar1820hsTiming, FrameRateSetsThePeriodInTicksOfTheCameraClock) {
  // In timing mode 2 the period is 104000000 / fps ticks, and rates below 0.1 fps are raised to
  // 0.1. The float 0.1f is slightly larger than 0.1, which is why that period is 1039999984 and
  // not 1040000000. In mode 0 the period is 0 and the requested rate is kept as it came, even
  // below 0.1.
  struct Case {
    uint32_t timing_mode;
    float fps;
    int32_t result;
    uint32_t period;  // register 61
    float stored;
  };
  const Case cases[] = {
      {2, 10.0f, GC_ERR_SUCCESS, 10400000, 10.0f},
      {2, 0.05f, GC_ERR_SUCCESS, 1039999984, 0.1f},
      {2, 0.0f, GC_ERR_SUCCESS, 1039999984, 0.1f},
      // Free run: 0, and the rate stored without the settable check.
      {0, 0.05f, GC_ERR_SUCCESS, 0, 0.05f},
      {0, 500.0f, GC_ERR_SUCCESS, 0, 500.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timing_mode << " " << c.fps);
    def().AcquisitionTimingMode.value = c.timing_mode;
    camera().ClearLogs();
    ASSERT_EQ(c.result, h().SetAcquisitionFrameRate(ctx(), c.fps));
    // Exactly one write per call, so the period takes effect in one step with no intermediate
    // value in the register.
    EXPECT_EQ(std::vector<uint32_t>{c.period}, camera().FpgaWritesTo(61));
    EXPECT_EQ(1u, camera().FpgaReads(61));
    // What is stored is the rate after limiting, so a request of 0 in mode 2 reads back as 0.1.
    EXPECT_EQ(c.stored, def().AcquisitionFrameRate.value);
  }
}

// 5000 fps lies above the maximum of 1000 that SetUp gives. The refusal has to come before the
// register is written, or the camera and the stored rate would disagree.
TEST_F(Ar1820hsTiming, FrameRateOutOfRangeIsRefusedInFrameRateMode) {
  def().AcquisitionTimingMode.value = 2;
  def().AcquisitionFrameRate.value = 5.0f;
  int32_t result = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = h().SetAcquisitionFrameRate(ctx(), 5000.0f); });
  EXPECT_NE(GC_ERR_SUCCESS, result);
  EXPECT_TRUE(camera().fpga_writes().empty());
  EXPECT_EQ(5.0f, def().AcquisitionFrameRate.value);
}

// A new rate outside the range the camera reports (0 .. 1000 here) is
// refused in either timing mode, before any register, and the rate in force
// stays; free run would otherwise keep and answer it.
TEST_F(Ar1820hsTiming, ANewRateOutsideTheReportedRangeIsRefusedInEitherTimingMode) {
  // One value above the range, one just below it, one hugely negative, and NaN. NaN compares false
  // with both bounds, so a check written as "below min or above max" would let it through; the
  // handler must refuse it explicitly or test for being inside the range.
  const float outside[] = {5000.0f, -0.9f, -1e30f, std::numeric_limits<float>::quiet_NaN()};
  for (const uint32_t mode : {0u, 2u}) {
    for (const float fps : outside) {
      SCOPED_TRACE(testing::Message() << mode << " " << fps);
      def().AcquisitionTimingMode.value = mode;
      // Set anew for each pair of mode and rate, so a value stored by mistake in one round can't
      // hide in the next.
      def().AcquisitionFrameRate.value = 20.0f;
      camera().ClearLogs();
      int32_t result = GC_ERR_SUCCESS;
      kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = h().SetAcquisitionFrameRate(ctx(), fps); });
      EXPECT_EQ(GC_ERR_INVALID_VALUE, result);
      EXPECT_TRUE(camera().fpga_writes().empty());
      EXPECT_EQ(20.0f, def().AcquisitionFrameRate.value);
    }
  }
}

// A mode whose rate the camera refuses is not put in force: the mode the
// camera ran stays (here the rate in force lies above a range that has
// narrowed since it was taken).
TEST_F(Ar1820hsTiming, ATimingModeWhoseRateIsRefusedKeepsTheModeInForce) {
  def().AcquisitionTimingMode.value = 0;
  // Written straight into the definition, since the setter would refuse a rate above the maximum
  // of 1000.
  def().AcquisitionFrameRate.value = 5000.0f;
  int32_t result = GC_ERR_SUCCESS;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = h().SetAcquisitionTimingMode(ctx(), 2); });
  EXPECT_NE(GC_ERR_SUCCESS, result);
  EXPECT_EQ(0u, def().AcquisitionTimingMode.value);
  // Register 61 must not be touched: a period written for the refused mode would run the camera in
  // a way the stored mode denies.
  EXPECT_TRUE(camera().FpgaWritesTo(61).empty());
  // The rate in force given again under free run is no new value: taken.
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetAcquisitionTimingMode(ctx(), 0));
  EXPECT_EQ(5000.0f, def().AcquisitionFrameRate.value);
}

// Changing the mode writes the period again from the stored rate: 104000000 / 20 = 5200000 ticks
// for mode 2, then 0 for mode 0.
TEST_F(Ar1820hsTiming, TimingModeStoresTheModeAndReappliesTheRate) {
  def().AcquisitionFrameRate.value = 20.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetAcquisitionTimingMode(ctx(), 2));
  EXPECT_EQ(2u, def().AcquisitionTimingMode.value);
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetAcquisitionTimingMode(ctx(), 0));
  EXPECT_EQ((std::vector<uint32_t>{5200000, 0}), camera().FpgaWritesTo(61));

  // Mode 1 lies between the two accepted values, so the handler has to check for the exact modes
  // and not for a range.
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(
      KV_DL_DETAIL, [&] { result = h().SetAcquisitionTimingMode(ctx(), 1); });
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, result);
  EXPECT_NE(log.find("SAL_AR1820HS_SetAcquisitionTimingMode ERROR: invalid timing mode\n"),
            std::string::npos);
  EXPECT_EQ(0u, def().AcquisitionTimingMode.value);
  // Still the two writes from the accepted modes: the invalid one was refused before the register.
  EXPECT_EQ(2u, camera().FpgaWritesTo(61).size());
}

// ---------------------------------------------------------------------------
// Exposure

TEST_F(Ar1820hsTiming, ExposureBecomesIntegrationRowsAndTheLongExposureBit) {
  // Rows are exposure * 260 / 5120 with the fraction dropped: 1000 us gives 50.78, so 50, and
  // 200000 us gives 10156. Bit 14 of 0x3180 is off at 5078 rows and on at 10156. Out-of-range
  // requests are limited first: 1 us becomes 19 us, which is 0.96 of a row and so 0, and 2000000
  // us becomes 1290535 us, which is 65534 rows.
  struct Case {
    float exposure;
    uint32_t rows;       // t * 260 / 5120
    uint32_t long_bits;  // 0x3180
    float stored;
  };
  const Case cases[] = {
      {1000.0f, 50, kLongExposure, 1000.0f},
      {100000.0f, 5078, kLongExposure, 100000.0f},
      {200000.0f, 10156, kLongExposure | 0x4000u, 200000.0f},
      // Below the shortest (19 us) and above the longest exposure.
      {1.0f, 0, kLongExposure, 19.0f},
      {2000000.0f, 65534, kLongExposure | 0x4000u, 1290535.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure);
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, h().SetExposureTime(ctx(), c.exposure));
    EXPECT_EQ(c.rows, Sensor(0x3012));
    EXPECT_EQ(c.long_bits, Sensor(0x3180));
    // The limited exposure is stored, not the requested one, so a later read reports what the
    // camera really uses.
    EXPECT_EQ(c.stored, def().ExposureTime.value);
    // Not triggered: the camera logic's fixed timing words.
    const FpgaWrites words = {{67, 1000}, {68, 10}, {69, 10}};
    EXPECT_EQ(words, camera().fpga_writes());
  }
}

TEST_F(Ar1820hsTiming, ALineLengthOfZeroGivesNoRowsInsteadOfADivisionByZero) {
  camera().PinI2c(kSensor, 0x300C, 0);
  // Both trigger modes are tried because the triggered path uses the line length in its own timing
  // words as well as in the rows.
  for (uint32_t trigger_mode : {0u, 1u}) {
    SCOPED_TRACE(trigger_mode);
    def().TriggerMode.value = trigger_mode;
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, h().SetExposureTime(ctx(), 1000.0f));
    // Looks at the write log and not at the register: a register that happened to hold 0 would
    // pass, whereas a handler that skipped the write gives 0xFFFFFFFF here.
    EXPECT_EQ(0u, LastSensorWrite(0x3012));
  }
}

TEST_F(Ar1820hsTiming, WithSensorInitDisabledTriggeredExposureDividesByNoZeroClock) {
  DisableSensorInit();
  // The range as the model definition gives it; the clocks leave it alone.
  def().ExposureTime.min = 10.0f;
  def().ExposureTime.max = 1000000.0f;
  // The two shutters compute different FPGA words from the clock, register 70 for the rolling
  // shutter and register 69 for the global reset release, so both calculations have to cope with a
  // clock that was not computed.
  for (uint32_t shutter : {1u, 2u}) {
    SCOPED_TRACE(shutter);
    def().TriggerMode.value = 1;
    def().SensorShutterMode.value = shutter;
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, h().SetExposureTime(ctx(), 1000.0f));
    EXPECT_EQ(1000.0f, def().ExposureTime.value);
    EXPECT_TRUE(camera().sensor_writes().empty());
    // The timing words are written all the same.
    EXPECT_FALSE(camera().FpgaWritesTo(shutter == 1 ? 70 : 69).empty());
  }
}

// ---------------------------------------------------------------------------
// Trigger set-ups

TEST_F(Ar1820hsTiming, EachTriggerSetUpWritesItsColumnThenTheExposure) {
  // One row is one complete set-up. The sensor list covers just the start of the log, because the
  // exposure step adds its own sensor writes afterwards; the FPGA list has to match from first to
  // last.
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t shutter;   // before
    uint32_t selector;  // TriggerSelector.value
    SensorWrites sensor;  // the set-up's own sensor writes, in order
    FpgaWrites fpga;      // all FPGA writes, the exposure's included
    uint32_t shutter_after;
  };
  // With a clock factor of 104 this is 0x68000000. It appears in each expected write to register
  // 66, which shows that the set-ups change the low bits and keep the top byte.
  constexpr uint32_t k = kK << 24;  // register 66's top byte as read
  // Register 66 is changed in small steps, not in one write: the rolling set-up goes 0x10000,
  // 0x10002, 0x10012, 0x1001A, 0x9001A, adding one bit each time. In the global reset release,
  // word 68 is worked out in integers: 7 * 512 / 260 = 13, then (1000 + 13) * 104 - 1000 = 104352.
  const Case cases[] = {
      {"free run", 0, 2, 0,
       {{0x3158, 0}, {0x301A, kReset}, {0x3026, 0x0380}, {0x3026, 0xE380}},
       {{66, k | 0x10000},
        {66, k | 0x10008},
        {66, k | 0x10028},
        {70, 0},
        {30, 0},
        {67, 1000},
        {68, 10},
        {69, 10}},
       1},
      {"triggered rolling", 1, 1, 0,
       {{0x3158, 0},
        {0x301A, kReset | 0x100},
        {0x3026, 0x0100},
        {0x3026, 0x0380},
        {0x3026, 0xE380},
        {0x301A, kReset | 0x100},
        {0x301A, kReset | 0x900},
        {0x3026, 0x4380},
        {0x315E, 0x0800},
        {0x3176, 0x9000},
        {0x3160, 236},
        {0x3162, 791},
        {0x3166, 807}},
       // 67 = K rows L / M + 34 L K / M = 102400 + 69632 (rows 50);
       // 70 = L K 41.2 / M + 10 K = 84377 + 1040, beside mode 2.
       {{66, k | 0x10000},
        {66, k | 0x10002},
        {66, k | 0x10012},
        {66, k | 0x1001A},
        {66, k | 0x9001A},
        {68, 10},
        {69, 10},
        {70, 0x20000000},
        {30, 0x80},
        {67, 172032},
        {70, 0x20000000 | 85417}},
       1},
      {"triggered global reset release (selector 1)", 1, 1, 1,
       {{0x3158, 0},
        {0x301A, kReset | 0x100},
        {0x3026, 0x0100},
        {0x3026, 0x0380},
        {0x3026, 0xE380},
        {0x3158, 0x8000},
        {0x3158, 0x9000},
        {0x315E, 0x6C00},
        {0x3176, 0x9000},
        {0x3160, 9},
        {0x3162, 10},
        {0x3166, 12},
        {0x3026, 0xE100}},
       // 68 = (1000 + (9 + 10 - 12) * 512 / 260) * K - 1000; 69 = L * 27 / 20.
       {{66, k},
        {66, k | 0x1},
        {66, k | 0x3},
        {66, k | 0x7},
        {66, k | 0xF},
        {66, k | 0x8000F},
        {66, k | 0x8001F},
        {69, 8192},
        {70, 0},
        {30, 0x80},
        {68, 104352},
        {67, 1000},
        {69, 6912}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each set-up from the same camera state.
    camera().SetI2c(kSensor, 0x301A, kReset);
    camera().SetI2c(kSensor, 0x3026, 0);
    camera().SetI2c(kSensor, 0x3158, 0);
    camera().SetFpga(66, k);
    camera().SetFpga(70, 0);
    camera().SetFpga(30, 0);
    camera().ClearLogs();
    // Restored for each case, as the rows and the timing words below are worked out for 1000 us.
    def().ExposureTime.value = 1000.0f;
    def().SensorShutterMode.value = c.shutter;
    // Put directly into the definition, because SetTriggerSelector refuses the value 1 used by the
    // last case.
    def().TriggerSelector.value = c.selector;
    ASSERT_EQ(GC_ERR_SUCCESS, h().SetTriggerMode(ctx(), c.mode));
    // Just as many entries as the set-up should write are compared; the exposure's sensor writes
    // come after them.
    EXPECT_EQ(c.sensor, Head(camera().sensor_writes(), c.sensor.size()));
    EXPECT_EQ(c.fpga, camera().fpga_writes());
    EXPECT_EQ(c.mode, def().TriggerMode.value);
    // The set-up may change the shutter by itself: free run turns 2 back into 1, and selector 1
    // turns the rolling shutter 1 into 2.
    EXPECT_EQ(c.shutter_after, def().SensorShutterMode.value);
    EXPECT_EQ(1000.0f, def().ExposureTime.value);
    // The global reset release integrates over the output height.
    EXPECT_EQ(c.shutter_after == 2 ? kOutputHeight + 34 : 50u, Sensor(0x3012));
  }
}

TEST_F(Ar1820hsTiming, TriggerModeOtherThanZeroOrOneIsRefusedAfterClearingTheGlobalControl) {
  // A non-zero start value makes the clearing visible. The control goes to 0 before the mode is
  // checked, so even a refused mode has this one effect on the sensor, while the FPGA stays
  // untouched.
  camera().SetI2c(kSensor, 0x3158, 0x9000);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, h().SetTriggerMode(ctx(), 2));
  EXPECT_EQ((SensorWrites{{0x3158, 0}}), camera().sensor_writes());
  EXPECT_TRUE(camera().fpga_writes().empty());
}

TEST_F(Ar1820hsTiming, ATriggerModeWhoseExposureTimingFailsGoesBackToTheModeTheCameraRan) {
  // Free run, rolling shutter; the integration rows (0x3012) that follow the
  // new mode's exposure timing are refused.
  camera().SetI2c(kSensor, 0x301A, kReset);
  camera().SetFpga(66, kK << 24);
  camera().SetFpga(30, 0);
  def().TriggerMode.value = 0;
  def().SensorShutterMode.value = 1;
  def().ExposureTime.value = 1000.0f;
  // The rows are written near the end of the mode change, when the trigger bit and the FPGA words
  // of the new mode are already in place, so the handler has to undo real changes here.
  camera().FailSensorWritesTo(0x3012, true);
  EXPECT_NE(GC_ERR_SUCCESS, h().SetTriggerMode(ctx(), 1));
  // The trigger bit the getters read is the free run's again, so the same
  // mode again is not taken for done.
  EXPECT_EQ(0u, camera().Fpga(30) >> 7 & 1);
  EXPECT_EQ(0u, def().TriggerMode.value);
  // A value no trigger mode uses, so the check below can pass only if the getter really fills it
  // in.
  uint32_t mode = 9;
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerMode(ctx(), &mode));
  EXPECT_EQ(0u, mode);
  // The retry, with the camera answering again, takes the mode whole.
  camera().FailSensorWritesTo(0x3012, false);
  // Trigger bit and stored mode have to end up at 1 together, the same pair that went back to 0
  // above.
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetTriggerMode(ctx(), 1));
  EXPECT_EQ(1u, camera().Fpga(30) >> 7 & 1);
  EXPECT_EQ(1u, def().TriggerMode.value);
}

TEST_F(Ar1820hsTiming, AShutterModeWhoseTriggerSetUpFailsKeepsTheModeItRan) {
  def().TriggerMode.value = 1;
  def().SensorShutterMode.value = 1;
  camera().SetFpga(66, kK << 24);
  // This is the first sensor register a set-up writes, so the change fails before anything else of
  // the new shutter reaches the sensor.
  camera().FailSensorWritesTo(0x3158, true);  // the global control
  EXPECT_NE(GC_ERR_SUCCESS, h().SetSensorShutterMode(ctx(), 2));
  EXPECT_EQ(1u, def().SensorShutterMode.value);
}

// Without a trigger only the rolling shutter 1 can be set. The global reset release, 2, needs
// trigger mode 1, and 3 is refused even there.
TEST_F(Ar1820hsTiming, ShutterModeIsSettableByTriggerMode) {
  struct Case {
    uint32_t trigger_mode;
    uint32_t shutter;
    int32_t result;
  };
  const Case cases[] = {
      {0, 1, GC_ERR_SUCCESS},
      {0, 2, KVGC_ERR_PARAM_NOT_SETTABLE},
      {1, 2, GC_ERR_SUCCESS},
      {1, 3, KVGC_ERR_PARAM_NOT_SETTABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.trigger_mode << " " << c.shutter);
    def().TriggerMode.value = c.trigger_mode;
    // Reset before each case, since an accepted case stores its own shutter and the refused ones
    // are checked against 1.
    def().SensorShutterMode.value = 1;
    camera().ClearLogs();
    ASSERT_EQ(c.result, h().SetSensorShutterMode(ctx(), c.shutter));
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_EQ(1u, def().SensorShutterMode.value);
      EXPECT_TRUE(camera().sensor_writes().empty());
    } else {
      // The trigger set-up ran again for the new shutter.
      EXPECT_EQ(c.shutter, def().SensorShutterMode.value);
      // The global control tells which set-up ran: the global reset release leaves 0x9000 in it,
      // the rolling one clears it to 0.
      EXPECT_EQ(c.shutter == 2 ? 0x9000u : 0u, Sensor(0x3158));
    }
  }
}

// The setter refuses a change and the stored mode stays 1. The getter still works, and the
// capability query answers 0.
TEST_F(Ar1820hsTiming, ExposureModeIsFixed) {
  def().ExposureMode.value = 1;
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, h().SetExposureMode(ctx(), 2));
  uint32_t value = 9;
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetExposureMode(ctx(), &value));
  EXPECT_EQ(1u, value);
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetExposureMode_Capab(ctx(), &value));
  EXPECT_EQ(0u, value);
}

// ---------------------------------------------------------------------------
// Trigger selector, source, activation, overlap, software trigger

TEST_F(Ar1820hsTiming, TriggerSelectorWritesItsCode) {
  // The register holds a code and not the selector itself: selector 0 becomes 0x10, selector 2
  // becomes 0x20 and selector 4 becomes 0. The ones in 0xF00F belong to other fields and have to
  // survive each write.
  struct Case {
    uint32_t selector;
    int32_t result;
    uint32_t register26;
  };
  camera().SetFpga(26, 0xF00F);
  // Register 26 is set once, ahead of the loop, so the order of the rows counts: the refused
  // selectors 1 and 3 expect the 0xF00F that selector 4 left behind.
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, 0xF01F},
      {2, GC_ERR_SUCCESS, 0xF02F},
      {4, GC_ERR_SUCCESS, 0xF00F},
      {1, GC_ERR_INVALID_PARAMETER, 0xF00F},
      {3, GC_ERR_INVALID_PARAMETER, 0xF00F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // A marker no case uses, which shows whether the handler stored a selector or left the old
    // one.
    def().TriggerSelector.value = 99;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { result = h().SetTriggerSelector(ctx(), c.selector); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.register26, camera().Fpga(26));
    if (c.result == GC_ERR_SUCCESS) {
      EXPECT_EQ(c.selector, def().TriggerSelector.value);
    } else {
      EXPECT_EQ(99u, def().TriggerSelector.value);
      EXPECT_NE(log.find("SAL_AR1820HS_SetTriggerSelector Error: Invalid trigger selector\n"),
                std::string::npos);
    }
  }
}

TEST_F(Ar1820hsTiming, TriggerSourceSwitchesWithTheActivationSetAside) {
  // The source sits in the low bits, the activation from bit 4, the mode in bit 7 and the overlap
  // from bit 8. Shifts bind tighter than the or, so this is 0x380 | 0x20 | 1 = 0x3A1.
  camera().SetFpga(30, 0x380 | 2 << 4 | 1);  // overlap 3, mode bit, activation 2, source 1
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetTriggerSource(ctx(), 3));
  // Three writes in a fixed order: activation 5 is put in place first, the source changes while it
  // is active, then the old activation 2 returns: 0x3D1, 0x3D3, 0x3A3.
  const std::vector<uint32_t> expected = {0x380 | 5 << 4 | 1, 0x380 | 5 << 4 | 3,
                                          0x380 | 2 << 4 | 3};
  EXPECT_EQ(expected, camera().FpgaWritesTo(30));
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerSource(ctx(), &value));
  EXPECT_EQ(3u, value);
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerActivation(ctx(), &value));
  EXPECT_EQ(2u, value);
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerOverlap(ctx(), &value));
  // Overlap and mode share the register with the source, so they are read back to show that the
  // switch left them alone.
  EXPECT_EQ(3u, value);
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerMode(ctx(), &value));
  EXPECT_EQ(1u, value);
}

// A source write the camera refuses ends the switch with its code and
// gives the activation back; the retry switches the source.
TEST_F(Ar1820hsTiming, ARefusedSourceWriteGivesTheActivationBack) {
  camera().SetFpga(30, 0x380 | 2 << 4 | 1);  // overlap 3, mode bit, activation 2, source 1
  camera().FailFpgaWrite(30, 1);               // the activation 5 passes, the source fails
  int32_t r = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = h().SetTriggerSource(ctx(), 3); });
  EXPECT_NE(GC_ERR_SUCCESS, r);
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerActivation(ctx(), &value));
  // Without the step back the trigger would keep the temporary activation 5, which the user never
  // chose.
  EXPECT_EQ(2u, value);
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerSource(ctx(), &value));
  EXPECT_EQ(1u, value);

  // Runs without lifting the refusal first, so only the single write chosen above was refused; the
  // write that gave the activation back had already gone through.
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetTriggerSource(ctx(), 3));
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerSource(ctx(), &value));
  EXPECT_EQ(3u, value);
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerActivation(ctx(), &value));
  EXPECT_EQ(2u, value);
}

TEST_F(Ar1820hsTiming, TriggerFieldsRefuseValuesOutsideTheirRange) {
  // The pointer to a handler slot lets one table drive three different setters. Each row uses the
  // first value past its range: source 4, activation 6, overlap 4.
  struct Case {
    SAL_SetU32Fn SAL_Handlers::*slot;
    uint32_t value;
    const char* message;
  };
  const Case cases[] = {
      {&SAL_Handlers::SetTriggerSource, 4,
       "SAL_Common_SetTriggerSource Error: Invalid trigger source\n"},
      {&SAL_Handlers::SetTriggerActivation, 6,
       "SAL_Common_SetTriggerActivation Error: Invalid trigger activation\n"},
      {&SAL_Handlers::SetTriggerOverlap, 4,
       "SAL_Common_SetTriggerOverlap Error: Invalid trigger overlap\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = (h().*c.slot)(ctx(), c.value); });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, result);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // The range is checked before the register is touched; a value one bit too wide would
    // otherwise spill into the neighbouring field of register 30.
    EXPECT_TRUE(camera().fpga_writes().empty());
  }
  // The largest values are taken, each into its own field.
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetTriggerActivation(ctx(), 5));
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetTriggerOverlap(ctx(), 3));
  // Activation 5 gives 0x50 and overlap 3 gives 0x300, so the register reads 0x350: the second
  // setter kept the field of the first.
  EXPECT_EQ(5u << 4 | 3u << 8, camera().Fpga(30));
}

// A software trigger sets bit 10 of register 30 in a single write. With ExposureMode 2 the length
// of the trigger decides the exposure, so the call is refused before it reaches the register.
TEST_F(Ar1820hsTiming, SoftwareTriggerPulsesUnlessTheExposureFollowsTheTriggerWidth) {
  def().ExposureMode.value = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, h().TriggerSoftware(ctx()));
  EXPECT_EQ(std::vector<uint32_t>{1u << 10}, camera().FpgaWritesTo(30));
  def().ExposureMode.value = 2;
  camera().ClearLogs();
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = h().TriggerSoftware(ctx()); });
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, result);
  EXPECT_NE(log.find("not implemented for ExposureMode==TriggerWidth"), std::string::npos);
  EXPECT_TRUE(camera().fpga_writes().empty());
}

// ---------------------------------------------------------------------------
// Trigger delay

TEST_F(Ar1820hsTiming, TriggerDelayInTicksOfTheCameraClock) {
  // Bit 31 switches the delay on and the low bits hold its ticks less 7. For 10 us: 1040 - 7 =
  // 1033 = 0x409. The shortest delay, 0.08 us, is 8 ticks, stored as 1. Non-zero requests below
  // that, negative ones included, are limited to it with a warning; 0 clears bit 31 and keeps the
  // count.
  struct Case {
    float delay;
    uint32_t old_word;
    uint32_t word;
    float read_back;
    bool warns;
  };
  const Case cases[] = {
      // Off: the tick count stays.
      {0.0f, 0x80000409, 0x00000409, 0.0f, false},
      {0.05f, 0x00000409, 0x80000001, 8.0f / 104.0f, true},
      {-1.0f, 0, 0x80000001, 8.0f / 104.0f, true},
      // 10 * 104 - 7 = 1033 ticks.
      {10.0f, 0, 0x80000409, 10.0f, false},
      {0.08f, 0, 0x80000001, 8.0f / 104.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    camera().SetFpga(62, c.old_word);
    int32_t result = 1;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { result = h().SetTriggerDelay(ctx(), c.delay); });
    ASSERT_EQ(GC_ERR_SUCCESS, result);
    EXPECT_EQ(c.word, camera().Fpga(62));
    EXPECT_EQ(c.warns, log.find("was limited by min: 0.080000") != std::string::npos) << log;
    // Starts at a value no case expects, so a getter that leaves it alone is noticed.
    float read_back = -1.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, h().GetTriggerDelay(ctx(), &read_back));
    // The getter adds the 7 ticks again: (1 + 7) / 104 is about 0.0769 us, a little less than the
    // 0.08 requested. Such a fraction is not exact in a float, hence the tolerant comparison.
    EXPECT_FLOAT_EQ(c.read_back, read_back);
  }
}

TEST_F(Ar1820hsTiming, TriggerDelayIsRefusedWhileAcquiring) {
  // The flag alone decides, so no real start is needed. The delay given is valid, which leaves the
  // running acquisition as the only reason for the refusal.
  ctx()->acquisition_running = 1;
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = h().SetTriggerDelay(ctx(), 10.0f); });
  EXPECT_EQ(GC_ERR_ACCESS_DENIED, result);
  EXPECT_NE(log.find("SAL_Common_SetTriggerDelay ERROR: acquisition is running\n"),
            std::string::npos);
  EXPECT_TRUE(camera().fpga_writes().empty());
}

TEST_F(Ar1820hsTiming, InitializeTriggerPutsOneSelectorToItsDefaults) {
  // 0x07DF has each field at a value other than its default: source bits 0xF, activation 5, mode
  // on, overlap 3, and the software trigger bit 10 set. What remains afterwards therefore shows
  // what was reset.
  camera().SetFpga(30, 0x07DF);  // activation 5
  camera().SetFpga(62, 0x80000409);
  def().TriggerMode.value = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_InitializeTrigger(ctx(), 2));
  EXPECT_EQ(2u, def().TriggerSelector.value);
  EXPECT_EQ(0x20u, camera().Fpga(26));
  EXPECT_EQ(0u, def().TriggerMode.value);
  // Mode off, source 0, activation 0, overlap 2 (the software trigger bit as
  // it was), delay off.
  EXPECT_EQ(1u << 10 | 2u << 8, camera().Fpga(30));
  // Only the enable bit goes; the tick count 0x409 stays, as it does when the delay is set to 0.
  EXPECT_EQ(0x409u, camera().Fpga(62));
}

// ---------------------------------------------------------------------------
// Acquisition

TEST_F(Ar1820hsTiming, StartSetsTheGatesAndTheRunningFlag) {
  // Bit 4 is on beforehand to show that the start adds bit 3 (0x10 becomes 0x18) without
  // disturbing the rest of the register.
  camera().SetFpga(2, 0x10);
  ASSERT_EQ(GC_ERR_SUCCESS, h().AcquisitionStart(ctx()));
  EXPECT_EQ(1, ctx()->acquisition_running);
  // FPGA and sensor writes are kept in separate logs, so the order is checked within each of them
  // but not between the two.
  EXPECT_EQ((FpgaWrites{{2, 0x18}, {23, 1}}), camera().fpga_writes());
  EXPECT_EQ((SensorWrites{{0x301A, kReset | 0x4}, {0x30B4, 0x10}}), camera().sensor_writes());
  // All the gates the kit's camera sends frames through are open.
  EXPECT_TRUE(camera().SensorStarted());
  uint32_t status = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h().GetAcquisitionStatus(ctx(), &status));
  EXPECT_EQ(1u, status);
}

// A start that fails half way closes the gates it opened: the camera does
// not stream for an acquisition that never started, and the retry starts.
TEST_F(Ar1820hsTiming, AStartThatFailsHalfWayClosesTheGatesItOpened) {
  camera().SetFpga(2, 0x10);
  // In the start sequence 0x30B4 comes after the stream bit of 0x301A, so by the time it is
  // refused the sensor is already streaming and has to be stopped again.
  camera().FailSensorWritesTo(0x30B4, true);
  int32_t result = GC_ERR_SUCCESS;
  kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = h().AcquisitionStart(ctx()); });
  EXPECT_NE(GC_ERR_SUCCESS, result);
  EXPECT_EQ(0, ctx()->acquisition_running);
  EXPECT_EQ(0u, camera().Fpga(2) & 0x8u) << "the FPGA's stream enable stayed set";
  EXPECT_EQ(0u, camera().Fpga(23) & 1u);
  EXPECT_EQ(0u, camera().I2c(Ar1820hsPersonality::kSensor, 0x301A) & 0x4u) << "the sensor stayed streaming";
  EXPECT_FALSE(camera().SensorStarted());
  camera().FailSensorWritesTo(0x30B4, false);
  camera().ClearLogs();
  // The retry begins from closed gates and has to reach the same end state as a first start: 0x18
  // in register 2 and the running flag set.
  ASSERT_EQ(GC_ERR_SUCCESS, h().AcquisitionStart(ctx()));
  EXPECT_EQ(1, ctx()->acquisition_running);
  EXPECT_EQ(0x18u, camera().Fpga(2));
  EXPECT_EQ(0x10u, camera().I2c(Ar1820hsPersonality::kSensor, 0x30B4) & 0x10u);
}

TEST_F(Ar1820hsTiming, StopWaitsForPackerAndStreamerButOnlyLogsWhenTheyStayBusy) {
  // Each status read costs 1 ms of virtual time, so the elapsed time is the sum of both read
  // counts: 5 + 1 = 6 ms for the draining packer. Each wait gives up after 101 reads, so two that
  // stay busy take 202 ms. The streamer is polled even after the packer's wait ran out.
  struct Case {
    const char* name;
    uint32_t packer_ms;
    uint32_t streamer_ms;
    uint32_t elapsed_ms;  // virtual
    size_t packer_reads;
    size_t streamer_reads;
    bool packer_message;
    bool streamer_message;
  };
  constexpr uint32_t kNever = Ar1820hsPersonality::kNever;
  const Case cases[] = {
      {"idle", 0, 0, 2, 1, 1, false, false},
      {"packer drains in 5 ms", 5, 0, 6, 5, 1, false, false},
      {"packer never idle", kNever, 0, 102, 101, 1, true, false},
      {"both never idle", kNever, kNever, 202, 101, 101, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera().SetFpga(2, 0x18);
    ASSERT_EQ(GC_ERR_SUCCESS, h().AcquisitionStart(ctx()));
    camera().SetPackerBusyMs(c.packer_ms);
    camera().SetStreamerBusyMs(c.streamer_ms);
    // Cleared after the start, so the read counts and sensor writes below belong to the stop
    // alone.
    camera().ClearLogs();
    const uint32_t before = clock_.Now();
    int32_t result = 1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = h().AcquisitionStop(ctx()); });
    ASSERT_EQ(GC_ERR_SUCCESS, result);
    // The difference is taken on the virtual clock, which makes the waiting time exact and
    // independent of how fast the test machine is.
    EXPECT_EQ(c.elapsed_ms, clock_.Now() - before);
    EXPECT_EQ(c.packer_reads, camera().FpgaReads(113));
    EXPECT_EQ(c.streamer_reads, camera().FpgaReads(7));
    EXPECT_EQ(c.packer_message,
              log.find("SAL_AR1820HS_AcquisitionStop: AR1820HS_FPGA_GATE_PACK_STATUS\n") !=
                  std::string::npos)
        << log;
    EXPECT_EQ(c.streamer_message,
              log.find("SAL_AR1820HS_AcquisitionStop: AR1820HS_FPGA_GATE_STREAMER_STATUS\n") !=
                  std::string::npos)
        << log;
    // The stop completes either way.
    EXPECT_EQ(0, ctx()->acquisition_running);
    EXPECT_FALSE(camera().SensorStarted());
    EXPECT_EQ(0x10u, camera().Fpga(2));
    EXPECT_EQ(0u, camera().Fpga(23) & 1u);
    // The reverse of the start: 0x30B4 goes off before the stream bit of 0x301A.
    EXPECT_EQ((SensorWrites{{0x30B4, 0}, {0x301A, kReset}}), camera().sensor_writes());
    EXPECT_NE(0u, camera().Fpga(66) & 1u << 13);
    camera().SetPackerBusyMs(0);
    camera().SetStreamerBusyMs(0);
  }
}

TEST_F(Ar1820hsTiming, AbortClearsTheStreamBitsInTwoWrites) {
  // 0x1A has bits 1, 3 and 4 set. The abort first writes 0x10, with bits 1 and 3 cleared, and then
  // 0x12, which brings bit 1 back. So bit 1 drops for one write while the stream bit 3 stays off.
  camera().SetFpga(2, 0x1A);
  ctx()->acquisition_running = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, h().AcquisitionAbort(ctx()));
  EXPECT_EQ(0, ctx()->acquisition_running);
  EXPECT_EQ((FpgaWrites{{23, 0}, {2, 0x10}, {2, 0x12}}), camera().fpga_writes());
  EXPECT_EQ((SensorWrites{{0x30B4, 0}, {0x301A, kReset}}), camera().sensor_writes());
}

// A refused gate write does not end the stop or the abort there: the
// stream and sensor bits still go off and the first failure is answered.
TEST_F(Ar1820hsTiming, AFailedStepOfStopOrAbortDoesNotKeepTheCameraStreaming) {
  // Stop and abort run through the same check because both have to carry on after a failed step;
  // each round starts the acquisition anew.
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "stop");
    camera().SetFpga(2, 0x1A);
    ASSERT_EQ(GC_ERR_SUCCESS, h().AcquisitionStart(ctx()));
    camera().ClearLogs();
    camera().FailFpgaWrite(SAL_AR1820HS_REG_ACQUISITION_GATE);
    int32_t result = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      result = abort ? h().AcquisitionAbort(ctx()) : h().AcquisitionStop(ctx());
    });
    EXPECT_NE(GC_ERR_SUCCESS, result);
    // The flag goes down even though the call reports a failure, so a caller must not read an
    // error here as "still running".
    EXPECT_EQ(0, ctx()->acquisition_running);
    EXPECT_EQ(0u, camera().Fpga(2) & 0x8u);
    EXPECT_EQ((SensorWrites{{0x30B4, 0}, {0x301A, kReset}}), camera().sensor_writes());
  }
}

TEST_F(Ar1820hsTiming, FrameCountsAndModesAcceptOnlyTheirValues) {
  // Lambdas without captures convert to plain function pointers, so the table can hold calls to
  // different handlers; the context is passed in because they can't capture the fixture.
  struct Case {
    const char* name;
    int32_t (*call)(SAL_Context*);
    int32_t result;
    const char* message;
  };
  // The refused calls come after the accepted ones for the same feature, so the final checks also
  // show that burst 0 and mode 1 did not replace the 3 and the 2 already in force.
  const Case cases[] = {
      {"frame count 7", [](SAL_Context* c) { return c->handlers.SetAcquisitionFrameCount(c, 7); },
       GC_ERR_SUCCESS, nullptr},
      {"burst 3", [](SAL_Context* c) { return c->handlers.SetAcquisitionBurstFrameCount(c, 3); },
       GC_ERR_SUCCESS, nullptr},
      {"burst 0", [](SAL_Context* c) { return c->handlers.SetAcquisitionBurstFrameCount(c, 0); },
       GC_ERR_INVALID_PARAMETER,
       "SAL_AR1820HS_SetAcquisitionBurstFrameCount ERROR: burst count can't be zero\n"},
      {"mode 2", [](SAL_Context* c) { return c->handlers.SetAcquisitionMode(c, 2); },
       GC_ERR_SUCCESS, nullptr},
      {"mode 1", [](SAL_Context* c) { return c->handlers.SetAcquisitionMode(c, 1); },
       GC_ERR_INVALID_PARAMETER, "SAL_AR1820HS_SetAcquisitionMode ERROR: mode not implemented\n"},
      {"status selector 1",
       [](SAL_Context* c) { return c->handlers.SetAcquisitionStatusSelector(c, 1); },
       GC_ERR_INVALID_PARAMETER,
       "SAL_AR1820HS_SetAcquisitionStatusSelector Error: Invalid range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t result = 1;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = c.call(ctx()); });
    EXPECT_EQ(c.result, result);
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
  }
  EXPECT_EQ(7u, camera().Fpga(24));
  EXPECT_EQ(7u, def().AcquisitionFrameCount.value);
  // One write only: the burst count of 0 never reached the register.
  EXPECT_EQ((std::vector<uint32_t>{3}), camera().FpgaWritesTo(25));
  EXPECT_EQ(3u, def().AcquisitionBurstFrameCount.value);
  EXPECT_EQ(2u, def().AcquisitionMode.value);
}

// A burst count outside the range the camera reports is refused with the
// out-of-range code before the register, and the count in force stays.
TEST_F(Ar1820hsTiming, ABurstCountOutsideTheReportedRangeIsRefused) {
  // A reference into the definition, so the checks on burst.value below see what the handler
  // stores.
  SAL_FeatureRangeU32& burst = def().AcquisitionBurstFrameCount;
  burst.available = 1;
  burst.min = 1;
  burst.max = 10000;
  burst.value = 3;
  // The first count past the maximum, then the largest signed and the largest unsigned 32-bit
  // values. They answer with GC_ERR_INVALID_VALUE, unlike a count of 0 in the test above, which
  // answers GC_ERR_INVALID_PARAMETER.
  for (const uint32_t count : {10001u, 2147483647u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    int32_t result = GC_ERR_SUCCESS;
    kvtest::LoggedAt(KV_DL_DISABLED,
                     [&] { result = h().SetAcquisitionBurstFrameCount(ctx(), count); });
    EXPECT_EQ(GC_ERR_INVALID_VALUE, result);
  }
  EXPECT_TRUE(camera().FpgaWritesTo(25).empty());
  EXPECT_EQ(3u, burst.value);
  // The upper bound itself is part of the range.
  ASSERT_EQ(GC_ERR_SUCCESS, h().SetAcquisitionBurstFrameCount(ctx(), 10000));
  EXPECT_EQ((std::vector<uint32_t>{10000}), camera().FpgaWritesTo(25));
  EXPECT_EQ(10000u, burst.value);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(Ar1820hsTiming, AFailingAccessEndsTheHandlerAndKeepsTheContextValue) {
  def().AcquisitionTimingMode.value = 2;
  def().AcquisitionFrameRate.value = 5.0f;
  def().ExposureTime.value = 1000.0f;
  // The FPGA stops answering while the context still holds good values. A handler may store its
  // new value only after the hardware took it, or the definition would report a setting the camera
  // doesn't have.
  camera().SetFpgaAnswers(false);
  int32_t result = 0;
  std::string log = kvtest::LoggedAt(
      KV_DL_DETAIL, [&] { result = h().SetAcquisitionFrameRate(ctx(), 10.0f); });
  EXPECT_NE(GC_ERR_SUCCESS, result);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS"), std::string::npos);
  EXPECT_NE(log.find("SAL_AR1820HS_SetAcquisitionFrameRate"), std::string::npos);
  EXPECT_EQ(5.0f, def().AcquisitionFrameRate.value);
  // The exposure takes the same route to failure, as its timing words go to the FPGA; the stored
  // 1000 us has to survive the request for 2000.
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = h().SetExposureTime(ctx(), 2000.0f); });
  EXPECT_NE(GC_ERR_SUCCESS, result);
  EXPECT_EQ(1000.0f, def().ExposureTime.value);
}

TEST_F(Ar1820hsTiming, WithoutRegisterAccessTheHandlersAnswerNotImplemented) {
  // Has to be a reference: clearing the slot in a copy would not reach the handlers under test.
  auto& slots = ctx()->DAL_context->handlers;
  const auto set_reg = slots.SetReg;
  slots.SetReg = nullptr;
  // Each entry point has to notice the empty slot before calling through it, and before any other
  // access, since both write logs are expected to be empty at the end.
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h().SetExposureTime(ctx(), 1000.0f));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h().SetTriggerMode(ctx(), 0));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h().AcquisitionStart(ctx()));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h().AcquisitionStop(ctx()));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h().AcquisitionAbort(ctx()));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_CalculateAndSetSensorPLL(ctx(), 10.0f));
  EXPECT_EQ(0, ctx()->acquisition_running);
  // Put back before the test ends, so the camera's teardown works with a complete set of handlers.
  slots.SetReg = set_reg;
  EXPECT_TRUE(camera().sensor_writes().empty());
  EXPECT_TRUE(camera().fpga_writes().empty());
}

// Calls the functions by name because the slots in h() are reached through the context, which is
// exactly what is absent here.
TEST_F(Ar1820hsTiming, NullContextIsRefused) {
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetExposureTime(nullptr, 1.0f));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetAcquisitionFrameRate(nullptr, 1.0f));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_CalculateAndSetSensorPLL(nullptr, 1.0f));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_AcquisitionStop(nullptr));
  });
}

}  // namespace

}  // namespace sal_ar1820hs_timing_test
