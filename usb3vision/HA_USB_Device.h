// USB layer of the USB3 Vision consumer over libusb (through the USB seam).
//
// HA_USB_Device finds the camera's USB3 Vision interfaces and endpoints in
// its configuration descriptor, answers questions about the stored
// descriptors, moves bytes on bulk endpoints synchronously and
// asynchronously and recovers endpoints and the device. It never opens the
// USB device: the back end links it to the camera's DAL_Context, whose
// os_driver_handle record (USB_DeviceHandle) holds the libusb handle.
//
// Completion callbacks of asynchronous reads run on the shared USB event
// thread; they touch only the transfer's overlap record.
#pragma once

#include <atomic>
#include <cstdint>

#include <libusb-1.0/libusb.h>

#include "platform/os_layer.h"

#include "Layers/DAL/DAL_USB.h"  // USB_DeviceHandle, the os_driver_handle record

struct DAL_Context;

// ---- statuses (beside those of U3V_GenCP.h) ----
inline constexpr uint32_t U3V_STAT_ASYNC_REFUSED = 0x4006;

inline constexpr uint32_t HA_USB_DEVICE_TYPE_LIBUSB = 3;
inline constexpr int32_t HA_USB_MAX_INTERFACES = 10;  // records; the tenth is refused
inline constexpr int32_t HA_USB_MAX_ENDPOINTS = 4;    // endpoint records per interface
inline constexpr int32_t HA_USB_ENDPOINT_SLOTS = 16;  // slots per interface table entry
inline constexpr uint32_t HA_USB_DESCRIPTOR_BUFFER = 4096;
inline constexpr uint32_t HA_USB_CONTROL_TIMEOUT_MS = 1000;
// A bulk write ends after this long when the camera stops reading, so that
// it cannot hold the GenCP request mutex for ever.
inline constexpr uint32_t HA_USB_WRITE_TIMEOUT_MS = 5000;
inline constexpr uint8_t HA_USB_DT_INTERFACE_ASSOCIATION = 11;
inline constexpr uint8_t HA_USB_DT_DEVICE_INFO = 0x24;
inline constexpr uint32_t HA_USB_DEVICE_INFO_SIZE = 20;
inline constexpr uint32_t HA_USB_ASSOCIATION_SIZE = 8;

// Field ids of the descriptor queries.
enum HA_USB_DeviceDescriptorId : uint32_t {
  udd_bLength = 0, udd_bDescriptorType, udd_bcdUSB, udd_bDeviceClass, udd_bDeviceSubClass,
  udd_bDeviceProtocol, udd_bMaxPacketSize0, udd_idVendor, udd_idProduct, udd_bcdDevice,
  udd_iManufacturer, udd_iProduct, udd_iSerialNumber, udd_bNumConfigurations,
};
enum HA_USB_InterfaceDescriptorId : uint32_t {
  uid_bLength = 0, uid_bDescriptorType, uid_bInterfaceNumber, uid_bAlternateSetting,
  uid_bNumEndpoints, uid_bInterfaceClass, uid_bInterfaceSubClass, uid_bInterfaceProtocol,
  uid_iInterface, uid_extra_length = 11,
};
enum HA_USB_EndpointDescriptorId : uint32_t {
  uepd_bLength = 0, uepd_bDescriptorType, uepd_bEndpointAddress, uepd_bmAttributes,
  uepd_wMaxPacketSize, uepd_bInterval, uepd_bRefresh, uepd_bSynchAddress,
};
enum HA_USB_AssociationDescriptorId : uint32_t {
  uiad_bLength = 0, uiad_bDescriptorType, uiad_bFirstInterface, uiad_bInterfaceCount,
  uiad_bFunctionClass, uiad_bFunctionSubClass, uiad_bFunctionProtocol, uiad_iFunction,
};
enum HA_USB_CameraDescriptorId : uint32_t {
  ucd_bLength = 0, ucd_bDescriptorType, ucd_bDescriptorSubtype, ucd_bGenCPVersion,
  ucd_bU3VVersion, ucd_iDeviceGUID, ucd_iVendorName, ucd_iModelName, ucd_iFamilyName,
  ucd_iDeviceVersion, ucd_iManufacturerInfo, ucd_iSerialNumber, ucd_iUserDefinedName,
  ucd_bmSpeedSupport,
};

struct HA_USB_EndpointSlot {
  uint8_t valid;
  uint8_t reserved;
  uint32_t endpoint_address;
};

struct HA_USB_InterfaceEntry {
  DAL_Context* device;
  HA_USB_EndpointSlot slots[HA_USB_ENDPOINT_SLOTS];
};

struct HA_USB_EndpointRecord {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
  uint8_t bRefresh;
  uint8_t bSynchAddress;
};

struct HA_USB_InterfaceRecord {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
  const HA_USB_EndpointRecord* endpoint;  // the first endpoint, or null
  int32_t extra_length;
};

// One queued asynchronous read, owned by the caller: the libusb transfer is
// allocated and the manual-reset event created by the caller.
struct HA_USB_Overlap {
  std::atomic<uint32_t> pending{0};  // 1 while submitted
  libusb_transfer* transfer = nullptr;
  HANDLE hDataEvent = nullptr;
  // Non-zero while the completion callback runs for this record.
  std::atomic<uint32_t> in_completion{0};
};

