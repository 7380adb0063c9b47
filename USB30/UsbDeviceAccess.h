// Legacy USB device access: the process-wide libusb context, the two tables
// of open devices (shared opens of one device use one libusb handle and one
// resource mutex), the event thread and the device lists.
#pragma once

#include <cstdint>

#include <libusb-1.0/libusb.h>

#include "USB30/ZtUsbDevice.h"
#include "platform/os_layer.h"

struct ZTDEVICEHANDLE;

// Vendor ids of the cameras.
constexpr uint16_t kCypressVendorId = 0x04B4;
constexpr uint16_t kCameraVendorId = 0x3A5C;
constexpr uint16_t kLegacyCameraVendorId = 0xDEAD;
// Product ids.
constexpr uint16_t kFx2NoFirmwareProductId = 0x8613;
constexpr uint16_t kUsb20CameraProductId = 0xA003;
constexpr uint16_t kUsb30CameraProductId = 0x3001;
constexpr uint16_t kFx3BootLoaderProductId = 0x00F3;

// Open-device tables: 0 the USB 2.0 camera transport; 1 the USB 3.0 camera
// transport, the firmware updater and the device enumerators.
constexpr int kUsbTableUsb20 = 0;
constexpr int kUsbTableUsb30 = 1;
constexpr unsigned kUsbTableEntries = 128;
constexpr unsigned kUsbEnumerateCapacity = 128;
constexpr int kUsbMaxPortNumbers = 7;

typedef bool (*UsbDeviceFilter)(uint16_t vendor_id, uint16_t product_id) __attribute__((warn_unused_result));

[[nodiscard]] bool IsUSB20CameraId(uint16_t vendor_id, uint16_t product_id);
[[nodiscard]] bool IsUSB30CameraId(uint16_t vendor_id, uint16_t product_id);

// Opens the device at bus_address (bus << 8 | address) into the table, or
// shares the table's entry for it. Optional outputs may be null; the paths
// take kZtUsbPathSize characters. On failure the record's handle is null when
// the device was busy, refused or (exclusive) already open, and unchanged
// otherwise.
[[nodiscard]] bool OpenDeviceUSB(uint16_t bus_address, ZTUSBDEVICE* device,
                   libusb_device_descriptor* descriptor, HANDLE* resource_mutex,
                   char* instance_path, char* location, int table_index,
                   UsbDeviceFilter filter, bool exclusive);
void CloseDeviceUSB(ZTUSBDEVICE* device, HANDLE* resource_mutex,
                    int table_index);

// Lists the devices the filter accepts as bus << 8 | address; answers their
// number (at most capacity). out may be null.
[[nodiscard]] unsigned EnumerateDevicesUSB(uint16_t* out, unsigned capacity,
                             UsbDeviceFilter filter);
[[nodiscard]] unsigned EnumerateDevicesUSB20(uint16_t* out, unsigned capacity);
[[nodiscard]] unsigned EnumerateDevicesUSB30(uint16_t* out, unsigned capacity);
[[nodiscard]] unsigned EnumerateDevicesUSB_Any(UsbDeviceFilter filter);

// 0 while the handle's device is attached (configuration 1), 1 when it is
// gone.
[[nodiscard]] DWORD IsDeviceExistUSB20(ZTDEVICEHANDLE* handle);
[[nodiscard]] DWORD IsDeviceExistUSB30(ZTDEVICEHANDLE* handle);

// Body of the event thread.
void* USBEventsThread(void* argument);

// Opens not yet closed, over both tables (for diagnostics and tests).
[[nodiscard]] int32_t UsbUsageCount();
// True while the event thread runs (one that ended on an error is no longer
// counted, though it is joined only by the next open or the last close).
[[nodiscard]] bool UsbEventThreadRunning();
