// The kit's PCIe camera of the GLT5009BSI model (1344): the sensor chip
// behind registers 64 and 65, the plain configuration word 81, the clock
// manager and the stream status on the register board, reached through the
// PCIe back end's own register slots.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/glt_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_glt_test {
namespace {

using fakehw::GltChip;
using fakehw_kit_tests::CheckFamilyRows;
using fakehw_kit_tests::ExpectClockManagerAndStreamStatus;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::PollUntilClear;
using W = GltChip::RegWrite;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it
constexpr uint32_t kModel = 1344;

TEST(KitPcieGlt, OnlyTheGltModelCarriesTheChip) {
  // 843: GSENSE2020 BSI; 200: GSENSE2020; 194: CMV4000.
  CheckFamilyRows({{kModel, true}, {843, false}, {200, false}, {194, false}},
                  fakehw::IsPcieGlt5009BsiModel, 51,
                  [](bool glt, const fakehw::PcieModelData& data) {
                    fakehw::PcieKitCamera camera(data);
                    EXPECT_EQ(glt, camera.glt_chip() != nullptr);
                    if (!glt) return;
                    EXPECT_EQ(2u, data.interface_type);
                    EXPECT_FALSE(data.camera_cpu);  // no command window on 64-71
                    EXPECT_EQ(nullptr, camera.gsense_chip());
                    EXPECT_EQ(nullptr, camera.cmv_chip());
                  });
}

TEST(KitPcieGlt, TheCameraAsTheMatrixPresentsItHoldsTheChip) {
  std::unique_ptr<fakehw::KitCamera> kit = fakehw::PresentPcieCamera(kModel);
  ASSERT_NE(nullptr, kit);
  auto* camera = dynamic_cast<fakehw::PcieKitCamera*>(kit.get());
  ASSERT_NE(nullptr, camera);
  ASSERT_NE(nullptr, camera->glt_chip());
  EXPECT_EQ(kModel, camera->data().model_id);
}

// Polls 64 through the DAL until it reads 0; answers the reads that did not.
int PollIdle(DAL_Context* ctx) { return PollUntilClear(ctx, kUnit, 64, 0xFFFFFFFFu); }

TEST(KitPcieGlt, TheChipAnswersThroughTheCameraRegistersOfTheDal) {
  fakehw::PcieKitOptions options;
  options.glt_chip = GltChip::Options{};
  options.glt_chip->busy_reads = 2;
  options.glt_chip->registers = {{451, 0xC3}};
  KitDalCamera camera(kModel, options);
  ASSERT_TRUE(camera.ready());
  GltChip* chip = camera.kit().glt_chip();
  ASSERT_NE(nullptr, chip);
  DAL_Context* ctx = camera.ctx();
  DAL_Handlers& h = ctx->handlers;

  // Writing 0x5A to register 10, as the sensor layer does.
  EXPECT_EQ(0, PollIdle(ctx));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0x5A000000u));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 64, 0x31000Au));
  EXPECT_EQ(2, PollIdle(ctx));
  EXPECT_EQ(0x5Au, chip->Reg(10));
  EXPECT_EQ((std::vector<W>{{10, 0x5A}}), chip->writes());

  // Reading register 451.
  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 64, 0x3001C3u));
  EXPECT_EQ(2, PollIdle(ctx));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 65, &word));
  EXPECT_EQ(0xC3u, word & 0xFFu);
  EXPECT_EQ((std::vector<uint32_t>{451}), chip->reads());
  EXPECT_EQ((std::vector<uint32_t>{0x31000Au, 0x3001C3u}), chip->command_words());

  // 81 is a plain register the board records.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 81, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 81, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 81, &word));
  EXPECT_EQ(1u, word);
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), camera.kit().camera().board.WritesTo(0, 81));
  EXPECT_TRUE(chip->ignored_words().empty());
}

TEST(KitPcieGlt, TheBoardCarriesTheClockManagerAndTheStreamStatus) {
  ExpectClockManagerAndStreamStatus(kModel);
}

TEST(KitPcieGlt, ChosenChipOptionsReplaceTheModelDefaults) {
  fakehw::PcieKitOptions options;
  options.glt_chip = GltChip::Options{};
  options.glt_chip->stuck_busy = true;
  auto camera = fakehw::PresentPcieKitCamera(kModel, {}, options);
  ASSERT_NE(nullptr, camera);
  uint32_t word = 0;
  ASSERT_TRUE(camera->camera().board.Read(0, 64, &word));
  EXPECT_NE(0u, word);
  // The default chip is idle at once.
  auto plain = fakehw::PresentPcieKitCamera(kModel, {});
  ASSERT_NE(nullptr, plain);
  ASSERT_TRUE(plain->camera().board.Read(0, 64, &word));
  EXPECT_EQ(0u, word);
}

}  // namespace
}  // namespace test_kit_pcie_glt_test
