// Files in the flash of a legacy camera: each operation brings the camera's
// flash file system up on the kit camera's SPI flash, works on volume
// "mmf1" and takes it down again.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/md5.h"
#include "tests/legacy/flash_camera_fixture.h"
#include "tests/support/log_capture.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/w5api/mfm_low_zt40_dev.h"

namespace {

using flashtest::FlashCamera;

// Repeatable test data from a linear congruential generator modulo 2^32. Each byte comes from bits
// 16 to 23, as the lowest bits of such a generator repeat quickly. Seed 7 gives state 3429651764,
// and shifting that right by 16 leaves 52332, whose low byte is 0x6C.
std::vector<char> Pattern(size_t size, uint32_t seed) {
  std::vector<char> bytes(size);
  uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Comparing digests keeps a mismatch in a large file down to two short strings in the failure
// text.
std::string Md5Of(const std::vector<char>& bytes) {
  MD5 md5(bytes.data(), static_cast<int32_t>(bytes.size()));
  return md5.HexDigest();
}

class FlashFiles : public FlashCamera {
 protected:
  // The base fixture must be set up before the camera is opened. If opening fails, GoogleTest
  // skips the test body.
  void SetUp() override {
    FlashCamera::SetUp();
    ASSERT_TRUE(OpenCamera(5));
  }

  // A directory on the volume, made through the file system itself.
  void MakeDirectory(const char* path) {
    // Drives the file system directly, so path carries the volume prefix, unlike the bare names
    // the kv calls take. The instance is unmounted and closed before returning because each kv
    // call brings up its own.
    FFS_Instance* instance = mfsCreate(handle_);
    ASSERT_NE(nullptr, instance);
    ASSERT_EQ(0u, mfsMount(instance, kZtFlashVolume));
    EXPECT_EQ(0, ffs_mkdir(instance, path, 0));
    mfsUnmount(instance, kZtFlashVolume);
    mfsClose(instance);
  }

  uint32_t Count() {
    // A start value no test expects, so a call that reports success without storing a count is not
    // taken for an empty volume.
    uint32_t count = 0xDEAD;
    EXPECT_EQ(KV_OK, kvGetFileCountFFS(handle_, &count));
    return count;
  }
  uint32_t Free() {
    uint32_t size = 0;
    EXPECT_EQ(KV_OK, kvGetFreeSizeFFS(handle_, &size));
    return size;
  }
  uint32_t Used() {
    uint32_t size = 0;
    EXPECT_EQ(KV_OK, kvGetUsedSizeFFS(handle_, &size));
    return size;
  }
  // Returns the status unchecked, because several tests expect the write to fail. The length
  // leaves out the terminator: "22" stores 2 bytes.
  int32_t Write(const std::string& name, const std::string& text) {
    return kvWriteFileFFS(handle_, name.c_str(), text.data(), static_cast<uint32_t>(text.size()));
  }
};

TEST_F(FlashFiles, AFileIsWrittenReadListedMeasuredAndDeleted) {
  Format();
  // Made before the free and used sizes are read, so the space it takes is already in the
  // baseline.
  MakeDirectory("mmf1/folder");
  EXPECT_EQ(0u, Count()) << "a directory is not a file";
  const uint32_t free_before = Free();
  const uint32_t used_before = Used();

  const std::vector<char> data = Pattern(100 * 1024, 7);
  const char* name = "calibration.bin";
  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, name, data.data(), static_cast<uint32_t>(data.size())));

  // A value far below the file's 102400 bytes shows that a null buffer makes the call a query: the
  // size is replaced, not refused as too small.
  uint32_t size = 3;
  EXPECT_EQ(KV_OK, kvReadFileFFS(handle_, name, nullptr, &size)) << "a size query";
  EXPECT_EQ(data.size(), size);
  std::vector<char> back(data.size());
  // On entry the size is the capacity of the buffer, and on return the number of bytes read.
  size = static_cast<uint32_t>(back.size());
  ASSERT_EQ(KV_OK, kvReadFileFFS(handle_, name, back.data(), &size));
  EXPECT_EQ(data.size(), size);
  EXPECT_EQ(Md5Of(data), Md5Of(back));

