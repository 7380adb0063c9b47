// The black-level offset and ADC gain corrector (type 2): programs the
// analog-to-digital converter gain and the black-level offset registers of
// CMV sensors from calibration models of the device clock frequency (MHz),
// then the document's sensor-register values.
#pragma once

#include <cstdint>

#include "Layers/SCM/SCM_corrector.h"

// Largest register values the corrector writes.
constexpr uint32_t SCM_ADC_GAIN_MAX = 63;     // sensor types 6, 8 and 9
constexpr uint32_t SCM_ADC_VAL_MAX = 255;     // sensor type 7
constexpr uint32_t SCM_BLO_EVEN_ODD_MAX = 2046;  // sensor type 7

class ScmCorrectorBLOffsetADCGain : public ScmCorrector {
 public:
  ScmCorrectorBLOffsetADCGain();

  // -1009 without the sensor context, 0 without action while disabled; a
  // failed register access answers its code at once (registers written
  // before it keep their values); a document or model failure -1001.
  [[nodiscard]] int32_t Update(uint32_t feature_address) override;

 private:
  // A modeled value at the clock x; throws the text given when the lookup
  // fails.
  float Modeled(const char* value_name, float x, const char* failure_text);
  // Sensor register access; failures are logged.
  [[nodiscard]] int32_t WriteRegister(uint32_t address, uint32_t value);
  [[nodiscard]] int32_t ReadRegister(uint32_t address, uint32_t* value);
  // Read-modify-write of the bits of mask.
  [[nodiscard]] int32_t WriteBits(uint32_t address, uint32_t mask, uint32_t bits);

  [[nodiscard]] int32_t UpdateCmv20000(uint32_t sensor_type, float x);
  [[nodiscard]] int32_t UpdateCmv12000(float x);
  [[nodiscard]] int32_t UpdateEvenOddOffsets(float x);
  [[nodiscard]] int32_t UpdateBlackLevelOffset(float x);
};
