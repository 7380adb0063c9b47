// The camera API calls the console tool makes, gathered in one table of
// functions. The default table calls the camera API itself; tests install
// another one to script answers (a refused open, failing reads, a camera
// that goes away) with ScopedCameraApi.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "Include/kvFAPI/kvApiTypes.h"

// One entry of the table: a std::function whose call answers a camera API
// code that the compiler does not let a caller drop unseen.
template <typename Signature>
class CameraApiCall;

template <typename Result, typename... Args>
class CameraApiCall<Result(Args...)> : public std::function<Result(Args...)> {
 public:
  using Function = std::function<Result(Args...)>;
  using Function::Function;
  using Function::operator=;
  CameraApiCall() = default;

  [[nodiscard]] Result operator()(Args... args) const {
    return Function::operator()(std::forward<Args>(args)...);
  }
};

struct CameraApi {
  CameraApiCall<int32_t(uint32_t* count)> GetNumberDevices;
  CameraApiCall<int32_t(uint32_t index, const char* name, void* value, uint32_t* size,
                        uint32_t* type)>
      GetDeviceInfo;
  CameraApiCall<int32_t(uint32_t index, const char* name, char* value, uint32_t size)>
      GetDeviceInfoString;
  CameraApiCall<int32_t(uint32_t selector, const char* identifier, KVHANDLE* handle)> OpenDeviceBy;
  CameraApiCall<int32_t(KVHANDLE handle)> CloseDevice;
  CameraApiCall<int32_t(KVHANDLE handle)> StartAcquisition;
  CameraApiCall<int32_t(KVHANDLE handle)> StopAcquisition;
  // A null handle addresses the global parameters.
  CameraApiCall<int32_t(KVHANDLE handle, const char* name, int32_t value)> SetParamInt;
  CameraApiCall<int32_t(KVHANDLE handle, const char* name, const char* text, uint32_t length)>
      SetParamString;
  CameraApiCall<int32_t(KVHANDLE handle, const char* name, int32_t* value)> GetParamInt;
  CameraApiCall<int32_t(KVHANDLE handle, const char* name, int64_t* value)> GetParamInt64;
  CameraApiCall<int32_t(KVHANDLE handle, const char* name, char* buffer, uint32_t size)>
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
