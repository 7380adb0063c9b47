// Camera files through the file access layer on a PCIe camera of the kit,
// whose firmware flash (and eMMC card) sit behind the FPGA registers:
// fixed-partition files written and read back, the partition table rewritten,
// the flash self-test over both memories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Layers/FAL/FAL_KV_Flash_SimulationTest.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/Layers/MAL/mal_kit_camera.h"
#include "tests/support/temp_dir.h"

namespace {

using maltest::KitCamera;
using maltest::kTableAddress;
using kvtest::Pattern;

bool HaveXmlLint() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

bool XmlLintAccepts(const std::string& text) {
  kvtest::TempDir dir("mal_xml");
  const std::string file = dir.File("table.xml", text);
  const std::string command = "xmllint --noout '" + file + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

std::string TableText(kvtest::NorFlash& flash) {
  const std::vector<uint8_t> area = flash.Bytes(kTableAddress, KVPAF_PARTITION_TABLE_MAX_TEXT);
  const std::string text(area.begin(), area.end());
  const size_t end = text.find("</partitions_table>");
  return end == std::string::npos ? std::string() : text.substr(0, end + 19);
}

// 32 MiB flash: a firmware partition below the table and a data partition
// that starts two sectors below 16 MiB.
std::vector<kvtest::PartitionSpec> Layout() {
  return {
      {"cpu", 101, 0x100000, 0, 0x600000, 0},
      {"user_id", 401, 0x780000, 0x10, 0x10000, 0},
      {"fpga3", 203, 0xFE0000, 0, 0x600000, 0},
  };
}

TEST(MalKitFiles, MultiSectorFilesOneAcross16MiBRoundTripThroughTheZiFlash) {
  kvtest::NorFlash flash(0x2000000, 0x10000);
  const std::string table = kvtest::TableXml(Layout());
  flash.Put(kTableAddress, table.data(), table.size());
  // Megabytes of single-register transfers: the registers go straight to
  // the board rather than through the driver model.
  KitCamera camera(2, &flash, {}, KitCamera::Route::kDirect);
  ASSERT_EQ(camera.setup_result(), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.fw()->flash_caps, 5u) << "the FPGA takes the high byte and bulk writes";
  ASSERT_EQ(camera.Bind(), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_1), GC_ERR_SUCCESS);

  struct File {
    uint32_t id;
    uint64_t base;
    std::vector<uint8_t> data;
  };
  // Three sectors and a little; four sectors less a little from two sectors
  // below 16 MiB, so the file crosses 16 MiB and ends unaligned. Each file
  // takes several sector-sized transfers, bulk pages and tail words.
  std::vector<File> files = {{101, 0x100000, Pattern(0x30000 + 0x123, 1)},
                             {203, 0xFE0000, Pattern(0x40000 - 0x55, 2)}};
  for (const File& f : files) {
    ASSERT_EQ(camera.Select(f.id), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.Write(f.data), GC_ERR_SUCCESS) << f.id;
  }
  for (const File& f : files) {
    ASSERT_EQ(camera.Select(f.id), GC_ERR_SUCCESS);
    std::vector<uint8_t> back;
    ASSERT_EQ(camera.Read(&back, static_cast<uint32_t>(f.data.size())), GC_ERR_SUCCESS);
    EXPECT_TRUE(back == f.data) << "file " << f.id << " read back differs";
    EXPECT_TRUE(flash.Bytes(f.base, f.data.size()) == f.data) << "cells of file " << f.id;
  }
  ASSERT_GT(files[1].base + files[1].data.size(), 0x1000000u) << "the second file crosses 16 MiB";
  EXPECT_EQ(flash.Bytes(files[1].base + files[1].data.size(), 0x55),
            std::vector<uint8_t>(0x55, 0xFF));
  EXPECT_TRUE(camera.fpga().faults().empty()) << camera.fpga().faults().front();
  EXPECT_EQ(flash.violations(), 0u) << "no program raised a bit";

  // The partition table was rewritten with the new sizes, as valid XML.
  const std::string text = TableText(flash);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("<saved_data_size>0x30123</saved_data_size>"), std::string::npos) << text;
  EXPECT_NE(text.find("<saved_data_size>0x3ffab</saved_data_size>"), std::string::npos) << text;
  uint64_t saved = 0;
  ASSERT_TRUE(maltest::SavedSizeInCells(&flash, kTableAddress, 203, &saved));
  EXPECT_EQ(saved, files[1].data.size());
  if (!HaveXmlLint()) GTEST_SKIP() << "xmllint is missing (scripts/deps.sh installs libxml2-utils)";
  EXPECT_TRUE(XmlLintAccepts(text)) << text;
}

