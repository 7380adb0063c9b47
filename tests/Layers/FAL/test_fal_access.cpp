// File ids, routing of the universal context, access keys and levels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/Layers/FAL/fal_test_support.h"

namespace {

using kvtest::FlashCamera;
using kvtest::Pattern;

// The order is checked as well as the contents, so adding, removing or moving a row in the table
// means changing this list in step.
TEST(FalFileTable, FlashFileSystemTableRowsInOrder) {
  // Fatal on purpose: the loop below runs to FAL_FFS_FILE_COUNT, and a larger count would index
  // past the 16 expected rows.
  ASSERT_EQ(FAL_FFS_FILE_COUNT, 16u);
  const struct {
    const char* name;
    uint32_t id;
    uint32_t lock;
  } expected[] = {
      {"FFS_Partition", 1001, 2}, {"SensInfo", 2006, 2},       {"SensCalib", 2001, 2},
      {"SensTemperCalib", 2004, 2}, {"SensDefects", 2002, 2}, {"SensDefectsUser0", 2005, 0},
      {"SensFPNCorrections", 2003, 2}, {"User1", 2101, 0},      {"User2", 2102, 0},
      {"User3", 2103, 0},          {"sens_calib.dat", 2201, 0}, {"hyperspectral_cal_data", 2202, 0},
      {"factory-set.xml", 4, 2},   {"user_sets.xml", 5, 8},    {"FwRestorePoints.zip", 702, 0},
      {"FwOperationLog.zip", 703, 0},
  };
  for (uint32_t i = 0; i < FAL_FFS_FILE_COUNT; ++i) {
    EXPECT_STREQ(FAL_FFS_FileTable[i].name, expected[i].name) << i;
    EXPECT_EQ(FAL_FFS_FileTable[i].id, expected[i].id) << i;
    EXPECT_EQ(FAL_FFS_FileTable[i].lock_flags, expected[i].lock) << i;
  }
  // Row 13, counted from 0, is user_sets.xml. Comparing addresses shows that the lookup returns
  // the table's own row and not a copy.
  EXPECT_EQ(FAL_FindFFSFile(5), &FAL_FFS_FileTable[13]);
  EXPECT_EQ(FAL_FindFFSFile(999), nullptr);
}

// ---- routing ----

std::vector<std::pair<FAL_Context*, uint32_t>>* g_selects = nullptr;
// Stands in for a sub-context's select. A handler is a plain function pointer with no room for
// test data, so the calls reach the fixture through g_selects, which is set only between SetUp and
// TearDown.
int32_t RecordSelect(FAL_Context* ctx, uint32_t id) {
  g_selects->push_back({ctx, id});
  return GC_ERR_SUCCESS;
}

// Five stub sub-contexts behind a real universal context. Each stub fills just the select slot, so
// a test sees which one was chosen, and any other slot is null unless the test sets it.
class FalRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    g_selects = &selects_;
    for (FAL_Context* sub : {&ffs_, &partitions_, &cpu1_, &cpu2_, &eeprom_}) {
      // Needed because the router refuses a sub-context whose initialized is 0, and a key skips
      // it.
      sub->initialized = 1;
      sub->handlers.SetFileSelector = RecordSelect;
    }
    universal_.ffs_ctx = &ffs_;
    universal_.partitions_ctx = &partitions_;
    universal_.cpu1_ctx = &cpu1_;
    universal_.cpu2_ctx = &cpu2_;
    universal_.eeprom_ctx = &eeprom_;
    ASSERT_EQ(FAL_KV_Flash_Files_Univ_Init(&universal_), GC_ERR_SUCCESS);
  }
  void TearDown() override { g_selects = nullptr; }

  // The selects in call order: the sub-context that was asked and the id it received.
  std::vector<std::pair<FAL_Context*, uint32_t>> selects_;
  FAL_Context universal_{}, ffs_{}, partitions_{}, cpu1_{}, cpu2_{}, eeprom_{};
};

