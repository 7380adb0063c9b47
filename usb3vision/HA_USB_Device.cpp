/*
 * Talks to a USB3 Vision camera through the libusb backend and reports failures as a logged line
 * plus a status code. Link must come first: it stores the context through which nearly every later
 * call looks up the libusb handle. Open then reads one configuration descriptor and fills the
 * interface and endpoint tables, and the descriptor getters for interfaces, endpoints, association
 * and camera class answer from that copy. Device descriptor fields and strings are asked from the
 * backend on each call. Bulk data moves either in blocking calls or through a submitted transfer,
 * whose callback updates atomics and an event that the submitter watches.
 */
#include "usb3vision/HA_USB_Device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Layers/DAL/DAL_Context.h"
#include "USB30/UsbBackend.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_GenCP.h"

namespace {

void LogError(const char* text) { KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"%s\"\n", text); }

void LogCallError(const char* call) {
  KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"Error on function (\" \"%s\" \")\"\n", call);
}

// Logs and returns the status together, so a guard clause is a single return statement. It also
// serves zero values, such as a string buffer of capacity 0.
[[nodiscard]] uint32_t NullValue(const char* name) {
  KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"Null or zero value:\" \"%s\"\n", name);
  return U3V_GENCP_STAT_INVALID_PARAMETER;
}

[[nodiscard]] uint32_t UnsupportedType(const char* operation) {
  KV_LOG(KV_DL_ERROR,
         "U3V_Consumer Error:\"HA_USB_Device::\" \"\\\"%s\\\"\" \" error - unsupported device "
         "type\"\n",
         operation);
  return U3V_STAT_DEVICE_ERROR;
}

[[nodiscard]] uint32_t DeviceError(const char* text) {
  LogError(text);
  return U3V_STAT_DEVICE_ERROR;
}

// Joins two bytes, low byte first, without needing an aligned address: 0x09 0x02 gives 0x0209, or
// 521.
[[nodiscard]] uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
[[nodiscard]] uint32_t Le32(const uint8_t* at) {
  // Each byte is widened to uint32_t before the shift. As a plain int, a top byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Request type of a standard GET_STATUS to an endpoint.
constexpr uint8_t kEndpointStatusRequest = 0x82;

// Printed after an out-of-memory refusal of an asynchronous read.
constexpr const char* kUsbBufferAdvice =
    "See the camera's installation notes, chapter \"USB buffer size\", on enlarging the USB "
    "buffer.";

}  // namespace

// Completion callback of the transfers that Data_Read_Bulk_Async submits, run by whichever thread
// handles the libusb events. The user data is the overlap, which must therefore stay alive until
// this returns.
void HA_USB_Device_TransferDone(libusb_transfer* transfer) {
  auto* overlap = static_cast<HA_USB_Overlap*>(transfer->user_data);
  // Raised before pending drops and lowered as the last step. A thread that sees pending at 0 can
  // still tell from this counter that the callback is using the overlap, so the overlap may be
  // freed once both are 0.
  overlap->in_completion.fetch_add(1);
  overlap->pending.store(0);
  // A cancelled transfer signals the event just as a completed one does, so a thread waiting on it
  // wakes up after a cancel too.
  if (transfer->status == LIBUSB_TRANSFER_COMPLETED ||
      transfer->status == LIBUSB_TRANSFER_CANCELLED) {
    // Signalling an event this overlap owns cannot fail.
    (void)SetEvent(overlap->hDataEvent);
  } else {
    KV_LOG(KV_DL_FATAL, "USB transfer type %d endpt %d length %d (out of %d) failed with status %d!\n",
           transfer->type, transfer->endpoint, transfer->actual_length, transfer->length,
           transfer->status);
  }
  // Nothing may touch the overlap after this line, because its owner is then free to release it.
  overlap->in_completion.fetch_sub(1);
}

// HA_USB_NO_LINK marks an object that was not linked yet. It is a different value from null, and
// Handle() treats both as having no device.
HA_USB_Device::HA_USB_Device() : device(HA_USB_NO_LINK) {}

