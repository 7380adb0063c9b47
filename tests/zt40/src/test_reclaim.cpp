// Block reclaim: choosing the victim, copying and merging its live records
// into the spare block, the block-header protocol under power loss and its
// repair at mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_scan.h"
#include "tests/support/soak.h"
#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "tests/zt40/src/ffs_volume_support.h"

namespace reclaim_test {

namespace {

using kvtest::FlashBench;
using kvtest::LedgerHolds;
using kvtest::NorTear;
using kvtest::ScannedRecord;
using kvtest::TableContext;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kInfo = MFM_FILE_INFO_SIZE;
constexpr uint32_t kBlockSize = 0x10000;
constexpr uint16_t kBlocks = 4;  // "mmf1": blocks 0 to 2 hold data, block 3 is the spare
constexpr uint32_t kUserA = 1001;
constexpr uint32_t kUserB = 1002;
constexpr uint8_t kValidData = mFRAG_DATA | mFRAG_VALID;  // 0x0A
constexpr uint8_t kValidInfo = mFRAG_INFO | mFRAG_VALID;  // 0x12
const MFM_MountParams kParams{3, 0};

Bytes Pattern(uint32_t size, uint32_t seed) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed * 57 + (i >> 8));
  return b;
}

Bytes InfoBytes(const char* name) {
  MFM_FileInfo info;
  MFM_MakeFileInfo(&info, 0x5F000000, MFM_ROOT_DIR_ID, 0, name);
  Bytes bytes(kInfo);
  MFM_EncodeFileInfo(&info, bytes.data());
  return bytes;
}

uint64_t ChipAddress(uint16_t block, uint32_t within = 0) {
  return kvtest::kMmf1Base + uint64_t{block} * kBlockSize + within;
}

// A freshly formatted "mmf1" on which records are placed by hand, slot by
// slot, with their data areas placed downward from each block's end as a
// mount reads them.
class Image {
 public:
  explicit Image(FlashBench* bench) : bench_(bench) {
    MFM_Context c{};
    status_ = MFM_Format(&bench->instance, &c, "mmf1");
  }
  uint32_t format_status() const { return status_; }

  // Places a record at the block's next slot; returns its data address
  // (partition-relative).
  uint32_t Add(uint16_t block, uint32_t file_id, uint32_t edit, uint8_t type, uint32_t size,
               uint32_t offset, const Bytes& data = {}) {
    const uint16_t slot = slots_[block]++;
    data_end_[block] -= MFM_Align(size, MFM_PAGE_SIZE);
    const MFM_FragHeader h{file_id, edit, MFM_FragTypeSize(type, size), offset};
    uint8_t bytes[MFM_FRAG_HEADER_SIZE];
    MFM_EncodeFragHeader(&h, bytes);
    bench_->flash.Put(ChipAddress(block, MFM_FIRST_HEADER_OFFSET + slot * MFM_HEADER_SIZE), bytes,
                      sizeof bytes);
    if (!data.empty()) bench_->flash.Put(ChipAddress(block, data_end_[block]), data.data(), size);
    return block * kBlockSize + data_end_[block];
  }
  // A file-information record of a user file.
  void AddInfo(uint16_t block, uint32_t file_id, const char* name, uint32_t edit = 0) {
    Add(block, file_id, edit, kValidInfo, kInfo, 0, InfoBytes(name));
  }

 private:
  FlashBench* bench_;
  uint32_t status_ = 0;
  uint16_t slots_[kBlocks] = {};
  uint32_t data_end_[kBlocks] = {kBlockSize, kBlockSize, kBlockSize, kBlockSize};
};

