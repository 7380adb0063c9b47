// Camera profiles of legacy cameras (see the header).
#include "legacy/ztProfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "legacy/comStuff.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztHardwareInit.h"
#include "platform/kv_log.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/w5api/mfm_low_zt40_dev.h"

namespace {

constexpr const char* kSource = "ztProfiles";
// Every message of this file shows from trace level 4 down.
constexpr KV_DEBUG_LEVEL kLevel = KV_DL_FATAL;

constexpr char kDefaultCopyDirectory[] = "/tmp";
std::atomic<const char*> g_copy_directory{kDefaultCopyDirectory};

// Extra room behind the bad-pixel list and the profile read from flash.
constexpr uint32_t kBadPixelsSlack = 128;
constexpr uint32_t kProfileSlack = 4;

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

Text Allocate(size_t size) { return Text(static_cast<char*>(std::calloc(size, 1))); }

// ---- parsing ----

// The value of a key line: after the first '=' and the blanks and tabs
// behind it; null without an '='.
const char* ValueOf(const char* line) {
  const char* equals = std::strchr(line, '=');
  if (equals == nullptr) return nullptr;
  const char* value = equals + 1;
  while (*value == ' ' || *value == '\t') ++value;
  return value;
}

// Decimal integer as "%d" reads it; the field keeps its value otherwise.
void ReadInt(const char* value, int32_t* field) {
  if (value == nullptr) return;
  int parsed = 0;
  if (std::sscanf(value, "%d", &parsed) == 1) *field = parsed;
}

// A float in the "C" notation, whatever the process's locale.
void ReadFloat(const char* value, float* field) {
  if (value == nullptr) return;
  const char* begin = value;
  if (*begin == '+') ++begin;
  float parsed = 0;
  const auto [end, error] = std::from_chars(begin, begin + std::strlen(begin), parsed);
  if (error == std::errc() && end != begin) *field = parsed;
}

enum class CommonKey { kGainOffset, kDefGain, kFloat, kNone };

// The common keys in the order they are tested.
struct KeyRow {
  const char* name;
  CommonKey kind;
  float ZtProfileState::*member;
};
constexpr KeyRow kCommonKeys[] = {
    {"GainOffset", CommonKey::kGainOffset, nullptr},
    {"DefGain", CommonKey::kDefGain, nullptr},
    {"TCa", CommonKey::kFloat, &ZtProfileState::tc_a},
    {"TCb", CommonKey::kFloat, &ZtProfileState::tc_b},
    {"THa", CommonKey::kFloat, &ZtProfileState::th_a},
    {"THb", CommonKey::kFloat, &ZtProfileState::th_b},
    {"VSUB", CommonKey::kFloat, &ZtProfileState::vsub},
};

// Handles a line that holds a common key; false when it holds none.
[[nodiscard]] bool ReadCommonKey(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* line) {
  ZtProfileState* state = ztProfileStateOf(camera);
  for (const KeyRow& key : kCommonKeys) {
    if (std::strstr(line, key.name) == nullptr) continue;
    const char* value = ValueOf(line);
    switch (key.kind) {
      case CommonKey::kGainOffset:
        ReadInt(value, &state->gain_offset);
        break;
      case CommonKey::kDefGain:
        ReadInt(value, &state->default_gain);
        if (camera->camera_ftbl.ApplyDefaultGain != nullptr) {
          camera->camera_ftbl.ApplyDefaultGain(handle, camera);
        }
        break;
      case CommonKey::kFloat:
        ReadFloat(value, &(state->*key.member));
        break;
      case CommonKey::kNone:
        break;
    }
    return true;
  }
  return false;
}

// ---- the bad-pixel list ----

// Parses the text into a fresh list and puts it in place of the camera's
// current list only when it parses: 0 or 30 (logged either way).
[[nodiscard]] int32_t ReplaceBadPixels(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  ZtProfileState* state = ztProfileStateOf(camera);
  BADPIXELSTATISTICS fresh;
  std::memset(&fresh, 0, sizeof(fresh));
  const int32_t parsed =
      ztParseBadPixelsList(handle, text, &fresh, ztCameraIdentityOf(camera)->color_mosaic);
  if (parsed != KV_OK) {
    KV_LOG(kLevel, "Error parsing BadPixelList (%d)\n", static_cast<int>(parsed));
    // The release fails only without a context, and this caller holds it.
    (void)ztReleaseBadPixelsList(handle, &fresh);
    return KV_INVALID_BPL;
  }
  (void)ztReleaseBadPixelsList(handle, &state->bad_pixels);  // as above: the context is held
  state->bad_pixels = fresh;
  KV_LOG(kLevel, "Successfully parsed BPL file, %d total corrected pixels\n",
         static_cast<int>(bpl_CorrectedPixels(&state->bad_pixels)));
  return KV_OK;
}

// ---- flash ----


enum class FileRead { kRead, kMissing, kFailed };

// Reads a whole file into a new zero-terminated block with `slack` bytes of
// room behind it. kMissing when it cannot be opened; kFailed with *code 33
// or 15 (logged).
[[nodiscard]] FileRead ReadWhole(FFS_Instance* instance, const char* path, uint32_t slack, Text* text,
                   int32_t* code, bool log_time) {
  FFS_File* file = ffs_open(instance, path, FFS_O_READ, 0);
  if (file == nullptr) return FileRead::kMissing;
  FileRead outcome = FileRead::kFailed;
  FFS_Stat status{};
  const int32_t stat_result = ffs_fstat(instance, file, &status);
  if (stat_result != 0) {
    KV_LOG(kLevel, "Fstat failed (%d)\n", static_cast<int>(stat_result));
    *code = KV_INVALID_FFS;
  } else if (Text block = Allocate(size_t{status.size} + slack); block == nullptr) {
    *code = KV_MEMORY_ALLOCATION;
  } else {
    const DWORD started = GetTickCount();
    const int32_t read = ffs_read(instance, file, block.get(), status.size);
    if (read < 0 || static_cast<uint32_t>(read) != status.size) {
      KV_LOG(kLevel, "Read failed req:%d, ret:%d\n", static_cast<int>(status.size),
             static_cast<int>(read));
      *code = KV_INVALID_FFS;
    } else {
      if (log_time) {
        KV_LOG(kLevel, "Time needed to read BPL:%dms\n",
               static_cast<int>(GetTickCount() - started));
      }
      block.get()[status.size] = '\0';
      *text = std::move(block);
      outcome = FileRead::kRead;
    }
  }
  (void)ffs_close(instance, file);  // a file opened for reading: its close writes nothing
  return outcome;
}

void ProfilePath(const _CAMERA* camera, char* path, size_t size) {
  snprintf(path, size, "%s/%08X.txt", kZtFlashVolume, camera->context_id);
}

// Step 5 of the apply: the bad-pixel list and (but for the zk family) the
// camera profile from the flash. The result of the profile replaces that of
// the list.
[[nodiscard]] int32_t ApplyFromFlash(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  ZtMountedVolume volume;
  const int32_t opened = volume.Open(handle);
  if (opened != KV_OK) return opened;

  char path[kZtFlashPathSize];
  snprintf(path, sizeof(path), "%s/%s", kZtFlashVolume, kZtBadPixelsFileName);
  int32_t result = KV_OK;
  Text text;
  switch (ReadWhole(volume.get(), path, kBadPixelsSlack, &text, &result, true)) {
    case FileRead::kMissing:
      KV_LOG(kLevel, "Bad Pixel List file '%s' not found\n", path);
      break;
    case FileRead::kFailed:
      return result;
    case FileRead::kRead:
      result = ReplaceBadPixels(handle, camera, text.get());
      break;
  }
  text.reset();

  CameraFtbl* table = &camera->camera_ftbl;
  if (camera->model_family == kZtFamilyZk || table->ParseProfileFFS == nullptr) return result;
  ProfilePath(camera, path, sizeof(path));
  int32_t code = KV_OK;
  switch (ReadWhole(volume.get(), path, kProfileSlack, &text, &code, false)) {
    case FileRead::kMissing:
      KV_LOG(kLevel, "Camera profile file '%s' not found\n", path);
      return KV_OK;
    case FileRead::kFailed:
      return code;
    case FileRead::kRead:
      break;
  }
  const int32_t parsed = table->ParseProfileFFS(handle, text.get());
  if (parsed != KV_OK) {
    KV_LOG(kLevel, "Error parsing camera profile file (%d)\n", static_cast<int>(parsed));
    return KV_INVALID_BPL;
  }
  KV_LOG(kLevel, "Successfully parsed and applied camera profile file\n");
  ztProfileStateOf(camera)->applied = 1;
  return KV_OK;
}

// Writes the profile text as the camera's profile file: 0 or 40 (logged).
// The previous file stays whole until the new text is on the flash in full.
[[nodiscard]] int32_t WriteProfileFile(FFS_Instance* instance, const _CAMERA* camera, const char* text,
                         size_t length) {
  char path[kZtFlashPathSize];
  ProfilePath(camera, path, sizeof(path));
  switch (ztReplaceFlashFile(instance, path, text, static_cast<uint32_t>(length))) {
    case ZtFlashWrite::kDone:
      KV_LOG(kLevel, "Successfully created camera profile file\n");
      return KV_OK;
    case ZtFlashWrite::kNotCreated:
      KV_LOG(kLevel, "Error creating camera profile file '%s'\n", path);
      return KV_IO_WRONG;
    case ZtFlashWrite::kNotWritten:
      break;
  }
  return KV_IO_WRONG;
}

}  // namespace

