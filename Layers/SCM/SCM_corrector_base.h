// The base of every sensor corrector: three value operations and an enable
// flag. Correctors are created by the handler sets and owned by the
// correction context's list; ScmCorrector (SCM_corrector.h) adds the
// calibration document and its value models.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

constexpr uint32_t SCM_CORRECTOR_NAME_SIZE = 50;
// Value type 0 of SetValue and GetValue: the enable flag.
constexpr uint32_t SCM_VALUE_ENABLE = 0;

class ScmCorrectorBase {
 public:
  ScmCorrectorBase() = default;
  virtual ~ScmCorrectorBase() = default;
  ScmCorrectorBase(const ScmCorrectorBase&) = delete;
  ScmCorrectorBase& operator=(const ScmCorrectorBase&) = delete;

  // Brings the corrector in line after the feature at this address changed.
  [[nodiscard]] virtual int32_t Update(uint32_t feature_address);
  // Type 0 sets enabled to value > 0; other types answer -1003.
  [[nodiscard]] virtual int32_t SetValue(uint32_t value_type, double value);
  // Type 0 gives 1.0 when enabled, else 0.0; other types answer -1003.
  [[nodiscard]] virtual int32_t GetValue(uint32_t value_type, double* value);

  // Stores at most 49 characters.
  void SetName(const char* name);

  uint8_t enabled = 0;
  char name[SCM_CORRECTOR_NAME_SIZE] = {};
};
