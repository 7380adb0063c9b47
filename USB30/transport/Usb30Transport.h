// USB 3.0 camera transport of legacy cameras: the camera open, the vendor
// requests (USB control transfers, or the bulk command and acknowledge
// protocol on endpoints 0x02 and 0x82), endpoint recovery and the transport
// slots of the device handle.
//
// Every request is sent under the device's resource mutex when its lock flag
// is set; a transaction of several requests takes the mutex itself and sends
// them with the flag clear.
#pragma once

#include <cstddef>
#include <cstdint>

#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"

// ---- wire format of the bulk command protocol ----

constexpr uint32_t kU3Prefix = 0x55335670u;  // "pV3U"
constexpr uint16_t kU3Command = 63;
constexpr uint8_t kU3CommandOut = 0x02;
constexpr uint8_t kU3AckIn = 0x82;
constexpr uint8_t kU3StreamIn = 0x81;

// Directions of a command.
constexpr uint16_t kU3DirOut = 0;   // host to device, data carried
constexpr uint16_t kU3DirIn = 1;    // device to host, nothing carried
constexpr uint16_t kU3DirBoth = 2;  // command data carried, answer expected

// Acknowledge status values.
constexpr uint16_t kU3StatusPending = 136;
constexpr uint16_t kU3StatusFailed = 138;

#pragma pack(push, 1)
struct U3CommandHeader {
  uint32_t prefix;
  uint16_t flags;
  uint16_t command;
  uint16_t length;       // bytes after the request id field: 10 + carried
  uint16_t request_id;
  uint16_t direction;
  uint16_t request;
  uint16_t value;
  uint16_t index;
  uint16_t data_length;  // carried (directions 0 and 2) or asked for (1)
};
struct U3AckHeader {
  uint32_t prefix;
  uint16_t status;
  uint16_t command;
  uint16_t length;       // data bytes that follow; pending: next wait in ms
  uint16_t request_id;
};
#pragma pack(pop)
static_assert(sizeof(U3CommandHeader) == 22);
static_assert(offsetof(U3CommandHeader, length) == 8);
static_assert(offsetof(U3CommandHeader, request_id) == 10);
static_assert(offsetof(U3CommandHeader, direction) == 12);
static_assert(offsetof(U3CommandHeader, request) == 14);
static_assert(offsetof(U3CommandHeader, data_length) == 20);
static_assert(sizeof(U3AckHeader) == 12);
static_assert(offsetof(U3AckHeader, request_id) == 10);

// Fields of the header counted in the length field (request id onwards).
constexpr uint16_t kU3LengthBase = 10;

// Acknowledge buffers: 1024 bytes, 512 on a link slower than SuperSpeed.
constexpr int kU3AckBuffer = 1024;
constexpr int kU3AckBufferUsb2 = 512;
// Data carried by u3VrReq and u3VrReqBulkBid.
constexpr uint32_t kU3ReqLimit = 1002;
constexpr uint32_t kU3ReqLimitUsb2 = 490;
constexpr uint32_t kU3BidLimit = 1014;
constexpr uint32_t kU3BidLimitUsb2 = 502;
// Acknowledge reads of one request.
constexpr int kU3ReqAckReads = 9;
constexpr int kU3BidAckReads = 4;

constexpr unsigned kU3TransferTimeoutMs = 1000;
// A pending acknowledge of length 0 would ask the USB stack for a read
// without time-out (an endless wait on a camera that then stays silent);
// the next read waits this long instead.
constexpr unsigned kU3PendingZeroWaitMs = kU3TransferTimeoutMs;
constexpr unsigned kU3ProbeAckTimeoutMs = 200;
// Ready wait of the open: a poll every 10 ms until the tick difference passes
// 9999 ms.
constexpr uint32_t kU3ReadyPollMs = 10;
constexpr uint32_t kU3ReadyWaitMs = 9999;

// ---- vendor request codes ----

