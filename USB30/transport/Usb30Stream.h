// Image streaming of legacy USB cameras: a ring of N transfer buffers of S
// bytes, M bulk IN transfers kept in flight (46 on USB 2.0), the buffer of
// each completed transfer handed out in turn and the next slot resubmitted.
//
// The pool, the submission, the completion callback and the endpoint abort
// are shared by both transports; the USB 2.0 transport adds its own slots in
// USB20/transport/Usb20Stream.cpp.
//
// A slot's in-flight flag is set by the submitting thread and cleared by the
// completion on the USB event thread as its last access of the slot; a slot
// is resubmitted, and its transfer freed, only once that flag is clear, and
// every wait for it is bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <libusb-1.0/libusb.h>

#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"

// Streaming endpoints.
constexpr uint8_t kUsb20StreamEndpoint = 0x82;
constexpr uint8_t kUsb30StreamEndpoint = 0x81;
// Transfers a USB 2.0 camera keeps in flight (and so the fewest slots).
constexpr uint32_t kUsb20InFlight = 46;
// Reserve after the buffers of a pool.
constexpr size_t kUsb20PoolReserve = 10240000;
constexpr size_t kUsb30PoolReserve = 24576000;
constexpr size_t kUsb30PoolReserveUsb2Link = 12288000;
// Bytes per USB packet.
constexpr int32_t kStreamPacketLarge = 1024;
constexpr int32_t kStreamPacketSmall = 512;
// The cancel wait of an abort: 100 ms steps, at most 50 of them.
constexpr DWORD kStreamAbortStepMs = 100;
constexpr int kStreamAbortSteps = 50;
// Pause after a submission refused for lack of usbfs memory.
constexpr DWORD kStreamUsbfsPauseMs = 5000;
// Pause of a stop after the abort.
constexpr DWORD kStreamStopPauseMs = 100;
// FPGA register 10, bit 9: the camera's stream stalled.
constexpr uint32_t kUsb30StallRegister = 10;
constexpr uint16_t kUsb30StallBit = 0x200;

// Answers of the streaming slots.
constexpr DWORD kStreamEventFailed = static_cast<DWORD>(-3);
constexpr DWORD kStreamBadIndex = 9;
constexpr DWORD kStreamInvalid = 11;
constexpr DWORD kStreamSubmitFailed = 13;
constexpr DWORD kStreamNoMemory = 15;

// One transfer slot of a pool.
struct LegacyTransferSlot {
  uint8_t* buffer;
  std::atomic<int32_t> in_flight;
  libusb_transfer* transfer;  // allocated at the first submission and kept
  HANDLE event;               // manual reset; signalled by a completion
  uint8_t endpoint;
  // Handed out while it was the next to resubmit (every slot in flight): it
  // stays out of flight until the reader comes back for the next image.
  bool held_back;
  // The libusb status of the slot's last completion (written before its
  // event is signalled).
  std::atomic<int32_t> outcome;
};

// The first lines of the usbfs memory hint logged after ENOMEM.
extern const char* const kUsbfsHintLine1;
extern const char* const kUsbfsHintLine2;

// The kernel release read by the USB 3.0 pool (uname); tests may replace it
// (null restores uname). Answers the previous source.
using LegacyKernelReleaseFn = bool (*)(char* out, size_t capacity);
LegacyKernelReleaseFn LegacyStreamSetKernelReleaseSource(LegacyKernelReleaseFn source);

// The slot array of a record's pool (null without a pool).
LegacyTransferSlot* LegacyStreamSlots(ZTUSBDEVICE* record);
// Bytes per buffer of a stream: packets of packet_bytes; 0 (which no pool
// takes) when that does not fit a buffer size.
[[nodiscard]] int32_t LegacyStreamBufferBytes(int32_t packet_bytes, DWORD packets);
// True while the camera of a handle has a streaming pool (its buffer
// geometry must then stay as it is).
[[nodiscard]] bool LegacyStreamPoolExists(ZTDEVICEHANDLE* handle);

// Pool allocation and release shared by both transports (usb3 picks the
// layout, the endpoint and the messages).
[[nodiscard]] DWORD LegacyStreamPoolAlloc(ZTDEVICEHANDLE* handle, _CAMERA* camera, bool usb3);
[[nodiscard]] DWORD LegacyStreamPoolFree(ZTDEVICEHANDLE* handle, bool usb3);
// Cancels the in-flight transfers of an endpoint and waits (bounded) for
// their completions; the caller holds the camera context.
void LegacyStreamCancelEndpoint(ZTDEVICEHANDLE* handle, uint8_t endpoint);
// Hands out the completed slot and resubmits the next (IsochAcquireFirstImage).
[[nodiscard]] DWORD LegacyStreamAcquireFirst(ZTDEVICEHANDLE* handle, _CAMERA* camera, bool usb3);
// Waits on the event of the slot at the completion index. A slot whose
// transfer failed or was cancelled holds no image: the ring moves past it
// and puts the next transfer in flight (a stalled endpoint is cleared
// first), and the wait goes on for the next slot. Answers WAIT_FAILED when
// a resubmission failed, or after as many failed transfers in a row as the
// pool has slots.
[[nodiscard]] DWORD LegacyStreamWait(ZTDEVICEHANDLE* handle, DWORD milliseconds);

extern "C" {

// Submit one slot (S bytes): 1 submitted, 0 not.
[[nodiscard]] int32_t BeginDataXfer20(ZTDEVICEHANDLE* handle, LegacyTransferSlot* slot, uint32_t length);
[[nodiscard]] int32_t BeginDataXfer30(ZTDEVICEHANDLE* handle, LegacyTransferSlot* slot, uint32_t length);
// Completion callback of every streaming transfer (user data: its slot).
void LIBUSB_CALL TransferDoneUSB(libusb_transfer* transfer);
void AbortEndpointUSB20(ZTDEVICEHANDLE* handle, uint8_t endpoint);

// The streaming slots of the USB 3.0 transport.
[[nodiscard]] DWORD CalculateResourcesUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD packets);
[[nodiscard]] DWORD PoolAllocUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD zero, DWORD value1,
                     DWORD value2);
[[nodiscard]] DWORD PoolFreeUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] DWORD IsochStartImageAcquisitionUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD count);
[[nodiscard]] DWORD IsochStopImageAcquisitionUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] DWORD IsochAcquireFirstImageUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] DWORD WaitForImageUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD milliseconds);

// The streaming slots of the USB 2.0 transport (USB20/transport/Usb20Stream.cpp).
[[nodiscard]] DWORD CalculateResourcesUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD packets);
[[nodiscard]] DWORD PoolAllocUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD zero, DWORD value1,
                     DWORD value2);
[[nodiscard]] DWORD PoolFreeUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] DWORD IsochStartImageAcquisitionUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD count);
[[nodiscard]] DWORD IsochStopImageAcquisitionUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] DWORD IsochAcquireFirstImageUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] DWORD WaitForImageUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD milliseconds);

}  // extern "C"
