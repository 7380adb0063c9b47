// The simulated cameras' flash and its file "flash_content.bin".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/MAL/MAL_Context.h"
#include "tests/Layers/DAL/simulator/simulated_flash_file.h"
#include "tests/support/temp_dir.h"

namespace {

using simtest::FileBytes;

// Writes, erases and reloads the simulated flash and looks at the result from two sides: through
// the read functions, which answer from the image in memory, and through the bytes of the file.
// The fixture points the path at a file in the test's own folder and loads it, so each test starts
// erased, with every byte 0xFF. Changes go to the image and are stored to the file by the same
// call. A test that replaces the file itself must call Simul_File_Read afterwards, or the image
// would still show the earlier content.
class SimulatedFlash : public simtest::FlashFileTest {};

TEST_F(SimulatedFlash, DefaultFileNameInTheWorkingDirectory) {
  Simul_File_SetPath(SIMUL_FLASH_DEFAULT_FILE);
  EXPECT_EQ(Simul_File_GetPath(), "flash_content.bin");
}

TEST_F(SimulatedFlash, ErasedWithoutAFileAndSixteenMiBAfterTheFirstStore) {
  uint8_t bytes[8] = {};
  ASSERT_EQ(Simul_File_Flash_Read(ctx, 0x1000, bytes, sizeof(bytes)), 0);
  for (uint8_t b : bytes) EXPECT_EQ(b, 0xFF);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Address 1 shows that words need no alignment and are stored lowest byte first: F0 E1 C3 A5
  // land at 1 to 4, while bytes 0 and 5 stay erased.
  ASSERT_EQ(Simul_File_Flash_Write32(ctx, 1, 0xA5C3E1F0u), 0);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), SIMUL_FLASH_SIZE);
  EXPECT_EQ(FileBytes(file, 0, 6), (std::vector<uint8_t>{0xFF, 0xF0, 0xE1, 0xC3, 0xA5, 0xFF}));
  uint32_t word = 0;
  ASSERT_EQ(Simul_File_Flash_Read32(ctx, 1, &word), 0);
  EXPECT_EQ(word, 0xA5C3E1F0u);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The stored file may be read and written by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SimulatedFlash, AWriteIsReadBackByAnotherProcess) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0x123456, data.data(), data.size()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh load from the file, as a new process opening the camera does.
    MAL_Context own{};
    // The child inherits the parent's image through fork, so without this reload the comparison
    // would succeed from memory and say nothing about the file.
    Simul_File_Read();
    std::vector<uint8_t> back(data.size());
    const bool same = Simul_File_Flash_Read(&own, 0x123456, back.data(), back.size()) == 0 &&
                      back == data;
    // The verdict travels as the exit status, because a failed expectation in the child would not
    // reach the parent's test result. _exit also skips destructors and exit handlers inherited
    // from the parent.
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(FileBytes(file, 0x123456, data.size()), data);
}

TEST_F(SimulatedFlash, ByteWriteChangesExactlyItsBytes) {
  const std::vector<uint8_t> old(16, 0x11);
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0x100, old.data(), old.size()), 0);
  // Five bytes are one word and one byte more, so a write rounded up to whole words would spoil
  // the old bytes at 0x105 to 0x107.
  const uint8_t five[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0x100, five, sizeof(five)), 0);
  uint8_t back[8] = {};
  // Reading from 0xFF shows both edges: one erased byte before the data, the five new bytes at
  // 0x100 to 0x104, then two old 0x11 bytes.
  ASSERT_EQ(Simul_File_Flash_Read(ctx, 0xFF, back, sizeof(back)), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8),
            (std::vector<uint8_t>{0xFF, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x11, 0x11}));
  EXPECT_EQ(FileBytes(file, 0xFF, 8), std::vector<uint8_t>(back, back + 8));
  EXPECT_EQ(Simul_File_Flash_Write(ctx, 0, five, 0), 0);
}

