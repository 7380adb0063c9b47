// Link chains of the file link table: the newest edit wins wherever edits
// overlap, truncation cuts the chain, and the mount matches commit records,
// drops edits that never got theirs and realigns fragments that straddle a
// newer base. Every step keeps the space ledger and the file's count of
// stale bytes exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"

namespace link_chains_test {

namespace {

using kvtest::EntryOf;
using kvtest::FfsLogOf;
using kvtest::Header;
using kvtest::IsErrorLine;
using kvtest::LedgerHolds;
using kvtest::Links;
using kvtest::NoLockHeld;
using kvtest::PlaceRecord;
using kvtest::ScanRecord;
using kvtest::TableContext;
using kvtest::WriteRecord;
using kvtest::kData;
using kvtest::kInfo;
using kvtest::kNone;
using kvtest::kSize;
using kvtest::kUser;

// The first fragment of a write that needs a commit record; with its commit
// record in another block.
constexpr uint8_t kFirst = mFRAG_DATA | mFRAG_COMMIT_REQ;
constexpr uint8_t kFirstFloating = kFirst | mFRAG_FLOAT;
constexpr uint8_t kInfoFirst = mFRAG_INFO | mFRAG_COMMIT_REQ;
constexpr uint8_t kCommit = mFRAG_COMMIT;
constexpr uint8_t kCommitFloating = mFRAG_COMMIT | mFRAG_FLOAT;
// A truncate record as the data system leaves it in memory.
constexpr uint8_t kTruncatePending = mFRAG_TRUNCATE | mFRAG_COMMIT_REQ;

uint32_t Align(uint32_t x) { return MFM_Align(x, MFM_PAGE_SIZE); }

// One link as the tests expect it: the bytes it covers, its fragment's
// size, edit and block, and how far into the fragment it starts.
struct Piece {
  uint32_t offset;
  uint32_t size;
  uint32_t orig;
  uint32_t edit;
  uint16_t block;
  uint32_t into;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{[" << p.offset << ", " << p.offset + p.size << ") orig " << p.orig << " edit "
            << p.edit << " block " << p.block << " into " << p.into << "}";
}

std::vector<Piece> ChainOf(const MFM_Context* context, const MFM_DLT_ENTRY* entry) {
  std::vector<Piece> chain;
  for (const MFM_LINK* link : Links(entry->head_link)) {
    chain.push_back({link->offset, link->size, link->orig_size, link->edit_num,
                     mMFM_BLOCK_OF(context, link->frag_addr), link->data_addr - link->frag_addr});
  }
  return chain;
}

// A user file as a write leaves it: its information [0, 48) and one data
// fragment [48, 1048), both in block 0.
MFM_DLT_ENTRY* WriteUserFile(TableContext& c) {
  WriteRecord(c.get(), 0, Header(kUser, 0, kInfo, MFM_FILE_INFO_SIZE, 0));
  WriteRecord(c.get(), 0, Header(kUser, 0, kData, 1000, 48));
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  entry->total_size = 1048;
  return entry;
}

// A write of one fragment into an existing file, as the data system and the
// stream interface make it: the fragment waits for its commit record, which
// lands in the same block (and is dead at once); then the chain is rebuilt
// unless the write only appended.
uint32_t CommittedWrite(TableContext& c, MFM_DLT_ENTRY* entry, uint16_t block, uint32_t offset,
                        uint32_t size) {
  MFM_LINK* link =
      WriteRecord(c.get(), block, Header(entry->file_id, entry->edit_num, kFirst, size, offset));
  PlaceRecord(c.get(), block, 0);
  INT_PBT_CommitSpace(c.get(), block, link->flags);
  link->flags |= mFRAG_COMMIT_REQ | mFRAG_VALID;
  const uint32_t old_size = entry->total_size;
  entry->total_size = std::max(old_size, offset + size);
  if (offset == old_size) return MFM_OK;
  return INT_DLT_BuildLinks(nullptr, c.get(), entry, kNone, 0);
}

// A truncation as the data system makes it: the truncate record with the
// file's next edit number, then the chain cut.
uint32_t TruncateTo(TableContext& c, MFM_DLT_ENTRY* entry, uint16_t block, uint32_t size) {
  WriteRecord(c.get(), block, Header(entry->file_id, entry->edit_num, kTruncatePending, 0, size));
  return INT_DLT_Truncate(c.get(), entry, 0);
}

// The information record of an existing user file and its commit record,
// as the header pass meets them at mount.
void ScanUserFile(TableContext& c) {
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(kUser, 0, kInfoFirst, 48, 0)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(kUser, 1, kData, 1000, 48)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(kUser, 0, kCommit, 0, MFM_OFFSET_NONE)), 0u);
}

uint32_t MountBuild(TableContext& c) {
  return INT_DLT_BuildLinks(nullptr, c.get(), EntryOf(c.get(), kUser), kNone, 1);
}

struct BlockFigures {
  uint32_t replaced;
  uint32_t dirty_data;
  uint32_t dirty;
  uint16_t dead_headers;
  uint8_t partial;
  bool operator==(const BlockFigures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const BlockFigures& f) {
  return os << "{replaced " << f.replaced << " dirty_data " << f.dirty_data << " dirty " << f.dirty
            << " dead headers " << f.dead_headers << " partial " << int{f.partial} << "}";
}

BlockFigures FiguresOf(TableContext& c, uint16_t block) {
  return {c.block(block).replaced_data_space, c.nor(block).dirty_data_space,
          c.block(block).dirty_space, c.nor(block).dirty_hdr_count, c.block(block).partial_dirty};
}

struct EdgeCase {
  const char* name;
  bool mount;
  std::function<uint32_t(TableContext&, MFM_DLT_ENTRY*)> run;  // the last step's status
  std::vector<Piece> chain;
  uint32_t ibc;
  uint32_t total_size;
  std::array<BlockFigures, 3> blocks;
  std::function<void(TableContext&, MFM_DLT_ENTRY*)> more;
  uint32_t status = MFM_OK;  // of the last step; an empty chain: the file is gone
};

TEST(FfsLinkChains, EdgeCasesGiveTheirChainsAndFigures) {
  constexpr BlockFigures kClean = {0, 0, 0, 0, 0};
  constexpr BlockFigures kOneDeadHeader = {0, 0, 0, 1, 0};
  const Piece info = {0, 48, 48, 0, 0, 0};
  const std::vector<EdgeCase> cases = {
      {"writing 100 bytes at 500",
       false,
       [](TableContext& c, MFM_DLT_ENTRY* e) { return CommittedWrite(c, e, 1, 500, 100); },
       {info, {48, 452, 1000, 0, 0, 0}, {500, 100, 100, 1, 1, 0}, {600, 448, 1000, 0, 0, 552}},
       100,
       1048,
       {BlockFigures{100, 0, 0, 0, 0}, kOneDeadHeader, kClean},
       nullptr},
      {"writing 100 bytes at 48",
       false,
       [](TableContext& c, MFM_DLT_ENTRY* e) { return CommittedWrite(c, e, 1, 48, 100); },
       {info, {48, 0, 1000, 0, 0, 0}, {48, 100, 100, 1, 1, 0}, {148, 900, 1000, 0, 0, 100}},
       100,
       1048,
       {BlockFigures{100, 0, 0, 0, 0}, kOneDeadHeader, kClean},
       nullptr},
      {"writing 1000 bytes at 48",
       false,
       [](TableContext& c, MFM_DLT_ENTRY* e) { return CommittedWrite(c, e, 1, 48, 1000); },
       {info, {48, 1000, 1000, 1, 1, 0}},
       1000,
       1048,
       {BlockFigures{0, 1024, 1024, 1, 0}, kOneDeadHeader, kClean},
       nullptr},
      {"writing 100 bytes at 500, then 250 bytes at 450",
       false,
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         EXPECT_EQ(CommittedWrite(c, e, 1, 500, 100), 0u);
         return CommittedWrite(c, e, 2, 450, 250);
       },
       {info, {48, 402, 1000, 0, 0, 0}, {450, 250, 250, 2, 2, 0}, {700, 348, 1000, 0, 0, 652}},
       350,
       1048,
       {BlockFigures{250, 0, 0, 0, 0}, BlockFigures{0, 256, 256, 2, 0}, kOneDeadHeader},
       nullptr},
      {"truncating to internal size 548",
       false,
       [](TableContext& c, MFM_DLT_ENTRY* e) { return TruncateTo(c, e, 2, 548); },
       {info, {48, 500, 500, 0, 0, 0}},
       500,
       548,
       {BlockFigures{0, 512, 512, 0, 0}, kClean, kClean},
       [](TableContext&, MFM_DLT_ENTRY* e) {
         ASSERT_NE(e->trunc_link, nullptr);
         EXPECT_EQ(e->trunc_link->flags, kTruncatePending | mFRAG_VALID);
         EXPECT_EQ(e->trunc_link->offset, 548u);
       }},
      {"truncating to 550 after the 100-byte write at 500",
       false,
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         EXPECT_EQ(CommittedWrite(c, e, 1, 500, 100), 0u);
         return TruncateTo(c, e, 2, 550);
       },
       {info, {48, 452, 502, 0, 0, 0}, {500, 50, 50, 1, 1, 0}},
       598,
       550,
       {BlockFigures{50, 512, 512, 0, 0}, BlockFigures{0, 0, 0, 1, 1}, kClean},
       nullptr},
      {"mount: a commit record in the edit's block",
       true,
       [](TableContext& c, MFM_DLT_ENTRY*) {
         ScanUserFile(c);
         ScanRecord(c.get(), 1, Header(kUser, 2, kFirst, 100, 500));
         ScanRecord(c.get(), 1, Header(kUser, 2, kCommit, 0, MFM_OFFSET_NONE));
         return MountBuild(c);
       },
       {info, {48, 452, 1000, 1, 0, 0}, {500, 100, 100, 2, 1, 0}, {600, 448, 1000, 1, 0, 552}},
       100,
       1048,
       {BlockFigures{100, 0, 0, 1, 0}, kOneDeadHeader, kClean},
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         for (const MFM_LINK* link : Links(e->head_link)) {
           EXPECT_NE(link->flags & mFRAG_VALID, 0);
         }
         EXPECT_EQ(Links(e->head_link)[2]->flags, kFirst | mFRAG_VALID);
         EXPECT_EQ(e->file_info_cnt, 1);
         EXPECT_EQ(c->dlt.commit_links, nullptr);
       }},
      {"mount: no commit record",
       true,
       [](TableContext& c, MFM_DLT_ENTRY*) {
         ScanUserFile(c);
         ScanRecord(c.get(), 1, Header(kUser, 2, kFirst, 100, 500));
         return MountBuild(c);
       },
       {info, {48, 1000, 1000, 1, 0, 0}},
       100,
       1048,
       {kOneDeadHeader, BlockFigures{0, 256, 256, 1, 0}, kClean},
       [](TableContext& c, MFM_DLT_ENTRY*) { EXPECT_EQ(c->dlt.wip_list, nullptr); }},
      {"mount: the uncommitted edit's second fragment in another block",
       true,
       [](TableContext& c, MFM_DLT_ENTRY*) {
         ScanUserFile(c);
         ScanRecord(c.get(), 1, Header(kUser, 2, kFirst, 100, 500));
         ScanRecord(c.get(), 2, Header(kUser, 2, kData, 100, 600));
         return MountBuild(c);
       },
       {info, {48, 1000, 1000, 1, 0, 0}},
       100,
       1048,
       {kOneDeadHeader, kClean, BlockFigures{0, 256, 256, 1, 0}},
       [](TableContext& c, MFM_DLT_ENTRY*) {
         ASSERT_NE(c->dlt.wip_list, nullptr);
         const MFM_PLR_WIP& held = *c->dlt.wip_list;
         EXPECT_EQ(held.file_id, kUser);
         EXPECT_EQ(held.edit_num, 2u);
         EXPECT_EQ(held.size, 100u);
         EXPECT_EQ(held.block, 1);
         EXPECT_EQ(held.valid_count, 1);
         EXPECT_EQ(held.next, nullptr);
       }},
      {"mount: a floating commit",
       true,
       [](TableContext& c, MFM_DLT_ENTRY*) {
         ScanUserFile(c);
         ScanRecord(c.get(), 1, Header(kUser, 2, kFirstFloating, 100, 500));
         ScanRecord(c.get(), 2, Header(kUser, 2, kCommitFloating, 0, MFM_OFFSET_NONE));
         return MountBuild(c);
       },
       {info, {48, 452, 1000, 1, 0, 0}, {500, 100, 100, 2, 1, 0}, {600, 448, 1000, 1, 0, 552}},
       100,
       1048,
       {BlockFigures{100, 0, 0, 1, 0}, BlockFigures{16, 0, 0, 0, 0}, kClean},
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         EXPECT_EQ(Links(e->head_link)[2]->flags, kFirstFloating | mFRAG_VALID);
         ASSERT_NE(c->dlt.commit_links, nullptr);
         const MFM_COMMIT_LINK& commit = *c->dlt.commit_links;
         EXPECT_EQ(commit.id, kUser);
         EXPECT_EQ(commit.edit_num, 2u);
         EXPECT_EQ(commit.commit_block, 2);
         EXPECT_EQ(commit.data_block, 1);
         EXPECT_EQ(commit.validated, 1);
         EXPECT_EQ(commit.next, nullptr);
       }},
      {"mount: an older fragment behind a newer base",
       true,
       [](TableContext& c, MFM_DLT_ENTRY*) {
         ScanRecord(c.get(), 0, Header(kUser, 0, kInfoFirst, 48, 0));
         ScanRecord(c.get(), 0, Header(kUser, 0, kCommit, 0, MFM_OFFSET_NONE));
         ScanRecord(c.get(), 1, Header(kUser, 1, kData, 300, 900));
         ScanRecord(c.get(), 2, Header(kUser, 2, kData, 1000, 48));
         return MountBuild(c);
       },
       {info, {48, 1000, 1000, 2, 2, 0}, {1048, 152, 152, 1, 1, 0}},
       148,
       1200,
       {kOneDeadHeader, BlockFigures{0, 0, 0, 0, 1}, kClean},
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         // The fragment itself now begins 148 bytes further into its data.
         const MFM_LINK* realigned = Links(e->head_link)[2];
         EXPECT_EQ(realigned->frag_addr, 2 * kSize - Align(300) + 148);
         EXPECT_EQ(realigned->data_addr, realigned->frag_addr);
         (void)c;
       }},
      {"mount: fragments [48, 548) and [600, 1100) with nothing between",
       true,
       [](TableContext& c, MFM_DLT_ENTRY*) {
         ScanRecord(c.get(), 0, Header(kUser, 0, kInfoFirst, 48, 0));
         ScanRecord(c.get(), 0, Header(kUser, 0, kCommit, 0, MFM_OFFSET_NONE));
         ScanRecord(c.get(), 1, Header(kUser, 1, kData, 500, 48));
         ScanRecord(c.get(), 2, Header(kUser, 2, kData, 500, 600));
         return MountBuild(c);
       },
       {},
       0,
       0,
       // Every record of the file is dead: the information and its commit
       // record, both fragments.
       {BlockFigures{0, 256, 256, 2, 0}, BlockFigures{0, 512, 512, 1, 0},
        BlockFigures{0, 512, 512, 1, 0}},
       [](TableContext& c, MFM_DLT_ENTRY*) {
         EXPECT_EQ(c->dlt.commit_links, nullptr);
         EXPECT_EQ(c->dlt.wip_list, nullptr);
       },
       MFM_ERR_NOT_FOUND},
  };

  for (const EdgeCase& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3, k.mount);
    MFM_DLT_ENTRY* entry = k.mount ? nullptr : WriteUserFile(c);
    ASSERT_EQ(k.run(c, entry), k.status);
    entry = EntryOf(c.get(), kUser);
    if (k.mount) c.FinishMount();
    if (k.chain.empty()) {
      EXPECT_EQ(entry, nullptr) << "the file should be gone";
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(ChainOf(c.get(), entry), k.chain);
      EXPECT_EQ(entry->end_link, Links(entry->head_link).back());
      EXPECT_EQ(entry->ibc, k.ibc);
      EXPECT_EQ(entry->total_size, k.total_size);
    }
    for (uint16_t b = 0; b < 3; ++b) {
      SCOPED_TRACE(testing::Message() << "block " << b);
      EXPECT_EQ(FiguresOf(c, b), k.blocks[b]);
    }
    if (k.more) k.more(c, entry);
    EXPECT_TRUE(LedgerHolds(c.get()));
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

