// The frame black-level calculators of the legacy USB 3.0 sensors: hand-worked
// points, long-double evaluations of the formulas written from their
// definitions, the paced temperature reads, the limit to the 32-bit range,
// the argument checks, and the places the open fills on the kit camera.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ztApi.h"
#include "legacy/ztBlackLevelCalculators.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztTransportHooks.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/log_capture.h"

namespace black_level_test {

using kvtest::KitSalTypeRow;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::RecordingSensorType;

constexpr double kTop = 4294967295.0;
constexpr double kUnset = -1.0;  // what a frame record holds before a place runs

// Output format codes and the width each stands for.
struct Width {
  uint32_t format;
  int bits;
};
constexpr Width kWidths[] = {{8, 8}, {10, 10}, {12, 12}, {14, 14}};

// ---- the scripted temperature entry ----------------------------------------------

struct TemperatureScript {
  int calls = 0;
  float chip = 0;        // the second output: the sensor's own temperature
  int32_t answer = 0;    // a failing entry still scribbles over its outputs
};
TemperatureScript& Temperature() {
  static TemperatureScript script;
  return script;
}
int32_t ScriptedTemperature(ZTDEVICEHANDLE*, float* first, float* second) {
  TemperatureScript& script = Temperature();
  ++script.calls;
  if (script.answer != 0) {
    *first = 1000;
    *second = 1000;
    return script.answer;
  }
  *first = -77;  // the case temperature, which the calculators do not use
  *second = script.chip;
  return 0;
}

// ---- the formulas, evaluated from their definitions in long double ------------------

using LD = long double;

LD Vita(LD t, LD x, int bits) {
  if (bits == 8) return std::pow(2.0L, (t - 45) / 5.3L) * x / 1e6L + 8.36L - 0.043L * t;
  if (bits == 10) return std::pow(2.0L, (t - 40) / 5.3L) * x / (1e5L * 3.5L) + 33.4L - 0.15L * t;
  return std::pow(2.0L, (t - 40) / 5.3L) * x / 1e5L + 130 - 0.6L * t;
}

// Already scaled to the width.
LD Python(LD t, LD n, double gain_db, bool offset, int bits) {
  const LD g = std::pow(10.0L, static_cast<LD>(gain_db) / 20);
  const LD m = std::pow(2.0L, (t - 44) / 5.5L);
  const LD o = 0.0112L * g + 0.0048L;
  const LD tt = o * (t - 44) + 0.6909L * g + 20.354L;
  LD bl = ((32 * g + 7.48L) * m + (16.67L - 2.1923L * g) - tt) / 1e6L * n + tt;
  if (offset) bl += 3.16L * g + 0.33L;
  return bl * (bits == 8 ? 0.25L : bits == 10 ? 1 : 4);
}

// Gain classes compare the gain (a double) with the decimal bounds.
int Cmv300Class(double gain_db) {
  if (gain_db <= -2.5) return 0;
  const double below[] = {-0.75, 0.7, 1.93, 3.52, 5.26, 6.71};
  for (int i = 0; i < 6; ++i) {
    if (gain_db < below[i]) return i + 1;
  }
  return 7;
}

LD Cmv300(LD t, uint32_t n, double gain_db) {
  const int u = Cmv300Class(gain_db);
  const LD ln = std::log(static_cast<LD>(n));
  LD k, i, j;
  if (u <= 3) {
    k = 34.41L * u + 137.06L;
    i = n > 1500 ? 1.5L * ln + 5 : 10;
    j = n > 1500 ? 6.5L * ln - 13.5L : 8;
  } else {
    k = 63.2L * u + 16.35L;
    i = n > 1500 ? 3.2L * ln + 9 : 20;
    j = n > 1500 ? -30 : -35;
  }
  return static_cast<LD>(n) * 3.03L * k * std::pow(2.7182818L, (t - 24) * 0.1313L) / 10 + i * u +
         j;
}

struct Calibration {
  uint64_t kind;
  float a25, b25, a48, b48;
};

// BL' of the CMV2000, limited to 0..255, and whether the limit applied.
LD Cmv2000(LD t, uint32_t n, double gain_db, uint32_t c, const Calibration& cal,
           int* limited = nullptr) {
  const bool on = cal.kind == 15;
  const LD a25 = on ? cal.a25 : 0, b25 = on ? cal.b25 : 0;
  const LD a48 = on ? cal.a48 : 0, b48 = on ? cal.b48 : 0;
  LD w = 5.6L;
  if (gain_db <= -0.75) w = -1.5L;
  else if (gain_db < 0.6) w = 0;
  else if (gain_db < 2) w = 1.33L;
  else if (gain_db < 3.5) w = 2.5L;
  else if (gain_db < 5.2) w = 2.8L;
  const LD d = t - 40;
  const LD g = d * 0.83L + 3 + 0.0052L * d * d * d - 0.0457L * d * d;
  const LD e = d * 0.551L + 1 + 0.0059L * d * d * d - 0.0326L * d * d;
  const LD nn = n;
  const LD f25 = nn * (g + 2) / 200000 - 2 + a25 + b25 * nn;
  const LD f48 = nn * (e + 5) / 200000 - 5 + a48 + b48 * nn;
  LD bl;
  if (c < 25) {
    bl = static_cast<LD>(((25 - static_cast<int>(c)) / 20) * 3) + f25;
  } else {
    const LD cc = c;
    bl = ((48 - cc) * f25 + (cc - 25) * f48) / 23;
  }
  LD out = bl + (t - 39) * w * nn / (3 * 200000.0L);
  if (limited != nullptr) *limited = out > 255 ? 1 : out < 0 ? -1 : 0;
  if (out > 255) out = 255;
  if (out < 0) out = 0;
  return out;
}

// True when x is so close to a whole number that double and long double
// could take different integer parts.
bool NearWhole(LD x) { return std::fabs(x - std::round(x)) < 1e-6L; }

// ---- a camera context without a device ------------------------------------------

class BlackLevelCamera : public ::testing::Test {
 protected:
  BlackLevelCamera() {
    camera_.reset(static_cast<_CAMERA*>(::operator new(sizeof(_CAMERA))));
    std::memset(static_cast<void*>(camera_.get()), 0, sizeof(_CAMERA));
    handle_ = std::make_unique<ZTDEVICEHANDLE>();
    handle_->signature = kZtHandleSignature;
    handle_->camera = camera_.get();
    Temperature() = TemperatureScript{};
    ztCameraFtblOf(c())->GetTemperatureEx = &ScriptedTemperature;
  }
  ZTDEVICEHANDLE* h() { return handle_.get(); }
  _CAMERA* c() { return camera_.get(); }
  DeviceSalState* state() { return ztSalStateOf(c()); }
  DeviceSalBlackLevelInputs& inputs() { return state()->black_level; }

