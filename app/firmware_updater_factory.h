// Makes the firmware updater that a camera's programming steps name: "usb3"
// or "fapi". The controller asks this one factory for every updater it
// needs; tests install their own factory with ScopedFirmwareUpdaterFactory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

class FW_Updater;
class FW_Updater_USB30;

using FirmwareUpdaterFactory =
    std::function<std::unique_ptr<FW_Updater>(const std::string& updater_type)>;

// The updater for the type from the factory in force; null when it makes
// none.
std::unique_ptr<FW_Updater> CreateFirmwareUpdater(const std::string& updater_type);

// The updater as a USB 3.0 updater (whose measurement, driver and
// firmware-running settings the controller uses); null when it is another
// kind.
FW_Updater_USB30* AsUsb30Updater(FW_Updater* updater);

// Replaces the factory and returns the previous one; an empty factory puts
// the default one back.
FirmwareUpdaterFactory InstallFirmwareUpdaterFactory(FirmwareUpdaterFactory factory);

class ScopedFirmwareUpdaterFactory {
 public:
  explicit ScopedFirmwareUpdaterFactory(FirmwareUpdaterFactory factory)
      : previous_(InstallFirmwareUpdaterFactory(std::move(factory))) {}
  ~ScopedFirmwareUpdaterFactory() { InstallFirmwareUpdaterFactory(std::move(previous_)); }
  ScopedFirmwareUpdaterFactory(const ScopedFirmwareUpdaterFactory&) = delete;
  ScopedFirmwareUpdaterFactory& operator=(const ScopedFirmwareUpdaterFactory&) = delete;

 private:
  FirmwareUpdaterFactory previous_;
};