// The replaced bytes the chain calls for, per block: for every fragment
// with a link, its orig_size less its live bytes, charged to the block of
// the base whose extent holds the fragment's start. Also tells where the
// bases' extents end.
std::map<uint16_t, uint64_t> ReplacedByRule(const MFM_Context* context, const MFM_DLT_ENTRY* entry,
                                            uint64_t* extents_end) {
  uint64_t extent_end = 0;
  uint16_t base_block = kNone;
  std::map<uint32_t, uint16_t> charged;
  std::map<uint32_t, uint64_t> live;
  std::map<uint32_t, uint32_t> orig;
  for (const MFM_LINK* link : Links(entry->head_link)) {
    const uint32_t start = link->offset - (link->data_addr - link->frag_addr);
    if (link->offset == extent_end && link->orig_size != 0) {
      base_block = mMFM_BLOCK_OF(context, link->frag_addr);
      extent_end = uint64_t{start} + link->orig_size;
    }
    charged.emplace(link->frag_addr, base_block);
    live[link->frag_addr] += link->size;
    orig[link->frag_addr] = link->orig_size;
  }
  std::map<uint16_t, uint64_t> replaced;
  for (const auto& [addr, block] : charged) replaced[block] += orig.at(addr) - live.at(addr);
  if (extents_end != nullptr) *extents_end = extent_end;
  return replaced;
}