// Stores the context in the object and in every interface entry, so that both lead to the same
// device. It sends nothing to the device; the descriptor tables are filled by Open.
void HA_USB_Device::Link(DAL_Context* linked) {
  device = linked;
  for (HA_USB_InterfaceEntry& entry : interface_entries) entry.device = linked;
  opened = 1;
}

// Goes from the linked context through its untyped driver handle to the libusb handle. Null means
// there is no link, no driver record or no handle in the record, and callers turn that into an
// error. Nothing is cached, so a change in the record shows at the next call.
libusb_device_handle* HA_USB_Device::Handle() const {
  if (device == nullptr || device == HA_USB_NO_LINK) return nullptr;
  const auto* record = static_cast<const USB_DeviceHandle*>(device->os_driver_handle);
  return record == nullptr ? nullptr : record->handle;
}

// Does not open the libusb handle, which has to be present already through Link. Its work is to
// load the descriptor tables, and a failure there is passed on unchanged.
uint32_t HA_USB_Device::Open() {
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return UnsupportedType("Open");
  const uint32_t status = KV_ConnectInterfaces();
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError("KV_ConnectInterfaces()");
  return status;
}

uint32_t HA_USB_Device::Close() {
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return UnsupportedType("Close");
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t HA_USB_Device::Count(int32_t* count) {
  if (count == nullptr) return NullValue("count");
  *count = 0;
  return U3V_GENCP_STAT_SUCCESS;
}

// Reads one configuration descriptor set and walks it, each descriptor starting with its length
// and type. Interfaces get consecutive table positions in the order they arrive, and endpoints go
// to the interface seen last. An error in the middle of the walk leaves the entries stored up to
// then.
uint32_t HA_USB_Device::KV_ConnectInterfaces() {
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return UnsupportedType("KV_ConnectInterfaces");
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return DeviceError("KV_ConnectInterfaces: Error Invalid device handle");
  // Zeroed so that a short reply reads as zeros in the header fields used below.
  uint8_t buffer[HA_USB_DESCRIPTOR_BUFFER] = {};
  // The second configuration (index 1) is the one that carries the USB3
  // Vision interfaces.
  const int received = GetUsbBackend()->control_transfer(
      handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
      static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | 1), 0, buffer, HA_USB_DESCRIPTOR_BUFFER,
      HA_USB_CONTROL_TIMEOUT_MS);
  if (received < 0) return DeviceError("KV_ConnectInterfaces: Error libusb_get_descriptor");
  // Byte 4 of a configuration descriptor is its number of interfaces. A reply of fewer than five
  // bytes leaves it 0 and ends here too.
  if (buffer[4] == 0) return DeviceError("Device does not have interfaces");

  // The tables are cleared after the reply has passed its checks, so a failed request leaves the
  // previous contents in place.
  interface_count = 0;
  std::fill(std::begin(interface_table), std::end(interface_table), nullptr);
  std::fill(std::begin(endpoint_counts), std::end(endpoint_counts), 0);
  // Only the bytes that arrived are walked.
  const uint32_t total = std::min<uint32_t>(Le16(buffer + 2), static_cast<uint32_t>(received));
  // Starts behind the configuration descriptor itself. With 9 bytes there, an interface of 9 bytes
  // lies at offset 9, its 7-byte endpoint at 18, and the next descriptor at 25.
  uint32_t offset = buffer[0];
  HA_USB_InterfaceRecord* current = nullptr;
  int32_t current_index = -1;
  // The length and type bytes must both lie within the received data before they are read.
  while (offset + 2 <= total) {
    const uint8_t* at = buffer + offset;
    const uint8_t length = at[0];
    // A length of 0 would not move the offset forward, and the loop would run for ever.
    if (length == 0) break;
    if (offset + length > total) break;  // a descriptor cut off at the end
    switch (at[1]) {
      case LIBUSB_DT_INTERFACE: {
        // Stops one short of the array size, so the last slot of interface_table stays null. Each
        // alternate setting arrives as an interface descriptor of its own and uses up a position
        // as well.
        if (interface_count + 1 >= HA_USB_MAX_INTERFACES) {
          return DeviceError("Too much interfaces found");
        }
        current_index = interface_count;
        current = &interfaces[current_index];
        // Copying through a zeroed array makes the fields that a short descriptor lacks read as 0,
        // and bytes beyond the ninth are ignored.
        uint8_t fields[9] = {};
        std::memcpy(fields, at, std::min<size_t>(length, sizeof fields));
        current->bLength = fields[0];
        current->bDescriptorType = fields[1];
        current->bInterfaceNumber = fields[2];
        current->bAlternateSetting = fields[3];
        current->bNumEndpoints = fields[4];
        current->bInterfaceClass = fields[5];
        current->bInterfaceSubClass = fields[6];
        current->bInterfaceProtocol = fields[7];
        current->iInterface = fields[8];
        current->endpoint = nullptr;
        current->extra_length = 0;
        interface_table[current_index] = current;
        ++interface_count;
        endpoint_counts[current_index] = 0;
        break;
      }
      case LIBUSB_DT_ENDPOINT: {
        // An endpoint before the first interface, or one beyond the room for its interface, is
        // dropped. The break leaves the switch and not the loop, so the walk goes on behind it.
        if (current == nullptr || endpoint_counts[current_index] >= HA_USB_MAX_ENDPOINTS) break;
        HA_USB_EndpointRecord& record = endpoints[current_index][endpoint_counts[current_index]];
        uint8_t fields[9] = {};
        std::memcpy(fields, at, std::min<size_t>(length, sizeof fields));
        record.bLength = fields[0];
        record.bDescriptorType = fields[1];
        record.bEndpointAddress = fields[2];
        record.bmAttributes = fields[3];
        // The packet size takes bytes 4 and 5, low byte first: 0x00 0x04 gives 1024.
        record.wMaxPacketSize = Le16(fields + 4);
        record.bInterval = fields[6];
        // The usual endpoint descriptor is 7 bytes long, which leaves this field and the next one
        // at 0.
        record.bRefresh = fields[7];
        record.bSynchAddress = fields[8];
        // The interface points at its first endpoint. The others follow it directly in the same
        // row of the array.
        if (endpoint_counts[current_index] == 0) current->endpoint = &record;
        ++endpoint_counts[current_index];
        break;
      }
      case HA_USB_DT_INTERFACE_ASSOCIATION:
        ++association_count;
        // Cleared first so that a shorter descriptor does not keep bytes of an earlier one. When
        // several arrive, the last one is the one kept.
        std::memset(association, 0, sizeof association);
        std::memcpy(association, at, std::min<size_t>(length, sizeof association));
        break;
      case HA_USB_DT_DEVICE_INFO:
        std::memset(device_info, 0, sizeof device_info);
        std::memcpy(device_info, at, std::min<size_t>(length, sizeof device_info));
        break;
      default:
        break;
    }
    // Descriptors of other types, such as the endpoint companions of USB 3, are stepped over by
    // their own length.
    offset += length;
  }
  if (interface_count == 0) return DeviceError("KV_ConnectInterfaces: Error interfaces not found");
  return U3V_GENCP_STAT_SUCCESS;
}

