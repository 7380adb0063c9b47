// What the user said on kvADM's command line, and the exit code the job
// leaves for the process. The entry point feeds the parser one word at a
// time: option words without their leading '-', and value words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One row of the firmware type table.
struct FirmwareTypeOption {
  std::string name;
  int32_t id = 0;
  bool forced = false;
  std::string file_name;
};

class KVADM_CommandLine {
 public:
  static constexpr size_t kSerialNumberSize = 4096;
  static constexpr size_t kPathSize = 8192;

  // Every switch off, texts empty, exit code 0, the 11 firmware type rows.
  KVADM_CommandLine();
  virtual ~KVADM_CommandLine() = default;

  // Parses one word. An unknown option prints the usage text and a value
  // word that no option expects prints "Unidentified parameter"; both end
  // the process with exit status 1. The last-word flag changes nothing.
  virtual void ParseArgument(const char* word, bool is_option, bool is_last);

  [[nodiscard]] int32_t GetExitCode() const { return exit_code_; }
  void SetExitCode(int32_t code) { exit_code_ = code; }

  [[nodiscard]] bool IsSaveDiag() const { return save_diag_; }
  [[nodiscard]] bool IsDiagPathSet() const { return diag_path_set_; }
  [[nodiscard]] bool IsEmergencyUpdate() const { return emergency_update_; }
  [[nodiscard]] bool IsFwUpdate() const { return fw_update_; }
  [[nodiscard]] bool IsBandwidthDisabled() const { return disable_bandwidth_; }
  [[nodiscard]] bool IsFwCpuNoSign() const { return fw_cpu_no_sign_; }
  [[nodiscard]] bool IsOffline() const { return offline_; }
  const char* GetDiagPath() const { return diag_path_; }
  const char* GetFwUpdateSerialNumber() const { return fw_update_serial_; }

  // Firmware type table; each acts on the first matching row and prints
  // "Wrong firmware type selected <operation> by parameter ..." otherwise.
  [[nodiscard]] int32_t GetFWTypeFromCMD(const char* name);
  void EnableForceProg(int32_t id);
  void SetFWFileName(int32_t id, const char* file_name);
  [[nodiscard]] bool IsFW_Prog_Force(int32_t id);
  std::string GetFW_File(int32_t id);

  const std::vector<FirmwareTypeOption>& FirmwareTypes() const { return firmware_types_; }

  // The usage line, without its line end.
  static const char* UsageText();

 private:
  bool autosolve_ = false;
  bool autoclose_ = false;
  bool disable_bandwidth_ = false;
  bool hide_ui_ = false;
  bool save_diag_ = false;
  bool diag_path_set_ = false;
  bool restore_points_file_set_ = false;
  bool fw_cpu_no_sign_ = false;
  bool internal_tests_ = false;
  bool save_restore_point_ = false;
  bool fw_update_ = false;
  char fw_update_serial_[kSerialNumberSize] = {};
  int32_t exit_code_ = 0;
  int32_t pending_ = 0;
  bool emergency_update_ = false;
  int32_t pending_firmware_type_ = 0;
  bool offline_ = false;
  bool driver_install_ = false;
  bool hw_diag_only_ = false;
  char diag_path_[kPathSize] = {};
  std::vector<FirmwareTypeOption> firmware_types_;
  char restore_points_file_[kPathSize] = {};
};
