// The USB3 Vision device object (see U3V_Handlers.h).
#include "usb3vision/U3V_Handlers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Layers/DAL/DAL_Context.h"
#include "USB30/UsbBackend.h"
#include "platform/kv_log.h"

namespace {

void LogError(const char* text) { KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"%s\"\n", text); }

void LogCallError(const char* call) {
  KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"Error on function (\" \"%s\" \")\"\n", call);
}

// Builds the value from the last byte down to the first, so the bytes 34 12 give 0x12 and then
// 0x1234, whatever the byte order of the host. At most 8 bytes fit the result, and the caller must
// have that many readable at the pointer.
[[nodiscard]] uint64_t Le(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The libusb handle of the device usb_dev is linked to, or null.
libusb_device_handle* LinkedHandle(const HA_USB_Device& usb_dev) {
  // A device can be unlinked in two ways, by a null pointer or by the HA_USB_NO_LINK marker, and
  // neither may be dereferenced.
  if (usb_dev.device == nullptr || usb_dev.device == HA_USB_NO_LINK) return nullptr;
  const auto* record = static_cast<const USB_DeviceHandle*>(usb_dev.device->os_driver_handle);
  return record == nullptr ? nullptr : record->handle;
}

}  // namespace

// The stream keeps pointers to usb_dev and genapi, which stay valid because both are members
// declared before it and the object cannot be copied. Passing this as the owner lets the static
// SendFn and ReceiveFn find their way back to the object.
U3V_Handlers::U3V_Handlers() : stream(&usb_dev, &genapi) {
  if (!GenCP_InitConsumerContext(&u3v_gencp_ctx, SendFn, ReceiveFn, this)) {
    LogError("U3V_Handlers - request mutex not created");
  }
  genapi.SetContext(&u3v_gencp_ctx);
}

// The members are destroyed after this body, in reverse order of declaration. The stream therefore
// closes itself after the request mutex has gone, which works because its Close makes no register
// access of its own and usb_dev still exists.
U3V_Handlers::~U3V_Handlers() { U3V_Handlers_Destroy(); }

void U3V_Handlers::U3V_Handlers_Destroy() {
  // An explicit call is followed by a second one from the destructor; the flag makes that one do
  // nothing, so the mutex is closed only once.
  if (destroyed_) return;
  destroyed_ = true;
  device_description_data.reset();
  device_description_size = 0;
  GenCP_DestroyContext(&u3v_gencp_ctx);
  genapi.ResetCount();
}

// Turns a status into the byte count the engine expects. A send counts as all or nothing: any
// failure is answered as 0 bytes sent.
uint32_t U3V_Handlers::SendFn(::u3v_gencp_ctx* ctx, const u3v_data8* bytes, uint32_t count) {
  auto* self = static_cast<U3V_Handlers*>(ctx->owner);
  return self->ControlSend_Raw(bytes, count) == U3V_GENCP_STAT_SUCCESS ? count : 0;
}

// The engine sees only a count, so a failed transfer and one that brought no data look the same to
// it; the status is dropped here.
uint32_t U3V_Handlers::ReceiveFn(::u3v_gencp_ctx* ctx, u3v_data8* buffer, uint32_t capacity,
                                 uint32_t timeout_ms) {
  auto* self = static_cast<U3V_Handlers*>(ctx->owner);
  uint32_t received = 0;
  if (self->ControlReceive_Raw(buffer, capacity, timeout_ms, &received) !=
      U3V_GENCP_STAT_SUCCESS) {
    return 0;
  }
  return received;
}