TEST_F(FalRouting, EachIdGoesToTheSubContextThatHoldsIt) {
  // Both switches start at 0 in the zeroed context, and without them 800 and 302 are refused. They
  // are set after the init, so the router has to read them at the select.
  universal_.u3v_manifest_enabled = 1;
  universal_.eeprom_defects_supported = 1;
  const struct {
    uint32_t id;
    FAL_Context* expected;
  } cases[] = {
      {4, &ffs_},       {5, &ffs_},        {702, &ffs_},      {703, &ffs_},      {1001, &ffs_},
      {2001, &ffs_},    {2002, &ffs_},     {2003, &ffs_},     {2005, &ffs_},     {2006, &ffs_},
      {2101, &ffs_},    {2102, &ffs_},     {2103, &ffs_},     {2201, &ffs_},     {2202, &ffs_},
      {2004, &partitions_},  // listed in the file-system table, served by the partitions
      {101, &cpu1_},    {800, &cpu1_},     {102, &cpu2_},     {301, &eeprom_},   {302, &eeprom_},
      {103, &partitions_}, {201, &partitions_}, {401, &partitions_}, {701, &partitions_},
      {0xEEDDCC, &partitions_}, {0xEEDDC4, &partitions_}, {123456, &partitions_},
  };
  for (const auto& c : cases) {
    selects_.clear();
    EXPECT_EQ(universal_.handlers.SetFileSelector(&universal_, c.id), GC_ERR_SUCCESS) << c.id;
    // The list is cleared for each id, so a size of 1 proves that exactly one sub-context was
    // asked. It is fatal because the next lines read the first entry.
    ASSERT_EQ(selects_.size(), 1u) << c.id;
    EXPECT_EQ(selects_[0].first, c.expected) << c.id;
    EXPECT_EQ(selects_[0].second, c.id);
    EXPECT_EQ(universal_.FAL_mux_ctx, c.expected) << c.id;
  }
}

// The window is configured on the universal context only. eeprom_ starts zeroed, so the values
// found there can only have been copied by the select of 302.
TEST_F(FalRouting, DefectListWindowIsHandedToTheEepromContext) {
  universal_.eeprom_defects_supported = 1;
  universal_.eeprom_defects_offset = 0x400;
  universal_.eeprom_defects_size = 0x200;
  ASSERT_EQ(universal_.handlers.SetFileSelector(&universal_, 302), GC_ERR_SUCCESS);
  EXPECT_EQ(eeprom_.eeprom_defects_offset, 0x400u);
  EXPECT_EQ(eeprom_.eeprom_defects_size, 0x200u);
  EXPECT_EQ(eeprom_.eeprom_defects_supported, 1);
}