  uint32_t file_size = 0;
  EXPECT_EQ(KV_OK, kvReadFileSizeFFS(handle_, name, &file_size));
  EXPECT_EQ(data.size(), file_size);
  EXPECT_EQ(1u, Count());
  // Starts away from 0, so the expected index 0 must have been stored by the call.
  uint32_t index = 99;
  EXPECT_EQ(KV_OK, kvFindFileIndexFFS(handle_, name, &index));
  EXPECT_EQ(0u, index);
  char listed[kZtFlashNameBufferSize] = {};
  EXPECT_EQ(KV_OK, kvGetFileNameByIndexFFS(handle_, listed, 0));
  EXPECT_STREQ(name, listed);

  const uint32_t free_after = Free();
  const uint32_t used_after = Used();
  // For 102400 bytes of data, the used space must grow by at least that much and by less than
  // 110592, which is 102400 plus 8192.
  EXPECT_GE(free_before - free_after, data.size());
  EXPECT_GE(used_after - used_before, data.size());
  // The file's bookkeeping is small beside the file itself.
  EXPECT_LT(used_after - used_before, data.size() + 8 * 1024);

  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, name, nullptr, 0)) << "length 0 deletes";
  EXPECT_EQ(0u, Count());
  // A deleted file gives its own error code, unlike the invalid file system result of a volume
  // that cannot be mounted.
  EXPECT_EQ(KV_FFS_FILE_NOT_FOUND, kvReadFileSizeFFS(handle_, name, &file_size));
}

// A file is rewritten under a name of its own and takes the file's name
// only when the new content is on the flash in full: a refused program or a
// power cut in the middle leaves the previous content whole, and the next
// write goes through.
TEST_F(FlashFiles, AFailedRewriteLeavesThePreviousContentWhole) {
  using Fault = fakehw::UsbSpiFlash::Fault;
  struct Case {
    const char* what;
    bool power_cut;  // else the flash refuses the one request
  };
  const Case cases[] = {{"a refused program", false}, {"a power cut", true}};
  // Holds no piece of the marker text, so requests carrying old content do not trigger the planned
  // fault. The new text grows in steps of 12 characters to 20004.
  const std::string previous(6000, 'o');
  std::string next;
  while (next.size() < 20000) next += "NEW-CONTENT ";
  for (const Case& c : cases) {
    Format();
    ASSERT_EQ(KV_OK, Write("settings.txt", previous)) << c.what;
    kvtest::NorFlash* flash = &camera_->flash();
    // Picks the request by its payload, so file system bookkeeping passes and the fault strikes
    // while new content is being written. The marker starts every 12 bytes and is 11 long, so any
    // 22 consecutive bytes of the new text contain a whole one.
    camera_->spi().PlanFaultWhen(
        [power_cut = c.power_cut, flash](const fakehw::UsbSpiFlash::Request& r) {
          const std::string sent(r.data.begin(), r.data.end());
          if (sent.find("NEW-CONTENT") == std::string::npos) return false;
          // With the power cut, later requests fail as well, so the library cannot clean up after
          // the failed write. In the other case only this one request is refused.
          if (power_cut) flash->CutPowerAfter(0);
          return true;
        },
        Fault::kRefuse);
    EXPECT_EQ(KV_IO_WRONG, Write("settings.txt", next)) << c.what;
    // Power has to return before the read, which needs a working flash.
    if (c.power_cut) flash->PowerOn();
    // The buffer fits the old content exactly. Had the new file taken the name, its 20004 bytes
    // would not fit and the read would fail.
    std::string back(previous.size(), '\0');
    uint32_t size = static_cast<uint32_t>(back.size());
    ASSERT_EQ(KV_OK, kvReadFileFFS(handle_, "settings.txt", back.data(), &size)) << c.what;
    EXPECT_EQ(previous.size(), size) << c.what;
    // Compared as a bool so that a mismatch does not print thousands of characters.
    EXPECT_TRUE(back == previous) << c.what;
    // After a power cut the partial file may still be on the volume, so the count is checked only
    // for the refused program. The next successful write must clear any such leftover, as the last
    // count in the loop shows.
    if (!c.power_cut) {
      EXPECT_EQ(1u, Count()) << "the partial new content is removed";
    }
    // The next write replaces the file; no other file stays behind.
    ASSERT_EQ(KV_OK, Write("settings.txt", next)) << c.what;
    std::string now(next.size(), '\0');
    size = static_cast<uint32_t>(now.size());
    ASSERT_EQ(KV_OK, kvReadFileFFS(handle_, "settings.txt", now.data(), &size)) << c.what;
    EXPECT_TRUE(now == next) << c.what;
    EXPECT_EQ(1u, Count()) << c.what;
  }
}

