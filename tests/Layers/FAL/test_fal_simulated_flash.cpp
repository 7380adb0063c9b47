// The file access layer over the simulated camera's flash, which keeps its
// contents in a file: what the layer writes survives into a fresh load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/FAL_KV_Flash_SimulationTest.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/Layers/FAL/simulated_flash_fixture.h"

namespace {

class SimulatedFlashTest : public kvtest::SimulatedFlashFileTest {
 protected:
  SimulatedFlashTest() : SimulatedFlashFileTest("fal_simflash") {}

  std::string FileBytes(uint64_t offset, size_t length) const {
    std::ifstream in(flash_file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes.substr(0, static_cast<size_t>(in.gcount()));
  }
};

TEST_F(SimulatedFlashTest, SelfTestLandsInTheFlashFile) {
  ASSERT_EQ(FAL_Flash_Simulate(), GC_ERR_SUCCESS);
  // The sample partition's text sits at its base offset in the file.
  EXPECT_EQ(FileBytes(0x10000, 60), std::string(FAL_SelfTestSampleText));

  // A fresh load of the file (as a new process would do) finds the table
  // rewritten with the new saved size.
  ASSERT_EQ(Simul_File_Read(), 0);
  FAL_Context ctx{};
  ASSERT_EQ(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&ctx, FAL_GetSimulatedMalContext()),
            GC_ERR_SUCCESS);
  KVPAF_PartitionRecord record{};
  ASSERT_EQ(KVPAF_GetPartitionInfo(&ctx, 419, &record), GC_ERR_SUCCESS);
  EXPECT_STREQ(record.name, "fpga_fw_active");
  EXPECT_EQ(record.saved_data_size, 60u);
  FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx);
}

TEST_F(SimulatedFlashTest, PartitionFileRoundTripsThroughANewProcess) {
  // A table with one large partition, written through the layer itself.
  const std::string table = kvtest::TableXml({{"fpga", 201, 0x100000, 0, 0x200000, 1}});
  FAL_Context ctx{};
  ASSERT_NO_FATAL_FAILURE(WriteTable(&ctx, table));

  const std::vector<uint8_t> data = kvtest::Pattern(1 << 20, 7);
  ASSERT_EQ(ctx.handlers.SetFileSelector(&ctx, 201), GC_ERR_SUCCESS);
  ASSERT_EQ(FAL_WriteBufferToSelectedFile(&ctx, data.data(), static_cast<uint32_t>(data.size())),
            GC_ERR_SUCCESS);
  FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx);

  // A child process loads the file afresh and reads the partition back.
  ExpectInNewProcess([&data]() -> int {
    FAL_Context fresh{};
    if (FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&fresh, FAL_GetSimulatedMalContext()) != 0) {
      return 2;
    }
    if (fresh.handlers.SetFileSelector(&fresh, 201) != 0) return 3;
    std::vector<uint8_t> back(data.size() + 16, 0);
    uint32_t room = static_cast<uint32_t>(back.size());
    uint32_t got = 0;
    if (FAL_ReadSelectedFileToBuffer(&fresh, back.data(), &room, &got) != 0) return 4;
    back.resize(got);
    return back == data ? 0 : 5;
  });
}

}  // namespace
