// The IMX42x sensor file on a kit board with the kit's IMX42x chip behind
// the register-66 mailbox, the clock manager's port and the stream status,
// the context built as the models' selects build it: the slots of the
// fill, the line period (HMAX) and the IMX425's HMAX registers, exposure in
// lines, GTWAIT and GSDLY, bit depth, sensor mode, the start-up program,
// disable, the identity check, Initialize and the time-outs of stuck ports.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX42x_Handlers.h"
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/sal_imx42x_tables.gen.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/imx42x_test_support.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/log_capture.h"

namespace test_imx42x_test {
namespace {

using imx42x_test::Imx42xCamera;
using imx42x_test::CameraSetup;
using Word = std::pair<uint32_t, uint32_t>;
using Words = std::vector<Word>;

constexpr float kCount = 0.013333334f;  // one HMAX count in us

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int32_t PermissiveU32(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t PermissiveF32(SAL_Context*, float) { return GC_ERR_SUCCESS; }

// The settable checks of the line period and exposure accept any value, so
// that a case reaches the handler's own limits.
void AcceptAnyTiming(Imx42xCamera& cam) {
  cam.slots().IsSensorLinePeriod_Settable = &PermissiveF32;
  cam.slots().IsExposureTime_Settable = &PermissiveF32;
}

// An exposure case's camera: any timing accepted, 12 bits, the vertical
// factors and a line of hmax counts.
SAL_CameraDefinition& ExposureAt(Imx42xCamera& cam, uint32_t binning_v, uint32_t decimation_v,
                                 uint32_t hmax) {
  AcceptAnyTiming(cam);
  SAL_CameraDefinition& d = cam.def();
  d.SensorBitDepth.value = 12;
  d.BinningVertical.value = binning_v;
  d.DecimationVertical.value = decimation_v;
  d.SensorLinePeriod.value = static_cast<float>(hmax) * kCount;
  return d;
}

CameraSetup ModelSetup(uint32_t model_id) {
  CameraSetup s;
  s.model_id = model_id;
  return s;
}

// The last value written to a sensor register; -1 when none was.
long LastSensorWrite(const Imx42xCamera& cam, uint32_t address) {
  const std::vector<uint32_t> v = cam.SensorWritesTo(address);
  return v.empty() ? -1 : static_cast<long>(v.back());
}

long LastCameraWrite(Imx42xCamera& cam, uint32_t reg) {
  const std::vector<uint32_t> v = cam.CameraWritesTo(reg);
  return v.empty() ? -1 : static_cast<long>(v.back());
}

// Position of needle as one unbroken run inside hay at or after from; -1
// when it is not there.
long RunAt(const Words& hay, const Words& needle, size_t from = 0) {
  if (needle.size() > hay.size()) return -1;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < needle.size() && match; ++k) match = hay[i + k] == needle[k];
    if (match) return static_cast<long>(i);
  }
  return -1;
}

// The rows of one key of the register program in a column, as the sensor
// must see them.
Words ProgramRows(uint32_t key, uint32_t column) {
  Words out;
  const SAL_KitProgram& p = IMX42x_Init_Table;
  for (uint32_t i = 0; i < p.row_count; ++i) {
    if (p.rows[i].key == key) out.emplace_back(p.rows[i].address, SAL_Kit_ProgramWord(&p, i, column));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Data

// The program's shape as the sensor types need it: 436 rows, the rows of
// every key, ascending addresses, and the partial keys only where the rows
// are left to the installation.
TEST(Imx42xData, TheRegisterProgramHasItsKeysAndRows) {
  const SAL_KitProgram& p = IMX42x_Init_Table;
  EXPECT_EQ(p.declared_total, 436u);
  EXPECT_EQ(p.column_count, 3u);
  struct Case {
    uint32_t key;
    uint32_t rows;
    bool partial;
  };
  const Case cases[] = {{0, 39, false}, {1, 2, false},   {2, 112, true}, {3, 48, true},
                        {4, 122, true}, {5, 69, true},   {6, 14, false}, {7, 4, false},
                        {8, 21, false}, {9, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const SAL_KitProgramKey* k = SAL_Kit_FindProgramKey(&p, c.key);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->declared_rows, c.rows);
    EXPECT_EQ(k->partial != 0, c.partial);
    EXPECT_EQ(k->sorted, 1);
    if (!c.partial) {
      EXPECT_EQ(ProgramRows(c.key, 0).size(), c.rows);
    }
  }
}

// ---------------------------------------------------------------------------
// The fill

TEST(Imx42xFill, InstallsTheFileTheFamilyAndTheImx542Handlers) {
  for (const imx42x_test::Model& m : imx42x_test::kModels) {
    SCOPED_TRACE(m.model_id);
    Imx42xCamera cam(ModelSetup(m.model_id));
    const SAL_Handlers& h = cam.slots();
    EXPECT_EQ(h.EnableSensor, &SAL_IMX42x_EnableSensor);
    EXPECT_EQ(h.DisableSensor, &SAL_IMX42x_DisableSensor);
    EXPECT_EQ(h.SetSensorRegister, &SAL_IMX542_SetSensorRegister);
    EXPECT_EQ(h.GetSensorRegister, &SAL_IMX542_GetSensorRegister);
    EXPECT_EQ(h.SetWidth, &SAL_IMX4xx_SetWidth);
    EXPECT_EQ(h.SetOffsetX, &SAL_IMX4xx_SetOffsetX);
    EXPECT_EQ(h.SetTestPattern, &SAL_IMX5xx_SetTestPattern);
    EXPECT_EQ(h.SetExposureMode, &SAL_Common_SetExposureMode);
    EXPECT_EQ(h.Initialize, &SAL_IMX42x_Initialize);
    EXPECT_EQ(h.SetSensorBitDepth, &SAL_IMX42x_SetSensorBitDepth);
    EXPECT_EQ(h.SetExposureTime, &SAL_IMX42x_SetExposureTime);
    EXPECT_EQ(h.SetSensorLinePeriod, &SAL_IMX42x_SetSensorLinePeriod);
    EXPECT_EQ(h.UpdateSensorMode, &SAL_IMX42x_UpdateSensorMode);
  }
}

// ---------------------------------------------------------------------------
// Line period

// HMAX in whole counts of 1/75 us, never below the minimum of the type,
// horizontal mode and bit depth; the sensor's two bytes and camera register
// 75 carry the same HMAX.
TEST(Imx42xLinePeriod, HmaxIsTheMinimumOrTheTruncatedRequest) {
  struct Case {
    const char* name;
    uint32_t model_id;
    uint32_t depth;
    uint32_t binning_h;
    uint32_t decimation_h;
    float request_us;
    uint32_t hmax_min;
    uint32_t hmax;
  };
  const Case cases[] = {
      {"type 53, 12 bits, 10 us", imx42x_test::kModelType53, 12, 1, 1, 10.0f, 640, 750},
      {"type 53, 12 bits, 5 us: the minimum", imx42x_test::kModelType53, 12, 1, 1, 5.0f, 640, 640},
      {"type 53, 12 bits, truncated", imx42x_test::kModelType53, 12, 1, 1, 10.01f, 640, 750},
      {"type 53, 8 bits, binned", imx42x_test::kModelType53, 8, 2, 1, 1.0f, 234, 234},
      {"type 53, 10 bits, decimated", imx42x_test::kModelType53, 10, 1, 2, 4.0f, 286, 300},
      {"type 54, 10 bits", imx42x_test::kModelType54, 10, 1, 1, 0.0f, 338, 338},
      {"type 54, 12 bits, binned", imx42x_test::kModelType54, 12, 2, 1, 0.0f, 218, 218},
      {"type 55, 12 bits", imx42x_test::kModelType55, 12, 1, 1, 0.0f, 338, 338},
      // 873.6 / 0.013333334 is just below 65520 in single precision.
      {"type 56, 8 bits, longest", imx42x_test::kModelType56, 8, 1, 1, 873.6f, 134, 65519},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx42xCamera cam(ModelSetup(c.model_id));
    AcceptAnyTiming(cam);
    SAL_CameraDefinition& d = cam.def();
    d.SensorBitDepth.value = c.depth;
    d.BinningHorizontal.value = c.binning_h;
    d.DecimationHorizontal.value = c.decimation_h;
    ASSERT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), c.request_us), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(d.SensorLinePeriod.min, static_cast<float>(c.hmax_min) * kCount);
    EXPECT_FLOAT_EQ(d.SensorLinePeriod.value, static_cast<float>(c.hmax) * kCount);
    EXPECT_EQ(LastSensorWrite(cam, SAL_IMX42x_SREG_HMAX_LOW), static_cast<long>(c.hmax & 0xFF));
    EXPECT_EQ(LastSensorWrite(cam, SAL_IMX42x_SREG_HMAX_HIGH), static_cast<long>(c.hmax >> 8));
    EXPECT_EQ(LastCameraWrite(cam, SAL_IMX42x_REG_HMAX), static_cast<long>(c.hmax));
  }
}

// The spec's example in microseconds: the minimum is 8.533334 us and a
// request of 10 us keeps 10 us; the exposure is applied again on the new
// line (registers 76 and 77 written after register 75).
TEST(Imx42xLinePeriod, EndsByApplyingTheExposureAgain) {
  Imx42xCamera cam;
  AcceptAnyTiming(cam);
  SAL_CameraDefinition& d = cam.def();
  d.SensorBitDepth.value = 12;
  d.ExposureTime.value = 1000.0f;
  ASSERT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
  EXPECT_NEAR(d.SensorLinePeriod.min, 8.533334f, 1e-6);
  EXPECT_FLOAT_EQ(d.SensorLinePeriod.value, 10.0f);
  const Words writes = cam.CameraWrites();
  const long hmax = RunAt(writes, {{SAL_IMX42x_REG_HMAX, 750}});
  ASSERT_GE(hmax, 0);
  // (1000 - 4.997) / 10 + 0.5 -> 100 lines.
  EXPECT_GE(RunAt(writes, {{SAL_IMX42x_REG_EXPOSURE_LINES, 101}}, hmax), hmax);
  EXPECT_NEAR(d.ExposureTime.value, 1004.997f, 1e-3);
}

// A period the settable check refuses is returned with its code; nothing
// is stored or written.
TEST(Imx42xLinePeriod, ARefusedPeriodChangesNothing) {
  Imx42xCamera cam;
  cam.slots().IsSensorLinePeriod_Settable = [](SAL_Context*, float) -> int32_t {
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  };
  SAL_CameraDefinition& d = cam.def();
  const float value = d.SensorLinePeriod.value;
  const float min = d.SensorLinePeriod.min;
  KvLogQuietScope quiet;
  EXPECT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 10.0f), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(d.SensorLinePeriod.value, value);
  EXPECT_EQ(d.SensorLinePeriod.min, min);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_TRUE(cam.CameraWrites().empty());
}

