// The CMV300 handlers (legacy SAL type 6) on the kit's legacy USB 3.0 camera
// with its CMV sensor chip behind the sensor bank of format 3: the enable
// sequence with its clock limits, DLL wait, training attempts and fixed
// register data, the calibration values, exposure in line pairs, gain
// steps, the data rate's clock choice (alone and through the bridge's mode
// application), geometry with the eight windows, flips, trigger and stream
// control. The camera is opened through the legacy enumeration as a camera
// of SAL type 6; every wait runs on the test thread's virtual clock.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "USB30/sensors/SAL_ZK_CMV300.h"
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

// Named, not anonymous: the suite's files are compiled together in batches.
namespace legacy_cmv300_test {

using Chip = fakehw::LegacyCmvChip;
using Write = Chip::Write;
using Writes = std::vector<Write>;
using Words = std::vector<uint16_t>;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::Logged;

constexpr uint32_t kKitModel = 0x434D3033;  // "CM03"
constexpr uint32_t kType = 6;
constexpr uint32_t kFormat = 3;

using kvtest::chip_writes::F;
using kvtest::chip_writes::S;
using kvtest::chip_writes::Show;


void Append(Writes* to, const Writes& from) { to->insert(to->end(), from.begin(), from.end()); }

// The sensor writes of a training attempt and of the set-up after it, as
// the sensor's documentation lists them.
const Writes kTrainingSensorWrites = {S(68, 0), S(81, 0x7E), S(82, 0x60), S(83, 0x9B)};
const Writes kSetupWrites = {S(65, 3),     S(106, 0x5A), S(107, 0x6E), S(108, 0x5B),
                             S(109, 0x52), S(110, 0x50), S(117, 0x5B), S(101, 0xC2),
                             S(102, 0x22), S(103, 0x44), S(58, 0x2C),  S(66, 0x20),
                             S(55, 1),     S(56, 0)};

Writes ProgramWrites(const SAL_KitProgram& program) {
  Writes writes;
  for (uint32_t row = 0; row < program.row_count; ++row) {
    writes.push_back(S(static_cast<uint16_t>(program.rows[row].address),
                       static_cast<uint16_t>(SAL_Kit_ProgramWord(&program, row, 0))));
  }
  return writes;
}

// The FPGA side of one training attempt up to its start.
Writes AttemptWrites() {
  Writes w = {F(96, 0)};
  Append(&w, kTrainingSensorWrites);
  Append(&w, {F(108, 0x14), F(109, 0x114), F(110, 0x114), F(111, 0x1000), F(111, 0xF0),
              F(105, 8), F(105, 1)});
  return w;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- the data and the table ----------------------------------------------------------

// The two fixed programs hold exactly the documented writes, in order.
TEST(Cmv300Programs, DataHoldsTheDocumentedWritesInOrder) {
  EXPECT_EQ(kTrainingSensorWrites, ProgramWrites(*SAL_ZK_CMV300_TrainingProgram()))
      << Show(ProgramWrites(*SAL_ZK_CMV300_TrainingProgram()));
  EXPECT_EQ(kSetupWrites, ProgramWrites(*SAL_ZK_CMV300_EnableProgram()))
      << Show(ProgramWrites(*SAL_ZK_CMV300_EnableProgram()));
}

// The initialiser writes exactly the slots whose fill column names type 6
// over the common fill; the common ApplyTriggerMode stays.
TEST(Cmv300Table, InitialiserFillsTheTypeSixColumn) {
  SAL_w5API_Handlers table;
  std::memset(&table, 0, sizeof table);
  SAL_w5API_InitCommonHandlers(&table);
  const SAL_w5API_Handlers common = table;
  SAL_w5API_InitCMV300Handlers(&table);
  for (const SAL_SlotRow& row : kSalSlotRows) {
    const bool own = (row.fill & SAL_FILL_TYPE(6)) != 0;
    if (own) {
      EXPECT_NE(nullptr, salSlotEntry(&table, row.slot)) << row.name;
      EXPECT_NE(salSlotEntry(&common, row.slot), salSlotEntry(&table, row.slot)) << row.name;
    } else {
      EXPECT_EQ(salSlotEntry(&common, row.slot), salSlotEntry(&table, row.slot)) << row.name;
    }
  }
  EXPECT_NE(nullptr, table.ApplyTriggerMode);
  EXPECT_EQ(common.ApplyTriggerMode, table.ApplyTriggerMode);
  for (uint32_t empty : {1u, 2u, 25u}) {
    EXPECT_EQ(nullptr, salSlotEntry(&table, empty)) << empty;
  }
  EXPECT_EQ(7, table.GetMaxROIIndex(nullptr));
}

// ---- the kit camera as a CMV300 camera ---------------------------------------------------

// A kit camera whose model code the enumeration maps to SAL type 6, opened
// through the legacy core, with the CMV chip behind format 3 and the test
// thread on a virtual clock. A 640 x 480 window of a 640 x 480 sensor at
// 40 MHz, 8 bits, free run, 1000 µs, 0 dB, no calibration data.
class Cmv300Kit : public kvtest::LegacySensorFixture<Chip> {
 protected:
  Cmv300Kit()
      : LegacySensorFixture({.model = kKitModel,
                             .inits = {{kType, SAL_w5API_InitCMV300Handlers}},
                             .mapped_type = kType,
                             .format = kFormat,
                             .attach_before_open = false}) {}

  void SetUp() override {
    LegacySensorFixture::SetUp();
    if (HasFatalFailure()) return;
    s_ = sensor_;
    *ztctx::SensorClock(camera_) = 40;
    *ztctx::TransportBitsPerPixel(camera_) = 8;
    *ztctx::HdrEnable(camera_) = 0;
    *ztctx::TriggerMode(camera_) = 0;
    *ztctx::TriggerSelector(camera_) = 0;
    *ztctx::HorizontalFlip(camera_) = 0;
    *ztctx::VerticalFlip(camera_) = 0;
    *ztctx::MultiRoiActive(camera_) = 0;
    *ztctx::RoiSelected(camera_) = 0;
    *ztctx::RoiCursor(camera_) = 0;
    *ztctx::CapabilityMask(camera_) = 0;
    std::memset(ztctx::RoiSensorWindows(camera_), 0, sizeof(SAL_RoiWindow) * 8);
    NoCalibration();
    SAL_SettingsRecord* r = Record();
    r->offset_x = 0;
    r->offset_y = 0;
    r->width = 640;
    r->height = 480;
    r->Htotal = 640;
    r->total_lines = 480;
    r->h_unit = 1;
    r->v_unit = 1;
    r->exposure_us = 1000;
    r->gain_db = 0.0;
  }
  void TearDown() override {
    if (camera_ != nullptr) NoCalibration();
    LegacySensorFixture::TearDown();
  }

  SAL_SettingsRecord* Record() { return ztctx::CurrentSettingsRecord(camera_); }
  void NoCalibration() {
    std::memset(ztctx::CalibHeader(camera_), 0, 4 * sizeof(uint16_t));
    *ztctx::CalibTable2(camera_) = nullptr;
  }
  void Header(uint16_t min, uint16_t max, uint16_t max_16bit, uint16_t step) {
    uint16_t* h = ztctx::CalibHeader(camera_);
    h[0] = min;
    h[1] = max;
    h[2] = max_16bit;
    h[3] = step;
  }
  // A table for 38, 40 and 42 MHz (step 2): {frequency, B, A, ADC} with
  // values that differ in every row and column.
  void CalibrationTable() {
    Header(38, 42, 42, 2);
    *ztctx::CalibTable2(camera_) = reinterpret_cast<const uint8_t*>(table_.data());
  }
  uint32_t Exposure(uint16_t first) const {
    return Reg(first) | Reg(first + 1) << 8 | Reg(first + 2) << 16;
  }
  void Window(uint32_t index, bool enabled, uint32_t x, uint32_t w, uint32_t y, uint32_t h) {
    SAL_RoiWindow& win = ztctx::RoiSensorWindows(camera_)[index];
    win.enabled = enabled ? 1 : 0;
    win.geometry[0] = x;
    win.geometry[1] = w;
    win.geometry[2] = y;
    win.geometry[3] = h;
  }
  Writes SensorWrites() const { return chip_.sensor_writes(); }

  const std::array<uint16_t, 12> table_ = {38, 0x1B38, 0x1A38, 0x0138,  //
                                           40, 0x2B40, 0x2A40, 0x0240,  //
                                           42, 0x3B42, 0x3A42, 0x0342};
  SAL_w5API_Sensor* s_ = nullptr;
};

// The product path: the enumeration maps the model code to type 6, the
// core's table set-up installs the CMV300 handlers, and the core's sensor
// enable reaches them.
TEST_F(Cmv300Kit, OpenedTypeSixCameraReachesTheHandlers) {
  EXPECT_EQ(kType, s_->sal_type);
  EXPECT_EQ(&SAL_ZK_CMV300_EnableSensor, camera_->sal_handlers.EnableSensor);
  EXPECT_EQ(&SAL_ZK_CMV300_SetDataRate, camera_->sal_handlers.SetDataRate);
  EXPECT_EQ(&SAL_ZK_CMV300_SetMultiROI, camera_->sal_handlers.SetMultiROI);
  using EnableFn = int32_t (*)(ZTDEVICEHANDLE*, _CAMERA*);
  auto enable =
      reinterpret_cast<EnableFn>(handle_->device->device_functions[kDeviceSalEnableSensor]);
  ASSERT_NE(nullptr, enable);
  EXPECT_EQ(0, enable(handle_, camera_));
  EXPECT_EQ((Words{0x2763}), chip_.clock_settings());
  EXPECT_EQ(1, chip_.trainings());
  EXPECT_EQ(0x76, Reg(100)) << "the sensor bank of format 3 took the set-up";
}

// ---- enable ---------------------------------------------------------------------------

// The whole enable traffic, FPGA and sensor in one log: power-down, clock,
// one failed and one good training attempt, the fixed set-up as the data
// holds it and the ADC value.
TEST_F(Cmv300Kit, EnableTrafficEqualsTheData) {
  kit_->SetFpga(3, 0x2345);
  Chip::Behaviour b;
  Chip::Training failed;
  failed.done_after = Chip::kNever;
  b.trainings = {failed, Chip::Training{}};
  chip_.SetBehaviour(b);
  chip_.ClearLog();
  ASSERT_EQ(0, SAL_ZK_CMV300_EnableSensor(s_));

  Writes expected = {F(2, 0), F(4, 0), F(3, 0x0345), F(96, 1), F(32, 0x2763), F(33, 0xF0)};
  Append(&expected, AttemptWrites());
  expected.push_back(F(96, 1));
  Append(&expected, AttemptWrites());
  Append(&expected, ProgramWrites(*SAL_ZK_CMV300_EnableProgram()));
  expected.push_back(S(100, 0x76));
  EXPECT_EQ(expected, chip_.writes()) << Show(chip_.writes());
  EXPECT_EQ(2, chip_.trainings());
}

// Capabilities are rebuilt from FPGA registers 2 and 63 at every enable.
TEST_F(Cmv300Kit, EnableRebuildsTheCapabilities) {
  struct Case {
    uint16_t design;
    uint16_t features;
    uint64_t mask;
  };
  const Case cases[] = {
      {0xFC00, 0x0013, 1u << 2 | 1u << 3 | 1u << 4 | 1u << 11 | 1u << 7 | 1u << 8 | 1u << 9 |
                           1u << 10},
      {0x2000, 0x0000, 0},  // bit 13 means nothing to this type
      {0x4000, 0x0010, 1u << 11 | 1u << 10},
  };
  for (const Case& c : cases) {
    *ztctx::CapabilityMask(camera_) = 0xFFFFFFFFu;
    kit_->SetFpga(2, c.design);
    kit_->SetFpga(63, c.features);
    ASSERT_EQ(0, SAL_ZK_CMV300_EnableSensor(s_));
    EXPECT_EQ(c.mask, *ztctx::CapabilityMask(camera_)) << std::hex << c.design;
  }
}

// The clock: calibrated range first, then 34-42 MHz; without a range a
// clock outside 34-42 becomes 40. A changed clock is stored.
TEST_F(Cmv300Kit, EnableKeepsTheClockInItsRange) {
  struct Case {
    uint32_t clock;
    std::array<uint16_t, 4> header;  // freq_min, freq_max, freq_max_16bit, freq_step
    uint32_t used;
    uint16_t generator;
  };
  const Case cases[] = {
      {50, {0, 0, 0, 0}, 40, 0x2763},    {34, {0, 0, 0, 0}, 34, 0x2163},
      {43, {30, 48, 48, 1}, 42, 0x2963}, {33, {0, 0, 0, 0}, 40, 0x2763},
      {42, {0, 0, 0, 0}, 42, 0x2963},    {20, {36, 40, 40, 1}, 36, 0x2363},
      {41, {36, 40, 40, 1}, 40, 0x2763}, {30, {20, 48, 48, 1}, 34, 0x2163},
      {33, {10, 33, 33, 1}, 34, 0x2163},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    Header(c.header[0], c.header[1], c.header[2], c.header[3]);
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV300_EnableSensor(s_)) << c.clock << " max " << c.header[1];
    EXPECT_EQ(c.used, *ztctx::SensorClock(camera_)) << c.clock << " max " << c.header[1];
    EXPECT_EQ((Words{c.generator}), chip_.FpgaValues(32)) << c.clock << " max " << c.header[1];
  }
}

// Up to 300 DLL polls 5 ms apart; a lock first seen on the 300th poll
// still fails, and nothing is trained.
TEST_F(Cmv300Kit, EnableWaitsForTheDll) {
  struct Case {
    uint32_t lock_after;
    int32_t result;
    int reads;
  };
  const Case cases[] = {{1, 0, 1}, {299, 0, 299}, {300, 4, 300}, {Chip::kNever, 4, 300}};
  for (const Case& c : cases) {
    Chip::Behaviour b;
    b.dll_lock_after = c.lock_after;
    chip_.SetBehaviour(b);
    chip_.ClearLog();
    const uint32_t start = clock_->Now();
    int32_t result = -1;
    const std::string log = Logged([&] { result = SAL_ZK_CMV300_EnableSensor(s_); });
    EXPECT_EQ(c.result, result) << c.lock_after;
    EXPECT_EQ(c.reads, chip_.FpgaReads(34)) << c.lock_after;
    EXPECT_EQ(c.reads, static_cast<int>(Count(log, "FB status 00"))) << c.lock_after;
    EXPECT_GE(clock_->Now() - start, static_cast<uint32_t>(c.reads) * 5) << c.lock_after;
    EXPECT_EQ(c.result != 0, log.find("!!!! Couldn't calibrate DLL") != std::string::npos)
        << c.lock_after;
    EXPECT_EQ(c.result == 0 ? 1 : 0, chip_.trainings()) << c.lock_after;
  }
}

// Six attempts: the status must show done on one of its first three reads
// after the start; the skip counters (FPGA 109) are logged after every
// attempt with the attempts left; the sixth failure logs the last status
// and answers 4 before the set-up.
TEST_F(Cmv300Kit, TrainingTakesUpToSixAttempts) {
  struct Case {
    int failures;
    uint32_t failing_done_after;  // the failed attempts' status
    int32_t result;
    int attempts;
    std::vector<int> counts;  // the "cnt" values logged
  };
  const Case cases[] = {
      {0, 0, 0, 1, {0}},
      {2, 4, 0, 3, {5, 4, 0}},
      {5, Chip::kNever, 0, 6, {5, 4, 3, 2, 1, 0}},
      {6, 4, 4, 6, {5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    Chip::Training bad;
    bad.done_after = c.failing_done_after;
    bad.busy_value = 0x0070;
    bad.done_value = 0x00F7;
    bad.word_b = 0x0ABC;
    Chip::Training good;
    good.done_after = 3;
    good.word_b = 0x0123;
    Chip::Behaviour b;
    b.trainings.assign(static_cast<size_t>(c.failures), bad);
    if (c.failures < 6) b.trainings.push_back(good);
    chip_.SetBehaviour(b);
    chip_.ClearLog();
    int32_t result = -1;
    const std::string log = Logged([&] { result = SAL_ZK_CMV300_EnableSensor(s_); });
    EXPECT_EQ(c.result, result) << c.failures;
    EXPECT_EQ(c.attempts, chip_.trainings()) << c.failures;
    std::string expected_counts;
    for (size_t i = 0; i < c.counts.size(); ++i) {
      const bool last_good = c.result == 0 && i + 1 == c.counts.size();
      expected_counts += std::string("Skip counters ") + (last_good ? "0123" : "0ABC") +
                         "  cnt = " + std::to_string(c.counts[i]) + "\n";
    }
    std::string logged_counts;
    for (size_t at = log.find("Skip counters"); at != std::string::npos;
         at = log.find("Skip counters", at + 1)) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at + 1);
      if (line.find("cnt") != std::string::npos) logged_counts += line;
    }
    EXPECT_EQ(expected_counts, logged_counts) << c.failures;
    EXPECT_EQ(static_cast<size_t>(c.attempts), Count(log, "CMV300_PLL value 9B \n"))
        << c.failures;
    if (c.result == 0) {
      EXPECT_EQ(Words{0x5B}, chip_.SensorValues(117)) << c.failures;
      EXPECT_EQ(std::string::npos, log.find("Couldn't train")) << c.failures;
    } else {
      // The last status read (the fourth, done too late), then the counters.
      const size_t failed = log.find("Couldn't train 000000F7\n");
      ASSERT_NE(std::string::npos, failed) << log;
      EXPECT_NE(std::string::npos, log.find("Skip counters 0ABC\n", failed)) << log;
      EXPECT_TRUE(chip_.SensorValues(117).empty()) << "no set-up after the sixth failure";
      EXPECT_TRUE(chip_.SensorValues(100).empty());
    }
  }
}

// Register 100 takes the calibration row's ADC byte, 0x7B when the table
// does not cover the clock and 0x76 without a table; ApplyCalibration
// takes A (59-60) and B (97-98) from the same row or 0x0A43.
TEST_F(Cmv300Kit, CalibrationRowGivesAdcAndValuesAB) {
  struct Case {
    bool table;
    uint16_t freq_max;  // of the header; the table's rows go up to 42
    uint32_t clock;
    uint16_t adc;
    uint16_t a;
    uint16_t b;
  };
  const Case cases[] = {
      {false, 0, 40, 0x76, 0x0A43, 0x0A43},
      {true, 42, 40, 0x40, 0x2A40, 0x2B40},
      {true, 42, 42, 0x42, 0x3A42, 0x3B42},
      {true, 42, 38, 0x38, 0x1A38, 0x1B38},
      // A calibrated range that ends at 33 MHz: the clock goes up to 34,
      // outside the table.
      {true, 33, 34, 0x7B, 0x0A43, 0x0A43},
  };
  for (const Case& c : cases) {
    NoCalibration();
    if (c.table) {
      CalibrationTable();
      Header(c.freq_max < 38 ? 30 : 38, c.freq_max, c.freq_max, 2);
    }
    *ztctx::SensorClock(camera_) = c.clock;
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV300_EnableSensor(s_)) << c.clock;
    ASSERT_EQ(c.clock, *ztctx::SensorClock(camera_));
    EXPECT_EQ(Words{c.adc}, chip_.SensorValues(100)) << c.table << " " << c.clock;
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV300_ApplyCalibration(s_));
    const Writes expected = {S(59, c.a & 0xFF), S(60, c.a >> 8), S(97, c.b & 0xFF),
                             S(98, c.b >> 8)};
    EXPECT_EQ(expected, SensorWrites()) << c.table << " " << c.clock << Show(SensorWrites());
  }
}

