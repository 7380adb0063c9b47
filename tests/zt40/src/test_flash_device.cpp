// The flash partition device: opening partitions by name, bounded and
// locked reads, writes and erases, the copy through a buffer, and the
// messages of refused requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/zt40/src/ffs_test_support.h"
#include "zt40/src/mfm_low_zt40.h"
#include "zt40/src/os_api.h"

namespace flash_device_test {

namespace {

using kvtest::FlashBench;
using kvtest::FlashCall;
using kvtest::kBlock;
using kvtest::kMmf1Base;
using kvtest::kMmf1Size;
using kvtest::RecordingFlash;

// Fills byte i with seed + 7 * i + i / 256, cut to 8 bits, so the same size and seed give the same
// bytes again and a test can compare what came back with what it wrote.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  // Because 7 * 256 is a multiple of 256, the sequence would repeat every 256 bytes without the i
  // >> 8 term, and two swapped 256-byte chunks would look alike. With seed 3, byte 0 is 3, while
  // byte 256 is 3 + 1792 + 1, which cuts to 4.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return data;
}

// ---- edge cases with their exact standard-error lines ----

struct EdgeCase {
  // Names the case in the failure messages, since one test body runs the whole list.
  const char* name;
  // Gets an instance on which "mmf1" is open as device 0 and nothing else has been opened, which
  // is why the cases for a closed partition use device 1.
  std::function<uint32_t(FFS_Instance*)> run;
  uint32_t status;
  // Compared in full with what the call prints, so an empty text demands silence, and a line
  // number or a hexadecimal style inside the text has to match as well.
  std::string stderr_text;
};

// Runs each call on a bench of its own and checks three things: the status, the printed text, and
// that a refusal left the flash's operation count unchanged.
TEST(FfsFlashDevice, EdgeCasesAnswerTheirStatusAndPrintTheirLines) {
  // Static, so that the lambdas can use it without a capture.
  static uint8_t buffer[0x400];
  // The partition is 0x40000 bytes long, so offset 0x40000 is allowed for 0 bytes and refused for
  // 1. In the wrapping cases 0xFFFFFFFFFFFFFFF0 + 0x20 comes to 0x10 in 64 bits, which a plain
  // comparison of the end with the size would accept. A copy needs a distance of at least its
  // length: 2 bytes from 0x100 to 0x101 overlap, to 0x102 they only touch. A copy of 0 bytes onto
  // itself succeeds, so the overlap rule does not apply to an empty range.
  const std::vector<EdgeCase> cases = {
      {"read of 0 bytes at the end",
       [](FFS_Instance* i) { return FlashDevRead(i, 0, buffer, kMmf1Size, 0); }, 0, ""},
      {"read of 1 byte at the end",
       [](FFS_Instance* i) { return FlashDevRead(i, 0, buffer, kMmf1Size, 1); }, 2,
       "FlashDevRead attempted to access 1 bytes of data at 040000\n"},
      {"read of the last byte",
       [](FFS_Instance* i) { return FlashDevRead(i, 0, buffer, kMmf1Size - 1, 1); }, 0, ""},
      {"write of 1 byte at the end",
       [](FFS_Instance* i) { return FlashDevWrite(i, 0, buffer, kMmf1Size, 1); }, 2,
       "FlashDevWrite attempted to access 1 bytes of data at 0x40000\n"},
      {"read whose end wraps around 64 bits",
       [](FFS_Instance* i) { return FlashDevRead(i, 0, buffer, 0xFFFFFFFFFFFFFFF0ull, 0x20); }, 2,
       "FlashDevRead attempted to access 32 bytes of data at FFFFFFFFFFFFFFF0\n"},
      {"write whose end wraps around 64 bits",
       [](FFS_Instance* i) { return FlashDevWrite(i, 0, buffer, 0xFFFFFFFFFFFFFF00ull, 0x100); }, 2,
       "FlashDevWrite attempted to access 256 bytes of data at 0xffffffffffffff00\n"},
      {"erase one byte past a block",
       [](FFS_Instance* i) { return FlashDevEraseBlock(i, 0, kBlock + 1); }, 2,
       "FlashDevEraseBlock address was not block aligned: 010001\n"},
      {"erase of the block at the end",
       [](FFS_Instance* i) { return FlashDevEraseBlock(i, 0, kMmf1Size); }, 2, ""},
      {"erase whose end wraps around 64 bits",
       [](FFS_Instance* i) { return FlashDevEraseBlock(i, 0, 0xFFFFFFFFFFFF0000ull); }, 2, ""},
      {"erase of the last block",
       [](FFS_Instance* i) { return FlashDevEraseBlock(i, 0, kMmf1Size - kBlock); }, 0, ""},
      {"copy to one byte after its source",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, 0x101, 0x100, 2, buffer, 256); }, 2,
       "FlashDevCopy attempted to modify 2 bytes of data at 0x101\n"
       "FlashDevCopy attempted to access 2 bytes of data at 0x100\n"},
      {"copy to one byte before its source",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, 0xFF, 0x100, 2, buffer, 256); }, 2,
       "FlashDevCopy attempted to modify 2 bytes of data at 0xff\n"
       "FlashDevCopy attempted to access 2 bytes of data at 0x100\n"},
      {"copy onto itself",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, 0x100, 0x100, 1, buffer, 256); }, 2,
       "FlashDevCopy attempted to modify 1 bytes of data at 0x100\n"
       "FlashDevCopy attempted to access 1 bytes of data at 0x100\n"},
      {"copy exactly adjacent",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, 0x102, 0x100, 2, buffer, 256); }, 0, ""},
      {"copy beyond the end",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, kMmf1Size - 1, 0, 2, buffer, 256); }, 2,
       "FlashDevCopy attempted to modify 2 bytes of data at 0x3ffff\n"
       "FlashDevCopy attempted to access 2 bytes of data at 0x0\n"},
      {"copy from beyond the end",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, 0, 0xFFFFFFFFFFFFFFFFull, 2, buffer, 256); },
       2,
       "FlashDevCopy attempted to modify 2 bytes of data at 0x0\n"
       "FlashDevCopy attempted to access 2 bytes of data at 0xffffffffffffffff\n"},
      {"copy without a buffer",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, 0x200, 0x100, 2, nullptr, 256); }, 0xFF01,
       "ffs: zt40/src/mfm_low_zt40|Line 231|Call FLASH_Copy| ERROR: buff is NULL"},
      {"copy with a zero buffer size",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, 0x200, 0x100, 2, buffer, 0); }, 0xFF01,
       "ffs: zt40/src/mfm_low_zt40|Line 236|Call FLASH_Copy| ERROR: buf_size is zero"},
      {"copy of nothing",
       [](FFS_Instance* i) { return FLASH_Copy(i, 0, 0x100, 0x100, 0, buffer, 256); }, 0, ""},
      {"unknown partition name",
       [](FFS_Instance* i) { return FlashDevOpen(i, "mmf3", nullptr, nullptr); }, 0x8909, ""},
      {"partition name that only starts like one",
       [](FFS_Instance* i) { return FlashDevOpen(i, "mmf", nullptr, nullptr); }, 0x8909, ""},
      {"read of a partition that is not open",
       [](FFS_Instance* i) { return FlashDevRead(i, 1, buffer, 0, 1); }, 0x8903, ""},
      {"write of partition number 2",
       [](FFS_Instance* i) { return FlashDevWrite(i, 2, buffer, 0, 1); }, 0x8903, ""},
      {"erase of a partition that is not open",
       [](FFS_Instance* i) { return FlashDevEraseBlock(i, 1, 0); }, 0x8903, ""},
      {"copy in a partition that is not open",
       [](FFS_Instance* i) { return FLASH_Copy(i, 1, 0x200, 0, 2, buffer, 256); }, 0x8903, ""},
      {"close of partition number 2", [](FFS_Instance* i) { return FlashDevClose(i, 2); }, 0x8903,
       ""},
      {"close of a partition that is not open", [](FFS_Instance* i) { return FlashDevClose(i, 1); },
       0, ""},
      {"NAND page read", [](FFS_Instance* i) { return FlashDevReadPage(i, 0, 0, buffer); }, 4, ""},
      {"NAND page write", [](FFS_Instance* i) { return FlashDevWritePage(i, 0, 0, buffer); }, 4,
       ""},
      {"NAND spare read", [](FFS_Instance* i) { return FlashDevReadSpare(i, 0, 0, buffer); }, 4,
       ""},
      {"NAND spare write", [](FFS_Instance* i) { return FlashDevWriteSpare(i, 0, 0, buffer); }, 4,
       ""},
  };
  for (const EdgeCase& c : cases) {
    // A new bench for each case keeps what one case erased, copied or closed from reaching the
    // next.
    FlashBench bench;
    ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0u);
    // Taken after the open, so that the comparison below covers the call under test alone.
    const uint64_t operations = bench.flash.operations();
    // No case expects this value, so it cannot pass for a real answer.
    uint32_t status = 0xDEAD;
    // Capturing starts after the open and ends with GetCapturedStderr, so the text holds the lines
    // of this one call.
    testing::internal::CaptureStderr();
    status = c.run(&bench.instance);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    // Applies to refused calls only, since accepted ones may change the count.
    if (c.status != 0) {
      EXPECT_EQ(bench.flash.operations(), operations)
          << c.name << ": refused, yet reached the flash";
    }
    EXPECT_EQ(bench.flash.violations(), 0u) << c.name;
  }
}

