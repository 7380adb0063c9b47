// The GPE variant of the ZV USB camera family: its handler table, its
// Initialize and the image geometry (width and height, binning and
// decimation, image area, reverse Y, test pattern, device id).
//
// SAL_USB_ZV_GPE_Fill_Handlers writes the variant's 53 slots over the
// family's; the family entry (SAL_USB_ZV_Fill_Handlers) runs it last for
// the GPE models. The readout modes and the data path come from
// Layers/SAL/B/SAL_USB_ZV_GPE.h, triggering, timing and exposure from
// Layers/SAL/B/SAL_USB_ZV_GPE_Timing.h.
//
// Leader fields (control word 0x400E): byte 29 bits 0-3 horizontal binning,
// bit 4 set by horizontal binning and by Initialize, bit 5 reverse Y; byte
// 30 bits 0-3 the vertical binning or decimation factor, bit 5 decimation
// (set) or binning (clear). FPGA registers (unit 4): 2 bit 6 the test
// pattern on, 56 bits 0-1 its kind, 57 and 58 its width and height.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

inline constexpr uint32_t SAL_USB_ZV_GPE_SLOT_COUNT = 53;

// The camera file holding the device id text (its first word).
inline constexpr uint32_t SAL_USB_ZV_GPE_DEVICE_ID_FILE = 2006;
// The streaming leader: the 128-byte leader and the image user data word.
inline constexpr uint32_t SAL_USB_ZV_GPE_STREAM_LEADER_SIZE = 132;

// Leader bits of the control word.
inline constexpr uint32_t SAL_USB_ZV_GPE_HORIZONTAL_BYTE = 29;
inline constexpr uint32_t SAL_USB_ZV_GPE_VERTICAL_BYTE = 30;
inline constexpr uint8_t SAL_USB_ZV_GPE_FACTOR_MASK = 0x0F;
inline constexpr uint8_t SAL_USB_ZV_GPE_HORIZONTAL_BINNING_BIT = 0x10;  // byte 29
inline constexpr uint8_t SAL_USB_ZV_GPE_REVERSE_Y_BIT = 0x20;           // byte 29
inline constexpr uint8_t SAL_USB_ZV_GPE_SHUTTER_BIT = 0x10;             // byte 30
inline constexpr uint8_t SAL_USB_ZV_GPE_DECIMATION_BIT = 0x20;          // byte 30

// FPGA registers of the test pattern.
inline constexpr uint32_t SAL_USB_ZV_GPE_TEST_PATTERN_ON = 1u << 6;   // register 2
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_TEST_PATTERN_KIND = 56;  // bits 0-1
inline constexpr uint32_t SAL_USB_ZV_GPE_TEST_PATTERN_KIND_MASK = 3;
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_TEST_PATTERN_WIDTH = 57;
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_TEST_PATTERN_HEIGHT = 58;
inline constexpr uint32_t SAL_USB_ZV_GPE_TEST_PATTERN_SIZE_MASK = 0x3FFF;
// What Initialize writes into register 2 (bit 4 alone).
inline constexpr uint32_t SAL_USB_ZV_GPE_CONTROL_AT_INITIALIZE = 16;

// The vertical maxima after a change: only one of binning and decimation
// may exceed 1.
inline constexpr uint32_t SAL_USB_ZV_GPE_VERTICAL_FACTOR_MAX = 4;

// Writes the 53 slots (each once); calls nothing.
void SAL_USB_ZV_GPE_Fill_Handlers(SAL_Context* ctx);

// The variant's Initialize: the data-path table (re)allocated, the DAL's
// Initialize with the full sensor size, the leader's binning and shutter
// bits, the trigger off, the full-size read-out, the merged mode (timings
// 7 and 8), the selections back to the start, corrections off, shutter
// mode 1, test pattern off, low power 2 (not on types 26 and 33/34, nor
// where the definition has no low-power mode) and the exposure the camera
// held. The first failing step answers at once.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_Initialize(SAL_Context* ctx);

// PayloadSize value, min and max := the device's payload size rounded up to
// 1024 bytes, inc 0. -1003 without register access; -1009 (PayloadSize
// left as it was) when the rounded size does not fit 32 bits.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_UpdatePayloadSizeRange(SAL_Context* ctx);

// ---- width and height ----

[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetHeight(SAL_Context* ctx, uint32_t height);
// The leader field written with flags 0x81; with reread the leader is read
// back.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetWidth_(SAL_Context* ctx, uint32_t width, uint32_t reread);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetHeight_(SAL_Context* ctx, uint32_t height, uint32_t reread);

// ---- binning and decimation ----
//
// Odd factors other than 1 are refused (-1009) before anything is written;
// 0 passes. Once the camera took the control word the factor is stored
// (the vertical handlers set the two maxima with it); the full-resolution
// update and the pixel format follow.

[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetBinningHorizontal(SAL_Context* ctx, uint32_t* factor);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetBinningVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetBinningVertical(SAL_Context* ctx, uint32_t* factor);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetDecimationVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetDecimationVertical(SAL_Context* ctx, uint32_t* factor);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetBinningSelector(SAL_Context* ctx, uint32_t selector);
// The binning handlers' steps under the caller's name: the factor is
// stored once the camera took the control word, with the maxima of the
// caller's `maxima` (none when null; the 150 GP variant sets its own).
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetBinningSteps(SAL_Context* ctx, uint32_t factor, bool vertical,
                                       const char* function,
                                       void (*maxima)(SAL_Context*, uint32_t) = nullptr);

// ---- image area, reverse Y ----

// ImageArea 1 (active and masked area) makes the absolute offsets 0.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetImageArea(SAL_Context* ctx, uint32_t area);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetReverseY(SAL_Context* ctx, uint32_t reverse);

// ---- test pattern ----

// Generator 1 (the FPGA) only; others -1019.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t generator);
// 0 off, 3 horizontal ramp, 4 vertical ramp, 11 counter; refused (-1005)
// while acquisition runs, -1003 for other patterns or generators.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
// Registers 57 and 58 := Width and Height (14 bits); with camera writes
// skipped the leader copy goes into the FPGA.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetupTestPattern(SAL_Context* ctx);

// ---- device id ----

// The first word of camera file 2006 (up to its first blank), always
// terminated within length bytes. -1009 for a null text or length 0,
// -1008 when the file cannot be selected, sized or read.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetDeviceID(SAL_Context* ctx, char* text, size_t length);
