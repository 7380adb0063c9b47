// The kit's PCIe cameras of the IMX530, IMX531 and IMX532 models on the
// X4G3 sensor board (1281-1286, 1555, 1857, 1858, 1863, 1864): the sensor
// behind the register-66 mailbox answering its chip id and colour, the
// SLVS-EC link, the power stage, the supply monitor with its probes, the
// four device id words, and what the options change.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_imx53x_test {
namespace {

using fakehw::Board;
using fakehw::PcieKitCamera;
using fakehw::PcieKitOptions;
using fakehw::PcieModelData;
using fakehw::SensorChip;
using fakehw::SlvsEcLink;
using fakehw::SupplyModel;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::PollUntilClear;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it
constexpr uint32_t kPort = 66;

// A model of the family with what its table rows say and the chip id its
// sensor reports (IMX530, IMX531, IMX532).
struct Model {
  uint32_t id;
  uint32_t sensor_type;
  uint32_t chip_id;
  bool monochrome;
};
// The order matters: the mailbox test picks rows by index (3, 4, 6 and 10), so new rows belong at
// the end.
constexpr Model kModels[] = {
    {1281, 48, 530, true},  {1282, 48, 530, false}, {1283, 47, 531, true},
    {1284, 47, 531, false}, {1285, 46, 532, true},  {1286, 46, 532, false},
    {1555, 48, 530, true},  {1857, 47, 531, false}, {1858, 47, 531, true},
    {1863, 47, 531, false}, {1864, 47, 531, true},
};

// The id and colour bit as the product decodes them from 0xA16 (a) and
// 0xA17 (b).
struct Identity {
  uint32_t id;
  bool monochrome;
  bool operator==(const Identity& o) const { return id == o.id && monochrome == o.monochrome; }
};
// gtest finds this operator through the type's namespace and uses it to print an Identity when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Identity& identity) {
  return out << identity.id << (identity.monochrome ? " mono" : " colour");
}
// The low seven bits of b are the upper part of the number and the top three bits of a are its
// lower part. For 530 in monochrome, b is 0xC2 and a is 0x40: 0xC2 << 3 masked to ten bits is 528,
// plus 2. The mask drops the colour bit, which the shift moves to bit 10.
Identity Decode(uint32_t a, uint32_t b) {
  return {((b << 3) & 0x3FFu) | ((a >> 5) & 7u), (b & 0x80u) != 0};
}
// Reads the registers from the chip itself, without the mailbox, so it works on a camera that has
// no DAL context.
Identity ChipIdentity(SensorChip& chip) {
  return Decode(chip.Reg(fakehw::kImx53xChipIdLow), chip.Reg(fakehw::kImx53xChipIdHigh));
}

PcieModelData DataOf(uint32_t model_id) {
  PcieModelData data;
  // An unknown id is recorded as a failure but the test goes on, with the data as the lookup left
  // it.
  EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data, nullptr)) << model_id;
  return data;
}

uint32_t Read(Board& board, uint32_t address) {
  // The preset value keeps a failed read from passing as a zero register.
  uint32_t value = 0xDEADBEEFu;
  EXPECT_TRUE(board.Read(0, address, &value)) << "register " << address;
  return value;
}

void Write(Board& board, uint32_t address, uint32_t value) {
  EXPECT_TRUE(board.WriteReg(0, address, value)) << "register " << address;
}

// ---- which cameras carry the board ----

TEST(KitPcieImx53x, TheElevenModelsCarryTheX4G3BoardWithTheirOwnChip) {
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.id);
    const PcieModelData data = DataOf(m.id);
    EXPECT_TRUE(fakehw::IsPcieImx53xX4G3Model(data));
    EXPECT_EQ(m.sensor_type, data.sensor_type);
    EXPECT_EQ(8u, data.interface_type);
    // A colour filter value of 1 is what counts as monochrome here.
    EXPECT_EQ(m.monochrome, data.pixel_color_filter == 1) << data.pixel_color_filter;
    EXPECT_FALSE(data.camera_cpu) << "no command window over 64-71 and 86";
    PcieKitCamera camera(data);
    ASSERT_NE(nullptr, camera.sensor_chip());
    EXPECT_NE(nullptr, camera.slvs_link());
    EXPECT_NE(nullptr, camera.power_dac());
    EXPECT_NE(nullptr, camera.supply());
    EXPECT_NE(nullptr, camera.clock_port());
    EXPECT_EQ(nullptr, camera.cmv_chip());
    EXPECT_EQ(nullptr, camera.gsense_chip());
    EXPECT_EQ(nullptr, camera.glt_chip());
    EXPECT_EQ(m.chip_id, fakehw::PcieImx53xChipId(m.sensor_type));
    // The chip's registers must give the same number as the lookup by sensor type, and the colour
    // that the model's table row states.
    EXPECT_EQ((Identity{m.chip_id, m.monochrome}), ChipIdentity(*camera.sensor_chip()));
    EXPECT_TRUE(camera.sensor_chip()->InStandby()) << "the sensor powers up in standby";
  }
}

