// Finding and opening legacy USB 3.0 cameras (and FX3 boot loaders) for the
// firmware tools, by bus address (bus number << 8 | device address) or by
// location text, through the legacy USB 3.0 transport.
//
// A device is one block holding the transport's device record followed by a
// device handle that points to it; the handle is what these functions hand
// out, kUsb3NoDevice standing for none.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libusb-1.0/libusb.h>

#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"

using Usb3Device = ZTDEVICEHANDLE*;
inline Usb3Device const kUsb3NoDevice = kZtInvalidHandle;

// FX3 boot loader ids and the camera models' ids.
constexpr uint16_t kUsb3BootLoaderVendorId = 0x04B4;
constexpr uint16_t kUsb3BootLoaderFirstProduct = 0x00F0;
constexpr uint16_t kUsb3BootLoaderLastProduct = 0x00F3;
constexpr uint16_t kUsb3MakerVendorId = 0x3A5C;
// Ports of a location text.
constexpr int kUsb3MaxPorts = 7;

[[nodiscard]] bool IsSupportedUsb3Device(uint16_t vendor_id, uint16_t product_id);
// Up to count bus addresses of supported devices in bus order; the number
// found (0 when the bus cannot be listed or count is not positive).
[[nodiscard]] int ListUsb3Devices(uint16_t* addresses, int count);
Usb3Device OpenUsb3DeviceByBusAddress(int bus_address);
[[nodiscard]] bool CloseUsb3Device(Usb3Device device);
// true: requests go over the bulk command channel; false: control transfers.
[[nodiscard]] bool SetUsb3RequestChannel(Usb3Device device, bool bulk);
[[nodiscard]] bool GetUsb3InstancePath(Usb3Device device, char* destination, size_t length);
[[nodiscard]] bool GetUsb3LocationPath(Usb3Device device, char* destination, size_t length);
Usb3Device OpenUsb3DeviceByLocation(const char* location);
// The instance path "/dev/bus/usb/BBB/DDD" and the location text of a libusb
// device (kZtUsbPathSize characters each; either may be null).
void GetUsb3DevicePaths(libusb_device* device, char* path, char* location);

// The location text of the supported device at the bus address (without
// opening it; kZtUsbPathSize characters); false when none is there.
[[nodiscard]] bool GetUsb3LocationOfBusAddress(int bus_address, char* location);
// The bus address of the supported device whose location text equals the
// text exactly; -1 when none has it.
[[nodiscard]] int FindUsb3BusAddressByLocation(const char* location);
