// The auto exposure and gain processor (type 27): measures the mean of a
// region of a raw image, compares it with a target level and writes a new
// exposure time and gain into its own parameters ExposureTime and Gain. It
// never changes the image and keeps nothing between images: the loop closes
// through the camera, which takes the new values for its next images.
#pragma once

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

// What the control law starts from: the measured mean above black, the
// usable maximum of the samples and the stage's parameters.
struct AeagLawInput {
  float mean;             // sampled mean above black; NaN for an empty region
  double usable_max;      // 2^bits - 1 - black (0 from full scale up), or the
                          // saturation of float data; not above 0 keeps the values
  uint32_t level;         // AEAGLevel: target in percent of usable_max
  double exposure;        // ExposureTime
  double gain;            // Gain
  double def_gain;        // defGain
  double priority;        // Exposure_priority
  uint32_t exposure_min;  // ExposureTimeMin
  uint32_t exposure_max;  // AE_max_limit
  double gain_min;        // GainMin
  double gain_max;        // AG_max_limit
};

struct AeagLawResult {
  double exposure;  // a whole number
  double gain;
};

// The new exposure and gain for one measured mean, limits applied.
AeagLawResult DIRI_AEAG_ControlLaw(const AeagLawInput& in);

// Smallest odd sampling step from `first_step` on (5 or 7) such that
// usable_max x (samples / step) is not above 2^32.
[[nodiscard]] uint64_t DIRI_AEAG_SamplingStep(double usable_max, uint64_t samples, uint64_t first_step);

void DIRI_AEAG_Fill(ImageProcessor* stage);