// A volume mounted through MFM_Init, with the writes and reads the stream
// interface makes.
class Session {
 public:
  explicit Session(FFS_Instance* instance)
      : instance_(instance), c_(std::make_unique<MFM_Context>()) {
    const MFM_MountRecord record{"mmf1", &kParams};
    status_ = MFM_Init(instance, c_.get(), &record);
  }
  ~Session() { MFM_Terminate(instance_, c_.get()); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint32_t status() const { return status_; }
  // Unmounts and mounts the same flash again.
  uint32_t Remount() {
    MFM_Terminate(instance_, c_.get());
    c_ = std::make_unique<MFM_Context>();
    const MFM_MountRecord record{"mmf1", &kParams};
    return status_ = MFM_Init(instance_, c_.get(), &record);
  }
  MFM_Context* get() const { return c_.get(); }
  MFM_Context* operator->() const { return c_.get(); }
  MFM_DLT_ENTRY* Entry(uint32_t file_id) const { return kvtest::EntryOf(c_.get(), file_id); }

  MFM_DLT_ENTRY* Create(const char* name) {
    uint16_t dlt_id = MFM_DLT_NO_ID;
    MFM_DLT_ENTRY* entry = nullptr;
    if (INT_DLT_FindUnusedDLTId(c_.get(), &dlt_id, &entry) != MFM_OK) return nullptr;
    entry->head_link = MFM_DLT_CLAIMED();
    entry->file_info_cnt = 0;
    entry->file_id = c_->next_file_id++;
    const Bytes info = InfoBytes(name);
    MFM_LINK* link = nullptr;
    uint32_t written = 0;
    if (INT_AllocateFlash(instance_, c_.get(), &link, &written, info.data(), 0, kInfo, entry,
                          kvtest::kNewFileStream, mFRAG_INFO) != MFM_OK) {
      return nullptr;
    }
    entry->total_size = kInfo;
    // The creating stream's close commits the information record.
    return Commit(entry, link) == MFM_OK ? entry : nullptr;
  }

  // Writes user bytes at user offset `at`: on an existing file's stream the
  // edit is committed by its commit record, on a new file's it is valid at
  // once.
  uint32_t Write(MFM_DLT_ENTRY* entry, uint32_t at, const Bytes& data, bool existing) {
    const uint32_t offset = kInfo + at;
    const uint8_t mode = existing ? kvtest::kExistingFileStream : kvtest::kNewFileStream;
    MFM_LINK* link = nullptr;
    uint32_t n = 0;
    const uint32_t total = entry->total_size;
    const uint32_t status =
        INT_AllocateFlash(instance_, c_.get(), &link, &n, data.data(), offset,
                          static_cast<uint32_t>(data.size()), entry, mode, mFRAG_DATA);
    if (status != MFM_OK || link == nullptr) return status;
    if (existing) {
      const uint32_t committed = Commit(entry, link);
      if (committed != MFM_OK) return committed;
    } else {
      link->flags = static_cast<uint8_t>((link->flags & ~0x03) | mFRAG_VALID);
    }
    if (offset == total) {
      entry->total_size = offset + n;
    } else {
      const uint32_t built = INT_DLT_BuildLinks(instance_, c_.get(), entry, MFM_NO_BLOCK, 0);
      if (built != MFM_OK) return built;
      entry->total_size = std::max(offset + n, total);
    }
    return MFM_OK;
  }

  // The two halves of a write on a new file's stream as the file interface
  // makes it: Place puts the bytes on flash (a full volume may cut it
  // short: `placed` bytes then went down), Keep makes the placed bytes part
  // of the file, also those of a write cut short.
  uint32_t Place(MFM_DLT_ENTRY* entry, uint32_t at, const Bytes& data, MFM_LINK** link,
                 uint32_t* placed) {
    *link = nullptr;
    *placed = 0;
    return INT_AllocateFlash(instance_, c_.get(), link, placed, data.data(), kInfo + at,
                             static_cast<uint32_t>(data.size()), entry, kvtest::kNewFileStream,
                             mFRAG_DATA);
  }
  uint32_t Keep(MFM_DLT_ENTRY* entry, uint32_t at, MFM_LINK* link, uint32_t placed) {
    const uint32_t offset = kInfo + at;
    const uint32_t total = entry->total_size;
    link->flags = static_cast<uint8_t>((link->flags & ~0x03) | mFRAG_VALID);
    if (offset != total) {
      const uint32_t built = INT_DLT_BuildLinks(instance_, c_.get(), entry, MFM_NO_BLOCK, 0);
      if (built != MFM_OK) return built;
    }
    entry->total_size = std::max(offset + placed, total);
    return MFM_OK;
  }

  // The commit record of the edit whose first link is `link`; the link
  // becomes valid.
  uint32_t Commit(MFM_DLT_ENTRY* entry, MFM_LINK* link) {
    MFM_LockHold hold(&c_->data_lock);
    const uint32_t status =
        INT_AllocateFlashHdr(instance_, c_.get(), link, entry->file_id, mFRAG_COMMIT);
    if (status != MFM_OK) return status;
    const bool floating = (link->flags & mFRAG_FLOAT) != 0;
    link->flags |= mFRAG_COMMIT_REQ | mFRAG_VALID;
    if (floating) INT_DLT_ValidateFloatingCommitLink(c_.get(), entry->file_id, link->edit_num);
    INT_PBT_CommitSpace(c_.get(), mMFM_BLOCK_OF(c_.get(), link->data_addr), link->flags);
    return MFM_OK;
  }

  // Internal bytes [offset, offset + count) of the file through its chain;
  // empty when the read fails.
  Bytes Read(MFM_DLT_ENTRY* entry, uint32_t offset, uint32_t count) const {
    Bytes out(count);
    MFM_LINK* cursor = MFM_DLT_FirstLink(entry);
    uint32_t start = 0;
    while (cursor != nullptr && cursor->next != nullptr && start + cursor->size <= offset) {
      start += cursor->size;
      cursor = cursor->next;
    }
    uint32_t read = 0;
    if (INT_ReadData(instance_, c_.get(), out.data(), &cursor, &start, &read, count, offset) !=
        MFM_OK) {
      return {};
    }
    out.resize(read);
    return out;
  }
  // The file's user bytes.
  Bytes Contents(MFM_DLT_ENTRY* entry) const {
    if (entry == nullptr || entry->total_size < kInfo) return {};
    if (entry->total_size == kInfo) return {};
    return Read(entry, kInfo, entry->total_size - kInfo);
  }

  uint32_t Reclaim() { return MFM_Reclaim(instance_, c_.get()); }

 private:
  FFS_Instance* instance_;
  std::unique_ptr<MFM_Context> c_;
  uint32_t status_ = 0;
};

std::vector<ScannedRecord> ScanMmf1(FlashBench& bench, const MFM_Context* c, uint16_t block) {
  return kvtest::ScanBlock(bench.flash, kvtest::kMmf1Base, c->geometry, block);
}

MFM_BlockHeader BlockHeaderOf(FlashBench& bench, uint16_t block) {
  MFM_BlockHeader h;
  MFM_DecodeBlockHeader(bench.flash.Bytes(ChipAddress(block), MFM_BLOCK_HEADER_SIZE).data(), &h);
  return h;
}
MFM_BlockState BlockStateOf(FlashBench& bench, uint16_t block) {
  const MFM_BlockHeader h = BlockHeaderOf(bench, block);
  return MFM_ClassifyBlockHeader(&h);
}

// ---- selection ----

struct SelectCase {
  const char* name;
  uint8_t mode;
  // Per block 0..3 (3 is the spare): dirty, replaced, dead headers, partly dirty, bad.
  uint32_t dirty[4];
  uint32_t replaced[4];
  uint16_t dead_headers[4];
  uint8_t partial[4];
  uint8_t bad[4];
  uint32_t status;
  uint16_t victim;
};

TEST(FfsReclaimSelect, ChoosesByModeWithItsTieRules) {
  const SelectCase cases[] = {
      {"every block clean", 1, {}, {}, {}, {}, {}, MFM_ERR_NO_RECLAIM, MFM_NO_BLOCK},
      {"every block clean, data mode", 0, {}, {}, {}, {}, {}, MFM_ERR_NO_RECLAIM, MFM_NO_BLOCK},
      {"equal dirty space: the lower block", 0, {0, 512, 512, 0}, {}, {}, {}, {}, 0, 1},
      {"equal dirty plus replaced: the lower block", 1, {0, 256, 0, 0}, {0, 0, 256, 0}, {}, {}, {}, 0, 1},
      {"partly dirty only: the higher block", 1, {}, {}, {}, {1, 0, 1, 0}, {}, 0, 2},
      {"partly dirty only, data mode", 0, {}, {}, {}, {1, 1, 0, 0}, {}, 0, 1},
      {"data mode prefers dirty over replaced", 0, {0, 256, 0, 0}, {0, 0, 4096, 0}, {}, {}, {}, 0, 1},
      {"explicit reclaim counts replaced too", 1, {0, 256, 0, 0}, {0, 0, 4096, 0}, {}, {}, {}, 0, 2},
      {"data mode without dirty space takes replaced", 0, {}, {0, 0, 300, 0}, {}, {}, {}, 0, 2},
      {"header mode adds dead headers", 2, {256, 256, 0, 0}, {}, {0, 3, 0, 0}, {}, {}, 0, 1},
      {"data mode ignores dead headers", 0, {256, 256, 0, 0}, {}, {0, 3, 0, 0}, {}, {}, 0, 0},
      {"the spare is never chosen", 1, {0, 0, 0, 9999}, {}, {}, {0, 0, 0, 1}, {}, MFM_ERR_NO_RECLAIM,
       MFM_NO_BLOCK},
      {"a bad block is never chosen", 0, {4096, 256, 0, 0}, {}, {}, {}, {1, 0, 0, 0}, 0, 1},
  };
  for (const SelectCase& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kBlockSize, 4, 3);
    for (uint16_t b = 0; b < 4; ++b) {
      c.block(b).dirty_space = k.dirty[b];
      c.block(b).replaced_data_space = k.replaced[b];
      c.nor(b).dirty_hdr_count = k.dead_headers[b];
      c.block(b).partial_dirty = k.partial[b];
      c.block(b).bad = k.bad[b];
    }
    uint16_t victim = 77;
    EXPECT_EQ(INT_RECL_SelectBlock(c.get(), &victim, k.mode), k.status);
    EXPECT_EQ(victim, k.victim);
    EXPECT_TRUE(kvtest::NoLockHeld(c.get()));
  }
  EXPECT_EQ(INT_RECL_SelectBlock(nullptr, nullptr, 0), MFM_ERR_ARGUMENT);
}

// A volume filled by appends only has nothing to reclaim: the write that
// finds no room reports the volume full and the bytes it placed.
TEST(FfsReclaimSelect, AFullVolumeWithNothingReclaimableReportsVolumeFull) {
  FlashBench bench;
  ASSERT_EQ(Image(&bench).format_status(), 0u);
  Session s(&bench.instance);
  ASSERT_EQ(s.status(), 0u);
  MFM_DLT_ENTRY* e = s.Create("big");
  ASSERT_NE(e, nullptr);
  uint32_t status = 0;
  uint32_t at = 0;
  for (int i = 0; i < 100 && status == 0; ++i) {
    status = s.Write(e, at, Pattern(8000, i), false);
    if (status == 0) at += 8000;
  }
  EXPECT_EQ(status, MFM_ERR_VOLUME_FULL);
  uint16_t victim = 0;
  EXPECT_EQ(INT_RECL_SelectBlock(s.get(), &victim, MFM_RECL_SELECT_DATA), MFM_ERR_NO_RECLAIM);
  const uint64_t ops = bench.flash.operations();
  EXPECT_EQ(s.Reclaim(), 0u);
  EXPECT_EQ(bench.flash.operations(), ops);
  EXPECT_TRUE(LedgerHolds(s.get()));
}

