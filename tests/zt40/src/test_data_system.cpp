// The data system of the flash file manager on a formatted NOR volume: the
// volume geometry, where fragments and their commit records are placed and
// with which type byte, holes, a full volume, the records without data,
// reading through a file's chain, deleting, truncating and resizing, and a
// block that a failed write closes until the next mount.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "tests/zt40/src/ffs_volume_support.h"

namespace data_system_test {

namespace {

using kvtest::ChainsMatchFlash;
using kvtest::FfsLogOf;
using kvtest::FlashBench;
using kvtest::IsErrorLine;
using kvtest::kExistingFileStream;
using kvtest::kNewFileStream;
using kvtest::LedgerHolds;
using kvtest::NoLockHeld;
using kvtest::ScannedRecord;
using kvtest::Volume;

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kInfo = MFM_FILE_INFO_SIZE;
constexpr uint8_t kReader = MFM_STREAM_READ;

Bytes Pattern(uint32_t size, uint32_t seed) {
  Bytes bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17) % 251);
  return bytes;
}

// A record of a system file that no table follows, placed in a block as the
// data system places records (header written, data area left erased), to
// take room: the block keeps `room` free header slots.
void Filler(Volume& v, uint16_t block, uint32_t size) {
  ASSERT_EQ(MFM_Lock(&v->pbt_lock), 0u);
  MFM_FragDesc d;
  std::memset(&d, 0xFF, sizeof(d));
  d.file_id = 5;
  d.edit_num = 0;
  d.type = mFRAG_DATA | mFRAG_VALID;
  d.size = size;
  d.offset = 0;
  d.data = nullptr;
  d.hole = 0;
  d.block = block;
  ASSERT_EQ(allocate_nor_flash_data(v.instance(), v.get(), &d, nullptr), 0u);
}

void LeaveRoom(Volume& v, uint16_t block, uint32_t room) {
  const uint32_t have = v.nor(block).free_hdr_count;
  ASSERT_GE(have, room);
  const uint32_t take = have - room;
  if (take == 0) return;
  // A record of k pages takes 16 k + 1 slots, one without data 1.
  uint32_t records = take % 16 == 0 ? 16 : take % 16;
  if (records > take) records = take;
  Filler(v, block, (take - records) / 16 * MFM_PAGE_SIZE);
  for (uint32_t i = 1; i < records; ++i) Filler(v, block, 0);
  ASSERT_EQ(v.nor(block).free_hdr_count, room);
}

// The header of the slot a link points at.
MFM_FragHeader HeaderOf(const Volume& v, const MFM_LINK* link) {
  return v.HeaderAt(mMFM_BLOCK_OF(v.get(), link->frag_addr), link->hdr_index);
}

std::vector<const MFM_LINK*> ChainOf(const MFM_DLT_ENTRY* entry) {
  std::vector<const MFM_LINK*> links;
  for (const MFM_LINK* l = MFM_DLT_FirstLink(entry); l != nullptr; l = l->next) links.push_back(l);
  return links;
}

// The file's user bytes as a model expects them.
void ExpectContent(Volume& v, MFM_DLT_ENTRY* entry, const Bytes& expected) {
  ASSERT_EQ(entry->total_size, kInfo + expected.size());
  uint32_t status = 0;
  const Bytes got = v.Read(entry, kInfo, static_cast<uint32_t>(expected.size()), &status);
  ASSERT_EQ(status, 0u);
  EXPECT_TRUE(got == expected) << "file content differs";
}

// ---- geometry ----