// ---- the model: random writes and truncations of one file ----

// Keeps, for every byte of one user file, the edit that last wrote it and
// the flash address it was written to, and every fragment ever written;
// applies random writes (split as the data system splits them), information
// rewrites and truncations through the tables, and checks after each step
// that the chain reads the model's bytes, that ibc is the model's stale
// bytes and that the ledger holds its exact figures.
class ChainModel {
 public:
  static constexpr uint16_t kBlocks = 16;
  static constexpr uint16_t kSpare = kBlocks - 1;

  explicit ChainModel(uint32_t seed) : c_(kSize, kBlocks, kSpare), rng_(seed) {
    MFM_LINK* info = WriteRecord(c_.get(), 0, Header(kUser, 0, kInfo, 48, 0));
    entry_ = EntryOf(c_.get(), kUser);
    entry_->total_size = 48;
    for (uint32_t i = 0; i < 48; ++i) bytes_.push_back({0, info->data_addr + i});
    frags_.push_back({info->data_addr, 0, 48, false, kNone});
  }

  void Step() {
    const uint32_t total = entry_->total_size;
    const uint32_t r = Random(100);
    if (total > 48 && (r < 20 || total > 6000)) {
      Truncate(48 + Random(total - 48));
    } else if (r < 27) {
      RewriteInfo();
    } else if (r < 35) {
      Write(total, 1 + Random(700));
    } else {
      Write(48 + Random(total - 48 + 1), 1 + Random(900));
    }
  }

