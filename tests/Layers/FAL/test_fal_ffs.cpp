// Camera files in the flash file system, over the kit's NOR chip as the
// firmware flash: the select, the whole-file transfers, the partition file
// 1001, and rewrites that must never leave a file empty or mixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "tests/Layers/FAL/fal_ffs_support.h"
#include "tests/support/log_capture.h"
#include "zt40/src/os_api.h"

namespace {

using kvtest::Bytes;
using kvtest::FfsCamera;
using kvtest::kFfsBase;
using kvtest::kFfsSector;
using kvtest::kFfsSize;

constexpr uint32_t kUser1 = 2101;      // lock flags 0
constexpr uint32_t kSensCalib = 2001;  // lock flags 2
constexpr uint32_t kUserSets = 5;      // lock flags 8
constexpr uint32_t kPartition = FAL_FILE_FFS_PARTITION;

uint32_t MaxLength(FfsCamera& camera) {
  uint32_t max = 0;
  EXPECT_EQ(camera.universal.handlers.GetFileAccessLength_Max(&camera.universal, &max),
            GC_ERR_SUCCESS);
  return max;
}

uint32_t FileSize(FfsCamera& camera) {
  uint32_t size = 0;
  EXPECT_EQ(camera.universal.handlers.GetFileSize(&camera.universal, &size), GC_ERR_SUCCESS);
  return size;
}

void* FailAllocation(uint32_t) { return nullptr; }

// ---- the select and the transfers: edge cases and failures ----

struct EdgeCase {
  const char* name;
  bool formatted;                           // else a blank partition (mount fails)
  std::function<void(FfsCamera&)> prepare;  // after the open
  std::function<int32_t(FfsCamera&)> act;
  int32_t expected;
  std::function<void(FfsCamera&)> check;  // after the act
  const char* log = nullptr;              // a line the act must write
};

const std::vector<uint8_t> kContent = Bytes(3000, 11);

std::vector<EdgeCase> EdgeCases() {
  auto nothing = [](FfsCamera&) {};
  auto with_user1 = [](FfsCamera& c) { ASSERT_EQ(c.SelectAndWrite(kUser1, kContent), 0); };
  auto user1_kept = [](FfsCamera& c) {
    std::vector<uint8_t> back;
    ASSERT_EQ(c.ReadFile(kUser1, &back), GC_ERR_SUCCESS);
    EXPECT_EQ(back, kContent);
  };
  auto user1_gone = [](FfsCamera& c) {
    ASSERT_EQ(c.Select(kUser1), GC_ERR_SUCCESS);
    EXPECT_EQ(FileSize(c), 0u);
    std::vector<uint8_t> back;
    EXPECT_EQ(c.Read(&back), GC_ERR_NOT_AVAILABLE);
  };
  auto format_with_level = [](uint32_t level) {
    return [level](FfsCamera& c) {
      if (level != 0) {
        EXPECT_EQ(c.Key(level), GC_ERR_SUCCESS);
      }
      EXPECT_EQ(c.Select(kPartition), GC_ERR_SUCCESS);
      return FAL_WriteBufferToSelectedFile(&c.universal, nullptr, 0);
    };
  };
  return {
      {"no instance: every select is refused", false,
       [](FfsCamera& c) {
         // The instance cannot be allocated: the init still succeeds.
         OS_Hooks saved = g_OS_Hooks;
         g_OS_Hooks.allocate = FailAllocation;
         int32_t rc = c.Open();
         g_OS_Hooks = saved;
         ASSERT_EQ(rc, GC_ERR_SUCCESS);
         ASSERT_EQ(c.ffs.FFS_handle, nullptr);
       },
       [](FfsCamera& c) { return c.Select(kPartition); }, GC_ERR_INVALID_PARAMETER, nullptr,
       "ctx->FFS_handle is zero in:../Layers/FAL/FAL_KV_Flash_FFS FAL_KVFFS_SetFileSelector"},
      {"unmounted: a file cannot be selected", false, nothing,
       [](FfsCamera& c) { return c.Select(kUser1); }, GC_ERR_INVALID_ID, nullptr,
       "FAL_KVFFS_SetFileSelector: FFS is not mounted. File can't be selected\n"},
      {"unmounted: the partition is selected with a maximum of 1", false, nothing,
       [](FfsCamera& c) { return c.Select(kPartition); }, GC_ERR_SUCCESS,
       [](FfsCamera& c) {
         EXPECT_EQ(MaxLength(c), 1u);
         EXPECT_EQ(FileSize(c), 0u);
       },
       "FAL_KVFFS_SetFileSelector: Statistics failed (11), e.g. FFS is not formatted\n"},
      {"unmounted: the partition can still be formatted", false, nothing,
       format_with_level(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS,
       [](FfsCamera& c) {
         // Files stay refused until the next open mounts the new volume.
         EXPECT_EQ(c.Select(kUser1), GC_ERR_INVALID_ID);
         c.Open();
         EXPECT_TRUE(c.mounted());
       }},
      {"missing file: selected with size 0", true, nothing,
       [](FfsCamera& c) { return c.Select(kUserSets); }, GC_ERR_SUCCESS,
       [](FfsCamera& c) { EXPECT_EQ(FileSize(c), 0u); }},
      {"missing file: reading it fails at the open", true, nothing,
       [](FfsCamera& c) {
         std::vector<uint8_t> back;
         return c.ReadFile(kUserSets, &back);
       },
       GC_ERR_NOT_AVAILABLE, nullptr, "File not found (mmf1/user_sets.xml)"},
      {"a read buffer smaller than the file", true, with_user1,
       [](FfsCamera& c) {
         EXPECT_EQ(c.Select(kUser1), GC_ERR_SUCCESS);
         std::vector<uint8_t> back;
         return c.Read(&back, static_cast<uint32_t>(kContent.size() - 1));
       },
       GC_ERR_BUFFER_TOO_SMALL, user1_kept,
       "User access length is different than file size. user_access_length:2999 "
       "actual_file_size:3000"},
      {"formatting without a key is refused", true, with_user1, format_with_level(0),
       GC_ERR_ACCESS_DENIED, user1_kept, "file is locked for write"},
      {"formatting at level 8 is refused", true, with_user1, format_with_level(FAL_ACCESS_LEVEL_8),
       GC_ERR_ACCESS_DENIED, user1_kept},
      {"formatting at level 2 empties the volume", true, with_user1,
       format_with_level(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS, user1_gone},
      {"formatting at level 31 empties the volume", true, with_user1,
       format_with_level(FAL_ACCESS_LEVEL_31), GC_ERR_SUCCESS, user1_gone},
      {"a non-zero access offset is refused", true, with_user1,
       [](FfsCamera& c) {
         EXPECT_EQ(c.Select(kUser1), GC_ERR_SUCCESS);
         return c.universal.handlers.SetFileAccessOffset(&c.universal, 4);
       },
       GC_ERR_INVALID_PARAMETER,
       [](FfsCamera& c) {
         EXPECT_EQ(c.universal.handlers.SetFileAccessOffset(&c.universal, 0), GC_ERR_SUCCESS);
       }},
      {"an empty write deletes the file", true, with_user1,
       [](FfsCamera& c) { return c.SelectAndWrite(kUser1, {}); }, GC_ERR_SUCCESS, user1_gone},
      {"an empty write to a missing file is no failure", true, nothing,
       [](FfsCamera& c) { return c.SelectAndWrite(kUser1, {}); }, GC_ERR_SUCCESS, user1_gone},
      {"a file locked at level 2 needs its key", true, nothing,
       [](FfsCamera& c) { return c.SelectAndWrite(kSensCalib, kContent); }, GC_ERR_ACCESS_DENIED,
       [](FfsCamera& c) {
         ASSERT_EQ(c.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
         EXPECT_EQ(c.SelectAndWrite(kSensCalib, kContent), GC_ERR_SUCCESS);
       }},
      {"an id missing from the file table", true, nothing,
       [](FfsCamera& c) { return c.ffs.handlers.SetFileSelector(&c.ffs, 9999); }, GC_ERR_INVALID_ID,
       nullptr, "FAL_KVFFS_SetFileSelector: File unknown\n"},
  };
}

TEST(FalFfsSelectAndTransfer, EdgeCasesAndFailures) {
  for (const EdgeCase& edge : EdgeCases()) {
    SCOPED_TRACE(edge.name);
    FfsCamera camera;
    if (edge.formatted) {
      camera.OpenFormatted();
    } else {
      camera.Open();
    }
    edge.prepare(camera);
    if (HasFatalFailure()) return;
    int32_t rc = 0;
    std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { rc = edge.act(camera); });
    EXPECT_EQ(rc, edge.expected);
    if (edge.log != nullptr) {
      EXPECT_NE(log.find(edge.log), std::string::npos) << log;
    }
    if (edge.check) edge.check(camera);
  }
}

TEST(FalFfsSelectAndTransfer, FilesRoundTripAndSurviveTheNextOpen) {
  FfsCamera camera;
  camera.OpenFormatted();
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_31), GC_ERR_SUCCESS);
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> files = {
      {kUser1, Bytes(3000, 1)},
      {kSensCalib, Bytes(70000, 2)},  // larger than one sector
      {FAL_FILE_FW_OPERATION_LOG, Bytes(1, 3)},
  };
  for (const auto& [id, data] : files) ASSERT_EQ(camera.SelectAndWrite(id, data), GC_ERR_SUCCESS);

  // The select reports the file and the volume.
  ASSERT_EQ(camera.Select(kSensCalib), GC_ERR_SUCCESS);
  EXPECT_EQ(FileSize(camera), 70000u);
  uint64_t used = 0, free = 0, size = 0;
  ASSERT_EQ(camera.universal.handlers.GetPartitionUsed(&camera.universal, &used), 0);
  ASSERT_EQ(camera.universal.handlers.GetPartitionFree(&camera.universal, &free), 0);
  ASSERT_EQ(camera.universal.handlers.GetPartitionSize(&camera.universal, &size), 0);
  EXPECT_GE(used, 70000u + 3000u + 1u);
  EXPECT_GT(free, 0u);
  EXPECT_LT(used + free, kFfsSize);
  EXPECT_EQ(size, kFfsSize);
  EXPECT_GE(MaxLength(camera), free);  // free plus the dirty bytes

  camera.Open();
  for (const auto& [id, data] : files) {
    SCOPED_TRACE(id);
    std::vector<uint8_t> back;
    ASSERT_EQ(camera.ReadFile(id, &back), GC_ERR_SUCCESS);
    EXPECT_EQ(back, data);
  }
  // Nothing of the file system lies outside its partition.
  for (uint64_t at : {uint64_t{0}, kFfsBase - 1, kFfsBase + kFfsSize, kvtest::kFfsChipSize - 1}) {
    EXPECT_EQ(camera.chip.At(at), 0xFF) << at;
  }
}

// ---- rewrites keep the old file until the new one is complete ----

TEST(FalFfsRewrite, TooBigRewriteIsRefusedBeforeTheFlashIsTouched) {
  FfsCamera camera;
  camera.OpenFormatted();
  ASSERT_EQ(camera.SelectAndWrite(kUser1, kContent), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(kUser1), GC_ERR_SUCCESS);
  const uint32_t max = MaxLength(camera);
  ASSERT_LT(max, kFfsSize);  // a length the partition-size check lets through
  const uint64_t operations = camera.chip.operations();
  EXPECT_EQ(camera.Write(Bytes(max + 1, 5)), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(camera.chip.operations(), operations);

  camera.Open();
  std::vector<uint8_t> back;
  ASSERT_EQ(camera.ReadFile(kUser1, &back), GC_ERR_SUCCESS);
  EXPECT_EQ(back, kContent);
}

// Driving the handlers step by step: what the open and a failed or missing
// write leave behind.
class FalFfsRewriteSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_.OpenFormatted();
    ASSERT_EQ(camera_.SelectAndWrite(kUser1, kContent), GC_ERR_SUCCESS);
    ASSERT_EQ(camera_.Select(kUser1), GC_ERR_SUCCESS);
  }
  int32_t Step(uint32_t operation) {
    FAL_Context* u = &camera_.universal;
    int32_t rc = u->handlers.SetFileOperationSelector(u, operation);
    return rc != GC_ERR_SUCCESS ? rc : u->handlers.FileOperationExecute(u);
  }
  int32_t OpenForWriting() {
    FAL_Context* u = &camera_.universal;
    EXPECT_EQ(u->handlers.SetFileOpenMode(u, FAL_OPEN_MODE_WRITE), GC_ERR_SUCCESS);
    return Step(FAL_OPERATION_OPEN);
  }
  int32_t WriteStep(const std::vector<uint8_t>& data, uint32_t length) {
    FAL_Context* u = &camera_.universal;
    EXPECT_EQ(u->handlers.SetFileAccessBuffer(u, data.data(), length), GC_ERR_SUCCESS);
    EXPECT_EQ(u->handlers.SetFileAccessLength(u, length), GC_ERR_SUCCESS);
    return Step(FAL_OPERATION_WRITE);
  }
  void ExpectFile(const std::vector<uint8_t>& expected) {
    camera_.Open();  // a new mount sees only what reached the flash
    std::vector<uint8_t> back;
    ASSERT_EQ(camera_.ReadFile(kUser1, &back), GC_ERR_SUCCESS);
    EXPECT_EQ(back, expected);
    EXPECT_FALSE(camera_.RawFileExists("mmf1/User1.new"));
    EXPECT_FALSE(camera_.RawFileExists("mmf1/User1.done"));
  }
  FfsCamera camera_;
};

