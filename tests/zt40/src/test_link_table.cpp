// The data link table: entries in pages and their ids, links appended at
// run time and by the mount's rules, links and edits removed with the space
// ledger kept, the write-size limit, the commit links and the power-loss
// work-in-progress list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"

namespace link_table_test {

namespace {

using kvtest::EntryOf;
using kvtest::Header;
using kvtest::IsErrorLine;
using kvtest::LedgerHolds;
using kvtest::Links;
using kvtest::NoLockHeld;
using kvtest::ScanRecord;
using kvtest::TableContext;
using kvtest::WriteRecord;
using kvtest::kData;
using kvtest::kInfo;
using kvtest::kNone;
using kvtest::kSize;
using kvtest::kUser;

// All three kinds of record carry no data, so tests write them with size 0. Truncate and reset are
// used here with mFRAG_VALID set; the truncate list test also writes a bare mFRAG_TRUNCATE to show
// that a record without that bit is treated differently.
constexpr uint8_t kTruncate = mFRAG_TRUNCATE | mFRAG_VALID;
constexpr uint8_t kReset = mFRAG_RESET | mFRAG_VALID;
constexpr uint8_t kDelete = mFRAG_DELETE;

// A user file as a write leaves it: its information [0, 48) and one data
// fragment [48, 1048), both in block 0.
struct UserFile {
  // Links and entry belong to the table in the context; this struct only borrows them. A pointer
  // here is stale once its link has been deleted or the table cleared.
  MFM_LINK* info;
  MFM_LINK* data;
  MFM_DLT_ENTRY* entry;
};

// Both records carry edit 0, so the entry's next edit is 1 afterwards. The entry is looked up
// after the writes because it is the first append that takes one for the file.
UserFile WriteUserFile(TableContext& c, uint32_t file_id = kUser) {
  UserFile f;
  // The order of the two writes matters: the information record gets header 0 and the top 256
  // bytes of the block, and the data record gets header 1 and the space below it. Later tests rely
  // on these positions.
  f.info = WriteRecord(c.get(), 0, Header(file_id, 0, kInfo, MFM_FILE_INFO_SIZE, 0));
  f.data = WriteRecord(c.get(), 0, Header(file_id, 0, kData, 1000, 48));
  f.entry = EntryOf(c.get(), file_id);
  // The size is set by hand to the end of the last extent, 48 + 1000 = 1048. The write-size check
  // compares the extents with the file's size, so a helper that skipped this would not describe a
  // finished file.
  f.entry->total_size = 1048;
  return f;
}

// Claims the first free entry for a file, as a create does.
MFM_DLT_ENTRY* Claim(MFM_Context* context, uint32_t file_id) {
  // The search wants a place for the id, but callers of this helper work with the entry pointer,
  // so the id is dropped.
  uint16_t id;
  MFM_DLT_ENTRY* entry = nullptr;
  EXPECT_EQ(INT_DLT_FindUnusedDLTId(context, &id, &entry), MFM_OK);
  // The search only finds a free entry and does not reserve it. Without the marker in head_link
  // the next call would return the same entry again, and loops that claim many entries would fill
  // a single one.
  entry->head_link = MFM_DLT_CLAIMED();
  entry->file_id = file_id;
  return entry;
}

// ---- entries and ids ----

TEST(FfsLinkTableEntries, IdsLiveInPagesOf100AppendedWhenFull) {
  TableContext c(kSize, 4, 3);
  uint16_t id = 0;
  MFM_DLT_ENTRY* entry = nullptr;
  MFM_DLT_ENTRY* found = nullptr;
  // A zeroed entry is free even though its file id reads 0.
  EXPECT_EQ(INT_DLT_FindFileId(c.get(), 0, &id, &found), MFM_DLT_NO_ID);
  EXPECT_EQ(found, nullptr);

  // These claims use up ids 0 to 99, the whole first page. Filling the page does not append
  // another; that waits for a search that finds nothing free.
  for (uint32_t n = 0; n < 100; ++n) Claim(c.get(), 2000 + n);
  EXPECT_EQ(c->dlt.first_page.next, nullptr);
  // Looking up an id does not create pages, so id 100 has no page until the search below appends
  // one.
  EXPECT_EQ(INT_DLT_FindDLTId(c.get(), 100, &found), MFM_DLT_NO_PAGE);
  ASSERT_EQ(INT_DLT_FindUnusedDLTId(c.get(), &id, &entry), MFM_OK);
  // Id 100 is page 100 / 100 = 1, index 100 % 100 = 0, the first entry of the appended page.
  EXPECT_EQ(id, 100);
  ASSERT_NE(c->dlt.first_page.next, nullptr);
  EXPECT_EQ(entry, &c->dlt.first_page.next->entries[0]);
  EXPECT_EQ(INT_DLT_FindDLTId(c.get(), 100, &found), MFM_OK);
  EXPECT_EQ(found, entry);
  // The lookup by id answers for an entry that is still free: 199 is index 99 of the second page,
  // which nobody has claimed. A caller has to check for itself whether the entry is in use.
  EXPECT_EQ(INT_DLT_FindDLTId(c.get(), 199, &found), MFM_OK);
  EXPECT_EQ(found, &c->dlt.first_page.next->entries[99]);
  EXPECT_EQ(INT_DLT_FindDLTId(c.get(), 200, &found), MFM_DLT_NO_PAGE);
  EXPECT_EQ(INT_DLT_FindDLTId(c.get(), 37, &found), MFM_OK);
  EXPECT_EQ(found, &c->dlt.first_page.entries[37]);

  // A freed entry is found again first; its file id no longer counts.
  found->head_link = nullptr;
  // The entry still holds 2037 in file_id, so the lookup must skip free entries before it compares
  // ids. It also accepts a null place for the entry.
  EXPECT_EQ(INT_DLT_FindFileId(c.get(), 2037, &id, nullptr), MFM_DLT_NO_ID);
  ASSERT_EQ(INT_DLT_FindUnusedDLTId(c.get(), &id, &entry), MFM_OK);
  EXPECT_EQ(id, 37);
  // The id comes back as the return value as well as through the pointer. File 2099 was the last
  // of the first hundred claims, hence id 99.
  EXPECT_EQ(INT_DLT_FindFileId(c.get(), 2099, &id, &found), 99);
  EXPECT_EQ(found, &c->dlt.first_page.entries[99]);
}

TEST(FfsLinkTableEntries, TheTableNeverHandsOut0xFFFFNorWraps) {
  TableContext c(kSize, 4, 3);
  uint16_t id = 0;
  MFM_DLT_ENTRY* entry = nullptr;
  uint32_t pages = 0;
  uint32_t status = MFM_OK;
  // Each call finds the first entry of a new page; the test claims the page.
  while ((status = INT_DLT_FindUnusedDLTId(c.get(), &id, &entry)) == MFM_OK) {
    // With every earlier entry claimed, the search has to append a page each time, so the id it
    // returns is a multiple of 100.
    ASSERT_EQ(id % MFM_DLT_PAGE_ENTRIES, 0u);
    // The second bound matters on the last page, which starts at 65500. Only 35 of its entries,
    // 65500 to 65534, have an id; index 35 would be 0xFFFF, the value that stands for no id.
    for (uint32_t k = 0; k < MFM_DLT_PAGE_ENTRIES && id + k < MFM_DLT_NO_ID; ++k) {
      // The found entry is the first of its page's array, so indexing from it reaches the rest of
      // that page without a lookup for each id.
      entry[k].head_link = MFM_DLT_CLAIMED();
      entry[k].file_id = 100000 + id + k;
    }
    ++pages;
    // Stops the loop if ids ever wrapped and the search went on succeeding; 700 is just a margin
    // above the 656 pages expected.
    ASSERT_LE(pages, 700u);
  }
  EXPECT_EQ(status, MFM_ERR_NO_MEMORY);
  // A failed search overwrites both results, so a caller cannot go on with the id and entry left
  // from the call before.
  EXPECT_EQ(id, MFM_DLT_NO_ID);
  EXPECT_EQ(entry, nullptr);
  // 655 full pages hold 65500 ids and the remaining 35 need one more page, which makes 656.
  EXPECT_EQ(pages, 656u);  // 0xFFFF ids (0 .. 0xFFFE) in pages of 100
  MFM_DLT_ENTRY* found = nullptr;
  EXPECT_EQ(INT_DLT_FindDLTId(c.get(), 0xFFFE, &found), MFM_OK);
  EXPECT_EQ(found->file_id, 100000u + 0xFFFE);
  // The last page has memory at the index 0xFFFF would map to, yet the lookup refuses that id.
  EXPECT_EQ(INT_DLT_FindDLTId(c.get(), MFM_DLT_NO_ID, &found), MFM_DLT_NO_PAGE);
  EXPECT_EQ(INT_DLT_FindFileId(c.get(), 100000 + 0xFFFE, &id, nullptr), 0xFFFE);

  // A new file cannot get an entry: out of memory, nothing held.
  MFM_LINK* link = INT_DLT_NewLink();
  const MFM_FragDesc d = Header(kUser, 0, kInfo, MFM_FILE_INFO_SIZE, 0);
  // After a refused append the link still belongs to the caller, which is why the test frees it on
  // the next line.
  EXPECT_EQ(INT_DLT_AppendLink(c.get(), link, &d, 0, 0), MFM_ERR_NO_MEMORY);
  INT_DLT_FreeLink(link);
  EXPECT_TRUE(NoLockHeld(c.get()));

  // One entry given back is handed out again.
  INT_DLT_FindDLTId(c.get(), 0xFFFE, &found);
  // Clearing the marker is enough to free the entry; the search then finds it although no page can
  // be added any more.
  found->head_link = nullptr;
  EXPECT_EQ(INT_DLT_FindUnusedDLTId(c.get(), &id, &entry), MFM_OK);
  EXPECT_EQ(id, 0xFFFE);
}

TEST(FfsLinkTableEntries, InitEmptiesTheTableAndClearKeepsTheMountBits) {
  TableContext c(kSize, 4, 3);
  WriteUserFile(c);
  // With the user file these make 151 entries, ids 0 to 150, so a second page exists and clearing
  // has a page to free.
  for (uint32_t n = 0; n < 150; ++n) Claim(c.get(), 3000 + n);
  // The commit link comes from OS_Malloc because the table takes it over when it is added and
  // gives it back to the same allocator.
  auto* commit = static_cast<MFM_COMMIT_LINK*>(OS_Malloc(sizeof(MFM_COMMIT_LINK)));
  *commit = MFM_COMMIT_LINK{nullptr, kUser, 0, 1, 0, 0};
  EXPECT_EQ(INT_DLT_AddCommitLink(c.get(), commit), MFM_OK);
  // Any value other than the first user file id would do; it makes a reset of the counter visible.
  c->next_file_id = 5000;

  // Tables already initialised: nothing changes.
  c->state = MFM_STATE_READY | MFM_STATE_MOUNTED;
  // Init looks at the state bits first. With the ready bit set it returns MFM_OK and keeps the
  // entries and the id counter, so a repeated call cannot wipe a mounted table.
  EXPECT_EQ(INT_DLT_Init(c.get()), MFM_OK);
  EXPECT_NE(EntryOf(c.get(), kUser), nullptr);
  EXPECT_EQ(c->next_file_id, 5000u);

  // Clear frees everything (claimed markers are not freed) and drops the
  // scan and build bits only.
  c->state = MFM_STATE_READY | MFM_STATE_MOUNTED | MFM_STATE_HEADERS_SCANNED |
             MFM_STATE_USER_LINKS_BUILT | MFM_STATE_SYSTEM_LINKS_BUILT;
  // The ready and mounted bits have to survive, while the scan and build bits must go, because
  // they vouch for links that no longer exist.
  INT_DLT_Clear(c.get());
  EXPECT_EQ(c->state, MFM_STATE_READY | MFM_STATE_MOUNTED);
  EXPECT_EQ(EntryOf(c.get(), kUser), nullptr);
  EXPECT_EQ(c->dlt.first_page.next, nullptr);
  EXPECT_EQ(c->dlt.commit_links, nullptr);

  WriteUserFile(c);
  // With no state bits set, Init does its full work: the file written just above disappears and
  // the id counter returns to the first user file id.
  c->state = 0;
  EXPECT_EQ(INT_DLT_Init(c.get()), MFM_OK);
  EXPECT_EQ(EntryOf(c.get(), kUser), nullptr);
  EXPECT_EQ(c->next_file_id, MFM_FIRST_USER_FILE_ID);
  EXPECT_TRUE(IsErrorLine(kvtest::FfsLogOf([] { INT_DLT_Init(nullptr); }), MFM_INT_DLT_SOURCE,
                          "INT_DLT_Init", "dlt_entry_ptr->MFM_Context is NULL"));
}

// Undo clears head_link and stores the file id it is given, not the one the entry had. Passing
// 1201 for an entry claimed as 1200 makes that visible. The stored id does no harm, since a free
// entry is skipped by the file lookup.
TEST(FfsLinkTableEntries, UndoGivesAClaimedEntryBack) {
  TableContext c(kSize, 4, 3);
  MFM_DLT_ENTRY* entry = Claim(c.get(), 1200);
  EXPECT_EQ(EntryOf(c.get(), 1200), entry);
  INT_DLT_UndoNewEntry(c.get(), 1201, entry);
  EXPECT_EQ(entry->head_link, nullptr);
  EXPECT_EQ(entry->file_id, 1201u);
  EXPECT_TRUE(MFM_DLT_EntryIsFree(entry));
  EXPECT_EQ(EntryOf(c.get(), 1201), nullptr);
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// ---- appending at run time ----

TEST(FfsLinkTableAppend, LinksTakeTheHeaderAndFollowEachOther) {
  TableContext c(kSize, 4, 3);
  const UserFile f = WriteUserFile(c);
  EXPECT_EQ(Links(f.entry->head_link), (std::vector<MFM_LINK*>{f.info, f.data}));
  EXPECT_EQ(f.entry->end_link, f.data);
  EXPECT_EQ(f.entry->file_info_cnt, 1);
  // The entry keeps the next edit to use, one above the highest seen: both records have edit 0, so
  // it is 1.
  EXPECT_EQ(f.entry->edit_num, 1u);
  // Data is placed downwards from the end of the block in steps of 256 bytes. The 48 information
  // bytes take 256 and the 1000 data bytes take 1024, so the second fragment starts at kSize - 256
  // - 1024.
  EXPECT_EQ(f.data->data_addr, kSize - 256 - 1024);
  // frag_addr and orig_size describe the whole fragment on flash, data_addr and size the part this
  // link shows. They are equal until the fragment is split.
  EXPECT_EQ(f.data->frag_addr, f.data->data_addr);
  EXPECT_EQ(f.data->size, 1000u);
  EXPECT_EQ(f.data->orig_size, 1000u);
  EXPECT_EQ(f.data->offset, 48u);
  EXPECT_EQ(f.data->hdr_index, 1);
  EXPECT_EQ(f.data->flags, kData);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// Truncate records hang on their own list, trunc_link, and an entry with nothing but such a record
// is in use although head_link is null. The first data link must then become head and end of an
// empty chain instead of being hung behind the truncate record.
TEST(FfsLinkTableAppend, ChainLinkAfterATruncateRecordAloneBecomesTheHead) {
  TableContext c(kSize, 4, 3);
  MFM_LINK* trunc = WriteRecord(c.get(), 1, Header(1100, 4, kTruncate, 0, 0));
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), 1100);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->trunc_link, trunc);
  EXPECT_EQ(entry->head_link, nullptr);
  EXPECT_EQ(entry->file_info_cnt, 0);  // a user file's truncate to 0 is not counted
  MFM_LINK* data = WriteRecord(c.get(), 1, Header(1100, 5, kData, 100, 48));
  EXPECT_EQ(entry->head_link, data);
  EXPECT_EQ(entry->end_link, data);
  EXPECT_EQ(entry->trunc_link, trunc);
  // The data record has edit 5, so the next edit moves from 5 to 6.
  EXPECT_EQ(entry->edit_num, 6u);
  // A second truncate record goes to the end of the list.
  MFM_LINK* second = WriteRecord(c.get(), 1, Header(1100, 6, kTruncate, 0, 100));
  EXPECT_EQ(Links(entry->trunc_link), (std::vector<MFM_LINK*>{trunc, second}));
  // end_link follows the data chain only. If a truncate record moved it, the next data link would
  // be appended to the wrong list.
  EXPECT_EQ(entry->end_link, data);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// The marker in head_link is not a real link, so the first append has to replace it. Chaining
// behind it would write through the marker.
TEST(FfsLinkTableAppend, ClaimedEntryTakesItsFirstLinkAsHead) {
  TableContext c(kSize, 4, 3);
  MFM_DLT_ENTRY* entry = Claim(c.get(), 1300);
  MFM_LINK* info = WriteRecord(c.get(), 0, Header(1300, 0, kInfo, MFM_FILE_INFO_SIZE, 0));
  EXPECT_EQ(EntryOf(c.get(), 1300), entry);
  EXPECT_EQ(entry->head_link, info);
  EXPECT_EQ(entry->end_link, info);
  EXPECT_EQ(entry->file_info_cnt, 1);
  // An entry still claimed when the table is cleared: the marker is not freed.
  Claim(c.get(), 1301);
  INT_DLT_Clear(c.get());
}

// Each case writes one record into a fresh table, so the counters show what that record alone did.
// Truncate and information records set the next edit to their own plus one: 3 gives 4, 2 gives 3.
TEST(FfsLinkTableAppend, CountersFollowTheRecords) {
  struct Case {
    uint32_t file_id;
    uint32_t edit;
    uint8_t type;
    uint32_t offset;
    uint16_t file_info_cnt;
    uint32_t edit_num;
  };
  // The first three rows differ by one thing at a time: a truncate counts as an information record
  // when its offset is 0 and the file is a system file, and changing either of these brings the
  // count back to 0.
  const std::vector<Case> cases = {
      {5, 3, kTruncate, 0, 1, 4},             // a system file's truncate to 0 counts
      {5, 3, kTruncate, 100, 0, 4},           // to another size it does not
      {kUser, 3, kTruncate, 0, 0, 4},         // nor a user file's
      {kUser, 2, kInfo, 0, 1, 3},             // file information counts
      {kUser, 0xFFFFFFFF, kDelete, 0, 0, 0},  // a delete record leaves the edit alone
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.file_id << " " << static_cast<int>(k.type));
    TableContext c(kSize, 4, 3);
    // Only the information record has a body here; truncate and delete records are a header
    // without data.
    WriteRecord(c.get(), 1, Header(k.file_id, k.edit, k.type, k.type == kInfo ? 48 : 0, k.offset));
    MFM_DLT_ENTRY* entry = EntryOf(c.get(), k.file_id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->file_info_cnt, k.file_info_cnt);
    EXPECT_EQ(entry->edit_num, k.edit_num);
  }
}

// Appending needs end_link to reach the last link. With a chain, no end and no truncate list, the
// entry contradicts itself, and the append refuses it with a log line instead of losing the
// existing chain.
TEST(FfsLinkTableAppend, EntryWithAChainButNoEndIsRefused) {
  TableContext c(kSize, 4, 3);
  MFM_DLT_ENTRY* entry = Claim(c.get(), 1400);
  entry->head_link = INT_DLT_NewLink();  // a chain whose end was lost
  MFM_LINK* link = INT_DLT_NewLink();
  const MFM_FragDesc d = Header(1400, 1, kData, 0, 48);
  uint32_t status = 0;
  const std::string log =
      kvtest::FfsLogOf([&] { status = INT_DLT_AppendLink(c.get(), link, &d, 0, 0); });
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_AppendLink",
                          "dlt_entry_ptr->end_link dlt_entry_ptr->trunc_link is NULL"));
  EXPECT_TRUE(NoLockHeld(c.get()));
  // The refused link was not taken over, so it is freed here.
  INT_DLT_FreeLink(link);
}

