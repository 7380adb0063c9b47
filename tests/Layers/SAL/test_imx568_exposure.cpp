// The IMX568 exposure and settings handlers on the kit's CX3 camera with the
// IMX568 chip: frame length and shutter under the register hold and the
// bridge requests of free run, fast trigger and plain triggered operation,
// the exposure minimum, the frame-rate limit, gain in tenths of a dB (kept
// through a trigger-mode switch), black level, the test patterns of the
// sensor's and the bridge's generator, and the USB entry's table.
//
// The examples start from the monochrome camera at 8 bits, no binning, full
// height (2064 lines) and the shortest line, 682 counts (9.3585 us).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "camera_models/SAL_IMX568_USB_Selects.h"
#include "tests/Layers/SAL/imx568_test_support.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx568_exposure_test {
namespace {

using imx568_test::Imx568Camera;
using Request = fakehw::Cx3Personality::Request;

constexpr uint32_t kFullHeight = 2064;
constexpr uint32_t kShortestLine = 682;  // counts at 8 bits, horizontal factor 1
const float kLinePeriod = kShortestLine * SAL_IMX568_COUNT_US;  // 9.3585 us

enum class Style { kFreeRun, kFastTrigger, kTriggered };

void SetStyle(SAL_CameraDefinition& d, Style style) {
  d.TriggerMode.value = style == Style::kFreeRun ? 0 : 1;
  d.FastTriggerMode.value = style == Style::kFastTrigger ? 1 : 0;
}

// The starting point of the examples.
void Prepare(Imx568Camera& cam, Style style = Style::kFreeRun) {
  SAL_CameraDefinition& d = cam.def();
  d.PixelColorFilter.value = SAL_IMX568_FILTER_MONO;
  d.SensorBitDepth.value = 8;
  d.BinningHorizontal.value = 1;
  d.BinningVertical.value = 1;
  d.DecimationHorizontal.value = 1;
  d.DecimationVertical.value = 1;
  d.Height.value = kFullHeight;
  d.HeightMax.max = kFullHeight;
  d.SensorLinePeriod.value = kLinePeriod;
  d.ExposureTime = {1000.0f, 11.8285f, 30000000.0f, 0, 1};
  d.AcquisitionTimingMode.value = 0;
  d.AcquisitionFrameRate = {30.0f, 0.1f, 10000.0f, 0, 1};
  d.Gain = {0.0f, 0.0f, 48.0f, 0, 1};
  SetStyle(d, style);
}

fakehw::MipiImxChip& Chip(Imx568Camera& cam) { return *cam.bridge().chip(); }

// The requests from `from` on as words: a sensor write as its register
// ("3034"), another request as "#" and its code.
std::vector<std::string> Words(const std::vector<Request>& log, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < log.size(); ++i) {
    char word[16];
    if (log[i].request == imx568_test::kI2cWrite) {
      std::snprintf(word, sizeof(word), "%04X", log[i].index);
    } else {
      std::snprintf(word, sizeof(word), "#%u", log[i].request);
    }
    out.emplace_back(word);
  }
  return out;
}

// The requests of one code from `from` on.
std::vector<Request> Of(const std::vector<Request>& log, size_t from, uint16_t code) {
  std::vector<Request> out;
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].request == code) out.push_back(log[i]);
  }
  return out;
}

float AsFloat(uint32_t word) {
  float f = 0.0f;
  std::memcpy(&f, &word, sizeof(f));
  return f;
}

const std::vector<std::string> kFrameUnderHold = {"3034", "30D4", "30D5", "30D6",
                                                  "3240", "3241", "3242", "3034"};

// ---------------------------------------------------------------------------
// Free-running exposure

