// The IMX927 sensor file's timing on a kit board: the line period in
// sensor clocks (free run) and line-timer counts (triggered), the exposure
// minimum, the exposure with its frame length, shutter and camera
// registers, the multi-slope shutters and HDR voltages, the die
// temperature, the identity check and the trigger-mode switch that
// re-initialises the sensor and replays the features.
//
// The camera starts as opened: 12 bits, no binning, link variant 0, the
// full window of 10240 rows, a line period of 190 sensor clocks
// (4.4262218 us), so u = 2, VMAX 10452 and GMRWT/GMTWT/GSDLY 4/8/6.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Internal.h"
#include "tests/Layers/SAL/imx927_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/log_capture.h"

namespace test_imx927_exposure_test {
namespace {

using imx927_test::Imx927Camera;
using imx927_test::Quiet;

constexpr uint32_t kFreeRun = SAL_IMX927_MODE_FREE_RUN;
constexpr uint32_t kTriggered = SAL_IMX927_MODE_TRIGGERED;

// Camera registers.
constexpr uint32_t kReg64 = 64;
// Bit 1 of this register is the exposure update request. The exposure test seeds bit 0 and expects
// 0x3, so the driver has to read, modify and write it back.
constexpr uint32_t kReg65 = 65;
constexpr uint32_t kReg68 = 68;
constexpr uint32_t kReg75 = 75;

// Sensor registers.
constexpr uint32_t kHmax = 0x02D8;
// Sensor registers are one byte wide and a larger value lies low byte first at consecutive
// addresses. The tests read HMAX as two bytes, VMAX and the shutters as three, so 0x02D6 is the
// top byte of VMAX.
constexpr uint32_t kVmax = 0x02D4;
constexpr uint32_t kShutter = 0x0440;
constexpr uint32_t kShutter2 = 0x0444;
constexpr uint32_t kShutter3 = 0x0448;
constexpr uint32_t kShutterUpdate = 0x0234;
constexpr uint32_t kMultiSlopeA = 0x02B8;
constexpr uint32_t kMultiSlopeB = 0x0603;
constexpr uint32_t kOperatingMode = 0x0600;
constexpr uint32_t kTriggerSelect = 0x0480;
constexpr uint32_t kStandby = 0x0200;

// The opened camera's line period: 190 counts of 1 / 42.926 us.
const float kP = imx927_test::kLinePeriod12;

// The HDR reference DAC: converter 4 of the power stage, 256 steps of
// 4.84 V; a voltage is programmed to within one step.
constexpr double kDacStep = 4.84 / 256;

constexpr uint32_t kTriggerModes[] = {0, 1};
constexpr uint32_t kPixelFormats[] = {imx927_test::kMono8};

// The test camera with the features the opened models show besides the
// fixture's, and the identity id with the filter bit of a mono (1) or
// colour sensor.
class Camera : public Imx927Camera {
 public:
  // The base class is built before this body runs, so the chip's identity has to travel in the
  // options, while the feature entries can be filled in afterwards through def().
  explicit Camera(uint32_t interface_type = imx927_test::kPcieBoard, bool filter_bit = true,
                  uint32_t id = fakehw::kImx927Id)
      : Imx927Camera(Make(interface_type, filter_bit, id)) {
    SAL_CameraDefinition& d = def();
    sal_common_test::MakeEnum(d.TriggerMode, kTriggerModes);
    sal_common_test::MakeEnum(d.PixelFormat, kPixelFormats);
    sal_common_test::MakeEnum(d.DecimationSelector, imx927_test::kBinningSelectors);
    imx927_test::Available(d.MultiSlopeExposureLimit, 0, 0, 1000000, 1);
    imx927_test::Available(d.MultiSlopeSaturationThreshold, 0, 0, 760000, 1);
  }

  // An n-byte value from the last writes to n sensor registers from
  // address on.
  uint32_t SensorValue(uint32_t address, uint32_t bytes) const {
    // The bytes are joined low byte first: 0xF7, 0x13, 0x00 give 0x0013F7, which is 5111. A byte
    // that was not written gives 0xDEADBEEF, which no two or three byte expectation can equal, so
    // a missing write cannot pass as a zero.
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
      const int64_t b = LastSensorWrite(address + i);
      if (b < 0) return 0xDEADBEEFu;
      value |= static_cast<uint32_t>(b) << (8 * i);
    }
    return value;
  }
  // The newest value written to a camera register, with the same 0xDEADBEEF marker when there was
  // no write. Tests that care about the number of writes compare the whole CameraWritesTo list
  // instead.
  uint32_t LastCameraWrite(uint32_t reg) const {
    const std::vector<uint32_t> w = CameraWritesTo(reg);
    return w.empty() ? 0xDEADBEEFu : w.back();
  }
  // The DAC writes of the power stage as (address, output volts).
  std::vector<std::pair<uint32_t, double>> DacWrites() {
    // Decodes all words the power stage has logged, so the result grows over a test unless the
    // logs are cleared. The two expectations reject a DAC write that goes to another converter or
    // channel, wherever the helper is called from.
    std::vector<std::pair<uint32_t, double>> out;
    for (const fakehw::PowerStageWord& w : fakehw::DecodePowerStageWords(power_stage().words())) {
      if (!w.dac_write) continue;
      EXPECT_EQ(w.select, 4u);
      EXPECT_EQ(w.channel, 0u);
      out.emplace_back(w.address, fakehw::Imx927RegulatorVolts(w));
    }
    return out;
  }
  // The power-sequence controller's output port writes.
  std::vector<uint8_t> PortWrites() {
    return power_controller().PortWrites(fakehw::LensPowerController::kOutputPort);
  }
  // The sensor operating (its standby register at 0x60).
  void Operate() { SetSensorReg(kStandby, fakehw::kImx927Operating); }