TEST(FfsDataSystemGeometry, UsableGeometriesAreTakenAndOthersRefusedBeforeAnyErase) {
  struct Case {
    const char* name;
    uint32_t block_size;
    uint32_t chip_block;
    uint64_t blocks;
    bool usable;
    uint8_t block_shift;
  };
  const std::vector<Case> cases = {
      {"4 blocks of 64 KiB", 0x10000, 0x10000, 4, true, 16},
      {"2 blocks of 64 KiB", 0x10000, 0x10000, 2, true, 16},
      {"5 blocks of 512: 256 bytes of capacity", 0x200, 0x200, 5, true, 9},
      {"8 blocks of 1 MiB", 0x100000, 0x100000, 8, true, 20},
      {"0xFFFF blocks", 0x200, 0x200, 0xFFFF, true, 9},
      {"4 blocks of 512: no capacity left", 0x200, 0x200, 4, false, 0},
      {"blocks of 256: no room after the header page", 0x100, 0x100, 16, false, 0},
      {"one block", 0x10000, 0x10000, 1, false, 0},
      {"no whole block", 0x10000, 0x10000, 0, false, 0},
      {"0x10000 blocks (the device's count wraps)", 0x200, 0x200, 0x10000, false, 0},
      {"a block size that is no power of two", 0x18000, 0x8000, 4, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    kvtest::PartitionDevice device(k.block_size, k.chip_block, k.blocks);
    auto context = std::make_unique<MFM_Context>();
    std::memset(&context->geometry, 0xA5, sizeof(context->geometry));
    const MFM_Geometry before = context->geometry;
    const uint32_t status = INT_GeometryInit(&device.instance, context.get(), "mmf1");
    if (k.usable) {
      ASSERT_EQ(status, 0u);
      const MFM_Geometry& g = context->geometry;
      EXPECT_EQ(g.partition, 0u);
      EXPECT_EQ(g.MFM_BlockSize, k.block_size);
      EXPECT_EQ(g.MFM_BlockCount, k.blocks);
      EXPECT_EQ(g.MFM_GoodBlockCount, k.blocks);
      EXPECT_EQ(g.page_size, 256);
      EXPECT_EQ(g.page_shift, 8);
      EXPECT_EQ(g.block_shift, k.block_shift);
      EXPECT_EQ(g.header_size, 16);
      EXPECT_EQ(g.first_header_offset, 16);
      EXPECT_EQ(g.flash_kind, 0);
      EXPECT_EQ(g.nand_size_1, 0);
      EXPECT_EQ(g.nand_size_2, 0);
      EXPECT_EQ(device.instance.devices[0].open, 1);
    } else {
      EXPECT_EQ(status, MFM_ERR_NOT_PREPARED);
      EXPECT_EQ(std::memcmp(&context->geometry, &before, sizeof(before)), 0);
      EXPECT_EQ(device.instance.devices[0].open, 0);
      // A format is refused the same way, before any byte is written or erased.
      EXPECT_EQ(INT_FormatVolume(&device.instance, context.get(), "mmf1"), MFM_ERR_NOT_PREPARED);
      EXPECT_EQ(device.flash->operations(), 0u);
      EXPECT_EQ(device.instance.devices[0].open, 0);
    }
  }
}

TEST(FfsDataSystemGeometry, EachPartitionAndTheDeviceErrors) {
  FlashBench bench;
  auto context = std::make_unique<MFM_Context>();
  ASSERT_EQ(INT_GeometryInit(&bench.instance, context.get(), "mmf2"), 0u);
  EXPECT_EQ(context->geometry.partition, 1u);
  EXPECT_EQ(context->geometry.MFM_BlockCount, 2);
  EXPECT_EQ(INT_GeometryInit(&bench.instance, context.get(), "mmf3"), FLASH_DEV_ERR_BAD_PARTITION);
  EXPECT_EQ(INT_GeometryInit(&bench.instance, nullptr, "mmf1"), MFM_ERR_ARGUMENT);
}

// ---- placement and type bytes ----

// Two appended fragments [48, 1048) and [1048, 2048), then a write over
// [500, 1500): it is cut at the fragment boundary into two fragments of one
// edit. A new file's stream writes them valid; an existing file's stream
// marks the first one as needing the commit record that follows.
TEST(FfsDataSystemPlacement, TypeBytesFollowTheStreamsCommitRule) {
  struct Case {
    uint8_t mode;
    uint8_t first_type;
    bool commit_record;
  };
  for (const Case& k : {Case{kNewFileStream, 0x0A, false}, Case{kExistingFileStream, 0x09, true}}) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << int{k.mode});
    FlashBench bench;
    Volume v(&bench);
    ASSERT_EQ(v.format_status(), 0u);
    MFM_DLT_ENTRY* entry = v.CreateFile("data.bin");
    ASSERT_NE(entry, nullptr);
    Bytes model = Pattern(2000, 1);
    ASSERT_EQ(v.Write(entry, k.mode, kInfo, Bytes(model.begin(), model.begin() + 1000)), 0u);
    ASSERT_EQ(v.Write(entry, k.mode, kInfo + 1000, Bytes(model.begin() + 1000, model.end())), 0u);
    const uint16_t before = v.block(0).hdr_count;
    const Bytes over = Pattern(1000, 2);
    uint32_t written = 0;
    MFM_LINK* first = nullptr;
    ASSERT_EQ(v.Write(entry, k.mode, 500, over, &written, &first), 0u);
    EXPECT_EQ(written, 1000u);
    std::copy(over.begin(), over.end(), model.begin() + (500 - kInfo));

    const std::vector<ScannedRecord> records = v.Scan(0);
    ASSERT_EQ(records.size(), before + 2u + (k.commit_record ? 1u : 0u));
    const ScannedRecord& a = records[before];
    const ScannedRecord& b = records[before + 1];
    EXPECT_EQ(a.type, k.first_type);
    EXPECT_EQ(a.offset, 500u);
    EXPECT_EQ(a.size, 548u);
    EXPECT_EQ(b.type, 0x0A);
    EXPECT_EQ(b.offset, 1048u);
    EXPECT_EQ(b.size, 452u);
    EXPECT_EQ(a.edit_num, b.edit_num);
    EXPECT_EQ(a.edit_num, first->edit_num);
    if (k.commit_record) {
      const ScannedRecord& c = records[before + 2];
      EXPECT_EQ(c.type, mFRAG_COMMIT);
      EXPECT_EQ(c.edit_num, a.edit_num);
      EXPECT_EQ(c.offset, MFM_OFFSET_NONE);
      EXPECT_EQ(c.size, 0u);
    }
    ExpectContent(v, entry, model);
    EXPECT_TRUE(ChainsMatchFlash(v));
    EXPECT_TRUE(LedgerHolds(v.get()));
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
}

