// The GLT5009BSI-type sensor behind the FPGA: byte-reversed writes and reads
// of the 8-bit sensor registers through 64 and 65, the busy reads of 64,
// words the chip does not execute, and injected write failures.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/glt_chip.h"

namespace test_glt_chip_test {
namespace {

using fakehw::Board;
using fakehw::GltChip;
using W = GltChip::RegWrite;

constexpr uint32_t kUnit = 4;

uint32_t Read(Board& board, uint32_t address) {
  uint32_t v = 0;
  EXPECT_TRUE(board.Read(kUnit, address, &v));
  return v;
}

// Reads 64 until it shows 0 (at most limit reads); answers the reads that
// showed something else, each of which must be the word.
int BusyReads(Board& board, uint32_t shown, int limit = 50) {
  int busy = 0;
  for (int i = 0; i < limit; ++i) {
    const uint32_t word = Read(board, 64);
    if (word == 0) break;
    EXPECT_EQ(shown, word) << "busy read " << busy;
    ++busy;
  }
  return busy;
}

// ---- the command words ----

TEST(GltChipWords, CommandAndDataWordsOfTheInterface) {
  EXPECT_EQ(0x31000Au, GltChip::WriteWord(10));
  EXPECT_EQ(0x3001C3u, GltChip::ReadWord(451));
  EXPECT_EQ(0x410000u + 7, GltChip::WriteWord(7, 16));
  EXPECT_EQ(0x5A000000u, GltChip::DataWord(0x5A));
  EXPECT_EQ(0x44332211u, GltChip::DataWord(0x11223344));
}

// ---- writes ----

TEST(GltChipWrite, TheByteReversedDataWordLandsMaskedToEightBits) {
  struct Case {
    uint32_t address;
    uint32_t data_word;  // written to 65
    uint8_t stored;
  };
  const Case cases[] = {
      {10, 0x5A000000u, 0x5A},   // 0x5A, bytes reversed
      {0, 0x01000000u, 0x01},    // the first register
      {451, 0xFF000000u, 0xFF},  // the last register
      {20, 0x5A00FFFFu, 0x5A},   // only bits 24..31 count
      {30, 0x0000005Au, 0x00},   // a value not reversed writes 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "register " << c.address);
    Board board;
    GltChip::Options o;
    o.registers = {{c.address, 0x77}};
    auto chip = fakehw::InstallGltChip(board, kUnit, o);
    EXPECT_EQ(0x77u, chip->Reg(c.address));
    ASSERT_TRUE(board.WriteReg(kUnit, 65, c.data_word));
    ASSERT_TRUE(board.WriteReg(kUnit, 64, GltChip::WriteWord(c.address)));
    EXPECT_EQ(c.stored, chip->Reg(c.address));
    EXPECT_EQ((std::vector<W>{{c.address, c.stored}}), chip->writes());
    EXPECT_EQ((std::vector<uint32_t>{GltChip::WriteWord(c.address)}), chip->command_words());
    EXPECT_TRUE(chip->reads().empty());
    EXPECT_TRUE(chip->ignored_words().empty());
    EXPECT_EQ(0u, Read(board, 64));  // idle again at once
  }
}

TEST(GltChipWrite, OneDataWordServesEveryWriteUntilTheNext) {
  Board board;
  auto chip = fakehw::InstallGltChip(board, kUnit, {});
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x03000000u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x310001u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x310002u));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x4B000000u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x3101BFu));  // 447
  EXPECT_EQ((std::vector<W>{{1, 3}, {2, 3}, {447, 75}}), chip->writes());
  EXPECT_EQ(75u, chip->Reg(447));
  // 65 reads back as written.
  EXPECT_EQ(0x4B000000u, Read(board, 65));
}

// ---- reads ----

