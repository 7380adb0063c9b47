// The common base of the CMV sensor files: one sensor register through the
// FPGA's serial command register 64 (and its banked multi-byte form), the
// register initialisation table for the current bit depth, output-channel
// count and sensor mode, the sensor-interface configuration word (register
// 65), LVDS channel training with its status report, the enable sequence
// (clock, register restore, training with retries) and the
// DeviceClockFrequency setter.
//
// Every operation takes the sensor-layer context first and answers a GenTL
// code. FPGA registers are reached with SAL_Common_WriteReg and
// SAL_Common_ReadReg; the sensor register window (address and value bounds,
// data width) lives in the context and is set by the sensor file's
// Initialize.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// The FPGA registers of the serial sensor interface.
inline constexpr uint32_t SAL_CMV_REG_COMMAND = 64;  // serial command and status
inline constexpr uint32_t SAL_CMV_REG_CONFIG = 65;   // sensor-interface configuration
inline constexpr uint32_t SAL_CMV_REG_STATUS_A = 66; // training status words
inline constexpr uint32_t SAL_CMV_REG_STATUS_B = 67;

// Wildcard of the init table's depth and mode keys.
inline constexpr uint32_t SAL_CMV_ANY_KEY = 1001;

// Bit-depth code of SensorBitDepth: 8 -> 0, 10 -> 1, any other -> 2.
uint32_t SAL_CMV_BitDepthCode(uint32_t bit_depth);
// Init-table column of SensorOutputChannelCount: 48 or 64 -> 0, 24 or 32 ->
// 1, 16 -> 2, 8 -> 3, 4 -> 4, any other -> 5.
uint32_t SAL_CMV_ChannelColumn(uint32_t channels);
// Training channel code: 64 -> 0, 32 -> 1, 16 -> 2, 8 -> 3, 4 -> 4, 22 ->
// 6, any other -> 5.
uint32_t SAL_CMV_ChannelCode(uint32_t channels);

// The SetSensorRegister and GetSensorRegister slots of the CMV files.
int32_t SAL_CMV_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
int32_t SAL_CMV_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);
// Banked access of 1 to 4 registers: word bits 0-7 first address, 8-11
// bank (0 to 3), 12-15 length, 16-19 selector; the value is little endian
// across the registers.
int32_t SAL_CMV_SetSensorRegister_Multi(SAL_Context* ctx, uint32_t word, uint32_t value);
int32_t SAL_CMV_GetSensorRegister_Multi(SAL_Context* ctx, uint32_t word, uint32_t* value);

// Writes the rows of the context's init table that match the current bit
// depth and sensor mode, with the value of the current channel column,
// through the SetSensorRegister slot.
int32_t SAL_CMV_InitRegisters(SAL_Context* ctx);
// Register 65 := a + 2b + 4 x bit-depth code + 16c.
int32_t SAL_CMV_CFG(SAL_Context* ctx, int a, int b, int c);
// One training run and its check: 0 trained, -1001 not trained (or the
// done bit never came), -1003 without the firmware's enhanced training.
int32_t SAL_CMV_ChannelTrain(SAL_Context* ctx);
// Clock programming, register restore and training with up to 9 attempts.
int32_t SAL_CMV_Enable(SAL_Context* ctx);
// The SetDeviceClockFrequency slot (Hz).
int32_t SAL_CMV_SetDeviceClockFrequency(SAL_Context* ctx, float frequency);
