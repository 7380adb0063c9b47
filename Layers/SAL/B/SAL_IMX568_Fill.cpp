// The slot stores of the IMX568 cameras: what the USB entry
// (camera_models/SAL_IMX568_USB_Selects.h) writes over the MIPI IMX base
// fill, one store per slot. Every slot not written here keeps what the
// defaults and the base put there (pixel format, trigger source, line
// status, timing mode, sensor register access, the binning and decimation
// setters).
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"

void SAL_IMX568_Install_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  // Bring-up, sensor modes and timing.
  h.Initialize = &SAL_IMX568_Initialize;
  h.UpdateSensorMode = &SAL_IMX568_UpdateSensorMode;
  h.SetSensorBitDepth = &SAL_IMX568_SetSensorBitDepth;
  h.SetSensorLinePeriod = &SAL_IMX568_SetSensorLinePeriod;
  h.CalculateLinePeriodFromBandwidth = &SAL_IMX568_Calculate_line_period_from_bandwidth_bps;
  h.GetSensorSpecificValues = &SAL_IMX568_GetSensorSpecificValues;
  // Exposure, frame rate, gain, black level and test pattern.
  h.SetExposureTime = &SAL_IMX568_SetExposureTime;
  h.GetExposureTime_Min = &SAL_IMX568_GetExposureTime_Min;
  h.SetAcquisitionFrameRate = &SAL_IMX568_SetAcquisitionFrameRate;
  h.SetGainSelector = &SAL_IMX568_SetGainSelector;
  h.SetGain = &SAL_IMX568_SetGain;
  h.GetGain = &SAL_IMX568_GetGain;
  h.SetSensorBlackLevelOffsetRaw = &SAL_IMX568_SetSensorBlackLevelOffsetRaw;
  h.SetTestPattern = &SAL_IMX568_SetTestPattern;
  // Window, flips and pixel format.
  h.SetWidth = &SAL_IMX568_SetWidth;
  h.SetHeight = &SAL_IMX568_SetHeight;
  h.SetOffsetX = &SAL_IMX568_SetOffsetX;
  h.SetOffsetY = &SAL_IMX568_SetOffsetY;
  h.SetReverseX = &SAL_IMX568_SetReverseX;
  h.SetReverseY = &SAL_IMX568_SetReverseY;
  h.IsPixelFormat_Settable = &SAL_IMX568_IsPixelFormat_Settable;
  // Digital lines.
  h.SetLineMode = &SAL_IMX568_SetLineMode;
  h.IsLineMode_Settable = &SAL_IMX568_IsLineMode_Settable;
  h.GetLineMode = &SAL_IMX568_GetLineMode;
  h.SetLineSource = &SAL_IMX568_SetLineSource;
  h.IsLineSource_Settable = &SAL_IMX568_IsLineSource_Settable;
  h.GetLineSource = &SAL_IMX568_GetLineSource;
  h.SetLineInverter = &SAL_IMX568_SetLineInverter;
  h.IsLineInverter_Settable = &SAL_IMX568_IsLineInverter_Settable;
  h.GetLineInverter = &SAL_IMX568_GetLineInverter;
  h.GetLineFormat = &SAL_IMX568_GetLineFormat;
  // Trigger, metadata sampling and acquisition.
  h.SetTriggerMode = &SAL_IMX568_SetTriggerMode;
  h.SetTriggerSelector = &SAL_IMX568_SetTriggerSelector;
  h.SetTriggerActivation = &SAL_IMX568_SetTriggerActivation;
  h.SetTriggerOverlap = &SAL_IMX568_SetTriggerOverlap;
  h.SetFastTriggerMode = &SAL_IMX568_SetFastTriggerMode;
  h.GetAcquisitionBurstFrameCount_Max = &SAL_IMX568_GetAcquisitionBurstFrameCount_Max;
  h.SetMetadataSamplingMode = &SAL_IMX568_SetMetadataSamplingMode;
  h.AcquisitionStart = &SAL_IMX568_AcquisitionStart;
  h.AcquisitionStop = &SAL_IMX568_AcquisitionStop;
  h.AcquisitionAbort = &SAL_IMX568_AcquisitionStop;
}
