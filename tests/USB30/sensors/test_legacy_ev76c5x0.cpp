// The EV76C560 and EV76C570 handlers (legacy SAL types 2 and 4) on the kit's
// legacy USB 3.0 camera with its EV76C5x0 sensor chip: the enable uploads
// with the clock generator and its DLL, the line time and the exposure in
// lines, gain, the clock search of the data rate, readout stop and start
// with the busy poll, frame-rate limits and frame length, geometry, mirror,
// binning and calibration. The camera is opened through the legacy
// enumeration as a camera of SAL type 2 or 4; every wait runs on the test
// thread's virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "USB30/sensors/SAL_ZK_EV76C5x0.h"
#include "USB30/sensors/SAL_w5API_Common.h"
#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "platform/kv_log.h"
#include "tests/USB30/sensors/legacy_sensor_fixture.h"
#include "tests/support/fake_hw/legacy_ev76_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"

// Named, not anonymous: the suite's files are compiled together in batches.
namespace legacy_ev76c5x0_test {

using Chip = fakehw::LegacyEv76Chip;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::Logged;
using Write = Chip::Write;
using Writes = std::vector<Write>;
using Words = std::vector<uint16_t>;

constexpr uint32_t kModel = 0x45563736;  // "EV76"
constexpr uint32_t kFormat = Chip::kFormat;

using kvtest::chip_writes::F;
using kvtest::chip_writes::S;

std::string Show(const Writes& writes) {
  std::string text;
  char item[32];
  for (const Write& w : writes) {
    std::snprintf(item, sizeof item, "%s%u=%04X ", w.kind == Write::kFpga ? "F" : "S", w.reg,
                  w.value);
    text += item;
  }
  return text;
}

void Append(Writes* to, const Writes& from) { to->insert(to->end(), from.begin(), from.end()); }

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---- the uploads as the sensors' documentation lists them ----------------------------

// EV76C560: register 57, then (after 65/70) 68 ... 122 with 79 by variant,
// then (after the clock mode) 73, 6, 13, 16, 5.
Writes Ev76C560Block1(bool variant72) {
  return {S(68, 0x5C00), S(69, 0xA7A5), S(71, 0x13),   S(74, 0x8EAF),
          S(76, 0xA1E),  S(77, 0x16F),  S(78, 0x798D), S(79, variant72 ? 0x565A : 0x555A),
          S(80, 0xA0A),  S(81, 0x207),  S(82, 0x17B),  S(83, 0x53E),
          S(85, 0x53C),  S(86, 0x3F59), S(87, 0x3F44), S(88, 0x53C),
          S(90, 0x73D),  S(91, 0x53E),  S(100, 0x11B), S(122, 4)};
}
const Writes kClosing560 = {S(73, 0x7B71), S(6, 0xD05A), S(13, 0), S(16, 0), S(5, 0)};

const Writes kEv76C570Upload = {
    S(57, 0x145A),  S(58, 0x80AF),  S(63, 0x1E1E),  S(65, 0x773F),  S(67, 0x0104),  S(68, 0x5C00),
    S(69, 0xA7A5),  S(70, 0x4300),  S(71, 0x036F),  S(72, 0xFFFD),  S(74, 0xBAC8),  S(75, 0x0127),
    S(76, 0x0B1E),  S(77, 0x161C),  S(78, 0xA0B9),  S(79, 0x0124),  S(80, 0x0A0A),  S(81, 0x308C),
    S(82, 0x8383),  S(83, 0x053D),  S(84, 0x6F8C),  S(85, 0x053C),  S(86, 0x3F44),  S(87, 0x3F4E),
    S(88, 0x053C),  S(89, 0x708B),  S(90, 0x0760),  S(91, 0x053D),  S(92, 0x6F8C),  S(94, 0x5257),
    S(100, 0x011B), S(103, 0x4452), S(104, 0x0541), S(105, 0x5471), S(106, 0x0941), S(107, 0x5470),
    S(108, 0x0871), S(109, 0x516E), S(110, 0x0941), S(111, 0x0745), S(112, 0x0541), S(113, 0x5471),
    S(115, 0x5053), S(121, 0x2000), S(122, 0x308A), S(123, 0x0101), S(8, 0x5C21),   S(73, 0x8D6F),
    S(6, 0xD05A),   S(13, 0),       S(16, 0),       S(5, 0)};

// The clock generator's traffic of one locked DLL attempt at clock MHz.
Writes GeneratorWrites(uint16_t clock_mode, uint32_t clock) {
  return {S(8, clock_mode), F(32, static_cast<uint16_t>(((clock - 1) << 8) | 0x63)), F(33, 0xF0)};
}

// ---- the table --------------------------------------------------------------------

// Each initialiser writes exactly the slots its type's fill column names,
// over the common fill; slot 10 stays the common trigger handler.
TEST(Ev76Table, InitialisersFillTheirColumnsAndKeepTheCommonTrigger) {
  struct Case {
    uint32_t type;
    void (*init)(SAL_w5API_Handlers*);
    void* enable;
  };
  const Case cases[] = {
      {2, SAL_w5API_InitEV76C560Handlers, reinterpret_cast<void*>(&SAL_ZK_EV76C560_EnableSensor)},
      {4, SAL_w5API_InitEV76C570Handlers, reinterpret_cast<void*>(&SAL_ZK_EV76C570_EnableSensor)},
  };
  for (const Case& c : cases) {
    SAL_w5API_Handlers table;
    std::memset(&table, 0, sizeof table);
    SAL_w5API_InitCommonHandlers(&table);
    const SAL_w5API_Handlers common = table;
    c.init(&table);
    for (const SAL_SlotRow& row : kSalSlotRows) {
      const bool own = (row.fill & SAL_FILL_TYPE(c.type)) != 0;
      if (own) {
        EXPECT_NE(nullptr, salSlotEntry(&table, row.slot)) << c.type << " " << row.name;
        EXPECT_NE(salSlotEntry(&common, row.slot), salSlotEntry(&table, row.slot))
            << c.type << " " << row.name;
      } else {
        EXPECT_EQ(salSlotEntry(&common, row.slot), salSlotEntry(&table, row.slot))
            << c.type << " " << row.name;
      }
    }
    EXPECT_EQ(common.ApplyTriggerMode, table.ApplyTriggerMode) << c.type;
    EXPECT_NE(nullptr, table.ApplyTriggerMode) << c.type;
    EXPECT_EQ(c.enable, reinterpret_cast<void*>(table.EnableSensor)) << c.type;
    for (uint32_t empty : {1u, 2u, 19u, 25u}) {
      EXPECT_EQ(nullptr, salSlotEntry(&table, empty)) << c.type << " " << empty;
    }
  }
}

// ---- the kit camera as an EV76C5x0 camera --------------------------------------------

// A kit camera whose model code the enumeration maps to SAL type `Type`,
// opened through the legacy core with both initialisers registered, the
// EV76C5x0 chip behind the sensor bank of format 0 and the test thread on a
// virtual clock. The window is the full 1280 x 1024, no skipping, 8 bits.
template <uint32_t Type>
class Ev76Kit : public kvtest::LegacySensorFixture<Chip> {
 protected:
  Ev76Kit()
      : LegacySensorFixture({.model = kModel,
                             .inits = {{2, SAL_w5API_InitEV76C560Handlers},
                                       {4, SAL_w5API_InitEV76C570Handlers}},
                             .mapped_type = Type,
                             .format = kFormat}) {}

