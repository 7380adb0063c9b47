// The CMV handler set of the sensor correction layer, and the slots that the
// CMV, ZV and Gpixel sets share.
#pragma once

#include <cstdint>

#include "Layers/SCM/SCM_Context.h"

// The calibration file of the column and row FPN correctors
// ("SensFPNCorrections").
constexpr uint32_t SCM_FILE_SENS_FPN_CORRECTIONS = 2003;

// Writes the CMV set into the table (all 16 slots).
void ScmSensorCMV_Fill_Handlers(SCM_Context* ctx);

// Lists the correctors of the camera's sensor type: the black level
// (enabled); for sensor types 6 to 9, 37 and 38 the black-level offset and
// ADC gain from file 2001 (a built-in document for types 7 to 9 when the
// file does not parse; disabled without one), with the black level following
// the file's model; then the column and row FPN correctors from file 2003,
// disabled, linked to the black level. Missing files only warn; 0.
[[nodiscard]] int32_t ScmSensorCMV_Open(SCM_Context* ctx);
[[nodiscard]] int32_t ScmSensorCMV_Close(SCM_Context* ctx);
[[nodiscard]] int32_t ScmSensorCMV_UpdatedParameterEvent(SCM_Context* ctx, uint32_t feature_address);
[[nodiscard]] int32_t ScmSensorCMV_NotificationPoll(SCM_Context* ctx, uint32_t time_ms);
[[nodiscard]] int32_t ScmSensorCMV_SetImageCorrectionValue(SCM_Context* ctx, float value);
[[nodiscard]] int32_t ScmSensorCMV_GetImageCorrectionValue(SCM_Context* ctx, float* value);

// Shared slots.
[[nodiscard]] int32_t SCM_Common_SetImageCorrectionSelector(SCM_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SCM_Common_GetImageCorrectionSelector(SCM_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SCM_Common_GetImageCorrectionSelector_Capab(SCM_Context* ctx, uint32_t* value);  // 0
[[nodiscard]] int32_t SCM_Common_GetImageCorrectionValue_Min(SCM_Context* ctx, float* value);  // 0.0
// -2147483648.0 (bits 0xCF000000), below the minimum, as the cameras report it.
[[nodiscard]] int32_t SCM_Common_GetImageCorrectionValue_Max(SCM_Context* ctx, float* value);
[[nodiscard]] int32_t SCM_Common_NoOperation(SCM_Context* ctx);                    // slots 5, 10, 16
[[nodiscard]] int32_t SCM_Common_WriteZero(SCM_Context* ctx, uint32_t* value);     // slot 15

// The poll rule of the CMV and ZV sets: true on the first call and whenever
// more than 10,000 ms (unsigned difference) have passed since the last call
// that acted; then stores the time and sets poll_started.
[[nodiscard]] bool SCM_PollIsDue(SCM_Context* ctx, uint32_t time_ms);
constexpr uint32_t SCM_POLL_INTERVAL_MS = 10000;
