// One opened USB3 Vision camera as the consumer holds it: the USB device
// wrapper, the GenCP context (whose send and receive are the control
// endpoints' bulk transfers), the register list and the stream, the control
// and streaming endpoints found at Open, and the device description read out
// of camera memory through the manifest table.
//
// The stream holds its descriptor array inline (about 1 MiB), so the object
// is always made on the heap. The USB3 Vision back end creates it, links
// usb_dev to the camera's DAL_Context and opens it; the enumerator's close
// calls U3V_Handlers_Destroy before freeing it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "usb3vision/HA_USB_Device.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"
#include "usb3vision/U3V_GenCP.h"
#include "usb3vision/U3V_Streaming.h"

// ---- statuses ----
inline constexpr uint32_t U3V_STAT_ENDPOINT_ERROR = 0x4002;  // also manifest size, buffer, file
inline constexpr uint32_t U3V_STAT_MANIFEST_ERROR = 0x4003;

// ---- manifest table ----
inline constexpr uint32_t U3V_MANIFEST_MAX_ENTRIES = 16;
inline constexpr uint32_t U3V_MANIFEST_ENTRIES_OFFSET = 8;
inline constexpr uint32_t U3V_MANIFEST_ENTRY_SIZE = 64;
inline constexpr uint64_t U3V_MANIFEST_MAX_FILE_SIZE = 0xA00000;  // 10 MiB
inline constexpr uint32_t U3V_DESCRIPTION_CHUNK_SIZE = 480;

// Interface protocols of the USB3 Vision interfaces.
inline constexpr uint32_t U3V_INTERFACE_PROTOCOL_CONTROL = 0;
inline constexpr uint32_t U3V_INTERFACE_PROTOCOL_EVENT = 1;
inline constexpr uint32_t U3V_INTERFACE_PROTOCOL_STREAMING = 2;
inline constexpr uint32_t U3V_INTERFACE_PROTOCOLS = 4;
// Slots of an interface's endpoint table.
inline constexpr uint32_t U3V_ENDPOINT_SLOT_IN = 1;
inline constexpr uint32_t U3V_ENDPOINT_SLOT_OUT = 2;

// The first manifest entry as the consumer reads it (little-endian on the wire).
struct U3V_ManifestEntry {
  uint16_t file_version_subminor = 0;
  uint8_t file_version_minor = 0;
  uint8_t file_version_major = 0;
  uint64_t Register_Address = 0;
  uint64_t file_size = 0;
};

struct U3V_Handlers {
  U3V_Handlers();
  ~U3V_Handlers();
  U3V_Handlers(const U3V_Handlers&) = delete;
  U3V_Handlers& operator=(const U3V_Handlers&) = delete;

  // Frees the description, closes the request mutex and empties the
  // register list; the memory of the object stays its owner's.
  void U3V_Handlers_Destroy();

  [[nodiscard]] uint32_t Open();
  [[nodiscard]] uint32_t AssociateEndpoints();
  [[nodiscard]] uint32_t GetInEndpoint() const { return ep_control_in; }
  [[nodiscard]] uint32_t GetOutEndpoint() const { return ep_control_out; }

  [[nodiscard]] uint32_t ControlSend_Raw(const u3v_data8* data, uint32_t count);
  [[nodiscard]] uint32_t ControlReceive_Raw(u3v_data8* buffer, uint32_t capacity, uint32_t timeout_ms,
                              uint32_t* received);

  // Reads the device description named by the first manifest entry into a
  // zero-terminated buffer; with a path the file is also written there.
  [[nodiscard]] uint32_t Read_XML_Device_Description_from_Device_to_Buffer(const char* path);
  const char* GetDeviceDescriptionData() const { return device_description_data.get(); }
  [[nodiscard]] uint32_t GetDeviceDescriptionBufferSize() const { return device_description_size; }

  [[nodiscard]] uint32_t ReadDeviceMemory(uint32_t address, void* buffer, int32_t length);
  [[nodiscard]] uint32_t Count(int32_t* count);
  [[nodiscard]] uint32_t Close();

  // ---- state, in the order the consumer keeps it ----
  HA_USB_Device usb_dev;
  ::u3v_gencp_ctx u3v_gencp_ctx = {};
  U3V_ConsumerRegisterList genapi;
  U3V_Streaming stream;
  uint32_t ep_control_in = 0;
  uint32_t ep_control_out = 0;
  uint8_t ep_control_in_found = 0;
  uint8_t ep_control_out_found = 0;
  uint32_t ep_streaming_in = 0;
  uint8_t ep_streaming_in_found = 0;
  uint32_t reserved_word = 0;
  uint8_t reserved_byte = 0;
  // For each interface protocol 0 to 3, the position of the interface with it.
  uint32_t interface_by_protocol[U3V_INTERFACE_PROTOCOLS] = {};
  uint8_t reserved_bytes[24] = {};
  struct FreeDeleter {
    void operator()(char* buffer) const { std::free(buffer); }
  };
  std::unique_ptr<char, FreeDeleter> device_description_data;
  uint32_t device_description_size = 0;  // the file size plus 1
  uint32_t manifest_file_version_subminor = 0;
  uint32_t manifest_file_version_minor = 0;
  uint32_t manifest_file_version_major = 0;

 private:
  [[nodiscard]] static uint32_t SendFn(::u3v_gencp_ctx* ctx, const u3v_data8* bytes, uint32_t count);
  [[nodiscard]] static uint32_t ReceiveFn(::u3v_gencp_ctx* ctx, u3v_data8* buffer, uint32_t capacity,
                            uint32_t timeout_ms);
  bool destroyed_ = false;
};
