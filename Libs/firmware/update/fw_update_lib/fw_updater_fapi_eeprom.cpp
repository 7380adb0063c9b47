// The calibration-data operations of the GenTL-style updater: the data
// update before CPU programming with its backup and update-in-progress flag,
// the version queries, the version rewrite and check of type 16, the dump
// conversion, extraction and insertion through files, the comparison with
// the model's defaults and the content version of the user-set files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "API/wrapper/kvAPIplus_Exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_safe_file.h"
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "XML/parse/browser/XMLBrowser.h"
#include "data_updaters/CalibDataStructureConverter.h"

namespace {

// Names the flash file in each read and write of calibration data below. The user-set query at the
// end takes its file name from the caller instead.
constexpr const char* kEepromFile = "File_EEPROM1";
constexpr size_t kNameSize = 100;
constexpr size_t kSerialSize = 30;
constexpr size_t kCpuVersionSize = 4096;
// Zeroed bytes allocated behind the data in the read buffers. They are not counted in the sizes
// handed on, so the converter and the comparisons see the file's own length.
constexpr size_t kReadSlack = 1024;
constexpr size_t kFactoryVersionSize = 4096;

// Replaces the converter's own text when it refuses the camera's model or its current CPU firmware
// version in UpdateEEPROMData.
constexpr const char* kModelFailure =
    " (CPU).\r\nContact KAVRI-Customer-Support by creating new Issue/Ticket";
constexpr const char* kDataFailure =
    " (EERPOM).\r\nContact KAVRI-Customer-Support by creating new Issue/Ticket";
constexpr const char* kNoNewVersion =
    "New CPU firmware version is not set, please use command line parameter '--new_fw_ver'";
// Filled with the version passed to UpdateEEPROMData first and the stored one second.
constexpr const char* kNewVersionDiffers =
    "New CPU firmware version %s differs from the version %s already set for this update";
constexpr const char* kUpdateAllocation = "Failed to allocate buffer for EEPROM data update";
constexpr const char* kVerifyAllocation = "Failed to allocate buffer for EEPROM data verification";
constexpr const char* kNotPossible =
    "CPU firmware update is not possible due to EEPROM data incompatibility!";
constexpr const char* kBackupCreate = "Failed to create file for EEPROM backup!";
constexpr const char* kBackupRead = "Failed to read EEPROM backup file %s";
constexpr const char* kVerifyFailed =
    "EEPROM verification failed, data stored in camera is not valid";
constexpr const char* kDumpAllocation = "Memory allocation error - dump buffer";
constexpr const char* kDiffAllocation = "Memory allocation error - diff buffer";

// Runs a step and passes its failure on as FW_Exception: a wrapper error as
// its description, a converter or browser text as it was thrown.
template <typename Step>
auto Checked(Step step) -> decltype(step()) {
  // Exceptions of other types, such as an FW_Exception thrown inside the step, pass through with
  // their own text. Steps can therefore be nested, as when a Checked read runs inside another
  // Checked block, without the message changing on the way out.
  try {
    return step();
  } catch (const kvAPIplus_Exception& error) {
    // One byte longer than the longest description and zeroed, so there is room for the
    // terminating NUL.
    char description[kvAPIplus_Exception::kMaxDescriptionLength + 1] = {};
    error.GetDescription(description, sizeof(description));
    throw FW_Exception(description);
  } catch (const char* text) {
    throw FW_Exception(text != nullptr ? text : "");
  }
}

// Model, current and new CPU firmware version of a converter.
void Prepare(CalibDataStructureConverter& converter, const char* model, const char* current,
             const char* next) {
  // The model comes first, then the two firmware versions. Callers that merely look at data pass
  // the same version twice; AskUpgrade is the one that passes a different new version, because its
  // question is about the step between the two.
  converter.SetCameraModel(model);
  converter.SetCurrentFirmwareVersion(current);
  converter.SetPreparedFirmwareVersion(next);
}

// Returns printf-style text of whatever length is needed, so paths and table rows are not cut. The
// attribute lets the compiler check the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy, made before the first
  // call.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative length reports a formatting error and gives an empty string. The pass below then
  // has room for one byte, the NUL that the string already reserves behind its text.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// Copies text with its NUL into the caller's buffer, or throws too_small.
void CopyOut(const std::string& text, char* buffer, size_t length, const char* too_small) {
  // Text is refused rather than cut: "01.02" needs 6 bytes, so a buffer of 5 throws and stays
  // untouched.
  if (text.size() + 1 > length) throw FW_Exception(too_small);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// The converter's data type of an EEPROM file by its size: 0 when none.
[[nodiscard]] uint32_t DataTypeOfSize(long size) {
  // The match is exact. Files of 65280 and 65536 bytes reach past the partition table, which ends
  // at 0xFE00 + 180 = 65204; a file of 16384 bytes stops well before it. Callers refuse 0 as an
  // unexpected size.
  switch (size) {
    case 65280: return kCalibDataModesAndPartition;
    case 65536: return kCalibDataWholeEeprom;
    case 16384: return kCalibDataModesTable;
    default: return 0;
  }
}

[[nodiscard]] long FileSize(const char* path) {
  struct stat info {};
  // Returns -1 for a null path, a missing file and anything that is not a regular file, such as a
  // folder. An empty file gives 0, which DataTypeOfSize then turns down, so the two cases end in
  // different messages.
  if (path == nullptr || ::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<long>(info.st_size);
}

std::string PartitionVersionText(CalibDataStructureConverter& converter) {
  // Takes the version from the table held by the converter, not from the camera. Structure version
  // 3 with mode defaults version 12 gives "03.12". The caller checks that the table is valid
  // before asking.
  uint8_t table[FW_Updater_FAPI::kPartitionTableLength] = {};
  converter.GetRawData(table, sizeof(table), kCalibDataPartitionTable);
  return Format("%02d.%02d", table[kCalibPartitionStructureVersionOffset],
                table[kCalibPartitionModeDefaultsVersionOffset]);
}

}  // namespace

// ---- inputs ----

void FW_Updater_FAPI::SetModelName(const char* name) {
  // A null name keeps the earlier one. A longer name is cut to 199 characters and stays
  // terminated.
  if (name == nullptr) return;
  std::snprintf(model_name_, sizeof(model_name_), "%s", name);
}

void FW_Updater_FAPI::SetEepromVersion(const char* version) {
  // A null version keeps the earlier one. Nine characters fit, enough for the longest pair of
  // version bytes, "255.255", which has seven.
  if (version == nullptr) return;
  std::snprintf(eeprom_version_, sizeof(eeprom_version_), "%s", version);
}

namespace {

// The decimal number at the start of text, as atoi reads it, when it fits
// a version byte.
[[nodiscard]] bool VersionByte(const char* text, uint8_t& value) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number. Parsing stops at the first character that is not a digit:
  // "3.12" gives 3, "256" and "-1" are refused, and text without digits reads as 0.
  errno = 0;
  const long number = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || number < 0 || number > 0xFF) return false;
  value = static_cast<uint8_t>(number);
  return true;
}

}  // namespace

