// The SLVS-EC link, the supply monitors and the power controller's bit 30
// of the hardware kit, driven through the board's registers as the sensor
// files drive them.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_link_and_supply_test {
namespace {

using fakehw::Board;
using fakehw::LensPowerController;
using fakehw::SensorChip;
using fakehw::SlvsEcLink;
using fakehw::SupplyModel;
using fakehw::VirtualClock;

constexpr uint32_t kUnit = 4;

uint32_t ReadReg(Board& board, uint32_t address) {
  uint32_t value = 0xDEADBEEFu;
  EXPECT_TRUE(board.Read(kUnit, address, &value));
  return value;
}

void WriteReg(Board& board, uint32_t address, uint32_t value) {
  EXPECT_TRUE(board.WriteReg(kUnit, address, value));
}

// One training request as the training handlers make it: the start bit
// written cleared, then set, over the other bits of the register.
void StartTraining(Board& board, uint32_t start_bit, uint32_t others = 0) {
  WriteReg(board, 64, others & ~(1u << start_bit));
  WriteReg(board, 64, others | (1u << start_bit));
}

bool Trained(Board& board, uint32_t start_bit) {
  return (ReadReg(board, 64) >> start_bit & 1u) != 0;
}

bool Ready(Board& board) { return (ReadReg(board, 80) & 0x40u) != 0; }

// ---- SLVS-EC link ----

TEST(SlvsEcLink, LocksOnTheThirdStartAndIsReadyAfterTheDelay) {
  VirtualClock clock(100);
  Board board;
  SlvsEcLink::Options options;
  options.lock_after_starts = 3;
  options.ready_delay_ms = 5;
  auto link = fakehw::InstallSlvsEcLink(board, kUnit, options);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    StartTraining(board, 1);
    EXPECT_FALSE(Trained(board, 1)) << "attempt " << attempt;
    clock.Advance(50);
    EXPECT_FALSE(Ready(board)) << "attempt " << attempt;
  }
  EXPECT_FALSE(link->locked());

  StartTraining(board, 1);
  EXPECT_EQ(3, link->starts());
  EXPECT_TRUE(link->locked());
  EXPECT_TRUE(Trained(board, 1));
  EXPECT_FALSE(Ready(board));
  clock.Advance(4);
  EXPECT_FALSE(Ready(board));
  clock.Advance(1);
  EXPECT_TRUE(Ready(board));
  // Later starts lock as well.
  StartTraining(board, 1);
  EXPECT_TRUE(Trained(board, 1));
}

TEST(SlvsEcLink, NeverLocksWhenTheLinkIsDead) {
  VirtualClock clock(0);
  Board board;
  SlvsEcLink::Options options;
  options.lock = SlvsEcLink::Lock::kNever;
  auto link = fakehw::InstallSlvsEcLink(board, kUnit, options);
  for (int attempt = 0; attempt < 6; ++attempt) {
    StartTraining(board, 1);
    clock.Advance(100);
    EXPECT_FALSE(Trained(board, 1));
    EXPECT_FALSE(Ready(board));
  }
  EXPECT_EQ(6, link->starts());
  EXPECT_FALSE(link->locked());
}

TEST(SlvsEcLink, LocksOnlyOnAStartWhileTheSensorIsOutOfStandby) {
  VirtualClock clock(0);
  Board board;
  SensorChip::Options chip_options;
  chip_options.standby_address = 0x0200;
  chip_options.standby_mask = 0x01;
  chip_options.registers[0x0200] = 0x61;  // standby
  auto chip = std::make_shared<SensorChip>(chip_options);
  SlvsEcLink::Options options;
  options.start_bit = 13;
  options.lock = SlvsEcLink::Lock::kOutOfStandby;
  options.chip = chip;
  auto link = fakehw::InstallSlvsEcLink(board, kUnit, options);

  StartTraining(board, 13);
  EXPECT_FALSE(Trained(board, 13));
  // Leaving standby alone does not lock: the next start does.
  chip->SetReg(0x0200, 0x60);
  EXPECT_FALSE(Trained(board, 13));
  StartTraining(board, 13);
  EXPECT_TRUE(Trained(board, 13));
  EXPECT_TRUE(Ready(board));
  // A start made in standby loses the lock.
  chip->SetReg(0x0200, 0x61);
  StartTraining(board, 13);
  EXPECT_FALSE(Trained(board, 13));
  EXPECT_FALSE(Ready(board));
  EXPECT_EQ(3, link->starts());
}