// No block has room for data and commit record together: the fragment goes
// into the first block with room for data and its commit record into the
// next block with a free slot (0x0D and a commit link); when no other block
// has a slot, into the slot kept in the commit block.
TEST(FfsDataSystemPlacement, CommitSlotInAnotherBlockMakesTheFragmentFloat) {
  struct Case {
    const char* name;
    uint32_t room_1;
    uint16_t commit_block;
  };
  for (const Case& k :
       {Case{"the next block with a slot", 17, 1}, Case{"the commit block's kept slot", 0, 2}}) {
    SCOPED_TRACE(k.name);
    FlashBench bench;
    Volume v(&bench);
    MFM_DLT_ENTRY* entry = v.CreateFile("float.bin");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(v->commit_block, 2);
    LeaveRoom(v, 0, 17);
    LeaveRoom(v, 1, k.room_1);
    LeaveRoom(v, 2, 0);
    const uint16_t kept_slots = v.nor(2).reserved_hdr_count;
    const Bytes data = Pattern(100, 3);
    MFM_LINK* link = nullptr;
    uint32_t written = 0;
    ASSERT_EQ(INT_AllocateFlash(v.instance(), v.get(), &link, &written, data.data(), kInfo, 100,
                                entry, kExistingFileStream, mFRAG_DATA),
              0u);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(mMFM_BLOCK_OF(v.get(), link->frag_addr), 0);
    EXPECT_EQ(MFM_FragTypeOf(HeaderOf(v, link).type_size), 0x0D);
    EXPECT_EQ(link->flags, 0x0D);  // pending until committed
    ASSERT_NE(v->dlt.commit_links, nullptr);
    const MFM_COMMIT_LINK& node = *v->dlt.commit_links;
    EXPECT_EQ(node.id, entry->file_id);
    EXPECT_EQ(node.edit_num, link->edit_num);
    EXPECT_EQ(node.commit_block, k.commit_block);
    EXPECT_EQ(node.data_block, 0);
    EXPECT_EQ(node.validated, 0);
    if (k.commit_block == 2) {
      EXPECT_EQ(v->commit_block, MFM_NO_BLOCK);
    }

    const uint32_t replaced = v.block(0).replaced_data_space;
    const uint16_t commit_slot = v.block(k.commit_block).hdr_count;
    ASSERT_EQ(v.Commit(entry, link), 0u);
    entry->total_size += 100;
    const MFM_FragHeader commit = v.HeaderAt(k.commit_block, commit_slot);
    EXPECT_EQ(MFM_FragTypeOf(commit.type_size), mFRAG_COMMIT | mFRAG_FLOAT);
    EXPECT_EQ(commit.edit_num, link->edit_num);
    EXPECT_EQ(node.validated, 1);
    // The commit record must outlive the data it commits.
    EXPECT_EQ(v.block(0).replaced_data_space, replaced + 16);
    if (k.commit_block == 2) {
      EXPECT_EQ(v.nor(2).reserved_hdr_count, kept_slots - 1);
    }
    ExpectContent(v, entry, data);
    EXPECT_TRUE(ChainsMatchFlash(v));
    EXPECT_TRUE(LedgerHolds(v.get()));
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
}

// A rewrite of a file's information on a volume where no block has room for
// it goes into the room kept for it, its commit record into the kept slot.
TEST(FfsDataSystemPlacement, InformationRewriteUsesTheRoomKeptForIt) {
  FlashBench bench;
  Volume v(&bench);
  MFM_DLT_ENTRY* entry = v.CreateFile("old.name");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(v->reserved_file_info_block, 2);
  ASSERT_EQ(v->commit_block, 2);
  LeaveRoom(v, 0, 16);
  LeaveRoom(v, 1, 16);
  LeaveRoom(v, 2, 0);
  MFM_FileInfo info;
  ASSERT_TRUE(MFM_MakeFileInfo(&info, 7, MFM_ROOT_DIR_ID, 0, "new.name"));
  uint8_t bytes[kInfo];
  MFM_EncodeFileInfo(&info, bytes);
  MFM_LINK* link = nullptr;
  uint32_t written = 0;
  ASSERT_EQ(INT_AllocateFlash(v.instance(), v.get(), &link, &written, bytes, 0, kInfo, entry,
                              kExistingFileStream, mFRAG_INFO),
            0u);
  EXPECT_EQ(mMFM_BLOCK_OF(v.get(), link->frag_addr), 2);
  EXPECT_EQ(MFM_FragTypeOf(HeaderOf(v, link).type_size), mFRAG_INFO | mFRAG_COMMIT_REQ);
  EXPECT_EQ(v->reserved_file_info_block, MFM_NO_BLOCK);
  EXPECT_EQ(v->commit_block, MFM_NO_BLOCK);
  ASSERT_EQ(v.Commit(entry, link), 0u);
  ASSERT_EQ(INT_DLT_BuildLinks(v.instance(), v.get(), entry, MFM_NO_BLOCK, 0), 0u);
  ASSERT_EQ(ChainOf(entry).size(), 1u);
  EXPECT_EQ(entry->head_link, link);
  EXPECT_EQ(v.Read(entry, 0, kInfo), Bytes(bytes, bytes + kInfo));
  EXPECT_EQ(v.nor(2).reserved_hdr_count, 0);
  EXPECT_EQ(v.block(2).reserved_space, 0u);
  EXPECT_TRUE(ChainsMatchFlash(v));
  EXPECT_TRUE(LedgerHolds(v.get()));
}

// ---- holes ----

TEST(FfsDataSystemHoles, AWriteBeyondTheEndLeavesTheGapErased) {
  struct Case {
    const char* name;
    uint32_t gap;
  };
  for (const Case& k : {Case{"1000 bytes", 1000}, Case{"more than a block", 70000}}) {
    SCOPED_TRACE(k.name);
    FlashBench bench;
    Volume v(&bench);
    MFM_DLT_ENTRY* entry = v.CreateFile("sparse.bin");
    ASSERT_NE(entry, nullptr);
    const Bytes data = Pattern(10, 4);
    uint32_t written = 0;
    ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo + k.gap, data, &written), 0u);
    EXPECT_EQ(written, 10u);
    Bytes model(k.gap, 0xFF);
    model.insert(model.end(), data.begin(), data.end());
    ExpectContent(v, entry, model);
    // The gap was never programmed: its data areas are erased on flash.
    for (const MFM_LINK* link : ChainOf(entry)) {
      if (MFM_FragKindOf(link->flags) != mFRAG_DATA) continue;
      const uint32_t gap_in_link =
          link->offset >= kInfo + k.gap ? 0 : std::min(link->size, kInfo + k.gap - link->offset);
      EXPECT_EQ(v.Bytes(link->data_addr, gap_in_link), Bytes(gap_in_link, 0xFF));
    }
    EXPECT_TRUE(ChainsMatchFlash(v));
    EXPECT_TRUE(LedgerHolds(v.get()));
  }
}

// ---- a full volume ----

