// Stand-in for the neighbour of the legacy FPN correctors that is not part
// of this library yet: the active sensor mode's FPN geometry (first
// coefficient index with the sensor's maximum width, first coefficient index
// with its maximum height). No sensor mode is kept in the camera context
// yet, so the stand-in answers all zeros (a correction update then does
// nothing); a source installed with ztSetActiveModeFpnGeometrySource answers
// in its place.
//
// The correctors read their files from the camera flash through
// kvReadFileFFS (legacy/ztFlashFiles.h).
#pragma once

#include <cstdint>

#include "legacy/ztFlashFiles.h"

struct ZTDEVICEHANDLE;
struct _CAMERA;

// The active sensor mode's values that the FPN correctors read.
struct ZtFpnModeGeometry {
  uint32_t column_first_index;  // first coefficient index of the columns
  uint32_t width_max;           // the sensor's maximum width
  uint32_t row_first_index;     // first coefficient index of the rows
  uint32_t height_max;          // the sensor's maximum height
};

ZtFpnModeGeometry ztGetActiveModeFpnGeometry(const _CAMERA* camera);

typedef ZtFpnModeGeometry (*ZtFpnModeGeometryFn)(const _CAMERA* camera);
// Installs a geometry source (null restores the stand-in) and answers the
// previous one.
ZtFpnModeGeometryFn ztSetActiveModeFpnGeometrySource(ZtFpnModeGeometryFn source);
