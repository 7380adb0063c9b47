// The GenTL-style updater: every firmware or data item is a camera flash
// file that it erases and writes, reads back and compares, or dumps,
// through the camera's flash-file parameters. It reaches the camera only
// through FwCameraAccess (made by the settings' camera factory).
//
// Progress of a running file operation is routed through one process-wide
// pointer, so one file operation of this class runs at a time in a process.
// Failures are thrown as FW_Exception; a camera API error arrives as the
// wrapper error's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"
#include "Libs/firmware/update/fw_update_lib/fw_camera_access.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"

class FW_Updater_FAPI : public FW_Updater {
 public:
  // File operations of RunFileOperation.
  static constexpr int kOperationVerify = 1;
  static constexpr int kOperationWrite = 2;
  static constexpr int kOperationDump = 4;
  static constexpr int kOperationDataUpgrade = 5;

  // Open selectors of the camera block.
  static constexpr int32_t kOpenFirst = 0;
  static constexpr int32_t kOpenByIndex = 1;
  static constexpr int32_t kOpenByPath = 2;
  static constexpr int32_t kOpenBySN = 3;
  static constexpr int32_t kOpenByLocation = 4;

  static constexpr size_t kVersionTextSize = 200;
  static constexpr size_t kEepromVersionSize = 10;
  static constexpr size_t kBlockTextSize = 4096;
  static constexpr size_t kForcedSerialSize = 20;

  // Position of the firmware-confirmation mark in the CPU firmware file, its
  // two accepted values, and the most comparison lines printed.
  static constexpr uint32_t kFirmwareMarkOffset = 34;
  static constexpr uint8_t kMarkConfirmed = 0xA5;
  static constexpr uint8_t kMarkNotConfirmed = 0xFF;
  static constexpr int kMaxPrintedMismatches = 17;
  // Dump length when the camera reports a file size of 0, and the CPU1 dump
  // length of the models in FwUpdateSettings::full_cpu1_dump_models.
  static constexpr uint32_t kDefaultDumpLength = 0x10000;
  static constexpr uint32_t kFullCpu1DumpLength = 0xFC00;
  // Waits after the CPU reset and between tries to reopen a camera.
  static constexpr uint32_t kResetWaitMs = 2000;
  static constexpr uint32_t kReopenWaitMs = 1000;
  static constexpr int kReopenTries = 20;
  static constexpr uint32_t kLedBlinkWaitMs = 50;

  FW_Updater_FAPI();
  ~FW_Updater_FAPI() override;

  // Slots of the updater interface: the camera selection and the firmware
  // operations of every camera family, then this updater's own.
#define FW_UPDATER_DEVICE_SLOT(result, name, parameters) result name parameters override;
#include "Libs/firmware/update/fw_update_lib/fw_updater_device_slots.def"
#undef FW_UPDATER_DEVICE_SLOT
  void ListOfCamerasLocations() override;
  void SetNewFirmwareVersion(const char* version) override;
  void GetCameraModel(char* buffer, size_t length) override;
  void SetLedBlinkCumberAfterInfo(uint32_t count) override;
  void SetCameraHandle(KVHANDLE handle) override;
  [[nodiscard]] uint32_t GetConnectedCamerasCount();
  void SetCurrentFirmwareVersion(const char* version);

  void SetForcedModelSNE(const char* serial_number);
  void SetSkipDataUpdate(bool skip) { skip_data_update_ = skip; }

  // Opens the camera of the camera block unless it is open.
  void OpenCamera();
  // Operation 1 verify, 2 write, 4 dump, 5 calibration-data upgrade: true,
  // or throws.
  [[nodiscard]] bool RunFileOperation(int operation);

  void EraseWriteFlashFile(const uint8_t* data, const char* flash_file, uint32_t size,
                           uint32_t offset);
  void ReadFlashFile(uint8_t* buffer, const char* flash_file, uint32_t size, uint32_t offset);
  // Reads size bytes at offset and compares them with expected; the
  // firmware-confirmation mark is taken from the camera where the range
  // covers file offset 34.
  void VerifyFlashFile(const uint8_t* expected, const char* flash_file, uint32_t size,
                       uint32_t offset, bool accept_all_zeros);
  void HandleModelSpecificOperation_BeforeProgramming();
  void HandleModelSpecificOperation_AfterProgramming();
  // A register of a device unit; a camera error reads 0.
  [[nodiscard]] uint32_t ReadBootloaderRegister(uint32_t unit, uint32_t reg);
  // The function the camera API calls with its progress in percent.
  static void ApiProgressCallback(int percent);

