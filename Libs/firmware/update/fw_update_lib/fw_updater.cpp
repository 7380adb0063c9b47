/*
 * Holds the tables of firmware types and flash files with their lookups, the base versions of the
 * camera operations, and the check of a firmware file before use. The tables are generated from
 * .def files, and compile-time checks keep their row counts and name lengths in step with the
 * declarations. The base camera operations only throw FW_Exception with a text naming the
 * operation. Lookups by type return a default record for an unknown type, whereas
 * CheckFirmwareFile reports a bad file by throwing.
 */
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"

#include <cstring>

#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"
#include "platform/discard.h"

// The same .def file is included again below to count rows and to measure names, each time with
// another meaning of FW_TYPE. A nonzero log_flag makes LogFirmwareOperation put an MD5 prefix into
// the log line, except for the types it excludes.
const FirmwareTypeInfo FirmwareTypeTable[kFirmwareTypeCount] = {
#define FW_TYPE(name, id, flag, log_flag) {name, id, flag, log_flag},
#include "Libs/firmware/update/fw_update_lib/firmware_types.def"
#undef FW_TYPE
};

// Row order matters if a type occurs twice, because FindFirmwareFlashFile returns the first match.
const FirmwareFlashFile FirmwareFlashFileTable[kFirmwareFlashFileCount] = {
#define FW_FLASH_FILE(flash_file, type) {flash_file, type},
#include "Libs/firmware/update/fw_update_lib/firmware_flash_files.def"
#undef FW_FLASH_FILE
};

namespace {

// Row counts of the data files, checked against the declared table sizes
// (an array initialiser may hold fewer rows than its size).
constexpr size_t kFirmwareTypeRows = 0
#define FW_TYPE(name, id, flag, log_flag) +1
#include "Libs/firmware/update/fw_update_lib/firmware_types.def"
#undef FW_TYPE
    ;
// Too many rows would already fail in the array definition; this catches too few, which would
// leave default-filled rows at the end of the table.
static_assert(kFirmwareTypeRows == kFirmwareTypeCount, "firmware_types.def must have 30 rows");

// Each row adds "+1", so three rows would expand to 0 +1 +1 +1, which is 3.
constexpr size_t kFirmwareFlashFileRows = 0
#define FW_FLASH_FILE(flash_file, type) +1
#include "Libs/firmware/update/fw_update_lib/firmware_flash_files.def"
#undef FW_FLASH_FILE
    ;
static_assert(kFirmwareFlashFileRows == kFirmwareFlashFileCount,
              "firmware_flash_files.def must have 30 rows");

// Every name fits its 20-byte field with the terminator.
[[nodiscard]] constexpr bool TypeNamesFit() {
  // Reads the literals from the .def file rather than the table, so the check can run at compile
  // time.
  constexpr const char* kNames[] = {
#define FW_TYPE(name, id, flag, log_flag) name,
#include "Libs/firmware/update/fw_update_lib/firmware_types.def"
#undef FW_TYPE
  };
  for (const char* name : kNames) {
    size_t length = 0;
    while (name[length] != '\0') ++length;
    // The terminator needs one of the 20 bytes: a name of 19 characters passes, one of 20 is
    // refused.
    if (length >= sizeof(FirmwareTypeInfo::name)) return false;
  }
  return true;
}
static_assert(TypeNamesFit(), "a firmware type name does not fit its field");

// Texts of the base versions of the operations.
constexpr const char* kSelectCameraOnBus =
    "Function SelectCameraOnBus is not implemented for this camera.";
constexpr const char* kSelectCameraByPath =
    "Function SelectCameraByPath is not implemented for this camera.";
constexpr const char* kSelectCameraBySN =
    "Function SelectCameraBySN is not implemented for this camera.";
constexpr const char* kSelectCameraByLocation =
    "Function SelectCameraByLocation is not implemented for this camera.";
// This text and the next point the user to the --kvapi option; the others only name the operation.
constexpr const char* kListOfCamerasLocations =
    "Function ListOfCamerasLocations is not implemented. Try --kvapi";
constexpr const char* kDiffFirmwareContent =
    "Function DiffFirmwareContent is not implemented. Try --kvapi";
constexpr const char* kGetU3VFlag = "Function GetU3VFlag is not implemented for this camera.";
constexpr const char* kGetCurrentFirmwareVersion =
    "Function GetCurrentFirmwareVersion is not implemented for this camera.";
constexpr const char* kUpdateFirmware =
    "Function UpdateFirmware is not implemented for this camera.";
constexpr const char* kVerifyFirmware =
    "Function VerifyFirmware is not implemented for this camera.";
constexpr const char* kEmergencyBoot = "Function EmergencyBoot is not implemented for this camera.";
constexpr const char* kResetCamera = "Function ResetCamera is not implemented for this camera.";
constexpr const char* kDumpFlash = "Function DumpFlash is not implemented for this camera.";
constexpr const char* kExtractData = "Function ExtractData is not implemented for this camera.";
constexpr const char* kInsertData = "Function InsertData is not implemented for this camera.";
constexpr const char* kIsUpdatePossible =
    "Function IsUpdatePossible is not implemented for this camera.";
constexpr const char* kIsDataUpgradeNeeded =
    "Function IsDataUpgradeNeeded is not implemented for this camera.";
constexpr const char* kUpgradeFirmware =
    "Function UpgradeFirmware is not implemented for this camera.";
constexpr const char* kSetNewFirmwareVersion =
    "Function SetNewFirmwareVersion is not implemented for this camera.";
constexpr const char* kGetCameraModel =
    "Function GetCameraModel is not implemented for this camera.";
constexpr const char* kSetLedBlinkCumberAfterInfo =
    "Function SetLedBlinkCumberAfterInfo is not implemented for this camera.";
constexpr const char* kSetCameraHandle =
    "Function SetCameraHandle is not implemented for this camera.";
constexpr const char* kGetLatestAvailableEEPROMDataVersion =
    "Function GetLatestAvailableEEPROMDataVersion is not implemented for this camera.";

constexpr const char* kInvalidFilename = "Invalid filename";
constexpr const char* kErrorChecksumFile = "Error checksum file";

}  // namespace

