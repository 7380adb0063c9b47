// The handler slots of the IMX675 sensor file and the bit-depth check that
// wraps the range check it replaces. The USB entry that runs the model's
// definition and the MIPI IMX base before these stores sits with the camera
// models (camera_models/SAL_IMX675_USB_Selects.h).
#include <atomic>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/kv_log.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX675_FILE;
constexpr int kLine = 0;  // the forms of this file quote no line

constexpr uint32_t kDepthNotDual = 10;

// The handler that held IsSensorBitDepth_Settable before the first fill
// replaced it: one per process. Every chain starts with the default fill,
// so it is the default range check for every camera.
std::atomic<SAL_IsSettableU32Fn> g_previous_is_bit_depth_settable{nullptr};

}  // namespace

void SAL_IMX675_Install_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  // A second run on the same table must not make the check call itself.
  if (h.IsSensorBitDepth_Settable != &SAL_IMX675_IsSensorBitDepth_Settable) {
    g_previous_is_bit_depth_settable.store(h.IsSensorBitDepth_Settable);
  }
  // Start-up and timing.
  h.Initialize = &SAL_IMX675_Initialize;
  h.SetSensorLinePeriod = &SAL_IMX675_SetSensorLinePeriod;
  h.CalculateLinePeriodFromBandwidth = &SAL_IMX675_Calculate_line_period_from_bandwidth_bps;
  h.SetExposureTime = &SAL_IMX675_SetExposureTime;
  h.GetExposureTime_Min = &SAL_IMX675_GetExposureTime_Min;
  h.GetExposureTime_Max = &SAL_IMX675_GetExposureTime_Max;
  h.SetAcquisitionFrameRate = &SAL_IMX675_SetAcquisitionFrameRate;
  // Gain and dual ADC.
  h.SetGain = &SAL_IMX675_SetGain;
  h.SetDualADCMode = &SAL_IMX675_SetDualADCMode;
  h.SetDualADCGainRatio = &SAL_IMX675_SetDualADCGainRatio;
  h.GetDualADCGainRatio = &SAL_IMX675_GetDualADCGainRatio;
  // Bit depth, format, black level, pattern.
  h.SetSensorBitDepth = &SAL_IMX675_SetSensorBitDepth;
  h.IsSensorBitDepth_Settable = &SAL_IMX675_IsSensorBitDepth_Settable;
  h.IsPixelFormat_Settable = &SAL_IMX675_IsPixelFormat_Settable;
  h.SetSensorBlackLevelOffsetRaw = &SAL_IMX675_SetSensorBlackLevelOffsetRaw;
  h.SetHeaderBlackLevelOffset = &SAL_IMX675_SetHeaderBlackLevelOffset;
  h.SetTestPattern = &SAL_IMX675_SetTestPattern;
  // Acquisition.
  h.AcquisitionStart = &SAL_IMX675_AcquisitionStart;
  h.AcquisitionStop = &SAL_IMX675_AcquisitionStop;
  h.AcquisitionAbort = &SAL_IMX675_AcquisitionStop;
  // Image area and binning mode.
  h.SetWidth = &SAL_IMX675_SetWidth;
  h.SetHeight = &SAL_IMX675_SetHeight;
  h.SetOffsetX = &SAL_IMX675_SetOffsetX;
  h.SetOffsetY = &SAL_IMX675_SetOffsetY;
  h.SetReverseX = &SAL_IMX675_SetReverseX;
  h.SetReverseY = &SAL_IMX675_SetReverseY;
  h.UpdateSensorMode = &SAL_IMX675_UpdateSensorMode;
  // Digital lines.
  h.SetLineMode = &SAL_IMX675_SetLineMode;
  h.IsLineMode_Settable = &SAL_IMX675_IsLineMode_Settable;
  h.GetLineMode = &SAL_IMX675_GetLineMode;
  h.GetLineFormat = &SAL_IMX675_GetLineFormat;
  h.SetLineSource = &SAL_IMX675_SetLineSource;
  h.IsLineSource_Settable = &SAL_IMX675_IsLineSource_Settable;
  h.GetLineSource = &SAL_IMX675_GetLineSource;
  // Trigger and metadata sampling.
  h.SetTriggerSelector = &SAL_IMX675_SetTriggerSelector;
  h.SetTriggerMode = &SAL_IMX675_SetTriggerMode;
  h.SetTriggerActivation = &SAL_IMX675_SetTriggerActivation;
  h.SetMetadataSamplingMode = &SAL_IMX675_SetMetadataSamplingMode;
}

int32_t SAL_IMX675_IsSensorBitDepth_Settable(SAL_Context* ctx, uint32_t depth) {
  static constexpr char kFn[] = "SAL_IMX675_IsSensorBitDepth_Settable";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_IsSensorBitDepth_Settable\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const int32_t r = SAL_Kit_Expect(
      kFile, SAL_Kit_CallSlot(g_previous_is_bit_depth_settable.load(), ctx, depth), kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  if (depth == kDepthNotDual && SAL_IMX675_IsDual(ctx)) {
    KV_LOG(KV_DL_WARNING,
           "Sensor bit depth 10-bit is not available when DualADCMode is "
           "KV_DUAL_ADC_MODE_NON_COMBINED.\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}