// Replaced bytes that every block must keep (large fragments with small
// overlays elsewhere) give no room when reclaimed: the write that needs room
// ends with volume full instead of reclaiming the same bytes back and forth.
TEST(FfsReclaimSelect, AReclaimThatGainsNoRoomEndsTheWriteWithVolumeFull) {
  FlashBench bench;
  Image image(&bench);
  ASSERT_EQ(image.format_status(), 0u);
  Bytes model;
  image.AddInfo(0, kUserA, "a");
  for (uint16_t b = 0; b < 3; ++b) {
    const Bytes big = Pattern(64000, b);
    image.Add(b, kUserA, 1 + 2 * b, kValidData, 64000, kInfo + 64000 * b, big);
    model.insert(model.end(), big.begin(), big.end());
  }
  for (uint16_t b = 1; b < 3; ++b) {
    const Bytes patch = Pattern(100, 10 + b);
    const uint32_t at = 64000 * (b - 1) + 1000;
    image.Add(b, kUserA, 2 + 2 * b, kValidData, 100, kInfo + at, patch);
    std::copy(patch.begin(), patch.end(), model.begin() + at);
  }
  Session s(&bench.instance);
  ASSERT_EQ(s.status(), 0u);
  MFM_DLT_ENTRY* a = s.Entry(kUserA);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(s.Contents(a), model);
  uint32_t status = 0;
  for (int i = 0; i < 40 && status == 0; ++i) {
    const Bytes more = Pattern(700, 20 + i);
    status = s.Write(a, static_cast<uint32_t>(model.size()), more, false);
    if (status == 0) model.insert(model.end(), more.begin(), more.end());
  }
  EXPECT_EQ(status, MFM_ERR_VOLUME_FULL);
  EXPECT_EQ(s.Contents(a), model);
  EXPECT_TRUE(LedgerHolds(s.get()));
  // An explicit reclaim still runs.
  const uint64_t erases = bench.flash.erases();
  EXPECT_EQ(s.Reclaim(), 0u);
  EXPECT_EQ(bench.flash.erases(), erases + 1);
  EXPECT_EQ(s.Contents(a), model);
}

// Once a reclaim has gained nothing, allocation stops reclaiming for
// replaced bytes alone; bytes replaced after that may be gained, so the next
// write that needs room reclaims again, without a remount. Here the bytes a
// write cut short by the full volume placed replace a page of a fragment in
// their own block, which a reclaim of that block merges away. Only replaced
// bytes grow: dead bytes (a delete, a truncation) are reclaimed in any case.
TEST(FfsReclaimSelect, BytesReplacedAfterAFruitlessReclaimLetTheNextWriteReclaimAgain) {
  FlashBench bench;
  Image image(&bench);
  ASSERT_EQ(image.format_status(), 0u);
  // Blocks 0 and 1 full; block 2 keeps one free page next to the room a
  // mount keeps for file information. The patch in block 1 replaces bytes
  // of block 0's fragment that block 0 must keep.
  const uint32_t s0 = 65024, s1 = 65024, s2 = 64768;
  const Bytes f0 = Pattern(s0, 0), f1 = Pattern(s1, 1), f2 = Pattern(s2, 2);
  const Bytes patch = Pattern(100, 3);
  image.AddInfo(0, kUserA, "a");
  image.Add(0, kUserA, 1, kValidData, s0, kInfo, f0);
  image.Add(1, kUserA, 2, kValidData, s1, kInfo + s0, f1);
  image.Add(1, kUserA, 3, kValidData, 100, kInfo + 3000, patch);
  image.Add(2, kUserA, 4, kValidData, s2, kInfo + s0 + s1, f2);
  Bytes model = f0;
  model.insert(model.end(), f1.begin(), f1.end());
  model.insert(model.end(), f2.begin(), f2.end());
  std::copy(patch.begin(), patch.end(), model.begin() + 3000);
  Session s(&bench.instance);
  ASSERT_EQ(s.status(), 0u);
  MFM_DLT_ENTRY* a = s.Entry(kUserA);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(s.Contents(a), model);
  ASSERT_EQ(s->pbt.blocks[2].free_space, MFM_PAGE_SIZE);

  // An overwrite inside block 2's fragment places its first page, then
  // reclaims block 0 for the rest and gains nothing: volume full.
  const uint32_t at = s0 + s1 + 1024;
  const Bytes over = Pattern(768, 4);
  MFM_LINK* link = nullptr;
  uint32_t placed = 0;
  const uint64_t erases = bench.flash.erases();
  ASSERT_EQ(s.Place(a, at, over, &link, &placed), MFM_ERR_VOLUME_FULL);
  ASSERT_NE(link, nullptr);
  ASSERT_EQ(placed, MFM_PAGE_SIZE);
  EXPECT_EQ(bench.flash.erases(), erases + 1);
  uint16_t victim = 0;
  ASSERT_EQ(INT_RECL_SelectBlock(s.get(), &victim, MFM_RECL_SELECT_DATA), MFM_ERR_NO_RECLAIM);
  ASSERT_EQ(INT_RECL_SelectBlock(s.get(), &victim, MFM_RECL_SELECT_ANY), 0u);

  // The placed page becomes part of the file: it replaces a page of block
  // 2's fragment, no byte goes dead, and allocation may reclaim again.
  ASSERT_EQ(s.Keep(a, at, link, placed), 0u);
  std::copy(over.begin(), over.begin() + placed, model.begin() + at);
  EXPECT_EQ(s.Contents(a), model);
  EXPECT_EQ(s->pbt.blocks[2].replaced_data_space, MFM_PAGE_SIZE);
  for (uint16_t b = 0; b < kBlocks; ++b) EXPECT_EQ(s->pbt.blocks[b].dirty_space, 0u) << b;
  EXPECT_EQ(INT_RECL_SelectBlock(s.get(), &victim, MFM_RECL_SELECT_DATA), 0u);
  EXPECT_EQ(victim, 2);

  // An append finds no room, reclaims block 2 and is written whole.
  const Bytes more = Pattern(200, 5);
  ASSERT_EQ(s.Write(a, static_cast<uint32_t>(model.size()), more, false), 0u);
  model.insert(model.end(), more.begin(), more.end());
  EXPECT_EQ(bench.flash.erases(), erases + 2);
  EXPECT_EQ(s.Contents(a), model);
  EXPECT_TRUE(LedgerHolds(s.get()));
  ASSERT_EQ(s.Remount(), 0u);
  EXPECT_EQ(s.Contents(s.Entry(kUserA)), model);
}

TEST(FfsReclaimBlock, ABlockWithNothingReclaimableAnswers0AndWritesNothing) {
  FlashBench bench;
  Image image(&bench);
  ASSERT_EQ(image.format_status(), 0u);
  image.AddInfo(0, kUserA, "a");
  image.Add(0, kUserA, 1, kValidData, 500, kInfo, Pattern(500, 1));
  Session s(&bench.instance);
  ASSERT_EQ(s.status(), 0u);
  const uint64_t ops = bench.flash.operations();
  for (uint16_t block : {uint16_t{0}, uint16_t{1}, s->spare_block}) {
    EXPECT_EQ(INT_RECL_ReclaimBlock(&bench.instance, s.get(), block, 0), 0u) << block;
  }
  EXPECT_EQ(bench.flash.operations(), ops);
  EXPECT_EQ(s->spare_block, 3);
  EXPECT_EQ(INT_RECL_ReclaimBlock(&bench.instance, nullptr, 0, 0), MFM_ERR_ARGUMENT);
}

// ---- the copy and the merge ----

// Writes into a data area of the spare, in order, as (offset in the area, length).
std::vector<std::pair<uint32_t, uint32_t>> WritesInto(const std::vector<kvtest::FlashCall>& calls,
                                                      uint64_t area, uint32_t size) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const kvtest::FlashCall& call : calls) {
    const uint64_t at = call.address;
    if (call.kind == 'w' && at >= area && at < area + size) {
      out.emplace_back(static_cast<uint32_t>(at - area), call.length);
    }
  }
  return out;
}

struct Recorded {
  FlashBench bench;
  kvtest::RecordingFlash recording{&bench.flash};
  FFS_Instance instance;
  Recorded() : instance(bench.instance) { recording.Attach(&instance); }
};

