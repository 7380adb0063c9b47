// Back end of the USB cameras whose image sensor is attached through the
// CX3 MIPI CSI-2 to USB 3 bridge (sensor types 32 AR2020CS, 59 IMX675,
// 60 IMX568, 61 IMX556), on top of the generic USB back end.
//
// The bridge sends no leader and no trailer: it streams what the sensor
// outputs as bulk transfers of one fixed size. The back end keeps a ring of
// transport buffers submitted all the time, finds a frame's start by the
// sensor's embedded-data signature, counts bytes to find its end, copies the
// frame into the caller's buffer and writes the buffer's leader and trailer
// areas itself, so that the generic buffer information answers for these
// cameras too. Register access by unit, with a cache that skips sensor
// writes of unchanged values.
//
// The camera's device record (device_ctx) is a USB_CX3_Device: the device
// open allocates it zero-filled with that size. The device open also sets
// DAL_Context::cx3_open_time_us to its open time.
//
// Locking: the ring's commit state is changed only under the device record's
// queue lock; the caller's WaitForEvent releases it over each wait on a ring
// entry. The completion callback (on the USB event thread) touches only an
// entry's pending word and its event.
#pragma once

#include <cstdint>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB.h"

// ---- bridge requests (unit 1) ----
constexpr uint16_t CX3_REQUEST_PAYLOAD_TRANSFER_SIZE = 112;  // 32 bits
constexpr uint16_t CX3_REQUEST_PAYLOAD_TRANSFER_COUNT = 113;  // 16 bits
constexpr uint16_t CX3_REQUEST_I2C_WRITE = 180;
constexpr uint16_t CX3_REQUEST_I2C_READ = 181;
constexpr uint16_t CX3_REQUEST_START = 208;
constexpr uint16_t CX3_REQUEST_STOP = 209;
constexpr uint16_t CX3_REQUEST_START_TEST_PATTERN = 210;
constexpr uint16_t CX3_REQUEST_STOP_TEST_PATTERN = 211;
constexpr uint16_t CX3_REQUEST_USB_SPEED = 241;
constexpr uint16_t CX3_REQUEST_STATUS = 244;
constexpr uint32_t CX3_STATUS_GPIO_FAILED = 0x4000;  // bit 14
constexpr uint16_t CX3_I2C_SECOND_DEVICE = 0x9202;

constexpr uint32_t CX3_SENSOR_CACHE_SIZE = 65536;
constexpr uint32_t CX3_TRANSFER_SIZE = 1032192;
constexpr uint64_t CX3_RING_POOL_BYTES = 134217728;  // 128 MiB
constexpr uint32_t CX3_METADATA_AREA = 1024;         // leader and trailer areas
constexpr uint16_t CX3_METADATA_MAGIC = 0xAA55;
constexpr uint32_t CX3_START_SETTLE_MS = 20;
constexpr uint32_t CX3_FLUSH_SETTLE_MS = 200;

// Sensor types of the bridge.
constexpr uint32_t CX3_SENSOR_AR2020CS = 32;
constexpr uint32_t CX3_SENSOR_IMX675 = 59;
constexpr uint32_t CX3_SENSOR_IMX568 = 60;
constexpr uint32_t CX3_SENSOR_IMX556 = 61;

// Offsets in the buffer's leader area used as metadata.
namespace cx3_meta {
constexpr size_t kTimestamp = 20;    // 64 bits, ns
constexpr size_t kPixelFormat = 28;
constexpr size_t kWidth = 32;
constexpr size_t kHeight = 36;
constexpr size_t kExposureLow = 52;  // ns, low 32 bits
constexpr size_t kValue1036A = 56;   // 16 bits
constexpr size_t kValue1036B = 60;   // 16 bits
constexpr size_t kExposureHigh = 62; // ns, high 16 bits
constexpr size_t kDeviceModeId = 64;
constexpr size_t kValue1002 = 68;
constexpr size_t kValue72 = 72;      // 64 bits
constexpr size_t kValue1006 = 96;
}  // namespace cx3_meta

// One frame-start test: the entry's data and its received bytes; may count
// lost frames and stamp the target buffer.
struct USB_CX3_Device;
using USB_CX3_FrameStartFn = bool (*)(DAL_Context* ctx, uint32_t entry, ACQ_BUFFER_USB* target);