  void SetUp() override {
    LegacySensorFixture::SetUp();
    if (HasFatalFailure()) return;
    s_ = sensor_;
    r_ = ztctx::CurrentSettingsRecord(camera_);
    r_->offset_x = 0;
    r_->offset_y = 0;
    r_->width = 1280;
    r_->height = 1024;
    r_->Htotal = 1280;
    r_->total_lines = 1024;
    r_->HactvStart = 0;
    r_->VactvStart = 0;
    r_->h_unit = 1;
    r_->v_unit = 1;
    r_->exposure_us = 1000;
    *ztctx::SensorClock(camera_) = 57;
    *ztctx::TransportBitsPerPixel(camera_) = 8;
    *ztctx::TriggerMode(camera_) = 0;
    *ztctx::TriggerSelector(camera_) = 0;
    *ztctx::AcqTimingMode(camera_) = 0;
    *ztctx::IsColorSensor(camera_) = 0;
    chip_.ClearLog();
  }
  void Trigger(int32_t raw_mode, int32_t selector, int32_t timing = 0) {
    *ztctx::TriggerMode(camera_) = raw_mode;
    *ztctx::TriggerSelector(camera_) = selector;
    *ztctx::AcqTimingMode(camera_) = timing;
  }
  Words FpgaWritten(uint8_t reg) const {
    Words values;
    for (const Write& w : chip_.fpga_writes()) {
      if (w.reg == reg) values.push_back(w.value);
    }
    return values;
  }

  SAL_w5API_Sensor* s_ = nullptr;
  SAL_SettingsRecord* r_ = nullptr;
};

using Ev76C560 = Ev76Kit<2>;
using Ev76C570 = Ev76Kit<4>;

// ---- the product path ------------------------------------------------------------------

// The enumeration maps the model code to the type, the core's table set-up
// installs the type's handlers, and the core's sensor enable reaches them.
TEST_F(Ev76C560, OpenedTypeTwoCameraReachesTheEv76C560Handlers) {
  EXPECT_EQ(2u, s_->sal_type);
  EXPECT_EQ(&SAL_ZK_EV76C560_EnableSensor, camera_->sal_handlers.EnableSensor);
  EXPECT_EQ(0, DeviceSal_EnableSensor(handle_, camera_));
  EXPECT_EQ(Words{0x634B}, chip_.SensorValues(9));
  EXPECT_EQ(0x7B71, Reg(73)) << "the closing block reached the sensor bank of format 0";
}

TEST_F(Ev76C570, OpenedTypeFourCameraReachesTheEv76C570Handlers) {
  EXPECT_EQ(4u, s_->sal_type);
  EXPECT_EQ(&SAL_ZK_EV76C570_EnableSensor, camera_->sal_handlers.EnableSensor);
  EXPECT_EQ(0, DeviceSal_EnableSensor(handle_, camera_));
  EXPECT_EQ(0x8D6F, Reg(73));
  EXPECT_EQ(0x0101, Reg(123));
}

// Through the bridge, an exposure change of a streaming type-2 camera stops
// the readout (the busy poll included), writes the exposure lines and
// restarts the readout, in that order.
TEST_F(Ev76C560, BridgeExposureChangeStopsWritesAndRestartsTheReadout) {
  *ztctx::StreamingActive(camera_) = 1;
  kit_->SetSensor(kFormat, 11, 0x0144);
  chip_.SetBehaviour(Chip::Behaviour{.busy_polls = 3});
  EXPECT_EQ(0, DeviceSal_SetExposure(handle_, camera_, 1000));
  const Writes writes = chip_.writes();
  std::vector<size_t> sequencer;
  size_t exposure = writes.size();
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i] == S(11, writes[i].value)) sequencer.push_back(i);
    if (writes[i].kind == Write::kSensor && writes[i].reg == 14) exposure = i;
  }
  ASSERT_EQ(2u, sequencer.size()) << Show(writes);
  ASSERT_LT(exposure, writes.size()) << Show(writes);
  EXPECT_LT(sequencer[0], exposure);
  EXPECT_LT(exposure, sequencer[1]);
  EXPECT_EQ(0x0144 & 0xFEBB, writes[sequencer[0]].value);
  EXPECT_EQ(0x0144, writes[sequencer[1]].value) << "free run restarts continuous readout";
  EXPECT_EQ(43, writes[exposure].value);
  EXPECT_EQ(4, chip_.SensorReads(62)) << "busy three polls, idle on the fourth";
  // The stop of the acquisition comes first, its restart with the readout.
  EXPECT_EQ(F(4, 0), writes.front());
  EXPECT_EQ(F(4, 2), writes[sequencer[1] - 2]);
}

// ---- enable ---------------------------------------------------------------------------

// The whole EV76C560 enable traffic equals the upload data with the choices
// of each variant: the control register by FPGA 2 bit 8, the black-level
// pair by the calibration values, register 79 by the variant-72 sensor, and
// the clock mode by the generator and the clock.
TEST_F(Ev76C560, EnableTrafficEqualsTheUploadForEachVariant) {
  struct Case {
    const char* name;
    bool variant72;
    std::vector<uint32_t> calib;
    uint16_t info_word;
    uint16_t data_path;
    bool fixed_clock;
    uint32_t clock;
    uint16_t r9, r65, r70, r8;
  };
  // "some": only some calibration values set; hw: the hardware information
  // word.
  const Case cases[] = {
      {"plain", false, {0, 0, 0, 0}, 0, 0x0100, false, 57, 0x6348, 0x9730, 0x300, 0x5C21},
      {"all calibrated", false, {1, 2, 3, 0}, 9, 0, false, 57, 0x634B, 0x9730, 0x300, 0x5C21},
      {"some, hw 4", false, {0, 0, 0, 4}, 4, 0, false, 57, 0x634B, 0x9703, 0x300, 0x5C21},
      {"some, hw 5", false, {1, 0, 0, 0}, 5, 0, false, 57, 0x634B, 0x9703, 0x200, 0x5C21},
      {"variant 72, 114 MHz", true, {1, 0, 0, 0}, 9, 0, false, 114, 0x634B, 0x9703, 0x300, 0x5F21},
      {"fixed clock", false, {0, 0, 0, 0}, 0, 0, true, 57, 0x634B, 0x9730, 0x300, 0x5F21},
  };
  for (const Case& c : cases) {
    *ztctx::ProductAttributeWord(camera_) = c.variant72 ? 72 : 0;
    for (int i = 0; i < 4; ++i) ztctx::CalibExtValues(camera_)[i] = c.calib[i];
    fakehw::LegacyUsb3Camera::DeviceInfo info;
    info.model_code = kModel;
    info.serial = 0x00C1A115;  // the harness's kit serial
    info.word_286 = c.info_word;
    kit_->PutDeviceInfo(info);
    kit_->SetFpga(2, c.data_path);
    *ztctx::SensorClock(camera_) = c.clock;
    Chip::Behaviour behaviour;
    behaviour.fixed_clock = c.fixed_clock;
    chip_.SetBehaviour(behaviour);
    chip_.ClearLog();

    EXPECT_EQ(0, SAL_ZK_EV76C560_EnableSensor(s_)) << c.name;
    Writes expected = {F(96, 0)};
    if (!c.fixed_clock) {
      Append(&expected, GeneratorWrites(c.clock == 114 ? 0x5F21 : 0x5C21, c.clock));
    }
    Append(&expected, {S(9, c.r9), S(57, 0x145A), S(65, c.r65), S(70, c.r70)});
    Append(&expected, Ev76C560Block1(c.variant72));
    expected.push_back(S(8, c.r8));
    Append(&expected, kClosing560);
    EXPECT_EQ(Show(expected), Show(chip_.writes())) << c.name;
  }
}

