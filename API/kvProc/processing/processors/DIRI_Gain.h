// The digital-gain processor (type 35): one gain per colour of the Bayer
// pattern, applied in place around the image's black level, so that the
// black level stays and only the signal above it is scaled. The gains are
// the stage's white-balance parameters.
#pragma once

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_Gain_kernels.h"

// Values every partition of an image shares.
struct GainTemplate {
  float largest;      // 2^data_bits - 1
  float even_row[2];  // gains of even rows: even column, odd column
  float odd_row[2];   // gains of odd rows
  float black;
};

// One partition's rows.
struct GainPartition {
  GainRowFn row;  // correction of one row, for the sample size
  GainTemplate values;
  uint8_t* first;  // first sample of the partition's first row
  uint32_t width;  // samples per row
  uint32_t rows;
  uint32_t data_bits;
};

// Index of each gain in GainEnvironment::gains.
enum : uint32_t { kGainRed = 0, kGainGreenRed = 1, kGainGreenBlue = 2, kGainBlue = 3 };

// The processor's private data.
struct GainEnvironment {
  float gains[4];  // red, green on red rows, green on blue rows, blue
  GainTemplate values;
  GainPartition partitions[kMaxProcessorThreads];
};

void DIRI_Gain_Fill(ImageProcessor* stage);
