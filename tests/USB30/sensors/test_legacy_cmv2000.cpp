// The CMV2000/CMV4000 handlers (legacy SAL type 5) on the kit's legacy USB
// 3.0 camera with its CMV sensor chip behind the sensor bank of format 1:
// the enable with its clock generator, DLL lock, training attempts,
// register uploads and calibration, exposure, gain, data rate and channel
// choice, frame-rate limits, windows, flips, binning and stream control.
// The camera is opened through the legacy enumeration as a camera of SAL
// type 5; every wait runs on the test thread's virtual clock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "USB30/sensors/SAL_ZK_CMV2000.h"
#include "USB30/sensors/SAL_w5API_Common.h"
#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "platform/kv_log.h"
#include "tests/USB30/sensors/legacy_sensor_fixture.h"
#include "tests/support/fake_hw/legacy_cmv_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"

namespace cmv2000_test {
namespace {

using fakehw::LegacyCmvChip;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::Logged;
using Write = LegacyCmvChip::Write;
using Writes = std::vector<Write>;
using Words = std::vector<uint16_t>;

constexpr uint32_t kModel = 0x434D5634;  // "CMV4"
constexpr uint32_t kCmvSalType = 5;
constexpr uint32_t kFormat = 1;
constexpr uint64_t kBit = 1;

using kvtest::chip_writes::F;
using kvtest::chip_writes::S;
using kvtest::chip_writes::Show;


// The constant writes of one training attempt as the sensor's documentation
// lists them: the head block, and the tail block after register 103.
const Writes kHead = {S(117, 8), S(111, 1), S(112, 0)};
const Writes kTail = {S(74, 0),   S(77, 0),   S(86, 14),  S(87, 12),  S(84, 4),  S(85, 1),
                      S(88, 64),  S(91, 64),  S(94, 101), S(98, 109), S(99, 109), S(95, 106),
                      S(123, 98), S(40, 2),   S(118, 4),  S(41, 4),   S(83, 4),  S(120, 64)};

// A kit camera with the CMV chip, opened through the legacy enumeration as
// SAL type 5 with the CMV4000 initialiser registered: a full 2048 x 1088
// window at 48 MHz, eight channels, 8 bits.
class Cmv2000 : public kvtest::LegacySensorFixture<LegacyCmvChip> {
 protected:
  Cmv2000()
      : LegacySensorFixture({.model = kModel,
                             .inits = {{kCmvSalType, SAL_w5API_InitCMV4000Handlers}},
                             .mapped_type = std::nullopt,
                             .format = kFormat,
                             .attach_before_open = true,
                             .clock_before_open = true}) {}

  void SetUp() override {
    LegacySensorFixture::SetUp();
    if (HasFatalFailure()) return;
    record_ = ztctx::CurrentSettingsRecord(camera_);
    record_->width = 2048;
    record_->height = 1088;
    record_->Htotal = 2048;
    record_->total_lines = 1088;
    record_->offset_x = 0;
    record_->offset_y = 0;
    record_->exposure_us = 1000;
    record_->gain_db = 0.0;
    *ztctx::SensorClock(camera_) = 48;
    *ztctx::OutputChannels(camera_) = 8;
    *ztctx::TransportBitsPerPixel(camera_) = 8;
    *ztctx::CalibTable(camera_) = nullptr;
    for (int i = 0; i < 4; ++i) ztctx::CalibHeader(camera_)[i] = 0;
    chip_.ClearLog();
  }
  void TearDown() override {
    if (camera_ != nullptr) *ztctx::CalibTable(camera_) = nullptr;
    LegacySensorFixture::TearDown();
  }

  // Calibration header {freq_min, freq_max, freq_max_16bit, freq_step} and
  // rows {frequency, black level, ADC range}.
  void Calibrate(uint16_t min, uint16_t max, uint16_t step, const Words& rows) {
    table_ = rows;
    uint16_t* header = ztctx::CalibHeader(camera_);
    header[0] = min;
    header[1] = max;
    header[2] = 0;
    header[3] = step;
    *ztctx::CalibTable(camera_) = table_.data();
  }
  // FPGA register 2 with the bits of capabilities 2-7 (10-15).
  void Design(uint16_t bits) { kit_->SetFpga(2, bits); }
  uint16_t FpgaReg(uint8_t reg) const { return static_cast<uint16_t>(kit_->Fpga(reg)); }
  void SetWindow(uint32_t index, bool enabled, uint32_t x, uint32_t w, uint32_t y, uint32_t h) {
    SAL_RoiWindow& window = ztctx::RoiSensorWindows(camera_)[index];
    window.enabled = enabled ? 1 : 0;
    window.geometry[0] = x;
    window.geometry[1] = w;
    window.geometry[2] = y;
    window.geometry[3] = h;
  }
  // The writes one whole training attempt sends, from the reset release to
  // the training start, for a clock of `clock` MHz without a chip id 0x43.
  Writes Attempt(uint16_t band114, uint16_t band116, const Writes& channels, uint16_t adc,
                 uint16_t control) const {
    Writes w = {F(96, 0)};
    w.insert(w.end(), kHead.begin(), kHead.end());
    w.push_back(S(114, band114));
    w.push_back(S(116, band116));
    w.insert(w.end(), channels.begin(), channels.end());
    w.push_back(S(103, adc));
    w.insert(w.end(), kTail.begin(), kTail.end());
    w.push_back(F(104, control));
    w.push_back(F(105, 8));
    w.push_back(F(105, 1));
    return w;
  }