// The IMX4xx sensors send their training pattern while register 2 bit 6 is
// set: a start made while the chip sends its image (or no chip pattern at
// all) does not lock, whatever the start count says.
TEST(SlvsEcLink, LocksOnlyOnAStartWhileTheSensorSendsItsTrainingOutput) {
  struct Case {
    const char* name;
    SlvsEcLink::Lock lock;
    int lock_after_starts;
    uint8_t output_at_start[4];  // register 2 before each of four starts
    bool locked_after[4];
  };
  const Case cases[] = {
      {"every start", SlvsEcLink::Lock::kAfterStarts, 1, {0x00, 0x40, 0x41, 0x01},
       {false, true, true, false}},
      {"third start on", SlvsEcLink::Lock::kAfterStarts, 3, {0x40, 0x40, 0x00, 0x40},
       {false, false, false, true}},
      {"never", SlvsEcLink::Lock::kNever, 1, {0x40, 0x40, 0x40, 0x40},
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock(0);
    Board board;
    auto chip = std::make_shared<SensorChip>(SensorChip::Options{});
    SlvsEcLink::Options options;
    options.lock = c.lock;
    options.lock_after_starts = c.lock_after_starts;
    options.chip = chip;
    options.training_output_address = 2;
    options.training_output_mask = 0x40;
    auto link = fakehw::InstallSlvsEcLink(board, kUnit, options);
    for (int i = 0; i < 4; ++i) {
      chip->SetReg(2, c.output_at_start[i]);
      StartTraining(board, 1);
      EXPECT_EQ(c.locked_after[i], Trained(board, 1)) << "start " << i + 1;
      EXPECT_EQ(c.locked_after[i], Ready(board)) << "start " << i + 1;
      // The sensor leaving its training output later keeps the lock.
      chip->SetReg(2, 0x00);
      EXPECT_EQ(c.locked_after[i], Trained(board, 1)) << "start " << i + 1;
    }
    EXPECT_EQ(4, link->starts());
  }
}

TEST(SlvsEcLink, OnlyTheConfiguredStartBitStartsAndReportsTheLock) {
  struct Case {
    uint32_t start_bit;
    uint32_t other_bit;
  };
  for (const Case& c : {Case{1, 13}, Case{13, 1}}) {
    SCOPED_TRACE(c.start_bit);
    VirtualClock clock(0);
    Board board;
    SlvsEcLink::Options options;
    options.start_bit = c.start_bit;
    auto link = fakehw::InstallSlvsEcLink(board, kUnit, options);

    StartTraining(board, c.other_bit);
    EXPECT_EQ(0, link->starts());
    EXPECT_FALSE(link->locked());
    // The other bit is an ordinary bit: it reads back as written.
    EXPECT_EQ(1u << c.other_bit, ReadReg(board, 64));

    StartTraining(board, c.start_bit);
    EXPECT_EQ(1, link->starts());
    EXPECT_EQ(1u << c.start_bit, ReadReg(board, 64));
  }
}

TEST(SlvsEcLink, OtherBitsOfRegister64AreKeptAndClearingTheStartKeepsTheLock) {
  VirtualClock clock(0);
  Board board;
  SlvsEcLink::Options options;
  options.start_bit = 13;
  auto link = fakehw::InstallSlvsEcLink(board, kUnit, options);

  WriteReg(board, 64, 0x4C80);
  EXPECT_EQ(0x4C80u, ReadReg(board, 64));
  StartTraining(board, 13, 0x4C80);
  EXPECT_EQ(0x4C80u | 0x2000u, ReadReg(board, 64));

  // Bit 13 cleared after training, other bits changed: still trained.
  WriteReg(board, 64, 0x0501);
  EXPECT_EQ(0x0501u | 0x2000u, ReadReg(board, 64));
  EXPECT_TRUE(link->locked());
  // A write that keeps the start bit set is no new start.
  WriteReg(board, 64, 0x2000);
  WriteReg(board, 64, 0x2400);
  EXPECT_EQ(2, link->starts());  // the 0x2000 after 0x0501 rose; 0x2400 did not
  EXPECT_EQ(0x2400u, ReadReg(board, 64));
}

TEST(SlvsEcLink, TransceiversHeldInResetAreNotReady) {
  VirtualClock clock(0);
  Board board;
  auto link = fakehw::InstallSlvsEcLink(board, kUnit, {});
  StartTraining(board, 1);
  ASSERT_TRUE(link->locked());

  WriteReg(board, 80, 0x40 | 0x0B);
  EXPECT_TRUE(link->reset_held());
  EXPECT_EQ(0x0Bu, ReadReg(board, 80));  // lane and format bits kept, not ready
  clock.Advance(100);
  EXPECT_FALSE(Ready(board));
  EXPECT_EQ(0, link->gtp_resets());

  WriteReg(board, 80, 0x0B);
  EXPECT_EQ(0x4Bu, ReadReg(board, 80));
  EXPECT_EQ(1, link->gtp_resets());
  // Writes without bit 6 are no pulses.
  WriteReg(board, 80, 0x0B);
  EXPECT_EQ(1, link->gtp_resets());
}

TEST(SlvsEcLink, AReceiverThatComesUpLockedReadsLockedUntilItsStartsSayOtherwise) {
  VirtualClock clock(1000);
  Board board;
  board.AttachClock(&clock);
  SlvsEcLink::Options options;
  options.start_bit = 13;
  options.initially_locked = true;
  options.lock_after_starts = 2;
  auto link = fakehw::InstallSlvsEcLink(board, kUnit, options);

  // Locked and ready before any start; a transceiver reset hides the ready
  // bit only while it is held, and clearing the start bit keeps the lock.
  EXPECT_TRUE(Trained(board, 13));
  EXPECT_TRUE(Ready(board));
  WriteReg(board, 80, 0x40);
  EXPECT_FALSE(Ready(board));
  WriteReg(board, 80, 0);
  EXPECT_TRUE(Ready(board));
  WriteReg(board, 64, 0x0C83);
  EXPECT_TRUE(Trained(board, 13));
  EXPECT_EQ(0, link->starts());

  // From the first start on the lock rule decides: start 1 of 2 unlocks.
  StartTraining(board, 13);
  EXPECT_FALSE(Trained(board, 13));
  EXPECT_FALSE(Ready(board));
  StartTraining(board, 13);
  EXPECT_TRUE(Trained(board, 13));
  EXPECT_TRUE(Ready(board));
  EXPECT_EQ(2, link->starts());
  board.DetachClock();
}

TEST(SlvsEcLink, RecordsThePacketLengths) {
  VirtualClock clock(0);
  Board board;
  auto link = fakehw::InstallSlvsEcLink(board, kUnit, {});
  WriteReg(board, 81, 771);
  WriteReg(board, 82, 768);
  WriteReg(board, 81, 644);
  EXPECT_EQ((std::vector<uint32_t>{771, 644}), link->packet_lengths_81());
  EXPECT_EQ((std::vector<uint32_t>{768}), link->packet_lengths_82());
  EXPECT_EQ(644u, ReadReg(board, 81));
  EXPECT_EQ(768u, ReadReg(board, 82));
}

// ---- supply monitors ----

TEST(SupplyModel, ReportsAds1115CountsInTheRegistersOfEachLayout) {
  struct Case {
    SupplyModel::Layout layout;
    uint32_t low;
    uint32_t unused;
  };
  for (const Case& c : {Case{SupplyModel::Layout::kX4G3, 83, 89},
                        Case{SupplyModel::Layout::kImx53x, 89, 83}}) {
    SCOPED_TRACE(c.low);
    Board board;
    SupplyModel::Options options;
    options.layout = c.layout;
    options.channel_volts = {1.3, 2.048, 5.0, 3.3};
    auto model = fakehw::InstallSupplyModel(board, kUnit, options);
    // counts = volts / 0.00025, channel 1 and 3 in the low halves.
    EXPECT_EQ(5200u | 8192u << 16, ReadReg(board, c.low));
    EXPECT_EQ(20000u | 13200u << 16, ReadReg(board, 90));
    EXPECT_EQ(0u, ReadReg(board, c.unused));

    model->SetChannelVolts(4, 3.30024);  // truncated to the step below
    EXPECT_EQ(13200u, ReadReg(board, 90) >> 16);
    model->SetChannelVolts(1, 20.0);  // beyond the counter
    EXPECT_EQ(0xFFFFu, ReadReg(board, c.low) & 0xFFFF);
  }
}

TEST(SupplyModel, AnswersTheSelectedProbeThroughRegister86) {
  Board board;
  SupplyModel::Options options;
  options.probe_raw[1] = SupplyModel::ProbeRawFromVolts(4.99712);
  options.probe_raw[0] = SupplyModel::ProbeRawFromAmps(0.2);
  auto model = fakehw::InstallSupplyModel(board, kUnit, options);
  model->SetProbeRaw(3, 2663);

  struct Case {
    uint8_t code;
    uint32_t raw;
  };
  for (const Case& c : {Case{1, 10240}, Case{0, 2000}, Case{3, 2663}, Case{7, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    WriteReg(board, 86, static_cast<uint32_t>(c.code) << 24);
    const uint32_t value = ReadReg(board, 86);
    EXPECT_EQ(c.raw, value & 0xFFFF);
    EXPECT_EQ(c.code, value >> 24);
  }
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 3, 7}), model->probe_selects());
  EXPECT_NEAR(4.99712, 10240 * fakehw::kProbeVoltsPerRaw, 1e-9);
  EXPECT_NEAR(0.2, 2000 * fakehw::kProbeAmpsPerRaw, 1e-9);
}