// The id is a position in the list of descriptor fields, and every field is widened to 32 bits
// whatever its size on the bus. The value is written on success alone.
uint32_t HA_USB_Device::GetUSB_Device_Descriptor(uint32_t descr_id, uint32_t* value) {
  if (value == nullptr) return NullValue("descriptor");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return UnsupportedType("GetUSB_Device_Descriptor");
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return DeviceError("HA_USB_Device::GetUSB_Device_Descriptor Invalid device handle");
  // Must come before the array access below, which uses the id as its index.
  // udd_bNumConfigurations is the last field.
  if (descr_id > udd_bNumConfigurations) {
    return DeviceError("HA_USB_Device::GetUSB_Device_Descriptor invalid descr_id");
  }
  const UsbBackend* usb = GetUsbBackend();
  libusb_device_descriptor d{};
  if (usb->get_device_descriptor(usb->get_device(handle), &d) != 0) {
    return DeviceError("HA_USB_Device::GetUSB_Device_Descriptor libusb_get_device_descriptor");
  }
  // The order has to match the udd_ ids; swapping two entries would return the wrong field without
  // any error.
  const uint32_t fields[] = {d.bLength,         d.bDescriptorType, d.bcdUSB,
                             d.bDeviceClass,    d.bDeviceSubClass, d.bDeviceProtocol,
                             d.bMaxPacketSize0, d.idVendor,        d.idProduct,
                             d.bcdDevice,       d.iManufacturer,   d.iProduct,
                             d.iSerialNumber,   d.bNumConfigurations};
  *value = fields[descr_id];
  return U3V_GENCP_STAT_SUCCESS;
}