// Only the IMX425 has the HMAX-dependent registers.
TEST(Imx42xLinePeriod, OnlyType55WritesTheHmaxDependentRegisters) {
  struct Case {
    uint32_t model_id;
    bool written;
  };
  const Case cases[] = {{imx42x_test::kModelType53, false},
                        {imx42x_test::kModelType54, false},
                        {imx42x_test::kModelType55, true},
                        {1415, true},
                        {imx42x_test::kModelType56, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    Imx42xCamera cam(ModelSetup(c.model_id));
    AcceptAnyTiming(cam);
    cam.def().SensorBitDepth.value = 12;
    ASSERT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 5.933334f), GC_ERR_SUCCESS);
    for (uint32_t address : {SAL_IMX42x_SREG_HMAX_A10, SAL_IMX42x_SREG_HMAX_A12,
                             SAL_IMX42x_SREG_HMAX_A8, SAL_IMX42x_SREG_HMAX_B8}) {
      EXPECT_EQ(cam.SensorWritesTo(address).size(), c.written ? 1u : 0u) << std::hex << address;
    }
  }
}

// The IMX425's four registers: the rows of the bit depth up to the first
// threshold above HMAX set them; all four are written every time.
TEST(Imx42xLinePeriod, HmaxDependentRegistersFollowTheRowsUpToHmax) {
  struct Case {
    uint32_t depth;
    uint32_t hmax;
    uint32_t a10, a12, a8, b8;
  };
  const Case cases[] = {
      {8, 500, 0, 0, 0, 6},    {8, 400, 0, 0, 27, 10},  {8, 233, 0, 0, 0, 6},
      {8, 234, 0, 0, 0, 10},   {12, 445, 0, 17, 0, 6},  {12, 440, 0, 17, 0, 6},
      {12, 439, 0, 8, 0, 6},   {12, 2000, 0, 0, 0, 6},  {10, 360, 19, 0, 0, 6},
      {10, 397, 50, 0, 0, 6},  {14, 400, 0, 0, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.depth << " bits, HMAX " << c.hmax);
    Imx42xCamera cam(ModelSetup(imx42x_test::kModelType55));
    cam.def().SensorBitDepth.value = c.depth;
    ASSERT_EQ(SAL_IMX42x_UpdateRegistersDependingOnHMAXValue(cam.ctx(), c.hmax), GC_ERR_SUCCESS);
    const Words expected = {{SAL_IMX42x_SREG_HMAX_A10, c.a10},
                            {SAL_IMX42x_SREG_HMAX_A12, c.a12},
                            {SAL_IMX42x_SREG_HMAX_A8, c.a8},
                            {SAL_IMX42x_SREG_HMAX_B8, c.b8}};
    EXPECT_EQ(cam.SensorWrites(), expected);
  }
}

