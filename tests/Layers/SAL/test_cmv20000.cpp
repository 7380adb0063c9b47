// The CMV20000 sensor handlers on a kit board with the kit's CMV chip (8-bit
// registers) behind the serial sensor interface, the context built by the
// product's own model select of the camera's row: the selects and the
// fallback row, the exposure counts through the FOT, the PGA, the raw black
// level, the multi-slope mode (timed, switched externally, off, failures),
// the sensor modes, the line window, Initialize and its order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_CMV20000_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/sal_test_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_cmv20000_test {
namespace {

using cmv_test::Quiet;
using cmv_test::Writes;
using fakehw::CmvChip;
using fakehw::FindWrites;
using fakehw::WroteTo;
using sal_common_test::kUnit;
using sal_shared_test::ExpectRefusedWriteNotKept;

constexpr uint32_t kFot = 80;
constexpr float kClock = 120000000.0f;
constexpr uint32_t kMonoModel = 133;
constexpr uint32_t kColourModel = 132;

// The init table as the sensor's data sheet gives it, in order.
const Writes kInitRows = {{84, 131}, {86, 3},   {87, 0},    {94, 72},  {97, 7},  {103, 72},
                          {104, 102}, {105, 68}, {108, 228}, {109, 210}, {116, 91}, {117, 91},
                          {121, 47},  {123, 102}, {92, 48},   {90, 0},   {91, 2}};

CmvChip::Options ChipOptions() {
  CmvChip::Options options;
  options.data_bits = 8;
  options.channels = 16;
  options.registers = {{SAL_CMV20000_SREG_FOT, kFot}};
  return options;
}

// A CMV20000 camera of a model of the device table on a kit board, or of
// the table's fallback row: the chip answers with FOT 80 in register 82.
class Cmv20000Camera : public cmv_test::CmvModelCamera {
 public:
  explicit Cmv20000Camera(uint32_t model_id = kMonoModel)
      : Cmv20000Camera(FindCameraDeviceDefinition(model_id)) {}
  explicit Cmv20000Camera(const CameraDeviceDefinition* row)
      : CmvModelCamera(row, cmv_test::AttributesOf(row), ChipOptions()) {
    EXPECT_NE(row, nullptr);
  }