TEST(FfsDataSystemFullVolume, TheBytesThatFitArePlacedAndReported) {
  FlashBench bench;
  Volume v(&bench, "mmf2");  // one data block and the spare
  MFM_DLT_ENTRY* entry = v.CreateFile("big.bin");
  ASSERT_NE(entry, nullptr);
  const Bytes data = Pattern(70000, 5);
  uint32_t written = 0;
  ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo, data, &written), MFM_ERR_VOLUME_FULL);
  EXPECT_GT(written, 60000u);
  EXPECT_LT(written, 65536u);
  uint32_t linked = 0;
  for (const MFM_LINK* link : ChainOf(entry)) {
    if (MFM_FragKindOf(link->flags) == mFRAG_DATA) linked += link->size;
  }
  EXPECT_EQ(linked, written);
  ExpectContent(v, entry, Bytes(data.begin(), data.begin() + written));
  EXPECT_TRUE(ChainsMatchFlash(v));
  EXPECT_TRUE(LedgerHolds(v.get()));
  EXPECT_TRUE(NoLockHeld(v.get()));
  // Nothing is left: the next write places nothing.
  ASSERT_EQ(v.Write(entry, kNewFileStream, entry->total_size, Pattern(300, 6), &written),
            MFM_ERR_VOLUME_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(entry->total_size, kInfo + linked);
}

TEST(FfsDataSystemFullVolume, AnEditThatPlacedOnlyHoleBytesIsRemoved) {
  FlashBench bench;
  Volume v(&bench, "mmf2");
  MFM_DLT_ENTRY* entry = v.CreateFile("sparse.bin");
  ASSERT_NE(entry, nullptr);
  const uint32_t dead_before = v.nor(0).dirty_data_space;
  const uint32_t edit = entry->edit_num;
  uint32_t written = 7;
  MFM_LINK* first = nullptr;
  ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo + 100000, Pattern(10, 7), &written, &first),
            MFM_ERR_VOLUME_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(first, nullptr);
  for (const MFM_LINK* link : ChainOf(entry)) EXPECT_NE(link->edit_num, edit);
  EXPECT_EQ(ChainOf(entry).size(), 1u);
  EXPECT_EQ(entry->total_size, kInfo);
  // The hole fragments stay on flash, dead.
  EXPECT_GT(v.nor(0).dirty_data_space, dead_before + 60000);
  EXPECT_TRUE(ChainsMatchFlash(v));
  EXPECT_TRUE(LedgerHolds(v.get()));
  EXPECT_TRUE(NoLockHeld(v.get()));
}

// ---- a failed write closes its block ----

// A header or data write that fails leaves a slot that a mount reads
// differently from the table (erased: the header list ends there;
// incomplete: no data area). Nothing more is placed in that block, so every
// later record lies where a mount finds it.
TEST(FfsDataSystemFailedWrite, NothingMoreIsPlacedInTheBlockUntilTheNextMount) {
  struct Case {
    const char* name;
    uint64_t cut_after;
    bool slot_erased;
  };
  const std::vector<Case> cases = {
      {"first header write refused", 0, true},
      {"second header write refused", 1, false},
      {"data write refused", 2, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FlashBench bench;
    Volume v(&bench);
    MFM_DLT_ENTRY* entry = v.CreateFile("log.txt");
    ASSERT_NE(entry, nullptr);
    Bytes model = Pattern(1000, 8);
    ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo, model), 0u);
    const uint16_t failed_slot = v.block(0).hdr_count;
    v.flash().CutPowerAfter(k.cut_after);
    EXPECT_EQ(v.Write(entry, kNewFileStream, kInfo + 1000, Pattern(500, 9)),
              kvtest::kNorFfsWriteFailed);
    v.flash().PowerOn();
    EXPECT_EQ(v.block(0).write_failed, 1);
    EXPECT_EQ(v.block(0).free_space, 0u);
    EXPECT_EQ(v.nor(0).free_hdr_count, 0);
    EXPECT_EQ(v.Scan(0).size(), failed_slot + (k.slot_erased ? 0u : 1u));

    const Bytes more = Pattern(500, 10);
    MFM_LINK* first = nullptr;
    ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo + 1000, more, nullptr, &first), 0u);
    EXPECT_NE(mMFM_BLOCK_OF(v.get(), first->frag_addr), 0);
    model.insert(model.end(), more.begin(), more.end());
    {
      MFM_LockHold data(&v->data_lock);
      ASSERT_EQ(INT_Truncate(v.instance(), v.get(), entry, kInfo + 1200, mFRAG_TRUNCATE), 0u);
    }
    ASSERT_NE(entry->trunc_link, nullptr);
    EXPECT_NE(mMFM_BLOCK_OF(v.get(), entry->trunc_link->frag_addr), 0);
    ASSERT_EQ(INT_DLT_Truncate(v.get(), entry, 0), 0u);
    model.resize(1200);
    EXPECT_EQ(v.Scan(0).size(), failed_slot + (k.slot_erased ? 0u : 1u));
    ExpectContent(v, entry, model);
    EXPECT_TRUE(ChainsMatchFlash(v));
    EXPECT_TRUE(LedgerHolds(v.get()));
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
}

// The data lock's pends of one test: the lock whose slot "goes away" at
// the given pend (1-based), and the pends of the volume's other locks made
// after that.
struct LostLock {
  HANDLE* data_lock = nullptr;
  uint32_t fail_from = 0;
  uint32_t data_pends = 0;
  uint32_t pends_after = 0;
};
LostLock& Lost() {
  static LostLock lost;
  return lost;
}
uint32_t LosingPend(HANDLE* slot, uint32_t timeout_ms) {
  LostLock& lost = Lost();
  if (slot == lost.data_lock) {
    if (++lost.data_pends >= lost.fail_from) return OS_HOOK_FAILURE;
  } else if (lost.data_pends >= lost.fail_from) {
    ++lost.pends_after;
  }
  return OS_Mutex_Pend(slot, timeout_ms);
}

