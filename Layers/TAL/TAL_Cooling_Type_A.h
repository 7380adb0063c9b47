// Peltier cooling, type A: the host closes the loop over camera register 70
// (Peltier voltage DAC, enable, ADC of the two TEC1 thermistors, busy bit and
// the camera's watchdog). The maintenance poll integrates the cold-side error
// into the drive in mode Auto and switches the Peltier off when the hot side
// overheats, its thermistor cannot be read, or the camera's watchdog tripped.
#pragma once

#include <cstdint>

#include "Layers/TAL/TAL_Context.h"

// Default and common fills, then the type A slots; returns 0.
[[nodiscard]] GC_ERROR TAL_Type_A_Fill_Handlers(TAL_Context* ctx);

// Register operations.
[[nodiscard]] GC_ERROR TAL_Type_A_GetPLTRVoltage(TAL_Context* ctx, uint32_t channel, float* volts);
[[nodiscard]] GC_ERROR TAL_Type_A_SetPLTRVoltage(TAL_Context* ctx, float volts);
[[nodiscard]] GC_ERROR TAL_Type_A_ControlPLTRVoltage(TAL_Context* ctx, uint32_t on);
[[nodiscard]] GC_ERROR TAL_Type_A_GetTEC1TemperatureHotSide(TAL_Context* ctx, float* celsius);
[[nodiscard]] GC_ERROR TAL_Type_A_GetTEC1TemperatureColdSide(TAL_Context* ctx, float* celsius);
[[nodiscard]] GC_ERROR TAL_Type_A_SetTEC1Performance(TAL_Context* ctx, float percent);
[[nodiscard]] GC_ERROR TAL_Type_A_SetDeviceTemperatureElementValueForSelector(TAL_Context* ctx,
                                                                uint32_t element, float percent);
[[nodiscard]] GC_ERROR TAL_Type_A_GetDeviceTemperatureForSelector(TAL_Context* ctx, uint32_t selector,
                                                    float* celsius);

// Handlers of the slots.
[[nodiscard]] GC_ERROR TAL_Type_A_Initialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_Type_A_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t selector);
[[nodiscard]] GC_ERROR TAL_Type_A_GetDeviceTemperature(TAL_Context* ctx, float* celsius);
[[nodiscard]] GC_ERROR TAL_Type_A_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t mode);
[[nodiscard]] GC_ERROR TAL_Type_A_IsDeviceTemperatureControlMode_Settable(TAL_Context* ctx, uint32_t mode);
[[nodiscard]] GC_ERROR TAL_Type_A_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float target);
[[nodiscard]] GC_ERROR TAL_Type_A_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx, float target);
[[nodiscard]] GC_ERROR TAL_Type_A_SetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t element);
[[nodiscard]] GC_ERROR TAL_Type_A_SetDeviceTemperatureElementValue(TAL_Context* ctx, float percent);
[[nodiscard]] GC_ERROR TAL_Type_A_IsDeviceTemperatureElementValue_Settable(TAL_Context* ctx, float percent);
[[nodiscard]] GC_ERROR TAL_Type_A_GetDeviceTemperatureElementValue(TAL_Context* ctx, float* percent);
[[nodiscard]] GC_ERROR TAL_Type_A_DeviceTemperatureControlPoll(TAL_Context* ctx, uint32_t now_ms);

// Conversions.
// ADC reading (bits 0-15 of register 70) to volts.
float TAL_Type_A_AdcToVolts(uint32_t reading);
// Thermistor voltage to degrees Celsius.
float TAL_Type_A_ThermistorToCelsius(float volts);
// Peltier voltage to the DAC code, at most 0xFFFF.
[[nodiscard]] uint32_t TAL_Type_A_VoltsToDacCode(float volts);

// Register 70 of the camera register unit and its bits.
inline constexpr uint32_t TAL_TYPE_A_REG_PELTIER = 70;
inline constexpr uint32_t TAL_TYPE_A_DATA_MASK = 0xFFFFu;
inline constexpr uint32_t TAL_TYPE_A_ENABLE = 1u << 16;
inline constexpr uint32_t TAL_TYPE_A_SET_VOLTAGE = 1u << 17;
inline constexpr uint32_t TAL_TYPE_A_WATCHDOG_RESTART = 1u << 25;
inline constexpr uint32_t TAL_TYPE_A_HEARTBEAT = 1u << 26;
inline constexpr uint32_t TAL_TYPE_A_WATCHDOG_TRIPPED = 1u << 27;
inline constexpr uint32_t TAL_TYPE_A_CHANNEL_SHIFT = 28;
inline constexpr uint32_t TAL_TYPE_A_CHANNEL_MASK = 7u << 28;
inline constexpr uint32_t TAL_TYPE_A_BUSY = 1u << 31;
inline constexpr uint32_t TAL_TYPE_A_CHANNEL_HOT = 2;
inline constexpr uint32_t TAL_TYPE_A_CHANNEL_COLD = 3;
// An ADC reading at or above 3.3 V: the thermistor is open.
inline constexpr uint32_t TAL_TYPE_A_OPEN_THERMISTOR_READING = 26400;
inline constexpr float TAL_TYPE_A_HOT_SIDE_LIMIT = 70.0f;
