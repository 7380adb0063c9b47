/*
 * Answers the common sensor slots partly from state cached in the sensor context and partly by
 * forwarding to the device access layer. The connection status goes down to that layer, while the
 * mode id and the acquisition status are read straight from the context. The acquisition start
 * step sets the running flag that the status getter later returns, and clears the frame counters
 * that streaming threads share. The fill for ZW installs a probe getter that maps the cached
 * ProbeSelector to a channel and hands the reading to the PCIe-common code. Null arguments are
 * logged and refused before the context is touched.
 */
#include "Layers/SAL/B/SAL_USB_Common.h"

#include <atomic>
#include <cstdio>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "platform/kv_log.h"

namespace {

constexpr int kLineFatal = 0;  // the forms of these handlers quote no line
constexpr char kUsbSource[] = "Layers/SAL/B/SAL_USB";
constexpr char kZwSource[] = "Layers/SAL/B/SAL_arch_ZW_Common";

// The words come first and the source path after "in:../", so source must be given without a
// leading slash.
void Fatal(const char* source, const char* words, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../%s %s/Line:%d\n", words, source, function,
         kLineFatal);
}

// Joins the log line and the return code, so that a null check fits in one return statement.
[[nodiscard]] int32_t Missing(const char* source, const char* words, const char* function) {
  Fatal(source, words, function);
  return GC_ERR_INVALID_PARAMETER;
}

// Dereferences ctx, so callers test it for null first. Both slots must be present; one alone
// counts as no access.
[[nodiscard]] bool HasRegisterAccess(const SAL_Context* ctx) {
  const DAL_Context* dal = ctx->DAL_context;
  return dal != nullptr && dal->handlers.SetReg != nullptr && dal->handlers.GetReg != nullptr;
}

}  // namespace

