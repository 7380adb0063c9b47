// The GMAX4651 sensor file of the ZLS camera family. Its select installs the
// whole GSENSE6060 handler set and then replaces the slots that differ: the
// row and column correction state lives in the "IMG_CTRL" bits of the
// camera's configuration page, the gain offset and ceiling come from
// "High/Low" and "MAX_GAIN", the image header's black level from "P_OFFS",
// binning is symmetric and only in the two-channel 12-bit readout, and every
// geometry, gain and exposure change ends by re-applying the corrections
// within a 1000 ms budget.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Configuration page fields (calibration data structure names).
inline constexpr char SAL_GMAX4651_FIELD_ROW_OFF[] = "IMG_CTRL. 0 RC_OFF";     // 1: row off
inline constexpr char SAL_GMAX4651_FIELD_COLUMN_OFF[] = "IMG_CTRL. 4 CC_OFF";  // 1: column off
inline constexpr char SAL_GMAX4651_FIELD_HIGH_LOW[] = "High/Low";  // gain offset, 1/100
inline constexpr char SAL_GMAX4651_FIELD_MAX_GAIN[] = "MAX_GAIN";  // gain ceiling, 1/100
inline constexpr char SAL_GMAX4651_FIELD_BLACK_LEVEL[] = "P_OFFS";

// A width or height of 9999 read back while sensor initialisation is
// disabled stands for the full sensor.
inline constexpr uint32_t SAL_GMAX4651_FULL_WIDTH_OFFLINE = 8468;
inline constexpr uint32_t SAL_GMAX4651_FULL_HEIGHT_OFFLINE = 6056;

// The budget of a correction re-application and its overrun answer.
inline constexpr uint32_t SAL_GMAX4651_UPDATE_BUDGET_MS = 1000;
inline constexpr int32_t SAL_GMAX4651_ERR_UPDATE_OVERRUN = 107;

// Float binning maximum in the merged and CMS readouts (1.0 in CH12).
inline constexpr float SAL_GMAX4651_FLOAT_BINNING_MAX = 7.9f;

// ---- geometry ----

// The six sensor values read as for the GSENSE6060, no increments computed;
// then SAL_Common_UpdateDimensionsMAxRanges.
[[nodiscard]] int32_t SAL_GMAX4651_UpdateDimensionsIncrementsAndRanges(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GMAX4651_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                uint32_t offset_x, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GMAX4651_SetPixelFormatL(SAL_Context* ctx, uint32_t format, bool force);
[[nodiscard]] int32_t SAL_GMAX4651_CheckPixelFormatBinning(SAL_Context* ctx, uint32_t format, float product);
// Leader 0 / 1; 9999 while sensor initialisation is disabled reads as
// 8468 / 6056.
[[nodiscard]] int32_t SAL_GMAX4651_GetWidth(SAL_Context* ctx, uint32_t* width);
[[nodiscard]] int32_t SAL_GMAX4651_GetHeight(SAL_Context* ctx, uint32_t* height);
// Full-size reset of one axis, ending with SAL_GMAX4651_UpdateFeatures.
[[nodiscard]] int32_t SAL_GMAX4651_SetMaxWidth(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GMAX4651_SetMaxHeight(SAL_Context* ctx);

[[nodiscard]] int32_t SAL_GMAX4651_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_GMAX4651_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GMAX4651_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_GMAX4651_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GMAX4651_IsWidth_Settable(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_GMAX4651_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GMAX4651_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_GMAX4651_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GMAX4651_SetPixelFormat(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_GMAX4651_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
// Symmetric binning for both slots: 1, 2, 4 or 8 (else -1009); outside the
// CH12 readout only 1, which answers 0 without touching the camera.
[[nodiscard]] int32_t SAL_GMAX4651_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_GMAX4651_SetBinningVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_GMAX4651_SetBinningHorizontalFloat(SAL_Context* ctx, float factor);
[[nodiscard]] int32_t SAL_GMAX4651_SetBinningVerticalFloat(SAL_Context* ctx, float factor);
[[nodiscard]] int32_t SAL_GMAX4651_SetImageArea(SAL_Context* ctx, uint32_t area);

// ---- readout modes ----

[[nodiscard]] int32_t SAL_GMAX4651_SetCMuxCH12(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GMAX4651_SetCMuxMerged(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GMAX4651_SetCMuxCMS(SAL_Context* ctx);
// The mode application: the CMux setter of the DP values with the
// oversampling, multi-slope and gain steps, the full-size resets, stream
// size, header data and the corrections re-applied.
[[nodiscard]] int32_t SAL_GMAX4651_SetMode(SAL_Context* ctx);
// Binning, decimation and float binning limits of the current readout.
void SAL_GMAX4651_SetBinningLimits(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GMAX4651_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth);
[[nodiscard]] int32_t SAL_GMAX4651_SetDPParamValue(SAL_Context* ctx, float value);

// ---- exposure and gain ----

[[nodiscard]] int32_t SAL_GMAX4651_SetExposureTime(SAL_Context* ctx, float microseconds);
[[nodiscard]] int32_t SAL_GMAX4651_GetExposureTime(SAL_Context* ctx, float* microseconds);
[[nodiscard]] int32_t SAL_GMAX4651_SetGain(SAL_Context* ctx, float gain);
[[nodiscard]] int32_t SAL_GMAX4651_GetGain(SAL_Context* ctx, float* gain);

// ---- corrections (also called by the Gpixel correction set) ----

[[nodiscard]] int32_t SAL_GMAX4651_SetRowCorrection(SAL_Context* ctx, uint32_t on);
[[nodiscard]] int32_t SAL_GMAX4651_GetRowCorrection(SAL_Context* ctx, uint32_t* on);
[[nodiscard]] int32_t SAL_GMAX4651_SetColumnCorrection(SAL_Context* ctx, uint32_t on);
[[nodiscard]] int32_t SAL_GMAX4651_GetColumnCorrection(SAL_Context* ctx, uint32_t* on);
// Header black level from "P_OFFS" (0 when on is false).
[[nodiscard]] int32_t SAL_GMAX4651_UpdateBlackLevel(SAL_Context* ctx, bool on);
// Re-applies the cached row and column states; 107 when that took longer
// than 1000 ms.
[[nodiscard]] int32_t SAL_GMAX4651_UpdateFeatures(SAL_Context* ctx);

[[nodiscard]] int32_t SAL_GMAX4651_Initialize(SAL_Context* ctx);

// The 24 slots the select replaces after SAL_GSENSE6060_Fill_Handlers.
void SAL_GMAX4651_Fill_Overrides(SAL_Context* ctx);