TEST_F(SimulatedFlash, AddressLimits) {
  uint32_t word = 0;
  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  };
  uint8_t byte = 0x5A;
  // The calls run in order while the array is being filled, so the loop below only compares stored
  // results. The highest address accepted for a word is 0xFFFFFB, which covers bytes up to
  // 0xFFFFFE; 0xFFFFFC is refused. The byte functions answer GC_ERR_ERROR at the limit, the word
  // and erase functions GC_ERR_IO.
  const Case cases[] = {
      {"word at last address", Simul_File_Flash_Write32(ctx, 0xFFFFFB, 0x01020304u), 0},
      {"word beyond", Simul_File_Flash_Write32(ctx, 0xFFFFFC, 1), GC_ERR_IO},
      {"read beyond", Simul_File_Flash_Read32(ctx, 0xFFFFFC, &word), GC_ERR_IO},
      {"last byte write", Simul_File_Flash_Write(ctx, 0xFFFFFF, &byte, 1), GC_ERR_ERROR},
      {"last byte read", Simul_File_Flash_Read(ctx, 0xFFFFFF, &byte, 1), GC_ERR_ERROR},
      {"erase beyond", Simul_File_Flash_Sector_Erase(ctx, 0xFFFFFC), GC_ERR_IO},
      {"null write32 ctx", Simul_File_Flash_Write32(nullptr, 0, 1), GC_ERR_INVALID_PARAMETER},
      {"null read32 out", Simul_File_Flash_Read32(ctx, 0, nullptr), GC_ERR_INVALID_PARAMETER},
      {"null erase ctx", Simul_File_Flash_Sector_Erase(nullptr, 0), GC_ERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // A write that runs past the last word keeps the words before it.
  const uint8_t eight[8] = {9, 9, 9, 9, 8, 8, 8, 8};
  // The first word fits at 0xFFFFF8 to 0xFFFFFB and stays written; the second would start at
  // 0xFFFFFC and is refused, which makes the whole call fail.
  EXPECT_EQ(Simul_File_Flash_Write(ctx, 0xFFFFF8, eight, 8), GC_ERR_ERROR);
  ASSERT_EQ(Simul_File_Flash_Read32(ctx, 0xFFFFF8, &word), 0);
  EXPECT_EQ(word, 0x09090909u);
  ASSERT_EQ(Simul_File_Flash_Read32(ctx, 0xFFFFFB, &word), 0);
  // Bytes 0xFFFFFC to 0xFFFFFE still hold 03 02 01 from the first case of the table above.
  EXPECT_EQ(word, 0x01020309u);  // only byte 0xFFFFFB was rewritten
}

TEST_F(SimulatedFlash, SectorEraseClearsItsWholeSector) {
  // Three sectors of 0x10000 bytes filled with zeros, so that an erase reaching into either
  // neighbour would show as 0xFF.
  const std::vector<uint8_t> data(0x30000, 0x00);
  ASSERT_EQ(Simul_File_Flash_Write(ctx, 0, data.data(), data.size()), 0);
  // The address need not be the start of a sector: 0x12345 erases 0x10000 to 0x1FFFF.
  ASSERT_EQ(Simul_File_Flash_Sector_Erase(ctx, 0x12345), 0);
  std::vector<uint8_t> back(0x30000);
  ASSERT_EQ(Simul_File_Flash_Read(ctx, 0, back.data(), back.size()), 0);
  for (size_t i = 0; i < back.size(); ++i) {
    const uint8_t expected = (i >= 0x10000 && i < 0x20000) ? 0xFF : 0x00;
    ASSERT_EQ(back[i], expected) << std::hex << i;
  }
  EXPECT_EQ(FileBytes(file, 0x10000, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(FileBytes(file, 0xFFFF, 1), (std::vector<uint8_t>{0x00}));
}

TEST_F(SimulatedFlash, ShortFileLoadsErasedTailAndIsCompletedByTheNextStore) {
  dir.File(SIMUL_FLASH_DEFAULT_FILE, std::string("\x01\x02\x03", 3));
  ASSERT_EQ(Simul_File_Read(), 0);
  uint32_t word = 0;
  ASSERT_EQ(Simul_File_Flash_Read32(ctx, 0, &word), 0);
  // The file supplies bytes 1, 2 and 3; the fourth lies past its end and reads as erased, which
  // gives the 0xFF on top.
  EXPECT_EQ(word, 0xFF030201u);
  ASSERT_EQ(Simul_File_Flash_Write32(ctx, 0x800000, 7), 0);
  // One word stored far away brings the file to its full size, and the gap after the three old
  // bytes is filled with 0xFF rather than zeros.
  EXPECT_EQ(std::filesystem::file_size(file), SIMUL_FLASH_SIZE);
  EXPECT_EQ(FileBytes(file, 0, 5), (std::vector<uint8_t>{1, 2, 3, 0xFF, 0xFF}));
  EXPECT_EQ(FileBytes(file, 0x800000, 4), (std::vector<uint8_t>{7, 0, 0, 0}));
}

TEST_F(SimulatedFlash, SymbolicLinkIsNotFollowedAndFailuresAreReported) {
  const std::string target = dir.File("elsewhere.bin", "keep");
  std::filesystem::create_symlink(target, file);
  ASSERT_EQ(Simul_File_Read(), 0);  // not loaded through the link: erased
  uint32_t word = 0;
  ASSERT_EQ(Simul_File_Flash_Read32(ctx, 0, &word), 0);
  EXPECT_EQ(word, 0xFFFFFFFFu);
  // With a link at the path, every store fails, but the code differs by function, so a caller
  // cannot test for a single value.
  EXPECT_EQ(Simul_File_Flash_Write32(ctx, 0, 0x12345678u), GC_ERR_IO);
  const uint8_t one = 1;
  EXPECT_EQ(Simul_File_Flash_Write(ctx, 8, &one, 1), GC_ERR_ERROR);
  EXPECT_EQ(Simul_File_Flash_Sector_Erase(ctx, 0), GC_ERR_IO);
  EXPECT_EQ(Simul_File_Write(), GC_ERR_INVALID_PARAMETER);
  // The target is untouched; the image keeps the change.
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
  ASSERT_EQ(Simul_File_Flash_Read32(ctx, 0, &word), 0);
  EXPECT_EQ(word, 0xFFFFFFFFu);  // the erase came last
}

TEST_F(SimulatedFlash, WholeImageWriteKeepsTheFormat) {
  ASSERT_EQ(Simul_File_Flash_Write32(ctx, 64, 0xCAFEBABEu), 0);
  ASSERT_EQ(Simul_File_Write(), 0);
  EXPECT_EQ(std::filesystem::file_size(file), SIMUL_FLASH_SIZE);
  // The whole-image write keeps the byte order of the single word store: 0xCAFEBABE lies in the
  // file as BE BA FE CA.
  EXPECT_EQ(FileBytes(file, 64, 4), (std::vector<uint8_t>{0xBE, 0xBA, 0xFE, 0xCA}));
}

}  // namespace
