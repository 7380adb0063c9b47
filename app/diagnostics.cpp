// The diagnosis pass of a scan and the issue list it fills.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "app/app_settings.h"
#include "app/controller.h"
#include "app/firmware_updater_factory.h"
#include "app/value_text.h"
#include "platform/version_file.h"

namespace {

constexpr int kPlatformLinux = 2;
constexpr size_t kVersionTextSize = 100;

struct PackageNameEntry {
  int platform;
  int release;
  const char* name;
};

constexpr PackageNameEntry kPackageNames[] = {
    {1, 0, "kavri_win_api_sp_beta"},   {1, 1, "kavri_win_api_sp"},
    {2, 0, "kavri_linux_sp_beta"},     {2, 1, "kavri_linux_sp"},
    {3, 0, "kavri_macos_sp_beta"},     {3, 1, "kavri_macos_sp"},
};
static_assert(sizeof(kPackageNames) / sizeof(kPackageNames[0]) == 6);

const char* PackageName(int platform, int release) {
  for (const PackageNameEntry& entry : kPackageNames) {
    if (entry.platform == platform && entry.release == release) return entry.name;
  }
  return "";
}

// The version items a camera can have, with the issue a newer offer raises.
struct VersionItem {
  const char* name;
  uint32_t issue;
};
constexpr VersionItem kVersionItems[] = {
    {"api package", 3002},    {"firmware CPU", 3003},   {"firmware CPU2", 3003},
    {"firmware CPU3", 3003},  {"firmware FPGA", 3003},  {"firmware FPGA2", 3003},
    {"manifest U3V", 3003},   {"factory set", 3003},
};

// Placeholder texts of cameras seen only as boot loader or damaged flash.
constexpr char kPlaceholderSerial[] = "-";
constexpr char kBootLoaderUsbId[] = "[4B4:F3]";
constexpr char kPciCameraProductId[] = "[1556:1100]";
constexpr char kPcieDriverName[] = "kavri_cam_pcie";
constexpr size_t kFirmwareVersionTextSize = 100;
constexpr int32_t kFirmwareTypeCpu1 = 1;

void CopyField(char* field, size_t size, const char* text) {
  if (text == nullptr) text = "";
  std::strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

// Release flag of an installed version text: the two characters at
// positions 3 and 4 as a decimal number; odd means beta (0), even release.
[[nodiscard]] int ReleaseFlag(const char* installed) {
  char digits[3] = {'0', '0', '\0'};
  if (std::strlen(installed) >= 5) {
    digits[0] = installed[3];
    digits[1] = installed[4];
  }
  return (std::atoi(digits) % 2 != 0) ? 0 : 1;
}

void FillPlaceholder(kvCam* item, const char* model_name, uint32_t state) {
  // Literal names and short values of the placeholder always fit.
  (void)item->SetParamValue("serial number", kPlaceholderSerial);
  (void)item->SetParamValue("firmware CPU", "(invalid)");
  (void)item->SetParamValue("model name", model_name);
  (void)item->SetParamValue("order_id", "0");
  item->SetState(state);
}

}  // namespace

bool kvCam_Controller::NewIssue(uint32_t id, uint32_t level, const char* serial,
                                const char* parameter, bool internal, const char* details) {
  if (issue_count_ >= kMaxIssues) {
    return false;
  }
  std::printf("NewIssue found on camera %s, diag_id:%d, private:%d\n", serial ? serial : "",
              static_cast<int>(id), internal ? 1 : 0);
  IssueRecord& record = issues_[issue_count_];
  record = IssueRecord();
  record.in_use = 1;
  record.level = level;
  record.id = id;
  CopyField(record.serial_number, sizeof(record.serial_number), serial);
  CopyField(record.parameter_name, sizeof(record.parameter_name), parameter);
  record.internal = internal ? 1 : 0;
  CopyField(record.details, sizeof(record.details), details);
  ++issue_count_;
  return true;
}

bool kvCam_Controller::ReportIssue(uint32_t id, uint32_t level, const char* serial,
                                   const char* parameter, const char* details) {
  return NewIssue(id, level, serial, parameter, false, details);
}

bool kvCam_Controller::ReportInternalIssue(uint32_t id, uint32_t level, const char* serial,
                                           const char* parameter, const char* details) {
  return NewIssue(id, level, serial, parameter, true, details);
}

const IssueRecord* kvCam_Controller::LastIssueForParam(kvCam* item, const char* parameter) const {
  const std::string serial = item->GetSerialNumber();
  const IssueRecord* found = nullptr;
  for (uint32_t i = 0; i < issue_count_; ++i) {
    const IssueRecord& record = issues_[i];
    if (serial == record.serial_number && std::strcmp(record.parameter_name, parameter) == 0) {
      found = &record;
    }
  }
  return found;
}

int kvCam_Controller::GetIssueLevelForParam(kvCam* item, const char* parameter) {
  if (item == nullptr || parameter == nullptr) return 0;
  if (item->IsParamVerified(parameter)) return 1;
  const IssueRecord* record = LastIssueForParam(item, parameter);
  return record != nullptr ? static_cast<int>(record->level) : 0;
}

int kvCam_Controller::GetIssueIdForParam(kvCam* item, const char* parameter) {
  if (item == nullptr || parameter == nullptr) return 0;
  if (item->IsParamVerified(parameter)) return 0;
  const IssueRecord* record = LastIssueForParam(item, parameter);
  return record != nullptr ? static_cast<int>(record->id) : 0;
}

bool kvCam_Controller::HasIssue(const char* serial, uint32_t id) const {
  const bool any_camera = serial == nullptr || *serial == '\0';
  for (uint32_t i = 0; i < issue_count_; ++i) {
    const IssueRecord& record = issues_[i];
    if (record.id != id) continue;
    if (any_camera || std::strcmp(record.serial_number, serial) == 0) return true;
  }
  return false;
}

bool kvCam_Controller::HWInfoFindDevice(kvCam* item) {
  const std::string serial = item->GetParamText("serial number", 19);
  std::printf("HWInfoFindDevice started for sn:%s\n", serial.c_str());
  const std::string instance = item->GetParamText("instanceId", 1999);
  // With no hardware description loaded the cursor stays empty and every lookup below finds
  // nothing, which answers false.
  const std::string location = item->GetParamText("deviceLocPath", 1999);

  (void)hardware_scan_.ResetCursor();
  if (hardware_scan_.FindByText(location.c_str())) return true;
  (void)hardware_scan_.ResetCursor();
  if (hardware_scan_.FindByInstancePath(instance.c_str())) return true;
  (void)hardware_scan_.ResetCursor();
  return hardware_scan_.FindByText(serial.c_str());
}

void kvCam_Controller::CheckPackageAndDrivers() {
  char installed[kVersionTextSize] = "(not_installed)";
  const bool installed_read = GetInstalledPackageVersion(
      installed, sizeof(installed), Settings().package_version_file.c_str());
  const char* package_name = PackageName(kPlatformLinux, ReleaseFlag(installed));

  std::string offered;
  // Issues are listed while the list has room (50); one it has no room for is lost and the
  // diagnosis goes on as before. With no hardware description loaded the cursor stays empty and the
  // counts and lookups below find nothing.
  if (software_.GetItemCount() != 0) {
    software_.SetDownloadDirectory(Settings().working_dir);
    Software_Item* item = nullptr;
    char version[kVersionTextSize] = {};
    if (software_.FindItemByShortName(package_name, &item) &&
        item->GetInfo(Software_Item::kVersion, version, kVersionTextSize)) {
      offered = version;
    }
    if (!offered.empty()) {
      if (!installed_read) {
        (void)ReportIssue(3006, 2, "", "api package_avail", offered.c_str());
      } else if (CompareVersionString(offered.c_str(), installed, 0) > 0) {
        (void)ReportIssue(3002, 2, "", "api package_avail", offered.c_str());
      }
    }
  }

  bool camera_exists = false;
  for (auto& slot : items_) {
    kvCam* item = slot.get();
    if (!item->IsUsed()) continue;
    // The version texts are bounded far below the value size.
    (void)item->SetParamValue("api package", installed);
    (void)item->SetParamValue("api package_avail", offered.c_str());
    DiagnoseCamera(item);
    camera_exists = true;
  }

  // PCIe cameras need the kernel driver.
  {
    const std::string devices = "//node[starts-with(businfo, 'pci@') and (contains(vendor, '" +
                                Settings().pci_vendor_id + "') or contains(product, '" +
                                kPciCameraProductId + "'))]";
    const std::string device_count = "count(" + devices + ")";
    const std::string driver_count = "count(" + devices +
                                     "[configuration/setting[@id='driver' and @value='" +
                                     kPcieDriverName + "']])";
    char text[32] = {};
    (void)hardware_scan_.ResetCursor();
    const int device_total =
        hardware_scan_.GetXPathString(device_count.c_str(), text, sizeof(text)) ? std::atoi(text)
                                                                                : 0;
    std::memset(text, 0, sizeof(text));
    const int driver_total =
        hardware_scan_.GetXPathString(driver_count.c_str(), text, sizeof(text)) ? std::atoi(text)
                                                                                : 0;
    if (device_total > 0 && driver_total == 0) {
      (void)ReportIssue(3012, 3, "", "", "");
    }
  }

  if (!camera_exists) {
    (void)ReportIssue(2002, 3, "", "", "");

    uint32_t code = 0;
    (void)hardware_scan_.ResetCursor();
    if (hardware_scan_.FindNode(kBootLoaderUsbId, false, true)) code = 3007;
    if (emergency_mode_) code = 3008;
    if (code != 0) {
      kvCam* item = GetFreeCamera();
      if (item == nullptr) return;
      FillPlaceholder(item, "KAVRI Bootloader", kvCam::kStateBootLoader);
      (void)ReportIssue(code, 3, kPlaceholderSerial, "firmware CPU", "");
    }

    (void)hardware_scan_.ResetCursor();
    if (hardware_scan_.FindNode(Settings().usb_vendor_id.c_str(), false, true)) {
      try {
        // The USB 3.0 updater reaches a camera whose flash file system the
        // camera API cannot use; it is destroyed when this block ends.
        const std::unique_ptr<FW_Updater> updater = CreateFirmwareUpdater("usb3");
        if (updater == nullptr) throw std::runtime_error("no USB 3.0 updater");
        updater->SelectCameraOnBus(0);
        updater->SetFirmwareType(kFirmwareTypeCpu1);
        char version[kFirmwareVersionTextSize] = {};
        if (!updater->GetCurrentFirmwareVersion(version, sizeof(version))) {
          throw std::runtime_error("no firmware version from the USB 3.0 updater");
        }
        kvCam* item = GetFreeCamera();
        if (item == nullptr) return;
        FillPlaceholder(item, "KAVRI Camera", kvCam::kStateFlashRepair);
        (void)ReportIssue(3015, 3, kPlaceholderSerial, "firmware CPU", "");
      } catch (const std::exception&) {
        // The camera cannot be reached this way either: nothing to add.
      }
    }
  }

  MarkListChanged();
}

void kvCam_Controller::DiagnoseCamera(kvCam* item) {
  // The versions are read non-empty before they are marked, so their parameters exist. An
  // issue the full list has no room for is lost.
  const std::string serial = item->GetSerialNumber();
  for (const VersionItem& version_item : kVersionItems) {
    const std::string value = item->GetParamText(version_item.name, 99);
    const std::string offered =
        item->GetParamText((std::string(version_item.name) + "_avail").c_str(), 99);
    if (value.empty() || offered.empty()) continue;
    if (CompareVersionString(value.c_str(), offered.c_str(), 0) >= 0) {
      (void)item->SetParamVerified(version_item.name, true);
    } else {
      (void)ReportIssue(version_item.issue, 2, serial.c_str(), version_item.name, "");
      (void)item->SetParamVerified(version_item.name, false);
    }
  }

  if (hardware_scan_.IsLoaded()) {
    const std::string family = item->GetParamText("camera family", 99);
    CopyDevicePath(item);
    DiagnoseHostCpu(item);
    if (family == "ZK" || family == "ZE" || family == "ZA" || family == "ZN" || family == "ZV") {
      diagnose_USB_camera(item);
    } else if (family == "ZI" || family == "ZO" || family == "ZL") {
      diagnose_pcie_camera(item);
    } else {
      std::printf("WARNING: Camera diagnostics not defined.");
    }
    BuildHardwarePath(item);
  }

  bool has_issue = false;
  for (uint32_t i = 0; i < issue_count_; ++i) {
    const IssueRecord& record = issues_[i];
    if (record.in_use && !record.internal && serial == record.serial_number) {
      has_issue = true;
      break;
    }
  }
  item->SetState(has_issue ? kvCam::kStateDiagnosedIssue : kvCam::kStateDiagnosedOk);
}

void kvCam_Controller::DiagnoseHostCpu(kvCam* item) {
  char vendor[200] = {};
  // A failed read leaves the text empty, which is checked below.
  (void)hardware_scan_.GetXPathString("//node[@class='processor']/vendor", vendor, sizeof(vendor));
  if (vendor[0] == '\0') return;
  if (std::strcmp(vendor, "Intel Corp.") == 0) {
    // Literal values fit, as does a model read into 200 characters; the model was stored just
    // before it is marked.
    (void)item->SetParamValue("cpu-vendor", "Is Intel");
    char model[200] = {};
    if (hardware_scan_.GetXPathString("//node[@class='processor']/version", model,
                                      sizeof(model))) {
      (void)item->SetParamValue("host CPU model", model);
      (void)item->SetParamVerified("host CPU model", true);
    }
  } else {
    (void)item->SetParamValue("cpu-vendor", "Not Intel");
  }
}

void kvCam_Controller::CopyDevicePath(kvCam* item) {
  // A camera whose instance path could not be read keeps the path it was
  // enumerated with.
  if (item->FindParam("instanceId") == nullptr) return;
  const std::string instance = item->GetParamText("instanceId", 4095);
  // The instance path fits: it was stored under its own name from the same text.
  (void)item->SetParamValue("devicePath", instance.c_str());
}