// Searches from the first row and returns null for a type without a flash file, so the result must
// be tested before it is used as a string.
const char* FindFirmwareFlashFile(int32_t type) {
  for (const FirmwareFlashFile& row : FirmwareFlashFileTable) {
    if (row.type == type) return row.flash_file;
  }
  return nullptr;
}

FW_Updater::FW_Updater() = default;

FW_Updater::~FW_Updater() = default;

// The base operations from here down to GetLatestAvailableEEPROMDataVersion never return normally.
// Callers therefore get an exception for an unsupported operation, not a false that could be taken
// for a real answer.
void FW_Updater::SelectCameraOnBus(int32_t) { throw FW_Exception(kSelectCameraOnBus); }
void FW_Updater::SelectCameraByPath(const char*) { throw FW_Exception(kSelectCameraByPath); }
void FW_Updater::SelectCameraBySN(const char*) { throw FW_Exception(kSelectCameraBySN); }
void FW_Updater::SelectCameraByLocation(const char*) {
  throw FW_Exception(kSelectCameraByLocation);
}
void FW_Updater::ListOfCamerasLocations() { throw FW_Exception(kListOfCamerasLocations); }
void FW_Updater::DiffFirmwareContent() { throw FW_Exception(kDiffFirmwareContent); }
bool FW_Updater::GetU3VFlag(char*) { throw FW_Exception(kGetU3VFlag); }
// The output buffer is left untouched, here and in the other base operations that take one, so its
// content means nothing after the exception.
bool FW_Updater::GetCurrentFirmwareVersion(char*, size_t) {
  throw FW_Exception(kGetCurrentFirmwareVersion);
}
bool FW_Updater::UpdateFirmware() { throw FW_Exception(kUpdateFirmware); }
bool FW_Updater::VerifyFirmware() { throw FW_Exception(kVerifyFirmware); }
bool FW_Updater::EmergencyBoot() { throw FW_Exception(kEmergencyBoot); }
void FW_Updater::ResetCamera() { throw FW_Exception(kResetCamera); }
bool FW_Updater::DumpFlash() { throw FW_Exception(kDumpFlash); }
bool FW_Updater::ExtractData() { throw FW_Exception(kExtractData); }
bool FW_Updater::InsertData() { throw FW_Exception(kInsertData); }
bool FW_Updater::IsUpdatePossible() { throw FW_Exception(kIsUpdatePossible); }
bool FW_Updater::IsDataUpgradeNeeded() { throw FW_Exception(kIsDataUpgradeNeeded); }
bool FW_Updater::UpgradeFirmware() { throw FW_Exception(kUpgradeFirmware); }
void FW_Updater::SetNewFirmwareVersion(const char*) { throw FW_Exception(kSetNewFirmwareVersion); }
void FW_Updater::GetCameraModel(char*, size_t) { throw FW_Exception(kGetCameraModel); }
void FW_Updater::SetLedBlinkCumberAfterInfo(uint32_t) {
  throw FW_Exception(kSetLedBlinkCumberAfterInfo);
}
void FW_Updater::SetCameraHandle(KVHANDLE) { throw FW_Exception(kSetCameraHandle); }
void FW_Updater::GetLatestAvailableEEPROMDataVersion(char*, size_t) {
  throw FW_Exception(kGetLatestAvailableEEPROMDataVersion);
}

