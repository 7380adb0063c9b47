// Compaction of a fragmented file: many small overwrites inside one large
// fragment leave a fragment (a header and a page) per overwrite, spread over
// the blocks, space no reclaim frees while each of them still holds live
// bytes. When the volume runs out of room, the allocation rewrites the run of
// small fragments as one fragment of the same bytes, and the next reclaim
// frees the old ones: the volume keeps taking writes while its live data
// fits. A cut anywhere inside that rewrite leaves the files reading as
// before. The same holds for the extents that appends leave: a run of whole
// neighbouring extents is rewritten as one fragment, placed whole or not at
// all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_campaign_support.h"
#include "tests/zt40/src/ffs_table_support.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_ost.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"

namespace test_ffs_merge_test {

namespace {

using kvtest::campaign::Geometry;
using kvtest::campaign::kOpenAppend;
using kvtest::campaign::kOpenCreate;
using kvtest::campaign::kOpenWrite;
using kvtest::campaign::ReadTree;
using kvtest::campaign::Rig;
using kvtest::campaign::Tree;
using kvtest::campaign::ChurnOptions;
using kvtest::campaign::Step;
using kvtest::campaign::Workload;

constexpr Geometry kGeo{4096, 8};
constexpr uint32_t kBaseSize = 3000;    // the file written in one piece
constexpr uint32_t kPatches = 40;       // small overwrites inside it
constexpr uint32_t kPatchSize = 30;
constexpr uint32_t kPatchStride = 70;   // a gap of old bytes between two patches
constexpr uint32_t kFillChunk = 500;    // appends to the second file

std::vector<uint8_t> Pattern(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed * 31u + i * 7u + i / 251u);
  return data;
}

bool WriteAt(Rig& rig, const char* path, uint32_t flags, int32_t at,
             const std::vector<uint8_t>& data) {
  FFS_File* f = ffs_open(rig.instance(), path, flags, 0);
  if (f == nullptr) return false;
  bool ok = at < 0 || ffs_lseek(rig.instance(), f, at, 0) == at;
  ok = ok && (data.empty() || ffs_write(rig.instance(), f, data.data(),
                                         static_cast<uint32_t>(data.size())) ==
                                    static_cast<int32_t>(data.size()));
  const bool closed = ffs_close(rig.instance(), f) == 0;
  if (!closed) OS_MemFree(f);
  return ok && closed;
}

// Distinct data fragments of the file of internal size `total_size` (the
// file's bytes plus its 48-byte information).
size_t DataFragments(Rig& rig, uint32_t total_size) {
  std::set<uint32_t> fragments;
  for (MFM_DLT_PAGE* page = &rig.context()->dlt.first_page; page != nullptr; page = page->next) {
    for (const MFM_DLT_ENTRY& entry : page->entries) {
      if (MFM_DLT_EntryIsFree(&entry) || entry.total_size != total_size) continue;
      for (const MFM_LINK* l = MFM_DLT_FirstLink(&entry); l != nullptr; l = l->next) {
        if (MFM_FragKindOf(l->flags) == mFRAG_DATA && l->size != 0) fragments.insert(l->frag_addr);
      }
    }
  }
  return fragments.size();
}

// The fragmented file "/frag" (one large write, then kPatches overwrites
// inside it) on a fresh volume, and the tree it holds.
Tree Fragmented(Rig& rig) {
  Tree tree;
  rig.Boot();  // a blank chip does not mount
  EXPECT_TRUE(rig.Format());
  std::vector<uint8_t> content = Pattern(kBaseSize, 1);
  EXPECT_TRUE(WriteAt(rig, "/mmf1/frag", kOpenCreate, -1, content));
  for (uint32_t i = 0; i < kPatches; ++i) {
    const std::vector<uint8_t> patch = Pattern(kPatchSize, 100 + i);
    const uint32_t at = 20 + i * kPatchStride;
    EXPECT_TRUE(WriteAt(rig, "/mmf1/frag", kOpenWrite, static_cast<int32_t>(at), patch)) << i;
    std::copy(patch.begin(), patch.end(), content.begin() + at);
  }
  tree["/frag"].data = content;
  EXPECT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenCreate, -1, {}));
  tree["/fill"].data = {};
  return tree;
}

