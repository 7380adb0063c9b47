// The IMX675 sensor file of the USB cameras 1579 (mono) and 1580 (colour),
// whose sensor sits behind the CX3 MIPI bridge: start-up with the sensor
// register program, sensor mode (free running or triggered), line period
// from the 74.25 MHz line clock, exposure and frame length, frame rate,
// gain and the dual-ADC modes, bit depth and pixel formats, black level,
// test pattern, standby, acquisition; the image area, binning mode change,
// digital lines, trigger, the sensor's output pin TOUT and metadata
// sampling.
//
// The USB entry that builds the handler table (SAL_IMX675_Fill_Handlers)
// lives with the camera models (camera_models/SAL_IMX675_USB_Selects.h):
// it runs the model's definition fill, the MIPI IMX base fill and then
// SAL_IMX675_Install_Handlers.
//
// Every function answers 0 or a GenTL-style code: -1009 for a null context
// or output, -1003 without device-access register access, and a failing
// step's code unchanged after the "Expected GC_ERR_SUCCESS" form of this
// file. Nothing already written is rolled back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- start-up, sensor mode, feature replay ----

// The IMX675 slots of the handler table, after the MIPI IMX base fill;
// saves the slot's previous IsSensorBitDepth_Settable first.
void SAL_IMX675_Install_Handlers(SAL_Context* ctx);

// The Initialize slot: the line table, the I2C path and the DAL Initialize,
// the bridge's feature flags, stop, limits and binning tables, timing and
// acquisition modes, the sensor program and every feature (unless sensor
// access is disabled), the digital lines, the triggers of selectors 0 and 2
// and request 88 := 20000.
[[nodiscard]] int32_t SAL_IMX675_Initialize(SAL_Context* ctx);
// A zeroed 40-byte line table in spec_contexts.spec_context4 (five 8-byte
// entries): allocated the first time, zeroed again when it already exists.
// -1021 when it cannot be allocated.
[[nodiscard]] int32_t SAL_IMX675_InitializeSpecificContext(SAL_Context* ctx);
// Bridge requests 83 := 0, 80 := 21, 81 := 1, 82 := (mode == 1), 83 := 1
// (one byte each), the 134-register program, 0x30A6 := 15 or 0, the
// SetSensorLinePeriod slot with the current period; sensor_mode := mode.
[[nodiscard]] int32_t SAL_IMX675_InitSensorMode(SAL_Context* ctx, uint32_t mode);
// Every feature again through the slots with its stored value, then the
// window (Width, Height, offsets) restored and re-applied.
[[nodiscard]] int32_t SAL_IMX675_SetFeaturesDefault(SAL_Context* ctx);

// ---- line period and bridge timing ----

// The SetSensorLinePeriod slot: count of the 74.25 MHz clock from the
// requested period (raised to the minimum of the bit depth, binning and
// dual-ADC mode), 0x302C/0x302D, exposure limits and exposure, embedded
// leader and bridge timing.
[[nodiscard]] int32_t SAL_IMX675_SetSensorLinePeriod(SAL_Context* ctx, float line_period_us);
// extra_pixels_per_line, the embedded-data check offset and the leader
// bytes from the format, Width and the embedded line count.
[[nodiscard]] int32_t SAL_IMX675_UpdateEmbeddedLeaderSize(SAL_Context* ctx);
// SAL_MIPI_CX3_Configuration with 297 MHz, 4 lanes, the MIPI line time,
// the line period (halved in dual-ADC mode) and the two MIPI timing
// registers in us.
[[nodiscard]] int32_t SAL_IMX675_Update_MIPI_Configuration(SAL_Context* ctx);
// The CalculateLinePeriodFromBandwidth slot: the line period that moves one
// frame (with its embedded lines) in the time the bandwidth allows,
// computed in single precision; no limit applied.
[[nodiscard]] int32_t SAL_IMX675_Calculate_line_period_from_bandwidth_bps(SAL_Context* ctx,
                                                            float* line_period_us,
                                                            uint64_t bytes_per_second);

// ---- exposure and frame rate ----

// ExposureTime min := the line period.
[[nodiscard]] int32_t SAL_IMX675_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
// ExposureTime max := (0xFFFFF / d) x the line period, d the horizontal
// binning (doubled in dual-ADC mode).
[[nodiscard]] int32_t SAL_IMX675_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_IMX675_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_IMX675_SetAcquisitionFrameRate(SAL_Context* ctx, float fps);

// ---- gain and dual ADC ----

