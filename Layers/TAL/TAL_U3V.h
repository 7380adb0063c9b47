// Temperature handlers of USB3 Vision cameras: the camera implements the
// temperature features itself, as registers of its device description at
// the feature addresses. Each of the fifteen handlers passes its slot
// straight to its register through the camera's register list and converts
// the camera's status into a GenTL code; a register the description lacks
// answers -1015 (except the temperature read, which leaves that to the
// register list). The handlers keep no state.
#pragma once

#include <cstdint>

#include "Layers/TAL/TAL_Context.h"

// Register keys (feature addresses).
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureSelector = 0x200140;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureSelector_Settable = 0x20014E;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperature = 0x200160;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureControlMode = 0x200820;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureControlTarget = 0x200830;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureControlTarget_Min = 0x200834;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureControlTarget_Max = 0x200838;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureElementSelector = 0x272560;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureElementValue = 0x272570;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureElementValue_Min = 0x272574;
inline constexpr uint32_t TAL_U3V_FID_DeviceTemperatureElementValue_Max = 0x272578;

// The defaults, then the fifteen register slots. 0 (also for a null
// context, which is ignored).
[[nodiscard]] GC_ERROR TAL_U3V_Fill_Handlers(TAL_Context* ctx);

[[nodiscard]] GC_ERROR TAL_U3V_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_U3V_isSetDeviceTemperatureSelectorSettable(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperature(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_U3V_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR TAL_U3V_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget_Max(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget_Min(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_U3V_SetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR TAL_U3V_SetDeviceTemperatureElementValue(TAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue_Max(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue_Min(TAL_Context* ctx, float* value);
