// Helpers of the file interface tests: a count of the blocks the file system
// holds through the port's allocation hook, and an instance over a NOR chip
// set up as the file-access layer sets up its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/nor_flash_ffs.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/src/os_api.h"

namespace kvtest {

// Counts the blocks allocated and not yet freed through the port's hooks
// while it lives (the hooks are restored at the end of the scope).
class AllocationCount {
 public:
  AllocationCount() {
    live_ = 0;
    g_OS_Hooks.allocate = Allocate;
    g_OS_Hooks.free_block = Free;
  }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Blocks held now.
  long live() const { return live_.load(); }
  // The next `n` allocations succeed, then every one fails (until Heal).
  void FailAfter(long n) { budget_ = n; }
  void Heal() { budget_ = -1; }

 private:
  static void* Allocate(uint32_t size) {
    if (budget_ == 0) return nullptr;
    if (budget_ > 0) --budget_;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++live_;
    return block;
  }
  static void Free(void* block) {
    if (block == nullptr) return;
    --live_;
    std::free(block);
  }

  ScopedOsHooks restore_;
  static inline std::atomic<long> live_{0};
  static inline std::atomic<long> budget_{-1};
};

// A chip of 1 MiB in 64 KiB blocks; "mmf1" 4 blocks at 0x20000, "mmf2" 2
// blocks at 0x60000. The instance is a zeroed block of the allocation hook
// with the block size, both partitions and the chip's callbacks, as the
// file-access layer builds it; mfsClose frees it.
inline FFS_Instance* NewNorInstance(NorFlash* flash) {
  auto* instance = static_cast<FFS_Instance*>(OS_Malloc(sizeof(FFS_Instance)));
  std::memset(static_cast<void*>(instance), 0, sizeof(*instance));
  AttachNorFlash(instance, flash);
  SetPartition(instance, 0, "mmf1", kMmf1Base, kMmf1Size);
  SetPartition(instance, 1, "mmf2", kMmf2Base, kMmf2Size);
  return instance;
}

inline std::vector<uint8_t> Bytes(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> b(size);
  for (uint32_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>((i * 13 + seed * 7 + (i >> 9)) & 0xFF);
  return b;
}

}  // namespace kvtest
