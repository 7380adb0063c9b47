// Raw memories as one file each: the CPU flash and the CPU EEPROM with its
// sensor defect-list window, reached through the universal context.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_File_As_Raw.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/Layers/MAL/ram_flash_fake.h"
#include "tests/support/log_capture.h"

namespace {

using kvtest::Pattern;
using kvtest::RamFlash;

// The defect window runs from 0x8000 to 0x8000 + 0x2000 = 0xA000. It covers exactly two EEPROM
// sectors, with 0x8000 bytes before it and 0x6000 behind it. The CPU flash has four sectors.
constexpr uint64_t kEepromSize = 0x10000;
constexpr uint64_t kEepromSector = 0x1000;
constexpr uint32_t kDefectsOffset = 0x8000;
constexpr uint32_t kDefectsSize = 8192;
constexpr uint64_t kCpuFlashSize = 0x40000;
constexpr uint64_t kCpuSector = 0x10000;

// A camera with a CPU flash (cpu1_ctx) and a CPU EEPROM holding the defect
// list at 0x8000 (eeprom_ctx), both filled with known bytes.
class RawCamera {
 public:
  RawCamera() : eeprom(kEepromSize, kEepromSector), cpu_flash(kCpuFlashSize, kCpuSector) {
    // The two memories get different patterns, so bytes fetched from the wrong one would not
    // compare equal.
    std::vector<uint8_t> bytes = Pattern(kEepromSize, 1);
    eeprom.Put(0, bytes.data(), bytes.size());
    bytes = Pattern(kCpuFlashSize, 2);
    cpu_flash.Put(0, bytes.data(), bytes.size());
    EXPECT_EQ(FAL_KV_Flash_File_As_Raw_Init(&eeprom_ctx, &eeprom), GC_ERR_SUCCESS);
    EXPECT_EQ(FAL_KV_Flash_File_As_Raw_Init(&cpu1_ctx, &cpu_flash), GC_ERR_SUCCESS);
    // universal stores the addresses of sibling members. A RawCamera must therefore stay where it
    // was built: a copy's universal would still point into the original.
    universal.eeprom_ctx = &eeprom_ctx;
    universal.cpu1_ctx = &cpu1_ctx;
    universal.eeprom_defects_supported = 1;
    universal.eeprom_defects_offset = kDefectsOffset;
    universal.eeprom_defects_size = kDefectsSize;
    FAL_KV_Flash_Files_Univ_Init(&universal);
  }
  ~RawCamera() {
    // The memories are still alive while this body runs. One test has already deinitialised
    // eeprom_ctx by itself, so this call can be the second on the same context.
    FAL_KV_Flash_Raw_DeInit(&eeprom_ctx);
    FAL_KV_Flash_Raw_DeInit(&cpu1_ctx);
  }

  int32_t Key(uint32_t level) {
    return universal.handlers.SetFileAccessKey(&universal, FAL_GetFileAccessKeyForLevel(level));
  }
  int32_t Select(uint32_t id) { return universal.handlers.SetFileSelector(&universal, id); }
  int32_t Write(const std::vector<uint8_t>& data) {
    return FAL_WriteBufferToSelectedFile(&universal, data.data(),
                                         static_cast<uint32_t>(data.size()));
  }
  int32_t Read(std::vector<uint8_t>* out, uint32_t room) {
    // room serves as both the size of the buffer and the length offered to the read. Cutting the
    // vector to bytes_read afterwards lets a plain comparison catch a read that came out too short
    // or too long.
    out->assign(room, 0);
    uint32_t size = room;
    uint32_t bytes_read = 0;
    int32_t rc = FAL_ReadSelectedFileToBuffer(&universal, out->data(), &size, &bytes_read);
    out->resize(bytes_read);
    return rc;
  }
  // slot is a pointer to one of the handler members, so one helper serves the getters that fill a
  // uint64_t. GetFileSize fills a uint32_t and needs FileSize below.
  uint64_t Get(int32_t (*FAL_Handlers::*slot)(FAL_Context*, uint64_t*)) {
    uint64_t value = 0;
    EXPECT_EQ((universal.handlers.*slot)(&universal, &value), GC_ERR_SUCCESS);
    return value;
  }
  uint32_t FileSize() {
    uint32_t value = 0;
    EXPECT_EQ(universal.handlers.GetFileSize(&universal, &value), GC_ERR_SUCCESS);
    return value;
  }

