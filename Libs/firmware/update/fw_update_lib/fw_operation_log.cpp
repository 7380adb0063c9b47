// The camera's firmware operation log: line composition with the MD5 prefix
// of the programmed data, the in-memory archive and the read-append-write
// cycle on the camera.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "API/wrapper/kvAPIplus_Exception.h"
#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"
#include "Libs/firmware/update/fw_update_lib/fw_camera_access.h"
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "Libs/zip/src/zip/zip_archive.h"
#include "platform/md5.h"

namespace {

constexpr int kLogArchiveLevel = 6;
constexpr size_t kDigestPrefixLength = 10;
constexpr size_t kTimestampSize = 80;

constexpr const char* kChecksumError = "LogFirmwareOperation: Error file checksum";
constexpr const char* kZeroSizeError = "LogFirmwareOperation: Error zero size of file";
constexpr const char* kAppendFailed = "Failed to update firmware operation log in camera.";
constexpr const char* kNoSelection = "Unable to open camera for firmware operation logging.";
constexpr const char* kPackCreate =
    "FW_Updater::PackFwLog ERROR: Failed to create firmware logs archive file.";
constexpr const char* kPackEntry = "FW_Updater::PackFwLog ERROR: Failed create archive entry.";
constexpr const char* kPackClose = "FW_Updater::PackFwLog ERROR: Failed close archive entry.";
constexpr const char* kUnpackOpen =
    "FW_Updater::UnpackFwLog ERROR: Failed to open firmware logs archive file.";
constexpr const char* kUnpackEmpty =
    "FW_Updater::UnpackFwLog ERROR: Firmware logs archive file is empty.";
constexpr const char* kUnpackEntry =
    "FW_Updater::UnpackFwLog ERROR: Failed to load log text file from archive.";

// Types that never carry a digest: serial numbers, device version and the
// flash-file-system images.
[[nodiscard]] bool WithoutDigest(int32_t type) {
  return type == 301 || type == 304 || type == 302 || type == 1001 || type == 1002;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Drops the oldest whole lines until the text fits the limit; the newest
// line always stays.
void CapLogText(std::string& text, size_t limit) {
  while (text.size() > limit) {
    const size_t end = text.find('\n');
    if (end == std::string::npos) return;
    text.erase(0, end + 1);
  }
}

}  // namespace

std::string FW_Updater::GetTimestamp() {
  char text[kTimestampSize] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof(text), "%Y-%m-%d %H%M%S", &local);
  return text;
}

void FW_Updater::PackFwLog(uint8_t** buffer, size_t* size, const char* text) {
  if (buffer == nullptr || size == nullptr || text == nullptr) return;
  zip_t* zip = zip_memory_open(nullptr, 0, kLogArchiveLevel, 'w');
  if (zip == nullptr) {
    std::printf("%s", kPackCreate);
    return;
  }
  if (zip_entry_open(zip, kLogMember) < 0) {
    std::printf("%s", kPackEntry);
    // Clean-up after a failure already reported.
    (void)zip_memory_close(zip);
    return;
  }
  const bool written = zip_entry_put_data(zip, text, std::strlen(text) + 1) >= 0;
  if (zip_entry_finish(zip) < 0) {
    std::printf("%s", kPackClose);
    // Clean-up after a failure already reported.
    (void)zip_memory_close(zip);
    return;
  }
  if (written) {
    void* bytes = nullptr;
    size_t length = 0;
    if (zip_memory_take_copy(zip, &bytes, &length) >= 0 && bytes != nullptr) {
      *buffer = static_cast<uint8_t*>(bytes);
      *size = length;
    }
  }
  // Closing a memory archive only frees it; the copy is already taken.
  (void)zip_memory_close(zip);
}

void FW_Updater::UnpackFwLog(const void* data, size_t size, char** text, size_t* text_size) {
  if (text == nullptr || text_size == nullptr) return;
  zip_t* zip = data != nullptr ? zip_memory_open(data, size, kLogArchiveLevel, 'r') : nullptr;
  if (zip == nullptr) {
    std::printf("%s", kUnpackOpen);
    return;
  }
  if (zip_entry_count(zip) <= 0) {
    std::printf("%s", kUnpackEmpty);
    // Clean-up after a failure already reported.
    (void)zip_memory_close(zip);
    return;
  }
  if (zip_entry_open(zip, kLogMember) < 0) {
    std::printf("%s", kUnpackEntry);
    // Clean-up after a failure already reported.
    (void)zip_memory_close(zip);
    return;
  }
  void* bytes = nullptr;
  size_t length = 0;
  if (zip_entry_read_to_heap(zip, &bytes, &length) >= 0 && bytes != nullptr) {
    *text = static_cast<char*>(bytes);
    *text_size = length;
  }
  // Finishing a read entry and closing a memory archive only free them; the text is already taken.
  (void)zip_entry_finish(zip);
  (void)zip_memory_close(zip);
}

