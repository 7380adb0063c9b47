// The virtual camera: a device record and a transport whose operations
// answer without any device. Enumeration offers it only to a caller that
// passes the virtual camera's model name with the virtual-camera flag.
#pragma once

#include <cstdint>

#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"

// Serial number of the virtual camera.
constexpr uint32_t kZtVirtualSerial = 81;
// Chunk size the virtual camera reports (device information 18620).
constexpr uint32_t kZtVirtualChunkSize = 5200;

// The device record: a zeroed USB device record (so that code reading the
// common fields finds zeros) followed by the serial number and model code.
struct ZtVirtualDeviceRecord {
  ZTUSBDEVICE device;
  uint32_t serial;
  uint32_t model_code;
};
static_assert(sizeof(ZtVirtualDeviceRecord) == sizeof(ZTUSBDEVICE) + 8);

// Installs the virtual camera's model name and model code (a null name
// restores the shipped product data).
void ztSetVirtualCameraProduct(const char* model_name, uint32_t model_code);

extern "C" {

// A record for the virtual camera, or all ones for a null text, a text other
// than the virtual camera's model name (no name matches while none is
// installed) or a failed allocation.
ZTUSBDEVICE* OpenDeviceVIRT(const char* model_name);
void FillTransportVIRT(ZTDEVICEHANDLE* handle);
[[nodiscard]] DWORD ztReadEEPROMVIRT(ZTDEVICEHANDLE* handle, DWORD address, DWORD length, void* out);

}  // extern "C"
