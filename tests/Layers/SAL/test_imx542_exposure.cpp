// The exposure and burst handlers of the IMX542 sensor file on a kit board
// with the kit's sensor chip behind the register-66 mailbox and the kit's
// burst unit on register 73, installed by the file's fill: the additional
// lines of the readouts, exposure lines and frame length, the short-interval
// shutter, the burst exposure count in 4 ns steps, the dual-trigger zone
// word, the read-back by selector, the burst count with its waits on the
// burst unit, the switch between normal and burst start-up, and the fast
// trigger. GMRWT, GMTWT and GSDLY come from the fixture's recording slot
// (12, 28, 3 unless a test sets others).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "tests/Layers/SAL/imx5xx_test_support.h"
#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/log_capture.h"

namespace test_imx542_exposure_test {
namespace {

using imx5xx_test::Imx5xxCamera;
using imx5xx_test::Options;
using imx5xx_test::Quiet;
using Write = fakehw::SensorChip::WriteRecord;

constexpr float kLineUs = 8.0f;
constexpr float kErrorUs = 2.46f;  // types 41-43 and 46-48

// Camera registers.
constexpr uint32_t kReg64 = 64;
constexpr uint32_t kReg65 = 65;
constexpr uint32_t kReg66 = 66;
constexpr uint32_t kReg73 = 73;
constexpr uint32_t kReg74 = 74;
constexpr uint32_t kReg76 = 76;
constexpr uint32_t kReg77 = 77;
constexpr uint32_t kReg80 = 80;

constexpr uint32_t kBit7 = 1u << 7;
constexpr uint32_t kBit9 = 1u << 9;
constexpr uint32_t kBit11 = 1u << 11;

// Sensor registers.
constexpr uint32_t kStandby = 0x0200;
constexpr uint32_t kBurstMode = 0x063C;
constexpr uint32_t kTriggerMode = 0x0600;

// Models by sensor type and colour.
constexpr uint32_t kModel41Mono = 944;
constexpr uint32_t kModel42Colour = 960;
constexpr uint32_t kModel46Mono = 1137;
constexpr uint32_t kModel46Colour = 1133;
constexpr uint32_t kModel52Mono = 1373;
constexpr uint32_t kModel63Mono = 1628;
constexpr uint32_t kModel66Mono = 1778;
constexpr uint32_t kModel66Colour = 1777;

int32_t AcceptF32(SAL_Context*, float) { return GC_ERR_SUCCESS; }
int32_t AcceptU32(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t RefuseF32(SAL_Context*, float) { return KVGC_ERR_PARAM_NOT_SETTABLE; }

bool IsImx53x(uint32_t sensor_type) {
  return (sensor_type >= 46 && sensor_type <= 48) || sensor_type == 52 ||
         (sensor_type >= 66 && sensor_type <= 68);
}

// A camera of the file's fill on interface type 7 with the burst unit on
// register 73. The GMRWT values are the fixture's; every other slot is the
// file's. model_id 0 builds no definition.
class Imx542Camera {
 public:
  Imx542Camera(uint32_t sensor_type, uint32_t model_id) : cam_(OptionsFor(sensor_type, model_id)) {
    SAL_Context* c = cam_.ctx();
    SAL_IMX542_Fill_Handlers(c);
    cam_.KeepRecordingSlots(&SAL_Handlers::GetSensorSpecificValues);
    unit_ = fakehw::InstallBurstUnit(cam_.board(), sal_common_test::kUnit);
    EXPECT_EQ(SAL_IMX5xx_Initialize(c), GC_ERR_SUCCESS);
    imx5xx_test::PlainExposureState(c->definition);
    c->definition.ExposureBurstCount.value = 1;
  }

  // Exposure with any value let through, a line period of 8 us and a
  // window of 1000 rows.
  void OpenExposure() { imx5xx_test::OpenExposure(ctx(), kLineUs, 1e9f); }

  int32_t SetExposure(float us) { return SAL_IMX542_SetExposureTime(ctx(), us); }

  // Sensor writes since the last ClearLogs, in order.
  std::vector<Write> SensorWrites() const { return cam_.SensorWrites(); }
  // Index of the first sensor write of value to address from `from` on;
  // the number of writes when there is none.
  size_t IndexOf(uint32_t address, uint8_t value, size_t from = 0) const {
    const std::vector<Write> w = cam_.SensorWrites();
    for (size_t i = from; i < w.size(); ++i) {
      if (w[i].address == address && w[i].value == value) return i;
    }
    return w.size();
  }
  // Camera-register writes other than the sensor port's words.
  std::vector<fakehw::Board::Write> CameraWritesBesidesPort() {
    std::vector<fakehw::Board::Write> writes;
    for (const auto& w : cam_.board().write_log()) {
      if (w.address != kReg66) writes.push_back(w);
    }
    return writes;
  }

  Imx5xxCamera& cam() { return cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  fakehw::BurstUnit& unit() { return *unit_; }
  imx5xx_test::BoardSlots& slots() { return cam_.board_slots(); }

 private:
  static Options OptionsFor(uint32_t sensor_type, uint32_t model_id) {
    Options o;
    o.model_id = model_id;
    o.sensor_type = sensor_type;
    o.interface_type = imx5xx_test::kInterfaceOther;
    o.lines_type = 2;
    o.dual_adc_fill = IsImx53x(sensor_type);
    return o;
  }

  Imx5xxCamera cam_;
  std::shared_ptr<fakehw::BurstUnit> unit_;
};

// The time of n lines as the handlers report it.
float Lines(uint32_t n) { return static_cast<float>(n) * kLineUs + kErrorUs; }

// ===========================================================================
// Additional lines

struct LinesCase {
  uint32_t sensor_type;
  uint32_t mono;
  uint32_t binning_h;
  uint32_t decimation_h;
  uint32_t dual_adc;
  uint32_t lines;
};

TEST(Imx542AdditionalLines, ByGroupTypeReductionColourAndDualAdc) {
  Quiet quiet;
  const LinesCase cases[] = {
      // IMX54x group at full width: by type, whatever the colour.
      {41, 1, 1, 1, 0, 88},
      {43, 0, 1, 1, 0, 88},
      {65, 1, 1, 1, 0, 86},
      // IMX53x group at full width: by the dual-ADC mode.
      {47, 1, 1, 1, 2, 164},
      {48, 0, 1, 1, 1, 88},
      {46, 1, 1, 1, 0, 100},
      {52, 1, 1, 1, 1, 90},
      {67, 0, 1, 1, 2, 164},
      {67, 1, 1, 1, 2, 168},  // monochrome types 66-68: 4 more
      {68, 0, 1, 1, 1, 86},
      {68, 1, 1, 1, 0, 104},
      // Horizontal reduction (binning or decimation), monochrome.
      {42, 1, 2, 1, 0, 56},
      {64, 1, 1, 2, 0, 56},
      {46, 1, 2, 1, 2, 72},
      {66, 1, 1, 2, 0, 72},
      // Horizontal reduction, colour.
      {41, 0, 1, 2, 0, 52},
      {43, 0, 1, 2, 0, 52},
      {42, 0, 1, 2, 0, 56},
      {63, 0, 1, 2, 0, 50},
      {48, 0, 1, 2, 0, 60},
      {66, 0, 1, 2, 1, 60},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " mono " << c.mono << " bin "
                                    << c.binning_h << " dec " << c.decimation_h << " dual "
                                    << c.dual_adc);
    Imx542Camera cam(c.sensor_type, 0);
    SAL_CameraDefinition& d = cam.def();
    d.PixelColorFilter.value = c.mono != 0 ? 1 : 3;
    d.BinningHorizontal.value = c.binning_h;
    d.DecimationHorizontal.value = c.decimation_h;
    d.DualADCMode.value = c.dual_adc;
    uint32_t lines = 0;
    ASSERT_EQ(SAL_IMX542_GetNumAdditionalLines(cam.ctx(), &lines), GC_ERR_SUCCESS);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(Imx542AdditionalLines, OtherTypesAndNullOutputAreRefused) {
  Imx542Camera cam(45, 0);
  uint32_t lines = 7;
  int32_t r = 0;
  std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX542_GetNumAdditionalLines(cam.ctx(), &lines); });
  EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
  EXPECT_EQ(lines, 7u);
  EXPECT_NE(log.find("SAL_IMX542_GetNumAdditionalLines Error: invalid sensor_type:45"),
            std::string::npos)
      << log;

  log = kvtest::LoggedAt(4, [&] { r = SAL_IMX542_GetNumAdditionalLines(cam.ctx(), nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("kvFGenTL Fatal error: num_lines is zero in:../Layers/SAL/B/"
                     "SAL_IMX542_Handlers SAL_IMX542_GetNumAdditionalLines/Line:"),
            std::string::npos)
      << log;
}

// ===========================================================================
// Exposure and frame length

TEST(Imx542Exposure, OneMillisecondProgramsTheCountersAndReadsBackWhole) {
  Quiet quiet;
  Imx542Camera cam(46, kModel46Mono);
  cam.OpenExposure();
  cam.cam().SetCameraReg(kReg65, 0x1);
  cam.cam().SetCameraReg(kReg80, 0x12345678);
  ASSERT_EQ(cam.SetExposure(1000.0f), GC_ERR_SUCCESS);
  // N = floor(997.54 / 8 + 0.5) = 125; F = 12 + 100 + 1000 + 28 + 3 = 1143.
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg77), (std::vector<uint32_t>{1143 - 125}));
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg76), (std::vector<uint32_t>{126}));
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg74), (std::vector<uint32_t>{1143}));
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg80), (std::vector<uint32_t>{0}));
  EXPECT_EQ(cam.cam().CameraReg(kReg65), 0x3u);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, Lines(125));
  EXPECT_EQ(cam.def().LinesPerFrame.value, 1143u);
  EXPECT_FLOAT_EQ(cam.def().PreciseFOT.value, -(kLineUs * 28.0f));
  float read = 0.0f;
  ASSERT_EQ(cam.ctx()->handlers.GetExposureTime(cam.ctx(), &read), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(read, Lines(125));
}

