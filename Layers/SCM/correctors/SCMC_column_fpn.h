// The column fixed-pattern-noise corrector (type 3): loads a gain and an
// offset per column, with separate sets for even and odd image lines, from
// the calibration document into the sensor layer's column correction unit,
// and hands their means to the black-level corrector. Disabled, it loads
// neutral coefficients (gain 1, offset 0) instead.
//
// The coefficient lists of the column and row correctors, shared here.
#pragma once

#include <cstdint>
#include <vector>

#include "Layers/SCM/SCM_corrector.h"

// The pixel-format class: bits 16 to 23 of the PixelFormat identifier.
[[nodiscard]] constexpr uint32_t SCM_PixelFormatClass(uint32_t pixel_format) { return (pixel_format >> 16) & 0xFFu; }

// Pixel-format classes whose sensors read lines out in another order.
constexpr uint32_t SCM_PIXEL_CLASS_INTERLEAVED_4 = 0x35;
constexpr uint32_t SCM_PIXEL_CLASS_INTERLEAVED_2 = 0x36;
constexpr uint32_t SCM_PIXEL_CLASS_MIRRORED = 0x37;

// The four coefficient lists of one corrector; odd tells whether the odd
// sets are there.
struct ScmFpnLists {
  std::vector<float> gain_even;
  std::vector<float> offset_even;
  std::vector<float> gain_odd;
  std::vector<float> offset_odd;
  bool odd = false;
};

// Reads "<kind>_gain_coeficients_line_even" and the other three lists of
// the corrector's document (kind "column" or "row"). The even lists are
// required, the odd gains optional, the odd offsets required with them, and
// each odd list must be as long as its even one. Failures are thrown as
// ScmError; class_name heads the size texts.
void SCM_ReadFpnLists(ScmCorrector* corrector, const char* kind, const char* class_name,
                      ScmFpnLists* lists);

// Mean gain and offset over the first n = (count of even gains) entries of
// the even lists and, with odd, of the odd lists. False when there is no
// coefficient to average (nothing is handed on then).
[[nodiscard]] bool SCM_FpnMeans(const ScmFpnLists& lists, double* mean_gain, double* mean_offset);

class ScmCorrectorColumnFpn : public ScmCorrector {
 public:
  ScmCorrectorColumnFpn();

  // Runs enabled or not: loads the document's coefficients (enabled) or
  // neutral ones (disabled), configures the reload count and hands the means
  // to black_level. -1009 without the sensor context; any failure logs,
  // switches the correction off (configuration 0, 8) and answers -1001,
  // leaving the coefficients written before it.
  [[nodiscard]] int32_t Update(uint32_t feature_address) override;

  // The camera's black-level corrector (null when there is none).
  ScmCorrector* black_level = nullptr;
};