// ---- the mount's rules ----

TEST(FfsLinkTableMount, DeleteRecordEndsTheFileAndLaterRecordsOfItAreDead) {
  // In a mount, records are met in the order the blocks are scanned and not in the order they were
  // written. A delete record can therefore turn up between records of the same file, and the rules
  // must give the right result for those before and after it.
  TableContext c(kSize, 4, 3, /*mounting=*/true);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(kUser, 0, mFRAG_INFO | mFRAG_COMMIT_REQ, 48, 0)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(kUser, 0, mFRAG_DATA | mFRAG_COMMIT_REQ, 1000, 48)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kUser, 1, kTruncate, 0, 548)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(1002, 0, mFRAG_INFO, 48, 0)), 0u);  // another file
  EXPECT_TRUE(LedgerHolds(c.get()));

  // The delete record: the file's earlier records are freed and dead.
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kUser, MFM_EDIT_NUM_DELETE, kDelete, 0, MFM_OFFSET_NONE)),
            0u);
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  ASSERT_NE(entry, nullptr);
  // The delete record's own link stays in the chain as the only one. It is what tells the scan
  // that later records of this file are dead.
  const std::vector<MFM_LINK*> chain = Links(entry->head_link);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(MFM_FragKindOf(chain[0]->flags), mFRAG_DELETE);
  EXPECT_EQ(entry->end_link, chain[0]);
  EXPECT_EQ(entry->trunc_link, nullptr);
  EXPECT_EQ(entry->file_info_cnt, 1);  // the information record is still on flash
  // The information and data records of block 0 are dead, with 256 and 1024 bytes of space. The
  // record of file 1002 in the same block is not counted.
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 2);
  EXPECT_EQ(c.nor(0).dirty_data_space, 256u + 1024u);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 1);  // the truncate record
  EXPECT_NE(EntryOf(c.get(), 1002), nullptr);
  EXPECT_TRUE(LedgerHolds(c.get()));

  // Later records of the deleted file are dropped and dead; information
  // records still count.
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 2, kData, 500, 48)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 3, kInfo, 48, 0)), 0u);
  EXPECT_EQ(Links(entry->head_link), chain);
  EXPECT_EQ(entry->file_info_cnt, 2);
  EXPECT_EQ(c.nor(2).dirty_hdr_count, 2);
  // 500 bytes occupy 512 and 48 bytes occupy 256.
  EXPECT_EQ(c.nor(2).dirty_data_space, 512u + 256u);
  EXPECT_TRUE(LedgerHolds(c.get()));

  c.FinishMount();
  // After the mount is finished the block table shows the same dead space that the scan gathered:
  // 256 + 1024 = 1280 in block 0 and 512 + 256 = 768 in block 2.
  EXPECT_EQ(c.block(0).dirty_space, 1280u);
  EXPECT_EQ(c.block(2).dirty_space, 768u);
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

