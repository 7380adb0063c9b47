// The file interface and the volume calls over the NOR chip, through the
// real volume driver: files, directories and listings, a full volume, the
// time stamp, statistics, format, and what the calls leave allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/zt40/src/ffs_interface_support.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"

namespace ffs_interface_volume_test {

namespace {

using kvtest::AllocationCount;
using kvtest::Bytes;
using kvtest::NorFlash;

constexpr uint32_t kCreate = 0x12;  // write, create
constexpr uint32_t kRead = 0x01;

// A formatted, mounted "mmf1" on a fresh chip, set up as the file-access
// layer does; closed (and checked for leaks) at the end.
class InterfaceVolume : public ::testing::Test {
 protected:
  // The order matters: the volumes need their contexts before a mount can be tried, and the chip
  // must be formatted before it can be mounted. The format also leaves "mmf1" mounted, so tests
  // can use files at once.
  void SetUp() override {
    instance_ = kvtest::NewNorInstance(&flash_);
    // Cleared so that the check below proves the init call sets the owner.
    instance_->owner = nullptr;
    ASSERT_EQ(mmfsInitVolumes(&flash_, instance_), 0u);
    EXPECT_EQ(instance_->owner, &flash_);
    ASSERT_NE(mfsMount(instance_, "mmf1"), 0u) << "an erased chip holds no volume";
    ASSERT_EQ(mfsFormat(instance_, "mmf1"), 0u);
  }
  void TearDown() override {
    // A test that closes the instance itself sets the pointer to null, which keeps it from being
    // closed twice here.
    if (instance_ != nullptr) {
      EXPECT_EQ(mfsClose(instance_), 0u);
    }
    // Counted only after the close, since contexts and engine blocks are rightly alive until then.
    EXPECT_EQ(count_.live(), 0) << "blocks left allocated";
  }

  // A failed ASSERT leaves only this helper, not the calling test, so the test goes on and may
  // report follow-up failures.
  void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    FFS_File* f = ffs_open(instance_, path.c_str(), kCreate, 0);
    ASSERT_NE(f, nullptr) << path << " error " << FFS_GetLastError();
    // For empty data the open with the create mode is enough to make the file, so no write of 0
    // bytes is issued.
    if (!data.empty()) {
      EXPECT_EQ(ffs_write(instance_, f, data.data(), static_cast<uint32_t>(data.size())),
                static_cast<int32_t>(data.size()));
    }
    ASSERT_EQ(ffs_close(instance_, f), 0);
  }
  std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> all;
    FFS_File* f = ffs_open(instance_, path.c_str(), kRead, 0);
    // A file that cannot be opened reads as empty here. Tests that care about the difference must
    // also check with ffs_stat.
    if (f == nullptr) return all;
    // An odd size makes reads start at uneven offsets. A file of 1000 bytes takes three full
    // chunks and one of a single byte, then a read that returns nothing ends the loop.
    uint8_t chunk[333];
    for (;;) {
      const int32_t n = ffs_read(instance_, f, chunk, sizeof(chunk));
      // A read error ends the loop like the end of the file does, and shows up as missing bytes in
      // the comparison.
      if (n <= 0) break;
      all.insert(all.end(), chunk, chunk + n);
    }
    EXPECT_EQ(ffs_close(instance_, f), 0);
    return all;
  }
  // Collects into a set, so the order in which the engine returns entries does not matter, but an
  // entry returned twice would go unnoticed.
  std::set<std::string> List(const std::string& pattern) {
    std::set<std::string> names;
    FFS_Dir* d = ffs_opendir(instance_, pattern.c_str());
    if (d == nullptr) return names;
    while (FFS_DirEntry* e = ffs_readdir(instance_, d)) {
      EXPECT_EQ(e->name_length, std::strlen(e->name));
      names.insert(e->name);
    }
    // Has to be read before the closedir, which might set a code of its own. It separates a normal
    // end from a listing that broke off with another error.
    EXPECT_EQ(FFS_GetLastError(), 1u) << "a listing ends with 1";
    EXPECT_EQ(ffs_closedir(instance_, d), 0);
    return names;
  }