// Whole lines x of the exposure: the frame is the window's minimum (2186
// lines) until x + gmtwt (22) + 4 exceeds it, the shutter starts x lines
// before its end, and the stored exposure is what x lines give.
TEST(Imx568Exposure, FreeRunFrameAndShutterFollowTheExposureLines) {
  struct Case {
    float exposure_us;
    uint32_t frame_lines;
    uint32_t shutter;
    float stored_us;
  };
  const Case cases[] = {
      {1000.0f, 2186, 2079, 1003.83f},    // x = 107
      {30000.0f, 3231, 26, 29996.43f},    // x = 3205: the frame grows to x + 26
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure_us);
    Imx568Camera cam;
    Prepare(cam);
    ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), c.exposure_us), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Registers(SAL_IMX568_REG_FRAME_LENGTH, 3), c.frame_lines);
    EXPECT_EQ(cam.Registers(SAL_IMX568_REG_SHUTTER, 3), c.shutter);
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.frame_lines);
    EXPECT_NEAR(cam.def().ExposureTime.value, c.stored_us, 0.01f);
    // Only the six timing registers are held together, and the hold is let go.
    const auto groups = Chip(cam).HeldGroups();
    ASSERT_EQ(groups.size(), 1u);
    std::vector<uint16_t> held;
    for (const auto& w : groups[0]) held.push_back(w.reg);
    EXPECT_EQ(held, (std::vector<uint16_t>{0x30D4, 0x30D5, 0x30D6, 0x3240, 0x3241, 0x3242}));
    EXPECT_FALSE(Chip(cam).Held());
  }
}

// An exposure below the minimum is raised to it, with the warning.
TEST(Imx568Exposure, BelowTheMinimumIsRaisedWithAWarning) {
  Imx568Camera cam;
  Prepare(cam);
  int32_t result = -1;
  const std::string log = kvtest::LoggedAt(
      2, [&] { result = cam.slots().SetExposureTime(cam.ctx(), 5.0f); });
  EXPECT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_IMX568_SetExposureTime Warning: Exposure time is limited by min (11.83)"),
            std::string::npos)
      << log;
  EXPECT_NEAR(cam.def().ExposureTime.value, 11.8285f, 0.001f);  // one line
  EXPECT_EQ(cam.Registers(SAL_IMX568_REG_SHUTTER, 3), 2185u);
}

// ---------------------------------------------------------------------------
// The three trigger styles