TEST_F(FalFfsRewriteSteps, WriteBeyondTheRoomIsRefusedWholeAndTheFileKept) {
  const uint32_t max = MaxLength(camera_);
  const std::vector<uint8_t> big = Bytes(max + 16, 6);
  ASSERT_EQ(OpenForWriting(), GC_ERR_SUCCESS);
  EXPECT_EQ(WriteStep(big, max + 16), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Step(FAL_OPERATION_CLOSE), GC_ERR_SUCCESS);
  ExpectFile(kContent);
}

TEST_F(FalFfsRewriteSteps, OpenAndCloseWithoutAWriteKeepTheFile) {
  ASSERT_EQ(OpenForWriting(), GC_ERR_SUCCESS);
  EXPECT_EQ(Step(FAL_OPERATION_CLOSE), GC_ERR_SUCCESS);
  ExpectFile(kContent);
}

TEST_F(FalFfsRewriteSteps, SelectingAgainDropsAnUnfinishedRewrite) {
  ASSERT_EQ(OpenForWriting(), GC_ERR_SUCCESS);
  const std::vector<uint8_t> part = Bytes(500, 7);
  ASSERT_EQ(WriteStep(part, 500), GC_ERR_SUCCESS);
  // No close: the next select discards the open file.
  ASSERT_EQ(camera_.Select(kUser1), GC_ERR_SUCCESS);
  EXPECT_EQ(FileSize(camera_), kContent.size());
  ExpectFile(kContent);
}