// Each refusal has to happen in the router itself: the empty selects_ at the end shows that none
// of the four ids reached a sub-context.
TEST_F(FalRouting, UnservedIdsAreRefused) {
  // The manifest without its route.
  EXPECT_EQ(universal_.handlers.SetFileSelector(&universal_, 800), GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(universal_.FAL_mux_ctx, nullptr);
  // The defect list on a camera without it.
  EXPECT_EQ(universal_.handlers.SetFileSelector(&universal_, 302), KVGC_ERR_NOT_SUPPORTED);
  EXPECT_EQ(universal_.FAL_mux_ctx, nullptr);
  // A missing and an uninitialised sub-context.
  universal_.cpu2_ctx = nullptr;
  EXPECT_EQ(universal_.handlers.SetFileSelector(&universal_, 102), GC_ERR_NOT_INITIALIZED);
  eeprom_.initialized = 0;
  EXPECT_EQ(universal_.handlers.SetFileSelector(&universal_, 301), GC_ERR_NOT_INITIALIZED);
  EXPECT_TRUE(selects_.empty());
}

// Separates two failures: with no sub-context selected a forwarder answers
// GC_ERR_INVALID_PARAMETER, as it does for a null context; with one selected whose slot is null it
// answers GC_ERR_NOT_IMPLEMENTED.
TEST_F(FalRouting, ForwardersNeedASelectedSubContext) {
  uint32_t value = 0;
  uint64_t wide = 0;
  EXPECT_EQ(universal_.handlers.GetFileSize(&universal_, &value), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(universal_.handlers.FileOperationExecute(&universal_), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(universal_.handlers.GetPartitionSize(nullptr, &wide), GC_ERR_INVALID_PARAMETER);
  ASSERT_EQ(universal_.handlers.SetFileSelector(&universal_, 401), GC_ERR_SUCCESS);
  // The stub sub-context has no partition slots.
  EXPECT_EQ(universal_.handlers.GetPartitionUsed(&universal_, &wide), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(universal_.handlers.GetPartitionFree(&universal_, &wide), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(universal_.handlers.GetPartitionSize(&universal_, &wide), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(FalRouting, EveryUniversalSlotIsFilled) {
  // Reads the handler struct as an array of pointers, which works only while it holds nothing but
  // function pointers and FAL_HANDLER_COUNT matches their number.
  const void* const* slots = reinterpret_cast<const void* const*>(&universal_.handlers);
  for (uint32_t i = 0; i < FAL_HANDLER_COUNT; ++i) EXPECT_NE(slots[i], nullptr) << i;
  EXPECT_EQ(universal_.initialized, 1);
}

// ---- keys ----

std::vector<FAL_Context*>* g_key_calls = nullptr;
int32_t g_key_result = 0;
// Ignores the key and returns g_key_result, so one variable makes all the stubs succeed or fail
// together.
int32_t RecordKey(FAL_Context* ctx, uint32_t) {
  g_key_calls->push_back(ctx);
  return g_key_result;
}

TEST_F(FalRouting, KeyGoesToEverySubContextInOrderAndStopsAtTheFirstFailure) {
  std::vector<FAL_Context*> calls;
  g_key_calls = &calls;
  for (FAL_Context* sub : {&ffs_, &partitions_, &cpu1_, &cpu2_, &eeprom_}) {
    sub->handlers.SetFileAccessKey = RecordKey;
  }
  // An uninitialised sub-context is passed over without failing the call: cpu2_ is absent from the
  // expected list, yet the result is success.
  cpu2_.initialized = 0;  // skipped
  g_key_result = 0;
  EXPECT_EQ(universal_.handlers.SetFileAccessKey(&universal_, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(calls, (std::vector<FAL_Context*>{&ffs_, &partitions_, &cpu1_, &eeprom_}));

  calls.clear();
  // Now every stub would fail, so a single recorded call, to ffs_, shows that the first error ends
  // the round and is handed back.
  g_key_result = GC_ERR_ACCESS_DENIED;
  EXPECT_EQ(universal_.handlers.SetFileAccessKey(&universal_, 1), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(calls, (std::vector<FAL_Context*>{&ffs_}));
  // calls is local to this test, so the global must not keep pointing at it.
  g_key_calls = nullptr;
}

TEST(FalAccessKeys, EachKeySelectsItsLevelAndCannotBeReadBack) {
  FAL_Context ctx{};
  const struct {
    uint32_t level;
  } cases[] = {{FAL_ACCESS_LEVEL_1}, {FAL_ACCESS_LEVEL_2}, {FAL_ACCESS_LEVEL_8},
               {FAL_ACCESS_LEVEL_31}};
  for (const auto& c : cases) {
    EXPECT_EQ(FAL_Common_SetFileAccessKey(&ctx, FAL_GetFileAccessKeyForLevel(c.level)), 0);
    EXPECT_EQ(ctx.access_level, c.level);
  }
  FAL_Context universal{};
  FAL_KV_Flash_Files_Univ_Init(&universal);
  // Starts as all ones so that the 0 checked below must have been written by the call.
  uint32_t key = 0xFFFFFFFF;
  EXPECT_EQ(universal.handlers.GetFileAccessKey(&universal, &key), GC_ERR_SUCCESS);
  EXPECT_EQ(key, 0u);
}

TEST(FalAccessKeys, KeysAreASettingWithTheCamerasKeysAsDefaults) {
  FAL_FileAccessKeys defaults = FAL_GetDefaultFileAccessKeys();
  FAL_FileAccessKeys now = FAL_GetFileAccessKeys();
  EXPECT_EQ(std::memcmp(&defaults, &now, sizeof(now)), 0);

  // The third key belongs to level 8 and the second to level 31, as the checks below show:
  // 0x33333333 gives level 8, and level 31 answers 0x22222222.
  FAL_FileAccessKeys other = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  ASSERT_EQ(FAL_SetFileAccessKeys(&other), GC_ERR_SUCCESS);
  FAL_Context ctx{};
  EXPECT_EQ(FAL_Common_SetFileAccessKey(&ctx, 0x33333333), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx.access_level, FAL_ACCESS_LEVEL_8);
  EXPECT_EQ(FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_31), 0x22222222u);

  // The first and third keys are equal, so one key would stand for two levels. The set is refused
  // whole, and the level 31 key stays 0x22222222 instead of becoming 2.
  FAL_FileAccessKeys duplicate = {1, 2, 1, 4};
  EXPECT_EQ(FAL_SetFileAccessKeys(&duplicate), GC_ERR_INVALID_ID);
  EXPECT_EQ(FAL_SetFileAccessKeys(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_31), 0x22222222u);

  // The keys are shared by all contexts, so the defaults must be back before other tests ask for a
  // level's key.
  FAL_ResetFileAccessKeys();
  now = FAL_GetFileAccessKeys();
  EXPECT_EQ(std::memcmp(&defaults, &now, sizeof(now)), 0);
  EXPECT_EQ(FAL_GetFileAccessKeyForLevel(7), 0u);
}

// Takes the 5 s that a wrong key costs.
TEST(FalAccessKeys, WrongKeyIsRefusedWithoutLoggingItAndKeepsTheLevel) {
  FAL_Context ctx{};
  ASSERT_EQ(FAL_Common_SetFileAccessKey(&ctx, FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_8)), 0);
  // Flipping one bit of the real level 31 key gives a near miss whatever that key is set to.
  uint32_t wrong = FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_31) ^ 0x00010000u;

  uint8_t saved_level = TraceLevel;
  TraceLevel = 0;
  kvAPI_LogEnable();
  ::testing::internal::CaptureStderr();
  uint32_t start = GetTickCount();
  int32_t rc = FAL_Common_SetFileAccessKey(&ctx, wrong);
  // Unsigned subtraction stays right even if the tick counter wraps between the two readings.
  uint32_t elapsed = GetTickCount() - start;
  std::string log = ::testing::internal::GetCapturedStderr();
  // Put back before the checks, so that a failing one cannot leave the changed trace level to
  // later tests.
  TraceLevel = saved_level;

  EXPECT_EQ(rc, GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(ctx.access_level, FAL_ACCESS_LEVEL_8);
  // The bound sits 100 ms under the 5 s delay to allow for coarse timer ticks.
  EXPECT_GE(elapsed, 4900u) << "a wrong key costs its caller time";
  EXPECT_NE(log.find("FAL_Common_SetFileAccessKey Error: key is invalid"), std::string::npos);
  char decimal[16], hex[16], upper[16];
  std::snprintf(decimal, sizeof(decimal), "%u", wrong);
  std::snprintf(hex, sizeof(hex), "%x", wrong);
  std::snprintf(upper, sizeof(upper), "%X", wrong);
  // Searching for the bare digits also finds a key printed with a 0x prefix or leading zeros.
  for (const char* form : {decimal, hex, upper}) {
    EXPECT_EQ(log.find(form), std::string::npos) << "the key appears in the log: " << log;
  }
  // A correct key works at once afterwards.
  EXPECT_EQ(FAL_Common_SetFileAccessKey(&ctx, FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_2)), 0);
  EXPECT_EQ(ctx.access_level, FAL_ACCESS_LEVEL_2);
}

// ---- levels against lock flags, over the in-memory flash ----

TEST(FalAccessLevels, WritesObeyTheLevelOfTheKey) {
  // Partitions flagged 0, 1, 2 and 8, one sector each.
  const std::vector<kvtest::PartitionSpec> layout = {
      {"free", 3001, 0x100000, 0, 0x10000, 0},
      {"fw", 3002, 0x110000, 0, 0x10000, 1},
      {"calib", 3003, 0x120000, 0, 0x10000, 2},
      {"sets", 3004, 0x130000, 0, 0x10000, 8},
  };
  const struct {
    uint32_t level;
    // Indexed like the layout: entry i is for partition 3001 + i. Levels do not include lower
    // ones; level 2 opens flags 0 and 2 but not 1, and only level 31 opens all four.
    bool writable[4];
  } cases[] = {
      {FAL_ACCESS_LEVEL_NONE, {true, false, false, false}},
      {FAL_ACCESS_LEVEL_1, {true, true, false, false}},
      {FAL_ACCESS_LEVEL_2, {true, false, true, false}},
      {FAL_ACCESS_LEVEL_8, {true, false, false, true}},
      {FAL_ACCESS_LEVEL_31, {true, true, true, true}},
  };
  std::vector<uint8_t> data = Pattern(100, 2);
  for (const auto& c : cases) {
    // A new camera for each level, so neither the key nor the data written in one row carries over
    // to the next.
    FlashCamera camera(kvtest::TableXml(layout));
    if (c.level != FAL_ACCESS_LEVEL_NONE) {
      ASSERT_EQ(camera.Key(c.level), GC_ERR_SUCCESS);
    }
    for (uint32_t i = 0; i < 4; ++i) {
      ASSERT_EQ(camera.Select(3001 + i), GC_ERR_SUCCESS);
      int32_t rc = camera.Write(data);
      EXPECT_EQ(rc, c.writable[i] ? GC_ERR_SUCCESS : GC_ERR_ACCESS_DENIED)
          << "level " << c.level << " partition " << 3001 + i;
      // Reading is never locked.
      std::vector<uint8_t> back;
      EXPECT_EQ(camera.Read(&back, 100), GC_ERR_SUCCESS);
    }
    // Refused writes must not leave the file open either.
    EXPECT_EQ(camera.partitions.opened, 0);
  }
}

// These two files are guarded at the select, with GC_ERR_INVALID_ID, whereas a locked partition
// can be selected and refuses only the write.
TEST(FalAccessLevels, SpecialFilesNeedTheFullLevel) {
  FlashCamera camera;
  for (uint32_t level : {FAL_ACCESS_LEVEL_1, FAL_ACCESS_LEVEL_2, FAL_ACCESS_LEVEL_8}) {
    ASSERT_EQ(camera.Key(level), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Select(FAL_FILE_PARTITION_TABLE), GC_ERR_INVALID_ID) << level;
    EXPECT_EQ(camera.Select(FAL_FILE_FULL_FLASH_CONTENT), GC_ERR_INVALID_ID) << level;
  }
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_31), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(FAL_FILE_FULL_FLASH_CONTENT), GC_ERR_SUCCESS);
  uint64_t size = 0;
  EXPECT_EQ(camera.universal.handlers.GetPartitionSize(&camera.universal, &size), 0);
  // The whole 16 MiB flash; the partition table below reports its own 64 KiB area.
  EXPECT_EQ(size, 0x1000000u);
  ASSERT_EQ(camera.Select(FAL_FILE_PARTITION_TABLE), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.universal.handlers.GetPartitionSize(&camera.universal, &size), 0);
  EXPECT_EQ(size, 0x10000u);
  // The partition table reads back as the text in the flash.
  std::vector<uint8_t> back;
  ASSERT_EQ(camera.Read(&back, 0x10000), GC_ERR_SUCCESS);
  std::string text(back.begin(), back.end());
  // rfind limited to position 0 is a starts-with test.
  EXPECT_EQ(text.rfind("<partitions_table>", 0), 0u);
}

TEST(FalAccessLevels, KeyLevelSurvivesSelects) {
  FlashCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_1), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  // cpu1_ctx and partitions_ctx are the same context in this camera, so both selects run on the
  // one that holds the level. The CPU partition has flag 1, so the write below succeeds only if
  // level 1 is still in force.
  ASSERT_EQ(camera.Select(FAL_FILE_FW_CPU1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.partitions.access_level, FAL_ACCESS_LEVEL_1);
  EXPECT_EQ(camera.Write(Pattern(10, 1)), GC_ERR_SUCCESS);
}

}  // namespace
