#include "app/controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "app/app_settings.h"
#include "app/camera_api.h"
#include "app/command_line.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kInfoTextSize = 4096;
constexpr uint32_t kScanTimeWarningMs = 200;

void SetGlobalInt(const char* name, int32_t value) {
  // The globals only tune how the camera API opens cameras (and every open
  // sets them again); a camera opens without them.
  (void)CamApi().SetParamInt(nullptr, name, value);
}

// One device-list text; prints the error line and answers false on failure.
[[nodiscard]] bool ReadDeviceInfo(uint32_t index, const char* name, const char* label, std::string* text) {
  std::vector<char> buffer(kInfoTextSize, '\0');
  uint32_t size = kInfoTextSize;
  uint32_t type = kvTypeString;
  const int32_t code = CamApi().GetDeviceInfo(index, name, buffer.data(), &size, &type);
  if (code != KV_OK) {
    PrintApiError(label, code);
    return false;
  }
  buffer.back() = '\0';
  *text = buffer.data();
  return true;
}

}  // namespace

void PrintApiError(const char* label, int32_t code) {
  std::printf("ERROR: ");
  std::printf("Error after %s (%d)\n", label, static_cast<int>(code));
}

bool FileHasData(const char* path) {
  if (path == nullptr) return false;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  bool has_data = false;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    has_data = std::ftell(file) > 0;
  }
  std::fclose(file);
  return has_data;
}

int32_t MessageBox(const char* text, const char* title, int32_t type) {
  constexpr int32_t kYesNo = 4;
  constexpr int32_t kYes = 6;
  if (type == kYesNo) {
    std::printf("%s: %s (y/n):\n", title, text);
    std::fflush(stdout);
    const int first = std::getchar();
    int c = first;
    while (c != '\n' && c != EOF) {
      c = std::getchar();
    }
    return first == 'y' ? kYes : 0;
  }
  std::printf("%s: %s\n", title, text);
  return 0;
}

kvCam_Controller::kvCam_Controller() {
  software_.SetDownloadDirectory(Settings().working_dir);
  for (auto& item : items_) {
    item = std::make_unique<kvCam>();
  }
  status_mutex_ = CreateMutex(nullptr, FALSE, nullptr);
  hardware_scan_mutex_ = CreateMutex(nullptr, FALSE, nullptr);
  if (status_mutex_ == nullptr || hardware_scan_mutex_ == nullptr) {
    // Clean-up before the throw below, which is the failure answered.
    if (status_mutex_ != nullptr) (void)CloseHandle(status_mutex_);
    if (hardware_scan_mutex_ != nullptr) (void)CloseHandle(hardware_scan_mutex_);
    throw std::runtime_error("kvCam_Controller: cannot create its mutexes");
  }
}

kvCam_Controller::~kvCam_Controller() {
  // The controller is gone either way: a handle that fails to close is lost.
  (void)CloseHandle(status_mutex_);
  (void)CloseHandle(hardware_scan_mutex_);
}

bool kvCam_Controller::RequestRescan() {
  ready_ = false;
  rescan_requested_ = true;
  return true;
}

bool kvCam_Controller::ScanIfRequested() {
  if (!rescan_requested_) {
    return true;
  }
  rescan_requested_ = false;
  ready_ = false;
  issue_count_ = 0;

  SetStatus("Enumerating cameras");
  SetGlobalInt("cam_enum_golden_enabled", 1);
  EnumerateDevices();

  // A failed bus scan is listed as an internal issue by the scan itself, and the diagnosis runs
  // without the hardware description.
  SetStatus("Scanning buses");
  (void)ScanHardware();

  SetStatus("Diagnosing issues");
  CheckPackageAndDrivers();

  SetStatus("");
  ready_ = true;
  return true;
}

bool kvCam_Controller::IsScanNeeded() {
  const DWORD start = GetTickCount();
  uint32_t count = 0;
  const int32_t code = CamApi().GetNumberDevices(&count);
  const DWORD elapsed = GetTickCount() - start;
  // A count the camera API could not give is no change of the cameras.
  if (code != KV_OK) return false;
  if (elapsed > kScanTimeWarningMs) {
    std::printf("kvCam_Controller::IsScanNeeded - API devices:%d scan time:%dms\n",
                static_cast<int>(count), static_cast<int>(elapsed));
  }
  if (count == last_device_count_) {
    count_changes_ = 0;
  } else {
    ++count_changes_;
  }
  return count_changes_ > 2;
}