void ExpectTree(Rig& rig, const Tree& expected, const std::string& when) {
  Tree found;
  std::string problem;
  ASSERT_TRUE(ReadTree(rig.instance(), kGeo.volume_size(), &found, &problem))
      << when << ": " << problem;
  ASSERT_EQ(found.size(), expected.size()) << when;
  for (const auto& [path, node] : expected) {
    ASSERT_EQ(found.count(path), 1u) << when << ": " << path << " missing";
    EXPECT_TRUE(found.at(path).data == node.data)
        << when << ": " << path << " reads " << found.at(path).data.size() << " bytes, expected "
        << node.data.size();
  }
}

// The room a fresh volume offers, and what the fragmented file leaves of it
// for the fill while each patch keeps a page and a header of its own.
constexpr uint64_t kFreshRoom = 26112;
constexpr uint64_t kPage = 256, kHeader = 16;
constexpr uint64_t kRoomWithoutCompaction =
    kFreshRoom - (3072 + kHeader) - 2 * (kPage + kHeader) - kPatches * (kPage + kHeader);

TEST(FfsMerge, AFullVolumeWinsBackTheRoomOfSmallFragmentsAndReadsTheSame) {
  Rig rig(kGeo);
  Tree tree = Fragmented(rig);
  const size_t fragmented = DataFragments(rig, kBaseSize + MFM_FILE_INFO_SIZE);
  ASSERT_GT(fragmented, kPatches) << "every patch is a fragment of its own";

  // Fill until the volume answers full: with the patches rewritten as one
  // fragment the fill takes well over the room they left.
  std::vector<uint8_t>& fill = tree["/fill"].data;
  for (uint32_t i = 0;; ++i) {
    const std::vector<uint8_t> chunk = Pattern(kFillChunk, 200 + i);
    if (!WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, chunk)) break;
    fill.insert(fill.end(), chunk.begin(), chunk.end());
    ASSERT_LT(i, 100u) << "the fill never ends";
  }
  EXPECT_GT(fill.size(), kRoomWithoutCompaction + 4 * kFillChunk);
  EXPECT_LT(DataFragments(rig, kBaseSize + MFM_FILE_INFO_SIZE), fragmented / 4)
      << "the patches were rewritten into few fragments";
  // A failed append may leave a part of its bytes: the file is read as the
  // volume has it, and must be what was written up to there.
  {
    Tree found;
    std::string problem;
    ASSERT_TRUE(ReadTree(rig.instance(), kGeo.volume_size(), &found, &problem)) << problem;
    ASSERT_GE(found["/fill"].data.size(), fill.size());
    const std::vector<uint8_t>& got = found["/fill"].data;
    ASSERT_TRUE(std::equal(fill.begin(), fill.end(), got.begin()));
    fill = got;
  }
  ExpectTree(rig, tree, "full");
  uint64_t stat[3] = {};
  ASSERT_TRUE(rig.Stat(stat));
  ASSERT_TRUE(rig.Boot());
  ExpectTree(rig, tree, "after a remount");
  uint64_t again[3] = {};
  ASSERT_TRUE(rig.Stat(again));
  EXPECT_EQ(again[0], stat[0]) << "a remount finds the same free room";

  // Room freed by deleting the fill is taken again to the same level.
  ASSERT_EQ(ffs_unlink(rig.instance(), "/mmf1/fill"), 0);
  tree.erase("/fill");
  const std::vector<uint8_t> big = Pattern(8000, 7);
  ASSERT_TRUE(WriteAt(rig, "/mmf1/big", kOpenCreate, -1, big));
  tree["/big"].data = big;
  ExpectTree(rig, tree, "after a new file");
  ASSERT_TRUE(rig.Boot());
  ExpectTree(rig, tree, "after a new file and a remount");
}

