// Zip archive wrapper: opening and closing archives, entries by name and by
// index, whole-entry reads and entry writes. See zip_archive.h.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Libs/zip/src/zip/zip_archive_internal.h"

using namespace zip_code;

namespace {

constexpr int kDefaultLevel = 6;
// The low four bits carry the level and the bits above are flags. 0x406 therefore passes the open
// as level 6, and its 0x400 flag is looked at when an entry is started.
constexpr int kLevelMask = 0xF;
constexpr int kMaxLevel = 10;
// The caller-compressed-data flag among the level's upper bits.
constexpr int kCompressedDataFlag = 0x400;
// libzip's deflate levels end at 9; level 10 is written as 9.
constexpr int kMaxDeflateLevel = 9;

// Compared with >=, so an archive holding 65534 entries still takes one more and one holding 65535
// refuses.
constexpr int64_t kMaxEntries = 0xFFFF;
// Sizes and offsets in classic zip records are 32 bits wide, and this all-ones value is the marker
// that sends a reader to the zip64 fields. FinishWriting therefore refuses a size equal to it as
// well as a larger one.
constexpr uint64_t kMaxArchiveSize = 0xFFFFFFFFu;
// A local header (30 bytes) and a central-directory record (46 bytes).
constexpr uint64_t kEntryHeaderBytes = 76;
constexpr uint64_t kLocalHeaderBytes = 30;
// Regular file, mode 644, in the upper half of the external attributes.
constexpr uint32_t kNewEntryAttributes = 0x81A40000u;
// With this host the upper 16 bits of the external attributes are a Unix st_mode. For other hosts
// they cannot be read that way.
constexpr uint8_t kHostUnix = 3;
constexpr uint32_t kDosFolderAttribute = 0x10;
constexpr size_t kMinDataCapacity = 4096;

// The position is the code: the text for code c sits at index -c - 1, so a new code needs its text
// at the matching place.
constexpr const char* kErrorTexts[] = {
    "not initialized",
    "invalid entry name",
    "entry not found",
    "invalid zip mode",
    "invalid compression level",
    "no zip 64 support",
    "memset error",
    "cannot write data to entry",
    "cannot initialize tdefl compressor",
    "invalid index",
    "header not found",
    "cannot flush tdefl buffer",
    "cannot write entry header",
    "cannot create entry header",
    "cannot write to central dir",
    "cannot open file",
    "invalid entry type",
    "extracting data using no memory allocation",
    "file not found",
    "no permission",
    "out of memory",
    "invalid zip archive name",
    "make dir error",
    "symlink error",
    "close archive error",
    "capacity size too small",
    "fseek error",
    "fread error",
    "fwrite error",
};
// Catches a missing or extra text, but not two texts in the wrong order.
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == size_t(-kLowest), "one text per code");

// Applies the level rules shared by both opens: false when the level is
// refused.
[[nodiscard]] bool NormaliseLevel(int* level) {
  // Must come before the mask: -1 & 0xF is 15, which would be refused instead of becoming the
  // default.
  if (*level < 0) *level = kDefaultLevel;
  return (*level & kLevelMask) <= kMaxLevel;
}

// Level 10 becomes 9, and 0x406 becomes 6 because the flag bits are masked off first.
[[nodiscard]] int DeflateLevel(int level) {
  const int low = level & kLevelMask;
  return low > kMaxDeflateLevel ? kMaxDeflateLevel : low;
}

// First buffer of a read to the heap; it doubles as the entry's bytes
// arrive, up to the entry's size.
constexpr size_t kFirstReadCapacity = 1 << 20;

// The most bytes raw deflate makes of n bytes.
[[nodiscard]] uint64_t DeflateBound(uint64_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }

// The entry is filled after Stat has succeeded, so a failure leaves it as the caller prepared it.
// Callers release the previous entry first, because data and capacity are not reset here. The name
// comes from the caller, in its normalised form, and not from the record.
[[nodiscard]] int FillEntry(zip_t* zip, int64_t index, std::string name) {
  libzip_adapter::EntryInfo info;
  const int code = libzip_adapter::Stat(zip->archive, uint64_t(index), &info);
  if (code != 0) return code;
  zip_t::Entry& e = zip->entry;
  e.open = true;
  e.index = index;
  e.name = std::move(name);
  e.size = info.size;
  e.compressed_size = info.compressed_size;
  e.crc32 = info.crc32;
  e.method = info.method;
  e.host_system = info.host_system;
  e.external_attributes = info.external_attributes;
  e.mtime = info.mtime;
  return 0;
}

