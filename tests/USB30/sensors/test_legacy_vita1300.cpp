// The VITA1300 handlers (legacy SAL type 0) on the kit's legacy USB 3.0
// camera with its VITA/PYTHON sensor chip: the enable sequence with its
// clock generator, DLL and training polls and register program, exposure,
// gain, data rate, geometry, binning, trigger and frame timing. The camera is
// opened through the legacy enumeration as a camera of SAL type 0; every
// wait runs on the test thread's virtual clock.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "USB30/sensors/SAL_ZK_VITA1300.h"
#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "platform/kv_log.h"
#include "tests/USB30/sensors/legacy_sensor_fixture.h"
#include "tests/support/fake_hw/legacy_vita_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"

namespace vita1300_test {
namespace {

using fakehw::LegacyVitaChip;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::Logged;
using Write = LegacyVitaChip::Write;
using Words = std::vector<uint16_t>;

constexpr uint32_t kModel = 0x564D3133;  // "VM13"
constexpr uint32_t kVitaSalType = 0;

using kvtest::chip_writes::F;
using kvtest::chip_writes::S;

std::string Show(const std::vector<Write>& writes) {
  std::string text;
  for (const Write& w : writes) {
    text += (w.kind == Write::kFpga ? "F" : "S") + std::to_string(w.reg) + "=" +
            std::to_string(w.value) + " ";
  }
  return text;
}

// The enable program as the sensor's documentation lists it: runs of
// registers (first, last) that take one value, in write order.
struct Run {
  uint16_t first;
  uint16_t last;
  uint16_t value;
};
constexpr Run kEnableRuns[] = {
    {9, 9, 0x0000},     {32, 32, 0x2006},   {34, 34, 0x0001},   {41, 41, 0x115A},
    {129, 129, 0x0001}, {65, 65, 0x2882},   {66, 66, 0x53C5},   {67, 67, 0x0344},
    {68, 68, 0x0085},   {197, 197, 0x0103}, {176, 176, 0x00F5}, {180, 180, 0x00FD},
    {176, 176, 0x0144}, {204, 204, 0x09E3}, {216, 216, 0x7F00}, {384, 384, 0x1010},
    {385, 388, 0x729F}, {389, 390, 0x701F}, {391, 392, 0x549F}, {393, 394, 0x541F},
    {395, 396, 0x101F}, {397, 397, 0x1110}, {217, 217, 0x130F}, {399, 399, 0x0010},
    {400, 400, 0x703F}, {401, 401, 0x7034}, {402, 402, 0x7030}, {403, 403, 0x0010},
    {404, 404, 0x705F}, {405, 405, 0x7054}, {406, 406, 0x7050}, {407, 407, 0x1010},
    {408, 408, 0x3213}, {409, 409, 0x1011}, {410, 413, 0x549F}, {414, 414, 0x5091},
    {415, 415, 0x1011}, {416, 416, 0x111F}, {417, 417, 0x1110}, {219, 219, 0x3022},
    {418, 418, 0x0100}, {419, 419, 0x0356}, {420, 420, 0x0141}, {421, 421, 0x214F},
    {422, 422, 0x214A}, {423, 423, 0x2101}, {424, 424, 0x0101}, {425, 425, 0x0B85},
    {426, 426, 0x0381}, {427, 427, 0x0181}, {428, 428, 0x218F}, {429, 429, 0x218A},
    {430, 430, 0x2101}, {431, 432, 0x0100}, {433, 433, 0x0B55}, {434, 434, 0x0351},
    {435, 435, 0x0141}, {436, 436, 0x214F}, {437, 437, 0x214A}, {438, 438, 0x2101},
    {439, 439, 0x0101}, {440, 440, 0x0B85}, {441, 441, 0x0381}, {442, 442, 0x0181},
    {443, 443, 0x218F}, {444, 444, 0x218A}, {445, 445, 0x2101}, {446, 446, 0x0100},
    {32, 32, 0x2007},   {10, 10, 0x0000},   {64, 64, 0x0001},   {72, 72, 0x0203},
    {40, 40, 0x0003},   {48, 48, 0x0001},   {112, 112, 0x0007},
};

std::vector<Write> EnableProgramWrites() {
  std::vector<Write> writes;
  for (const Run& run : kEnableRuns) {
    for (uint32_t reg = run.first; reg <= run.last; ++reg) {
      writes.push_back(S(static_cast<uint16_t>(reg), run.value));
    }
  }
  return writes;
}

// A kit camera with the VITA/PYTHON chip, opened through the legacy
// enumeration as SAL type 0 with the VITA1300 initialiser registered.
class Vita1300 : public kvtest::LegacySensorFixture<LegacyVitaChip> {
 protected:
  Vita1300()
      : LegacySensorFixture({.model = kModel,
                             .inits = {{kVitaSalType, SAL_w5API_InitVITA1300Handlers}},
                             .mapped_type = kVitaSalType,
                             .format = 2}) {}