bool FW_Updater_FAPI::SplitVersion(const char* text, uint8_t& major, uint8_t& minor) {
  // True does not by itself mean that a version was read: null and text without a point return
  // here with the outputs unchanged. The callers start both numbers at 0 and put the result to the
  // converter's support check.
  if (text == nullptr) return true;
  const char* point = std::strchr(text, '.');
  if (point == nullptr) return true;
  // Both numbers are parsed into copies first, so "3.300" fails on its minor without leaving 3 in
  // major. "3.12" gives 3 and 12, and "3." gives major 3 with the minor as it was.
  uint8_t new_major = major;
  uint8_t new_minor = minor;
  if (!VersionByte(text, new_major)) return false;
  if (point[1] != '\0' && !VersionByte(point + 1, new_minor)) return false;
  major = new_major;
  minor = new_minor;
  return true;
}

// ---- camera reads ----

bool FW_Updater_FAPI::IsEEPROMOperationSupported(char* version, size_t length) {
  // The camera's name is mapped by the model rules to a firmware type, which selects the version
  // that GetVersion then returns. The version selector stays on that type afterwards.
  char name[kNameSize] = {};
  Checked([&] { camera_->GetCameraName(name, sizeof(name)); });
  uint32_t kv_fw_type = 0;
  // This one failure, a model the rules do not know, becomes false. Errors of the camera calls
  // before and after it are thrown as FW_Exception, so a false result is not a sign of a lost
  // connection.
  try {
    kv_fw_type = FwSettings().model_rules->GetAssocKvFwType(name);
  } catch (const char* text) {
    std::printf("%s\n", text != nullptr ? text : "");
    return false;
  }
  Checked([&] {
    camera_->SetVersionSelector(static_cast<int32_t>(kv_fw_type));
    camera_->GetVersion(version, static_cast<int32_t>(length));
  });
  return true;
}

void FW_Updater_FAPI::RequireEepromSupport(char* version, size_t length, const char* error) {
  // Turns the false of an unknown model into the caller's own message. Camera errors have already
  // left IsEEPROMOperationSupported as exceptions and keep their text.
  if (!IsEEPROMOperationSupported(version, length)) throw FW_Exception(error);
}

uint32_t FW_Updater_FAPI::ReadWholeEeprom(std::unique_ptr<uint8_t[]>& buffer,
                                          const char* allocation_error) {
  return Checked([&] {
    // The key and the file name are set before the size is asked for, because GetFFSFileSize takes
    // no name and answers for the selected file.
    camera_->SetFFSAccessKey(static_cast<int32_t>(FwSettings().flash_keys.eeprom1_key));
    camera_->SetFFSFileName(kEepromFile);
    const uint32_t size = static_cast<uint32_t>(camera_->GetFFSFileSize());
    // Read aside: a refused read leaves the caller's buffer as it was, so a
    // later question reads the camera again instead of an empty copy.
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size_t{size} + kReadSlack]());
    // The nothrow form gives null here. A std::bad_alloc would pass through Checked untranslated
    // and the caller's message would be lost.
    if (!data) throw FW_Exception(allocation_error);
    ReadFlashFile(data.get(), kEepromFile, size, 0);
    // Ownership passes to the caller after the read has succeeded; the returned size leaves out
    // the slack bytes.
    buffer = std::move(data);
    return size;
  });
}

void FW_Updater_FAPI::ReadEepromDumpOnce() {
  // The buffer itself marks whether a read was done, and dump_size_ has meaning only together with
  // it. A failed read leaves the pointer empty, so the next query tries again. DiffFirmwareContent
  // resets the buffer to force a new read.
  if (dump_buffer_) return;
  dump_size_ = ReadWholeEeprom(dump_buffer_, kDumpAllocation);
}

// ---- the data update ----