// ---- addresses, data and chunks ----

TEST(FfsFlashDevice, OffsetsAreAddedToThePartitionBase) {
  FlashBench bench;
  // Starts as 9, a number neither partition has, so the 1 checked below must have been stored by
  // the open.
  uint32_t number = 9;
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf2", &number, nullptr), 0u);
  ASSERT_EQ(number, 1u);
  const std::vector<uint8_t> data = Pattern(300, 3);
  // The 300 bytes run from 0x1F00 to 0x202B, across a boundary of the 256-byte pages.
  ASSERT_EQ(FlashDevWrite(&bench.instance, 1, data.data(), 0x1F00, 300), 0u);
  // Looks at the chip directly. Reading back through the device alone would not notice a wrong
  // base, because the write and the read would be off by the same amount.
  EXPECT_EQ(bench.flash.Bytes(kvtest::kMmf2Base + 0x1F00, 300), data);
  std::vector<uint8_t> back(300);
  ASSERT_EQ(FlashDevRead(&bench.instance, 1, back.data(), 0x1F00, 300), 0u);
  EXPECT_EQ(back, data);
  // The erase clears exactly one block of the partition and nothing around it.
  ASSERT_EQ(FlashDevEraseBlock(&bench.instance, 1, 0), 0u);
  EXPECT_EQ(bench.flash.At(kvtest::kMmf2Base + 0x1F00), 0xFF);
  // Erase counts are indexed by block of the whole chip, so the partition's base is divided by the
  // block size. The blocks on either side must still stand at 0.
  EXPECT_EQ(bench.flash.erase_count((kvtest::kMmf2Base) / kBlock), 1u);
  EXPECT_EQ(bench.flash.erase_count((kvtest::kMmf2Base) / kBlock - 1), 0u);
  EXPECT_EQ(bench.flash.erase_count((kvtest::kMmf2Base) / kBlock + 1), 0u);
}