// ---------------------------------------------------------------------------
// Exposure

// Lines of the exposure less the sensor's 4.997 us, at least one; register
// 77 := GTWAIT + max(lines, frame) - lines, never below GTWAIT + 5 (+ 9 on
// types 55 and 56); register 76 := lines + 1; bit 1 of 65; the achieved time
// becomes the ExposureTime value.
TEST(Imx42xExposure, LinesStartAndAchievedTime) {
  struct Case {
    const char* name;
    uint32_t model_id;
    uint32_t height;
    uint32_t binning_v;
    uint32_t decimation_v;
    uint32_t hmax;
    float exposure_us;
    uint32_t lines;
    uint32_t start;
  };
  const Case cases[] = {
      // GTWAIT 12, GSDLY 12, r 48: v = 2268, 12 + 2268 - 117.
      {"type 53, 1000 us", imx42x_test::kModelType53, 2208, 1, 1, 640, 1000.0f, 117, 2163},
      // x above v: the start is GTWAIT + 5.
      {"type 53, long", imx42x_test::kModelType53, 2208, 1, 1, 640, 30000.0f, 3515, 17},
      // Below the minimum of 9 us: raised to it, which is one line.
      {"type 53, short", imx42x_test::kModelType53, 2208, 1, 1, 640, 1.0f, 1, 2279},
      // Vertical decimation: r 44, v = 44 + 12 + 1104.
      {"type 53, decimated", imx42x_test::kModelType53, 1104, 1, 2, 640, 1000.0f, 117, 1055},
      // GTWAIT 8, GSDLY 8, r 44: v = 1524.
      {"type 54, 1000 us", imx42x_test::kModelType54, 1472, 1, 1, 400, 1000.0f, 187, 1345},
      // Vertical binning: r 36, v = 36 + 8 + 736.
      {"type 54, binned", imx42x_test::kModelType54, 736, 2, 1, 400, 1000.0f, 187, 601},
      // GTWAIT 24, GSDLY 24, r 64: v = 1192; long: GTWAIT + 9.
      {"type 55, 1000 us", imx42x_test::kModelType55, 1104, 1, 1, 338, 1000.0f, 221, 995},
      {"type 55, long", imx42x_test::kModelType55, 1104, 1, 1, 338, 30000.0f, 6656, 33},
      // GTWAIT 16, GSDLY 16: long gives 16 + 9.
      {"type 56, long", imx42x_test::kModelType56, 624, 1, 1, 190, 30000.0f, 11840, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx42xCamera cam(ModelSetup(c.model_id));
    SAL_CameraDefinition& d = ExposureAt(cam, c.binning_v, c.decimation_v, c.hmax);
    d.Height.value = c.height;
    d.ExposureTime.min = 9.0f;
    cam.SetReg(SAL_IMX42x_REG_UPDATE, 0x1);
    {
      KvLogQuietScope quiet;  // the short case's warning
      ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), c.exposure_us), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX42x_REG_EXPOSURE_START), std::vector<uint32_t>{c.start});
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX42x_REG_EXPOSURE_LINES),
              std::vector<uint32_t>{c.lines + 1});
    EXPECT_EQ(cam.Reg(SAL_IMX42x_REG_UPDATE), 0x3u);
    EXPECT_NEAR(d.ExposureTime.value,
                static_cast<double>(c.lines) * d.SensorLinePeriod.value + 4.997, 1e-3);
  }
}

// The spec's figure: 1000 us on type 53 at the minimum line becomes
// 1003.4 us.
TEST(Imx42xExposure, AThousandMicrosecondsOnType53Become1003Point4) {
  Imx42xCamera cam;
  SAL_CameraDefinition& d = ExposureAt(cam, 1, 1, 640);
  d.Height.value = 2208;
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_NEAR(d.ExposureTime.value, 1003.4f, 0.01f);
}

