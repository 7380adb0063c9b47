// The sensor file of the Sony IMX568 (sensor type 60) on the USB cameras
// 1589 (colour), 1590 and 1984 (monochrome), whose sensor reaches the host
// over MIPI CSI-2 through the CX3 bridge: bring-up, the register program and
// the two sensor modes (free run, plain triggered), binning and decimation,
// bit depth, line period, bandwidth, embedded leader and bridge timing,
// exposure in free run, fast-trigger and plain triggered operation, frame
// rate, gain, black level and test pattern; the image window and flips, the
// pixel-format check, the four digital lines, the trigger mode state
// machine, the metadata sampling pin, standby and acquisition start and
// stop.
//
// Sources: SAL_IMX568_Handlers.cpp (tables, Initialize, sensor modes, bit
// depth, line period, bandwidth, leader), SAL_IMX568_Exposure.cpp
// (exposure, frame rate, gain, black level, test pattern),
// SAL_IMX568_Lines.cpp (window, lines, trigger, metadata, standby,
// acquisition) and SAL_IMX568_Fill.cpp (the slot stores). All quote the
// source path SAL_IMX568_FILE (SAL_IMX568_Internal.h) in their failure
// forms. The USB entry runs model definition fills, so it sits with them:
// camera_models/SAL_IMX568_USB_Selects.h.
//
// Built on the MIPI IMX base (SAL_IMX_MIPI_Common.h). Every handler answers
// 0 or a GenTL code; the first failing step ends it and nothing already
// written is rolled back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// The file's own slots over the MIPI IMX base (SAL_IMX568_Fill.cpp): what
// the USB entry stores after the base fill.
void SAL_IMX568_Install_Handlers(SAL_Context* ctx);

// ---- bring-up, sensor modes, bit depth and timing ----

// Sensor I2C path, back end and bridge start, stop, constants, timing
// mode, the sensor program and the stored features (unless sensor access
// is disabled), the lines, trigger selectors 0 and 2, fast trigger, and the
// metadata sampling mode when the bridge has bit 2.
[[nodiscard]] int32_t SAL_IMX568_Initialize(SAL_Context* ctx);
// The register program for free run (0) or plain triggered operation (1),
// its bridge requests and timing parameters, then the line period.
[[nodiscard]] int32_t SAL_IMX568_InitSensorMode(SAL_Context* ctx, uint32_t mode);
// The readout of the current binning and decimation row: sensor registers,
// full binned window, Bayer phase and pixel format, line period, window and
// offsets. Factors other than 1 and 2: -1009.
[[nodiscard]] int32_t SAL_IMX568_UpdateSensorMode(SAL_Context* ctx);
// 8, 10 or 12 bits: the program's bit-depth rows, black level 15 << (bits -
// 8), specific values, the pixel format of the new depth, width steps,
// resolution, line period and width. -1005 while acquisition runs.
[[nodiscard]] int32_t SAL_IMX568_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);
// Whole line-length counts of 0.013722127 us between the minimum line
// length and 65520 counts (65522 in plain triggered operation, where the
// register gets two counts less); then the exposure limits, the exposure
// and the leader.
[[nodiscard]] int32_t SAL_IMX568_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
// The line period at which a link of `bandwidth` bytes per second carries
// one line of Width pixels; LinesPerFrame := Height + 1 + 64 / factor.
[[nodiscard]] int32_t SAL_IMX568_Calculate_line_period_from_bandwidth_bps(SAL_Context* ctx, float* period_us,
                                                           uint64_t bandwidth);
// The gmrwt, gmtwt and gsdly lines of the current factor, bit depth and
// model; no row: -1003. The selector is not read.
[[nodiscard]] int32_t SAL_IMX568_GetSensorSpecificValues(SAL_Context* ctx, uint32_t selector,
                                           uint32_t* gmrwt_value, uint32_t* gmtwt_value,
                                           uint32_t* gsdly_value);
