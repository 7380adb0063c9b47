// Extraction of the first member of a zip archive held in memory.
//
// Only the local file header at the start of the archive is read; the central
// directory is never looked at. The member's data is inflated as raw deflate.
// Every size and offset in the header is checked against the buffer before it
// is used, so a damaged archive ends in a failure, never in a read outside the
// archive or an allocation the archive cannot justify.
//
// Typical use:
//   KvZip zip;
//   zip.Init();
//   zip.SetInput(data, size);
//   if (zip.UnzipFirstFile() == 1) { use zip.plain_buffer, zip.plain_size }
//   zip.Free();
#pragma once

#include <cstdint>

struct KvZip {
  // The archive bytes; not owned.
  const uint8_t* zipped_data = nullptr;
  uint64_t zipped_size = 0;
  // The extracted bytes, owned from a successful allocation until Free(). The
  // buffer holds plain_size bytes followed by at least 256 zero bytes, so a
  // text member can be used as a terminated string.
  uint8_t* plain_buffer = nullptr;
  // The member's uncompressed size as its local header states it.
  uint64_t plain_size = 0;

  KvZip() = default;
  ~KvZip();
  KvZip(const KvZip&) = delete;
  KvZip& operator=(const KvZip&) = delete;

  // Releases a plain buffer still held and sets every field to 0.
  void Init();
  // Stores the archive to read from (the bytes must outlive the extraction).
  void SetInput(const void* data, uint64_t size);
  // 1 when the first member was extracted into plain_buffer, 0 otherwise.
  // Failures are logged; nothing is thrown. The plain buffer may exist after a
  // failure and is released by Free().
  [[nodiscard]] int UnzipFirstFile();
  // Releases the plain buffer when there is one; plain_buffer and plain_size
  // are cleared, so calling it twice is harmless.
  void Free();
};