// Types 55 and 56 have no exposure timing with vertical binning or
// decimation: -1009 before any register is written.
TEST(Imx42xExposure, Types55And56RefuseVerticalReduction) {
  struct Case {
    uint32_t model_id;
    uint32_t binning_v;
    uint32_t decimation_v;
  };
  const Case cases[] = {{imx42x_test::kModelType55, 2, 1},
                        {imx42x_test::kModelType56, 1, 2},
                        {1423, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    Imx42xCamera cam(ModelSetup(c.model_id));
    SAL_CameraDefinition& d = ExposureAt(cam, c.binning_v, c.decimation_v, 338);
    const float before = d.ExposureTime.value;
    int32_t result = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { result = cam.slots().SetExposureTime(cam.ctx(), 1000.0f); });
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Has(log, "SAL_IMX42x_SetExposureTime Error")) << log;
    EXPECT_TRUE(cam.CameraWrites().empty());
    EXPECT_EQ(d.ExposureTime.value, before);
  }
}

// A request below the minimum is raised to it (with the warning), not
// refused; a refusal of the settable check is returned.
TEST(Imx42xExposure, BelowTheMinimumIsRaisedAndTheSettableCheckDecides) {
  Imx42xCamera cam;
  SAL_CameraDefinition& d = ExposureAt(cam, 1, 1, 640);
  d.ExposureTime.min = 30.0f;
  int32_t result = GC_ERR_INVALID_VALUE;
  const std::string log = kvtest::LoggedAt(
      KV_DL_WARNING, [&] { result = cam.slots().SetExposureTime(cam.ctx(), 2.0f); });
  EXPECT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_TRUE(Has(log, "Exposure time is limited by min (30.00)")) << log;
  // (30 - 4.997) / 8.533334 + 0.5 -> 3 lines.
  EXPECT_EQ(cam.CameraWritesTo(SAL_IMX42x_REG_EXPOSURE_LINES), std::vector<uint32_t>{4});

  cam.slots().IsExposureTime_Settable = [](SAL_Context*, float) -> int32_t {
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  };
  cam.ClearLogs();
  KvLogQuietScope quiet;
  EXPECT_EQ(cam.slots().SetExposureTime(cam.ctx(), 100.0f), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_TRUE(cam.CameraWrites().empty());
}

// ---------------------------------------------------------------------------
// GTWAIT and GSDLY

TEST(Imx42xGtwait, TheFirstRowOfTypeModeAndDepthGivesThePair) {
  struct Case {
    const char* name;
    uint32_t model_id;
    uint32_t depth;
    uint32_t binning_h;
    uint32_t decimation_h;
    int32_t code;
    uint32_t gtwait;
    uint32_t gsdly;
  };
  const Case cases[] = {
      {"53, 12 bits", imx42x_test::kModelType53, 12, 1, 1, GC_ERR_SUCCESS, 12, 12},
      {"53, 8 bits, binned", imx42x_test::kModelType53, 8, 2, 1, GC_ERR_SUCCESS, 32, 24},
      {"53, 10 bits, decimated", 1378, 10, 1, 2, GC_ERR_SUCCESS, 24, 20},
      {"54, 10 bits", imx42x_test::kModelType54, 10, 1, 1, GC_ERR_SUCCESS, 12, 8},
      {"54, 12 bits, binned", imx42x_test::kModelType54, 12, 2, 1, GC_ERR_SUCCESS, 16, 12},
      {"55, 8 bits", imx42x_test::kModelType55, 8, 1, 1, GC_ERR_SUCCESS, 32, 32},
      {"56, 12 bits", imx42x_test::kModelType56, 12, 1, 1, GC_ERR_SUCCESS, 16, 16},
      {"55 has no binned row", imx42x_test::kModelType55, 12, 2, 1, GC_ERR_NOT_IMPLEMENTED, 0, 0},
      {"no 14-bit row", imx42x_test::kModelType53, 14, 1, 1, GC_ERR_NOT_IMPLEMENTED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx42xCamera cam(ModelSetup(c.model_id));
    SAL_CameraDefinition& d = cam.def();
    d.SensorBitDepth.value = c.depth;
    d.BinningHorizontal.value = c.binning_h;
    d.DecimationHorizontal.value = c.decimation_h;
    uint32_t gtwait = 0;
    uint32_t gsdly = 0;
    ASSERT_EQ(SAL_IMX42x_GetGTWAIT_Values(cam.ctx(), 7, &gtwait, &gsdly), c.code);
    EXPECT_EQ(gtwait, c.gtwait);
    EXPECT_EQ(gsdly, c.gsdly);
  }
}

// Sensor registers 0x2E2 and 0x2E3, camera register 88 := (GTWAIT << 8) |
// 4; a GTWAIT above 120 is logged and written all the same.
TEST(Imx42xGtwait, TheValuesGoToTheSensorAndRegister88) {
  struct Case {
    uint32_t gtwait;
    uint32_t gsdly;
    bool logged;
  };
  const Case cases[] = {{12, 12, false}, {32, 24, false}, {120, 3, false}, {130, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gtwait);
    Imx42xCamera cam;
    int32_t result = GC_ERR_INVALID_VALUE;
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { result = SAL_IMX42x_SetGTWAIT_Values(cam.ctx(), c.gtwait, c.gsdly); });
    ASSERT_EQ(result, GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWrites(),
              (Words{{SAL_IMX42x_SREG_GTWAIT, c.gtwait}, {SAL_IMX42x_SREG_GSDLY, c.gsdly}}));
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX42x_REG_GTWAIT),
              std::vector<uint32_t>{(c.gtwait << 8) | 4});
    EXPECT_EQ(Has(log, "SAL_IMX42x_SetGTWAIT_Values Error: invalid value"), c.logged) << log;
  }
}

