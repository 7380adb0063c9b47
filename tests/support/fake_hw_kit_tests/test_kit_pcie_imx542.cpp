// The kit's PCIe cameras of the IMX542 board (interface type 7, the Sony
// IMX5xx sensor types 41-43, 46-48, 52 and 63-68): the sensor behind the
// register-66 mailbox answering its chip id and colour, the clock manager,
// the stream status and the exposure-burst unit on register 73, and what the
// options change.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/fake_hw_kit_tests/kit_imx5xx.h"

namespace test_kit_pcie_imx542_test {
namespace {

using fakehw::Board;
using fakehw::BurstUnit;
using fakehw::PcieKitCamera;
using fakehw::PcieKitOptions;
using fakehw::PcieModelData;
using fakehw::SensorChip;
using fakehw_kit_tests::ChipIdentity;
using fakehw_kit_tests::DecodeImx5xxIdentity;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::MailboxRead;
using fakehw_kit_tests::ModelDataOf;
using Identity = fakehw_kit_tests::Imx5xxIdentity;
using fakehw_kit_tests::PollUntilClear;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it
constexpr uint32_t kPort = 66;
constexpr uint32_t kBurstRegister = 73;

// A model of the board with what its table rows say and the chip id its
// sensor reports.
struct Model {
  uint32_t id;
  uint32_t sensor_type;
  uint32_t chip_id;
  bool monochrome;
};
constexpr Model kModels[] = {
    {944, 41, 542, true},   {941, 41, 542, false},  {963, 42, 541, true},   {960, 42, 541, false},
    {973, 43, 540, true},   {970, 43, 540, false},  {1137, 46, 532, true},  {1978, 46, 532, true},
    {1133, 46, 532, false}, {1145, 47, 531, true},  {1141, 47, 531, false}, {1153, 48, 530, true},
    {1149, 48, 530, false}, {1373, 52, 487, true},  {1628, 63, 545, true},  {1624, 63, 545, false},
    {1636, 64, 546, true},  {1632, 64, 546, false}, {1644, 65, 547, true},  {1640, 65, 547, false},
    {1778, 66, 535, true},  {1777, 66, 535, false}, {1772, 66, 535, true},  {1771, 66, 535, false},
    {1766, 66, 535, true},  {1782, 66, 535, false}, {1776, 67, 536, true},  {1775, 67, 536, false},
    {1770, 67, 536, true},  {1769, 67, 536, false}, {1783, 67, 536, true},  {1781, 67, 536, false},
    {1774, 68, 537, true},  {1986, 68, 537, true},  {1773, 68, 537, false}, {1768, 68, 537, true},
    {1767, 68, 537, false}, {1780, 68, 537, true},  {1779, 68, 537, false},
};

// ---- which cameras carry the board ----

TEST(KitPcieImx542, TheThirtyNineRowsCarryTheBoardWithTheirOwnChip) {
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.id);
    const PcieModelData data = ModelDataOf(m.id);
    EXPECT_TRUE(fakehw::IsPcieImx542BoardModel(data));
    EXPECT_EQ(m.sensor_type, data.sensor_type);
    EXPECT_EQ(7u, data.interface_type);
    EXPECT_EQ(m.monochrome, data.pixel_color_filter == 1) << data.pixel_color_filter;
    EXPECT_EQ(m.chip_id, fakehw::PcieImx5xxChipId(m.sensor_type));
    PcieKitCamera camera(data);
    fakehw_kit_tests::ExpectMailboxCamera(camera, true);
    ASSERT_NE(nullptr, camera.sensor_chip());
    EXPECT_EQ((Identity{m.chip_id, m.monochrome}), ChipIdentity(*camera.sensor_chip()));
  }
}

TEST(KitPcieImx542, NoOtherRowOfTheTableIsTakenForTheBoard) {
  std::set<uint32_t> expected;
  for (const Model& m : kModels) expected.insert(m.id);
  EXPECT_EQ(expected, fakehw_kit_tests::TableRowsOf(fakehw::IsPcieImx542BoardModel));
  EXPECT_FALSE(fakehw::IsPcieImx542BoardModel(fakehw::PcieFallbackModelData()));
}

