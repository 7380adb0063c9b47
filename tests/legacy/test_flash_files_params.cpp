// The camera flash file parameters of the third-generation API, read
// through kv3API_GetParam on a legacy handle of the kit USB 3.0 camera.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "tests/legacy/flash_camera_fixture.h"

namespace {

using flashtest::FlashCamera;

// Fixture for gets that take their input from the handle's API state: a test puts a name in
// FileBuffer or an index in FileIndex, then asks for a parameter by name.
class FlashFileParams : public FlashCamera {
 protected:
  void SetUp() override {
    FlashCamera::SetUp();
    ASSERT_TRUE(OpenCamera(1));
  }

  kv3API_State* State() { return kv3API_GetState(handle_); }
  // Clears the whole buffer first, so nothing of a longer earlier name stays behind the new one.
  // The copy is unbounded: the name and its terminator must fit FileBuffer.
  void KeepName(const char* name) {
    std::memset(State()->FileBuffer, 0, sizeof(State()->FileBuffer));
    std::strcpy(State()->FileBuffer, name);
  }

  // A get of a 32-bit word: the code, with the word, the size and type words.
  struct Word {
    int32_t result;
    uint32_t value;
    uint32_t size;
    uint32_t type;
  };
  // The value starts as 0xFFFFFFFF, so a get that leaves it alone cannot pass for one that
  // answered 0 or 1. The size and type words go in and come back, which lets a test see what the
  // get wrote to them.
  Word GetWord(const char* name, uint32_t type = kvTypeInteger) {
    Word w{0, 0xFFFFFFFFu, 4, type};
    w.result = kv3API_GetParam(handle_, name, &w.value, &w.size, &w.type);
    return w;
  }
};

// 303 bytes whose last three differ from the rest, so a read that stops short fails the
// comparison.
const std::string kContent = std::string(300, 'c') + "end";

TEST_F(FlashFileParams, FamiliesWithFlashFilesReadTheKeptFile) {
  Format();
  // A file ahead of data.bin, so that the volume holds two and index 1 is a valid one.
  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, "first.bin", "1", 1));
  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, "data.bin", kContent.data(),
                                  static_cast<uint32_t>(kContent.size())));
  for (uint32_t family : {1u, 5u, 6u}) {
    SCOPED_TRACE("family " + std::to_string(family));
    SetFamily(family);
    KeepName("data.bin");
    State()->FileIndex = 1;

    char text[64];
    // The nonzero fill makes the zero found at text[8] the work of the get.
    std::memset(text, 0x5A, sizeof(text));
    uint32_t size = sizeof(text);
    uint32_t type = kvTypeInteger;
    ASSERT_EQ(KV_OK, kv3API_GetParam(handle_, "ffs_file_name", text, &size, &type));
    EXPECT_EQ(uint32_t{kvTypeString}, type);
    EXPECT_EQ(8u, size);
    EXPECT_EQ("data.bin", std::string(text, size));
    EXPECT_EQ(0, text[8]) << "the rest of the buffer is cleared";

    // The size word comes back as the file's 303 bytes, not as the 4 of the word that carries the
    // answer.
    Word w = GetWord("read_file_ffs:req_buf_size");
    EXPECT_EQ(KV_OK, w.result);
    EXPECT_EQ(kContent.size(), w.size);
    EXPECT_EQ(kContent.size(), w.value);

    std::vector<char> buffer(512, 0);
    size = static_cast<uint32_t>(buffer.size());
    type = kvTypeString;
    ASSERT_EQ(KV_OK, kv3API_GetParam(handle_, "read_file_ffs", buffer.data(), &size, &type));
    EXPECT_EQ(kContent.size(), size);
    EXPECT_EQ(kContent, std::string(buffer.data(), size));
    // One byte short, 302 for 303: the get refuses but sets size to the 303 it needs. The next
    // call therefore has room enough and fails on its type alone.
    size = static_cast<uint32_t>(kContent.size() - 1);
    EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL,
              kv3API_GetParam(handle_, "read_file_ffs", buffer.data(), &size, &type));
    EXPECT_EQ(kContent.size(), size);
    type = kvTypeInteger;
    EXPECT_EQ(KV_WRONG_PARAM_TYPE,
              kv3API_GetParam(handle_, "read_file_ffs", buffer.data(), &size, &type));

    w = GetWord("ffs_file_size");
    EXPECT_EQ(KV_OK, w.result);
    EXPECT_EQ(kContent.size(), w.value);

    uint32_t free_bytes = 0;
    uint32_t used_bytes = 0;
    ASSERT_EQ(KV_OK, kvGetFreeSizeFFS(handle_, &free_bytes));
    ASSERT_EQ(KV_OK, kvGetUsedSizeFFS(handle_, &used_bytes));
    // Asked for as a float, so the integer type that comes back was set by the get.
    w = GetWord("free_ffs_size", kvTypeFloat);
    EXPECT_EQ(KV_OK, w.result);
    EXPECT_EQ(free_bytes, w.value);
    EXPECT_EQ(uint32_t{kvTypeInteger}, w.type);
    w = GetWord("used_ffs_size", kvTypeFloat);
    EXPECT_EQ(KV_OK, w.result);
    EXPECT_EQ(used_bytes, w.value);
    EXPECT_EQ(uint32_t{kvTypeInteger}, w.type);

    // Indexes count from 0, so two files give the range 0 to 1 in steps of 1.
    EXPECT_EQ(1u, GetWord("ffs_file_id").value);
    EXPECT_EQ(0u, GetWord("ffs_file_id:min").value);
    EXPECT_EQ(1u, GetWord("ffs_file_id:max").value) << "two files";
    EXPECT_EQ(1u, GetWord("ffs_file_id:inc").value);
  }
}

