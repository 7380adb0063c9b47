// The simulated cameras' flash image and its file.
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"

namespace {

// Line numbers quoted by the fixed failure messages of this file; none is
// given for them, so each carries 0.
constexpr int kLineFileNotOpened = 0;
constexpr int kLineCtxZero = 0;
constexpr int kLineValueZero = 0;

#define FLASH_FATAL(words, function, line)                                               \
  KV_LOG(KV_DL_FATAL,                                                                     \
         "kvFGenTL Fatal error: " words                                                   \
         " in:../Layers/FAL/FAL_KV_Flash_Simulation_using_File %s/Line:%d\n",             \
         function, line)

constexpr uint8_t kErased = 0xFF;
constexpr std::chrono::milliseconds kRecheck{SIMUL_FLASH_RECHECK_MS};
constexpr uint64_t kWord = 4;

struct FlashState {
  std::mutex lock;
  std::vector<uint8_t> image;  // empty until first loaded
  std::string path = SIMUL_FLASH_DEFAULT_FILE;
  // The file the changes go to, kept open from the first store on (-1 when
  // none is), and mapped shared once it holds a whole image (null when not):
  // a store then copies its bytes into the file's pages, with no call to the
  // system. Whether the file is still the one at the path, and whole, is
  // checked again at the first store after kRecheck. Both are let go when
  // the path changes, when the image is loaded again and when the file
  // stops being the one at the path.
  int fd = -1;
  uint8_t* mapped = nullptr;
  // Until then a store into the map trusts the last check of the file.
  std::chrono::steady_clock::time_point recheck_at{};
  // Test hook: the trace of changing operations and the cut.
  bool tracing = false;
  std::vector<SimulFlashOperation> trace;
  bool cut_armed = false;
  uint64_t cut_at = 0;
  bool cut = false;
};

FlashState& State() {
  static FlashState state;
  return state;
}

class Hold {
 public:
  Hold() { State().lock.lock(); }
  ~Hold() { State().lock.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
// Mapping the file needs it open for reading too.
constexpr int kMapFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFileMode = 0600;

void LoadLocked() {
  FlashState& s = State();
  s.image.assign(SIMUL_FLASH_SIZE, kErased);
  const int fd = open(s.path.c_str(), kReadFlags);
  if (fd < 0) return;
  uint64_t done = 0;
  while (done < SIMUL_FLASH_SIZE) {
    const ssize_t n = read(fd, s.image.data() + done, SIMUL_FLASH_SIZE - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  close(fd);
}

std::vector<uint8_t>& Image() {
  FlashState& s = State();
  if (s.image.empty()) LoadLocked();
  return s.image;
}

[[nodiscard]] bool WriteAll(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

void ForgetFileLocked() {
  FlashState& s = State();
  if (s.mapped != nullptr) munmap(s.mapped, SIMUL_FLASH_SIZE);
  s.mapped = nullptr;
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

// The open file of the path, opened when none is or when the one kept open
// is no longer the file at the path (removed, or another moved over it: it
// has no name left). Fills info with the file's state; -1 when it cannot be
// opened or is not a regular file.
[[nodiscard]] int FileLocked(struct stat* info) {
  FlashState& s = State();
  if (s.fd >= 0) {
    if (fstat(s.fd, info) == 0 && info->st_nlink > 0) return s.fd;
    ForgetFileLocked();
  }
  int fd = open(s.path.c_str(), kMapFlags, kFileMode);
  if (fd < 0 && errno == EACCES) fd = open(s.path.c_str(), kWriteFlags, kFileMode);
  if (fd < 0) {
    KV_LOG(KV_DL_ERROR, "Simulated flash: cannot open %s: %s\n", s.path.c_str(),
           std::strerror(errno));
    return -1;
  }
  if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
    close(fd);
    KV_LOG(KV_DL_ERROR, "Simulated flash: %s is not a regular file\n", s.path.c_str());
    return -1;
  }
  s.fd = fd;
  return fd;
}

// Maps the whole file, 16 MiB long. Without a map (a file opened for
// writing only, or no room for one) the stores go on as positioned writes.
void MapLocked(int fd) {
  void* map = mmap(nullptr, SIMUL_FLASH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map != MAP_FAILED) State().mapped = static_cast<uint8_t*>(map);
}

// Writes the image bytes [offset, offset + length) to the file; the whole
// image when the file is missing or not an image of 16 MiB. Once this
// returns the bytes are the file's: another process reads them, and they
// stay when this one ends, killed or not.
[[nodiscard]] bool StoreLocked(uint64_t offset, uint64_t length) {
  FlashState& s = State();
  const std::vector<uint8_t>& image = Image();
  const auto now = std::chrono::steady_clock::now();
  if (s.mapped != nullptr && now < s.recheck_at) {
    std::memcpy(s.mapped + offset, image.data() + offset, length);
    return true;
  }
  s.recheck_at = now + kRecheck;
  struct stat info {};
  const int fd = FileLocked(&info);
  if (fd < 0) return false;
  if (static_cast<uint64_t>(info.st_size) != SIMUL_FLASH_SIZE) {
    // Missing, new or cut short by another: the whole image, and a new map
    // (the old one may reach past the end of the file).
    if (s.mapped != nullptr) munmap(s.mapped, SIMUL_FLASH_SIZE);
    s.mapped = nullptr;
    const bool ok = WriteAll(fd, image.data(), SIMUL_FLASH_SIZE, 0) &&
                    ftruncate(fd, static_cast<off_t>(SIMUL_FLASH_SIZE)) == 0;
    if (!ok) {
      KV_LOG(KV_DL_ERROR, "Simulated flash: write to %s failed\n", s.path.c_str());
      ForgetFileLocked();
      return false;
    }
    MapLocked(fd);
    return true;
  }
  if (s.mapped == nullptr) MapLocked(fd);
  if (s.mapped != nullptr) {
    std::memcpy(s.mapped + offset, image.data() + offset, length);
    return true;
  }
  if (!WriteAll(fd, image.data() + offset, length, offset)) {
    KV_LOG(KV_DL_ERROR, "Simulated flash: write to %s failed\n", s.path.c_str());
    ForgetFileLocked();
    return false;
  }
  return true;
}

// How many of the length bytes from address lie in words that start at or
// below the last word address.
[[nodiscard]] uint64_t AcceptedBytes(uint64_t address, uint64_t length) {
  if (address > SIMUL_FLASH_MAX_WORD_ADDRESS) return 0;
  const uint64_t words_allowed = (SIMUL_FLASH_MAX_WORD_ADDRESS - address) / kWord + 1;
  const uint64_t bytes_allowed = words_allowed * kWord;
  return length < bytes_allowed ? length : bytes_allowed;
}

// Records a changing operation; false when it meets or lies inside the cut
// (the caller then fails it). Called with the lock held.
[[nodiscard]] bool PassesCutLocked(uint64_t address, uint64_t length, bool erase) {
  FlashState& s = State();
  if (!s.tracing) return true;
  if (s.cut_armed && !s.cut && s.trace.size() >= s.cut_at) s.cut = true;
  s.trace.push_back({address, length, erase, s.cut});
  return !s.cut;
}

// Bytes of a write that meets the cut which still reach the flash.
[[nodiscard]] uint64_t TornLength(uint64_t length) { return (length / 2) / kWord * kWord; }

}  // namespace

void Simul_File_TraceOperations() {
  Hold hold;
  FlashState& s = State();
  s.tracing = true;
  s.trace.clear();
  s.cut_armed = false;
  s.cut = false;
}

void Simul_File_CutAt(uint64_t operation) {
  Hold hold;
  FlashState& s = State();
  s.tracing = true;
  s.trace.clear();
  s.cut_armed = true;
  s.cut_at = operation;
  s.cut = false;
}

void Simul_File_StopTrace() {
  Hold hold;
  FlashState& s = State();
  s.tracing = false;
  s.trace.clear();
  s.cut_armed = false;
  s.cut = false;
}

std::vector<SimulFlashOperation> Simul_File_TracedOperations() {
  Hold hold;
  return State().trace;
}

bool Simul_File_IsCut() {
  Hold hold;
  return State().cut;
}

void Simul_File_SetPath(const std::string& path) {
  Hold hold;
  ForgetFileLocked();
  State().path = path;
  State().image.clear();
}

std::string Simul_File_GetPath() {
  Hold hold;
  return State().path;
}

int32_t Simul_File_Read(void*) {
  Hold hold;
  // The camera is powered again: a cut ends, and the image is what the file
  // kept.
  if (State().cut) State().cut_armed = false;
  State().cut = false;
  ForgetFileLocked();
  LoadLocked();
  return GC_ERR_SUCCESS;
}

int32_t Simul_File_Write() {
  Hold hold;
  const std::vector<uint8_t>& image = Image();
  ForgetFileLocked();
  const int fd = open(State().path.c_str(), kWriteFlags | O_TRUNC, kFileMode);
  if (fd < 0) {
    FLASH_FATAL("f is zero", "Simul_File_Write", kLineFileNotOpened);
    return GC_ERR_INVALID_PARAMETER;
  }
  bool ok = WriteAll(fd, image.data(), SIMUL_FLASH_SIZE, 0);
  ok = close(fd) == 0 && ok;
  return ok ? GC_ERR_SUCCESS : GC_ERR_IO;
}

int32_t Simul_File_Flash_Write32(MAL_Context* ctx, uint64_t address, uint32_t value) {
  if (ctx == nullptr) {
    FLASH_FATAL("ctx is zero", "Simul_File_Flash_Write32", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (address > SIMUL_FLASH_MAX_WORD_ADDRESS) return GC_ERR_IO;
  Hold hold;
  if (!PassesCutLocked(address, kWord, false)) return GC_ERR_IO;
  std::vector<uint8_t>& image = Image();
  for (uint64_t i = 0; i < kWord; ++i) {
    image[address + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return StoreLocked(address, kWord) ? GC_ERR_SUCCESS : GC_ERR_IO;
}

int32_t Simul_File_Flash_Read32(MAL_Context* ctx, uint64_t address, uint32_t* value) {
  if (ctx == nullptr) {
    FLASH_FATAL("ctx is zero", "Simul_File_Flash_Read32", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (value == nullptr) {
    FLASH_FATAL("value is zero", "Simul_File_Flash_Read32", kLineValueZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (address > SIMUL_FLASH_MAX_WORD_ADDRESS) return GC_ERR_IO;
  Hold hold;
  if (State().cut) return GC_ERR_IO;
  const std::vector<uint8_t>& image = Image();
  uint32_t word = 0;
  for (uint64_t i = 0; i < kWord; ++i) {
    word |= static_cast<uint32_t>(image[address + i]) << (8 * i);
  }
  *value = word;
  return GC_ERR_SUCCESS;
}

int32_t Simul_File_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* source,
                               uint64_t length) {
  if (length == 0) return GC_ERR_SUCCESS;
  if (ctx == nullptr || source == nullptr) return GC_ERR_ERROR;
  const uint64_t accepted = AcceptedBytes(address, length);
  if (accepted == 0) return GC_ERR_ERROR;
  Hold hold;
  if (!PassesCutLocked(address, accepted, false)) {
    const uint64_t torn = TornLength(accepted);
    if (torn != 0) {
      std::memcpy(Image().data() + address, source, torn);
      (void)StoreLocked(address, torn);  // the torn write answers failure below either way
    }
    return GC_ERR_ERROR;
  }
  std::memcpy(Image().data() + address, source, accepted);
  if (!StoreLocked(address, accepted)) return GC_ERR_ERROR;
  return accepted == length ? GC_ERR_SUCCESS : GC_ERR_ERROR;
}

int32_t Simul_File_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* destination,
                              uint64_t length) {
  if (length == 0) return GC_ERR_SUCCESS;
  if (ctx == nullptr || destination == nullptr) return GC_ERR_ERROR;
  const uint64_t accepted = AcceptedBytes(address, length);
  if (accepted == 0) return GC_ERR_ERROR;
  Hold hold;
  if (State().cut) return GC_ERR_ERROR;
  std::memcpy(destination, Image().data() + address, accepted);
  return accepted == length ? GC_ERR_SUCCESS : GC_ERR_ERROR;
}

int32_t Simul_File_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address) {
  if (ctx == nullptr) {
    FLASH_FATAL("ctx is zero", "Simul_File_Flash_Sector_Erase", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (address > SIMUL_FLASH_MAX_WORD_ADDRESS) return GC_ERR_IO;
  const uint64_t base = address & ~(SIMUL_FLASH_SECTOR_SIZE - 1);
  Hold hold;
  if (!PassesCutLocked(base, SIMUL_FLASH_SECTOR_SIZE, true)) return GC_ERR_IO;
  std::memset(Image().data() + base, kErased, SIMUL_FLASH_SECTOR_SIZE);
  return StoreLocked(base, SIMUL_FLASH_SECTOR_SIZE) ? GC_ERR_SUCCESS : GC_ERR_IO;
}
