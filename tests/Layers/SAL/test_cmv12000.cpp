// The CMV12000 sensor handlers on a kit board with the kit's CMV chip
// (16-bit registers) behind the serial sensor interface, the context built
// by the product's own model select of the camera's row: the selects,
// Initialize with its order and its frame buffer, the exposure counts, the
// PGA gain, the bit depth and its clock maximum, the sensor modes and the
// line window, the test pattern and the exposure mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_CMV12000_Handlers.h"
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

namespace test_cmv12000_test {
namespace {

using cmv_test::Column;
using cmv_test::DepthKey;
using cmv_test::Quiet;
using cmv_test::Writes;
using fakehw::CmvChip;
using fakehw::FindWrites;
using sal_common_test::Attributes;
using sal_common_test::BoardCamera;
using sal_shared_test::ExpectRefusedWriteNotKept;

constexpr uint32_t kModel64 = 173;       // 64 outputs, interface type 2
constexpr uint32_t kModel32 = 153;       // 32 outputs, interface type 1
constexpr uint32_t kModelType4 = 163;    // 32 outputs, interface type 4

// The init rows the sensor's data gives: {depth key, mode key, address,
// values by channel column}.
struct InitRow {
  uint32_t depth;
  uint32_t mode;
  uint32_t address;
  uint32_t values[6];
};
constexpr uint32_t kAny = 1001;
const InitRow kInitRows[] = {
    {2, 0, 82, {1822, 1822, 1054, 542, 286, 286}},
    {2, 0, 83, {5897, 5897, 5897, 5897, 5897, 5897}},
    {2, 0, 84, {244, 257, 257, 257, 257, 257}},
    {2, 0, 85, {244, 257, 515, 1031, 2063, 4127}},
    {2, 0, 86, {244, 257, 515, 1031, 2063, 4127}},
    {2, 0, 87, {1950, 1910, 1910, 1910, 1910, 1910}},
    {2, 0, 88, {1950, 1910, 1910, 1910, 1910, 1910}},
    {2, 0, 98, {39433, 39433, 39433, 39433, 39433, 39433}},
    {2, 0, 107, {11102, 11102, 11102, 11102, 11102, 11102}},
    {2, 0, 109, {113, 107, 107, 107, 107, 107}},
    {2, 0, 113, {534, 542, 542, 542, 542, 542}},
    {2, 0, 114, {200, 200, 200, 200, 200, 200}},
    {0, kAny, 117, {6, 6, 6, 6, 6, 6}},
    {1, kAny, 117, {4, 4, 4, 4, 4, 4}},
    {2, kAny, 117, {1, 1, 1, 1, 1, 1}},
    {kAny, kAny, 69, {2, 2, 2, 2, 2, 2}},
    {kAny, kAny, 102, {8302, 8302, 8302, 8302, 8302, 8302}},
    {kAny, kAny, 108, {12288, 12288, 12288, 12288, 12288, 12288}},
    {kAny, kAny, 110, {12368, 12368, 12368, 12368, 12368, 12368}},
    {kAny, kAny, 112, {277, 277, 277, 277, 277, 277}},
    {kAny, kAny, 124, {15, 15, 15, 15, 15, 15}},
    {kAny, kAny, 81, {0, 1, 3, 7, 15, 31}},
    {kAny, kAny, 90, {65535, 21845, 4369, 257, 1, 1}},
    {kAny, kAny, 91, {65535, 21845, 4369, 257, 1, 0}},
    {kAny, kAny, 92, {65535, 21845, 4369, 257, 1, 1}},
    {kAny, kAny, 93, {65535, 21845, 4369, 257, 1, 0}},
    {0, kAny, 118, {2, 2, 2, 2, 2, 2}},
    {1, kAny, 118, {1, 1, 1, 1, 1, 1}},
    {2, kAny, 118, {0, 0, 0, 0, 0, 0}},
    {kAny, kAny, 123, {50, 50, 50, 50, 50, 50}},
    {kAny, kAny, 89, {128, 128, 128, 128, 128, 128}},
};
constexpr size_t kInitRowCount = sizeof(kInitRows) / sizeof(kInitRows[0]);

// The sensor writes of the init rows for a depth, channel count and mode key.
Writes RowsFor(uint32_t depth, uint32_t channels, uint32_t mode_key = 0) {
  Writes rows;
  for (const InitRow& row : kInitRows) {
    if (row.depth != kAny && row.depth != DepthKey(depth)) continue;
    if (row.mode != kAny && row.mode != mode_key) continue;
    rows.push_back({row.address, row.values[Column(channels)]});
  }
  return rows;
}

std::vector<uint32_t> SensorValuesOf(const Writes& writes, uint32_t address) {
  std::vector<uint32_t> values;
  for (const CmvChip::RegWrite& w : writes) {
    if (w.address == address) values.push_back(w.value);
  }
  return values;
}

struct CameraSetup {
  std::optional<uint32_t> interface_type;  // instead of the model row's
  uint32_t frame_buffer_kind = 0;
  bool frame_buffer_never_ready = false;
  uint32_t r82 = 0;
  uint32_t r85 = 0;
};

// A CMV12000 camera of a model of the device table on a kit board: the chip
// has 16-bit registers and the model's output channels.
class Cmv12000Camera : public cmv_test::CmvModelCamera {
 public:
  explicit Cmv12000Camera(uint32_t model_id, const CameraSetup& setup = {})
      : CmvModelCamera(FindCameraDeviceDefinition(model_id), AttributesOf(model_id, setup),
                       ChipOptions(model_id, setup)) {
    EXPECT_NE(FindCameraDeviceDefinition(model_id), nullptr) << model_id;
  }

  static Attributes AttributesOf(uint32_t model_id, const CameraSetup& setup) {
    Attributes a = cmv_test::AttributesOf(FindCameraDeviceDefinition(model_id));
    if (setup.interface_type.has_value()) a.interface_type = *setup.interface_type;
    return a;
  }
  // The output channels of the model's definition.
  static uint32_t ChannelsOf(uint32_t model_id) {
    BoardCamera probe(AttributesOf(model_id, {}));
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model_id);
    if (row == nullptr) return 32;
    row->FillSalHandlers(probe.ctx());
    return probe.def().SensorOutputChannelCount.value;
  }
  static CmvChip::Options ChipOptions(uint32_t model_id, const CameraSetup& setup) {
    CmvChip::Options options;
    options.data_bits = 16;
    options.channels = ChannelsOf(model_id);
    options.registers = {{SAL_CMV12000_SREG_TIMING_A, setup.r82},
                         {SAL_CMV12000_SREG_TIMING_B, setup.r85}};
    options.frame_buffer_kind = setup.frame_buffer_kind;
    options.frame_buffer_never_ready = setup.frame_buffer_never_ready;
    return options;
  }

