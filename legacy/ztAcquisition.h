// Acquisition and frame API of the legacy library: start and stop of the
// family's acquisition worker and bus-speed thread, the field queue, event
// waits, frame updates, processing defaults and bitmap release. Also the
// common frame of the zt functions (trace points, handle check, context).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "legacy/comModeRecord.h"
#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"

struct ZtBitmapContext;
#include "legacy/ztHardwareInit.h"

// The filter record as callers pass it: the output settings of the bitmap
// path.
struct ZtFilterRecord {
  int32_t output_format;    // 0 to 3 (3: one channel)
  int32_t reserved_4;
  double white_balance[3];
  double color_matrix[16];  // 4 x 4, row by row
  double sharpness;
  double gamma[2];          // intensity, colour
  int32_t output_bits;      // 8 or 16
  int32_t reserved_188;
};
static_assert(sizeof(ZtFilterRecord) == 192);

// The shading record of ztUpdateFrameShading: its offset and gain tables.
struct ZtShadingRecord {
  const void* offsets;
  const void* gains;
};

// The averaging parameters.
struct ZtAveragingParams {
  uint32_t method;  // 1 running mean, other values exponential
  uint32_t enable;
  uint32_t restart;
  uint32_t frames;
  uint32_t weight_percent;
};

// The averaging state: the frame counter, the frame geometry and sample
// size at the last restart, what the accumulator holds (sums of the running
// mean, or the filter's weighted value), and the accumulator (width x height
// doubles).
struct ZtAveragingState {
  uint32_t counter;
  uint32_t width;
  uint32_t height;
  uint32_t sample_size;  // bytes, 1 or 2
  uint32_t running_mean;  // 1: sums of `counter` frames
  double* accumulator;
};

// Acquisition state in the context. The queue mutex, the field-ready event,
// the snapshot events and the new-mode event are the context's own objects
// (see ztAcquisitionObjects).
struct ZtAcquisitionState {
  uint32_t running;             // set by the worker, cleared by the stop
  uint32_t start_status;        // written by a worker that cannot start
  uint32_t acquisition_status;  // 10 after a stop time-out
  uint32_t counters[3];
  uint32_t frame_type;
  uint32_t bus_running;
  uint32_t bus_start_status;
  uint32_t bus_speed_setting;
  uint32_t bus_measured[2];
  uint32_t write_index;
  uint32_t read_index;
  uint32_t field_buffer_count;
  uint32_t black_level;
  uint32_t auto_bad_pixel_correction;
  int32_t bitmap_format;
  uint32_t data_packing;
  uint32_t contrast[2];
  ZtAveragingParams averaging;
  ZtAveragingState averaging_state;
  HANDLE bus_thread;            // (HANDLE)-1 when none
  HANDLE wake_event;            // of the camera status thread; may be null
  HANDLE status_thread;         // the camera status thread; null when none runs
  ZtFieldRecord** field_records;  // field_buffer_count entries
  ZtFrameRecord* current_frame;
  double default_white_balance[3];
  double default_color_matrix[9];
  ZtFieldRecord current_field;
  // The bitmap path: the plane buffer of the plane retrieval (with its
  // capacity), the bitmap context the builders replace, the flag the image
  // processors set once they handled the frame, and the alternative
  // geometry of the bitmap window.
  void* plane_buffer;
  uint32_t plane_capacity;
  int32_t frame_processed;
  ZtBitmapContext* bitmap_context;
  int32_t alternative_geometry;
};
constexpr size_t kZtAcquisitionStateOffset = 26000;
static_assert(kZtAcquisitionStateOffset == ztctx::acquisition_state_offset);
static_assert(sizeof(ZtAcquisitionState) <= ztctx::acquisition_state_size);
ZtAcquisitionState* ztAcquisitionStateOf(_CAMERA* camera);

// The camera's output settings: the filter record kept in the context from
// its bitmap filter selector on (output format, white balance, colour
// matrix, the three processing values, output bits).
static_assert(offsetof(_CAMERA, white_balance) - offsetof(_CAMERA, bitmap_filter) ==
              offsetof(ZtFilterRecord, white_balance));
static_assert(offsetof(_CAMERA, color_matrix) - offsetof(_CAMERA, bitmap_filter) ==
              offsetof(ZtFilterRecord, color_matrix));
static_assert(offsetof(_CAMERA, processing_values) - offsetof(_CAMERA, bitmap_filter) ==
              offsetof(ZtFilterRecord, sharpness));