// A failed register write ends the enable with 4, a failed read with the
// read's code.
TEST_F(Cmv300Kit, EnableFailures) {
  kit_->FailFpgaWriteAt(32, 1);
  EXPECT_EQ(4, SAL_ZK_CMV300_EnableSensor(s_));
  EXPECT_TRUE(chip_.FpgaValues(33).empty());
  kit_->FailFpgaWriteAt(32, 0);
  kit_->FailFpgaReads(106, true);
  EXPECT_EQ(3, SAL_ZK_CMV300_EnableSensor(s_));
  kit_->FailFpgaReads(106, false);
  EXPECT_TRUE(chip_.SensorValues(117).empty());
}

// ---- exposure, gain, frame rate -----------------------------------------------------------

// The exposure count X in line pairs (24 bits, low byte first), the
// published exposure, minimum and row time, without and with HDR.
TEST_F(Cmv300Kit, ExposureCountsLinePairs) {
  struct Case {
    uint32_t clock;
    uint32_t t;
    int32_t selector;
    uint32_t x;
    uint32_t applied;
    uint32_t minimum;
    uint32_t row_time;
    uint16_t mode;
  };
  const Case cases[] = {
      {40, 1000, 0, 117, 999, 56, 8, 0},
      {42, 1000000, 0, 129225, 1000001, 54, 7, 0},
      {34, 1000000, 0, 104609, 999996, 66, 9, 0},
      {40, 10, 0, 1, 56, 56, 8, 0},      // below the overhead: at least 1
      {40, 1000, 1, 1, 56, 56, 8, 1},    // exposure-active trigger: the pulse decides
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    *ztctx::TriggerSelector(camera_) = c.selector;
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV300_SetExposure(s_, c.t)) << c.t;
    EXPECT_EQ(c.x, Exposure(42)) << c.t;
    EXPECT_EQ(Words{c.mode}, chip_.SensorValues(41)) << c.t;
    EXPECT_EQ(Words{1}, chip_.SensorValues(54)) << c.t;
    EXPECT_EQ(c.applied, *ztctx::ExposureAppliedUs(camera_)) << c.t;
    EXPECT_EQ(c.minimum, *ztctx::ExposureMinUs(camera_)) << c.t;
    EXPECT_EQ(1000000u, *ztctx::ExposureMaxUs(camera_)) << c.t;
    EXPECT_EQ(c.row_time, *ztctx::RowTime(camera_)) << c.t;
  }
}

