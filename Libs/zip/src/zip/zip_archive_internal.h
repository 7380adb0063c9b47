// The archive handle and the helpers that the wrapper's source files share.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "Libs/zip/src/zip/libzip_adapter.h"
#include "Libs/zip/src/zip/zip_archive.h"

struct zip_t {
  // The libzip archive; null once a memory archive was finished.
  libzip_adapter::Archive* archive = nullptr;
  // Compression level in the low 4 bits, flag bits above.
  int level = 0;
  char mode = 0;
  bool in_memory = false;
  // A memory archive's bytes after its finish.
  std::vector<uint8_t> finished_bytes;
  bool finished = false;
  // The bytes a memory archive reads.
  const uint8_t* memory_data = nullptr;
  size_t memory_size = 0;
  // Bytes of local headers and data written so far, counted at most (a
  // deflated entry counts as its deflate bound); for the zip64 limit.
  uint64_t archive_size = 0;

  struct Entry {
    bool open = false;
    int64_t index = -1;
    // Stored name with every backslash replaced by '/'.
    std::string name;
    uint64_t size = 0;
    uint64_t compressed_size = 0;
    uint32_t crc32 = 0;
    uint16_t method = 0;
    uint8_t host_system = 0;
    uint32_t external_attributes = 0;
    time_t mtime = 0;
    // A new entry's data, held until its finish (malloc'd).
    uint8_t* data = nullptr;
    size_t capacity = 0;
  } entry;
};

namespace zip_internal {

[[nodiscard]] inline bool IsWriting(const zip_t* zip) { return zip->mode != 'r'; }

// An entry name with every backslash replaced by '/'.
std::string NormalName(const char* name);

// Releases the open entry (and a new entry's held data).
void ReleaseEntry(zip_t* zip);

// Whether the open entry is a folder: its name ends with '/', or its
// attributes say so.
[[nodiscard]] bool EntryIsFolder(const zip_t* zip);

// Streams the open (reading) entry's data to sink in pieces; sink answers
// false to stop. 0, kWriteError when sink stopped, kReadError when the data
// is damaged (it is only known to be intact when this answers 0).
[[nodiscard]] int StreamEntry(zip_t* zip, const std::function<bool(uint64_t offset, const uint8_t* data, size_t size)>& sink);

// Reads the open entry, of entry.size bytes, into dst: true when it is intact.
[[nodiscard]] bool ReadWhole(zip_t* zip, void* dst);

}  // namespace zip_internal