// A write of several fragments whose volume lock slot goes away before its
// second fragment (the data lock can no longer be had, as while the volume
// is taken down) ends with that failure and touches no table any more (no
// other lock of the volume is taken after the refusal): the fragment it
// placed stays as a mount finds it.
TEST(FfsDataSystemFailedWrite, AWriteThatCanNoLongerLockTouchesNoTableAfterwards) {
  FlashBench bench;
  Volume v(&bench);
  MFM_DLT_ENTRY* entry = v.CreateFile("large.bin");
  ASSERT_NE(entry, nullptr);
  Lost() = LostLock{&v->data_lock, 2, 0, 0};
  uint32_t status = 0;
  uint32_t written = 7;
  {
    kvtest::ScopedOsHooks hooks;
    g_OS_Hooks.mutex_pend = LosingPend;
    // More than one 64 KiB block: at least two fragments.
    status = v.Write(entry, kNewFileStream, kInfo, Pattern(3 * 0x10000 / 2, 11), &written);
  }
  ASSERT_GE(Lost().data_pends, 2u);
  EXPECT_EQ(status, static_cast<uint32_t>(MFM_ERR_NOT_MOUNTED));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Lost().pends_after, 0u);
  EXPECT_TRUE(NoLockHeld(v.get()));
}

TEST(FfsDataSystemFailedWrite, TheReservationsHeldInTheBlockMoveElsewhere) {
  FlashBench bench;
  Volume v(&bench);
  ASSERT_EQ(v->reserved_file_info_block, 2);
  ASSERT_EQ(v->commit_block, 2);
  INT_PBT_SetWriteFailed(v.get(), 2);
  EXPECT_EQ(v->reserved_file_info_block, 1);
  EXPECT_EQ(v->commit_block, 1);
  EXPECT_EQ(v.block(2).reserved_space, 0u);
  EXPECT_EQ(v.nor(2).reserved_hdr_count, 0);
  EXPECT_EQ(v.block(1).reserved_space, 256u);
  EXPECT_EQ(v.nor(1).reserved_hdr_count, 2);
  EXPECT_EQ(v.block(2).free_space, 0u);
  EXPECT_EQ(v.nor(2).free_hdr_count, 0);
  // Recomputing the block's room keeps it closed.
  INT_PBT_SetFreeSpace(v.get(), 2, 1);
  EXPECT_EQ(v.block(2).free_space, 0u);
  EXPECT_EQ(v.nor(2).free_hdr_count, 0);
  EXPECT_TRUE(LedgerHolds(v.get()));
  EXPECT_TRUE(NoLockHeld(v.get()));
}

// ---- records without data ----

// Delete and truncate records go to the lowest block with a free header
// slot, else into the commit block's kept slot, else (nothing to reclaim)
// the volume is refused as inconsistent and nothing is written.
TEST(FfsDataSystemHeaderRecords, DeleteAndTruncateRecordsFindTheirHomesInOrder) {
  for (const uint8_t kind : {mFRAG_DELETE, mFRAG_TRUNCATE}) {
    SCOPED_TRACE(testing::Message() << "kind 0x" << std::hex << int{kind});
    FlashBench bench;
    Volume v(&bench);
    MFM_DLT_ENTRY* entry = v.CreateFile("f");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo, Pattern(600, 11)), 0u);
    auto write_record = [&](uint32_t size) {
      MFM_LockHold data(&v->data_lock);
      if (kind == mFRAG_TRUNCATE) {
        return INT_Truncate(v.instance(), v.get(), entry, size, mFRAG_TRUNCATE);
      }
      return INT_AllocateFlashHdr(v.instance(), v.get(), entry->head_link, entry->file_id,
                                  mFRAG_DELETE);
    };
    auto last_record = [&]() -> const MFM_LINK* {
      if (kind == mFRAG_TRUNCATE) {
        const MFM_LINK* t = entry->trunc_link;
        while (t != nullptr && t->next != nullptr) t = t->next;
        return t;
      }
      return entry->end_link;
    };
    auto expect_home = [&](uint16_t block, uint32_t size) {
      const MFM_LINK* link = last_record();
      ASSERT_NE(link, nullptr);
      EXPECT_EQ(mMFM_BLOCK_OF(v.get(), link->frag_addr), block);
      EXPECT_EQ(link->frag_addr, mMFM_BLOCK_ADDRESS(v.get(), block));
      const MFM_FragHeader h = HeaderOf(v, link);
      EXPECT_EQ(MFM_FragTypeOf(h.type_size), kind);
      EXPECT_EQ(MFM_FragSizeOf(h.type_size), 0u);
      EXPECT_EQ(h.file_id, entry->file_id);
      if (kind == mFRAG_TRUNCATE) {
        EXPECT_EQ(h.offset_word, size);
        EXPECT_EQ(link->flags, mFRAG_TRUNCATE | mFRAG_COMMIT_REQ);
      } else {
        EXPECT_EQ(h.edit_num, MFM_EDIT_NUM_DELETE);
        EXPECT_EQ(h.offset_word, MFM_OFFSET_NONE);
        EXPECT_EQ(link->flags, mFRAG_DELETE);
      }
    };

    LeaveRoom(v, 0, 1);  // no room for data, one free slot
    ASSERT_EQ(write_record(600), 0u);
    expect_home(0, 600);

    LeaveRoom(v, 0, 0);
    LeaveRoom(v, 1, 0);
    LeaveRoom(v, 2, 0);
    const uint16_t kept = v.nor(2).reserved_hdr_count;
    ASSERT_EQ(write_record(500), 0u);
    expect_home(2, 500);
    EXPECT_EQ(v->commit_block, MFM_NO_BLOCK);
    EXPECT_EQ(v.nor(2).reserved_hdr_count, kept - 1);

    const uint64_t programs = v.flash().programs();
    uint32_t status = 0;
    const std::string log = FfsLogOf([&] { status = write_record(400); });
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_SYSTEM_SOURCE, "INT_AllocateFlashHdr",
                            "FFS_StatusSuccess not expected"));
    EXPECT_EQ(v.flash().programs(), programs);
    EXPECT_TRUE(ChainsMatchFlash(v));
    EXPECT_TRUE(LedgerHolds(v.get()));
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
}