TEST_F(FlashFiles, ListingsCountFilesInListingOrderAndSkipDirectories) {
  Format();
  ASSERT_EQ(KV_OK, Write("a.txt", "1"));
  // Placed between the files so that a directory wrongly given an index would shift the files
  // listed after it.
  MakeDirectory("mmf1/sub");
  ASSERT_EQ(KV_OK, Write("b.txt", "22"));
  ASSERT_EQ(KV_OK, Write("c.txt", "333"));
  ASSERT_EQ(3u, Count());
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 3; ++i) {
    char name[kZtFlashNameBufferSize] = {};
    ASSERT_EQ(KV_OK, kvGetFileNameByIndexFFS(handle_, name, i));
    names.emplace_back(name);
    // Each name is turned back into an index, which shows that both calls walk the listing in the
    // same order.
    uint32_t index = 99;
    ASSERT_EQ(KV_OK, kvFindFileIndexFFS(handle_, name, &index));
    EXPECT_EQ(i, index) << name;
  }
  // Only the set of names is fixed, not the order in which the volume lists them, so a sorted copy
  // is compared.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", "c.txt"}), sorted);

  // Past the end and unknown names leave the outputs alone.
  char untouched[kZtFlashNameBufferSize] = "keep";
  // Three files have indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(KV_OK, kvGetFileNameByIndexFFS(handle_, untouched, 3));
  EXPECT_STREQ("keep", untouched);
  uint32_t index = 77;
  // KV_OK does not mean the name was found. A caller has to preset the index, here to 77, and see
  // whether it changed.
  EXPECT_EQ(KV_OK, kvFindFileIndexFFS(handle_, "sub", &index)) << "a directory is no file";
  EXPECT_EQ(77u, index);
  EXPECT_EQ(KV_OK, kvFindFileIndexFFS(handle_, "missing.txt", &index));
  EXPECT_EQ(77u, index);
}