// Null outputs are named in the fatal form.
TEST(Imx42xGtwait, NullOutputsAndContextAreRefused) {
  Imx42xCamera cam;
  uint32_t v = 0;
  struct Case {
    const char* name;
    SAL_Context* ctx;
    uint32_t* gtwait;
    uint32_t* gsdly;
    const char* form;
  };
  const Case cases[] = {
      {"ctx", nullptr, &v, &v, "ctx is zero in:../Layers/SAL/B/SAL_IMX42x_Handlers"},
      {"gtwait", cam.ctx(), nullptr, &v, "gtwait_value is zero in:../Layers/SAL/B/SAL_IMX42x_Handlers"},
      {"gsdly", cam.ctx(), &v, nullptr, "gsdly_value is zero in:../Layers/SAL/B/SAL_IMX42x_Handlers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t result = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      result = SAL_IMX42x_GetGTWAIT_Values(c.ctx, 0, c.gtwait, c.gsdly);
    });
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Has(log, c.form)) << log;
  }
  float error = 0.0f;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_IMX42x_GetExpTimeError(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_TRUE(Has(log, "exp_time_error is zero in:../Layers/SAL/B/SAL_IMX42x_Handlers")) << log;
  ASSERT_EQ(SAL_IMX42x_GetExpTimeError(cam.ctx(), &error), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(error, 4.997f);
}

// ---------------------------------------------------------------------------
// Bit depth

// Inside standby: register 67's mask, 68 and 69, the depth code in register
// 64 bits 1-2 and sensor register 0x400 bits 5-6, the common and the type's
// depth rows in the depth's column, GTWAIT and GSDLY, the black level; the
// sensor ends out of standby.
TEST(Imx42xBitDepth, EachDepthSetsItsCodesRowsAndBlackLevel) {
  struct Case {
    uint32_t depth;
    uint32_t code;
    uint32_t mask;
    uint32_t black_level;
    uint32_t reg_0630;  // common depth row
    uint32_t reg_02e5;  // type 53's depth row
    uint32_t gtwait;
  };
  const Case cases[] = {{8, 2, 0xFF00, 2, 0x02, 0x10, 16},
                        {10, 0, 0xFFC0, 8, 0x00, 0x10, 16},
                        {12, 1, 0xFFF0, 32, 0x01, 0x0C, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Imx42xCamera cam;
    AcceptAnyTiming(cam);
    cam.slots().IsSensorBlackLevelOffsetRaw_Settable = &PermissiveU32;
    cam.Wake();
    cam.SetReg(SAL_IMX42x_REG_CONTROL, 0x2087);
    cam.chip().SetReg(SAL_IMX42x_SREG_DEPTH, 0x7F);
    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), c.depth), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(d.SensorBitDepth.value, c.depth);
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX42x_REG_DATA_MASK), std::vector<uint32_t>{c.mask});
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX42x_REG_WORD_68), std::vector<uint32_t>{0xAB008000u});
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX42x_REG_WORD_69), std::vector<uint32_t>{0xB6009D00u});
    EXPECT_EQ(cam.Reg(SAL_IMX42x_REG_CONTROL) & 0x2006u, c.code << 1);
    EXPECT_EQ(cam.chip().Reg(SAL_IMX42x_SREG_DEPTH), (0x7Fu & ~0x60u) | (c.code << 5));
    EXPECT_EQ(LastSensorWrite(cam, 0x0630), static_cast<long>(c.reg_0630));
    EXPECT_EQ(LastSensorWrite(cam, 0x02E5), static_cast<long>(c.reg_02e5));
    EXPECT_EQ(LastSensorWrite(cam, SAL_IMX42x_SREG_GTWAIT), static_cast<long>(c.gtwait));
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, c.black_level);
    EXPECT_EQ(cam.SensorWritesTo(imx42x_test::kStandbyRegister), (std::vector<uint32_t>{1, 0}));
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// Each type takes its own depth rows (keys 6 to 9) in the depth's column.
TEST(Imx42xBitDepth, EachTypeWritesItsOwnDepthRows) {
  struct Case {
    uint32_t model_id;
    uint32_t depth;
    uint32_t address;
    uint32_t value;
  };
  const Case cases[] = {{imx42x_test::kModelType53, 8, 0x17A8, 0xC4},
                        {imx42x_test::kModelType54, 12, 0x0744, 0x32},
                        {imx42x_test::kModelType55, 10, 0x1138, 0x09},
                        {imx42x_test::kModelType56, 8, 0x0852, 0x0C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    Imx42xCamera cam(ModelSetup(c.model_id));
    AcceptAnyTiming(cam);
    cam.slots().IsSensorBlackLevelOffsetRaw_Settable = &PermissiveU32;
    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), c.depth), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWritesTo(c.address), std::vector<uint32_t>{c.value});
  }
}

// A depth the settable check lets through but the sensor lacks is refused
// with -1019 before standby: the sensor keeps running and nothing changes.
TEST(Imx42xBitDepth, AnUnsupportedDepthIsRefusedBeforeStandby) {
  for (uint32_t depth : {14u, 9u, 16u, 0u}) {
    SCOPED_TRACE(depth);
    Imx42xCamera cam;
    cam.slots().IsSensorBitDepth_Settable = &PermissiveU32;
    cam.Wake();
    int32_t result = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { result = cam.slots().SetSensorBitDepth(cam.ctx(), depth); });
    EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(Has(log, "SAL_IMX42x_SetSensorBitDepth ERROR: unsupported sensor bit depth: " +
                             std::to_string(depth)))
        << log;
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.CameraWrites().empty());
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
  }
}

