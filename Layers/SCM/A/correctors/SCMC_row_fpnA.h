// Row fixed-pattern-noise correction of the legacy cameras: per row a gain
// and an offset for even and for odd image lines, loaded into the camera's
// row correction unit through the legacy sensor handler table.
#pragma once

#include <cstdint>

#include "Layers/SCM/A/SCM_correctorA.h"

class ScmCorrectorRowFpnA final : public ScmCorrectorA {
 public:
  explicit ScmCorrectorRowFpnA(ZTDEVICEHANDLE* device);
  ~ScmCorrectorRowFpnA() = default;

  // Loads height.max pairs for even and for odd lines from the active mode's
  // first coefficient index and enables the row unit; disabled, it only
  // disables the unit. A failure leaves the unit as it was:
  // KV_INVALID_DATA.
  [[nodiscard]] int32_t Update(const char* parameter_name) override;
  // Type 0 sets enabled to value != 0 and answers Update; others KV_OK.
  [[nodiscard]] int32_t SetValue(uint32_t value_type, double value) override;
};
