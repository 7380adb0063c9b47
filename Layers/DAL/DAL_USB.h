// Generic USB back end of the maker's own USB 3 cameras.
//
// Command half: one request/acknowledge exchange over a pair of bulk
// endpoints (USB_SendCommand), endpoint and device recovery, the camera's
// identity from USB string descriptors and the link check.
//
// Streaming half: every announced buffer is cut into sub-transfers (leader,
// payload pieces that point into the caller's memory, final transfers,
// trailer); as many as the two commit limits allow stay submitted, and the
// caller's WaitForEvent collects their completions in order until the
// trailer closes a frame.
//
// Locking: the commit state, the cursors and the input queue of one camera
// are changed only under the device record's queue lock, which the queue
// calls and WaitForEvent share; WaitForEvent never holds it over the wait on
// a sub-transfer. The completion callback (on the USB event thread) touches
// only the sub-transfer's pending and completion words and its event. A
// libusb transfer is freed only once its completion has run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <libusb-1.0/libusb.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_Context.h"
#include "platform/kernel_release.h"
#include "platform/os_layer.h"

// ---- the device record ----

// The record that os_driver_handle points to for a USB camera; filled by
// the device open of the USB enumerator from the shared device table.
struct USB_DeviceHandle {
  libusb_device_handle* handle;
  libusb_device_descriptor descriptor;  // iSerialNumber names the serial string
  uint8_t command_out_endpoint;
  uint8_t command_in_endpoint;
  uint8_t streaming_in_endpoint;
  int32_t zero_copy_state;  // 0 untested, -1 not available, 1 in use
};

// ---- command channel ----

constexpr uint32_t USB_PACKET_PREFIX = 0x55335670u;  // the bytes "pV3U"
constexpr uint16_t USB_COMMAND_CODE = 63;
constexpr uint16_t USB_COMMAND_KIND = 2;
constexpr uint16_t USB_ACK_PENDING = 136;
constexpr uint16_t USB_ACK_FAILED = 138;
constexpr uint32_t USB_COMMAND_MAX_DATA = 1002;
constexpr uint32_t USB_PACKET_BUFFER = 1024;
constexpr uint32_t USB_ACK_MAX_DATA = 1012;
constexpr uint32_t USB_COMMAND_READS = 10;
constexpr uint32_t USB_COMMAND_TIMEOUT_MS = 1000;
constexpr uint32_t USB_COMM_MUTEX_TIMEOUT_MS = 5000;
// A pending acknowledge of length 0 would ask the USB stack for a read
// without time-out; the read waits this long instead.
constexpr uint32_t USB_PENDING_ZERO_WAIT_MS = 1000;
constexpr uint8_t USB_USER_ID_STRING_INDEX = 11;
constexpr uint32_t USB_STRING_BUFFER = 4096;

#pragma pack(push, 1)
struct USB_CommandHeader {
  uint32_t prefix;
  uint16_t flags;
  uint16_t command;
  uint16_t length;  // n + 10
  uint16_t request_id;
  uint16_t kind;
  uint16_t request;
  uint16_t value;
  uint16_t index;
  uint16_t data_length;  // n
};
struct USB_AckHeader {
  uint32_t prefix;
  uint16_t status;
  uint16_t command;
  uint16_t length;  // answer bytes, or the ms to wait after a pending one
  uint16_t request_id;
};
#pragma pack(pop)
static_assert(sizeof(USB_CommandHeader) == 22);
static_assert(offsetof(USB_CommandHeader, command) == 6);
static_assert(offsetof(USB_CommandHeader, length) == 8);
static_assert(offsetof(USB_CommandHeader, request_id) == 10);
static_assert(offsetof(USB_CommandHeader, kind) == 12);
static_assert(offsetof(USB_CommandHeader, request) == 14);
static_assert(offsetof(USB_CommandHeader, value) == 16);
static_assert(offsetof(USB_CommandHeader, index) == 18);
static_assert(offsetof(USB_CommandHeader, data_length) == 20);
static_assert(sizeof(USB_AckHeader) == 12);
static_assert(offsetof(USB_AckHeader, status) == 4);
static_assert(offsetof(USB_AckHeader, length) == 8);
static_assert(offsetof(USB_AckHeader, request_id) == 10);
static_assert(sizeof(USB_CommandHeader) + USB_COMMAND_MAX_DATA == USB_PACKET_BUFFER);
static_assert(sizeof(USB_AckHeader) + USB_ACK_MAX_DATA == USB_PACKET_BUFFER);

[[nodiscard]] GC_ERROR USB_SendCommand(DAL_Context* ctx, uint16_t request, uint16_t value, uint16_t index,
                         const void* data, uint32_t length, void* answer, uint32_t capacity,
                         uint32_t* answer_length);
