// The zf family's temperatures and cooler regulation on the kit USB 3.0
// camera: the camera's status block comes from the kit's timing generator
// and thermal model through the direct TG port, and the regulation runs on
// the test's thread under a virtual clock (the camera status thread, which
// would otherwise call it once a second, is stopped). Shows the regulation
// spacing, the housing and chip temperatures, the difference state, the
// housing limit, the drive table, the control-bit-0 bytes and the Peltier
// byte the camera receives, the cooling target's minimum, and the public
// temperature calls.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStatusThread.h"
#include "legacy/w5api.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zf_profile.h"

namespace zf_cooling_test {

constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';
constexpr int kTadjH = 0;
constexpr int kTadjT = 4;
constexpr int kTadjG = 5;
constexpr uint8_t kDriveSentinel = 77;

// One 640 x 100 mode.
std::string ProfileText() { return kvtest::ZfOneModeProfile({}); }

// The kit camera with the zf family, its direct TG port, the status thread
// stopped and a virtual clock on the test's thread that the thermal model
// follows too.
class ZfCoolingBase : public ::testing::Test {
 protected:
  explicit ZfCoolingBase(uint8_t cooled) : cooled_(cooled) {}

  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZfCode, true, 0, cooled_);
    const ZtModelRow row{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone};
    harness_->UseRealFamily(row);
    harness_->AddFile("ZF01.TM", ProfileText());
    harness_->UseDirectPort();
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    ASSERT_EQ(&zf_PollCooler, camera_->camera_ftbl.PollCooler);
    ASSERT_EQ(&zf_LoadTG, camera_->camera_ftbl.PollStatus);
    // The regulation is driven by the test alone.
    ASSERT_EQ(KV_OK, com_CameraStatusThreadControl(handle_, camera_, 0));
    // Modes the profile parse queued are loaded now, not during a test.
    camera_->camera_ftbl.PollStatus(handle_, camera_);

    clock_ = std::make_unique<fakehw::VirtualClock>(100000);
    model_ = harness_->tg_model();
    fakehw::VirtualClock* clock = clock_.get();
    model_->SetClock([clock] { return clock->Now(); });

    double* tadj = ztctx::tadj(camera_);
    for (int i = 0; i < 6; ++i) tadj[i] = 0.0;
    tadj[kTadjT] = 4.0;
    *ztctx::ptd000(camera_) = 0.0;
    *ztctx::ptd255(camera_) = 0.0;
    const double t[6] = {-100, -20, 0, 20, 40, 100};
    const double v[6] = {10, 0, 50, 120, 200, 255};
    std::memcpy(ztctx::ptbl_t(camera_), t, sizeof(t));
    std::memcpy(ztctx::ptbl_v(camera_), v, sizeof(v));
    *ztctx::housing_max_temperature(camera_) = 0.0;
    *ztctx::cooling_target_min(camera_) = -1000.0;
    *ztctx::cooler_difference(camera_) = 0.0;
    *ztctx::peltier_drive(camera_) = 0;
  }

  void TearDown() override {
    if (model_ != nullptr) model_->SetClock(nullptr);
    clock_.reset();
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    harness_.reset();
  }

  // What the status thread does once: the status read, then the regulation.
  void Poll() {
    ASSERT_EQ(KV_OK, camera_->camera_ftbl.PollStatus(handle_, camera_));
    ASSERT_EQ(KV_OK, zf_PollCooler(handle_, camera_));
  }
  void Step(uint32_t ms) {
    clock_->Advance(ms);
    Poll();
  }
  // A step with the model's housing put to `housing` at the moment of the
  // status read (the thermal model moves it while the clock runs).
  void StepAt(uint32_t ms, double housing) {
    clock_->Advance(ms);
    model_->SetHousing(housing);
    Poll();
  }

  // The housing the status block read last shows, before "TADJ_H".
  double StatusHousing() const {
    const uint8_t* s = ztctx::tg_status_block(camera_);
    return static_cast<int16_t>(static_cast<uint16_t>(s[6] | s[7] << 8)) / 256.0;
  }
  uint8_t StatusChipCode() const { return ztctx::tg_status_block(camera_)[3]; }

  void SetCoolingDirect(bool on, float target) {
    *ztctx::cooling_on(camera_) = on ? 1 : 0;
    *ztctx::cooling_target(camera_) = target;
  }
  void WriteDriveSentinel() {
    const uint8_t byte = kDriveSentinel;
    ASSERT_EQ(0u, handle_->transport.WriteTGMemory(handle_, -1, kZfPeltierAddress, 1, &byte));
    ASSERT_EQ(kDriveSentinel, model_->peltier_drive());
  }
  std::vector<uint8_t> ControlBytesSince(size_t from) const {
    const std::vector<uint8_t> log = model_->control_log();
    return std::vector<uint8_t>(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
  }

  uint8_t cooled_;
  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  fakehw::LegacyTgModel* model_ = nullptr;
  std::unique_ptr<fakehw::VirtualClock> clock_;
};

