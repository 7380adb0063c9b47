// The back-side illuminated GSENSE2020 handlers (models 843 and 844) on a kit
// board with the kit's GSENSE chip in its BSI form (a training finishes only
// while sensor register 1 bit 3 is set), the power stage converter on
// register 76 and the clock manager's port; the context is built by the
// product's own model select of the camera's row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE2020_BSI_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE2020_Handlers.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/gsense_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_gsense2020_bsi_test {
namespace {

using fakehw::GsenseChip;
using gsense_test::Entries;
using gsense_test::Writes;

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr uint32_t kMono = 843;
constexpr uint32_t kColour = 844;
constexpr uint32_t kModels[] = {kMono, kColour};

// One unit of 12 clocks at 600 MHz (us).
constexpr float kUnitUs = 0.02f;

// The registers the sensor enable writes, in order.
constexpr std::pair<uint32_t, uint16_t> kEnableRegisters[] = {
    {15, 0x6E02}, {14, 0xB70F}, {13, 0xF07F}, {12, 0x8A55}, {11, 0xA810}, {10, 0x0915},
    {9, 0x099F},  {8, 0x17F5},  {7, 0x89F1},  {6, 0x6215},  {5, 0x6BA0},  {4, 0x0077},
    {3, 0x77DB},  {2, 0xC9E6},  {1, 0x3B32},  {0, 0xB103}};

// The timing programs as position and data word, in load order.
using TimingRows = std::vector<std::pair<uint32_t, uint32_t>>;
const TimingRows kTimingMode1 = {
    {0, 0x40113},   {2, 0x40013},   {3, 0x40413},   {5, 0x40013},   {6, 0x47213},
    {18, 0x47212},  {30, 0x43212},  {46, 0x42212},  {48, 0x42012},  {49, 0x42002},
    {50, 0x42402},  {54, 0x42802},  {57, 0x42A02},  {88, 0x40A02},  {102, 0x40202},
    {124, 0x40206}, {126, 0x40A06}, {158, 0x40A02}, {202, 0x40202}, {204, 0x40216},
    {208, 0x41216}, {220, 0x41212}, {240, 0x40212}, {241, 0x40210}, {242, 0x40211},
    {243, 0x80215}, {265, 0x80015}, {269, 0x80011}, {4095, 0x180031}};
const TimingRows kTimingOther = {
    {0, 0x40011},   {1, 0x40113},   {4, 0x40013},   {6, 0x40413},   {7, 0x40453},
    {8, 0x40053},   {10, 0x47253},  {20, 0x47252},  {34, 0x43252},  {56, 0x42052},
    {58, 0x42002},  {60, 0x42442},  {62, 0x42C42},  {63, 0x42842},  {65, 0x42A42},
    {90, 0x40A42},  {124, 0x40242}, {126, 0x40206}, {128, 0x40A06}, {150, 0x40A06},
    {153, 0x40A06}, {160, 0x40A02}, {204, 0x40202}, {206, 0x40216}, {208, 0x41216},
    {220, 0x41216}, {223, 0x41216}, {230, 0x41212}, {260, 0x40212}, {262, 0x40210},
    {264, 0x40211}, {266, 0x80211}, {268, 0x80215}, {280, 0x80211}, {284, 0x80215},
    {322, 0x80015}, {329, 0x80011}, {4095, 0x180031}};

// The supply and bias tables: DAC select, address, channel, calculator,
// volts, LDAC, power enable, pause.
const PowerStageStep kPowerOff[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0},
    {2, 0, 1, 4, 0.0, 1, 0, 0}, {2, 0, 3, 4, 0.0, 1, 0, 0}, {2, 0, 4, 4, 0.0, 1, 0, 0},
    {2, 0, 5, 4, 0.0, 1, 0, 0}, {2, 0, 6, 4, 0.0, 1, 0, 0}, {2, 0, 7, 4, 0.0, 1, 0, 0},
    {2, 6, 0, 4, 0.0, 1, 0, 0}, {2, 6, 2, 4, 0.0, 1, 0, 0}, {2, 6, 3, 3, 0.0, 1, 0, 0},
    {2, 6, 4, 4, 0.0, 1, 0, 0}, {2, 6, 5, 5, 0.0, 1, 0, 0}, {2, 6, 6, 4, 0.0, 1, 0, 0},
    {2, 6, 7, 4, 0.0, 1, 0, 0}};
const PowerStageStep kPowerSupply[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0}, {1, 0, 1, 1, 2.2, 1, 0, 0}, {1, 0, 2, 2, 2.0, 1, 0, 0},
    {1, 0, 4, 1, 3.7, 1, 0, 0}, {1, 0, 8, 2, 3.5, 1, 0, 0}, {0, 0, 0, 0, 0.0, 0, 3, 0}};