TEST_F(Ev76C570, EnableTrafficEqualsTheUploadForEachControlValue) {
  for (const auto& [data_path, r9] : {std::pair<uint16_t, uint16_t>{0x0100, 0x6359}, {0, 0x634B}}) {
    kit_->SetFpga(2, data_path);
    *ztctx::SensorClock(camera_) = 70;
    chip_.ClearLog();
    const uint64_t before = clock_->slept_ms();
    EXPECT_EQ(0, SAL_ZK_EV76C570_EnableSensor(s_)) << r9;
    Writes expected = {F(96, 0)};
    Append(&expected, GeneratorWrites(0x5C21, 70));
    expected.push_back(S(9, r9));
    Append(&expected, kEv76C570Upload);
    EXPECT_EQ(Show(expected), Show(chip_.writes())) << r9;
    // One DLL poll (10 ms) and the pause before the closing block.
    EXPECT_EQ(20u, clock_->slept_ms() - before) << r9;
  }
}

// The capability mask is rebuilt from FPGA 2 (bits 8, 9, 12, 15 give 0, 1,
// 4, 7) and FPGA 63 (bits 0, 1 give 8, 9).
TEST_F(Ev76C560, EnableRebuildsTheCapabilities) {
  const struct {
    uint16_t data_path;
    uint16_t features;
    uint64_t mask;
  } cases[] = {
      {0x9300, 0x0003, 0x393},
      {0x0200, 0x0002, 0x202},
      {0x6CFF, 0x00FC, 0},
  };
  for (const auto& c : cases) {
    *ztctx::CapabilityMask(camera_) = ~uint64_t{0};
    kit_->SetFpga(2, c.data_path);
    kit_->SetFpga(63, c.features);
    EXPECT_EQ(0, SAL_ZK_EV76C560_EnableSensor(s_));
    EXPECT_EQ(c.mask, *ztctx::CapabilityMask(camera_)) << std::hex << c.data_path;
  }
}

// A failed read of the DLL status or of FPGA 2 ends the enable.
TEST_F(Ev76C560, FailedReadsEndTheEnable) {
  kit_->FailFpgaReads(34, true);
  EXPECT_EQ(3, SAL_ZK_EV76C560_EnableSensor(s_));
  EXPECT_TRUE(chip_.sensor_writes().empty()) << Show(chip_.writes());
  kit_->FailFpgaReads(34, false);
  kit_->FailFpgaReads(2, true);
  chip_.ClearLog();
  EXPECT_EQ(3, SAL_ZK_EV76C560_EnableSensor(s_));
  EXPECT_TRUE(chip_.SensorValues(9).empty());
}

// ---- clock generator and DLL ------------------------------------------------------------

// The EV76C560 polls its DLL up to 100 times per attempt (a lock on the
// 100th poll does not count), resets the generator after a failed attempt
// and gives up with 4 after the third.
TEST_F(Ev76C560, DllAttemptsWithGeneratorResets) {
  const uint32_t never = Chip::kNever;
  struct Case {
    uint32_t lock_after;
    uint32_t resets_before_lock;
    int32_t result;
    int starts;
    int resets;
  };
  const Case cases[] = {
      {1, 0, 0, 1, 0}, {99, 0, 0, 1, 0}, {100, 0, 4, 3, 3},   {1, 1, 0, 2, 1},
      {1, 2, 0, 3, 2}, {1, 3, 4, 3, 3},  {never, 0, 4, 3, 3},
  };
  for (const Case& c : cases) {
    Chip::Behaviour behaviour;
    behaviour.dll_lock_after = c.lock_after;
    behaviour.resets_before_lock = c.resets_before_lock;
    chip_.SetBehaviour(behaviour);
    chip_.ClearLog();
    int32_t result = -1;
    const std::string log = Logged([&] { result = SAL_ZK_EV76C560_SetClock(s_, 1, 57); });
    EXPECT_EQ(c.result, result) << c.lock_after << "/" << c.resets_before_lock;
    EXPECT_EQ(c.starts, chip_.dll_starts()) << c.lock_after << "/" << c.resets_before_lock;
    EXPECT_EQ(c.resets, chip_.generator_resets()) << c.lock_after << "/" << c.resets_before_lock;
    EXPECT_EQ(static_cast<size_t>(c.resets), Occurrences(log, "Couldn't calibrate DLL "));
    EXPECT_EQ((Words(c.starts, 0x3863)), FpgaWritten(32));
  }
}

// A DLL that never locks: 4 after three attempts of 100 polls of 20 ms,
// each failed one followed by a reset and 10 ms.
TEST_F(Ev76C560, DllThatNeverLocksAnswers4AfterThreeAttempts) {
  chip_.SetBehaviour(Chip::Behaviour{.dll_lock_after = Chip::kNever});
  const uint64_t before = clock_->slept_ms();
  EXPECT_EQ(4, SAL_ZK_EV76C560_SetClock(s_, 1, 57));
  EXPECT_EQ(3 * (100 * 20 + 10), static_cast<int>(clock_->slept_ms() - before));
  EXPECT_EQ(300, chip_.FpgaReads(34));
  const Writes attempt = {F(32, 0x3863), F(33, 0xF0), F(33, 0xAA)};
  Writes expected = {S(8, 0x5C21)};
  for (int i = 0; i < 3; ++i) Append(&expected, attempt);
  EXPECT_EQ(Show(expected), Show(chip_.writes()));
  // Through the enable the 4 ends it before the upload.
  chip_.ClearLog();
  EXPECT_EQ(4, SAL_ZK_EV76C560_EnableSensor(s_));
  EXPECT_TRUE(chip_.SensorValues(9).empty());
}