[[nodiscard]] int OpenForReading(zip_t* zip, const std::string& name) {
  const int64_t index = libzip_adapter::Locate(zip->archive, name.c_str());
  if (index < 0) return kEntryNotFound;
  return FillEntry(zip, index, name);
}

// All refusals come before the first change to the entry, so a failed open leaves none open. The
// archive is null once zip_memory_take_copy has closed it, and no entry can be added from then on.
[[nodiscard]] int OpenForWriting(zip_t* zip, std::string name) {
  if (zip->archive == nullptr) return kInvalidMode;
  if ((zip->level & kCompressedDataFlag) != 0) return kInvalidLevel;
  const int64_t count = libzip_adapter::EntryCount(zip->archive);
  if (count >= kMaxEntries) return kNoZip64;
  // Leaves room for both headers and the name before any data is known. For the 7-byte name
  // "log.txt" that is 83 bytes, so an archive_size above 4294967212 is refused.
  if (zip->archive_size + kEntryHeaderBytes + name.size() > kMaxArchiveSize) return kNoZip64;
  // Looked up now so that a duplicate name is reported before the caller has gathered the entry's
  // data.
  if (libzip_adapter::Locate(zip->archive, name.c_str()) >= 0) return kCannotCreateEntryHeader;
  zip_t::Entry& e = zip->entry;
  e.open = true;
  e.index = count;
  e.name = std::move(name);
  e.external_attributes = kNewEntryAttributes;
  e.host_system = kHostUnix;
  e.mtime = std::time(nullptr);
  return 0;
}

// The limits are checked before the data is handed over. On kNoZip64 the entry still owns its
// buffer, and the ReleaseEntry call in zip_entry_finish frees it.
[[nodiscard]] int FinishWriting(zip_t* zip) {
  zip_t::Entry& e = zip->entry;
  const int deflate_level = DeflateLevel(zip->level);
  // libzip compresses at the close, so the real size is not known yet and the worst case stands in
  // for it. 1000000 bytes count as 1000000 + 244 + 61 + 0 + 13 = 1000318.
  const uint64_t compressed = deflate_level == 0 ? e.size : DeflateBound(e.size);
  if (e.size >= kMaxArchiveSize || compressed >= kMaxArchiveSize || zip->archive_size >= kMaxArchiveSize) {
    return kNoZip64;
  }
  libzip_adapter::NewEntry entry;
  entry.name = e.name.c_str();
  entry.data = e.data;
  entry.size = e.size;
  entry.deflate_level = deflate_level;
  entry.mtime = e.mtime;
  entry.external_attributes = e.external_attributes;
  // AddEntry takes the buffer even when it fails, so the pointer is cleared before the call.
  // Otherwise ReleaseEntry would free the same memory a second time.
  e.data = nullptr;  // handed over
  e.capacity = 0;
  const int code = libzip_adapter::AddEntry(zip->archive, entry);
  if (code != 0) return code;
  // A running estimate for later limit checks, not the final file size. A stored entry of 100
  // bytes with a 7-byte name adds 30 + 7 + 100 = 137.
  zip->archive_size += kLocalHeaderBytes + e.name.size() + compressed;
  return 0;
}

}  // namespace