struct FrameCase {
  uint32_t sensor_type;
  uint32_t model;
  uint32_t decimation_h;
  uint32_t dual_adc;
  uint32_t frame;      // F = GMRWT + additional lines + B x 1000 + GMTWT + GSDLY
  uint32_t after_min;  // GMRWT + GMTWT + w
};

TEST(Imx542Exposure, FrameAndLinesAfterFollowTheReadout) {
  Quiet quiet;
  const FrameCase cases[] = {
      {46, kModel46Mono, 1, 0, 12 + 100 + 1000 + 28 + 3, 12 + 28 + 5},
      {46, kModel46Mono, 1, 1, 12 + 88 + 1000 + 28 + 3, 12 + 28 + 5},
      // Non-combined at full width reads every row twice.
      {46, kModel46Mono, 1, 2, 12 + 164 + 2000 + 28 + 3, 12 + 28 + 5},
      {46, kModel46Mono, 2, 0, 12 + 72 + 1000 + 28 + 3, 12 + 28 + 9},
      {46, kModel46Colour, 2, 0, 12 + 60 + 1000 + 28 + 3, 12 + 28 + 5},
      {52, kModel52Mono, 1, 2, 12 + 168 + 2000 + 28 + 3, 12 + 28 + 9},
      {66, kModel66Mono, 1, 0, 12 + 104 + 1000 + 28 + 3, 12 + 28 + 9},
      {66, kModel66Colour, 1, 0, 12 + 100 + 1000 + 28 + 3, 12 + 28 + 5},
      // The IMX54x group never doubles the rows.
      {41, kModel41Mono, 1, 2, 12 + 88 + 1000 + 28 + 3, 12 + 28 + 5},
      {42, kModel42Colour, 2, 0, 12 + 56 + 1000 + 28 + 3, 12 + 28 + 5},
      {63, kModel63Mono, 1, 0, 12 + 86 + 1000 + 28 + 3, 12 + 28 + 5},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " dec " << c.decimation_h
                                    << " dual " << c.dual_adc);
    Imx542Camera cam(c.sensor_type, c.model);
    cam.OpenExposure();
    cam.def().DecimationHorizontal.value = c.decimation_h;
    cam.def().DualADCMode.value = c.dual_adc;
    const float error_us = c.sensor_type == 52 || c.sensor_type >= 63 ? 2.47f : kErrorUs;

    // 1 ms (125 lines) fits in the frame.
    ASSERT_EQ(cam.SetExposure(1000.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg76), 126u);
    EXPECT_EQ(cam.cam().CameraReg(kReg74), c.frame);
    EXPECT_EQ(cam.cam().CameraReg(kReg77), c.frame - 125);
    // 20 ms (2500 lines) stretches it to the exposure plus GMTWT; the lines
    // after the exposure fall to their minimum.
    ASSERT_EQ(cam.SetExposure(20000.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg76), 2501u);
    EXPECT_EQ(cam.cam().CameraReg(kReg74), 2500u + 28u);
    EXPECT_EQ(cam.cam().CameraReg(kReg77), c.after_min);
    EXPECT_EQ(cam.def().LinesPerFrame.value, 2528u);
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 2500.0f * kLineUs + error_us);
  }
}

