// The CMV4000 sensor handlers on a kit board with the kit's CMV chip behind
// the serial sensor interface, the context built by the product's own model
// select of the camera's row: Initialize and its order, the bit depth and
// output channels, the exposure words, the gain steps, the raw black level,
// the line window and the exposure mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_CMV4000_Handlers.h"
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

namespace test_cmv4000_test {
namespace {

using cmv_test::Column;
using cmv_test::DepthKey;
using cmv_test::Quiet;
using cmv_test::Writes;
using fakehw::CmvChip;
using fakehw::FindWrites;
using sal_shared_test::ExpectRefusedWriteNotKept;

constexpr uint32_t kFot = 8;  // sensor register 73 of the kit chip

// The init table as the sensor's data sheet gives it: {depth key, address,
// values by channel column}.
struct InitRow {
  uint32_t depth;
  uint32_t address;
  uint32_t values[6];
};
constexpr uint32_t kAny = 1001;
const InitRow kInitTable[31] = {
    {kAny, 77, {0, 0, 0, 0, 0, 0}},          {kAny, 84, {4, 4, 4, 4, 4, 4}},
    {kAny, 85, {1, 1, 1, 1, 1, 1}},          {kAny, 87, {12, 12, 12, 12, 12, 12}},
    {kAny, 88, {64, 64, 64, 64, 64, 64}},    {kAny, 91, {64, 64, 64, 64, 64, 64}},
    {kAny, 94, {101, 101, 101, 101, 101, 101}}, {kAny, 95, {106, 106, 106, 106, 106, 106}},
    {kAny, 40, {1, 1, 1, 1, 1, 1}},          {kAny, 74, {8, 8, 8, 8, 8, 8}},
    {kAny, 78, {0, 0, 0, 0, 0, 0}},          {kAny, 79, {2, 2, 2, 2, 2, 2}},
    {kAny, 82, {7, 7, 7, 7, 7, 7}},          {kAny, 83, {4, 4, 4, 4, 4, 4}},
    {kAny, 102, {1, 1, 1, 1, 1, 1}},         {kAny, 113, {0, 0, 0, 0, 0, 0}},
    {kAny, 115, {1, 1, 1, 1, 1, 1}},         {kAny, 118, {4, 4, 4, 4, 4, 4}},
    {kAny, 123, {98, 98, 98, 98, 98, 98}},   {1, 111, {1, 1, 1, 1, 1, 1}},
    {1, 112, {0, 0, 0, 0, 0, 0}},            {1, 116, {9, 9, 9, 9, 9, 9}},
    {1, 117, {8, 8, 8, 8, 8, 8}},            {2, 111, {0, 0, 0, 0, 0, 0}},
    {2, 112, {2, 2, 2, 2, 2, 2}},            {2, 116, {11, 11, 11, 11, 11, 11}},
    {2, 117, {4, 4, 4, 4, 4, 4}},            {kAny, 72, {0, 0, 0, 1, 2, 3}},
    {kAny, 80, {255, 255, 255, 170, 136, 128}}, {kAny, 81, {255, 255, 255, 170, 136, 128}},
    {kAny, 41, {5, 5, 5, 5, 5, 5}},
};

// The sensor writes of the init table for a depth and channel count.
Writes RowsFor(uint32_t depth, uint32_t channels) {
  Writes rows;
  for (const InitRow& row : kInitTable) {
    if (row.depth != kAny && row.depth != DepthKey(depth)) continue;
    rows.push_back({row.address, row.values[Column(channels)]});
  }
  return rows;
}

// Index of the first run of writes to registers 1 to 127 in order (the
// enable's restore) at or after from; npos when there is none.
size_t FindRestore(const Writes& all, size_t from) {
  for (size_t at = from; at + 127 <= all.size(); ++at) {
    bool run = true;
    for (uint32_t k = 0; k < 127 && run; ++k) run = all[at + k].address == k + 1;
    if (run) return at;
  }
  return std::string::npos;
}

CmvChip::Options ChipOptions(uint32_t channels) {
  CmvChip::Options options;
  options.channels = channels;
  options.registers = {{SAL_CMV4000_SREG_FOT, kFot}};
  return options;
}

// A CMV4000 camera of a model of the device table on a kit board (the
// chip's 8-bit registers with the given output channels and FOT 8).
class Cmv4000Camera : public cmv_test::CmvModelCamera {
 public:
  explicit Cmv4000Camera(uint32_t model_id, uint32_t channels = 16)
      : CmvModelCamera(FindCameraDeviceDefinition(model_id),
                       cmv_test::AttributesOf(FindCameraDeviceDefinition(model_id)),
                       ChipOptions(channels)) {
    EXPECT_NE(FindCameraDeviceDefinition(model_id), nullptr) << model_id;
  }