const PowerStageStep kPowerRun[] = {
    {2, 0, 1, 4, 3.8, 1, 3, 0}, {2, 0, 3, 4, 3.8, 1, 3, 0}, {2, 0, 4, 4, 0.0, 1, 3, 0},
    {2, 0, 5, 4, 3.8, 1, 3, 0}, {2, 0, 6, 4, 0.0, 1, 3, 0}, {2, 0, 7, 4, 0.8, 1, 3, 0},
    {2, 6, 0, 4, 0.0, 1, 3, 0}, {2, 6, 2, 4, 0.0, 1, 3, 0}, {2, 6, 3, 3, 3.5, 1, 3, 0},
    {2, 6, 4, 4, 0.0, 1, 3, 0}, {2, 6, 5, 5, 0.0, 1, 3, 0}, {2, 6, 6, 4, 0.0, 1, 3, 0},
    {2, 6, 7, 4, 0.0, 1, 3, 0}};
const PowerStageStep kPowerOn[] = {{0, 0, 0, 0, 0.0, 0, 7, 0}};

using cmv_test::Quiet;

GsenseChip::Options BsiChip() {
  GsenseChip::Options options;
  options.train_needs_reg1_bit3 = true;
  return options;
}

// A camera of a BSI model built by its select, with the power stage
// converter, ready for Initialize.
class Camera : public gsense_test::ReadyCamera {
 public:
  explicit Camera(uint32_t model = kMono, const GsenseChip::Options& chip = BsiChip())
      : ReadyCamera(model, chip) {
    InstallPowerDac();
  }

  std::vector<uint32_t> DacWords() { return InstallPowerDac().words(); }
};

using PortEntry = std::tuple<uint32_t, uint32_t, uint32_t>;
std::vector<PortEntry> EntriesOf(const fakehw::ClockManagerPort& port, size_t from = 0) {
  std::vector<PortEntry> out;
  const auto entries = port.entries();
  for (size_t i = from; i < entries.size(); ++i) {
    out.emplace_back(entries[i].address, entries[i].value, entries[i].keep_mask);
  }
  return out;
}

// The clock manager program that asks for `mhz` on the first output and 200
// MHz on the second, as the common clock setter writes it on a board of its
// own (run on the test thread's virtual clock).
std::vector<PortEntry> ClockProgram(float mhz) {
  fakehw::VirtualClock clock;
  sal_common_test::BoardCamera reference;
  auto port = fakehw::InstallClockManagerPort(reference.board(), kUnit, {});
  float c0 = mhz, c1 = 200.0f, c2 = 0.0f;
  EXPECT_EQ(SAL_Common_SetClock(reference.ctx(), &c0, &c1, &c2), GC_ERR_SUCCESS) << mhz;
  return EntriesOf(*port);
}

// The converter words of one full power-up: off, supply, bias and enable
// tables, as the common power stage setter writes them on a board of its
// own.
std::vector<uint32_t> PowerUpWords() {
  fakehw::VirtualClock clock;
  sal_common_test::BoardCamera reference;
  auto dac = fakehw::InstallPowerStageDac(reference.board(), kUnit, {});
  SAL_Context* c = reference.ctx();
  EXPECT_EQ(SAL_CMV_PowerStageInit(c, kPowerOff, sizeof(kPowerOff)), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_CMV_PowerStageInit(c, kPowerSupply, sizeof(kPowerSupply)), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_CMV_PowerStageInit(c, kPowerRun, sizeof(kPowerRun)), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_CMV_PowerStageInit(c, kPowerOn, sizeof(kPowerOn)), GC_ERR_SUCCESS);
  return dac->words();
}

// What the enable writes to the sensor: the 16 registers, then the
// register-0 write that waits.
Writes EnableWrites() {
  Writes w;
  for (const auto& [reg, value] : kEnableRegisters) w.push_back({reg, 0xFFFF, value, false});
  w.push_back({0, 0, 0, true});
  return w;
}

// How many times `part` occurs as a contiguous run in `all`.
template <typename T>
int Occurrences(const std::vector<T>& all, const std::vector<T>& part) {
  int count = 0;
  for (size_t i = 0; i + part.size() <= all.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < part.size() && same; ++k) same = all[i + k] == part[k];
    if (same) ++count;
  }
  return count;
}

size_t FirstWrite(Camera& camera, uint32_t address) {
  const std::vector<fakehw::Board::Write> log = camera.cam().board().write_log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].unit == kUnit && log[i].address == address) return i;
  }
  return log.size();
}

// ---------------------------------------------------------------------------
// Selects and fill