namespace zip_internal {

// Used for names given by callers and for names read from the archive, so both have the same
// separators.
std::string NormalName(const char* name) {
  std::string normal(name);
  for (char& c : normal) {
    if (c == '\\') c = '/';
  }
  return normal;
}

// Can be called with no entry open or twice in a row: free accepts null, and the reset clears the
// pointer along with the other fields.
void ReleaseEntry(zip_t* zip) {
  std::free(zip->entry.data);
  zip->entry = zip_t::Entry{};
}

// Archivers mark folders in different ways, so any one of three signs is enough. The mode bits
// count for entries made on Unix alone: 0x41ED0000 shifted down gives 0x41ED, a directory with
// mode 755.
bool EntryIsFolder(const zip_t* zip) {
  const zip_t::Entry& e = zip->entry;
  if (!e.name.empty() && e.name.back() == '/') return true;
  if ((e.external_attributes & kDosFolderAttribute) != 0) return true;
  return e.host_system == kHostUnix && S_ISDIR(e.external_attributes >> 16);
}

// Pieces reach the sink before the end of the data has been checked, so a caller that gets
// kReadError must discard what the sink produced. The block is reused for each piece, so the sink
// must not keep the pointer.
int StreamEntry(zip_t* zip, const std::function<bool(uint64_t, const uint8_t*, size_t)>& sink) {
  libzip_adapter::EntryReader* reader = libzip_adapter::OpenEntry(zip->archive, uint64_t(zip->entry.index));
  if (reader == nullptr) return kReadError;
  std::vector<uint8_t> block(64 * 1024);
  uint64_t total = 0;
  int code = 0;
  for (;;) {
    const int64_t n = libzip_adapter::ReadEntry(reader, block.data(), block.size());
    // Tested before the sink runs, so the sink is never given bytes beyond the entry's stated
    // size. The sign test comes first, which keeps a negative n out of the unsigned sum.
    if (n < 0 || total + uint64_t(n) > zip->entry.size) {
      code = kReadError;
      break;
    }
    if (n == 0) {
      if (total != zip->entry.size) code = kReadError;
      break;
    }
    // total is still the offset of this piece's first byte here; it advances after the sink has
    // accepted the piece.
    if (!sink(total, block.data(), size_t(n))) {
      code = kWriteError;
      break;
    }
    total += uint64_t(n);
  }
  libzip_adapter::CloseEntry(reader);
  return code;
}

// dst must have room for the entry's full size. On false it may already hold part of the data, so
// clearing it is left to the caller.
bool ReadWhole(zip_t* zip, void* dst) {
  libzip_adapter::EntryReader* reader = libzip_adapter::OpenEntry(zip->archive, uint64_t(zip->entry.index));
  if (reader == nullptr) return false;
  auto* out = static_cast<uint8_t*>(dst);
  const uint64_t size = zip->entry.size;
  uint64_t total = 0;
  bool intact = true;
  while (total < size) {
    const int64_t n = libzip_adapter::ReadEntry(reader, out + total, size - total);
    // Zero also means damage here, since the data ended before the stated size was reached.
    if (n <= 0) {
      intact = false;
      break;
    }
    total += uint64_t(n);
  }
  // Reading on to the end makes libzip check the CRC-32 and the size; any
  // byte beyond the stated size is damage as well.
  if (intact) {
    uint8_t beyond = 0;
    intact = libzip_adapter::ReadEntry(reader, &beyond, 1) == 0;
  }
  libzip_adapter::CloseEntry(reader);
  return intact;
}

// Reads the whole open entry into a new buffer that grows with the bytes
// that arrive, never ahead of them with the size the entry claims: a damaged
// entry claiming gigabytes costs only what it holds. 1 with *dst holding
// the entry (a 1-byte buffer for an empty one), 0 for damaged data (nothing
// handed out), kOutOfMemory when the buffer cannot be had.
[[nodiscard]] int ReadWholeToHeap(zip_t* zip, void** dst) {
  const uint64_t size = zip->entry.size;
  size_t capacity = size_t(size < kFirstReadCapacity ? size : kFirstReadCapacity);
  // malloc(0) may return null, which would look like running out of memory, so an empty entry gets
  // one byte.
  auto* data = static_cast<uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity));
  if (data == nullptr) return kOutOfMemory;
  libzip_adapter::EntryReader* reader = libzip_adapter::OpenEntry(zip->archive, uint64_t(zip->entry.index));
  if (reader == nullptr) {
    std::free(data);
    return 0;
  }
  uint64_t total = 0;
  bool intact = true;
  while (total < size) {
    if (total == capacity) {
      // Doubles, but stops at the entry's size: a 5 MiB entry goes through 1, 2, 4 and 5 MiB.
      // Comparing with half the size also keeps the doubling from overflowing.
      const uint64_t grown = capacity > size / 2 ? size : uint64_t(capacity) * 2;
      auto* bigger = static_cast<uint8_t*>(std::realloc(data, size_t(grown)));
      // A failed realloc leaves the old block allocated, so it is freed here.
      if (bigger == nullptr) {
        libzip_adapter::CloseEntry(reader);
        std::free(data);
        return kOutOfMemory;
      }
      data = bigger;
      capacity = size_t(grown);
    }
    // The growth step above guarantees that room is left. A request for zero bytes could return 0
    // and be mistaken for cut data.
    const int64_t n = libzip_adapter::ReadEntry(reader, data + total, capacity - total);
    if (n <= 0) {
      intact = false;
      break;
    }
    total += uint64_t(n);
  }
  // As in ReadWhole: reading on to the end checks the CRC-32 and the size.
  if (intact) {
    uint8_t beyond = 0;
    intact = libzip_adapter::ReadEntry(reader, &beyond, 1) == 0;
  }
  libzip_adapter::CloseEntry(reader);
  if (!intact) {
    std::free(data);
    return 0;
  }
  *dst = data;
  return 1;
}

}  // namespace zip_internal

using namespace zip_internal;