TEST_F(FlashFiles, NamesAreBoundedBeforeTheFlashIsTouched) {
  Format();
  const std::string longest(kZtFlashNameMax, 'n');
  const std::string too_long(kZtFlashNameMax + 1, 'n');
  const std::string path_limit(kZtFlashPathSize - 6, 'p');   // "mmf1/" + name + zero
  // With the 5 characters of the prefix and the terminator this needs kZtFlashPathSize + 1 bytes,
  // one more than the path buffer holds.
  const std::string beyond_path(kZtFlashPathSize - 5, 'p');
  char buffer[16];
  uint32_t size = 0;
  uint32_t index = 0;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  };
  // The calls are stored and run later, so each can be placed between two readings of the request
  // counter. The read sets its size again when it runs, because other calls share that variable.
  const std::vector<Case> refused = {
      {"write", [&] { return Write(too_long, "x"); }},
      {"delete", [&] { return kvWriteFileFFS(handle_, too_long.c_str(), nullptr, 0); }},
      {"read", [&] {
         size = sizeof(buffer);
         return kvReadFileFFS(handle_, too_long.c_str(), buffer, &size);
       }},
      {"size query", [&] { return kvReadFileSizeFFS(handle_, beyond_path.c_str(), &size); }},
      {"index", [&] { return kvFindFileIndexFFS(handle_, beyond_path.c_str(), &index); }},
      {"null size word", [&] { return kvReadFileFFS(handle_, "a", buffer, nullptr); }},
  };
  for (const Case& c : refused) {
    // An unchanged request count shows that the argument was refused before the file system was
    // brought up.
    const size_t before = Requests();
    EXPECT_EQ(KV_INVALID_ARG, c.call()) << c.what;
    EXPECT_EQ(before, Requests()) << c.what << " touched the camera";
  }
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { Write(too_long, "x"); });
  EXPECT_NE(std::string::npos, log.find("kvWriteFileFFS failed, file name too long\n")) << log;

  // The longest names are taken: 32 characters for files, the path buffer
  // for the size query and the search.
  ASSERT_EQ(KV_OK, Write(longest, "content"));
  EXPECT_EQ(KV_OK, kvReadFileSizeFFS(handle_, longest.c_str(), &size));
  EXPECT_EQ(7u, size);
  // The answer is "not found", not an invalid argument, so a name of exactly this length passes
  // the length check.
  EXPECT_EQ(KV_FFS_FILE_NOT_FOUND, kvReadFileSizeFFS(handle_, path_limit.c_str(), &size));
  index = 55;
  EXPECT_EQ(KV_OK, kvFindFileIndexFFS(handle_, path_limit.c_str(), &index));
  EXPECT_EQ(55u, index);
  EXPECT_EQ(KV_OK, kvFindFileIndexFFS(handle_, too_long.c_str(), &index))
      << "a longer name than any listed one is simply not found";
  EXPECT_EQ(55u, index);
  EXPECT_EQ(KV_OK, kvFindFileIndexFFS(handle_, longest.c_str(), &index));
  EXPECT_EQ(0u, index);

  // The listed name fills the 33 bytes the caller gives, terminator included.
  char named[kZtFlashNameBufferSize + 8];
  // The fill makes stray writes visible in the 8 bytes behind the name buffer. It also exposes a
  // missing terminator, since the string would then run on into the fill and differ from the name.
  std::memset(named, 0x5A, sizeof(named));
  ASSERT_EQ(KV_OK, kvGetFileNameByIndexFFS(handle_, named, 0));
  EXPECT_EQ(longest, std::string(named));
  for (size_t i = kZtFlashNameBufferSize; i < sizeof(named); ++i) {
    EXPECT_EQ(0x5A, named[i]) << "written past the name buffer at " << i;
  }
}

TEST_F(FlashFiles, ReadsAnswerSizesAndShortBuffers) {
  Format();
  const std::string text = "0123456789";
  ASSERT_EQ(KV_OK, Write("ten.txt", text));
  char buffer[16] = {};
  // A capacity of 9 for a file of 10 bytes. The call fails but stores 10, so a caller can allocate
  // that much and try again.
  uint32_t size = static_cast<uint32_t>(text.size() - 1);
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL, kvReadFileFFS(handle_, "ten.txt", buffer, &size));
  EXPECT_EQ(text.size(), size) << "the size needed";
  size = 1;
  EXPECT_EQ(KV_OK, kvReadFileFFS(handle_, "ten.txt", nullptr, &size)) << "a size query";
  EXPECT_EQ(text.size(), size);
  size = sizeof(buffer);
  EXPECT_EQ(KV_OK, kvReadFileFFS(handle_, "ten.txt", buffer, &size));
  // The string is built with an explicit length because file content carries no terminator.
  EXPECT_EQ(text, std::string(buffer, size));

  size = sizeof(buffer);
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(KV_FFS_FILE_NOT_FOUND, kvReadFileFFS(handle_, "none.txt", buffer, &size));
  });
  EXPECT_NE(std::string::npos, log.find("kvReadFileFFS 'none.txt' not found\n")) << log;
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    // Deleting a missing file reports an I/O error, whereas reading one reports that it was not
    // found.
    EXPECT_EQ(KV_IO_WRONG, kvWriteFileFFS(handle_, "none.txt", nullptr, 0));
  });
  EXPECT_NE(std::string::npos, log.find("Error: Couldn't delete file mmf1/none.txt\n")) << log;
  // A rewrite replaces the file whole.
  ASSERT_EQ(KV_OK, Write("ten.txt", "abc"));
  EXPECT_EQ(KV_OK, kvReadFileSizeFFS(handle_, "ten.txt", &size));
  // The size is 3 and not 10, so nothing of the longer old content remains behind the new one.
  EXPECT_EQ(3u, size);
}

