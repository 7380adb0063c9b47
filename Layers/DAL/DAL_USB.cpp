// Generic USB back end: the command channel, endpoint recovery, the camera
// identity from string descriptors and the link check.
#include "Layers/DAL/DAL_USB.h"

#include <atomic>
#include <cstring>

#include "Layers/DAL/DAL_USB_Internal.h"
#include "USB30/UsbBackend.h"
#include "platform/kv_log.h"

namespace {

constexpr int kLineSnCtx = 0;
constexpr int kLineSnOut = 0;
constexpr int kLineSneCtx = 0;
constexpr int kLineSneOut = 0;
constexpr int kLineUserIdCtx = 0;
constexpr int kLineUserIdOut = 0;
constexpr int kLineStatusCtx = 0;
constexpr int kLineStatusOut = 0;
constexpr int kLineInitialize = 0;

// Shared by every context in the process, so ids stay distinct across cameras. Only the low 16
// bits travel in a packet: the first command carries id 1, and after 65535 the id wraps to 0.
std::atomic<uint32_t> g_request_counter{0};

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12. Get16 reads the same
// order back.
void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
[[nodiscard]] uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
[[nodiscard]] uint32_t Get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Aborts and resets the three endpoints, resets the device, logs the reset
// line and releases the mutex; answers result.
[[nodiscard]] GC_ERROR Recover(DAL_Context* ctx, USB_DeviceHandle* dev, GC_ERROR result) {
  // The caller must hold comm_mutex and must not release it again after this call. The streaming
  // endpoint comes first, so its outstanding transfers are cancelled before the device reset
  // below.
  const uint8_t endpoints[3] = {dev->streaming_in_endpoint, dev->command_out_endpoint,
                                dev->command_in_endpoint};
  for (uint8_t ep : endpoints) {
    // Recovery after a failure whose code is answered: the abort and reset are best effort.
    (void)AbortEndpoint(ctx, ep);
    (void)Resetendpoint(ctx, ep);
  }
  GetUsbBackend()->reset_device(dev->handle);
  KV_LOG(KV_DL_FATAL,
         "USB_SendCommand_vi All endpoints have been reset due to error or timeout (%d)\n",
         static_cast<int>(result));
  // Releasing the communication mutex this thread holds cannot fail.
  (void)ReleaseMutex(static_cast<HANDLE>(ctx->comm_mutex));
  return result;
}

}  // namespace

// A null context and a context without an open device both give null, so callers need just this
// one check before they use either.
USB_DeviceHandle* USB_Device(const DAL_Context* ctx) {
  return ctx == nullptr ? nullptr : static_cast<USB_DeviceHandle*>(ctx->os_driver_handle);
}

// Counts the ids handed out so far, 0 before the first command. A command takes its id before it
// is written, so failed commands count too, while those refused for their arguments or for the
// mutex do not.
uint32_t USB_RequestCounter() { return g_request_counter.load(); }