  // Members are built in this order and destroyed in reverse, so counting starts before the chip
  // exists and ends after it is gone.
  AllocationCount count_;
  NorFlash flash_{kvtest::kChipSize, kvtest::kBlock};
  FFS_Instance* instance_ = nullptr;
};

// Walks one set of files through their whole life. Paths with no, one and three leading slashes
// must all reach the same volume.
TEST_F(InterfaceVolume, FilesAreCreatedWrittenReadListedAndUnlinked) {
  WriteFile("/mmf1/a.txt", Bytes(1000, 1));
  WriteFile("mmf1/b.txt", Bytes(70000, 2));
  WriteFile("/mmf1/c.bin", {});
  ASSERT_EQ(ffs_mkdir(instance_, "/mmf1/d", 0), 0);
  WriteFile("/mmf1/d/e.txt", Bytes(5, 3));

  EXPECT_EQ(ReadFile("/mmf1/a.txt"), Bytes(1000, 1));
  EXPECT_EQ(ReadFile("///mmf1/b.txt"), Bytes(70000, 2));
  FFS_Stat st{};
  ASSERT_EQ(ffs_stat(instance_, "/mmf1/b.txt", &st), 0);
  EXPECT_EQ(st.size, 70000u);
  EXPECT_EQ(st.attributes & FFS_ATTR_DIRECTORY, 0u);
  ASSERT_EQ(ffs_stat(instance_, "/mmf1/d", &st), 0);
  EXPECT_NE(st.attributes & FFS_ATTR_DIRECTORY, 0u);

  struct Case {
    const char* pattern;
    std::set<std::string> names;
  } cases[] = {
      {"/mmf1/*", {"a.txt", "b.txt", "c.bin", "d"}},
      {"/mmf1/*.txt", {"a.txt", "b.txt"}},
      {"/mmf1/?.bin", {"c.bin"}},
      {"/mmf1/d/*", {"e.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(List(c.pattern), c.names) << c.pattern;

  // The entry carries size, attributes and the time twice.
  FFS_Dir* d = ffs_opendir(instance_, "/mmf1/d*");
  ASSERT_NE(d, nullptr);
  FFS_DirEntry* e = ffs_readdir(instance_, d);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "d");
  EXPECT_NE(e->attributes & FFS_ATTR_DIRECTORY, 0u);
  EXPECT_EQ(e->time, e->time2);
  // OR-ing the two fields gives 0 only when both are 0.
  EXPECT_EQ(e->zero_1 | e->zero_2, 0u);
  // The pattern matches a single entry, so the second read is already the end. The rewind below
  // therefore starts from a used-up listing.
  EXPECT_EQ(ffs_readdir(instance_, d), nullptr);
  ffs_rewinddir(instance_, d);
  EXPECT_NE(ffs_readdir(instance_, d), nullptr) << "rewinddir starts again";
  EXPECT_EQ(ffs_closedir(instance_, d), 0);

  ASSERT_EQ(ffs_unlink(instance_, "/mmf1/a.txt"), 0);
  EXPECT_EQ(ffs_stat(instance_, "/mmf1/a.txt", &st), -1);
  EXPECT_EQ(FFS_GetLastError(), 1u);
  EXPECT_EQ(ffs_unlink(instance_, "/mmf1/a.txt"), -1);
  EXPECT_EQ(FFS_GetLastError(), 1u);
  // "d" still holds "e.txt". The listing at the end shows that the refused removal left the
  // directory in place.
  EXPECT_EQ(ffs_rmdir(instance_, "/mmf1/d"), -1);
  EXPECT_EQ(FFS_GetLastError(), 17u) << "not empty";
  EXPECT_EQ(List("/mmf1/*"), (std::set<std::string>{"b.txt", "c.bin", "d"}));
}

TEST_F(InterfaceVolume, HandleCallsFollowTheStream) {
  WriteFile("/mmf1/f", Bytes(3000, 4));
  FFS_File* f = ffs_open(instance_, "/mmf1/f", 0x04, 0);  // read and write
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ffs_lseek(instance_, f, 100, 0), 100);
  // Ten bytes back from the end of a 3000-byte file gives position 2990.
  EXPECT_EQ(ffs_lseek(instance_, f, -10, 2), 2990);
  EXPECT_EQ(ffs_tell(instance_, f), 2990);
  // 7 is no valid origin. The error code happens to be 7 as well, but the two are unrelated.
  EXPECT_EQ(ffs_lseek(instance_, f, 0, 7), -1);
  EXPECT_EQ(FFS_GetLastError(), 7u);
  // The stream stands at 2990, beyond the new end at 1000, and the cut must still succeed.
  EXPECT_EQ(ffs_ftruncate(instance_, f, 1000), 0);
  FFS_Stat st{};
  ASSERT_EQ(ffs_fstat(instance_, f, &st), 0);
  EXPECT_EQ(st.size, 1000u);
  EXPECT_EQ(st.info_byte, 0xFF);
  EXPECT_EQ(ffs_fchmod(instance_, f, 0), -1);
  EXPECT_EQ(FFS_GetLastError(), 15u);
  EXPECT_EQ(ffs_chmod(instance_, "/mmf1/f", 0), -1);
  EXPECT_EQ(FFS_GetLastError(), 15u);
  ASSERT_EQ(ffs_close(instance_, f), 0);
  const std::vector<uint8_t> written = Bytes(3000, 4);
  // Reading the file after the close shows that the cut was stored and that the first 1000 bytes
  // were not disturbed.
  EXPECT_EQ(ReadFile("/mmf1/f"), std::vector<uint8_t>(written.begin(), written.begin() + 1000));
  // A file open for writing refuses a second writer and removal.
  FFS_File* w = ffs_open(instance_, "/mmf1/f", 0x02, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ffs_unlink(instance_, "/mmf1/f"), -1);
  EXPECT_EQ(FFS_GetLastError(), 4u);
  EXPECT_EQ(ffs_close(instance_, w), 0);
  EXPECT_EQ(ffs_open(instance_, "/mmf1/missing", kRead, 0), nullptr);
  EXPECT_EQ(FFS_GetLastError(), 1u);
}

TEST_F(InterfaceVolume, TheRootCannotBeMadeOrRemoved) {
  EXPECT_EQ(ffs_mkdir(instance_, "/mmf1/", 0), -1);
  EXPECT_EQ(FFS_GetLastError(), 5u);
  EXPECT_EQ(ffs_rmdir(instance_, "/mmf1/"), -1);
  EXPECT_EQ(FFS_GetLastError(), 4u);
  // A bad name elsewhere leaves the last error as it was.
  FFS_SetLastError(12);
  // The name holds a wildcard character and is refused with -1 alone, so the 12 set before stays.
  // After such a failure the last error may describe an older problem.
  EXPECT_EQ(ffs_mkdir(instance_, "/mmf1/a*b", 0), -1);
  EXPECT_EQ(FFS_GetLastError(), 12u);
}

TEST_F(InterfaceVolume, AnEmptyListingGivesNotFoundAndHoldsNothing) {
  ASSERT_EQ(ffs_mkdir(instance_, "/mmf1/empty", 0), 0);
  // Taken after the mkdir, so the comparison below covers only what the two failed listings
  // allocate.
  const long before = count_.live();
  // A pattern without matches gives no listing at all, not an empty one, so there is nothing for
  // the caller to close.
  EXPECT_EQ(ffs_opendir(instance_, "/mmf1/empty/*"), nullptr);
  EXPECT_EQ(FFS_GetLastError(), 1u);
  EXPECT_EQ(ffs_opendir(instance_, "/mmf1/x*"), nullptr);
  EXPECT_EQ(FFS_GetLastError(), 1u);
  EXPECT_EQ(count_.live(), before);
  // Each part of the listing that cannot be allocated gives 10 and frees
  // the parts before it.
  WriteFile("/mmf1/one", Bytes(1, 1));
  const long with_file = count_.live();
  // The count is how many allocations may still succeed: with 0 the first one fails, with 2 the
  // third. Three rounds cover the three parts of a listing.
  for (long n = 0; n < 3; ++n) {
    count_.FailAfter(n);
    EXPECT_EQ(ffs_opendir(instance_, "/mmf1/*"), nullptr);
    // Allocation must work again before the next round, and the live count is compared with the
    // state before the listing.
    count_.Heal();
    EXPECT_EQ(FFS_GetLastError(), 10u);
    EXPECT_EQ(count_.live(), with_file) << n;
  }
}

TEST_F(InterfaceVolume, AListingKeepsItsPathWhenTheCallersBufferChanges) {
  WriteFile("/mmf1/a1", Bytes(10, 1));
  WriteFile("/mmf1/a2", Bytes(10, 2));
  WriteFile("/mmf1/b1", Bytes(10, 3));
  char path[64];
  std::snprintf(path, sizeof(path), "/mmf1/a*");
  FFS_Dir* d = ffs_opendir(instance_, path);
  ASSERT_NE(d, nullptr);
  std::memset(path, 'Z', sizeof(path) - 1);  // the caller reuses its buffer
  // Keeps the overwritten buffer a valid string of 63 letters, so reading it by mistake would give
  // a wrong path and not run past its end.
  path[sizeof(path) - 1] = '\0';
  std::set<std::string> names;
  while (FFS_DirEntry* e = ffs_readdir(instance_, d)) names.insert(e->name);
  EXPECT_EQ(names, (std::set<std::string>{"a1", "a2"}));
  ffs_rewinddir(instance_, d);  // the restart reads the kept path again
  FFS_DirEntry* e = ffs_readdir(instance_, d);
  ASSERT_NE(e, nullptr);
  // Only the first letter is checked, because either "a1" or "a2" may come first. "b1" or a
  // pattern of Z letters would fail.
  EXPECT_EQ(e->name[0], 'a');
  EXPECT_EQ(ffs_closedir(instance_, d), 0);
}

TEST_F(InterfaceVolume, AWriteThatFillsTheVolumeReturnsItsBytesAndTheNextFails) {
  FFS_File* f = ffs_open(instance_, "/mmf1/big", kCreate, 0);
  ASSERT_NE(f, nullptr);
  // More than the volume can hold, so the write must run out of space part of the way through.
  const std::vector<uint8_t> data = Bytes(300000, 5);
  FFS_SetLastError(0);
  const int32_t n = ffs_write(instance_, f, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int32_t>(data.size()));
  EXPECT_EQ(FFS_GetLastError(), 0u) << "a part-way write is no failure";
  // With no space left not one byte fits, so this write is a failure with 9, while the one before
  // reported what it had stored.
  EXPECT_EQ(ffs_write(instance_, f, data.data(), 1000), -1);
  EXPECT_EQ(FFS_GetLastError(), 9u);
  ASSERT_EQ(ffs_close(instance_, f), 0);
  const std::vector<uint8_t> kept = ReadFile("/mmf1/big");
  // The file holds exactly the n bytes that were reported. The failed write added nothing and
  // damaged nothing.
  EXPECT_EQ(kept, std::vector<uint8_t>(data.begin(), data.begin() + n));
}

TEST_F(InterfaceVolume, UtimeChangesOnlyTheTime) {
  ASSERT_EQ(ffs_mkdir(instance_, "/mmf1/d", 0), 0);
  // Created with non-zero attributes, so a time change that reset them to 0 would be caught below.
  FFS_File* f = ffs_open(instance_, "/mmf1/d/file", kCreate, 0x0021);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_write(instance_, f, "hello", 5), 5);
  ASSERT_EQ(ffs_close(instance_, f), 0);
  FFS_Stat before{};
  ASSERT_EQ(ffs_stat(instance_, "/mmf1/d/file", &before), 0);
  // The first value ends up as the file's time. The second is set to 7 to show that it is not the
  // one ffs_stat reports.
  const uint32_t times[2] = {before.time + 1000, 7};
  ASSERT_EQ(ffs_utime(instance_, "/mmf1/d/file", times), 0);
  FFS_Stat after{};
  ASSERT_EQ(ffs_stat(instance_, "/mmf1/d/file", &after), 0);
  EXPECT_EQ(after.time, before.time + 1000);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.attributes, before.attributes);
  EXPECT_EQ(after.info_byte, before.info_byte);
  EXPECT_EQ(List("/mmf1/d/*"), std::set<std::string>{"file"}) << "same name, same parent";
  EXPECT_EQ(ReadFile("/mmf1/d/file"), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(ffs_utime(instance_, "/mmf1/d/none", times), -1);
  EXPECT_EQ(FFS_GetLastError(), 1u);
}

