// The flat-field processor (type 28): removes the fixed-pattern offset and
// the shading of raw mono and Bayer images with two reference images read
// from TIFF files, a dark field (the per-pixel offset) and a flat field (an
// evenly lit surface). From them it derives a gain per pixel and the mean
// dark level, and corrects every image in place as
//   (raw - dark) x gain + mean dark level,
// leaving the mean dark level as the image's black level.
#pragma once

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection_kernels.h"

// A reference image as read: width x height samples of one channel, 16-bit
// words when bits is 16, bytes when it is 8.
struct FlatFieldImage {
  uint8_t* data;
  uint32_t width;
  uint32_t height;
  uint32_t samples;
  uint32_t bits;
};

// One gain per pixel, with the shape of the flat field it came from.
struct FlatFieldGainMap {
  float* data;
  uint32_t width;
  uint32_t height;
  uint32_t samples;
  uint32_t bits;
};

// The pixels one worker corrects: a run of consecutive pixels of the image
// (in pixel order), from `input`/`output` on, with the gains and dark
// samples of the same pixels. Lines follow each other without a gap unless
// the image has line padding, in which case the run is corrected line by
// line from column `column` on.
struct FlatFieldPartition {
  FlatFieldCorrectFn correct;
  const uint8_t* input;
  uint8_t* output;
  const float* gain;  // null for the offset-only correction
  const uint8_t* dark;
  uint32_t pixels;
  uint16_t largest[8];  // the largest output value, once per vector lane
  float black[4];       // the black value, once per vector lane
  // Where the run starts in its line, and the line geometry.
  uint32_t column;
  uint32_t width;         // pixels per line
  uint32_t input_pitch;   // bytes from one input line to the next
  uint32_t output_pitch;  // bytes from one output line to the next
  uint32_t sample_bytes;  // 1 or 2
};

// The processor's private data.
struct FlatFieldEnvironment {
  FlatFieldImage flat;
  FlatFieldImage dark;
  FlatFieldGainMap gain;
  float black_value;  // mean of the dark field, a whole number
  uint32_t cfa_type;  // colour filter the gain map and black value are for
  uint8_t flat_loaded;
  uint8_t dark_loaded;
  FlatFieldPartition partitions[kMaxProcessorThreads];
  // Every gain of the map is 0 or at least 2^-9, so that the SSE2 kernels
  // give the fused result (see FlatField_Sse2IsExact).
  uint8_t gains_sse2_exact;
};

void DIRI_FlatFieldCorrection_Fill(ImageProcessor* stage);