// The EV76C570 tries once: the log line, one reset and 0 (kept as the
// camera does it: a type-4 camera whose DLL does not lock still opens).
TEST_F(Ev76C570, DllThatNeverLocksIsLoggedResetOnceAndAnswers0) {
  chip_.SetBehaviour(Chip::Behaviour{.dll_lock_after = Chip::kNever});
  int32_t result = -1;
  const uint64_t before = clock_->slept_ms();
  const std::string log = Logged([&] { result = SAL_ZK_EV76C570_SetClock(s_, 1, 70); });
  EXPECT_EQ(0, result);
  EXPECT_EQ(100 * 10 + 10, static_cast<int>(clock_->slept_ms() - before));
  EXPECT_EQ(1u, Occurrences(log, "Couldn't calibrate DLL 0001 reset generator\n")) << log;
  EXPECT_EQ(1u, Occurrences(log, "Frequency 70\n")) << log;
  EXPECT_EQ(1, chip_.dll_starts());
  EXPECT_EQ(1, chip_.generator_resets());
  EXPECT_EQ(100, chip_.FpgaReads(34));
  EXPECT_EQ(Show({S(8, 0x5C21), F(32, 0x4563), F(33, 0xF0), F(33, 0xAA)}), Show(chip_.writes()));
  // The enable goes on with the upload.
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_EV76C570_EnableSensor(s_));
  EXPECT_EQ((Words{0x5C21, 0x5C21}), chip_.SensorValues(8));
  EXPECT_EQ(0x0101, Reg(123));
}

// The generator's range, the clock mode of the top clock, the switch-off
// and a failed status read.
TEST_F(Ev76C560, ClockRangeModeAndFailedRead) {
  struct Case {
    uint32_t type;
    int32_t on;
    uint32_t clock;
    int32_t result;
    Writes writes;
  };
  const Case cases[] = {
      {2, 0, 57, 0, {}},
      {2, 1, 9, 4, {S(8, 0x5C21)}},
      {2, 1, 115, 4, {S(8, 0x5C21)}},
      {2, 1, 10, 0, GeneratorWrites(0x5C21, 10)},
      {2, 1, 114, 0, GeneratorWrites(0x5F21, 114)},
      {4, 0, 70, 0, {}},
      {4, 1, 15, 4, {S(8, 0x5C21)}},
      {4, 1, 123, 4, {S(8, 0x5C21)}},
      {4, 1, 16, 0, GeneratorWrites(0x5C21, 16)},
      {4, 1, 122, 0, GeneratorWrites(0x5C21, 122)},
  };
  for (const Case& c : cases) {
    chip_.ClearLog();
    const int32_t result = c.type == 2 ? SAL_ZK_EV76C560_SetClock(s_, c.on, c.clock)
                                       : SAL_ZK_EV76C570_SetClock(s_, c.on, c.clock);
    EXPECT_EQ(c.result, result) << c.type << " " << c.clock;
    EXPECT_EQ(Show(c.writes), Show(chip_.writes())) << c.type << " " << c.clock;
  }
  kit_->FailFpgaReads(34, true);
  EXPECT_EQ(3, SAL_ZK_EV76C560_SetClock(s_, 1, 57));
  EXPECT_EQ(3, SAL_ZK_EV76C570_SetClock(s_, 1, 70));
}

// ---- line time and exposure ----------------------------------------------------------

// The EV76C560's line time spans the maximum width (at least 886 clocks
// of n); exposure lines round to the nearest line, at least one.
TEST_F(Ev76C560, LineTimeAndExposureLines) {
  struct Case {
    uint32_t clock;
    uint32_t max_width;
    uint32_t skip;
    uint32_t exposure;
    uint32_t line_time;
    uint16_t line_length;  // sensor 4
    uint16_t lines;
    uint32_t applied;
    uint32_t minimum;
    uint32_t maximum;
  };
  const Case cases[] = {
      // n 1300, Lc 3 + 162, LT (21120 + 28.5) / 57.
      {57, 1280, 1, 1000, 371, 0x80A5, 43, 997, 23, 1519569},
      // Below one line: the next whole microsecond above a line.
      {57, 1280, 1, 10, 371, 0x80A5, 1, 23, 23, 1519569},
      // n 660 is raised to 886: Lc 3 + 110.
      {57, 640, 1, 1000, 254, 0x8071, 63, 1000, 15, 1040352},
      // Skipping widens the line: 640 x 2 columns as 1280.
      {57, 640, 2, 1000, 371, 0x80A5, 43, 997, 23, 1519569},
      // n 7316, Lc 20 + 914.
      {10, 1280, 1, 2000000, 2097, 0x83A6, 15260, 2000013, 131, 8589049},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    r_->Htotal = c.max_width;
    r_->h_unit = c.skip;
    r_->width = 320;
    chip_.ClearLog();
    EXPECT_EQ(c.line_time, SAL_ZK_EV76C560_GetLineTime(s_, 1)) << c.clock << " " << c.max_width;
    EXPECT_EQ(Words{c.line_length}, chip_.SensorValues(4)) << c.clock << " " << c.max_width;
    EXPECT_EQ(0, SAL_ZK_EV76C560_SetExposure(s_, c.exposure)) << c.exposure;
    EXPECT_EQ(Words{c.lines}, chip_.SensorValues(14)) << c.exposure;
    EXPECT_EQ(c.applied, *ztctx::ExposureAppliedUs(camera_)) << c.exposure;
    EXPECT_EQ(c.minimum, *ztctx::ExposureMinUs(camera_)) << c.exposure;
    EXPECT_EQ(c.maximum, *ztctx::ExposureMaxUs(camera_)) << c.exposure;
    EXPECT_EQ(c.line_time / 16, *ztctx::RowTime(camera_)) << c.exposure;
  }
}

// 2,000,000 µs is the longest exposure; beyond it, or beyond 65,534 lines,
// the answer is 1 and nothing is written.
TEST_F(Ev76C560, ExposureLimits) {
  struct Case {
    uint32_t clock;
    uint32_t exposure;
    int32_t result;
  };
  const Case cases[] = {
      {10, 2000000, 0},
      {10, 2000001, 1},
      // 65,535 lines at LT 371, then 65,533.
      {57, 1519600, 1},
      {57, 1519550, 0},
      {57, 4000000000u, 1},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    *ztctx::ExposureAppliedUs(camera_) = 7;
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_EV76C560_SetExposure(s_, c.exposure)) << c.exposure;
    EXPECT_EQ(c.result == 0, !chip_.SensorValues(14).empty()) << c.exposure;
    if (c.result != 0) {
      EXPECT_EQ(7u, *ztctx::ExposureAppliedUs(camera_)) << c.exposure;
    }
  }
}