// Checks how a copy is cut up: 600 bytes through 256 give chunks of 256, 256 and 88, with source
// and target offsets advancing together.
TEST(FfsFlashDevice, CopyOf600BytesThroughA256ByteBufferIsThreeReadWritePairs) {
  FlashBench bench;
  RecordingFlash recorder(&bench.flash);
  // Attached before the open, so that the device's calls go through the recorder on their way to
  // the chip.
  recorder.Attach(&bench.instance);
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0u);
  const std::vector<uint8_t> data = Pattern(600, 11);
  // Puts the source straight on the chip, past the recorder, which keeps the expected list to the
  // calls of the copy itself.
  bench.flash.Put(kMmf1Base + 0x1000, data.data(), data.size());

  uint8_t buffer[256];
  ASSERT_EQ(FLASH_Copy(&bench.instance, 0, 0x3000, 0x1000, 600, buffer, sizeof(buffer)), 0u);

  // The order matters as much as the addresses: the buffer holds one chunk, so each must be
  // written before the next read overwrites it.
  const std::vector<FlashCall> expected = {
      {'r', kMmf1Base + 0x1000, 256}, {'w', kMmf1Base + 0x3000, 256},
      {'r', kMmf1Base + 0x1100, 256}, {'w', kMmf1Base + 0x3100, 256},
      {'r', kMmf1Base + 0x1200, 88},  {'w', kMmf1Base + 0x3200, 88},
  };
  EXPECT_EQ(recorder.Calls(), expected);
  EXPECT_EQ(bench.flash.Bytes(kMmf1Base + 0x3000, 600), data);
}