// A failed write inside standby puts the old depth back and takes the
// sensor out of standby; the retry programs the new depth.
TEST(Imx42xBitDepth, RetryAfterAFailedWriteProgramsTheSensorAndStoresTheDepth) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  const Case cases[] = {
      {"data mask", true, SAL_IMX42x_REG_DATA_MASK},
      {"control word", true, SAL_IMX42x_REG_CONTROL},
      {"sensor depth code", false, SAL_IMX42x_SREG_DEPTH},
      {"common depth row", false, 0x0630},
      {"gtwait", false, SAL_IMX42x_SREG_GTWAIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      Imx42xCamera cam;
      AcceptAnyTiming(cam);
      cam.slots().IsSensorBlackLevelOffsetRaw_Settable = &PermissiveU32;
      cam.Wake();
      if (c.camera_register) {
        cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
      } else {
        cam.chip().FailNextWrite(c.address);
      }
      EXPECT_NE(cam.slots().SetSensorBitDepth(cam.ctx(), 8), GC_ERR_SUCCESS);
      EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
      EXPECT_FALSE(cam.chip().InStandby());

      ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 8), GC_ERR_SUCCESS);
      EXPECT_EQ(cam.def().SensorBitDepth.value, 8u);
      EXPECT_EQ((cam.chip().Reg(SAL_IMX42x_SREG_DEPTH) >> 5) & 3u, 2u) << "8-bit code";
      EXPECT_EQ(LastSensorWrite(cam, 0x0630), 0x02);
      EXPECT_FALSE(cam.chip().InStandby());
    });
  }
}

// ---------------------------------------------------------------------------
// Sensor mode

// The maxima of the image by binning and decimation, the mode registers of
// the type inside standby, register 70's frame-end count and a full-size
// window at offset 0.
TEST(Imx42xSensorMode, BinningAndDecimationSetTheModeAndAFullWindow) {
  struct Case {
    const char* name;
    uint32_t model_id;
    uint32_t binning_h, binning_v, decimation_h, decimation_v;
    uint32_t width_max, height_max;
    long reg_023c;  // -1: not written
    long reg_0400;
    uint32_t reg_0430;
    uint32_t frame_end;
    uint32_t width_inc;
  };
  const Case cases[] = {
      {"53 full", imx42x_test::kModelType53, 1, 1, 1, 1, 3216, 2208, 0xE0, 0x24, 65, 25, 8},
      {"53 binned", imx42x_test::kModelType53, 2, 2, 1, 1, 1608, 1104, 0xE2, 0x2C, 49, 17, 4},
      {"53 decimated", 1378, 1, 1, 2, 2, 1608, 1104, 0xF1, 0x24, 65, 17, 4},
      {"54 vertical binning", imx42x_test::kModelType54, 1, 2, 1, 1, 1944, 736, 0xE2, 0x24, 49, 17, 8},
      {"54 both vertical", imx42x_test::kModelType54, 1, 2, 1, 2, 1944, 368, 0xE1, 0x24, 49, 17, 8},
      {"55 full", imx42x_test::kModelType55, 1, 1, 1, 1, 1608, 1104, -1, -1, 97, 33, 0},
      {"56 full", 1423, 1, 1, 1, 1, 816, 624, -1, -1, 97, 33, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx42xCamera cam(ModelSetup(c.model_id));
    AcceptAnyTiming(cam);
    cam.Wake();
    SAL_CameraDefinition& d = cam.def();
    const uint32_t inc_before = d.SensorWidth.inc;
    d.SensorBitDepth.value = 12;
    d.BinningHorizontal.value = c.binning_h;
    d.BinningVertical.value = c.binning_v;
    d.DecimationHorizontal.value = c.decimation_h;
    d.DecimationVertical.value = c.decimation_v;
    d.OffsetX.value = 8;
    d.OffsetY.value = 8;
    cam.chip().SetReg(SAL_IMX42x_SREG_VERTICAL_MODE, 0xEF);
    cam.chip().SetReg(SAL_IMX42x_SREG_DEPTH, 0x3C);
    ASSERT_EQ(cam.slots().UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    EXPECT_EQ(d.Width.value, c.width_max);
    EXPECT_EQ(d.Height.value, c.height_max);
    EXPECT_EQ(d.OffsetX.value, 0u);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(d.WidthMax.min, c.width_max);
    EXPECT_EQ(d.HeightMax.max, c.height_max);
    EXPECT_EQ(LastSensorWrite(cam, SAL_IMX42x_SREG_VERTICAL_MODE), c.reg_023c);
    EXPECT_EQ(LastSensorWrite(cam, SAL_IMX42x_SREG_DEPTH), c.reg_0400);
    EXPECT_EQ(cam.SensorWritesTo(SAL_IMX42x_SREG_MODE_A), std::vector<uint32_t>{c.reg_0430});
    EXPECT_EQ(cam.SensorWritesTo(SAL_IMX42x_SREG_MODE_B), std::vector<uint32_t>{0});
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX42x_REG_FRAME_END),
              std::vector<uint32_t>{0xFFFF0000u | c.frame_end});
    EXPECT_EQ(d.SensorWidth.inc, c.width_inc != 0 ? c.width_inc : inc_before);
    EXPECT_EQ(cam.SensorWritesTo(imx42x_test::kStandbyRegister), (std::vector<uint32_t>{1, 0}));
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// A failed write inside standby takes the sensor out of standby again; the
// retry writes the mode.
TEST(Imx42xSensorMode, AFailedWriteInsideStandbyTakesTheSensorOutAndTheRetryWritesTheMode) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  const Case cases[] = {
      {"vertical mode", false, SAL_IMX42x_SREG_VERTICAL_MODE},
      {"mode b", false, SAL_IMX42x_SREG_MODE_B},
      {"frame end", true, SAL_IMX42x_REG_FRAME_END},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      Imx42xCamera cam;
      AcceptAnyTiming(cam);
      cam.Wake();
      SAL_CameraDefinition& d = cam.def();
      d.SensorBitDepth.value = 12;
      d.BinningHorizontal.value = 2;
      d.BinningVertical.value = 2;
      if (c.camera_register) {
        cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
      } else {
        cam.chip().FailNextWrite(c.address);
      }
      EXPECT_NE(cam.slots().UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
      EXPECT_FALSE(cam.chip().InStandby());

      ASSERT_EQ(cam.slots().UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
      EXPECT_EQ(cam.chip().Reg(SAL_IMX42x_SREG_MODE_A), 49);
      EXPECT_EQ(cam.chip().Reg(SAL_IMX42x_SREG_VERTICAL_MODE) & 0x1Fu, 2u);
      EXPECT_EQ(cam.Reg(SAL_IMX42x_REG_FRAME_END), 0xFFFF0000u | 17u);
      EXPECT_FALSE(cam.chip().InStandby());
    });
  }
}

// A factor other than 1 or 2 is refused with -1009 and its message before
// any register is written.
TEST(Imx42xSensorMode, AnInvalidFactorIsRefusedBeforeAnyRegister) {
  struct Case {
    const char* message;
    int which;  // 0 binning h, 1 binning v, 2 decimation h, 3 decimation v
  };
  const Case cases[] = {{"Invalid horizontal binning", 0},
                        {"Invalid vertical binning", 1},
                        {"Invalid horizontal decimation", 2},
                        {"Invalid vertical decimation", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Imx42xCamera cam;
    cam.Wake();
    SAL_CameraDefinition& d = cam.def();
    SAL_FeatureRangeU32* factors[] = {&d.BinningHorizontal, &d.BinningVertical,
                                      &d.DecimationHorizontal, &d.DecimationVertical};
    factors[c.which]->value = 3;
    int32_t result = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { result = cam.slots().UpdateSensorMode(cam.ctx()); });
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Has(log, std::string("SAL_IMX42x_UpdateSensorMode Error: ") + c.message)) << log;
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.CameraWrites().empty());
  }
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