TEST_F(FlashFileParams, OtherFamiliesAnswerNotSupportedAndHaveNoFileSystem) {
  Format();
  // With a formatted volume and a kept name in place, the refusals below come from the family.
  KeepName("data.bin");
  SetFamily(2);
  for (const char* name : {"read_file_ffs", "ffs_file_name", "ffs_file_size", "free_ffs_size",
                           "used_ffs_size", "read_file_ffs:req_buf_size"}) {
    char text[16] = {};
    uint32_t size = sizeof(text);
    uint32_t type = kvTypeString;
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, kv3API_GetParam(handle_, name, text, &size, &type)) << name;
  }
  // The file index is kept out of the loop because it fails with a different code.
  EXPECT_EQ(KV_INVALID_FFS, GetWord("ffs_file_id").result) << "no file system";
}

TEST_F(FlashFileParams, MissingNamesFilesAndVolumes) {
  Format();
  // An empty name has its own code, distinct from that of a name no file bears.
  KeepName("");
  char text[16] = {};
  uint32_t size = sizeof(text);
  uint32_t type = kvTypeString;
  EXPECT_EQ(KV_INVALID_FFS_FILE_NAME, kv3API_GetParam(handle_, "read_file_ffs", text, &size, &type));
  EXPECT_EQ(KV_RESOURCE_NOT_FOUND, GetWord("ffs_file_id").result) << "no files";

  KeepName("absent.txt");
  EXPECT_EQ(KV_FFS_FILE_NOT_FOUND, GetWord("ffs_file_size").result);
  EXPECT_EQ(KV_FFS_FILE_NOT_FOUND, GetWord("read_file_ffs:req_buf_size").result);

  // The size query of the get side answers without asking the camera.
  const size_t before = Requests();
  // A null buffer with size 0 makes the call a size query; it answers 4, the bytes of the word.
  size = 0;
  type = kvTypeInteger;
  EXPECT_EQ(KV_OK, kv3API_GetParam(handle_, "free_ffs_size", nullptr, &size, &type));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(before, Requests());

  // A name longer than the caller's buffer does not fit.
  KeepName("a_rather_long_file_name.txt");
  // The name has 27 characters for 8 bytes of room. The code differs from the one read_file_ffs
  // gives for a short buffer.
  size = 8;
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, kv3API_GetParam(handle_, "ffs_file_name", text, &size, &type));
}

}  // namespace