// The hold brackets the frame length and shutter only; the bridge hears of
// a triggered exposure after it: fast trigger 97 and 88; plain triggered
// 97, 88, timing parameter 1, 99 and timing parameter 2.
TEST(Imx568Exposure, EachTriggerStyleSendsItsBridgeRequestsAfterTheHold) {
  struct Case {
    Style style;
    std::vector<std::string> after_hold;
  };
  const Case cases[] = {
      {Style::kFreeRun, {}},
      {Style::kFastTrigger, {"#97", "#88"}},
      {Style::kTriggered, {"#97", "#88", "#106", "#107", "#99", "#106", "#107"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    Imx568Camera cam;
    Prepare(cam, c.style);
    const size_t mark = cam.bridge().Log().size();
    ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
    std::vector<std::string> expected = kFrameUnderHold;
    expected.insert(expected.end(), c.after_hold.begin(), c.after_hold.end());
    EXPECT_EQ(Words(cam.bridge().Log(), mark), expected);
    EXPECT_EQ(cam.def().LinesPerFrame.value, 2186u);
    // Triggered, the exposure lines are the bridge's: the shutter keeps the frame.
    const uint32_t shutter = c.style == Style::kFreeRun ? 2079 : 2186;
    EXPECT_EQ(cam.Registers(SAL_IMX568_REG_SHUTTER, 3), shutter);
  }
}

// Fast trigger: the bridge exposes e - 2.53 - gmrwt lines (4 x 9.3585) =
// 960.04 us, the stored exposure is the request again (1000), and the wait
// after it is the frame's spare lines, 2186 - 2064 - 1 - 26 - 75 = 20, in
// whole us (187).
TEST(Imx568Exposure, FastTriggerSendsTheEdgeExposureAndTheSpareLines) {
  Imx568Camera cam;
  Prepare(cam, Style::kFastTrigger);
  const size_t mark = cam.bridge().Log().size();
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  const auto log = cam.bridge().Log();
  ASSERT_EQ(Of(log, mark, 97).size(), 1u);
  EXPECT_NEAR(AsFloat(Of(log, mark, 97)[0].Word()), 960.036f, 0.001f);
  ASSERT_EQ(Of(log, mark, 88).size(), 1u);
  EXPECT_EQ(Of(log, mark, 88)[0].Word(), 187u);
  EXPECT_NEAR(cam.def().ExposureTime.value, 1000.0f, 0.001f);

  // Short exposures give the bridge at least 1 us.
  const size_t mark2 = cam.bridge().Log().size();
  cam.def().ExposureTime.min = 0.0f;
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 20.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(AsFloat(Of(cam.bridge().Log(), mark2, 97)[0].Word()), 1.0f);
}

// Plain triggered: whole lines (107 x 9.3585 = 1001.36 us), no wait, the
// read-out time (gmrwt + gmtwt + 5 = 31 lines, 290 us) as timing parameter
// 1, the line period, and timing parameter 2 := 1.
TEST(Imx568Exposure, PlainTriggeredSendsWholeLinesAndTheReadoutTiming) {
  Imx568Camera cam;
  Prepare(cam, Style::kTriggered);
  const size_t mark = cam.bridge().Log().size();
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  const auto log = cam.bridge().Log();
  EXPECT_NEAR(AsFloat(Of(log, mark, 97)[0].Word()), 1001.3585f, 0.001f);
  EXPECT_EQ(Of(log, mark, 88)[0].Word(), 0u);
  std::vector<uint32_t> pairs;  // index, value, index, value
  for (size_t i = mark; i < log.size(); ++i) {
    if (log[i].request == 106 || log[i].request == 107) pairs.push_back(log[i].Word());
  }
  EXPECT_EQ(pairs, (std::vector<uint32_t>{1, 290, 2, 1}));
  EXPECT_EQ(AsFloat(Of(log, mark, 99)[0].Word()), kLinePeriod);
  EXPECT_NEAR(cam.def().ExposureTime.value, 1003.83f, 0.01f);
}

// A write refused inside the hold ends the exposure (or the gain) with the
// write's code: the hold is still let go, nothing after the failing write
// is sent (no bridge request either), and nothing is stored.
TEST(Imx568Exposure, AWriteRefusedInsideTheHoldReleasesIt) {
  Imx568Camera cam;
  Prepare(cam, Style::kFastTrigger);
  // The code a refused sensor write answers.
  Chip(cam).FailWrite(0x3999);
  const int32_t refused = SAL_Kit_WriteSensorRegister(cam.ctx(), 0x3999, 1);
  ASSERT_NE(refused, GC_ERR_SUCCESS);

  Chip(cam).FailWrite(SAL_IMX568_REG_SHUTTER);
  cam.def().LinesPerFrame.value = 7;
  const size_t mark = cam.bridge().Log().size();
  int32_t result = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(
      4, [&] { result = cam.slots().SetExposureTime(cam.ctx(), 2000.0f); });
  EXPECT_EQ(result, refused);
  EXPECT_FALSE(Chip(cam).Held());
  EXPECT_EQ(Words(cam.bridge().Log(), mark),
            (std::vector<std::string>{"3034", "30D4", "30D5", "30D6", "3240", "3034"}));
  EXPECT_EQ(cam.def().ExposureTime.value, 1000.0f);
  EXPECT_EQ(cam.def().LinesPerFrame.value, 7u);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX568_Handlers "
                     "SAL_IMX568_SetExposureTime/Line:"),
            std::string::npos)
      << log;

  // The gain's hold the same way.
  cam.def().Gain.value = 3.0f;
  Chip(cam).FailWrite(0x3515);
  int32_t gain_result = GC_ERR_SUCCESS;
  kvtest::LoggedAt(4, [&] { gain_result = cam.slots().SetGain(cam.ctx(), 5.75f); });
  EXPECT_EQ(gain_result, refused);
  EXPECT_FALSE(Chip(cam).Held());
  EXPECT_EQ(cam.def().Gain.value, 3.0f);
}

// ---------------------------------------------------------------------------
// Exposure minimum and frame rate

