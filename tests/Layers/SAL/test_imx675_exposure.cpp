// The IMX675 sensor file's exposure and settings on a kit camera with the
// IMX675 chip behind the CX3 bridge: frame length, shutter line and the
// lines of an exposure, the frame-rate floor, the 20-bit cap and triggered
// operation; the register hold around frame, shutter and the output pin,
// which a failure inside still releases; gain counts and the dual-ADC ratio
// with its gain limit; the dual-ADC mode and the bit depth with their
// formats and registers; the pixel-format check, black level, test pattern,
// standby and acquisition; and the USB entry for known and unknown models.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "camera_models/SAL_IMX675_USB_Selects.h"
#include "tests/Layers/SAL/imx675_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"

namespace test_imx675_exposure_test {
namespace {

using imx675_test::Imx675Camera;
using Write = fakehw::MipiImxChip::Write;

// The worked figures in the cases rest on this period: 10000 us is 675 lines and 50000 us is 3375
// lines, both whole numbers, so rounding to lines leaves these exposures unchanged.
constexpr float kLinePeriod = 14.814815f;  // 1100 counts, the start-up period
constexpr uint32_t kMono10 = 0x8400000A;
constexpr uint32_t kMono12 = 0x8400000C;
constexpr uint32_t kMonoDual = 0x8461000C;
constexpr uint32_t kColour12 = 0x8400040C;
constexpr uint32_t kColourDual = 0x8461040C;

// A value of `bytes` registers from address on, low byte first.
int64_t RegisterValue(Imx675Camera& cam, uint16_t address, uint32_t bytes) {
  // Kept in 64 bits with a sign, so the -1 of a failed read stays distinct from every value three
  // registers can hold and from the unsigned numbers the tests compare it with.
  int64_t value = 0;
  for (uint32_t i = 0; i < bytes; ++i) {
    const int byte = cam.Register(static_cast<uint16_t>(address + i));
    // One unreadable byte fails the whole read; a partly assembled number could otherwise pass for
    // a real frame or shutter value.
    if (byte < 0) return -1;
    value |= static_cast<int64_t>(byte) << (8 * i);
  }
  return value;
}

// Keeps the order of the writes and any repeats, so a caller can search the result for an address.
std::vector<uint16_t> Addresses(const std::vector<Write>& writes) {
  std::vector<uint16_t> out;
  for (const Write& w : writes) out.push_back(w.reg);
  return out;
}

// The handlers on the kit camera with a line table and the timing state of
// the start-up: 10 bit, binning 1, full height, line period 1100 counts,
// free running, no frame-rate limit, dual ADC off.
class Imx675 : public ::testing::Test {
 protected:
  void SetUp() override {
    // This sets up the context's line table, which SetExposureTime needs even when no line uses a
    // source. As a fatal assertion in SetUp, a failure here also keeps the test body from running.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_InitializeSpecificContext(ctx()));
    SAL_CameraDefinition& d = def();
    d.SensorBitDepth.value = 10;
    d.BinningHorizontal.value = 1;
    d.BinningVertical.value = 1;
    d.Height.value = 1960;
    d.SensorLinePeriod.value = kLinePeriod;
    // One line period is the shortest exposure, so a shorter request is raised to exactly one
    // line.
    d.ExposureTime.min = kLinePeriod;
    d.ExposureTime.max = 10000000.0f;
    // Mode 0 leaves the frame rate out of the frame length, so the 30 fps below has no effect
    // until a test selects mode 2.
    d.AcquisitionTimingMode.value = 0;
    d.AcquisitionFrameRate.value = 30.0f;
    d.TriggerMode.value = 0;
    d.DualADCMode.value = 0;
    d.MetadataSamplingMode.value = 0;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  fakehw::MipiImxChip& chip() { return cam_.chip(); }
  // Reads back what the chip holds, not what the definition stores, so the tests can check the two
  // against each other.
  int64_t Frame() { return RegisterValue(cam_, 0x3028, 3); }
  int64_t Shutter() { return RegisterValue(cam_, 0x3050, 3); }
  // Line n's source in the line table.
  void SetLineSource(uint32_t line, uint8_t source) {
    // Edits the entry in the context's own table, so it has to run after SetUp has created that
    // table.
    SAL_IMX675_LineEntryAt(ctx(), line)->line_source = source;
  }

  Imx675Camera cam_;
};

// ---------------------------------------------------------------------------
// Exposure: lines, frame length and shutter line

struct ExposureCase {
  // Also becomes the suffix of the generated test name, so it must be unique and use just letters,
  // digits and underscores.
  const char* name;
  uint32_t depth;
  uint32_t binning;  // horizontal
  uint32_t height;
  uint32_t dual_adc_mode;
  uint32_t timing_mode;
  // Takes effect in timing mode 2, where it sets a lower bound on the frame length; the rows in
  // mode 0 pass 0.
  float fps;
  uint32_t trigger_mode;
  float exposure_us;
  // Expected:
  uint32_t frame;
  // The line at which a free-running exposure begins, counted from the frame start: frame minus
  // exposure lines. A longer exposure therefore gives a smaller number, as with 2250 - 675 = 1575.
  uint32_t shutter;
  // The frame in output lines: the programmed frame divided by the horizontal binning and halved
  // again in dual mode, for example 2052 / 2 = 1026 and 4400 / 2 = 2200.
  uint32_t lines_per_frame;
  // The exposure after rounding to whole lines. A request of 100 us is 6.75 lines, which becomes 7
  // lines or about 103.7 us.
  float exposure_stored;
};

// Each free-running row follows the same steps: exposure to lines, then the longest of the depth's
// minimum frame, the 940-line floor, the frame-rate floor and the exposure with its margin, then
// the 20-bit cut, and last the shutter line as frame minus lines.
const ExposureCase kExposureCases[] = {
    // 675 lines in the 10-bit frame minimum of Height + 290 lines.
    {"frame_minimum_10_bit", 10, 1, 1960, 0, 0, 0.0f, 0, 10000.0f, 2250, 1575, 2250, 10000.0f},
    // Timing mode 2 at 20 fps: a frame of 1e6 / (lp x 20) lines, not made even.
    {"frame_rate_floor", 10, 1, 1960, 0, 2, 20.0f, 0, 10000.0f, 3375, 2700, 3375, 10000.0f},
    // 3375 lines + 4 of margin, made even.
    {"long_exposure_extends_frame", 10, 1, 1960, 0, 0, 0.0f, 0, 50000.0f, 3380, 5, 3380,
     50000.0f},
    // 100 + 290 lines is below the shortest frame of 940 lines.
    {"frame_at_least_940", 10, 1, 100, 0, 0, 0.0f, 0, 100.0f, 940, 933, 940, 7 * kLinePeriod},
    // 12 bit, binning 2: 2 x 980 + 92 lines; lines and frame count sensor
    // lines (twice the output lines).
    {"binned_12_bit", 12, 2, 980, 0, 0, 0.0f, 0, 10000.0f, 2052, 702, 1026, 10000.0f},
    // Dual ADC: half the line period, 2 x (Height + 240), LinesPerFrame halved.
    {"dual_adc_12_bit", 12, 1, 1960, 2, 0, 0.0f, 0, 10000.0f, 4400, 3050, 2200, 10000.0f},
    // Dual ADC: an odd line count (1351) is raised to 1352.
    {"dual_adc_even_lines", 12, 1, 1960, 2, 0, 0.0f, 0, 1351 * (kLinePeriod / 2), 4400, 3048,
     2200, 1352 * (kLinePeriod / 2)},
    // A frame-rate floor beyond 20 bits is cut to 0xFFFFF.
    {"frame_cut_to_20_bits", 10, 1, 1960, 0, 2, 0.01f, 0, 10000.0f, 0xFFFFF, 0xFFFFF - 675,
     0xFFFFF, 10000.0f},
    // Triggered: the exposure does not extend the frame; shutter line 12.
    {"triggered", 10, 1, 1960, 0, 0, 0.0f, 1, 50000.0f, 2250, 12, 2250, 50000.0f},
};

// Combines the fixture's start-up state with one row of the table, so a row has to name just the
// settings that decide its frame.
class Imx675Exposure : public Imx675, public ::testing::WithParamInterface<ExposureCase> {};

// Overwrites the fixture's timing state with the row, makes a single exposure call and then
// compares both sides: the registers in the chip and the values stored in the definition.
TEST_P(Imx675Exposure, ProgramsFrameAndShutterAndStoresTheExposure) {
  const ExposureCase& c = GetParam();
  SAL_CameraDefinition& d = def();
  d.SensorBitDepth.value = c.depth;
  d.BinningHorizontal.value = c.binning;
  d.Height.value = c.height;
  d.DualADCMode.value = c.dual_adc_mode;
  d.AcquisitionTimingMode.value = c.timing_mode;
  d.AcquisitionFrameRate.value = c.fps;
  d.TriggerMode.value = c.trigger_mode;
  // Puts the lower limit below every request in the table, the smallest being 100 us, so a
  // difference between requested and stored exposure comes from line rounding and not from the
  // limit.
  d.ExposureTime.min = 1.0f;

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetExposureTime(ctx(), c.exposure_us));