struct ShortCase {
  float request_us;
  uint32_t lines;
};

TEST(Imx542Exposure, ShortRequestsGiveAtLeastOneLine) {
  Quiet quiet;
  const ShortCase cases[] = {
      {1.0f, 1},    // below the exposure offset: a negative quotient
      {2.46f, 1},   // the offset itself
      {5.0f, 1},    // below half a line past the offset
      {6.5f, 1},    // just over half a line
      {14.5f, 2},   // just over one and a half lines
  };
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request_us << " us");
    Imx542Camera cam(46, kModel46Mono);
    cam.OpenExposure();
    ASSERT_EQ(cam.SetExposure(c.request_us), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg76), c.lines + 1);
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, Lines(c.lines));
  }
}

TEST(Imx542Exposure, ShortIntervalShutterCountsOneLineAndReportsTheRequest) {
  Quiet quiet;
  Imx542Camera cam(46, kModel46Mono);
  cam.OpenExposure();
  cam.def().ShortIntervalShutterMode.value = 1;
  ASSERT_EQ(cam.SetExposure(1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().CameraReg(kReg76), 2u);
  EXPECT_EQ(cam.cam().CameraReg(kReg74), 1143u);
  EXPECT_EQ(cam.cam().CameraReg(kReg77), 1142u);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, Lines(125));
}