TEST(FfsReclaimMerge, TenSmallAppendsBecomeOneRecordAssembledPageByPage) {
  Recorded r;
  Image image(&r.bench);
  ASSERT_EQ(image.format_status(), 0u);
  Bytes expected;
  for (uint32_t i = 0; i < 10; ++i) {
    const Bytes piece = Pattern(100, i);
    image.Add(0, kUserA, i + 1, kValidData, 100, kInfo + 100 * i, piece);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  // A record of another file overwritten in block 1 makes block 0 dirty.
  image.Add(0, kUserB, 1, kValidData, 300, kInfo, Pattern(300, 50));
  image.AddInfo(1, kUserA, "a");
  image.AddInfo(1, kUserB, "b");
  image.Add(1, kUserB, 2, kValidData, 300, kInfo, Pattern(300, 51));
  Session s(&r.instance);
  ASSERT_EQ(s.status(), 0u);
  MFM_DLT_ENTRY* a = s.Entry(kUserA);
  ASSERT_NE(a, nullptr);
  const uint32_t ibc = a->ibc;
  const size_t before = r.recording.Calls().size();

  ASSERT_EQ(INT_RECL_ReclaimBlock(&r.instance, s.get(), 0, 0), 0u);
  EXPECT_EQ(s->spare_block, 0);
  const std::vector<ScannedRecord> copied = ScanMmf1(r.bench, s.get(), 3);
  ASSERT_EQ(copied.size(), 1u);  // block 0's record of file B was dead
  const ScannedRecord& m = copied[0];
  EXPECT_EQ(m.file_id, kUserA);
  EXPECT_EQ(m.offset, kInfo);
  EXPECT_EQ(m.size, 1000u);
  EXPECT_EQ(m.edit_num, 10u);
  EXPECT_EQ(m.type, kValidData);
  EXPECT_EQ(m.data_addr, 3 * kBlockSize + kBlockSize - 1024);  // a four-page data area
  EXPECT_EQ(r.bench.flash.Bytes(ChipAddress(3, kBlockSize - 1024), 1000), expected);
  // Every page assembled in the page buffer, the last one with 232 bytes.
  const std::vector<kvtest::FlashCall> all = r.recording.Calls();
  const std::vector<kvtest::FlashCall> calls(all.begin() + before, all.end());
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 256}, {256, 256}, {512, 256},
                                                           {768, 232}};
  EXPECT_EQ(WritesInto(calls, ChipAddress(3, kBlockSize - 1024), 1024), want);
  // Slots 0 to 9 were consumed by the merge, slot 10 was not.
  EXPECT_EQ(s->reclaim.header_bitmap[0], 0x3FFu);
  // One link covers the file's data, valid, at the copy.
  const MFM_LINK* data = MFM_DLT_FirstLink(a)->next;
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->data_addr, m.data_addr);
  EXPECT_EQ(data->size, 1000u);
  EXPECT_EQ(data->next, nullptr);
  EXPECT_EQ(s.Contents(a), expected);
  EXPECT_EQ(a->ibc, ibc);
  EXPECT_TRUE(LedgerHolds(s.get()));
  EXPECT_TRUE(kvtest::NoLockHeld(s.get()));

  // A mount reads the same from the new layout.
  ASSERT_EQ(s.Remount(), 0u);
  EXPECT_EQ(s.Contents(s.Entry(kUserA)), expected);
  EXPECT_EQ(s.Contents(s.Entry(kUserB)), Pattern(300, 51));
}

TEST(FfsReclaimMerge, LargeFragmentsGoFlashToFlashAroundOneAssembledPage) {
  Recorded r;
  Image image(&r.bench);
  ASSERT_EQ(image.format_status(), 0u);
  Bytes expected;
  uint32_t offset = kInfo;
  uint32_t edit = 1;
  for (uint32_t size : {600u, 100u, 700u}) {
    const Bytes piece = Pattern(size, edit);
    image.Add(0, kUserA, edit++, kValidData, size, offset, piece);
    offset += size;
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  image.Add(0, kUserB, 1, kValidData, 300, kInfo, Pattern(300, 50));
  image.AddInfo(1, kUserA, "a");
  image.AddInfo(1, kUserB, "b");
  image.Add(1, kUserB, 2, kValidData, 300, kInfo, Pattern(300, 51));
  Session s(&r.instance);
  ASSERT_EQ(s.status(), 0u);
  const size_t before = r.recording.Calls().size();
  ASSERT_EQ(INT_RECL_ReclaimBlock(&r.instance, s.get(), 0, 0), 0u);

  const std::vector<ScannedRecord> copied = ScanMmf1(r.bench, s.get(), 3);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].size, 1400u);
  EXPECT_EQ(copied[0].edit_num, 3u);
  const uint64_t area = ChipAddress(3, copied[0].data_addr - 3 * kBlockSize);
  const std::vector<kvtest::FlashCall> all = r.recording.Calls();
  const std::vector<kvtest::FlashCall> calls(all.begin() + before, all.end());
  // 512 bytes flash to flash, one page of 88 + 100 + 68 from the buffer,
  // then 632 bytes flash to flash (through the one-page copy buffer).
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0, 256}, {256, 256}, {512, 256}, {768, 256}, {1024, 256}, {1280, 120}};
  EXPECT_EQ(WritesInto(calls, area, 1536), want);
  std::vector<uint32_t> assembled;
  for (const kvtest::FlashCall& call : calls) {
    if (call.kind == 'r' && call.length != 256 && call.length != MFM_FRAG_HEADER_SIZE &&
        call.length != MFM_BLOCK_HEADER_SIZE) {
      assembled.push_back(call.length);
    }
  }
  EXPECT_EQ(assembled, (std::vector<uint32_t>{88, 100, 68, 120}));
  EXPECT_EQ(r.bench.flash.Bytes(area, 1400), expected);
  EXPECT_EQ(s.Contents(s.Entry(kUserA)), expected);
  EXPECT_TRUE(LedgerHolds(s.get()));
}

// The bytes a newer record elsewhere hides are left behind: the fragment is
// copied as the range the file still reads from it, its stale count goes.
TEST(FfsReclaimMerge, AFragmentOverwrittenElsewhereIsCopiedAsTheBytesItStillHolds) {
  FlashBench bench;
  Image image(&bench);
  ASSERT_EQ(image.format_status(), 0u);
  const Bytes old_bytes = Pattern(300, 1);
  const Bytes new_bytes = Pattern(200, 2);
  image.Add(0, kUserA, 1, kValidData, 300, kInfo, old_bytes);
  image.AddInfo(1, kUserA, "a");
  image.Add(1, kUserA, 2, kValidData, 200, kInfo + 100, new_bytes);
  Session s(&bench.instance);
  ASSERT_EQ(s.status(), 0u);
  MFM_DLT_ENTRY* a = s.Entry(kUserA);
  ASSERT_NE(a, nullptr);
  Bytes expected(old_bytes.begin(), old_bytes.begin() + 100);
  expected.insert(expected.end(), new_bytes.begin(), new_bytes.end());
  ASSERT_EQ(s.Contents(a), expected);
  const uint32_t ibc = a->ibc;
  EXPECT_EQ(ibc, 200u);

  ASSERT_EQ(s.Reclaim(), 0u);  // block 0 holds the only replaced bytes
  EXPECT_EQ(s->spare_block, 0);
  const std::vector<ScannedRecord> copied = ScanMmf1(bench, s.get(), 3);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].size, 100u);
  EXPECT_EQ(copied[0].edit_num, 1u);
  EXPECT_EQ(copied[0].type, kValidData);
  const uint64_t area = ChipAddress(3, copied[0].data_addr - 3 * kBlockSize);
  EXPECT_EQ(bench.flash.Bytes(area, 100), Bytes(old_bytes.begin(), old_bytes.begin() + 100));
  EXPECT_EQ(a->ibc, 0u);
  EXPECT_EQ(s.Contents(a), expected);
  EXPECT_TRUE(LedgerHolds(s.get()));
  EXPECT_EQ(s->pbt.blocks[3].replaced_data_space, 0u);
  ASSERT_EQ(s.Remount(), 0u);
  EXPECT_EQ(s.Contents(s.Entry(kUserA)), expected);
}

// ---- header-only records ----

