// Binary images: loading, the descrambling keystream and its check word,
// plain images, the size limits, and the updater's file check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "tests/Libs/firmware/update/fw_update_lib/fw_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using fwtest::AsText;
using fwtest::Bytes;
using fwtest::Pattern;
using fwtest::Scramble;

std::string BinaryLoadError(const std::string& path, bool scrambled = true) {
  FirmwareImageFile image;
  image.Init();
  if (!scrambled) image.SetNotScrambled();
  try {
    image.LoadFile(path.c_str());
  } catch (const FW_Exception& e) {
    return e.what();
  }
  return "(loaded)";
}

// Loads and verifies a scrambled file; returns the check result and the
// descrambled data.
bool LoadAndVerify(const std::string& path, Bytes* plain = nullptr) {
  FirmwareImageFile image;
  image.Init();
  EXPECT_TRUE(image.LoadFile(path.c_str()));
  const bool ok = image.VerifyChecksum();
  if (plain != nullptr) {
    plain->assign(image.GetBuffer(), image.GetBuffer() + image.GetDataSize());
  }
  return ok;
}

TEST(ScrambledFile, RoundTripsThroughLoadAndVerify) {
  kvtest::TempDir dir("fw_bin");
  // Around the 256-byte chunks of the check: shorter, exact, one more, many.
  for (size_t size : {1u, 2u, 255u, 256u, 257u, 512u, 4099u, 70000u}) {
    SCOPED_TRACE(size);
    const Bytes data = Pattern(size, static_cast<uint32_t>(size));
    const Bytes file = Scramble(data);
    const std::string path = dir.File("fw.bin", AsText(file));

    FirmwareImageFile image;
    image.Init();
    ASSERT_TRUE(image.LoadFile(path.c_str()));
    EXPECT_EQ(image.GetLength(), file.size());
    EXPECT_EQ(image.GetDataSize(), data.size());
    EXPECT_EQ(image.GetKeyRegister(), FirmwareImageFile::kKeySeed);
    // Still scrambled until checked.
    EXPECT_TRUE(Bytes(image.GetBuffer(), image.GetBuffer() + file.size()) == file);
    EXPECT_TRUE(image.VerifyChecksum());
    EXPECT_TRUE(Bytes(image.GetBuffer(), image.GetBuffer() + data.size()) == data);
  }
}

TEST(ScrambledFile, DescrambleDeliversTheDataInStepsAndStopsAtTheCheckWord) {
  kvtest::TempDir dir("fw_bin");
  const Bytes data = Pattern(100, 21);
  const std::string path = dir.File("fw.bin", AsText(Scramble(data)));
  FirmwareImageFile image;
  image.Init();
  image.LoadFile(path.c_str());
  Bytes out(64, 0);
  Bytes collected;
  for (uint32_t count : {1u, 7u, 64u, 64u}) {
    const uint32_t done = image.Descramble(out.data(), count);
    collected.insert(collected.end(), out.begin(), out.begin() + done);
  }
  EXPECT_TRUE(collected == data);
  EXPECT_EQ(image.Descramble(out.data(), 64), 0u);
  EXPECT_TRUE(image.VerifyChecksum());
}

TEST(ScrambledFile, AChangedByteFailsTheCheck) {
  kvtest::TempDir dir("fw_bin");
  const Bytes data = Pattern(300, 31);
  const Bytes file = Scramble(data);
  ASSERT_TRUE(LoadAndVerify(dir.File("fw.bin", AsText(file))));
  // Every data byte but the last changes the key bytes after it, and each
  // byte of the check word is compared.
  std::vector<size_t> positions;
  for (size_t i = 0; i + 1 < data.size(); ++i) positions.push_back(i);
  for (size_t i = data.size(); i < file.size(); ++i) positions.push_back(i);
  for (size_t position : positions) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes changed = file;
      changed[position] ^= flip;
      EXPECT_FALSE(LoadAndVerify(dir.File("fw.bin", AsText(changed))))
          << "byte " << position << " xor " << int{flip};
    }
  }
}

TEST(ScrambledFile, TheCheckWordDoesNotCoverTheLastDataByte) {
  // The check word is the register after the last data byte's key byte,
  // which is chained on the bytes before it only: a change of the last data
  // byte changes the data but not the check.
  kvtest::TempDir dir("fw_bin");
  const Bytes data = Pattern(40, 41);
  Bytes file = Scramble(data);
  file[data.size() - 1] ^= 0x5A;
  Bytes plain;
  EXPECT_TRUE(LoadAndVerify(dir.File("fw.bin", AsText(file)), &plain));
  EXPECT_EQ(plain.back(), data.back() ^ 0x5A);
}

TEST(ScrambledFile, FourByteFileIsOnlyACheckWordAgainstTheSeed) {
  kvtest::TempDir dir("fw_bin");
  // The register as ResetKey leaves it: 0x6B2D, least significant byte first.
  const Bytes seed_word = {0x2D, 0x6B, 0x00, 0x00};
  ASSERT_TRUE(Scramble({}) == seed_word);
  FirmwareImageFile image;
  image.Init();
  ASSERT_TRUE(image.LoadFile(dir.File("four.bin", AsText(seed_word)).c_str()));
  EXPECT_EQ(image.GetLength(), 4u);
  EXPECT_EQ(image.GetDataSize(), 0u);
  EXPECT_TRUE(image.VerifyChecksum());

  EXPECT_FALSE(LoadAndVerify(dir.File("four.bin", AsText({0x2D, 0x6B, 0x00, 0x01}))));
  EXPECT_FALSE(LoadAndVerify(dir.File("four.bin", AsText({0x00, 0x00, 0x00, 0x00}))));
}

