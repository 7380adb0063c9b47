// One refused program or erase while the volume stays mounted: every
// operation that changes the lookup tables or the flash is run once per chip
// operation it makes, with exactly that operation refused (the chip keeps
// its power and works on). Whatever the call answers, the mounted volume
// must then show the tree before the call or the tree after it, list each
// name once, read every file it lists, take a new file, and show the very
// same tree after a remount. A call that answered success must have left the
// tree after it; one that failed, retried, must reach it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/soak.h"
#include "tests/zt40/src/ffs_campaign_support.h"
#include "tests/zt40/src/ffs_table_support.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_flt_types.h"

namespace ffs_refused_writes_test {

namespace {

using kvtest::NorTear;
using kvtest::campaign::Describe;
using kvtest::campaign::Geometry;
using kvtest::campaign::Node;
using kvtest::campaign::ReadTree;
using kvtest::campaign::Rig;
using kvtest::campaign::Tree;

constexpr Geometry kGeometry{4096, 8};
constexpr uint32_t kCreateFlags = FFS_O_WRITE | FFS_O_CREATE;
constexpr uint32_t kTruncateFlags = FFS_O_WRITE | FFS_O_TRUNCATE;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return data;
}

Node File(std::vector<uint8_t> data) { return Node{false, std::move(data)}; }
Node Dir() { return Node{true, {}}; }

// Closes a file as the file-access layer does: the interface keeps the
// handle after a failed close, and the caller frees it.
bool Close(FFS_Instance* fs, FFS_File* f) {
  if (ffs_close(fs, f) == 0) return true;
  OS_MemFree(f);
  return false;
}

bool WriteFile(FFS_Instance* fs, const std::string& path, const std::vector<uint8_t>& data,
               uint32_t flags = kCreateFlags) {
  FFS_File* f = ffs_open(fs, ("/mmf1" + path).c_str(), flags, 0);
  if (f == nullptr) return false;
  bool written = true;
  if (!data.empty()) {
    const int32_t n = ffs_write(fs, f, data.data(), static_cast<uint32_t>(data.size()));
    written = n == static_cast<int32_t>(data.size());
    // A write that fills the volume part-way answers the bytes it placed.
    if (n >= 0 && !written) FFS_SetLastError(FFS_ERR_NO_SPACE);
  }
  const bool closed = Close(fs, f);
  return closed && written;
}

// The volume every case starts from: files, a directory with a file, an
// empty directory, and dirty space left by an overwrite and a delete.
Tree Start() {
  Tree t;
  t["/a"] = File(Pattern(300, 1));
  t["/b"] = File(Pattern(1500, 2));
  t["/d"] = Dir();
  t["/d/c"] = File(Pattern(200, 3));
  t["/e"] = Dir();
  t["/f"] = Dir();
  return t;
}

bool Prepare(FFS_Instance* fs) {
  if (!WriteFile(fs, "/a", Pattern(300, 1)) || !WriteFile(fs, "/b", Pattern(1500, 9)) ||
      !WriteFile(fs, "/b", Pattern(1500, 2), FFS_O_WRITE) || !WriteFile(fs, "/gone", Pattern(9000, 4))) {
    return false;
  }
  return ffs_mkdir(fs, "/mmf1/d", 0) == 0 && WriteFile(fs, "/d/c", Pattern(200, 3)) &&
         ffs_mkdir(fs, "/mmf1/e", 0) == 0 && ffs_mkdir(fs, "/mmf1/f", 0) == 0 &&
         ffs_unlink(fs, "/mmf1/gone") == 0;
}

struct Case {
  const char* name;
  // The operation; true when every call of it answered success.
  std::function<bool(FFS_Instance*)> run;
  // The tree it leaves, from the starting tree.
  std::function<void(Tree*)> after;
  // A tree between the two that a failed call may leave (none: before or
  // after only).
  std::function<void(Tree*)> between = nullptr;
  // Whether it reclaims blocks (erases among its chip operations).
  bool erases = false;
};

bool UpdateInfo(FFS_Instance* fs, const char* path, const char* name, uint16_t attributes) {
  FFS_UpdateRecord record{};
  record.path = path;
  record.time = 1234567;
  record.attributes = attributes;
  record.info_byte = 0x5A;
  record.name = name;
  return ffs_ioctl(fs, &record, sizeof(record), nullptr, 0, nullptr, IOCTL_UPDATE_INFO) == 1;
}

std::vector<Case> Cases() {
  auto rename_to = [](const std::string& from, const std::string& to) {
    return [from, to](Tree* t) {
      Node n = (*t)[from];
      t->erase(from);
      (*t)[to] = n;
    };
  };
  return {
      {"create",
       [](FFS_Instance* fs) { return WriteFile(fs, "/n", Pattern(400, 5)); },
       [](Tree* t) { (*t)["/n"] = File(Pattern(400, 5)); },
       // the write refused, the close commits the file as it stands
       [](Tree* t) { (*t)["/n"] = File({}); }},
      {"create-through-reclaims",
       [](FFS_Instance* fs) { return WriteFile(fs, "/big", Pattern(14000, 7), kCreateFlags | FFS_O_TRUNCATE); },
       [](Tree* t) { (*t)["/big"] = File(Pattern(14000, 7)); },
       [](Tree* t) { (*t)["/big"] = File({}); },
       true},
      {"overwrite",
       [](FFS_Instance* fs) {
         FFS_File* f = ffs_open(fs, "/mmf1/a", FFS_O_WRITE, 0);
         if (f == nullptr) return false;
         const std::vector<uint8_t> data(50, 0x77);
         const bool ok = ffs_lseek(fs, f, 100, 0) == 100 && ffs_write(fs, f, data.data(), 50) == 50;
         return Close(fs, f) && ok;
       },
       [](Tree* t) {
         auto& d = (*t)["/a"].data;
         std::fill(d.begin() + 100, d.begin() + 150, 0x77);
       }},
      {"append",
       [](FFS_Instance* fs) { return WriteFile(fs, "/a", Pattern(120, 6), FFS_O_WRITE | FFS_O_APPEND); },
       [](Tree* t) {
         auto tail = Pattern(120, 6);
         auto& d = (*t)["/a"].data;
         d.insert(d.end(), tail.begin(), tail.end());
       }},
      {"shrink",
       [](FFS_Instance* fs) {
         FFS_File* f = ffs_open(fs, "/mmf1/b", FFS_O_WRITE, 0);
         if (f == nullptr) return false;
         const bool ok = ffs_ftruncate(fs, f, 100) == 0;
         return Close(fs, f) && ok;
       },
       [](Tree* t) { (*t)["/b"].data.resize(100); }},
      {"grow",
       [](FFS_Instance* fs) {
         FFS_File* f = ffs_open(fs, "/mmf1/a", FFS_O_WRITE, 0);
         if (f == nullptr) return false;
         const bool ok = ffs_ftruncate(fs, f, 600) == 0;
         return Close(fs, f) && ok;
       },
       [](Tree* t) { (*t)["/a"].data.resize(600, 0xFF); }},
      {"open-truncating",
       [](FFS_Instance* fs) { return WriteFile(fs, "/b", {}, kTruncateFlags); },
       [](Tree* t) { (*t)["/b"].data.clear(); }},
      {"delete", [](FFS_Instance* fs) { return ffs_unlink(fs, "/mmf1/a") == 0; },
       [](Tree* t) { t->erase("/a"); }},
      {"rename", [](FFS_Instance* fs) { return ffs_rename(fs, "/mmf1/a", "/mmf1/r") == 0; },
       rename_to("/a", "/r")},
      {"move-into-directory",
       [](FFS_Instance* fs) { return ffs_rename(fs, "/mmf1/a", "/mmf1/d/r") == 0; },
       rename_to("/a", "/d/r")},
      {"move-directory-onto-empty",
       [](FFS_Instance* fs) { return ffs_rename(fs, "/mmf1/d", "/mmf1/e") == 0; },
       [](Tree* t) {
         Node c = (*t)["/d/c"];
         t->erase("/d");
         t->erase("/d/c");
         (*t)["/e/c"] = c;
       },
       // the target directory removed, the move itself refused
       [](Tree* t) { t->erase("/e"); }},
      {"update-info-renaming",
       [](FFS_Instance* fs) { return UpdateInfo(fs, "/mmf1/a", "u", 0x21); }, rename_to("/a", "/u")},
      {"update-info", [](FFS_Instance* fs) { return UpdateInfo(fs, "/mmf1/b", "b", 0x21); },
       [](Tree*) {}},
      {"utime",
       [](FFS_Instance* fs) {
         const uint32_t times[2] = {99, 99};
         return ffs_utime(fs, "/mmf1/d/c", times) == 0;
       },
       [](Tree*) {}},
      {"mkdir", [](FFS_Instance* fs) { return ffs_mkdir(fs, "/mmf1/m", 0) == 0; },
       [](Tree* t) { (*t)["/m"] = Dir(); }},
      {"rmdir", [](FFS_Instance* fs) { return ffs_rmdir(fs, "/mmf1/f") == 0; },
       [](Tree* t) { t->erase("/f"); }},
      {"reclaim",
       [](FFS_Instance* fs) {
         return ffs_ioctl(fs, "mmf1", 16, nullptr, 0, nullptr, IOCTL_RECLAIM) == 1;
       },
       [](Tree*) {}, nullptr, true},
  };
}

// Entries of the data link table in use.
size_t UsedEntries(const MFM_Context* context) {
  size_t used = 0;
  for (const MFM_DLT_PAGE* page = &context->dlt.first_page; page != nullptr; page = page->next) {
    for (const MFM_DLT_ENTRY& entry : page->entries) used += MFM_DLT_EntryIsFree(&entry) ? 0 : 1;
  }
  return used;
}

std::string Where(const Case& c, uint64_t refused, const NorTear& tear, uint64_t count) {
  return std::string(c.name) + ", chip operation " + std::to_string(refused) +
         (count > 1 ? " and the " + std::to_string(count - 1) + " after it" : "") +
         " of the call refused" +
         (tear.kind == NorTear::kPrefix && tear.prefix_bytes == 0 ? "" : " (half landed)");
}

// Runs the case with its `refused`-th chip operation refused (and the
// `count` - 1 after it); "" when the volume behaved.
std::string RunRefused(const std::vector<uint8_t>& image, const Case& c, uint64_t refused,
                       const NorTear& tear, uint64_t count = 1) {
  const std::string where = Where(c, refused, tear, count);
  Rig rig(kGeometry);
  rig.flash().Put(0, image.data(), image.size());
  if (!rig.Boot()) return where + ": the prepared volume does not mount";
  FFS_Instance* fs = rig.instance();
  const Tree before = Start();
  Tree after = before;
  c.after(&after);
  Tree between = before;
  if (c.between) c.between(&between);

  const size_t entries_before = UsedEntries(rig.context());
  const uint64_t refused_before = rig.flash().refused_with_power();
  rig.flash().RefuseAfter(refused, tear, count);
  const bool ok = c.run(fs);
  rig.flash().RefuseAfter(0);  // the refusals the call did not meet are dropped
  if (rig.flash().refused_with_power() == refused_before) {
    return "";  // the call makes fewer operations this time: nothing was refused
  }

  // The block table still adds up.
  if (const auto ledger = kvtest::LedgerHolds(rig.context()); !ledger) {
    return where + ": " + ledger.message();
  }
  if (const size_t pending = kvtest::PendingLinks(rig.context()); pending != 0) {
    return where + ": " + std::to_string(pending) + " links of an edit neither committed nor given up";
  }
  Tree mounted;
  std::string problem;
  if (!ReadTree(fs, kGeometry.volume_size(), &mounted, &problem)) {
    return where + ": the mounted volume reads wrong: " + problem;
  }
  if (mounted != before && mounted != after && (!c.between || mounted != between)) {
    return where + ": the mounted volume holds\n" + Describe(mounted) + "neither the tree before\n" +
           Describe(before) + "nor the tree after\n" + Describe(after);
  }
  // A call that left the volume as it was keeps no table entry either.
  if (mounted == before && UsedEntries(rig.context()) != entries_before) {
    return where + ": the call left the files as they were but holds " +
           std::to_string(UsedEntries(rig.context()) - entries_before) + " more table entries";
  }
  if (ok && mounted != after) {
    return where + ": the call answered success but the volume holds\n" + Describe(mounted);
  }
  // The call again, when it did not land: it reaches the flash and lands.
  if (mounted != after) {
    FFS_SetLastError(0);
    if (!c.run(fs)) {
      return where + ": the retry fails with error " + std::to_string(FFS_GetLastError());
    }
    if (!ReadTree(fs, kGeometry.volume_size(), &mounted, &problem)) {
      return where + ": after the retry the volume reads wrong: " + problem;
    }
    if (mounted != after) return where + ": the retry leaves\n" + Describe(mounted);
  }
  // The volume takes a new file.
  const std::vector<uint8_t> extra = Pattern(333, 8);
  if (!WriteFile(fs, "/z", extra)) {
    return where + ": a new file is refused with error " + std::to_string(FFS_GetLastError());
  }
  mounted["/z"] = File(extra);
  Tree found;
  if (!ReadTree(fs, kGeometry.volume_size(), &found, &problem)) {
    return where + ": with the new file the volume reads wrong: " + problem;
  }
  if (found != mounted) return where + ": with the new file the volume holds\n" + Describe(found);
  // Reclaims clear what the failure left behind and keep every file.
  for (int i = 0; i < 3; ++i) {
    if (ffs_ioctl(fs, "mmf1", 16, nullptr, 0, nullptr, IOCTL_RECLAIM) != 1) {
      return where + ": a reclaim fails with error " + std::to_string(FFS_GetLastError());
    }
  }
  if (!ReadTree(fs, kGeometry.volume_size(), &found, &problem)) {
    return where + ": after reclaims the volume reads wrong: " + problem;
  }
  if (found != mounted) return where + ": after reclaims the volume holds\n" + Describe(found);
  if (const auto ledger = kvtest::LedgerHolds(rig.context()); !ledger) {
    return where + ": after reclaims " + ledger.message();
  }
  uint64_t space[3] = {};
  if (!rig.Stat(space)) {
    return where + ": the space statistics fail with error " + std::to_string(FFS_GetLastError());
  }

  uint32_t error = 0;
  if (!rig.Boot(&error)) return where + ": no remount (error " + std::to_string(error) + ")";
  if (!ReadTree(rig.instance(), kGeometry.volume_size(), &found, &problem)) {
    return where + ": after the remount the volume reads wrong: " + problem;
  }
  if (found != mounted) {
    return where + ": the mounted volume showed\n" + Describe(mounted) +
           "but after a remount it holds\n" + Describe(found);
  }
  return "";
}

class FfsRefusedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    Rig rig(kGeometry);
    ASSERT_TRUE(rig.Boot() || rig.Format());
    ASSERT_TRUE(rig.Format());
    ASSERT_TRUE(Prepare(rig.instance()));
    Tree found;
    std::string problem;
    ASSERT_TRUE(ReadTree(rig.instance(), kGeometry.volume_size(), &found, &problem)) << problem;
    ASSERT_EQ(found, Start()) << Describe(found);
    rig.Drop();
    image_ = rig.flash().Bytes(0, kGeometry.chip_size());
  }

  // The chip operations the case makes when nothing is refused.
  uint64_t OperationsOf(const Case& c) {
    Rig rig(kGeometry);
    rig.flash().Put(0, image_.data(), image_.size());
    EXPECT_TRUE(rig.Boot());
    const uint64_t first = rig.flash().operations();
    const uint64_t first_erases = rig.flash().erases();
    Tree after = Start();
    c.after(&after);
    EXPECT_TRUE(c.run(rig.instance())) << c.name;
    Tree found;
    std::string problem;
    EXPECT_TRUE(ReadTree(rig.instance(), kGeometry.volume_size(), &found, &problem)) << problem;
    EXPECT_EQ(found, after) << c.name << "\n" << Describe(found);
    EXPECT_EQ(rig.flash().erases() > first_erases, c.erases) << c.name;
    return rig.flash().operations() - first;
  }

  std::vector<uint8_t> image_;
};

