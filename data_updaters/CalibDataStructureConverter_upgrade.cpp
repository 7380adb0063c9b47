// The data upgrade: whether it is needed and possible, the walk over the
// layouts of the model, the associated firmware items and the backups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "platform/write_all.h"

namespace {

// (structure, mode defaults), structure first.
[[nodiscard]] bool PairAbove(uint8_t structure, uint8_t defaults, uint8_t than_structure, uint8_t than_defaults) {
  return structure > than_structure || (structure == than_structure && defaults > than_defaults);
}

const CalibStructureDefinition* FirstRecordOf(const char* model_name) {
  for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
    if (CalibRecordMatchesModel(i, model_name)) return &CalibStructureDefinitionTable[i];
  }
  return nullptr;
}

const CalibStructureDefinition& AssociatedRecord(const char* method, const char* model_name,
                                                 const void* output) {
  if (model_name == nullptr || output == nullptr) {
    CalibDataStructureConverter::ThrowCDSError(method, "Input value is not valid.", "");
  }
  const CalibStructureDefinition* record = FirstRecordOf(model_name);
  if (record == nullptr) CalibDataStructureConverter::ThrowCDSError(method, "Value is not defined.", "");
  return *record;
}

const char kBackupDirectory[] = "EEPROM_Backup";

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now; false when the close reports an error.
  [[nodiscard]] bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A new 0600 file in the directory under a fresh name beside `name`,
// created exclusively and without following a link: no entry that exists
// already, planted or not, is ever opened. Its name goes to `temporary`.
[[nodiscard]] int CreateTemporary(int directory, const std::string& name, std::string& temporary) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<size_t> digit(0, sizeof(kDigits) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = name + ".tmp.";
    for (int i = 0; i < 8; ++i) temporary += kDigits[digit(random)];
    const int fd = ::openat(directory, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

bool CalibDataStructureConverter::IsDataUpgradeNeeded() {
  if (model_name[0] == '\0') throw "IsDataUpgradeNeeded - model name is not defined";
  if (eeprom_version == 0) throw "IsDataUpgradeNeeded - EEPROM data structure is not defined";
  if (current_fw_version[0] == '\0') throw "IsDataUpgradeNeeded - current firmware version is not defined";
  if (prepared_fw_version[0] == '\0') {
    throw "IsDataUpgradeNeeded - prepared firmware version is not defined";
  }
  uint8_t structure = 0;
  uint8_t defaults = 0;
  if (!FindVersionsForCpu(prepared_fw_version, structure, defaults)) {
    std::printf("IsDataUpgradeNeeded - missing EEPROM data structure definition for %s and new CPU firmware %s",
                model_name, prepared_fw_version);
    std::fflush(stdout);
    return false;
  }
  return structure != eeprom_version || defaults != mode_defaults_version;
}

bool CalibDataStructureConverter::IsDataUpgradePossible() {
  if (model_name[0] == '\0') throw "IsDataUpgradePossible - model name is not defined";
  if (eeprom_version == 0) throw "IsDataUpgradePossible - EEPROM data structure is not defined";
  if (current_fw_version[0] == '\0') {
    throw "IsDataUpgradePossible - current firmware version is not defined";
  }
  if (prepared_fw_version[0] == '\0') {
    throw "IsDataUpgradePossible - prepared firmware version is not defined";
  }
  uint8_t structure = 0;
  uint8_t defaults = 0;
  if (!FindVersionsForCpu(current_fw_version, structure, defaults)) {
    std::printf("IsDataUpgradePossible - missing EEPROM data structure definition for %s and current CPU firmware %s",
                model_name, current_fw_version);
    std::fflush(stdout);
    return false;
  }
  if (!FindVersionsForCpu(prepared_fw_version, structure, defaults)) {
    std::printf("IsDataUpgradePossible - missing EEPROM data structure definition for %s and new CPU firmware %s",
                model_name, prepared_fw_version);
    std::fflush(stdout);
    return false;
  }
  // No updater leads to an older layout: the walk would leave the data in
  // the newest layout of the model, which the new firmware does not read.
  if (PairAbove(eeprom_version, mode_defaults_version, structure, defaults)) {
    std::printf("IsDataUpgradePossible - EEPROM data structure %02d.%02d of %s is newer than %02d.%02d "
                "of new CPU firmware %s",
                eeprom_version, mode_defaults_version, model_name, structure, defaults,
                prepared_fw_version);
    std::fflush(stdout);
    return false;
  }
  return true;
}

void CalibDataStructureConverter::UpgradeData() {
  static const PreconditionTexts kTexts = KV_CALIB_PRECONDITION_TEXTS(UpgradeData);
  CheckPreconditions(kTexts, CacheTest::kFixed, true);
  if (!IsDataUpgradeNeeded()) throw "UpgradeData - Upgrade Not needed";
  if (!IsDataUpgradePossible()) throw "UpgradeData - Upgrade Not possible";

  uint8_t target_structure = 0;
  uint8_t target_defaults = 0;
  // IsDataUpgradeNeeded above found the versions of this same firmware, or
  // this point is not reached.
  (void)FindVersionsForCpu(prepared_fw_version, target_structure, target_defaults);
  uint8_t current_structure = eeprom_version;
  uint8_t current_defaults = mode_defaults_version;

  for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
    const CalibStructureDefinition& record = CalibStructureDefinitionTable[i];
    if (!CalibRecordMatchesModel(i, model_name) ||
        !PairAbove(record.structure_version, record.mode_defaults_version, current_structure,
                   current_defaults)) {
      continue;
    }
    EEPROM_Backup(eeprom_version, mode_defaults_version);
    if (record.UpdateData == nullptr) {
      ThrowCDSError("UpgradeData", "Structure updater is not defined",
                    CalibFormat("%s %02d.%02d", model_name, record.structure_version,
                                record.mode_defaults_version));
    }
    record.UpdateData(sensor_modes, model_name);
    // The pages now hold the record's layout: its pair is written first,
    // so that they are packed with that layout.
    SetCalibrationDataStructureVersion(record.structure_version);
    SetCameraModeDefaultsVersion(record.mode_defaults_version);
    FreeCurrentCalibDataDesc();
    SaveSensorModes();
    if (record.structure_version == target_structure &&
        record.mode_defaults_version == target_defaults) {
      break;
    }
    current_structure = record.structure_version;
    current_defaults = record.mode_defaults_version;
  }
  EEPROM_Backup(eeprom_version, mode_defaults_version);
}

void CalibDataStructureConverter::GetAssociatedFwType(const char* model, uint32_t* fw_type) {
  *fw_type = AssociatedRecord("GetAssociatedFwType", model, fw_type).assoc_fw_type;
}

void CalibDataStructureConverter::GetAssocKvFwType(const char* model, uint32_t* kv_fw_type) {
  *kv_fw_type = AssociatedRecord("GetAssocKvFwType", model, kv_fw_type).assoc_kv_fw_type;
}

void CalibDataStructureConverter::GetAccocDevUnitSelector(const char* model, uint32_t* selector) {
  *selector = AssociatedRecord("GetAccocDevUnitSelector", model, selector).assoc_dev_unit_selector;
}

void CalibDataStructureConverter::GetAssocFfsFileName(const char* model, char* buffer, uint32_t size) {
  static const char kMethod[] = "GetAssocFfsFileName";
  if (size == 0) ThrowCDSError(kMethod, "Input value is not valid.", "");
  const CalibStructureDefinition& record = AssociatedRecord(kMethod, model, buffer);
  const size_t length = strnlen(record.assoc_ffs_file_name, sizeof(record.assoc_ffs_file_name));
  if (length >= size) ThrowCDSError(kMethod, "Input buffer is too small.", "");
  std::memcpy(buffer, record.assoc_ffs_file_name, length);
  buffer[length] = '\0';
}

std::string CalibDataStructureConverter::BackupModelName(const char* model) {
  std::string name = model == nullptr ? "" : model;
  for (char& c : name) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (!kept) c = '_';
  }
  return name;
}

