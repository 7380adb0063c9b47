// The GSENSE2020 feature handlers, shutter-mode switch, binning, Initialize,
// clock and model selects on a kit board with the kit's GSENSE chip, the
// context built by the product's own model select of the camera's row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE2020_Handlers.h"
#include "tests/Layers/SAL/gsense_test_support.h"
#include "tests/Layers/SAL/sal_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/log_capture.h"

namespace test_gsense2020_test {
namespace {

using fakehw::GsenseChip;
using gsense_test::GsenseModelCamera;
using gsense_test::Writes;
using sal_shared_test::ExpectRefusedWriteNotKept;

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr uint32_t kGlobal = 0;
constexpr uint32_t kRolling = 1;
constexpr uint32_t kFullSize = 2048;
// The monochrome models (binning pattern 1, as the sensor mode tables).
constexpr uint32_t kMonoModels[] = {200, 928};

// The line period of n units of 12 clocks at 600 MHz (us).
constexpr float kUnitUs = 0.02f;

// The sensor register table, transcribed: register, rolling, global; in the
// order the switch writes it.
struct TableRow {
  uint32_t reg;
  uint16_t rolling;
  uint16_t global;
};
constexpr TableRow kSensorTable[] = {
    {15, 0x7CC7, 0x7CC8}, {14, 0x1DDC, 0x1DC0}, {13, 0x26F8, 0x078E}, {12, 0x0F12, 0x0EFC},
    {11, 0xF655, 0xF79E}, {10, 0xA0F4, 0x20F3}, {9, 0x80FC, 0x6C90},  {8, 0x0363, 0x0221},
    {7, 0x663A, 0xA638},  {6, 0x4E30, 0x6F34},  {5, 0x4000, 0x5000},  {4, 0x000E, 0x000E},
    {3, 0x0070, 0x0070},  {2, 0x0538, 0x0538},  {1, 0x001C, 0x001C},  {0, 0x5F70, 0x5E70}};

// What the switch writes to the sensor in a mode: the table column, then
// register 2 bit 7 with wait.
Writes TableWrites(uint32_t mode) {
  Writes w;
  for (const TableRow& row : kSensorTable) {
    w.push_back({row.reg, 0xFFFF, mode == kGlobal ? row.global : row.rolling, false});
  }
  w.push_back({2, 0x80, 0x80, true});
  return w;
}

// Index of `part` as a contiguous run in `all`; npos when absent.
size_t Find(const Writes& all, const Writes& part) {
  if (part.size() > all.size()) return std::string::npos;
  for (size_t i = 0; i + part.size() <= all.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < part.size() && same; ++k) same = all[i + k] == part[k];
    if (same) return i;
  }
  return std::string::npos;
}

using cmv_test::Quiet;

// A camera of a GSENSE2020 model built by its select, ready for Initialize.
using Camera = gsense_test::ReadyCamera;

// Index of the first write to a camera register in the board's log; the
// log's size when there is none.
size_t FirstWrite(Camera& camera, uint32_t address) {
  const std::vector<fakehw::Board::Write> log = camera.cam().board().write_log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].unit == kUnit && log[i].address == address) return i;
  }
  return log.size();
}

// ---------------------------------------------------------------------------
// Selects and fill

TEST(Gsense2020Select, EveryModelInstallsTheSensorHandlers) {
  for (uint32_t model : gsense_test::kModels) {
    SCOPED_TRACE(model);
    Camera camera(model);
    ASSERT_NE(camera.row(), nullptr);
    const SAL_Handlers& s = camera.ctx()->handlers;
    EXPECT_EQ(s.FillSalHandlers, camera.row()->FillSalHandlers);
    EXPECT_EQ(s.Initialize, &SAL_GSENSE2020_Initialize);
    EXPECT_EQ(s.SetSensorShutterMode, &SAL_GSENSE2020_SetSensorShutterMode);
    EXPECT_EQ(s.UpdateSensorMode, &SAL_GSENSE2020_UpdateSensorMode);
    EXPECT_EQ(s.SetWidth, &SAL_GSENSE2020_SetWidth);
    EXPECT_EQ(s.SetOffsetX, &SAL_GSENSE2020_SetOffsetX);
    EXPECT_EQ(s.SetDeviceClockFrequency, &SAL_GSENSE2020_SetDeviceClockFrequency);
    EXPECT_EQ(s.SetSensorRegister, &SAL_GSENSE2020_SetSensorRegister);
    EXPECT_EQ(s.DisableSensor, &SAL_GSENSE2020_DisableSensor);
    EXPECT_EQ(s.SetBinningHorizontal, &SAL_SetBinningHorizontal);
    EXPECT_EQ(s.SetBinningHorizontalMode, &SAL_Common_SetBinningHorizontalMode);
  }
}

// ---------------------------------------------------------------------------
// Initialize