// Runs one command and its acknowledge under comm_mutex, so that two threads cannot take each
// other's answers. A nonzero length sends data; with length 0 the command is a read, and capacity
// goes out as the number of bytes wanted. The answer_length output is written only when answer
// bytes are copied, so callers should preset it.
GC_ERROR USB_SendCommand(DAL_Context* ctx, uint16_t request, uint16_t value, uint16_t index,
                         const void* data, uint32_t length, void* answer, uint32_t capacity,
                         uint32_t* answer_length) {
  KV_LOG(KV_DL_DETAIL, "DAL_USB: USB_SendRequest req:x%x\n", static_cast<unsigned>(request));
  // The capacity is limited only for a read, where it becomes the packet's data size. When data is
  // sent, capacity merely bounds the copy into answer.
  if (length > USB_COMMAND_MAX_DATA || (length == 0 && capacity > USB_COMMAND_MAX_DATA)) {
    return GC_ERR_INVALID_PARAMETER;
  }
  USB_DeviceHandle* dev = USB_Device(ctx);
  // A null ctx already ends at the first test, since USB_Device answers null for it; the order of
  // the two tests keeps ctx->comm_mutex from being read through a null pointer.
  if (dev == nullptr || ctx->comm_mutex == nullptr) return GC_ERR_INVALID_PARAMETER;
  HANDLE mutex = static_cast<HANDLE>(ctx->comm_mutex);
  if (WaitForSingleObject(mutex, USB_COMM_MUTEX_TIMEOUT_MS) != WAIT_OBJECT_0) {
    KV_LOG(KV_DL_ERROR, "USB_SendCommand_vi ERROR: Error; communication mutex Timeout.\n");
    return GC_ERR_TIMEOUT;
  }
  const UsbBackend* usb = GetUsbBackend();

  uint8_t packet[USB_PACKET_BUFFER] = {};
  // For a read, n zero bytes still follow the header, because the packet is cleared above and
  // packet_size includes n.
  const uint32_t n = length != 0 ? length : capacity;
  const uint16_t request_id = static_cast<uint16_t>(g_request_counter.fetch_add(1) + 1);
  uint8_t* p = packet;
  std::memcpy(p, &USB_PACKET_PREFIX, 4);  // little-endian host
  Put16(p + offsetof(USB_CommandHeader, flags), 0);
  Put16(p + offsetof(USB_CommandHeader, command), USB_COMMAND_CODE);
  // The 10 equals the size of the five 16-bit fields from kind to data_length. Four data bytes
  // give 14 here and 4 in data_length.
  Put16(p + offsetof(USB_CommandHeader, length), static_cast<uint16_t>(n + 10));
  Put16(p + offsetof(USB_CommandHeader, request_id), request_id);
  Put16(p + offsetof(USB_CommandHeader, kind), USB_COMMAND_KIND);
  Put16(p + offsetof(USB_CommandHeader, request), request);
  Put16(p + offsetof(USB_CommandHeader, value), value);
  Put16(p + offsetof(USB_CommandHeader, index), index);
  Put16(p + offsetof(USB_CommandHeader, data_length), static_cast<uint16_t>(n));
  // A nonzero length with null data sends that many zero bytes.
  if (length != 0 && data != nullptr) {
    std::memcpy(p + sizeof(USB_CommandHeader), data, length);
  }
  const int packet_size = static_cast<int>(sizeof(USB_CommandHeader) + n);
  int moved = 0;
  // A write that times out is treated like any other write failure: GC_ERR_IO after a full
  // recovery, with no second attempt.
  if (usb->bulk_transfer(dev->handle, dev->command_out_endpoint, packet, packet_size, &moved,
                         USB_COMMAND_TIMEOUT_MS) != 0) {
    KV_LOG(KV_DL_ERROR, "DAL_USB: USB_SendCommand couldn't write command\n");
    return Recover(ctx, dev, GC_ERR_IO);
  }

  uint8_t ack[USB_PACKET_BUFFER];
  uint32_t wait_ms = USB_COMMAND_TIMEOUT_MS;
  // Holds why the latest read did not finish the command; once the reads are used up it selects
  // the way out below the loop.
  GC_ERROR outcome = GC_ERR_TIMEOUT;
  for (uint32_t read = 0; read < USB_COMMAND_READS; ++read) {
    int got = 0;
    const int r = usb->bulk_transfer(dev->handle, dev->command_in_endpoint, ack,
                                     static_cast<int>(sizeof(ack)), &got, wait_ms);
    // A silent read uses up one of the attempts but the command is not sent again; the loop only
    // goes on listening.
    if (r == LIBUSB_ERROR_TIMEOUT) {
      KV_LOG(KV_DL_ERROR, "DAL_USB: USB_SendCommand u3VrReq timeout\n");
      outcome = GC_ERR_TIMEOUT;
      wait_ms = USB_COMMAND_TIMEOUT_MS;
      continue;
    }
    if (r != 0) {
      KV_LOG(KV_DL_ERROR, "DAL_USB: USB_SendCommand coudn't read ack\n");
      return Recover(ctx, dev, GC_ERR_IO);
    }
    uint32_t prefix = 0;
    uint16_t status = 0, command = 0, ack_length = 0, ack_id = 0;
    // A packet shorter than the header leaves these fields at 0, so bytes left in ack by an
    // earlier read cannot pass for a header.
    if (got >= static_cast<int>(sizeof(USB_AckHeader))) {
      prefix = Get32(ack);
      status = Get16(ack + offsetof(USB_AckHeader, status));
      command = Get16(ack + offsetof(USB_AckHeader, command));
      ack_length = Get16(ack + offsetof(USB_AckHeader, length));
      ack_id = Get16(ack + offsetof(USB_AckHeader, request_id));
    }
    // The id comparison drops a late acknowledge of an earlier command, for instance one given up
    // while the camera still answered pending. Reading on lets the matching acknowledge behind it
    // be found.
    if (prefix != USB_PACKET_PREFIX || ack_id != request_id || command != USB_COMMAND_CODE) {
      KV_LOG(KV_DL_ERROR, "DAL_USB: USB_SendCommand bad ack %d!=%d %d!=%d %d!=%d\n",
             static_cast<int>(prefix), static_cast<int>(USB_PACKET_PREFIX),
             static_cast<int>(ack_id), static_cast<int>(request_id), static_cast<int>(command),
             static_cast<int>(USB_COMMAND_CODE));
      outcome = GC_ERR_ERROR;
      wait_ms = USB_COMMAND_TIMEOUT_MS;
      continue;
    }
    // A pending acknowledge is kept out because its length field carries a waiting time in
    // milliseconds, not a count of data bytes.
    if (ack_length != 0 && answer != nullptr && status != USB_ACK_PENDING) {
      // The smallest limit wins: a claimed length of 64 with a capacity of 16 copies 16, and if
      // only 4 bytes followed the header, 4.
      uint32_t copy = ack_length < capacity ? ack_length : capacity;
      if (copy > USB_ACK_MAX_DATA) copy = USB_ACK_MAX_DATA;
      // Never more than the acknowledge carried: an acknowledge that claims
      // more gives only the bytes that came.
      const uint32_t carried = static_cast<uint32_t>(got) - sizeof(USB_AckHeader);
      if (copy > carried) copy = carried;
      std::memcpy(answer, ack + sizeof(USB_AckHeader), copy);
      if (answer_length != nullptr) *answer_length = copy;
    }
    if (status == USB_ACK_PENDING) {
      KV_LOG(KV_DL_WARNING, "DAL_USB: USB_SendCommand received pending %dms\n",
             static_cast<int>(ack_length));
      // Success serves here as a mark that the last read was a pending answer; it is turned into a
      // time-out after the loop and never reaches the caller.
      outcome = GC_ERR_SUCCESS;
      // The camera's own figure becomes the time-out of the next read: 500 lets it wait up to 500
      // ms. Zero must be replaced, since libusb takes a time-out of 0 as waiting without limit.
      wait_ms = ack_length != 0 ? ack_length : USB_PENDING_ZERO_WAIT_MS;
      continue;
    }
    (void)ReleaseMutex(mutex);  // releasing the communication mutex this thread holds cannot fail
    // USB_ACK_FAILED is the one status reported as an error; any other final status counts as
    // success.
    return status == USB_ACK_FAILED ? GC_ERR_ERROR : GC_ERR_SUCCESS;
  }
  // Ten reads without a final acknowledge. A camera that only ever answers
  // pending has not answered: that is a time-out, as a silent one is.
  if (outcome == GC_ERR_SUCCESS) {
    // No recovery on this path: the pipes did carry acknowledges, so endpoints and device are left
    // as they are and only the mutex is released.
    KV_LOG(KV_DL_ERROR, "DAL_USB: USB_SendCommand u3VrReq timeout\n");
    outcome = GC_ERR_TIMEOUT;
    (void)ReleaseMutex(mutex);  // releasing the communication mutex this thread holds cannot fail
    return outcome;
  }
  // Recover releases the mutex itself, so this return must stay ahead of the release below. What
  // remains is a last read with a mismatched acknowledge, answered as GC_ERR_ERROR without a
  // reset.
  if (outcome == GC_ERR_TIMEOUT) return Recover(ctx, dev, outcome);
  (void)ReleaseMutex(mutex);  // releasing the communication mutex this thread holds cannot fail
  return outcome;
}

