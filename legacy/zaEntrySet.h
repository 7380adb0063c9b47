// The library's own entry sets of the za family and of the zy family built
// on it (legacy/zaFamily.h). The bad-pixel correction's entries and the
// list save stay empty until the correction is part of the library.
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* zaFamilyEntrySet();
const CameraFtbl* zyFamilyEntrySet();