TEST_F(InterfaceVolume, StatisticsInBothSizes) {
  uint32_t small[3] = {};
  uint64_t large[3] = {};
  // The buffer size picks the format: 12 bytes for three 32-bit values, 24 for three 64-bit ones.
  ASSERT_EQ(mfsStat(instance_, "mmf1", small, 12), 0u);
  ASSERT_EQ(mfsStat(instance_, "mmf1", large, 24), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(uint64_t{small[i]}, large[i]) << i;
  EXPECT_GT(large[0], 0u);
  WriteFile("/mmf1/f", Bytes(20000, 6));
  uint64_t grown[3] = {};
  ASSERT_EQ(mfsStat(instance_, "mmf1", grown, 24), 0u);
  EXPECT_LT(grown[0], large[0]) << "less free";
  EXPECT_GT(grown[2], large[2]) << "more used";
  // 16 bytes: success, nothing written.
  uint8_t sixteen[16];
  std::memset(sixteen, 0xAB, sizeof(sixteen));
  // An arbitrary start value. It must still be 99 afterwards, which shows that the length is not
  // set for a size that fits neither format.
  uint32_t length = 99;
  EXPECT_EQ(ffs_ioctl(instance_, "mmf1", 16, sixteen, 16, &length, IOCTL_STATISTICS), 1);
  EXPECT_EQ(sixteen[0], 0xAB);
  EXPECT_EQ(length, 99u);
  // An unmounted volume has none.
  EXPECT_EQ(mfsStat(instance_, "mmf2", large, 24), 11u);
  // The 11 returned above is the volume call's own code. The cause is in the last error, where 13
  // stands for a volume that is not mounted.
  EXPECT_EQ(FFS_GetLastError(), 13u);
}

TEST_F(InterfaceVolume, FormattingAnUnmountedVolumeLeavesItMounted) {
  WriteFile("/mmf1/old", Bytes(10, 1));
  ASSERT_EQ(mfsUnmount(instance_, "mmf1"), 0u);
  EXPECT_EQ(mfsUnmount(instance_, "mmf1"), 0u) << "unmounting twice succeeds";
  FFS_Stat st{};
  // The same stat fails before and after the format, so the code is what counts: 13 while
  // unmounted, then 1 once the volume is mounted and the file is gone.
  EXPECT_EQ(ffs_stat(instance_, "/mmf1/old", &st), -1);
  EXPECT_EQ(FFS_GetLastError(), 13u);
  const std::string log = kvtest::LoggedAt(2, [&] { EXPECT_EQ(mfsFormat(instance_, "mmf1"), 0u); });
  EXPECT_NE(log.find("mfsFormat formatting FFS partition started\n"), std::string::npos);
  EXPECT_NE(log.find("mmfsFormat formating finished OK\n"), std::string::npos);
  EXPECT_NE(log.find("mfsFormat formatting FFS partition finished result:\n"), std::string::npos);
  EXPECT_EQ(ffs_stat(instance_, "/mmf1/old", &st), -1);
  EXPECT_EQ(FFS_GetLastError(), 1u) << "mounted, and empty";
  WriteFile("/mmf1/new", Bytes(10, 2));
  EXPECT_EQ(ReadFile("/mmf1/new"), Bytes(10, 2));
}

// The read after the second mount has to find the data on the chip, so the unmount must have left
// the file complete there.
TEST_F(InterfaceVolume, FilesSurviveUnmountAndMount) {
  WriteFile("/mmf1/keep", Bytes(4000, 8));
  ASSERT_EQ(mfsUnmount(instance_, "mmf1"), 0u);
  ASSERT_EQ(mfsMount(instance_, "mmf1"), 0u);
  EXPECT_EQ(mfsMount(instance_, "mmf1"), 0u) << "a mounted volume mounts again";
  EXPECT_EQ(ReadFile("/mmf1/keep"), Bytes(4000, 8));
}

TEST_F(InterfaceVolume, CloseWithOpenFilesAndListingsOfTheEngineLeavesNothing) {
  WriteFile("/mmf1/a", Bytes(100, 1));
  FFS_File* f = ffs_open(instance_, "/mmf1/b", kCreate, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_write(instance_, f, "x", 1), 1);
  // The stream is closed by the shutdown; the caller's handle is its own.
  EXPECT_EQ(mfsClose(instance_), 0u);
  // Tells TearDown that the close is done. It still checks for blocks left allocated.
  instance_ = nullptr;
  // The instance is gone, so ffs_close can no longer be used. The handle block is freed directly,
  // otherwise the leak check would count it.
  OS_MemFree(f);
}

TEST_F(InterfaceVolume, ACloseWhoseShutdownFailsStillFreesTheContexts) {
  // Without a driver the shutdown request for this volume fails. The close must report that with 3
  // and still go on to free everything.
  instance_->volumes[1].driver = nullptr;  // "mmf2" can no longer be shut down
  const std::string log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(mfsClose(instance_), 3u); });
  instance_ = nullptr;
  EXPECT_NE(log.find("mmfsClose IOCTL_SHUTDOWN mmf2 failed\n"), std::string::npos);
  // TearDown checks that nothing is left allocated.
}