// The index is a position in the table that KV_ConnectInterfaces filled, not the bInterfaceNumber
// of the device. The two differ as soon as an interface has alternate settings.
uint32_t HA_USB_Device::GetUSB_Interface_Descriptor(uint32_t descr_id, uint32_t interface_index,
                                                    uint32_t* value) {
  if (value == nullptr) return NullValue("descriptor");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return UnsupportedType("GetUSB_IA_Descriptor");
  // The range is tested before the table is read. Positions past the last interface found hold
  // null and lead to the same error.
  const HA_USB_InterfaceRecord* record =
      interface_index < static_cast<uint32_t>(HA_USB_MAX_INTERFACES) ? interface_table[interface_index]
                                                                      : nullptr;
  if (record == nullptr) return DeviceError("GetUSB_Interface_Descriptor: Error: No interface descriptor");
  switch (descr_id) {
    case uid_bLength: *value = record->bLength; break;
    case uid_bDescriptorType: *value = record->bDescriptorType; break;
    case uid_bInterfaceNumber: *value = record->bInterfaceNumber; break;
    case uid_bAlternateSetting: *value = record->bAlternateSetting; break;
    case uid_bNumEndpoints: *value = record->bNumEndpoints; break;
    case uid_bInterfaceClass: *value = record->bInterfaceClass; break;
    case uid_bInterfaceSubClass: *value = record->bInterfaceSubClass; break;
    case uid_bInterfaceProtocol: *value = record->bInterfaceProtocol; break;
    case uid_iInterface: *value = record->iInterface; break;
    case uid_extra_length: *value = static_cast<uint32_t>(record->extra_length); break;
    default:
      return DeviceError("HA_USB_Device::GetUSB_Interface_Descriptor invalid descr_id");
  }
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t HA_USB_Device::GetUSB_Interface_EP_Descriptor(uint32_t descr_id, uint32_t interface_index,
                                                       uint32_t endpoint_index, uint32_t* value) {
  if (value == nullptr) return NullValue("descriptor");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return UnsupportedType("GetUSB_Interface_EP_Descriptor");
  }
  // The order of the tests matters: the index is checked before it is used on either table, and
  // the count limits the endpoints to those found in the last walk. Records beyond the count may
  // hold old data.
  const bool present = interface_index < static_cast<uint32_t>(HA_USB_MAX_INTERFACES) &&
                       interface_table[interface_index] != nullptr &&
                       endpoint_index < static_cast<uint32_t>(endpoint_counts[interface_index]);
  if (!present) {
    return DeviceError("GetUSB_Interface_EP_Descriptor: Error: No interface descriptor for ep_id");
  }
  const HA_USB_EndpointRecord& record = endpoints[interface_index][endpoint_index];
  switch (descr_id) {
    case uepd_bLength: *value = record.bLength; break;
    case uepd_bDescriptorType: *value = record.bDescriptorType; break;
    case uepd_bEndpointAddress: *value = record.bEndpointAddress; break;
    case uepd_bmAttributes: *value = record.bmAttributes; break;
    case uepd_wMaxPacketSize: *value = record.wMaxPacketSize; break;
    case uepd_bInterval: *value = record.bInterval; break;
    case uepd_bRefresh: *value = record.bRefresh; break;
    case uepd_bSynchAddress: *value = record.bSynchAddress; break;
    default:
      return DeviceError("HA_USB_Device::GetUSB_Interface_EP_Descriptor invalid descr_id");
  }
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t HA_USB_Device::GetUSB_Interface_Association_Descriptor(uint32_t descr_id,
                                                                uint32_t* value) {
  if (value == nullptr) return NullValue("descriptor");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return UnsupportedType("GetUSB_Interface_Association_Descriptor");
  }
  // The id is used directly as a byte offset into the stored descriptor, and uiad_iFunction is its
  // last byte.
  if (descr_id > uiad_iFunction) {
    return DeviceError("HA_USB_Device::GetUSB_Interface_Association_Descriptor invalid descr_id");
  }
  *value = association[descr_id];
  return U3V_GENCP_STAT_SUCCESS;
}

