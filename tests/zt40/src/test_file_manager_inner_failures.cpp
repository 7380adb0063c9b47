// Results of the file manager's inner steps that decide what its callers
// see: a file is not created without a time stamp, and a deleted file whose
// name cannot be taken out of the lookup table answers that failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/test_mfm_files_support.h"

namespace test_file_manager_inner_failures_test {

namespace {

using kvtest::kOpenCreate;
using kvtest::MountedVolume;
using kvtest::NoLockHeld;
using kvtest::Pattern;

// The mutex pends of the volume under test: once `after` was taken, the
// next pend of `fail` fails (once).
struct PendScript {
  HANDLE* after = nullptr;
  HANDLE* fail = nullptr;
  bool seen = false;
  int failures = 0;
  OS_Mutex_Pend_fn real = nullptr;
};
PendScript& Script() {
  static PendScript script;
  return script;
}
uint32_t ScriptedPend(HANDLE* slot, uint32_t timeout_ms) {
  PendScript& s = Script();
  if (slot == s.after) s.seen = true;
  if (s.seen && slot == s.fail && s.failures == 0) {
    ++s.failures;
    return OS_HOOK_FAILURE;
  }
  return s.real(slot, timeout_ms);
}

uint32_t NoClock(uint32_t*) { return OS_HOOK_FAILURE; }

struct Case {
  const char* name;
  // Prepares the volume before the hooks change.
  std::function<void(MountedVolume&)> prepare;
  // Changes the hooks (restored after the case).
  std::function<void(MountedVolume&)> arm;
  // The call under test and what it must answer.
  std::function<uint32_t(MountedVolume&)> run;
  uint32_t status;
  // What the volume holds afterwards (hooks restored).
  std::function<void(MountedVolume&)> check;
};

TEST(FfsDroppedResults, FailingInnerStepsAreAnswered) {
  const Case cases[] = {
      {"a file created without a clock",
       [](MountedVolume&) {},
       [](MountedVolume&) { g_OS_Hooks.get_time = NoClock; },
       [](MountedVolume& v) {
         const uint16_t stream = v.Open("/f", kOpenCreate);
         return stream == 0 ? v.last_status() : 0u;
       },
       4u,
       [](MountedVolume& v) {
         MFM_FileStatus st{};
         EXPECT_EQ(v.Stat("/f", &st), MFM_ERR_NOT_FOUND);
         EXPECT_TRUE(v.AllStreamsFree());
         ASSERT_EQ(v.Remount(), 0u);
         EXPECT_EQ(v.Stat("/f", &st), MFM_ERR_NOT_FOUND);
         // The claimed entry was given back: the name can be created later.
         EXPECT_EQ(v.MakeFile("/f", Pattern(10, 1)), 0u);
       }},
      {"a directory created without a clock",
       [](MountedVolume&) {},
       [](MountedVolume&) { g_OS_Hooks.get_time = NoClock; },
       [](MountedVolume& v) { return v.MakeDir("/d"); },
       4u,
       [](MountedVolume& v) {
         MFM_FileStatus st{};
         EXPECT_EQ(v.Stat("/d", &st), MFM_ERR_NOT_FOUND);
         ASSERT_EQ(v.Remount(), 0u);
         EXPECT_EQ(v.Stat("/d", &st), MFM_ERR_NOT_FOUND);
       }},
      {"a deleted file whose name cannot be taken out",
       [](MountedVolume& v) { ASSERT_EQ(v.MakeFile("/f", Pattern(100, 2)), 0u); },
       [](MountedVolume& v) {
         // The lookup table's lock fails once the delete record is written
         // (under the data lock).
         Script() = PendScript{&v->data_lock, &v->flt_lock, false, 0, g_OS_Hooks.mutex_pend};
         g_OS_Hooks.mutex_pend = ScriptedPend;
       },
       [](MountedVolume& v) { return v.Delete("/f", 0); },
       MFM_ERR_NOT_MOUNTED,
       [](MountedVolume& v) {
         EXPECT_EQ(Script().failures, 1);
         // The delete record landed: the next mount finds no file.
         ASSERT_EQ(v.Remount(), 0u);
         MFM_FileStatus st{};
         EXPECT_EQ(v.Stat("/f", &st), MFM_ERR_NOT_FOUND);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountedVolume v;
    ASSERT_EQ(v.format_status(), 0u);
    ASSERT_EQ(v.mount_status(), 0u);
    c.prepare(v);
    uint32_t status = 0;
    {
      kvtest::ScopedOsHooks hooks;
      c.arm(v);
      status = c.run(v);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(NoLockHeld(v.get()));
    c.check(v);
  }
}

}  // namespace

}  // namespace test_file_manager_inner_failures_test
