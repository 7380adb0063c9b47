// The black-level corrector (type 1): computes the black level that the
// camera writes into every image header, from the calibration document's
// "black_level_model" expression or from built-in rules per sensor type,
// corrected for the column and row FPN gains and offsets and the digital
// gain, at the bit depth of the delivered pixels.
#pragma once

#include <cstdint>

#include "Layers/SCM/SCM_corrector.h"

struct SAL_Context;

// Re-expresses a level given at a sensor bit depth of `bits` at the data
// bits of the sensor context's current PixelFormat: shifted left when the
// format holds more bits, right when it holds fewer; a shift of 32 or more
// gives 0. -1009 for a null context or value, -1001 for an unknown format.
[[nodiscard]] int32_t SCM_ConvertBitDepth(SAL_Context* sal, uint32_t bits, uint32_t* value);

// Value types of SetValue beyond the enable flag (0).
enum ScmBlackLevelValue : uint32_t {
  SCM_BLACK_LEVEL_TEMPERATURE = 1,  // sensor board temperature, degrees Celsius
  SCM_BLACK_LEVEL_ROW_GAIN = 2,
  SCM_BLACK_LEVEL_ROW_OFFSET = 3,
  SCM_BLACK_LEVEL_COLUMN_GAIN = 4,
  SCM_BLACK_LEVEL_COLUMN_OFFSET = 5,
  SCM_BLACK_LEVEL_MODEL_ENABLE = 6,  // follow the calibration model (value != 0)
};

// Name of the expression model in the calibration document.
inline constexpr const char* SCM_BLACK_LEVEL_MODEL_NAME = "black_level_model";

class ScmCorrectorBlackLevel : public ScmCorrector {
 public:
  ScmCorrectorBlackLevel();

  // Rebuilds the model when it reads the written feature (or was never
  // compiled), then recomputes and writes the header black level. Always 0
  // once the sensor context is there; 0 without action while disabled.
  [[nodiscard]] int32_t Update(uint32_t feature_address) override;
  // Types 1 to 5 store their value and recompute the header black level,
  // whether the corrector is enabled or not; type 6 switches the model.
  [[nodiscard]] int32_t SetValue(uint32_t value_type, double value) override;

  // Computes the level and writes it to the header black level.
  [[nodiscard]] int32_t CalculateAndSet();
  // The built-in level of the camera's sensor type and the bit depth it is
  // given at.
  [[nodiscard]] int32_t GetDefaultBlackLevel(uint32_t* bits, double* value);

  uint8_t model_enabled = 0;
  mathematical_model_t model;
  double temperature = 0;
  double row_gain = 1.0;
  double row_offset = 0;
  double column_gain = 1.0;
  double column_offset = 0;

 private:
  // Builds and compiles the model of the current mode from the calibration
  // document; a document without it, or a model that does not compile,
  // switches the model off for good (logged).
  void BuildModel();
  // The gain in dB under the gain selector given; the sensor context's
  // selector is written back on every path.
  [[nodiscard]] int32_t ReadGainUnder(uint32_t selector, const char* function, float* gain_db);
};