// The append that first needs the rewritten room: the index of the fill
// chunk during which the file lost most of its fragments.
uint32_t CompactingAppend(Rig& rig) {
  Fragmented(rig);
  const size_t before = DataFragments(rig, kBaseSize + MFM_FILE_INFO_SIZE);
  for (uint32_t i = 0; i < 100; ++i) {
    if (!WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, Pattern(kFillChunk, 200 + i))) break;
    if (DataFragments(rig, kBaseSize + MFM_FILE_INFO_SIZE) < before / 2) return i;
  }
  return ~0u;
}

TEST(FfsMerge, ACutAnywhereInsideTheRewriteLeavesTheFilesReadingTheSame) {
  uint32_t append = 0;
  uint64_t operations = 0;
  {
    Rig rig(kGeo);
    append = CompactingAppend(rig);
    ASSERT_NE(append, ~0u) << "no append rewrote the fragments";
  }
  // The operations of that append, measured on a replay.
  {
    Rig rig(kGeo);
    Fragmented(rig);
    for (uint32_t i = 0; i < append; ++i) {
      ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, Pattern(kFillChunk, 200 + i)));
    }
    const uint64_t start = rig.flash().operations();
    ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, Pattern(kFillChunk, 200 + append)));
    operations = rig.flash().operations() - start;
  }
  ASSERT_GT(operations, 20u) << "the append reclaims and rewrites";
  uint32_t rewritten_after_cut = 0;
  for (uint64_t cut = 1; cut <= operations; ++cut) {
    Rig rig(kGeo);
    Tree tree = Fragmented(rig);
    std::vector<uint8_t>& fill = tree["/fill"].data;
    for (uint32_t i = 0; i < append; ++i) {
      const std::vector<uint8_t> chunk = Pattern(kFillChunk, 200 + i);
      ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, chunk));
      fill.insert(fill.end(), chunk.begin(), chunk.end());
    }
    const size_t fragmented = DataFragments(rig, kBaseSize + MFM_FILE_INFO_SIZE);
    rig.flash().CutPowerAfter(cut, (cut % 2) == 0 ? kvtest::NorTear::Random(static_cast<uint32_t>(cut))
                                                  : kvtest::NorTear{});
    WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, Pattern(kFillChunk, 200 + append));
    ASSERT_FALSE(rig.flash().powered()) << "cut " << cut;
    rig.Drop();
    rig.flash().PowerOn();
    ASSERT_TRUE(rig.Boot()) << "cut " << cut;
    // The append is all or nothing; the fragmented file reads the same
    // whichever of its copies the mount found.
    Tree found;
    std::string problem;
    ASSERT_TRUE(ReadTree(rig.instance(), kGeo.volume_size(), &found, &problem))
        << "cut " << cut << ": " << problem;
    if (found["/fill"].data.size() != fill.size()) {
      const std::vector<uint8_t> chunk = Pattern(kFillChunk, 200 + append);
      fill.insert(fill.end(), chunk.begin(), chunk.end());
    }
    ExpectTree(rig, tree, "cut " + std::to_string(cut));
    if (DataFragments(rig, kBaseSize + MFM_FILE_INFO_SIZE) < fragmented) rewritten_after_cut += 1;
    // The volume goes on working: the append lands now.
    const std::vector<uint8_t> more = Pattern(kFillChunk, 300);
    ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, more)) << "cut " << cut;
    fill.insert(fill.end(), more.begin(), more.end());
    ExpectTree(rig, tree, "cut " + std::to_string(cut) + ", then an append");
    if (HasFatalFailure()) return;
  }
  std::printf("%llu cuts inside the append, %u found the rewrite\n", (unsigned long long)operations, rewritten_after_cut);
  // Cuts landed both before and after the rewrite was on flash.
  EXPECT_GT(rewritten_after_cut, 0u);
  EXPECT_LT(rewritten_after_cut, operations);
}

// ---- a file of appended extents ----
//
// Each append to a closed file starts an extent of its own, and an
// overwrite is cut at the end of the extent it starts in: no write joins
// them. The compaction rewrites whole neighbouring extents as one fragment,
// which becomes the file's single base.