TEST_F(Cmv300Kit, ExposureAboveOneSecondIsRefusedUntouched) {
  chip_.ClearLog();
  EXPECT_EQ(1, SAL_ZK_CMV300_SetExposure(s_, 1000001));
  EXPECT_TRUE(chip_.writes().empty()) << Show(chip_.writes());
  EXPECT_EQ(0, SAL_ZK_CMV300_SetExposure(s_, 1000000));
}

// With HDR: the kneepoint counts (t2 for the first, t1 for the second),
// the kneepoint levels, the slopes, no exposure-mode write, and X from the
// whole line pairs plus one.
TEST_F(Cmv300Kit, HdrExposureWritesKneepoints) {
  SetHdr(2, /*t1=*/50, /*t2=*/25, /*kp1=*/50, /*kp2=*/25);
  *ztctx::TriggerSelector(camera_) = 1;  // no effect with HDR
  chip_.ClearLog();
  ASSERT_EQ(0, SAL_ZK_CMV300_SetExposure(s_, 1000));
  const Writes expected = {S(48, 86),   S(49, 0),    S(50, 0),  S(51, 56),  S(52, 0),
                           S(53, 0),    S(114, 0x60), S(113, 0x70), S(54, 3), S(42, 124),
                           S(43, 0),    S(44, 0)};
  EXPECT_EQ(expected, SensorWrites()) << Show(SensorWrites());
  EXPECT_EQ(1056u, *ztctx::ExposureAppliedUs(camera_));
}

