// The kit's PCIe cameras of the IMX661 models on the X4G3 sensor board (1787,
// 1788): the sensor in the IMX4xx dialect, the SLVS-EC training handshake
// on bit 13, the 16-pin power-sequence controller on 84, the supply
// monitors with their measurement load, and what the options change.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/fake_hw_kit_tests/kit_imx4xx.h"
#include "tests/support/fake_hw_kit_tests/kit_imx5xx.h"

namespace test_kit_pcie_imx661_test {
namespace {

using fakehw::Board;
using fakehw::PcieKitCamera;
using fakehw::PcieKitOptions;
using fakehw::PcieModelData;
using fakehw::PowerSequenceController;
using fakehw::SensorChip;
using fakehw::SlvsEcLink;
using fakehw::SupplyModel;
using fakehw_kit_tests::Imx4xxRead;
using fakehw_kit_tests::Imx4xxSensorRead;
using fakehw_kit_tests::Imx4xxWrite;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::ModelDataOf;
using fakehw_kit_tests::PollUntilClear;
using fakehw_kit_tests::PortRead;
using fakehw_kit_tests::PortWrite;

constexpr uint32_t kTrainedBit = 1u << 13;
constexpr uint32_t kReadyBit = 1u << 6;

uint32_t AdsCounts(double low, double high) {
  return SupplyModel::AdsCount(low) | static_cast<uint32_t>(SupplyModel::AdsCount(high)) << 16;
}

// A sensor register write in the IMX4xx dialect, through register 66.
void SensorWrite(DAL_Context* ctx, uint32_t address, uint8_t value) {
  Imx4xxWrite(ctx, 66, 0x01000000u | address << 8 | value);
  PollUntilClear(ctx, fakehw_kit_tests::kImx4xxCameraUnit, 66, SensorChip::kBusy);
}

// ---- which cameras carry the board ----

TEST(KitPcieImx661, TheTwoModelsCarryTheBoardsParts) {
  EXPECT_EQ((std::set<uint32_t>{1787, 1788}),
            fakehw_kit_tests::TableRowsOf(fakehw::IsPcieImx661Model));
  for (uint32_t id : {1787u, 1788u}) {
    SCOPED_TRACE(id);
    const PcieModelData data = ModelDataOf(id);
    EXPECT_EQ(69u, data.sensor_type);
    EXPECT_FALSE(fakehw::IsPcieImx4xxX4G3Model(data));
    EXPECT_FALSE(fakehw::IsPcieImx53xX4G3Model(data));
    PcieKitCamera camera(data);
    ASSERT_NE(nullptr, camera.sensor_chip());
    EXPECT_FALSE(camera.sensor_chip()->Decode(0x1FFFu << 8).write) << "the IMX4xx dialect";
    EXPECT_NE(nullptr, camera.slvs_link());
    ASSERT_NE(nullptr, camera.power_controller());
    EXPECT_EQ(PowerSequenceController::Layout::kDualPort, camera.power_controller()->layout());
    EXPECT_NE(nullptr, camera.power_dac());
    EXPECT_NE(nullptr, camera.supply());
    EXPECT_NE(nullptr, camera.clock_port());
    EXPECT_NE(nullptr, camera.lens_port());
    EXPECT_NE(nullptr, camera.lens_channel());
    EXPECT_EQ(nullptr, camera.supply_dac()) << "register 75 holds the line period";
    EXPECT_EQ(nullptr, camera.burst_unit());
  }
  fakehw_kit_tests::ExpectClockManagerAndStreamStatus(1787);
}

// The sensor file keeps its timing and control words in these registers: no
// model of another board may claim them.
TEST(KitPcieImx661, ControlWordsAreRegistersThatReadBackAsWritten) {
  KitDalCamera camera(1788);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  for (uint32_t address : {65u, 68u, 70u, 71u, 75u, 78u, 87u, 88u, 94u, 120u, 121u}) {
    SCOPED_TRACE(address);
    const uint32_t value = 0x00A50000u | address;
    Imx4xxWrite(ctx, address, value);
    EXPECT_EQ(value, Imx4xxRead(ctx, address));
  }
  EXPECT_TRUE(camera.kit().power_dac()->words().empty());
}

// The device id latch on 12 and 13, as on every kit PCIe camera.
TEST(KitPcieImx661, TheDeviceIdLatchAnswersTheSensorBoardsId) {
  KitDalCamera camera(1787);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  Imx4xxWrite(ctx, 12, 1);
  camera.clock().Advance(20);
  const uint64_t id = fakehw::PcieSensorBoardId(1787);
  EXPECT_EQ(static_cast<uint32_t>(id), Imx4xxRead(ctx, 12));
  EXPECT_EQ(static_cast<uint32_t>(id >> 32), Imx4xxRead(ctx, 13));
}

// ---- the sensor ----

TEST(KitPcieImx661, SensorRegistersReadBackThroughRegister66) {
  struct Case {
    const char* what;
    uint32_t address;
    uint8_t at_power_up;
    uint8_t written;
  };
  const Case cases[] = {
      {"the mode register", fakehw::kImx661ModeAddress, 0x00, 0x26},
      {"the highest address", 0x1FFF, 0x00, 0x5A},
      {"the flip bits", 0x0108, 0x00, 0x34},
      {"standby, set at power-up", fakehw::kImx661StandbyAddress, 0x01, 0x00},
  };
  KitDalCamera camera(1787);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  SensorChip* chip = camera.kit().sensor_chip();
  EXPECT_TRUE(chip->InStandby());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.at_power_up, Imx4xxSensorRead(ctx, c.address));
    SensorWrite(ctx, c.address, c.written);
    EXPECT_EQ(c.written, Imx4xxSensorRead(ctx, c.address));
    EXPECT_EQ(c.written, chip->writes().back().value);
    EXPECT_EQ(c.address, chip->writes().back().address);
  }
  EXPECT_FALSE(chip->InStandby()) << "0x0100 := 0 takes the sensor out of standby";
}

