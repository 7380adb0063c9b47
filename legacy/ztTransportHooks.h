// The hooks through which the legacy enumeration and open reach the camera
// transports above this library: the USB 2.0 and USB 3.0 camera opens, the
// transport fills, the USB 3.0 user id read, the sensor layer's table set-up
// and the USB 2.0 sensor calculator sets.
//
// The transports install themselves at start-up (the USB 3.0 transport its
// open, fill and user id read, the USB 2.0 transport its open, fill and
// calculator sets). Until then the default fills serve: the USB device opens
// go through the USB device access (and so through the USB seam), but they
// fill no identity slots, so a camera cannot be identified and is not listed.
// Tests may install a fake camera behind the hooks.
#pragma once

#include <cstdint>

#include "USB30/ZtUsbDevice.h"
#include "legacy/ztHardwareInit.h"

struct ZTDEVICEHANDLE;
struct _CAMERA;

// The answer of an open that failed for another reason than a busy device.
inline ZTUSBDEVICE* const kZtOpenFailed =
    reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0});

typedef void (*ZtFillTransportFn)(ZTDEVICEHANDLE* handle);

// Replace a transport filler (null restores the default) and answer the
// previous one.
ZtFillTransportFn ztSetFillTransportUSB20(ZtFillTransportFn fill);
ZtFillTransportFn ztSetFillTransportUSB30(ZtFillTransportFn fill);

// A record for the device at bus << 8 | address; null when another process
// holds it; kZtOpenFailed for any other failure.
typedef ZTUSBDEVICE* (*ZtOpenDeviceFn)(uint16_t bus_address);
// Replaces the USB 3.0 camera open (null restores the default) and answers
// the previous one. The USB 3.0 camera transport installs its open and fill
// here at start-up; until then the defaults below serve.
ZtOpenDeviceFn ztSetOpenDeviceUSB30(ZtOpenDeviceFn open);
// The default open: the USB device open alone, without a camera dialogue.
ZTUSBDEVICE* ztDefaultOpenDeviceUSB30(uint16_t bus_address);
// The same for the USB 2.0 camera open, which the USB 2.0 camera transport
// installs at start-up.
ZtOpenDeviceFn ztSetOpenDeviceUSB20(ZtOpenDeviceFn open);
ZTUSBDEVICE* ztDefaultOpenDeviceUSB20(uint16_t bus_address);

// The user id read of a USB 3.0 camera. The USB 3.0 camera transport
// installs its own at start-up (null restores the default, which zeroes the
// text and answers 0); answers the previous one.
typedef int32_t (*ZtReadUserIdFn)(ZTDEVICEHANDLE* handle, char* buffer,
                                  uint32_t size) __attribute__((warn_unused_result));
ZtReadUserIdFn ztSetReadDeviceUserIdUSB30(ZtReadUserIdFn read);
[[nodiscard]] int32_t ztDefaultReadDeviceUserIdUSB30(ZTDEVICEHANDLE* handle, char* buffer,
                                       uint32_t size);

// The default fillers: Close (closes the USB device and frees the record),
// IsDeviceExist (the USB device access's answer); every other slot empty.
void ztDefaultFillTransportUSB20(ZTDEVICEHANDLE* handle);
void ztDefaultFillTransportUSB30(ZTDEVICEHANDLE* handle);

// The sensor layer's table set-up (null removes it); answers the previous.
typedef int32_t (*ZtSalInitFtblFn)(ZTDEVICEHANDLE* handle, uint32_t sal_type) __attribute__((warn_unused_result));
ZtSalInitFtblFn ztSetSalInitFtbl(ZtSalInitFtblFn init);
// The installed set-up (null when none).
ZtSalInitFtblFn ztSalInitFtbl();

// The USB 2.0 sensor calculator sets' installer (null removes it); answers
// the previous one.
typedef void (*ZtInstallCalculatorsFn)(ZTDEVICEHANDLE* handle, uint32_t set);
ZtInstallCalculatorsFn ztSetInstallSensorCalculators(ZtInstallCalculatorsFn install);

extern "C" {

// The USB 2.0 camera open and transport fill through their hooks.
ZTUSBDEVICE* ztOpenDeviceUSB20(uint16_t bus_address);
void ztFillTransportUSB20(ZTDEVICEHANDLE* handle);
// The USB 3.0 camera open and transport fill through their hooks.
ZTUSBDEVICE* ztOpenDeviceUSB30(uint16_t bus_address);
void ztFillTransportUSB30(ZTDEVICEHANDLE* handle);
// Writes the device user id text of a USB 3.0 camera through its hook (1
// when one is stored, else 0); the default gives the empty text of an
// untagged camera.
[[nodiscard]] int32_t ztReadDeviceUserIdUSB30(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size);

// Legacy sensor-layer set-up of an opened USB 3.0 camera of SAL type
// sal_type (legacy/ztSalBridge.cpp): fills the device record's bridge table,
// then the handler table and the SAL flag through the hook the sensor layer
// installs at start-up (none without a sensor layer), and the handle's
// sensor object.
[[nodiscard]] int32_t SAL_w5API_InitFtbl(ZTDEVICEHANDLE* handle, uint32_t sal_type);
// Installs the sensor calculator set of an opened USB 2.0 camera (0
// MT9P031, 1 MT9J003) into its device record through the hook; nothing
// without the USB 2.0 transport in the process.
void ztInstallSensorCalculators(ZTDEVICEHANDLE* handle, uint32_t set);

}  // extern "C"