int32_t SAL_USB_GetDeviceConnectionStatus(SAL_Context* ctx, uint32_t* status) {
  static constexpr char kFn[] = "SAL_USB_GetDeviceConnectionStatus";
  if (ctx == nullptr) return Missing(kUsbSource, "ctx is zero", kFn);
  if (status == nullptr) return Missing(kUsbSource, "status is zero", kFn);
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  // This slot is tested apart from the register slots, because a back end can have register access
  // without offering a connection status.
  if (dal->handlers.GetDeviceConnectionStatus == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The signed and unsigned forms of one integer type may alias, so the back end can write through
  // this cast pointer.
  return dal->handlers.GetDeviceConnectionStatus(dal, reinterpret_cast<int32_t*>(status));
}

int32_t SAL_USB_GetDeviceModeID(SAL_Context* ctx, uint32_t* device_mode_id) {
  static constexpr char kFn[] = "SAL_USB_GetDeviceModeID";
  if (ctx == nullptr) return Missing(kUsbSource, "ctx is zero", kFn);
  if (device_mode_id == nullptr) return Missing(kUsbSource, "device_mode_id is zero", kFn);
  *device_mode_id = ctx->device_mode_id;
  return GC_ERR_SUCCESS;
}

// Reports the flag that the start step sets to 1; the camera itself is not asked.
int32_t SAL_USB_GetAcquisitionStatus(SAL_Context* ctx, uint32_t* running) {
  static constexpr char kFn[] = "SAL_USB_GetAcquisitionStatus";
  if (ctx == nullptr) return Missing(kUsbSource, "ctx is zero", kFn);
  if (running == nullptr) return Missing(kUsbSource, "value is zero", kFn);
  *running = ctx->acquisition_running;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_SetAcquisitionStatusSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_USB_SetAcquisitionStatusSelector";
  if (ctx == nullptr) return Missing(kUsbSource, "ctx is zero", kFn);
  // Selector 0 is the one accepted value, and a refused value leaves the stored selector
  // unchanged.
  if (selector != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetAcquisitionStatusSelector Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.AcquisitionStatusSelector.value = 0;
  return GC_ERR_SUCCESS;
}

// Checks the context and succeeds without changing device_mode_id, so a later GetDeviceModeID
// gives the same id as before.
int32_t SAL_USB_IncrementDeviceModeID(SAL_Context* ctx) {
  if (ctx == nullptr) return Missing(kUsbSource, "ctx is NULL", "SAL_USB_IncrementDeviceModeID");
  return GC_ERR_SUCCESS;
}

// The fill below does not install this function; sensor files call it as one step of their own
// start handler.
int32_t SAL_USB_AcquisitionStart(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_USB_AcquisitionStart\n");
  if (ctx == nullptr) return Missing(kUsbSource, "ctx is zero", "SAL_USB_AcquisitionStart");
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  ctx->acquisition_running = 1;
  DAL_Context* dal = ctx->DAL_context;
  // A camera may already be sending: the ZV stream's thread counts its
  // frames under the device lock, the CX3 image thread counts them
  // atomically without it. The reset takes the lock and stores atomically.
  DAL_COMMON_Device* device = dal->device_ctx;
  // Without a device, or when the lock is not obtained, the counters are still cleared; held makes
  // sure that only a lock really taken is released.
  const bool held = device != nullptr && DAL_COMMON_Device_Lock(device);
  std::atomic_ref<uint32_t>(dal->frames_underrun).store(0);
  std::atomic_ref<uint32_t>(dal->frames_delivered).store(0);
  std::atomic_ref<uint32_t>(dal->frames_incomplete).store(0);
  if (held) DAL_COMMON_Device_Unlock(device);
  return GC_ERR_SUCCESS;
}

// Overwrites what the five slots held, so a family with its own version of one must fill its slots
// after this call.
void SAL_USB_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  h.GetDeviceConnectionStatus = SAL_USB_GetDeviceConnectionStatus;
  h.GetDeviceModeID = SAL_USB_GetDeviceModeID;
  h.GetAcquisitionStatus = SAL_USB_GetAcquisitionStatus;
  h.SetAcquisitionStatusSelector = SAL_USB_SetAcquisitionStatusSelector;
  h.IncrementDeviceModeID = SAL_USB_IncrementDeviceModeID;
}

// ---- architecture ZW ----

int32_t SAL_arch_ZW_ProbeChannel(uint32_t selector) {
  // Selector -> probe channel of the ZW sensor board.
  static constexpr int32_t kChannels[] = {6, 7, 4, 5, 2, 3};
  // Selector 2 gives channel 4, for example. Selectors 6 to 16 and those above 18 fall through to
  // -1.
  if (selector < sizeof(kChannels) / sizeof(kChannels[0])) return kChannels[selector];
  if (selector == 17) return 1;
  if (selector == 18) return 0;
  return -1;
}

int32_t SAL_arch_ZW_GetProbeValue(SAL_Context* ctx, float* value) {
  static constexpr char kFn[] = "SAL_arch_ZW_GetProbeValue";
  KV_LOG(KV_DL_TRACE, "SAL_arch_ZW_USB_GetProbeValue\n");
  if (ctx == nullptr) return Missing(kZwSource, "ctx is zero", kFn);
  if (value == nullptr) return Missing(kZwSource, "value is zero", kFn);
  const int32_t channel = SAL_arch_ZW_ProbeChannel(ctx->definition.ProbeSelector.value);
  // Negative channels must leave here, since the cast to unsigned below would turn -1 into a huge
  // channel number.
  if (channel < 0) {
    KV_LOG(KV_DL_FATAL, "SAL_arch_ZW_USB_GetProbeValue Error: Unsupported ProbeSelector\n");
    return GC_ERR_ERROR;
  }
  const int32_t r = SAL_GetProbeValue(ctx, value, static_cast<uint32_t>(channel));
  // The failure is logged, but the caller still receives the original code.
  if (r != GC_ERR_SUCCESS) Fatal(kZwSource, "Expected GC_ERR_SUCCESS", kFn);
  return r;
}

void SAL_arch_ZW_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.GetProbeValue = SAL_arch_ZW_GetProbeValue;
}