// The EV76C570's line time follows the current width (at least 922 of n),
// its line length carries 0x8800, and it leaves the row time alone.
TEST_F(Ev76C570, LineTimeFromTheCurrentWidthAndNoRowTime) {
  struct Case {
    uint32_t clock;
    uint32_t width;
    uint32_t line_time;
    uint16_t line_length;
    uint16_t lines;
    uint32_t applied;
  };
  const Case cases[] = {
      // n 1300, Lc 1 + 162 + 2, LT (21120 + 35) / 70.
      {70, 1280, 302, 0x88A5, 53, 1000},
      // n 660 is raised to 922: Lc 1 + 115 + 2.
      {70, 640, 216, 0x8876, 74, 999},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    r_->width = c.width;
    r_->Htotal = 1280;
    *ztctx::RowTime(camera_) = 99;
    chip_.ClearLog();
    EXPECT_EQ(c.line_time, SAL_ZK_EV76C570_GetLineTime(s_, 1)) << c.width;
    EXPECT_EQ(Words{c.line_length}, chip_.SensorValues(4)) << c.width;
    EXPECT_EQ(0, SAL_ZK_EV76C570_SetExposure(s_, 1000)) << c.width;
    EXPECT_EQ(Words{c.lines}, chip_.SensorValues(14)) << c.width;
    EXPECT_EQ(c.applied, *ztctx::ExposureAppliedUs(camera_)) << c.width;
    EXPECT_EQ(99u, *ztctx::RowTime(camera_)) << c.width;
  }
  EXPECT_EQ(1, SAL_ZK_EV76C570_SetExposure(s_, 2000001));
}

// ---- gain ------------------------------------------------------------------------------

TEST_F(Ev76C560, GainCoarseStepsFineValuesAndMinimums) {
  const struct {
    float gain;
    uint16_t value;
  } cases[] = {
      {1.0f, 0x000},        // x 1.012: C 0, f 0
      {200.0f, 0x6FF},      // x above 127
      {2.053632f, 0x10C},   // x 1.8: C 0x100, x 1.2, f 12
      {5.128732f, 0x40B},   // x 4.1: C 0x400, f 1 below the minimum 10: 1 or 10
      {11.947432f, 0x61F},  // x 9.2: C 0x600, f 9 below 22: 9 or 22
      {0.3f, 0x000},        // x below 1
  };
  for (const auto& c : cases) {
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZK_EV76C560_SetGain(s_, c.gain)) << c.gain;
    EXPECT_EQ(Words{c.value}, chip_.SensorValues(17)) << c.gain;
  }
}

TEST_F(Ev76C570, GainWithoutCorrectionAndLowerFineThresholds) {
  const struct {
    float gain;
    uint16_t value;
  } cases[] = {
      {63.68f, 0x6C0},  // x 7.96 at the top step: the negative product counts as 0
      {31.92f, 0x680},  // x 3.99 counts as 4
      {2.5f, 0x210},    // x 1.25 at C 0x200: f 16, no minimum
      {1.0f, 0x000},   {0.5f, 0x000}, {127.5f, 0x6FF},
  };
  for (const auto& c : cases) {
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZK_EV76C570_SetGain(s_, c.gain)) << c.gain;
    EXPECT_EQ(Words{c.value}, chip_.SensorValues(17)) << c.gain;
  }
}

// ---- data rate and clock search ---------------------------------------------------------

// The bisection against a search over every integer clock: for each request
// between the window's rate at the lowest clock and the full sensor's rate
// at the top clock, the answer is the largest clock below the top of the
// search whose data rate does not exceed the request.
template <typename Rate, typename Find>
void CheckAgainstEveryClock(SAL_w5API_Sensor* s, SAL_SettingsRecord* r, uint32_t low, uint32_t top,
                            uint32_t search_top, Rate rate, Find find) {
  const struct {
    uint32_t width, height, skip, bits;
  } windows[] = {{1280, 1024, 1, 8}, {640, 480, 1, 16}, {320, 240, 2, 8}, {1280, 16, 1, 10}};
  for (const auto& w : windows) {
    r->width = w.width;
    r->height = w.height;
    r->h_unit = w.skip;
    r->v_unit = w.skip;
    r->Htotal = 1280;
    r->total_lines = 1024;
    const uint32_t x = w.width * w.skip;
    const uint32_t y = w.height * w.skip;
    // The rate never falls as the clock rises.
    for (uint32_t f = low; f < top; ++f) {
      ASSERT_LE(rate(s, f, x, y, w.bits), rate(s, f + 1, x, y, w.bits)) << f;
    }
    const uint32_t first = rate(s, low, x, y, w.bits);
    const uint32_t last = rate(s, top, 1280 * w.skip, 1024 * w.skip, w.bits);
    for (uint32_t a = first; a <= last; ++a) {
      uint32_t expected = low;
      for (uint32_t f = low; f < search_top; ++f) {
        if (rate(s, f, x, y, w.bits) <= a) expected = f;
      }
      ASSERT_EQ(expected, find(s, a, w.bits)) << w.width << "x" << w.height << " a " << a;
    }
  }
}

TEST_F(Ev76C560, FindClockEqualsTheSearchOverEveryClock) {
  CheckAgainstEveryClock(s_, r_, 10, 114, 110, SAL_ZK_EV76C560_GetDataRate,
                         SAL_ZK_EV76C560_FindClock);
}

TEST_F(Ev76C570, FindClockEqualsTheSearchOverEveryClock) {
  int count = 0;
  const std::string log = Logged([&] {
    CheckAgainstEveryClock(s_, r_, 16, 122, 122, SAL_ZK_EV76C570_GetDataRate,
                           SAL_ZK_EV76C570_FindClock);
    ++count;
  });
  EXPECT_EQ(1, count);
  EXPECT_NE(std::string::npos, log.find("Frequency 69 bandw ")) << "each step is logged";
}

// The data rate at one clock, worked by hand, and the ends of the search.
TEST_F(Ev76C560, DataRateAndTheEndsOfTheSearch) {
  // LT 371 at 57 MHz: 1280 x 16 x 1024 x 8 / (1036 x 371).
  EXPECT_EQ(436u, SAL_ZK_EV76C560_GetDataRate(s_, 57, 1280, 1024, 8));
  const uint32_t full_at_top = SAL_ZK_EV76C560_GetDataRate(s_, 114, 1280, 1024, 8);
  EXPECT_EQ(110u, SAL_ZK_EV76C560_FindClock(s_, full_at_top + 1, 8)) << "not 114";
  EXPECT_EQ(109u, SAL_ZK_EV76C560_FindClock(s_, full_at_top, 8));
  const uint32_t window_at_low = SAL_ZK_EV76C560_GetDataRate(s_, 10, 1280, 1024, 8);
  EXPECT_EQ(10u, SAL_ZK_EV76C560_FindClock(s_, window_at_low - 1, 8));
  EXPECT_EQ(10u, SAL_ZK_EV76C560_FindClock(s_, 0, 8));
}

TEST_F(Ev76C570, EndsOfTheSearch) {
  const uint32_t full_at_top = SAL_ZK_EV76C570_GetDataRate(s_, 122, 1280, 1024, 8);
  EXPECT_EQ(122u, SAL_ZK_EV76C570_FindClock(s_, full_at_top + 1, 8));
  EXPECT_EQ(16u, SAL_ZK_EV76C570_FindClock(s_, 0, 8));
}

