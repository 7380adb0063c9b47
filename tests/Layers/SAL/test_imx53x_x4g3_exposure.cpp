// The timing and window handlers of the IMX53x sensors on the X4G3 board,
// installed by the board fill on a kit board with the kit's sensor chip
// behind the register-66 mailbox: GMRWT values, exposure with the
// dual-trigger zones, the sensor-mode update, the horizontal window with
// padding and depadding, and the SLVS-EC data format. The link training
// stays the fixture's recording slot, so the standby brackets do not depend
// on a link model.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX53x_X4G3_FF_Exposure.h"
#include "Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "tests/Layers/SAL/imx5xx_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx53x_x4g3_exposure_test {
namespace {

using imx5xx_test::Imx5xxCamera;
using imx5xx_test::Options;
using imx5xx_test::Quiet;

constexpr float kHmaxUs = 0.013333334f;
constexpr float kErrorUs = 2.46f;  // exposure offset of types 46 to 48

// Camera registers.
constexpr uint32_t kReg65 = 65;
constexpr uint32_t kReg69 = 69;
constexpr uint32_t kReg70 = 70;
constexpr uint32_t kReg78 = 78;
constexpr uint32_t kReg80 = 80;
constexpr uint32_t kReg83 = 83;
constexpr uint32_t kReg94 = 94;
constexpr uint32_t kReg121 = 121;
constexpr uint32_t kRegCrop = 42;
constexpr uint32_t kRegLineLength = 43;
constexpr uint32_t kRegDepadding = 104;

// Mono models of the device table by sensor type.
uint32_t MonoModel(uint32_t sensor_type) {
  switch (sensor_type) {
    case 46:
      return imx5xx_test::kModelX4G3Type46;
    case 47:
      return imx5xx_test::kModelX4G3Type47;
    default:
      return imx5xx_test::kModelX4G3Type48;
  }
}

int32_t AcceptU32(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t AcceptF32(SAL_Context*, float) { return GC_ERR_SUCCESS; }
int32_t RefuseU32(SAL_Context*, uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; }
int32_t RefuseF32(SAL_Context*, float) { return KVGC_ERR_PARAM_NOT_SETTABLE; }

// An X4G3 camera of a mono model with the board fill's handlers; the link
// training stays the fixture's recording slot, and so does the exposure
// setting where a test asks for it.
class X4G3Camera {
 public:
  explicit X4G3Camera(uint32_t sensor_type) : cam_(OptionsFor(sensor_type)) {
    SAL_Context* c = cam_.ctx();
    SAL_IMX53x_X4G3_FF_Fill_Handlers(c);
    recording_ = cam_.KeepRecordingSlots(&SAL_Handlers::ExecuteSensorTraining);
    // The state an open camera starts from (region 0 active), then a mono
    // sensor at 12 bits and full resolution.
    EXPECT_EQ(SAL_IMX5xx_Initialize(c), GC_ERR_SUCCESS);
    c->definition.PixelColorFilter.value = 1;
    c->definition.SensorBitDepth.value = 12;
    imx5xx_test::PlainExposureState(c->definition);
  }

  // Exposure with any value let through, a line period of 209 HMAX units
  // (2.7866 us) and a window of 1000 rows.
  void OpenExposure() { imx5xx_test::OpenExposure(ctx(), 209 * kHmaxUs, 1e7f); }
  // The family's SetExposureTime as the fixture's recorder (for handlers
  // that re-apply the exposure).
  void RecordExposure() { ctx()->handlers.SetExposureTime = recording_.SetExposureTime; }

  Imx5xxCamera& cam() { return cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }

 private:
  static Options OptionsFor(uint32_t sensor_type) {
    Options o;
    o.model_id = MonoModel(sensor_type);
    o.sensor_type = sensor_type;
    o.interface_type = imx5xx_test::kInterfaceX4G3;
    o.lines_type = 1;
    return o;
  }

  Imx5xxCamera cam_;
  SAL_Handlers recording_{};
};

float Lines(uint32_t n) {
  return static_cast<float>(static_cast<double>(n) * static_cast<double>(209 * kHmaxUs) +
                            static_cast<double>(kErrorUs));
}

// ===========================================================================
// GMRWT values

struct GmrwtCase {
  uint32_t sensor_type;
  uint32_t mono;
  uint32_t bits;
  uint32_t binning_h;
  uint32_t decimation_h;
  uint32_t dual_adc;
  uint32_t gmrwt, gmtwt, gsdly;
};

TEST(Imx53xX4G3Gmrwt, ValuesByColourDepthReadoutAndDualAdc) {
  Quiet quiet;
  const GmrwtCase cases[] = {
      // Mono: the readout decides (the table's type is not compared: 47, 48).
      {46, 1, 12, 1, 1, 0, 12, 20, 32},
      {46, 1, 8, 1, 1, 0, 12, 28, 44},
      {46, 1, 12, 1, 2, 0, 16, 40, 64},
      {46, 1, 8, 2, 1, 0, 24, 56, 88},
      {47, 1, 10, 2, 1, 0, 24, 56, 80},
      {48, 1, 10, 1, 2, 0, 24, 56, 80},
      // Colour: the same values in every readout.
      {46, 0, 12, 1, 2, 0, 12, 20, 32},
      {47, 0, 8, 2, 1, 0, 12, 28, 44},
      {48, 0, 12, 1, 1, 0, 12, 20, 32},
      // Combined dual ADC, by sensor type and depth; colour does not matter.
      {46, 1, 12, 1, 1, 1, 6, 10, 16},
      {47, 0, 8, 1, 1, 1, 6, 10, 16},
      {48, 1, 8, 1, 1, 1, 6, 10, 16},
      // The non-combined mode reads the dual-ADC-off tables.
      {47, 1, 12, 1, 1, 2, 12, 20, 32},
  };
  for (const GmrwtCase& c : cases) {
    X4G3Camera cam(c.sensor_type);
    SAL_CameraDefinition& d = cam.def();
    d.PixelColorFilter.value = c.mono != 0 ? 1 : 3;
    d.SensorBitDepth.value = c.bits;
    d.BinningHorizontal.value = c.binning_h;
    d.DecimationHorizontal.value = c.decimation_h;
    d.DualADCMode.value = c.dual_adc;
    uint32_t gmrwt = 0, gmtwt = 0, gsdly = 0;
    ASSERT_EQ(cam.ctx()->handlers.GetSensorSpecificValues(cam.ctx(), 0, &gmrwt, &gmtwt, &gsdly),
              GC_ERR_SUCCESS)
        << "type " << c.sensor_type << " bits " << c.bits;
    EXPECT_EQ((std::vector<uint32_t>{gmrwt, gmtwt, gsdly}),
              (std::vector<uint32_t>{c.gmrwt, c.gmtwt, c.gsdly}))
        << "type " << c.sensor_type << " mono " << c.mono << " bits " << c.bits << " bin "
        << c.binning_h << " dec " << c.decimation_h << " dual " << c.dual_adc;
  }
}

TEST(Imx53xX4G3Gmrwt, MissingRowsAndOutputsAreRefused) {
  X4G3Camera cam(46);
  uint32_t a = 7, b = 7, g = 7;
  // The combined dual ADC has no 10-bit rows; no table has 14 bits.
  cam.def().DualADCMode.value = 1;
  cam.def().SensorBitDepth.value = 10;
  EXPECT_EQ(SAL_IMX53x_X4G3_FF_GetSensorSpecificValues(cam.ctx(), 0, &a, &b, &g),
            GC_ERR_NOT_IMPLEMENTED);
  cam.def().DualADCMode.value = 0;
  cam.def().SensorBitDepth.value = 14;
  EXPECT_EQ(SAL_IMX53x_X4G3_FF_GetSensorSpecificValues(cam.ctx(), 0, &a, &b, &g),
            GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ((std::vector<uint32_t>{a, b, g}), (std::vector<uint32_t>{7, 7, 7}));

  cam.def().SensorBitDepth.value = 12;
  const struct {
    uint32_t* gmrwt;
    uint32_t* gmtwt;
    uint32_t* gsdly;
    const char* name;
  } nulls[] = {{nullptr, &b, &g, "gmrwt_value is zero"},
               {&a, nullptr, &g, "gmtwt_value is zero"},
               {&a, &b, nullptr, "gsdly_value is zero"}};
  for (const auto& n : nulls) {
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      r = SAL_IMX53x_X4G3_FF_GetSensorSpecificValues(cam.ctx(), 0, n.gmrwt, n.gmtwt, n.gsdly);
    });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER) << n.name;
    EXPECT_NE(log.find(std::string("Fatal error: ") + n.name +
                       " in:../Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers "
                       "SAL_IMX53x_X4G3_FF_GetSensorSpecificValues"),
              std::string::npos)
        << log;
  }
}