  SAL_SettingsRecord* record_ = nullptr;
  Words table_;
};

bool Has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// ---- the table and the product path ----------------------------------------------

TEST(Cmv2000Table, FillsTheTypeSlotsOverTheCommonOnes) {
  SAL_w5API_Handlers common{};
  SAL_w5API_InitCommonHandlers(&common);
  SAL_w5API_Handlers table = common;
  SAL_w5API_InitCMV4000Handlers(&table);
  for (const SAL_SlotRow& row : kSalSlotRows) {
    if ((row.fill & SAL_FILL_TYPE(5)) != 0) {
      EXPECT_NE(nullptr, salSlotEntry(&table, row.slot)) << row.name;
    } else {
      // Slots the type leaves: the common handler stays (trigger mode too).
      EXPECT_EQ(salSlotEntry(&common, row.slot), salSlotEntry(&table, row.slot)) << row.name;
    }
  }
  for (uint32_t empty : {1u, 2u, 25u}) EXPECT_EQ(nullptr, salSlotEntry(&table, empty)) << empty;
  EXPECT_EQ(&SAL_ZK_CMV4000_SetMultiROI, table.SetMultiROI);
  EXPECT_EQ(7, table.GetMaxROIIndex(nullptr));
}

// The legacy core's enable entry of a camera of SAL type 5 reaches the CMV
// enable: the chip sees the clock generator and one training.
TEST_F(Cmv2000, BridgeEnableOfATypeFiveCameraRunsTheCmvEnable) {
  EXPECT_EQ(kCmvSalType, sensor_->sal_type);
  EXPECT_EQ(&SAL_ZK_CMV4000_EnableSensor, camera_->sal_handlers.EnableSensor);
  EXPECT_EQ(0, DeviceSal_EnableSensor(handle_, camera_));
  EXPECT_EQ(Words{0x2F63}, chip_.clock_settings());
  EXPECT_EQ(1, chip_.trainings());
  EXPECT_EQ(46, Reg(103));
  EXPECT_EQ(1, FpgaReg(104) & 1);
}

// ---- the enable -------------------------------------------------------------------

// The register programs as data: count and order of the listed writes.
TEST(Cmv2000Program, DataHoldsTheListedWritesInOrder) {
  struct Case {
    const SAL_KitProgram* program;
    std::vector<std::vector<uint16_t>> rows;  // address, then one value per column
  };
  const Case cases[] = {
      {SAL_ZK_CMV4000_EnableHeadProgram(), {{117, 8}, {111, 1}, {112, 0}}},
      {SAL_ZK_CMV4000_ClockBandProgram(),
       {{114, 0, 0, 1, 1, 3, 3, 0}, {116, 0xD9, 0x19, 0x99, 0x29, 0xA9, 0x09, 0x19}}},
      {SAL_ZK_CMV4000_ChannelModeProgram(),
       {{72, 1, 2, 3}, {80, 0x55, 0x11, 0x01}, {81, 0x55, 0x11, 0x01}, {82, 7, 7, 7}}},
      {SAL_ZK_CMV4000_EnableTailProgram(), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint16_t>> rows = c.rows;
    if (rows.empty()) {
      for (const Write& w : kTail) rows.push_back({w.reg, w.value});
    }
    ASSERT_EQ(rows.size(), c.program->row_count) << c.program->name;
    ASSERT_EQ(rows[0].size() - 1, c.program->column_count) << c.program->name;
    for (uint32_t row = 0; row < c.program->row_count; ++row) {
      EXPECT_EQ(rows[row][0], c.program->rows[row].address) << c.program->name << " " << row;
      for (uint32_t col = 0; col < c.program->column_count; ++col) {
        EXPECT_EQ(rows[row][col + 1], SAL_Kit_ProgramWord(c.program, row, col))
            << c.program->name << " " << row << " " << col;
      }
    }
  }
}

TEST(Cmv2000Program, ClockBandsFollowTheClock) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {48, 0}, {30, 0}, {29, 1}, {20, 1}, {19, 2}, {15, 2}, {14, 3}, {10, 3},
      {9, 4},  {8, 4},  {7, 5},  {5, 5},  {4, 6},  {49, 6}, {0, 6},
  };
  for (const auto& [clock, band] : cases) {
    EXPECT_EQ(band, SAL_ZK_CMV4000_ClockBand(clock)) << clock;
  }
}

// The whole traffic of one enable, in order, for each channel count: the
// data path and acquisition stopped, trigger bit 13 cleared, reset held,
// clock generator, one training attempt with the uploads exactly as the
// data lists them, the training flags, the black level and data output on.
TEST_F(Cmv2000, EnableTrafficEqualsTheDataInOrderForEachChannelCount) {
  struct Case {
    uint16_t channels;
    uint16_t mode;
    Writes channel_writes;
  };
  const Case cases[] = {
      {8, 0, {S(72, 1), S(80, 0x55), S(81, 0x55), S(82, 7)}},
      {4, 1, {S(72, 2), S(80, 0x11), S(81, 0x11), S(82, 7)}},
      {2, 2, {S(72, 3), S(80, 0x01), S(81, 0x01), S(82, 7)}},
  };
  for (const Case& c : cases) {
    Design(0x4000);  // capability 6: the channel count is selectable
    kit_->SetFpga(3, 0x2101);
    kit_->SetFpga(104, 0x0300);
    *ztctx::SensorClock(camera_) = 40;
    *ztctx::OutputChannels(camera_) = c.channels;
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_)) << c.channels;

    Writes expected = {F(2, 0), F(4, 0), F(3, 0x0101), F(96, 1), F(32, 0x2763), F(33, 0xF0)};
    // 40 MHz: band 30-48 MHz; ADC range 63.85 - 0.367 x 40 = 49.17.
    const Writes attempt =
        Attempt(0, 0xD9, c.channel_writes, 49, static_cast<uint16_t>(c.mode << 8));
    expected.insert(expected.end(), attempt.begin(), attempt.end());
    for (const Write& w : {S(70, 1), S(71, 0), S(100, 0xAC), S(101, 0x3F),
                           F(104, static_cast<uint16_t>((c.mode << 8) | 1))}) {
      expected.push_back(w);
    }
    EXPECT_EQ(expected, chip_.writes()) << c.channels << ": " << Show(chip_.writes());
  }
}

// Without capability 6 the channel mode is 0 whatever the count; with it an
// unknown count becomes 8.
TEST_F(Cmv2000, ChannelModeNeedsTheCapabilityAndMendsAnUnknownCount) {
  struct Case {
    uint16_t design;
    uint16_t channels;
    uint16_t mode_bits;
    uint16_t channels_after;
  };
  const Case cases[] = {{0, 4, 0, 4}, {0x4000, 4, 0x100, 4}, {0x4000, 6, 0, 8}, {0x4000, 0, 0, 8}};
  for (const Case& c : cases) {
    Design(c.design);
    kit_->SetFpga(104, 0x0300);
    *ztctx::OutputChannels(camera_) = c.channels;
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
    EXPECT_EQ(c.mode_bits | 1, FpgaReg(104)) << c.channels;
    EXPECT_EQ(c.channels_after, *ztctx::OutputChannels(camera_)) << c.channels;
  }
}

TEST_F(Cmv2000, ChipIdentificationSelectsTheFrameOverheadWrite) {
  const std::pair<uint32_t, Words> cases[] = {{48, {20}}, {12, {13}}};
  for (const auto& [clock, overhead] : cases) {
    kit_->SetSensor(kFormat, 125, 0x43);
    *ztctx::SensorClock(camera_) = clock;
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
    EXPECT_EQ(overhead, chip_.SensorValues(73)) << clock;
  }
  kit_->SetSensor(kFormat, 125, 0x42);
  chip_.ClearLog();
  ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
  EXPECT_TRUE(chip_.SensorValues(73).empty());
}

TEST_F(Cmv2000, CapabilitiesAreRebuiltFromTheDesignRegisters) {
  struct Case {
    uint16_t reg2;
    uint16_t reg63;
    uint64_t mask;
  };
  const Case cases[] = {
      {0x0400, 0, kBit << 2},
      {0x3800, 0, (kBit << 3) | (kBit << 4) | (kBit << 5)},
      {0x4000, 0, (kBit << 6) | (kBit << 11)},
      {0x8000, 0x0013, (kBit << 7) | (kBit << 8) | (kBit << 9) | (kBit << 10)},
      {0x03FF, 0x00EC, 0},
  };
  for (const Case& c : cases) {
    *ztctx::CapabilityMask(camera_) = ~uint64_t{0};
    Design(c.reg2);
    kit_->SetFpga(63, c.reg63);
    ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
    EXPECT_EQ(c.mask, *ztctx::CapabilityMask(camera_)) << std::hex << c.reg2 << " " << c.reg63;
  }
}

// Clock generator, ADC range (register 103) and black level (100/101)
// without a calibration table.
TEST_F(Cmv2000, WithoutCalibrationTheNominalRangeAndDefaultsApply) {
  struct Case {
    uint32_t clock;
    uint16_t generator;
    uint16_t adc;
  };
  const Case cases[] = {
      {48, 0x2F63, 46}, {5, 0x0463, 62}, {4, 0x0418, 57}, {49, 0x0418, 57}, {20, 0x1363, 56},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_)) << c.clock;
    EXPECT_EQ(Words{c.generator}, chip_.FpgaValues(32)) << c.clock;
    EXPECT_EQ(Words{c.adc}, chip_.SensorValues(103)) << c.clock;
    EXPECT_EQ(Words{0xAC}, chip_.SensorValues(100)) << c.clock;
    EXPECT_EQ(Words{0x3F}, chip_.SensorValues(101)) << c.clock;
  }
}