TEST(ScrambledFile, FilesOfThreeBytesOrLessAreTooSmall) {
  kvtest::TempDir dir("fw_bin");
  for (const std::string& content : {std::string("abc"), std::string("a"), std::string()}) {
    SCOPED_TRACE(content.size());
    EXPECT_EQ(BinaryLoadError(dir.File("small.bin", content)), "LoadFile - File is too small");
    EXPECT_EQ(BinaryLoadError(dir.File("small.bin", content), /*scrambled=*/false),
              "LoadFile - File is too small");
  }
  EXPECT_EQ(BinaryLoadError(dir.Path("missing.bin")), "LoadFile - Can not open fw file");
}

TEST(PlainBinaryFile, IsTheWholeFileAndNeedsNoCheck) {
  kvtest::TempDir dir("fw_bin");
  const Bytes data = Pattern(1000, 51);
  FirmwareImageFile image;
  image.Init();
  image.SetNotScrambled();
  ASSERT_TRUE(image.LoadFile(dir.File("plain.bin", AsText(data)).c_str()));
  EXPECT_EQ(image.GetLength(), data.size());
  EXPECT_EQ(image.GetDataSize(), data.size());
  EXPECT_TRUE(image.VerifyChecksum());
  EXPECT_TRUE(Bytes(image.GetBuffer(), image.GetBuffer() + data.size()) == data);
  // The bytes after the file are allocated and zero.
  for (size_t i = 0; i < FirmwareImageFile::kBinarySlack; i += 512) {
    EXPECT_EQ(image.GetBuffer()[data.size() + i], 0);
  }
}

TEST(PlainBinaryFile, AFileLargerThanTheLengthFieldIsRefused) {
  kvtest::TempDir dir("fw_bin");
  const std::string path = dir.Path("huge.bin");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // A sparse file one byte over 4 GiB - 1: nothing is written.
  const bool sized = ::ftruncate(fd, off_t{0xFFFFFFFF} + 1) == 0;
  ::close(fd);
  if (!sized) GTEST_SKIP() << "the temporary folder holds no 4 GiB sparse file";
  EXPECT_EQ(BinaryLoadError(path), "LoadFile - File is too large");
  EXPECT_EQ(BinaryLoadError(path, /*scrambled=*/false), "LoadFile - File is too large");
}

// An updater whose flags the test can set.
class FileCheckUpdater : public FW_Updater {
 public:
  using FW_Updater::hex_file_;
};

std::string CheckError(FW_Updater& updater) {
  try {
    EXPECT_TRUE(updater.CheckFirmwareFile());
  } catch (const FW_Exception& e) {
    return e.what();
  }
  return "(passed)";
}

TEST(CheckFirmwareFile, ChecksTheFileAsABinaryImage) {
  kvtest::TempDir dir("fw_check");
  const std::string good = dir.File("good.bin", AsText(Scramble(Pattern(600, 61))));
  Bytes damaged_bytes = Scramble(Pattern(600, 61));
  damaged_bytes[10] ^= 0x04;
  const std::string damaged = dir.File("damaged.bin", AsText(damaged_bytes));

  FileCheckUpdater updater;
  updater.SetFirmwareType(1);
  EXPECT_EQ(CheckError(updater), "Invalid filename");
  updater.SetFileName("");
  EXPECT_EQ(CheckError(updater), "Invalid filename");
  updater.SetFileName(good.c_str());
  EXPECT_EQ(CheckError(updater), "(passed)");
  updater.SetFileName(damaged.c_str());
  EXPECT_EQ(CheckError(updater), "Error checksum file");
  const std::string missing = dir.Path("missing.bin");
  updater.SetFileName(missing.c_str());
  EXPECT_EQ(CheckError(updater), "LoadFile - Can not open fw file");
  const std::string tiny = dir.File("tiny.bin", "ab");
  updater.SetFileName(tiny.c_str());
  EXPECT_EQ(CheckError(updater), "LoadFile - File is too small");

  // The hex-file flag is not applied: the scrambled binary still passes
  // (a hex load would refuse hex and scrambled together).
  updater.hex_file_ = true;
  updater.SetFileName(good.c_str());
  EXPECT_EQ(CheckError(updater), "(passed)");

  // Not scrambled: any file of 4 bytes or more passes.
  updater.SetFileNotScrambled();
  updater.SetFileName(damaged.c_str());
  EXPECT_EQ(CheckError(updater), "(passed)");
}

TEST(CheckFirmwareFile, TypesWithoutAFilePassAtOnce) {
  for (int32_t type : {30, 50, 51, 53}) {
    SCOPED_TRACE(type);
    FileCheckUpdater updater;
    updater.SetFirmwareType(type);
    EXPECT_EQ(CheckError(updater), "(passed)");
  }
  FileCheckUpdater updater;
  updater.SetFirmwareType(20);
  EXPECT_EQ(CheckError(updater), "Invalid filename");
}

}  // namespace
