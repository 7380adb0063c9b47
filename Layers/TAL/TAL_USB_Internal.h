// What the AR1820HS and CX3 temperature sets share.
#pragma once

#include "Layers/TAL/TAL_Context.h"

// -1009 (logged with the set's source file) for a missing context, -1003
// without SetReg or GetReg.
[[nodiscard]] GC_ERROR TAL_USB_ZA_Guard(TAL_Context* ctx, const char* file, const char* func);
// The guard and a missing output (-1009, "val is zero").
[[nodiscard]] GC_ERROR TAL_USB_ZA_GuardOut(TAL_Context* ctx, const void* out, const char* file,
                             const char* func);
// The default initialisation, form A, both control target bounds 0.0.
[[nodiscard]] GC_ERROR TAL_USB_ZA_Initialize(TAL_Context* ctx, const char* file, const char* func);
// The settable check of the context, the trace, the target kept.
[[nodiscard]] GC_ERROR TAL_USB_ZA_KeepTarget(TAL_Context* ctx, float value, const char* file, const char* func);
// Selector 2: device-access unit 8, address 0, shifted right by 4, x 0.0625.
[[nodiscard]] GC_ERROR TAL_USB_ZA_BoardTemperature(TAL_Context* ctx, float* value, const char* file,
                                     const char* func);
// The slots that the AR1820HS and CX3 sets fill alike (all but Initialize,
// SetDeviceTemperatureControlTarget and GetDeviceTemperature).
void TAL_USB_ZA_FillShared(TAL_Context* ctx);
