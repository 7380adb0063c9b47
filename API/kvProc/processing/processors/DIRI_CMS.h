// The colour-management processor (type 30): converts 8-bit BGR and BGRA
// colour images from an input ICC profile to an output ICC profile (a
// built-in sRGB profile when none is set) with Little CMS. The transform is
// created on a Little CMS context of the stage's own, which carries the fast
// 8-bit workers (DIRI_CMS_FastWorkers.h); the library's default context is
// never changed.
#pragma once

#include <lcms2.h>

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_CMS_FastWorkers.h"

// One partition: an equal run of pixels. Images with line padding are
// converted line by line; line_width is then the pixels of a line and the
// pitches the bytes from one line to the next.
struct CmsPartition {
  const uint8_t* input;  // the run's first pixel
  uint8_t* output;       // where its first pixel goes
  uint32_t pixel_count;
  uint32_t first_column;  // column of the first pixel (padded images)
  uint32_t line_width;    // 0: the run is contiguous in both buffers
  uint32_t input_pitch;
  uint32_t output_pitch;
};

// The processor's private data.
struct CmsEnvironment {
  cmsHTRANSFORM transform;
  cmsContext context;  // the stage's own context, carrying the fast workers
  cmsHPROFILE input_profile;
  cmsHPROFILE output_profile;
  // Mode, intent and input format of the transform in force.
  uint32_t mode;
  uint32_t intent;
  uint32_t format;
  CmsPartition partitions[kMaxProcessorThreads];
  // The context's user data: what the fast workers' factory reads while a
  // transform is created.
  CmsFastContextData fast;
};

// Flags of the transform for a CMS_Mode: high-resolution precalculation,
// with 16 grid points for mode 1 and 32 for mode 2.
[[nodiscard]] uint32_t DIRI_CMS_TransformFlags(uint32_t mode);

void DIRI_CMS_Fill(ImageProcessor* stage);