// SetDataRate: the limit off targets 114, programs the generator, the line
// time and the exposure; the same clock again writes nothing; a fixed-clock
// camera stores 114 without touching the generator.
TEST_F(Ev76C560, DataRateProgramsClockLineTimeAndExposure) {
  int32_t result = -1;
  const std::string log = Logged([&] { result = SAL_ZK_EV76C560_SetDataRate(s_, 0, 0); });
  EXPECT_EQ(0, result);
  EXPECT_NE(std::string::npos, log.find("Frequency 57 38\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Enabled 0 bandwidth 0\n")) << log;
  EXPECT_EQ(114u, *ztctx::SensorClock(camera_));
  // At 114 MHz: n 660 raised to 886, Lc 1 + 110, LT (14208 + 28.5) / 57.
  Writes expected = GeneratorWrites(0x5F21, 114);
  Append(&expected, {S(4, 0x806F), S(14, 64)});
  EXPECT_EQ(Show(expected), Show(chip_.writes()));

  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_EV76C560_SetDataRate(s_, 0, 0));
  EXPECT_TRUE(chip_.writes().empty()) << Show(chip_.writes());

  // A limit: the search's clock for 436 Mbit/s is 57.
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_EV76C560_SetDataRate(s_, 1, 436 * 125000));
  EXPECT_EQ(57u, *ztctx::SensorClock(camera_));
  EXPECT_EQ(Words{0x3863}, FpgaWritten(32));

  // Fixed clock: 114 whatever the search says, no generator traffic.
  chip_.SetBehaviour(Chip::Behaviour{.fixed_clock = true});
  *ztctx::SensorClock(camera_) = 80;
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_EV76C560_SetDataRate(s_, 1, 436 * 125000));
  EXPECT_EQ(114u, *ztctx::SensorClock(camera_));
  EXPECT_EQ(Show({S(4, 0x806F), S(14, 64)}), Show(chip_.writes()));

  // A stored exposure beyond the longest: the line time, then 1.
  r_->exposure_us = 2000001;
  *ztctx::SensorClock(camera_) = 80;
  chip_.ClearLog();
  EXPECT_EQ(1, SAL_ZK_EV76C560_SetDataRate(s_, 0, 0));
  EXPECT_EQ(Show({S(4, 0x806F)}), Show(chip_.writes()));
}

// The EV76C570 answers SetClock's result and writes neither the line time
// nor the exposure; a fixed-clock camera stores 122 and answers 0.
TEST_F(Ev76C570, DataRateStoresTheClockAndAnswersTheGenerator) {
  *ztctx::SensorClock(camera_) = 70;
  EXPECT_EQ(0, SAL_ZK_EV76C570_SetDataRate(s_, 0, 0));
  EXPECT_EQ(122u, *ztctx::SensorClock(camera_));
  EXPECT_EQ(Show(GeneratorWrites(0x5C21, 122)), Show(chip_.writes()));

  const uint32_t rate_at_50 = SAL_ZK_EV76C570_GetDataRate(s_, 50, 1280, 1024, 8);
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_EV76C570_SetDataRate(s_, 1, rate_at_50 * 125000));
  EXPECT_EQ(50u, *ztctx::SensorClock(camera_));
  EXPECT_EQ(Show(GeneratorWrites(0x5C21, 50)), Show(chip_.writes()));

  chip_.SetBehaviour(Chip::Behaviour{.fixed_clock = true});
  *ztctx::SensorClock(camera_) = 70;
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_EV76C570_SetDataRate(s_, 1, rate_at_50 * 125000));
  EXPECT_EQ(122u, *ztctx::SensorClock(camera_));
  EXPECT_TRUE(chip_.writes().empty()) << Show(chip_.writes());

  // SetClock's answer is passed on: with the status unreadable the camera
  // counts as one with a generator, whose DLL poll then fails.
  chip_.SetBehaviour(Chip::Behaviour{});
  kit_->FailFpgaReads(34, true);
  *ztctx::SensorClock(camera_) = 70;
  EXPECT_EQ(3, SAL_ZK_EV76C570_SetDataRate(s_, 0, 0));
  EXPECT_EQ(122u, *ztctx::SensorClock(camera_));
}

// ---- readout stop and start ------------------------------------------------------------

// StopSensor masks the sequencer control and polls the busy bit 300 times
// at 10 ms; only the first 299 answers count.
TEST_F(Ev76C560, StopSensorWaitsForTheBusyBit) {
  const uint32_t never = Chip::kNever;
  const struct {
    uint32_t busy_polls;
    int32_t result;
    int reads;
  } cases[] = {{0, 0, 1}, {2, 0, 3}, {298, 0, 299}, {299, 4, 300}, {never, 4, 300}};
  for (const auto& c : cases) {
    kit_->SetSensor(kFormat, 11, 0xFFFF);
    chip_.SetBehaviour(Chip::Behaviour{.busy_polls = c.busy_polls});
    chip_.ClearLog();
    const uint64_t before = clock_->slept_ms();
    EXPECT_EQ(c.result, SAL_ZK_EV76C560_StopSensor(s_, 0)) << c.busy_polls;
    EXPECT_EQ(c.reads, chip_.SensorReads(62)) << c.busy_polls;
    EXPECT_EQ(static_cast<uint64_t>(c.reads) * 10, clock_->slept_ms() - before) << c.busy_polls;
    EXPECT_EQ(Show({F(4, 0), S(11, 0xFEBB)}), Show(chip_.writes())) << c.busy_polls;
  }
}

// The EV76C570 masks with 0xFE8B and, once idle, puts back the registers
// its burst start changes.
TEST_F(Ev76C570, StopSensorMasksAndRestoresTheBurstRegisters) {
  kit_->SetSensor(kFormat, 11, 0xFFFF);
  EXPECT_EQ(0, SAL_ZK_EV76C570_StopSensor(s_, 0));
  EXPECT_EQ(
      Show({F(4, 0), S(11, 0xFE8B), S(70, 0x4300), S(71, 0x36F), S(72, 0xFFFD), S(78, 0xA0B9)}),
      Show(chip_.writes()));
  chip_.SetBehaviour(Chip::Behaviour{.busy_polls = Chip::kNever});
  chip_.ClearLog();
  EXPECT_EQ(4, SAL_ZK_EV76C570_StopSensor(s_, 0));
  EXPECT_EQ(Show({F(4, 0), S(11, 0xFE8B)}), Show(chip_.writes()));
}