  // Everything the model knows, compared with the tables.
  ::testing::AssertionResult Holds() const {
    MFM_Context* context = c_.get();
    std::ostringstream faults;
    const std::vector<MFM_LINK*> chain = Links(entry_->head_link);
    if (chain.empty() || entry_->end_link != chain.back()) faults << "end_link is not the last\n";
    if (entry_->total_size != bytes_.size()) {
      faults << "total_size " << entry_->total_size << " for " << bytes_.size() << " bytes\n";
    }

    // Each byte once, in order, from the edit that last wrote it.
    uint64_t at = 0;
    for (const MFM_LINK* link : chain) {
      if ((link->flags & mFRAG_VALID) == 0) faults << "link not valid at " << link->offset << "\n";
      if (link->size == 0) continue;
      if (link->offset != at) {
        faults << "link at " << link->offset << " where " << at << " was due\n";
        break;
      }
      for (uint32_t i = 0; i < link->size && link->offset + i < bytes_.size(); ++i) {
        const Owner& o = bytes_[link->offset + i];
        if (o.edit != link->edit_num || o.addr != link->data_addr + i) {
          faults << "byte " << link->offset + i << " from edit " << link->edit_num << " at "
                 << link->data_addr + i << ", model edit " << o.edit << " at " << o.addr << "\n";
          break;
        }
      }
      at += link->size;
    }
    if (at != bytes_.size()) faults << "the chain covers " << at << " of " << bytes_.size() << "\n";

    // The bases tile the file, so that the write limit finds every extent.
    uint64_t extent_end = 0;
    std::map<uint32_t, uint16_t> charged;  // fragment -> block its replaced bytes go to
    std::map<uint32_t, uint64_t> live;
    std::map<uint32_t, uint32_t> orig;
    uint16_t base_block = kNone;
    for (const MFM_LINK* link : chain) {
      const uint32_t start = link->offset - (link->data_addr - link->frag_addr);
      if (link->offset == extent_end) {
        base_block = mMFM_BLOCK_OF(context, link->frag_addr);
        extent_end = uint64_t{start} + link->orig_size;
      }
      charged.emplace(link->frag_addr, base_block);
      live[link->frag_addr] += link->size;
      orig[link->frag_addr] = link->orig_size;
    }
    if (extent_end != bytes_.size()) faults << "the extents end at " << extent_end << "\n";

    // ibc: every data byte written and not part of the file.
    uint64_t written = 0;
    for (const Frag& f : frags_) written += f.data ? f.written : 0;
    if (entry_->ibc != written - (bytes_.size() - 48)) {
      faults << "ibc " << entry_->ibc << ", model " << written - (bytes_.size() - 48) << "\n";
    }

    // Per block: replaced bytes of live fragments charged to their base's
    // block plus the pending floating commits, dead data, dead headers.
    std::array<uint64_t, kBlocks> replaced{};
    std::array<uint64_t, kBlocks> dirty_data{};
    std::array<uint32_t, kBlocks> dead = dead_headers_;
    for (const auto& [addr, block] : charged) replaced[block] += orig.at(addr) - live.at(addr);
    for (const Frag& f : frags_) {
      const bool alive = orig.count(f.addr) != 0;
      if (alive) {
        dirty_data[f.block] += Align(f.written) - Align(orig.at(f.addr));
        if (f.commit_block != kNone) replaced[f.block] += MFM_HEADER_SIZE;
      } else {
        dirty_data[f.block] += Align(f.written);
        dead[f.block] += 1;
        if (f.commit_block != kNone) dead[f.commit_block] += 1;
      }
    }
    for (size_t t = 0; t + 1 < truncates_.size(); ++t) dead[truncates_[t]] += 1;
    for (uint16_t b = 0; b < kBlocks; ++b) {
      const MFM_PBT_ENTRY& e = context->pbt.blocks[b];
      const MFM_PBT_NOR_ENTRY& n = context->pbt.nor_blocks[b];
      if (e.replaced_data_space != replaced[b] || n.dirty_data_space != dirty_data[b] ||
          n.dirty_hdr_count != dead[b]) {
        faults << "block " << b << ": replaced " << e.replaced_data_space << " (model "
               << replaced[b] << "), dirty data " << n.dirty_data_space << " (model "
               << dirty_data[b] << "), dead headers " << n.dirty_hdr_count << " (model " << dead[b]
               << ")\n";
      }
    }
    ::testing::AssertionResult ledger = LedgerHolds(context);
    if (!ledger) faults << ledger.message();
    if (faults.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << faults.str();
  }

  const std::string& last_step() const { return last_step_; }

 private:
  struct Owner {
    uint32_t edit;
    uint32_t addr;
  };
  struct Frag {
    uint32_t addr;
    uint16_t block;
    uint32_t written;
    bool data;
    uint16_t commit_block;  // a floating commit's block, else none
  };

  uint32_t Random(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  // A block (never the spare) with room for the data and two headers.
  uint16_t PickBlock(uint32_t size) {
    auto fits = [&](uint16_t b) {
      return c_.block(b).free_space >= Align(size) + MFM_PAGE_SIZE &&
             c_.nor(b).free_hdr_count >= 3;
    };
    for (int tries = 0; tries < 40; ++tries) {
      const auto b = static_cast<uint16_t>(Random(kSpare));
      if (fits(b)) return b;
    }
    for (uint16_t b = 0; b < kSpare; ++b) {
      if (fits(b)) return b;
    }
    ADD_FAILURE() << "the volume is full";
    return 0;
  }

  // A write as the data system makes it: one edit, fragments split at the
  // extent ends the write limit gives and, now and then, by a block with
  // less room; the first fragment waits for its commit record, which lies
  // in its block or (floating) in another one.
  void Write(uint32_t offset, uint32_t length) {
    last_step_ = "write " + std::to_string(length) + " at " + std::to_string(offset);
    const uint32_t edit = entry_->edit_num;
    const uint32_t old_total = entry_->total_size;
    const bool floating = Random(4) == 0;
    uint32_t cur = offset;
    uint32_t remaining = length;
    MFM_LINK* first = nullptr;
    uint16_t first_block = kNone;
    uint16_t commit_block = kNone;
    while (remaining > 0) {
      uint32_t status = 99;
      uint32_t max = INT_DLT_CalcMaxWriteSize(c_.get(), remaining, cur, entry_, &status);
      ASSERT_EQ(status, MFM_OK);
      ASSERT_GT(max, 0u);
      while (max > 0 && remaining > 0) {
        uint32_t size = std::min(max, remaining);
        if (size > 1 && Random(3) == 0) size = 1 + Random(size);
        const uint16_t block = PickBlock(size);
        uint8_t type = kData;
        if (first == nullptr) {
          type = kFirst;
          if (floating) {
            commit_block = static_cast<uint16_t>((block + 1 + Random(kSpare - 1)) % kSpare);
            type = kFirstFloating;
            auto* node = static_cast<MFM_COMMIT_LINK*>(OS_Malloc(sizeof(MFM_COMMIT_LINK)));
            *node = MFM_COMMIT_LINK{nullptr, kUser, edit, commit_block, block, 0};
            ASSERT_EQ(INT_DLT_AddCommitLink(c_.get(), node), MFM_OK);
          }
        }
        MFM_LINK* link = WriteRecord(c_.get(), block, Header(kUser, edit, type, size, cur));
        ASSERT_NE(link, nullptr);
        if (first == nullptr) {
          first = link;
          first_block = block;
        }
        frags_.push_back({link->data_addr, block, size, true,
                          link == first && floating ? commit_block : kNone});
        if (cur + size > bytes_.size()) bytes_.resize(cur + size);
        for (uint32_t i = 0; i < size; ++i) bytes_[cur + i] = {edit, link->data_addr + i};
        cur += size;
        remaining -= size;
        max -= size;
      }
    }
    // The commit record, then the link is valid.
    if (floating) {
      PlaceRecord(c_.get(), commit_block, 0);
      INT_DLT_ValidateFloatingCommitLink(c_.get(), kUser, edit);
    } else {
      PlaceRecord(c_.get(), first_block, 0);
      dead_headers_[first_block] += 1;
    }
    first->flags |= mFRAG_COMMIT_REQ | mFRAG_VALID;
    INT_PBT_CommitSpace(c_.get(), first_block, first->flags);
    entry_->total_size = std::max(old_total, offset + length);
    if (offset != old_total) {
      ASSERT_EQ(INT_DLT_BuildLinks(nullptr, c_.get(), entry_, kNone, 0), MFM_OK);
    }
  }

  void RewriteInfo() {
    last_step_ = "information rewritten";
    const uint16_t block = PickBlock(48);
    const uint32_t edit = entry_->edit_num;
    MFM_LINK* link = WriteRecord(c_.get(), block, Header(kUser, edit, kInfoFirst, 48, 0));
    ASSERT_NE(link, nullptr);
    PlaceRecord(c_.get(), block, 0);
    dead_headers_[block] += 1;
    link->flags |= mFRAG_COMMIT_REQ | mFRAG_VALID;
    INT_PBT_CommitSpace(c_.get(), block, link->flags);
    frags_.push_back({link->data_addr, block, 48, false, kNone});
    for (uint32_t i = 0; i < 48; ++i) bytes_[i] = {edit, link->data_addr + i};
    ASSERT_EQ(INT_DLT_BuildLinks(nullptr, c_.get(), entry_, kNone, 0), MFM_OK);
  }

  void Truncate(uint32_t size) {
    last_step_ = "truncate to " + std::to_string(size);
    const uint16_t block = PickBlock(0);
    truncates_.push_back(block);
    ASSERT_EQ(TruncateTo(c_, entry_, block, size), MFM_OK);
    bytes_.resize(size);
  }

  TableContext c_;
  std::mt19937 rng_;
  MFM_DLT_ENTRY* entry_ = nullptr;
  std::vector<Owner> bytes_;
  std::vector<Frag> frags_;
  std::vector<uint16_t> truncates_;           // blocks of the truncate records, in order
  std::array<uint32_t, kBlocks> dead_headers_{};  // commit records dead at once
  std::string last_step_;
};

TEST(FfsLinkChains, RandomWritesAndTruncationsKeepChainStaleBytesAndLedgerExact) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    ChainModel model(seed);
    for (int step = 0; step < 300; ++step) {
      model.Step();
      ASSERT_FALSE(testing::Test::HasFatalFailure())
          << "seed " << seed << " step " << step << ": " << model.last_step();
      ASSERT_TRUE(model.Holds()) << "seed " << seed << " step " << step << ": "
                                 << model.last_step();
    }
  }
}

// ---- mount ----