TEST(KitPcieImx542, OtherBoardsKeepWhatTheyCarry) {
  struct Other {
    uint32_t id;
    const char* what;
    bool sensor_chip;
    bool slvs_link;
  };
  const Other others[] = {
      {1281, "X4G3 board, IMX530 (type 48 on interface 8)", true, true},
      {1863, "X4G3 board, IMX531", true, true},
      {149, "IMX174", true, false},
      {914, "QRL board, IMX411", true, true},
      {1384, "IMX42x", true, false},
      {194, "CMV4000 on interface 7", false, false},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.what);
    const PcieModelData data = ModelDataOf(o.id);
    EXPECT_FALSE(fakehw::IsPcieImx542BoardModel(data));
    PcieKitCamera camera(data);
    EXPECT_EQ(nullptr, camera.burst_unit());
    EXPECT_EQ(o.sensor_chip, camera.sensor_chip() != nullptr);
    EXPECT_EQ(o.slvs_link, camera.slvs_link() != nullptr);
  }
  // The X4G3 ids stay those of its three sensors.
  EXPECT_EQ(0u, fakehw::PcieImx53xChipId(41));
  EXPECT_EQ(0u, fakehw::PcieImx53xChipId(66));
  EXPECT_EQ(532u, fakehw::PcieImx53xChipId(46));
  for (uint32_t type : {0u, 12u, 40u, 44u, 45u, 53u, 62u, 69u}) {
    EXPECT_EQ(0u, fakehw::PcieImx5xxChipId(type)) << type;
  }
}

// ---- the chip behind the mailbox ----

TEST(KitPcieImx542, TheChipAnswersItsIdAndColourThroughRegister66) {
  // One model of each kind of select: A, B, C and D (1373 and 1986 too).
  for (const Model& m : {kModels[0], kModels[8], kModels[19], kModels[13], kModels[33]}) {
    SCOPED_TRACE(m.id);
    KitDalCamera camera(m.id);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    const Identity reported =
        DecodeImx5xxIdentity(MailboxRead(ctx, 0xA16), MailboxRead(ctx, 0xA17));
    EXPECT_EQ((Identity{m.chip_id, m.monochrome}), reported);
    // Writes of the standard dialect reach the chip; standby follows 0x200.
    SensorChip* chip = camera.kit().sensor_chip();
    ASSERT_TRUE(chip->InStandby());
    for (uint32_t word : {0x063Cu * 256 + 0xF0, 0x0200u * 256}) {
      ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kPort, word));
      PollUntilClear(ctx, kUnit, kPort, SensorChip::kBusy);
    }
    EXPECT_FALSE(chip->InStandby());
    EXPECT_EQ((std::vector<SensorChip::WriteRecord>{{0x063C, 0xF0}, {0x200, 0}}), chip->writes());
  }
}

TEST(KitPcieImx542, AChosenIdOrColourReplacesTheModelsOwn) {
  struct Case {
    const char* what;
    uint32_t model;
    std::optional<uint32_t> id;
    std::optional<bool> monochrome;
    std::optional<SensorChip::Options> chip;
    Identity expected;
  };
  SensorChip::Options stuck = fakehw::Imx53xChipOptions(0, false);
  stuck.stuck_busy = true;
  const Case cases[] = {
      {"another number", 944, 541, std::nullopt, std::nullopt, {541, true}},
      {"the other colour", 1640, std::nullopt, true, std::nullopt, {547, true}},
      {"both", 1986, 530, false, std::nullopt, {530, false}},
      {"chosen chip options stand as given",
       1373,
       std::nullopt,
       std::nullopt,
       fakehw::Imx53xChipOptions(600, false),
       {600, false}},
      {"an id over chosen chip options", 1779, 537, false, stuck, {537, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.imx53x_chip_id = c.id;
    options.imx53x_monochrome = c.monochrome;
    options.sensor_chip = c.chip;
    auto camera = fakehw::PresentPcieKitCamera(c.model, {}, options);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(c.expected, ChipIdentity(*camera->sensor_chip()));
  }
}

TEST(KitPcieImx542, AChipWhosePortNeverFinishesStaysBusy) {
  PcieKitOptions options;
  options.sensor_chip = fakehw::PcieKitImx5xxOptions(ModelDataOf(1141));
  options.sensor_chip->stuck_busy = true;
  KitDalCamera camera(1141, options);
  ASSERT_TRUE(camera.ready());
  fakehw_kit_tests::ExpectPortStaysBusy(camera.ctx());
}

// ---- the burst unit and the plain registers ----

// The product's wait on register 73 through the DAL: read, and while a bit
// of mask is set sleep 1 ms and read again (100 ms at the most). Answers
// the milliseconds slept.
uint64_t WaitForBurstUnit(KitDalCamera& camera, uint32_t mask) {
  DAL_Context* ctx = camera.ctx();
  const uint64_t start = camera.clock().slept_ms();
  uint32_t word = mask;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, kBurstRegister, &word));
  while ((word & mask) != 0 && camera.clock().slept_ms() - start < 100) {
    Sleep(1);
    EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, kBurstRegister, &word));
  }
  return camera.clock().slept_ms() - start;
}

