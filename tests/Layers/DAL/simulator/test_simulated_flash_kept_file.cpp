// The simulated flash keeps its file open and mapped: what a changing
// operation returned from is in the file even when the process is killed
// right after it, and a file removed, replaced or cut short behind its back
// is written whole anew by a later change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/MAL/MAL_Context.h"
#include "tests/Layers/DAL/simulator/simulated_flash_file.h"
#include "tests/support/temp_dir.h"

namespace simulated_flash_kept_file_test {
namespace {

using simtest::FileBytes;

std::vector<uint8_t> Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Long enough for the flash to check its file again at the next change.
void PastTheRecheck() {
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * SIMUL_FLASH_RECHECK_MS));
}

class SimulatedFlashKeptFile : public simtest::FlashFileTest {};

TEST_F(SimulatedFlashKeptFile, WhatReachedTheFileStaysWhenTheProcessIsKilled) {
  // An image of zeros already there: it is changed in place, byte by byte.
  dir.File(SIMUL_FLASH_DEFAULT_FILE, std::string(SIMUL_FLASH_SIZE, '\0'));
  ASSERT_EQ(Simul_File_Read(), 0);
  const std::vector<uint8_t> block(300, 0x3C);
  const std::vector<uint8_t> torn_source(16, 0xD7);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = Simul_File_Flash_Write(ctx, 0x1001, block.data(), block.size()) == 0;
    // Many small changes in a row, as a file system makes them.
    for (uint32_t i = 0; i < 500; ++i) {
      const std::vector<uint8_t> word = Le32(0xA0000000u + i);
      ok = ok && Simul_File_Flash_Write(ctx, 0x20000 + 4 * i, word.data(), 4) == 0;
    }
    ok = ok && Simul_File_Flash_Write32(ctx, 0x40000, 0x12345678u) == 0;
    ok = ok && Simul_File_Flash_Sector_Erase(ctx, 0x31234) == 0;
    // A cut at the second change from here: the first lands, the second is
    // torn.
    Simul_File_CutAt(1);
    ok = ok && Simul_File_Flash_Write32(ctx, 0x50000, 0xCAFEF00Du) == 0;
    ok = ok && Simul_File_Flash_Write(ctx, 0x60000, torn_source.data(), torn_source.size()) != 0;
    if (!ok) _exit(1);
    kill(getpid(), SIGKILL);  // no exit handlers, no destructors
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed a change: " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  ASSERT_EQ(std::filesystem::file_size(file), SIMUL_FLASH_SIZE);
  EXPECT_EQ(FileBytes(file, 0x1000, 1), std::vector<uint8_t>{0x00});
  EXPECT_EQ(FileBytes(file, 0x1001, block.size()), block);
  EXPECT_EQ(FileBytes(file, 0x1001 + block.size(), 1), std::vector<uint8_t>{0x00});
  const std::vector<uint8_t> words = FileBytes(file, 0x20000, 500 * 4);
  ASSERT_EQ(words.size(), 500u * 4);
  for (uint32_t i = 0; i < 500; ++i) {
    ASSERT_EQ(std::vector<uint8_t>(words.begin() + 4 * i, words.begin() + 4 * i + 4),
              Le32(0xA0000000u + i))
        << "small change " << i;
  }
  EXPECT_EQ(FileBytes(file, 0x40000, 4), Le32(0x12345678u));
  const std::vector<uint8_t> sector = FileBytes(file, 0x30000, SIMUL_FLASH_SECTOR_SIZE);
  EXPECT_EQ(sector, std::vector<uint8_t>(SIMUL_FLASH_SECTOR_SIZE, 0xFF));
  EXPECT_EQ(FileBytes(file, 0x2FFFF, 1), std::vector<uint8_t>{0x00});
  EXPECT_EQ(FileBytes(file, 0x50000, 4), Le32(0xCAFEF00Du));
  std::vector<uint8_t> torn(16, 0x00);
  std::fill(torn.begin(), torn.begin() + 8, 0xD7);
  EXPECT_EQ(FileBytes(file, 0x60000, 16), torn);

  // Powered again, this process loads what the killed one left.
  ASSERT_EQ(Simul_File_Read(), 0);
  uint32_t word = 0;
  ASSERT_EQ(Simul_File_Flash_Read32(ctx, 0x50000, &word), 0);
  EXPECT_EQ(word, 0xCAFEF00Du);
  ASSERT_EQ(Simul_File_Flash_Read32(ctx, 0x20000 + 4 * 499, &word), 0);
  EXPECT_EQ(word, 0xA0000000u + 499);
}