// Level and mode are settled before the file is touched, so a refused call with mode 'w' does not
// replace an existing archive.
zip_t* zip_archive_open(const char* path, int level, char mode) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  if (!NormaliseLevel(&level)) return nullptr;
  libzip_adapter::OpenMode open_mode;
  switch (mode) {
    case 'r':
      open_mode = libzip_adapter::OpenMode::kRead;
      break;
    case 'a':
    case 'd':
      open_mode = libzip_adapter::OpenMode::kModify;
      break;
    case 'w':
      open_mode = libzip_adapter::OpenMode::kCreate;
      break;
    default:
      return nullptr;
  }
  libzip_adapter::Archive* archive = libzip_adapter::OpenFile(path, open_mode);
  if (archive == nullptr) return nullptr;
  auto* zip = new zip_t;
  zip->archive = archive;
  zip->level = level;
  zip->mode = mode;
  // Existing bytes count towards the 4 GiB limit that OpenForWriting and FinishWriting check.
  if (open_mode == libzip_adapter::OpenMode::kModify) {
    struct stat st;
    if (::stat(path, &st) == 0) zip->archive_size = uint64_t(st.st_size);
  }
  return zip;
}

zip_t* zip_memory_open(const void* data, size_t size, int level, char mode) {
  if (!NormaliseLevel(&level)) return nullptr;
  libzip_adapter::Archive* archive = nullptr;
  if (data != nullptr && size != 0 && mode == 'r') {
    archive = libzip_adapter::OpenMemory(data, size);
  } else if (data == nullptr && size == 0 && mode == 'w') {
    archive = libzip_adapter::CreateMemory();
  }
  if (archive == nullptr) return nullptr;
  auto* zip = new zip_t;
  zip->archive = archive;
  zip->level = level;
  zip->mode = mode;
  zip->in_memory = true;
  // Borrowed, not owned: zip_memory_take_copy copies from here, so the caller's bytes must stay in
  // place.
  if (mode == 'r') {
    zip->memory_data = static_cast<const uint8_t*>(data);
    zip->memory_size = size;
  }
  return zip;
}

int zip_archive_close(zip_t* zip) {
  if (zip == nullptr) return kNotInitialized;
  ReleaseEntry(zip);
  int code = 0;
  // Null after zip_memory_take_copy has closed the archive; then just the handle is left to free.
  if (zip->archive != nullptr) {
    if (zip->in_memory && IsWriting(zip)) {
      std::vector<uint8_t> ignored;
      code = libzip_adapter::CloseMemory(zip->archive, &ignored);
    } else {
      code = libzip_adapter::Close(zip->archive);
    }
  }
  delete zip;
  return code;
}

int64_t zip_memory_take_copy(zip_t* zip, void** buffer, size_t* size) {
  // Cleared before any check, so that a caller sees null and 0 after every failure.
  if (buffer != nullptr) *buffer = nullptr;
  if (size != nullptr) *size = 0;
  if (zip == nullptr || buffer == nullptr || size == nullptr) return kNotInitialized;
  if (!zip->in_memory) return kInvalidMode;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (IsWriting(zip)) {
    if (!zip->finished) {
      ReleaseEntry(zip);
      const int code = libzip_adapter::CloseMemory(zip->archive, &zip->finished_bytes);
      // Both are set before the code is examined. CloseMemory has released the archive even on
      // failure, so a later call must not close it again.
      zip->archive = nullptr;
      zip->finished = true;
      if (code != 0) return code;
    }
    // Even an archive without entries has a 22-byte end record, so no bytes means that an earlier
    // close failed.
    if (zip->finished_bytes.empty()) return kCloseArchiveError;
    bytes = zip->finished_bytes.data();
    n = zip->finished_bytes.size();
  } else {
    bytes = zip->memory_data;
    n = zip->memory_size;
  }
  void* copy = std::calloc(n, 1);
  if (copy == nullptr) return kOutOfMemory;
  std::memcpy(copy, bytes, n);
  *buffer = copy;
  *size = n;
  return int64_t(n);
}

int zip_memory_close(zip_t* zip) {
  if (zip == nullptr) return kNotInitialized;
  ReleaseEntry(zip);
  if (zip->archive != nullptr) libzip_adapter::Discard(zip->archive);
  delete zip;
  return 0;
}

int64_t zip_entry_count(zip_t* zip) {
  if (zip == nullptr || zip->archive == nullptr) return kNotInitialized;
  return libzip_adapter::EntryCount(zip->archive);
}