// Any set of committed fragments that leaves no gap comes out of the mount
// as one chain in file order in which every byte is the newest fragment's:
// fragments straddling a newer base are realigned, larger newer ones
// replace bases (also across several extents), smaller ones split them.
TEST(FfsLinkChainsMount, AnyGapFreeSetOfFragmentsComesOutNewestFirst) {
  constexpr uint32_t kSystem = 7;
  struct Fragment {
    uint32_t start;
    uint32_t size;
    uint32_t edit = 0;
    uint32_t addr = 0;
  };
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto random = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t end = 300 + random(2500);
    std::vector<Fragment> frags;
    // A cover of [0, end) in one to four fragments, then others anywhere.
    std::vector<uint32_t> cuts = {0, end};
    for (uint32_t n = random(4); n > 0; --n) cuts.push_back(1 + random(end - 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) frags.push_back({cuts[i], cuts[i + 1] - cuts[i]});
    for (uint32_t n = random(20); n > 0; --n) {
      const uint32_t start = random(end);
      frags.push_back({start, 1 + random(std::min<uint32_t>(end - start, 1500))});
    }
    std::vector<uint32_t> edits(frags.size());
    for (uint32_t i = 0; i < edits.size(); ++i) edits[i] = i;
    std::shuffle(edits.begin(), edits.end(), rng);
    std::vector<size_t> order(frags.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);

    TableContext c(kSize, 8, 7, /*mounting=*/true);
    uint64_t written = 0;
    for (size_t i : order) {
      Fragment& f = frags[i];
      f.edit = edits[i];
      const kvtest::Placed placed = PlaceRecord(c.get(), static_cast<uint16_t>(random(7)), f.size);
      f.addr = placed.address;
      const MFM_FragDesc d = Header(kSystem, f.edit, kData, f.size, f.start);
      ASSERT_EQ(INT_DLT_AddLink(c.get(), &d, placed.address, placed.slot), MFM_OK);
      written += f.size;
    }
    MFM_DLT_ENTRY* entry = EntryOf(c.get(), kSystem);
    ASSERT_EQ(INT_DLT_BuildLinks(nullptr, c.get(), entry, kNone, 1), MFM_OK);
    c.FinishMount();

    // Every byte once, in order, from the newest fragment holding it.
    uint64_t at = 0;
    for (const MFM_LINK* link : Links(entry->head_link)) {
      if (link->size == 0) continue;
      ASSERT_EQ(link->offset, at);
      for (uint32_t i = 0; i < link->size; ++i) {
        const uint32_t byte = link->offset + i;
        const Fragment* newest = nullptr;
        for (const Fragment& f : frags) {
          if (f.start <= byte && byte < f.start + f.size && (!newest || f.edit > newest->edit)) {
            newest = &f;
          }
        }
        ASSERT_EQ(link->edit_num, newest->edit) << "byte " << byte;
        ASSERT_EQ(link->data_addr + i, newest->addr + (byte - newest->start)) << "byte " << byte;
      }
      at += link->size;
    }
    EXPECT_EQ(at, end);
    EXPECT_EQ(entry->total_size, end);
    EXPECT_EQ(entry->end_link, Links(entry->head_link).back());
    EXPECT_EQ(entry->ibc, written - end);
    uint64_t extents_end = 0;
    const std::map<uint16_t, uint64_t> replaced = ReplacedByRule(c.get(), entry, &extents_end);
    EXPECT_EQ(extents_end, end);
    for (uint16_t b = 0; b < 7; ++b) {
      const auto it = replaced.find(b);
      EXPECT_EQ(c.block(b).replaced_data_space, it == replaced.end() ? 0 : it->second)
          << "block " << b;
    }
    EXPECT_TRUE(LedgerHolds(c.get()));
    EXPECT_TRUE(NoLockHeld(c.get()));
    if (testing::Test::HasFailure()) return;
  }
}

// The truncate record is applied at mount before the merge, with the same
// outcome as at run time; an older record is dropped and dead, and data
// written after the truncation stays.
TEST(FfsLinkChainsMount, TruncationReplaysAsAtRunTime) {
  TableContext c(kSize, 4, 3, /*mounting=*/true);
  ScanUserFile(c);
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kUser, 2, kFirst, 100, 500)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kUser, 2, kCommit, 0, MFM_OFFSET_NONE)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 3, mFRAG_TRUNCATE, 0, 800)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 4, mFRAG_TRUNCATE, 0, 550)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 5, kData, 30, 550)), 0u);  // appended later
  ASSERT_EQ(MountBuild(c), 0u);
  c.FinishMount();
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  EXPECT_EQ(ChainOf(c.get(), entry), (std::vector<Piece>{{0, 48, 48, 0, 0, 0},
                                                         {48, 452, 502, 1, 0, 0},
                                                         {500, 50, 50, 2, 1, 0},
                                                         {550, 30, 30, 5, 2, 0}}));
  EXPECT_EQ(entry->total_size, 580u);
  EXPECT_EQ(entry->ibc, 598u);
  ASSERT_NE(entry->trunc_link, nullptr);  // stale bytes remain: the record stays
  EXPECT_EQ(entry->trunc_link->edit_num, 4u);
  EXPECT_EQ(entry->trunc_link->next, nullptr);
  EXPECT_NE(entry->trunc_link->flags & mFRAG_VALID, 0);
  EXPECT_EQ(FiguresOf(c, 0), (BlockFigures{50, 512, 512, 1, 0}));
  EXPECT_EQ(FiguresOf(c, 1), (BlockFigures{0, 0, 0, 1, 1}));
  EXPECT_EQ(FiguresOf(c, 2), (BlockFigures{0, 0, 0, 1, 0}));  // the older truncate record
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// Commit records are matched by edit: one whose edit has no fragment left,
// and one left over at the end, are dead headers.
TEST(FfsLinkChainsMount, CommitRecordsWithoutTheirFragmentAreDead) {
  TableContext c(kSize, 4, 3, /*mounting=*/true);
  ScanUserFile(c);
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kUser, 2, kCommit, 0, MFM_OFFSET_NONE)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kUser, 3, kFirst, 100, 1048)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 3, kCommit, 0, MFM_OFFSET_NONE)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 9, kCommit, 0, MFM_OFFSET_NONE)), 0u);
  ASSERT_EQ(MountBuild(c), 0u);
  c.FinishMount();
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  EXPECT_EQ(ChainOf(c.get(), entry),
            (std::vector<Piece>{{0, 48, 48, 0, 0, 0}, {48, 1000, 1000, 1, 0, 0},
                                {1048, 100, 100, 3, 1, 0}}));
  EXPECT_EQ(entry->total_size, 1148u);
  EXPECT_EQ(entry->ibc, 0u);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 1);  // the information's commit record
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 1);  // edit 2's, which has no fragment
  EXPECT_EQ(c.nor(2).dirty_hdr_count, 2);  // edit 3's (committing another block) and edit 9's
  EXPECT_TRUE(LedgerHolds(c.get()));
}

// A floating first fragment left without its commit record while a valid
// newer link overlaps it goes alone; the rest of its edit stays.
TEST(FfsLinkChainsMount, UncommittedFloatingFragmentUnderANewerOneGoesAlone) {
  TableContext c(kSize, 4, 3, /*mounting=*/true);
  ScanUserFile(c);
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(kUser, 2, kFirstFloating, 100, 500)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 2, kData, 100, 600)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(kUser, 3, kData, 100, 550)), 0u);
  ASSERT_EQ(MountBuild(c), 0u);
  c.FinishMount();
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  EXPECT_EQ(ChainOf(c.get(), entry),
            (std::vector<Piece>{{0, 48, 48, 0, 0, 0},
                                {48, 502, 1000, 1, 0, 0},
                                {550, 100, 100, 3, 2, 0},
                                {650, 50, 100, 2, 2, 50},
                                {700, 348, 1000, 1, 0, 652}}));
  EXPECT_EQ(c->dlt.wip_list, nullptr);
  EXPECT_EQ(c.nor(1).dirty_hdr_count, 1);
  EXPECT_EQ(c.nor(1).dirty_data_space, 256u);
  EXPECT_EQ(entry->ibc, 100u + 50u + 150u);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

TEST(FfsLinkChainsMount, UncommittedInformationNeedsARecordCounted) {
  TableContext c(kSize, 4, 3, /*mounting=*/true);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(kUser, 0, kInfoFirst, 48, 0)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(kUser, 1, kData, 100, 48)), 0u);
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  ASSERT_EQ(entry->file_info_cnt, 1);
  entry->file_info_cnt = 0;
  uint32_t status = 0;
  const std::string log = FfsLogOf([&] { status = MountBuild(c); });
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_TRUE(
      IsErrorLine(log, MFM_INT_DLT_SOURCE, "link_list_plr_scan", "file_info_cnt check failed."));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// ---- realignment ----

