// Sensor-layer handlers of USB3 Vision cameras: nearly every feature
// operation becomes one operation of the camera's register list, keyed by
// the feature identifier (the generated family of
// SAL_U3V_Default_Handlers.gen.h), and a few hand-written handlers serve
// acquisition start, stop and abort, the camera open, the device mode id,
// the device manifest, the payload size, the init-to-defaults command and
// the connection status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

class U3V_ConsumerRegisterList;

// The settable register of a feature lies this far above its value key.
inline constexpr uint32_t SAL_U3V_SETTABLE_OFFSET = 0xE;
// Bytes added to the camera's payload size for the stack's buffers.
inline constexpr uint32_t SAL_U3V_PAYLOAD_EXTRA = 1024;

// The camera's register list, reached anew on every call through the
// device-access context's USB3 Vision device object.
U3V_ConsumerRegisterList& SAL_U3V_GenApi(SAL_Context* ctx);

// Defaults, the generated family, then the ten hand-written handlers.
void SAL_U3V_FillSalHandlers(SAL_Context* ctx);
// The 621 generated feature slots.
void SAL_U3V_Fill_Handlers(SAL_Context* ctx);

[[nodiscard]] int32_t SAL_U3V_GetPayloadSize(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_U3V_DEVICEInitToDefaults(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_U3V_GetDeviceConnectionStatus(SAL_Context* ctx, uint32_t* status);
[[nodiscard]] int32_t SAL_U3V_AcquisitionStart(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_U3V_AcquisitionStop(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_U3V_AcquisitionAbort(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_U3V_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_U3V_GetDeviceModeID(SAL_Context* ctx, uint32_t* device_mode_id);
[[nodiscard]] int32_t SAL_U3V_IncrementDeviceModeID(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_U3V_GetDeviceManifest(SAL_Context* ctx, char* buffer, size_t capacity);