// Answers from the device-info bytes kept by the walk. Ids and byte offsets agree for the first
// three fields and then part, because each of the two versions takes four bytes under a single id.
uint32_t HA_USB_Device::GetUSB_Class_Camera_Descriptor(uint32_t descr_id, uint32_t* value) {
  if (value == nullptr) return NullValue("descriptor");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return UnsupportedType("GetUSB_Class_Camera_Descriptor");
  }
  // Layout: length, type, subtype, GenCP version (u32), USB3 Vision version
  // (u32), eight string indices, speed support bitmap.
  switch (descr_id) {
    case ucd_bLength:
    case ucd_bDescriptorType:
    case ucd_bDescriptorSubtype:
      *value = device_info[descr_id];
      break;
    // The GenCP version fills bytes 3 to 6 and the USB3 Vision version bytes 7 to 10, both low
    // byte first.
    case ucd_bGenCPVersion: *value = Le32(device_info + 3); break;
    case ucd_bU3VVersion: *value = Le32(device_info + 7); break;
    default:
      // The ids that remain are one byte each and start at byte 11 with ucd_iDeviceGUID. The eight
      // string indices take bytes 11 to 18, which puts the speed bitmap at 19.
      if (descr_id > ucd_bmSpeedSupport) {
        return DeviceError("HA_USB_Device::GetUSB_Class_Camera_Descriptor invalid descr_id");
      }
      *value = device_info[11 + (descr_id - ucd_iDeviceGUID)];
      break;
  }
  return U3V_GENCP_STAT_SUCCESS;
}

// Fetches a string by its index and leaves the text in the caller's buffer. The length is not
// reported, so callers depend on the terminating zero that libusb writes.
uint32_t HA_USB_Device::GetUSB_String(uint32_t string_id, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return NullValue("buffer");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return DeviceError("HA_USB_Device::GetUSB_String invalid dev_type");
  }
  // In USB an index of 0 in a descriptor means that there is no string, and string 0 itself is the
  // list of languages, so there is no text to fetch.
  if (string_id == 0) return DeviceError("GetUSB_String: error string id is zero");
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return DeviceError("GetUSB_String: Error IOCTL_GET_STRING_DESCRIPTOR");
  // The capacity is capped at the largest int, because the libusb call takes a signed length and a
  // larger value would turn negative.
  const int count = GetUsbBackend()->get_string_descriptor_ascii(
      handle, static_cast<uint8_t>(string_id), reinterpret_cast<unsigned char*>(buffer),
      static_cast<int>(std::min<uint32_t>(capacity, 0x7FFFFFFF)));
  if (count < 0) return DeviceError("GetUSB_String: Error IOCTL_GET_STRING_DESCRIPTOR");
  return U3V_GENCP_STAT_SUCCESS;
}

// Looks up the index in the device descriptor, then the text behind it. The id should name a
// string field such as the product: any other field's value would be used as a string number. A
// device without that string has index 0 and gets the error of GetUSB_String.
uint32_t HA_USB_Device::GetUSB_Device_String(uint32_t descr_id, char* buffer, uint32_t capacity) {
  uint32_t string_id = 0;
  const uint32_t status = GetUSB_Device_Descriptor(descr_id, &string_id);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("GetUSB_Device_Descriptor(descr_id, &string_id)");
    return status;
  }
  return GetUSB_String(string_id, buffer, capacity);
}

uint32_t HA_USB_Device::GetUSB_Class_Camera_String(uint32_t descr_id, char* buffer,
                                                   uint32_t capacity) {
  uint32_t string_id = 0;
  // The same two steps on the camera-class descriptor. The ids that fit here are the string
  // indices from ucd_iDeviceGUID up to the byte before the speed bitmap.
  const uint32_t status = GetUSB_Class_Camera_Descriptor(descr_id, &string_id);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("GetUSB_Class_Camera_Descriptor(descr_id,&string_id)");
    return status;
  }
  return GetUSB_String(string_id, buffer, capacity);
}