void CalibDataStructureConverter::EEPROM_Backup(uint8_t structure_version,
                                                uint8_t defaults_version) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string directory = backup_folder.empty() || backup_folder == "."
                                    ? std::string(kBackupDirectory)
                                    : backup_folder + "/" + kBackupDirectory;
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    ThrowCDSError("BackupUpgradeStep", "Failed to create EERPOM backup directory", directory);
  }
  const std::string stamp =
      CalibFormat("%d_%02d_%02d_%02d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The model name comes from the camera: it must not lead the path out of
  // the backup directory.
  const std::string name =
      CalibFormat("%s_%s_V%02d.%02d.bin", stamp.c_str(), BackupModelName(model_name).c_str(),
                  structure_version, defaults_version);
  const std::string path = directory + "//" + name;

  // The directory itself, never a link planted at its name (nor a plain
  // file there); everything below goes through this descriptor, so the
  // name cannot be swapped for a link in between.
  Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) ThrowCDSError("WriteRawData", "Failed to open file", path);
  if (!raw_data_cache) ThrowCDSError("WriteRawData", "Data cache was not allocated", "");

  // The image as WriteRawData writes it for the whole EEPROM: the pages
  // saved into the cache first.
  uint32_t base = 0;
  uint32_t size = 0;
  GetDataTypeDescription(kCalibDataWholeEeprom, &base, &size);
  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  GetRawData(image.get(), size, kCalibDataWholeEeprom);

  std::string temporary;
  Descriptor file(CreateTemporary(folder.get(), name, temporary));
  if (file.get() < 0) ThrowCDSError("WriteRawData", "Failed to open file", path);
  // Private whatever the process's file mode mask.
  const bool written = ::fchmod(file.get(), S_IRUSR | S_IWUSR) == 0 &&
                       WriteAllToFd(file.get(), image.get(), size) && ::fsync(file.get()) == 0;
  if (!file.Close() || !written) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    ThrowCDSError("WriteRawData", "Failed to write file", CalibFormat("%s: %u bytes", path.c_str(), size));
  }
  // The rename replaces whatever holds the name, a link included, and the
  // backup appears whole or not at all.
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    ThrowCDSError("WriteRawData", "Failed to write file", CalibFormat("%s: rename failed", path.c_str()));
  }
  ::fsync(folder.get());
}