  EXPECT_EQ(c.frame, Frame());
  EXPECT_EQ(c.shutter, Shutter());
  EXPECT_EQ(c.lines_per_frame, d.LinesPerFrame.value);
  // The stored value is a line count times a float period, so it may miss the decimal figure by a
  // rounding error.
  EXPECT_NEAR(c.exposure_stored, d.ExposureTime.value, 0.01);
  // A hold left set would keep the new frame and shutter from taking effect together, so each case
  // also checks that it was released.
  EXPECT_FALSE(chip().Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, Imx675Exposure, ::testing::ValuesIn(kExposureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Imx675, TriggeredExposureIsTimedByTheBridgeXhsSequence) {
  def().TriggerMode.value = 1;
  // Drops the requests made during set-up, so the count of four below belongs to this one exposure
  // call.
  cam_.bridge().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetExposureTime(ctx(), 50000.0f));

  std::vector<fakehw::Cx3Personality::Request> xhs;
  for (const auto& r : cam_.bridge().Log()) {
    // Selects by numeric range: all four request codes of the sequence lie between the FIRST and
    // PERIOD codes. The log's order is kept, and the checks below depend on it.
    if (r.request >= CX3_BRIDGE_XHS_FIRST && r.request <= CX3_BRIDGE_XHS_PERIOD) xhs.push_back(r);
  }
  ASSERT_EQ(4u, xhs.size());
  // Shutter line 12, then the line time, the exposure (3375 lines), the frame.
  EXPECT_EQ(CX3_BRIDGE_XHS_FIRST, xhs[0].request);
  EXPECT_EQ(12u, xhs[0].Word());
  EXPECT_EQ(CX3_BRIDGE_XHS_PERIOD, xhs[1].request);
  EXPECT_EQ(CX3_BRIDGE_XHS_PRODUCT, xhs[2].request);
  EXPECT_EQ(CX3_BRIDGE_XHS_SECOND, xhs[3].request);
  EXPECT_EQ(2250u, xhs[3].Word());
  float period = 0;
  float product = 0;
  // The two times travel as raw 32-bit floats in the request's data, unlike the line numbers,
  // which are read as integer words. Copying the bytes avoids an unaligned or wrongly typed
  // access.
  std::memcpy(&period, xhs[1].data.data(), sizeof(period));
  std::memcpy(&product, xhs[2].data.data(), sizeof(product));
  EXPECT_FLOAT_EQ(kLinePeriod, period);
  // The bridge gets the exposure as a time already multiplied out, 3375 lines x 14.814815 us =
  // 50000 us, not as a line count.
  EXPECT_FLOAT_EQ(3375 * kLinePeriod, product);
}

// The bridge's frame field holds 16 bits: a triggered frame that the
// frame-rate limit makes longer goes to the bridge as its longest frame
// instead of wrapping to a frame shorter than the sensor's. The bridge
// times the triggered frame, so LinesPerFrame reports the bridge's frame in
// output lines.
TEST_F(Imx675, TriggeredFrameBeyondTheBridgeFieldSaturatesThere) {
  // Both binnings are needed because the limit applies to sensor lines, while LinesPerFrame is
  // reported in output lines.
  for (const uint32_t binning : {1u, 2u}) {
    SCOPED_TRACE(binning);
    SAL_CameraDefinition& d = def();
    d.TriggerMode.value = 1;
    d.BinningHorizontal.value = binning;
    d.AcquisitionTimingMode.value = 2;
    // At 1 fps the frame is 1e6 / 14.814815 = 67500 lines. That fits the sensor's 20 bits but
    // exceeds 65535; cut to 16 bits it would wrap to 1964.
    d.AcquisitionFrameRate.value = 1.0f;  // about 67500 lines of the fixture's period
    cam_.bridge().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetExposureTime(ctx(), 50000.0f));
    // Shows that the limit is applied just to the bridge's copy; if the sensor's frame had been
    // shortened too, the check on the bridge's word would prove nothing.
    ASSERT_GT(Frame(), 0xFFFFu) << "the sensor takes the full frame";
    uint32_t second = 0;
    int seen = 0;
    for (const auto& r : cam_.bridge().Log()) {
      if (r.request == CX3_BRIDGE_XHS_SECOND) {
        second = r.Word();
        ++seen;
      }
    }
    // A single request is expected, so the word kept in the loop is the one the bridge acts on and
    // not the last of several.
    ASSERT_EQ(seen, 1);
    EXPECT_EQ(second, 0xFFFFu);
    // Integer division: 65535 lines at binning 1 and 32767 at binning 2.
    EXPECT_EQ(0xFFFFu / binning, d.LinesPerFrame.value);
  }
}

// A request that is too short is corrected and not refused: the call succeeds, and the warning and
// the stored exposure are how a caller learns of the change.
TEST_F(Imx675, ExposureBelowTheMinimumIsRaisedToOneLineWithAWarning) {
  sal_test::LogCapture log(KV_DL_WARNING);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetExposureTime(ctx(), 5.0f));
  EXPECT_NE(std::string::npos,
            log.Take().find("SAL_IMX675_SetExposureTime Warning: Exposure time is limited by min "
                            "(14.81)"));
  EXPECT_FLOAT_EQ(kLinePeriod, def().ExposureTime.value);
  // One line of exposure puts the shutter on the last line before the end of the 2250-line frame.
  EXPECT_EQ(2250 - 1, Shutter());
}

TEST_F(Imx675, ExposureRefusesAnUnsupportedBitDepthBeforeAnyWrite) {
  def().SensorBitDepth.value = 8;
  // The depth decides the minimum frame, so it has to be checked before the hold is set. An
  // unchanged command count shows that the sensor was not left half programmed.
  const size_t before = cam_.CommandCount();
  sal_test::LogCapture log(KV_DL_FATAL);
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX675_SetExposureTime(ctx(), 10000.0f));
  EXPECT_NE(std::string::npos,
            log.Take().find("SAL_IMX675_SetExposureTime ERROR: unsupported sensor bit depth: 8"));
  EXPECT_EQ(before, cam_.CommandCount());
}