  // The context as Initialize leaves it for the handler tests that do not
  // run it: the register window, the tables and mode 0.
  void Prepare() {
    SAL_Context* c = ctx();
    cmv_test::OpenSensorRegisterWindow(c, 16);
    c->sensor_mode_table = SAL_CMV12000_SensorModes;
    c->sensor_mode_count = SAL_CMV12000_SENSOR_MODE_COUNT;
    c->sensor_mode_params = SAL_CMV12000_SensorModeParams;
    c->sensor_mode_index = 0;
  }
};

// ---------------------------------------------------------------------------
// The selects

TEST(Cmv12000Select, EverySelectBuildsTheCmv12000Table) {
  for (uint32_t model : {152u, 153u, 161u, 163u, 171u, 172u, 173u, 174u, 222u, 223u, 224u, 905u,
                         906u, 907u, 1238u, 1239u}) {
    Cmv12000Camera camera(model);
    const SAL_Handlers& s = camera.ctx()->handlers;
    EXPECT_EQ(s.Initialize, &SAL_CMV12000_Initialize) << model;
    EXPECT_EQ(s.UpdateSensorMode, &SAL_CMV12000_UpdateSensorMode) << model;
    EXPECT_EQ(s.SetExposureTime, &SAL_CMV12000_SetExposureTime) << model;
    EXPECT_EQ(s.GetExposureTime_Max, &SAL_CMV12000_GetExposureTime_Max) << model;
    EXPECT_EQ(s.SetGain, &SAL_CMV12000_SetGain) << model;
    EXPECT_EQ(s.SetTestPattern, &SAL_CMV12000_SetTestPattern) << model;
    EXPECT_EQ(s.SetOffsetY, &SAL_CMV12000_SetOffsetY) << model;
    EXPECT_EQ(s.SetSensorRegister, &SAL_CMV_SetSensorRegister) << model;
    EXPECT_EQ(s.SetDeviceClockFrequency, &SAL_CMV_SetDeviceClockFrequency) << model;
    EXPECT_EQ(s.FillSalHandlers, FindCameraDeviceDefinition(model)->FillSalHandlers) << model;
  }
}

// ---------------------------------------------------------------------------
// Initialize

// The rows of the 12-bit depth, the 64-output column and mode key 0 first,
// the training, the frame buffer of kind 1 started and waited for, the ADC,
// gains and black level, then exposure, mode and window, the sensor's test
// pattern off.
TEST(Cmv12000Initialize, ProgramsTrainsStartsTheFrameBufferAndAppliesTheFeatures) {
  Quiet quiet;
  CameraSetup setup;
  setup.frame_buffer_kind = 1;
  Cmv12000Camera camera(kModel64, setup);
  ASSERT_EQ(camera.def().SensorOutputChannelCount.value, 64u);
  ASSERT_EQ(camera.def().SensorBitDepth.value, 12u);
  const uint32_t start = camera.clock().Now();
  ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_Context* ctx = camera.ctx();
  const SAL_CameraDefinition& d = camera.def();
  const Writes writes = camera.chip().writes();

  const Writes rows = RowsFor(12, 64);
  ASSERT_EQ(rows.size(), 27u);
  ASSERT_GE(writes.size(), rows.size());
  EXPECT_EQ(Writes(writes.begin(), writes.begin() + static_cast<ptrdiff_t>(rows.size())), rows);
  EXPECT_GE(camera.chip().trainings(), 1);
  EXPECT_EQ(camera.chip().config_words().front(), 1u + 4 * 2);

  // Kind 1: the start word once, then the wait for bits 0 and 1.
  EXPECT_EQ(camera.chip().frame_buffer_words(), std::vector<uint32_t>{0x2EAAABu});
  EXPECT_GE(camera.clock().Now() - start, CmvChip::kFrameBufferReadyMs);

  // ADC multiplier 1 and gain 200, black level 1900 top then bottom (the
  // mode's init rows put 1950 back afterwards).
  EXPECT_EQ(camera.chip().Reg(116) & 0x3FF, 200u);
  EXPECT_EQ(camera.chip().Reg(100), 0u);
  const size_t black = FindWrites(writes, {{88, 1900}, {87, 1900}});
  ASSERT_NE(black, std::string::npos);
  EXPECT_GT(black, rows.size());
  EXPECT_EQ(camera.chip().Reg(88), 1950u);

  EXPECT_EQ(camera.chip().Reg(115), 0u);  // PGA 1: 0 dB
  EXPECT_EQ(d.GainSelector.value, 1u);
  EXPECT_FLOAT_EQ(d.Gain.value, 0.0f);
  EXPECT_EQ(camera.chip().Reg(70), 0u);  // timed exposure
  EXPECT_EQ((camera.cam().Reg(SAL_CMV12000_REG_EXPOSURE_MODE) >> 1) & 7, 1u);
  EXPECT_EQ(camera.chip().Reg(122), 32u);  // sensor test pattern off
  EXPECT_EQ(d.TestPatternGeneratorSelector.value, 0u);
  EXPECT_EQ(d.TestPattern.value, 0u);

  // Mode 0: full window.
  EXPECT_EQ(ctx->sensor_mode_index, 0u);
  EXPECT_EQ(d.Width.value, 4096u);
  EXPECT_EQ(d.Height.value, 3072u);
  EXPECT_EQ(camera.chip().Reg(1), 3072u);
  EXPECT_EQ(camera.chip().Reg(34), 3072u);
  EXPECT_EQ(camera.chip().Reg(2), 0u);
  EXPECT_EQ(camera.cam().Reg(SAL_CMV12000_REG_READOUT_MODE), 0u);

  // Exposure 600 us at 120 MHz and 12 bits with the rows' timing (82 =
  // 1822, low byte 30; 85 = 244): (6000 - 1 - 1020) / 245 + 1 = 21 counts,
  // realised (20 x 245 + 1 + 1020) x 0.1 + 0.499 us; the exposure ends on
  // line 3072 - 42 + 6.
  ASSERT_EQ(d.ExposureTime.value, 600.0f);
  ASSERT_EQ(d.DeviceClockFrequency.value, 120e6f);
  EXPECT_EQ(camera.chip().Reg(71), 21u);
  EXPECT_EQ(camera.chip().Reg(72), 0u);
  float exposure = 0;
  ASSERT_EQ(SAL_CMV12000_GetExposureTime(camera.ctx(), &exposure), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(exposure, 592.599f);
  EXPECT_EQ(ctx->sensor_exposure_line_pos, 3036u);

  // The context as Initialize sets it: the partial table's rows, sixteen
  // modes, the 16-bit register window.
  EXPECT_EQ(ctx->sensor_register_init_table_size, kInitRowCount * sizeof(SAL_RegisterInitRow));
  EXPECT_EQ(ctx->sensor_mode_count, 16u);
  EXPECT_EQ(ctx->sensor_register_addr_max, 127u);
  EXPECT_EQ(ctx->sensor_register_value_max, 65535u);
  EXPECT_EQ(ctx->sensor_register_value_bits, 16u);
  EXPECT_EQ(d.ExposureMode.value, 1u);
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).back(), 1u);
}

