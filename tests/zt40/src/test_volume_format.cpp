// The volume format: the exact image it leaves, its device errors, and a
// format cut short at any program or erase, which must never leave a volume
// that mounts with a file in it (old blocks beside new ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/soak.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "tests/zt40/src/ffs_volume_support.h"

namespace volume_format_test {

namespace {

using kvtest::FlashBench;
using kvtest::NorFlash;
using kvtest::NorTear;
using kvtest::ScanBlock;
using kvtest::Volume;

using Bytes = std::vector<uint8_t>;

// What a freshly formatted block holds: its header, then erased bytes.
Bytes FormattedBlock(uint32_t block_size, uint32_t index, uint32_t count) {
  Bytes block(block_size, 0xFF);
  block[0] = 0xB4;
  block[1] = 0xB4;
  if (index + 1 < count) {
    block[2] = static_cast<uint8_t>(index);
    block[3] = static_cast<uint8_t>(index >> 8);
    block[4] = block[5] = block[6] = 0x00;
  }
  return block;
}

TEST(FfsVolumeFormat, FormattingNBlocksLeavesTheExactImage) {
  struct Case {
    const char* name;
    uint32_t block_size;
    uint32_t blocks;
  };
  const std::vector<Case> cases = {
      {"2 blocks of 64 KiB", 0x10000, 2},
      {"4 blocks of 64 KiB", 0x10000, 4},
      {"300 blocks of 4 KiB", 0x1000, 300},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The partition sits between two blocks that are not the volume's.
    kvtest::PartitionDevice device(k.block_size, k.block_size, k.blocks + 2);
    kvtest::SetPartition(&device.instance, 0, "mmf1", k.block_size,
                         uint64_t{k.block_size} * k.blocks);
    NorFlash& flash = *device.flash;
    Bytes junk(flash.size());
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7 + 3);
    flash.Put(0, junk.data(), junk.size());
    MFM_Context context{};

    ASSERT_EQ(INT_FormatVolume(&device.instance, &context, "mmf1"), 0u);
    for (uint32_t b = 0; b < k.blocks; ++b) {
      const uint64_t at = uint64_t{k.block_size} * (b + 1);
      ASSERT_EQ(flash.Bytes(at, k.block_size), FormattedBlock(k.block_size, b, k.blocks))
          << "block " << b;
      EXPECT_EQ(flash.erase_count(b + 1), 1u);
    }
    EXPECT_EQ(flash.Bytes(0, k.block_size), Bytes(junk.begin(), junk.begin() + k.block_size));
    const uint64_t after = uint64_t{k.block_size} * (k.blocks + 1);
    EXPECT_EQ(flash.Bytes(after, k.block_size),
              Bytes(junk.begin() + after, junk.begin() + after + k.block_size));
    EXPECT_EQ(device.instance.devices[0].open, 0);
    EXPECT_EQ(flash.violations(), 0u);
    const kvtest::MountBlockScan scan = kvtest::ScanBlocksAsMount(&device.instance);
    EXPECT_EQ(scan.status, 0u);
    EXPECT_EQ(scan.spare, k.blocks - 1);
    EXPECT_EQ(device.instance.devices[0].open, 0);
  }
}

TEST(FfsVolumeFormat, DeviceErrorsAreReturnedWithThePartitionClosed) {
  struct Case {
    const char* name;
    uint64_t cut_after;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"the first header neutralised", 0, kvtest::kNorFfsWriteFailed},
      {"the first erase", 4, kvtest::kNorFfsEraseFailed},
      {"the first block header", 5, kvtest::kNorFfsWriteFailed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FlashBench bench;
    MFM_Context context{};
    bench.flash.CutPowerAfter(k.cut_after);
    EXPECT_EQ(INT_FormatVolume(&bench.instance, &context, "mmf1"), k.status);
    EXPECT_EQ(bench.instance.devices[0].open, 0);
  }
  FlashBench bench;
  MFM_Context context{};
  EXPECT_EQ(INT_FormatVolume(&bench.instance, &context, "mmf9"), FLASH_DEV_ERR_BAD_PARTITION);
  EXPECT_EQ(INT_FormatVolume(&bench.instance, nullptr, "mmf1"), MFM_ERR_ARGUMENT);
  EXPECT_EQ(bench.flash.operations(), 0u);
}

// ---- a format cut short ----
//
// Once a format has changed any byte, the volume never mounts with a file
// in it: it is refused, or mounts empty.

// Whether a mount would find a file: the mount's block scan accepts the
// volume and some block other than the spare it chose holds a complete
// record.
bool MountsWithAFile(FlashBench& bench, const MFM_Geometry& g) {
  const kvtest::MountBlockScan scan = kvtest::ScanBlocksAsMount(&bench.instance);
  if (!scan.mounts()) return false;
  for (uint16_t b = 0; b < g.MFM_BlockCount; ++b) {
    if (b == scan.spare) continue;
    for (const kvtest::ScannedRecord& r : ScanBlock(bench.flash, kvtest::kMmf1Base, g, b)) {
      if (r.complete) return true;
    }
  }
  return false;
}

// A volume with files written by the data system; its spare is the last
// block.
void WriteFilesVolume(FlashBench& bench) {
  Volume v(&bench);
  ASSERT_EQ(v.format_status(), 0u);
  for (int i = 0; i < 3; ++i) {
    MFM_DLT_ENTRY* entry = v.CreateFile(("file" + std::to_string(i)).c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(v.Write(entry, kvtest::kNewFileStream, MFM_FILE_INFO_SIZE, Bytes(50000, 0x5A)), 0u);
  }
}

// A volume written by hand: every block in service holds a record at slot
// 0; `spare` is a clean spare, and `copy_complete` (when not none) a block
// whose copy from `source` is complete while the source is still in
// service.
void CraftedVolume(FlashBench& bench, uint16_t spare, uint16_t copy_complete, uint16_t source) {
  for (uint16_t b = 0; b < 4; ++b) {
    const uint64_t at = kvtest::kMmf1Base + uint64_t{b} * kvtest::kBlock;
    MFM_BlockHeader header = MFM_MakeBlockHeader(b, 0x00, 0x00, 0x00);
    if (b == spare) header = MFM_MakeBlockHeader(0xFFFF, 0xFF, 0xFF, 0xFF);
    if (b == copy_complete) header = MFM_MakeBlockHeader(source, 0xFF, 0x00, 0x00);
    uint8_t bytes[16];
    MFM_EncodeBlockHeader(&header, bytes);
    bench.flash.Put(at, bytes, b == spare ? 2 : 16);
    if (b == spare) continue;
    const MFM_FragHeader record = {1001u + b, 0, MFM_FragTypeSize(mFRAG_INFO | mFRAG_VALID, 48), 0};
    MFM_EncodeFragHeader(&record, bytes);
    bench.flash.Put(at + MFM_FIRST_HEADER_OFFSET, bytes, 16);
  }
}

// The chip operations of a format over `image` run uncut, each with its
// cut class: what it does (a header neutralised before any erase, an erase,
// a header written after its erase) and where it falls among the operations
// of that kind (first, middle, last).
std::vector<std::string> FormatOperationClasses(const Bytes& image) {
  FlashBench bench;
  bench.flash.Put(0, image.data(), image.size());
  kvtest::RecordingFlash recording(&bench.flash);
  recording.Attach(&bench.instance);
  MFM_Context context{};
  EXPECT_EQ(INT_FormatVolume(&bench.instance, &context, "mmf1"), 0u);
  std::vector<std::string> kinds;
  bool erased = false;
  for (const kvtest::FlashCall& call : recording.Calls()) {
    if (call.kind == 'r') continue;
    erased = erased || call.kind == 'e';
    kinds.push_back(call.kind == 'e' ? "erase" : erased ? "header" : "neutralise");
  }
  EXPECT_EQ(kinds.size(), bench.flash.operations());
  kvtest::AttachNorFlash(&bench.instance, &bench.flash);  // the recorder goes first
  std::vector<std::string> classes;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const bool first = std::find(kinds.begin(), kinds.begin() + i, kinds[i]) == kinds.begin() + i;
    const bool last = std::find(kinds.begin() + i + 1, kinds.end(), kinds[i]) == kinds.end();
    classes.push_back(kinds[i] + (first ? "/first" : last ? "/last" : "/middle"));
  }
  return classes;
}

TEST(FfsVolumeFormat, AFormatCutAtAnyOperationNeverMountsWithAFile) {
  struct Layout {
    const char* name;
    std::function<void(FlashBench&)> make;
  };
  const std::vector<Layout> layouts = {
      {"files written, spare last", WriteFilesVolume},
      {"spare first", [](FlashBench& b) { CraftedVolume(b, 0, MFM_NO_BLOCK, 0); }},
      {"spare in the middle", [](FlashBench& b) { CraftedVolume(b, 2, MFM_NO_BLOCK, 0); }},
      {"a copy complete, its source in service",
       [](FlashBench& b) { CraftedVolume(b, MFM_NO_BLOCK, 0, 2); }},
      {"a copy complete, its source the first block",
       [](FlashBench& b) { CraftedVolume(b, MFM_NO_BLOCK, 3, 0); }},
  };
  const std::vector<std::pair<const char*, NorTear>> tears = {
      {"the cut operation completes", NorTear{}},
      {"the cut operation lands 4 bytes", NorTear::Prefix(4)},
      {"the cut operation lands nothing", NorTear::Prefix(0)},
  };
  // Under CTest every layout and tear is cut once per class of operation
  // (see FormatOperationClasses); KV_FFS_SOAK or KV_SOAK cuts at every one.
  const bool every_cut = kvtest::Soaking("KV_FFS_SOAK");
  uint64_t cuts = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    FlashBench original;
    layout.make(original);
    MFM_Geometry g{};
    {
      MFM_Context probe{};
      ASSERT_EQ(INT_GeometryInit(&original.instance, &probe, "mmf1"), 0u);
      g = probe.geometry;
      FlashDevClose(&original.instance, 0);
    }
    const Bytes image = original.flash.Bytes(0, kvtest::kChipSize);
    ASSERT_TRUE(MountsWithAFile(original, g)) << "the old volume must hold files";

    // The cut indexes (1-based operations of the format) and, past them, the
    // index at which the format runs to its end.
    const std::vector<std::string> classes = FormatOperationClasses(image);
    ASSERT_FALSE(HasFailure());
    std::vector<uint64_t> indexes;
    std::set<std::string> reached;
    for (size_t i = 0; i < classes.size(); ++i) {
      if (every_cut || reached.insert(classes[i]).second) indexes.push_back(i + 1);
    }
    indexes.push_back(classes.size() + 1);

    // One chip for every cut of the layout, the old image put back each
    // time: a fresh chip costs a megabyte of cells to set up.
    FlashBench bench;
    Bytes cells(image.size());
    for (const auto& [tear_name, tear] : tears) {
      SCOPED_TRACE(tear_name);
      for (uint64_t n : indexes) {
        const bool expect_completion = n > classes.size();
        SCOPED_TRACE(testing::Message() << "cut at operation " << n << " of " << classes.size()
                                        << (expect_completion ? "" : ", a " + classes[n - 1] +
                                                                         " operation"));
        bench.flash.PowerOn();
        bench.flash.Put(0, image.data(), image.size());
        bench.flash.CutPowerAfter(n, tear);
        MFM_Context context{};
        const uint32_t status = INT_FormatVolume(&bench.instance, &context, "mmf1");
        const bool completed = bench.flash.powered();
        ASSERT_EQ(completed, expect_completion);
        if (completed) {
          ASSERT_EQ(status, 0u);
        }
        bench.flash.PowerOn();
        ++cuts;
        // A cut that landed nothing leaves the old volume as it was.
        ASSERT_TRUE(bench.flash.Read(0, cells.data(), cells.size()));
        if (cells == image) continue;
        ASSERT_FALSE(MountsWithAFile(bench, g));
        if (completed) {
          const kvtest::MountBlockScan scan = kvtest::ScanBlocksAsMount(&bench.instance);
          EXPECT_EQ(scan.status, 0u) << "a completed format mounts without a reclaim to finish";
          EXPECT_EQ(scan.spare, g.MFM_BlockCount - 1);
        }
      }
    }
  }
  std::printf("format cuts checked: %llu%s\n", static_cast<unsigned long long>(cuts),
              every_cut ? "" : " (one per class of operation, layout and tear)");
}

}  // namespace

}  // namespace volume_format_test