TEST(FfsLinkChainsRealign, StraddlingFragmentsAreCutUntilNoneNeedsIt) {
  // A base [48, 1048) of edit 5 with, behind it, an older fragment reaching
  // beyond it, a newer one reaching beyond it (which ends the base's extent
  // where it starts) and one that starts exactly at its end.
  TableContext c(kSize, 4, 3, /*mounting=*/true);
  ASSERT_EQ(ScanRecord(c.get(), 0, Header(7, 5, kData, 1000, 48)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(7, 1, kData, 400, 700)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 1, Header(7, 8, kData, 300, 900)), 0u);
  ASSERT_EQ(ScanRecord(c.get(), 2, Header(7, 2, kData, 100, 1048)), 0u);
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), 7);
  link_list_sort(entry, false);
  MFM_LINK* base = entry->head_link;
  bool changed = false;
  ASSERT_EQ(INT_DLT_RealignLink(c.get(), entry, base, &changed), MFM_OK);
  EXPECT_TRUE(changed);
  // Round 1 cuts the older fragment's front to 1048; round 2 ends the base
  // at 900, where the newer one starts; then nothing straddles 900.
  EXPECT_EQ(ChainOf(c.get(), entry), (std::vector<Piece>{{48, 852, 852, 5, 0, 0},
                                                         {900, 300, 300, 8, 1, 0},
                                                         {1048, 52, 52, 1, 1, 0},
                                                         {1048, 100, 100, 2, 2, 0}}));
  EXPECT_EQ(entry->ibc, 348u + 148u);
  // Nothing is left to do: a second call changes nothing.
  ASSERT_EQ(INT_DLT_RealignLink(c.get(), entry, base, &changed), MFM_OK);
  EXPECT_FALSE(changed);
  c.FinishMount();
  EXPECT_TRUE(LedgerHolds(c.get()));
}

TEST(FfsLinkChainsRealign, RefusalsAreLoggedAndChangeNothing) {
  TableContext c(kSize, 4, 3);
  MFM_LINK* base = WriteRecord(c.get(), 0, Header(7, 5, kData, 1000, 48));
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), 7);
  uint32_t status = 0;
  EXPECT_TRUE(IsErrorLine(FfsLogOf([&] { status = INT_DLT_RealignLink(c.get(), entry, base); }),
                          MFM_INT_DLT_SOURCE, "INT_DLT_RealignLink", "MFM_LINK check failed"));
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_TRUE(
      IsErrorLine(FfsLogOf([&] { status = INT_DLT_RealignLink(c.get(), entry, nullptr); }),
                  MFM_INT_DLT_SOURCE, "INT_DLT_RealignLink", "MFM_LINK is NULL"));
  EXPECT_EQ(status, MFM_ERR_MISSING);

  // A newer fragment asking more of the base than its link still covers.
  MFM_LINK* newer = WriteRecord(c.get(), 1, Header(7, 6, kData, 1000, 100));
  base->size = 100;
  EXPECT_TRUE(IsErrorLine(FfsLogOf([&] { status = INT_DLT_RealignLink(c.get(), entry, base); }),
                          MFM_INT_DLT_SOURCE, "INT_DLT_RealignLink", "size check failed."));
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  // ... or more than its fragment holds (the newer one begins before it).
  base->size = 1000;
  newer->offset = 40;
  newer->size = newer->orig_size = 1100;
  EXPECT_TRUE(IsErrorLine(FfsLogOf([&] { status = INT_DLT_RealignLink(c.get(), entry, base); }),
                          MFM_INT_DLT_SOURCE, "INT_DLT_RealignLink", "orig_size check failed."));
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_EQ(base->orig_size, 1000u);
  EXPECT_EQ(entry->ibc, 0u);
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// ---- ordering ----

TEST(FfsLinkChainsSort, StableOverManyRunsAndThePendingEditLast) {
  std::mt19937 rng(7);
  for (const bool by_edit : {false, true}) {
    SCOPED_TRACE(by_edit ? "by edit" : "by offset");
    TableContext c(kSize, 4, 3);
    MFM_DLT_ENTRY* entry = nullptr;
    std::vector<MFM_LINK*> made;
    // 700 links in nearly sorted order with many equal keys: three runs.
    for (uint32_t i = 0; i < 700; ++i) {
      const uint32_t offset = (i / 3) * 10 + (rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 50) : 0);
      const uint32_t edit = static_cast<uint32_t>(rng() % 6);
      MFM_LINK* link = INT_DLT_NewLink();
      *link = MFM_LINK{nullptr, i, i, 0, 1, offset, edit, 0, kData};
      made.push_back(link);
    }
    for (size_t i = 0; i + 1 < made.size(); ++i) made[i]->next = made[i + 1];
    entry = &c->dlt.first_page.entries[0];
    entry->head_link = made.front();
    entry->end_link = made.back();
    entry->file_id = 7;
    std::vector<MFM_LINK*> expected = made;
    std::stable_sort(expected.begin(), expected.end(), [&](const MFM_LINK* a, const MFM_LINK* b) {
      if (by_edit || a->offset == b->offset) return a->edit_num < b->edit_num;
      return a->offset < b->offset;
    });
    ASSERT_EQ(link_list_sort(entry, by_edit), MFM_OK);
    EXPECT_EQ(Links(entry->head_link), expected);
    EXPECT_EQ(entry->end_link, expected.back());
  }

  // By offset, the newest edit with a link not yet valid goes last, in order.
  TableContext c(kSize, 4, 3);
  MFM_LINK* a = WriteRecord(c.get(), 0, Header(7, 4, mFRAG_DATA, 10, 300));  // pending
  MFM_LINK* b = WriteRecord(c.get(), 0, Header(7, 2, kData, 10, 100));
  MFM_LINK* d = WriteRecord(c.get(), 0, Header(7, 4, kData, 10, 50));
  MFM_LINK* e = WriteRecord(c.get(), 0, Header(7, 3, mFRAG_DATA, 10, 0));  // pending, older
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), 7);
  ASSERT_EQ(link_list_sort(entry, false), MFM_OK);
  EXPECT_EQ(Links(entry->head_link), (std::vector<MFM_LINK*>{e, b, d, a}));
  EXPECT_EQ(entry->end_link, a);
  EXPECT_TRUE(IsErrorLine(FfsLogOf([] { EXPECT_EQ(link_list_sort(nullptr, false), MFM_ERR_MISSING); }),
                          MFM_INT_DLT_SOURCE, "link_list_sort", "MFM_LINK is NULL"));
}

TEST(FfsLinkChainsSort, InsertKeepsOrderAndStopsAtAPendingLink) {
  TableContext c(kSize, 4, 3);
  MFM_LINK* head = WriteRecord(c.get(), 0, Header(7, 0, kData, 100, 0));
  MFM_LINK* x = WriteRecord(c.get(), 0, Header(7, 1, kData, 10, 100));
  MFM_LINK* y = WriteRecord(c.get(), 0, Header(7, 3, kData, 10, 100));
  MFM_LINK* pending = WriteRecord(c.get(), 0, Header(7, 2, mFRAG_DATA, 10, 120));
  MFM_LINK* z = WriteRecord(c.get(), 0, Header(7, 2, kData, 10, 200));
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), 7);
  // A copy of the head's later part: data address moves with the offset.
  MFM_LINK* copy = link_copy_range(head, 100, 20);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->data_addr, head->data_addr + 100);
  EXPECT_EQ(copy->frag_addr, head->frag_addr);
  EXPECT_EQ(copy->orig_size, 100u);
  EXPECT_EQ(copy->edit_num, 0u);
  EXPECT_EQ(copy->next, nullptr);
  copy->edit_num = 3;  // equal to y's key: goes before it
  link_list_insert(copy, head);
  EXPECT_EQ(Links(entry->head_link), (std::vector<MFM_LINK*>{head, x, copy, y, pending, z}));
  // A link that sorts after the pending one still stops in front of it.
  MFM_LINK* late = link_copy_range(head, 300, 1);
  link_list_insert(late, y);
  EXPECT_EQ(Links(entry->head_link), (std::vector<MFM_LINK*>{head, x, copy, y, late, pending, z}));

  kvtest::ScopedOsHooks hooks;
  g_OS_Hooks.allocate = [](uint32_t) -> void* { return nullptr; };
  EXPECT_EQ(link_copy_range(head, 10, 10), nullptr);
}

// ---- run-time refusals ----

TEST(FfsLinkChains, RunTimeGapIsAConsistencyFailure) {
  TableContext c(kSize, 4, 3);
  WriteRecord(c.get(), 0, Header(kUser, 0, kInfo, 48, 0));
  WriteRecord(c.get(), 0, Header(kUser, 1, kData, 500, 100));  // nothing covers [48, 100)
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), kUser);
  uint32_t status = 0;
  const std::string log =
      FfsLogOf([&] { status = INT_DLT_BuildLinks(nullptr, c.get(), entry, kNone, 0); });
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_BuildLinks", "plr_check is FALSE"));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