TEST_F(SimulatedFlashKeptFile, FileChangedBehindItsBackIsWrittenWholeAtALaterChange) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, kvtest::TempDir& folder)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& path, kvtest::TempDir&) { std::remove(path.c_str()); }},
      {"another moved over it",
       [](const std::string& path, kvtest::TempDir& folder) {
         const std::string other = folder.File("other.bin", std::string(100, 'x'));
         std::filesystem::rename(other, path);
       }},
      {"cut short in place",
       [](const std::string& path, kvtest::TempDir&) { std::filesystem::resize_file(path, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempDir folder{"simflash_kept_case"};
    const std::string path = folder.Path(SIMUL_FLASH_DEFAULT_FILE);
    Simul_File_SetPath(path);
    ASSERT_EQ(Simul_File_Read(), 0);
    ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x100, 0x11111111u), 0);
    ASSERT_EQ(FileBytes(path, 0x100, 4), Le32(0x11111111u));

    c.change(path, folder);
    PastTheRecheck();
    ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x200, 0x22222222u), 0);
    ASSERT_EQ(std::filesystem::file_size(path), SIMUL_FLASH_SIZE);
    EXPECT_EQ(FileBytes(path, 0, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(FileBytes(path, 0x100, 4), Le32(0x11111111u)) << "the earlier change is kept";
    EXPECT_EQ(FileBytes(path, 0x200, 4), Le32(0x22222222u));
    // And the file written anew is the one kept from then on.
    ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x300, 0x33333333u), 0);
    EXPECT_EQ(FileBytes(path, 0x300, 4), Le32(0x33333333u));
  }
}

TEST_F(SimulatedFlashKeptFile, ANewPathOrALoadLetsTheKeptFileGo) {
  ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x100, 0x11111111u), 0);

  // A new path: the changes go to the new file only.
  const std::string second = dir.Path("second.bin");
  Simul_File_SetPath(second);
  ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x200, 0x22222222u), 0);
  EXPECT_EQ(FileBytes(second, 0x200, 4), Le32(0x22222222u));
  EXPECT_EQ(FileBytes(second, 0x100, 4), std::vector<uint8_t>(4, 0xFF))
      << "the new path's image is loaded from its own file";
  EXPECT_EQ(FileBytes(file, 0x200, 4), std::vector<uint8_t>(4, 0xFF));

  // Another image moved over the path, then loaded (as opening a camera
  // does): the next change lands in it. The old file keeps a second name,
  // so no later check could tell it is gone: only the load lets it go.
  Simul_File_SetPath(file);
  ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x300, 0x33333333u), 0);
  const std::string old_name = dir.Path("old.bin");
  std::filesystem::create_hard_link(file, old_name);
  const std::string fixture = dir.File("fixture.bin", std::string(SIMUL_FLASH_SIZE, '\x5A'));
  std::filesystem::rename(fixture, file);
  ASSERT_EQ(Simul_File_Read(), 0);
  PastTheRecheck();
  ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x400, 0x44444444u), 0);
  EXPECT_EQ(FileBytes(file, 0x400, 4), Le32(0x44444444u));
  EXPECT_EQ(FileBytes(file, 0x300, 4), std::vector<uint8_t>(4, 0x5A));
  EXPECT_EQ(FileBytes(old_name, 0x400, 4), std::vector<uint8_t>(4, 0xFF));
}

}  // namespace
}  // namespace simulated_flash_kept_file_test
