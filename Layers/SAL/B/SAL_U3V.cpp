// Hand-written sensor-layer handlers of USB3 Vision cameras and the fill of
// their table (see SAL_U3V.h).
#include "Layers/SAL/B/SAL_U3V.h"

#include <cstdint>
#include <cstring>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// Source lines reported by the fatal lines of this file.
constexpr int kLinePayloadSize = 53;
constexpr int kLineInitToDefaults = 70;
constexpr int kLineStartCtx = 87;
constexpr int kLineStartWrite = 103;
constexpr int kLineStopCtx = 122;
constexpr int kLineStopWrite = 132;
constexpr int kLineAbortCtx = 122;
constexpr int kLineAbortWrite = 128;
constexpr int kLineInitialize = 161;
constexpr int kLineModeIdCtx = 171;
constexpr int kLineModeIdOut = 175;
constexpr int kLineIncrementCtx = 184;

#define SAL_U3V_FATAL(words, name, line) \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " words " in:../Layers/SAL/B/SAL_U3V %s/Line:%d\n", \
         name, line)

// Reads ctx without testing it, so the caller must pass a context. Both register slots have to be
// filled; with either one missing, the handlers that ask here answer GC_ERR_NOT_IMPLEMENTED before
// they touch the camera.
[[nodiscard]] bool HasRegisterAccess(const SAL_Context* ctx) {
  const DAL_Context* dal = ctx->DAL_context;
  return dal != nullptr && dal->handlers.SetReg != nullptr && dal->handlers.GetReg != nullptr;
}

}  // namespace

// Returns a reference into the camera's u3v_handlers, not a copy. ctx, its DAL_context and
// u3v_handlers must all be set, as none of them is tested, and the reference must not outlive
// u3v_handlers.
U3V_ConsumerRegisterList& SAL_U3V_GenApi(SAL_Context* ctx) {
  return ctx->DAL_context->u3v_handlers->genapi;
}

int32_t SAL_U3V_GetPayloadSize(SAL_Context* ctx, uint32_t* value) {
  KV_LOG(KV_DL_TRACE, "SAL_U3V_GetPayloadSize\n");
  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);
  // The check answers 0 when the register is present. A camera without the feature is turned away
  // here, before a read that would be logged as a fatal error.
  if (api.CheckRegisterExists(FGenTL_FID_PayloadSize) != 0) return GC_ERR_INVALID_ADDRESS;
  uint32_t payload = 0;
  // The register list answers USB3 Vision status values, not GenTL codes, so a failure has to pass
  // through U3V_StatusToGCError before it leaves the sensor layer.
  const uint32_t status = api.GetValue32(FGenTL_FID_PayloadSize, &payload);
  if (status != 0) {
    SAL_U3V_FATAL("SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: onGEN_API.GetValue32(FGenTL_FID_"
                  "PayloadSize, value)",
                  "SAL_U3V_GetPayloadSize", kLinePayloadSize);
    return U3V_StatusToGCError(status);
  }
  // The camera's size with the stack's header must still be a 32-bit size:
  // a wrapped sum would size the buffers far too small.
  if (payload > UINT32_MAX - SAL_U3V_PAYLOAD_EXTRA) {
    KV_LOG(KV_DL_ERROR,
           "SAL_U3V_GetPayloadSize Error: camera payload size %u leaves no room for the %u "
           "header bytes\n",
           static_cast<unsigned>(payload), static_cast<unsigned>(SAL_U3V_PAYLOAD_EXTRA));
    return GC_ERR_INVALID_VALUE;
  }
  *value = payload + SAL_U3V_PAYLOAD_EXTRA;
  return GC_ERR_SUCCESS;
}

