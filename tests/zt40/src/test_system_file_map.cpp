// The system-file link map: entries and lock bits of system file ids, its
// two mutexes, and ids outside the map refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"

namespace system_file_map_test {

namespace {

using kvtest::IsErrorLine;
using kvtest::NoLockHeld;

// Owns a context for one test. The destructor body runs PCM_Clear while the context still exists,
// because the member is freed after it. An EXPECT in the constructor marks the test failed but
// does not stop it, so later lines may still run on a map that failed to initialise.
struct MappedContext {
  std::unique_ptr<MFM_Context> context = std::make_unique<MFM_Context>();
  MappedContext() { EXPECT_EQ(PCM_Init(context.get()), MFM_OK); }
  ~MappedContext() { PCM_Clear(context.get()); }
  MFM_Context* get() const { return context.get(); }
  MFM_Context* operator->() const { return context.get(); }
};

TEST(FfsSystemFileMap, InitMakesBothMutexesAnEmptyMapAndAClearBitmapAndReleasesThem) {
  MappedContext m;
  EXPECT_NE(m->pcm.link_lock, nullptr);
  EXPECT_NE(m->pcm.bitmap_lock, nullptr);
  ASSERT_NE(m->pcm.lock_bitmap, nullptr);
  // MFM_PCM_BITMAP_BITS counts bits and the bitmap is an array of 32-bit words, hence the
  // division.
  for (uint32_t word = 0; word < MFM_PCM_BITMAP_BITS / 32; ++word) {
    EXPECT_EQ(m->pcm.lock_bitmap[word], 0u);
  }
  for (MFM_DLT_ENTRY* link : m->pcm.links) EXPECT_EQ(link, nullptr);
  EXPECT_TRUE(NoLockHeld(m.get()));
}

TEST(FfsSystemFileMap, LinksAreStoredAndFetchedById) {
  MappedContext m;
  MFM_DLT_ENTRY entries[3] = {};
  PCM_SetLink(m.get(), 0, &entries[0]);
  PCM_SetLink(m.get(), 999, &entries[1]);
  // Starts at an entry that is not stored under any id, so a PCM_GetLink that left its output
  // alone would fail the comparisons below.
  MFM_DLT_ENTRY* found = &entries[2];
  PCM_GetLink(m.get(), 0, &found);
  EXPECT_EQ(found, &entries[0]);
  PCM_GetLink(m.get(), 999, &found);
  EXPECT_EQ(found, &entries[1]);
  PCM_GetLink(m.get(), 500, &found);
  EXPECT_EQ(found, nullptr);  // an id without a file

  // A second init of a volume whose tables are initialised keeps the map.
  m->state = MFM_STATE_READY | MFM_STATE_MOUNTED;
  // Comparing the pointer would catch a second init that allocates a new bitmap and so loses lock
  // bits already set.
  uint32_t* bitmap = m->pcm.lock_bitmap;
  EXPECT_EQ(PCM_Init(m.get()), MFM_OK);
  EXPECT_EQ(m->pcm.lock_bitmap, bitmap);
  PCM_GetLink(m.get(), 999, &found);
  EXPECT_EQ(found, &entries[1]);
  EXPECT_TRUE(NoLockHeld(m.get()));
}

TEST(FfsSystemFileMap, LockTwiceThenUnlockThenLockAgain) {
  MappedContext m;
  // Ids 0 and 31 are the two ends of word 0, 32 is the first bit of word 1, and 999 is the highest
  // id accepted: 999 / 32 = 31 and 999 % 32 = 7, so bit 7 of word 31.
  for (uint32_t id : {0u, 31u, 32u, 999u}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(PCM_Lock(m.get(), id));
    EXPECT_FALSE(PCM_Lock(m.get(), id));
    PCM_Unlock(m.get(), id);
    // Each id is left locked, because the word checks after the loop read these bits.
    EXPECT_TRUE(PCM_Lock(m.get(), id));
  }
  // Each id has its own bit.
  EXPECT_EQ(m->pcm.lock_bitmap[0], 0x80000001u);
  EXPECT_EQ(m->pcm.lock_bitmap[1], 0x00000001u);
  EXPECT_EQ(m->pcm.lock_bitmap[999 / 32], 1u << (999 % 32));
  // Id 1 shares word 0 with ids 0 and 31, which are still locked. Success here shows that a lock
  // tests its own bit and not the whole word.
  EXPECT_TRUE(PCM_Lock(m.get(), 1));
  // The ids are still locked at this point. A lock is a bit in the map, not a mutex kept by the
  // caller, so no mutex may be held.
  EXPECT_TRUE(NoLockHeld(m.get()));
}

TEST(FfsSystemFileMap, IdsFrom1000AreRefused) {
  MappedContext m;
  MFM_DLT_ENTRY entry = {};
  // Ids 1000 and 1023 would still fall into word 31, the word of id 999, so a limit taken from the
  // words alone would let them through. Id 1024 would start word 32.
  for (uint32_t id : {1000u, 1023u, 1024u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    PCM_SetLink(m.get(), id, &entry);  // nothing stored (ASan: no write past the map)
    // Starts non-null so that a refused lookup has to write null itself.
    MFM_DLT_ENTRY* found = &entry;
    PCM_GetLink(m.get(), id, &found);
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(PCM_Lock(m.get(), id));
    PCM_Unlock(m.get(), id);
  }
  for (uint32_t word = 0; word < MFM_PCM_BITMAP_BITS / 32; ++word) {
    EXPECT_EQ(m->pcm.lock_bitmap[word], 0u);
  }
  for (MFM_DLT_ENTRY* link : m->pcm.links) EXPECT_EQ(link, nullptr);
  // The highest valid id still works after the refusals around it.
  EXPECT_TRUE(PCM_Lock(m.get(), 999));
}

TEST(FfsSystemFileMap, UnlockWithoutABitmapLogsAndChangesNothing) {
  auto context = std::make_unique<MFM_Context>();
  context->state = 0x0F;
  std::vector<uint8_t> before(sizeof(MFM_Context));
  // A byte copy of the whole context lets the memcmp below notice a write to any field, not just
  // to the map.
  std::memcpy(before.data(), context.get(), before.size());
  const std::string log = kvtest::FfsLogOf([&] { PCM_Unlock(context.get(), 5); });
  EXPECT_TRUE(IsErrorLine(log, MFM_INT_PCM_SOURCE, "PCM_Unlock", "context check failed."));
  EXPECT_EQ(std::memcmp(before.data(), context.get(), before.size()), 0);
  // Locking without a bitmap is refused the same way.
  bool locked = true;
  // The flag starts true, so the false checked afterwards has to come from PCM_Lock's return
  // value.
  EXPECT_TRUE(IsErrorLine(kvtest::FfsLogOf([&] { locked = PCM_Lock(context.get(), 5); }),
                          MFM_INT_PCM_SOURCE, "PCM_Lock", "context check failed."));
  EXPECT_FALSE(locked);
}

TEST(FfsSystemFileMap, MissingContextIsLoggedByEveryOperation) {
  struct Case {
    const char* call;
    void (*run)();
  };
  const std::vector<Case> cases = {
      {"PCM_Init", [] { EXPECT_EQ(PCM_Init(nullptr), MFM_ERR_NO_CONTEXT); }},
      {"PCM_Clear", [] { PCM_Clear(nullptr); }},
      {"PCM_SetLink", [] { PCM_SetLink(nullptr, 1, nullptr); }},
      {"PCM_GetLink",
       [] {
         MFM_DLT_ENTRY* entry = nullptr;
         PCM_GetLink(nullptr, 1, &entry);
       }},
      {"PCM_Lock", [] { EXPECT_FALSE(PCM_Lock(nullptr, 1)); }},
      {"PCM_Unlock", [] { PCM_Unlock(nullptr, 1); }},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(
        IsErrorLine(kvtest::FfsLogOf(k.run), MFM_INT_PCM_SOURCE, k.call, "MFM_Context is NULL."));
  }
}

TEST(FfsSystemFileMap, FailedInitLeavesNoMutexHeld) {
  struct Case {
    const char* name;
    // Number of the mutex creation that fails, counted from 1: PCM_Init makes the link mutex first
    // and the bitmap mutex second. The counter is raised before it is compared, so 0 matches no
    // call.
    int failing_create;  // 0: none
    bool failing_allocation;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"link-table mutex", 1, false, MFM_ERR_MUTEX},
      {"bitmap mutex", 2, false, MFM_ERR_MUTEX},
      {"bitmap memory", 0, true, MFM_ERR_NO_MEMORY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto context = std::make_unique<MFM_Context>();
    {
      kvtest::ScopedOsHooks hooks;
      // The hook is a plain function pointer, so its lambda cannot capture locals but can reach
      // statics. They outlive one pass of the loop and are therefore set again for each case.
      static int creates;
      static int failing;
      creates = 0;
      failing = k.failing_create;
      g_OS_Hooks.mutex_create = [](HANDLE* slot, uint32_t owner, const char* name) -> uint32_t {
        return ++creates == failing ? OS_HOOK_FAILURE : OS_Mutex_Create(slot, owner, name);
      };
      if (k.failing_allocation) g_OS_Hooks.allocate = [](uint32_t) -> void* { return nullptr; };
      EXPECT_EQ(PCM_Init(context.get()), k.status);
    }
    EXPECT_TRUE(NoLockHeld(context.get()));
    EXPECT_EQ(context->pcm.lock_bitmap, nullptr);
    // The next attempt reuses the mutexes that were made and succeeds.
    EXPECT_EQ(PCM_Init(context.get()), MFM_OK);
    EXPECT_TRUE(PCM_Lock(context.get(), 7));
    EXPECT_TRUE(NoLockHeld(context.get()));
    PCM_Clear(context.get());
    // PCM_Clear must null the pointers as well as release what they name.
    EXPECT_EQ(context->pcm.link_lock, nullptr);
    EXPECT_EQ(context->pcm.bitmap_lock, nullptr);
    EXPECT_EQ(context->pcm.lock_bitmap, nullptr);
  }
}

}  // namespace

}  // namespace system_file_map_test
