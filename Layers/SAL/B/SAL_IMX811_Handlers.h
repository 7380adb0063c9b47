// The sensor file of the Sony IMX811 (sensor type 70) on the X4G3 PCIe board
// (interface type 8), the QRL board (7) and the two USB models (6): the
// file's fill and the tails of its selects, the USB entry, bring-up and
// power sequences, link training, the register program, sensor modes with
// MultipleADC and binning, bit depth, exposure, shutter mode, frame rate,
// height and vertical offset, the SLVS-EC croppers, black level, gain
// read-back, high conversion gain, test pattern and the 10-bit gradation
// compression defaults. The QRL board's own handlers are in
// SAL_IMX811_QRL_Handlers.h.
//
// Sources: SAL_IMX811_Handlers.cpp (register program, modes, bit depth,
// height and offset, croppers, gradation defaults), SAL_IMX811_BringUp.cpp
// (Initialize, enable, power sequences, disable, training),
// SAL_IMX811_Fill.cpp (fill, select tails) and
// SAL_IMX811_Exposure.cpp (exposure, shutter, frame rate, black level,
// gain, MultipleADC, test pattern). All quote the source path
// SAL_IMX811_FILE (SAL_IMX811_Internal.h) in their failure forms.
//
// Sensor registers go through the SetSensorRegister and GetSensorRegister
// slots (the IMX4xx mailbox), camera registers through SAL_Common_WriteReg
// and SAL_Common_ReadReg. Every handler answers 0 or a GenTL code; the
// first failing step ends it and nothing already written is rolled back.
//
// Camera registers used by the file:
//   61  written 0 after a rolling-shutter frame-rate change
//   64  sensor-board control: 0x2000 before enabling and at disable, 0x2001
//       starts the sensor; bit 0 sensor up, bit 1 training (cleared and set
//       again; read back as the lock), bit 3 global reset release, bit 4
//       exposure by duration through register 70
//   65  written 2 after exposure changes;  67 written 0 by exposure changes
//   69  image height in sensor lines;  70 exposure duration in 4 ns units
//   71  written 0 at disable;  72 frame length - 1 (rolling shutter)
//   73  exposure offset in lines (20 bits)
//   78, 79, 86  QRL probe words;  80 bit 6 transceivers ready
//   94, 121  SLVS-EC cropper words
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- the fill and the select tails (SAL_IMX811_Fill.cpp) ----

// SAL_PCIe_Common_Fill_Handlers and SAL_IMX4xx_Common_Fill_Handlers, then
// the 17 slots of this file: Initialize, EnableSensor, DisableSensor,
// UpdateSensorMode, SetSensorBitDepth, SetExposureTime,
// GetExposureTime_Min, SetSensorShutterMode, SetAcquisitionFrameRate,
// SetHeight, SetOffsetY, SetSensorBlackLevelOffsetRaw,
// GetSensorBlackLevelOffsetRaw, GetGain, SetHighConversionGain,
// SetMultipleADC, SetTestPattern.
void SAL_IMX811_Fill_Handlers(SAL_Context* ctx);
// Select override of the X4G3 board and the USB models (after
// SAL_IMX4xx_X4G3_Fill_Handlers): ExecutePowerOnSequence and
// ExecutePowerOffSequence := the X4G3 sequences of this file.
void SAL_IMX811_Override_X4G3_PowerSequences(SAL_Context* ctx);
// Select override of the QRL board (after SAL_IMX4xx_QRL_Fill_Handlers):
// SetProbeSelector, GetProbeValue and SetImageArea := the QRL handlers.
void SAL_IMX811_Override_QRL_Handlers(SAL_Context* ctx);
// The two select tails without the default and definition steps (not
// called): SAL_IMX811_Fill_Handlers, the board fill and its overrides.
void SAL_IMX811_X4G3_Fill_Handlers(SAL_Context* ctx);
void SAL_IMX811_QRL_Fill_Handlers(SAL_Context* ctx);
// The USB entry SAL_IMX811_USB_Fill_Handlers and the USB selects run the
// model definition fills, so they sit with them:
// camera_models/SAL_IMX811_USB_Selects.h.

// ---- bring-up, power and training (SAL_IMX811_BringUp.cpp) ----

// Board set-up, SAL_IMX4xx_Initialize (which runs the EnableSensor slot),
// the frame buffer on the QRL board, then the replay of image area, gain
// and (unless sensor_access_disabled) binning.
[[nodiscard]] int32_t SAL_IMX811_Initialize(SAL_Context* ctx);
// Power stages, power-on slot, sensor start (register 64 bit 0 polled
// until op_timer expires: -1011), the register program around standby
// release, the fixed start registers, gradation defaults, XHS/XVS for mode
// 2 and one SLVS-EC lane.
[[nodiscard]] int32_t SAL_IMX811_EnableSensor(SAL_Context* ctx);
// Standby, register 64 := 0x2000, register 71 := 0, the power-off slot and
// the off record.
[[nodiscard]] int32_t SAL_IMX811_DisableSensor(SAL_Context* ctx);
// Power-sequence controller steps of the X4G3 board and the USB models
// (the USB models add the power-enable-3 stage and 10 ms); the power-on
// sequence answers the ReadMainVoltage slot's code.
[[nodiscard]] int32_t SAL_IMX811_X4G3_PowerOnSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX811_X4G3_PowerOffSequence(SAL_Context* ctx);
// SLVS-EC training: at most 6 attempts, 0 on lock, -1011 after the sixth
// failure; 0x0018, 0x1805 and the SVR registers are restored.
[[nodiscard]] int32_t SAL_IMX811_Train(SAL_Context* ctx);

