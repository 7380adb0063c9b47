// The sensor file of the cameras with the Sony IMX661 sensor (sensor type
// 69) on the X4G3 PCIe board (interface type 8). The sensor sends its image
// over SLVS-EC; the camera FPGA drives its line (XHS) and frame (XVS)
// timing, its exposure and its analog gain and passes sensor register
// accesses through camera register 66. The file builds on the IMX4xx common
// handlers, whose fill runs first, and on the SLVS-EC link control.
//
// The file's handlers live in four sources; the three with handlers share
// SAL_IMX661_X4G3_FF_Internal.h:
//   SAL_IMX661_X4G3_FF_Fill.cpp      the fill;
//   SAL_IMX661_X4G3_FF_Handlers.cpp  the readout modes and their
//       register program, XHS/XVS, line period, exposure, image area,
//       height and offset, flips, the four SLVS-EC croppers, the layout code
//       of the pixel formats, and the file's tables;
//   SAL_IMX661_X4G3_FF_Settings.cpp  gain, black level, bit depth, binning
//       mode and pattern, test pattern and the PAC1934 read-out;
//   SAL_IMX661_X4G3_FF_Power.cpp     Initialize, enable and disable, the
//       power sequences, standby, the voltage-drop measurement and the link
//       training.
//
// Every handler takes the context and a value or an output pointer and
// answers 0 or a negative GenTL code; the first failing step ends it with
// its code and nothing already written is rolled back (Initialize disables
// the sensor again after a failed enable). Failure forms quote the path
// "../Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers". While sensor_init_disabled
// is set the handlers that say so only store their value.
//
// Readout modes 1 to 6 (mode 0: none of them, the common register rows
// only); the sensor reports the mode code in bits 0-4 of sensor register
// 0x0107:
//   1  binning 1x1, decimation 1x1           code 0   10 to 14 bits
//   2  binning 2x2, Bayer                    code 4   12 to 14 bits
//   3  decimation 2x2, Bayer                 code 8   10 to 12 bits
//   4  decimation 2x2, mono                  code 7   10 to 12 bits
//   5  binning 2x2 mono, sum                 code 5   10 to 12 bits
//   6  binning 2x2 mono, average             code 6   10 to 12 bits
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- the fill (SAL_IMX661_X4G3_FF_Fill.cpp) ----

// SAL_IMX4xx_Common_Fill_Handlers, then the file's members: Initialize,
// EnableSensor, DisableSensor, the power-on and power-off sequences,
// UpdateSensorMode, bit depth, line period, exposure and its limits, gain
// selector, gain, black level, binning selector, modes and patterns, image
// area, height, vertical offset, both flips, the pixel-format check, test
// pattern and the board probes. The two model selects (1787, 1788) are
// generated from the select table.
void SAL_IMX661_Fill_Handlers(SAL_Context* ctx);

// ---- bring-up and power (SAL_IMX661_X4G3_FF_Power.cpp) ----

// Context defaults, croppers, the binning table, the common initialisation,
// the power state check, the enable (a failed one followed by a disable),
// every stored feature written once, then exposure mode, pixel format and
// both flips; camera register 88 := 0x0402.
[[nodiscard]] int32_t SAL_IMX661_Initialize(SAL_Context* ctx);
// Power stages, supplies, voltage-drop compensation, register program and
// link training in 13 steps.
[[nodiscard]] int32_t SAL_IMX661_EnableSensor(SAL_Context* ctx);
// Standby, supplies and power stages off.
[[nodiscard]] int32_t SAL_IMX661_DisableSensor(SAL_Context* ctx);
// The supplies' switch-on and switch-off orders (ExecutePowerOnSequence and
// ExecutePowerOffSequence members).
[[nodiscard]] int32_t SAL_IMX661_PowerOnSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX661_PowerOffSequence(SAL_Context* ctx);
// Register 64 bit 13 cleared, then on = 1: 1 ms, sensor 0x0100 := 1, 1 ms;
// any other value: sensor 0x0100 := 0.
[[nodiscard]] int32_t SAL_IMX661_SetSensorStandby(SAL_Context* ctx, uint32_t on);
// SLVS-EC link training: 10 attempts (1 when single is non-zero); -1011
// when none trains (register 65 bit 0 then stays cleared). A no-op with
// sensor_init_disabled set.
[[nodiscard]] int32_t SAL_IMX661_Train(SAL_Context* ctx, uint32_t single);
// VCC_ADJ2 without and with the measurement load, then the enable power
// stages again with the cable drop made up for.
[[nodiscard]] int32_t SAL_IMX661_Measurement_VoltageDropCompensation(SAL_Context* ctx);

// ---- readout modes and timing (SAL_IMX661_X4G3_FF_Handlers.cpp) ----

