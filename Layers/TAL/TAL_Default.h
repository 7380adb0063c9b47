// Default temperature handlers and the default initialisation.
#pragma once

#include "Layers/TAL/TAL_Context.h"

// Writes every slot with its default; returns 0 (also for a null context,
// which is ignored).
[[nodiscard]] GC_ERROR TAL_Default_Fill_Handlers(TAL_Context* ctx);

// Control-target bounds -40.0 to 100.0, then the model's configuration.
[[nodiscard]] GC_ERROR TAL_Default_Initialize(TAL_Context* ctx);

// The guard of the handlers that touch the camera: -1009 (logged) for a
// missing context or device-access context, -1003 (silent) when the
// device-access table lacks SetReg or GetReg, else 0.
[[nodiscard]] GC_ERROR TAL_CheckDeviceAccess(TAL_Context* ctx, const char* func);

inline constexpr float TAL_DEFAULT_TARGET_MIN_BOUND = -40.0f;
inline constexpr float TAL_DEFAULT_TARGET_MAX_BOUND = 100.0f;

[[nodiscard]] GC_ERROR TAL_Default_IsDeviceTemperatureControlTargetMinimum_Settable(TAL_Context* ctx,
                                                                      float value);