void FW_Updater_FAPI::UpdateEEPROMData(const char* current_version, const char* new_version) {
  // The safety of the update rests on its order: complete backup, flag 1 on the camera, new image,
  // read-back, flag 0. A stop between setting and clearing the flag leaves 1 on the camera, and
  // the next call then starts from the backup. Moving the flag or the backup within this order
  // breaks that recovery.
  char name[kNameSize] = {};
  char serial[kSerialSize] = {};
  Checked([&] {
    camera_->GetCameraName(name, sizeof(name));
    camera_->GetSerialNumber(serial, sizeof(serial));
  });

  CalibDataStructureConverter converter;
  // The converter's own backups of each upgrade step go beside ours.
  converter.SetBackupFolder(FwSettings().backup_folder);
  // The model is set before the version. A refusal of either one gives the same support message,
  // and nothing has been written to the camera by then.
  try {
    converter.SetCameraModel(name);
    converter.SetCurrentFirmwareVersion(current_version);
  } catch (const char*) {
    throw FW_Exception(kModelFailure);
  }

  const char* given = new_version != nullptr ? new_version : "";
  // The first version given is kept in the object and later calls must agree with it. With "2.26"
  // stored, an empty argument or "2.26" goes on and "2.27" throws. The texts are compared as they
  // are, so "2.26" and "02.26" count as different. With nothing stored and nothing given there is
  // no target and the update stops.
  if (new_firmware_version_[0] == '\0') {
    if (given[0] == '\0') throw FW_Exception(kNoNewVersion);
    std::snprintf(new_firmware_version_, sizeof(new_firmware_version_), "%s", given);
  } else if (given[0] != '\0' && std::strcmp(given, new_firmware_version_) != 0) {
    throw FW_Exception::Formatted(kNewVersionDiffers, given, new_firmware_version_);
  }
  Checked([&] { converter.SetPreparedFirmwareVersion(new_firmware_version_); });

  std::printf("Reading EEPROM data...\n");
  std::unique_ptr<uint8_t[]> data;
  const uint32_t size = ReadWholeEeprom(data, kUpdateAllocation);
  try {
    // Refused data end the update before anything is written, unlike in GetEEPROMDataVersion,
    // which goes on to look at the partition table.
    converter.SetRawData(data.get(), size, kCalibDataWholeEeprom);
  } catch (const char*) {
    throw FW_Exception(kDataFailure);
  }
  // Built from the model and the serial number, with no date or version in it. A later run for the
  // same camera therefore finds the backup that an interrupted run left; a name that changed from
  // run to run would make the restore below impossible.
  const std::string backup = FwOutputPath(
      Format("%s_%s_%s.bin", "eeprom_backup", FwSafeNamePart(name).c_str(),
             FwSafeNamePart(serial).c_str()));
  // The whole image as the converter holds it, and the partition table.
  const uint32_t whole = size < kCalibEepromSize ? size : kCalibEepromSize;
  std::vector<uint8_t> image(whole);
  uint8_t table[kPartitionTableLength] = {};
  // Fetches the table from the converter on each call, so a changed flag or version reaches the
  // camera only once this has run after the setter. It writes 180 bytes, 0xFE00 up to but not
  // including 0xFEB4, and leaves the calibration pages alone.
  auto write_table = [&] {
    Checked([&] {
      converter.GetRawData(table, sizeof(table), kCalibDataPartitionTable);
      EraseWriteFlashFile(table, kEepromFile, sizeof(table), kPartitionTableOffset);
    });
  };
  // Refills image as well as writing it, which is why the verification at the end can compare the
  // camera against image. Changes made in the converter after this call are not part of that
  // comparison.
  auto write_image = [&] {
    Checked([&] {
      converter.GetRawData(image.data(), whole, kCalibDataWholeEeprom);
      EraseWriteFlashFile(image.data(), kEepromFile, whole, 0);
    });
  };

  // A camera without a valid partition table gets the default record with
  // the versions of its current CPU firmware, in the converter's image;
  // true when one was made.
  auto add_default_table = [&] {
    // A valid table is left alone, so calling this a second time after the restore changes nothing
    // when the backup brought its own table.
    if (Checked([&] { return converter.IsPartitionTableValid(); })) return false;
    uint8_t structure = 0;
    uint8_t defaults = 0;
    // The versions are taken for the current CPU firmware before the default record is written,
    // and are then entered into that record.
    Checked([&] {
      structure = converter.GetEepromDataStructVersionForCurrentCpu();
      defaults = converter.GetCameraModeDefaultsVersionForCurrentCpu();
      converter.WriteDefaultPartitionTable();
      converter.SetCalibrationDataStructureVersion(structure);
      converter.SetCameraModeDefaultsVersion(defaults);
    });
    // The versions are printed in hexadecimal here, so 12 appears as 0C, while the version queries
    // print it as 12.
    std::printf("New EEPROM descriptor v %02X.%02X was added/restored...\n", structure, defaults);
    return true;
  };

  // Puts the new table on the camera at once, whether or not an upgrade turns out to be needed.
  if (add_default_table()) {
    write_table();
    // The camera now holds the data read under this table: so does the
    // backup taken below, and a restore of it finds the table again.
    Checked([&] {
      converter.GetRawData(table, sizeof(table), kCalibDataPartitionTable);
    });
    // The table ends at 65024 + 180 = 65204, so a shorter image has no room for it and the buffer
    // stays as read.
    if (whole >= kPartitionTableOffset + sizeof(table)) {
      std::memcpy(data.get() + kPartitionTableOffset, table, sizeof(table));
    }
  }

  // An update interrupted after its flag was set is restored from its
  // backup first, whatever versions the half-written data show: the
  // decision below is taken on the data as they were before that update.
  bool restored = false;
  // The flag comes from the camera's own table, loaded through SetRawData above. Just the value 1
  // starts a restore.
  if (Checked([&] { return converter.GetUpdateInProgressFlag(); }) == 1) {
    std::printf("Restoring EEPROM data from previous update session...\n");
    std::vector<uint8_t> saved;
    // The backup must have the full image size. A missing or short file throws before any of the
    // restore is written, so the flag stays set and the next call arrives here again.
    if (!FwReadRegularFile(backup, saved) || saved.size() != kCalibEepromSize) {
      throw FW_Exception::Formatted(kBackupRead, backup.c_str());
    }
    Checked([&] {
      converter.WriteDefaultPartitionTable();
      // The versions come from the restored data alone: those of the
      // current CPU firmware where its table holds none.
      converter.SetCurrentFirmwareVersion(current_version);
      converter.SetRawData(saved.data(), static_cast<uint32_t>(saved.size()),
                           kCalibDataWholeEeprom);
    });
    // A backup taken without a table (as earlier runs made them) is
    // written back under the default table of the current firmware.
    add_default_table();
    // Puts the saved image back on the camera before the upgrade decision, so the camera holds the
    // old data even when the steps below return early or throw.
    write_image();
    // Keeps the backup step below from running again, since the file on disk already holds the
    // state from before the update.
    restored = true;
  }

  // Returns without an upgrade when the data already suit the new firmware. A table added above or
  // a restored image stays on the camera.
  if (!Checked([&] { return converter.IsDataUpgradeNeeded(); })) {
    // A restored image whose own flag is still set is cleared here.
    if (restored && Checked([&] { return converter.GetUpdateInProgressFlag(); }) != 0) {
      Checked([&] { converter.SetUpdateInProgressFlag(0); });
      write_table();
    }
    return;
  }
  // Throws before the backup is written and the flag is set, so an update that cannot be done does
  // not leave the camera marked as in progress.
  if (!Checked([&] { return converter.IsDataUpgradePossible(); })) throw FW_Exception(kNotPossible);

  // After a restore the existing backup is kept, as it is the source of the data now on the
  // camera.
  if (!restored) {
    std::printf("Creating EEPROM data backup before update...\n");
    // The image as the camera holds it now (as read, with the table a
    // camera without one was given); the backup is complete on disk before
    // the flag that points to it is set.
    FwWriteFileReplacing(backup, data.get(), whole, kBackupCreate);
  }

  // The flag has to be on the camera before the image is erased and rewritten. If power fails
  // during that write, the next run reads 1 and restores instead of judging half-written data.
  Checked([&] { converter.SetUpdateInProgressFlag(1); });
  write_table();

  std::printf("Starting EEPROM data update...\n");
  // The upgrade works on the unpacked pages, so they are unpacked before it and packed again after
  // it. Without the packing step, write_image would not fetch the upgraded values.
  Checked([&] {
    converter.UnpackSensorModesData();
    converter.UpgradeData();
    converter.PackSensorModesData();
  });
  write_image();

  std::printf("EEPROM data update verification...\n");
  // A separate buffer, so the camera's answer cannot overwrite the image it is compared with.
  std::unique_ptr<uint8_t[]> check(new (std::nothrow) uint8_t[size_t{whole} + kReadSlack]());
  if (!check) throw FW_Exception(kVerifyAllocation);
  Checked([&] { ReadFlashFile(check.get(), kEepromFile, whole, 0); });
  // A difference throws with the flag still 1, so the next run goes back to the backup.
  if (std::memcmp(check.get(), image.data(), whole) != 0) throw FW_Exception(kVerifyFailed);

  // The last step, reached once the read-back has matched. Clearing the flag earlier would make a
  // bad image look finished.
  Checked([&] { converter.SetUpdateInProgressFlag(0); });
  write_table();
  std::printf("EEPROM data update finished...\n");
}