TEST(FfsDataSystemHeaderRecords, ACommitWithoutItsSlotOrCommitLinkWritesNothing) {
  FlashBench bench;
  Volume v(&bench);
  MFM_DLT_ENTRY* entry = v.CreateFile("f");
  ASSERT_NE(entry, nullptr);
  MFM_LINK* link = nullptr;
  ASSERT_EQ(v.Write(entry, kExistingFileStream, kInfo, Pattern(100, 12), nullptr, &link), 0u);
  MFM_LINK fake = *link;
  const uint64_t programs = v.flash().programs();
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"floating, without its commit link", 0x0D, MFM_ERR_MISSING, "Float link check failed"},
      {"in a block without a kept slot", 0x09, MFM_ERR_CONSISTENCY, "Check physical block table"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake.flags = k.flags;
    fake.edit_num = entry->edit_num + 5;
    // Block 1 keeps no slot for a commit record.
    fake.frag_addr = fake.data_addr = mMFM_BLOCK_ADDRESS(v.get(), 1) + 0x8000;
    uint32_t status = 0;
    const std::string log = FfsLogOf([&] {
      MFM_LockHold data(&v->data_lock);
      status = INT_AllocateFlashHdr(v.instance(), v.get(), &fake, entry->file_id, mFRAG_COMMIT);
    });
    EXPECT_EQ(status, k.status);
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_SYSTEM_SOURCE, "INT_AllocateFlashHdr", k.message));
    EXPECT_EQ(v.flash().programs(), programs);
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
  EXPECT_TRUE(LedgerHolds(v.get()));
}

TEST(FfsDataSystemHeaderRecords, ArgumentChecks) {
  FlashBench bench;
  Volume v(&bench);
  MFM_DLT_ENTRY* entry = v.CreateFile("f");
  ASSERT_NE(entry, nullptr);
  MFM_LINK* link = nullptr;
  uint32_t written = 0;
  struct Case {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t status;
    const char* call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"allocation without a context",
       [&] {
         return INT_AllocateFlash(v.instance(), nullptr, &link, &written, nullptr, kInfo, 1, entry,
                                  kNewFileStream, mFRAG_DATA);
       },
       MFM_ERR_NO_CONTEXT, "INT_AllocateFlash", "MFM_Context is NULL"},
      {"allocation without a link out",
       [&] {
         return INT_AllocateFlash(v.instance(), v.get(), nullptr, &written, nullptr, kInfo, 1,
                                  entry, kNewFileStream, mFRAG_DATA);
       },
       MFM_ERR_MISSING, "INT_AllocateFlash", "MFM_LINK is NULL"},
      {"file information at another offset",
       [&] {
         return INT_AllocateFlash(v.instance(), v.get(), &link, &written, nullptr, kInfo, 1, entry,
                                  kNewFileStream, mFRAG_INFO);
       },
       MFM_ERR_CONSISTENCY, "INT_AllocateFlash", "File offset should be zero"},
      {"a record without a link",
       [&] {
         MFM_LockHold data(&v->data_lock);
         return INT_AllocateFlashHdr(v.instance(), v.get(), nullptr, 1001, mFRAG_DELETE);
       },
       MFM_ERR_MISSING, "INT_AllocateFlashHdr", "link_ptr is NULL"},
      {"a truncation without an entry",
       [&] { return INT_Truncate(v.instance(), v.get(), nullptr, 48, mFRAG_TRUNCATE); },
       MFM_ERR_MISSING, "INT_Truncate", "dlt_entry_ptr is NULL"},
      {"a read without a context",
       [&] {
         MFM_LINK* cursor = entry->head_link;
         uint32_t start = 0;
         uint32_t read = 0;
         uint8_t byte;
         return INT_ReadData(v.instance(), nullptr, &byte, &cursor, &start, &read, 1, 0);
       },
       MFM_ERR_NO_CONTEXT, "INT_ReadData", "MFM_Context is NULL"},
      {"a deletion without a context",
       [&] { return INT_DeAllocateFlash(v.instance(), nullptr, entry, 0); }, MFM_ERR_NO_CONTEXT,
       "INT_DeAllocateFlash", "MFM_Context is NULL"},
  };
  const uint64_t programs = v.flash().programs();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint32_t status = 0;
    const std::string log = FfsLogOf([&] { status = k.run(); });
    EXPECT_EQ(status, k.status);
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_SYSTEM_SOURCE, k.call, k.message));
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
  EXPECT_EQ(v.flash().programs(), programs);
  EXPECT_EQ(ChainOf(entry).size(), 1u);
  EXPECT_TRUE(LedgerHolds(v.get()));
}

// ---- reading ----