TEST(FfsReclaimRecords, ACommitRecordIsCopiedOnlyWhileItsEditKeepsItsCommitLink) {
  for (const bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "edit overwritten" : "edit live");
    FlashBench bench;
    Image image(&bench);
    ASSERT_EQ(image.format_status(), 0u);
    image.AddInfo(0, kUserA, "a");
    const Bytes first = Pattern(400, 1);
    // A committed edit whose commit record lies in block 1 (0x0D / 0x1C).
    image.Add(0, kUserA, 1, mFRAG_DATA | mFRAG_COMMIT_REQ | mFRAG_FLOAT, 400, kInfo, first);
    image.Add(1, kUserA, 1, mFRAG_COMMIT | mFRAG_FLOAT, 0, MFM_OFFSET_NONE);
    // Block 1 also holds a dead record.
    image.AddInfo(1, kUserB, "b");
    image.Add(1, kUserB, 1, kValidData, 300, kInfo, Pattern(300, 3));
    image.Add(2, kUserB, 2, kValidData, 300, kInfo, Pattern(300, 4));
    Session s(&bench.instance);
    ASSERT_EQ(s.status(), 0u);
    MFM_DLT_ENTRY* a = s.Entry(kUserA);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(s->dlt.commit_links, nullptr);
    Bytes expected = first;
    if (overwritten) {
      expected = Pattern(400, 9);
      ASSERT_EQ(s.Write(a, 0, expected, false), 0u);
      EXPECT_EQ(s->dlt.commit_links, nullptr);
    }
    ASSERT_EQ(INT_RECL_ReclaimBlock(&bench.instance, s.get(), 1, 0), 0u);
    bool commit_copied = false;
    for (const ScannedRecord& rec : ScanMmf1(bench, s.get(), 3)) {
      commit_copied |= MFM_FragKindOf(rec.type) == mFRAG_COMMIT && rec.file_id == kUserA;
    }
    EXPECT_EQ(commit_copied, !overwritten);
    EXPECT_TRUE(LedgerHolds(s.get()));
    EXPECT_EQ(s.Contents(a), expected);
    ASSERT_EQ(s.Remount(), 0u);
    EXPECT_EQ(s.Contents(s.Entry(kUserA)), expected);
  }
}

TEST(FfsReclaimRecords, ACommittedFloatingFragmentIsCopiedValidAndDropsItsCommitLink) {
  FlashBench bench;
  Image image(&bench);
  ASSERT_EQ(image.format_status(), 0u);
  image.AddInfo(1, kUserA, "a");
  const Bytes data = Pattern(400, 1);
  image.Add(0, kUserA, 1, mFRAG_DATA | mFRAG_COMMIT_REQ | mFRAG_FLOAT, 400, kInfo, data);
  image.Add(1, kUserA, 1, mFRAG_COMMIT | mFRAG_FLOAT, 0, MFM_OFFSET_NONE);
  image.AddInfo(0, kUserB, "b");
  image.Add(0, kUserB, 1, kValidData, 300, kInfo, Pattern(300, 3));
  image.Add(2, kUserB, 2, kValidData, 300, kInfo, Pattern(300, 4));
  Session s(&bench.instance);
  ASSERT_EQ(s.status(), 0u);
  ASSERT_NE(s->dlt.commit_links, nullptr);
  const uint16_t dead_before = s->pbt.nor_blocks[1].dirty_hdr_count;
  ASSERT_EQ(INT_RECL_ReclaimBlock(&bench.instance, s.get(), 0, 0), 0u);
  EXPECT_EQ(s->dlt.commit_links, nullptr);
  EXPECT_EQ(s->pbt.nor_blocks[1].dirty_hdr_count, dead_before + 1);  // the commit record died
  const std::vector<ScannedRecord> copied = ScanMmf1(bench, s.get(), 3);
  ASSERT_EQ(copied.size(), 2u);  // the data record and file B's information record
  EXPECT_EQ(copied[0].file_id, kUserA);
  EXPECT_EQ(copied[0].type, kValidData);
  EXPECT_TRUE(LedgerHolds(s.get()));
  ASSERT_EQ(s.Remount(), 0u);
  EXPECT_EQ(s.Contents(s.Entry(kUserA)), data);
}

TEST(FfsReclaimRecords, ADeleteRecordStaysWhileInformationRecordsOfItsFileRemain) {
  FlashBench bench;
  Image image(&bench);
  ASSERT_EQ(image.format_status(), 0u);
  image.AddInfo(0, kUserA, "gone");
  image.Add(0, kUserA, 1, kValidData, 500, kInfo, Pattern(500, 1));
  image.AddInfo(0, kUserB, "kept");
  image.Add(1, kUserA, MFM_EDIT_NUM_DELETE, mFRAG_DELETE, 0, MFM_OFFSET_NONE);
  // A dead record makes block 1 worth reclaiming first.
  image.Add(1, kUserB, 1, kValidData, 300, kInfo, Pattern(300, 3));
  image.Add(2, kUserB, 2, kValidData, 300, kInfo, Pattern(300, 4));
  Session s(&bench.instance);
  ASSERT_EQ(s.status(), 0u);
  ASSERT_NE(s.Entry(kUserA), nullptr);
  ASSERT_NE(s.Entry(kUserA)->file_info_cnt, 0);

  auto delete_records = [&](uint16_t block) {
    int n = 0;
    for (const ScannedRecord& rec : ScanMmf1(bench, s.get(), block)) {
      n += MFM_FragKindOf(rec.type) == mFRAG_DELETE && rec.file_id == kUserA;
    }
    return n;
  };
  // Block 1: the file's information record is still in block 0.
  ASSERT_EQ(INT_RECL_ReclaimBlock(&bench.instance, s.get(), 1, 0), 0u);
  EXPECT_EQ(delete_records(3), 1);
  EXPECT_TRUE(LedgerHolds(s.get()));
  // Block 0: the information record goes, and with it the file.
  ASSERT_EQ(INT_RECL_ReclaimBlock(&bench.instance, s.get(), 0, 0), 0u);
  EXPECT_EQ(s.Entry(kUserA), nullptr);
  EXPECT_TRUE(LedgerHolds(s.get()));
  // Block 3, where the delete record was copied: now it is dropped.
  ASSERT_EQ(s->spare_block, 0);
  ASSERT_EQ(INT_RECL_ReclaimBlock(&bench.instance, s.get(), 3, 0), 0u);
  EXPECT_EQ(delete_records(0), 0);
  EXPECT_TRUE(LedgerHolds(s.get()));
  ASSERT_EQ(s.Remount(), 0u);
  EXPECT_EQ(s.Entry(kUserA), nullptr);
  EXPECT_EQ(s.Contents(s.Entry(kUserB)), Pattern(300, 4));
}

// ---- many rewrites on a small volume ----

struct FileModel {
  uint32_t file_id;
  Bytes bytes;
};