[[nodiscard]] GC_ERROR USB_SendRequest(DAL_Context* ctx, uint16_t request, const void* data, uint32_t length,
                         void* answer, uint32_t capacity, uint32_t* answer_length);
// The process-wide request counter (its low 16 bits are the request id of
// the last command).
[[nodiscard]] uint32_t USB_RequestCounter();

[[nodiscard]] GC_ERROR USB_GetCameraSN(DAL_Context* ctx, uint32_t* camera_sn, uint32_t* camera_user_id);
[[nodiscard]] GC_ERROR USB_GetCameraSNE(DAL_Context* ctx, char* camera_sne, size_t capacity);
[[nodiscard]] GC_ERROR USB_GetCameraUserId(DAL_Context* ctx, char* user_id, size_t capacity);
[[nodiscard]] GC_ERROR USB_GetCameraString(DAL_Context* ctx, char* text, size_t capacity, uint8_t index);
// The number whose "%08X" form is the first eight characters of the text.
[[nodiscard]] uint32_t USB_SerialNumberFromText(const char* text);
[[nodiscard]] GC_ERROR USB_GetDeviceConnectionStatus(DAL_Context* ctx, int32_t* status);
[[nodiscard]] GC_ERROR USB_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR AbortEndpoint(DAL_Context* ctx, uint8_t endpoint);
[[nodiscard]] GC_ERROR Resetendpoint(DAL_Context* ctx, uint8_t endpoint);

// ---- frame streaming ----

constexpr uint32_t USB_LEADER_MAGIC = 0x4C563355u;   // "U3VL"
constexpr uint32_t USB_TRAILER_MAGIC = 0x54563355u;  // "U3VT"
constexpr uint32_t USB_BLOCK_AREA = 1024;            // leader or trailer transfer
constexpr uint32_t USB_DEFAULT_TRANSFER_SIZE = 1048576;
constexpr uint32_t USB_ZW_CONTROLLER = 4;
constexpr uint32_t USB_ZW_BLOCK_SIZE = 128;
constexpr int32_t USB_BUFFER_COMMIT_DEFAULT = 500;
constexpr int32_t USB_BUFFER_COMMIT_DEFAULT_ZW = 2048;
constexpr int32_t USB_BUFFER_COMMIT_CEILING = 2048;
constexpr int32_t USB_DATA_COMMIT_DEFAULT = 48234496;  // 46 MiB
constexpr int32_t USB_DATA_COMMIT_FLOOR = 134217728;   // 128 MiB
constexpr int32_t USB_DATA_COMMIT_ZW = 1073741824;     // 1 GiB, default and floor
constexpr uint32_t USB_CANCEL_STEP_MS = 100;
// How long a cancel waits for a completion that does not come; the transfer
// is then kept (never freed while libusb may still complete it).
constexpr uint32_t USB_CANCEL_LIMIT_MS = 2000;
constexpr uint32_t USB_MAX_BUFFERS = 100000000;

// Offsets in the leader and trailer blocks.
namespace usb_block {
constexpr size_t kLeaderTimestamp = 20;
constexpr size_t kLeaderPixelFormat = 28;
constexpr size_t kLeaderSizeX = 32;
constexpr size_t kLeaderSizeY = 36;
constexpr size_t kLeaderOffsetX = 40;
constexpr size_t kLeaderOffsetY = 44;
constexpr size_t kLeaderDurationLow = 52;
constexpr size_t kLeaderCustomA = 56;
constexpr size_t kLeaderCustomB = 60;
constexpr size_t kLeaderDurationHigh = 62;
constexpr size_t kLeader1001 = 64;
constexpr size_t kLeader1002 = 68;
constexpr size_t kLeader1006 = 96;
constexpr size_t kLeader1030 = 132;
constexpr size_t kTrailerBlockId = 8;
constexpr size_t kTrailerValidPayload = 20;
constexpr size_t kTrailerSizeY = 28;
}  // namespace usb_block

enum USB_SubTransferKind : uint32_t {
  USB_ST_LEADER = 0,
  USB_ST_PAYLOAD = 1,
  USB_ST_TRAILER = 2,
  USB_ST_FINAL1 = 3,
  USB_ST_FINAL2 = 4,
};

struct USB_SubTransfer {
  uint8_t* data;
  uint32_t size;
  uint32_t kind;
  uint32_t received;
  // Non-zero from submission until the completion callback.
  std::atomic<uint64_t> pending;
  libusb_transfer* transfer;
  HANDLE event;  // manual reset
  uint8_t committed;
  // Non-zero while the completion callback runs for this record.
  std::atomic<uint32_t> in_completion;
};

