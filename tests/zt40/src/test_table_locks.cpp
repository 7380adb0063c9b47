// Every failing call of the block table, the link table and the system-file
// map gives back each lock it took: afterwards another thread takes every
// volume lock at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"

namespace table_locks_test {

namespace {

using kvtest::Header;
using kvtest::NoLockHeld;
using kvtest::TableContext;
using kvtest::WriteRecord;
using kvtest::kData;
using kvtest::kSize;

// Replaces g_OS_Hooks.allocate in the cases that need an allocation to fail.
void* NoMemory(uint32_t) { return nullptr; }

// Gives file 1001 two links: a 48-byte info record at the head, then 1000 bytes of data at offset
// 48. The cases below rely on that shape when they damage the chain by hand.
MFM_DLT_ENTRY* UserFile(TableContext& c) {
  WriteRecord(c.get(), 0, Header(1001, 0, mFRAG_INFO | mFRAG_VALID, 48, 0));
  WriteRecord(c.get(), 0, Header(1001, 0, kData, 1000, 48));
  return kvtest::EntryOf(c.get(), 1001);
}

// One failing call and the status expected from it. Where the call itself returns nothing, the
// lambda derives a status from the state the call left behind.
struct FailingCall {
  const char* name;
  uint32_t (*run)(TableContext& c);
  uint32_t status;
};

const std::vector<FailingCall>& FailingCalls() {
  static const std::vector<FailingCall> calls = {
      {"block table without memory",
       [](TableContext& c) {
         // The table is emptied first so that the init has to allocate again and meets the failing
         // hook.
         INT_PBT_Clear(c.get());
         kvtest::ScopedOsHooks hooks;
         g_OS_Hooks.allocate = NoMemory;
         return INT_PBT_Init(c.get());
       },
       MFM_ERR_NO_MEMORY},
      {"volume without blocks",
       [](TableContext& c) {
         c->geometry.MFM_BlockCount = 0;
         const uint32_t status = INT_PBT_SetLastValidBlock(c.get());
         // Puts back the block count that the test built the context with, so the checks and the
         // teardown that follow see the real volume.
         c->geometry.MFM_BlockCount = 4;
         return status;
       },
       MFM_ERR_CONSISTENCY},
      {"fragment beyond its block",
       [](TableContext& c) {
         // The offset lies 256 bytes past the end of a block of kSize bytes. The status is a
         // constant here: this case is about the locks alone.
         INT_PBT_AddHeader(c.get(), kSize + 256, 0, true);
         return MFM_OK;
       },
       MFM_OK},
      {"reservation to release is gone",
       [](TableContext& c) {
         c->reserved_file_info_block = 1;
         INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
         // The reservation still being 1 is taken as the sign that the call gave up.
         return c->reserved_file_info_block == 1 ? MFM_ERR_CONSISTENCY : MFM_OK;
       },
       MFM_ERR_CONSISTENCY},
      {"append to an entry without end",
       [](TableContext& c) {
         MFM_DLT_ENTRY* entry = UserFile(c);
         INT_DLT_FreeLink(entry->head_link->next);  // the chain's end is lost
         entry->head_link->next = nullptr;
         entry->end_link = nullptr;
         MFM_LINK* link = INT_DLT_NewLink();
         const MFM_FragDesc d = Header(1001, 1, kData, 0, 48);
         const uint32_t status = INT_DLT_AppendLink(c.get(), link, &d, 0, 0);
         // The append failed, so the link was not chained in and still belongs to this case.
         INT_DLT_FreeLink(link);
         return status;
       },
       MFM_ERR_CONSISTENCY},
      {"append of a new file without page memory",
       [](TableContext& c) {
         // Fills one page of entries with files 2000 and up, so that the new file 1001 needs
         // another page, which is the allocation that fails.
         for (uint32_t n = 0; n < MFM_DLT_PAGE_ENTRIES; ++n) {
           WriteRecord(c.get(), 1, Header(2000 + n, 0, mFRAG_TRUNCATE, 0, 0));
         }
         // Made before the hook is set; otherwise the link's own allocation would be the one to
         // fail.
         MFM_LINK* link = INT_DLT_NewLink();
         const MFM_FragDesc d = Header(1001, 0, kData, 0, 48);
         uint32_t status;
         {
           kvtest::ScopedOsHooks hooks;
           g_OS_Hooks.allocate = NoMemory;
           status = INT_DLT_AppendLink(c.get(), link, &d, 0, 0);
         }
         INT_DLT_FreeLink(link);
         return status;
       },
       MFM_ERR_NO_MEMORY},
      {"scanned record without link memory",
       [](TableContext& c) {
         const MFM_FragDesc d = Header(1001, 0, kData, 100, 48);
         kvtest::ScopedOsHooks hooks;
         g_OS_Hooks.allocate = NoMemory;
         // INT_DLT_AddLink is handed no link, unlike INT_DLT_AppendLink, so the missing memory
         // stops it at its own link.
         return INT_DLT_AddLink(c.get(), &d, 0, 0);
       },
       MFM_ERR_NO_MEMORY},
      {"scanned delete record while the block table lock is gone",
       [](TableContext& c) {
         UserFile(c);
         // The file already has an entry, so the delete record leads on to the block table, whose
         // mutex no longer exists.
         OS_Mutex_Destroy(&c->pbt_lock);
         const MFM_FragDesc d = Header(1001, MFM_EDIT_NUM_DELETE, mFRAG_DELETE, 0, 0);
         return INT_DLT_AddLink(c.get(), &d, 0, 0);
       },
       MFM_ERR_NOT_MOUNTED},
      {"link table lock gone",
       [](TableContext& c) {
         OS_Mutex_Destroy(&c->dlt_lock);
         MFM_LINK* link = INT_DLT_NewLink();
         const MFM_FragDesc d = Header(1001, 0, kData, 0, 48);
         const uint32_t status = INT_DLT_AppendLink(c.get(), link, &d, 0, 0);
         INT_DLT_FreeLink(link);
         return status;
       },
       MFM_ERR_NOT_MOUNTED},
      {"edit removed while the block table lock is gone",
       [](TableContext& c) {
         MFM_DLT_ENTRY* entry = UserFile(c);
         OS_Mutex_Destroy(&c->pbt_lock);
         INT_DLT_RemoveEdit(c.get(), 0, entry);
         // The result of the removal is not used here. An entry that still has its links shows
         // that the edit was not removed.
         return entry->head_link != nullptr ? MFM_ERR_NOT_MOUNTED : MFM_OK;
       },
       MFM_ERR_NOT_MOUNTED},
      {"replaced space short of the link",
       [](TableContext& c) {
         MFM_DLT_ENTRY* entry = UserFile(c);
         MFM_LINK* info = entry->head_link;
         // The third argument is the pointer that leads to the data link, here the next field of
         // the info link.
         return INT_DLT_DeleteLink(c.get(), info->next, &info->next, entry, 0, true, MFM_NO_BLOCK);
       },
       MFM_ERR_CONSISTENCY},
      {"truncate link of another kind",
       [](TableContext& c) { return INT_DLT_DeleteTruncateLink(c.get(), UserFile(c)->head_link); },
       MFM_ERR_CONSISTENCY},
      {"write size across a gap",
       [](TableContext& c) {
         MFM_DLT_ENTRY* entry = UserFile(c);
         // Moves the data from offset 48 to 100 and leaves bytes 48 to 99 without a link. The
         // total size moves along, 100 + 1000 = 1100, so the gap is the one thing wrong, and the
         // range asked about crosses it.
         entry->head_link->next->offset = 100;
         entry->total_size = 1100;
         uint32_t status = 0;
         INT_DLT_CalcMaxWriteSize(c.get(), 10, 500, entry, &status);
         return status;
       },
       MFM_ERR_CONSISTENCY},
      {"commit link without its replaced header",
       [](TableContext& c) {
         auto* link = static_cast<MFM_COMMIT_LINK*>(OS_Malloc(sizeof(MFM_COMMIT_LINK)));
         *link = MFM_COMMIT_LINK{nullptr, 1001, 1, 1, 0, 1};
         INT_DLT_AddCommitLink(c.get(), link);
         // The return value is computed before this hold ends, so the mutex is free again when the
         // test looks for locks left behind by the call itself.
         MFM_LockHold pbt(&c->pbt_lock);  // the caller's
         return INT_DLT_RemoveCommitLink(c.get(), 1001, 1);
       },
       MFM_ERR_CONSISTENCY},
      {"reclaim question for a file without entry",
       [](TableContext& c) {
         auto* record = static_cast<MFM_PLR_WIP*>(OS_Malloc(sizeof(MFM_PLR_WIP)));
         *record = MFM_PLR_WIP{nullptr, 1500, 1, 100, 0, 1};
         INT_DLT_PlrWipList_Insert(c.get(), record);
         // File 1500 has a reclaim record but no entry in the link table. An answer of 0 is taken
         // as the failure.
         return INT_DLT_PlrWipList_ReclFrag(c.get(), 1500, 1, kData, 2) == 0 ? MFM_ERR_CONSISTENCY
                                                                             : MFM_OK;
       },
       MFM_ERR_CONSISTENCY},
      {"system-file map mutex",
       [](TableContext& c) {
         // The test body has already initialised the map. Clearing it makes the next init create
         // both mutexes again.
         PCM_Clear(c.get());
         kvtest::ScopedOsHooks hooks;
         static int creates;
         creates = 0;
         g_OS_Hooks.mutex_create = [](HANDLE* slot, uint32_t owner, const char* name) {
           // The second creation is the bitmap mutex, so the init fails after the link mutex has
           // been made.
           return ++creates == 2 ? OS_HOOK_FAILURE : OS_Mutex_Create(slot, owner, name);
         };
         return PCM_Init(c.get());
       },
       MFM_ERR_MUTEX},
      {"system-file map memory",
       [](TableContext& c) {
         PCM_Clear(c.get());
         kvtest::ScopedOsHooks hooks;
         g_OS_Hooks.allocate = NoMemory;
         return PCM_Init(c.get());
       },
       MFM_ERR_NO_MEMORY},
  };
  return calls;
}

TEST(FfsTableLocks, EveryFailingCallLeavesEveryVolumeLockFree) {
  for (const FailingCall& call : FailingCalls()) {
    SCOPED_TRACE(call.name);
    // Every case gets a new context, because several of them destroy a mutex or break a chain and
    // leave it that way.
    TableContext c(kSize, 4, 3);
    ASSERT_EQ(PCM_Init(c.get()), MFM_OK);
    uint32_t status = 0;
    kvtest::FfsLogOf([&] { status = call.run(c); });  // their log lines are tested elsewhere
    EXPECT_EQ(status, call.status);
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

}  // namespace

}  // namespace table_locks_test
