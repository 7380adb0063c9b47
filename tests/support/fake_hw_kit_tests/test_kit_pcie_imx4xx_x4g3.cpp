// The kit's PCIe cameras of the IMX411, IMX455 and IMX461 models on the X4G3
// sensor board (1205, 1299, 2021, 1206, 1207, 1208, 1209, 2033, 1362-1365,
// 1210): the sensor in the IMX4xx dialect, the SLVS-EC link, the
// power-sequence controller on 84, the power DAC on 75, the power stage on
// 76, the supply monitors on 78, 83, 86 and 90, their timed logs, and what
// the options change.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/supply_dac.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/fake_hw_kit_tests/kit_imx5xx.h"

namespace test_kit_pcie_imx4xx_x4g3_test {
namespace {

using fakehw::Board;
using fakehw::PcieKitCamera;
using fakehw::PcieKitOptions;
using fakehw::PcieModelData;
using fakehw::PowerSequenceController;
using fakehw::SensorChip;
using fakehw::SlvsEcLink;
using fakehw::SupplyDac;
using fakehw::SupplyModel;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::ModelDataOf;
using fakehw_kit_tests::PollUntilClear;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it
// Both command words set this bit themselves, and it reads back as set until the transfer is over,
// so a poll of register 84 waits on it.
constexpr uint32_t kBusy84 = 0x80000000u;

struct Model {
  uint32_t id;
  uint32_t sensor_type;  // 40 IMX411, 45 IMX455, 49 IMX461
};
// The expected side of the board test, which compares these ids with the kit's table in both
// directions. A new camera on this board needs a row here too.
constexpr Model kModels[] = {
    {1205, 40}, {1299, 40}, {2021, 40}, {1206, 40}, {1207, 49}, {1208, 49}, {1209, 45},
    {2033, 45}, {1362, 45}, {1363, 45}, {1364, 45}, {1365, 45}, {1210, 45},
};

// A failed read is recorded but does not stop the test. The caller then gets 0xDEADBEEF, so a
// comparison with zero or with a small expected value fails too instead of passing by accident.
uint32_t Read(Board& board, uint32_t address) {
  uint32_t value = 0xDEADBEEFu;
  EXPECT_TRUE(board.Read(0, address, &value)) << "register " << address;
  return value;
}

void Write(Board& board, uint32_t address, uint32_t value) {
  EXPECT_TRUE(board.WriteReg(0, address, value)) << "register " << address;
}

// Through the DAL's register slots, as the sensor layer reaches the camera.
void DalWrite(DAL_Context* ctx, uint32_t address, uint32_t value) {
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, address, value))
      << "register " << address;
}

// A controller port write and a port read as the sensor files make them:
// the command, then reads of 84 until bit 31 clears. Answers the reads
// that still showed busy; a read's byte goes to *byte.
int ControllerWrite(DAL_Context* ctx, uint8_t reg, uint8_t value) {
  // The value goes to bits 16 to 23 and the register to bits 8 to 15. Writing 0xC0 to register 3
  // gives 0x80C00370.
  DalWrite(ctx, 84, 0x80000070u | static_cast<uint32_t>(value) << 16 |
                        static_cast<uint32_t>(reg) << 8);
  return PollUntilClear(ctx, kUnit, 84, kBusy84);
}
int ControllerRead(DAL_Context* ctx, uint8_t reg, uint8_t* byte) {
  // The low byte 0x71 instead of 0x70 makes the transfer a read. Reading register 1 sends
  // 0x80000171.
  DalWrite(ctx, 84, 0x80000071u | static_cast<uint32_t>(reg) << 8);
  uint32_t word = 0;
  // The answer is taken from bits 16 to 23 of the polled word, the same place where
  // ControllerWrite puts its value.
  const int busy = PollUntilClear(ctx, kUnit, 84, kBusy84, &word);
  *byte = static_cast<uint8_t>(word >> 16);
  return busy;
}

