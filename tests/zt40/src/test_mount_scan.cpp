// Mounting a volume: the block-header scan, the fragment-header cursor with
// its repairs and bounds, the table rebuild from flash and the volume
// operations (mount, format, unmount, statistics).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_scan.h"
#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "tests/zt40/src/ffs_volume_support.h"

namespace mount_scan_test {

namespace {

using kvtest::FlashBench;
using kvtest::kExistingFileStream;
using kvtest::kNewFileStream;
using kvtest::LedgerHolds;
using kvtest::NoLockHeld;
using kvtest::Volume;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kInfo = MFM_FILE_INFO_SIZE;
constexpr uint16_t kBlocks = 4;  // "mmf1"
constexpr uint32_t kBlockSize = 0x10000;
// An upper bound that counts the block header's room as slots too. The cursor test expects one
// slot fewer in a block full of headers, and the corruption test uses this figure to cap the reads
// of a mount.
constexpr uint32_t kSlotsPerBlock = kBlockSize / MFM_FRAG_HEADER_SIZE;

// The i >> 8 term breaks the 256-byte period that i * 7 alone would have, so data read from the
// wrong page does not compare equal. With seed 1, byte 0 is 31 and byte 256 is 32 (1792 wraps to
// 0, plus 31, plus 1).
Bytes Pattern(uint32_t size, uint32_t seed) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed * 31 + (i >> 8));
  return b;
}

// The six volume mutex slots.
std::vector<HANDLE*> VolumeLocks(MFM_Context* c) {
  return {&c->pbt_lock, &c->dlt_lock, &c->ost_lock, &c->flt_lock, &c->data_lock, &c->reclaim_lock};
}
// True as soon as one slot is set, so a false result proves that all six mutexes are gone and
// their slots cleared.
bool AnyLock(MFM_Context* c) {
  for (HANDLE* slot : VolumeLocks(c)) {
    if (*slot != nullptr) return true;
  }
  return false;
}

// At file scope because the mount record holds a pointer to it. The tests that mount through a
// copied device instance use it directly.
MFM_MountParams kParams{3, 0};

// Unlike the mount of the shared volume fixture, this one does not zero the context first. The
// tests that mount again after a failure, or on top of a live mount, depend on the context being
// passed in as it was left.
uint32_t Mount(FlashBench* bench, MFM_Context* c, const char* name = "mmf1") {
  const MFM_MountRecord record{name, &kParams};
  return MFM_Init(&bench->instance, c, &record);
}

// Writes a block header as the layout encodes it into block `b` of "mmf1"
// (the block erased first).
enum class Head { kInService, kCleanSpare, kCopying, kCopied, kOdd, kErased, kForeign };
// The erase leaves the rest of the block at 0xFF, so the block has no fragment headers or data
// unless a test adds them afterwards. It also raises the block's erase count, which matters to
// tests that compare that count.
void PutBlockHeader(FlashBench* bench, uint16_t b, Head head, uint16_t number = 0) {
  const uint64_t at = kvtest::kMmf1Base + uint64_t{b} * kBlockSize;
  bench->flash.Erase(at, kBlockSize);
  // The three flags go in the order state A, B, C. For the kCopied state, `number` is the block
  // being copied, not the block the header is written to.
  const uint8_t S = MFM_BLOCK_STATE_SET, C = MFM_BLOCK_STATE_CLEAR;
  MFM_BlockHeader h{};
  switch (head) {
    case Head::kInService: h = MFM_MakeBlockHeader(number, S, C, C); break;
    case Head::kCleanSpare: h = MFM_MakeBlockHeader(number, C, C, C); break;
    case Head::kCopying: h = MFM_MakeBlockHeader(number, C, S, C); break;
    case Head::kCopied: h = MFM_MakeBlockHeader(number, C, S, S); break;
    case Head::kOdd: h = MFM_MakeBlockHeader(number, C, C, S); break;
    case Head::kErased: return;
    case Head::kForeign:
      h = MFM_MakeBlockHeader(number, S, C, C);
      // Changed after an in-service header was built, so the magic is the only thing that
      // distinguishes this block from a data block.
      h.magic = 0x1234;
      break;
  }
  uint8_t bytes[MFM_BLOCK_HEADER_SIZE];
  MFM_EncodeBlockHeader(&h, bytes);
  bench->flash.Put(at, bytes, sizeof bytes);
}

// A context with its geometry, mutexes and block ledger, as the mount has
// them before the block scan.
class ScanContext {
 public:
  // The mutexes come first and the tables last. INT_BlockInit is left to the test, which can
  // therefore prepare the flash beforehand and check the scan's own status.
  explicit ScanContext(FlashBench* bench) : bench_(bench), c_(std::make_unique<MFM_Context>()) {
    for (HANDLE* slot : VolumeLocks(c_.get())) OS_Mutex_Create(slot, 0, nullptr);
    c_->mounting = 1;
    // The result is kept for geometry_status() because gtest's fatal assertions cannot be used in
    // a constructor.
    geometry_ = INT_GeometryInit(&bench->instance, c_.get(), "mmf1");
    INT_DLT_Init(c_.get());
    PCM_Init(c_.get());
    INT_PBT_Init(c_.get());
  }
  // Undoes the constructor in reverse: tables, then the partition, then the mutexes. A ScanContext
  // is not mounted, so MFM_Terminate is not used here.
  ~ScanContext() {
    INT_PBT_Clear(c_.get());
    PCM_Clear(c_.get());
    INT_DLT_Clear(c_.get());
    FlashDevClose(&bench_->instance, c_->geometry.partition);
    for (HANDLE* slot : VolumeLocks(c_.get())) OS_Mutex_Destroy(slot);
  }
  uint32_t geometry_status() const { return geometry_; }
  MFM_Context* get() const { return c_.get(); }
  MFM_Context* operator->() const { return c_.get(); }

 private:
  FlashBench* bench_;
  std::unique_ptr<MFM_Context> c_;
  uint32_t geometry_ = 0;
};

// ---- block-header scan ----

struct BlockCase {
  const char* name;
  std::vector<std::pair<Head, uint16_t>> heads;  // per block: state, number
  uint32_t status;
  // Expected spare_block, checked for failing rows as well. It can lie outside the volume, as the
  // row that names source 9 shows.
  uint16_t spare;
  // The block that holds a complete copy and still has to be put in service, or none. Compared
  // only when the status is 0 or MFM_ERR_FINISH_RECLAIM.
  uint16_t finish;
};

