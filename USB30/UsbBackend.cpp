// The libusb entries of the USB seam.
#include "USB30/UsbBackend.h"

#include <atomic>

namespace {

int Init(libusb_context** context) { return libusb_init(context); }
void Exit(libusb_context* context) { libusb_exit(context); }
ssize_t GetDeviceList(libusb_context* context, libusb_device*** list) {
  return libusb_get_device_list(context, list);
}
void FreeDeviceList(libusb_device** list, int unref_devices) {
  libusb_free_device_list(list, unref_devices);
}
int GetDeviceDescriptor(libusb_device* device,
                        libusb_device_descriptor* descriptor) {
  return libusb_get_device_descriptor(device, descriptor);
}
uint8_t GetBusNumber(libusb_device* device) {
  return libusb_get_bus_number(device);
}
uint8_t GetDeviceAddress(libusb_device* device) {
  return libusb_get_device_address(device);
}
int GetPortNumbers(libusb_device* device, uint8_t* ports, int length) {
  return libusb_get_port_numbers(device, ports, length);
}
int Open(libusb_device* device, libusb_device_handle** handle) {
  return libusb_open(device, handle);
}
void Close(libusb_device_handle* handle) { libusb_close(handle); }
int SetConfiguration(libusb_device_handle* handle, int configuration) {
  return libusb_set_configuration(handle, configuration);
}
int GetConfiguration(libusb_device_handle* handle, int* configuration) {
  return libusb_get_configuration(handle, configuration);
}
int ClaimInterface(libusb_device_handle* handle, int interface_number) {
  return libusb_claim_interface(handle, interface_number);
}
int ReleaseInterface(libusb_device_handle* handle, int interface_number) {
  return libusb_release_interface(handle, interface_number);
}
int HandleEvents(libusb_context* context) {
  return libusb_handle_events(context);
}

const UsbBackend kLibusb = {
    Init,          Exit,
    GetDeviceList, FreeDeviceList,
    GetDeviceDescriptor, GetBusNumber,
    GetDeviceAddress, GetPortNumbers,
    Open,          Close,
    SetConfiguration, GetConfiguration,
    ClaimInterface, ReleaseInterface,
    HandleEvents};

std::atomic<const UsbBackend*> g_backend{&kLibusb};

}  // namespace

const UsbBackend* GetUsbBackend() { return g_backend.load(); }

const UsbBackend* SetUsbBackend(const UsbBackend* backend) {
  return g_backend.exchange(backend != nullptr ? backend : &kLibusb);
}

const UsbBackend* LibusbBackend() { return &kLibusb; }