 private:
  // Static because it runs while the base class argument is being evaluated, when no member of the
  // object may be used yet.
  static imx927_test::Options Make(uint32_t interface_type, bool filter_bit, uint32_t id) {
    imx927_test::Options o;
    o.interface_type = interface_type;
    fakehw::SetImx927Identity(&o.chip, id, filter_bit);
    return o;
  }
};

// A settable check that refuses with a code of its own. A setter that passes -10003 through
// unchanged shows that the check stopped it and not an error found further on.
int32_t Refuse(SAL_Context*, float) { return -10003; }

// The sensor register slot of a sensor type whose register window reaches
// the identity: the identity bytes of 0x9087, mono.
int32_t AnswerIdentity(SAL_Context*, uint32_t address, uint32_t* value) {
  *value = address == 0x2A20 ? 0x87 : address == 0x2A21 ? 0x90 : address == 0x2A22 ? 0x04 : 0;
  // Taken low byte first the three answers form 0x049087: the id 0x9087 with bit 18, the filter
  // bit, set above it.
  return GC_ERR_SUCCESS;
}
// The same refusal for the slots that take an integer value, as the slot types differ in their
// parameter.
int32_t RefuseU32(SAL_Context*, uint32_t) { return -10003; }

// A handler slot is a plain function pointer and cannot capture anything, so the frame rate that
// AnswerFps returns is handed over here. Set it before the setter under test runs.
float g_fps = 0.0f;
int32_t AnswerFps(SAL_Context*, float* fps) {
  *fps = g_fps;
  return GC_ERR_SUCCESS;
}

bool Contains(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Line period

TEST(Imx927LinePeriod, CountsSensorClocksFreeRunningAndLineTimerCountsTriggered) {
  // The period is the value after rounding to whole counts, the minimum is the bound the setter
  // leaves in the feature, and hmax is expected in both modes, also when the line timer sets the
  // pace.
  struct Case {
    const char* name;
    uint32_t interface_type;
    uint32_t mode;
    float request;
    double period;
    double minimum;
    uint32_t hmax;
    int64_t line_timer;  // register 75; -1: not written
  };
  // Free running, 10 us is 429.26 clocks of 1 / 42.926 us, rounded up to 430, or 10.01724 us.
  // Triggered, 743 counts of 0.013468 us give 10.00673 us. That is 429.55 sensor clocks, and HMAX
  // takes 429, rounded down, so that the sensor's line does not outlast the timer's. At the
  // triggered minimum 331 counts are 191.36 clocks and HMAX takes 191.
  const Case cases[] = {
      {"free run 10 us: 430 clocks", 8, kFreeRun, 10.0f, 10.01724, 4.42622, 430, -1},
      {"free run below the minimum", 8, kFreeRun, 1.0f, 4.42622, 4.42622, 190, -1},
      {"triggered 10 us: 743 counts", 8, kTriggered, 10.0f, 10.00673, 4.45791, 429, 743},
      {"triggered below the minimum", 8, kTriggered, 1.0f, 4.45791, 4.45791, 191, 331},
      {"variant 2: 111 clocks", 9, kFreeRun, 1.0f, 2.58585, 2.58585, 111, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam(c.interface_type);
    // The mode is planted in the context directly, which avoids the sensor restart of a real
    // switch and keeps its register writes out of the logs.
    cam.ctx()->sensor_operating_mode = c.mode;
    // A lower minimum of an earlier mode lets the request through its
    // settable check.
    cam.def().SensorLinePeriod.min = 1.0f;
    ASSERT_EQ(SAL_IMX927_SetSensorLinePeriod(cam.ctx(), c.request), GC_ERR_SUCCESS);
    EXPECT_NEAR(cam.def().SensorLinePeriod.value, c.period, 5e-5);
    EXPECT_NEAR(cam.def().SensorLinePeriod.min, c.minimum, 5e-5);
    EXPECT_EQ(cam.SensorValue(kHmax, 2), c.hmax);
    const std::vector<uint32_t> timer = cam.CameraWritesTo(kReg75);
    if (c.line_timer < 0) {
      // Free running, the line timer must be left alone, so a write of even the right period
      // counts as a failure here.
      EXPECT_TRUE(timer.empty());
    } else {
      EXPECT_EQ(timer, std::vector<uint32_t>{static_cast<uint32_t>(c.line_timer)});
    }
  }
}

// A new line period changes what a line count means, so the setter has to recompute the exposure
// minimum and then program the current 1000 us again in the new lines.
TEST(Imx927LinePeriod, RenewsTheExposureBoundsAndReappliesTheExposure) {
  Camera cam;
  ASSERT_EQ(SAL_IMX927_SetSensorLinePeriod(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
  // The minimum of the new period: 2u lines + 5.12 us.
  EXPECT_NEAR(cam.def().ExposureTime.min, 45.18896, 5e-5);
  // 1000 us in lines of 10.01724 us: (1000 - 5.12) / P + 0.5 -> 99.
  EXPECT_EQ(cam.CameraWritesTo(kReg68), std::vector<uint32_t>{99});
}

// ---------------------------------------------------------------------------
// Exposure minimum

TEST(Imx927Exposure, MinimumIsTwoStepsFreeRunningAndGmrwtPlusOneStepsTriggered) {
  struct Case {
    uint32_t mode;
    double minimum;
  };
  // Free running: 2 steps of u = 2 lines are 4 lines, 17.70489 us, plus 5.12 us. Triggered: GMRWT
  // + 1 = 5 steps are 10 lines, 44.26222 us, plus an offset of 2.14 us instead of 5.12.
  for (const Case c : {Case{kFreeRun, 22.82489}, Case{kTriggered, 46.40222}}) {
    SCOPED_TRACE(c.mode);
    Camera cam;
    cam.ctx()->sensor_operating_mode = c.mode;
    float minimum = 0.0f;
    ASSERT_EQ(SAL_IMX927_GetExposureTime_Min(cam.ctx(), &minimum), GC_ERR_SUCCESS);
    EXPECT_NEAR(minimum, c.minimum, 5e-5);
    // The minimum goes to the caller and into the feature's lower bound, and the two must agree,
    // since the exposure setter limits requests by the stored bound.
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.min, minimum);
  }
}

// The null output has to be caught before the result is stored through it, and it is logged as a
// fatal error under the parameter's name. A null context gives the same code.
TEST(Imx927Exposure, MinimumWithoutAnOutputOrContextIsRefused) {
  Camera cam;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX927_GetExposureTime_Min(cam.ctx(), nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(Contains(log, "kvFGenTL Fatal error: exposure_us_min is zero in:../Layers/SAL/B/"
                            "SAL_IMX927_Handlers SAL_IMX927_GetExposureTime_Min/Line:"))
      << log;
  Quiet quiet;
  float minimum = 0.0f;
  EXPECT_EQ(SAL_IMX927_GetExposureTime_Min(nullptr, &minimum), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Exposure

TEST(Imx927Exposure, ProgramsShutterFrameLengthAndExposureLines) {
  struct Case {
    const char* name;
    uint32_t mode;
    float request;
    uint32_t shutter;
    uint32_t vmax;
    uint32_t lines;  // register 68
    double exposure;
  };
  // At 1000 us the exposure is 225 lines, taken up to 226 to make whole steps of u = 2, and 226 P
  // + 5.12 = 1005.4461. The free-run shutter is (VMAX - GMRWT - lines) / u = (10452 - 4 - 226) / 2
  // = 5111. Triggered, the shutter is GMTWT = 8 and register 68 holds 226 - 8 = 218. At 60000 us
  // the 13554 lines do not fit, so VMAX becomes 13554 + 4 + 2 * 8 = 13574 and the shutter comes
  // out at 8.
  const Case cases[] = {
      {"free run 1000 us", kFreeRun, 1000.0f, 5111, 10452, 225, 1005.4461},
      {"triggered 1000 us", kTriggered, 1000.0f, 8, 10452, 218, 1002.4661},
      {"free run 60000 us extends the frame", kFreeRun, 60000.0f, 8, 13574, 13554, 59998.133},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    cam.ctx()->sensor_operating_mode = c.mode;
    // Bit 0 is set beforehand so that a plain overwrite of register 65 would show up as a lost
    // bit.
    cam.SetCameraReg(kReg65, 0x1);
    ASSERT_EQ(SAL_IMX927_SetExposureTime(cam.ctx(), c.request), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorValue(kShutter, 3), c.shutter);
    EXPECT_EQ(cam.SensorValue(kVmax, 3), c.vmax);
    EXPECT_EQ(cam.CameraWritesTo(kReg68), std::vector<uint32_t>{c.lines});
    EXPECT_NEAR(cam.def().ExposureTime.value, c.exposure, 1e-3);
    // The update bit of register 65 joins the bits already set.
    EXPECT_EQ(cam.CameraReg(kReg65), 0x3u);
    // 0x0234 opens the update ahead of the shutter, the frame length last.
    const auto writes = cam.SensorWrites();
    // One write to 0x0234, three shutter bytes and three VMAX bytes make seven. The order matters
    // as well as the count, hence the checks on the first, second and last entries.
    ASSERT_EQ(writes.size(), 7u);
    EXPECT_EQ(writes.front(), std::make_pair(kShutterUpdate, 1u));
    EXPECT_EQ(writes[1].first, kShutter);
    EXPECT_EQ(writes.back().first, kVmax + 2);
    // Multi-slope off: only the first shutter.
    EXPECT_TRUE(cam.SensorWritesTo(kShutter2).empty());
  }
  // The worked shutter bytes of 5111.
  Camera cam;
  // The bytes are checked one at a time here, because SensorValue would hide a second write to the
  // same address: 5111 is 0x13F7, sent as 0xF7, 0x13 and 0x00.
  ASSERT_EQ(SAL_IMX927_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWritesTo(kShutter), std::vector<uint32_t>{0xF7});
  EXPECT_EQ(cam.SensorWritesTo(kShutter + 1), std::vector<uint32_t>{0x13});
  EXPECT_EQ(cam.SensorWritesTo(kShutter + 2), std::vector<uint32_t>{0x00});
}

// The frame length follows the window height, and the shutter counts from the frame's start, so it
// must move along for the exposure to stay the same: (4212 - 4 - 226) / 2 = 1991.
TEST(Imx927Exposure, AShorterWindowShortensTheFrame) {
  Camera cam;
  cam.def().Height.value = 4000;
  ASSERT_EQ(SAL_IMX927_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  // VMAX 10452 + 4000 - 10240; the same 226 exposed lines.
  EXPECT_EQ(cam.SensorValue(kVmax, 3), 4212u);
  EXPECT_EQ(cam.SensorValue(kShutter, 3), 1991u);
  EXPECT_NEAR(cam.def().ExposureTime.value, 1005.4461, 1e-3);
}

TEST(Imx927Exposure, BelowTheMinimumTheMinimumIsUsedWithAWarning) {
  Camera cam;
  // The setter compares the request with the stored minimum, so the bound for the opened line
  // period is put in place first.
  cam.def().ExposureTime.min = static_cast<float>(22.824888);
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(2, [&] { r = SAL_IMX927_SetExposureTime(cam.ctx(), 1.0f); });
  EXPECT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_TRUE(Contains(
      log, "SAL_IMX927_SetExposureTime Warning: Exposure time is limited by min (22.82)"))
      << log;
  // (22.824888 - 5.12) / P is 4 lines. The shutter is then (10452 - 4 - 4) / 2 = 5222, the latest
  // one among the free-run cases with this frame length.
  EXPECT_EQ(cam.CameraWritesTo(kReg68), std::vector<uint32_t>{4});
  EXPECT_EQ(cam.SensorValue(kShutter, 3), 5222u);
  EXPECT_NEAR(cam.def().ExposureTime.value, 22.82489, 5e-5);
}

TEST(Imx927Exposure, FrameRateLimitFloorsTheFrameLength) {
  struct Case {
    const char* name;
    uint32_t timing_mode;
    float fps;
    uint32_t vmax;
    uint32_t shutter;
  };
  // The frame rate sets a lower bound for VMAX and never shortens the frame in these cases. With
  // 22593 lines the shutter is (22593 - 4 - 226) / 2 = 11181.5, rounded to 11182.
  const Case cases[] = {
      // ceil(1e6 / 10 / P) = 22593 lines.
      {"limit at 10 fps", 2, 10.0f, 22593, 11182},
      // 226 lines: below VMAX, which stays.
      {"limit at 1000 fps", 2, 1000.0f, 10452, 5111},
      {"free frame rate ignores the limit", 0, 10.0f, 10452, 5111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    // Timing mode 2 makes the setter honour the frame rate. In mode 0 the same 10 fps has no
    // effect, though the rate slot is filled in all three cases.
    cam.def().AcquisitionTimingMode.value = c.timing_mode;
    g_fps = c.fps;
    cam.slots().GetAcquisitionFrameRate = &AnswerFps;
    ASSERT_EQ(SAL_IMX927_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorValue(kVmax, 3), c.vmax);
    EXPECT_EQ(cam.SensorValue(kShutter, 3), c.shutter);
    // The exposure in lines does not depend on the frame length, so register 68 stays at 225
    // whether or not the frame was stretched.
    EXPECT_EQ(cam.CameraWritesTo(kReg68), std::vector<uint32_t>{225});
  }
}

TEST(Imx927Exposure, WithoutTimingValuesNothingIsWritten) {
  // No GMRWT row for 14 bits: the minimum and the exposure fail with -1003.
  Quiet quiet;
  Camera cam;
  // The bit depth is changed in the feature alone, so the lookup of the timing values fails while
  // the camera is otherwise as opened.
  cam.def().SensorBitDepth.value = 14;
  float minimum = 0.0f;
  EXPECT_EQ(SAL_IMX927_GetExposureTime_Min(cam.ctx(), &minimum), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_IMX927_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_NOT_IMPLEMENTED);
  // The lookup has to come before the first write. Otherwise a failure would leave the update
  // opened by 0x0234 or a shutter that does not match its frame length.
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_TRUE(cam.CameraWritesTo(kReg68).empty());
}

// Pairs each setter with the slot that guards it. The lambdas capture nothing and so convert to
// the plain function pointers of the table, and the requested values would be accepted if the
// check did not refuse.
TEST(Imx927Exposure, SettersStopAtTheirSettableCheck) {
  struct Case {
    const char* name;
    void (*refuse)(SAL_Handlers& h);
    int32_t (*call)(SAL_Context* ctx);
  };
  const Case cases[] = {
      {"line period", [](SAL_Handlers& h) { h.IsSensorLinePeriod_Settable = &Refuse; },
       [](SAL_Context* c) { return SAL_IMX927_SetSensorLinePeriod(c, 10.0f); }},
      {"exposure", [](SAL_Handlers& h) { h.IsExposureTime_Settable = &Refuse; },
       [](SAL_Context* c) { return SAL_IMX927_SetExposureTime(c, 1000.0f); }},
      {"multi-slope mode", [](SAL_Handlers& h) { h.IsMultiSlopeMode_Settable = &RefuseU32; },
       [](SAL_Context* c) { return SAL_IMX927_SetMultiSlopeMode(c, 1); }},
      {"trigger mode", [](SAL_Handlers& h) { h.IsTriggerMode_Settable = &RefuseU32; },
       [](SAL_Context* c) { return SAL_IMX927_SetTriggerMode(c, 1); }},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    c.refuse(cam.slots());
    EXPECT_EQ(c.call(cam.ctx()), -10003);
    // The refusal has to come before any side effect, on the sensor as well as on the camera's own
    // registers.
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_EQ(cam.CameraWriteCount(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Multi-slope

TEST(Imx927MultiSlope, ThreeShuttersAtTheKneeLimitsInExposureSteps) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t shutter;   // 0x0440: the second knee's limit
    uint32_t shutter2;  // 0x0444: the first knee's limit
    uint32_t shutter3;  // 0x0448: the main shutter
    uint32_t lines;
  };
  // Limits 20000 and 50000: 2 and 5 hundredths of the knee range K. The
  // frame grows by 2 u GSDLY = 24 lines.
  const Case cases[] = {
      // S 5123, K 53: 5123 + 106 and 5123 + 265, halved and rounded.
      {"free run", kFreeRun, 5388, 5230, 5124, 225},
      // S = GMTWT = 8, K 104.
      {"triggered", kTriggered, 528, 216, 8, 218},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    cam.ctx()->sensor_operating_mode = c.mode;
    // The mode is set in the feature, not through its setter, so the logs hold the writes of one
    // exposure call and nothing from the mode switch.
    cam.def().MultiSlopeMode.value = 1;
    // Indices 1 and 2 belong to the first and second knee. Knee 2 ends up in 0x0440 and knee 1 in
    // 0x0444, so the sensor's register order is the reverse of the array order.
    cam.ctx()->multislope_exposure_limit[1] = 20000;
    cam.ctx()->multislope_exposure_limit[2] = 50000;
    ASSERT_EQ(SAL_IMX927_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
    // The three values are even multiples of u: 5123 + 265 = 5388 stays, 5123 + 106 = 5229 goes up
    // to 5230 and 5123 goes up to 5124. Triggered, 8 + 5 * 104 = 528 and 8 + 2 * 104 = 216 need no
    // rounding.
    EXPECT_EQ(cam.SensorValue(kShutter, 3), c.shutter);
    EXPECT_EQ(cam.SensorValue(kShutter2, 3), c.shutter2);
    EXPECT_EQ(cam.SensorValue(kShutter3, 3), c.shutter3);
    // 10452 + 24 = 10476, which also moves the free-run shutter S to (10476 - 4 - 226) / 2 = 5123.
    EXPECT_EQ(cam.SensorValue(kVmax, 3), 10476u);
    EXPECT_EQ(cam.CameraWritesTo(kReg68), std::vector<uint32_t>{c.lines});
  }
}

// One call has to do three things: write the two sensor mode registers, program the exposure again
// with three shutters or one, and set the two knee voltages when multi-slope is on.
TEST(Imx927MultiSlope, ModeSwitchesTheSensorReappliesExposureAndSetsTheVoltages) {
  struct Case {
    uint32_t mode;
    uint32_t a;
    uint32_t b;
    size_t shutters;
    size_t dac_writes;
  };
  for (const Case c : {Case{1, 0x40, 0x01, 3, 2}, Case{0, 0x41, 0x00, 1, 0}}) {
    SCOPED_TRACE(c.mode);
    Camera cam;
    cam.ctx()->multislope_saturation_threshold[1] = 300000;
    cam.ctx()->multislope_saturation_threshold[2] = 760000;
    ASSERT_EQ(SAL_IMX927_SetMultiSlopeMode(cam.ctx(), c.mode), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().MultiSlopeMode.value, c.mode);
    EXPECT_EQ(cam.SensorWritesTo(kMultiSlopeA), std::vector<uint32_t>{c.a});
    EXPECT_EQ(cam.SensorWritesTo(kMultiSlopeB), std::vector<uint32_t>{c.b});
    // Adds up the shutters that were written exactly once. A shutter programmed twice counts as
    // missing, so a second exposure pass during the switch would fail here too.
    const size_t shutters = (cam.SensorWritesTo(kShutter).size() == 1) +
                            (cam.SensorWritesTo(kShutter2).size() == 1) +
                            (cam.SensorWritesTo(kShutter3).size() == 1);
    EXPECT_EQ(shutters, c.shutters);
    // Switching off leaves the DAC untouched; the voltages of the last multi-slope setting are not
    // taken back.
    EXPECT_EQ(cam.DacWrites().size(), c.dac_writes);
  }
}

TEST(Imx927MultiSlope, HdrVoltagesFollowTheThresholdsWithinTheirRanges) {
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t second;
    double first_volts;
    double second_volts;
  };
  // A threshold of 1000000 stands for 3.3 V, so 300000 gives 0.99 V and 760000 gives 2.508 V. The
  // first voltage stops at 1.0 V: 500000 would be 1.65 V. The second is held between 1.0 V and 2.5
  // V: 100000 would be 0.33 V and is raised to 1.0 V.
  const Case cases[] = {
      {"0.99 V and 2.508 V clamped to 2.5 V", 300000, 760000, 0.99, 2.5},
      {"both above their ranges", 500000, 1000000, 1.0, 2.5},
      {"the second below its range", 0, 100000, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    cam.def().MultiSlopeMode.value = 1;
    // The thresholds go straight into the context, past the setter and the feature's range, so
    // that 1000000, which lies above the feature's 760000, can reach the clamp.
    cam.ctx()->multislope_saturation_threshold[1] = c.first;
    cam.ctx()->multislope_saturation_threshold[2] = c.second;
    ASSERT_EQ(SAL_IMX927_UpdateHDRVoltages(cam.ctx()), GC_ERR_SUCCESS);
    const auto dac = cam.DacWrites();
    ASSERT_EQ(dac.size(), 2u);
    // The first knee's voltage is written first, at DAC address 3, and the second knee's at
    // address 0. A swap of the two would put each voltage on the other's output.
    EXPECT_EQ(dac[0].first, 3u);
    EXPECT_NEAR(dac[0].second, c.first_volts, kDacStep);
    EXPECT_EQ(dac[1].first, 0u);
    EXPECT_NEAR(dac[1].second, c.second_volts, kDacStep);
  }
  // Multi-slope off: nothing.
  Camera cam;
  cam.ctx()->multislope_saturation_threshold[1] = 300000;
  ASSERT_EQ(SAL_IMX927_UpdateHDRVoltages(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.power_stage().words().empty());
}

TEST(Imx927MultiSlope, KneeSelectorShowsItsEntriesAndThresholdRange) {
  struct Case {
    uint32_t selector;
    uint32_t min;
    uint32_t max;
  };
  // Knee 1 may use thresholds up to 300000, and knee 2 starts where that range ends. Selector 0
  // gets the same range as knee 2.
  for (const Case c : {Case{1, 0, 300000}, Case{2, 300000, 760000}, Case{0, 300000, 760000}}) {
    SCOPED_TRACE(c.selector);
    Camera cam;
    cam.slots().IsMultiSlopeKneePointSelector_Settable = nullptr;
    for (uint32_t k = 0; k < 3; ++k) {
      // Each entry has a different value, so a selector that shows a neighbouring entry is
      // noticed.
      cam.ctx()->multislope_exposure_limit[k] = 100 + k;
      cam.ctx()->multislope_saturation_threshold[k] = 200000 + k;
    }
    ASSERT_EQ(SAL_IMX927_SetMultiSlopeKneePointSelector(cam.ctx(), c.selector), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(d.MultiSlopeKneePointSelector.value, c.selector);
    EXPECT_EQ(d.MultiSlopeExposureLimit.value, 100 + c.selector);
    EXPECT_EQ(d.MultiSlopeSaturationThreshold.value, 200000 + c.selector);
    EXPECT_EQ(d.MultiSlopeSaturationThreshold.min, c.min);
    EXPECT_EQ(d.MultiSlopeSaturationThreshold.max, c.max);
    // Choosing a knee changes what the features show and nothing in the sensor.
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

TEST(Imx927MultiSlope, LimitAndThresholdGoToTheSelectedKnee) {
  Camera cam;
  SAL_Context* ctx = cam.ctx();
  cam.def().MultiSlopeMode.value = 1;
  cam.def().MultiSlopeKneePointSelector.value = 2;
  // Knee 1 gets a limit in advance, because the exposure programs both knees together and because
  // the check below needs a value that must survive the write to knee 2.
  ctx->multislope_exposure_limit[1] = 20000;
  // The limit of knee 2 moves the main shutter (0x0440) and re-applies the
  // exposure at once.
  ASSERT_EQ(SAL_IMX927_SetMultiSlopeExposureLimit(ctx, 50000), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->multislope_exposure_limit[2], 50000u);
  EXPECT_EQ(ctx->multislope_exposure_limit[1], 20000u);
  EXPECT_EQ(cam.def().MultiSlopeExposureLimit.value, 50000u);
  EXPECT_EQ(cam.SensorValue(kShutter, 3), 5388u);

  ctx->multislope_saturation_threshold[1] = 300000;
  ASSERT_EQ(SAL_IMX927_SetMultiSlopeSaturationThreshold(ctx, 760000), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->multislope_saturation_threshold[2], 760000u);
  EXPECT_EQ(cam.def().MultiSlopeSaturationThreshold.value, 760000u);
  const auto dac = cam.DacWrites();
  // Setting one knee's threshold programs both voltages again, so the first knee's 0.99 V appears
  // although its threshold was placed in the context directly.
  ASSERT_EQ(dac.size(), 2u);
  EXPECT_NEAR(dac[0].second, 0.99, kDacStep);
  EXPECT_NEAR(dac[1].second, 2.5, kDacStep);

  // The knee count is only stored.
  cam.ClearLogs();
  // With the slot empty the setter goes ahead without a settable check. The logs were cleared
  // first so that the earlier exposure writes do not count.
  cam.slots().IsMultiSlopeKneePointCount_Settable = nullptr;
  ASSERT_EQ(SAL_IMX927_SetMultiSlopeKneePointCount(ctx, 3), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().MultiSlopeKneePointCount.value, 3u);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

// The knee voltages cannot change while the camera acquires: the threshold
// that could not be set is not kept, and the knee and the value answered
// stay those in force.
TEST(Imx927MultiSlope, AThresholdWhoseVoltagesFailIsNotKept) {
  Camera cam;
  SAL_Context* ctx = cam.ctx();
  cam.def().MultiSlopeMode.value = 1;
  cam.def().MultiSlopeKneePointSelector.value = 2;
  // Both knees and the shown value start from known numbers, so the checks after the failure can
  // tell a restored entry from one that was overwritten.
  ctx->multislope_saturation_threshold[1] = 200000;
  ctx->multislope_saturation_threshold[2] = 300000;
  cam.def().MultiSlopeSaturationThreshold.value = 300000;
  // With the acquisition running the voltage update fails after the setter was given its new
  // threshold, which is the case where the old 300000 must still be in place afterwards.
  ctx->acquisition_running = 1;
  Quiet quiet;
  EXPECT_NE(SAL_IMX927_SetMultiSlopeSaturationThreshold(ctx, 460000), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->multislope_saturation_threshold[2], 300000u);
  EXPECT_EQ(ctx->multislope_saturation_threshold[1], 200000u);
  EXPECT_EQ(cam.def().MultiSlopeSaturationThreshold.value, 300000u);
  EXPECT_TRUE(cam.DacWrites().empty());

  ctx->acquisition_running = 0;
  ASSERT_EQ(SAL_IMX927_SetMultiSlopeSaturationThreshold(ctx, 460000), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->multislope_saturation_threshold[2], 460000u);
  EXPECT_EQ(cam.def().MultiSlopeSaturationThreshold.value, 460000u);
  // The log covers both calls, so a count of two also confirms that the refused call sent nothing
  // to the DAC.
  EXPECT_EQ(cam.DacWrites().size(), 2u);
}

TEST(Imx927MultiSlope, ASelectorBeyondTheKneeArraysIsRefused) {
  Camera cam;
  SAL_Handlers& h = cam.slots();
  // The settable checks are removed so that the refusal must come from the setters' own bounds
  // check, which is what keeps the selector from indexing past the context's arrays.
  h.IsMultiSlopeKneePointSelector_Settable = nullptr;
  h.IsMultiSlopeExposureLimit_Settable = nullptr;
  h.IsMultiSlopeSaturationThreshold_Settable = nullptr;
  cam.def().MultiSlopeKneePointSelector.value = 1;
  EXPECT_EQ(SAL_IMX927_SetMultiSlopeKneePointSelector(cam.ctx(), SAL_MULTISLOPE_KNEE_POINTS),
            GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.def().MultiSlopeKneePointSelector.value, 1u);
  // The selector's setter has just refused this value, so it is planted in the feature to see that
  // the limit and threshold setters check the index again before they store anything.
  cam.def().MultiSlopeKneePointSelector.value = SAL_MULTISLOPE_KNEE_POINTS;
  EXPECT_EQ(SAL_IMX927_SetMultiSlopeExposureLimit(cam.ctx(), 7), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(SAL_IMX927_SetMultiSlopeSaturationThreshold(cam.ctx(), 7), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

// ---------------------------------------------------------------------------
// Die temperature

TEST(Imx927Temperature, ReadOnlyWhileTheSensorOperates) {
  Camera cam;
  // A reading that cannot occur by accident, so that the check after the standby error shows the
  // output was left as it was.
  float celsius = -99.0f;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(
      1, [&] { r = SAL_IMX927_GetTemperatureImageSensorDieRaw(cam.ctx(), &celsius); });
  EXPECT_EQ(r, GC_ERR_NOT_AVAILABLE);
  EXPECT_TRUE(Contains(log, "SAL_IMX927_GetTemperatureImageSensorDieRaw: sensor is in standby "
                            "mode - the temperature is not available"))
      << log;
  EXPECT_EQ(celsius, -99.0f);
  // The write of 1 to 0x0796 is made even though the sensor turns out to be in standby, so it
  // comes before the point where the call gives up.
  EXPECT_EQ(cam.SensorWritesTo(0x0796), std::vector<uint32_t>{1});

  // Raw 90: (90 - 51.9) / 1.3.
  cam.Operate();
  ASSERT_EQ(SAL_IMX927_GetTemperatureImageSensorDieRaw(cam.ctx(), &celsius), GC_ERR_SUCCESS);
  EXPECT_NEAR(celsius, 29.31, 0.005);

  const std::string null_log = kvtest::LoggedAt(4, [&] {
    r = SAL_IMX927_GetTemperatureImageSensorDieRaw(cam.ctx(), nullptr);
  });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(Contains(null_log, "kvFGenTL Fatal error: sensor_temperature is zero in:../Layers/"
                                 "SAL/B/SAL_IMX927_Handlers"))
      << null_log;
}

// ---------------------------------------------------------------------------
// Identity

TEST(Imx927Identity, IdSensorTypeAndColourFilterMustMatch) {
  // The pixel colour filter is what the camera model claims and the filter bit is what the sensor
  // reports: filter 1 (mono) expects the bit set, filter 2 (Bayer) expects it clear. The id is
  // judged before the colour, and both 0 and 18 one bits count as no answer.
  struct Case {
    const char* name;
    uint32_t id;
    bool filter_bit;
    uint32_t pixel_color_filter;
    uint32_t sensor_type;
    int32_t code;
    const char* message;  // null: none
  };
  const Case cases[] = {
      {"mono match", 0x9087, true, 1, 74, GC_ERR_SUCCESS, nullptr},
      {"Bayer match", 0x9087, false, 2, 74, GC_ERR_SUCCESS, nullptr},
      {"no answer (0)", 0, true, 1, 74, GC_ERR_INVALID_VALUE,
       "SAL_IMX927_CheckSensorType Error: Sensor doesn't respond"},
      {"no answer (all ones)", 0x3FFFF, true, 1, 74, GC_ERR_INVALID_VALUE,
       "SAL_IMX927_CheckSensorType Error: Sensor doesn't respond"},
      {"another sensor type", 0x9087, true, 1, 70, GC_ERR_INVALID_VALUE,
       "SAL_IMX927_CheckSensorType Error: Sensor is not defined"},
      {"wrong id", 0x9088, true, 1, 74, GC_ERR_INVALID_VALUE,
       "SAL_IMX927_CheckSensorType Error: Sensor Type register value is not correct (0x9087 != "
       "0x9088). It should be 927 but the sensor reports 928"},
      {"Bayer model on a mono sensor", 0x9087, true, 2, 74, GC_ERR_INVALID_VALUE,
       "SAL_IMX927_CheckSensorType Error: Sensor Color register value is not correct. It should "
       "be 0 but sensor reports 1"},
      {"mono model on a colour sensor", 0x9087, false, 1, 74, GC_ERR_INVALID_VALUE,
       "SAL_IMX927_CheckSensorType Error: Sensor Color register value is not correct. It should "
       "be 1 but sensor reports 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam(imx927_test::kPcieBoard, c.filter_bit, c.id);
    cam.def().PixelColorFilter.value = c.pixel_color_filter;
    // Another sensor type is brought in through the DAL attributes, which return 1 on success. The
    // register slot is replaced as well, so that the identity still reads as a correct mono 0x9087
    // and the type alone causes the error.
    if (c.sensor_type != 74) {
      DAL_CameraAttributes attrs{};
      attrs.model_id = 1;
      attrs.sensor_type = c.sensor_type;
      attrs.digital_lines_type = 1;
      attrs.interface_type = imx927_test::kPcieBoard;
      ASSERT_EQ(DAL_SetAttributes(cam.cam().dal(), &attrs), 1);
      cam.slots().GetSensorRegister = &AnswerIdentity;
    }
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX927_CheckSensorType(cam.ctx()); });
    EXPECT_EQ(r, c.code);
    if (c.message == nullptr) {
      // A match must be silent, so any line logged up to this level is a failure.
      EXPECT_TRUE(log.empty()) << log;
    } else {
      EXPECT_TRUE(Contains(log, c.message)) << log;
    }
  }
}

// ---------------------------------------------------------------------------
// Trigger mode and operating mode

TEST(Imx927TriggerMode, SwitchRestartsTheSensorInTheNewMode) {
  // The ports are the successive writes to the power-sequence controller. After 0x04 the triggered
  // mode sets bit 1 (0x06) and the free run does not (0x04); the last write then adds bit 0,
  // giving 0x07 or 0x05.
  struct Case {
    uint32_t from;
    uint32_t value;
    std::vector<uint8_t> ports;
    uint32_t control;  // register 64 at the end
  };
  const Case cases[] = {
      {kFreeRun, 1, {0x04, 0x06, 0x07}, 0x81},
      {kTriggered, 0, {0x04, 0x04, 0x05}, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Camera cam;
    cam.ctx()->sensor_operating_mode = c.from;
    // Starts from 0x2091: bits 0, 7 and 13, which the restart handles, and bit 4, which it must
    // not touch. The expected sequence is therefore 0x10, then 0x91 triggered or 0x11 free
    // running.
    cam.SetCameraReg(kReg64, 0x2081 | 0x10);
    ASSERT_EQ(SAL_IMX927_SetTriggerMode(cam.ctx(), c.value), GC_ERR_SUCCESS);
    // This works because the operating modes are numbered like the trigger mode values, 0 for free
    // run and 1 for triggered. The same number is expected in sensor register 0x0600 below.
    EXPECT_EQ(cam.ctx()->sensor_operating_mode, c.value);
    EXPECT_EQ(cam.PortWrites(), c.ports);
    // Bits 0, 7 and 13 cleared while the supplies cycle, then bit 0 (and 7
    // triggered) set; the rest kept.
    const std::vector<uint32_t> control = cam.CameraWritesTo(kReg64);
    ASSERT_GE(control.size(), 2u);
    EXPECT_EQ(control[0], 0x10u);
    EXPECT_EQ(control[1], 0x10u | c.control);
    // The register program ran again (its first row), then the operating
    // mode and the trigger select were written after the replay.
    const auto program = imx927_test::ProgramRows(SAL_IMX927_GROUP_START, SAL_IMX927_COLUMN_12);
    const auto writes = cam.SensorWrites();
    ASSERT_FALSE(program.empty());
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), program.front());
    EXPECT_EQ(cam.LastSensorWrite(kOperatingMode), c.value);
    EXPECT_EQ(cam.LastSensorWrite(kTriggerSelect), 0x02);
    // The exposure comes last, in the new mode's terms.
    EXPECT_EQ(writes.back().first, kVmax + 2);
    // Triggered, the line period ends on the line timer's minimal count.
    if (c.value == 1) {
      // The 190 clocks of the opened camera are below the triggered minimum, so the replayed line
      // period is raised to 331 counts, 4.45791 us.
      EXPECT_EQ(cam.LastCameraWrite(kReg75), 331u);
    }
  }
}

TEST(Imx927TriggerMode, SwitchReplaysTheWindow) {
  Camera cam;
  SAL_CameraDefinition& d = cam.def();
  d.Height.value = 4000;
  d.OffsetY.value = 64;
  // With 4000 of the 10240 rows in use the start row can go up to 6240, so the offset of 64 is a
  // valid value when the features are replayed.
  d.OffsetY.max = 10240 - 4000;
  ASSERT_EQ(SAL_IMX927_SetTriggerMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Height.value, 4000u);
  EXPECT_EQ(d.OffsetY.value, 64u);
  // The window rows of 4000: 4000 + 32 (0x0FC0), start row 64 last.
  EXPECT_EQ(cam.LastSensorWrite(0x0326), 0xC0);
  EXPECT_EQ(cam.LastSensorWrite(0x0327), 0x0F);
  EXPECT_EQ(cam.LastSensorWrite(0x0322), 64);
}

// The restart is costly and loses the sensor's register contents, so a request for the mode
// already in force must cause no power cycle and no sensor write.
TEST(Imx927TriggerMode, NoSwitchWhenTheModeStays) {
  struct Case {
    uint32_t mode;
    uint32_t value;
  };
  for (const Case c : {Case{kFreeRun, 0}, Case{kTriggered, 1}}) {
    SCOPED_TRACE(c.value);
    Camera cam;
    cam.ctx()->sensor_operating_mode = c.mode;
    EXPECT_EQ(SAL_IMX927_SetTriggerMode(cam.ctx(), c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->sensor_operating_mode, c.mode);
    EXPECT_TRUE(cam.PortWrites().empty());
    EXPECT_TRUE(cam.SensorWrites().empty());
    // The camera's trigger bit follows all the same.
    EXPECT_EQ(cam.CameraWritesTo(SAL_REG_TRIGGER).size(), 1u);
  }
}

TEST(Imx927TriggerMode, RefusedWhileAcquiringAndWithoutRegisterAccess) {
  Quiet quiet;
  {
    Camera cam;
    // A running acquisition is refused before the supplies are touched, and the recorded mode
    // stays, so context and sensor still agree.
    cam.ctx()->acquisition_running = 1;
    EXPECT_EQ(SAL_IMX927_SetTriggerMode(cam.ctx(), 1), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(cam.ctx()->sensor_operating_mode, kFreeRun);
    EXPECT_TRUE(cam.PortWrites().empty());
  }
  {
    Camera cam;
    // The restart changes single bits of register 64 and needs its present value. Without a way to
    // read it the call must fail before the first write, as a blind write would lose the other
    // bits.
    cam.cam().dal()->handlers.GetReg = nullptr;
    EXPECT_EQ(SAL_IMX927_InitSensorMode(cam.ctx(), kTriggered), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(cam.ctx()->sensor_operating_mode, kFreeRun);
    EXPECT_EQ(cam.CameraWriteCount(), 0u);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

TEST(Imx927TriggerMode, AStuckControllerEndsTheRestartBeforeTheProgram) {
  Quiet quiet;
  // Built from the base fixture, since the Camera class above fills in its own options and offers
  // no way to adjust the board.
  imx927_test::Options o;
  o.adjust = [](fakehw::Imx927BoardOptions& b) { b.controller.stuck_busy = true; };
  Imx927Camera cam(o);
  cam.board().SetAccessCost(1);
  cam.ArmTimer(20);
  EXPECT_EQ(SAL_IMX927_InitSensorMode(cam.ctx(), kTriggered), GC_ERR_TIMEOUT);
  // The new mode is recorded after a restart that worked. After a timeout the context therefore
  // still says free run, and a later request for triggered mode is not mistaken for one that is
  // already in force.
  EXPECT_EQ(cam.ctx()->sensor_operating_mode, kFreeRun);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

}  // namespace
}  // namespace test_imx927_exposure_test