TEST(FfsLinkTableMount, ResetVoidsTheOlderRecordsOfASystemFile) {
  constexpr uint32_t kSystem = 7;
  TableContext c(kSize, 4, 3, /*mounting=*/true);
  // An entry before the system file's, given back later.
  WriteRecord(c.get(), 0, Header(kUser, 0, kInfo, 48, 0));
  for (uint32_t edit : {0u, 2u, 4u, 6u}) {
    // The four fragments cover 100 bytes each at offsets 0, 100, 200 and 300, so every voided one
    // adds 100 stale bytes and 256 bytes of dead space.
    ASSERT_EQ(ScanRecord(c.get(), 0, Header(kSystem, edit, kData, 100, edit * 50)), 0u);
  }
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kSystem);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(Links(entry->head_link).size(), 4u);

  // The reset with edit 5: edits 0 to 4 go, edit 6 stays.
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kSystem, 5, kReset, 0, 0)), 0u);
  std::vector<MFM_LINK*> chain = Links(entry->head_link);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0]->edit_num, 6u);
  EXPECT_EQ(entry->end_link, chain[0]);
  ASSERT_NE(entry->trunc_link, nullptr);
  EXPECT_EQ(entry->trunc_link->edit_num, 5u);
  // Edits 0, 2 and 4 are void: 3 * 100 stale bytes, and 3 * 256 = 768 bytes of dead space.
  EXPECT_EQ(entry->ibc, 300u);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 3);
  EXPECT_EQ(c.nor(0).dirty_data_space, 768u);

  // Records met later: older than the reset are dead, 5 and up are kept.
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kSystem, 1, kTruncate, 0, 0)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kSystem, 3, kData, 100, 150)), 0u);
  // An edit equal to the reset's is kept; only smaller ones are void. This is the boundary case.
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kSystem, 5, kData, 100, 400)), 0u);
  // An older reset is dead itself and must not replace the newer one on the truncate list.
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kSystem, 2, kReset, 0, 0)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kSystem, 7, kData, 100, 500)), 0u);
  chain = Links(entry->head_link);
  // The links stand in the order the scan met them, 6, 5, 7. The chain is not sorted by edit, so
  // voiding old edits has to look at each link and cannot stop at the first newer one.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0]->edit_num, 6u);
  EXPECT_EQ(chain[1]->edit_num, 5u);
  EXPECT_EQ(chain[2]->edit_num, 7u);
  EXPECT_EQ(Links(entry->trunc_link).size(), 1u);
  // Edit 3 arrived already void, yet its 100 bytes count as stale too: 300 + 100.
  EXPECT_EQ(entry->ibc, 400u);
  EXPECT_EQ(entry->file_info_cnt, 1);  // the old truncate to 0
  EXPECT_EQ(entry->edit_num, 8u);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 1);
  // The data of edit 3 and the reset of edit 2 are dead in block 2. The reset has no data, so the
  // dead space is one step of 256.
  EXPECT_EQ(c.nor(2).dirty_hdr_count, 2);
  EXPECT_EQ(c.nor(2).dirty_data_space, 256u);
  EXPECT_TRUE(LedgerHolds(c.get()));

  // A reset newer than everything leaves only itself; the file keeps its
  // entry and counters even though an earlier entry is free by then.
  MFM_DLT_ENTRY* user = EntryOf(c.get(), kUser);
  // This frees an entry that comes before the system file's. If the reset below emptied the system
  // file's entry and then searched for a free one, it would land here and lose the counters.
  INT_DLT_RemoveEdit(c.get(), 0, user);
  ASSERT_TRUE(MFM_DLT_EntryIsFree(user));
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kSystem, 9, kReset, 0, 0)), 0u);
  EXPECT_EQ(EntryOf(c.get(), kSystem), entry);
  EXPECT_EQ(Links(entry->head_link).size(), 0u);
  ASSERT_EQ(Links(entry->trunc_link).size(), 1u);
  EXPECT_EQ(entry->trunc_link->edit_num, 9u);
  // Edits 6, 5 and 7 go as well, 100 bytes each, on top of the 400 from before.
  EXPECT_EQ(entry->ibc, 700u);
  EXPECT_EQ(entry->file_info_cnt, 1);
  EXPECT_EQ(entry->end_link, nullptr);
  EXPECT_TRUE(LedgerHolds(c.get()));

  c.FinishMount();
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// A reset voids edits strictly below its own. Nothing is below 0, so the data of edit 0 stays in
// the chain and no record is counted dead.
TEST(FfsLinkTableMount, ResetWithoutEditZeroVoidsNothing) {
  TableContext c(kSize, 4, 3, /*mounting=*/true);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(9, 0, kData, 100, 0)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(9, 0, kReset, 0, 0)), 0u);
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), 9);
  EXPECT_EQ(Links(entry->head_link).size(), 1u);
  EXPECT_EQ(entry->ibc, 0u);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 0);
}

