// The kit's PCIe cameras of the Sony IMX25x models (sensor types 19, 22, 24,
// 25 and 50 on interface types 3 and 7; types 29 and 30 on the data of
// another model): the sensor behind the register-66 mailbox with its die
// thermometer, the clock manager, the stream status and the exposure-burst
// unit on register 73.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/fake_hw_kit_tests/kit_imx5xx.h"

namespace test_kit_pcie_imx250_test {
namespace {

using fakehw::PcieKitCamera;
using fakehw::PcieKitOptions;
using fakehw::PcieModelData;
using fakehw::SensorChip;
using fakehw_kit_tests::ExpectMailboxCamera;
using fakehw_kit_tests::ExpectPortStaysBusy;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::MailboxRead;
using fakehw_kit_tests::ModelDataOf;
using fakehw_kit_tests::PollUntilClear;
using fakehw_kit_tests::TableRowsOf;
using W = SensorChip::WriteRecord;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it
constexpr uint32_t kPort = 66;
constexpr uint32_t kBurstRegister = 73;

// A model of the family with what its table row says.
struct Model {
  uint32_t id;
  uint32_t sensor_type;
  uint32_t interface_type;
};
constexpr Model kModels[] = {
    {160, 19, 3},  {159, 19, 3},  {193, 19, 7},  {192, 19, 7},  {165, 22, 3},
    {164, 22, 3},  {191, 22, 7},  {1351, 22, 7}, {190, 22, 7},  {176, 24, 7},
    {175, 24, 7},  {178, 25, 7},  {177, 25, 7},  {1324, 50, 7}, {1320, 50, 7},
};

// The die temperature the product makes of a reading.
double Celsius(uint32_t raw) { return 246.312 - 0.304 * raw; }

// The reading the chip's thermometer registers hold now.
uint32_t ChipReading(SensorChip& chip) {
  return chip.Reg(fakehw::kImx250TemperatureLow) |
         (uint32_t{chip.Reg(fakehw::kImx250TemperatureHigh)} << 8);
}

// One sensor write through the DAL's register slots as the mailbox handlers
// make it (the standard dialect's write word), waiting for the port.
void MailboxWrite(DAL_Context* ctx, uint32_t address, uint32_t value) {
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kPort, address * 256 + value));
  PollUntilClear(ctx, kUnit, kPort, SensorChip::kBusy);
}

// ---- which cameras carry the sensor ----

TEST(KitPcieImx250, TheFifteenRowsCarryTheSensorTheClockManagerAndTheBurstUnit) {
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.id);
    const PcieModelData data = ModelDataOf(m.id);
    EXPECT_TRUE(fakehw::IsPcieImx250Model(data));
    EXPECT_EQ(m.sensor_type, data.sensor_type);
    EXPECT_EQ(m.interface_type, data.interface_type);
    EXPECT_FALSE(fakehw::IsPcieImx542BoardModel(data));
    PcieKitCamera camera(data);
    ExpectMailboxCamera(camera, true);
    ASSERT_NE(nullptr, camera.sensor_chip());
    ASSERT_NE(nullptr, camera.burst_unit());
    EXPECT_FALSE(camera.burst_unit()->burst_on());
    EXPECT_EQ(fakehw::kPcieImx250TemperatureRaw, ChipReading(*camera.sensor_chip()));
  }
}

TEST(KitPcieImx250, NoOtherRowOfTheTableIsTakenForTheFamily) {
  std::set<uint32_t> expected;
  for (const Model& m : kModels) expected.insert(m.id);
  EXPECT_EQ(expected, TableRowsOf(fakehw::IsPcieImx250Model));
  EXPECT_FALSE(fakehw::IsPcieImx250Model(fakehw::PcieFallbackModelData()));
}

TEST(KitPcieImx250, TypesWithoutARowGetTheSameCameraOnAnotherModelsData) {
  // Types 29 and 30 have no row: the data of model 160 with the type
  // changed builds the family's camera, with the chip every type has.
  for (uint32_t type : {29u, 30u}) {
    SCOPED_TRACE(type);
    PcieModelData data = ModelDataOf(160);
    data.sensor_type = type;
    EXPECT_TRUE(fakehw::IsPcieImx250Model(data));
    PcieKitCamera camera(data);
    ExpectMailboxCamera(camera, true);
    ASSERT_NE(nullptr, camera.sensor_chip());
    EXPECT_EQ(fakehw::kPcieImx250TemperatureRaw, ChipReading(*camera.sensor_chip()));
  }
  // Neighbouring types are other sensors.
  for (uint32_t type : {12u, 18u, 20u, 21u, 23u, 26u, 28u, 31u, 41u, 49u, 51u, 53u}) {
    PcieModelData data = ModelDataOf(160);
    data.sensor_type = type;
    EXPECT_FALSE(fakehw::IsPcieImx250Model(data)) << type;
  }
}

// ---- the sensor behind the mailbox ----