TEST_F(Imx675, ExposureLimitsFollowLinePeriodBinningAndDualMode) {
  struct Case {
    uint32_t binning;
    uint32_t dual;
    float max;
  };
  // The longest exposure is the 20-bit line limit times the period, about 15.5 s in the first row.
  // Binning and dual mode each halve the line count in integer arithmetic: 1048575, then 524287,
  // and 262143 with both.
  const Case cases[] = {{1, 0, 0xFFFFF * kLinePeriod},
                        {2, 0, (0xFFFFF / 2) * kLinePeriod},
                        {1, 2, (0xFFFFF / 2) * kLinePeriod},
                        {2, 2, (0xFFFFF / 4) * kLinePeriod}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "binning " << c.binning << " dual " << c.dual);
    def().BinningHorizontal.value = c.binning;
    def().DualADCMode.value = c.dual;
    float min = 0;
    float max = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_GetExposureTime_Min(ctx(), &min));
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_GetExposureTime_Max(ctx(), &max));
    // The minimum stays at one full line period in all four combinations; dual mode does not halve
    // it although it halves the period used for counting lines.
    EXPECT_FLOAT_EQ(kLinePeriod, min);
    EXPECT_FLOAT_EQ(c.max, max);
    // The getters also refresh the limits in the definition, which SetExposureTime later uses.
    // Reading a limit is therefore not free of side effects.
    EXPECT_FLOAT_EQ(min, def().ExposureTime.min);
    EXPECT_FLOAT_EQ(max, def().ExposureTime.max);
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX675_GetExposureTime_Max(ctx(), nullptr));
}

TEST_F(Imx675, FrameRateIsStoredAndAppliedThroughTheExposureInTimingMode2) {
  // The frame-rate setter programs the frame by applying the stored exposure again, so a usable
  // value must be there before the call.
  def().ExposureTime.value = 10000.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetAcquisitionFrameRate(ctx(), 20.0f));
  EXPECT_FLOAT_EQ(20.0f, def().AcquisitionFrameRate.value);
  EXPECT_EQ(2250, Frame());  // free run: no floor

  def().AcquisitionTimingMode.value = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetAcquisitionFrameRate(ctx(), 20.0f));
  // 1e6 / (14.814815 x 20) = 3375 lines; the exposure keeps its 675 lines, so the shutter moves to
  // 2700.
  EXPECT_EQ(3375, Frame());
  EXPECT_EQ(2700, Shutter());
}

// ---------------------------------------------------------------------------
// The register hold and the output pin

TEST_F(Imx675, FrameShutterAndOutputPinAreWrittenUnderOneHold) {
  // Without a line that uses a source, and with metadata sampling off, the output pin registers
  // are not written, and the group below would lack them.
  SetLineSource(1, SAL_IMX675_SOURCE_FIRST_ROW);
  chip().ClearWrites();
  // 100 lines: shutter 2150, TOUT from 2150 + 41 to + 100 lines.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetExposureTime(ctx(), 100 * kLinePeriod));

  const auto groups = chip().HeldGroups();
  // One group means one hold and release around all the writes. With two groups a frame could
  // start between them and run with a new length and an old shutter line.
  ASSERT_EQ(1u, groups.size());
  const std::vector<uint16_t> held = Addresses(groups[0]);
  for (uint16_t reg : {0x3028, 0x3029, 0x302A, 0x3050, 0x3051, 0x3052, 0x30B0, 0x30B4}) {
    EXPECT_NE(held.end(), std::find(held.begin(), held.end(), reg)) << std::hex << reg;
  }
  EXPECT_FALSE(chip().Held());
  // The frame is 2250 lines, so 100 lines start at 2150. The pin's start is 2150 + 41 = 2191 and
  // its end is 100 lines later, 2291.
  EXPECT_EQ(2191, RegisterValue(cam_, 0x30B0, 2));
  EXPECT_EQ(2291, RegisterValue(cam_, 0x30B4, 2));
}

// Sampling point 2 is a second reason to program the pin, independent of the line table; points 0
// and 4 leave it alone.
TEST_F(Imx675, MetadataSamplingDrivesTheOutputPinWithoutALineSource) {
  struct Case {
    uint32_t sampling;
    bool pin;
  };
  for (const Case& c : {Case{0, false}, Case{2, true}, Case{4, false}}) {
    SCOPED_TRACE(testing::Message() << "sampling point " << c.sampling);
    def().MetadataSamplingMode.value = c.sampling;
    // Cleared for each case, otherwise the pin write of point 2 would still be in the list when
    // point 4 expects none.
    chip().ClearWrites();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetExposureTime(ctx(), 100 * kLinePeriod));
    EXPECT_EQ(c.pin, !chip().WritesOf(0x30B0).empty());
  }
}

// A failure inside the hold: its code comes back and the hold is released.
struct HoldFailureCase {
  const char* name;
  uint16_t failing_register;
  // Whether a line source must be set first. The pin registers are skipped without one, and the
  // refusal set up for them would not be reached.
  bool tout_line;
};
// The rows spread the failure over the sequence inside the hold: its first write after the hold,
// the end of the shutter, and the enabling and last byte of the output pin.
const HoldFailureCase kHoldFailures[] = {
    {"frame_first_byte", 0x3028, false},
    {"shutter_last_byte", 0x3052, false},
    {"output_pin_enable", 0x30A4, true},
    {"output_pin_end", 0x30B5, true},
};

class Imx675HoldFailure : public Imx675, public ::testing::WithParamInterface<HoldFailureCase> {};

