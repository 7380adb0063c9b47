/*
 * Creates updaters through a single function object that starts as MakeUpdater and can be swapped.
 * CreateFirmwareUpdater calls whatever is installed at that moment, so a swap changes later calls
 * but not the updaters already handed out. The object is built on first use.
 */
#include "app/firmware_updater_factory.h"

#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "Libs/firmware/update/fw_updater_usb30.h"

namespace {

// The program's updaters: "usb3" the legacy USB 3.0 updater, "fapi" the
// GenTL-style one; no updater for any other text.
std::unique_ptr<FW_Updater> MakeUpdater(const std::string& updater_type) {
  if (updater_type == "usb3") return std::make_unique<FW_Updater_USB30>();
  if (updater_type == "fapi") return std::make_unique<FW_Updater_FAPI>();
  return nullptr;
}

FirmwareUpdaterFactory& Factory() {
  static FirmwareUpdaterFactory factory = MakeUpdater;
  return factory;
}

}  // namespace

std::unique_ptr<FW_Updater> CreateFirmwareUpdater(const std::string& updater_type) {
  return Factory()(updater_type);
}

FW_Updater_USB30* AsUsb30Updater(FW_Updater* updater) {
  return dynamic_cast<FW_Updater_USB30*>(updater);
}

FirmwareUpdaterFactory InstallFirmwareUpdaterFactory(FirmwareUpdaterFactory factory) {
  FirmwareUpdaterFactory previous = std::move(Factory());
  // The move above leaves the stored function unspecified, so both cases have to assign it anew.
  Factory() = factory ? std::move(factory) : FirmwareUpdaterFactory(MakeUpdater);
  return previous;
}