::testing::AssertionResult FilesRead(const Session& s, const std::vector<FileModel>& files) {
  for (const FileModel& f : files) {
    MFM_DLT_ENTRY* e = s.Entry(f.file_id);
    if (e == nullptr) return ::testing::AssertionFailure() << "file " << f.file_id << " missing";
    if (e->total_size != kInfo + f.bytes.size()) {
      return ::testing::AssertionFailure() << "file " << f.file_id << " size " << e->total_size
                                           << ", expected " << kInfo + f.bytes.size();
    }
    const Bytes got = s.Contents(e);
    if (got != f.bytes) {
      size_t at = 0;
      while (at < got.size() && at < f.bytes.size() && got[at] == f.bytes[at]) ++at;
      return ::testing::AssertionFailure()
             << "file " << f.file_id << " differs at byte " << at << " (read " << got.size() << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Random writes (overwrites and appends, committed or valid at once) of
// four files until several times the volume's size went through it.
struct RewriteCase {
  uint32_t seed;
  uint32_t max_length;  // of one write
  uint32_t reach;       // writes start within the first `reach` user bytes
  uint32_t cap;         // a file larger than this is rewritten from its start
};

void RewriteManyTimes(const RewriteCase& k) {
  FlashBench bench;
  ASSERT_EQ(Image(&bench).format_status(), 0u);
  auto s = std::make_unique<Session>(&bench.instance);
  ASSERT_EQ(s->status(), 0u);
  std::vector<FileModel> files;
  for (int i = 0; i < 4; ++i) {
    MFM_DLT_ENTRY* e = s->Create(("f" + std::to_string(i)).c_str());
    ASSERT_NE(e, nullptr);
    files.push_back({e->file_id, {}});
  }
  std::mt19937 rng(k.seed);
  uint64_t written = 0;
  int reclaims = 0;
  int remounts = 0;
  // Twice the volume under CTest already reclaims every block several times
  // and remounts often; soaking writes five times it per round.
  const uint64_t volumes = kvtest::SoakCount(2, 5, "KV_FFS_SOAK");
  for (int step = 0; written < volumes * kvtest::kMmf1Size; ++step) {
    FileModel& f = files[rng() % files.size()];
    const uint32_t size = static_cast<uint32_t>(f.bytes.size());
    uint32_t at = size == 0 ? 0 : rng() % (std::min<uint32_t>(size, k.reach) + 1);
    if (size > k.cap) at = rng() % 2000;  // keep the files small
    const uint32_t length = 1 + rng() % k.max_length;
    const Bytes data = Pattern(length, static_cast<uint32_t>(step));
    const uint16_t spare = (*s)->spare_block;
    const bool existing = step % 3 != 0;
    std::string dump;
    for (const MFM_LINK* l = MFM_DLT_FirstLink(s->Entry(f.file_id)); l; l = l->next) {
      char b[200];
      std::snprintf(b, sizeof b, "[off %u size %u orig %u fs %u blk %u frag %x data %x e %u fl %x]\n", l->offset, l->size, l->orig_size, l->offset - (l->data_addr - l->frag_addr), l->frag_addr >> 16, l->frag_addr, l->data_addr, l->edit_num, l->flags);
      dump += b;
    }
    ASSERT_EQ(s->Write(s->Entry(f.file_id), at, data, existing), 0u) << "step " << step << " at " << at + 48 << " len " << length << " total " << s->Entry(f.file_id)->total_size << "\n" << dump;
    if (f.bytes.size() < at + length) f.bytes.resize(at + length);
    std::copy(data.begin(), data.end(), f.bytes.begin() + at);
    written += length;
    if ((*s)->spare_block != spare) {
      ++reclaims;
      ASSERT_TRUE(FilesRead(*s, files)) << "after the reclaim in step " << step;
      ASSERT_TRUE(LedgerHolds(s->get())) << "step " << step;
    }
    if (step % 40 == 39) {
      const uint16_t before = (*s)->spare_block;
      ASSERT_EQ(s->Reclaim(), 0u);
      reclaims += (*s)->spare_block != before;
      ASSERT_TRUE(FilesRead(*s, files)) << "after an explicit reclaim in step " << step;
      ASSERT_EQ(s->Remount(), 0u) << "remount at step " << step;
      ++remounts;
      ASSERT_TRUE(FilesRead(*s, files)) << "after the remount at step " << step;
      ASSERT_TRUE(LedgerHolds(s->get()));
    }
  }
  std::printf("seed %u: %d reclaims, %d remounts\n", k.seed, reclaims, remounts);
  EXPECT_GT(reclaims, 10);
  EXPECT_GT(remounts, 3);
  EXPECT_EQ(bench.flash.violations(), 0u);
}

TEST(FfsReclaimVolume, FilesRewrittenManyTimesTheVolumeSizeReadBackAfterEveryReclaim) {
  const RewriteCase cases[] = {
      {7, 2500, 9000, 12000},   // large writes anywhere
      {11, 300, 9000, 12000},   // small writes: many small fragments to merge
      {23, 400, 100000, 5000},  // mostly small appends
  };
  for (const RewriteCase& k : cases) {
    SCOPED_TRACE("seed " + std::to_string(k.seed));
    RewriteManyTimes(k);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(FfsReclaimVolume, DeletingEverythingAndReclaimingRestoresTheFormattedFreeSpace) {
  FlashBench bench;
  ASSERT_EQ(Image(&bench).format_status(), 0u);
  uint64_t fresh_free = 0, dirty = 0, used = 0;
  {
    Session s(&bench.instance);
    ASSERT_EQ(s.status(), 0u);
    ASSERT_EQ(MFM_Statistics(s.get(), &fresh_free, &dirty, &used), 0u);
    for (int i = 0; i < 6; ++i) {
      MFM_DLT_ENTRY* e = s.Create(("f" + std::to_string(i)).c_str());
      ASSERT_NE(e, nullptr);
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(s.Write(e, k * 500, Pattern(3000, i * 10 + k), k % 2 == 1), 0u);
      }
    }
    for (int i = 0; i < 6; ++i) {
      MFM_DLT_ENTRY* e = s.Entry(MFM_FIRST_USER_FILE_ID + i);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(INT_DeAllocateFlash(&bench.instance, s.get(), e, MFM_DEALLOC_WRITE_DELETE), 0u);
    }
    int rounds = 0;
    uint16_t victim = 0;
    while (INT_RECL_SelectBlock(s.get(), &victim, MFM_RECL_SELECT_ANY) == 0 && rounds < 20) {
      ASSERT_EQ(s.Reclaim(), 0u);
      ASSERT_TRUE(LedgerHolds(s.get()));
      ++rounds;
    }
    EXPECT_LT(rounds, 20);
    uint64_t free_bytes = 0;
    ASSERT_EQ(MFM_Statistics(s.get(), &free_bytes, &dirty, &used), 0u);
    EXPECT_EQ(free_bytes, fresh_free);
    EXPECT_EQ(dirty, 0u);
    for (uint16_t b = 0; b < kBlocks; ++b) {
      if (b != s->spare_block) {
        EXPECT_TRUE(ScanMmf1(bench, s.get(), b).empty()) << "block " << b;
      }
    }
  }
  Session again(&bench.instance);
  ASSERT_EQ(again.status(), 0u);
  uint64_t free_bytes = 0;
  ASSERT_EQ(MFM_Statistics(again.get(), &free_bytes, &dirty, &used), 0u);
  EXPECT_EQ(free_bytes, fresh_free);
}

// ---- power loss ----

// A volume with two files whose reclaim copies, merges and drops records:
// file A was written in small appends and partly overwritten, file B
// rewritten whole.
struct PreparedVolume {
  FlashBench bench;
  std::vector<FileModel> files;
  Bytes image;
  PreparedVolume() {
    EXPECT_EQ(Image(&bench).format_status(), 0u);
    Session s(&bench.instance);
    EXPECT_EQ(s.status(), 0u);
    MFM_DLT_ENTRY* a = s.Create("a");
    MFM_DLT_ENTRY* b = s.Create("b");
    files = {{a->file_id, {}}, {b->file_id, {}}};
    for (uint32_t i = 0; i < 8; ++i) {
      const Bytes piece = Pattern(150, i);
      EXPECT_EQ(s.Write(a, i * 150, piece, false), 0u);
      files[0].bytes.insert(files[0].bytes.end(), piece.begin(), piece.end());
    }
    const Bytes patch = Pattern(200, 40);
    EXPECT_EQ(s.Write(a, 500, patch, true), 0u);
    std::copy(patch.begin(), patch.end(), files[0].bytes.begin() + 500);
    for (int k = 0; k < 3; ++k) {
      files[1].bytes = Pattern(2000, 60 + k);
      EXPECT_EQ(s.Write(b, 0, files[1].bytes, k != 0), 0u);
    }
    EXPECT_TRUE(FilesRead(s, files));
    image = bench.flash.Bytes(kvtest::kMmf1Base, kvtest::kMmf1Size);
  }
  void Restore() {
    bench.flash.PowerOn();
    bench.flash.Put(kvtest::kMmf1Base, image.data(), image.size());
  }
  // The flash operations of one whole reclaim of the volume (left
  // reclaimed: Restore() puts the prepared image back).
  void CountReclaimOperations(uint64_t* operations) {
    Session s(&bench.instance);
    ASSERT_EQ(s.status(), 0u);
    const uint64_t before = bench.flash.operations();
    ASSERT_EQ(s.Reclaim(), 0u);
    *operations = bench.flash.operations() - before;
  }
};

TEST(FfsReclaimPowerLoss, ACutAtEveryFlashOperationOfAReclaimIsRepairedAtTheNextMount) {
  PreparedVolume p;
  uint64_t operations = 0;
  {
    Session s(&p.bench.instance);
    ASSERT_EQ(s.status(), 0u);
    const uint16_t spare = s->spare_block;
    const uint64_t before = p.bench.flash.operations();
    ASSERT_EQ(s.Reclaim(), 0u);
    operations = p.bench.flash.operations() - before;
    ASSERT_TRUE(FilesRead(s, p.files));
    // The reclaim merged file A's small appends.
    uint32_t largest = 0;
    for (const ScannedRecord& rec : ScanMmf1(p.bench, s.get(), spare)) {
      if (rec.file_id == p.files[0].file_id && MFM_FragKindOf(rec.type) == mFRAG_DATA) {
        largest = std::max(largest, rec.size);
      }
    }
    EXPECT_GT(largest, 150u);
  }
  ASSERT_GT(operations, 8u);
  const NorTear tears[] = {NorTear{}, NorTear::Prefix(5), NorTear::Random(3)};
  for (uint64_t n = 1; n <= operations; ++n) {
    for (const NorTear& tear : tears) {
      SCOPED_TRACE("cut at operation " + std::to_string(n) + " tear " +
                   std::to_string(static_cast<int>(tear.kind)));
      p.Restore();
      {
        Session s(&p.bench.instance);
        ASSERT_EQ(s.status(), 0u);
        p.bench.flash.CutPowerAfter(n, tear);
        const uint32_t status = s.Reclaim();
        if (n < operations || tear.kind != NorTear::kNone) {
          EXPECT_NE(status, 0u);
          // The spare may hold a partial copy: no further reclaim copies
          // into it (the erase or release it starts with fails without
          // power).
          uint16_t victim = 0;
          if (INT_RECL_SelectBlock(s.get(), &victim, MFM_RECL_SELECT_ANY) == MFM_OK) {
            const uint64_t refused = p.bench.flash.refused_without_power();
            EXPECT_NE(INT_RECL_ReclaimBlock(&p.bench.instance, s.get(), victim, 0), 0u);
            EXPECT_GT(p.bench.flash.refused_without_power(), refused);
          }
        }
      }
      p.bench.flash.PowerOn();
      Session s(&p.bench.instance);
      ASSERT_EQ(s.status(), 0u);
      ASSERT_TRUE(FilesRead(s, p.files));
      ASSERT_TRUE(LedgerHolds(s.get()));
      ASSERT_EQ(s.Reclaim(), 0u);
      ASSERT_TRUE(FilesRead(s, p.files));
    }
  }
  EXPECT_EQ(p.bench.flash.violations(), 0u);
}

// Every link of the files' chains and truncate lists: where it lives and
// what it holds.
struct LinkState {
  const MFM_LINK* at;
  const MFM_LINK* next;
  uint32_t data_addr, frag_addr, size, orig_size, offset, edit_num;
  uint16_t hdr_index;
  uint8_t flags;
  bool operator==(const LinkState&) const = default;
};
std::vector<LinkState> LinksOf(const Session& s, const std::vector<FileModel>& files) {
  std::vector<LinkState> out;
  auto add = [&out](const MFM_LINK* l) {
    for (; l != nullptr; l = l->next) {
      out.push_back({l, l->next, l->data_addr, l->frag_addr, l->size, l->orig_size, l->offset,
                     l->edit_num, l->hdr_index, l->flags});
    }
  };
  for (const FileModel& f : files) {
    const MFM_DLT_ENTRY* e = s.Entry(f.file_id);
    if (e == nullptr) continue;
    add(MFM_DLT_FirstLink(e));
    add(e->trunc_link);
  }
  return out;
}
// The block table's figures, block by block.
std::vector<std::vector<uint32_t>> BlockFigures(const Session& s) {
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t b = 0; b < s->geometry.MFM_BlockCount; ++b) {
    const MFM_PBT_ENTRY& e = s->pbt.blocks[b];
    const MFM_PBT_NOR_ENTRY& n = s->pbt.nor_blocks[b];
    out.push_back({e.free_space, e.dirty_space, e.used_space, e.replaced_data_space,
                   e.reserved_space, e.hdr_count, e.partial_dirty, e.write_failed,
                   n.dirty_data_space, n.free_hdr_count, n.dirty_hdr_count, n.reserved_hdr_count});
  }
  return out;
}

// A reclaim whose program or erase is refused with the power on, before its
// copy is complete, gives the copy up: the chains hold the very links they
// held (the merge of file A's small appends undone), the block table reads
// as before, and the spare is erased again. Once the copy is complete the
// tables have switched and the next reclaim first releases the emptied
// block. Either way the next reclaim runs and a remount finds the files.
TEST(FfsReclaimRefused, AReclaimGivenUpLeavesTheTablesAsTheyWereAndTheNextOneRuns) {
  PreparedVolume p;
  uint64_t operations = 0;
  ASSERT_NO_FATAL_FAILURE(p.CountReclaimOperations(&operations));
  ASSERT_GT(operations, 8u);
  uint32_t given_up = 0;
  uint32_t released_later = 0;
  for (uint64_t n = 1; n <= operations; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n) + " of the reclaim refused");
    p.Restore();
    Session s(&p.bench.instance);
    ASSERT_EQ(s.status(), 0u);
    const std::vector<LinkState> links = LinksOf(s, p.files);
    const auto figures = BlockFigures(s);
    const uint16_t spare = s->spare_block;
    p.bench.flash.RefuseAfter(n);
    EXPECT_NE(s.Reclaim(), 0u);
    ASSERT_FALSE(p.bench.flash.refusal_pending());
    ASSERT_TRUE(FilesRead(s, p.files));
    ASSERT_TRUE(LedgerHolds(s.get()));
    if (s->spare_block == spare) {
      given_up += 1;
      EXPECT_EQ(LinksOf(s, p.files), links);
      EXPECT_EQ(BlockFigures(s), figures);
      EXPECT_EQ(BlockStateOf(p.bench, spare), MFM_BLOCK_CLEAN_SPARE);
    } else {
      released_later += 1;
      EXPECT_EQ(BlockStateOf(p.bench, spare), MFM_BLOCK_COPY_COMPLETE);
    }
    ASSERT_EQ(s.Reclaim(), 0u);
    ASSERT_TRUE(FilesRead(s, p.files));
    ASSERT_TRUE(LedgerHolds(s.get()));
    for (uint16_t b = 0; b < s->geometry.MFM_BlockCount; ++b) {
      EXPECT_EQ(static_cast<int>(BlockStateOf(p.bench, b)),
                static_cast<int>(b == s->spare_block ? MFM_BLOCK_CLEAN_SPARE : MFM_BLOCK_IN_SERVICE))
          << "block " << b << " spare " << s->spare_block;
    }
    ASSERT_EQ(s.Remount(), 0u);
    ASSERT_TRUE(FilesRead(s, p.files));
  }
  EXPECT_GT(given_up, 0u);
  EXPECT_GT(released_later, 0u);
}

TEST(FfsReclaimPowerLoss, ACutInsideTheRepairItselfIsRepairedByTheMountAfter) {
  PreparedVolume p;
  uint64_t operations = 0;
  ASSERT_NO_FATAL_FAILURE(p.CountReclaimOperations(&operations));
  // Cuts that leave a copy in progress (early) and a copy complete whose
  // source is not yet released (the fourth operation from the end).
  for (const uint64_t cut : {uint64_t{3}, operations - 3}) {
    for (uint64_t k = 1; k <= 4; ++k) {
      for (const NorTear& tear : {NorTear{}, NorTear::Prefix(1), NorTear::Random(11)}) {
        SCOPED_TRACE("reclaim cut at " + std::to_string(cut) + ", repair cut at " +
                     std::to_string(k));
        p.Restore();
        {
          Session s(&p.bench.instance);
          ASSERT_EQ(s.status(), 0u);
          p.bench.flash.CutPowerAfter(cut);
          EXPECT_NE(s.Reclaim(), 0u);
        }
        p.bench.flash.PowerOn();
        p.bench.flash.CutPowerAfter(k, tear);
        { Session s(&p.bench.instance); }
        p.bench.flash.PowerOn();
        Session s(&p.bench.instance);
        ASSERT_EQ(s.status(), 0u);
        ASSERT_TRUE(FilesRead(s, p.files));
        ASSERT_EQ(s.Reclaim(), 0u);
        ASSERT_TRUE(FilesRead(s, p.files));
      }
    }
  }
}

TEST(FfsReclaimPowerLoss, RecoveryErasesTheSpareAndPutsTheCompleteCopyInService) {
  PreparedVolume p;
  uint64_t operations = 0;
  uint16_t victim = 0;
  uint16_t spare = 0;
  {
    Session s(&p.bench.instance);
    ASSERT_EQ(s.status(), 0u);
    spare = s->spare_block;
    ASSERT_EQ(INT_RECL_SelectBlock(s.get(), &victim, MFM_RECL_SELECT_ANY), 0u);
    const uint64_t before = p.bench.flash.operations();
    ASSERT_EQ(s.Reclaim(), 0u);
    operations = p.bench.flash.operations() - before;
  }
  // Cut right after the copy-complete write: the last four operations
  // (neutralise, erase, magic, in service) never happen.
  p.Restore();
  {
    Session s(&p.bench.instance);
    p.bench.flash.CutPowerAfter(operations - 4);
    EXPECT_NE(s.Reclaim(), 0u);
  }
  p.bench.flash.PowerOn();
  EXPECT_EQ(BlockStateOf(p.bench, spare), MFM_BLOCK_COPY_COMPLETE);
  EXPECT_EQ(BlockHeaderOf(p.bench, spare).number, victim);
  const uint32_t erases = p.bench.flash.erase_count(kvtest::kMmf1Base / kvtest::kBlock + victim);
  Session s(&p.bench.instance);
  ASSERT_EQ(s.status(), 0u);
  EXPECT_EQ(s->spare_block, victim);
  EXPECT_EQ(p.bench.flash.erase_count(kvtest::kMmf1Base / kvtest::kBlock + victim), erases + 1);
  EXPECT_EQ(BlockStateOf(p.bench, victim), MFM_BLOCK_CLEAN_SPARE);
  EXPECT_EQ(BlockStateOf(p.bench, spare), MFM_BLOCK_IN_SERVICE);
  EXPECT_EQ(p.bench.flash.Bytes(ChipAddress(victim, 2), kBlockSize - 2), Bytes(kBlockSize - 2, 0xFF));
  EXPECT_TRUE(FilesRead(s, p.files));
  const std::string log = kvtest::FfsLogOf([&] {
    EXPECT_EQ(INT_RECL_FinishReclaim(&p.bench.instance, nullptr, MFM_NO_BLOCK, nullptr),
              MFM_ERR_NO_CONTEXT);
  });
  EXPECT_TRUE(kvtest::IsErrorLine(log, MFM_INT_RECLAIM_SOURCE, "INT_RECL_FinishReclaim",
                                  "MFM_Context is NULL"));
}

// ---- buffers ----

TEST(FfsReclaimBuffers, TheHeaderBitmapIsSizedInFullForLargeBlocks) {
  for (const uint32_t block_size : {0x10000u, 0x40000u, 0x100000u}) {
    TableContext c(block_size, 4, 3);
    ASSERT_EQ(INT_RECL_Init(c.get()), 0u);
    const size_t words = MFM_RECL_BitmapWords(c.get());
    EXPECT_EQ(words, block_size / MFM_HEADER_SIZE / 32 + 1);
    // Every slot's bit exists (the sanitizer sees an access past the end).
    c->reclaim.header_bitmap[words - 1] = 0xFFFFFFFFu;
    EXPECT_EQ(MFM_RECL_FileIdCapacity(c.get()), block_size / MFM_PAGE_SIZE);
    INT_RECL_Clear(c.get());
    EXPECT_EQ(c->reclaim.header_bitmap, nullptr);
    EXPECT_EQ(c->reclaim.page_buffer, nullptr);
    EXPECT_EQ(c->reclaim.file_ids, nullptr);
  }
}

TEST(FfsReclaimBuffers, AFailedAllocationKeepsNoBuffer) {
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    TableContext c(kBlockSize, 4, 3);
    kvtest::ScopedOsHooks hooks;
    static int calls;
    static int failing;
    calls = 0;
    failing = fail_at;
    g_OS_Hooks.allocate = [](uint32_t size) -> void* {
      return ++calls == failing ? nullptr : OS_Allocate(size);
    };
    EXPECT_EQ(INT_RECL_Init(c.get()), MFM_ERR_NO_MEMORY);
    EXPECT_EQ(c->reclaim.header_bitmap, nullptr);
    EXPECT_EQ(c->reclaim.page_buffer, nullptr);
    EXPECT_EQ(c->reclaim.file_ids, nullptr);
  }
  const std::string log = kvtest::FfsLogOf([] { EXPECT_EQ(INT_RECL_Init(nullptr), MFM_ERR_NO_CONTEXT); });
  EXPECT_TRUE(kvtest::IsErrorLine(log, MFM_INT_RECLAIM_SOURCE, "INT_RECL_Init", "MFM_Context is NULL"));
}