  // The sensor register window that Initialize sets, for the handler tests
  // that do not run it.
  void OpenWindow() { cmv_test::OpenSensorRegisterWindow(ctx(), 8); }
};

// ---------------------------------------------------------------------------
// The selects

TEST(Cmv4000Select, EverySelectBuildsTheCmv4000Table) {
  for (uint32_t model : {194u, 195u, 196u, 248u, 249u, 250u, 1005u, 1924u, 2030u}) {
    Cmv4000Camera camera(model);
    const SAL_Handlers& s = camera.ctx()->handlers;
    EXPECT_EQ(s.Initialize, &SAL_CMV4000_Initialize) << model;
    EXPECT_EQ(s.SetExposureTime, &SAL_CMV4000_SetExposureTime) << model;
    EXPECT_EQ(s.SetSensorRegister, &SAL_CMV_SetSensorRegister) << model;
    EXPECT_EQ(s.SetDeviceClockFrequency, &SAL_CMV_SetDeviceClockFrequency) << model;
    EXPECT_EQ(s.SetTestPattern, &SAL_Common_SetTestPattern) << model;
    EXPECT_EQ(s.FillSalHandlers, FindCameraDeviceDefinition(model)->FillSalHandlers) << model;
  }
}

// ---------------------------------------------------------------------------
// Initialize

TEST(Cmv4000Initialize, ProgramsTheRowsTrainsThenAppliesTheFeatures) {
  Quiet quiet;
  Cmv4000Camera camera(194);
  ASSERT_EQ(SAL_CMV4000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_CameraDefinition& d = camera.def();
  const uint32_t depth = d.SensorBitDepth.value;
  const uint32_t channels = d.SensorOutputChannelCount.value;
  const Writes writes = camera.chip().writes();

  // The table's rows of the channel column first, then register 86 (sensor
  // type 8).
  Writes first = RowsFor(depth, channels);
  first.push_back({86, 14});
  ASSERT_GE(writes.size(), first.size());
  EXPECT_EQ(Writes(writes.begin(), writes.begin() + static_cast<ptrdiff_t>(first.size())), first);

  // The training restores registers 1 to 127; then gain (step 1 of 0 dB),
  // black level 20, the first line and the line count.
  const size_t restored = FindRestore(writes, first.size());
  ASSERT_NE(restored, std::string::npos);
  const Writes features = {{102, 1},
                           {121, 0},
                           {100, (20 + 16314) & 0xFF},
                           {101, (20 + 16314) >> 8},
                           {3, d.OffsetY.value & 0xFF},
                           {4, d.OffsetY.value >> 8},
                           {1, d.Height.value & 0xFF},
                           {2, d.Height.value >> 8}};
  const size_t applied = FindWrites(writes, features, restored + 127);
  ASSERT_NE(applied, std::string::npos);
  // The bit depth is applied after them: its rows again.
  EXPECT_NE(FindWrites(writes, first, applied + features.size()), std::string::npos);

  // Trainings at start-up and for the bit depth (and for the channel count
  // that 10 and 12 bits set), each ending in (1, 0, 1).
  EXPECT_EQ(camera.chip().trainings(), depth == 10 || depth == 12 ? 3 : 2);
  const std::vector<uint32_t> config = camera.chip().config_words();
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config.front(), 1u + 4 * SAL_CMV_BitDepthCode(depth));
  EXPECT_EQ(config.back(), 1u + 16 + 4 * SAL_CMV_BitDepthCode(depth));

  // The exposure words, and the context as Initialize sets it.
  EXPECT_FALSE(camera.cam().WritesTo(SAL_CMV4000_REG_EXPOSURE).empty());
  EXPECT_EQ(camera.ctx()->sensor_register_init_table_size, 1116u);
  EXPECT_EQ(camera.ctx()->sensor_mode_count, 4u);
  EXPECT_EQ(camera.ctx()->sensor_register_addr_max, 127u);
  EXPECT_EQ(camera.ctx()->sensor_register_value_max, 255u);
  EXPECT_EQ(camera.ctx()->sensor_register_value_bits, 8u);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, 8261u);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, 20u);
  EXPECT_EQ(d.ExposureMode.value, 1u);
  EXPECT_EQ(d.GainSelector.value, 1u);
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).back(), 1u);
}

