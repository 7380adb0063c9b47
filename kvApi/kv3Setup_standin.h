// Stand-in for the camera set-up that the third-generation open runs after a
// successful hardware initialisation: the camera profile, the sensor-mode
// and LUT tables, the I/O, processing, bandwidth and buffer defaults and the
// first mode. It needs the legacy acquisition and settings functions and
// the sensor-mode tables, which are not part of this library yet, and
// answers KV_NOT_IMPLEMENTED. Since hardware initialisation cannot succeed
// without a family driver either, an open never reaches it in a build
// without them; tests replace it to drive the open's later failure path.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct kv3API_State;

typedef int32_t (*Kv3SetUpCameraFn)(ZTDEVICEHANDLE* handle,
                                    kv3API_State* state,
                                    int32_t hardware_result);

// Replaces the set-up (null restores the stand-in).
Kv3SetUpCameraFn kv3API_SetSetUpCameraStandIn(Kv3SetUpCameraFn fn);

// hardware_result is 0 or 52 (a handle without privileges: no profile).
int32_t kv3API_SetUpCamera(ZTDEVICEHANDLE* handle, kv3API_State* state,
                           int32_t hardware_result);