TEST(Imx568Exposure, TheMinimumDependsOnTheTriggerStyle) {
  struct Case {
    Style style;
    float minimum_us;
  };
  const Case cases[] = {
      {Style::kFreeRun, 11.8285f},      // one line + 2.47
      {Style::kTriggered, 11.8285f},
      {Style::kFastTrigger, 40.964f},   // gmrwt 4 lines + 1 + 2.53
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    Imx568Camera cam;
    Prepare(cam, c.style);
    cam.def().ExposureTime.min = 0.0f;
    float minimum = 0.0f;
    ASSERT_EQ(cam.slots().GetExposureTime_Min(cam.ctx(), &minimum), GC_ERR_SUCCESS);
    EXPECT_NEAR(minimum, c.minimum_us, 0.001f);
    EXPECT_EQ(cam.def().ExposureTime.min, minimum);
  }
}

// Fast trigger needs the sensor's specific values: without a row for the
// bit depth the minimum fails with their code; a null output is refused.
TEST(Imx568Exposure, TheMinimumRefusesAMissingRowAndANullOutput) {
  Imx568Camera cam;
  Prepare(cam, Style::kFastTrigger);
  cam.def().SensorBitDepth.value = 14;
  float minimum = 0.0f;
  EXPECT_EQ(cam.slots().GetExposureTime_Min(cam.ctx(), &minimum), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.slots().GetExposureTime_Min(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// With the frame-rate limit the frame lasts at least one period in lines,
// rounded up: 10 fps 10686 lines, 1 fps 106855 (the first to need the
// third byte); the shutter keeps the 107 exposure lines.
TEST(Imx568Exposure, TheFrameRateLimitStretchesTheFrame) {
  struct Case {
    float fps;
    uint32_t frame_lines;
    std::vector<int> bytes;
  };
  const Case cases[] = {
      {10.0f, 10686, {0xBE, 0x29, 0x00}},
      {1.0f, 106855, {0x67, 0xA1, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    Imx568Camera cam;
    Prepare(cam);
    cam.def().AcquisitionTimingMode.value = 2;
    ASSERT_EQ(cam.slots().SetAcquisitionFrameRate(cam.ctx(), c.fps), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().AcquisitionFrameRate.value, c.fps);
    const std::vector<int> bytes = {cam.Register(0x30D4), cam.Register(0x30D5),
                                    cam.Register(0x30D6)};
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.frame_lines);
    EXPECT_EQ(cam.Registers(SAL_IMX568_REG_SHUTTER, 3), c.frame_lines - 107);
  }
}

// The shutter field holds 20 bits and the sensor exposes the frame minus
// the shutter: a frame-rate limit whose frame the field cannot reach is cut
// to the longest frame it reaches, so the exposure stays what it reads. At
// the models' lowest rate, 0.1 fps, the period is 1068548 lines of 9.3585
// us; with 107 exposure lines the longest frame is 107 + 0xFFFFF.
TEST(Imx568Exposure, TheFrameRateLimitStopsWhereTheShutterFieldReaches) {
  struct Case {
    const char* what;
    Style style;
    float fps;
    uint32_t frame_lines;
  };
  const Case cases[] = {
      {"free run, the lowest rate", Style::kFreeRun, 0.1f, 107 + 0xFFFFF},
      {"free run, just within the field", Style::kFreeRun, 0.102f, 1047597},
      {"plain triggered, the lowest rate", Style::kTriggered, 0.1f, 0xFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Imx568Camera cam;
    Prepare(cam, c.style);
    cam.def().AcquisitionTimingMode.value = 2;
    ASSERT_EQ(cam.slots().SetAcquisitionFrameRate(cam.ctx(), c.fps), GC_ERR_SUCCESS);
    const uint32_t frame = cam.Registers(SAL_IMX568_REG_FRAME_LENGTH, 3);
    const uint32_t shutter = cam.Registers(SAL_IMX568_REG_SHUTTER, 3);
    EXPECT_EQ(frame, c.frame_lines);
    EXPECT_LE(shutter, 0xFFFFFu) << "every shutter bit reaches the sensor";
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.frame_lines);
    if (c.style == Style::kFreeRun) {
      // What the sensor exposes: the frame minus the 20-bit shutter.
      EXPECT_EQ(frame - (shutter & 0xFFFFF), 107u);
      EXPECT_NEAR(cam.def().ExposureTime.value, 1003.83f, 0.01f);
    }
  }
}

// In free run the frame rate does not stretch the frame; a refused rate is
// not stored and programs nothing.
TEST(Imx568Exposure, TheFrameRateActsOnlyInItsTimingMode) {
  Imx568Camera cam;
  Prepare(cam);
  ASSERT_EQ(cam.slots().SetAcquisitionFrameRate(cam.ctx(), 1.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().LinesPerFrame.value, 2186u);

  const size_t mark = cam.bridge().Log().size();
  EXPECT_NE(cam.slots().SetAcquisitionFrameRate(cam.ctx(), 20000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().AcquisitionFrameRate.value, 1.0f);
  EXPECT_EQ(cam.bridge().Log().size(), mark);
}

// ---------------------------------------------------------------------------
// Gain

// The sensor takes tenths of a dB (truncated) into 0x3514 and bit 0 of
// 0x3515 under the hold; the stored and read-back gain is what was
// programmed.
TEST(Imx568Gain, GainIsProgrammedAndAnsweredInTenthsOfADecibel) {
  struct Case {
    float gain_db;
    int low;
    int high;
    float programmed_db;
  };
  const Case cases[] = {
      {5.75f, 57, 0, 5.7f},
      {24.0f, 0xF0, 0, 24.0f},
      {25.6f, 0x00, 1, 25.6f},  // code 256: the ninth bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain_db);
    Imx568Camera cam;
    Prepare(cam);
    ASSERT_EQ(cam.slots().SetGain(cam.ctx(), c.gain_db), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Register(0x3514), c.low);
    EXPECT_EQ(cam.Register(0x3515), c.high);
    EXPECT_EQ(cam.def().Gain.value, c.programmed_db);
    float read = -1.0f;
    ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &read), GC_ERR_SUCCESS);
    EXPECT_EQ(read, c.programmed_db);
    const auto groups = Chip(cam).HeldGroups();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].size(), 2u);
    EXPECT_EQ(groups[0][0].reg, 0x3514);
    EXPECT_EQ(groups[0][1].reg, 0x3515);
    EXPECT_FALSE(Chip(cam).Held());
  }
}

// The selector is stored and changes nothing that SetGain writes; a gain
// the definition refuses writes nothing.
TEST(Imx568Gain, TheSelectorIsOnlyStoredAndARefusedGainWritesNothing) {
  Imx568Camera cam;
  Prepare(cam);
  ASSERT_EQ(cam.slots().SetGainSelector(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().GainSelector.value, 1u);
  ASSERT_EQ(cam.slots().SetGain(cam.ctx(), 5.75f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Register(0x3514), 57);

  const size_t mark = cam.bridge().Log().size();
  EXPECT_NE(cam.slots().SetGain(cam.ctx(), 60.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.bridge().Log().size(), mark);
  EXPECT_EQ(cam.def().Gain.value, 5.7f);
}

// A switch into plain triggered operation reprograms the sensor and
// replays the stored gain: the replay programs the same 57, not 50.
TEST(Imx568Gain, TheTriggerModeSwitchReplaysTheProgrammedGain) {
  Imx568Camera cam;
  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.ctx()->sensor_operating_mode, 0u);
  cam.def().FastTriggerMode.value = 0;
  ASSERT_EQ(cam.slots().SetGain(cam.ctx(), 5.75f), GC_ERR_SUCCESS);
  Chip(cam).SetReg(0x3514, 0);  // the replay must write it again
  Chip(cam).ClearWrites();

  ASSERT_EQ(cam.slots().SetTriggerMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.ctx()->sensor_operating_mode, 1u);
  const auto gain_writes = Chip(cam).WritesOf(0x3514);
  ASSERT_FALSE(gain_writes.empty());
  EXPECT_EQ(gain_writes.back().value, 57);
  EXPECT_EQ(cam.Register(0x3514), 57);
  EXPECT_EQ(cam.def().Gain.value, 5.7f);
  float read = 0.0f;
  ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &read), GC_ERR_SUCCESS);
  EXPECT_EQ(read, 5.7f);
}

// ---------------------------------------------------------------------------
// Black level

TEST(Imx568BlackLevel, UpTo4095IsWrittenAndAboveIsRefused) {
  Imx568Camera cam;
  Prepare(cam);
  ASSERT_EQ(cam.slots().SetSensorBlackLevelOffsetRaw(cam.ctx(), 4095), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Register(0x35B4), 0xFF);
  EXPECT_EQ(cam.Register(0x35B5), 0x0F);
  EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, 4095u);

  const size_t mark = cam.bridge().Log().size();
  int32_t result = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(
      4, [&] { result = cam.slots().SetSensorBlackLevelOffsetRaw(cam.ctx(), 4096); });
  EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("SAL_IMX568_SetSensorBlackLevelOffsetRaw ERROR: BlackLevelOffset - out of "
                     "range\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(cam.bridge().Log().size(), mark);
  EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, 4095u);
}

// ---------------------------------------------------------------------------
// Test patterns

// The sensor's test image (3) darkens the black level registers but keeps
// the stored black level, so the image (0) gets the user's value back.
TEST(Imx568TestPattern, TheSensorTestImageKeepsTheStoredBlackLevel) {
  Imx568Camera cam;
  Prepare(cam);
  SAL_CameraDefinition& d = cam.def();
  d.TestPatternGeneratorSelector.value = 0;
  ASSERT_EQ(cam.slots().SetSensorBlackLevelOffsetRaw(cam.ctx(), 300), GC_ERR_SUCCESS);

  struct Step {
    uint32_t pattern;
    std::vector<int> generator;  // 0x3520, 0x3540, 0x3550, 0x3551
    std::vector<int> black;      // 0x35B4, 0x35B5
  };
  const Step steps[] = {
      {3, {0x1F, 0, 7, 3}, {0, 0}},
      {0, {0x10, 1, 2, 0}, {0x2C, 0x01}},  // 300 again
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pattern);
    ASSERT_EQ(cam.slots().SetTestPattern(cam.ctx(), s.pattern), GC_ERR_SUCCESS);
    EXPECT_EQ((std::vector<int>{cam.Register(0x3520), cam.Register(0x3540), cam.Register(0x3550),
                                cam.Register(0x3551)}),
              s.generator);
    EXPECT_EQ((std::vector<int>{cam.Register(0x35B4), cam.Register(0x35B5)}), s.black);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, 300u);
    EXPECT_EQ(d.TestPattern.value, s.pattern);
    EXPECT_EQ(cam.ctx()->sensor_test_pattern, s.pattern);
  }
}