// Gain steps 0-7 by the linear gain's band; the band ends belong to the
// next step except 0.75, which is still step 0.
TEST_F(Cmv300Kit, GainPicksItsStep) {
  const std::pair<float, uint16_t> cases[] = {
      {0.5f, 0}, {0.75f, 0}, {0.76f, 1}, {0.919f, 1}, {0.92f, 2}, {1.0f, 2},  {1.08f, 3},
      {1.2f, 3}, {1.25f, 4}, {1.49f, 4}, {1.5f, 5},   {1.7f, 5},  {2.0f, 6},  {2.159f, 6},
      {2.16f, 7}, {8.0f, 7},
  };
  for (const auto& c : cases) {
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV300_SetGain(s_, c.first)) << c.first;
    EXPECT_EQ(Writes{S(80, c.second)}, SensorWrites()) << c.first;
  }
}

// Readout of half a line pair per line, 4225 clocks of overhead; an
// exposure longer than the readout sets the current rate.
TEST_F(Cmv300Kit, FrameRateLimits) {
  struct Case {
    uint32_t clock;
    uint32_t height;
    uint32_t exposure;
    float rate;
    float max_rate;
  };
  const Case cases[] = {
      {40, 480, 1000, 486.4697f, 486.4697f},
      {40, 480, 10000, 98.9549f, 486.4697f},
      {34, 100, 1000, 889.4702f, 1660.5617f},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    Record()->height = c.height;
    Record()->exposure_us = c.exposure;
    float rate = 0;
    float max_rate = 0;
    ASSERT_EQ(0, SAL_ZK_CMV300_GetFrameRateLimits(s_, &rate, &max_rate));
    EXPECT_NEAR(c.rate, rate, 0.01) << c.exposure;
    EXPECT_NEAR(c.max_rate, max_rate, 0.01) << c.exposure;
  }
}