TEST_F(FfsRefusedWrites, EachOperationSurvivesOneRefusedProgramOrEraseOnTheMountedVolume) {
  // Under CTest the refused operation lands not at all; a soak also lets
  // half of it land, as a program that did not verify may.
  const bool soak = kvtest::SoakRounds("KV_FFS_SOAK") > 0;
  for (const Case& c : Cases()) {
    const uint64_t operations = OperationsOf(c);
    ASSERT_GT(operations, 0u) << c.name;
    for (uint64_t k = 1; k <= operations; ++k) {
      const std::string failure = RunRefused(image_, c, k, NorTear::Prefix(0));
      EXPECT_EQ(failure, "");
      if (soak) {
        EXPECT_EQ(RunRefused(image_, c, k, NorTear::Random(static_cast<uint32_t>(k * 7919))), "");
      }
    }
  }
}

// A mount that finishes what a power cut left (a reclaim cut short, a header
// whose second write was cut) writes to the flash itself. With one of those
// writes refused the mount may fail, but a retry mounts the files as they
// were, and the volume goes on working.
TEST_F(FfsRefusedWrites, AMountThatRepairsSurvivesOneRefusedProgramOrErase) {
  const auto reclaim = [](FFS_Instance* fs) {
    return ffs_ioctl(fs, "mmf1", 16, nullptr, 0, nullptr, IOCTL_RECLAIM) == 1;
  };
  uint64_t reclaim_operations = 0;
  {
    Rig rig(kGeometry);
    rig.flash().Put(0, image_.data(), image_.size());
    ASSERT_TRUE(rig.Boot());
    const uint64_t first = rig.flash().operations();
    ASSERT_TRUE(reclaim(rig.instance()));
    reclaim_operations = rig.flash().operations() - first;
    ASSERT_GT(reclaim_operations, 2u);
  }
  uint64_t repairing_mounts = 0;
  for (uint64_t cut = 1; cut <= reclaim_operations; ++cut) {
    std::vector<uint8_t> cut_image;
    {
      Rig rig(kGeometry);
      rig.flash().Put(0, image_.data(), image_.size());
      ASSERT_TRUE(rig.Boot());
      rig.flash().CutPowerAfter(cut);
      reclaim(rig.instance());
      rig.Drop();
      rig.flash().PowerOn();
      cut_image = rig.flash().Bytes(0, kGeometry.chip_size());
    }
    uint64_t mount_operations = 0;
    {
      Rig rig(kGeometry);
      rig.flash().Put(0, cut_image.data(), cut_image.size());
      ASSERT_TRUE(rig.Boot()) << "cut " << cut;
      rig.Drop();
      mount_operations = rig.flash().operations();
    }
    if (mount_operations > 0) repairing_mounts += 1;
    for (uint64_t k = 1; k <= mount_operations; ++k) {
      const std::string where =
          "cut " + std::to_string(cut) + ", mount write " + std::to_string(k) + " refused";
      Rig rig(kGeometry);
      rig.flash().Put(0, cut_image.data(), cut_image.size());
      rig.flash().RefuseAfter(k);
      rig.Boot();
      rig.flash().RefuseAfter(0);
      uint32_t error = 0;
      ASSERT_TRUE(rig.Boot(&error)) << where << ": the retry does not mount, error " << error;
      Tree found;
      std::string problem;
      ASSERT_TRUE(ReadTree(rig.instance(), kGeometry.volume_size(), &found, &problem))
          << where << ": " << problem;
      ASSERT_EQ(found, Start()) << where << "\n" << Describe(found);
      ASSERT_TRUE(WriteFile(rig.instance(), "/z", Pattern(333, 8))) << where;
      ASSERT_TRUE(reclaim(rig.instance())) << where;
      found["/z"] = File(Pattern(333, 8));
      Tree again;
      ASSERT_TRUE(rig.Boot()) << where;
      ASSERT_TRUE(ReadTree(rig.instance(), kGeometry.volume_size(), &again, &problem))
          << where << ": " << problem;
      ASSERT_EQ(again, found) << where << "\n" << Describe(again);
    }
  }
  EXPECT_GT(repairing_mounts, 0u);
}