TEST(Imx542Exposure, BelowTheMinimumTheMinimumIsApplied) {
  Imx542Camera cam(46, kModel46Mono);
  cam.OpenExposure();
  cam.def().ExposureTime.min = 50.0f;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(2, [&] { r = cam.SetExposure(10.0f); });
  ASSERT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_IMX542_SetExposureTime Warning: Exposure time is limited by min "
                     "(50.00)"),
            std::string::npos)
      << log;
  // floor(47.54 / 8 + 0.5) = 6 lines.
  EXPECT_EQ(cam.cam().CameraReg(kReg76), 7u);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, Lines(6));
}

TEST(Imx542Exposure, RefusalsWriteNoCounter) {
  Quiet quiet;
  Imx542Camera cam(46, kModel46Mono);
  cam.OpenExposure();
  cam.ctx()->handlers.IsExposureTime_Settable = &RefuseF32;
  EXPECT_EQ(cam.SetExposure(1000.0f), KVGC_ERR_PARAM_NOT_SETTABLE);
  // Without a GMRWT row for the mode.
  cam.ctx()->handlers.IsExposureTime_Settable = &AcceptF32;
  cam.slots().specific_values_result = GC_ERR_NOT_IMPLEMENTED;
  EXPECT_EQ(cam.SetExposure(1000.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(cam.CameraWritesBesidesPort().empty());
}

struct BurstCase {
  float request_us;
  uint32_t count;     // 4 ns steps
  float reported_us;  // count / 250 + e + GMRWT x LP; 0: not compared
};

TEST(Imx542Exposure, BurstOperationCountsFourNanosecondSteps) {
  Quiet quiet;
  const BurstCase cases[] = {
      // At or below the offset plus the GMRWT lines: the least count.
      {2.46f, 13, 13.0f / 250.0f + 2.46f + 96.0f},
      {50.0f, 13, 13.0f / 250.0f + 2.46f + 96.0f},
      // (200.014008 - 2.46 - 96) x 250 = 25388.5 in single precision: the
      // half goes away from zero.
      {200.014008f, 25389, 200.016f},
      // Past the largest count.
      {2e7f, 0xFFFFFFF0u, 0.0f},
  };
  for (const BurstCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request_us << " us");
    Imx542Camera cam(46, kModel46Mono);
    cam.OpenExposure();
    cam.def().ExposureBurstCount.value = 2;
    // The line count of the request does not matter in burst operation.
    cam.def().ShortIntervalShutterMode.value = 0;
    ASSERT_EQ(cam.SetExposure(c.request_us), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg76), c.count + 1);
    // H + GMRWT + GMTWT + GSDLY + 100, and GMRWT + GMTWT + 1.
    EXPECT_EQ(cam.cam().CameraReg(kReg74), 1000u + 12 + 28 + 3 + 100);
    EXPECT_EQ(cam.cam().CameraReg(kReg77), 12u + 28 + 1);
    if (c.reported_us != 0.0f) {
      EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, c.reported_us);
    }
  }
}

struct ZoneCase {
  uint32_t selector;   // the zone being set
  float request_us;
  float other_us;      // the other zone's time before
  uint32_t reverse_y;
  uint32_t long_bit;   // bit 30 of register 80
  float zone1_us, zone2_us;
};

TEST(Imx542Exposure, ZonesMarkTheLongerOneAndTheirCountDifference) {
  Quiet quiet;
  const float long_us = Lines(125);  // 1000 us
  const float short_us = Lines(12);  // 100 us: floor(97.54 / 8 + 0.5)
  const ZoneCase cases[] = {
      // Zone 1 1000 us, zone 2 100 us.
      {3, 1000.0f, 100.0f, 0, 0, long_us, short_us},
      {3, 1000.0f, 100.0f, 1, 1, long_us, short_us},
      {4, 100.0f, 1000.0f, 0, 0, long_us, short_us},
      {4, 100.0f, 1000.0f, 1, 1, long_us, short_us},
      // Zone 1 100 us, zone 2 1000 us.
      {4, 1000.0f, 100.0f, 0, 1, short_us, long_us},
      {3, 100.0f, 1000.0f, 1, 0, short_us, long_us},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "selector " << c.selector << " request " << c.request_us
                                    << " ReverseY " << c.reverse_y);
    Imx542Camera cam(46, kModel46Mono);
    cam.OpenExposure();
    SAL_CameraDefinition& d = cam.def();
    d.DualTriggerExposureZoneDividerPosition.value = 1105;
    d.ReverseY.value = c.reverse_y;
    d.ExposureTimeSelector.value = c.selector;
    cam.ctx()->zone_exposure_time[c.selector == 3 ? 1 : 0] = c.other_us;

    ASSERT_EQ(cam.SetExposure(c.request_us), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg80), 0x80000000u | (c.long_bit << 30) | (125u - 12u));
    EXPECT_EQ(cam.cam().CameraReg(kReg76), 126u);
    // The divider adds GSDLY once more.
    EXPECT_EQ(cam.cam().CameraReg(kReg74), 1143u + 3u);
    EXPECT_FLOAT_EQ(cam.ctx()->zone_exposure_time[0], c.zone1_us);
    EXPECT_FLOAT_EQ(cam.ctx()->zone_exposure_time[1], c.zone2_us);
    EXPECT_FLOAT_EQ(d.ExposureTime.value, c.selector == 3 ? c.zone1_us : c.zone2_us);
  }
}

