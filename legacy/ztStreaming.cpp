// The legacy streaming primitives (see the header).
#include "legacy/ztStreaming.h"

#include "legacy/ztApi.h"
#include "platform/kv_log.h"

namespace {

// Drives a camera stream through the function slots of the handle's transport table. A start sizes
// the resources, allocates the transfer pool, starts the transfers and last the camera's own
// stream; a stop takes these down in reverse. In between, a caller waits for a transfer and then
// takes the buffer that the camera context names as current. Image and data streams share the same
// start and stop sequence and differ only in the camera's stream slots. Some entry points are
// given the camera, others take its context and release it themselves.
constexpr const char* kFile = "ztApi";

// Calls a transport slot, or answers KV_NOT_SUPPORTED when it is empty.
template <typename Fn, typename... Args>
[[nodiscard]] int32_t Call(Fn fn, Args... args) {
  if (fn == nullptr) return KV_NOT_SUPPORTED;
  return static_cast<int32_t>(fn(args...));
}

enum class StreamKind { kImage, kData };

// Each step runs only if the one before it answered 0. On a failure the steps already done are
// undone in reverse and the failing step's code is answered, whatever the clean-up says. Transfer
// counts of 2 or 33 are refused before any slot is called.
[[nodiscard]] int32_t Start(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t size, uint32_t value1,
              uint32_t value2, uint32_t transfers, StreamKind kind) {
  CHECK_PRIVILEGES(kFile, handle);
  KV_LOG(KV_DL_TRACE, "ztStartImageAcquisition\n");
  if (transfers < kZtStreamMinTransfers || transfers > kZtStreamMaxTransfers) {
    return KV_INVALID_ARG;
  }
  const ZTTRANSPORT& t = handle->transport;
  int32_t result = Call(t.CalculateResources, handle, camera, size);
  // No pool exists yet, so there is nothing to free.
  if (result != 0) return result;
  result = Call(t.AllocTransferPool, handle, camera, 0u, value1, value2);
  if (result != 0) return result;
  result = Call(t.IsochStartImageAcquisition, handle, camera, transfers);
  if (result != 0) {
    // Clean-up after a failure whose code is answered.
    (void)Call(t.FreeTransferPool, handle, camera);
    return result;
  }
  // The two slots take their arguments in a different order, so whole calls are chosen here
  // instead of one function pointer as in Stop.
  result = kind == StreamKind::kImage ? Call(t.StartVideoStream, handle, camera)
                                      : Call(t.StartDataStream, handle, 0u, camera);
  if (result != 0) {
    // Clean-up after a failure whose code is answered.
    (void)Call(t.IsochStopImageAcquisition, handle, camera);
    (void)Call(t.FreeTransferPool, handle, camera);
    return result;
  }
  return KV_OK;
}

[[nodiscard]] int32_t Stop(ZTDEVICEHANDLE* handle, _CAMERA* camera, StreamKind kind) {
  CHECK_PRIVILEGES(kFile, handle);
  KV_LOG(KV_DL_TRACE, "zt40StopImageStreaming\n");
  // Every step runs, so that a camera that refused its stop still has its
  // transfers ended and its pool freed; the first failure is answered. A
  // transport without a stop or free slot has nothing of it to undo.
  const ZTTRANSPORT& t = handle->transport;
  int32_t result = KV_OK;
  // IsDeviceExist answers 0 for a device that is present. The camera is told to stop only then; a
  // transport without this slot skips the command too.
  if (t.IsDeviceExist != nullptr && t.IsDeviceExist(handle) == 0) {
    const ZtHandleFn stop = kind == StreamKind::kImage ? t.StopVideoStream : t.StopDataStream;
    if (stop != nullptr) result = static_cast<int32_t>(stop(handle));
  }
  // Unlike the stop and free slots, an empty slot here counts as a failure: a transport with only
  // Close and IsDeviceExist filled answers KV_NOT_SUPPORTED.
  const int32_t ended = Call(t.IsochStopImageAcquisition, handle, camera);
  if (result == KV_OK) result = ended;
  if (t.FreeTransferPool != nullptr) {
    const int32_t freed = static_cast<int32_t>(t.FreeTransferPool(handle, camera));
    if (result == KV_OK) result = freed;
  }
  return result;
}

}  // namespace