// The generated table is the data sheet's, row by row.
TEST(Cmv4000Initialize, InstallsTheInitTableOfTheDataSheet) {
  Quiet quiet;
  Cmv4000Camera camera(194);
  ASSERT_EQ(SAL_CMV4000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_RegisterInitRow* rows = camera.ctx()->sensor_register_init_table;
  ASSERT_NE(rows, nullptr);
  for (size_t i = 0; i < 31; ++i) {
    EXPECT_EQ(rows[i].bit_depth_class, kInitTable[i].depth) << i;
    EXPECT_EQ(rows[i].mode_number, kAny) << i;
    EXPECT_EQ(rows[i].address, kInitTable[i].address) << i;
    for (size_t c = 0; c < 6; ++c) EXPECT_EQ(rows[i].values[c], kInitTable[i].values[c]) << i;
  }
}

// With sensor initialisation disabled the interface still runs and the rows
// and register 86 are written (before the test of the flag); the enable
// leaves the sensor alone, and nothing of the features reaches it.
TEST(Cmv4000Initialize, WithInitDisabledProgramsTheRowsAndNothingElse) {
  Quiet quiet;
  Cmv4000Camera camera(194);
  camera.ctx()->sensor_init_disabled = 1;
  const float exposure = camera.def().ExposureTime.value;
  ASSERT_EQ(SAL_CMV4000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  Writes expected =
      RowsFor(camera.def().SensorBitDepth.value, camera.def().SensorOutputChannelCount.value);
  expected.push_back({86, 14});
  EXPECT_EQ(camera.chip().writes(), expected);
  EXPECT_EQ(camera.chip().trainings(), 0);
  EXPECT_EQ(camera.chip().config_words(),
            std::vector<uint32_t>{1u + 4 * SAL_CMV_BitDepthCode(camera.def().SensorBitDepth.value)});
  EXPECT_TRUE(camera.cam().WritesTo(SAL_CMV4000_REG_EXPOSURE).empty());
  EXPECT_EQ(camera.def().ExposureTime.value, exposure);
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).back(), 1u);
}

TEST(Cmv4000Initialize, SensorType9LeavesRegister86Alone) {
  Quiet quiet;
  Cmv4000Camera camera(248);
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV4000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(),
            RowsFor(camera.def().SensorBitDepth.value, camera.def().SensorOutputChannelCount.value));
}

// A failing step ends Initialize with its code and the form of its place;
// nothing after it is written.
TEST(Cmv4000Initialize, AFailingStepEndsItAtItsPlace) {
  struct Case {
    bool sensor;       // a sensor register's command word fails, else a camera register write
    uint32_t address;
    int line;
    uint32_t last_before;  // the sensor register written last before the failure
  };
  const Case cases[] = {
      {true, 84, 564, 77},    // a row of the table
      {true, 86, 567, 41},    // register 86
      {false, SAL_CMV4000_REG_CHANNELS, 590, 86},  // the bit depth's channel count
      {false, SAL_CMV4000_REG_EXPOSURE, 590, 127}, // the bit depth re-applies the exposure
  };
  for (const Case& c : cases) {
    Cmv4000Camera camera(194);
    camera.FailNextWrite(c.sensor, c.address);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = SAL_CMV4000_Initialize(camera.ctx()); });
    EXPECT_EQ(result, GC_ERR_IO) << c.address;
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS "
                       "in:../Layers/SAL/B/SAL_CMV4000_Handlers SAL_CMV4000_Initialize/Line:" +
                       std::to_string(c.line)),
              std::string::npos)
        << c.address << "\n" << log;
    const Writes writes = camera.chip().writes();
    ASSERT_FALSE(writes.empty()) << c.address;
    EXPECT_EQ(writes.back().address, c.last_before) << c.address;
    // Nothing after the failing step: no exposure word, no frame counts of
    // the last step.
    EXPECT_TRUE(camera.cam().WritesTo(SAL_CMV4000_REG_FRAME_DELAY).empty()) << c.address;
  }
}