TEST(FfsMountBlockScan, EveryRowOfTheBlockStateTable) {
  using H = Head;
  const uint16_t none = MFM_NO_BLOCK;
  // A complete copy makes its source the spare: {kCopied, 3} in block 1 gives spare 3 and finish
  // 1, whether or not block 3 is erased yet. Otherwise a clean, half-copied, erased or foreign
  // block is the spare. A second such block is an error that keeps the first one found, so a clean
  // spare in block 1 followed by an erased block 2 reports spare 1. A copy that names a block
  // other than the spare already found gives MFM_ERR_TWO_SPARES.
  const BlockCase cases[] = {
      {"fresh volume", {{H::kInService, 0}, {H::kInService, 1}, {H::kInService, 2}, {H::kCleanSpare, 3}}, 0, 3, none},
      {"spare in the middle", {{H::kInService, 0}, {H::kCleanSpare, 1}, {H::kInService, 2}, {H::kInService, 3}}, 0, 1, none},
      {"odd state counts as data", {{H::kOdd, 0}, {H::kInService, 1}, {H::kCleanSpare, 2}, {H::kInService, 3}}, 0, 2, none},
      {"copy complete, source erased after it", {{H::kInService, 0}, {H::kCopied, 3}, {H::kInService, 2}, {H::kErased, 0}}, MFM_ERR_FINISH_RECLAIM, 3, 1},
      {"copy complete, source erased before it", {{H::kErased, 0}, {H::kInService, 1}, {H::kCopied, 0}, {H::kInService, 3}}, MFM_ERR_FINISH_RECLAIM, 0, 2},
      {"copy complete, source not yet erased", {{H::kInService, 0}, {H::kCopied, 2}, {H::kInService, 2}, {H::kInService, 3}}, MFM_ERR_FINISH_RECLAIM, 2, 1},
      {"copy in progress", {{H::kInService, 0}, {H::kCopying, 0}, {H::kInService, 2}, {H::kInService, 3}}, MFM_ERR_FINISH_RECLAIM, 1, none},
      {"erased block as spare", {{H::kInService, 0}, {H::kInService, 1}, {H::kErased, 0}, {H::kInService, 3}}, MFM_ERR_FINISH_RECLAIM, 2, none},
      {"foreign block as spare", {{H::kInService, 0}, {H::kForeign, 0}, {H::kInService, 2}, {H::kInService, 3}}, MFM_ERR_FINISH_RECLAIM, 1, none},
      {"two copies in progress", {{H::kInService, 0}, {H::kCopying, 0}, {H::kCopying, 0}, {H::kInService, 3}}, MFM_ERR_SECOND_SPARE, 1, none},
      {"second foreign block", {{H::kForeign, 0}, {H::kInService, 1}, {H::kForeign, 0}, {H::kInService, 3}}, MFM_ERR_SECOND_SPARE, 0, none},
      {"two clean spares", {{H::kCleanSpare, 0}, {H::kInService, 1}, {H::kCleanSpare, 2}, {H::kInService, 3}}, MFM_ERR_SECOND_SPARE, 0, none},
      {"erased block after a spare", {{H::kInService, 0}, {H::kCleanSpare, 1}, {H::kErased, 0}, {H::kInService, 3}}, MFM_ERR_SECOND_SPARE, 1, none},
      {"copy names another source than the spare", {{H::kCleanSpare, 0}, {H::kInService, 1}, {H::kCopied, 3}, {H::kInService, 3}}, MFM_ERR_TWO_SPARES, 0, 2},
      {"no spare", {{H::kInService, 0}, {H::kInService, 1}, {H::kInService, 2}, {H::kInService, 3}}, MFM_ERR_NO_SPARE, none, none},
      {"copy names a source beyond the volume", {{H::kInService, 0}, {H::kCopied, 9}, {H::kInService, 2}, {H::kInService, 3}}, MFM_ERR_SECOND_SPARE, 9, 1},
      {"erased partition", {{H::kErased, 0}, {H::kErased, 0}, {H::kErased, 0}, {H::kErased, 0}}, MFM_ERR_NOT_FORMATTED, none, none},
  };
  for (const BlockCase& k : cases) {
    SCOPED_TRACE(k.name);
    FlashBench bench;
    for (uint16_t b = 0; b < kBlocks; ++b) PutBlockHeader(&bench, b, k.heads[b].first, k.heads[b].second);
    ScanContext c(&bench);
    ASSERT_EQ(c.geometry_status(), 0u);
    uint32_t bitmap[1] = {0};
    // Preset to a number that is no block of this volume, so a scan that leaves the output
    // unwritten does not pass as having found a block.
    uint16_t finish = 0x4242;
    EXPECT_EQ(INT_BlockInit(&bench.instance, c.get(), bitmap, &finish), k.status);
    EXPECT_EQ(c->spare_block, k.spare);
    // The other rows may expect no spare or spare 9, and indexing the four-entry block tables with
    // those would read past their end.
    if (k.status == 0 || k.status == MFM_ERR_FINISH_RECLAIM) {
      EXPECT_EQ(finish, k.finish);
      EXPECT_EQ(c->last_valid_block, kBlocks - 1);
      // The spare must offer neither data room nor header slots, or the allocator could place a
      // file's data in the block that a reclaim needs empty.
      EXPECT_EQ(c->pbt.blocks[k.spare].free_space, 0u);
      EXPECT_EQ(c->pbt.nor_blocks[k.spare].free_hdr_count, 0);
    }
    EXPECT_EQ(bitmap[0], 0u);
    // Checked for failing rows too: an error return must not leave a volume mutex held.
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

TEST(FfsMountBlockScan, AFreshlyFormattedVolumeMountsWithEmptyTables) {
  FlashBench bench;
  MFM_Context c{};
  ASSERT_EQ(MFM_Format(&bench.instance, &c, "mmf1"), 0u);
  ASSERT_EQ(Mount(&bench, &c), 0u);
  // Formatting puts the spare in the last block, which is the layout FormatLayout builds by hand.
  EXPECT_EQ(c.spare_block, kBlocks - 1);
  EXPECT_EQ(c.state & (MFM_STATE_READY | MFM_STATE_MOUNTED), MFM_STATE_READY | MFM_STATE_MOUNTED);
  EXPECT_EQ(c.mounting, 0);
  // With no records on flash the counter starts at 1001. The system file in the round-trip test
  // uses id 7, below that range.
  EXPECT_EQ(c.next_file_id, 1001u);
  for (uint16_t b = 0; b < kBlocks; ++b) EXPECT_EQ(c.pbt.blocks[b].hdr_count, 0) << b;
  for (uint32_t i = 0; i < MFM_DLT_PAGE_ENTRIES; ++i) {
    EXPECT_TRUE(MFM_DLT_EntryIsFree(&c.dlt.first_page.entries[i])) << i;
  }
  EXPECT_EQ(c.dlt.commit_links, nullptr);
  EXPECT_TRUE(LedgerHolds(&c));
  EXPECT_TRUE(NoLockHeld(&c));
  EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
  EXPECT_FALSE(AnyLock(&c));
}

// ---- header cursor ----

// Puts a fragment header at slot `slot` of block `b` of "mmf1".
void PutHeader(FlashBench* bench, uint16_t b, uint32_t slot, uint32_t file_id, uint32_t edit,
               uint8_t type, uint32_t size, uint32_t offset) {
  // Type and size share one word of the header. Nothing is erased here, so headers can be added
  // one by one to a block that PutBlockHeader prepared. The slots must be filled without gaps,
  // because an erased slot ends the block's header list.
  const MFM_FragHeader h{file_id, edit, MFM_FragTypeSize(type, size), offset};
  uint8_t bytes[MFM_FRAG_HEADER_SIZE];
  MFM_EncodeFragHeader(&h, bytes);
  bench->flash.Put(kvtest::kMmf1Base + uint64_t{b} * kBlockSize + MFM_FIRST_HEADER_OFFSET +
                       slot * MFM_FRAG_HEADER_SIZE,
                   bytes, sizeof bytes);
}
// Reads the raw type byte from flash, so a test can tell a repair that was programmed from one
// made only in the returned descriptor.
uint8_t TypeOnFlash(FlashBench* bench, uint16_t b, uint32_t slot) {
  return bench->flash.Bytes(kvtest::kMmf1Base + uint64_t{b} * kBlockSize + MFM_FIRST_HEADER_OFFSET +
                                slot * MFM_FRAG_HEADER_SIZE + MFM_FH_TYPE,
                            1)[0];
}

void FormatLayout(FlashBench* bench) {
  // Blocks 0 to 2 go in service under their own numbers, and block 3 is left for the spare.
  for (uint16_t b = 0; b + 1 < kBlocks; ++b) PutBlockHeader(bench, b, Head::kInService, b);
  PutBlockHeader(bench, kBlocks - 1, Head::kCleanSpare, kBlocks - 1);
}

TEST(FfsMountHeaderCursor, RepairsOneBitHeadersAndPassesIncompleteOnes) {
  FlashBench bench;
  FormatLayout(&bench);
  struct Slot {
    uint8_t on_flash;
    uint32_t size;
    uint32_t status;
    uint8_t type;       // reported
    uint8_t repaired;   // on flash afterwards
    // Volume address where the data starts, or 0 for an incomplete header, whose row is not
    // compared with it.
    uint32_t data_addr;
  };
  // Data is laid down from the end of the block in 256-byte pages: 300 bytes take two, so slot 0
  // starts at 0xFE00. The top two type bits tell the state. Both set (0xC8) is incomplete and
  // takes no page. One set (0x48 or 0x88) is repaired to 0x08 on flash. Slot 2 therefore sits at
  // 0xFD00, directly below slot 0's data, as if slot 1 had no size.
  const Slot slots[] = {
      {0x0A, 300, 0, 0x0A, 0x0A, 0xFE00},
      {0xC8, 100, MFM_ERR_INCOMPLETE_HEADER, 0, 0xC8, 0},
      {0x48, 100, 0, 0x08, 0x08, 0xFD00},
      {0x88, 256, 0, 0x08, 0x08, 0xFC00},
      {0x89, 10, 0, 0x09, 0x09, 0xFB00},
      {0xC8, 500, MFM_ERR_INCOMPLETE_HEADER, 0, 0xC8, 0},
      {0x0A, 256, 0, 0x0A, 0x0A, 0xFA00},  // directly below slot 4's data
  };
  for (uint32_t i = 0; i < std::size(slots); ++i) {
    PutHeader(&bench, 0, i, 1001, 1, slots[i].on_flash, slots[i].size, kInfo);
  }
  ScanContext c(&bench);
  ASSERT_EQ(c.geometry_status(), 0u);
  uint16_t finish;
  // The scan has to run before the cursor, and it accepts a null bitmap when the caller does not
  // want one.
  ASSERT_EQ(INT_BlockInit(&bench.instance, c.get(), nullptr, &finish), 0u);
  MFM_ScanCursor cursor{};
  // Tells the first call to start at the block's first header slot. Later calls continue from the
  // cursor, so the same cursor and block variable must be passed each time.
  cursor.start_of_block = 1;
  uint16_t block = 0;
  MFM_FragDesc d;
  for (uint32_t i = 0; i < std::size(slots); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(INT_ReadHdr(&bench.instance, c.get(), &d, &block, &cursor), slots[i].status);
    EXPECT_EQ(block, 0);
    // An incomplete header still uses up its slot, so the address moves on by one header whatever
    // the status was.
    EXPECT_EQ(cursor.header_address, MFM_FIRST_HEADER_OFFSET + i * MFM_FRAG_HEADER_SIZE);
    if (slots[i].status == 0) {
      EXPECT_EQ(d.type, slots[i].type);
      EXPECT_EQ(d.size, slots[i].size);
      EXPECT_EQ(d.file_id, 1001u);
      EXPECT_EQ(d.offset, kInfo);
      EXPECT_EQ(d.data_addr, slots[i].data_addr);
      EXPECT_EQ(cursor.data_end, slots[i].data_addr);
    } else {
      // Size 0 keeps a caller that adds up sizes from counting data for a header that was not
      // completed.
      EXPECT_EQ(d.size, 0u);
    }
    EXPECT_EQ(TypeOnFlash(&bench, 0, i), slots[i].repaired);
  }
  // Slot 7 is erased and blocks 1 and 2 hold no headers, so one more call runs through the rest of
  // the volume and reports the end.
  EXPECT_EQ(INT_ReadHdr(&bench.instance, c.get(), &d, &block, &cursor), MFM_ERR_END_OF_SCAN);
}

TEST(FfsMountHeaderCursor, IncompleteHeadersCountDeadWithoutDataAtMount) {
  FlashBench bench;
  FormatLayout(&bench);
  // A data record of a file without its information record, and two dead
  // slots: the ledger takes the dead headers, the position counts them.
  PutHeader(&bench, 0, 0, 1001, 1, 0xC8, 100, kInfo);
  PutHeader(&bench, 0, 1, 1001, 1, 0xC8, 100, kInfo);
  MFM_Context c{};
  EXPECT_EQ(Mount(&bench, &c), 0u);
  // Both headers state 100 bytes, yet only their slots are counted, in the header count and the
  // dirty count alike. The used space stays at 0.
  EXPECT_EQ(c.pbt.blocks[0].hdr_count, 2);
  EXPECT_EQ(c.pbt.nor_blocks[0].dirty_hdr_count, 2);
  EXPECT_EQ(c.pbt.blocks[0].used_space, 0u);
  EXPECT_TRUE(LedgerHolds(&c));
  EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
}

TEST(FfsMountHeaderCursor, NeverReadsBeyondItsBlockOrIntoTheDataArea) {
  // Block 0 full of zero bytes: every slot looks like a complete record of
  // size 0, up to the end of the block.
  FlashBench bench;
  FormatLayout(&bench);
  // A zero type byte has both top bits clear and so reads as complete. Size 0 takes no page, so
  // the data area does not grow down to meet the headers, and only the end of the block can stop
  // the cursor.
  const Bytes zeros(kBlockSize - MFM_FIRST_HEADER_OFFSET, 0x00);
  bench.flash.Put(kvtest::kMmf1Base + MFM_FIRST_HEADER_OFFSET, zeros.data(), zeros.size());
  // Block 1: a record with data, then slots up to its data area.
  PutHeader(&bench, 1, 0, 1001, 1, 0x0A, kBlockSize - 512, kInfo);
  // Fills from the second slot up to offset 256, which is why the header already placed in slot 0
  // is subtracted as well. The slots after that stay erased.
  const Bytes more(256 - MFM_FIRST_HEADER_OFFSET - MFM_FRAG_HEADER_SIZE, 0x00);
  bench.flash.Put(kvtest::kMmf1Base + kBlockSize + MFM_FIRST_HEADER_OFFSET + MFM_FRAG_HEADER_SIZE,
                  more.data(), more.size());
  ScanContext c(&bench);
  uint16_t finish;
  ASSERT_EQ(INT_BlockInit(&bench.instance, c.get(), nullptr, &finish), 0u);
  MFM_ScanCursor cursor{};
  cursor.start_of_block = 1;
  uint16_t block = 0;
  MFM_FragDesc d;
  std::map<uint16_t, uint32_t> per_block;
  uint32_t status;
  uint32_t calls = 0;
  while ((status = INT_ReadHdr(&bench.instance, c.get(), &d, &block, &cursor)) == 0) {
    // Only two blocks hold headers, so reaching this count means the cursor has stopped advancing.
    // The assertion turns an endless loop into a failure.
    ASSERT_LT(++calls, 2 * kSlotsPerBlock) << "the scan does not end";
    ++per_block[block];
    // The header just read must end at or before the lowest data address seen in the block, or
    // file data would be interpreted as a header.
    EXPECT_LE(cursor.header_address + MFM_FRAG_HEADER_SIZE, cursor.data_end);
    EXPECT_EQ(mMFM_BLOCK_OF(c.get(), static_cast<uint32_t>(cursor.header_address)), block);
  }
  EXPECT_EQ(status, MFM_ERR_END_OF_SCAN);
  EXPECT_EQ(per_block[0], kSlotsPerBlock - 1);  // every slot after the block header
  EXPECT_EQ(per_block[1], (256 - MFM_FIRST_HEADER_OFFSET) / MFM_FRAG_HEADER_SIZE);
}

TEST(FfsMountHeaderCursor, ARecordWhoseDataLeavesItsBlockIsCorrupt) {
  const struct {
    const char* name;
    uint32_t size;
  } cases[] = {{"larger than the block", 0x20000}, {"reaching into the header list", kBlockSize - 256 + 1}};
  // In the second case 65281 bytes round up to 256 pages, the whole block, and so overlap the page
  // that holds the headers.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FlashBench bench;
    FormatLayout(&bench);
    PutHeader(&bench, 1, 0, 1001, 1, 0x0A, k.size, kInfo);
    ScanContext c(&bench);
    uint16_t finish;
    ASSERT_EQ(INT_BlockInit(&bench.instance, c.get(), nullptr, &finish), 0u);
    MFM_ScanCursor cursor{};
    cursor.start_of_block = 1;
    uint16_t block = 0;
    MFM_FragDesc d;
    // The cursor reports a corrupt record with the same status that the block scan uses for a
    // second spare.
    EXPECT_EQ(INT_ReadHdr(&bench.instance, c.get(), &d, &block, &cursor), MFM_ERR_SECOND_SPARE);
    EXPECT_EQ(block, 1);
  }
  // One page less fits exactly below the first slot's page.
  FlashBench bench;
  FormatLayout(&bench);
  // 65280 bytes are 255 pages, which leaves just the first page of the block for headers. This is
  // the largest record that fits.
  PutHeader(&bench, 1, 0, 1001, 1, 0x0A, kBlockSize - 256, kInfo);
  ScanContext c(&bench);
  uint16_t finish;
  ASSERT_EQ(INT_BlockInit(&bench.instance, c.get(), nullptr, &finish), 0u);
  MFM_ScanCursor cursor{};
  cursor.start_of_block = 1;
  uint16_t block = 0;
  MFM_FragDesc d;
  EXPECT_EQ(INT_ReadHdr(&bench.instance, c.get(), &d, &block, &cursor), 0u);
  // Data addresses count from the start of the volume, so block 1 adds its own 64 KiB.
  EXPECT_EQ(d.data_addr, kBlockSize + 256);
}

TEST(FfsMountHeaderCursor, AnAllOnesFileIdDoesNotWrapTheNextFileId) {
  FlashBench bench;
  FormatLayout(&bench);
  // Data after the file information, as a user file's data lies.
  PutHeader(&bench, 0, 0, 0xFFFFFFFF, 1, 0x0A, 48, 48);
  MFM_Context c{};
  const uint32_t status = Mount(&bench, &c);
  // The record may be accepted or rejected as damaged. What the test fixes is the id counter and a
  // complete shutdown.
  EXPECT_TRUE(status == 0 || status == MFM_ERR_DAMAGED) << std::hex << status;
  EXPECT_GE(c.next_file_id, 1001u);
  MFM_Terminate(&bench.instance, &c);
  EXPECT_FALSE(AnyLock(&c));
}

// ---- mount round trip ----

// Everything of a file that a mount rebuilds.
struct FileState {
  // For a user file this includes the file information in front of the data: a file cut to 900
  // data bytes has kInfo + 900.
  uint32_t total_size;
  Bytes bytes;
};

// Walks the first table page only, which is enough for the few files made here. The result is
// keyed by file id because a fresh mount may put a file in a different table entry.
std::map<uint32_t, FileState> FilesOf(FFS_Instance* instance, MFM_Context* c) {
  std::map<uint32_t, FileState> files;
  for (uint32_t i = 0; i < MFM_DLT_PAGE_ENTRIES; ++i) {
    MFM_DLT_ENTRY* e = &c->dlt.first_page.entries[i];
    if (MFM_DLT_FirstLink(e) == nullptr) continue;
    FileState f0{e->total_size, {}};
    // Only the size is recorded for a deleted file. Its bytes stay empty and no read is attempted.
    if (MFM_FragKindOf(MFM_DLT_FirstLink(e)->flags) == mFRAG_DELETE) {
      // A deleted file whose information records are still on flash.
      files[e->file_id] = f0;
      continue;
    }
    FileState f{e->total_size, Bytes(e->total_size)};
    MFM_LINK* cursor = MFM_DLT_FirstLink(e);
    uint32_t start = 0;
    uint32_t read = 0;
    // Held across the read because the cursor walks the entry's link list. It is released at the
    // end of each pass, before the next entry is looked at.
    MFM_LockHold dlt(&c->dlt_lock);
    EXPECT_EQ(INT_ReadData(instance, c, f.bytes.data(), &cursor, &start, &read, e->total_size, 0), 0u);
    // Cut to what was really read, so a short read shows up as a difference instead of being
    // hidden by trailing zeros.
    f.bytes.resize(read);
    files[e->file_id] = f;
  }
  return files;
}

TEST(FfsMountRoundTrip, CommittedEditsAreThereAfterAFreshMount) {
  FlashBench bench;
  std::map<uint32_t, FileState> before;
  {
    Volume v(&bench);
    ASSERT_EQ(v.format_status(), 0u);
    MFM_DLT_ENTRY* a = v.CreateFile("append.bin");
    MFM_DLT_ENTRY* o = v.CreateFile("overwrite.bin");
    MFM_DLT_ENTRY* t = v.CreateFile("truncate.bin");
    MFM_DLT_ENTRY* d = v.CreateFile("deleted.bin");
    ASSERT_TRUE(a && o && t && d);
    // The creations committed, as closing their streams does.
    for (MFM_DLT_ENTRY* e : {a, o, t, d}) ASSERT_EQ(v.Commit(e, MFM_DLT_FirstLink(e)), 0u);
    ASSERT_EQ(v.Write(a, kNewFileStream, kInfo, Pattern(700, 1)), 0u);
    // total_size already includes the file information, so this continues right after the 700 data
    // bytes and gives 1000.
    ASSERT_EQ(v.Write(a, kExistingFileStream, a->total_size, Pattern(300, 2)), 0u);
    ASSERT_EQ(v.Write(o, kNewFileStream, kInfo, Pattern(2000, 3)), 0u);
    // Lies wholly inside the file, over data bytes 500 to 1099. The next write covers 1800 to
    // 2199, so it replaces the last 200 of the 2000 bytes and extends the file to 2200.
    ASSERT_EQ(v.Write(o, kExistingFileStream, kInfo + 500, Pattern(600, 4)), 0u);
    ASSERT_EQ(v.Write(o, kExistingFileStream, kInfo + 1800, Pattern(400, 5)), 0u);
    ASSERT_EQ(v.Write(t, kNewFileStream, kInfo, Pattern(1500, 6)), 0u);
    {
      // INT_Truncate is called with the data lock held. The inner scope releases it before the
      // table is truncated in memory.
      MFM_LockHold data(&v->data_lock);
      ASSERT_EQ(INT_Truncate(v.instance(), v.get(), t, kInfo + 900, mFRAG_TRUNCATE), 0u);
    }
    ASSERT_EQ(INT_DLT_Truncate(v.get(), t, 0), 0u);
    ASSERT_EQ(v.Write(d, kNewFileStream, kInfo, Pattern(400, 7)), 0u);
    ASSERT_EQ(INT_DeAllocateFlash(v.instance(), v.get(), d, MFM_DEALLOC_WRITE_DELETE), 0u);
    // A system file, written, reset and written again.
    uint16_t sys_id = MFM_DLT_NO_ID;
    MFM_DLT_ENTRY* sys = nullptr;
    ASSERT_EQ(INT_DLT_FindUnusedDLTId(v.get(), &sys_id, &sys), 0u);
    // Marks the entry as taken before the first write gives it a real link.
    sys->head_link = MFM_DLT_CLAIMED();
    sys->file_id = 7;
    // A system file has no file information in front, so its data starts at offset 0 instead of
    // kInfo.
    ASSERT_EQ(v.Write(sys, kExistingFileStream, 0, Pattern(500, 8)), 0u);
    ASSERT_EQ(v.Write(sys, kExistingFileStream, 100, Pattern(100, 9)), 0u);
    // Its reset record: nothing at run time writes one yet, so it goes into
    // the next free header slot as the layout encodes it, taken in the
    // ledger so the data system writes after it.
    {
      // The reset goes into the block that holds the file's last fragment. The number of headers
      // scanned there is also the index of the next free slot, and the checks below confirm that
      // the ledger agrees and that the slot is erased.
      const uint16_t b = mMFM_BLOCK_OF(v.get(), sys->end_link->frag_addr);
      const uint32_t slot = static_cast<uint32_t>(v.Scan(b).size());
      ASSERT_EQ(slot, v.block(b).hdr_count);
      const MFM_FragHeader erased = v.HeaderAt(b, static_cast<uint16_t>(slot));
      ASSERT_EQ(erased.type_size, 0xFFFFFFFFu);
      // Using up an edit number places the reset after the two earlier writes and before the next
      // one, which is the order a rebuild from flash has to see.
      PutHeader(&bench, b, slot, 7, sys->edit_num++, mFRAG_RESET | mFRAG_VALID, 0, 0);
      // Without this the ledger would still count the slot as free, and the following write would
      // program its header over the reset.
      INT_PBT_AddHeader(v.get(), 0, b, true);
    }
    ASSERT_EQ(v.Write(sys, kExistingFileStream, 0, Pattern(300, 10)), 0u);
    before = FilesOf(v.instance(), v.get());
    // Four user files and the system file. The deleted one counts, because its table entry still
    // exists.
    ASSERT_EQ(before.size(), 5u);
    // What flash holds of the system file: the reset voids its first 500
    // bytes, the write after it is all that is left.
    before[7] = FileState{300, Pattern(300, 10)};
    ASSERT_TRUE(before.at(d->file_id).bytes.empty());
    ASSERT_EQ(before.at(t->file_id).total_size, kInfo + 900);
    // Dropped here without an unmount: only flash is left.
  }
  MFM_Context c{};
  ASSERT_EQ(Mount(&bench, &c), 0u);
  const std::map<uint32_t, FileState> after = FilesOf(&bench.instance, &c);
  // Equal sizes rule out extra files, which the loop over the old set alone would not notice.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, f] : before) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(after.count(id));
    EXPECT_EQ(after.at(id).total_size, f.total_size);
    EXPECT_EQ(after.at(id).bytes, f.bytes);
  }
  // The map is ordered, so its last key is the highest id in use. The next id must lie above it,
  // or a new file would share an existing one's id.
  EXPECT_GT(c.next_file_id, before.rbegin()->first);
  MFM_DLT_ENTRY* sys = nullptr;
  // Looks the system file up by id, which proves that the mount registered it there as well as
  // rebuilding its table entry.
  PCM_GetLink(&c, 7, &sys);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->file_id, 7u);
  EXPECT_TRUE(LedgerHolds(&c));
  EXPECT_TRUE(NoLockHeld(&c));
  EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
}

