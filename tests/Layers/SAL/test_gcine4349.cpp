// The GCINE4349 sensor handlers on a kit board with the kit's GMAX chip in
// its GCINE dialect behind the sensor interface (FPGA registers 64, 65, 66
// and 81), the context built by the product's model selects: the selects
// and the mode table's shape, the sensor's addressing with the read's
// bounded waits, exposure, the mode programming by key, link training, the
// enable with its PLL check and the disable, the cropper, height, offset Y
// and bit depth, the dual-ADC pixel formats and the test pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GCINE4349_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_gcine4349_test {
namespace {

using fakehw::GmaxChip;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kModel = 1867;
// Register 42 packs the end column into the upper 16 bits and the start column into the lower 16;
// register 43 takes the full width. All three count in units of 8 columns.
constexpr uint32_t kCropRegister = 42;
constexpr uint32_t kCropTotalRegister = 43;

// Tests that need a faulty chip copy these options and change the fields for that fault.
// align_lines is 31 because the logic's line register holds the line count less one.
GmaxChip::Options ChipOptions() {
  GmaxChip::Options o;
  o.dialect = GmaxChip::Dialect::kGcine;
  o.pll_lock_register = fakehw::kGcinePllLockRegister;
  o.align_lines = 31;  // FPGA 70 of the 32-line alignment frame
  return o;
}

// A GCINE4349 camera of a model of the device table on a kit board: the
// GMAX chip in the GCINE dialect on the sensor interface and the shared
// sensor-file camera's setup; the register window is the one Initialize
// sets.
class GcineCamera : public cmv_test::SensorFileCamera {
 public:
  explicit GcineCamera(uint32_t model_id = kModel, const GmaxChip::Options& options = ChipOptions())
      : SensorFileCamera(model_id, SAL_GCINE4349_SENSOR_TYPE) {
    chip_ = fakehw::InstallGmaxChip(board(), sal_common_test::kUnit, options);
    Select();
    // Tests outside the Initialize group call handlers without running Initialize first, so the
    // address and value limits have to be in place here. The refusal of a read at 0x8000 depends
    // on them.
    SetRegisterWindow(SAL_GCINE4349_ADDRESS_MAX, SAL_GCINE4349_VALUE_MAX,
                      SAL_GCINE4349_READ_BITS);
  }

  GmaxChip& chip() { return *chip_; }
  // The configuration words written to register 81 since the log was
  // cleared.
  std::vector<uint32_t> Configs() const { return chip_->config_words(); }

 private:
  std::shared_ptr<GmaxChip> chip_;
};

// The value last written to a sensor register; 0xFFFFFFFF when none was.
uint32_t LastWritten(const GmaxChip& chip, uint32_t address) {
  // Sensor values are 16 bits wide, so the marker 0xFFFFFFFF cannot be mistaken for a written
  // value. The case tables use the same number to expect that a register was left alone.
  const std::vector<uint32_t> values = chip.ValuesWrittenTo(address);
  return values.empty() ? 0xFFFFFFFFu : values.back();
}

// The last configuration word is the running one: enable and run (trained
// clear), with or without the 32-channel mode.
bool Running(const GcineCamera& camera) {
  // Masking out 0x400 lets both 0xC1 and 0x4C1 pass, the words that end a training at 64 and at 32
  // channels. An empty log counts as not running, so a handler that sent no configuration word
  // cannot pass by accident.
  const std::vector<uint32_t> words = camera.Configs();
  return !words.empty() && (words.back() & ~0x400u) == 0xC1u;
}

bool Wrote(const GmaxChip& chip, uint32_t address) {
  return !chip.ValuesWrittenTo(address).empty();
}

// ---------------------------------------------------------------------------
// Selects and the mode table

TEST(GcineSelect, BothSelectsBuildTheGcineTable) {
  // The later tests use model 1867 alone. Comparing the slots for both models here is what extends
  // their results to 1868.
  for (uint32_t model : {1867u, 1868u}) {
    GcineCamera camera(model);
    const SAL_Handlers& s = camera.slots();
    EXPECT_EQ(s.Initialize, &SAL_GCINE4349_Initialize) << model;
    EXPECT_EQ(s.EnableSensor, &SAL_GCINE4349_EnableSensor) << model;
    EXPECT_EQ(s.DisableSensor, &SAL_GCINE4349_DisableSensor) << model;
    EXPECT_EQ(s.SetSensorRegister, &SAL_GCINE4349_SetSensorRegister) << model;
    EXPECT_EQ(s.GetSensorRegister, &SAL_GCINE4349_GetSensorRegister) << model;
    EXPECT_EQ(s.SetExposureTime, &SAL_GCINE4349_SetExposureTime) << model;
    EXPECT_EQ(s.SetWidth, &SAL_GCINE4349_SetWidth) << model;
    EXPECT_EQ(s.SetHeight, &SAL_GCINE4349_SetHeight) << model;
    EXPECT_EQ(s.IsPixelFormat_Settable, &SAL_GCINE4349_IsPixelFormat_Settable) << model;
    EXPECT_EQ(s.SetDualADCMode, &SAL_GCINE4349_SetDualADCMode) << model;
    EXPECT_EQ(s.SetSensorTimingMode, &SAL_GCINE4349_SetSensorTimingMode) << model;
    // This slot comes from the shared GMAX handlers, not from the GCINE4349 set.
    EXPECT_EQ(s.SetTestPatternGeneratorSelector, &SAL_GMAX_SetTestPatternGeneratorSelector)
        << model;
    // The PCIe common handlers sit under the sensor's (the fill runs them).
    EXPECT_NE(s.FillSalHandlers, nullptr) << model;
    EXPECT_NE(s.SetPixelFormat, nullptr) << model;
  }
}

// Three keys of 176 rows (528 in all); each block opens with the two rows
// only the enable applies, the second followed by a 5 ms wait.
TEST(GcineModeTable, ThreeBlocksOfTheDeclaredSizeOpenWithTheEnableRows) {
  const SAL_KitProgram& table = SAL_GCINE4349_ModeProgram();
  EXPECT_EQ(table.declared_total, SAL_GCINE4349_MODE_TABLE_ROWS);
  ASSERT_EQ(table.key_count, 3u);
  // The two leading words of a row are the wait in milliseconds and the enable-only flag; the
  // register values follow from word 2 on.
  ASSERT_EQ(table.column_count, 2 + SAL_GCINE4349_MODE_TABLE_COLUMNS);
  for (uint32_t key = 0; key < 3; ++key) {
    SCOPED_TRACE(key);
    const SAL_KitProgramKey* k = SAL_Kit_FindProgramKey(&table, key);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->declared_rows, 176u);
    // Rows are collected by their key and not by a computed position, so the check on the opening
    // rows holds wherever a block lies in the table.
    std::vector<uint32_t> rows;
    for (uint32_t row = 0; row < table.row_count; ++row) {
      if (table.rows[row].key == key) rows.push_back(row);
    }
    ASSERT_GE(rows.size(), 2u);
    const struct {
      uint32_t address, wait, enable_only, value;
    } first[] = {{27, 0, 1, 39728}, {136, 5, 1, 96}};
    for (int i = 0; i < 2; ++i) {
      const uint32_t row = rows[i];
      EXPECT_EQ(table.rows[row].address, first[i].address);
      EXPECT_EQ(SAL_Kit_ProgramWord(&table, row, 0), first[i].wait);
      EXPECT_EQ(SAL_Kit_ProgramWord(&table, row, 1), first[i].enable_only);
      // The first three value columns agree in these rows, so the expected 39728 and 96 do not
      // depend on which of them is programmed.
      for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(SAL_Kit_ProgramWord(&table, row, 2 + c), first[i].value);
    }
  }
}

