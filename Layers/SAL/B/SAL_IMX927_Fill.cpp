// The handler fill of the IMX927 cameras and the TESTER selects' overrides.
// The PCIe selects (2004, 2005, 2027 with 2056, 2028 with 2057, 2038, 2039)
// are generated from the select table; the USB selects (2040, 2041) and the
// USB entry sit with the model definitions they run
// (camera_models/SAL_IMX927_USB_Selects.h).
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"

void SAL_IMX927_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_IMX_Common_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  // Bring-up, power and acquisition.
  h.Initialize = &SAL_IMX927_Initialize;
  h.EnableSensor = &SAL_IMX927_EnableSensor;
  h.DisableSensor = &SAL_IMX927_DisableSensor;
  h.ExecutePowerOnSequence = &SAL_IMX927_PowerOnSequence;
  h.ExecutePowerOffSequence = &SAL_IMX927_PowerOffSequence;
  h.AcquisitionStart = &SAL_IMX927_AcquisitionStart;
  h.AcquisitionStop = &SAL_IMX927_AcquisitionStop;
  h.AcquisitionAbort = &SAL_IMX927_AcquisitionAbort;
  // Readout mode, window and bit depth.
  h.SetImageArea = &SAL_IMX927_SetImageArea;
  h.UpdateSensorMode = &SAL_IMX927_UpdateSensorMode;
  h.SetHeight = &SAL_IMX927_SetHeight;
  h.SetOffsetY = &SAL_IMX927_SetOffsetY;
  h.SetSensorBitDepth = &SAL_IMX927_SetSensorBitDepth;
  h.SetTestPattern = &SAL_IMX927_SetTestPattern;
  // Timing, exposure and trigger.
  h.SetSensorLinePeriod = &SAL_IMX927_SetSensorLinePeriod;
  h.GetExposureTime_Min = &SAL_IMX927_GetExposureTime_Min;
  h.SetExposureTime = &SAL_IMX927_SetExposureTime;
  h.SetExposureMode = &SAL_Common_SetExposureMode;
  h.SetTriggerMode = &SAL_IMX927_SetTriggerMode;
  h.SetAcquisitionFrameRate = &SAL_IMX_Common_SetAcquisitionFrameRate;
  // Multi-slope HDR.
  h.SetMultiSlopeMode = &SAL_IMX927_SetMultiSlopeMode;
  h.SetMultiSlopeKneePointCount = &SAL_IMX927_SetMultiSlopeKneePointCount;
  h.SetMultiSlopeKneePointSelector = &SAL_IMX927_SetMultiSlopeKneePointSelector;
  h.SetMultiSlopeExposureLimit = &SAL_IMX927_SetMultiSlopeExposureLimit;
  h.SetMultiSlopeSaturationThreshold = &SAL_IMX927_SetMultiSlopeSaturationThreshold;
  // Temperature and the PCIe board's supply probes.
  h.GetTemperatureImageSensorDieRaw = &SAL_IMX927_GetTemperatureImageSensorDieRaw;
  h.SetProbeSelector = &SAL_ZL_X4G3_FF_SetProbeSelector;
  h.GetProbeValue = &SAL_ZL_X4G3_FF_GetProbeValue;
}

// The TESTER cameras switch their supplies in more steps and never change
// the sensor's operating mode with the trigger.
void SAL_IMX927_Override_TESTER_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  h.ExecutePowerOnSequence = &SAL_IMX927_TESTER_PowerOnSequence;
  h.ExecutePowerOffSequence = &SAL_IMX927_TESTER_PowerOffSequence;
  h.SetTriggerMode = &SAL_Common_SetTriggerMode;
}
