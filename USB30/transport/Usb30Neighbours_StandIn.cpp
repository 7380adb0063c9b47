// Stand-ins for the later parts of the USB 3.0 transport (see the header).
#include "USB30/transport/Usb30Neighbours_StandIn.h"

#include "platform/kv_log.h"

DWORD Usb30FlashWriteStandIn(ZTDEVICEHANDLE*, uint32_t, const void*, uint32_t) {
  KV_LOG(KV_DL_WARNING, "USB30: flash write not available\n");
  return 1;
}

DWORD Usb30FlashReadStandIn(ZTDEVICEHANDLE*, uint32_t, void*, uint32_t) {
  KV_LOG(KV_DL_WARNING, "USB30: flash read not available\n");
  return 1;
}

extern "C" DWORD LoadFX3ResetImage(ZTDEVICEHANDLE*) { return 1; }

void Usb30CancelPoolTransfersStandIn(ZTDEVICEHANDLE*, uint8_t) {}