constexpr uint32_t kFirstPiece = 100;
constexpr uint32_t kAppends = 6;
constexpr uint32_t kAppendSize = 130;
constexpr uint32_t kAppendedSize = kFirstPiece + kAppends * kAppendSize;  // 880 bytes
constexpr uint32_t kAppendedTotal = kAppendedSize + MFM_FILE_INFO_SIZE;

// "/ext" written once and appended to kAppends times, each time closed
// again, and "/fill" empty, on a fresh volume. A file written before them
// and deleted (`junk`) leaves dirty space: the reclaim that frees it while
// the fill runs out of room makes room for the rewrite.
Tree Appended(Rig& rig, bool junk = true) {
  Tree tree;
  rig.Boot();  // a blank chip does not mount
  EXPECT_TRUE(rig.Format());
  if (junk) {
    EXPECT_TRUE(WriteAt(rig, "/mmf1/junk", kOpenCreate, -1, Pattern(3000, 40)));
  }
  std::vector<uint8_t> content = Pattern(kFirstPiece, 50);
  EXPECT_TRUE(WriteAt(rig, "/mmf1/ext", kOpenCreate, -1, content));
  for (uint32_t i = 0; i < kAppends; ++i) {
    const std::vector<uint8_t> piece = Pattern(kAppendSize, 60 + i);
    EXPECT_TRUE(WriteAt(rig, "/mmf1/ext", kOpenAppend, -1, piece)) << i;
    content.insert(content.end(), piece.begin(), piece.end());
  }
  tree["/ext"].data = content;
  if (junk) {
    EXPECT_EQ(ffs_unlink(rig.instance(), "/mmf1/junk"), 0);
  }
  EXPECT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenCreate, -1, {}));
  tree["/fill"].data = {};
  return tree;
}

// Appends fill chunks until the appended file is one fragment: the index
// of the chunk during which it became one, ~0u when it never did.
uint32_t AppendUntilJoined(Rig& rig, std::vector<uint8_t>* fill) {
  for (uint32_t i = 0; i < 100; ++i) {
    const std::vector<uint8_t> chunk = Pattern(kFillChunk, 400 + i);
    if (!WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, chunk)) return ~0u;
    if (fill != nullptr) fill->insert(fill->end(), chunk.begin(), chunk.end());
    if (DataFragments(rig, kAppendedTotal) == 1) return i;
  }
  return ~0u;
}

TEST(FfsMerge, AppendedExtentsOfAClosedFileAreRewrittenAsOneFragment) {
  Rig rig(kGeo);
  Tree tree = Appended(rig);
  ASSERT_EQ(DataFragments(rig, kAppendedTotal), kAppends + 1) << "one fragment per extent";
  ASSERT_NE(AppendUntilJoined(rig, &tree["/fill"].data), ~0u)
      << "the extents were never joined while the volume filled";
  ExpectTree(rig, tree, "joined");
  ASSERT_TRUE(rig.Boot());
  EXPECT_EQ(DataFragments(rig, kAppendedTotal), 1u) << "a mount finds the one base";
  ExpectTree(rig, tree, "joined, after a remount");
  // The joined file takes overwrites and appends as any other.
  std::vector<uint8_t>& ext = tree["/ext"].data;
  const std::vector<uint8_t> patch = Pattern(200, 90);
  ASSERT_TRUE(WriteAt(rig, "/mmf1/ext", kOpenWrite, 300, patch));
  std::copy(patch.begin(), patch.end(), ext.begin() + 300);
  const std::vector<uint8_t> more = Pattern(70, 91);
  ASSERT_TRUE(WriteAt(rig, "/mmf1/ext", kOpenAppend, -1, more));
  ext.insert(ext.end(), more.begin(), more.end());
  ExpectTree(rig, tree, "joined, then written");
  ASSERT_TRUE(rig.Boot());
  ExpectTree(rig, tree, "joined, written and remounted");
}

