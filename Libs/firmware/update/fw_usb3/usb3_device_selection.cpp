/*
 * Finds cameras and boot loaders on the USB bus, and opens, configures and closes them through the
 * legacy transport. Both ways of opening end in OpenUsb3DeviceByBusAddress; a location text is
 * first turned into a bus address by walking a fresh libusb device list. The handle given out
 * lives inside a heap block that also holds the device record, so it stays usable only until
 * CloseUsb3Device frees that block. The lookups that open nothing create their own libusb context
 * and release it before they return.
 */
#include "Libs/firmware/update/fw_usb3/usb3_device_selection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "USB30/UsbBackend.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Transport.h"
#include "platform/os_layer.h"

namespace {

constexpr uint16_t kMakerProductIds[] = {
#define USB3_CAMERA_PRODUCT(id) id,
#include "Libs/firmware/update/fw_usb3/usb3_camera_product_ids.def"
#undef USB3_CAMERA_PRODUCT
};
static_assert(sizeof(kMakerProductIds) / sizeof(kMakerProductIds[0]) <= 8,
              "the camera family has eight product ids");

// Record and handle share one allocation, and handle.device points at the record beside it. A
// block must therefore not be copied or moved once opened, and a single free releases both.
struct DeviceBlock {
  ZTUSBDEVICE record;
  ZTDEVICEHANDLE handle;
};

// Steps back from the handle to the start of its block. This holds only for handles that came from
// OpenUsb3DeviceByBusAddress; another ZTDEVICEHANDLE would give a wild pointer.
DeviceBlock* BlockOf(Usb3Device device) {
  return reinterpret_cast<DeviceBlock*>(reinterpret_cast<char*>(device) -
                                        offsetof(DeviceBlock, handle));
}

[[nodiscard]] bool Valid(Usb3Device device) { return device != kUsb3NoDevice && device != nullptr; }

// The transport close works on the record, so it has to come before the free.
void CloseBlock(DeviceBlock* block) {
  CloseDeviceUSB(&block->record, &block->record.resource_mutex, kUsbTableUsb30);
  free(block);
}

// A null destination or zero length copies nothing and still counts as success. Longer texts are
// cut: with length 5, "usb@2:1.4" becomes "usb@" and the zero.
[[nodiscard]] bool CopyText(const char* text, char* destination, size_t length) {
  if (destination == nullptr || length == 0) return true;
  std::strncpy(destination, text, length - 1);
  destination[length - 1] = '\0';
  return true;
}

}  // namespace

bool IsSupportedUsb3Device(uint16_t vendor_id, uint16_t product_id) {
  if (vendor_id == kUsb3BootLoaderVendorId) {
    return product_id >= kUsb3BootLoaderFirstProduct && product_id <= kUsb3BootLoaderLastProduct;
  }
  if (vendor_id != kUsb3MakerVendorId) return false;
  for (uint16_t id : kMakerProductIds) {
    if (id == product_id) return true;
  }
  return false;
}

int ListUsb3Devices(uint16_t* addresses, int count) {
  // Must precede the cast to unsigned, which would turn -1 into a huge count.
  if (count <= 0) return 0;
  return static_cast<int>(
      EnumerateDevicesUSB(addresses, static_cast<unsigned>(count), IsSupportedUsb3Device));
}

Usb3Device OpenUsb3DeviceByBusAddress(int bus_address) {
  auto* block = static_cast<DeviceBlock*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(DeviceBlock)));
  if (block == nullptr) return kUsb3NoDevice;
  ZTUSBDEVICE& record = block->record;
  ZTDEVICEHANDLE& handle = block->handle;
  record.usb_handle = kZtUsbNoHandle;
  record.second_word = -1;
  handle.device = &record;
  // Only the low 16 bits are kept: bus 2, device 5 is 0x0205.
  const auto address = static_cast<uint16_t>(bus_address);
  if (!OpenDeviceUSB(address, &record, &record.descriptor, &record.resource_mutex,
                     record.instance_path, record.location_path, kUsbTableUsb30,
                     IsSupportedUsb3Device, false)) {
    CloseBlock(block);
    return kUsb3NoDevice;
  }
  record.bus_address = address;
  handle.signature = kZtHandleSignature;
  // The open is handed the record's mutex and path fields, so the handle's copies are taken only
  // after it.
  handle.resource_mutex = record.resource_mutex;
  handle.device_kind = ZT_DEVICE_KIND_USB30;
  std::memcpy(handle.instance_path, record.instance_path, sizeof(handle.instance_path));
  std::memcpy(handle.location_path, record.location_path, sizeof(handle.location_path));
  FillTransportUSB30(&handle);
  // Requests start on the bulk channel until SetUsb3RequestChannel changes it.
  record.bulk_protocol = 1;
  Sleep(200);
  const UsbBackend* usb = GetUsbBackend();
  if (usb->get_device_speed(usb->get_device(record.usb_handle)) != LIBUSB_SPEED_SUPER) {
    record.usb2_link = 1;
  }
  // The firmware version bytes; a boot loader does not answer.
  (void)VrReqUSB30(&handle, kVrFirmwareVersion, 0, 0, record.firmware_version, 2, 0, 1);
  return &handle;
}

bool CloseUsb3Device(Usb3Device device) {
  if (!Valid(device)) return false;
  CloseBlock(BlockOf(device));
  return true;
}