// The source ends at 0x101 and the target starts at 0x102, the smallest distance the overlap rule
// allows for 2 bytes.
TEST(FfsFlashDevice, AdjacentCopyMovesTheBytes) {
  FlashBench bench;
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0u);
  const uint8_t source[2] = {0x12, 0x34};
  bench.flash.Put(kMmf1Base + 0x100, source, 2);
  uint8_t buffer[16];
  ASSERT_EQ(FLASH_Copy(&bench.instance, 0, 0x102, 0x100, 2, buffer, sizeof(buffer)), 0u);
  // Reading all four bytes at once shows that the copy arrived and that its source is unchanged.
  EXPECT_EQ(bench.flash.Bytes(kMmf1Base + 0x100, 4),
            (std::vector<uint8_t>{0x12, 0x34, 0x12, 0x34}));
}

// The second chunk's write fails. The copy must hand that status on as it is and not start the
// third chunk, which the number of recorded calls shows.
TEST(FfsFlashDevice, CopyEndsWithTheFirstFailingStatus) {
  FlashBench bench;
  RecordingFlash recorder(&bench.flash);
  recorder.Attach(&bench.instance);
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0u);
  bench.flash.CutPowerAfter(1);  // the first chunk's write is the last one
  uint8_t buffer[256];
  EXPECT_EQ(FLASH_Copy(&bench.instance, 0, 0x3000, 0x1000, 600, buffer, sizeof(buffer)),
            kvtest::kNorFfsWriteFailed);
  EXPECT_EQ(recorder.Calls().size(), 4u);  // read, write, read, the refused write
}

// ---- open and close ----

TEST(FfsFlashDevice, OpenReportsTheGeometryAndTheNumber) {
  FlashBench bench;
  FlashDeviceInfo info;
  // Filled with a nonzero pattern, so that the fields expected to be 0 pass only if the open
  // really wrote them.
  std::memset(&info, 0xA5, sizeof(info));
  uint32_t number = 9;
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", &number, &info), 0u);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(info.page_size, 256u);
  EXPECT_EQ(info.extra_header_size_1, 0u);
  EXPECT_EQ(info.extra_header_size_2, 0u);
  EXPECT_EQ(info.block_size, kBlock);
  // 0x40000 bytes in blocks of 0x10000 give 4.
  EXPECT_EQ(info.block_count, 4u);
  EXPECT_EQ(info.nand, 0u);
  EXPECT_EQ(bench.instance.devices[0].open, 1u);
  EXPECT_NE(bench.instance.devices[0].rw_lock, nullptr);
  EXPECT_NE(bench.instance.devices[0].erase_lock, nullptr);
  // Two separate mutexes are what lets a read go on during an erase; one handle in both slots
  // would make them wait for each other.
  EXPECT_NE(bench.instance.devices[0].rw_lock, bench.instance.devices[0].erase_lock);

  // Opening again closes first: fresh mutexes, still open.
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", &number, &info), 0u);
  EXPECT_EQ(bench.instance.devices[0].open, 1u);
  ASSERT_EQ(FlashDevClose(&bench.instance, 0), 0u);
  EXPECT_EQ(bench.instance.devices[0].open, 0u);
  EXPECT_EQ(bench.instance.devices[0].rw_lock, nullptr);
  EXPECT_EQ(bench.instance.devices[0].erase_lock, nullptr);
}

// A block size of 0 must not be used as a divisor: the open still succeeds but reports 0 blocks,
// and an erase is refused even at offset 0.
TEST(FfsFlashDevice, ZeroBlockSizeGivesNoBlocksAndNoErase) {
  FlashBench bench;
  // Set before the open, which derives the block count from it.
  bench.instance.block_size = 0;
  FlashDeviceInfo info{};
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf2", nullptr, &info), 0u);
  EXPECT_EQ(info.block_count, 0u);
  EXPECT_EQ(FlashDevEraseBlock(&bench.instance, 1, 0), 2u);
  EXPECT_EQ(bench.flash.erases(), 0u);
}

// Globals, because the hook is a plain function that cannot carry state of its own.
uint32_t g_creates = 0;
uint32_t g_fail_create_number = 0;
// Counts before comparing, so the first create is number 1. The create whose number matches fails,
// and the others go through to OS_Mutex_Create.
uint32_t CountingCreate(HANDLE* slot, uint32_t owner, const char* name) {
  if (++g_creates == g_fail_create_number) return OS_HOOK_FAILURE;
  return OS_Mutex_Create(slot, owner, name);
}

