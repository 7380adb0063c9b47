// Damaged volume images: a volume written by the seeded workload is
// damaged (bit flips spread over it or aimed at header areas, an erased
// tail, a device shorter than its partition, single fields set to hostile
// values), then a fresh instance mounts it. Each image mounts, or is refused
// as corrupted; a mounted one lists and reads every file to its end; either
// way a format gives a usable volume again; the device operations of a
// mount stay bounded. KV_FFS_SOAK=<n> multiplies the seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "tests/zt40/src/ffs_campaign_support.h"

namespace ffs_damaged_test {

namespace {

using kvtest::campaign::Geometry;
using kvtest::campaign::ReadTree;
using kvtest::campaign::Rig;
using kvtest::campaign::Tree;
using kvtest::campaign::Workload;
using kvtest::campaign::WorkloadOptions;

constexpr Geometry kGeo{4096, 8};

// KV_FFS_SOAK=<n> or KV_SOAK=<n> (never under CTest) tries n + 1 times as many seeds.
uint32_t Rounds() {
  return 1 + static_cast<uint32_t>(kvtest::SoakRounds("KV_FFS_SOAK"));
}

// The cells of a volume after a seeded workload and a clean unmount.
const std::vector<uint8_t>& WrittenImage() {
  static const std::vector<uint8_t> image = [] {
    Rig rig(kGeo);
    rig.Boot();
    EXPECT_TRUE(rig.Format());
    WorkloadOptions o;
    o.live_budget = 12000;
    o.max_write = 1200;
    o.format_per_mille = 0;
    Workload w(&rig, 77, o);
    for (int i = 0; i < 120; ++i) EXPECT_TRUE(w.Next().ok);
    EXPECT_GE(w.model.size(), 4u);
    rig.Drop();
    return rig.flash().Bytes(0, kGeo.chip_size());
  }();
  return image;
}

// Offsets of the written fragment headers of block `b` in `image`.
std::vector<uint64_t> HeaderSlots(const std::vector<uint8_t>& image, uint32_t b) {
  std::vector<uint64_t> slots;
  const uint64_t start = uint64_t{b} * kGeo.block_size;
  for (uint64_t at = start + MFM_FIRST_HEADER_OFFSET; at + 16 <= start + kGeo.block_size;
       at += MFM_FRAG_HEADER_SIZE) {
    if (MFM_FragSlotIsErased(&image[at])) break;
    slots.push_back(at);
  }
  return slots;
}

uint32_t U32(const std::vector<uint8_t>& image, uint64_t at) {
  return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | uint32_t{image[at + 3]} << 24;
}
void PutU32(std::vector<uint8_t>* image, uint64_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*image)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The first written header of the given record kind, anywhere.
uint64_t FirstHeaderOfKind(const std::vector<uint8_t>& image, uint8_t kind) {
  for (uint32_t b = 0; b < kGeo.blocks; ++b) {
    for (uint64_t at : HeaderSlots(image, b)) {
      if (MFM_FragKindOf(image[at + MFM_FH_TYPE]) == kind) return at;
    }
  }
  return ~0ull;
}

struct Outcome {
  bool mounted = false;
  uint64_t mount_operations = 0;  // reads, programs and erases of the mount
};

// Mounts `image` (with a partition of `partition_size` bytes when given),
// checks the rules above and reports what happened.
Outcome MountDamaged(const std::vector<uint8_t>& image, const std::string& label,
                     uint64_t partition_size = 0) {
  Outcome out;
  Rig rig(kGeo);
  rig.flash().SetViolationHandler([](const std::string&) {});  // damaged cells are expected
  rig.flash().Put(0, image.data(), image.size());
  const uint64_t before = rig.flash().reads() + rig.flash().operations();
  uint32_t error = 0;
  out.mounted = rig.Boot(&error, partition_size);
  out.mount_operations = rig.flash().reads() + rig.flash().operations() - before;
  if (out.mounted) {
    Tree found;
    std::string problem;
    EXPECT_TRUE(ReadTree(rig.instance(), kGeo.volume_size() * 2, &found, &problem))
        << label << ": " << problem;
  } else {
    EXPECT_EQ(error, FFS_ERR_CORRUPTED) << label;
  }
  if (partition_size != 0) return out;  // such a device cannot be formatted whole
  EXPECT_TRUE(rig.Format()) << label;
  const std::vector<uint8_t> data(700, 0x5A);
  FFS_File* f = ffs_open(rig.instance(), "/mmf1/after", FFS_O_WRITE | FFS_O_CREATE, 0);
  EXPECT_NE(f, nullptr) << label;
  if (f == nullptr) return out;
  EXPECT_EQ(ffs_write(rig.instance(), f, data.data(), 700), 700) << label;
  EXPECT_EQ(ffs_close(rig.instance(), f), 0) << label;
  Tree found;
  std::string problem;
  EXPECT_TRUE(ReadTree(rig.instance(), kGeo.volume_size(), &found, &problem)) << problem;
  Tree expected;
  expected["/after"].data = data;
  EXPECT_EQ(found, expected) << label << ": the formatted volume";
  return out;
}

uint64_t CleanMountOperations() {
  static const uint64_t operations = [] {
    const Outcome o = MountDamaged(WrittenImage(), "undamaged");
    EXPECT_TRUE(o.mounted);
    return o.mount_operations;
  }();
  return operations;
}

// A damaged mount may read more (a recovery), but never without bound.
void ExpectBounded(const Outcome& o, const std::string& label) {
  EXPECT_LE(o.mount_operations, 8 * CleanMountOperations() + 64)
      << label << ": device operations of the mount";
}

TEST(FfsDamagedImage, SpreadBitFlipsMountOrAreRefused) {
  uint32_t mounted = 0;
  uint32_t refused = 0;
  for (uint32_t flips : {1u, 4u, 16u, 64u}) {
    for (uint32_t seed = 1; seed <= 12 * Rounds(); ++seed) {
      std::vector<uint8_t> image = WrittenImage();
      std::mt19937 rng(seed * 1000 + flips);
      for (uint32_t i = 0; i < flips; ++i) {
        const uint64_t at = rng() % kGeo.volume_size();
        image[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      const std::string label = "spread flips " + std::to_string(flips) + " seed " +
                                std::to_string(seed);
      const Outcome o = MountDamaged(image, label);
      ExpectBounded(o, label);
      (o.mounted ? mounted : refused) += 1;
    }
  }
  std::printf("spread flips: %u mounted, %u refused\n", mounted, refused);
}

std::vector<uint8_t> HeaderFlipped(uint32_t flips, uint32_t seed) {
  const std::vector<uint8_t>& clean = WrittenImage();
  std::vector<uint64_t> header_bytes;
  for (uint32_t b = 0; b < kGeo.blocks; ++b) {
    for (uint64_t i = 0; i < MFM_BLOCK_HEADER_SIZE; ++i) {
      header_bytes.push_back(uint64_t{b} * kGeo.block_size + i);
    }
    for (uint64_t at : HeaderSlots(clean, b)) {
      for (uint64_t i = 0; i < MFM_FRAG_HEADER_SIZE; ++i) header_bytes.push_back(at + i);
    }
  }
  EXPECT_GT(header_bytes.size(), 200u);
  std::vector<uint8_t> image = clean;
  std::mt19937 rng(seed * 77 + flips);
  for (uint32_t i = 0; i < flips; ++i) {
    image[header_bytes[rng() % header_bytes.size()]] ^= static_cast<uint8_t>(1u << (rng() % 8));
  }
  return image;
}

TEST(FfsDamagedImage, FlipsInHeaderAreasMountOrAreRefused) {
  uint32_t mounted = 0;
  uint32_t refused = 0;
  for (uint32_t flips : {1u, 2u, 8u}) {
    for (uint32_t seed = 1; seed <= 40 * Rounds(); ++seed) {
      const std::vector<uint8_t> image = HeaderFlipped(flips, seed);
      const std::string label = "header flips " + std::to_string(flips) + " seed " +
                                std::to_string(seed);
      const Outcome o = MountDamaged(image, label);
      ExpectBounded(o, label);
      (o.mounted ? mounted : refused) += 1;
    }
  }
  std::printf("header flips: %u mounted, %u refused\n", mounted, refused);
}

// Records out of place: a flip that moved a file's newer information
// record to internal offset 16 once mounted, and the file then failed to
// read ("Invalid fragment size"); so did a data record moved over the
// information. The mount now refuses such a volume as corrupted.
TEST(FfsDamagedImage, RecordsOutOfPlaceAreRefused) {
  const std::vector<uint8_t>& clean = WrittenImage();
  const uint64_t info = FirstHeaderOfKind(clean, mFRAG_INFO);
  const uint64_t data = FirstHeaderOfKind(clean, mFRAG_DATA);
  ASSERT_NE(info, ~0ull);
  ASSERT_NE(data, ~0ull);
  ASSERT_GE(U32(clean, data + MFM_FH_FILE_ID), MFM_FIRST_USER_FILE_ID);
  const struct {
    uint64_t header;
    uint32_t offset;
    const char* what;
  } cases[] = {{info, 16, "information at internal offset 16"},
               {info, 48, "information at internal offset 48"},
               {data, 16, "data at internal offset 16"},
               {data, 0, "data at internal offset 0"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> image = clean;
    PutU32(&image, c.header + MFM_FH_OFFSET, c.offset);
    EXPECT_FALSE(MountDamaged(image, c.what).mounted) << c.what;
  }
  for (const auto& [flips, seed] : {std::pair{2u, 2u}, std::pair{1u, 497u}}) {
    const std::string label =
        "header flips " + std::to_string(flips) + " seed " + std::to_string(seed);
    ExpectBounded(MountDamaged(HeaderFlipped(flips, seed), label), label);
  }
}

// A damaged id that moves a data record into another file: file 1023's
// record of edit 3 at internal offset 130 (waiting for the commit record in
// its block) given the id of file 1026, whose edit 3 is its information
// record. The table build finds the contradiction (a consistency failure),
// and the mount reports the volume corrupted (it reported "other" before).
// The record is found in the written image by what it holds.
TEST(FfsDamagedImage, AContradictionInTheTableBuildIsRefusedAsCorrupted) {
  const std::vector<uint8_t>& clean = WrittenImage();
  uint64_t record = 0;
  bool info_of_1026 = false;
  for (uint32_t b = 0; b < kGeo.blocks; ++b) {
    for (uint64_t at : HeaderSlots(clean, b)) {
      const uint8_t kind = MFM_FragKindOf(clean[at + MFM_FH_TYPE]);
      if (kind == mFRAG_DATA && U32(clean, at) == 1023 && U32(clean, at + 4) == 3 &&
          U32(clean, at + MFM_FH_OFFSET) == 130) {
        record = at;
      }
      if (kind == mFRAG_INFO && U32(clean, at) == 1026 && U32(clean, at + 4) == 3) {
        info_of_1026 = true;
      }
    }
  }
  ASSERT_NE(record, 0u) << "the written image changed";
  ASSERT_TRUE(info_of_1026) << "the written image changed";
  std::vector<uint8_t> image = clean;
  PutU32(&image, record, 1026);
  EXPECT_FALSE(MountDamaged(image, "file 1023's record given file 1026").mounted);
}

// A name area whose NUL is lost lists as its first 32 characters, and the
// file opens and reads by that name.
TEST(FfsDamagedImage, ANameWithoutItsNulOpensByTheNameListed) {
  Rig rig(kGeo);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  const std::vector<uint8_t> bytes(900, 0x3C);
  FFS_File* f = ffs_open(rig.instance(), "/mmf1/named", FFS_O_WRITE | FFS_O_CREATE, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_write(rig.instance(), f, bytes.data(), 900), 900);
  ASSERT_EQ(ffs_close(rig.instance(), f), 0);
  rig.Drop();
  std::vector<uint8_t> image = rig.flash().Bytes(0, kGeo.chip_size());
  const std::string stored("named\0", 6);
  const auto at = std::search(image.begin(), image.end(), stored.begin(), stored.end());
  ASSERT_NE(at, image.end());
  ASSERT_EQ(std::search(at + 1, image.end(), stored.begin(), stored.end()), image.end());
  std::fill(at + 5, at + MFM_FI_NAME_SIZE, static_cast<uint8_t>('z'));
  rig.flash().Put(0, image.data(), image.size());
  ASSERT_TRUE(rig.Boot());
  Tree found;
  std::string problem;
  ASSERT_TRUE(ReadTree(rig.instance(), kGeo.volume_size(), &found, &problem)) << problem;
  Tree expected;
  expected["/named" + std::string(MFM_NAME_MAX - 5, 'z')].data = bytes;
  EXPECT_EQ(found, expected) << kvtest::campaign::Describe(found);
}

TEST(FfsDamagedImage, AnErasedTailMountsOrIsRefused) {
  for (uint64_t keep = 0; keep < kGeo.volume_size(); keep += kGeo.block_size / 4) {
    std::vector<uint8_t> image = WrittenImage();
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(keep),
              image.begin() + static_cast<std::ptrdiff_t>(kGeo.volume_size()), 0xFF);
    const std::string label = "tail erased from " + std::to_string(keep);
    ExpectBounded(MountDamaged(image, label), label);
  }
}

TEST(FfsDamagedImage, ADeviceShorterThanItsPartitionIsReadWithinBounds) {
  // The partition runs two blocks beyond the chip's end: those reads fail.
  const uint64_t partition = kGeo.chip_size() + 2ull * kGeo.block_size;
  const std::string label = "device shorter than the partition";
  ExpectBounded(MountDamaged(WrittenImage(), label, partition), label);
}

TEST(FfsDamagedImage, HostileFieldsMountOrAreRefused) {
  const std::vector<uint8_t>& clean = WrittenImage();
  const uint64_t data = FirstHeaderOfKind(clean, mFRAG_DATA);
  const uint64_t info = FirstHeaderOfKind(clean, mFRAG_INFO);
  ASSERT_NE(data, ~0ull);
  ASSERT_NE(info, ~0ull);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;
  };
  const std::vector<Case> cases = {
      {"size 0xFFFFFF",
       [&](std::vector<uint8_t>* im) {
         PutU32(im, data + MFM_FH_TYPE_SIZE,
                (U32(*im, data + MFM_FH_TYPE_SIZE) & ~MFM_FRAG_SIZE_MASK) | MFM_FRAG_SIZE_MASK);
       }},
      {"offset near 2^32",
       [&](std::vector<uint8_t>* im) { PutU32(im, data + MFM_FH_OFFSET, 0xFFFFFFF0u); }},
      {"information offset near 2^32",
       [&](std::vector<uint8_t>* im) { PutU32(im, info + MFM_FH_OFFSET, 0xFFFFFF00u); }},
      {"file id 0xFFFFFFFF",
       [&](std::vector<uint8_t>* im) { PutU32(im, data + MFM_FH_FILE_ID, 0xFFFFFFFFu); }},
      {"information of file id 0xFFFFFFFF",
       [&](std::vector<uint8_t>* im) { PutU32(im, info + MFM_FH_FILE_ID, 0xFFFFFFFFu); }},
      {"a header list with no erased slot",
       [&](std::vector<uint8_t>* im) {
         const uint32_t b = static_cast<uint32_t>(data / kGeo.block_size);
         const std::vector<uint64_t> slots = HeaderSlots(*im, b);
         uint64_t at = slots.back() + MFM_FRAG_HEADER_SIZE;
         // Copies of the last header fill every erased slot up to the data.
         while (at + MFM_FRAG_HEADER_SIZE <= (b + 1ull) * kGeo.block_size &&
                MFM_FragSlotIsErased(&(*im)[at])) {
           std::copy(im->begin() + static_cast<std::ptrdiff_t>(slots.back()),
                     im->begin() + static_cast<std::ptrdiff_t>(slots.back() + 16),
                     im->begin() + static_cast<std::ptrdiff_t>(at));
           at += MFM_FRAG_HEADER_SIZE;
         }
       }},
      {"two spares",
       [&](std::vector<uint8_t>* im) {
         // A block in service erased to a spare's image: the magic only.
         const uint32_t b = static_cast<uint32_t>(data / kGeo.block_size);
         std::fill(im->begin() + static_cast<std::ptrdiff_t>(uint64_t{b} * kGeo.block_size),
                   im->begin() + static_cast<std::ptrdiff_t>((b + 1ull) * kGeo.block_size), 0xFF);
         (*im)[uint64_t{b} * kGeo.block_size] = MFM_BLOCK_MAGIC & 0xFF;
         (*im)[uint64_t{b} * kGeo.block_size + 1] = MFM_BLOCK_MAGIC >> 8;
       }},
      {"every block header a spare's",
       [&](std::vector<uint8_t>* im) {
         for (uint32_t b = 0; b < kGeo.blocks; ++b) {
           for (uint64_t i = 2; i < MFM_BLOCK_HEADER_SIZE; ++i) {
             (*im)[uint64_t{b} * kGeo.block_size + i] = 0xFF;
           }
         }
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = clean;
    c.damage(&image);
    ASSERT_NE(image, clean) << c.name << " changed nothing";
    const Outcome o = MountDamaged(image, c.name);
    ExpectBounded(o, c.name);
    std::printf("%-36s %s, %llu device operations\n", c.name, o.mounted ? "mounted" : "refused",
                static_cast<unsigned long long>(o.mount_operations));
  }
}

// A file whose records carry the highest edit number (damaged flash: only a
// delete record carries it) has no newer edit number left for a write. A
// write then either lands (the file reads it back, also after a remount) or
// is refused; it never answers success while the older records keep
// shadowing it.
TEST(FfsDamagedImage, AWriteOverRecordsOfTheLastEditNumbersLandsOrIsRefused) {
  for (const uint32_t edit : {0xFFFFFFFFu, 0xFFFFFFFEu}) {
    SCOPED_TRACE("edit " + std::to_string(edit));
    Rig rig(kGeo);
    rig.Boot();
    ASSERT_TRUE(rig.Format());
    const std::vector<uint8_t> old_bytes(300, 'A');
    FFS_File* f = ffs_open(rig.instance(), "/mmf1/a", kvtest::campaign::kOpenCreate, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ffs_write(rig.instance(), f, old_bytes.data(), 300), 300);
    ASSERT_EQ(ffs_close(rig.instance(), f), 0);
    rig.Drop();

    // Every record of the user file gets the edit number.
    std::vector<uint8_t> image = rig.flash().Bytes(0, kGeo.chip_size());
    int changed = 0;
    for (uint32_t b = 0; b < kGeo.blocks; ++b) {
      for (uint64_t at : HeaderSlots(image, b)) {
        if (U32(image, at + MFM_FH_FILE_ID) <= MFM_ROOT_DIR_ID) continue;
        PutU32(&image, at + MFM_FH_EDIT_NUM, edit);
        ++changed;
      }
    }
    ASSERT_GE(changed, 2);
    rig.flash().SetViolationHandler([](const std::string&) {});
    rig.flash().Put(0, image.data(), image.size());
    ASSERT_TRUE(rig.Boot());

    const std::vector<uint8_t> new_bytes(100, 'B');
    f = ffs_open(rig.instance(), "/mmf1/a", kvtest::campaign::kOpenWrite, 0);
    ASSERT_NE(f, nullptr);
    const int32_t written = ffs_write(rig.instance(), f, new_bytes.data(), 100);
    const int32_t closed = ffs_close(rig.instance(), f);
    if (closed != 0) OS_MemFree(f);
    std::vector<uint8_t> expected = old_bytes;
    const bool landed = written == 100 && closed == 0;
    if (landed) std::fill(expected.begin(), expected.begin() + 100, 'B');
    for (int mount = 0; mount < 2; ++mount) {
      SCOPED_TRACE(mount == 0 ? "mounted" : "after a remount");
      Tree tree;
      std::string problem;
      ASSERT_TRUE(ReadTree(rig.instance(), kGeo.volume_size() * 2, &tree, &problem)) << problem;
      ASSERT_EQ(tree.count("/a"), 1u);
      EXPECT_EQ(tree["/a"].data, expected) << (landed ? "the write answered success" : "refused");
      ASSERT_TRUE(rig.Boot());
    }
  }
}

}  // namespace

}  // namespace ffs_damaged_test