// ---- version queries ----

void FW_Updater_FAPI::GetEEPROMDataVersion(char* buffer, size_t length) {
  if (buffer == nullptr) throw FW_Exception("GetEEPROMDataVersion ERROR: Invalid buffer pointer");
  if (length == 0) throw FW_Exception("GetEEPROMDataVersion ERROR: Invalid buffer length");
  char cpu[kCpuVersionSize] = {};
  // Supplies the camera's CPU version text, which the converter needs next to the model to know
  // the data's layout.
  RequireEepromSupport(cpu, sizeof(cpu), "GetEEPROMDataVersion ERROR: Unknown camera model");
  std::printf("Reading EEPROM data...\n");
  // Uses the dump of an earlier query if there is one, so several questions cost one read of the
  // flash file.
  ReadEepromDumpOnce();
  char name[kNameSize] = {};
  Checked([&] { camera_->GetCameraName(name, sizeof(name)); });
  CalibDataStructureConverter converter;
  Checked([&] { Prepare(converter, name, cpu, cpu); });
  try {
    converter.SetRawData(dump_buffer_.get(), dump_size_, kCalibDataWholeEeprom);
  } catch (const char*) {
    // The partition table below decides.
  }
  const std::string text = Checked([&] {
    // The converter may have refused the data above and hold no image, so it is given one before
    // the validity check. Without a valid table the two version bytes mean nothing, hence the
    // exception.
    converter.AllocateCacheIfNeeded();
    if (!converter.IsPartitionTableValid()) {
      throw FW_Exception("GetEEPROMDataVersion ERROR: EEPROM partition data is not valid");
    }
    return PartitionVersionText(converter);
  });
  CopyOut(text, buffer, length, "GetEEPROMDataVersion ERROR: Buffer too small");
}

void FW_Updater_FAPI::GetLatestAvailableEEPROMDataVersion(char* buffer, size_t length) {
  if (buffer == nullptr) {
    throw FW_Exception("GetLatestAvailableEEPROMDataVersion ERROR: Invalid buffer pointer");
  }
  if (length == 0) {
    throw FW_Exception("GetLatestAvailableEEPROMDataVersion ERROR: Invalid buffer length");
  }
  // Reads no calibration data: the answer follows from the camera's model and CPU firmware
  // version. GetEEPROMDataVersion, in contrast, reports what the stored table says, so the two can
  // differ on a camera whose data are behind its firmware.
  char cpu[kCpuVersionSize] = {};
  RequireEepromSupport(cpu, sizeof(cpu),
                       "GetLatestAvailableEEPROMDataVersion ERROR: Unknown camera model");
  char name[kNameSize] = {};
  Checked([&] { camera_->GetCameraName(name, sizeof(name)); });
  CalibDataStructureConverter converter;
  const std::string text = Checked([&] {
    Prepare(converter, name, cpu, cpu);
    return Format("%02d.%02d", converter.GetEepromDataStructVersionForCurrentCpu(),
                  converter.GetCameraModeDefaultsVersionForCurrentCpu());
  });
  CopyOut(text, buffer, length, "GetLatestAvailableEEPROMDataVersion ERROR: Buffer too small");
}

namespace {

enum class UpgradeQuestion { kPossible, kNeeded };

// The converter's answer on a copy of the camera's EEPROM; false when the
// converter does not take the data.
[[nodiscard]] bool AskUpgrade(UpgradeQuestion question, const char* cpu, const char* name,
                const char* new_version, const uint8_t* dump, uint32_t dump_size) {
  // Each question gets a fresh converter, so nothing set up for one answer carries over into the
  // next.
  CalibDataStructureConverter converter;
  Checked([&] { Prepare(converter, name, cpu, new_version); });
  try {
    converter.SetRawData(dump, dump_size, kCalibDataWholeEeprom);
  } catch (const char*) {
    // Both questions get this same answer: data that cannot be read are neither upgradable nor
    // reported as needing an upgrade. Errors outside SetRawData are thrown.
    return false;
  }
  return Checked([&] {
    return question == UpgradeQuestion::kPossible ? converter.IsDataUpgradePossible()
                                                  : converter.IsDataUpgradeNeeded();
  });
}

}  // namespace

bool FW_Updater_FAPI::IsUpdatePossible() {
  // Other firmware types carry no check of calibration data here, so nothing stands in their way.
  // IsDataUpgradeNeeded answers false for them, and the two answers together mean "go on without a
  // data step".
  if (firmware_type_ != 15) return true;
  OpenCamera();
  char cpu[kCpuVersionSize] = {};
  RequireEepromSupport(cpu, sizeof(cpu),
                       "IsUpdatePossible ERROR: operation not supported for camera model");
  std::printf("Reading EEPROM data...\n");
  ReadEepromDumpOnce();
  char name[kNameSize] = {};
  Checked([&] { camera_->GetCameraName(name, sizeof(name)); });
  // Compares the CPU version on the camera with the stored new version, so the new version has to
  // be set before this call.
  return AskUpgrade(UpgradeQuestion::kPossible, cpu, name, new_firmware_version_,
                    dump_buffer_.get(), dump_size_);
}