// The null instance is checked before anything is read through it, and each volume call reports it
// with the same code.
TEST(FfsInterfaceVolumeCalls, WithoutAnInstanceAnswerFive) {
  uint64_t out[3];
  EXPECT_EQ(mfsMount(nullptr, "mmf1"), 5u);
  EXPECT_EQ(mfsUnmount(nullptr, "mmf1"), 5u);
  EXPECT_EQ(mfsStat(nullptr, "mmf1", out, 24), 5u);
  EXPECT_EQ(mfsFormat(nullptr, "mmf1"), 5u);
  EXPECT_EQ(mfsClose(nullptr), 5u);
}

TEST(FfsInterfaceVolumeCalls, InitVolumesThatRunOutOfMemoryLeaveNothing) {
  AllocationCount count;
  NorFlash flash{kvtest::kChipSize, kvtest::kBlock};
  FFS_Instance instance{};
  // Fails the first allocation, then the second. In the second round one block has already been
  // obtained and must be given back.
  for (long n = 0; n < 2; ++n) {
    count.FailAfter(n);
    EXPECT_EQ(mmfsInitVolumes(&flash, &instance), 4u);
    count.Heal();
    EXPECT_EQ(count.live(), 0) << n;
    // A pointer left here would dangle, since the block is already freed, and later calls would
    // take the volume for a usable one.
    EXPECT_EQ(instance.volumes[0].context, nullptr);
  }
}

