/*
 * Keeps one process-wide table of camera API functions, which callers reach through CamApi and
 * which is swapped as a whole. The table starts out with the kv functions, and InstallCameraApi
 * fills the gaps of a new table from them before putting it in force. The replaced table is handed
 * back, so installing it again restores the earlier state.
 */
#include "app/camera_api.h"

#include <utility>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"

namespace {

CameraApi& Table() {
  static CameraApi table = DefaultCameraApi();
  return table;
}

template <typename Function>
void FillEmpty(Function& entry, const Function& fallback) {
  // Calling an empty std::function throws std::bad_function_call, so a gap must be filled before
  // the table is used.
  if (!entry) entry = fallback;
}

}  // namespace

CameraApi DefaultCameraApi() {
  CameraApi api;
  api.GetNumberDevices = kvGetNumberDevices;
  api.GetDeviceInfo = kvGetDeviceInfo;
  api.GetDeviceInfoString = kvGetDeviceInfoString;
  api.OpenDeviceBy = kvOpenDeviceBy;
  api.CloseDevice = kvCloseDevice;
  api.StartAcquisition = kvStartAcquisition;
  api.StopAcquisition = kvStopAcquisition;
  api.SetParamInt = kvSetParamInt;
  api.SetParamString = kvSetParamString;
  api.GetParamInt = kvGetParamInt;
  api.GetParamInt64 = kvGetParamInt64;
  api.GetParamString = kvGetParamString;
  return api;
}

const CameraApi& CamApi() { return Table(); }

CameraApi InstallCameraApi(CameraApi api) {
  // Gaps are filled from the defaults, not from the table in force, so overrides of an earlier
  // install do not carry over.
  const CameraApi fallback = DefaultCameraApi();
  FillEmpty(api.GetNumberDevices, fallback.GetNumberDevices);
  FillEmpty(api.GetDeviceInfo, fallback.GetDeviceInfo);
  FillEmpty(api.GetDeviceInfoString, fallback.GetDeviceInfoString);
  FillEmpty(api.OpenDeviceBy, fallback.OpenDeviceBy);
  FillEmpty(api.CloseDevice, fallback.CloseDevice);
  FillEmpty(api.StartAcquisition, fallback.StartAcquisition);
  FillEmpty(api.StopAcquisition, fallback.StopAcquisition);
  FillEmpty(api.SetParamInt, fallback.SetParamInt);
  FillEmpty(api.SetParamString, fallback.SetParamString);
  FillEmpty(api.GetParamInt, fallback.GetParamInt);
  FillEmpty(api.GetParamInt64, fallback.GetParamInt64);
  FillEmpty(api.GetParamString, fallback.GetParamString);
  CameraApi previous = std::move(Table());
  Table() = std::move(api);
  return previous;
}
