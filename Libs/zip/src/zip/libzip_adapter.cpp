// libzip behind the adapter's own names (see libzip_adapter.h). This is the
// only file of the zip wrapper that includes <zip.h>.
#include "Libs/zip/src/zip/libzip_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/zip/src/zip/zip_codes.h"

namespace libzip_adapter {

struct Archive {
  ::zip_t* za = nullptr;
  // The buffer source of a memory archive being written, kept alive past the
  // close so that the written bytes can be read back out of it.
  zip_source_t* written = nullptr;
  // Where the archive's bytes as opened are, for the zip64 look-up.
  std::string path;
  const uint8_t* data = nullptr;
  uint64_t data_size = 0;
  bool writable = false;
  // Entries marked deleted; libzip still counts them until the close.
  int64_t deleted = 0;
  // The empty file the open created where no archive was; it goes again
  // when the new archive is never written.
  bool placeholder = false;
};

// Deflated entries are inflated here from libzip's raw stored bytes rather
// than by libzip, which takes a deflate stream that stops short of its end
// (or a cut one) as complete; the stream must end exactly at the end of the
// stored bytes. Other methods are read through libzip. Either way the size
// and the CRC-32 are checked when the end is reached.
struct EntryReader {
  zip_file_t* file = nullptr;
  bool inflating = false;
  z_stream stream{};
  std::vector<uint8_t> input;
  bool input_done = false;
  bool stream_end = false;
  bool failed = false;
  uint64_t expected_size = 0;
  uint32_t expected_crc = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
};

namespace {

// The end-of-central-directory record of an archive without entries.
constexpr uint8_t kEmptyArchive[22] = {0x50, 0x4B, 0x05, 0x06};
constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr uint64_t kZip64Size = 0xFFFFFFFFu;

[[nodiscard]] uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether the last bytes of an archive hold a zip64 end-record locator right
// before the end record. The end record is searched from the back; its
// comment must reach exactly to the end.
[[nodiscard]] bool TailHasZip64Locator(const uint8_t* tail, size_t n) {
  if (n < kEndRecordSize) return false;
  for (size_t p = n - kEndRecordSize + 1; p-- > 0;) {
    if (Le32(tail + p) != kEndRecordSignature) continue;
    const size_t comment = size_t(tail[p + 20]) | size_t(tail[p + 21]) << 8;
    if (p + kEndRecordSize + comment != n) continue;
    return p >= kZip64LocatorSize && Le32(tail + p - kZip64LocatorSize) == kZip64LocatorSignature;
  }
  return false;
}

[[nodiscard]] bool FileTailHasZip64Locator(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool found = false;
  if (fseeko(f, 0, SEEK_END) == 0) {
    const off_t size = ftello(f);
    const off_t want = off_t(kEndRecordSize + kMaxCommentSize + kZip64LocatorSize);
    const off_t n = std::min(size, want);
    std::vector<uint8_t> tail(size_t(n > 0 ? n : 0));
    if (n > 0 && fseeko(f, size - n, SEEK_SET) == 0 &&
        std::fread(tail.data(), 1, tail.size(), f) == tail.size()) {
      found = TailHasZip64Locator(tail.data(), tail.size());
    }
  }
  std::fclose(f);
  return found;
}

[[nodiscard]] bool WriteEmptyArchive(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(kEmptyArchive, 1, sizeof kEmptyArchive, f) == sizeof kEmptyArchive;
  return std::fclose(f) == 0 && written;
}

[[nodiscard]] bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Reads every byte of a source that libzip has finished writing.
[[nodiscard]] bool ReadSource(zip_source_t* source, std::vector<uint8_t>* bytes) {
  bytes->clear();
  // libzip removes the data of an archive that ends without entries.
  if (zip_source_is_deleted(source)) return true;
  if (zip_source_open(source) < 0) return false;
  uint8_t block[64 * 1024];
  bool ok = true;
  for (;;) {
    const zip_int64_t n = zip_source_read(source, block, sizeof block);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), block, block + n);
  }
  zip_source_close(source);
  return ok;
}

}  // namespace

Archive* OpenFile(const char* path, OpenMode mode) {
  int flags = 0;
  bool placeholder = false;
  switch (mode) {
    case OpenMode::kRead:
      flags = ZIP_RDONLY;
      break;
    case OpenMode::kModify:
      flags = 0;
      break;
    case OpenMode::kCreate: {
      // libzip writes the new archive aside and renames it over the path
      // only at the close, so an existing archive stays whole until then.
      // A path that cannot be written fails the open: an existing file is
      // opened for writing without being changed, a missing one is created
      // empty and removed again when the archive is not finished.
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) placeholder = true;
      }
      if (fd < 0) return nullptr;
      ::close(fd);
      flags = ZIP_CREATE | ZIP_TRUNCATE;
      break;
    }
  }
  int error = 0;
  ::zip_t* za = zip_open(path, flags, &error);
  if (za == nullptr) {
    if (placeholder) ::unlink(path);
    return nullptr;
  }
  auto* archive = new Archive;
  archive->za = za;
  archive->path = path;
  archive->writable = mode != OpenMode::kRead;
  archive->placeholder = placeholder;
  return archive;
}

