// The white-balance processor (type 25): measures the colour balance of a
// raw Bayer image and writes red, green and blue gains into its own
// parameters, which the processor chain hands to the demosaic stage. It
// never changes the image.
//
// One-shot (WhiteBalanceManual non-zero): the four Bayer channels are
// averaged over a region of the active area, the gains make that region
// grey, then the stage clears WhiteBalanceManual and disables itself.
// Continuous: the active area is cut into 64 x 64 cells; a reference colour
// picked from edge cells, saturated cells or colour clusters gives target
// gains, and each image moves the gains halfway towards them.
#pragma once

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

// Largest total width and height the processor measures.
constexpr uint32_t kAwbMaxImageSize = 32768;
// Side of a continuous-mode cell, in pixels.
constexpr uint32_t kAwbCellSize = 64;
// Cells of the largest image, and the most colour clusters (one per 16
// cells).
constexpr uint32_t kAwbMaxCells =
    (kAwbMaxImageSize / kAwbCellSize) * (kAwbMaxImageSize / kAwbCellSize);
constexpr uint32_t kAwbMaxClusters = kAwbMaxCells / 16;
// Largest gain before normalisation.
constexpr double kAwbMaxGain = 20.0;

// The processor's private data: the active size seen by the previous
// preparation and the one-shot region it settled on (relative to the
// active area).
struct AwbEnvironment {
  uint32_t active_width;
  uint32_t active_height;
  uint32_t roi_x;
  uint32_t roi_y;
  uint32_t roi_width;
  uint32_t roi_height;
};
static_assert(sizeof(AwbEnvironment) == 6 * sizeof(uint32_t));

// One continuous-mode cell: flags, then the channel sums, which the cell
// pass replaces by means.
struct AwbCell {
  uint32_t invalid;
  uint32_t saturated;
  uint32_t red;
  uint32_t green;
  uint32_t blue;
};
static_assert(sizeof(AwbCell) == 5 * sizeof(uint32_t));
static_assert(kAwbMaxCells == 262144);

// One colour cluster of the continuous mode.
struct AwbCluster {
  uint16_t red;
  uint16_t green;
  uint16_t blue;
};
static_assert(kAwbMaxClusters == 16384);

// Gains that make the colour (red, green, blue) grey: mean / component, each
// cut to 20, all divided by the smallest; 1, 1, 1 when a component is 0.
void DIRI_AWB_TargetGains(double red, double green, double blue, double gains[3]);

void DIRI_AWB_Fill(ImageProcessor* stage);
