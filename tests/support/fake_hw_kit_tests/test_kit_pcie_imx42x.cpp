// The kit's PCIe cameras of the Sony IMX42x models (sensor types 53-56 on
// interface type 7): the sensor behind the register-66 mailbox answering its
// chip id and colour in the IMX5xx identity registers, the clock manager and
// the stream status, and what the options change.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/fake_hw_kit_tests/kit_imx5xx.h"

namespace test_kit_pcie_imx42x_test {
namespace {

using fakehw::PcieKitCamera;
using fakehw::PcieKitOptions;
using fakehw::PcieModelData;
using fakehw::SensorChip;
using fakehw_kit_tests::ChipIdentity;
using fakehw_kit_tests::DecodeImx5xxIdentity;
using fakehw_kit_tests::ExpectMailboxCamera;
using fakehw_kit_tests::ExpectPortStaysBusy;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::MailboxRead;
using fakehw_kit_tests::ModelDataOf;
using fakehw_kit_tests::PollUntilClear;
using fakehw_kit_tests::TableRowsOf;
using Identity = fakehw_kit_tests::Imx5xxIdentity;
using W = SensorChip::WriteRecord;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it
constexpr uint32_t kPort = 66;

// A model of the family with what its table rows say and the chip id its
// sensor reports.
struct Model {
  uint32_t id;
  uint32_t sensor_type;
  uint32_t chip_id;
  bool monochrome;
};
constexpr Model kModels[] = {
    {1384, 53, 420, true},  {1378, 53, 420, false}, {1411, 54, 421, true},
    {1407, 54, 421, false}, {1419, 55, 425, true},  {1415, 55, 425, false},
    {1427, 56, 426, true},  {1423, 56, 426, false},
};

// ---- which cameras carry the sensor ----

TEST(KitPcieImx42x, TheEightRowsCarryTheirOwnChip) {
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.id);
    const PcieModelData data = ModelDataOf(m.id);
    EXPECT_TRUE(fakehw::IsPcieImx42xModel(data));
    EXPECT_FALSE(fakehw::IsPcieImx542BoardModel(data));
    EXPECT_FALSE(fakehw::IsPcieImx250Model(data));
    EXPECT_EQ(m.sensor_type, data.sensor_type);
    EXPECT_EQ(7u, data.interface_type);
    EXPECT_EQ(m.monochrome, data.pixel_color_filter == 1) << data.pixel_color_filter;
    EXPECT_EQ(m.chip_id, fakehw::PcieImx42xChipId(m.sensor_type));
    PcieKitCamera camera(data);
    ExpectMailboxCamera(camera, false);
    ASSERT_NE(nullptr, camera.sensor_chip());
    EXPECT_EQ((Identity{m.chip_id, m.monochrome}), ChipIdentity(*camera.sensor_chip()));
  }
}

TEST(KitPcieImx42x, NoOtherRowOfTheTableIsTakenForTheFamily) {
  std::set<uint32_t> expected;
  for (const Model& m : kModels) expected.insert(m.id);
  EXPECT_EQ(expected, TableRowsOf(fakehw::IsPcieImx42xModel));
  EXPECT_FALSE(fakehw::IsPcieImx42xModel(fakehw::PcieFallbackModelData()));
  // The IMX42x ids are no IMX5xx board's, nor the other way round.
  for (uint32_t type : {0u, 41u, 46u, 50u, 51u, 52u, 57u, 63u}) {
    EXPECT_EQ(0u, fakehw::PcieImx42xChipId(type)) << type;
  }
  for (uint32_t type : {53u, 54u, 55u, 56u}) EXPECT_EQ(0u, fakehw::PcieImx5xxChipId(type)) << type;
}

// ---- the chip behind the mailbox ----

TEST(KitPcieImx42x, TheChipAnswersItsIdAndColourThroughRegister66) {
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.id);
    KitDalCamera camera(m.id);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    const Identity reported =
        DecodeImx5xxIdentity(MailboxRead(ctx, 0xA16), MailboxRead(ctx, 0xA17));
    EXPECT_EQ((Identity{m.chip_id, m.monochrome}), reported);
  }
}

