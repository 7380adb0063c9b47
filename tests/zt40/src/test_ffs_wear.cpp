// Wear of the flash file system: a churn workload (create, overwrite,
// append, truncate, delete, rename) through the file interface on a small-
// block volume. The erase count of every block is printed; every block must
// serve as the spare at some point, and the highest erase count must stay
// within a pinned factor of the mean.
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
  WorkloadOptions o;
  o.live_budget = 12000;
  o.max_write = 1200;
  o.format_per_mille = 0;
  o.remount_per_mille = 5;
  Workload w(&rig, seed, o);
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

// Highest erase count over the mean, measured on this churn: pinned so that
// a change of the reclaim selection that concentrates wear shows.
constexpr double kMaxOverMean = 1.3;  // measured: 85 / 75.1 = 1.13 (seed 3), 83 / 74.1 = 1.12 (seed 4)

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

// Known fault, not mended yet (runs only with KV_FFS_KNOWN_FAULTS=1; CTest
// skips it): after about 12000 churn steps the live files take 11520 bytes
// in whole pages, under half of the 26112 a fresh volume offers, yet a write
// fails for space. The statistics report 6401 reclaimable bytes, but every
// reclaim copies its victim whole and frees nothing (two blocks take turns
// as the spare): the stale bytes are charged to blocks that do not hold
// them. Space that never comes back, also after a remount.
TEST(FfsWear, KnownFaultALongChurnRunsOutOfSpaceWithUnderHalfTheVolumeLive) {
  if (EnvNumber("KV_FFS_KNOWN_FAULTS", 0) == 0) {
    GTEST_SKIP() << "known fault of the reclaim's choice of victim; set KV_FFS_KNOWN_FAULTS=1";
  }
  const Wear wear = Churn(3, 12500);
  Print(3, wear);
}

}  // namespace

}  // namespace ffs_wear_test
