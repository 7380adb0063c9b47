// The console tool's model of the host: 64 camera items, the list of
// detected issues, the hardware description and the software package list.
// It enumerates the cameras through the camera API, scans the host's buses
// and runs the diagnosis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Include/kvFAPI/kvApiTypes.h"
#include "app/cam_item.h"
#include "app/hw_info.h"
#include "app/issue_record.h"
#include "app/software_data_access.h"
#include "platform/os_layer.h"

class KVADM_CommandLine;
class FW_Updater;

// Prints a failed camera API call: "ERROR: Error after %s (%d)\n".
void PrintApiError(const char* label, int32_t code);

// The file opens for reading and holds at least one byte.
[[nodiscard]] bool FileHasData(const char* path);

// Console replacement of a message box. Type 4 asks y/n on standard input
// and answers 6 for a line starting with 'y', else 0; other types print the
// text and answer 0.
[[nodiscard]] int32_t MessageBox(const char* text, const char* title, int32_t type);

// Version text as the update server offers it, in the tool's form: the text
// is split at '.', empty parts are dropped and every part of one character
// gets a leading '0' ("1.2.30" becomes "01.02.30"). An empty text stays.
void NormalizeVersion(std::string& text);

class kvCam_Controller {
 public:
  static constexpr int kMaxCameras = 64;
  static constexpr uint32_t kMaxIssues = 50;

  kvCam_Controller();
  ~kvCam_Controller();
  kvCam_Controller(const kvCam_Controller&) = delete;
  kvCam_Controller& operator=(const kvCam_Controller&) = delete;

  // Scan cycle.
  [[nodiscard]] bool RequestRescan();
  [[nodiscard]] bool ScanIfRequested();
  [[nodiscard]] bool IsScanNeeded();
  void EnumerateDevices();
  [[nodiscard]] int32_t OpenCamera(kvCam* item, KVHANDLE* handle);
  [[nodiscard]] bool OpenAndReadCamera(kvCam* item);
  [[nodiscard]] bool ScanHardware();
  // ZE-family cameras: the USB supply readings at idle and under load,
  // through the USB 3.0 updater; "(not_measured)" in "R(usb) path" when the
  // measurement fails.
  void MeasureUsbPath(kvCam* item);
  // Resets the camera with the item's serial number through the USB 3.0
  // updater and gives it 1000 ms; false (with the reason printed) when that
  // fails.
  [[nodiscard]] bool ResetCamera(kvCam* item);
  void ReportUnreadFirmware(kvCam* item);
  // The update server's data for the camera with the serial number: offered
  // versions and product features; failures become issue 4001.
  void GetDataFromServer(const char* serial);

  // Firmware definitions and versions.
  void ParseFirmwareDefinitions(kvCam* item);
  [[nodiscard]] bool ReadFirmwareVersions(KVHANDLE handle, kvCam* item, const FwProgrammingStep& step);
  // The updater made while one camera is read; null otherwise.
  FW_Updater* GetUpdater() const { return updater_.get(); }

  // Small operations.
  [[nodiscard]] bool CreateTempDirectory();
  void SetStatus(const char* text);
  const char* GetStatus() const { return status_; }
  void MarkListChanged();
  [[nodiscard]] bool IsListChanged() const { return list_changed_; }
  void SetEmergencyMode() { emergency_mode_ = true; }
  [[nodiscard]] bool IsEmergencyMode() const { return emergency_mode_; }
  void SetCommandLine(KVADM_CommandLine* command_line) { command_line_ = command_line; }
  [[nodiscard]] bool IsReady() const { return ready_; }

  // Lookups. GetCameraByID throws "GetCameraByID - invalid ID" outside 0..63.
  kvCam* GetCameraByID(int32_t index) const;
  kvCam* GetFreeCamera() const;
  kvCam* GetCameraBySerialNumber(const char* serial) const;
  kvCam* FindCameraBySN(const std::string& serial) const;
  kvCam* GetCameraByLocationPath(const char* path) const;
  kvCam* GetCameraByInstancePath(const char* path) const;
  // Slot index of an item of this controller, -1 when it is not one.
  [[nodiscard]] int32_t GetCameraIndex(const kvCam* item) const;
  [[nodiscard]] int GetMaxCameras() const { return kMaxCameras; }
  [[nodiscard]] uint32_t GetLastDeviceCount() const { return last_device_count_; }
  // Set by the firmware update driver after a run, so that the next
  // scan-need checks see a changed count.
  void SetLastDeviceCount(uint32_t count) { last_device_count_ = count; }

  // Issue list.
  [[nodiscard]] uint32_t GetIssueCount() const { return issue_count_; }
  void ClearIssues() { issue_count_ = 0; }
  const IssueRecord& GetIssue(uint32_t index) const { return issues_[index]; }
  [[nodiscard]] bool NewIssue(uint32_t id, uint32_t level, const char* serial, const char* parameter,
                bool internal, const char* details);
  [[nodiscard]] bool ReportIssue(uint32_t id, uint32_t level, const char* serial, const char* parameter,
                   const char* details);
  [[nodiscard]] bool ReportInternalIssue(uint32_t id, uint32_t level, const char* serial,
                           const char* parameter, const char* details);
  [[nodiscard]] int GetIssueLevelForParam(kvCam* item, const char* parameter);
  [[nodiscard]] int GetIssueIdForParam(kvCam* item, const char* parameter);
  [[nodiscard]] bool HasIssue(const char* serial, uint32_t id) const;

  // Diagnosis.
  void CheckPackageAndDrivers();
  void DiagnoseCamera(kvCam* item);
  void diagnose_USB_camera(kvCam* item);
  void diagnose_pcie_camera(kvCam* item);
  void DiagnoseHostCpu(kvCam* item);
  void CopyDevicePath(kvCam* item);
  [[nodiscard]] bool HWInfoFindDevice(kvCam* item);

  // Hardware paths (hardware summary).
  void BuildHardwarePath(kvCam* item);
  void RatePathElement(kvCam* item, nodeInfo& entry);

  HWInfo_Handler& HardwareScan() { return hardware_scan_; }
  Software_Data_Access& SoftwareInformation() { return software_; }

 private:
  // The last issue recorded for the item's serial number and the parameter.
  const IssueRecord* LastIssueForParam(kvCam* item, const char* parameter) const;

  bool list_changed_ = false;
  std::unique_ptr<kvCam> items_[kMaxCameras];
  IssueRecord issues_[kMaxIssues];
  uint32_t issue_count_ = 0;
  char status_[100] = {};
  HANDLE status_mutex_ = nullptr;
  bool ready_ = true;
  HWInfo_Handler hardware_scan_;
  HANDLE hardware_scan_mutex_ = nullptr;
  uint32_t last_device_count_ = 1000;
  uint32_t count_changes_ = 0;
  bool rescan_requested_ = false;
  Software_Data_Access software_;
  bool emergency_mode_ = false;
  KVADM_CommandLine* command_line_ = nullptr;
  std::unique_ptr<FW_Updater> updater_;
};