static_assert(offsetof(_CAMERA, processing_value_8) - offsetof(_CAMERA, bitmap_filter) ==
              offsetof(ZtFilterRecord, output_bits));
inline ZtFilterRecord* ztOutputFilterOf(_CAMERA* camera) {
  return reinterpret_cast<ZtFilterRecord*>(&camera->bitmap_filter);
}

// The flags that the worker and the bus-speed thread share with the callers
// (running flags and start statuses) are read and written whole, as atomics.
[[nodiscard]] inline uint32_t ztLoadFlag(uint32_t& flag) {
  return std::atomic_ref<uint32_t>(flag).load();
}
inline void ztStoreFlag(uint32_t& flag, uint32_t value) {
  std::atomic_ref<uint32_t>(flag).store(value);
}

// The transport buffer commit count: how many transport buffers the USB
// transport keeps committed (in flight) while streaming, so that their bytes
// together stay within what the camera's link may hold. It is the stream's
// in-flight count of the context (byte 10300), which the USB 3.0 transport
// submits at the stream start and keeps in flight.
inline uint32_t& ztTransportBufferCommitCount(_CAMERA* camera) {
  return camera->stream_in_flight_count;
}

// The context objects the acquisition uses. The field queue has a mutex of
// its own (never the TG load lock, which a mode load may hold for 5000 ms);
// the field-ready and new-mode events are the objects the camera's family
// signals for those roles (the family context table).
inline HANDLE ztFieldQueueMutex(_CAMERA* c) { return ztContextObject(c, kZtRoleFieldQueue); }
inline HANDLE ztFieldReadyEvent(_CAMERA* c) { return ztContextObject(c, kZtRoleFieldReady); }
inline HANDLE ztSnapshotPositiveEvent(_CAMERA* c) { return c->event_359832; }
inline HANDLE ztSnapshotNegativeEvent(_CAMERA* c) { return c->event_359840; }
inline HANDLE ztNewModeEvent(_CAMERA* c) { return ztContextObject(c, kZtRoleNewMode); }

// The stop waits for a worker: `count` waits of `wait_ms` each (31 of
// 10000 ms unless a test shortens them). Answers nothing.
void ztSetAcquisitionStopWaits(uint32_t wait_ms, uint32_t count);

// Waits without limit for a worker that a stop left behind and closes its
// handle; the last close calls it before the context goes.
void ztJoinAcquisitionWorker(_CAMERA* camera);