// The bridge's generator: 11 sets the bridge's test-pattern flag, 0 clears
// it; the payload follows (requests 100 and 101 go out while it runs).
TEST(Imx568TestPattern, TheBridgeGeneratorSwitchesTheBridgeFlag) {
  Imx568Camera cam;
  Prepare(cam);
  cam.def().TestPatternGeneratorSelector.value = 2;
  const size_t mark = cam.bridge().Log().size();
  ASSERT_EQ(cam.slots().SetTestPattern(cam.ctx(), 11), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.dal()->cx3_test_pattern_on, 1);
  EXPECT_EQ(cam.def().TestPattern.value, 11u);
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 0u);
  EXPECT_EQ(Of(cam.bridge().Log(), mark, 101).size(), 1u);

  ASSERT_EQ(cam.slots().SetTestPattern(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.dal()->cx3_test_pattern_on, 0);
  EXPECT_EQ(cam.def().TestPattern.value, 0u);
}

// Refusals: while acquiring -1005; a pattern the chosen generator does not
// make, and another selector, -1003 with their messages; nothing stored,
// and the bridge's pattern that was running keeps running.
TEST(Imx568TestPattern, RefusalsStoreNothing) {
  static const uint32_t kPatternsAllowed[] = {0, 3, 5, 11};
  struct Case {
    const char* what;
    uint32_t selector;
    uint32_t pattern;
    bool acquiring;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"acquiring", 0, 3, true, GC_ERR_ACCESS_DENIED,
       "SAL_IMX568_SetTestPattern ERROR: acquisition is running\n"},
      {"pattern 5 on the sensor", 0, 5, false, GC_ERR_NOT_IMPLEMENTED,
       "SAL_IMX568_SetTestPattern - ERROR: unsupported test pattern 5\n"},
      {"pattern 11 on the sensor", 0, 11, false, GC_ERR_NOT_IMPLEMENTED,
       "SAL_IMX568_SetTestPattern - ERROR: unsupported test pattern 11\n"},
      {"pattern 3 on the bridge", 2, 3, false, GC_ERR_NOT_IMPLEMENTED,
       "SAL_IMX568_SetTestPattern - ERROR: unsupported test pattern 3\n"},
      {"selector 1", 1, 0, false, GC_ERR_NOT_IMPLEMENTED,
       "SAL_IMX568_SetTestPattern - ERROR: invalid selector\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Imx568Camera cam;
    Prepare(cam);
    SAL_CameraDefinition& d = cam.def();
    d.TestPattern.list = kPatternsAllowed;
    d.TestPattern.count = 4;
    d.TestPattern.value = 11;
    cam.dal()->cx3_test_pattern_on = 1;
    d.TestPatternGeneratorSelector.value = c.selector;
    cam.ctx()->acquisition_running = c.acquiring ? 1 : 0;
    const size_t mark = cam.bridge().Log().size();
    int32_t result = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(
        4, [&] { result = cam.slots().SetTestPattern(cam.ctx(), c.pattern); });
    EXPECT_EQ(result, c.code);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(d.TestPattern.value, 11u);
    EXPECT_EQ(cam.dal()->cx3_test_pattern_on, 1);
    EXPECT_EQ(cam.ctx()->sensor_test_pattern, 0u);
    EXPECT_EQ(cam.bridge().Log().size(), mark);
  }
}