TEST(FfsLinkChains, ArgumentChecks) {
  TableContext c(kSize, 4, 3);
  MFM_DLT_ENTRY* entry = WriteUserFile(c);
  MFM_DLT_ENTRY empty{};
  struct Case {
    const char* call;
    const char* message;
    uint32_t status;
    std::function<uint32_t()> run;
  };
  MFM_LINK* end = nullptr;
  const std::vector<Case> cases = {
      {"INT_DLT_BuildLinks", "MFM_Context is NULL.", MFM_ERR_NO_CONTEXT,
       [&] { return INT_DLT_BuildLinks(nullptr, nullptr, entry, kNone, 0); }},
      {"INT_DLT_BuildLinks", "dlt_entry_ptr is NULL", MFM_ERR_MISSING,
       [&] { return INT_DLT_BuildLinks(nullptr, c.get(), nullptr, kNone, 0); }},
      {"INT_DLT_BuildLinks", "dlt_entry_ptr->head_link or dlt_entry_ptr->trunc_link is NULL",
       MFM_ERR_MISSING, [&] { return INT_DLT_BuildLinks(nullptr, c.get(), &empty, kNone, 1); }},
      {"INT_DLT_Truncate", "MFM_LINK truncate link is NULL", MFM_ERR_MISSING,
       [&] { return INT_DLT_Truncate(c.get(), entry, 0); }},
      {"INT_DLT_ShrinkOrigLinks", "end_ptr is NULL", MFM_ERR_MISSING,
       [&] {
         return INT_DLT_ShrinkOrigLinks(c.get(), entry, nullptr, entry->head_link, nullptr, 100,
                                        0xFFFFFFFF, 5, 0);
       }},
      {"INT_DLT_ShrinkOrigLinks", "dlt_entry_ptr is NULL", MFM_ERR_MISSING,
       [&] {
         return INT_DLT_ShrinkOrigLinks(c.get(), nullptr, nullptr, nullptr, &end, 100, 0xFFFFFFFF,
                                        5, 0);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    uint32_t status = 0;
    EXPECT_TRUE(IsErrorLine(FfsLogOf([&] { status = k.run(); }), MFM_INT_DLT_SOURCE, k.call,
                            k.message));
    EXPECT_EQ(status, k.status);
  }
  EXPECT_EQ(ChainOf(c.get(), entry),
            (std::vector<Piece>{{0, 48, 48, 0, 0, 0}, {48, 1000, 1000, 0, 0, 0}}));
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// Inconsistent chains are refused with their messages instead of being
// merged into something else.
TEST(FfsLinkChains, InconsistentChainsAreRefused) {
  struct Case {
    const char* name;
    const char* call;
    const char* message;
    std::function<uint32_t(TableContext&, MFM_DLT_ENTRY*)> run;
  };
  const std::vector<Case> cases = {
      {"a write crossing an extent end", "INT_DLT_BuildLinks", "Fragment check failed",
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         EXPECT_EQ(TruncateTo(c, e, 0, 548), 0u);
         EXPECT_EQ(CommittedWrite(c, e, 1, 548, 500), 0u);  // an append: a new extent
         WriteRecord(c.get(), 2, Header(kUser, e->edit_num, kData, 200, 500));
         return INT_DLT_BuildLinks(nullptr, c.get(), e, kNone, 0);
       }},
      {"a base replaced by an older fragment", "INT_DLT_BuildLinks", "Fragment check failed",
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         MFM_LINK* base = Links(e->head_link)[1];
         base->edit_num = 7;
         MFM_LINK* older = WriteRecord(c.get(), 1, Header(kUser, 3, kData, 1000, 48));
         return INT_DLT_BuildLinks_Merge(c.get(), e, base, older, 0, kNone);
       }},
      {"a newer base reaching beyond the file", "INT_DLT_BuildLinks_Merge",
       "prev_ptr checks failed.",
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         WriteRecord(c.get(), 1, Header(kUser, 3, kData, 1200, 48));
         return INT_DLT_BuildLinks(nullptr, c.get(), e, kNone, 0);
       }},
      {"a newer base over an older fragment split in pieces", "INT_DLT_BuildLinks_Merge",
       "Invalid next link",
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         EXPECT_EQ(TruncateTo(c, e, 0, 548), 0u);
         EXPECT_EQ(CommittedWrite(c, e, 1, 548, 500), 0u);
         EXPECT_EQ(CommittedWrite(c, e, 2, 700, 10), 0u);  // splits [548, 1048)
         WriteRecord(c.get(), 3, Header(kUser, e->edit_num, kData, 800, 48));
         return INT_DLT_BuildLinks(nullptr, c.get(), e, kNone, 0);
       }},
      {"a ledger without the replaced bytes a new base releases", "INT_DLT_BuildLinks_Merge",
       "Relaced data space check failed",
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         EXPECT_EQ(CommittedWrite(c, e, 1, 500, 100), 0u);
         c.block(0).replaced_data_space = 0;
         WriteRecord(c.get(), 2, Header(kUser, e->edit_num, kData, 1000, 48));
         return INT_DLT_BuildLinks(nullptr, c.get(), e, kNone, 0);
       }},
      {"a ledger without the replaced bytes a truncation takes back", "shrink_link",
       "replaced_data_space check failed.",
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         EXPECT_EQ(CommittedWrite(c, e, 1, 500, 100), 0u);
         c.block(0).replaced_data_space = 0;
         return TruncateTo(c, e, 2, 550);
       }},
      {"a zero-size link that is no placeholder", "shrink_size_zero_link",
       "MFM_LINK size is zero.",
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         EXPECT_EQ(CommittedWrite(c, e, 1, 600, 100), 0u);
         Links(e->head_link)[2]->size = 0;
         Links(e->head_link)[3]->offset = 600;  // the base's copy takes the bytes back
         Links(e->head_link)[3]->data_addr -= 100;
         Links(e->head_link)[3]->size += 100;
         return TruncateTo(c, e, 2, 650);
       }},
      {"a placeholder with nothing after it", "shrink_size_zero_link",
       "MFM_LINK next link ptr is zero.",
       [](TableContext& c, MFM_DLT_ENTRY* e) {
         Links(e->head_link)[1]->size = 0;
         return TruncateTo(c, e, 2, 500);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3);
    MFM_DLT_ENTRY* entry = WriteUserFile(c);
    uint32_t status = 0;
    const std::string log = FfsLogOf([&] { status = k.run(c, entry); });
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, k.call, k.message));
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

TEST(FfsLinkChains, DuringAReclaimNoStaleBytesAndTheReclaimBlockIsRefusedAsBase) {
  {
    TableContext c(kSize, 4, 3);
    MFM_DLT_ENTRY* entry = WriteUserFile(c);
    WriteRecord(c.get(), 1, Header(kUser, 1, kData, 100, 500));
    ASSERT_EQ(INT_DLT_BuildLinks(nullptr, c.get(), entry, /*reclaim block=*/2, 0), 0u);
    EXPECT_EQ(ChainOf(c.get(), entry).size(), 4u);
    EXPECT_EQ(entry->ibc, 0u);
    EXPECT_EQ(c.block(0).replaced_data_space, 100u);
  }
  struct Case {
    const char* name;
    uint16_t new_block;
    uint32_t size;
  };
  for (const Case& k : {Case{"newer fragment at a base's offset in the reclaim block", 2, 100},
                        Case{"base in the reclaim block covered by a smaller newer one", 1, 10}}) {
    SCOPED_TRACE(k.name);
    TableContext c(kSize, 4, 3);
    MFM_DLT_ENTRY* entry = WriteUserFile(c);
    Links(entry->head_link)[1]->size = 10;  // the base's link: [48, 58)
    WriteRecord(c.get(), k.new_block, Header(kUser, 1, kData, k.size, 48));
    const uint16_t reclaim = k.new_block == 2 ? 2 : 0;
    uint32_t status = 0;
    const std::string log =
        FfsLogOf([&] { status = INT_DLT_BuildLinks(nullptr, c.get(), entry, reclaim, 0); });
    EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_BuildLinks", "Fragment check failed"));
  }
}

