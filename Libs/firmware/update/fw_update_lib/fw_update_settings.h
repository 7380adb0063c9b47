// Settings of the firmware update library: one process-wide object holding
// the defaults below; tests replace it for a while with
// ScopedFwUpdateSettings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_camera_access.h"

// The camera flash-file access keys that the library hands to cameras: the
// key of firmware writes (given to the updaters by their caller) and the key
// of "File_EEPROM1". Their defaults are the camera file-access layer's keys
// of levels 31 and 2. Keys are never printed or logged.
struct FwFlashAccessKeys {
  uint32_t write_key = 0;
  uint32_t eeprom1_key = 0;
};
FwFlashAccessKeys DefaultFwFlashAccessKeys();

// What the calibration-data layouts tell about a camera model: whether they
// know it, and the firmware item, camera API firmware type, bootloader
// device unit and CPU firmware flash file associated with it. The default
// asks CalibDataStructureConverter; failures are thrown as texts (const
// char*) like the converter's own.
class FwCalibModelRules {
 public:
  virtual ~FwCalibModelRules() = default;
  [[nodiscard]] virtual bool IsCameraModelSupported(const char* model_name);
  [[nodiscard]] virtual uint32_t GetAssociatedFwType(const char* model_name);
  [[nodiscard]] virtual uint32_t GetAssocKvFwType(const char* model_name);
  [[nodiscard]] virtual uint32_t GetAccocDevUnitSelector(const char* model_name);
  virtual std::string GetAssocFfsFileName(const char* model_name);
};

struct FwUpdateSettings {
  FwFlashAccessKeys flash_keys = DefaultFwFlashAccessKeys();
  // Longest text of the camera's firmware operation log; an append that
  // would pass it drops the oldest whole lines.
  size_t log_text_limit = 256 * 1024;
  // Model codes (found inside the camera name) whose CPU1 dump is 0xFC00
  // bytes, and exact camera names with a bootloader of type 5; from
  // fw_dump_fc00_models.def and fw_bootloader_type5_models.def.
  std::vector<std::string> full_cpu1_dump_models = DefaultFullCpu1DumpModels();
  std::vector<std::string> bootloader_type5_models = DefaultBootloaderType5Models();
  // Makes the camera object of every updater and of every log append; the
  // default makes an FwKvApiCamera.
  std::function<std::unique_ptr<FwCameraAccess>()> camera_factory = DefaultCameraFactory();
  std::shared_ptr<FwCalibModelRules> model_rules = std::make_shared<FwCalibModelRules>();
  // Folder of the files that the calibration-data operations name after
  // camera texts (the EEPROM backups before a data update, the comparison
  // with the defaults); "." is the current directory.
  std::string backup_folder = ".";

  static std::vector<std::string> DefaultFullCpu1DumpModels();
  static std::vector<std::string> DefaultBootloaderType5Models();
  static std::function<std::unique_ptr<FwCameraAccess>()> DefaultCameraFactory();

  std::unique_ptr<FwCameraAccess> MakeCamera() const;
};

// The process-wide settings.
FwUpdateSettings& FwSettings();

// Replaces the settings for the lifetime of the object (tests).
class ScopedFwUpdateSettings {
 public:
  explicit ScopedFwUpdateSettings(FwUpdateSettings settings);
  ~ScopedFwUpdateSettings();
  ScopedFwUpdateSettings(const ScopedFwUpdateSettings&) = delete;
  ScopedFwUpdateSettings& operator=(const ScopedFwUpdateSettings&) = delete;

 private:
  FwUpdateSettings previous_;
};
