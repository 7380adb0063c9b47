// The CCD handlers' settings records of a ze camera, through an opened ze
// camera on the kit's USB 3.0 camera: a mode set through the legacy API
// reaches the CCD handlers as their current and previous settings records
// (the mode row's program names, clocks and values, the readout geometry of
// the requested window, the exposure, the per-block gain, Vsub and clamp),
// the handlers build the timing generator's program from them, the
// bridge's exposure change reaches the current record before the handlers
// rebuild, and a mode whose read-out program the profile lacks is refused
// by the handlers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/sensors/SAL_ZE_ICX_Handlers.h"
#include "legacy/zeFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/ze_camera_fixture.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_ze_profile.h"

namespace ze_settings_records_test {


// Mode 0: 64 x 16 over the profile's default values. Mode 1: 32 x 8 with
// its own gain, Vsub and clamp for timing block 1 (the block of the 40 MHz
// reference clock), a Vsub above the profile's MaxVsub (15) and "HW_MB".
// `mode1_read` replaces mode 1's read-out program name.
std::string Profile(const std::string& mode1_read = "RD1B") {
  kvtest::ZeTestMode second;
  second.cx = 32;
  second.cy = 8;
  std::string text = kvtest::ZeProfile({kvtest::ZeTestMode{}, second}, {5e6, 10e6});
  const std::string mode1 = ":ModeCnt = 1\n";
  const size_t at = text.find(mode1);
  text.insert(at + mode1.size(),
              ":Gain[1] = 7.5\n:Vsub[1] = 21\n:Clamp[1] = 3.25\n:MULT[0] = 77\n");
  const std::string read = ":RD = RD1B\n";
  const size_t last = text.rfind(read);
  text.replace(last, read.size(), ":RD = " + mode1_read + "\n");
  return text + "-RefFrequency = 40000000\n";
}

class ZeSettingsRecords : public kvtest::ZeCameraTest {
 protected:
  void Open(const std::string& profile) { OpenZe(profile); }