// With a table: the row of the clock gives the ADC range (its low byte) and
// the black level less 20; outside the table's range 57, 0x3FC0 and the
// out-of-range generator setting.
TEST_F(Cmv2000, CalibrationRowGivesAdcRangeAndBlackLevel) {
  // 20 to 48 MHz in steps of 4: rows for 20, 24, 28, ...
  Words rows;
  for (uint16_t f = 20; f <= 48; f += 4) {
    rows.insert(rows.end(),
                {f, static_cast<uint16_t>(0x1000 + f), static_cast<uint16_t>(0x100 + f)});
  }
  Calibrate(20, 48, 4, rows);
  struct Case {
    uint32_t clock;
    uint16_t generator;
    uint16_t adc;
    uint16_t black_low;
    uint16_t black_high;
    const char* message;
  };
  const Case cases[] = {
      // Row 2 (28 MHz): black level 0x101C - 20 = 0x1008, ADC 0x11C.
      {28, 0x1B63, 0x1C, 0x08, 0x10, "Calib data: Freq 001C BL 101C ADC 011C bData 1C"},
      // 31 MHz falls into row 2 too (integer row choice).
      {31, 0x1E63, 0x1C, 0x08, 0x10, "Calib data: Freq 001C BL 101C ADC 011C bData 1C"},
      {20, 0x1363, 0x14, 0x00, 0x10, "Calib data: Freq 0014 BL 1014 ADC 0114 bData 14"},
      {19, 0x0418, 57, 0xAC, 0x3F, nullptr},
      {5, 0x0418, 57, 0xAC, 0x3F, nullptr},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    chip_.ClearLog();
    int32_t result = -1;
    const std::string log = Logged([&] { result = SAL_ZK_CMV4000_EnableSensor(sensor_); });
    ASSERT_EQ(0, result) << c.clock;
    EXPECT_EQ(Words{c.generator}, chip_.FpgaValues(32)) << c.clock;
    EXPECT_EQ(Words{c.adc}, chip_.SensorValues(103)) << c.clock;
    EXPECT_EQ(Words{c.black_low}, chip_.SensorValues(100)) << c.clock;
    EXPECT_EQ(Words{c.black_high}, chip_.SensorValues(101)) << c.clock;
    EXPECT_EQ(c.message != nullptr, Has(log, "Calib data:")) << c.clock;
    if (c.message != nullptr) {
      EXPECT_TRUE(Has(log, c.message)) << log;
    }
  }
}

// A table with a step of 0 has one row for the whole range.
TEST_F(Cmv2000, CalibrationWithoutStepUsesRowZero) {
  Calibrate(30, 40, 0, {30, 0x0100, 0x0033, 99, 99, 99});
  *ztctx::SensorClock(camera_) = 36;
  ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
  EXPECT_EQ(Words{0x33}, chip_.SensorValues(103));
  EXPECT_EQ(Words{0xEC}, chip_.SensorValues(100));  // 0x100 - 20 = 0xEC
  EXPECT_EQ(Words{0x00}, chip_.SensorValues(101));
}

// The DLL is locked when the low four bits read 0xE within the first 99
// reads; the 100th read only ends the wait.
TEST_F(Cmv2000, DllLockIsAcceptedWithinNinetyNineReads) {
  const uint32_t never = LegacyCmvChip::kNever;
  struct Case {
    uint32_t lock_after;
    uint16_t locked_value;
    int32_t result;
    int reads;
  };
  const Case cases[] = {
      {1, 0x000E, 0, 1},   {99, 0x000E, 0, 99},   {100, 0x000E, 4, 100},
      {never, 0x000E, 4, 100}, {1, 0xFFFE, 0, 1}, {1, 0x000F, 4, 100},
  };
  for (const Case& c : cases) {
    LegacyCmvChip::Behaviour behaviour;
    behaviour.dll_lock_after = c.lock_after;
    behaviour.dll_locked_value = c.locked_value;
    chip_.SetBehaviour(behaviour);
    chip_.ClearLog();
    const uint64_t slept = clock_->slept_ms();
    int32_t result = -1;
    const std::string log = Logged([&] { result = SAL_ZK_CMV4000_EnableSensor(sensor_); });
    EXPECT_EQ(c.result, result) << c.lock_after;
    EXPECT_EQ(c.reads, chip_.FpgaReads(34)) << c.lock_after;
    // 20 ms before the reset and 20 ms before every read.
    EXPECT_GE(clock_->slept_ms() - slept, 20u + 20u * c.reads) << c.lock_after;
    EXPECT_EQ(c.result != 0, Has(log, "Couldn't lock DLL\n")) << c.lock_after;
    EXPECT_EQ(c.result != 0 ? 0 : 1, chip_.trainings()) << c.lock_after;
    EXPECT_TRUE(Has(log, "FB status 0000 cnt=100\n") || c.lock_after == 1) << c.lock_after;
  }
}

// ---- the training ------------------------------------------------------------------

LegacyCmvChip::Training Clean() { return LegacyCmvChip::Training{}; }
LegacyCmvChip::Training Erroneous() {
  LegacyCmvChip::Training t;
  t.word_a = 0x1234;  // four differing neighbours in eight-channel mode
  return t;
}
LegacyCmvChip::Training TimedOut() {
  LegacyCmvChip::Training t;
  t.done_after = LegacyCmvChip::kNever;
  return t;
}

// Up to ten attempts, each succeeding with at most two errors and no
// time-out. Ten attempts that all end with too many errors but none timed
// out go on with the training flags as if trained (kept as the sensor's
// bring-up does it); a time-out of the tenth fails the enable.
TEST_F(Cmv2000, TrainingAttemptsAndTheirOutcome) {
  using T = LegacyCmvChip::Training;
  struct Case {
    const char* name;
    std::vector<T> attempts;
    int32_t result;
    int trainings;
    const char* message;
  };
  std::vector<T> three_bad = {Erroneous(), TimedOut(), Erroneous(), Clean()};
  std::vector<T> nine_timed_out(9, TimedOut());
  nine_timed_out.push_back(Erroneous());
  std::vector<T> nine_bad(9, Erroneous());
  nine_bad.push_back(TimedOut());
  const Case cases[] = {
      {"first", {Clean()}, 0, 1, "OK retrains 0\n"},
      {"fourth", three_bad, 0, 4, "OK retrains 3\n"},
      {"ten with errors", {Erroneous()}, 0, 10, nullptr},
      {"last with errors", nine_timed_out, 0, 10, nullptr},
      {"ten timed out", {TimedOut()}, 4, 10,
       "-------Training not succesfull after 10 retrains\n"},
      {"last timed out", nine_bad, 4, 10, "-------Training not succesfull after 10 retrains\n"},
  };
  for (const Case& c : cases) {
    LegacyCmvChip::Behaviour behaviour;
    behaviour.trainings = c.attempts;
    chip_.SetBehaviour(behaviour);
    chip_.ClearLog();
    int32_t result = -1;
    const std::string log = Logged([&] { result = SAL_ZK_CMV4000_EnableSensor(sensor_); });
    EXPECT_EQ(c.result, result) << c.name;
    EXPECT_EQ(c.trainings, chip_.trainings()) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(Has(log, c.message)) << c.name << ": " << log;
    }
    EXPECT_FALSE(c.result == 0 && Has(log, "Training not succesfull")) << c.name;
    // The training flags and the black level follow only a finished
    // training (or the error-only tenth failure).
    const Words flags = c.result == 0 ? Words{1} : Words{};
    EXPECT_EQ(flags, chip_.SensorValues(70)) << c.name;
    EXPECT_EQ(c.result == 0 ? Words{0xAC} : Words{}, chip_.SensorValues(100)) << c.name;
    // Every failed attempt holds the sensor in reset again.
    const int failed = c.result == 0 && c.message != nullptr ? c.trainings - 1 : c.trainings;
    EXPECT_EQ(static_cast<size_t>(1 + failed), chip_.FpgaValues(96).size() - c.trainings)
        << c.name;
  }
}