// ===========================================================================
// Exposure

TEST(Imx53xX4G3Exposure, OneMillisecondIs358LinesAndReadsBackWhole) {
  Quiet quiet;
  X4G3Camera cam(46);  // mono, 12 bits, full resolution: GMRWT 12, 20, 32
  cam.OpenExposure();
  cam.cam().SetCameraReg(kReg65, 0x1);
  cam.cam().SetCameraReg(kReg83, 0x12345678);

  ASSERT_EQ(cam.ctx()->handlers.SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  // n = trunc(997.54 / 2.7866 + 0.5) = 358; frame F = 100 + 1000 + 12 + 20
  // + 32 = 1164 lines; the read-out starts F - n lines after the shutter.
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg69), (std::vector<uint32_t>{359}));
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg78), (std::vector<uint32_t>{1164}));
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg70), (std::vector<uint32_t>{1164 - 358}));
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg83), (std::vector<uint32_t>{0}));
  EXPECT_EQ(cam.cam().CameraReg(kReg65), 0x3u);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, Lines(358));
  EXPECT_EQ(cam.def().LinesPerFrame.value, 1164u);
  EXPECT_FLOAT_EQ(cam.def().PreciseFOT.value, -(209 * kHmaxUs * 20.0f));

  float read = 0.0f;
  ASSERT_EQ(cam.ctx()->handlers.GetExposureTime(cam.ctx(), &read), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(read, Lines(358));
}