// ---------------------------------------------------------------------------
// Bit depth and output channels

TEST(Cmv4000BitDepth, TwelveBitsForceFourChannelsAndTheirColumn) {
  Quiet quiet;
  Cmv4000Camera camera(194, 4);
  SAL_Context* ctx = camera.ctx();
  // The context as Initialize leaves it, without a training at 16 channels.
  ctx->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV4000_Initialize(ctx), GC_ERR_SUCCESS);
  ctx->sensor_init_disabled = 0;
  camera.chip().ClearLog();
  camera.cam().SetReg(SAL_CMV4000_REG_CHANNELS, 0xFFFFFF8F);
  camera.def().SensorBitDepth.min = 8;
  camera.def().SensorBitDepth.max = 12;
  camera.def().SensorBitDepth.inc = 2;
  ASSERT_EQ(SAL_CMV4000_SetSensorBitDepth(ctx, 12), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().Reg(SAL_CMV4000_REG_CHANNELS), 0xFFFFFFCFu);  // code 4 in bits 4..6
  EXPECT_EQ(camera.def().SensorOutputChannelCount.value, 4u);
  EXPECT_EQ(camera.def().SensorOutputChannelCount.min, 4u);
  EXPECT_EQ(camera.def().SensorOutputChannelCount.max, 4u);
  EXPECT_EQ(camera.chip().Reg(72), 2u);
  EXPECT_EQ(camera.chip().Reg(80), 136u);
  EXPECT_EQ(camera.chip().Reg(81), 136u);
  EXPECT_EQ(camera.chip().Reg(112), 2u);  // the 12-bit rows, not the 10-bit ones
  EXPECT_EQ(camera.chip().Reg(116), 11u);
  EXPECT_NE(FindWrites(camera.chip().writes(), RowsFor(12, 4)), std::string::npos);
  EXPECT_FALSE(camera.cam().WritesTo(SAL_CMV4000_REG_EXPOSURE).empty());  // exposure re-applied

  // The range is now 4 to 4: 8 channels are refused and nothing changes.
  camera.chip().ClearLog();
  camera.cam().board().ClearLog();
  EXPECT_EQ(SAL_CMV4000_SetSensorOutputChannelCount(ctx, 8), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(camera.def().SensorOutputChannelCount.value, 4u);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

TEST(Cmv4000BitDepth, ChannelCodeOfTheCameraRegister) {
  const std::pair<uint32_t, uint32_t> cases[] = {{64, 0}, {32, 1}, {16, 2}, {8, 3},
                                                 {4, 4},  {2, 5},  {22, 5}, {48, 5}};
  for (auto [channels, code] : cases) {
    EXPECT_EQ(SAL_CMV4000_ChannelCode(channels), code) << channels;
  }
}

// Setters of the sensor timing refuse while acquisition runs, touching
// nothing.
TEST(Cmv4000BitDepth, TimingSettersRefuseWhileAcquiring) {
  Cmv4000Camera camera(194);
  camera.OpenWindow();
  camera.ctx()->acquisition_running = 1;
  struct Case {
    const char* name;
    int32_t (*call)(SAL_Context*);
  };
  const Case cases[] = {
      {"SAL_CMV4000_SetExposureMode", [](SAL_Context* c) { return SAL_CMV4000_SetExposureMode(c, 2); }},
      {"SAL_CMV4000_SetSensorOutputChannelCount",
       [](SAL_Context* c) { return SAL_CMV4000_SetSensorOutputChannelCount(c, 16); }},
      {"SAL_CMV4000_SetSensorBitDepth",
       [](SAL_Context* c) { return SAL_CMV4000_SetSensorBitDepth(c, c->definition.SensorBitDepth.value); }},
  };
  for (const Case& c : cases) {
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = c.call(camera.ctx()); });
    EXPECT_EQ(result, GC_ERR_ACCESS_DENIED) << c.name;
    EXPECT_NE(log.find(std::string(c.name) + " ERROR: acquisition is running\n"), std::string::npos)
        << c.name << "\n" << log;
  }
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// ---------------------------------------------------------------------------
// Exposure