TEST(KitPcieImx42x, WritesOfBothWindowsReadBackAndStandbyFollows0x200) {
  // The ends of the two address windows of these sensors, a register of the
  // start-up program and the standby register.
  KitDalCamera camera(1419);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  SensorChip* chip = camera.kit().sensor_chip();
  ASSERT_TRUE(chip->InStandby());
  const W writes[] = {{0x0CFF, 0x11}, {0x1000, 0x22}, {0x19FF, 0x33}, {0x063C, 0xF0}};
  for (const W& w : writes) {
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kPort, w.address * 256 + w.value));
    EXPECT_EQ(0, PollUntilClear(ctx, kUnit, kPort, SensorChip::kBusy)) << "busy clears at once";
  }
  EXPECT_TRUE(chip->InStandby()) << "other registers leave standby alone";
  for (const W& w : writes) EXPECT_EQ(w.value, MailboxRead(ctx, w.address)) << w.address;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kPort, 0x0200u * 256));
  PollUntilClear(ctx, kUnit, kPort, SensorChip::kBusy);
  EXPECT_FALSE(chip->InStandby());
  EXPECT_EQ((std::vector<W>{writes[0], writes[1], writes[2], writes[3], {0x200, 0}}),
            chip->writes());
}

TEST(KitPcieImx42x, AChosenIdOrColourReplacesTheModelsOwn) {
  struct Case {
    const char* what;
    uint32_t model;
    std::optional<uint32_t> id;
    std::optional<bool> monochrome;
    std::optional<SensorChip::Options> chip;
    Identity expected;
  };
  const Case cases[] = {
      {"421 on a type-53 camera", 1384, 421, std::nullopt, std::nullopt, {421, true}},
      {"the other colour", 1423, std::nullopt, true, std::nullopt, {426, true}},
      {"both", 1411, 425, false, std::nullopt, {425, false}},
      {"chosen chip options stand as given",
       1415,
       std::nullopt,
       std::nullopt,
       fakehw::Imx53xChipOptions(420, true),
       {420, true}},
      {"an id over chosen chip options",
       1407,
       426,
       std::nullopt,
       fakehw::Imx53xChipOptions(0, true),
       {426, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.imx53x_chip_id = c.id;
    options.imx53x_monochrome = c.monochrome;
    options.sensor_chip = c.chip;
    KitDalCamera camera(c.model, options);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    EXPECT_EQ(c.expected, DecodeImx5xxIdentity(MailboxRead(ctx, 0xA16), MailboxRead(ctx, 0xA17)));
  }
}

TEST(KitPcieImx42x, AChipWhosePortNeverFinishesStaysBusy) {
  PcieKitOptions options;
  options.sensor_chip = fakehw::PcieKitImx42xOptions(ModelDataOf(1427));
  options.sensor_chip->stuck_busy = true;
  KitDalCamera camera(1427, options);
  ASSERT_TRUE(camera.ready());
  ExpectPortStaysBusy(camera.ctx());
}

// ---- the clock manager, the stream status and the plain registers ----

TEST(KitPcieImx42x, TheCameraCarriesTheClockManagerAndTheStreamStatus) {
  for (uint32_t model : {1378u, 1411u, 1419u, 1423u}) {
    SCOPED_TRACE(model);
    fakehw_kit_tests::ExpectClockManagerAndStreamStatus(model);
  }
}

TEST(KitPcieImx42x, TheControlWordsReadBackAsWritten) {
  // 64 and 65 (read, modified and written), 67-69 (data words), 73 (no burst
  // unit here), 75 (line length), 76 and 77 (exposure), 88 (GTWAIT).
  auto camera = fakehw::PresentPcieKitCamera(1384, {});
  ASSERT_NE(nullptr, camera);
  fakehw::Board& board = camera->camera().board;
  for (uint32_t reg : {64u, 65u, 67u, 68u, 69u, 73u, 75u, 76u, 77u, 88u}) {
    const uint32_t value = 0xFFFF0000u | (reg << 4) | 0x4u;
    ASSERT_TRUE(board.WriteReg(0, reg, value));
    uint32_t read = 0;
    ASSERT_TRUE(board.Read(0, reg, &read));
    EXPECT_EQ(value, read) << "register " << reg;
  }
}

}  // namespace
}  // namespace test_kit_pcie_imx42x_test