// ---- data rate ---------------------------------------------------------------------------

// 640 x 480 x 8 bits: 598 Mbit/s ask for 20 MHz, raised to 34 as an
// unreachable rate; a rate for the current clock writes nothing.
TEST_F(Cmv300Kit, DataRateWithoutAClockChangeWritesNothing) {
  struct Case {
    uint32_t clock;
    int32_t limit_on;
    uint32_t bytes;
    int32_t result;
  };
  const Case cases[] = {
      {34, 1, 74750000, 1},   // 20 MHz computed
      {34, 1, 0, 1},          // nothing at all
      {40, 1, 149500000, 0},  // 1196 Mbit/s: 40 MHz
      {42, 0, 1000, 0},       // no limit: the rate at 42 MHz
      {42, 1, 500000000, 0},  // more than the sensor gives
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_CMV300_SetDataRate(s_, c.limit_on, c.bytes)) << c.bytes;
    EXPECT_TRUE(chip_.writes().empty()) << c.bytes << Show(chip_.writes());
    EXPECT_EQ(c.clock, *ztctx::SensorClock(camera_)) << c.bytes;
  }
}

// A new clock: stored, the sensor enabled again at it and the settings
// re-applied, FPGA 2 restored and FPGA 4 left at 0 until the next start.
TEST_F(Cmv300Kit, DataRateChangeReenablesAndRestoresTheDataPath) {
  kit_->SetFpga(2, 0x5B);
  kit_->SetFpga(4, 2);
  chip_.ClearLog();
  ASSERT_EQ(0, SAL_ZK_CMV300_SetDataRate(s_, 0, 0));
  EXPECT_EQ(42u, *ztctx::SensorClock(camera_));
  EXPECT_EQ((Words{0x2963}), chip_.clock_settings());
  EXPECT_EQ(0x5Bu, kit_->Fpga(2));
  EXPECT_EQ(0u, kit_->Fpga(4));
  EXPECT_EQ((Words{0, 0}), chip_.FpgaValues(4)) << "the stop, and the enable's";
  // Re-applied after the enable: calibration, height, offset, exposure and
  // gain at 42 MHz.
  EXPECT_EQ(0x43, Reg(59));
  EXPECT_EQ(480, Reg(1) | Reg(2) << 8);
  EXPECT_EQ(123u, Exposure(42));
  EXPECT_EQ(998u, *ztctx::ExposureAppliedUs(camera_));
  EXPECT_EQ(Words{2}, chip_.SensorValues(80));
  // The unreachable rate from another clock is a change like any other.
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_CMV300_SetDataRate(s_, 1, 74750000));
  EXPECT_EQ(34u, *ztctx::SensorClock(camera_));
  EXPECT_EQ((Words{0x2163}), chip_.FpgaValues(32));
}

// The calibrated range limits the clock, with freq_max_16bit for output
// depths other than 8 bits.
TEST_F(Cmv300Kit, DataRateKeepsToTheCalibratedRange) {
  struct Case {
    int32_t bits;
    uint32_t width;
    int32_t limit_on;
    uint32_t bytes;
    uint32_t clock;
  };
  const Case cases[] = {
      {8, 640, 0, 0, 40},           // 42 wanted, freq_max 40
      {16, 320, 0, 0, 38},          // freq_max_16bit 38
      {8, 640, 1, 74750000, 36},    // 20 wanted, freq_min 36
  };
  for (const Case& c : cases) {
    Header(36, 40, 38, 1);
    *ztctx::SensorClock(camera_) = 34;
    *ztctx::TransportBitsPerPixel(camera_) = c.bits;
    Record()->width = c.width;
    ASSERT_EQ(0, SAL_ZK_CMV300_SetDataRate(s_, c.limit_on, c.bytes)) << c.bits;
    EXPECT_EQ(c.clock, *ztctx::SensorClock(camera_)) << c.bits;
  }
}