TEST(GltChipRead, SixtyFiveShowsTheRegisterInTheLowByte) {
  Board board;
  GltChip::Options o;
  o.registers = {{451, 0xC3}, {382, 0x81}};
  auto chip = fakehw::InstallGltChip(board, kUnit, o);
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x3001C3u));
  EXPECT_EQ(0u, Read(board, 64));
  EXPECT_EQ(0xC3u, Read(board, 65));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0));
  EXPECT_EQ(0u, Read(board, 65));  // a write of 65 replaces the value shown
  ASSERT_TRUE(board.WriteReg(kUnit, 64, GltChip::ReadWord(382)));
  EXPECT_EQ(0x81u, Read(board, 65));
  EXPECT_EQ((std::vector<uint32_t>{451, 382}), chip->reads());
  EXPECT_TRUE(chip->writes().empty());
  // A written value reads back as the chip stored it.
  ASSERT_TRUE(board.WriteReg(kUnit, 65, GltChip::DataWord(0xFE)));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, GltChip::WriteWord(382)));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, GltChip::ReadWord(382)));
  EXPECT_EQ(0xFEu, Read(board, 65));
}

// ---- busy reads ----

TEST(GltChipBusy, SixtyFourShowsTheCommandForTheBusyReadsThenZero) {
  Board board;
  GltChip::Options o;
  o.busy_reads = 3;
  o.registers = {{5, 0x42}};
  auto chip = fakehw::InstallGltChip(board, kUnit, o);
  EXPECT_EQ(0u, Read(board, 64));  // idle before the first command
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x11000000u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x310007u));
  EXPECT_EQ(3, BusyReads(board, 0x310007u));
  EXPECT_EQ(0x11u, chip->Reg(7));
  // A read: 65 keeps what was written to it until the busy reads run out.
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x300005u));
  EXPECT_EQ(0u, Read(board, 65));
  EXPECT_EQ(0x300005u, Read(board, 64));
  EXPECT_EQ(0x300005u, Read(board, 64));
  EXPECT_EQ(0u, Read(board, 65));
  EXPECT_EQ(0x300005u, Read(board, 64));
  EXPECT_EQ(0x42u, Read(board, 65));
  EXPECT_EQ(0u, Read(board, 64));
}

TEST(GltChipBusy, ACommandWhileBusyIsNotExecuted) {
  Board board;
  GltChip::Options o;
  o.busy_reads = 2;
  auto chip = fakehw::InstallGltChip(board, kUnit, o);
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x01000000u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x310001u));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x02000000u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x310002u));  // no wait: refused
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x300001u));
  EXPECT_EQ(0u, chip->Reg(2));
  EXPECT_EQ((std::vector<uint32_t>{0x310002u, 0x300001u}), chip->ignored_words());
  EXPECT_TRUE(chip->reads().empty());
  // The busy reads still belong to the first command.
  EXPECT_EQ(2, BusyReads(board, 0x310001u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x310002u));
  EXPECT_EQ(2u, chip->Reg(2));
  EXPECT_EQ((std::vector<W>{{1, 1}, {2, 2}}), chip->writes());
  EXPECT_EQ((std::vector<uint32_t>{0x310001u, 0x310002u, 0x300001u, 0x310002u}),
            chip->command_words());
}

TEST(GltChipBusy, StuckBusyNeverReadsZeroButCommandsStillRun) {
  Board board;
  GltChip::Options o;
  o.stuck_busy = true;
  auto chip = fakehw::InstallGltChip(board, kUnit, o);
  EXPECT_NE(0u, Read(board, 64));  // not even before the first command
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x09000000u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x310003u));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0x310003u, Read(board, 64)) << "read " << i;
  EXPECT_EQ(9u, chip->Reg(3));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x300003u));
  EXPECT_EQ(0x300003u, Read(board, 64));
  EXPECT_EQ(9u, Read(board, 65));
}

// ---- words the chip does not execute ----