TEST(FfsMerge, ACutAnywhereInsideTheJoiningLeavesTheOldFragmentsOrTheNewOne) {
  uint32_t append = 0;
  uint64_t operations = 0;
  {
    Rig rig(kGeo);
    Appended(rig);
    append = AppendUntilJoined(rig, nullptr);
    ASSERT_NE(append, ~0u) << "no append joined the extents";
  }
  // The flash operations of that append, measured on a replay.
  {
    Rig rig(kGeo);
    Appended(rig);
    for (uint32_t i = 0; i < append; ++i) {
      ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, Pattern(kFillChunk, 400 + i)));
    }
    ASSERT_EQ(DataFragments(rig, kAppendedTotal), kAppends + 1);
    const uint64_t start = rig.flash().operations();
    ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, Pattern(kFillChunk, 400 + append)));
    operations = rig.flash().operations() - start;
    ASSERT_EQ(DataFragments(rig, kAppendedTotal), 1u);
  }
  ASSERT_GT(operations, 10u) << "the append reclaims and rewrites";
  uint32_t joined = 0;
  for (uint64_t cut = 1; cut <= operations; ++cut) {
    Rig rig(kGeo);
    Tree tree = Appended(rig);
    std::vector<uint8_t>& fill = tree["/fill"].data;
    for (uint32_t i = 0; i < append; ++i) {
      const std::vector<uint8_t> chunk = Pattern(kFillChunk, 400 + i);
      ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, chunk));
      fill.insert(fill.end(), chunk.begin(), chunk.end());
    }
    rig.flash().CutPowerAfter(cut, (cut % 2) == 0 ? kvtest::NorTear::Random(static_cast<uint32_t>(cut))
                                                  : kvtest::NorTear{});
    WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, Pattern(kFillChunk, 400 + append));
    ASSERT_FALSE(rig.flash().powered()) << "cut " << cut;
    rig.Drop();
    rig.flash().PowerOn();
    ASSERT_TRUE(rig.Boot()) << "cut " << cut;
    // Old or new: the extents as they were, or the one fragment of the
    // rewrite, never a part of it standing over a part of the old ones.
    const size_t fragments = DataFragments(rig, kAppendedTotal);
    EXPECT_TRUE(fragments == kAppends + 1 || fragments == 1u)
        << "cut " << cut << ": " << fragments << " fragments";
    if (fragments == 1u) joined += 1;
    Tree found;
    std::string problem;
    ASSERT_TRUE(ReadTree(rig.instance(), kGeo.volume_size(), &found, &problem))
        << "cut " << cut << ": " << problem;
    if (found["/fill"].data.size() != fill.size()) {
      const std::vector<uint8_t> chunk = Pattern(kFillChunk, 400 + append);
      fill.insert(fill.end(), chunk.begin(), chunk.end());
    }
    ExpectTree(rig, tree, "cut " + std::to_string(cut));
    // The volume goes on working.
    const std::vector<uint8_t> more = Pattern(kFillChunk, 500);
    ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, more)) << "cut " << cut;
    fill.insert(fill.end(), more.begin(), more.end());
    ExpectTree(rig, tree, "cut " + std::to_string(cut) + ", then an append");
    ASSERT_TRUE(rig.Boot()) << "cut " << cut;
    ExpectTree(rig, tree, "cut " + std::to_string(cut) + ", remounted");
    if (HasFatalFailure()) return;
  }
  std::printf("%llu cuts inside the joining append, %u found the extents joined\n",
              static_cast<unsigned long long>(operations), joined);
  EXPECT_GT(joined, 0u);
  EXPECT_LT(joined, operations);
}

// The entry of the appended file.
MFM_DLT_ENTRY* AppendedEntry(Rig& rig) {
  for (MFM_DLT_PAGE* page = &rig.context()->dlt.first_page; page != nullptr; page = page->next) {
    for (MFM_DLT_ENTRY& entry : page->entries) {
      if (!MFM_DLT_EntryIsFree(&entry) && entry.total_size == kAppendedTotal) return &entry;
    }
  }
  return nullptr;
}

