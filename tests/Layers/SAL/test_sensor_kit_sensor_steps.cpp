// The sensor kit's shared sensor steps: the exposure-burst unit's word and
// its wait, the line-period count of a new line timing and the stored
// exposure kept within its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_sensor_kit_sensor_steps_test {
namespace {

using sal_common_test::BoardCamera;
using sal_common_test::kUnit;

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX_Test"};
constexpr char kFn[] = "SAL_IMX_Test_Handler";
constexpr int kLineMin = 311;
constexpr int kLineMax = 312;

std::string ExpectedForm(int line) {
  return "kvAPI: kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX_Test "
         "SAL_IMX_Test_Handler/Line:" +
         std::to_string(line) + "\n";
}

// ---- the exposure-burst unit ----

TEST(SensorKitBurstUnit, WordCarriesTheCountAboveTheOnBit) {
  struct Case {
    uint32_t count;
    uint32_t word;
  };
  for (const Case& c : {Case{2, 5}, Case{5, 11}, Case{300, 601}, Case{4095, 8191}}) {
    EXPECT_EQ(SAL_Kit_BurstUnitWord(c.count), c.word) << c.count;
  }
}

// A set-up (count other than 1) waits for bit 25 only, an end (count 1) for
// bit 26 only; the unit's word that ended the wait comes back.
TEST(SensorKitBurstUnit, WaitsForTheBitOfItsStep) {
  struct Case {
    const char* what;
    uint32_t count;
    uint32_t busy_word;  // the unit's word until 30 virtual ms have passed
    bool waits;
  };
  const Case cases[] = {
      {"set-up while setting up", 5, 0x02000001u, true},
      {"set-up while ending", 5, 0x04000001u, false},
      {"end while ending", 1, 0x04000001u, true},
      {"end while setting up", 1, 0x02000001u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakehw::VirtualClock clock;
    BoardCamera cam;
    TimeoutTimer op_timer{0, 0};
    cam.ctx()->op_timer = &op_timer;
    cam.board().AttachClock(&clock);
    TimeoutTimer_Start(&op_timer, 5000);
    const uint32_t idle = c.busy_word & ~SAL_KIT_BURST_UNIT_BUSY;
    cam.SetReg(SAL_KIT_REG_BURST_UNIT, c.busy_word);
    cam.board().After(30, [idle](fakehw::Board& b) { b.Set(kUnit, SAL_KIT_REG_BURST_UNIT, idle); });
    uint32_t word = 0;
    EXPECT_EQ(SAL_Kit_WaitBurstUnit(kFile, cam.ctx(), c.count, &word, kFn, kLineMin),
              GC_ERR_SUCCESS);
    EXPECT_EQ(word, c.waits ? idle : c.busy_word);
    if (c.waits) {
      EXPECT_GE(clock.Now(), 30u);
      EXPECT_GT(clock.sleep_calls(), 0u);  // 1 ms pauses between reads
    } else {
      EXPECT_EQ(clock.Now(), 0u);
    }
    EXPECT_EQ(cam.WriteCount(), 0u);
    cam.board().DetachClock();
  }
}

// ---- line period and stored exposure ----

// 75 MHz counts, as the IMX sensors behind a SERDES receiver count HMAX.
constexpr float kCountUs = 0.013333334f;

TEST(SensorKitLinePeriod, CountIsTheMinimumOrTheLongerStoredPeriod) {
  struct Case {
    const char* what;
    float stored_us;
    uint32_t minimal;
    uint32_t count;
  };
  const Case cases[] = {
      {"stored below the minimum", 4.0f, 396, 396},
      {"stored equal to the minimum", 396 * kCountUs, 396, 396},
      {"stored longer: its count", 10.0f, 396, 750},
      {"stored negative", -1.0f, 396, 396},
      {"stored longest period", 873.8f, 396, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCamera cam;
    cam.def().SensorLinePeriod.value = c.stored_us;
    EXPECT_EQ(SAL_Kit_LinePeriodCount(cam.ctx(), c.minimal, kCountUs), c.count);
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.min, static_cast<float>(c.minimal) * kCountUs);
    EXPECT_EQ(cam.def().SensorLinePeriod.value, c.stored_us);  // the stored period stays
  }
}

// The bounds the test's getters answer, and the warnings as they come.
constexpr float kMinUs = 20.0f;
constexpr float kMaxUs = 1000.0f;
int32_t Min(SAL_Context*, float* us) {
  *us = kMinUs;
  return GC_ERR_SUCCESS;
}
int32_t Max(SAL_Context*, float* us) {
  *us = kMaxUs;
  return GC_ERR_SUCCESS;
}
int32_t Failing(SAL_Context*, float*) { return GC_ERR_ERROR; }
std::vector<std::string>& Warnings() {
  static std::vector<std::string> warnings;
  return warnings;
}
void Warn(bool above, float exposure_us, float bound_us) {
  Warnings().push_back(std::string(above ? "max " : "min ") + std::to_string(exposure_us) + " " +
                       std::to_string(bound_us));
}

TEST(SensorKitStoredExposure, IsMovedToTheBoundItPassedWithAWarning) {
  struct Case {
    float stored;
    float kept;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {5.0f, kMinUs, {"min " + std::to_string(5.0f) + " " + std::to_string(kMinUs)}},
      {kMinUs, kMinUs, {}},
      {500.0f, 500.0f, {}},
      {kMaxUs, kMaxUs, {}},
      {2000.0f, kMaxUs, {"max " + std::to_string(2000.0f) + " " + std::to_string(kMaxUs)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    BoardCamera cam;
    cam.def().ExposureTime.value = c.stored;
    Warnings().clear();
    EXPECT_EQ(SAL_Kit_LimitStoredExposure(kFile, cam.ctx(), {&Min, &Max, &Warn, kLineMin, kLineMax},
                                          kFn),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ExposureTime.value, c.kept);
    EXPECT_EQ(Warnings(), c.warnings);
  }
}

// A getter that fails or is missing ends the step at its own line with the
// exposure untouched; a missing one answers -1003.
TEST(SensorKitStoredExposure, AGetterThatFailsEndsTheStepAtItsLine) {
  struct Case {
    const char* what;
    SAL_KitExposureLimits limits;
    int32_t code;
    int line;
  };
  const Case cases[] = {
      {"minimum fails", {&Failing, &Max, &Warn, kLineMin, kLineMax}, GC_ERR_ERROR, kLineMin},
      {"maximum fails", {&Min, &Failing, &Warn, kLineMin, kLineMax}, GC_ERR_ERROR, kLineMax},
      {"no minimum", {nullptr, &Max, &Warn, kLineMin, kLineMax}, GC_ERR_NOT_IMPLEMENTED,
       kLineMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCamera cam;
    cam.def().ExposureTime.value = 5000.0f;
    Warnings().clear();
    int32_t code = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      code = SAL_Kit_LimitStoredExposure(kFile, cam.ctx(), c.limits, kFn);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(log, ExpectedForm(c.line));
    EXPECT_EQ(cam.def().ExposureTime.value, 5000.0f);
    EXPECT_TRUE(Warnings().empty());
  }
}

}  // namespace
}  // namespace test_sensor_kit_sensor_steps_test
