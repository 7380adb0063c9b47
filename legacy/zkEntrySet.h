// The library's own entry set of the zk family (legacy/zkFamily.h), placed
// over the zy family's by zk_InitFtbl. The acquisition slots (worker,
// bus-speed thread, frame processing and updates, features, black level,
// timestamp, buffer size) stay empty until the family's acquisition is part
// of the library, and the bad-pixel correction's until the correction is.
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* zkFamilyEntrySet();