// ---------------------------------------------------------------------------
// Sensor register access

TEST(GcineAccess, AWriteGoesToThe7F00PageWithTheValueSwappedAtWidth23) {
  struct Case {
    uint32_t address;
    uint32_t value;
    uint32_t command_word;
    uint32_t data_word;
  };
  // The command word is 0x410000 + 0x7F00 + the low byte of the address, so 0x134 becomes 0x417F34
  // and the 0x100 is lost. The value travels in the upper half of the data word: 0x1234 is sent as
  // 0x12340000.
  const Case cases[] = {
      {0x134, 0x1234, 0x417F34, 0x12340000u},
      {0x005, 0xABCD, 0x417F05, 0xABCD0000u},
      {0x2FF, 0x0001, 0x417FFF, 0x00010000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    GcineCamera camera;
    ASSERT_EQ(SAL_GCINE4349_SetSensorRegister(camera.ctx(), c.address, c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.cam().WritesTo(GmaxChip::kCommand), std::vector<uint32_t>{c.command_word});
    EXPECT_EQ(camera.cam().WritesTo(GmaxChip::kData), std::vector<uint32_t>{c.data_word});
    EXPECT_EQ(camera.ctx()->sensor_register_value_bits, SAL_GCINE4349_WRITE_BITS);
    // The sensor holds the value at the low byte of the address.
    EXPECT_EQ(camera.chip().Reg(c.address & 0xFF), c.value);
  }
}

TEST(GcineAccess, AReadAsksFor0x400000PlusTheLowByteAndAnswersSixteenBits) {
  GcineCamera camera;
  ASSERT_EQ(SAL_GCINE4349_SetSensorRegister(camera.ctx(), 0x22, 0xBEEF), GC_ERR_SUCCESS);
  // The preparing write went through the same registers, so both logs are cleared to leave just
  // the read's own traffic for the exact comparisons below.
  camera.chip().ClearLog();
  camera.cam().board().ClearLog();
  uint32_t value = 0;
  // Reading 0x122 finds the value stored through 0x22, because the low byte alone selects the
  // sensor register.
  ASSERT_EQ(SAL_GCINE4349_GetSensorRegister(camera.ctx(), 0x122, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xBEEFu);
  // The write before left this field at the write width. Both directions share it, so a read has
  // to set its own width each time and cannot rely on the constructor's.
  EXPECT_EQ(camera.ctx()->sensor_register_value_bits, SAL_GCINE4349_READ_BITS);
  EXPECT_EQ(camera.cam().WritesTo(GmaxChip::kData), std::vector<uint32_t>{0});
  EXPECT_EQ(camera.cam().WritesTo(GmaxChip::kCommand), std::vector<uint32_t>{0x400022u});
}

TEST(GcineAccess, OutsideTheWindowIsRefusedWithoutTouchingTheCamera) {
  for (bool read : {false, true}) {
    SCOPED_TRACE(read);
    GcineCamera camera;
    uint32_t value = 77;
    const int32_t r = read ? SAL_GCINE4349_GetSensorRegister(camera.ctx(), 0x8000, &value)
                           : SAL_GCINE4349_SetSensorRegister(camera.ctx(), 0x8000, 1);
    // A write's address becomes 0x7F00 | low byte: always inside.
    EXPECT_EQ(r, read ? GC_ERR_INVALID_PARAMETER : GC_ERR_SUCCESS);
    // A refused read must come back before any register write and leave the caller's variable at
    // 77. The write at 0x8000 succeeds because it is mapped to 0x7F00 first.
    if (read) {
      EXPECT_EQ(camera.cam().WriteCount(), 0u);
      EXPECT_EQ(value, 77u);
    }
  }
  GcineCamera camera;
  cmv_test::Quiet quiet;
  EXPECT_EQ(SAL_GCINE4349_GetSensorRegister(camera.ctx(), 3, nullptr), GC_ERR_INVALID_PARAMETER);
}

// Both waits of a read test the bound before the value of register 64: the
// operation timer, or 5000 ms of their own when it is not armed.
TEST(GcineAccess, TheReadsWaitsEndAtTheirBoundTimerFirst) {
  struct Case {
    const char* label;
    bool stuck;            // 64 never idle
    int command_busy;      // busy reads of the read command
    bool armed;            // the operation timer armed (300 ms) or not
    uint32_t advance_ms;   // the clock moved on before the read
    uint32_t elapsed_min;  // virtual ms the read took
    uint32_t elapsed_max;
    size_t commands;       // read commands sent
  };
  // The command count shows which of the two waits gave up: 0 for the wait before the command, 1
  // for the wait after it. In the third row the register is idle but the 300 ms timer ran out 100
  // ms earlier, so testing idle first would wrongly let the read go ahead.
  const Case cases[] = {
      {"stuck before the command, timer disarmed", true, 0, false, 0, 5000, 5003, 0},
      {"busy after the command, timer disarmed", false, 1000000, false, 0, 5000, 5006, 1},
      {"timer already expired, 64 idle", false, 0, true, 400, 0, 1, 0},
      {"timer expires during the command", false, 1000000, true, 0, 300, 306, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GmaxChip::Options options = ChipOptions();
    options.stuck_busy = c.stuck;
    GcineCamera camera(kModel, options);
    // Register accesses cost time on the virtual clock, so polling itself moves the clock towards
    // the bound. The few milliseconds between elapsed_min and elapsed_max leave room for the
    // accesses around the wait.
    camera.cam().board().SetAccessCost(1);
    if (c.command_busy != 0) camera.chip().SetBusyReadsOfNext({c.command_busy});
    TimeoutTimer disarmed{};
    if (c.armed) {
      TimeoutTimer_Start(&camera.timer(), 300);
    } else {
      // A zeroed timer that was never started counts as not armed, which puts the read on its own
      // bound of 5000 ms.
      camera.ctx()->op_timer = &disarmed;
    }
    camera.clock().Advance(c.advance_ms);
    const uint32_t begin = camera.clock().Now();
    uint32_t value = 0xDEAD;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_GCINE4349_GetSensorRegister(camera.ctx(), 5, &value);
    });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    const uint32_t elapsed = camera.clock().Now() - begin;
    EXPECT_GE(elapsed, c.elapsed_min);
    EXPECT_LE(elapsed, c.elapsed_max);
    EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos) << log;
    EXPECT_NE(log.find("in fn:SAL_GCINE4349_GetSensorRegister\n"), std::string::npos) << log;
    // On a timeout the output stays untouched, so callers must look at the result code before
    // using the value.
    EXPECT_EQ(value, 0xDEADu);
    EXPECT_EQ(camera.cam().WritesTo(GmaxChip::kCommand).size(), c.commands);
  }
}

// ---------------------------------------------------------------------------
// Exposure

TEST(GcineExposure, TicksOfWholeMicrosecondsAndTheRestOfThe16666UsFrame) {
  struct Case {
    float exposure_us;
    uint32_t exposure_word;
    uint32_t rest_word;
    float stored;
  };
  // Fractions are cut off, not rounded: 16599.99 counts as 16599, giving 16599 x 250 ticks and a
  // rest of (16666 - 16599) x 250 = 67 x 250. From 16600 up the rest is 0, although 66
  // microseconds would still remain of the frame at that point.
  const Case cases[] = {
      {16599.5f, 16599u * 250u, 67u * 250u, 16599.0f},
      {16599.99f, 16599u * 250u, 67u * 250u, 16599.0f},
      {16600.0f, 16600u * 250u, 0u, 16600.0f},
      {20000.0f, 20000u * 250u, 0u, 20000.0f},
      {1000.7f, 1000u * 250u, 15666u * 250u, 1000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure_us);
    GcineCamera camera;
    // With the settable slot empty, the exposures are not held against the camera's limits and the
    // handler's arithmetic is tested alone.
    camera.slots().IsExposureTime_Settable = nullptr;
    ASSERT_EQ(SAL_GCINE4349_SetExposureTime(camera.ctx(), c.exposure_us), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.cam().Reg(SAL_GCINE4349_REG_EXPOSURE), c.exposure_word);
    EXPECT_EQ(camera.cam().Reg(SAL_GCINE4349_REG_FRAME_REST), c.rest_word);
    // The stored exposure is the truncated one, so reading it back gives what was programmed and
    // not what was asked for.
    EXPECT_EQ(camera.def().ExposureTime.value, c.stored);
  }
}

TEST(GcineExposure, TheModeTakesBits1To3OfRegister23) {
  struct Case {
    uint32_t mode;
    bool running;
    int32_t result;
    uint32_t word;  // register 23 after, from 0xF1
  };
  // The mode is shifted left by one and merged into the register: 0xF1 with mode 1 gives 0xF3,
  // with mode 2 gives 0xF5. Starting from 0xF1 shows that the bits around the field survive. Modes
  // 0 and 3 are refused, and a running acquisition blocks even a valid mode.
  const Case cases[] = {
      {1, false, GC_ERR_SUCCESS, 0xF3},
      {2, false, GC_ERR_SUCCESS, 0xF5},
      {3, false, GC_ERR_INVALID_PARAMETER, 0xF1},
      {0, false, GC_ERR_INVALID_PARAMETER, 0xF1},
      {1, true, GC_ERR_ACCESS_DENIED, 0xF1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    GcineCamera camera;
    camera.cam().SetReg(SAL_GCINE4349_REG_EXPOSURE_MODE, 0xF1);
    // 9 is not an accepted mode, so a refused call that stored anything would show up against it.
    camera.def().ExposureMode.value = 9;
    camera.ctx()->acquisition_running = c.running ? 1 : 0;
    EXPECT_EQ(SAL_GCINE4349_SetExposureMode(camera.ctx(), c.mode), c.result);
    EXPECT_EQ(camera.cam().Reg(SAL_GCINE4349_REG_EXPOSURE_MODE), c.word);
    EXPECT_EQ(camera.def().ExposureMode.value, c.result == GC_ERR_SUCCESS ? c.mode : 9u);
  }
}

// ---------------------------------------------------------------------------
// Mode programming

// The single-ADC keys follow the timing mode (0 -> key 0, 1 -> key 2); the
// dual-ADC key stays. Key 2 differs from key 0 in registers 2, 11 and 22.
TEST(GcineMode, TheTableKeyFollowsTheTimingModeAndSetsChannelsPeriodAndTiming) {
  struct Case {
    uint32_t mode;
    uint32_t timing_mode;
    uint32_t operating_mode;  // the key programmed
    uint32_t reg2;            // 0xFFFFFFFF: not written
    uint32_t reg11;
    uint32_t reg22;
    uint32_t channels;
    float line_period;
    uint32_t timing_word;
  };
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  // Modes 0 and 2 give the same results because the timing mode picks the key for both, so a
  // caller asking for 2 with timing 0 gets key 0. Mode 1 ignores the timing mode. Its key has no
  // rows for registers 2 and 22, hence kNone.
  const Case cases[] = {
      {0, 0, 0, 208, 3, 65535, 32, 15.0f, 67785},
      {0, 1, 2, 64, 1, 32767, 32, 15.0f, 67785},
      {2, 0, 0, 208, 3, 65535, 32, 15.0f, 67785},
      {2, 1, 2, 64, 1, 32767, 32, 15.0f, 67785},
      {1, 1, 1, kNone, 3, kNone, 64, 25.0f, 69285},
      {1, 0, 1, kNone, 3, kNone, 64, 25.0f, 69285},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " timing " << c.timing_mode);
    GcineCamera camera;
    camera.def().SensorTimingMode.value = c.timing_mode;
    ASSERT_EQ(SAL_GCINE4349_SetMode(camera.ctx(), c.mode, 0, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.ctx()->sensor_operating_mode, c.operating_mode);
    EXPECT_EQ(LastWritten(camera.chip(), 2), c.reg2);
    // The whole write list is compared here, so register 11 must be written exactly once per
    // programming. For registers 2 and 22 the last value is enough.
    EXPECT_EQ(camera.chip().ValuesWrittenTo(11), std::vector<uint32_t>{c.reg11});
    EXPECT_EQ(LastWritten(camera.chip(), 22), c.reg22);
    EXPECT_EQ(camera.def().SensorOutputChannelCount.value, c.channels);
    EXPECT_EQ(camera.def().SensorLinePeriod.value, c.line_period);
    EXPECT_EQ(camera.cam().Reg(SAL_GCINE4349_REG_READOUT_TIMING), c.timing_word);
    // Programming the mode ends with a successful link training, so the camera is left running and
    // needs no separate call.
    EXPECT_TRUE(Running(camera));
  }
}

// The rows only the enable applies (27, 136) are left out of a mode change;
// with them, the row of register 136 holds the next write back 5 ms on the
// clock. After the table: the sensor pattern flag, the readout window and
// the clock and logic brought up.
TEST(GcineMode, EnableOnlyRowsAndTheRowWaitAndTheClosingWrites) {
  for (uint32_t enable : {0u, 1u}) {
    SCOPED_TRACE(enable);
    GcineCamera camera;
    // Register 26 takes a flag and not the pattern's number: pattern 3 appears as the pair 26, 1
    // at the head of the closing writes.
    camera.ctx()->sensor_test_pattern = 3;
    ASSERT_EQ(SAL_GCINE4349_SetMode(camera.ctx(), 0, 0, enable), GC_ERR_SUCCESS);
    const Pairs pairs = camera.chip().WrittenPairs();
    // The order matters as well as the values. Register 26 comes first, registers 14 to 17 set the
    // readout window, and then registers 150 and 1 are stepped up in two writes each, with 486
    // adding 64 to 422.
    const Pairs closing = {{26, 1},  {14, 16},  {15, 1039}, {16, 4},  {17, 379},
                           {150, 1}, {150, 3},  {1, 422},   {1, 486}};
    ASSERT_GE(pairs.size(), closing.size());
    EXPECT_EQ(Pairs(pairs.end() - closing.size(), pairs.end()), closing);
    EXPECT_EQ(Wrote(camera.chip(), 27), enable == 1);
    EXPECT_EQ(Wrote(camera.chip(), 136), enable == 1);
    if (enable == 1) {
      ASSERT_GE(pairs.size(), 3u);
      EXPECT_EQ(pairs[0], std::make_pair(27u, 39728u));
      EXPECT_EQ(pairs[1], std::make_pair(136u, 96u));
      // The times run parallel to the written pairs: index 1 is the write to register 136 and
      // index 2 the write that had to wait for it.
      const std::vector<uint32_t> times = camera.chip().write_times();
      ASSERT_GE(times.size(), 3u);
      EXPECT_GE(times[2] - times[1], 5u);
    }
  }
}

TEST(GcineMode, AFailedRowEndsTheProgrammingWithoutTraining) {
  GcineCamera camera;
  // Register 2 belongs to key 0, so the failure strikes inside the table. Register 150 is part of
  // the closing writes, and its absence shows that these were skipped along with the training.
  camera.chip().FailNextSensorWrite(2);
  cmv_test::Quiet quiet;
  EXPECT_EQ(SAL_GCINE4349_SetMode(camera.ctx(), 0, 0, 0), GC_ERR_IO);
  EXPECT_EQ(camera.chip().trainings(), 0);
  EXPECT_FALSE(Wrote(camera.chip(), 150));
}

// ---------------------------------------------------------------------------
// Link training

TEST(GcineTraining, TheWordsOfOneAttemptCarry0x400At32Channels) {
  struct Case {
    uint32_t channels;
    uint32_t extra;
  };
  for (const Case& c : {Case{32, 0x400}, Case{64, 0}}) {
    SCOPED_TRACE(c.channels);
    GcineCamera camera;
    camera.def().SensorOutputChannelCount.value = c.channels;
    camera.def().Height.value = 1200;
    ASSERT_EQ(SAL_GCINE4349_SetSensorRegister(camera.ctx(), 1, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_GCINE4349_Train(camera.ctx()), GC_ERR_SUCCESS);
    // Each step adds its own bit to the base 0x41 and drops the one before: 0x02, 0x04 and 0x08
    // for start, train and trained, 0x100 for the alignment frame, none, then 0x80 for run. The
    // 0x400 for 32 channels has to stay in all six words, including the final one.
    const std::vector<uint32_t> expected = {0x43 + c.extra,  0x45 + c.extra, 0x49 + c.extra,
                                            0x141 + c.extra, 0x41 + c.extra, 0xC1 + c.extra};
    EXPECT_EQ(camera.Configs(), expected);
    EXPECT_EQ(camera.chip().align_frames(), 1);
    // The 32-line frame for the alignment, then the saved height again.
    EXPECT_EQ(camera.cam().WritesTo(SAL_GCINE4349_REG_LINES), (std::vector<uint32_t>{31, 1199}));
  }
}

// A configuration word refused during the alignment frame ends the
// training with its code and gives the frame's lines back; the retry trains
// at the camera's height.
TEST(GcineTraining, AFailedAlignmentStepGivesTheLinesBack) {
  struct Case {
    const char* label;
    int accepted_words;  // start, train, trained come first
  };
  for (const Case& c : {Case{"align word", 3}, Case{"enable word", 4}}) {
    SCOPED_TRACE(c.label);
    GcineCamera camera;
    camera.def().Height.value = 1200;
    // The refusal hits a single word: after three accepted words it is the alignment word, after
    // four the enable word. The second training below therefore meets no fault.
    camera.cam().board().FailAfter(sal_common_test::kUnit, GmaxChip::kConfigWord,
                                   fakehw::Board::Access::kWrite, c.accepted_words);
    int32_t r = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GCINE4349_Train(camera.ctx()); });
    EXPECT_EQ(r, GC_ERR_IO);
    // The single pair 31, 1199 also shows that a refused access ends the training at once. A link
    // that fails to lock is retried, an access error is not.
    EXPECT_EQ(camera.cam().WritesTo(SAL_GCINE4349_REG_LINES), (std::vector<uint32_t>{31, 1199}));

    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GCINE4349_Train(camera.ctx()); });
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    // The log was not cleared, so the retry adds a second pair. Its closing 1199 proves that the
    // camera's height of 1200 was used again and not the 32 lines of the interrupted alignment.
    EXPECT_EQ(camera.cam().WritesTo(SAL_GCINE4349_REG_LINES),
              (std::vector<uint32_t>{31, 1199, 31, 1199}));
    EXPECT_TRUE(Running(camera));
  }
}