TEST_P(Imx675HoldFailure, ReturnsTheCodeWithTheHoldWrittenBackToZero) {
  const HoldFailureCase& c = GetParam();
  if (c.tout_line) SetLineSource(0, SAL_IMX675_SOURCE_FIRST_ROW);
  // Marker values that a completed call would replace, with 10000 us and 2250 lines, so storing
  // them too early is visible.
  def().ExposureTime.value = 1000.0f;
  def().LinesPerFrame.value = 7;
  // The code the back end answers for a write the sensor refuses.
  chip().FailWrite(0x3FFE);
  // Provokes a refusal outside the exposure code to learn the back end's own error code. Comparing
  // with it shows that SetExposureTime passes the code on unchanged and does not replace it with
  // the result of the release.
  const int32_t refused = SAL_Kit_WriteSensorRegister(ctx(), 0x3FFE, 1);
  ASSERT_NE(GC_ERR_SUCCESS, refused);

  // Removes the probe's traces before the exposure, since the checks below count hold writes and
  // look at the last write of all.
  chip().ClearWrites();
  chip().FailWrite(c.failing_register);
  EXPECT_EQ(refused, SAL_IMX675_SetExposureTime(ctx(), 10000.0f));

  EXPECT_FALSE(chip().Held());
  const std::vector<Write> holds = chip().WritesOf(SAL_IMX675_REG_HOLD);
  // Exactly one set and one clear: a missing second write leaves the sensor held, and further ones
  // would mean that the release ran more than once.
  ASSERT_EQ(2u, holds.size());
  EXPECT_EQ(1, holds[0].value);
  EXPECT_EQ(0, holds[1].value);
  // Nothing after the failing step, and the stored values stay.
  const std::vector<Write> all = chip().writes();
  // The release comes last, so no later frame, shutter or pin register was written after the
  // refused one.
  EXPECT_EQ(SAL_IMX675_REG_HOLD, all.back().reg);
  EXPECT_FLOAT_EQ(1000.0f, def().ExposureTime.value);
  EXPECT_EQ(7u, def().LinesPerFrame.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, Imx675HoldFailure, ::testing::ValuesIn(kHoldFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Imx675, AFailingBridgeRequestInsideTheHoldAlsoReleasesIt) {
  // The second sensor write of the exposure (the frame's first byte) is the
  // request the bridge refuses.
  cam_.bridge().FailRequest(CX3_REQUEST_I2C_WRITE, 2);
  EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX675_SetExposureTime(ctx(), 10000.0f));
  EXPECT_FALSE(chip().Held());
  // The hold register is read as well, since here the bridge refuses the request and the chip
  // itself does not; the releasing write must still get through.
  EXPECT_EQ(0, cam_.Register(SAL_IMX675_REG_HOLD));
}

TEST_F(Imx675, ExposureWithoutALineTableFailsInsideTheHoldAndReleasesIt) {
  // The block is freed by hand, so the pointer and size are cleared right after it; otherwise the
  // exposure call would find a table pointer to freed memory.
  std::free(ctx()->spec_contexts.spec_context4.ptr);
  ctx()->spec_contexts.spec_context4 = {nullptr, 0};
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX675_SetExposureTime(ctx(), 10000.0f));
  EXPECT_FALSE(chip().Held());
}

// ---------------------------------------------------------------------------
// Gain and the dual-ADC ratio

struct GainCase {
  const char* name;
  uint32_t dual_adc_mode;
  float ratio;
  float gain;
  // Expected:
  uint32_t count;  // 0x3070, 0x3071
  // Gain count plus ratio count in dual mode, limited to 180; it stays 0 with dual ADC off.
  int high;        // 0x304C
  float gain_stored;
  float ratio_stored;
  // With dual ADC off this is 72. In the dual rows it is the smaller of 24 and (180 - ratio count)
  // x 0.3, which gives 24 for 30 counts, 22.2 for 106 and 0 for 180.
  float gain_max;
};
// Gain is counted in steps of 0.3 dB, and the rounded value is stored: 10 dB is 33.3 steps, so 33
// is written and 9.9 dB kept.
const GainCase kGainCases[] = {
    {"gain_10_db", 0, 17.3f, 10.0f, 33, 0, 9.9f, 17.3f, 72.0f},
    {"gain_72_db", 0, 17.3f, 72.0f, 240, 0, 72.0f, 17.3f, 72.0f},
    // Dual: k = (ratio - 8.3) / 0.3 = 30 counts; high = 33 + 30.
    {"dual_ratio_17_3", 2, 17.3f, 10.0f, 33, 63, 9.9f, 17.3f, 24.0f},
    // Ratio 40.1 limits the gain to 24 - 1.8 = 22.2 dB; high keeps the sum
    // of the requested gain (100 + 106, at most 180).
    {"dual_ratio_40_1_cuts_gain", 2, 40.1f, 30.0f, 74, 180, 22.2f, 40.1f, 22.2f},
    // Ratio 62.3 leaves no gain range.
    {"dual_ratio_62_3", 2, 62.3f, 0.0f, 0, 180, 0.0f, 62.3f, 0.0f},
};

class Imx675Gain : public Imx675, public ::testing::WithParamInterface<GainCase> {};