// ---- removing links ----

TEST(FfsLinkTableDelete, SplitFragmentDiesWithItsLastPiece) {
  TableContext c(kSize, 4, 3);
  UserFile f = WriteUserFile(c);
  // 100 bytes written at 500 in block 1, the old fragment split around it:
  // [48, 500), the new link [500, 600), a copy [600, 1048).
  MFM_LINK* overlay = WriteRecord(c.get(), 1, Header(kUser, 1, kData | mFRAG_COMMIT_REQ, 100, 500));
  // The copy keeps frag_addr and hdr_index of the original, so both pieces name the same fragment
  // on flash. That is how deletion can tell whether another piece still needs it.
  MFM_LINK* copy = INT_DLT_NewLink();
  *copy = *f.data;
  // The copy starts 600 - 48 = 552 bytes into the fragment. The three extents add up to the old
  // one: 452 + 100 + 448 = 1000.
  copy->data_addr += 552;
  copy->offset = 600;
  copy->size = 448;
  f.data->size = 452;
  overlay->next = copy;
  copy->next = nullptr;
  // Appending the overlay had made it the end of the chain, so the end has to be moved on to the
  // copy by hand.
  f.entry->end_link = copy;
  // The 100 bytes under the overlay are stale in the file and charged as replaced space to block
  // 0, which holds the old fragment. Both numbers are set by hand because the split was made by
  // hand.
  f.entry->ibc = 100;
  c.block(0).replaced_data_space = 100;
  ASSERT_TRUE(LedgerHolds(c.get()));

  // The first piece goes: only the link, the fragment lives on in the copy.
  EXPECT_EQ(INT_DLT_DeleteLink(c.get(), f.data, &f.info->next, f.entry, 0, false, kNone), 0u);
  EXPECT_EQ(Links(f.entry->head_link), (std::vector<MFM_LINK*>{f.info, overlay, copy}));
  EXPECT_EQ(f.entry->ibc, 552u);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 0);
  EXPECT_EQ(c.block(0).replaced_data_space, 100u);
  EXPECT_TRUE(LedgerHolds(c.get()));

  // The overlay dies and gives back the replaced bytes of the base's block.
  EXPECT_EQ(INT_DLT_DeleteLink(c.get(), overlay, &f.info->next, f.entry, 0, true, kNone), 0u);
  EXPECT_EQ(f.entry->ibc, 652u);
  EXPECT_EQ(c.block(0).replaced_data_space, 0u);
  EXPECT_EQ(c.block(1).dirty_space, 256u);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 1);
  EXPECT_TRUE(LedgerHolds(c.get()));

  // The last piece: the whole fragment is dead.
  EXPECT_EQ(INT_DLT_DeleteLink(c.get(), copy, &f.info->next, f.entry, 0, false, kNone), 0u);
  EXPECT_EQ(Links(f.entry->head_link), (std::vector<MFM_LINK*>{f.info}));
  EXPECT_EQ(f.entry->end_link, f.info);
  EXPECT_EQ(f.entry->ibc, 1100u);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 1);
  EXPECT_EQ(c.nor(0).dirty_data_space, 1024u);
  EXPECT_EQ(c.block(0).dirty_space, 1024u);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