// A zone exposure that fails (a counter write) keeps the zone times the
// camera runs with: the zone's read-back does not report the request that
// never reached the camera.
TEST(Imx542Exposure, AFailedZoneExposureKeepsTheZoneTimes) {
  for (uint32_t failing : {kReg77, kReg76, kReg80, kReg65}) {
    SCOPED_TRACE(testing::Message() << "register " << failing);
    Quiet quiet;
    Imx542Camera cam(46, kModel46Mono);
    cam.OpenExposure();
    SAL_CameraDefinition& d = cam.def();
    d.DualTriggerExposureZoneDividerPosition.value = 1105;
    d.ExposureTimeSelector.value = 3;
    cam.ctx()->zone_exposure_time[1] = 100.0f;
    ASSERT_EQ(cam.SetExposure(500.0f), GC_ERR_SUCCESS);
    const float zone1 = cam.ctx()->zone_exposure_time[0];
    const float zone2 = cam.ctx()->zone_exposure_time[1];
    cam.cam().board().FailNext(sal_common_test::kUnit, failing, fakehw::Board::Access::kWrite);
    EXPECT_NE(cam.SetExposure(1000.0f), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.ctx()->zone_exposure_time[0], zone1);
    EXPECT_FLOAT_EQ(cam.ctx()->zone_exposure_time[1], zone2);
    float read_back = 0.0f;
    ASSERT_EQ(SAL_IMX542_GetExposureTime(cam.ctx(), &read_back), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(read_back, zone1);
  }
}

TEST(Imx542Exposure, DividerWithTheCommonSelectorProgramsAOneLineSecondExposure) {
  Quiet quiet;
  Imx542Camera cam(46, kModel46Mono);
  cam.OpenExposure();
  cam.def().DualTriggerExposureZoneDividerPosition.value = 1105;
  cam.ctx()->zone_exposure_time[0] = 7.0f;
  cam.ctx()->zone_exposure_time[1] = 9.0f;
  ASSERT_EQ(cam.SetExposure(1000.0f), GC_ERR_SUCCESS);
  // K = 1; zone 2 counts as the longer one: bit 30 set while ReverseY is 0.
  EXPECT_EQ(cam.cam().CameraReg(kReg80), 0xC0000000u | (125u - 1u));
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, Lines(125));
  EXPECT_FLOAT_EQ(cam.ctx()->zone_exposure_time[0], 7.0f);
  EXPECT_FLOAT_EQ(cam.ctx()->zone_exposure_time[1], 9.0f);
}