TEST_P(Imx675Gain, WritesCountsUnderTheHoldAndStoresTheRoundedValues) {
  const GainCase& c = GetParam();
  SAL_CameraDefinition& d = def();
  d.DualADCMode.value = c.dual_adc_mode;
  d.DualADCGainRatio.value = c.ratio;
  // Starts from the range of the single mode, so the dual rows prove that the setter itself lowers
  // the maximum.
  d.Gain.max = 72.0f;

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetGain(ctx(), c.gain));

  EXPECT_EQ(c.count, RegisterValue(cam_, SAL_IMX675_REG_GAIN, 2));
  EXPECT_EQ(c.high, cam_.Register(SAL_IMX675_REG_GAIN_HIGH));
  // The sum is at most 180 and fits one byte, so the register above it has to be zero.
  EXPECT_EQ(0, cam_.Register(SAL_IMX675_REG_GAIN_HIGH + 1));
  EXPECT_NEAR(c.gain_stored, d.Gain.value, 1e-4);
  EXPECT_NEAR(c.ratio_stored, d.DualADCGainRatio.value, 1e-4);
  EXPECT_NEAR(c.gain_max, d.Gain.max, 1e-4);
  EXPECT_FALSE(chip().Held());
  // A released hold alone would also be seen if none had been taken; this shows that it was used.
  EXPECT_FALSE(chip().WritesOf(SAL_IMX675_REG_HOLD).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Imx675Gain, ::testing::ValuesIn(kGainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 40.0 is (40.0 - 8.3) / 0.3 = 105.7 steps, rounded to 106 and stored as 40.1. The high register
// is rebuilt from the stored gain: 33 + 106 = 139.
TEST_F(Imx675, RatioSetterKeepsTheGainAndRoundsToRatioSteps) {
  def().DualADCMode.value = 2;
  def().Gain.value = 9.9f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetDualADCGainRatio(ctx(), 40.0f));
  EXPECT_NEAR(40.1f, def().DualADCGainRatio.value, 1e-4);  // 8.3 + 106 x 0.3
  EXPECT_EQ(33, cam_.Register(SAL_IMX675_REG_GAIN));
  EXPECT_EQ(139, cam_.Register(SAL_IMX675_REG_GAIN_HIGH));
}

// A refused gain write keeps the stored gain, ratio and gain range at what
// the sensor runs with.
TEST_F(Imx675, AFailedGainWriteKeepsTheStoredGainAndRatio) {
  struct Case {
    const char* name;
    bool ratio;  // else the gain
    uint32_t reg;
  };
  // The two setters are made to fail at different registers, the gain at its own count and the
  // ratio at the high count that carries it.
  const Case cases[] = {
      {"gain", false, SAL_IMX675_REG_GAIN},
      {"ratio", true, SAL_IMX675_REG_GAIN_HIGH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SAL_CameraDefinition& d = def();
    d.DualADCMode.value = 2;
    d.DualADCGainRatio.value = 17.3f;
    d.Gain.value = 9.9f;
    // The maximum that belongs to ratio 17.3. A ratio near 40 would cut it to 22.2, so a limit
    // stored before the write succeeded would show up below.
    d.Gain.max = 24.0f;
    chip().FailWrite(static_cast<uint16_t>(c.reg));
    sal_test::LogCapture log(KV_DL_FATAL);
    EXPECT_NE(GC_ERR_SUCCESS, c.ratio ? SAL_IMX675_SetDualADCGainRatio(ctx(), 40.0f)
                                      : SAL_IMX675_SetGain(ctx(), 20.0f));
    EXPECT_NEAR(9.9f, d.Gain.value, 1e-4);
    EXPECT_NEAR(17.3f, d.DualADCGainRatio.value, 1e-4);
    EXPECT_NEAR(24.0f, d.Gain.max, 1e-4);
    EXPECT_FALSE(chip().Held());
  }
}

TEST_F(Imx675, RatioIsNotAvailableWithDualAdcOff) {
  def().DualADCGainRatio.value = 20.3f;
  float ratio = 0;
  def().DualADCMode.value = 0;
  sal_test::LogCapture log(KV_DL_WARNING);
  // The value is delivered together with the error, so a caller has to look at the code and not at
  // whether the output changed.
  EXPECT_EQ(KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE, SAL_IMX675_GetDualADCGainRatio(ctx(), &ratio));
  EXPECT_NE(std::string::npos, log.Take().find("DualADCGainRatio is not available when "
                                               "DualADCMode is KV_DUAL_ADC_MODE_OFF."));
  EXPECT_FLOAT_EQ(20.3f, ratio);  // written all the same

  def().DualADCMode.value = 2;
  // Cleared so that the value left by the refused call cannot satisfy the next check.
  ratio = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_IMX675_GetDualADCGainRatio(ctx(), &ratio));
  EXPECT_FLOAT_EQ(20.3f, ratio);
}

// ---------------------------------------------------------------------------
// Black level

TEST_F(Imx675, BlackLevelIsWrittenInTenBitUnits) {
  struct Case {
    uint32_t depth;
    uint32_t value;
    int32_t code;
    int64_t reg;  // 0x30DC..0x30DD
  };
  // The register takes 10-bit units, so a 12-bit value is divided by 4 and truncated: 200 gives 50
  // and 1023 gives 255. The rows depend on their order: the refused last one expects the 255 left
  // by the row before it.
  const Case cases[] = {{12, 200, GC_ERR_SUCCESS, 50},
                        {10, 200, GC_ERR_SUCCESS, 200},
                        {10, 1023, GC_ERR_SUCCESS, 1023},
                        {12, 1023, GC_ERR_SUCCESS, 255},
                        {10, 1024, GC_ERR_INVALID_PARAMETER, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " at " << c.depth << " bits");
    def().SensorBitDepth.value = c.depth;
    // A marker that differs from every requested value, so a refused call is seen to leave the
    // stored level alone.
    def().SensorBlackLevelOffsetRaw.value = 7;
    EXPECT_EQ(c.code, SAL_IMX675_SetSensorBlackLevelOffsetRaw(ctx(), c.value));
    EXPECT_EQ(c.reg, RegisterValue(cam_, SAL_IMX675_REG_BLACK_LEVEL, 2));
    EXPECT_EQ(c.code == GC_ERR_SUCCESS ? c.value : 7u, def().SensorBlackLevelOffsetRaw.value);
  }
}

// ---------------------------------------------------------------------------
// Test pattern

TEST_F(Imx675, TestPatternBySelector) {
  struct Case {
    uint32_t selector;
    uint32_t pattern;
    int32_t code;
    int on;           // 0x30E0
    int pattern_reg;  // 0x30E2
    bool bridge;  // the bridge's generator runs
  };
  // Pattern 9 on selector 0 reaches the sensor as 10, while pattern 0 clears both registers. Order
  // matters here: the second row resets what the first one wrote, and the later rows, which do not
  // use the sensor's generator, rely on finding zeros.
  const Case cases[] = {
      {0, 9, GC_ERR_SUCCESS, 1, 10, false},
      {0, 0, GC_ERR_SUCCESS, 0, 0, false},
      // A refused pattern leaves the bridge's running pattern on.
      {0, 11, GC_ERR_NOT_IMPLEMENTED, 0, 0, true},
      {2, 11, GC_ERR_SUCCESS, 0, 0, true},
      {2, 0, GC_ERR_SUCCESS, 0, 0, false},
      {2, 9, GC_ERR_NOT_IMPLEMENTED, 0, 0, true},
      {1, 0, GC_ERR_NOT_IMPLEMENTED, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern " << c.pattern << " on selector " << c.selector);
    cam_.dal()->cx3_test_pattern_on = 1;  // cleared by every accepted pattern but the bridge's
    def().TestPatternGeneratorSelector.value = c.selector;
    // A marker outside the patterns used here; a refused request must leave it in place.
    def().TestPattern.value = 77;
    EXPECT_EQ(c.code, SAL_IMX675_SetTestPattern(ctx(), c.pattern));
    EXPECT_EQ(c.bridge, cam_.dal()->cx3_test_pattern_on != 0);
    EXPECT_EQ(c.on, cam_.Register(SAL_IMX675_REG_PATTERN_ON));
    EXPECT_EQ(c.pattern_reg, cam_.Register(SAL_IMX675_REG_PATTERN));
    EXPECT_EQ(c.code == GC_ERR_SUCCESS ? c.pattern : 77u, def().TestPattern.value);
  }
}

TEST_F(Imx675, TestPatternIsRefusedWhileAcquiring) {
  // Only the flag is set, without a real start, which is enough for the setter to refuse before it
  // touches the sensor.
  ctx()->acquisition_running = 1;
  EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_IMX675_SetTestPattern(ctx(), 9));
  EXPECT_TRUE(chip().WritesOf(SAL_IMX675_REG_PATTERN_ON).empty());
}

TEST_F(Imx675, BridgePatternTellsTheBridgeTheFrameGeometry) {
  def().TestPatternGeneratorSelector.value = 2;
  cam_.bridge().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetTestPattern(ctx(), 11));
  std::vector<uint16_t> requests;
  for (const auto& r : cam_.bridge().Log()) requests.push_back(r.request);
  // Looks for the request anywhere in the log; its position, count and contents are left open.
  EXPECT_NE(requests.end(), std::find(requests.begin(), requests.end(), CX3_BRIDGE_IMAGE_BYTES));
}

