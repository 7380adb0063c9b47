// The file access layer over the simulated camera's flash, which keeps its
// contents in a file: the flash file in a folder of each test's own (the
// path in force before the test is back after it), the partition table
// written through the layer itself, and a new process that loads the file
// afresh.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "tests/support/temp_dir.h"

namespace kvtest {

class SimulatedFlashFileTest : public ::testing::Test {
 protected:
  explicit SimulatedFlashFileTest(const std::string& folder) : dir_(folder) {}

  void SetUp() override {
    previous_path_ = Simul_File_GetPath();
    flash_file_ = dir_.Path("flash_content.bin");
    Simul_File_SetPath(flash_file_);
  }
  void TearDown() override { Simul_File_SetPath(previous_path_); }

  // Opens the fixed partitions in ctx over the simulated flash and writes
  // the partition table through them with the key of level 31; ctx stays
  // open.
  static void WriteTable(FAL_Context* ctx, const std::string& table) {
    FAL_SetSimulatedMalContext(ctx);
    ASSERT_EQ(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(ctx, FAL_GetSimulatedMalContext()),
              GC_ERR_SUCCESS);
    ASSERT_EQ(ctx->handlers.SetFileAccessKey(ctx, FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_31)),
              GC_ERR_SUCCESS);
    ASSERT_EQ(ctx->handlers.SetFileSelector(ctx, FAL_FILE_PARTITION_TABLE), GC_ERR_SUCCESS);
    ASSERT_EQ(FAL_WriteBufferToSelectedFile(ctx, reinterpret_cast<const uint8_t*>(table.data()),
                                            static_cast<uint32_t>(table.size())),
              GC_ERR_SUCCESS);
  }

  // Runs check in a child process that first loads the flash file afresh,
  // as a new process does; check's result is the child's exit status, which
  // must be 0.
  static void ExpectInNewProcess(const std::function<int()>& check) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Simul_File_Read();
      _exit(check());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  TempDir dir_;
  std::string flash_file_;
  std::string previous_path_;
};

}  // namespace kvtest