ZtProfileState* ztProfileStateOf(_CAMERA* camera) {
  if (camera == nullptr) return nullptr;
  return reinterpret_cast<ZtProfileState*>(reinterpret_cast<uint8_t*>(camera) +
                                           kZtProfileStateOffset);
}

const char* ztSetProfileCopyDirectory(const char* directory) {
  return g_copy_directory.exchange(directory != nullptr ? directory : kDefaultCopyDirectory);
}

void ztProfileCopyPath(uint32_t serial, const struct tm& local, char* path, size_t size) {
  char prefix[kZtFlashPathSize];
  snprintf(prefix, sizeof(prefix), "%s/w5api_", g_copy_directory.load());
  snprintf(path, size, "%s%08X_%04d%02d%02d_%02d%02d%02d.txt", prefix, serial,
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec);
}

const char* ztProfileCopyDirectory() { return g_copy_directory.load(); }

ZtMountedVolume::~ZtMountedVolume() {
  if (instance_ == nullptr) return;
  // The files are closed before (a close's failure is answered there);
  // ending the volume only clears its tables and closes the flash, and the
  // instance is freed whatever the close answers.
  (void)mfsUnmount(instance_, kZtFlashVolume);
  (void)mfsClose(instance_);
}

int32_t ZtMountedVolume::Open(ZTDEVICEHANDLE* handle) {
  instance_ = mfsCreate(handle);
  if (instance_ == nullptr) {
    KV_LOG(kLevel, "mfsInit failed\n");
    return KV_INVALID_FFS;
  }
  const uint32_t status = mfsMount(instance_, kZtFlashVolume);
  if (status != 0) {
    KV_LOG(kLevel, "mfsMount failed (%d)\n", static_cast<int>(status));
    return KV_INVALID_FFS;
  }
  return KV_OK;
}

