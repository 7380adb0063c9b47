// The default camera of the firmware update library: a kvAPIplus_Camera of
// the camera API class wrapper, and the camera API's device list.
#pragma once

#include "API/wrapper/kvAPIplus_Camera.h"
#include "Libs/firmware/update/fw_update_lib/fw_camera_access.h"

// Adapts the camera API class wrapper to the interface the update library works with, so that
// library code needs no knowledge of the wrapper. Almost every method passes its arguments
// straight to the one camera object held here, and whatever that object throws reaches the caller
// unchanged. The device list methods go around it and return camera API codes instead. Selections
// such as file name, offset, unit or register are made by separate calls, so they have to precede
// the read that depends on them.
class FwKvApiCamera : public FwCameraAccess {
 public:
  FwKvApiCamera() = default;

  void OpenFirst() override { camera_.OpenFirst(); }
  // The interface uses signed numbers and the wrapper an unsigned index, so a negative value
  // arrives as a large one: -1 becomes 0xFFFFFFFF.
  void OpenByID(int32_t index) override { camera_.OpenByID(static_cast<uint32_t>(index)); }
  void OpenBySN(const char* serial_number) override { camera_.OpenBySN(serial_number); }
  void OpenByPath(const char* instance_path) override { camera_.OpenByPath(instance_path); }
  void OpenByLocation(const char* location_path) override {
    camera_.OpenByLocation(location_path);
  }
  void Close() override { camera_.Close(); }
  KVHANDLE GetHandle() const override { return camera_.GetHandle(); }
  // The handle held before is replaced without being closed, so a caller that still needs it
  // closed must fetch it with GetHandle first.
  void SetHandle(KVHANDLE handle) override { camera_.SetHandle(handle); }

  [[nodiscard]] bool IsExist() override { return camera_.IsExist(); }
  void GetCameraName(char* buffer, int32_t length) override {
    camera_.GetCameraName(buffer, length);
  }
  void GetSerialNumber(char* buffer, int32_t length) override {
    camera_.GetSerialNumber(buffer, length);
  }
  void GetDeviceId(char* buffer, int32_t length) override { camera_.GetDeviceId(buffer, length); }
  [[nodiscard]] int32_t GetModelId() override { return camera_.GetModelId(); }

  void GetKVAPIParamStr(const char* name, char* buffer, int32_t length) override {
    camera_.GetKVAPIParamStr(name, buffer, length);
  }
  void SetKVAPIParamStr(const char* name, const void* data, int32_t size) override {
    camera_.SetKVAPIParamStr(name, data, size);
  }

  void SetFFSAccessKey(int32_t key) override { camera_.SetFFSAccessKey(key); }
  void SetFFSFileName(const char* name) override { camera_.SetFFSFileName(name); }
  void SetFFSFileOffset(int32_t offset) override { camera_.SetFFSFileOffset(offset); }
  [[nodiscard]] int32_t GetFFSFileSize() override { return camera_.GetFFSFileSize(); }
  // Reads from the file and offset chosen by SetFFSFileName and SetFFSFileOffset, so both are set
  // before this call.
  void GetReadFileFFS(char* buffer, int32_t size) override { camera_.GetReadFileFFS(buffer, size); }

  void SetVersionSelector(int32_t selector) override { camera_.SetVersionSelector(selector); }
  void GetVersion(char* buffer, int32_t length) override { camera_.GetVersion(buffer, length); }
  void GetVersionMCU1(char* buffer, int32_t length) override {
    camera_.GetVersionMCU1(buffer, length);
  }
  void GetVersionMCU2(char* buffer, int32_t length) override {
    camera_.GetVersionMCU2(buffer, length);
  }
  void GetVersionMCU3(char* buffer, int32_t length) override {
    camera_.GetVersionMCU3(buffer, length);
  }
  void GetVersionFPGA1(char* buffer, int32_t length) override {
    camera_.GetVersionFPGA1(buffer, length);
  }
  void GetVersionXMLMAN(char* buffer, int32_t length) override {
    camera_.GetVersionXMLMAN(buffer, length);
  }

  void SetDeviceReset(int32_t value) override { camera_.SetDeviceReset(value); }
  void SetDeviceUnitSelector(int32_t unit) override { camera_.SetDeviceUnitSelector(unit); }
  void SetDeviceUnitRegisterSelector(int32_t reg) override {
    camera_.SetDeviceUnitRegisterSelector(reg);
  }
  // Takes no argument: the unit selector and the register selector decide which value comes back.
  [[nodiscard]] int32_t GetDeviceUnitRegister() override { return camera_.GetDeviceUnitRegister(); }

  void SetLEDSelector(int32_t led) override { camera_.SetLEDSelector(led); }
  void SetLEDMode(int32_t mode) override { camera_.SetLEDMode(mode); }
  [[nodiscard]] int32_t GetLEDSelector_Minimum() override { return camera_.GetLEDSelector_Minimum(); }
  [[nodiscard]] int32_t GetLEDSelector_Maximum() override { return camera_.GetLEDSelector_Maximum(); }

  void EnableCamEnumGoldenEnabled() override { camera_.EnableCamEnumGoldenEnabled(); }
  void DisableAutoBandwidthCalculation() override { camera_.DisableAutoBandwidthCalculation(); }
  // Defined in the source file because it has to catch what the wrapper throws; the interface
  // promises that this read never throws.
  [[nodiscard]] bool IsCameraSensorInitDisabled() override;
  void EnableCameraSensorInitDisabled() override { camera_.EnableCameraSensorInitDisabled(); }
  void DisableCameraSensorInitDisabled() override { camera_.DisableCameraSensorInitDisabled(); }
  // Goes through the wrapper and returns the count itself, while GetNumberDevices below returns a
  // code and writes the count through its pointer.
  [[nodiscard]] uint32_t GetNumberOfConnectedCameras() override {
    return camera_.GetNumberOfConnectedCameras();
  }

  [[nodiscard]] int32_t GetNumberDevices(uint32_t* count) override;
  [[nodiscard]] int32_t GetDeviceInfoString(int32_t index, const char* name, char* buffer,
                              int32_t size) override;
  [[nodiscard]] int32_t SetDeviceInfoString(int32_t index, const char* name, const char* value,
                              int32_t size) override;

 private:
  // Held by value, so it lives exactly as long as this adapter.
  kvAPIplus_Camera camera_;
};