// Initialize runs the switch into rolling mode at the shortest line; then
// clears bit 6 of register 64 and sets the readout bits of register 77.
TEST(Gsense2020Initialize, OpensRollingAt12BitsAtTheShortestLine) {
  for (uint32_t model : kMonoModels) {
    SCOPED_TRACE(model);
    Camera camera(model);
    Quiet quiet;
    ASSERT_EQ(camera.ctx()->handlers.Initialize(camera.ctx()), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = camera.def();
    EXPECT_EQ(d.SensorShutterMode.value, kRolling);
    EXPECT_EQ(d.SensorBitDepth.value, 12u);
    EXPECT_NEAR(d.SensorLinePeriod.value, 534 * kUnitUs, 1e-4);
    EXPECT_NEAR(d.SensorLinePeriod.max, 4080 * kUnitUs, 1e-3);
    EXPECT_EQ(camera.ctx()->sensor_mode_count, SAL_GSENSE2020_ROLLING_MODE_COUNT);
    EXPECT_EQ(d.Width.value, kFullSize);
    EXPECT_EQ(d.Height.value, kFullSize);
    EXPECT_EQ(camera.chip().tg_line_length(), 534u);
    EXPECT_GE(camera.chip().trainings(), 1);
    EXPECT_NE(Find(camera.chip().writes(), TableWrites(kRolling)), std::string::npos);
    EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_CONTROL) & SAL_GSENSE2020_CONTROL_BIT6, 0u);
    EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_CONTROL) & SAL_GSENSE2020_CONTROL_GLOBAL, 0u);
    EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_READOUT) & 0x7u, 2u);
    EXPECT_EQ(camera.chip().ignored_commands().size(), 0u);
    // The order: sensor disabled, clock set, then the switch's sensor access.
    const size_t disable = FirstWrite(camera, SAL_GSENSE2020_REG_CONTROL);
    const size_t clock = FirstWrite(camera, SAL_REG_CLOCK_CONTROL);
    const size_t access = FirstWrite(camera, SAL_GSENSE2020_REG_ACCESS);
    EXPECT_LT(disable, clock);
    EXPECT_LT(clock, access);
    EXPECT_LT(access, camera.cam().WriteCount());
  }
}

// The colour model keeps the Bayer pattern in its binning and decimation
// features: its mode tables carry that pattern, so Initialize, the shutter
// switch and a binning change find their rows as on the mono models.
TEST(Gsense2020Initialize, TheColourModelFindsItsModesWithTheBayerPattern) {
  Camera camera(199);
  Quiet quiet;
  ASSERT_EQ(camera.ctx()->handlers.Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_CameraDefinition& d = camera.def();
  ASSERT_EQ(d.BinningHorizontalPattern.value, SAL_GSENSE2020_PATTERN_BAYER);
  EXPECT_EQ(camera.ctx()->sensor_mode_table, SAL_GSENSE2020_RollingModesBayer);
  EXPECT_EQ(camera.ctx()->sensor_mode_count, SAL_GSENSE2020_ROLLING_MODE_COUNT);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);
  EXPECT_EQ(camera.chip().tg_line_length(), 534u);
  // Its formats are the colour-filter twins of the mono ones.
  EXPECT_EQ(d.PixelFormat.value, 0x8041020Cu);
  EXPECT_EQ(camera.slots().IsPixelFormat_Settable(camera.ctx(), 0x8041020C), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.slots().IsPixelFormat_Settable(camera.ctx(), 0x8051020A),
            KVGC_ERR_PARAM_NOT_SETTABLE);

  ASSERT_EQ(camera.slots().SetBinningHorizontal(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Width.value, kFullSize / 2);
  ASSERT_EQ(camera.slots().SetBinningHorizontal(camera.ctx(), 1), GC_ERR_SUCCESS);

  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kGlobal), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.ctx()->sensor_mode_table, SAL_GSENSE2020_GlobalModesBayer);
  EXPECT_EQ(camera.ctx()->sensor_mode_count, SAL_GSENSE2020_GLOBAL_MODE_COUNT);
  EXPECT_EQ(d.PixelFormat.value, 0x8051020Au);
  EXPECT_EQ(camera.slots().IsPixelFormat_Settable(camera.ctx(), 0x8051020A), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kRolling), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.ctx()->sensor_mode_table, SAL_GSENSE2020_RollingModesBayer);
}

// ---------------------------------------------------------------------------
// Shutter mode

// Bits 3..14 of register 77.
uint32_t ReadoutLineField(uint32_t word) { return (word >> 3) & 0xFFF; }

