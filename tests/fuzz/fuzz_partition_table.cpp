// The partition-table XML as the camera flash holds it: the reader takes the
// table's text block by block from the flash, here the input followed by
// erased flash (0xFF).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Layers/FAL/FAL_Context.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;

int32_t ReadFlash(FAL_Context*, uint64_t address, uint8_t* destination, uint32_t length) {
  std::memset(destination, 0xFF, length);
  if (address < g_size) {
    const size_t n = std::min<size_t>(length, g_size - address);
    std::memcpy(destination, g_data + address, n);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_data = data;
  g_size = size;
  auto table = std::make_unique<KVPAF_PartitionTable>();
  FAL_Context ctx{};
  ctx.partition_table = table.get();
  ctx.partition_table_address = 0;
  ctx.Read_Buffer = ReadFlash;
  if (KVPAF_ReadPartitionTable_XML(&ctx) == 0) {
    // Every record's texts must be terminated inside their fields.
    for (uint16_t i = 0; i < table->count; ++i) {
      if (strnlen(table->records[i].name, sizeof(table->records[i].name)) == sizeof(table->records[i].name)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