  // Temperature t as if just read at the current frame (no read is due),
  // exposure and gain of the current mode record.
  void Scene(float t, uint32_t exposure_us, double gain_db) {
    inputs().temperature = t;
    inputs().temperature_stamp = state()->current.frame_timestamp;
    state()->current.exposure_us = exposure_us;
    state()->current.gain_db = gain_db;
  }
  static ZtFrameRecord Frame(uint32_t format, uint32_t exposure = 0) {
    ZtFrameRecord frame{};
    frame.black_level = kUnset;
    frame.format = format;
    frame.exposure = exposure;
    return frame;
  }
  double Run(DeviceSalBlackLevelFn place, uint32_t format, uint32_t exposure = 0) {
    ZtFrameRecord frame = Frame(format, exposure);
    EXPECT_EQ(0, place(h(), c(), &frame));
    return frame.black_level;
  }

  struct Free {
    void operator()(_CAMERA* camera) const { ::operator delete(camera); }
  };
  std::unique_ptr<_CAMERA, Free> camera_;
  std::unique_ptr<ZTDEVICEHANDLE> handle_;
};

// ---- EV76C560 / EV76C570 ----------------------------------------------------------

class BlackLevelEv76c5x0 : public BlackLevelCamera {};

// Each point at every width: 8 bits shifted right by 2, 10 as it is, 12 and
// 14 shifted left by 2 (limited to the 32-bit range).
TEST_F(BlackLevelEv76c5x0, HandWorkedPointsPerWidth) {
  const struct {
    uint32_t a, b0, b1, c0, c1, e;
    double level;  // before scaling
  } cases[] = {
      {2000, 100, 300, 0, 0, 999, 100},
      {2000, 100, 300, 0, 0, 1000, 100},
      {2000, 100, 300, 0, 0, 1500, 200},
      {2000, 100, 300, 0, 0, 2000, 300},
      {1000, 100, 300, 0, 0, 999, 100},
      {1000, 100, 300, 0, 0, 1000, 300},
      {0, 0, 0, 50, 150, 999, 50},
      {0, 0, 0, 50, 150, 1000, 50},
      {0, 0, 0, 50, 150, 990000, 150},
      // B1 below B0: a falling line, not a wrapped difference.
      {2000, 300, 100, 0, 0, 1250, 250},
      // Words whose product A·B0 is beyond 63 bits.
      {4000000000u, 4000000000u, 4294967295u, 0, 0, 3000000000u, 4221225452.0},
      // C1 below C0 far out: a negative level stores 0.
      {0, 0, 0, 100, 0, 4000000000u, 0},
  };
  for (const auto& k : cases) {
    inputs().ev_break = k.a;
    inputs().ev_b[0] = k.b0;
    inputs().ev_b[1] = k.b1;
    inputs().ev_c[0] = k.c0;
    inputs().ev_c[1] = k.c1;
    const auto whole = static_cast<uint64_t>(k.level);
    const double expected[] = {static_cast<double>(whole >> 2), static_cast<double>(whole),
                               std::min(kTop, static_cast<double>(whole << 2)),
                               std::min(kTop, static_cast<double>(whole << 2))};
    for (int w = 0; w < 4; ++w) {
      EXPECT_EQ(expected[w], Run(&DeviceSal_EV76C5x0_FrameBlackLevel, kWidths[w].format, k.e))
          << "A " << k.a << " B0 " << k.b0 << " B1 " << k.b1 << " C0 " << k.c0 << " C1 " << k.c1
          << " E " << k.e << " bits " << kWidths[w].bits;
    }
  }
}

// The low four bits of the format code choose the width; other codes store
// nothing.
TEST_F(BlackLevelEv76c5x0, FormatCodeSelectsWidthOrNothing) {
  inputs().ev_break = 2000;
  inputs().ev_b[0] = 100;
  inputs().ev_b[1] = 300;
  const struct {
    uint32_t format;
    double stored;
  } cases[] = {{8, 25},      {0x108, 25},  {10, 100}, {0xF0A, 100}, {12, 400}, {14, 400},
               {0x20C, 400}, {0, kUnset},  {1, kUnset}, {4, kUnset},  {9, kUnset},
               {11, kUnset}, {13, kUnset}, {15, kUnset}, {0x10, kUnset}};
  for (const auto& k : cases) {
    EXPECT_EQ(k.stored, Run(&DeviceSal_EV76C5x0_FrameBlackLevel, k.format, 999))
        << "format " << k.format;
  }
}

// ---- the temperature formulas -----------------------------------------------------

class BlackLevelFormula : public BlackLevelCamera {};

TEST_F(BlackLevelFormula, Vita1300EightBitsAtTheReferencePointIsUnscaled) {
  Scene(45, 1000000, 0);
  EXPECT_NEAR(7.425, Run(&DeviceSal_VITA1300_FrameBlackLevel, 8), 1e-9);
  EXPECT_NEAR(7.425, ztblack::Vita1300(45, 1e6, ztblack::OutputWidth::k8), 1e-9);
}

TEST_F(BlackLevelFormula, Vita1300EachWidthHasItsOwnFormula) {
  for (const float t : {-10.0f, 25.0f, 40.0f, 62.5f}) {
    for (const uint32_t x : {0u, 1000u, 1000000u, 30000000u}) {
      Scene(t, x, 0);
      for (const Width& w : kWidths) {
        const LD expected = Vita(t, x, w.bits);
        EXPECT_NEAR(static_cast<double>(expected),
                    Run(&DeviceSal_VITA1300_FrameBlackLevel, w.format),
                    1e-9 * std::max<double>(1, std::fabs(static_cast<double>(expected))))
            << "T " << t << " X " << x << " bits " << w.bits;
      }
    }
  }
}

TEST_F(BlackLevelFormula, Python1300WithAndWithoutTheOffsetFlag) {
  for (const uint32_t flag : {0u, 1u}) {
    inputs().python_offset = flag;
    for (const float t : {0.0f, 30.0f, 44.0f, 70.0f}) {
      for (const uint32_t n : {10u, 5000u, 1000000u}) {
        for (const double gain : {0.0, 6.0, 12.5}) {
          Scene(t, n, gain);
          for (const Width& w : kWidths) {
            const LD expected = Python(t, n, gain, flag != 0, w.bits);
            ASSERT_GT(expected, 0) << "a grid point must not hit the limit";
            EXPECT_NEAR(static_cast<double>(expected),
                        Run(&DeviceSal_PYTHON1300_FrameBlackLevel, w.format),
                        1e-9 * std::max<double>(1, static_cast<double>(expected)))
                << "flag " << flag << " T " << t << " N " << n << " gain " << gain << " bits "
                << w.bits;
          }
        }
      }
    }
  }
}

TEST(BlackLevelCmv300, GainClassBounds) {
  const struct {
    double gain_db;
    uint32_t u;
  } cases[] = {{-10, 0}, {-2.5, 0}, {-2.49, 1}, {-0.76, 1}, {-0.75, 2}, {0, 2},
               {0.69, 2}, {0.7, 3},  {1.92, 3},  {1.93, 4},  {3.51, 4},  {3.52, 5},
               {5.25, 5}, {5.26, 6}, {6.7, 6},   {6.71, 7},  {20, 7}};
  for (const auto& k : cases) EXPECT_EQ(k.u, ztblack::Cmv300GainClass(k.gain_db)) << k.gain_db;
}

// Every gain class, exposures at and past 1500: the integer part shifted
// right by 4 (8 bits) or 2 (10 bits), as it is for 12 and 14 bits.
TEST_F(BlackLevelFormula, Cmv300EveryGainClassAndExposureRange) {
  const double gains[] = {-3, -1, 0, 1.5, 3, 5, 6, 10};  // classes 0 to 7
  int compared = 0;
  for (const double gain : gains) {
    for (const uint32_t n : {1u, 1000u, 1500u, 1501u, 20000u}) {
      for (const float t : {10.0f, 24.0f, 45.0f}) {
        Scene(t, n, gain);
        const LD bl = Cmv300(t, n, gain);
        if (NearWhole(bl)) continue;
        const auto whole = static_cast<int64_t>(std::trunc(bl));
        const int64_t scaled[] = {whole >> 4, whole >> 2, whole, whole};
        for (int w = 0; w < 4; ++w) {
          const double expected =
              static_cast<double>(std::clamp<int64_t>(scaled[w], 0, 4294967295));
          EXPECT_EQ(expected, Run(&DeviceSal_CMV300_FrameBlackLevel, kWidths[w].format))
              << "gain " << gain << " N " << n << " T " << t << " bits " << kWidths[w].bits
              << " BL " << static_cast<double>(bl);
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 400);
}

// Clock below and above 25 MHz, calibration kind 15 or another kind, and
// the 0..255 limit (the grid reaches both ends); stored as the integer part,
// × 4 for 10 bits, × 16 for 12 and 14 bits.
TEST_F(BlackLevelFormula, Cmv2000ByClockCalibrationAndLimit) {
  const Calibration calibrations[] = {
      {0, 0, 0, 0, 0},
      {15, 1.5f, 0.00002f, -2.25f, 0.00004f},
      {14, 1.5f, 0.00002f, -2.25f, 0.00004f},  // not kind 15: the values do not count
      {15, -300, 0, -300, 0},                  // drives the level below 0
      {15, 0, 0.001f, 0, 0.001f},              // drives it past 255 at long exposures
  };
  int low = 0, high = 0, inside = 0;
  for (const Calibration& cal : calibrations) {
    inputs().calibration_kind = cal.kind;
    inputs().calibration[0] = cal.a25;
    inputs().calibration[1] = cal.b25;
    inputs().calibration[2] = cal.a48;
    inputs().calibration[3] = cal.b48;
    for (const uint32_t clock : {0u, 5u, 6u, 24u, 25u, 40u, 48u, 60u}) {
      *ztctx::SensorClock(c()) = clock;
      for (const float t : {30.0f, 40.0f, 55.0f}) {
        for (const uint32_t n : {1000u, 100000u, 3000000u}) {
          for (const double gain : {-1.0, 0.0, 1.0, 3.0, 4.0, 6.0}) {
            Scene(t, n, gain);
            int limited = 0;
            const LD bl = Cmv2000(t, n, gain, clock, cal, &limited);
            if (limited == 0 && NearWhole(bl)) continue;
            (limited < 0 ? low : limited > 0 ? high : inside) += 1;
            const double whole = std::floor(static_cast<double>(bl));
            const double expected[] = {whole, whole * 4, whole * 16, whole * 16};
            for (int w = 0; w < 4; ++w) {
              EXPECT_EQ(expected[w], Run(&DeviceSal_CMV2000_FrameBlackLevel, kWidths[w].format))
                  << "kind " << cal.kind << " clock " << clock << " T " << t << " N " << n
                  << " gain " << gain << " bits " << kWidths[w].bits << " BL' "
                  << static_cast<double>(bl);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(low, 0);
  EXPECT_GT(high, 0);
  EXPECT_GT(inside, 100);
}

// Hand-worked at T 40 (G = 3, E = 1), N 200000, gain 3 dB (w = 2.5):
// F25 = 3, F48 = 1; clock 40 → BL = (8·3 + 15·1) / 23 = 1.695652,
// BL' = BL + 1·2.5/3·1 = 2.528986; clock 5 → (20 / 20)·3 + 3 = 6,
// BL' = 6.833333; clock 6 → (19 / 20)·3 + 3 = 3, BL' = 3.833333. The
// calculator traces each step.
TEST_F(BlackLevelFormula, Cmv2000HandWorkedPointsAndTraceLines) {
  state()->current.frame_timestamp = 600000;
  Scene(0, 200000, 3.0);
  inputs().temperature_stamp = 0;  // a read is due
  Temperature().chip = 40;
  const struct {
    uint32_t clock;
    double stored8;
    const char* last_line;
  } cases[] = {
      {40, 2, "bltef 1.695652 bltefg 2.528986 freq 40 exp 200000.000000 us gain 3.000000\n"},
      {5, 6, "bltef 6.000000 bltefg 6.833333 freq 5 exp 200000.000000 us gain 3.000000\n"},
      {6, 3, "bltef 3.000000 bltefg 3.833333 freq 6 exp 200000.000000 us gain 3.000000\n"},
  };
  bool first = true;
  for (const auto& k : cases) {
    *ztctx::SensorClock(c()) = k.clock;
    double stored = 0;
    const std::string log = kvtest::LoggedAt(
        KV_DL_TRACE, [&] { stored = Run(&DeviceSal_CMV2000_FrameBlackLevel, 8); });
    EXPECT_EQ(k.stored8, stored) << k.clock;
    const std::string lines = std::string(first ? "kvAPI: temp 40.000000 \n" : "") +
                              "kvAPI: bl2e5_f25 3.000000 bl2e5_f48 1.000000 \n"
                              "kvAPI: blf25 3.000000 blf48 1.000000 \n"
                              "kvAPI: " + k.last_line;
    EXPECT_EQ(lines, log) << k.clock;
    EXPECT_EQ(k.stored8 * 4, Run(&DeviceSal_CMV2000_FrameBlackLevel, 10));
    EXPECT_EQ(k.stored8 * 16, Run(&DeviceSal_CMV2000_FrameBlackLevel, 14));
    first = false;
  }
  // Above trace level 1 nothing is printed.
  EXPECT_EQ("", kvtest::LoggedAt(KV_DL_WARNING,
                                 [&] { Run(&DeviceSal_CMV2000_FrameBlackLevel, 8); }));
}

// Types 5 and 6 print the temperature after a read; types 0 and 1 do not.
TEST_F(BlackLevelFormula, TemperatureTraceAfterARead) {
  const struct {
    DeviceSalBlackLevelFn place;
    bool prints;
  } cases[] = {{&DeviceSal_CMV300_FrameBlackLevel, true},
               {&DeviceSal_CMV2000_FrameBlackLevel, true},
               {&DeviceSal_VITA1300_FrameBlackLevel, false},
               {&DeviceSal_PYTHON1300_FrameBlackLevel, false}};
  Temperature().chip = 31.5f;
  for (const auto& k : cases) {
    Scene(20, 1000, 0);
    state()->current.frame_timestamp += 600000;
    const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] { Run(k.place, 8); });
    const bool printed = log.find("kvAPI: temp 31.500000 \n") != std::string::npos;
    EXPECT_EQ(k.prints, printed) << log;
    EXPECT_EQ(31.5f, inputs().temperature);
    // No read, no temperature line.
    const std::string again = kvtest::LoggedAt(KV_DL_TRACE, [&] { Run(k.place, 8); });
    EXPECT_EQ(std::string::npos, again.find("temp ")) << again;
  }
}

// ---- temperature pacing ------------------------------------------------------------

class BlackLevelPacing : public BlackLevelCamera {};

// The temperature is read only when the frame stamp moved on by more than
// 500000 since the last read (an unsigned difference: a stamp that went
// back reads again); the chip temperature (second output) is kept with the
// stamp and used for the frame.
TEST_F(BlackLevelPacing, ReadsOnlyWhenTheStampMovedOnEnough) {
  const struct {
    uint64_t stamp;
    int calls;           // reads so far
    uint64_t last_read;  // the stamp kept with the temperature
  } steps[] = {{0, 0, 0},           {400000, 0, 0},       {500000, 0, 0},
               {500001, 1, 500001}, {900000, 1, 500001},  {1000002, 2, 1000002},
               {1000003, 2, 1000002}, {5, 3, 5}};
  const DeviceSalBlackLevelFn paced[] = {
      &DeviceSal_VITA1300_FrameBlackLevel, &DeviceSal_PYTHON1300_FrameBlackLevel,
      &DeviceSal_CMV2000_FrameBlackLevel, &DeviceSal_CMV300_FrameBlackLevel};
  for (const DeviceSalBlackLevelFn place : paced) {
    Temperature() = TemperatureScript{};
    state()->current.frame_timestamp = 0;
    Scene(20, 1000000, 0);
    float expected = 20;
    for (size_t i = 0; i < std::size(steps); ++i) {
      // The entry answers a different temperature at every frame.
      Temperature().chip = 30.0f + static_cast<float>(i);
      state()->current.frame_timestamp = steps[i].stamp;
      const int before = Temperature().calls;
      Run(place, 8);
      if (Temperature().calls > before) expected = Temperature().chip;
      EXPECT_EQ(steps[i].calls, Temperature().calls) << "stamp " << steps[i].stamp;
      EXPECT_EQ(expected, inputs().temperature) << "stamp " << steps[i].stamp;
      EXPECT_EQ(steps[i].last_read, inputs().temperature_stamp) << "stamp " << steps[i].stamp;
    }
  }
  // The temperature read is the one the frame uses: VITA1300 at 45 degrees.
  Temperature() = TemperatureScript{};
  Temperature().chip = 45;
  Scene(20, 1000000, 0);
  state()->current.frame_timestamp += 500001;
  EXPECT_NEAR(7.425, Run(&DeviceSal_VITA1300_FrameBlackLevel, 8), 1e-9);
  EXPECT_EQ(1, Temperature().calls);
}

TEST_F(BlackLevelPacing, Ev76c5x0NeverReads) {
  for (const uint64_t stamp : {0ull, 500001ull, 1000002ull, 5000000ull}) {
    state()->current.frame_timestamp = stamp;
    Run(&DeviceSal_EV76C5x0_FrameBlackLevel, 10, 1500);
  }
  EXPECT_EQ(0, Temperature().calls);
}

// A failing entry keeps the temperature and its stamp, so every later
// frame tries again; a missing entry is not called at all.
TEST_F(BlackLevelPacing, FailingOrMissingEntryKeepsTheTemperature) {
  Scene(20, 1000000, 0);
  Temperature().answer = 3;
  for (const uint64_t stamp : {600000ull, 600001ull, 600002ull}) {
    state()->current.frame_timestamp = stamp;
    Run(&DeviceSal_CMV300_FrameBlackLevel, 12);
    EXPECT_EQ(20.0f, inputs().temperature);
    EXPECT_EQ(0u, inputs().temperature_stamp);
  }
  EXPECT_EQ(3, Temperature().calls);
  // The frame used the kept temperature.
  EXPECT_NEAR(static_cast<double>(Vita(20, 1000000, 8)),
              Run(&DeviceSal_VITA1300_FrameBlackLevel, 8), 1e-9);
  // Now it answers.
  Temperature().answer = 0;
  Temperature().chip = 33;
  Run(&DeviceSal_CMV300_FrameBlackLevel, 12);
  EXPECT_EQ(33.0f, inputs().temperature);
  EXPECT_EQ(600002u, inputs().temperature_stamp);

  ztCameraFtblOf(c())->GetTemperatureEx = nullptr;
  state()->current.frame_timestamp = 5000000;
  EXPECT_NEAR(static_cast<double>(Vita(33, 1000000, 12)),
              Run(&DeviceSal_VITA1300_FrameBlackLevel, 12), 1e-9);
  EXPECT_EQ(33.0f, inputs().temperature);
  EXPECT_EQ(600002u, inputs().temperature_stamp);
}

// ---- the 32-bit limit ------------------------------------------------------------

class BlackLevelClamp : public BlackLevelCamera {};

// Levels beyond either end of the 32-bit range, infinite or NaN, store a
// value within [0, 4294967295] (the sanitizer build also catches any
// out-of-range conversion on the way).
TEST_F(BlackLevelClamp, ExtremeInputsStoreWithinTheWordRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    DeviceSalBlackLevelFn place;
    float t;
    uint32_t exposure;
    double gain_db;
    double stored;  // at every width
  } cases[] = {
      {"VITA1300 hot, long exposure", &DeviceSal_VITA1300_FrameBlackLevel, 400, 4000000000u, 0,
       kTop},
      {"VITA1300 hot, no exposure", &DeviceSal_VITA1300_FrameBlackLevel, 400, 0, 0, 0},
      {"VITA1300 NaN", &DeviceSal_VITA1300_FrameBlackLevel, nan, 1000, 0, 0},
      {"PYTHON1300 very cold", &DeviceSal_PYTHON1300_FrameBlackLevel, -1e5f, 1000, 0, 0},
      {"PYTHON1300 infinite", &DeviceSal_PYTHON1300_FrameBlackLevel, 8000, 4000000000u, 30,
       kTop},
      {"CMV300 hot, long exposure", &DeviceSal_CMV300_FrameBlackLevel, 3e4f, 4000000000u, 10,
       kTop},
      {"CMV300 NaN", &DeviceSal_CMV300_FrameBlackLevel, nan, 1000, 0, 0},
      {"CMV2000 NaN", &DeviceSal_CMV2000_FrameBlackLevel, nan, 1000, 0, 0},
  };
  for (const auto& k : cases) {
    Scene(k.t, k.exposure, k.gain_db);
    for (const Width& w : kWidths) {
      EXPECT_EQ(k.stored, Run(k.place, w.format)) << k.what << " bits " << w.bits;
    }
  }
  // CMV2000 at a huge level: 255 in 8-bit units.
  Scene(400, 4000000000u, 10);
  *ztctx::SensorClock(c()) = 40;
  EXPECT_EQ(255.0, Run(&DeviceSal_CMV2000_FrameBlackLevel, 8));
  EXPECT_EQ(255.0 * 16, Run(&DeviceSal_CMV2000_FrameBlackLevel, 12));
}

TEST(BlackLevelSafeConversion, IntegerPartSaturatesAndLimitKeepsTheWordRange) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  const struct {
    double value;
    int64_t whole;
    double limited;
  } cases[] = {
      {std::nan(""), 0, 0},
      {inf, max, kTop},
      {-inf, min, 0},
      {1e30, max, kTop},
      {-1e30, min, 0},
      {9223372036854775808.0, max, kTop},   // 2^63
      {-9223372036854775808.0, min, 0},     // -2^63 itself fits
      {4294967295.5, 4294967295, kTop},
      {4294967296.0, 4294967296, kTop},
      {-2.75, -2, 0},
      {2.75, 2, 2.75},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.whole, ztblack::IntegerPart(k.value)) << k.value;
    EXPECT_EQ(k.limited, ztblack::LimitToWord(k.value)) << k.value;
  }
}

// ---- arguments, sensor ready, the installer -----------------------------------------

class BlackLevelPlace : public BlackLevelCamera {};

TEST_F(BlackLevelPlace, NullArgumentsAreRefusedWithoutEffect) {
  const DeviceSalBlackLevelFn places[] = {
      &DeviceSal_VITA1300_FrameBlackLevel, &DeviceSal_PYTHON1300_FrameBlackLevel,
      &DeviceSal_EV76C5x0_FrameBlackLevel, &DeviceSal_CMV2000_FrameBlackLevel,
      &DeviceSal_CMV300_FrameBlackLevel};
  state()->current.frame_timestamp = 600000;  // a read would be due
  for (const DeviceSalBlackLevelFn place : places) {
    ZtFrameRecord frame = Frame(8, 1500);
    EXPECT_EQ(11, place(h(), c(), nullptr));
    EXPECT_EQ(1, place(h(), nullptr, &frame));
    EXPECT_EQ(1, place(nullptr, c(), &frame));
    EXPECT_EQ(1, place(kZtInvalidHandle, c(), &frame));
    EXPECT_EQ(kUnset, frame.black_level);
  }
  EXPECT_EQ(0, Temperature().calls);
  EXPECT_EQ(1, DeviceSal_IsSensorReady(h(), c()));
}

// A record that held a type's calculators gets the defaults back for a type
// without them; a null or failed record is left alone.
TEST(BlackLevelInstall, OtherTypeRestoresTheDefaults) {
  ZTUSBDEVICE record{};
  ztInstallBlackLevelCalculators(&record, 6);
  EXPECT_EQ(reinterpret_cast<void*>(&DeviceSal_CMV300_FrameBlackLevel),
            record.device_functions[kDeviceSalFrameBlackLevel]);
  ztInstallBlackLevelCalculators(&record, 7);
  EXPECT_EQ(reinterpret_cast<void*>(&DeviceSal_FrameBlackLevel),
            record.device_functions[kDeviceSalFrameBlackLevel]);
  EXPECT_EQ(nullptr, record.device_functions[kDeviceSalIsSensorReady]);
  ztInstallBlackLevelCalculators(nullptr, 5);
  ztInstallBlackLevelCalculators(kZtOpenFailed, 5);
}

// ---- on the kit camera --------------------------------------------------------------

constexpr uint32_t kKitModel = 0x53423031;  // "SB01"

// The open fills places 6 and 7 by the camera's SAL type.
TEST(BlackLevelKit, OpenInstallsTheTypesCalculator) {
  const struct {
    uint32_t type;
    void* place6;
    void* place7;
  } cases[] = {
      {0, reinterpret_cast<void*>(&DeviceSal_VITA1300_FrameBlackLevel),
       reinterpret_cast<void*>(&DeviceSal_IsSensorReady)},
      {1, reinterpret_cast<void*>(&DeviceSal_PYTHON1300_FrameBlackLevel),
       reinterpret_cast<void*>(&DeviceSal_IsSensorReady)},
      {2, reinterpret_cast<void*>(&DeviceSal_EV76C5x0_FrameBlackLevel),
       reinterpret_cast<void*>(&DeviceSal_IsSensorReady)},
      {4, reinterpret_cast<void*>(&DeviceSal_EV76C5x0_FrameBlackLevel),
       reinterpret_cast<void*>(&DeviceSal_IsSensorReady)},
      {5, reinterpret_cast<void*>(&DeviceSal_CMV2000_FrameBlackLevel),
       reinterpret_cast<void*>(&DeviceSal_IsSensorReady)},
      {6, reinterpret_cast<void*>(&DeviceSal_CMV300_FrameBlackLevel),
       reinterpret_cast<void*>(&DeviceSal_IsSensorReady)},
      {3, reinterpret_cast<void*>(&DeviceSal_FrameBlackLevel), nullptr},
  };
  for (const auto& k : cases) {
    LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb3, kKitModel);
    KitSalTypeRow row(kKitModel, k.type);
    RecordingSensorType recording(k.type);
    ZTDEVICEHANDLE* handle = harness.Open();
    ASSERT_NE(nullptr, handle) << k.type;
    EXPECT_EQ(k.type, handle->sensor.sal_type);
    EXPECT_EQ(k.place6, handle->device->device_functions[kDeviceSalFrameBlackLevel]) << k.type;
    EXPECT_EQ(k.place7, handle->device->device_functions[kDeviceSalIsSensorReady]) << k.type;
    EXPECT_EQ(KV_OK, ztUninitialize(handle));
  }
}

// The harness's own row (type 5): place 6 of the opened handle computes the
// CMV2000 level from the context's inputs, reading the chip temperature
// through the camera's function table; place 7 answers 1.
TEST(BlackLevelKit, OpenedCameraComputesTheCmv2000Level) {
  LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb3, kKitModel);
  RecordingSensorType recording(LegacyCameraHarness::kKitSalType);
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  void* const* table = handle->device->device_functions;
  Temperature() = TemperatureScript{};
  Temperature().chip = 47.5f;
  ztCameraFtblOf(camera)->GetTemperatureEx = &ScriptedTemperature;
  DeviceSalState* state = ztSalStateOf(camera);
  state->current.frame_timestamp = state->black_level.temperature_stamp + 500001;
  state->current.exposure_us = 150000;
  state->current.gain_db = 4.0;
  const Calibration cal{15, 0.75f, 0.00001f, -0.5f, 0.00002f};
  state->black_level.calibration_kind = cal.kind;
  state->black_level.calibration[0] = cal.a25;
  state->black_level.calibration[1] = cal.b25;
  state->black_level.calibration[2] = cal.a48;
  state->black_level.calibration[3] = cal.b48;
  *ztctx::SensorClock(camera) = 32;
  const LD expected = Cmv2000(47.5L, 150000, 4.0, 32, cal);
  ASSERT_GT(expected, 1);
  ASSERT_LT(expected, 255);
  ASSERT_FALSE(NearWhole(expected));

  ZtFrameRecord frame{};
  frame.format = 10;
  const auto place6 = reinterpret_cast<DeviceSalBlackLevelFn>(table[kDeviceSalFrameBlackLevel]);
  EXPECT_EQ(0, place6(handle, camera, &frame));
  EXPECT_EQ(1, Temperature().calls);
  EXPECT_EQ(std::floor(static_cast<double>(expected)) * 4, frame.black_level);
  const auto place7 = reinterpret_cast<DeviceSalContextFn>(table[kDeviceSalIsSensorReady]);
  EXPECT_EQ(1, place7(handle, camera));
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace black_level_test
