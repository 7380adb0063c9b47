// The partition descriptor of USB and USB3 Vision cameras: the memory
// geometry and the fixed partition records derived from it, and camera
// files written and read back through the file access layer on each USB
// back end, with transfers cut part-way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "tests/Layers/MAL/usb_flash_rigs.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_mal_usb_partitions_test {
namespace {

using fakehw::UsbSpiFlash;
using usbflash::FlashRig;
using usbflash::Pattern;
using usbflash::UsbRig;

// Checks how the flash descriptor of a USB camera becomes partition records, and that files
// written through such records land in the right flash areas. A Layout is turned into descriptor
// bytes, placed on the fake chip and read back by USB_GetDevice_Partitions, which fills the memory
// geometry and up to two partition tables. The fixture further down builds on this: it fills the
// chip with old content, places the descriptor, sets up the partition layer and then the universal
// layer on top, and its tests write and read files by id.
struct Layout {
  uint32_t length = 96;
  uint32_t cpu = 0x50000, cpu_size = 0x30000;
  uint32_t factory = 0x80000, factory_size = 0x1000;
  uint32_t fpga = 0x100000, fpga_size = 0x180000;
  uint32_t data = 0x300000, data_size = 0x80000;
  uint32_t manifest = 0x280000, manifest_size = 0x10000;
};

// memcpy stores each value in the byte order of the host. The length sits at 4, and the areas
// follow as pairs of start and size, from 16 for the CPU start to 60 for the manifest size.
std::vector<uint8_t> Descriptor(const Layout& l) {
  std::vector<uint8_t> d(96, 0xEE);  // fields not interpreted carry noise
  auto put = [&](size_t at, uint32_t v) { std::memcpy(d.data() + at, &v, 4); };
  put(4, l.length);
  put(16, l.cpu);
  put(20, l.cpu_size);
  put(32, l.factory);
  put(36, l.factory_size);
  put(40, l.fpga);
  put(44, l.fpga_size);
  put(48, l.data);
  put(52, l.data_size);
  put(56, l.manifest);
  put(60, l.manifest_size);
  return d;
}

void Place(FlashRig& rig, const Layout& l) {
  const std::vector<uint8_t> d = Descriptor(l);
  rig.chip().Put(MAL_USB_DESCRIPTOR_ADDRESS, d.data(), d.size());
}

struct Tables {
  KVPAF_PartitionTable info_table{};
  KVPAF_PartitionTable fixed_table{};
  FAL_Context info{};
  FAL_Context fixed{};
  // The contexts point at tables inside the same object, so a Tables must not be copied or moved:
  // the copy would still point at the tables of its source.
  Tables() {
    info.partition_table = &info_table;
    fixed.partition_table = &fixed_table;
  }
};

void ExpectRecord(const KVPAF_PartitionRecord& r, uint32_t id, uint64_t base, uint64_t saved,
                  uint64_t maximum, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.base_offset, base);
  EXPECT_EQ(r.saved_data_size, saved);
  EXPECT_EQ(r.maximum_size, maximum);
  EXPECT_STREQ(r.name, name);
}

TEST(UsbPartitions, ADescriptorGivesTheGeometryAndTheFourRecords) {
  UsbRig rig(UsbRig::Kind::kUsb);
  const Layout l;
  Place(rig, l);
  Tables t;
  ASSERT_EQ(USB_GetDevice_Partitions(rig.mal(), &t.info, &t.fixed), GC_ERR_SUCCESS);
  const MAL_MemoryInfo& m = rig.mal()->memory_info;
  EXPECT_EQ(m.data_area_offset, l.data);
  EXPECT_EQ(m.data_area_size, l.data_size);
  // The flash size is set to that of the data area, 0x80000, and not to the size of the chip.
  EXPECT_EQ(m.flash_size_bytes, l.data_size);
  EXPECT_EQ(m.sector_size_bytes, 0x10000u);
  ASSERT_EQ(t.info_table.count, 1);
  ExpectRecord(t.info_table.records[0], 701, l.factory, l.factory_size, l.factory_size,
               "FactoryInfo");
  EXPECT_EQ(t.info.partition_table_external, 1);
  ASSERT_EQ(t.fixed_table.count, 3);
  ExpectRecord(t.fixed_table.records[0], 201, l.fpga, l.fpga_size, l.fpga_size, "File_FW_FPGA1");
  ExpectRecord(t.fixed_table.records[1], 101, l.cpu, l.cpu_size, l.cpu_size, "File_FW_CPU1");
  // The manifest record starts 72 bytes into its area, at 0x280048. Its maximum shrinks by the
  // same 72 bytes, from 0x10000 to 0xFFB8, while the saved size keeps the full value from the
  // descriptor.
  ExpectRecord(t.fixed_table.records[2], 800, l.manifest + 72, l.manifest_size,
               l.manifest_size - 72, "File_U3V_Manifest");
  EXPECT_EQ(t.fixed.partition_table_external, 1);
  // The descriptor was read through the memory's own read, at 0x40000.
  const auto reads = rig.relay().ops();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().address, MAL_USB_DESCRIPTOR_ADDRESS);
  // Read again (a camera opened once more): the geometry it set the first
  // time does not stand in the way.
  Tables again;
  EXPECT_EQ(USB_GetDevice_Partitions(rig.mal(), &again.info, &again.fixed), GC_ERR_SUCCESS);
  EXPECT_EQ(again.fixed_table.count, 3);
}