TEST(Gsense2020Shutter, GlobalRunsTenBitsFullHeightWithoutBinning) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  SAL_CameraDefinition& d = camera.def();
  ASSERT_EQ(camera.slots().SetHeight(camera.ctx(), 1024), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetOffsetY(camera.ctx(), 512), GC_ERR_SUCCESS);
  const int trainings = camera.chip().trainings();

  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kGlobal), GC_ERR_SUCCESS);
  EXPECT_EQ(d.SensorShutterMode.value, kGlobal);
  EXPECT_EQ(d.Height.value, kFullSize);
  EXPECT_EQ(d.OffsetY.value, 0u);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_HEIGHT), kFullSize);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_OFFSET_Y), 0u);
  EXPECT_EQ(d.BinningHorizontal.value, 1u);
  EXPECT_EQ(d.BinningVertical.value, 1u);
  EXPECT_EQ(d.SensorBitDepth.value, 10u);
  EXPECT_EQ(d.SensorBitDepth.min, 10u);
  EXPECT_EQ(d.SensorBitDepth.max, 10u);
  EXPECT_EQ(camera.ctx()->sensor_mode_count, SAL_GSENSE2020_GLOBAL_MODE_COUNT);
  EXPECT_EQ(camera.slots().IsPixelFormat_Settable(camera.ctx(), 0x8051000A), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.slots().IsPixelFormat_Settable(camera.ctx(), 0x8041000C),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_NE(Find(camera.chip().writes(), TableWrites(kGlobal)), std::string::npos);
  EXPECT_NE(camera.Reg(SAL_GSENSE2020_REG_CONTROL) & SAL_GSENSE2020_CONTROL_GLOBAL, 0u);
  // The line period stays; the shorter global lines are open to it.
  EXPECT_NEAR(d.SensorLinePeriod.value, 534 * kUnitUs, 1e-4);
  EXPECT_NEAR(d.SensorLinePeriod.min, 130 * kUnitUs, 1e-4);
  EXPECT_EQ(camera.chip().tg_line_length(), 534u);
  EXPECT_EQ(ReadoutLineField(camera.Reg(SAL_GSENSE2020_REG_READOUT)), 127u);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_BINNING) & 0xFu, 1u);
  EXPECT_GT(camera.chip().trainings(), trainings);
  ASSERT_FALSE(camera.chip().patterns().empty());
  EXPECT_EQ(camera.chip().patterns().back(), SAL_GSENSE2020_PATTERN_GLOBAL);

  ASSERT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), 130 * kUnitUs), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().tg_line_length(), 130u);

  camera.chip().ClearLog();
  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kRolling), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.ctx()->sensor_mode_count, SAL_GSENSE2020_ROLLING_MODE_COUNT);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);
  EXPECT_EQ(d.BinningHorizontal.max, 2u);
  EXPECT_NE(Find(camera.chip().writes(), TableWrites(kRolling)), std::string::npos);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_CONTROL) & SAL_GSENSE2020_CONTROL_SHUTTER_BITS, 0u);
  // The 2.6 us of the global mode is raised to the rolling minimum.
  EXPECT_NEAR(d.SensorLinePeriod.value, 534 * kUnitUs, 1e-4);
  EXPECT_EQ(camera.chip().tg_line_length(), 534u);
  EXPECT_EQ(camera.chip().patterns().back(), SAL_GSENSE2020_PATTERN_ROLLING);
  EXPECT_EQ(camera.chip().ignored_commands().size(), 0u);
}

// The switch powers the sensor down (14 steps), brings the supplies up (6),
// sets the mode's 13 biases and enables it (1): one power-stage word each.
// The global biases differ from the rolling ones in four places.
TEST(Gsense2020Shutter, PowersTheSensorWithTheModesBiases) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kGlobal), GC_ERR_SUCCESS);
  const std::vector<uint32_t> global = camera.cam().WritesTo(SAL_REG_POWER_STAGE);
  camera.cam().board().ClearLog();
  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kRolling), GC_ERR_SUCCESS);
  const std::vector<uint32_t> rolling = camera.cam().WritesTo(SAL_REG_POWER_STAGE);
  constexpr size_t kSwitchSteps = 14 + 6 + 13 + 1;
  // Global mode ends there; rolling mode also runs the binning update's
  // power cycle for each binning direction.
  ASSERT_EQ(global.size(), kSwitchSteps);
  ASSERT_EQ(rolling.size(), 3 * kSwitchSteps);
  std::vector<size_t> differing;
  for (size_t i = 0; i < kSwitchSteps; ++i) {
    if (global[i] != rolling[i]) differing.push_back(i);
  }
  EXPECT_EQ(differing, (std::vector<size_t>{20 + 5, 20 + 10, 20 + 11, 20 + 12}));
  // Which is which: address 0 channel 7 is at 0 V in global mode as when
  // off (its word differs from the off word only as channel 4's does, both
  // at 0 V), at 0.8 V in rolling mode.
  const auto enable_only = [](const std::vector<uint32_t>& w) { return w[22] ^ w[3]; };
  EXPECT_EQ(global[25] ^ global[6], enable_only(global));
  EXPECT_NE(rolling[25] ^ rolling[6], enable_only(rolling));
}

