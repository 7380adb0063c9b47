// Stand-ins of the USB3 Vision open (see EAL_U3V_StandIns.h).
#include "Layers/EAL/EAL_U3V_StandIns.h"

#include "Include/kvFAPI/kvApiCodes.h"

int32_t EAL_StandIn_LockDriverForApplication_USB(void* usb_handle) {
  return usb_handle == nullptr ? KV_INVALID_ARG : KV_OK;
}

int32_t EAL_StandIn_UnlockDriverFromApplication_USB(void* usb_handle) {
  return usb_handle == nullptr ? KV_INVALID_ARG : KV_OK;
}
