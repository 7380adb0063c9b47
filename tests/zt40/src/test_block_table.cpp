// The physical block table: free space and header room of a block, dead
// space in whole pages, the file-information and commit reservations, the
// block searches of allocation, and which operations take the table's lock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"

namespace block_table_test {

namespace {

using kvtest::IsErrorLine;
using kvtest::LedgerHolds;
using kvtest::NoLockHeld;
using kvtest::TableContext;
using kvtest::kNone;
using kvtest::kSize;

// Adds a fragment of `data` bytes and then `empty_headers` records without
// data to a block, as written at run time.
void Fill(MFM_Context* context, uint16_t block, uint32_t data, uint32_t empty_headers) {
  // A zero `data` adds no fragment at all. Calling `INT_PBT_AddHeader` with size 0 would still
  // count a header, which is what the next loop is for.
  if (data != 0) INT_PBT_AddHeader(context, data, block, true);
  // Each pass uses up one 16-byte header slot and no data space, so `empty_headers` sets the
  // block's header count independently of its used space.
  for (uint32_t i = 0; i < empty_headers; ++i) INT_PBT_AddHeader(context, 0, block, true);
}

// ---- free space and header room ----

TEST(FfsBlockTableFreeSpace, FreshBlockAndOneFragmentMatchTheFormulas) {
  // The same formulas must hold for small and large blocks. With 0x1000 a fresh block has 4096 -
  // 256 = 3840 free bytes and 4096 / 16 - 2 = 254 header slots.
  for (uint32_t size : {0x1000u, 0x10000u, 0x40000u}) {
    SCOPED_TRACE(size);
    TableContext c(size, 4, 3);
    // One 256-byte page is set aside for headers from the start, so even an untouched block offers
    // less than its full size for data.
    EXPECT_EQ(c.block(0).free_space, size - 256);
    // Two 16-byte units of the header room are not available for records, hence the 2 taken off
    // the slot count.
    EXPECT_EQ(c.nor(0).free_hdr_count, size / 16 - 2);
    EXPECT_TRUE(LedgerHolds(c.get()));

    INT_PBT_AddHeader(c.get(), 1000, 0, true);
    // Data is counted in whole 256-byte pages, so 1000 bytes occupy 4 pages, which is 1024.
    EXPECT_EQ(c.block(0).used_space, 1024u);
    EXPECT_EQ(c.block(0).hdr_count, 1);
    // The block size less 1024 used bytes and the 256-byte header page. For a 0x1000 block that
    // leaves 2816.
    EXPECT_EQ(c.block(0).free_space, size - 1280);
    // Slots are counted over everything the data does not occupy: the two fixed units and the
    // header just written come off. For a 0x1000 block this gives 3072 / 16 - 3 = 189.
    EXPECT_EQ(c.nor(0).free_hdr_count, (size - 1024) / 16 - 3);
    EXPECT_TRUE(LedgerHolds(c.get()));
    // The other blocks and the spare are untouched.
    EXPECT_EQ(c.block(1).free_space, size - 256);
    // Block 3 is the spare. It shows no free space and no slots, which keeps the searches from
    // choosing it.
    EXPECT_EQ(c.block(3).free_space, 0u);
    EXPECT_EQ(c.nor(3).free_hdr_count, 0);
  }
}

// Free space and header room are separate limits: a block that takes no more data can still take
// records without data, such as commit records.
TEST(FfsBlockTableFreeSpace, BlockFilledUpToItsHeaderRoomHasNoFreeSpace) {
  TableContext c(kSize, 4, 3);
  // One page of header room is all that is left: free space is 0, not
  // negative, and the last page still takes 13 headers.
  INT_PBT_AddHeader(c.get(), kSize - 256, 0, true);
  EXPECT_EQ(c.block(0).free_space, 0u);
  // The last page holds 256 / 16 = 16 units; the two fixed ones and the fragment's own header
  // leave 13.
  EXPECT_EQ(c.nor(0).free_hdr_count, 13);
  EXPECT_TRUE(LedgerHolds(c.get()));
  // After these 13 the block has 14 headers, and 14 + 2 units fill the 256-byte page exactly. This
  // is the largest count that must pass without a log line; the next test goes one header further.
  std::string log = kvtest::FfsLogOf([&] { Fill(c.get(), 0, 0, 13); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(c.block(0).free_space, 0u);
  EXPECT_EQ(c.nor(0).free_hdr_count, 0);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// Each case brings a block to the edge of one check and then adds the single record that crosses
// it. The log must name the function whose check failed, which tells the two stages of the
// accounting apart.
TEST(FfsBlockTableFreeSpace, FailedChecksLogTheirMessageAndLeaveTheHeaderRoom) {
  // (A header count beyond the block's room always fails the free-space
  // check first: the header room of h slots is at least h header sizes.)
  struct Case {
    const char* name;
    uint32_t data;           // a fragment written first (0: none)
    uint32_t empty_headers;  // then records without data
    uint32_t failing_size;   // the record whose accounting fails
    const char* call;
    const char* message;
    // The two cases that reach the free-space step end with 0, while the one stopped earlier keeps
    // the value of the fresh block.
    uint32_t free_after;
  };
  // A fragment of exactly `kSize` still fits the block as used data and fails only because no page
  // is left for headers. One page more exceeds the block itself and is caught by the earlier
  // check.
  const std::vector<Case> cases = {
      {"data area reaches the header slots", 0, 0, kSize, "INT_PBT_SetFreeSpace",
       "check free space failed.", 0},
      {"one header more than the last page takes", kSize - 256, 13, 0, "INT_PBT_SetFreeSpace",
       "check free space failed.", 0},
      // The accounting stops before the free space is recomputed.
      {"data beyond the block", 0, 0, kSize + 256, "add_header_nor", "context check failed.",
       kSize - 256},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3);
    Fill(c.get(), 0, k.data, k.empty_headers);
    // Both counts are taken before the failing call because the expectations are relative to them:
    // the slot count must stay and the header count must rise by one.
    const uint16_t free_hdr = c.nor(0).free_hdr_count;
    const uint16_t headers = c.block(0).hdr_count;
    const std::string log =
        kvtest::FfsLogOf([&] { INT_PBT_AddHeader(c.get(), k.failing_size, 0, true); });
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_PBT_SOURCE, k.call, k.message));
    // The header is counted before the checks run, so a failed check does not undo it.
    EXPECT_EQ(c.block(0).hdr_count, headers + 1);
    EXPECT_EQ(c.block(0).free_space, k.free_after);
    EXPECT_EQ(c.nor(0).free_hdr_count, free_hdr);  // left as it was
    // The failure paths must release the table's lock too; otherwise the next operation that takes
    // it would be blocked.
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

// While `mounting` is set, the calls only collect raw counts. Free and dirty space are derived in
// one go by `INT_PBT_CalcAllBlocks`, so neither figure may be relied on before that call.
TEST(FfsBlockTableFreeSpace, HeadersFoundDuringAMountWaitForTheRecomputation) {
  TableContext c(kSize, 4, 3);
  c->mounting = 1;
  INT_PBT_AddHeader(c.get(), 1000, 1, true);
  // The last argument false marks a header that is dead from the start: it takes a slot and also
  // counts as dirty.
  INT_PBT_AddHeader(c.get(), 0, 1, false);  // an incomplete header
  INT_PBT_UpdateDirtySpace(c.get(), 1000, 1);
  EXPECT_EQ(c.block(1).free_space, kSize - 256);  // as before the mount's headers
  EXPECT_EQ(c.block(1).dirty_space, 0u);
  // One dead header comes from the incomplete record, the other from the fragment reported dead by
  // `INT_PBT_UpdateDirtySpace`.
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 2);
  EXPECT_EQ(c.nor(1).dirty_data_space, 1024u);
  INT_PBT_CalcAllBlocks(c.get());
  c->mounting = 0;
  EXPECT_EQ(c.block(1).used_space, 1024u);
  EXPECT_EQ(c.block(1).hdr_count, 2);
  EXPECT_EQ(c.block(1).free_space, kSize - 1280);
  // Only the 1024 bytes of dead data show up here, because two dead headers still lie within the
  // first header page, which adds nothing.
  EXPECT_EQ(c.block(1).dirty_space, 1024u);
  EXPECT_EQ(c.block(3).free_space, 0u);  // the spare is left out
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// The recomputation accepts a context only while `mounting` is set. Outside a mount, and for a
// null context, it logs an error, with a different message for each.
TEST(FfsBlockTableFreeSpace, RecomputingAllBlocksIsRefusedOutsideAMount) {
  TableContext c(kSize, 4, 3);
  EXPECT_TRUE(IsErrorLine(kvtest::FfsLogOf([&] { INT_PBT_CalcAllBlocks(c.get()); }),
                          MFM_INT_PBT_SOURCE, "INT_PBT_CalcAllBlocks", "context check failed."));
  EXPECT_TRUE(IsErrorLine(kvtest::FfsLogOf([&] { INT_PBT_CalcAllBlocks(nullptr); }),
                          MFM_INT_PBT_SOURCE, "INT_PBT_CalcAllBlocks", "MFM_Context is NULL."));
}

TEST(FfsBlockTableFreeSpace, BadBlockHasNoRoomAndIsLeftOutOfTheRecomputation) {
  TableContext c(kSize, 4, 3);
  INT_PBT_AddHeader(c.get(), 1000, 2, true);
  // The fragment added before gives the block nonzero figures, so the zeros below show that
  // marking it bad clears them.
  INT_PBT_SetBadBlock(c.get(), 2);
  EXPECT_EQ(c.block(2).bad, 1);
  EXPECT_EQ(c.block(2).free_space, 0u);
  EXPECT_EQ(c.block(2).used_space, 0u);
  EXPECT_EQ(c.block(2).dirty_space, 0u);
  c->mounting = 1;
  // The recomputation would give an ordinary block with cleared counts its room back; a bad block
  // must stay at 0 so that no search picks it.
  INT_PBT_CalcAllBlocks(c.get());
  c->mounting = 0;
  EXPECT_EQ(c.block(2).free_space, 0u);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// ---- dead space ----

TEST(FfsBlockTableDirtySpace, DeadHeadersCountInWholePagesAfterTheFirst) {
  // Dead headers are rounded up to pages of 16 and the first page is not counted. So 16 give 0, 17
  // need two pages and give 256, and 33 need three and give 512. Dead data is added on top in its
  // own whole pages.
  struct Case {
    bool dead_fragment;  // a 1000-byte fragment died first (its header is one of the dead)
    uint32_t dead_headers;
    uint32_t dirty;
  };
  const std::vector<Case> cases = {
      {false, 1, 0},   {false, 16, 0},   {false, 17, 256},       {false, 33, 512},
      {true, 1, 1024}, {true, 16, 1024}, {true, 17, 1024 + 256},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.dead_fragment << " " << k.dead_headers);
    TableContext c(kSize, 4, 3);
    uint32_t dead = 0;
    if (k.dead_fragment) {
      INT_PBT_AddHeader(c.get(), 1000, 0, true);
      INT_PBT_UpdateDirtySpace(c.get(), 1000, 0);
      // The dead fragment's header is already one of the dead headers, so the loop below starts at
      // 1 and adds only the remainder.
      ++dead;
    }
    // Records added with false are dead at once, which raises the dead header count without a
    // separate `INT_PBT_UpdateDirtySpace` call.
    for (; dead < k.dead_headers; ++dead) INT_PBT_AddHeader(c.get(), 0, 0, false);
    EXPECT_EQ(c.nor(0).dirty_hdr_count, k.dead_headers);
    EXPECT_EQ(c.block(0).dirty_space, k.dirty);
    EXPECT_TRUE(LedgerHolds(c.get()));
  }
}

// Two limits are checked on a data block: no more dead headers than headers, and no more dead data
// than used data. In the second case the header count is right (1 of 1), but 1000 dead bytes round
// up to 1024 against 256 used.
TEST(FfsBlockTableDirtySpace, ChecksLogOnDataBlocksAndAreSilentForTheSpare) {
  struct Case {
    const char* name;
    uint16_t block;
    uint32_t used;       // one fragment of this size first (0: none)
    uint32_t dead_size;  // then one dead fragment of this size
    const char* call;    // null: silent
    const char* message;
  };
  const std::vector<Case> cases = {
      {"dead header without a header", 0, 0, 0, "INT_PBT_UpdateDirtySpace",
       "Dirty blocks check failed."},
      {"dead data beyond the used data", 0, 256, 1000, "INT_PBT_UpdateDirtySpace",
       "Dirty space check failed."},
      {"dead header on the spare", 3, 0, 0, nullptr, nullptr},
      {"dead data on the spare", 3, 0, 1000, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3);
    if (k.used != 0) INT_PBT_AddHeader(c.get(), k.used, k.block, true);
    const std::string log =
        kvtest::FfsLogOf([&] { INT_PBT_UpdateDirtySpace(c.get(), k.dead_size, k.block); });
    if (k.call == nullptr) {
      EXPECT_EQ(log, "");
      // The spare's figures are still updated; only the complaint is left out.
      EXPECT_EQ(c.nor(k.block).dirty_data_space, MFM_Align(k.dead_size, 256));
    } else {
      EXPECT_TRUE(IsErrorLine(log, MFM_INT_PBT_SOURCE, k.call, k.message));
    }
    // The dead header is counted in every case, including those where a check fails.
    EXPECT_EQ(c.nor(k.block).dirty_hdr_count, 1);
  }
}

TEST(FfsBlockTableDirtySpace, DirtyBeyondUsedIsReportedExceptOnTheSpare) {
  // Block 0 stands for a data block and block 3 is the spare. The same figure goes into both, so
  // only the block's role decides whether it is logged.
  for (uint16_t block : {uint16_t{0}, uint16_t{3}}) {
    TableContext c(kSize, 4, 3);
    // A figure that no sequence of calls produces, set by hand.
    c.nor(block).dirty_data_space = 4096;
    const std::string log = kvtest::FfsLogOf([&] { INT_PBT_NOR_SetDirtySpace(c.get(), block); });
    // The computed value is stored even when it is reported as greater than the used space.
    EXPECT_EQ(c.block(block).dirty_space, 4096u);
    if (block == 3) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(IsErrorLine(log, MFM_INT_PBT_SOURCE, "INT_PBT_NOR_SetDirtySpace",
                              "dirty is greater than used."));
    }
  }
}

// ---- reservations ----

// The three blocks below the spare: block 2 takes a file information but
// not a commit record as well, block 1 only commit records, block 0 nothing.
void LayOutSeparateRooms(TableContext& c) {
  // With 512 bytes left and 13 headers, 32 - 2 - 13 = 17 slots remain and 256 bytes are free. A
  // file information takes that page and a 14th header, filling the header page exactly (14 + 2
  // units); a commit record on top would need a second header page.
  Fill(c.get(), 2, kSize - 512, 12);  // 13 headers: 17 slots left
  // No data page is free, so a file information does not fit, but a commit record needs only one
  // of the 13 slots.
  Fill(c.get(), 1, kSize - 256, 0);   // 1 header: 13 slots left
  // Here 14 headers and the two fixed units fill the last page, so not even a record without data
  // fits.
  Fill(c.get(), 0, kSize - 256, 13);  // 14 headers: no slot left
  ASSERT_EQ(c.nor(2).free_hdr_count, 17);
  ASSERT_EQ(c.nor(1).free_hdr_count, 13);
  ASSERT_EQ(c.nor(0).free_hdr_count, 0);
}

// With three equally empty blocks the choice falls on block 2, the highest below the spare. The
// allocation searches prefer the lowest block instead, which keeps the two apart for as long as
// there is room.
TEST(FfsBlockTableReservations, BothGoToTheHighestBlockThatTakesBoth) {
  TableContext c(kSize, 4, 3);
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
  EXPECT_EQ(c->reserved_file_info_block, 2);
  EXPECT_EQ(c->commit_block, 2);
  // A file information is `MFM_FILE_INFO_SIZE` bytes of data, rounded up to one page. The commit
  // record has no data and adds only a slot, so two slots but a single page are reserved.
  EXPECT_EQ(c.block(2).reserved_space, 256u);
  EXPECT_EQ(c.nor(2).reserved_hdr_count, 2);
  // The header page and the reserved page are both taken off; the two reserved slots still fit in
  // the header page.
  EXPECT_EQ(c.block(2).free_space, kSize - 512);
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_TRUE(NoLockHeld(c.get()));

  // Placed again, nothing moves and nothing is counted twice.
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
  EXPECT_EQ(c->reserved_file_info_block, 2);
  EXPECT_EQ(c.nor(2).reserved_hdr_count, 2);
  EXPECT_EQ(c.block(2).reserved_space, 256u);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// The fallback places each reservation on its own. Once some block can take both, a later call
// brings them together there, even if that block is lower than the current ones.
TEST(FfsBlockTableReservations, SeparateBlocksWhenNoneTakesBothThenBothMoveToALowerBlock) {
  TableContext c(kSize, 4, 3);
  LayOutSeparateRooms(c);
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
  EXPECT_EQ(c->reserved_file_info_block, 2);
  EXPECT_EQ(c->commit_block, 1);
  EXPECT_EQ(c.block(2).reserved_space, 256u);
  EXPECT_EQ(c.nor(2).reserved_hdr_count, 1);
  EXPECT_EQ(c.nor(1).reserved_hdr_count, 1);
  EXPECT_EQ(c.block(1).reserved_space, 0u);
  EXPECT_TRUE(LedgerHolds(c.get()));

  // Block 0 comes back empty (as after a reclaim): both reservations move
  // into it and the old blocks get their room back.
  c.block(0) = MFM_PBT_ENTRY{};
  c.nor(0) = MFM_PBT_NOR_ENTRY{};
  // The blank entries carry no computed room. This call derives free space and header slots from
  // them; without it the placement below would see a full block.
  INT_PBT_SetFreeSpace(c.get(), 0, 1);
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
  EXPECT_EQ(c->reserved_file_info_block, 0);
  EXPECT_EQ(c->commit_block, 0);
  EXPECT_EQ(c.block(0).reserved_space, 256u);
  EXPECT_EQ(c.nor(0).reserved_hdr_count, 2);
  EXPECT_EQ(c.block(2).reserved_space, 0u);
  EXPECT_EQ(c.nor(2).reserved_hdr_count, 0);
  // Block 2 is back to the values from before the reservation: 17 slots and 256 free bytes. Moving
  // a reservation therefore has to recompute the blocks it leaves as well as the one it enters.
  EXPECT_EQ(c.nor(2).free_hdr_count, 17);
  EXPECT_EQ(c.block(2).free_space, 256u);
  EXPECT_EQ(c.nor(1).reserved_hdr_count, 0);
  EXPECT_EQ(c.nor(1).free_hdr_count, 13);
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// A reservation moves only to a block that takes both. Room for one of them alone is no reason to
// move, although block 0 could hold the commit record here.
TEST(FfsBlockTableReservations, ExistingReservationsStayWhenNoBlockTakesBoth) {
  TableContext c(kSize, 4, 3);
  LayOutSeparateRooms(c);
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
  // Block 0 gets some room back, enough for a commit record only.
  c.block(0) = MFM_PBT_ENTRY{};
  c.nor(0) = MFM_PBT_NOR_ENTRY{};
  // One fragment leaves 13 slots and no free data page. `INT_PBT_AddHeader` recomputes the room
  // itself, so no separate `INT_PBT_SetFreeSpace` call is needed.
  Fill(c.get(), 0, kSize - 256, 0);
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
  EXPECT_EQ(c->reserved_file_info_block, 2);
  EXPECT_EQ(c->commit_block, 1);
  EXPECT_EQ(c.nor(0).reserved_hdr_count, 0);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// The old reservation is checked before anything is changed. When its space or slot is missing,
// the call gives up with both reservations still recorded where they were and nothing reserved in
// the new block.
TEST(FfsBlockTableReservations, ReleasingAReservationThatIsNotThereFailsAndFreesTheLock) {
  struct Case {
    const char* name;
    void (*damage)(TableContext&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"reserved space gone", [](TableContext& c) { c.block(2).reserved_space = 0; },
       "reserved_space check failed."},
      {"reserved header gone", [](TableContext& c) { c.nor(2).reserved_hdr_count = 0; },
       "reserved_hdr_count check failed."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3);
    LayOutSeparateRooms(c);
    INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
    c.block(0) = MFM_PBT_ENTRY{};
    c.nor(0) = MFM_PBT_NOR_ENTRY{};
    // Block 0 has to be able to take both reservations, since otherwise the call would not try to
    // release the old ones and would not reach the checks.
    INT_PBT_SetFreeSpace(c.get(), 0, 1);
    // The damage is done last, after the reservations were placed properly, so the only fault the
    // call can meet is the one under test.
    k.damage(c);
    const std::string log =
        kvtest::FfsLogOf([&] { INT_PBT_SetResrvdFileInfoCommitBlock(c.get()); });
    EXPECT_TRUE(
        IsErrorLine(log, MFM_INT_PBT_SOURCE, "INT_PBT_SetResrvdFileInfoCommitBlock", k.message));
    EXPECT_EQ(c->reserved_file_info_block, 2);  // nothing moved
    EXPECT_EQ(c->commit_block, 1);
    EXPECT_EQ(c.nor(0).reserved_hdr_count, 0);
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

// The two hand-outs differ. The file-information block gives up its space and slot at once, while
// the commit block keeps its slot reserved after its number has been handed out.
TEST(FfsBlockTableReservations, HandingOutTheReservedBlocks) {
  TableContext c(kSize, 4, 3);
  LayOutSeparateRooms(c);
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());

  EXPECT_EQ(INT_PBT_GetReservedFileInfo(c.get()), 2);
  // Each reservation is handed out once: the field is reset, and a second request gets the block
  // count instead of a block number.
  EXPECT_EQ(c->reserved_file_info_block, kNone);
  EXPECT_EQ(c.block(2).reserved_space, 0u);
  EXPECT_EQ(c.nor(2).reserved_hdr_count, 0);
  EXPECT_EQ(c.block(2).free_space, 0u);  // not recomputed until the record is written
  // Writing the record recomputes the free space, so the ledger is expected to hold again only
  // after this line, not between the hand-out and the write.
  INT_PBT_AddHeader(c.get(), MFM_FILE_INFO_SIZE, 2, true);
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_EQ(INT_PBT_GetReservedFileInfo(c.get()), 4);  // none: the block count

  // The commit block is handed out, its slot stays reserved.
  EXPECT_EQ(INT_PBT_GetCommitBlock(c.get()), 1);
  EXPECT_EQ(c->commit_block, kNone);
  // The slot must stay reserved until the commit record is written, or another header could take
  // it in the meantime.
  EXPECT_EQ(c.nor(1).reserved_hdr_count, 1);
  EXPECT_EQ(INT_PBT_GetCommitBlock(c.get()), 4);
}

// The reservation is set by hand with one half missing. Unlike the move of a reservation, the
// hand-out logs the problem and still returns the block.
TEST(FfsBlockTableReservations, HandingOutADamagedFileInfoReservationLogs) {
  struct Case {
    uint32_t reserved_space;
    uint16_t reserved_hdr;
    const char* message;
    uint32_t space_after;
  };
  for (const Case& k : {Case{0, 1, "reserved_space check failed", 0},
                        Case{256, 0, "reserved_hdr_count check failed.", 0}}) {
    SCOPED_TRACE(k.message);
    TableContext c(kSize, 4, 3);
    c->reserved_file_info_block = 1;
    c.block(1).reserved_space = k.reserved_space;
    c.nor(1).reserved_hdr_count = k.reserved_hdr;
    uint16_t block = 0;
    const std::string log = kvtest::FfsLogOf([&] { block = INT_PBT_GetReservedFileInfo(c.get()); });
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_PBT_SOURCE, "INT_PBT_GetReservedFileInfo", k.message));
    EXPECT_EQ(block, 1);
    // The reservation counts as used up despite the error, so the damaged block is not handed out
    // a second time.
    EXPECT_EQ(c->reserved_file_info_block, kNone);
    // With 0 reserved the value stays 0 and does not wrap below zero; with 256 reserved the space
    // is given back even though the header check fails.
    EXPECT_EQ(c.block(1).reserved_space, k.space_after);
  }
}

// ---- block searches ----

TEST(FfsBlockTableFindAlloc, CasesOfTheAllocationFlags) {
  struct Case {
    uint8_t flags;
    uint16_t data_block;
    uint16_t commit_block;
    uint32_t free_bytes;
    uint16_t reserved_in_block_1;  // commit slots reserved in block 1 afterwards
  };
  // Block 2 takes a fragment but not its commit record as well, block 1
  // only commit records, block 0 nothing (see LayOutSeparateRooms).
  const std::vector<Case> cases = {
      {MFM_ALLOC_DATA, kNone, kNone, 0, 0},
      {MFM_ALLOC_FILE_INFO, kNone, kNone, 0, 0},
      {MFM_ALLOC_DATA | MFM_ALLOC_COMMIT_ELSEWHERE, 2, 1, 256, 1},
      {MFM_ALLOC_FILE_INFO | MFM_ALLOC_COMMIT_ELSEWHERE, 2, 1, 256, 1},
      {MFM_ALLOC_FIRST_FIT, 2, kNone, 256, 0},
  };
  // Without `MFM_ALLOC_COMMIT_ELSEWHERE` the fragment and its commit record must fit in one block,
  // and no block here offers that. With it the search may split them over blocks 2 and 1. First
  // fit does not ask for a commit slot at all.
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.flags));
    TableContext c(kSize, 4, 3);
    LayOutSeparateRooms(c);
    // The outputs start with values that no case expects, so a result the search fails to write is
    // noticed, also when nothing is found.
    uint32_t free_bytes = 99;
    uint16_t data_block = 0;
    uint16_t commit_block = 0;
    INT_PBT_FindAllocBlocks(c.get(), &free_bytes, &data_block, &commit_block, k.flags, mFRAG_DATA);
    EXPECT_EQ(data_block, k.data_block);
    EXPECT_EQ(commit_block, k.commit_block);
    EXPECT_EQ(free_bytes, k.free_bytes);
    // The search itself reserves the commit slot; the caller does not have to do it afterwards.
    EXPECT_EQ(c.nor(1).reserved_hdr_count, k.reserved_in_block_1);
    // The data block gets no reservation when the commit goes elsewhere: its room is accounted for
    // only when the fragment is added.
    EXPECT_EQ(c.nor(2).reserved_hdr_count, 0);
    if (k.reserved_in_block_1 != 0) {
      // One of the 13 slots in block 1 is now spoken for, and the count of free slots already
      // leaves it out.
      EXPECT_EQ(c.nor(1).free_hdr_count, 12);
    }
    EXPECT_TRUE(LedgerHolds(c.get()));
  }
}

// Blocks 1 and 2 are both empty, and the search takes the lower one.
TEST(FfsBlockTableFindAlloc, ABlockWithRoomForBothTakesTheCommitSlotItself) {
  TableContext c(kSize, 4, 3);
  Fill(c.get(), 0, kSize - 256, 13);  // block 0 full
  uint32_t free_bytes = 0;
  uint16_t data_block = 0;
  uint16_t commit_block = 0;
  INT_PBT_FindAllocBlocks(c.get(), &free_bytes, &data_block, &commit_block, MFM_ALLOC_DATA,
                          mFRAG_DATA);
  EXPECT_EQ(data_block, 1);
  EXPECT_EQ(commit_block, 1);
  EXPECT_EQ(c.nor(1).reserved_hdr_count, 1);
  // The two fixed units and the newly reserved slot come off the total.
  EXPECT_EQ(c.nor(1).free_hdr_count, kSize / 16 - 3);
  EXPECT_EQ(free_bytes, c.block(1).free_space);
  // Reserving one slot costs no data space here, because three 16-byte units still lie within the
  // header page already set aside.
  EXPECT_EQ(free_bytes, kSize - 256);
  EXPECT_TRUE(LedgerHolds(c.get()));

  // Plain first fit reserves nothing; without room anywhere nothing is found.
  INT_PBT_FindAllocBlocks(c.get(), nullptr, &data_block, &commit_block, MFM_ALLOC_FIRST_FIT,
                          mFRAG_DATA);
  // A null pointer is accepted for the free byte count when the caller does not need it.
  EXPECT_EQ(data_block, 1);
  EXPECT_EQ(commit_block, kNone);
  EXPECT_EQ(c.nor(1).reserved_hdr_count, 1);
  // Both blocks keep free header slots after this, but no data page, so the search for a fragment
  // must come back empty.
  Fill(c.get(), 1, kSize - 256, 0);
  Fill(c.get(), 2, kSize - 256, 0);
  INT_PBT_FindAllocBlocks(c.get(), &free_bytes, &data_block, &commit_block, MFM_ALLOC_FIRST_FIT,
                          mFRAG_DATA);
  EXPECT_EQ(data_block, kNone);
  EXPECT_EQ(free_bytes, 0u);
}

// This search looks only at header slots, not at data space. Its answer for no block is 4, one
// past the end, whereas `INT_PBT_FindAllocBlocks` answers `kNone`; callers must test for the right
// one.
TEST(FfsBlockTableFindHeader, FirstBlockWithAFreeSlotElseOnePastTheLastValidBlock) {
  TableContext c(kSize, 4, 3);
  uint16_t block = 0;
  Fill(c.get(), 0, kSize - 256, 13);
  INT_PBT_FindHeaderBlock(c.get(), &block);
  EXPECT_EQ(block, 1);
  Fill(c.get(), 1, kSize - 256, 13);
  Fill(c.get(), 2, kSize - 256, 13);
  INT_PBT_FindHeaderBlock(c.get(), &block);
  EXPECT_EQ(block, 4);  // the spare has no slot either
}

// A commit record is superseded once its edit is marked committed. For an ordinary link its header
// becomes dirty at once; for a floating one only its size is noted in the block and the header is
// not yet counted as dead.
TEST(FfsBlockTableCommitSpace, FloatingCommitIsHeldAsReplacedOthersDieAtOnce) {
  TableContext c(kSize, 4, 3);
  INT_PBT_AddHeader(c.get(), 1000, 0, true);  // the committed data
  INT_PBT_AddHeader(c.get(), 0, 1, true);     // a commit record in block 1
  INT_PBT_CommitSpace(c.get(), 0, mFRAG_DATA | mFRAG_COMMIT_REQ | mFRAG_VALID | mFRAG_FLOAT);
  // The amount held is a single 16-byte header, not the 1000 bytes of data.
  EXPECT_EQ(c.block(0).replaced_data_space, 16u);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 0);
  INT_PBT_CommitSpace(c.get(), 1, mFRAG_DATA | mFRAG_COMMIT_REQ | mFRAG_VALID);
  EXPECT_EQ(c.block(1).replaced_data_space, 0u);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 1);
  EXPECT_TRUE(LedgerHolds(c.get()));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// ---- life cycle ----

TEST(FfsBlockTableLifeCycle, BlockCountZeroFailsAndLeavesTheTableUsable) {
  TableContext c(kSize, 0, kNone);
  uint32_t status = 0;
  const std::string log = kvtest::FfsLogOf([&] { status = INT_PBT_SetLastValidBlock(c.get()); });
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_TRUE(
      IsErrorLine(log, MFM_INT_PBT_SOURCE, "INT_PBT_SetLastValidBlock", "MFM_BlockCount is zero."));
  EXPECT_EQ(c->last_valid_block, kNone);
  EXPECT_TRUE(NoLockHeld(c.get()));
  // The table still answers: no block to give.
  uint16_t data_block = 0;
  uint16_t commit_block = 0;
  INT_PBT_FindAllocBlocks(c.get(), nullptr, &data_block, &commit_block, MFM_ALLOC_DATA, mFRAG_DATA);
  EXPECT_EQ(data_block, kNone);
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
  EXPECT_EQ(c->reserved_file_info_block, kNone);
  EXPECT_EQ(c->commit_block, kNone);
  // The answer for no commit block is the block count, which is 0 here. It looks like a valid
  // block number, so callers have to compare it with the count.
  EXPECT_EQ(INT_PBT_GetCommitBlock(c.get()), 0);

  // The same volume with blocks again: the last valid block is set.
  c->geometry.MFM_BlockCount = 1;
  // One block gives last valid block 0: the field holds an index, not a count.
  EXPECT_EQ(INT_PBT_SetLastValidBlock(c.get()), MFM_OK);
  EXPECT_EQ(c->last_valid_block, 0);
}

// The state bits decide whether `INT_PBT_Init` does anything. A used block and placed reservations
// are set up first, so that both keeping and resetting them can be seen.
TEST(FfsBlockTableLifeCycle, InitCreatesZeroedArraysOnceAndClearFreesThem) {
  TableContext c(kSize, 4, 3);
  INT_PBT_AddHeader(c.get(), 1000, 0, true);
  INT_PBT_SetResrvdFileInfoCommitBlock(c.get());
  // Tables already initialised (a second mount of a mounted volume): nothing changes.
  c->state = MFM_STATE_READY | MFM_STATE_MOUNTED;
  MFM_PBT_ENTRY* blocks = c->pbt.blocks;
  EXPECT_EQ(INT_PBT_Init(c.get()), MFM_OK);
  EXPECT_EQ(c->pbt.blocks, blocks);
  EXPECT_EQ(c.block(0).used_space, 1024u);
  EXPECT_NE(c->commit_block, kNone);

  // With the state cleared, the same call builds the table anew: the used space, the reservations
  // and the last valid block all go back to their starting values.
  c->state = 0;
  EXPECT_EQ(INT_PBT_Init(c.get()), MFM_OK);
  EXPECT_EQ(c.block(0).used_space, 0u);
  EXPECT_EQ(c.nor(2).reserved_hdr_count, 0);
  EXPECT_EQ(c->reserved_file_info_block, kNone);
  EXPECT_EQ(c->commit_block, kNone);
  EXPECT_EQ(c->last_valid_block, kNone);

  INT_PBT_Clear(c.get());
  EXPECT_EQ(c->pbt.blocks, nullptr);
  EXPECT_EQ(c->pbt.nor_blocks, nullptr);
}

TEST(FfsBlockTableLifeCycle, MissingContextAndMemoryAreAnswered) {
  uint32_t status = 0;
  EXPECT_TRUE(IsErrorLine(kvtest::FfsLogOf([&] { status = INT_PBT_Init(nullptr); }),
                          MFM_INT_PBT_SOURCE, "INT_PBT_Init", "MFM_Context is NULL"));
  EXPECT_EQ(status, MFM_ERR_NO_CONTEXT);
  EXPECT_TRUE(IsErrorLine(kvtest::FfsLogOf([&] { INT_PBT_Clear(nullptr); }), MFM_INT_PBT_SOURCE,
                          "INT_PBT_Clear", "MFM_Context is NULL"));

  // The first allocation is for `blocks` and the second for `nor_blocks`, so failing each in turn
  // covers both points where the set-up can stop.
  for (int fail_at : {1, 2}) {
    SCOPED_TRACE(fail_at);
    TableContext c(kSize, 4, 3);
    // The arrays made by the table context are released first; otherwise the pointers checked
    // below could be left over from them.
    INT_PBT_Clear(c.get());
    // Declared after the context, the guard is destroyed before it, so the context is torn down
    // with the original hooks in place.
    kvtest::ScopedOsHooks hooks;
    // The hook is a plain function pointer and its lambda can capture nothing, so the counters
    // must be static. They are assigned again for each pass because a static is initialised only
    // once.
    static int allocations;
    static int failing;
    allocations = 0;
    failing = fail_at;
    g_OS_Hooks.allocate = [](uint32_t size) -> void* {
      return ++allocations == failing ? nullptr : OS_Allocate(size);
    };
    EXPECT_EQ(INT_PBT_Init(c.get()), MFM_ERR_NO_MEMORY);
    EXPECT_EQ(c->pbt.nor_blocks, nullptr);
    EXPECT_EQ(c->pbt.blocks != nullptr, fail_at == 2);  // left for the unwind's clear
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

// ---- the table's lock ----

std::map<HANDLE*, int>& Pends() {
  // Kept in a function because `CountingPend` is installed as a plain function pointer and has no
  // other way to reach the counts.
  static std::map<HANDLE*, int> pends;
  return pends;
}

uint32_t CountingPend(HANDLE* slot, uint32_t timeout_ms) {
  // Counted per mutex slot, so that pends on the context's other locks are not mistaken for the
  // table's own.
  ++Pends()[slot];
  return OS_Mutex_Pend(slot, timeout_ms);
}

// The operations listed with false take no lock themselves, so a caller that needs protection must
// already hold it. Adding or removing a lock inside one of them changes that contract and has to
// be matched here and in the callers.
TEST(FfsBlockTableLocks, ExactlyTheOperationsThatLockTakeThePbtLock) {
  struct Case {
    const char* name;
    bool locks;
    void (*run)(MFM_Context*);
  };
  const std::vector<Case> cases = {
      {"Init", true,
       [](MFM_Context* c) {
         // The table must be gone before `INT_PBT_Init` is tried. `INT_PBT_Clear` takes no lock,
         // as its own case shows, so the single pend belongs to the initialisation.
         INT_PBT_Clear(c);
         INT_PBT_Init(c);
       }},
      {"SetLastValidBlock", true, [](MFM_Context* c) { INT_PBT_SetLastValidBlock(c); }},
      {"SetBadBlock", true, [](MFM_Context* c) { INT_PBT_SetBadBlock(c, 1); }},
      {"AddHeader", true, [](MFM_Context* c) { INT_PBT_AddHeader(c, 100, 0, true); }},
      {"SetResrvdFileInfoCommitBlock", true,
       [](MFM_Context* c) { INT_PBT_SetResrvdFileInfoCommitBlock(c); }},
      {"CommitSpace", true, [](MFM_Context* c) { INT_PBT_CommitSpace(c, 0, mFRAG_FLOAT); }},
      {"SetFreeSpace", false, [](MFM_Context* c) { INT_PBT_SetFreeSpace(c, 0, 1); }},
      {"NOR_SetDirtySpace", false, [](MFM_Context* c) { INT_PBT_NOR_SetDirtySpace(c, 0); }},
      {"UpdateDirtySpace", false,
       [](MFM_Context* c) {
         // Set by hand, because `INT_PBT_AddHeader` takes the lock and would spoil the count.
         // Without a header the dead-header check would fail.
         c->pbt.blocks[0].hdr_count = 1;
         INT_PBT_UpdateDirtySpace(c, 0, 0);
       }},
      {"CalcAllBlocks", false,
       [](MFM_Context* c) {
         // Outside a mount the recomputation is refused, and the case would test only the refusal.
         c->mounting = 1;
         INT_PBT_CalcAllBlocks(c);
         c->mounting = 0;
       }},
      {"GetReservedFileInfo", false, [](MFM_Context* c) { INT_PBT_GetReservedFileInfo(c); }},
      {"GetCommitBlock", false, [](MFM_Context* c) { INT_PBT_GetCommitBlock(c); }},
      {"FindAllocBlocks", false,
       [](MFM_Context* c) {
         uint16_t a;
         uint16_t b;
         INT_PBT_FindAllocBlocks(c, nullptr, &a, &b, MFM_ALLOC_DATA, mFRAG_DATA);
       }},
      {"FindHeaderBlock", false,
       [](MFM_Context* c) {
         uint16_t a;
         INT_PBT_FindHeaderBlock(c, &a);
       }},
      {"Clear", false, [](MFM_Context* c) { INT_PBT_Clear(c); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3);
    kvtest::ScopedOsHooks hooks;
    // Installed after the context is built, so pends made during its set-up are not counted.
    g_OS_Hooks.mutex_pend = CountingPend;
    // Each pass builds a new context that may lie at the same address, so old counts under the
    // same key must go.
    Pends().clear();
    k.run(c.get());
    g_OS_Hooks.mutex_pend = OS_Mutex_Pend;
    // One pend exactly: zero would mean an unprotected change, two a nested or repeated lock. A
    // slot that was not pended reads as 0, since the map creates the missing entry.
    EXPECT_EQ(Pends()[&c->pbt_lock], k.locks ? 1 : 0);
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

}  // namespace

}  // namespace block_table_test