uint32_t HA_USB_Device::GetUSB_Interface_Association_String(uint32_t descr_id, char* buffer,
                                                            uint32_t capacity) {
  uint32_t string_id = 0;
  // In the association descriptor the one string index is uiad_iFunction.
  const uint32_t status = GetUSB_Interface_Association_Descriptor(descr_id, &string_id);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("GetUSB_Interface_Association_Descriptor(descr_id,&string_id)");
    return status;
  }
  return GetUSB_String(string_id, buffer, capacity);
}

// Sends the block in one blocking call and succeeds if every byte went out. The endpoint address
// decides the direction, so it must be an OUT address, with bit 7 clear.
uint32_t HA_USB_Device::Data_Write_Bulk(uint32_t endpoint, const uint8_t* data, uint32_t count) {
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return DeviceError("Data_Write_Bulk error: unknown dev_type");
  }
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return DeviceError("Data_Write_Bulk: error Invalid device handle");
  // Null data is accepted together with a count of 0, which asks for an empty transfer.
  if (data == nullptr && count != 0) return NullValue("count");
  int transferred = 0;
  // libusb uses one function for both directions and so takes a non-const pointer. For an OUT
  // endpoint it just reads the buffer.
  const int rc = GetUsbBackend()->bulk_transfer(
      handle, static_cast<unsigned char>(endpoint), const_cast<unsigned char*>(data),
      static_cast<int>(count), &transferred, HA_USB_WRITE_TIMEOUT_MS);
  if (rc != 0) return DeviceError("Data_Write_Bulk error: transfer failure");
  // The call can return 0 after a partial transfer, so the count is checked too: 256 bytes sent
  // out of 512 is an error.
  if (static_cast<uint32_t>(transferred) != count) {
    return DeviceError("Data_Write_Bulk error: unexpected data count transfered");
  }
  return U3V_GENCP_STAT_SUCCESS;
}

// Blocking read into the caller's buffer. The number of bytes is reported separately, since a
// device may send less than the capacity. A timeout of 0 waits without limit in libusb.
uint32_t HA_USB_Device::Data_Read_Bulk(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                                       uint32_t timeout_ms, uint32_t* data_result_count) {
  if (data_result_count == nullptr) return NullValue("data_result_count");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return DeviceError("Data_Read_Bulk error: unknown dev_type");
  }
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return DeviceError("HA_USB_Device::Data_Read_Bulk Invalid device handle");
  int transferred = 0;
  const int rc = GetUsbBackend()->bulk_transfer(handle, static_cast<unsigned char>(endpoint),
                                                buffer, static_cast<int>(capacity), &transferred,
                                                timeout_ms);
  // Silence from the device is not an error here. The caller gets success with a count of 0 and
  // has to look at the count before using the buffer.
  if (rc == LIBUSB_ERROR_TIMEOUT) {
    *data_result_count = 0;
    return U3V_GENCP_STAT_SUCCESS;
  }
  if (rc != 0) return DeviceError("HA_USB_Device::Data_Read_Bulk libusb_bulk_transfer error");
  *data_result_count = static_cast<uint32_t>(transferred);
  return U3V_GENCP_STAT_SUCCESS;
}

