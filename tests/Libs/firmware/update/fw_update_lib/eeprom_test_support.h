// Helpers of the calibration-data tests of the GenTL-style updater: EEPROM
// images of the converter's test layouts (TestCam01-03) made with the
// converter itself, fake cameras that hold them, the partition table bytes,
// the working directory moved into a temporary folder (the converter keeps
// its own upgrade backups below the working directory) and the printed
// output and error of a call.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/Libs/firmware/update/fw_update_lib/fapi_test_support.h"
#include "tests/support/fake_hw/fake_flash_file_camera.h"
#include "tests/support/temp_dir.h"

namespace eepromtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTableOffset = 0xFE00;
constexpr uint32_t kFlagOffset = kTableOffset + 42;
constexpr uint32_t kStructureOffset = kTableOffset + 116;
constexpr uint32_t kDefaultsOffset = kTableOffset + 117;
constexpr uint32_t kModesTableSize = 0x4000;

// A field of a page set to a value in the converter's units.
struct FieldChange {
  uint32_t page;
  const char* name;
  int32_t value;
};

inline std::string ThrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const char* text) {
    return text;
  }
  return "";
}

// The 64 KB EEPROM image of a model: the layout's mode defaults for the
// version pair with the changes made, and a partition table holding that
// pair (without one when `with_table` is false).
inline Bytes MakeEepromImage(const char* model, const char* cpu, uint8_t structure,
                             uint8_t defaults, const std::vector<FieldChange>& changes,
                             bool with_table = true) {
  Bytes image(kCalibEepromSize, 0xFF);
  const std::string error = ThrownText([&] {
    CalibDataStructureConverter converter;
    converter.SetCameraModel(model);
    converter.SetCurrentFirmwareVersion(cpu);
    converter.SetPreparedFirmwareVersion(cpu);
    converter.WriteDefaultPartitionTable();
    converter.SetCalibrationDataStructureVersion(structure);
    converter.SetCameraModeDefaultsVersion(defaults);
    converter.UnpackSensorModesDefaultsData();
    for (const FieldChange& change : changes) {
      converter.SelectFieldsPage(change.page);
      converter.SelectFieldByName(change.name);
      converter.SetFieldValueInt32(change.value);
    }
    converter.GetRawData(image.data(), kCalibEepromSize, kCalibDataWholeEeprom);
  });
  if (!error.empty()) throw std::runtime_error("MakeEepromImage: " + error);
  if (!with_table) std::fill(image.begin() + kTableOffset, image.begin() + kTableOffset + 0x100, 0xFF);
  return image;
}

// What the converter makes of an image when it upgrades it for the new CPU
// firmware, independently of the updater: the whole packed image.
inline Bytes UpgradedImage(const char* model, const char* current, const char* next,
                           const Bytes& image) {
  Bytes result(kCalibEepromSize, 0);
  const std::string error = ThrownText([&] {
    CalibDataStructureConverter converter;
    converter.SetCameraModel(model);
    converter.SetCurrentFirmwareVersion(current);
    converter.SetPreparedFirmwareVersion(next);
    converter.SetRawData(image.data(), kCalibEepromSize, kCalibDataWholeEeprom);
    converter.UnpackSensorModesData();
    converter.UpgradeData();
    converter.PackSensorModesData();
    converter.GetRawData(result.data(), kCalibEepromSize, kCalibDataWholeEeprom);
  });
  if (!error.empty()) throw std::runtime_error("UpgradedImage: " + error);
  return result;
}

// The value of a field of an image, read with a fresh converter.
inline int32_t FieldOf(const char* model, const char* cpu, const Bytes& image, uint32_t page,
                       const char* name) {
  int32_t value = 0;
  const std::string error = ThrownText([&] {
    CalibDataStructureConverter converter;
    converter.SetCameraModel(model);
    converter.SetCurrentFirmwareVersion(cpu);
    converter.SetPreparedFirmwareVersion(cpu);
    converter.SetRawData(image.data(), static_cast<uint32_t>(image.size()), kCalibDataWholeEeprom);
    converter.UnpackSensorModesData();
    converter.SelectFieldsPage(page);
    converter.SelectFieldByName(name);
    value = converter.GetFieldValueInt32();
  });
  if (!error.empty()) throw std::runtime_error("FieldOf: " + error);
  return value;
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Moves the working directory for the lifetime of the object.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

using fwtest::Capture;
using fwtest::Outcome;

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Fake cameras as the library's cameras with the layouts' own model rules,
// distinct flash keys, a backup folder and the working directory in a
// temporary folder.
class EepromCameraTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kWriteKey = 0x31313131;
  static constexpr uint32_t kEepromKey = 0x02020202;

  EepromCameraTest() {
    std::filesystem::create_directories(backups_);
    FwUpdateSettings settings;
    settings.camera_factory = bus_.Factory();
    settings.flash_keys.write_key = kWriteKey;
    settings.flash_keys.eeprom1_key = kEepromKey;
    settings.backup_folder = backups_.string();
    settings_ = std::make_unique<ScopedFwUpdateSettings>(std::move(settings));
  }

  // A camera of the model with its CPU version (API firmware type 2 of the
  // test layouts) and its EEPROM file, readable with the EEPROM key only.
  fakehw::FakeFlashFileCamera& AddCamera(const std::string& name, const std::string& serial,
                                         const std::string& cpu, const Bytes& eeprom) {
    fakehw::FakeFlashFileCamera& camera = bus_.Add();
    camera.name = name;
    camera.serial = serial;
    camera.location = "fake/loc/" + serial;
    camera.instance_path = "fake/path/" + serial;
    camera.versions[2] = cpu;
    camera.PutFile("File_EEPROM1", eeprom, kEepromKey);
    return camera;
  }

  std::unique_ptr<FW_Updater_FAPI> Updater(const fakehw::FakeFlashFileCamera& camera,
                                           int32_t type = 15) {
    auto updater = std::make_unique<FW_Updater_FAPI>();
    updater->SelectCameraBySN(camera.serial.c_str());
    updater->SetFirmwareType(type);
    return updater;
  }

  // The files of the backup folder (not its EEPROM_Backup directory of
  // the converter's step backups).
  std::vector<std::string> BackupFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(backups_)) {
      if (entry.is_directory()) continue;
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  kvtest::TempDir dir_{"fw_eeprom"};
  std::filesystem::path backups_ = dir_.path() / "backups";
  ScopedWorkingDirectory cwd_{dir_.path()};
  fakehw::FakeFlashFileCameraBus bus_;
  std::unique_ptr<ScopedFwUpdateSettings> settings_;
};

}  // namespace eepromtest
