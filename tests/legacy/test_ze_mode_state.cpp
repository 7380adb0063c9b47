// What a ze camera's mode set leaves behind for later calls, through an
// opened ze camera on the kit's USB 3.0 camera: the mode and window it set
// are the settings API's current mode, so a single setting (the family has
// no single setters: the whole mode is set again) keeps the mode and window
// and replaces only its own value; and the AFE values the CCD handlers read
// beside their settings records (AFE register 6, the black-level bypass,
// the calibration row and Vsub offset of the current timing block) hold
// their start values after the open and follow later changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/sensors/SAL_ZE_ICX_Handlers.h"
#include "USB30/sensors/SAL_ZE_ICX_Program.h"
#include "legacy/zeFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/ze_camera_fixture.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_ze_profile.h"

namespace ze_mode_state_test {


// Mode 0: 64 x 16 on the profile's defaults. Mode 1: 32 x 8 with a gain of
// its own for timing block 1 (the block of the 40 MHz reference clock) and
// "HW_MB" 77, so a record shows which mode it was made from. Timing blocks
// at 5 and 10 MHz: pixel clocks of 20 and 40 MHz.
std::string Profile() {
  kvtest::ZeTestMode second;
  second.cx = 32;
  second.cy = 8;
  std::string text = kvtest::ZeProfile({kvtest::ZeTestMode{}, second}, {5e6, 10e6});
  const std::string mode1 = ":ModeCnt = 1\n";
  text.insert(text.find(mode1) + mode1.size(), ":Gain[1] = 7.5\n:MULT[0] = 77\n");
  return text + "-RefFrequency = 40000000\n";
}

class ZeModeState : public kvtest::ZeCameraTest {
 protected:
  void SetUp() override { OpenZe(Profile()); }

  const SAL_ZE_ICX_Settings& Current() {
    return *SAL_ZE_ICX_GetSettings(&handle_->sensor, 0);
  }
  const SAL_ZE_ICX_Profile& Afe() { return SAL_ZE_ICX_TimingContextOf(camera_)->record.profile; }
  const ZtSettingsState& Settings() { return *ztSettingsStateOf(camera_); }

  // The handlers' calibration row must be the slot's: gains, offsets, trims.
  void ExpectRowOf(const ZeCalibrationSlot& slot) {
    for (uint32_t tap = 0; tap < kZeChannels; ++tap) {
      EXPECT_FLOAT_EQ(slot.mult[tap], Afe().AfeCalib[tap]) << "gain of tap " << tap;
      EXPECT_FLOAT_EQ(slot.offset[tap], Afe().AfeCalib[4 + tap]) << "offset of tap " << tap;
      EXPECT_FLOAT_EQ(slot.vga_gain_mult[tap], Afe().AfeCalib[8 + tap]) << "trim of tap " << tap;
    }
  }

};

// ---- the mode a single setting sets again --------------------------------------------------

// Mode 1 with a window, then one single setting: the handlers' record is
// mode 1's (its gain and "HW_MB", its 32 columns) with the window kept and
// only the one value replaced, and the settings API reports the same.
TEST_F(ZeModeState, ASingleSettingKeepsTheModeAndWindowOfTheLastModeSet) {
  struct Case {
    const char* what;
    int32_t (*set)(ZTDEVICEHANDLE*, uint32_t);
    uint32_t value;
    uint32_t exposure_us, offset_y, height;
  };
  const Case cases[] = {
      {"exposure", ztSetExposure, 2500, 2500, 2, 4},
      {"offset y", ztSetOffsetY, 0, 1000, 0, 4},
      {"height", ztSetHeight, 6, 1000, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 8, 2, 16, 4));
    ASSERT_EQ(KV_OK, c.set(handle_, c.value));
    EXPECT_EQ(1u, Settings().mode);
    EXPECT_EQ(c.exposure_us, ztGetExposure(handle_));
    EXPECT_EQ(8u, Settings().offset_x);
    EXPECT_EQ(16u, Settings().width);
    EXPECT_EQ(c.offset_y, Settings().offset_y);
    EXPECT_EQ(c.height, Settings().height);
    const SAL_ZE_ICX_Settings& s = Current();
    EXPECT_EQ(c.exposure_us, s.ExposureUs);
    EXPECT_DOUBLE_EQ(c.exposure_us / 1e6, s.ExposureSeconds);
    EXPECT_DOUBLE_EQ(7.5, s.GainDb) << "mode 1's gain";
    EXPECT_EQ(77, s.HW_MB) << "mode 1's MULT[0]";
    EXPECT_EQ(32u, s.ReadoutWidth) << "mode 1's columns, not mode 0's 64";
    EXPECT_EQ(static_cast<int32_t>(c.offset_y), s.SkipSteps) << "the rows above the window";
    EXPECT_EQ(c.height, s.ReadoutLines) << "the window's rows";
  }
}

