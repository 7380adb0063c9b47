#include "app/app_dialog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_settings.h"
#include "app/command_line.h"
#include "app/diag_report.h"
#include "app/hw_info.h"
#include "app/issue_table.h"

namespace {

// Camera information the listing prints, in order.
constexpr const char* kInformationParameters[] = {
    "model name",       "sensor model",       "format",
    "serial number",    "device user id",     "hw revision",
    "interface",        "protocol",           "host controller",
    "current bus speed", "PCI bus gen",        "PCI Link Width",
    "Maximum PCI Link Width", "PCI Link Speed", "Maximum PCI Link Speed",
    "TLP size",         "TLP size max.",      "bandwidth",
};
static_assert(sizeof(kInformationParameters) / sizeof(kInformationParameters[0]) == 18);

// Firmware items the listing prints with their available versions.
constexpr const char* kFirmwareParameters[] = {
    "firmware CPU",  "firmware FPGA", "firmware FPGA2", "firmware CPU2",
    "firmware CPU3", "manifest U3V",  "api package",
};
static_assert(sizeof(kFirmwareParameters) / sizeof(kFirmwareParameters[0]) == 7);

// Firmware types the command line can force, in the order they are queued.
constexpr int32_t kForcibleFirmwareTypes[] = {1, 10, 11, 20, 50, 2, 3, 4, 5};

constexpr size_t kValueSize = 400;
constexpr size_t kIssueTextSize = 500;
constexpr size_t kOrderIdSize = 12;
// The controller records this internal issue when the host scan file does not load.
constexpr uint32_t kHostScanFailedIssue = 2051;
// The job could not run at all (as for a usage error): no private working
// folder.
constexpr int32_t kNoWorkingFolderExitCode = 1;

[[nodiscard]] bool IsWarningState(uint32_t state) {
  return state == kvCam::kStateDiagnosedIssue || state == kvCam::kStateBootLoader ||
         state == kvCam::kStateFlashRepair;
}

}  // namespace

CkvADMDlg::CkvADMDlg() { ClearFirmwareOperations(); }

CkvADMDlg::~CkvADMDlg() = default;

kvCam* CkvADMDlg::GetCameraByIndex(int32_t index) { return controller_.GetCameraByID(index); }

kvCam* CkvADMDlg::GetSelectedCamera() { return GetCameraByIndex(selected_camera_index_); }

void CkvADMDlg::PrepareForcedFirmware(int32_t firmware_type) {
  kvCam* camera = GetSelectedCamera();
  if (!command_line_->IsFW_Prog_Force(firmware_type)) return;
  update_requested_ = true;
  AddFirmwareOperation(camera->GetFwDefinitionByType(firmware_type));
}

