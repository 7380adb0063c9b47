// The one seam through which the legacy USB code reaches libusb.
//
// Every libusb call of the legacy USB path goes through the table returned by
// GetUsbBackend(). Its default entries call libusb; tests install a table of
// their own that models devices. The libusb types are used as opaque handles:
// only the backend looks inside them.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <libusb-1.0/libusb.h>

struct UsbBackend {
  int (*init)(libusb_context** context);
  void (*exit)(libusb_context* context);
  ssize_t (*get_device_list)(libusb_context* context, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unref_devices);
  int (*get_device_descriptor)(libusb_device* device,
                               libusb_device_descriptor* descriptor);
  uint8_t (*get_bus_number)(libusb_device* device);
  uint8_t (*get_device_address)(libusb_device* device);
  int (*get_port_numbers)(libusb_device* device, uint8_t* ports, int length);
  int (*open)(libusb_device* device, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*set_configuration)(libusb_device_handle* handle, int configuration);
  int (*get_configuration)(libusb_device_handle* handle, int* configuration);
  int (*claim_interface)(libusb_device_handle* handle, int interface_number);
  int (*release_interface)(libusb_device_handle* handle, int interface_number);
  int (*handle_events)(libusb_context* context);
};

// The table in use; never null.
const UsbBackend* GetUsbBackend();
// Installs a table (null restores the libusb one) and answers the previous.
const UsbBackend* SetUsbBackend(const UsbBackend* backend);
// The table whose entries call libusb.
const UsbBackend* LibusbBackend();
