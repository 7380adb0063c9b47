// The IMX5xx short-interval shutter, the dual-trigger exposure zones and the
// exposure time selector on a kit board with the kit's sensor chip behind
// the register-66 mailbox and recording board slots: the exposure gap and
// its limit, the region limit, the registers of both modes, camera register
// 65 across the standby bracket, the zone divider's choice of row, and how
// the divider and the selector move each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common_Exposure.h"
#include "tests/Layers/SAL/imx5xx_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx5xx_exposure_test {
namespace {

using imx5xx_test::Imx5xxCamera;
using imx5xx_test::kInterfaceOther;
using imx5xx_test::kInterfaceX4G3;
using imx5xx_test::Options;
using imx5xx_test::Quiet;

constexpr float kHmaxUs = 0.013333334f;

// Camera registers.
constexpr uint32_t kReg64 = 64;
constexpr uint32_t kReg65 = 65;

// Sensor registers.
constexpr uint32_t kSequencing = 0x600;
constexpr uint32_t kZoneCode = 0x450;
constexpr uint32_t kGapLow = 0x5A8;

// The gap registers from 0x5A8 on, in the order they are written.
constexpr uint32_t kGapList[] = {0x5A8, 0x5A9, 0x5AE, 0x5AF, 0x5B0, 0x5B1, 0x5B6, 0x5B7,
                                 0x5B8, 0x5B9, 0x5BE, 0x5BF, 0x5C0, 0x5C1, 0x5C6, 0x5C7};

int32_t Accept(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t Refuse(SAL_Context*, uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; }

// A camera without a model definition: enough for the zone divider and
// the selector, which touch no window.
Options Camera(uint32_t sensor_type, uint32_t interface_type) {
  Options o;
  o.sensor_type = sensor_type;
  o.interface_type = interface_type;
  o.lines_type = interface_type == kInterfaceX4G3 ? 1 : 2;
  return o;
}

// A camera from its model's definition, whose window the shutter's region
// update recomputes: type 47 on the X4G3 board, type 41 elsewhere.
Options ShutterCamera(uint32_t interface_type) {
  const bool x4g3 = interface_type == kInterfaceX4G3;
  Options o = Camera(x4g3 ? 47 : 41, interface_type);
  o.model_id = x4g3 ? imx5xx_test::kModelX4G3Type47 : imx5xx_test::kModelType41;
  return o;
}

// The family's starting state (region 0 active, no divider) with the
// settable checks open, so that the handlers' own steps are what the tests
// see.
void Prepare(Imx5xxCamera& cam) {
  ASSERT_EQ(SAL_IMX5xx_Initialize(cam.ctx()), GC_ERR_SUCCESS);
  cam.slots().IsShortIntervalShutterMode_Settable = &Accept;
  cam.slots().IsDualTriggerExposureZoneDividerPosition_Settable = &Accept;
  cam.def().ExposureTime.value = 1000.0f;
  cam.ClearLogs();
}

// The last value written to a sensor register; -1 when it was not written.
int LastWrite(const Imx5xxCamera& cam, uint32_t address) {
  const std::vector<uint8_t> values = cam.SensorWritesTo(address);
  return values.empty() ? -1 : values.back();
}

// The addresses written from the last write to 0x5A8 on.
std::vector<uint32_t> GapListWritten(const Imx5xxCamera& cam) {
  const auto writes = cam.SensorWrites();
  size_t start = writes.size();
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].address == kGapLow) start = i;
  }
  std::vector<uint32_t> addresses;
  for (size_t i = start; i < writes.size() && addresses.size() < std::size(kGapList); ++i) {
    addresses.push_back(writes[i].address);
  }
  return addresses;
}

// ---- the exposure gap ----

