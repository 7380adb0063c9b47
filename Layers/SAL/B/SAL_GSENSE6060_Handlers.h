// The GSENSE6060 sensor file of the ZLS camera family: image geometry
// (region of interest and the increments that keep every frame a whole
// number of 64-byte words), the three pixel formats the camera delivers, and
// integer and fractional binning and vertical decimation. Every setting goes
// to the camera CPU as a leader register (SAL_ZLS_SetLeaderRegister); the
// handlers then refresh the cached values and ranges of the context.
#pragma once

#include <cstddef>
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
[[nodiscard]] int32_t SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(SAL_Context* ctx);
// Recomputes the increments, then checks the region: 0 or -1019.
[[nodiscard]] int32_t SAL_GSENSE6060_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                  uint32_t offset_x, uint32_t offset_y);
// Applies a pixel format. Unless forced, only the current format is
// accepted (-10003 otherwise).
[[nodiscard]] int32_t SAL_GSENSE6060_SetPixelFormatL(SAL_Context* ctx, uint32_t format, bool force);
// The pixel format against a binning product: the 12-bit packed format only
// without binning (product 1); other formats than the three: -10003.
[[nodiscard]] int32_t SAL_GSENSE6060_CheckPixelFormatBinning(SAL_Context* ctx, uint32_t format, float product);
// The camera's width or height (leader 0 or 1).
[[nodiscard]] int32_t SAL_GSENSE6060_GetWidth(SAL_Context* ctx, uint32_t* width);
[[nodiscard]] int32_t SAL_GSENSE6060_GetHeight(SAL_Context* ctx, uint32_t* height);
// Full-size reset of one axis: offset 0, size 9999 asked of the camera, the
// answer cached as size, size maximum and WidthMax (HeightMax).
[[nodiscard]] int32_t SAL_GSENSE6060_SetMaxWidth(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSENSE6060_SetMaxHeight(SAL_Context* ctx);

// ---- handlers ----

[[nodiscard]] int32_t SAL_GSENSE6060_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_GSENSE6060_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GSENSE6060_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_GSENSE6060_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GSENSE6060_IsWidth_Settable(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_GSENSE6060_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GSENSE6060_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_GSENSE6060_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GSENSE6060_SetPixelFormat(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_GSENSE6060_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
// Binning factors 1, 2, 4, 8 and 16 horizontally, 1, 2, 4 and 8 vertically;
// others -1009.
[[nodiscard]] int32_t SAL_GSENSE6060_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_GSENSE6060_SetBinningVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_GSENSE6060_SetDecimationVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_GSENSE6060_SetBinningHorizontalFloat(SAL_Context* ctx, float factor);
[[nodiscard]] int32_t SAL_GSENSE6060_SetBinningVerticalFloat(SAL_Context* ctx, float factor);
[[nodiscard]] int32_t SAL_GSENSE6060_SetBinningSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_GSENSE6060_SetDecimationSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_GSENSE6060_GetBinningHorizontal(SAL_Context* ctx, uint32_t* out);
[[nodiscard]] int32_t SAL_GSENSE6060_GetBinningVertical(SAL_Context* ctx, uint32_t* out);
[[nodiscard]] int32_t SAL_GSENSE6060_GetDecimationVertical(SAL_Context* ctx, uint32_t* out);
[[nodiscard]] int32_t SAL_GSENSE6060_GetBinningHorizontalFloat(SAL_Context* ctx, float* out);
[[nodiscard]] int32_t SAL_GSENSE6060_GetBinningVerticalFloat(SAL_Context* ctx, float* out);
[[nodiscard]] int32_t SAL_GSENSE6060_SetImageArea(SAL_Context* ctx, uint32_t area);

// Installs the geometry handlers above into their slots (part of the
// sensor's fill).
void SAL_GSENSE6060_Fill_GeometryHandlers(SAL_Context* ctx);

// ======== readout modes, corrections, gain, exposure, Initialize ========
// (SAL_GSENSE6060_Modes.cpp)

// Leader registers of the readout side.
inline constexpr uint32_t SAL_GSENSE6060_LEADER_SENSOR_ENABLE = 7;  // := 1 at Initialize
inline constexpr uint32_t SAL_GSENSE6060_LEADER_ROW_CORRECTION = 15;     // 1 on
inline constexpr uint32_t SAL_GSENSE6060_LEADER_COLUMN_CORRECTION = 16;  // 1 off (inverted)
inline constexpr uint32_t SAL_GSENSE6060_LEADER_SENSOR_CLOCK_KHZ = 19;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_LINE_CLOCKS = 20;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_EXPOSURE_LINES = 21;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_LOW_POWER = 25;  // 1 low power, 0 normal
inline constexpr uint32_t SAL_GSENSE6060_LEADER_CORRECTIONS_BY_LEADER = 27;

// Camera CPU command answering the feature flags (upper 16 bits), FPGA
// register ORed into fpga_features, and the leader magic that stands for
// "no flags" in the command's answer.
inline constexpr uint32_t SAL_GSENSE6060_CMD_FEATURE_FLAGS = 3;
inline constexpr uint32_t SAL_GSENSE6060_REG_FPGA_FEATURES = 80;
inline constexpr uint32_t SAL_GSENSE6060_LEADER_MAGIC = 0x4C563355;

// More fpga_features bits.
inline constexpr uint32_t SAL_GSENSE6060_FEATURE_FIXED_BLACK_LEVEL = 1u << 16;     // no "FFC_OB"
inline constexpr uint32_t SAL_GSENSE6060_FEATURE_LEADER_CORRECTIONS = 1u << 24;  // leaders 15/16

// The camera file holding the sensor information text (first word: the
// device ID).
inline constexpr uint32_t SAL_GSENSE6060_SENSOR_INFO_FILE = 2006;

// Size of the family's sensor-specific record Initialize allocates.
inline constexpr uint32_t SAL_GSENSE6060_SPEC_CONTEXT_SIZE = 288;

// Readout modes, CMux variants and channel codes of the DP tree.
inline constexpr uint32_t SAL_GSENSE6060_READOUT_CH12 = 5;
inline constexpr uint32_t SAL_GSENSE6060_READOUT_MERGED = 6;
inline constexpr uint32_t SAL_GSENSE6060_READOUT_FOUR_CHANNEL = 11;
inline constexpr uint32_t SAL_GSENSE6060_CMUX_CH12 = 2;
inline constexpr uint32_t SAL_GSENSE6060_CMUX_MERGED = 3;
inline constexpr uint32_t SAL_GSENSE6060_CMUX_CMS = 4;
inline constexpr uint32_t SAL_GSENSE6060_CHANNEL_LOW = 7;
inline constexpr uint32_t SAL_GSENSE6060_CHANNEL_HIGH = 8;

// Offset added to the gain for channel codes 7/7 outside merged mode.
inline constexpr float SAL_GSENSE6060_GAIN_OFFSET_LOW_LOW = 10.6f;

// ---- CMux setters (mode words to leaders 10, 9, 14) ----
[[nodiscard]] int32_t SAL_GSENSE6060_SetCMuxCH12(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSENSE6060_SetCMuxMerged(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSENSE6060_SetCMuxCMS(SAL_Context* ctx);
// The mode application: the CMux setter of the current DP values, the
// corrections re-applied, full-size resets, stream size, header data and
// the 16-line exposure check.
[[nodiscard]] int32_t SAL_GSENSE6060_ApplyMode(SAL_Context* ctx);
// Header black level: "FFC_OB" (0 with fpga_features bit 16) shaped by the
// mode, or 0 when on is false.
[[nodiscard]] int32_t SAL_GSENSE6060_UpdateBlackLevel(SAL_Context* ctx, bool on);
// Leader 21 (halved in CH12 mode) exactly 16: exposure := 17.5 line periods.
[[nodiscard]] int32_t SAL_GSENSE6060_Check16LinesExp(SAL_Context* ctx);
// Camera file 2006: size (buffer null) or contents into buffer. -1008 on
// any failure.
[[nodiscard]] int32_t SAL_GSENSE6060_ReadFileSensInfo(SAL_Context* ctx, char* buffer, uint32_t* size);

// ---- correction entry points (also called by the Gpixel correction set) ----
[[nodiscard]] int32_t SAL_GSENSE6060_SetRowCorrection(SAL_Context* ctx, uint32_t on);
[[nodiscard]] int32_t SAL_GSENSE6060_GetRowCorrection(SAL_Context* ctx, uint32_t* on);
[[nodiscard]] int32_t SAL_GSENSE6060_SetColumnCorrection(SAL_Context* ctx, uint32_t on);
[[nodiscard]] int32_t SAL_GSENSE6060_GetColumnCorrection(SAL_Context* ctx, uint32_t* on);
// Always -10009 (not supported).
[[nodiscard]] int32_t SAL_GSENSE6060_SetDefectsCorrection(SAL_Context* ctx, uint32_t on);
// 0 (off); -1003 without register access.
[[nodiscard]] int32_t SAL_GSENSE6060_GetDefectsCorrection(SAL_Context* ctx, uint32_t* on);

// ---- handlers ----
[[nodiscard]] int32_t SAL_GSENSE6060_GetDeviceID(SAL_Context* ctx, char* text, size_t length);
[[nodiscard]] int32_t SAL_GSENSE6060_DeviceReset(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSENSE6060_SetSensorTimingMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_GSENSE6060_SensorLowPowerMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_GSENSE6060_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth);
[[nodiscard]] int32_t SAL_GSENSE6060_IsSensorBitDepth_Settable(SAL_Context* ctx, uint32_t depth);
[[nodiscard]] int32_t SAL_GSENSE6060_SetDPUnitSelector(SAL_Context* ctx, uint32_t unit);
[[nodiscard]] int32_t SAL_GSENSE6060_GetDPUnitSelector(SAL_Context* ctx, uint32_t* unit);
[[nodiscard]] int32_t SAL_GSENSE6060_SetDPProcSelector(SAL_Context* ctx, uint32_t proc);
[[nodiscard]] int32_t SAL_GSENSE6060_IsDPProcSelector_Settable(SAL_Context* ctx, uint32_t proc);
[[nodiscard]] int32_t SAL_GSENSE6060_GetDPProcSelector(SAL_Context* ctx, uint32_t* proc);
[[nodiscard]] int32_t SAL_GSENSE6060_SetDPParamSelector(SAL_Context* ctx, uint32_t param);
[[nodiscard]] int32_t SAL_GSENSE6060_IsDPParamSelector_Settable(SAL_Context* ctx, uint32_t param);
[[nodiscard]] int32_t SAL_GSENSE6060_GetDPParamSelector(SAL_Context* ctx, uint32_t* param);
[[nodiscard]] int32_t SAL_GSENSE6060_SetDPParamValue(SAL_Context* ctx, float value);
[[nodiscard]] int32_t SAL_GSENSE6060_GetDPParamValue(SAL_Context* ctx, float* value);
[[nodiscard]] int32_t SAL_GSENSE6060_SetExposureTime(SAL_Context* ctx, float microseconds);
[[nodiscard]] int32_t SAL_GSENSE6060_GetExposureTime(SAL_Context* ctx, float* microseconds);
[[nodiscard]] int32_t SAL_GSENSE6060_GetSensorLinePeriod(SAL_Context* ctx, float* microseconds);
[[nodiscard]] int32_t SAL_GSENSE6060_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_GSENSE6060_SetGain(SAL_Context* ctx, float gain);
[[nodiscard]] int32_t SAL_GSENSE6060_GetGain(SAL_Context* ctx, float* gain);
[[nodiscard]] int32_t SAL_GSENSE6060_Initialize(SAL_Context* ctx);

// The sensor file's fill: SAL_ZLS_Fill_Handlers, the geometry handlers and
// the handlers above. The model selects (and the GMAX4651 select) run it
// after the interface fill.
void SAL_GSENSE6060_Fill_Handlers(SAL_Context* ctx);