// True once neither libusb nor the completion callback holds the record, so
// that its transfer, event and buffer may be released.
[[nodiscard]] inline bool HA_USB_OverlapIdle(const HA_USB_Overlap& overlap) {
  return overlap.pending.load() == 0 && overlap.in_completion.load() == 0;
}

// The caller's pipe record: byte 13 names the IN endpoint to read.
struct HA_USB_Pipe {
  uint8_t bytes[32];
};
inline constexpr uint32_t HA_USB_PIPE_ENDPOINT_BYTE = 13;

// The completion callback given to libusb by Data_Read_Bulk_Async.
void HA_USB_Device_TransferDone(libusb_transfer* transfer);

class HA_USB_Device {
 public:
  HA_USB_Device();
  HA_USB_Device(const HA_USB_Device&) = delete;
  HA_USB_Device& operator=(const HA_USB_Device&) = delete;

  // What the back end does when it links the device: the link, the links of
  // the ten interface entries and the opened flag.
  void Link(DAL_Context* device);

  [[nodiscard]] uint32_t Open();
  [[nodiscard]] uint32_t Close();
  [[nodiscard]] uint32_t Count(int32_t* count);
  [[nodiscard]] uint32_t KV_ConnectInterfaces();

  [[nodiscard]] uint32_t GetUSB_Device_Descriptor(uint32_t descr_id, uint32_t* value);
  [[nodiscard]] uint32_t GetUSB_Interface_Descriptor(uint32_t descr_id, uint32_t interface_index,
                                       uint32_t* value);
  [[nodiscard]] uint32_t GetUSB_Interface_EP_Descriptor(uint32_t descr_id, uint32_t interface_index,
                                          uint32_t endpoint_index, uint32_t* value);
  [[nodiscard]] uint32_t GetUSB_Interface_Association_Descriptor(uint32_t descr_id, uint32_t* value);
  [[nodiscard]] uint32_t GetUSB_Class_Camera_Descriptor(uint32_t descr_id, uint32_t* value);

  [[nodiscard]] uint32_t GetUSB_String(uint32_t string_id, char* buffer, uint32_t capacity);
  [[nodiscard]] uint32_t GetUSB_Device_String(uint32_t descr_id, char* buffer, uint32_t capacity);
  [[nodiscard]] uint32_t GetUSB_Class_Camera_String(uint32_t descr_id, char* buffer, uint32_t capacity);
  [[nodiscard]] uint32_t GetUSB_Interface_Association_String(uint32_t descr_id, char* buffer,
                                               uint32_t capacity);

  [[nodiscard]] uint32_t Data_Write_Bulk(uint32_t endpoint, const uint8_t* data, uint32_t count);
  [[nodiscard]] uint32_t Data_Read_Bulk(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                          uint32_t timeout_ms, uint32_t* data_result_count);
  [[nodiscard]] uint32_t Data_Read_Bulk_Async(const HA_USB_Pipe* pipe, uint8_t* buffer, uint32_t length,
                                HA_USB_Overlap* overlap, uint32_t* result);
  [[nodiscard]] uint32_t Get_Overlay_Result(const HA_USB_Overlap* overlap, int32_t* result);
  [[nodiscard]] uint32_t CancelIo(HA_USB_Overlap* overlap);
  [[nodiscard]] uint32_t ResetDevice();
  [[nodiscard]] uint32_t ResetEndpoint(uint32_t endpoint);
  [[nodiscard]] uint32_t Set_EP_Feature(uint32_t interface_entry, uint32_t slot, uint16_t feature);
  [[nodiscard]] uint32_t Clear_EP_Feature(uint32_t interface_entry, uint32_t slot, uint16_t feature);
  [[nodiscard]] uint32_t Get_EP_Status(uint32_t interface_entry, uint32_t slot, uint32_t* result_status);

  // ---- state, in the order the consumer keeps it ----
  uint8_t opened = 0;
  HA_USB_InterfaceEntry interface_entries[HA_USB_MAX_INTERFACES] = {};
  uint32_t device_type = HA_USB_DEVICE_TYPE_LIBUSB;
  DAL_Context* device = nullptr;  // -1 at creation; 0 and -1 are invalid
  HA_USB_InterfaceRecord interfaces[HA_USB_MAX_INTERFACES] = {};
  HA_USB_EndpointRecord endpoints[HA_USB_MAX_INTERFACES][HA_USB_MAX_ENDPOINTS] = {};
  uint8_t device_info[HA_USB_DEVICE_INFO_SIZE] = {};
  HA_USB_InterfaceRecord* interface_table[HA_USB_MAX_INTERFACES] = {};
  uint8_t association[HA_USB_ASSOCIATION_SIZE] = {};
  int32_t interface_count = 0;
  int32_t association_count = 0;
  // Endpoint records stored for each interface record (at most 4).
  int32_t endpoint_counts[HA_USB_MAX_INTERFACES] = {};

 private:
  // The libusb handle of the linked device, or null for an invalid link.
  libusb_device_handle* Handle() const;
  [[nodiscard]] uint32_t ControlFeature(uint32_t interface_entry, uint32_t slot, uint8_t request,
                          uint16_t feature, const char* failure);
};

// The invalid link value of a device created but not yet linked.
inline DAL_Context* const HA_USB_NO_LINK = reinterpret_cast<DAL_Context*>(~uintptr_t{0});