void FW_Updater::LogFirmwareOperation(int32_t type, const char* state) {
  const FirmwareTypeInfo info = GetFirmwareTypeInfo(type);
  std::string digest;
  if (info.log_flag != 0 && !WithoutDigest(type)) {
    FirmwareImageFile image;
    image.Init();
    if (!scrambled_) image.SetNotScrambled();
    if (hex_file_) image.SetHexFile();
    // LoadFile raises on a file it cannot load; its answer is always true
    (void)image.LoadFile(file_name_);
    if (!image.VerifyChecksum()) {
      std::printf("%s", kChecksumError);
      return;
    }
    const uint32_t data_size = image.GetDataSize();
    if (data_size == 0) {
      std::printf("%s", kZeroSizeError);
      return;
    }
    MD5 md5(image.GetBuffer(), static_cast<int32_t>(data_size));
    digest = md5.HexDigest().substr(0, kDigestPrefixLength);
    image.Release();
  }
  const std::string name = GetFirmwareTypeName(type);
  const char* const state_text = state != nullptr ? state : "";
  char message[kLogMessageSize] = {};
  if (digest.empty()) {
    std::snprintf(message, sizeof(message), "FW prog of %s %s", name.c_str(), state_text);
  } else {
    std::snprintf(message, sizeof(message), "FW prog of %s [%s] %s", name.c_str(), digest.c_str(),
                  state_text);
  }
  AppendCameraLog(message);
}

void FW_Updater::LogMessage(const char* format, ...) {
  if (format == nullptr) return;
  char message[kLogMessageSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  AppendCameraLog(message);
}

void FW_Updater::AppendCameraLog(const char* text) {
  try {
    std::unique_ptr<FwCameraAccess> camera = FwSettings().MakeCamera();
    if (camera && OpenCameraForLog(*camera)) WriteCameraLog(*camera, text);
  } catch (...) {
    std::printf("%s", kAppendFailed);
  }
}

bool FW_Updater::OpenCameraForLog(FwCameraAccess& camera) {
  try {
    if (camera_index_ != -1) {
      camera.OpenByID(camera_index_);
    } else if (serial_number_[0] != '\0') {
      camera.OpenBySN(serial_number_);
    } else if (instance_path_[0] != '\0') {
      camera.OpenByPath(instance_path_);
    } else if (location_path_[0] != '\0') {
      camera.OpenByLocation(location_path_);
    } else {
      std::printf("%s", kNoSelection);
      return false;
    }
  } catch (const kvAPIplus_Exception& error) {
    error.PrintError();
    return false;
  } catch (...) {
    return false;
  }
  return true;
}

void FW_Updater::WriteCameraLog(FwCameraAccess& camera, const char* text) {
  if (!camera.IsExist()) return;
  const bool sensor_init_was_disabled = camera.IsCameraSensorInitDisabled();
  std::unique_ptr<char[]> old_file;
  std::unique_ptr<char, FreeDeleter> old_text;
  std::unique_ptr<uint8_t, FreeDeleter> archive;
  try {
    camera.EnableCameraSensorInitDisabled();
    camera.SetFFSFileName(kLogFlashFile);
    // The log is always read and written from its start, whatever offset
    // another camera object left selected.
    camera.SetFFSFileOffset(0);
    // A size that cannot be read is no empty log: the line is lost and the
    // history kept, instead of replacing it by the new line alone.
    const int32_t file_size = camera.GetFFSFileSize();

    std::string log;
    if (file_size > 0) {
      old_file.reset(new char[static_cast<size_t>(file_size)]());
      camera.GetReadFileFFS(old_file.get(), file_size);
      char* unpacked = nullptr;
      size_t unpacked_size = 0;
      UnpackFwLog(old_file.get(), static_cast<size_t>(file_size), &unpacked, &unpacked_size);
      old_text.reset(unpacked);
      if (unpacked != nullptr && unpacked_size != 0) {
        log.assign(unpacked, strnlen(unpacked, unpacked_size));
      }
    }
    if (!log.empty()) log += "\n";
    log += "[" + GetTimestamp() + "] " + (text != nullptr ? text : "");
    CapLogText(log, FwSettings().log_text_limit);

    uint8_t* packed = nullptr;
    size_t packed_size = 0;
    PackFwLog(&packed, &packed_size, log.c_str());
    archive.reset(packed);
    if (packed != nullptr && packed_size != 0) {
      camera.SetKVAPIParamStr("write_file_ffs", packed, static_cast<int32_t>(packed_size));
    }
    camera.Close();
  } catch (const kvAPIplus_Exception& error) {
    try {
      camera.Close();
    } catch (...) {
    }
    error.PrintError();
  } catch (...) {
    try {
      camera.Close();
    } catch (...) {
    }
  }
  if (!sensor_init_was_disabled) {
    try {
      camera.DisableCameraSensorInitDisabled();
    } catch (...) {
    }
  }
}