// StartSensor: the readout value and the acquisition mode by trigger kind,
// selector and frame-rate mode; the EV76C570's burst selector sets up its
// own timing first.
TEST_F(Ev76C560, StartSensorByTriggerAndTiming) {
  struct Case {
    uint32_t type;
    int32_t raw_mode;
    int32_t selector;
    int32_t timing;
    Writes writes;
  };
  const Writes free_run = {F(4, 2), F(10, 0x100), S(11, 0x144)};
  const Case cases[] = {
      {2, 0, 0, 0, free_run},
      {2, 0, 2, 1, {F(4, 2), F(10, 0x100), S(11, 0x140)}},
      {2, 1, 1, 0, {F(4, 0), F(10, 0x100), S(11, 0x144)}},
      {2, 1, 0, 0, {F(4, 0), F(10, 0x100), S(11, 0x140)}},
      {2, 4, 3, 1, {F(4, 0), F(10, 0x100), S(11, 0x140)}},
      {2, 4, 4, 0, {F(4, 0), F(10, 0x100), S(11, 0x144)}},
      {4, 0, 0, 0, free_run},
      {4, 2, 4, 1, {S(71, 0x76F), S(72, 0xEFED), S(78, 0), F(4, 0), F(10, 0x100), S(11, 0x170)}},
      {4, 4, 4, 0, {S(71, 0x76F), S(72, 0xEFED), S(78, 0), F(4, 0), F(10, 0x100), S(11, 0x174)}},
      {4, 1, 2, 0, {F(4, 0), F(10, 0x100), S(11, 0x144)}},
  };
  for (const Case& c : cases) {
    Trigger(c.raw_mode, c.selector, c.timing);
    chip_.ClearLog();
    const int32_t result =
        c.type == 2 ? SAL_ZK_EV76C560_StartSensor(s_) : SAL_ZK_EV76C570_StartSensor(s_);
    EXPECT_EQ(0, result);
    EXPECT_EQ(Show(c.writes), Show(chip_.writes()))
        << c.type << " mode " << c.raw_mode << " selector " << c.selector;
    EXPECT_EQ(c.type == 2 ? 1 : 0, chip_.FpgaReads(2)) << "only the EV76C560 reads FPGA 2";
  }
  kit_->FailFpgaReads(2, true);
  chip_.ClearLog();
  EXPECT_EQ(3, SAL_ZK_EV76C560_StartSensor(s_));
  EXPECT_TRUE(chip_.writes().empty());
}

// Software trigger: a continuous selector in the software mode switches
// FPGA 4 between 2 and 0; otherwise a set flag asks for one frame unless a
// frame is in progress (6).
TEST_F(Ev76C560, SoftwareTriggerBySelector) {
  struct Case {
    uint32_t type;
    int32_t raw_mode;
    int32_t selector;
    int32_t flag;
    uint16_t frame_busy;
    int32_t result;
    Words fpga4;
  };
  const Case cases[] = {
      {2, 4, 1, 1, 0, 0, {2}},     {2, 4, 3, 0, 0, 0, {0}}, {2, 4, 4, 1, 0, 0, {1}},
      {2, 4, 2, 1, 0x100, 6, {}},  {2, 4, 2, 0, 0, 0, {}},  {2, 1, 1, 1, 0, 0, {1}},
      {4, 4, 4, 1, 0x100, 0, {2}}, {4, 4, 4, 0, 0, 0, {0}}, {4, 4, 2, 1, 0, 0, {1}},
  };
  for (const Case& c : cases) {
    Trigger(c.raw_mode, c.selector);
    kit_->SetFpga(3, c.frame_busy);
    chip_.ClearLog();
    const int32_t result = c.type == 2 ? SAL_ZK_EV76C560_SetSoftwareTrigger(s_, c.flag)
                                       : SAL_ZK_EV76C570_SetSoftwareTrigger(s_, c.flag);
    EXPECT_EQ(c.result, result) << c.type << " selector " << c.selector << " flag " << c.flag;
    EXPECT_EQ(c.fpga4, FpgaWritten(4)) << c.type << " selector " << c.selector;
  }
}

TEST_F(Ev76C560, StreamStartStopAndDisable) {
  kit_->ForgetHistory();
  EXPECT_EQ(0, SAL_ZK_EV76C560_StartStream(s_));
  EXPECT_EQ(0, SAL_ZK_EV76C560_StopStream(s_));
  EXPECT_EQ(0, SAL_ZK_EV76C570_DisableDevice(s_));
  EXPECT_EQ(0, SAL_ZK_EV76C560_DisableSensor(s_));
  EXPECT_EQ(Show({F(2, 0x5B), F(2, 0), F(96, 1), F(96, 1)}), Show(chip_.writes()));
  EXPECT_EQ(1u, Requests(0xD0));
  EXPECT_EQ(1u, Requests(0xD1));
  // The stream start request comes before the data path, the stop after.
  const auto commands = kit_->commands();
  std::string order;
  for (const auto& c : commands) {
    if (c.request == 0xD0) order += "start ";
    if (c.request == 0xD1) order += "stop ";
    if (c.request == 0xE3 && !c.data.empty() && (c.data[0] & 0x7F) == 2) order += "path ";
  }
  EXPECT_EQ("start path path stop ", order);
}

// ---- frame-rate limits -------------------------------------------------------------

// The frame length (register 12) and the rates, at LT 371 and 1036 frame
// lines (1024 + 12).
TEST_F(Ev76C560, FrameRateLimitsProgramTheFrameLength) {
  struct Case {
    int32_t raw_mode;
    int32_t selector;
    int32_t timing;
    uint32_t exposure;
    uint16_t frame_length;
    float rate;
  };
  const float max_rate = 1.6e7f / (1036.0f * 371.0f);
  const Case cases[] = {
      // e 43: free run keeps the frame.
      {0, 0, 0, 1000, 1036, max_rate},
      // e 4312: the exposure sets the frame.
      {0, 0, 0, 100000, 4313, 1.6e7f / (371.0f * 4312.0f)},
      // Fixed frame rate: the exposure's frame plus 208.
      {0, 0, 1, 1000, 1036, 1.6e7f / (371.0f * 1079.0f + 208.0f)},
      // Triggered without a selector: exposure and frame in turn.
      {1, 0, 0, 1000, 1079, 1.6e7f / (371.0f * 1079.0f + 208.0f)},
      // Triggered with a selector, short exposure: the frame's rate.
      {4, 1, 0, 1000, 1079, max_rate},
  };
  for (const Case& c : cases) {
    Trigger(c.raw_mode, c.selector, c.timing);
    r_->exposure_us = c.exposure;
    chip_.ClearLog();
    float rate = 0;
    float maximum = 0;
    EXPECT_EQ(0, SAL_ZK_EV76C560_GetFrameRateLimits(s_, &rate, &maximum));
    EXPECT_EQ(Words{c.frame_length}, chip_.SensorValues(12)) << c.exposure << " " << c.raw_mode;
    EXPECT_FLOAT_EQ(max_rate, maximum);
    EXPECT_FLOAT_EQ(c.rate, rate) << c.exposure << " " << c.raw_mode;
  }
}

TEST_F(Ev76C570, FrameRateLimitsUseTheWindowLineTime) {
  *ztctx::SensorClock(camera_) = 70;
  r_->width = 640;  // LT 216
  r_->height = 500;
  r_->exposure_us = 1000;  // e 74
  float rate = 0;
  float maximum = 0;
  EXPECT_EQ(0, SAL_ZK_EV76C570_GetFrameRateLimits(s_, &rate, &maximum));
  EXPECT_EQ(Words{512}, chip_.SensorValues(12));
  EXPECT_FLOAT_EQ(1.6e7f / (512.0f * 216.0f), maximum);
  EXPECT_FLOAT_EQ(maximum, rate);
}

