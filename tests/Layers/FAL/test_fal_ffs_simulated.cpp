// A camera file written through the universal context into the flash file
// system of the simulated camera's flash, whose partition table places the
// file system (1001): the flash file keeps it for the next process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_FFS.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "platform/kv_log.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/Layers/FAL/simulated_flash_fixture.h"
#include "zt40/src/mfm_low_zt40.h"

namespace fal_ffs_simulated_test {

namespace {

constexpr uint64_t kFfsBase = 0x900000;
constexpr uint64_t kFfsSize = 0x100000;
constexpr uint32_t kUser2 = 2102;

// The layers of the simulated camera's flash as the device open builds
// them: the fixed partitions, the file system found through record 1001,
// and the universal context.
struct SimulatedCamera {
  FAL_Context partitions{};
  FAL_Context ffs{};
  FAL_Context universal{};

  int32_t Open() {
    MAL_Context* flash = FAL_GetSimulatedMalContext();
    int32_t rc = FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&partitions, flash);
    if (rc != GC_ERR_SUCCESS) return rc;
    KVPAF_PartitionRecord record{};
    rc = KVPAF_GetPartitionInfo(&partitions, FAL_FILE_FFS_PARTITION, &record);
    if (rc != GC_ERR_SUCCESS) return rc;
    rc = FAL_KV_Flash_Files_FFS_Init(&ffs, flash, record.base_offset, record.maximum_size);
    if (rc != GC_ERR_SUCCESS) return rc;
    universal = FAL_Context{};
    universal.partitions_ctx = &partitions;
    universal.ffs_ctx = &ffs;
    return FAL_KV_Flash_Files_Univ_Init(&universal);
  }
  void Close() {
    FAL_KV_Flash_Files_FFS_Deinit(&ffs);
    FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&partitions);
  }
  bool mounted() const {
    return ffs.FFS_handle != nullptr && static_cast<FFS_Instance*>(ffs.FFS_handle)->mounted != 0;
  }
  int32_t Key(uint32_t level) {
    return universal.handlers.SetFileAccessKey(&universal, FAL_GetFileAccessKeyForLevel(level));
  }
};

class FalFfsSimulatedFlash : public kvtest::SimulatedFlashFileTest {
 protected:
  FalFfsSimulatedFlash() : SimulatedFlashFileTest("fal_ffs_simflash") {}
  void SetUp() override {
    SimulatedFlashFileTest::SetUp();
    Simul_File_Read();
  }
};

TEST_F(FalFfsSimulatedFlash, FileWrittenThroughTheUniversalContextIsReadByANewProcess) {
  // The partition table with the file system's record, written through the
  // layer itself.
  const std::string table = kvtest::TableXml({
      {"user_id", 401, 0x500000, 0, 0x10000, 0},
      {"ffs", FAL_FILE_FFS_PARTITION, kFfsBase, 0, kFfsSize, 2},
  });
  {
    FAL_Context writer{};
    ASSERT_NO_FATAL_FAILURE(WriteTable(&writer, table));
    FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&writer);
  }

  // First open: a blank partition, formatted through 1001.
  SimulatedCamera camera;
  {
    KvLogQuietScope quiet;
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  }
  ASSERT_FALSE(camera.mounted());
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.universal.handlers.SetFileSelector(&camera.universal, FAL_FILE_FFS_PARTITION),
            GC_ERR_SUCCESS);
  ASSERT_EQ(FAL_WriteBufferToSelectedFile(&camera.universal, nullptr, 0), GC_ERR_SUCCESS);
  camera.Close();

  // Second open: the file goes in.
  ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
  ASSERT_TRUE(camera.mounted());
  const std::vector<uint8_t> data = kvtest::Pattern(150000, 21);  // beyond two sectors
  ASSERT_EQ(camera.universal.handlers.SetFileSelector(&camera.universal, kUser2), GC_ERR_SUCCESS);
  ASSERT_EQ(FAL_WriteBufferToSelectedFile(&camera.universal, data.data(),
                                          static_cast<uint32_t>(data.size())),
            GC_ERR_SUCCESS);
  camera.Close();

  // A child process loads the flash file afresh and reads the file back.
  ExpectInNewProcess([&data]() -> int {
    SimulatedCamera fresh;
    if (fresh.Open() != GC_ERR_SUCCESS) return 2;
    if (!fresh.mounted()) return 3;
    if (fresh.universal.handlers.SetFileSelector(&fresh.universal, kUser2) != 0) return 4;
    std::vector<uint8_t> back(data.size() + 100, 0);
    uint32_t room = static_cast<uint32_t>(back.size());
    uint32_t got = 0;
    if (FAL_ReadSelectedFileToBuffer(&fresh.universal, back.data(), &room, &got) != 0) return 5;
    back.resize(got);
    fresh.Close();
    return back == data ? 0 : 6;
  });
}

}  // namespace

}  // namespace fal_ffs_simulated_test