TEST(Imx5xxShortIntervalGap, GapFollowsGmrwtAndLinePeriodUpToTheLimit) {
  struct Case {
    uint32_t gmrwt;
    float line_us;
    uint8_t low;
    uint8_t high;
    const char* warning;  // null: no warning
  };
  // 12 x 209 units is 33.44 us: just below 2358 units past the minimal
  // gap, so 2357 + 144 = 2501, rounded up to 2504. Below the minimal gap the
  // quotient counts as 0. 12 x 20 us is past the largest code.
  for (const Case& c :
       {Case{12, 209 * kHmaxUs, 0xC8, 0x09, nullptr}, Case{1, 1.5f, 0x90, 0x00, nullptr},
        Case{12, 20.0f, 0xF0, 0x3F, "but only 21.76us\n"}}) {
    SCOPED_TRACE(c.gmrwt);
    Imx5xxCamera cam(ShutterCamera(kInterfaceX4G3));
    Prepare(cam);
    cam.board_slots().gmrwt = c.gmrwt;
    cam.def().SensorLinePeriod.value = c.line_us;
    int32_t r = GC_ERR_ERROR;
    const std::string log =
        kvtest::LoggedAt(2, [&] { r = SAL_IMX5xx_SetShortIntervalShutterMode(cam.ctx(), 1); });
    ASSERT_EQ(r, GC_ERR_SUCCESS) << log;
    EXPECT_EQ(LastWrite(cam, 0x5A8), c.low);
    EXPECT_EQ(LastWrite(cam, 0x5A9), c.high);
    if (c.warning != nullptr) {
      EXPECT_NE(log.find("SAL_IMX5xx_SetShortIntervalShutterMode Warning: Due to bandwidth limit "
                         "setting, it is not possible to achieve the minimal gap between "
                         "exposures (2.00us)"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
    }
    EXPECT_EQ(cam.board_slots().specific_selectors, std::vector<uint32_t>{0});
  }
}

TEST(Imx5xxShortIntervalGap, ALinePeriodChangeUnderTheShutterRecomputesTheGap) {
  Quiet quiet;
  Imx5xxCamera cam(ShutterCamera(kInterfaceX4G3));
  Prepare(cam);
  cam.slots().IsSensorLinePeriod_Settable = [](SAL_Context*, float) -> int32_t { return 0; };
  cam.def().ExposureTime.available = 1;
  cam.def().ExposureTime.max = 1e6f;
  cam.def().PixelColorFilter.value = 1;
  cam.def().SensorBitDepth.value = 12;
  cam.def().BinningHorizontal.value = 1;
  cam.def().DecimationHorizontal.value = 1;
  ASSERT_EQ(SAL_IMX5xx_SetShortIntervalShutterMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  cam.ClearLogs();
  // 1 us is below the minimum: HMAX 209, the gap of the first case above.
  ASSERT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 1.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWritesTo(0x5A8), std::vector<uint8_t>{0xC8});
  EXPECT_EQ(cam.SensorWritesTo(0x5A9), std::vector<uint8_t>{0x09});
}

// ---- the two modes ----

TEST(Imx5xxShortIntervalMode, EachModeWritesItsSequencingGapAndControlBits) {
  struct Case {
    uint32_t mode;
    uint8_t sequencing;
    uint8_t r636;
    uint8_t r5a4;
    uint32_t control_bits;  // register 64 bits 10, 12 and 13
    bool clears_716;
  };
  // Any mode but 1 is off.
  for (const Case& c : {Case{1, 4, 224, 34, 0x1000, false}, Case{0, 9, 0, 0, 0x400, true},
                        Case{2, 9, 0, 0, 0x400, true}}) {
    SCOPED_TRACE(c.mode);
    Quiet quiet;
    Imx5xxCamera cam(ShutterCamera(kInterfaceX4G3));
    Prepare(cam);
    cam.board_slots().gmrwt = 12;
    cam.def().SensorLinePeriod.value = 209 * kHmaxUs;
    cam.SetCameraReg(kReg64, 0x3001);  // bits 0 and 12, 13 set
    ASSERT_EQ(SAL_IMX5xx_SetShortIntervalShutterMode(cam.ctx(), c.mode), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ShortIntervalShutterMode.value, c.mode);
    EXPECT_EQ(LastWrite(cam, kSequencing), c.sequencing);
    EXPECT_EQ(LastWrite(cam, 0x636), c.r636);
    EXPECT_EQ(LastWrite(cam, 0x5A4), c.r5a4);
    if (c.mode != 1) {
      EXPECT_EQ(LastWrite(cam, 0x5A8), 0x90);  // 144
      EXPECT_EQ(LastWrite(cam, 0x5A9), 0x00);
    }
    EXPECT_EQ(LastWrite(cam, 0x5AE), 192);
    EXPECT_EQ(GapListWritten(cam), std::vector<uint32_t>(std::begin(kGapList), std::end(kGapList)));
    for (uint32_t a : kGapList) {
      if (a > 0x5AE) {
        EXPECT_EQ(LastWrite(cam, a), 0) << std::hex << a;
      }
    }
    EXPECT_EQ(cam.SensorWritesTo(0x716),
              c.clears_716 ? std::vector<uint8_t>{0} : std::vector<uint8_t>{});
    EXPECT_EQ(cam.SensorWritesTo(0x717),
              c.clears_716 ? std::vector<uint8_t>{0} : std::vector<uint8_t>{});
    EXPECT_EQ(cam.CameraReg(kReg64) & 0x3401u, c.control_bits | 1u);
    // The exposure is recomputed once and the link trained once.
    EXPECT_EQ(cam.board_slots().exposures, std::vector<float>{1000.0f});
    EXPECT_EQ(cam.board_slots().trainings, 1);
  }
}

TEST(Imx5xxShortIntervalMode, Register65Bit0FollowsTheModeAcrossTheBracket) {
  struct Case {
    uint32_t interface_type;
    uint32_t mode;
    uint32_t reg65_before;
    uint32_t reg65_after;
    std::vector<uint32_t> reg65_writes;
    int trainings;
  };
  // On the X4G3 board the bracket clears bit 0 for the training and writes
  // the value of the mode after it; elsewhere the handler writes it itself.
  const Case cases[] = {
      {kInterfaceX4G3, 1, 0xA5, 0xA4, {0xA4, 0xA4}, 1},
      {kInterfaceX4G3, 0, 0xA4, 0xA5, {0xA4, 0xA5}, 1},
      {kInterfaceX4G3, 0, 0xA5, 0xA5, {0xA4, 0xA5}, 1},
      {kInterfaceOther, 1, 0xA5, 0xA4, {0xA4}, 0},
      {kInterfaceOther, 0, 0xA4, 0xA5, {0xA5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interface " << c.interface_type << " mode " << c.mode
                                    << " 65 " << c.reg65_before);
    Quiet quiet;
    Imx5xxCamera cam(ShutterCamera(c.interface_type));
    Prepare(cam);
    cam.SetCameraReg(kReg65, c.reg65_before);
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX5xx_SetShortIntervalShutterMode(cam.ctx(), c.mode), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kReg65), c.reg65_after);
    EXPECT_EQ(cam.CameraWritesTo(kReg65), c.reg65_writes);
    EXPECT_EQ(cam.board_slots().trainings, c.trainings);
    for (uint32_t at_training : cam.board_slots().reg65_at_training) {
      EXPECT_EQ(at_training & 1u, 0u) << "the link is trained with bit 0 cleared";
    }
  }
}

// One refused write at each stage of switching the shutter on: the call
// answers the failure with the old mode stored, the sensor out of standby
// and register 65 as it was; the retry programs the sensor and the stored
// mode follows its sequencing register.
TEST(Imx5xxShortIntervalMode, RetryAfterAFailedWriteProgramsTheSensorAndStoresTheMode) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  const Case cases[] = {
      {"sequencing", false, kSequencing},
      {"gap", false, 0x5A8},
      {"control_bits", true, kReg64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx5xxCamera cam(ShutterCamera(kInterfaceX4G3));
    Prepare(cam);
    cam.SetCameraReg(kReg65, 0xA5);
    ASSERT_EQ(cam.def().ShortIntervalShutterMode.value, 0u);
    if (c.camera_register) {
      cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    } else {
      cam.chip().FailNextWrite(c.address);
    }
    EXPECT_NE(SAL_IMX5xx_SetShortIntervalShutterMode(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ShortIntervalShutterMode.value, 0u);
    EXPECT_EQ(cam.chip().Reg(0x200), 0) << "the sensor is out of standby";
    EXPECT_EQ(cam.CameraReg(kReg65), 0xA5u) << "register 65 as it was";

    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX5xx_SetShortIntervalShutterMode(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ShortIntervalShutterMode.value, 1u);
    EXPECT_EQ(cam.chip().Reg(kSequencing), 4) << "short-interval sequencing";
    EXPECT_EQ(cam.chip().Reg(0x200), 0);
    EXPECT_EQ(cam.CameraReg(kReg65), 0xA4u) << "bit 0 cleared for the shutter";
  }
}

// ---- refusals of the shutter ----

TEST(Imx5xxShortIntervalMode, RefusalsWriteNothingAndKeepTheMode) {
  struct Case {
    const char* name;
    uint32_t active_regions;
    bool acquiring;
    bool settable;
    int32_t code;
    const char* message;  // null: none looked for
  };
  const Case cases[] = {
      {"five regions", 5, false, true, GC_ERR_ACCESS_DENIED,
       "SAL_IMX5xx_SetShortIntervalShutterMode ERROR: Short Interval Shutter mode supports "
       "maximum 4 active regions (currently there are 5 active regions)\n"},
      {"eight regions", 8, false, true, GC_ERR_ACCESS_DENIED,
       "(currently there are 8 active regions)"},
      {"acquiring", 1, true, true, GC_ERR_ACCESS_DENIED,
       "SAL_IMX5xx_SetShortIntervalShutterMode ERROR: acquisition is running\n"},
      {"not settable", 1, false, false, KVGC_ERR_PARAM_NOT_SETTABLE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx5xxCamera cam(ShutterCamera(kInterfaceX4G3));
    Prepare(cam);
    for (uint32_t k = 0; k < SAL_REGIONS_IN_USE; ++k) {
      cam.ctx()->regions[k].mode = k < c.active_regions ? 1 : 0;
    }
    cam.ctx()->acquisition_running = c.acquiring ? 1 : 0;
    if (!c.settable) cam.slots().IsShortIntervalShutterMode_Settable = &Refuse;
    int32_t r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX5xx_SetShortIntervalShutterMode(cam.ctx(), 1); });
    EXPECT_EQ(r, c.code);
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    EXPECT_EQ(cam.def().ShortIntervalShutterMode.value, 0u);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.CameraWritesTo(kReg65).empty());
  }
}