TEST(FfsInterfaceVolumeCalls, MountFailuresAreLogged) {
  AllocationCount count;
  NorFlash flash{kvtest::kChipSize, kvtest::kBlock};
  FFS_Instance* instance = kvtest::NewNorInstance(&flash);
  ASSERT_EQ(mmfsInitVolumes(&flash, instance), 0u);
  // The return value 1 says only that the mount failed. The reason is in the last error, 12 for a
  // chip without a volume.
  const std::string log = kvtest::LoggedAt(2, [&] { EXPECT_EQ(mfsMount(instance, "mmf1"), 1u); });
  EXPECT_NE(log.find("mmfsMount IOCTL_INIT volume:'mmf1' failed, status=0\n"), std::string::npos);
  EXPECT_NE(log.find("mfsMount error detected:1\n"), std::string::npos);
  EXPECT_EQ(FFS_GetLastError(), 12u) << "an erased chip is no volume";
  // The same failure captured at level 3 must lack the message that appeared at level 2.
  const std::string quiet = kvtest::LoggedAt(3, [&] { mfsMount(instance, "mmf1"); });
  EXPECT_EQ(quiet.find("mfsMount error detected"), std::string::npos);
  // An unknown name returns the same 1 as the erased chip, and only the last error, 11, tells the
  // two apart.
  EXPECT_EQ(mfsMount(instance, "mmf3"), 1u);
  EXPECT_EQ(FFS_GetLastError(), 11u);
  // Closing must succeed and free everything even though no volume was ever mounted.
  EXPECT_EQ(mfsClose(instance), 0u);
  EXPECT_EQ(count.live(), 0);
}

}  // namespace

}  // namespace ffs_interface_volume_test
