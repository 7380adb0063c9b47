// The sensor file of the Sony IMX54x and IMX53x global-shutter sensors on
// the PCIe cameras of interface type 7 (sensor types 41, 42, 43 IMX542,
// IMX541, IMX540; 46, 47, 48 IMX532, IMX531, IMX530; 52 IMX487; 63, 64, 65
// IMX545, IMX546, IMX547; 66, 67, 68 IMX535, IMX536, IMX537): the file's
// fill and the per-model overrides of its selects, Initialize, sensor
// start-up and shut-down, the horizontal window, the readout modes with the
// GMRWT, GMTWT and GSDLY values, the exposure and frame timing with the
// dual-trigger zones, the exposure burst and the fast trigger.
//
// Three sources share this header: SAL_IMX542_Handlers.cpp (fill, start-up,
// window), SAL_IMX542_Modes.cpp (readout modes) and SAL_IMX542_Exposure.cpp
// (exposure, burst). All quote the source path SAL_IMX542_FILE in their
// failure forms.
//
// Sensor registers go through the context's SetSensorRegister and
// GetSensorRegister members (the IMX5xx mailbox on camera register 66),
// camera registers through SAL_Common_WriteReg and SAL_Common_ReadReg. Every
// handler answers 0 or a GenTL code; the first failing step ends it and
// nothing already written is rolled back.
//
// The selects are generated from camera_models/camera_model_selects.csv:
// each runs SAL_IMX542_Fill_Handlers, the IMX53x group also
// SAL_IMX53x_DualADC_Fill_Handlers, then the overrides of its group:
//   A (types 41-43)      none: the common width, offset X and gain stay
//   B (types 46-48)      SetWidth, SetOffsetX in 8-pixel units; SetGain
//   C (types 63-65)      SetWidth, SetOffsetX with the FPGA depadding
//   D (types 52, 66-68)  SetWidth, SetOffsetX with the FPGA depadding; SetGain
//
// Camera registers used by the file:
//   64  sensor interface control: bit 0 running, 7 normal (not burst)
//       operation, 8 cleared while stopped and in standby, 9 fast trigger,
//       11 set while the fast trigger is off; 0xC82 after EnableSensor
//   65  bit 0 set by the sensor start-up, bit 1 after every exposure update
//   67, 68, 69  fixed words of EnableSensor
//   70  0xFFFF0000 plus the readout code (0x44, 0x84, 0x24)
//   73  exposure burst control and status; 74 frame length in lines;
//   76  exposure count plus one; 77 lines after the exposure;
//   80  dual-trigger zone word
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

// The source path the file's three sources quote in their failure forms.
inline constexpr SAL_SensorFile SAL_IMX542_FILE = {"../Layers/SAL/B/SAL_IMX542_Handlers"};

// ---- camera registers ----

inline constexpr uint32_t SAL_IMX542_REG_CONTROL = 64;
inline constexpr uint32_t SAL_IMX542_REG_UPDATE = 65;
inline constexpr uint32_t SAL_IMX542_REG_WORD_67 = 67;
inline constexpr uint32_t SAL_IMX542_REG_WORD_68 = 68;
inline constexpr uint32_t SAL_IMX542_REG_WORD_69 = 69;
inline constexpr uint32_t SAL_IMX542_REG_READOUT = 70;
inline constexpr uint32_t SAL_IMX542_REG_BURST = 73;
inline constexpr uint32_t SAL_IMX542_REG_FRAME_LINES = 74;
inline constexpr uint32_t SAL_IMX542_REG_EXPOSURE_COUNT = 76;
inline constexpr uint32_t SAL_IMX542_REG_LINES_AFTER = 77;
inline constexpr uint32_t SAL_IMX542_REG_ZONE_WORD = 80;

// Bits of register 64.
inline constexpr uint32_t SAL_IMX542_CONTROL_RUNNING = 1u << 0;
inline constexpr uint32_t SAL_IMX542_CONTROL_NORMAL = 1u << 7;
inline constexpr uint32_t SAL_IMX542_CONTROL_BIT8 = 1u << 8;
inline constexpr uint32_t SAL_IMX542_CONTROL_FAST_TRIGGER = 1u << 9;
inline constexpr uint32_t SAL_IMX542_CONTROL_NO_FAST_TRIGGER = 1u << 11;
// Bits of register 65.
inline constexpr uint32_t SAL_IMX542_UPDATE_SENSOR = 1u << 0;
inline constexpr uint32_t SAL_IMX542_UPDATE_EXPOSURE = 1u << 1;
// Register 70: the high half of every word written; the readout codes.
inline constexpr uint32_t SAL_IMX542_READOUT_BASE = 0xFFFF0000;
inline constexpr uint32_t SAL_IMX542_READOUT_NORMAL = 0x44;
inline constexpr uint32_t SAL_IMX542_READOUT_NON_COMBINED = 0x84;
inline constexpr uint32_t SAL_IMX542_READOUT_REDUCED = 0x24;

// ---- the fill and the select overrides ----