// embedded_leader_size of the current format and width, then the bridge's
// MIPI timing (SAL_MIPI_CX3_Configuration).
[[nodiscard]] int32_t SAL_IMX568_UpdateEmbeddedLeaderSize(SAL_Context* ctx);

// ---- exposure, frame rate, gain, black level, test pattern ----

[[nodiscard]] int32_t SAL_IMX568_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_IMX568_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_IMX568_SetAcquisitionFrameRate(SAL_Context* ctx, float fps);
[[nodiscard]] int32_t SAL_IMX568_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_IMX568_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_IMX568_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_IMX568_SetSensorBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX568_SetTestPattern(SAL_Context* ctx, uint32_t pattern);

// ---- image window, flips and pixel format ----

[[nodiscard]] int32_t SAL_IMX568_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_IMX568_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_IMX568_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_IMX568_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_IMX568_SetReverseX(SAL_Context* ctx, uint32_t reverse);
[[nodiscard]] int32_t SAL_IMX568_SetReverseY(SAL_Context* ctx, uint32_t reverse);
[[nodiscard]] int32_t SAL_IMX568_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
// The sensor window registers, width steps, payload and leader.
[[nodiscard]] int32_t SAL_IMX568_SetWidthAndHeight(SAL_Context* ctx);
// The flip register and the pixel format of the flipped Bayer phase.
[[nodiscard]] int32_t SAL_IMX568_SetSensorReverse(SAL_Context* ctx);

// ---- digital lines ----

[[nodiscard]] int32_t SAL_IMX568_SetLineMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX568_SetLineSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_IMX568_SetLineInverter(SAL_Context* ctx, uint32_t inverter);
[[nodiscard]] int32_t SAL_IMX568_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX568_IsLineSource_Settable(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_IMX568_IsLineInverter_Settable(SAL_Context* ctx, uint32_t inverter);
[[nodiscard]] int32_t SAL_IMX568_GetLineMode(SAL_Context* ctx, uint32_t* line_mode);
[[nodiscard]] int32_t SAL_IMX568_GetLineSource(SAL_Context* ctx, uint32_t* line_source);
[[nodiscard]] int32_t SAL_IMX568_GetLineInverter(SAL_Context* ctx, uint32_t* line_inverter);
[[nodiscard]] int32_t SAL_IMX568_GetLineFormat(SAL_Context* ctx, uint32_t* line_format);
// The line table zero-filled (kept when there is one) and lines 0 to 3 set
// to input with source 0.
[[nodiscard]] int32_t SAL_IMX568_InitializeAllCameraLines(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX568_SetLine(SAL_Context* ctx, uint32_t line, uint32_t mode, uint32_t source);
[[nodiscard]] int32_t SAL_IMX568_FindLinesWithTargetLineConfigurationAndSetAsInput(SAL_Context* ctx,
                                                                     uint32_t source,
                                                                     uint32_t inverter);

// ---- trigger ----

[[nodiscard]] int32_t SAL_IMX568_SetTriggerMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX568_SetTriggerSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_IMX568_SetTriggerActivation(SAL_Context* ctx, uint32_t activation);
[[nodiscard]] int32_t SAL_IMX568_SetTriggerOverlap(SAL_Context* ctx, uint32_t overlap);
[[nodiscard]] int32_t SAL_IMX568_SetFastTriggerMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX568_GetAcquisitionBurstFrameCount_Max(SAL_Context* ctx,
                                                     uint32_t* frame_burst_count_max);

// ---- metadata sampling, standby and acquisition ----

[[nodiscard]] int32_t SAL_IMX568_SetMetadataSamplingMode(SAL_Context* ctx, uint32_t point);
[[nodiscard]] int32_t SAL_IMX568_SetupMetadataSamplingPin(SAL_Context* ctx, uint32_t pin, bool enable);
[[nodiscard]] int32_t SAL_IMX568_SetSensorStandby(SAL_Context* ctx, uint32_t standby);
[[nodiscard]] int32_t SAL_IMX568_AcquisitionStart(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX568_AcquisitionStop(SAL_Context* ctx);

// ---- exposure and settings ----

// ---- image area, lines and trigger ----