// The tenth attempt ending with errors only: the enable answers 0 and goes
// on with step 8 (flags, black level, data output) after the last attempt's
// writes, exactly in that order.
TEST_F(Cmv2000, TenErroneousTrainingsGoOnAsIfTrained) {
  LegacyCmvChip::Behaviour behaviour;
  behaviour.default_training = Erroneous();
  chip_.SetBehaviour(behaviour);
  kit_->SetFpga(104, 0);
  ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
  EXPECT_EQ(10, chip_.trainings());
  const Writes all = chip_.writes();
  const Writes tail(all.end() - 7, all.end());
  const Writes expected = {F(105, 1), F(96, 1),     S(70, 1), S(71, 0),
                           S(100, 0xAC), S(101, 0x3F), F(104, 1)};
  EXPECT_EQ(expected, tail) << Show(tail);
}

// The status poll: done on one of the first four reads; the fifth read is
// not tested, so a training done only then counts as timed out.
TEST_F(Cmv2000, TrainingStatusIsTestedOnTheFirstFourReads) {
  struct Case {
    uint32_t done_after;
    int reads;
    int trainings;
    int32_t result;
  };
  const Case cases[] = {{1, 1, 1, 0}, {4, 4, 1, 0}, {5, 50, 10, 4}};
  for (const Case& c : cases) {
    LegacyCmvChip::Behaviour behaviour;
    behaviour.default_training.done_after = c.done_after;
    chip_.SetBehaviour(behaviour);
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_CMV4000_EnableSensor(sensor_)) << c.done_after;
    EXPECT_EQ(c.reads, chip_.FpgaReads(106)) << c.done_after;
    EXPECT_EQ(c.trainings, chip_.trainings()) << c.done_after;
  }
}

// The error count of a result by channel mode; bit 15 of the status clears
// it.
TEST(Cmv2000Training, ErrorCountByChannelMode) {
  struct Case {
    uint32_t mode;
    uint16_t a;
    uint16_t b;
    uint16_t status;
    uint32_t errors;
  };
  const Case cases[] = {
      {0, 0x1111, 0x1111, 0x00F0, 0},
      {0, 0x1112, 0x1111, 0x00F0, 1},
      // Group 0xD taps as 5 + 5 = 10, 0xA as 2 + 5 = 7: each differs.
      {0, 0x1D11, 0x1111, 0x00F0, 2},
      // Bits 12 and 13 of A both 0 add one.
      {0, 0x4111, 0x4444, 0x00F0, 2},
      {0, 0x1234, 0x5678, 0x00F0, 7},
      {0, 0x1234, 0x5678, 0x80F0, 0},
      // Four channels: groups 0 and 2 of each word.
      {1, 0x0101, 0x0101, 0x00F0, 0},
      {1, 0x0F01, 0x0101, 0x00F0, 2},
      {1, 0x2F21, 0x1F11, 0x00F0, 3},
      {1, 0x0100, 0x0101, 0x00F0, 11},
      // Two channels: the distance of the taps.
      {2, 0x0001, 0x0003, 0x00F0, 2},
      {2, 0x0009, 0x0001, 0x00F0, 5},
      {2, 0x0004, 0x0005, 0x00F0, 11},
      {2, 0x0004, 0x0005, 0x8000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.errors, SAL_ZK_CMV4000_TrainingErrors(c.mode, c.a, c.b, c.status))
        << c.mode << " " << std::hex << c.a << " " << c.b;
  }
}

// ---- failures of the enable ------------------------------------------------------------

TEST_F(Cmv2000, EnableStopsAtTheFirstFailingAccess) {
  kit_->FailFpgaReads(3, true);
  EXPECT_EQ(3, SAL_ZK_CMV4000_EnableSensor(sensor_));
  EXPECT_TRUE(chip_.FpgaValues(32).empty());
  kit_->FailFpgaReads(3, false);

  chip_.ClearLog();
  kit_->FailFpgaWriteAt(32, 1);
  EXPECT_EQ(4, SAL_ZK_CMV4000_EnableSensor(sensor_));
  EXPECT_EQ(0, chip_.FpgaReads(34));

  // The channel control register is rewritten from its read: a failed read
  // ends the start-up before anything is built on it.
  chip_.ClearLog();
  kit_->SetFpga(kCmvFpgaChannelControl, 0x00A5);
  kit_->FailFpgaReads(kCmvFpgaChannelControl, true);
  EXPECT_EQ(3, SAL_ZK_CMV4000_EnableSensor(sensor_));
  kit_->FailFpgaReads(kCmvFpgaChannelControl, false);
  EXPECT_TRUE(chip_.FpgaValues(kCmvFpgaChannelControl).empty());
  EXPECT_TRUE(chip_.FpgaValues(kCmvFpgaTrainingStart).empty());
}

// StartSensor rewrites the sequencer from its read: a failed read writes
// nothing, so bits 0-11 stay, and the sensor is not started.
TEST_F(Cmv2000, StartSensorWritesNothingAfterAFailedSequencerRead) {
  kit_->SetFpga(98, 0x0456);
  kit_->FailFpgaReads(98, true);
  chip_.ClearLog();
  EXPECT_EQ(3, SAL_ZK_CMV4000_StartSensor(sensor_));
  kit_->FailFpgaReads(98, false);
  EXPECT_EQ(Writes{}, chip_.writes()) << Show(chip_.writes());
  EXPECT_EQ(0x0456u, kit_->Fpga(98));
}

// ---- stream and sensor control --------------------------------------------------------

TEST_F(Cmv2000, StreamAndSensorControlWriteTheirRegisters) {
  kit_->SetFpga(98, 0x3456);
  struct Case {
    const char* name;
    int32_t (*call)(SAL_w5API_Sensor*);
    int32_t trigger_mode;
    Writes writes;
  };
  const Case cases[] = {
      {"disable device", SAL_ZK_CMV4000_DisableDevice, 0, {F(4, 0), F(2, 0), F(96, 1)}},
      {"disable sensor", SAL_ZK_CMV4000_DisableSensor, 0, {F(96, 1)}},
      {"start sensor free run", SAL_ZK_CMV4000_StartSensor, 0,
       {F(98, 0xB456), F(4, 2), F(10, 0x100)}},
      {"start sensor hardware trigger", SAL_ZK_CMV4000_StartSensor, 1,
       {F(98, 0xB456), F(4, 0), F(10, 0x100)}},
      {"start sensor software trigger", SAL_ZK_CMV4000_StartSensor, 4,
       {F(98, 0xB456), F(4, 0), F(10, 0x100)}},
      {"stop sensor", [](SAL_w5API_Sensor* s) { return SAL_ZK_CMV4000_StopSensor(s, 1); }, 0,
       {F(4, 0), F(98, 0x2456)}},
  };
  for (const Case& c : cases) {
    kit_->SetFpga(98, 0x3456);
    *ztctx::TriggerMode(camera_) = c.trigger_mode;
    chip_.ClearLog();
    EXPECT_EQ(0, c.call(sensor_)) << c.name;
    EXPECT_EQ(c.writes, chip_.writes()) << c.name << ": " << Show(chip_.writes());
  }
}