// The definition's pattern list (0, 3, 11) refuses 5 before anything.
TEST(Imx568TestPattern, TheDefinitionRefusesAPatternOutsideItsList) {
  Imx568Camera cam;
  Prepare(cam);
  const size_t mark = cam.bridge().Log().size();
  EXPECT_NE(cam.slots().SetTestPattern(cam.ctx(), 5), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.bridge().Log().size(), mark);
  EXPECT_EQ(cam.def().TestPattern.value, 0u);
}

// ---------------------------------------------------------------------------
// The USB entry

// Each model id gets its own definition (1590 and 1984 mono, 1589 colour);
// another id none, without a word; every id gets the IMX568 slots over the
// MIPI IMX base and no common handlers.
TEST(Imx568Entry, EachModelGetsItsDefinitionAndTheSameSlots) {
  struct Case {
    uint32_t model_id;
    const char* model_name;
    uint32_t colour_filter;
  };
  const Case cases[] = {
      {1590, "ZA-IMX568-1590", 1},
      {1984, "ZA-IMX568-1984", 1},
      {1589, "ZA-IMX568-1589", 3},
      {1234, "", 0},
  };
  sal_test::ContextPtr defaults = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(defaults.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    fakehw::VirtualClock clock;
    fakehw::Cx3Camera camera(fakehw::kSensorTypeImx568, c.model_id);
    sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
    ctx->DAL_context = camera.ctx();
    const std::string log = kvtest::LoggedAt(0, [&] { SAL_IMX568_Fill_Handlers(ctx.get()); });
    EXPECT_EQ(log, "");
    EXPECT_STREQ(ctx->definition.DeviceModelName.text, c.model_name);
    EXPECT_EQ(ctx->definition.PixelColorFilter.value, c.colour_filter);

    const SAL_Handlers& h = ctx->handlers;
    EXPECT_EQ(h.SetExposureTime, &SAL_IMX568_SetExposureTime);
    EXPECT_EQ(h.GetGain, &SAL_IMX568_GetGain);
    EXPECT_EQ(h.SetTestPattern, &SAL_IMX568_SetTestPattern);
    EXPECT_EQ(h.AcquisitionAbort, &SAL_IMX568_AcquisitionStop);
    EXPECT_EQ(h.SetPixelFormat, &SAL_IMX_MIPI_SetPixelFormat);
    EXPECT_EQ(h.GetLineStatus, &SAL_IMX_MIPI_Common_GetLineStatus);
    EXPECT_EQ(h.SetExposureMode, defaults->handlers.SetExposureMode);
    EXPECT_EQ(h.FillSalHandlers, defaults->handlers.FillSalHandlers);
  }
}

}  // namespace
}  // namespace test_imx568_exposure_test