TEST(KitPcieImx53x, OtherModelsKeepTheirBoards) {
  struct Other {
    uint32_t id;
    const char* what;
    bool power_dac;
    bool sensor_chip;
  };
  // The two flags say which parts a camera still has. The GLT5009BSI camera shares the power stage
  // on 76 but has neither a SensorChip nor the supply monitor.
  const Other others[] = {
      {149, "IMX174", false, true},          {1344, "GLT5009BSI", true, false},
      {200, "GSENSE2020", false, false},     {194, "CMV4000", false, false},
      {944, "IMX542 board, type 41", false, true},
      {1628, "IMX542 board, type 63", false, true},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.what);
    const PcieModelData data = DataOf(o.id);
    EXPECT_FALSE(fakehw::IsPcieImx53xX4G3Model(data));
    PcieKitCamera camera(data);
    EXPECT_EQ(nullptr, camera.slvs_link());
    EXPECT_EQ(nullptr, camera.supply());
    EXPECT_EQ(o.power_dac, camera.power_dac() != nullptr);
    EXPECT_EQ(o.sensor_chip, camera.sensor_chip() != nullptr);
  }
  // A sensor type outside this family yields 0 instead of a chip id.
  EXPECT_EQ(0u, fakehw::PcieImx53xChipId(41));
  EXPECT_EQ(0u, fakehw::PcieImx53xChipId(12));
}

// ---- the chip behind the mailbox ----

// A sensor register read through the DAL's register slots as the mailbox
// handlers make it.
uint32_t MailboxRead(DAL_Context* ctx, uint32_t address) {
  // Bit 15 of the address marks a read in this dialect, so reading 0xA16 sends 0x8A1600. Without
  // that bit the word is a write.
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kPort, (address | 0x8000u) << 8));
  uint32_t word = 0;
  PollUntilClear(ctx, kUnit, kPort, SensorChip::kBusy, &word);
  return word & 0xFFu;
}

TEST(KitPcieImx53x, TheChipAnswersItsIdAndColourThroughRegister66) {
  // These rows are 1285, 1284, 1555 and 1864, which cover the three chip ids and both colours.
  for (const Model& m : {kModels[4], kModels[3], kModels[6], kModels[10]}) {
    SCOPED_TRACE(m.id);
    KitDalCamera camera(m.id);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    // C++ leaves open which argument is evaluated first. Both orders give the same result, because
    // a MailboxRead completes its command and its poll before the other one begins.
    const Identity reported = Decode(MailboxRead(ctx, 0xA16), MailboxRead(ctx, 0xA17));
    EXPECT_EQ((Identity{m.chip_id, m.monochrome}), reported);
    // Standby follows register 0x200 written through the mailbox.
    SensorChip* chip = camera.kit().sensor_chip();
    ASSERT_TRUE(chip->InStandby());
    // Without the read mark this word writes 0 to register 0x200, which takes the sensor out of
    // standby.
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kPort, 0x200u << 8));
    PollUntilClear(ctx, kUnit, kPort, SensorChip::kBusy);
    EXPECT_FALSE(chip->InStandby());
    // The two identity reads must leave no trace in the write log.
    EXPECT_EQ((std::vector<SensorChip::WriteRecord>{{0x200, 0}}), chip->writes());
  }
}