TEST_F(Cmv2000, StreamStartAndStopSendTheirRequests) {
  const size_t starts = Requests(0xD0);
  const size_t stops = Requests(0xD1);
  EXPECT_EQ(0, SAL_ZK_CMV4000_StartStream(sensor_));
  EXPECT_EQ(starts + 1, Requests(0xD0));
  EXPECT_EQ((Writes{F(2, 0x5B)}), chip_.writes());
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_CMV4000_StopStream(sensor_));
  EXPECT_EQ((Writes{F(2, 3), F(2, 0)}), chip_.writes());
  EXPECT_EQ(stops + 1, Requests(0xD1));

  // The stop request follows only both data-path writes.
  kit_->FailFpgaWriteAt(2, 2);
  EXPECT_EQ(4, SAL_ZK_CMV4000_StopStream(sensor_));
  EXPECT_EQ(stops + 1, Requests(0xD1));
}

TEST_F(Cmv2000, SoftwareTrigger) {
  struct Case {
    int32_t trigger_mode;
    int32_t selector;
    uint16_t reg3;
    int32_t flag;
    int32_t result;
    Writes writes;
  };
  const Case cases[] = {
      {4, 1, 0, 1, 0, {F(4, 2)}},        {4, 3, 0, 0, 0, {F(4, 0)}},
      {4, 2, 0, 1, 0, {F(4, 1)}},        {0, 1, 0, 1, 0, {F(4, 1)}},
      {4, 0, 0x0100, 1, 6, {}},          {4, 0, 0x0100, 0, 0, {}},
  };
  for (const Case& c : cases) {
    *ztctx::TriggerMode(camera_) = c.trigger_mode;
    *ztctx::TriggerSelector(camera_) = c.selector;
    kit_->SetFpga(3, c.reg3);
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_CMV4000_SetSoftwareTrigger(sensor_, c.flag))
        << c.trigger_mode << " " << c.selector << " " << c.flag;
    EXPECT_EQ(c.writes, chip_.writes()) << c.trigger_mode << " " << c.selector;
  }
}

// ---- exposure ---------------------------------------------------------------------------

TEST_F(Cmv2000, ExposureCountsLineTimes) {
  struct Case {
    uint32_t exposure;
    uint32_t clock;
    uint16_t channels;
    uint16_t reg73;
    int32_t selector;
    int32_t result;
    uint32_t x;  // written to 42-44
    uint32_t applied;
    uint32_t minimum;
    uint32_t row_time;
  };
  const Case cases[] = {
      // ⌊1000 x 48 / 129⌋ + 0.75 = 372.75: X 372, 999 µs applied.
      {1000, 48, 8, 0, 0, 0, 372, 999, 5, 5},
      // 372093 is raised to even for the applied time only.
      {1000000, 48, 8, 0, 0, 0, 372093, 1000002, 5, 5},
      // 0.43 x 10 off the count, back onto the applied time.
      {1000, 48, 8, 10, 0, 0, 368, 1000, 16, 5},
      // Four channels: 372 is a multiple of 4; two channels: raised to 376.
      {1000, 48, 4, 0, 0, 0, 372, 999, 10, 10},
      {1000, 48, 2, 0, 0, 0, 372, 1010, 21, 21},
      {1003, 48, 8, 0, 0, 0, 373, 1005, 5, 5},
      // Too short for one line: at least 1.
      {1, 48, 8, 10, 0, 0, 1, 16, 16, 5},
      // Exposure by the trigger pulse: X is 1.
      {1000, 48, 8, 0, 1, 0, 1, 5, 5, 5},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    *ztctx::OutputChannels(camera_) = c.channels;
    *ztctx::TriggerSelector(camera_) = c.selector;
    kit_->SetSensor(kFormat, 73, c.reg73);
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_CMV4000_SetExposure(sensor_, c.exposure)) << c.exposure;
    EXPECT_EQ(c.x, Reg(42) | Reg(43) << 8 | Reg(44) << 16) << c.exposure;
    EXPECT_EQ(c.applied, *ztctx::ExposureAppliedUs(camera_)) << c.exposure;
    EXPECT_EQ(c.minimum, *ztctx::ExposureMinUs(camera_)) << c.exposure;
    EXPECT_EQ(1000000u, *ztctx::ExposureMaxUs(camera_)) << c.exposure;
    EXPECT_EQ(c.row_time, *ztctx::RowTime(camera_)) << c.exposure;
    EXPECT_EQ(Words{static_cast<uint16_t>(c.selector == 1 ? 5 : 4)}, chip_.SensorValues(41));
    EXPECT_EQ(Words{1}, chip_.SensorValues(54)) << c.exposure;
  }
}

TEST_F(Cmv2000, ExposureAboveOneSecondIsRefusedUntouched) {
  *ztctx::ExposureAppliedUs(camera_) = 77;
  EXPECT_EQ(1, SAL_ZK_CMV4000_SetExposure(sensor_, 1000001));
  EXPECT_TRUE(chip_.writes().empty());
  EXPECT_EQ(0, chip_.SensorReads(73));
  EXPECT_EQ(77u, *ztctx::ExposureAppliedUs(camera_));
}

// Without the frame overhead (register 73) the count would not give the
// exposure asked for: a failed read of it ends the change with the read's
// code before anything is written, and the published exposure stays.
TEST_F(Cmv2000, ExposureWithoutTheFrameOverheadWritesNothing) {
  kit_->SetSensor(kFormat, 73, 10);
  *ztctx::ExposureAppliedUs(camera_) = 77;
  chip_.ClearLog();
  bool reached = false;
  EXPECT_EQ(3, WithFailedAccess(1, [&] { return SAL_ZK_CMV4000_SetExposure(sensor_, 2000); },
                                &reached));
  EXPECT_TRUE(reached);
  EXPECT_TRUE(chip_.sensor_writes().empty()) << Show(chip_.sensor_writes());
  EXPECT_EQ(77u, *ztctx::ExposureAppliedUs(camera_));
}

// Register 118 marks an exposure within the readout (⌊height x 258 / F⌋).
TEST_F(Cmv2000, ShortExposureFlagFollowsTheReadoutTime) {
  // 1088 x 258 / 48 = 5848.
  const std::pair<uint32_t, uint16_t> cases[] = {{5848, 4}, {5849, 0}, {100, 4}};
  for (const auto& [exposure, flag] : cases) {
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV4000_SetExposure(sensor_, exposure));
    EXPECT_EQ(Words{flag}, chip_.SensorValues(118)) << exposure;
  }
}

// Multi-slope: two kneepoint counts, their levels, the slope count; register
// 41 is left alone.
TEST_F(Cmv2000, HdrExposureWritesKneepoints) {
  *ztctx::HdrEnable(camera_) = 1;
  ztctx::HdrKneeCount(camera_)[0] = 2;
  uint32_t* kept = ztctx::HdrKneeValues(camera_);
  kept[0] = 50;  // hdr_t1
  kept[1] = 10;  // hdr_t2
  kept[2] = 50;  // hdr_kneepoint1
  kept[3] = 80;  // hdr_kneepoint2
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetExposure(sensor_, 1000));
  // K1 = 0.9 x 372.09 + 0.75 = 335.6; K2 = 0.5 x 372.09 + 0.75 = 186.8.
  const Writes expected = {S(48, 335 & 0xFF), S(49, 335 >> 8), S(50, 0),
                           S(51, 186),        S(52, 0),        S(53, 0),
                           S(90, 0x60),       S(89, 0x4D),     S(54, 3),
                           S(42, 372 & 0xFF), S(43, 372 >> 8), S(44, 0),
                           S(118, 4)};
  EXPECT_EQ(expected, chip_.sensor_writes()) << Show(chip_.sensor_writes());
}

// ---- gain -------------------------------------------------------------------------------

