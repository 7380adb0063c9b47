// The console tool's record of one camera: named text parameters, its state
// in the scan and diagnosis, the firmware programming steps of its model,
// its flash file listing and its firmware operation log lines.
//
// Failures are thrown as std::runtime_error; what() is owned by the thrown
// object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/node_info.h"
#include "platform/os_layer.h"

constexpr int MAX_PARAMS = 100;

struct CamParam {
  char value[400];
  char name[30];
  bool used;
  bool verified;
};

// One programming step of a camera model (filled from the firmware
// definitions file).
struct FwProgrammingStep {
  std::string published_file;
  std::string kvapi_parameter;
  std::string updater_type;
  std::string description;
  std::string updater_file_name;
  int32_t updater_camera_type = 0;
  int32_t firmware_type = 0;
  std::string item_parameter;
  int32_t u3v = 0;
  bool valid = false;
  uint32_t firmware_start = 0;
  bool firmware_start_given = false;
  uint32_t firmware_stop = 0;
  bool firmware_stop_given = false;
  bool ccd = false;
  int32_t firmware_upgrade = 0;
  std::string associated_firmware_type;
  std::string restore_point_backup_name;
  std::string extra_text;
  int64_t extra_number_1 = 0;
  int64_t extra_number_2 = 0;
  int32_t restore_point_firmware_type = 0;
  int32_t extra_number_3 = 0;
};

struct FlashFileEntry {
  std::string name;
  int32_t size = 0;
};

// Bounded copy used for every stored name and value. Throws "CopyStr: Error
// src is zero" / "CopyStr: Error dest is zero" for null pointers. A source
// that does not fit with its terminator prints "CopyStr: Source string %s is
// too big - max size %d\n", leaves the destination unchanged and answers
// false. The copy is cut at its first control character (1 to 31).
[[nodiscard]] bool CopyStr(char* destination, size_t size, const char* source);

class kvCam {
 public:
  // Item states.
  static constexpr uint32_t kStateFree = 0;
  static constexpr uint32_t kStateRead = 1;
  static constexpr uint32_t kStateDiagnosedOk = 3;
  static constexpr uint32_t kStateDiagnosedIssue = 4;
  static constexpr uint32_t kStateBootLoader = 5;
  static constexpr uint32_t kStateFlashRepair = 6;

  kvCam();
  ~kvCam();
  kvCam(const kvCam&) = delete;
  kvCam& operator=(const kvCam&) = delete;

  // Parameters.
  CamParam* FindParam(const char* name);
  [[nodiscard]] bool GetParamValue(const char* name, char* buffer, size_t length);
  // Stores the value; a new name takes the first unused slot. Throws "SetParamValue
  // - no empty space for new parameters - see MAX_PARAMS" when all are used.
  // A new name of 30 characters or more is refused and takes no slot.
  [[nodiscard]] bool SetParamValue(const char* name, const char* value);
  // The value cut to at most max_characters; empty when absent.
  std::string GetParamText(const char* name, size_t max_characters = 4095);
  [[nodiscard]] int32_t GetParamInt(const char* name);
  float GetParamFloat(const char* name);
  [[nodiscard]] bool SetParamVerified(const char* name, bool verified);
  [[nodiscard]] bool IsParamVerified(const char* name);
  // Name of slot index (0 to 99); empty for an unused slot or a bad index.
  const char* GetParamName(int index) const;
  void ClearParams();

  std::string GetSerialNumber();
  void SetSerialNumber(const char* serial);
  std::string GetLocationPath();
  void SetLocationPath(const char* path);
  std::string GetInstancePath();
  void SetInstancePath(const char* path);

  // State.
  void SetState(uint32_t state) { state_ = state; }
  [[nodiscard]] uint32_t GetState() const { return state_; }
  [[nodiscard]] bool IsUsed() const { return state_ != kStateFree; }
  void Release();

  void SetProtocol(int32_t protocol);
  [[nodiscard]] int32_t GetProtocol() const { return protocol_; }
  void SetBandwidth(uint32_t bandwidth) { bandwidth_ = bandwidth; }
  [[nodiscard]] uint32_t GetBandwidth() const { return bandwidth_; }
  void SetUsbPathMeasurements(float idle_voltage, float idle_current, float load_voltage,
                              float load_current);
  // idle voltage, idle current, load voltage, load current.
  const float* GetUsbPathMeasurements() const { return usb_path_; }
  // 1 for the families ZK, ZE, ZN, ZV, ZA; 2 for ZI, ZO, ZL; throws otherwise.
  [[nodiscard]] int32_t GetProgrammingWay();

  // Programming steps.
  void ClearFwDefinitions();
  void AddFwDefinition(const FwProgrammingStep& step);
  std::vector<FwProgrammingStep> GetFwDefinitions() const;
  FwProgrammingStep GetFwDefinitionByType(int32_t firmware_type) const;

  // Flash file listing.
  void ClearFlashFiles();
  void AddFlashFile(const std::string& name, int32_t size);
  [[nodiscard]] size_t GetFlashFileCount() const;
  void GetFlashFile(size_t index, std::string* name, int32_t* size) const;

  // Firmware operation log lines.
  void ClearOperationLog();
  void AddOperationLogLine(const std::string& line);
  [[nodiscard]] size_t GetOperationLogLineCount() const;
  std::string GetOperationLogLine(size_t index) const;

  // The hardware path from the device nearest the root down to the camera.
  std::vector<nodeInfo>& InterfacePath() { return interface_path_; }
  const std::vector<nodeInfo>& InterfacePath() const { return interface_path_; }

 private:
  std::vector<nodeInfo> interface_path_;
  uint32_t state_ = kStateFree;
  CamParam params_[MAX_PARAMS];
  // The value read under the mutex and converted outside it.
  template <typename T>
  T ConvertParam(const char* name, T (*parse)(const char*), const char* type_name);

  HANDLE mutex_ = nullptr;
  uint32_t bandwidth_ = 0;
  int32_t protocol_ = 0;
  float usb_path_[4] = {0, 0, 0, 0};
  std::vector<FwProgrammingStep> steps_;
  std::vector<FlashFileEntry> flash_files_;
  std::vector<std::string> operation_log_;
};