struct FrameCase {
  uint32_t mono;
  uint32_t decimation_h;
  uint32_t dual_adc;
  uint32_t frame;     // base + row factor x 1000 + gmrwt + gmtwt + gsdly
  uint32_t gmtwt;
  uint32_t minimum70; // start offset u + gmrwt + gmtwt
};

TEST(Imx53xX4G3Exposure, FrameConstantsFollowTheReadout) {
  Quiet quiet;
  const FrameCase cases[] = {
      {1, 1, 0, 100 + 1000 + 12 + 20 + 32, 20, 5 + 12 + 20},
      {1, 1, 2, 164 + 2000 + 12 + 20 + 32, 20, 5 + 12 + 20},  // two samples a pixel
      {1, 2, 0, 72 + 1000 + 16 + 40 + 64, 40, 9 + 16 + 40},
      {0, 2, 0, 60 + 1000 + 12 + 20 + 32, 20, 5 + 12 + 20},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mono " << c.mono << " dec " << c.decimation_h
                                    << " dual " << c.dual_adc);
    X4G3Camera cam(47);
    cam.OpenExposure();
    cam.def().PixelColorFilter.value = c.mono != 0 ? 1 : 3;
    cam.def().DecimationHorizontal.value = c.decimation_h;
    cam.def().DualADCMode.value = c.dual_adc;

    // A short exposure (35 lines) fits in the frame.
    ASSERT_EQ(SAL_IMX53x_X4G3_FF_SetExposureTime(cam.ctx(), 100.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg78), c.frame);
    EXPECT_EQ(cam.cam().CameraReg(kReg70), c.frame - 35);
    EXPECT_EQ(cam.cam().CameraReg(kReg69), 36u);

    // A long one (3588 lines) stretches the frame to the shutter plus GMTWT;
    // the read-out start falls to its minimum.
    ASSERT_EQ(SAL_IMX53x_X4G3_FF_SetExposureTime(cam.ctx(), 10000.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraReg(kReg78), 3588 + c.gmtwt);
    EXPECT_EQ(cam.cam().CameraReg(kReg70), c.minimum70);
    EXPECT_EQ(cam.def().LinesPerFrame.value, 3588 + c.gmtwt);
  }
}

TEST(Imx53xX4G3Exposure, ShortIntervalShutterUsesOneShutterLine) {
  Quiet quiet;
  X4G3Camera cam(46);
  cam.OpenExposure();
  cam.def().ShortIntervalShutterMode.value = 1;
  ASSERT_EQ(SAL_IMX53x_X4G3_FF_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().CameraReg(kReg69), 2u);
  EXPECT_EQ(cam.cam().CameraReg(kReg78), 1164u);
  EXPECT_EQ(cam.cam().CameraReg(kReg70), 1163u);
  // The read-back keeps the lines of the exposure asked for.
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, Lines(358));
}

