// Temperature handlers of the cooled scientific PCIe cameras, whose cooling
// the camera runs itself: mode and target go to the camera as commands, the
// temperatures come from its status words, and the mode is read back from
// the camera's auxiliary flags.
#pragma once

#include <cstdint>

#include "Layers/TAL/TAL_Context.h"

// Default fill, then the scientific slots; returns 0.
GC_ERROR TAL_Scientific_PCIe_Fill_Handlers(TAL_Context* ctx);

GC_ERROR TAL_Scientific_PCIe_Initialize(TAL_Context* ctx);
GC_ERROR TAL_Scientific_PCIe_Deinitialize(TAL_Context* ctx);
GC_ERROR TAL_Scientific_PCIe_IsDeviceTemperatureSelector_Settable(TAL_Context* ctx,
                                                                  uint32_t selector);
GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t selector);
GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperature(TAL_Context* ctx, float* celsius);
GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperatureForSelector(TAL_Context* ctx, uint32_t selector,
                                                             float* celsius);
GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t mode);
GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* mode);
GC_ERROR TAL_Scientific_PCIe_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx,
                                                                       float target);
GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float target);
