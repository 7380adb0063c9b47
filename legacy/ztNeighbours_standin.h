// Stand-ins for the neighbours of the legacy enumeration and open that are
// not part of this library yet: the legacy USB 2.0 and USB 3.0 camera
// transports, the sensor
// calculator sets and the camera status thread.
//
// The USB device opens go through the real USB device access (and so through
// the USB seam); the stand-in transports fill no identity slots, so a camera
// cannot be identified and is not listed until a camera transport is
// installed in the hooks (the USB 3.0 transport installs its open, fill and
// user id read at start-up, the USB 2.0 transport its open and fill). The
// transport fillers can be replaced (tests install a fake camera
// behind them). Hardware initialisation (ztHardwareInit.h) and the
// acquisition stop (ztAcquisition.h) are the library's own.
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

// Replace a transport filler (null restores the stand-in) and answer the
// previous one.
ZtFillTransportFn ztSetFillTransportUSB20(ZtFillTransportFn fill);
ZtFillTransportFn ztSetFillTransportUSB30(ZtFillTransportFn fill);

// A record for the device at bus << 8 | address; null when another process
// holds it; kZtOpenFailed for any other failure.
typedef ZTUSBDEVICE* (*ZtOpenDeviceFn)(uint16_t bus_address);
// Replaces the USB 3.0 camera open (null restores the stand-in) and answers
// the previous one. The USB 3.0 camera transport installs its open and fill
// here at start-up; until then the stand-ins below serve.
ZtOpenDeviceFn ztSetOpenDeviceUSB30(ZtOpenDeviceFn open);
// The stand-in open: the USB device open alone, without a camera dialogue.
ZTUSBDEVICE* ztStandInOpenDeviceUSB30(uint16_t bus_address);
// The same for the USB 2.0 camera open, which the USB 2.0 camera transport
// installs at start-up.
ZtOpenDeviceFn ztSetOpenDeviceUSB20(ZtOpenDeviceFn open);
ZTUSBDEVICE* ztStandInOpenDeviceUSB20(uint16_t bus_address);

// The user id read of a USB 3.0 camera. The USB 3.0 camera transport
// installs its own at start-up (null restores the stand-in, which zeroes the
// text and answers 0); answers the previous one.
typedef int32_t (*ZtReadUserIdFn)(ZTDEVICEHANDLE* handle, char* buffer,
                                  uint32_t size);
ZtReadUserIdFn ztSetReadDeviceUserIdUSB30(ZtReadUserIdFn read);
int32_t ztStandInReadDeviceUserIdUSB30(ZTDEVICEHANDLE* handle, char* buffer,
                                       uint32_t size);

// The stand-in fillers: Close (closes the USB device and frees the record),
// IsDeviceExist (the USB device access's answer); every other slot empty.
void ztStandInFillTransportUSB20(ZTDEVICEHANDLE* handle);
void ztStandInFillTransportUSB30(ZTDEVICEHANDLE* handle);

// The sensor layer's table set-up (null removes it); answers the previous.
typedef int32_t (*ZtSalInitFtblFn)(ZTDEVICEHANDLE* handle, uint32_t sal_type);
ZtSalInitFtblFn ztSetSalInitFtbl(ZtSalInitFtblFn init);
// The installed set-up (null when none).
ZtSalInitFtblFn ztSalInitFtbl();

extern "C" {

// The USB 2.0 camera open and transport fill through their hooks.
ZTUSBDEVICE* ztOpenDeviceUSB20(uint16_t bus_address);
void ztFillTransportUSB20(ZTDEVICEHANDLE* handle);
// The USB 3.0 camera open and transport fill through their hooks.
ZTUSBDEVICE* ztOpenDeviceUSB30(uint16_t bus_address);
void ztFillTransportUSB30(ZTDEVICEHANDLE* handle);
// Writes the device user id text of a USB 3.0 camera through its hook (1
// when one is stored, else 0); the stand-in gives the empty text of an
// untagged camera.
int32_t ztReadDeviceUserIdUSB30(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size);

// Legacy sensor-layer set-up of an opened USB 3.0 camera of SAL type
// sal_type (legacy/ztSalBridge.cpp): fills the device record's bridge table,
// then the handler table and the SAL flag through the hook the sensor layer
// installs at start-up (none without a sensor layer), and the handle's
// sensor object.
int32_t SAL_w5API_InitFtbl(ZTDEVICEHANDLE* handle, uint32_t sal_type);
// Installs the sensor calculator set of a USB 2.0 camera (0 MT9P031,
// 1 MT9J003): does nothing.
void ztInstallSensorCalculators(ZTDEVICEHANDLE* handle, uint32_t set);

// KV_NOT_IMPLEMENTED.
int32_t com_CameraStatusThreadControl(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                      int32_t start);

}  // extern "C"