// A create whose name finds no room in the lookup table (memory for a new
// page of it refused) fails, and leaves neither a name nor a table entry
// nor a directory that a remount would find.
TEST(FfsRefusedNames, ACreateWithoutRoomForItsNameLeavesNothingBehind) {
  Rig rig(Geometry{0x10000, 4});
  ASSERT_TRUE(rig.Boot() || rig.Format());
  ASSERT_TRUE(rig.Format());
  FFS_Instance* fs = rig.instance();
  Tree start;
  // A full first page of names: the next name needs a new page.
  for (size_t i = 0; i < MFM_FLT_PAGE_ENTRIES; ++i) {
    const std::string path = "/d" + std::to_string(i);
    ASSERT_EQ(ffs_mkdir(fs, ("/mmf1" + path).c_str(), 0), 0) << path;
    start[path] = Dir();
  }
  for (const bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "mkdir" : "create");
    const size_t entries = UsedEntries(rig.context());
    {
      kvtest::ScopedOsHooks restore;
      g_OS_Hooks.allocate = [](uint32_t size) -> void* {
        return size == sizeof(MFM_FLT_PAGE) ? nullptr : std::malloc(size);
      };
      if (directory) {
        EXPECT_EQ(ffs_mkdir(fs, "/mmf1/x", 0), -1);
      } else {
        EXPECT_FALSE(WriteFile(fs, "/x", Pattern(100, 1)));
      }
    }
    EXPECT_EQ(UsedEntries(rig.context()), entries);
    Tree found;
    std::string problem;
    ASSERT_TRUE(ReadTree(fs, rig.geometry().volume_size(), &found, &problem)) << problem;
    EXPECT_EQ(found, start) << Describe(found);
  }
  // With memory the name is taken.
  ASSERT_EQ(ffs_mkdir(fs, "/mmf1/y", 0), 0);
  start["/y"] = Dir();
  ASSERT_TRUE(rig.Boot());
  Tree found;
  std::string problem;
  ASSERT_TRUE(ReadTree(rig.instance(), rig.geometry().volume_size(), &found, &problem)) << problem;
  EXPECT_EQ(found, start) << Describe(found);
}

