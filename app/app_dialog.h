// The application object: owns the camera controller, the hardware summary
// and the firmware update driver's state, and runs the one job of a start.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "app/cam_item.h"
#include "app/controller.h"
#include "app/hw_summary.h"
#include "app/secret_text.h"

class KVADM_CommandLine;

// One queued firmware operation of the update driver.
// STAND-IN: the update driver is not built yet; nothing is ever queued.
struct FirmwareOperation {
  FwProgrammingStep step;
};

class CkvADMDlg {
 public:
  CkvADMDlg();
  ~CkvADMDlg();
  CkvADMDlg(const CkvADMDlg&) = delete;
  CkvADMDlg& operator=(const CkvADMDlg&) = delete;

  void SetCommandLine(KVADM_CommandLine* command_line) { command_line_ = command_line; }
  // The main job; its verdict is the command line's exit code.
  void RunJob();
  void PrepareForcedFirmware(int32_t firmware_type);
  kvCam* GetCameraByIndex(int32_t index);
  kvCam* GetSelectedCamera();
  int32_t GetSelectedCameraIndex() const { return selected_camera_index_; }

  // Update driver.
  void ClearFirmwareOperations();
  void AddFirmwareOperation(const FwProgrammingStep& step);
  bool RunFirmwareUpdate(bool update_requested, int32_t mode);

  kvCam_Controller& Controller() { return controller_; }
  HardwareSummaryTree& HardwareSummary() { return hardware_summary_; }
  KVADM_CommandLine* CommandLine() { return command_line_; }

 private:
  std::list<FirmwareOperation> pending_operations_;
  uint32_t protocol_switch_ = 0;
  bool questions_answered_ = false;
  bool update_requested_ = false;
  KVADM_CommandLine* command_line_ = nullptr;
  kvCam_Controller controller_;
  HardwareSummaryTree hardware_summary_;
  int32_t selected_camera_index_ = 0;
  bool use_proxy_ = false;
  std::string proxy_;
  std::string proxy_user_;
  // Wiped when replaced and when the application object goes.
  SecretText proxy_password_;
  uint8_t console_state_[2] = {0, 0};
};

// The entry point's work, for main and for tests that run the program as a
// library: sets LC_ALL, builds the objects, parses the words, runs the job
// and answers the exit code.
int RunKvAdm(int argc, char** argv);
