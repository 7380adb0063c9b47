// The row fixed-pattern-noise corrector (type 4): loads a gain and an offset
// per row of the current region, each row with its even-line and odd-line
// pair, from the calibration document into the sensor layer's row
// correction unit, and hands their means to the black-level corrector.
// Disabled, it loads neutral coefficients and switches the unit off.
#pragma once

#include <cstdint>
#include <vector>

#include "Layers/SCM/SCM_corrector.h"

// Rows come in blocks of this many values for the pixel-format classes 0x35
// and 0x36.
constexpr size_t SCM_ROW_BLOCK = 32;

// Puts a row list into the readout order of the pixel-format class: 0x37
// pairs the rows from both ends (an odd-length list loses its middle row);
// 0x35 and 0x36 interleave the two halves block by block (32 values each).
// Other classes keep the order. False, with out untouched, for a 0x35 or
// 0x36 list whose length is not a multiple of 32.
[[nodiscard]] bool SCM_ReorderRowList(uint32_t pixel_class, const std::vector<float>& in, std::vector<float>* out);

class ScmCorrectorRowFpn : public ScmCorrector {
 public:
  ScmCorrectorRowFpn();

  // Runs enabled or not: loads the coefficients of rows OffsetY to
  // OffsetY + Height - 1 as rows 0 to Height - 1 (neutral ones when
  // disabled), configures the unit (on only when enabled) and hands the
  // means to black_level. -1009 without the sensor context; any failure
  // logs, switches the correction off (configuration 0, 0, 0) and answers
  // -1001, leaving the coefficients written before it.
  [[nodiscard]] int32_t Update(uint32_t feature_address) override;

  // The camera's black-level corrector (null when there is none).
  ScmCorrector* black_level = nullptr;
};