GC_ERROR USB_SendRequest(DAL_Context* ctx, uint16_t request, const void* data, uint32_t length,
                         void* answer, uint32_t capacity, uint32_t* answer_length) {
  return USB_SendCommand(ctx, request, 0, 0, data, length, answer, capacity, answer_length);
}

// Only the streaming endpoint has queued asynchronous transfers to cancel; commands use blocking
// bulk transfers, so for their endpoints this does nothing and still succeeds. An endpoint of 0
// means none is known yet.
GC_ERROR AbortEndpoint(DAL_Context* ctx, uint8_t endpoint) {
  KV_LOG(KV_DL_TRACE, "AbortEndpoint started\n");
  if (ctx != nullptr && endpoint != 0 && endpoint == ctx->usb_streaming_endpoint) {
    USB_CancelAllTransfers(ctx);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR Resetendpoint(DAL_Context* ctx, uint8_t endpoint) {
  KV_LOG(KV_DL_TRACE, "Resetendpoint started\n");
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  const UsbBackend* usb = GetUsbBackend();
  uint8_t status[2] = {};
  // 0x82 addresses a standard device-to-host request to an endpoint; its two-byte answer has the
  // halt flag in bit 0.
  const int r = usb->control_transfer(dev->handle, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, endpoint,
                                      status, 2, USB_COMMAND_TIMEOUT_MS);
  // The halt is cleared only when the endpoint reports one. If the status cannot be read in full
  // the endpoint is left alone, and the function still answers success.
  if (r == 2 && (status[0] != 0 || status[1] != 0)) usb->clear_halt(dev->handle, endpoint);
  return GC_ERR_SUCCESS;
}

// Packs eight decimal digits into four bytes, two digits each, first pair highest: "12345678"
// gives 0x12345678. The text must have eight readable bytes.
uint32_t USB_SerialNumberFromText(const char* text) {
  uint32_t result = 0;
  for (int pair = 0; pair < 4; ++pair) {
    // A zero byte also yields 0, as (0 - 48) & 0xF is 0, so "1234" in a cleared buffer becomes
    // 0x12340000.
    const uint32_t hi = static_cast<uint32_t>(text[2 * pair] - '0') & 0xFu;
    const uint32_t lo = static_cast<uint32_t>(text[2 * pair + 1] - '0') & 0xFu;
    result |= ((hi << 4) | lo) << (8 * (3 - pair));
  }
  return result;
}

GC_ERROR USB_GetCameraSN(DAL_Context* ctx, uint32_t* camera_sn, uint32_t* /*camera_user_id*/) {
  KV_LOG(KV_DL_TRACE, "USB_GetCameraSN\n");
  if (ctx == nullptr) {
    USB_FATAL("ctx is NULL", kLineSnCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (camera_sn == nullptr) {
    USB_FATAL("camera_sn is NULL", kLineSnOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Cleared, and read with one byte held back, so a short serial number is followed by zeros,
  // which the conversion turns into zero digits.
  unsigned char text[USB_STRING_BUFFER] = {};
  const int r = GetUsbBackend()->get_string_descriptor_ascii(
      dev->handle, dev->descriptor.iSerialNumber, text, static_cast<int>(sizeof(text)) - 1);
  if (r < 0) {
    KV_LOG(KV_DL_FATAL, "USB_GetCameraSN: DeviceIoControl: IOCTL_GET_STRING_DESCRIPTOR");
    return GC_ERR_ERROR;
  }
  *camera_sn = USB_SerialNumberFromText(reinterpret_cast<const char*>(text));
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_GetCameraString(DAL_Context* ctx, char* text, size_t capacity, uint8_t index) {
  KV_LOG(KV_DL_TRACE, "USB_GetCameraString\n");
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr || text == nullptr) return GC_ERR_INVALID_PARAMETER;
  // libusb takes the length as an int, so a larger capacity is clamped rather than turned
  // negative.
  const int length = capacity > static_cast<size_t>(INT32_MAX) ? INT32_MAX
                                                                : static_cast<int>(capacity);
  const int r = GetUsbBackend()->get_string_descriptor_ascii(
      dev->handle, index, reinterpret_cast<unsigned char*>(text), length);
  if (r < 0) {
    KV_LOG(KV_DL_FATAL,
           "USB_GetCameraString: DeviceIoControl: IOCTL_GET_STRING_DESCRIPTOR iSerialNumber");
    return GC_ERR_ERROR;
  }
  // With r = 8 and a capacity of 64 the terminator goes to text[8]; if r reached the capacity, the
  // last character gives way to it. A capacity of 0 writes nothing.
  if (capacity > 0) text[static_cast<size_t>(r) < capacity ? r : capacity - 1] = '\0';
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_GetCameraSNE(DAL_Context* ctx, char* camera_sne, size_t capacity) {
  KV_LOG(KV_DL_TRACE, "USB_GetCameraSNE\n");
  if (ctx == nullptr) {
    USB_FATAL("ctx is NULL", kLineSneCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (camera_sne == nullptr) {
    USB_FATAL("camera_sne is NULL", kLineSneOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Gives the serial number as the text the camera reports, whereas USB_GetCameraSN packs its
  // first eight characters into a number.
  return USB_GetCameraString(ctx, camera_sne, capacity, dev->descriptor.iSerialNumber);
}

GC_ERROR USB_GetCameraUserId(DAL_Context* ctx, char* user_id, size_t capacity) {
  KV_LOG(KV_DL_TRACE, "USB_GetCameraUserId\n");
  if (ctx == nullptr) {
    USB_FATAL("ctx is NULL", kLineUserIdCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (user_id == nullptr) {
    USB_FATAL("camera user id is NULL", kLineUserIdOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The string index is a fixed one, not taken from the device descriptor as the serial number's
  // is. A missing device is caught in the called function.
  return USB_GetCameraString(ctx, user_id, capacity, USB_USER_ID_STRING_INDEX);
}

GC_ERROR USB_GetDeviceConnectionStatus(DAL_Context* ctx, int32_t* status) {
  KV_LOG(KV_DL_TRACE, "USB_GetDeviceConnectionStatus\n");
  if (ctx == nullptr) {
    USB_FATAL("ctx is NULL", kLineStatusCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (status == nullptr) {
    USB_FATAL("status is NULL", kLineStatusOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  const UsbBackend* usb = GetUsbBackend();
  int configuration = 0;
  const int r = usb->get_configuration(dev->handle, &configuration);
  // The device must answer and be in configuration 1; an unconfigured device, which reports 0,
  // counts as not connected.
  if (r == 0 && configuration == 1) {
    const int speed = usb->get_device_speed(usb->get_device(dev->handle));
    // Any speed other than LIBUSB_SPEED_SUPER, an unknown one included, sets the flag. When the
    // check fails the flag keeps its earlier value.
    ctx->link_not_superspeed = speed == LIBUSB_SPEED_SUPER ? 0 : 1;
    *status = 1;
    return GC_ERR_SUCCESS;
  }
  // The logged code can be 0 here, when the request worked but the configuration was not 1.
  KV_LOG(KV_DL_FATAL, "USB_GetDeviceConnectionStatus Error: IOCTL:x%x\n",
         static_cast<unsigned>(r));
  *status = 0;
  return GC_ERR_IO;
}

GC_ERROR USB_Initialize(DAL_Context* ctx) {
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->usb_streaming_endpoint = 0;
  // AbortEndpoint compares against this value to know which endpoint has stream transfers to
  // cancel. It stays set even if the link check below fails.
  ctx->usb_streaming_endpoint = dev->streaming_in_endpoint;
  int32_t status = 0;
  const GC_ERROR r = USB_GetDeviceConnectionStatus(ctx, &status);
  if (r != GC_ERR_SUCCESS) USB_FATAL("Expected GC_ERR_SUCCESS", kLineInitialize);
  return r;
}