TEST(KitPcieImx53x, AChosenIdOrColourReplacesTheModelsOwn) {
  struct Case {
    const char* what;
    uint32_t model;
    // An empty id or colour keeps what the model would report. Model 1283 with just the number 530
    // chosen stays monochrome.
    std::optional<uint32_t> id;
    std::optional<bool> monochrome;
    Identity expected;
  };
  // 0x3FF is the largest number that the ten bits in the two identity registers can hold.
  const Case cases[] = {
      {"another number", 1283, 530, std::nullopt, {530, true}},
      {"the other colour", 1283, std::nullopt, false, {531, false}},
      {"both", 1286, 535, true, {535, true}},
      {"a number beyond the type table", 1555, 0x3FF, false, {0x3FF, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.imx53x_chip_id = c.id;
    options.imx53x_monochrome = c.monochrome;
    auto camera = fakehw::PresentPcieKitCamera(c.model, {}, options);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(c.expected, ChipIdentity(*camera->sensor_chip()));
  }

  // Over chosen chip options: those stay, the identity is replaced.
  PcieKitOptions options;
  options.sensor_chip = fakehw::Imx53xChipOptions(531, true);
  // A preset of 0 starts the chip out of standby. Finding it so at the end shows that replacing
  // the id left the other chosen registers alone.
  options.sensor_chip->registers[0x200] = 0;
  options.imx53x_chip_id = 532;
  auto camera = fakehw::PresentPcieKitCamera(1283, {}, options);
  ASSERT_NE(nullptr, camera);
  // The options were built for 531 in monochrome and just the number was replaced, so the colour
  // has to survive.
  EXPECT_EQ((Identity{532, true}), ChipIdentity(*camera->sensor_chip()));
  EXPECT_FALSE(camera->sensor_chip()->InStandby());
}

// ---- the SLVS-EC link ----

// One training as the board's training makes it (bit 13 cleared, then set)
// and whether register 64 then reports it done.
bool TrainOnce(Board& board) {
  // This word has bit 13 clear, so the two writes are 0x0C83 and 0x2C83. The first one is needed
  // for a repeated training, where the bit is still set from the last one and would otherwise show
  // no change.
  const uint32_t others = 0x0C83;
  Write(board, 64, others & ~(1u << 13));
  Write(board, 64, others | (1u << 13));
  return (Read(board, 64) & (1u << 13)) != 0;
}

TEST(KitPcieImx53x, TheLinkLocksOnTheStartItsOptionsName) {
  struct Case {
    const char* what;
    std::optional<SlvsEcLink::Options> link;
    bool locked_before;
    std::vector<bool> after_starts;
  };
  SlvsEcLink::Options fourth = fakehw::PcieKitSlvsLinkOptions({});
  fourth.lock_after_starts = 4;
  SlvsEcLink::Options never = fakehw::PcieKitSlvsLinkOptions({});
  never.lock = SlvsEcLink::Lock::kNever;
  SlvsEcLink::Options up = fakehw::PcieKitSlvsLinkOptions({});
  // This link reports its lock before any training, so the check ahead of the first start expects
  // true for this case alone.
  up.initially_locked = true;
  const Case cases[] = {
      {"default: the first start", std::nullopt, false, {true, true}},
      {"the fourth start", fourth, false, {false, false, false, true}},
      {"never", never, false, std::vector<bool>(10, false)},
      {"locked from power-up", up, true, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.slvs_link = c.link;
    auto camera = fakehw::PresentPcieKitCamera(1284, {}, options);
    ASSERT_NE(nullptr, camera);
    Board& board = camera->camera().board;
    // Has to be read before the first training, which may change the lock.
    EXPECT_EQ(c.locked_before, (Read(board, 64) & (1u << 13)) != 0);
    std::vector<bool> seen;
    for (size_t i = 0; i < c.after_starts.size(); ++i) seen.push_back(TrainOnce(board));
    EXPECT_EQ(c.after_starts, seen);
    // Starts are counted whether they lock or not: the case that never locks still reaches ten.
    EXPECT_EQ(static_cast<int>(c.after_starts.size()), camera->slvs_link()->starts());
    // The transceivers report ready (register 80 bit 6) after their reset
    // exactly when the link is locked.
    Write(board, 80, 0x40);
    Write(board, 80, 0);
    // With no trainings listed, back() on the empty vector would be undefined, so the state before
    // training is expected instead.
    EXPECT_EQ(c.after_starts.empty() ? c.locked_before : c.after_starts.back(),
              (Read(board, 80) & 0x40u) != 0);
  }
}

TEST(KitPcieImx53x, ALinkThatLocksOutOfStandbyAsksTheCamerasChip) {
  PcieKitOptions options;
  options.slvs_link = fakehw::PcieKitSlvsLinkOptions({});
  options.slvs_link->lock = SlvsEcLink::Lock::kOutOfStandby;
  auto camera = fakehw::PresentPcieKitCamera(1281, {}, options);
  ASSERT_NE(nullptr, camera);
  Board& board = camera->camera().board;
  EXPECT_FALSE(TrainOnce(board)) << "the sensor is still in standby";
  // Writing 0 to 0x200 ends standby. The link must ask the chip again at the next start, since the
  // same training failed a moment ago.
  camera->sensor_chip()->SetReg(0x200, 0);
  EXPECT_TRUE(TrainOnce(board));
}

// ---- the power stage ----

// Reads of register 76 after a DAC word that still show busy (bit 0), at
// most 20.
int BusyReads(Board& board) {
  // The word is 0x31234. Its bit 0 is clear, so a busy bit seen in the reads comes from the power
  // stage and not from an echo of the word.
  Write(board, 76, (1u << 16) + (1u << 17) + 0x1234u);
  // The limit ends the loop on a stage that never finishes, so a result of 20 means it was busy
  // throughout.
  int busy = 0;
  while (busy < 20 && (Read(board, 76) & 1u) != 0) ++busy;
  return busy;
}

TEST(KitPcieImx53x, ThePowerStageOn76ClearsUnlessItsOptionsSayNever) {
  // 1344: the GLT5009BSI camera's power stage takes the same options.
  for (uint32_t model : {1285u, 1863u, 1344u}) {
    SCOPED_TRACE(model);
    auto plain = fakehw::PresentPcieKitCamera(model, {});
    ASSERT_NE(nullptr, plain);
    ASSERT_NE(nullptr, plain->power_dac());
    EXPECT_EQ(2, BusyReads(plain->camera().board));
    // The word written is logged once, and the polling reads add nothing.
    EXPECT_EQ(1u, plain->power_dac()->words().size());

    PcieKitOptions options;
    options.power_dac = fakehw::PowerStageDac::Options{};
    // The flag lives inside the optional, which therefore needs default options first.
    options.power_dac->never_done = true;
    auto stuck = fakehw::PresentPcieKitCamera(model, {}, options);
    ASSERT_NE(nullptr, stuck);
    EXPECT_EQ(20, BusyReads(stuck->camera().board));
  }
}

// ---- the supply monitor ----

uint32_t Counts(double low, double high) {
  return SupplyModel::AdsCount(low) | static_cast<uint32_t>(SupplyModel::AdsCount(high)) << 16;
}

TEST(KitPcieImx53x, TheSupplyRailsReadOn89And90AsTheModelsPowerTableSetsThem) {
  struct Case {
    uint32_t model;
    double adj1;
    double adj2;
  };
  // 1857 and 1858 have the same sensor type as 1864 but higher rails, 1.8 and 1.7 V against 1.4
  // and 1.3 V, so the voltages cannot be derived from the sensor type.
  for (const Case& c : {Case{1281, 1.4, 1.3}, Case{1286, 1.4, 1.3}, Case{1857, 1.8, 1.7},
                        Case{1858, 1.8, 1.7}, Case{1864, 1.4, 1.3}}) {
    SCOPED_TRACE(c.model);
    auto camera = fakehw::PresentPcieKitCamera(c.model, {});
    ASSERT_NE(nullptr, camera);
    Board& board = camera->camera().board;
    EXPECT_EQ(Counts(c.adj1, c.adj2), Read(board, 89));
    EXPECT_EQ(Counts(5.0, 3.3), Read(board, 90));
    // Without cable resistance the measurement step reads the same.
    Write(board, 76, 6u << 27);
    EXPECT_TRUE(camera->supply()->load_on());
    EXPECT_EQ(Counts(c.adj1, c.adj2), Read(board, 89));
    EXPECT_EQ(0u, Read(board, 83)) << "register 83 is the exposure zone word here";
  }
}

TEST(KitPcieImx53x, CableResistanceLowersChannel2UnderTheMeasurementStep) {
  const PcieModelData data = DataOf(1283);
  PcieKitOptions options;
  options.supply = fakehw::PcieKitImx53xSupplyOptions(data);
  options.supply->cable_ohms = 0.3;
  auto camera = fakehw::PresentPcieKitCamera(1283, {}, options);
  ASSERT_NE(nullptr, camera);
  Board& board = camera->camera().board;

  // Mask 2 powers the camera without a load, which gives the reference voltage for the drop
  // measured with mask 6.
  Write(board, 76, 2u << 27);  // powered up: no load
  const double a = (Read(board, 89) >> 16) * fakehw::kAdsVoltsPerCount;
  Write(board, 76, 6u << 27);  // measurement step A
  const double b = (Read(board, 89) >> 16) * fakehw::kAdsVoltsPerCount;
  EXPECT_DOUBLE_EQ(1.3, a);
  EXPECT_LT(b, a);
  // The current through the cable is b / kSupplyLoadOhms, so the drop a - b divided by it gives
  // the resistance. The tolerance covers the rounding to counts.
  EXPECT_NEAR(0.3, (a - b) * fakehw::kSupplyLoadOhms / b, 2e-3);
  Write(board, 76, 0);  // the zero record ends the load
  EXPECT_DOUBLE_EQ(1.3, (Read(board, 89) >> 16) * fakehw::kAdsVoltsPerCount);

  // A no-load voltage far from the table's, changed while presented.
  camera->supply()->SetChannelVolts(2, 1.5);
  // Just the second channel moves, to 1.5 V in the high half. The low half keeps the 1.4 V of the
  // model.
  EXPECT_EQ(Counts(1.4, 1.5), Read(board, 89));
}

// The probe's voltage as the product computes it from register 86.
float ProbeVolts(Board& board, uint8_t probe) {
  // The probe number goes to bit 24 and up, and the read that follows answers for that probe, so
  // the order of the two accesses matters.
  Write(board, 86, static_cast<uint32_t>(probe) << 24);
  return static_cast<float>((Read(board, 86) & 0xFFFFu) * 0.000488);
}

TEST(KitPcieImx53x, Probe3ReadsNotBelow135VoltsUnlessChosenLower) {
  auto plain = fakehw::PresentPcieKitCamera(1863, {});
  ASSERT_NE(nullptr, plain);
  const float standard = ProbeVolts(plain->camera().board, 3);
  EXPECT_GE(standard, 1.35);
  // The two bounds leave room for a single count: 2767 * 0.000488 is 1.3503 V, while 2766 falls
  // below 1.35 and 2768 exceeds 1.3505.
  EXPECT_LT(standard, 1.3505);

  PcieKitOptions options;
  options.supply = fakehw::PcieKitImx53xSupplyOptions(DataOf(1864));
  // 1.30 V corresponds to 2664 counts, which read as 1.30003 V. That meets the chosen limit and
  // stays well under the standard reading.
  options.supply->probe_raw[3] = SupplyModel::ProbeRawNotBelowVolts(1.30);
  auto low = fakehw::PresentPcieKitCamera(1864, {}, options);
  ASSERT_NE(nullptr, low);
  const float lowered = ProbeVolts(low->camera().board, 3);
  EXPECT_GE(lowered, 1.30);
  EXPECT_LT(lowered, 1.35);
  // One call of ProbeVolts selects the probe once, and the read does not add a second entry.
  EXPECT_EQ((std::vector<uint8_t>{3}), low->supply()->probe_selects());
}

// ---- the device id ----

TEST(KitPcieImx53x, RegisterTwelveLatchesTheFourDeviceIdWords) {
  const uint64_t board_id = fakehw::PcieSensorBoardId(1858);
  struct Case {
    const char* what;
    uint32_t model;
    std::optional<std::array<uint32_t, 4>> words;
    std::vector<uint32_t> expected;  // registers 12, 13, 84, 85
  };
  const Case cases[] = {
      {"the model's own",
       1858,
       std::nullopt,
       {static_cast<uint32_t>(board_id), static_cast<uint32_t>(board_id >> 32), 1858,
        fakehw::kPcieImx53xDeviceIdWord85}},
      {"chosen words", 1863, std::array<uint32_t, 4>{4, 3, 2, 1}, {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.device_id_words = c.words;
    auto camera = fakehw::PresentPcieKitCamera(c.model, {}, options);
    ASSERT_NE(nullptr, camera);
    Board& board = camera->camera().board;
    fakehw::VirtualClock clock(0);
    // The clock is attached before the write to register 12, because the latching is timed on it.
    board.AttachClock(&clock);
    Write(board, 12, 1);
    // Read ahead of the wait, this shows that the words appear after a delay and not with the
    // write itself.
    EXPECT_EQ(0u, Read(board, 85)) << "not latched yet";
    clock.Advance(20);  // the product's wait
    EXPECT_EQ(c.expected, (std::vector<uint32_t>{Read(board, 12), Read(board, 13),
                                                 Read(board, 84), Read(board, 85)}));
    // The clock is declared after the camera and is destroyed first at the end of the loop body.
    // Without detaching, the board would be left pointing to a dead clock.
    board.DetachClock();
  }
}

TEST(KitPcieImx53x, TheBoardCarriesTheClockManagerAndTheStreamStatus) {
  // One camera each of sensor types 48 and 47.
  for (uint32_t model : {1282u, 1857u}) {
    SCOPED_TRACE(model);
    fakehw_kit_tests::ExpectClockManagerAndStreamStatus(model);
  }
}

}  // namespace
}  // namespace test_kit_pcie_imx53x_test