// The rewrite of whole extents is placed as one fragment reaching across
// the extent ends, or not at all: on a volume without a block that takes
// all of it, nothing is written and the file keeps its extents. Placed and
// not committed, the old fragments stand for a mount.
TEST(FfsMerge, ARewriteAcrossExtentsIsPlacedWholeOrNotAtAll) {
  const std::vector<uint8_t> bytes = Pattern(kAppendedSize, 99);
  const uint8_t mode = static_cast<uint8_t>(MFM_STREAM_WRITE | MFM_STREAM_EXISTING);
  {
    Rig rig(kGeo);
    const Tree tree = Appended(rig);
    MFM_DLT_ENTRY* entry = AppendedEntry(rig);
    ASSERT_NE(entry, nullptr);
    MFM_LINK* first = nullptr;
    uint32_t written = 0;
    ASSERT_EQ(INT_AllocateFlash(rig.instance(), rig.context(), &first, &written, bytes.data(),
                                MFM_FILE_INFO_SIZE, kAppendedSize, entry, mode, mFRAG_DATA, true),
              0u);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(written, kAppendedSize);
    EXPECT_EQ(first->offset, MFM_FILE_INFO_SIZE);
    EXPECT_EQ(first->orig_size, kAppendedSize) << "one fragment across the extents";
    // Never committed: a mount drops it and finds the extents as they were.
    ASSERT_TRUE(rig.Boot());
    EXPECT_EQ(DataFragments(rig, kAppendedTotal), kAppends + 1);
    ExpectTree(rig, tree, "an uncommitted rewrite, remounted");
  }
  {
    Rig rig(kGeo);
    Tree tree = Appended(rig, false);
    // Fill until no block has room for the rewrite (no dirty space is left
    // for a reclaim to free).
    for (uint32_t i = 0; i < 100; ++i) {
      const std::vector<uint8_t> chunk = Pattern(kFillChunk, 600 + i);
      if (!WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, chunk)) break;
      tree["/fill"].data.insert(tree["/fill"].data.end(), chunk.begin(), chunk.end());
    }
    {
      Tree found;
      std::string problem;
      ASSERT_TRUE(ReadTree(rig.instance(), kGeo.volume_size(), &found, &problem)) << problem;
      tree["/fill"].data = found["/fill"].data;  // a failed append may leave a part
    }
    MFM_DLT_ENTRY* entry = AppendedEntry(rig);
    ASSERT_NE(entry, nullptr);
    const size_t fragments = DataFragments(rig, kAppendedTotal);
    ASSERT_EQ(fragments, kAppends + 1);
    MFM_LINK* first = nullptr;
    uint32_t written = 0;
    EXPECT_EQ(INT_AllocateFlash(rig.instance(), rig.context(), &first, &written, bytes.data(),
                                MFM_FILE_INFO_SIZE, kAppendedSize, entry, mode, mFRAG_DATA, true),
              MFM_ERR_VOLUME_FULL);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(DataFragments(rig, kAppendedTotal), fragments);
    for (const MFM_LINK* l = MFM_DLT_FirstLink(entry); l != nullptr; l = l->next) {
      EXPECT_NE(l->flags & mFRAG_VALID, 0) << "no piece of the rewrite was placed";
    }
    ExpectTree(rig, tree, "a rewrite that found no room");
    ASSERT_TRUE(rig.Boot());
    ExpectTree(rig, tree, "a rewrite that found no room, remounted");
  }
}

// ---- a truncated fragment in a reclaimed block ----