class ZfCooling : public ZfCoolingBase {
 protected:
  ZfCooling() : ZfCoolingBase(1) {}
};

class ZfCoolingUncooled : public ZfCoolingBase {
 protected:
  ZfCoolingUncooled() : ZfCoolingBase(0) {}
};

// ---- the difference state -------------------------------------------------------------

TEST_F(ZfCooling, WithoutAChipScaleTheDifferenceMovesAQuarterOfTheWayToXEachSecond) {
  SetCoolingDirect(true, 0.0f);
  model_->SetHousing(30.0);
  double d = 0.0;
  // "TADJ_G" 0: x is the wanted difference itself, housing minus target.
  for (int step = 0; step < 6; ++step) {
    Step(1000);
    const double th = StatusHousing();
    const double x = th - 0.0;
    const double expected = d + (x - d) / 4.0;
    EXPECT_DOUBLE_EQ(th, *ztctx::housing_temperature(camera_)) << step;
    EXPECT_NEAR(expected, *ztctx::cooler_difference(camera_), 1e-9) << step;
    EXPECT_NEAR(th - expected, *ztctx::chip_temperature(camera_), 1e-9) << step;
    d = expected;
  }
  // "TADJ_G" adds its share of (dT - D) to x.
  ztctx::tadj(camera_)[kTadjG] = 0.5;
  for (int step = 0; step < 2; ++step) {
    Step(1000);
    const double dt = StatusHousing();
    const double x = dt + 0.5 * (dt - d);
    const double expected = d + (x - d) / 4.0;
    EXPECT_NEAR(expected, *ztctx::cooler_difference(camera_), 1e-9) << step;
    d = expected;
  }
}

TEST_F(ZfCooling, AStepRunsOnlyAfterASecondAndWithATimeConstantOfAtLeastATenth) {
  struct Case {
    double tadj_t;
    uint32_t advance_ms;
    bool runs;
  };
  const Case cases[] = {
      {4.0, 999, false}, {4.0, 1000, true}, {4.0, 5000, true},
      {0.09, 5000, false}, {0.0, 5000, false}, {0.1, 1000, true},
  };
  SetCoolingDirect(true, 0.0f);
  model_->SetHousing(20.0);
  Step(1000);  // a first step: the last step's time is now
  for (const Case& c : cases) {
    ztctx::tadj(camera_)[kTadjT] = c.tadj_t;
    *ztctx::housing_temperature(camera_) = -999.0;
    *ztctx::cooler_difference(camera_) = 3.0;
    const uint32_t last = *ztctx::cooler_step_time(camera_);
    const size_t controls = model_->control_log().size();
    Step(c.advance_ms);
    if (c.runs) {
      EXPECT_EQ(clock_->Now(), *ztctx::cooler_step_time(camera_)) << c.tadj_t;
      EXPECT_DOUBLE_EQ(StatusHousing(), *ztctx::housing_temperature(camera_)) << c.tadj_t;
      EXPECT_NE(3.0, *ztctx::cooler_difference(camera_)) << c.tadj_t;
    } else {
      EXPECT_EQ(last, *ztctx::cooler_step_time(camera_))
          << c.tadj_t << " after " << c.advance_ms << " ms";
      EXPECT_EQ(-999.0, *ztctx::housing_temperature(camera_)) << c.tadj_t;
      EXPECT_EQ(3.0, *ztctx::cooler_difference(camera_)) << c.tadj_t;
      EXPECT_EQ(controls, model_->control_log().size()) << c.tadj_t;
      // Without the step, the next one counts from the last that ran.
      *ztctx::cooler_step_time(camera_) = clock_->Now();
    }
  }
}

// ---- temperatures ---------------------------------------------------------------------