  void SetUp() override {
    LegacySensorFixture::SetUp();
    if (HasFatalFailure()) return;
    // A full 1280 x 1024 window at 62 MHz, no skipping, 8 bits.
    record_ = ztctx::CurrentSettingsRecord(camera_);
    record_->width = 1280;
    record_->height = 1024;
    record_->Htotal = 1280;
    record_->total_lines = 1024;
    record_->offset_x = 0;
    record_->offset_y = 0;
    record_->h_unit = 1;
    record_->v_unit = 1;
    *ztctx::SensorClock(camera_) = 62;
    *ztctx::TransportBitsPerPixel(camera_) = 8;
    *ztctx::FrameRate(camera_) = 100.0f;
    chip_.ClearLog();
  }
  void Trigger(int32_t raw_mode, int32_t selector, bool negative = false) {
    *ztctx::TriggerMode(camera_) = raw_mode;
    *ztctx::TriggerSelector(camera_) = selector;
    *ztctx::TriggerNegative(camera_) = negative ? 1 : 0;
  }
  void Geometry(uint32_t width, uint32_t height, uint32_t skip = 1) {
    record_->width = width;
    record_->height = height;
    record_->h_unit = skip;
    record_->v_unit = skip;
  }
  uint16_t FpgaReg(uint8_t reg) const { return static_cast<uint16_t>(kit_->Fpga(reg)); }

  // The sensor writes among the chip's log that belong to the program
  // (between the power-up writes and the closing writes of an enable).
  std::vector<Write> SensorWrites() const { return chip_.sensor_writes(); }
  // The values written to an FPGA register since the log was last cleared.
  Words FpgaWritten(uint8_t reg) const {
    Words values;
    for (const Write& w : chip_.fpga_writes()) {
      if (w.reg == reg) values.push_back(w.value);
    }
    return values;
  }