constexpr uint8_t kVrFx3Packet = 0x90;
constexpr uint8_t kVrC8051Packet = 0x91;
constexpr uint8_t kVrRamWrite = 0xA0;
constexpr uint8_t kVrBusWrite = 0xB0;
constexpr uint8_t kVrBusRead = 0xB1;
constexpr uint8_t kVrWriteI2c = 0xB4;
constexpr uint8_t kVrReadI2c = 0xB5;
constexpr uint8_t kVrProbe = 0xB6;
constexpr uint8_t kVrFlashRelease = 0xB9;
constexpr uint8_t kVrFlashSelect = 0xBA;
constexpr uint8_t kVrRegisterRelease = 0xBB;
constexpr uint8_t kVrRegisterSelect = 0xBC;
constexpr uint8_t kVrSensorRelease = 0xBD;
constexpr uint8_t kVrSensorSelect = 0xBE;
constexpr uint8_t kVrFirmwareVersion = 0xC0;
constexpr uint8_t kVrReady = 0xC1;
constexpr uint8_t kVrStartStream = 0xD2;
constexpr uint8_t kVrStopStream = 0xD3;
constexpr uint8_t kVrSensorWrite = 0xE2;
constexpr uint8_t kVrFpgaWrite = 0xE3;
constexpr uint8_t kVrSerialHeader = 0xE4;
constexpr uint8_t kVrSensorReadData = 0xE5;
constexpr uint8_t kVrFlashReadData = 0xE6;
constexpr uint8_t kVrFpgaReadData = 0xE7;
constexpr uint8_t kVrFlashProgram = 0xE8;
constexpr uint8_t kVrRawFpgaRead = 0xE9;
constexpr uint8_t kVrRawFpgaWrite = 0xEF;
constexpr uint8_t kVrReset = 0xFF;

// Places of the device SAL function table that the transport calls.
constexpr uint32_t kUsb30DevStartVideoStreamPlace = 0;
constexpr uint32_t kUsb30DevStopVideoStreamPlace = 1;
typedef int32_t (*Usb30DevStartVideoStreamFn)(ZTDEVICEHANDLE* handle,
                                              _CAMERA* camera) __attribute__((warn_unused_result));
typedef int32_t (*Usb30DevStopVideoStreamFn)(ZTDEVICEHANDLE* handle) __attribute__((warn_unused_result));

extern "C" {

// A record for the camera at bus << 8 | address; null when the camera is
// busy; kUsb30OpenFailed (all ones) when no camera could be opened.
ZTUSBDEVICE* OpenDeviceUSB30(uint16_t bus_address);
void FillTransportUSB30(ZTDEVICEHANDLE* handle);

// 0 success, 1 failure. out: non-zero host to device; lock: non-zero takes
// the device lock for the request.
[[nodiscard]] DWORD VrReqUSB30(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value,
                 uint16_t index, void* data, uint32_t length, int32_t out,
                 int32_t lock);
[[nodiscard]] DWORD VrReqControlUSB30(ZTDEVICEHANDLE* handle, uint8_t request,
                        uint16_t value, uint16_t index, void* data,
                        uint32_t length, int32_t out, int32_t lock);
[[nodiscard]] DWORD u3VrReq(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value,
              uint16_t index, void* data, uint32_t length, int32_t out,
              int32_t lock);
// A command with data and an answer. received (optional) gets the answer
// bytes copied.
[[nodiscard]] DWORD u3VrReqBulkBid(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value,
                     uint16_t index, const void* command,
                     uint32_t command_length, void* answer,
                     uint32_t answer_capacity, uint32_t* received,
                     int32_t lock);
[[nodiscard]] DWORD u3VrReqBulkBidNoData(ZTDEVICEHANDLE* handle, uint8_t request,
                           uint16_t value, uint16_t index, const void* command,
                           uint32_t command_length, void* answer,
                           uint32_t answer_capacity, int32_t lock);

void AbortEndpointUSB30(ZTDEVICEHANDLE* handle, uint8_t endpoint);
void ResetEndpointUSB30(ZTDEVICEHANDLE* handle, uint8_t endpoint);

}  // extern "C"

inline ZTUSBDEVICE* const kUsb30OpenFailed =
    reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0});

// The request id the next bulk request carries (process-wide).
[[nodiscard]] uint16_t Usb30CurrentRequestId();

// Installs the legacy USB camera transports into the legacy core's open and
// fill hooks. The shared camera library does this at start-up.
void LegacyUsbTransportsInstall();
