// The IMX811 handlers that differ on the QRL board (interface type 7): the
// board's probes, the probe selector, the image area, and a copy of the
// 10-bit gradation compression defaults. The QRL selects install the three
// slot handlers through SAL_IMX811_Override_QRL_Handlers
// (SAL_IMX811_Handlers.h). Failure forms quote SAL_IMX811_QRL_FILE
// (SAL_IMX811_Internal.h).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// GetProbeValue: selectors 2, 3 (register 79), 4, 5 (86), 17, 18 (78);
// currents (2, 4, 18) from the high half-word, voltages (3, 5, 17) from the
// low one, 12 bits from bit 3 on: volts x 0.008, amperes x 0.00004 / 0.015.
// Another selector -1001.
[[nodiscard]] int32_t SAL_IMX811_QRL_GetProbeValue(SAL_Context* ctx, float* value);
[[nodiscard]] int32_t SAL_IMX811_QRL_SetProbeSelector(SAL_Context* ctx, uint32_t selector);
// ImageArea := value without a mode update; -1003 without camera register
// access.
[[nodiscard]] int32_t SAL_IMX811_QRL_SetImageArea(SAL_Context* ctx, uint32_t value);
// The same sequence as SAL_IMX811_SetDefaultGradationCompressionFor10bits
// (nothing calls it).
[[nodiscard]] int32_t SAL_IMX811_QRL_SetDefaultGradationCompressionFor10bits(SAL_Context* ctx);