// A fully superseded base keeps its extent as a placeholder even when no
// later piece of it lives, so that the extents still tile the file and
// later writes find their limits.
TEST(FfsLinkChains, FullySupersededBaseStaysAPlaceholder) {
  TableContext c(kSize, 4, 3);
  MFM_DLT_ENTRY* entry = WriteUserFile(c);
  ASSERT_EQ(CommittedWrite(c, entry, 1, 548, 500), 0u);  // edit 1: [548, 1048)
  ASSERT_EQ(CommittedWrite(c, entry, 2, 600, 100), 0u);  // edit 2 splits edit 1
  ASSERT_EQ(CommittedWrite(c, entry, 2, 48, 500), 0u);   // edit 3 covers the base's last bytes
  EXPECT_EQ(ChainOf(c.get(), entry), (std::vector<Piece>{{0, 48, 48, 0, 0, 0},
                                                         {48, 0, 1000, 0, 0, 0},
                                                         {48, 500, 500, 3, 2, 0},
                                                         {548, 52, 500, 1, 1, 0},
                                                         {600, 100, 100, 2, 2, 0},
                                                         {700, 348, 500, 1, 1, 152}}));
  uint32_t status = 99;
  EXPECT_EQ(INT_DLT_CalcMaxWriteSize(c.get(), 400, 800, entry, &status), 248u);
  EXPECT_EQ(status, MFM_OK);
  // Everything superseded in the base's extent is charged to its block.
  EXPECT_EQ(c.block(0).replaced_data_space, 1000u + 100u);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 0);
  EXPECT_EQ(entry->ibc, 1100u);
  EXPECT_TRUE(LedgerHolds(c.get()));
  // A write over the whole extent finally lets the base go.
  ASSERT_EQ(CommittedWrite(c, entry, 3, 48, 1000), 0u);
  EXPECT_EQ(ChainOf(c.get(), entry),
            (std::vector<Piece>{{0, 48, 48, 0, 0, 0}, {48, 1000, 1000, 4, 3, 0}}));
  for (uint16_t b = 0; b < 3; ++b) EXPECT_EQ(c.block(b).replaced_data_space, 0u) << b;
  EXPECT_EQ(c.nor(0).dirty_data_space, 1024u);
  EXPECT_EQ(entry->ibc, 2100u);
  EXPECT_TRUE(LedgerHolds(c.get()));
}

TEST(FfsLinkChains, OutOfMemoryForASplitIsReported) {
  TableContext c(kSize, 4, 3);
  MFM_DLT_ENTRY* entry = WriteUserFile(c);
  WriteRecord(c.get(), 1, Header(kUser, 1, kData, 100, 500));
  kvtest::ScopedOsHooks hooks;
  g_OS_Hooks.allocate = [](uint32_t) -> void* { return nullptr; };
  EXPECT_EQ(INT_DLT_BuildLinks(nullptr, c.get(), entry, kNone, 0), MFM_ERR_NO_MEMORY);
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// ---- offsets and sizes from flash ----

// A fragment whose offset and size reach past 32 bits is a broken file,
// never a range that wraps to the start of the file.
TEST(FfsLinkChains, RangesPast32BitsAreABrokenFileNotAWrappedRange) {
  TableContext c(kSize, 4, 3);
  MFM_DLT_ENTRY* entry = WriteUserFile(c);
  WriteRecord(c.get(), 1, Header(kUser, 1, kData, 0x200, 0xFFFFFF00u));
  const std::vector<Piece> before = ChainOf(c.get(), entry);
  const uint32_t dirty = c.nor(0).dirty_data_space;
  uint32_t status = 0;
  std::string log = FfsLogOf([&] { status = INT_DLT_BuildLinks(nullptr, c.get(), entry, kNone, 0); });
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_BuildLinks", "plr_check is FALSE"));
  WriteRecord(c.get(), 2, Header(kUser, 2, kTruncatePending, 0, 0x100));
  log = FfsLogOf([&] { status = INT_DLT_Truncate(c.get(), entry, 0); });
  EXPECT_EQ(status, MFM_ERR_CONSISTENCY);
  EXPECT_TRUE(IsErrorLine(log, MFM_INT_DLT_SOURCE, "INT_DLT_ShrinkOrigLinks", "Invalid link offset"));
  std::vector<Piece> after = ChainOf(c.get(), entry);
  EXPECT_EQ(after, before);
  EXPECT_EQ(c.nor(0).dirty_data_space, dirty);
  EXPECT_EQ(entry->ibc, 0u);
  EXPECT_TRUE(NoLockHeld(c.get()));
}

// Removing one piece of a fragment whose end lies past 32 bits finds the
// other piece instead of a wrapped end that ends the search at once.
TEST(FfsLinkChains, DeletingAPieceNearThe32BitEndSeesTheOtherPiece) {
  TableContext c(kSize, 4, 3);
  MFM_LINK* first = WriteRecord(c.get(), 0, Header(7, 0, kData, 0x300, 0xFFFFFE00u));
  MFM_DLT_ENTRY* entry = EntryOf(c.get(), 7);
  MFM_LINK* second = link_copy_range(first, 0xFFFFFF00u, 0x100);
  first->size = 0x80;
  first->next = second;
  entry->end_link = second;
  ASSERT_EQ(INT_DLT_DeleteLink(c.get(), first, &entry->head_link, entry, 0, false, kNone), 0u);
  EXPECT_EQ(entry->head_link, second);
  EXPECT_EQ(c.nor(0).dirty_hdr_count, 0);  // the fragment lives on
  EXPECT_EQ(c.nor(0).dirty_data_space, 0u);
}

// ---- no chain makes the build spin ----

// Chains made of arbitrary links (any offsets, sizes, edits, pieces that
// overlap their own fragment) end every build, at run time and at mount,
// with some status after a bounded number of steps; the chain left behind
// is a finite list.
TEST(FfsLinkChains, ArbitraryChainsEndTheBuild) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto random = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const bool mount = random(2) == 0;
    TableContext c(kSize, 4, 3, mount);
    const uint32_t count = 1 + random(40);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t size = random(4) == 0 ? 0 : 1 + random(600);
      const uint32_t offset = random(8) == 0 ? 0xFFFFFF00u + random(0x100) : random(1500);
      const uint8_t kinds[] = {kData, kData, kData, kInfo, kFirst, kFirstFloating, kCommit};
      const MFM_FragDesc d =
          Header(7, random(12), kinds[random(sizeof(kinds))], size, offset);
      const kvtest::Placed placed = PlaceRecord(c.get(), static_cast<uint16_t>(random(3)), size);
      MFM_LINK* link = INT_DLT_NewLink();
      ASSERT_EQ(INT_DLT_AppendLink(c.get(), link, &d, placed.address, placed.slot), 0u);
      if (random(5) == 0 && link->size > 2) {  // a piece inside its fragment
        const uint32_t into = 1 + random(link->size - 1);
        link->offset += into;
        link->data_addr += into;
        link->size -= into;
      }
    }
    if (random(3) == 0) {
      WriteRecord(c.get(), 2, Header(7, random(12), kTruncatePending, 0, random(1500)));
    }
    MFM_DLT_ENTRY* entry = EntryOf(c.get(), 7);
    FfsLogOf([&] { INT_DLT_BuildLinks(nullptr, c.get(), entry, kNone, mount ? 1 : 0); });
    uint32_t length = 0;
    for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
      ASSERT_LT(++length, 10000u);
    }
    EXPECT_TRUE(NoLockHeld(c.get()));
  }
}

}  // namespace

}  // namespace link_chains_test
