// The sensor handlers that every camera on the maker's USB device-access
// back ends shares, the acquisition start step that the USB sensor files
// run before they start the camera, and the probe reading of the USB
// cameras of architecture ZW.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Writes the five USB common slots.
void SAL_USB_Fill_Handlers(SAL_Context* ctx);

[[nodiscard]] int32_t SAL_USB_GetDeviceConnectionStatus(SAL_Context* ctx, uint32_t* status);
[[nodiscard]] int32_t SAL_USB_GetDeviceModeID(SAL_Context* ctx, uint32_t* device_mode_id);
[[nodiscard]] int32_t SAL_USB_GetAcquisitionStatus(SAL_Context* ctx, uint32_t* running);
[[nodiscard]] int32_t SAL_USB_SetAcquisitionStatusSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_USB_IncrementDeviceModeID(SAL_Context* ctx);

// Marks acquisition running and clears the stream's underrun, delivered and
// incomplete counts; the sensor file starts the stream itself.
[[nodiscard]] int32_t SAL_USB_AcquisitionStart(SAL_Context* ctx);

// Writes the GetProbeValue slot of the ZW cameras.
void SAL_arch_ZW_Fill_Handlers(SAL_Context* ctx);
// The probe channel of a ProbeSelector value, or -1 for an unsupported one.
[[nodiscard]] int32_t SAL_arch_ZW_ProbeChannel(uint32_t selector);
[[nodiscard]] int32_t SAL_arch_ZW_GetProbeValue(SAL_Context* ctx, float* value);