// Each mode accepts its own formats and no other; a camera takes them with
// its own colour filter only: the mono models the mono codes, the colour
// model their Bayer GBRG twins (phase 2), so a colour camera never answers
// a mono transport format.
TEST(Gsense2020Shutter, PixelFormatsFollowTheModeAndTheFilter) {
  const std::vector<uint32_t> rolling = {0x8041000C, 0x80410008, 0x8041000A, 0x8141000A,
                                         0x8141000C};
  const std::vector<uint32_t> global = {0x8051000A, 0x8151000A, 0x80510008};
  struct Case {
    uint32_t model;
    uint32_t own_phase;
    uint32_t other_phase;
  };
  for (const Case& c : {Case{200, 0x000, 0x200}, Case{199, 0x200, 0x000}}) {
    Camera camera(c.model);
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
    for (uint32_t mode : {kRolling, kGlobal}) {
      camera.def().SensorShutterMode.value = mode;
      for (const auto* list : {&rolling, &global}) {
        const bool own_mode = (mode == kRolling) == (list == &rolling);
        for (uint32_t mono : *list) {
          const uint32_t own = mono | c.own_phase;
          const uint32_t other = mono | c.other_phase;
          SCOPED_TRACE(testing::Message() << "model " << c.model << " mode " << mode
                                          << " format " << std::hex << own);
          EXPECT_EQ(SAL_GSENSE2020_IsPixelFormat_Settable(camera.ctx(), own),
                    own_mode ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE);
          EXPECT_EQ(SAL_GSENSE2020_IsPixelFormat_Settable(camera.ctx(), other),
                    KVGC_ERR_PARAM_NOT_SETTABLE);
        }
      }
      EXPECT_EQ(SAL_GSENSE2020_IsPixelFormat_Settable(camera.ctx(), 0x01080001),
                KVGC_ERR_PARAM_NOT_SETTABLE);
      // Another Bayer phase of an own format (BGGR) is no one's.
      EXPECT_EQ(SAL_GSENSE2020_IsPixelFormat_Settable(camera.ctx(), 0x80410108),
                KVGC_ERR_PARAM_NOT_SETTABLE);
    }
  }
}

// The switch resets a binned window to the full sensor.
TEST(Gsense2020Shutter, ClearsBinning) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetBinningHorizontal(camera.ctx(), 2), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.def().Width.value, 1024u);
  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kGlobal), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().BinningHorizontal.value, 1u);
  EXPECT_EQ(camera.def().Width.value, kFullSize);
  EXPECT_EQ(camera.def().WidthMax.value, kFullSize);
  EXPECT_EQ(camera.chip().Reg(6) & 0x88u, 0u);
}

// Vertically binned rows are half the sensor's: the switch clears the binning
// before it opens the window to the full height, into either mode, and the
// sensor's window registers and the ranges agree with it afterwards.
TEST(Gsense2020Shutter, ClearsVerticalBinningBeforeTheFullHeight) {
  for (const uint32_t mode : {kGlobal, kRolling}) {
    SCOPED_TRACE(mode == kGlobal ? "into global" : "into rolling");
    Camera camera;
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
    SAL_CameraDefinition& d = camera.def();
    ASSERT_EQ(camera.slots().SetBinningVertical(camera.ctx(), 2), GC_ERR_SUCCESS);
    ASSERT_EQ(d.Height.value, kFullSize / 2);
    ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), mode), GC_ERR_SUCCESS);
    EXPECT_EQ(d.SensorShutterMode.value, mode);
    EXPECT_EQ(d.BinningVertical.value, 1u);
    EXPECT_EQ(d.Height.value, kFullSize);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(d.OffsetY.max, 0u);
    EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_HEIGHT), kFullSize);
    EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_OFFSET_Y), 0u);
    EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_BINNING) & 0xFu, 1u);
  }
}

// A failing step returns its code; nothing after it runs and the mode stays.
TEST(Gsense2020Shutter, AFailingStepEndsTheSwitch) {
  struct Case {
    const char* name;
    bool sensor;        // a sensor register write, else a camera register write
    uint32_t address;
    size_t table_rows;  // table rows written before the failure
  };
  const Case cases[] = {
      {"disable", false, SAL_GSENSE2020_REG_CONTROL, 0},
      {"power down", false, SAL_REG_POWER_STAGE, 0},
      {"sensor table", true, 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera camera;
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
    const int trainings = camera.chip().trainings();
    const int sessions = camera.chip().tg_sessions();
    if (c.sensor) {
      camera.chip().FailNextSensorWrite(c.address);
    } else {
      camera.cam().board().FailNext(kUnit, c.address, fakehw::Board::Access::kWrite);
    }
    Quiet quiet;
    EXPECT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kGlobal), GC_ERR_IO);
    EXPECT_EQ(camera.def().SensorShutterMode.value, kRolling);
    EXPECT_EQ(camera.ctx()->sensor_mode_count, SAL_GSENSE2020_ROLLING_MODE_COUNT);
    EXPECT_EQ(camera.chip().writes().size(), c.table_rows);
    EXPECT_EQ(camera.chip().trainings(), trainings);
    EXPECT_EQ(camera.chip().tg_sessions(), sessions);
    EXPECT_TRUE(camera.cam().WritesTo(SAL_GSENSE2020_REG_EXPOSURE).empty());
  }
}