TEST_F(Cmv2000, GainPicksItsStep) {
  struct Case {
    float gain;
    uint16_t reg102;
    uint16_t reg121;
  };
  const Case cases[] = {
      {0.5f, 0, 0},    {0.917f, 0, 0},  {0.92f, 1, 0},  {1.0f, 1, 0},
      {1.0715f, 2, 0}, {1.0714f, 1, 0}, {1.259f, 3, 0}, {1.496f, 0, 1},
      {1.8196f, 0, 1}, {1.8197f, 1, 1}, {4.0f, 1, 1},
  };
  for (const Case& c : cases) {
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV4000_SetGain(sensor_, c.gain));
    EXPECT_EQ((Writes{S(102, c.reg102), S(121, c.reg121)}), chip_.writes()) << c.gain;
  }
}

// ---- data rate --------------------------------------------------------------------------

// The rate: without a limit the highest (48 MHz at 8 bits over the whole
// window); with one the clock follows it, with capability 6 falling back to
// four and two channels while the clock would stay at or below 24 MHz.
TEST_F(Cmv2000, DataRateChoosesClockAndChannels) {
  struct Case {
    int32_t limit_on;
    uint32_t bytes_per_second;
    uint16_t design;
    uint32_t clock;
    uint16_t channels;
  };
  const Case cases[] = {
      {0, 0, 0, 48, 8},
      {1, 1000000000, 0, 48, 8},             // above the maximum: the maximum
      {1, 100000000, 0, 12, 8},              // 800 Mbit/s
      {1, 100000000, 0x4000, 25, 4},         // four channels keep it above 24
      {1, 40000000, 0x4000, 20, 2},          // two channels
      {1, 10000000, 0, 5, 8},                // the lowest clock
  };
  for (const Case& c : cases) {
    Design(c.design);
    ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));  // the capabilities
    *ztctx::SensorClock(camera_) = 33;
    *ztctx::OutputChannels(camera_) = 8;
    EXPECT_EQ(0, SAL_ZK_CMV4000_SetDataRate(sensor_, c.limit_on, c.bytes_per_second))
        << c.bytes_per_second;
    EXPECT_EQ(c.clock, *ztctx::SensorClock(camera_)) << c.bytes_per_second;
    EXPECT_EQ(c.channels, *ztctx::OutputChannels(camera_)) << c.bytes_per_second;
    EXPECT_EQ(1, *ztctx::WidthChanged(camera_)) << c.bytes_per_second;
    *ztctx::WidthChanged(camera_) = 0;
  }
}

// A calibrated range bounds the clock; 12-bit transport without the width
// capability stops at 24 MHz.
TEST_F(Cmv2000, DataRateClockBounds) {
  Calibrate(30, 40, 2, Words(18, 0));
  *ztctx::SensorClock(camera_) = 33;
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetDataRate(sensor_, 0, 0));
  EXPECT_EQ(40u, *ztctx::SensorClock(camera_));
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetDataRate(sensor_, 1, 10000000));
  EXPECT_EQ(30u, *ztctx::SensorClock(camera_));

  Calibrate(0, 0, 0, {});
  *ztctx::CalibTable(camera_) = nullptr;
  *ztctx::TransportBitsPerPixel(camera_) = 16;
  *ztctx::DataPacking(camera_) = 1;
  *ztctx::SensorBitDepth(camera_) = 12;
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetDataRate(sensor_, 0, 0));
  EXPECT_EQ(24u, *ztctx::SensorClock(camera_));
}

// A rate giving the clock and channel count in use writes nothing.
TEST_F(Cmv2000, DataRateOfTheCurrentClockWritesNothing) {
  *ztctx::SensorClock(camera_) = 48;
  *ztctx::OutputChannels(camera_) = 8;
  EXPECT_EQ(0, SAL_ZK_CMV4000_SetDataRate(sensor_, 0, 0));
  EXPECT_TRUE(chip_.writes().empty()) << Show(chip_.writes());
  EXPECT_EQ(0, *ztctx::WidthChanged(camera_));
}

// A change runs the enable and the settings again with the data path and
// the acquisition stopped, and leaves FPGA 2 and 4 as they were.
TEST_F(Cmv2000, DataRateChangeRestoresDataPathAndAcquisition) {
  kit_->SetFpga(2, 0x5B);
  kit_->SetFpga(4, 2);
  *ztctx::SensorClock(camera_) = 40;
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetDataRate(sensor_, 0, 0));
  EXPECT_EQ(48u, *ztctx::SensorClock(camera_));
  EXPECT_EQ(0x5B, FpgaReg(2));
  EXPECT_EQ(2, FpgaReg(4));
  // Stopped before the enable, stopped by it, restored.
  EXPECT_EQ((Words{0, 0, 2}), chip_.FpgaValues(4));
  EXPECT_EQ((Words{0, 0x5B}), chip_.FpgaValues(2));
  EXPECT_EQ(Words{0x2F63}, chip_.FpgaValues(32));
  // The settings again: window, exposure (372 lines at 48 MHz) and gain 1.
  EXPECT_EQ(Words{0x74}, chip_.SensorValues(42));
  EXPECT_EQ(Words{1}, chip_.SensorValues(102));
  EXPECT_EQ(0x40, Reg(1));
  EXPECT_EQ(0x04, Reg(2));
  // The restore comes last.
  const Writes all = chip_.writes();
  EXPECT_EQ((Writes{F(2, 0x5B), F(4, 2)}), Writes(all.end() - 2, all.end())) << Show(all);
  EXPECT_EQ(1, *ztctx::WidthChanged(camera_));
}

// A clock change that fails at any step keeps the clock in force: the next
// rate of the same clock runs the whole change again (the generator gets
// the new clock) instead of taking the failed one as done.
TEST_F(Cmv2000, AFailedClockChangeKeepsTheClockInForce) {
  struct Case {
    const char* name;
    uint8_t reg;
    bool read;  // else the first write of reg fails
    int32_t answer;
  };
  const Case cases[] = {
      {"acquisition read", 4, true, 3},
      {"clock generator write", kCmvFpgaClockGenerator, false, 4},
      {"training start write", kCmvFpgaTrainingStart, false, 4},
      {"data path restore", 2, false, 4},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = 40;
    *ztctx::OutputChannels(camera_) = 8;
    *ztctx::WidthChanged(camera_) = 0;
    if (c.read) {
      kit_->FailFpgaReads(c.reg, true);
    } else {
      kit_->FailFpgaWriteAt(c.reg, c.reg == 2 ? 2 : 1);  // FPGA 2: the enable writes it first
    }
    EXPECT_EQ(c.answer, SAL_ZK_CMV4000_SetDataRate(sensor_, 0, 0)) << c.name;
    kit_->FailFpgaReads(c.reg, false);
    kit_->FailFpgaWriteAt(c.reg, 0);
    EXPECT_EQ(40u, *ztctx::SensorClock(camera_)) << c.name;
    EXPECT_EQ(8u, *ztctx::OutputChannels(camera_)) << c.name;
    EXPECT_EQ(0, *ztctx::WidthChanged(camera_)) << c.name;

    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZK_CMV4000_SetDataRate(sensor_, 0, 0)) << c.name;
    EXPECT_EQ(48u, *ztctx::SensorClock(camera_)) << c.name;
    EXPECT_EQ(Words{0x2F63}, chip_.FpgaValues(kCmvFpgaClockGenerator)) << c.name;
    EXPECT_EQ(1, *ztctx::WidthChanged(camera_)) << c.name;
  }
}

// The highest rate reads the frame overhead (sensor 73) again: a failed
// read is the answer and changes nothing, where a guessed overhead of 20
// would choose another clock than the one asked for.
TEST_F(Cmv2000, DataRateAnswersAFailedReadOfTheOverheadForTheHighestRate) {
  kit_->SetSensor(kFormat, 73, 0);
  *ztctx::SensorClock(camera_) = 40;
  chip_.ClearLog();
  bool reached = false;
  EXPECT_EQ(3, WithFailedAccess(2, [&] { return SAL_ZK_CMV4000_SetDataRate(sensor_, 0, 0); },
                                &reached));
  EXPECT_TRUE(reached);
  EXPECT_EQ(40u, *ztctx::SensorClock(camera_));
  EXPECT_TRUE(chip_.writes().empty()) << Show(chip_.writes());
  EXPECT_EQ(0, SAL_ZK_CMV4000_SetDataRate(sensor_, 0, 0));
  EXPECT_EQ(48u, *ztctx::SensorClock(camera_));
}