TEST(GcineTraining, ALinkThatLocksLateIsRetried) {
  GmaxChip::Options options = ChipOptions();
  options.lock_on_attempt = 3;
  GcineCamera camera(kModel, options);
  cmv_test::Quiet quiet;
  EXPECT_EQ(SAL_GCINE4349_Train(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().trainings(), 3);
  EXPECT_TRUE(Running(camera));
}

TEST(GcineTraining, NeverLockingAnswers1001After39Attempts) {
  struct Case {
    const char* label;
    int lock_on_attempt;
    int align_on_attempt;
  };
  // An attempt number of 0 tells the chip model that the step never succeeds. Failing to lock and
  // failing to align both use up the same 39 attempts and end with the same error.
  const Case cases[] = {{"never locks", 0, 1}, {"never aligns", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GmaxChip::Options options = ChipOptions();
    options.lock_on_attempt = c.lock_on_attempt;
    options.align_on_attempt = c.align_on_attempt;
    GcineCamera camera(kModel, options);
    camera.def().SensorOutputChannelCount.value = 32;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_GCINE4349_Train(camera.ctx());
    });
    EXPECT_EQ(r, GC_ERR_ERROR);
    EXPECT_EQ(camera.chip().trainings(), 39);
    EXPECT_FALSE(Running(camera));
    const std::vector<uint32_t> words = camera.Configs();
    ASSERT_FALSE(words.empty());
    // The channel count is 32, so the words of every failed attempt, and the last one sent before
    // giving up, must still carry the 32-channel bit.
    for (uint32_t word : words) EXPECT_EQ(word & 0x400u, 0x400u) << word;
    EXPECT_NE(log.find("SAL_GCINE4349_Train training retry 39\n"), std::string::npos);
    EXPECT_NE(log.find("SAL_GCINE4349_Train training retry 1\n"), std::string::npos);
    EXPECT_NE(log.find("SAL_GCINE4349_Train ERROR: Channels not trained correctly\n"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Enable and disable

TEST(GcineEnable, PowersClocksProgramsWithTheEnableRowsAndChecksThePll) {
  GcineCamera camera;
  cmv_test::Quiet quiet;
  ASSERT_EQ(SAL_GCINE4349_EnableSensor(camera.ctx()), GC_ERR_SUCCESS);
  const std::vector<uint32_t> words = camera.Configs();
  ASSERT_GE(words.size(), 2u);
  // The sensor is stopped first and then given the enable bit alone; the training words come
  // later, once the mode has been programmed.
  EXPECT_EQ(words[0], 0u);  // stopped
  EXPECT_EQ(words[1], 1u);  // enable alone
  EXPECT_FALSE(camera.cam().WritesTo(76).empty());  // the power stages
  // Registers 27 and 136 are in the enable-only rows, so finding their values shows that the
  // enable path programs the table with its enable flag set.
  EXPECT_EQ(LastWritten(camera.chip(), 27), 39728u);
  EXPECT_EQ(LastWritten(camera.chip(), 136), 96u);
  EXPECT_TRUE(Running(camera));
  // The lock register is the last one read, so the PLL is checked after the other sensor reads of
  // the enable. A check made earlier would miss a clock lost on the way.
  EXPECT_EQ(camera.chip().reads().back(), fakehw::kGcinePllLockRegister);
}

TEST(GcineEnable, APllThatNeverLocksAnswers1005) {
  GmaxChip::Options options = ChipOptions();
  options.pll_never_locks = true;
  GcineCamera camera(kModel, options);
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    r = SAL_GCINE4349_EnableSensor(camera.ctx());
  });
  // The missing lock is an error even though the steps before it succeeded, and the log gives the
  // value that was read.
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_GCINE4349_EnableSensor - Error: Sensor PLL Lock = 0\n"),
            std::string::npos);
}

TEST(GcineEnable, DisableStopsClockAndLogicThenTheSensorAndItsPower) {
  GcineCamera camera;
  ASSERT_EQ(SAL_GCINE4349_DisableSensor(camera.ctx()), GC_ERR_SUCCESS);
  // Each write drops one bit, undoing the bring-up in steps: 422 is the running value 486 less 64,
  // 166 is 422 less 256, and 38 is 166 less 128.
  EXPECT_EQ(camera.chip().ValuesWrittenTo(1), (std::vector<uint32_t>{422, 166, 38}));
  EXPECT_EQ(camera.Configs(), std::vector<uint32_t>{0});
  // The power-down row: every stage off.
  EXPECT_EQ(camera.cam().WritesTo(76), std::vector<uint32_t>{0});
  // Flag 0 does nothing.
  camera.chip().ClearLog();
  EXPECT_EQ(SAL_GCINE4349_DisableSensorClockAndLogic(camera.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.chip().writes().empty());
}

// A refused step of the disable does not leave the sensor running or
// powered: the steps after it are still taken and the refusal answered.
TEST(GcineEnable, ARefusedDisableStepLeavesTheLaterStepsTaken) {
  struct Case {
    const char* name;
    uint32_t reg;
    bool config_written;
  };
  // A refused write is missing from the log, so the second case expects no configuration word at
  // all. In the first case the stop word 0 must still be sent although the sensor write before it
  // failed.
  const Case cases[] = {{"clock and logic write refused", GmaxChip::kCommand, true},
                        {"configuration word refused", GmaxChip::kConfigWord, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmv_test::Quiet quiet;
    GcineCamera camera;
    camera.board().FailNext(sal_common_test::kUnit, c.reg, fakehw::Board::Access::kWrite);
    // Later steps succeed, but the earlier refusal has to be remembered and returned. Answering
    // with the last step's result would hide it.
    EXPECT_EQ(SAL_GCINE4349_DisableSensor(camera.ctx()), GC_ERR_IO);
    EXPECT_EQ(camera.Configs(), c.config_written ? std::vector<uint32_t>{0}
                                                 : std::vector<uint32_t>{});
    EXPECT_EQ(camera.cam().WritesTo(76), std::vector<uint32_t>{0});
  }
}

// ---------------------------------------------------------------------------
// Region

// The cropper in units of 8: start, end and the full width; all doubled in
// dual-ADC mode 2.
TEST(GcineRegion, WidthAndOffsetXSetTheCropperInUnitsOf8) {
  struct Case {
    uint32_t dual_adc;
    bool offset;  // SetOffsetX (else SetWidth)
    uint32_t offset_x;
    uint32_t width;
    uint32_t crop;
    uint32_t total;
  };
  // Both setters write the same two registers from the whole window. With offset 64 and width 1024
  // the start is 64 / 8 = 8, the end 1088 / 8 = 136 and the total 4096 / 8 = 512. In mode 2 the
  // columns double before the division, giving 16, 272 and 1024.
  const Case cases[] = {
      {0, false, 64, 1024, (1088u / 8) << 16 | 8u, 4096u / 8},
      {0, true, 128, 1024, (1152u / 8) << 16 | 16u, 4096u / 8},
      {2, false, 64, 1024, (2176u / 8) << 16 | 16u, 8192u / 8},
      {2, true, 128, 1024, (2304u / 8) << 16 | 32u, 8192u / 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dual_adc << " " << c.offset);
    GcineCamera camera;
    SAL_CameraDefinition& d = camera.def();
    camera.slots().IsWidth_Settable = nullptr;
    camera.slots().IsOffsetX_Settable = nullptr;
    d.WidthMax.value = 4096;
    d.DualADCMode.value = c.dual_adc;
    // Offset and width are both stored beforehand, because setting one of them needs the other
    // from the definition to work out the end column.
    d.OffsetX.value = c.offset_x;
    d.Width.value = c.width;
    const int32_t r = c.offset ? SAL_GCINE4349_SetOffsetX(camera.ctx(), c.offset_x)
                               : SAL_GCINE4349_SetWidth(camera.ctx(), c.width);
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_EQ(camera.cam().WritesTo(kCropRegister), std::vector<uint32_t>{c.crop});
    EXPECT_EQ(camera.cam().WritesTo(kCropTotalRegister), std::vector<uint32_t>{c.total});
  }
}

TEST(GcineRegion, ColumnsAreRefusedWith10013WhileAcquiring) {
  GcineCamera camera;
  camera.ctx()->acquisition_running = 1;
  const uint32_t width = camera.def().Width.value;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(SAL_GCINE4349_SetWidth(camera.ctx(), 64), KVGC_ERR_CODE_10013);
    EXPECT_EQ(SAL_GCINE4349_SetOffsetX(camera.ctx(), 64), KVGC_ERR_CODE_10013);
  });
  EXPECT_NE(log.find("SAL_GCINE4349_SetWidth ERROR: acquisition is running\n"), std::string::npos);
  EXPECT_NE(log.find("SAL_GCINE4349_SetOffsetX ERROR: acquisition is running\n"),
            std::string::npos);
  EXPECT_EQ(camera.def().Width.value, width);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// Height is the logic's line count and the image's height: Height, the frame
// size register and the header follow it; a height the logic cannot count
// (0) or a change while acquiring is refused with nothing written. Offset Y
// and bit depth are checked and leave everything as it was.
TEST(GcineRegion, HeightTakesEffectOffsetYAndBitDepthTakeNone) {
  GcineCamera camera;
  SAL_CameraDefinition& d = camera.def();
  camera.slots().IsHeight_Settable = nullptr;
  camera.slots().IsOffsetY_Settable = nullptr;
  camera.slots().IsSensorBitDepth_Settable = nullptr;
  const uint32_t offset_y = d.OffsetY.value;
  const uint32_t depth = d.SensorBitDepth.value;
  ASSERT_EQ(SAL_GCINE4349_SetHeight(camera.ctx(), 480), GC_ERR_SUCCESS);
  // The register holds the line count less one, so 480 lines are written as 479.
  EXPECT_EQ(camera.cam().WritesTo(SAL_GCINE4349_REG_LINES), std::vector<uint32_t>{479});
  EXPECT_EQ(d.Height.value, 480u);
  const std::vector<uint32_t> sizes = camera.cam().WritesTo(SAL_REG_IMAGE_SIZE);
  ASSERT_FALSE(sizes.empty()) << "the frame size follows the height";
  const uint32_t bpp = ImageBuffer::GetStorageBitsPerPixel(d.PixelFormat.value);
  // The size register counts units of 64 bits and may be rounded up, but by less than 512 bits.
  // Together the two limits allow that padding and still refuse a size too small for the image.
  // The products are formed in 64 bits so that they cannot overflow.
  EXPECT_LE(uint64_t{sizes.back()} * 64, uint64_t{d.Width.value} * 480 * bpp + 511);
  EXPECT_GE(uint64_t{sizes.back()} * 64, uint64_t{d.Width.value} * 480 * bpp);

  // From here on the write count is a baseline: none of the calls below may add to it, whether
  // they are refused or accepted.
  size_t writes = camera.cam().WriteCount();
  {
    cmv_test::Quiet quiet;
    EXPECT_EQ(SAL_GCINE4349_SetHeight(camera.ctx(), 0), GC_ERR_INVALID_PARAMETER);
  }
  EXPECT_EQ(d.Height.value, 480u);
  EXPECT_EQ(camera.cam().WriteCount(), writes);

  // Both calls answer success without storing the value or writing a register, so a caller cannot
  // take the result as proof that the setting changed.
  EXPECT_EQ(SAL_GCINE4349_SetOffsetY(camera.ctx(), 16), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_GCINE4349_SetSensorBitDepth(camera.ctx(), 12), GC_ERR_SUCCESS);
  EXPECT_EQ(d.OffsetY.value, offset_y);
  EXPECT_EQ(d.SensorBitDepth.value, depth);
  EXPECT_EQ(camera.cam().WriteCount(), writes);
  camera.ctx()->acquisition_running = 1;
  cmv_test::Quiet quiet;
  // The two refusals during acquisition differ: bit depth answers access denied, while height uses
  // the same 10013 as width and offset X.
  EXPECT_EQ(SAL_GCINE4349_SetSensorBitDepth(camera.ctx(), 12), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(SAL_GCINE4349_SetHeight(camera.ctx(), 256), KVGC_ERR_CODE_10013);
  EXPECT_EQ(d.Height.value, 480u);
  EXPECT_EQ(camera.cam().WriteCount(), writes);
}

// ---------------------------------------------------------------------------
// Dual ADC and the pixel formats

pixel_format_info_t InfoOf(uint32_t format) {
  pixel_format_info_t info{};
  // The check is an EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value. After a failure the test therefore continues with whatever the description holds.
  EXPECT_EQ(ImageBuffer::GetPixelInfoFromFormat(format, &info), 0) << std::hex << format;
  return info;
}

// The dual form of a single format: flag byte set, bytes and storage bits
// doubled, layout 16.
uint32_t DualOf(uint32_t format) {
  pixel_format_info_t info = InfoOf(format);
  info.multi_component = 1;
  // The product of a 16-bit field and 2 is an int, so the cast states the narrowing openly. As an
  // example, a format of 1 byte and 8 storage bits becomes one of 2 bytes and 16 bits.
  info.bytes_per_pixel = static_cast<uint16_t>(info.bytes_per_pixel * 2);
  info.storage_bits = static_cast<uint16_t>(info.storage_bits * 2);
  info.layout = 16;
  uint32_t dual = 0;
  EXPECT_EQ(ImageBuffer::GetFormatFromPixelInfo(info, &dual), 0) << std::hex << format;
  return dual;
}

// A listed format of the camera that has a dual form.
uint32_t ListedFormatWithDualForm(const SAL_CameraDefinition& d) {
  for (uint32_t i = 0; i < d.PixelFormat.count; ++i) {
    pixel_format_info_t info = InfoOf(d.PixelFormat.list[i]);
    if (info.multi_component != 0) continue;
    info.multi_component = 1;
    info.bytes_per_pixel = static_cast<uint16_t>(info.bytes_per_pixel * 2);
    info.storage_bits = static_cast<uint16_t>(info.storage_bits * 2);
    info.layout = 16;
    uint32_t dual = 0;
    cmv_test::Quiet quiet;
    // A failed lookup is an ordinary outcome here and moves on to the next format, which is why it
    // is not an expectation as in DualOf and why the log is silenced. The result 0 means that no
    // listed format qualifies, and callers assert against it.
    if (ImageBuffer::GetFormatFromPixelInfo(info, &dual) == 0) return d.PixelFormat.list[i];
  }
  return 0;
}

TEST(GcineDualAdc, Mode2PairsTheFormatAndProgramsTheDualKeyAndBack) {
  GcineCamera camera;
  SAL_CameraDefinition& d = camera.def();
  const uint32_t single = ListedFormatWithDualForm(d);
  ASSERT_NE(single, 0u);
  d.PixelFormat.value = single;
  cmv_test::Quiet quiet;
  // One call has to change four things together: the pixel format, the stored mode, the table key
  // and the readout timing word. If one of them lagged behind, sensor and image description would
  // disagree.
  ASSERT_EQ(SAL_GCINE4349_SetDualADCMode(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(d.PixelFormat.value, DualOf(single));
  EXPECT_EQ(d.DualADCMode.value, 2u);
  EXPECT_EQ(camera.ctx()->sensor_operating_mode, SAL_GCINE4349_MODE_DUAL);
  EXPECT_EQ(camera.cam().Reg(SAL_GCINE4349_REG_READOUT_TIMING), SAL_GCINE4349_TIMING_WORD_DUAL);
  ASSERT_EQ(SAL_GCINE4349_SetDualADCMode(camera.ctx(), 0), GC_ERR_SUCCESS);
  // Returning to mode 0 must give back exactly the format the camera started with, so the pairing
  // has to be reversible.
  EXPECT_EQ(d.PixelFormat.value, single);
  EXPECT_EQ(camera.ctx()->sensor_operating_mode, SAL_GCINE4349_MODE_SINGLE);
  EXPECT_EQ(camera.cam().Reg(SAL_GCINE4349_REG_READOUT_TIMING), SAL_GCINE4349_TIMING_WORD_SINGLE);
}

// A format whose description is already dual stays as it is in mode 2, and
// a single one stays in another mode.
TEST(GcineDualAdc, AFormatAlreadyInTheWantedFormStays) {
  GcineCamera camera;
  SAL_CameraDefinition& d = camera.def();
  const uint32_t single = ListedFormatWithDualForm(d);
  ASSERT_NE(single, 0u);
  cmv_test::Quiet quiet;
  struct Case {
    uint32_t mode;
    uint32_t format;
  };
  for (const Case& c : {Case{2, DualOf(single)}, Case{0, single}}) {
    SCOPED_TRACE(c.mode);
    // The key is preset to agree with the format and the mode asked for. A handler that converted
    // without looking at the description would double a dual format a second time or halve a
    // single one.
    camera.ctx()->sensor_operating_mode = c.mode == 2 ? 1 : 0;
    d.PixelFormat.value = c.format;
    ASSERT_EQ(SAL_GCINE4349_SetDualADCMode(camera.ctx(), c.mode), GC_ERR_SUCCESS);
    EXPECT_EQ(d.PixelFormat.value, c.format);
  }
}

TEST(GcineDualAdc, TheFormatCheckTakesTheDualFormsInDualMode) {
  GcineCamera camera;
  SAL_CameraDefinition& d = camera.def();
  const uint32_t single = ListedFormatWithDualForm(d);
  ASSERT_NE(single, 0u);
  const uint32_t dual = DualOf(single);
  // The check goes by the key the sensor was programmed with: the test changes that field alone
  // and leaves DualADCMode.value as it was. Each key accepts its own form and refuses the other.
  camera.ctx()->sensor_operating_mode = SAL_GCINE4349_MODE_SINGLE;
  EXPECT_EQ(SAL_GCINE4349_IsPixelFormat_Settable(camera.ctx(), single), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_GCINE4349_IsPixelFormat_Settable(camera.ctx(), dual), KVGC_ERR_PARAM_NOT_SETTABLE);
  camera.ctx()->sensor_operating_mode = SAL_GCINE4349_MODE_DUAL;
  EXPECT_EQ(SAL_GCINE4349_IsPixelFormat_Settable(camera.ctx(), dual), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_GCINE4349_IsPixelFormat_Settable(camera.ctx(), single),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  // The dual format was accepted just above, so this refusal comes from the feature's availability
  // alone.
  d.PixelFormat.available = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(SAL_GCINE4349_IsPixelFormat_Settable(camera.ctx(), dual),
              KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_NE(log.find("SAL_GCINE4349_IsPixelFormat_Settable - Error: feature not available on "
                     "this camera\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Test pattern and timing mode

TEST(GcinePattern, TheSensorsPatternReprogramsTheModeWithRegister26) {
  struct Case {
    uint32_t pattern;
    int32_t result;
    uint32_t reg26;  // 0xFFFFFFFF: the mode was not programmed
  };
  // Pattern 3 and pattern 0 both reprogram the mode, with register 26 as 1 and 0. Pattern 5 is
  // refused before any programming, so the register is not written at all.
  const Case cases[] = {
      {3, GC_ERR_SUCCESS, 1},
      {0, GC_ERR_SUCCESS, 0},
      {5, GC_ERR_NOT_IMPLEMENTED, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    GcineCamera camera;
    camera.def().TestPatternGeneratorSelector.value = 0;
    // 7 is none of the patterns tried, so a stored value of 7 afterwards proves that the refused
    // call left the definition alone.
    camera.def().TestPattern.value = 7;
    cmv_test::Quiet quiet;
    EXPECT_EQ(SAL_GCINE4349_SetTestPattern(camera.ctx(), c.pattern), c.result);
    EXPECT_EQ(LastWritten(camera.chip(), SAL_GCINE4349_SREG_TEST_PATTERN), c.reg26);
    const bool done = c.result == GC_ERR_SUCCESS;
    EXPECT_EQ(camera.def().TestPattern.value, done ? c.pattern : 7u);
    // The context keeps the pattern's number, not the flag, and a later mode programming derives
    // register 26 from it. A refused pattern must not get in here, or the next mode change would
    // switch it on.
    EXPECT_EQ(camera.ctx()->sensor_test_pattern, done ? c.pattern : 0u);
  }
}

TEST(GcinePattern, TimingModeIsStoredAndProgramsItsKey) {
  GcineCamera camera;
  camera.slots().IsSensorTimingMode_Settable = nullptr;
  ASSERT_EQ(SAL_GCINE4349_SetSensorTimingMode(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().SensorTimingMode.value, 1u);
  EXPECT_EQ(camera.ctx()->sensor_operating_mode, SAL_GCINE4349_MODE_TIMING_1);
  // 32767 is the value key 2 writes to register 22, against 65535 for key 0, so the new table
  // really reached the sensor.
  EXPECT_EQ(LastWritten(camera.chip(), 22), 32767u);
  camera.ctx()->acquisition_running = 1;
  cmv_test::Quiet quiet;
  EXPECT_EQ(SAL_GCINE4349_SetSensorTimingMode(camera.ctx(), 0), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(camera.def().SensorTimingMode.value, 1u);
}

// ---------------------------------------------------------------------------
// Initialize

TEST(GcineInitialize, BringsTheSensorUpInItsReadoutMode) {
  GcineCamera camera;
  cmv_test::Quiet quiet;
  ASSERT_EQ(camera.slots().Initialize(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.ctx()->sensor_register_addr_max, SAL_GCINE4349_ADDRESS_MAX);
  EXPECT_EQ(camera.ctx()->sensor_register_value_max, SAL_GCINE4349_VALUE_MAX);
  EXPECT_TRUE(Running(camera));
  // Register 27 is in the enable-only rows, so its value shows that Initialize goes through the
  // full enable and not just a mode change.
  EXPECT_EQ(LastWritten(camera.chip(), 27), 39728u);
  // The mask 0xE selects bits 1 to 3, where the exposure mode sits. Initialize has to bring the
  // register into line with the mode held in the definition.
  EXPECT_EQ(camera.cam().Reg(SAL_GCINE4349_REG_EXPOSURE_MODE) & 0xEu,
            (camera.def().ExposureMode.value & 7u) << 1);
}

TEST(GcineInitialize, WithInitDisabledTheSensorIsLeftAlone) {
  GcineCamera camera;
  camera.ctx()->sensor_init_disabled = 1;
  cmv_test::Quiet quiet;
  ASSERT_EQ(camera.slots().Initialize(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_TRUE(camera.Configs().empty());
  EXPECT_EQ(camera.chip().trainings(), 0);
  // Skipping the sensor does not skip everything: the exposure mode is a register of the camera
  // board, not of the sensor, and is still written.
  EXPECT_FALSE(camera.cam().WritesTo(SAL_GCINE4349_REG_EXPOSURE_MODE).empty());
}

}  // namespace
}  // namespace test_gcine4349_test