TEST(FfsFlashDevice, MutexThatCannotBeCreatedFailsTheOpenAndLeavesNothing) {
  // Opening a partition creates two mutexes. With 1 the first create fails; with 2 the first lock
  // already exists and has to be taken back, or its slot would not be empty below.
  for (uint32_t failing : {1u, 2u}) {
    // Declared before the bench and so destroyed after it, which puts the hooks back at the end of
    // each round.
    kvtest::ScopedOsHooks restore;
    g_OS_Hooks.mutex_create = CountingCreate;
    // Without this reset the second round would go on from the count the first one left, and
    // number 2 would no longer mean the second lock.
    g_creates = 0;
    g_fail_create_number = failing;
    FlashBench bench;
    EXPECT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0xF014u) << failing;
    EXPECT_EQ(bench.instance.devices[0].open, 0u) << failing;
    EXPECT_EQ(bench.instance.devices[0].rw_lock, nullptr) << failing;
    EXPECT_EQ(bench.instance.devices[0].erase_lock, nullptr) << failing;
  }
}

TEST(FfsFlashDevice, InitEmptiesTheDeviceRecords) {
  FlashBench bench;
  // These handles are invented numbers that point to no mutex, so the init must overwrite the
  // slots without using what they hold.
  bench.instance.devices[0] = {reinterpret_cast<HANDLE>(0x10), reinterpret_cast<HANDLE>(0x20), 1};
  bench.instance.devices[1] = {reinterpret_cast<HANDLE>(0x30), nullptr, 1};
  EXPECT_EQ(FlashDevInit(&bench.instance), 0u);
  for (const FFS_Device& device : bench.instance.devices) {
    EXPECT_EQ(device.rw_lock, nullptr);
    EXPECT_EQ(device.erase_lock, nullptr);
    EXPECT_EQ(device.open, 0u);
  }
}

// ---- partitions the device cannot address ----

// The device adds offsets to the low 32 bits of the base; it used to accept
// any partition, so a base of 5 GiB wrote at 1 GiB.
TEST(FfsFlashDevice, PartitionsBeyond4GiBOrMisalignedAreRefusedAtOpen) {
  struct Case {
    uint64_t base;
    uint64_t size;
    uint32_t status;
    const char* log;
  };
  // Both texts are compared whole, with the line number in them and no newline at the end.
  const char* beyond =
      "ffs: zt40/src/mfm_low_zt40|Line 142|Call FlashDevOpen| ERROR: partition lies beyond the "
      "32-bit flash address range";
  const char* misaligned =
      "ffs: zt40/src/mfm_low_zt40|Line 148|Call FlashDevOpen| ERROR: partition base is not block "
      "aligned";
  // The limit is 0x100000000. 0xFFFF0000 + 0x20000 is 0x100010000 and too far, while 0xFFFE0000 +
  // 0x20000 hits the limit exactly and is accepted. For alignment, 0x28000 leaves 0x8000 over a
  // 0x10000 block and 0x20001 leaves 1.
  const std::vector<Case> cases = {
      {0x140000000ull, 0x20000, 0x8909, beyond},  // base above 4 GiB
      {0xFFFF0000ull, 0x20000, 0x8909, beyond},   // end above 4 GiB
      {0x100000000ull, 0, 0x8909, beyond},        // empty, but its base is not addressable
      {0xFFFE0000ull, 0x20000, 0, ""},            // ends exactly at 4 GiB
      {0x28000, 0x20000, 0x8909, misaligned},    {0x20001, 0x20000, 0x8909, misaligned},
  };
  for (const Case& c : cases) {
    FlashBench bench;
    // Replaces partition 1 before the open, where the range and alignment are checked.
    kvtest::SetPartition(&bench.instance, 1, "mmf2", c.base, c.size);
    uint32_t status = 0xDEAD;
    testing::internal::CaptureStderr();
    status = FlashDevOpen(&bench.instance, "mmf2", nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << std::hex << c.base;
    EXPECT_EQ(status, c.status) << std::hex << c.base;
    // A refused open must not leave the device marked as open.
    EXPECT_EQ(bench.instance.devices[1].open, c.status == 0 ? 1u : 0u) << std::hex << c.base;
  }
}

// The last offset gives 0xFFFE0000 + 0x1FFFF = 0xFFFFFFFF, the highest 32-bit address, so the sum
// must not wrap to 0.
TEST(FfsFlashDevice, PartitionEndingAt4GiBReachesItsLastByte) {
  FlashBench bench;
  RecordingFlash recorder(&bench.flash);
  recorder.Attach(&bench.instance);
  kvtest::SetPartition(&bench.instance, 1, "mmf2", 0xFFFE0000ull, 0x20000);
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf2", nullptr, nullptr), 0u);
  uint8_t byte = 0;
  // The chip is small: the read is refused there, but the device asked for
  // the right address.
  FlashDevRead(&bench.instance, 1, &byte, 0x1FFFF, 1);
  // An assertion, because the next line reads the first element and must not do so on an empty
  // list.
  ASSERT_EQ(recorder.Calls().size(), 1u);
  EXPECT_EQ(recorder.Calls()[0], (FlashCall{'r', 0xFFFFFFFFull, 1}));
}

// ---- locking ----

// A lock slot emptied under an open partition: the device used to go on
// without the lock; now the call fails and never reaches the flash.
TEST(FfsFlashDevice, MissingLockFailsTheCallInsteadOfRunningUnlocked) {
  FlashBench bench;
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0u);
  // Keeps the handles, since emptying the slots drops the only other reference this test has to
  // them; they are put back at the end.
  HANDLE rw = bench.instance.devices[0].rw_lock;
  HANDLE erase = bench.instance.devices[0].erase_lock;
  // The open flag stays 1. A closed partition also answers 0x8903, so the status alone would not
  // tell the two causes apart.
  bench.instance.devices[0].rw_lock = nullptr;
  bench.instance.devices[0].erase_lock = nullptr;
  uint8_t data[4] = {0, 0, 0, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(FlashDevWrite(&bench.instance, 0, data, 0, 4), 0x8903u);
  EXPECT_EQ(FlashDevRead(&bench.instance, 0, data, 0, 4), 0x8903u);
  EXPECT_EQ(FlashDevEraseBlock(&bench.instance, 0, 0), 0x8903u);
  // One line per call shows that all three got as far as taking their lock and failed there.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Uninitialized mutex used in OS_Mutex_Pend\n"
            "Uninitialized mutex used in OS_Mutex_Pend\n"
            "Uninitialized mutex used in OS_Mutex_Pend\n");
  EXPECT_EQ(bench.flash.operations(), 0u);
  EXPECT_EQ(bench.flash.reads(), 0u);
  bench.instance.devices[0].rw_lock = rw;
  bench.instance.devices[0].erase_lock = erase;
}

