// Temperature handlers of the cooled scientific PCIe cameras, whose cooling
// the camera runs itself: mode and target go to the camera as commands, the
// temperatures come from its status words, and the mode is read back from
// the camera's auxiliary flags.
#pragma once

#include <cstdint>

#include "Layers/TAL/TAL_Context.h"

// Default fill, then the scientific slots; returns 0.
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_Fill_Handlers(TAL_Context* ctx);

[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_Initialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_Deinitialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_IsDeviceTemperatureSelector_Settable(TAL_Context* ctx,
                                                                  uint32_t selector);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t selector);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperature(TAL_Context* ctx, float* celsius);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperatureForSelector(TAL_Context* ctx, uint32_t selector,
                                                             float* celsius);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t mode);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* mode);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx,
                                                                       float target);
[[nodiscard]] GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float target);
