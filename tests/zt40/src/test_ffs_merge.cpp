// Compaction of a fragmented file: many small overwrites inside one large
// fragment leave a fragment (a header and a page) per overwrite, spread over
// the blocks, space no reclaim frees while each of them still holds live
// bytes. When the volume runs out of room, the allocation rewrites the run of
// small fragments as one fragment of the same bytes, and the next reclaim
// frees the old ones: the volume keeps taking writes while its live data
// fits. A cut anywhere inside that rewrite leaves the files reading as
// before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_campaign_support.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"

namespace test_ffs_merge_test {

namespace {

using kvtest::campaign::Geometry;
using kvtest::campaign::kOpenAppend;
using kvtest::campaign::kOpenCreate;
using kvtest::campaign::kOpenWrite;
using kvtest::campaign::ReadTree;
using kvtest::campaign::Rig;
using kvtest::campaign::Tree;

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

}  // namespace

}  // namespace test_ffs_merge_test