TEST_F(Cmv300Kit, DataRateFailures) {
  // The enable inside fails (no DLL lock): 4.
  Chip::Behaviour b;
  b.dll_lock_after = Chip::kNever;
  chip_.SetBehaviour(b);
  EXPECT_EQ(4, SAL_ZK_CMV300_SetDataRate(s_, 0, 0));
  // Re-applying fails (the window no longer fits): its code, and the data
  // path is not restored.
  chip_.SetBehaviour(Chip::Behaviour{});
  *ztctx::SensorClock(camera_) = 40;
  kit_->SetFpga(2, 0x5B);
  Record()->offset_y = 8;
  chip_.ClearLog();
  EXPECT_EQ(1, SAL_ZK_CMV300_SetDataRate(s_, 0, 0));
  EXPECT_EQ(0u, kit_->Fpga(2));
  EXPECT_TRUE(chip_.SensorValues(42).empty()) << "stopped before the exposure";
}

// A clock change that fails at any step keeps the clock in force and is the
// answer: the next rate of the same clock runs the whole change again (the
// generator gets the new clock) instead of taking the failed one as done.
TEST_F(Cmv300Kit, AFailedClockChangeKeepsTheClockInForce) {
  struct Case {
    const char* name;
    uint8_t reg;
    bool read;  // else the first write of reg fails
    int32_t answer;
  };
  const Case cases[] = {
      {"acquisition stop", 4, false, 4},
      {"data path read", 2, true, 3},
      {"clock generator write", 32, false, 4},
      {"data path restore", 2, false, 4},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = 40;
    kit_->SetFpga(2, 0x5B);
    if (c.read) {
      kit_->FailFpgaReads(c.reg, true);
    } else {
      kit_->FailFpgaWriteAt(c.reg, c.reg == 2 ? 2 : 1);  // FPGA 2: the enable writes it first
    }
    chip_.ClearLog();
    EXPECT_EQ(c.answer, SAL_ZK_CMV300_SetDataRate(s_, 0, 0)) << c.name;
    kit_->FailFpgaReads(c.reg, false);
    kit_->FailFpgaWriteAt(c.reg, 0);
    EXPECT_EQ(40u, *ztctx::SensorClock(camera_)) << c.name;

    kit_->SetFpga(2, 0x5B);
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZK_CMV300_SetDataRate(s_, 0, 0)) << c.name;
    EXPECT_EQ(42u, *ztctx::SensorClock(camera_)) << c.name;
    EXPECT_EQ((Words{0x2963}), chip_.FpgaValues(32)) << c.name;
    EXPECT_EQ(0x5Bu, kit_->Fpga(2)) << c.name;
  }
}

// Through the bridge's mode application on a camera streaming in free run:
// the clock change leaves FPGA 4 at 0, and the start at the end of the
// mode application brings it back to 2.
TEST_F(Cmv300Kit, ModeApplicationStartsTheAcquisitionAgainAfterAClockChange) {
  *ztctx::mode_count(camera_) = 1;
  uint8_t* row = ztModeRowOf(camera_, 0);
  ztSetRowWord(row, ztrow::dwCx, 640);
  ztSetRowWord(row, ztrow::dwCy, 480);
  ztSetRowWord(row, ztrow::dwBinX, 1);
  ztSetRowWord(row, ztrow::dwBinY, 1);
  ztSetRowWord(row, ztrow::dwSkpX, 1);
  ztSetRowWord(row, ztrow::dwSkpY, 1);
  ztSetRowWord(row, ztrow::dwRDO, kZtRdoEightBit);
  ztSetRowWord(row, ztrow::Htotal, 640);  // the record's maximum width
  *ztctx::BandwidthMbps(camera_) = 2000;  // more than 42 MHz gives
  *ztctx::StreamingActive(camera_) = 1;
  kit_->SetFpga(4, 2);
  chip_.ClearLog();
  EXPECT_EQ(0, DeviceSal_ApplyMode(handle_, camera_, 1000, 0, 0, 0, 640, 480));
  EXPECT_EQ(42u, *ztctx::SensorClock(camera_));
  EXPECT_EQ((Words{0x2963}), chip_.clock_settings()) << "enabled again at the new clock";
  const Words acquisition = chip_.FpgaValues(4);
  ASSERT_GE(acquisition.size(), 3u);
  EXPECT_EQ(0, acquisition[acquisition.size() - 2]);
  EXPECT_EQ(2, acquisition.back());
  EXPECT_EQ(2u, kit_->Fpga(4));
  EXPECT_EQ(0x5Bu, kit_->Fpga(2));
}

// ---- geometry ------------------------------------------------------------------------------