// With the width-dependent clock limit a width change chooses the clock
// again: a failed change is the width's answer (the columns are still
// written), and the clock in force stays for the next try.
TEST_F(Cmv2000, WidthAnswersAFailedClockChange) {
  // Windowing and the width-dependent clock limit. The enable builds the
  // capabilities from FPGA 2 and then clears it: it is set again for the
  // enable of the clock change.
  Design(0x2400);
  ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
  Design(0x2400);
  *ztctx::SensorClock(camera_) = 40;
  record_->offset_x = 0;
  record_->width = 2048;
  chip_.ClearLog();
  kit_->FailFpgaWriteAt(kCmvFpgaClockGenerator, 1);
  EXPECT_EQ(4, SAL_ZK_CMV4000_SetWidth(sensor_, 1024));
  kit_->FailFpgaWriteAt(kCmvFpgaClockGenerator, 0);
  EXPECT_EQ(40u, *ztctx::SensorClock(camera_));
  EXPECT_EQ(0, FpgaReg(50));
  EXPECT_EQ(0x8000 | 1023, FpgaReg(51));

  Design(0x2400);
  ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
  Design(0x2400);
  *ztctx::SensorClock(camera_) = 40;
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_CMV4000_SetWidth(sensor_, 1024));
  EXPECT_NE(40u, *ztctx::SensorClock(camera_));
  EXPECT_EQ(1u, chip_.FpgaValues(kCmvFpgaClockGenerator).size());
}

TEST_F(Cmv2000, MaxDataRateFollowsBitsAndWidth) {
  // (1088 x 258 + 4 x 129) / 48 = 5858.75 µs a frame at 48 MHz.
  EXPECT_EQ(10u + 3042u, SAL_ZK_CMV4000_GetMaxDataRate(sensor_, 8));
  // 10 bits: 38 MHz (frame 7400.5 µs).
  EXPECT_EQ(10u + 3010u, SAL_ZK_CMV4000_GetMaxDataRate(sensor_, 10));
  // Capability 5: 2048 / 1024 x 38 = 76, at most 48.
  Design(0x2000);
  ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
  record_->width = 1024;
  EXPECT_EQ(10u + 1901u, SAL_ZK_CMV4000_GetMaxDataRate(sensor_, 10));
}

// ---- frame-rate limits --------------------------------------------------------------------

TEST_F(Cmv2000, FrameRateLimitsFromReadoutAndOverhead) {
  struct Case {
    uint16_t channels;
    uint32_t exposure;
    uint16_t reg73;
    float rate;
    float max_rate;
    uint16_t channels_after;
  };
  // 48 MHz, 1088 lines: readout 2 x 129 x 1088 / 48 µs = 5848 µs, overhead
  // (r + 4) x 129 / 48 µs.
  const Case cases[] = {
      {8, 1000, 0, 170.687f, 170.687f, 8},
      {0, 1000, 0, 170.687f, 170.687f, 8},
      {8, 10000, 0, 99.8926f, 170.687f, 8},
      {8, 1000, 10, 169.905f, 169.905f, 8},
      // Four channels: readout 4 x 129 x 1088 / 48, overhead 8 x 129 / 48.
      {4, 1000, 0, 85.3437f, 85.3437f, 4},
  };
  for (const Case& c : cases) {
    *ztctx::OutputChannels(camera_) = c.channels;
    record_->exposure_us = c.exposure;
    kit_->SetSensor(kFormat, 73, c.reg73);
    float rate = 0;
    float max_rate = 0;
    ASSERT_EQ(0, SAL_ZK_CMV4000_GetFrameRateLimits(sensor_, &rate, &max_rate));
    EXPECT_NEAR(c.rate, rate, 0.01) << c.channels << " " << c.exposure;
    EXPECT_NEAR(c.max_rate, max_rate, 0.01) << c.channels << " " << c.exposure;
    EXPECT_EQ(c.channels_after, *ztctx::OutputChannels(camera_));
  }
}

// ---- windows ------------------------------------------------------------------------------

TEST_F(Cmv2000, ColumnWindowChecksAndRegisters) {
  struct Case {
    const char* name;
    bool set_width;  // else the offset
    uint16_t design;
    uint32_t offset;
    uint32_t width;
    uint32_t value;
    int32_t result;
    Writes writes;
  };
  const Case cases[] = {
      {"offset without windowing", false, 0, 0, 1024, 4, 1, {}},
      {"offset zero", false, 0, 0, 2048, 0, 0, {F(50, 0), F(51, 0x87FF)}},
      {"offset", false, 0x0400, 0, 1024, 8, 0, {F(50, 8), F(51, 0x8000 | 1031)}},
      {"offset not a multiple of 4", false, 0x0400, 0, 1024, 6, 1, {}},
      {"offset beyond the width", false, 0x0400, 0, 1024, 1028, 1, {}},
      {"width without windowing", true, 0, 0, 2048, 1024, 1, {}},
      {"width", true, 0x0400, 16, 2048, 1024, 0, {F(50, 16), F(51, 0x8000 | 1039)}},
      {"width not a multiple of 4", true, 0x0400, 0, 2048, 1022, 1, {}},
      {"width beyond", true, 0x0400, 16, 2048, 2048, 1, {}},
  };
  for (const Case& c : cases) {
    Design(c.design);
    ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
    record_->offset_x = c.offset;
    record_->width = c.width;
    chip_.ClearLog();
    const int32_t result = c.set_width ? SAL_ZK_CMV4000_SetWidth(sensor_, c.value)
                                       : SAL_ZK_CMV4000_SetOffsetX(sensor_, c.value, 0);
    EXPECT_EQ(c.result, result) << c.name;
    EXPECT_EQ(c.writes, chip_.writes()) << c.name << ": " << Show(chip_.writes());
  }
}

// Registers 3 to 36, four writes a step (n, n + 1, n + 16, n + 17).
Writes Clearing() {
  Writes w;
  for (uint16_t n = 3; n <= 19; n += 2) {
    for (uint16_t reg : {n, static_cast<uint16_t>(n + 1), static_cast<uint16_t>(n + 16),
                         static_cast<uint16_t>(n + 17)}) {
      w.push_back(S(reg, 0));
    }
  }
  return w;
}

TEST_F(Cmv2000, RowWindowOfOffsetYAndHeight) {
  struct Case {
    const char* name;
    bool set_height;
    uint32_t selected;
    uint32_t offset_y;
    uint32_t height;
    uint32_t value;
    int32_t result;
    Writes after_clearing;
  };
  const Case cases[] = {
      {"offset", false, 0, 0, 600, 300, 0, {S(3, 0x2C), S(4, 1), S(1, 0x58), S(2, 2)}},
      {"offset beyond", false, 0, 0, 600, 489, 1, {}},
      // Another window selected: only the clearing, and its height checked.
      {"window 3", false, 3, 0, 600, 1000, 0, {}},
      {"window 3 beyond", false, 3, 0, 600, 1040, 1, {}},
      {"height", true, 0, 16, 600, 1072, 0, {S(3, 16), S(4, 0), S(1, 0x30), S(2, 4)}},
      {"height beyond", true, 0, 16, 600, 1073, 1, {}},
  };
  SetWindow(3, true, 0, 2048, 0, 88);
  for (const Case& c : cases) {
    *ztctx::RoiSelected(camera_) = c.selected;
    record_->offset_y = c.offset_y;
    record_->height = c.height;
    chip_.ClearLog();
    const int32_t result = c.set_height ? SAL_ZK_CMV4000_SetHeight(sensor_, c.value, 0)
                                        : SAL_ZK_CMV4000_SetOffsetY(sensor_, c.value, 0);
    EXPECT_EQ(c.result, result) << c.name;
    Writes expected = Clearing();
    expected.insert(expected.end(), c.after_clearing.begin(), c.after_clearing.end());
    EXPECT_EQ(expected, chip_.writes()) << c.name << ": " << Show(chip_.writes());
  }
}

