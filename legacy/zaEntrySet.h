// The library's own entry set of the za family: the frame processing. The
// za family's other entries stay empty until they are part of the library.
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* zaFamilyEntrySet();