  RamFlash eeprom;
  RamFlash cpu_flash;
  FAL_Context eeprom_ctx{};
  FAL_Context cpu1_ctx{};
  FAL_Context universal{};
};

// Copies the half-open range from..to, so a snapshot taken before a write keeps the old bytes.
std::vector<uint8_t> Cells(const RamFlash& flash, uint64_t from, uint64_t to) {
  return std::vector<uint8_t>(flash.cells.begin() + from, flash.cells.begin() + to);
}

TEST(FalRawFiles, WholeEepromIsOneFile) {
  RawCamera camera;
  ASSERT_EQ(camera.Select(FAL_FILE_EEPROM1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.FileSize(), kEepromSize);
  EXPECT_EQ(camera.Get(&FAL_Handlers::GetPartitionSize), kEepromSize);
  // A raw memory has no record of how much was saved, so it counts as full: used equals the size
  // and nothing is free.
  EXPECT_EQ(camera.Get(&FAL_Handlers::GetPartitionUsed), kEepromSize);
  EXPECT_EQ(camera.Get(&FAL_Handlers::GetPartitionFree), 0u);

  std::vector<uint8_t> back;
  // Offering 100 bytes more than the file holds is no error. The read stops at the end of the file
  // and reports the smaller count.
  ASSERT_EQ(camera.Read(&back, kEepromSize + 100), GC_ERR_SUCCESS);
  EXPECT_EQ(back, Cells(camera.eeprom, 0, kEepromSize));
}

TEST(FalRawFiles, DefectListReadsExactlyItsWindow) {
  RawCamera camera;
  ASSERT_EQ(camera.Select(FAL_FILE_EEPROM1_SENS_DEFECTS), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.FileSize(), kDefectsSize);
  // The file is the window, but the partition it belongs to is the whole EEPROM, so the two sizes
  // differ.
  EXPECT_EQ(camera.Get(&FAL_Handlers::GetPartitionSize), kEepromSize);

  // The size query moves nothing.
  uint32_t bytes_read = 0;
  ASSERT_EQ(FAL_ReadSelectedFileToBuffer(&camera.universal, nullptr, nullptr, &bytes_read), 0);
  EXPECT_EQ(bytes_read, kDefectsSize);

  // The rooms are 65536, 8192 and 8187 bytes: larger than the window, equal to it and 5 short. The
  // smaller of room and window decides, giving 8192, 8192 and 8187 bytes.
  for (uint32_t room : {uint32_t{kEepromSize}, kDefectsSize, kDefectsSize - 5}) {
    SCOPED_TRACE(room);
    ASSERT_EQ(camera.Select(FAL_FILE_EEPROM1_SENS_DEFECTS), GC_ERR_SUCCESS);
    std::vector<uint8_t> back;
    ASSERT_EQ(camera.Read(&back, room), GC_ERR_SUCCESS);
    uint32_t expected = room < kDefectsSize ? room : kDefectsSize;
    EXPECT_EQ(back, Cells(camera.eeprom, kDefectsOffset, kDefectsOffset + expected));
  }

  // Step by step: the reads end at the window's end, however long the
  // length asked for.
  ASSERT_EQ(camera.Select(FAL_FILE_EEPROM1_SENS_DEFECTS), GC_ERR_SUCCESS);
  FAL_Context* u = &camera.universal;
  // An operation takes two calls: the selector names it and the execute runs it. The open mode has
  // to be set before the open step.
  auto step = [u](uint32_t operation) {
    EXPECT_EQ(u->handlers.SetFileOperationSelector(u, operation), GC_ERR_SUCCESS);
    return u->handlers.FileOperationExecute(u);
  };
  ASSERT_EQ(u->handlers.SetFileOpenMode(u, FAL_OPEN_MODE_READ), GC_ERR_SUCCESS);
  ASSERT_EQ(step(FAL_OPERATION_OPEN), GC_ERR_SUCCESS);
  ASSERT_EQ(u->handlers.SetFileAccessLength(u, kEepromSector), GC_ERR_SUCCESS);
  std::vector<uint32_t> moved;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(step(FAL_OPERATION_READ), GC_ERR_SUCCESS);
    uint32_t n = 0;
    ASSERT_EQ(u->handlers.GetFileOperationResult(u, &n), GC_ERR_SUCCESS);
    moved.push_back(n);
  }
  // 8192 bytes in steps of 4096 take two reads. Reading at the end succeeds with a count of 0 and
  // does so again when repeated, so a caller must look at the count, not the return code, to know
  // it is done.
  EXPECT_EQ(moved, (std::vector<uint32_t>{kEepromSector, kEepromSector, 0, 0}));
  EXPECT_EQ(step(FAL_OPERATION_CLOSE), GC_ERR_SUCCESS);
}

TEST(FalRawFiles, DefectListWritesStayInsideTheWindow) {
  RawCamera camera;
  // Both sides of the window are saved before the first write, as references for the check at the
  // end.
  const std::vector<uint8_t> before_window = Cells(camera.eeprom, 0, kDefectsOffset);
  const std::vector<uint8_t> after_window =
      Cells(camera.eeprom, kDefectsOffset + kDefectsSize, kEepromSize);

  // Without the level-2 key the list is locked.
  ASSERT_EQ(camera.Select(FAL_FILE_EEPROM1_SENS_DEFECTS), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.Write(Pattern(100, 3)), GC_ERR_ACCESS_DENIED);

  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  const std::vector<uint8_t> list = Pattern(kDefectsSize, 4);
  ASSERT_EQ(camera.Select(FAL_FILE_EEPROM1_SENS_DEFECTS), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Write(list), GC_ERR_SUCCESS);
  EXPECT_EQ(Cells(camera.eeprom, kDefectsOffset, kDefectsOffset + kDefectsSize), list);

  // One byte past the window and the write is refused; the calibration data
  // behind it stays.
  ASSERT_EQ(camera.Select(FAL_FILE_EEPROM1_SENS_DEFECTS), GC_ERR_SUCCESS);
  // The data is 8193 bytes long. After the refusal only the bytes on both sides of the window are
  // compared; nothing is claimed here about the window itself.
  int32_t rc = 0;
  std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { rc = camera.Write(Pattern(kDefectsSize + 1, 5)); });
  EXPECT_EQ(rc, GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_NE(log.find("attempt to write outside the defect list"), std::string::npos) << log;
  EXPECT_EQ(Cells(camera.eeprom, kDefectsOffset + kDefectsSize, kEepromSize), after_window);
  EXPECT_EQ(Cells(camera.eeprom, 0, kDefectsOffset), before_window);
}

TEST(FalRawFiles, CpuFirmwareNeedsTheLevel1Key) {
  // Levels are not a ranking: 2 and 8 do not include the right of level 1, though 31 does.
  struct Case {
    uint32_t level;  // 0: no key
    int32_t expected;
  } cases[] = {
      {0, GC_ERR_ACCESS_DENIED},
      {FAL_ACCESS_LEVEL_2, GC_ERR_ACCESS_DENIED},
      {FAL_ACCESS_LEVEL_8, GC_ERR_ACCESS_DENIED},
      {FAL_ACCESS_LEVEL_1, GC_ERR_SUCCESS},
      {FAL_ACCESS_LEVEL_31, GC_ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // A new camera for each case keeps a key given in one case from unlocking the next.
    RawCamera camera;
    const std::vector<uint8_t> old_bytes = Cells(camera.cpu_flash, 0, kCpuFlashSize);
    if (c.level != 0) {
      ASSERT_EQ(camera.Key(c.level), GC_ERR_SUCCESS);
    }
    // Selecting the file needs no key. The lock shows when the write is executed.
    ASSERT_EQ(camera.Select(FAL_FILE_FW_CPU1), GC_ERR_SUCCESS);
    const std::vector<uint8_t> firmware = Pattern(100000, 6);  // two sectors and a half
    int32_t rc = 0;
    std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { rc = camera.Write(firmware); });
    EXPECT_EQ(rc, c.expected);
    if (c.expected == GC_ERR_SUCCESS) {
      EXPECT_EQ(Cells(camera.cpu_flash, 0, firmware.size()), firmware);
    } else {
      EXPECT_NE(log.find("FAL_KVMAF_FileOperationExecute write Error: file is locked for write\n"),
                std::string::npos);
      // A denied write must be stopped before the erase; otherwise the old firmware would be lost
      // even though no new byte was written.
      EXPECT_EQ(Cells(camera.cpu_flash, 0, kCpuFlashSize), old_bytes);
      EXPECT_EQ(camera.cpu_flash.TotalErases(), 0);
    }
  }
}

TEST(FalRawFiles, EveryWritePassErasesItsSectorsAgain) {
  RawCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_1), GC_ERR_SUCCESS);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    // 65636 bytes fill the first sector and put 100 bytes in the second. The pattern changes with
    // each pass, so data left from the first pass cannot satisfy the second.
    const std::vector<uint8_t> firmware = Pattern(kCpuSector + 100, 10 + pass);
    ASSERT_EQ(camera.Select(FAL_FILE_FW_CPU1), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.Write(firmware), GC_ERR_SUCCESS);
    EXPECT_EQ(Cells(camera.cpu_flash, 0, firmware.size()), firmware);
    // Each pass erases the sectors it reaches once, however many chunks.
    EXPECT_EQ(camera.cpu_flash.erases[0], pass);
    EXPECT_EQ(camera.cpu_flash.erases[kCpuSector], pass);
    EXPECT_EQ(camera.cpu_flash.erases.count(2 * kCpuSector), 0u);
  }
}