void kvCam_Controller::EnumerateDevices() {
  uint32_t count = 0;
  // A list the camera API could not give is not an empty one: the items and
  // the count of the last scan stay as they were.
  const int32_t count_code = CamApi().GetNumberDevices(&count);
  if (count_code != KV_OK) {
    PrintApiError("kvGetNumberDevices", count_code);
    return;
  }
  last_device_count_ = count;

  std::vector<std::string> seen(count);
  for (uint32_t d = 0; d < count; ++d) {
    std::string serial;
    std::string location;
    std::string instance;
    if (!ReadDeviceInfo(d, "device_sn", "kvGetDeviceInfo(KV_PRM_DEVICE_SN)", &serial)) continue;
    if (!ReadDeviceInfo(d, "device_loc_path", "kvGetDeviceInfo(KV_PRM_DEVICE_LOCATION_PATH)",
                        &location)) {
      continue;
    }
    if (!ReadDeviceInfo(d, "device_inst_path", "kvGetDeviceInfo(KV_PRM_DEVICE_INSTANCE_PATH)",
                        &instance)) {
      continue;
    }
    if (location.empty() && instance.empty()) {
      std::printf("Device could not be enumerated via its hardware path %d\n", static_cast<int>(d));
      continue;
    }
    seen[d] = location.empty() ? instance : location;

    const std::string order = std::to_string(d);
    kvCam* item = nullptr;
    if (!location.empty()) item = GetCameraByLocationPath(location.c_str());
    if (item == nullptr) item = GetCameraByInstancePath(instance.c_str());
    if (item != nullptr) {
      // A decimal number always fits.
      (void)item->SetParamValue("order_id", order.c_str());
      continue;
    }

    item = GetFreeCamera();
    if (item == nullptr) continue;
    // A path too long to store is refused with a printed line: the camera is then opened by its
    // other path, and an item left with neither fails to open and is given back below. A serial
    // number too long to store leaves the item without one.
    if (!location.empty()) (void)item->SetParamValue("deviceLocPath", location.c_str());
    if (!instance.empty()) (void)item->SetParamValue("devicePath", instance.c_str());
    if (!serial.empty()) (void)item->SetParamValue("serial number", serial.c_str());
    MarkListChanged();
    item->SetState(kvCam::kStateRead);
    // A decimal number always fits.
    (void)item->SetParamValue("order_id", order.c_str());

    if (!OpenAndReadCamera(item)) {
      std::vector<char> text(kInfoTextSize, '\0');
      // The names are the device list's: a value too long to store is refused with a printed line
      // and the item keeps what it had.
      if (CamApi().GetDeviceInfoString(d, "device_name", text.data(), kInfoTextSize) == KV_OK) {
        text.back() = '\0';
        const std::string name = text.data();
        (void)item->SetParamValue("model name", name.c_str());
        if (!name.empty()) (void)item->SetParamValue("camera family", name.substr(0, 2).c_str());
      }
      std::fill(text.begin(), text.end(), '\0');
      if (CamApi().GetDeviceInfoString(d, "device_inst_path", text.data(), kInfoTextSize) == KV_OK) {
        text.back() = '\0';
        (void)item->SetParamValue("devicePath", text.data());
      }
      ReportUnreadFirmware(item);
    }
    MeasureUsbPath(item);
  }

  // Cameras that are gone give their items back. An empty path of an item
  // matches nothing, so a device whose entry stayed empty keeps no stale item.
  for (auto& slot : items_) {
    kvCam* item = slot.get();
    if (!item->IsUsed()) continue;
    const std::string location = item->GetParamText("deviceLocPath");
    const std::string instance = item->GetParamText("devicePath");
    bool present = false;
    for (const std::string& entry : seen) {
      if ((!location.empty() && location == entry) || (!instance.empty() && instance == entry)) {
        present = true;
        break;
      }
    }
    if (!present) item->Release();
  }
}

int32_t kvCam_Controller::OpenCamera(kvCam* item, KVHANDLE* handle) {
  SetGlobalInt("new_process_chain_enable", 1);
  SetGlobalInt("cam_sensor_init_disabled", 1);
  SetGlobalInt("auto_bandwidth_calculation", 0);
  const std::string location = item->GetParamText("deviceLocPath");
  if (!location.empty()) {
    return CamApi().OpenDeviceBy(KV_OPEN_BY_LOC_PATH, location.c_str(), handle);
  }
  const std::string instance = item->GetParamText("devicePath");
  return CamApi().OpenDeviceBy(KV_OPEN_BY_INST_PATH, instance.c_str(), handle);
}

