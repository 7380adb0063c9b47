// Vendor requests of legacy USB 3.0 cameras: control transfers, the bulk
// command and acknowledge protocol with its pending waits and endpoint
// recovery, and the endpoint abort and reset.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "USB30/UsbBackend.h"
#include "USB30/transport/Usb30Stream.h"
#include "USB30/transport/Usb30Transport.h"
#include "platform/kv_log.h"

namespace {

// The request id of the next bulk request, shared by every camera of the
// process; requests on different cameras run on different threads at once.
std::atomic<uint16_t> g_request_id{0};

// The result may still be kUsb30OpenFailed, which is no usable record, so a caller must compare
// with it before it reads a field.
ZTUSBDEVICE* Record(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return nullptr;
  return handle->device;
}

// Folds each unusable case (bad handle, no record, failed open, no USB handle) into null, so one
// null test is enough for the callers.
libusb_device_handle* UsbHandle(ZTDEVICEHANDLE* handle) {
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr || record == kUsb30OpenFailed) return nullptr;
  libusb_device_handle* usb = record->usb_handle;
  return usb == kZtUsbNoHandle ? nullptr : usb;
}

// Reads the record without a test: call it only after UsbHandle has answered non-null for the same
// handle.
[[nodiscard]] bool Usb2Link(ZTDEVICEHANDLE* handle) { return Record(handle)->usb2_link != 0; }

// Takes the device lock when asked; false (logged) when it could not be had.
[[nodiscard]] bool TakeLock(ZTDEVICEHANDLE* handle, int32_t lock) {
  // With lock 0 nothing is taken and the call still succeeds. GiveLock must later get the same
  // lock value, or the lock is left held or released without having been taken.
  if (lock == 0) return true;
  if (LockResourceAccess(handle) != 0) return true;
  KV_LOG(KV_DL_ERROR, "hRWMutex failed\r\n");
  return false;
}

void GiveLock(ZTDEVICEHANDLE* handle, int32_t lock) {
  // Releasing the lock this thread took: the unlock always answers 1.
  if (lock != 0) (void)unLockResourceAccess(handle);
}

// Built byte by byte, so neither the host's byte order nor the alignment of the buffer matters:
// the bytes 0x34 0x12 give 0x1234.
[[nodiscard]] uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
[[nodiscard]] uint32_t Le32(const uint8_t* at) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Builds a command packet into out (22 + carried bytes); answers its size.
[[nodiscard]] int BuildCommand(uint8_t* out, uint16_t id, uint16_t direction, uint8_t request,
                 uint16_t value, uint16_t index, const void* data, uint32_t data_length,
                 bool carried) {
  U3CommandHeader header{};
  header.prefix = kU3Prefix;
  header.flags = 0;
  header.command = kU3Command;
  // The length field counts only bytes that travel in this packet, while data_length below also
  // names the size a read asks for. Reading 4 bytes therefore sends kU3LengthBase here and 4
  // there. Nothing checks the size of out or the 16-bit casts; callers compare the length with
  // their limit first.
  header.length = static_cast<uint16_t>(kU3LengthBase + (carried ? data_length : 0));
  header.request_id = id;
  header.direction = direction;
  header.request = request;
  header.value = value;
  header.index = index;
  header.data_length = static_cast<uint16_t>(data_length);
  std::memcpy(out, &header, sizeof header);
  if (carried && data_length > 0) std::memcpy(out + sizeof header, data, data_length);
  return static_cast<int>(sizeof header + (carried ? data_length : 0));
}

struct Ack {
  uint32_t prefix;
  uint16_t status;
  uint16_t command;
  uint16_t length;
  uint16_t request_id;
  // Data bytes that arrived after the header.
  uint32_t received_data;
};

// A transfer shorter than the header leaves every field zero instead of reading stale buffer
// bytes. The size test also keeps the subtraction for received_data from wrapping.
Ack ParseAck(const uint8_t* buffer, int transferred) {
  Ack ack{};
  if (transferred >= static_cast<int>(sizeof(U3AckHeader))) {
    ack.prefix = Le32(buffer);
    ack.status = Le16(buffer + 4);
    ack.command = Le16(buffer + 6);
    ack.length = Le16(buffer + 8);
    ack.request_id = Le16(buffer + 10);
    ack.received_data = static_cast<uint32_t>(transferred) - sizeof(U3AckHeader);
  }
  return ack;
}

// The id tells this request's acknowledge from one left over from an earlier request on the same
// endpoint.
[[nodiscard]] bool Matches(const Ack& ack, uint16_t id) {
  return ack.prefix == kU3Prefix && ack.request_id == id && ack.command == kU3Command;
}