TEST(FalRawFiles, MemoryFailuresAreReturnedAsTheMemoryReportsThem) {
  struct Case {
    const char* name;
    bool write;
    void (*inject)(RamFlash&);
  } cases[] = {
      {"read", false, [](RamFlash& f) { f.fail_read_call = 2; }},
      {"write", true, [](RamFlash& f) { f.fail_write_call = 1; }},
      {"erase", true, [](RamFlash& f) { f.fail_erase_address = kCpuSector; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawCamera camera;
    // The injected code has to come out unchanged at the top, through the raw layer, the universal
    // context and the buffer helper.
    camera.cpu_flash.failure_code = GC_ERR_IO;
    c.inject(camera.cpu_flash);
    ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_1), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.Select(FAL_FILE_FW_CPU1), GC_ERR_SUCCESS);
    int32_t rc = 0;
    // The captured log is dropped; only the result counts here.
    kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      std::vector<uint8_t> back;
      // Two sectors of data make the write reach the sector at kCpuSector, where the erase case
      // fails.
      rc = c.write ? camera.Write(Pattern(2 * kCpuSector, 7)) : camera.Read(&back, kCpuFlashSize);
    });
    EXPECT_EQ(rc, GC_ERR_IO);
    // The file was closed on the way out: a new select and open work.
    EXPECT_EQ(camera.cpu1_ctx.opened, 0);
    // Both data buffers lived only inside the lambda. A pointer kept in the context would refer to
    // freed memory by now.
    EXPECT_EQ(camera.cpu1_ctx.access_buffer, nullptr);
  }
}