  SalSensor* sensor() { return &handle_->sensor; }
  const SAL_ZE_ICX_Settings& Current() { return *SAL_ZE_ICX_GetSettings(sensor(), 0); }
  const SAL_ZE_ICX_Settings& Previous() { return *SAL_ZE_ICX_GetSettings(sensor(), 1); }
  // The name of variant row k (0-3) the last build put behind the fixed
  // rows: the previous record's read-out and line end, then the current's.
  std::string VariantRow(int32_t k) {
    const TGProgram* working = SAL_ZE_ICX_GetTGProgram(sensor(), 2);
    return working->Named[working->NamedCount - 4 + k].name;
  }

};

// A whole mode is the handlers' current record and, since every ze mode
// re-initialises the camera, also their previous one; the handlers build
// the variant rows from its program names and run at its clock. The
// readout geometry is the window's: all sensor columns of the mode, the
// rows above the window skipped and the window's rows read.
TEST_F(ZeSettingsRecords, ASetModeHandsTheModeToTheCcdHandlers) {
  ASSERT_NO_FATAL_FAILURE(Open(Profile()));
  struct Case {
    const char* what;
    uint32_t exposure_us, mode, x, y, width, height;
    uint32_t readout_width, lines;
    int32_t skip, vertical_total;
    double gain_db, vsub, clamp;
    int32_t hw_mb;
  };
  // Mode 0 has no values of its own: gain and clamp 0, the Vsub raised to
  // the profile's MinVsub (5); mode 1's Vsub is lowered to MaxVsub (15).
  const Case cases[] = {
      {"mode 0, full frame", 1000, 0, 0, 0, 0, 0, 64, 16, 0, 16, 0.0, 5.0, 0.0, 0},
      {"mode 0, a window", 2000, 0, 8, 4, 32, 8, 64, 8, 4, 16, 0.0, 5.0, 0.0, 0},
      {"mode 1, full frame", 3000, 1, 0, 0, 0, 0, 32, 8, 0, 8, 7.5, 15.0, 3.25, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KV_OK, ztSetMode(handle_, c.exposure_us, c.mode, c.x, c.y, c.width, c.height));
    for (const SAL_ZE_ICX_Settings* record : {&Current(), &Previous()}) {
      const SAL_ZE_ICX_Settings& s = *record;
      EXPECT_STREQ("RD1B", s.RD);
      EXPECT_STREQ("HSWP", s.HSWP);
      EXPECT_STREQ("SWP1", s.SWP);
      EXPECT_STREQ("RP1B", s.RP0);
      EXPECT_DOUBLE_EQ(10e6, s.TG_Freq) << "a quarter of the 40 MHz pixel clock";
      EXPECT_DOUBLE_EQ(10e6, s.ModeClock);
      EXPECT_EQ(1, s.HSSEL) << "the block of the 40 MHz clock";
      EXPECT_EQ(c.exposure_us, s.ExposureUs);
      EXPECT_DOUBLE_EQ(c.exposure_us / 1e6, s.ExposureSeconds);
      EXPECT_EQ(c.readout_width, s.ReadoutWidth);
      EXPECT_EQ(c.lines, s.ReadoutLines);
      EXPECT_EQ(c.skip, s.SkipSteps);
      EXPECT_EQ(c.vertical_total, s.VerticalTotal);
      EXPECT_EQ(1, s.HW_BinY);
      EXPECT_DOUBLE_EQ(c.gain_db, s.GainDb);
      EXPECT_DOUBLE_EQ(c.vsub, s.VsubSetting);
      EXPECT_DOUBLE_EQ(c.clamp, s.ClampSetting);
      EXPECT_EQ(c.hw_mb, s.HW_MB);
    }
    EXPECT_EQ(0, SAL_ZE_ICX_GetRecordState(sensor(), 0)->ProgramValid)
        << "a re-initialising record reloads the timing generator";
    EXPECT_EQ(0, SAL_ZE_ICX_ModeChangedFlag(sensor()));
    EXPECT_EQ("RD1B0", VariantRow(0));
    EXPECT_EQ("HSWP0", VariantRow(1));
    EXPECT_EQ("RD1B1", VariantRow(2));
    EXPECT_EQ("HSWP1", VariantRow(3));
    EXPECT_DOUBLE_EQ(10e6, SAL_ZE_ICX_GetTGProgram(sensor(), 2)->Clock);
    EXPECT_GT(SAL_ZE_ICX_GetTGProgram(sensor(), 2)->StepCount, 0);
  }
}

// The bridge's exposure change (its place 14) writes the current record
// before the handlers rebuild: they see the new exposure with the mode's
// names and window kept, and the previous record stays the mode's. (The
// legacy API's ztSetExposure of a ze camera sets the whole mode again.)
TEST_F(ZeSettingsRecords, TheBridgesExposureChangeReachesTheCurrentRecord) {
  ASSERT_NO_FATAL_FAILURE(Open(Profile()));
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 0, 0, 0, 0));
  ASSERT_EQ(camera_, ztAcquireCameraContext(handle_, 1));
  const int32_t result = DeviceSal_SetExposure(handle_, camera_, 2500);
  ztReleaseCameraContext(handle_, camera_, 1);
  EXPECT_EQ(KV_OK, result);
  EXPECT_EQ(2500u, Current().ExposureUs);
  EXPECT_DOUBLE_EQ(0.0025, Current().ExposureSeconds);
  EXPECT_STREQ("RD1B", Current().RD);
  EXPECT_EQ(32u, Current().ReadoutWidth);
  EXPECT_EQ(8u, Current().ReadoutLines);
  EXPECT_EQ(1000u, Previous().ExposureUs);
}

// A mode whose read-out program is not among the profile's programs: the
// handlers get its name and refuse (11, and the camera is marked for a full
// reprogram); the next mode with known programs is applied again.
TEST_F(ZeSettingsRecords, AModeNamingAnUnknownProgramIsRefusedByTheHandlers) {
  ASSERT_NO_FATAL_FAILURE(Open(Profile("RD9X")));
  EXPECT_EQ(KV_INVALID_ARG, ztSetMode(handle_, 1000, 1, 0, 0, 0, 0));
  EXPECT_STREQ("RD9X", Current().RD);
  EXPECT_EQ(1, SAL_ZE_ICX_ModeChangedFlag(sensor()));
  EXPECT_EQ(KV_OK, ztSetMode(handle_, 1000, 0, 0, 0, 0, 0));
  EXPECT_STREQ("RD1B", Current().RD);
  EXPECT_EQ(0, SAL_ZE_ICX_ModeChangedFlag(sensor()));
  EXPECT_EQ("RD1B1", VariantRow(2));
}

}  // namespace ze_settings_records_test