bool FW_Updater_FAPI::IsDataUpgradeNeeded() {
  // The data question concerns type 15 alone; for the others the camera is not even opened.
  if (firmware_type_ != 15) return false;
  OpenCamera();
  char cpu[kCpuVersionSize] = {};
  RequireEepromSupport(cpu, sizeof(cpu),
                       "IsDataUpgradeNeeded ERROR: operation not supported for camera model");
  std::printf("Reading EEPROM data...\n");
  ReadEepromDumpOnce();
  char name[kNameSize] = {};
  Checked([&] { camera_->GetCameraName(name, sizeof(name)); });
  // Shares the dump buffer with IsUpdatePossible, so asking both questions in a row reads the
  // flash file once.
  return AskUpgrade(UpgradeQuestion::kNeeded, cpu, name, new_firmware_version_,
                    dump_buffer_.get(), dump_size_);
}

// ---- type 16: version rewrite and check ----

bool FW_Updater_FAPI::OperationEEPROMVersionUpdate() {
  char cpu[kCpuVersionSize] = {};
  RequireEepromSupport(cpu, sizeof(cpu), "OperationEEPROMVersionUpdate ERROR: operation not supported");
  char name[kNameSize] = {};
  Checked([&] { camera_->GetCameraName(name, sizeof(name)); });
  // The connected camera's name replaces any name set by the caller, and the final message prints
  // it.
  std::snprintf(model_name_, sizeof(model_name_), "%s", name);
  CalibDataStructureConverter converter;
  Checked([&] { Prepare(converter, model_name_, cpu, cpu); });

  std::printf("Reading EEPROM data...\n");
  std::unique_ptr<uint8_t[]> data;
  const uint32_t size = ReadWholeEeprom(
      data, "OperationEEPROMVersionUpdate ERROR: Failed to allocate buffer for EEPROM version update");
  Checked([&] {
    converter.SetRawData(data.get(), size,
                         use_latest_eeprom_version_ ? kCalibDataModesTable : kCalibDataWholeEeprom);
    if (!converter.IsPartitionTableValid()) converter.WriteDefaultPartitionTable();
  });

  uint8_t structure = 0;
  uint8_t defaults = 0;
  // Two sources for the version: the latest one known for the camera's CPU firmware, or the text
  // set by the caller. The first comes from the converter and needs no support check; the second
  // is checked against the model.
  if (use_latest_eeprom_version_) {
    Checked([&] {
      structure = converter.GetEepromDataStructVersionForCurrentCpu();
      defaults = converter.GetCameraModeDefaultsVersionForCurrentCpu();
    });
    // Written without padding, so 3 and 12 give "3.12". The longest result, "255.255", fits the
    // ten bytes with its NUL.
    std::snprintf(eeprom_version_, sizeof(eeprom_version_), "%0d.%0d", structure, defaults);
  } else {
    if (eeprom_version_[0] == '\0') {
      throw FW_Exception("OperationEEPROMVersionUpdate ERROR: New EEPROM version is not defined");
    }
    // A number that does not fit its byte is no version the camera has.
    if (!SplitVersion(eeprom_version_, structure, defaults) ||
        !Checked([&] { return converter.IsEEPROMStructModeDefaultsVersionSupported(structure, defaults); })) {
      throw FW_Exception(
          "OperationEEPROMVersionUpdate ERROR: Provided EEPROM structure version is not supported "
          "by camera");
    }
  }
  uint8_t table[kPartitionTableLength] = {};
  // The two setters change the table inside the converter, so it is fetched after them and then
  // written. Only the 180 bytes at 0xFE00 go to the camera; the calibration values themselves are
  // not converted.
  Checked([&] {
    converter.SetCalibrationDataStructureVersion(structure);
    converter.SetCameraModeDefaultsVersion(defaults);
    converter.GetRawData(table, sizeof(table), kCalibDataPartitionTable);
    EraseWriteFlashFile(table, kEepromFile, sizeof(table), kPartitionTableOffset);
  });
  std::printf("%s (CPU %s) EEPROM version was successfully updated to %s\n", model_name_, cpu,
              eeprom_version_);
  return true;
}

bool FW_Updater_FAPI::OperationVerifyEEPROMVersions() {
  // Works without a camera, so the CPU version, the model and the EEPROM version must all have
  // been set beforehand. Each missing one names its own command line parameter.
  if (current_firmware_version_[0] == '\0') {
    throw FW_Exception(
        "OperationVerifyEEPROMVersions ERROR: CPU firmware version was not provided, please use "
        "'--cur_fw_ver' parameter");
  }
  if (model_name_[0] == '\0') {
    throw FW_Exception(
        "OperationVerifyEEPROMVersions ERROR: Camera model name was not provided, please use "
        "'--model' parameter");
  }
  if (eeprom_version_[0] == '\0') {
    throw FW_Exception(
        "OperationVerifyEEPROMVersions ERROR: EEPROM version wasnot provided, please use "
        "'--eeprom_ver' parameter");
  }
  CalibDataStructureConverter converter;
  Checked([&] { converter.SetCameraModel(model_name_); });
  // Asked before the version is set below, so an unknown version gets a message with the model and
  // version in it rather than the converter's text.
  if (!Checked([&] { return converter.IsCpuFirmwareVersionSupported(current_firmware_version_); })) {
    throw FW_Exception::Formatted(
        "OperationVerifyEEPROMVersions ERROR: EEPROM update for %s, CPU firmware %s is not "
        "supported\n",
        model_name_, current_firmware_version_);
  }
  Checked([&] {
    converter.SetCurrentFirmwareVersion(current_firmware_version_);
    converter.SetPreparedFirmwareVersion(current_firmware_version_);
  });
  uint8_t structure = 0;
  uint8_t defaults = 0;
  // The converter is asked only when both numbers fit a byte, so "3.300" is refused here without
  // reaching it.
  if (!SplitVersion(eeprom_version_, structure, defaults) ||
      !Checked([&] { return converter.IsEEPROMStructModeDefaultsVersionSupported(structure, defaults); })) {
    throw FW_Exception::Formatted(
        "OperationVerifyEEPROMVersions ERROR: EEPROM update for %s, CPU firmware %s and EEPROM "
        "version %s is not supported\n",
        model_name_, current_firmware_version_, eeprom_version_);
  }
  std::printf("EEPROM update for %s, CPU firmware %s and EEPROM version %s is supported\n",
              model_name_, current_firmware_version_, eeprom_version_);
  return true;
}