TEST_F(ZfCooling, WithAChipScaleTheChipComesFromStatusByte3AndTheHousingFromBytes6And7) {
  ztctx::tadj(camera_)[kTadjH] = 0.5;
  *ztctx::ptd000(camera_) = -60.0;
  *ztctx::ptd255(camera_) = 67.5;
  SetCoolingDirect(true, -10.0f);
  clock_->Advance(1000);
  model_->SetHousing(30.25);
  model_->SetChip(-10.0);
  Poll();
  const double housing = 0.5 + StatusHousing();
  EXPECT_NEAR(30.75, housing, 1.0 / 256);
  EXPECT_DOUBLE_EQ(housing, *ztctx::housing_temperature(camera_));
  const double chip = -60.0 + StatusChipCode() * 127.5 / 255.0;
  EXPECT_NEAR(-10.0, chip, 0.5);
  EXPECT_DOUBLE_EQ(chip, *ztctx::chip_temperature(camera_));
  EXPECT_DOUBLE_EQ(housing - chip, *ztctx::cooler_difference(camera_));

  // The public calls answer what the regulation measured.
  uint32_t whole = 0;
  ASSERT_EQ(KV_OK, ztGetTemperature(handle_, &whole));
  EXPECT_EQ(30u, whole);
  float h = 0;
  float c = 0;
  ASSERT_EQ(KV_OK, ztGetTemperatureEx(handle_, &h, &c));
  EXPECT_FLOAT_EQ(static_cast<float>(housing), h);
  EXPECT_FLOAT_EQ(static_cast<float>(chip), c);
}

TEST_F(ZfCoolingUncooled, TheChipAnswerIsTheHousingAndCoolingIsNotSupported) {
  *ztctx::ptd000(camera_) = -60.0;
  *ztctx::ptd255(camera_) = 67.5;
  clock_->Advance(1000);
  model_->SetHousing(24.5);
  model_->SetChip(5.0);
  Poll();
  ASSERT_NE(*ztctx::housing_temperature(camera_), *ztctx::chip_temperature(camera_));
  float h = 0;
  float c = 0;
  ASSERT_EQ(KV_OK, ztGetTemperatureEx(handle_, &h, &c));
  EXPECT_FLOAT_EQ(24.5f, h);
  EXPECT_FLOAT_EQ(24.5f, c);
  uint32_t whole = 0;
  ASSERT_EQ(KV_OK, ztGetTemperature(handle_, &whole));
  EXPECT_EQ(24u, whole);

  *ztctx::cooling_target(camera_) = 7.0f;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztSetCooling(handle_, 1, -5.0f));
  EXPECT_EQ(0u, *ztctx::cooling_on(camera_));
  EXPECT_EQ(7.0f, *ztctx::cooling_target(camera_));
}

// ---- the housing limit ----------------------------------------------------------------

TEST_F(ZfCooling, AboveTheHousingLimitTheWantedDifferenceShrinksByTheExcess) {
  // "TADJ_T" 1 and "TADJ_G" 0 make the difference state x itself; target -10.
  struct Case {
    double housing_max;
    double housing;
    double x;
  };
  const Case cases[] = {
      {0.0, 45.0, 49.0},    // limit 42: (42 + 10) - (45 - 42)
      {50.0, 45.0, 49.0},   // above 42: 42
      {42.0, 45.0, 49.0},
      {30.0, 45.0, 25.0},   // (30 + 10) - (45 - 30)
      {30.7, 45.0, 25.0},   // a whole number of degrees: 30
      {30.0, 29.5, 39.5},   // below the limit: housing - target
      {-5.0, 10.0, 0.0},    // a negative limit is 0: (0 + 10) - (10 - 0)
      {0.0, 20.0, 30.0},
  };
  ztctx::tadj(camera_)[kTadjT] = 1.0;
  SetCoolingDirect(true, -10.0f);
  for (const Case& c : cases) {
    *ztctx::housing_max_temperature(camera_) = c.housing_max;
    StepAt(1000, c.housing);
    ASSERT_DOUBLE_EQ(c.housing, StatusHousing());
    EXPECT_DOUBLE_EQ(c.x, *ztctx::cooler_difference(camera_))
        << "tHousingMax " << c.housing_max << ", housing " << c.housing;
  }
}

// ---- the drive table and what the camera receives ------------------------------------

TEST_F(ZfCooling, TheDriveIsThePtblInterpolationAtXRoundedAndReachesTheCamera) {
  // Housing 25, "TADJ_G" 0: x = 25 - target. PTBL_T -100 -20 0 20 40 100,
  // PTBL_V 10 0 50 120 200 255.
  struct Case {
    float target;
    double x;
    uint32_t drive;
  };
  const Case cases[] = {
      {15.0f, 10.0, 85},    // halfway between 50 and 120
      {20.0f, 5.0, 68},     // 67.5 rounds up
      {-5.0f, 30.0, 160},
      {25.0f, 0.0, 50},     // on a breakpoint: its value
      {35.0f, -10.0, 25},
      {85.0f, -60.0, 5},
      {-475.0f, 500.0, 255},  // limited to 100 - 0.001
      {525.0f, -500.0, 10},   // limited to -100 + 0.001
  };
  for (const Case& c : cases) {
    ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, c.target));
    StepAt(1000, 25.0);
    EXPECT_EQ(c.drive, *ztctx::peltier_drive(camera_)) << "x " << c.x;
    EXPECT_EQ(c.drive, model_->peltier_drive()) << "x " << c.x;
  }
}