TEST(Imx542Exposure, ReadBackBySelector) {
  Imx542Camera cam(46, kModel46Mono);
  SAL_CameraDefinition& d = cam.def();
  d.ExposureTime.value = 700.0f;
  cam.ctx()->zone_exposure_time[0] = 300.0f;
  cam.ctx()->zone_exposure_time[1] = 900.0f;
  const struct {
    uint32_t selector;
    float us;
  } cases[] = {{0, 700.0f}, {4, 900.0f}, {3, 300.0f}};
  for (const auto& c : cases) {
    d.ExposureTimeSelector.value = c.selector;
    float us = 0.0f;
    ASSERT_EQ(SAL_IMX542_GetExposureTime(cam.ctx(), &us), GC_ERR_SUCCESS) << c.selector;
    EXPECT_FLOAT_EQ(us, c.us) << c.selector;
    // A zone's time also becomes the exposure time.
    EXPECT_FLOAT_EQ(d.ExposureTime.value, c.us) << c.selector;
  }
  for (uint32_t selector : {1u, 2u}) {
    d.ExposureTimeSelector.value = selector;
    float us = 5.0f;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX542_GetExposureTime(cam.ctx(), &us); });
    EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
    EXPECT_FLOAT_EQ(us, 5.0f);
    EXPECT_NE(log.find("SAL_IMX542_GetExposureTime ExposureTimeSelector not implemented:" +
                       std::to_string(selector)),
              std::string::npos)
        << log;
  }
  // The output is checked before the context.
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX542_GetExposureTime(nullptr, nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("kvFGenTL Fatal error: exposure_us is zero in:../Layers/SAL/B/"
                     "SAL_IMX542_Handlers SAL_IMX542_GetExposureTime/Line:"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ctx is zero"), std::string::npos) << log;
}

// ===========================================================================
// Exposure burst

// A camera of model 1137 (type 46, monochrome) ready for the burst: every
// slot the file's, the exposure open, ExposureBurstCount 1 to 4095.
class BurstCamera : public Imx542Camera {
 public:
  BurstCamera() : Imx542Camera(46, kModel46Mono) {
    OpenExposure();
    // The start-up re-applies the line period: it must lie in its range.
    def().SensorLinePeriod.value = def().SensorLinePeriod.min;
    ctx()->handlers.IsExposureBurstCount_Settable = &AcceptU32;
    cam().SetCameraReg(kReg64, 0xC83);
    cam().ClearLogs();
  }
};

TEST(Imx542Burst, WaitsForTheBusyBitOfItsDirection) {
  Quiet quiet;
  const struct {
    uint32_t count;
    uint32_t held;  // bit held for 3 ms
    int reads;      // reads of register 73
  } cases[] = {
      // A set-up waits for bit 25 only, an end for bit 26 only; each read
      // that finds it busy is followed by 1 ms.
      {5, fakehw::kBurstSetupBusy, 4},
      {5, fakehw::kBurstEndBusy, 1},
      {1, fakehw::kBurstEndBusy, 4},
      {1, fakehw::kBurstSetupBusy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " held " << std::hex << c.held);
    BurstCamera cam;
    // Acquiring: a set-up is refused, but only after the wait.
    cam.ctx()->acquisition_running = c.count != 1 ? 1 : 0;
    cam.unit().Hold(c.held, 3);
    const uint32_t start = cam.cam().clock().Now();
    const int32_t r = SAL_IMX542_SetExposureBurstCount(cam.ctx(), c.count);
    EXPECT_EQ(r, c.count != 1 ? GC_ERR_ACCESS_DENIED : GC_ERR_SUCCESS);
    EXPECT_EQ(cam.unit().reads(), c.reads);
    EXPECT_EQ(cam.cam().clock().Now() - start, static_cast<uint32_t>(c.reads - 1));
  }
}

TEST(Imx542Burst, ABurstUnitBusyForEverTimesOut) {
  const struct {
    uint32_t count;
    bool armed;          // the operation timer armed for 300 ms, else disarmed
    uint32_t elapsed_ms;
  } cases[] = {{5, true, 300}, {1, true, 300}, {5, false, 5000}, {1, false, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " armed " << c.armed);
    BurstCamera cam;
    cam.def().ExposureBurstCount.value = 5;
    cam.unit().Hold(fakehw::kBurstSetupBusy | fakehw::kBurstEndBusy,
                    fakehw::kBurstUnitNeverClears);
    if (c.armed) {
      cam.cam().ArmTimer(300);
    } else {
      cam.cam().DisarmTimer();
    }
    const uint32_t start = cam.cam().clock().Now();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { r = SAL_IMX542_SetExposureBurstCount(cam.ctx(), c.count); });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    const uint32_t elapsed = cam.cam().clock().Now() - start;
    EXPECT_GE(elapsed, c.elapsed_ms);
    EXPECT_LE(elapsed, c.elapsed_ms + 2);
    EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos) << log;
    EXPECT_NE(log.find("in fn:SAL_IMX542_SetExposureBurstCount"), std::string::npos) << log;
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                       "SAL_IMX542_Handlers SAL_IMX542_SetExposureBurstCount/Line:"),
              std::string::npos)
        << log;
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.CameraWritesBesidesPort().empty());
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 5u);
  }
}

TEST(Imx542Burst, OneWithoutRunningBurstsOnlyStoresTheCount) {
  Quiet quiet;
  const struct {
    uint32_t stored;
    uint32_t reg73;  // as the unit reads
  } cases[] = {
      {1, 0},  // normal operation
      {0, 1},  // the unit on, but no count above 1 stored
      {5, 0},  // a count stored, but the unit off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stored " << c.stored << " 73 " << c.reg73);
    BurstCamera cam;
    cam.def().ExposureBurstCount.value = c.stored;
    if (c.reg73 != 0) {
      cam.cam().board().WriteReg(sal_common_test::kUnit, kReg73, c.reg73);
      cam.cam().ClearLogs();
    }
    ASSERT_EQ(SAL_IMX542_SetExposureBurstCount(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.CameraWritesBesidesPort().empty());
  }
}

TEST(Imx542Burst, SetUpIsRefusedWhileAcquiring) {
  BurstCamera cam;
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX542_SetExposureBurstCount(cam.ctx(), 5); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_IMX542_SetExposureBurstCount ERROR: acquisition is running"),
            std::string::npos)
      << log;
  EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_TRUE(cam.CameraWritesBesidesPort().empty());
}