// The device record of a CX3 camera.
struct USB_CX3_Device {
  DAL_COMMON_Device common;
  // Transport ring: a pool cut into entries of payload_transfer_size bytes.
  uint8_t* ring_pool;
  USB_SubTransfer* ring;
  uint32_t ring_size;          // entries
  uint32_t ring_entry_size;    // bytes
  uint32_t commit_index;       // next entry to submit
  uint32_t consume_index;      // next entry whose completion is awaited
  // Frame assembly.
  uint32_t state;              // 0 to 5
  uint32_t state_init;         // the state to start from
  uint32_t state_incomplete;   // after an incomplete frame
  uint32_t state_complete;     // after a complete frame
  uint64_t collected;          // bytes of the current frame
  uint32_t frame_first_index;  // ring index of its first entry
  uint32_t received_payload;   // of the frame just completed
  // Set by the sensor layer.
  uint32_t header_bytes;       // embedded data before the image
  uint32_t footer_bytes;       // after it
  uint32_t imx675_embedded_offset;  // byte offset of the IMX675 embedded-line word
  uint32_t extra_pixels_per_row;    // 0 or 16
  // Bytes of one transferred line ((Width + extra pixels) x storage bits
  // / 8), written by the MIPI IMX payload computation; the stream does not
  // read it.
  uint32_t line_size;
  // Chosen at start.
  USB_CX3_FrameStartFn frame_start;
  int32_t remembered_entry;    // -1 when none
};

void DAL_USB_ZA_CX3_Fill_Handlers(DAL_Context* ctx);

[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_DeInitialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                  const void* data, uint32_t size);
[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address, void* buffer,
                                 uint32_t size);
[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t address, uint32_t value);
[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t address,
                               uint32_t* value);
[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t iStartFlags,
                                                   uint64_t iNumToAcquire);
[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t iStopFlags);
[[nodiscard]] GC_ERROR DAL_USB_ZA_CX3_CheckTimeout(DAL_Context* ctx);

[[nodiscard]] GC_ERROR USB_CX3_CalculatePayloadParams(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_CX3_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize, void* pPrivate,
                                BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR USB_CX3_AllocateCommonAcquisitionBuffers(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_CX3_QueueBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer);
[[nodiscard]] GC_ERROR USB_CX3_CommitBuffers(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_CX3_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms);
[[nodiscard]] GC_ERROR USB_CX3_RevokeBuffer(DAL_Context* ctx, DAL_COMMON_Buffer* buffer);
[[nodiscard]] GC_ERROR USB_CX3_FlushQueue_AcqQueueAllDiscard(DAL_Context* ctx);

// Called by the sensor handlers: the frame geometry fallbacks and the
// metadata of every announced buffer.
[[nodiscard]] GC_ERROR USB_CX3_UpdateAcqBufferMetadata(DAL_Context* ctx, uint32_t width, uint32_t height,
                                         uint32_t pixel_format, uint32_t frame_counter_offset,
                                         uint32_t value_1002);

// ---- frame assembly, exposed for tests and the benchmark ----

// The device record of the context (null without one).
USB_CX3_Device* USB_CX3_DeviceOf(DAL_Context* ctx);
// The frame-start test of a sensor type; null for another type.
USB_CX3_FrameStartFn USB_CX3_FrameStartTestFor(uint32_t sensor_type);
[[nodiscard]] bool USB_CX3_CheckFrameTestPattern(DAL_Context* ctx, uint32_t entry, ACQ_BUFFER_USB* target);
[[nodiscard]] bool USB_CX3_CheckFrameEmbeddedDataAR2020(DAL_Context* ctx, uint32_t entry,
                                          ACQ_BUFFER_USB* target);
[[nodiscard]] bool USB_CX3_CheckFrameEmbeddedDataIMX675(DAL_Context* ctx, uint32_t entry,
                                          ACQ_BUFFER_USB* target);
[[nodiscard]] bool USB_CX3_CheckFrameEmbeddedDataIMX568(DAL_Context* ctx, uint32_t entry,
                                          ACQ_BUFFER_USB* target);
[[nodiscard]] bool USB_CX3_CheckFrameEmbeddedDataIMX556(DAL_Context* ctx, uint32_t entry,
                                          ACQ_BUFFER_USB* target);
// 1 keep collecting, 2 frame complete, 3 frame ended early, 4 frame too long.
[[nodiscard]] uint32_t USB_CX3_CheckFrameIsComplete(DAL_Context* ctx, uint32_t entry, uint32_t received);
[[nodiscard]] uint32_t USB_CX3_NextState(DAL_Context* ctx, uint32_t answer, uint32_t state);
[[nodiscard]] uint32_t USB_CX3_GetPoolStateInit(DAL_Context* ctx);
// Copies the frame that ends before entry `current` into the buffer,
// without header and footer, never past the buffer's size.
void USB_CX3_CopyReceivedData(DAL_Context* ctx, uint32_t current, ACQ_BUFFER_USB* buffer);
// The metadata block in the delivered image (image_bytes of it).
void HandleMetadataInImage(DAL_Context* ctx, ACQ_BUFFER_USB* buffer, uint64_t image_bytes);

// Microseconds of the monotonic clock (64 bits: never wraps).
[[nodiscard]] uint64_t USB_CX3_MonotonicMicroseconds();
// The clock USB_CX3_MonotonicMicroseconds reads; tests may replace it (null
// restores the monotonic clock). Answers the one it replaced.
using USB_CX3_ClockFn = uint64_t (*)();
USB_CX3_ClockFn USB_CX3_SetMicrosecondClock(USB_CX3_ClockFn clock);