// ---------------------------------------------------------------------------
// Standby and acquisition

TEST_F(Imx675, AcquisitionStartLeavesStandbyAndStartsMasterTimingWhenFreeRunning) {
  struct Case {
    uint32_t trigger_mode;
    bool master_running;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(testing::Message() << "trigger mode " << c.trigger_mode);
    // Each round begins in standby with the master timing stopped, so the states seen after the
    // start were produced by it.
    cam_.SetRegister(SAL_IMX675_REG_STANDBY, 1);
    cam_.SetRegister(SAL_IMX675_REG_MASTER_STOP, 1);
    def().TriggerMode.value = c.trigger_mode;
    const uint32_t start_ms = cam_.clock().Now();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_AcquisitionStart(ctx()));
    EXPECT_FALSE(chip().InStandby());
    // In trigger mode the master timing stays stopped even though acquisition runs; only the
    // free-running case starts it.
    EXPECT_EQ(c.master_running, chip().MasterRunning());
    EXPECT_EQ(1, ctx()->acquisition_running);
    // Measured on the camera's own test clock, as the difference of two unsigned readings.
    EXPECT_GE(cam_.clock().Now() - start_ms, 24u);  // the pause after leaving standby

    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_AcquisitionStop(ctx()));
    EXPECT_TRUE(chip().InStandby());
    EXPECT_FALSE(chip().MasterRunning());
    EXPECT_EQ(0, ctx()->acquisition_running);
  }
}

// Start and Stop compare the register with the wanted value first. The test puts it there
// beforehand, 0 for running and 1 for stopped, and expects no write.
TEST_F(Imx675, AcquisitionStartAndStopWriteTheMasterRegisterOnlyWhenItDiffers) {
  cam_.SetRegister(SAL_IMX675_REG_MASTER_STOP, 0);
  chip().ClearWrites();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_AcquisitionStart(ctx()));
  EXPECT_TRUE(chip().WritesOf(SAL_IMX675_REG_MASTER_STOP).empty());

  cam_.SetRegister(SAL_IMX675_REG_MASTER_STOP, 1);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_AcquisitionStop(ctx()));
  // The list was not cleared after the start, so this check covers both calls.
  EXPECT_TRUE(chip().WritesOf(SAL_IMX675_REG_MASTER_STOP).empty());
}

TEST_F(Imx675, AFailedStandbyWriteEndsTheStart) {
  chip().FailWrite(SAL_IMX675_REG_STANDBY);
  EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX675_AcquisitionStart(ctx()));
  EXPECT_EQ(0, ctx()->acquisition_running);
  // Leaving standby is the first step, and its failure must stop the sequence: neither the master
  // timing nor the running flag may follow.
  EXPECT_FALSE(chip().MasterRunning());
}

// ---------------------------------------------------------------------------
// Pixel-format check

TEST_F(Imx675, PixelFormatCheckFollowsBitDepthAndDualMode) {
  struct Case {
    uint32_t filter;
    uint32_t depth;
    uint32_t dual;
    uint32_t format;
    int32_t code;
  };
  // Filter 1 goes with the mono formats and 2 with the colour ones. Dual mode accepts just the
  // dual format of the matching filter and refuses the plain 12-bit one.
  const Case cases[] = {
      {1, 10, 0, kMono10, GC_ERR_SUCCESS},
      {1, 12, 0, kMono10, KVGC_ERR_PARAM_NOT_SETTABLE},  // searched from the second entry
      {1, 12, 0, kMono12, GC_ERR_SUCCESS},
      {1, 12, 0, kColour12, KVGC_ERR_PARAM_NOT_SETTABLE},
      {1, 12, 2, kMonoDual, GC_ERR_SUCCESS},
      {1, 12, 2, kMono12, KVGC_ERR_PARAM_NOT_SETTABLE},
      {1, 12, 2, kColourDual, KVGC_ERR_PARAM_NOT_SETTABLE},
      {2, 12, 2, kColourDual, GC_ERR_SUCCESS},
      {2, 12, 2, kMonoDual, KVGC_ERR_PARAM_NOT_SETTABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format << " filter " << c.filter
                                    << std::dec << " depth " << c.depth << " dual " << c.dual);
    def().PixelColorFilter.value = c.filter;
    def().SensorBitDepth.value = c.depth;
    def().DualADCMode.value = c.dual;
    EXPECT_EQ(c.code, SAL_IMX675_IsPixelFormat_Settable(ctx(), c.format));
  }
}

TEST_F(Imx675, TenBitsAreNotSettableInDualModeEvenInsideTheRange) {
  def().DualADCMode.value = 2;
  // Moves the range down so that 10 passes the range check; the refusal then has to come from the
  // dual-mode rule and its own message.
  def().SensorBitDepth.min = 10;
  sal_test::LogCapture log(KV_DL_WARNING);
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_IMX675_SetSensorBitDepth(ctx(), 10));
  EXPECT_NE(std::string::npos,
            log.Take().find("Sensor bit depth 10-bit is not available when DualADCMode is "
                            "KV_DUAL_ADC_MODE_NON_COMBINED."));
  EXPECT_TRUE(chip().writes().empty());
  EXPECT_EQ(10u, def().SensorBitDepth.value);
}

// ---------------------------------------------------------------------------
// Bit depth and dual-ADC mode on a started camera