  SAL_SettingsRecord* record_ = nullptr;
};

// ---- the table and the product path ----------------------------------------------

TEST(Vita1300Table, FillsTheTypeSlotsAndKeepsTheCommonOnes) {
  SAL_w5API_Handlers table{};
  SAL_w5API_InitVITA1300Handlers(&table);
  for (const SAL_SlotRow& row : kSalSlotRows) {
    const bool own = (row.fill & SAL_FILL_TYPE(0)) != 0 && (row.fill & SAL_FILL_COMMON) == 0;
    if (own) {
      EXPECT_NE(nullptr, salSlotEntry(&table, row.slot)) << row.name;
    }
  }
  for (uint32_t empty : {1u, 2u, 19u, 25u, 29u, 27u, 40u}) {
    EXPECT_EQ(nullptr, salSlotEntry(&table, empty)) << empty;
  }
  EXPECT_EQ(&SAL_ZK_VITA1300_ApplyTriggerMode, table.ApplyTriggerMode);
}

// The legacy core's enable entry of a camera of SAL type 0 reaches the
// VITA1300 enable: the chip sees the clock generator, the program and the
// training.
TEST_F(Vita1300, BridgeEnableOfATypeZeroCameraRunsTheVitaEnable) {
  EXPECT_EQ(kVitaSalType, sensor_->sal_type);
  EXPECT_EQ(&SAL_ZK_VITA1300_EnableSensor, camera_->sal_handlers.EnableSensor);
  EXPECT_EQ(0, DeviceSal_EnableSensor(handle_, camera_));
  EXPECT_EQ(Words{0x3D63}, chip_.clock_settings());
  EXPECT_EQ(1, chip_.trainings());
  EXPECT_EQ(0x0007, Reg(112));
  EXPECT_EQ(0x0100, Reg(446));
}

// ---- enable ---------------------------------------------------------------------

TEST_F(Vita1300, ClockGeneratorFollowsTheSensorClock) {
  struct Case {
    uint32_t clock;
    uint16_t setting;
    bool minimum_message;
  };
  const Case cases[] = {
      {24, 0x1863, true}, {10, 0x1863, true}, {25, 0x1863, false},
      {40, 0x2763, false}, {62, 0x3D63, false}, {63, 0x3D63, false},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    int32_t result = -1;
    const std::string log = Logged([&] { result = SAL_ZK_VITA1300_EnableSensor(sensor_); });
    EXPECT_EQ(0, result) << c.clock;
    EXPECT_EQ(c.setting, chip_.clock_settings().back()) << c.clock;
    EXPECT_EQ(0xF0, FpgaReg(33)) << c.clock;
    EXPECT_EQ(c.minimum_message,
              log.find("SAL_ZK_VITA1300_EnableSensor Error:Minimum freq reached") !=
                  std::string::npos)
        << c.clock;
  }
}

// The whole register traffic of one enable, in order: reset held, clock
// generator, DLL poll, reset released, power-up writes, the 86-write
// program exactly as listed, training, the closing writes.
TEST_F(Vita1300, EnableTrafficEqualsTheProgramDataInOrder) {
  *ztctx::IsColorSensor(camera_) = 1;
  *ztctx::SensorClock(camera_) = 40;
  kit_->SetSensor(2, 192, 0x0003);
  std::vector<Write> expected = {
      F(96, 0x11), F(32, 0x2763), F(33, 0xF0), F(96, 0),
      S(2, 1),     S(32, 0x2004), S(20, 0),    S(17, 0x2113),
      S(26, 0x2280), S(27, 0x3D2D), S(8, 0),   S(16, 3),
  };
  const std::vector<Write> program = EnableProgramWrites();
  ASSERT_EQ(kVitaEnableProgramWrites, program.size());
  expected.insert(expected.end(), program.begin(), program.end());
  for (const Write& w : {F(105, 8), F(105, 1), S(128, 0x430A), S(192, 0x0843)}) {
    expected.push_back(w);
  }
  EXPECT_EQ(0, SAL_ZK_VITA1300_EnableSensor(sensor_));
  EXPECT_EQ(expected, chip_.writes()) << Show(chip_.writes());
  // Register 398 sits inside the sequencer table but is not written.
  EXPECT_FALSE(kit_->HasSensor(2, 398));
  EXPECT_TRUE(kit_->HasSensor(2, 397));
  EXPECT_TRUE(kit_->HasSensor(2, 399));
}

// The program data itself: 86 rows, one key, the listed registers and
// values in order, 398 absent.
TEST(Vita1300Program, DataHoldsTheListedWrites) {
  const SAL_KitProgram* program = SAL_ZK_VITA1300_EnableProgram();
  ASSERT_NE(nullptr, program);
  ASSERT_EQ(kVitaEnableProgramWrites, program->row_count);
  EXPECT_EQ(16u, program->value_bits);
  const std::vector<Write> listed = EnableProgramWrites();
  for (uint32_t row = 0; row < program->row_count; ++row) {
    EXPECT_EQ(listed[row].reg, program->rows[row].address) << row;
    EXPECT_EQ(listed[row].value, SAL_Kit_ProgramWord(program, row, 0)) << row;
    EXPECT_NE(398u, program->rows[row].address) << row;
  }
}

// The enable rebuilds capabilities 7-10 from FPGA registers 2 and 63.
TEST_F(Vita1300, CapabilitiesAreRebuiltFromTheDesignRegisters) {
  *ztctx::CapabilityMask(camera_) = ~uint64_t{0};
  kit_->SetFpga(2, 0x8000);
  kit_->SetFpga(63, 0x0011);
  ASSERT_EQ(0, SAL_ZK_VITA1300_EnableSensor(sensor_));
  EXPECT_EQ((uint64_t{1} << 7) | (uint64_t{1} << 8) | (uint64_t{1} << 10),
            *ztctx::CapabilityMask(camera_));
  kit_->SetFpga(2, 0);
  kit_->SetFpga(63, 0x0002);
  ASSERT_EQ(0, SAL_ZK_VITA1300_EnableSensor(sensor_));
  EXPECT_EQ(uint64_t{1} << 9, *ztctx::CapabilityMask(camera_));
}

// The DLL polls and the training polls share one budget of 50: a lock on
// poll n leaves 50 - n training reads, the last of which is not tested.
TEST_F(Vita1300, DllAndTrainingShareOnePollBudget) {
  const uint32_t never = LegacyVitaChip::kNever;
  struct Case {
    uint32_t dll_after;
    uint32_t training_after;
    int32_t result;
    int dll_reads;
    int training_reads;
    const char* message;
  };
  const Case cases[] = {
      {1, 1, 0, 1, 1, nullptr},
      {10, 39, 0, 10, 39, nullptr},
      {10, 40, 4, 10, 40, "Error:Couldn't train data path 00F0"},
      {10, never, 4, 10, 40, "Error:Couldn't train data path 0000"},
      {48, 1, 0, 48, 1, nullptr},
      {49, 1, 4, 49, 1, "Error:Couldn't train data path 00F0"},
      {50, 1, 4, 50, 0, "Error: Couldn't lock DLL"},
      {never, 1, 4, 50, 0, "Error: Couldn't lock DLL"},
  };
  for (const Case& c : cases) {
    LegacyVitaChip::Behaviour behaviour;
    behaviour.dll_lock_after = c.dll_after;
    behaviour.training_done_after = c.training_after;
    chip_.SetBehaviour(behaviour);
    chip_.ClearLog();
    const uint64_t slept = clock_->slept_ms();
    int32_t result = -1;
    const std::string log = Logged([&] { result = SAL_ZK_VITA1300_EnableSensor(sensor_); });
    const std::string name = std::to_string(c.dll_after) + "/" + std::to_string(c.training_after);
    EXPECT_EQ(c.result, result) << name;
    EXPECT_EQ(c.dll_reads, chip_.FpgaReads(34)) << name;
    EXPECT_EQ(c.training_reads, chip_.FpgaReads(106)) << name;
    // 55 ms per DLL poll, on the virtual clock.
    EXPECT_LE(uint64_t{55} * c.dll_reads, clock_->slept_ms() - slept) << name;
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.message)) << name << ": " << log;
    }
    // A failed DLL lock ends before the sensor leaves its reset.
    EXPECT_EQ(c.dll_reads == 50, chip_.SensorValues(112).empty()) << name;
  }
}

TEST_F(Vita1300, PllWithoutLockEndsTheEnableBeforeTheProgram) {
  LegacyVitaChip::Behaviour behaviour;
  behaviour.pll_lock_after = LegacyVitaChip::kNever;
  chip_.SetBehaviour(behaviour);
  int32_t result = -1;
  const std::string log = Logged([&] { result = SAL_ZK_VITA1300_EnableSensor(sensor_); });
  EXPECT_EQ(4, result);
  EXPECT_NE(std::string::npos, log.find("SAL_ZK_VITA1300_EnableSensor Error:PLLLOCK 0"));
  EXPECT_EQ(8u, SensorWrites().size()) << "only the power-up writes";
  EXPECT_EQ(0, chip_.trainings());
}