// ---- files ----

void FW_Updater_FAPI::ConvertEEPROMDumpData(const uint8_t* data, size_t length) {
  // The two camera queries throw on failure, while the conversion below prints its failure and
  // returns, so a dump already taken is not reported as failed because its text form could not be
  // made.
  char cpu[kCpuVersionSize] = {};
  RequireEepromSupport(cpu, sizeof(cpu), "ConvertEEPROMDumpData ERROR: Unknown camera model");
  char name[kNameSize] = {};
  Checked([&] { camera_->GetCameraName(name, sizeof(name)); });
  // The endings are added to the full dump name: "dump.bin" gives "dump.bin_BorinFormat.txt" and
  // "dump.bin_CalibData.csv".
  const std::string prefix = file_name_ != nullptr ? file_name_ : "";
  try {
    std::printf("Converting EEPROM data  \n");
    CalibDataStructureConverter converter;
    // Gives the converter a table before the versions and the dump are set.
    converter.WriteDefaultPartitionTable();
    Prepare(converter, name, cpu, cpu);
    converter.SetRawData(data, static_cast<uint32_t>(length), kCalibDataWholeEeprom);
    converter.UnpackSensorModesData();
    // The second argument picks the form: false writes the text file, true the CSV.
    converter.WriteUnpackedCalibData((prefix + "_BorinFormat.txt").c_str(), false);
    converter.WriteUnpackedCalibData((prefix + "_CalibData.csv").c_str(), true);
    std::printf("Converting EEPROM data  OK\n");
  } catch (const char* text) {
    if (text != nullptr) std::printf("%s\n", text);
    std::printf("Failed to convert EEPROM calibration file.\n");
  } catch (const std::exception& error) {
    std::printf("%s\n", error.what());
    std::printf("Failed to convert EEPROM calibration file.\n");
  }
}

bool FW_Updater_FAPI::ExtractData() {
  // Works on a file without a camera, so the firmware version, the model and the EEPROM version
  // come from the caller and are checked before the file is touched.
  if (firmware_type_ != 15) throw FW_Exception("FW_Updater_FAPI:ExtractData: Unsupported firmware type");
  if (new_firmware_version_[0] == '\0') {
    throw FW_Exception(
        "FW_Updater_FAPI:ExtractData: New firmware version is not set, use '--new_fw_ver' "
        "parameter with value");
  }
  if (model_name_[0] == '\0') {
    throw FW_Exception(
        "FW_Updater_FAPI:ExtractData: Camera model name is not set, use '--model' parameter with "
        "value");
  }
  if (eeprom_version_[0] == '\0') {
    throw FW_Exception(
        "FW_Updater_FAPI:ExtractData: EEPROM data version is not set, use '--eeprom_ver' "
        "parameter with value");
  }
  std::printf("Extracting EEPROM data  \n");
  // The size decides how the file is read, since the three accepted forms are told apart by length
  // alone.
  const long size = FileSize(file_name_);
  if (size < 0) throw FW_Exception("FW_Updater_FAPI:ExtractData: failed to open EEPROM file");
  const uint32_t type = DataTypeOfSize(size);
  if (type == 0) throw FW_Exception("FW_Updater_FAPI:ExtractData: EEPROM file has unexpected size");

  const std::string base =
      Format("%s_%s_V%s", file_name_, FwSafeNamePart(model_name_).c_str(),
             FwSafeNamePart(eeprom_version_).c_str());
  Checked([&] {
    CalibDataStructureConverter converter;
    Prepare(converter, model_name_, new_firmware_version_, new_firmware_version_);
    // The converter gets its image first and then the caller's EEPROM version, both before the
    // file is read.
    converter.AllocateCacheIfNeeded();
    converter.SetCameraCalibDataVersion(eeprom_version_);
    std::printf("Reading EEPROM data\n");
    converter.ReadRawData(file_name_, type);
    std::printf("Extracting EEPROM data started\n");
    converter.UnpackSensorModesData();
    converter.WriteUnpackedCalibData((base + ".txt").c_str(), false);
    converter.WriteUnpackedCalibData((base + ".csv").c_str(), true);
    std::printf("Extracting EEPROM data  OK\n");
    // A file without a valid table is also saved as ".bin" with a default table carrying the
    // caller's version. The version is set again because the table has just been written anew. The
    // 16384-byte form ends before 0xFE00 and has no place for a table, so no ".bin" is made for
    // it.
    if (!converter.IsPartitionTableValid()) {
      converter.WriteDefaultPartitionTable();
      converter.SetCameraCalibDataVersion(eeprom_version_);
      if (type != kCalibDataModesTable) converter.WriteRawData((base + ".bin").c_str(), type);
    }
  });
  return true;
}

bool FW_Updater_FAPI::InsertData() {
  if (firmware_type_ != 15) throw FW_Exception("FW_Updater_FAPI:InsertData: Unsupported firmware type");
  if (current_firmware_version_[0] == '\0') {
    throw FW_Exception(
        "FW_Updater_FAPI:InsertData: New firmware version is not set, use '--cur_fw_ver' "
        "parameter with value");
  }
  if (model_name_[0] == '\0') {
    throw FW_Exception(
        "FW_Updater_FAPI:InsertData: Camera model name is not set, use '--model' parameter with "
        "value");
  }
  std::printf("Updating EEPROM data from CSV\n");
  // A name set by the caller wins; otherwise it is derived from the input. The EEPROM version is
  // not required here, so without one the derived name ends in "_V_inserted.bin".
  const std::string output =
      output_file_name_ != nullptr && output_file_name_[0] != '\0'
          ? std::string(output_file_name_)
          : Format("%s_%s_V%s_inserted.bin", file_name_ != nullptr ? file_name_ : "",
                   FwSafeNamePart(model_name_).c_str(), FwSafeNamePart(eeprom_version_).c_str());
  Checked([&] {
    CalibDataStructureConverter converter;
    converter.WriteDefaultPartitionTable();
    Prepare(converter, model_name_, current_firmware_version_, current_firmware_version_);
    // The role of the input file depends on the patch file. With a patch, the input is a whole
    // binary image and the patch is the CSV laid over it. Without one, the model's defaults are
    // the base and the input itself is the CSV.
    if (patch_file_name_ != nullptr && patch_file_name_[0] != '\0') {
      std::printf("Extracting EEPROM data from %s\n", file_name_ != nullptr ? file_name_ : "");
      converter.ReadRawData(file_name_, kCalibDataWholeEeprom);
      converter.UnpackSensorModesData();
      std::printf("Applying EEPROM data patch from %s\n", patch_file_name_);
      converter.UpdateAllPagesFromCsv(patch_file_name_);
    } else {
      std::printf("Extracting EEPROM data defaults start\n");
      converter.UnpackSensorModesDefaultsData();
      std::printf("Inserting EEPROM data from CSV\n");
      converter.UpdateAllPagesFromCsv(file_name_);
    }
    std::printf("Storing EEPROM data to packed binary data format\n");
    // The CSV values went into the unpacked pages; packing brings them into the binary image that
    // WriteRawData stores.
    converter.PackSensorModesData();
    converter.WriteRawData(output.c_str(), kCalibDataWholeEeprom);
    std::printf("Packed EEPROM data file was created\n");
  });
  return true;
}