// Each layout breaks one rule, and the refusal has to come before anything is stored, or a caller
// would be left with new geometry and old records.
TEST(UsbPartitions, RefusedDescriptorsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    Layout layout;
  };
  Layout short_one;
  short_one.length = 64;
  Layout fpga_beyond;
  fpga_beyond.fpga = 0xFF0000;  // past the 16 MiB that three address bytes reach
  // 0xFF0000 + 0x20000 = 0x1010000, which is over the limit of 0x1000000 although the start is
  // below it.
  fpga_beyond.fpga_size = 0x20000;
  Layout wrapping;
  wrapping.manifest = 0xFFFFFF00u;
  // In 32 bits 0xFFFFFF00 + 0x200 wraps to 0x100, so a check of the plain sum would let this area
  // through.
  wrapping.manifest_size = 0x200;
  for (const Case& c :
       {Case{"length 64", short_one}, Case{"FPGA area beyond the flash", fpga_beyond},
        Case{"manifest area wrapping", wrapping}}) {
    SCOPED_TRACE(c.name);
    UsbRig rig(UsbRig::Kind::kUsb);
    Place(rig, c.layout);
    const MAL_MemoryInfo before = rig.mal()->memory_info;
    Tables t;
    EXPECT_EQ(USB_GetDevice_Partitions(rig.mal(), &t.info, &t.fixed), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(t.info_table.count, 0);
    EXPECT_EQ(t.fixed_table.count, 0);
    EXPECT_EQ(t.fixed_table.records[0].id, 0u);
    EXPECT_EQ(t.info.partition_table_external, 0);
    EXPECT_EQ(t.fixed.partition_table_external, 0);
    EXPECT_EQ(std::memcmp(&before, &rig.mal()->memory_info, sizeof(before)), 0);
  }
}

TEST(UsbPartitions, AManifestPartitionUnder72BytesHasNoRoom) {
  UsbRig rig(UsbRig::Kind::kUsb);
  Layout l;
  // 40 - 72 in unsigned arithmetic would give a huge room, so the maximum has to stop at 0. The
  // saved size still shows the 40.
  l.manifest_size = 40;
  Place(rig, l);
  Tables t;
  ASSERT_EQ(USB_GetDevice_Partitions(rig.mal(), nullptr, &t.fixed), GC_ERR_SUCCESS);
  ExpectRecord(t.fixed_table.records[2], 800, l.manifest + 72, 40, 0, "File_U3V_Manifest");
}

TEST(UsbPartitions, AFailedReadAnswersItsCodeAndTouchesNothing) {
  UsbRig rig(UsbRig::Kind::kUsb);
  Place(rig, Layout{});
  // Request 2 falls in the descriptor read, so the call hands on the read's own code instead of
  // GC_ERR_INVALID_VALUE, which stands for a descriptor that was read but refused.
  rig.relay().PlanFault(2, UsbSpiFlash::Fault::kRefuse);
  Tables t;
  EXPECT_EQ(USB_GetDevice_Partitions(rig.mal(), &t.info, &t.fixed), GC_ERR_ERROR);
  EXPECT_EQ(t.fixed_table.count, 0);
  EXPECT_EQ(rig.mal()->memory_info.sector_size_bytes, 0x10000u);
  EXPECT_EQ(rig.mal()->memory_info.data_area_offset, 0u);
  EXPECT_EQ(USB_GetDevice_Partitions(nullptr, &t.info, &t.fixed), GC_ERR_INVALID_PARAMETER);
}