TEST_F(Vita1300, FailedFpgaWritesOfTheEnableAnswer4) {
  for (uint8_t reg : {96, 32, 33, 105}) {
    kit_->FailFpgaWriteAt(reg, 1);
    EXPECT_EQ(4, SAL_ZK_VITA1300_EnableSensor(sensor_)) << int{reg};
    kit_->FailFpgaWriteAt(reg, 0);
  }
}

// ---- exposure -------------------------------------------------------------------

// With F = 62 the clock offset k is 76 µs; a small window keeps the
// readout time f at 49 clock counts (16 x 1 pixels), so the prescaler
// bands are reached by the exposure alone.
TEST_F(Vita1300, ExposurePicksPrescalerAndExtension) {
  Geometry(16, 1);
  struct Case {
    uint32_t exposure;
    uint16_t prescaler;  // register 199 (r x F)
    uint16_t count;      // register 201
    uint16_t extension;  // register 200
    uint32_t applied;
  };
  const Case cases[] = {
      {76, 62, 1, 48, 76},               // m = 1 below f: extension f - m
      {100, 62, 25, 24, 100},            // m = 25
      {65609, 62, 65534, 0, 65609},      // m = 65534: the last of prescaler 1
      {65610, 248, 16383, 0, 65607},     // m = 65535: prescaler 4
      {262214, 248, 65534, 0, 262211},   // m = 262139
      {262215, 992, 16383, 0, 262203},   // m = 262140: prescaler 16
      {1048560, 992, 65530, 0, 1048555}, // the longest exposure
  };
  for (const Case& c : cases) {
    kit_->SetSensor(2, 206, 0x03FF);
    EXPECT_EQ(0, SAL_ZK_VITA1300_SetExposure(sensor_, c.exposure)) << c.exposure;
    EXPECT_EQ(c.prescaler, Reg(199)) << c.exposure;
    EXPECT_EQ(c.count, Reg(201)) << c.exposure;
    EXPECT_EQ(c.extension, Reg(200)) << c.exposure;
    EXPECT_EQ(0, Reg(194)) << c.exposure;
    EXPECT_EQ(0x03FF, Reg(206)) << "the hold is released: " << c.exposure;
    EXPECT_EQ(c.applied, *ztctx::ExposureAppliedUs(camera_)) << c.exposure;
    EXPECT_EQ(76u, *ztctx::ExposureMinUs(camera_));
    EXPECT_EQ(c.prescaler / 62u, *ztctx::RowTime(camera_)) << c.exposure;
  }
}

// 1,048,561 µs is refused after registers 206 and 192 were written, and the
// update hold of register 206 is released again.
TEST_F(Vita1300, RefusedExposureReleasesTheUpdateHold) {
  kit_->SetSensor(2, 206, 0x03FF);
  kit_->SetSensor(2, 192, 0x0001);
  EXPECT_EQ(1, SAL_ZK_VITA1300_SetExposure(sensor_, 1048561));
  EXPECT_EQ((std::vector<Write>{S(206, 0x03F7), S(192, 0x0841), S(206, 0x03FF)}),
            SensorWrites())
      << Show(SensorWrites());
  EXPECT_EQ(0x03FF, Reg(206));
}

// A count beyond the largest prescaler (a clock so fast that k is 0) is
// refused at the prescaler choice, and the hold is released there too.
TEST_F(Vita1300, ExposureCountBeyondThePrescalersReleasesTheHold) {
  *ztctx::SensorClock(camera_) = 5000;
  kit_->SetSensor(2, 206, 0x03FF);
  EXPECT_EQ(1, SAL_ZK_VITA1300_SetExposure(sensor_, 1048560));
  EXPECT_EQ(0x03FF, Reg(206));
  EXPECT_TRUE(chip_.SensorValues(199).empty());
}

// Exposure by trigger pulse: register 192 gets 0x870 and the exposure hold
// stays as it is (bit 3 of 206 clear); no exposure register is written.
TEST_F(Vita1300, TriggerPulseExposureLeavesTheHold) {
  Trigger(1, 1);
  kit_->SetSensor(2, 206, 0x03FF);
  kit_->SetSensor(2, 192, 0x0001);
  EXPECT_EQ(0, SAL_ZK_VITA1300_SetExposure(sensor_, 5000));
  EXPECT_EQ((std::vector<Write>{S(206, 0x03F7), S(192, 0x0871)}), SensorWrites());
}

