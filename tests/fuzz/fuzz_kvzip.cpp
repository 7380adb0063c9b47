// The inflate of the first member of a zip archive held in memory.
#include <cstddef>
#include <cstdint>

#include "platform/KvZip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KvZip zip;
  zip.Init();
  zip.SetInput(data, size);
  if (zip.UnzipFirstFile() == 1) {
    uint32_t sum = 0;
    for (uint64_t i = 0; i < zip.plain_size; ++i) sum += zip.plain_buffer[i];
    (void)sum;
  }
  zip.Free();
  return 0;
}