TEST(Imx5xxShortIntervalMode, FourActiveRegionsAreAccepted) {
  Quiet quiet;
  Imx5xxCamera cam(ShutterCamera(kInterfaceX4G3));
  Prepare(cam);
  for (uint32_t k = 0; k < 4; ++k) cam.ctx()->regions[k] = {100, 200 * k, 1};
  ASSERT_EQ(SAL_IMX5xx_SetShortIntervalShutterMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ShortIntervalShutterMode.value, 1u);
  EXPECT_EQ(LastWrite(cam, kSequencing), 4);
}

// ---- the zone divider ----

TEST(Imx5xxZoneDivider, NearestZoneStartGivesZoneCodeAndDivider) {
  struct Case {
    const char* name;
    uint32_t sensor_type;
    uint32_t binning_v;
    uint32_t decimation_v;
    uint32_t reverse_y;
    uint32_t position;
    uint8_t zone_register;  // 0x450 = 9 - w
    uint32_t divider;
  };
  constexpr uint32_t H = 4576;
  const Case cases[] = {
      // E = 593, 1169, 1745 ...: 1169 (w 3) is nearest, 1169 - 64.
      {"type 47 reversed", 47, 1, 1, 1, 1200, 6, 1105},
      // E = first row / 2 + 1 = 297, 585, 873, 1161, 1449 ...: 1161 (w 5), F 32.
      {"vertical binning", 47, 2, 1, 1, 1200, 4, 1129},
      {"vertical decimation", 47, 1, 2, 1, 1200, 4, 1129},
      // Half way between 593 and 1169: the earlier row stays.
      {"reversed tie", 47, 1, 1, 1, 881, 7, 593 - 64},
      // Not reversed the zones count from the bottom: H - E, divider 64 - E + H + 2.
      {"type 47 upright", 47, 1, 1, 0, H - 1169, 6, 64 - 1169 + H + 2},
      {"upright tie", 47, 1, 1, 0, H - 881, 7, 64 - 593 + H + 2},
      // Upright, 1200 lies nearest to H - 3473 (w 7), not to 1169.
      {"upright at 1200", 47, 1, 1, 0, 1200, 2, 64 - 3473 + H + 2},
      // Family members share the zones of their geometry.
      {"type 41 as 46", 41, 1, 1, 1, 433, 6, 433 - 64},
      {"type 68 as 65", 68, 1, 1, 1, 2000, 2, 1849 - 64},
      {"type 66 past the last zone", 66, 1, 1, 1, 3000, 1, 2697 - 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx5xxCamera cam(Camera(c.sensor_type, kInterfaceOther));
    Prepare(cam);
    cam.def().HeightMax.max = H;
    cam.def().BinningVertical.value = c.binning_v;
    cam.def().DecimationVertical.value = c.decimation_v;
    cam.def().ReverseY.value = c.reverse_y;
    ASSERT_EQ(SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), c.position),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWritesTo(kSequencing), std::vector<uint8_t>{17});
    EXPECT_EQ(cam.SensorWritesTo(kZoneCode), std::vector<uint8_t>{c.zone_register});
    EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.value, c.divider);
    EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.max, H);
  }
}

