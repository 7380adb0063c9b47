// The library's own entry set of the ze family (legacy/zeFamily.h), placed
// over the timing-generator base family's by ze_InitFtbl. The sensor-layer
// handlers and the zk handlers the family shares are the write matrix's
// (legacy/ztCameraFtblWrites.def).
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* zeFamilyEntrySet();
