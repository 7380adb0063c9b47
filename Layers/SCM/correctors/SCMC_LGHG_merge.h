// The low-gain/high-gain merge corrector (type 5): hands the merge
// coefficients of sensors with a low-gain and a high-gain channel to the
// image processing (buffer information 1004 and 1041 to 1044 of the device
// access layer) and sets the header black level to the target level.
#pragma once

#include <cstdint>

#include "Layers/SCM/SCM_corrector.h"

// Buffer-information values that the merge hands to the device access layer.
enum ScmMergeBufferInfo : uint32_t {
  SCM_BUFFER_INFO_GAIN_RATIO = 1004,
  SCM_BUFFER_INFO_LG_BLACK = 1041,
  SCM_BUFFER_INFO_HG_BLACK = 1042,
  SCM_BUFFER_INFO_HG_RANGE = 1043,
  SCM_BUFFER_INFO_LG_RANGE = 1044,
};

class ScmCorrectorLGHGMerge : public ScmCorrector {
 public:
  ScmCorrectorLGHGMerge();

  // Reads all six values of the current mode before anything is sent: a
  // missing one fails the update with -1001 and nothing reaches the device.
  // -1009 without the sensor or device-access context.
  [[nodiscard]] int32_t Update(uint32_t feature_address) override;
};
