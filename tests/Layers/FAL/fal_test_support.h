// A camera's firmware flash for the file access tests: an in-memory flash
// with a partition table, its fixed-partition context and the universal
// context in front of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "tests/Layers/MAL/ram_flash_fake.h"

namespace kvtest {

struct PartitionSpec {
  std::string name;
  uint32_t id;
  uint64_t base;
  uint64_t saved;
  uint64_t maximum;
  uint32_t flags;
};

inline std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

inline std::string PartitionXml(const PartitionSpec& p, const std::string& extra = "") {
  return "  <partition>\n    <name>" + p.name + "</name>\n    <id>" + std::to_string(p.id) +
         "</id>\n    <base_offset>" + Hex(p.base) + "</base_offset>\n    <saved_data_size>" +
         Hex(p.saved) + "</saved_data_size>\n    <maximum_size>" + Hex(p.maximum) +
         "</maximum_size>\n    <flags>" + Hex(p.flags) + "</flags>\n" + extra + "  </partition>\n";
}

inline std::string TableXml(const std::vector<PartitionSpec>& partitions) {
  std::string text = "<partitions_table>\n";
  for (const PartitionSpec& p : partitions) text += PartitionXml(p);
  return text + "</partitions_table>\n";
}

// The usual layout: table at 8 MiB of a 16 MiB flash with 64 KiB sectors.
inline std::vector<PartitionSpec> DefaultPartitions() {
  return {
      {"fpga", 201, 0x100000, 0, 0x200000, 1},        // grows to 3 MiB (room up to 0x400000)
      {"cpu", 101, 0x400000, 0, 0x100000, 1},
      {"user_id", 401, 0x500000, 0x10, 0x10000, 0},
      {"calib", 2004, 0x510000, 0, 0x40000, 2},
      {"ffs", 1001, 0x900000, 0, 0x600000, 2},
  };
}

class FlashCamera {
 public:
  explicit FlashCamera(const std::string& table = TableXml(DefaultPartitions()),
                       uint64_t size = 0x1000000, uint64_t sector = 0x10000,
                       uint64_t table_address = 0x800000)
      : flash(size, sector, table_address, 0x10000) {
    if (!table.empty()) flash.Put(table_address, table);
    init_result = FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&partitions, &flash);
    universal.partitions_ctx = &partitions;
    universal.cpu1_ctx = &partitions;  // CPU firmware kept in the firmware flash
    FAL_KV_Flash_Files_Univ_Init(&universal);
  }
  ~FlashCamera() { FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&partitions); }
  FlashCamera(const FlashCamera&) = delete;
  FlashCamera& operator=(const FlashCamera&) = delete;

  int32_t Key(uint32_t level) {
    return universal.handlers.SetFileAccessKey(&universal, FAL_GetFileAccessKeyForLevel(level));
  }
  int32_t Select(uint32_t id) { return universal.handlers.SetFileSelector(&universal, id); }
  int32_t Write(const std::vector<uint8_t>& data) {
    return FAL_WriteBufferToSelectedFile(&universal, data.data(), static_cast<uint32_t>(data.size()));
  }
  // Reads up to size bytes; the bytes read are left in out.
  int32_t Read(std::vector<uint8_t>* out, uint32_t size) {
    out->assign(size, 0);
    uint32_t bytes_read = 0;
    uint32_t room = size;
    int32_t rc = FAL_ReadSelectedFileToBuffer(&universal, out->data(), &room, &bytes_read);
    out->resize(bytes_read);
    return rc;
  }
  // What the flash holds now, as a fresh context reads it.
  bool RecordInFlash(uint32_t id, KVPAF_PartitionRecord* record) {
    FAL_Context fresh{};
    FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&fresh, &flash);
    bool found = KVPAF_GetPartitionInfo(&fresh, id, record) == GC_ERR_SUCCESS;
    FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&fresh);
    return found;
  }
  // The partition-table text in the flash, up to its closing tag.
  std::string TableText() const {
    std::string area = flash.Text(flash.memory_info.data_area_offset, KVPAF_PARTITION_TABLE_MAX_TEXT);
    size_t end = area.find("</partitions_table>");
    return end == std::string::npos ? std::string() : area.substr(0, end + 19);
  }

  RamFlash flash;
  FAL_Context partitions{};
  FAL_Context universal{};
  int32_t init_result = 0;
};

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    data[i] = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

}  // namespace kvtest