// The words as the data sheet computes them.
struct Expected {
  uint32_t e;
  uint32_t delay;
  float fot;
  float line;
};
Expected Compute(float t, float clock_hz, uint32_t depth, uint32_t channels, uint32_t h,
                 uint32_t height) {
  const float clk = clock_hz / depth / 1000000;
  const uint32_t n = 16 / channels;
  const float fot = (h + 2 * n) * 129 / clk;
  const float line = n * 129 / clk;
  const double e_raw = (t - (float)(h * 0.43 * 129 / clk)) * 1000 * 0.25;
  uint32_t e = e_raw <= 0 ? 0 : static_cast<uint32_t>(e_raw);
  if (e < 255) e = 255;
  const uint32_t f = static_cast<uint32_t>((line * height + fot) * 1000 * 0.25);
  return {e, f < e ? 0 : f - e, fot, line};
}

TEST(Cmv4000Exposure, WritesTheWordsOfClockDepthChannelsFotAndHeight) {
  struct Case {
    float t;
    float clock_hz;
    uint32_t depth;
    uint32_t channels;
    uint32_t h;
    uint32_t height;
  };
  const Case cases[] = {
      {10000.0f, 480e6f, 8, 16, 8, 2048},   {10000.0f, 480e6f, 10, 16, 8, 2048},
      {2500.5f, 480e6f, 12, 4, 8, 1024},    {100000.0f, 240e6f, 8, 8, 20, 16},
      {5000.0f, 400e6f, 8, 2, 0, 2048},     {1234567.0f, 480e6f, 12, 4, 255, 1},
  };
  for (const Case& c : cases) {
    Cmv4000Camera camera(194);
    camera.OpenWindow();
    camera.chip().SetReg(SAL_CMV4000_SREG_FOT, c.h);
    SAL_CameraDefinition& d = camera.def();
    d.DeviceClockFrequency.value = c.clock_hz;
    d.SensorBitDepth.value = c.depth;
    d.SensorOutputChannelCount.value = c.channels;
    d.Height.value = c.height;
    const Expected x = Compute(c.t, c.clock_hz, c.depth, c.channels, c.h, c.height);
    ASSERT_EQ(SAL_CMV4000_SetExposureTime(camera.ctx(), c.t), GC_ERR_SUCCESS) << c.t;
    EXPECT_EQ(camera.cam().WritesTo(79), std::vector<uint32_t>{x.e}) << c.t;
    EXPECT_EQ(camera.cam().WritesTo(80), std::vector<uint32_t>{x.delay}) << c.t;
    EXPECT_EQ(d.ExposureTime.value, c.t);
    EXPECT_EQ(d.PreciseFOT.value, x.fot);
    EXPECT_EQ(d.PreciseLinePeriod.value, x.line);
    EXPECT_EQ(d.LinesPerFrame.value, c.height);
    EXPECT_EQ(d.CamCalcHighFpsCorrectionRatio.value, 0.75f);
    EXPECT_EQ(d.CamCalcHighFpsCorrectionBoundary.value, 10000.0f);
  }
}

