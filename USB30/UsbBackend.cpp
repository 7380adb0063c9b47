// The libusb entries of the USB seam.
#include "USB30/UsbBackend.h"

#include <atomic>

namespace {

// Forwards calls to libusb through small wrappers that pass arguments and results on unchanged.
// The wrappers fill one constant table, and an atomic pointer, which starts at that table, names
// the table in use. Callers fetch the pointer and call through it, so a replacement takes effect
// at the next fetch, while a caller holding the earlier pointer goes on with the earlier table.
// Contexts, handles and transfers made through one table have to be finished through the same one,
// so a swap belongs at a time when nothing is open.
[[nodiscard]] int Init(libusb_context** context) { return libusb_init(context); }
void Exit(libusb_context* context) { libusb_exit(context); }
[[nodiscard]] ssize_t GetDeviceList(libusb_context* context, libusb_device*** list) {
  return libusb_get_device_list(context, list);
}
// A non-zero unref_devices also drops one reference from each listed device. A device that has
// been opened survives this, because its handle holds a reference of its own.
void FreeDeviceList(libusb_device** list, int unref_devices) {
  libusb_free_device_list(list, unref_devices);
}
[[nodiscard]] int GetDeviceDescriptor(libusb_device* device,
                        libusb_device_descriptor* descriptor) {
  return libusb_get_device_descriptor(device, descriptor);
}
[[nodiscard]] uint8_t GetBusNumber(libusb_device* device) {
  return libusb_get_bus_number(device);
}
[[nodiscard]] uint8_t GetDeviceAddress(libusb_device* device) {
  return libusb_get_device_address(device);
}
[[nodiscard]] int GetPortNumbers(libusb_device* device, uint8_t* ports, int length) {
  return libusb_get_port_numbers(device, ports, length);
}
[[nodiscard]] int Open(libusb_device* device, libusb_device_handle** handle) {
  return libusb_open(device, handle);
}
void Close(libusb_device_handle* handle) { libusb_close(handle); }
[[nodiscard]] int SetConfiguration(libusb_device_handle* handle, int configuration) {
  return libusb_set_configuration(handle, configuration);
}
[[nodiscard]] int GetConfiguration(libusb_device_handle* handle, int* configuration) {
  return libusb_get_configuration(handle, configuration);
}
[[nodiscard]] int ClaimInterface(libusb_device_handle* handle, int interface_number) {
  return libusb_claim_interface(handle, interface_number);
}
[[nodiscard]] int ReleaseInterface(libusb_device_handle* handle, int interface_number) {
  return libusb_release_interface(handle, interface_number);
}
// Blocks until libusb has handled events or its internal timeout ends. Transfer callbacks run in
// the thread that calls this.
[[nodiscard]] int HandleEvents(libusb_context* context) {
  return libusb_handle_events(context);
}

[[nodiscard]] int BulkTransfer(libusb_device_handle* handle, unsigned char endpoint,
                 unsigned char* data, int length, int* transferred,
                 unsigned int timeout_ms) {
  return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout_ms);
}
// Success is the number of bytes moved, not 0; negative values are libusb errors.
[[nodiscard]] int ControlTransfer(libusb_device_handle* handle, uint8_t request_type,
                    uint8_t request, uint16_t value, uint16_t index,
                    unsigned char* data, uint16_t length, unsigned int timeout_ms) {
  return libusb_control_transfer(handle, request_type, request, value, index, data,
                                 length, timeout_ms);
}
[[nodiscard]] int GetStringDescriptorAscii(libusb_device_handle* handle, uint8_t index,
                             unsigned char* data, int length) {
  return libusb_get_string_descriptor_ascii(handle, index, data, length);
}
[[nodiscard]] int GetDeviceSpeed(libusb_device* device) { return libusb_get_device_speed(device); }
[[nodiscard]] int ResetDevice(libusb_device_handle* handle) { return libusb_reset_device(handle); }
[[nodiscard]] int ClearHalt(libusb_device_handle* handle, unsigned char endpoint) {
  return libusb_clear_halt(handle, endpoint);
}
libusb_transfer* AllocTransfer(int iso_packets) {
  return libusb_alloc_transfer(iso_packets);
}
[[nodiscard]] int SubmitTransfer(libusb_transfer* transfer) { return libusb_submit_transfer(transfer); }
// Only requests the cancellation. The transfer still completes through its callback and must not
// be freed before that.
[[nodiscard]] int CancelTransfer(libusb_transfer* transfer) { return libusb_cancel_transfer(transfer); }
void FreeTransfer(libusb_transfer* transfer) { libusb_free_transfer(transfer); }
unsigned char* DevMemAlloc(libusb_device_handle* handle, size_t length) {
  return libusb_dev_mem_alloc(handle, length);
}
[[nodiscard]] int DevMemFree(libusb_device_handle* handle, unsigned char* buffer, size_t length) {
  return libusb_dev_mem_free(handle, buffer, length);
}
// Adds no reference: the device is valid only as long as the handle stays open or the caller takes
// a reference.
libusb_device* GetDevice(libusb_device_handle* handle) {
  return libusb_get_device(handle);
}
[[nodiscard]] int SetInterfaceAltSetting(libusb_device_handle* handle, int interface_number,
                           int alternate_setting) {
  return libusb_set_interface_alt_setting(handle, interface_number,
                                          alternate_setting);
}

// The initialisers are positional and must follow the member order of UsbBackend. Several
// neighbours share a signature, such as ClaimInterface and ReleaseInterface, so swapping them
// would still compile and call the wrong function.
const UsbBackend kLibusb = {
    Init,          Exit,
    GetDeviceList, FreeDeviceList,
    GetDeviceDescriptor, GetBusNumber,
    GetDeviceAddress, GetPortNumbers,
    Open,          Close,
    SetConfiguration, GetConfiguration,
    ClaimInterface, ReleaseInterface,
    HandleEvents,
    BulkTransfer,  ControlTransfer,
    GetStringDescriptorAscii, GetDeviceSpeed,
    ResetDevice,   ClearHalt,
    AllocTransfer, SubmitTransfer,
    CancelTransfer, FreeTransfer,
    DevMemAlloc,   DevMemFree,
    GetDevice,     SetInterfaceAltSetting};

// Atomic, so that the event thread can fetch the table while another thread installs one.
std::atomic<const UsbBackend*> g_backend{&kLibusb};

}  // namespace

const UsbBackend* GetUsbBackend() { return g_backend.load(); }

// The exchange hands back the previous table in one step; passing that answer in again later
// restores it.
const UsbBackend* SetUsbBackend(const UsbBackend* backend) {
  return g_backend.exchange(backend != nullptr ? backend : &kLibusb);
}

const UsbBackend* LibusbBackend() { return &kLibusb; }