// Columns: first in FPGA 50, last with bit 15 in FPGA 51; offsets and
// widths in steps of 4, windowing only with capability 2.
TEST_F(Cmv300Kit, ColumnsGoToFpgaRegisters50And51) {
  struct Case {
    bool offset;  // SetOffsetX, else SetWidth
    uint32_t value;
    uint32_t stored_other;
    bool capability;
    int32_t result;
    uint16_t first;
    uint16_t last;
  };
  const Case cases[] = {
      {true, 0, 640, false, 0, 0, 0x8000 | 639},
      {true, 64, 320, true, 0, 64, 0x8000 | 383},
      {false, 320, 64, true, 0, 64, 0x8000 | 383},
      {false, 640, 0, false, 0, 0, 0x8000 | 639},
      {true, 4, 320, false, 1, 0, 0},    // an offset needs capability 2
      {false, 320, 0, false, 1, 0, 0},   // so does a narrower width
      {true, 2, 320, true, 1, 0, 0},     // not a multiple of 4
      {false, 318, 0, true, 1, 0, 0},
      {true, 324, 320, true, 1, 0, 0},   // beyond the maximum width
      {false, 580, 64, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    *ztctx::CapabilityMask(camera_) = c.capability ? 1u << 2 : 0;
    if (c.offset) {
      Record()->width = c.stored_other;
    } else {
      Record()->offset_x = c.stored_other;
    }
    chip_.ClearLog();
    const int32_t result = c.offset ? SAL_ZK_CMV300_SetOffsetX(s_, c.value, 0)
                                    : SAL_ZK_CMV300_SetWidth(s_, c.value);
    EXPECT_EQ(c.result, result) << c.offset << " " << c.value;
    const Writes expected =
        c.result == 0 ? Writes{F(50, c.first), F(51, c.last)} : Writes{};
    EXPECT_EQ(expected, chip_.writes()) << c.offset << " " << c.value << Show(chip_.writes());
  }
}

// The clearing of the eight windows, four registers per step.
Writes ClearingWrites() {
  Writes w;
  for (uint16_t n = 3; n <= 19; n += 2) {
    for (uint16_t reg : {n, static_cast<uint16_t>(n + 1), static_cast<uint16_t>(n + 16),
                         static_cast<uint16_t>(n + 17)}) {
      w.push_back(S(reg, 0));
    }
  }
  return w;
}

// Offset Y and height: the windows cleared, then window 0's start line and
// the total lines; a selected window changes nothing for this type; a
// window beyond the maximum height is refused after the clearing.
TEST_F(Cmv300Kit, RowsGoToWindowZero) {
  struct Case {
    bool offset;  // SetOffsetY, else SetHeight
    uint32_t value;
    uint32_t stored_other;
    int32_t result;
    uint32_t start;
    uint32_t lines;
  };
  const Case cases[] = {
      {true, 300, 100, 0, 300, 100},
      {false, 400, 40, 0, 40, 400},
      {true, 381, 100, 1, 0, 0},
      {false, 441, 40, 1, 0, 0},
  };
  *ztctx::RoiSelected(camera_) = 3;
  for (const Case& c : cases) {
    if (c.offset) {
      Record()->height = c.stored_other;
    } else {
      Record()->offset_y = c.stored_other;
    }
    chip_.ClearLog();
    const int32_t result = c.offset ? SAL_ZK_CMV300_SetOffsetY(s_, c.value, 0)
                                    : SAL_ZK_CMV300_SetHeight(s_, c.value, 0);
    EXPECT_EQ(c.result, result) << c.value;
    Writes expected = ClearingWrites();
    if (c.result == 0) {
      Append(&expected, {S(3, c.start & 0xFF), S(4, c.start >> 8), S(1, c.lines & 0xFF),
                         S(2, c.lines >> 8)});
    }
    EXPECT_EQ(expected, SensorWrites()) << c.value << Show(SensorWrites());
  }
}

// Each access of an offset Y change failing in turn: the handler answers 0
// exactly when the sensor holds the window the clean change leaves (a
// failed write of the start line's high byte, 0 for offsets 0 and 8, leaves
// the byte as the window needs it and counts as done).
TEST_F(Cmv300Kit, OffsetYAnswersAFailureOnlyWhenTheWindowWasNotTaken) {
  Record()->height = 400;
  const auto window = [&] { return std::vector<uint16_t>{Reg(1), Reg(2), Reg(3), Reg(4)}; };
  const auto change = [&] { return SAL_ZK_CMV300_SetOffsetY(s_, 8, 0); };
  ASSERT_EQ(0, SAL_ZK_CMV300_SetOffsetY(s_, 0, 0));
  const std::vector<uint16_t> before = window();
  int32_t answer = -1;
  const uint64_t n = Accesses(change, &answer);
  ASSERT_EQ(0, answer);
  const std::vector<uint16_t> clean = window();
  ASSERT_NE(before, clean);
  for (uint64_t k = 1; k <= n; ++k) {
    ASSERT_EQ(0, SAL_ZK_CMV300_SetOffsetY(s_, 0, 0));
    bool reached = false;
    const int32_t result = WithFailedAccess(k, change, &reached);
    EXPECT_TRUE(reached) << k;
    EXPECT_EQ(result == 0, window() == clean) << "access " << k << " answered " << result;
  }
}

// The enabled windows packed in order, window 0's columns for all, the
// sum of their heights as total lines and stored height; the cursor stays.
TEST_F(Cmv300Kit, MultiRoiPacksTheEnabledWindows) {
  Window(0, true, 8, 320, 0, 100);
  Window(1, false, 0, 0, 0, 0);
  Window(2, true, 0, 0, 300, 50);
  Window(5, true, 0, 0, 350, 2);
  *ztctx::RoiCursor(camera_) = 5;
  *ztctx::MultiRoiActive(camera_) = 1;
  chip_.ClearLog();
  // Offset Y and height run the windows while the multi-window flag is on.
  ASSERT_EQ(0, SAL_ZK_CMV300_SetOffsetY(s_, 0, 0));
  Writes expected = {F(50, 8), F(51, 0x8000 | 327)};
  Append(&expected, ClearingWrites());
  Append(&expected, {S(3, 0), S(4, 0), S(19, 100), S(20, 0), S(5, 300 & 0xFF), S(6, 300 >> 8),
                     S(21, 50), S(22, 0), S(7, 94), S(8, 1), S(23, 2), S(24, 0), S(1, 152),
                     S(2, 0)});
  EXPECT_EQ(expected, chip_.writes()) << Show(chip_.writes());
  EXPECT_EQ(152u, Record()->height);
  EXPECT_EQ(5u, *ztctx::RoiCursor(camera_));
}

// Windows that overlap, a window under two lines or a first window off the
// 4-column grid: 1, and nothing written.
TEST_F(Cmv300Kit, MultiRoiRefusesBadWindows) {
  struct Case {
    const char* name;
    uint32_t x0;
    uint32_t y1;
    uint32_t h1;
  };
  const Case cases[] = {
      {"second starts inside the first", 0, 99, 50},
      {"a window of one line", 0, 100, 1},
      {"first window's offset X", 6, 100, 50},
  };
  for (const Case& c : cases) {
    Window(0, true, c.x0, 320, 0, 100);
    Window(1, true, 0, 0, c.y1, c.h1);
    chip_.ClearLog();
    EXPECT_EQ(1, SAL_ZK_CMV300_SetMultiROI(s_)) << c.name;
    EXPECT_TRUE(chip_.writes().empty()) << c.name << Show(chip_.writes());
  }
  // The same windows end to end are fine.
  Window(0, true, 0, 320, 0, 100);
  Window(1, true, 0, 0, 100, 50);
  EXPECT_EQ(0, SAL_ZK_CMV300_SetMultiROI(s_));
}

// ---- flips ------------------------------------------------------------------------------------

// Horizontal flip sets bit 1 of sensor 40; vertical flip bit 0 together
// with FPGA 104 bit 12, only with capability 11 (5 without it, after the
// horizontal write); off clears both even without the capability.
TEST_F(Cmv300Kit, MirrorSetsTheFlipBits) {
  struct Case {
    int32_t h;
    int32_t v;
    bool capability;
    int32_t result;
    uint16_t reg40;
    uint16_t fpga104;
  };
  const Case cases[] = {
      {1, 0, false, 0, 0x82, 0x0001},  {0, 0, false, 0, 0x80, 0x0001},
      {0, 1, true, 0, 0x81, 0x1001},   {1, 1, true, 0, 0x83, 0x1001},
      {1, 1, false, 5, 0x83, 0x1001},  // horizontal written, vertical refused
  };
  for (const Case& c : cases) {
    kit_->SetSensor(kFormat, 40, 0x81);
    kit_->SetFpga(104, 0x1001);
    *ztctx::HorizontalFlip(camera_) = c.h;
    *ztctx::VerticalFlip(camera_) = c.v;
    *ztctx::CapabilityMask(camera_) = c.capability ? 1u << 11 : 0;
    EXPECT_EQ(c.result, SAL_ZK_CMV300_ApplyMirror(s_)) << c.h << c.v << c.capability;
    EXPECT_EQ(c.reg40, Reg(40)) << c.h << c.v << c.capability;
    EXPECT_EQ(c.fpga104, kit_->Fpga(104)) << c.h << c.v << c.capability;
  }
  kit_->FailFpgaReads(104, true);
  *ztctx::VerticalFlip(camera_) = 0;
  EXPECT_EQ(3, SAL_ZK_CMV300_ApplyMirror(s_));
  kit_->FailFpgaReads(104, false);
}

// ---- stream, sensor and trigger control ---------------------------------------------------------

TEST_F(Cmv300Kit, StreamAndSensorControl) {
  kit_->SetFpga(98, 0x5123);
  chip_.ClearLog();
  ASSERT_EQ(0, SAL_ZK_CMV300_StartStream(s_));
  ASSERT_EQ(0, SAL_ZK_CMV300_StartSensor(s_));
  ASSERT_EQ(0, SAL_ZK_CMV300_StopSensor(s_, 0));
  ASSERT_EQ(0, SAL_ZK_CMV300_StopStream(s_));
  ASSERT_EQ(0, SAL_ZK_CMV300_DisableSensor(s_));
  ASSERT_EQ(0, SAL_ZK_CMV300_DisableDevice(s_));
  const Writes expected = {F(2, 0x5B),  F(98, 0xF123), F(4, 2), F(10, 0x100), F(4, 0),
                           F(98, 0x2123), F(2, 3),     F(2, 0), F(96, 1),     F(4, 0),
                           F(2, 0),     F(96, 1)};
  EXPECT_EQ(expected, chip_.writes()) << Show(chip_.writes());
  EXPECT_EQ(1u, Requests(0xD0));
  EXPECT_EQ(1u, Requests(0xD1));
  // In the trigger modes the start leaves the acquisition stopped.
  for (int32_t mode : {1, 4}) {
    *ztctx::TriggerMode(camera_) = mode;
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_CMV300_StartSensor(s_));
    EXPECT_EQ(Words{0}, chip_.FpgaValues(4)) << mode;
  }
  kit_->FailFpgaReads(98, true);
  EXPECT_EQ(3, SAL_ZK_CMV300_StartSensor(s_));
  kit_->FailFpgaReads(98, false);
  kit_->FailFpgaWriteAt(2, 1);
  EXPECT_EQ(4, SAL_ZK_CMV300_StopStream(s_));
}