// A full-frame mode set (width and height 0) is kept at the mode's size.
TEST_F(ZeModeState, AFullFrameModeSetIsKeptAtTheModesSize) {
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 0, 0, 0, 0));
  ASSERT_EQ(KV_OK, ztSetExposure(handle_, 4000));
  EXPECT_EQ(1u, Settings().mode);
  EXPECT_EQ(32u, Settings().width);
  EXPECT_EQ(8u, Settings().height);
  EXPECT_EQ(4000u, Current().ExposureUs);
  EXPECT_EQ(8u, Current().ReadoutLines);
  EXPECT_EQ(0, Current().SkipSteps);
}

// A mode set the bridge refuses (an odd offset, a window beyond the mode)
// does not replace the mode the camera runs: the next single setting still
// sets mode 1 with its window.
TEST_F(ZeModeState, ARefusedModeSetLeavesTheCurrentModeAsItWas) {
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 8, 2, 16, 4));
  EXPECT_EQ(KV_INVALID_ARG, ztSetMode(handle_, 3000, 0, 1, 0, 16, 4));
  EXPECT_EQ(KV_INVALID_ARG, ztSetMode(handle_, 3000, 1, 0, 0, 64, 16));
  ASSERT_EQ(KV_OK, ztSetExposure(handle_, 2000));
  EXPECT_EQ(1u, Settings().mode);
  EXPECT_EQ(2000u, Current().ExposureUs);
  EXPECT_EQ(32u, Current().ReadoutWidth);
  EXPECT_EQ(4u, Current().ReadoutLines);
  EXPECT_EQ(2, Current().SkipSteps);
}

// ---- the AFE values beside the records -----------------------------------------------------

// After the open: AFE register 6 at 128, no black-level bypass, and the
// calibration row and Vsub offset of the current block (block 1, the 40 MHz
// clock's), which the set-up preset to gains and trims of 1 and offsets 0.
TEST_F(ZeModeState, TheOpenLeavesTheAfeStartValuesAndTheCurrentBlocksCalibration) {
  ASSERT_EQ(1u, *ztctx::gain_index(camera_));
  EXPECT_EQ(128, Afe().AfeReg6Value);
  EXPECT_EQ(0, Afe().BlackLevelBypass);
  EXPECT_EQ(128u, Settings().ze_feature_value) << "what sensor feature 1 reports";
  EXPECT_EQ(0u, Settings().ze_feature_switch) << "what sensor feature 2 reports";
  ExpectRowOf(zeCalibrationSlots(camera_)[1]);
  EXPECT_FLOAT_EQ(1.0f, Afe().AfeCalib[0]);
  EXPECT_FLOAT_EQ(0.0f, Afe().VsubOffset);
}

// The sensor features, a block's calibration and Vsub offset as the
// extension parameters store them, and a clock that picks the other block:
// the next mode set hands the handlers the values now in force.
TEST_F(ZeModeState, ChangedAfeValuesReachTheNextModeSet) {
  ZeCalibrationSlot* slots = zeCalibrationSlots(camera_);
  ZeVsubSlot* vsub = zeVsubSlots(camera_);
  slots[0] = ZeCalibrationSlot{{2.0f, 2.5f, 3.0f, 3.5f}, {-1.0f, 0.5f, 1.5f, -2.0f},
                               {0.9f, 1.1f, 1.2f, 0.8f}, 20000000};
  slots[1] = ZeCalibrationSlot{{1.25f, 1.5f, 1.75f, 2.0f}, {0.25f, -0.25f, 0.75f, -0.75f},
                               {1.05f, 0.95f, 1.15f, 0.85f}, 40000000};
  vsub[0].offset = -1.5f;
  vsub[1].offset = 2.25f;
  ZtSettingsState* settings = ztSettingsStateOf(camera_);
  settings->ze_feature_value = 700;
  settings->ze_feature_switch = 1;

  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 0, 0, 0, 0, 0));
  EXPECT_EQ(700, Afe().AfeReg6Value);
  EXPECT_EQ(1, Afe().BlackLevelBypass);
  ExpectRowOf(slots[1]);
  EXPECT_FLOAT_EQ(2.25f, Afe().VsubOffset);

  // 20 MHz: the 5 MHz block 0 and its row.
  camera_->ze_pixel_clock_hz = 20000000;
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 0, 0, 0, 0, 0));
  ASSERT_EQ(0u, *ztctx::gain_index(camera_));
  ExpectRowOf(slots[0]);
  EXPECT_FLOAT_EQ(-1.5f, Afe().VsubOffset);
}

}  // namespace ze_mode_state_test