// Each access of an exposure change failing in turn: the change answers 0
// exactly when the sensor holds what the clean change leaves, and the retry
// reaches that. A failed read of the update hold (206), the sequencer
// control (192) or the line overhead (193) ends the change before a value
// built on it is written; a failed write gives the hold back (0x3FF, not
// 0x3F7 for the retry to restore); between two long exposures the
// extension stays 0, and a failed write of it counts as done.
TEST_F(Vita1300, ExposureAnswersEveryFailedAccess) {
  Geometry(16, 1);
  const uint16_t regs[] = {192, 193, 194, 199, 200, 201, 206};
  const auto now = [&] {
    Words held;
    for (uint16_t reg : regs) held.push_back(Reg(reg));
    return held;
  };
  const auto put = [&](const Words& held) {
    for (size_t i = 0; i < held.size(); ++i) kit_->SetSensor(2, regs[i], held[i]);
  };
  kit_->SetSensor(2, 206, 0x03FF);
  kit_->SetSensor(2, 193, 0x0500);
  const std::pair<uint32_t, uint32_t> changes[] = {{100, 65610}, {65610, 100}, {65610, 70000}};
  for (const auto& [from, to] : changes) {
    ASSERT_EQ(0, SAL_ZK_VITA1300_SetExposure(sensor_, from));
    const Words before = now();
    const auto change = [&, to = to] { return SAL_ZK_VITA1300_SetExposure(sensor_, to); };
    int32_t answer = -1;
    const uint64_t n = Accesses(change, &answer);
    ASSERT_EQ(0, answer) << to;
    const Words clean = now();
    ASSERT_NE(before, clean) << to;
    for (uint64_t k = 1; k <= n; ++k) {
      put(before);
      bool reached = false;
      const int32_t result = WithFailedAccess(k, change, &reached);
      EXPECT_TRUE(reached) << from << " to " << to << " access " << k;
      EXPECT_EQ(result == 0, now() == clean)
          << from << " to " << to << " access " << k << " answered " << result;
      EXPECT_EQ(0, change()) << from << " to " << to << " retry after access " << k;
      EXPECT_EQ(clean, now()) << from << " to " << to << " retry after access " << k;
    }
    put(before);
  }
}

TEST_F(Vita1300, HdrExposureWritesKneepoints) {
  *ztctx::HdrEnable(camera_) = 1;
  *ztctx::HdrKneeCount(camera_) = 1;  // two slopes
  // hdr_t1, hdr_t2, hdr_kneepoint1, hdr_kneepoint2 (percent).
  uint32_t* knees = ztctx::HdrKneeValues(camera_);
  knees[0] = 50;
  knees[1] = 0;
  knees[2] = 60;
  knees[3] = 30;
  // 1280 x 1024 at 62 MHz: f = 6477; t = 1000 gives m = 925.
  EXPECT_EQ(0, SAL_ZK_VITA1300_SetExposure(sensor_, 1000));
  EXPECT_EQ(11, Reg(194));
  EXPECT_EQ(0x1B00 | (15 - 9) << 4 | (15 - 4), Reg(41));
  EXPECT_EQ(462, Reg(203));
  EXPECT_EQ(925, Reg(202));
  EXPECT_EQ(925 + 6477 - 1000, Reg(200));
  *ztctx::HdrKneeCount(camera_) = 0;
  EXPECT_EQ(0, SAL_ZK_VITA1300_SetExposure(sensor_, 1000));
  EXPECT_EQ(9, Reg(194));
}

// ---- gain -----------------------------------------------------------------------

TEST_F(Vita1300, GainBandsGiveAnalogCodeAndDigitalGain) {
  struct Case {
    float gain;
    uint16_t analog;
    uint16_t digital;
  };
  const Case cases[] = {
      {0.66f, 0x1E3, 128}, {0.8f, 0xE3, 136},  {1.0f, 0x1E2, 128}, {1.5f, 0x62, 144},
      {2.0f, 0x22, 128},   {4.5f, 0x21, 144},  {8.0f, 0x41, 128},  {12.0f, 0x41, 192},
  };
  for (const Case& c : cases) {
    chip_.ClearLog();
    kit_->SetSensor(2, 206, 0x0033);
    EXPECT_EQ(0, SAL_ZK_VITA1300_SetGain(sensor_, c.gain)) << c.gain;
    EXPECT_EQ((std::vector<Write>{S(206, 0x0023), S(204, c.analog), S(205, c.digital),
                                  S(206, 0x0033)}),
              SensorWrites())
        << c.gain << ": " << Show(SensorWrites());
  }
  chip_.ClearLog();
  EXPECT_EQ(1, SAL_ZK_VITA1300_SetGain(sensor_, 0.65f));
  EXPECT_TRUE(SensorWrites().empty());
}

// ---- data rate ------------------------------------------------------------------

