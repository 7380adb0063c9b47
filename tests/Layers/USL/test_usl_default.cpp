// Storing the default set: the "user_sets.xml" written to the flash file
// system, read again by the next initialisation after a fresh mount, and the
// file contexts' access levels, which the store gives back on every path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Layers/USL/USL_Context.h"
#include "tests/Layers/USL/usl_test_support.h"
#include "tests/support/temp_dir.h"

namespace test_usl_default_test {
namespace {

using usltest::UslCamera;
using usltest::Writes;

// The two sets write different Width values, 300 and 2200, so a recorded write alone tells which
// set was applied. The content version 03.00 also differs from the 01.00 expected in the stored
// default file, so neither text can pass for the other.
const std::string kFactory =
    "<usersets><format_version>1</format_version><content_version>03.00</content_version>"
    "<set id=\"3\"><feature name=\"Width\" value=\"300\"/></set>"
    "<set id=\"22\"><feature name=\"Width\" value=\"2200\"/></set></usersets>";

// Tests the same absolute path that the command further down runs, so a copy elsewhere on the
// search path does not count.
bool HaveXmllint() { return access("/usr/bin/xmllint", X_OK) == 0; }

class UslDefault : public UslCamera {
 protected:
  // The factory file has to be in file 4 before initialisation, which reads it. With nothing
  // stored in file 5 there is no default, so each test starts with set 22 selected and a default
  // of 999.
  void SetUp() override {
    UslCamera::SetUp();
    Store(4, kFactory);
    ASSERT_EQ(USL_DeviceInitToDefaults(usl()), GC_ERR_SUCCESS);
    ASSERT_EQ(usl()->user_set_selector, 22u);
    // Drops what initialisation itself recorded, because the tests compare the whole list of
    // writes.
    Writes().clear();
  }
};

TEST_F(UslDefault, StoredDefaultIsWellFormedAndReadAfterAFreshMount) {
  ASSERT_EQ(usl()->handlers.SetUserSetDefault(usl(), 3), GC_ERR_SUCCESS);
  uint32_t value = 0;
  ASSERT_EQ(usl()->handlers.GetUserSetDefault(usl(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 3u);

  // Unmount, mount again, and initialise a fresh context: set 3 is applied.
  camera_->Open();
  ASSERT_TRUE(camera_->mounted());
  Link();
  ASSERT_EQ(USL_DeviceInitToDefaults(usl()), GC_ERR_SUCCESS);
  EXPECT_EQ(usl()->user_set_default, 3u);
  // Without a stored default this file would select 22, so 3 can only come from the text read back
  // from flash.
  EXPECT_EQ(usl()->user_set_selector, 3u);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"Width=300"}));

  // Back to no default: the file says 999 and passes xmllint.
  ASSERT_EQ(usl()->handlers.SetUserSetDefault(usl(), 999), GC_ERR_SUCCESS);
  // Reads the file itself, not the context's buffer. Its size must equal user_set_xml_length, so
  // no terminator and no leftover bytes may follow the text.
  const std::string stored = ReadBack(5);
  EXPECT_NE(stored.find("<usersetdefault>999</usersetdefault>"), std::string::npos) << stored;
  EXPECT_NE(stored.find("<format_version>1</format_version>"), std::string::npos);
  EXPECT_NE(stored.find("<content_version>01.00</content_version>"), std::string::npos);
  EXPECT_EQ(stored.size(), usl()->user_set_xml_length);

  camera_->Open();
  Link();
  // The second initialisation is judged on its own writes, without the Width=300 of the first.
  Writes().clear();
  ASSERT_EQ(USL_DeviceInitToDefaults(usl()), GC_ERR_SUCCESS);
  EXPECT_EQ(usl()->user_set_default, 999u);
  // 999 is kept as the default but names no set, so the choice falls back to 22.
  EXPECT_EQ(usl()->user_set_selector, 22u);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"Width=2200"}));

  // Stands after the other checks so that they run on machines without xmllint too.
  if (!HaveXmllint()) GTEST_SKIP() << "xmllint is not installed (scripts/deps.sh)";
  kvtest::TempDir dir("usl_xml");
  const std::string path = dir.File("user_sets.xml", stored);
  // With --noout the tool only parses, and exit status 0 means well formed. Its messages are
  // discarded, so a failure prints the stored text instead.
  EXPECT_EQ(std::system(("/usr/bin/xmllint --noout '" + path + "' 2>/dev/null").c_str()), 0)
      << stored;
}