// A shutter mode that the definition lists but the sensor has not is
// refused before the sensor is switched off or any setting changes.
TEST(Gsense2020Shutter, AModeTheSensorHasNotIsRefusedWithTheSensorLeftRunning) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  static constexpr uint32_t kListed[] = {0, 1, 2};
  camera.def().SensorShutterMode = {kRolling, kListed, 3, 1};
  const uint32_t depth = camera.def().SensorBitDepth.value;
  const uint32_t format = camera.def().PixelFormat.value;
  camera.cam().board().ClearLog();
  std::string log;
  {
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), 2), GC_ERR_INVALID_VALUE);
    });
  }
  EXPECT_NE(log.find("SAL_GSENSE2020_SetSensorShutterMode Error: invalid sensor_shutter_mode:2\n"),
            std::string::npos);
  EXPECT_TRUE(camera.cam().WritesTo(SAL_GSENSE2020_REG_CONTROL).empty());
  EXPECT_TRUE(camera.cam().WritesTo(SAL_REG_POWER_STAGE).empty());
  EXPECT_EQ(camera.def().SensorShutterMode.value, kRolling);
  EXPECT_EQ(camera.def().SensorBitDepth.value, depth);
  EXPECT_EQ(camera.def().PixelFormat.value, format);
}

// A training that fails (its pattern write refused) fails the switch with
// its code; the exposure is not re-applied after it.
TEST(Gsense2020Shutter, FailedTrainingEndsTheSwitch) {
  Camera reference;
  ASSERT_EQ(reference.Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(reference.slots().SetSensorShutterMode(reference.ctx(), kGlobal), GC_ERR_SUCCESS);
  const size_t exposures = reference.cam().WritesTo(SAL_GSENSE2020_REG_EXPOSURE).size();
  ASSERT_GE(exposures, 1u);

  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  const int trainings = camera.chip().trainings();
  camera.cam().board().FailNext(kUnit, SAL_GSENSE2020_REG_TRAINING, fakehw::Board::Access::kWrite);
  Quiet quiet;
  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kGlobal), GC_ERR_IO);
  EXPECT_EQ(camera.chip().trainings(), trainings);
  EXPECT_EQ(camera.cam().WritesTo(SAL_GSENSE2020_REG_EXPOSURE).size(), exposures - 1);
}

// ---------------------------------------------------------------------------
// Binning

TEST(Gsense2020Binning, HorizontalTwoHalvesTheWidth) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  const int trainings = camera.chip().trainings();
  ASSERT_EQ(camera.slots().SetBinningHorizontal(camera.ctx(), 2), GC_ERR_SUCCESS);
  // Off, supplies, rolling biases, binned biases, enable.
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_POWER_STAGE).size(), 14u + 6 + 13 + 5 + 1);
  const SAL_CameraDefinition& d = camera.def();
  EXPECT_EQ(d.Width.value, 1024u);
  EXPECT_EQ(d.WidthMax.value, 1024u);
  EXPECT_EQ(d.Height.value, kFullSize);
  EXPECT_NE(camera.chip().Reg(6) & 0x80u, 0u);
  EXPECT_EQ(camera.chip().Reg(6) & 0x08u, 0u);
  EXPECT_NE(camera.Reg(SAL_GSENSE2020_REG_BINNING) & 0x8u, 0u);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_BINNING) & 0x7u, 1u);
  EXPECT_EQ(ReadoutLineField(camera.Reg(SAL_GSENSE2020_REG_READOUT)), 255u);
  EXPECT_EQ(camera.chip().tg_line_length(), 574u);
  EXPECT_GT(camera.chip().trainings(), trainings);
  // The cropper spans the binned line: 0..256 of 256 units.
  EXPECT_EQ(camera.Reg(SAL_REG_CROP), (256u << 16) | 0u);
  EXPECT_EQ(camera.Reg(SAL_REG_LINE_LENGTH), 256u);

  ASSERT_EQ(camera.slots().SetBinningHorizontal(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Width.value, kFullSize);
  EXPECT_EQ(camera.chip().Reg(6) & 0x80u, 0u);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_BINNING) & 0x8u, 0u);
  EXPECT_EQ(ReadoutLineField(camera.Reg(SAL_GSENSE2020_REG_READOUT)), 511u);
  // The minimum comes back; the longer line period stays.
  EXPECT_NEAR(d.SensorLinePeriod.min, 534 * kUnitUs, 1e-4);
  EXPECT_EQ(camera.chip().tg_line_length(), 574u);
}

