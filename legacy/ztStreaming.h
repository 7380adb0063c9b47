// The legacy streaming primitives between the family drivers' acquisition
// workers and the handle's transport table: start and stop of image and data
// streaming, the transfer chunk size, waiting for a transfer and taking the
// completed ones. A transport slot that is empty answers KV_NOT_SUPPORTED.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// Transfer counts accepted by the starts.
constexpr uint32_t kZtStreamMinTransfers = 3;
constexpr uint32_t kZtStreamMaxTransfers = 32;
// Chunk size when the camera reports none.
constexpr uint32_t kZtDefaultChunkSize = 2048;
// What the families' workers start a stream with (the two pool values and
// the transfer count) and how long each of their waits for a transfer lasts.
constexpr uint32_t kZtWorkerPoolValue1 = 9;
constexpr uint32_t kZtWorkerPoolValue2 = 0;
constexpr uint32_t kZtWorkerTransfers = 10;
constexpr uint32_t kZtWorkerImageWaitMs = 200;

extern "C" {

[[nodiscard]] int32_t ztStartImageStreaming(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t size,
                              uint32_t pool_value1, uint32_t pool_value2, uint32_t transfers);
[[nodiscard]] int32_t ztStopImageStreaming(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t ztStartDataStreaming(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t size,
                             uint32_t pool_value1, uint32_t pool_value2, uint32_t transfers);
[[nodiscard]] int32_t ztStopDataStreaming(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t ztGetStreamingChunkSize(ZTDEVICEHANDLE* handle, uint32_t* out);
[[nodiscard]] int32_t ztWaitForImage(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t milliseconds);
[[nodiscard]] int32_t ztAcquireFirstImage(ZTDEVICEHANDLE* handle, _CAMERA* camera, void** buffer);
[[nodiscard]] int32_t ztAcquireImage(ZTDEVICEHANDLE* handle, void** buffer);

}  // extern "C"