// A fragment cut short by a truncation keeps its full size on flash; a
// reclaim of its block copies only the bytes the file still reads, so the
// cut tail does not come back as space that is neither free, dirty nor
// replaced.
TEST(FfsMerge, AReclaimDoesNotCarryTheCutTailOfATruncatedFragment) {
  Rig rig(kGeo);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  constexpr uint32_t kWritten = 3000, kKept = 100;
  const std::vector<uint8_t> content = Pattern(kWritten, 77);
  ASSERT_TRUE(WriteAt(rig, "/mmf1/cut", kOpenCreate, -1, content));
  FFS_File* f = ffs_open(rig.instance(), "/mmf1/cut", kOpenWrite, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_ftruncate(rig.instance(), f, kKept), 0);
  ASSERT_EQ(ffs_close(rig.instance(), f), 0);

  MFM_Context* c = rig.context();
  uint16_t victim = MFM_NO_BLOCK;
  for (MFM_DLT_PAGE* page = &c->dlt.first_page; page != nullptr; page = page->next) {
    for (const MFM_DLT_ENTRY& entry : page->entries) {
      if (MFM_DLT_EntryIsFree(&entry) || entry.total_size != kKept + MFM_FILE_INFO_SIZE) continue;
      for (const MFM_LINK* l = MFM_DLT_FirstLink(&entry); l != nullptr; l = l->next) {
        if (MFM_FragKindOf(l->flags) == mFRAG_DATA) victim = mMFM_BLOCK_OF(c, l->frag_addr);
      }
    }
  }
  ASSERT_NE(victim, MFM_NO_BLOCK);
  const uint16_t spare = c->spare_block;
  ASSERT_EQ(INT_RECL_ReclaimBlock(rig.instance(), c, victim, 0), 0u);
  ASSERT_EQ(c->spare_block, victim);
  // The copy holds the file's information and its 100 bytes: a page each.
  const MFM_PBT_ENTRY& copy = c->pbt.blocks[spare];
  EXPECT_LE(copy.used_space, 2 * kPage) << "the cut tail was copied";
  EXPECT_EQ(copy.dirty_space, 0u);

  Tree tree;
  tree["/cut"].data.assign(content.begin(), content.begin() + kKept);
  ExpectTree(rig, tree, "after the reclaim");
  uint64_t stat[3] = {};
  ASSERT_TRUE(rig.Stat(stat));
  ASSERT_TRUE(rig.Boot());
  ExpectTree(rig, tree, "after the reclaim and a remount");
  uint64_t again[3] = {};
  ASSERT_TRUE(rig.Stat(again));
  EXPECT_EQ(again[0], stat[0]) << "a remount finds the same free room";
}

// ---- commit records of merged fragments ----

// The commit links that no longer stand for a fragment waiting on a commit
// record in another block: each must name an edit of its file whose first
// fragment is still marked floating (a reclaim that makes the fragment
// valid on its own, copied or merged, removes the link; a left-over link
// charges its record as replaced space again at every later reclaim).
std::string StrayCommitLinks(Rig& rig) {
  MFM_Context* c = rig.context();
  std::string stray;
  for (const MFM_COMMIT_LINK* cl = c->dlt.commit_links; cl != nullptr; cl = cl->next) {
    bool found = false;
    for (MFM_DLT_PAGE* page = &c->dlt.first_page; page != nullptr && !found; page = page->next) {
      for (const MFM_DLT_ENTRY& entry : page->entries) {
        if (MFM_DLT_EntryIsFree(&entry) || entry.file_id != cl->id) continue;
        for (const MFM_LINK* l = MFM_DLT_FirstLink(&entry); l != nullptr; l = l->next) {
          if (l->edit_num == cl->edit_num && (l->flags & mFRAG_FLOAT) != 0) found = true;
        }
      }
    }
    if (!found) {
      stray += " (file " + std::to_string(cl->id) + " edit " + std::to_string(cl->edit_num) + ")";
    }
  }
  return stray;
}

// A reclaim merges a run of a file's fragments in its victim into one valid
// record; a fragment of the run committed by a record elsewhere no longer
// needs it. The churn (seed 3) merges such a fragment past its first record
// around step 1750.
TEST(FfsMerge, AReclaimMergeLeavesNoCommitLinkOfTheFragmentsItMerged) {
  Rig rig(kGeo);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  Workload w(&rig, 3, ChurnOptions());
  for (uint32_t i = 0; i < 2500; ++i) {
    const Step s = w.Next();
    ASSERT_TRUE(s.ok) << "step " << i << " " << s.what << ": " << s.failure;
    const std::string stray = StrayCommitLinks(rig);
    ASSERT_TRUE(stray.empty()) << "step " << i << " " << s.what << ": commit links" << stray;
  }
}