TEST(UsbPartitions, FileContextsWithoutTablesAreSkipped) {
  UsbRig rig(UsbRig::Kind::kUsb);
  Place(rig, Layout{});
  // Zeroed, so partition_table is null: there is nowhere to store records and the external flag
  // stays 0, but the geometry is still taken over.
  FAL_Context bare{};
  EXPECT_EQ(USB_GetDevice_Partitions(rig.mal(), &bare, &bare), GC_ERR_SUCCESS);
  EXPECT_EQ(bare.partition_table_external, 0);
  EXPECT_EQ(rig.mal()->memory_info.data_area_offset, Layout{}.data);
}

// ---- camera files through the file access layer ----

struct BackEnd {
  std::string name;
  std::function<std::unique_ptr<FlashRig>()> make;
  bool zw;
};

std::vector<BackEnd> BackEnds() {
  return {
      {"U3V", [] { return std::unique_ptr<FlashRig>(new usbflash::U3vRig()); }, false},
      {"USB", [] { return std::unique_ptr<FlashRig>(new UsbRig(UsbRig::Kind::kUsb)); }, false},
      {"ZW", [] { return std::unique_ptr<FlashRig>(new UsbRig(UsbRig::Kind::kZw)); }, true},
  };
}

class UsbFlashFiles : public ::testing::TestWithParam<BackEnd> {
 protected:
  void SetUp() override {
    rig_ = GetParam().make();
    // Old content everywhere: a missing erase shows in the read-back.
    const std::vector<uint8_t> old = Pattern(0x300000, 77);
    rig_->chip().Put(0, old.data(), old.size());
    // This must follow the fill, since the descriptor lies inside the 0x300000 bytes of old
    // content and would be overwritten by it.
    Place(*rig_, layout_);
    ASSERT_EQ(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&partitions_, rig_->mal()),
              GC_ERR_SUCCESS);
    if (GetParam().zw) {
      // The ZW family keeps its fixed 4 KiB geometry; its records are the
      // same partitions.
      KVPAF_PartitionTable* t = partitions_.partition_table;
      t->count = 2;
      t->records[0] = {
          201, layout_.fpga, layout_.fpga_size, layout_.fpga_size, 0, 0, "File_FW_FPGA1", ""};
      t->records[1] = {101, layout_.cpu, layout_.cpu_size, layout_.cpu_size,
                       0,   0,           "File_FW_CPU1",   ""};
      partitions_.partition_table_external = 1;
    } else {
      ASSERT_EQ(USB_GetDevice_Partitions(rig_->mal(), nullptr, &partitions_), GC_ERR_SUCCESS);
    }
    universal_.partitions_ctx = &partitions_;
    universal_.cpu1_ctx = &partitions_;
    FAL_KV_Flash_Files_Univ_Init(&universal_);
    ASSERT_EQ(universal_.handlers.SetFileAccessKey(
                  &universal_, FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_1)),
              GC_ERR_SUCCESS);
  }
  // Runs while rig_ still exists, since members are destroyed after TearDown; the partition
  // context was set up with the rig's memory context.
  void TearDown() override { FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&partitions_); }

  int32_t Write(uint32_t id, const std::vector<uint8_t>& data) {
    const int32_t r = universal_.handlers.SetFileSelector(&universal_, id);
    if (r != GC_ERR_SUCCESS) return r;
    return FAL_WriteBufferToSelectedFile(&universal_, data.data(),
                                         static_cast<uint32_t>(data.size()));
  }
  int32_t Read(uint32_t id, std::vector<uint8_t>* out, uint32_t size) {
    const int32_t r = universal_.handlers.SetFileSelector(&universal_, id);
    if (r != GC_ERR_SUCCESS) return r;
    out->assign(size, 0);
    uint32_t room = size, got = 0;
    const int32_t rc = FAL_ReadSelectedFileToBuffer(&universal_, out->data(), &room, &got);
    // Cut down to what was read, so a short read shows as a difference in length when the caller
    // compares.
    out->resize(got);
    return rc;
  }

  Layout layout_;
  std::unique_ptr<FlashRig> rig_;
  FAL_Context partitions_{};
  FAL_Context universal_{};
};