void FW_Updater_FAPI::DiffFirmwareContent() {
  if (firmware_type_ != 15) {
    throw FW_Exception(
        "DiffFirmwareContent ERROR: Operation supported only for EEEPROM1 firmware type");
  }
  // A connected camera fills in the model and the firmware version even when the data come from a
  // file. Without one, the caller must have set both.
  const bool connected = GetConnectedCamerasCount() != 0;
  char cpu[kCpuVersionSize] = {};
  if (connected) {
    OpenCamera();
    RequireEepromSupport(cpu, sizeof(cpu),
                         "DiffFirmwareContent ERROR: operation not supported for camera model");
    // Values set by the caller take precedence over the camera's.
    if (model_name_[0] == '\0') {
      Checked([&] { camera_->GetCameraName(model_name_, sizeof(model_name_)); });
    }
    if (current_firmware_version_[0] == '\0') {
      // The camera's text may hold up to 4095 characters while the member holds 199 and a NUL, so
      // the length is capped before copying: 250 characters keep their first 199.
      const size_t kept = strnlen(cpu, sizeof(current_firmware_version_) - 1);
      std::memcpy(current_firmware_version_, cpu, kept);
      current_firmware_version_[kept] = '\0';
    }
    std::printf("Using camera %s current CPU firmware version %s for diff operation.\n", model_name_,
                current_firmware_version_);
  } else {
    if (model_name_[0] == '\0') {
      throw FW_Exception(
          "FW_Updater_FAPI:DiffFirmwareContent: camera model name not defined, please use "
          "'--model' command line parameter");
    }
    if (current_firmware_version_[0] == '\0') {
      throw FW_Exception(
          "FW_Updater_FAPI:DiffFirmwareContent: firmware version not defined, please use "
          "'--cur_fw_ver' command line parameter");
    }
  }

  CalibDataStructureConverter data;
  CalibDataStructureConverter defaults;
  Checked([&] {
    data.SetCameraModel(model_name_);
    defaults.SetCameraModel(model_name_);
    // The defaults come from the layout; their converter holds an empty
    // image so that its pages can be walked.
    defaults.AllocateCacheIfNeeded();
  });
  // An unsupported version is printed and ends the operation without an exception and without a
  // diff file.
  if (!Checked([&] { return data.IsCpuFirmwareVersionSupported(current_firmware_version_); })) {
    std::printf("DiffFirmwareContent ERROR: EEPROM diff for %s, CPU firmware %s is not supported\n",
                model_name_, current_firmware_version_);
    return;
  }
  Checked([&] {
    // Both converters get the same versions, so their pages and fields follow the same layout and
    // can be compared by index.
    for (CalibDataStructureConverter* converter : {&data, &defaults}) {
      converter->SetCurrentFirmwareVersion(current_firmware_version_);
      converter->SetPreparedFirmwareVersion(current_firmware_version_);
    }
  });

  // A file name takes precedence over the connected camera's data.
  if (file_name_ != nullptr && file_name_[0] != '\0') {
    std::printf("Reading EEPROM data from file: %s\n", file_name_);
    const long size = FileSize(file_name_);
    if (size < 0) {
      throw FW_Exception("FW_Updater_FAPI:DiffFirmwareContent: failed to read EEPROM binary file");
    }
    const uint32_t type = DataTypeOfSize(size);
    if (type == 0) {
      throw FW_Exception("FW_Updater_FAPI:DiffFirmwareContent: EEPROM file has unexpected size");
    }
    Checked([&] { data.ReadRawData(file_name_, type); });
    std::printf("Loading EEPROM data from %s\n", file_name_);
  } else {
    if (!connected) {
      throw FW_Exception(
          "FW_Updater_FAPI:DiffFirmwareContent: No camera connected, cannot run 'diff' operation");
    }
    std::printf("Reading EEPROM data from camera\n");
    // The comparison reads the camera anew, whatever an earlier query read.
    dump_buffer_.reset();
    dump_size_ = ReadWholeEeprom(dump_buffer_, kDiffAllocation);
    Checked([&] { data.SetRawData(dump_buffer_.get(), dump_size_, kCalibDataWholeEeprom); });
  }

  uint8_t structure = 0;
  uint8_t mode_defaults = 0;
  Checked([&] {
    // A version set by the caller is forced on both converters, and the numbers are read back from
    // the data converter for the report. Otherwise they are those belonging to the CPU firmware
    // version.
    if (eeprom_version_[0] != '\0') {
      data.AllocateCacheIfNeeded();
      data.SetCameraCalibDataVersion(eeprom_version_);
      defaults.SetCameraCalibDataVersion(eeprom_version_);
      structure = data.eeprom_version;
      mode_defaults = data.mode_defaults_version;
    } else {
      structure = data.GetEepromDataStructVersionForCurrentCpu();
      mode_defaults = data.GetCameraModeDefaultsVersionForCurrentCpu();
    }
  });
  std::printf("Running diff operation for %s CPU %s EEPROM version %02d.%02d\n", model_name_,
              current_firmware_version_, structure, mode_defaults);
  const std::string diff_path = FwOutputPath(
      Format("%s_CPU_%s_EEPROM_%02d_%02d_diff.txt", FwSafeNamePart(model_name_).c_str(),
             FwSafeNamePart(current_firmware_version_).c_str(), structure, mode_defaults));

  std::printf("Extracting EEPROM data started\n");
  Checked([&] { data.UnpackSensorModesData(); });
  std::printf("Loading EEPROM defaults\n");
  Checked([&] { defaults.UnpackSensorModesDefaultsData(); });
  std::printf("Storing EEPROM defaults diff to file %s\n", diff_path.c_str());

  // The comparison text, page by page. Values are read through the
  // layout's accessors on the field entries themselves: a field whose own
  // name holds a point ("Vdd1.8A") is no image-control bit.
  std::string text;
  int total = 0;
  Checked([&] {
    // The counts come from the data converter; the page loop is also bounded by the pages the
    // defaults hold, so a shorter set of defaults ends it early.
    const uint32_t pages = data.GetPagesCount();
    const uint32_t fields = data.GetFieldsCount();
    // A failed update leaves no layout, refused just below.
    (void)data.UpdateCurrentCalibDataDesc();
    (void)defaults.UpdateCurrentCalibDataDesc();
    const CalibStructureDefinition* layout = data.CurrentCalibDataDesc();
    const CalibStructureDefinition* default_layout = defaults.CurrentCalibDataDesc();
    if (layout == nullptr || default_layout == nullptr) {
      throw FW_Exception("DiffFirmwareContent ERROR: EEPROM data structure definition not available");
    }
    // Initialize is optional in a layout, hence the null checks. It runs before the first
    // GetFieldValue call.
    if (layout->Initialize != nullptr) layout->Initialize();
    if (default_layout->Initialize != nullptr) default_layout->Initialize();
    for (uint32_t page = 0; page < pages && page < defaults.SensorModes().size(); ++page) {
      const CalibFieldDefinition* entries = data.SensorModes()[page]->GetUnpackedData();
      const CalibFieldDefinition* wanted_entries = defaults.SensorModes()[page]->GetUnpackedData();
      std::string lines;
      int changes = 0;
      // The same index is used in both tables. Unnamed fields, "No use" and "Mode_ID" are passed
      // over and do not count as changes.
      for (uint32_t field = 0; field < fields; ++field) {
        const char* field_name = entries[field].name;
        if (field_name == nullptr || field_name[0] == '\0') continue;
        if (std::strcmp(field_name, "No use") == 0 || std::strcmp(field_name, "Mode_ID") == 0) {
          continue;
        }
        const uint32_t value = layout->GetFieldValue(&entries[field]);
        const uint32_t wanted = default_layout->GetFieldValue(&wanted_entries[field]);
        if (value == wanted) continue;
        // The type of the camera's field sets the form of both columns, so 255 and 16 appear
        // either as 0xff and 0x10 or as plain decimals, never mixed within a row.
        const bool hexadecimal = layout->GetFieldType(&entries[field]) == 5;
        const std::string shown = hexadecimal ? Format("0x%x", value) : Format("%u", value);
        const std::string shown_default = hexadecimal ? Format("0x%x", wanted) : Format("%u", wanted);
        // Three left-aligned columns of 20 characters, the same widths as the heading below;
        // change them together.
        lines += Format("%-20s%-20s%-20s\n", field_name, shown.c_str(), shown_default.c_str());
        ++changes;
      }
      // A page without differences leaves no heading in the file. The rows are collected first
      // because the number of changes is printed before them.
      if (changes == 0) continue;
      std::printf("Found %d changes on calibration page %d\n", changes, static_cast<int>(page));
      text += "//-------------------------------------------\n";
      text += Format("Diff page %d\n", static_cast<int>(page));
      text += Format("%-20s%-20s%-20s\n", "Field name", "Value", "Defaults ");
      text += lines;
      total += changes;
    }
  });
  // Written even when nothing differs, which replaces an older diff of the same name with an empty
  // file.
  FwWriteFileReplacing(diff_path, text.data(), text.size(),
                       "FW_Updater_FAPI:DiffFirmwareContent: Failed to create EEPROM diff file");
  std::printf("Diff evaluation finished\n");
  if (total != 0) {
    std::printf("Diff Found %d changes\n", total);
  } else {
    std::printf("No changes found\n");
  }
}

