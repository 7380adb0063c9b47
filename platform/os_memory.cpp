// Aligned and page allocations, named shared-memory mappings and INI profile
// reads of the Win32-style layer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

extern "C" {
#include <iniparser.h>
}

#include "platform/kv_log.h"
#include "platform/os_handle_internal.h"
#include "platform/os_layer.h"

namespace {

// With the leading slash added in CreateFileMapping, an object name has at most 255 characters.
// Names that agree in their first 254 characters open the same object.
constexpr size_t kMaxMappingNameLength = 254;
// Shared-memory objects are private to the user that runs the program.
constexpr mode_t kMappingMode = 0600;

// iniparser reports unreadable files on stderr; a missing profile file is a
// normal case here (the defaults apply), so that report is silenced.
[[nodiscard]] int SilentIniparserError(const char*, ...) { return 0; }

// The error callback is process-wide, so it is installed once, before the first load, even when
// several threads read profiles. A non-null result belongs to the caller, who releases it with
// iniparser_freedict.
dictionary* LoadProfile(const char* file) {
  static std::once_flag once;
  std::call_once(once, [] { iniparser_set_error_callback(SilentIniparserError); });
  if (file == nullptr) return nullptr;
  return iniparser_load(file);
}

// Builds the "section:key" form that iniparser looks entries up by, lowered so that the caller's
// spelling does not matter: "Net" and "Port" give "net:port". A null part counts as empty.
std::string ProfileKey(const char* section, const char* key) {
  std::string result = section != nullptr ? section : "";
  result += ':';
  result += key != nullptr ? key : "";
  for (char& c : result) {
    // std::tolower is undefined for negative values, which a plain char above 127 can have, hence
    // the cast to unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return result;
}

}  // namespace

namespace kv_os {

// Takes ownership of the record, which must come from new. The address that MapViewOfFile returned
// for it is invalid afterwards.
bool CloseFileMapping(FileMappingRecord* record) {
  if (record->address != nullptr) munmap(record->address, record->size);
  if (record->descriptor >= 0) close(record->descriptor);
  delete record;
  return true;
}

}  // namespace kv_os

extern "C" {

void* GlobalAlloc(DWORD flags, size_t size) {
  void* block = nullptr;
  // A size of 0 still asks for one byte, so success gives a real block. posix_memalign returns its
  // error code instead of setting errno, so the code is copied there by hand.
  int rc = posix_memalign(&block, 16, size == 0 ? 1 : size);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  if ((flags & GMEM_ZEROINIT) != 0) std::memset(block, 0, size);
  errno = 0;
  return block;
}

void* AlignedAlloc(size_t size, size_t alignment) {
  // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and
  // is refused. posix_memalign also needs at least the size of a pointer.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* block = nullptr;
  int rc = posix_memalign(&block, alignment, size == 0 ? 1 : size);
  errno = rc;
  return rc == 0 ? block : nullptr;
}

void* PageAlloc(size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // The pages are left out of a child made by fork, so a child must not touch this block.
  madvise(block, size, MADV_DONTFORK);
#if defined(MADV_HUGEPAGE)
  // Huge pages are requested from 2 MiB (2 << 20 = 2097152 bytes) upwards; this is a hint, and the
  // block is usable without them.
  if (size >= (size_t{2} << 20)) madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

void PageFree(void* block, size_t size) {
  if (block != nullptr) munmap(block, size);
}

HANDLE CreateFileMapping(intptr_t file, void* attributes, DWORD protection,
                         DWORD size_high, DWORD size_low, const char* name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* record = new (std::nothrow) kv_os::FileMappingRecord();
  if (record == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (file != -1 || attributes != nullptr || protection != PAGE_READWRITE ||
      size_high != 0) {
    KV_LOG(KV_DL_ERROR, "Unsupported arguments passed to CreateFileMapping\n");
  }
  std::string object_name = "/";
  object_name.append(name, strnlen(name, kMaxMappingNameLength));

  bool existed = false;
  int fd = -1;
  // Opening comes first and creation is exclusive, so existed tells reliably who made the object.
  // If another process creates it between the two calls, creation fails with EEXIST and the loop
  // opens that object instead.
  for (;;) {
    fd = shm_open(object_name.c_str(), O_RDWR, 0);
    if (fd >= 0) {
      existed = true;
      break;
    }
    if (errno != ENOENT) break;
    fd = shm_open(object_name.c_str(), O_RDWR | O_CREAT | O_EXCL, kMappingMode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    delete record;
    return nullptr;
  }
  // An object that is already larger keeps its size: cutting it would take
  // the pages beyond the new size away from every process that maps them
  // (their next access would fault).
  // An existing object whose size cannot be read is not resized blindly.
  struct stat info {};
  if (existed && fstat(fd, &info) != 0) {
    // close may overwrite errno, so the cause of the failure is kept and put back for the caller.
    int saved = errno;
    close(fd);
    delete record;
    errno = saved;
    return nullptr;
  }
  // A new object has size 0 and must be grown before it is mapped. An existing one of 8192 bytes
  // stays as it is for a request of 4096, and only its first 4096 bytes are mapped.
  const bool large_enough = existed && info.st_size >= static_cast<off_t>(size_low);
  if (!large_enough && ftruncate(fd, static_cast<off_t>(size_low)) != 0) {
    int saved = errno;
    close(fd);
    delete record;
    errno = saved;
    return nullptr;
  }
  void* address = mmap(nullptr, size_low, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    int saved = errno;
    close(fd);
    delete record;
    errno = saved;
    return nullptr;
  }
  record->descriptor = fd;
  record->address = address;
  record->size = size_low;
  // Success also reports through errno: a caller learns here whether it attached to an existing
  // object, whose contents may already be in use.
  errno = existed ? ERROR_ALREADY_EXISTS : 0;
  return record;
}

// Maps nothing itself: CreateFileMapping has already done so, and repeated calls on one handle
// return the same address.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high,
                    DWORD offset_low, size_t bytes) {
  if (access != 0 || offset_high != 0 || offset_low != 0 || bytes != 0) {
    KV_LOG(KV_DL_ERROR, "Unsupported arguments passed to MapViewOfFile\n");
  }
  auto* record = static_cast<kv_os::HandleRecord*>(mapping);
  if (record == nullptr || record->kind != kv_os::HandleKind::FileMapping) {
    errno = EINVAL;
    return nullptr;
  }
  return static_cast<kv_os::FileMappingRecord*>(record)->address;
}

int32_t GetPrivateProfileInt(const char* section, const char* key,
                             int32_t default_value, const char* file) {
  dictionary* ini = LoadProfile(file);
  if (ini == nullptr) return default_value;
  int32_t value = iniparser_getint(ini, ProfileKey(section, key).c_str(), default_value);
  iniparser_freedict(ini);
  return value;
}

DWORD GetPrivateProfileString(const char* section, const char* key,
                              const char* default_text, char* out, DWORD size,
                              const char* file) {
  if (size == 0 || out == nullptr) return 0;
  dictionary* ini = LoadProfile(file);
  if (ini == nullptr) return 0;
  // The result may point into the dictionary, so it has to be copied out before
  // iniparser_freedict.
  const char* text =
      iniparser_getstring(ini, ProfileKey(section, key).c_str(), default_text);
  if (text == nullptr) text = "";
  // strncpy writes no terminator when the text fills the buffer, so the last byte is set
  // separately. With size 4, "abcdef" becomes "abc" and the result is 3.
  std::strncpy(out, text, size);
  out[size - 1] = '\0';
  iniparser_freedict(ini);
  return static_cast<DWORD>(std::strlen(out));
}

}  // extern "C"