TEST(Gsense2020Binning, VerticalTwoHalvesTheHeight) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetBinningVertical(camera.ctx(), 2), GC_ERR_SUCCESS);
  // Off, supplies, rolling biases, binned and vertically binned biases,
  // enable.
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_POWER_STAGE).size(), 14u + 6 + 13 + 5 + 1 + 1);
  const SAL_CameraDefinition& d = camera.def();
  EXPECT_EQ(d.Height.value, 1024u);
  EXPECT_EQ(d.HeightMax.value, 1024u);
  EXPECT_EQ(d.Width.value, kFullSize);
  EXPECT_NE(camera.chip().Reg(6) & 0x08u, 0u);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_BINNING) & 0x7u, 2u);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_HEIGHT), 1024u);
}

// Values the sensor cannot bin or decimate: -1009 before anything is
// written back.
TEST(Gsense2020Binning, RefusesWhatTheModeCannotDo) {
  struct Case {
    const char* name;
    uint32_t shutter;
    uint32_t horizontal, vertical, hdec, vdec;
    const char* message;
  };
  const Case cases[] = {
      {"rolling h3", kRolling, 3, 1, 1, 1, "Invalid horizontal binning"},
      {"rolling v4", kRolling, 1, 4, 1, 1, "Invalid vertical binning"},
      {"global h2", kGlobal, 2, 1, 1, 1, "Invalid horizontal binning"},
      {"global v2", kGlobal, 1, 2, 1, 1, "Invalid vertical binning"},
      {"decimation h", kGlobal, 1, 1, 2, 1, "Invalid horizontal decimation"},
      {"decimation v", kRolling, 1, 1, 1, 2, "Invalid vertical decimation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera camera;
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
    SAL_CameraDefinition& d = camera.def();
    d.SensorShutterMode.value = c.shutter;
    d.BinningHorizontal.value = c.horizontal;
    d.BinningVertical.value = c.vertical;
    d.DecimationHorizontal.value = c.hdec;
    d.DecimationVertical.value = c.vdec;
    camera.cam().board().ClearLog();
    camera.chip().ClearLog();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = SAL_GSENSE2020_UpdateSensorMode(camera.ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(camera.cam().WritesTo(SAL_GSENSE2020_REG_READOUT).empty());
    EXPECT_TRUE(camera.cam().WritesTo(SAL_GSENSE2020_REG_BINNING).empty());
    // The sensor is neither switched off nor changed: a refused value
    // leaves a running camera.
    EXPECT_TRUE(camera.cam().WritesTo(SAL_GSENSE2020_REG_CONTROL).empty());
    EXPECT_TRUE(camera.cam().WritesTo(SAL_REG_POWER_STAGE).empty());
    EXPECT_TRUE(camera.chip().writes().empty());
  }
}

// In global mode a binning update neither powers the sensor down nor
// retrains.
TEST(Gsense2020Binning, GlobalModeLeavesTheSensorRunning) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetSensorShutterMode(camera.ctx(), kGlobal), GC_ERR_SUCCESS);
  camera.chip().ClearLog();
  camera.cam().board().ClearLog();
  const int trainings = camera.chip().trainings();
  ASSERT_EQ(camera.slots().SetBinningVertical(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().trainings(), trainings);
  EXPECT_TRUE(camera.cam().WritesTo(SAL_REG_POWER_STAGE).empty());
  EXPECT_TRUE(camera.chip().control_words().empty());
  EXPECT_EQ(ReadoutLineField(camera.Reg(SAL_GSENSE2020_REG_READOUT)), 127u);
}

// ---------------------------------------------------------------------------
// Window

// The cropper counts units of 4 pixels: start OffsetX / 4, end (OffsetX +
// Width) / 4, of WidthMax / 4.
TEST(Gsense2020Window, OffsetXAndWidthProgramTheCropperInUnitsOfFour) {
  struct Case {
    uint32_t offset_inc;  // the horizontal offset's increment in force
    uint32_t offset_x;
    uint32_t start, end;
  };
  // The models' own increment is 8; 4 is the cropper's unit.
  for (const Case& c : {Case{4, 100, 25, 225}, Case{8, 104, 26, 226}}) {
    SCOPED_TRACE(c.offset_x);
    Camera camera;
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
    camera.def().OffsetX.inc = c.offset_inc;
    ASSERT_EQ(camera.slots().SetWidth(camera.ctx(), 800), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Reg(SAL_REG_CROP), (200u << 16) | 0u);
    ASSERT_EQ(camera.slots().SetOffsetX(camera.ctx(), c.offset_x), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Reg(SAL_REG_CROP), (c.end << 16) | c.start);
    EXPECT_EQ(camera.Reg(SAL_REG_LINE_LENGTH), 512u);
    EXPECT_EQ(camera.def().OffsetX.value, c.offset_x);
    EXPECT_EQ(camera.def().Width.value, 800u);
  }
}

TEST(Gsense2020Window, WidthAndOffsetXNeedACroppingFormat) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  camera.def().PixelFormat.value = 0x01080001;  // Mono8
  struct Case {
    const char* name;
    SAL_SetU32Fn set;
    uint32_t value;
    const char* message;
  };
  const Case cases[] = {
      {"width", &SAL_GSENSE2020_SetWidth, 1024, "SAL_GSENSE2020_SetWidth ERROR: unsupported pixel format\n"},
      {"offset x", &SAL_GSENSE2020_SetOffsetX, 0, "SAL_GSENSE2020_SetOffsetX ERROR: unsupported pixel format\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = c.set(camera.ctx(), c.value); });
    EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  EXPECT_TRUE(camera.cam().WritesTo(SAL_REG_CROP).empty());
  EXPECT_EQ(camera.def().Width.value, kFullSize);
}

TEST(Gsense2020Window, HeightAndOffsetYReachTheirRegisters) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetHeight(camera.ctx(), 1000), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetOffsetY(camera.ctx(), 48), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_HEIGHT), 1000u);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_OFFSET_Y), 48u);
  EXPECT_EQ(camera.def().OffsetY.max, kFullSize - 1000u);
  // A window beyond the sensor is refused by the settable checks.
  Quiet quiet;
  EXPECT_NE(camera.slots().SetOffsetY(camera.ctx(), kFullSize), GC_ERR_SUCCESS);
  EXPECT_NE(camera.slots().SetHeight(camera.ctx(), kFullSize + 4), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_OFFSET_Y), 48u);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_HEIGHT), 1000u);
}