// Switches the controller's output port through register 84 as the power
// sequence does, and lets the transfer finish.
void SetControllerPort(Board& board, VirtualClock& clock, uint8_t reg, uint8_t value) {
  WriteReg(board, fakehw::kRegLensPowerController,
           0x80000070u | static_cast<uint32_t>(value) << 16 | static_cast<uint32_t>(reg) << 8);
  clock.Advance(1);
}

TEST(SupplyModel, TheMeasurementLoadShowsTheCableDropOnChannel2) {
  VirtualClock clock(0);
  Board board;
  auto controller = fakehw::InstallLensPowerController(board, kUnit, {});
  SupplyModel::Options options;
  options.channel_volts = {1.4, 5.0, 5.0, 3.3};
  options.cable_ohms = 0.5;
  options.power_controller = controller;
  auto model = fakehw::InstallSupplyModel(board, kUnit, options);

  const double u0 = (ReadReg(board, 83) >> 16) * fakehw::kAdsVoltsPerCount;
  EXPECT_DOUBLE_EQ(5.0, u0);
  EXPECT_FALSE(model->load_on());

  // Other bits of the port, and bit 4 of another port, leave the load off.
  SetControllerPort(board, clock, 1, 0xEF);
  SetControllerPort(board, clock, 3, 0x10);
  EXPECT_EQ(20000u, ReadReg(board, 83) >> 16);

  SetControllerPort(board, clock, 1, 0xFF);
  EXPECT_TRUE(model->load_on());
  EXPECT_DOUBLE_EQ(5.0 * 10.06 / 10.56, model->MeasuredVolts(2));
  const uint32_t loaded = ReadReg(board, 83);
  EXPECT_EQ(static_cast<uint32_t>(5.0 * 10.06 / 10.56 / 0.00025), loaded >> 16);
  EXPECT_EQ(5600u, loaded & 0xFFFF);           // channel 1 has no drop
  EXPECT_EQ(20000u, ReadReg(board, 90) & 0xFFFF);  // nor channel 3
  const double u1 = (loaded >> 16) * fakehw::kAdsVoltsPerCount;
  EXPECT_NEAR(0.5, (u0 - u1) / (u1 / 10.06), 1e-3);

  SetControllerPort(board, clock, 1, 0xEF);
  EXPECT_EQ(20000u, ReadReg(board, 83) >> 16);
}