// Submits a read and returns at once; HA_USB_Device_TransferDone reports its end. The buffer, the
// overlap and its transfer must stay valid until then, and the overlap must not be submitted again
// while it is pending.
uint32_t HA_USB_Device::Data_Read_Bulk_Async(const HA_USB_Pipe* pipe, uint8_t* buffer,
                                             uint32_t length, HA_USB_Overlap* overlap,
                                             uint32_t* result) {
  if (result == nullptr) return NullValue("result");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return DeviceError("Data_Read_Bulk_Async error: unknown dev_type");
  }
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return DeviceError("Data_Read_Bulk_Async Invalid device handle");
  if (pipe == nullptr || overlap == nullptr || overlap->transfer == nullptr) {
    return NullValue("result");
  }
  // The pipe is handled as a block of bytes, and its endpoint address is the one byte used here.
  const uint8_t endpoint = pipe->bytes[HA_USB_PIPE_ENDPOINT_BYTE];
  libusb_transfer* t = overlap->transfer;
  t->dev_handle = handle;
  t->flags = 0;
  t->endpoint = endpoint;
  t->type = LIBUSB_TRANSFER_TYPE_BULK;
  // No time limit: the read stays queued until data arrives, an error occurs or it is cancelled.
  t->timeout = 0;
  t->length = static_cast<int>(length);
  t->buffer = buffer;
  t->callback = HA_USB_Device_TransferDone;
  // The callback finds its overlap through this pointer.
  t->user_data = overlap;
  t->num_iso_packets = 0;
  t->status = LIBUSB_TRANSFER_COMPLETED;
  t->actual_length = 0;
  // Set before the submit, because the callback may run on another thread before submit_transfer
  // returns. Set afterwards, it would overwrite the callback's 0 and the read would look pending
  // for ever.
  overlap->pending.store(1);
  // Cleared so that a value found after the submit does not stem from an earlier call.
  errno = 0;
  const int rc = GetUsbBackend()->submit_transfer(t);
  if (rc == 0) return U3V_GENCP_STAT_SUCCESS;
  // Saved at once, since the printing below may change errno.
  const int system_error = errno;
  // No callback follows a refused submit, so the flag has to be taken back here.
  overlap->pending.store(0);
  std::printf("HA_USB_Device::Data_Read_Bulk_Async error: %d endpoint:x%x\n", rc, endpoint);
  // Lack of memory can show in the libusb code or in errno, and either one brings up the advice on
  // the USB buffer size.
  if (rc == LIBUSB_ERROR_NO_MEM || system_error == ENOMEM) {
    std::printf("Check that /sys/module/usbcore/parameters/usbfs_memory_mb is set to 0.\n");
    std::printf("%s\n", kUsbBufferAdvice);
    std::fflush(stdout);
    // Sleep counts in milliseconds, so the calling thread stands still for five seconds on this
    // path.
    Sleep(5000);
  }
  std::fflush(stdout);
  LogError("Data_Read_Bulk_Async error: req not pending");
  // A status of its own lets the caller tell a refused submit from the device errors returned
  // above.
  return U3V_STAT_ASYNC_REFUSED;
}

// Reports the bytes of a finished read, or 0 while it is still pending. A read that ended empty
// gives 0 as well, so the result alone does not tell the two apart. The length is read after
// pending is seen at 0, because the transfer belongs to libusb until then.
uint32_t HA_USB_Device::Get_Overlay_Result(const HA_USB_Overlap* overlap, int32_t* result) {
  if (result == nullptr) return NullValue("result");
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return DeviceError("Data_Read_Bulk error: unknown dev_type");
  }
  if (Handle() == nullptr) return DeviceError("Get_Overlay_Result Error: Invalid device handle");
  if (overlap == nullptr || overlap->transfer == nullptr) return NullValue("result");
  *result = overlap->pending.load() != 0 ? 0 : overlap->transfer->actual_length;
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t HA_USB_Device::CancelIo(HA_USB_Overlap* /*overlap*/) {
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) {
    return DeviceError("Data_Read_Bulk error: unknown dev_type");
  }
  if (Handle() == nullptr) return DeviceError("CancelIo Error: Invalid device handle");
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t HA_USB_Device::ResetDevice() {
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return UnsupportedType("ResetDevice");
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return DeviceError("ResetEndpoint Invalid device handle");
  GetUsbBackend()->reset_device(handle);
  return U3V_GENCP_STAT_SUCCESS;
}

// Clears a halted endpoint, but asks for its status first, so that an endpoint that is not halted
// keeps its state. The outcome of the two requests does not change the status returned.
uint32_t HA_USB_Device::ResetEndpoint(uint32_t endpoint) {
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return UnsupportedType("ResetEndpoint");
  libusb_device_handle* handle = Handle();
  if (handle == nullptr) return DeviceError("ResetEndpoint Invalid device handle");
  const UsbBackend* usb = GetUsbBackend();
  uint8_t status[2] = {};
  // 0x82 stands for device to host, standard request, endpoint as recipient. The endpoint address
  // travels in the index field, and the reply is two bytes.
  const int received = usb->control_transfer(
      handle, kEndpointStatusRequest, LIBUSB_REQUEST_GET_STATUS, 0,
      static_cast<uint16_t>(endpoint), status, 2, HA_USB_CONTROL_TIMEOUT_MS);
  // The status counts when both bytes arrived. With a failed or short reply the array may still
  // hold its zeros, and the endpoint is left alone.
  if (received == 2 && (status[0] != 0 || status[1] != 0)) {
    usb->clear_halt(handle, static_cast<unsigned char>(endpoint));
  }
  return U3V_GENCP_STAT_SUCCESS;
}