TEST(KitPcieImx250, TheMailboxReachesTheChipAndStandbyFollows0x200) {
  // One model of each sensor type, both interface types among them.
  for (uint32_t model : {159u, 165u, 191u, 175u, 177u, 1320u}) {
    SCOPED_TRACE(model);
    KitDalCamera camera(model);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    SensorChip* chip = camera.kit().sensor_chip();
    ASSERT_TRUE(chip->InStandby());
    // The ends of the sensor's address range and the standby register.
    MailboxWrite(ctx, 0x0200, 0);
    EXPECT_FALSE(chip->InStandby());
    MailboxWrite(ctx, 0x12FF, 0x5A);
    MailboxWrite(ctx, 0x0214, 0x8C);
    EXPECT_FALSE(chip->InStandby()) << "another register leaves standby alone";
    EXPECT_EQ(0x5Au, MailboxRead(ctx, 0x12FF));
    EXPECT_EQ(0x8Cu, MailboxRead(ctx, 0x0214));
    MailboxWrite(ctx, 0x0200, 1);
    EXPECT_TRUE(chip->InStandby());
    EXPECT_EQ((std::vector<W>{{0x200, 0}, {0x12FF, 0x5A}, {0x214, 0x8C}, {0x200, 1}}),
              chip->writes());
  }
}

TEST(KitPcieImx250, TheThermometerAnswersItsReadingAfterTheLatch) {
  struct Case {
    const char* what;
    std::optional<uint16_t> chosen;  // a reading put into the options
    uint16_t raw;                    // what the registers answer
  };
  const Case cases[] = {
      {"by default about 25 degrees", std::nullopt, fakehw::kPcieImx250TemperatureRaw},
      {"a chosen reading", 0x0300, 0x0300},
      {"both bytes set", 0x01FF, 0x01FF},
  };
  EXPECT_NEAR(25.0, Celsius(fakehw::kPcieImx250TemperatureRaw), 0.01);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    if (c.chosen) {
      options.sensor_chip = fakehw::Imx250ChipOptions();
      fakehw::SetImx250TemperatureRaw(&*options.sensor_chip, *c.chosen);
    }
    KitDalCamera camera(1351, options);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    // The product's measurement: latch 0 then 1, read low and high.
    MailboxWrite(ctx, fakehw::kImx250TemperatureLatch, 0);
    MailboxWrite(ctx, fakehw::kImx250TemperatureLatch, 1);
    const uint32_t low = MailboxRead(ctx, fakehw::kImx250TemperatureLow);
    const uint32_t high = MailboxRead(ctx, fakehw::kImx250TemperatureHigh);
    EXPECT_EQ(c.raw, low | (high << 8));
    // A write to a reading register is logged but the reading stays.
    MailboxWrite(ctx, fakehw::kImx250TemperatureLow, 0x77);
    EXPECT_EQ(c.raw & 0xFFu, MailboxRead(ctx, fakehw::kImx250TemperatureLow));
    EXPECT_EQ((std::vector<W>{{0x21D, 0}, {0x21D, 1}, {0x21E, 0x77}}),
              camera.kit().sensor_chip()->writes());
  }
}

TEST(KitPcieImx250, ChosenChipOptionsStandAsGiven) {
  PcieKitOptions options;
  options.sensor_chip = fakehw::PcieKitImx250Options(ModelDataOf(193));
  options.sensor_chip->stuck_busy = true;
  KitDalCamera camera(193, options);
  ASSERT_TRUE(camera.ready());
  ExpectPortStaysBusy(camera.ctx());
}

// ---- the burst unit, the clock manager and the stream status ----

TEST(KitPcieImx250, TheBurstUnitOn73TakesTheCountAndIsBusyAsItsOptionsSay) {
  struct Case {
    uint32_t model;
    std::optional<fakehw::BurstUnit::Options> options;
    int setup_busy_reads;  // reads showing bit 25 after the set-up word
  };
  const Case cases[] = {
      {160, std::nullopt, 0},
      {1324, fakehw::BurstUnit::Options{3, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    PcieKitOptions options;
    options.burst_unit = c.options;
    KitDalCamera camera(c.model, options);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    // 300 exposures per trigger: the count takes bits 1-12.
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kBurstRegister, 300 * 2 + 1));
    int busy = 0;
    uint32_t word = fakehw::kBurstSetupBusy;
    for (int i = 0; i < 10 && (word & fakehw::kBurstSetupBusy) != 0; ++i) {
      ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, kBurstRegister, &word));
      if ((word & fakehw::kBurstSetupBusy) != 0) {
        ++busy;
        camera.clock().Advance(1);
      }
    }
    EXPECT_EQ(c.setup_busy_reads, busy);
    EXPECT_EQ(601u, word & 0x1FFFu);
    EXPECT_TRUE(camera.kit().burst_unit()->burst_on());
    EXPECT_EQ(300u, camera.kit().burst_unit()->count());
  }
}

TEST(KitPcieImx250, TheCameraCarriesTheClockManagerAndTheStreamStatus) {
  for (uint32_t model : {160u, 191u, 1320u}) {
    SCOPED_TRACE(model);
    fakehw_kit_tests::ExpectClockManagerAndStreamStatus(model);
  }
}

}  // namespace
}  // namespace test_kit_pcie_imx250_test
