// The kit's PCIe cameras of the GSENSE2020 models (200, 199, 928) and of
// the back-side illuminated ones (843, 844): the sensor chip with its access
// interface, training and timing generator, the clock manager and the stream
// status on the register board, reached through the PCIe back end's own
// register slots.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_gsense_test {
namespace {

using fakehw::Board;
using fakehw::GsenseChip;
using fakehw::VirtualClock;
using fakehw_kit_tests::CheckFamilyRows;
using fakehw_kit_tests::ExpectClockManagerAndStreamStatus;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::PollUntilClear;
using W = GsenseChip::RegWrite;
using E = GsenseChip::TgEntry;

// The DAL calls below pass this unit number, while the test that reads the board directly uses
// board unit 0.
constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it

TEST(KitPcieGsense, TheGsenseModelsCarryTheChipAndOthersDoNot) {
  // 194: CMV4000; 149: a Sony sensor.
  CheckFamilyRows({{200, true}, {199, true}, {928, true}, {194, false}, {149, false}},
                  fakehw::IsPcieGsense2020Model, 4,
                  [](bool gsense, const fakehw::PcieModelData& data) {
                    fakehw::PcieKitCamera camera(data);
                    EXPECT_EQ(gsense, camera.gsense_chip() != nullptr);
                    // The chip pointer is null for the other models, so the checks that
                    // dereference it must stay behind this return.
                    if (!gsense) return;
                    EXPECT_EQ(nullptr, camera.cmv_chip());
                    EXPECT_FALSE(data.camera_cpu);  // no command window on 64-71
                    EXPECT_EQ(fakehw::kPcieGsenseTemperatureRaw, camera.gsense_chip()->Reg(255));
                  });
}

// Polls a register through the DAL until the bits clear; answers the last
// word.
uint32_t PollClear(DAL_Context* ctx, uint32_t address, uint32_t bits) {
  // The poll's own return value is dropped here. Callers that need the data take it from the word
  // that is handed back, busy bits and all, so they mask it themselves.
  uint32_t word = 0;
  PollUntilClear(ctx, kUnit, address, bits, &word);
  return word;
}

// Each model gets its own options and camera, so the chip's logs start empty and the exact
// comparisons of writes, patterns and entries hold in both rounds.
TEST(KitPcieGsense, TheChipAnswersThroughTheCameraRegistersOfTheDal) {
  for (uint32_t model_id : {200u, 928u}) {
    SCOPED_TRACE(model_id);
    fakehw::PcieKitOptions options;
    // Starting from the kit's options keeps the preset temperature in register 255 that the read
    // below expects; a plain GsenseChip::Options would leave it 0.
    options.gsense_chip = fakehw::PcieKitGsenseOptions({});
    options.gsense_chip->write_busy_reads = 2;
    options.gsense_chip->wait_busy_reads = 2;
    options.gsense_chip->read_busy_reads = 2;
    options.gsense_chip->train_done_ms = 3;
    KitDalCamera camera(model_id, options);
    ASSERT_TRUE(camera.ready());
    GsenseChip* chip = camera.kit().gsense_chip();
    ASSERT_NE(nullptr, chip);
    DAL_Context* ctx = camera.ctx();
    DAL_Handlers& h = ctx->handlers;

    // A masked write with wait, then the temperature read after a refresh.
    chip->SetReg(10, 0xA5A5);
    // The high half of the word is the mask, the low half the data. Only the low byte of 0xA5A5
    // may change, so 0x20F3 gives 0xA5F3 and the 0x20 is dropped.
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 66, 0x00FF20F3u));
    // The data word on 66 has to be there first, because this word on 65 starts the write to the
    // register in its low bits.
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0x3000000u + 10));
    PollClear(ctx, 66, 0x80000000u);
    PollClear(ctx, 65, 0x80000000u);
    EXPECT_EQ(0xA5F3u, chip->Reg(10));
    // The log holds mask and data as sent, not the merged value, and the direct preset of register
    // 10 does not appear in it.
    EXPECT_EQ((std::vector<W>{{10, 0x00FF, 0x20F3, true}}), chip->writes());
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0x8000000u));
    PollClear(ctx, 65, 0x80000000u);
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0x4000000u + 255));
    // A read is awaited on bit 30 of 66, not on bit 31 as the write is. The value then sits in the
    // low 16 bits of the same word.
    EXPECT_EQ(fakehw::kPcieGsenseTemperatureRaw, PollClear(ctx, 66, 0x40000000u) & 0xFFFFu);
    EXPECT_EQ(1, chip->refreshes());

    // A training finishes on the board's clock; 67 shows every channel.
    uint32_t word = 0;
    // Register 67 has two roles: a write sets the training pattern, which the chip logs, while a
    // read shows the channels' state and not the pattern.
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 67, 0x22222222u));
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 64, 0x13u));
    camera.clock().Advance(3);
    ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 64, &word));
    // The start bit 0x10 has given way to the done bit 0x20 and the low bits stay as written, so
    // 0x13 reads back as 0x23.
    EXPECT_EQ(0x23u, word);
    ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 67, &word));
    EXPECT_EQ(0xFFFFFFFFu, word);
    EXPECT_EQ((std::vector<uint32_t>{0x22222222u}), chip->patterns());

    // One timing generator session.
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 78, 0x20000000u));
    ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 78, &word));
    EXPECT_EQ(0x20000000u, word & 0x20000000u);
    // Bit 29 stays set in each word of the session: 0x6... adds bit 30 for the line length, 0xA...
    // adds bit 31 for an entry. Writing 0 ends the session.
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 78, 0x60000000u + 530));
    // The entry's data goes to 71 before the word on 78 that stores it. It is kept without bit 31,
    // as 0x40011, and 4096 + 1 becomes the entry's two leading ones.
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 71, 0x80040011u));
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 78, 0xA0000000u + 4096 + 1));
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 78, 0));
    // The chip reports four more than the value written: 530 + 4 = 534.
    EXPECT_EQ(534u, chip->tg_line_length());
    EXPECT_EQ((std::vector<E>{{1, 1, 0x40011}}), chip->tg_entries());
    EXPECT_FALSE(chip->tg_programming());
  }
}