TEST(Imx542Burst, SetUpRunsTheBurstStartUpTheFastTriggerThenTheCount) {
  Quiet quiet;
  const struct {
    uint32_t count;
    uint8_t low, high;  // 0x040E and 0x040F
  } cases[] = {{5, 5, 0}, {0x123, 0x23, 0x01}, {4095, 0xFF, 0x0F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    BurstCamera cam;
    ASSERT_EQ(SAL_IMX542_SetExposureBurstCount(cam.ctx(), c.count), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, c.count);
    EXPECT_EQ(cam.cam().CameraWritesTo(kReg73), (std::vector<uint32_t>{2 * c.count + 1}));
    EXPECT_TRUE(cam.unit().burst_on());

    // The burst start-up, then the fast trigger, then the count inside the
    // standby bracket.
    const size_t start_up = cam.IndexOf(kBurstMode, 0xC0);
    const size_t fast = cam.IndexOf(kTriggerMode, 10, start_up);
    const std::vector<Write> w = cam.SensorWrites();
    ASSERT_LT(start_up, w.size());
    ASSERT_LT(fast, w.size());
    const std::vector<Write> tail = {{0x0210, 1}, {kStandby, 1}, {0x040C, 0},
                                     {0x040E, c.low}, {0x040F, c.high}, {0x0234, 0},
                                     {kStandby, 0}, {0x0210, 0}};
    ASSERT_GT(w.size(), tail.size());
    EXPECT_GT(w.size() - tail.size(), fast);
    EXPECT_EQ(std::vector<Write>(w.end() - tail.size(), w.end()), tail);

    // Register 64: burst operation (bit 7 clear), fast trigger on.
    const uint32_t control = cam.cam().CameraReg(kReg64);
    EXPECT_EQ(control & (kBit7 | kBit9 | kBit11), kBit9) << std::hex << control;
  }
}

TEST(Imx542Burst, OneDuringAnAcquiredBurstOnlyStopsTheUnit) {
  Quiet quiet;
  BurstCamera cam;
  ASSERT_EQ(SAL_IMX542_SetExposureBurstCount(cam.ctx(), 5), GC_ERR_SUCCESS);
  cam.cam().ClearLogs();
  cam.ctx()->acquisition_running = 1;
  ASSERT_EQ(SAL_IMX542_SetExposureBurstCount(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(), (std::vector<Write>{{0x040C, 1}}));
  const auto writes = cam.CameraWritesBesidesPort();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, kReg73);
  EXPECT_EQ(writes[0].value, 2u);
  EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
}

TEST(Imx542Burst, OneWhileIdleReturnsToNormalOperation) {
  Quiet quiet;
  BurstCamera cam;
  ASSERT_EQ(SAL_IMX542_SetExposureBurstCount(cam.ctx(), 5), GC_ERR_SUCCESS);
  cam.cam().ClearLogs();
  ASSERT_EQ(SAL_IMX542_SetExposureBurstCount(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
  // Fast trigger off, then the normal start-up; the unit stops last.
  const size_t fast_off = cam.IndexOf(kTriggerMode, 9);
  const size_t start_up = cam.IndexOf(kBurstMode, 0xF0, fast_off);
  ASSERT_LT(start_up, cam.SensorWrites().size());
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg73), (std::vector<uint32_t>{2}));
  EXPECT_FALSE(cam.unit().burst_on());
  const uint32_t control = cam.cam().CameraReg(kReg64);
  EXPECT_EQ(control & (kBit7 | kBit9 | kBit11), kBit7 | kBit11) << std::hex << control;
}

// ===========================================================================
// Switch between normal and burst start-up

TEST(Imx542Burst, SwitchKeepsTheReadoutRegistersReadAndWrittenInTheirOrders) {
  Quiet quiet;
  const uint32_t read_order[] = {0x0715, 0x0714, 0x023C, 0x02E5, 0x02E0, 0x02E1,
                                 0x043E, 0x043C, 0x0721, 0x0722, 0x0746};
  const uint32_t write_order[] = {0x0714, 0x0715, 0x023C, 0x02E5, 0x02E0, 0x02E1,
                                  0x043E, 0x043C, 0x0721, 0x0722, 0x0746};
  for (uint32_t normal : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "normal " << normal);
    BurstCamera cam;
    for (uint32_t i = 0; i < 11; ++i) {
      cam.cam().chip().SetReg(read_order[i], static_cast<uint8_t>(0x40 + i));
    }
    cam.cam().SetCameraReg(kReg64, 0xFFFF);
    ASSERT_EQ(SAL_IMX542_SetExposureBurstCountSwitchMode(cam.ctx(), normal), GC_ERR_SUCCESS);

    // The first port words read the eleven registers.
    std::vector<uint32_t> reads;
    for (uint32_t word : cam.cam().CameraWritesTo(kReg66)) {
      if ((word & 0x00800000u) != 0) reads.push_back((word >> 8) & 0x7FFFu);
    }
    ASSERT_GE(reads.size(), 11u);
    EXPECT_EQ(std::vector<uint32_t>(reads.begin(), reads.begin() + 11),
              std::vector<uint32_t>(std::begin(read_order), std::end(read_order)));
    // Register 64 lost bits 0 and 8 before the start-up (which sets bit 0
    // again); bit 7 tells the operation.
    const std::vector<uint32_t> control = cam.cam().CameraWritesTo(kReg64);
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control.front(), 0xFFFFu & ~0x101u);
    EXPECT_EQ((cam.cam().CameraReg(kReg64) & kBit7) != 0, normal != 0);
    EXPECT_LT(cam.IndexOf(kBurstMode, normal != 0 ? 0xF0 : 0xC0), cam.SensorWrites().size());

    // The last eleven sensor writes put the values back.
    const std::vector<Write> w = cam.SensorWrites();
    ASSERT_GE(w.size(), 11u);
    std::vector<Write> expected;
    for (uint32_t address : write_order) {
      const auto at = std::find(std::begin(read_order), std::end(read_order), address);
      expected.push_back({address, static_cast<uint8_t>(0x40 + (at - std::begin(read_order)))});
    }
    EXPECT_EQ(std::vector<Write>(w.end() - 11, w.end()), expected);
  }
}