// The generated table holds the rows the data gives, in the sensor's order.
TEST(Cmv12000Initialize, InstallsTheRowsOfTheInitTable) {
  Quiet quiet;
  Cmv12000Camera camera(kModel32);
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_RegisterInitRow* rows = camera.ctx()->sensor_register_init_table;
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(camera.ctx()->sensor_register_init_table_size / sizeof(SAL_RegisterInitRow),
            kInitRowCount);
  for (size_t i = 0; i < kInitRowCount; ++i) {
    EXPECT_EQ(rows[i].bit_depth_class, kInitRows[i].depth) << i;
    EXPECT_EQ(rows[i].mode_number, kInitRows[i].mode) << i;
    EXPECT_EQ(rows[i].address, kInitRows[i].address) << i;
    for (size_t c = 0; c < 6; ++c) EXPECT_EQ(rows[i].values[c], kInitRows[i].values[c]) << i;
  }
}

// With sensor initialisation disabled the interface runs and the rows are
// written before anything looks at the flag; no training, no frame buffer,
// no ADC, digital gain or black level set-up.
TEST(Cmv12000Initialize, WithInitDisabledWritesTheRowsButSetsUpNothing) {
  Quiet quiet;
  CameraSetup setup;
  setup.frame_buffer_kind = 1;
  Cmv12000Camera camera(kModel64, setup);
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const Writes writes = camera.chip().writes();
  EXPECT_EQ(FindWrites(writes, RowsFor(12, 64)), 0u);
  EXPECT_EQ(camera.chip().trainings(), 0);
  EXPECT_EQ(camera.chip().config_words(), std::vector<uint32_t>{1u + 4 * 2});
  EXPECT_TRUE(camera.chip().frame_buffer_words().empty());
  EXPECT_TRUE(SensorValuesOf(writes, 116).empty());
  EXPECT_TRUE(SensorValuesOf(writes, 100).empty());
  for (uint32_t level : SensorValuesOf(writes, 88)) EXPECT_NE(level, 1900u);
  // The digital gain only as the common initialisation writes it, once.
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_DIGITAL_GAIN).size(), 1u);
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).back(), 1u);
}

// The frame buffer by its kind, only on the 64-output cameras.
TEST(Cmv12000Initialize, FrameBufferStepFollowsTheKind) {
  struct Case {
    uint32_t model;
    uint32_t kind;
    bool warns;          // the "disabled" warning
    std::vector<uint32_t> words;  // written to register 74
  };
  const Case cases[] = {
      {kModel64, 0, true, {0x2EAAAAu}},
      {kModel64, 3, true, {0x2EAAAAu}},
      {kModel64, 1, false, {0x2EAAABu}},
      {kModel32, 1, false, {}},
  };
  for (const Case& c : cases) {
    CameraSetup setup;
    setup.frame_buffer_kind = c.kind;
    Cmv12000Camera camera(c.model, setup);
    int32_t result = -1;
    const std::string log =
        kvtest::LoggedAt(2, [&] { result = SAL_CMV12000_Initialize(camera.ctx()); });
    EXPECT_EQ(result, GC_ERR_SUCCESS) << c.model << "/" << c.kind;
    EXPECT_EQ(log.find("frame buffer is disabled") != std::string::npos, c.warns)
        << c.model << "/" << c.kind;
    std::vector<uint32_t> words = camera.cam().WritesTo(SAL_CMV12000_REG_FRAME_BUFFER);
    EXPECT_EQ(words, c.words) << c.model << "/" << c.kind;
  }
}

// Kind 2 goes through the common enable handshake: the enable bit with the
// size word, then ready.
TEST(Cmv12000Initialize, FrameBufferKind2UsesTheCommonHandshake) {
  Quiet quiet;
  CameraSetup setup;
  setup.frame_buffer_kind = 2;
  Cmv12000Camera camera(kModel64, setup);
  ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const std::vector<uint32_t> words = camera.chip().frame_buffer_words();
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0] & 1u, 1u);
  EXPECT_TRUE((words[0] >> 1) == 32768000u || (words[0] >> 1) == 0xFA0000u) << words[0];
}

// A kind-1 buffer that never reports ready ends Initialize with -1011 after
// the time-out line, with the operation timer armed and without one (the
// wait's own 5000 ms).
TEST(Cmv12000Initialize, FrameBufferThatNeverGetsReadyTimesOut) {
  for (bool armed : {true, false}) {
    CameraSetup setup;
    setup.frame_buffer_kind = 1;
    setup.frame_buffer_never_ready = true;
    Cmv12000Camera camera(kModel64, setup);
    if (!armed) camera.ctx()->op_timer = nullptr;
    int32_t result = 0;
    uint32_t started = 0;
    const uint64_t pauses_before = camera.clock().sleep_calls() - camera.clock().yield_calls();
    const std::string log = kvtest::LoggedAt(4, [&] {
      started = camera.clock().Now();
      result = SAL_CMV12000_Initialize(camera.ctx());
    });
    // The reads are 10 ms apart: about 500 pauses in 5000 ms.
    const uint64_t pauses =
        camera.clock().sleep_calls() - camera.clock().yield_calls() - pauses_before;
    EXPECT_GE(pauses, 490u) << armed;
    EXPECT_LE(pauses, 600u) << armed;
    EXPECT_EQ(result, GC_ERR_TIMEOUT) << armed;
    EXPECT_NE(log.find("kvFGenTL Error Timeout after "), std::string::npos) << log;
    EXPECT_NE(log.find("ms in fn:SAL_CMV12000_Initialize\n"), std::string::npos) << log;
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                       "SAL_CMV12000_Handlers SAL_CMV12000_Initialize/Line:688"),
              std::string::npos)
        << log;
    // The wait ends at the bound: the elapsed time the line names.
    const size_t at = log.find("Timeout after ");
    ASSERT_NE(at, std::string::npos);
    const int elapsed = std::atoi(log.c_str() + at + std::strlen("Timeout after "));
    EXPECT_GE(elapsed, 5000) << armed;
    EXPECT_LE(elapsed, 5020) << armed;
    EXPECT_LE(camera.clock().Now() - started, 10000u) << armed;
    // Nothing after the wait: the last step's burst count is not written.
    EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).size(), 1u) << armed;
    EXPECT_EQ(camera.chip().frame_buffer_words(), std::vector<uint32_t>{0x2EAAABu}) << armed;
  }
}