TEST(KitPcieImx661, AChosenChipAnswersItsOwnRegisters) {
  PcieKitOptions options;
  options.sensor_chip = fakehw::PcieKitImx661Options(ModelDataOf(1788));
  options.sensor_chip->registers[fakehw::kImx661ModeAddress] = 0x08;
  options.sensor_chip->registers[0x0113] = 0x1C;
  KitDalCamera camera(1788, options);
  ASSERT_TRUE(camera.ready());
  EXPECT_EQ(0x08, Imx4xxSensorRead(camera.ctx(), fakehw::kImx661ModeAddress));
  EXPECT_EQ(0x1C, Imx4xxSensorRead(camera.ctx(), 0x0113));
  EXPECT_TRUE(camera.kit().sensor_chip()->InStandby()) << "the chosen options keep the standby";
}

// ---- the training handshake ----

struct Training {
  bool trained;  // register 64 bit 13 after the start
  bool ready;    // register 80 bit 6 after the transceiver reset
};

// One training attempt as the sensor file makes it: register 64 with bit 13
// cleared (the standby change), then set; a wait; the transceiver reset
// pulse on register 80; then the two status bits.
Training TrainOnce(KitDalCamera& camera, uint32_t start_bit = kTrainedBit) {
  DAL_Context* ctx = camera.ctx();
  const uint32_t word = Imx4xxRead(ctx, 64) & ~kTrainedBit;
  Imx4xxWrite(ctx, 64, word);
  Imx4xxWrite(ctx, 64, word | start_bit);
  camera.clock().Advance(80);
  const uint32_t control = Imx4xxRead(ctx, 80) & 0x3Fu;
  Imx4xxWrite(ctx, 80, control | kReadyBit);
  Imx4xxWrite(ctx, 80, control);
  camera.clock().Advance(2);
  return {(Imx4xxRead(ctx, 64) & kTrainedBit) != 0, (Imx4xxRead(ctx, 80) & kReadyBit) != 0};
}