// The time-out of the read after a pending acknowledge: its length field,
// bounded (0 would be no time-out at all).
[[nodiscard]] unsigned PendingWait(const Ack& ack) {
  return ack.length != 0 ? ack.length : kU3PendingZeroWaitMs;
}

void LogBadAck(const Ack& ack, uint16_t id) {
  // Prints received != expected for prefix, request id and command in turn; pairs that agree are
  // printed too, so look for the one that differs.
  KV_LOG(KV_DL_ERROR, "KAV u3VrReq bad ack %d!=%d %d!=%d %d!=%d\n", static_cast<int>(ack.prefix),
         static_cast<int>(kU3Prefix), ack.request_id, id, ack.command, kU3Command);
}

void ResetCamera(libusb_device_handle* usb) { GetUsbBackend()->reset_device(usb); }

}  // namespace

// Only a snapshot: a request ending on another camera's thread can advance the id right after the
// load. After 65535 it wraps to 0.
uint16_t Usb30CurrentRequestId() { return g_request_id.load(); }

extern "C" {

DWORD VrReqControlUSB30(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value,
                        uint16_t index, void* data, uint32_t length, int32_t out,
                        int32_t lock) {
  if (length != 0 && data == nullptr) {
    KV_LOG(KV_DL_FATAL, "VrReq: length is non-zero with NULL buffer!\r\n");
    return 1;
  }
  libusb_device_handle* usb = UsbHandle(handle);
  if (usb == nullptr) {
    KV_LOG(KV_DL_FATAL, "VrReq: no opened device!\r\n");
    return 1;
  }
  // The argument checks stand before this line so that their early returns have no lock to give
  // back.
  if (!TakeLock(handle, lock)) return 1;
  uint8_t zero = 0;
  auto* buffer = static_cast<unsigned char*>(data);
  uint16_t size = static_cast<uint16_t>(length);
  if (length == 0) {  // no data: one zero byte goes out
    buffer = &zero;
    size = 1;
  }
  // 0x40 is a vendor request to the device, 0xC0 the same with data coming back. With length 0 and
  // out 0, the single byte is received into zero and dropped.
  const int r = GetUsbBackend()->control_transfer(
      usb, out != 0 ? 0x40 : 0xC0, request, value, index, buffer, size, kU3TransferTimeoutMs);
  GiveLock(handle, lock);
  // Only a negative answer is a failure; a transfer of fewer bytes than asked for still gives 0,
  // and the caller is not told the count.
  return r < 0 ? 1 : 0;
}

DWORD u3VrReq(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value, uint16_t index,
              void* data, uint32_t length, int32_t out, int32_t lock) {
  libusb_device_handle* usb = UsbHandle(handle);
  if (usb == nullptr) {
    KV_LOG(KV_DL_FATAL, "VrReq: no opened device!\r\n");
    return 1;
  }
  const bool usb2 = Usb2Link(handle);
  // The limit protects the fixed-size packet below, and it applies to reads as well, although
  // their data bytes are not sent.
  if (length > (usb2 ? kU3ReqLimitUsb2 : kU3ReqLimit)) return 1;
  if (length != 0 && data == nullptr) {
    KV_LOG(KV_DL_FATAL, "VrReq: length is non-zero with NULL buffer!\r\n");
    return 1;
  }
  if (!TakeLock(handle, lock)) return 1;
  const UsbBackend* backend = GetUsbBackend();
  // The id is kept in a local copy because other cameras' threads may advance the counter while
  // this request waits. Two cameras may use the same id at once; each reads acknowledges through
  // its own USB handle.
  const uint16_t id = g_request_id.load();
  uint8_t packet[kU3AckBuffer];
  const int packet_size = BuildCommand(packet, id, out != 0 ? kU3DirOut : kU3DirIn, request,
                                       value, index, data, length, out != 0);
  int sent = 0;
  DWORD result = 1;
  if (backend->bulk_transfer(usb, kU3CommandOut, packet, packet_size, &sent,
                             kU3TransferTimeoutMs) != 0) {
    ResetCamera(usb);
    KV_LOG(KV_DL_ERROR, "Camera has been reset\n");
    KV_LOG(KV_DL_ERROR, "u3VrReq couldn't write command\n");
  } else if (request == kVrReset) {
    // No acknowledge is read for this request, and the answer is 1 although the command was
    // written. This path skips the common exit, so it gives back the lock itself.
    KV_LOG(KV_DL_ERROR, "u3VrReq Sent reset Not wait ack\n");
    ResetCamera(usb);
    GiveLock(handle, lock);
    return 1;  // the request id stays
  } else {
    uint8_t ack_buffer[kU3AckBuffer];
    const int ack_size = usb2 ? kU3AckBufferUsb2 : kU3AckBuffer;
    unsigned timeout = request == kVrProbe ? kU3ProbeAckTimeoutMs : kU3TransferTimeoutMs;
    bool recover = false;
    for (int read = 0; read < kU3ReqAckReads; ++read) {
      int got = 0;
      const int r = backend->bulk_transfer(usb, kU3AckIn, ack_buffer, ack_size, &got, timeout);
      // A time-out or a foreign acknowledge means command and reply are out of step, so both lead
      // to the endpoint recovery. Other read errors, and a matching acknowledge with the failed
      // status, just end with 1.
      if (r == LIBUSB_ERROR_TIMEOUT) {
        KV_LOG(KV_DL_ERROR, "u3VrReqBulk u3VrReq timeout\n");
        KV_LOG(KV_DL_ERROR, "u3VrReq error: unknown ack. Reset endpoints.\n");
        recover = true;
        break;
      }
      if (r != 0) {
        KV_LOG(KV_DL_ERROR, "u3VrReq coudn't read ack\n");
        break;
      }
      const Ack ack = ParseAck(ack_buffer, got);
      if (!Matches(ack, id)) {
        LogBadAck(ack, id);
        KV_LOG(KV_DL_ERROR, "u3VrReq error: unknown ack. Reset endpoints.\n");
        recover = true;
        break;
      }
      if (ack.status == kU3StatusFailed) break;
      if (ack.status == kU3StatusPending) {
        timeout = PendingWait(ack);
        continue;  // the ninth pending acknowledge ends the loop: result 1
      }
      result = 0;
      if (out == 0 && data != nullptr) {
        // Within the bytes asked for and the bytes that arrived.
        const uint32_t n = std::min({static_cast<uint32_t>(ack.length), ack.received_data, length});
        // With a length field of 8, 6 bytes arrived and 4 asked for, 4 are copied. A shorter
        // answer leaves the rest of data untouched and the result is still 0.
        if (n > 0) std::memcpy(data, ack_buffer + sizeof(U3AckHeader), n);
      }
      break;
    }
    if (recover) {
      // Abort comes before reset, since a halt should be cleared with no transfer pending on the
      // endpoint. Neither helper sends a request through u3VrReq, so the recovery cannot start
      // itself again.
      for (uint8_t endpoint : {kU3StreamIn, kU3CommandOut, kU3AckIn}) {
        AbortEndpointUSB30(handle, endpoint);
        ResetEndpointUSB30(handle, endpoint);
      }
      ResetCamera(usb);
      result = 1;
    }
  }
  // Advanced after failures too, so that a late acknowledge of this request does not match the
  // next one.
  g_request_id.fetch_add(1);
  GiveLock(handle, lock);
  return result;
}

// Sends command bytes and takes the answer from the same acknowledge. Unlike u3VrReq, a time-out
// or foreign acknowledge only uses up one of the kU3BidAckReads reads, and no endpoint or camera
// is reset. *received is written only when the result is 0.
DWORD u3VrReqBulkBid(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value, uint16_t index,
                     const void* command, uint32_t command_length, void* answer,
                     uint32_t answer_capacity, uint32_t* received, int32_t lock) {
  libusb_device_handle* usb = UsbHandle(handle);
  if (usb == nullptr) {
    KV_LOG(KV_DL_FATAL, "VrReq: no opened device!\r\n");
    return 1;
  }
  const bool usb2 = Usb2Link(handle);
  if (command_length > (usb2 ? kU3BidLimitUsb2 : kU3BidLimit)) return 1;
  if (command_length != 0 && command == nullptr) return 1;
  if (!TakeLock(handle, lock)) return 1;
  const UsbBackend* backend = GetUsbBackend();
  const uint16_t id = g_request_id.load();
  uint8_t packet[kU3AckBuffer + 16];
  const int packet_size = BuildCommand(packet, id, kU3DirBoth, request, value, index, command,
                                       command_length, true);
  int sent = 0;
  DWORD result = 1;
  if (backend->bulk_transfer(usb, kU3CommandOut, packet, packet_size, &sent,
                             kU3TransferTimeoutMs) != 0) {
    KV_LOG(KV_DL_ERROR, "u3VrReq couldn't write command\n");
  } else {
    uint8_t ack_buffer[kU3AckBuffer];
    const int ack_size = usb2 ? kU3AckBufferUsb2 : kU3AckBuffer;
    unsigned timeout = kU3TransferTimeoutMs;
    for (int read = 0; read < kU3BidAckReads; ++read) {
      int got = 0;
      const int r = backend->bulk_transfer(usb, kU3AckIn, ack_buffer, ack_size, &got, timeout);
      if (r == LIBUSB_ERROR_TIMEOUT) {
        KV_LOG(KV_DL_ERROR, "u3VrReqBulkBid u3VrReq timeout\n");
        // An earlier pending acknowledge may have changed the time-out; its wait holds for one
        // read only.
        timeout = kU3TransferTimeoutMs;
        continue;
      }
      if (r != 0) {
        KV_LOG(KV_DL_ERROR, "u3VrReq coudn't read ack\n");
        break;
      }
      const Ack ack = ParseAck(ack_buffer, got);
      if (!Matches(ack, id)) {
        LogBadAck(ack, id);
        timeout = kU3TransferTimeoutMs;
        continue;
      }
      if (ack.status == kU3StatusFailed) break;
      if (ack.status == kU3StatusPending) {
        KV_LOG(KV_DL_ERROR, "u3VrReq received pending %dms\n", ack.length);
        // A length field of 500 makes the next read wait up to 500 ms; 0 gives
        // kU3PendingZeroWaitMs.
        timeout = PendingWait(ack);
        continue;
      }
      const uint32_t carried = std::min(static_cast<uint32_t>(ack.length), ack.received_data);
      result = 0;
      if (carried > 0 && answer != nullptr) {
        // Nothing is copied in part: 20 bytes for a capacity of 16 leave answer and *received as
        // they were. With a null answer the bytes are dropped, and the request succeeds with a
        // count of 0.
        if (carried > answer_capacity) {
          // An answer the caller has no room for is a failed request.
          KV_LOG(KV_DL_ERROR, "u3VrReqBulkBid answer of %u bytes exceeds %u\n", carried,
                 answer_capacity);
          result = 1;
        } else {
          std::memcpy(answer, ack_buffer + sizeof(U3AckHeader), carried);
          if (received != nullptr) *received = carried;
        }
      } else if (received != nullptr) {
        *received = 0;
      }
      break;
    }
  }
  g_request_id.fetch_add(1);
  GiveLock(handle, lock);
  return result;
}

DWORD u3VrReqBulkBidNoData(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value,
                           uint16_t index, const void* command, uint32_t command_length,
                           void* answer, uint32_t answer_capacity, int32_t lock) {
  // The answer is still copied; only its size goes unreported, so the caller cannot tell a short
  // answer from a full one.
  return u3VrReqBulkBid(handle, request, value, index, command, command_length, answer,
                        answer_capacity, nullptr, lock);
}

DWORD VrReqUSB30(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value, uint16_t index,
                 void* data, uint32_t length, int32_t out, int32_t lock) {
  ZTUSBDEVICE* record = Record(handle);
  // A handle without a usable record falls through to the control path, which logs it and answers
  // 1.
  if (record != nullptr && record != kUsb30OpenFailed && record->bulk_protocol != 0) {
    return u3VrReq(handle, request, value, index, data, length, out, lock);
  }
  return VrReqControlUSB30(handle, request, value, index, data, length, out, lock);
}

void AbortEndpointUSB30(ZTDEVICEHANDLE* handle, uint8_t endpoint) {
  KV_LOG(KV_DL_TRACE, "USB30 Abort started\n");
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr || record == kUsb30OpenFailed || record->transfer_slots == nullptr) {
    return;
  }
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return;
  // Waits, for a bounded time, for each cancelled transfer to complete, so this call can block.
  // The camera context is held throughout.
  LegacyStreamCancelEndpoint(handle, endpoint);
  ztReleaseCameraContext(handle, camera, 0);
}

// Asks the endpoint for its status and clears the halt only if the device reports a non-zero one.
// It takes no lock, so u3VrReq can call it while holding the device lock.
void ResetEndpointUSB30(ZTDEVICEHANDLE* handle, uint8_t endpoint) {
  KV_LOG(KV_DL_TRACE, "USB30 Reset started\n");
  libusb_device_handle* usb = UsbHandle(handle);
  if (usb == nullptr) return;
  const UsbBackend* backend = GetUsbBackend();
  uint8_t status[2] = {0, 0};
  const int r = backend->control_transfer(usb, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, endpoint,
                                          status, 2, kU3TransferTimeoutMs);
  // A failed or short status read leaves the endpoint as it is.
  if (r == 2 && (status[0] != 0 || status[1] != 0)) backend->clear_halt(usb, endpoint);
}

}  // extern "C"
