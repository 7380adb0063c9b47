// The kit's PCIe cameras of the IMX174 models (149, 148, 189, 188): the
// sensor chip behind the register-66 mailbox, the clock manager and the
// stream status on the register board, reached through the PCIe back end's
// own register slots.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_imx174_test {
namespace {

using fakehw::SensorChip;
using fakehw_kit_tests::CheckFamilyRows;
using fakehw_kit_tests::ExpectClockManagerAndStreamStatus;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::PollUntilClear;
using W = SensorChip::WriteRecord;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it
constexpr uint32_t kPort = 66;
constexpr uint32_t kBusy = SensorChip::kBusy;

// Port words of the standard dialect.
constexpr uint32_t WriteWord(uint32_t address, uint32_t value) { return address * 256 + value; }
constexpr uint32_t ReadWord(uint32_t address) { return (address | 0x8000u) * 256; }

TEST(KitPcieImx174, OnlyTheImx174ModelsCarryTheChip) {
  // 1344: GLT5009BSI; 200: GSENSE2020; 194: CMV4000.
  CheckFamilyRows({{149, true}, {148, true}, {189, true}, {188, true}, {1344, false},
                   {200, false}, {194, false}},
                  fakehw::IsPcieImx174Model, 12,
                  [](bool imx174, const fakehw::PcieModelData& data) {
                    fakehw::PcieKitCamera camera(data);
                    EXPECT_EQ(imx174, camera.sensor_chip() != nullptr);
                    if (!imx174) return;
                    EXPECT_NE(nullptr, camera.clock_port());
                    EXPECT_FALSE(data.camera_cpu);  // no command window over 64-71
                    EXPECT_EQ(nullptr, camera.cmv_chip());
                    EXPECT_EQ(nullptr, camera.gsense_chip());
                    EXPECT_EQ(nullptr, camera.glt_chip());
                  });
}

TEST(KitPcieImx174, TheCameraAsTheMatrixPresentsItHoldsTheChip) {
  std::unique_ptr<fakehw::KitCamera> kit = fakehw::PresentPcieCamera(188);
  ASSERT_NE(nullptr, kit);
  auto* camera = dynamic_cast<fakehw::PcieKitCamera*>(kit.get());
  ASSERT_NE(nullptr, camera);
  ASSERT_NE(nullptr, camera->sensor_chip());
  EXPECT_TRUE(camera->sensor_chip()->InStandby()) << "the sensor powers up in standby";
}

TEST(KitPcieImx174, TheMailboxReachesTheChipAndStandbyFollows0x200) {
  KitDalCamera camera(149);
  ASSERT_TRUE(camera.ready());
  SensorChip* chip = camera.kit().sensor_chip();
  ASSERT_NE(nullptr, chip);
  DAL_Context* ctx = camera.ctx();
  DAL_Handlers& h = ctx->handlers;
  ASSERT_TRUE(chip->InStandby());

  // Leaving standby, as the power-up program's last write does.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, kPort, WriteWord(0x200, 0)));
  EXPECT_EQ(0, PollUntilClear(ctx, kUnit, kPort, kBusy)) << "busy clears at once";
  EXPECT_FALSE(chip->InStandby());
  // Another register leaves the standby state alone; 0x200 := 1 enters it.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, kPort, WriteWord(0x21A, 0x38)));
  EXPECT_FALSE(chip->InStandby());
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, kPort, WriteWord(0x200, 1)));
  EXPECT_TRUE(chip->InStandby());
  EXPECT_EQ((std::vector<W>{{0x200, 0}, {0x21A, 0x38}, {0x200, 1}}), chip->writes());

  // A read word latches the register into the port's low byte.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, kPort, ReadWord(0x21A)));
  uint32_t word = 0;
  EXPECT_EQ(0, PollUntilClear(ctx, kUnit, kPort, kBusy, &word));
  EXPECT_EQ(0x38u, word & 0xFFu);
  EXPECT_EQ(3u, chip->writes().size()) << "a read word writes nothing";
}

TEST(KitPcieImx174, TheBoardCarriesTheClockManagerAndTheStreamStatus) {
  for (uint32_t model : {149u, 188u}) {
    SCOPED_TRACE(model);
    ExpectClockManagerAndStreamStatus(model);
  }
}

// Starts the clock manager's port, writes one port register and answers
// whether register 17 still shows busy (bit 1) after ten reads.
bool ClockPortStaysBusy(fakehw::Board& board) {
  EXPECT_TRUE(board.WriteReg(0, 17, 1));
  EXPECT_TRUE(board.WriteReg(0, 16, 0x1234));
  EXPECT_TRUE(board.WriteReg(0, 17, 0x08 * 4 + 3));
  uint32_t word = 0;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(board.Read(0, 17, &word));
  return (word & 2u) != 0;
}

TEST(KitPcieImx174, ChosenClockPortOptionsApplyToEveryModelWithAClockManager) {
  // IMX174, GLT5009BSI, GSENSE2020, CMV4000.
  for (uint32_t model : {149u, 1344u, 200u, 194u}) {
    SCOPED_TRACE(model);
    fakehw::PcieKitOptions options;
    options.clock_port = fakehw::ClockManagerPort::Options{};
    options.clock_port->stuck_busy = true;
    auto stuck = fakehw::PresentPcieKitCamera(model, {}, options);
    ASSERT_NE(nullptr, stuck);
    ASSERT_NE(nullptr, stuck->clock_port());
    EXPECT_TRUE(ClockPortStaysBusy(stuck->camera().board));

    auto plain = fakehw::PresentPcieKitCamera(model, {});
    ASSERT_NE(nullptr, plain);
    EXPECT_FALSE(ClockPortStaysBusy(plain->camera().board));
  }
}

TEST(KitPcieImx174, ChosenChipOptionsReplaceTheModelDefaults) {
  fakehw::PcieKitOptions options;
  options.sensor_chip = fakehw::PcieKitImx174Options(fakehw::PcieModelData{});
  options.sensor_chip->stuck_busy = true;
  options.sensor_chip->registers = {{0x200, 0}};
  auto camera = fakehw::PresentPcieKitCamera(148, {}, options);
  ASSERT_NE(nullptr, camera);
  SensorChip* chip = camera->sensor_chip();
  ASSERT_NE(nullptr, chip);
  EXPECT_FALSE(chip->InStandby());
  fakehw::Board& board = camera->camera().board;
  ASSERT_TRUE(board.WriteReg(0, kPort, WriteWord(0x200, 1)));
  uint32_t word = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(board.Read(0, kPort, &word));
    EXPECT_NE(0u, word & kBusy) << "read " << i;
  }
  EXPECT_TRUE(chip->InStandby());
}

}  // namespace
}  // namespace test_kit_pcie_imx174_test