// Shared body of Set_EP_Feature and Clear_EP_Feature, which differ in the request code and the
// text logged on failure. Every failure, including a wrong device type or index, logs that one
// text.
uint32_t HA_USB_Device::ControlFeature(uint32_t interface_entry, uint32_t slot, uint8_t request,
                                       uint16_t feature, const char* failure) {
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return DeviceError(failure);
  libusb_device_handle* handle = Handle();
  // Both indices are checked before they reach the nested arrays below.
  if (handle == nullptr || interface_entry >= static_cast<uint32_t>(HA_USB_MAX_INTERFACES) ||
      slot >= static_cast<uint32_t>(HA_USB_ENDPOINT_SLOTS)) {
    return DeviceError(failure);
  }
  // The address comes from the interface entries and their slots, which are separate from the
  // tables that KV_ConnectInterfaces fills.
  const uint16_t address =
      static_cast<uint16_t>(interface_entries[interface_entry].slots[slot].endpoint_address);
  // The recipient alone makes the request type, because host to device and standard are both 0 in
  // the other bits. The request has no data stage, and a timeout of 0 means no limit.
  const int rc = GetUsbBackend()->control_transfer(handle, LIBUSB_RECIPIENT_ENDPOINT, request,
                                                   feature, address, nullptr, 0, 0);
  // Without data a successful request returns 0, so just negative values are errors.
  if (rc < 0) return DeviceError(failure);
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t HA_USB_Device::Set_EP_Feature(uint32_t interface_entry, uint32_t slot, uint16_t feature) {
  return ControlFeature(interface_entry, slot, LIBUSB_REQUEST_SET_FEATURE, feature,
                        "Set_EP_Feature error: transfer failure");
}

uint32_t HA_USB_Device::Clear_EP_Feature(uint32_t interface_entry, uint32_t slot,
                                         uint16_t feature) {
  return ControlFeature(interface_entry, slot, LIBUSB_REQUEST_CLEAR_FEATURE, feature,
                        "Clear_EP_Feature error: transfer failure");
}

// Reads whether the endpoint is halted, addressed by entry and slot as in ControlFeature. Unlike
// ResetEndpoint it returns an error when the request fails, and the result is then left unwritten.
uint32_t HA_USB_Device::Get_EP_Status(uint32_t interface_entry, uint32_t slot,
                                      uint32_t* result_status) {
  if (result_status == nullptr) return NullValue("result_status");
  constexpr const char* kFailure = "Get_EP_Status error: transfer failure";
  if (device_type != HA_USB_DEVICE_TYPE_LIBUSB) return DeviceError(kFailure);
  libusb_device_handle* handle = Handle();
  if (handle == nullptr || interface_entry >= static_cast<uint32_t>(HA_USB_MAX_INTERFACES) ||
      slot >= static_cast<uint32_t>(HA_USB_ENDPOINT_SLOTS)) {
    return DeviceError(kFailure);
  }
  const uint16_t address =
      static_cast<uint16_t>(interface_entries[interface_entry].slots[slot].endpoint_address);
  uint8_t status[2] = {};
  const int rc = GetUsbBackend()->control_transfer(
      handle, kEndpointStatusRequest, LIBUSB_REQUEST_GET_STATUS, 0,
      address, status, 2, 0);
  // A status is exactly two bytes, so a shorter reply counts as a failure just like a negative
  // code. Bit 0 of the first byte is the halt flag: a reply of 0x01 0x00 gives 1.
  if (rc != 2) return DeviceError(kFailure);
  *result_status = status[0] & 1u;
  return U3V_GENCP_STAT_SUCCESS;
}