// One refused sensor write inside the bracket: the call fails with the
// divider as it was, the sensor out of standby and register 65 as it was;
// the retry programs the zones and stores the divider.
TEST(Imx5xxZoneDivider, RetryAfterAFailedWriteProgramsTheZonesAndStoresTheDivider) {
  for (const uint32_t failing : {kSequencing, kZoneCode}) {
    SCOPED_TRACE(testing::Message() << "failing register 0x" << std::hex << failing);
    Quiet quiet;
    Imx5xxCamera cam(Camera(47, kInterfaceX4G3));
    Prepare(cam);
    cam.SetCameraReg(kReg65, 0xA5);
    const uint32_t before = cam.def().DualTriggerExposureZoneDividerPosition.value;
    cam.chip().FailNextWrite(failing);
    EXPECT_NE(SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), 1200),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.value, before);
    EXPECT_EQ(cam.chip().Reg(0x200), 0) << "the sensor is out of standby";
    EXPECT_EQ(cam.CameraReg(kReg65), 0xA5u) << "register 65 as it was";

    ASSERT_EQ(SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), 1200),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().Reg(kSequencing), 17) << "zone sequencing";
    EXPECT_NE(cam.def().DualTriggerExposureZoneDividerPosition.value, 0u);
    EXPECT_EQ(cam.chip().Reg(0x200), 0);
    EXPECT_EQ(cam.CameraReg(kReg65), 0xA5u);
  }
}

