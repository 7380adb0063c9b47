// The 150 GP variant of the ZV USB camera family: the cameras of sensor
// type 26 (models 219, 258, 996, 1251; DAL_IsUsbSensorType26Model).
//
// It is the GPE variant (Layers/SAL/B/SAL_USB_ZV_GPE*.h) with eight handlers
// of its own and its own readout modes. Its sensor has no channel 1+2 mode;
// the modes, tested in this order, are
//  - merged: the GPE's merged mode (SAL_USB_ZV_GPE_IsCMuxMergedMode), with
//    channel 1 on high-gain timing (7) and channel 2 on low-gain timing (8)
//    only;
//  - CMS: pixel sequence 6 (two values) or 11 (four values) with muxer
//    output 4 (CMS summing) or 12 (CMS averaging); four values take
//    summing only, averaging takes no binning.
// The GPE's SetMode hands every mode change of a type 26 camera to
// SAL_USB_ZV150_GP_SetMode, so the GPE's data-path selectors, multi-slope,
// sensor timing and Initialize drive these modes; Initialize leaves the
// camera merged.
//
// Outside the merged mode, with both channels on high-gain timing, the gain
// the user sees is the camera's gain less 6.0 dB.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"

// Added to the user's gain outside the merged mode when both channel
// timings are 7 (dB).
inline constexpr float SAL_USB_ZV150_GP_HIGH_GAIN_OFFSET = 6.0f;
// The muxer output of CMS averaging (the GPE muxer outputs end at 4).
inline constexpr uint32_t SAL_USB_ZV150_GP_CHMUX_CMS_AVERAGING = 12;
// Gain maxima of the CMS mode: both channels on low-gain, on high-gain
// timing (dB).
inline constexpr float SAL_USB_ZV150_GP_CMS_GAIN_MAX_LOW = 5.9f;
inline constexpr float SAL_USB_ZV150_GP_CMS_GAIN_MAX_HIGH = 19.0f;
// Binning maxima of the modes that allow binning.
inline constexpr uint32_t SAL_USB_ZV150_GP_BINNING_VERTICAL_MAX = 8;
inline constexpr uint32_t SAL_USB_ZV150_GP_BINNING_HORIZONTAL_MAX = 16;
// Byte 17 bits the readout bits clear: 0-2 and 4-5 (channel select).
inline constexpr uint8_t SAL_USB_ZV150_GP_CORRECTION_CLEARED = 0x37;
// Absolute offsets of the image on the sensor (both 0 with ImageArea 1).
inline constexpr int32_t SAL_USB_ZV150_GP_ABSOLUTE_OFFSET_X = 32;
inline constexpr int32_t SAL_USB_ZV150_GP_ABSOLUTE_OFFSET_Y = 16;

// The GP fill, the GPE fill, then the eight slots below (SetPixelFormat,
// IsPixelFormat_Settable, SetBinningHorizontal, SetBinningVertical,
// SetDPParamValue, SetExposureTime, SetGain, GetGain).
void SAL_USB_ZV150_GP_Fill_Handlers(SAL_Context* ctx);
inline constexpr uint32_t SAL_USB_ZV150_GP_OVERRIDE_COUNT = 8;

// ---- readout modes ----

[[nodiscard]] bool SAL_USB_ZV150_GP_IsCMuxCMSMode(const SAL_Context* ctx);
// Applies the mode of the data-path table (merged, else CMS, else none)
// with the corrections kept; unless camera writes are skipped, refreshes
// the black offset (its invalid marker left as it is). -1003 without
// register access.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetMode(SAL_Context* ctx);
// SetMode telling whether the mode reached the camera (as
// SAL_USB_ZV_GPE_SetModeReporting).
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetModeReporting(SAL_Context* ctx, bool* mode_taken);
// Byte 30 bit 6 := cms, byte 29 bit 7 := merge, byte 31 bits 4-6 :=
// timing, sent as the control word (flags 0); byte 17 bits 0-2 and 4-5
// cleared, sent as 0x4008 (flags 0x81); MultiSlopeMode.value := merge.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetLL(SAL_Context* ctx, uint32_t cms, uint32_t merge, uint32_t timing);
// -1009 on one value a pixel or timings other than 7/8; the merged bits,
// binning maxima 8 (vertical) and 16, gain range 0.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetCMuxMerged(SAL_Context* ctx);
// -1009 on one value a pixel, or four values with averaging; averaging
// first brings both binnings back to 1 through their slots; the gain
// maximum by the timings, Gain.value 0.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetCMuxCMS(SAL_Context* ctx);

// ---- the overrides ----

// The GPE value handler with this sensor's rules, then SetMode.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetDPParamValue(SAL_Context* ctx, float value);
// 0 or -10003: merged and CMS summing take Mono16 only, CMS averaging
// Mono12p only.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
// Mono12p or Mono16 (else -1019); the camera picks the data format from the
// mode, so nothing is written to the leader: payload size and range, then
// the last bandwidth again.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetPixelFormat(SAL_Context* ctx, uint32_t format);
// The GPE binning steps; the vertical one then sets the vertical maxima.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetBinningVertical(SAL_Context* ctx, uint32_t factor);
// The exposure truncated to whole microseconds into the leader, then the
// GetExposureTime slot; no line rounding, minimum or readiness wait.
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_USB_ZV150_GP_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_USB_ZV150_GP_GetGain(SAL_Context* ctx, float* gain_db);

// ---- offsets ----

// (32, 16), or (0, 0) with ImageArea 1; the feature layer's absolute
// offsets of a type 26 camera.
[[nodiscard]] GC_ERROR SAL_USB_ZV150_GP_GetAbsoluteOffsets(SAL_Context* ctx, int32_t* offset_x,
                                             int32_t* offset_y);