// Without a registered callback this does nothing. The context pointer is handed back as it was
// stored, and percent is passed on without a range check.
void FW_Updater::ReportProgress(unsigned int percent) {
  // A progress report is a notice to the caller: its answer does not change
  // the update.
  if (progress_callback_ != nullptr) kv_discard(progress_callback_(percent, progress_context_));
}

// The match is exact and case-sensitive. A null or unknown name gives a default record instead of
// an exception, so the caller has to recognise that case from the record itself.
FirmwareTypeInfo FW_Updater::GetFirmwareTypeId(const char* name) {
  if (name != nullptr) {
    for (const FirmwareTypeInfo& row : FirmwareTypeTable) {
      if (std::strcmp(row.name, name) == 0) return row;
    }
  }
  return FirmwareTypeInfo{};
}

// The reverse lookup, by number, with the same default record for an unknown id.
// LogFirmwareOperation takes its log_flag from here, and GetFirmwareTypeName its text.
FirmwareTypeInfo FW_Updater::GetFirmwareTypeInfo(int32_t id) {
  for (const FirmwareTypeInfo& row : FirmwareTypeTable) {
    if (row.id == id) return row;
  }
  return FirmwareTypeInfo{};
}

// The record is a temporary, but it lives until the returned string has copied the name out of it.
std::string FW_Updater::GetFirmwareTypeName(int32_t id) { return GetFirmwareTypeInfo(id).name; }

// Returns true or throws, never false. The firmware type, the file name and the scrambling flag
// must be set beforehand, as they are read from the object.
bool FW_Updater::CheckFirmwareFile() {
  // The descriptor, the two flags and the restore information carry no file.
  if (firmware_type_ == 30 || firmware_type_ == 50 || firmware_type_ == 51 ||
      firmware_type_ == 53) {
    // Leaves before file_name_ is looked at, so these types pass even when no file name was given.
    return true;
  }
  FirmwareImageFile image;
  image.Init();
  if (!scrambled_) image.SetNotScrambled();
  // Null and empty names are refused here, so the loader never receives them.
  if (file_name_ == nullptr || file_name_[0] == '\0') throw FW_Exception(kInvalidFilename);
  // LoadFile raises on a file it cannot load; its answer is always true
  (void)image.LoadFile(file_name_);
  // A file that loads can still carry a wrong checksum. Here that stops the caller with an
  // exception, while LogFirmwareOperation only prints a message and skips the log line.
  if (!image.VerifyChecksum()) throw FW_Exception(kErrorChecksumFile);
  image.Release();
  return true;
}
