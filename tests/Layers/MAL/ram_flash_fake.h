// An in-memory memory back end for tests: a NOR-like flash behind the memory
// context's handler table. Erasing sets a sector to 0xFF; writing can only
// clear bits (as the real part does), so a write into a sector that was not
// erased shows up as corrupted data. Counts erases and can be told to fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Layers/MAL/MAL_Context.h"

namespace kvtest {

struct RamFlash : MAL_Context {
  std::vector<uint8_t> cells;
  std::map<uint64_t, int> erases;  // sector address -> erase count
  int write_calls = 0;
  int read_calls = 0;
  // Failure injection: the call that fails (counted from 1), 0 = never.
  int fail_write_call = 0;
  int fail_read_call = 0;
  uint64_t fail_erase_address = UINT64_MAX;
  int32_t failure_code = GC_ERR_IO;

  RamFlash(uint64_t size, uint64_t sector, uint64_t data_area_offset = 0,
           uint64_t data_area_size = 0)
      : MAL_Context{}, cells(size, 0xFF) {
    memory_info = {data_area_offset, data_area_size, size, sector};
    handlers.Flash_Write = Write;
    handlers.Flash_Read = Read;
    handlers.Flash_Sector_Erase = Erase;
    handlers.GetFlashInfo = Info;
  }

  static RamFlash* Of(MAL_Context* ctx) { return static_cast<RamFlash*>(ctx); }

  bool InRange(uint64_t address, uint64_t length) const {
    return address <= cells.size() && length <= cells.size() - address;
  }

  // Puts bytes into the cells directly (a prepared flash image).
  void Put(uint64_t address, const void* data, size_t length) {
    std::memcpy(cells.data() + address, data, length);
  }
  void Put(uint64_t address, const std::string& text) { Put(address, text.data(), text.size()); }
  std::string Text(uint64_t address, size_t length) const {
    return std::string(reinterpret_cast<const char*>(cells.data() + address), length);
  }
  int TotalErases() const {
    int total = 0;
    for (const auto& [address, count] : erases) total += count;
    return total;
  }

  static int32_t Write(MAL_Context* ctx, uint64_t address, const uint8_t* data, uint64_t length) {
    RamFlash* flash = Of(ctx);
    if (++flash->write_calls == flash->fail_write_call) return flash->failure_code;
    if (data == nullptr || !flash->InRange(address, length)) return GC_ERR_INVALID_PARAMETER;
    for (uint64_t i = 0; i < length; ++i) flash->cells[address + i] &= data[i];
    return GC_ERR_SUCCESS;
  }
  static int32_t Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t length) {
    RamFlash* flash = Of(ctx);
    if (++flash->read_calls == flash->fail_read_call) return flash->failure_code;
    if (data == nullptr || !flash->InRange(address, length)) return GC_ERR_INVALID_PARAMETER;
    std::memcpy(data, flash->cells.data() + address, length);
    return GC_ERR_SUCCESS;
  }
  static int32_t Erase(MAL_Context* ctx, uint64_t address) {
    RamFlash* flash = Of(ctx);
    uint64_t sector = flash->memory_info.sector_size_bytes;
    uint64_t start = address - address % sector;
    if (start == flash->fail_erase_address) return flash->failure_code;
    if (!flash->InRange(start, sector)) return GC_ERR_INVALID_PARAMETER;
    std::memset(flash->cells.data() + start, 0xFF, sector);
    ++flash->erases[start];
    return GC_ERR_SUCCESS;
  }
  static int32_t Info(MAL_Context* ctx, MAL_MemoryInfo* info) {
    return MAL_Common_GetFlashInfo(ctx, info, "MAL_RAM", "Info", 0);
  }
};

}  // namespace kvtest