// A failing step ends Initialize with its code and the form of its place.
TEST(Cmv12000Initialize, AFailingStepEndsItAtItsPlace) {
  struct Case {
    const char* what;
    bool sensor;       // a sensor register's command word fails, else a camera register write
    uint32_t address;
    bool init_disabled;  // (no training, so no restore of the registers)
    int line;
  };
  const Case cases[] = {
      {"an init row", true, 85, false, 671},
      {"the training's register restore", true, 122, false, 674},
      {"the frame buffer start", false, SAL_CMV12000_REG_FRAME_BUFFER, false, 685},
      {"the sensor test pattern", true, 122, true, 734},
  };
  for (const Case& c : cases) {
    CameraSetup setup;
    setup.frame_buffer_kind = 1;
    Cmv12000Camera camera(kModel64, setup);
    camera.ctx()->sensor_init_disabled = c.init_disabled ? 1 : 0;
    camera.FailNextWrite(c.sensor, c.address);
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = SAL_CMV12000_Initialize(camera.ctx()); });
    EXPECT_EQ(result, GC_ERR_IO) << c.what;
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS "
                       "in:../Layers/SAL/B/SAL_CMV12000_Handlers SAL_CMV12000_Initialize/Line:" +
                       std::to_string(c.line)),
              std::string::npos)
        << c.what << "\n" << log;
    // The common initialisation writes the burst count once; the last step
    // is not reached.
    EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).size(), 1u) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Exposure

TEST(Cmv12000Exposure, ConversionsBetweenCountsAndTime) {
  // 600 MHz, 12 bits, r82 0, r85 0: 1 count is 0.02 + 0.499 us.
  float t = 0;
  ASSERT_EQ(SAL_CMV12000_TimeFromCounts(1, 600e6, 12, 0, 0, &t), GC_ERR_SUCCESS);
  EXPECT_NEAR(t, 0.519f, 1e-6f);
  EXPECT_EQ(SAL_CMV12000_CountsFromTime(0.0, 600e6, 12, 0, 0), 1u);
  EXPECT_EQ(SAL_CMV12000_CountsFromTime(1e9, 600e6, 12, 0, 0), 16777215u);

  struct Case {
    uint32_t counts;
    double clock;
    uint32_t depth;
    uint32_t r82;
    uint32_t r85;
  };
  const Case cases[] = {
      {1, 600e6, 12, 0, 0},      {1000, 600e6, 12, 0, 0},  {16777215, 600e6, 12, 0, 0},
      {5000, 480e6, 8, 3, 1},    {77, 120e6, 10, 255, 7},  {123456, 300e6, 12, 17, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SAL_CMV12000_TimeFromCounts(c.counts, c.clock, c.depth, c.r82, c.r85, &t),
              GC_ERR_SUCCESS);
    const double expected =
        ((c.counts - 1.0) * (c.r85 + 1.0) + 1 + 34.0 * c.r82) * (1e6 / c.clock) * c.depth + 0.499;
    EXPECT_FLOAT_EQ(t, static_cast<float>(expected)) << c.counts;
    // A time a little above a count's time converts back to that count.
    const double period = (1e6 / c.clock) * c.depth * (c.r85 + 1.0);
    EXPECT_EQ(SAL_CMV12000_CountsFromTime(expected - 0.499 + period / 4, c.clock, c.depth, c.r82,
                                          c.r85),
              c.counts)
        << c.counts;
  }
  for (uint32_t counts : {0u, 16777216u}) {
    EXPECT_EQ(SAL_CMV12000_TimeFromCounts(counts, 600e6, 12, 0, 0, &t), GC_ERR_INVALID_PARAMETER)
        << counts;
  }
}