// SAL_IMX5xx_Common_Fill_Handlers, then the eight slots of this file:
// SetExposureTime, GetExposureTime, SetExposureBurstCount, Initialize,
// EnableSensor, DisableSensor, UpdateSensorMode, GetSensorSpecificValues.
void SAL_IMX542_Fill_Handlers(SAL_Context* ctx);
// Single-slot overrides of the selects (groups B and D take the IMX53x gain,
// group B the 8-pixel window, groups C and D the depadded window).
void SAL_IMX542_Override_SetWidth_IMX53x(SAL_Context* ctx);
void SAL_IMX542_Override_SetOffsetX_IMX53x(SAL_Context* ctx);
void SAL_IMX542_Override_SetWidth_IMX4xx(SAL_Context* ctx);
void SAL_IMX542_Override_SetOffsetX_IMX4xx(SAL_Context* ctx);
void SAL_IMX542_Override_SetGain_IMX53x(SAL_Context* ctx);

// ---- start-up ----

// Initialize: the IMX5xx and common state, then (unless
// sensor_init_disabled) sensor off, clock, sensor on and every stored
// feature re-applied through the slots; the IMX53x group's dual-ADC
// settings; the chip number and colour bit checked last (-1019).
[[nodiscard]] int32_t SAL_IMX542_Initialize(SAL_Context* ctx);
// Camera registers 70, 67, 68, 69 and 64 := their start words, then
// SAL_IMX542_InitSensor in normal operation.
[[nodiscard]] int32_t SAL_IMX542_EnableSensor(SAL_Context* ctx);
// Sensor standby, then bits 0 and 8 of register 64 cleared.
[[nodiscard]] int32_t SAL_IMX542_DisableSensor(SAL_Context* ctx);
// The sensor start-up: register 64 bit 7 := normal and bit 0 set, the
// burst-mode byte, the register programs of the type (keys 0, 1, c, d in
// column 2), the fixed sensor registers, the line period, register 65 bit 0,
// standby off. normal is 1 for normal and 0 for exposure-burst operation.
[[nodiscard]] int32_t SAL_IMX542_InitSensor(SAL_Context* ctx, uint32_t normal);

// ---- horizontal window ----

// Group B: the window in units of 8 pixels (camera registers 42 and 43),
// doubled in the non-combined dual-ADC mode. -1005 while acquiring.
[[nodiscard]] int32_t SAL_IMX53x_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_IMX53x_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
// Groups C and D: the FPGA window widened to whole 8-pixel groups and the
// extra pixels removed by the FPGA's depadding (camera register 104),
// doubled in the non-combined dual-ADC mode. -1005 while acquiring.
[[nodiscard]] int32_t SAL_IMX4xx_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_IMX4xx_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
// *fpga_width_max (in: the line) rounded up to a multiple of 8;
// *depadding_pixel_shift := *fpga_width (in: the window) mod 8; a window
// that is not whole groups is rounded up with *depadding_en := 1, except
// under the FPGA test pattern 11. -1009 for a null context or pointer.
[[nodiscard]] int32_t SAL_IMX4xx_GetDepaddingSettings(SAL_Context* ctx, uint32_t* fpga_width_max,
                                        uint32_t* fpga_width, uint32_t* depadding_en,
                                        uint32_t* depadding_pixel_shift);

// ---- readout modes (SAL_IMX542_Modes.cpp) ----

// UpdateSensorMode: the readout code of the binning and decimation values
// (each 1 or 2, else -1009), the GMRWT values, the readout registers of the
// type and mode, register 70, a full-size window and the pixel format; ends
// by re-applying the line period.
[[nodiscard]] int32_t SAL_IMX542_UpdateSensorMode(SAL_Context* ctx);
// GetSensorSpecificValues: GMRWT, GMTWT and GSDLY of the sensor type,
// readout mode and bit depth; -1003 without a row (outputs unchanged). The
// selector is not used.
[[nodiscard]] int32_t SAL_IMX542_GetGMRWT_Values(SAL_Context* ctx, uint32_t selector, uint32_t* gmrwt_value,
                                   uint32_t* gmtwt_value, uint32_t* gsdly_value);

// ---- exposure and burst (SAL_IMX542_Exposure.cpp) ----

// SetExposureTime: exposure lines, frame length and lines after the
// exposure into registers 76, 74 and 77, the zone word into 80, then bit 1
// of 65; the achieved time becomes the ExposureTime value (and the zone
// times under selector 3 or 4).
[[nodiscard]] int32_t SAL_IMX542_SetExposureTime(SAL_Context* ctx, float exposure_us);
// GetExposureTime: selector 0 the ExposureTime value, 3 and 4 the zone's
// time; another selector -1003.
[[nodiscard]] int32_t SAL_IMX542_GetExposureTime(SAL_Context* ctx, float* exposure_us);
// The lines the frame needs beyond the image, by group, reduction and
// dual-ADC mode.
[[nodiscard]] int32_t SAL_IMX542_GetNumAdditionalLines(SAL_Context* ctx, uint32_t* num_lines);
// SetExposureBurstCount: a count other than 1 sets bursts up (burst
// start-up, fast trigger, the burst registers, register 73 := 2n + 1); 1
// ends them. Waits on the burst unit's busy bits first.
[[nodiscard]] int32_t SAL_IMX542_SetExposureBurstCount(SAL_Context* ctx, uint32_t count);
// Re-runs the sensor start-up in normal (1) or burst (0) operation and
// keeps the readout registers.
[[nodiscard]] int32_t SAL_IMX542_SetExposureBurstCountSwitchMode(SAL_Context* ctx, uint32_t normal);
// Fast trigger on (1) or off (0): register 64 bits 9 and 11 and the
// sensor's trigger mode inside the standby bracket. -1005 while acquiring.
[[nodiscard]] int32_t SAL_IMX542_SetFastTrigger(SAL_Context* ctx, uint32_t fast_trigger);