TEST(FalRawFiles, TransferBufferIsBoundByTheSectorSize) {
  RawCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(FAL_FILE_EEPROM1), GC_ERR_SUCCESS);
  FAL_Context* u = &camera.universal;
  ASSERT_EQ(u->handlers.SetFileOpenMode(u, FAL_OPEN_MODE_WRITE), GC_ERR_SUCCESS);
  ASSERT_EQ(u->handlers.SetFileOperationSelector(u, FAL_OPERATION_OPEN), GC_ERR_SUCCESS);
  ASSERT_EQ(u->handlers.FileOperationExecute(u), GC_ERR_SUCCESS);
  // One sector is 4096 bytes, so 4097 is the first length refused and 4096 the last accepted. The
  // vector really holds 4097 bytes, so both calls describe valid memory.
  const std::vector<uint8_t> data = Pattern(kEepromSector + 1, 8);
  int32_t rc = 0;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    rc = u->handlers.SetFileAccessBuffer(u, data.data(), kEepromSector + 1);
  });
  EXPECT_EQ(rc, GC_ERR_INVALID_BUFFER);
  EXPECT_NE(log.find("FAL_KVMAF_SetFileAccessBuffer Error: wrong buffer size:4097\n"),
            std::string::npos);
  EXPECT_EQ(u->handlers.SetFileAccessBuffer(u, data.data(), kEepromSector), GC_ERR_SUCCESS);
}

TEST(FalRawInit, SectorSizeZeroIsAcceptedButEverySelectRefused) {
  RamFlash memory(0x1000, 0);
  FAL_Context ctx{};
  ASSERT_EQ(FAL_KV_Flash_File_As_Raw_Init(&ctx, &memory), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx.initialized, 1);
  int32_t rc = 0;
  // The selector is called on the raw context itself, without a universal one in front. The sector
  // size is checked on use, so a successful init does not prove that the memory can be used.
  std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { rc = ctx.handlers.SetFileSelector(&ctx, 301); });
  EXPECT_EQ(rc, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx->_low.flash_sector_size_bytes is zero "
                     "in:../Layers/FAL/FAL_KV_Flash_File_As_Raw FAL_KVMAF_SetFileSelector"),
            std::string::npos)
      << log;
  EXPECT_EQ(Write_Buffer_to_Mem(&ctx, 0, reinterpret_cast<const uint8_t*>("x"), 1),
            GC_ERR_INVALID_PARAMETER);
}

TEST(FalRawInit, DeinitLeavesTheContextUnusable) {
  RawCamera camera;
  // universal still points at eeprom_ctx after this. The select that follows must notice the
  // deinitialised context behind it and return an error.
  ASSERT_EQ(FAL_KV_Flash_Raw_DeInit(&camera.eeprom_ctx), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.Select(FAL_FILE_EEPROM1), GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(FAL_KV_Flash_Raw_DeInit(nullptr), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
