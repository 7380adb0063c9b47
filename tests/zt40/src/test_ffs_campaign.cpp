// Power-loss campaign: a seeded workload through the file interface, cut at
// every program and erase it makes (completed and torn), then a fresh
// instance over the same cells mounts and must hold, for every file, the
// tree before the operation in flight or one it may leave (see
// ffs_campaign_support.h), and go on working. A second campaign runs many
// cut/remount cycles, with cuts inside recovery mounts too, and ends by
// deleting everything and reclaiming back to the free space of a fresh
// format.
//
// Every failure prints its seed and cut index. Replay one cut alone with
//   KV_FFS_CAMPAIGN_SEED=<seed> KV_FFS_CAMPAIGN_CUT=<index> test_ffs
//     --gtest_filter='FfsCampaign.*'
// Under CTest each every-cut campaign cuts once per class of cut (see
// CutClass). Soak (never under CTest) with KV_FFS_SOAK=<rounds> or
// KV_SOAK=<rounds>: every cut index of every seed, four extra seeds per
// round in each campaign, and that many times the cycles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/soak.h"
#include "tests/zt40/src/ffs_campaign_support.h"

namespace ffs_campaign_test {

namespace {

using kvtest::NorTear;
using kvtest::campaign::Describe;
using kvtest::campaign::EnvNumber;
using kvtest::campaign::Geometry;
using kvtest::campaign::MatchOutcome;
using kvtest::campaign::Op;
using kvtest::campaign::ReadTree;
using kvtest::campaign::Rig;
using kvtest::campaign::Step;
using kvtest::campaign::Tree;
using kvtest::campaign::Workload;
using kvtest::campaign::WorkloadOptions;

// Small blocks reclaim every few steps.
constexpr Geometry kSmall{4096, 8};
constexpr Geometry kLarge{0x10000, 4};

WorkloadOptions SmallOptions() {
  WorkloadOptions o;
  o.live_budget = 12000;  // under half of the 26112 bytes the 8 small blocks hold
  o.max_write = 1200;
  o.format_per_mille = 12;
  o.remount_per_mille = 25;
  return o;
}

WorkloadOptions LargeOptions() {
  WorkloadOptions o;
  o.live_budget = 90000;  // under half of the 195840 bytes of 4 large blocks
  o.max_write = 9000;
  o.format_per_mille = 12;
  o.remount_per_mille = 25;
  return o;
}

// Cut index: the operation is index / 2 + 1 operations after the workload
// starts; odd indexes tear it (alternately random bits and a prefix).
NorTear TearOf(uint64_t index) {
  if (index % 2 == 0) return {};
  if (index % 4 == 1) return NorTear::Random(static_cast<uint32_t>(index * 2654435761u));
  return NorTear::Prefix((index * 37) % 300);
}

// After a cut inside `s`: a fresh instance mounts what the power left, and
// the tree must be one of the step's outcomes. On success the workload's
// model becomes the tree found.
std::string CheckAfterCut(Rig* rig, Workload* w, const Step& s, uint64_t cut_operation) {
  uint32_t error = 0;
  if (!rig->Boot(&error)) {
    if (!s.format_refusable) {
      return "the volume no longer mounts (error " + std::to_string(error) + ") after a cut in " +
             s.what;
    }
    if (error != FFS_ERR_CORRUPTED) {
      return "a cut format is refused with error " + std::to_string(error) + ", not 12";
    }
    if (!rig->Format()) return "a volume refused after a cut format does not format";
    w->model.clear();
    return "";
  }
  Tree found;
  std::string problem;
  if (!ReadTree(rig->instance(), rig->geometry().volume_size(), &found, &problem)) {
    return problem + " (after a cut in " + s.what + ")";
  }
  const int match = MatchOutcome(s, found);
  if (match < 0) {
    std::string text = "after a cut in " + s.what + " the volume holds\n" + Describe(found);
    for (size_t i = 0; i < s.outcomes.size(); ++i) {
      text += "allowed outcome " + std::to_string(i) + ":\n" + Describe(s.outcomes[i]);
    }
    return text;
  }
  if (s.op == Op::kFormat && match == 0 && !found.empty() &&
      cut_operation > s.first_operation + 1) {
    return "a format cut after its first operation left the old files:\n" + Describe(found);
  }
  w->model = s.outcomes[match];
  return "";
}

std::string CheckModel(Rig* rig, const Workload& w) {
  Tree found;
  std::string problem;
  if (!ReadTree(rig->instance(), rig->geometry().volume_size(), &found, &problem)) return problem;
  if (found != w.model) {
    return "the volume holds\n" + Describe(found) + "but the model holds\n" + Describe(w.model);
  }
  return "";
}

// What a cut hits: the kind of step in flight, whether the chip operation
// is a program or an erase, where it falls among the step's operations and
// how the power takes it (completed, torn to random bits, torn to a prefix).
// The short form cuts once at the first cut index of each class.
using CutClass = std::string;

const char* TearName(uint64_t index) {
  return index % 2 == 0 ? "completed" : index % 4 == 1 ? "random-bits" : "prefix";
}

// Formats a fresh chip and runs `steps` steps uncut: the program and erase
// operations the workload makes. `classes` receives, per operation, the
// class of a completed cut there without its tear ("create/program/first").
uint64_t OperationsOfRun(Geometry g, uint32_t seed, uint32_t steps, WorkloadOptions options,
                         std::vector<CutClass>* classes) {
  Rig rig(g);
  rig.Boot();
  EXPECT_TRUE(rig.Format());
  Workload w(&rig, seed, options);
  const uint64_t start = rig.flash().operations();
  classes->clear();
  for (uint32_t i = 0; i < steps; ++i) {
    const Step s = w.Next();
    EXPECT_TRUE(s.ok) << "seed " << seed << " step " << i << " " << s.what << ": " << s.failure;
    if (!s.ok) return 0;
    const uint64_t end = rig.flash().operations();
    for (uint64_t op = s.first_operation; op < end; ++op) {
      const char* place = end - s.first_operation == 1 ? "only"
                          : op == s.first_operation    ? "first"
                          : op + 1 == end              ? "last"
                                                       : "middle";
      classes->push_back(std::string(NameOf(s.op)) + "/" +
                         (rig.WasErase(op) ? "erase" : "program") + "/" + place);
    }
  }
  const std::string problem = CheckModel(&rig, w);
  EXPECT_EQ(problem, "") << "seed " << seed << " uncut";
  EXPECT_EQ(classes->size(), rig.flash().operations() - start);
  return rig.flash().operations() - start;
}

// One cut at `index`, the check after it and `after` more steps.
std::string RunCut(Geometry g, uint32_t seed, uint32_t steps, WorkloadOptions options,
                   uint64_t index, uint32_t after) {
  Rig rig(g);
  rig.Boot();
  if (!rig.Format()) return "the first format failed";
  Workload w(&rig, seed, options);
  const uint64_t armed = rig.flash().operations();
  rig.flash().CutPowerAfter(index / 2 + 1, TearOf(index));
  Step s;
  bool cut = false;
  for (uint32_t i = 0; i < steps && !cut; ++i) {
    s = w.Next();
    cut = !rig.flash().powered();
    if (!cut && !s.ok) return "step " + std::to_string(i) + " " + s.what + ": " + s.failure;
  }
  if (!cut) return "";  // the run made fewer operations
  rig.Drop();
  rig.flash().PowerOn();
  std::string problem = CheckAfterCut(&rig, &w, s, armed + index / 2 + 1);
  if (!problem.empty()) return problem;
  for (uint32_t i = 0; i < after; ++i) {
    const Step next = w.Next();
    if (!next.ok) return "after the remount, " + next.what + ": " + next.failure;
  }
  problem = CheckModel(&rig, w);
  if (!problem.empty()) return "after the remount and " + std::to_string(after) + " steps: " + problem;
  // A clean remount finds the same.
  if (!rig.Boot()) return "the volume does not mount again";
  return CheckModel(&rig, w);
}

// Cuts the seed's run: at every cut index (soaking, `reached` null), or at
// the first index of each class not yet in `reached` (the short form).
void Sweep(Geometry g, uint32_t seed, uint32_t steps, WorkloadOptions options, uint32_t after,
           std::set<CutClass>* reached, uint64_t* checked) {
  std::vector<CutClass> classes;
  const uint64_t operations = OperationsOfRun(g, seed, steps, options, &classes);
  ASSERT_GT(operations, 0u);
  const uint64_t only = EnvNumber("KV_FFS_CAMPAIGN_CUT", ~0ull);
  for (uint64_t index = 0; index < 2 * operations; ++index) {
    if (only != ~0ull && index != only) continue;
    const CutClass kind = classes[index / 2] + "/" + TearName(index);
    if (only == ~0ull && reached != nullptr && !reached->insert(kind).second) continue;
    const std::string problem = RunCut(g, seed, steps, options, index, after);
    ASSERT_EQ(problem, "") << "seed " << seed << " cut index " << index << " of "
                           << 2 * operations << ", a " << kind
                           << " cut (replay: KV_FFS_CAMPAIGN_SEED=" << seed
                           << " KV_FFS_CAMPAIGN_CUT=" << index << ")";
    ++*checked;
  }
}

std::vector<uint32_t> Seeds(std::vector<uint32_t> defaults) {
  const uint64_t seed = EnvNumber("KV_FFS_CAMPAIGN_SEED", ~0ull);
  if (seed != ~0ull) return {static_cast<uint32_t>(seed)};
  const uint64_t soak = kvtest::SoakRounds("KV_FFS_SOAK");
  const uint32_t last = defaults.back();
  for (uint64_t i = 1; i <= soak * 4; ++i) defaults.push_back(last + static_cast<uint32_t>(i));
  return defaults;
}

// The step kinds whose cuts every campaign reaches, each with programs and
// every tear; on small blocks formats and reclaims add erases.
void ExpectEveryStepKindCut(const std::set<CutClass>& reached, bool with_format) {
  std::vector<std::string> kinds = {"create", "overwrite", "append", "truncate",
                                    "rename", "delete",    "mkdir"};
  if (with_format) kinds.push_back("format");
  for (const std::string& kind : kinds) {
    for (const char* tear : {"completed", "random-bits", "prefix"}) {
      bool found = false;
      for (const CutClass& c : reached) {
        found = found || (c.rfind(kind + "/program/", 0) == 0 &&
                          c.size() > std::strlen(tear) &&
                          c.compare(c.size() - std::strlen(tear), std::string::npos, tear) == 0);
      }
      EXPECT_TRUE(found) << "no " << tear << " cut of a program in a " << kind << " step";
    }
  }
  if (!with_format) return;
  bool erase = false;
  for (const CutClass& c : reached) erase = erase || c.find("/erase/") != std::string::npos;
  EXPECT_TRUE(erase) << "no cut of an erase";
}

// The short form cuts once per class over the seeds (KV_FFS_SOAK or KV_SOAK:
// every cut of every seed, and more seeds).
TEST(FfsCampaign, EveryCutOnSmallBlocksKeepsClosedFilesAndTheOperationAllOrNothing) {
  const bool full = kvtest::Soaking("KV_FFS_SOAK");
  std::set<CutClass> reached;
  uint64_t checked = 0;
  for (uint32_t seed : Seeds({11, 12, 13, 14})) {
    Sweep(kSmall, seed, 60, SmallOptions(), 4, full ? nullptr : &reached, &checked);
    if (HasFatalFailure()) return;
  }
  std::printf("cut points checked on 4 KiB blocks: %llu%s\n",
              static_cast<unsigned long long>(checked),
              full ? ""
                   : (" (one per class, " + std::to_string(reached.size()) + " classes)").c_str());
  if (EnvNumber("KV_FFS_CAMPAIGN_CLASSES", 0) != 0) {
    for (const CutClass& c : reached) std::printf("  %s\n", c.c_str());
  }
  if (EnvNumber("KV_FFS_CAMPAIGN_SEED", ~0ull) != ~0ull) return;  // a replay checks its seed only
  if (full) {
    EXPECT_GT(checked, 2000u);
  } else {
    ExpectEveryStepKindCut(reached, true);
  }
}

// The short form cuts once per class over the seeds, as above.
TEST(FfsCampaign, CutsOnTheLargeGeometryKeepClosedFiles) {
  const bool full = kvtest::Soaking("KV_FFS_SOAK");
  std::set<CutClass> reached;
  uint64_t checked = 0;
  for (uint32_t seed : Seeds({21, 22})) {
    Sweep(kLarge, seed, 40, LargeOptions(), 3, full ? nullptr : &reached, &checked);
    if (HasFatalFailure()) return;
  }
  std::printf("cut points checked on 64 KiB blocks: %llu%s\n",
              static_cast<unsigned long long>(checked),
              full ? ""
                   : (" (one per class, " + std::to_string(reached.size()) + " classes)").c_str());
  if (EnvNumber("KV_FFS_CAMPAIGN_SEED", ~0ull) != ~0ull) return;  // a replay checks its seed only
  if (full) {
    EXPECT_GT(checked, 500u);
  } else {
    ExpectEveryStepKindCut(reached, false);
  }
}

// Every operation of a format over a full volume, completed and torn: the
// mount finds the volume empty, or refuses it and a format mends it.
TEST(FfsCampaign, ACutFormatMountsEmptyOrIsRefused) {
  uint64_t refused = 0;
  uint64_t empty = 0;
  for (uint64_t index = 0;; ++index) {
    Rig rig(kSmall);
    rig.Boot();
    ASSERT_TRUE(rig.Format());
    Workload w(&rig, 5, SmallOptions());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(w.Next().ok);
    const uint64_t before = rig.flash().operations();
    rig.flash().CutPowerAfter(index / 2 + 1, TearOf(index));
    const bool formatted = rig.Format();
    if (rig.flash().powered()) {
      EXPECT_TRUE(formatted);
      EXPECT_GT(index, 2u);
      break;
    }
    rig.Drop();
    rig.flash().PowerOn();
    uint32_t error = 0;
    if (!rig.Boot(&error)) {
      EXPECT_EQ(error, FFS_ERR_CORRUPTED) << "cut index " << index;
      ASSERT_TRUE(rig.Format()) << "cut index " << index;
      ++refused;
    } else {
      Tree found;
      std::string problem;
      ASSERT_TRUE(ReadTree(rig.instance(), kSmall.volume_size(), &found, &problem)) << problem;
      if (index / 2 == 0 && found == w.model) continue;  // the first operation did not land
      EXPECT_TRUE(found.empty()) << "cut index " << index << " (operation "
                                 << rig.flash().operations() - before << ")\n"
                                 << Describe(found);
      ++empty;
    }
    // Either way the volume is usable again.
    FFS_File* f = ffs_open(rig.instance(), "/mmf1/new", FFS_O_WRITE | FFS_O_CREATE, 0);
    ASSERT_NE(f, nullptr) << "cut index " << index;
    ASSERT_EQ(ffs_write(rig.instance(), f, "abc", 3), 3);
    ASSERT_EQ(ffs_close(rig.instance(), f), 0);
  }
  std::printf("cut formats: %llu refused, %llu empty\n", static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(empty));
  EXPECT_GT(refused + empty, 10u);
}

// A rename whose commit record never landed leaves a second information
// record of the file on flash. Reclaiming its block must not take the
// file's last committed information off the count: the file lives on, and
// reclaims and a later delete still work.
TEST(FfsCampaign, ARenameCutBeforeItsCommitSurvivesTheReclaimOfItsRecord) {
  Rig rig(kSmall);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  auto write = [&](const char* path, uint32_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    FFS_File* f = ffs_open(rig.instance(), path, FFS_O_WRITE | FFS_O_CREATE, 0);
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return data;
    EXPECT_EQ(ffs_write(rig.instance(), f, data.data(), size), static_cast<int32_t>(size));
    EXPECT_EQ(ffs_close(rig.instance(), f), 0);
    return data;
  };
  const std::vector<uint8_t> kept = write("/mmf1/a", 300, 1);
  // The rename's operations, then the same rename with its last one torn.
  const uint64_t before = rig.flash().operations();
  ASSERT_EQ(ffs_rename(rig.instance(), "/mmf1/a", "/mmf1/b"), 0);
  const uint64_t rename_operations = rig.flash().operations() - before;
  ASSERT_GE(rename_operations, 2u);
  ASSERT_EQ(ffs_rename(rig.instance(), "/mmf1/b", "/mmf1/a"), 0);
  rig.flash().CutPowerAfter(rename_operations, NorTear::Prefix(0));
  EXPECT_NE(ffs_rename(rig.instance(), "/mmf1/a", "/mmf1/b"), 0);
  rig.Drop();
  rig.flash().PowerOn();
  ASSERT_TRUE(rig.Boot());
  // Churn other files until every block has been reclaimed at least once.
  std::vector<uint32_t> erases(kSmall.blocks);
  for (uint32_t b = 0; b < kSmall.blocks; ++b) erases[b] = rig.flash().erase_count(b);
  // Every block but the one that stays the spare throughout.
  auto all_reclaimed = [&] {
    uint32_t untouched = 0;
    for (uint32_t b = 0; b < kSmall.blocks; ++b) {
      if (rig.flash().erase_count(b) == erases[b]) ++untouched;
    }
    return untouched <= 1;
  };
  // Fill the free room of every block with files, delete them and reclaim
  // what they leave, a few times over.
  for (int round = 0; round < 6 && !all_reclaimed(); ++round) {
    for (int k = 0; k < 14; ++k) {
      write(("/mmf1/f" + std::to_string(k)).c_str(), 1100, static_cast<uint8_t>(round + k));
    }
    for (int k = 0; k < 14; ++k) {
      ASSERT_EQ(ffs_unlink(rig.instance(), ("/mmf1/f" + std::to_string(k)).c_str()), 0);
    }
    char name[16] = "mmf1";
    for (uint32_t r = 0; r < 2 * kSmall.blocks; ++r) {
      if (ffs_ioctl(rig.instance(), name, sizeof(name), nullptr, 0, nullptr, IOCTL_RECLAIM) != 1) {
        break;
      }
    }
  }
  ASSERT_TRUE(all_reclaimed());
  Tree found;
  std::string problem;
  ASSERT_TRUE(ReadTree(rig.instance(), kSmall.volume_size(), &found, &problem)) << problem;
  Tree expected;
  expected["/a"].data = kept;
  EXPECT_EQ(found, expected) << Describe(found);
  ASSERT_TRUE(rig.Boot());
  ASSERT_TRUE(ReadTree(rig.instance(), kSmall.volume_size(), &found, &problem)) << problem;
  EXPECT_EQ(found, expected) << Describe(found);
  EXPECT_EQ(ffs_unlink(rig.instance(), "/mmf1/a"), 0);
}

// Hundreds of cut/remount cycles on one chip; some recovery mounts are cut
// themselves. Live data stays under half the volume, so no write may fail
// for space; at the end everything is deleted and reclaims bring back the
// free space of a fresh format.
//
// `reached`, when given, receives the kinds of cut the cycles made: the step
// in flight and how the cut took it ("create/completed",
// "rename/random-bits"), and "recovery mount" once a recovery mount was cut.
void Cycles(Geometry g, uint32_t seed, uint32_t cycles, WorkloadOptions options,
            std::set<std::string>* reached = nullptr) {
  Rig rig(g);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  uint64_t fresh[3] = {};
  ASSERT_TRUE(rig.Stat(fresh));
  Workload w(&rig, seed, options);
  std::mt19937 rng(seed * 7919u);
  auto pick = [&rng](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  uint32_t recovery_cuts = 0;
  for (uint32_t cycle = 0; cycle < cycles; ++cycle) {
    const uint64_t armed = rig.flash().operations();
    const uint64_t n = 1 + pick(120);
    const NorTear tear = pick(2) == 0 ? NorTear{} : NorTear::Random(rng());
    rig.flash().CutPowerAfter(n, tear);
    Step s;
    uint32_t steps = 0;
    for (;; ++steps) {
      s = w.Next();
      if (!rig.flash().powered()) break;
      ASSERT_TRUE(s.ok) << "seed " << seed << " cycle " << cycle << " " << s.what << ": "
                        << s.failure;
    }
    if (reached != nullptr) {
      reached->insert(std::string(NameOf(s.op)) +
                      (tear.kind == NorTear::kNone ? "/completed" : "/random-bits"));
    }
    rig.Drop();
    rig.flash().PowerOn();
    // A cut or two inside the recovery mount.
    for (int attempt = 0; attempt < 2 && pick(2) == 0; ++attempt) {
      rig.flash().CutPowerAfter(1 + pick(6), pick(2) == 0 ? NorTear{} : NorTear::Random(rng()));
      rig.Boot();
      const bool cut_inside = !rig.flash().powered();
      rig.Drop();
      rig.flash().PowerOn();
      if (cut_inside) ++recovery_cuts;
      if (cut_inside && reached != nullptr) reached->insert("recovery mount");
    }
    rig.flash().CutPowerAfter(~0ull >> 1);  // no cut until the next cycle arms one
    const std::string problem = CheckAfterCut(&rig, &w, s, armed + n);
    ASSERT_EQ(problem, "") << "seed " << seed << " cycle " << cycle
                           << " (replay: KV_FFS_CAMPAIGN_SEED=" << seed << ")";
  }
  std::printf("seed %u: %u cycles, %u of them with a cut recovery mount\n", seed, cycles,
              recovery_cuts);
  // Delete everything, deepest first, and reclaim to the end.
  std::vector<std::string> paths;
  for (const auto& [path, node] : w.model) paths.push_back(path);
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    const std::string full = "/mmf1" + *it;
    const bool dir = w.model[*it].dir;
    ASSERT_EQ(dir ? ffs_rmdir(rig.instance(), full.c_str()) : ffs_unlink(rig.instance(), full.c_str()),
              0)
        << *it;
  }
  char name[16] = "mmf1";
  uint32_t reclaims = 0;
  while (reclaims < 4 * g.blocks &&
         ffs_ioctl(rig.instance(), name, sizeof(name), nullptr, 0, nullptr, IOCTL_RECLAIM) == 1) {
    ++reclaims;
  }
  uint64_t now[3] = {};
  ASSERT_TRUE(rig.Stat(now));
  EXPECT_EQ(now[0], fresh[0]) << "free bytes after deleting everything and " << reclaims
                              << " reclaims (dirty " << now[1] << ", used " << now[2] << ")";
  EXPECT_EQ(now[1], 0u);
}

// The short form runs 90 cycles of each seed: between them the three seeds
// cut a step of every kind that ExpectEveryStepKindCut names, completed and
// torn, and cut a recovery mount (checked below). KV_FFS_SOAK or KV_SOAK:
// 300 cycles per round and four more seeds per round.
TEST(FfsCampaign, HundredsOfCutRemountCyclesOnSmallBlocks) {
  const uint32_t cycles = static_cast<uint32_t>(kvtest::SoakCount(90, 300, "KV_FFS_SOAK"));
  std::set<std::string> reached;
  for (uint32_t seed : Seeds({31, 32, 33})) {
    Cycles(kSmall, seed, cycles, SmallOptions(), &reached);
    if (HasFatalFailure()) return;
  }
  if (EnvNumber("KV_FFS_CAMPAIGN_SEED", ~0ull) != ~0ull) return;  // a replay checks its seed only
  const std::vector<std::string> kinds = {"create", "overwrite", "append", "truncate",
                                          "rename", "delete",    "mkdir",  "format"};
  for (const std::string& kind : kinds) {
    for (const char* tear : {"/completed", "/random-bits"}) {
      EXPECT_EQ(reached.count(kind + tear), 1u) << "no cycle was cut in a " << kind + tear << " step";
    }
  }
  EXPECT_EQ(reached.count("recovery mount"), 1u) << "no recovery mount was cut";
}

TEST(FfsCampaign, CutRemountCyclesOnTheLargeGeometry) {
  const uint32_t cycles = 60 * static_cast<uint32_t>(1 + kvtest::SoakRounds("KV_FFS_SOAK"));
  for (uint32_t seed : Seeds({41, 42})) {
    Cycles(kLarge, seed, cycles, LargeOptions());
    if (HasFatalFailure()) return;
  }
}

}  // namespace

}  // namespace ffs_campaign_test