TEST(Gsense2020BsiSelect, BothModelsInstallTheBsiHandlers) {
  for (uint32_t model : kModels) {
    SCOPED_TRACE(model);
    Camera camera(model);
    ASSERT_NE(camera.row(), nullptr);
    const SAL_Handlers& s = camera.slots();
    EXPECT_EQ(s.FillSalHandlers, camera.row()->FillSalHandlers);
    EXPECT_EQ(s.Initialize, &SAL_GSENSE2020BSI_Initialize);
    EXPECT_EQ(s.EnableSensor, &SAL_GSENSE2020BSI_EnableSensor);
    EXPECT_EQ(s.DisableSensor, &SAL_GSENSE2020_DisableSensor);
    EXPECT_EQ(s.SetSensorTimingMode, &SAL_GSENSE2020BSI_SetSensorTimingMode);
    EXPECT_EQ(s.SetDeviceClockFrequency, &SAL_GSENSE2020BSI_SetDeviceClockFrequency);
    EXPECT_EQ(s.SetSensorLinePeriod, &SAL_GSENSE2020BSI_SetSensorLinePeriod);
    EXPECT_EQ(s.SetExposureTime, &SAL_GSENSE2020BSI_SetExposureTime);
    EXPECT_EQ(s.GetExposureTime_Min, &SAL_GSENSE2020BSI_GetExposureTime_Min);
    EXPECT_EQ(s.SetSensorBitDepth, &SAL_GSENSE2020BSI_SetSensorBitDepth);
    EXPECT_EQ(s.UpdateSensorMode, &SAL_GSENSE2020BSI_UpdateSensorMode);
    EXPECT_EQ(s.SetWidth, &SAL_GSENSE2020_SetWidth);
    EXPECT_EQ(s.SetOffsetY, &SAL_GSENSE2020_SetOffsetY);
    EXPECT_EQ(s.SetExposureMode, &SAL_GSENSE2020_SetExposureMode);
    EXPECT_EQ(s.SetSensorRegister, &SAL_GSENSE2020_SetSensorRegister);
    EXPECT_EQ(s.SetBinningHorizontal, &SAL_SetBinningHorizontal);
    // No shutter switch, no own format check or temperature.
    EXPECT_NE(s.SetSensorShutterMode, &SAL_GSENSE2020_SetSensorShutterMode);
    EXPECT_NE(s.IsPixelFormat_Settable, &SAL_GSENSE2020_IsPixelFormat_Settable);
    EXPECT_NE(s.GetTemperatureImageSensorDieRaw, &SAL_GSENSE2020_GetSensorTemperatureRaw);
  }
}

// ---------------------------------------------------------------------------
// Initialize

// The open powers the sensor up with its 16 registers, trains it, asks the
// clock manager for half the clock rate and runs timing mode 0 at 330
// units; bit 6 of 64 is set, 77 carries readout 2 and line field 255, 73
// goes 0 then 1.
TEST(Gsense2020BsiInitialize, OpensAtTheShortestLineOfTimingMode0) {
  const std::vector<PortEntry> at300 = ClockProgram(300.0f);
  for (uint32_t model : kModels) {
    SCOPED_TRACE(model);
    Camera camera(model);
    Quiet quiet;
    ASSERT_EQ(camera.slots().Initialize(camera.ctx()), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = camera.def();
    EXPECT_EQ(d.SensorTimingMode.value, 0u);
    EXPECT_EQ(d.SensorBitDepth.value, 11u);
    EXPECT_NEAR(d.SensorLinePeriod.value, 330 * kUnitUs, 1e-4);
    EXPECT_NEAR(d.SensorLinePeriod.min, 330 * kUnitUs, 1e-4);
    EXPECT_NEAR(d.SensorLinePeriod.max, 4080 * kUnitUs, 1e-3);
    EXPECT_EQ(d.ExposureMode.value, 1u);
    ASSERT_EQ(camera.ctx()->sensor_mode_count, 1u);
    EXPECT_EQ(camera.ctx()->sensor_mode_table[0].binning_pattern,
              d.BinningHorizontalPattern.value);
    EXPECT_EQ(camera.chip().tg_line_length(), 330u);
    EXPECT_EQ(camera.chip().tg_entries().size(), kTimingOther.size() - 1 + 2);
    EXPECT_GE(camera.chip().trainings(), 1);
    EXPECT_EQ(camera.chip().patterns().back(), SAL_GSENSE2020BSI_PATTERN);
    EXPECT_EQ(camera.chip().Reg(1) & 0x8u, 0u);
    EXPECT_EQ(Occurrences(camera.chip().writes(), EnableWrites()), 1);
    EXPECT_TRUE(camera.chip().ignored_commands().empty());
    EXPECT_EQ(EntriesOf(camera.clock_port()), at300);
    const uint32_t control = camera.Reg(SAL_GSENSE2020_REG_CONTROL);
    EXPECT_NE(control & SAL_GSENSE2020_CONTROL_BIT6, 0u);
    EXPECT_NE(control & SAL_GSENSE2020_CONTROL_ENABLE, 0u);
    EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_READOUT) & 0x7FFFu, (255u << 3) | 2u);
    const std::vector<uint32_t> binning = camera.cam().WritesTo(SAL_GSENSE2020_REG_BINNING);
    ASSERT_GE(binning.size(), 2u);
    EXPECT_EQ(binning[binning.size() - 2], 0u);
    EXPECT_EQ(binning.back(), 1u);
    // The clock is set before the sensor is first reached.
    EXPECT_LT(FirstWrite(camera, SAL_REG_CLOCK_CONTROL),
              FirstWrite(camera, SAL_GSENSE2020_REG_ACCESS));
  }
}