  // The state Initialize leaves for the handler tests that do not run it:
  // the register window, the clock and the multi-slope start values.
  void Prepare() {
    cmv_test::OpenSensorRegisterWindow(ctx(), 8);
    def().DeviceClockFrequency.value = kClock;
    def().MultiSlopeMode.value = 0;
  }
};

// ---------------------------------------------------------------------------
// The selects and the fallback row

void ExpectCmv20000Table(const SAL_Handlers& s, const std::string& what) {
  EXPECT_EQ(s.Initialize, &SAL_CMV20000_Initialize) << what;
  EXPECT_EQ(s.UpdateSensorMode, &SAL_CMV20000_UpdateSensorMode) << what;
  EXPECT_EQ(s.SetExposureTime, &SAL_CMV20000_SetExposureTime) << what;
  EXPECT_EQ(s.SetFOT, &SAL_CMV20000_SetFOT) << what;
  EXPECT_EQ(s.SetTriggerMode, &SAL_CMV20000_SetTriggerMode) << what;
  EXPECT_EQ(s.SetMultiSlopeExposureLimit, &SAL_CMV20000_SetMultiSlopeExposureLimit) << what;
  EXPECT_EQ(s.SetSensorRegister, &SAL_CMV_SetSensorRegister) << what;
  EXPECT_EQ(s.SetDeviceClockFrequency, &SAL_CMV_SetDeviceClockFrequency) << what;
}

TEST(Cmv20000Select, EveryRowOfSensorType6BuildsTheCmv20000Table) {
  for (uint32_t model : {133u, 221u, 920u, 132u, 220u, 151u, 150u}) {
    Cmv20000Camera camera(model);
    ExpectCmv20000Table(camera.ctx()->handlers, std::to_string(model));
    EXPECT_EQ(camera.ctx()->handlers.FillSalHandlers,
              FindCameraDeviceDefinition(model)->FillSalHandlers)
        << model;
  }
  // The four selects are told apart by the definition they run.
  EXPECT_NE(FindCameraDeviceDefinition(133)->FillSalHandlers,
            FindCameraDeviceDefinition(132)->FillSalHandlers);
  EXPECT_NE(FindCameraDeviceDefinition(151)->FillSalHandlers,
            FindCameraDeviceDefinition(150)->FillSalHandlers);
}

// The fallback row runs the select of model 133: the real CMV20000 table,
// which Initialize can run with sensor initialisation disabled.
TEST(Cmv20000Select, TheFallbackRowRunsTheRealSelectOf133) {
  const CameraDeviceDefinition& fallback = CameraDeviceFallbackDefinition();
  EXPECT_EQ(fallback.attributes.model_id, 133u);
  EXPECT_EQ(fallback.FillSalHandlers, FindCameraDeviceDefinition(133)->FillSalHandlers);
  Quiet quiet;
  Cmv20000Camera camera(&fallback);
  ExpectCmv20000Table(camera.ctx()->handlers, "fallback");
  camera.ctx()->sensor_init_disabled = 1;
  EXPECT_EQ(SAL_CMV20000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(FindWrites(camera.chip().writes(), kInitRows), 0u);
}

// ---------------------------------------------------------------------------
// Exposure

TEST(Cmv20000Exposure, ConversionsThroughTheFrameOverhead) {
  double t = 0;
  ASSERT_EQ(SAL_CMV20000_TimeFromCounts(1, kFot, kClock, &t), GC_ERR_SUCCESS);
  EXPECT_NEAR(t, 376.1, 1e-9);  // (641 + 3760 - 640) x 0.1 us
  ASSERT_EQ(SAL_CMV20000_TimeFromCounts(26, kFot, kClock, &t), GC_ERR_SUCCESS);
  EXPECT_NEAR(t, 1978.6, 1e-9);
  // The clock is cut to whole Hz: 120000000.9 Hz counts as 120 MHz.
  ASSERT_EQ(SAL_CMV20000_TimeFromCounts(1, 8, 24000000.0f, &t), GC_ERR_SUCCESS);
  EXPECT_NEAR(t, (641 + 376 - 640) * 0.5, 1e-9);

  struct Case {
    double t;
    uint32_t counts;
  };
  // x = (t / p - 1 - 3760) / 641 + 1 with p the float nearest 0.1; from
  // x = 25.501 on the count is 26.
  const Case cases[] = {{100.0, 1},       {-5.0, 1},       {376.1, 1},   {2000.0, 26},
                        {1978.6, 26},     {1946.6, 25},    {1946.7, 26}, {4201136.5, 65535},
                        {4201138.5, 65536}};
  for (const Case& c : cases) {
    uint32_t counts = 0;
    ASSERT_EQ(SAL_CMV20000_CountsFromTime(c.t, kFot, kClock, &counts), GC_ERR_SUCCESS) << c.t;
    EXPECT_EQ(counts, c.counts) << c.t;
  }

  // Zero counts or a stopped clock are refused with the "is zero" form.
  const std::string log = kvtest::LoggedAt(4, [&] {
    uint32_t counts = 0;
    EXPECT_EQ(SAL_CMV20000_TimeFromCounts(0, kFot, kClock, &t), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV20000_TimeFromCounts(1, kFot, 0.0f, &t), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV20000_CountsFromTime(100.0, kFot, 0.5f, &counts), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: counts is zero in:../Layers/SAL/B/"
                     "SAL_CMV20000_Handlers CMV20000_Exp_Get_TimeUs_from_Counts/Line:"),
            std::string::npos)
      << log;
}

TEST(Cmv20000Exposure, CountsReachRegisters32And33AndTheLinePosition) {
  Cmv20000Camera camera;
  camera.Prepare();
  camera.def().Height.value = 3840;
  ASSERT_EQ(SAL_CMV20000_SetExposureTime(camera.ctx(), 100.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{32, 1}, {33, 0}}));
  EXPECT_EQ(camera.def().ExposureTime.value, 100.0f);  // the time asked, not the one made
  EXPECT_EQ(camera.ctx()->sensor_exposure_line_pos, 3840u + 6 - 2);
  float t = 0;
  ASSERT_EQ(SAL_CMV20000_GetExposureTime(camera.ctx(), &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 376.1f);

  // 1 s: 15596 counts (0x3CEC); the line position stops at 0.
  camera.chip().ClearLog();
  ASSERT_EQ(SAL_CMV20000_SetExposureTime(camera.ctx(), 1000000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{32, 0xEC}, {33, 0x3C}}));
  EXPECT_EQ(camera.ctx()->sensor_exposure_line_pos, 0u);
  float minimum = 0, maximum = 0;
  ASSERT_EQ(SAL_CMV20000_GetExposureTime_Min(camera.ctx(), &minimum), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_CMV20000_GetExposureTime_Max(camera.ctx(), &maximum), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(minimum, 376.1f);
  EXPECT_FLOAT_EQ(maximum, static_cast<float>((641.0 * 65535 + 3760 - 640) * 0.1));

  // A time of 65536 counts is refused; nothing is written or stored.
  camera.chip().ClearLog();
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(
      4, [&] { result = SAL_CMV20000_SetExposureTime(camera.ctx(), 4201138.5f); });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  EXPECT_NE(log.find("SetExposure_us - out of range count result (65536)\n"), std::string::npos)
      << log;
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(camera.def().ExposureTime.value, 1000000.0f);
}

// A failed sensor write is answered by the exposure, FOT and PGA setters
// (the sensor keeps its old value); the stored value stays.
TEST(Cmv20000Writes, FailedRegisterWritesAreAnswered) {
  struct Case {
    const char* name;
    uint32_t address;
    int32_t (*call)(SAL_Context*);
  };
  const Case cases[] = {
      {"SAL_CMV20000_SetExposureTime", 32,
       [](SAL_Context* c) { return SAL_CMV20000_SetExposureTime(c, 5000.0f); }},
      {"SAL_CMV20000_SetExposureTime", 33,
       [](SAL_Context* c) { return SAL_CMV20000_SetExposureTime(c, 5000.0f); }},
      {"SAL_CMV20000_SetFOT", 82, [](SAL_Context* c) { return SAL_CMV20000_SetFOT(c, 100); }},
      {"SAL_CMV20000_SetPGAGain", 93,
       [](SAL_Context* c) { return SAL_CMV20000_SetPGAGain(c, 0.0f); }},
  };
  for (const Case& c : cases) {
    Cmv20000Camera camera;
    camera.Prepare();
    camera.def().FOT.min = 8;
    camera.def().FOT.max = 240;
    camera.def().FOT.inc = 1;
    camera.def().ExposureTime.value = 700.0f;
    camera.chip().FailNextSensorWrite(c.address);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = c.call(camera.ctx()); });
    EXPECT_EQ(result, GC_ERR_IO) << c.address;
    EXPECT_NE(log.find(std::string("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                                   "SAL_CMV20000_Handlers ") + c.name + "/Line:"),
              std::string::npos)
        << c.address << "\n" << log;
    EXPECT_EQ(camera.def().ExposureTime.value, 700.0f) << c.address;
  }
}

// ---------------------------------------------------------------------------
// Gain

TEST(Cmv20000Gain, PgaStepsReferredTo1Point9WithoutClamping) {
  struct Case {
    float db;
    int32_t result;
    uint32_t code;
    double ratio;  // the step's gain over 1.9
  };
  const Case cases[] = {
      {0.0f, GC_ERR_SUCCESS, 4, 1.0},                   // b = 1.9
      {3.6f, GC_ERR_SUCCESS, 12, 1.3421052694320679},   // b = 2.87
      {1.5f, GC_ERR_SUCCESS, 8, 1.1842105388641357},    // b = 2.26
      {-1.5f, GC_ERR_SUCCESS, 0, 0.8421052694320679},   // b = 1.60
      {-40.0f, GC_ERR_SUCCESS, 0, 0.8421052694320679},  // below Gain_Min: not clamped
      {4.0f, GC_ERR_INVALID_VALUE, 0, 0},               // b = 3.01: the step stays
      {std::nanf(""), GC_ERR_INVALID_VALUE, 0, 0},
  };
  Cmv20000Camera camera;
  camera.Prepare();
  ASSERT_EQ(SAL_CMV20000_SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().Gain.min, SAL_LinearToDecibel(0.8421052694320679));
  EXPECT_EQ(camera.def().Gain.max, SAL_LinearToDecibel(1.3421052694320679));
  for (const Case& c : cases) {
    camera.chip().ClearLog();
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(3, [&] { result = SAL_CMV20000_SetGain(camera.ctx(), c.db); });
    EXPECT_EQ(result, c.result) << c.db;
    EXPECT_EQ(camera.chip().Reg(93), c.code) << c.db;
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_TRUE(camera.chip().writes().empty()) << c.db;
      EXPECT_NE(log.find("SAL_CMV20000_SetPGAGain error: out of range (0:3) gain:"),
                std::string::npos)
          << log;
      continue;
    }
    EXPECT_EQ(camera.chip().writes(), (Writes{{93, c.code}})) << c.db;
    EXPECT_EQ(camera.def().Gain.value, SAL_LinearToDecibel(c.ratio)) << c.db;
  }
  // The refused gains keep the step of -40 dB.
  EXPECT_EQ(camera.def().Gain.value, SAL_LinearToDecibel(0.8421052694320679));

  // The digital selector drives the camera gain; an unknown one is refused.
  camera.def().SensorBitDepth.value = 12;
  ASSERT_EQ(SAL_CMV20000_SetGainSelector(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_NEAR(camera.def().Gain.min, -114.39f, 0.01f);
  EXPECT_NEAR(camera.def().Gain.max, 30.10f, 0.01f);
  camera.chip().ClearLog();
  ASSERT_EQ(SAL_CMV20000_SetGain(camera.ctx(), 6.0206f), GC_ERR_SUCCESS);
  EXPECT_NEAR(camera.cam().Reg(SAL_REG_DIGITAL_GAIN), 2u << 19, 2);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(SAL_CMV20000_SetGainSelector(camera.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(camera.def().GainSelector.value, 2u);
}

// ---------------------------------------------------------------------------
// Raw black level

TEST(Cmv20000BlackLevel, TwelveBitOffsetAround1296) {
  struct Case {
    uint32_t value;
    int32_t result;
    uint32_t r88, r89;
    uint32_t back;
  };
  const Case cases[] = {
      {1296, GC_ERR_SUCCESS, 0, 0, 1296},    {1000, GC_ERR_SUCCESS, 216, 14, 1000},
      {0, GC_ERR_SUCCESS, 240, 10, 0},       {3343, GC_ERR_SUCCESS, 255, 7, 3343},
      // Above the advertised 3343 the offset would pass the twelve-bit sign
      // (5391 would read back as 1295): refused, nothing written.
      {3344, GC_ERR_INVALID_VALUE, 0, 0, 0}, {5391, GC_ERR_INVALID_VALUE, 0, 0, 0},
      {5392, GC_ERR_INVALID_VALUE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Cmv20000Camera camera;
    camera.Prepare();
    EXPECT_EQ(SAL_CMV20000_SetBlackLevelOffset(camera.ctx(), c.value), c.result) << c.value;
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_TRUE(camera.chip().writes().empty()) << c.value;
      continue;
    }
    EXPECT_EQ(camera.chip().writes(), (Writes{{88, c.r88}, {89, c.r89}})) << c.value;
    uint32_t back = 0;
    ASSERT_EQ(SAL_CMV20000_GetBlackLevelOffset(camera.ctx(), &back), GC_ERR_SUCCESS);
    EXPECT_EQ(back, c.back) << c.value;
  }
}

// ---------------------------------------------------------------------------
// Multi-slope

// A camera at 120 MHz with FOT 80, 10 ms exposure and two knees: knee 1 at
// half the exposure, knee 2 at 80 %.
class MultiSlopeCamera : public Cmv20000Camera {
 public:
  MultiSlopeCamera() {
    Prepare();
    SAL_CameraDefinition& d = def();
    d.ExposureTime.value = 10000.0f;
    d.MultiSlopeKneePointCount.value = 2;
    d.MultiSlopeKneePointSelector.value = 2;
    d.MultiSlopeExposureLimit.value = 800000;
    ctx()->multislope_exposure_limit[1] = 500000;
    ctx()->multislope_exposure_limit[2] = 800000;
    ctx()->multislope_saturation_threshold[1] = 300000;  // level 63 - 18 = 45
    ctx()->multislope_saturation_threshold[2] = 600000;  // level 63 - 37 = 26
  }
  std::vector<uint32_t> Fpga75() { return cam().WritesTo(SAL_CMV20000_REG_MULTI_SLOPE); }
};

// Knee 2: d2 = 2000 us gives 26 counts (t2 = 1978.6 us), 8021 us left;
// knee 1: d1 = 5000 us gives 73 counts (t1 = 4991.3 us), 5008 us left.
TEST(Cmv20000MultiSlope, TimedKneesFromTheExposure) {
  MultiSlopeCamera camera;
  ASSERT_EQ(SAL_CMV20000_SetMultiSlopeMode(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().MultiSlopeMode.value, 1u);
  const Writes expected = {{81, 0},  {42, 26}, {43, 0}, {39, 73}, {40, 0},
                           {114, 45 | 0x40}, {115, 26 | 0x40}, {37, 3}};
  EXPECT_EQ(camera.chip().writes(), expected);
  EXPECT_EQ(camera.Fpga75(), (std::vector<uint32_t>{0x40000001u | 0x10 | (8021u << 5),
                                                    0x20000001u | 0x10 | (5008u << 5), 0x11}));

  // One knee: register 115 without the enable bit, the words of K = 1.
  camera.chip().ClearLog();
  camera.cam().board().ClearLog();
  ASSERT_EQ(SAL_CMV20000_SetMultiSlopeKneePointCount(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(115), 26u);
  EXPECT_EQ(camera.chip().Reg(37), 2u);
  EXPECT_EQ(camera.Fpga75().back(), (3u << 2) | 1);
  EXPECT_EQ(camera.Fpga75().front(), 0x40000001u | (3u << 2) | (8021u << 5));

  // An exposure change moves the knees while multi-slope is on.
  camera.chip().ClearLog();
  ASSERT_EQ(SAL_CMV20000_SetExposureTime(camera.ctx(), 20000.0f), GC_ERR_SUCCESS);
  EXPECT_NE(FindWrites(camera.chip().writes(), {{42, 58}, {43, 0}}), std::string::npos);  // 4000 us
}

// Trigger mode on under selector 6: the knees follow the external trigger.
TEST(Cmv20000MultiSlope, PhaseChangeTriggerSwitchesTheKneesExternally) {
  MultiSlopeCamera camera;
  ASSERT_EQ(SAL_CMV20000_SetMultiSlopeMode(camera.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.ctx()->handlers.SetTriggerSelector(camera.ctx(), 6), GC_ERR_SUCCESS);
  camera.chip().ClearLog();
  camera.cam().board().ClearLog();
  ASSERT_EQ(SAL_CMV20000_SetTriggerMode(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{81, 1}, {112, 45 | 0x40}, {113, 26 | 0x40}, {15, 3}}));
  EXPECT_EQ(camera.Fpga75(), std::vector<uint32_t>{(4u << 2) | 2});
  EXPECT_EQ(camera.def().TriggerSelector.value, 6u);  // restored after the look

  // The exposure mode cannot change under this selector.
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_CMV20000_SetExposureMode(camera.ctx(), 2); });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  EXPECT_NE(log.find("SAL_CMV20000_SetExposureMode ERROR: Exposure Mode is not supported if "
                     "MultiSlopeExposurePhaseChange Trigger is enabled\n"),
            std::string::npos)
      << log;

  // Off: one slope each way, the plain word, the source of the exposure mode.
  camera.chip().ClearLog();
  camera.cam().board().ClearLog();
  ASSERT_EQ(SAL_CMV20000_SetMultiSlopeMode(camera.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{37, 1}, {15, 1}, {81, 0}}));
  EXPECT_EQ(camera.Fpga75(), std::vector<uint32_t>{4u << 2});
}

TEST(Cmv20000MultiSlope, ModeAboveOneIsRefusedAndChangesNothing) {
  MultiSlopeCamera camera;
  camera.def().MultiSlopeMode.value = 1;
  Quiet quiet;
  EXPECT_EQ(SAL_CMV20000_SetMultiSlopeMode(camera.ctx(), 2), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(camera.def().MultiSlopeMode.value, 1u);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_TRUE(camera.Fpga75().empty());
}

// A failing access of the calculation turns multi-slope off and restores
// the value and its knee entry.
TEST(Cmv20000MultiSlope, AFailingKneeWriteLeavesMultiSlopeOffAndTheOldEntry) {
  MultiSlopeCamera camera;
  ASSERT_EQ(SAL_CMV20000_SetMultiSlopeMode(camera.ctx(), 1), GC_ERR_SUCCESS);
  camera.chip().FailNextSensorWrite(42);
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(4, [&] {
    result = SAL_CMV20000_SetMultiSlopeExposureLimit(camera.ctx(), 900000);
  });
  EXPECT_EQ(result, GC_ERR_IO);
  EXPECT_NE(log.find("SAL_CMV20000_Handlers SAL_CMV20000_CalculateSetHighDynamicRange/Line:"),
            std::string::npos)
      << log;
  EXPECT_EQ(camera.def().MultiSlopeMode.value, 0u);
  EXPECT_EQ(camera.def().MultiSlopeExposureLimit.value, 800000u);
  EXPECT_EQ(camera.ctx()->multislope_exposure_limit[2], 800000u);
  uint32_t limit = 0;
  ASSERT_EQ(SAL_CMV20000_GetMultiSlopeExposureLimit(camera.ctx(), &limit), GC_ERR_SUCCESS);
  EXPECT_EQ(limit, 800000u);

  // A failing camera-register word on the count: the old count comes back.
  MultiSlopeCamera second;
  ASSERT_EQ(SAL_CMV20000_SetMultiSlopeMode(second.ctx(), 1), GC_ERR_SUCCESS);
  second.cam().board().FailNext(kUnit, SAL_CMV20000_REG_MULTI_SLOPE, fakehw::Board::Access::kWrite);
  Quiet quiet;
  EXPECT_EQ(SAL_CMV20000_SetMultiSlopeKneePointCount(second.ctx(), 1), GC_ERR_IO);
  EXPECT_EQ(second.def().MultiSlopeKneePointCount.value, 2u);
  EXPECT_EQ(second.def().MultiSlopeMode.value, 0u);
}

// The knee time of a timing word is whole microseconds in bits 5 to 28. A
// knee whose rounded remaining time reaches past the exposure starts with
// it (0), the flag bits untouched; a time beyond the field is refused and
// multi-slope goes off.
TEST(Cmv20000MultiSlope, KneeTimesStayInsideTheirField) {
  // 10300 us with knee 1 at the exposure start: d1 = 10300 us is 156 counts
  // (10311.6 us), 11.6 us past the exposure; knee 2: d2 = 2060 us is 27
  // counts (2042.7 us), 8257 us in.
  MultiSlopeCamera camera;
  camera.def().ExposureTime.value = 10300.0f;
  camera.ctx()->multislope_exposure_limit[1] = 0;
  ASSERT_EQ(SAL_CMV20000_SetMultiSlopeMode(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.Fpga75(), (std::vector<uint32_t>{0x40000001u | 0x10 | (8257u << 5),
                                                    0x20000001u | 0x10, 0x11}));
  EXPECT_EQ(camera.chip().Reg(39) | camera.chip().Reg(40) << 8, 156u);

  // At 12 MHz one count is 64.1 us: a 30 s exposure puts knee 2 about 24 s
  // in, past the 2^24 us the word holds.
  MultiSlopeCamera slow;
  slow.def().DeviceClockFrequency.value = 12000000.0f;
  slow.def().ExposureTime.value = 30000000.0f;
  slow.def().ExposureMode.value = 2;
  Quiet quiet;
  EXPECT_EQ(SAL_CMV20000_SetMultiSlopeMode(slow.ctx(), 1), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(slow.def().MultiSlopeMode.value, 0u);
  for (const uint32_t word : slow.Fpga75()) {
    EXPECT_EQ(word & 0x60000000u, 0u) << std::hex << word;  // no knee word went out
  }
  ASSERT_FALSE(slow.Fpga75().empty());
  EXPECT_EQ(slow.Fpga75().back(), 4u << 2);
  EXPECT_FALSE(WroteTo(slow.chip().writes(), 42));
  EXPECT_EQ(slow.chip().Reg(81), 1u);  // back to the trigger-width source
}

// A multi-slope change that fails part-way leaves the sensor off too: one
// slope each way, the plain camera word and the exposure source of the
// exposure mode, not the internal source the timed knees had set.
TEST(Cmv20000MultiSlope, AFailedChangeTurnsTheSensorsMultiSlopeOff) {
  struct Case {
    const char* what;
    int32_t (*call)(SAL_Context*);
  };
  const Case cases[] = {
      {"mode", [](SAL_Context* c) { return SAL_CMV20000_SetMultiSlopeMode(c, 1); }},
      {"threshold",
       [](SAL_Context* c) { return SAL_CMV20000_SetMultiSlopeSaturationThreshold(c, 500000); }},
      {"exposure", [](SAL_Context* c) { return SAL_CMV20000_SetExposureTime(c, 20000.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MultiSlopeCamera camera;
    camera.def().ExposureMode.value = 2;
    camera.def().Height.value = 3840;
    if (std::string(c.what) != "mode") {
      ASSERT_EQ(SAL_CMV20000_SetMultiSlopeMode(camera.ctx(), 1), GC_ERR_SUCCESS);
    }
    // Knee 2's timing word, after the source went internal.
    camera.cam().board().FailNext(kUnit, SAL_CMV20000_REG_MULTI_SLOPE,
                                  fakehw::Board::Access::kWrite);
    Quiet quiet;
    EXPECT_EQ(c.call(camera.ctx()), GC_ERR_IO);
    EXPECT_EQ(camera.def().MultiSlopeMode.value, 0u);
    EXPECT_EQ(camera.chip().Reg(37), 1u);
    EXPECT_EQ(camera.chip().Reg(15), 1u);
    EXPECT_EQ(camera.chip().Reg(81), 1u);
    const std::vector<uint32_t> words = camera.Fpga75();
    EXPECT_EQ(words.empty() ? 0u : words.back(), 4u << 2);
  }
  // The exposure the sensor took stays, with its header line position.
  MultiSlopeCamera camera;
  camera.def().Height.value = 3840;
  ASSERT_EQ(SAL_CMV20000_SetMultiSlopeMode(camera.ctx(), 1), GC_ERR_SUCCESS);
  camera.chip().FailNextSensorWrite(37);
  Quiet quiet;
  EXPECT_EQ(SAL_CMV20000_SetExposureTime(camera.ctx(), 1000.0f), GC_ERR_IO);
  EXPECT_EQ(camera.def().ExposureTime.value, 1000.0f);
  const uint32_t counts = camera.chip().Reg(32) | camera.chip().Reg(33) << 8;
  EXPECT_EQ(camera.ctx()->sensor_exposure_line_pos, 3840u + 6 - 2 * counts);
}

// ---------------------------------------------------------------------------
// Sensor mode, line window, exposure mode and test pattern

TEST(Cmv20000SensorMode, VerticalDecimationSetsRegisters28To31AndTheHeight) {
  struct Case {
    uint32_t decimation;
    uint32_t pattern;
    uint32_t r28, r30;
  };
  const Case cases[] = {{1, 1, 0, 0}, {2, 2, 0, 2}, {2, 1, 1, 1}, {4, 2, 0, 6}, {4, 1, 3, 3}};
  Quiet quiet;
  for (const Case& c : cases) {
    Cmv20000Camera camera(kColourModel);
    camera.ctx()->sensor_init_disabled = 1;
    ASSERT_EQ(SAL_CMV20000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
    camera.def().DecimationVertical.value = c.decimation;
    camera.def().DecimationVerticalPattern.value = c.pattern;
    camera.chip().ClearLog();
    ASSERT_EQ(SAL_CMV20000_UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS) << c.decimation;
    const Writes writes = camera.chip().writes();
    EXPECT_EQ(FindWrites(writes, kInitRows), 0u);
    EXPECT_EQ(FindWrites(writes, {{28, c.r28}, {29, 0}, {30, c.r30}, {31, 0}}), kInitRows.size())
        << c.decimation;
    const uint32_t h = 3840 / c.decimation;
    EXPECT_EQ(camera.def().Height.value, h);
    EXPECT_EQ(camera.def().HeightMax.value, h);
    EXPECT_EQ(camera.def().Width.value, 5120u);
    EXPECT_EQ(camera.def().WidthMax.value, 5120u);
    EXPECT_EQ(camera.chip().Reg(26) | camera.chip().Reg(27) << 8, h);
    EXPECT_EQ(camera.chip().Reg(24) | camera.chip().Reg(25) << 8, 0u);
  }
  Cmv20000Camera camera(kColourModel);
  camera.Prepare();
  camera.def().DecimationVertical.value = 3;
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_CMV20000_UpdateSensorMode(camera.ctx()); });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  EXPECT_NE(log.find("SAL_CMV20000_UpdateSensorMode Error: Invalid vertical decimation\n"),
            std::string::npos);
  EXPECT_FALSE(WroteTo(camera.chip().writes(), 28));
}

// The first line counts decimated lines; a height or a first line the
// window check refuses is not written or kept.
TEST(Cmv20000Window, FirstLineWithDecimationAndRefusedWindows) {
  Cmv20000Camera camera;
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  d.DecimationVertical.value = 2;
  d.OffsetY.value = 0;
  Quiet quiet;
  ASSERT_EQ(SAL_CMV20000_SetHeight(camera.ctx(), 1024), GC_ERR_SUCCESS);
  EXPECT_EQ(FindWrites(camera.chip().writes(), {{26, 1024 & 0xFF}, {27, 1024 >> 8}}), 0u);
  EXPECT_EQ(d.Height.value, 1024u);
  camera.chip().ClearLog();
  EXPECT_NE(SAL_CMV20000_SetHeight(camera.ctx(), d.HeightMax.value + 64), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(d.Height.value, 1024u);

  ASSERT_EQ(SAL_CMV20000_SetOffsetY(camera.ctx(), 300), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{24, 600 & 0xFF}, {25, 600 >> 8}}));
  EXPECT_EQ(d.OffsetY.value, 300u);
  // Past the sensor's lines: refused with the check's answer, the sensor's
  // first line and the height's range untouched (no maximum wrapped below 0).
  const uint32_t height_max = d.Height.max;
  for (const uint32_t beyond : {d.HeightMax.value, d.HeightMax.value + 64}) {
    const int32_t check = SAL_CMV20000_IsOffsetY_Settable(camera.ctx(), beyond);
    ASSERT_NE(check, GC_ERR_SUCCESS) << beyond;
    camera.chip().ClearLog();
    EXPECT_EQ(SAL_CMV20000_SetOffsetY(camera.ctx(), beyond), check) << beyond;
    EXPECT_EQ(d.OffsetY.value, 300u) << beyond;
    EXPECT_TRUE(camera.chip().writes().empty()) << beyond;
    EXPECT_EQ(camera.chip().Reg(24) | camera.chip().Reg(25) << 8, 600u) << beyond;
    EXPECT_EQ(d.Height.max, height_max) << beyond;
  }
}

// A line count or first line the sensor refuses is answered and not kept;
// the retry writes and keeps it.
TEST(Cmv20000Window, ARefusedWindowWriteIsAnsweredAndNotKept) {
  struct Case {
    const char* what;
    bool height;
    uint32_t reg;
    uint32_t value;
  };
  for (const Case& c : {Case{"height", true, 26, 1024}, Case{"offset y", false, 24, 300}}) {
    SCOPED_TRACE(c.what);
    Cmv20000Camera camera;
    camera.Prepare();
    SAL_CameraDefinition& d = camera.def();
    d.OffsetY.value = 0;
    Quiet quiet;
    if (!c.height) {
      ASSERT_EQ(SAL_CMV20000_SetHeight(camera.ctx(), 1024), GC_ERR_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRefusedWriteNotKept(
        camera.ctx(), c.height ? SAL_CMV20000_SetHeight : SAL_CMV20000_SetOffsetY,
        c.height ? d.Height.value : d.OffsetY.value, c.value,
        [&] { camera.chip().FailNextSensorWrite(c.reg); }));
    EXPECT_EQ(camera.chip().Reg(c.reg), c.value & 0xFF);
  }
}

TEST(Cmv20000ExposureMode, SourceRegisterAndBitsOneToThreeOfRegister23) {
  Cmv20000Camera camera;
  camera.Prepare();
  camera.cam().SetReg(SAL_CMV20000_REG_EXPOSURE_MODE, 0xFFFFFFF1);
  ASSERT_EQ(SAL_CMV20000_SetExposureMode(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{81, 1}}));
  EXPECT_EQ(camera.cam().Reg(SAL_CMV20000_REG_EXPOSURE_MODE), 0xFFFFFFF5u);
  EXPECT_EQ(camera.def().ExposureMode.value, 2u);
  Quiet quiet;
  EXPECT_EQ(SAL_CMV20000_SetExposureMode(camera.ctx(), 3), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(camera.def().ExposureMode.value, 2u);
  camera.ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_CMV20000_SetExposureMode(camera.ctx(), 1), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(SAL_CMV20000_SetTestPattern(camera.ctx(), 0), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(camera.chip().writes(), (Writes{{81, 1}}));
}

// When the camera's mode bits in register 23 cannot be read or written, the
// sensor's exposure source gets its old value back and the failure is the
// answer: sensor and camera stay in the old mode. A source the sensor
// refuses changes nothing.
TEST(Cmv20000ExposureMode, AFailedModeWriteGivesTheSourceItsOldValueBack) {
  struct Case {
    const char* what;
    bool source;  // the sensor's source write fails, else register 23
    fakehw::Board::Access access;
    Writes writes;  // the sensor's accepted writes
  };
  const Case cases[] = {
      {"register 23 read", false, fakehw::Board::Access::kRead, {{81, 0}, {81, 1}}},
      {"register 23 write", false, fakehw::Board::Access::kWrite, {{81, 0}, {81, 1}}},
      {"source write", true, fakehw::Board::Access::kWrite, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cmv20000Camera camera;
    camera.Prepare();
    camera.cam().SetReg(SAL_CMV20000_REG_EXPOSURE_MODE, 0xFFFFFFF1);
    ASSERT_EQ(SAL_CMV20000_SetExposureMode(camera.ctx(), 2), GC_ERR_SUCCESS);
    const uint32_t reg23 = camera.cam().Reg(SAL_CMV20000_REG_EXPOSURE_MODE);
    camera.chip().ClearLog();
    if (c.source) {
      camera.chip().FailNextSensorWrite(SAL_CMV20000_SREG_EXPOSURE_SOURCE);
    } else {
      camera.cam().board().FailNext(kUnit, SAL_CMV20000_REG_EXPOSURE_MODE, c.access);
    }
    Quiet quiet;
    EXPECT_NE(SAL_CMV20000_SetExposureMode(camera.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().writes(), c.writes);
    EXPECT_EQ(camera.chip().Reg(SAL_CMV20000_SREG_EXPOSURE_SOURCE), 1u);
    EXPECT_EQ(camera.cam().Reg(SAL_CMV20000_REG_EXPOSURE_MODE), reg23);
    EXPECT_EQ(camera.def().ExposureMode.value, 2u);

    // The retry takes both.
    ASSERT_EQ(SAL_CMV20000_SetExposureMode(camera.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().Reg(SAL_CMV20000_SREG_EXPOSURE_SOURCE), 0u);
    EXPECT_EQ(camera.cam().Reg(SAL_CMV20000_REG_EXPOSURE_MODE), 0xFFFFFFF3u);
    EXPECT_EQ(camera.def().ExposureMode.value, 1u);
  }
}

TEST(Cmv20000TestPattern, SensorRampOrOffInRegister83) {
  Cmv20000Camera camera;
  camera.Prepare();
  camera.def().TestPatternGeneratorSelector.value = 0;
  ASSERT_EQ(SAL_CMV20000_SetTestPattern(camera.ctx(), 3), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_CMV20000_SetTestPattern(camera.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{83, 1}, {83, 0}}));
  Quiet quiet;
  EXPECT_EQ(SAL_CMV20000_SetTestPattern(camera.ctx(), 11), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(camera.def().TestPattern.value, 0u);
  EXPECT_EQ(camera.chip().writes().size(), 2u);
}

// ---------------------------------------------------------------------------
// Initialize

TEST(Cmv20000Initialize, ProgramsTrainsThenSetsGainBlackLevelAndMultiSlope) {
  Quiet quiet;
  Cmv20000Camera camera(kMonoModel);
  ASSERT_EQ(SAL_CMV20000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_Context* ctx = camera.ctx();
  const SAL_CameraDefinition& d = camera.def();
  const Writes writes = camera.chip().writes();
  EXPECT_EQ(FindWrites(writes, kInitRows), 0u);
  EXPECT_GE(camera.chip().trainings(), 1);
  // After the training's restore (registers 1 to 127): ADC gain 40, the PGA
  // at 0 dB and black level 0 (2800).
  const size_t restored = FindWrites(writes, {{127, camera.chip().Reg(127)}}, kInitRows.size());
  ASSERT_NE(restored, std::string::npos);
  EXPECT_NE(FindWrites(writes, {{126, 40}, {93, 4}, {88, 240}, {89, 10}}, restored),
            std::string::npos);
  EXPECT_EQ(camera.chip().Reg(82), 80u);
  // The multi-slope start state: off, one knee, knee 2 at 80 % and 60 %.
  EXPECT_EQ(d.MultiSlopeMode.value, 0u);
  EXPECT_EQ(d.MultiSlopeKneePointCount.value, 1u);
  EXPECT_EQ(d.MultiSlopeKneePointSelector.value, 2u);
  EXPECT_EQ(ctx->multislope_exposure_limit[1], 0u);
  EXPECT_EQ(ctx->multislope_exposure_limit[2], 800000u);
  EXPECT_EQ(ctx->multislope_saturation_threshold[2], 600000u);
  EXPECT_EQ(camera.cam().WritesTo(SAL_CMV20000_REG_MULTI_SLOPE).back(), 3u << 2);
  // The context as Initialize sets it.
  EXPECT_EQ(ctx->sensor_register_init_table_size, 612u);
  EXPECT_EQ(ctx->sensor_mode_count, 3u);
  EXPECT_EQ(ctx->sensor_register_value_bits, 8u);
  EXPECT_EQ(d.DeviceClockFrequency.value, 120000000.0f);
  EXPECT_EQ(d.FOT.min, 8u);
  EXPECT_EQ(d.FOT.max, 240u);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, 3343u);
  EXPECT_EQ(d.GainSelector.value, 1u);
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).back(), 1u);
}

TEST(Cmv20000Initialize, ModeListFollowsThePixelColorFilter) {
  Quiet quiet;
  Cmv20000Camera colour(kColourModel);
  colour.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV20000_Initialize(colour.ctx()), GC_ERR_SUCCESS);
  ASSERT_EQ(colour.ctx()->sensor_mode_count, 5u);
  const BinDecEntry& last = colour.ctx()->sensor_mode_table[4];
  EXPECT_EQ(last.binning_pattern, 2u);
  EXPECT_EQ(last.decimation_vertical, 4u);
  EXPECT_EQ(last.decimation_pattern, 1u);
}

// With sensor initialisation disabled the interface runs and the rows are
// written before the flag is looked at; no training, no ADC, gain or black
// level set-up and no multi-slope set-up follow.
TEST(Cmv20000Initialize, WithInitDisabledWritesTheRowsButSetsUpNothingElse) {
  Quiet quiet;
  Cmv20000Camera camera;
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV20000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const Writes writes = camera.chip().writes();
  EXPECT_EQ(FindWrites(writes, kInitRows), 0u);
  EXPECT_EQ(camera.chip().trainings(), 0);
  // 12 bits: depth code 2; idle, then running.
  EXPECT_EQ(camera.chip().config_words(), (std::vector<uint32_t>{8, 9}));
  for (uint32_t address : {126u, 93u, 88u, 89u, 37u, 15u, 42u, 39u, 114u}) {
    EXPECT_FALSE(WroteTo(writes, address)) << address;
  }
  EXPECT_TRUE(camera.cam().WritesTo(SAL_CMV20000_REG_MULTI_SLOPE).empty());
  EXPECT_EQ(camera.chip().Reg(82), 80u);
}

// A failing step ends Initialize with its code and the form of its place.
TEST(Cmv20000Initialize, AnInjectedFailureEndsItWithItsCode) {
  struct Case {
    bool sensor;  // a sensor register's command word fails, else a camera register write
    uint32_t address;
    int line;
    uint32_t last_before;  // the sensor register written last before the failure (0: any)
  };
  const Case cases[] = {
      {true, 94, 867, 87},   // a row of the table
      {false, 75, 912, 0},   // the multi-slope set-up
  };
  for (const Case& c : cases) {
    Cmv20000Camera camera;
    camera.FailNextWrite(c.sensor, c.address);
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = SAL_CMV20000_Initialize(camera.ctx()); });
    EXPECT_EQ(result, GC_ERR_IO) << c.address;
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS "
                       "in:../Layers/SAL/B/SAL_CMV20000_Handlers SAL_CMV20000_Initialize/Line:" +
                       std::to_string(c.line)),
              std::string::npos)
        << c.address << "\n" << log;
    const Writes writes = camera.chip().writes();
    ASSERT_FALSE(writes.empty());
    if (c.last_before != 0) {
      EXPECT_EQ(writes.back().address, c.last_before) << c.address;
    }
    EXPECT_EQ(camera.def().MultiSlopeMode.value, 0u) << c.address;
  }
}

TEST(Cmv20000Handlers, NullContextGivesTheFileForm) {
  const std::string log = kvtest::LoggedAt(4, [] {
    float f = 0;
    EXPECT_EQ(SAL_CMV20000_Initialize(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV20000_SetExposureTime(nullptr, 1.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV20000_GetGain(nullptr, &f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV20000_SetMultiSlopeMode(nullptr, 1), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_CMV20000_Handlers "
                     "SAL_CMV20000_SetMultiSlopeMode/Line:"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace test_cmv20000_test