// ---- user-set files ----

void FW_Updater_FAPI::GetVersionFactorySet(const char* flash_file, char* buffer, size_t length) {
  std::vector<uint8_t> content;
  Checked([&] {
    // Uses the access key of the current firmware type rather than the EEPROM key, as the caller
    // names the flash file.
    camera_->SetFFSAccessKey(static_cast<int32_t>(GetAccessKey()));
    camera_->SetFFSFileName(flash_file);
    const int32_t size = camera_->GetFFSFileSize();
    // The size is checked while still signed; a negative value cast to size_t would ask for a huge
    // buffer.
    if (size <= 0) throw FW_Exception("GetVersionFactorySet EROR: Factory set XML is not stored in FFS");
    try {
      // Turned into an FW_Exception here because Checked does not translate std::bad_alloc.
      content.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      throw FW_Exception("GetVersionFactorySet EROR: Memory allocation error - dump buffer");
    }
    ReadFlashFile(content.data(), flash_file, static_cast<uint32_t>(size), 0);
  });
  XMLBrowser browser;
  char version[kFactoryVersionSize + 1] = {};
  constexpr const char* kInvalid =
      "GetVersionFactorySet EROR: parsing UserSet XML failed, structure is not valid";
  try {
    browser.OpenFromMemory(content.data(), content.size());
  } catch (const std::exception&) {
    throw FW_Exception(kInvalid);
  }
  // The browser must stand on the first child of the root before the search, since the path
  // ".//content_version" is relative to the current node.
  if (!browser.GoRoot() || !browser.GoChild()) throw FW_Exception(kInvalid);
  // A missing node leaves the version empty, refused just below.
  (void)browser.GetNodeDataByXPath("content_version", ".//content_version", version,
                                   sizeof(version));
  // The buffer starts zeroed, so an absent node and an empty one end in the same message.
  if (version[0] == '\0') {
    throw FW_Exception("GetVersionFactorySet EROR: factory set version is not defined");
  }
  CopyOut(version, buffer, length,
          "GetVersionFactorySet EROR: provided buffer is too small for factory set version string");
}