// With sensor initialisation disabled the sensor, its clock and the timing
// generator are left alone; the camera logic is still set up.
TEST(Gsense2020BsiInitialize, SensorInitDisabledLeavesTheSensorAlone) {
  Camera camera;
  camera.ctx()->sensor_init_disabled = 1;
  Quiet quiet;
  ASSERT_EQ(camera.slots().Initialize(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(camera.chip().trainings(), 0);
  EXPECT_EQ(camera.chip().tg_sessions(), 0);
  EXPECT_TRUE(camera.clock_port().entries().empty());
  EXPECT_TRUE(camera.DacWords().empty());
  EXPECT_NE(camera.Reg(SAL_GSENSE2020_REG_CONTROL) & SAL_GSENSE2020_CONTROL_BIT6, 0u);
  EXPECT_FALSE(camera.cam().WritesTo(SAL_GSENSE2020_REG_EXPOSURE).empty());
  EXPECT_NEAR(camera.def().SensorLinePeriod.value, 330 * kUnitUs, 1e-4);
}

// ---------------------------------------------------------------------------
// Line timing

TEST(Gsense2020BsiLinePeriod, MinimumOfBitDepthAndTimingMode) {
  struct Case {
    uint32_t bits;
    uint32_t mode;
    float us;
  };
  const Case cases[] = {
      {11, 1, 5.4f}, {11, 0, 6.6f}, {11, 2, 6.6f}, {10, 1, 11.2f}, {12, 0, 11.2f}};
  Camera camera;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, mode " << c.mode);
    camera.def().SensorBitDepth.value = c.bits;
    camera.def().SensorTimingMode.value = c.mode;
    float minimum = 0.0f;
    ASSERT_EQ(SAL_GSENSE2020BSI_GetSensorLinePeriod_Min(camera.ctx(), &minimum), GC_ERR_SUCCESS);
    EXPECT_NEAR(minimum, c.us, 1e-4);
    EXPECT_EQ(camera.def().SensorLinePeriod.min, minimum);
  }
}

// The generator gets the program of the timing mode; at the shortest line
// the row before the line end is left out (the line-end row lands on its
// position), at any longer line every row is written; two empty entries
// close the line.
TEST(Gsense2020BsiLinePeriod, TimingProgramOfTheModeAndLineLength) {
  struct Case {
    uint32_t mode;
    uint32_t length;
    const TimingRows* rows;
    uint32_t skipped;  // position left out; kNone none
    size_t written;
  };
  constexpr uint32_t kNone = UINT32_MAX;
  const Case cases[] = {{1, 270, &kTimingMode1, 269, 28}, {1, 271, &kTimingMode1, kNone, 29},
                        {0, 330, &kTimingOther, 329, 37}, {0, 331, &kTimingOther, kNone, 38},
                        {3, 400, &kTimingOther, kNone, 38}};
  Camera camera;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", length " << c.length);
    camera.def().SensorTimingMode.value = c.mode;
    ASSERT_EQ(SAL_GSENSE2020BSI_InitTimingGenerator(camera.ctx(), c.length), GC_ERR_SUCCESS);
    Entries expected;
    for (const auto& [position, data] : *c.rows) {
      if (position == c.skipped) continue;
      const uint32_t index = static_cast<uint32_t>(expected.size());
      expected.push_back({index, position == 4095 ? c.length - 1 : position, data});
    }
    ASSERT_EQ(expected.size(), c.written);
    const uint32_t n = static_cast<uint32_t>(expected.size());
    expected.push_back({n, 0, 0});
    expected.push_back({n + 1, 0, 0});
    EXPECT_EQ(camera.chip().tg_entries(), expected);
    EXPECT_EQ(camera.chip().tg_line_length(), c.length);
    EXPECT_FALSE(camera.chip().tg_programming());
  }
}

