// The black-level processor (type 26): measures the black level of a raw
// image from its dark reference columns and rows (the Area2 parts of its
// dimensions), per tap of the sensor readout, and publishes the averages of
// the selected tap and the mean of every measured average as parameters.
// It never changes the image.
#pragma once

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

// Most taps in either direction.
constexpr uint32_t kBlackLevelMaxTaps = 16;

// The processor's private data: the tap selection in force and the last
// measured averages per tap.
struct BlackLevelEnvironment {
  uint32_t tap_selector;                // 1 to 16
  uint32_t vertical_taps;               // 1 to 16
  uint32_t horizontal_taps;             // 1 to 16
  uint32_t left[kBlackLevelMaxTaps];    // per vertical tap
  uint32_t right[kBlackLevelMaxTaps];   // per vertical tap
  uint32_t top[kBlackLevelMaxTaps];     // per horizontal tap
  uint32_t bottom[kBlackLevelMaxTaps];  // per horizontal tap
};
static_assert(sizeof(BlackLevelEnvironment) == 67 * sizeof(uint32_t));

void DIRI_CalculateBlackLevel_Fill(ImageProcessor* stage);
