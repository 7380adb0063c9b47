// The IMX556 sensor file of the USB time-of-flight cameras 1591, 1659 and
// 1859, whose sensor sits behind the CX3 MIPI bridge and whose VCSEL
// illumination board answers on the camera's I2C bus.
//
// A frame is a sequence of 1 to 8 phase images; each phase has its own
// angle (a multiple of 45 degrees) and integration count, all share one
// modulation frequency (4 to 100 MHz) and one line period. The file holds
// the start-up, the timing model (line period, HMAX, frame period, frame
// rate, bandwidth), the phases, the modulation, the illumination voltage,
// the readout modes, exposure, frame rate and timing mode, the calculators
// of the link throughput features, and the image area, binning, flips,
// conversion gain, bit depth, test patterns, lines, trigger, streaming and
// user data.
//
// The USB entry that builds the handler table (SAL_IMX556_Fill_Handlers)
// lives with the camera models (camera_models/SAL_IMX556_USB_Selects.h): it
// runs the defaults, the model's definition, the MIPI IMX base fill and
// then SAL_IMX556_Install_Handlers.
//
// Every function answers 0 or a GenTL-style code: -1009 for a null context
// or output, -1003 without device-access register access (where noted), and
// a failing step's code unchanged after the "Expected GC_ERR_SUCCESS" form
// of this file. Nothing already written is rolled back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// The 41 IMX556 slots of the handler table, after the MIPI IMX base fill.
void SAL_IMX556_Install_Handlers(SAL_Context* ctx);

// ---- start-up ----

// The Initialize slot: phase cache, I2C path, binning rows, the bridge's
// back end and feature flags, stop, the sensor program and every feature
// (unless sensor access is disabled), the illumination board, the digital
// lines and the triggers of selectors 0 and 2.
[[nodiscard]] int32_t SAL_IMX556_Initialize(SAL_Context* ctx);

// ---- timing terms ----
//
// hmax is the line length count (240 per microsecond of line period); one
// line unit of the frame model lasts hmax / 120 microseconds.

// 6500 in readout mode 4 with horizontal binning 1, else 6246: the largest
// HMAX the camera uses. (uint32_t)-1009 for a null context.
[[nodiscard]] uint32_t SAL_IMX556_Get_AlphaConstant(SAL_Context* ctx);
// 7 with fewer than two phases, else 14. (uint32_t)-1009 for a null context.
[[nodiscard]] uint32_t SAL_IMX556_Get_SubVblk(SAL_Context* ctx);
// Extra line units that stretch the frame to 1 / AcquisitionFrameRate:
// trunc(1e6 / fps / unit) - 1 - MicroLines(hmax), in unsigned 32-bit
// arithmetic. A frame rate of 0 (or below) stretches nothing: 0.
// (uint32_t)-1009 for a null context.
[[nodiscard]] uint32_t SAL_IMX556_Get_MicrLnum(SAL_Context* ctx, uint32_t hmax);
// The duration of one frame of `phases` phases in microseconds:
// (phases x (rows + alpha_lines + 7 + sub_vblk) + micro_lines) x unit, one
// fused multiply-add in single precision, plus the cached exposures of the
// phases unless without_exposure. rows = (Height >> 1) x BinningVertical.
// -1009 for a null context or output.
[[nodiscard]] int32_t SAL_IMX556_CalculateCurrentFramePeriod(SAL_Context* ctx, uint32_t hmax,
                                               uint32_t alpha_lines, uint32_t micro_lines,
                                               uint32_t phases, uint32_t sub_vblk,
                                               uint8_t without_exposure, float* period_us);
// SensorLinePeriod max := alpha / 240; answers alpha (the HMAX of that
// line period), or -1009 for a null context.
[[nodiscard]] int32_t SAL_IMX556_CalculateMaxHMAX(SAL_Context* ctx);
// The shortest admissible HMAX among alpha / n (n = 10 down to 1, at least
// 1300 in readout mode 4 with horizontal binning 1, else 694): the first
// whose frame rate (without exposure) stays below 400 and whose bandwidth
// stays below min(limit, 200000000); alpha when none does. SensorLinePeriod
// min := HMAX / 240. Answers the HMAX, or the code of a failing frame rate
// or bandwidth computation.
[[nodiscard]] int32_t SAL_IMX556_CalculateMinHMAX(SAL_Context* ctx, uint64_t bandwidth_limit);

// ---- integration counts ----

// The integration count (120 per microsecond) of an exposure: a whole
// multiple of HMAX at the current line period, at least the minimum count
// of the current modulation frequency.
[[nodiscard]] int32_t SAL_IMX556_CalculateIntg(SAL_Context* ctx, uint32_t* count, float exposure_us);
// The exposure in microseconds an integration count gives at the current
// line period, limited to 0.4 x the one-phase frame period. 0 for a null
// context.
float SAL_IMX556_CalculateExposureFromIntg(SAL_Context* ctx, uint32_t count);

// ---- timing registers and the bridge ----

// HMAX into 0x0801 (bits 0-7) and 0x0800 (bits 8-13) under the register
// hold 0x0102; the hold stays open while keep_register_hold is set.
[[nodiscard]] int32_t SAL_IMX556_SetHMAXvalue(SAL_Context* ctx, uint32_t hmax);
// The frame timing of the current line period: transport values per pixel,
// PreciseLinePeriod, the frame-rate-limit stretch (240 / P phase images
// per second at most), MaxTheoreticalFrameRate; with `write` the HMAX,
// SubVblk, AlphaLines, MicroLines, exposure and MicrLnum registers; always
// bridge request 88 (a failure reported only with bridge flag bit 0).
[[nodiscard]] int32_t SAL_IMX556_UpdateSensorTimings(SAL_Context* ctx, uint32_t readout_mode, uint8_t write);
// SAL_MIPI_CX3_Configuration with 480000, 4 lanes, the row time of Width
// at 2390.4 Mbit/s (as both limits), 63 and 110.
[[nodiscard]] int32_t SAL_IMX556_UpdateMIPIconfiguration(SAL_Context* ctx);