// The line period keeps the value asked for (held to the minimum); the
// generator runs the rounded length and the exposure is re-applied.
TEST(Gsense2020BsiLinePeriod, KeepsTheRequestAndLoadsTheRoundedLength) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  SAL_CameraDefinition& d = camera.def();
  struct Case {
    float request;
    float kept;
    uint32_t length;
  };
  for (const Case& c : {Case{7.01f, 7.01f, 351}, Case{3.0f, 6.6f, 330}, Case{81.6f, 81.6f, 4080}}) {
    SCOPED_TRACE(c.request);
    camera.cam().board().ClearLog();
    Quiet quiet;
    ASSERT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), c.request), GC_ERR_SUCCESS);
    EXPECT_NEAR(d.SensorLinePeriod.value, c.kept, 1e-5);
    EXPECT_EQ(camera.chip().tg_line_length(), c.length);
    EXPECT_EQ(camera.cam().WritesTo(SAL_GSENSE2020_REG_EXPOSURE).size(), 1u);
  }
  EXPECT_EQ(d.SensorLinePeriod.value, 81.6f);

  const int sessions = camera.chip().tg_sessions();
  std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), 4080 * kUnitUs + 1.5f),
              GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("SAL_GSENSE2020BSI_SetSensorLinePeriod ERROR: Line period "),
            std::string::npos)
      << log;
  EXPECT_EQ(camera.chip().tg_sessions(), sessions);
}

// A timing mode change takes the mode's minimum and program and re-applies
// the line period and the exposure.
TEST(Gsense2020BsiTimingMode, ChangeReloadsTheProgramOfTheMode) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  SAL_CameraDefinition& d = camera.def();
  Quiet quiet;
  ASSERT_EQ(camera.slots().SetSensorTimingMode(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(d.SensorTimingMode.value, 1u);
  EXPECT_NEAR(d.SensorLinePeriod.min, 270 * kUnitUs, 1e-4);
  // 6.6 us stays: it is above the new minimum. The program is mode 1's.
  EXPECT_NEAR(d.SensorLinePeriod.value, 330 * kUnitUs, 1e-4);
  EXPECT_EQ(camera.chip().tg_line_length(), 330u);
  ASSERT_EQ(camera.chip().tg_entries().size(), kTimingMode1.size() + 2);
  EXPECT_EQ(camera.chip().tg_entries()[0].data, kTimingMode1[0].second);
  EXPECT_FALSE(camera.cam().WritesTo(SAL_GSENSE2020_REG_EXPOSURE).empty());

  // At the mode's shortest line, back to mode 0: the line grows to its
  // minimum.
  ASSERT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), 5.4f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().tg_line_length(), 270u);
  ASSERT_EQ(camera.slots().SetSensorTimingMode(camera.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_NEAR(d.SensorLinePeriod.value, 330 * kUnitUs, 1e-4);
  EXPECT_EQ(camera.chip().tg_line_length(), 330u);
  EXPECT_EQ(camera.chip().tg_entries().size(), kTimingOther.size() - 1 + 2);
}

TEST(Gsense2020BsiTimingMode, OutOfRangeChangesNothing) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  Quiet quiet;
  EXPECT_NE(camera.slots().SetSensorTimingMode(camera.ctx(), 7), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().SensorTimingMode.value, 0u);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// ---------------------------------------------------------------------------
// Exposure

// The minimum is the time of 0 lines, u x K + 0.5 in float, and is kept as
// the exposure minimum.
TEST(Gsense2020BsiExposure, MinimumIsTheOffsetPlusAHalf) {
  struct Case {
    uint32_t bits;
    uint32_t mode;
    float us;
  };
  const Case cases[] = {{11, 0, 0.02f * 231 + 0.5f}, {11, 1, 0.02f * 221 + 0.5f},
                        {10, 0, 0.02f * 402 + 0.5f}};
  Camera camera;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, mode " << c.mode);
    camera.def().SensorBitDepth.value = c.bits;
    camera.def().SensorTimingMode.value = c.mode;
    float minimum = 0.0f;
    ASSERT_EQ(camera.slots().GetExposureTime_Min(camera.ctx(), &minimum), GC_ERR_SUCCESS);
    EXPECT_NEAR(minimum, c.us, 1e-4);
    EXPECT_EQ(camera.def().ExposureTime.min, minimum);
  }
  float minimum = 0.0f;
  camera.def().SensorBitDepth.value = 11;
  camera.def().SensorTimingMode.value = 0;
  ASSERT_EQ(SAL_GSENSE2020BSI_GetExposureTime_Min(camera.ctx(), &minimum), GC_ERR_SUCCESS);
  EXPECT_NEAR(minimum, 5.12f, 1e-5);
}

