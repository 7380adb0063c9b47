// Temperature handlers of the time-of-flight PCIe cameras: the common set
// with the VCSEL board as one more source (selector 9, camera register 88).
#pragma once

#include <cstdint>

#include "Layers/TAL/TAL_Context.h"

// Default and common fills, then the time-of-flight slot; returns 0.
[[nodiscard]] GC_ERROR TAL_PCIE_ZL_TOF_Fill_Handlers(TAL_Context* ctx);

[[nodiscard]] GC_ERROR TAL_PCIE_ZL_TOF_GetDeviceTemperature(TAL_Context* ctx, float* celsius);

// Camera register (device-access unit 4) of the VCSEL board temperature.
inline constexpr uint32_t TAL_REG_VCSEL_TEMPERATURE = 0x58;
