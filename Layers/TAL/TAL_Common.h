// The common temperature handler set: selectable temperature sources of
// the camera's boards, housing and sensor die, the control mode and the
// control target with its range check.
#pragma once

#include <cstdint>

#include "Layers/TAL/TAL_Context.h"

// Default fill, then the common handlers; returns 0.
[[nodiscard]] GC_ERROR TAL_Common_Fill_Handlers(TAL_Context* ctx);

[[nodiscard]] GC_ERROR TAL_Common_Initialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_Common_Deinitialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_Common_IsDeviceTemperatureSelector_Settable(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_Common_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_Common_GetDeviceTemperature(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_Common_GetDeviceTemperatureForSelector(TAL_Context* ctx, uint32_t selector,
                                                    float* value);
[[nodiscard]] GC_ERROR TAL_Common_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_Common_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR TAL_Common_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR TAL_Common_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value);

// The target range check of the control-target settable handlers: 0 inside
// [control_target_min_bound, control_target_max_bound] (a value that is not
// a number is outside), else KVGC_ERR_PARAM_NOT_SETTABLE after the error
// line "<func>: Target temperature is out of range ...". ctx is not null.
[[nodiscard]] GC_ERROR TAL_CheckControlTargetRange(const TAL_Context* ctx, float value, const char* func);
// Sends the cooling target to the scientific PCIe camera's command register
// 1 in hundredths of a degree, two's complement (truncated toward zero and
// clamped to 32 bits); answers the sensor layer's code.
[[nodiscard]] GC_ERROR TAL_SendCoolingTarget(TAL_Context* ctx, float target);

// Whether the camera reports board and die temperature packed into camera
// register 78.
[[nodiscard]] bool TAL_HasPackedTemperatureRegister(const DAL_Context* dal);

// Conversions of the raw readings to degrees Celsius.
// Bits 0 to 11 as a 12-bit signed number of 1/16 degrees.
float TAL_TwelveBitToCelsius(uint32_t raw);
// Packed register: signed whole degrees in bits 8..15 (board) or 24..31
// (die), sixteenths in bits 4..7 or 20..23.
float TAL_PackedBoardToCelsius(uint32_t raw);
float TAL_PackedDieToCelsius(uint32_t raw);
// Status word: low 16 bits, signed hundredths of a degree.
float TAL_StatusWordToCelsius(uint32_t raw);

// Camera registers (device-access unit 4) of the temperature sources.
inline constexpr uint32_t TAL_REG_BOARD_TEMPERATURE = 8;
inline constexpr uint32_t TAL_REG_PACKED_TEMPERATURE = 0x4E;
inline constexpr uint32_t TAL_REG_INTERFACE_TEMPERATURE = 0x56;
inline constexpr uint32_t TAL_INTERFACE_TEMPERATURE_REQUEST = 0x40000000;
// Microcontroller unit of the auxiliary flags word.
inline constexpr uint32_t TAL_UNIT_AUX_FLAGS = 512;