TEST(FfsLinkTableDelete, DuringAReclaimNoStaleBytesAreCounted) {
  TableContext c(kSize, 4, 3);
  UserFile f = WriteUserFile(c);
  // The last argument names a block here instead of kNone, which marks a deletion made by a
  // reclaim. The record is still counted dead on its block, but the file's stale bytes stay at 0.
  EXPECT_EQ(INT_DLT_DeleteLink(c.get(), f.data, &f.info->next, f.entry, 0, false, 0), 0u);
  EXPECT_EQ(f.entry->ibc, 0u);
  EXPECT_EQ(c.nor(0).dirty_data_space, 1024u);
  // An information link is never stale bytes.
  EXPECT_EQ(INT_DLT_DeleteLink(c.get(), f.info, &f.entry->head_link, f.entry, 0, false, kNone), 0u);
  EXPECT_EQ(f.entry->ibc, 0u);
  EXPECT_EQ(f.entry->head_link, nullptr);
  EXPECT_EQ(f.entry->end_link, nullptr);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 2);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

TEST(FfsLinkTableDelete, FloatingCommittedFragmentTakesItsCommitLinkAlong) {
  TableContext c(kSize, 4, 3);
  MFM_LINK* info = WriteRecord(c.get(), 0, Header(kUser, 0, kInfo, 48, 0));
  constexpr uint8_t kFloating = mFRAG_DATA | mFRAG_COMMIT_REQ | mFRAG_VALID | mFRAG_FLOAT;
  // A floating fragment is committed by a separate record elsewhere. The commit link ties the two
  // together by file id and edit, so the edit here, 1, has to match the one in the commit link
  // below.
  MFM_LINK* data = WriteRecord(c.get(), 0, Header(kUser, 1, kFloating, 1000, 48));
  kvtest::PlaceRecord(c.get(), 1, 0);  // its commit record in block 1
  auto* commit = static_cast<MFM_COMMIT_LINK*>(OS_Malloc(sizeof(MFM_COMMIT_LINK)));
  *commit = MFM_COMMIT_LINK{nullptr, kUser, 1, 1, 0, 1};
  ASSERT_EQ(INT_DLT_AddCommitLink(c.get(), commit), 0u);
  // Charges the data's block with 16 bytes for the commit. Deleting the fragment must find this
  // charge, as it gives the 16 bytes back when it removes the commit link.
  INT_PBT_CommitSpace(c.get(), 0, kFloating);
  EXPECT_EQ(c.block(0).replaced_data_space, 16u);
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);

  EXPECT_EQ(INT_DLT_DeleteLink(c.get(), data, &info->next, entry, 0, false, kNone), 0u);
  EXPECT_EQ(c->dlt.commit_links, nullptr);
  EXPECT_EQ(c.block(0).replaced_data_space, 0u);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 1);  // the commit record is dead now
  EXPECT_EQ(c.nor(0).dirty_data_space, 1024u);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

