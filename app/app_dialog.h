// The application object: owns the camera controller, the hardware summary
// and the firmware update driver's state, and runs the one job of a start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/cam_item.h"
#include "app/controller.h"
#include "app/hw_summary.h"
#include "app/secret_text.h"

class KVADM_CommandLine;

// One queued firmware operation of the update driver.
struct FirmwareOperation {
  // Kinds.
  static constexpr int32_t kVerify = 1;
  static constexpr int32_t kUpdate = 2;
  static constexpr int32_t kUpgrade = 5;
  // Sources of the file.
  static constexpr int32_t kSourceServer = 0;
  static constexpr int32_t kSourceRestorePoint = 1;
  static constexpr int32_t kSourceProtocolFlag = 2;

  int32_t kind = 0;
  int32_t type = 0;
  int32_t camera_type = 0;
  std::string name;
  std::string file;
  uint32_t start = 0;
  bool start_set = false;
  uint32_t end = 0;
  bool end_set = false;
  std::string pub_file;
  bool ccd = false;
  std::string way;
  std::string assoc_fw_type;
  std::string url;
  // Restore-point image held in memory (empty: none).
  std::vector<uint8_t> data;
  int32_t source = kSourceServer;
  int32_t protocol = 0;
};

// The file given with "-fw-file" for the type; "" (after the command line's
// "Wrong firmware type selected GetFW_File by parameter %d" line) when none.
std::string GetFW_File(KVADM_CommandLine& command_line, int32_t type);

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
  [[nodiscard]] int32_t GetSelectedCameraIndex() const { return selected_camera_index_; }

  // Update driver: the operation list.
  void ClearFirmwareOperations();
  void AddFirmwareOperation(const FwProgrammingStep& step);
  void QueueOperation(int32_t kind, int32_t type);
  void QueueUpdate(int32_t type) { QueueOperation(FirmwareOperation::kUpdate, type); }
  void QueueVerify(int32_t type) { QueueOperation(FirmwareOperation::kVerify, type); }
  [[nodiscard]] bool IsVerifyQueued(int32_t type) const;
  [[nodiscard]] bool IsUpdateQueued(int32_t type) const;
  const std::vector<FirmwareOperation>& Operations() const { return operations_; }

  // Update driver: the whole update of the selected camera, and its
  // preparation and programming (operation 0 update, 1 restore, 2
  // downgrade). True on success or when nothing needed doing.
  [[nodiscard]] bool RunFirmwareUpdate(bool update_requested, int32_t mode);
  [[nodiscard]] bool Do_FWDownloadAndUpdate(int32_t operation, const std::string& date,
                              const std::string& fw_list);
  [[nodiscard]] bool CheckSoftwarePackage();

  // Firmware operations: one operation through the updater its way names;
  // failures are thrown (FW_Exception) with texts that name the item.
  [[nodiscard]] bool FW_Operation(kvCam* camera, const FirmwareOperation& op, int32_t operation);
  [[nodiscard]] bool ZK_FW_Operation(const FirmwareOperation& op, int32_t operation);
  [[nodiscard]] bool Fapi_FW_Operation(const FirmwareOperation& op, int32_t operation);
  [[nodiscard]] bool RunUsb30Operation(int32_t kind, int32_t type, const std::string& file,
                         const std::string& name, int32_t operation);
  [[nodiscard]] bool RunFapiOperation(int32_t kind, int32_t type, const std::string& file,
                        const std::string& name, int32_t operation);
  // The event report of a firmware run; never throws.
  void LogToServer(kvCam* camera, const std::string& text);

  void SetProxy(bool use_proxy, const std::string& proxy, const std::string& user,
                const std::string& password);
  [[nodiscard]] uint32_t GetProtocolSwitch() const { return protocol_switch_; }
  void SetProtocolSwitch(uint32_t selection) { protocol_switch_ = selection; }

  kvCam_Controller& Controller() { return controller_; }
  HardwareSummaryTree& HardwareSummary() { return hardware_summary_; }
  KVADM_CommandLine* CommandLine() { return command_line_; }

 private:
  // Writes the operation-log line through a temporary GenTL-style updater
  // that selects the camera by its serial number.
  void LogToCamera(const std::string& serial, const std::string& text);
  // The end of a successful run, by camera family.
  void ConcludeUpdate(kvCam* camera, const std::string& family, const std::string& device_path);

  // Whether the selected item holds the issue: only its own issues steer
  // the update (an issue of another camera never does).
  [[nodiscard]] bool SelectedItemHolds(kvCam* camera, uint32_t issue_id);

  std::vector<FirmwareOperation> operations_;
  // The serial number the selected item's issues were recorded under (a
  // placeholder's is replaced by the model selector's code).
  std::string issue_serial_;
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
[[nodiscard]] int RunKvAdm(int argc, char** argv);
