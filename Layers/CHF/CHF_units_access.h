// The device-unit register window (units 0, 1, 2, 3, 5, 6, 8 and 11) and
// the transport data target of the cross-layer features.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/CHF/CHF_Context.h"

// Device units of this set.
enum : uint32_t {
  CHF_UNIT_SENSOR_REGISTERS = 0,
  CHF_UNIT_CAMERA_REGISTERS = 1,  // device-access unit 4
  CHF_UNIT_SWITCHES = 2,          // sensor-layer and device-access switches
  CHF_UNIT_STREAMING = 3,         // device-access streaming parameters
  CHF_UNIT_FEATURES = 5,          // any feature by its address
  CHF_UNIT_CPU_VALUES = 6,        // device-access unit 1
  CHF_UNIT_TIMING = 8,            // read-only timing values (4101 writable)
  CHF_UNIT_I2C = 11,              // camera I2C window
};

inline constexpr uint32_t CHF_UNIT_REGISTER_SELECTOR_MAX = 0x0FFFFFFF;

// Stores the units-access handlers into their slots.
void CHF_UnitsAccess_Fill_Handlers(CHF_Context* ctx);

[[nodiscard]] GC_ERROR CHF_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterSelector_Min(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterSelector_Max(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterSelector_Inc(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value);
// Named, typed and enumerated registers exist only in the calibration-data
// unit; this set answers them with GC_ERR_NOT_IMPLEMENTED.
[[nodiscard]] GC_ERROR CHF_SetDeviceUnitRegisterSelectorName(CHF_Context* ctx, const char* text, size_t size);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterSelectorName(CHF_Context* ctx, char* buffer, size_t size);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterSelectorDescription(CHF_Context* ctx, char* buffer,
                                                      size_t size);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_SetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_IsDeviceUnitRegisterType_Settable(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterType_Capab(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_SetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterEnumValueCount(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceUnitRegisterEnumValue(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_SetTransportDataTarget(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_GetTransportDataTarget(CHF_Context* ctx, uint32_t* value);