// The family set-ups' default colour coefficients: the active white balance
// from the context's defaults, once the context holds any (copying a
// zero-filled default set would make every colour image black).
void ztTakeDefaultWhiteBalance(_CAMERA* camera);
extern "C" {

[[nodiscard]] int32_t ztStartAcquisition(ZTDEVICEHANDLE* handle);
[[nodiscard]] uint32_t ztIsAcquisition(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztStopAcquisition(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztStartBusSpeed(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztStopBusSpeed(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztGetAvailableBusSpeed(ZTDEVICEHANDLE* handle, uint32_t* value,
                               uint32_t* second);
[[nodiscard]] int32_t ztGetBusSpeed(ZTDEVICEHANDLE* handle, uint32_t* value);
[[nodiscard]] int32_t ztSetBusSpeed(ZTDEVICEHANDLE* handle, uint32_t value);
[[nodiscard]] int32_t ztTuneBusSpeed(ZTDEVICEHANDLE* handle, uint32_t* value,
                       uint32_t* second, uint32_t duration_ms);

[[nodiscard]] int32_t ztIsFieldReady(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztWaitForField(ZTDEVICEHANDLE* handle, uint32_t timeout_ms);
[[nodiscard]] int32_t ztGetFieldInfo(ZTDEVICEHANDLE* handle, ZtFieldInfo* info);
[[nodiscard]] int32_t ztWaitForFieldEx(ZTDEVICEHANDLE* handle, uint32_t timeout_ms,
                         ZtFieldInfo* info);
[[nodiscard]] int32_t ztWaitForEvent(ZTDEVICEHANDLE* handle, int32_t event,
                       uint32_t timeout_ms);
[[nodiscard]] int32_t ztWaitForNewMode(ZTDEVICEHANDLE* handle, uint32_t timeout_ms);
[[nodiscard]] int32_t ztAcquireField(ZTDEVICEHANDLE* handle, ZtFieldRecord** field);
[[nodiscard]] int32_t ztResetFieldBuffersQueue(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztSetNumberFieldBuffers(ZTDEVICEHANDLE* handle, uint32_t count);
[[nodiscard]] int32_t ztGetNumberFieldBuffers(ZTDEVICEHANDLE* handle, uint32_t* count);

[[nodiscard]] int32_t ztUpdateFrame(ZTDEVICEHANDLE* handle, ZtFieldRecord* field);
[[nodiscard]] int32_t ztGetBlackLevel(ZTDEVICEHANDLE* handle, uint32_t* level);
[[nodiscard]] int32_t ztAverageFrame(ZTDEVICEHANDLE* handle, const ZtAveragingParams* params);
[[nodiscard]] int32_t ztSetupFilter(ZTDEVICEHANDLE* handle, const ZtFilterRecord* filter);
[[nodiscard]] int32_t ztGetFilter(ZTDEVICEHANDLE* handle, ZtFilterRecord* filter);
[[nodiscard]] int32_t ztApplyDefaultColorCorrectionMatrix(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztApplyDefaultWhiteBalance(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztSetupCE(ZTDEVICEHANDLE* handle, uint32_t first, uint32_t second);
[[nodiscard]] int32_t ztSetBitmapFormat(ZTDEVICEHANDLE* handle, int32_t format);
[[nodiscard]] int32_t ztEnableDataPacking(ZTDEVICEHANDLE* handle, uint32_t on);
[[nodiscard]] int32_t ztRetrieveFrameType(ZTDEVICEHANDLE* handle, uint32_t* type);
[[nodiscard]] int32_t ztIsBufferOK(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztSetAcquisitionBufferSize(ZTDEVICEHANDLE* handle, uint32_t size);
[[nodiscard]] int32_t ztGetPacketSize(ZTDEVICEHANDLE* handle, uint32_t* size);
[[nodiscard]] int32_t ztProcess(ZTDEVICEHANDLE* handle, ZtFieldRecord* field, void* output);
[[nodiscard]] int32_t ztGetInputImageFeatures(ZTDEVICEHANDLE* handle, ZtInputImageFeatures* out);
[[nodiscard]] int32_t ztUpdateBayerFrame(ZTDEVICEHANDLE* handle, ZtFieldRecord* field);
[[nodiscard]] int32_t ztUpdateFrameShading(ZTDEVICEHANDLE* handle, ZtFieldRecord* field,
                             const ZtShadingRecord* shading);
[[nodiscard]] int32_t ztIsFrameComplete(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztRetrieveFrame(ZTDEVICEHANDLE* handle, ZTGETFRAME* request);
[[nodiscard]] int32_t ztRetrieveFrameEx(ZTDEVICEHANDLE* handle, ZTGETFRAMEEX* request);
[[nodiscard]] int32_t ztRetrieveFrameBayerEx(ZTDEVICEHANDLE* handle, ZTGETFRAMEEX* request);
[[nodiscard]] int32_t ztRetrieveFramePlaneEx(ZTDEVICEHANDLE* handle, ZTGETFRAMEEX* request,
                               uint32_t plane);
[[nodiscard]] int32_t ztGetMeans(ZTDEVICEHANDLE* handle, uint32_t x, uint32_t y, uint32_t width,
                   uint32_t height, float* means);
[[nodiscard]] int32_t ztGetRawPixel(ZTDEVICEHANDLE* handle, uint32_t x, uint32_t y, uint16_t* value);
[[nodiscard]] int32_t ztGetRawPixelEx(ZTDEVICEHANDLE* handle, uint32_t x, uint32_t y, uint16_t* value);
[[nodiscard]] int32_t ztProcessFrame(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztRetrieveBitmapAdv(ZTDEVICEHANDLE* handle, ZTGETBITMAP* bitmap,
                            ZTGETBITMAPOPT* options);
[[nodiscard]] int32_t ztRetrieveBitmapDn(ZTDEVICEHANDLE* handle, ZTGETBITMAP* bitmap,
                           ZTGETBITMAPOPT* options, NOISE_PARAMS* noise);
[[nodiscard]] int32_t ztInitCMS(ZTDEVICEHANDLE* handle, void* first, void* second);
[[nodiscard]] int32_t ztUninitCMS(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztApplyPCS(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztFreeBitmap(ZTDEVICEHANDLE* handle, void** bitmap);

}  // extern "C"