// 17 is neither a set in the factory file nor 999, so it is refused and the default stays. Setting
// 999 again succeeds without touching the flash.
TEST_F(UslDefault, UnknownSetOrTheSameSetWritesNothing) {
  EXPECT_EQ(usl()->handlers.SetUserSetDefault(usl(), 17), GC_ERR_ERROR);
  EXPECT_EQ(usl()->user_set_default, 999u);
  EXPECT_EQ(usl()->handlers.SetUserSetDefault(usl(), 999), GC_ERR_SUCCESS);
  std::vector<uint8_t> data;
  ASSERT_EQ(camera_->Select(5), GC_ERR_SUCCESS);
  // Starts at 1 so that a call which leaves it untouched cannot pass for an empty file.
  uint32_t size = 1;
  ASSERT_EQ(camera_->universal.handlers.GetFileSize(&camera_->universal, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 0u) << "the default was 999 already: no file is written";
}

// ---- access levels ----

FAL_Context* g_ffs = nullptr;
// The replacements below are plain functions behind handler pointers and cannot capture anything,
// so the saved handlers and the observed context live in globals.
FAL_SetU32Fn g_real_select = nullptr;
FAL_CommandFn g_real_execute = nullptr;
std::vector<uint32_t> g_levels_at_execute;

int32_t FailingSelect(FAL_Context*, uint32_t) { return GC_ERR_INVALID_ID; }
// Records the level before forwarding, while the operation still runs under it.
int32_t RecordingExecute(FAL_Context* ctx) {
  g_levels_at_execute.push_back(g_ffs->access_level);
  return g_real_execute(ctx);
}
// Asks the context which operation is selected and fails only the write, so the error arrives
// after the file was opened and there is something to undo.
int32_t FailingExecute(FAL_Context* ctx) {
  g_levels_at_execute.push_back(g_ffs->access_level);
  uint32_t operation = 0;
  ctx->handlers.GetFileOperationSelector(ctx, &operation);
  // Opening works; the write itself fails.
  if (operation == FAL_OPERATION_WRITE) return GC_ERR_IO;
  return g_real_execute(ctx);
}

enum class Path { kStored, kSelectFails, kWriteFails };
struct LevelCase {
  const char* what;
  uint32_t level_before;
  Path path;
  int32_t result;
};

class UslDefaultLevels : public UslDefault, public ::testing::WithParamInterface<LevelCase> {};

// Swaps handlers on the camera's file context, runs one store, and compares both contexts' levels
// with those set just before the call.
TEST_P(UslDefaultLevels, EveryContextGetsItsLevelBack) {
  const LevelCase& c = GetParam();
  FAL_Context& universal = camera_->universal;
  // The globals are filled before the replacements are installed, since those dereference them on
  // their first call.
  g_ffs = &camera_->ffs;
  g_real_select = universal.handlers.SetFileSelector;
  g_real_execute = universal.handlers.FileOperationExecute;
  g_levels_at_execute.clear();
  if (c.path == Path::kSelectFails) universal.handlers.SetFileSelector = FailingSelect;
  universal.handlers.FileOperationExecute =
      c.path == Path::kWriteFails ? FailingExecute : RecordingExecute;

  camera_->ffs.access_level = c.level_before;
  universal.access_level = c.level_before;
  EXPECT_EQ(USL_SetUserSetDefault(usl(), 3), c.result);
  EXPECT_EQ(camera_->ffs.access_level, c.level_before);
  EXPECT_EQ(universal.access_level, c.level_before);
  // An empty list passes this loop, which suits a failed select. The stored case therefore
  // requires entries separately below.
  for (uint32_t level : g_levels_at_execute) {
    EXPECT_EQ(level, static_cast<uint32_t>(FAL_ACCESS_LEVEL_8)) << "the file needs level 8 only";
  }
  // The default moves to 3 only when the store succeeded; after either failure it is still 999.
  EXPECT_EQ(usl()->user_set_default, c.path == Path::kStored ? 3u : 999u);
  // The in-memory text is the new one whatever the flash write did.
  const std::string text(reinterpret_cast<const char*>(usl()->user_set_xml_buffer),
                         usl()->user_set_xml_length);
  EXPECT_NE(text.find("<usersetdefault>3</usersetdefault>"), std::string::npos);

  // Put back before ReadBack, so the file is read with the camera's own handlers.
  universal.handlers.SetFileSelector = g_real_select;
  universal.handlers.FileOperationExecute = g_real_execute;
  if (c.path == Path::kStored) {
    EXPECT_FALSE(g_levels_at_execute.empty());
    EXPECT_NE(ReadBack(5).find("<usersetdefault>3</usersetdefault>"), std::string::npos);
  }
}

// None of the starting levels is 8, so a level left behind by the store shows up as a difference.
// A failing write returns GC_ERR_IO from the handler, but the caller is expected to see
// GC_ERR_INVALID_VALUE.
INSTANTIATE_TEST_SUITE_P(
    Cases, UslDefaultLevels,
    ::testing::Values(LevelCase{"NoneStored", 0, Path::kStored, 0},
                      LevelCase{"Level2Stored", FAL_ACCESS_LEVEL_2, Path::kStored, 0},
                      LevelCase{"Level31Stored", FAL_ACCESS_LEVEL_31, Path::kStored, 0},
                      LevelCase{"NoneSelectFails", 0, Path::kSelectFails, GC_ERR_INVALID_ID},
                      LevelCase{"Level2SelectFails", FAL_ACCESS_LEVEL_2, Path::kSelectFails,
                                GC_ERR_INVALID_ID},
                      LevelCase{"NoneWriteFails", 0, Path::kWriteFails, GC_ERR_INVALID_VALUE},
                      LevelCase{"Level1WriteFails", FAL_ACCESS_LEVEL_1, Path::kWriteFails,
                                GC_ERR_INVALID_VALUE}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.what); });

}  // namespace

}  // namespace test_usl_default_test