// One announced buffer; a BUFFER_HANDLE is its address.
struct ACQ_BUFFER_USB {
  DAL_COMMON_Buffer common;
  uint8_t user_memory;  // 1 when the memory is the caller's
  uint32_t buffer_id;
  uint8_t zero_copy;
  uint8_t* leader;
  uint8_t* trailer;
  USB_SubTransfer* sub_transfers;
  uint32_t commit_cursor;
  uint32_t completion_cursor;
  uint32_t sub_transfer_count;
  uint32_t total_transfer_bytes;
  uint32_t received_payload;
  uint32_t payload_transfer_size;
  uint32_t payload_transfer_count;
  uint32_t payload_ftransfer1_size;
  uint32_t payload_ftransfer2_size;
  uint32_t size;
};

// The cut of one frame, as USB_CalculatePayloadParams leaves it.
struct USB_PayloadLayout {
  uint64_t required_payload_size;
  uint32_t maximum_leader_size;
  uint32_t payload_transfer_size;
  uint32_t payload_transfer_count;
  uint32_t payload_ftransfer1_size;
  uint32_t payload_ftransfer2_size;
  uint32_t maximum_trailer_size;
};
// Sub-transfers and transfer bytes of one frame of that layout.
[[nodiscard]] uint32_t USB_SubTransfersPerFrame(const USB_PayloadLayout& layout);
[[nodiscard]] uint64_t USB_TransferBytesPerFrame(const USB_PayloadLayout& layout);
USB_PayloadLayout USB_LayoutOf(const DAL_Context* ctx);

// USB_KernelAllowsZeroCopy (the zero-copy rule) comes from platform/kernel_release.h.

void DAL_USB_Fill_Handlers(DAL_Context* ctx);

[[nodiscard]] GC_ERROR USB_CalculatePayloadParams(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_UpdateTransportCommitRanges(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_CommitBuffers(DAL_Context* ctx, ACQ_BUFFER_USB* buffer);
[[nodiscard]] GC_ERROR USB_SubmitTransfer(DAL_Context* ctx, uint8_t endpoint, uint8_t* data, uint32_t size,
                            USB_SubTransfer* sub);
void USB_TransferCompleted(libusb_transfer* transfer);
[[nodiscard]] bool Data_Input_Poll_Task(DAL_Context* ctx, uint32_t timeout_ms);
[[nodiscard]] GC_ERROR USB_RestartStreaming(DAL_Context* ctx);
void USB_CancelAllTransfers(DAL_Context* ctx);
void* USB_MemAlloc(DAL_Context* ctx, size_t size, uint8_t* zero_copy);
void USB_MemFree(DAL_Context* ctx, void* memory, size_t size, uint8_t zero_copy);
// The kernel release USB_MemAlloc reads (uname); tests may replace it. The
// function answers false when the release cannot be read.
using USB_KernelReleaseFn = bool (*)(char* out, size_t capacity);
USB_KernelReleaseFn USB_SetKernelReleaseSource(USB_KernelReleaseFn source);

[[nodiscard]] GC_ERROR USB_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                               DS_HANDLE* phDataStream);
[[nodiscard]] GC_ERROR USB_DataStreamClose(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize, void* pPrivate,
                            BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR USB_AllocAndAnnounceBuffer(DAL_Context* ctx, size_t iSize, void* pPrivate,
                                    BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR USB_QueueBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer);
[[nodiscard]] GC_ERROR USB_RevokeBuffer(DAL_Context* ctx, DAL_COMMON_Buffer* buffer);
[[nodiscard]] GC_ERROR USB_FlushQueue_AcqQueueAllDiscard(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t iStartFlags,
                                        uint64_t iNumToAcquire);
[[nodiscard]] GC_ERROR USB_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t iStopFlags);
[[nodiscard]] GC_ERROR USB_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms);
[[nodiscard]] GC_ERROR USB_SetTransportDataTarget(DAL_Context* ctx, int32_t target);
[[nodiscard]] GC_ERROR USB_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                               void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR USB_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                           int32_t* piType, void* pBuffer, size_t* piSize);

[[nodiscard]] GC_ERROR USB_SetAcquisitionTransportBufferCommit(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR USB_SetAcquisitionTransportBufferCommit_Settable(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR USB_GetAcquisitionTransportBufferCommit(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR USB_GetAcquisitionTransportBufferCommit_Min(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR USB_GetAcquisitionTransportBufferCommit_Max(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR USB_SetAcquisitionTransportDataCommit(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR USB_SetAcquisitionTransportDataCommit_Settable(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR USB_GetAcquisitionTransportDataCommit(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR USB_GetAcquisitionTransportDataCommit_Min(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR USB_GetAcquisitionTransportDataCommit_Max(DAL_Context* ctx, int32_t* value);

// Transfers whose completion never came before a revoke: kept, not freed
// (for tests and diagnostics).
[[nodiscard]] size_t USB_KeptTransferCount();