TEST(SupplyModel, TheLoadBitCanSitInAnotherControllerRegister) {
  VirtualClock clock(0);
  Board board;
  auto controller = fakehw::InstallLensPowerController(board, kUnit, {});
  SupplyModel::Options options;
  options.channel_volts = {0.0, 4.0, 0.0, 0.0};
  options.cable_ohms = 1.0;
  options.power_controller = controller;
  options.load_port = 2;
  fakehw::InstallSupplyModel(board, kUnit, options);

  SetControllerPort(board, clock, 1, 0x10);
  EXPECT_EQ(16000u, ReadReg(board, 83) >> 16);
  SetControllerPort(board, clock, 2, 0x10);
  EXPECT_EQ(static_cast<uint32_t>(4.0 * 10.06 / 11.06 / 0.00025), ReadReg(board, 83) >> 16);
}

TEST(SupplyModel, ThePowerStagesEnableFieldCanSwitchTheLoad) {
  Board board;
  auto dac = fakehw::InstallPowerStageDac(board, kUnit, {});
  SupplyModel::Options options;
  options.layout = SupplyModel::Layout::kImx53x;
  options.channel_volts = {1.4, 1.3, 5.0, 3.3};
  options.cable_ohms = 0.5;
  options.power_stage = dac;
  auto model = fakehw::InstallSupplyModel(board, kUnit, options);

  const uint32_t open = static_cast<uint32_t>(1.3 / 0.00025 + 1e-9);
  const uint32_t loaded = static_cast<uint32_t>(1.3 * 10.06 / 10.56 / 0.00025);
  struct Case {
    const char* what;
    uint32_t word;
    uint32_t channel2;
  };
  const Case cases[] = {
      {"powered up (enable 2)", 2u << 27, open},
      {"measurement step A (enable 6)", 6u << 27, loaded},
      {"measurement step B (enable 4)", 4u << 27, loaded},
      {"a DAC word (enable 0)", 0x10000u + (2u << 17) + 0x1234u, open},
      {"final power-up step (enable 3)", 3u << 27, open},
      {"off (enable 0)", 0, open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteReg(board, 76, c.word);
    const uint32_t reading = ReadReg(board, 89);
    EXPECT_EQ(c.channel2, reading >> 16);
    EXPECT_EQ(5600u, reading & 0xFFFF) << "channel 1 has no drop";
  }
  // The cable resistance comes back from the two readings.
  const double a = open * fakehw::kAdsVoltsPerCount;
  const double b = loaded * fakehw::kAdsVoltsPerCount;
  EXPECT_NEAR(0.5, (a - b) / (b / 10.06), 2e-3);
  EXPECT_FALSE(model->load_on());
}

TEST(SupplyModel, AProbeSetToAVoltageNeverReadsBelowIt) {
  struct Case {
    double volts;
    uint16_t raw;
  };
  // 1.35 V: the nearest raw (2766) would read 1.349808 V, below 1.35.
  for (const Case& c : {Case{1.35, 2767}, Case{1.30, 2664}, Case{0.0, 0},
                        Case{40.0, 0xFFFF}}) {
    SCOPED_TRACE(c.volts);
    const uint16_t raw = SupplyModel::ProbeRawNotBelowVolts(c.volts);
    EXPECT_EQ(c.raw, raw);
    if (raw != 0xFFFF) {
      EXPECT_GE(static_cast<float>(raw * fakehw::kProbeVoltsPerRaw), c.volts);
    }
    if (raw != 0) {
      EXPECT_LT(static_cast<float>((raw - 1) * fakehw::kProbeVoltsPerRaw), c.volts);
    }
  }
  EXPECT_EQ(2766, SupplyModel::ProbeRawFromVolts(1.35)) << "the nearest raw, unchanged";

  Board board;
  auto model = fakehw::InstallSupplyModel(board, kUnit, {});
  model->SetProbeVolts(3, 1.35);
  WriteReg(board, 86, 3u << 24);
  EXPECT_EQ(3u << 24 | 2767u, ReadReg(board, 86));
}

// ---- power controller ----

TEST(LensPowerController, Bit30OfRegister84FollowsTheOption) {
  for (bool bit30 : {false, true}) {
    SCOPED_TRACE(bit30);
    VirtualClock clock(0);
    Board board;
    LensPowerController::Options options;
    options.bit30 = bit30;
    auto controller = fakehw::InstallLensPowerController(board, kUnit, options);
    const uint32_t expected_bit = bit30 ? 1u << 30 : 0u;
    EXPECT_EQ(expected_bit, ReadReg(board, 84));

    // A port read still answers its byte, and the busy bit still clears.
    controller->SetPort(3, 0xA5);
    WriteReg(board, 84, 0x80000071u | 3u << 8);
    EXPECT_EQ(0x80000000u, ReadReg(board, 84) & 0x80000000u);
    clock.Advance(1);
    const uint32_t value = ReadReg(board, 84);
    EXPECT_EQ(0u, value & 0x80000000u);
    EXPECT_EQ(0xA5u, value >> 16 & 0xFF);
    EXPECT_EQ(expected_bit, value & (1u << 30));
  }
}

}  // namespace
}  // namespace test_link_and_supply_test
