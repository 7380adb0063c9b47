// The camera as the firmware update library sees it: the calls of the camera
// API class wrapper and of the camera API's device list that the GenTL-style
// updater and the firmware operation log make, and nothing else. The
// default implementation (FwKvApiCamera, fw_camera_kvapi.h) forwards every
// call to a kvAPIplus_Camera and the camera API; tests put a camera of their
// own behind it.
//
// Every call works on the object's camera handle and throws
// kvAPIplus_Exception when the camera refuses it, unless said otherwise.
#pragma once

#include <cstdint>

#include "Include/kvFAPI/kvApiTypes.h"

class FwCameraAccess {
 public:
  virtual ~FwCameraAccess() = default;

  // ---- open and close ----
  virtual void OpenFirst() = 0;
  virtual void OpenByID(int32_t index) = 0;
  virtual void OpenBySN(const char* serial_number) = 0;
  virtual void OpenByPath(const char* instance_path) = 0;
  virtual void OpenByLocation(const char* location_path) = 0;
  // Closes the camera and clears the handle.
  virtual void Close() = 0;
  // The held handle (null when closed), and its replacement by a handle the
  // caller already holds; the replaced handle is not closed.
  virtual KVHANDLE GetHandle() const = 0;
  virtual void SetHandle(KVHANDLE handle) = 0;

  // ---- identity ----
  [[nodiscard]] virtual bool IsExist() = 0;
  virtual void GetCameraName(char* buffer, int32_t length) = 0;
  virtual void GetSerialNumber(char* buffer, int32_t length) = 0;
  virtual void GetDeviceId(char* buffer, int32_t length) = 0;
  [[nodiscard]] virtual int32_t GetModelId() = 0;

  // ---- parameters by name (device_sn, write_file_ffs, api_progress_callback) ----
  virtual void GetKVAPIParamStr(const char* name, char* buffer, int32_t length) = 0;
  virtual void SetKVAPIParamStr(const char* name, const void* data, int32_t size) = 0;

  // ---- camera flash files ----
  virtual void SetFFSAccessKey(int32_t key) = 0;
  virtual void SetFFSFileName(const char* name) = 0;
  virtual void SetFFSFileOffset(int32_t offset) = 0;
  [[nodiscard]] virtual int32_t GetFFSFileSize() = 0;
  // Reads size bytes of the selected file from the selected offset.
  virtual void GetReadFileFFS(char* buffer, int32_t size) = 0;

  // ---- versions ----
  virtual void SetVersionSelector(int32_t selector) = 0;
  virtual void GetVersion(char* buffer, int32_t length) = 0;
  virtual void GetVersionMCU1(char* buffer, int32_t length) = 0;
  virtual void GetVersionMCU2(char* buffer, int32_t length) = 0;
  virtual void GetVersionMCU3(char* buffer, int32_t length) = 0;
  virtual void GetVersionFPGA1(char* buffer, int32_t length) = 0;
  virtual void GetVersionXMLMAN(char* buffer, int32_t length) = 0;

  // ---- reset and device-unit registers ----
  virtual void SetDeviceReset(int32_t value) = 0;
  virtual void SetDeviceUnitSelector(int32_t unit) = 0;
  virtual void SetDeviceUnitRegisterSelector(int32_t reg) = 0;
  [[nodiscard]] virtual int32_t GetDeviceUnitRegister() = 0;

  // ---- LEDs ----
  virtual void SetLEDSelector(int32_t led) = 0;
  virtual void SetLEDMode(int32_t mode) = 0;
  [[nodiscard]] virtual int32_t GetLEDSelector_Minimum() = 0;
  [[nodiscard]] virtual int32_t GetLEDSelector_Maximum() = 0;

  // ---- global parameters (no handle needed) ----
  virtual void EnableCamEnumGoldenEnabled() = 0;
  virtual void DisableAutoBandwidthCalculation() = 0;
  // Never throws; a failed read answers false.
  [[nodiscard]] virtual bool IsCameraSensorInitDisabled() = 0;
  virtual void EnableCameraSensorInitDisabled() = 0;
  virtual void DisableCameraSensorInitDisabled() = 0;
  [[nodiscard]] virtual uint32_t GetNumberOfConnectedCameras() = 0;

  // ---- the device list (camera API codes, never thrown) ----
  [[nodiscard]] virtual int32_t GetNumberDevices(uint32_t* count) = 0;
  [[nodiscard]] virtual int32_t GetDeviceInfoString(int32_t index, const char* name, char* buffer,
                                      int32_t size) = 0;
  [[nodiscard]] virtual int32_t SetDeviceInfoString(int32_t index, const char* name, const char* value,
                                      int32_t size) = 0;
};