  // ---- calibration-data operations (fw_updater_fapi_eeprom.cpp) ----
  // The camera's calibration data live in the flash file "File_EEPROM1";
  // every operation builds its own CalibDataStructureConverter and releases
  // it at its end. Converter texts pass through as FW_Exception.
  static constexpr uint32_t kPartitionTableOffset = 0xFE00;
  static constexpr uint32_t kPartitionTableLength = 180;

  // The data update before a CPU firmware is programmed: backup (in the
  // settings' backup folder), update-in-progress flag, upgrade, verified
  // write. An update interrupted earlier (flag 1) is first restored from
  // its backup.
  void UpdateEEPROMData(const char* current_version, const char* new_version);
  // The version check of type 16 without a camera, and the version rewrite
  // of type 16: true, or throws.
  [[nodiscard]] bool OperationVerifyEEPROMVersions();
  [[nodiscard]] bool OperationEEPROMVersionUpdate();
  // The camera's version text of the model's API firmware type; false
  // (with the converter's text printed) when the layouts do not know it.
  [[nodiscard]] bool IsEEPROMOperationSupported(char* version, size_t length);
  // Text and CSV forms of a dump of "File_EEPROM1"; prints on failure.
  void ConvertEEPROMDumpData(const uint8_t* data, size_t length);
  void GetEEPROMDataVersion(char* buffer, size_t length);
  void GetVersionFactorySet(const char* flash_file, char* buffer, size_t length);
  // "major.minor": both numbers when the text has a '.', the minor only
  // when something follows it; otherwise the outputs stay as they are.
  // False, with the outputs as they were, when a number does not fit a byte.
  [[nodiscard]] static bool SplitVersion(const char* text, uint8_t& major, uint8_t& minor);

  void GetLatestAvailableEEPROMDataVersion(char* buffer, size_t length) override;
  [[nodiscard]] bool IsUpdatePossible() override;
  [[nodiscard]] bool IsDataUpgradeNeeded() override;
  [[nodiscard]] bool ExtractData() override;
  [[nodiscard]] bool InsertData() override;
  void DiffFirmwareContent() override;

  // Inputs of the operations without a camera, given by the caller.
  void SetModelName(const char* name);
  void SetEepromVersion(const char* version);
  void SetUseLatestEepromVersion(bool use) { use_latest_eeprom_version_ = use; }
  // The texts are not copied: they must outlive their use.
  void SetPatchFileName(const char* name) { patch_file_name_ = name; }
  void SetOutputFileName(const char* name) { output_file_name_ = name; }

  FwCameraAccess& camera() { return *camera_; }

 private:
  // The updater's image prepared from the file or text value.
  void PrepareImage(const char* flash_file);
  void RunDump(const char* flash_file);
  void CloseOwnedCamera();
  void ResetProgressCallback();
  [[nodiscard]] bool IsFullCpu1DumpModel(const char* camera_name) const;
  [[nodiscard]] bool IsBootloaderType5Model(const char* camera_name) const;
  // "File_EEPROM1" into the dump buffer unless an earlier query read it.
  void ReadEepromDumpOnce();
  // The whole "File_EEPROM1" into a new buffer of its size and 1024 more
  // bytes; its size.
  [[nodiscard]] uint32_t ReadWholeEeprom(std::unique_ptr<uint8_t[]>& buffer, const char* allocation_error);
  // The support check that throws its text when the model is not known.
  void RequireEepromSupport(char* version, size_t length, const char* error);

  // Camera block.
  std::unique_ptr<FwCameraAccess> camera_;
  int32_t open_selector_ = kOpenFirst;
  int32_t index_ = 0;
  char block_instance_path_[kBlockTextSize] = {};
  char block_serial_number_[kBlockTextSize] = {};
  char block_location_path_[kBlockTextSize] = {};
  bool forced_model_ = false;
  char forced_serial_number_[kForcedSerialSize] = {};

  char new_firmware_version_[kVersionTextSize] = {};
  char current_firmware_version_[kVersionTextSize] = {};
  char model_name_[kVersionTextSize] = {};
  char eeprom_version_[kEepromVersionSize] = {};
  bool skip_data_update_ = false;
  bool use_latest_eeprom_version_ = false;
  FirmwareImageFile image_;
  uint32_t led_blink_count_ = 0;
  std::unique_ptr<uint8_t[]> dump_buffer_;
  uint32_t dump_size_ = 0;
  bool external_handle_ = false;
};
