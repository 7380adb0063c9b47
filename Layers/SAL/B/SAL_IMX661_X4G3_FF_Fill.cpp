// The handler fill of the IMX661 cameras on the X4G3 board: the IMX4xx
// common handlers first, then the file's own slots. The two model selects
// (1787, 1788) reach it through the select table.
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"

void SAL_IMX661_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_IMX4xx_Common_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  // Bring-up and power.
  h.Initialize = &SAL_IMX661_Initialize;
  h.EnableSensor = &SAL_IMX661_EnableSensor;
  h.DisableSensor = &SAL_IMX661_DisableSensor;
  h.ExecutePowerOnSequence = &SAL_IMX661_PowerOnSequence;
  h.ExecutePowerOffSequence = &SAL_IMX661_PowerOffSequence;
  // Readout mode, timing and exposure.
  h.UpdateSensorMode = &SAL_IMX661_UpdateSensorMode;
  h.SetSensorBitDepth = &SAL_IMX661_SetSensorBitDepth;
  h.SetSensorLinePeriod = &SAL_IMX661_SetSensorLinePeriod;
  h.SetExposureTime = &SAL_IMX661_SetExposureTime;
  h.GetExposureTime_Min = &SAL_IMX661_GetExposureTime_Min;
  h.GetExposureTime_Max = &SAL_IMX661_GetExposureTime_Max;
  // Gain and black level.
  h.SetGainSelector = &SAL_IMX661_SetGainSelector;
  h.SetGain = &SAL_IMX661_SetGain;
  h.GetGain = &SAL_IMX661_GetGain;
  h.SetSensorBlackLevelOffsetRaw = &SAL_IMX661_SetBlackLevelOffsetRaw;
  h.GetSensorBlackLevelOffsetRaw = &SAL_IMX661_GetBlackLevelOffsetRaw;
  // Binning: one mode and one pattern serve both axes.
  h.SetBinningSelector = &SAL_IMX661_SetBinningSelector;
  h.SetBinningHorizontalMode = &SAL_IMX661_SetBinningMode;
  h.SetBinningVerticalMode = &SAL_IMX661_SetBinningMode;
  h.SetBinningHorizontalPattern = &SAL_IMX661_SetBinningPattern;
  h.SetBinningVerticalPattern = &SAL_IMX661_SetBinningPattern;
  // Window, flips and pixel format.
  h.SetImageArea = &SAL_IMX661_SetImageArea;
  h.SetHeight = &SAL_IMX661_SetHeight;
  h.SetOffsetY = &SAL_IMX661_SetOffsetY;
  h.SetReverseX = &SAL_IMX661_SetReverseX;
  h.SetReverseY = &SAL_IMX661_SetReverseY;
  h.IsPixelFormat_Settable = &SAL_IMX661_IsPixelFormat_Settable;
  h.SetTestPattern = &SAL_IMX661_SetTestPattern;
  // The board's probes.
  h.SetProbeSelector = &SAL_ZL_X4G3_FF_SetProbeSelector;
  h.GetProbeValue = &SAL_ZL_X4G3_FF_GetProbeValue;
}
