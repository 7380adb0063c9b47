// The zip archive wrapper's only way into libzip.
//
// libzip's <zip.h> declares a zip_t of its own and many zip_-prefixed names;
// the wrapper's interface (zip_archive.h) uses zip_t and that prefix too. The
// two headers therefore never meet in one translation unit: <zip.h> is
// included by libzip_adapter.cpp alone, and the wrapper talks to libzip
// through the names below, which are this adapter's own.
//
// libzip writes an archive when it is closed. The adapter hands it each new
// entry complete (name, data, compression, time, attributes) and answers in
// the wrapper's codes (zip_codes.h); how libzip's failures map onto them is
// listed in zip_archive.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace libzip_adapter {

// One libzip archive, with the buffer that a memory archive lives in.
struct Archive;
// One entry opened for reading its data.
struct EntryReader;

enum class OpenMode {
  kRead,    // an existing archive, read only
  kModify,  // an existing archive that gets new entries or loses entries
  kCreate,  // a new archive; an existing file is replaced
};

// What the central directory says about an entry.
struct EntryInfo {
  std::string name;  // as stored, byte for byte
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  uint32_t crc32 = 0;
  uint16_t method = 0;       // 0 stored, 8 deflate, ...
  uint8_t host_system = 0;   // upper byte of "version made by" (3 = Unix)
  uint32_t external_attributes = 0;
  time_t mtime = 0;
};

// A new entry as the wrapper hands it over at the entry's finish.
struct NewEntry {
  const char* name = nullptr;
  // The entry's data, allocated with malloc. AddEntry takes it over in every
  // case (libzip frees it after writing, or AddEntry frees it on failure).
  void* data = nullptr;
  uint64_t size = 0;
  int deflate_level = 0;  // 0 stores the data, 1 to 9 deflate at that level
  time_t mtime = 0;
  uint32_t external_attributes = 0;  // written with host system Unix
};

// Opens an archive file; null when libzip cannot (missing file, not an
// archive, a file that cannot be created).
Archive* OpenFile(const char* path, OpenMode mode);
// Opens size bytes at data for reading; the bytes are not copied and must
// stay valid until the archive is closed. Null when they are not an archive.
Archive* OpenMemory(const void* data, uint64_t size);
// Starts a new archive in memory; null when libzip cannot.
Archive* CreateMemory();

// Writes a changed archive and releases it. File archives: 0 or
// kCloseArchiveError. An archive left without entries is written as an empty
// archive (its end record alone), where libzip would remove the file.
[[nodiscard]] int Close(Archive* archive);
// Writes a memory archive and releases it, handing out its bytes (an archive
// without entries gives the 22-byte end record): 0 or kCloseArchiveError.
[[nodiscard]] int CloseMemory(Archive* archive, std::vector<uint8_t>* bytes);
// Releases an archive without writing anything.
void Discard(Archive* archive);

// Entries that are present (added ones included, deleted ones not).
[[nodiscard]] int64_t EntryCount(Archive* archive);
// One past the highest entry index (entries marked deleted keep theirs until
// the close).
[[nodiscard]] uint64_t IndexEnd(Archive* archive);
// Index of the present entry with exactly this stored name, or -1.
[[nodiscard]] int64_t Locate(Archive* archive, const char* name);
// The stored name of an entry: 0, or kHeaderNotFound.
[[nodiscard]] int GetName(Archive* archive, uint64_t index, std::string* name);
// The central-directory record of an entry: 0, or kEntryNotFound.
[[nodiscard]] int Stat(Archive* archive, uint64_t index, EntryInfo* info);
// Adds a complete new entry: 0, or kOutOfMemory, kCannotWriteCentralDir
// (libzip refused the entry) or kCannotCreateEntryHeader (libzip refused its
// compression, time or attributes; the entry is then dropped again).
[[nodiscard]] int AddEntry(Archive* archive, const NewEntry& entry);
// Marks an entry deleted (libzip leaves it out at the close): 0, or
// kEntryNotFound.
[[nodiscard]] int Delete(Archive* archive, uint64_t index);
// Whether the archive uses zip64: a zip64 end record at the end of the
// archive bytes as opened, or an entry whose sizes need zip64.
[[nodiscard]] bool UsesZip64(Archive* archive);

// Opens an entry's data (inflated, CRC checked); null when it cannot.
EntryReader* OpenEntry(Archive* archive, uint64_t index);
// Reads up to length bytes: the number read, 0 at the end, -1 when the data
// is damaged (bad stream, wrong CRC-32 or size, cut data).
[[nodiscard]] int64_t ReadEntry(EntryReader* reader, void* buffer, uint64_t length);
void CloseEntry(EntryReader* reader);

}  // namespace libzip_adapter
