// The IMX4xx boards' supply hardware in the kit: the power DAC on register
// 75, the power-sequence controller's timed log and rails, and the supply
// model's main monitor and PAC1934 readings that follow the rails, driven
// through the board's registers as the sensor files drive them.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/supply_dac.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_supply_monitors_test {
namespace {

using fakehw::Board;
using fakehw::PowerSequenceController;
using fakehw::SupplyDac;
using fakehw::SupplyModel;
using fakehw::VirtualClock;

constexpr uint32_t kUnit = 4;

// The preset value keeps a failed read from looking like a register that holds 0. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
uint32_t ReadReg(Board& board, uint32_t address) {
  uint32_t value = 0xDEADBEEFu;
  EXPECT_TRUE(board.Read(kUnit, address, &value));
  return value;
}

// A refused write is reported, but the test runs on, so later mismatches in the same test may only
// follow from it.
void WriteReg(Board& board, uint32_t address, uint32_t value) {
  EXPECT_TRUE(board.WriteReg(kUnit, address, value));
}

// The DAC word of a channel write as the sensor files build it: power
// enable, channel, address, the write marker (bits 16 and 24) and the code.
uint32_t ChannelWord(uint32_t channel, uint32_t address, uint32_t code, uint32_t enable = 0) {
  // ChannelWord(8, 3, 0x8000, 5) gives 0x29718000. The fields stay apart while the channel is at
  // most 15, the address at most 7 and the code at most 0xFFFF; anything larger would carry into
  // the next field.
  return (enable << 27) + (channel << 17) + (address << 21) + 0x1010000u + code;
}

// A controller port write as the power sequences make it.
void PortWrite(Board& board, uint8_t reg, uint8_t value) {
  // The value goes to bits 16 to 23 and the port register to bits 8 to 15, so writing 0x2E to
  // register 1 sends 0x802E0170. The low byte 0x70 marks a write; the reads in the tests below use
  // 0x71.
  WriteReg(board, fakehw::kRegLensPowerController,
           0x80000070u | static_cast<uint32_t>(value) << 16 | static_cast<uint32_t>(reg) << 8);
}

// ---- power DAC ----

TEST(SupplyDac, CodesAreTheTenBitValueOverFiveVoltsLeftAligned) {
  struct Case {
    double volts;
    uint32_t code;
  };
  const Case cases[] = {
      {5.0, 0xFFFF},      // 1024 << 6 does not fit: held at the top
      {6.0, 0xFFFF},      //
      {2.5, 0x8000},      // 512 << 6
      {4.5, 921u << 6},   // 921.6 steps, rounded down
      {1.8, 368u << 6},   // 368.64
      {4.6, 942u << 6},   // 942.08
      {0.0, 0},           //
      {-1.0, 0},          // negative volts as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volts);
    EXPECT_EQ(c.code, fakehw::SupplyDacCode(c.volts));
    // Back to volts: within one step below what was asked (the top and the
    // negative cases aside).
    if (c.volts > 0.0 && c.volts < 5.0) {
      // 4.5 V becomes step 921 and comes back as about 4.4971 V, while 2.5 V is exactly step 512
      // and comes back unchanged; hence at most the asked value, and less than one step below it.
      const double back = fakehw::SupplyDacVolts(c.code);
      EXPECT_LE(back, c.volts);
      EXPECT_GT(back, c.volts - fakehw::kSupplyDacStepVolts);
    }
  }
  // The low six bits of a code carry no step, so 0xFFFF is step 1023, about 4.995 V. Full scale
  // never reads back as 5 V.
  EXPECT_DOUBLE_EQ(1023 * 5.0 / 1024, fakehw::SupplyDacVolts(0xFFFF));
}

TEST(SupplyDac, DecodesEachWordWithItsTimeAndKeepsTheChannelVolts) {
  // The board is not attached to this clock, so register accesses cost no time and only the
  // Advance calls move it: the three words come at 100, 102 and 132.
  VirtualClock clock(100);
  Board board;
  auto dac = fakehw::InstallSupplyDac(board, kUnit, {});

  WriteReg(board, 75, 3u << 27);  // the enable mask alone
  clock.Advance(2);
  WriteReg(board, 75, ChannelWord(4, 0, fakehw::SupplyDacCode(4.5)));
  clock.Advance(30);
  WriteReg(board, 75, ChannelWord(8, 3, fakehw::SupplyDacCode(2.5), 5));

  const std::vector<SupplyDac::Entry> log = dac->entries();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(100u, log[0].time_ms);
  EXPECT_FALSE(log[0].dac_write);
  EXPECT_EQ(3u, log[0].power_enable);
  EXPECT_EQ(0u, log[0].channel);
  // A word with the enable mask alone still gets an entry, with channel and volts at 0. Readers of
  // the log must look at dac_write first, or it would pass for channel 0 set to 0 V.
  EXPECT_EQ(0.0, log[0].volts);

  EXPECT_EQ(102u, log[1].time_ms);
  EXPECT_TRUE(log[1].dac_write);
  EXPECT_EQ(0u, log[1].power_enable);
  EXPECT_EQ(4u, log[1].channel);
  EXPECT_EQ(0u, log[1].address);
  EXPECT_EQ(921u << 6, log[1].code);
  EXPECT_NEAR(4.5, log[1].volts, fakehw::kSupplyDacStepVolts);

  EXPECT_EQ(132u, log[2].time_ms);
  EXPECT_EQ(8u, log[2].channel);
  EXPECT_EQ(3u, log[2].address);
  EXPECT_EQ(5u, log[2].power_enable);
  EXPECT_DOUBLE_EQ(2.5, log[2].volts);

  EXPECT_NEAR(4.5, dac->ChannelVolts(4), fakehw::kSupplyDacStepVolts);
  EXPECT_DOUBLE_EQ(2.5, dac->ChannelVolts(8, 3));
  // Outputs are kept per address and channel, and a call without an address means address 0.
  EXPECT_EQ(0.0, dac->ChannelVolts(8)) << "address 0's channel 8 was never set";
  // The mask comes from the last word. The channel write before it carried 0, and its entry shows
  // 0 as well.
  EXPECT_EQ(5u, dac->power_enable());

  dac->ClearLog();
  EXPECT_TRUE(dac->entries().empty());
  EXPECT_DOUBLE_EQ(2.5, dac->ChannelVolts(8, 3)) << "the outputs stay as set";
}

TEST(SupplyDac, AChannelWriteIsBusyForItsReadsAndTheMaskAloneNever) {
  struct Case {
    const char* what;
    SupplyDac::Options options;
    uint32_t word;
    int busy;  // reads showing bit 0, at most 20
  };
  // The options are the number of busy reads and whether the transfer never ends. The last case
  // sets both and still expects 0, since only a channel write starts a transfer.
  const Case cases[] = {
      {"channel write", {2, false}, ChannelWord(1, 0, 0x8000), 2},
      {"channel write, quick", {0, false}, ChannelWord(2, 0, 0x8000), 0},
      {"channel write, never done", {2, true}, ChannelWord(2, 0, 0x8000), 20},
      {"enable mask alone", {2, true}, 7u << 27, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    auto dac = fakehw::InstallSupplyDac(board, kUnit, c.options);
    WriteReg(board, 75, c.word);
    int busy = 0;
    while (busy < 20 && (ReadReg(board, 75) & 1u) != 0) ++busy;
    EXPECT_EQ(c.busy, busy);
    // The stage keeps the raw words as written; the status reads above add nothing to that list.
    EXPECT_EQ(std::vector<uint32_t>{c.word}, dac->stage().words());
  }
}

// ---- power-sequence controller ----

TEST(PowerSequenceController, ReadCountedBusyClearsAfterItsReadsAndAnswersThePort) {
  for (int busy_reads : {1, 3}) {
    SCOPED_TRACE(busy_reads);
    Board board;
    PowerSequenceController::Options options;
    options.busy_reads = busy_reads;
    auto controller = fakehw::InstallLensPowerController(board, kUnit, options);

    PortWrite(board, 1, 0x2E);
    int busy = 0;
    while (busy < 20 && (ReadReg(board, 84) & 0x80000000u) != 0) ++busy;
    EXPECT_EQ(busy_reads, busy) << "no time passes: only reads end the transfer";
    EXPECT_EQ(0x2Eu, controller->Port(1));

    // The same command with marker 0x71 reads port register 1: the shift binds before the OR, so
    // the word is 0x80000171.
    WriteReg(board, 84, 0x80000071u | 1u << 8);
    busy = 0;
    uint32_t word = 0x80000000u;
    while (busy < 20 && ((word = ReadReg(board, 84)) & 0x80000000u) != 0) ++busy;
    EXPECT_EQ(busy_reads, busy);
    // The value read comes back in bits 16 to 23, where a write carries it, so the finished word
    // is 0x002E0171.
    EXPECT_EQ(0x2Eu, word >> 16 & 0xFF);
    EXPECT_EQ(0x171u, word & 0xFFFF) << "the command's register and marker stay";
  }
}

TEST(PowerSequenceController, AStuckControllerStaysBusyWhateverItsReads) {
  Board board;
  PowerSequenceController::Options options;
  // A count of 1 would end the transfer after the first read, so the ten busy reads below show
  // that stuck_busy overrides it.
  options.busy_reads = 1;
  options.stuck_busy = true;
  fakehw::InstallLensPowerController(board, kUnit, options);
  PortWrite(board, 1, 0x01);
  for (int i = 0; i < 10; ++i) EXPECT_NE(0u, ReadReg(board, 84) & 0x80000000u) << i;
}

TEST(PowerSequenceController, LogsEachAccessAndEachRailChangeWithItsTime) {
  VirtualClock clock(0);
  Board board;
  PowerSequenceController::Options options;
  options.busy_reads = 1;
  auto controller = fakehw::InstallLensPowerController(board, kUnit, options);
  using Event = PowerSequenceController::Event;
  using Change = PowerSequenceController::RailChange;

  // Outputs written before the direction register: pins 6 and 7 are
  // inputs once register 3 says so, and bits of inputs switch nothing.
  PortWrite(board, 1, 0x00);  // t 0: nothing changes
  clock.Advance(1);
  // A rail is on when its bit is set in register 1 and clear in register 3. The later steps follow
  // from this: 0xC2 with direction 0xC0 leaves 0x02, and 0x46 leaves 0x06, the state already
  // reached.
  PortWrite(board, 1, 0xC2);  // t 1: 0xC2 on, all pins outputs
  clock.Advance(2);
  PortWrite(board, 3, 0xC0);  // t 3: 0x02 left
  clock.Advance(2);
  // Register 84 is not polled anywhere in this test, so commands follow each other without waiting
  // for the one before; the controller takes and logs them all the same.
  WriteReg(board, 84, 0x80000071u | 1u << 8);  // t 5: a read
  PortWrite(board, 1, 0x06);  // t 5: 0x06
  clock.Advance(300);
  PortWrite(board, 1, 0x46);  // t 305: bit 6 is an input, no change
  PortWrite(board, 1, 0x00);  // t 305: off

  // Each access gets an event, even when no rail changes, and a read has -1 as its value because
  // it writes none.
  EXPECT_EQ((std::vector<Event>{{0, 1, 0x00},
                                {1, 1, 0xC2},
                                {3, 3, 0xC0},
                                {5, 1, -1},
                                {5, 1, 0x06},
                                {305, 1, 0x46},
                                {305, 1, 0x00}}),
            controller->events());
  // Only a changed rail state gets an entry, so the seven accesses leave four: the first write of
  // 0x00, the read and the write of 0x46 add nothing.
  EXPECT_EQ((std::vector<Change>{{1, 0xC2}, {3, 0x02}, {5, 0x06}, {305, 0x00}}),
            controller->rail_log());
  EXPECT_EQ(0x00, controller->Rails());
  EXPECT_EQ(7u, controller->accesses().size()) << "the untimed log keeps its form";

  controller->ClearLog();
  EXPECT_TRUE(controller->events().empty());
  EXPECT_TRUE(controller->rail_log().empty());
  EXPECT_TRUE(controller->accesses().empty());
  EXPECT_EQ(0xC0, controller->Port(3)) << "clearing the log leaves the ports";
}

// ---- supply model: main monitor and probes from the rails ----

// Raw values as the model reports them.
uint16_t Bus(double volts) { return SupplyModel::ProbeRawFromVolts(volts); }
// The expected values go through the model's own conversion, so they can be compared exactly,
// rounding included. The scale itself is not tested by these comparisons.
uint16_t Sense(double amps) { return SupplyModel::ProbeRawFromAmps(amps); }

// Writing the code to the top byte selects the probe, and the next read answers with that code
// above the 16-bit raw value. Each call also adds an entry to the model's probe_selects().
uint16_t ProbeThrough86(Board& board, uint8_t code) {
  WriteReg(board, fakehw::kRegProbe, static_cast<uint32_t>(code) << 24);
  const uint32_t word = ReadReg(board, fakehw::kRegProbe);
  EXPECT_EQ(code, word >> 24);
  return static_cast<uint16_t>(word & 0xFFFF);
}

// A board with a controller (load bit 4 of port 1), a DAC and the supply
// model following the rails: VCC_ADJ1 1.5 V, VCC_ADJ2 1.4 V, 12 V in, 5 V
// platform.
struct RailsRig {
  // The controller and the DAC must exist before the model, whose options take shared pointers to
  // both and read the rails and channel voltages from them.
  explicit RailsRig(double cable_ohms) {
    PowerSequenceController::Options c;
    c.busy_reads = 1;
    controller = fakehw::InstallLensPowerController(board, kUnit, c);
    // With no busy reads the tests can write several channels in a row without polling register
    // 75.
    dac = fakehw::InstallSupplyDac(board, kUnit, {0, false});
    SupplyModel::Options o;
    o.channel_volts = {1.5, 1.4, 5.0, 3.3};
    o.cable_ohms = cable_ohms;
    o.power_controller = controller;
    o.supply_dac = dac;
    o.main_monitor = true;
    o.probes_from_rails = true;
    // Each DAC channel is taken as loaded with 50 ohms, so a channel near 4.5 V draws about 90 mA
    // from the platform supply.
    o.dac_load_ohms = 50.0;
    model = fakehw::InstallSupplyModel(board, kUnit, o);
  }
  Board board;
  std::shared_ptr<PowerSequenceController> controller;
  std::shared_ptr<SupplyDac> dac;
  std::shared_ptr<SupplyModel> model;
};

TEST(SupplyModel, ProbesAndTheMainMonitorFollowTheDacTheLoadAndTheCable) {
  struct Case {
    const char* what;
    double cable_ohms;
    bool load;
    std::vector<double> dac_volts;  // channels 1, 2, 4, 8
  };
  const Case cases[] = {
      {"all off", 0.0, false, {0, 0, 0, 0}},
      {"DAC outputs up", 0.0, false, {4.5, 2.2, 4.6, 4.5}},
      {"load on, no cable", 0.0, true, {0, 0, 0, 0}},
      {"load on over 0.3 ohm", 0.3, true, {4.5, 0, 0, 1.8}},
      {"cable without load", 0.3, false, {0, 0, 0, 1.8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RailsRig rig(c.cable_ohms);
    const uint32_t channels[] = {1, 2, 4, 8};
    double dac_amps = 0.0;
    for (size_t i = 0; i < 4; ++i) {
      const uint32_t code = fakehw::SupplyDacCode(c.dac_volts[i]);
      WriteReg(rig.board, 75, ChannelWord(channels[i], 0, code));
      // The current is worked out from the voltage the code really gives, since codes round down:
      // 4.5 V is set as about 4.4971 V.
      dac_amps += fakehw::SupplyDacVolts(code) / 50.0;
    }
    // Port register 3 is left unwritten, so the pins are outputs and bit 4 switches the load on at
    // once.
    if (c.load) PortWrite(rig.board, 1, 0x10);

    // The load of 10.06 ohms and the cable form a voltage divider. With 0.3 ohm, 1.4 V drops to
    // 1.4 * 10.06 / 10.36, about 1.3595 V, at about 0.135 A. Without load no current flows, so the
    // cable drops nothing.
    const double adj2 = c.load ? 1.4 * 10.06 / (10.06 + c.cable_ohms) : 1.4;
    const double adj2_amps = c.load ? adj2 / 10.06 : 0.0;
    // The 12 V input supplies the power of both consumers, with no losses added. For the 0.3 ohm
    // case with load that is (0.184 W + 0.629 W) / 12 V, about 68 mA.
    const double in_amps = (adj2 * adj2_amps + 5.0 * dac_amps) / 12.0;
    struct Probe {
      uint8_t code;
      uint16_t raw;
    };
    const Probe expected[] = {
        {fakehw::kProbeMainBus, Bus(12.0)},       {fakehw::kProbeMainSense, Sense(in_amps)},
        {fakehw::kProbeAdj2Bus, Bus(adj2)},       {fakehw::kProbeAdj2Sense, Sense(adj2_amps)},
        {fakehw::kProbeAdj1Bus, Bus(1.5)},        {fakehw::kProbeAdj1Sense, 0},
        {fakehw::kProbePlatformBus, Bus(5.0)},    {fakehw::kProbePlatformSense, Sense(dac_amps)},
    };
    std::vector<uint8_t> order;
    for (const Probe& p : expected) {
      EXPECT_EQ(p.raw, ProbeThrough86(rig.board, p.code)) << "probe " << int{p.code};
      order.push_back(p.code);
    }
    EXPECT_EQ(order, std::vector<uint8_t>(fakehw::kPac1934ReadOrder.begin(),
                                          fakehw::kPac1934ReadOrder.end()))
        << "the table above is in the board's read-out order";
    // The model logs the selects in the order they came, one for each probe read.
    EXPECT_EQ(order, rig.model->probe_selects());
    // Register 78 gives both main readings in one word, the bus in the low half and the sense
    // value in the high half, with no select before it.
    EXPECT_EQ(static_cast<uint32_t>(Bus(12.0)) | static_cast<uint32_t>(Sense(in_amps)) << 16,
              ReadReg(rig.board, fakehw::kRegMainMonitor));
  }
}

TEST(SupplyModel, ARawValueSetForAProbeReplacesItsReadingAlsoOnRegister78) {
  RailsRig rig(0.0);
  rig.model->SetProbeRaw(fakehw::kProbeMainBus, 10240);
  rig.model->SetProbeRaw(fakehw::kProbeMainSense, 2000);
  rig.model->SetProbeRaw(fakehw::kProbeAdj1Bus, 0x1234);
  // The two raw values share the word as 0x07D02800: 10240 is 0x2800 and 2000 is 0x07D0.
  EXPECT_EQ(10240u | 2000u << 16, ReadReg(rig.board, 78));
  EXPECT_EQ(0x1234, ProbeThrough86(rig.board, fakehw::kProbeAdj1Bus));
  // As the product scales them.
  EXPECT_FLOAT_EQ(4.99712f, static_cast<float>(10240 * 0.000488));
  // 2000 steps of 1.5 uV are 3 mV, which across 0.015 ohm means 0.2 A.
  EXPECT_FLOAT_EQ(0.2f, static_cast<float>(2000 * 1.5e-6 / 0.015));

  rig.model->ClearProbeRaw(fakehw::kProbeMainBus);
  EXPECT_EQ(Bus(12.0), ReadReg(rig.board, 78) & 0xFFFF);
  EXPECT_EQ(2000u, ReadReg(rig.board, 78) >> 16) << "only the cleared probe returns to its reading";
  // ProbeValue gives a probe's present reading without a select on the register, and the value set
  // for it counts here too.
  EXPECT_EQ(0x1234, rig.model->ProbeValue(fakehw::kProbeAdj1Bus));
}

TEST(SupplyModel, WithoutTheNewOptionsRegister78StaysPlainAndProbesReadZero) {
  Board board;
  SupplyModel::Options options;
  options.channel_volts = {1.5, 1.4, 5.0, 3.3};
  // Neither main_monitor nor probes_from_rails is set, so the model leaves register 78 alone and
  // it gives back what was written.
  auto model = fakehw::InstallSupplyModel(board, kUnit, options);
  WriteReg(board, 78, 0xABCD1234u);
  EXPECT_EQ(0xABCD1234u, ReadReg(board, 78));
  for (uint8_t code : fakehw::kPac1934ReadOrder) {
    // Probe selects still work without the rails: ProbeThrough86 also checks that the code comes
    // back, and only the raw value is 0.
    EXPECT_EQ(0, ProbeThrough86(board, code)) << "probe " << int{code};
  }
}

}  // namespace
}  // namespace test_supply_monitors_test