TEST(MalKitFiles, SelfTestPassesOverTheZiFlash) {
  kvtest::NorFlash flash(0x1000000, 0x10000);
  KitCamera camera(1, &flash);
  ASSERT_EQ(camera.setup_result(), GC_ERR_SUCCESS);
  ASSERT_EQ(FAL_Flash_SimulateOn(camera.fw()), GC_ERR_SUCCESS);
  EXPECT_EQ(TableText(flash).find("<name>fpga_fw_active</name>") != std::string::npos, true);
  const std::vector<uint8_t> text = flash.Bytes(0x10000, 60);
  EXPECT_EQ(std::string(text.begin(), text.end()), FAL_SelfTestSampleText);
  EXPECT_TRUE(camera.fpga().faults().empty());
}

TEST(MalKitFiles, SelfTestPassesOverTheEmmcPartition) {
  kvtest::NorFlash flash(0x1000000, 0x10000);
  KitCamera camera(1, &flash);
  // The eMMC partition starts at the card's first block; its table text
  // sits at the data area's start.
  ASSERT_EQ(camera.AddEmmc(0, 0x800000, 0x10000), GC_ERR_SUCCESS);
  ASSERT_EQ(FAL_Flash_SimulateOn(camera.emmc()), GC_ERR_SUCCESS);
  const std::vector<uint8_t> table = camera.card().Bytes(0, 64);
  EXPECT_EQ(std::string(table.begin(), table.begin() + 18), "<partitions_table>");
  const std::vector<uint8_t> text = camera.card().Bytes(0x10000, 60);
  EXPECT_EQ(std::string(text.begin(), text.end()), FAL_SelfTestSampleText);
  EXPECT_TRUE(camera.card().faults().empty()) << camera.card().faults().front();
}

TEST(MalKitFiles, FixedPartitionFileRoundTripsOnTheEmmcPartition) {
  kvtest::NorFlash flash(0x1000000, 0x10000);
  KitCamera camera(1, &flash);
  ASSERT_EQ(camera.AddEmmc(0x100000, 0x800000, 0x10000), GC_ERR_SUCCESS);
  const std::string table = kvtest::TableXml({{"data", 2003, 0x200000, 0, 0x400000, 0}});
  camera.card().Put(0x100000, std::vector<uint8_t>(table.begin(), table.end()));
  FAL_Context partitions{};
  ASSERT_EQ(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&partitions, camera.emmc()), GC_ERR_SUCCESS);
  ASSERT_EQ(partitions.handlers.SetFileSelector(&partitions, 2003), GC_ERR_SUCCESS);
  // Past one 512 KiB erase pass of the card, ending unaligned.
  const std::vector<uint8_t> data = Pattern(0x80000 + 77, 3);
  ASSERT_EQ(FAL_WriteBufferToSelectedFile(&partitions, data.data(), static_cast<uint32_t>(data.size())),
            GC_ERR_SUCCESS);
  std::vector<uint8_t> back(data.size());
  uint32_t room = static_cast<uint32_t>(back.size());
  uint32_t got = 0;
  ASSERT_EQ(partitions.handlers.SetFileSelector(&partitions, 2003), GC_ERR_SUCCESS);
  ASSERT_EQ(FAL_ReadSelectedFileToBuffer(&partitions, back.data(), &room, &got), GC_ERR_SUCCESS);
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(camera.card().Bytes(0x200000, data.size()) == data);
  EXPECT_TRUE(camera.card().faults().empty()) << camera.card().faults().front();
  FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&partitions);
}

}  // namespace