bool kvCam_Controller::ScanHardware() {
  MutexHold hold(hardware_scan_mutex_);
  try {
    const std::string file = Settings().HwArchFile();
    if (!ScanToXML(file)) {
      // A file left by an earlier scan does not describe this host now.
      std::remove(file.c_str());
    }
    if (hardware_scan_.Load(file)) {
      return true;
    }
    // An issue the full list (50) has no room for is lost; the scan is answered failed all the
    // same.
    (void)ReportInternalIssue(2051, 2, "", "", "");
  } catch (const std::exception& error) {
    (void)ReportInternalIssue(2050, 2, "", "", error.what());
  }
  return false;
}

bool ChooseWorkingDirectory(std::string* why) {
  const std::string shared = Settings().working_dir;
  const std::string own = shared + "-" + std::to_string(::geteuid());
  std::string reasons;
  const auto use = [](const std::string& folder) {
    Settings().working_dir = folder;
    KV_LOG(KV_DL_TRACE, "kvADM working folder: %s\n", folder.c_str());
    return true;
  };
  const auto refused = [&reasons](const std::string& folder, const std::string& reason) {
    KV_LOG(KV_DL_TRACE, "kvADM working folder %s not used: %s\n", folder.c_str(), reason.c_str());
    if (!reasons.empty()) reasons += "; ";
    reasons += folder + ": " + reason;
  };
  for (const std::string& folder : {shared, own}) {
    std::string reason;
    if (CreateWorkingDirectory(folder, &reason)) return use(folder);
    refused(folder, reason);
  }
  // Both names are taken by someone else: a fresh folder of our own, made
  // under a name nobody can have put there before.
  const std::string pattern = own + "-XXXXXX";
  std::string fresh = pattern;
  if (::mkdtemp(fresh.data()) == nullptr) {
    refused(pattern, std::strerror(errno));
  } else {
    std::string reason;
    if (CreateWorkingDirectory(fresh, &reason)) {
      std::printf("kvADM works in the new private folder %s\n", fresh.c_str());
      return use(fresh);
    }
    refused(fresh, reason);
  }
  if (why != nullptr) *why = reasons;
  return false;
}

bool kvCam_Controller::CreateTempDirectory() {
  const std::string& folder = Settings().working_dir;
  if (CreateWorkingDirectory(folder)) {
    return true;
  }
  std::printf("ERROR: ");
  std::printf("Failed to create kvADM temp directory %s\n", folder.c_str());
  return false;
}

void kvCam_Controller::SetStatus(const char* text) {
  MutexHold hold(status_mutex_);
  std::printf("\n------- kvCam_Controller::SetStatus - %s --------\n", text);
  std::strncpy(status_, text, sizeof(status_) - 1);
  status_[sizeof(status_) - 1] = '\0';
}

void kvCam_Controller::MarkListChanged() {
  std::printf("Change was made - kvCamList");
  list_changed_ = true;
}

kvCam* kvCam_Controller::GetCameraByID(int32_t index) const {
  if (index < 0 || index >= kMaxCameras) {
    throw std::runtime_error("GetCameraByID - invalid ID");
  }
  return items_[index].get();
}

kvCam* kvCam_Controller::GetFreeCamera() const {
  for (const auto& item : items_) {
    if (item->GetState() == kvCam::kStateFree) return item.get();
  }
  return nullptr;
}

kvCam* kvCam_Controller::GetCameraBySerialNumber(const char* serial) const {
  if (serial == nullptr) return nullptr;
  for (const auto& item : items_) {
    if (item->GetParamText("serial number") == serial) return item.get();
  }
  return nullptr;
}

kvCam* kvCam_Controller::FindCameraBySN(const std::string& serial) const {
  for (const auto& item : items_) {
    if (item->GetSerialNumber() == serial) return item.get();
  }
  return nullptr;
}

kvCam* kvCam_Controller::GetCameraByLocationPath(const char* path) const {
  if (path == nullptr || *path == '\0') return nullptr;
  for (const auto& item : items_) {
    if (item->GetLocationPath() == path) return item.get();
  }
  return nullptr;
}

kvCam* kvCam_Controller::GetCameraByInstancePath(const char* path) const {
  if (path == nullptr || *path == '\0') return nullptr;
  for (const auto& item : items_) {
    if (item->GetInstancePath() == path) return item.get();
  }
  return nullptr;
}

int32_t kvCam_Controller::GetCameraIndex(const kvCam* item) const {
  for (int32_t i = 0; i < kMaxCameras; ++i) {
    if (items_[i].get() == item) return i;
  }
  return -1;
}
