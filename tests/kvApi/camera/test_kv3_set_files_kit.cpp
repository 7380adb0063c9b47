// Camera files of a legacy zk camera of the kit (USB 3.0, with its SPI
// flash) through the camera API's public entry points: a file named with
// "ffs_file_name" is written with "write_file_ffs" and read back whole with
// "read_file_ffs" (equal MD5 digests), the id names the files by their place
// in the listing, and an empty write deletes the file and brings the id back
// among the files that are left.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztGlobalParams.h"
#include "platform/kv_log.h"
#include "platform/md5.h"
#include "tests/support/kv3_kit_camera.h"
#include "tests/support/legacy_recording_family.h"

namespace test_kv3_set_files_kit_test {
namespace {

using kvtest::RecordingFamily;

constexpr uint32_t kZkCode = 0x4B4F4B32;  // "KOK2"
constexpr uint32_t kFileSize = 100 * 1024;

std::vector<char> Pattern(size_t size) {
  std::vector<char> bytes(size);
  uint32_t state = 0x5EED;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

std::string Md5Of(const char* data, size_t size) {
  return MD5(data, static_cast<int32_t>(size)).HexDigest();
}

class Kv3SetFilesKit : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_ = std::make_unique<kvtest::Kv3KitCamera>(kZkCode);
    // A file-system partition of 256 KiB: room for the file, and quick to
    // format.
    fakehw::LegacyUsb3Camera::Descriptor descriptor;
    descriptor.ffs_size = 0x40000;
    kit_->harness().kit_camera()->PutDescriptor(descriptor);
    kvtest::InstallRecordingIo(kit_->harness().family());
  }
  void TearDown() override { kit_.reset(); }

  static KVHANDLE Open() { return kvtest::Kv3KitCamera::Open(); }

  static int32_t Name(KVHANDLE handle, const std::string& name) {
    return kvSetParamString(handle, "ffs_file_name", name.c_str(),
                            static_cast<uint32_t>(name.size()));
  }
  static int32_t Write(KVHANDLE handle, const void* data, uint32_t size) {
    return kvSetParam(handle, "write_file_ffs", data, size, kvTypeString);
  }
  static std::string KeptName(KVHANDLE handle) {
    char text[64] = {};
    EXPECT_EQ(KV_OK, kvGetParamString(handle, "ffs_file_name", text, sizeof(text)));
    return text;
  }
  static int32_t Id(KVHANDLE handle) {
    int32_t id = -1;
    EXPECT_EQ(KV_OK, kvGetParamInt(handle, "ffs_file_id", &id));
    return id;
  }

  std::unique_ptr<kvtest::Kv3KitCamera> kit_;
};

TEST_F(Kv3SetFilesKit, AFileRoundTripsThroughTheFlashAndAnEmptyWriteDeletesIt) {
  KVHANDLE handle = Open();
  ASSERT_NE(nullptr, handle);
  // A fresh volume (an empty write to the partition's name formats it)
  // holding a small file first.
  ASSERT_EQ(KV_OK, Name(handle, kZtFlashPartitionName));
  ASSERT_EQ(KV_OK, Write(handle, nullptr, 0));
  ASSERT_EQ(KV_OK, Name(handle, "first.txt"));
  ASSERT_EQ(KV_OK, Write(handle, "hello", 5));

  const std::vector<char> data = Pattern(kFileSize);
  ASSERT_EQ(KV_OK, Name(handle, "big.bin"));
  ASSERT_EQ(KV_OK, Write(handle, data.data(), kFileSize));
  std::vector<char> back(kFileSize + 16, 0);
  uint32_t size = static_cast<uint32_t>(back.size());
  uint32_t type = kvTypeString;
  ASSERT_EQ(KV_OK, kvGetParam(handle, "read_file_ffs", back.data(), &size, &type));
  EXPECT_EQ(kFileSize, size);
  EXPECT_EQ(Md5Of(data.data(), data.size()), Md5Of(back.data(), size));

  // Naming an existing file takes its place in the listing; an id names
  // the file at that place.
  ASSERT_EQ(KV_OK, Name(handle, "big.bin"));
  ASSERT_EQ(1, Id(handle));
  ASSERT_EQ(KV_OK, kvSetParamInt(handle, "ffs_file_id", 0));
  EXPECT_EQ("first.txt", KeptName(handle));
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, kvSetParamInt(handle, "ffs_file_id", 2));
  ASSERT_EQ(KV_OK, kvSetParamInt(handle, "ffs_file_id", 1));
  EXPECT_EQ("big.bin", KeptName(handle));

  // The empty write deletes the last file: its id is no longer a file's.
  ASSERT_EQ(KV_OK, Write(handle, "", 0));
  size = static_cast<uint32_t>(back.size());
  EXPECT_EQ(113, kvGetParam(handle, "read_file_ffs", back.data(), &size, &type));
  EXPECT_EQ(0, Id(handle));
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, kvSetParamInt(handle, "ffs_file_id", 1));
  EXPECT_EQ(KV_OK, kvSetParamInt(handle, "ffs_file_id", 0));
  EXPECT_EQ("first.txt", KeptName(handle));

  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
}

}  // namespace
}  // namespace test_kv3_set_files_kit_test