TEST(FfsDataSystemRead, ReadsFollowTheChainAndCheckTheCursor) {
  FlashBench bench;
  Volume v(&bench);
  MFM_DLT_ENTRY* entry = v.CreateFile("r");
  ASSERT_NE(entry, nullptr);
  Bytes model = Pattern(3000, 13);
  ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo, Bytes(model.begin(), model.begin() + 1000)), 0u);
  ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo + 1000, Bytes(model.begin() + 1000, model.end())),
            0u);
  const Bytes over = Pattern(100, 14);
  ASSERT_EQ(v.Write(entry, kExistingFileStream, 548, over), 0u);  // splits the first fragment
  std::copy(over.begin(), over.end(), model.begin() + 500);
  ExpectContent(v, entry, model);

  // A read across several links leaves the cursor on the link of its last
  // byte, ready for the next read.
  MFM_LINK* cursor = entry->head_link;
  uint32_t start = 0;
  uint32_t read = 0;
  Bytes out(700);
  ASSERT_EQ(INT_ReadData(v.instance(), v.get(), out.data(), &cursor, &start, &read, 52, kInfo), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 52), Bytes(model.begin(), model.begin() + 52));
  EXPECT_EQ(start, kInfo);
  ASSERT_EQ(INT_ReadData(v.instance(), v.get(), out.data(), &cursor, &start, &read, 700, 100), 0u);
  EXPECT_EQ(read, 700u);
  EXPECT_EQ(out, Bytes(model.begin() + 52, model.begin() + 752));
  EXPECT_LE(start, 799u);
  EXPECT_GT(start + cursor->size, 799u);
  ASSERT_EQ(INT_ReadData(v.instance(), v.get(), out.data(), &cursor, &start, &read, 300, 800), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 300),
            Bytes(model.begin() + 752, model.begin() + 1052));
  // A read of nothing leaves everything as it was.
  MFM_LINK* kept = cursor;
  ASSERT_EQ(INT_ReadData(v.instance(), v.get(), out.data(), &cursor, &start, &read, 0, 5000), 0u);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(cursor, kept);

  struct Case {
    const char* name;
    uint32_t cursor_start;
    uint32_t offset;
    uint32_t count;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an offset before the cursor", 48, 47, 1, "Invalid file offset"},
      {"an offset beyond the cursor's link", 0, 49, 1, "Invalid fragment size"},
      {"past the end of the chain", 0, 0, 3049, "link_ptr is NULL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MFM_LINK* c = entry->head_link;
    uint32_t s = k.cursor_start;
    Bytes buffer(k.count);
    uint32_t status = 0;
    const std::string log = FfsLogOf([&] {
      status = INT_ReadData(v.instance(), v.get(), buffer.data(), &c, &s, &read, k.count, k.offset);
    });
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_SYSTEM_SOURCE, "INT_ReadData", k.message));
  }

  // The information record, and a device error passed through.
  uint8_t info[kInfo];
  ASSERT_EQ(INT_ReadInfo(v.instance(), v.get(), info, entry, 0, kInfo), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info + MFM_FI_NAME), "r");
  FlashDevClose(v.instance(), v->geometry.partition);
  EXPECT_EQ(INT_ReadInfo(v.instance(), v.get(), info, entry, 0, kInfo), FLASH_DEV_ERR_NOT_OPEN);
  cursor = entry->head_link;
  start = 0;
  EXPECT_EQ(INT_ReadData(v.instance(), v.get(), out.data(), &cursor, &start, &read, 10, 0),
            FLASH_DEV_ERR_NOT_OPEN);
  EXPECT_EQ(read, 0u);
}

// ---- deleting ----

// A file with a base fragment in block 0 and newer overlays inside it, one
// in block 0 and one in block 1: the delete record is written, every
// fragment counted dead, the replaced bytes charged to block 0 given back;
// the entry keeps the delete record while the information record is on
// flash.
TEST(FfsDataSystemDelete, DeletingAFileReleasesItsLinksAndTheirReplacedBytes) {
  FlashBench bench;
  Volume v(&bench);
  MFM_DLT_ENTRY* entry = v.CreateFile("gone");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo, Pattern(2000, 15)), 0u);
  ASSERT_EQ(v.Write(entry, kExistingFileStream, 500, Pattern(100, 16)), 0u);
  LeaveRoom(v, 0, 0);
  ASSERT_EQ(v.Write(entry, kExistingFileStream, 900, Pattern(200, 17)), 0u);
  ASSERT_EQ(v.block(0).replaced_data_space, 300u);
  const uint32_t file_id = entry->file_id;
  const uint16_t slot_before = v.block(1).hdr_count;

  ASSERT_EQ(INT_DeAllocateFlash(v.instance(), v.get(), entry, MFM_DEALLOC_WRITE_DELETE), 0u);
  for (uint16_t b = 0; b < 3; ++b) EXPECT_EQ(v.block(b).replaced_data_space, 0u) << b;
  // Every fragment of the file is dead: block 0 holds the information, the
  // 2000-byte base and the 100-byte overlay besides the filler.
  EXPECT_EQ(v.nor(1).dirty_data_space, 256u);
  ASSERT_NE(entry->head_link, nullptr);
  EXPECT_EQ(MFM_FragKindOf(entry->head_link->flags), mFRAG_DELETE);
  EXPECT_EQ(entry->head_link->next, nullptr);
  EXPECT_EQ(entry->end_link, entry->head_link);
  EXPECT_EQ(entry->file_id, file_id);
  EXPECT_EQ(entry->file_info_cnt, 1);
  EXPECT_EQ(entry->total_size, 0u);
  EXPECT_EQ(entry->ibc, 0u);
  EXPECT_EQ(mMFM_BLOCK_OF(v.get(), entry->head_link->frag_addr), 1);
  EXPECT_EQ(entry->head_link->hdr_index, slot_before + 0u);
  EXPECT_EQ(MFM_FragTypeOf(v.HeaderAt(1, slot_before).type_size), mFRAG_DELETE);
  EXPECT_TRUE(ChainsMatchFlash(v));
  EXPECT_TRUE(LedgerHolds(v.get()));
  EXPECT_TRUE(NoLockHeld(v.get()));
}

TEST(FfsDataSystemDelete, TablesOnlyDeletionAndItsChecks) {
  // At run time a file has at most one truncate record.
  {
    FlashBench bench;
    Volume v(&bench);
    MFM_DLT_ENTRY* entry = v.CreateFile("two");
    ASSERT_NE(entry, nullptr);
    for (uint32_t size : {300u, 200u}) {
      MFM_LockHold data(&v->data_lock);
      ASSERT_EQ(INT_Truncate(v.instance(), v.get(), entry, size, mFRAG_TRUNCATE), 0u);
    }
    uint32_t status = 0;
    const std::string log = FfsLogOf([&] {
      status = INT_DeAllocateFlash(v.instance(), v.get(), entry, MFM_DEALLOC_WRITE_DELETE);
    });
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_SYSTEM_SOURCE, "INT_DeAllocateFlash",
                            "Failed to check truncate link"));
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
  // Tables only: no record is written; a delete record with no information
  // record left is dead and the entry is free again.
  {
    FlashBench bench;
    Volume v(&bench);
    MFM_DLT_ENTRY* entry = v.CreateFile("old");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo, Pattern(500, 18)), 0u);
    {
      MFM_LockHold data(&v->data_lock);
      ASSERT_EQ(INT_AllocateFlashHdr(v.instance(), v.get(), entry->head_link, entry->file_id,
                                     mFRAG_DELETE),
                0u);
    }
    entry->file_info_cnt = 0;
    const uint64_t programs = v.flash().programs();
    const uint16_t dead_headers = v.nor(0).dirty_hdr_count;
    ASSERT_EQ(INT_DeAllocateFlash(v.instance(), v.get(), entry, MFM_DEALLOC_TABLES_ONLY), 0u);
    EXPECT_EQ(v.flash().programs(), programs);
    EXPECT_TRUE(MFM_DLT_EntryIsFree(entry));
    EXPECT_EQ(entry->file_id, 0u);
    // The information, the data and the delete record are dead headers.
    EXPECT_EQ(v.nor(0).dirty_hdr_count, dead_headers + 3);
    EXPECT_TRUE(LedgerHolds(v.get()));
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
}