// A height or offset the camera refuses is not kept; the retry writes and
// keeps it.
TEST(Gsense2020Window, ARefusedWindowWriteKeepsTheValueTheCameraHas) {
  struct Case {
    const char* what;
    bool height;
    uint32_t reg;
    uint32_t value;
  };
  const Case cases[] = {{"height", true, SAL_GSENSE2020_REG_HEIGHT, 1000},
                        {"offset y", false, SAL_GSENSE2020_REG_OFFSET_Y, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Camera camera;
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
    if (!c.height) {
      ASSERT_EQ(camera.slots().SetHeight(camera.ctx(), 1000), GC_ERR_SUCCESS);
    }
    SAL_CameraDefinition& d = camera.def();
    ASSERT_NO_FATAL_FAILURE(ExpectRefusedWriteNotKept(
        camera.ctx(), c.height ? camera.slots().SetHeight : camera.slots().SetOffsetY,
        c.height ? d.Height.value : d.OffsetY.value, c.value,
        [&] { camera.cam().board().FailNext(kUnit, c.reg, fakehw::Board::Access::kWrite); }));
    EXPECT_EQ(camera.Reg(c.reg), c.value);
  }
}

// ---------------------------------------------------------------------------
// Exposure mode, bit depth

TEST(Gsense2020Features, ExposureModeReplacesBitsOneToThree) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  camera.cam().SetReg(SAL_GSENSE2020_REG_EXPOSURE_MODE, 0x41 | 0xE);
  ASSERT_EQ(camera.slots().SetExposureMode(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.Reg(SAL_GSENSE2020_REG_EXPOSURE_MODE), 0x41u | (2u << 1));
  EXPECT_EQ(camera.def().ExposureMode.value, 2u);
}

TEST(Gsense2020Features, BitDepthIsRangeCheckedAndStoredOnly) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_GSENSE2020_SetSensorBitDepth(camera.ctx(), 12), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
  Quiet quiet;
  EXPECT_NE(SAL_GSENSE2020_SetSensorBitDepth(camera.ctx(), 10), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().SensorBitDepth.value, 12u);
}

// ---------------------------------------------------------------------------
// Refusals

