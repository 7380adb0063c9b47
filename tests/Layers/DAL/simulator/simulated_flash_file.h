// The simulated flash's file "flash_content.bin" in a folder of each test's
// own, and reading it back as the tests check what a flash operation left in
// it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/MAL/MAL_Context.h"
#include "tests/support/temp_dir.h"

namespace simtest {

// Up to count bytes of the file from offset on (fewer where the file ends
// before).
inline std::vector<uint8_t> FileBytes(const std::string& path, uint64_t offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Each test's flash file lies in a new folder; the default path and no
// trace are back after it.
class FlashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.Path(SIMUL_FLASH_DEFAULT_FILE);
    Simul_File_SetPath(file);
    ASSERT_EQ(Simul_File_Read(), 0);
  }
  void TearDown() override {
    Simul_File_StopTrace();
    Simul_File_SetPath(SIMUL_FLASH_DEFAULT_FILE);
  }

  kvtest::TempDir dir{"simflash"};
  std::string file;
  MAL_Context mal{};
  MAL_Context* ctx = &mal;
};

}  // namespace simtest