// ---- slots: line period, frame rate, timing mode ----

[[nodiscard]] int32_t SAL_IMX556_SetSensorLinePeriod(SAL_Context* ctx, float line_period_us);
[[nodiscard]] int32_t SAL_IMX556_SetAcquisitionFrameRate(SAL_Context* ctx, float fps);
// 0 (free run) and 2 (frame rate limit); another mode -1009.
[[nodiscard]] int32_t SAL_IMX556_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode);

// ---- calculator slots ----

// Phase images per second for a line period, reduced by the embedded
// trailer's share of the transfer.
[[nodiscard]] int32_t SAL_IMX556_Calculate_fps_from_line_period(SAL_Context* ctx, float* calculated_fps,
                                                  uint8_t without_exposure,
                                                  float line_period_us);
// Bytes per second of the frames (two embedded lines each) at that rate.
[[nodiscard]] int32_t SAL_IMX556_Calculate_bandwidth_bps_from_line_period(SAL_Context* ctx,
                                                            uint64_t* bandwidth_bps,
                                                            float line_period_us);
// The shortest admissible line period under the bandwidth, or the longest
// when even the shortest exceeds it: nothing in between.
[[nodiscard]] int32_t SAL_IMX556_Calculate_line_period_from_bandwidth_bps(SAL_Context* ctx,
                                                            float* calculated_line_period_us,
                                                            uint64_t bandwidth_bps);

// ---- phases, modulation, illumination, readout mode, exposure ----

[[nodiscard]] int32_t SAL_IMX556_SetTofReadoutMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX556_SetTofModulationFrequency(SAL_Context* ctx, float frequency_mhz);
// force writes all four modulation registers even when unchanged.
[[nodiscard]] int32_t SAL_IMX556_SetTofModulationFrequencyInit(SAL_Context* ctx, uint8_t force,
                                                 float frequency_mhz);
[[nodiscard]] int32_t SAL_IMX556_SetTofPhasesCount(SAL_Context* ctx, uint32_t count);
[[nodiscard]] int32_t SAL_IMX556_SetTofPhaseSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_IMX556_SetTofPhaseAngle(SAL_Context* ctx, float angle_deg);
[[nodiscard]] int32_t SAL_IMX556_GetTofPhaseAngle(SAL_Context* ctx, float* angle_deg);
[[nodiscard]] int32_t SAL_IMX556_SetTofPhaseExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_IMX556_GetTofPhaseExposureTime(SAL_Context* ctx, float* exp_time_us);
// Re-applies every phase's exposure after a timing change; restores the
// selector.
[[nodiscard]] int32_t SAL_IMX556_UpdateTofPhaseExposureTimeAll(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX556_SetTofVCSELVoltageMV(SAL_Context* ctx, uint32_t millivolts);
[[nodiscard]] int32_t SAL_IMX556_SetExposureTime(SAL_Context* ctx, float exposure_us);

// ---- image area and binning ----

[[nodiscard]] int32_t SAL_IMX556_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_IMX556_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_IMX556_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_IMX556_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_IMX556_UpdateSensorMode(SAL_Context* ctx);
// Readout columns, transfer width, embedded bytes, row window, payload and
// ranges for the current Width, Height and format.
[[nodiscard]] int32_t SAL_IMX556_SetWidthAndHeight(SAL_Context* ctx);
// The sensor's row window (0x0808 to 0x080B) for a height and offset.
[[nodiscard]] int32_t SAL_IMX556_UpdateHeightAndOffsetY(SAL_Context* ctx, uint32_t height, uint32_t offset_y);

// ---- flips, conversion gain, bit depth, test pattern, user data ----

[[nodiscard]] int32_t SAL_IMX556_SetReverseX(SAL_Context* ctx, uint32_t reverse);
[[nodiscard]] int32_t SAL_IMX556_SetReverseY(SAL_Context* ctx, uint32_t reverse);
[[nodiscard]] int32_t SAL_IMX556_SetHighConversionGain(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX556_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth);
[[nodiscard]] int32_t SAL_IMX556_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_IMX556_SetImageUserData(SAL_Context* ctx, uint32_t value);

// ---- streaming ----

[[nodiscard]] int32_t SAL_IMX556_AcquisitionStart(SAL_Context* ctx);
// AcquisitionStop and AcquisitionAbort.
[[nodiscard]] int32_t SAL_IMX556_AcquisitionStop(SAL_Context* ctx);

// ---- digital lines ----

[[nodiscard]] int32_t SAL_IMX556_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX556_IsLineSource_Settable(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_IMX556_SetLineMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX556_SetLineSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_IMX556_GetLineMode(SAL_Context* ctx, uint32_t* line_mode);
[[nodiscard]] int32_t SAL_IMX556_GetLineSource(SAL_Context* ctx, uint32_t* line_source);
[[nodiscard]] int32_t SAL_IMX556_GetLineFormat(SAL_Context* ctx, uint32_t* line_format);
// The zeroed line table and the default set-up of lines 0 to 7.
[[nodiscard]] int32_t SAL_IMX556_InitializeAllCameraLines(SAL_Context* ctx);

// ---- trigger ----

[[nodiscard]] int32_t SAL_IMX556_SetTriggerSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_IMX556_SetTriggerMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX556_SetTriggerActivation(SAL_Context* ctx, uint32_t activation);
