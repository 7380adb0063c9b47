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
  // Synchronous transfers; the results are libusb codes.
  int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint,
                       unsigned char* data, int length, int* transferred,
                       unsigned int timeout_ms);
  int (*control_transfer)(libusb_device_handle* handle, uint8_t request_type,
                          uint8_t request, uint16_t value, uint16_t index,
                          unsigned char* data, uint16_t length,
                          unsigned int timeout_ms);
  int (*get_string_descriptor_ascii)(libusb_device_handle* handle,
                                     uint8_t index, unsigned char* data,
                                     int length);
  int (*get_device_speed)(libusb_device* device);
  int (*reset_device)(libusb_device_handle* handle);
  int (*clear_halt)(libusb_device_handle* handle, unsigned char endpoint);
  // Asynchronous transfers: completions are delivered only from inside
  // handle_events.
  libusb_transfer* (*alloc_transfer)(int iso_packets);
  int (*submit_transfer)(libusb_transfer* transfer);
  int (*cancel_transfer)(libusb_transfer* transfer);
  void (*free_transfer)(libusb_transfer* transfer);
  // Memory of the device for zero-copy transfers (null when not offered).
  unsigned char* (*dev_mem_alloc)(libusb_device_handle* handle, size_t length);
  int (*dev_mem_free)(libusb_device_handle* handle, unsigned char* buffer,
                      size_t length);
  // The device of an open handle (for its descriptor).
  libusb_device* (*get_device)(libusb_device_handle* handle);
  // Selects an alternate setting of a claimed interface.
  int (*set_interface_alt_setting)(libusb_device_handle* handle,
                                   int interface_number, int alternate_setting);
};

// The table in use; never null.
const UsbBackend* GetUsbBackend();
// Installs a table (null restores the libusb one) and answers the previous.
const UsbBackend* SetUsbBackend(const UsbBackend* backend);
// The table whose entries call libusb.
const UsbBackend* LibusbBackend();
