// Stand-in for the camera status thread control (see the header).
#include "legacy/ztStatusThread_standin.h"

#include "legacy/w5api.h"

extern "C" {

int32_t com_CameraStatusThreadControl(ZTDEVICEHANDLE*, _CAMERA*, int32_t) {
  return KV_NOT_IMPLEMENTED;
}

}  // extern "C"