// A request below the minimum is raised to it (with a warning) and written
// in lines; a longer one counts lines of the current line period.
TEST(Gsense2020BsiExposure, ShortRequestsAreRaisedToTheMinimum) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  SAL_CameraDefinition& d = camera.def();
  float minimum = 0.0f;
  ASSERT_EQ(camera.slots().GetExposureTime_Min(camera.ctx(), &minimum), GC_ERR_SUCCESS);

  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(camera.slots().SetExposureTime(camera.ctx(), 1.0f), GC_ERR_SUCCESS);
  });
  EXPECT_EQ(d.ExposureTime.value, minimum);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_EXPOSURE), 1u);  // 0 lines
  EXPECT_NE(log.find("SAL_GSENSE2020BSI_SetExposureTime Warning: Exposure time is limited by min "
                     "(5.12)\n"),
            std::string::npos)
      << log;

  // (1000 - 4.62) / 6.6 = 150.8: 151 lines.
  Quiet quiet;
  ASSERT_EQ(camera.slots().SetExposureTime(camera.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(d.ExposureTime.value, 1000.0f);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_EXPOSURE), 152u);
  float read = 0.0f;
  ASSERT_EQ(camera.slots().GetExposureTime(camera.ctx(), &read), GC_ERR_SUCCESS);
  EXPECT_NEAR(read, 151 * 6.6f + 4.62f + 0.5f, 1e-3);
  // A register of 0 reads as 0 lines.
  camera.cam().SetReg(SAL_GSENSE2020_REG_EXPOSURE, 0);
  ASSERT_EQ(camera.slots().GetExposureTime(camera.ctx(), &read), GC_ERR_SUCCESS);
  EXPECT_NEAR(read, 5.12f, 1e-5);
}

// ---------------------------------------------------------------------------
// Enable and training

// The enable powers the sensor down and up through the converter (off,
// supply, biases, enable), sets bit 0 of 64, writes the 16 registers and
// pulses the reset.
TEST(Gsense2020BsiEnable, FullPowerUpWithTheSixteenRegisters) {
  const std::vector<uint32_t> power_up = PowerUpWords();
  Camera camera;
  Quiet quiet;
  ASSERT_EQ(SAL_GSENSE2020BSI_EnableSensor(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.DacWords(), power_up);
  EXPECT_EQ(camera.chip().writes(), EnableWrites());
  for (const auto& [reg, value] : kEnableRegisters) EXPECT_EQ(camera.chip().Reg(reg), value) << reg;
  // Disabled (bits 0, 1 clear), enabled, reset low, reset high.
  const std::vector<uint32_t> control = camera.chip().control_words();
  ASSERT_GE(control.size(), 4u);
  EXPECT_EQ(control[0] & 0x3u, 0u);
  EXPECT_EQ(control[control.size() - 2] & 0x3u, 0x1u);
  EXPECT_EQ(control.back() & 0x3u, 0x3u);
}

// A training runs with sensor register 1 bit 3 set and the pattern 0xFFFF;
// the bit is cleared after.
TEST(Gsense2020BsiTrain, TrainsWithRegister1Bit3Set) {
  Camera camera;
  Quiet quiet;
  ASSERT_EQ(SAL_GSENSE2020BSI_EnableSensor(camera.ctx()), GC_ERR_SUCCESS);
  camera.chip().ClearLog();
  ASSERT_EQ(SAL_GSENSE2020BSI_Train(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().trainings(), 1);
  EXPECT_EQ(camera.chip().patterns(), std::vector<uint32_t>{0xFFFFu});
  EXPECT_EQ(camera.chip().writes(), (Writes{{1, 0x8, 0x8, true}, {1, 0x8, 0, true}}));
  EXPECT_EQ(camera.chip().Reg(1), 0x3B32u);
}

// Ten failed trainings give -1001; each failure powers the sensor fully up
// again (converter words and the 16 registers) and sensor register 1 bit 3
// is cleared at the end.
TEST(Gsense2020BsiTrain, TenFailuresEachFollowedByAFullPowerUp) {
  const std::vector<uint32_t> power_up = PowerUpWords();
  GsenseChip::Options chip = BsiChip();
  chip.train_never_done = true;
  Camera camera(kMono, chip);
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_WARNING, [&] { r = SAL_GSENSE2020BSI_Train(camera.ctx()); });
  EXPECT_EQ(r, GC_ERR_ERROR);
  EXPECT_EQ(camera.chip().trainings(), 10);
  EXPECT_EQ(camera.chip().Reg(1) & 0x8u, 0u);
  const Writes writes = camera.chip().writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), (GsenseChip::RegWrite{1, 0x8, 0, true}));
  EXPECT_EQ(Occurrences(writes, EnableWrites()), 10);
  EXPECT_EQ(Occurrences(writes, Writes{{1, 0x8, 0x8, true}}), 10);
  std::vector<uint32_t> ten;
  for (int i = 0; i < 10; ++i) ten.insert(ten.end(), power_up.begin(), power_up.end());
  EXPECT_EQ(camera.DacWords(), ten);
  EXPECT_NE(log.find("SAL_GSENSE2020BSI_Train Warning: Retrain:9 Training failed. Channels: "),
            std::string::npos)
      << log;
}