TEST(KitPcieImx661, TheLinkTrainsOnBit13AsItsOptionsSay) {
  const SlvsEcLink::Options standard = fakehw::PcieKitImx661LinkOptions(ModelDataOf(1787));
  SlvsEcLink::Options third = standard;
  third.lock_after_starts = 3;
  SlvsEcLink::Options never = standard;
  never.lock = SlvsEcLink::Lock::kNever;
  SlvsEcLink::Options not_ready = standard;
  not_ready.never_ready = true;
  struct Case {
    const char* what;
    std::optional<SlvsEcLink::Options> link;
    std::vector<bool> trained;
    bool ready_when_trained;
  };
  const Case cases[] = {
      {"default: the first start locks", std::nullopt, {true, true}, true},
      {"the third start locks", third, {false, false, true, true}, true},
      {"never locks", never, {false, false, false}, false},
      {"locks, transceivers never ready", not_ready, {true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.slvs_link = c.link;
    KitDalCamera camera(1787, options);
    ASSERT_TRUE(camera.ready());
    std::vector<bool> trained;
    for (size_t i = 0; i < c.trained.size(); ++i) {
      const Training t = TrainOnce(camera);
      trained.push_back(t.trained);
      EXPECT_EQ(t.trained && c.ready_when_trained, t.ready) << "attempt " << i + 1;
    }
    EXPECT_EQ(c.trained, trained);
    EXPECT_EQ(static_cast<int>(c.trained.size()), camera.kit().slvs_link()->starts());
    EXPECT_EQ(static_cast<int>(c.trained.size()), camera.kit().slvs_link()->gtp_resets());
  }
}

TEST(KitPcieImx661, OtherWritesOfRegister64NeitherStartNorEndATraining) {
  KitDalCamera camera(1788);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  // Bit 1, the IMX4xx boards' start, starts nothing here.
  EXPECT_FALSE(TrainOnce(camera, 1u << 1).trained);
  EXPECT_EQ(0, camera.kit().slvs_link()->starts());
  ASSERT_TRUE(TrainOnce(camera).trained);
  // The write after a training (bits 13 and 14 cleared, bit 0 set) keeps
  // the lock.
  Imx4xxWrite(ctx, 64, (Imx4xxRead(ctx, 64) & ~0x6000u) | 1u);
  EXPECT_EQ(kTrainedBit | 1u, Imx4xxRead(ctx, 64) & (kTrainedBit | 1u));
  EXPECT_EQ(1, camera.kit().slvs_link()->starts());
  // Setting bit 13 again starts a training; keeping it set does not.
  Imx4xxWrite(ctx, 64, 0x4C80u | kTrainedBit);
  Imx4xxWrite(ctx, 64, 0x4C81u | kTrainedBit);
  EXPECT_EQ(2, camera.kit().slvs_link()->starts());
}

// With the lock rule that asks the sensor, a training locks only once the
// sensor is out of standby (sensor 0x0100 := 0).
TEST(KitPcieImx661, ALinkThatAsksTheSensorLocksOutOfStandbyOnly) {
  PcieKitOptions options;
  options.slvs_link = fakehw::PcieKitImx661LinkOptions(ModelDataOf(1787));
  options.slvs_link->lock = SlvsEcLink::Lock::kOutOfStandby;
  KitDalCamera camera(1787, options);
  ASSERT_TRUE(camera.ready());
  EXPECT_FALSE(TrainOnce(camera).trained) << "the sensor powers up in standby";
  SensorWrite(camera.ctx(), fakehw::kImx661StandbyAddress, 0);
  EXPECT_TRUE(TrainOnce(camera).trained);
  SensorWrite(camera.ctx(), fakehw::kImx661StandbyAddress, 1);
  EXPECT_FALSE(TrainOnce(camera).trained);
}

// ---- the controller on 84 ----

// What Initialize reads before it powers up: controller registers 2, 6, 3
// and 7, with and without supplies left on.
TEST(KitPcieImx661, SuppliesFoundOnShowInPorts2And3WithEveryPinAnOutput) {
  struct Case {
    const char* what;
    std::optional<uint16_t> found_on;
    uint8_t r2;
    uint8_t r3;
  };
  const Case cases[] = {
      {"nothing on", std::nullopt, 0x00, 0x00},
      {"the first supply", 0x0001, 0x01, 0x00},
      {"stopped after the power-on sequence", 0x246F, 0x6F, 0x24},
      {"bit 2 of port 3 only", 0x0400, 0x00, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.supplies_found_on = c.found_on;
    KitDalCamera camera(1787, options);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    uint8_t r2 = 0xEE, r3 = 0xEE, r6 = 0xEE, r7 = 0xEE;
    PortRead(ctx, 84, 2, &r2);
    PortRead(ctx, 84, 6, &r6);
    PortRead(ctx, 84, 3, &r3);
    PortRead(ctx, 84, 7, &r7);
    EXPECT_EQ(c.r2, r2);
    EXPECT_EQ(c.r3, r3);
    EXPECT_EQ(0, r6) << "every pin an output";
    EXPECT_EQ(0, r7);
    EXPECT_EQ(c.found_on.value_or(0), camera.kit().power_controller()->Rails());
    uint8_t r1 = 0xEE;
    PortRead(ctx, 84, 1, &r1);
    EXPECT_EQ(0, r1) << "the 8-pin output port is not this board's";
  }
}

// The supplies on are the output bits whose direction bit is 0, over both
// ports, logged with their times: the enable's first writes and the
// power-on sequence's last steps.
TEST(KitPcieImx661, TheRailsFollowPorts2And3UnderTheirDirections) {
  KitDalCamera camera(1788);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  PowerSequenceController* controller = camera.kit().power_controller();
  const uint32_t t0 = camera.clock().Now();
  struct Step {
    uint32_t wait;
    uint8_t reg;
    uint8_t value;
  };
  const Step steps[] = {{0, 2, 0x00}, {0, 3, 0x20}, {0, 6, 0x00}, {0, 7, 0xCB},
                        {5, 2, 0x0F}, {10, 2, 0x6F}, {10, 3, 0x24}, {1, 3, 0x34}};
  for (const Step& s : steps) {
    camera.clock().Advance(s.wait);
    EXPECT_EQ(1, PortWrite(ctx, 84, s.reg, s.value)) << "one busy read per command";
  }
  using Change = PowerSequenceController::RailChange;
  EXPECT_EQ((std::vector<Change>{{t0, 0x2000},
                                 {t0 + 5, 0x200F},
                                 {t0 + 15, 0x206F},
                                 {t0 + 25, 0x246F},
                                 {t0 + 26, 0x346F}}),
            controller->rail_log())
      << "register 7 makes pins 8, 9, 11, 14 and 15 inputs";
  uint8_t byte = 0;
  PortRead(ctx, 84, 3, &byte);
  EXPECT_EQ(0x34, byte);
}

TEST(KitPcieImx661, AStuckControllerStaysBusyForEver) {
  struct Case {
    const char* what;
    bool stuck;
  };
  for (const Case& c : {Case{"default", false}, Case{"stuck", true}}) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.power_controller = fakehw::PcieKitImx661ControllerOptions(ModelDataOf(1787));
    options.power_controller->stuck_busy = c.stuck;
    auto camera = fakehw::PresentPcieKitCamera(1787, {}, options);
    ASSERT_NE(nullptr, camera);
    const uint32_t read_port_2 = 0x80000071u | 2u << 8;
    EXPECT_EQ(c.stuck, fakehw_kit_tests::StaysBusy(camera->camera().board, 84, read_port_2,
                                                   fakehw_kit_tests::kPortBusy));
    EXPECT_EQ(PowerSequenceController::Layout::kDualPort, camera->power_controller()->layout());
  }
}

// ---- supply monitors ----

// The voltage-drop measurement reads VCC_ADJ2 without and with the load
// (controller register 2 bit 4): the pair lies within the product's plus or
// minus 10 % of the nominal 1.3 V and gives back the cable's resistance.
TEST(KitPcieImx661, TheLoadBitOfPort2DropsVccAdj2OverTheCable) {
  KitDalCamera camera(1787);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  EXPECT_EQ(AdsCounts(1.4, 1.3), Imx4xxRead(ctx, 83));
  EXPECT_EQ(AdsCounts(5.0, 3.3), Imx4xxRead(ctx, 90));

  PortWrite(ctx, 84, 2, 0x6F);
  const double v1 = (Imx4xxRead(ctx, 83) >> 16) * fakehw::kAdsVoltsPerCount;
  PortWrite(ctx, 84, 2, 0x7F);  // the load on
  const uint32_t loaded = Imx4xxRead(ctx, 83);
  const double v2 = (loaded >> 16) * fakehw::kAdsVoltsPerCount;
  EXPECT_EQ(AdsCounts(1.4, 1.3 * 10.06 / (10.06 + fakehw::kPcieImx661CableOhms)), loaded);
  EXPECT_DOUBLE_EQ(1.3, v1);
  EXPECT_LT(v2, v1);
  EXPECT_GT(v1, 1.3 * 0.9);
  EXPECT_LT(v1, 1.3 * 1.1);
  EXPECT_NEAR(fakehw::kPcieImx661CableOhms, (v1 - v2) / (v2 / 10.06), 3e-3)
      << "the resistance the product computes";
  PortWrite(ctx, 84, 2, 0x6F);
  EXPECT_EQ(AdsCounts(1.4, 1.3), Imx4xxRead(ctx, 83));

  // The IMX4xx boards' load bit, port 1 bit 4, loads nothing here.
  PortWrite(ctx, 84, 1, 0x10);
  EXPECT_EQ(AdsCounts(1.4, 1.3), Imx4xxRead(ctx, 83));
}

TEST(KitPcieImx661, TheProbesOn86FollowTheRails) {
  KitDalCamera camera(1788);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  const auto probe = [ctx](uint8_t code) {
    Imx4xxWrite(ctx, 86, static_cast<uint32_t>(code) << 24);
    const uint32_t word = Imx4xxRead(ctx, 86);
    EXPECT_EQ(code, word >> 24) << "the selected code stays in bits 24-31";
    return word & 0xFFFFu;
  };
  PortWrite(ctx, 84, 2, 0x10);  // the load on
  const double adj2 = 1.3 * 10.06 / (10.06 + fakehw::kPcieImx661CableOhms);
  struct Case {
    uint8_t code;
    uint16_t raw;
  };
  const Case cases[] = {
      {fakehw::kProbeMainBus, SupplyModel::ProbeRawFromVolts(12.0)},
      {fakehw::kProbeAdj2Bus, SupplyModel::ProbeRawFromVolts(adj2)},
      {fakehw::kProbeAdj2Sense, SupplyModel::ProbeRawFromAmps(adj2 / 10.06)},
      {fakehw::kProbeAdj1Bus, SupplyModel::ProbeRawFromVolts(1.4)},
      {fakehw::kProbeAdj1Sense, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.code});
    EXPECT_EQ(c.raw, probe(c.code));
  }
  PortWrite(ctx, 84, 2, 0x00);
  EXPECT_EQ(0u, probe(fakehw::kProbeAdj2Sense)) << "no load current once it is off";
}

}  // namespace
}  // namespace test_kit_pcie_imx661_test