int zip_entry_open(zip_t* zip, const char* name) {
  if (zip == nullptr) return kNotInitialized;
  if (name == nullptr || name[0] == '\0') return kInvalidEntryName;
  // Released before the lookup, so a name that is not found leaves no entry open. A null or empty
  // name was refused earlier and leaves the current entry alone.
  ReleaseEntry(zip);
  std::string normal = NormalName(name);
  if (IsWriting(zip)) return OpenForWriting(zip, std::move(normal));
  if (zip->archive == nullptr) return kNotInitialized;
  return OpenForReading(zip, normal);
}

int zip_entry_open_by_index(zip_t* zip, int64_t index) {
  if (zip == nullptr) return kNotInitialized;
  if (IsWriting(zip)) return kInvalidMode;
  if (zip->archive == nullptr) return kNotInitialized;
  // Comes before the range check, so an index out of range also closes the entry that was open.
  ReleaseEntry(zip);
  if (index < 0 || index >= libzip_adapter::EntryCount(zip->archive)) return kInvalidIndex;
  std::string stored;
  const int code = libzip_adapter::GetName(zip->archive, uint64_t(index), &stored);
  if (code != 0) return code;
  return FillEntry(zip, index, NormalName(stored.c_str()));
}

const char* zip_entry_get_name(zip_t* zip) {
  if (zip == nullptr || !zip->entry.open) return nullptr;
  return zip->entry.name.c_str();
}

uint64_t zip_entry_get_size(zip_t* zip) {
  if (zip == nullptr || !zip->entry.open) return 0;
  return zip->entry.size;
}

int64_t zip_entry_read_to_heap(zip_t* zip, void** buffer, size_t* size) {
  if (buffer != nullptr) *buffer = nullptr;
  if (size != nullptr) *size = 0;
  if (zip == nullptr || buffer == nullptr || size == nullptr) return kNotInitialized;
  if (IsWriting(zip) || !zip->entry.open) return kEntryNotFound;
  if (EntryIsFolder(zip)) return kInvalidEntryType;
  const uint64_t n = zip->entry.size;
  // The size must fit both the signed return value and size_t before it is used for a buffer.
  if (n > uint64_t(INT64_MAX) || n > SIZE_MAX - 1) return kOutOfMemory;
  void* data = nullptr;
  const int read = ReadWholeToHeap(zip, &data);
  // Passes on 0 for damaged data or a negative code; the out parameters keep their cleared values.
  if (read != 1) return read;
  *buffer = data;
  *size = size_t(n);
  return int64_t(n);
}

int zip_entry_put_data(zip_t* zip, const void* data, size_t length) {
  if (zip == nullptr) return kNotInitialized;
  // Answered before the mode and entry checks, so an empty piece succeeds even without an open
  // entry.
  if (data == nullptr || length == 0) return 0;
  if (!IsWriting(zip)) return kInvalidMode;
  zip_t::Entry& e = zip->entry;
  if (!e.open) return kEntryNotFound;
  const size_t needed = size_t(e.size) + length;
  // Detects a wrapped sum: size 10 plus length SIZE_MAX gives 9, which is below length.
  if (needed < length) return kOutOfMemory;
  if (needed > e.capacity) {
    // Starts at 4096 and doubles, so many small pieces do not cause a realloc each. A first piece
    // of 5000 bytes gets 8192.
    size_t capacity = e.capacity < kMinDataCapacity ? kMinDataCapacity : e.capacity;
    while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    auto* grown = static_cast<uint8_t*>(std::realloc(e.data, capacity));
    // The old buffer, size and CRC are unchanged, so the data gathered so far is still intact.
    if (grown == nullptr) return kOutOfMemory;
    e.data = grown;
    e.capacity = capacity;
  }
  std::memcpy(e.data + e.size, data, length);
  e.size += length;
  // Continues from the previous value, so the pieces give the same CRC-32 as the whole data at
  // once. crc32_z takes a size_t length, where crc32 takes a narrower uInt.
  e.crc32 = uint32_t(crc32_z(e.crc32, static_cast<const Bytef*>(data), length));
  return 0;
}

int zip_entry_finish(zip_t* zip) {
  if (zip == nullptr) return kNotInitialized;
  if (!IsWriting(zip)) {
    ReleaseEntry(zip);
    return 0;
  }
  if (!zip->entry.open) return kEntryNotFound;
  const int code = FinishWriting(zip);
  // Runs on failure too, so the entry's data is gone and the caller has to start the entry again.
  ReleaseEntry(zip);
  return code;
}

const char* zip_error_text(int code) {
  // The range is checked before the negation, so -1 gives index 0 and -29 gives 28, and no other
  // value reaches the table.
  if (code >= 0 || code < kLowest) return nullptr;
  return kErrorTexts[-code - 1];
}