// A truncation during a reclaim cuts what the reclaim has collected for the
// file: older records at or past the new size go, one crossing it shrinks,
// newer ones and other files stay.
TEST(FfsReclaimBuffers, ATruncationCutsTheRecordsCollectedForItsFile) {
  TableContext c(kBlockSize, 4, 3);
  ASSERT_EQ(INT_RECL_Init(c.get()), 0u);
  auto record = [](uint32_t offset, uint32_t size, uint32_t edit, MFM_LINK* next) {
    MFM_LINK* l = INT_DLT_NewLink();
    l->offset = offset;
    l->size = l->orig_size = size;
    l->edit_num = edit;
    l->flags = kValidData;
    l->next = next;
    return l;
  };
  MFM_LINK* a = record(48, 500, 1, record(548, 500, 2, record(800, 50, 2, record(900, 300, 5, nullptr))));
  MFM_LINK* b = record(48, 900, 1, nullptr);
  c->reclaim.file_ids[0] = {a, kUserA};
  c->reclaim.file_ids[1] = {b, kUserB};
  c->reclaim.file_id_count = 2;
  MFM_LINK truncate{};
  truncate.flags = mFRAG_TRUNCATE;
  truncate.offset = 700;
  truncate.edit_num = 3;
  INT_RECL_Truncate(c.get(), &truncate, kUserA);
  std::vector<std::array<uint32_t, 3>> left;  // offset, size, orig_size
  for (const MFM_LINK* l = c->reclaim.file_ids[0].links; l != nullptr; l = l->next) {
    left.push_back({l->offset, l->size, l->orig_size});
  }
  const std::vector<std::array<uint32_t, 3>> want = {{48, 500, 500}, {548, 152, 152}, {900, 300, 300}};
  EXPECT_EQ(left, want);
  EXPECT_EQ(b->size, 900u);
  const std::string log =
      kvtest::FfsLogOf([&] { INT_RECL_Truncate(c.get(), nullptr, kUserA); });
  EXPECT_TRUE(kvtest::IsErrorLine(log, MFM_INT_RECLAIM_SOURCE, "INT_RECL_Truncate", "link_ptr is NULL"));
  INT_RECL_Clear(c.get());  // frees what the array still holds
  EXPECT_EQ(c->reclaim.file_id_count, 0);
}

