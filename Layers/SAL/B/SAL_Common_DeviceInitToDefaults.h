// The DeviceInitToDefaults command of the common handlers: rebuilds the
// sensor-layer context through its FillSalHandlers slot, then initialises
// the sensor through the Initialize slot.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// No line is given for this form; it prints 0.
inline constexpr int SAL_COMMON_DEVICE_INIT_TO_DEFAULTS_LINE_CTX_ZERO = 0;

// Calls the FillSalHandlers slot (a model select runs the whole build again
// on the live context, so every definition member and handler slot goes back
// to its model default; the do-nothing default leaves everything as it is),
// then the Initialize slot, and answers Initialize's code. A null context
// answers -1009; an empty Initialize slot -1003.
[[nodiscard]] int32_t SAL_Common_DeviceInitToDefaults(SAL_Context* ctx);