// EnableSensor: camera registers 70, 67, 68, 69, 64; register 64 bits 7
// and 0; the start byte, the program keys 0, 1, the type's program and
// depth keys in the 12-bit column, the 15 fixed registers; the line period;
// register 65 bit 0; the sensor ends out of standby.
TEST(Imx42xStartup, EnableWritesTheWordsTheProgramAndTheFixedRegisters) {
  struct Case {
    uint32_t model_id;
    uint32_t program_key;
    uint32_t depth_key;
  };
  const Case cases[] = {{imx42x_test::kModelType53, 2, 6},
                        {imx42x_test::kModelType54, 3, 7},
                        {imx42x_test::kModelType55, 4, 8},
                        {imx42x_test::kModelType56, 5, 9}};
  const Words fixed = {{0x07C0, 0xF0}, {0x0440, 0x18}, {0x0441, 0x00}, {0x0442, 0x00},
                       {0x02D4, 0xE4}, {0x02D5, 0x08}, {0x02D6, 0x00}, {0x02D8, 0x80},
                       {0x02D9, 0x02}, {0x02E2, 0x0C}, {0x02E3, 0x0C}, {0x0400, 0x24},
                       {0x0600, 0x01}, {0x0304, 0x02}, {0x0702, 0x08}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    Imx42xCamera cam(ModelSetup(c.model_id));
    AcceptAnyTiming(cam);
    cam.def().SensorBitDepth.value = 12;
    cam.SetReg(SAL_IMX42x_REG_UPDATE, 0x2);
    ASSERT_EQ(cam.slots().EnableSensor(cam.ctx()), GC_ERR_SUCCESS);

    const Words camera = cam.CameraWrites();
    ASSERT_GE(camera.size(), 7u);
    EXPECT_EQ(Words(camera.begin(), camera.begin() + 7),
              (Words{{70, 0xFFFF0044u}, {67, 0xFFF0}, {68, 0xAB008000u}, {69, 0xB6009D00u},
                     {64, 0xC82}, {64, 0xC82}, {64, 0xC83}}));
    EXPECT_EQ(cam.Reg(SAL_IMX42x_REG_UPDATE), 0x3u);

    Words program = {{SAL_IMX42x_SREG_START, 0xF0}};
    for (uint32_t key : {0u, 1u, c.program_key, c.depth_key}) {
      const Words rows = ProgramRows(key, 2);
      program.insert(program.end(), rows.begin(), rows.end());
    }
    program.insert(program.end(), fixed.begin(), fixed.end());
    const Words sensor = cam.SensorWrites();
    EXPECT_EQ(RunAt(sensor, program), 0) << "the program runs first and unbroken";
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// DisableSensor: the sensor goes into standby and register 64 loses bits 0
// and 8 only.
TEST(Imx42xStartup, DisablePutsTheSensorInStandbyAndClearsBits0And8) {
  Imx42xCamera cam;
  cam.Wake();
  cam.SetReg(SAL_IMX42x_REG_CONTROL, 0xFFFF);
  ASSERT_EQ(cam.slots().DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.chip().InStandby());
  EXPECT_EQ(cam.Reg(SAL_IMX42x_REG_CONTROL) & 0x101u, 0u);
  EXPECT_EQ(cam.Reg(SAL_IMX42x_REG_CONTROL) & 0x80u, 0x80u);
}

// ---------------------------------------------------------------------------
// Identity

TEST(Imx42xIdentity, TheIdAndColourBitMustBeTheTypes) {
  struct Case {
    const char* name;
    CameraSetup setup;
    int32_t code;
    std::vector<std::string> log;
  };
  auto with = [](uint32_t model, std::optional<uint32_t> id, std::optional<bool> mono,
                 std::optional<uint32_t> type = std::nullopt) {
    CameraSetup s;
    s.model_id = model;
    s.chip_id = id;
    s.monochrome = mono;
    s.sensor_type = type;
    return s;
  };
  const Case cases[] = {
      {"420 mono", with(1384, {}, {}), GC_ERR_SUCCESS, {}},
      {"420 colour", with(1378, {}, {}), GC_ERR_SUCCESS, {}},
      {"425 mono", with(1419, {}, {}), GC_ERR_SUCCESS, {}},
      {"426 colour", with(1423, {}, {}), GC_ERR_SUCCESS, {}},
      {"421 on a type-53 camera", with(1384, 421u, {}), GC_ERR_INVALID_VALUE,
       {"Sensor Type register value is not correct. It should be 0x1a4 but sensor reports "
        "0x1a5"}},
      {"colour sensor on a mono model", with(1411, {}, false), GC_ERR_INVALID_VALUE,
       {"Sensor Color register value is not correct. It should be 1 but sensor reports 0"}},
      {"mono sensor on a colour model", with(1415, {}, true), GC_ERR_INVALID_VALUE,
       {"Sensor Color register value is not correct. It should be 0 but sensor reports 1"}},
      {"a type outside 53 to 56", with(1384, {}, {}, 41u), GC_ERR_INVALID_VALUE,
       {"SAL_IMX42x_CheckSensorType Error: Sensor is not defined"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx42xCamera cam(c.setup);
    int32_t result = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = SAL_IMX42x_CheckSensorType(cam.ctx()); });
    EXPECT_EQ(result, c.code);
    for (const std::string& part : c.log) EXPECT_TRUE(Has(log, part)) << log;
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_EQ(log, "");
    }
  }
}

// ---------------------------------------------------------------------------
// Initialize

// Each model opens: its binning rows by type and colour, the starting line
// period of 9.546667 us (HMAX 716) and the sensor out of standby.
TEST(Imx42xInitialize, EachModelStartsWithItsBinningRows) {
  for (const imx42x_test::Model& m : imx42x_test::kModels) {
    SCOPED_TRACE(m.model_id);
    Imx42xCamera cam(ModelSetup(m.model_id));
    ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
    const bool reduced = m.sensor_type == 53 || m.sensor_type == 54;
    const uint32_t rows = reduced ? (m.mono ? 3u : 2u) : 1u;
    ASSERT_EQ(cam.ctx()->sensor_mode_count, rows);
    for (uint32_t i = 0; i < rows; ++i) {
      const BinDecEntry& row = cam.ctx()->sensor_mode_table[i];
      EXPECT_EQ(row.binning_pattern, m.mono ? 1u : 2u);
      EXPECT_EQ(row.decimation_pattern, m.mono ? 1u : 2u);
    }
    if (rows > 1) {
      const BinDecEntry& last = cam.ctx()->sensor_mode_table[rows - 1];
      EXPECT_EQ(last.decimation_horizontal, 2);
      EXPECT_EQ(last.decimation_vertical, 2);
    }
    if (rows == 3) {
      EXPECT_EQ(cam.ctx()->sensor_mode_table[1].binning_horizontal, 2);
    }
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_FLOAT_EQ(d.SensorLinePeriod.max, 873.6f);
    EXPECT_EQ(cam.Reg(SAL_IMX42x_REG_HMAX), 716u);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// A type outside 53 to 56 is refused with -1019 before anything is
// written; a wrong id fails Initialize with -1019 after every feature was
// applied, naming both ids.
TEST(Imx42xInitialize, AWrongTypeOrIdFailsIt) {
  {
    CameraSetup s;
    s.sensor_type = 41;
    Imx42xCamera cam(s);
    int32_t result = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_TRACE, [&] { result = cam.slots().Initialize(cam.ctx()); });
    EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(Has(log, "SAL_IMX42x_Initialize error - invalid sensor type.")) << log;
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.CameraWrites().empty());
  }
  {
    CameraSetup s;
    s.chip_id = 421;
    Imx42xCamera cam(s);
    int32_t result = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = cam.slots().Initialize(cam.ctx()); });
    EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(Has(log, "It should be 0x1a4 but sensor reports 0x1a5")) << log;
    EXPECT_TRUE(Has(log, "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX42x_Handlers "
                         "SAL_IMX42x_Initialize/Line:"))
        << log;
    EXPECT_EQ(cam.Reg(SAL_IMX42x_REG_HMAX), 716u) << "the features were applied first";
  }
}