// Slot numbers come from flash: a slot beyond the bitmap is refused, not
// written past it.
TEST(FfsReclaimBuffers, ALinkSlotBeyondTheBitmapIsAConsistencyFailure) {
  FlashBench bench;
  Image image(&bench);
  ASSERT_EQ(image.format_status(), 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    image.Add(0, kUserA, i + 1, kValidData, 100, kInfo + 100 * i, Pattern(100, i));
  }
  image.AddInfo(1, kUserA, "a");
  image.Add(0, kUserB, 1, kValidData, 300, kInfo, Pattern(300, 50));
  image.AddInfo(1, kUserB, "b");
  image.Add(1, kUserB, 2, kValidData, 300, kInfo, Pattern(300, 51));
  Session s(&bench.instance);
  ASSERT_EQ(s.status(), 0u);
  MFM_LINK* second = MFM_DLT_FirstLink(s.Entry(kUserA))->next->next;
  ASSERT_NE(second, nullptr);
  second->hdr_index = 0xFFFF;
  uint32_t status = 0;
  const std::string log = kvtest::FfsLogOf(
      [&] { status = INT_RECL_ReclaimBlock(&bench.instance, s.get(), 0, 0); });
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_NE(log.find("Invalid header index"), std::string::npos) << log;
  EXPECT_TRUE(kvtest::NoLockHeld(s.get()));
  // The spare now holds a partial copy: reclaims are refused until a mount.
  EXPECT_EQ(INT_RECL_ReclaimBlock(&bench.instance, s.get(), 0, 0), MFM_ERR_NO_RECLAIM);
  uint16_t victim = 0;
  EXPECT_EQ(INT_RECL_SelectBlock(s.get(), &victim, MFM_RECL_SELECT_ANY), MFM_ERR_NO_RECLAIM);
}

}  // namespace

}  // namespace reclaim_test