extern "C" {

int32_t ztStartImageStreaming(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t size,
                              uint32_t pool_value1, uint32_t pool_value2, uint32_t transfers) {
  return Start(handle, camera, size, pool_value1, pool_value2, transfers, StreamKind::kImage);
}

int32_t ztStopImageStreaming(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return Stop(handle, camera, StreamKind::kImage);
}

int32_t ztStartDataStreaming(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t size,
                             uint32_t pool_value1, uint32_t pool_value2, uint32_t transfers) {
  return Start(handle, camera, size, pool_value1, pool_value2, transfers, StreamKind::kData);
}

int32_t ztStopDataStreaming(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return Stop(handle, camera, StreamKind::kData);
}

int32_t ztGetStreamingChunkSize(ZTDEVICEHANDLE* handle, uint32_t* out) {
  KV_LOG(KV_DL_TRACE, "ztGetStreamingChunkSize\n");
  if (out == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kFile, handle, camera);
  DWORD chunk = 0;
  const int32_t result =
      Call(handle->transport.ReadQlet, handle, static_cast<DWORD>(ZT40_OFFSET_CHUNK), &chunk);
  // The caller gets a usable size even when the read fails, but the failure code is still
  // answered. A successful read of 0 gives 2048 and KV_OK.
  if (result != 0 || chunk == 0) chunk = kZtDefaultChunkSize;
  *out = chunk;
  FREECAMCONTEXT(kFile, handle, camera);
  return result;
}

int32_t ztWaitForImage(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t milliseconds) {
  CHECK_PRIVILEGES(kFile, handle);
  KV_LOG(KV_DL_TRACE, "zt40WaitForImage : dwTimeout=%d\n", static_cast<int>(milliseconds));
  // Tested by hand because this slot answers a wait result, not a KV code; sent through Call,
  // KV_NOT_SUPPORTED could not be told from one.
  if (handle->transport.WaitForImage == nullptr) return KV_NOT_SUPPORTED;
  const DWORD wait = handle->transport.WaitForImage(handle, camera, milliseconds);
  if (wait == WAIT_OBJECT_0) return KV_OK;
  // Asked before the wait result is interpreted, so that a camera that has gone is reported as
  // such and not as a timeout.
  const int32_t gone = ztIsDeviceExist(handle);
  if (gone != 0) return gone;
  return wait == WAIT_TIMEOUT ? KV_TIMEOUT : KV_NO_IMAGE;
}

// The slot answers only a code; the image address is then read from the camera context. On a
// failure the caller's pointer is set to null, so no earlier buffer is taken for a new one. The
// buffer argument may be null.
int32_t ztAcquireFirstImage(ZTDEVICEHANDLE* handle, _CAMERA* camera, void** buffer) {
  CHECK_PRIVILEGES(kFile, handle);
  KV_LOG(KV_DL_TRACE, "zt40AcquireImage\n");
  const int32_t result = Call(handle->transport.IsochAcquireFirstImage, handle, camera);
  if (buffer != nullptr) {
    *buffer = result == 0 && camera != nullptr ? camera->stream_current_buffer : nullptr;
  }
  return result;
}

int32_t ztAcquireImage(ZTDEVICEHANDLE* handle, void** buffer) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kFile, handle, camera);
  KV_LOG(KV_DL_TRACE, "zt40AcquireImage\n");
  const int32_t result = Call(handle->transport.IsochAcquireImage, handle, camera);
  // Read while the context is still held, because the camera pointer is given back on the next
  // line.
  if (buffer != nullptr) *buffer = result == 0 ? camera->stream_current_buffer : nullptr;
  FREECAMCONTEXT(kFile, handle, camera);
  return result;
}

}  // extern "C"
