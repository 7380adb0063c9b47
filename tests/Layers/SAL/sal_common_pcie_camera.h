// The PCIe camera of the common-handler tests on the kit's driver model.
#pragma once

#include <cstdint>

#include "Layers/DAL/DAL_Context.h"

namespace sal_common_pcie {

// Model 700 (not a simulated model), sensor type 30, digital-lines type 3,
// interface type 1 (a 64-bit data path, width aligned to 8 pixels).
inline constexpr DAL_CameraAttributes kAttributes = {700, 30, 3, 1, 0, 0};

// The driver model's register unit.
inline constexpr uint32_t kBoardUnit = 0;

}  // namespace sal_common_pcie