Archive* OpenMemory(const void* data, uint64_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  ::zip_t* za = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (za == nullptr) {
    zip_source_free(source);
    return nullptr;
  }
  auto* archive = new Archive;
  archive->za = za;
  archive->data = static_cast<const uint8_t*>(data);
  archive->data_size = size;
  return archive;
}

Archive* CreateMemory() {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  ::zip_t* za = source != nullptr ? zip_open_from_source(source, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (za == nullptr) {
    zip_source_free(source);
    return nullptr;
  }
  // The archive owns the source now; one more reference keeps it for
  // reading the written bytes after the close.
  zip_source_keep(source);
  auto* archive = new Archive;
  archive->za = za;
  archive->written = source;
  archive->writable = true;
  return archive;
}

int Close(Archive* archive) {
  int code = 0;
  if (zip_close(archive->za) != 0) {
    zip_discard(archive->za);
    if (archive->placeholder) ::unlink(archive->path.c_str());
    code = zip_code::kCloseArchiveError;
  } else if (archive->written == nullptr && archive->writable && !FileExists(archive->path)) {
    // libzip removes an archive file that has no entries left.
    if (!WriteEmptyArchive(archive->path)) code = zip_code::kCloseArchiveError;
  }
  zip_source_free(archive->written);
  delete archive;
  return code;
}

int CloseMemory(Archive* archive, std::vector<uint8_t>* bytes) {
  int code = 0;
  bytes->clear();
  if (zip_close(archive->za) != 0) {
    zip_discard(archive->za);
    code = zip_code::kCloseArchiveError;
  } else if (archive->written != nullptr) {
    if (!ReadSource(archive->written, bytes)) {
      code = zip_code::kCloseArchiveError;
    } else if (bytes->empty()) {
      bytes->assign(kEmptyArchive, kEmptyArchive + sizeof kEmptyArchive);
    }
  }
  zip_source_free(archive->written);
  delete archive;
  return code;
}

void Discard(Archive* archive) {
  zip_discard(archive->za);
  if (archive->placeholder) ::unlink(archive->path.c_str());
  zip_source_free(archive->written);
  delete archive;
}

int64_t EntryCount(Archive* archive) {
  const zip_int64_t n = zip_get_num_entries(archive->za, 0);
  return n < 0 ? 0 : n - archive->deleted;
}

uint64_t IndexEnd(Archive* archive) {
  const zip_int64_t n = zip_get_num_entries(archive->za, 0);
  return n < 0 ? 0 : uint64_t(n);
}

int64_t Locate(Archive* archive, const char* name) {
  return zip_name_locate(archive->za, name, ZIP_FL_ENC_RAW);
}

int GetName(Archive* archive, uint64_t index, std::string* name) {
  const char* stored = zip_get_name(archive->za, index, ZIP_FL_ENC_RAW);
  if (stored == nullptr) return zip_code::kHeaderNotFound;
  name->assign(stored);
  return 0;
}

int Stat(Archive* archive, uint64_t index, EntryInfo* info) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive->za, index, ZIP_FL_ENC_RAW, &st) != 0) return zip_code::kEntryNotFound;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                   ZIP_STAT_COMP_METHOD;
  if ((st.valid & kNeeded) != kNeeded) return zip_code::kEntryNotFound;
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive->za, index, 0, &host, &attributes) != 0) {
    return zip_code::kEntryNotFound;
  }
  info->name.assign(st.name);
  info->size = st.size;
  info->compressed_size = st.comp_size;
  info->crc32 = st.crc;
  info->method = st.comp_method;
  info->host_system = host;
  info->external_attributes = attributes;
  info->mtime = (st.valid & ZIP_STAT_MTIME) != 0 ? st.mtime : 0;
  return 0;
}

int AddEntry(Archive* archive, const NewEntry& entry) {
  zip_source_t* source = nullptr;
  if (entry.size == 0) {
    std::free(entry.data);
    source = zip_source_buffer(archive->za, nullptr, 0, 0);
  } else {
    source = zip_source_buffer(archive->za, entry.data, entry.size, 1);
    if (source == nullptr) std::free(entry.data);
  }
  if (source == nullptr) return zip_code::kOutOfMemory;
  const zip_int64_t index = zip_file_add(archive->za, entry.name, source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    return zip_code::kCannotWriteCentralDir;
  }
  const zip_uint64_t i = zip_uint64_t(index);
  const bool set =
      (entry.deflate_level == 0
           ? zip_set_file_compression(archive->za, i, ZIP_CM_STORE, 0)
           : zip_set_file_compression(archive->za, i, ZIP_CM_DEFLATE, zip_uint32_t(entry.deflate_level))) == 0 &&
      zip_file_set_mtime(archive->za, i, entry.mtime, 0) == 0 &&
      zip_file_set_external_attributes(archive->za, i, 0, ZIP_OPSYS_UNIX, entry.external_attributes) == 0;
  if (!set) {
    if (zip_delete(archive->za, i) == 0) ++archive->deleted;
    return zip_code::kCannotCreateEntryHeader;
  }
  return 0;
}