// A reclaim cut short by a refused program or erase gives its copy up (or,
// once the copy is complete, leaves the release of the emptied block to the
// next reclaim), and the write it stopped gives up what it placed: the
// retry finds the room it found before, without a remount.
TEST_F(FfsRefusedWrites, AWriteWhoseReclaimIsCutShortLandsOnTheRetry) {
  const auto create = [](FFS_Instance* fs) {
    return WriteFile(fs, "/big", Pattern(14000, 7), kCreateFlags | FFS_O_TRUNCATE);
  };
  uint64_t operations = 0;
  {
    Rig rig(kGeometry);
    rig.flash().Put(0, image_.data(), image_.size());
    ASSERT_TRUE(rig.Boot());
    const uint64_t first = rig.flash().operations();
    ASSERT_TRUE(create(rig.instance()));
    operations = rig.flash().operations() - first;
  }
  uint32_t failed = 0;
  for (uint64_t k = 1; k <= operations; ++k) {
    Rig rig(kGeometry);
    rig.flash().Put(0, image_.data(), image_.size());
    ASSERT_TRUE(rig.Boot());
    rig.flash().RefuseAfter(k);
    if (!create(rig.instance())) failed += 1;
    EXPECT_TRUE(create(rig.instance()))
        << "operation " << k << " refused: the retry fails with error " << FFS_GetLastError();
    Tree found;
    std::string problem;
    ASSERT_TRUE(ReadTree(rig.instance(), kGeometry.volume_size(), &found, &problem)) << problem;
    EXPECT_EQ(found["/big"], File(Pattern(14000, 7))) << "operation " << k << " refused";
  }
  EXPECT_GT(failed, 0u);
}

// A chip whose programs and erases fail for a while: the erase of a copy
// given up, or the release retried, fails too. The next reclaim finishes
// what is left before it copies, and the volume goes on as after a single
// refusal.
TEST_F(FfsRefusedWrites, ReclaimsCutShortByARunOfRefusalsFinishOnTheNextReclaim) {
  const bool soak = kvtest::SoakRounds("KV_FFS_SOAK") > 0;
  for (const Case& c : Cases()) {
    if (!c.erases) continue;
    const uint64_t operations = OperationsOf(c);
    for (uint64_t count : {2u, 3u}) {
      for (uint64_t k = 1; k <= operations; ++k) {
        EXPECT_EQ(RunRefused(image_, c, k, NorTear::Prefix(0), count), "");
        if (soak) {
          const NorTear tear = NorTear::Random(static_cast<uint32_t>(k * 104729 + count));
          EXPECT_EQ(RunRefused(image_, c, k, tear, count), "");
        }
      }
    }
  }
}

}  // namespace

}  // namespace ffs_refused_writes_test