TEST_F(Vita1300, DataRateSetsClockAndLineOverhead) {
  struct Case {
    int32_t limit_on;
    uint32_t bytes_per_second;
    int32_t result;
    uint32_t clock;
    uint16_t xsm;
    const char* log;
  };
  // 1280 x 1024, 8 bits: the slowest rate is 388 Mbit/s.
  const Case cases[] = {
      {0, 1000, 0, 62, 0, "SetDataRate bandwidth 3180; real band 3180; Freq 62; XSM 0"},
      {1, 500000000, 0, 62, 0, "SetDataRate bandwidth 3180; real band 3180; Freq 62"},
      {1, 125000000, 0, 39, 17, "SetDataRate bandwidth 1000; real band 1000; Freq 39; XSM 11"},
      {1, 50000000, 0, 25, 255, "SetDataRate bandwidth 400; real band 400; Freq 25; XSM FF"},
      {1, 37500000, 1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = 50;
    kit_->SetSensor(2, 193, 0x7700);
    int32_t result = -1;
    const std::string log = Logged(
        [&] { result = SAL_ZK_VITA1300_SetDataRate(sensor_, c.limit_on, c.bytes_per_second); });
    EXPECT_EQ(c.result, result) << c.bytes_per_second;
    if (c.result != 0) {
      EXPECT_EQ(50u, *ztctx::SensorClock(camera_)) << "a refused rate keeps the clock";
      EXPECT_EQ(0x7700, Reg(193));
      continue;
    }
    EXPECT_EQ(c.clock, *ztctx::SensorClock(camera_)) << c.bytes_per_second;
    EXPECT_EQ(c.xsm << 8, Reg(193)) << c.bytes_per_second;
    EXPECT_NE(std::string::npos, log.find(c.log)) << log;
  }
}

// A clock change mid-stream disables and re-enables the sensor at the new
// clock and re-applies the settings; FPGA registers 2 and 4 end as they
// were.
TEST_F(Vita1300, ClockChangeMidStreamKeepsDataPathAndAcquisition) {
  *ztctx::SensorClock(camera_) = 40;
  record_->exposure_us = 5000;
  kit_->SetFpga(2, 0x5B);
  kit_->SetFpga(4, 2);
  EXPECT_EQ(0, SAL_ZK_VITA1300_SetDataRate(sensor_, 1, 125000000));
  EXPECT_EQ(Words{0x2663}, chip_.clock_settings()) << "re-enabled at 39 MHz";
  EXPECT_EQ(0x5B, FpgaReg(2));
  EXPECT_EQ(2, FpgaReg(4));
  EXPECT_EQ((Words{3, 0, 0x5B}), FpgaWritten(2));
  // The settings were applied again: window, exposure and gain.
  EXPECT_EQ(0x9F00, Reg(256));
  EXPECT_EQ(1023, Reg(258));
  EXPECT_EQ(5000 - 120 + 1, Reg(201)) << "k is 120 at 39 MHz";
  EXPECT_FALSE(chip_.SensorValues(204).empty());

  // The same clock again: no re-enable, only the line overhead.
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_VITA1300_SetDataRate(sensor_, 1, 125000000));
  EXPECT_EQ(Words{0x2663}, chip_.clock_settings());
  EXPECT_EQ((std::vector<Write>{S(193, 0x1100)}), chip_.writes());
}

// ---- geometry and binning -------------------------------------------------------

TEST_F(Vita1300, GeometryInSixteenPixelStepsScaledBySkipping) {
  struct Case {
    const char* name;
    uint32_t skip;
    int32_t (*call)(SAL_w5API_Sensor*);
    int32_t result;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"x 16, d 1", 1, [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetOffsetX(s, 16, 0); },
       0, {S(256, 0x9F02)}},
      {"x 8, d 1", 1, [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetOffsetX(s, 8, 0); }, 1,
       {}},
      {"x 8, d 2", 2, [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetOffsetX(s, 8, 0); }, 0,
       {S(256, 0x9F02)}},
      {"x 32 past the edge", 1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetOffsetX(s, 32, 0); }, 1, {}},
      {"w 1248, d 1", 1, [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetWidth(s, 1248); },
       0, {S(256, 0x9B00)}},
      {"w 1000, d 1", 1, [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetWidth(s, 1000); },
       1, {}},
      {"y 10, d 1", 1, [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetOffsetY(s, 10, 0); },
       0, {S(257, 10), S(258, 109)}},
      {"y 10, d 2", 2, [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetOffsetY(s, 10, 0); },
       0, {S(257, 20), S(258, 219)}},
      {"y 930 past the edge", 1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetOffsetY(s, 930, 0); }, 1, {}},
      {"h 200, d 2", 2, [](SAL_w5API_Sensor* s) { return SAL_ZK_VITA1300_SetHeight(s, 200, 0); },
       0, {S(257, 0), S(258, 399)}},
  };
  for (const Case& c : cases) {
    record_->width = c.skip == 1 ? 1264 : 632;
    record_->height = 100;
    record_->Htotal = c.skip == 1 ? 1280 : 640;
    record_->total_lines = 1024;
    record_->h_unit = c.skip;
    record_->v_unit = c.skip;
    chip_.ClearLog();
    EXPECT_EQ(c.result, c.call(sensor_)) << c.name;
    EXPECT_EQ(c.writes, SensorWrites()) << c.name << ": " << Show(SensorWrites());
  }
}

TEST_F(Vita1300, BinningIsPlainOrTwoByTwoSkipping) {
  struct Case {
    uint8_t factors[4];
    bool colour;
    int32_t result;
    uint16_t path;  // FPGA 104 after
    uint16_t seq;   // sensor 192 after
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, false, 0, 0x0001, 0x0841},
      {{1, 1, 2, 2}, false, 0, 0x0021, 0x08C1},
      {{2, 2, 2, 2}, true, 0, 0x0031, 0x08C1},
      {{2, 2, 1, 1}, false, 1, 0x0011, 0x08C1},
      {{1, 1, 2, 1}, false, 1, 0x0011, 0x08C1},
  };
  for (const Case& c : cases) {
    *ztctx::IsColorSensor(camera_) = c.colour ? 1 : 0;
    kit_->SetFpga(104, 0x0011);
    kit_->SetSensor(2, 192, 0x08C1);
    EXPECT_EQ(c.result, SAL_ZK_VITA1300_SetBinning(sensor_, c.factors)) << int{c.factors[0]};
    EXPECT_EQ(c.path, FpgaReg(104));
    EXPECT_EQ(c.seq, Reg(192));
  }
  kit_->FailFpgaReads(104, true);
  const uint8_t plain[4] = {1, 1, 1, 1};
  EXPECT_EQ(4, SAL_ZK_VITA1300_SetBinning(sensor_, plain));
}