// A step that fails once sensor register 1 bit 3 is set ends the training
// with the step's code and clears the bit again; the retry trains.
TEST(Gsense2020BsiTrain, AFailedStepClearsTheTrainingBit) {
  using Access = fakehw::Board::Access;
  struct Case {
    const char* step;
    int failed_trainings;
    std::function<void(Camera&)> fail;
  };
  const Case cases[] = {
      {"training start", 0,
       [](Camera& c) {
         c.cam().board().FailNext(sal_common_test::kUnit, SAL_GSENSE2020_REG_CONTROL,
                                  Access::kWrite);
       }},
      {"channel status", 1,
       [](Camera& c) {
         c.cam().board().FailNext(sal_common_test::kUnit, SAL_GSENSE2020_REG_TRAINING,
                                  Access::kRead);
       }},
      // The start writes the control word once, the disable next.
      {"disable", 1,
       [](Camera& c) {
         c.cam().board().FailAfter(sal_common_test::kUnit, SAL_GSENSE2020_REG_CONTROL,
                                   Access::kWrite, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    GsenseChip::Options chip = BsiChip();
    chip.train_fail_attempts = c.failed_trainings;
    Camera camera(kMono, chip);
    c.fail(camera);
    int32_t r = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GSENSE2020BSI_Train(camera.ctx()); });
    EXPECT_NE(r, GC_ERR_SUCCESS);
    EXPECT_NE(r, GC_ERR_ERROR);  // the step's code, not a training that did not finish
    EXPECT_EQ(camera.chip().Reg(1) & 0x8u, 0u);

    camera.chip().ClearLog();
    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GSENSE2020BSI_Train(camera.ctx()); });
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().writes(), (Writes{{1, 0x8, 0x8, true}, {1, 0x8, 0, true}}));
    EXPECT_EQ(camera.chip().Reg(1) & 0x8u, 0u);
  }
}

// ---------------------------------------------------------------------------
// Clock

// A clock change asks the clock manager for half the rate, powers the
// sensor up without rewriting its registers, retrains and re-applies the
// exposure; the minimum line follows the new clock.
TEST(Gsense2020BsiClock, ChangeAsksForHalfTheRateAndRetrains) {
  struct Case {
    float hz;
    float mhz;
  };
  for (const Case& c : {Case{600e6f, 300.0f}, Case{500e6f, 250.0f}}) {
    SCOPED_TRACE(c.hz);
    const std::vector<PortEntry> program = ClockProgram(c.mhz);
    const size_t power_up = PowerUpWords().size();
    Camera camera;
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
    camera.def().DeviceClockFrequency.min = 400e6f;  // the models run at 600 MHz only
    const size_t port_before = camera.clock_port().entries().size();
    const size_t dac_before = camera.DacWords().size();
    const int trainings = camera.chip().trainings();
    Quiet quiet;
    ASSERT_EQ(camera.slots().SetDeviceClockFrequency(camera.ctx(), c.hz), GC_ERR_SUCCESS);
    EXPECT_EQ(EntriesOf(camera.clock_port(), port_before), program);
    EXPECT_EQ(camera.def().DeviceClockFrequency.value, c.hz);
    EXPECT_NEAR(camera.def().SensorLinePeriod.min, 330 * 12.0f / (c.hz / 1e6f), 1e-4);
    EXPECT_EQ(camera.chip().trainings(), trainings + 1);
    EXPECT_EQ(Occurrences(camera.chip().writes(), Writes{{0, 0, 0, true}}), 1);
    EXPECT_EQ(Occurrences(camera.chip().writes(), EnableWrites()), 0);
    EXPECT_EQ(camera.DacWords().size() - dac_before, power_up);
    EXPECT_FALSE(camera.cam().WritesTo(SAL_GSENSE2020_REG_EXPOSURE).empty());
  }
  EXPECT_NE(ClockProgram(300.0f), ClockProgram(600.0f));
}

// ---------------------------------------------------------------------------
// Refusals

TEST(Gsense2020BsiRefusals, TimingChangesWhileAcquiring) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  struct Case {
    const char* name;
    int32_t (*call)(SAL_Context*);
    const char* message;
  };
  const Case cases[] = {
      {"timing mode", [](SAL_Context* c) { return SAL_GSENSE2020BSI_SetSensorTimingMode(c, 1); },
       "SAL_GSENSE2020BSI_SetSensorTimingMode ERROR: acquisition is running\n"},
      {"clock",
       [](SAL_Context* c) { return SAL_GSENSE2020BSI_SetDeviceClockFrequency(c, 600e6f); },
       "SAL_GSENSE2020BSI_SetDeviceClockFrequency ERROR: acquisition is running\n"},
      {"line period", [](SAL_Context* c) { return SAL_GSENSE2020BSI_SetSensorLinePeriod(c, 8.0f); },
       "SAL_GSENSE2020BSI_SetSensorLinePeriod ERROR: acquisition is running\n"},
  };
  camera.ctx()->acquisition_running = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = c.call(camera.ctx()); });
    EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(camera.def().SensorTimingMode.value, 0u);
  camera.ctx()->acquisition_running = 0;
}