TEST(GltChipIgnored, AddressesAboveTheLastAndForeignWordsChangeNothing) {
  const uint32_t words[] = {
      0x310000u + 452,  // write above 451
      0x300000u + 452,  // read above 451
      0x31FFFFu,        // the highest address
      0x410000u + 10,   // a 16-bit write
      0x600000u + 10,   // a 32-bit read
      0x210000u + 10,   // width 0
      0x110000u + 10,   // no command base
      0x80310000u + 10,  // bits above the command
      0x10u,            // a plain value
  };
  for (uint32_t word : words) {
    SCOPED_TRACE(testing::Message() << std::hex << word);
    Board board;
    GltChip::Options o;
    o.busy_reads = 2;
    o.registers = {{10, 0x10}};
    auto chip = fakehw::InstallGltChip(board, kUnit, o);
    ASSERT_TRUE(board.WriteReg(kUnit, 65, 0xAB000000u));
    ASSERT_TRUE(board.WriteReg(kUnit, 64, word));
    EXPECT_EQ(0u, Read(board, 64));  // no busy reads: nothing started
    EXPECT_EQ(0xAB000000u, Read(board, 65));
    EXPECT_EQ(0x10u, chip->Reg(10));
    EXPECT_EQ(0u, chip->Reg(452));
    EXPECT_TRUE(chip->writes().empty());
    EXPECT_TRUE(chip->reads().empty());
    EXPECT_EQ((std::vector<uint32_t>{word}), chip->ignored_words());
    EXPECT_EQ((std::vector<uint32_t>{word}), chip->command_words());
  }
}

// ---- injected failures ----

TEST(GltChipFailure, TheWriteCommandOfThatRegisterFailsAsABoardAccess) {
  Board board;
  auto chip = fakehw::InstallGltChip(board, kUnit, {});
  chip->FailNextSensorWrite(382, 2);
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x01000000u));
  EXPECT_FALSE(board.WriteReg(kUnit, 64, GltChip::WriteWord(382)));
  // Reads of it and writes of other registers pass.
  EXPECT_TRUE(board.WriteReg(kUnit, 64, GltChip::ReadWord(382)));
  EXPECT_TRUE(board.WriteReg(kUnit, 64, GltChip::WriteWord(0)));
  EXPECT_FALSE(board.WriteReg(kUnit, 64, GltChip::WriteWord(382)));
  EXPECT_EQ(0u, chip->Reg(382));
  EXPECT_TRUE(board.WriteReg(kUnit, 64, GltChip::WriteWord(382)));
  EXPECT_EQ(1u, chip->Reg(382));
  EXPECT_EQ((std::vector<W>{{0, 1}, {382, 1}}), chip->writes());
  EXPECT_EQ((std::vector<uint32_t>{GltChip::ReadWord(382), GltChip::WriteWord(0),
                                   GltChip::WriteWord(382)}),
            chip->command_words());
  // Refused words do not reach the board's log either.
  EXPECT_EQ(3u, board.WritesTo(kUnit, 64).size());
}

// ---- the log ----

TEST(GltChipLog, ClearLogKeepsTheRegisters) {
  Board board;
  GltChip::Options o;
  o.registers = {{3, 0x33}, {500, 0x55}};  // 500 lies outside the chip
  auto chip = fakehw::InstallGltChip(board, kUnit, o);
  EXPECT_EQ(0u, chip->Reg(500));
  chip->SetReg(600, 1);
  EXPECT_EQ(0u, chip->Reg(600));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x44000000u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, GltChip::WriteWord(4)));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, GltChip::ReadWord(3)));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x10u));
  chip->ClearLog();
  EXPECT_TRUE(chip->writes().empty());
  EXPECT_TRUE(chip->reads().empty());
  EXPECT_TRUE(chip->ignored_words().empty());
  EXPECT_TRUE(chip->command_words().empty());
  EXPECT_EQ(0x33u, chip->Reg(3));
  EXPECT_EQ(0x44u, chip->Reg(4));
  chip->SetReg(4, 0x45);  // direct: not logged
  EXPECT_TRUE(chip->writes().empty());
  EXPECT_EQ(0x45u, chip->Reg(4));
}

}  // namespace
}  // namespace test_glt_chip_test