TEST_F(Vita1300, BitDepthSelectsTheOutputFormat) {
  const std::pair<uint32_t, int32_t> cases[] = {{8, 0x11}, {10, 2}, {12, 3}};
  for (const auto& [bits, format] : cases) {
    EXPECT_EQ(0, SAL_ZK_VITA1300_SetBitDepth(sensor_, bits));
    EXPECT_EQ(format, FpgaReg(9)) << bits;
  }
  EXPECT_EQ(1, SAL_ZK_VITA1300_SetBitDepth(sensor_, 16));
  EXPECT_EQ(3, FpgaReg(9));
}

TEST_F(Vita1300, FrameRateLimitsFromReadoutAndExposure) {
  // 1280 x 1024 at 62 MHz: readout 6533.05 µs, overhead 114.52 µs.
  float rate = 0;
  float max_rate = 0;
  record_->exposure_us = 10000;
  EXPECT_EQ(0, SAL_ZK_VITA1300_GetFrameRateLimits(sensor_, &rate, &max_rate));
  EXPECT_NEAR(150.43f, max_rate, 0.01f);
  EXPECT_NEAR(98.87f, rate, 0.01f);
  record_->exposure_us = 1000;
  EXPECT_EQ(0, SAL_ZK_VITA1300_GetFrameRateLimits(sensor_, &rate, &max_rate));
  EXPECT_EQ(max_rate, rate);
  // A line overhead lengthens the readout.
  kit_->SetSensor(2, 193, 0x6400);
  EXPECT_EQ(0, SAL_ZK_VITA1300_GetFrameRateLimits(sensor_, &rate, &max_rate));
  EXPECT_LT(max_rate, 130.0f);
}

// ---- trigger, frame timing, start and stop --------------------------------------

TEST_F(Vita1300, TriggerModeProgramsFpgaAndUpdateControl) {
  struct Case {
    const char* name;
    int32_t raw_mode;
    int32_t selector;
    bool negative;
    uint16_t trigger;  // FPGA 3 after (from 0xFFFF)
    uint16_t path;     // FPGA 104 after (from 0x0030)
    uint16_t update;   // sensor 206
    uint16_t seq;      // sensor 192 after (from 0x0001)
  };
  const Case cases[] = {
      {"free run", 0, 0, false, 0x1FFF, 0x0030, 0x033F, 0x0841},
      {"hardware, selector 1", 1, 1, false, 0x3FFF, 0x0031, 0x073F, 0x0851},
      {"hardware, selector 3, negative", 2, 3, true, 0x7FFF, 0x0031, 0x073F, 0x0851},
      {"hardware, selector 0", 1, 0, false, 0xBFFF, 0x0031, 0x073F, 0x0851},
      {"software", 4, 0, false, 0x1FFF, 0x0031, 0x073F, 0x0851},
  };
  for (const Case& c : cases) {
    Trigger(c.raw_mode, c.selector, c.negative);
    kit_->SetFpga(3, 0xFFFF);
    kit_->SetFpga(104, 0x0030);
    kit_->SetFpga(4, 2);
    kit_->SetSensor(2, 192, 0x0001);
    EXPECT_EQ(0, SAL_ZK_VITA1300_ApplyTriggerMode(sensor_)) << c.name;
    EXPECT_EQ(c.trigger, FpgaReg(3)) << c.name;
    EXPECT_EQ(c.path, FpgaReg(104)) << c.name;
    EXPECT_EQ(c.update, Reg(206)) << c.name;
    EXPECT_EQ(c.seq, Reg(192)) << c.name;
    EXPECT_EQ(c.raw_mode == 4 ? 0 : 2, FpgaReg(4)) << c.name;
  }
}

TEST_F(Vita1300, FrameTimingBySelectorAndRateMode) {
  *ztctx::FrameRate(camera_) = 100.0f;  // 10 ms: 1,000,000 ticks
  struct Case {
    const char* name;
    int32_t rate_mode;
    int32_t selector;
    uint32_t burst;
    int32_t result;
    uint16_t timer;      // FPGA 99
    bool period;         // FPGA 100/101 written
    uint16_t sequencer;  // FPGA 98 after (from 0x0A55)
    uint16_t burst_reg;  // FPGA 102
  };
  const Case cases[] = {
      {"rate mode", 1, 0, 0, 0, 1, true, 0x0A55 & ~0x100, 0},
      {"selector 1", 0, 1, 7, 0, 0, false, 0x0B55, 0},
      {"selector 2", 0, 2, 7, 0, 1, true, 0x0A55 & ~0x100, 7},
      {"selector 2, long burst", 0, 2, 4096, 1, 1, true, 0x0A55 & ~0x100, 0xEEEE},
      {"selector 3", 0, 3, 7, 0, 1, true, 0x0A55 & ~0x100, 0},
      {"selector 0", 0, 0, 7, 0, 0, false, 0x0A55 & ~0x100, 0},
  };
  for (const Case& c : cases) {
    *ztctx::AcqTimingMode(camera_) = c.rate_mode;
    *ztctx::FrameBurstCount(camera_) = c.burst;
    Trigger(1, c.selector);
    kit_->SetFpga(98, 0x0A55);
    kit_->SetFpga(100, 0xEEEE);
    kit_->SetFpga(101, 0xEEEE);
    kit_->SetFpga(102, 0xEEEE);
    EXPECT_EQ(c.result, SAL_ZK_VITA1300_ApplyFrameTiming(sensor_)) << c.name;
    EXPECT_EQ(c.timer, FpgaReg(99)) << c.name;
    EXPECT_EQ(c.period ? 1000000 & 0xFFFF : 0xEEEE, FpgaReg(100)) << c.name;
    EXPECT_EQ(c.period ? 1000000 >> 16 : 0xEEEE, FpgaReg(101)) << c.name;
    EXPECT_EQ(c.sequencer, FpgaReg(98)) << c.name;
    EXPECT_EQ(c.burst_reg, FpgaReg(102)) << c.name;
  }
}