// The handlers read registers 82 (low byte only) and 85 at each conversion,
// write the counts to 71 and 72 and report the realised time.
TEST(Cmv12000Exposure, SetWritesTheCountsAndGetReportsTheRealisedTime) {
  struct Case {
    float t;
    uint32_t r82;  // as the sensor holds it; the conversion takes its low byte
    uint32_t r85;
    uint32_t counts;
  };
  const Case cases[] = {
      {0.0f, 0, 0, 1},
      {1000.01f, 0, 0, 50000},         // 50000.5 counts
      {1000.01f, 0x1203, 1, 24949},    // (50000.5 - 1 - 102) / 2 + 1
      {5.0e8f, 0, 0, 16777215},     // beyond 24 bits
  };
  for (const Case& c : cases) {
    CameraSetup setup;
    setup.r82 = c.r82;
    setup.r85 = c.r85;
    Cmv12000Camera camera(kModel32, setup);
    camera.Prepare();
    SAL_CameraDefinition& d = camera.def();
    d.DeviceClockFrequency.value = 600e6f;
    d.SensorBitDepth.value = 12;
    d.Height.value = 3072;
    ASSERT_EQ(SAL_CMV12000_SetExposureTime(camera.ctx(), c.t), GC_ERR_SUCCESS) << c.t;
    EXPECT_EQ(camera.chip().Reg(71), c.counts & 0xFFFF) << c.t;
    EXPECT_EQ(camera.chip().Reg(72), c.counts >> 16) << c.t;
    EXPECT_EQ(d.ExposureTime.value, c.t);  // the request is kept
    float realised = 0;
    ASSERT_EQ(SAL_CMV12000_GetExposureTime(camera.ctx(), &realised), GC_ERR_SUCCESS);
    float expected = 0;
    ASSERT_EQ(SAL_CMV12000_TimeFromCounts(c.counts, 600e6, 12, c.r82 & 0xFF, c.r85, &expected),
              GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(realised, expected) << c.t;
  }
}

TEST(Cmv12000Exposure, RangeIsTheTimeOfOneAndOfAllCounts) {
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  camera.def().DeviceClockFrequency.value = 600e6f;
  camera.def().SensorBitDepth.value = 12;
  float minimum = 0;
  float maximum = 0;
  ASSERT_EQ(SAL_CMV12000_GetExposureTime_Min(camera.ctx(), &minimum), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_CMV12000_GetExposureTime_Max(camera.ctx(), &maximum), GC_ERR_SUCCESS);
  EXPECT_NEAR(minimum, 0.519f, 1e-6f);
  EXPECT_FLOAT_EQ(maximum, static_cast<float>(16777214 * 0.02 + 0.02 + 0.499));
}

// The exposure line position: Height - 2 counts + 6, at least 6; a height
// change recomputes it.
TEST(Cmv12000Exposure, LinePositionFollowsCountsAndHeight) {
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  d.DeviceClockFrequency.value = 600e6f;
  d.SensorBitDepth.value = 12;
  d.Height.value = 3072;
  ASSERT_EQ(SAL_CMV12000_SetExposureTime(camera.ctx(), 20.01f), GC_ERR_SUCCESS);  // 1000 counts
  ASSERT_EQ(camera.chip().Reg(71), 1000u);
  EXPECT_EQ(camera.ctx()->sensor_exposure_line_pos, 3072u - 2000u + 6u);
  ASSERT_EQ(SAL_CMV12000_SetHeight(camera.ctx(), 2000), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.ctx()->sensor_exposure_line_pos, 6u);
  ASSERT_EQ(SAL_CMV12000_SetExposureTime(camera.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.ctx()->sensor_exposure_line_pos, 6u);
}

// A register write that fails is answered, not hidden.
TEST(Cmv12000Exposure, FailedCountWriteIsAnswered) {
  for (uint32_t address : {71u, 72u}) {
    Cmv12000Camera camera(kModel32);
    camera.Prepare();
    camera.def().DeviceClockFrequency.value = 600e6f;
    camera.def().SensorBitDepth.value = 12;
    const float before = camera.def().ExposureTime.value;
    camera.chip().FailNextSensorWrite(address);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { result = SAL_CMV12000_SetExposureTime(camera.ctx(), 1000.0f); });
    EXPECT_EQ(result, GC_ERR_IO) << address;
    EXPECT_NE(log.find("SAL_CMV12000_SetExposureTime/Line:"), std::string::npos) << log;
    EXPECT_EQ(camera.def().ExposureTime.value, before) << address;
  }
}

// ---------------------------------------------------------------------------
// Gain

TEST(Cmv12000Gain, PgaCodeOfTheNearestStep) {
  struct Case {
    float db;
    uint32_t code;
  };
  const Case cases[] = {
      {12.04f, 7},  {20.0f, 7},  {-9.54f, 8},  {-30.0f, 8}, {0.0f, 0},  {6.02f, 1},
      {9.54f, 3},   {-3.52f, 9}, {2.50f, 15},  {4.5f, 1},   {1.2f, 0},
  };
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  ASSERT_EQ(SAL_CMV12000_SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(camera.ctx()->analog_gain_base, 1.0f);
  EXPECT_NEAR(camera.def().Gain.min, -9.54f, 0.01f);
  EXPECT_NEAR(camera.def().Gain.max, 12.04f, 0.01f);
  for (const Case& c : cases) {
    ASSERT_EQ(SAL_CMV12000_SetGain(camera.ctx(), c.db), GC_ERR_SUCCESS) << c.db;
    EXPECT_EQ(camera.chip().Reg(115), c.code) << c.db;
    const float linear = SAL_CMV12000_PgaGain(c.code);
    EXPECT_FLOAT_EQ(camera.def().Gain.value, SAL_LinearToDecibel(linear)) << c.db;
  }
  const std::pair<uint32_t, float> gains[] = {{0, 1.0f},        {1, 2.0f},        {3, 3.0f},
                                              {7, 4.0f},        {8, 1.0f / 3},    {9, 2.0f / 3},
                                              {15, 4.0f / 3}};
  for (auto [code, linear] : gains) EXPECT_FLOAT_EQ(SAL_CMV12000_PgaGain(code), linear) << code;
}

// With 2x binning the reference is 1/3: the range collapses to 0 dB and
// every gain sets PGA 1/3, read as 0 dB.
TEST(Cmv12000Gain, TwoTimesBinningClampsToOneThird) {
  for (bool horizontal : {true, false}) {
    Cmv12000Camera camera(kModel32);
    camera.Prepare();
    (horizontal ? camera.def().BinningHorizontal : camera.def().BinningVertical).value = 2;
    ASSERT_EQ(SAL_CMV12000_SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(camera.ctx()->analog_gain_base, 1.0f / 3.0f);
    EXPECT_EQ(camera.def().Gain.min, 0.0f);
    EXPECT_EQ(camera.def().Gain.max, 0.0f);
    for (float db : {12.0f, 0.0f, -9.0f}) {
      ASSERT_EQ(SAL_CMV12000_SetGain(camera.ctx(), db), GC_ERR_SUCCESS);
      EXPECT_EQ(camera.chip().Reg(115), 8u) << db;
      EXPECT_NEAR(camera.def().Gain.value, 0.0f, 1e-5f) << db;
    }
  }
}

TEST(Cmv12000Gain, DigitalSelectorAndUnknownSelectors) {
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  camera.def().SensorBitDepth.value = 8;
  ASSERT_EQ(SAL_CMV12000_SetGainSelector(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_NEAR(camera.def().Gain.min, -114.39f, 0.01f);
  EXPECT_NEAR(camera.def().Gain.max, 30.10f, 0.01f);
  ASSERT_EQ(SAL_CMV12000_SetGain(camera.ctx(), 6.0206f), GC_ERR_SUCCESS);
  EXPECT_NEAR(camera.cam().Reg(SAL_REG_DIGITAL_GAIN), 2u << 19, 2);
  EXPECT_NEAR(camera.def().Gain.value, 6.0206f, 0.001f);
  EXPECT_TRUE(camera.chip().writes().empty());

  EXPECT_EQ(SAL_CMV12000_SetGainSelector(camera.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(camera.def().GainSelector.value, 2u);
  camera.def().GainSelector.value = 5;
  float gain = 0;
  EXPECT_EQ(SAL_CMV12000_SetGain(camera.ctx(), 0.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_CMV12000_GetGain(camera.ctx(), &gain), GC_ERR_NOT_IMPLEMENTED);
}

TEST(Cmv12000Gain, FailedPgaWriteIsAnswered) {
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  ASSERT_EQ(SAL_CMV12000_SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
  camera.def().Gain.value = 1.5f;
  camera.chip().FailNextSensorWrite(115);
  int32_t result = 0;
  kvtest::LoggedAt(4, [&] { result = SAL_CMV12000_SetGain(camera.ctx(), 6.02f); });
  EXPECT_EQ(result, GC_ERR_IO);
  EXPECT_EQ(camera.def().Gain.value, 1.5f);
}

// ---------------------------------------------------------------------------
// Bit depth

// The clock maximum by bit depth and interface type; a clock above it is
// lowered before anything else, and the depth change re-runs the rows,
// the exposure and the training.
TEST(Cmv12000BitDepth, ClockMaximumByDepthAndInterface) {
  struct Case {
    uint32_t model;
    uint32_t interface_type;
    uint32_t depth;
    float maximum;
  };
  const Case cases[] = {
      {kModel32, 1, 8, 480e6f},  {kModelType4, 4, 8, 480e6f}, {kModel64, 2, 8, 600e6f},
      {kModel32, 1, 12, 600e6f}, {kModel32, 1, 10, 600e6f},
  };
  for (const Case& c : cases) {
    Quiet quiet;
    CameraSetup setup;
    setup.interface_type = c.interface_type;
    Cmv12000Camera camera(c.model, setup);
    camera.ctx()->sensor_init_disabled = 1;
    ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
    camera.ctx()->sensor_init_disabled = 0;
    SAL_CameraDefinition& d = camera.def();
    d.DeviceClockFrequency.value = 600e6f;
    camera.chip().ClearLog();
    const int trainings = camera.chip().trainings();
    ASSERT_EQ(SAL_CMV12000_SetSensorBitDepth(camera.ctx(), c.depth), GC_ERR_SUCCESS) << c.model;
    EXPECT_EQ(d.DeviceClockFrequency.max, c.maximum) << c.model << "/" << c.depth;
    EXPECT_EQ(d.DeviceClockFrequency.value, c.maximum) << c.model << "/" << c.depth;
    EXPECT_EQ(d.SensorBitDepth.value, c.depth);
    EXPECT_EQ(
        FindWrites(camera.chip().writes(), RowsFor(c.depth, d.SensorOutputChannelCount.value)), 0u)
        << c.model << "/" << c.depth;
    EXPECT_FALSE(SensorValuesOf(camera.chip().writes(), 71).empty());  // exposure again
    EXPECT_GT(camera.chip().trainings(), trainings);
  }
}

// A change refused while acquiring leaves the clock alone: the sensor goes
// on with the clock it was started with, and exposures converted with a
// lowered one would be set and reported about a fifth off.
TEST(Cmv12000BitDepth, RefusalsKeepTheClockInForce) {
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  d.SensorBitDepth.value = 12;
  d.DeviceClockFrequency.value = 600e6f;
  d.DeviceClockFrequency.max = 600e6f;
  camera.ctx()->acquisition_running = 1;
  int32_t result = 0;
  std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_CMV12000_SetSensorBitDepth(camera.ctx(), 8); });
  EXPECT_EQ(result, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("acquisition is running"), std::string::npos) << log;
  EXPECT_EQ(d.DeviceClockFrequency.max, 600e6f);
  EXPECT_EQ(d.DeviceClockFrequency.value, 600e6f);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);
  EXPECT_TRUE(camera.chip().writes().empty());

  // A depth outside the model's range is refused by the settable check.
  camera.ctx()->acquisition_running = 0;
  Quiet quiet;
  EXPECT_NE(SAL_CMV12000_SetSensorBitDepth(camera.ctx(), 9), GC_ERR_SUCCESS);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);

  // 8 bits on an interface type of no rule: -1009.
  CameraSetup setup;
  setup.interface_type = 3;
  Cmv12000Camera other(kModel32, setup);
  other.Prepare();
  log = kvtest::LoggedAt(4, [&] { result = SAL_CMV12000_SetSensorBitDepth(other.ctx(), 8); });
  EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("SAL_CMV12000_SetSensorBitDepth ERROR: invalid interface type\n"),
            std::string::npos)
      << log;
}

// A row of the new depth's register table or the exposure written again
// that the sensor refuses is the answer; the remaining steps still run, so
// the link is trained again, and a retry runs them all again.
TEST(Cmv12000BitDepth, ARefusedRowOrExposureIsTheAnswer) {
  struct Case {
    const char* name;
    uint32_t address;
  };
  const Case cases[] = {
      {"first row", RowsFor(10, 32).front().address},
      {"exposure", 71},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Cmv12000Camera camera(kModel32);
    camera.ctx()->sensor_init_disabled = 1;
    ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
    camera.ctx()->sensor_init_disabled = 0;
    camera.chip().ClearLog();
    const int trainings = camera.chip().trainings();
    camera.chip().FailNextSensorWrite(c.address);
    int32_t result = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(4, [&] { result = SAL_CMV12000_SetSensorBitDepth(camera.ctx(), 10); });
    EXPECT_EQ(result, GC_ERR_IO);
    EXPECT_GT(camera.chip().trainings(), trainings);

    camera.chip().ClearLog();
    ASSERT_EQ(SAL_CMV12000_SetSensorBitDepth(camera.ctx(), 10), GC_ERR_SUCCESS);
    EXPECT_EQ(FindWrites(camera.chip().writes(), RowsFor(10, 32)), 0u);
    EXPECT_FALSE(SensorValuesOf(camera.chip().writes(), 71).empty());
    EXPECT_EQ(camera.def().SensorBitDepth.value, 10u);
  }
}

// ---------------------------------------------------------------------------
// Sensor modes and the line window

// A mode change through the common decimation setter: the rows, registers
// 66 to 68, the readout mode in camera register 73 and the mode's full
// window.
TEST(Cmv12000Modes, DecimationSelectsTheModeAndResetsTheWindow) {
  Quiet quiet;
  Cmv12000Camera camera(kModel32);
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  SAL_CameraDefinition& d = camera.def();
  ASSERT_EQ(SAL_SetDecimationVertical(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.ctx()->sensor_mode_index, 4u);
  EXPECT_EQ(camera.chip().Reg(66), 1u);
  EXPECT_EQ(camera.chip().Reg(67), 2u);
  EXPECT_EQ(camera.chip().Reg(68), 9u);
  EXPECT_EQ(camera.cam().Reg(SAL_CMV12000_REG_READOUT_MODE), 2u);
  EXPECT_EQ(d.Width.value, 4096u);
  EXPECT_EQ(d.Height.value, 1536u);
  EXPECT_EQ(d.HeightMax.value, 1536u);
  EXPECT_EQ(d.Height.max, 1536u);
  EXPECT_EQ(d.OffsetY.value, 0u);
  EXPECT_EQ(camera.chip().Reg(1), 1536u);
  EXPECT_EQ(camera.chip().Reg(34), 1536u);
}

TEST(Cmv12000Modes, UpdateSensorModeWritesTheModesFieldsAndSize) {
  struct Case {
    uint32_t index;
    uint32_t readout;
    uint32_t r66, r67, r68;
    uint32_t width, height;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 9, 4096, 3072},  {5, 1, 0, 2, 0, 4096, 1536}, {9, 3, 0, 2, 2, 2048, 1536},
      {12, 4, 0, 1, 13, 2048, 1536}, {14, 5, 1, 1, 4, 2048, 1536},
  };
  for (const Case& c : cases) {
    Quiet quiet;
    Cmv12000Camera camera(kModel32);
    camera.ctx()->sensor_init_disabled = 1;
    ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
    camera.ctx()->sensor_mode_index = c.index;
    camera.def().OffsetY.value = 10;
    ASSERT_EQ(SAL_CMV12000_UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS) << c.index;
    EXPECT_EQ(camera.chip().Reg(66), c.r66) << c.index;
    EXPECT_EQ(camera.chip().Reg(67), c.r67) << c.index;
    EXPECT_EQ(camera.chip().Reg(68), c.r68) << c.index;
    EXPECT_EQ(camera.cam().Reg(SAL_CMV12000_REG_READOUT_MODE), c.readout << 1) << c.index;
    EXPECT_EQ(camera.def().Width.value, c.width) << c.index;
    EXPECT_EQ(camera.def().Height.value, c.height) << c.index;
    EXPECT_EQ(camera.def().WidthMax.value, c.width) << c.index;
    EXPECT_EQ(camera.def().OffsetY.value, 0u) << c.index;
    const uint32_t lines = c.readout >= 4 ? 2 * c.height : c.height;
    EXPECT_EQ(camera.chip().Reg(1), lines) << c.index;
  }
}

// A mode field the sensor refuses does not stop the mode change, but it is
// the answer: the change is not reported done.
TEST(Cmv12000Modes, ARefusedModeFieldIsAnsweredAfterTheChange) {
  Quiet quiet;
  Cmv12000Camera camera(kModel32);
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV12000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  camera.ctx()->sensor_mode_index = 5;
  camera.chip().FailNextSensorWrite(67);
  EXPECT_NE(SAL_CMV12000_UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS);
  // The rest of the change went on.
  EXPECT_EQ(camera.cam().Reg(SAL_CMV12000_REG_READOUT_MODE), 1u << 1);
  EXPECT_EQ(camera.chip().Reg(68), 0u);
  EXPECT_EQ(camera.def().Height.value, 1536u);

  ASSERT_EQ(SAL_CMV12000_UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(67), 2u);
}

// Height and first line by readout mode: doubled lines in modes 4 and 5,
// doubled first line in modes 1 to 5.
TEST(Cmv12000Window, LinesAndFirstLineByReadoutMode) {
  struct Case {
    uint32_t index;  // sensor mode
    uint32_t height, lines;
    uint32_t offset, first;
  };
  const Case cases[] = {
      {0, 1000, 1000, 10, 10}, {4, 1000, 1000, 10, 20}, {8, 1000, 1000, 10, 20},
      {12, 1000, 2000, 10, 20}, {14, 1000, 2000, 10, 20},
  };
  for (const Case& c : cases) {
    Cmv12000Camera camera(kModel32);
    camera.Prepare();
    camera.ctx()->sensor_mode_index = c.index;
    SAL_CameraDefinition& d = camera.def();
    d.OffsetY.value = 0;
    ASSERT_EQ(SAL_CMV12000_SetHeight(camera.ctx(), c.height), GC_ERR_SUCCESS) << c.index;
    EXPECT_EQ(d.Height.value, c.height);
    EXPECT_EQ(camera.chip().Reg(1), c.lines) << c.index;
    EXPECT_EQ(camera.chip().Reg(34), c.lines) << c.index;
    ASSERT_EQ(SAL_CMV12000_SetOffsetY(camera.ctx(), c.offset), GC_ERR_SUCCESS) << c.index;
    EXPECT_EQ(d.OffsetY.value, c.offset);
    EXPECT_EQ(camera.chip().Reg(2), c.first) << c.index;
  }
}

// A line count or first line the sensor refuses is answered and not kept;
// the retry writes and keeps it.
TEST(Cmv12000Window, ARefusedWindowWriteIsNotKept) {
  struct Case {
    const char* what;
    bool height;
    uint32_t reg;
    uint32_t value;
  };
  for (const Case& c : {Case{"height", true, 1, 1000}, Case{"offset y", false, 2, 8}}) {
    SCOPED_TRACE(c.what);
    Quiet quiet;
    Cmv12000Camera camera(kModel32);
    camera.Prepare();
    SAL_CameraDefinition& d = camera.def();
    d.OffsetY.value = 0;
    if (!c.height) {
      ASSERT_EQ(SAL_CMV12000_SetHeight(camera.ctx(), 1000), GC_ERR_SUCCESS);
    }
    // The refused write does not reach the chip's log; the retry's does.
    ASSERT_NO_FATAL_FAILURE(ExpectRefusedWriteNotKept(
        camera.ctx(), c.height ? SAL_CMV12000_SetHeight : SAL_CMV12000_SetOffsetY,
        c.height ? d.Height.value : d.OffsetY.value, c.value, [&] {
          camera.chip().ClearLog();
          camera.chip().FailNextSensorWrite(c.reg);
        }));
    EXPECT_FALSE(camera.chip().writes().empty());
  }
}

// A height or a first line the window check refuses is refused with the
// check's answer: nothing written, nothing kept, and the height's range
// (HeightMax - OffsetY) never wrapped below zero.
TEST(Cmv12000Window, RefusedHeightAndFirstLineAreNeitherWrittenNorKept) {
  Quiet quiet;
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  d.OffsetY.value = 0;
  const uint32_t height = d.Height.value;
  EXPECT_NE(SAL_CMV12000_SetHeight(camera.ctx(), d.HeightMax.value + d.Height.inc),
            GC_ERR_SUCCESS);
  EXPECT_EQ(d.Height.value, height);
  EXPECT_TRUE(camera.chip().writes().empty());

  ASSERT_EQ(SAL_CMV12000_SetHeight(camera.ctx(), 1000), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_CMV12000_SetOffsetY(camera.ctx(), 10), GC_ERR_SUCCESS);
  const uint32_t first_line = camera.chip().Reg(2);
  const uint32_t height_max = d.Height.max;
  ASSERT_LE(height_max, d.HeightMax.value);
  // Past the window with the present height, at the sensor's last line and
  // beyond it.
  for (const uint32_t beyond : {d.HeightMax.value - 999, d.HeightMax.value,
                                d.HeightMax.value + 64}) {
    const int32_t check = SAL_CMV12000_IsOffsetY_Settable(camera.ctx(), beyond);
    ASSERT_NE(check, GC_ERR_SUCCESS) << beyond;
    camera.chip().ClearLog();
    EXPECT_EQ(SAL_CMV12000_SetOffsetY(camera.ctx(), beyond), check) << beyond;
    EXPECT_EQ(d.OffsetY.value, 10u) << beyond;
    EXPECT_TRUE(camera.chip().writes().empty()) << beyond;
    EXPECT_EQ(camera.chip().Reg(2), first_line) << beyond;
    EXPECT_EQ(d.Height.max, height_max) << beyond;
  }
}

// ---------------------------------------------------------------------------
// Test pattern and exposure mode

TEST(Cmv12000TestPattern, SensorPatternsOffAndRampOnly) {
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  ASSERT_EQ(SAL_CMV12000_SetTestPatternGeneratorSelector(camera.ctx(), 0), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_CMV12000_SetTestPattern(camera.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(122), 35u);
  EXPECT_EQ(d.TestPattern.value, 3u);
  EXPECT_EQ(camera.ctx()->sensor_test_pattern, 3u);

  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_CMV12000_SetTestPattern(camera.ctx(), 1); });
  EXPECT_EQ(result, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("SAL_CMV12000_SetTestPattern - ERROR: unsupported test pattern 1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(d.TestPattern.value, 3u);
  EXPECT_EQ(camera.chip().Reg(122), 35u);

  ASSERT_EQ(SAL_CMV12000_SetTestPattern(camera.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(122), 32u);

  camera.ctx()->acquisition_running = 1;
  camera.chip().ClearLog();
  EXPECT_EQ(SAL_CMV12000_SetTestPattern(camera.ctx(), 3), GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(camera.chip().writes().empty());
}

// Back on the sensor generator, TestPattern shows the sensor's last pattern.
TEST(Cmv12000TestPattern, GeneratorSelectorRestoresTheSensorsPattern) {
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  camera.ctx()->sensor_test_pattern = 3;
  d.TestPattern.value = 7;
  ASSERT_EQ(SAL_CMV12000_SetTestPatternGeneratorSelector(camera.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(d.TestPattern.value, 3u);
  EXPECT_EQ(d.TestPatternGeneratorSelector.value, 0u);
}

TEST(Cmv12000ExposureMode, SourceRegisterAndCameraBits) {
  struct Case {
    uint32_t mode;
    int32_t result;
    uint32_t source;
  };
  const Case cases[] = {{1, GC_ERR_SUCCESS, 0}, {2, GC_ERR_SUCCESS, 1},
                        {3, GC_ERR_INVALID_PARAMETER, 0}, {0, GC_ERR_INVALID_PARAMETER, 0}};
  for (const Case& c : cases) {
    Cmv12000Camera camera(kModel32);
    camera.Prepare();
    camera.cam().SetReg(SAL_CMV12000_REG_EXPOSURE_MODE, 0xFFFFFFF1);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { result = SAL_CMV12000_SetExposureMode(camera.ctx(), c.mode); });
    EXPECT_EQ(result, c.result) << c.mode;
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_NE(log.find("SAL_CMV12000_SetExposureMode Error: Invalid exposure mode\n"),
                std::string::npos);
      EXPECT_TRUE(camera.chip().writes().empty());
      EXPECT_EQ(camera.cam().Reg(SAL_CMV12000_REG_EXPOSURE_MODE), 0xFFFFFFF1u);
      continue;
    }
    EXPECT_EQ(camera.chip().writes(), (Writes{{70, c.source}})) << c.mode;
    EXPECT_EQ(camera.cam().Reg(SAL_CMV12000_REG_EXPOSURE_MODE), 0xFFFFFFF1u | (c.mode << 1));
    EXPECT_EQ(camera.def().ExposureMode.value, c.mode);
  }
  Cmv12000Camera camera(kModel32);
  camera.Prepare();
  camera.ctx()->acquisition_running = 1;
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_CMV12000_SetExposureMode(camera.ctx(), 1); });
  EXPECT_EQ(result, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_CMV12000_SetExposureMode ERROR: acquisition is running\n"),
            std::string::npos);
}

// When the camera's mode bits in register 23 cannot be read or written, the
// sensor's exposure source (register 70) gets its old value back and the
// failure is the answer.
TEST(Cmv12000ExposureMode, AFailedModeWriteGivesTheSourceItsOldValueBack) {
  for (const fakehw::Board::Access access :
       {fakehw::Board::Access::kRead, fakehw::Board::Access::kWrite}) {
    SCOPED_TRACE(access == fakehw::Board::Access::kRead ? "read" : "write");
    Cmv12000Camera camera(kModel32);
    camera.Prepare();
    camera.cam().SetReg(SAL_CMV12000_REG_EXPOSURE_MODE, 0xFFFFFFF1);
    ASSERT_EQ(SAL_CMV12000_SetExposureMode(camera.ctx(), 2), GC_ERR_SUCCESS);
    const uint32_t reg23 = camera.cam().Reg(SAL_CMV12000_REG_EXPOSURE_MODE);
    camera.chip().ClearLog();
    camera.cam().board().FailNext(sal_common_test::kUnit, SAL_CMV12000_REG_EXPOSURE_MODE,
                                  access);
    Quiet quiet;
    EXPECT_NE(SAL_CMV12000_SetExposureMode(camera.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().writes(), (Writes{{70, 0}, {70, 1}}));
    EXPECT_EQ(camera.chip().Reg(SAL_CMV12000_SREG_EXPOSURE_SOURCE), 1u);
    EXPECT_EQ(camera.cam().Reg(SAL_CMV12000_REG_EXPOSURE_MODE), reg23);
    EXPECT_EQ(camera.def().ExposureMode.value, 2u);
  }
}

TEST(Cmv12000Handlers, NullContextGivesTheFileForm) {
  const std::string log = kvtest::LoggedAt(4, [] {
    EXPECT_EQ(SAL_CMV12000_Initialize(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV12000_SetExposureTime(nullptr, 1.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV12000_SetGain(nullptr, 1.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV12000_UpdateSensorMode(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV12000_SetSensorBitDepth(nullptr, 8), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_CMV12000_Handlers "
                     "SAL_CMV12000_SetGain/Line:"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace test_cmv12000_test
