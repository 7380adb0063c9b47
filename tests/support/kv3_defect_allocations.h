// The work-buffer allocations of the third-generation defect-list save, for
// tests: every allocation is counted with its size and fails on request.
// InstallDefectAllocationCounter clears the counts and puts the counting
// allocator in place; RemoveDefectAllocationCounter puts the default back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kvApi/kv3SetCorrections.h"

namespace kvtest {

struct DefectAllocations {
  uint32_t count = 0;
  size_t bytes = 0;  // the size of the last allocation
  bool fail = false;
};

inline DefectAllocations& DefectAllocs() {
  static DefectAllocations allocations;
  return allocations;
}

inline void* CountingDefectAlloc(size_t count, size_t size) {
  ++DefectAllocs().count;
  DefectAllocs().bytes = count * size;
  return DefectAllocs().fail ? nullptr : std::calloc(count, size);
}

inline void InstallDefectAllocationCounter() {
  DefectAllocs() = DefectAllocations{};
  kv3API_SetDefectBufferAllocator(CountingDefectAlloc);
}

inline void RemoveDefectAllocationCounter() { kv3API_SetDefectBufferAllocator(nullptr); }

}  // namespace kvtest