// The order matters: the descriptors are read from the opened device, and the stream can be given
// its endpoint only after AssociateEndpoints has found it. A failure returns before the stream or
// the register list is touched.
uint32_t U3V_Handlers::Open() {
  uint32_t status = usb_dev.Open();
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("usb_dev.Open()");
    return status;
  }
  status = AssociateEndpoints();
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("AssociateEndpoints()");
    return status;
  }
  stream.SetEndpoint(ep_streaming_in);
  genapi.ResetCount();
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t U3V_Handlers::AssociateEndpoints() {
  if (usb_dev.interface_count <= 0) {
    LogError("AssociateEndpoints - no interfaces listed.");
    return U3V_STAT_ENDPOINT_ERROR;
  }
  // Cleared first so that the two checks at the end judge this pass and not an earlier one.
  ep_control_in_found = 0;
  ep_control_out_found = 0;
  libusb_device_handle* handle = LinkedHandle(usb_dev);
  for (int32_t position = 0; position < usb_dev.interface_count; ++position) {
    const auto iface_id = static_cast<uint32_t>(position);
    uint32_t ep_count = 0;
    uint32_t status = usb_dev.GetUSB_Interface_Descriptor(uid_bNumEndpoints, iface_id, &ep_count);
    if (status != U3V_GENCP_STAT_SUCCESS) {
      LogCallError("usb_dev.GetUSB_Interface_Descriptor(uid_bNumEndpoints,iface_id, &ep_count)");
      return status;
    }
    uint32_t iface_protocol = 0;
    status = usb_dev.GetUSB_Interface_Descriptor(uid_bInterfaceProtocol, iface_id, &iface_protocol);
    if (status != U3V_GENCP_STAT_SUCCESS) {
      LogCallError(
          "usb_dev.GetUSB_Interface_Descriptor(uid_bInterfaceProtocol,iface_id, &iface_protocol)");
      return status;
    }
    // The protocol indexes interface_by_protocol, which has four entries, so the check must come
    // before the store: 3 is recorded, 4 ends the association. If two interfaces share a protocol,
    // the later position replaces the earlier.
    if (iface_protocol >= U3V_INTERFACE_PROTOCOLS) {
      LogError("AssociateEndpoints: Unknown interface protocol");
      return U3V_STAT_ENDPOINT_ERROR;
    }
    interface_by_protocol[iface_protocol] = iface_id;
    // The interface numbered as its position is claimed; a refused claim
    // shows in the transfers that follow.
    if (handle != nullptr) (void)GetUsbBackend()->claim_interface(handle, position);
    // This applies to an interface of any protocol: a single one without endpoints ends the whole
    // association, even if the control endpoints were already found.
    if (ep_count == 0) {
      LogError("U3V_Handlers::AssociateEndpoints - no control endpoints found");
      return U3V_STAT_ENDPOINT_ERROR;
    }
    HA_USB_InterfaceEntry& entry = usb_dev.interface_entries[position];
    for (uint32_t ep_id = 0; ep_id < ep_count; ++ep_id) {
      uint32_t attrib = 0;
      status = usb_dev.GetUSB_Interface_EP_Descriptor(uepd_bmAttributes, iface_id, ep_id, &attrib);
      if (status != U3V_GENCP_STAT_SUCCESS) {
        LogCallError(
            "usb_dev.GetUSB_Interface_EP_Descriptor(uepd_bmAttributes,iface_id, ep_id, &attrib)");
        return status;
      }
      // The low two bits of bmAttributes hold the transfer type. A value of 0x02 is bulk and goes
      // on; 0x03 is interrupt and is skipped.
      if ((attrib & 3u) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      uint32_t addr = 0;
      status =
          usb_dev.GetUSB_Interface_EP_Descriptor(uepd_bEndpointAddress, iface_id, ep_id, &addr);
      if (status != U3V_GENCP_STAT_SUCCESS) {
        LogCallError(
            "usb_dev.GetUSB_Interface_EP_Descriptor(uepd_bEndpointAddress,iface_id, ep_id, &addr)");
        return status;
      }
      if (iface_protocol == U3V_INTERFACE_PROTOCOL_CONTROL) {
        // Bit 7 of an endpoint address gives the direction, so 0x01 is OUT and 0x81 is IN. With
        // several bulk endpoints in one direction the last one listed is kept.
        if (addr < 0x80) {
          ep_control_out = addr;
          ep_control_out_found = 1;
          entry.slots[U3V_ENDPOINT_SLOT_OUT] = {1, 0, addr};
        } else {
          ep_control_in = addr;
          ep_control_in_found = 1;
          entry.slots[U3V_ENDPOINT_SLOT_IN] = {1, 0, addr};
        }
      } else if (iface_protocol == U3V_INTERFACE_PROTOCOL_STREAMING && addr >= 0x80) {
        ep_streaming_in = addr;
        ep_streaming_in_found = 1;
        entry.slots[U3V_ENDPOINT_SLOT_IN] = {1, 0, addr};
      }
    }
  }
  // Only the control pair is required. A device without a streaming endpoint still associates, and
  // the stream refuses to open while its endpoint address is 0.
  if (ep_control_out_found == 0) {
    LogError("U3V_Handlers::AssociateEndpoints - control endpoint OUT not found");
    return U3V_STAT_ENDPOINT_ERROR;
  }
  if (ep_control_in_found == 0) {
    LogError("U3V_Handlers::AssociateEndpoints - control endpoint IN not found");
    return U3V_STAT_ENDPOINT_ERROR;
  }
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t U3V_Handlers::ControlSend_Raw(const u3v_data8* data, uint32_t count) {
  if (ep_control_out_found == 0) {
    LogError("ControlSend_Raw error - ep_control_out - not found");
    return U3V_STAT_ENDPOINT_ERROR;
  }
  return usb_dev.Data_Write_Bulk(ep_control_out, data, count);
}

uint32_t U3V_Handlers::ControlReceive_Raw(u3v_data8* buffer, uint32_t capacity,
                                          uint32_t timeout_ms, uint32_t* received) {
  // Checked before anything else because the count is reported through this pointer.
  if (received == nullptr) return U3V_GENCP_STAT_INVALID_PARAMETER;
  if (ep_control_in_found == 0) {
    LogError("ControlReceive_Raw error - ep_control_in - not found");
    return U3V_STAT_ENDPOINT_ERROR;
  }
  return usb_dev.Data_Read_Bulk(ep_control_in, buffer, capacity, timeout_ms, received);
}

// Follows a chain of registers: the manifest table's offset, the entry count at that offset, the
// first entry 8 bytes further on, and last the file that entry points to. With a table at 0x10000
// the count is read at 0x10000 and the entry at 0x10008. Each step depends on the one before, so
// the first failure ends the read.
uint32_t U3V_Handlers::Read_XML_Device_Description_from_Device_to_Buffer(const char* path) {
  uint32_t manif_table_offset = 0;
  uint32_t status = genapi.GetValue32(U3V_ABRM_MANIFEST_TABLE_OFFSET, &manif_table_offset);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("genapi.GetValue32(U3V_ABRM_MANIFEST_TABLE_OFFSET, &manif_table_offset)");
    return status;
  }
  uint32_t entries_count = 0;
  status = GetCP_Register_Value32(&u3v_gencp_ctx, manif_table_offset, &entries_count);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("GetCP_Register_Value32(&u3v_gencp_ctx, manif_table_offset, &entries_count)");
    return status;
  }
  // Only the first entry is ever used; the count serves as a plausibility check, and 1 to 16
  // entries pass.
  if (entries_count == 0) {
    KV_LOG(KV_DL_ERROR, "No manifest table entries\n");
    return U3V_STAT_MANIFEST_ERROR;
  }
  if (entries_count > U3V_MANIFEST_MAX_ENTRIES) {
    KV_LOG(KV_DL_ERROR, "Too many Entries %d\n", static_cast<int>(entries_count));
    return U3V_STAT_MANIFEST_ERROR;
  }

  uint8_t raw_entry[U3V_MANIFEST_ENTRY_SIZE] = {};
  uint64_t result_size = 0;
  status = GenCP_Read_Mem_Wait(&u3v_gencp_ctx, 0, manif_table_offset + U3V_MANIFEST_ENTRIES_OFFSET,
                               raw_entry, sizeof raw_entry, &result_size);
  // An acknowledge of fewer bytes than asked leaves the rest unread.
  if (status == U3V_GENCP_STAT_SUCCESS && result_size != sizeof raw_entry) {
    status = U3V_GENCP_STAT_BAD_ALIGNMENT;
  }
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError(
        "GenCP_Read_Mem_Wait(&u3v_gencp_ctx, 0, manif_table_offset + 8, (u3v_data8 "
        "*)&manifest_entry, sizeof(manifest_entry), &result_size)");
    return status;
  }
  // The fields are decoded byte by byte, so neither struct padding nor host byte order matters.
  // The first four bytes 05 00 02 01 mean major 1, minor 2, subminor 5.
  U3V_ManifestEntry manifest_entry;
  manifest_entry.file_version_subminor = static_cast<uint16_t>(Le(raw_entry, 2));
  manifest_entry.file_version_minor = raw_entry[2];
  manifest_entry.file_version_major = raw_entry[3];
  manifest_entry.Register_Address = Le(raw_entry + 8, 8);
  manifest_entry.file_size = Le(raw_entry + 16, 8);
  // The 64-bit size must be bounded before it is narrowed to 32 bits below; the 10 MiB limit also
  // keeps file_size + 1 from wrapping.
  if (manifest_entry.file_size == 0 || manifest_entry.file_size > U3V_MANIFEST_MAX_FILE_SIZE) {
    LogError("Invalid manifest xml size");
    return U3V_STAT_ENDPOINT_ERROR;
  }
  const auto file_size = static_cast<uint32_t>(manifest_entry.file_size);

  manifest_file_version_subminor = manifest_entry.file_version_subminor;
  manifest_file_version_minor = manifest_entry.file_version_minor;
  manifest_file_version_major = manifest_entry.file_version_major;
  // The old description is released before the new buffer is requested, so a failed allocation
  // leaves a null pointer and a size of 0 that agree with each other.
  device_description_data.reset();
  device_description_size = 0;
  // The extra zeroed byte terminates the text. The memory must come from the malloc family because
  // FreeDeleter releases it with free.
  device_description_data.reset(static_cast<char*>(std::calloc(file_size + 1, 1)));
  if (!device_description_data) {
    LogError("Error malloc xml device description");
    return U3V_STAT_ENDPOINT_ERROR;
  }
  device_description_size = file_size + 1;

  const auto file_address = static_cast<uint32_t>(manifest_entry.Register_Address);
  char* data = device_description_data.get();
  // A file of 1000 bytes is read in chunks of 480, 480 and 40. If a chunk fails, the buffer stays
  // allocated with the chunks read so far and zeros after them, so a caller must go by the status
  // and not by the pointer.
  for (uint32_t read_addr = 0; read_addr < file_size;) {
    const uint32_t chunk_size = std::min(U3V_DESCRIPTION_CHUNK_SIZE, file_size - read_addr);
    uint64_t result_count = 0;
    status = GenCP_Read_Mem_Wait(&u3v_gencp_ctx, 0, file_address + read_addr,
                                 reinterpret_cast<u3v_data8*>(data + read_addr),
                                 static_cast<int32_t>(chunk_size), &result_count);
    if (status == U3V_GENCP_STAT_SUCCESS && result_count != chunk_size) {
      status = U3V_GENCP_STAT_BAD_ALIGNMENT;
    }
    if (status != U3V_GENCP_STAT_SUCCESS) {
      LogCallError(
          "GenCP_Read_Mem_Wait(&u3v_gencp_ctx, 0, (u3v_data32)manifest_entry.Register_Address + "
          "read_addr, device_description_data+read_addr, chunk_size, &result_count)");
      return status;
    }
    read_addr += chunk_size;
  }

  // The file gets file_size bytes, without the terminator. When storing fails the error is
  // answered, but the description in memory is already complete and is kept.
  if (path != nullptr) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
      LogError("Error storing device description to file");
      return U3V_STAT_ENDPOINT_ERROR;
    }
    const size_t written = std::fwrite(data, 1, file_size, file);
    // Buffered data may reach the disk only at fclose, so its result counts as part of the write.
    const bool closed = std::fclose(file) == 0;
    if (written != file_size || !closed) {
      LogError("Error storing device description to file");
      return U3V_STAT_ENDPOINT_ERROR;
    }
  }
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t U3V_Handlers::ReadDeviceMemory(uint32_t address, void* buffer, int32_t length) {
  uint64_t result_count = 0;
  uint32_t status = GenCP_Read_Mem_Wait(&u3v_gencp_ctx, 0, address,
                                        static_cast<u3v_data8*>(buffer), length, &result_count);
  // The sign is tested before the cast, since a length of -1 would otherwise be compared as a huge
  // unsigned number.
  if (status == U3V_GENCP_STAT_SUCCESS && length >= 0 &&
      result_count != static_cast<uint64_t>(length)) {
    status = U3V_GENCP_STAT_BAD_ALIGNMENT;
  }
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError(
        "GenCP_Read_Mem_Wait(&u3v_gencp_ctx, 0, addr, (u3v_data8*)data_buff, data_buff_req_size, "
        "&result_count)");
  }
  return status;
}

uint32_t U3V_Handlers::Count(int32_t* count) {
  if (count == nullptr) return U3V_GENCP_STAT_INVALID_PARAMETER;
  const uint32_t status = usb_dev.Count(count);
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError("usb_dev.Count(count)");
  return status;
}

// The interfaces must be released while the handle is still linked, so this comes before
// usb_dev.Close. The release uses the same positions AssociateEndpoints claimed. The stream is not
// stopped here, and the answer is success whatever the single calls return.
uint32_t U3V_Handlers::Close() {
  libusb_device_handle* handle = LinkedHandle(usb_dev);
  if (handle != nullptr) {
    for (int32_t iface = 0; iface < usb_dev.interface_count; ++iface) {
      (void)GetUsbBackend()->release_interface(handle, iface);
    }
  }
  // Closing the link only checks its type; the interfaces are released above and nothing else is
  // held.
  (void)usb_dev.Close();
  return U3V_GENCP_STAT_SUCCESS;
}
