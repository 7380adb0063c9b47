// Stand-ins for the calls of the USB3 Vision open that do not exist yet.
// Each keeps the name of the call it stands for with the prefix
// EAL_StandIn_ and goes when its owner provides the real one.
#pragma once

#include <cstdint>

// The driver lock of an opened USB device: only the null-handle check of
// the libusb device handle (0, or 11 for a null handle).
int32_t EAL_StandIn_LockDriverForApplication_USB(void* usb_handle);
int32_t EAL_StandIn_UnlockDriverFromApplication_USB(void* usb_handle);