TEST(KitPcieImx542, TheBurstUnitOn73IsBusyAsItsOptionsSay) {
  struct Case {
    const char* what;
    std::optional<BurstUnit::Options> options;
    uint64_t setup_wait;  // ms the wait for bit 25 takes after the set-up word
    uint64_t end_wait;    // ms the wait for bit 26 takes after the end word
  };
  const Case cases[] = {
      {"by default never", std::nullopt, 0, 0},
      {"3 ms after a set-up, 5 after an end", BurstUnit::Options{3, 5}, 3, 5},
      {"an end that never finishes", BurstUnit::Options{0, fakehw::kBurstUnitNeverClears}, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.burst_unit = c.options;
    KitDalCamera camera(1770, options);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    EXPECT_EQ(0u, WaitForBurstUnit(camera, fakehw::kBurstSetupBusy | fakehw::kBurstEndBusy));
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kBurstRegister, 2 * 5 + 1));
    EXPECT_EQ(c.setup_wait, WaitForBurstUnit(camera, fakehw::kBurstSetupBusy));
    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, kBurstRegister, &word));
    EXPECT_EQ(11u, word & 0x1FFFu) << "bursts of 5 are on";
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, kBurstRegister, 2));
    EXPECT_EQ(c.end_wait, WaitForBurstUnit(camera, fakehw::kBurstEndBusy));
    EXPECT_FALSE(camera.kit().burst_unit()->burst_on());
    EXPECT_EQ((std::vector<uint32_t>{11, 2}), camera.kit().burst_unit()->words());
  }

  // A test holds a bit busy on the presented camera.
  KitDalCamera camera(1153);
  ASSERT_TRUE(camera.ready());
  camera.kit().burst_unit()->Hold(fakehw::kBurstSetupBusy, 4);
  EXPECT_EQ(0u, WaitForBurstUnit(camera, fakehw::kBurstEndBusy));
  EXPECT_EQ(4u, WaitForBurstUnit(camera, fakehw::kBurstSetupBusy));
}

TEST(KitPcieImx542, TheControlWordsReadBackAsWritten) {
  // Register 64 (read, modified and written), 75 (line length), 74, 76, 77
  // and 80 (exposure and frame counters, zone word), 70 (readout code).
  auto camera = fakehw::PresentPcieKitCamera(1632, {});
  ASSERT_NE(nullptr, camera);
  Board& board = camera->camera().board;
  for (uint32_t reg : {64u, 65u, 70u, 74u, 75u, 76u, 77u, 80u}) {
    const uint32_t value = 0xFFFF0000u | (reg << 4) | 0x4u;
    ASSERT_TRUE(board.WriteReg(0, reg, value));
    uint32_t read = 0;
    ASSERT_TRUE(board.Read(0, reg, &read));
    EXPECT_EQ(value, read) << "register " << reg;
  }
}

TEST(KitPcieImx542, TheBoardCarriesTheClockManagerAndTheStreamStatus) {
  for (uint32_t model : {941u, 1373u, 1779u}) {
    SCOPED_TRACE(model);
    fakehw_kit_tests::ExpectClockManagerAndStreamStatus(model);
  }
}

}  // namespace
}  // namespace test_kit_pcie_imx542_test