// Bits 0-4 of sensor register 0x0107; 0 while sensor_init_disabled is set.
[[nodiscard]] int32_t SAL_IMX661_GetSensorModeRegister(SAL_Context* ctx, uint32_t* value);
// The mode (1 to 6) of the sensor's mode code; an unknown code -1003.
[[nodiscard]] int32_t SAL_IMX661_GetSelectedSensorMode(SAL_Context* ctx, uint32_t* mode);
// The mode's rows of the register program (mode 0: the common rows) in the
// bit depth's column. An unsupported depth, or a mode the depth does not
// allow (14 bits: 0 to 2; 12 bits: 0 to 6; 10 bits: 0, 1, 3 to 6), -1001
// before any write; a sensor type other than 69 -1019.
[[nodiscard]] int32_t SAL_IMX661_InitRegisters(SAL_Context* ctx, uint32_t mode, uint32_t bit_depth);
// Camera registers 75 := XHS and 78 := XVS of the mode and depth, register
// 65 bit 1, then the sensor's line and frame length registers.
[[nodiscard]] int32_t SAL_IMX661_Update_XHS_XVS(SAL_Context* ctx, uint32_t mode, uint32_t bit_depth);
// The mode of the binning, decimation, patterns and binning mode: register
// program, timing, window, SLVS-EC line width, croppers, packet length, a
// retraining when the mode changed, flips and pixel-format layout.
[[nodiscard]] int32_t SAL_IMX661_UpdateSensorMode(SAL_Context* ctx);
// Line period in us: at least 2 x XHS x 0.013333334; register 75 := count
// of 1/75 us; then the exposure follows.
[[nodiscard]] int32_t SAL_IMX661_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
// Exposure in us: SHS, exposure lines and frame length (registers 70, 71,
// 78 and sensor 0x010E-0x0110).
[[nodiscard]] int32_t SAL_IMX661_SetExposureTime(SAL_Context* ctx, float exposure_us);
// (sensor 0x0113 + 5) x SensorLinePeriod + 6.95 us, stored as the minimum.
[[nodiscard]] int32_t SAL_IMX661_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min);
// The stored ExposureTime maximum.
[[nodiscard]] int32_t SAL_IMX661_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us_max);

// ---- window, flips, croppers, pixel format (SAL_IMX661_X4G3_FF_Handlers.cpp) ----

// Active (0) or active and masked (1) pixels; a change updates the mode.
[[nodiscard]] int32_t SAL_IMX661_SetImageArea(SAL_Context* ctx, uint32_t value);
// Only the current height is accepted (-1019 otherwise).
[[nodiscard]] int32_t SAL_IMX661_SetHeight(SAL_Context* ctx, uint32_t height);
// Only 0 is accepted (-1019 otherwise).
[[nodiscard]] int32_t SAL_IMX661_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
// Register 87 (bit 0 X, bit 1 Y), the sensor's flip bits, and for X the
// pixel-format layout and the croppers.
[[nodiscard]] int32_t SAL_IMX661_SetReverseX(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX661_SetReverseY(SAL_Context* ctx, uint32_t value);
// Sensor 0x0108 bits 2 (x) and 3 (y; never in mode 1).
[[nodiscard]] int32_t SAL_IMX661_SetSensorFlip(SAL_Context* ctx, uint32_t x, uint32_t y);
// The four SLVS-EC croppers (camera registers 94 and 121) of the mode and
// image area; croppers 1 and 3 take the shift, 2 and 4 with ReverseX.
[[nodiscard]] int32_t SAL_IMX661_SetSLVS_EC_Cropper(SAL_Context* ctx);
// Layout code 0x37 (modes 0, 1) or 0x3A (modes 2 to 6) into the pixel
// format, through the SetPixelFormat member.
[[nodiscard]] int32_t SAL_IMX661_UpdatePixelFormat(SAL_Context* ctx);
// Foreign layout code -1009; the other mode family's code -10003; else the
// common check.
[[nodiscard]] int32_t SAL_IMX661_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);

// ---- settings (SAL_IMX661_X4G3_FF_Settings.cpp) ----

// 0 and 1: 0 to 36 dB; 2: the digital range; others -1003 (stored).
[[nodiscard]] int32_t SAL_IMX661_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_IMX661_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_IMX661_GetGain(SAL_Context* ctx, float* gain_db);
// Register 68: gain in tenths of a dB with the bit-depth flag.
[[nodiscard]] int32_t SAL_IMX661_SetSensorGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_IMX661_GetSensorGain(SAL_Context* ctx, float* gain_db);
// Black level in 14-bit units into sensor 0x0138/0x0139.
[[nodiscard]] int32_t SAL_IMX661_SetBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX661_GetBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t* value);
// Standby, register program, training, black level, link format, line
// period and flips of the new depth.
[[nodiscard]] int32_t SAL_IMX661_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_IMX661_SetBinningSelector(SAL_Context* ctx, uint32_t selector);
// One binning mode (sum, average) for both axes.
[[nodiscard]] int32_t SAL_IMX661_SetBinningMode(SAL_Context* ctx, uint32_t value);
// One binning pattern (mono, Bayer) for both axes.
[[nodiscard]] int32_t SAL_IMX661_SetBinningPattern(SAL_Context* ctx, uint32_t pattern);
// Sensor generator: 0 off, 3 grey horizontal ramp (sensor 0x01A0).
[[nodiscard]] int32_t SAL_IMX661_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
// The interface board's PAC1934 voltages and currents, logged. No slot.
[[nodiscard]] int32_t SAL_IMX661_X4G3_ReadAll_PAC1934VoltagesCurrents(SAL_Context* ctx);