// Reads and writes take the partition's read/write lock, erases its erase
// lock: a read completes while an erase of the same partition is held inside
// the flash callback.
TEST(FfsFlashDevice, ReadCompletesWhileAnEraseOfThePartitionIsHeld) {
  FlashBench bench;
  RecordingFlash recorder(&bench.flash);
  recorder.Attach(&bench.instance);
  ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0u);
  const std::vector<uint8_t> data = Pattern(64, 5);
  // The data lies in block 2 while the erase works on block 0, so the bytes read do not depend on
  // how far the erase has come.
  bench.flash.Put(kMmf1Base + 2 * kBlock, data.data(), data.size());

  // Must come before the thread starts, or the erase could finish before anything holds it.
  recorder.HoldErases();
  // From here to the join, nothing may leave the test early: a std::thread destroyed while still
  // joinable ends the program. That is why the checks in between are EXPECT and not ASSERT.
  std::thread eraser([&] { EXPECT_EQ(FlashDevEraseBlock(&bench.instance, 0, 0), 0u); });
  // Without this wait the read could run before the erase had taken its lock, and the test would
  // pass without showing anything.
  recorder.WaitUntilEraseHeld();

  std::vector<uint8_t> back(64);
  // Runs on a thread of its own, so that the wait below can give up on a blocked read.
  auto read = std::async(std::launch::async, [&] {
    return FlashDevRead(&bench.instance, 0, back.data(), 2 * kBlock, 64);
  });
  // A generous bound only so that a regression fails instead of hanging.
  const bool completed = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(completed) << "the read waited for the erase";
  // Released whether or not the read came through. The join would otherwise never return, and a
  // read stuck behind the erase can now finish too.
  recorder.ReleaseErases();
  eraser.join();
  EXPECT_EQ(read.get(), 0u);
  EXPECT_EQ(back, data);
  // If the read had to wait, that failure is already reported, and the order of the calls has
  // nothing to add.
  if (completed) {
    const std::vector<FlashCall> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The erase comes first although it was still held when the read completed, so the read did
    // run in the middle of it.
    EXPECT_EQ(calls[0].kind, 'e');
    EXPECT_EQ(calls[1].kind, 'r');
  }
}

}  // namespace

}  // namespace flash_device_test