TEST(Imx53xX4G3Exposure, BelowTheMinimumTheMinimumIsUsed) {
  X4G3Camera cam(46);
  cam.OpenExposure();
  cam.def().ExposureTime.min = 50.0f;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(
      2, [&] { r = SAL_IMX53x_X4G3_FF_SetExposureTime(cam.ctx(), 10.0f); });
  ASSERT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_IMX53x_X4G3_FF_SetExposureTime Warning: Exposure time is limited by "
                     "min (50.00)"),
            std::string::npos)
      << log;
  // 47.54 / 2.7866 + 0.5 = 17.56: 17 lines.
  EXPECT_EQ(cam.cam().CameraReg(kReg69), 18u);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, Lines(17));
}

TEST(Imx53xX4G3Exposure, RefusalsWriteNoTiming) {
  Quiet quiet;
  X4G3Camera cam(46);
  cam.OpenExposure();
  cam.ctx()->handlers.IsExposureTime_Settable = &RefuseF32;
  EXPECT_EQ(SAL_IMX53x_X4G3_FF_SetExposureTime(cam.ctx(), 1000.0f),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  // Without GMRWT values for the mode (combined dual ADC at 10 bits).
  cam.ctx()->handlers.IsExposureTime_Settable = &AcceptF32;
  cam.def().DualADCMode.value = 1;
  cam.def().SensorBitDepth.value = 10;
  EXPECT_EQ(SAL_IMX53x_X4G3_FF_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_NOT_IMPLEMENTED);
  for (uint32_t reg : {kReg69, kReg70, kReg78, kReg83, kReg65}) {
    EXPECT_TRUE(cam.cam().CameraWritesTo(reg).empty()) << "register " << reg;
  }
}

struct ZoneCase {
  uint32_t selector;   // the zone being set to 500 us
  uint32_t reverse_y;
  uint32_t long_bit;   // bit 30 of register 83
};

TEST(Imx53xX4G3Exposure, ZonesMarkTheLongerOneAndTheirLineDifference) {
  Quiet quiet;
  const ZoneCase cases[] = {
      // Zone 1 at 500 us, zone 2 at 1000 us: zone 2 is the main exposure.
      {3, 0, 1},
      {3, 1, 0},
      // Zone 2 at 500 us, zone 1 at 1000 us: zone 1 is the main exposure.
      {4, 0, 0},
      {4, 1, 1},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "selector " << c.selector << " ReverseY " << c.reverse_y);
    X4G3Camera cam(46);
    cam.OpenExposure();
    SAL_CameraDefinition& d = cam.def();
    d.DualTriggerExposureZoneDividerPosition.value = 1105;
    d.ReverseY.value = c.reverse_y;
    d.ExposureTimeSelector.value = c.selector;
    const uint32_t other = c.selector == 3 ? 1 : 0;
    cam.ctx()->zone_exposure_time[other] = 1000.0f;

    ASSERT_EQ(SAL_IMX53x_X4G3_FF_SetExposureTime(cam.ctx(), 500.0f), GC_ERR_SUCCESS);
    // 1000 us: 358 lines; 500 us: trunc(497.54 / 2.7866 + 0.5) = 179 lines.
    EXPECT_EQ(cam.cam().CameraReg(kReg83), 0x80000000u | (c.long_bit << 30) | (358u - 179u));
    EXPECT_EQ(cam.cam().CameraReg(kReg69), 359u);
    // The divider adds GSDLY to the frame once more.
    EXPECT_EQ(cam.cam().CameraReg(kReg78), 1164u + 32u);
    // The achieved times go back into the zones; the selected zone is the
    // exposure time.
    const float short_zone = Lines(179);
    const float long_zone = Lines(358);
    EXPECT_FLOAT_EQ(cam.ctx()->zone_exposure_time[c.selector == 3 ? 0 : 1], short_zone);
    EXPECT_FLOAT_EQ(cam.ctx()->zone_exposure_time[other], long_zone);
    EXPECT_FLOAT_EQ(d.ExposureTime.value, short_zone);
  }
}