TEST(FfsLinkTableDelete, RefusalsAnswerTheirStatusAndHoldNoLock) {
  {
    TableContext c(kSize, 4, 3);
    UserFile f = WriteUserFile(c);
    // A piece cannot start before the fragment it is part of. The check has to come before any
    // change, so the link is still chained afterwards and the lock is released.
    f.data->data_addr = f.data->frag_addr - 1;
    uint32_t status = 0;
    const std::string log = kvtest::FfsLogOf([&] {
      status = INT_DLT_DeleteLink(c.get(), f.data, &f.info->next, f.entry, 0, false, kNone);
    });
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
    EXPECT_TRUE(
        IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_DeleteLink", "Address check failed."));
    EXPECT_EQ(f.info->next, f.data);  // still chained
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
  {
    TableContext c(kSize, 4, 3);
    UserFile f = WriteUserFile(c);
    uint32_t status = 0;
    const std::string log = kvtest::FfsLogOf([&] {
      // The call asks for 1000 replaced bytes to be given back while block 0 is charged with none.
      // Subtracting would wrap the counter below zero, so the deletion is refused before the
      // header is counted dead.
      status = INT_DLT_DeleteLink(c.get(), f.data, &f.info->next, f.entry, 0, true, kNone);
    });
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
    EXPECT_TRUE(
        IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_DeleteLink", "replaced space check failed."));
    EXPECT_EQ(c.nor(0).dirty_hdr_count, 0);  // not counted dead
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
  EXPECT_TRUE(IsErrorLine(kvtest::FfsLogOf([] {
                            // With every pointer null, the context is the one reported, so it is
                            // checked before the others.
                            EXPECT_EQ(INT_DLT_DeleteLink(nullptr, nullptr, nullptr, nullptr, 0,
                                                         false, kNone),
                                      MFM_ERR_NO_CONTEXT);
                          }),
                          MFM_INT_DLT_SOURCE, "INT_DLT_DeleteLink", "MFM_Context is NULL."));
}

// Edit 3 owns the first and the last link and edit 1 the middle one. Removing edit 3 therefore has
// to move head_link forward and end_link back in one pass.
TEST(FfsLinkTableRemoveEdit, RemovingTheHeadsEditLeavesTheRestOrNothing) {
  TableContext c(kSize, 4, 3);
  MFM_LINK* x = WriteRecord(c.get(), 0, Header(1002, 3, kData | mFRAG_COMMIT_REQ, 100, 48));
  MFM_LINK* y = WriteRecord(c.get(), 1, Header(1002, 1, kData, 200, 148));
  WriteRecord(c.get(), 2, Header(1002, 3, mFRAG_DATA, 300, 348));
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), 1002);
  ASSERT_EQ(entry->head_link, x);

  INT_DLT_RemoveEdit(c.get(), 3, entry);
  EXPECT_EQ(entry->head_link, y);
  EXPECT_EQ(entry->end_link, y);
  EXPECT_EQ(y->next, nullptr);
  // The two removed links held 100 and 300 bytes. Their space on flash is 256 in block 0 and 512
  // in block 2.
  EXPECT_EQ(entry->ibc, 400u);
  EXPECT_EQ(c.nor(0).dirty_data_space, 256u);
  EXPECT_EQ(c.nor(2).dirty_data_space, 512u);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 0);
  EXPECT_TRUE(LedgerHolds(c.get()));

  INT_DLT_RemoveEdit(c.get(), 1, entry);
  EXPECT_EQ(entry->head_link, nullptr);
  EXPECT_EQ(entry->end_link, nullptr);
  EXPECT_EQ(entry->ibc, 600u);
  // With no chain and no truncate list left the entry is free, so the file can no longer be found.
  EXPECT_EQ(EntryOf(c.get(), 1002), nullptr);
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_TRUE(NoLockHeld(c.get()));

  // A claimed entry has nothing to remove; a missing entry is logged.
  MFM_DLT_ENTRY* claimed = Claim(c.get(), 1003);
  // The marker must be recognised before the chain is walked, since it is not a link that can be
  // read.
  INT_DLT_RemoveEdit(c.get(), 0, claimed);
  EXPECT_TRUE(MFM_DLT_IsClaimed(claimed->head_link));
  EXPECT_TRUE(IsErrorLine(kvtest::FfsLogOf([&] { INT_DLT_RemoveEdit(c.get(), 0, nullptr); }),
                          MFM_INT_DLT_SOURCE, "INT_DLT_RemoveEdit", "dlt_entry_ptr is NULL"));
}

// ---- truncate records ----

TEST(FfsLinkTableTruncList, StaleFirstRecordIsDroppedOnlyWhenNotNeeded) {
  struct Case {
    const char* name;
    uint32_t file_id;
    uint32_t ibc;
    bool chain;  // the file has a data link
    uint8_t type;
    uint32_t offset;
    uint16_t file_info_cnt;
    uint32_t total_size;
    bool dropped;
  };
  // Where stale bytes remain, the record goes only if it cut to a size above 0 and the file is
  // empty. Without stale bytes, a reset stays while information records are counted, and a system
  // file's cut to zero stays until the file has data. A record without the valid bit stays too.
  const std::vector<Case> cases = {
      {"stale bytes, nothing left to cut", kUser, 100, false, kTruncate, 500, 1, 0, true},
      {"stale bytes and a chain", kUser, 100, true, kTruncate, 500, 1, 548, false},
      {"stale bytes, cut to zero", kUser, 100, false, kTruncate, 0, 1, 0, false},
      {"reset without information records", 5, 0, false, kReset, 0, 0, 0, true},
      {"reset of a file with records counted", 5, 0, false, kReset, 0, 1, 0, false},
      {"user file without stale bytes", kUser, 0, true, kTruncate, 0, 1, 48, true},
      {"system file cut to zero", 5, 0, false, kTruncate, 0, 1, 0, false},
      {"system file that has data", 5, 0, true, kTruncate, 0, 1, 100, true},
      {"system file cut to a size", 5, 0, false, kTruncate, 64, 1, 0, true},
      {"record not valid", kUser, 0, true, mFRAG_TRUNCATE, 0, 1, 48, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3);
    // The data goes to block 0 and the truncate records to block 1, so the dead headers of block 1
    // count dropped truncate records and nothing else.
    if (k.chain) WriteRecord(c.get(), 0, Header(k.file_id, 0, kData, 100, 0));
    MFM_LINK* first = WriteRecord(c.get(), 1, Header(k.file_id, 1, k.type, 0, k.offset));
    // A second record shows that one call takes off the first one at most and that the list then
    // starts with its successor.
    MFM_LINK* second = WriteRecord(c.get(), 1, Header(k.file_id, 2, kTruncate, 0, 32));
    MFM_DLT_ENTRY* entry = EntryOf(c.get(), k.file_id);
    ASSERT_EQ(entry->trunc_link, first);
    // The counters are set after the writes because appending changes them; a system file's
    // truncate to 0, for example, raises file_info_cnt.
    entry->ibc = k.ibc;
    entry->file_info_cnt = k.file_info_cnt;
    entry->total_size = k.total_size;
    INT_DLT_DropStaleTruncLink(c.get(), entry);
    EXPECT_EQ(entry->trunc_link, k.dropped ? second : first);
    EXPECT_EQ(c.nor(1).dirty_hdr_count, k.dropped ? 1 : 0);
    EXPECT_TRUE(LedgerHolds(c.get()));
  }
}

// The three refusals have different statuses: the wrong kind of link, no link and no context. A
// data link that slipped through would be counted dead while still in the file's chain, so the
// test also checks that the ledger did not move.
TEST(FfsLinkTableTruncList, DeleteTruncateLinkRefusesOtherKinds) {
  TableContext c(kSize, 4, 3);
  UserFile f = WriteUserFile(c);
  uint32_t status = 0;
  EXPECT_TRUE(
      IsErrorLine(kvtest::FfsLogOf([&] { status = INT_DLT_DeleteTruncateLink(c.get(), f.data); }),
                  MFM_INT_DLT_SOURCE, "INT_DLT_DeleteTruncateLink", "mFRAG_TRUNCATE failed."));
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_TRUE(
      IsErrorLine(kvtest::FfsLogOf([&] { status = INT_DLT_DeleteTruncateLink(c.get(), nullptr); }),
                  MFM_INT_DLT_SOURCE, "INT_DLT_DeleteTruncateLink", "MFM_LINK is NULL"));
  EXPECT_EQ(status, MFM_ERR_MISSING);
  EXPECT_TRUE(
      IsErrorLine(kvtest::FfsLogOf([&] { status = INT_DLT_DeleteTruncateLink(nullptr, f.data); }),
                  MFM_INT_DLT_SOURCE, "INT_DLT_DeleteTruncateLink", "MFM_Context is NULL"));
  EXPECT_EQ(status, MFM_ERR_NO_CONTEXT);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 0);
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// ---- write size ----

TEST(FfsLinkTableMaxWriteSize, AWriteEndsWithTheFragmentExtentItStartsIn) {
  struct Case {
    uint32_t length;
    uint32_t offset;
    uint32_t answer;
  };
  // At 900 there are 1048 - 900 = 148 bytes left, at 48 all 1000, and at 0 just the 48 information
  // bytes. The 100 bytes at 500 fit and pass unchanged.
  const std::vector<Case> cases = {
      {300, 900, 148},        {300, 1048, 300},  // the end: an append
      {100, 500, 100},        {2000, 48, 1000}, {300, 0, 48},
      {0xFF02, 1048, 0xFF02},  // a byte count equal to the failure value, told apart by status
  };
  TableContext c(kSize, 4, 3);
  UserFile f = WriteUserFile(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.length << " at " << k.offset);
    // A start value that is not MFM_OK proves that the call writes the status on success as well.
    uint32_t status = 99;
    EXPECT_EQ(INT_DLT_CalcMaxWriteSize(c.get(), k.length, k.offset, f.entry, &status), k.answer);
    EXPECT_EQ(status, MFM_OK);
  }
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// The walk expects each extent to begin where the one before it ended. After [0, 48) the next
// should begin at 48 but begins at 100.
TEST(FfsLinkTableMaxWriteSize, AGapInTheExtentsFailsTheCheck) {
  TableContext c(kSize, 4, 3);
  WriteRecord(c.get(), 0, Header(kUser, 0, kInfo, 48, 0));
  WriteRecord(c.get(), 0, Header(kUser, 0, kData, 500, 100));  // nothing covers [48, 100)
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  entry->total_size = 600;
  // One offset lies inside the data and the other beyond the end of the file at 600. Both must
  // fail, so the gap is noticed before the append case can be answered.
  for (uint32_t offset : {300u, 1100u}) {
    SCOPED_TRACE(offset);
    uint32_t status = 0;
    uint32_t answer = 0;
    const std::string log = kvtest::FfsLogOf(
        [&] { answer = INT_DLT_CalcMaxWriteSize(c.get(), 300, offset, entry, &status); });
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_CalcMaxWriteSize",
                            "start_of_next_frag check failed."));
    // On failure the answer carries the same value as the status, so a caller that ignores the
    // status would take an error code for a byte count.
    EXPECT_EQ(answer, MFM_ERR_CONSISTENCY);
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

// ---- commit links ----

TEST(FfsLinkTableCommitLinks, KeptInIdAndEditOrderAndRemovedWithTheirChecks) {
  TableContext c(kSize, 4, 3);
  std::vector<MFM_COMMIT_LINK*> made;
  auto add = [&](uint32_t id, uint32_t edit) {
    auto* link = static_cast<MFM_COMMIT_LINK*>(OS_Malloc(sizeof(MFM_COMMIT_LINK)));
    *link = MFM_COMMIT_LINK{nullptr, id, edit, 1, 0, 0};
    EXPECT_EQ(INT_DLT_AddCommitLink(c.get(), link), MFM_OK);
    made.push_back(link);
  };
  // Added out of order on purpose. Sorted by id and then edit the list becomes (1001, 7), (1001,
  // 7), (1002, 1), (1002, 5).
  add(1002, 5);
  add(1001, 7);
  add(1002, 1);
  add(1001, 7);  // an equal pair goes before the one already there
  std::vector<MFM_COMMIT_LINK*> order;
  for (MFM_COMMIT_LINK* l = c->dlt.commit_links; l != nullptr; l = l->next) order.push_back(l);
  EXPECT_EQ(order, (std::vector<MFM_COMMIT_LINK*>{made[3], made[1], made[2], made[0]}));

  // Marks the one link that matches both id and edit, which is the third one added.
  INT_DLT_ValidateFloatingCommitLink(c.get(), 1002, 1);
  EXPECT_EQ(made[2]->validated, 1);
  EXPECT_TRUE(
      IsErrorLine(kvtest::FfsLogOf([&] { INT_DLT_ValidateFloatingCommitLink(c.get(), 1003, 0); }),
                  MFM_INT_DLT_SOURCE, "INT_DLT_ValidateFloatingCommitLink", "curr_ptr is NULL"));

  struct Case {
    uint32_t id;
    uint32_t edit;
    const char* message;
  };
  // The walk stops at the first link that is not below the wanted pair. For 1000 that link has id
  // 1001, for (1001, 3) it has edit 7. (1002, 1) is found, but block 0 carries no charge for the
  // commit yet, so there is nothing to give back.
  for (const Case& k : {Case{1000, 1, "curr_ptr->id does not equal file_id"},
                        Case{1001, 3, "curr_ptr->edit_num does not equal edit_num"},
                        Case{1002, 1, "Pre-commit check failed"}}) {
    SCOPED_TRACE(k.message);
    uint32_t status = 0;
    const std::string log =
        kvtest::FfsLogOf([&] { status = INT_DLT_RemoveCommitLink(c.get(), k.id, k.edit); });
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_RemoveCommitLink", k.message));
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  }
  EXPECT_EQ(c->dlt.commit_links, made[3]);  // nothing removed
  // Id 2000 lies beyond the last link, so the walk runs off the list. That is answered as not
  // found and not as a consistency error.
  EXPECT_EQ(INT_DLT_RemoveCommitLink(c.get(), 2000, 0), MFM_ERR_NOT_FOUND);

  // With the ledger as the commit left it, the link goes.
  kvtest::PlaceRecord(c.get(), 0, 1000);  // the data in block 0
  kvtest::PlaceRecord(c.get(), 1, 0);     // the commit record in block 1
  // Charges block 0 for the commit, which was missing in the refused attempt above. The data
  // record has to be placed first so the block has used space to charge.
  INT_PBT_CommitSpace(c.get(), 0, mFRAG_FLOAT);
  EXPECT_EQ(INT_DLT_RemoveCommitLink(c.get(), 1002, 1), MFM_OK);
  // The list is now (1001, 7), (1001, 7), (1002, 5), so the earlier neighbour points past the
  // removed link.
  EXPECT_EQ(made[0]->next, nullptr);
  EXPECT_EQ(made[1]->next, made[0]);
  EXPECT_EQ(c.block(0).replaced_data_space, 0u);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 1);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

TEST(FfsLinkTableCommitLinks, MovedBlockNamesTheSpareAndRechargesValidatedCommits) {
  TableContext c(kSize, 4, 3);
  std::vector<MFM_COMMIT_LINK*> made;
  // The four links cover a validated commit with data in block 0, a commit record in block 0, one
  // that does not touch block 0, and an unvalidated commit with data in block 0.
  for (const MFM_COMMIT_LINK& node :
       {MFM_COMMIT_LINK{nullptr, 1001, 1, 1, 0, 1}, MFM_COMMIT_LINK{nullptr, 1001, 2, 0, 2, 0},
        MFM_COMMIT_LINK{nullptr, 1001, 3, 2, 1, 1}, MFM_COMMIT_LINK{nullptr, 1001, 4, 1, 0, 0}}) {
    auto* link = static_cast<MFM_COMMIT_LINK*>(OS_Malloc(sizeof(MFM_COMMIT_LINK)));
    *link = node;
    ASSERT_EQ(INT_DLT_AddCommitLink(c.get(), link), MFM_OK);
    made.push_back(link);
  }
  c.block(3).used_space = 2048;  // block 0's live records, copied into the spare
  c.block(3).hdr_count = 2;
  // Only the old block is passed; the new one is the spare, block 3. The charge for replaced space
  // belongs to the block that holds the data, so it has to be made again on the spare.
  INT_DLT_CommitLinks_MoveBlock(c.get(), 0);
  EXPECT_EQ(made[0]->data_block, 3);
  EXPECT_EQ(made[0]->commit_block, 1);
  EXPECT_EQ(made[1]->commit_block, 3);
  EXPECT_EQ(made[1]->data_block, 2);
  EXPECT_EQ(made[2]->commit_block, 2);
  EXPECT_EQ(made[2]->data_block, 1);
  EXPECT_EQ(made[3]->data_block, 3);
  // The first link gives 16. The fourth also has its data in the spare, but it is not validated,
  // and the third is validated with its data in block 1, so neither adds anything.
  EXPECT_EQ(c.block(3).replaced_data_space, 16u);  // only the validated one
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// ---- power-loss work in progress ----

MFM_PLR_WIP* Hold(MFM_Context* context, uint32_t file_id, uint32_t edit, uint32_t size,
                  uint16_t block, uint16_t valid_count) {
  auto* record = static_cast<MFM_PLR_WIP*>(OS_Malloc(sizeof(MFM_PLR_WIP)));
  *record = MFM_PLR_WIP{nullptr, file_id, edit, size, block, valid_count};
  EXPECT_EQ(INT_DLT_PlrWipList_Insert(context, record), MFM_OK);
  return record;
}

TEST(FfsLinkTableWip, ReclaimMeetsTheEditsFragments) {
  TableContext c(kSize, 4, 3);
  WriteUserFile(c);
  kvtest::PlaceRecord(c.get(), 0, 1000);  // the held first fragment of edit 5
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  Hold(c.get(), kUser, 5, 1000, 0, 2);

  EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(c.get(), kUser, 4, kData, 1), 1u);  // another edit
  // Meeting a fragment in the block of the held one answers keep but does not count down, so the
  // count is still 2.
  EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(c.get(), kUser, 5, kData, 0), 1u);  // the held block
  EXPECT_EQ(c->dlt.wip_list->valid_count, 2);
  // The answer 1 tells the reclaim to keep the fragment. The count falls from 2 to 1 and the held
  // fragment is untouched, as one more is still to come.
  EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(c.get(), kUser, 5, kData, 1), 1u);
  EXPECT_EQ(c->dlt.wip_list->valid_count, 1);
  EXPECT_EQ(entry->ibc, 0u);
  // The last fragment in another block: the held one is stale and dead.
  EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(c.get(), kUser, 5, kData, 2), 1u);
  EXPECT_EQ(c->dlt.wip_list, nullptr);
  // The file gains the 1000 stale bytes of the held fragment and block 0 the 1024 bytes it
  // occupied; its record leaves the list.
  EXPECT_EQ(entry->ibc, 1000u);
  EXPECT_EQ(c.nor(0).dirty_data_space, 1024u);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 1);
  EXPECT_TRUE(LedgerHolds(c.get()));

  // Reclaim meets the held fragment itself first: nothing is left to free.
  Hold(c.get(), kUser, 6, 500, 1, 1);
  // The commit request flag marks the first fragment of the edit. The answer 0 drops it from the
  // copy, and its size in the record is set to 0 so the final step does not count it a second
  // time.
  EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(c.get(), kUser, 6, mFRAG_DATA | mFRAG_COMMIT_REQ, 1), 0u);
  EXPECT_EQ(c->dlt.wip_list->size, 0u);
  EXPECT_EQ(INT_DLT_PlrWipList_ReclFrag(c.get(), kUser, 6, kData, 2), 1u);
  EXPECT_EQ(c->dlt.wip_list, nullptr);
  // Still 1000 from edit 5: with size 0 the held record adds neither stale bytes nor a dead
  // header.
  EXPECT_EQ(entry->ibc, 1000u);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 0);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