class Imx675Started : public ::testing::Test {
 protected:
  // Runs the complete start through the handler table, so the definition and registers come from
  // the driver and not from values set by hand as in the Imx675 fixture.
  void SetUp() override { ASSERT_EQ(GC_ERR_SUCCESS, cam_.slots().Initialize(cam_.ctx())); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  // The 23 registers of the dual-ADC switch with their values.
  std::vector<std::pair<uint16_t, int>> DualAdcRegisters() {
    std::vector<std::pair<uint16_t, int>> out;
    // The order is part of the result: the vectors are compared element by element, so this list
    // must match the rows of DualAdcTable.
    for (uint16_t reg : {0x301A, 0x3030, 0x301E, 0x3C44, 0x4498, 0x44A8, 0x44AA, 0x44AC,
                         0x44AE, 0x44B0, 0x44B8, 0x44BA, 0x44BC, 0x44BE, 0x44C0, 0x4569,
                         0x456A, 0x456B, 0x456C, 0x456D, 0x456E, 0x456F, 0x4570}) {
      out.emplace_back(reg, cam_.Register(reg));
    }
    return out;
  }

  Imx675Camera cam_;
};

// The expected register contents for either mode, with the same addresses in the same order. A
// register added to the switch has to be added to both lists and to DualAdcRegisters.
std::vector<std::pair<uint16_t, int>> DualAdcTable(bool dual) {
  const std::vector<std::pair<uint16_t, int>> off = {
      {0x301A, 0x00}, {0x3030, 0x00}, {0x301E, 0x01}, {0x3C44, 0x06}, {0x4498, 0x55},
      {0x44A8, 0x4B}, {0x44AA, 0x4B}, {0x44AC, 0x4B}, {0x44AE, 0x4B}, {0x44B0, 0x3C},
      {0x44B8, 0x4B}, {0x44BA, 0x4B}, {0x44BC, 0x4B}, {0x44BE, 0x4B}, {0x44C0, 0x3C},
      {0x4569, 0x01}, {0x456A, 0x01}, {0x456B, 0x06}, {0x456C, 0x06}, {0x456D, 0x06},
      {0x456E, 0x06}, {0x456F, 0x06}, {0x4570, 0x06}};
  const std::vector<std::pair<uint16_t, int>> on = {
      {0x301A, 0x08}, {0x3030, 0x02}, {0x301E, 0x00}, {0x3C44, 0x05}, {0x4498, 0x5A},
      {0x44A8, 0x50}, {0x44AA, 0x50}, {0x44AC, 0x50}, {0x44AE, 0x46}, {0x44B0, 0x46},
      {0x44B8, 0x50}, {0x44BA, 0x50}, {0x44BC, 0x50}, {0x44BE, 0x46}, {0x44C0, 0x46},
      {0x4569, 0x00}, {0x456A, 0x00}, {0x456B, 0x04}, {0x456C, 0x04}, {0x456D, 0x04},
      {0x456E, 0x04}, {0x456F, 0x04}, {0x4570, 0x04}};
  return dual ? on : off;
}

TEST_F(Imx675Started, DualModeAtTenBitsSwitchesToTwelveAndBack) {
  // The start must be at 10 bits, or the change to 12 below would show nothing.
  ASSERT_EQ(10u, def().SensorBitDepth.value);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetDualADCMode(ctx(), 2));
  EXPECT_EQ(2u, def().DualADCMode.value);
  EXPECT_EQ(12u, def().SensorBitDepth.value);
  EXPECT_EQ(12u, def().SensorBitDepth.min);
  EXPECT_EQ(kMonoDual, def().PixelFormat.value);
  EXPECT_EQ(DualAdcTable(true), DualAdcRegisters());
  EXPECT_EQ(16u, cam_.dev()->extra_pixels_per_row);
  // An upper bound and not an exact value, because the stored ratio can lower the dual maximum
  // below 24.
  EXPECT_LE(def().Gain.max, 24.0f);

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetDualADCMode(ctx(), 0));
  EXPECT_EQ(0u, def().DualADCMode.value);
  EXPECT_EQ(12u, def().SensorBitDepth.value);  // the depth stays
  // Switching off widens the range again but does not restore the old depth, so the format becomes
  // the plain 12-bit one and not the 10-bit one used before the switch.
  EXPECT_EQ(10u, def().SensorBitDepth.min);
  EXPECT_EQ(kMono12, def().PixelFormat.value);
  EXPECT_EQ(DualAdcTable(false), DualAdcRegisters());
  EXPECT_EQ(0u, cam_.dev()->extra_pixels_per_row);
  EXPECT_FLOAT_EQ(72.0f, def().Gain.max);
}

// One refused sensor write at each stage of the switch from 10 bit into the
// dual mode (inside the bit-depth change, the first and the last row of the
// mode table): the call fails, and the retry reaches the sensor and leaves
// the stored depth, range and format as the sensor's registers are.
TEST(Imx675DualRetry, DualModeRetryAfterAFailedWriteProgramsTheSensorAndTheStoredFormat) {
  // One register for each stage, in the order the switch reaches them: two of the bit-depth
  // change, then the first and the last address of the mode table.
  const uint16_t failing[] = {static_cast<uint16_t>(SAL_IMX675_REG_ADBIT),
                              static_cast<uint16_t>(SAL_IMX675_REG_DEPTH_BLOCK + 5), 0x301A,
                              0x4570};
  for (const uint16_t reg : failing) {
    SCOPED_TRACE(testing::Message() << "failing register 0x" << std::hex << reg);
    // A new camera for each register, so neither a partly switched sensor nor a stored value
    // carries over to the next round.
    Imx675Camera cam;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.slots().Initialize(cam.ctx()));
    SAL_CameraDefinition& d = cam.def();
    ASSERT_EQ(10u, d.SensorBitDepth.value);
    cam.chip().FailWrite(reg);
    EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX675_SetDualADCMode(cam.ctx(), 2));
    EXPECT_EQ(0u, d.DualADCMode.value);
    // A minimum raised to 12 by a failed switch would lock out 10 bits while the sensor is still
    // in single mode.
    EXPECT_EQ(10u, d.SensorBitDepth.min) << "the range follows the mode the sensor is in";

    cam.chip().ClearWrites();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetDualADCMode(cam.ctx(), 2));
    // Guards against a retry that finds the wanted values already stored and returns success
    // without programming the sensor.
    EXPECT_FALSE(cam.chip().writes().empty());
    EXPECT_EQ(2u, d.DualADCMode.value);
    EXPECT_EQ(1, cam.Register(SAL_IMX675_REG_ADBIT)) << "the sensor converts 12 bits";
    EXPECT_EQ(1, cam.Register(SAL_IMX675_REG_MDBIT));
    EXPECT_EQ(12u, d.SensorBitDepth.value);
    EXPECT_EQ(12u, d.SensorBitDepth.min);
    EXPECT_EQ(kMonoDual, d.PixelFormat.value);
    std::vector<std::pair<uint16_t, int>> registers;
    // Walks the expected table itself, so the addresses and their order agree and a difference can
    // come just from the values read.
    for (const auto& row : DualAdcTable(true)) {
      registers.emplace_back(row.first, cam.Register(row.first));
    }
    EXPECT_EQ(DualAdcTable(true), registers);
  }
}

TEST_F(Imx675Started, TenBitsAreRefusedInDualMode) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetDualADCMode(ctx(), 2));
  fakehw::MipiImxChip& chip = cam_.chip();
  // The switch into dual mode has written many registers; clearing them leaves just what the
  // refused request might add.
  chip.ClearWrites();
  // The dual mode raised the range's minimum to 12: the range check refuses.
  EXPECT_NE(GC_ERR_SUCCESS, cam_.slots().SetSensorBitDepth(ctx(), 10));
  EXPECT_TRUE(chip.writes().empty());
  EXPECT_EQ(12u, def().SensorBitDepth.value);
  EXPECT_EQ(kMonoDual, def().PixelFormat.value);
}