TEST(Imx53xX4G3Exposure, ReadBackBySelector) {
  X4G3Camera cam(47);
  SAL_CameraDefinition& d = cam.def();
  d.ExposureTime.value = 700.0f;
  cam.ctx()->zone_exposure_time[0] = 300.0f;
  cam.ctx()->zone_exposure_time[1] = 900.0f;
  float us = 0.0f;
  ASSERT_EQ(SAL_IMX53x_X4G3_FF_GetExposureTime(cam.ctx(), &us), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(us, 700.0f);
  // A zone's time is also stored as the exposure time.
  d.ExposureTimeSelector.value = 4;
  ASSERT_EQ(SAL_IMX53x_X4G3_FF_GetExposureTime(cam.ctx(), &us), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(us, 900.0f);
  EXPECT_FLOAT_EQ(d.ExposureTime.value, 900.0f);
  d.ExposureTimeSelector.value = 3;
  ASSERT_EQ(SAL_IMX53x_X4G3_FF_GetExposureTime(cam.ctx(), &us), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(us, 300.0f);
  EXPECT_FLOAT_EQ(d.ExposureTime.value, 300.0f);

  d.ExposureTimeSelector.value = 1;
  int32_t r = 0;
  std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX53x_X4G3_FF_GetExposureTime(cam.ctx(), &us); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("SAL_IMX53x_X4G3_FF_GetExposureTime ExposureTimeSelector not "
                     "implemented:1"),
            std::string::npos)
      << log;
  log = kvtest::LoggedAt(4, [&] { r = SAL_IMX53x_X4G3_FF_GetExposureTime(cam.ctx(), nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("exposure_us is zero"), std::string::npos) << log;
}

// ===========================================================================
// Sensor mode

struct ModeCase {
  uint32_t sensor_type;
  uint32_t binning_h, binning_v, decimation_h, decimation_v;
  uint32_t dual_adc;
  uint32_t width_max, height_max;
  uint32_t mode_code;        // 0x23C bits 3-4
  uint32_t horizontal_code;  // register 94 bits 16-19
  uint32_t vertical_code;    // register 94 bits 20-27
  uint32_t line_pixels;      // 0x2D0-0x2D3
  uint32_t reg_2e5, reg_2e0, reg_43e, reg_43c;
};

TEST(Imx53xX4G3SensorMode, MaximaCodesAndReadoutRegistersByFactor) {
  Quiet quiet;
  const ModeCase cases[] = {
      // Type 46 (5328 x 3040) reads 2656 pixels with horizontal binning.
      {46, 2, 2, 1, 1, 0, 2656, 1520, 2, 2, 32, 2664, 8, 8, 75, 49},
      {46, 1, 1, 2, 2, 0, 2656, 1520, 1, 2, 32, 2664, 8, 8, 75, 49},
      // Types 47 (4512 x 4512) and 48 (5328 x 4608) halve the width.
      {47, 2, 2, 1, 1, 0, 2256, 2256, 2, 0, 32, 2256, 8, 8, 75, 49},
      {48, 1, 1, 2, 2, 0, 2664, 2304, 1, 0, 32, 2664, 8, 8, 75, 49},
      // Full resolution; the non-combined dual ADC doubles the vertical code.
      {48, 1, 1, 1, 1, 0, 5328, 4608, 0, 0, 64, 5328, 4, 4, 91, 49},
      {48, 1, 1, 1, 1, 2, 5328, 4608, 0, 0, 128, 5328, 4, 4, 91, 49},
      {47, 1, 1, 1, 1, 1, 4512, 4512, 0, 0, 64, 4512, 2, 4, 51, 25},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " bin " << c.binning_h << "x"
                                    << c.binning_v << " dec " << c.decimation_h << "x"
                                    << c.decimation_v << " dual " << c.dual_adc);
    X4G3Camera cam(c.sensor_type);
    cam.RecordExposure();
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = c.binning_h;
    d.BinningVertical.value = c.binning_v;
    d.DecimationHorizontal.value = c.decimation_h;
    d.DecimationVertical.value = c.decimation_v;
    d.DualADCMode.value = c.dual_adc;
    d.OffsetX.value = 64;
    d.RegionSelector.value = 3;
    cam.ctx()->regions[5] = {100, 200, 1};
    cam.ctx()->handlers.IsSensorLinePeriod_Settable = &AcceptF32;
    cam.ctx()->handlers.IsWidth_Settable = &AcceptU32;
    cam.ctx()->handlers.IsOffsetX_Settable = &AcceptU32;
    cam.cam().chip().SetReg(0x23C, 0xFF);
    cam.cam().SetCameraReg(kReg94, 0xFFFFFFFF);
    cam.cam().SetCameraReg(kReg65, 0x1);
    const int trainings_before = cam.cam().board_slots().trainings;

    ASSERT_EQ(cam.ctx()->handlers.UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);

    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    EXPECT_EQ(d.WidthMax.max, c.width_max);
    EXPECT_EQ(d.HeightMax.min, c.height_max);
    // The window restarts at full size with region 0 only.
    EXPECT_EQ(d.Width.value, c.width_max);
    EXPECT_EQ(d.Height.value, c.height_max);
    EXPECT_EQ(d.OffsetX.value, 0u);
    EXPECT_EQ(d.RegionSelector.value, 0u);
    EXPECT_EQ(cam.ctx()->regions[0].offset_y, 0u);
    EXPECT_EQ(cam.ctx()->regions[0].height, c.height_max);
    EXPECT_EQ(cam.ctx()->regions[5].mode, 0u);

    const uint32_t lo = c.line_pixels & 0xFF;
    const uint32_t hi = c.line_pixels >> 8;
    const struct {
      uint32_t address;
      uint32_t value;
    } expected[] = {{0x2D0, lo},
                    {0x2D1, hi},
                    {0x2D2, lo},
                    {0x2D3, hi},
                    {0x23C, 0xE7 | (c.mode_code << 3)},
                    {0x2E5, c.reg_2e5},
                    {0x2E0, c.reg_2e0},
                    {0x2E1, c.reg_2e0},
                    {0x43E, c.reg_43e},
                    {0x43C, c.reg_43c}};
    for (const auto& e : expected) {
      EXPECT_EQ(cam.cam().SensorWritesTo(e.address),
                std::vector<uint8_t>{static_cast<uint8_t>(e.value)})
          << "sensor register " << std::hex << e.address;
    }

    // Register 94: the bits kept, 28, 29 and 31 set, the codes and the line
    // in 16-pixel units (the window handlers then only touch bit 30).
    const std::vector<uint32_t> line_format = cam.cam().CameraWritesTo(kReg94);
    ASSERT_FALSE(line_format.empty());
    EXPECT_EQ(line_format.front(), 0xF008F000u | (c.horizontal_code << 16) |
                                       (c.vertical_code << 20) | ((c.width_max - 1) / 16 + 1));
    const uint32_t rows_121 =
        c.dual_adc == 2 ? (c.height_max & 0x7FFF) << 1 : c.height_max & 0xFFFF;
    const std::vector<uint32_t> image_rows = cam.cam().CameraWritesTo(kReg121);
    ASSERT_FALSE(image_rows.empty());
    EXPECT_EQ(image_rows.back(), rows_121);

    // Reprogrammed inside the standby bracket: one training, register 65
    // back as it was.
    EXPECT_EQ(cam.cam().board_slots().trainings, trainings_before + 1);
    EXPECT_EQ(cam.cam().CameraReg(kReg65), 0x1u);
    EXPECT_EQ(cam.cam().SensorWritesTo(0x200), (std::vector<uint8_t>{1, 0}));
  }
}

TEST(Imx53xX4G3SensorMode, ColourSensorTakesTheColourValues) {
  Quiet quiet;
  X4G3Camera cam(47);
  cam.RecordExposure();
  SAL_CameraDefinition& d = cam.def();
  d.PixelColorFilter.value = 3;
  d.DecimationHorizontal.value = 2;
  d.DecimationVertical.value = 2;
  cam.ctx()->handlers.IsSensorLinePeriod_Settable = &AcceptF32;
  cam.ctx()->handlers.IsWidth_Settable = &AcceptU32;
  cam.ctx()->handlers.IsOffsetX_Settable = &AcceptU32;
  ASSERT_EQ(SAL_IMX53x_X4G3_FF_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().SensorWritesTo(0x2E5), std::vector<uint8_t>{4});
  EXPECT_TRUE(cam.cam().SensorWritesTo(0x2E0).empty());
  EXPECT_EQ(cam.cam().SensorWritesTo(0x43E), std::vector<uint8_t>{59});
  EXPECT_EQ(cam.cam().SensorWritesTo(0x43C), std::vector<uint8_t>{33});
  // Decimated colour shifts the Bayer phase (colour filter 4).
  EXPECT_EQ(d.PixelColorFilter.value, 4u);
}

// One refused write inside the bracket (a sensor register, the camera's
// line format): the call fails with the sensor out of standby and register
// 65 as it was; the retry programs the readout registers.
TEST(Imx53xX4G3SensorMode, AFailedWriteInsideTheBracketTakesTheSensorOutOfStandby) {
  struct Case {
    const char* name;
    bool camera_register;
    uint32_t address;
  };
  for (const Case& c : {Case{"readout_mode", false, 0x23C}, Case{"sensor_43e", false, 0x43E},
                        Case{"line_format", true, 94}}) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    X4G3Camera cam(47);
    cam.RecordExposure();
    cam.ctx()->handlers.IsSensorLinePeriod_Settable = &AcceptF32;
    cam.ctx()->handlers.IsWidth_Settable = &AcceptU32;
    cam.ctx()->handlers.IsOffsetX_Settable = &AcceptU32;
    cam.cam().SetCameraReg(65, 0x3);
    if (c.camera_register) {
      cam.cam().board().FailNext(sal_common_test::kUnit, c.address,
                                 fakehw::Board::Access::kWrite);
    } else {
      cam.cam().chip().FailNextWrite(c.address);
    }
    EXPECT_NE(SAL_IMX53x_X4G3_FF_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().chip().Reg(0x200), 0) << "the sensor is out of standby";
    EXPECT_EQ(cam.cam().CameraReg(65), 0x3u) << "register 65 as it was";

    cam.cam().ClearLogs();
    ASSERT_EQ(SAL_IMX53x_X4G3_FF_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_FALSE(cam.cam().SensorWritesTo(0x43E).empty());
    EXPECT_EQ(cam.cam().chip().Reg(0x200), 0);
    EXPECT_EQ(cam.cam().CameraReg(65), 0x3u);
  }
}

struct BadFactorCase {
  uint32_t binning_h, binning_v, decimation_h, decimation_v;
  const char* message;
};

TEST(Imx53xX4G3SensorMode, FactorsOtherThanOneOrTwoAreRefused) {
  const BadFactorCase cases[] = {
      {3, 1, 1, 1, "Invalid horizontal binning"},
      {1, 4, 1, 1, "Invalid vertical binning"},
      {1, 1, 0, 1, "Invalid horizontal decimation"},
      {1, 1, 1, 3, "Invalid vertical decimation"},
  };
  for (const BadFactorCase& c : cases) {
    X4G3Camera cam(47);
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = c.binning_h;
    d.BinningVertical.value = c.binning_v;
    d.DecimationHorizontal.value = c.decimation_h;
    d.DecimationVertical.value = c.decimation_v;
    const uint32_t width_max = d.WidthMax.value;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { r = SAL_IMX53x_X4G3_FF_UpdateSensorMode(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER) << c.message;
    EXPECT_NE(log.find(std::string("SAL_IMX53x_X4G3_FF_UpdateSensorMode Error: ") + c.message),
              std::string::npos)
        << log;
    EXPECT_TRUE(cam.cam().SensorWrites().empty()) << c.message;
    EXPECT_EQ(cam.cam().board_slots().trainings, 0) << c.message;
    EXPECT_EQ(d.WidthMax.value, width_max) << c.message;
  }
}

// ===========================================================================
// Horizontal window

struct WindowCase {
  uint32_t width_max;
  uint32_t dual_adc;
  uint32_t test_pattern;
  uint32_t width;
  uint32_t fpga_width;
  uint32_t shift;
  uint32_t depadding;
  uint32_t padding;
  uint32_t fpga_width_max;
};

TEST(Imx53xX4G3Window, WidthIsPaddedToWholeWordsAndDepadded) {
  Quiet quiet;
  const WindowCase cases[] = {
      {5328, 0, 0, 1000, 1024, 8, 1, 1, 5344},
      {5328, 0, 0, 1024, 1024, 0, 0, 1, 5344},
      {4512, 0, 0, 1000, 1024, 8, 1, 0, 4512},
      // The FPGA's pattern fills whole words: no depadding.
      {5328, 0, 11, 1000, 1024, 8, 0, 1, 5344},
      // Two samples a pixel: 2000 samples are 62 words and 16.
      {5328, 2, 0, 1000, 2016, 16, 1, 1, 10688},
      // 2016 samples are whole words.
      {5328, 2, 0, 1008, 2016, 0, 0, 1, 10688},
      // 2040 samples: 63 words and 24.
      {5328, 2, 0, 1020, 2048, 24, 1, 1, 10688},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " max " << c.width_max << " dual "
                                    << c.dual_adc << " pattern " << c.test_pattern);
    X4G3Camera cam(48);
    SAL_CameraDefinition& d = cam.def();
    cam.ctx()->handlers.IsWidth_Settable = &AcceptU32;
    d.WidthMax.value = c.width_max;
    d.DualADCMode.value = c.dual_adc;
    d.TestPattern.value = c.test_pattern;
    d.OffsetX.value = 0;
    cam.cam().SetCameraReg(kReg94, 0x4000000Fu);

    ASSERT_EQ(cam.ctx()->handlers.SetWidth(cam.ctx(), c.width), GC_ERR_SUCCESS);
    EXPECT_EQ(d.Width.value, c.width);
    EXPECT_EQ(cam.cam().CameraReg(kReg94), (c.padding << 30) | 0xFu);
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegCrop),
              std::vector<uint32_t>{(c.fpga_width / 8) << 16});
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegLineLength),
              std::vector<uint32_t>{c.fpga_width_max / 8});
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegDepadding),
              (std::vector<uint32_t>{0x1010000u | c.shift, 0x1020000u | (c.fpga_width / 32),
                                     0x1000000u | c.depadding}));
  }
}

