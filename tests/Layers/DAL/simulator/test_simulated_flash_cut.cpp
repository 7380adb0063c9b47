// The simulated flash's power-cut hook: the trace of changing operations,
// the cut from the Nth on, the torn write that meets it, and the end of the
// cut when the camera is opened again (the file is loaded anew).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/MAL/MAL_Context.h"
#include "tests/Layers/DAL/simulator/simulated_flash_file.h"
#include "tests/support/temp_dir.h"

namespace {

using simtest::FileBytes;

class SimulatedFlashCut : public simtest::FlashFileTest {};

TEST_F(SimulatedFlashCut, TraceNumbersWritesAndErasesAndLeavesReadsOut) {
  Simul_File_TraceOperations();
  const std::vector<uint8_t> data(16, 0x11);
  ASSERT_EQ(Simul_File_Flash_Sector_Erase(ctx, 0x20004), 0);
  uint8_t back[16] = {};
  ASSERT_EQ(Simul_File_Flash_Read(ctx, 0x20000, back, sizeof(back)), 0);
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0x20000, data.data(), data.size()), 0);
  ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x30000, 7), 0);

  const std::vector<SimulFlashOperation> trace = Simul_File_TracedOperations();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_TRUE(trace[0].erase);
  EXPECT_EQ(trace[0].address, 0x20000u) << "an erase is recorded at its sector";
  EXPECT_EQ(trace[0].length, SIMUL_FLASH_SECTOR_SIZE);
  EXPECT_FALSE(trace[1].erase);
  EXPECT_EQ(trace[1].address, 0x20000u);
  EXPECT_EQ(trace[1].length, 16u);
  EXPECT_EQ(trace[2].address, 0x30000u);
  EXPECT_EQ(trace[2].length, 4u);
  for (const SimulFlashOperation& op : trace) EXPECT_FALSE(op.cut);
  EXPECT_FALSE(Simul_File_IsCut());
}

TEST_F(SimulatedFlashCut, FromTheCutOnEveryOperationFailsAndTheFileKeepsWhatReachedIt) {
  const std::vector<uint8_t> first(8, 0xA1);
  const std::vector<uint8_t> second(16, 0xB2);
  Simul_File_CutAt(1);
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0x1000, first.data(), first.size()), 0);
  // The second changing operation meets the cut: the whole words of the
  // first half of its bytes reach the flash, the rest does not.
  EXPECT_NE(Simul_File_Flash_Write(ctx, 0x2000, second.data(), second.size()), 0);
  EXPECT_TRUE(Simul_File_IsCut());
  uint8_t back[4] = {};
  EXPECT_NE(Simul_File_Flash_Read(ctx, 0x1000, back, sizeof(back)), 0) << "reads fail too";
  uint32_t word = 0;
  EXPECT_NE(Simul_File_Flash_Read32(ctx, 0x1000, &word), 0);
  EXPECT_NE(Simul_File_Flash_Sector_Erase(ctx, 0x1000), 0);
  EXPECT_NE(Simul_File_Flash_Write32(ctx, 0x3000, 5), 0);

  EXPECT_EQ(FileBytes(file, 0x1000, 8), first) << "the erase after the cut erased nothing";
  std::vector<uint8_t> torn(16, 0xFF);
  std::fill(torn.begin(), torn.begin() + 8, 0xB2);
  EXPECT_EQ(FileBytes(file, 0x2000, 16), torn);
  EXPECT_EQ(FileBytes(file, 0x3000, 4), std::vector<uint8_t>(4, 0xFF));

  const std::vector<SimulFlashOperation> trace = Simul_File_TracedOperations();
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_FALSE(trace[0].cut);
  for (size_t i = 1; i < trace.size(); ++i) EXPECT_TRUE(trace[i].cut) << i;
}

TEST_F(SimulatedFlashCut, ReopeningEndsTheCutButNotAnArmedOne) {
  const std::vector<uint8_t> data(8, 0x5C);
  Simul_File_CutAt(2);
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0x1000, data.data(), data.size()), 0);
  // A reopen before the cut was met leaves it armed.
  ASSERT_EQ(Simul_File_Read(), 0);
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0x1100, data.data(), data.size()), 0);
  EXPECT_NE(Simul_File_Flash_Write(ctx, 0x1200, data.data(), data.size()), 0);
  ASSERT_TRUE(Simul_File_IsCut());

  // Power again: the image is what the file kept and the flash works.
  ASSERT_EQ(Simul_File_Read(), 0);
  EXPECT_FALSE(Simul_File_IsCut());
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0x1300, data.data(), data.size()), 0);
  uint8_t back[8] = {};
  ASSERT_EQ(Simul_File_Flash_Read(ctx, 0x1100, back, sizeof(back)), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8), data);
  ASSERT_EQ(Simul_File_Flash_Read(ctx, 0x1200, back, sizeof(back)), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8),
            (std::vector<uint8_t>{0x5C, 0x5C, 0x5C, 0x5C, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Simul_File_TracedOperations().size(), 4u) << "the trace goes on after the reopen";
}

TEST_F(SimulatedFlashCut, StopTraceEndsTheCut) {
  Simul_File_CutAt(0);
  EXPECT_NE(Simul_File_Flash_Write32(ctx, 0x10, 1), 0);
  Simul_File_StopTrace();
  EXPECT_EQ(Simul_File_Flash_Write32(ctx, 0x10, 1), 0);
  EXPECT_TRUE(Simul_File_TracedOperations().empty());
}

}  // namespace