// The software trigger: with selector 1 or 3 in software-trigger mode the
// flag runs or stops the acquisition; otherwise a set flag takes one frame
// unless one is still in progress (6), and a clear flag does nothing.
TEST_F(Cmv300Kit, SoftwareTrigger) {
  struct Case {
    int32_t mode;
    int32_t selector;
    int32_t flag;
    uint16_t trigger;
    int32_t result;
    Words acquisition;
  };
  const Case cases[] = {
      {4, 1, 1, 0, 0, {2}},      {4, 3, 0, 0, 0, {0}},      {4, 2, 1, 0, 0, {1}},
      {4, 2, 1, 0x100, 6, {}},   {0, 0, 1, 0x0FF, 0, {1}},  {1, 1, 1, 0, 0, {1}},
      {4, 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    *ztctx::TriggerMode(camera_) = c.mode;
    *ztctx::TriggerSelector(camera_) = c.selector;
    kit_->SetFpga(3, c.trigger);
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_CMV300_SetSoftwareTrigger(s_, c.flag)) << c.mode << c.selector;
    EXPECT_EQ(c.acquisition, chip_.FpgaValues(4)) << c.mode << c.selector << c.flag;
  }
}

// Binning and skipping are refused with 7; bit depths 8 and 10 only.
TEST_F(Cmv300Kit, BinningAndBitDepth) {
  const uint8_t plain[4] = {1, 1, 1, 1};
  EXPECT_EQ(0, SAL_ZK_CMV300_SetBinning(s_, plain));
  for (int i = 0; i < 4; ++i) {
    uint8_t factors[4] = {1, 1, 1, 1};
    factors[i] = 2;
    EXPECT_EQ(7, SAL_ZK_CMV300_SetBinning(s_, factors)) << i;
  }
  const std::pair<uint32_t, int32_t> depths[] = {{8, 0}, {10, 0}, {12, 1}, {16, 1}};
  chip_.ClearLog();
  for (const auto& d : depths) EXPECT_EQ(d.second, SAL_ZK_CMV300_SetBitDepth(s_, d.first));
  EXPECT_EQ((Words{0x11, 2}), chip_.FpgaValues(9));
}

}  // namespace legacy_cmv300_test