// The setters that change the sensor's timing or window refuse while the
// acquisition runs, before touching the camera.
TEST(Gsense2020Refusals, TimingAndWindowChangesWhileAcquiring) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  struct Case {
    const char* name;
    int32_t (*call)(SAL_Context*);
    const char* message;
  };
  const Case cases[] = {
      {"width", [](SAL_Context* c) { return SAL_GSENSE2020_SetWidth(c, 1024); },
       "SAL_GSENSE2020_SetWidth ERROR: acquisition is running\n"},
      {"offset x", [](SAL_Context* c) { return SAL_GSENSE2020_SetOffsetX(c, 0); },
       "SAL_GSENSE2020_SetOffsetX ERROR: acquisition is running\n"},
      {"shutter", [](SAL_Context* c) { return SAL_GSENSE2020_SetSensorShutterMode(c, 0); },
       "SAL_GSENSE2020_SetSensorShutterMode ERROR: acquisition is running\n"},
      {"binning", [](SAL_Context* c) { return SAL_GSENSE2020_UpdateSensorMode(c); },
       "SAL_GSENSE2020_UpdateSensorMode ERROR: acquisition is running\n"},
      {"exposure mode", [](SAL_Context* c) { return SAL_GSENSE2020_SetExposureMode(c, 2); },
       "SAL_GSENSE2020_SetExposureMode ERROR: acquisition is running\n"},
      {"clock", [](SAL_Context* c) { return SAL_GSENSE2020_SetDeviceClockFrequency(c, 600e6f); },
       "SAL_GSENSE2020_SetDeviceClockFrequency ERROR: acquisition is running\n"},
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
  camera.ctx()->acquisition_running = 0;
}

TEST(Gsense2020Refusals, NullContext) {
  const std::vector<std::pair<const char*, int32_t (*)()>> calls = {
      {"bit depth", [] { return SAL_GSENSE2020_SetSensorBitDepth(nullptr, 12); }},
      {"format", [] { return SAL_GSENSE2020_IsPixelFormat_Settable(nullptr, 0x8041000C); }},
      {"height settable", [] { return SAL_GSENSE2020_IsHeight_Settable(nullptr, 8); }},
      {"offset y settable", [] { return SAL_GSENSE2020_IsOffsetY_Settable(nullptr, 8); }},
      {"height", [] { return SAL_GSENSE2020_SetHeight(nullptr, 8); }},
      {"offset y", [] { return SAL_GSENSE2020_SetOffsetY(nullptr, 8); }},
      {"width", [] { return SAL_GSENSE2020_SetWidth(nullptr, 8); }},
      {"offset x", [] { return SAL_GSENSE2020_SetOffsetX(nullptr, 8); }},
      {"exposure mode", [] { return SAL_GSENSE2020_SetExposureMode(nullptr, 1); }},
      {"shutter", [] { return SAL_GSENSE2020_SetSensorShutterMode(nullptr, 1); }},
      {"binning", [] { return SAL_GSENSE2020_UpdateSensorMode(nullptr); }},
      {"initialize", [] { return SAL_GSENSE2020_Initialize(nullptr); }},
      {"input clock", [] { return SAL_GSENSE2020_SetSensorInputClock(nullptr, 600.0f); }},
      {"clock", [] { return SAL_GSENSE2020_SetDeviceClockFrequency(nullptr, 600e6f); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = call(); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_GSENSE2020_Handlers "),
              std::string::npos)
        << log;
  }
}

// ---------------------------------------------------------------------------
// Clock

// A new clock through the slot: the sensor's input clock is set with the
// sensor disabled, the line period follows in microseconds, the generator
// is reloaded, the sensor retrained and the exposure re-applied.
TEST(Gsense2020Clock, NewClockRetimesAndRetrains) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  // The models run at 600 MHz only; a wider range admits another clock.
  camera.def().DeviceClockFrequency.min = 400e6f;
  const int trainings = camera.chip().trainings();
  const int sessions = camera.chip().tg_sessions();
  ASSERT_EQ(camera.slots().SetDeviceClockFrequency(camera.ctx(), 500e6f), GC_ERR_SUCCESS);
  const SAL_CameraDefinition& d = camera.def();
  EXPECT_EQ(d.DeviceClockFrequency.value, 500e6f);
  EXPECT_NEAR(d.SensorLinePeriod.min, 534 * 12.0f / 500.0f, 1e-4);
  EXPECT_NEAR(d.SensorLinePeriod.value, 534 * 12.0f / 500.0f, 1e-3);
  EXPECT_EQ(camera.chip().tg_line_length(), 534u);
  EXPECT_GT(camera.chip().tg_sessions(), sessions);
  EXPECT_GT(camera.chip().trainings(), trainings);
  EXPECT_FALSE(camera.cam().WritesTo(SAL_REG_CLOCK_CONTROL).empty());
  EXPECT_FALSE(camera.cam().WritesTo(SAL_GSENSE2020_REG_EXPOSURE).empty());
  // Disabled (bit 0 clear) before enabled again.
  const std::vector<uint32_t> control = camera.chip().control_words();
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control.front() & SAL_GSENSE2020_CONTROL_ENABLE, 0u);
}

TEST(Gsense2020Clock, OutOfRangeChangesNothing) {
  Camera camera;
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  Quiet quiet;
  const float before = camera.def().DeviceClockFrequency.value;
  EXPECT_NE(camera.slots().SetDeviceClockFrequency(camera.ctx(), camera.def().DeviceClockFrequency.max * 2.0f),
            GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().DeviceClockFrequency.value, before);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

}  // namespace
}  // namespace test_gsense2020_test
