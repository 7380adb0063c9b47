// The crop-and-shift processor (type 22): cuts the active area out of a raw
// image, dropping the margins of the input's dimensions, and moves the
// samples into the container and bit depth of the output format (shifts,
// widening, scaling to and from float, optional dither of upward 16-bit
// shifts). A crop origin on an odd column or row of a colour filter array
// renames the output's colour filter so that it names the pattern found at
// the first output pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_CropAndShift_kernels.h"

// One partition's band of lines, built by PrepareProcessing.
struct CropShiftPartition {
  CropShiftLineFn line;        // shift or copy, or none
  CropShiftDitherFn dither;    // dithered upward shift, or none
  CropShiftScalingFn scaling;  // float scaling, or none
  const uint8_t* source;       // first sample of the partition's first line
  uint8_t* destination;
  size_t source_line;  // E, samples from one input line to the next
  uint32_t samples;    // W, samples per output line
  uint32_t lines;      // lines of this partition
  uint32_t shift;      // output data bits - input data bits, or the right shift
  uint32_t input_bits;
  uint32_t output_bits;
  uint32_t source_sample_bytes;
  uint32_t destination_sample_bytes;
  CropShiftScaling scaling_params;
  CropShiftDither dither_params;
  const uint16_t* seeds;  // dither seed of each line of the partition
};

// The processor's private data: the eight partition records and the dither
// seeds of the current image, one per line, drawn on the calling thread.
struct CropShiftEnvironment {
  CropShiftPartition partitions[kMaxProcessorThreads];
  uint16_t* seeds;
  size_t seed_capacity;
};

void DIRI_CropAndShift_Fill(ImageProcessor* stage);
