// Base of the firmware updaters: the settings every updater carries (file,
// firmware type, scrambling, camera selection, progress callback, access
// key, programming range), the operations a camera family implements, and
// the firmware type and camera flash file tables.
//
// Every operation reports failure by throwing FW_Exception. The base
// versions of the operations throw "Function <name> is not implemented for
// this camera."; a subclass overrides the ones its cameras support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Include/kvFAPI/kvApiTypes.h"
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"

class FwCameraAccess;

// Receives the progress in percent (0 to 100) and the context given with it;
// its result is not used.
typedef int (*FwProgressCallback)(unsigned int percent, void* context) __attribute__((warn_unused_result));

// One row of the firmware type table.
struct FirmwareTypeInfo {
  char name[20];
  int32_t id;
  uint8_t flag;
  uint8_t log_flag;
};

constexpr size_t kFirmwareTypeCount = 30;
extern const FirmwareTypeInfo FirmwareTypeTable[kFirmwareTypeCount];

// One row of the camera flash file table.
struct FirmwareFlashFile {
  const char* flash_file;
  int32_t type;
};

constexpr size_t kFirmwareFlashFileCount = 30;
extern const FirmwareFlashFile FirmwareFlashFileTable[kFirmwareFlashFileCount];

// The camera flash file of the first row with the type; null when the type
// has none.
const char* FindFirmwareFlashFile(int32_t type);

class FW_Updater {
 public:
  static constexpr size_t kSelectionTextSize = 512;

  FW_Updater(const FW_Updater&) = delete;
  FW_Updater& operator=(const FW_Updater&) = delete;

  // Operations, in the order of the table of operations (slots 0 to 22).
  virtual void SelectCameraOnBus(int32_t index);
  virtual void SelectCameraByPath(const char* instance_path);
  virtual void SelectCameraBySN(const char* serial_number);
  virtual void SelectCameraByLocation(const char* location_path);
  virtual void ListOfCamerasLocations();
  virtual void DiffFirmwareContent();
  [[nodiscard]] virtual bool GetU3VFlag(char* text);
  [[nodiscard]] virtual bool GetCurrentFirmwareVersion(char* buffer, size_t length);
  [[nodiscard]] virtual bool UpdateFirmware();
  [[nodiscard]] virtual bool VerifyFirmware();
  [[nodiscard]] virtual bool EmergencyBoot();
  virtual void ResetCamera();
  [[nodiscard]] virtual bool DumpFlash();
  [[nodiscard]] virtual bool ExtractData();
  [[nodiscard]] virtual bool InsertData();
  [[nodiscard]] virtual bool IsUpdatePossible();
  [[nodiscard]] virtual bool IsDataUpgradeNeeded();
  [[nodiscard]] virtual bool UpgradeFirmware();
  virtual void SetNewFirmwareVersion(const char* version);
  virtual void GetCameraModel(char* buffer, size_t length);
  virtual void SetLedBlinkCumberAfterInfo(uint32_t count);
  virtual void SetCameraHandle(KVHANDLE handle);
  virtual void GetLatestAvailableEEPROMDataVersion(char* buffer, size_t length);
  // Slots 23 and 24 (complete and deleting destructor).
  virtual ~FW_Updater();

  // Settings. The file name is not copied: the text must outlive its use.
  void SetFileName(const char* file_name) { file_name_ = file_name; }
  void SetFileNotScrambled() { scrambled_ = false; }
  void SetProgressCallback(FwProgressCallback callback, void* context) {
    progress_callback_ = callback;
    progress_context_ = context;
  }
  void SetFirmwareStart(uint32_t start) { firmware_start_ = start; }
  void SetFirmwareEnd(uint32_t end) { firmware_end_ = end; }
  [[nodiscard]] uint32_t GetFirmwareStart() const { return firmware_start_; }
  [[nodiscard]] uint32_t GetFirmwareEnd() const { return firmware_end_; }
  void SetFirmwareType(int32_t type) { firmware_type_ = type; }
  void SetAccessKey(uint32_t key) { access_key_ = key; }
  [[nodiscard]] uint32_t GetAccessKey() const { return static_cast<uint32_t>(access_key_); }
  void SetCameraType(int32_t camera_type) { camera_type_ = camera_type; }

  // Calls the progress callback with the percent and its context, when one
  // is set.
  void ReportProgress(unsigned int percent);

  // Copy of the first type row whose name equals the text (case-sensitive);
  // an all-zero row when none does.
  static FirmwareTypeInfo GetFirmwareTypeId(const char* name);
  // Copy of the first type row with the id; an all-zero row when none has it.
  static FirmwareTypeInfo GetFirmwareTypeInfo(int32_t id);
  // Name of the first type row with the id; "" when none has it.
  static std::string GetFirmwareTypeName(int32_t id);

  // Loads and checks the updater's file as a binary image (the hex-file
  // flag is not applied). Types 30, 50, 51 and 53 have no file. Returns true
  // or throws.
  [[nodiscard]] bool CheckFirmwareFile();

  // ---- the camera's firmware operation log (fw_operation_log.cpp) ----
  // The log is the camera flash file "FwOperationLog.zip", an archive with
  // the one member "FwOperationLog.txt": the log text and a NUL. Logging
  // never fails the operation that logs: failures are printed and the line
  // is lost.
  static constexpr const char* kLogFlashFile = "FwOperationLog.zip";
  static constexpr const char* kLogMember = "FwOperationLog.txt";
  // Composition buffer of a free-form message, its NUL included; a longer
  // message is cut.
  static constexpr size_t kLogMessageSize = 1024;

  // Appends "FW prog of <type> [<digest>] <state>" (or without the digest)
  // for the updater's file. Only the texts FirmwareImageFile::LoadFile
  // throws while the digest is taken reach the caller.
  void LogFirmwareOperation(int32_t type, const char* state);
  void LogMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Opens the updater's camera through a fresh camera object, appends the
  // line and closes the camera.
  void AppendCameraLog(const char* text);
  // Opens the camera the selection members name: the index, else the serial
  // number, else the instance path, else the location path.
  [[nodiscard]] bool OpenCameraForLog(FwCameraAccess& camera);
  // The read-append-write cycle on the open camera; closes it.
  void WriteCameraLog(FwCameraAccess& camera, const char* text);
  // The local time as "%Y-%m-%d %H%M%S".
  static std::string GetTimestamp();
  // The archive of the text (and its NUL) in a new malloc'ed buffer that the
  // caller frees; on failure the outputs stay as they were.
  static void PackFwLog(uint8_t** buffer, size_t* size, const char* text);
  // The member of the archive in a new malloc'ed buffer that the caller
  // frees; on failure the outputs stay as they were.
  static void UnpackFwLog(const void* data, size_t size, char** text, size_t* text_size);

 protected:
  FW_Updater();

  const char* file_name_ = nullptr;
  const char* patch_file_name_ = nullptr;
  const char* output_file_name_ = nullptr;
  int32_t firmware_type_ = 0;
  bool scrambled_ = true;
  bool hex_file_ = false;
  bool hex_text_ = false;
  bool serial_text_ = false;
  int32_t camera_type_ = 0;
  int32_t camera_index_ = -1;
  char serial_number_[kSelectionTextSize] = {};
  char instance_path_[kSelectionTextSize] = {};
  char location_path_[kSelectionTextSize] = {};
  FwProgressCallback progress_callback_ = nullptr;
  void* progress_context_ = nullptr;
  uint64_t access_key_ = 0;
  uint32_t firmware_start_ = 0;
  uint32_t firmware_end_ = 0;
};