// ---- register program, modes, bit depth, window (SAL_IMX811_Handlers.cpp) ----

// Writes every row of the register program's key `mode` (0 and 1 the common
// parts, 2 to 6 the sensor modes) with the value of the bit depth's column
// (16 bits 0, 14 bits 1, 12 bits 2, 10 bits 3). Another depth -1001, a
// sensor type other than 70 -1019, both before any write.
[[nodiscard]] int32_t SAL_IMX8xx_InitRegisters(SAL_Context* ctx, uint32_t mode, uint32_t bit_depth);
// The mode register 0x0300 from binning and MultipleADC (MultipleADC 1, 2
// or 4 without binning, else -1019 with nothing written; 2x2 Bayer forces
// 12 bits), the mode's program, the full window and the croppers; retrains
// the link when the mode register changed.
[[nodiscard]] int32_t SAL_IMX811_UpdateSensorMode(SAL_Context* ctx);
// Bit depth 10, 12, 14 or 16 (-1019 otherwise, and in a mode outside 2 to
// 6): 0x0302, the program, black level and its range, line period, XVS,
// exposure, SLVS-EC format and croppers; retrains on a change; on the X4G3
// board also the binning ranges and the FPGA bin module. -1005 while
// acquiring.
[[nodiscard]] int32_t SAL_IMX811_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
// Height: the sensor's readout rows (less the masked rows that ImageArea 1
// skips), XVS, register 69 and the croppers. -1005 while acquiring.
[[nodiscard]] int32_t SAL_IMX811_SetHeight(SAL_Context* ctx, uint32_t height);
// Vertical offset: sensor 0x1879/0x187A := offset plus the mode's base
// (ImageArea 1: no base). -1005 while acquiring, -1019 in an unknown mode.
[[nodiscard]] int32_t SAL_IMX811_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
// The four SLVS-EC cropper words (registers 94 and 121).
[[nodiscard]] int32_t SAL_IMX811_SetSLVS_EC_Cropper(SAL_Context* ctx);
// The 10-bit gradation compression defaults (sensor 0x2003 to 0x2010).
[[nodiscard]] int32_t SAL_IMX811_SetDefaultGradationCompressionFor10bits(SAL_Context* ctx);

// ---- exposure and settings (SAL_IMX811_Exposure.cpp) ----

// 16 line periods in rolling shutter, 4 otherwise; also the ExposureTime
// minimum.
[[nodiscard]] int32_t SAL_IMX811_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min);
// Exposure in whole multiples of 4 lines through registers 64, 70, 72, 67,
// 73 and 65, by shutter mode and trigger.
[[nodiscard]] int32_t SAL_IMX811_SetExposureTime(SAL_Context* ctx, float exposure_us);
// 1 rolling, 2 global reset release; else -1019. -1005 while acquiring.
[[nodiscard]] int32_t SAL_IMX811_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode);
// Rolling free run: through the exposure and register 61 := 0; otherwise
// SAL_Common_SetAcquisitionFrameRate.
[[nodiscard]] int32_t SAL_IMX811_SetAcquisitionFrameRate(SAL_Context* ctx, float frame_rate);
// Black level in 16-bit units into 0x22B3/0x22B4 (beyond 0xFFFF -1009);
// the getter reads the sensor.
[[nodiscard]] int32_t SAL_IMX811_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX811_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value);
// Selectors 0, 1: sensor_gain_db; 2: the digital gain offset; else -1003.
[[nodiscard]] int32_t SAL_IMX811_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_IMX811_SetHighConversionGain(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX811_SetMultipleADC(SAL_Context* ctx, uint32_t value);
// Sensor generator: 0 off, 3 on (0x2240); else -1003. A camera generator
// selector goes to SAL_Common_SetTestPattern. -1005 while acquiring.
[[nodiscard]] int32_t SAL_IMX811_SetTestPattern(SAL_Context* ctx, uint32_t pattern);

// ---- bring-up ----

// The tail of the USB selects after SAL_IMX811_X4G3_Fill_Handlers:
// SAL_USB_Fill_Handlers, then SAL_arch_ZW_Fill_Handlers
// (SAL_IMX811_Fill.cpp). The USB selects of 2048 and 2049 and
// SAL_IMX811_USB_Fill_Handlers run the model definitions, so they are
// defined with them (camera_models/SAL_IMX811_USB_Selects.cpp).
void SAL_IMX811_Override_USB_Handlers(SAL_Context* ctx);