// A frame-length write the camera refused is answered by both types.
TEST_F(Ev76C560, FrameRateLimitsAnswerARefusedFrameLength) {
  float rate = 0;
  float maximum = 0;
  bool reached = false;
  EXPECT_NE(0, WithFailedAccess(1, [&] { return SAL_ZK_EV76C560_GetFrameRateLimits(s_, &rate, &maximum); },
                                &reached));
  EXPECT_TRUE(reached);
}
TEST_F(Ev76C570, FrameRateLimitsAnswerARefusedFrameLength) {
  float rate = 0;
  float maximum = 0;
  bool reached = false;
  EXPECT_NE(0, WithFailedAccess(1, [&] { return SAL_ZK_EV76C570_GetFrameRateLimits(s_, &rate, &maximum); },
                                &reached));
  EXPECT_TRUE(reached);
}

// ---- geometry --------------------------------------------------------------------------

// The EV76C560 writes both registers of an axis, the EV76C570 only the one
// that changes; width and height store the value and re-apply the exposure
// (the width after the line time).
TEST_F(Ev76C560, GeometryRegistersByType) {
  using Call = int32_t (*)(SAL_w5API_Sensor*);
  struct Case {
    const char* name;
    uint32_t skip;
    Call call;
    int32_t result;
    Writes writes;
  };
  const Case cases[] = {
      {"560 offset x",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C560_SetOffsetX(s, 16, 0); },
       0,
       {S(21, 640), S(20, 4 + 16)}},
      {"560 offset x, skip 2",
       2,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C560_SetOffsetX(s, 16, 0); },
       0,
       {S(21, 1280), S(20, 4 + 32)}},
      {"560 offset x beyond",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C560_SetOffsetX(s, 641, 0); },
       1,
       {}},
      {"560 offset y",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C560_SetOffsetY(s, 10, 0); },
       0,
       {S(19, 480), S(18, 2 + 10)}},
      {"560 offset y beyond",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C560_SetOffsetY(s, 545, 0); },
       1,
       {}},
      {"560 width",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C560_SetWidth(s, 800); },
       0,
       {S(21, 800), S(20, 4 + 8), S(4, 0x80A5), S(14, 43)}},
      {"560 width beyond",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C560_SetWidth(s, 1273); },
       1,
       {}},
      {"560 height",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C560_SetHeight(s, 600, 0); },
       0,
       {S(19, 600), S(18, 2 + 6), S(14, 43)}},
      {"570 offset x",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C570_SetOffsetX(s, 16, 0); },
       0,
       {S(20, 4 + 16)}},
      {"570 offset y",
       2,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C570_SetOffsetY(s, 10, 0); },
       0,
       {S(18, 2 + 20)}},
      // 800 columns at 57 MHz: n 1002, Lc 1 + 125 + 2, LT 234, 68 lines.
      {"570 width",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C570_SetWidth(s, 800); },
       0,
       {S(21, 800), S(4, 0x8880), S(14, 68)}},
      // 640 columns: n 805 raised to 922, Lc 1 + 115 + 2, LT 216, 74 lines.
      {"570 height",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C570_SetHeight(s, 600, 0); },
       0,
       {S(19, 600), S(14, 74)}},
      {"570 height beyond",
       1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_EV76C570_SetHeight(s, 1019, 0); },
       1,
       {}},
  };
  for (const Case& c : cases) {
    r_->offset_x = 8;
    r_->offset_y = 6;
    r_->width = 640;
    r_->height = 480;
    r_->HactvStart = 4;
    r_->VactvStart = 2;
    r_->h_unit = c.skip;
    r_->v_unit = c.skip;
    r_->exposure_us = 1000;
    chip_.ClearLog();
    EXPECT_EQ(c.result, c.call(s_)) << c.name;
    EXPECT_EQ(Show(c.writes), Show(chip_.writes())) << c.name;
  }
  // Width and height are stored; a refused one is not.
  EXPECT_EQ(0, SAL_ZK_EV76C560_SetWidth(s_, 720));
  EXPECT_EQ(0, SAL_ZK_EV76C570_SetHeight(s_, 500, 0));
  EXPECT_EQ(1, SAL_ZK_EV76C570_SetWidth(s_, 1280));
  EXPECT_EQ(720u, r_->width);
  EXPECT_EQ(500u, r_->height);
}

// ---- mirror, binning, calibration and bit depth -----------------------------------------

TEST_F(Ev76C560, MirrorReadoutMode) {
  const struct {
    int32_t hflip, vflip, colour;
    uint16_t option;
    uint16_t value;
  } cases[] = {
      {1, 1, 0, 1, 0xA01},
      {0, 0, 0, 0, 0xAC0},
      {1, 0, 1, 0x13, 0xE83},
      {0, 1, 1, 0xF, 0xE4F},
  };
  for (const auto& c : cases) {
    *ztctx::HorizontalFlip(camera_) = c.hflip;
    *ztctx::VerticalFlip(camera_) = c.vflip;
    *ztctx::IsColorSensor(camera_) = c.colour;
    *ztctx::ReadoutOption(camera_) = c.option;
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZK_EV76C560_ApplyMirror(s_));
    EXPECT_EQ(0, SAL_ZK_EV76C570_ApplyMirror(s_));
    EXPECT_EQ((Words{c.value, c.value}), chip_.SensorValues(7)) << std::hex << c.value;
  }
}

TEST_F(Ev76C560, BinningCalibrationAndBitDepth) {
  const struct {
    uint8_t factors[4];
    uint16_t value;
  } binnings[] = {{{1, 1, 1, 1}, 0}, {{1, 1, 1, 2}, 0x201}, {{2, 2, 1, 1}, 0x201}};
  for (const auto& b : binnings) {
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZK_EV76C560_SetBinning(s_, b.factors));
    EXPECT_EQ(Words{b.value}, chip_.SensorValues(10));
  }
  EXPECT_EQ(1, SAL_ZK_EV76C570_SetBinning(s_, nullptr));

  // Black-level offset: k + (127 - k) x exposure / 10^6, in the high byte.
  const struct {
    uint32_t base;
    uint32_t exposure;
    uint16_t value;
  } offsets[] = {
      {10, 0, 0x0A00}, {10, 500000, 0x4400}, {10, 1000000, 0x7F00}, {0x8A, 1000, 0x0A00}};
  for (const auto& o : offsets) {
    *ztctx::BlackLevelBase(camera_) = o.base;
    r_->exposure_us = o.exposure;
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZK_EV76C560_ApplyCalibration(s_));
    EXPECT_EQ(Words{o.value}, chip_.SensorValues(56)) << o.exposure;
  }

  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_EV76C560_SetBitDepth(s_, 8));
  EXPECT_EQ(0, SAL_ZK_EV76C570_SetBitDepth(s_, 10));
  EXPECT_EQ(1, SAL_ZK_EV76C560_SetBitDepth(s_, 12));
  EXPECT_EQ((Words{0x11, 2}), FpgaWritten(9));
}

}  // namespace legacy_ev76c5x0_test
