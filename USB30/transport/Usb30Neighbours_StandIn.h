// Stand-ins for the parts of the USB 3.0 transport that come later: the
// SPI flash unit of the memory access (unit 0), the FX3 reset image load and
// the transfer pool of image streaming. Each answers the failure code of
// its interface.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// Unit 0 (SPI flash) of WriteMemoryUSB30 and ReadMemoryUSB30: 1, no traffic.
DWORD Usb30FlashWriteStandIn(ZTDEVICEHANDLE* handle, uint32_t address,
                             const void* data, uint32_t length);
DWORD Usb30FlashReadStandIn(ZTDEVICEHANDLE* handle, uint32_t address,
                            void* out, uint32_t length);

extern "C" {
// Loads the built-in FX3 reset image: 1 (no image is loaded yet).
DWORD LoadFX3ResetImage(ZTDEVICEHANDLE* handle);
}

// Cancels the in-flight pool transfers of an endpoint: there is no pool yet,
// so nothing is in flight.
void Usb30CancelPoolTransfersStandIn(ZTDEVICEHANDLE* handle, uint8_t endpoint);