// ===========================================================================
// Fast trigger

TEST(Imx542FastTrigger, OnAndOffSetTheControlBitsAndTheSensorModeInStandby) {
  Quiet quiet;
  for (uint32_t on : {1u, 0u}) {
    SCOPED_TRACE(testing::Message() << "on " << on);
    BurstCamera cam;
    cam.cam().SetCameraReg(kReg64, on != 0 ? 0xC83u : 0xE83u);
    cam.cam().SetCameraReg(SAL_REG_TRIGGER, 0xFFFFFFFFu);
    ASSERT_EQ(SAL_IMX542_SetFastTrigger(cam.ctx(), on), GC_ERR_SUCCESS);
    const uint8_t mode = on != 0 ? 10 : 9;
    EXPECT_EQ(cam.SensorWrites(),
              (std::vector<Write>{{kStandby, 1}, {kTriggerMode, mode}, {kStandby, 0}}));
    const uint32_t control = cam.cam().CameraReg(kReg64);
    EXPECT_EQ(control & (kBit9 | kBit11), on != 0 ? kBit9 : kBit11) << std::hex << control;
    // The fast trigger takes no trigger overlap; switching it off leaves it.
    uint32_t overlap = 0;
    ASSERT_EQ(SAL_Common_GetTriggerOverlap(cam.ctx(), &overlap), GC_ERR_SUCCESS);
    EXPECT_EQ(overlap, on != 0 ? 0u : 3u);
  }
}

// Fast trigger with one of its steps failing once: the failing step's code,
// register 64 as it was and the sensor out of standby; the same call again
// switches fast trigger on.
TEST(Imx542FastTrigger, AFailedStepRestoresTheTriggerBitsAndLeavesStandby) {
  struct Case {
    const char* what;
    bool sensor;  // a sensor register write fails, else a camera register write
    uint32_t address;
  };
  const Case cases[] = {
      {"standby entry", true, kStandby},
      {"trigger mode", true, kTriggerMode},
      {"trigger overlap", false, SAL_REG_TRIGGER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Quiet quiet;
    BurstCamera cam;
    cam.cam().SetCameraReg(kReg64, 0xC83u);
    if (c.sensor) {
      cam.cam().chip().FailNextWrite(c.address);
    } else {
      cam.cam().board().FailNext(sal_common_test::kUnit, c.address,
                                 fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(SAL_IMX542_SetFastTrigger(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg64) & (kBit9 | kBit11), kBit11);
    EXPECT_EQ(cam.cam().chip().Reg(kStandby), 0u);

    ASSERT_EQ(SAL_IMX542_SetFastTrigger(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg64) & (kBit9 | kBit11), kBit9);
    EXPECT_EQ(cam.cam().chip().Reg(kTriggerMode), 10u);
    EXPECT_EQ(cam.cam().chip().Reg(kStandby), 0u);
  }
}

// A burst set-up whose count step fails once answers the failure with the
// sensor out of standby, its burst hold (0x0210) released and the count not
// stored; the same call again sets the bursts up.
TEST(Imx542Burst, AFailedCountStepLeavesStandbyAndTheRetrySetsTheBurstsUp) {
  struct Case {
    const char* what;
    bool sensor;
    uint32_t address;
  };
  const Case cases[] = {
      {"burst restart", true, 0x040C},
      {"count high byte", true, 0x040F},
      {"burst unit", false, kReg73},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Quiet quiet;
    BurstCamera cam;
    if (c.sensor) {
      cam.cam().chip().FailNextWrite(c.address);
    } else {
      cam.cam().board().FailNext(sal_common_test::kUnit, c.address,
                                 fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(SAL_IMX542_SetExposureBurstCount(cam.ctx(), 5), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().chip().Reg(kStandby), 0u);
    EXPECT_EQ(cam.cam().chip().Reg(0x0210), 0u);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
    EXPECT_FALSE(cam.unit().burst_on());

    ASSERT_EQ(SAL_IMX542_SetExposureBurstCount(cam.ctx(), 5), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 5u);
    EXPECT_TRUE(cam.unit().burst_on());
    EXPECT_EQ(cam.cam().chip().Reg(kStandby), 0u);
    EXPECT_EQ(cam.cam().chip().Reg(0x0210), 0u);
  }
}

TEST(Imx542FastTrigger, RefusedWhileAcquiring) {
  BurstCamera cam;
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX542_SetFastTrigger(cam.ctx(), 1); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_IMX542_SetFastTrigger ERROR: acquisition is running"),
            std::string::npos)
      << log;
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_TRUE(cam.CameraWritesBesidesPort().empty());
}

}  // namespace
}  // namespace test_imx542_exposure_test
