// The handler slots of the IMX556 sensor file. The USB entry that runs the
// defaults, the model's definition and the MIPI IMX base before these
// stores sits with the camera models (camera_models/SAL_IMX556_USB_Selects.h).
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Handlers.h"

void SAL_IMX556_Install_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  // Start-up, readout mode and the time-of-flight phases.
  h.Initialize = &SAL_IMX556_Initialize;
  h.SetTofReadoutMode = &SAL_IMX556_SetTofReadoutMode;
  h.SetTofModulationFrequency = &SAL_IMX556_SetTofModulationFrequency;
  h.SetTofPhasesCount = &SAL_IMX556_SetTofPhasesCount;
  h.SetTofPhaseSelector = &SAL_IMX556_SetTofPhaseSelector;
  h.SetTofPhaseAngle = &SAL_IMX556_SetTofPhaseAngle;
  h.GetTofPhaseAngle = &SAL_IMX556_GetTofPhaseAngle;
  h.SetTofPhaseExposureTime = &SAL_IMX556_SetTofPhaseExposureTime;
  h.GetTofPhaseExposureTime = &SAL_IMX556_GetTofPhaseExposureTime;
  h.SetTofVCSELVoltageMV = &SAL_IMX556_SetTofVCSELVoltageMV;
  // Exposure, line period, frame rate and timing mode.
  h.SetExposureTime = &SAL_IMX556_SetExposureTime;
  h.SetSensorLinePeriod = &SAL_IMX556_SetSensorLinePeriod;
  h.SetAcquisitionFrameRate = &SAL_IMX556_SetAcquisitionFrameRate;
  h.SetAcquisitionTimingMode = &SAL_IMX556_SetAcquisitionTimingMode;
  // The calculators of the link throughput features.
  h.CalculateFpsFromLinePeriod = &SAL_IMX556_Calculate_fps_from_line_period;
  h.CalculateBandwidthFromLinePeriod = &SAL_IMX556_Calculate_bandwidth_bps_from_line_period;
  h.CalculateLinePeriodFromBandwidth = &SAL_IMX556_Calculate_line_period_from_bandwidth_bps;
  // Binning, image area, flips, conversion gain, bit depth, test pattern.
  h.UpdateSensorMode = &SAL_IMX556_UpdateSensorMode;
  h.SetWidth = &SAL_IMX556_SetWidth;
  h.SetHeight = &SAL_IMX556_SetHeight;
  h.SetOffsetX = &SAL_IMX556_SetOffsetX;
  h.SetOffsetY = &SAL_IMX556_SetOffsetY;
  h.SetReverseX = &SAL_IMX556_SetReverseX;
  h.SetReverseY = &SAL_IMX556_SetReverseY;
  h.SetHighConversionGain = &SAL_IMX556_SetHighConversionGain;
  h.SetSensorBitDepth = &SAL_IMX556_SetSensorBitDepth;
  h.SetTestPattern = &SAL_IMX556_SetTestPattern;
  // Digital lines.
  h.SetLineMode = &SAL_IMX556_SetLineMode;
  h.SetLineSource = &SAL_IMX556_SetLineSource;
  h.IsLineMode_Settable = &SAL_IMX556_IsLineMode_Settable;
  h.IsLineSource_Settable = &SAL_IMX556_IsLineSource_Settable;
  h.GetLineMode = &SAL_IMX556_GetLineMode;
  h.GetLineSource = &SAL_IMX556_GetLineSource;
  h.GetLineFormat = &SAL_IMX556_GetLineFormat;
  // Trigger, streaming and the user data byte.
  h.SetTriggerSelector = &SAL_IMX556_SetTriggerSelector;
  h.SetTriggerMode = &SAL_IMX556_SetTriggerMode;
  h.SetTriggerActivation = &SAL_IMX556_SetTriggerActivation;
  h.AcquisitionStart = &SAL_IMX556_AcquisitionStart;
  h.AcquisitionStop = &SAL_IMX556_AcquisitionStop;
  h.AcquisitionAbort = &SAL_IMX556_AcquisitionStop;
  h.SetImageUserData = &SAL_IMX556_SetImageUserData;
}