int Delete(Archive* archive, uint64_t index) {
  if (zip_delete(archive->za, index) != 0) return zip_code::kEntryNotFound;
  ++archive->deleted;
  return 0;
}

bool UsesZip64(Archive* archive) {
  const zip_int64_t n = zip_get_num_entries(archive->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive->za, zip_uint64_t(i), 0, &st) != 0) continue;
    if (((st.valid & ZIP_STAT_SIZE) != 0 && st.size >= kZip64Size) ||
        ((st.valid & ZIP_STAT_COMP_SIZE) != 0 && st.comp_size >= kZip64Size)) {
      return true;
    }
  }
  if (archive->data != nullptr) {
    const uint64_t want = kEndRecordSize + kMaxCommentSize + kZip64LocatorSize;
    const uint64_t n_tail = std::min(archive->data_size, want);
    return TailHasZip64Locator(archive->data + (archive->data_size - n_tail), size_t(n_tail));
  }
  if (!archive->path.empty()) return FileTailHasZip64Locator(archive->path);
  return false;
}

EntryReader* OpenEntry(Archive* archive, uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive->za, index, 0, &st) != 0) return nullptr;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeeded) != kNeeded) return nullptr;
  const bool inflating = st.comp_method == ZIP_CM_DEFLATE && st.encryption_method == ZIP_EM_NONE;
  zip_file_t* file = zip_fopen_index(archive->za, index, inflating ? ZIP_FL_COMPRESSED : 0);
  if (file == nullptr) return nullptr;
  auto* reader = new EntryReader;
  reader->file = file;
  reader->expected_size = st.size;
  reader->expected_crc = st.crc;
  if (inflating) {
    if (inflateInit2(&reader->stream, -MAX_WBITS) != Z_OK) {
      zip_fclose(file);
      delete reader;
      return nullptr;
    }
    reader->inflating = true;
    reader->input.resize(64 * 1024);
  }
  return reader;
}

namespace {

// The end of a deflated entry: no stored byte may follow the stream, and
// size and CRC-32 must match the central directory.
[[nodiscard]] int64_t FinishInflating(EntryReader* reader) {
  if (reader->stream.avail_in != 0) return -1;
  if (!reader->input_done) {
    uint8_t beyond = 0;
    if (zip_fread(reader->file, &beyond, 1) != 0) return -1;
    reader->input_done = true;
  }
  if (reader->produced != reader->expected_size || reader->crc != reader->expected_crc) return -1;
  return 0;
}

[[nodiscard]] int64_t Inflate(EntryReader* reader, void* buffer, uint64_t length) {
  if (reader->stream_end) return FinishInflating(reader);
  z_stream& stream = reader->stream;
  const uInt room = uInt(std::min<uint64_t>(length, 1u << 30));
  if (room == 0) return 0;
  stream.next_out = static_cast<Bytef*>(buffer);
  stream.avail_out = room;
  while (stream.avail_out == room) {
    if (stream.avail_in == 0) {
      if (reader->input_done) return -1;  // the stream is cut
      const zip_int64_t n = zip_fread(reader->file, reader->input.data(), reader->input.size());
      if (n < 0) return -1;
      if (n == 0) {
        reader->input_done = true;
        return -1;
      }
      stream.next_in = reader->input.data();
      stream.avail_in = uInt(n);
    }
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      reader->stream_end = true;
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) return -1;
  }
  const uInt produced = room - stream.avail_out;
  reader->produced += produced;
  if (reader->produced > reader->expected_size) return -1;
  reader->crc = uint32_t(crc32_z(reader->crc, static_cast<const Bytef*>(buffer), produced));
  if (produced == 0) return FinishInflating(reader);
  return produced;
}

}  // namespace

int64_t ReadEntry(EntryReader* reader, void* buffer, uint64_t length) {
  if (reader->failed) return -1;
  int64_t n = 0;
  if (reader->inflating) {
    n = Inflate(reader, buffer, length);
  } else {
    const zip_int64_t read = zip_fread(reader->file, buffer, length);
    n = read < 0 ? -1 : read;
  }
  if (n < 0) reader->failed = true;
  return n;
}

void CloseEntry(EntryReader* reader) {
  if (reader->inflating) inflateEnd(&reader->stream);
  zip_fclose(reader->file);
  delete reader;
}

}  // namespace libzip_adapter
