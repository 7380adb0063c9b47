// The active sensor mode's FPN geometry, as the legacy FPN correctors read
// it (Layers/SCM/A/correctors): the first coefficient index of the columns
// and of the rows, and the largest width and height the correction covers.
//
// A zk camera's geometry comes from its sensor-layer bridge state
// (legacy/ztSalBridge.h): the first coefficient indexes are the current
// mode record's sensor window start (x, y), the largest width and height
// are region 0's width and height. A context of another family, or one in
// which no region was set up yet, answers zeros, so a correction update
// does nothing.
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
  uint32_t width_max;           // the largest width the column correction covers
  uint32_t row_first_index;     // first coefficient index of the rows
  uint32_t height_max;          // the largest height the row correction covers
};

// The geometry of the context's active mode (zeros for a null context).
ZtFpnModeGeometry ztGetActiveModeFpnGeometry(const _CAMERA* camera);

// The geometry read from the context itself, whatever source is installed.
ZtFpnModeGeometry ztContextFpnGeometry(const _CAMERA* camera);

typedef ZtFpnModeGeometry (*ZtFpnModeGeometryFn)(const _CAMERA* camera);
// Installs another geometry source for the correctors' own tests (null
// restores the context's) and answers the previous one.
ZtFpnModeGeometryFn ztSetActiveModeFpnGeometrySource(ZtFpnModeGeometryFn source);