TEST(FfsLinkTableWip, ReclaimQuestionsThatFailAnswerDrop) {
  struct Case {
    const char* name;
    uint32_t file_id;
    uint16_t valid_count;
    uint8_t flags;
    const char* message;
  };
  // The second case would count down from 0, which wraps in an unsigned field. The third has a
  // count of 1, so this would be the last fragment, but there is no entry to take the stale bytes.
  const std::vector<Case> cases = {
      {"fragment neither first nor valid", kUser, 1, mFRAG_DATA, "mFRAG_VALID check failed."},
      {"no dropped fragment left", kUser, 0, kData, "valid_count is zero."},
      {"file without entry", 1500, 1, kData, "dlt_entry_ptr is NULL."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3);
    WriteUserFile(c);
    MFM_PLR_WIP* record = Hold(c.get(), k.file_id, 5, 1000, 0, k.valid_count);
    // Starts as keep, so a 0 afterwards must come from the call.
    uint32_t answer = 1;
    const std::string log = kvtest::FfsLogOf(
        [&] { answer = INT_DLT_PlrWipList_ReclFrag(c.get(), k.file_id, 5, k.flags, 2); });
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_PlrWipList_ReclFrag", k.message));
    EXPECT_EQ(answer, 0u);
    // A failed question leaves the record on the list, still owned by it.
    EXPECT_EQ(c->dlt.wip_list, record);
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

TEST(FfsLinkTableWip, SortedRecordsRemovedPerFileAndMovedPerBlock) {
  TableContext c(kSize, 4, 3);
  // Only the fragment of edit 5 in block 0 is placed in the ledger, as it is the only one that
  // will be counted dead below.
  kvtest::PlaceRecord(c.get(), 0, 1000);
  MFM_PLR_WIP* a = Hold(c.get(), 1002, 1, 300, 2, 1);
  MFM_PLR_WIP* b = Hold(c.get(), 1001, 7, 0, 1, 1);
  MFM_PLR_WIP* d = Hold(c.get(), 1001, 5, 1000, 0, 1);
  // Inserted as (1002, 1), (1001, 7), (1001, 5), the records stand sorted by file id and then
  // edit.
  EXPECT_EQ(c->dlt.wip_list, d);
  EXPECT_EQ(d->next, b);
  EXPECT_EQ(b->next, a);

  // Only records held in the old block change; the one in block 0 keeps its block.
  INT_DLT_PlrWipList_MoveBlock(c.get(), 2, 3);
  EXPECT_EQ(a->block, 3);
  EXPECT_EQ(d->block, 0);

  // Both records of file 1001 leave the list, and what each one still holds is counted dead: 1000
  // bytes take 1024 in block 0, while edit 7 has size 0 and adds nothing to block 1.
  INT_DLT_PlrWipList_RemoveFile(c.get(), 1001);
  EXPECT_EQ(c->dlt.wip_list, a);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(c.nor(0).dirty_data_space, 1024u);  // the held fragment of edit 5
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 1);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 0);  // edit 7 had nothing left
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

}  // namespace

}  // namespace link_table_test