TEST(Imx53xX4G3Window, OffsetKeepsTheWidthAndDoublesWithTwoSamples) {
  Quiet quiet;
  for (uint32_t dual : {0u, 2u}) {
    X4G3Camera cam(48);
    SAL_CameraDefinition& d = cam.def();
    cam.ctx()->handlers.IsOffsetX_Settable = &AcceptU32;
    d.DualADCMode.value = dual;
    d.Width.value = 1000;
    ASSERT_EQ(cam.ctx()->handlers.SetOffsetX(cam.ctx(), 64), GC_ERR_SUCCESS);
    EXPECT_EQ(d.OffsetX.value, 64u);
    EXPECT_EQ(d.Width.value, 1000u);
    const uint32_t offset = dual == 2 ? 128 : 64;
    const uint32_t fpga_width = dual == 2 ? 2016 : 1024;
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegCrop),
              std::vector<uint32_t>{(((offset + fpga_width) / 8) << 16) | (offset / 8)})
        << "dual " << dual;
  }
}

TEST(Imx53xX4G3Window, RefusedWhileAcquiringOrWhenNotSettable) {
  X4G3Camera cam(48);
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  std::string log = kvtest::LoggedAt(4, [&] { r = SAL_IMX53x_X4G3_FF_SetWidth(cam.ctx(), 1000); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_IMX53x_X4G3_FF_SetWidth ERROR: acquisition is running"),
            std::string::npos)
      << log;
  log = kvtest::LoggedAt(4, [&] { r = SAL_IMX53x_X4G3_FF_SetOffsetX(cam.ctx(), 64); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_IMX53x_X4G3_FF_SetOffsetX ERROR: acquisition is running"),
            std::string::npos)
      << log;

  cam.ctx()->acquisition_running = 0;
  cam.ctx()->handlers.IsWidth_Settable = &RefuseU32;
  cam.ctx()->handlers.IsOffsetX_Settable = &RefuseU32;
  {
    Quiet quiet;
    EXPECT_EQ(SAL_IMX53x_X4G3_FF_SetWidth(cam.ctx(), 1000), KVGC_ERR_PARAM_NOT_SETTABLE);
    EXPECT_EQ(SAL_IMX53x_X4G3_FF_SetOffsetX(cam.ctx(), 64), KVGC_ERR_PARAM_NOT_SETTABLE);
  }
  EXPECT_NE(cam.def().Width.value, 1000u);
  for (uint32_t reg : {kReg94, kRegCrop, kRegDepadding}) {
    EXPECT_TRUE(cam.cam().CameraWritesTo(reg).empty()) << "register " << reg;
  }
}

// ===========================================================================
// SLVS-EC data format

TEST(Imx53xX4G3Transport, FormatCodeFollowsTheBitDepth) {
  Quiet quiet;
  const struct {
    uint32_t bits;
    uint32_t code;
  } cases[] = {{8, 0}, {10, 1}, {12, 2}};
  for (const auto& c : cases) {
    X4G3Camera cam(47);
    cam.cam().SetCameraReg(kReg80, 0x3);  // three lanes
    cam.def().SensorBitDepth.value = c.bits;
    ASSERT_EQ(cam.ctx()->handlers.UpdateSensorTransport(cam.ctx()), GC_ERR_SUCCESS) << c.bits;
    EXPECT_EQ(cam.cam().CameraReg(kReg80), 0x3u | (c.code << 3)) << c.bits;
  }

  X4G3Camera cam(47);
  cam.def().SensorBitDepth.value = 14;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX53x_X4G3_FF_UpdateSensorTransport(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
  EXPECT_NE(log.find("SAL_IMX53x_X4G3_FF_UpdateSensorTransport Error: invalid SensorBitDepth:14"),
            std::string::npos)
      << log;
  EXPECT_TRUE(cam.cam().CameraWritesTo(kReg80).empty());
}

}  // namespace
}  // namespace test_imx53x_x4g3_exposure_test