TEST(Gsense2020BsiRefusals, NullContextAndOutputs) {
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"timing", [] { return SAL_GSENSE2020BSI_InitTimingGenerator(nullptr, 330); }},
      {"line min", [] { float v; return SAL_GSENSE2020BSI_GetSensorLinePeriod_Min(nullptr, &v); }},
      {"line", [] { return SAL_GSENSE2020BSI_SetSensorLinePeriod(nullptr, 7.0f); }},
      {"timing mode", [] { return SAL_GSENSE2020BSI_SetSensorTimingMode(nullptr, 1); }},
      {"bit depth", [] { return SAL_GSENSE2020BSI_SetSensorBitDepth(nullptr, 11); }},
      {"set exposure", [] { return SAL_GSENSE2020BSI_SetExposureTime(nullptr, 10.0f); }},
      {"get exposure", [] { float v; return SAL_GSENSE2020BSI_GetExposureTime(nullptr, &v); }},
      {"exposure min", [] { float v; return SAL_GSENSE2020BSI_GetExposureTime_Min(nullptr, &v); }},
      {"enable", [] { return SAL_GSENSE2020BSI_EnableSensor(nullptr); }},
      {"train", [] { return SAL_GSENSE2020BSI_Train(nullptr); }},
      {"clock", [] { return SAL_GSENSE2020BSI_SetDeviceClockFrequency(nullptr, 600e6f); }},
      {"mode", [] { return SAL_GSENSE2020BSI_UpdateSensorMode(nullptr); }},
      {"initialize", [] { return SAL_GSENSE2020BSI_Initialize(nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = call(); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/"
                       "SAL_GSENSE2020_BSI_Handlers "),
              std::string::npos)
        << log;
  }

  Camera camera;
  const std::vector<std::pair<const char*, std::function<int32_t(SAL_Context*)>>> outputs = {
      {"line_period_us_min",
       [](SAL_Context* c) { return SAL_GSENSE2020BSI_GetSensorLinePeriod_Min(c, nullptr); }},
      {"exposure_us", [](SAL_Context* c) { return SAL_GSENSE2020BSI_GetExposureTime(c, nullptr); }},
      {"exposure_us",
       [](SAL_Context* c) { return SAL_GSENSE2020BSI_GetExposureTime_Min(c, nullptr); }},
  };
  for (const auto& [name, call] : outputs) {
    SCOPED_TRACE(name);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = call(camera.ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(std::string("kvFGenTL Fatal error: ") + name + " is zero in:"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// UpdateSensorMode leaves the camera alone: binning requests change only the
// context.
TEST(Gsense2020BsiMode, UpdateSensorModeDoesNothing) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.slots().UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// ---------------------------------------------------------------------------
// Waits

// Without an armed operation timer the sensor access and the timing
// generator's handshake still end after 5000 ms of their own.
TEST(Gsense2020BsiBusyPoll, StuckWaitsTimeOutAfter5000msWithoutAnArmedTimer) {
  struct Case {
    const char* label;
    bool stuck_66;
    bool never_enters;
    std::function<int32_t(SAL_Context*)> run;
    const char* function;
  };
  const std::vector<Case> cases = {
      {"enable, sensor access busy", true, false,
       [](SAL_Context* c) { return SAL_GSENSE2020BSI_EnableSensor(c); },
       "SAL_GSENSE2020_SetSensorRegisterInternal"},
      {"train, sensor access busy", true, false,
       [](SAL_Context* c) { return SAL_GSENSE2020BSI_Train(c); },
       "SAL_GSENSE2020_SetSensorRegisterInternal"},
      {"timing generator never enters", false, true,
       [](SAL_Context* c) { return SAL_GSENSE2020BSI_InitTimingGenerator(c, 330); },
       "SAL_GSENSE2020BSI_InitTimingGenerator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GsenseChip::Options options = BsiChip();
    options.stuck_busy_66 = c.stuck_66;
    options.tg_never_enters = c.never_enters;
    Camera camera(kMono, options);
    camera.cam().board().SetAccessCost(1);
    camera.DisarmTimer();
    int32_t result = 0;
    std::string log;
    const uint32_t begin = camera.clock().Now();
    log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = c.run(camera.ctx()); });
    const uint32_t elapsed = camera.clock().Now() - begin;
    EXPECT_EQ(result, GC_ERR_TIMEOUT);
    EXPECT_GE(elapsed, 5000u);
    EXPECT_LE(elapsed, 5200u);
    EXPECT_NE(log.find(std::string("ms in fn:") + c.function + "\n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace test_gsense2020_bsi_test
