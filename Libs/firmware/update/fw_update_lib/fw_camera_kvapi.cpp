/*
 * Holds the camera calls that are more than plain forwarding to the wrapper: one turns exceptions
 * into false, the others use the camera API's device list directly.
 */
#include "Libs/firmware/update/fw_update_lib/fw_camera_kvapi.h"

#include "Include/kvFAPI/kvApi.h"

bool FwKvApiCamera::IsCameraSensorInitDisabled() {
  try {
    // A false result can mean either that the setting is off or that reading it failed.
    return camera_.IsCameraSensorInitDisabled();
  } catch (...) {
    return false;
  }
}

int32_t FwKvApiCamera::GetNumberDevices(uint32_t* count) { return kvGetNumberDevices(count); }

int32_t FwKvApiCamera::GetDeviceInfoString(int32_t index, const char* name, char* buffer,
                                           int32_t size) {
  // A negative index turns into a large unsigned one.
  return kvGetDeviceInfoString(static_cast<uint32_t>(index), name, buffer,
                               static_cast<uint32_t>(size));
}

int32_t FwKvApiCamera::SetDeviceInfoString(int32_t index, const char* name, const char* value,
                                           int32_t size) {
  return kvSetDeviceInfoString(static_cast<uint32_t>(index), name, value,
                               static_cast<uint32_t>(size));
}
