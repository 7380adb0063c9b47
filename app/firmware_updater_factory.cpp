#include "app/firmware_updater_factory.h"

#include "Libs/firmware/update/fw_update_lib/fw_updater.h"

namespace {

// STAND-IN until the firmware update library offers its updaters to the
// console tool: no updater is made, so the controller reports "ERROR: Failed
// to initialize updater object." for every step that needs one.
std::unique_ptr<FW_Updater> MakeNoUpdater(const std::string&) { return nullptr; }

FirmwareUpdaterFactory& Factory() {
  static FirmwareUpdaterFactory factory = MakeNoUpdater;
  return factory;
}

}  // namespace

std::unique_ptr<FW_Updater> CreateFirmwareUpdater(const std::string& updater_type) {
  return Factory()(updater_type);
}

FirmwareUpdaterFactory InstallFirmwareUpdaterFactory(FirmwareUpdaterFactory factory) {
  FirmwareUpdaterFactory previous = std::move(Factory());
  Factory() = factory ? std::move(factory) : FirmwareUpdaterFactory(MakeNoUpdater);
  return previous;
}
