// The GSENSE6060 sensor file of the ZLS camera family: image geometry
// (region of interest and the increments that keep every frame a whole
// number of 64-byte words), the three pixel formats the camera delivers, and
// integer and fractional binning and vertical decimation. Every setting goes
// to the camera CPU as a leader register (SAL_ZLS_SetLeaderRegister); the
// handlers then refresh the cached values and ranges of the context.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Leader registers of the geometry.
inline constexpr uint32_t SAL_GSENSE6060_LEADER_WIDTH = 0;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_HEIGHT = 1;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_OFFSET_X = 4;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_OFFSET_Y = 5;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_BINNING_H = 6;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_VERTICAL_FACTOR = 8;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_ABSOLUTE_OFFSET_X = 17;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_ABSOLUTE_OFFSET_Y = 18;
// 0: leader 8 is the vertical binning, 1: the vertical decimation.
inline constexpr uint32_t SAL_GSENSE6060_LEADER_VERTICAL_KIND = 13;
// 1: fractional binning active, 0: integer binning.
inline constexpr uint32_t SAL_GSENSE6060_LEADER_FLOAT_BINNING = 22;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_FLOAT_BINNING_H = 23;  // factor x 2048
inline constexpr uint32_t SAL_GSENSE6060_LEADER_FLOAT_BINNING_V = 24;  // factor x 2048
inline constexpr uint32_t SAL_GSENSE6060_LEADER_IMAGE_AREA = 26;

// A width or height of 9999 asks the camera for its full size; while sensor
// initialisation is disabled such an answer stands for 6200.
inline constexpr uint32_t SAL_GSENSE6060_FULL_SIZE_REQUEST = 9999;
inline constexpr uint32_t SAL_GSENSE6060_FULL_SIZE_OFFLINE = 6200;

// FPGA register written with 1 whenever a pixel format is applied.
inline constexpr uint32_t SAL_GSENSE6060_REG_FORMAT_APPLY = 44;

// The pixel formats the camera delivers.
inline constexpr uint32_t SAL_GSENSE6060_FORMAT_MONO16 = 0x01100007;
inline constexpr uint32_t SAL_GSENSE6060_FORMAT_16 = 0x80320010;         // 16 stored bits
inline constexpr uint32_t SAL_GSENSE6060_FORMAT_12_PACKED = 0x8132000C;  // 12-bit packed

// fpga_features bits.
inline constexpr uint32_t SAL_GSENSE6060_FEATURE_DECIMATION_OFF = 1u << 19;  // decimation max 1
inline constexpr uint32_t SAL_GSENSE6060_FEATURE_FLOAT_BINNING = 1u << 26;
inline constexpr uint32_t SAL_GSENSE6060_FEATURE_IMAGE_AREA = 1u << 27;

// ---- internal operations ----

// Width and height increments and minima from the sensor increments and
// minima, WidthMax, HeightMax and the pixel format's storage bits, then the
// maxima (SAL_Common_UpdateDimensionsMAxRanges). -1003 without register
// access; -1019 when a full frame is not a whole number of 64-byte words.
int32_t SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(SAL_Context* ctx);
// Recomputes the increments, then checks the region: 0 or -1019.
int32_t SAL_GSENSE6060_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                  uint32_t offset_x, uint32_t offset_y);
// Applies a pixel format. Unless forced, only the current format is
// accepted (-10003 otherwise).
int32_t SAL_GSENSE6060_SetPixelFormatL(SAL_Context* ctx, uint32_t format, bool force);
// The pixel format against a binning product: the 12-bit packed format only
// without binning (product 1); other formats than the three: -10003.
int32_t SAL_GSENSE6060_CheckPixelFormatBinning(SAL_Context* ctx, uint32_t format, float product);
// The camera's width or height (leader 0 or 1).
int32_t SAL_GSENSE6060_GetWidth(SAL_Context* ctx, uint32_t* width);
int32_t SAL_GSENSE6060_GetHeight(SAL_Context* ctx, uint32_t* height);
// Full-size reset of one axis: offset 0, size 9999 asked of the camera, the
// answer cached as size, size maximum and WidthMax (HeightMax).
int32_t SAL_GSENSE6060_SetMaxWidth(SAL_Context* ctx);
int32_t SAL_GSENSE6060_SetMaxHeight(SAL_Context* ctx);

// ---- handlers ----

int32_t SAL_GSENSE6060_SetWidth(SAL_Context* ctx, uint32_t width);
int32_t SAL_GSENSE6060_SetHeight(SAL_Context* ctx, uint32_t height);
int32_t SAL_GSENSE6060_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
int32_t SAL_GSENSE6060_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
int32_t SAL_GSENSE6060_IsWidth_Settable(SAL_Context* ctx, uint32_t width);
int32_t SAL_GSENSE6060_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
int32_t SAL_GSENSE6060_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x);
int32_t SAL_GSENSE6060_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
int32_t SAL_GSENSE6060_SetPixelFormat(SAL_Context* ctx, uint32_t format);
int32_t SAL_GSENSE6060_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
// Binning factors 1, 2, 4, 8 and 16 horizontally, 1, 2, 4 and 8 vertically;
// others -1009.
int32_t SAL_GSENSE6060_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor);
int32_t SAL_GSENSE6060_SetBinningVertical(SAL_Context* ctx, uint32_t factor);
int32_t SAL_GSENSE6060_SetDecimationVertical(SAL_Context* ctx, uint32_t factor);
int32_t SAL_GSENSE6060_SetBinningHorizontalFloat(SAL_Context* ctx, float factor);
int32_t SAL_GSENSE6060_SetBinningVerticalFloat(SAL_Context* ctx, float factor);
int32_t SAL_GSENSE6060_SetBinningSelector(SAL_Context* ctx, uint32_t selector);
int32_t SAL_GSENSE6060_SetDecimationSelector(SAL_Context* ctx, uint32_t selector);
int32_t SAL_GSENSE6060_GetBinningHorizontal(SAL_Context* ctx, uint32_t* out);
int32_t SAL_GSENSE6060_GetBinningVertical(SAL_Context* ctx, uint32_t* out);
int32_t SAL_GSENSE6060_GetDecimationVertical(SAL_Context* ctx, uint32_t* out);
int32_t SAL_GSENSE6060_GetBinningHorizontalFloat(SAL_Context* ctx, float* out);
int32_t SAL_GSENSE6060_GetBinningVerticalFloat(SAL_Context* ctx, float* out);
int32_t SAL_GSENSE6060_SetImageArea(SAL_Context* ctx, uint32_t area);

// Installs the geometry handlers above into their slots (part of the
// sensor's fill).
void SAL_GSENSE6060_Fill_GeometryHandlers(SAL_Context* ctx);
