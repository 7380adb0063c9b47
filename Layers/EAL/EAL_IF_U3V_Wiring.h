// Pieces of the layer wiring that the USB-attached cameras share: the
// partition bring-up over the camera's partition descriptor and the release
// of the device record and of the sensor layer's buffers at close, and the
// check of the libusb handle an open got.
#pragma once

#include <cstdint>

struct CAL_Context;

// Which step of the partition bring-up failed.
enum EAL_UsbPartitionStep : int32_t {
  EAL_USB_PARTITIONS_OK = 0,
  EAL_USB_PARTITIONS_FIXED = 1,      // the fixed partitions
  EAL_USB_PARTITIONS_FFS = 2,        // the flash file system
  EAL_USB_PARTITIONS_UNIVERSAL = 3,  // the universal file context
};

// Over the filled firmware-flash memory: reads the partition descriptor
// into the flash geometry and the partitions, brings up the fixed
// partitions, the flash file system on the flash's data area and the
// universal file context, and points the universal context's partitions,
// file-system and id-101 routes at them. 0, or the failing step's code with
// *failed_step naming it.
[[nodiscard]] int32_t EAL_UsbPartitionBringUp(CAL_Context* ctx, EAL_UsbPartitionStep* failed_step);

// The device record: its event, its queue lock and its lists, then the
// record; the pointer is cleared.
void EAL_FreeDeviceRecord(CAL_Context* ctx);

// The four buffers the sensor layer allocates; the pointers are cleared.
void EAL_FreeSensorLayerBuffers(CAL_Context* ctx);

// The handle an open of the camera's USB device got: null when the device is
// held already (KV_RESOURCE_OR_FUNCTION_LOCKED), kZtUsbNoHandle when it could
// not be opened (KV_INVALID_HANDLE), each logged as a failed open of
// `enumerator` (its class name); KV_OK otherwise.
[[nodiscard]] int32_t EAL_CheckOpenedUsbHandle(const void* handle, const char* enumerator);