int32_t SAL_U3V_DEVICEInitToDefaults(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_U3V_DEVICEInitToDefaults Command start\n");
  U3V_ConsumerRegisterList& api = SAL_U3V_GenApi(ctx);
  if (api.CheckRegisterExists(FGenTL_FID_DeviceInitToDefaults) != 0) {
    return GC_ERR_INVALID_ADDRESS;
  }
  // The feature is a command: writing 1 triggers it. Only the camera is addressed; the stored
  // values in ctx->definition and the device mode counter are not changed here.
  const uint32_t status = api.SetValue32(FGenTL_FID_DeviceInitToDefaults, 1);
  if (status != 0) {
    SAL_U3V_FATAL("SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: onGEN_API.SetValue32(FGenTL_FID_"
                  "DeviceInitToDefaults, 1)",
                  "SAL_U3V_DEVICEInitToDefaults", kLineInitToDefaults);
    return U3V_StatusToGCError(status);
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_U3V_GetDeviceConnectionStatus(SAL_Context* ctx, uint32_t* status) {
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  // The device layer's slot takes a signed pointer. The signed and unsigned forms of one integer
  // type may alias in C++, so the handler can write through the cast pointer.
  return dal->handlers.GetDeviceConnectionStatus(dal, reinterpret_cast<int32_t*>(status));
}

int32_t SAL_U3V_AcquisitionStart(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_U3V_AcquisitionStart\n");
  if (ctx == nullptr) {
    SAL_U3V_FATAL("ctx is zero", "SAL_U3V_AcquisitionStart", kLineStartCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  // The order is fixed: the data stream must be started first, because the camera may send as soon
  // as it gets the start command. Refusing here leaves the camera untouched.
  if (dal->is_grabbing == 0) {
    KV_LOG(KV_DL_ERROR,
           "SAL_U3V_AcquisitionStart ERROR: DataStreamStartAcquisition was not called before "
           "starting of SAL-StartAcquisition, that is required by GenTL\n");
    return GC_ERR_NOT_INITIALIZED;
  }
  KV_LOG(KV_DL_DETAIL,
         "SAL_U3V_AcquisitionStart - DataStreamStartAcquisition was called before starting of "
         "SAL-StartAcquisition [OK]\n");
  // Frames can arrive from this write on. The running byte and the counters below are changed only
  // when the camera accepted it, so a failed start leaves them as they were.
  const uint32_t status = SAL_U3V_GenApi(ctx).SetValue32(FGenTL_FID_AcquisitionStart, 1);
  if (status != 0) {
    SAL_U3V_FATAL("SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: onGEN_API.SetValue32(GenAPI_FID_"
                  "AcquisitionStart, 1)",
                  "SAL_U3V_AcquisitionStart", kLineStartWrite);
    return U3V_StatusToGCError(status);
  }
  // What the USB family's acquisition start does for the sensor layer: the
  // running byte; the device access layer's counters start from zero. The
  // camera may send from its start command on, and the stream thread counts
  // what comes under the device record's queue lock: the counters are set
  // under it too.
  ctx->acquisition_running = 1;
  const bool locked = DAL_COMMON_Device_Lock(dal->device_ctx);
  dal->frames_underrun = 0;
  dal->frames_delivered = 0;
  dal->frames_incomplete = 0;  // the USB back ends' lost-frame counter
  // Released only when the lock was really taken; the counters are reset in either case.
  if (locked) DAL_COMMON_Device_Unlock(dal->device_ctx);
  return GC_ERR_SUCCESS;
}

namespace {

// Common path of stop and abort. key selects the register to write; name, the two line numbers and
// abort affect only the messages. ctx is tested, but its DAL_context and u3v_handlers must be set,
// since SAL_U3V_GenApi follows them directly.
[[nodiscard]] int32_t WriteStopRegister(SAL_Context* ctx, uint32_t key, const char* name, int ctx_line,
                          int write_line, bool abort) {
  if (ctx == nullptr) {
    SAL_U3V_FATAL("ctx is zero", name, ctx_line);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t status = SAL_U3V_GenApi(ctx).SetValue32(key, 1);
  if (status != 0) {
    // Two calls are needed because the macro joins its words at compile time, so the feature name
    // cannot be passed in as a variable.
    if (abort) {
      SAL_U3V_FATAL("SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: onGEN_API.SetValue32(GenAPI_FID_"
                    "AcquisitionAbort, 1)",
                    name, write_line);
    } else {
      SAL_U3V_FATAL("SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: onGEN_API.SetValue32(GenAPI_FID_"
                    "AcquisitionStop, 1)",
                    name, write_line);
    }
    return U3V_StatusToGCError(status);
  }
  // Cleared only after the camera took the command. When the write fails, the context goes on
  // saying that acquisition runs, or not, as before.
  ctx->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_U3V_AcquisitionStop(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_U3V_AcquisitionStop\n");
  return WriteStopRegister(ctx, FGenTL_FID_AcquisitionStop, "SAL_U3V_AcquisitionStop",
                           kLineStopCtx, kLineStopWrite, false);
}

// Differs from the stop in the register and the messages only. SAL_U3V_Initialize calls it too, so
// it may run when no acquisition was started in this session.
int32_t SAL_U3V_AcquisitionAbort(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_U3V_AcquisitionAbort\n");
  return WriteStopRegister(ctx, FGenTL_FID_AcquisitionAbort, "SAL_U3V_AcquisitionAbort",
                           kLineAbortCtx, kLineAbortWrite, true);
}

int32_t SAL_U3V_Initialize(SAL_Context* ctx) {
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  // Comes before the abort, which already talks to the camera. When it fails, no command is sent
  // and the manifest stays marked as it was.
  const int32_t code = dal->handlers.Initialize(dal);
  if (code != GC_ERR_SUCCESS) {
    SAL_U3V_FATAL("Expected GC_ERR_SUCCESS", "SAL_U3V_Initialize", kLineInitialize);
    return code;
  }
  // Only stops a stream an earlier session left running: a camera without the abort feature refuses
  // it, and the refusal is logged.
  (void)SAL_U3V_AcquisitionAbort(ctx);
  // Opens the gate that SAL_U3V_GetDeviceManifest tests. It is set whatever the abort answered,
  // and that handler still checks whether a description was really loaded.
  ctx->definition.DeviceManifest.available = 1;
  return GC_ERR_SUCCESS;
}

// Reads the counter of the context itself, the one SAL_U3V_IncrementDeviceModeID raises, and not
// the DeviceModeID entry of the definition.
int32_t SAL_U3V_GetDeviceModeID(SAL_Context* ctx, uint32_t* device_mode_id) {
  if (ctx == nullptr) {
    SAL_U3V_FATAL("ctx is zero", "SAL_U3V_GetDeviceModeID", kLineModeIdCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (device_mode_id == nullptr) {
    SAL_U3V_FATAL("device_mode_id is zero", "SAL_U3V_GetDeviceModeID", kLineModeIdOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  *device_mode_id = ctx->device_mode_id;
  return GC_ERR_SUCCESS;
}

int32_t SAL_U3V_IncrementDeviceModeID(SAL_Context* ctx) {
  if (ctx == nullptr) {
    SAL_U3V_FATAL("ctx is NULL", "SAL_U3V_IncrementDeviceModeID", kLineIncrementCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // A count kept on the host: register access is required above, but no register is written.
  ctx->device_mode_id += 1;
  return GC_ERR_SUCCESS;
}

// Copies the camera's description text into the caller's buffer, which must not be null. Each
// refusal returns before the buffer is touched, so it is either left alone or filled completely.
int32_t SAL_U3V_GetDeviceManifest(SAL_Context* ctx, char* buffer, size_t capacity) {
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  if (ctx->definition.DeviceManifest.available == 0) {
    KV_LOG(KV_DL_TRACE,
           "SAL_U3V_GetDeviceManifest - error: feature not available on this camera\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  const U3V_Handlers* u3v = ctx->DAL_context->u3v_handlers;
  if (u3v == nullptr || u3v->GetDeviceDescriptionData() == nullptr) {
    KV_LOG(KV_DL_TRACE, "SAL_U3V_GetDeviceManifest - error: Device manifest not found\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  const char* text = u3v->GetDeviceDescriptionData();
  const size_t size = u3v->GetDeviceDescriptionBufferSize();
  // The buffer must hold the whole description buffer, not just the text, because all size bytes
  // are written below. With a size of 1000 and a text of 300 characters, a capacity of 400 is
  // refused.
  if (capacity < size) {
    KV_LOG(KV_DL_TRACE, "SAL_U3V_GetDeviceManifest - error: Provided buffer size is too small\n");
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  // The text, then zero bytes up to the description buffer size.
  std::memset(buffer, 0, size);
  // Stops one byte short so that the last zero byte survives even when the text has no terminator:
  // with size 8 at most 7 characters are copied. For size 0 the subtraction would wrap to a huge
  // limit, hence the separate case.
  const size_t length = strnlen(text, size == 0 ? 0 : size - 1);
  std::memcpy(buffer, text, length);
  return GC_ERR_SUCCESS;
}

// Builds the table in three layers, each overwriting the one before: the defaults, then
// SAL_U3V_Fill_Handlers, then the handlers of this file. The assignments must stay last, or a fill
// could replace them.
void SAL_U3V_FillSalHandlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Default_Fill_Handlers(ctx);
  SAL_U3V_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.DeviceInitToDefaults = SAL_U3V_DEVICEInitToDefaults;
  h.GetDeviceConnectionStatus = SAL_U3V_GetDeviceConnectionStatus;
  h.GetDeviceModeID = SAL_U3V_GetDeviceModeID;
  h.AcquisitionStart = SAL_U3V_AcquisitionStart;
  h.AcquisitionStop = SAL_U3V_AcquisitionStop;
  h.AcquisitionAbort = SAL_U3V_AcquisitionAbort;
  h.GetPayloadSize = SAL_U3V_GetPayloadSize;
  h.Initialize = SAL_U3V_Initialize;
  h.IncrementDeviceModeID = SAL_U3V_IncrementDeviceModeID;
  h.GetDeviceManifest = SAL_U3V_GetDeviceManifest;
}