// Below the minimum the time is raised to it; a short exposure whose
// overhead exceeds it (a negative difference) is written as 255.
TEST(Cmv4000Exposure, ShortTimesRaiseToTheMinimumAndTheWordTo255) {
  Cmv4000Camera camera(194);
  camera.OpenWindow();
  SAL_CameraDefinition& d = camera.def();
  d.DeviceClockFrequency.value = 480e6f;
  d.SensorBitDepth.value = 8;
  d.SensorOutputChannelCount.value = 16;
  camera.chip().SetReg(SAL_CMV4000_SREG_FOT, 255);  // overhead 14145 / clk above the minimum
  float minimum = 0;
  ASSERT_EQ(SAL_CMV4000_GetExposureTime_Min(camera.ctx(), &minimum), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(minimum, 1109.4f / 60.0f + 1);
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(
      2, [&] { result = SAL_CMV4000_SetExposureTime(camera.ctx(), 1.0f); });
  ASSERT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_CMV4000_SetExposureTime Warning: Exposure time is limited by min 19us\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(d.ExposureTime.value, minimum);
  EXPECT_EQ(camera.cam().WritesTo(79), std::vector<uint32_t>{255u});
}

TEST(Cmv4000Exposure, AboveTheMaximumOrWithoutAClockIsRefused) {
  Cmv4000Camera camera(194);
  camera.OpenWindow();
  SAL_CameraDefinition& d = camera.def();
  d.DeviceClockFrequency.value = 480e6f;
  d.SensorBitDepth.value = 8;
  int32_t result = 0;
  std::string log = kvtest::LoggedAt(
      4, [&] { result = SAL_CMV4000_SetExposureTime(camera.ctx(), 17000004.0f); });
  EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("SAL_CMV4000_SetExposureTime ERROR: out of range (19us, 17000000us)\n"),
            std::string::npos)
      << log;
  // A stopped clock makes the minimum endless: refused, nothing written.
  d.DeviceClockFrequency.value = 0.0f;
  log = kvtest::LoggedAt(4, [&] { result = SAL_CMV4000_SetExposureTime(camera.ctx(), 1000.0f); });
  EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
  // No output channels: no line period, refused.
  d.DeviceClockFrequency.value = 480e6f;
  d.SensorOutputChannelCount.value = 0;
  log = kvtest::LoggedAt(4, [&] { result = SAL_CMV4000_SetExposureTime(camera.ctx(), 1000.0f); });
  EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(camera.cam().WritesTo(79).empty());
  EXPECT_TRUE(camera.cam().WritesTo(80).empty());
}

// The conversions saturate: no clock, or an overhead above the time, gives
// defined words.
TEST(Cmv4000Exposure, WordsSaturateWithoutAClockOrWithANegativeDifference) {
  const SAL_CMV4000_ExposureWords stopped = SAL_CMV4000_ComputeExposure(1000, 0, 8, 16, 8, 2048);
  EXPECT_EQ(stopped.exposure, 255u);
  EXPECT_EQ(stopped.frame_delay, std::numeric_limits<uint32_t>::max() - 255u);
  const SAL_CMV4000_ExposureWords negative =
      SAL_CMV4000_ComputeExposure(-50000.0f, 480e6f, 8, 16, 8, 2048);
  EXPECT_EQ(negative.exposure, 255u);
  const SAL_CMV4000_ExposureWords no_depth = SAL_CMV4000_ComputeExposure(1000, 480e6f, 0, 16, 8, 2);
  EXPECT_EQ(no_depth.exposure, 255u);
}

// ---------------------------------------------------------------------------
// Gain