[[nodiscard]] int32_t SAL_IMX675_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_IMX675_SetDualADCGainRatio(SAL_Context* ctx, float ratio_db);
[[nodiscard]] int32_t SAL_IMX675_GetDualADCGainRatio(SAL_Context* ctx, float* ratio_db);
[[nodiscard]] int32_t SAL_IMX675_SetDualADCGainRatioAndGain(SAL_Context* ctx, float ratio_db, float gain_db);
[[nodiscard]] int32_t SAL_IMX675_UpdateGainRangeWhenDualADC(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX675_SetDualADCMode(SAL_Context* ctx, uint32_t mode);

// ---- bit depth, pixel format, black level ----

[[nodiscard]] int32_t SAL_IMX675_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth);
[[nodiscard]] int32_t SAL_IMX675_IsSensorBitDepth_Settable(SAL_Context* ctx, uint32_t depth);
[[nodiscard]] int32_t SAL_IMX675_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_IMX675_SetSensorBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t value);
// Accepts any value and does nothing.
[[nodiscard]] int32_t SAL_IMX675_SetHeaderBlackLevelOffset(SAL_Context* ctx, uint32_t value);

// ---- test pattern, standby, acquisition ----

[[nodiscard]] int32_t SAL_IMX675_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_IMX675_SetSensorStandby(SAL_Context* ctx, uint32_t standby);
[[nodiscard]] int32_t SAL_IMX675_AcquisitionStart(SAL_Context* ctx);
// AcquisitionStop and AcquisitionAbort.
[[nodiscard]] int32_t SAL_IMX675_AcquisitionStop(SAL_Context* ctx);

// ---- image area ----

[[nodiscard]] int32_t SAL_IMX675_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_IMX675_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_IMX675_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_IMX675_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_IMX675_SetReverseX(SAL_Context* ctx, uint32_t reverse);
[[nodiscard]] int32_t SAL_IMX675_SetReverseY(SAL_Context* ctx, uint32_t reverse);
[[nodiscard]] int32_t SAL_IMX675_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX675_SetWidthAndHeight(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX675_UpdateAbsoluteOffsets(SAL_Context* ctx);

// ---- digital lines ----

[[nodiscard]] int32_t SAL_IMX675_GetLineFormat(SAL_Context* ctx, uint32_t* line_format);
[[nodiscard]] int32_t SAL_IMX675_GetLineMode(SAL_Context* ctx, uint32_t* line_mode);
[[nodiscard]] int32_t SAL_IMX675_GetLineSource(SAL_Context* ctx, uint32_t* line_source);
[[nodiscard]] int32_t SAL_IMX675_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX675_SetLineMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX675_IsLineSource_Settable(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_IMX675_SetLineSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_IMX675_InitializeAllCameraLines(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX675_FindLinesWithTargetLineSource(SAL_Context* ctx, uint32_t source,
                                                 uint32_t result_length, uint8_t* results);
[[nodiscard]] int32_t SAL_IMX675_FindFirstLineWithSensorOutputPinSource(SAL_Context* ctx, uint8_t* found,
                                                          uint32_t* source);
[[nodiscard]] int32_t SAL_IMX675_FindFirstLineWithConflictOnSensorOutputPinSource(SAL_Context* ctx,
                                                                    uint8_t* conflict,
                                                                    uint32_t source,
                                                                    uint32_t line);

// ---- trigger ----

[[nodiscard]] int32_t SAL_IMX675_SetTriggerSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_IMX675_SetTriggerActivation(SAL_Context* ctx, uint32_t activation);
[[nodiscard]] int32_t SAL_IMX675_SetTriggerMode(SAL_Context* ctx, uint32_t mode);

// ---- sensor output pin TOUT and metadata sampling ----

[[nodiscard]] int32_t SAL_IMX675_EnableSensorOutputPinTOUT(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX675_DisableSensorOutputPinTOUT(SAL_Context* ctx);
// Called by SetExposureTime inside its register hold.
[[nodiscard]] int32_t SAL_IMX675_ConfigureSensorOutputPinTOUT(SAL_Context* ctx, uint32_t source,
                                                uint32_t exposure_lines, uint32_t shutter_line);
[[nodiscard]] int32_t SAL_IMX675_SetMetadataSamplingMode(SAL_Context* ctx, uint32_t point);
[[nodiscard]] int32_t SAL_IMX675_ConfigureMetadataSamplingPin(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX675_DisableMetadataSamplingPin(SAL_Context* ctx);

// ---- exposure and settings ----

// ---- image area, lines and trigger ----

// SAL_MIPI_CX3_FindImageResolution with width and height, the embedded
// line count and the device's extra pixels per row: stores the nearest
// Width and Height that the bridge's transfer buffers accept. -1009
// ("device_ctx is zero") without the CX3 device record; logs nothing else
// itself.
[[nodiscard]] int32_t SAL_IMX675_FitImageResolution(SAL_Context* ctx, uint32_t width, uint32_t height);
