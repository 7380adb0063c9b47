// The kit's register models of camera memories: the SPI NOR board in front
// of the NOR chip and the eMMC card, driven register by register as a host
// would, including the protocol faults they record and their cuts.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/emmc_model.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/spi_nor_board.h"

namespace {

using fakehw::Board;
using fakehw::RegisterCut;

constexpr uint32_t kUnit = 4;

uint32_t Read(Board& board, uint32_t reg) {
  uint32_t value = 0;
  EXPECT_TRUE(board.Read(kUnit, reg, &value));
  return value;
}

TEST(SpiNorBoardModel, BulkProgramPassesTheFifoToTheCellsPerLevelRead) {
  Board board;
  kvtest::NorFlash flash(0x2000000, 0x10000);
  fakehw::SpiNorBoard::Options options;
  options.fifo_drain_per_read = 100;
  auto fpga = fakehw::InstallSpiNorBoard(board, kUnit, &flash, options);
  EXPECT_EQ(Read(board, 95) & 0xC0000000u, 0xC0000000u) << "capability bits";
  // A page at 16 MiB + 0x100: the full address in the start word.
  board.WriteReg(kUnit, 31, 0x05000000u + 0x1000100u);
  board.WriteReg(kUnit, 95, 0x100 + 0x01);
  for (uint32_t i = 0; i < 256; ++i) board.WriteReg(kUnit, 32, i);
  EXPECT_EQ(flash.At(0x1000100), 0xFF) << "nothing programmed before a level read";
  EXPECT_EQ(Read(board, 95) & 0x7FF, 156u);
  EXPECT_EQ(Read(board, 95) & 0x7FF, 56u);
  EXPECT_EQ(Read(board, 95) & 0x7FF, 0u);
  EXPECT_EQ(flash.At(0x1000100), 0);
  EXPECT_EQ(flash.At(0x10001FF), 255);
  // The flash is busy for one status command after the program.
  board.WriteReg(kUnit, 31, 0x05000000u);
  EXPECT_EQ(Read(board, 32), 1u);
  board.WriteReg(kUnit, 31, 0x05000000u);
  EXPECT_EQ(Read(board, 32), 0u);
  EXPECT_TRUE(fpga->faults().empty());
  EXPECT_EQ(fpga->bulk_programs(), 1);
}

TEST(SpiNorBoardModel, ProtocolFaultsAreRecorded) {
  Board board;
  kvtest::NorFlash flash(0x1000000, 0x10000);
  fakehw::SpiNorBoard::Options options;
  options.stuck_fifo = true;
  auto fpga = fakehw::InstallSpiNorBoard(board, kUnit, &flash, options);
  board.WriteReg(kUnit, 95, 0x800);  // a count with no start word
  board.WriteReg(kUnit, 31, 0x05000080u);  // off a page
  board.WriteReg(kUnit, 95, 0x400);
  for (int i = 0; i < 1001; ++i) board.WriteReg(kUnit, 32, 0xAB);  // one past the FIFO
  board.WriteReg(kUnit, 31, 0x03FFFFFEu);  // a read over the end, while the bulk is open
  const std::vector<std::string> faults = fpga->faults();
  ASSERT_EQ(faults.size(), 5u);
  EXPECT_NE(faults[0].find("without a start word"), std::string::npos);
  EXPECT_NE(faults[1].find("off a page"), std::string::npos);
  EXPECT_NE(faults[2].find("FIFO overflow"), std::string::npos);
  EXPECT_NE(faults[3].find("while a bulk program is open"), std::string::npos);
  EXPECT_NE(faults[4].find("read beyond the flash"), std::string::npos);
}

TEST(MemoryModelCuts, BoardGoesOrOneRegisterFailsFromTheNthAccess) {
  for (RegisterCut::Kind kind : {RegisterCut::Kind::kRemoveBoard, RegisterCut::Kind::kFailRegister}) {
    Board board;
    kvtest::NorFlash flash(0x1000000, 0x10000);
    auto fpga = fakehw::InstallSpiNorBoard(board, kUnit, &flash, {});
    fpga->CutAt(3, kind, 32);
    uint32_t value = 0;
    EXPECT_TRUE(board.Read(kUnit, 31, &value));
    EXPECT_TRUE(board.WriteReg(kUnit, 32, 1));
    EXPECT_FALSE(board.WriteReg(kUnit, 32, 2)) << "the third access";
    EXPECT_FALSE(board.Read(kUnit, 32, &value));
    EXPECT_EQ(board.Read(kUnit, 31, &value), kind == RegisterCut::Kind::kFailRegister)
        << "other registers answer while only register 32 fails";
  }
}

TEST(EmmcCardModel, WordsBlocksStreamAndEraseGroups) {
  Board board;
  fakehw::EmmcModel::Options options;
  options.erase_group_blocks = 4;
  options.init_reads = 0;
  auto card = fakehw::InstallEmmcModel(board, kUnit, options);
  board.WriteReg(kUnit, 93, 0x10000000);
  EXPECT_EQ(Read(board, 93) & 0x8000u, 0x8000u) << "idle";

  // One block at block 5: words inverted, first byte in bits 24-31.
  board.WriteReg(kUnit, 93, 0x20000005);
  for (uint32_t i = 0; i < 128; ++i) board.WriteReg(kUnit, 92, ~(0x01020304u + i));
  EXPECT_EQ(Read(board, 93) & 0x1FFu, 0u);
  board.WriteReg(kUnit, 93, 0x10000000);
  EXPECT_EQ(card->Bytes(5 * 512, 4), (std::vector<uint8_t>{1, 2, 3, 4}));

  // A read streams on past the block asked for, up to the FIFO's 511 words;
  // read words carry the first byte in bits 0-7.
  board.WriteReg(kUnit, 93, 0x30000005);
  EXPECT_EQ(Read(board, 93) & 0x1FFu, 511u);
  EXPECT_EQ(Read(board, 92), ~0x04030201u);
  board.WriteReg(kUnit, 93, 0x10000000);

  // Erase blocks 5 to 6 (end exclusive): the whole group of blocks 4 to 7.
  card->Put(8 * 512, {0x11});
  board.WriteReg(kUnit, 92, 5);
  board.WriteReg(kUnit, 93, 0x60000023);
  board.WriteReg(kUnit, 92, 7);
  board.WriteReg(kUnit, 93, 0x60000024);
  board.WriteReg(kUnit, 92, 0);
  board.WriteReg(kUnit, 93, 0x60000026);
  EXPECT_EQ(Read(board, 93) & 0x20000u, 0x20000u) << "busy erasing for one read";
  EXPECT_EQ(card->Bytes(4 * 512, 4 * 512), std::vector<uint8_t>(4 * 512, 0xFF));
  EXPECT_EQ(card->Bytes(8 * 512, 1), std::vector<uint8_t>{0x11}) << "the next group stays";
  EXPECT_EQ(card->erases(), (std::vector<fakehw::EmmcModel::Erase>{{5, 7}}));
  EXPECT_TRUE(card->faults().empty()) << card->faults().front();

  // A write ended inside a block is a fault of the host.
  board.WriteReg(kUnit, 93, 0x20000000);
  board.WriteReg(kUnit, 92, 0);
  Read(board, 93);
  board.WriteReg(kUnit, 93, 0x10000000);
  ASSERT_EQ(card->faults().size(), 1u);
  EXPECT_NE(card->faults()[0].find("idle inside a block"), std::string::npos);
}

}  // namespace