TEST_F(FlashFiles, ABlankVolumeAnswersInvalidFfsUntilTheRawPartitionIsWritten) {
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  };
  char buffer[8];
  uint32_t word = 0;
  // The volume has not been formatted here, so every operation in the list must fail when it tries
  // to use the file system.
  const std::vector<Case> cases = {
      {"write", [&] { return Write("file.txt", "data"); }},
      {"delete", [&] { return kvWriteFileFFS(handle_, "file.txt", nullptr, 0); }},
      {"read", [&] {
         word = sizeof(buffer);
         return kvReadFileFFS(handle_, "file.txt", buffer, &word);
       }},
      {"size", [&] { return kvReadFileSizeFFS(handle_, "file.txt", &word); }},
      {"index", [&] { return kvFindFileIndexFFS(handle_, "file.txt", &word); }},
      {"name", [&] { return kvGetFileNameByIndexFFS(handle_, buffer, 0); }},
      {"count", [&] { return kvGetFileCountFFS(handle_, &word); }},
      {"free", [&] { return kvGetFreeSizeFFS(handle_, &word); }},
      {"used", [&] { return kvGetUsedSizeFFS(handle_, &word); }},
  };
  for (const Case& c : cases) EXPECT_EQ(KV_INVALID_FFS, c.call()) << c.what;

  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    // With this special name, null data and length 0 do not delete a file: they leave an empty
    // volume that can be mounted. The first mount still fails and is logged, although the call
    // itself returns KV_OK.
    EXPECT_EQ(KV_OK, kvWriteFileFFS(handle_, kZtFlashPartitionName, nullptr, 0));
  });
  EXPECT_NE(std::string::npos, log.find("mfsMount failed (")) << log;
  EXPECT_EQ(0u, Count()) << "an empty volume";
  EXPECT_GT(Free(), 0u);
  // The same write that was refused at the start of the test now succeeds.
  EXPECT_EQ(KV_OK, Write("file.txt", "data"));
}

TEST_F(FlashFiles, FormattingEmptiesTheVolume) {
  Format();
  // Taken on a fresh volume, so the equality at the end shows that formatting gives back the
  // file's bookkeeping along with its data.
  const uint32_t empty_free = Free();
  ASSERT_EQ(KV_OK, Write("one.txt", std::string(5000, 'x')));
  ASSERT_EQ(1u, Count());
  Format();
  EXPECT_EQ(0u, Count());
  EXPECT_EQ(empty_free, Free());
}

TEST_F(FlashFiles, AFamilyWithoutFlashFilesHasNoFileSystem) {
  // Changes the family after the fixture has opened the camera, so only the later file calls see
  // it.
  SetFamily(2);
  uint32_t word = 0;
  EXPECT_EQ(KV_INVALID_FFS, kvGetFileCountFFS(handle_, &word));
  EXPECT_EQ(KV_INVALID_FFS, Write("x.txt", "x"));
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(KV_INVALID_FFS, kvGetFreeSizeFFS(handle_, &word));
  });
  // A blank volume gives the same result code but logs a failed mount. This text shows that the
  // failure came earlier, when the file system was being initialised.
  EXPECT_NE(std::string::npos, log.find("mfsInit failed (0)\n")) << log;
}

}  // namespace