// With the sensor initialisation disabled no sensor register is touched
// and Initialize still succeeds.
TEST(Imx42xInitialize, WithoutSensorStepsTheSensorIsLeftAlone) {
  Imx42xCamera cam;
  cam.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_TRUE(cam.CameraWritesTo(SAL_IMX42x_REG_CONTROL).empty());
  EXPECT_EQ(cam.ctx()->sensor_mode_count, 3u);
}

// A clock manager that never finishes or a sensor port that stays busy
// ends Initialize with -1011 once the operation's 5000 ms have run out (the
// common start-up before them costs virtual time too), at the step that
// waits: DisableSensor's standby for the port, the clock for the clock
// manager. Nothing reaches the sensor and EnableSensor never writes its
// words.
TEST(Imx42xInitialize, AStuckPortEndsItWithATimeOut) {
  struct Case {
    const char* name;
    bool sensor_stuck;
    bool clock_never_done;
    uint32_t access_cost;  // the port is polled without pauses
    const char* step;
  };
  const Case cases[] = {
      {"sensor port busy", true, false, 1, "SAL_IMX42x_DisableSensor"},
      {"clock never done", false, true, 0, "SAL_IMX42x_Initialize/Line:620"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSetup s;
    s.stuck_sensor_port = c.sensor_stuck;
    s.clock_port.never_done = c.clock_never_done;
    Imx42xCamera cam(s);
    cam.board().SetAccessCost(c.access_cost);
    const uint32_t start = cam.clock().Now();
    int32_t result = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = cam.slots().Initialize(cam.ctx()); });
    cam.board().SetAccessCost(0);
    EXPECT_EQ(result, GC_ERR_TIMEOUT);
    EXPECT_GE(cam.clock().Now() - start, 5000u);
    EXPECT_TRUE(Has(log, "kvFGenTL Error Timeout after ")) << log;
    EXPECT_TRUE(Has(log, c.step)) << log;
    if (c.sensor_stuck) {
      EXPECT_TRUE(cam.SensorWrites().empty());
    }
    EXPECT_TRUE(cam.CameraWritesTo(SAL_IMX42x_REG_DATA_MASK).empty());
  }
}

}  // namespace
}  // namespace test_imx42x_test
