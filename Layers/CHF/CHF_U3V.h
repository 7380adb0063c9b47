// Cross-layer features of USB3 Vision cameras: the camera implements the
// link throughput limit, the device units and the absolute offsets itself,
// as registers of its device description. Each handler passes its feature
// to the camera's register list (the device object's genapi), keyed by the
// feature address, and converts the camera's status into a GenTL code.
//
// The set is installed alone: slots it does not fill stay empty and the
// bridge answers them as not implemented; it has no EventParameterUpdated,
// Initialize or DeviceInitToDefaults.
#pragma once

#include <cstdint>

#include "Layers/CHF/CHF_Context.h"

// Register keys of the features (the feature addresses).
inline constexpr uint32_t GenAPI_FID_DeviceLinkThroughputLimitMode = 0x201130;
inline constexpr uint32_t GenAPI_FID_DeviceLinkThroughputLimit = 0x201140;
inline constexpr uint32_t GenAPI_FID_DeviceUnitSelector = 0x201710;
inline constexpr uint32_t GenAPI_FID_DeviceUnitRegisterSelector = 0x201720;
inline constexpr uint32_t GenAPI_FID_DeviceUnitRegister = 0x201730;
inline constexpr uint32_t GenAPI_FID_ImageAbsoluteOffsetX = 0x272150;
inline constexpr uint32_t GenAPI_FID_ImageAbsoluteOffsetY = 0x272160;

// Fills slots 1 to 5, 8 to 11, 13, 16, 17, 20, 31, 34 to 37, 44, 47, 48 and
// 49; every other slot is left as it is. A null context is ignored.
void CHF_U3V_Fill_Handlers(CHF_Context* ctx);

[[nodiscard]] GC_ERROR CHF_U3V_SetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_U3V_IsDeviceLinkThroughputLimitMode_Settable(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimitMode_Capab(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_SetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Min(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Max(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Inc(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_SetTransportDataTarget(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_U3V_GetTransportDataTarget(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetImageAbsoluteOffsetX(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_U3V_GetImageAbsoluteOffsetY(CHF_Context* ctx, uint32_t* value);
