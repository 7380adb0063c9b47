// The zip archive wrapper over an archive held in memory: every entry opened
// by index and by name and read whole (to the heap, into a buffer, through a
// callback), then the whole archive extracted into a scratch folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/zip/src/zip/zip_archive.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

size_t TakeAll(void*, uint64_t, const void*, size_t size) { return size; }

constexpr int64_t kMaxEntriesRead = 64;
constexpr size_t kBufferCapacity = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (zip_t* zip = zip_memory_open(data, size, 0, 'r')) {
    const int64_t count = zip_entry_count(zip);
    std::vector<uint8_t> buffer(kBufferCapacity);
    for (int64_t i = 0; i < count && i < kMaxEntriesRead; ++i) {
      if (zip_entry_open_by_index(zip, i) != 0) continue;
      const char* name = zip_entry_get_name(zip);
      const std::string copied_name = name != nullptr ? name : "";
      void* heap = nullptr;
      size_t length = 0;
      if (zip_entry_read_to_heap(zip, &heap, &length) >= 0) std::free(heap);
      zip_entry_read_to_buffer(zip, buffer.data(), buffer.size());
      zip_entry_extract_with_callback(zip, TakeAll, nullptr);
      zip_entry_get_crc32(zip);
      zip_entry_is_directory(zip);
      zip_entry_finish(zip);
      if (!copied_name.empty() && zip_entry_open(zip, copied_name.c_str()) == 0) {
        zip_entry_extract_to_file(zip, kvfuzz::ScratchPath("entry.out").c_str());
        zip_entry_finish(zip);
      }
    }
    zip_archive_close(zip);
  }
  const std::string folder = kvfuzz::ScratchPath("extracted");
  zip_extract_archive_memory(data, size, folder.c_str(), nullptr, nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::remove(kvfuzz::ScratchPath("entry.out"), ignored);
  return 0;
}
