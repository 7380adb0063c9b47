// The readout modes of the IMX54x and IMX53x sensors on the PCIe boards:
// the GMRWT, GMTWT and GSDLY tables and the sensor-mode update after a
// binning or decimation change, on a kit board with the kit's sensor chip
// behind the register-66 mailbox. The context comes from the models'
// definitions; the window setters of the select groups and the exposure
// stay the fixture's recording slots, so the mode update is seen on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "tests/Layers/SAL/imx5xx_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx542_modes_test {
namespace {

using imx5xx_test::Imx5xxCamera;
using imx5xx_test::Options;
using imx5xx_test::Quiet;

constexpr uint32_t kReg70 = 70;
constexpr uint32_t kReg88 = 88;

int32_t AcceptU32(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t AcceptF32(SAL_Context*, float) { return GC_ERR_SUCCESS; }

// One model of the device table per sensor type and colour.
struct Model {
  uint32_t id;
  uint32_t sensor_type;
  bool mono;
};
constexpr Model kType41Mono = {944, 41, true};
constexpr Model kType41Colour = {941, 41, false};
constexpr Model kType42Colour = {960, 42, false};
constexpr Model kType46Mono = {1137, 46, true};
constexpr Model kType46Colour = {1133, 46, false};
constexpr Model kType47Mono = {1145, 47, true};
constexpr Model kType52Mono = {1373, 52, true};
constexpr Model kType63Mono = {1628, 63, true};
constexpr Model kType66Mono = {1778, 66, true};
constexpr Model kType67Colour = {1775, 67, false};

bool IsImx53xType(uint32_t type) {
  return (type >= 46 && type <= 48) || type == 52 || (type >= 66 && type <= 68);
}

// A camera of the model with the file's fill (and the dual-ADC fill on the
// IMX53x group, as the selects run them), the exposure and the window
// setters kept as the fixture's recording slots, started from the IMX5xx
// state of an open camera, at full resolution with the dual ADC off.
class ModeCamera {
 public:
  explicit ModeCamera(const Model& model) : cam_(OptionsFor(model)), model_id_(model.id) {
    SAL_Context* c = cam_.ctx();
    SAL_IMX542_Fill_Handlers(c);
    if (IsImx53xType(model.sensor_type)) SAL_IMX53x_DualADC_Fill_Handlers(c);
    cam_.KeepRecordingSlots(&SAL_Handlers::SetExposureTime, &SAL_Handlers::SetWidth,
                            &SAL_Handlers::SetOffsetX);
    EXPECT_EQ(c->handlers.UpdateSensorMode, &SAL_IMX542_UpdateSensorMode);
    EXPECT_EQ(c->handlers.GetSensorSpecificValues, &SAL_IMX542_GetGMRWT_Values);
    c->handlers.IsSensorLinePeriod_Settable = &AcceptF32;
    c->handlers.IsWidth_Settable = &AcceptU32;
    c->handlers.IsOffsetX_Settable = &AcceptU32;
    EXPECT_EQ(SAL_IMX5xx_Initialize(c), GC_ERR_SUCCESS);
    SAL_CameraDefinition& d = c->definition;
    EXPECT_EQ(d.PixelColorFilter.value, model.mono ? 1u : 3u) << "model " << model.id;
    d.SensorBitDepth.value = 12;
    d.DualADCMode.value = 0;
    SetFactors(1, 1, 1, 1);
  }

  void SetFactors(uint32_t binning_h, uint32_t binning_v, uint32_t decimation_h,
                  uint32_t decimation_v) {
    SAL_CameraDefinition& d = def();
    d.BinningHorizontal.value = binning_h;
    d.BinningVertical.value = binning_v;
    d.DecimationHorizontal.value = decimation_h;
    d.DecimationVertical.value = decimation_v;
  }

  // The device's sensor type as the handlers read it.
  void SetSensorType(uint32_t sensor_type) {
    DAL_CameraAttributes attrs{};
    attrs.model_id = model_id_;
    attrs.sensor_type = sensor_type;
    attrs.digital_lines_type = 2;
    attrs.interface_type = imx5xx_test::kInterfaceOther;
    EXPECT_EQ(DAL_SetAttributes(cam_.cam().dal(), &attrs), 1);
  }

  // The three values as the GetSensorSpecificValues slot answers them.
  int32_t Gmrwt(std::vector<uint32_t>* values) {
    uint32_t a = 0, b = 0, g = 0;
    const int32_t r = ctx()->handlers.GetSensorSpecificValues(ctx(), 0, &a, &b, &g);
    *values = {a, b, g};
    return r;
  }

  Imx5xxCamera& cam() { return cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }

 private:
  static Options OptionsFor(const Model& model) {
    Options o;
    o.model_id = model.id;
    o.sensor_type = model.sensor_type;
    o.interface_type = imx5xx_test::kInterfaceOther;
    o.lines_type = 2;
    o.dual_adc_fill = false;  // run after the file's fill
    return o;
  }

  Imx5xxCamera cam_;
  uint32_t model_id_;
};

std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// ===========================================================================
// GMRWT values

struct GmrwtCase {
  Model model;
  uint32_t bits;
  uint32_t binning_h, decimation_h;
  uint32_t dual_adc;
  uint32_t gmrwt, gmtwt, gsdly;
  const char* what;
};

TEST(Imx542Gmrwt, RowBySensorTypeColourModeAndDepth) {
  Quiet quiet;
  const GmrwtCase cases[] = {
      {kType41Mono, 12, 1, 1, 0, 4, 6, 10, "mono mode 1"},
      {kType41Mono, 8, 2, 1, 0, 8, 16, 20, "mono mode 3 (horizontal binning)"},
      // Type 46 is the one type whose modes 2 and 3 differ.
      {kType46Mono, 8, 1, 2, 0, 8, 16, 24, "type 46 mode 2 (horizontal decimation)"},
      {kType46Mono, 8, 2, 1, 0, 8, 16, 16, "type 46 mode 3 (horizontal binning)"},
      // Decimation decides the mode when both are set.
      {kType46Mono, 8, 2, 2, 0, 8, 16, 24, "binning and decimation: mode 2"},
      {kType52Mono, 10, 1, 1, 0, 8, 44, 20, "type 52 10 bits"},
      {kType66Mono, 12, 1, 1, 0, 4, 28, 12, "type 66 mono"},
      {kType41Colour, 12, 1, 2, 0, 6, 10, 16, "colour mode 2"},
      {kType46Colour, 10, 1, 1, 0, 4, 8, 12, "colour mode 1"},
      {kType67Colour, 8, 1, 2, 0, 12, 88, 40, "type 67 colour mode 2"},
      // Non-combined dual ADC reads the mono and colour tables.
      {kType46Mono, 12, 1, 1, 2, 4, 8, 12, "non-combined"},
      // The combined table ignores the mode and the colour.
      {kType66Mono, 12, 1, 1, 1, 4, 26, 12, "combined"},
      {kType66Mono, 12, 2, 2, 1, 4, 26, 12, "combined, mode not compared"},
      {kType67Colour, 8, 1, 2, 1, 6, 38, 16, "combined colour"},
      {kType52Mono, 12, 1, 1, 1, 6, 36, 16, "combined type 52"},
  };
  for (const GmrwtCase& c : cases) {
    ModeCamera cam(c.model);
    SAL_CameraDefinition& d = cam.def();
    d.SensorBitDepth.value = c.bits;
    d.BinningHorizontal.value = c.binning_h;
    d.DecimationHorizontal.value = c.decimation_h;
    d.DualADCMode.value = c.dual_adc;
    std::vector<uint32_t> values;
    ASSERT_EQ(cam.Gmrwt(&values), GC_ERR_SUCCESS) << c.what;
    EXPECT_EQ(values, (std::vector<uint32_t>{c.gmrwt, c.gmtwt, c.gsdly})) << c.what;
  }
}

// Every sensor type has its rows: mono in modes 1 to 3, colour (not type
// 52) in modes 1 and 2, and the IMX53x group combined at 8 and 12 bits; a
// type from another family has none.
TEST(Imx542Gmrwt, EveryTypeHasItsRowsAndNoOthers) {
  Quiet quiet;
  ModeCamera cam(kType41Mono);
  SAL_CameraDefinition& d = cam.def();
  const uint32_t types[] = {41, 42, 43, 46, 47, 48, 52, 63, 64, 65, 66, 67, 68};
  struct Mode {
    uint32_t binning_h, decimation_h;
  };
  const Mode modes[] = {{1, 1}, {1, 2}, {2, 1}};
  for (uint32_t type : types) {
    cam.SetSensorType(type);
    for (uint32_t bits : {8u, 10u, 12u}) {
      d.SensorBitDepth.value = bits;
      for (const Mode& m : modes) {
        d.BinningHorizontal.value = m.binning_h;
        d.DecimationHorizontal.value = m.decimation_h;
        std::vector<uint32_t> values;
        d.DualADCMode.value = 0;
        d.PixelColorFilter.value = 1;
        EXPECT_EQ(cam.Gmrwt(&values), GC_ERR_SUCCESS)
            << "mono type " << type << " bits " << bits << " bin " << m.binning_h;
        d.PixelColorFilter.value = 3;
        const bool colour_row = type != 52 && m.binning_h == 1;
        EXPECT_EQ(cam.Gmrwt(&values), colour_row ? GC_ERR_SUCCESS : GC_ERR_NOT_IMPLEMENTED)
            << "colour type " << type << " bits " << bits << " bin " << m.binning_h;
        d.DualADCMode.value = 1;
        const bool combined_row = IsImx53xType(type) && bits != 10;
        EXPECT_EQ(cam.Gmrwt(&values), combined_row ? GC_ERR_SUCCESS : GC_ERR_NOT_IMPLEMENTED)
            << "combined type " << type << " bits " << bits;
      }
    }
  }
  cam.SetSensorType(45);
  d.DualADCMode.value = 0;
  d.PixelColorFilter.value = 1;
  std::vector<uint32_t> values;
  EXPECT_EQ(cam.Gmrwt(&values), GC_ERR_NOT_IMPLEMENTED);
}

TEST(Imx542Gmrwt, MissingRowAndNullOutputsAreRefused) {
  ModeCamera cam(kType46Mono);
  SAL_CameraDefinition& d = cam.def();
  uint32_t a = 7, b = 7, g = 7;
  // No row: -1003, nothing logged, the outputs kept.
  d.DualADCMode.value = 1;
  d.SensorBitDepth.value = 10;
  int32_t r = 0;
  std::string log =
      kvtest::LoggedAt(1, [&] { r = SAL_IMX542_GetGMRWT_Values(cam.ctx(), 0, &a, &b, &g); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log, "");
  EXPECT_EQ((std::vector<uint32_t>{a, b, g}), (std::vector<uint32_t>{7, 7, 7}));

  d.DualADCMode.value = 0;
  d.SensorBitDepth.value = 12;
  const struct {
    SAL_Context* ctx;
    uint32_t* gmrwt;
    uint32_t* gmtwt;
    uint32_t* gsdly;
    const char* name;
  } nulls[] = {{nullptr, nullptr, nullptr, nullptr, "ctx is zero"},
               {cam.ctx(), nullptr, nullptr, nullptr, "gmrwt_value is zero"},
               {cam.ctx(), &a, nullptr, nullptr, "gmtwt_value is zero"},
               {cam.ctx(), &a, &b, nullptr, "gsdly_value is zero"}};
  for (const auto& n : nulls) {
    log = kvtest::LoggedAt(4, [&] {
      r = SAL_IMX542_GetGMRWT_Values(n.ctx, 0, n.gmrwt, n.gmtwt, n.gsdly);
    });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER) << n.name;
    EXPECT_NE(log.find(std::string("kvFGenTL Fatal error: ") + n.name +
                       " in:../Layers/SAL/B/SAL_IMX542_Handlers SAL_IMX542_GetGMRWT_Values/Line:"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ((std::vector<uint32_t>{a, b, g}), (std::vector<uint32_t>{7, 7, 7}));
}

// ===========================================================================
// Sensor mode: registers

struct ModeCase {
  const char* what;
  Model model;
  uint32_t bits;
  uint32_t binning_h, binning_v, decimation_h, decimation_v;
  uint32_t dual_adc;
  uint32_t width_max, height_max;
  uint32_t readout;  // 0x23C bits 3-4
  uint32_t reg70;
  uint32_t gmrwt, gmtwt, gsdly;
  uint32_t reg_2e5;
  int32_t reg_2e0;  // -1: not written
  uint32_t reg_43e, reg_43c;
};

TEST(Imx542SensorMode, ReadoutRegistersByTypeColourFactorsAndDualAdc) {
  Quiet quiet;
  const ModeCase cases[] = {
      {"type 41 mono 2 x 2 binning", kType41Mono, 12, 2, 2, 1, 1, 0, 2664, 1520, 2, 0xFFFF0024,
       8, 12, 16, 4, -1, 75, 25},
      {"type 41 mono full", kType41Mono, 12, 1, 1, 1, 1, 0, 5328, 3040, 0, 0xFFFF0044, 4, 6, 10,
       2, -1, 91, 25},
      {"type 46 mono non-combined", kType46Mono, 12, 1, 1, 1, 1, 2, 5328, 3040, 0, 0xFFFF0084, 4,
       8, 12, 4, 4, 91, 49},
      {"type 46 mono non-combined, vertical binning", kType46Mono, 12, 1, 2, 1, 1, 2, 5328, 1520,
       2, 0xFFFF0024, 4, 8, 12, 4, 4, 91, 49},
      {"type 46 mono combined, horizontal binning", kType46Mono, 12, 2, 1, 1, 1, 1, 2664, 3040, 2,
       0xFFFF0024, 4, 6, 10, 2, 4, 75, 25},
      {"type 52 mono vertical decimation", kType52Mono, 10, 1, 1, 1, 2, 0, 2856, 1424, 1,
       0xFFFF0024, 8, 44, 20, 4, 8, 91, 49},
      {"type 66 mono combined", kType66Mono, 12, 1, 1, 1, 1, 1, 4128, 3008, 0, 0xFFFF0044, 4, 26,
       12, 2, 8, 51, 25},
      {"type 63 mono full", kType63Mono, 8, 1, 1, 1, 1, 0, 4128, 3008, 0, 0xFFFF0044, 6, 38, 16,
       2, -1, 51, 25},
      {"type 63 mono horizontal binning", kType63Mono, 8, 2, 1, 1, 1, 0, 2064, 3008, 2,
       0xFFFF0024, 12, 68, 32, 4, -1, 43, 25},
      {"type 41 colour vertical binning", kType41Colour, 12, 1, 2, 1, 1, 0, 5328, 1520, 2,
       0xFFFF0024, 4, 6, 10, 2, -1, 91, 25},
      {"type 41 colour horizontal decimation", kType41Colour, 12, 1, 1, 2, 1, 0, 2664, 3040, 1,
       0xFFFF0024, 6, 10, 16, 2, -1, 75, 17},
      {"type 42 colour horizontal decimation", kType42Colour, 8, 1, 1, 2, 2, 0, 2256, 2256, 1,
       0xFFFF0024, 8, 14, 22, 2, -1, 35, 17},
      {"type 67 colour horizontal decimation", kType67Colour, 10, 1, 1, 2, 1, 0, 1428, 2848, 1,
       0xFFFF0024, 12, 72, 32, 4, -1, 59, 33},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ModeCamera cam(c.model);
    SAL_CameraDefinition& d = cam.def();
    d.SensorBitDepth.value = c.bits;
    cam.SetFactors(c.binning_h, c.binning_v, c.decimation_h, c.decimation_v);
    d.DualADCMode.value = c.dual_adc;
    // Bits 0-2 and 5-7 of the readout register are kept.
    cam.cam().chip().SetReg(0x23C, 0xFF);
    cam.cam().ClearLogs();

    ASSERT_EQ(cam.ctx()->handlers.UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);

    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    EXPECT_EQ(cam.cam().SensorWritesTo(0x23C), Bytes({0xE7 | (c.readout << 3)}));
    EXPECT_EQ(cam.cam().CameraWritesTo(kReg70), (std::vector<uint32_t>{c.reg70}));
    EXPECT_EQ(cam.cam().SensorWritesTo(0x2E2), Bytes({c.gmrwt}));
    EXPECT_EQ(cam.cam().SensorWritesTo(0x2E3), Bytes({c.gmtwt}));
    EXPECT_EQ(cam.cam().SensorWritesTo(0x2E6), Bytes({c.gsdly}));
    EXPECT_EQ(cam.cam().SensorWritesTo(0x2E5), Bytes({c.reg_2e5}));
    if (c.reg_2e0 < 0) {
      EXPECT_TRUE(cam.cam().SensorWritesTo(0x2E0).empty());
      EXPECT_TRUE(cam.cam().SensorWritesTo(0x2E1).empty());
    } else {
      const std::vector<uint8_t> v = Bytes({static_cast<uint32_t>(c.reg_2e0)});
      EXPECT_EQ(cam.cam().SensorWritesTo(0x2E0), v);
      EXPECT_EQ(cam.cam().SensorWritesTo(0x2E1), v);
    }
    EXPECT_EQ(cam.cam().SensorWritesTo(0x43E), Bytes({c.reg_43e}));
    EXPECT_EQ(cam.cam().SensorWritesTo(0x43C), Bytes({c.reg_43c}));
    // The FPGA's copy of the timing values is written with them.
    EXPECT_EQ(cam.cam().CameraWritesTo(kReg88).size(), 1u);
  }
}

// The mode's registers go out in the order of the update: readout code,
// timing, readout values, the 0x0721 group, then register 70.
TEST(Imx542SensorMode, RegistersInUpdateOrder) {
  Quiet quiet;
  ModeCamera cam(kType46Mono);
  cam.SetFactors(2, 2, 1, 1);
  cam.cam().ClearLogs();
  ASSERT_EQ(SAL_IMX542_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  std::vector<uint32_t> order;
  for (const auto& w : cam.cam().SensorWrites()) {
    for (uint32_t a : {0x23Cu, 0x2E2u, 0x2E3u, 0x2E6u, 0x2E5u, 0x2E0u, 0x2E1u, 0x43Eu, 0x43Cu,
                       0x721u, 0x722u, 0x746u}) {
      if (w.address == a) order.push_back(a);
    }
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0x23C, 0x2E2, 0x2E3, 0x2E6, 0x2E5, 0x2E0, 0x2E1, 0x43E,
                                          0x43C, 0x721, 0x722, 0x746}));
}

// ===========================================================================
// Sensor mode: window, increments, pixel format and re-applied timing

TEST(Imx542SensorMode, WindowRestartsAtTheReducedSizeWithRegionZeroOnly) {
  Quiet quiet;
  ModeCamera cam(kType41Mono);
  SAL_Context* c = cam.ctx();
  SAL_CameraDefinition& d = cam.def();
  cam.SetFactors(1, 2, 2, 1);
  d.OffsetX.value = 64;
  d.OffsetY.value = 32;
  d.Width.value = 1000;
  d.RegionSelector.value = 3;
  c->regions[0].offset_y = 40;
  c->regions[5] = {100, 200, 1};
  imx5xx_test::BoardSlots& slots = cam.cam().board_slots();

  ASSERT_EQ(SAL_IMX542_UpdateSensorMode(c), GC_ERR_SUCCESS);

  EXPECT_EQ(d.Width.value, 2664u);
  EXPECT_EQ(d.Height.value, 1520u);
  EXPECT_EQ(d.OffsetX.value, 0u);
  EXPECT_EQ(d.OffsetY.value, 0u);
  EXPECT_EQ((std::vector<uint32_t>{d.WidthMax.min, d.WidthMax.max}),
            (std::vector<uint32_t>{2664, 2664}));
  EXPECT_EQ((std::vector<uint32_t>{d.HeightMax.min, d.HeightMax.max}),
            (std::vector<uint32_t>{1520, 1520}));
  EXPECT_EQ(d.RegionSelector.value, 0u);
  EXPECT_EQ(c->regions[0].height, 1520u);
  EXPECT_EQ(c->regions[0].offset_y, 0u);
  EXPECT_NE(c->regions[0].mode, 0u);
  for (uint32_t k = 1; k < SAL_REGIONS_IN_USE; ++k) {
    EXPECT_EQ(c->regions[k].height, d.Height.min) << k;
    EXPECT_EQ(c->regions[k].offset_y, 0u) << k;
    EXPECT_EQ(c->regions[k].mode, 0u) << k;
  }
  // The group's window setters ran with offset 0 and the new width.
  EXPECT_EQ(slots.offsets_x, (std::vector<uint32_t>{0}));
  EXPECT_EQ(slots.widths, (std::vector<uint32_t>{2664}));
}

// The line period is applied again last, so its minimum follows the new
// readout: type 41 at 12 bits needs 716 clocks a line at full resolution
// and 387 with a horizontal reduction (camera register 75 holds the line
// length).
TEST(Imx542SensorMode, LinePeriodFollowsTheNewReadout) {
  Quiet quiet;
  constexpr uint32_t kRegLineLength = 75;
  for (uint32_t decimation_h : {2u, 1u}) {
    ModeCamera cam(kType41Mono);
    cam.def().SensorLinePeriod.value = 1.0f;  // below either minimum
    cam.SetFactors(1, 1, decimation_h, 1);
    cam.cam().ClearLogs();
    ASSERT_EQ(SAL_IMX542_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    const std::vector<uint32_t> lengths = cam.cam().CameraWritesTo(kRegLineLength);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(lengths.back(), decimation_h == 2 ? 387u : 716u);
    EXPECT_FALSE(cam.cam().board_slots().exposures.empty());
  }
}

// Horizontal binning with horizontal decimation reads out decimated (code
// 1, bits 3-4 of 0x23C) with the timing of mode key 2 (the look-up itself
// is in Imx542Gmrwt.RowBySensorTypeColourModeAndDepth); both halve the
// width.
TEST(Imx542SensorMode, BinningWithDecimationReadsOutDecimated) {
  Quiet quiet;
  ModeCamera cam(kType47Mono);
  SAL_CameraDefinition& d = cam.def();
  d.SensorBitDepth.value = 8;
  cam.SetFactors(2, 1, 2, 1);
  cam.cam().chip().SetReg(0x23C, 0);
  cam.cam().ClearLogs();
  ASSERT_EQ(SAL_IMX542_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(d.WidthMax.value, 1128u);
  EXPECT_EQ(cam.cam().SensorWritesTo(0x23C), Bytes({1 << 3}));
  EXPECT_EQ(cam.cam().SensorWritesTo(0x2E2), Bytes({8}));
  EXPECT_EQ(cam.cam().SensorWritesTo(0x2E3), Bytes({16}));
  EXPECT_EQ(cam.cam().SensorWritesTo(0x2E6), Bytes({24}));
  EXPECT_EQ(cam.cam().CameraWritesTo(kReg70), (std::vector<uint32_t>{0xFFFF0024}));
}

struct IncrementCase {
  Model model;
  uint32_t binning_h, binning_v;
  uint32_t width_inc;   // 0: the definition's increment stays
  uint32_t height_inc;  // 0: the definition's increment stays
};

TEST(Imx542SensorMode, WindowIncrementsFollowTheReduction) {
  Quiet quiet;
  const IncrementCase cases[] = {
      {kType52Mono, 1, 1, 8, 0}, {kType52Mono, 2, 1, 4, 0},  {kType63Mono, 2, 2, 4, 0},
      {kType66Mono, 1, 1, 8, 16}, {kType66Mono, 1, 2, 8, 8}, {kType66Mono, 2, 1, 4, 16},
      {kType41Mono, 2, 2, 0, 0},  {kType46Mono, 2, 2, 0, 0},
  };
  for (const IncrementCase& c : cases) {
    ModeCamera cam(c.model);
    SAL_CameraDefinition& d = cam.def();
    const uint32_t width_inc = d.SensorWidth.inc;
    const uint32_t height_inc = d.SensorHeight.inc;
    cam.SetFactors(c.binning_h, c.binning_v, 1, 1);
    ASSERT_EQ(SAL_IMX542_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    const std::string what = "type " + std::to_string(c.model.sensor_type) + " bin " +
                             std::to_string(c.binning_h) + "x" + std::to_string(c.binning_v);
    EXPECT_EQ(d.SensorWidth.inc, c.width_inc != 0 ? c.width_inc : width_inc) << what;
    EXPECT_EQ(d.SensorHeight.inc, c.height_inc != 0 ? c.height_inc : height_inc) << what;
  }
}

TEST(Imx542SensorMode, ColourDecimationShiftsTheColourPhase) {
  Quiet quiet;
  for (uint32_t decimation_h : {1u, 2u}) {
    ModeCamera cam(kType41Colour);
    SAL_CameraDefinition& d = cam.def();
    cam.SetFactors(1, 1, decimation_h, 1);
    ASSERT_EQ(SAL_IMX542_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(d.PixelColorFilter.value, decimation_h == 1 ? 3u : 4u);
    uint32_t expected = 0;
    ASSERT_EQ(SAL_Common_GetNewPixelFormat(cam.ctx(), &expected), GC_ERR_SUCCESS);
    EXPECT_EQ(d.PixelFormat.value, expected) << "decimation " << decimation_h;
  }
}

// The camera logic labels each image with its header words (register 36
// names the word, register 37 sets it). A change of colour phase leaves
// the format word with the mode's new format, so the images that follow do
// not go out labelled with the old phase.
uint32_t LastHeaderWord(const fakehw::Board& board, uint32_t word) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t selected = kNone, value = kNone;
  for (const fakehw::Board::Write& w : board.write_log()) {
    if (w.unit != sal_common_test::kUnit) continue;
    if (w.address == SAL_REG_HEADER_ADDRESS) selected = w.value;
    if (w.address == SAL_REG_HEADER_DATA && selected == word) value = w.value;
  }
  return value;
}

TEST(Imx542SensorMode, HeaderFormatWordFollowsTheColourPhase) {
  Quiet quiet;
  constexpr uint32_t kFormatWord = 7;
  ModeCamera cam(kType41Colour);
  for (uint32_t decimation_h : {2u, 1u}) {
    cam.SetFactors(1, 1, decimation_h, 1);
    ASSERT_EQ(SAL_IMX542_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(LastHeaderWord(cam.cam().board(), kFormatWord), cam.def().PixelFormat.value)
        << "decimation " << decimation_h;
  }
}

// The IMX53x group hands the dual-ADC form of the format (doubled in the
// non-combined mode) to the SetPixelFormat slot; the IMX54x group leaves
// the slot alone.
std::vector<uint32_t>& SetFormats() {
  static std::vector<uint32_t> formats;
  return formats;
}
int32_t RecordFormat(SAL_Context*, uint32_t format) {
  SetFormats().push_back(format);
  return GC_ERR_SUCCESS;
}

TEST(Imx542SensorMode, Imx53xGroupSetsTheDualAdcPixelFormat) {
  Quiet quiet;
  ModeCamera imx53x(kType46Mono);
  imx53x.def().DualADCMode.value = 2;
  imx53x.ctx()->handlers.SetPixelFormat = &RecordFormat;
  SetFormats().clear();
  ASSERT_EQ(SAL_IMX542_UpdateSensorMode(imx53x.ctx()), GC_ERR_SUCCESS);
  uint32_t expected = 0;
  ASSERT_EQ(SAL_IMX53x_GetNewPixelFormatForDualADC(imx53x.ctx(), &expected), GC_ERR_SUCCESS);
  EXPECT_NE(expected, imx53x.def().PixelFormat.value);
  EXPECT_EQ(SetFormats(), (std::vector<uint32_t>{expected}));

  ModeCamera imx54x(kType41Mono);
  imx54x.ctx()->handlers.SetPixelFormat = &RecordFormat;
  SetFormats().clear();
  ASSERT_EQ(SAL_IMX542_UpdateSensorMode(imx54x.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(SetFormats().empty());
}

// ===========================================================================
// Sensor mode: refusals

struct BadFactorCase {
  uint32_t binning_h, binning_v, decimation_h, decimation_v;
  const char* message;
  uint32_t width_max, height_max;  // what the refused update leaves
};

TEST(Imx542SensorMode, FactorsOtherThanOneOrTwoAreRefusedBeforeAnyWrite) {
  const BadFactorCase cases[] = {
      {3, 1, 1, 1, "Invalid horizontal binning", 5328, 3040},
      {2, 0, 1, 1, "Invalid vertical binning", 2664, 3040},
      {2, 2, 4, 1, "Invalid horizontal decimation", 2664, 1520},
      {1, 1, 2, 3, "Invalid vertical decimation", 2664, 3040},
  };
  for (const BadFactorCase& c : cases) {
    ModeCamera cam(kType41Mono);
    SAL_CameraDefinition& d = cam.def();
    cam.SetFactors(c.binning_h, c.binning_v, c.decimation_h, c.decimation_v);
    cam.cam().ClearLogs();
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX542_UpdateSensorMode(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER) << c.message;
    EXPECT_NE(log.find(std::string("SAL_IMX542_UpdateSensorMode Error: ") + c.message + "\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(cam.cam().SensorWrites().empty()) << c.message;
    EXPECT_TRUE(cam.cam().CameraWritesTo(kReg70).empty()) << c.message;
    EXPECT_EQ(d.WidthMax.value, c.width_max) << c.message;
    EXPECT_EQ(d.HeightMax.value, c.height_max) << c.message;
  }
}

// Combined dual ADC at 10 bits has no GMRWT row. The dual-ADC settable
// check refuses that depth, so the test sets the state up itself: the
// readout code is written, then the update stops with -1003.
TEST(Imx542SensorMode, CombinedTenBitsStopsAfterTheReadoutCode) {
  Quiet quiet;
  ModeCamera cam(kType46Mono);
  SAL_CameraDefinition& d = cam.def();
  d.DualADCMode.value = 1;
  ASSERT_NE(cam.ctx()->handlers.IsSensorBitDepth_Settable, nullptr);
  EXPECT_NE(cam.ctx()->handlers.IsSensorBitDepth_Settable(cam.ctx(), 10), GC_ERR_SUCCESS);
  d.SensorBitDepth.value = 10;
  cam.SetFactors(2, 1, 1, 1);
  cam.cam().ClearLogs();
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(4, [&] { r = SAL_IMX542_UpdateSensorMode(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX542_Handlers "
                     "SAL_IMX542_UpdateSensorMode/Line:"),
            std::string::npos)
      << log;
  EXPECT_EQ(cam.cam().SensorWritesTo(0x23C).size(), 1u);
  EXPECT_TRUE(cam.cam().SensorWritesTo(0x2E2).empty());
  EXPECT_TRUE(cam.cam().SensorWritesTo(0x2E5).empty());
  EXPECT_TRUE(cam.cam().CameraWritesTo(kReg70).empty());
  // Only the maxima changed; the window is as it was.
  EXPECT_EQ(d.WidthMax.value, 2664u);
  EXPECT_TRUE(cam.cam().board_slots().widths.empty());
}

TEST(Imx542SensorMode, NullContext) {
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(4, [&] { r = SAL_IMX542_UpdateSensorMode(nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_IMX542_Handlers "
                     "SAL_IMX542_UpdateSensorMode/Line:"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace test_imx542_modes_test