TEST_P(UsbFlashFiles, FirmwareFilesFromTheDescriptorRoundTrip) {
  const std::vector<uint8_t> fpga = Pattern(0x12345, 1);
  // One byte more than two 64 KiB sectors: the file runs from 0x50000 to 0x70000 inclusive, so its
  // last byte sits alone in a sector that needs an erase of its own. The descriptor at 0x40000
  // lies in the 64 KiB sector right before the file.
  const std::vector<uint8_t> cpu = Pattern(0x20001, 2);
  ASSERT_EQ(Write(201, fpga), GC_ERR_SUCCESS);
  ASSERT_EQ(Write(101, cpu), GC_ERR_SUCCESS);
  std::vector<uint8_t> back;
  ASSERT_EQ(Read(201, &back, static_cast<uint32_t>(fpga.size())), GC_ERR_SUCCESS);
  EXPECT_TRUE(back == fpga) << "FPGA file differs after the round trip";
  ASSERT_EQ(Read(101, &back, static_cast<uint32_t>(cpu.size())), GC_ERR_SUCCESS);
  EXPECT_TRUE(back == cpu) << "CPU file differs after the round trip";
  EXPECT_EQ(rig_->chip().Bytes(layout_.fpga, fpga.size()), fpga);
  EXPECT_EQ(rig_->chip().Bytes(layout_.cpu, cpu.size()), cpu);
  // The descriptor's sector was never touched.
  EXPECT_EQ(rig_->chip().Bytes(MAL_USB_DESCRIPTOR_ADDRESS, 96), Descriptor(layout_));
  EXPECT_EQ(rig_->relay().ignored_without_enable(), 0);
  EXPECT_EQ(rig_->relay().ignored_while_busy(), 0);
}

TEST_P(UsbFlashFiles, ATransferCutDuringTheWriteNeverReportsSuccess) {
  const bool zw = GetParam().zw;
  using Request = UsbSpiFlash::Request;
  // Picks out the request that carries program data. On ZW that is one request starting with 02;
  // on the others it is a send of more than four bytes, as the enable takes one byte and the erase
  // or program command with its address takes four.
  auto program_data = [zw](const Request& r) {
    return zw ? (r.code == UsbSpiFlash::kZwRequest && !r.data.empty() && r.data[0] == 0x02)
              : (r.code == UsbSpiFlash::kSend && r.data.size() > 4);
  };
  struct Cut {
    const char* where;
    // Builds a new predicate for each run, because two of the cuts keep state: reused, the second
    // fault would start with the flag left by the first.
    std::function<std::function<bool(const Request&)>()> make;
  };
  const Cut cuts[] = {
      {"inside a page program", [&] { return program_data; }},
      {"between enable and program",
       [zw] {
         // Goes from 0 to 1 at the enable and to 2 at the deselect that ends it; the predicate
         // then fires at the next select. The count is shared by pointer because std::function may
         // be copied, and each copy must see the same progress.
         auto enabled = std::make_shared<int>(0);
         return std::function<bool(const Request&)>([zw, enabled](const Request& r) {
           if (zw) return r.code == UsbSpiFlash::kZwRequest && !r.data.empty() && r.data[0] == 0x02;
           if (r.code == UsbSpiFlash::kSend && r.data == std::vector<uint8_t>{0x06}) {
             *enabled = 1;
             return false;
           }
           if (*enabled == 1 && r.code == UsbSpiFlash::kDeselect) {
             *enabled = 2;
             return false;
           }
           return *enabled == 2 && r.code == UsbSpiFlash::kSelect;
         });
       }},
      {"in the status wait after a program",
       [zw, program_data] {
         // Status reads also follow an erase, so they count here only once program data has gone
         // by.
         auto programmed = std::make_shared<bool>(false);
         return std::function<bool(const Request&)>([zw, programmed,
                                                     program_data](const Request& r) {
           if (program_data(r)) *programmed = true;
           if (!*programmed) return false;
           return zw ? (r.code == UsbSpiFlash::kZwRequest && r.data == std::vector<uint8_t>{0x05})
                     : r.code == UsbSpiFlash::kReceive;
         });
       }},
  };
  for (const Cut& cut : cuts) {
    for (auto fault : {UsbSpiFlash::Fault::kRefuse, UsbSpiFlash::Fault::kSilence}) {
      SCOPED_TRACE(std::string(cut.where) +
                   (fault == UsbSpiFlash::Fault::kRefuse ? ", refused" : ", silent"));
      // All six runs share one rig, so each write after the first also has to cope with the state
      // that the cut before it left behind.
      rig_->relay().PlanFaultWhen(cut.make(), fault);
      const std::vector<uint8_t> data = Pattern(0x3000, 5);
      EXPECT_EQ(Write(101, data), GC_ERR_ERROR);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, UsbFlashFiles, ::testing::ValuesIn(BackEnds()),
                         [](const ::testing::TestParamInfo<BackEnd>& p) { return p.param.name; });

}  // namespace

}  // namespace test_mal_usb_partitions_test