// ---- volume operations ----

TEST(FfsMountVolume, AFreshVolumeReportsItsWholeRoomFreeAndASecondMountChangesNothing) {
  FlashBench bench;
  MFM_Context c{};
  ASSERT_EQ(MFM_Format(&bench.instance, &c, "mmf1"), 0u);
  ASSERT_EQ(Mount(&bench, &c), 0u);
  // The starting values are non-zero, so the two zero results show that the outputs were really
  // written.
  uint64_t free_bytes = 1, dirty = 1, used = 1;
  ASSERT_EQ(MFM_Statistics(&c, &free_bytes, &dirty, &used), 0u);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(dirty, 0u);
  EXPECT_GT(free_bytes, 0u);
  // Three data blocks, each without its 256-byte header page, minus 768 reserved bytes: 3 * 65280
  // - 768 = 195072. The spare adds nothing.
  EXPECT_LE(free_bytes, uint64_t{kBlocks - 1} * (kBlockSize - 256) - 768);
  const std::vector<uint8_t> image = bench.flash.Bytes(0, bench.flash.size());
  // Mounting a context that is already mounted succeeds without touching its figures or the flash.
  EXPECT_EQ(Mount(&bench, &c), 0u);
  uint64_t f2, d2, u2;
  ASSERT_EQ(MFM_Statistics(&c, &f2, &d2, &u2), 0u);
  EXPECT_EQ(f2, free_bytes);
  EXPECT_EQ(d2, dirty);
  EXPECT_EQ(u2, used);
  EXPECT_EQ(bench.flash.Bytes(0, bench.flash.size()), image);
  // Formatting is refused while this context is mounted. The same call succeeds after the unmount
  // at the end of the test.
  EXPECT_EQ(MFM_Format(&bench.instance, &c, "mmf1"), MFM_ERR_FORMAT_REFUSED);
  EXPECT_EQ(MFM_Reclaim(&bench.instance, &c), 0u);
  EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
  EXPECT_EQ(c.state, 0);
  EXPECT_FALSE(AnyLock(&c));
  EXPECT_EQ(MFM_Statistics(&c, &f2, &d2, &u2), MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(MFM_Reclaim(&bench.instance, &c), MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(MFM_Format(&bench.instance, &c, "mmf1"), 0u);
}

TEST(FfsMountVolume, StatisticsCountWrittenFiles) {
  FlashBench bench;
  {
    Volume v(&bench);
    MFM_DLT_ENTRY* e = v.CreateFile("f");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(v.Write(e, kNewFileStream, kInfo, Pattern(3000, 9)), 0u);
  }
  MFM_Context c{};
  ASSERT_EQ(Mount(&bench, &c), 0u);
  uint64_t free_bytes, dirty, used;
  ASSERT_EQ(MFM_Statistics(&c, &free_bytes, &dirty, &used), 0u);
  // Used room is net of the file-information and commit reservations (768
  // bytes in one block).
  EXPECT_GE(used + 768, kInfo + 3000u);
  EXPECT_LE(free_bytes + used, uint64_t{kBlocks - 1} * (kBlockSize - 256) - 768);
  EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
}

TEST(FfsMountVolume, BadMountParametersAreRefusedBeforeAnyMutex) {
  FlashBench bench;
  MFM_Context c{};
  MFM_MountParams zero{0, 0};
  const MFM_MountRecord record{"mmf1", &zero};
  EXPECT_EQ(MFM_Init(&bench.instance, &c, &record), MFM_ERR_ARGUMENT);
  const MFM_MountRecord no_params{"mmf1", nullptr};
  EXPECT_EQ(MFM_Init(&bench.instance, &c, &no_params), MFM_ERR_ARGUMENT);
  // Both refusals must come before the first mutex is created, because a caller whose arguments
  // were rejected has nothing to shut down.
  EXPECT_FALSE(AnyLock(&c));
  EXPECT_EQ(MFM_Init(&bench.instance, nullptr, &record), MFM_ERR_NO_CONTEXT);
  EXPECT_EQ(MFM_Terminate(&bench.instance, nullptr), MFM_ERR_NO_CONTEXT);
}

TEST(FfsMountVolume, AFailedMountKeepsOnlyItsMutexesAndCanBeRetried) {
  FlashBench bench;  // erased: not formatted
  MFM_Context c{};
  EXPECT_EQ(Mount(&bench, &c), MFM_ERR_NOT_FORMATTED);
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.mounting, 0);
  EXPECT_EQ(c.pbt.blocks, nullptr);
  EXPECT_EQ(c.ost, nullptr);
  // A failed mount frees its tables but keeps the mutexes, so the caller still has to terminate
  // the context or mount it again.
  for (HANDLE* slot : VolumeLocks(&c)) EXPECT_NE(*slot, nullptr);
  const std::vector<HANDLE> kept = {c.pbt_lock, c.dlt_lock};
  // The partition was closed: formatting it works.
  ASSERT_EQ(MFM_Format(&bench.instance, &c, "mmf1"), 0u);
  ASSERT_EQ(Mount(&bench, &c), 0u);
  // The same handles show that the retry reuses the mutexes. Creating new ones would lose the
  // first set.
  EXPECT_EQ(c.pbt_lock, kept[0]);
  EXPECT_EQ(c.dlt_lock, kept[1]);
  EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
  EXPECT_FALSE(AnyLock(&c));

  // Shut down straight after a failed mount: the mutexes go too.
  FlashBench erased;
  MFM_Context d{};
  EXPECT_EQ(Mount(&erased, &d), MFM_ERR_NOT_FORMATTED);
  EXPECT_TRUE(AnyLock(&d));
  EXPECT_EQ(MFM_Terminate(&erased.instance, &d), 0u);
  EXPECT_FALSE(AnyLock(&d));
}

// Allocation hook that fails the n-th allocation from now on.
int g_allocations_left = -1;
void* (*g_real_allocate)(uint32_t) = nullptr;
void* FailingAllocate(uint32_t size) {
  // Once the count reaches 0 it stays there, so every later allocation fails too until the test
  // resets it. With 2 left, two requests succeed and the third gets null. A negative count means
  // no limit.
  if (g_allocations_left == 0) return nullptr;
  if (g_allocations_left > 0) --g_allocations_left;
  return g_real_allocate(size);
}

TEST(FfsMountVolume, AMountThatRunsOutOfMemoryUnwindsAndCanBeRetried) {
  FlashBench bench;
  {
    Volume v(&bench);
    MFM_DLT_ENTRY* e = v.CreateFile("f");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(v.Commit(e, MFM_DLT_FirstLink(e)), 0u);
    ASSERT_EQ(v.Write(e, kNewFileStream, kInfo, Pattern(5000, 3)), 0u);
    ASSERT_EQ(v.Write(e, kExistingFileStream, kInfo + 1000, Pattern(700, 4)), 0u);
  }
  kvtest::ScopedOsHooks hooks;
  // Saved before the hook is replaced, as FailingAllocate would otherwise call itself.
  g_real_allocate = g_OS_Hooks.allocate;
  g_OS_Hooks.allocate = FailingAllocate;
  MFM_Context c{};
  int failures = 0;
  // Each pass allows one more allocation than the last, so the mount fails at each of its
  // allocation points in turn until it has enough. The context is reused on purpose: anything a
  // failed pass leaves behind meets the next one.
  for (int n = 0; n < 200; ++n) {
    g_allocations_left = n;
    const uint32_t status = Mount(&bench, &c);
    // The limit is lifted right after the mount, so nothing that follows is starved of memory.
    g_allocations_left = -1;
    if (status == 0) break;
    ++failures;
    EXPECT_EQ(status, MFM_ERR_NO_MEMORY) << n;
    EXPECT_EQ(c.state, 0) << n;
    EXPECT_EQ(c.mounting, 0) << n;
    EXPECT_EQ(c.pbt.blocks, nullptr) << n;
    EXPECT_EQ(c.ost, nullptr) << n;
    EXPECT_EQ(MFM_DLT_FirstLink(&c.dlt.first_page.entries[0]), nullptr) << n;
  }
  EXPECT_GT(failures, 3);
  // Also proves that the loop ended with a successful mount and not by running out of passes.
  ASSERT_EQ(c.state & MFM_STATE_MOUNTED, MFM_STATE_MOUNTED);
  EXPECT_TRUE(LedgerHolds(&c));
  EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
  EXPECT_FALSE(AnyLock(&c));
}

// Every state a reclaim cut short can leave: the mount takes the block the
// scan chose as the spare, neutralises, erases and re-marks it, and puts a
// complete copy in service.
TEST(FfsMountVolume, AVolumeNeedingRecoveryMountsWithItsSpareRepaired) {
  struct Case {
    const char* name;
    Head spare_head;    // block 3
    Head copy_head;     // block 1
    // For a kCopied block this is the source, block 3. For a block in service it is the block's
    // own number, 1.
    uint16_t copy_number;
  };
  const Case cases[] = {
      {"copy in progress", Head::kCopying, Head::kInService, 1},
      {"copy complete, source still in service", Head::kInService, Head::kCopied, 3},
      {"copy complete, source neutralised", Head::kForeign, Head::kCopied, 3},
      {"copy complete, source erased", Head::kErased, Head::kCopied, 3},
      {"erased spare", Head::kErased, Head::kInService, 1},
      {"partly written spare", Head::kForeign, Head::kInService, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FlashBench bench;
    FormatLayout(&bench);
    PutBlockHeader(&bench, 3, k.spare_head, 3);
    PutBlockHeader(&bench, 1, k.copy_head, k.copy_number);
    const uint64_t spare_at = kvtest::kMmf1Base + 3 * kBlockSize;
    // A neutralised or partly written header is all zeros, so the one from PutBlockHeader, which
    // has only its magic changed, is overwritten here.
    if (k.spare_head == Head::kForeign) {
      const uint8_t zeros[MFM_BLOCK_HEADER_SIZE] = {};
      bench.flash.Put(spare_at, zeros, sizeof zeros);
    }
    // Whatever a partial copy left in the spare goes.
    const Bytes junk = Pattern(600, 3);
    bench.flash.Put(spare_at + kBlockSize - 1024, junk.data(), junk.size());
    // Read after the setup, because PutBlockHeader erases the block as well. The mount must then
    // add exactly one erase.
    const uint32_t erases = bench.flash.erase_count(spare_at / kBlockSize);
    MFM_Context c{};
    ASSERT_EQ(Mount(&bench, &c), 0u);
    EXPECT_EQ(c.spare_block, 3);
    EXPECT_EQ(bench.flash.erase_count(spare_at / kBlockSize), erases + 1);
    Bytes clean(kBlockSize, 0xFF);
    // A clean spare carries only the two magic bytes. Its state bytes and everything after them
    // stay erased, so this comparison also proves that the junk is gone.
    clean[0] = clean[1] = 0xB4;
    EXPECT_EQ(bench.flash.Bytes(spare_at, kBlockSize), clean);
    MFM_BlockHeader h;
    MFM_DecodeBlockHeader(bench.flash.Bytes(kvtest::kMmf1Base + kBlockSize, 16).data(), &h);
    // Holds in every case: a complete copy has been promoted, and a block that was already in
    // service has been left so.
    EXPECT_EQ(MFM_ClassifyBlockHeader(&h), MFM_BLOCK_IN_SERVICE);
    EXPECT_TRUE(LedgerHolds(&c));
    EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
    // Nothing is left to repair.
    const uint64_t ops = bench.flash.operations();
    MFM_Context again{};
    ASSERT_EQ(Mount(&bench, &again), 0u);
    // The second mount may read but must not program or erase anything, since each needless repair
    // would wear the flash.
    EXPECT_EQ(bench.flash.operations(), ops);
    EXPECT_EQ(MFM_Terminate(&bench.instance, &again), 0u);
  }
}

// Power lost while the recovery clears the header of a half-copied spare
// (the first program of the mount), the program torn so that only some bits
// change: the block must still read as no data block, and the next mount
// repairs it. Bit 0 leaves the magic (0xB4) whole; had the state bytes been
// cleared in the same program, state A would read as in service and no
// block would be left as the spare.
TEST(FfsMountVolume, ARecoveryCutWhileClearingTheSpareHeaderMountsNextTime) {
  // The magic byte 0xB4 has bits 0, 1 and 6 clear already, so the first three masks leave it
  // unchanged. With 0xFF all bits of the torn program take effect.
  for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x03}, uint8_t{0x41}, uint8_t{0xFF}}) {
    SCOPED_TRACE(testing::Message() << "torn bits " << std::hex << int(mask));
    FlashBench bench;
    FormatLayout(&bench);
    PutBlockHeader(&bench, 3, Head::kCopying, 1);
    bench.flash.CutPowerAfter(1, kvtest::NorTear::Bits(mask));
    MFM_Context cut{};
    EXPECT_NE(Mount(&bench, &cut), 0u);
    EXPECT_EQ(MFM_Terminate(&bench.instance, &cut), 0u);
    bench.flash.PowerOn();
    MFM_BlockHeader h;
    const uint64_t spare_at = kvtest::kMmf1Base + 3 * kBlockSize;
    MFM_DecodeBlockHeader(bench.flash.Bytes(spare_at, 16).data(), &h);
    // If the torn block read as in service, all four blocks would be data blocks and the next
    // mount would end with MFM_ERR_NO_SPARE.
    EXPECT_NE(MFM_ClassifyBlockHeader(&h), MFM_BLOCK_IN_SERVICE);
    MFM_Context c{};
    ASSERT_EQ(Mount(&bench, &c), 0u);
    EXPECT_EQ(c.spare_block, 3);
    EXPECT_TRUE(LedgerHolds(&c));
    EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
  }
}