// A DAC channel write as the board's sequences make it (select 1, address
// 0, calculator 4, power enable 0).
int DacWrite(DAL_Context* ctx, uint32_t channel, double volts) {
  // The channel starts at bit 17 and the code fills the bits below 16, so the sum does not carry
  // between fields. Channel 2 gives 0x1050000 plus the code, channel 8 gives 0x1110000 plus the
  // code.
  DalWrite(ctx, 75, (channel << 17) + 0x1010000u + fakehw::SupplyDacCode(volts));
  // Bit 0 belongs to the DAC code in the word written, but is the busy flag in the word read back.
  return PollUntilClear(ctx, kUnit, 75, 1u);
}

// Packs two voltages as one monitor register shows them, the first in the low half and the second
// in the high half. The cast keeps the shift in unsigned 32-bit arithmetic.
uint32_t AdsCounts(double low, double high) {
  return SupplyModel::AdsCount(low) | static_cast<uint32_t>(SupplyModel::AdsCount(high)) << 16;
}

// ---- which cameras carry the board ----

TEST(KitPcieImx4xxX4G3, TheThirteenModelsCarryTheBoardsParts) {
  std::set<uint32_t> ids;
  for (const Model& m : kModels) ids.insert(m.id);
  // Comparing sets fails on a missing row as well as on an extra one. A duplicate in kModels would
  // collapse unnoticed, since the set keeps one copy.
  EXPECT_EQ(ids, fakehw_kit_tests::TableRowsOf(fakehw::IsPcieImx4xxX4G3Model))
      << "the table's rows of the board are these thirteen";
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.id);
    const PcieModelData data = ModelDataOf(m.id);
    EXPECT_EQ(m.sensor_type, data.sensor_type);
    EXPECT_EQ(8u, data.interface_type);
    EXPECT_TRUE(fakehw::IsPcieImx4xxX4G3Model(data));
    // The board predicates have to exclude one another, or a camera could match two boards at
    // once.
    EXPECT_FALSE(fakehw::IsPcieImx53xX4G3Model(data));
    EXPECT_FALSE(fakehw::IsPcieImx542BoardModel(data));
    PcieKitCamera camera(data);
    // This has to be an ASSERT because the next checks dereference the pointer.
    ASSERT_NE(nullptr, camera.sensor_chip());
    // The IMX4xx dialect: a bare address word is a read, not a write of 0.
    EXPECT_FALSE(camera.sensor_chip()->Decode(0x1234u << 8).write);
    // Bit 24 marks a write, the address sits in bits 8 to 23 and the value in the low byte, so
    // this word is 0x01123456.
    EXPECT_TRUE(camera.sensor_chip()->Decode(0x01000000u | 0x1234u << 8 | 0x56u).write);
    EXPECT_NE(nullptr, camera.slvs_link());
    EXPECT_NE(nullptr, camera.power_controller());
    EXPECT_NE(nullptr, camera.supply_dac());
    EXPECT_NE(nullptr, camera.power_dac());
    EXPECT_NE(nullptr, camera.supply());
    EXPECT_NE(nullptr, camera.clock_port());
    EXPECT_EQ(nullptr, camera.burst_unit());
    EXPECT_EQ(nullptr, camera.cmv_chip());
  }
}

// By its label the last row shares the sensor model and the interface type with this board's
// cameras, so the predicate has to decide on more than those two.
TEST(KitPcieImx4xxX4G3, OtherModelsCarryNeitherControllerNorPowerDac) {
  struct Other {
    uint32_t id;
    const char* what;
  };
  const Other others[] = {
      {1281, "X4G3 board, IMX530"}, {149, "IMX174"},  {944, "IMX542 board"},
      {1344, "GLT5009BSI"},         {1378, "IMX42x"}, {194, "CMV4000"},
      {1961, "scientific IMX455, interface type 8"},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.what);
    const PcieModelData data = ModelDataOf(o.id);
    EXPECT_FALSE(fakehw::IsPcieImx4xxX4G3Model(data));
    PcieKitCamera camera(data);
    EXPECT_EQ(nullptr, camera.power_controller());
    EXPECT_EQ(nullptr, camera.supply_dac());
  }
}