TEST_F(ZfCooling, ControlBit0IsClearedThenSetAndThePeltierByteOnlyWrittenOnAChange) {
  // Housing 25: target 15 gives drive 85, target 20 drive 68, target 45
  // drive 0; cooling off wants -100, which the table turns into drive 10.
  struct Case {
    const char* what;
    bool on;
    float target;
    uint32_t stored;
    std::vector<uint8_t> controls;
    uint32_t drive_after;
    uint8_t camera_byte;
  };
  const Case cases[] = {
      {"the drive starts", true, 15.0f, 0, {0x00}, 85, 85},
      {"the drive stops", true, 45.0f, 85, {0x80}, 0, 0},
      {"the drive changes", true, 20.0f, 85, {}, 68, 68},
      {"the drive stays", true, 20.0f, 68, {}, 68, kDriveSentinel},
      {"no drive stays", true, 45.0f, 0, {}, 0, kDriveSentinel},
      {"off, from no drive", false, 15.0f, 0, {0x00, 0x80}, 10, 0},
      {"off, the drive stays", false, 15.0f, 10, {0x80}, 10, kDriveSentinel},
      {"off, from a drive", false, 15.0f, 85, {0x80}, 10, 0},
  };
  for (const Case& c : cases) {
    SetCoolingDirect(c.on, c.target);
    *ztctx::peltier_drive(camera_) = c.stored;
    WriteDriveSentinel();
    const size_t from = model_->control_log().size();
    StepAt(1000, 25.0);
    EXPECT_EQ(c.controls, ControlBytesSince(from)) << c.what;
    EXPECT_EQ(c.drive_after, *ztctx::peltier_drive(camera_)) << c.what;
    EXPECT_EQ(c.camera_byte, model_->peltier_drive()) << c.what;
  }
}

TEST_F(ZfCooling, CoolingOffKeepsTheCameraUndrivenAndItsCoolerBitSet) {
  SetCoolingDirect(false, 0.0f);
  for (int i = 0; i < 3; ++i) StepAt(1000, 25.0);
  EXPECT_EQ(0, model_->peltier_drive());
  EXPECT_TRUE(model_->ControlBit(0));
  EXPECT_FALSE(model_->cooler_on());
  // Cooling on towards 10 below the housing: the drive reaches the camera.
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, 15.0f));
  StepAt(1000, 25.0);
  EXPECT_EQ(85, model_->peltier_drive());
}

// ---- the cooling target ---------------------------------------------------------------

TEST_F(ZfCooling, ATargetBelowTheMinimumStoresTheMinimumAndAnswers11) {
  *ztctx::cooling_target_min(camera_) = -20.0;
  ASSERT_EQ(KV_INVALID_ARG, ztSetCooling(handle_, 1, -30.0f));
  EXPECT_EQ(1u, *ztctx::cooling_on(camera_));
  EXPECT_EQ(-20.0f, *ztctx::cooling_target(camera_));
  EXPECT_EQ(static_cast<uint16_t>(-2000), ztctx::regulation_set_1(camera_)[0]);

  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, 15.3f));
  EXPECT_EQ(15.3f, *ztctx::cooling_target(camera_));
  EXPECT_EQ(1530u, ztctx::regulation_set_1(camera_)[0]);
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 0, -20.0f));
  EXPECT_EQ(0u, *ztctx::cooling_on(camera_));
  EXPECT_EQ(-20.0f, *ztctx::cooling_target(camera_));
}

TEST_F(ZfCooling, ANewTargetPutsTheNextStepASecondAway) {
  SetCoolingDirect(true, 0.0f);
  StepAt(5000, 25.0);
  const uint32_t step = *ztctx::cooler_step_time(camera_);
  clock_->Advance(4000);
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, 15.0f));
  EXPECT_EQ(clock_->Now(), *ztctx::cooler_step_time(camera_));
  ASSERT_NE(step, *ztctx::cooler_step_time(camera_));
  const uint32_t drive = *ztctx::peltier_drive(camera_);
  StepAt(999, 25.0);
  EXPECT_EQ(drive, *ztctx::peltier_drive(camera_)) << "a step 999 ms after the new target";
  StepAt(1, 25.0);
  EXPECT_EQ(85u, *ztctx::peltier_drive(camera_));
}

TEST_F(ZfCooling, CalibrationCallsAnswer0) {
  EXPECT_EQ(KV_OK, ztCalibrateTemperature(handle_, 1.0f, 2.0f));
  EXPECT_EQ(KV_OK, ztCalibrateTemperature2P(handle_, 1.0f, 2.0f));
}

}  // namespace zf_cooling_test