// ---- truncating and resizing ----

struct ResizeCase {
  const char* name;
  uint8_t mode;
};

class FfsDataSystemResize : public testing::TestWithParam<ResizeCase> {};

TEST_P(FfsDataSystemResize, GrowingAddsErasedBytesAndShrinkingCuts) {
  const ResizeCase& k = GetParam();
  FlashBench bench;
  Volume v(&bench);
  uint16_t dlt_id = 0;
  MFM_DLT_ENTRY* entry = v.CreateFile("sized", MFM_ROOT_DIR_ID, 0, &dlt_id);
  ASSERT_NE(entry, nullptr);
  Bytes model = Pattern(100, 19);
  ASSERT_EQ(v.Write(entry, kNewFileStream, kInfo, model), 0u);
  MFM_OST_ENTRY& writer = v->ost[0];
  writer.mode = k.mode;
  writer.dlt_id = dlt_id;
  MFM_OST_ENTRY& reader = v->ost[1];
  reader.mode = kReader;
  reader.dlt_id = dlt_id;
  reader.position = kInfo + 100;  // at the end

  const uint64_t programs = v.flash().programs();
  ASSERT_EQ(INT_ResizeFile(v.instance(), v.get(), 0, 100, k.mode), 0u);
  EXPECT_EQ(v.flash().programs(), programs);

  const uint16_t slot = v.block(0).hdr_count;
  ASSERT_EQ(INT_ResizeFile(v.instance(), v.get(), 0, 100 + 4096, k.mode), 0u);
  model.resize(100 + 4096, 0xFF);
  ExpectContent(v, entry, model);
  const std::vector<ScannedRecord> records = v.Scan(0);
  ASSERT_GT(records.size(), slot);
  EXPECT_EQ(records[slot].offset, kInfo + 100);
  EXPECT_EQ(records[slot].size, 4096u);
  const bool commits = (k.mode & MFM_STREAM_EXISTING) != 0;
  EXPECT_EQ(records[slot].type, commits ? 0x09 : 0x0A);
  ASSERT_EQ(records.size(), slot + (commits ? 2u : 1u));
  if (commits) {
    EXPECT_EQ(records[slot + 1].type, mFRAG_COMMIT);
  }
  for (const MFM_LINK* link : ChainOf(entry)) EXPECT_NE(link->flags & mFRAG_VALID, 0);
  // The reader at the old end now stands in the new fragment.
  ASSERT_NE(reader.curr_link, nullptr);
  EXPECT_EQ(reader.curr_link->offset, kInfo + 100);
  EXPECT_EQ(reader.curr_link_offset, kInfo + 100);

  reader.position = kInfo + 1000;
  ASSERT_EQ(INT_ResizeFile(v.instance(), v.get(), 0, 50, k.mode), 0u);
  model.resize(50);
  ExpectContent(v, entry, model);
  ASSERT_NE(entry->trunc_link, nullptr);
  const MFM_FragHeader truncate = HeaderOf(v, entry->trunc_link);
  EXPECT_EQ(MFM_FragTypeOf(truncate.type_size), mFRAG_TRUNCATE);
  EXPECT_EQ(truncate.offset_word, kInfo + 50);
  EXPECT_EQ(reader.curr_link, nullptr);
  EXPECT_EQ(reader.curr_link_offset, kInfo + 50);
  EXPECT_TRUE(ChainsMatchFlash(v));
  EXPECT_TRUE(LedgerHolds(v.get()));
  EXPECT_TRUE(NoLockHeld(v.get()));
  EXPECT_EQ(INT_ResizeFile(v.instance(), v.get(), 3, 10, k.mode), MFM_ERR_BAD_STREAM);
}

INSTANTIATE_TEST_SUITE_P(Streams, FfsDataSystemResize,
                         testing::Values(ResizeCase{"new file", kNewFileStream},
                                         ResizeCase{"existing file", kExistingFileStream}),
                         [](const testing::TestParamInfo<ResizeCase>& info) {
                           return info.param.mode == kNewFileStream ? "NewFile" : "ExistingFile";
                         });

TEST(FfsDataSystemResizeFull, GrowingAFullVolumeLeavesTheFileAsItWas) {
  FlashBench bench;
  Volume v(&bench, "mmf2");
  uint16_t dlt_id = 0;
  MFM_DLT_ENTRY* entry = v.CreateFile("sized", MFM_ROOT_DIR_ID, 0, &dlt_id);
  ASSERT_NE(entry, nullptr);
  v->ost[0].mode = kExistingFileStream;
  v->ost[0].dlt_id = dlt_id;
  const uint32_t edit = entry->edit_num;
  ASSERT_EQ(INT_ResizeFile(v.instance(), v.get(), 0, 100000, kExistingFileStream),
            MFM_ERR_VOLUME_FULL);
  EXPECT_EQ(entry->total_size, kInfo);
  ASSERT_EQ(ChainOf(entry).size(), 1u);
  for (const MFM_LINK* link : ChainOf(entry)) EXPECT_NE(link->edit_num, edit);
  EXPECT_TRUE(LedgerHolds(v.get()));
  EXPECT_TRUE(NoLockHeld(v.get()));
}

}  // namespace

}  // namespace data_system_test