// A failed read of the sequencer word ends the frame timing before any
// write: the word written back would be the unread 0.
TEST_F(Vita1300, FrameTimingWithAnUnreadSequencerWordWritesNothing) {
  *ztctx::FrameRate(camera_) = 100.0f;
  for (int32_t rate_mode : {0, 1}) {
    SCOPED_TRACE(rate_mode);
    *ztctx::AcqTimingMode(camera_) = rate_mode;
    Trigger(0, 0);
    for (uint8_t reg : {98, 99, 100, 101, 102}) kit_->SetFpga(reg, 0x2000 + reg);
    kit_->FailFpgaReads(98, true);
    EXPECT_NE(0, SAL_ZK_VITA1300_ApplyFrameTiming(sensor_));
    kit_->FailFpgaReads(98, false);
    for (uint8_t reg : {98, 99, 100, 101, 102}) EXPECT_EQ(0x2000 + reg, FpgaReg(reg)) << int{reg};
  }
}

TEST_F(Vita1300, SoftwareTriggerStartsOrRefusesAFrame) {
  struct Case {
    const char* name;
    int32_t raw_mode;
    int32_t selector;
    int32_t flag;
    uint16_t trigger;  // FPGA 3 (bit 8: frame busy)
    int32_t result;
    uint16_t acquisition;  // FPGA 4 after (from 0xEEEE)
  };
  const Case cases[] = {
      {"software, selector 1, set", 4, 1, 1, 0, 0, 2},
      {"software, selector 3, clear", 4, 3, 0, 0, 0, 0},
      {"one frame", 4, 0, 1, 0, 0, 1},
      {"frame busy", 4, 0, 1, 0x0100, 6, 0xEEEE},
      {"clear does nothing", 4, 0, 0, 0, 0, 0xEEEE},
      {"hardware, selector 1", 1, 1, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    Trigger(c.raw_mode, c.selector);
    kit_->SetFpga(3, c.trigger);
    kit_->SetFpga(4, 0xEEEE);
    EXPECT_EQ(c.result, SAL_ZK_VITA1300_SetSoftwareTrigger(sensor_, c.flag)) << c.name;
    EXPECT_EQ(c.acquisition, FpgaReg(4)) << c.name;
  }
}

TEST_F(Vita1300, SensorAndStreamStartAndStop) {
  kit_->SetSensor(2, 192, 0x0010);
  kit_->SetFpga(98, 0x1234);
  EXPECT_EQ(0, SAL_ZK_VITA1300_StartSensor(sensor_));
  EXPECT_EQ(0x0851, Reg(192));
  EXPECT_EQ(0xB234, FpgaReg(98));
  EXPECT_EQ(0x100, FpgaReg(10));
  EXPECT_EQ(2, FpgaReg(4));
  Trigger(1, 0);
  EXPECT_EQ(0, SAL_ZK_VITA1300_StartSensor(sensor_));
  EXPECT_EQ(0, FpgaReg(4)) << "triggered acquisition waits for the trigger";

  EXPECT_EQ(0, SAL_ZK_VITA1300_StopSensor(sensor_, 0));
  EXPECT_EQ(0, FpgaReg(4));
  EXPECT_EQ(0x2234, FpgaReg(98));
  EXPECT_EQ(0x0850, Reg(192));

  chip_.ClearLog();
  const size_t starts = Requests(0xD0);
  const size_t stops = Requests(0xD1);
  EXPECT_EQ(0, SAL_ZK_VITA1300_StartStream(sensor_));
  EXPECT_EQ(starts + 1, Requests(0xD0));
  EXPECT_EQ(0, SAL_ZK_VITA1300_StopStream(sensor_));
  EXPECT_EQ(stops + 1, Requests(0xD1));
  EXPECT_EQ((std::vector<Write>{F(2, 0x5B), F(2, 3), F(2, 0)}), chip_.writes());

  kit_->FailFpgaWriteAt(4, 1);
  EXPECT_EQ(4, SAL_ZK_VITA1300_StopSensor(sensor_, 0));
}

TEST_F(Vita1300, DisableDeviceStopsSensorAndDataPath) {
  kit_->SetSensor(2, 192, 0xFFFF);
  EXPECT_EQ(0, SAL_ZK_VITA1300_DisableDevice(sensor_));
  EXPECT_EQ((std::vector<Write>{S(192, 0xFFFE), S(112, 0), S(48, 0), S(40, 0), S(72, 0),
                                S(64, 0), S(10, 0x999), F(2, 3), F(2, 0), F(96, 1)}),
            chip_.writes())
      << Show(chip_.writes());
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_VITA1300_DisableSensor(sensor_));
  EXPECT_EQ((std::vector<Write>{F(96, 1)}), chip_.writes());
}

}  // namespace
}  // namespace vita1300_test