TEST(Cmv4000Gain, AnalogStepsOfTheGainInDecibels) {
  struct Case {
    float db;
    uint32_t step;
  };
  const Case cases[] = {{-20.0f, 0}, {-1.58f, 0}, {0.0f, 1}, {1.5f, 2}, {3.0f, 3},
                        {4.0f, 4},  {6.0f, 5},   {7.0f, 6}, {8.52f, 7}, {20.0f, 7}};
  const float kStepGain[8] = {1.0f, 1.2f, 1.4f, 1.6f, 2.0f, 2.4f, 2.8f, 3.2f};
  Cmv4000Camera camera(194);
  camera.OpenWindow();
  ASSERT_EQ(SAL_CMV4000_SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(camera.ctx()->analog_gain_base, 1.2f);
  EXPECT_EQ(camera.def().Gain.min, SAL_LinearToDecibel(0.8333333134651184));
  EXPECT_EQ(camera.def().Gain.max, SAL_LinearToDecibel(3.2 / 1.2f));
  for (const Case& c : cases) {
    ASSERT_EQ(SAL_CMV4000_SetGain(camera.ctx(), c.db), GC_ERR_SUCCESS) << c.db;
    EXPECT_EQ(camera.chip().Reg(102), c.step & 3) << c.db;
    EXPECT_EQ(camera.chip().Reg(121), c.step >> 2) << c.db;
    const float reported = SAL_LinearToDecibel(kStepGain[c.step] / 1.2f);
    float gain = 0;
    ASSERT_EQ(SAL_CMV4000_GetGain(camera.ctx(), &gain), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(gain, reported) << c.db;
    EXPECT_FLOAT_EQ(camera.def().Gain.value, reported) << c.db;
  }
  EXPECT_NEAR(camera.def().Gain.value, 8.52f, 0.01f);
}

TEST(Cmv4000Gain, DigitalSelectorDrivesTheCameraGainAndKeepsTheOffset) {
  Cmv4000Camera camera(194);
  camera.OpenWindow();
  camera.def().SensorBitDepth.value = 8;
  camera.cam().SetReg(SAL_REG_DIGITAL_OFFSET, 5u << 8);
  ASSERT_EQ(SAL_CMV4000_SetGainSelector(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_NEAR(camera.def().Gain.min, -114.39f, 0.01f);
  EXPECT_NEAR(camera.def().Gain.max, 30.10f, 0.01f);
  ASSERT_EQ(SAL_CMV4000_SetGain(camera.ctx(), 6.0206f), GC_ERR_SUCCESS);
  EXPECT_NEAR(camera.cam().Reg(SAL_REG_DIGITAL_GAIN), 2u << 19, 2);
  EXPECT_EQ(camera.cam().Reg(SAL_REG_DIGITAL_OFFSET), 5u << 8);
  EXPECT_NEAR(camera.def().Gain.value, 6.0206f, 0.001f);
  EXPECT_TRUE(camera.chip().writes().empty());

  // Selector 3 is unknown: refused, the selector kept.
  EXPECT_EQ(SAL_CMV4000_SetGainSelector(camera.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(camera.def().GainSelector.value, 2u);
}

// ---------------------------------------------------------------------------
// Raw black level

TEST(Cmv4000BlackLevel, FourteenBitOffsetAroundSeventy) {
  struct Case {
    uint32_t value;
    int32_t result;
    uint32_t r100;
    uint32_t r101;
  };
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, 186, 63},  {20, GC_ERR_SUCCESS, 206, 63},
      {69, GC_ERR_SUCCESS, 255, 63}, {70, GC_ERR_SUCCESS, 0, 0},
      {8261, GC_ERR_SUCCESS, 255, 31},
      // Above the advertised 8261 the offset would pass the fourteen-bit
      // sign (16453 would read back as 69): refused, nothing written.
      {8262, GC_ERR_INVALID_PARAMETER, 0, 0}, {16453, GC_ERR_INVALID_PARAMETER, 0, 0},
      {16454, GC_ERR_INVALID_PARAMETER, 0, 0},
  };
  for (const Case& c : cases) {
    Cmv4000Camera camera(194);
    camera.OpenWindow();
    EXPECT_EQ(SAL_CMV4000_SetBlackLevelOffset(camera.ctx(), c.value), c.result) << c.value;
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_TRUE(camera.chip().writes().empty()) << c.value;
      continue;
    }
    EXPECT_EQ(camera.chip().writes(), (Writes{{100, c.r100}, {101, c.r101}})) << c.value;
    uint32_t back = 0;
    ASSERT_EQ(SAL_CMV4000_GetBlackLevelOffset(camera.ctx(), &back), GC_ERR_SUCCESS);
    EXPECT_EQ(back, c.value) << c.value;
  }
}

// ---------------------------------------------------------------------------
// Line window and exposure mode

TEST(Cmv4000Window, HeightAndFirstLineReachTheSensorWhenTheRegionIsValid) {
  Cmv4000Camera camera(194);
  camera.OpenWindow();
  SAL_CameraDefinition& d = camera.def();
  d.OffsetY.value = 0;
  const uint32_t height = d.HeightMax.value / 2 - (d.HeightMax.value / 2) % d.Height.inc;
  ASSERT_EQ(SAL_CMV4000_SetHeight(camera.ctx(), height), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Height.value, height);
  EXPECT_EQ(camera.chip().writes(), (Writes{{1, height & 0xFF}, {2, height >> 8}}));
  EXPECT_FALSE(camera.cam().WritesTo(SAL_REG_IMAGE_SIZE).empty());

  camera.chip().ClearLog();
  const uint32_t offset = d.OffsetY.inc != 0 ? 16 * d.OffsetY.inc : 16;
  ASSERT_EQ(SAL_CMV4000_SetOffsetY(camera.ctx(), offset), GC_ERR_SUCCESS);
  EXPECT_EQ(d.OffsetY.value, offset);
  EXPECT_EQ(camera.chip().writes(), (Writes{{3, offset & 0xFF}, {4, offset >> 8}}));

  // A region past the sensor is refused by the check; nothing is written.
  camera.chip().ClearLog();
  Quiet quiet;
  EXPECT_NE(SAL_CMV4000_SetHeight(camera.ctx(), d.HeightMax.value + d.Height.inc), GC_ERR_SUCCESS);
  EXPECT_NE(SAL_CMV4000_SetOffsetY(camera.ctx(), d.HeightMax.value), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(d.Height.value, height);
  EXPECT_EQ(d.OffsetY.value, offset);
}

// A line count, first line or channel code the hardware refuses is
// answered and not kept; the retry writes and keeps it.
TEST(Cmv4000Window, ARefusedWriteIsAnsweredAndNotKept) {
  using Stored = const uint32_t&;  // the definition's value itself
  struct Case {
    const char* what;
    bool sensor;
    uint32_t address;
    int32_t (*call)(SAL_Context*, uint32_t);
    Stored (*stored)(const SAL_CameraDefinition&);
    uint32_t value;
  };
  const Case cases[] = {
      {"height low", true, 1, &SAL_CMV4000_SetHeight,
       [](const SAL_CameraDefinition& d) -> Stored { return d.Height.value; }, 512},
      {"height high", true, 2, &SAL_CMV4000_SetHeight,
       [](const SAL_CameraDefinition& d) -> Stored { return d.Height.value; }, 512},
      {"first line low", true, 3, &SAL_CMV4000_SetOffsetY,
       [](const SAL_CameraDefinition& d) -> Stored { return d.OffsetY.value; }, 64},
      {"first line high", true, 4, &SAL_CMV4000_SetOffsetY,
       [](const SAL_CameraDefinition& d) -> Stored { return d.OffsetY.value; }, 64},
      {"channel code", false, SAL_CMV4000_REG_CHANNELS, &SAL_CMV4000_SetSensorOutputChannelCount,
       [](const SAL_CameraDefinition& d) -> Stored { return d.SensorOutputChannelCount.value; },
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cmv4000Camera camera(194);
    camera.OpenWindow();
    SAL_CameraDefinition& d = camera.def();
    d.OffsetY.value = 0;
    d.Height.value = 256;
    d.SensorOutputChannelCount.value = 16;
    d.SensorOutputChannelCount.min = 4;
    d.SensorOutputChannelCount.max = 16;
    Quiet quiet;
    ASSERT_NO_FATAL_FAILURE(ExpectRefusedWriteNotKept(
        camera.ctx(), c.call, c.stored(d), c.value,
        [&] { camera.FailNextWrite(c.sensor, c.address); }));
  }
}

TEST(Cmv4000ExposureMode, ReplacesBitsOneToThreeOfRegister23) {
  Cmv4000Camera camera(194);
  camera.cam().SetReg(SAL_CMV4000_REG_EXPOSURE_MODE, 0xFFFFFFF1);
  ASSERT_EQ(SAL_CMV4000_SetExposureMode(camera.ctx(), 10), GC_ERR_SUCCESS);  // 10 & 7 = 2
  EXPECT_EQ(camera.cam().Reg(SAL_CMV4000_REG_EXPOSURE_MODE), 0xFFFFFFF5u);
  EXPECT_EQ(camera.def().ExposureMode.value, 10u);
}

TEST(Cmv4000Handlers, NullContextGivesTheFileForm) {
  const std::string log = kvtest::LoggedAt(4, [] {
    EXPECT_EQ(SAL_CMV4000_Initialize(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV4000_SetExposureTime(nullptr, 1.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV4000_SetGain(nullptr, 1.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV4000_SetBlackLevelOffset(nullptr, 1), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_CMV4000_Handlers "
                     "SAL_CMV4000_SetGain/Line:"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace test_cmv4000_test
