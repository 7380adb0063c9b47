// Wear of the flash file system: a churn workload (create, overwrite,
// append, truncate, delete, rename) through the file interface on a small-
// block volume. The erase count of every block is printed; every block must
// serve as the spare at some point, and the highest erase count must stay
// within a pinned factor of the mean. A long churn must never run out of
// space while its live files fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <set>
#include <vector>

#include "tests/zt40/src/ffs_campaign_support.h"

namespace ffs_wear_test {

namespace {

using kvtest::campaign::EnvNumber;
using kvtest::campaign::Geometry;
using kvtest::campaign::Rig;
using kvtest::campaign::Step;
using kvtest::campaign::Workload;
using kvtest::campaign::WorkloadOptions;
using kvtest::campaign::ChurnOptions;

constexpr Geometry kGeo{4096, 8};

struct Wear {
  std::vector<uint32_t> erases;  // per block, since the format
  std::set<uint16_t> spares;     // every block seen as the spare
};

Wear Churn(uint32_t seed, uint32_t steps) {
  Wear wear;
  Rig rig(kGeo);
  rig.Boot();
  EXPECT_TRUE(rig.Format());
  std::vector<uint32_t> start(kGeo.blocks);
  for (uint32_t b = 0; b < kGeo.blocks; ++b) start[b] = rig.flash().erase_count(b);
  Workload w(&rig, seed, ChurnOptions());
  for (uint32_t i = 0; i < steps; ++i) {
    const Step s = w.Next();
    EXPECT_TRUE(s.ok) << "seed " << seed << " step " << i << " " << s.what << ": " << s.failure;
    if (!s.ok) break;
    wear.spares.insert(rig.context()->spare_block);
  }
  for (uint32_t b = 0; b < kGeo.blocks; ++b) {
    wear.erases.push_back(rig.flash().erase_count(b) - start[b]);
  }
  return wear;
}

void Print(uint32_t seed, const Wear& wear) {
  std::printf("seed %u erase counts:", seed);
  for (uint32_t e : wear.erases) std::printf(" %u", e);
  std::printf("; spares seen: %zu of %u\n", wear.spares.size(), kGeo.blocks);
}

// The long churn: steps under CTest (past the about 12000 after which
// space used to run out; 50000 when soaking), and the live budget on flash
// (Workload::FlashFootprint: every file and directory's information
// fragment, a header and a page, and its bytes in one fragment of whole
// pages with a header: the least the live tree can take in the on-flash
// format). Of the 26112 bytes a fresh volume offers (the spare block and
// the block headers already left out), the live data cannot take all:
// - a file's bytes are rarely one fragment: a write is cut at the end of
//   the extent it starts in, so the pieces that appends and overwrites
//   leave in separate extents stay separate fragments, each with whole
//   pages and a header of its own, until a compaction rewrites a run of
//   them (inside one extent, or whole neighbouring extents) as one
//   fragment, which needs room for the whole run in one block;
// - an overwrite of up to 1200 bytes needs 1280 bytes of pages, its headers
//   and its commit record free while the bytes it replaces still hold, and
//   a reclaim frees only what one 4 KiB victim holds replaced;
// - a base fragment that hides older records still on flash is copied
//   whole by a reclaim (so that a mount finds the same extents);
// - one page stays reserved for the rewrite of a file's information.
// Measured (both seeds, 50000 steps): 20000 (77% of 26112) holds; 20500
// fills the volume at seed 3 step 4065 with 19920 bytes live on flash, and
// 22000 at seed 3 step 4129 (20864 live: 4 KiB replaced spread over the
// blocks, a 4137-byte file in three extents too large to compact into one
// block). Without the compaction across extents 20000 filled it at seed 3
// step 510; with a reclaim that copied a truncated fragment whole (its cut
// tail kept on flash as neither dirty nor replaced space) 18000 filled it
// at seed 3 step 10094. 16000 was the budget before both.
constexpr uint64_t kLongChurnSteps = 14000;
constexpr uint64_t kLongChurnBudget = 20000;

// Highest erase count over the mean, measured on this churn: pinned so that
// a change of the reclaim selection that concentrates wear shows.
constexpr double kMaxOverMean = 1.3;  // measured: 83 / 72.5 = 1.14 (seed 3), 85 / 72.6 = 1.17 (seed 4)

TEST(FfsWear, EraseCountsOfAChurnStayNearTheMean) {
  const uint32_t steps = 3000 * static_cast<uint32_t>(1 + kvtest::SoakRounds("KV_FFS_SOAK"));
  for (uint32_t seed : {3u, 4u}) {
    const Wear wear = Churn(seed, steps);
    Print(seed, wear);
    const double mean =
        std::accumulate(wear.erases.begin(), wear.erases.end(), 0.0) / wear.erases.size();
    const uint32_t highest = *std::max_element(wear.erases.begin(), wear.erases.end());
    ASSERT_GT(mean, 20.0) << "the churn reclaims often";
    EXPECT_LE(highest, kMaxOverMean * mean) << "seed " << seed << ": highest " << highest
                                            << ", mean " << mean;
  }
}

TEST(FfsWear, EveryBlockServesAsTheSpare) {
  for (uint32_t seed : {3u, 4u}) {
    const Wear wear = Churn(seed, 3000);
    EXPECT_EQ(wear.spares.size(), kGeo.blocks) << "seed " << seed;
    for (uint32_t b = 0; b < kGeo.blocks; ++b) {
      EXPECT_GT(wear.erases[b], 0u) << "seed " << seed << " block " << b << " never erased";
    }
  }
}

// A long churn never runs out of space while the live files stay within
// the budget: a reclaim that allocation asks for frees the bytes newer
// records hide (a fragment is copied as the ranges the file still reads),
// so replaced space comes back instead of being copied from block to block;
// the small fragments of a file are rewritten as one when a reclaim gains
// little; and a remount finds the same free space.
uint64_t FreeBytes(Rig& rig) {
  uint64_t stat[3] = {};
  EXPECT_TRUE(rig.Stat(stat));
  return stat[0];
}

TEST(FfsWear, ALongChurnNeverRunsOutOfSpaceWhileTheLiveDataFits) {
  const uint32_t steps =
      static_cast<uint32_t>(kvtest::SoakCount(kLongChurnSteps, 50000, "KV_FFS_SOAK"));
  // KV_FFS_CHURN_BUDGET tries another budget.
  const uint64_t budget = EnvNumber("KV_FFS_CHURN_BUDGET", kLongChurnBudget);
  for (uint32_t seed : {3u, 4u}) {
    Rig rig(kGeo);
    rig.Boot();
    ASSERT_TRUE(rig.Format());
    WorkloadOptions options = ChurnOptions(budget);
    options.budget_on_flash = true;
    Workload w(&rig, seed, options);
    uint32_t done = 0;
    for (; done < steps; ++done) {
      const Step s = w.Next();
      ASSERT_TRUE(s.ok) << "seed " << seed << " step " << done << " " << s.what << ": "
                        << s.failure << " (live on flash " << w.FlashFootprint() << " bytes)";
      ASSERT_LE(w.FlashFootprint(), budget) << "seed " << seed << " step " << done;
    }
    const uint64_t before = FreeBytes(rig);
    ASSERT_TRUE(rig.Boot());
    EXPECT_EQ(FreeBytes(rig), before) << "seed " << seed;
    std::printf("seed %u: %u steps, live on flash %llu of budget %llu, free %llu\n", seed, done,
                static_cast<unsigned long long>(w.FlashFootprint()),
                static_cast<unsigned long long>(budget), static_cast<unsigned long long>(before));
  }
}

}  // namespace

}  // namespace ffs_wear_test