bool SetUsb3RequestChannel(Usb3Device device, bool bulk) {
  if (!Valid(device)) return false;
  device->device->bulk_protocol = bulk ? 1 : 0;
  return true;
}

bool GetUsb3InstancePath(Usb3Device device, char* destination, size_t length) {
  if (!Valid(device)) return false;
  return CopyText(device->device->instance_path, destination, length);
}

bool GetUsb3LocationPath(Usb3Device device, char* destination, size_t length) {
  if (!Valid(device)) return false;
  return CopyText(device->device->location_path, destination, length);
}

// Bus 2 with ports 1 and 4 gives the location "usb@2:1.4". It names the socket, so unlike the
// device address it survives a replug.
void GetUsb3DevicePaths(libusb_device* device, char* path, char* location) {
  const UsbBackend* usb = GetUsbBackend();
  const int bus = usb->get_bus_number(device);
  char instance[kZtUsbPathSize];
  snprintf(instance, sizeof(instance), "/dev/bus/usb/%03d/%03d", bus,
           usb->get_device_address(device));
  if (path != nullptr) snprintf(path, kZtUsbPathSize, "%s", instance);
  if (location == nullptr) return;
  uint8_t ports[kUsb3MaxPorts] = {};
  const int count = usb->get_port_numbers(device, ports, kUsb3MaxPorts);
  // With no port numbers, as for a root hub, or on an error, the location falls back to the
  // instance path.
  if (count <= 0) {
    snprintf(location, kZtUsbPathSize, "%s", instance);
    return;
  }
  int used = snprintf(location, kZtUsbPathSize, "usb@%d:%hhu", bus, ports[0]);
  // snprintf returns the untruncated length, so used can pass the buffer size; stopping there
  // keeps the pointer inside the buffer and the remaining size from wrapping.
  for (int i = 1; i < count && used >= 0 && used < static_cast<int>(kZtUsbPathSize); ++i) {
    used += snprintf(location + used, kZtUsbPathSize - static_cast<size_t>(used), ".%hhu",
                     ports[i]);
  }
}

Usb3Device OpenUsb3DeviceByLocation(const char* location) {
  if (location == nullptr) return kUsb3NoDevice;
  const UsbBackend* usb = GetUsbBackend();
  // A context of its own: the process-wide one exists only while a device
  // is open.
  libusb_context* context = nullptr;
  if (usb->init(&context) != 0) return kUsb3NoDevice;
  libusb_device** list = nullptr;
  const ssize_t listed = usb->get_device_list(context, &list);
  int bus_address = -1;
  // A failed listing is negative and skips the loop. All devices are compared here; the
  // supported-id filter applies later, in the open.
  for (ssize_t i = 0; i < listed; ++i) {
    char text[kZtUsbPathSize];
    GetUsb3DevicePaths(list[i], nullptr, text);
    if (std::strcmp(text, location) != 0) continue;
    bus_address = usb->get_bus_number(list[i]) << 8 | usb->get_device_address(list[i]);
    break;
  }
  // The device pointers end with the list, so the address is computed before this, and the list
  // goes before its context.
  if (list != nullptr) usb->free_device_list(list, 1);
  usb->exit(context);
  if (bus_address < 0) return kUsb3NoDevice;
  return OpenUsb3DeviceByBusAddress(bus_address);
}

namespace {

// Calls visit for every supported device of a fresh list until it answers
// true.
template <typename Visit>
void ForEachSupportedDevice(Visit visit) {
  // A failed init or listing just means visit is never called, so callers see it as nothing found.
  // The device passed to visit must not be kept beyond the call.
  const UsbBackend* usb = GetUsbBackend();
  libusb_context* context = nullptr;
  if (usb->init(&context) != 0) return;
  libusb_device** list = nullptr;
  const ssize_t listed = usb->get_device_list(context, &list);
  for (ssize_t i = 0; i < listed; ++i) {
    libusb_device_descriptor descriptor{};
    if (usb->get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (!IsSupportedUsb3Device(descriptor.idVendor, descriptor.idProduct)) continue;
    if (visit(list[i])) break;
  }
  if (list != nullptr) usb->free_device_list(list, 1);
  usb->exit(context);
}

[[nodiscard]] int BusAddressOf(libusb_device* device) {
  const UsbBackend* usb = GetUsbBackend();
  return usb->get_bus_number(device) << 8 | usb->get_device_address(device);
}

}  // namespace

// When false is returned, location is left untouched.
bool GetUsb3LocationOfBusAddress(int bus_address, char* location) {
  if (location == nullptr) return false;
  bool found = false;
  ForEachSupportedDevice([&](libusb_device* device) {
    if (BusAddressOf(device) != bus_address) return false;
    GetUsb3DevicePaths(device, nullptr, location);
    found = true;
    return true;
  });
  return found;
}

int FindUsb3BusAddressByLocation(const char* location) {
  // Real bus addresses are never negative, so -1 cannot be mistaken for one.
  if (location == nullptr || location[0] == '\0') return -1;
  int bus_address = -1;
  ForEachSupportedDevice([&](libusb_device* device) {
    char text[kZtUsbPathSize];
    GetUsb3DevicePaths(device, nullptr, text);
    if (std::strcmp(text, location) != 0) return false;
    bus_address = BusAddressOf(device);
    return true;
  });
  return bus_address;
}