TEST_F(Imx675Started, BitDepthRegistersBlackLevelAndFormat) {
  struct Case {
    uint32_t depth;
    uint32_t binning;
    int adbit;
    int mdbit;
    int block;
    uint32_t black_level;
    uint32_t format;
  };
  // The last row separates the two depth registers: at binning 2 the sensor converts with ADBIT 0
  // and the short block value, yet still delivers 12 bits with MDBIT 1.
  const Case cases[] = {{12, 1, 1, 1, 0x1F, 200, kMono12},
                        {10, 1, 0, 0, 0x03, 50, kMono10},
                        {12, 2, 0, 1, 0x03, 200, kMono12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, binning " << c.binning);
    // Changes just the stored setting; the depth call that follows reads it to choose the register
    // values.
    def().BinningHorizontal.value = c.binning;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetSensorBitDepth(ctx(), c.depth));
    EXPECT_EQ(c.adbit, cam_.Register(SAL_IMX675_REG_ADBIT));
    EXPECT_EQ(c.mdbit, cam_.Register(SAL_IMX675_REG_MDBIT));
    for (uint16_t i = 0; i < SAL_IMX675_DEPTH_BLOCK_COUNT; ++i) {
      EXPECT_EQ(c.block, cam_.Register(static_cast<uint16_t>(SAL_IMX675_REG_DEPTH_BLOCK + i)));
    }
    EXPECT_EQ(c.depth, def().SensorBitDepth.value);
    // The stored level is in units of the current depth, so the same offset reads 50 at 10 bits
    // and 50 x 4 = 200 at 12, while the register below stays at 50.
    EXPECT_EQ(c.black_level, def().SensorBlackLevelOffsetRaw.value);
    EXPECT_EQ(50, cam_.Register(SAL_IMX675_REG_BLACK_LEVEL));  // 10-bit units
    EXPECT_EQ(c.format, def().PixelFormat.value);
  }
}

TEST(Imx675Colour, DualModeTakesTheColourFormat) {
  Imx675Camera cam(imx675_test::kColour);
  ASSERT_EQ(GC_ERR_SUCCESS, cam.slots().Initialize(cam.ctx()));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetDualADCMode(cam.ctx(), 2));
  EXPECT_EQ(kColourDual, cam.def().PixelFormat.value);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetDualADCMode(cam.ctx(), 0));
  // The 12 bits of the dual mode remain after switching off, so the colour camera ends in its
  // 12-bit format.
  EXPECT_EQ(kColour12, cam.def().PixelFormat.value);
}

// ---------------------------------------------------------------------------
// The USB entry

TEST(Imx675Entry, KnownModelsGetTheirDefinitionAndTheSensorHandlers) {
  for (uint32_t model : {imx675_test::kMono, imx675_test::kColour}) {
    SCOPED_TRACE(model);
    fakehw::Cx3Camera cam(CX3_SENSOR_IMX675, model);
    // Starts from a zeroed context, so the model name and handlers checked below can come just
    // from the entry function.
    sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
    ctx->DAL_context = cam.ctx();
    sal_test::LogCapture log(KV_DL_DETAIL);
    SAL_IMX675_Fill_Handlers(ctx.get());
    EXPECT_EQ(std::string::npos, log.Take().find("Invalid Device Model Name"));
    EXPECT_EQ("ZA-IMX675-" + std::to_string(model),
              std::string(ctx->definition.DeviceModelName.text));
    EXPECT_EQ(&SAL_IMX675_Initialize, ctx->handlers.Initialize);
    EXPECT_EQ(&SAL_IMX675_SetExposureTime, ctx->handlers.SetExposureTime);
    EXPECT_EQ(&SAL_IMX675_SetLineSource, ctx->handlers.SetLineSource);
    // Abort has no function of its own: the slot shares the one for stopping.
    EXPECT_EQ(&SAL_IMX675_AcquisitionStop, ctx->handlers.AcquisitionAbort);
    // The MIPI IMX base underneath.
    EXPECT_EQ(&SAL_IMX_Common_I2C_SetSensorRegister, ctx->handlers.SetSensorRegister);
    EXPECT_EQ(&SAL_IMX_MIPI_SetPixelFormat, ctx->handlers.SetPixelFormat);
  }
}

TEST(Imx675Entry, AnUnknownModelLogsAndStillInstallsTheHandlersWithoutADefinition) {
  // A model number outside the two used above, on the same sensor, so the sensor type matches but
  // the lookup of the definition fails.
  fakehw::Cx3Camera cam(CX3_SENSOR_IMX675, 1581);
  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  ctx->DAL_context = cam.ctx();
  sal_test::LogCapture log(KV_DL_FATAL);
  SAL_IMX675_Fill_Handlers(ctx.get());
  EXPECT_NE(std::string::npos,
            log.Take().find("SAL_IMX675_Fill_Handlers Error: Invalid Device Model Name\n"));
  EXPECT_EQ(std::string::npos, std::string(ctx->definition.DeviceModelName.text).find("IMX675"));
  // The handlers are installed whether or not the model was found, so filled slots do not show
  // that the definition is valid.
  EXPECT_EQ(&SAL_IMX675_Initialize, ctx->handlers.Initialize);
  EXPECT_EQ(&SAL_IMX675_SetDualADCMode, ctx->handlers.SetDualADCMode);
  EXPECT_EQ(&SAL_IMX_Common_I2C_GetSensorRegister, ctx->handlers.GetSensorRegister);
}

TEST(Imx675Entry, BitDepthCheckWrapsTheRangeCheckEvenWhenTheEntryRunsTwice) {
  fakehw::Cx3Camera cam(CX3_SENSOR_IMX675, imx675_test::kMono);
  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  ctx->DAL_context = cam.ctx();
  SAL_IMX675_Fill_Handlers(ctx.get());
  // A second run over the same table must not make the check call itself.
  SAL_IMX675_Install_Handlers(ctx.get());
  // The sensor's check has to remain the outer one, with the general range check saved behind it.
  // Saving the slot again on the second run would store the check as its own inner check and
  // recurse without end.
  ASSERT_EQ(&SAL_IMX675_IsSensorBitDepth_Settable, ctx->handlers.IsSensorBitDepth_Settable);
  SAL_CameraDefinition& d = ctx->definition;
  ASSERT_EQ(10u, d.SensorBitDepth.min);
  ASSERT_EQ(12u, d.SensorBitDepth.max);

  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.IsSensorBitDepth_Settable(ctx.get(), 12));
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.IsSensorBitDepth_Settable(ctx.get(), 10));
  // Outside the definition's range: the saved range check refuses it.
  EXPECT_NE(GC_ERR_SUCCESS, ctx->handlers.IsSensorBitDepth_Settable(ctx.get(), 14));
  // Set directly, so the range's minimum stays at 10; the refusal of 10 bits therefore comes from
  // the wrapper's own rule, and 12 bits must still pass both checks.
  d.DualADCMode.value = 2;
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, ctx->handlers.IsSensorBitDepth_Settable(ctx.get(), 10));
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.IsSensorBitDepth_Settable(ctx.get(), 12));
}

}  // namespace
}  // namespace test_imx675_exposure_test