TEST_F(Cmv2000, MultiRoiProgramsTheEnabledWindowsPacked) {
  SetWindow(0, true, 8, 1024, 10, 100);
  SetWindow(1, false, 0, 0, 0, 0);
  SetWindow(2, true, 0, 0, 300, 50);
  SetWindow(5, true, 0, 0, 350, 2);
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetMultiROI(sensor_));
  Writes expected = {F(50, 8), F(51, 0x8000 | 1031)};
  const Writes clearing = Clearing();
  expected.insert(expected.end(), clearing.begin(), clearing.end());
  for (const Write& w : {S(3, 10), S(4, 0), S(19, 100), S(20, 0), S(5, 0x2C), S(6, 1), S(21, 50),
                         S(22, 0), S(7, 0x5E), S(8, 1), S(23, 2), S(24, 0), S(1, 152), S(2, 0)}) {
    expected.push_back(w);
  }
  EXPECT_EQ(expected, chip_.writes()) << Show(chip_.writes());
  EXPECT_EQ(152u, record_->height);
}

// A bad table answers 1 before any write.
TEST_F(Cmv2000, MultiRoiRefusesABadTableWithoutWriting) {
  struct Case {
    const char* name;
    uint32_t x0;
    uint32_t y2;
    uint32_t h2;
  };
  const Case cases[] = {
      {"second window starts inside the first", 8, 109, 50},
      {"window of one line", 8, 300, 1},
      {"window 0 offset not a multiple of 4", 6, 300, 50},
  };
  for (const Case& c : cases) {
    SetWindow(0, true, c.x0, 1024, 10, 100);
    SetWindow(2, true, 0, 0, c.y2, c.h2);
    record_->height = 1088;
    chip_.ClearLog();
    EXPECT_EQ(1, SAL_ZK_CMV4000_SetMultiROI(sensor_)) << c.name;
    EXPECT_TRUE(chip_.writes().empty()) << c.name << ": " << Show(chip_.writes());
    EXPECT_EQ(1088u, record_->height) << c.name;
  }
  // Starting right at the end of the previous window is fine.
  SetWindow(0, true, 8, 1024, 10, 100);
  SetWindow(2, true, 0, 0, 110, 50);
  EXPECT_EQ(0, SAL_ZK_CMV4000_SetMultiROI(sensor_));
}

// With the multi-window flag the offset and height handlers program the
// whole table.
TEST_F(Cmv2000, MultiRoiFlagRoutesOffsetYAndHeight) {
  *ztctx::MultiRoiActive(camera_) = 1;
  SetWindow(0, true, 0, 2048, 0, 20);
  SetWindow(1, true, 0, 0, 40, 20);
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetOffsetY(sensor_, 500, 0));
  EXPECT_EQ(40u, record_->height);
  EXPECT_EQ(40, Reg(5));
  SetWindow(1, true, 0, 0, 40, 30);
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetHeight(sensor_, 7, 0));
  EXPECT_EQ(50u, record_->height);
  EXPECT_EQ(30, Reg(21));
}

// ---- flips, binning, bit depth -------------------------------------------------------------

TEST_F(Cmv2000, MirrorSetsSensorAndFpgaBits) {
  struct Case {
    int32_t horizontal;
    int32_t vertical;
    uint16_t design;  // bit 14: capability 11
    int32_t result;
    uint16_t reg40;
    uint16_t reg104;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0x06, 0x0301},      {1, 0, 0, 0, 0x04, 0x0301},
      {0, 1, 0x4000, 0, 0x07, 0x1301}, {1, 1, 0x4000, 0, 0x05, 0x1301},
      // The horizontal flip is written before the vertical one is refused.
      {0, 1, 0, 5, 0x07, 0x0301},
  };
  for (const Case& c : cases) {
    Design(c.design);
    ASSERT_EQ(0, SAL_ZK_CMV4000_EnableSensor(sensor_));
    kit_->SetSensor(kFormat, 40, 0x05);
    kit_->SetFpga(104, 0x1301);
    *ztctx::HorizontalFlip(camera_) = c.horizontal;
    *ztctx::VerticalFlip(camera_) = c.vertical;
    EXPECT_EQ(c.result, SAL_ZK_CMV4000_ApplyMirror(sensor_)) << c.horizontal << c.vertical;
    EXPECT_EQ(c.reg40, Reg(40)) << c.horizontal << c.vertical;
    EXPECT_EQ(c.result == 5 ? 0x1301 : c.reg104, FpgaReg(104)) << c.horizontal << c.vertical;
  }
}

TEST_F(Cmv2000, BinningIsRefusedAndBitDepthSelectsTheFormat) {
  const std::pair<std::vector<uint8_t>, int32_t> binning[] = {
      {{1, 1, 1, 1}, 0}, {{2, 2, 1, 1}, 7}, {{1, 1, 2, 2}, 7}, {{1, 2, 1, 1}, 7}};
  for (const auto& [factors, result] : binning) {
    EXPECT_EQ(result, SAL_ZK_CMV4000_SetBinning(sensor_, factors.data()));
  }
  EXPECT_TRUE(chip_.writes().empty());
  const std::pair<uint32_t, int32_t> depths[] = {{8, 0}, {10, 0}, {12, 1}};
  for (const auto& [bits, result] : depths) {
    EXPECT_EQ(result, SAL_ZK_CMV4000_SetBitDepth(sensor_, bits)) << bits;
  }
  EXPECT_EQ((Words{0x11, 2}), chip_.FpgaValues(9));
}

// ---- a failed access inside a window change -------------------------------------------

// Each access of an offset Y change failing in turn: the handler answers 0
// exactly when the sensor holds the window the clean change leaves. From 0
// to 8 the start line's high byte stays 0: a failed write of it leaves the
// byte as the window needs it, so it counts as done and the change goes on.
TEST_F(Cmv2000, OffsetYAnswersAFailureOnlyWhenTheWindowWasNotTaken) {
  record_->height = 1000;
  const auto window = [&] { return Words{Reg(1), Reg(2), Reg(3), Reg(4), Reg(19), Reg(20)}; };
  const auto change = [&] { return SAL_ZK_CMV4000_SetOffsetY(sensor_, 8, 0); };
  ASSERT_EQ(0, SAL_ZK_CMV4000_SetOffsetY(sensor_, 0, 0));
  const Words before = window();
  int32_t answer = -1;
  const uint64_t n = Accesses(change, &answer);
  ASSERT_EQ(0, answer);
  const Words clean = window();
  ASSERT_NE(before, clean);
  for (uint64_t k = 1; k <= n; ++k) {
    ASSERT_EQ(0, SAL_ZK_CMV4000_SetOffsetY(sensor_, 0, 0));
    bool reached = false;
    const int32_t result = WithFailedAccess(k, change, &reached);
    EXPECT_TRUE(reached) << k;
    EXPECT_EQ(result == 0, window() == clean) << "access " << k << " answered " << result;
  }
}

}  // namespace
}  // namespace cmv2000_test