TEST_F(FalFfsRewriteSteps, DeviceCloseDuringARewriteKeepsTheFile) {
  ASSERT_EQ(OpenForWriting(), GC_ERR_SUCCESS);
  ASSERT_EQ(WriteStep(Bytes(500, 8), 500), GC_ERR_SUCCESS);
  camera_.Close();  // the unmount must not keep the temporary
  ExpectFile(kContent);
}

TEST_F(FalFfsRewriteSteps, CompleteRewriteReplacesTheFileAtTheClose) {
  const std::vector<uint8_t> fresh = Bytes(1234, 9);
  ASSERT_EQ(OpenForWriting(), GC_ERR_SUCCESS);
  ASSERT_EQ(WriteStep(fresh, 1234), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera_.RawFileExists("mmf1/User1"));  // still the old file
  ASSERT_EQ(Step(FAL_OPERATION_CLOSE), GC_ERR_SUCCESS);
  ExpectFile(fresh);
}

// A rewrite cut off between its steps, as the flash holds it afterwards. A
// temporary under its writing name may be partly written, also when no file
// was there before (the first write of a new file): it never becomes the
// file. One under its completed name was closed whole and always does.
TEST(FalFfsRewrite, SelectFinishesOrDropsAnInterruptedRewrite) {
  const std::vector<uint8_t> old_bytes = Bytes(800, 1);
  const std::vector<uint8_t> new_bytes = Bytes(900, 2);
  struct Case {
    const char* name;
    bool old_there;
    bool temp_there;
    bool done_there;
    const std::vector<uint8_t>* expected;  // null: no file
  } cases[] = {
      {"temporary being written alone: dropped, no file", false, true, false, nullptr},
      {"temporary being written beside the old file: the old file stands", true, true, false,
       &old_bytes},
      {"completed temporary alone: renamed", false, false, true, &new_bytes},
      {"completed temporary beside the old file: replaces it", true, false, true, &new_bytes},
      {"old file alone: nothing to do", true, false, false, &old_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FfsCamera camera;
    camera.OpenFormatted();
    if (c.old_there) {
      ASSERT_TRUE(camera.PutRawFile("mmf1/User1", old_bytes));
    }
    if (c.temp_there) {
      ASSERT_TRUE(camera.PutRawFile("mmf1/User1.new", new_bytes));
    }
    if (c.done_there) {
      ASSERT_TRUE(camera.PutRawFile("mmf1/User1.done", new_bytes));
    }
    camera.Open();
    {
      KvLogQuietScope quiet;
      ASSERT_EQ(camera.Select(kUser1), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(FileSize(camera), c.expected != nullptr ? c.expected->size() : 0u);
    EXPECT_FALSE(camera.RawFileExists("mmf1/User1.new"));
    EXPECT_FALSE(camera.RawFileExists("mmf1/User1.done"));
    EXPECT_EQ(camera.RawFileExists("mmf1/User1"), c.expected != nullptr);
    if (c.expected != nullptr) {
      std::vector<uint8_t> back;
      ASSERT_EQ(camera.Read(&back), GC_ERR_SUCCESS);
      EXPECT_EQ(back, *c.expected);
    }
  }
}

// ---- power loss during a rewrite ----

// Rewrites User1 from `old_bytes` (empty: no file yet) to `new_bytes` with
// the power failing at each flash operation in turn, the tear of that
// operation as given; after each cut the camera is opened afresh and must
// find the old or the new bytes, never anything else. `earlier` contents
// written before the old one leave that much deleted data behind; the
// erases of the uncut rewrite go to *erases.
void PowerCutCampaign(const std::vector<uint8_t>& old_bytes, const std::vector<uint8_t>& new_bytes,
                      const std::function<kvtest::NorTear(uint64_t)>& tear,
                      const std::vector<std::vector<uint8_t>>& earlier = {},
                      uint64_t* erases = nullptr) {
  FfsCamera camera;
  camera.OpenFormatted();
  for (const std::vector<uint8_t>& content : earlier) {
    ASSERT_EQ(camera.SelectAndWrite(kUser1, content), GC_ERR_SUCCESS);
  }
  if (!old_bytes.empty()) {
    ASSERT_EQ(camera.SelectAndWrite(kUser1, old_bytes), GC_ERR_SUCCESS);
  }
  camera.Close();
  const std::vector<uint8_t> image = camera.chip.Bytes(0, camera.chip.size());

  // How many flash operations a whole rewrite takes, the open's included.
  camera.Open();
  const uint64_t start = camera.chip.operations();
  const uint64_t start_erases = camera.chip.erases();
  ASSERT_EQ(camera.SelectAndWrite(kUser1, new_bytes), GC_ERR_SUCCESS);
  const uint64_t span = camera.chip.operations() - start;
  if (erases != nullptr) *erases = camera.chip.erases() - start_erases;
  ASSERT_GT(span, 2u);

  int found_old = 0;
  int found_new = 0;
  for (uint64_t k = 1; k <= span; ++k) {
    SCOPED_TRACE("power lost at operation " + std::to_string(k) + " of " + std::to_string(span));
    camera.Close();
    camera.chip.PowerOn();
    camera.chip.Put(0, image.data(), image.size());
    {
      KvLogQuietScope quiet;
      camera.Open();
      ASSERT_TRUE(camera.mounted());
      camera.chip.CutPowerAfter(k, tear(k));
      camera.SelectAndWrite(kUser1, new_bytes);
      camera.Close();  // the process goes with the power; nothing more reaches the flash
    }
    camera.chip.PowerOn();
    camera.Open();
    ASSERT_TRUE(camera.mounted());
    std::vector<uint8_t> back;
    int32_t rc = camera.ReadFile(kUser1, &back);
    if (old_bytes.empty() && rc == GC_ERR_NOT_AVAILABLE) {
      ++found_old;  // no file yet, as before
      continue;
    }
    ASSERT_EQ(rc, GC_ERR_SUCCESS);
    if (back == old_bytes) {
      ++found_old;
    } else {
      ASSERT_EQ(back, new_bytes) << "neither the old nor the new content (" << back.size()
                                 << " bytes)";
      ++found_new;
    }
    // The volume stays usable after the cut.
    ASSERT_EQ(camera.SelectAndWrite(kUser1, Bytes(100, 77)), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.ReadFile(kUser1, &back), GC_ERR_SUCCESS);
    ASSERT_EQ(back, Bytes(100, 77));
  }
  // The cuts fell on both sides of the replacement.
  EXPECT_GT(found_old, 0);
  EXPECT_GT(found_new, 0);
}

TEST(FalFfsPowerLoss, RewriteLeavesTheOldOrTheNewBytes) {
  PowerCutCampaign(Bytes(3000, 1), Bytes(2000, 2), [](uint64_t) { return kvtest::NorTear{}; });
}

TEST(FalFfsPowerLoss, RewriteWithTornOperationsLeavesTheOldOrTheNewBytes) {
  PowerCutCampaign(Bytes(3000, 3), Bytes(5000, 4),
                   [](uint64_t k) { return kvtest::NorTear::Random(static_cast<uint32_t>(k)); });
  PowerCutCampaign(Bytes(3000, 5), Bytes(100, 6),
                   [](uint64_t k) { return kvtest::NorTear::Prefix(k * 7); });
}

TEST(FalFfsPowerLoss, RewriteThatMustReclaimLeavesTheOldOrTheNewBytes) {
  // Two large versions before: the new content fits only once the deleted
  // one is reclaimed, so the rewrite erases blocks on its way.
  uint64_t erases = 0;
  PowerCutCampaign(
      Bytes(160000, 41), Bytes(160000, 50),
      [](uint64_t k) { return kvtest::NorTear::Random(static_cast<uint32_t>(k)); },
      {Bytes(160000, 40)}, &erases);
  EXPECT_GT(erases, 0u);
}

TEST(FalFfsPowerLoss, FirstWriteLeavesNoFileOrTheWholeFile) {
  PowerCutCampaign({}, Bytes(4000, 7), [](uint64_t k) {
    return kvtest::NorTear::Random(static_cast<uint32_t>(k) + 99);
  });
}

// ---- the instance and its device functions ----

TEST(FalFfsInit, PartitionMustBeWholeSectors) {
  struct Case {
    uint64_t base;
    uint64_t size;
    int32_t expected;
  } cases[] = {
      {kFfsBase, kFfsSize, GC_ERR_SUCCESS},
      {kFfsBase + 0x8000, kFfsSize, GC_ERR_INVALID_ID},  // base inside a sector
      {kFfsBase, kFfsSize - 0x8000, GC_ERR_INVALID_ID},  // end inside a sector
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    SCOPED_TRACE(c.size);
    FfsCamera camera(c.base, c.size);
    int32_t rc = 0;
    kvtest::LoggedAt(KV_DL_DETAIL, [&] { rc = camera.Open(); });
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(camera.ffs.FFS_handle != nullptr, c.expected == GC_ERR_SUCCESS);
    EXPECT_EQ(camera.ffs.initialized != 0, c.expected == GC_ERR_SUCCESS);
  }
}

TEST(FalFfsInit, MemoryWithoutSectorSizeIsRefused) {
  FfsCamera camera;
  camera.memory.memory_info.sector_size_bytes = 0;
  int32_t rc = 0;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { rc = camera.Open(); });
  EXPECT_EQ(rc, GC_ERR_NOT_INITIALIZED);
  EXPECT_NE(log.find("FAL_KV_Flash_Files_FFS_Init: sector size can't be ZERO\n"),
            std::string::npos);
  EXPECT_EQ(camera.ffs.FFS_handle, nullptr);
}

TEST(FalFfsInit, EraseCallbackErasesEverySectorOfItsLength) {
  FfsCamera camera;
  camera.Open();
  const uint32_t first = static_cast<uint32_t>(kFfsBase / kFfsSector);
  struct Case {
    uint64_t address;
    uint32_t length;
    std::vector<uint32_t> erased;  // sectors, counted from the partition's first
  } cases[] = {
      {kFfsBase, 3 * kFfsSector, {0, 1, 2}},
      {kFfsBase + kFfsSector, kFfsSector, {1}},
      {kFfsBase + 2 * kFfsSector, 0, {2}},
      {kFfsBase, kFfsSector + 1, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SCOPED_TRACE(c.length);
    std::vector<uint32_t> before;
    for (uint32_t s = 0; s < 8; ++s) before.push_back(camera.chip.erase_count(first + s));
    ASSERT_EQ(FAL_FFS_FlashErase(&camera.ffs, c.address, c.length), 0u);
    for (uint32_t s = 0; s < 8; ++s) {
      bool expected = std::find(c.erased.begin(), c.erased.end(), s) != c.erased.end();
      EXPECT_EQ(camera.chip.erase_count(first + s) - before[s], expected ? 1u : 0u) << s;
    }
  }
}

TEST(FalFfsInit, DeviceFunctionsAnswerTheirStatuses) {
  FfsCamera camera;
  camera.Open();
  uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(FAL_FFS_FlashWrite(&camera.ffs, kFfsBase, 4, bytes), 0u);
  uint8_t back[4] = {};
  EXPECT_EQ(FAL_FFS_FlashRead(&camera.ffs, kFfsBase, 4, back), 0u);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(bytes, bytes + 4));

  EXPECT_EQ(FAL_FFS_FlashRead(&camera.ffs, kvtest::kFfsChipSize, 4, back), FAL_FFS_READ_FAILED);
  camera.chip.CutPowerAfter(0);
  EXPECT_EQ(FAL_FFS_FlashWrite(&camera.ffs, kFfsBase + 8, 4, bytes), FAL_FFS_WRITE_FAILED);
  EXPECT_EQ(FAL_FFS_FlashErase(&camera.ffs, kFfsBase, kFfsSector), FAL_FFS_ERASE_FAILED);
  camera.chip.PowerOn();
}

}  // namespace
