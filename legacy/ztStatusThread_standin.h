// Stand-in for the camera status thread control, which is not part of this
// library yet: hardware initialisation asks for the thread and the close
// stops it through this one function.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

extern "C" {

// KV_NOT_IMPLEMENTED.
int32_t com_CameraStatusThreadControl(ZTDEVICEHANDLE* handle, _CAMERA* camera, int32_t start);

}  // extern "C"