TEST(KitPcieGsense, TheBoardCarriesTheClockManagerAndTheStreamStatus) {
  // Model 199 is used because the DAL test above runs only on 200 and 928.
  ExpectClockManagerAndStreamStatus(199);
}

TEST(KitPcieGsense, ChosenChipOptionsReplaceTheModelDefaults) {
  fakehw::PcieKitOptions options;
  // A plain options object, not the kit's, so that anything taken over from the model's defaults
  // would show in register 255.
  options.gsense_chip = GsenseChip::Options{};
  options.gsense_chip->stuck_busy_66 = true;
  auto camera = fakehw::PresentPcieKitCamera(928, {}, options);
  ASSERT_NE(nullptr, camera);
  Board& board = camera->camera().board;
  uint32_t word = 0;
  ASSERT_TRUE(board.Read(0, 66, &word));
  // Both busy bits show although nothing was written: bit 31, which a write waits on, and bit 30,
  // which a read waits on.
  EXPECT_EQ(0xC0000000u, word & 0xC0000000u);
  EXPECT_EQ(0u, camera->gsense_chip()->Reg(255));  // no default temperature either
}

// ---- the back-side illuminated models (843, 844) ----

TEST(KitPcieGsenseBsi, TheBsiModelsCarryAChipThatWantsRegisterOneBitThree) {
  CheckFamilyRows({{843, true}, {844, true}, {200, false}, {1344, false}},
                  fakehw::IsPcieGsense2020BsiModel, 39,
                  [](bool bsi, const fakehw::PcieModelData& data) {
                    // Checked before the return, so that the other models are also held to not
                    // needing the bit.
                    EXPECT_EQ(bsi, fakehw::PcieKitGsenseOptions(data).train_needs_reg1_bit3);
                    if (!bsi) return;
                    // The two model families must not overlap, or a model would match both
                    // predicates.
                    EXPECT_FALSE(fakehw::IsPcieGsense2020Model(data));
                    EXPECT_FALSE(data.camera_cpu);  // no command window on 64-71
                    fakehw::PcieKitCamera camera(data);
                    ASSERT_NE(nullptr, camera.gsense_chip());
                    EXPECT_EQ(nullptr, camera.cmv_chip());
                    EXPECT_EQ(nullptr, camera.glt_chip());
                    EXPECT_EQ(fakehw::kPcieGsenseTemperatureRaw, camera.gsense_chip()->Reg(255));
                  });
}

TEST(KitPcieGsenseBsi, TrainingThroughTheDalFinishesOnlyWithRegisterOneBitThree) {
  KitDalCamera camera(843);
  ASSERT_TRUE(camera.ready());
  GsenseChip* chip = camera.kit().gsense_chip();
  ASSERT_NE(nullptr, chip);
  DAL_Context* ctx = camera.ctx();
  DAL_Handlers& h = ctx->handlers;
  VirtualClock& clock = camera.clock();
  uint32_t word = 0;

  // Register 1 bit 3 clear: the training never finishes.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 64, 0x11u));
  // The same 100 ms are given to both starts, so register 1 is the only thing that can explain the
  // different outcome.
  clock.Advance(100);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 64, &word));
  EXPECT_EQ(0u, word & 0x20u);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 67, &word));
  EXPECT_NE(0xFFFFFFFFu, word);

  // Set through the sensor access interface, then a new start finishes.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 66, 0x00080008u));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0x3000000u + 1));
  // The write has to be finished before the next start, which depends on the bit.
  PollClear(ctx, 65, 0x80000000u);
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 64, 0x11u));
  clock.Advance(100);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 64, &word));
  EXPECT_EQ(0x21u, word);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 67, &word));
  EXPECT_EQ(0xFFFFFFFFu, word);
  EXPECT_EQ((std::vector<W>{{1, 0x0008, 0x0008, true}}), chip->writes());
  // The start that never finished counts as well.
  EXPECT_EQ(2, chip->trainings());
}

TEST(KitPcieGsenseBsi, TheBoardCarriesTheClockManagerAndTheStreamStatus) {
  ExpectClockManagerAndStreamStatus(844);
}

}  // namespace
}  // namespace test_kit_pcie_gsense_test
