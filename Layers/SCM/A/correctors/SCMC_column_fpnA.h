// Column fixed-pattern-noise correction of the legacy cameras: per column a
// gain and an offset for even and for odd image lines, loaded into the
// camera's column correction unit through the legacy sensor handler table.
#pragma once

#include <cstdint>

#include "Layers/SCM/A/SCM_correctorA.h"

class ScmCorrectorColumnFpnA final : public ScmCorrectorA {
 public:
  explicit ScmCorrectorColumnFpnA(ZTDEVICEHANDLE* device);
  ~ScmCorrectorColumnFpnA() = default;

  // Loads 2 x width.max pairs (even lines, then odd lines) from the active
  // mode's first coefficient index and enables the column unit; disabled, it
  // only disables the unit. A failure disables the unit: KV_INVALID_DATA.
  [[nodiscard]] int32_t Update(const char* parameter_name) override;
  // Type 0 sets enabled to value != 0 and answers Update; others KV_OK.
  [[nodiscard]] int32_t SetValue(uint32_t value_type, double value) override;
};
