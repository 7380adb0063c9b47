/*
 * Supplies the default values of the firmware update settings and holds the one process-wide
 * settings object. Model questions are forwarded to CalibDataStructureConverter, the model lists
 * are expanded from .def files at compile time, and cameras come from a replaceable factory.
 * ScopedFwUpdateSettings swaps the whole object and puts the previous one back when it is
 * destroyed.
 */
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"

#include <utility>

#include "Layers/FAL/FAL_Common.h"
#include "Libs/firmware/update/fw_update_lib/fw_camera_kvapi.h"
#include "data_updaters/CalibDataStructureConverter.h"

FwFlashAccessKeys DefaultFwFlashAccessKeys() {
  const FAL_FileAccessKeys keys = FAL_GetDefaultFileAccessKeys();
  FwFlashAccessKeys result;
  result.write_key = keys.level31_key;
  result.eeprom1_key = keys.level2_key;
  return result;
}

bool FwCalibModelRules::IsCameraModelSupported(const char* model_name) {
  return CalibDataStructureConverter::IsCameraModelSupported(model_name);
}

uint32_t FwCalibModelRules::GetAssociatedFwType(const char* model_name) {
  // Stays 0 if the converter returns without writing a value; the two methods below work the same
  // way.
  uint32_t value = 0;
  CalibDataStructureConverter::GetAssociatedFwType(model_name, &value);
  return value;
}

uint32_t FwCalibModelRules::GetAssocKvFwType(const char* model_name) {
  uint32_t value = 0;
  CalibDataStructureConverter::GetAssocKvFwType(model_name, &value);
  return value;
}

uint32_t FwCalibModelRules::GetAccocDevUnitSelector(const char* model_name) {
  uint32_t value = 0;
  CalibDataStructureConverter::GetAccocDevUnitSelector(model_name, &value);
  return value;
}

std::string FwCalibModelRules::GetAssocFfsFileName(const char* model_name) {
  // Zeroed first, so the result is an empty string if the converter writes nothing.
  char name[256] = {};
  CalibDataStructureConverter::GetAssocFfsFileName(model_name, name, sizeof(name));
  return name;
}

// Each row of the .def file expands to one string and a comma; the trailing comma is allowed in a
// braced list.
std::vector<std::string> FwUpdateSettings::DefaultFullCpu1DumpModels() {
  return {
#define FW_DUMP_FC00_MODEL(code) code,
#include "Libs/firmware/update/fw_update_lib/fw_dump_fc00_models.def"
#undef FW_DUMP_FC00_MODEL
  };
}

std::vector<std::string> FwUpdateSettings::DefaultBootloaderType5Models() {
  return {
#define FW_BOOTLOADER_TYPE5_MODEL(name) name,
#include "Libs/firmware/update/fw_update_lib/fw_bootloader_type5_models.def"
#undef FW_BOOTLOADER_TYPE5_MODEL
  };
}

std::function<std::unique_ptr<FwCameraAccess>()> FwUpdateSettings::DefaultCameraFactory() {
  return [] { return std::unique_ptr<FwCameraAccess>(new FwKvApiCamera()); };
}

std::unique_ptr<FwCameraAccess> FwUpdateSettings::MakeCamera() const {
  // An empty std::function would throw when called, so settings with a cleared factory fall back
  // to the default camera.
  if (camera_factory) return camera_factory();
  return DefaultCameraFactory()();
}

FwUpdateSettings& FwSettings() {
  // Built on the first call, which also makes it usable from static initialisers of other source
  // files. Callers share this object by reference, so a change is seen by later readers.
  static FwUpdateSettings settings;
  return settings;
}

// The argument is complete before the current settings are moved out, so it may be a modified copy
// of them. Nested scopes must end in reverse order, or an older state is restored over a newer
// one.
ScopedFwUpdateSettings::ScopedFwUpdateSettings(FwUpdateSettings settings)
    : previous_(std::move(FwSettings())) {
  FwSettings() = std::move(settings);
}

ScopedFwUpdateSettings::~ScopedFwUpdateSettings() { FwSettings() = std::move(previous_); }
