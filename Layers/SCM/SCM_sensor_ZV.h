// The handler set of the sensor correction layer for the USB camera family
// ZV: no correctors; the image-correction value drives the sensor layer's
// row and column corrections, the per-tap gains and the per-tap offsets
// directly.
#pragma once

#include <cstdint>

#include "Layers/SCM/SCM_Context.h"

struct SAL_Context;
struct DAL_Context;

// Writes all 16 slots of the ZV set.
void ScmSensorZV_Fill_Handlers(SCM_Context* ctx);

[[nodiscard]] int32_t ScmSensorZV_Open(SCM_Context* ctx);  // 0
[[nodiscard]] int32_t ScmSensorZV_Close(SCM_Context* ctx);
[[nodiscard]] int32_t ScmSensorZV_UpdatedParameterEvent(SCM_Context* ctx, uint32_t feature_address);
[[nodiscard]] int32_t ScmSensorZV_NotificationPoll(SCM_Context* ctx, uint32_t time_ms);
[[nodiscard]] int32_t ScmSensorZV_SetImageCorrectionValue(SCM_Context* ctx, float value);
[[nodiscard]] int32_t ScmSensorZV_GetImageCorrectionValue(SCM_Context* ctx, float* value);

// Image-correction selectors of the ZV set beyond those of SCM_Context.h.
constexpr uint32_t SCM_ZV_SELECTOR_TAP_INDEX = 64;
constexpr uint32_t SCM_ZV_SELECTOR_TAP_GAIN = 65;
constexpr uint32_t SCM_ZV_SELECTOR_TAP_OFFSET = 66;
// Correction types of the enable selector (12).
constexpr uint32_t SCM_ZV_CORRECTION_COLUMN = 6;
constexpr uint32_t SCM_ZV_CORRECTION_ROW = 7;
// The gain selector of tap 0 (KV_GAIN_SELECTOR_ANALOG_TAP1); taps 0 to 3.
constexpr uint32_t SCM_ZV_GAIN_SELECTOR_TAP1 = 3;
constexpr uint32_t SCM_ZV_TAP_COUNT = 4;

// The sensor-layer and device-access calls the value handlers make beyond
// the sensor layer's gain slots.
struct ScmZvSensorCalls {
  int32_t (*SetRowCorrection)(SAL_Context* ctx, uint32_t on);
  int32_t (*SetColumnCorrection)(SAL_Context* ctx, uint32_t on);
  int32_t (*WriteOffset)(DAL_Context* ctx, uint32_t tap_index, uint32_t value);
  int32_t (*GetRowCorrection)(DAL_Context* ctx, uint32_t* on);
  int32_t (*GetColumnCorrection)(DAL_Context* ctx, uint32_t* on);
};
// The calls in use (the ZV sensor handlers' and device access layer's own by
// default). Installing null brings the defaults back; the previous table is
// returned. Tests only.
const ScmZvSensorCalls* ScmSensorZV_SetSensorCalls(const ScmZvSensorCalls* calls);
