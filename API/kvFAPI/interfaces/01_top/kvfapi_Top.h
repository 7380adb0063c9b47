// Internal operations of the camera API entry points (the entry points
// themselves are declared in Include/kvFAPI/kvApi.h).
#pragma once

#include <cstdint>

#include "Include/kvFAPI/kvApi.h"

class kvFAPI_Device;

// Called by the file-access layer while a camera flash file moves; set by
// kvSetParam "api_progress_callback", cleared by every kvOpenDevice.
typedef int32_t (*kvApiProgressCallback)(int32_t percent) __attribute__((warn_unused_result));
extern kvApiProgressCallback api_progress_callback;

// True only for a handle whose first word is the third-generation magic.
[[nodiscard]] bool IsHandleKV3API(KVHANDLE handle);
// The device of a camera API handle: 0, 11 for a null handle, 1 for any
// other first word.
[[nodiscard]] int32_t GetFApiDeviceFromHandle(KVHANDLE handle, kvFAPI_Device** device);
[[nodiscard]] int32_t Lock_kvFapi_Device(KVHANDLE handle, const char* operation);
[[nodiscard]] int32_t UnLock_kvFapi_Device(KVHANDLE handle, const char* operation);