// ---- the sensor and the link ----

TEST(KitPcieImx4xxX4G3, TheChipAnswersThroughRegister66InTheImx4xxDialect) {
  struct Case {
    const char* what;
    std::optional<SensorChip::Options> chip;
    uint8_t preset;  // what register 0x3000 holds at power-up
  };
  SensorChip::Options preset = fakehw::PcieKitImx4xxOptions({});
  // Register 0x3000 reads 0 on the default chip, so reading 0x5A through the port shows that the
  // chosen options reached the camera's chip.
  preset.registers[0x3000] = 0x5A;
  const Case cases[] = {{"default chip", std::nullopt, 0x00}, {"chosen chip", preset, 0x5A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    // An empty optional leaves the option unset, and the kit then builds its default chip.
    options.sensor_chip = c.chip;
    KitDalCamera camera(1207, options);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    uint32_t word = 0;
    DalWrite(ctx, 66, 0x3000u << 8);
    PollUntilClear(ctx, kUnit, 66, SensorChip::kBusy, &word);
    EXPECT_EQ(c.preset, word & 0xFF);

    // A write of 0xA7 to 0x3001, as the word 0x013001A7. The poll after it lets the write finish
    // before the port takes the read of the same register.
    DalWrite(ctx, 66, 0x01000000u | 0x3001u << 8 | 0xA7u);
    PollUntilClear(ctx, kUnit, 66, SensorChip::kBusy);
    DalWrite(ctx, 66, 0x3001u << 8);
    PollUntilClear(ctx, kUnit, 66, SensorChip::kBusy, &word);
    EXPECT_EQ(0xA7u, word & 0xFF);
    // Two reads and one write went through the port. If a bare address word were taken as a write
    // of 0, the reads would show up here as extra records.
    EXPECT_EQ((std::vector<SensorChip::WriteRecord>{{0x3001, 0xA7}}),
              camera.kit().sensor_chip()->writes());
  }
}

// One training as the IMX4xx boards make it (bit 1 cleared, then set) and
// whether register 64 then reports it done.
bool TrainOnce(Board& board, uint32_t bit = 1) {
  // A start needs the bit to go from clear to set, and an earlier training leaves it set, so it is
  // cleared first. For bit 1 the two words are 0x0C80 and 0x0C82, for bit 13 they are 0x0C80 and
  // 0x2C80.
  Write(board, 64, 0x0C80u & ~(1u << bit));
  Write(board, 64, 0x0C80u | 1u << bit);
  return (Read(board, 64) & 1u << bit) != 0;
}

TEST(KitPcieImx4xxX4G3, TheLinkTrainsOnBit1AsItsOptionsSay) {
  struct Case {
    const char* what;
    std::optional<SlvsEcLink::Options> link;
    std::vector<bool> after_starts;
  };
  SlvsEcLink::Options third = fakehw::PcieKitImx4xxLinkOptions({});
  third.lock_after_starts = 3;
  SlvsEcLink::Options pattern = fakehw::PcieKitImx4xxLinkOptions({});
  // With these two fields the link locks on a start only if chip register 2 has bit 0x40 set,
  // which a freshly presented chip does not have.
  pattern.training_output_address = 2;
  pattern.training_output_mask = 0x40;
  const Case cases[] = {
      {"default: the first start", std::nullopt, {true, true}},
      {"the third start", third, {false, false, true}},
      {"only while the chip sends its pattern", pattern, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.slvs_link = c.link;
    auto camera = fakehw::PresentPcieKitCamera(1209, {}, options);
    ASSERT_NE(nullptr, camera);
    std::vector<bool> seen;
    // The length of the expected list sets how many trainings run, so a case that locks on the
    // third start needs three entries.
    for (size_t i = 0; i < c.after_starts.size(); ++i) {
      seen.push_back(TrainOnce(camera->camera().board));
    }
    EXPECT_EQ(c.after_starts, seen);
    // Starts that did not lock count as well: the pattern case never locks and still reports two.
    EXPECT_EQ(static_cast<int>(c.after_starts.size()), camera->slvs_link()->starts());
  }
  // The training-pattern condition asks the camera's own chip.
  PcieKitOptions options;
  options.slvs_link = pattern;
  auto camera = fakehw::PresentPcieKitCamera(1209, {}, options);
  ASSERT_NE(nullptr, camera);
  // The register changes after the camera was built, so the link must look at the live chip at
  // each start and not at a copy of its power-up state.
  camera->sensor_chip()->SetReg(2, 0x40);
  EXPECT_TRUE(TrainOnce(camera->camera().board));
  // Bit 13, the IMX5xx boards' start, starts nothing here.
  auto other = fakehw::PresentPcieKitCamera(1205, {});
  ASSERT_NE(nullptr, other);
  // Bit 1 stays clear in both words. The result of TrainOnce is left aside here, and the link's
  // own counter and lock state are checked instead.
  TrainOnce(other->camera().board, 13);
  EXPECT_EQ(0, other->slvs_link()->starts());
  EXPECT_FALSE(other->slvs_link()->locked());
}

// ---- controller and power DAC ----

TEST(KitPcieImx4xxX4G3, ControllerTransfersEndAfterOneReadAndAreLoggedWithTheirTimes) {
  KitDalCamera camera(1205);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  PowerSequenceController* controller = camera.kit().power_controller();
  // Times are compared relative to this moment, so the clock's value after the camera's setup does
  // not matter.
  const uint32_t t0 = camera.clock().Now();

  EXPECT_EQ(1, ControllerWrite(ctx, 3, 0xC0)) << "a read-first poll sees busy once";
  // The clock moves by these explicit steps alone. If polling took virtual time, the expected 2
  // and 7 ms would no longer match.
  camera.clock().Advance(2);
  EXPECT_EQ(1, ControllerWrite(ctx, 1, 0x0E));
  camera.clock().Advance(5);
  uint8_t byte = 0;
  EXPECT_EQ(1, ControllerRead(ctx, 1, &byte));
  EXPECT_EQ(0x0E, byte);

  using Event = PowerSequenceController::Event;
  using Change = PowerSequenceController::RailChange;
  // An event holds the time, the register and the value, with -1 in place of the value for a read.
  // The read lands at 2 + 5 = 7 ms.
  EXPECT_EQ((std::vector<Event>{{t0, 3, 0xC0}, {t0 + 2, 1, 0x0E}, {t0 + 7, 1, -1}}),
            controller->events());
  // The rail log takes writes to output register 1. The write to register 3 and the read of
  // register 1 are in the event log but not here.
  EXPECT_EQ((std::vector<Change>{{t0 + 2, 0x0E}}), controller->rail_log());
  EXPECT_EQ(0x0E, controller->Rails());
}

TEST(KitPcieImx4xxX4G3, TheDacOn75DecodesChannelVoltsAtTheirTimes) {
  KitDalCamera camera(1209);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  SupplyDac* dac = camera.kit().supply_dac();
  const uint32_t t0 = camera.clock().Now();

  // The DAC shows busy for two reads, one more than the controller on 84.
  EXPECT_EQ(2, DacWrite(ctx, 2, 4.5));
  camera.clock().Advance(30);
  EXPECT_EQ(2, DacWrite(ctx, 8, 0.0));
  DalWrite(ctx, 75, 3u << 27);  // the enable mask alone: nothing to wait for
  EXPECT_EQ(0, PollUntilClear(ctx, kUnit, 75, 1u));

  const std::vector<SupplyDac::Entry> log = dac->entries();
  // The checks below index the log directly, so a wrong length has to end the test here.
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(t0, log[0].time_ms);
  EXPECT_EQ(2u, log[0].channel);
  // The voltage was rounded to a DAC code on the way in, so it may be off by up to one step. Zero
  // volts comes back exactly and is compared without tolerance.
  EXPECT_NEAR(4.5, log[0].volts, fakehw::kSupplyDacStepVolts);
  EXPECT_EQ(t0 + 30, log[1].time_ms);
  EXPECT_EQ(8u, log[1].channel);
  EXPECT_EQ(0.0, log[1].volts);
  // A word that carries just the enable mask is logged too, but flagged as no DAC write. Its mask
  // from bit 27 up reads back as 3.
  EXPECT_FALSE(log[2].dac_write);
  EXPECT_EQ(3u, dac->power_enable());
  EXPECT_TRUE(camera.kit().power_dac()->words().empty()) << "register 76 is another DAC";
}

// The logs of a power-on sequence compare with its table: the IMX461's,
// driven step by step (the waits as Sleep on the virtual clock).
TEST(KitPcieImx4xxX4G3, ASequencesLogsCompareWithItsTableInVirtualMs) {
  KitDalCamera camera(1207);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  ControllerWrite(ctx, 3, 0xC0);  // initialisation: pins 6 and 7 inputs
  // Drops the initialisation write, so that the logs start with the sequence itself.
  camera.kit().power_controller()->ClearLog();
  const uint32_t t0 = camera.clock().Now();

  struct Step {
    // Milliseconds to wait before this step, counted from the step before it, whereas the table
    // further down holds times from the start.
    uint32_t wait;
    enum { kDac, kOut } kind;
    uint32_t channel;  // DAC channel
    double volts;      // DAC volts
    uint8_t out;       // output register 1
  };
  // Register 1 is written whole, so each output value repeats the bits already on: 0x02, 0x06,
  // 0x0E, then 0x2E.
  const Step steps[] = {
      {0, Step::kDac, 1, 4.5, 0},  {2, Step::kOut, 0, 0, 0x02},   {2, Step::kOut, 0, 0, 0x06},
      {2, Step::kOut, 0, 0, 0x0E}, {2, Step::kDac, 8, 4.5, 0},    {0, Step::kDac, 4, 4.6, 0},
      {0, Step::kOut, 0, 0, 0x2E}, {30, Step::kDac, 2, 2.2, 0},
  };
  for (const Step& s : steps) {
    if (s.wait != 0) Sleep(s.wait);
    if (s.kind == Step::kDac) {
      DacWrite(ctx, s.channel, s.volts);
    } else {
      ControllerWrite(ctx, 1, s.out);
    }
  }

  struct DacItem {
    uint32_t at;  // ms after the start
    uint32_t channel;
    double volts;
  };
  // The times are the running sum of the waits. Four waits of 2 ms put channels 8 and 4 at 8, and
  // the wait of 30 puts channel 2 at 38.
  const DacItem dac_table[] = {{0, 1, 4.5}, {8, 8, 4.5}, {8, 4, 4.6}, {38, 2, 2.2}};
  const std::vector<SupplyDac::Entry> dac = camera.kit().supply_dac()->entries();
  // Equal lengths are required first, because the loop runs over the log and uses the same index
  // in the table.
  ASSERT_EQ(std::size(dac_table), dac.size());
  for (size_t i = 0; i < dac.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t0 + dac_table[i].at, dac[i].time_ms);
    EXPECT_EQ(dac_table[i].channel, dac[i].channel);
    EXPECT_NEAR(dac_table[i].volts, dac[i].volts, fakehw::kSupplyDacStepVolts);
  }
  using Change = PowerSequenceController::RailChange;
  EXPECT_EQ((std::vector<Change>{{t0 + 2, 0x02}, {t0 + 4, 0x06}, {t0 + 6, 0x0E}, {t0 + 8, 0x2E}}),
            camera.kit().power_controller()->rail_log());
}

// ---- supply monitors ----

TEST(KitPcieImx4xxX4G3, TheRailsReadOn83And90AsTheSensorsPowerTableSetsThem) {
  struct Case {
    uint32_t model;
    double adj1;
    double adj2;
  };
  // The cameras with sensor type 40 get 1.4 and 1.3 V, those with types 49 and 45 get 1.5 and 1.4
  // V. Register 90 reads the same for them all.
  for (const Case& c : {Case{1205, 1.4, 1.3}, Case{1206, 1.4, 1.3}, Case{1207, 1.5, 1.4},
                        Case{1209, 1.5, 1.4}, Case{1210, 1.5, 1.4}}) {
    SCOPED_TRACE(c.model);
    auto camera = fakehw::PresentPcieKitCamera(c.model, {});
    ASSERT_NE(nullptr, camera);
    Board& board = camera->camera().board;
    EXPECT_EQ(AdsCounts(c.adj1, c.adj2), Read(board, 83));
    EXPECT_EQ(AdsCounts(5.0, 3.3), Read(board, 90));
    EXPECT_EQ(0u, Read(board, 89)) << "the IMX53x board's register stays plain";
  }
}

TEST(KitPcieImx4xxX4G3, TheControllersLoadBitDropsVccAdj2OverTheCable) {
  PcieKitOptions options;
  // Starting from the model's own supply options keeps its rail voltages, so the cable resistance
  // is the one thing that differs.
  options.supply = fakehw::PcieKitImx4xxSupplyOptions(ModelDataOf(1209));
  options.supply->cable_ohms = 0.4;
  KitDalCamera camera(1209, options);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  Board& board = camera.kit().camera().board;

  ControllerWrite(ctx, 1, 0x07);  // powered, no load
  EXPECT_EQ(AdsCounts(1.5, 1.4), Read(board, 83));
  // 0x17 is 0x07 with bit 4 added, and that bit switches the load on.
  ControllerWrite(ctx, 1, 0x17);  // load on
  // The cable and the load form a divider: 1.4 V * 10.06 / (10.06 + 0.4) is about 1.346 V. The
  // first rail keeps its 1.5 V.
  EXPECT_EQ(AdsCounts(1.5, 1.4 * 10.06 / 10.46), Read(board, 83));
  const double u1 = (Read(board, 83) >> 16) * fakehw::kAdsVoltsPerCount;
  // The drop of about 0.0535 V divided by the load current of about 0.134 A gives 0.4 ohm back.
  // The tolerance covers the rounding to monitor counts.
  EXPECT_NEAR(0.4, (1.4 - u1) / (u1 / 10.06), 2e-3) << "the resistance the product computes";
  // The load's current shows on probe 2 (Iadj2) meanwhile.
  Write(board, 86, 2u << 24);
  EXPECT_EQ(SupplyModel::ProbeRawFromAmps(camera.kit().supply()->MeasuredVolts(2) / 10.06),
            Read(board, 86) & 0xFFFF);
  // With the load off the full voltage returns, so the drop follows the controller's output and is
  // not latched.
  ControllerWrite(ctx, 1, 0x07);
  EXPECT_EQ(AdsCounts(1.5, 1.4), Read(board, 83));
}

TEST(KitPcieImx4xxX4G3, TheMainMonitorOn78ReadsTheInputAndTheCurrentOfTheDacOutputs) {
  KitDalCamera camera(1205);
  ASSERT_TRUE(camera.ready());
  Board& board = camera.kit().camera().board;
  // As the product scales register 78.
  const auto volts = [](uint32_t v) { return static_cast<float>((v & 0xFFFF) * 0.000488); };
  // The high half counts current in steps of 1.5e-6 / 0.015, which is 0.1 mA.
  const auto amps = [](uint32_t v) { return static_cast<float>((v >> 16) * 1.5e-6 / 0.015); };

  const uint32_t idle = Read(board, 78);
  EXPECT_NEAR(12.0, volts(idle), 0.0005);
  EXPECT_EQ(0.0f, amps(idle)) << "nothing drawn before the DAC outputs rise";

  DacWrite(camera.ctx(), 4, 4.5);
  DacWrite(camera.ctx(), 8, 4.5);
  // Two outputs at about 4.5 V into 100 ohms draw about 0.09 A together. The voltage goes through
  // the DAC code and back, so that the expectation carries the same rounding as the model.
  const double dac_amps = 2 * fakehw::SupplyDacVolts(fakehw::SupplyDacCode(4.5)) / 100.0;
  const uint32_t powered = Read(board, 78);
  EXPECT_NEAR(12.0, volts(powered), 0.0005);
  // The power drawn at 5 V is carried over to the 12 V input: 5 * 0.09 / 12 is about 0.0375 A, or
  // 375 counts.
  EXPECT_NEAR(5.0 * dac_amps / 12.0, amps(powered), 1e-4);

  // A chosen raw value replaces the reading.
  camera.kit().supply()->SetProbeRaw(fakehw::kProbeMainBus, 10240);
  // 10240 counts * 0.000488 gives 4.99712 V.
  EXPECT_FLOAT_EQ(4.99712f, volts(Read(board, 78)));
}

// ---- options of the other parts ----

TEST(KitPcieImx4xxX4G3, OptionsReplaceEachPartsBehaviour) {
  struct Case {
    const char* what;
    // Changes one option on a fresh set, so the cases do not influence each other.
    std::function<void(PcieKitOptions&)> choose;
    uint32_t address;  // the register that then stays busy
    uint32_t busy_bit;
    uint32_t command;
  };
  const Case cases[] = {
      {"stuck controller",
       [](PcieKitOptions& o) {
         // The optional has to be filled before one of its fields can be set. The command of this
         // case, 0x80010170, writes 1 to controller register 1.
         o.power_controller = fakehw::PcieKitImx4xxControllerOptions({});
         o.power_controller->stuck_busy = true;
       },
       84, kBusy84, 0x80010170u},
      {"power DAC never done",
       [](PcieKitOptions& o) { o.supply_dac = SupplyDac::Options{2, true}; }, 75, 1u,
       0x1030000u},
      {"power stage never done",
       [](PcieKitOptions& o) { o.power_dac = fakehw::PowerStageDac::Options{2, true}; }, 76, 1u,
       0x1030000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Running the same command with default options first shows that the endless busy comes from
    // the option and not from the command.
    for (bool chosen : {false, true}) {
      PcieKitOptions options;
      if (chosen) c.choose(options);
      auto camera = fakehw::PresentPcieKitCamera(1362, {}, options);
      ASSERT_NE(nullptr, camera);
      Board& board = camera->camera().board;
      Write(board, c.address, c.command);
      // Twenty busy reads in a row stand for never done. The limit also keeps the loop from
      // hanging on a stuck part.
      int busy = 0;
      while (busy < 20 && (Read(board, c.address) & c.busy_bit) != 0) ++busy;
      EXPECT_EQ(chosen, busy == 20) << busy;
    }
  }
  // A chosen supply without controller or DAC gets the camera's own.
  PcieKitOptions options;
  options.supply = SupplyModel::Options{};
  options.supply->probes_from_rails = true;
  auto camera = fakehw::PresentPcieKitCamera(1362, {}, options);
  ASSERT_NE(nullptr, camera);
  Board& board = camera->camera().board;
  // Sets bit 4 of output register 1 on the controller directly. The supply sees the load, which
  // shows that it was connected to this camera's controller.
  camera->power_controller()->SetPort(1, 0x10);
  EXPECT_TRUE(camera->supply()->load_on());
  Write(board, 75, (1u << 17) + 0x1010000u + fakehw::SupplyDacCode(2.5));
  Write(board, 86, 6u << 24);
  // Channel 1 at 2.5 V into 100 ohms draws 25 mA, which appears on probe 6 because the probes were
  // told to follow the rails.
  EXPECT_EQ(SupplyModel::ProbeRawFromAmps(2.5 / 100.0), Read(board, 86) & 0xFFFF);
}

TEST(KitPcieImx4xxX4G3, TheClockManagerAndStreamStatusAnswer) {
  // One camera for each of the three sensor types in kModels.
  for (uint32_t model : {1205u, 1207u, 1209u}) {
    SCOPED_TRACE(model);
    fakehw_kit_tests::ExpectClockManagerAndStreamStatus(model);
  }
}

}  // namespace
}  // namespace test_kit_pcie_imx4xx_x4g3_test
