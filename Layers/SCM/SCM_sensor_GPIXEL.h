// The Gpixel handler set of the sensor correction layer: the low/high-gain
// merge corrector of the sensors with two gain channels, the low-power
// switch of the calibration file, and the row, column and defect
// corrections of the GSENSE6060 and GMAX4651 sensor handlers.
#pragma once

#include <cstdint>

#include "Layers/SCM/SCM_Context.h"

struct SAL_Context;

// Writes the Gpixel set; NotificationPoll stays empty.
void ScmSensorGPIXEL_Fill_Handlers(SCM_Context* ctx);

[[nodiscard]] int32_t ScmSensorGPIXEL_Open(SCM_Context* ctx);
[[nodiscard]] int32_t ScmSensorGPIXEL_Close(SCM_Context* ctx);
[[nodiscard]] int32_t ScmSensorGPIXEL_UpdatedParameterEvent(SCM_Context* ctx, uint32_t feature_address);
[[nodiscard]] int32_t ScmSensorGPIXEL_SetImageCorrectionValue(SCM_Context* ctx, float value);
[[nodiscard]] int32_t ScmSensorGPIXEL_GetImageCorrectionValue(SCM_Context* ctx, float* value);

// Calibration file of the sensor.
constexpr uint32_t SCM_FILE_SENS_CALIB = 2001;

// The sensor-layer correction calls the value handlers use: one set for the
// GMAX4651 models, one for the other Gpixel models; the defect calls are
// the GSENSE6060 ones on every model.
struct ScmGpixelCorrectionCalls {
  int32_t (*SetRowCorrection)(SAL_Context* ctx, uint32_t on);
  int32_t (*GetRowCorrection)(SAL_Context* ctx, uint32_t* on);
  int32_t (*SetColumnCorrection)(SAL_Context* ctx, uint32_t on);
  int32_t (*GetColumnCorrection)(SAL_Context* ctx, uint32_t* on);
};
struct ScmGpixelSensorCalls {
  ScmGpixelCorrectionCalls gsense6060;
  ScmGpixelCorrectionCalls gmax4651;
  int32_t (*SetDefectsCorrection)(SAL_Context* ctx, uint32_t on);
  int32_t (*GetDefectsCorrection)(SAL_Context* ctx, uint32_t* on);
};
// The calls in use (the sensor handlers' own by default). Installing null
// brings the defaults back; the previous table is returned. Tests only.
const ScmGpixelSensorCalls* ScmSensorGPIXEL_SetSensorCalls(const ScmGpixelSensorCalls* calls);