// A program or erase refused inside the append that rewrites the fragments
// (the power stays on): the files read as before or with the append, the
// fragmented file takes further overwrites and reclaims on the mounted
// volume, and a remount finds the very same files.
TEST(FfsMerge, ARefusedProgramOrEraseInsideTheRewriteLeavesTheFileWorking) {
  uint32_t append = 0;
  {
    Rig rig(kGeo);
    append = CompactingAppend(rig);
    ASSERT_NE(append, ~0u) << "no append rewrote the fragments";
  }
  // The volume just before that append, and the operations the append makes.
  std::vector<uint8_t> image;
  Tree start;
  uint64_t operations = 0;
  {
    Rig rig(kGeo);
    start = Fragmented(rig);
    for (uint32_t i = 0; i < append; ++i) {
      const std::vector<uint8_t> chunk = Pattern(kFillChunk, 200 + i);
      ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, chunk));
      start["/fill"].data.insert(start["/fill"].data.end(), chunk.begin(), chunk.end());
    }
    rig.Drop();
    image = rig.flash().Bytes(0, kGeo.chip_size());
    ASSERT_TRUE(rig.Boot());
    const uint64_t before = rig.flash().operations();
    ASSERT_TRUE(WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, Pattern(kFillChunk, 200 + append)));
    operations = rig.flash().operations() - before;
  }
  ASSERT_GT(operations, 20u) << "the append reclaims and rewrites";
  const std::vector<uint8_t> chunk = Pattern(kFillChunk, 200 + append);
  for (uint64_t refused = 1; refused <= operations; ++refused) {
    const std::string where = "operation " + std::to_string(refused);
    Rig rig(kGeo);
    rig.flash().Put(0, image.data(), image.size());
    ASSERT_TRUE(rig.Boot()) << where;
    Tree tree = start;
    rig.flash().RefuseAfter(refused);
    WriteAt(rig, "/mmf1/fill", kOpenAppend, -1, chunk);
    if (rig.flash().refusal_pending()) {
      rig.flash().RefuseAfter(0);
      continue;
    }
    ASSERT_TRUE(kvtest::LedgerHolds(rig.context())) << where;
    // A rewrite whose commit record was refused is given up, not left pending.
    EXPECT_EQ(kvtest::PendingLinks(rig.context()), 0u) << where;
    // The append landed whole or not at all.
    {
      Tree found;
      std::string problem;
      ASSERT_TRUE(ReadTree(rig.instance(), kGeo.volume_size(), &found, &problem))
          << where << ": " << problem;
      std::vector<uint8_t>& fill = tree["/fill"].data;
      if (found["/fill"].data.size() != fill.size()) fill.insert(fill.end(), chunk.begin(), chunk.end());
    }
    ExpectTree(rig, tree, where);
    // With the fill deleted, the fragmented file goes on taking overwrites,
    // and reclaims keep it.
    if (ffs_unlink(rig.instance(), "/mmf1/fill") == 0) tree.erase("/fill");
    ExpectTree(rig, tree, where + ", the fill deleted");
    std::vector<uint8_t>& frag = tree["/frag"].data;
    for (uint32_t i = 0; i < 3; ++i) {
      const std::vector<uint8_t> patch = Pattern(kPatchSize, 400 + i);
      const uint32_t at = 55 + i * 900;
      if (WriteAt(rig, "/mmf1/frag", kOpenWrite, static_cast<int32_t>(at), patch)) {
        std::copy(patch.begin(), patch.end(), frag.begin() + at);
      }
      ExpectTree(rig, tree, where + ", overwrite " + std::to_string(i));
      ffs_ioctl(rig.instance(), "mmf1", 16, nullptr, 0, nullptr, IOCTL_RECLAIM);
      ExpectTree(rig, tree, where + ", reclaim " + std::to_string(i));
    }
    ASSERT_TRUE(kvtest::LedgerHolds(rig.context())) << where;
    ASSERT_TRUE(rig.Boot()) << where;
    ExpectTree(rig, tree, where + ", after a remount");
    if (HasFatalFailure()) return;
  }
}

}  // namespace

}  // namespace test_ffs_merge_test