bool ztWriteHostCopy(const char* path, const char* text, size_t length, bool replace) {
  const int fd =
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    close(fd);
    return false;
  }
  // Emptied only now: what the checks refused is left as it was.
  if (replace && ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
  size_t done = 0;
  while (done < length) {
    const ssize_t written = write(fd, text + done, length - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  const bool closed = close(fd) == 0;
  return closed && done == length;
}

extern "C" {

int32_t ztParseProfile(ZTDEVICEHANDLE* handle, const char* text) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  CameraFtbl* table = &camera->camera_ftbl;
  int32_t result = KV_OK;
  char line[kZtProfileLineMax + 1];
  const char* rest = text;
  while ((rest = com_ReadLine(rest, line, sizeof(line))) != nullptr) {
    const char* start = com_SkipSpaces(line);
    if (start == nullptr || *start == '\0' || line[0] != '-') continue;
    if (ReadCommonKey(handle, camera, line)) continue;
    result = ZT_FTBL_CALL(table, ParseProfileKeys, camera, line);
    if (result != KV_OK) break;
  }
  if (table->ParseProfile != nullptr) table->ParseProfile(handle, camera, nullptr);
  if (table->ApplyDefaultGain != nullptr) table->ApplyDefaultGain(handle, camera);
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztApplyCameraProfile(ZTDEVICEHANDLE* handle) {
  CHECK_SIGNATURE(kSource, handle);
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  ZtProfileState* state = ztProfileStateOf(camera);
  CameraFtbl* table = &camera->camera_ftbl;
  int32_t result = KV_OK;
  const auto finish = [&](int32_t code) {
    FREECAMCONTEXT_BLOCK(kSource, handle, camera);
    return code;
  };
  if (state->applied != 0) return finish(KV_OK);

  if (table->ReadBadPixelsListText != nullptr) {
    Text text = Allocate(kZtBadPixelsTextSize);
    if (text == nullptr) return finish(KV_MEMORY_ALLOCATION);
    if (table->ReadBadPixelsListText(handle, camera, text.get()) != KV_OK) {
      return finish(KV_INVALID_BPL);
    }
    text.get()[kZtBadPixelsTextSize - 1] = '\0';
    if (ReplaceBadPixels(handle, camera, text.get()) != KV_OK) return finish(KV_INVALID_BPL);
    state->applied = 1;
  }

  if (table->ParseProfileNFFS != nullptr) {
    const int32_t parsed = table->ParseProfileNFFS(handle, nullptr);
    if (parsed != KV_OK) KV_LOG(kLevel, "Error parsing Profile (%d)\n", static_cast<int>(parsed));
    result = parsed;
  }

  if (table->ParseProfileFFS != nullptr || state->profile_enable != 0) {
    result = ApplyFromFlash(handle, camera);
  }
  return finish(result);
}

int32_t ztSaveCameraProfile(ZTDEVICEHANDLE* handle) {
  CHECK_SIGNATURE(kSource, handle);
  CHECK_PRIVILEGES(kSource, handle);
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const auto finish = [&](int32_t code) {
    FREECAMCONTEXT(kSource, handle, camera);
    return code;
  };
  CameraFtbl* table = &camera->camera_ftbl;
  if (table->SaveCameraProfile == nullptr) return finish(KV_INVALID_FFS);

  int32_t result = KV_OK;
  {
    ZtMountedVolume volume;
    result = volume.Open(handle);
    if (result == KV_OK) {
      Text text = Allocate(kZtProfileTextSize);
      if (text == nullptr) {
        result = KV_MEMORY_ALLOCATION;
      } else {
        // A family that also keeps its records in camera memory reports a
        // failed rewrite; the profile file is still written, and the
        // family's failure is what the caller hears.
        const int32_t family = table->SaveCameraProfile(handle, camera, text.get());
        const size_t length = strnlen(text.get(), kZtProfileTextSize);
        bool write_flash = true;
        if (ztCameraIdentityOf(camera)->debug_copy != 0) {
          char copy[kZtFlashPathSize];
          ztProfileCopyPath(camera->context_id, local, copy, sizeof(copy));
          write_flash = ztWriteHostCopy(copy, text.get(), length, false);
        }
        result = write_flash ? WriteProfileFile(volume.get(), camera, text.get(), length)
                             : KV_IO_WRONG;
        if (result == KV_OK) result = family;
      }
    }
  }
  return finish(result);
}

}  // extern "C"
