// Sensor-layer handlers shared by the kit cameras of the corrector tests:
// a check that accepts every value, and a header black level kept in the
// definition.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

namespace scmkit {

inline int32_t KitAccept(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

inline int32_t KitSetHeaderBlackLevel(SAL_Context* sal, uint32_t value) {
  sal->definition.HeaderBlackLevelOffset.value = value;
  return GC_ERR_SUCCESS;
}

}  // namespace scmkit