// A repair the device refuses fails the mount, which unwinds.
TEST(FfsMountVolume, ARecoveryThatCannotEraseFailsTheMount) {
  FlashBench bench;
  FormatLayout(&bench);
  PutBlockHeader(&bench, 3, Head::kCopying, 0);
  // No flash operation gets through at all, unlike the previous test, where the first one is torn.
  bench.flash.CutPowerAfter(0);
  MFM_Context c{};
  EXPECT_NE(Mount(&bench, &c), 0u);
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.pbt.blocks, nullptr);
  // The recovery's working memory must be released along with the mount's tables.
  EXPECT_EQ(c.reclaim.header_bitmap, nullptr);
  EXPECT_EQ(MFM_Terminate(&bench.instance, &c), 0u);
  EXPECT_FALSE(AnyLock(&c));
  bench.flash.PowerOn();
  MFM_Context again{};
  // The interrupted copy is still on flash, so the same recovery runs again and succeeds now that
  // the device works.
  EXPECT_EQ(Mount(&bench, &again), 0u);
  EXPECT_EQ(MFM_Terminate(&bench.instance, &again), 0u);
}

// ---- corrupted images ----

TEST(FfsMountCorruption, SeededByteCorruptionsNeverCrashOrOverRead) {
  FlashBench bench;
  {
    Volume v(&bench);
    ASSERT_EQ(v.format_status(), 0u);
    for (int i = 0; i < 3; ++i) {
      MFM_DLT_ENTRY* e = v.CreateFile(("f" + std::to_string(i)).c_str());
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(v.Commit(e, MFM_DLT_FirstLink(e)), 0u);
      // Three files of 900, 1200 and 1500 data bytes, each overwritten in the middle by the next
      // write, so the image has overlapping edits for the mount to sort out.
      ASSERT_EQ(v.Write(e, kNewFileStream, kInfo, Pattern(900 + 300 * i, i)), 0u);
      ASSERT_EQ(v.Write(e, kExistingFileStream, kInfo + 100, Pattern(200, i + 5)), 0u);
    }
  }
  const Bytes image = bench.flash.Bytes(kvtest::kMmf1Base, kvtest::kMmf1Size);
  // A reclaim left unfinished (0xBA01) is finished by the mount itself, so
  // only refusals of the layout remain besides success.
  const std::set<uint32_t> allowed = {0,      0xBA00, 0xBA02, 0xBA03, 0xEF03,
                                      0xEF04, 0xEF05, 0xEF0A, 0xF026};
  // A fixed seed makes the sequence repeatable, so the seed number in a failure message leads back
  // to the same corruption.
  std::mt19937 random(42);
  std::map<uint32_t, int> seen;
  for (int seed = 0; seed < 300; ++seed) {
    // The whole partition is restored on each pass, because the last mount may have repaired
    // blocks beyond the one byte that was changed.
    bench.flash.Put(kvtest::kMmf1Base, image.data(), image.size());
    // Mostly the header areas, where a byte changes what the mount reads.
    const uint32_t block = random() % kBlocks;
    // A quarter of the passes hit anywhere in the block, a quarter hit the block header and half
    // hit the first 512 bytes. The new byte can equal the old one, in which case the image is
    // unchanged.
    const uint32_t within = seed % 4 == 0   ? random() % kBlockSize
                            : seed % 4 == 1 ? random() % MFM_BLOCK_HEADER_SIZE
                                            : random() % 512;
    const uint8_t value = static_cast<uint8_t>(random());
    bench.flash.Put(kvtest::kMmf1Base + block * kBlockSize + within, &value, 1);
    kvtest::RecordingFlash recording(&bench.flash);
    // The recorder is attached to a copy, so the second mount through bench.instance is neither
    // recorded nor counted.
    FFS_Instance instance = bench.instance;
    recording.Attach(&instance);
    MFM_Context c{};
    const MFM_MountRecord record{"mmf1", &kParams};
    const uint32_t status = MFM_Init(&instance, &c, &record);
    ++seen[status];
    EXPECT_TRUE(allowed.count(status)) << "seed " << seed << " status " << std::hex << status;
    uint32_t reads = 0;
    for (const kvtest::FlashCall& call : recording.Calls()) reads += call.kind == 'r';
    // At most one read per header slot of the volume. A cursor that loops or rereads on damaged
    // input exceeds this.
    EXPECT_LE(reads, uint32_t{kBlocks} * kSlotsPerBlock) << "seed " << seed;
    if (status == 0) {
      EXPECT_TRUE(LedgerHolds(&c)) << "seed " << seed;
    }
    MFM_Terminate(&instance, &c);
    FlashDevClose(&instance, 0);
    EXPECT_FALSE(AnyLock(&c));
    if (status == 0) {
      // Whatever the mount repaired stays repaired: the next one writes nothing.
      const uint64_t ops = bench.flash.operations();
      MFM_Context again{};
      // A repair has to be complete: the second mount of the same image must succeed without a
      // single program or erase.
      EXPECT_EQ(MFM_Init(&bench.instance, &again, &record), 0u) << "seed " << seed;
      EXPECT_EQ(bench.flash.operations(), ops) << "seed " << seed;
      MFM_Terminate(&bench.instance, &again);
    }
  }
  EXPECT_GT(seen[0], 0);
  // Both outcomes must occur. If every pass ended with the same status, the corruptions would not
  // be reaching what the mount checks.
  EXPECT_GT(seen.size(), 1u);
  for (const auto& [status, count] : seen) std::printf("status %x: %d mounts\n", status, count);
}

}  // namespace

}  // namespace mount_scan_test
