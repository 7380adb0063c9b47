// Camera flash files through the public parameters of a generic simulated
// camera, whose flash is the file "flash_content.bin" of a private folder:
// the present-file list, selection by name, and a file written, read back
// and found in the flash file at its partition's offset.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "simulated_device_fixture.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

// The camera's flash: the partition table at address 0 (where the
// simulated camera's file access reads it) and five partitions, one of
// them empty.
constexpr uint64_t kUserIdBase = 0x40000;
const std::vector<kvtest::PartitionSpec> kPartitions = {
    {"user_set_default", 0, 0x10000, 0x20, 0x10000, 0},
    {"cpu1", 101, 0x20000, 0x100, 0x10000, 0},
    {"serial", 501, 0x30000, 0x10, 0x10000, 0},
    {"user_id", 401, kUserIdBase, 0, 0x10000, 0},
    {"eeprom", 301, 0x50000, 0x40, 0x10000, 0},
};

std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + 13 * i + (i >> 8));
  return bytes;
}

class FlashFilesSimulator : public simdevice::SimulatedDevice {
 protected:
  void SetUp() override {
    saved_flash_ = Simul_File_GetPath();
    flash_file_ = folder_.Path("flash_content.bin");
    std::string image(SIMUL_FLASH_SIZE, '\xFF');
    const std::string table = kvtest::TableXml(kPartitions);
    image.replace(0, table.size(), table);
    for (const kvtest::PartitionSpec& partition : kPartitions) {
      const std::vector<uint8_t> content =
          Pattern(partition.saved, static_cast<uint8_t>(partition.id));
      image.replace(partition.base, content.size(),
                    std::string(content.begin(), content.end()));
    }
    std::ofstream(flash_file_, std::ios::binary).write(image.data(),
                                                      static_cast<std::streamsize>(image.size()));
    Simul_File_SetPath(flash_file_);
    SimulatedDevice::SetUp();
  }
  void TearDown() override {
    SimulatedDevice::TearDown();
    Simul_File_SetPath(saved_flash_);
  }

  int32_t SetText(const char* name, const void* bytes, uint32_t size) {
    return kvSetParam(handle_, name, bytes, size, kvTypeString);
  }
  int32_t SetName(const std::string& name) {
    return SetText("ffs_file_name", name.c_str(), static_cast<uint32_t>(name.size() + 1));
  }
  std::string Name() {
    char text[4096] = {};
    uint32_t size = sizeof(text);
    uint32_t type = kvTypeString;
    EXPECT_EQ(KV_OK, kvGetParam(handle_, "ffs_file_name", text, &size, &type));
    return text;
  }
  uint32_t IdMax() {
    int32_t value = 0;
    EXPECT_EQ(KV_OK, GetInt("ffs_file_id:max", &value));
    return static_cast<uint32_t>(value);
  }
  FAL_Context& Files() { return model().gentl_.ctx_->cal_ctx->FAL_ctx; }
  std::string FlashBytes(uint64_t offset, size_t length) const {
    std::ifstream in(flash_file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes.substr(0, static_cast<size_t>(in.gcount()));
  }

  kvtest::TempDir folder_{"flash_files_sim"};
  std::string flash_file_;
  std::string saved_flash_;
};

TEST_F(FlashFilesSimulator, ThePresentFilesAreTheNonEmptyOnesInTableOrder) {
  // Rows 0, 4, 10 and 14; the empty user-id partition (row 13) and the
  // special files without an access key are absent.
  EXPECT_EQ(3u, IdMax());
  const KvApiToGentlParamModel& m = model();
  ASSERT_EQ(4u, m.ffs_present_count);
  for (uint32_t row = 0; row < KvApiToGentlParamModel::kFFSFileCount; ++row) {
    const uint8_t expected = row == 0 ? 0 : row == 4 ? 1 : row == 10 ? 2 : row == 14 ? 3 : 0xFF;
    EXPECT_EQ(expected, m.ffs_present_ids[row]) << "row " << row;
  }
  // The same from the camera's file access: each present row's file has a
  // size, in the same order.
  FAL_Context& files = Files();
  uint32_t id = 0;
  for (uint32_t row = 0; row < KvApiToGentlParamModel::kFFSFileCount; ++row) {
    const uint32_t selector = KvApiToGentlParamModel::FFSFileSelectorTable[row].selector;
    uint32_t size = 0;
    const bool served = files.handlers.SetFileSelector(&files, selector) == 0 &&
                        files.handlers.GetFileSize(&files, &size) == 0 && size != 0;
    EXPECT_EQ(served ? id++ : 0xFF, m.ffs_present_ids[row]) << "row " << row;
  }

  ASSERT_EQ(KV_OK, SetInt("ffs_file_id", 2));
  EXPECT_EQ("File_EEPROM1", Name());
  int32_t size = 0;
  EXPECT_EQ(KV_OK, GetInt("ffs_file_size", &size));
  EXPECT_EQ(0x40, size);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("ffs_file_id", 4));
}

TEST_F(FlashFilesSimulator, AnExactNameSelectsTheFile) {
  ASSERT_EQ(KV_OK, SetName("FileSN"));
  EXPECT_EQ(501u, Files().file_id);
  EXPECT_EQ("FileSN", Name());
  EXPECT_EQ(KV_INVALID_ARG, SetName("filesn"));
  EXPECT_EQ("FileSN", Name());
  EXPECT_EQ(501u, Files().file_id);

  int32_t size = 0;
  EXPECT_EQ(KV_OK, GetInt("ffs_file_size", &size));
  EXPECT_EQ(0x10, size);
  int32_t maximum = 0;
  EXPECT_EQ(KV_OK, GetInt("ffs_file_size:max", &maximum));
  EXPECT_EQ(0x10000, maximum);
}

TEST_F(FlashFilesSimulator, AWrittenFileReadsBackAndLiesInTheFlashFile) {
  // The file access rewrites whole sectors of the flash's own size, so the
  // bytes written stay and the rest of the sector with them.
  const uint32_t before = IdMax();
  ASSERT_EQ(KV_OK, SetName("FileUserID"));
  const std::vector<uint8_t> content = Pattern(300, 0x21);
  ASSERT_EQ(KV_OK, SetText("write_file_ffs", content.data(), static_cast<uint32_t>(content.size())));
  // The write created the file: the list counts it.
  EXPECT_EQ(before + 1, IdMax());
  EXPECT_EQ("FileUserID", Name());

  int32_t needed = 0;
  uint32_t size = sizeof(needed);
  uint32_t type = kvTypeString;
  ASSERT_EQ(KV_OK, kvGetParam(handle_, "read_file_ffs:req_buf_size", &needed, &size, &type));
  EXPECT_EQ(300, needed);
  std::vector<uint8_t> back(512, 0);
  size = static_cast<uint32_t>(back.size());
  type = kvTypeString;
  ASSERT_EQ(KV_OK, kvGetParam(handle_, "read_file_ffs", back.data(), &size, &type));
  ASSERT_EQ(300u, size);
  back.resize(size);
  EXPECT_EQ(content, back);

  EXPECT_EQ(std::string(content.begin(), content.end()), FlashBytes(kUserIdBase, content.size()));

  // The other files and the partition table are intact.
  ASSERT_EQ(KV_OK, SetName("FileSN"));
  back.assign(64, 0);
  size = static_cast<uint32_t>(back.size());
  type = kvTypeString;
  ASSERT_EQ(KV_OK, kvGetParam(handle_, "read_file_ffs", back.data(), &size, &type));
  back.resize(size);
  EXPECT_EQ(Pattern(0x10, static_cast<uint8_t>(501)), back);
}

}  // namespace
