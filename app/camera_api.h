// The camera API calls the console tool makes, gathered in one table of
// functions. The default table calls the camera API itself; tests install
// another one to script answers (a refused open, failing reads, a camera
// that goes away) with ScopedCameraApi.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "Include/kvFAPI/kvApiTypes.h"

struct CameraApi {
  std::function<int32_t(uint32_t* count)> GetNumberDevices;
  std::function<int32_t(uint32_t index, const char* name, void* value, uint32_t* size,
                        uint32_t* type)>
      GetDeviceInfo;
  std::function<int32_t(uint32_t index, const char* name, char* value, uint32_t size)>
      GetDeviceInfoString;
  std::function<int32_t(uint32_t selector, const char* identifier, KVHANDLE* handle)> OpenDeviceBy;
  std::function<int32_t(KVHANDLE handle)> CloseDevice;
  std::function<int32_t(KVHANDLE handle)> StartAcquisition;
  std::function<int32_t(KVHANDLE handle)> StopAcquisition;
  // A null handle addresses the global parameters.
  std::function<int32_t(KVHANDLE handle, const char* name, int32_t value)> SetParamInt;
  std::function<int32_t(KVHANDLE handle, const char* name, const char* text, uint32_t length)>
      SetParamString;
  std::function<int32_t(KVHANDLE handle, const char* name, int32_t* value)> GetParamInt;
  std::function<int32_t(KVHANDLE handle, const char* name, int64_t* value)> GetParamInt64;
  std::function<int32_t(KVHANDLE handle, const char* name, char* buffer, uint32_t size)>
      GetParamString;
};

// The table whose entries call the camera API.
CameraApi DefaultCameraApi();

// The table in force for the process.
const CameraApi& CamApi();

// Replaces the table and returns the previous one. An empty entry falls back
// to the camera API's own function. Not for use while another thread calls
// through the table.
CameraApi InstallCameraApi(CameraApi api);

// Installs a table for the lifetime of the object.
class ScopedCameraApi {
 public:
  explicit ScopedCameraApi(CameraApi api) : previous_(InstallCameraApi(std::move(api))) {}
  ~ScopedCameraApi() { InstallCameraApi(std::move(previous_)); }
  ScopedCameraApi(const ScopedCameraApi&) = delete;
  ScopedCameraApi& operator=(const ScopedCameraApi&) = delete;

 private:
  CameraApi previous_;
};