void CkvADMDlg::RunJob() {
  KVADM_CommandLine& command_line = *command_line_;
  if (command_line.IsEmergencyUpdate()) {
    controller_.SetEmergencyMode();
  }
  controller_.SetCommandLine(command_line_);
  // Another user's folder at the shared path makes way for one of our own;
  // without a private folder nothing is scanned, downloaded or stored.
  std::string refused;
  if (!ChooseWorkingDirectory(&refused)) {
    std::printf("ERROR: ");
    std::printf("No private working folder could be had (%s); kvADM stops.\n", refused.c_str());
    command_line.SetExitCode(kNoWorkingFolderExitCode);
    return;
  }
  if (!controller_.CreateTempDirectory()) {
    command_line.SetExitCode(kNoWorkingFolderExitCode);
    return;
  }
  // Both always answer true; a failed step of the scan is listed as an issue.
  (void)controller_.RequestRescan();
  (void)controller_.ScanIfRequested();
  ReadHardwareSummary(*this);
  std::printf("\n===============================================\n");
  std::printf("\n");

  if (command_line.IsSaveDiag()) {
    DiagReport report(controller_, hardware_summary_);
    const std::string file = command_line.IsDiagPathSet() ? std::string(command_line.GetDiagPath())
                                                          : Settings().default_report_file;
    if (!report.Save(file)) {
      std::printf("Couldn't save report to `%s`!\n", file.c_str());
      command_line.SetExitCode(3);
      return;
    }
    std::printf("Report saved to `%s`.\n\n\n", file.c_str());
  }

  const char* serial = command_line.GetFwUpdateSerialNumber();
  if (serial[0] != '\0') {
    kvCam* camera = controller_.GetCameraBySerialNumber(serial);
    if (camera == nullptr) {
      std::printf("Couldn't find camera with serial number %s!\n", serial);
      command_line.SetExitCode(2);
      return;
    }
    // The item's own slot: the position in the camera API's device list
    // only matches it while no camera has come or gone between scans.
    selected_camera_index_ = controller_.GetCameraIndex(camera);
  }

  for (const int32_t type : kForcibleFirmwareTypes) {
    PrepareForcedFirmware(type);
  }

  if (update_requested_ || command_line.IsFwUpdate() || command_line.IsEmergencyUpdate()) {
    if (!RunFirmwareUpdate(update_requested_, 0)) {
      command_line.SetExitCode(2);
    }
    return;
  }

  std::printf("Detected cameras:\n");
  std::printf("\n");
  for (int32_t index = 0; index < controller_.GetMaxCameras(); ++index) {
    kvCam* camera = controller_.GetCameraByID(index);
    if (camera->GetState() == kvCam::kStateFree) continue;
    std::printf(IsWarningState(camera->GetState()) ? " [!]" : " [ ]");
    for (const char* name : kInformationParameters) {
      const std::string value = camera->GetParamText(name, kValueSize);
      if (value.empty()) continue;
      const int level = controller_.GetIssueLevelForParam(camera, name);
      if (level == 2 || level == 3) std::printf("      !");
      std::printf("\t%s: %s\n", name, value.c_str());
    }
    for (const char* name : kFirmwareParameters) {
      const std::string value = camera->GetParamText(name, kValueSize);
      if (value.empty()) continue;
      char avail_name[30] = {};
      std::snprintf(avail_name, sizeof(avail_name), "%s%s", name, "_avail");
      const std::string available = camera->GetParamText(avail_name, kValueSize);
      const int level = controller_.GetIssueLevelForParam(camera, name);
      if (level == 2 || level == 3) std::printf("      !");
      std::printf("\t%s: %s / %s\n", name, value.c_str(), available.c_str());
    }
    std::printf("\n");
  }

  // The scan's failure is an internal issue: say here that it failed and why.
  for (uint32_t i = 0; i < controller_.GetIssueCount(); ++i) {
    const IssueRecord& record = controller_.GetIssue(i);
    if (!record.in_use || record.id != kHostScanFailedIssue) continue;
    const std::string why = LastScanFailure();
    std::printf("\nThe host hardware scan failed: %s.\n",
                why.empty() ? "its file could not be loaded" : why.c_str());
    break;
  }

  if (controller_.GetIssueCount() == 0) {
    std::printf("\nNo issues were detected.");
    std::printf("\n");
    return;
  }
  std::printf("\nDetected issues:");
  std::printf("\n");
  IssueTable table;
  for (uint32_t i = 0; i < controller_.GetIssueCount(); ++i) {
    const IssueRecord& record = controller_.GetIssue(i);
    if (!record.in_use || record.internal) continue;
    table.Reset();
    if (!table.FindById(static_cast<int32_t>(record.id))) continue;
    std::printf("\n* ");
    if (record.serial_number[0] != '\0') {
      kvCam* camera = controller_.GetCameraBySerialNumber(record.serial_number);
      if (camera != nullptr) {
        std::printf("[%s/%s] ", camera->GetParamText("model name", kValueSize).c_str(),
                    record.serial_number);
      }
    }
    char text[kIssueTextSize + 1] = {};
    // The table found the issue just above and the buffer is given: it
    // answers true.
    (void)table.GetTitle(text, kIssueTextSize);
    std::printf("%s\n", text);
    int number = 1;
    std::memset(text, 0, sizeof(text));
    if (table.GetText(text, kIssueTextSize) && text[0] != '\0') {
      std::printf("  %d). %s\n", number, text);
      ++number;
    }
    for (int32_t n = 0; n < 10; ++n) {
      std::memset(text, 0, sizeof(text));
      if (!table.GetSolution(n, text, kIssueTextSize)) break;
      std::printf("  %d). %s\n", number, text);
      ++number;
    }
  }
}

int RunKvAdm(int argc, char** argv) {
  setenv("LC_ALL", "C", 1);
  CkvADMDlg application;
  KVADM_CommandLine command_line;
  application.SetCommandLine(&command_line);
  for (int i = 1; i < argc; ++i) {
    const bool last = i == argc - 1;
    const char* word = argv[i];
    if (word[0] == '-') {
      command_line.ParseArgument(word + 1, true, last);
    } else {
      command_line.ParseArgument(word, false, last);
    }
  }
  application.RunJob();
  return command_line.GetExitCode();
}