TEST(Imx5xxZoneDivider, ATypeWithoutZonesProgramsNoZone) {
  Imx5xxCamera cam(Camera(52, kInterfaceOther));
  Prepare(cam);
  int32_t r = GC_ERR_ERROR;
  const std::string log = kvtest::LoggedAt(
      4, [&] { r = SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), 1200); });
  ASSERT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition Error: invalid "
                     "sensor_type:52\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(cam.SensorWritesTo(kSequencing), std::vector<uint8_t>{17});
  EXPECT_EQ(cam.SensorWritesTo(kZoneCode), std::vector<uint8_t>{9});
  EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.value, 0u);
}

TEST(Imx5xxZoneDivider, PositionZeroSwitchesTheZonesOffInsideTheBracket) {
  Quiet quiet;
  Imx5xxCamera cam(Camera(47, kInterfaceX4G3));
  Prepare(cam);
  cam.def().ReverseY.value = 1;
  ASSERT_EQ(SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), 1200), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.value, 1105u);
  cam.ClearLogs();
  cam.board_slots().trainings = 0;

  ASSERT_EQ(SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWritesTo(kSequencing), std::vector<uint8_t>{9});
  EXPECT_TRUE(cam.SensorWritesTo(kZoneCode).empty());
  EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.value, 0u);
  // Standby around the sequencing write, then the link trained again.
  EXPECT_EQ(cam.SensorWritesTo(0x200), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(cam.board_slots().trainings, 1);
  // Without zones only the common selector is left.
  EXPECT_EQ(SAL_IMX5xx_SetExposureTimeSelector(cam.ctx(), 3), KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  EXPECT_EQ(SAL_IMX5xx_SetExposureTimeSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
}

TEST(Imx5xxZoneDivider, RefusalsLeaveTheDividerAndTheSensorAlone) {
  struct Case {
    const char* name;
    bool acquiring;
    bool settable;
    int32_t code;
  };
  for (const Case& c : {Case{"acquiring", true, true, GC_ERR_ACCESS_DENIED},
                        Case{"not settable", false, false, KVGC_ERR_PARAM_NOT_SETTABLE}}) {
    SCOPED_TRACE(c.name);
    Imx5xxCamera cam(Camera(47, kInterfaceX4G3));
    Prepare(cam);
    cam.def().DualTriggerExposureZoneDividerPosition.value = 1105;
    cam.def().HeightMax.max = 3000;
    cam.ctx()->acquisition_running = c.acquiring ? 1 : 0;
    if (!c.settable) cam.slots().IsDualTriggerExposureZoneDividerPosition_Settable = &Refuse;
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(
        4, [&] { r = SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), 0); });
    EXPECT_EQ(r, c.code);
    if (c.acquiring) {
      EXPECT_NE(log.find("SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition ERROR: "
                         "acquisition is running\n"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.value, 1105u);
    // The maximum follows HeightMax before anything is checked.
    EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.max, 3000u);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

// ---- the divider moves the selector ----

// What the board's SetExposureTime saw: the selector at the call and the
// exposure.
std::vector<std::pair<uint32_t, float>>* g_exposure_calls = nullptr;
int32_t RecordExposure(SAL_Context* ctx, float us) {
  if (g_exposure_calls != nullptr) {
    g_exposure_calls->emplace_back(ctx->definition.ExposureTimeSelector.value, us);
  }
  return GC_ERR_SUCCESS;
}


// A camera of model 47 with rows reversed, its zone divider and exposure
// selector at the given values and the zones' exposures 500 and 800 us.
void PrepareZones(Imx5xxCamera& cam, uint32_t divider, uint32_t selector) {
  Prepare(cam);
  cam.def().ReverseY.value = 1;
  cam.def().DualTriggerExposureZoneDividerPosition.value = divider;
  cam.def().ExposureTimeSelector.value = selector;
  cam.ctx()->zone_exposure_time[0] = 500.0f;
  cam.ctx()->zone_exposure_time[1] = 800.0f;
}

TEST(Imx5xxZoneDivider, SwitchingTheZonesOnOrOffMovesTheSelector) {
  using Calls = std::vector<std::pair<uint32_t, float>>;
  struct Case {
    const char* name;
    uint32_t divider_before;
    uint32_t selector_before;
    uint32_t position;
    Calls calls;
    uint32_t selector_after;
  };
  // ExposureTime 1000 us, zone 1's exposure 500 us.
  const Case cases[] = {
      {"on from common", 0, 0, 1200, {{4, 1000.0f}, {3, 1000.0f}}, 3},
      {"off from zone 2", 1105, 4, 0, {{0, 500.0f}}, 0},
      {"moved with zone 2", 1105, 4, 1800, {}, 4},
      {"off while common", 0, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx5xxCamera cam(Camera(47, kInterfaceOther));
    PrepareZones(cam, c.divider_before, c.selector_before);
    Calls calls;
    g_exposure_calls = &calls;
    cam.slots().SetExposureTime = &RecordExposure;
    const int32_t r = SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), c.position);
    g_exposure_calls = nullptr;
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(cam.def().ExposureTimeSelector.value, c.selector_after);
  }
}

// The first exposure the board is asked for fails; later ones are recorded.
int g_exposure_failures = 0;
int32_t FailFirstExposure(SAL_Context* ctx, float us) {
  if (g_exposure_failures > 0) {
    --g_exposure_failures;
    return GC_ERR_IO;
  }
  return RecordExposure(ctx, us);
}

// An exposure step that fails is the answer and leaves the divider and the
// selector as they were, so the same position tried again runs every step.
TEST(Imx5xxZoneDivider, AFailedExposureStepIsRunAgainByTheRetry) {
  using Calls = std::vector<std::pair<uint32_t, float>>;
  struct Case {
    const char* name;
    uint32_t divider_before;
    uint32_t selector_before;
    uint32_t position;
    Calls calls;  // of the retry
    uint32_t divider_after;
    uint32_t selector_after;
  };
  const Case cases[] = {
      {"on from common", 0, 0, 1200, {{4, 1000.0f}, {3, 1000.0f}}, 1105, 3},
      {"off from zone 2", 1105, 4, 0, {{0, 500.0f}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx5xxCamera cam(Camera(47, kInterfaceOther));
    PrepareZones(cam, c.divider_before, c.selector_before);
    cam.slots().SetExposureTime = &FailFirstExposure;
    Calls calls;
    g_exposure_calls = &calls;
    g_exposure_failures = 1;
    const int32_t failed =
        SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), c.position);
    EXPECT_EQ(failed, GC_ERR_IO);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.value, c.divider_before);
    EXPECT_EQ(cam.def().ExposureTimeSelector.value, c.selector_before);

    const int32_t r = SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(cam.ctx(), c.position);
    g_exposure_calls = nullptr;
    g_exposure_failures = 0;
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(cam.def().DualTriggerExposureZoneDividerPosition.value, c.divider_after);
    EXPECT_EQ(cam.def().ExposureTimeSelector.value, c.selector_after);
  }
}

// ---- the exposure time selector ----

TEST(Imx5xxExposureTimeSelector, SelectorsDependOnTheDivider) {
  struct Case {
    uint32_t divider;
    uint32_t selector;
    int32_t code;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {0, 0, GC_ERR_SUCCESS, nullptr},
      {1105, 3, GC_ERR_SUCCESS, nullptr},
      {1105, 4, GC_ERR_SUCCESS, nullptr},
      {1105, 0, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE,
       "SAL_IMX5xx_SetExposureTimeSelector not available:0\n"},
      {0, 3, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE,
       "SAL_IMX5xx_SetExposureTimeSelector not implemented:3\n"},
      {0, 4, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE,
       "SAL_IMX5xx_SetExposureTimeSelector not implemented:4\n"},
      {0, 1, GC_ERR_NOT_IMPLEMENTED, "SAL_IMX5xx_SetExposureTimeSelector not implemented:1\n"},
      {1105, 2, GC_ERR_NOT_IMPLEMENTED, "SAL_IMX5xx_SetExposureTimeSelector not implemented:2\n"},
      {1105, 5, GC_ERR_NOT_IMPLEMENTED, "SAL_IMX5xx_SetExposureTimeSelector not implemented:5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "divider " << c.divider << " selector " << c.selector);
    Imx5xxCamera cam(Camera(47, kInterfaceX4G3));
    Prepare(cam);
    cam.def().DualTriggerExposureZoneDividerPosition.value = c.divider;
    constexpr uint32_t kBefore = 7;  // no real selector: shows whether it was stored
    cam.def().ExposureTimeSelector.value = kBefore;
    int32_t r = GC_ERR_ERROR;
    const std::string log =
        kvtest::LoggedAt(3, [&] { r = SAL_IMX5xx_SetExposureTimeSelector(cam.ctx(), c.selector); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(cam.def().ExposureTimeSelector.value, c.message == nullptr ? c.selector : kBefore);
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

// ---- the zone table ----

TEST(Imx5xxZoneTable, ZonesOfEachTypeFollowEachOtherToTheLastRow) {
  struct Type {
    int32_t type;
    int32_t zones;
    int32_t first;
    int32_t end;
  };
  const Type types[] = {{48, 7, 641, 4672}, {47, 7, 593, 4576}, {46, 6, 65, 3104},
                        {63, 7, 441, 3072}, {64, 7, 361, 2912}, {65, 6, 65, 2128}};
  uint32_t row = 0;
  for (const Type& t : types) {
    SCOPED_TRACE(t.type);
    for (int32_t z = 0; z < t.zones; ++z, ++row) {
      ASSERT_LT(row, IMX5XX_ZONE_TABLE_ROWS);
      const IMX5xx_DualTriggerZoneRow& r = IMX5xx_DualTriggerZoneTable[row];
      EXPECT_EQ(r.sensor_type, t.type);
      EXPECT_EQ(r.zone_code, z + 2);
      if (z == 0) {
        EXPECT_EQ(r.first_row, t.first);
      }
      const bool last = z + 1 == t.zones;
      EXPECT_EQ(r.last_row, last ? t.end : IMX5xx_DualTriggerZoneTable[row + 1].first_row - 1);
    }
  }
  EXPECT_EQ(row, IMX5XX_ZONE_TABLE_ROWS);
}

}  // namespace
}  // namespace test_imx5xx_exposure_test
