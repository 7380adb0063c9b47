// The handler fill of the IMX811 cameras and the tails that the model
// selects run after it: the X4G3 board's (and the USB models'), the QRL
// board's, and the USB models' own. The PCIe selects (1865, 1866 on the
// X4G3 board, 1796, 1799 on the QRL board) are generated from the select
// table; the USB selects (2048, 2049) and the USB entry sit with the model
// definitions they run (camera_models/SAL_IMX811_USB_Selects.h).
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_QRL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_QRL_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_USB_Common.h"

void SAL_IMX811_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_PCIe_Common_Fill_Handlers(ctx);
  SAL_IMX4xx_Common_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  // Bring-up and power.
  h.Initialize = &SAL_IMX811_Initialize;
  h.EnableSensor = &SAL_IMX811_EnableSensor;
  h.DisableSensor = &SAL_IMX811_DisableSensor;
  // Sensor mode, bit depth, exposure and timing.
  h.UpdateSensorMode = &SAL_IMX811_UpdateSensorMode;
  h.SetSensorBitDepth = &SAL_IMX811_SetSensorBitDepth;
  h.SetExposureTime = &SAL_IMX811_SetExposureTime;
  h.GetExposureTime_Min = &SAL_IMX811_GetExposureTime_Min;
  h.SetSensorShutterMode = &SAL_IMX811_SetSensorShutterMode;
  h.SetAcquisitionFrameRate = &SAL_IMX811_SetAcquisitionFrameRate;
  // Window.
  h.SetHeight = &SAL_IMX811_SetHeight;
  h.SetOffsetY = &SAL_IMX811_SetOffsetY;
  // Black level, gain, ADC and test pattern.
  h.SetSensorBlackLevelOffsetRaw = &SAL_IMX811_SetBlackLevelOffset;
  h.GetSensorBlackLevelOffsetRaw = &SAL_IMX811_GetBlackLevelOffset;
  h.GetGain = &SAL_IMX811_GetGain;
  h.SetHighConversionGain = &SAL_IMX811_SetHighConversionGain;
  h.SetMultipleADC = &SAL_IMX811_SetMultipleADC;
  h.SetTestPattern = &SAL_IMX811_SetTestPattern;
}

void SAL_IMX811_Override_X4G3_PowerSequences(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.ExecutePowerOnSequence = &SAL_IMX811_X4G3_PowerOnSequence;
  ctx->handlers.ExecutePowerOffSequence = &SAL_IMX811_X4G3_PowerOffSequence;
}

void SAL_IMX811_Override_QRL_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.SetProbeSelector = &SAL_IMX811_QRL_SetProbeSelector;
  ctx->handlers.GetProbeValue = &SAL_IMX811_QRL_GetProbeValue;
  ctx->handlers.SetImageArea = &SAL_IMX811_QRL_SetImageArea;
}

void SAL_IMX811_X4G3_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_IMX811_Fill_Handlers(ctx);
  SAL_IMX4xx_X4G3_Fill_Handlers(ctx);
  SAL_IMX811_Override_X4G3_PowerSequences(ctx);
}

void SAL_IMX811_QRL_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_IMX811_Fill_Handlers(ctx);
  SAL_IMX4xx_QRL_Fill_Handlers(ctx);
  SAL_IMX811_Override_QRL_Handlers(ctx);
}

void SAL_IMX811_Override_USB_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_USB_Fill_Handlers(ctx);
  SAL_arch_ZW_Fill_Handlers(ctx);
}
